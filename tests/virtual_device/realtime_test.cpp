// The virtual PCM's real-time mode (clock=1) driven through plain alsa-lib: a pointer that
// follows the clock, per-period reports, rewinds within what has not been heard, underruns as a
// sound card has them, a poll descriptor that wakes at the clock's pace, and what was heard.
#include "virtual_device.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef TAZU_TEST_EMULATED
#define TAZU_TEST_EMULATED 0
#endif

namespace
{

struct pcm_closer {
    void operator()(snd_pcm_t *pcm) const { snd_pcm_close(pcm); }
};
using pcm_ptr = std::unique_ptr<snd_pcm_t, pcm_closer>;

constexpr unsigned rate = 16000;

using vdev::now_ns;

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Frame i of clip `tag`: tells, once heard, which write it came from and where.
std::vector<int16_t> frames_of(int tag, size_t first, size_t count)
{
    std::vector<int16_t> v(count);
    for (size_t i = 0; i < count; i++)
        v[i] = static_cast<int16_t>(tag * 10000 + static_cast<int>((first + i) % 9000) + 1);
    return v;
}

std::vector<int16_t> samples_of(const std::vector<uint8_t> &bytes)
{
    std::vector<int16_t> v(bytes.size() / 2);
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
}

class realtime_test : public vdev::fixture
{
  protected:
    // Opens the device with `control` (clock=1 added) and settles S16 mono at 16 kHz.
    void open_clocked(const std::string &control, snd_pcm_uframes_t period,
                      snd_pcm_uframes_t buffer)
    {
        vdev::set_control("clock=1\n" + control);
        snd_pcm_t *raw = nullptr;
        ASSERT_EQ(snd_pcm_open(&raw, vdev::device_name, SND_PCM_STREAM_PLAYBACK, 0), 0);
        pcm.reset(raw);
        snd_pcm_hw_params_t *hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_hw_params_any(raw, hw);
        snd_pcm_hw_params_set_access(raw, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
        snd_pcm_hw_params_set_format(raw, hw, SND_PCM_FORMAT_S16_LE);
        snd_pcm_hw_params_set_channels(raw, hw, 1);
        snd_pcm_hw_params_set_rate(raw, hw, rate, 0);
        snd_pcm_hw_params_set_period_size(raw, hw, period, 0);
        snd_pcm_hw_params_set_buffer_size(raw, hw, buffer);
        ASSERT_EQ(snd_pcm_hw_params(raw, hw), 0);
        snd_pcm_uframes_t b = 0, p = 0;
        ASSERT_EQ(snd_pcm_get_params(raw, &b, &p), 0);
        ASSERT_EQ(b, buffer);
        ASSERT_EQ(p, period);
    }

    // Sets stop threshold and silence of the software parameters.
    void set_sw(snd_pcm_uframes_t stop, snd_pcm_uframes_t silence)
    {
        snd_pcm_sw_params_t *sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        ASSERT_EQ(snd_pcm_sw_params_current(pcm.get(), sw), 0);
        ASSERT_EQ(snd_pcm_sw_params_set_stop_threshold(pcm.get(), sw, stop), 0);
        ASSERT_EQ(snd_pcm_sw_params_set_silence_size(pcm.get(), sw, silence), 0);
        ASSERT_EQ(snd_pcm_sw_params(pcm.get(), sw), 0);
    }

    snd_pcm_uframes_t boundary()
    {
        snd_pcm_sw_params_t *sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_sw_params_current(pcm.get(), sw);
        snd_pcm_uframes_t b = 0;
        snd_pcm_sw_params_get_boundary(sw, &b);
        return b;
    }

    void write_all(const std::vector<int16_t> &v)
    {
        ASSERT_EQ(snd_pcm_writei(pcm.get(), v.data(), v.size()),
                  static_cast<snd_pcm_sframes_t>(v.size()));
    }

    // The pointer's avail, with the moment it was read; retried until the reading took less
    // than 1 ms, so a preempted call does not blur the time.
    struct reading {
        snd_pcm_sframes_t avail;
        long long at_ns;
    };
    reading read_avail()
    {
        for (int tries = 0;; tries++) {
            const long long before = now_ns();
            const snd_pcm_sframes_t a = snd_pcm_avail(pcm.get());
            const long long after = now_ns();
            if (after - before < 1000000 || tries >= 50)
                return {a, (before + after) / 2};
        }
    }

    vdev::clip close_and_read(int n = 1)
    {
        pcm.reset();
        auto c = vdev::wait_clip(n);
        EXPECT_TRUE(c.has_value());
        return c ? *c : vdev::clip{};
    }

    pcm_ptr pcm;
};

// The pointer moves at the settled rate: frames played over 0.6 s of the clock, within 1 %.
TEST_F(realtime_test, PointerFollowsTheClockAtTheRate)
{
    if (TAZU_TEST_EMULATED)
        GTEST_SKIP() << "under an emulator the calls around the clock readings are too slow";
    const snd_pcm_uframes_t buffer = 16384;
    ASSERT_NO_FATAL_FAILURE(open_clocked("", 256, buffer));
    ASSERT_NO_FATAL_FAILURE(write_all(frames_of(1, 0, buffer))); // starts the stream
    const reading first = read_avail();
    sleep_ms(600);
    const reading second = read_avail();
    ASSERT_GE(first.avail, 0);
    ASSERT_GT(second.avail, first.avail);
    const double seconds = (second.at_ns - first.at_ns) / 1e9;
    const double measured = (second.avail - first.avail) / seconds;
    EXPECT_NEAR(measured, rate, rate * 0.01) << "over " << seconds << " s";
    vdev::clip c = close_and_read();
    EXPECT_TRUE(c.clock);
    EXPECT_EQ(c.stop, "drop");
    // Heard up to the close, and from the first frame on.
    EXPECT_TRUE(c.heard_ok);
    const std::vector<int16_t> heard = samples_of(c.heard);
    const std::vector<int16_t> written = frames_of(1, 0, heard.size());
    EXPECT_EQ(heard, written);
    EXPECT_EQ(c.heard_frames, heard.size());
    EXPECT_GE(c.heard_frames, static_cast<unsigned long long>(0.6 * rate));
}

// Batch: the pointer is reported in whole periods only; without it, between them.
TEST_F(realtime_test, BatchReportsWholePeriods)
{
    const snd_pcm_uframes_t period = 256, buffer = 4096;
    for (bool batch : {true, false}) {
        SCOPED_TRACE(batch ? "batch" : "not batch");
        vdev::reset();
        ASSERT_NO_FATAL_FAILURE(open_clocked(batch ? "batch=1\n" : "", period, buffer));
        ASSERT_NO_FATAL_FAILURE(write_all(frames_of(1, 0, buffer)));
        int off_period = 0, moved = 0;
        snd_pcm_sframes_t last = 0;
        for (int i = 0; i < 40; i++) {
            std::this_thread::sleep_for(std::chrono::microseconds(3100));
            const snd_pcm_sframes_t a = snd_pcm_avail(pcm.get());
            ASSERT_GE(a, 0);
            off_period += a % static_cast<snd_pcm_sframes_t>(period) != 0;
            moved += a != last;
            last = a;
        }
        EXPECT_GT(moved, 2);
        if (batch)
            EXPECT_EQ(off_period, 0);
        else
            EXPECT_GT(off_period, 0);
        vdev::clip c = close_and_read();
        EXPECT_EQ(c.fields["batch"], batch ? "1" : "0");
    }
}

// A rewind takes back exactly the frames not yet heard, less the device's margin: rewindable
// says how many, and the new frames are heard right after the old ones that were kept. A rewind
// past rewindable reaches frames the DMA has fetched already: they are heard as they were, and
// the pointer, now past the application's, is an underrun, as on a sound card.
TEST_F(realtime_test, RewindTakesBackWhatWasNotHeard)
{
    const snd_pcm_uframes_t buffer = 4096;          // 256 ms
    const snd_pcm_uframes_t writer_margin = 800;    // 50 ms for the writer to write again
    const long long frame_ns = 1000000000LL / rate; // 62.5 us, rounded down
    struct row {
        long margin;
        bool beyond; // rewinds 200 frames past rewindable instead of keeping writer_margin
    };
    for (row r : {row{0, false}, row{64, false}, row{64, true}}) {
        SCOPED_TRACE("margin " + std::to_string(r.margin) + (r.beyond ? ", beyond" : ""));
        vdev::reset();
        ASSERT_NO_FATAL_FAILURE(
            open_clocked("rewind_margin=" + std::to_string(r.margin) + "\n", 256, buffer));
        ASSERT_NO_FATAL_FAILURE(write_all(frames_of(1, 0, buffer)));
        sleep_ms(60);
        const long long before = now_ns();
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm.get());
        const long long after = now_ns();
        const snd_pcm_sframes_t rewindable = snd_pcm_rewindable(pcm.get());
        ASSERT_GT(avail, 0);
        EXPECT_EQ(rewindable, static_cast<snd_pcm_sframes_t>(buffer) - avail);
        const snd_pcm_uframes_t back =
            r.beyond ? static_cast<snd_pcm_uframes_t>(rewindable) + 200
                     : static_cast<snd_pcm_uframes_t>(rewindable) - writer_margin;
        ASSERT_EQ(snd_pcm_rewind(pcm.get(), back), static_cast<snd_pcm_sframes_t>(back));
        const size_t kept = buffer - back; // frames of the first write still to be heard
        const std::vector<int16_t> second = frames_of(2, kept, back);
        if (r.beyond) {
            EXPECT_EQ(snd_pcm_writei(pcm.get(), second.data(), back), -EPIPE);
            vdev::clip c = close_and_read();
            EXPECT_EQ(c.underruns, 1);
            EXPECT_GE(c.rewind_late_frames, 200u);
            const std::vector<int16_t> heard = samples_of(c.heard);
            EXPECT_EQ(heard, frames_of(1, 0, heard.size()));
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(write_all(second));
        ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);
        vdev::clip c = close_and_read();
        EXPECT_EQ(c.rewinds, 1);
        EXPECT_EQ(c.rewound_frames, back);
        EXPECT_EQ(c.rewind_late_frames, 0u);
        EXPECT_EQ(c.underruns, 0);
        EXPECT_EQ(c.stop, "drain");
        // Old frames up to the rewound pointer, the new ones after: none lost, none twice.
        const std::vector<int16_t> heard = samples_of(c.heard);
        ASSERT_EQ(heard.size(), buffer);
        EXPECT_EQ(std::vector<int16_t>(heard.begin(), heard.begin() + kept), frames_of(1, 0, kept));
        EXPECT_EQ(std::vector<int16_t>(heard.begin() + kept, heard.end()), second);
        // What stayed is what the speaker had not played when the pointer was read, less the
        // margin and what the writer kept itself.
        const long long heard_then = static_cast<long long>(kept - writer_margin) - r.margin;
        EXPECT_GE(heard_then, (before - c.heard_first_ns) / frame_ns - 1);
        EXPECT_LE(heard_then, (after - c.heard_first_ns) / frame_ns + 1);
    }
}

// A forward after a rewind gives the frames back as the ring still holds them, and delay counts
// what is queued and not yet heard.
TEST_F(realtime_test, ForwardGivesBackWhatTheRingHolds)
{
    const snd_pcm_uframes_t buffer = 4096;
    ASSERT_NO_FATAL_FAILURE(open_clocked("", 256, buffer));
    ASSERT_NO_FATAL_FAILURE(write_all(frames_of(1, 0, buffer)));
    sleep_ms(30);
    const snd_pcm_sframes_t avail = snd_pcm_avail(pcm.get());
    snd_pcm_sframes_t delay = 0;
    ASSERT_EQ(snd_pcm_delay(pcm.get(), &delay), 0);
    EXPECT_NEAR(static_cast<double>(delay + avail), static_cast<double>(buffer), 16.0);
    ASSERT_EQ(snd_pcm_rewind(pcm.get(), 1000), 1000);
    // The device follows alsa-lib's pointer at its next call: here, the delay.
    snd_pcm_sframes_t rewound_delay = 0;
    ASSERT_EQ(snd_pcm_delay(pcm.get(), &rewound_delay), 0);
    EXPECT_NEAR(static_cast<double>(rewound_delay), static_cast<double>(delay - 1000), 800.0);
    ASSERT_EQ(snd_pcm_forward(pcm.get(), 1000), 1000);
    ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);
    vdev::clip c = close_and_read();
    EXPECT_EQ(c.rewinds, 1);
    EXPECT_EQ(c.fields["forwards"], "1");
    EXPECT_EQ(c.fields["forwarded_frames"], "1000");
    EXPECT_EQ(samples_of(c.heard), frames_of(1, 0, buffer));
}

