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
 * take_joined - the next waiting request of the utterance that plays, out of the queue, as a
 * piece; null when none is left (a clear took it first, or no memory: then ended).
 */
prepared_piece *take_joined(audio_handle *handle) TAZU_REQUIRES(handle->mutex)
{
    lookahead &ahead = handle->ahead;
    playback_node *node = playback_queue_unlink_joined(&handle->queue, ahead.taken_id);
    if (node == nullptr) {
        ahead.waiting = 0;
        return nullptr;
    }
    playback_request request;
    playback_request_from_node(&request, node);
    ahead.taken_id = request.id;
    if (ahead.waiting > 0)
        ahead.waiting--;
    return piece_for(handle, &request);
}

/** has_work - whether the preparer has a joined request to take. */
bool has_work(const audio_handle *handle) TAZU_REQUIRES(handle->mutex)
{
    const lookahead &ahead = handle->ahead;
    return ahead.active != 0 && ahead.state == ahead_state::empty && ahead.waiting > 0;
}

/** has_urgent_work - whether the preparer has a NOW request to make, before anything else. */
bool has_urgent_work(const audio_handle *handle) TAZU_REQUIRES(handle->mutex)
{
    return handle->ahead.urgent_node != nullptr;
}

/**
 * prepare_urgent - make the NOW request's bytes and hold them for whoever plays it next: the
 * backend at the stop's fade, or the worker. One that cannot be read or converted ends at once.
 * The handle's mutex is let go while the bytes are made.
 */
void prepare_urgent(audio_handle *handle) TAZU_REQUIRES(handle->mutex)
{
    playback_node *node = handle->ahead.urgent_node;
    handle->ahead.urgent_node = nullptr;
    handle->ahead.urgent_state = ahead_state::preparing;
    handle->mutex.unlock();
    playback_request request;
    playback_request_from_node(&request, node);
    prepared_piece *piece = piece_for(handle, &request);
    if (piece != nullptr)
        prepare_piece(piece, handle);
    handle->mutex.lock();
    lookahead &ahead = handle->ahead;
    const uint32_t dropped = ahead.urgent_drop;
    ahead.urgent_drop = 0;
    if (piece != nullptr && dropped == 0 &&
        piece->unprepared.outcome == TAZU_M_AUDIO_OUTCOME_NONE) {
        ahead.urgent = piece;
        ahead.urgent_state = ahead_state::ready;
        // A writer fading the stopped clip out looks at once.
        handle->backend->wake();
    } else {
        ahead.urgent_state = ahead_state::empty;
        ahead.urgent_id = 0;
        ahead.urgent_tail = 0;
        ahead.urgent_waiting = 0;
        if (piece != nullptr)
            end_piece(handle, piece, dropped != 0 ? request_end{dropped, 0} : piece->unprepared);
        // It no longer waits: an idle waiter may be waiting for just that.
        audio_handle_signal_idle(handle);
    }
    pthread_cond_broadcast(&handle->ahead_cond);
}

/**
 * prepare_joined - make the WAV bytes of piece, the utterance's next joined request, with the
 * handle's mutex let go meanwhile, and hold them ready for the worker; one that cannot be read
 * or converted, or that a clear or a stop dropped meanwhile, ends at once.
 */
void prepare_joined(audio_handle *handle, prepared_piece *piece) TAZU_REQUIRES(handle->mutex)
{
    handle->ahead.state = ahead_state::preparing;
    handle->mutex.unlock();
    prepare_piece(piece, handle);
    handle->mutex.lock();
    lookahead &ahead = handle->ahead;
    if (ahead.stopped_making != 0) {
        // A NOW request stopped its utterance meanwhile: it ends with the rest of it, first.
        ahead.stopped_making = 0;
        ahead.drop_outcome = 0;
        ahead.state = ahead_state::empty;
        ahead.stopped_piece = piece;
        if (ahead.stopped_heard != 0)
            end_stopped_rest(handle);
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
        // A writer keeping the device going with silence looks at once.
        handle->backend->wake();
    }
    pthread_cond_broadcast(&handle->ahead_cond);
}

/**
 * lookahead_main - the preparer: a NOW request handed over first; while an utterance plays,
 * its next joined request, one request ahead of the worker. A request that cannot be read or
 * converted ends at once, and the utterance goes on with the one after it.
 */
void *lookahead_main(void *arg)
{
    auto *handle = static_cast<audio_handle *>(arg);
    prctl(PR_SET_NAME, "playback_ahead", 0, 0, 0);
    tazu::mutex_guard guard(handle->mutex);
    for (;;) {
        while (handle->ahead.quit == 0 && !has_urgent_work(handle) && !has_work(handle))
            pthread_cond_wait(&handle->ahead_cond, &handle->mutex.native);
        if (handle->ahead.quit != 0)
            break;
        if (has_urgent_work(handle))
            prepare_urgent(handle);
        else if (prepared_piece *piece = take_joined(handle))
            prepare_joined(handle, piece);
    }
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
    if (handle->ahead.made != 0)
        return true;
    // The preparer waits for the mutex held here before it looks at anything.
    if (pthread_create(&handle->ahead_thread, nullptr, lookahead_main, handle) != 0) {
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
        tazu::mutex_guard guard(handle->mutex);
        made = handle->ahead.made != 0;
        handle->ahead.quit = 1;
        pthread_cond_broadcast(&handle->ahead_cond);
    }
    if (made)
        pthread_join(handle->ahead_thread, nullptr);
}
