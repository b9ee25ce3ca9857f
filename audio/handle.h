// The per-client handle.
#ifndef TAZU_M_AUDIO_HANDLE_H
#define TAZU_M_AUDIO_HANDLE_H

#include "backend.h"
#include "queue.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <type_traits>

struct audio_handle {
    // Written under mutex, read by the worker without it at the start of each cycle.
    std::atomic<uint8_t> running;
    pthread_t thread;
    pthread_mutex_t mutex; // guards queue, busy and every write of running
    pthread_cond_t cond;   // a request was added, or the handle stops
    playback_queue queue;
    audio_base_option *backend;
    // Extension for clients that wait until all is played: the worker has taken a request and
    // not yet finished it, and the condition signalled when the handle falls idle.
    uint8_t busy;
    pthread_cond_t idle_cond;
};

// The handle is allocated zero-filled with calloc and freed with free.
static_assert(sizeof(std::atomic<uint8_t>) == 1, "running is a one-byte flag");
static_assert(std::atomic<uint8_t>::is_always_lock_free, "running is read without a lock");
static_assert(std::is_trivially_default_constructible_v<audio_handle> &&
                  std::is_trivially_destructible_v<audio_handle>,
              "a zero-filled block is a valid handle");

/** Wake the handle's idle waiters if it is idle. Called with the handle's mutex held. */
void audio_handle_signal_idle(audio_handle *handle);

#endif
