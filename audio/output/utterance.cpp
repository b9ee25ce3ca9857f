// The utterance's bookkeeping: which clip each device frame belongs to, what the device's
// progress starts and ends, and the chunks laid out of the clips, the joined ones asked for as the
// one before runs out. Nothing here writes to the device.
#include "utterance.h"

#include "pcm_writer.h"

#include "log.h"

namespace
{

/** ring_started - the ring's word that a clip began, as its STARTED (context: the utterance). */
void ring_started(void *context, const ring_clip &clip)
{
    tell_started(static_cast<utterance *>(context), clip.piece);
}

/** ring_played - the ring's word that a clip was heard to its end, as its ENDED PLAYED. */
void ring_played(void *context, const ring_clip &clip)
{
    tell_ended(static_cast<utterance *>(context), clip.piece, clip_played, 0);
}

/** request_end_of - the client's outcome for how a clip ended. */
request_end request_end_of(clip_outcome outcome, int32_t error)
{
    switch (outcome) {
    case clip_played:
        return {TAZU_M_AUDIO_OUTCOME_PLAYED, 0};
    case clip_interrupted:
        return {TAZU_M_AUDIO_OUTCOME_INTERRUPTED, 0};
    case clip_refused:
        return {TAZU_M_AUDIO_OUTCOME_REFUSED, error};
    case clip_load_failed:
        return {TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, error};
    case clip_conversion_failed:
        return {TAZU_M_AUDIO_OUTCOME_CONVERSION_FAILED, 0};
    case clip_device_failed:
        break;
    }
    return {TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED, error};
}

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

// How long a clip resumed mid-way takes to come up to full level.
constexpr uint32_t resume_fade_us = 5000;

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

/** tell_started - a clip's first frames were accepted: its STARTED. */
void tell_started(const utterance *u, const clip_piece &piece)
{
    if (u->events != nullptr)
        events_push(u->events, piece.id, piece.type, TAZU_M_AUDIO_EVENT_STARTED,
                    request_end{TAZU_M_AUDIO_OUTCOME_NONE, 0});
}

/**
 * piece_ended - a clip ends so: its ENDED is queued (events null: nobody's), then its bytes are
 * given back; nothing of it is read after this.
 */
void piece_ended(event_channel *events, const clip_piece &piece, clip_outcome outcome,
                 int32_t error)
{
    if (events != nullptr)
        events_push(events, piece.id, piece.type, TAZU_M_AUDIO_EVENT_ENDED,
                    request_end_of(outcome, error));
    if (piece.release != nullptr)
        piece.release(piece.self);
}

/**
 * tell_ended - a clip of the utterance ends so. One stopped that is not before the request that
 * took the device over stops the utterance.
 */
void tell_ended(utterance *u, const clip_piece &piece, clip_outcome outcome, int32_t error)
{
    if (outcome == clip_interrupted && (u->took_over_id == 0 || piece.id >= u->took_over_id))
        u->stopped = true;
    piece_ended(u->events, piece, outcome, error);
}

/** ask_next - what the feed has to follow the newest clip; a stashed answer comes first. */
piece_state ask_next(utterance *u, clip_piece *piece)
{
    if (u->stashed) {
        u->stashed = false;
        *piece = u->stash;
        return u->stash_state;
    }
    if (clip_stop_requested(&u->ctx) || u->feed == nullptr || u->feed->next == nullptr)
        return piece_state::none;
    return u->feed->next(u->feed->self, piece);
}

/**
 * ask_urgent - the request that stopped the utterance, when the feed has it ready to follow the
 * stop at once: it takes the device over, and the stopped clips before it no longer stop the
 * utterance when they end.
 */
piece_state ask_urgent(utterance *u, clip_piece *piece)
{
    if (u->feed == nullptr || u->feed->urgent == nullptr)
        return piece_state::none;
    const piece_state state = u->feed->urgent(u->feed->self, piece);
    if (state == piece_state::ready) {
        u->took_over_id = piece->id;
        u->stopped = false;
    }
    return state;
}

/** keep_answer - keep what the feed answered for the fill of the next chunk. */
void keep_answer(utterance *u, piece_state state, const clip_piece &piece)
{
    u->stashed = true;
    u->stash_state = state;
    u->stash = piece;
}

/**
 * parse_handed - walk the WAV bytes of a clip the feed handed over; false after the walk's
 * reports when they are refused, the clip then told as refused.
 */
bool parse_handed(utterance *u, const clip_piece &piece, wav_clip *clip)
{
    int32_t refused = 0;
    if (wav_parse_chunks(clip, piece.data, piece.len, &refused) == 0)
        return true;
    AUDIO_LOG(play_step, "parse_chunk_by_data failed\n");
    tell_ended(u, piece, clip_refused, refused);
    return false;
}

/** same_format - whether two clips' samples may follow each other in one device's ring. */
bool same_format(const wav_clip &a, const wav_clip &b)
{
    return a.encoding == b.encoding && a.bytes_per_sample == b.bytes_per_sample &&
           a.format.sample_rate == b.format.sample_rate && a.format.channels == b.format.channels;
}

/** ring_push - the frames of piece (walked into clip) follow in the ring from device frame first
 * on. */
void ring_push(utterance *u, const clip_piece &piece, const wav_clip &clip, uint64_t first)
{
    const clip_stream *stream = piece.stream;
    const uint32_t file_bytes = u->ctx.layout.file_bytes;
    const bool repeated = stream == nullptr && piece.repeat != 0 && file_bytes != 0;
    const uint64_t whole = stream != nullptr
                               ? stream->size
                               : repeated_bytes(clip.chunk.size, file_bytes, piece.repeat);
    const uint64_t round = repeated ? clip.chunk.size / file_bytes * file_bytes : 0;
    // Resumed after a pause: the bytes heard before it are not played again.
    const uint64_t skip = piece.from < whole ? piece.from : whole;
    const uint64_t bytes = whole - skip;
    ring_add(&u->ring,
             ring_clip{piece, clip.samples, stream, bytes, first,
                       file_bytes == 0 ? 0 : bytes / file_bytes, piece.started, round, skip});
    if (skip > 0) {
        u->fade_in = static_cast<uint32_t>(uint64_t{u->ctx.limits.rate} * resume_fade_us / 1000000);
        u->faded = 0;
    }
}

/**
 * ring_end_all - every clip in the ring, and any handed over but not played, ends as told, oldest
 * first. After a stop the feed is told, so that what was to follow of the utterance ends next.
 */
void ring_end_all(utterance *u, clip_outcome outcome, int32_t error)
{
    for (uint32_t i = 0; i < u->ring.count; i++) {
        // A clip heard to its end was started, whether or not a look saw it begin.
        if (outcome == clip_played && !u->ring.clips[i].started)
            tell_started(u, u->ring.clips[i].piece);
        tell_ended(u, u->ring.clips[i].piece, outcome, error);
    }
    u->ring.count = 0;
    if (u->stashed && u->stash_state == piece_state::ready)
        tell_ended(u, u->stash, outcome == clip_played ? clip_interrupted : outcome, error);
    u->stashed = false;
    if (u->other_format && outcome != clip_played && !u->deferred_urgent) {
        u->other_format = false;
        tell_ended(u, u->deferred, outcome, error);
    }
    if (outcome == clip_interrupted && u->feed != nullptr && u->feed->stopped != nullptr)
        u->feed->stopped(u->feed->self);
}

/**
 * keep_for_later - piece goes to the feed's rest, to be played again where it is to resume. The
 * rest holds every clip an utterance can have at once.
 */
void keep_for_later(utterance *u, const clip_piece &piece)
{
    utterance_rest *rest = u->feed->rest;
    rest->clips[rest->count++] = piece;
}

/**
 * ring_keep_rest - a pause, with the device heard to frame heard_to: the clips heard to their end
 * end as played; the one it stopped and those after it, and any handed over but not laid yet, go
 * to the feed's rest, none ended, each to resume where it was heard to.
 */
void ring_keep_rest(utterance *u, uint64_t heard_to)
{
    static_assert(tazu::max_rest_clips >= tazu::max_ring_clips + 2,
                  "the ring's clips, a stashed one and a deferred one");
    u->feed->rest->count = 0;
    const uint32_t file_bytes = u->ctx.layout.file_bytes;
    for (uint32_t i = 0; i < u->ring.count; i++) {
        const ring_clip &c = u->ring.clips[i];
        const bool heard = c.frames == 0 ? c.first < heard_to : c.first + c.frames <= heard_to;
        if (heard) {
            if (!c.started)
                tell_started(u, c.piece);
            tell_ended(u, c.piece, clip_played, 0);
            continue;
        }
        clip_piece piece = c.piece;
        piece.from = c.skip + (heard_to > c.first ? (heard_to - c.first) * file_bytes : 0);
        piece.started = c.started;
        keep_for_later(u, piece);
    }
    u->ring.count = 0;
    if (u->stashed && u->stash_state == piece_state::ready)
        keep_for_later(u, u->stash);
    u->stashed = false;
    if (u->other_format) {
        keep_for_later(u, u->deferred);
        u->other_format = false;
        u->deferred_urgent = false;
    }
    u->paused = true;
}

/**
 * note_started - once a chunk has gone to the device (or some of it, when a stop came first):
 * the clips it began have started.
 */
void note_started(utterance *u)
{
    ring_begin(&u->ring, u->ctx.handed, ring_started, u);
}

/**
 * utterance_progress - after each write and wait: clips the device has played to their end
 * (from its delay) have ended. The newest clip ends with the device's run (its drain, or a
 * clip that follows), unless the device plays on with silence while the next is awaited.
 */
void utterance_progress(alsa_play_ctx *ctx)
{
    auto *u = static_cast<utterance *>(ctx->owner);
    // Silence written while a joined clip is awaited begins no clip, but it may complete the
    // hand-over of those before an empty one.
    note_started(u);
    // A lone clip ends with its run: the common case asks the device nothing here.
    if (u->ring.count < 2 && !u->awaiting)
        return;
    const int64_t delay = writer_delay(ctx);
    if (delay < 0 || static_cast<uint64_t>(delay) > ctx->handed)
        return;
    const uint64_t heard = ctx->handed - static_cast<uint64_t>(delay);
    const bool newest_done = u->awaiting && u->ring.count > 0 &&
                             u->ring.cursor >= u->ring.clips[u->ring.count - 1].bytes;
    ring_heard(&u->ring, heard, newest_done, ring_played, u);
}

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
