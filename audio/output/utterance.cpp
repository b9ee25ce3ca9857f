// The utterance's bookkeeping: which clip each device frame belongs to, what the device's
// progress starts and ends, each clip's events, what the feed hands over and what a pause keeps.
// The chunks laid out of the clips are utterance_samples.cpp's. Nothing here writes to the
// device.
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

// How long a clip resumed mid-way takes to come up to full level.
constexpr uint32_t resume_fade_us = 5000;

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
