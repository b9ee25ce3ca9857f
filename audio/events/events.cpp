// The events of a handle's requests: queued where they happen, delivered in order on a thread
// of the handle's own that holds no other lock while it calls the listener.
#include "events.h"

#include "log.h"
#include "mutex_guard.h"

#include <sys/prctl.h>

/**
 * events_wake_idle_locked - every idle waiter looks again: what it waits for may have changed
 * (idle, closing, a waiting caller gone). Called with the channel's mutex held.
 */
void events_wake_idle_locked(event_channel *channel)
{
    channel->idle_epoch++;
    pthread_cond_broadcast(&channel->idle_cond);
}

/** events_wake_idle - events_wake_idle_locked, taking the channel's mutex. */
void events_wake_idle(event_channel *channel)
{
    tazu::mutex_guard guard(channel->mutex);
    events_wake_idle_locked(channel);
}

namespace
{

/** deliver_one - hand one event to the listener in place, with no lock held. */
void deliver_one(event_channel *channel, const tazu_m_audio_event &event)
    TAZU_REQUIRES(channel->mutex)
{
    tazu_m_audio_listener fn = channel->listener;
    void *user = channel->user;
    channel->delivering = 1;
    channel->mutex.unlock();
    if (fn != nullptr)
        fn(user, &event);
    channel->mutex.lock();
    channel->delivering = 0;
}

/**
 * close_request - one open request fewer; true when it was the last. Never below zero: a second
 * ENDED of one request (a fault the tests look for) must not make every later play call see a
 * full queue.
 */
bool close_request(event_channel *channel)
{
    uint32_t open = channel->open.load();
    while (open != 0 && !channel->open.compare_exchange_weak(open, open - 1)) {
    }
    return open == 1;
}

/** is_pause_event - whether an event is a PAUSED or a RESUMED, which only take their own places. */
bool is_pause_event(uint32_t kind)
{
    return kind == TAZU_M_AUDIO_EVENT_PAUSED || kind == TAZU_M_AUDIO_EVENT_RESUMED;
}

/** event_main - the event thread: deliver every queued event in order until told to stop. */
void *event_main(void *arg)
{
    auto *channel = static_cast<event_channel *>(arg);
    prctl(PR_SET_NAME, "audio_events", 0, 0, 0);

    channel->mutex.lock();
    for (;;) {
        while (channel->count == 0 && channel->stopping == 0)
            pthread_cond_wait(&channel->cond, &channel->mutex.native);
        if (channel->count == 0)
            break;
        const tazu_m_audio_event event = channel->ring[channel->head];
        channel->head = (channel->head + 1) % tazu::event_capacity;
        channel->count--;
        if (is_pause_event(event.kind))
            channel->pause_events--;
        deliver_one(channel, event);
        if (event.kind == TAZU_M_AUDIO_EVENT_ENDED && close_request(channel)) {
            // The last ENDED is out: idle waiters look. Never the handle's mutex, so an event
            // waits for no caller (a waiter notes the epoch before it looks at the handle).
            events_wake_idle_locked(channel);
        }
        if (channel->count == 0)
            pthread_cond_broadcast(&channel->drained_cond);
    }
    channel->mutex.unlock();
    return nullptr;
}

} // namespace

