// The writer: hands a clip's frames to the device as room appears, waits in poll where it
// must wait, cuts the clip with a fade on an interrupt, and lets the device play out.
#include "pcm_writer.h"

#include "log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <poll.h>

namespace
{

constexpr const char *step = "alsa_play_sample";
// Consecutive writes without progress after which the device is taken as failed.
constexpr int max_stalled_writes = 8;
// How long a suspended device may take to wake up before the clip is given up.
constexpr uint32_t resume_wait_ms = 1000;
// Pause between two looks at a draining or resuming device.
constexpr long poll_interval_ms = 5;
// The longest single wait for room: a device that takes nothing for this long is looked at
// again, and counted as stalled.
constexpr int max_wait_ms = 100;
// What an interrupt leaves of the clip: frames the device may already be playing are not
// taken back (this much, plus one period on a device that reports its position per period),
// then the clip's next samples fade out over fade_us, and silence follows for tail_us; the
// device is dropped once keep_us of that silence has been heard, since some devices (a sound
// server's) leave part of their own buffering out of the delay they report.
constexpr uint32_t margin_us = 1330;
constexpr uint32_t fade_us = 5000;
constexpr uint32_t tail_us = 20000;
constexpr uint32_t keep_us = 10000;
// Beyond what the cut itself takes, how long a loaded machine is given to write it and hear it.
constexpr int cut_slack_ms = 250;
// The device's own descriptors that a wait looks at; more are left to the clock.
constexpr int max_device_fds = 15;

using clock_type = std::chrono::steady_clock;

/** frames_for_us - frames that play in us microseconds at rate, rounded up. */
uint32_t frames_for_us(uint32_t rate, uint32_t us)
{
    return static_cast<uint32_t>((uint64_t{rate} * us + 999999) / 1000000);
}

/** ms_for_frames - milliseconds that frames take at rate, rounded up, at least 1. */
int ms_for_frames(uint32_t rate, uint64_t frames)
{
    if (rate == 0)
        return 1;
    const uint64_t ms = (frames * 1000 + rate - 1) / rate;
    return ms < 1 ? 1 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

/** period_wait_ms - one period's time, the usual wait for room, within [1, max_wait_ms]. */
int period_wait_ms(const alsa_play_ctx *ctx)
{
    const int ms = ms_for_frames(ctx->limits.rate, ctx->limits.period_frames);
    return ms > max_wait_ms ? max_wait_ms : ms;
}

/** ms_left - whole milliseconds until deadline, rounded up: a wait never ends before it. */
int ms_left(clock_type::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now());
    return left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
}

/**
 * wait_for_room - wait up to timeout_ms until the device may take frames or (interruptible) an
 * interrupt is raised. With device_fds the PCM's own descriptors are polled too; without, the
 * clock alone ends the wait (for a device that answered "no room" although its descriptors said
 * ready).
 */
void wait_for_room(alsa_play_ctx *ctx, bool device_fds, int timeout_ms, bool interruptible = true,
                   bool any_wake = false) TAZU_REQUIRES(tazu::device_lock)
{
    snd_pcm_t *pcm = ctx->pcm.get();
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    pollfd fds[max_device_fds + 1];
    for (;;) {
        nfds_t n = 0;
        if (interruptible && ctx->wake_fd >= 0)
            fds[n++] = pollfd{ctx->wake_fd, POLLIN, 0};
        int count = device_fds ? ctx->device_fd_count : 0;
        // I/O plugins arm their timers here and clear their events in the revents call.
        if (count > 0)
            count = snd_pcm_poll_descriptors(pcm, fds + n, static_cast<unsigned int>(count));
        const int left = ms_left(deadline);
        const int ready = poll(fds, n + static_cast<nfds_t>(count < 0 ? 0 : count), left);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready > 0 && n > 0 && (fds[0].revents & POLLIN) != 0) {
            if (clip_stop_requested(ctx))
                return; // an interrupt, or this clip's own stop
            // Another handle's stop, whose clip is not this one, or a joined clip made ready.
            tazu::output_wake_settle();
            if (any_wake || ms_left(deadline) == 0)
                return;
            continue;
        }
        if (ready > 0 && count > 0) {
            unsigned short revents = 0;
            if (snd_pcm_poll_descriptors_revents(pcm, fds + n, static_cast<unsigned int>(count),
                                                 &revents) < 0 ||
                (revents & (POLLOUT | POLLERR | POLLNVAL)) != 0)
                return;
        }
        if (ready == 0 || ms_left(deadline) == 0)
            return;
    }
}

