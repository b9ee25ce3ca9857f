// The preparer: a thread of the handle's own that takes the next joined request of the utterance
// that plays out of the queue and reads or converts it while the clip before it plays, and makes
// a NOW request handed to it before anything else.
#include "preparer.h"

#include "piece.h"

#include "log.h"
#include "mutex_guard.h"

#include <sys/prctl.h>

namespace
{

/**
 * take_joined - the preparer's locked step: the next waiting request of the utterance that
 * plays out of the queue, or null when none is left (a clear took it first).
 */
prepared_piece *take_joined(audio_handle *handle, uint32_t after) TAZU_EXCLUDES(handle->mutex)
{
    tazu::mutex_guard guard(handle->mutex);
    playback_node *node = playback_queue_unlink_joined(&handle->queue, after);
    tazu::mutex_guard ahead_guard(handle->ahead.lock);
    if (node == nullptr) {
        handle->ahead.waiting = 0;
        return nullptr;
    }
    playback_request request;
    playback_request_from_node(&request, node);
    handle->ahead.taken_id = request.id;
    if (handle->ahead.waiting > 0)
        handle->ahead.waiting--;
    return piece_for(handle, &request);
}

/** has_work - whether the preparer has a joined request to take. */
bool has_work(const lookahead &ahead) TAZU_REQUIRES(ahead.lock)
{
    return ahead.active != 0 && ahead.state == ahead_state::empty && ahead.waiting > 0;
}

/** has_urgent_work - whether the preparer has a NOW request to make, before anything else. */
bool has_urgent_work(const lookahead &ahead) TAZU_REQUIRES(ahead.lock)
{
    return ahead.urgent_node != nullptr;
}

/**
 * prepare_urgent - make the NOW request's bytes and hold them for whoever plays it next: the
 * backend at the stop's fade, or the worker. One that cannot be read or converted ends at once.
 */
void prepare_urgent(audio_handle *handle, lookahead &ahead) TAZU_REQUIRES(ahead.lock)
{
    playback_node *node = ahead.urgent_node;
    ahead.urgent_node = nullptr;
    ahead.urgent_state = ahead_state::preparing;
    ahead.lock.unlock();
    playback_request request;
    playback_request_from_node(&request, node);
    prepared_piece *piece = piece_for(handle, &request);
    if (piece != nullptr)
        prepare_piece(piece, handle);
    ahead.lock.lock();
    const uint32_t dropped = ahead.urgent_drop;
    ahead.urgent_drop = 0;
    if (piece != nullptr && dropped == 0 &&
        piece->unprepared.outcome == TAZU_M_AUDIO_OUTCOME_NONE) {
        ahead.urgent = piece;
        ahead.urgent_state = ahead_state::ready;
        ahead.lock.unlock();
        // A writer fading the stopped clip out looks at once.
        handle->backend->wake();
        ahead.lock.lock();
    } else {
        ahead.urgent_state = ahead_state::empty;
        ahead.urgent_id = 0;
        ahead.urgent_tail = 0;
        ahead.urgent_waiting = 0;
        if (piece != nullptr)
            end_piece(handle, piece, dropped != 0 ? request_end{dropped, 0} : piece->unprepared);
        // It no longer waits: an idle waiter may be waiting for just that (the event channel's
        // mutex is a leaf, taken under this one).
        audio_handle_notify_idle(handle);
    }
    pthread_cond_broadcast(&ahead.cond);
}

/**
 * lookahead_main - the preparer: while an utterance plays, take its next joined request and
 * make its WAV bytes, one request ahead of the worker. A request that cannot be read or
 * converted ends at once, and the utterance goes on with the one after it.
 */
void *lookahead_main(void *arg)
{
    auto *handle = static_cast<audio_handle *>(arg);
    prctl(PR_SET_NAME, "playback_ahead", 0, 0, 0);
    lookahead &ahead = handle->ahead;
    ahead.lock.lock();
    for (;;) {
        while (ahead.quit == 0 && !has_urgent_work(ahead) && !has_work(ahead))
            pthread_cond_wait(&ahead.cond, &ahead.lock.native);
        if (ahead.quit != 0)
            break;
        if (has_urgent_work(ahead)) {
            prepare_urgent(handle, ahead);
            continue;
        }
        ahead.state = ahead_state::preparing;
        const uint32_t after = ahead.taken_id;
        ahead.lock.unlock();
        prepared_piece *piece = take_joined(handle, after);
        if (piece != nullptr)
            prepare_piece(piece, handle);
        ahead.lock.lock();
        if (piece == nullptr) {
            // A drop that came before the take took the request with the rest of the queue.
            ahead.drop_outcome = 0;
            ahead.state = ahead_state::empty;
        } else if (ahead.drop_outcome != 0) {
            const request_end dropped{ahead.drop_outcome, 0};
            ahead.drop_outcome = 0;
            ahead.state = ahead_state::empty;
            end_piece(handle, piece, dropped);
        } else if (piece->unprepared.outcome != TAZU_M_AUDIO_OUTCOME_NONE) {
            ahead.state = ahead_state::empty;
            end_piece(handle, piece, piece->unprepared);
        } else {
            ahead.piece = piece;
            ahead.state = ahead_state::ready;
            ahead.lock.unlock();
            // A writer keeping the device going with silence looks at once.
            handle->backend->wake();
            ahead.lock.lock();
        }
        pthread_cond_broadcast(&ahead.cond);
    }
    ahead.lock.unlock();
    return nullptr;
}

} // namespace

/**
 * lookahead_start - make the preparer, once, for the handle's first joined request (or NOW
 * request that stops a clip). False after a report when it cannot be made: the request is then
 * queued as one of its own (played after the device is set up again).
 */
bool lookahead_start(audio_handle *handle)
{
    tazu::mutex_guard guard(handle->ahead.lock);
    if (handle->ahead.made != 0)
        return true;
    if (pthread_create(&handle->ahead.thread, nullptr, lookahead_main, handle) != 0) {
        AUDIO_LOG("tazu_m_audio_play", "pthread create failed\n");
        return false;
    }
    handle->ahead.made = 1;
    return true;
}

/** lookahead_stop - end the preparer, once the worker has ended. */
void lookahead_stop(audio_handle *handle)
{
    bool made = false;
    {
        tazu::mutex_guard guard(handle->ahead.lock);
        made = handle->ahead.made != 0;
        handle->ahead.quit = 1;
        pthread_cond_broadcast(&handle->ahead.cond);
    }
    if (made)
        pthread_join(handle->ahead.thread, nullptr);
}
