// Pausing the utterance in hand: the client's pause and resume, and the worker's hold of what a
// pause gave back while the device is someone else's.
#ifndef TAZU_M_AUDIO_PAUSE_H
#define TAZU_M_AUDIO_PAUSE_H

#include "handle.h"

#include "mutex_guard.h"

#include <cstdint>

// The client's calls, on any thread; neither waits for playback.
void pause_ask(audio_handle *handle) TAZU_EXCLUDES(handle->mutex);
void pause_resume(audio_handle *handle) TAZU_EXCLUDES(handle->mutex);
void pause_interrupt(audio_handle *handle) TAZU_EXCLUDES(handle->mutex);
void pause_cancel(audio_handle *handle) TAZU_REQUIRES(handle->mutex);

/** How the hold of a paused utterance ended. */
enum class hold_end {
    resumed, // play the kept clips again
    stopped, // an interrupt, a NOW request's cut or deinit: the kept clips are to end
    nothing, // all of it had been heard: nothing was kept
};

// The worker's side.
hold_end pause_hold(audio_handle *handle) TAZU_EXCLUDES(handle->mutex);
bool pause_kept_next(audio_handle *handle, clip_piece *piece);
void pause_end_kept(audio_handle *handle, uint32_t outcome);
void pause_settle(audio_handle *handle, bool stopped) TAZU_EXCLUDES(handle->mutex);

#endif
