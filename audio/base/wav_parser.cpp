// The walk over a clip's WAV bytes. Every size in the file is untrusted: each step compares it
// against the bytes still left before it moves, so no forged size can wrap an offset or lead a
// read outside the buffer.
#include "wav_parser.h"

#include "log.h"

#include <cstring>

namespace
{

constexpr const char *step = "alsa_parse_chunk";
constexpr uint32_t riff_header_size = 12;
constexpr uint32_t format_record_size = 16;
// The extensible "fmt " body: the 16-byte record, a 2-byte extension size, then 22 bytes of
// extension whose last 16 are the sub-format GUID; its first two bytes are the plain tag.
constexpr uint32_t extensible_format_size = 40;
constexpr uint16_t extensible_extension_size = 22;
constexpr uint32_t extension_size_at = 16;
constexpr uint32_t sub_format_at = 24;

/** The bytes not yet walked: the next one and how many follow up to the end. */
struct wav_cursor {
    const uint8_t *pos;
    uint32_t left;
};

/** read_le16 - the little-endian 16-bit value at p. */
uint16_t read_le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

/** read_le32 - the little-endian 32-bit value at p. */
uint32_t read_le32(const uint8_t *p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

/** advance - step the cursor over n bytes; the caller has checked that n are left. */
void advance(wav_cursor *cur, uint32_t n)
{
    cur->pos += n;
    cur->left -= n;
}

/** read_riff_header - check "RIFF" ... "WAVE" and copy the 12 bytes into clip->riff. */
int read_riff_header(wav_clip *clip, const uint8_t *data, int32_t len)
{
    if (data == nullptr || len < static_cast<int32_t>(riff_header_size) ||
        memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) {
        // "error: " twice and "tts" for any WAV, as the device maker's library has it.
        AUDIO_LOG(step, "error: tts parse file is not a riff/wave file\n");
        return -1;
    }
    memcpy(clip->riff.riff_id, data, 4);
    clip->riff.riff_size = read_le32(data + 4);
    memcpy(clip->riff.wave_id, data + 8, 4);
    return 0;
}

/** read_chunk_header - copy the chunk header at the cursor into clip->chunk and step past it. */
int read_chunk_header(wav_clip *clip, wav_cursor *cur)
{
    if (cur->left < chunk_header_size) {
        AUDIO_LOG(step, "no more data than chunk_header_size left\n");
        return -1;
    }
    memcpy(clip->chunk.id, cur->pos, 4);
    clip->chunk.size = read_le32(cur->pos + 4);
    advance(cur, chunk_header_size);
    return 0;
}

/**
 * read_format - copy the first 16 bytes at the cursor into clip->format. They are taken whatever
 * size the chunk declares (a short chunk reads on into what follows), but never past the end.
 * An extensible chunk names its samples by the sub-format, which is read only when the chunk
 * declares, and holds, the whole extension; otherwise the tag stays the extensible one.
 */
int read_format(wav_clip *clip, const wav_cursor &cur)
{
    if (cur.left < format_record_size) {
        AUDIO_LOG(step, "fmt chunk is truncated\n");
        return -1;
    }
    const uint8_t *p = cur.pos;
    clip->format.audio_format = read_le16(p);
    clip->format.channels = read_le16(p + 2);
    clip->format.sample_rate = read_le32(p + 4);
    clip->format.byte_rate = read_le32(p + 8);
    clip->format.block_align = read_le16(p + 12);
    clip->format.bits_per_sample = read_le16(p + 14);
    clip->format_tag = clip->format.audio_format;
    if (clip->format_tag == wav_tag_extensible && clip->chunk.size >= extensible_format_size &&
        cur.left >= extensible_format_size &&
        read_le16(p + extension_size_at) >= extensible_extension_size)
        clip->format_tag = read_le16(p + sub_format_at);
    return 0;
}

/**
 * skip_body - step over the body of the chunk just read. A body that reaches past the end
 * leaves nothing, so the next header read refuses. After an odd-sized body the RIFF pad byte is
 * skipped when it is there; writers that leave it out are recognised by the next chunk id,
 * which never starts with a zero byte.
 */
void skip_body(const wav_clip *clip, wav_cursor *cur)
{
    const uint32_t size = clip->chunk.size;
    if (size >= cur->left) {
        advance(cur, cur->left);
        return;
    }
    advance(cur, size);
    if ((size & 1u) != 0 && cur->pos[0] == 0)
        advance(cur, 1);
}

/** take_samples - point clip at the data chunk's body, cut to the bytes actually present. */
void take_samples(wav_clip *clip, const wav_cursor &cur)
{
    clip->samples = cur.pos;
    if (clip->chunk.size > cur.left)
        clip->chunk.size = cur.left;
}

/** refuse_encoding - report a tag and width that cannot be played; always -1. */
int refuse_encoding(const wav_clip *clip)
{
    AUDIO_LOG(step, "format tag 0x%04x with %u bits cannot be played\n", unsigned{clip->format_tag},
              unsigned{clip->format.bits_per_sample});
    return -1;
}

/**
 * resolve_encoding - the encoding of the clip's samples from its tag and width. Float samples
 * are 32 or 64 bits and the two logarithmic laws 8 bits; any other width of theirs, and every
 * other tag (ADPCM, GSM, MPEG, ...), is refused here, before the linear width check.
 */
int resolve_encoding(wav_clip *clip)
{
    const uint16_t bits = clip->format.bits_per_sample;
    switch (clip->format_tag) {
    case wav_tag_pcm:
        clip->encoding = wav_encoding_pcm;
        return 0;
    case wav_tag_float:
        clip->encoding = wav_encoding_float;
        return bits == 32 || bits == 64 ? 0 : refuse_encoding(clip);
    case wav_tag_mu_law:
        clip->encoding = wav_encoding_mu_law;
        return bits == 8 ? 0 : refuse_encoding(clip);
    case wav_tag_a_law:
        clip->encoding = wav_encoding_a_law;
        return bits == 8 ? 0 : refuse_encoding(clip);
    default:
        return refuse_encoding(clip);
    }
}

/**
 * check_sample_width - accept 8, 16, 24 or 32-bit linear samples (the other encodings were
 * checked by resolve_encoding) and set bytes_per_sample; -1 otherwise.
 */
int check_sample_width(wav_clip *clip)
{
    const uint16_t bits = clip->format.bits_per_sample;
    if (clip->encoding == wav_encoding_pcm && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        AUDIO_LOG(step, "bit count '%u' not supported\n", unsigned{bits});
        return -1;
    }
    clip->bytes_per_sample = bits / 8u;
    return 0;
}

/** find_data_chunk - walk the chunks after the RIFF header up to the first "data" chunk. */
int find_data_chunk(wav_clip *clip, wav_cursor *cur)
{
    bool have_format = false;
    for (;;) {
        if (read_chunk_header(clip, cur) != 0)
            return -1;
        if (memcmp(clip->chunk.id, "fmt ", 4) == 0) {
            if (read_format(clip, *cur) != 0)
                return -1;
            have_format = true;
        } else if (memcmp(clip->chunk.id, "data", 4) == 0) {
            if (!have_format) {
                AUDIO_LOG(step, "data chunk before fmt chunk\n");
                return -1;
            }
            take_samples(clip, *cur);
            return 0;
        }
        skip_body(clip, cur);
    }
}

} // namespace

/**
 * wav_parse_chunks - the walk: fills clip from the WAV bytes, or reports under
 * "alsa_parse_chunk" and returns -1. Reads only [data, data + len); a negative len counts as
 * fewer than 12 bytes.
 */
int wav_parse_chunks(wav_clip *clip, const uint8_t *data, int32_t len)
{
    if (clip == nullptr) {
        AUDIO_LOG(step, "clip is null\n");
        return -1;
    }
    if (read_riff_header(clip, data, len) != 0)
        return -1;
    wav_cursor cur{data + riff_header_size, static_cast<uint32_t>(len) - riff_header_size};
    if (find_data_chunk(clip, &cur) != 0)
        return -1;
    if (clip->format.channels != 1) {
        // Worded, trailing blank too, as the device maker's library has it; callers match it.
        AUDIO_LOG(step, "channel numbers %d is error \n", int{clip->format.channels});
        return -1;
    }
    if (resolve_encoding(clip) != 0)
        return -1;
    return check_sample_width(clip);
}
