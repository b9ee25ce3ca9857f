// The playback worker: one thread per handle that takes requests in order, has each made into
// WAV bytes and hands them to the backend's play operation, with the feed of what follows.
#include "worker.h"

#include "handle.h"
#include "pause.h"
#include "piece.h"
#include "preparer.h"

#include "log.h"
#include "mutex_guard.h"

#include <ctime>
#include <sys/prctl.h>

namespace
{

/**
 * next_clip - the feed's next: the clip that follows, asked by the backend with the device lock
 * held: the preparer's ready request is handed over; one still being prepared, or still
 * queued, is pending.
 */
piece_state next_clip(void *self, clip_piece *clip)
{
    auto *handle = static_cast<audio_handle *>(self);
    // Deinit ends the utterance where it is: what would follow is dropped with what waits.
    if (handle->running.load() == 0)
        return piece_state::none;
    // What a pause kept of the utterance comes first: it was to play before the look-ahead's.
    if (pause_kept_next(handle, clip))
        return piece_state::ready;
    tazu::mutex_guard guard(handle->mutex);
    if (prepared_piece *piece = take_ready(handle)) {
        *clip = clip_of(piece);
        return piece_state::ready;
    }
    if (handle->ahead.state == ahead_state::preparing || handle->ahead.waiting > 0)
        return piece_state::pending;
    return piece_state::none;
}

// How long the backend's take-over waits, with the device lock held, for the preparer to make a
// NOW request's bytes: a small file's read, never a stalled one's.
constexpr long urgent_wait_ms = 10;

/**
 * await_ready_urgent - the NOW request handed over, once the preparer has made it ready, for at
 * most urgent_wait_ms; null when none is ready by then.
 */
prepared_piece *await_ready_urgent(audio_handle *handle) TAZU_REQUIRES(handle->mutex)
{
    const timespec deadline = tazu::monotonic_deadline(urgent_wait_ms);
    while ((handle->ahead.urgent_node != nullptr ||
            handle->ahead.urgent_state == ahead_state::preparing) &&
           tazu::ns_until(deadline) > 0) {
        // The condition runs on the wall clock: a millisecond at a time, the bound on ours.
        timespec soon{};
        clock_gettime(CLOCK_REALTIME, &soon);
        soon.tv_nsec += 1000000L;
        if (soon.tv_nsec >= 1000000000L) {
            soon.tv_sec++;
            soon.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&handle->ahead_cond, &handle->mutex.native, &soon);
    }
    return take_urgent(handle);
}

/**
 * urgent_clip - the feed's urgent: asked by the backend, with the device lock held, once this
 * handle's own stop ended the utterance. The NOW request that stopped it, when the preparer has
 * its bytes ready (WAV bytes at once, a file within urgent_wait_ms), takes the device over, to
 * follow the stop's fade at once; it is the request in hand from here on. None when it is not
 * ready by then: it plays once the device is set up again.
 */
piece_state urgent_clip(void *self, clip_piece *clip)
{
    auto *handle = static_cast<audio_handle *>(self);
    if (handle->running.load() == 0)
        return piece_state::none;
    tazu::mutex_guard guard(handle->mutex);
    prepared_piece *piece = await_ready_urgent(handle);
    if (piece == nullptr)
        return piece_state::none;
    // Its stop was meant for the request before it; only the worker clears it.
    handle->cut.store(0);
    *clip = clip_of(piece);
    return piece_state::ready;
}

/**
 * stopped_clips_ended - the feed's stopped: told by the backend, with the device lock held, once
 * the clips a stop ended have ended: the rest of the utterance a NOW request stopped ends after
 * them, before the NOW request starts.
 */
void stopped_clips_ended(void *self)
{
    auto *handle = static_cast<audio_handle *>(self);
    tazu::mutex_guard guard(handle->mutex);
    end_stopped_rest(handle);
}

/**
 * play_utterance - play the piece in hand and the requests joined to it, paused and resumed as
 * the client asks; the backend ends each of them, with its event, and frees it. True when it
 * was stopped (an interrupt, or a NOW request), paused or not.
 */
bool play_utterance(audio_handle *handle, prepared_piece *first)
{
    static const char step[] = "play_single_sound";
    if (first->unprepared.outcome != TAZU_M_AUDIO_OUTCOME_NONE) {
        end_piece(handle, first, first->unprepared);
        return false;
    }
    // The rest of the utterance comes from the look-ahead; the clip's writer also stops for a
    // NOW request's cut of this handle's utterance, and for its pause.
    const clip_feed feed{next_clip,    urgent_clip,    stopped_clips_ended, handle,
                         &handle->cut, &handle->pause, &handle->rest};
    clip_piece clip = clip_of(first);
    int32_t result = handle->backend->play(&clip, &feed, &handle->events);
    while (result == play_paused) {
        const hold_end held = pause_hold(handle);
        if (held != hold_end::resumed) {
            result = held == hold_end::stopped ? play_stopped : play_finished;
            break;
        }
        clip = handle->kept.clips[0];
        result = handle->backend->play(&clip, &feed, &handle->events);
    }
    if (result < 0)
        AUDIO_LOG(step, "audio play wav failed\n");
    // What was kept and never handed over again (a stop, deinit) ends with the utterance.
    pause_end_kept(handle, TAZU_M_AUDIO_OUTCOME_INTERRUPTED);
    const bool stopped = result == play_stopped || handle->cut.load() != 0;
    pause_settle(handle, stopped);
    return stopped;
}

/**
 * next_piece - the request to play next: the NOW request that stopped the utterance before, one
 * that utterance left prepared, or the oldest waiting. Null when none was taken this cycle.
 */
prepared_piece *next_piece(audio_handle *handle, prepared_piece *left) TAZU_EXCLUDES(handle->mutex)
{
    // A NOW request that stopped the utterance before comes first, once its bytes are made.
    if (left == nullptr)
        left = await_urgent(handle);
    if (left != nullptr) {
        tazu::mutex_guard guard(handle->mutex);
        audio_handle_begin_utterance(handle, left->request);
        return left;
    }
    playback_request request;
    if (!audio_handle_take_request(handle, &request))
        return nullptr;
    prepared_piece *piece = piece_for(handle, &request);
    if (piece == nullptr) {
        audio_handle_finish_request(handle);
        return nullptr;
    }
    prepare_piece(piece, handle);
    return piece;
}

} // namespace

/** playback_main - the worker thread: take requests in order and play them until stopped. */
void *playback_main(void *arg)
{
    auto *handle = static_cast<audio_handle *>(arg);
    prctl(PR_SET_NAME, "playback_main", 0, 0, 0);

    prepared_piece *left = nullptr;
    while (handle->running.load() != 0) {
        prepared_piece *piece = next_piece(handle, left);
        left = nullptr;
        if (piece == nullptr)
            continue;
        const bool stopped = play_utterance(handle, piece);
        left = finish_preparing(handle, stopped);
        // The handle stays busy while a request it took waits to be played.
        if (left == nullptr)
            audio_handle_finish_request(handle);
    }
    if (left == nullptr)
        left = await_urgent(handle);
    if (left != nullptr) {
        end_piece(handle, left, request_end{TAZU_M_AUDIO_OUTCOME_DROPPED, 0});
        audio_handle_finish_request(handle);
    }
    return nullptr;
}
