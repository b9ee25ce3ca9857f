// The handle's own steps: making and unmaking it, and the worker's locked take and finish.
#include "handle.h"

#include "log.h"
#include "mutex_guard.h"

#include "tazu_m_common.h"

#include <cstdlib>

namespace
{
constexpr int32_t wait_timeout_ms = 1000;

bool make_mutex(audio_handle *h)
{
    return pthread_mutex_init(&h->mutex.native, nullptr) == 0;
}
void unmake_mutex(audio_handle *h)
{
    pthread_mutex_destroy(&h->mutex.native);
}
bool make_cond(audio_handle *h)
{
    return pthread_cond_init(&h->cond, nullptr) == 0;
}
void unmake_cond(audio_handle *h)
{
    pthread_cond_destroy(&h->cond);
}
bool make_ahead_cond(audio_handle *h)
{
    return pthread_cond_init(&h->ahead_cond, nullptr) == 0;
}
void unmake_ahead_cond(audio_handle *h)
{
    pthread_cond_destroy(&h->ahead_cond);
}
bool make_events(audio_handle *h)
{
    return events_init(&h->events) == 0;
}
void unmake_events(audio_handle *h)
{
    events_destroy(&h->events);
}

/** One part of a handle: how it is made, how it is undone, and the report when it cannot be. */
struct handle_part {
    bool (*make)(audio_handle *);
    void (*unmake)(audio_handle *);
    const char *failure;
};

// In the order they are made; undone newest first.
constexpr handle_part handle_parts[] = {
    {make_mutex, unmake_mutex, "audio playback lock init failed"},
    {make_cond, unmake_cond, "audio cond init failed"},
    {make_ahead_cond, unmake_ahead_cond, "audio cond init failed"},
    {make_events, unmake_events, "audio cond init failed"},
};
constexpr size_t handle_part_count = sizeof(handle_parts) / sizeof(handle_parts[0]);

/** unmake_handle - undo the first made parts of handle, newest first, and free it. */
void unmake_handle(audio_handle *handle, size_t made)
{
    while (made > 0)
        handle_parts[--made].unmake(handle);
    free(handle);
}

} // namespace

/** audio_handle_create - a zero-filled handle with its mutex and condition variables. */
audio_handle *audio_handle_create()
{
    static const char step[] = "audio_handle_create";
    auto *handle = static_cast<audio_handle *>(calloc(1, sizeof(audio_handle)));
    if (handle == nullptr) {
        AUDIO_LOG(step, "calloc(%zu) failed\n", sizeof(audio_handle));
        return nullptr;
    }
    for (size_t made = 0; made < handle_part_count; made++) {
        if (!handle_parts[made].make(handle)) {
            AUDIO_LOG(step, "%s\n", handle_parts[made].failure);
            unmake_handle(handle, made);
            return nullptr;
        }
    }
    return handle;
}

/** audio_handle_destroy - destroy the handle's mutex and condition variables and free it. */
void audio_handle_destroy(audio_handle *handle)
{
    if (handle == nullptr) {
        AUDIO_LOG("audio_handle_destroy", "invalid param\n");
        return;
    }
    unmake_handle(handle, handle_part_count);
}

/**
 * audio_handle_take_request - one locked step of the worker: wait up to a second for a
 * request, or take the oldest into request, whose data the worker then owns. True when one was
 * taken; the handle is then busy until audio_handle_finish_request.
 */
