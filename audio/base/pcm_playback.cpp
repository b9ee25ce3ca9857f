// Playing an utterance: the clip play is given and those that the observer joins to it. Clips of
// one format follow each other in the device's ring without a gap; a clip of another format
// has the device played out, closed and set up again for it. How each clip starts and ends is
// told to the observer on the playing thread as it happens.
#include "audio_base_option.h"
#include "clip_ring.h"
#include "output_state.h"
#include "pcm_clip.h"
#include "pcm_device.h"
#include "pcm_writer.h"

#include "log.h"
#include "mutex_guard.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

constexpr const char *play_step = "audio_play";
constexpr const char *sample_step = "alsa_play_sample";
// While a joined clip is still being prepared the device is kept this far ahead, with silence
// one period at a time: enough to ride out a wake-up late on a loaded machine, and little
// enough that the clip, once ready, is heard soon after.
constexpr uint32_t pending_lead_us = 20000;
// How long a file's reader may bring nothing before the clip is ended as unreadable.
constexpr long reader_stall_ms = 10000;
// How long a look for a joined clip sleeps while no device is open.
constexpr int closed_wait_ms = 2;

struct buffer_freer {
    void operator()(uint8_t *buffer) const { free(buffer); }
};
using buffer_ptr = std::unique_ptr<uint8_t[], buffer_freer>;

/**
 * One utterance on the device that plays it: the clips in the ring, oldest first (the newest
 * is the one being laid into chunks, cursor bytes of it so far), and what the observer handed
 * over that cannot be played yet: a clip asked for while the ring had no room for it
 * (stashed), or one of another format, which waits for the device to be set up again.
 */
struct utterance {
    clip_observer *observer; // who hears how the clips start and end (null: nobody)
    alsa_play_ctx ctx;
    clip_ring ring;
    bool stashed;
    piece_state stash_state;
    clip_piece stash;
    bool other_format;
    clip_piece deferred;
    bool deferred_urgent; // the deferred clip is a NOW request's: it plays after a stop too
    bool written;         // a chunk went to this run's device
    bool awaiting;        // the newest clip is all handed and the device plays on with silence
    bool starved;   // the newest clip's samples are not read yet: the device plays on with silence
    int32_t broken; // the newest clip's samples could not be read on: the error
};

/** tell_started - the observer hears that a clip's first frames were accepted. */
void tell_started(clip_observer *observer, void *token)
{
    if (observer != nullptr && observer->started != nullptr)
        observer->started(observer->context, token);
}

/** tell_ended - the observer hears how a clip ended; the clip play was called with is noted. */
void tell_ended(clip_observer *observer, void *token, clip_outcome outcome, int32_t error)
{
    if (observer == nullptr)
        return;
    if (token == nullptr) {
        observer->outcome = outcome;
        observer->error = error;
    }
    if (observer->ended != nullptr)
        observer->ended(observer->context, token, outcome, error);
}

/** ring_started - the ring's word that a clip began, to the observer (context). */
void ring_started(void *context, void *token)
{
    tell_started(static_cast<clip_observer *>(context), token);
}

/** ring_played - the ring's word that a clip was heard to its end, to the observer (context). */
void ring_played(void *context, void *token)
{
    tell_ended(static_cast<clip_observer *>(context), token, clip_played, 0);
}

/** ask_next - what the observer has to follow the newest clip; a stashed answer comes first. */
piece_state ask_next(utterance *u, clip_piece *piece)
{
    if (u->stashed) {
        u->stashed = false;
        *piece = u->stash;
        return u->stash_state;
    }
    if (clip_stop_requested(&u->ctx) || u->observer == nullptr || u->observer->next == nullptr)
        return piece_state::none;
    return u->observer->next(u->observer->context, piece);
}

/** keep_answer - keep what the observer answered for the fill of the next chunk. */
void keep_answer(utterance *u, piece_state state, const clip_piece &piece)
{
    u->stashed = true;
    u->stash_state = state;
    u->stash = piece;
}

/**
 * parse_handed - walk the WAV bytes of a clip the observer handed over; false after the walk's
 * reports when they are refused, the clip then told as refused.
 */
