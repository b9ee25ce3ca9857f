// A long text's speech read while it plays: a thread of the stream's own converts the text one
// piece (a sentence, or part of a long one) at a time, a piece ahead of the player, so the
// first piece is heard once it alone is converted and the whole text is heard however long.
#ifndef TAZU_M_AUDIO_TEXT_STREAM_H
#define TAZU_M_AUDIO_TEXT_STREAM_H

#include "audio_base_option.h"
#include "queue.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct text_stream;

/**
 * text_stream_open - the speech of text[from, len) (param as the request's), piece after piece,
 * behind first_samples: the samples of the text's first piece, converted already, at first_at
 * in the WAV image first, which the stream takes over. wake (may be null) is called each time a
 * piece is converted. Null without memory or thread, *error then its errno.
 */
text_stream *text_stream_open(tazu::owned_bytes text, size_t len, size_t from, int32_t param,
                              tazu::owned_bytes first, const uint8_t *first_samples,
                              uint32_t first_bytes, void (*wake)(void), int *error);
/** text_stream_close - stop the converter (after the piece it converts) and free it all. */
void text_stream_close(text_stream *stream);
/** text_stream_samples - the stream as the play operation reads it. */
const clip_stream *text_stream_samples(const text_stream *stream);

struct text_stream_closer {
    void operator()(text_stream *stream) const { text_stream_close(stream); }
};
using text_stream_ptr = std::unique_ptr<text_stream, text_stream_closer>;

#endif
