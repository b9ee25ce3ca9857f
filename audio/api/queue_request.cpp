// Queueing a request: the play calls' one body, which checks and copies it, holds the queue to
// its capacity, joins it to the utterance it continues, and decides a NOW request's stop there
// and then.
#include "queue_request.h"

#include "events.h"
#include "pause.h"
#include "preparer.h"

#include "log.h"
#include "mutex_guard.h"

#include <cstddef>

namespace
{

constexpr uint32_t known_flags = TAZU_M_AUDIO_PLAY_JOIN | TAZU_M_AUDIO_PLAY_SENTENCES;

/**
 * place_joined - link node (its id given) behind before, the request queued just before it, as
 * the next of its utterance, when that request waits (after is its node) or is the newest of
 * the utterance in the worker's hands; node then takes that utterance's priority. False, with
 * nothing linked, when that request has ended (or no preparer can be had): node is then queued
 * as one of its own.
 */
bool place_joined(audio_handle *handle, playback_node *node, uint32_t before, playback_node *after)
    TAZU_REQUIRES(handle->mutex)
{
    if (before == 0 || (after == nullptr && handle->busy == 0) || !lookahead_start(handle))
        return false;
    // Counted for the preparer when it continues the utterance that plays.
    const bool continues_playing = lookahead_join(handle, before, node->id);
    if (after == nullptr && !continues_playing)
        return false;
    // The request before it is the one accepted just before: its id is the one before this one's.
    node->joined = 1;
    node->priority = after != nullptr ? after->priority : handle->playing_priority;
    // The utterance in hand goes on at the front: nothing of it waits yet.
    playback_queue_insert_after(&handle->queue, after != nullptr ? after : handle->queue.head,
                                node);
    return true;
}

/**
 * capacity_for - how many requests may wait when this one is queued: the urgent places too for
 * a NEXT or NOW request, and for one that joins an utterance of those (after: the waiting
 * request it would join).
 */
size_t capacity_for(const audio_handle *handle, queue_wish wish, const playback_node *after)
    TAZU_REQUIRES(handle->mutex)
{
    uint32_t priority = wish.priority;
    if (wish.join && after != nullptr)
        priority = after->priority;
    else if (wish.join && handle->busy != 0)
        priority = handle->playing_priority;
    return priority == TAZU_M_AUDIO_PRIORITY_NORMAL ? tazu::queue_capacity : tazu::urgent_capacity;
}

/**
 * waiting_requests - the requests that hold a place in the queue: every open one (queued, taken
 * ahead, in the device's ring, or ended without the listener having heard it yet) but the one in
 * hand.
 */
size_t waiting_requests(const audio_handle *handle) TAZU_REQUIRES(handle->mutex)
{
    const uint32_t open = events_open(&handle->events);
    return open > handle->busy ? open - handle->busy : 0;
}

/**
 * stop_for_urgent - the NOW request (node, just queued) stops the utterance in hand: its clip is
 * cut, what was to follow of it ends INTERRUPTED, and the NOW request, the next in hand whatever
 * comes, is handed to the look-ahead to be ready for the cut. Without a preparer it waits in the
 * queue and plays once the device is set up again.
 */
void stop_for_urgent(audio_handle *handle, playback_node *node) TAZU_REQUIRES(handle->mutex)
{
    handle->playing_priority = TAZU_M_AUDIO_PRIORITY_NOW;
    // The utterance it stops is not to pause, and the NOW request is not paused either.
    pause_cancel(handle);
    if (lookahead_start(handle))
        lookahead_cut(handle, node);
    // Last: the writer looks at the flag between its waits too, and the NOW request must be in
    // the look-ahead by then.
    handle->cut.store(1);
}

} // namespace

/**
 * queue_request - the play calls' one body: check, copy the request (before the mutex is taken:
 * page faults of a large copy stall only this caller, never the worker or other callers), queue
 * it and give it an id.
 */