// rewind_ignored=1: a rewind is answered and alsa-lib's pointer moves back, but the device had
// passed the frames on: its delay does not go down, they are heard as they were and what is
// written next follows them, whether or not a forward brings the pointers together first.
TEST_F(realtime_test, RewindIgnored)
{
    const snd_pcm_uframes_t buffer = 4096;
    const snd_pcm_uframes_t back = 1000;
    for (bool forward : {false, true}) {
        SCOPED_TRACE(forward ? "a forward after the rewind" : "a write after the rewind");
        vdev::reset();
        ASSERT_NO_FATAL_FAILURE(open_clocked("rewind_ignored=1\n", 256, buffer));
        ASSERT_NO_FATAL_FAILURE(write_all(frames_of(1, 0, buffer)));
        sleep_ms(30);
        snd_pcm_avail(pcm.get());
        ASSERT_GT(snd_pcm_rewindable(pcm.get()), static_cast<snd_pcm_sframes_t>(back));
        snd_pcm_sframes_t delay = 0;
        snd_pcm_sframes_t rewound_delay = 0;
        const long long asked = now_ns();
        ASSERT_EQ(snd_pcm_delay(pcm.get(), &delay), 0);
        ASSERT_EQ(snd_pcm_rewind(pcm.get(), back), static_cast<snd_pcm_sframes_t>(back));
        ASSERT_EQ(snd_pcm_delay(pcm.get(), &rewound_delay), 0);
        const long long played = (now_ns() - asked) * rate / 1000000000LL + 1;
        EXPECT_GE(rewound_delay, delay - played); // down by what played, not by the rewind
        if (forward) {
            ASSERT_EQ(snd_pcm_forward(pcm.get(), back), static_cast<snd_pcm_sframes_t>(back));
        }
        const std::vector<int16_t> second = frames_of(2, 0, 2000);
        ASSERT_NO_FATAL_FAILURE(write_all(second));
        ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);
        vdev::clip c = close_and_read();
        EXPECT_EQ(c.rewinds, 1);
        EXPECT_EQ(c.rewind_late_frames, back);
        EXPECT_EQ(c.underruns, 0);
        std::vector<int16_t> all = frames_of(1, 0, buffer);
        all.insert(all.end(), second.begin(), second.end());
        EXPECT_EQ(samples_of(c.heard), all);
    }
}

