// A file's samples read while they play: a reader thread of the stream's own reads them a few
// blocks ahead into buffers the stream owns and reuses, so a file of any size plays in constant
// memory and a storage stall of a tenth of a second is heard as nothing.
#ifndef TAZU_M_AUDIO_FILE_STREAM_H
#define TAZU_M_AUDIO_FILE_STREAM_H

#include "audio_base_option.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct file_stream;

/**
 * file_read_at - read n bytes at offset of the file fd into out, read after read. 0 when all
 * were read; -ENODATA when the file ended first; the negative errno of a failed read. *got is
 * what was read either way.
 */
int file_read_at(int fd, uint8_t *out, size_t n, uint64_t offset, size_t *got);

/**
 * file_stream_open - read the round bytes of the open file fd from offset on, ahead of the
 * player, time after time until length bytes were read in all (length round: once); wake (may
 * be null) is called each time more bytes are there. The stream owns fd from here on,
 * whether or not it could be made. Null without memory or thread, *error then the errno of
 * what failed (ENOMEM, or pthread_create's).
 */
file_stream *file_stream_open(int fd, uint64_t offset, uint64_t round, uint64_t length,
                              void (*wake)(void), int *error);
/**
 * file_stream_close - stop the reader, close the file and free the buffers; null is ignored.
 * Never waits for storage: a reader inside a read is left to free the stream when it returns.
 */
void file_stream_close(file_stream *stream);
/** file_stream_samples - the stream as the play operation reads it. */
const clip_stream *file_stream_samples(const file_stream *stream);

struct file_stream_closer {
    void operator()(file_stream *stream) const { file_stream_close(stream); }
};
using file_stream_ptr = std::unique_ptr<file_stream, file_stream_closer>;

#endif
