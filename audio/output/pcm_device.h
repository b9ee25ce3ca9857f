// Opening the PCM device for a clip, configuring it, and checking what it settled.
#ifndef TAZU_M_AUDIO_PCM_DEVICE_H
#define TAZU_M_AUDIO_PCM_DEVICE_H

#include "output_state.h"
#include "pcm_clip.h"

#include <cstdint>

int alsa_parse_chunk(alsa_play_ctx *ctx, const uint8_t *data, int32_t len, uint32_t period_frames,
                     uint32_t buffer_frames) TAZU_REQUIRES(tazu::device_lock);

#endif