bool parse_handed(const utterance *u, const clip_piece &piece, wav_clip *clip)
{
    if (wav_parse_chunks(clip, piece.data, piece.len) == 0)
        return true;
    AUDIO_LOG(play_step, "parse_chunk_by_data failed\n");
    tell_ended(u->observer, piece.token, clip_refused, 0);
    return false;
}

/**
 * wait_toward - wait until the device, holding delay frames, would hold target frames (at most
 * 20 ms), ended early by a stop or a wake-up.
 */
void wait_toward(alsa_play_ctx *ctx, uint64_t delay, uint64_t target)
    TAZU_REQUIRES(tazu::device_lock)
{
    const uint64_t over = delay > target ? delay - target : 0;
    const uint64_t ms = ctx->limits.rate == 0 ? 1 : over * 1000 / ctx->limits.rate + 1;
    writer_wait(ctx, static_cast<int>(ms < 20 ? ms : 20));
}

/** same_format - whether two clips' samples may follow each other in one device's ring. */
bool same_format(const wav_clip &a, const wav_clip &b)
{
    return a.encoding == b.encoding && a.bytes_per_sample == b.bytes_per_sample &&
           a.format.sample_rate == b.format.sample_rate && a.format.channels == b.format.channels;
}

/** ring_push - the clip's frames follow in the ring from device frame first on. */
void ring_push(utterance *u, void *token, const wav_clip &clip, uint64_t first)
{
    clip_observer *observer = u->observer;
    const clip_stream *stream = observer != nullptr && observer->stream != nullptr
                                    ? observer->stream(observer->context, token)
                                    : nullptr;
    const uint64_t bytes = stream != nullptr ? stream->size : clip.chunk.size;
    const uint32_t file_bytes = u->ctx.layout.file_bytes;
    ring_add(&u->ring, ring_clip{token, clip.samples, stream, bytes, first,
                                 file_bytes == 0 ? 0 : bytes / file_bytes, false});
}

/** ring_end_all - every clip in the ring, and any handed over but not played, ends as told. */
void ring_end_all(utterance *u, clip_outcome outcome, int32_t error)
{
    for (uint32_t i = 0; i < u->ring.count; i++) {
        // A clip heard to its end was started, whether or not a look saw it begin.
        if (outcome == clip_played && !u->ring.clips[i].started)
            tell_started(u->observer, u->ring.clips[i].token);
        tell_ended(u->observer, u->ring.clips[i].token, outcome, error);
    }
    u->ring.count = 0;
    if (u->stashed && u->stash_state == piece_state::ready)
        tell_ended(u->observer, u->stash.token, outcome == clip_played ? clip_interrupted : outcome,
                   error);
    u->stashed = false;
    if (u->other_format && outcome != clip_played && !u->deferred_urgent) {
        u->other_format = false;
        tell_ended(u->observer, u->deferred.token, outcome, error);
    }
}

/**
 * note_started - once a chunk has gone to the device (or some of it, when a stop came first):
 * the clips it began have started.
 */
void note_started(utterance *u)
{
    ring_begin(&u->ring, u->ctx.handed, ring_started, u->observer);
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
    ring_heard(&u->ring, heard, newest_done, ring_played, u->observer);
}

/**
 * samples_from - where up to frames whole frames of clip c from byte offset on are: *at, and how
 * many are there (fewer, or none, for a stream not read that far yet or released already).
 */
uint32_t samples_from(const ring_clip &c, uint64_t offset, uint32_t frames, uint32_t file_bytes,
                      const uint8_t **at)
{
    if (c.stream == nullptr) {
        *at = c.samples + offset;
        return frames;
    }
    const uint64_t wanted = uint64_t{frames} * file_bytes;
    const auto asked = static_cast<uint32_t>(wanted < UINT32_MAX ? wanted : UINT32_MAX);
    return c.stream->peek(c.stream->self, offset, asked, at) / file_bytes;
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
    const chunk_layout &layout = ctx->layout;
    uint32_t got = 0;
    for (uint32_t i = 0; i < u->ring.count && got < frames; i++) {
        const ring_clip &c = u->ring.clips[i];
        const uint64_t at = from + got;
        if (at < c.first || at >= c.first + c.frames) {
            if (got > 0)
                break; // the frames that follow are not this clip's: silence from here
            continue;
        }
        const uint64_t left = c.first + c.frames - at;
        auto n = static_cast<uint32_t>(left < frames - got ? left : frames - got);
        const uint8_t *src = nullptr;
        n = samples_from(c, (at - c.first) * layout.file_bytes, n, layout.file_bytes, &src);
        if (n == 0)
            break; // no longer held: silence from here
        copy_samples(layout, out + size_t{got} * layout.device_bytes, src, n);
        got += n;
    }
    return got;
}

