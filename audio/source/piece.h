// A request in the worker's hands with what it takes to play it.
#ifndef TAZU_M_AUDIO_PIECE_H
#define TAZU_M_AUDIO_PIECE_H

#include "audio_base_option.h"
#include "events.h"
#include "file_stream.h"
#include "text_stream.h"
#include "handle.h"
#include "queue.h"

#include <cstdint>

/**
 * One request in the worker's hands with what it takes to play it: its WAV bytes (made from a
 * file or a text, or the queued copy itself), or how it ended when they cannot be had.
 */
struct prepared_piece {
    playback_request request;
    tazu::owned_bytes made;
    file_stream_ptr stream; // a large file's samples, read while they play; its header is made
    text_stream_ptr speech; // a text's speech after its first piece, made while it plays
    const uint8_t *wav;
    int32_t wav_len;
    request_end unprepared; // outcome NONE when the bytes are there
};

request_end prepare_wav(const playback_request &request, tazu::owned_bytes *own,
                        const uint8_t **wav, int32_t *wav_len, file_stream_ptr *stream = nullptr,
                        void (*wake)(void) = nullptr, text_stream_ptr *speech = nullptr);
prepared_piece *piece_for(audio_handle *handle, playback_request *request);
void prepare_piece(prepared_piece *piece, const audio_handle *handle);
void end_piece(audio_handle *handle, prepared_piece *piece, request_end end);
clip_piece clip_of(prepared_piece *piece);

#endif
