// The playback worker: one thread per handle that takes requests in order and plays them.
#ifndef TAZU_M_AUDIO_WORKER_H
#define TAZU_M_AUDIO_WORKER_H

#include "audio_base_option.h"
#include "events.h"
#include "file_stream.h"
#include "handle.h"
#include "queue.h"

#include <cstdint>

namespace tazu
{
/** Capacity handed to the text-to-speech driver for one conversion. */
constexpr int32_t tts_buffer_size = 1048576;
} // namespace tazu

/**
 * One request in the worker's hands with what it takes to play it: its WAV bytes (made from a
 * file or a text, or the queued copy itself), or how it ended when they cannot be had.
 */
struct prepared_piece {
    playback_request request;
    tazu::owned_bytes made;
    file_stream_ptr stream; // a large file's samples, read while they play; its header is made
    const uint8_t *wav;
    int32_t wav_len;
    request_end unprepared; // outcome NONE when the bytes are there
};

void *playback_main(void *arg);
bool lookahead_start(audio_handle *handle) TAZU_REQUIRES(handle->mutex);
void lookahead_stop(audio_handle *handle);
void lookahead_drop(audio_handle *handle, uint32_t outcome) TAZU_REQUIRES(handle->mutex);
bool lookahead_join(audio_handle *handle, uint32_t before, uint32_t id)
    TAZU_REQUIRES(handle->mutex);
request_end prepare_wav(const playback_request &request, tazu::owned_bytes *own,
                        const uint8_t **wav, int32_t *wav_len, file_stream_ptr *stream = nullptr,
                        void (*wake)(void) = nullptr);
request_end play_single_sound(audio_base_option *backend, playback_request *request,
                              clip_observer *observer = nullptr);
int get_content_base_on_file_path(const char *path, uint8_t **content, int32_t *size);
int txt_data_to_wav_data(const char *text, int32_t param, uint8_t **wav, int32_t *wav_len);

#endif
