// Test access to the virtual sound device "tazu_virtual": a folder of its own per test process,
// the control file that steers the device, and the recordings and mixer state it leaves.
//
// Typical use:
//   class my_test : public vdev::fixture {};          // setup() once, reset() before each test
//   vdev::set_control("pace=1\nwrite_fault=epipe\nwrite_fault_at=2\n");
//   ... play through "tazu_virtual" ...
//   auto c = vdev::wait_clip(1);                      // the first clip, once it is closed
//   ASSERT_TRUE(c); EXPECT_EQ(c->rate, 16000u);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vdev
{

// The device name under which both the PCM and the mixer are reached.
constexpr const char *device_name = "tazu_virtual";

// A stretch of a clip's own frames heard back to back (real-time mode).
struct heard_segment {
    unsigned long long frame = 0;  // device position of its first frame, counted from the open
    unsigned long long frames = 0; // frames in it
    long long start_ns = 0;        // CLOCK_MONOTONIC when its first frame began to sound
    long long end_ns = 0;          // when its last frame ended
};

// One line of a process's timeline: a heard stretch of one of its clips.
struct timeline_entry {
    int clip = 0;
    heard_segment segment;
};

// One recorded clip (one open..close of the PCM), from its report and its WAV file.
struct clip {
    int number = 0;                            // N of clip-NNNN
    std::map<std::string, std::string> fields; // the report's key=value lines, as written
    long hw_params = 0;                        // successful hw params installs (0: never settled)
    std::string format;                        // snd_pcm_format_name of the settled format
    std::string access;                        // snd_pcm_access_name of the settled access
    unsigned rate = 0;
    unsigned channels = 0;
    unsigned long period_size = 0; // frames
    unsigned long buffer_size = 0; // frames
    long writes = 0;               // write calls that reached the device
    long transfers = 0;            // pieces the device was handed (a short write makes two)
    unsigned long long frames = 0; // frames accepted
    std::vector<unsigned long> write_sizes; // frames asked by each write, in order
    bool drained = false;                   // snd_pcm_drain reached the device
    long xruns = 0;                         // injected underruns
    long prepares = 0;                      // prepares, the one inside snd_pcm_hw_params included
    long long open_ns = 0;                  // CLOCK_MONOTONIC of the open
    long long first_frame_ns = 0;           // CLOCK_MONOTONIC of the first accepted frame, 0: none
    long long close_ns = 0;                 // CLOCK_MONOTONIC of the close
    std::vector<std::string> unknown_keys;  // settings the device did not understand
    // From the WAV file: the format chunk and the data chunk's bytes, exactly as accepted.
    unsigned wav_format_tag = 0;
    unsigned wav_channels = 0;
    unsigned wav_rate = 0;
    unsigned wav_bits = 0; // container bits per sample
    std::vector<uint8_t> data;
    bool wav_ok = false; // the file parsed as RIFF/WAVE with fmt and data chunks

    // Real-time mode (clock=1): what a listener heard, from the report and clip-NNNN.heard.wav.
    bool clock = false;
    unsigned long long heard_frames = 0; // the clip's own frames heard
    long long heard_first_ns = 0;        // when its first heard frame began to sound (0: none)
    long long heard_end_ns = 0;          // when its last heard frame ended
    std::vector<heard_segment> segments; // heard stretches; a pause between two is a gap
    long underruns = 0;                  // times the pointer caught up with the application
    long rewinds = 0;
    unsigned long long rewound_frames = 0;
    unsigned long long rewind_late_frames = 0; // rewound although already fetched by the DMA
    unsigned long long late_frames = 0;        // written behind the DMA: never heard
    std::string stop;                          // how the last run ended: drain, drop, xrun
    long long stop_ns = 0;
    // The heard samples in time order from the first heard frame; a pause of the stream is
    // silence, so frame i sounded at about heard_first_ns + i / rate.
    std::vector<uint8_t> heard;
    bool heard_ok = false; // the heard recording parsed
};

// Once per test process, before any thread starts: makes a fresh folder, points
// TAZU_VIRTUAL_DIR at it and ALSA_CONFIG_PATH at the system configuration plus the device's.
// Later calls do nothing. The folder is removed at exit unless TAZU_VDEV_KEEP is set.
void setup();

// Removes the recordings, the control file and the mixer state: the device as new. Other
// files a test put into the folder stay.
void reset();

// The device folder (setup() must have run).
std::string dir();

// Replaces the control file with `lines` (key=value, one a line), atomically; the next open
// reads it. A key the device does not know fails the current test.
void set_control(const std::string &lines);

// Every finished clip (its report written at close), in number order.
std::vector<clip> clips();

// Clip `n` (1-based), waiting until its report exists; nothing after `timeout`.
std::optional<clip> wait_clip(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The heard stretches of every clip that process `pid` closed, in time order.
std::vector<timeline_entry> timeline(long pid);

// CLOCK_MONOTONIC now, in nanoseconds: the clock of every time the device reports.
long long now_ns();

// The mixer element's raw values, one per channel, from the state file; empty when the mixer
// was never opened since reset().
std::vector<long> mixer_values();

// Writes the mixer state file, as if the element held `values`.
void set_mixer_values(const std::vector<long> &values);

// Test fixture: setup() once, reset() before each test.
class fixture : public ::testing::Test
{
  protected:
    void SetUp() override;
};

// Global environment doing the same once per process, for suites that are not fixtures:
//   ::testing::AddGlobalTestEnvironment(new vdev::environment);
class environment : public ::testing::Environment
{
  public:
    void SetUp() override;
};

// Note: alsa-lib keeps the parsed configuration cached for the whole process; a process that
// wants a leak-free exit can call snd_config_update_free_global() after its last ALSA call.

} // namespace vdev