/** What ended the filling of a chunk. */
enum class fill_end { full, pending, last, broken };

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
    const uint32_t got = samples_from(newest, u->ring.cursor, n, layout.file_bytes, &src);
    if (got == 0) {
        const int32_t error = newest.stream->failed(newest.stream->self);
        u->broken = error;
        u->starved = error == 0;
        return 0;
    }
    u->starved = false;
    copy_samples(layout, out, src, got);
    u->ring.cursor += uint64_t{got} * layout.file_bytes;
    if (newest.stream != nullptr && u->ring.cursor > stream_keep_bytes)
        newest.stream->release(newest.stream->self, u->ring.cursor - stream_keep_bytes);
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
                ring_push(u, piece.token, clip, ctx->handed + filled);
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

/**
 * pad_until_ready - while the next joined clip is not ready: keep the device pending_lead_us ahead
 * with silence, a period at a time, until the observer has the clip or says none follows (its
 * answer is stashed for the next fill). A device not yet started is started, so the clips
 * handed so far are heard now.
 */
write_end pad_until_ready(utterance *u, uint8_t *scratch, int *error)
    TAZU_REQUIRES(tazu::device_lock)
{
    alsa_play_ctx *ctx = &u->ctx;
    snd_pcm_t *pcm = ctx->pcm.get();
    const uint32_t period =
        ctx->limits.period_frames > 0 && ctx->limits.period_frames < ctx->layout.frames
            ? ctx->limits.period_frames
            : ctx->layout.frames;
    const uint64_t lead = uint64_t{ctx->limits.rate} * pending_lead_us / 1000000 + period;
    for (;;) {
        if (clip_stop_requested(&u->ctx))
            return write_end::interrupted;
        // Silence plays, no clip: whoever waits for the device lock (a volume call) goes now.
        tazu::device_lock_lend();
        utterance_progress(ctx);
        if (u->ring.count < tazu::max_ring_clips) {
            clip_piece piece{};
            const piece_state state = ask_next(u, &piece);
            if (state != piece_state::pending) {
                keep_answer(u, state, piece);
                u->awaiting = false;
                return write_end::written;
            }
        }
        u->awaiting = true;
        if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED && ctx->handed > 0)
            snd_pcm_start(pcm);
        const int64_t delay = writer_delay(ctx);
        if (delay >= 0 && static_cast<uint64_t>(delay) > lead) {
            wait_toward(ctx, static_cast<uint64_t>(delay), lead);
            continue;
        }
        fill_silence(ctx->pcm_format, ctx->layout, scratch, period);
        const write_end end = write_frames(ctx, scratch, period, error);
        if (end != write_end::written) {
            u->awaiting = false;
            return end;
        }
    }
}

/**
 * await_reader - while a file's reader is behind the clip that plays: wait for it, never
 * writing anything in between, so the device receives the file's bytes and nothing else (a
 * device that runs dry meanwhile underruns, as it would for any late writer). The read-ahead
 * makes this rare: it is the start of a file, or storage stalled longer than it covers. A
 * reader that brings nothing for reader_stall_ms ends the clip as a read error.
 */
write_end await_reader(utterance *u) TAZU_REQUIRES(tazu::device_lock)
{
    alsa_play_ctx *ctx = &u->ctx;
    const ring_clip &newest = u->ring.clips[u->ring.count - 1];
    const clip_stream *stream = newest.stream;
    const timespec deadline = tazu::monotonic_deadline(reader_stall_ms);
    for (;;) {
        if (clip_stop_requested(&u->ctx))
            return write_end::interrupted;
        const uint8_t *at = nullptr;
        if (stream->peek(stream->self, u->ring.cursor, 1, &at) > 0 ||
            stream->failed(stream->self) != 0) {
            u->starved = false;
            return write_end::written;
        }
        if (tazu::ns_until(deadline) <= 0) {
            u->starved = false;
            u->broken = -ETIMEDOUT;
            return write_end::unread;
        }
        tazu::device_lock_lend();
        writer_wait(ctx, 5);
        utterance_progress(ctx);
    }
}

