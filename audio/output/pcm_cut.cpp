// The cut: the clip that plays stopped on an interrupt with a fade instead of a step. What the
// device has not yet played is taken back, the clip's own next samples fade out in its place,
// and the device is dropped once the fade has been heard; it waits as the writer does
// (pcm_wait.h), by the clock and before a deadline.
#include "pcm_cut.h"
#include "pcm_wait.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace
{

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

/** frames_for_us - frames that play in us microseconds at rate, rounded up. */
uint32_t frames_for_us(uint32_t rate, uint32_t us)
{
    return static_cast<uint32_t>((uint64_t{rate} * us + 999999) / 1000000);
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
    ctx->cut_at = ctx->handed;
    // Nothing handed over is nothing heard: the drop alone is silent.
    if (ctx->handed > 0 && (state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_PREPARED)) {
        take_back_unheard(ctx, at_most);
        ctx->cut_at = ctx->handed;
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
