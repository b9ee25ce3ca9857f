// Playing one clip: walk the WAV bytes, configure the PCM device, write it chunk by chunk.
#include "audio_base_option.h"
#include "output_state.h"
#include "pcm_format.h"
#include "wav_parser.h"

#include "log.h"
#include "mutex_guard.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace
{

constexpr int wait_timeout_ms = 100;
// Consecutive writes without progress after which the device is taken as failed.
constexpr int max_stalled_writes = 8;
// A settled rate this far from the clip's (in parts per thousand) plays at an audibly wrong
// speed; a codec clock a few hertz off does not.
constexpr uint32_t rate_tolerance_permille = 5;
// A drain may take the buffer's duration; twice that plus this margin is the most it is given
// before the device is taken as hung (a driver that never finishes, a device unplugged).
constexpr uint32_t drain_margin_ms = 500;
// How long a suspended device may take to wake up before the clip is given up.
constexpr uint32_t resume_wait_ms = 1000;
// Pause between two looks at a draining or resuming device.
constexpr long poll_interval_ms = 5;

// Who hears how the calling thread's clips end: the worker that plays them.
thread_local clip_observer *play_observer = nullptr;

/** clip_started - tell the watcher that the device has accepted the clip's first chunk. */
void clip_started()
{
    if (play_observer != nullptr && play_observer->started != nullptr)
        play_observer->started(play_observer->context);
}

/** clip_ended - note how the clip ended, for the watcher to read once play has returned. */
void clip_ended(clip_outcome outcome, int error)
{
    if (play_observer != nullptr) {
        play_observer->outcome = outcome;
        play_observer->error = error;
    }
}

/** alsa_pcm_close - close a clip's PCM device: the one way a device opened here is closed. */
void alsa_pcm_close(snd_pcm_t *pcm)
{
    snd_pcm_close(pcm);
}

struct pcm_closer {
    void operator()(snd_pcm_t *pcm) const { alsa_pcm_close(pcm); }
};
using pcm_ptr = std::unique_ptr<snd_pcm_t, pcm_closer>;

struct hw_params_freer {
    void operator()(snd_pcm_hw_params_t *params) const { snd_pcm_hw_params_free(params); }
};
using hw_params_ptr = std::unique_ptr<snd_pcm_hw_params_t, hw_params_freer>;

struct buffer_freer {
    void operator()(uint8_t *buffer) const { free(buffer); }
};
using buffer_ptr = std::unique_ptr<uint8_t[], buffer_freer>;

/** How one file sample becomes one device sample. */
enum sample_copy : uint32_t {
    copy_as_is,         // the device reads the file's bytes
    copy_s24_low_bytes, // packed 24 bits into a 4-byte container, sign-extended
    copy_s24_high_bytes // packed 24 bits into the top three bytes of a 32-bit sample
};

/** The device side of a clip, settled once before its first chunk. */
struct chunk_layout {
    uint32_t frames;       // frames in every write: the buffer size asked for
    uint32_t file_bytes;   // bytes of one sample in the WAV data
    uint32_t device_bytes; // bytes of one sample as the device reads it
    uint32_t source_bytes; // frames x file bytes: WAV bytes consumed per chunk
    uint32_t chunk_bytes;  // frames x device bytes: the chunk buffer
    sample_copy copy;      // how fill_chunk lays each sample out
};

/**
 * One clip's playback, local to the play operation: what the walk found, how the device is fed,
 * and the device itself, which the context alone owns and closes when it goes.
 */
struct alsa_play_ctx {
    wav_clip clip;
    pcm_format_candidates candidates; // what the device may be offered, best first
    snd_pcm_format_t pcm_format;      // the candidate the device accepted
    chunk_layout layout;
    uint32_t drain_bound_ms; // the longest the drain is waited for
    bool can_resume;         // the device resumes after a suspend; else it is prepared again
    pcm_ptr pcm;
};

/** copy_for - how samples of file_bytes each are laid out for the device's format. */
sample_copy copy_for(uint32_t file_bytes, snd_pcm_format_t format)
{
    if (file_bytes == 3 && format == SND_PCM_FORMAT_S24_LE)
        return copy_s24_low_bytes;
    if (file_bytes == 3 && format == SND_PCM_FORMAT_S32_LE)
        return copy_s24_high_bytes;
    return copy_as_is;
}

/**
 * plan_chunks - the chunk sizes for buffer_frames frames of the clip in format, or false when
 * they are zero or do not fit 32 bits (a clip that could never advance, or a buffer too large).
 */
bool plan_chunks(chunk_layout *layout, const wav_clip &clip, snd_pcm_format_t format,
                 uint32_t buffer_frames)
{
    const int width = snd_pcm_format_physical_width(format);
    if (buffer_frames == 0 || width <= 0)
        return false;
    layout->frames = buffer_frames;
    layout->file_bytes = clip.bytes_per_sample;
    layout->device_bytes = static_cast<uint32_t>(width) / 8;
    layout->copy = copy_for(layout->file_bytes, format);
    const uint64_t source = uint64_t{buffer_frames} * layout->file_bytes;
    const uint64_t chunk = uint64_t{buffer_frames} * layout->device_bytes;
    if (source > UINT32_MAX || chunk > INT32_MAX)
        return false;
    layout->source_bytes = static_cast<uint32_t>(source);
    layout->chunk_bytes = static_cast<uint32_t>(chunk);
    return true;
}

/** widest_candidate - the candidate with the largest samples: it sizes the largest chunk. */
snd_pcm_format_t widest_candidate(const pcm_format_candidates &candidates)
{
    snd_pcm_format_t widest = candidates.formats[0];
    for (uint32_t i = 1; i < candidates.count; i++) {
        if (snd_pcm_format_physical_width(candidates.formats[i]) >
            snd_pcm_format_physical_width(widest))
            widest = candidates.formats[i];
    }
    return widest;
}

/**
 * choose_format - the first candidate the device's configuration space accepts, or the first
 * one when it accepts none (ALSA then settles another and the settled check refuses the clip).
 */
snd_pcm_format_t choose_format(snd_pcm_t *pcm, snd_pcm_hw_params_t *params,
                               const pcm_format_candidates &candidates)
{
    for (uint32_t i = 0; i < candidates.count; i++) {
        if (snd_pcm_hw_params_test_format(pcm, params, candidates.formats[i]) == 0)
            return candidates.formats[i];
    }
    return candidates.formats[0];
}

/** rate_close_enough - whether settled is within the tolerance of the rate the clip needs. */
bool rate_close_enough(uint32_t settled, uint32_t wanted)
{
    const uint64_t diff = settled > wanted ? settled - wanted : wanted - settled;
    return diff * 1000 <= uint64_t{wanted} * rate_tolerance_permille;
}

/**
 * check_settled - refuse a configuration the clip's bytes would be misread in: mono frames fed
 * to a stereo device, samples of another format, or a rate that plays at the wrong speed.
 * 0, or -1 after a report.
 */
int check_settled(const alsa_play_ctx *ctx, snd_pcm_hw_params_t *params)
{
    static const char step[] = "alsa_parse_chunk";
    unsigned int channels = 0;
    unsigned int rate = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    snd_pcm_hw_params_get_channels(params, &channels);
    snd_pcm_hw_params_get_format(params, &format);
    snd_pcm_hw_params_get_rate(params, &rate, nullptr);
    if (channels != 1 || format != ctx->pcm_format) {
        AUDIO_LOG(step, "pcm settled on %u channels of %s, the clip needs 1 channel of %s\n",
                  channels, snd_pcm_format_name(format), snd_pcm_format_name(ctx->pcm_format));
        clip_ended(clip_device_failed, -EINVAL);
        return -1;
    }
    const uint32_t wanted = ctx->clip.format.sample_rate;
    if (!rate_close_enough(rate, wanted)) {
        AUDIO_LOG(step, "pcm settled on %u Hz, the clip needs %u Hz\n", rate, unsigned{wanted});
        clip_ended(clip_device_failed, -EINVAL);
        return -1;
    }
    return 0;
}

/**
 * note_device_limits - from the installed parameters: how long the drain may take (twice the
 * settled buffer's duration plus a margin) and whether a suspended device can be resumed.
 */
void note_device_limits(alsa_play_ctx *ctx, snd_pcm_hw_params_t *params)
{
    snd_pcm_uframes_t buffer = 0;
    unsigned int rate = 0;
    snd_pcm_hw_params_get_buffer_size(params, &buffer);
    snd_pcm_hw_params_get_rate(params, &rate, nullptr);
    const uint64_t buffer_ms = rate == 0 ? 0 : (uint64_t{buffer} * 1000 + rate - 1) / rate;
    const uint64_t bound = 2 * buffer_ms + drain_margin_ms;
    ctx->drain_bound_ms = bound > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bound);
    ctx->can_resume = snd_pcm_hw_params_can_resume(params) != 0;
}