/**
 * await_late_join - the utterance's last chunk is written: until the device has all but a period of
 * it left to play, a request joined meanwhile still follows (*more, its answer stashed for the next
 * fill), after the silence the last chunk was padded with. The newest clip still ends with the run.
 */
write_end await_late_join(utterance *u, bool *more) TAZU_REQUIRES(tazu::device_lock)
{
    alsa_play_ctx *ctx = &u->ctx;
    const uint64_t period = ctx->limits.period_frames;
    for (;;) {
        if (clip_stop_requested(&u->ctx))
            return write_end::interrupted;
        utterance_progress(ctx);
        if (u->ring.count < tazu::max_ring_clips) {
            clip_piece piece{};
            const piece_state state = ask_next(u, &piece);
            if (state != piece_state::none) {
                keep_answer(u, state, piece);
                *more = true;
                return write_end::written;
            }
        }
        const int64_t delay = writer_delay(ctx);
        if (delay < 0 || static_cast<uint64_t>(delay) <= period)
            return write_end::written;
        // Not lent: the clip still plays, and a volume call waits for it.
        wait_toward(ctx, static_cast<uint64_t>(delay), period);
    }
}

/**
 * write_clips - hand the ring's clips to the device in chunks, joined clips of the same format
 * following without a gap, and let the device play out where the utterance ends on it. Between
 * two clips, whoever waits for the device lock goes first.
 */
write_end write_clips(utterance *u, uint8_t *chunk, int *error) TAZU_REQUIRES(tazu::device_lock)
{
    alsa_play_ctx *ctx = &u->ctx;
    for (;;) {
        if (clip_stop_requested(&u->ctx))
            return write_end::interrupted;
        const uint32_t clips_before = u->ring.count;
        const void *newest_before =
            u->ring.count > 0 ? u->ring.clips[u->ring.count - 1].token : nullptr;
        uint32_t frames = 0;
        const fill_end fill = fill_from_clips(u, chunk, &frames);
        if (frames > 0) {
            const write_end end = write_frames(ctx, chunk, frames, error);
            u->written = true;
            if (end != write_end::failed)
                note_started(u);
            if (end != write_end::written)
                return end;
        }
        if (u->ring.count != clips_before ||
            (u->ring.count > 0 && u->ring.clips[u->ring.count - 1].token != newest_before))
            tazu::device_lock_lend();
        if (fill == fill_end::last && !u->other_format) {
            bool more = false;
            const write_end end = await_late_join(u, &more);
            if (end != write_end::written)
                return end;
            if (more)
                continue;
        }
        if (fill == fill_end::last)
            break;
        if (fill == fill_end::broken)
            return write_end::unread;
        if (fill == fill_end::pending && u->starved) {
            const write_end end = await_reader(u);
            if (end != write_end::written)
                return end;
        } else if (fill == fill_end::pending) {
            const write_end end = pad_until_ready(u, chunk, error);
            if (end != write_end::written)
                return end;
        }
    }
    return play_out(ctx);
}

/**
 * finish_run - end the clips of a device run as its writing ended: cut with a fade on an
 * interrupt, played, or failed. The device is dropped or drained; it is closed by the caller.
 */
