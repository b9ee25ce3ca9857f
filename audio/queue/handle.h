// The per-client handle, and the locked steps through which the worker takes and finishes
// requests.
#ifndef TAZU_M_AUDIO_HANDLE_H
#define TAZU_M_AUDIO_HANDLE_H

#include "audio_base_option.h"
#include "events.h"
#include "queue.h"

#include "mutex_guard.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <type_traits>

struct prepared_piece;

/** What the preparer does with the request in its hands. */
enum class ahead_state : uint8_t {
    empty,     // nothing: it may take the next joined request
    preparing, // it has taken one and reads or converts it
    ready,     // the request's WAV bytes wait in piece for the worker
};

/*
 * The look-ahead of joined requests: a thread of the handle's own (the preparer, made by the
 * first joined request or the first NOW request that stops a clip) takes the next request of the
 * utterance that plays out of the queue and reads its file or converts its text while the clip
 * before it plays, so the worker has its bytes when the device needs them; and a NOW request,
 * as soon as it is queued. Guarded whole by the handle's mutex, as the queue it takes from is.
 */
struct lookahead {
    uint8_t made; // the preparer's thread (ahead_thread) was made
    uint8_t quit;
    // An utterance plays: its joined requests are taken and prepared. tail_id is its newest
    // request (in hand, taken or waiting), taken_id the newest out of the queue, waiting the
    // number of its requests still queued.
    uint8_t active;
    uint32_t tail_id;
    uint32_t taken_id;
    uint32_t waiting;
    ahead_state state;
    // A clear, deinit or a NOW request dropped the request while it was being prepared: the
    // preparer ends it with this outcome (0: none) once it is.
    uint32_t drop_outcome;
    prepared_piece *piece; // ready: owned here until the worker takes it
    // A NOW request that stopped the utterance in hand, taken out of the queue by the play call
    // that queued it: its node (empty: for the preparer to make its bytes at once) or its piece
    // (ready; WAV bytes are made by the play call itself), so the backend can follow the stop's
    // fade with it, or the worker play it next. urgent_id is its id (0: none); urgent_tail and
    // urgent_waiting are its own utterance's, as tail_id and waiting are the one in hand's.
    uint32_t urgent_id;
    playback_node *urgent_node;
    ahead_state urgent_state;
    prepared_piece *urgent; // ready: owned here until taken
    uint32_t urgent_tail;
    uint32_t urgent_waiting;
    uint32_t urgent_drop; // as drop_outcome, for the urgent request
    // What was to follow of the utterance a NOW request stopped, out of the queue and the
    // look-ahead, to end INTERRUPTED after the stopped clips, oldest first: the joined request the
    // preparer held (stopped_piece), or was still making (stopped_making: it comes here once
    // made), then those that waited (stopped_nodes, oldest first, linked by next).
    // stopped_heard: the stopped clips have ended, so it all ends once nothing of it is made.
    prepared_piece *stopped_piece;
    playback_node *stopped_nodes;
    uint8_t stopped_making;
    uint8_t stopped_heard;
};

/*
 * Lock order, the only one in which locks are ever nested: the backend's stream lock, then its
 * device lock, then this handle's mutex; under any of them only leaves (the interrupt lock, the
 * event channel's mutex, a file stream's lock, the report lock). The backend, asking for the
 * next clip of the utterance it plays, takes the handle's mutex under the device lock; nobody
 * takes the device lock or the stream lock while holding the handle's mutex.
 */
