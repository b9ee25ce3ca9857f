// The backend object: the one table of operations through which the front end reaches the sound
// device, and the calls that create and destroy it.
#ifndef TAZU_M_AUDIO_AUDIO_BASE_OPTION_H
#define TAZU_M_AUDIO_AUDIO_BASE_OPTION_H

#include "tazu_m_audio.h"

#include <cstdint>

/*
 * The table carries no data: every object holds the same five operations, which act on the
 * output state that the whole process shares (output_state.h). One object per handle, owned by
 * the handle from creation to destruction.
 *
 * play blocks for the whole clip and runs on the handle's worker; interrupt and
 * get_volume_range never wait; get_volume and set_volume wait while a clip plays.
 */
struct audio_base_option {
    int32_t (*play)(const uint8_t *data, int32_t len);
    int32_t (*interrupt)(void);
    int32_t (*get_volume)(void);
    int32_t (*set_volume)(uint32_t volume);
    int32_t (*get_volume_range)(int32_t *max_volume, int32_t *min_volume);
};

audio_base_option *tazu_m_audio_base_option_create(const audio_base_option_config *config);
void tazu_m_audio_base_option_destroy(audio_base_option *option);

// The operations that creation installs.
int32_t audio_play(const uint8_t *data, int32_t len);
int32_t audio_playing_interrupt(void);
int32_t audio_get_volume(void);
int32_t audio_set_volume(uint32_t volume);
int32_t audio_get_volume_range(int32_t *max_volume, int32_t *min_volume);

namespace tazu
{
/** The top of the system's volume scale, which starts at 0. */
constexpr uint32_t volume_max = 100;
} // namespace tazu

#endif