void finish_run(utterance *u, write_end end, int error, uint8_t *chunk)
    TAZU_REQUIRES(tazu::device_lock)
{
    alsa_play_ctx *ctx = &u->ctx;
    switch (end) {
    case write_end::interrupted:
        tazu::output_interrupt_take();
        cut_clip(ctx, chunk);
        ring_end_all(u, clip_interrupted, 0);
        break;
    case write_end::written:
        ring_end_all(u, clip_played, 0);
        break;
    case write_end::unread:
        // The file failed or became shorter while it played: it ends where its bytes end.
        AUDIO_LOG(sample_step, "file read failed while playing: %s\n", strerror(-u->broken));
        end_clip_early(ctx, chunk);
        if (u->ring.count > 0) {
            const ring_clip broken = u->ring.clips[--u->ring.count];
            ring_end_all(u, clip_played, 0);
            if (!broken.started)
                tell_started(u->observer, broken.token);
            tell_ended(u->observer, broken.token, clip_load_failed, u->broken);
        }
        u->broken = 0;
        break;
    case write_end::failed:
        if (error == 0) {
            // All was written but the drain hung: the device failed to play the clip out.
            ring_end_all(u, clip_device_failed, -ETIMEDOUT);
            break;
        }
        AUDIO_LOG(sample_step, "snd pcm write error: %d\n", error);
        ring_end_all(u, clip_device_failed, error);
        // A hung drain after a write error changes nothing: that error stays the one told.
        drain_bounded(ctx);
        break;
    }
}

/**
 * follow_with_urgent - after this thread's own stop (not an interrupt): the request that stopped
 * the utterance, handed over by the observer, follows the stop's fade at once on the same device
 * when it has the same format; the stopped clips end interrupted. True when the run goes on with
 * it; false to cut the run, a request of another format then waiting for the device to be set up
 * again.
 */
bool follow_with_urgent(utterance *u, uint8_t *chunk) TAZU_REQUIRES(tazu::device_lock)
{
    alsa_play_ctx *ctx = &u->ctx;
    if (tazu::output_interrupt_pending() || u->observer == nullptr ||
        u->observer->urgent == nullptr)
        return false;
    clip_piece piece{};
    if (u->observer->urgent(u->observer->context, &piece) != piece_state::ready)
        return false;
    // A joined clip of another format that waited for the device to be set up again was part
    // of the stopped utterance: it ends with it, before the urgent clip takes its place.
    if (u->other_format && !u->deferred_urgent) {
        u->other_format = false;
        tell_ended(u->observer, u->deferred.token, clip_interrupted, 0);
    }
    wav_clip clip{};
    if (!parse_handed(u, piece, &clip))
        return false;
    if (!same_format(clip, ctx->clip) || !fade_and_go_on(ctx, chunk)) {
        u->other_format = true;
        u->deferred_urgent = true;
        u->deferred = piece;
        return false;
    }
    ring_end_all(u, clip_interrupted, 0);
    ring_push(u, piece.token, clip, ctx->handed);
    return true;
}

/**
 * play_run - play the clips of one format that start with the one the device was set up for.
 * 0, or -1 after a report when the chunk buffer cannot be had (the clip is then told as
 * failed). *end says how the writing ended.
 */
int play_run(utterance *u, void *token, write_end *end) TAZU_REQUIRES(tazu::device_lock)
{
    alsa_play_ctx *ctx = &u->ctx;
    // Zeroed once, so no chunk ever carries memory that was never written.
    buffer_ptr chunk(static_cast<uint8_t *>(calloc(ctx->layout.chunk_bytes, 1)));
    if (!chunk) {
        // A capital F, as the device maker's library has it; callers match this text.
        AUDIO_LOG(sample_step, "Failed to allocate playback buffer\n");
        tell_ended(u->observer, token, clip_device_failed, -ENOMEM);
        AUDIO_LOG(play_step, "parse_sample_by_data failed\n");
        *end = write_end::failed;
        return -1;
    }
    ctx->progress = utterance_progress;
    ctx->samples_at = utterance_samples_at;
    ctx->owner = u;
    writer_start(ctx);
    ring_push(u, token, ctx->clip, 0);
    int error = 0;
    *end = write_clips(u, chunk.get(), &error);
    while (*end == write_end::interrupted && follow_with_urgent(u, chunk.get()))
        *end = write_clips(u, chunk.get(), &error);
    finish_run(u, *end, error, chunk.get());
    return 0;
}

/**
 * set_up_device - open and configure the device for a clip into u->ctx; the device of the run
 * before is closed first. 0, or -1 after a report, with the clip told as refused or failed.
 */
