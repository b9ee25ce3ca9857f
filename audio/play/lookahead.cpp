// The look-ahead's state as the play calls and the worker change it: a joined request counted in,
// what the preparer made handed over, a NOW request handed to it, what a clear, a stop or deinit
// drops. The preparer's own thread is in preparer.cpp.
#include "preparer.h"

#include "piece.h"

#include "mutex_guard.h"

namespace
{

/**
 * drop_joined - the joined request the preparer holds ends with outcome: now when it is ready,
 * once it is made when it is being made; none is left for it to take.
 */
void drop_joined(audio_handle *handle, uint32_t outcome) TAZU_REQUIRES(handle->mutex)
{
    lookahead &ahead = handle->ahead;
    ahead.waiting = 0;
    if (ahead.state == ahead_state::preparing)
        ahead.drop_outcome = outcome;
    if (prepared_piece *piece = take_ready(handle))
        end_piece(handle, piece, request_end{outcome, 0});
}

/**
 * hold_stopped_rest - what was to follow of the utterance in hand, which a NOW request stops,
 * leaves the queue and the look-ahead for the stopped rest, oldest first, to end once the
 * stopped clips have (end_stopped_rest): the joined request the preparer holds, or is making,
 * then those that wait. None is left for the preparer to take. A stop comes once per utterance,
 * and the worker takes no other before the rest has ended (finish_preparing), so nothing of an
 * earlier stop is held here.
 */
void hold_stopped_rest(audio_handle *handle) TAZU_REQUIRES(handle->mutex)
{
    lookahead &ahead = handle->ahead;
    ahead.active = 0;
    ahead.waiting = 0;
    if (ahead.state == ahead_state::preparing)
        ahead.stopped_making = 1;
    else if (prepared_piece *piece = take_ready(handle))
        ahead.stopped_piece = piece;
    playback_node **tail = &ahead.stopped_nodes;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    uint32_t after = ahead.taken_id;
    while (playback_node *node = playback_queue_unlink_joined(&handle->queue, after)) {
        after = node->id;
        *tail = node;
        tail = &node->next;
    }
}

} // namespace

/**
 * end_stopped_rest - the clips a stop ended have ended: the rest of the utterance a NOW request
 * stopped ends INTERRUPTED, oldest first; when a request of it is still being made, the preparer
 * ends it all once it is. Called with the handle's mutex held.
 */
void end_stopped_rest(audio_handle *handle)
{
    lookahead &ahead = handle->ahead;
    if (ahead.stopped_making != 0) {
        ahead.stopped_heard = 1;
        return;
    }
    ahead.stopped_heard = 0;
    const request_end interrupted{TAZU_M_AUDIO_OUTCOME_INTERRUPTED, 0};
    if (prepared_piece *piece = ahead.stopped_piece) {
        ahead.stopped_piece = nullptr;
        end_piece(handle, piece, interrupted);
    }
    while (playback_node *node = ahead.stopped_nodes) {
        ahead.stopped_nodes = node->next;
        events_push(&handle->events, node->id, node->type, TAZU_M_AUDIO_EVENT_ENDED, interrupted);
        playback_node_free(node);
    }
}

/** take_ready - the request the preparer holds ready, now the caller's; null when none is. */
prepared_piece *take_ready(audio_handle *handle)
{
    lookahead &ahead = handle->ahead;
    if (ahead.state != ahead_state::ready)
        return nullptr;
    prepared_piece *piece = ahead.piece;
    ahead.piece = nullptr;
    ahead.state = ahead_state::empty;
    pthread_cond_broadcast(&handle->ahead_cond);
    return piece;
}

/**
 * drop_chain - the waiting requests of the utterance whose newest taken request is after, each
 * ended so. Called with the handle's mutex held.
 */