struct audio_handle {
    // Written under mutex, read by the worker without it at the start of each cycle (and again
    // under it before each wait for a request).
    std::atomic<uint8_t> running;
    pthread_t thread;
    tazu::mutex mutex;   // guards the fields marked so, and every write of running
    pthread_cond_t cond; // a request was added, or the handle stops
    playback_queue queue TAZU_GUARDED_BY(mutex);
    // Set before the worker starts and destroyed after it is joined: read without the mutex.
    audio_base_option *backend;
    // Extension for clients that wait until all is played: the worker has taken a request and
    // not yet finished it, and the condition signalled when the handle falls idle.
    uint8_t busy TAZU_GUARDED_BY(mutex);
    // Deinit has begun: idle waiters return at once.
    uint8_t closing TAZU_GUARDED_BY(mutex);
    // Calls inside the library that wait holding none of the handle's locks (wait_idle, the
    // volume calls), counted from before they touch the handle until they are done with it;
    // deinit frees it only once this is 0.
    std::atomic<uint32_t> callers;
    // The id of the newest accepted request (0: none yet).
    uint32_t last_id TAZU_GUARDED_BY(mutex);
    // The priority of the request in hand, while busy.
    uint32_t playing_priority TAZU_GUARDED_BY(mutex);
    // A NOW request asks the clip of the request in hand to stop: set under mutex, cleared
    // when the worker takes its next request, read by the clip's writer without a lock.
    std::atomic<uint8_t> cut;
    // The requests' events on their way to the client's listener; idle waiters wait under its
    // mutex, so that the event thread wakes them without the handle's mutex.
    event_channel events;
    lookahead ahead TAZU_GUARDED_BY(mutex);
    // Waited on under mutex: work for the preparer, or the request in its hands changed hands.
    pthread_cond_t ahead_cond;
    // The preparer: made under mutex (ahead.made), joined by deinit once the worker has ended.
    pthread_t ahead_thread;
    // The client's pause of the utterance in hand: set under mutex while a request is in hand,
    // read by the clip's writer without a lock, cleared under mutex by the worker once the
    // utterance resumes or ends, and by a NOW request's cut.
    std::atomic<uint8_t> pause;
    uint8_t paused TAZU_GUARDED_BY(mutex);        // the worker holds the paused utterance
    uint8_t resume_wanted TAZU_GUARDED_BY(mutex); // resume was called since the pause
    uint8_t stop_paused TAZU_GUARDED_BY(mutex);   // an interrupt came while it was paused
    // What a pause gave back (written by the backend's play on the worker) and what the worker
    // still has to hand over of it once resumed, from kept_next on: the worker's alone.
    utterance_rest rest;
    utterance_rest kept;
    uint32_t kept_next;
};

// The handle is allocated zero-filled with calloc and freed with free.
static_assert(sizeof(std::atomic<uint8_t>) == 1, "running is a one-byte flag");
static_assert(std::atomic<uint8_t>::is_always_lock_free, "running is read without a lock");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "callers is left without a lock");
static_assert(std::is_trivially_default_constructible_v<audio_handle> &&
                  std::is_trivially_destructible_v<audio_handle>,
              "a zero-filled block is a valid handle");

/**
 * A call in progress that waits without the handle's mutex: counted in callers from its
 * construction to its destruction, so deinit does not free the handle under it.
 */
class handle_call
{
  public:
    explicit handle_call(audio_handle *handle);
    ~handle_call();
    handle_call(const handle_call &) = delete;
    handle_call &operator=(const handle_call &) = delete;

  private:
    audio_handle *handle_;
};

audio_handle *audio_handle_create();
void audio_handle_destroy(audio_handle *handle);
bool audio_handle_take_request(audio_handle *handle, playback_request *request)
    TAZU_EXCLUDES(handle->mutex);
void audio_handle_finish_request(audio_handle *handle) TAZU_EXCLUDES(handle->mutex);
void audio_handle_signal_idle(audio_handle *handle) TAZU_REQUIRES(handle->mutex);
void audio_handle_notify_idle(audio_handle *handle);
bool audio_handle_is_idle(audio_handle *handle, bool with_events) TAZU_REQUIRES(handle->mutex);
uint32_t audio_handle_next_id(audio_handle *handle) TAZU_REQUIRES(handle->mutex);
void audio_handle_begin_utterance(audio_handle *handle, const playback_request &first)
    TAZU_REQUIRES(handle->mutex);

#endif
