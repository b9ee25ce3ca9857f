// The preparer: a thread of the handle's own that takes the next joined request of the utterance
// that plays out of the queue and reads or converts it while the clip before it plays.
#include "preparer.h"

#include "piece.h"

#include "log.h"
#include "mutex_guard.h"

#include <sys/prctl.h>

/** take_ready - the request the preparer holds ready, now the caller's; null when none is. */
prepared_piece *take_ready(lookahead &ahead) TAZU_REQUIRES(ahead.lock)
{
    if (ahead.state != ahead_state::ready)
        return nullptr;
    prepared_piece *piece = ahead.piece;
    ahead.piece = nullptr;
    ahead.state = ahead_state::empty;
    pthread_cond_broadcast(&ahead.cond);
    return piece;
}

/**
 * drop_chain - the waiting requests of the utterance whose newest taken request is after, each
 * ended so. Called with the handle's mutex held.
 */
void drop_chain(audio_handle *handle, uint32_t after, request_end end) TAZU_REQUIRES(handle->mutex)
{
    while (playback_node *node = playback_queue_unlink_joined(&handle->queue, after)) {
        after = node->id;
        events_push(handle, node->id, node->type, TAZU_M_AUDIO_EVENT_ENDED, end);
        playback_node_free(node);
    }
}

/**
 * drop_stopped_rest - what was to follow the utterance a NOW request stopped: the requests of it
 * that wait and the one the preparer holds, each ENDED INTERRUPTED. Called with the handle's
 * mutex held.
 */
void drop_stopped_rest(audio_handle *handle) TAZU_REQUIRES(handle->mutex)
{
    uint32_t after = 0;
    {
        tazu::mutex_guard guard(handle->ahead.lock);
        after = handle->ahead.taken_id;
    }
    drop_chain(handle, after, request_end{TAZU_M_AUDIO_OUTCOME_INTERRUPTED, 0});
    lookahead_drop(handle, TAZU_M_AUDIO_OUTCOME_INTERRUPTED);
}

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
        while (ahead.quit == 0 && !has_work(ahead))
            pthread_cond_wait(&ahead.cond, &ahead.lock.native);
        if (ahead.quit != 0)
            break;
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
 * finish_preparing - the utterance has ended: stop taking its requests and wait for the one
 * being prepared. What was taken and not played is returned to be played next, or, when the
 * utterance was stopped, dropped with the rest of the utterance that waits (each INTERRUPTED).
 */
prepared_piece *finish_preparing(audio_handle *handle, bool stopped)
{
    prepared_piece *left = nullptr;
    uint32_t after = 0;
    {
        lookahead &ahead = handle->ahead;
        tazu::mutex_guard guard(ahead.lock);
        ahead.active = 0;
        while (ahead.state == ahead_state::preparing)
            pthread_cond_wait(&ahead.cond, &ahead.lock.native);
        left = take_ready(ahead);
        after = ahead.taken_id;
        ahead.waiting = 0;
    }
    const request_end interrupted{TAZU_M_AUDIO_OUTCOME_INTERRUPTED, 0};
    tazu::mutex_guard guard(handle->mutex);
    if (!stopped) {
        // What waits of it starts an utterance of its own, led by its first request.
        if (left == nullptr) {
            if (playback_node *lead = playback_queue_joined(&handle->queue, after))
                lead->joined_to = 0;
        }
        return left;
    }
    if (left != nullptr)
        end_piece(handle, left, interrupted);
    drop_chain(handle, after, interrupted);
    return nullptr;
}

/**
 * lookahead_start - make the preparer, once, for the handle's first joined request. False
 * after a report when it cannot be made: the request is then queued as one of its own.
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

/**
 * lookahead_join - the request id was queued to continue the request before: when that is the
 * newest of the utterance that plays, the preparer has one more to take, and true. Called with
 * the handle's mutex held.
 */
bool lookahead_join(audio_handle *handle, uint32_t before, uint32_t id)
{
    lookahead &ahead = handle->ahead;
    tazu::mutex_guard guard(ahead.lock);
    if (ahead.active == 0 || ahead.tail_id != before)
        return false;
    ahead.tail_id = id;
    ahead.waiting++;
    pthread_cond_broadcast(&ahead.cond);
    return true;
}

/**
 * lookahead_drop - a clear or deinit drops what waits: the request the preparer holds too, ended
 * with outcome (once it is prepared, when it is being prepared now). Called with the handle's
 * mutex held.
 */
void lookahead_drop(audio_handle *handle, uint32_t outcome)
{
    lookahead &ahead = handle->ahead;
    tazu::mutex_guard guard(ahead.lock);
    ahead.waiting = 0;
    if (ahead.state == ahead_state::preparing)
        ahead.drop_outcome = outcome;
    if (prepared_piece *piece = take_ready(ahead))
        end_piece(handle, piece, request_end{outcome, 0});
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
