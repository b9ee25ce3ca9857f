// The ALSA sample format that a walked clip is played in.
#ifndef TAZU_M_AUDIO_PCM_FORMAT_H
#define TAZU_M_AUDIO_PCM_FORMAT_H

#include "wav_parser.h"

#include <alsa/asoundlib.h>

snd_pcm_format_t alsa_pcm_format(const wav_clip &clip);

#endif
