// Settings blocks for tests.
#ifndef TAZU_TEST_CONFIG_H
#define TAZU_TEST_CONFIG_H

#include "tazu_m_audio.h"

#include <cstring>

/** A settings block for device (default: ALSA's "null", which has no mixer). */
inline audio_base_option_config test_config(const char *device = "null", uint32_t buffer = 1024,
                                            uint32_t period = 256, uint8_t volume = 50)
{
    audio_base_option_config config{};
    config.period_size = period;
    config.buffer_size = buffer;
    strncpy(config.device_name, device, sizeof(config.device_name) - 1);
    config.volume = volume;
    return config;
}

#endif
