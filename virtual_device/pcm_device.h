// The state of one open virtual PCM, shared by the plugin's callbacks (pcm_plugin.cpp) and by
// its real-time mode (pcm_clock.cpp).
#pragma once

#include "realtime.h"
#include "settings.h"
#include "wav_file.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tazu_vdev
{

constexpr long long ns_per_s = 1000000000LL;

// Everything one open PCM knows; `io` is handed to alsa-lib, which keeps it until close.
struct vdev_pcm {
    snd_pcm_ioplug_t io{};
    settings cfg;
    std::vector<std::string> unknown_keys;
    wav_recording wav;

    // What the clip did, for its report.
    long long open_ns = 0;
    long long first_frame_ns = 0;
    long hw_params_installed = 0;
    snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    unsigned rate = 0;
    unsigned channels = 0;
    snd_pcm_uframes_t period_size = 0;
    snd_pcm_uframes_t buffer_size = 0;
    long writes = 0;
    long transfers = 0;
    unsigned long long frames = 0;
    std::vector<unsigned long> write_sizes; // frames asked by each write
    long xruns = 0;
    long prepares = 0;
    long resumes = 0;
    bool drained = false;

    // Faults of the device's state: when drain was first asked (0: not yet), when it was
    // suspended (0: it is not).
    long long drain_start_ns = 0;
    long long suspend_ns = 0;

    // A short write: the rest of the same write call is refused, so the caller sees the count.
    bool refuse_rest = false;

    // Pacing: frames queued since `anchor_ns` play back to back from that moment.
    long long anchor_ns = 0;
    unsigned long long anchor_frames = 0;

    // Real time: the ring, what was heard of it and its recording.
    rt_ring rt;
    uint64_t reported = 0; // the pointer last reported in this run
    wav_recording heard_wav;
    snd_pcm_ioplug_callback_t callbacks{};
};

inline vdev_pcm *pcm_of(snd_pcm_ioplug_t *io)
{
    return static_cast<vdev_pcm *>(io->private_data);
}

// Sleeps until CLOCK_MONOTONIC reaches `deadline_ns`, signals or not.
void sleep_until(long long deadline_ns);

// The wait of a drain that ends at `end_ns` (-1: never), `now_ns` being now: non-blocking it
// answers -EAGAIN until then, blocking it sleeps until then (for ever for -1). 0 once ended.
int await_drain_end(const vdev_pcm *p, long long now_ns, long long end_ns);

// The real-time mode (clock=1).

// Brings the ring up to `now` (following alsa-lib's application pointer first) and appends what
// was heard meanwhile to the heard recording.
void clock_update(vdev_pcm *p, long long now);

// Stops the ring's stream at `now`: what was not heard by then never is.
void clock_stop(vdev_pcm *p, long long now, rt_end why);

// The heard recording of what the ring's model heard since the last call.
void flush_heard(vdev_pcm *p);

// A write's frames into the ring; a device that refuses rewinds may take fewer, or wait.
snd_pcm_sframes_t clock_transfer(vdev_pcm *p, const char *start, snd_pcm_uframes_t n,
                                 long long arrived_ns);

// Switches an opening PCM to the real-time mode: its callbacks, its timer, its heard recording.
int clock_open(vdev_pcm *p);

// The drain of the real-time mode.
int clock_drain(vdev_pcm *p);

// The report's keys of what was heard.
std::string heard_report(const vdev_pcm *p);

// Appends the clip's heard stretches to the process's timeline.
void append_timeline(const vdev_pcm *p);

} // namespace tazu_vdev
