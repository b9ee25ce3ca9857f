// One clip's playback context, shared by the device's set-up, the writer and the play
// operation, and the notes the playing thread reads back.
#ifndef TAZU_M_AUDIO_PCM_CLIP_H
#define TAZU_M_AUDIO_PCM_CLIP_H

#include "audio_base_option.h"
#include "pcm_format.h"
#include "sample_layout.h"
#include "wav_parser.h"

#include <alsa/asoundlib.h>
#include <atomic>
#include <cstdint>
#include <memory>

/** alsa_pcm_close - close a clip's PCM device: the one way a device opened here is closed. */
void alsa_pcm_close(snd_pcm_t *pcm);

struct pcm_closer {
    void operator()(snd_pcm_t *pcm) const { alsa_pcm_close(pcm); }
};
using pcm_ptr = std::unique_ptr<snd_pcm_t, pcm_closer>;

/** What the device settled, read once its parameters are installed. */
struct device_limits {
    uint32_t rate;           // frames per second
    uint32_t period_frames;  // the settled period
    uint32_t buffer_frames;  // the settled ring
    uint32_t drain_bound_ms; // the longest the drain is waited for
    bool can_resume;         // the device resumes after a suspend; else it is prepared again
    bool batch;              // the device reports its position once per period
};

/**
 * One clip's playback, local to the play operation: what the walk found, how the device is fed,
 * and the device itself, which the context alone owns and closes when it goes.
 */
struct alsa_play_ctx {
    wav_clip clip;
    pcm_format_candidates candidates; // what the device may be offered, best first
    snd_pcm_format_t pcm_format;      // the candidate the device accepted
    chunk_layout layout;
    device_limits limits;
    uint64_t handed; // frames the device holds or has played of this clip, padding included
    // How the device's position moves, watched while the clip is written: a device whose
    // position has only ever moved in whole periods is taken to report it per period, whether
    // or not its parameters say so (alsa-lib's I/O plugins cannot).
    uint64_t queued_seen;  // frames queued at the last look
    uint64_t written_seen; // frames written since then
    bool fine_pointer;     // the position once moved by other than whole periods
    // A rewind that the device's delay did not follow was undone: the device already passed
    // those frames on (a sound server's plugin), so nothing more is taken back from it.
    bool rewind_unheeded;
    // What every wait for room polls, looked up once for the clip: the interrupt's wake-up
    // descriptor (-1: none; it stays open while the device lock is held) and how many
    // descriptors the device has (0: the clock alone).
    int wake_fd;
    int device_fd_count;
    // The utterance this device plays, whose clips the frames come from: told of the writer's
    // progress after each write and wait (null: nobody), and asked for the device frames from
    // a frame on, for a cut's fade. samples_at lays out at most frames frames at out and
    // returns how many it had; past the last sample it has none.
    void (*progress)(alsa_play_ctx *ctx);
    uint32_t (*samples_at)(const alsa_play_ctx *ctx, uint64_t from, uint8_t *out, uint32_t frames);
    void *owner;
    pcm_ptr pcm;
    // The feed's own stop and pause of this utterance (null: none), beside the interrupt.
    const std::atomic<uint8_t> *stop;
    const std::atomic<uint8_t> *pause;
    // The first frame a cut did not take back and faded out from: where it was heard to.
    uint64_t cut_at;
    // Why setting the device up failed, noted by the step that failed: how the clip ends.
    clip_outcome setup_outcome;
    int32_t setup_error;
};

/** setup_failed - note why setting the device up for the clip failed; how it ends. */
inline void setup_failed(alsa_play_ctx *ctx, clip_outcome outcome, int32_t error)
{
    ctx->setup_outcome = outcome;
    ctx->setup_error = error;
}

/**
 * clip_stop_requested - whether the clip being written is to stop: an interrupt (of any handle's
 * clip) is pending, or the feed's side asked this utterance to stop or to pause.
 */
bool clip_stop_requested(const alsa_play_ctx *ctx);

/**
 * clip_pause_requested - whether a stop is this utterance's pause alone: no interrupt and no
 * stop of it is pending, which come first.
 */
bool clip_pause_requested(const alsa_play_ctx *ctx);

#endif
