// The walk over a clip's WAV bytes: RIFF/WAVE header, "fmt " and "data" chunks, mono only.
#ifndef TAZU_M_AUDIO_WAV_PARSER_H
#define TAZU_M_AUDIO_WAV_PARSER_H

#include <alsa/asoundlib.h>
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

/** One clip's playback state: what the walk found, and the device playing it. */
struct alsa_play_ctx {
    snd_pcm_t *pcm;         // opened/closed by the playback, not touched by the parser
    wav_riff_header riff;   // the first 12 bytes, as read
    wav_chunk_header chunk; // after success: the "data" chunk header, size = sample bytes present
    wav_format format;      // the most recent "fmt " chunk's first 16 body bytes
    uint32_t bytes_per_sample;
    snd_pcm_format_t pcm_format;
    const uint8_t *samples; // first byte of the data chunk's body
};

constexpr uint32_t chunk_header_size = 8;

/**
 * wav_parse_chunks - the walk: fills every field of ctx but pcm, or reports under
 * "alsa_parse_chunk" and returns -1. Reads only [data, data + len); a negative len counts as
 * fewer than 12 bytes.
 */
int wav_parse_chunks(alsa_play_ctx *ctx, const uint8_t *data, int32_t len);

#endif
