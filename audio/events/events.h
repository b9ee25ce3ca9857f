// What became of each request: the events of a handle's requests and the thread that hands
// them to the client's listener. The lowest layer but the diagnostics: whoever sees a request
// start or end (a play call, the worker, the device's player) queues its event here.
#ifndef TAZU_M_AUDIO_EVENTS_H
#define TAZU_M_AUDIO_EVENTS_H

#include "tazu_m_audio.h"

#include "mutex_guard.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace tazu
{
/*
 * The most requests open at once: accepted and their ENDED not yet delivered. Each counts
 * against the queue's capacity (its places for NOW and NEXT included) until then, wherever it is
 * (queued, being prepared, in the device's ring), all but the one in hand, which is why the play
 * calls refuse a request past it.
 */
constexpr size_t max_open_requests = TAZU_M_AUDIO_QUEUE_CAPACITY + TAZU_M_AUDIO_URGENT_PLACES + 1;
/*
 * Events that can wait at once: a request has at most its STARTED and its ENDED on their way,
 * and only an open request has any, so the ring never lacks room for an ENDED.
 */
constexpr size_t request_event_places = 2 * (max_open_requests + 1);
/*
 * Beyond them, places for the PAUSED and RESUMED of the request in hand: a listener far behind
 * a client that pauses and resumes again and again loses those beyond it, never an ENDED.
 */
constexpr size_t pause_event_places = 4;
constexpr size_t event_capacity = request_event_places + pause_event_places;
static_assert(request_event_places >= 2 * max_open_requests, "every open request's events fit");
} // namespace tazu

/*
 * A handle's events, from the thread that made them to the listener, and the waits for the
 * handle to fall idle, which the last ENDED may end. Its mutex is a leaf: it is taken under the
 * handle's mutex and the device lock, and nothing is taken under it; the
 * event thread releases it while the listener runs. Nothing runs, and nothing is queued, until a
 * listener is first set.
 */
struct event_channel {
    tazu::mutex mutex;           // guards the fields marked so
    pthread_cond_t cond;         // an event was queued, or the thread is to stop
    pthread_cond_t drained_cond; // nothing queued and nothing being delivered
    // Idle waiters wait on idle_cond (on CLOCK_MONOTONIC; also signalled when a waiting caller
    // leaves) under mutex. idle_epoch moves on after every change a waiter may be waiting for;
    // a waiter notes it before it looks at the handle, so a change it did not see wakes it.
    pthread_cond_t idle_cond;
    uint32_t idle_epoch TAZU_GUARDED_BY(mutex);
    // Set once, under mutex, after thread was created; read without it.
    std::atomic<uint8_t> started;
    uint8_t stopping TAZU_GUARDED_BY(mutex);
    uint8_t delivering TAZU_GUARDED_BY(mutex); // the thread is inside the listener
    // Written under mutex before started is set; read without it once started is seen.
    pthread_t thread;
    tazu_m_audio_listener listener TAZU_GUARDED_BY(mutex);
    void *user TAZU_GUARDED_BY(mutex);
    tazu_m_audio_event ring[tazu::event_capacity] TAZU_GUARDED_BY(mutex);
    uint32_t head TAZU_GUARDED_BY(mutex);         // index of the oldest queued event
    uint32_t count TAZU_GUARDED_BY(mutex);        // queued events
    uint32_t pause_events TAZU_GUARDED_BY(mutex); // of them PAUSED or RESUMED
    // Accepted requests whose ENDED has not been delivered (with no listener ever set: not
    // been made). Moved up under the handle's mutex by the play calls; moved down by the
    // event thread after the listener returned, or by events_push with no thread.
    std::atomic<uint32_t> open;
};

/** How a request ended, as the client is told. */
struct request_end {
    uint32_t outcome; // a tazu_m_audio_outcome
    int32_t error;
};

int events_init(event_channel *channel);
void events_destroy(event_channel *channel);
int events_set_listener(event_channel *channel, tazu_m_audio_listener fn, void *user);
void events_push(event_channel *channel, uint32_t id, uint32_t type, uint32_t kind,
                 request_end end);
bool events_on_own_thread(const event_channel *channel);
void events_accept(event_channel *channel);
uint32_t events_open(const event_channel *channel);
void events_wait_drained(event_channel *channel);
void events_stop(event_channel *channel);
void events_wake_idle_locked(event_channel *channel) TAZU_REQUIRES(channel->mutex);
void events_wake_idle(event_channel *channel) TAZU_EXCLUDES(channel->mutex);

#endif
