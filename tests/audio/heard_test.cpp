// What a listener hears of the library on the real-time virtual device (clock=1): the gap
// between queued clips, the silence after an interrupt and the samples around the cut, memory
// while a file plays, and the cost of a burst of prompts. The facts asserted are the loose ones
// any build must meet; bench/run measures the figures.
#include "device_fixture.h"
#include "watchdog.h"
#include "wav_builder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef TAZU_TEST_EMULATED
#define TAZU_TEST_EMULATED 0
#endif

namespace
{

using namespace std::chrono_literals;

constexpr unsigned rate = 16000;

using vdev::now_ns;

long long cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// S16 mono samples of a 997 Hz sine at -6 dBFS.
std::vector<uint8_t> sine(double seconds)
{
    const size_t n = static_cast<size_t>(seconds * rate);
    std::vector<uint8_t> bytes(n * 2);
    for (size_t i = 0; i < n; i++) {
        const auto s = static_cast<int16_t>(
            std::lround(16384.0 * std::sin(2.0 * M_PI * 997.0 * static_cast<double>(i) / rate)));
        bytes[2 * i] = static_cast<uint8_t>(s);
        bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
    }
    return bytes;
}

std::vector<int16_t> samples_of(const std::vector<uint8_t> &bytes, size_t from = 0,
                                size_t to = SIZE_MAX)
{
    to = std::min(to, bytes.size() / 2);
    std::vector<int16_t> v;
    for (size_t i = from; i < to; i++)
        v.push_back(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
    return v;
}

int largest_step(const std::vector<int16_t> &v)
{
    int step = 0;
    for (size_t i = 1; i < v.size(); i++)
        step = std::max(step, std::abs(v[i] - v[i - 1]));
    return step;
}

class heard : public device_test
{
  protected:
    void SetUp() override
    {
        device_test::SetUp();
        vdev::set_control("clock=1\n");
    }
};

// Clips queued together are each heard whole, one after the other, and the pause between one
// clip's last heard frame and the next one's first is there to be read.
TEST_F(heard, queued_clips_are_heard_whole_with_a_measured_gap)
{
    watchdog guard("three queued clips", 60s);
    open();
    const std::vector<uint8_t> clip = sine(0.3);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(play_bytes(make_wav(clip)), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    std::vector<vdev::clip> clips;
    for (int n = 1; n <= 3; n++) {
        auto c = vdev::wait_clip(n);
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->clock);
        EXPECT_EQ(c->heard_frames, c->frames); // the padded last chunk too
        EXPECT_EQ(c->stop, "drain");
        if (c->segments.size() == 1) { // no underrun on a slow machine: heard as handed over
            EXPECT_EQ(c->heard, c->data);
        }
        clips.push_back(*c);
    }
    for (int i = 1; i < 3; i++) {
        const long long gap = clips[i].heard_first_ns - clips[i - 1].heard_end_ns;
        EXPECT_GE(gap, 0) << "clip " << i + 1 << " began before clip " << i << " ended";
        EXPECT_LT(gap, 10LL * 1000000000LL);
    }
    // The process's timeline has the same stretches, in order.
    const std::vector<vdev::timeline_entry> t = vdev::timeline(getpid());
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t.front().clip, 1);
    EXPECT_EQ(t.back().clip, 3);
    EXPECT_EQ(t.front().segment.start_ns, clips[0].heard_first_ns);
}

// An interrupt falls silent within a generous bound of the call, the clip is heard up to the
// cut exactly as it was handed over, and the samples around the cut can be read.
TEST_F(heard, an_interrupt_falls_silent_and_the_cut_can_be_read)
{
    watchdog guard("an interrupted clip", 60s);
    open();
    const std::vector<uint8_t> clip = sine(3.0);
    ASSERT_EQ(play_bytes(make_wav(clip)), 0);
    std::this_thread::sleep_for(500ms);
    const long long called = now_ns();
    ASSERT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    auto c = vdev::wait_clip(1);
    ASSERT_TRUE(c);
    // Dropped once the fade and some of the silence after it were heard; a machine too slow to
    // drop it in time (an emulator) lets the device run dry on that silence first.
    EXPECT_TRUE(c->stop == "drop" || c->stop == "xrun") << c->stop;
    ASSERT_GT(c->heard_frames, 0u);
    EXPECT_LT(c->heard_frames, clip.size() / 2);
    const long long silence_after = c->heard_end_ns - called;
    EXPECT_LT(silence_after, 2LL * 1000000000LL) << "heard " << silence_after / 1e6 << " ms on";
    // Heard as handed over up to the cut (the first stretch, should a slow machine underrun),
    // then the clip's next samples fading out: the heard differs from the clip only there.
    const vdev::heard_segment &first = c->segments.at(0);
    const std::vector<int16_t> heard_first = samples_of(c->heard, 0, first.frames);
    const std::vector<int16_t> clip_first = samples_of(clip, 0, first.frames);
    const size_t same = static_cast<size_t>(
        std::mismatch(heard_first.begin(), heard_first.end(), clip_first.begin()).first -
        heard_first.begin());
    EXPECT_GT(same + 1024, heard_first.size()) << "heard differs from the clip before the cut";
    // The 10 ms around the cut, silence after it: the fade leaves no step beyond the sine's.
    // A device the machine starved (an emulator) plays what it will; that says nothing here.
    if (c->underruns > 0)
        return;
    const size_t cut = c->heard.size() / 2;
    std::vector<int16_t> around = samples_of(c->heard, cut - std::min<size_t>(cut, 80));
    around.resize(around.size() + 80, 0);
    EXPECT_LE(largest_step(around), largest_step(samples_of(clip)) + 64);
}

// A file played by path is heard whole, and the process's peak memory while it plays stays
// within a generous bound of the file's size.
TEST_F(heard, a_file_by_path_is_heard_whole_within_a_memory_bound)
{
    watchdog guard("a file by path", 60s);
    open();
    const std::vector<uint8_t> samples = sine(1.0);
    const std::string path = vdev::dir() + "/heard-file.wav";
    {
        const std::vector<uint8_t> wav = make_wav(samples);
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(wav.data(), 1, wav.size(), f), wav.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    audio_play_request request{AUDIO_PLAY_TYPE_FILE, path.c_str(),
                               static_cast<int32_t>(path.size()), 0};
    ASSERT_EQ(tazu_m_audio_play(handle, &request), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto c = vdev::wait_clip(1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->heard_frames, c->frames);
    EXPECT_GE(c->heard_frames, samples.size() / 2);
    const long grown_kib = after.ru_maxrss - before.ru_maxrss;
    EXPECT_LT(grown_kib, static_cast<long>(3 * samples.size() / 1024 + 16 * 1024));
}

// A burst of prompts queued at once: every one heard, and the process mostly waits for the
// device rather than spinning (its CPU is a fraction of the wall time).
TEST_F(heard, a_burst_of_prompts_is_heard_and_waits_for_the_device)
{
    watchdog guard("a burst of prompts", 60s);
    open();
    const std::vector<uint8_t> prompt = sine(0.2);
    const long long wall0 = now_ns(), cpu0 = cpu_ns();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(play_bytes(make_wav(prompt)), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    const long long wall = now_ns() - wall0, cpu = cpu_ns() - cpu0;
    unsigned long long heard_frames = 0;
    for (int n = 1; n <= 5; n++) {
        auto c = vdev::wait_clip(n);
        ASSERT_TRUE(c);
        heard_frames += c->heard_frames;
    }
    EXPECT_GE(heard_frames, 5 * prompt.size() / 2);
    EXPECT_GE(wall, 5 * 200 * 1000000LL); // the device plays in real time
    if (TAZU_TEST_EMULATED)
        GTEST_SKIP() << "an emulator's CPU time says nothing of the library's";
    EXPECT_LT(cpu, wall / 2) << "cpu " << cpu / 1e6 << " ms of " << wall / 1e6 << " ms";
}

} // namespace