bool audio_handle_take_request(audio_handle *handle, playback_request *request)
{
    tazu::mutex_guard guard(handle->mutex);
    *request = playback_request{};
    if (handle->queue.tail == handle->queue.head) {
        // Deinit may have stopped the handle since the worker last looked, without the mutex:
        // its signal then came before this wait and would not end it.
        if (handle->running.load() == 0)
            return false;
        struct timespec deadline;
        tazu_set_abs_timeout(wait_timeout_ms, &deadline);
        // A signal, the timeout or a spurious wake: the next cycle looks again.
        pthread_cond_timedwait(&handle->cond, &handle->mutex.native, &deadline);
        return false;
    }
    request->id = playback_queue_front_id(&handle->queue);
    request->priority = playback_queue_front_priority(&handle->queue);
    request->joined_to = playback_node_joined_to(handle->queue.head->next);
    request->repeat = handle->queue.head->next->repeat;
    request->sentences = handle->queue.head->next->sentences;
    uint8_t *data = nullptr;
    playback_queue_del(&handle->queue, &data, &request->len, &request->type, &request->param);
    request->data.reset(data);
    if (request->data == nullptr) {
        // Spelled as the device maker's library spells it; callers match this text.
        AUDIO_LOG("playback_main", "input audio_data invalied\n");
        return false;
    }
    audio_handle_begin_utterance(handle, *request);
    return true;
}

/**
 * audio_handle_begin_utterance - first, taken out of the queue or left by the utterance before,
 * is in hand: the handle is busy, and the requests joined to it that wait are its utterance's,
 * for the preparer to take. Called with the handle's mutex held.
 */
void audio_handle_begin_utterance(audio_handle *handle, const playback_request &first)
{
    handle->busy = 1;
    handle->playing_priority = first.priority;
    // A NOW request's stop was meant for the request before this one.
    handle->cut.store(0);
    uint32_t tail = first.id;
    uint32_t waiting = 0;
    for (const playback_node *node = handle->queue.head->next; node != nullptr; node = node->next) {
        if (playback_node_joined_to(node) == tail) {
            tail = node->id;
            waiting++;
        }
    }
    handle->ahead.active = 1;
    handle->ahead.tail_id = tail;
    handle->ahead.taken_id = first.id;
    handle->ahead.waiting = waiting;
    pthread_cond_broadcast(&handle->ahead_cond);
}

/** audio_handle_finish_request - the request in hand is done; wake idle waiters if all is. */
void audio_handle_finish_request(audio_handle *handle)
{
    tazu::mutex_guard guard(handle->mutex);
    handle->busy = 0;
    // A pause that found nothing to pause does nothing once nothing is left to play.
    if (audio_handle_is_idle(handle, false)) {
        handle->pause.store(0);
        handle->resume_wanted = 0;
    }
    audio_handle_signal_idle(handle);
}

/**
 * audio_handle_signal_idle - wake idle waiters when nothing waits and no request is in hand.
 * Called with the handle's mutex held.
 */
void audio_handle_signal_idle(audio_handle *handle)
{
    // Waiters that also wait for events are woken again by the event thread.
    if (audio_handle_is_idle(handle, false))
        audio_handle_notify_idle(handle);
}

/**
 * audio_handle_notify_idle - wake every idle waiter to look again: what it waits for may have
 * changed (idle, closing, a waiter gone).
 */
void audio_handle_notify_idle(audio_handle *handle)
{
    events_wake_idle(&handle->events);
}

/**
 * audio_handle_is_idle - nothing waits and no request is in hand; with_events: and every
 * accepted request's ENDED has been delivered too (made, with no listener). Called with the
 * handle's mutex held.
 */
bool audio_handle_is_idle(audio_handle *handle, bool with_events)
{
    if (handle->busy != 0 || handle->queue.tail != handle->queue.head)
        return false;
    // A NOW request out of the queue in the preparer's hands waits too.
    if (handle->ahead.urgent_id != 0)
        return false;
    return !with_events || events_open(&handle->events) == 0;
}

handle_call::handle_call(audio_handle *handle) : handle_(handle)
{
    handle_->callers.fetch_add(1);
}

handle_call::~handle_call()
{
    // Deinit may wait for the last caller; once it has seen none, the handle is not touched.
    event_channel *channel = &handle_->events;
    tazu::mutex_guard guard(channel->mutex);
    handle_->callers.fetch_sub(1);
    pthread_cond_broadcast(&channel->idle_cond);
}

/** audio_handle_next_id - the id for the next accepted request: increasing, never 0. */
uint32_t audio_handle_next_id(audio_handle *handle)
{
    if (++handle->last_id == 0)
        handle->last_id = 1;
    return handle->last_id;
}