/**
 * watch_pointer - look at how far the device's position moved since the last look; a move by
 * other than whole periods shows a position known finer than per period.
 */
void watch_pointer(alsa_play_ctx *ctx)
{
    // Once known, what is known stays: a device does not start to report per period.
    if (ctx->fine_pointer || ctx->limits.batch)
        return;
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(ctx->pcm.get());
    const uint64_t buffer = ctx->limits.buffer_frames;
    if (avail < 0 || static_cast<uint64_t>(avail) > buffer)
        return;
    const uint64_t queued = buffer - static_cast<uint64_t>(avail);
    const uint64_t before = ctx->queued_seen + ctx->written_seen;
    const uint64_t moved = before > queued ? before - queued : 0;
    const uint64_t period = ctx->limits.period_frames;
    if (period > 0 && moved % period != 0)
        ctx->fine_pointer = true;
    ctx->queued_seen = queued;
    ctx->written_seen = 0;
}

/**
 * recover_suspend - bring a suspended device back: resume it while it is still waking up (it
 * answers -EAGAIN, or stays suspended), for a bounded time; prepare it where it cannot be
 * resumed or resuming fails. 0 when it takes frames again, -ESTRPIPE when it stays suspended.
 */
int recover_suspend(snd_pcm_t *pcm, bool can_resume)
{
    const auto start = clock_type::now();
    const auto bound = std::chrono::milliseconds(resume_wait_ms);
    int err = can_resume ? snd_pcm_resume(pcm) : -ENOSYS;
    while (err == -EAGAIN || (err == 0 && snd_pcm_state(pcm) == SND_PCM_STATE_SUSPENDED)) {
        if (clock_type::now() - start >= bound)
            return -ESTRPIPE;
        const timespec nap{0, poll_interval_ms * 1000000L};
        nanosleep(&nap, nullptr);
        err = snd_pcm_resume(pcm);
    }
    if (err < 0 && snd_pcm_prepare(pcm) < 0)
        return -ESTRPIPE;
    return 0;
}

/**
 * write_cut - hand the fade and its silence to the device before deadline, waiting for room by
 * the clock. True when every frame was taken.
 */
bool write_cut(alsa_play_ctx *ctx, const uint8_t *buf, uint32_t frames,
               clock_type::time_point deadline) TAZU_REQUIRES(tazu::device_lock)
{
    snd_pcm_t *pcm = ctx->pcm.get();
    const int nap_ms = period_wait_ms(ctx) < 5 ? period_wait_ms(ctx) : 5;
    while (frames > 0) {
        const snd_pcm_sframes_t w = snd_pcm_writei(pcm, buf, frames);
        if (w > 0) {
            buf += static_cast<size_t>(w) * ctx->layout.device_bytes;
            frames -= static_cast<uint32_t>(w);
            ctx->handed += static_cast<uint64_t>(w);
            continue;
        }
        if ((w != -EAGAIN && w != 0 && w != -EINTR) || ms_left(deadline) == 0)
            return false;
        wait_for_room(ctx, false, nap_ms, false);
    }
    return true;
}

/** note_progress - tell the utterance how far the device has come. */
void note_progress(alsa_play_ctx *ctx)
{
    if (ctx->progress != nullptr)
        ctx->progress(ctx);
}

