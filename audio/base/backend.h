// The backend object and the output state that every handle of the process shares.
#ifndef TAZU_M_AUDIO_BACKEND_H
#define TAZU_M_AUDIO_BACKEND_H

#include "tazu_m_audio.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>

/*
 * The backend object: the one table of operations through which the front end reaches the
 * sound device. It carries no data; every object holds the same five operations, which act on
 * the process-wide output state.
 */
struct audio_base_option {
    int32_t (*play)(const uint8_t *data, int32_t len);
    int32_t (*interrupt)(void);
    int32_t (*get_volume)(void);
    int32_t (*set_volume)(uint32_t volume);
    int32_t (*get_volume_range)(int32_t *max_volume, int32_t *min_volume);
};

/** Create a backend object: starts the TTS driver, copies config, applies its volume. */
audio_base_option *tazu_m_audio_base_option_create(const audio_base_option_config *config);
/** Destroy a backend object once no clip of any handle plays; stops the TTS driver. */
void tazu_m_audio_base_option_destroy(audio_base_option *option);

int32_t audio_playing_interrupt(void);
int32_t audio_get_volume(void);

// The operations installed by creation, defined with the playback and the mixer.
int32_t audio_play(const uint8_t *data, int32_t len);
int32_t audio_set_volume(uint32_t volume);
int32_t audio_get_volume_range(int32_t *max_volume, int32_t *min_volume);

namespace tazu
{

/** The top of the system's volume scale, which starts at 0. */
constexpr uint32_t volume_max = 100;

/** Longest device name plus its terminator: the settings field may lack a NUL. */
constexpr size_t device_name_capacity = sizeof(audio_base_option_config::device_name) + 1;

/** The device lock: held for a whole clip, every volume change and every volume read. */
pthread_mutex_t &output_device_lock();
/** The settings copy of the latest creation. Only with the device lock held. */
audio_base_option_config &output_settings();
/** Copy the settings' device name, terminated, never reading beyond the field. Device lock held. */
void output_device_name(char (&name)[device_name_capacity]);
/** Clear the interrupt flag, dropping an interrupt raised before now. */
void output_interrupt_clear();
/** Test the interrupt flag and clear it: true when the clip being written is to stop. */
bool output_interrupt_take();

} // namespace tazu

#endif
