// A device run: the ring's clips written chunk by chunk, silence while a joined clip or a file's
// reader is awaited, a last chance for a late join, and the run's end (played out, cut with a
// fade, or failed), followed on the same device by a NOW request of the same format.
#include "pcm_run.h"

#include "log.h"
#include "pcm_cut.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

constexpr const char *sample_step = "alsa_play_sample";
// While a joined clip is still being prepared the device is kept this far ahead, with silence
// one period at a time: enough to ride out a wake-up late on a loaded machine, and little
// enough that the clip, once ready, is heard soon after.
constexpr uint32_t pending_lead_us = 20000;
// How long a file's reader may bring nothing before the clip is ended as unreadable.
constexpr long reader_stall_ms = 10000;

struct buffer_freer {
    void operator()(uint8_t *buffer) const { free(buffer); }
};
using buffer_ptr = std::unique_ptr<uint8_t[], buffer_freer>;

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

/**
 * pad_until_ready - while the next joined clip is not ready: keep the device pending_lead_us ahead
 * with silence, a period at a time, until the feed has the clip or says none follows (its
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
        if (stream->read(stream->self, u->ring.cursor, 1, &at) != 0) {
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
        const uint32_t newest_before =
            u->ring.count > 0 ? u->ring.clips[u->ring.count - 1].piece.id : 0;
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
            (u->ring.count > 0 && u->ring.clips[u->ring.count - 1].piece.id != newest_before))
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
        // Looked at once the fade is heard: a stop or an interrupt that came meanwhile wins.
        if (clip_pause_requested(ctx))
            ring_keep_rest(u, ctx->cut_at);
        else
            ring_end_all(u, clip_interrupted, 0);
        break;
    case write_end::written:
        ring_end_all(u, clip_played, 0);
        break;
    case write_end::unread: {
        // The file failed or became shorter while it played, or a text's speech could not be
        // made on (its conversion said so): it ends where its bytes end.
        const bool unconverted = u->broken == clip_stream_unconverted;
        if (!unconverted)
            AUDIO_LOG(sample_step, "file read failed while playing: %s\n", strerror(-u->broken));
        end_clip_early(ctx, chunk);
        if (u->ring.count > 0) {
            const ring_clip broken = u->ring.clips[--u->ring.count];
            ring_end_all(u, clip_played, 0);
            if (!broken.started)
                tell_started(u, broken.piece);
            tell_ended(u, broken.piece, unconverted ? clip_conversion_failed : clip_load_failed,
                       unconverted ? 0 : u->broken);
        }
        u->broken = 0;
        break;
    }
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
 * the utterance, handed over by the feed, follows the stop's fade at once on the same device
 * when it has the same format; the stopped clips end interrupted. True when the run goes on with
 * it; false to cut the run, a request of another format then waiting for the device to be set up
 * again.
 */
bool follow_with_urgent(utterance *u, uint8_t *chunk) TAZU_REQUIRES(tazu::device_lock)
{
    alsa_play_ctx *ctx = &u->ctx;
    if (tazu::output_interrupt_pending() || clip_pause_requested(ctx))
        return false;
    clip_piece piece{};
    if (ask_urgent(u, &piece) != piece_state::ready)
        return false;
    wav_clip clip{};
    if (!parse_handed(u, piece, &clip))
        return false;
    if (!same_format(clip, ctx->clip) || !fade_and_go_on(ctx, chunk)) {
        // A joined clip of another format that waited for the device to be set up again was
        // part of the stopped utterance: the urgent clip takes its place, and it ends with the
        // ring's clips, after them, as a clip handed over and not played.
        if (u->other_format && !u->deferred_urgent)
            keep_answer(u, piece_state::ready, u->deferred);
        u->other_format = true;
        u->deferred_urgent = true;
        u->deferred = piece;
        return false;
    }
    ring_end_all(u, clip_interrupted, 0);
    ring_push(u, piece, clip, ctx->handed);
    return true;
}

} // namespace

/**
 * play_run - play the clips of one format that start with the one the device was set up for.
 * 0, or -1 after a report when the chunk buffer cannot be had (the clip is then told as
 * failed). *end says how the writing ended.
 */
int play_run(utterance *u, const clip_piece &piece, write_end *end) TAZU_REQUIRES(tazu::device_lock)
{
    alsa_play_ctx *ctx = &u->ctx;
    // Zeroed once, so no chunk ever carries memory that was never written.
    buffer_ptr chunk(static_cast<uint8_t *>(calloc(ctx->layout.chunk_bytes, 1)));
    if (!chunk) {
        // A capital F, as the device maker's library has it; callers match this text.
        AUDIO_LOG(sample_step, "Failed to allocate playback buffer\n");
        tell_ended(u, piece, clip_device_failed, -ENOMEM);
        AUDIO_LOG(play_step, "parse_sample_by_data failed\n");
        *end = write_end::failed;
        return -1;
    }
    ctx->progress = utterance_progress;
    ctx->samples_at = utterance_samples_at;
    ctx->owner = u;
    writer_start(ctx);
    ring_push(u, piece, ctx->clip, 0);
    int error = 0;
    *end = write_clips(u, chunk.get(), &error);
    while (*end == write_end::interrupted && follow_with_urgent(u, chunk.get()))
        *end = write_clips(u, chunk.get(), &error);
    finish_run(u, *end, error, chunk.get());
    return 0;
}
