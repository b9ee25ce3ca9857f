// Playing one clip: the device set up for it, its chunks handed over by the writer, and how it
// ended told to the watcher on the playing thread.
#include "audio_base_option.h"
#include "output_state.h"
#include "pcm_clip.h"
#include "pcm_device.h"
#include "pcm_writer.h"

#include "log.h"
#include "mutex_guard.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace
{

// Who hears how the calling thread's clips end: the worker that plays them.
thread_local clip_observer *play_observer = nullptr;

struct buffer_freer {
    void operator()(uint8_t *buffer) const { free(buffer); }
};
using buffer_ptr = std::unique_ptr<uint8_t[], buffer_freer>;

/**
 * alsa_play_sample - hand the clip's samples to the device in whole chunks, the last padded
 * with silence, and let it play out. An interrupt, seen while the worker waits for room or
 * between chunks, cuts the clip with a fade. 0 when played, interrupted or ended by a write
 * error; -1 without a buffer.
 */
int alsa_play_sample(alsa_play_ctx *ctx) TAZU_REQUIRES(tazu::device_lock)
{
    static const char step[] = "alsa_play_sample";
    const chunk_layout &layout = ctx->layout;
    // Zeroed once, so no chunk ever carries memory that was never written.
    buffer_ptr chunk(static_cast<uint8_t *>(calloc(layout.chunk_bytes, 1)));
    if (!chunk) {
        // A capital F, as the device maker's library has it; callers match this text.
        AUDIO_LOG(step, "Failed to allocate playback buffer\n");
        clip_ended(clip_device_failed, -ENOMEM);
        return -1;
    }
    writer_start(ctx);
    const uint8_t *pos = ctx->clip.samples;
    uint32_t remaining = ctx->clip.chunk.size;
    bool started = false;
    write_end end = write_end::written;
    int error = 0;
    do {
        if (clip_stop_requested()) {
            end = write_end::interrupted;
            break;
        }
        const uint32_t n = remaining < layout.source_bytes ? remaining : layout.source_bytes;
        fill_chunk(ctx->pcm_format, layout, chunk.get(), pos, n);
        end = write_frames(ctx, chunk.get(), layout.frames, &error);
        // Started once the device has the first chunk, or some of it when an interrupt came
        // first; a write that failed at once started nothing.
        if (!started &&
            (end == write_end::written || (end == write_end::interrupted && ctx->handed > 0))) {
            started = true;
            clip_started();
        }
        if (end != write_end::written)
            break;
        pos += n;
        remaining -= n;
    } while (remaining != 0);

    if (end == write_end::written)
        end = play_out(ctx);
    switch (end) {
    case write_end::interrupted:
        tazu::output_interrupt_take();
        cut_clip(ctx, chunk.get());
        clip_ended(clip_interrupted, 0);
        break;
    case write_end::written:
        clip_ended(clip_played, 0);
        break;
    case write_end::failed:
        if (error == 0) {
            // All was written but the drain hung: the device failed to play the clip out.
            clip_ended(clip_device_failed, -ETIMEDOUT);
            break;
        }
        AUDIO_LOG(step, "snd pcm write error: %d\n", error);
        clip_ended(clip_device_failed, error);
        // A hung drain after a write error changes nothing: that error stays the one told.
        drain_bounded(ctx);
        break;
    }
    return 0;
}

} // namespace

/** alsa_pcm_close - close a clip's PCM device: the one way a device opened here is closed. */
void alsa_pcm_close(snd_pcm_t *pcm)
{
    snd_pcm_close(pcm);
}

bool clip_stop_requested()
{
    if (tazu::output_interrupt_pending())
        return true;
    return play_observer != nullptr && play_observer->stop != nullptr &&
           play_observer->stop->load() != 0;
}

/** clip_started - tell the watcher that the device has accepted the clip's first chunk. */
void clip_started()
{
    if (play_observer != nullptr && play_observer->started != nullptr)
        play_observer->started(play_observer->context);
}

/** clip_ended - note how the clip ended, for the watcher to read once play has returned. */
void clip_ended(clip_outcome outcome, int error)
{
    if (play_observer != nullptr) {
        play_observer->outcome = outcome;
        play_observer->error = error;
    }
}

/**
 * audio_play_observe - the calling thread's clips from now on report how they start and end to
 * observer (null: to nobody). The worker sets it once, on its own thread.
 */
void audio_play_observe(clip_observer *observer)
{
    play_observer = observer;
}

/**
 * audio_play_wake - wake the clip being written, of whichever handle, to look whether it is to
 * stop: the worker whose observer asked it sees that, any other goes on. Never waits.
 */
void audio_play_wake(void)
{
    tazu::output_wake();
}

/**
 * audio_play - the backend's play operation: one whole clip under the device lock. 0 when
 * played, interrupted or ended by a write error; -1 after a report when refused or not started.
 * The device is closed, and the lock released, on every path.
 */
int32_t audio_play(const uint8_t *data, int32_t len)
{
    static const char step[] = "audio_play";
    if (data == nullptr) {
        // Spelled as the device maker's library spells it; callers match this text.
        AUDIO_LOG(step, "input param is vail\n");
        clip_ended(clip_refused, 0);
        return -1;
    }
    tazu::mutex_guard guard(tazu::device_lock);
    const uint32_t period_frames = tazu::output_settings().period_size;
    const uint32_t buffer_frames = tazu::output_settings().buffer_size;

    // Declared after the guard, so the device is closed before the lock is released.
    alsa_play_ctx ctx{};
    if (alsa_parse_chunk(&ctx, data, len, period_frames, buffer_frames) != 0) {
        AUDIO_LOG(step, "parse_chunk_by_data failed\n");
        return -1;
    }
    // An interrupt raised before the device was ready belongs to no clip.
    tazu::output_interrupt_clear();
    if (alsa_play_sample(&ctx) != 0) {
        AUDIO_LOG(step, "parse_sample_by_data failed\n");
        return -1;
    }
    return 0;
}
