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

/** read_riff_header - check "RIFF" ... "WAVE" and copy the 12 bytes into ctx->riff. */
int read_riff_header(alsa_play_ctx *ctx, const uint8_t *data, int32_t len)
{
    if (data == nullptr || len < static_cast<int32_t>(riff_header_size) ||
        memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) {
        AUDIO_LOG(step, "error: tts parse file is not a riff/wave file\n");
        return -1;
    }
    memcpy(ctx->riff.riff_id, data, 4);
    ctx->riff.riff_size = read_le32(data + 4);
    memcpy(ctx->riff.wave_id, data + 8, 4);
    return 0;
}

/** read_chunk_header - copy the chunk header at the cursor into ctx->chunk and step past it. */
int read_chunk_header(alsa_play_ctx *ctx, wav_cursor *cur)
{
    if (cur->left < chunk_header_size) {
        AUDIO_LOG(step, "no more data than chunk_header_size left\n");
        return -1;
    }
    memcpy(ctx->chunk.id, cur->pos, 4);
    ctx->chunk.size = read_le32(cur->pos + 4);
    advance(cur, chunk_header_size);
    return 0;
}

/**
 * read_format - copy the first 16 bytes at the cursor into ctx->format. They are taken whatever
 * size the chunk declares (a short chunk reads on into what follows), but never past the end.
 */
int read_format(alsa_play_ctx *ctx, const wav_cursor &cur)
{
    if (cur.left < format_record_size) {
        AUDIO_LOG(step, "fmt chunk is truncated\n");
        return -1;
    }
    const uint8_t *p = cur.pos;
    ctx->format.audio_format = read_le16(p);
    ctx->format.channels = read_le16(p + 2);
    ctx->format.sample_rate = read_le32(p + 4);
    ctx->format.byte_rate = read_le32(p + 8);
    ctx->format.block_align = read_le16(p + 12);
    ctx->format.bits_per_sample = read_le16(p + 14);
    return 0;
}

/**
 * skip_body - step over the body of the chunk just read. A body that reaches past the end
 * leaves nothing, so the next header read refuses. After an odd-sized body the RIFF pad byte is
 * skipped when it is there; writers that leave it out are recognised by the next chunk id,
 * which never starts with a zero byte.
 */
void skip_body(const alsa_play_ctx *ctx, wav_cursor *cur)
{
    const uint32_t size = ctx->chunk.size;
    if (size >= cur->left) {
        advance(cur, cur->left);
        return;
    }
    advance(cur, size);
    if ((size & 1u) != 0 && cur->pos[0] == 0)
        advance(cur, 1);
}

/** take_samples - point ctx at the data chunk's body, cut to the bytes actually present. */
void take_samples(alsa_play_ctx *ctx, const wav_cursor &cur)
{
    ctx->samples = cur.pos;
    if (ctx->chunk.size > cur.left)
        ctx->chunk.size = cur.left;
}

/** choose_pcm_format - the ALSA format for the sample width, or -1 after a report. */
int choose_pcm_format(alsa_play_ctx *ctx)
{
    const wav_format &f = ctx->format;
    ctx->bytes_per_sample = f.bits_per_sample / 8u;
    switch (f.bits_per_sample) {
    case 8:
        ctx->pcm_format = SND_PCM_FORMAT_U8;
        return 0;
    case 16:
        ctx->pcm_format = SND_PCM_FORMAT_S16_LE;
        return 0;
    case 24:
        // Only a block of 6 bytes marks packed 3-byte samples; other 24-bit files are taken as
        // samples in 4-byte containers, which the playback lays out for the device.
        ctx->pcm_format = f.block_align == 6 ? SND_PCM_FORMAT_S24_3LE : SND_PCM_FORMAT_S24_LE;
        return 0;
    case 32:
        ctx->pcm_format = SND_PCM_FORMAT_S32_LE;
        return 0;
    default:
        AUDIO_LOG(step, "bit count '%u' not supported\n", unsigned{f.bits_per_sample});
        return -1;
    }
}

/** find_data_chunk - walk the chunks after the RIFF header up to the first "data" chunk. */
int find_data_chunk(alsa_play_ctx *ctx, wav_cursor *cur)
{
    bool have_format = false;
    for (;;) {
        if (read_chunk_header(ctx, cur) != 0)
            return -1;
        if (memcmp(ctx->chunk.id, "fmt ", 4) == 0) {
            if (read_format(ctx, *cur) != 0)
                return -1;
            have_format = true;
        } else if (memcmp(ctx->chunk.id, "data", 4) == 0) {
            if (!have_format) {
                AUDIO_LOG(step, "data chunk before fmt chunk\n");
                return -1;
            }
            take_samples(ctx, *cur);
            return 0;
        }
        skip_body(ctx, cur);
    }
}

} // namespace

int wav_parse_chunks(alsa_play_ctx *ctx, const uint8_t *data, int32_t len)
{
    if (ctx == nullptr) {
        AUDIO_LOG(step, "ctx is null\n");
        return -1;
    }
    if (read_riff_header(ctx, data, len) != 0)
        return -1;
    wav_cursor cur{data + riff_header_size, static_cast<uint32_t>(len) - riff_header_size};
    if (find_data_chunk(ctx, &cur) != 0)
        return -1;
    if (ctx->format.channels != 1) {
        AUDIO_LOG(step, "channel numbers %d is error \n", int{ctx->format.channels});
        return -1;
    }
    return choose_pcm_format(ctx);
}
