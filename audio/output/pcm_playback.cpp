// Playing an utterance: the first clip play is given and those that the feed joins to it. Clips
// of one format follow each other in the device's ring without a gap; a clip of another format has
// the device played out, closed and set up again for it. Each clip's STARTED and ENDED are queued
// on the playing thread as they happen.
#include "audio_base_option.h"
#include "output_state.h"
#include "pcm_clip.h"
#include "pcm_device.h"
#include "pcm_run.h"
#include "utterance.h"

#include "log.h"
#include "mutex_guard.h"

#include <alsa/asoundlib.h>
#include <ctime>

namespace
{

// How long a look for a joined clip sleeps while no device is open.
constexpr int closed_wait_ms = 2;

/**
 * set_up_device - open and configure the device for a clip into u->ctx; the device of the run
 * before is closed first. 0, or -1 after a report, with the clip told as refused or failed.
 */
int set_up_device(utterance *u, const clip_piece &piece) TAZU_REQUIRES(tazu::device_lock)
{
    u->ctx = alsa_play_ctx{};
    u->ctx.stop = u->feed != nullptr ? u->feed->stop : nullptr;
    // A pause needs somewhere to keep what was not heard.
    u->ctx.pause = u->feed != nullptr && u->feed->rest != nullptr ? u->feed->pause : nullptr;
    const uint32_t period_frames = tazu::output_settings().period_size;
    const uint32_t buffer_frames = tazu::output_settings().buffer_size;
    setup_failed(&u->ctx, clip_device_failed, 0);
    if (alsa_parse_chunk(&u->ctx, piece.data, piece.len, period_frames, buffer_frames) != 0) {
        AUDIO_LOG(play_step, "parse_chunk_by_data failed\n");
        tell_ended(u, piece, u->ctx.setup_outcome, u->ctx.setup_error);
        return -1;
    }
    return 0;
}

/**
 * next_without_device - the clip that follows, once none of the utterance's is on a device:
 * waits for one not yet ready. False when the utterance ends.
 */
bool next_without_device(utterance *u, clip_piece *piece) TAZU_REQUIRES(tazu::device_lock)
{
    for (;;) {
        tazu::device_lock_lend();
        const piece_state state = ask_next(u, piece);
        if (state == piece_state::ready)
            return true;
        if (state == piece_state::none)
            return false;
        const timespec nap{0, closed_wait_ms * 1000000L};
        nanosleep(&nap, nullptr);
    }
}

/**
 * play_utterance - the clip piece and those joined to it, run after run, each run on a device
 * set up for its format. 0 when the first clip played, was interrupted or ended by a write
 * error; -1 when it was refused or never started.
 */
int play_utterance(utterance *u, clip_piece piece) TAZU_REQUIRES(tazu::device_lock)
{
    bool first = true;
    for (;;) {
        write_end end = write_end::written;
        if (set_up_device(u, piece) == 0) {
            // An interrupt raised before the device was ready belongs to no clip; one raised
            // once the utterance plays stops it, between its clips too.
            if (first)
                tazu::output_interrupt_clear();
            if (play_run(u, piece, &end) != 0 && first)
                return -1;
        } else if (first) {
            return -1;
        }
        first = false;
        u->ctx.pcm.reset(); // closed before another may have the lock
        // A stop ends the utterance: the feed's side drops what was to follow; a pause keeps it.
        if (u->paused || (end == write_end::interrupted && !u->deferred_urgent))
            return 0;
        tazu::device_lock_lend();
        if (u->other_format) {
            u->other_format = false;
            u->deferred_urgent = false;
            piece = u->deferred;
            continue;
        }
        if (!next_without_device(u, &piece))
            return 0;
    }
}

} // namespace

/** alsa_pcm_close - close a clip's PCM device: the one way a device opened here is closed. */
void alsa_pcm_close(snd_pcm_t *pcm)
{
    snd_pcm_close(pcm);
}

bool clip_stop_requested(const alsa_play_ctx *ctx)
{
    if (tazu::output_interrupt_pending())
        return true;
    if (ctx->stop != nullptr && ctx->stop->load() != 0)
        return true;
    return ctx->pause != nullptr && ctx->pause->load() != 0;
}

bool clip_pause_requested(const alsa_play_ctx *ctx)
{
    if (tazu::output_interrupt_pending() || (ctx->stop != nullptr && ctx->stop->load() != 0))
        return false;
    return ctx->pause != nullptr && ctx->pause->load() != 0;
}

/**
 * audio_play_wake - wake the clip being written, of whichever handle, to look whether it is to
 * stop or has a joined clip ready: the worker whose feed asked it sees that, any other
 * goes on. Never waits.
 */
void audio_play_wake(void)
{
    tazu::output_wake();
}

/**
 * audio_play - the backend's play operation: one whole utterance, the clip first and those the
 * feed (null: none) joins to it, with the device for one utterance at a time; each clip's STARTED
 * and ENDED go to events (null: nobody's). play_stopped when a clip of it ended interrupted,
 * play_finished when it played out or a write failed; -1 after a report when the first was
 * refused or not started. Every clip ends once, the device is closed and the locks released, on
 * every path.
 */
int32_t audio_play(const clip_piece *first, const clip_feed *feed, event_channel *events)
{
    if (first == nullptr || first->data == nullptr) {
        // Spelled as the device maker's library spells it; callers match this text.
        AUDIO_LOG(play_step, "input param is vail\n");
        if (first != nullptr)
            piece_ended(events, *first, clip_refused, wav_refusal_no_image);
        return -1;
    }
    tazu::mutex_guard stream(tazu::stream_lock);
    tazu::mutex_guard guard(tazu::device_lock);
    // Declared after the guards, so the device is closed before the locks are released.
    utterance u{};
    u.feed = feed;
    u.events = events;
    const int result = play_utterance(&u, *first);
    // A clip the feed handed over and that no run took ends too, so none is lost.
    if (u.stashed && u.stash_state == piece_state::ready)
        tell_ended(&u, u.stash, clip_interrupted, 0);
    if (result < 0)
        return -1;
    if (u.paused)
        return play_paused;
    return u.stopped ? play_stopped : play_finished;
}
