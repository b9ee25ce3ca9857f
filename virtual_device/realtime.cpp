#include "realtime.h"

#include <algorithm>
#include <cstring>

namespace tazu_vdev
{
namespace
{

constexpr long long ns_per_s = 1000000000LL;

// Frames whose whole duration lies within `ns` at `rate`, without overflow for long runs.
uint64_t ns_to_frames(long long ns, unsigned rate)
{
    if (ns <= 0)
        return 0;
    const uint64_t s = static_cast<uint64_t>(ns / ns_per_s);
    const uint64_t rest = static_cast<uint64_t>(ns % ns_per_s);
    return s * rate + rest * rate / ns_per_s;
}

// The shortest time after which `frames` frames have passed at `rate`.
long long frames_to_ns_ceil(uint64_t frames, unsigned rate)
{
    if (rate == 0)
        return 0;
    return static_cast<long long>(frames / rate) * ns_per_s +
           static_cast<long long>(((frames % rate) * ns_per_s + rate - 1) / rate);
}

// CLOCK_MONOTONIC when the frame at run position `pos` begins to sound.
long long time_of(const rt_ring *r, uint64_t pos)
{
    return r->start_ns + frames_to_ns(pos - r->start_pos, r->rate);
}

// The position being played at `now`: frames from start_pos that have ended by then.
uint64_t heard_at(const rt_ring *r, long long now)
{
    return r->start_pos + ns_to_frames(now - r->start_ns, r->rate);
}

// The DMA's pointer as the driver would report it: per period on a batch device.
uint64_t dma_reported_at(const rt_ring *r, uint64_t fetched)
{
    if (r->batch && r->period > 0)
        return fetched / r->period * r->period;
    return fetched;
}

// When the DMA's reported pointer reaches `target` (a position of this run).
long long time_reaching(const rt_ring *r, long long target)
{
    long long dma = target;
    if (r->batch && r->period > 0) {
        const long long p = static_cast<long long>(r->period);
        dma = (target + p - 1) / p * p;
    }
    const long long heard = dma - static_cast<long long>(r->margin);
    if (heard <= static_cast<long long>(r->start_pos))
        return r->start_ns;
    return r->start_ns + frames_to_ns_ceil(static_cast<uint64_t>(heard) - r->start_pos, r->rate);
}

void append_silence(rt_ring *r, std::vector<uint8_t> *out, uint64_t frames)
{
    const size_t at = out->size();
    out->resize(at + frames * r->frame_bytes);
    snd_pcm_format_set_silence(r->format, out->data() + at,
                               static_cast<unsigned>(frames * r->channels));
}

// Copies the ring's frames [pos, pos + frames) into `out`.
void copy_from_ring(const rt_ring *r, uint64_t pos, uint64_t frames, std::vector<uint8_t> *out)
{
    while (frames > 0) {
        const uint64_t slot = pos % r->buffer;
        const uint64_t n = std::min(frames, r->buffer - slot);
        const uint8_t *src = r->ring.data() + slot * r->frame_bytes;
        out->insert(out->end(), src, src + n * r->frame_bytes);
        pos += n;
        frames -= n;
    }
}

// The DMA takes the frames up to `to`: the clip's own up to the application pointer, and past
// it what an underrun plays.
void fetch_to(rt_ring *r, uint64_t to)
{
    while (r->fetched < to) {
        fetched_run run;
        run.pos = r->fetched;
        run.underrun = r->fetched >= r->appl;
        run.frames = run.underrun ? to - r->fetched : std::min(to, r->appl) - r->fetched;
        if (run.underrun && r->silence_fill)
            append_silence(r, &run.bytes, run.frames);
        else
            copy_from_ring(r, run.pos, run.frames, &run.bytes);
        r->fetched += run.frames;
        r->queue.push_back(std::move(run));
    }
}

void close_segment(rt_ring *r)
{
    r->segment_open = false;
}

// One run of frames reaches the speaker: into the heard recording, and into the clip's
// segments when they are its own. A pause of the clock before it is heard as silence.
void hear_run(rt_ring *r, uint64_t pos, uint64_t frames, bool underrun, const uint8_t *bytes)
{
    if (frames == 0)
        return;
    const long long t0 = time_of(r, pos);
    const long long t1 = time_of(r, pos + frames);
    if (!r->heard_started) {
        if (underrun)
            return; // nothing of the clip has sounded yet
        r->heard_started = true;
        r->heard_first_ns = t0;
    } else if (t0 > r->wav_end_ns) {
        const uint64_t pad =
            static_cast<uint64_t>(((t0 - r->wav_end_ns) * 2 * r->rate / ns_per_s + 1) / 2);
        if (pad > 0) {
            append_silence(r, &r->heard_pending, pad);
            r->heard_wav_frames += pad;
            close_segment(r);
        }
    }
    r->heard_pending.insert(r->heard_pending.end(), bytes, bytes + frames * r->frame_bytes);
    r->heard_wav_frames += frames;
    r->wav_end_ns = t1;
    if (underrun) {
        close_segment(r);
        return;
    }
    if (!r->segment_open) {
        heard_segment s;
        s.frame = r->run_base + pos;
        s.start_ns = t0;
        r->segments.push_back(s);
        r->segment_open = true;
    }
    r->segments.back().frames += frames;
    r->segments.back().end_ns = t1;
    r->heard_frames += frames;
    r->heard_end_ns = t1;
}

// The speaker plays the queued frames up to `to`.
void hear_to(rt_ring *r, uint64_t to)
{
    while (r->heard < to && !r->queue.empty()) {
        fetched_run &run = r->queue.front();
        const uint64_t skip = r->heard - run.pos;
        const uint64_t n = std::min(to, run.pos + run.frames) - r->heard;
        hear_run(r, r->heard, n, run.underrun, run.bytes.data() + skip * r->frame_bytes);
        r->heard += n;
        if (r->heard == run.pos + run.frames)
            r->queue.erase(r->queue.begin());
    }
}

// Ends the run at `at`, having heard what was played by then; the rest is lost.
void end_run(rt_ring *r, long long at, uint64_t heard_until, rt_end why)
{
    hear_to(r, std::min(heard_until, r->fetched));
    r->queue.clear();
    r->fetched = r->heard;
    r->running = false;
    r->draining = false;
    r->stop_ns = at;
    r->end = why;
    close_segment(r);
}

// The position at which an underrun stops the stream; none when stop_threshold reaches the
// boundary (the stream plays on through the underrun).
bool xrun_position(const rt_ring *r, long long *at)
{
    if (r->draining || (r->boundary > 0 && r->stop_threshold >= r->boundary))
        return false;
    *at = static_cast<long long>(r->appl) + static_cast<long long>(r->stop_threshold) -
          static_cast<long long>(r->buffer);
    return true;
}

uint64_t dma_reported(const rt_ring *r)
{
    return dma_reported_at(r, r->fetched);
}

} // namespace

long long frames_to_ns(unsigned long long frames, unsigned rate)
{
    if (rate == 0)
        return 0;
    return static_cast<long long>(frames / rate) * ns_per_s +
           static_cast<long long>((frames % rate) * ns_per_s / rate);
}

void rt_configure(rt_ring *r, snd_pcm_format_t format, unsigned channels, unsigned rate,
                  uint64_t period, uint64_t buffer)
{
    r->format = format;
    r->channels = channels;
    r->rate = rate;
    r->period = period;
    r->buffer = buffer;
    r->frame_bytes = static_cast<unsigned>(snd_pcm_format_physical_width(format) / 8) * channels;
    r->stop_threshold = buffer;
    r->avail_min = period > 0 ? period : 1;
    r->ring.assign(buffer * r->frame_bytes, 0);
    if (!r->ring.empty())
        snd_pcm_format_set_silence(format, r->ring.data(),
                                   static_cast<unsigned>(buffer * channels));
}

void rt_sw_params(rt_ring *r, uint64_t boundary, uint64_t stop_threshold, uint64_t avail_min,
                  uint64_t silence_size)
{
    r->boundary = boundary;
    r->stop_threshold = stop_threshold;
    r->avail_min = std::max<uint64_t>(avail_min, 1);
    r->silence_fill = silence_size > 0;
}

void rt_sync_appl(rt_ring *r, snd_pcm_uframes_t io_appl)
{
    long long delta;
    if (r->boundary > 0) {
        const uint64_t b = r->boundary;
        uint64_t d = (static_cast<uint64_t>(io_appl) + b - r->last_io_appl % b) % b;
        delta = d > b / 2 ? -static_cast<long long>(b - d) : static_cast<long long>(d);
    } else {
        delta = static_cast<long>(io_appl - r->last_io_appl);
    }
    r->last_io_appl = io_appl;
    if (delta < 0) {
        const uint64_t back = std::min<uint64_t>(static_cast<uint64_t>(-delta), r->appl);
        r->rewinds++;
        r->rewound_frames += back;
        if (r->rewind_ignored) {
            // Passed on at the write, as a sound server's plugin passes them: they are heard as
            // they were, and what is written next follows them.
            r->rewind_late_frames += back;
            r->ignored_back += back;
            return;
        }
        const uint64_t to = r->appl - back;
        if (to < r->fetched)
            r->rewind_late_frames += std::min(back, r->fetched - to);
        r->appl = to;
    } else if (delta > 0) {
        r->forwards++;
        r->forwarded_frames += static_cast<uint64_t>(delta);
        // A forward first brings alsa-lib's pointer back to where the device stands.
        const uint64_t undone = std::min<uint64_t>(static_cast<uint64_t>(delta), r->ignored_back);
        r->ignored_back -= undone;
        r->appl += static_cast<uint64_t>(delta) - undone;
    }
}

void rt_advance(rt_ring *r, long long now)
{
    if (!r->running || r->rate == 0 || r->buffer == 0)
        return;
    uint64_t heard = heard_at(r, now);
    long long stop_at = 0;
    if (xrun_position(r, &stop_at)) {
        const uint64_t dma = dma_reported_at(r, heard + r->margin);
        if (static_cast<long long>(dma) >= stop_at) {
            // The pointer caught up with the application: the stream stopped then, however
            // late this call notices it.
            const long long at = std::max(time_reaching(r, stop_at), r->start_ns);
            const uint64_t heard_then = heard_at(r, at);
            fetch_to(r, heard_then + r->margin);
            r->clock_xruns++;
            r->xrun = true;
            end_run(r, at, heard_then, rt_end::xrun);
            return;
        }
    }
    if (r->draining) {
        heard = std::min(heard, r->appl);
        fetch_to(r, std::min(heard + r->margin, r->appl));
    } else {
        fetch_to(r, heard + r->margin);
    }
    hear_to(r, heard);
}

void rt_start(rt_ring *r, long long now)
{
    r->queue.clear();
    r->fetched = r->heard;
    r->running = true;
    r->draining = false;
    r->xrun = false;
    r->start_ns = now;
    r->start_pos = r->heard;
    rt_advance(r, now);
}

void rt_stop(rt_ring *r, long long now, rt_end why)
{
    rt_advance(r, now);
    if (!r->running)
        return;
    uint64_t heard = heard_at(r, now);
    if (r->draining)
        heard = std::min(heard, r->appl);
    end_run(r, now, heard, why);
}

void rt_prepare(rt_ring *r, long long now)
{
    if (r->running)
        rt_stop(r, now, rt_end::drop);
    r->run_base += r->appl;
    r->appl = 0;
    r->fetched = 0;
    r->heard = 0;
    r->last_io_appl = 0;
    r->ignored_back = 0;
    r->start_pos = 0;
    r->xrun = false;
    r->draining = false;
    r->queue.clear();
    if (!r->ring.empty())
        snd_pcm_format_set_silence(r->format, r->ring.data(),
                                   static_cast<unsigned>(r->buffer * r->channels));
}

void rt_write(rt_ring *r, const uint8_t *data, uint64_t frames)
{
    if (r->buffer == 0)
        return;
    uint64_t pos = r->appl;
    if (pos < r->fetched)
        r->late_frames += std::min(frames, r->fetched - pos);
    uint64_t left = frames;
    while (left > 0) {
        const uint64_t slot = pos % r->buffer;
        const uint64_t n = std::min(left, r->buffer - slot);
        std::memcpy(r->ring.data() + slot * r->frame_bytes, data, n * r->frame_bytes);
        data += n * r->frame_bytes;
        pos += n;
        left -= n;
    }
    r->appl += frames;
    r->last_io_appl = static_cast<snd_pcm_uframes_t>(
        r->boundary > 0 ? (r->last_io_appl + frames) % r->boundary : r->last_io_appl + frames);
}

uint64_t rt_reported(const rt_ring *r)
{
    if (!r->rewindable && r->running)
        return r->appl; // every written frame counts as taken: nothing can be rewound
    const uint64_t dma = dma_reported(r);
    if (r->draining && r->heard < r->appl) {
        // alsa-lib ends a drain once the pointer reaches the application's: not before the
        // last frame has been heard.
        return std::min(dma, r->appl - 1);
    }
    return dma;
}

uint64_t rt_room(const rt_ring *r)
{
    const uint64_t dma = dma_reported(r);
    const uint64_t queued = r->appl > dma ? r->appl - dma : 0;
    return queued >= r->buffer ? 0 : r->buffer - queued;
}

uint64_t rt_delay(const rt_ring *r)
{
    uint64_t delay = r->appl > r->heard ? r->appl - r->heard : 0;
    if (r->batch && r->running && !r->draining) {
        // A batch driver knows its position only per period: it answers from that.
        const uint64_t dma = dma_reported(r);
        if (r->appl + r->margin > dma)
            delay = std::max(delay, r->appl + r->margin - dma);
    }
    return delay;
}

long long rt_room_time(const rt_ring *r, uint64_t frames, long long now)
{
    const long long target = static_cast<long long>(r->appl) + static_cast<long long>(frames) -
                             static_cast<long long>(r->buffer);
    if (target <= static_cast<long long>(dma_reported(r)))
        return 0;
    if (!r->running)
        return -1;
    return std::max(time_reaching(r, target), now);
}

long long rt_drained_time(const rt_ring *r, long long now)
{
    if (!r->running || r->appl <= r->heard)
        return now;
    return std::max(time_of(r, r->appl), now);
}

std::vector<uint8_t> rt_take_heard(rt_ring *r)
{
    std::vector<uint8_t> out;
    out.swap(r->heard_pending);
    return out;
}

} // namespace tazu_vdev