int set_up_device(utterance *u, const clip_piece &piece) TAZU_REQUIRES(tazu::device_lock)
{
    u->ctx = alsa_play_ctx{};
    u->ctx.stop = u->observer != nullptr ? u->observer->stop : nullptr;
    const uint32_t period_frames = tazu::output_settings().period_size;
    const uint32_t buffer_frames = tazu::output_settings().buffer_size;
    setup_failed(&u->ctx, clip_device_failed, 0);
    if (alsa_parse_chunk(&u->ctx, piece.data, piece.len, period_frames, buffer_frames) != 0) {
        AUDIO_LOG(play_step, "parse_chunk_by_data failed\n");
        tell_ended(u->observer, piece.token, u->ctx.setup_outcome, u->ctx.setup_error);
        return -1;
    }
    return 0;
}

/**
 * next_without_device - the clip that follows, once none of the utterance's is on a device:
 * waits for one not yet ready. False when the utterance ends.
 */
bool next_without_device(utterance *u, clip_piece *piece) TAZU_REQUIRES(tazu::device_lock)
{
    for (;;) {
        tazu::device_lock_lend();
        const piece_state state = ask_next(u, piece);
        if (state == piece_state::ready)
            return true;
        if (state == piece_state::none)
            return false;
        const timespec nap{0, closed_wait_ms * 1000000L};
        nanosleep(&nap, nullptr);
    }
}

/**
 * play_utterance - the clip piece and those joined to it, run after run, each run on a device
 * set up for its format. 0 when the first clip played, was interrupted or ended by a write
 * error; -1 when it was refused or never started.
 */
int play_utterance(utterance *u, clip_piece piece) TAZU_REQUIRES(tazu::device_lock)
{
    bool first = true;
    for (;;) {
        write_end end = write_end::written;
        if (set_up_device(u, piece) == 0) {
            // An interrupt raised before the device was ready belongs to no clip; one raised
            // once the utterance plays stops it, between its clips too.
            if (first)
                tazu::output_interrupt_clear();
            if (play_run(u, piece.token, &end) != 0 && first)
                return -1;
        } else if (first) {
            return -1;
        }
        first = false;
        u->ctx.pcm.reset(); // closed before another may have the lock
        // A stop ends the utterance: the observer drops what was to follow.
        if (end == write_end::interrupted && !u->deferred_urgent)
            return 0;
        tazu::device_lock_lend();
        if (u->other_format) {
            u->other_format = false;
            u->deferred_urgent = false;
            piece = u->deferred;
            continue;
        }
        if (!next_without_device(u, &piece))
            return 0;
    }
}

} // namespace

/** alsa_pcm_close - close a clip's PCM device: the one way a device opened here is closed. */
void alsa_pcm_close(snd_pcm_t *pcm)
{
    snd_pcm_close(pcm);
}

bool clip_stop_requested(const alsa_play_ctx *ctx)
{
    if (tazu::output_interrupt_pending())
        return true;
    return ctx->stop != nullptr && ctx->stop->load() != 0;
}

/**
 * audio_play_wake - wake the clip being written, of whichever handle, to look whether it is to
 * stop or has a joined clip ready: the worker whose observer asked it sees that, any other
 * goes on. Never waits.
 */
void audio_play_wake(void)
{
    tazu::output_wake();
}

/**
 * audio_play - the backend's play operation: one whole utterance, the clip at data and those
 * the observer joins to it, with the device for one utterance at a time; observer (null:
 * nobody) hears how each starts and ends. 0 when the clip at data played, was interrupted or
 * ended by a write error; -1 after a report when it was refused or not started. The device is
 * closed, and the locks released, on every path.
 */
int32_t audio_play(const uint8_t *data, int32_t len, clip_observer *observer)
{
    if (data == nullptr) {
        // Spelled as the device maker's library spells it; callers match this text.
        AUDIO_LOG(play_step, "input param is vail\n");
        tell_ended(observer, nullptr, clip_refused, 0);
        return -1;
    }
    tazu::mutex_guard stream(tazu::stream_lock);
    tazu::mutex_guard guard(tazu::device_lock);
    // Declared after the guards, so the device is closed before the locks are released.
    utterance u{};
    u.observer = observer;
    const int result = play_utterance(&u, clip_piece{data, len, nullptr});
    // A clip the observer handed over and that no run took is told too, so none is lost.
    if (u.stashed && u.stash_state == piece_state::ready)
        tell_ended(observer, u.stash.token, clip_interrupted, 0);
    return result;
}