// rewind=0: nothing can be taken back (rewindable 0), yet the ring still plays at the clock's
// pace, the writer waits for room and everything is heard once.
TEST_F(realtime_test, RewindRefused)
{
    const snd_pcm_uframes_t buffer = 2048;
    ASSERT_NO_FATAL_FAILURE(open_clocked("rewind=0\n", 256, buffer));
    // Started once the ring is full, as aplay has it: before it runs, the ring fills as usual.
    snd_pcm_sw_params_t *sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    ASSERT_EQ(snd_pcm_sw_params_current(pcm.get(), sw), 0);
    ASSERT_EQ(snd_pcm_sw_params_set_start_threshold(pcm.get(), sw, buffer), 0);
    ASSERT_EQ(snd_pcm_sw_params(pcm.get(), sw), 0);
    ASSERT_NO_FATAL_FAILURE(write_all(frames_of(1, 0, buffer / 2)));
    EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_PREPARED);
    ASSERT_NO_FATAL_FAILURE(write_all(frames_of(1, buffer / 2, buffer / 2)));
    EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_RUNNING);
    sleep_ms(20);
    snd_pcm_avail(pcm.get());
    EXPECT_EQ(snd_pcm_rewindable(pcm.get()), 0);
    snd_pcm_sframes_t delay = 0;
    ASSERT_EQ(snd_pcm_delay(pcm.get(), &delay), 0);
    EXPECT_GT(delay, 0);
    EXPECT_LT(delay, static_cast<snd_pcm_sframes_t>(buffer));
    const long long before = now_ns();
    ASSERT_NO_FATAL_FAILURE(write_all(frames_of(1, buffer, buffer)));
    const long long waited = now_ns() - before;
    // The second buffer fits only as the first one plays.
    EXPECT_GT(waited, 50 * 1000000LL);
    ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);
    vdev::clip c = close_and_read();
    EXPECT_EQ(c.fields["rewind"], "0");
    EXPECT_EQ(c.underruns, 0);
    EXPECT_EQ(samples_of(c.heard), frames_of(1, 0, 2 * buffer));
}

