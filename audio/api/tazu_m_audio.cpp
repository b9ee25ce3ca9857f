// The library's front door: creating and destroying handles, the play calls, dropping requests,
// waiting for a handle to fall idle.
#include "events.h"
#include "handle.h"
#include "preparer.h"
#include "queue.h"
#include "queue_request.h"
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
        events_push(&handle->events, id, type, TAZU_M_AUDIO_EVENT_ENDED, request_end{outcome, 0});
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
 * was set and the waiters notified. A caller leaves under the event channel's mutex, so once
 * this has seen none under it, none touches the handle again; it looks again every few
 * milliseconds all the same.
 */
void wait_for_callers(audio_handle *handle)
{
    event_channel *channel = &handle->events;
    tazu::mutex_guard guard(channel->mutex);
    while (handle->callers.load() != 0) {
        events_wake_idle_locked(channel);
        const timespec soon = tazu::monotonic_deadline(5);
        pthread_cond_timedwait(&channel->idle_cond, &channel->mutex.native, &soon);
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
        tazu::mutex_guard guard(handle->events.mutex);
        *epoch = handle->events.idle_epoch;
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
        event_channel *channel = &handle->events;
        tazu::mutex_guard guard(channel->mutex);
        while (channel->idle_epoch == epoch) {
            if (deadline == nullptr) {
                pthread_cond_wait(&channel->idle_cond, &channel->mutex.native);
            } else if (pthread_cond_timedwait(&channel->idle_cond, &channel->mutex.native,
                                              deadline) == ETIMEDOUT &&
                       channel->idle_epoch == epoch) {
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
    return events_set_listener(&handle->events, fn, user) == 0 ? 0 : -1;
}

TAZU_M_AUDIO_API void tazu_m_audio_set_log_handler(tazu_m_audio_log_handler fn, void *user)
{
    tazu::audio_log_set_handler(fn, user);
}

} // extern "C"
