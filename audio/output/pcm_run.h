// One device run: the clips of one format written to the device set up for the first of them,
// from its first chunk to its drain or cut, and how each of its clips ended.
#ifndef TAZU_M_AUDIO_PCM_RUN_H
#define TAZU_M_AUDIO_PCM_RUN_H

#include "output_state.h"
#include "pcm_writer.h"
#include "utterance.h"

int play_run(utterance *u, const clip_piece &piece, write_end *end)
    TAZU_REQUIRES(tazu::device_lock);

#endif
