// The writer: hands a clip's frames to the device without ever sitting in a write and lets it
// play out within a bound. Stopping it on an interrupt is the cut's (pcm_cut.h).
//
// The device runs non-blocking. Between writes the worker waits in poll on the PCM's own
// descriptors and on the interrupt's wake-up descriptor, so an interrupt raised by any thread
// ends the wait at once; a device whose descriptors say "ready" while it has no room is waited
// for by the clock instead (a period at a time), never spun on.
#ifndef TAZU_M_AUDIO_PCM_WRITER_H
#define TAZU_M_AUDIO_PCM_WRITER_H

#include "output_state.h"
#include "pcm_clip.h"

#include <alsa/asoundlib.h>
#include <cstdint>

/** How handing frames to the device ended. */
enum class write_end {
    written,     // every frame was accepted
    interrupted, // an interrupt is pending; what was accepted is counted in ctx->handed
    failed,      // a write error; the error is returned beside it
    unread,      // the clip's samples could not be read on (a file that failed while it played)
};

/**
 * writer_start - make the clip's device non-blocking, so that the worker waits only in poll,
 * and note what its waits poll. 0, or the ALSA error.
 */
int writer_start(alsa_play_ctx *ctx) TAZU_REQUIRES(tazu::device_lock);

/**
 * write_frames - hand frames device frames at buf to the device, as room appears. Stops early
 * when an interrupt is pending. *error is set to the write error for write_end::failed.
 */
write_end write_frames(alsa_play_ctx *ctx, const uint8_t *buf, uint32_t frames, int *error)
    TAZU_REQUIRES(tazu::device_lock);

/**
 * writer_wait - wait up to timeout_ms, ended early by a stop or by any wake-up (a joined clip
 * made ready). For a device that holds enough to play on meanwhile.
 */
void writer_wait(alsa_play_ctx *ctx, int timeout_ms) TAZU_REQUIRES(tazu::device_lock);

/** writer_delay - the frames the device holds that are still to be heard, or -1. */
int64_t writer_delay(const alsa_play_ctx *ctx);

/**
 * play_out - wait, interruptibly, until the device has nearly played what it holds, then drain
 * the rest within the drain bound. write_end::interrupted when an interrupt came first (the
 * device is then still running, for cut_clip).
 */
write_end play_out(alsa_play_ctx *ctx) TAZU_REQUIRES(tazu::device_lock);

/**
 * drain_bounded - let the device play out what it holds, waiting no longer than the drain
 * bound, then drop it. 0, or -ETIMEDOUT after a report.
 */
int drain_bounded(const alsa_play_ctx *ctx);

#endif
