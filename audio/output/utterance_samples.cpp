// The samples the device is given: the chunks laid out of the utterance's clips (the joined ones
// asked for as the one before runs out, a resumed clip faded in), and the device frames from a
// frame on, for a cut's fade. Nothing here writes to the device.
#include "utterance.h"

namespace
{

/**
 * samples_from - where up to frames whole frames of clip c from byte offset on are: *at, and how
 * many are there (fewer, or none, for a stream not read that far yet or released already); a
 * stream that cannot read on answers its negative errno.
 */
int32_t samples_from(const ring_clip &c, uint64_t offset, uint32_t frames, uint32_t file_bytes,
                     const uint8_t **at)
{
    offset += c.skip;
    if (c.stream == nullptr) {
        // A repeated clip's time ends where its next begins: the frames up to there.
        if (c.round != 0) {
            offset %= c.round;
            const uint64_t to_end = (c.round - offset) / file_bytes;
            frames = to_end < frames ? static_cast<uint32_t>(to_end) : frames;
        }
        *at = c.samples + offset;
        return static_cast<int32_t>(frames);
    }
    const uint64_t wanted = uint64_t{frames} * file_bytes;
    const auto asked = static_cast<uint32_t>(wanted < INT32_MAX ? wanted : INT32_MAX);
    const int32_t got = c.stream->read(c.stream->self, offset, asked, at);
    return got < 0 ? got : got / static_cast<int32_t>(file_bytes);
}

/**
 * clip_samples_at - clip c's device frames from frame at on (within it), laid out at out: at
 * most frames, as many as it holds in a row. A stream gives a block at a time and a repeated
 * clip a time at a time, so this reads on until it has them or the clip holds no more.
 */
uint32_t clip_samples_at(const chunk_layout &layout, const ring_clip &c, uint64_t at, uint8_t *out,
                         uint32_t frames)
{
    uint32_t got = 0;
    while (got < frames && at + got < c.first + c.frames) {
        const uint64_t left = c.first + c.frames - at - got;
        const auto wanted = static_cast<uint32_t>(left < frames - got ? left : frames - got);
        const uint8_t *src = nullptr;
        const int32_t n = samples_from(c, (at + got - c.first) * layout.file_bytes, wanted,
                                       layout.file_bytes, &src);
        if (n <= 0)
            break;
        copy_samples(layout, out + size_t{got} * layout.device_bytes, src,
                     static_cast<uint32_t>(n));
        got += static_cast<uint32_t>(n);
    }
    return got;
}

// What a streamed clip keeps behind what was laid into chunks, for a stop's fade: its samples
// are released once this far behind.
constexpr uint64_t stream_keep_bytes = 65536;

/**
 * lay_samples - lay up to n frames of the newest clip, from the cursor on, into out. The frames
 * laid: fewer (none) when a stream has not read that far yet (u->starved) or cannot read on
 * (u->broken).
 */
uint32_t lay_samples(utterance *u, uint8_t *out, uint32_t n)
{
    const chunk_layout &layout = u->ctx.layout;
    const ring_clip &newest = u->ring.clips[u->ring.count - 1];
    const uint8_t *src = nullptr;
    const int32_t got = samples_from(newest, u->ring.cursor, n, layout.file_bytes, &src);
    if (got == clip_stream_end) {
        // A stream of a size not known ahead ends here: so does the clip.
        ring_clip &ending = u->ring.clips[u->ring.count - 1];
        ending.bytes = u->ring.cursor;
        ending.frames = u->ring.cursor / layout.file_bytes;
        u->starved = false;
        return 0;
    }
    if (got <= 0) {
        u->broken = got;
        u->starved = got == 0;
        return 0;
    }
    u->starved = false;
    copy_samples(layout, out, src, static_cast<uint32_t>(got));
    if (u->faded < u->fade_in) {
        fade_from_silence(u->ctx.pcm_format, layout, out, static_cast<uint32_t>(got), u->fade_in,
                          u->faded);
        u->faded += static_cast<uint32_t>(got);
    }
    u->ring.cursor += uint64_t{static_cast<uint32_t>(got)} * layout.file_bytes;
    const uint64_t read_to = newest.skip + u->ring.cursor;
    if (newest.stream != nullptr && read_to > stream_keep_bytes)
        newest.stream->release(newest.stream->self, read_to - stream_keep_bytes);
    return static_cast<uint32_t>(got);
}

} // namespace