/**
 * open_configured_pcm - open the device, choose the clip's format among its candidates, plan
 * the chunks for it and install the hardware parameters.
 */
pcm_ptr open_configured_pcm(alsa_play_ctx *ctx, uint32_t period_frames, uint32_t buffer_frames)
    TAZU_REQUIRES(tazu::device_lock)
{
    static const char step[] = "alsa_parse_chunk";
    char name[tazu::device_name_capacity];
    tazu::output_device_name(name);

    snd_pcm_t *raw = nullptr;
    int err = snd_pcm_open(&raw, name, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        // No blank after the colon, as the device maker's library has it; callers match it.
        AUDIO_LOG(step, "open pcm err:%s\n", snd_strerror(err));
        clip_ended(clip_device_failed, err);
        return nullptr;
    }
    pcm_ptr pcm(raw);

    snd_pcm_hw_params_t *raw_params = nullptr;
    err = snd_pcm_hw_params_malloc(&raw_params);
    if (err < 0) {
        AUDIO_LOG(step, "snd_pcm_hw_params_malloc failed\n");
        clip_ended(clip_device_failed, err);
        return nullptr;
    }
    hw_params_ptr params(raw_params);

    // A value the device refuses stays open and ALSA settles it when the parameters are
    // installed; check_settled refuses only what would misread the clip's bytes.
    snd_pcm_hw_params_any(pcm.get(), params.get());
    snd_pcm_hw_params_set_access(pcm.get(), params.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
    ctx->pcm_format = choose_format(pcm.get(), params.get(), ctx->candidates);
    // Cannot fail: the widest candidate passed the same plan before the device was opened.
    plan_chunks(&ctx->layout, ctx->clip, ctx->pcm_format, buffer_frames);
    snd_pcm_hw_params_set_format(pcm.get(), params.get(), ctx->pcm_format);
    snd_pcm_hw_params_set_channels(pcm.get(), params.get(), 1);
    snd_pcm_hw_params_set_rate(pcm.get(), params.get(), ctx->clip.format.sample_rate, 0);
    snd_pcm_hw_params_set_period_size(pcm.get(), params.get(), period_frames, 0);
    snd_pcm_hw_params_set_buffer_size(pcm.get(), params.get(), buffer_frames);
    err = snd_pcm_hw_params(pcm.get(), params.get());
    if (err < 0) {
        AUDIO_LOG(step, "snd_pcm_hw_params error\n");
        clip_ended(clip_device_failed, err);
        return nullptr;
    }
    if (check_settled(ctx, params.get()) != 0)
        return nullptr;
    note_device_limits(ctx, params.get());
    return pcm;
}

/**
 * alsa_parse_chunk - walk the WAV bytes, list the device formats for it, then open and
 * configure the device into ctx->pcm. 0, or -1 after a report with the device not open.
 */
int alsa_parse_chunk(alsa_play_ctx *ctx, const uint8_t *data, int32_t len, uint32_t period_frames,
                     uint32_t buffer_frames) TAZU_REQUIRES(tazu::device_lock)
{
    if (wav_parse_chunks(&ctx->clip, data, len) != 0) {
        clip_ended(clip_refused, 0);
        return -1;
    }
    ctx->candidates = alsa_pcm_formats(ctx->clip);
    // Sizes are checked before the device is opened, for the largest chunk any candidate needs.
    if (!plan_chunks(&ctx->layout, ctx->clip, widest_candidate(ctx->candidates), buffer_frames)) {
        AUDIO_LOG("alsa_parse_chunk", "buffer_size %u cannot be played\n", buffer_frames);
        clip_ended(clip_device_failed, -EINVAL);
        return -1;
    }
    ctx->pcm = open_configured_pcm(ctx, period_frames, buffer_frames);
    return ctx->pcm ? 0 : -1;
}

/** copy_samples - lay frames samples of the file out for the device, as layout says. */
void copy_samples(const chunk_layout &layout, uint8_t *chunk, const uint8_t *src, uint32_t frames)
{
    if (layout.copy == copy_as_is) {
        memcpy(chunk, src, size_t{frames} * layout.file_bytes);
        return;
    }
    for (uint32_t i = 0; i < frames; i++) {
        const uint8_t *in = src + i * layout.file_bytes;
        uint8_t *out = chunk + i * layout.device_bytes;
        if (layout.copy == copy_s24_low_bytes) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = (in[2] & 0x80) ? 0xff : 0x00;
        } else {
            out[0] = 0x00;
            out[1] = in[0];
            out[2] = in[1];
            out[3] = in[2];
        }
    }
}