/** await_heard - wait until the device's delay is at most frames, or deadline passes. */
void await_heard(alsa_play_ctx *ctx, snd_pcm_sframes_t frames, clock_type::time_point deadline)
{
    snd_pcm_t *pcm = ctx->pcm.get();
    for (;;) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING || snd_pcm_delay(pcm, &delay) < 0 ||
            delay <= frames)
            return;
        const int left = ms_left(deadline);
        if (left == 0)
            return;
        const int need = ms_for_frames(ctx->limits.rate, static_cast<uint64_t>(delay - frames));
        const int nap = need < left ? need : left;
        const timespec ts{nap / 1000, (nap % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

/** reports_per_period - whether the device's position is known only per period. */
bool reports_per_period(const alsa_play_ctx *ctx)
{
    return ctx->limits.batch || !ctx->fine_pointer;
}

/**
 * rewind_followed - whether the device's delay went down by the frames a rewind took back, read
 * against before (its delay just before the rewind, at asked). Frames that played meanwhile
 * count against the rewind, since a delay that follows the clock goes down by them anyway. A
 * rewind that was done lowers the delay by what it took (to a frame: a sound server rounds its
 * time to frames), one that was not by nothing: half of it tells them apart with room both
 * ways, and a rewind misjudged so costs only the wait for what the device holds, never a step.
 * A delay that cannot be read leaves the device's word for it.
 */
bool rewind_followed(const alsa_play_ctx *ctx, snd_pcm_sframes_t before, snd_pcm_sframes_t taken,
                     clock_type::time_point asked)
{
    // Timed from just after the first read to just before this one: on a slow machine (an
    // emulator) the reads themselves take long, and counting them as played time would make a
    // rewind that was done look undone.
    const auto now = clock_type::now();
    snd_pcm_sframes_t after = 0;
    if (snd_pcm_delay(ctx->pcm.get(), &after) < 0)
        return true;
    const auto elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(now - asked).count();
    // Beyond a second, any rewind is outweighed anyway.
    const auto us =
        static_cast<uint32_t>(elapsed_us < 0 ? 0 : std::min<int64_t>(elapsed_us, 1000000));
    const auto played = static_cast<snd_pcm_sframes_t>(frames_for_us(ctx->limits.rate, us));
    return 2 * (before - after - played) >= taken;
}

/**
 * take_back_unheard - rewind the device over what it has not yet played, all but the safety
 * margin, and count the frames as no longer handed. What the device says it took back is what
 * counts, not what was asked, and only once its delay shows it: a device that answers a rewind
 * and still plays the frames (an I/O plugin that sent them on at the write) would hear them
 * twice, with a step where the fade begins. Such a rewind is undone, and the device from then on
 * treated as one that takes nothing back.
 */
void take_back_unheard(alsa_play_ctx *ctx, uint64_t at_most = UINT64_MAX)
{
    if (ctx->rewind_unheeded)
        return;
    snd_pcm_t *pcm = ctx->pcm.get();
    // Brings the device's position up to date before it is asked what can be taken back.
    snd_pcm_avail(pcm);
    const device_limits &limits = ctx->limits;
    const bool per_period = reports_per_period(ctx);
    const snd_pcm_sframes_t margin =
        frames_for_us(limits.rate, margin_us) + (per_period ? limits.period_frames : 0);
    const snd_pcm_sframes_t rewindable = snd_pcm_rewindable(pcm);
    if (rewindable <= margin)
        return;
    const uint64_t back = static_cast<uint64_t>(rewindable - margin);
    snd_pcm_sframes_t before = 0;
    const bool delay_known = snd_pcm_delay(pcm, &before) == 0;
    const auto asked = clock_type::now();
    const snd_pcm_sframes_t got =
        snd_pcm_rewind(pcm, static_cast<snd_pcm_uframes_t>(back < at_most ? back : at_most));
    if (got <= 0)
        return;
    if (delay_known && !rewind_followed(ctx, before, got, asked)) {
        snd_pcm_forward(pcm, static_cast<snd_pcm_uframes_t>(got));
        ctx->rewind_unheeded = true;
        return;
    }
    const auto taken = static_cast<uint64_t>(got);
    ctx->handed = taken < ctx->handed ? ctx->handed - taken : 0;
}

/**
 * make_fade - into scratch, the utterance's own samples from the first frame not handed, faded
 * out, then silence: total frames, of which fade frames fall. Past its last sample it is
 * silence.
 */
void make_fade(const alsa_play_ctx *ctx, uint8_t *scratch, uint32_t total, uint32_t fade)
{
    const chunk_layout &layout = ctx->layout;
    const uint32_t from_clip =
        ctx->samples_at != nullptr ? ctx->samples_at(ctx, ctx->handed, scratch, fade) : 0;
    fill_silence(ctx->pcm_format, layout, scratch + size_t{from_clip} * layout.device_bytes,
                 total - from_clip);
    fade_to_silence(ctx->pcm_format, layout, scratch, total, fade);
}

} // namespace

/**
 * drain_bounded - let the device play out what it holds, waiting no longer than the drain
 * bound: the drain runs non-blocking and the device is looked at until it leaves DRAINING, and
 * dropped when it has not by then. 0, or -ETIMEDOUT after a report. Other drain errors change
 * nothing: the device is closed next either way.
 */
int drain_bounded(const alsa_play_ctx *ctx)
{
    snd_pcm_t *pcm = ctx->pcm.get();
    const auto start = clock_type::now();
    const auto bound = std::chrono::milliseconds(ctx->limits.drain_bound_ms);
    int err = snd_pcm_drain(pcm);
    while (err == -EAGAIN && snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING) {
        if (clock_type::now() - start >= bound) {
            snd_pcm_drop(pcm);
            AUDIO_LOG(step, "drain timed out after %u ms\n", ctx->limits.drain_bound_ms);
            return -ETIMEDOUT;
        }
        // Looked at again when what it holds should have played, or every few ms.
        snd_pcm_sframes_t delay = 0;
        long nap_ms = poll_interval_ms;
        if (snd_pcm_delay(pcm, &delay) == 0 && delay > 0)
            nap_ms = ms_for_frames(ctx->limits.rate, static_cast<uint64_t>(delay));
        if (nap_ms > poll_interval_ms * 4)
            nap_ms = poll_interval_ms * 4;
        const timespec nap{nap_ms / 1000, (nap_ms % 1000) * 1000000L};
        nanosleep(&nap, nullptr);
        // Asked again: a device of alsa-lib's I/O plugins finishes its drain only when asked.
        err = snd_pcm_drain(pcm);
    }
    return 0;
}

int writer_start(alsa_play_ctx *ctx)
{
    ctx->wake_fd = tazu::output_wake_fd();
    const int count = snd_pcm_poll_descriptors_count(ctx->pcm.get());
    ctx->device_fd_count = count > 0 && count <= max_device_fds ? count : 0;
    return snd_pcm_nonblock(ctx->pcm.get(), 1);
}

write_end write_frames(alsa_play_ctx *ctx, const uint8_t *buf, uint32_t frames, int *error)
{
    snd_pcm_t *pcm = ctx->pcm.get();
    const uint32_t device_bytes = ctx->layout.device_bytes;
    int stalled = 0;
    while (frames > 0) {
        if (clip_stop_requested(ctx))
            return write_end::interrupted;
        const snd_pcm_sframes_t w = snd_pcm_writei(pcm, buf, frames);
        if (w > 0) {
            buf += static_cast<size_t>(w) * device_bytes;
            frames -= static_cast<uint32_t>(w);
            ctx->handed += static_cast<uint64_t>(w);
            ctx->written_seen += static_cast<uint64_t>(w);
            stalled = 0;
            note_progress(ctx);
            if (frames > 0) {
                wait_for_room(ctx, true, period_wait_ms(ctx));
                watch_pointer(ctx);
            }
            continue;
        }
        if (w == -EPIPE) {
            AUDIO_LOG(step, "snd pcm error underrun\n");
            snd_pcm_prepare(pcm);
            ctx->queued_seen = 0;
            ctx->written_seen = 0;
        } else if (w == -EAGAIN || w == 0) {
            // No room although asked: wait by the clock, in case the device's descriptors
            // say ready whether or not it has room.
            wait_for_room(ctx, false, period_wait_ms(ctx));
            watch_pointer(ctx);
        } else if (w == -ESTRPIPE) {
            if (recover_suspend(pcm, ctx->limits.can_resume) != 0) {
                *error = -ESTRPIPE;
                return write_end::failed;
            }
        } else if (w != -EINTR) {
            *error = static_cast<int>(w);
            return write_end::failed;
        }
        if (++stalled >= max_stalled_writes) {
            *error = w == 0 ? -EIO : static_cast<int>(w);
            return write_end::failed;
        }
    }
    return write_end::written;
}

void writer_wait(alsa_play_ctx *ctx, int timeout_ms)
{
    wait_for_room(ctx, false, timeout_ms, true, true);
}

int64_t writer_delay(const alsa_play_ctx *ctx)
{
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_state(ctx->pcm.get()) != SND_PCM_STATE_RUNNING ||
        snd_pcm_delay(ctx->pcm.get(), &delay) < 0)
        return -1;
    return delay < 0 ? 0 : delay;
}