/**
 * utterance_samples_at - the device frames from frame from on, laid out for the device: the
 * clips' own samples while they follow each other, for the fade of a cut. The newest clip's go
 * on past what was laid into chunks: a cut may find a chunk's last frames not yet written, and
 * the clip has them all (a stream, as far as it has read).
 */
uint32_t utterance_samples_at(const alsa_play_ctx *ctx, uint64_t from, uint8_t *out,
                              uint32_t frames)
{
    const auto *u = static_cast<const utterance *>(ctx->owner);
    uint32_t got = 0;
    for (uint32_t i = 0; i < u->ring.count && got < frames; i++) {
        const ring_clip &c = u->ring.clips[i];
        // A piece without a frame holds no device frame: the clip after it starts where it is.
        if (c.frames == 0)
            continue;
        const uint64_t at = from + got;
        if (at < c.first || at >= c.first + c.frames) {
            if (got > 0)
                break; // the frames that follow are not this clip's: silence from here
            continue;
        }
        const uint32_t n = clip_samples_at(
            ctx->layout, c, at, out + size_t{got} * ctx->layout.device_bytes, frames - got);
        got += n;
        if (at + n < c.first + c.frames)
            break; // not held (no longer, or not yet), or never: silence from here
    }
    return got;
}

/**
 * fill_from_clips - lay the next chunk's frames into chunk from the ring's newest clip and the
 * joined clips that follow it. A chunk the utterance ends in (or that a clip of another format
 * follows) is padded with silence; one whose next clip is not ready is handed over as far as it
 * goes. *frames is what to write.
 */
fill_end fill_from_clips(utterance *u, uint8_t *chunk, uint32_t *frames)
    TAZU_REQUIRES(tazu::device_lock)
{
    alsa_play_ctx *ctx = &u->ctx;
    const chunk_layout &layout = ctx->layout;
    uint32_t filled = 0;
    // A chunk is begun by any byte of a clip, even a partial sample, and the run's first chunk
    // goes to the device even when its clip has no samples.
    bool begun = !u->written;
    for (;;) {
        // Every clip may have been heard to its end while a joined one was awaited.
        if (u->ring.count > 0 && u->ring.cursor < u->ring.clips[u->ring.count - 1].bytes) {
            const ring_clip &newest = u->ring.clips[u->ring.count - 1];
            const uint64_t left = (newest.bytes - u->ring.cursor) / layout.file_bytes;
            const uint32_t room = layout.frames - filled;
            const auto n = static_cast<uint32_t>(left < room ? left : room);
            begun = true;
            if (n == 0) {
                u->ring.cursor = newest.bytes; // a last partial sample: covered by silence
                continue;
            }
            const uint32_t laid = lay_samples(u, chunk + size_t{filled} * layout.device_bytes, n);
            filled += laid;
            // A stream that ended where its size was not known: the clip after it.
            if (laid == 0 && u->ring.cursor >= u->ring.clips[u->ring.count - 1].bytes)
                continue;
            if (laid == 0) {
                *frames = filled;
                return u->broken != 0 ? fill_end::broken : fill_end::pending;
            }
            if (filled == layout.frames) {
                *frames = filled;
                return fill_end::full;
            }
            continue;
        }
        if (u->ring.count == tazu::max_ring_clips) {
            *frames = filled;
            return fill_end::pending;
        }
        clip_piece piece{};
        const piece_state state = ask_next(u, &piece);
        if (state == piece_state::pending) {
            keep_answer(u, state, piece);
            *frames = filled;
            return fill_end::pending;
        }
        if (state == piece_state::ready) {
            wav_clip clip{};
            if (!parse_handed(u, piece, &clip))
                continue;
            if (same_format(clip, ctx->clip)) {
                ring_push(u, piece, clip, ctx->handed + filled);
                continue;
            }
            u->other_format = true;
            u->deferred = piece;
        }
        // The utterance ends on this device: the rest of a begun chunk is silence, as it
        // always was; a clip that filled its last chunk whole needs none.
        if (begun)
            fill_silence(ctx->pcm_format, layout, chunk + size_t{filled} * layout.device_bytes,
                         layout.frames - filled);
        *frames = begun ? layout.frames : 0;
        return fill_end::last;
    }
}