// An underrun is a sound card's: the pointer catches up, the next write fails with -EPIPE and
// the stream stays stopped until prepared; the pause is a gap between two heard stretches.
TEST_F(realtime_test, UnderrunStopsTheStream)
{
    const snd_pcm_uframes_t buffer = 1024; // 64 ms
    ASSERT_NO_FATAL_FAILURE(open_clocked("", 256, buffer));
    ASSERT_NO_FATAL_FAILURE(write_all(frames_of(1, 0, buffer)));
    sleep_ms(150);
    const std::vector<int16_t> more = frames_of(2, 0, buffer);
    EXPECT_EQ(snd_pcm_writei(pcm.get(), more.data(), buffer), -EPIPE);
    EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_XRUN);
    ASSERT_EQ(snd_pcm_prepare(pcm.get()), 0);
    ASSERT_NO_FATAL_FAILURE(write_all(more));
    ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);
    vdev::clip c = close_and_read();
    EXPECT_EQ(c.underruns, 1);
    ASSERT_EQ(c.segments.size(), 2u);
    EXPECT_EQ(c.segments[0].frames, buffer);
    EXPECT_EQ(c.segments[1].frames, buffer);
    EXPECT_EQ(c.segments[1].frame, buffer); // counted on from the open across the prepare
    const long long gap = c.segments[1].start_ns - c.segments[0].end_ns;
    EXPECT_GT(gap, 70 * 1000000LL); // slept 150 ms, of which the buffer played 64
    EXPECT_EQ(c.heard_frames, 2 * buffer);
    // The recording keeps time: the pause is silence of its length.
    const std::vector<int16_t> heard = samples_of(c.heard);
    const size_t pause = heard.size() - 2 * buffer;
    EXPECT_NEAR(static_cast<double>(pause), gap * 1e-9 * rate, 2.0);
    EXPECT_TRUE(std::all_of(heard.begin() + buffer, heard.begin() + buffer + pause,
                            [](int16_t s) { return s == 0; }));
}

