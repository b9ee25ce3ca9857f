// The walk over a clip's WAV bytes: RIFF/WAVE header, "fmt " and "data" chunks, mono only;
// linear PCM, IEEE float, mu-law and A-law samples.
#ifndef TAZU_M_AUDIO_WAV_PARSER_H
#define TAZU_M_AUDIO_WAV_PARSER_H

#include <cerrno>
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

/** How the clip's sample bytes encode the sound, resolved from the format tag. */
enum wav_encoding : uint32_t {
    wav_encoding_pcm = 0,   // linear: 8-bit unsigned, 16, 24 (packed) and 32-bit signed
    wav_encoding_float = 1, // IEEE float, 32 or 64 bits
    wav_encoding_mu_law = 2,
    wav_encoding_a_law = 3,
};

/** Format tags of the "fmt " chunk, and the sub-format of the extensible one. */
constexpr uint16_t wav_tag_pcm = 0x0001;
constexpr uint16_t wav_tag_float = 0x0003;
constexpr uint16_t wav_tag_a_law = 0x0006;
constexpr uint16_t wav_tag_mu_law = 0x0007;
constexpr uint16_t wav_tag_extensible = 0xFFFE;

/**
 * What the walk found in a clip's WAV bytes: a plain description, free of any device matter.
 * The sample bytes stay in the caller's buffer; samples and chunk.size describe bytes within it.
 */
struct wav_clip {
    wav_riff_header riff;   // the first 12 bytes, as read
    wav_chunk_header chunk; // the "data" chunk's header, size cut to the sample bytes present
    wav_format format;      // the most recent "fmt " chunk's first 16 body bytes
    uint16_t format_tag;    // format.audio_format, or an extensible chunk's sub-format
    wav_encoding encoding;  // what format_tag and the width make of the samples
    uint32_t bytes_per_sample;
    const uint8_t *samples; // first byte of the data chunk's body
};

constexpr uint32_t chunk_header_size = 8;

/**
 * A WAV image read on demand: n bytes at offset into out (offset + n within size), false when
 * they cannot be read, with *error set to the errno. Memory and files are walked alike.
 */
struct wav_reader {
    bool (*read)(const void *self, uint64_t offset, uint8_t *out, uint32_t n, int *error);
    const void *self;
    uint64_t size;
};

/** How a walk ended. */
enum wav_walk_end : int {
    wav_walk_found = 0,    // the data chunk: its body's offset is known
    wav_walk_refused = -1, // no playable WAV up to there
    wav_walk_unread = -2,  // a read failed
    wav_walk_beyond = -3,  // the chunks before the samples go on past the limit
};

/**
 * Why the walk refuses a clip's bytes, as the negative errno its REFUSED event carries: one per
 * cause, so that a client can tell a file it must convert from one that is broken.
 */
constexpr int32_t wav_refusal_no_image = -EINVAL; // no bytes handed over: a type not played
constexpr int32_t wav_refusal_empty = -ENODATA;   // an image of no bytes at all
// Not RIFF/WAVE, a header or "fmt " chunk cut short, "data" before "fmt ", no "data" chunk
// (chunk sizes that run past the end leave none).
constexpr int32_t wav_refusal_malformed = -EBADMSG;
constexpr int32_t wav_refusal_encoding = -EPROTONOSUPPORT; // a format tag not played (ADPCM, ...)
constexpr int32_t wav_refusal_channels = -ECHRNG;          // a channel count other than 1
constexpr int32_t wav_refusal_width = -ENOTSUP; // a sample width its encoding is not played in

int wav_walk(wav_clip *clip, const wav_reader &reader, bool quiet, uint64_t limit, uint64_t *body,
             int *error);
int wav_parse_chunks(wav_clip *clip, const uint8_t *data, int32_t len, int32_t *reason = nullptr);

#endif