write_end play_out(alsa_play_ctx *ctx)
{
    snd_pcm_t *pcm = ctx->pcm.get();
    const auto deadline = clock_type::now() + std::chrono::milliseconds(ctx->limits.drain_bound_ms);
    const auto last = static_cast<snd_pcm_sframes_t>(ctx->limits.period_frames);
    // Until the last period, an interrupt still finds frames to take back and fade.
    for (;;) {
        if (clip_stop_requested(ctx))
            return write_end::interrupted;
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING || snd_pcm_delay(pcm, &delay) < 0 ||
            delay <= last || ms_left(deadline) == 0)
            break;
        const int need = ms_for_frames(ctx->limits.rate, static_cast<uint64_t>(delay - last));
        wait_for_room(ctx, false, need < max_wait_ms ? need : max_wait_ms);
        note_progress(ctx);
    }
    return drain_bounded(ctx) == 0 ? write_end::written : write_end::failed;
}

bool fade_and_go_on(alsa_play_ctx *ctx, uint8_t *scratch)
{
    snd_pcm_t *pcm = ctx->pcm.get();
    const snd_pcm_state_t state = snd_pcm_state(pcm);
    if (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_PREPARED)
        return false;
    if (ctx->handed == 0)
        return true; // nothing was heard: the next clip may begin at once
    take_back_unheard(ctx);
    const uint32_t room = ctx->layout.frames;
    uint32_t fade = frames_for_us(ctx->limits.rate, fade_us);
    fade = fade < room ? fade : room;
    make_fade(ctx, scratch, fade, fade);
    const auto deadline =
        clock_type::now() +
        std::chrono::milliseconds(ms_for_frames(ctx->limits.rate, fade) + cut_slack_ms);
    return write_cut(ctx, scratch, fade, deadline);
}

