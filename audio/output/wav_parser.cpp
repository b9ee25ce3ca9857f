// The walk over a clip's WAV bytes. Every size in the file is untrusted: each step compares it
// against the bytes still left before it moves, so no forged size can wrap an offset or lead a
// read outside the buffer.
#include "wav_parser.h"

#include "log.h"

#include <cerrno>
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

/** The walk's place in the image: the next byte, where it ends, how it is read. */
struct wav_cursor {
    const wav_reader *reader;
    uint64_t pos;
    uint64_t end;
    uint64_t limit; // the walk gives up (beyond) on a chunk that starts past this
    bool quiet;     // reports nothing: another walk of the same bytes will
    int error;      // a read that failed: its errno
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

/** left_of - the bytes from the cursor to the end. */
uint64_t left_of(const wav_cursor &cur)
{
    return cur.end - cur.pos;
}

/** take - n bytes at the cursor's pos + skip into out; false after a failed read. */
bool take(wav_cursor *cur, uint64_t skip, uint8_t *out, uint32_t n)
{
    int error = 0;
    if (cur->reader->read(cur->reader->self, cur->pos + skip, out, n, &error))
        return true;
    cur->error = error != 0 ? error : EIO;
    return false;
}

/** refuse_riff - the image is no RIFF/WAVE file. */
int refuse_riff(const wav_cursor &cur)
{
    // "error: " twice and "tts" for any WAV, as the device maker's library has it.
    if (!cur.quiet)
        AUDIO_LOG(step, "error: tts parse file is not a riff/wave file\n");
    return wav_walk_refused;
}

/** read_riff_header - check "RIFF" ... "WAVE" and copy the 12 bytes into clip->riff. */
int read_riff_header(wav_clip *clip, wav_cursor *cur)
{
    uint8_t head[riff_header_size];
    if (left_of(*cur) < riff_header_size)
        return refuse_riff(*cur);
    if (!take(cur, 0, head, riff_header_size))
        return wav_walk_unread;
    if (memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0)
        return refuse_riff(*cur);
    memcpy(clip->riff.riff_id, head, 4);
    clip->riff.riff_size = read_le32(head + 4);
    memcpy(clip->riff.wave_id, head + 8, 4);
    cur->pos += riff_header_size;
    return wav_walk_found;
}

/** read_chunk_header - copy the chunk header at the cursor into clip->chunk and step past it. */
int read_chunk_header(wav_clip *clip, wav_cursor *cur)
{
    if (left_of(*cur) < chunk_header_size) {
        if (!cur->quiet)
            AUDIO_LOG(step, "no more data than chunk_header_size left\n");
        return wav_walk_refused;
    }
    uint8_t head[chunk_header_size];
    if (!take(cur, 0, head, chunk_header_size))
        return wav_walk_unread;
    memcpy(clip->chunk.id, head, 4);
    clip->chunk.size = read_le32(head + 4);
    cur->pos += chunk_header_size;
    return wav_walk_found;
}

/**
 * read_format - copy the first 16 bytes at the cursor into clip->format. They are taken whatever
 * size the chunk declares (a short chunk reads on into what follows), but never past the end.
 * An extensible chunk names its samples by the sub-format, which is read only when the chunk
 * declares, and holds, the whole extension; otherwise the tag stays the extensible one.
 */
int read_format(wav_clip *clip, wav_cursor *cur)
{
    const uint64_t left = left_of(*cur);
    if (left < format_record_size) {
        if (!cur->quiet)
            AUDIO_LOG(step, "fmt chunk is truncated\n");
        return wav_walk_refused;
    }
    uint8_t p[extensible_format_size];
    const auto n =
        static_cast<uint32_t>(left < extensible_format_size ? left : extensible_format_size);
    if (!take(cur, 0, p, n))
        return wav_walk_unread;
    clip->format.audio_format = read_le16(p);
    clip->format.channels = read_le16(p + 2);
    clip->format.sample_rate = read_le32(p + 4);
    clip->format.byte_rate = read_le32(p + 8);
    clip->format.block_align = read_le16(p + 12);
    clip->format.bits_per_sample = read_le16(p + 14);
    clip->format_tag = clip->format.audio_format;
    if (clip->format_tag == wav_tag_extensible && clip->chunk.size >= extensible_format_size &&
        n >= extensible_format_size &&
        read_le16(p + extension_size_at) >= extensible_extension_size)
        clip->format_tag = read_le16(p + sub_format_at);
    return wav_walk_found;
}

/**
 * skip_body - step over the body of the chunk just read. A body that reaches past the end
 * leaves nothing, so the next header read refuses. After an odd-sized body the RIFF pad byte is
 * skipped when it is there; writers that leave it out are recognised by the next chunk id,
 * which never starts with a zero byte.
 */
int skip_body(const wav_clip *clip, wav_cursor *cur)
{
    const uint32_t size = clip->chunk.size;
    if (size >= left_of(*cur)) {
        cur->pos = cur->end;
        return wav_walk_found;
    }
    cur->pos += size;
    if ((size & 1u) == 0)
        return wav_walk_found;
    uint8_t pad = 1;
    if (!take(cur, 0, &pad, 1))
        return wav_walk_unread;
    if (pad == 0)
        cur->pos++;
    return wav_walk_found;
}

/** take_samples - note where the data chunk's body begins, its size cut to the bytes present. */
void take_samples(wav_clip *clip, const wav_cursor &cur, uint64_t *body)
{
    *body = cur.pos;
    if (clip->chunk.size > left_of(cur))
        clip->chunk.size = static_cast<uint32_t>(left_of(cur));
}

/** refuse_encoding - report a tag and width that cannot be played; reason is returned. */
int32_t refuse_encoding(const wav_clip *clip, int32_t reason)
{
    AUDIO_LOG(step, "format tag 0x%04x with %u bits cannot be played\n", unsigned{clip->format_tag},
              unsigned{clip->format.bits_per_sample});
    return reason;
}

/**
 * resolve_encoding - the encoding of the clip's samples from its tag and width. Float samples
 * are 32 or 64 bits and the two logarithmic laws 8 bits; any other width of theirs, and every
 * other tag (ADPCM, GSM, MPEG, ...), is refused here, before the linear width check. 0, or the
 * refusal's reason.
 */
int32_t resolve_encoding(wav_clip *clip)
{
    const uint16_t bits = clip->format.bits_per_sample;
    switch (clip->format_tag) {
    case wav_tag_pcm:
        clip->encoding = wav_encoding_pcm;
        return 0;
    case wav_tag_float:
        clip->encoding = wav_encoding_float;
        return bits == 32 || bits == 64 ? 0 : refuse_encoding(clip, wav_refusal_width);
    case wav_tag_mu_law:
        clip->encoding = wav_encoding_mu_law;
        return bits == 8 ? 0 : refuse_encoding(clip, wav_refusal_width);
    case wav_tag_a_law:
        clip->encoding = wav_encoding_a_law;
        return bits == 8 ? 0 : refuse_encoding(clip, wav_refusal_width);
    default:
        return refuse_encoding(clip, wav_refusal_encoding);
    }
}

/**
 * check_sample_width - accept 8, 16, 24 or 32-bit linear samples (the other encodings were
 * checked by resolve_encoding) and set bytes_per_sample. 0, or the refusal's reason.
 */
int32_t check_sample_width(wav_clip *clip)
{
    const uint16_t bits = clip->format.bits_per_sample;
    if (clip->encoding == wav_encoding_pcm && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        AUDIO_LOG(step, "bit count '%u' not supported\n", unsigned{bits});
        return wav_refusal_width;
    }
    clip->bytes_per_sample = bits / 8u;
    return 0;
}

/** find_data_chunk - walk the chunks after the RIFF header up to the first "data" chunk. */
int find_data_chunk(wav_clip *clip, wav_cursor *cur, uint64_t *body)
{
    bool have_format = false;
    for (;;) {
        if (cur->pos > cur->limit)
            return wav_walk_beyond;
        if (const int got = read_chunk_header(clip, cur); got != wav_walk_found)
            return got;
        if (memcmp(clip->chunk.id, "fmt ", 4) == 0) {
            if (const int got = read_format(clip, cur); got != wav_walk_found)
                return got;
            have_format = true;
        } else if (memcmp(clip->chunk.id, "data", 4) == 0) {
            if (!have_format) {
                if (!cur->quiet)
                    AUDIO_LOG(step, "data chunk before fmt chunk\n");
                return wav_walk_refused;
            }
            take_samples(clip, *cur, body);
            return wav_walk_found;
        }
        if (const int got = skip_body(clip, cur); got != wav_walk_found)
            return got;
    }
}

/** read_memory - the reader of a WAV image in memory: self is its first byte. */
bool read_memory(const void *self, uint64_t offset, uint8_t *out, uint32_t n, int *error)
{
    *error = 0;
    memcpy(out, static_cast<const uint8_t *>(self) + offset, n);
    return true;
}

} // namespace

