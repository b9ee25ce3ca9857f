// The writer: hands a clip's frames to the device as room appears, waits in poll where it
// must wait, and lets the device play out. The cut on an interrupt, which shares its waits
// (pcm_wait.h), is pcm_cut.cpp's.
#include "pcm_writer.h"
#include "pcm_wait.h"

#include "log.h"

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
// The device's own descriptors that a wait looks at; more are left to the clock.
constexpr int max_device_fds = 15;

} // namespace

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
void wait_for_room(alsa_play_ctx *ctx, bool device_fds, int timeout_ms, bool interruptible,
                   bool any_wake)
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

namespace
{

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

/** note_progress - tell the utterance how far the device has come. */
void note_progress(alsa_play_ctx *ctx)
{
    if (ctx->progress != nullptr)
        ctx->progress(ctx);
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
