// The library's front door: creating and destroying handles, queueing and dropping requests,
// waiting for a handle to fall idle.
#include "events.h"
#include "handle.h"
#include "queue.h"
#include "preparer.h"
#include "worker.h"

#include "log.h"
#include "mutex_guard.h"

#include "tazu_m_common.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace
{

/** start_worker - set running and create the worker; it first waits for the mutex we hold. */
bool start_worker(audio_handle *handle)
{
    tazu::mutex_guard guard(handle->mutex);
    handle->running.store(1);
    if (pthread_create(&handle->thread, nullptr, playback_main, handle) != 0) {
        handle->running.store(0);
        AUDIO_LOG("tazu_m_audio_init", "pthread create failed\n");
        return false;
    }
    return true;
}

/** drop_waiting - free every waiting request, each reported ENDED with outcome. */
void drop_waiting(audio_handle *handle, uint32_t outcome) TAZU_REQUIRES(handle->mutex)
{
    while (handle->queue.tail != handle->queue.head) {
        uint8_t *data = nullptr;
        int32_t len = 0;
        uint32_t type = 0;
        int32_t param = 0;
        const uint32_t id = playback_queue_front_id(&handle->queue);
        if (playback_queue_del(&handle->queue, &data, &len, &type, &param) != 0)
            break;
        const tazu::owned_bytes dropped(data);
        events_push(handle, id, type, TAZU_M_AUDIO_EVENT_ENDED, request_end{outcome, 0});
    }
    lookahead_drop(handle, outcome);
}

/**
 * drop_for_deinit - with a listener, report the requests still waiting as dropped and wait
 * until the listener has heard all. Nothing is queued after closing was set, so one pass
 * drops all.
 */
void drop_for_deinit(audio_handle *handle)
{
    if (handle->events.started.load() == 0)
        return;
    {
        tazu::mutex_guard guard(handle->mutex);
        drop_waiting(handle, TAZU_M_AUDIO_OUTCOME_DROPPED);
    }
    events_wait_drained(&handle->events);
}

/**
 * wait_for_callers - wait until no wait_idle or volume call is inside the handle, after closing
 * was set and the waiters notified. A caller leaves under idle_lock, so once this has seen none
 * under it, none touches the handle again; it looks again every few milliseconds all the same.
 */
void wait_for_callers(audio_handle *handle)
{
    tazu::mutex_guard guard(handle->idle_lock);
    while (handle->callers.load() != 0) {
        handle->idle_epoch++;
        pthread_cond_broadcast(&handle->idle_cond);
        const timespec soon = tazu::monotonic_deadline(5);
        pthread_cond_timedwait(&handle->idle_cond, &handle->idle_lock.native, &soon);
    }
}

/** What a look at the handle decided for an idle waiter. */
enum class idle_look { idle, closing, busy, timed_out };

/**
 * look_idle - take the handle's mutex (before deadline, if any), see whether the waiter is done,
 * and note the epoch it saw, so that any later change is seen as one.
 */
idle_look look_idle(audio_handle *handle, const timespec *deadline, bool with_events,
                    uint32_t *epoch)
{
    if (deadline == nullptr)
        handle->mutex.lock();
    else if (!tazu::lock_before(handle->mutex, *deadline))
        return idle_look::timed_out;
    // The epoch first: a change made after the state was looked at moves it on from here,
    // even one that does not take the handle's mutex (the event thread's last ENDED).
    {
        tazu::mutex_guard guard(handle->idle_lock);
        *epoch = handle->idle_epoch;
    }
    idle_look look = idle_look::busy;
    if (handle->closing != 0)
        look = idle_look::closing;
    else if (audio_handle_is_idle(handle, with_events))
        look = idle_look::idle;
    handle->mutex.unlock();
    return look;
}

/**
 * wait_idle_wait - the wait of tazu_m_audio_wait_idle, with the same results. deadline is on
 * CLOCK_MONOTONIC, or null to wait without limit. with_events: idle also means that every
 * ENDED event has been delivered. The handle's mutex is held only to look, never while waiting:
 * play, clear and the worker take it freely, and a volume call that holds it for a clip delays
 * a look, never past the deadline.
 */
int32_t wait_idle_wait(audio_handle *handle, const timespec *deadline, bool with_events)
{
    for (;;) {
        uint32_t epoch = 0;
        switch (look_idle(handle, deadline, with_events, &epoch)) {
        case idle_look::idle:
            return 0;
        case idle_look::closing:
            return -1;
        case idle_look::timed_out:
            return 1;
        case idle_look::busy:
            break;
        }
        tazu::mutex_guard guard(handle->idle_lock);
        while (handle->idle_epoch == epoch) {
            if (deadline == nullptr) {
                pthread_cond_wait(&handle->idle_cond, &handle->idle_lock.native);
            } else if (pthread_cond_timedwait(&handle->idle_cond, &handle->idle_lock.native,
                                              deadline) == ETIMEDOUT &&
                       handle->idle_epoch == epoch) {
                return 1;
            }
        }
    }
}

/** What tazu_m_audio_init has made of a handle so far, each stage including those before it. */
enum class init_stage { handle, backend, queue };

/**
 * unmake - undo what init made up to made, newest first: the one way out of a failed init and
 * the last step of deinit, once the worker has ended.
 */
void unmake(audio_handle *handle, init_stage made) TAZU_NO_THREAD_SAFETY_ANALYSIS
{
    // No other thread is left to touch the handle: the queue is freed without its mutex.
    if (made >= init_stage::queue)
        playback_queue_destroy(&handle->queue);
    if (made >= init_stage::backend)
        tazu_m_audio_base_option_destroy(handle->backend);
    audio_handle_destroy(handle);
}

/** How a play call asks for its request to be queued. */
struct queue_wish {
    uint32_t priority;
    bool join;
};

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
    node->joined_to = before;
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
    if (lookahead_start(handle))
        lookahead_cut(handle, node);
    // Last: the writer looks at the flag between its waits too, and the NOW request must be in
    // the look-ahead by then.
    handle->cut.store(1);
}

