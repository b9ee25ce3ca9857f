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

namespace
{

/**
 * drop_joined - the joined request the preparer holds ends with outcome: now when it is ready,
 * once it is made when it is being made; none is left for it to take.
 */
void drop_joined(audio_handle *handle, lookahead &ahead, uint32_t outcome) TAZU_REQUIRES(ahead.lock)
{
    ahead.waiting = 0;
    if (ahead.state == ahead_state::preparing)
        ahead.drop_outcome = outcome;
    if (prepared_piece *piece = take_ready(ahead))
        end_piece(handle, piece, request_end{outcome, 0});
}

} // namespace

/**
 * take_urgent - the NOW request the preparer holds ready, now the caller's, with the look-ahead
 * set to its utterance; null when none is ready.
 */
prepared_piece *take_urgent(lookahead &ahead) TAZU_REQUIRES(ahead.lock)
{
    if (ahead.urgent_state != ahead_state::ready)
        return nullptr;
    prepared_piece *piece = ahead.urgent;
    const uint32_t id = piece->request.id;
    ahead.urgent = nullptr;
    ahead.urgent_state = ahead_state::empty;
    ahead.urgent_id = 0;
    ahead.active = 1;
    ahead.tail_id = ahead.urgent_tail != 0 ? ahead.urgent_tail : id;
    ahead.taken_id = id;
    ahead.waiting = ahead.urgent_waiting;
    ahead.urgent_tail = 0;
    ahead.urgent_waiting = 0;
    pthread_cond_broadcast(&ahead.cond);
    return piece;
}

/**
 * lookahead_cut - a NOW request (urgent, its node just queued) stops the utterance in hand: what
 * was to follow of that utterance, the requests of it that wait and the one the preparer holds,
 * end INTERRUPTED now; the NOW request leaves the queue for the look-ahead, its WAV bytes ready
 * at once, a file or a text for the preparer to make next. False, with the NOW request left in
 * the queue, when another is handed over already. Called with the handle's mutex held; the
 * preparer exists.
 */
bool lookahead_cut(audio_handle *handle, playback_node *urgent)
{
    uint32_t after = 0;
    {
        tazu::mutex_guard guard(handle->ahead.lock);
        after = handle->ahead.taken_id;
    }
    drop_chain(handle, after, request_end{TAZU_M_AUDIO_OUTCOME_INTERRUPTED, 0});
    lookahead &ahead = handle->ahead;
    tazu::mutex_guard guard(ahead.lock);
    ahead.active = 0;
    drop_joined(handle, ahead, TAZU_M_AUDIO_OUTCOME_INTERRUPTED);
    if (ahead.urgent_id != 0)
        return false;
    playback_queue_unlink(&handle->queue, urgent);
    ahead.urgent_id = urgent->id;
    ahead.urgent_tail = 0;
    ahead.urgent_waiting = 0;
    if (urgent->type != AUDIO_PLAY_TYPE_WAV_DATA) {
        ahead.urgent_node = urgent;
        pthread_cond_broadcast(&ahead.cond);
        return true;
    }
    playback_request request;
    playback_request_from_node(&request, urgent);
    prepared_piece *piece = piece_for(handle, &request);
    if (piece == nullptr) {
        ahead.urgent_id = 0;
        return true;
    }
    prepare_piece(piece, handle);
    ahead.urgent = piece;
    ahead.urgent_state = ahead_state::ready;
    return true;
}

/**
 * await_urgent - the NOW request handed to the look-ahead, once its bytes are made: the
 * caller's, its utterance the look-ahead's. Null when there is none (or it ended). No lock held.
 */
prepared_piece *await_urgent(audio_handle *handle)
{
    lookahead &ahead = handle->ahead;
    tazu::mutex_guard guard(ahead.lock);
    while (ahead.urgent_node != nullptr || ahead.urgent_state == ahead_state::preparing)
        pthread_cond_wait(&ahead.cond, &ahead.lock.native);
    return take_urgent(ahead);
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
        // It no longer waits: an idle waiter may be waiting for just that (the idle lock is a
        // leaf, taken under this one).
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

/**
 * lookahead_join - the request id was queued to continue the request before: when that is the
 * newest of the utterance that plays, the preparer has one more to take, and true. Called with
 * the handle's mutex held.
 */
bool lookahead_join(audio_handle *handle, uint32_t before, uint32_t id)
{
    lookahead &ahead = handle->ahead;
    tazu::mutex_guard guard(ahead.lock);
    // The NOW request the preparer was handed, or the newest joined to it: its utterance's.
    if (ahead.urgent_id != 0 &&
        (ahead.urgent_id == before || (ahead.urgent_tail != 0 && ahead.urgent_tail == before))) {
        ahead.urgent_tail = id;
        ahead.urgent_waiting++;
        return true;
    }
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
    drop_joined(handle, ahead, outcome);
    // A NOW request handed over is one that waits too.
    ahead.urgent_tail = 0;
    ahead.urgent_waiting = 0;
    if (ahead.urgent_state == ahead_state::preparing) {
        ahead.urgent_drop = outcome;
        return;
    }
    ahead.urgent_id = 0;
    if (playback_node *node = ahead.urgent_node) {
        ahead.urgent_node = nullptr;
        events_push(handle, node->id, node->type, TAZU_M_AUDIO_EVENT_ENDED,
                    request_end{outcome, 0});
        playback_node_free(node);
    }
    if (ahead.urgent_state == ahead_state::ready) {
        prepared_piece *piece = ahead.urgent;
        ahead.urgent = nullptr;
        ahead.urgent_state = ahead_state::empty;
        end_piece(handle, piece, request_end{outcome, 0});
    }
    // The worker may wait for the NOW request it was to play next: it has none now.
    pthread_cond_broadcast(&ahead.cond);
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