/**
 * fill_chunk - copy up to one chunk of samples from src (n bytes) into the chunk buffer, laid
 * out as the device reads them, and pad the rest with the device format's silence.
 */
void fill_chunk(const alsa_play_ctx *ctx, uint8_t *chunk, const uint8_t *src, uint32_t n)
{
    const chunk_layout &layout = ctx->layout;
    const uint32_t frames = n / layout.file_bytes;
    copy_samples(layout, chunk, src, frames);
    if (frames < layout.frames) {
        // The bytes of a last, incomplete sample are covered by the silence too.
        uint8_t *tail = chunk + frames * layout.device_bytes;
        if (snd_pcm_format_set_silence(ctx->pcm_format, tail, layout.frames - frames) < 0)
            AUDIO_LOG("alsa_play_sample", "set_silence failed\n");
    }
}

/** pause_briefly - sleep for the poll interval between two looks at the device. */
void pause_briefly()
{
    timespec ts{0, poll_interval_ms * 1000000L};
    nanosleep(&ts, nullptr);
}

/** elapsed_ms - milliseconds since start. */
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start)
{
    const auto d = std::chrono::steady_clock::now() - start;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

/**
 * recover_suspend - bring a suspended device back: resume it while it is still waking up (it
 * answers -EAGAIN, or stays suspended), for a bounded time; prepare it where it cannot be
 * resumed or resuming fails. 0 when it takes frames again, -ESTRPIPE when it stays suspended.
 */
int recover_suspend(snd_pcm_t *pcm, bool can_resume)
{
    const auto start = std::chrono::steady_clock::now();
    int err = can_resume ? snd_pcm_resume(pcm) : -ENOSYS;
    while (err == -EAGAIN || (err == 0 && snd_pcm_state(pcm) == SND_PCM_STATE_SUSPENDED)) {
        if (elapsed_ms(start) >= resume_wait_ms)
            return -ESTRPIPE;
        pause_briefly();
        err = snd_pcm_resume(pcm);
    }
    if (err < 0 && snd_pcm_prepare(pcm) < 0)
        return -ESTRPIPE;
    return 0;
}

/**
 * write_chunk - hand the device every frame of one chunk. An underrun is reported and the
 * device prepared; after -EAGAIN or a short write the rest follows the wait; a write cut by a
 * signal is made again, and a suspended device is recovered before it. Frames are never
 * dropped; a device that makes no progress for several writes is failed. 0, or the last error.
 */
snd_pcm_sframes_t write_chunk(const alsa_play_ctx *ctx, const uint8_t *chunk)
{
    static const char step[] = "alsa_play_sample";
    snd_pcm_t *pcm = ctx->pcm.get();
    const chunk_layout &layout = ctx->layout;
    snd_pcm_uframes_t left = layout.frames;
    const uint8_t *pos = chunk;
    int stalled = 0;
    while (left > 0) {
        const snd_pcm_sframes_t w = snd_pcm_writei(pcm, pos, left);
        if (w > 0) {
            pos += static_cast<size_t>(w) * layout.device_bytes;
            left -= static_cast<snd_pcm_uframes_t>(w);
            stalled = 0;
            if (left > 0)
                snd_pcm_wait(pcm, wait_timeout_ms);
            continue;
        }
        if (w == -EPIPE) {
            AUDIO_LOG(step, "snd pcm error underrun\n");
            snd_pcm_prepare(pcm);
        } else if (w == -EAGAIN || w == 0) {
            snd_pcm_wait(pcm, wait_timeout_ms);
        } else if (w == -ESTRPIPE) {
            if (recover_suspend(pcm, ctx->can_resume) != 0)
                return -ESTRPIPE;
        } else if (w != -EINTR) {
            return w;
        }
        if (++stalled >= max_stalled_writes)
            return w == 0 ? -EIO : w;
    }
    return 0;
}

/**
 * drain_bounded - let the device play out what it holds, waiting no longer than the drain
 * bound: the drain runs non-blocking and the device is looked at until it leaves DRAINING, and
 * dropped when it has not by then. 0, or -ETIMEDOUT after a report. Other drain errors change
 * nothing: the device is closed next either way.
 */
int drain_bounded(const alsa_play_ctx *ctx)
{
    snd_pcm_t *pcm = ctx->pcm.get();
    snd_pcm_nonblock(pcm, 1);
    const auto start = std::chrono::steady_clock::now();
    int err = snd_pcm_drain(pcm);
    while (err == -EAGAIN && snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING) {
        if (elapsed_ms(start) >= ctx->drain_bound_ms) {
            snd_pcm_drop(pcm);
            AUDIO_LOG("alsa_play_sample", "drain timed out after %u ms\n", ctx->drain_bound_ms);
            return -ETIMEDOUT;
        }
        pause_briefly();
        // Asked again: a device of alsa-lib's I/O plugins finishes its drain only when asked.
        err = snd_pcm_drain(pcm);
    }
    return 0;
}

/**
 * alsa_play_sample - write the clip's samples in whole chunks, testing the interrupt flag
 * before each. 0 when played, interrupted or ended by a write error; -1 without a buffer.
 */
int alsa_play_sample(alsa_play_ctx *ctx)
{
    static const char step[] = "alsa_play_sample";
    const chunk_layout &layout = ctx->layout;
    // Zeroed once, so no chunk ever carries memory that was never written.
    buffer_ptr chunk(static_cast<uint8_t *>(calloc(layout.chunk_bytes, 1)));
    if (!chunk) {
        AUDIO_LOG(step, "Failed to allocate playback buffer\n");
        clip_ended(clip_device_failed, -ENOMEM);
        return -1;
    }
    const uint8_t *pos = ctx->clip.samples;
    uint32_t remaining = ctx->clip.chunk.size;
    bool played = true;
    do {
        // Dropped, not drained: the device's queued frames go with the close.
        if (tazu::output_interrupt_take()) {
            clip_ended(clip_interrupted, 0);
            return 0;
        }
        const uint32_t n = remaining < layout.source_bytes ? remaining : layout.source_bytes;
        fill_chunk(ctx, chunk.get(), pos, n);
        const snd_pcm_sframes_t err = write_chunk(ctx, chunk.get());
        if (err < 0) {
            AUDIO_LOG(step, "snd pcm write error: %d\n", static_cast<int>(err));
            clip_ended(clip_device_failed, static_cast<int>(err));
            played = false;
            break;
        }
        if (pos == ctx->clip.samples)
            clip_started();
        pos += n;
        remaining -= n;
    } while (remaining != 0);
    // Told apart by a flag, not by the bytes left: an empty clip has none left either way.
    if (played)
        clip_ended(clip_played, 0);
    // A hung drain undoes "played": the device failed to play the clip out. After a write
    // error that error stays the one told.
    if (drain_bounded(ctx) != 0 && played)
        clip_ended(clip_device_failed, -ETIMEDOUT);
    return 0;
}

} // namespace

