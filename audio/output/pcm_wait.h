// The writer's waits and its time in frames, which the cut shares with it: the cut writes its
// fade as room appears and bounds each wait by a deadline, as the writer does. Defined in
// pcm_writer.cpp.
#ifndef TAZU_M_AUDIO_PCM_WAIT_H
#define TAZU_M_AUDIO_PCM_WAIT_H

#include "output_state.h"
#include "pcm_clip.h"

#include <chrono>
#include <cstdint>

using clock_type = std::chrono::steady_clock;

/** ms_for_frames - milliseconds that frames take at rate, rounded up, at least 1. */
int ms_for_frames(uint32_t rate, uint64_t frames);

/** period_wait_ms - one period's time, the usual wait for room, within [1, max_wait_ms]. */
int period_wait_ms(const alsa_play_ctx *ctx);

/** ms_left - whole milliseconds until deadline, rounded up: a wait never ends before it. */
int ms_left(clock_type::time_point deadline);

/**
 * wait_for_room - wait up to timeout_ms until the device may take frames or (interruptible) an
 * interrupt is raised; any_wake ends it at any wake-up, not only a stop.
 */
void wait_for_room(alsa_play_ctx *ctx, bool device_fds, int timeout_ms, bool interruptible = true,
                   bool any_wake = false) TAZU_REQUIRES(tazu::device_lock);

#endif
