// The preparer of joined requests, one thread per handle, and the hand-over of what it made.
#ifndef TAZU_M_AUDIO_PREPARER_H
#define TAZU_M_AUDIO_PREPARER_H

#include "events.h"
#include "handle.h"

#include "mutex_guard.h"

#include <cstdint>

// One thread makes joined and NOW requests ahead of the worker; the two sides meet in the handle's
// look-ahead state under its mutex, which is let go while bytes are made.
struct prepared_piece;

bool lookahead_start(audio_handle *handle) TAZU_REQUIRES(handle->mutex);
// Joins a thread that needs the mutex to see quit, so holding it here would deadlock.
void lookahead_stop(audio_handle *handle) TAZU_EXCLUDES(handle->mutex);
void lookahead_drop(audio_handle *handle, uint32_t outcome) TAZU_REQUIRES(handle->mutex);
bool lookahead_join(audio_handle *handle, uint32_t before, uint32_t id)
    TAZU_REQUIRES(handle->mutex);
prepared_piece *take_ready(audio_handle *handle) TAZU_REQUIRES(handle->mutex);
void drop_chain(audio_handle *handle, uint32_t after, request_end end) TAZU_REQUIRES(handle->mutex);
bool lookahead_cut(audio_handle *handle, playback_node *urgent) TAZU_REQUIRES(handle->mutex);
void end_stopped_rest(audio_handle *handle) TAZU_REQUIRES(handle->mutex);
prepared_piece *take_urgent(audio_handle *handle) TAZU_REQUIRES(handle->mutex);
prepared_piece *await_urgent(audio_handle *handle) TAZU_EXCLUDES(handle->mutex);
// The worker plays a returned piece next, without finishing the request in between, so the handle
// stays busy.
prepared_piece *finish_preparing(audio_handle *handle, bool stopped) TAZU_EXCLUDES(handle->mutex);

#endif