/**
 * audio_play_observe - the calling thread's clips from now on report how they start and end to
 * observer (null: to nobody). The worker sets it once, on its own thread.
 */
void audio_play_observe(clip_observer *observer)
{
    play_observer = observer;
}

/**
 * audio_play - the backend's play operation: one whole clip under the device lock. 0 when
 * played, interrupted or ended by a write error; -1 after a report when refused or not started.
 * The device is closed, and the lock released, on every path.
 */
int32_t audio_play(const uint8_t *data, int32_t len)
{
    static const char step[] = "audio_play";
    if (data == nullptr) {
        // Spelled as the device maker's library spells it; callers match this text.
        AUDIO_LOG(step, "input param is vail\n");
        clip_ended(clip_refused, 0);
        return -1;
    }
    tazu::mutex_guard guard(tazu::device_lock);
    const uint32_t period_frames = tazu::output_settings().period_size;
    const uint32_t buffer_frames = tazu::output_settings().buffer_size;

    // Declared after the guard, so the device is closed before the lock is released.
    alsa_play_ctx ctx{};
    if (alsa_parse_chunk(&ctx, data, len, period_frames, buffer_frames) != 0) {
        AUDIO_LOG(step, "parse_chunk_by_data failed\n");
        return -1;
    }
    // An interrupt raised before the device was ready belongs to no clip.
    tazu::output_interrupt_clear();
    if (alsa_play_sample(&ctx) != 0) {
        AUDIO_LOG(step, "parse_sample_by_data failed\n");
        return -1;
    }
    return 0;
}