int32_t queue_request(audio_handle *handle, const audio_play_request *request, uint32_t *id,
                      queue_wish wish)
{
    static const char step[] = "tazu_m_audio_play";
    // A negative len, or one whose copy and terminator cannot be counted, is no valid request.
    if (handle == nullptr || request == nullptr || request->data == nullptr || request->len < 0 ||
        request->len == INT32_MAX) {
        AUDIO_LOG(step, "play wav param is invalid\n");
        return -1;
    }
    // Only a text has sentences to cut it at; its speech is made as it plays, once.
    if (wish.sentences && request->type != AUDIO_PLAY_TYPE_TEXT) {
        AUDIO_LOG(step, "play flag sentences for a request of type %u: texts only\n",
                  static_cast<unsigned>(request->type));
        return -1;
    }
    if (wish.sentences && wish.repeat != 0) {
        AUDIO_LOG(step,
                  "play flag sentences with repeat %u: a text spoken by sentences plays once\n",
                  static_cast<unsigned>(wish.repeat));
        return -1;
    }
    playback_node *node = playback_node_create(request);
    int32_t result = 0;
    bool closing = false;
    bool stop_playing = false;
    {
        tazu::mutex_guard guard(handle->mutex);
        // The request a JOIN continues: the one queued just before it, when it still waits.
        const uint32_t before = handle->last_id;
        playback_node *after =
            wish.join && before != 0 ? playback_queue_find(&handle->queue, before) : nullptr;
        if (handle->closing != 0) {
            // Deinit drops what waits until nothing does: a request queued now (a listener
            // that queues again at every end) would keep it from ever returning.
            closing = true;
            result = -1;
        } else if (const size_t capacity = capacity_for(handle, wish, after);
                   waiting_requests(handle) >= capacity) {
            AUDIO_LOG(step, "播放队列堆积音频超出了%d个音频, 稍后进行播放\n",
                      static_cast<int>(capacity));
            result = -2;
        } else {
            // A request that could not be copied is not queued, and must not be reported as
            // queued.
            if (node == nullptr) {
                playback_queue_report_no_memory();
                result = -1;
            } else {
                node->id = audio_handle_next_id(handle);
                events_accept(&handle->events);
                node->priority = wish.priority;
                node->repeat = wish.repeat;
                node->sentences = wish.sentences ? 1 : 0;
                if (id != nullptr)
                    *id = node->id;
                const bool joined = wish.join && place_joined(handle, node, before, after);
                if (!joined)
                    playback_queue_place(&handle->queue, node);
                // A NOW request stops the request in hand, unless that is a NOW one too, or
                // the request continues the utterance that plays.
                if (!joined && wish.priority == TAZU_M_AUDIO_PRIORITY_NOW && handle->busy != 0 &&
                    handle->playing_priority != TAZU_M_AUDIO_PRIORITY_NOW) {
                    stop_for_urgent(handle, node);
                    stop_playing = true;
                }
                node = nullptr;
            }
            pthread_cond_signal(&handle->cond);
        }
    }
    playback_node_free(node); // a copy the full queue or the closing handle refused
    if (stop_playing)
        handle->backend->wake();
    if (closing)
        AUDIO_LOG(step, "handle is closing, request refused\n");
    return result;
}

// The record's first three fields, which every caller's header has.
constexpr uint32_t first_options_bytes = offsetof(tazu_m_audio_play_options, repeat);
static_assert(first_options_bytes == 12, "the first record had three fields");

/**
 * wish_of - how options ask for the request to be queued into *wish; false after a report when
 * they ask for what this library does not know: a record smaller than its first fields, a
 * priority or a flag unknown.
 */
bool wish_of(const tazu_m_audio_play_options *options, queue_wish *wish)
{
    static const char step[] = "tazu_m_audio_play";
    *wish = queue_wish{TAZU_M_AUDIO_PRIORITY_NORMAL, false, 0, false};
    if (options == nullptr)
        return true;
    if (options->size < first_options_bytes) {
        AUDIO_LOG(step, "play options of %u bytes, at least %u expected\n",
                  static_cast<unsigned>(options->size), static_cast<unsigned>(first_options_bytes));
        return false;
    }
    if (options->priority > TAZU_M_AUDIO_PRIORITY_NOW) {
        AUDIO_LOG(step, "play priority %u unknown\n", static_cast<unsigned>(options->priority));
        return false;
    }
    const uint32_t unknown = options->flags & ~known_flags;
    if (unknown != 0) {
        AUDIO_LOG(step, "play flags 0x%x unknown\n", static_cast<unsigned>(unknown));
        return false;
    }
    // A record of the first three fields, from an older header, has no repeat.
    const uint32_t repeat =
        options->size >= offsetof(tazu_m_audio_play_options, repeat) + sizeof(uint32_t)
            ? options->repeat
            : 0;
    *wish = queue_wish{options->priority, (options->flags & TAZU_M_AUDIO_PLAY_JOIN) != 0, repeat,
                       (options->flags & TAZU_M_AUDIO_PLAY_SENTENCES) != 0};
    return true;
}