namespace
{

/** cut_back - cut_clip, taking back at most at_most frames. */
void cut_back(alsa_play_ctx *ctx, uint8_t *scratch, uint64_t at_most)
    TAZU_REQUIRES(tazu::device_lock)
{
    snd_pcm_t *pcm = ctx->pcm.get();
    const snd_pcm_state_t state = snd_pcm_state(pcm);
    // Nothing handed over is nothing heard: the drop alone is silent.
    if (ctx->handed > 0 && (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_PREPARED)) {
        take_back_unheard(ctx, at_most);
        const uint32_t rate = ctx->limits.rate;
        const uint32_t keep = frames_for_us(rate, keep_us);
        uint32_t fade = frames_for_us(rate, fade_us);
        uint32_t tail = frames_for_us(rate, tail_us);
        // A delay known per period may be a period too long: the silence must outlast that,
        // or the device runs dry, and replays its ring, before it is dropped.
        const uint32_t period = ctx->limits.period_frames;
        if (reports_per_period(ctx) && tail < keep + 2 * period)
            tail = keep + 2 * period;
        const uint32_t room = ctx->layout.frames;
        if (fade + tail > room) {
            // A small buffer: the fade keeps what room it can, silence the rest.
            fade = fade < room / 2 ? fade : room / 2;
            tail = room - fade;
        }
        make_fade(ctx, scratch, fade + tail, fade);
        // What the device holds may play out first (one that takes nothing back): the buffer's
        // duration, with room for a loaded machine, which would otherwise drop the device in
        // the middle of its fade.
        const auto deadline =
            clock_type::now() +
            std::chrono::milliseconds(ms_for_frames(rate, ctx->limits.buffer_frames) +
                                      ms_for_frames(rate, fade + tail) + cut_slack_ms);
        if (write_cut(ctx, scratch, fade + tail, deadline))
            await_heard(ctx, tail > keep ? tail - keep : 0, deadline);
    }
    snd_pcm_drop(pcm);
}

} // namespace

void cut_clip(alsa_play_ctx *ctx, uint8_t *scratch)
{
    cut_back(ctx, scratch, UINT64_MAX);
}

void end_clip_early(alsa_play_ctx *ctx, uint8_t *scratch)
{
    cut_back(ctx, scratch, frames_for_us(ctx->limits.rate, fade_us));
}