/**
 * queue_request - the play calls' one body: check, copy the request (before the mutex is taken:
 * page faults of a large copy stall only this caller, never the worker or other callers), queue
 * it and give it an id.
 */
int32_t queue_request(audio_handle *handle, const audio_play_request *request, uint32_t *id,
                      queue_wish wish = queue_wish{TAZU_M_AUDIO_PRIORITY_NORMAL, false})
{
    static const char step[] = "tazu_m_audio_play";
    // A negative len, or one whose copy and terminator cannot be counted, is no valid request.
    if (handle == nullptr || request == nullptr || request->data == nullptr || request->len < 0 ||
        request->len == INT32_MAX) {
        AUDIO_LOG(step, "play wav param is invalid\n");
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

/**
 * wish_of - how options ask for the request to be queued into *wish; false after a report when
 * they ask for what this library does not know: a record smaller than its first fields, a
 * priority or a flag unknown.
 */
bool wish_of(const tazu_m_audio_play_options *options, queue_wish *wish)
{
    static const char step[] = "tazu_m_audio_play";
    *wish = queue_wish{TAZU_M_AUDIO_PRIORITY_NORMAL, false};
    if (options == nullptr)
        return true;
    if (options->size < sizeof(tazu_m_audio_play_options)) {
        AUDIO_LOG(step, "play options of %u bytes, at least %u expected\n",
                  static_cast<unsigned>(options->size),
                  static_cast<unsigned>(sizeof(tazu_m_audio_play_options)));
        return false;
    }
    if (options->priority > TAZU_M_AUDIO_PRIORITY_NOW) {
        AUDIO_LOG(step, "play priority %u unknown\n", static_cast<unsigned>(options->priority));
        return false;
    }
    if ((options->flags & ~uint32_t{TAZU_M_AUDIO_PLAY_JOIN}) != 0) {
        AUDIO_LOG(step, "play flags 0x%x unknown\n",
                  static_cast<unsigned>(options->flags & ~uint32_t{TAZU_M_AUDIO_PLAY_JOIN}));
        return false;
    }
    *wish = queue_wish{options->priority, (options->flags & TAZU_M_AUDIO_PLAY_JOIN) != 0};
    return true;
}

} // namespace

extern "C" {

TAZU_M_AUDIO_API audio_handle *tazu_m_audio_init(const audio_base_option_config *config)
{
    static const char step[] = "tazu_m_audio_init";
    if (config == nullptr) {
        AUDIO_LOG(step, "param invalid\n");
        return nullptr;
    }
    audio_handle *handle = audio_handle_create();
    if (handle == nullptr) {
        AUDIO_LOG(step, "audio create failed\n");
        return nullptr;
    }
    init_stage made = init_stage::handle;
    handle->backend = tazu_m_audio_base_option_create(config);
    if (handle->backend == nullptr) {
        AUDIO_LOG(step, "tazu_m_audio_base_option_create failed\n");
    } else if (made = init_stage::backend; audio_queue_init(&handle->queue) != 0) {
        AUDIO_LOG(step, "audio_queue_init failed\n");
    } else if (made = init_stage::queue; start_worker(handle)) {
        return handle;
    }
    unmake(handle, made);
    return nullptr;
}

TAZU_M_AUDIO_API void tazu_m_audio_deinit(audio_handle *handle)
{
    if (handle == nullptr)
        return;
    // The listener cannot wait for its own thread to end.
    if (events_on_own_thread(&handle->events))
        return;
    {
        tazu::mutex_guard guard(handle->mutex);
        handle->running.store(0);
        handle->closing = 1;
        pthread_cond_signal(&handle->cond);
        audio_handle_notify_idle(handle);
    }
    // The worker finishes the request in hand, clip included, before it ends; the preparer
    // has nothing left to prepare once it has.
    pthread_join(handle->thread, nullptr);
    lookahead_stop(handle);
    drop_for_deinit(handle);
    events_stop(&handle->events);
    wait_for_callers(handle);
    unmake(handle, init_stage::queue);
}

TAZU_M_AUDIO_API int32_t tazu_m_audio_play(audio_handle *handle, const audio_play_request *request)
{
    return queue_request(handle, request, nullptr);
}

TAZU_M_AUDIO_API int32_t tazu_m_audio_play_id(audio_handle *handle,
                                              const audio_play_request *request, uint32_t *id)
{
    return queue_request(handle, request, id);
}

TAZU_M_AUDIO_API int32_t tazu_m_audio_play_with(audio_handle *handle,
                                                const audio_play_request *request,
                                                const tazu_m_audio_play_options *options,
                                                uint32_t *id)
{
    queue_wish wish{};
    if (!wish_of(options, &wish))
        return -1;
    return queue_request(handle, request, id, wish);
}

TAZU_M_AUDIO_API int32_t tazu_m_audio_clear_play_cache(audio_handle *handle)
{
    if (handle == nullptr) {
        AUDIO_LOG("tazu_m_audio_clear_play_cache", "invalid param\n");
        return -1;
    }
    tazu::mutex_guard guard(handle->mutex);
    drop_waiting(handle, TAZU_M_AUDIO_OUTCOME_CLEARED);
    audio_handle_signal_idle(handle);
    return 0;
}

TAZU_M_AUDIO_API int32_t tazu_m_audio_wait_idle(audio_handle *handle, int32_t timeout_ms)
{
    if (handle == nullptr) {
        AUDIO_LOG("tazu_m_audio_wait_idle", "invalid param\n");
        return -1;
    }
    timespec deadline{};
    if (timeout_ms >= 0)
        deadline = tazu::monotonic_deadline(timeout_ms);
    // The listener waits for the queue and the worker only: the events still to come are its
    // own thread's to deliver.
    const bool with_events = !events_on_own_thread(&handle->events);
    const handle_call call(handle);
    return wait_idle_wait(handle, timeout_ms < 0 ? nullptr : &deadline, with_events);
}

TAZU_M_AUDIO_API int32_t tazu_m_audio_set_listener(audio_handle *handle, tazu_m_audio_listener fn,
                                                   void *user)
{
    if (handle == nullptr) {
        AUDIO_LOG("tazu_m_audio_set_listener", "invalid param\n");
        return -1;
    }
    return events_set_listener(handle, fn, user) == 0 ? 0 : -1;
}

TAZU_M_AUDIO_API void tazu_m_audio_set_log_handler(tazu_m_audio_log_handler fn, void *user)
{
    tazu::audio_log_set_handler(fn, user);
}

} // extern "C"
