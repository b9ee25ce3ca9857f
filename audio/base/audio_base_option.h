// The backend object: the one table of operations through which the front end reaches the sound
// device, and the calls that create and destroy it.
#ifndef TAZU_M_AUDIO_AUDIO_BASE_OPTION_H
#define TAZU_M_AUDIO_AUDIO_BASE_OPTION_H

#include "tazu_m_audio.h"

#include <atomic>
#include <cstdint>

/** How the play operation ended a clip. */
enum clip_outcome : int32_t {
    clip_played = 0,        // written out and drained
    clip_interrupted = 1,   // stopped by the interrupt flag
    clip_refused = 2,       // bytes the library does not play (not a WAV, stereo, no data, ...)
    clip_device_failed = 3, // opening or configuring the device, a write error, the drain
};

/**
 * What the play operation tells a watcher on the thread that called it: started once, when the
 * device has accepted the clip's first chunk (called with the device lock held, so it must only
 * note the fact and return), then outcome and error (the ALSA or errno value, negative, or 0)
 * just before play returns.
 */
struct clip_observer {
    void (*started)(void *context);
    void *context;
    clip_outcome outcome;
    int32_t error;
    // Set by the watcher's side (null: never) to stop this thread's clip as an interrupt would,
    // but this clip only; read without a lock, never written, by the play operation.
    const std::atomic<uint8_t> *stop;
};

/*
 * The table carries no data: every object holds the same operations, which act on the output
 * state that the whole process shares (output_state.h). One object per handle, owned by the
 * handle from creation to destruction.
 *
 * play blocks for the whole clip and runs on the handle's worker (observe is the worker's too:
 * it names who hears how that thread's clips end); interrupt, wake and get_volume_range never
 * wait; get_volume and set_volume wait while a clip plays.
 */
struct audio_base_option {
    int32_t (*play)(const uint8_t *data, int32_t len);
    int32_t (*interrupt)(void);
    int32_t (*get_volume)(void);
    int32_t (*set_volume)(uint32_t volume);
    int32_t (*get_volume_range)(int32_t *max_volume, int32_t *min_volume);
    // The next plays on the calling thread report to observer (null: to nobody).
    void (*observe)(clip_observer *observer);
    // Wakes the clip being written to look at its observer's stop flag. Never waits.
    void (*wake)(void);
};

audio_base_option *tazu_m_audio_base_option_create(const audio_base_option_config *config);
void tazu_m_audio_base_option_destroy(audio_base_option *option);

// The operations that creation installs.
int32_t audio_play(const uint8_t *data, int32_t len);
int32_t audio_playing_interrupt(void);
int32_t audio_get_volume(void);
int32_t audio_set_volume(uint32_t volume);
int32_t audio_get_volume_range(int32_t *max_volume, int32_t *min_volume);
void audio_play_observe(clip_observer *observer);
void audio_play_wake(void);

namespace tazu
{
/** The top of the system's volume scale, which starts at 0. */
constexpr uint32_t volume_max = 100;
} // namespace tazu

#endif