/** init_idle_cond - the idle condition, timed on CLOCK_MONOTONIC; false when it cannot be. */
bool init_idle_cond(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return false;
    // Waits for idleness must neither end early nor late when the wall clock is set.
    const bool made = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                      pthread_cond_init(cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return made;
}

/** events_init - the channel's mutex and conditions; no thread yet. 0, or -1. */
int events_init(event_channel *channel)
{
    if (pthread_mutex_init(&channel->mutex.native, nullptr) != 0)
        return -1;
    if (pthread_cond_init(&channel->cond, nullptr) != 0) {
        pthread_mutex_destroy(&channel->mutex.native);
        return -1;
    }
    if (pthread_cond_init(&channel->drained_cond, nullptr) != 0) {
        pthread_cond_destroy(&channel->cond);
        pthread_mutex_destroy(&channel->mutex.native);
        return -1;
    }
    if (!init_idle_cond(&channel->idle_cond)) {
        pthread_cond_destroy(&channel->drained_cond);
        pthread_cond_destroy(&channel->cond);
        pthread_mutex_destroy(&channel->mutex.native);
        return -1;
    }
    return 0;
}

/** events_destroy - undo events_init; the thread, if any, has been stopped. */
void events_destroy(event_channel *channel)
{
    pthread_cond_destroy(&channel->idle_cond);
    pthread_cond_destroy(&channel->drained_cond);
    pthread_cond_destroy(&channel->cond);
    pthread_mutex_destroy(&channel->mutex.native);
}

/**
 * events_set_listener - make fn the handle's listener, starting the event thread the first time
 * one is set. 0, or -1 when the thread cannot start (nothing is changed then).
 */
int events_set_listener(event_channel *channel, tazu_m_audio_listener fn, void *user)
{
    tazu::mutex_guard guard(channel->mutex);
    if (fn != nullptr && channel->started.load() == 0) {
        // The thread waits for this mutex before it looks at anything.
        if (pthread_create(&channel->thread, nullptr, event_main, channel) != 0) {
            AUDIO_LOG("tazu_m_audio_set_listener", "pthread create failed\n");
            return -1;
        }
        channel->started.store(1);
    }
    channel->listener = fn;
    channel->user = fn != nullptr ? user : nullptr;
    return 0;
}

/**
 * events_push - queue one event for the listener and wake its thread. Never waits for the
 * listener: safe under the handle's mutex and under the device lock. Nothing is queued while
 * no listener was ever set.
 */
void events_push(event_channel *channel, uint32_t id, uint32_t type, uint32_t kind, request_end end)
{
    if (channel->started.load() == 0) {
        // Nobody listens: the request is closed as its end is made.
        if (kind == TAZU_M_AUDIO_EVENT_ENDED)
            close_request(channel);
        return;
    }
    tazu::mutex_guard guard(channel->mutex);
    const bool pause_kind = is_pause_event(kind);
    // A PAUSED or RESUMED beyond its places: a listener far behind a client that pauses and
    // resumes again and again. The full ring cannot happen: only open requests have events,
    // two each at most, and the play calls keep the open ones within max_open_requests. Said
    // if either ever does, never silent.
    if (channel->count >= tazu::event_capacity ||
        (pause_kind && channel->pause_events >= tazu::pause_event_places)) {
        AUDIO_LOG("events_push", "event queue full, event of request %u lost\n", id);
        return;
    }
    tazu_m_audio_event &event =
        channel->ring[(channel->head + channel->count) % tazu::event_capacity];
    event = tazu_m_audio_event{};
    event.size = sizeof(tazu_m_audio_event);
    event.id = id;
    event.type = type;
    event.kind = kind;
    event.outcome = end.outcome;
    event.error = end.error;
    channel->count++;
    if (pause_kind)
        channel->pause_events++;
    pthread_cond_signal(&channel->cond);
}

/** events_on_own_thread - whether the caller is the channel's event thread (its listener). */
bool events_on_own_thread(const event_channel *channel)
{
    return channel->started.load() != 0 && pthread_equal(pthread_self(), channel->thread) != 0;
}

/** events_accept - one more request is open: accepted, to end with one ENDED. */
void events_accept(event_channel *channel)
{
    channel->open.fetch_add(1);
}

/** events_open - accepted requests whose ENDED has not reached the listener yet. */
uint32_t events_open(const event_channel *channel)
{
    return channel->open.load();
}

/** events_wait_drained - wait until nothing is queued and the listener has returned. */
void events_wait_drained(event_channel *channel)
{
    if (channel->started.load() == 0)
        return;
    tazu::mutex_guard guard(channel->mutex);
    while (channel->count != 0 || channel->delivering != 0)
        pthread_cond_wait(&channel->drained_cond, &channel->mutex.native);
}

/** events_stop - deliver what is queued, then end and join the event thread, if one runs. */
void events_stop(event_channel *channel)
{
    if (channel->started.load() == 0)
        return;
    {
        tazu::mutex_guard guard(channel->mutex);
        channel->stopping = 1;
        pthread_cond_signal(&channel->cond);
    }
    pthread_join(channel->thread, nullptr);
    channel->started.store(0);
}
