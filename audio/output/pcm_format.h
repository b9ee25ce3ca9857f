// The ALSA sample formats that a walked clip can be played in.
#ifndef TAZU_M_AUDIO_PCM_FORMAT_H
#define TAZU_M_AUDIO_PCM_FORMAT_H

#include "wav_parser.h"

#include <alsa/asoundlib.h>

#include <cstdint>

constexpr uint32_t max_pcm_format_candidates = 3;

/** The formats to offer the device for a clip, in order of preference; count is at least 1. */
struct pcm_format_candidates {
    snd_pcm_format_t formats[max_pcm_format_candidates];
    uint32_t count;
};

pcm_format_candidates alsa_pcm_formats(const wav_clip &clip);

#endif
