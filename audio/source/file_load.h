// A file request's WAV bytes: read whole, or as a header and a stream of its samples.
#ifndef TAZU_M_AUDIO_FILE_LOAD_H
#define TAZU_M_AUDIO_FILE_LOAD_H

#include "file_stream.h"
#include "queue.h"

#include <cstdint>

/**
 * load_file - a file request's WAV bytes: a file larger than 1 MiB as its header into *own and
 * its samples as *stream, when a stream is wanted (stream not null), read repeat times again
 * (repeated_bytes); any other whole into a new buffer (*made). A relative path is looked up in
 * dir (null: the current directory); the reports name path as it is. 0, or -1 after a report
 * with errno set.
 */
int load_file(const char *path, const char *dir, uint8_t **made, tazu::owned_bytes *own,
              int32_t *wav_len, file_stream_ptr *stream, void (*wake)(void), uint32_t repeat = 0);

/**
 * get_content_base_on_file_path - read a whole file into a new buffer of its size plus one byte.
 * 0 with *content and *size set, or -1 after a report with nothing left open or allocated.
 */
int get_content_base_on_file_path(const char *path, uint8_t **content, int32_t *size);

#endif
