// The cut: the clip that plays stopped on an interrupt with a fade instead of a step, made of
// the clip's own next samples, written by the writer's waits (pcm_wait.h).
#ifndef TAZU_M_AUDIO_PCM_CUT_H
#define TAZU_M_AUDIO_PCM_CUT_H

#include "output_state.h"
#include "pcm_clip.h"

#include <cstdint>

/**
 * cut_clip - stop the clip that plays at once and without a click: take back what has not been
 * heard (all but a safety margin), write in its place a short fade of the clip's own next
 * samples followed by silence, and drop the device once the fade has been heard. scratch holds
 * at least one chunk (layout.chunk_bytes).
 */
void cut_clip(alsa_play_ctx *ctx, uint8_t *scratch) TAZU_REQUIRES(tazu::device_lock);

/**
 * end_clip_early - end the clip where its samples end, as cut_clip does but taking back no more
 * than a fade's length of what was handed over: the last samples the device holds fade out.
 */
void end_clip_early(alsa_play_ctx *ctx, uint8_t *scratch) TAZU_REQUIRES(tazu::device_lock);

/**
 * fade_and_go_on - stop the clip that plays as cut_clip does, take back and fade, but leave the
 * device running for a clip that follows at once, right behind the fade. False when the device
 * cannot go on (it is not running, or the fade could not be written); it is then to be cut.
 */
bool fade_and_go_on(alsa_play_ctx *ctx, uint8_t *scratch) TAZU_REQUIRES(tazu::device_lock);

#endif