// With the stop threshold at the boundary and silence asked for, the stream plays silence
// through the underrun instead of stopping.
TEST_F(realtime_test, UnderrunPlaysSilenceWhenAsked)
{
    const snd_pcm_uframes_t buffer = 1024;
    ASSERT_NO_FATAL_FAILURE(open_clocked("", 256, buffer));
    ASSERT_NO_FATAL_FAILURE(set_sw(boundary(), boundary()));
    ASSERT_NO_FATAL_FAILURE(write_all(frames_of(1, 0, buffer)));
    sleep_ms(150);
    EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_RUNNING);
    EXPECT_GT(snd_pcm_avail(pcm.get()), static_cast<snd_pcm_sframes_t>(buffer));
    vdev::clip c = close_and_read();
    EXPECT_EQ(c.underruns, 0);
    EXPECT_EQ(c.heard_frames, buffer);
    const std::vector<int16_t> heard = samples_of(c.heard);
    ASSERT_GT(heard.size(), buffer + 50 * rate / 1000);
    EXPECT_TRUE(std::all_of(heard.begin() + buffer, heard.end(), [](int16_t s) { return s == 0; }));
}

// A drop at time T: nothing past the pointer at T is heard. A drain: everything is heard, and
// the drain returns when the last frame has sounded.
TEST_F(realtime_test, DropCutsAndDrainPlaysOut)
{
    const snd_pcm_uframes_t buffer = 4096; // 256 ms
    ASSERT_NO_FATAL_FAILURE(open_clocked("", 256, buffer));
    ASSERT_NO_FATAL_FAILURE(write_all(frames_of(1, 0, buffer)));
    sleep_ms(50);
    const long long before = now_ns();
    ASSERT_EQ(snd_pcm_drop(pcm.get()), 0);
    const long long after = now_ns();
    vdev::clip dropped = close_and_read(1);
    EXPECT_EQ(dropped.stop, "drop");
    EXPECT_LE(dropped.heard_end_ns, after);
    EXPECT_GE(dropped.heard_end_ns, before - 1000000000LL / rate);
    EXPECT_LT(dropped.heard_frames, buffer);
    EXPECT_EQ(samples_of(dropped.heard), frames_of(1, 0, dropped.heard_frames));

    ASSERT_NO_FATAL_FAILURE(open_clocked("", 256, buffer));
    ASSERT_NO_FATAL_FAILURE(write_all(frames_of(1, 0, buffer)));
    ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);
    const long long drained = now_ns();
    vdev::clip played = close_and_read(2);
    EXPECT_EQ(played.stop, "drain");
    EXPECT_EQ(played.heard_frames, buffer);
    EXPECT_LE(played.heard_end_ns, drained);
    EXPECT_EQ(played.heard_end_ns - played.heard_first_ns,
              static_cast<long long>(buffer) * 1000000000LL / rate);
}

