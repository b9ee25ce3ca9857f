// The real-time model of the virtual PCM: a ring of the settled buffer size whose hardware
// pointer moves with CLOCK_MONOTONIC at the settled rate once the stream runs, and what a
// listener hears of it.
//
// Positions count frames since the last prepare, as alsa-lib's own pointers do, but never wrap.
// Three of them describe the ring: `appl` (written by the application), `fetched` (taken by the
// DMA, which runs `margin` frames ahead of the speaker: those frames can no longer be taken back)
// and `heard` (played). The DMA keeps moving when it passes `appl`: what it then takes is an
// underrun, silence or whatever the ring still holds, unless the stream stops first.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tazu_vdev
{

// One stretch of a clip's own frames heard back to back, without a gap.
struct heard_segment {
    uint64_t frame = 0;     // device position of its first frame, counted from the open
    uint64_t frames = 0;    // frames in it
    long long start_ns = 0; // CLOCK_MONOTONIC when its first frame began to sound
    long long end_ns = 0;   // when its last frame ended
};

// A run of fetched frames that waits in the DMA's queue to be heard.
struct fetched_run {
    uint64_t pos = 0;
    uint64_t frames = 0;
    bool underrun = false; // taken past the application pointer: not the clip's own frames
    std::vector<uint8_t> bytes;
};

// How the last run of the stream ended.
enum class rt_end { none, drain, drop, xrun };

struct rt_ring {
    // Settled parameters and settings.
    unsigned rate = 0;
    unsigned frame_bytes = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    unsigned channels = 1;
    uint64_t buffer = 0;
    uint64_t period = 0;
    uint64_t margin = 0;         // frames the DMA runs ahead of the speaker
    bool batch = false;          // the pointer is reported in whole periods
    bool rewindable = true;      // false: while running, the reported pointer follows `appl`
    bool rewind_ignored = false; // a rewind leaves `appl` where it is: the frames were passed on

    // Software parameters.
    uint64_t boundary = 0;
    uint64_t stop_threshold = 0;
    uint64_t avail_min = 1;
    bool silence_fill = false; // the free part of the ring is silenced (silence_size > 0)

    std::vector<uint8_t> ring; // buffer * frame_bytes

    // The stream.
    bool running = false;
    bool draining = false;
    bool xrun = false;      // the pointer caught up: stopped until the next prepare
    long long start_ns = 0; // clock anchor: position `start_pos` was being heard at start_ns
    uint64_t start_pos = 0;
    uint64_t appl = 0;
    snd_pcm_uframes_t last_io_appl = 0; // alsa-lib's wrapped application pointer, last seen
    uint64_t ignored_back = 0; // frames alsa-lib's pointer stands behind `appl`: ignored rewinds
    uint64_t fetched = 0;
    uint64_t heard = 0;
    uint64_t run_base = 0;          // device position of this run's position 0
    std::vector<fetched_run> queue; // fetched, not yet heard: positions heard..fetched

    // What the listener heard.
    bool heard_started = false;
    long long heard_first_ns = 0;  // first frame of the clip's own
    long long heard_end_ns = 0;    // end of the last frame of the clip's own
    long long wav_end_ns = 0;      // end of the last frame written to the heard recording
    uint64_t heard_frames = 0;     // the clip's own frames heard
    uint64_t heard_wav_frames = 0; // frames in the heard recording, silence of the gaps included
    bool segment_open = false;
    std::vector<heard_segment> segments;
    std::vector<uint8_t> heard_pending; // heard bytes not yet in the recording file

    // Counts for the report.
    long clock_xruns = 0;
    long rewinds = 0;
    uint64_t rewound_frames = 0;
    uint64_t rewind_late_frames = 0; // taken back although the DMA had fetched them already
    long forwards = 0;
    uint64_t forwarded_frames = 0;
    uint64_t late_frames = 0; // written where the DMA had passed: never heard
    long long stop_ns = 0;
    rt_end end = rt_end::none;
};

// Sets the ring up for freshly settled hardware parameters.
void rt_configure(rt_ring *r, snd_pcm_format_t format, unsigned channels, unsigned rate,
                  uint64_t period, uint64_t buffer);

// Takes in the software parameters.
void rt_sw_params(rt_ring *r, uint64_t boundary, uint64_t stop_threshold, uint64_t avail_min,
                  uint64_t silence_size);

// Follows alsa-lib's application pointer: a move without a transfer is a rewind or a forward.
void rt_sync_appl(rt_ring *r, snd_pcm_uframes_t io_appl);

// Brings the model up to `now`: the DMA fetches, the speaker plays, an underrun stops the
// stream. No-op while stopped.
void rt_advance(rt_ring *r, long long now);

// Starts the clock at `now` from the current position.
void rt_start(rt_ring *r, long long now);

// Stops the stream at `now`: frames not yet heard by then are never heard.
void rt_stop(rt_ring *r, long long now, rt_end why);

// A prepare: stops a running stream, positions back to 0.
void rt_prepare(rt_ring *r, long long now);

// Writes `frames` frames at the application pointer, which then moves past them.
void rt_write(rt_ring *r, const uint8_t *data, uint64_t frames);

// The hardware pointer alsa-lib sees (not wrapped).
uint64_t rt_reported(const rt_ring *r);

// Frames the application may write now, by the model's own pointer.
uint64_t rt_room(const rt_ring *r);

// Frames queued and not yet heard, as snd_pcm_delay reports them.
uint64_t rt_delay(const rt_ring *r);

// When the model's own pointer will leave room for `frames` frames; 0: now, -1: never (not
// running).
long long rt_room_time(const rt_ring *r, uint64_t frames, long long now);

// When everything written will have been heard (the end of a drain); `now` when stopped.
long long rt_drained_time(const rt_ring *r, long long now);

// Takes the heard bytes collected since the last call, for the heard recording.
std::vector<uint8_t> rt_take_heard(rt_ring *r);

// Nanoseconds that `frames` last at `rate`, without overflow for long clips.
long long frames_to_ns(unsigned long long frames, unsigned rate);

} // namespace tazu_vdev