/**
 * wav_walk - the walk up to the samples through reader, filling clip's headers and format: *body
 * is where the data chunk's body begins. quiet: nothing is reported (a walk to come of the same
 * bytes will); limit: a chunk starting beyond it ends the walk as beyond. A wav_walk_end.
 */
int wav_walk(wav_clip *clip, const wav_reader &reader, bool quiet, uint64_t limit, uint64_t *body,
             int *error)
{
    wav_cursor cur{&reader, 0, reader.size, limit, quiet, 0};
    int got = read_riff_header(clip, &cur);
    if (got == wav_walk_found)
        got = find_data_chunk(clip, &cur, body);
    *error = cur.error;
    return got;
}

namespace
{

/**
 * check_clip - the walked clip's channels, encoding and width. 0, or after a report the
 * refusal's reason.
 */
int32_t check_clip(wav_clip *clip)
{
    if (clip->format.channels != 1) {
        // Worded, trailing blank too, as the device maker's library has it; callers match it.
        AUDIO_LOG(step, "channel numbers %d is error \n", int{clip->format.channels});
        return wav_refusal_channels;
    }
    if (const int32_t refused = resolve_encoding(clip); refused != 0)
        return refused;
    return check_sample_width(clip);
}

/**
 * parse_image - the walk of the WAV bytes into clip. 0, or after a report the refusal's reason
 * (wav_refusal_*).
 */
int32_t parse_image(wav_clip *clip, const uint8_t *data, int32_t len)
{
    if (data == nullptr || len < static_cast<int32_t>(riff_header_size)) {
        refuse_riff(wav_cursor{});
        if (data == nullptr)
            return wav_refusal_no_image;
        return len == 0 ? wav_refusal_empty : wav_refusal_malformed;
    }
    const wav_reader reader{read_memory, data, static_cast<uint64_t>(len)};
    uint64_t body = 0;
    int error = 0;
    // Read from memory, the walk refuses or finds: it has no read to fail and no limit.
    if (wav_walk(clip, reader, false, UINT64_MAX, &body, &error) != wav_walk_found)
        return wav_refusal_malformed;
    clip->samples = data + body;
    return check_clip(clip);
}

} // namespace

/**
 * wav_parse_chunks - the walk: fills clip from the WAV bytes, or reports under
 * "alsa_parse_chunk" and returns -1, with *reason (reason may be null) the negative errno that
 * says why (wav_refusal_*). Reads only [data, data + len); a negative len counts as fewer than
 * 12 bytes.
 */
int wav_parse_chunks(wav_clip *clip, const uint8_t *data, int32_t len, int32_t *reason)
{
    int32_t refused = wav_refusal_no_image;
    if (clip == nullptr)
        AUDIO_LOG(step, "clip is null\n");
    else
        refused = parse_image(clip, data, len);
    if (reason != nullptr)
        *reason = refused;
    return refused == 0 ? 0 : -1;
}