// The poll descriptor wakes a non-blocking writer when a period of room has come: the writer
// waits in poll, not in a loop, and every frame is heard with no underrun.
TEST_F(realtime_test, PollWakesAtTheClocksPace)
{
    // A deep ring, so a descheduled test does not underrun; about 1 s of audio.
    const snd_pcm_uframes_t period = 256, buffer = 4096, total = 16 * 1024;
    ASSERT_NO_FATAL_FAILURE(open_clocked("", period, buffer));
    ASSERT_EQ(snd_pcm_nonblock(pcm.get(), 1), 0);
    const std::vector<int16_t> all = frames_of(1, 0, total);
    snd_pcm_uframes_t done = 0;
    int polls = 0;
    while (done < total) {
        snd_pcm_sframes_t w = snd_pcm_writei(pcm.get(), all.data() + done, total - done);
        if (w > 0) {
            done += static_cast<snd_pcm_uframes_t>(w);
            continue;
        }
        ASSERT_EQ(w, -EAGAIN);
        pollfd fds[4];
        int n = snd_pcm_poll_descriptors(pcm.get(), fds, 4);
        ASSERT_GT(n, 0);
        ASSERT_EQ(poll(fds, static_cast<nfds_t>(n), 2000), 1) << "no wake-up within 2 s";
        unsigned short revents = 0;
        ASSERT_EQ(
            snd_pcm_poll_descriptors_revents(pcm.get(), fds, static_cast<unsigned>(n), &revents),
            0);
        polls++;
        ASSERT_LT(polls, 4000) << "the descriptor does not wait for room";
    }
    // One wake-up per period, give or take the ones that found no room yet.
    EXPECT_LT(polls, static_cast<int>(3 * total / period));
    ASSERT_EQ(snd_pcm_nonblock(pcm.get(), 0), 0);
    ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);
    vdev::clip c = close_and_read();
    EXPECT_EQ(c.underruns, 0);
    EXPECT_EQ(samples_of(c.heard), all);
}

// Clips of one process leave one timeline: each heard stretch with its clip, in time order.
TEST_F(realtime_test, TimelineAcrossClips)
{
    for (int clip = 1; clip <= 2; clip++) {
        ASSERT_NO_FATAL_FAILURE(open_clocked("", 256, 1024));
        ASSERT_NO_FATAL_FAILURE(write_all(frames_of(clip, 0, 800)));
        ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);
        close_and_read(clip);
    }
    const std::vector<vdev::timeline_entry> t = vdev::timeline(getpid());
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].clip, 1);
    EXPECT_EQ(t[1].clip, 2);
    EXPECT_EQ(t[0].segment.frames, 800u);
    EXPECT_GT(t[1].segment.start_ns, t[0].segment.end_ns);
    auto second = vdev::wait_clip(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->heard_first_ns, t[1].segment.start_ns);
}

// alsa-lib's converting plugin reaches the device through its memory-mapped ring; what it
// hands over is heard just the same.
TEST_F(realtime_test, HeardThroughPlug)
{
    vdev::set_control("clock=1\nformats=S32_LE\n");
    snd_pcm_t *raw = nullptr;
    ASSERT_EQ(snd_pcm_open(&raw, "plug:tazu_virtual", SND_PCM_STREAM_PLAYBACK, 0), 0);
    pcm.reset(raw);
    ASSERT_EQ(snd_pcm_set_params(raw, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, rate,
                                 0, 100000),
              0);
    const std::vector<int16_t> v = frames_of(1, 0, 4000);
    ASSERT_NO_FATAL_FAILURE(write_all(v));
    ASSERT_EQ(snd_pcm_drain(raw), 0);
    vdev::clip c = close_and_read();
    EXPECT_EQ(c.format, "S32_LE");
    EXPECT_EQ(c.heard_frames, v.size());
    EXPECT_EQ(c.heard, c.data); // what was handed over, heard as it was
}

} // namespace