void drop_chain(audio_handle *handle, uint32_t after, request_end end)
{
    while (playback_node *node = playback_queue_unlink_joined(&handle->queue, after)) {
        after = node->id;
        events_push(&handle->events, node->id, node->type, TAZU_M_AUDIO_EVENT_ENDED, end);
        playback_node_free(node);
    }
}

/**
 * take_urgent - the NOW request the preparer holds ready, now the caller's, with the look-ahead
 * set to its utterance; null when none is ready.
 */
prepared_piece *take_urgent(audio_handle *handle)
{
    lookahead &ahead = handle->ahead;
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
    pthread_cond_broadcast(&handle->ahead_cond);
    return piece;
}

/**
 * lookahead_cut - a NOW request (urgent, its node just queued) stops the utterance in hand: what
 * was to follow of that utterance, the requests of it that wait and the one the preparer holds,
 * is held to end INTERRUPTED after the clips the stop cuts (end_stopped_rest); the NOW request
 * leaves the queue for the look-ahead, its WAV bytes ready at once, a file or a text for the
 * preparer to make next. False, with the NOW request left in the queue, when another is handed
 * over already. Called with the handle's mutex held; the preparer exists.
 */
bool lookahead_cut(audio_handle *handle, playback_node *urgent)
{
    hold_stopped_rest(handle);
    lookahead &ahead = handle->ahead;
    if (ahead.urgent_id != 0)
        return false;
    playback_queue_unlink(&handle->queue, urgent);
    ahead.urgent_id = urgent->id;
    ahead.urgent_tail = 0;
    ahead.urgent_waiting = 0;
    if (urgent->type != AUDIO_PLAY_TYPE_WAV_DATA) {
        ahead.urgent_node = urgent;
        pthread_cond_broadcast(&handle->ahead_cond);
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
    tazu::mutex_guard guard(handle->mutex);
    while (handle->ahead.urgent_node != nullptr ||
           handle->ahead.urgent_state == ahead_state::preparing)
        pthread_cond_wait(&handle->ahead_cond, &handle->mutex.native);
    return take_urgent(handle);
}

/**
 * finish_preparing - the utterance has ended: stop taking its requests and wait for the one
 * being prepared. The rest of an utterance a NOW request stopped ends first, if it has not. What
 * was taken and not played is returned to be played next, or, when the utterance was stopped,
 * dropped with the rest of the utterance that waits (each INTERRUPTED, oldest first).
 */
prepared_piece *finish_preparing(audio_handle *handle, bool stopped)
{
    tazu::mutex_guard guard(handle->mutex);
    handle->ahead.active = 0;
    while (handle->ahead.state == ahead_state::preparing)
        pthread_cond_wait(&handle->ahead_cond, &handle->mutex.native);
    end_stopped_rest(handle);
    prepared_piece *left = take_ready(handle);
    const uint32_t after = handle->ahead.taken_id;
    handle->ahead.waiting = 0;
    const request_end interrupted{TAZU_M_AUDIO_OUTCOME_INTERRUPTED, 0};
    if (!stopped) {
        // What waits of it starts an utterance of its own, led by its first request.
        if (left == nullptr) {
            if (playback_node *lead = playback_queue_joined(&handle->queue, after))
                lead->joined = 0;
        }
        return left;
    }
    if (left != nullptr)
        end_piece(handle, left, interrupted);
    drop_chain(handle, after, interrupted);
    return nullptr;
}

/**
 * lookahead_join - the request id was queued to continue the request before: when that is the
 * newest of the utterance that plays, the preparer has one more to take, and true. Called with
 * the handle's mutex held.
 */
bool lookahead_join(audio_handle *handle, uint32_t before, uint32_t id)
{
    lookahead &ahead = handle->ahead;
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
    pthread_cond_broadcast(&handle->ahead_cond);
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
    drop_joined(handle, outcome);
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
        events_push(&handle->events, node->id, node->type, TAZU_M_AUDIO_EVENT_ENDED,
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
    pthread_cond_broadcast(&handle->ahead_cond);
}
