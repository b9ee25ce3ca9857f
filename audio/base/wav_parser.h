// The walk over a clip's WAV bytes: RIFF/WAVE header, "fmt " and "data" chunks, mono only.
#ifndef TAZU_M_AUDIO_WAV_PARSER_H
#define TAZU_M_AUDIO_WAV_PARSER_H

#include <cstdint>

// The records below hold the file's fields decoded to host order; their sizes match the bytes
// they are read from.
struct wav_riff_header {
    char riff_id[4];
    uint32_t riff_size;
    char wave_id[4];
};

struct wav_chunk_header {
    char id[4];
    uint32_t size;
};

struct wav_format {
    uint16_t audio_format;
    uint16_t channels;
    uint32_t sample_rate;
    uint32_t byte_rate;
    uint16_t block_align;
    uint16_t bits_per_sample;
};

static_assert(sizeof(wav_riff_header) == 12, "RIFF header is 12 bytes");
static_assert(sizeof(wav_chunk_header) == 8, "chunk header is 8 bytes");
static_assert(sizeof(wav_format) == 16, "format record is 16 bytes");

/**
 * What the walk found in a clip's WAV bytes: a plain description, free of any device matter.
 * The sample bytes stay in the caller's buffer; samples and chunk.size describe bytes within it.
 */
struct wav_clip {
    wav_riff_header riff;   // the first 12 bytes, as read
    wav_chunk_header chunk; // the "data" chunk's header, size cut to the sample bytes present
    wav_format format;      // the most recent "fmt " chunk's first 16 body bytes
    uint32_t bytes_per_sample;
    const uint8_t *samples; // first byte of the data chunk's body
};

constexpr uint32_t chunk_header_size = 8;

int wav_parse_chunks(wav_clip *clip, const uint8_t *data, int32_t len);

#endif
