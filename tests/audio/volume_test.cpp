// Volume and interrupt calls, with the virtual device's "Playback Master" element.
#include "device_fixture.h"
#include "refusal_cases.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using tazu_test::messages;
using tazu_test::stderr_capture;
using strings = std::vector<std::string>;

namespace
{

// Adds one helper to the shared device fixture, so that a single EXPECT_EQ compares both the
// return value and the exact list of reports. A quiet success is the pair of 0 and an empty list.
class volume : public device_test
{
  protected:
    /** Set through the public call; the result and its reports. */
    std::pair<int32_t, strings> set(int32_t v)
    {
        // The capture has to exist before the call, and its text is read before it goes out of
        // scope.
        stderr_capture capture;
        int32_t result = tazu_m_audio_set_volume(handle, v);
        return {result, messages(capture.text())};
    }
};

// Timestamps for the ordering checks below, on the clock that never steps backwards when the wall
// time is set. They are compared with a clip's close_ns, so both have to stay on the same clock.
long long monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The LL constant makes the product at least 64 bits wide, since nanoseconds overflow 32 bits
    // after a few seconds.
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

TEST_F(volume, the_scale_maps_linearly_onto_the_raw_range)
{
    // Each expected raw value is min + volume * (max - min) / 100, with the division truncated.
    // For -10..30 at volume 33 that is 40 * 33 / 100 = 13, so the raw value is 3; at 99 it is 39 -
    // 10 = 29.
    struct {
        long min, max;
        long raw[6]; // volumes 0, 1, 33, 50, 99, 100
    } ranges[] = {
        {0, 255, {0, 2, 84, 127, 252, 255}},
        {0, 63, {0, 0, 20, 31, 62, 63}},
        {-10, 30, {-10, -10, 3, 10, 29, 30}},
        // Wider than a 32-bit product allows: computed in 64 bits.
        {0, 100000000, {0, 1000000, 33000000, 50000000, 99000000, 100000000}},
    };
    // Same order as the raw columns above, because one index walks both arrays.
    const int32_t volumes[] = {0, 1, 33, 50, 99, 100};
    for (auto &r : ranges) {
        vdev::reset();
        vdev::set_control("mixer_min=" + std::to_string(r.min) +
                          "\nmixer_max=" + std::to_string(r.max) + "\n");
        open();
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(set(volumes[i]), std::make_pair(0, strings{})) << r.max << " " << volumes[i];
            EXPECT_EQ(vdev::mixer_values(), std::vector<long>{r.raw[i]})
                << r.min << ".." << r.max << " volume " << volumes[i];
            // The volume read back is the one that was set, not one worked out from the raw value:
            // on 0..63, volumes 0 and 1 both give raw 0 and still read back as 0 and 1.
            EXPECT_EQ(tazu_m_audio_get_volume(handle), volumes[i]);
        }
        // Out of the scale: refused before the mixer, which keeps its value.
        for (int32_t bad : {101, -1}) {
            EXPECT_EQ(set(bad), std::make_pair(-1, strings{"set volume is vali\n",
                                                           "audio set volume failed\n"}));
            // The loop above ended at volume 100, so the last raw column and 100 are what a
            // refused call has to leave behind.
            EXPECT_EQ(vdev::mixer_values(), std::vector<long>{r.raw[5]});
            EXPECT_EQ(tazu_m_audio_get_volume(handle), 100);
        }
        tazu_m_audio_deinit(handle);
        handle = nullptr;
    }
}

TEST_F(volume, mixer_failures_report_three_lines_and_a_failed_write_still_records)
{
    struct {
        const char *control;
        std::string first_report;
        // Tells the failures apart by when the volume is recorded. Those that stop before the
        // write keep 20, while a failed write leaves 70 recorded although the call returned -1.
        int32_t volume_after; // get-volume after setting 70 from 20
    } cases[] = {
        {"mixer_absent=1\n", "snd_mixer_find_selem err\n", 20},
        {"mixer_fail_write=1\n", "set left channel volume err -5\n", 70},
        {"mixer_open_fail=1\n", "snd_mixer_attach err -19\n", 20},
        {"mixer_load_fail=1\n", "snd_mixer_load err -5\n", 20},
    };
    for (auto &c : cases) {
        vdev::reset();
        open(device_config(1024, 256, 20));
        // Set only after open, so that init applies 20 with a working mixer and the failure meets
        // just the call under test.
        vdev::set_control(c.control);
        EXPECT_EQ(set(70), std::make_pair(-1, strings{c.first_report, "set volume failed\n",
                                                      "audio set volume failed\n"}))
            << c.control;
        EXPECT_EQ(tazu_m_audio_get_volume(handle), c.volume_after) << c.control;
        tazu_m_audio_deinit(handle);
        handle = nullptr;
    }
}

TEST_F(volume, only_the_left_channel_of_a_stereo_element_changes)
{
    vdev::set_control("mixer_channels=2\nmixer_init=10,20\n");
    open(device_config(1024, 256, 100));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces. Volume 100 put the left channel at 255, and the right one still has its initial 20.
    EXPECT_EQ(vdev::mixer_values(), (std::vector<long>{255, 20}));
    EXPECT_EQ(set(0).first, 0);
    EXPECT_EQ(vdev::mixer_values(), (std::vector<long>{0, 20}));
}

TEST_F(volume, init_applies_the_settings_volume_or_reports_why_not)
{
    {
        stderr_capture capture;
        // 150 is off the scale, yet init still returns a handle. It gives one report, leaves the
        // mixer alone and records the 150 unchanged, unlike the public call, which keeps the
        // previous volume.
        const audio_base_option_config config = device_config(1024, 256, 150);
        handle = tazu_m_audio_init(&config);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(messages(capture.text()), strings{"set volume is vali\n"});
    }
    EXPECT_EQ(tazu_m_audio_get_volume(handle), 150);
    EXPECT_TRUE(vdev::mixer_values().empty()); // the mixer was not touched
    tazu_m_audio_deinit(handle);
    handle = nullptr;

    vdev::set_control("mixer_absent=1\n");
    {
        stderr_capture capture;
        const audio_base_option_config config = device_config(1024, 256, 40);
        handle = tazu_m_audio_init(&config);
        ASSERT_NE(handle, nullptr);
        // Two lines rather than three: "audio set volume failed" appears for the public call and
        // not for init. The 40 is recorded all the same, whereas a public call with an absent
        // element keeps the old volume.
        EXPECT_EQ(messages(capture.text()),
                  (strings{"snd_mixer_find_selem err\n", "set volume failed\n"}));
    }
    EXPECT_EQ(tazu_m_audio_get_volume(handle), 40);

    vdev::set_control("");
    stderr_capture capture;
    const audio_base_option_config config = device_config(1024, 256, 60);
    // Opened while the first handle is still live, which the shared volume check below needs.
    // Volume 60 gives 255 * 60 / 100 = 153.
    audio_handle *second = tazu_m_audio_init(&config);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(vdev::mixer_values(), std::vector<long>{153});
    // One volume for the process: set through one handle, read through the other.
    EXPECT_EQ(tazu_m_audio_set_volume(second, 40), 0);
    EXPECT_EQ(tazu_m_audio_get_volume(handle), 40);
    tazu_m_audio_deinit(second);
}

TEST_F(volume, a_volume_call_during_a_clip_returns_after_it_and_the_clip_keeps_the_old_volume)
{
    vdev::set_control("pace=1\n");
    open();
    // One second is 16000 * 2 = 32000 bytes of sample data, so 64000 bytes play for two.
    ASSERT_EQ(play_bytes(make_wav(pattern(16000 * 2 * 2))), 0); // 2 s
    std::this_thread::sleep_for(100ms);
    int32_t max = -1, min = -1;
    // Neither the range nor the validity check waits for the clip.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tazu_m_audio_get_volume_range(handle, &max, &min), 0);
    EXPECT_EQ(tazu_m_audio_is_valid_volume(100), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms); // the clip has 1.9 s to go
    EXPECT_EQ(max, 100);
    EXPECT_EQ(min, 0);

    EXPECT_EQ(tazu_m_audio_set_volume(handle, 80), 0);
    // Taken straight after the call returns, before wait_clip can add any delay. It must not be
    // earlier than the clip's close, which shows that the call waited for the clip.
    const long long returned = monotonic_ns();
    auto clip = vdev::wait_clip(1);
    ASSERT_TRUE(clip);
    EXPECT_TRUE(clip->drained);
    EXPECT_GE(returned, clip->close_ns);
    EXPECT_EQ(vdev::mixer_values(), std::vector<long>{204});
}

TEST_F(volume, an_interrupt_reaches_a_clip_while_a_volume_call_waits_for_it)
{
    vdev::set_control("pace=1\n");
    open();
    ASSERT_EQ(play_bytes(make_wav(pattern(16000 * 2 * 5))), 0); // 5 s
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    // The async policy forces a separate thread. A deferred call would run only inside get(), and
    // wait_for would then not report a timeout.
    std::future<int32_t> setter =
        std::async(std::launch::async, [&] { return tazu_m_audio_set_volume(handle, 30); });
    // The timeout shows that the setter is really blocked before the interrupt is sent.
    EXPECT_EQ(setter.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
    EXPECT_EQ(setter.get(), 0);
    // Without the interrupt the setter would return only when the 5 s clip ended, about 4.8 s
    // after start, so 4 s separates the two outcomes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    auto clip = vdev::wait_clip(1);
    ASSERT_TRUE(clip);
    EXPECT_FALSE(clip->drained);
    EXPECT_EQ(tazu_m_audio_get_volume(handle), 30);
}

// While a volume call waits for the clip that plays, the handle's play calls and clear go on at
// once: a NOW request from another thread stops the clip and plays, and its STARTED is heard
// while it plays, not with its ENDED.
TEST_F(volume, play_and_clear_never_wait_for_a_volume_call)
{
    vdev::set_control("clock=1\n");
    open();
    // Records each event with its arrival time. The mutex lets on_event add to the list from one
    // thread while the test reads it from another.
    struct events {
        std::mutex mutex;
        std::vector<std::pair<tazu_m_audio_event, long long>> heard;
        // Static, so that it can be passed as a plain function pointer; the object comes back
        // through user. The event is stored by value, so the log doesn't depend on the pointer
        // after the callback returns.
        static void on_event(void *user, const tazu_m_audio_event *event)
        {
            auto *self = static_cast<events *>(user);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->heard.emplace_back(*event, monotonic_ns());
        }
        // Time of the first matching event, or 0 if none was heard, which is why the test checks
        // for 0 before it compares times.
        long long at(uint32_t id, uint32_t kind)
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto &[e, ns] : heard) {
                if (e.id == id && e.kind == kind)
                    return ns;
            }
            return 0;
        }
    } log;
    ASSERT_EQ(tazu_m_audio_set_listener(handle, events::on_event, &log), 0);
    ASSERT_EQ(play_bytes(make_wav(pattern(16000 * 2 * 5))), 0); // 5 s
    std::this_thread::sleep_for(200ms);
    std::future<int32_t> setter =
        std::async(std::launch::async, [&] { return tazu_m_audio_set_volume(handle, 30); });
    ASSERT_EQ(setter.wait_for(200ms), std::future_status::timeout) << "the clip ended early";

    // The calls return in a small part of the 4.6 s the clip has left.
    const long long called = monotonic_ns();
    EXPECT_EQ(play_bytes(make_wav(pattern(800))), 0);
    EXPECT_EQ(tazu_m_audio_clear_play_cache(handle), 0);
    // The request holds only a pointer into this buffer, so it is a named variable that outlives
    // the call.
    const std::vector<uint8_t> alarm = make_wav(pattern(16000 * 2)); // 1 s
    const audio_play_request request{AUDIO_PLAY_TYPE_WAV_DATA, alarm.data(),
                                     static_cast<int32_t>(alarm.size()), 0};
    const tazu_m_audio_play_options now{sizeof(tazu_m_audio_play_options),
                                        TAZU_M_AUDIO_PRIORITY_NOW, 0, 0};
    uint32_t id = 0;
    EXPECT_EQ(tazu_m_audio_play_with(handle, &request, &now, &id), 0);
    EXPECT_LT(monotonic_ns() - called, 1000LL * 1000000) << "a play call waited for the volume";
    EXPECT_EQ(setter.get(), 0);
    // Idle is awaited before the log is read, so that the alarm has finished and its ENDED can be
    // looked up.
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    const long long started = log.at(id, TAZU_M_AUDIO_EVENT_STARTED);
    const long long ended = log.at(id, TAZU_M_AUDIO_EVENT_ENDED);
    ASSERT_NE(started, 0);
    ASSERT_NE(ended, 0);
    // The alarm plays 1 s: its STARTED comes while it plays, however late the machine is.
    EXPECT_LT(started - called, ended - called - 500LL * 1000000) << "STARTED came with ENDED";
    EXPECT_EQ(tazu_m_audio_get_volume(handle), 30);
}

TEST_F(volume, null_handles_and_invalid_volumes_are_refused_with_their_report)
{
    open();
    // -7 is neither end of the scale, so the checks after the table show that a refused range call
    // wrote to neither output, even when only one pointer was null.
    int32_t max = -7, min = -7;
    // Each row gives a label, the call, its expected result, the function name and the report. The
    // validity check answers 0 for a bad volume, while the other calls refuse with -1.
    ASSERT_NO_FATAL_FAILURE(expect_refusals({
        {"valid 101", [] { return tazu_m_audio_is_valid_volume(101); }, 0,
         "tazu_m_audio_is_valid_volume", "invalid param\n"},
        {"valid -1", [] { return tazu_m_audio_is_valid_volume(-1); }, 0,
         "tazu_m_audio_is_valid_volume", "invalid param\n"},
        {"range null handle", [&] { return tazu_m_audio_get_volume_range(nullptr, &max, &min); },
         -1, "tazu_m_audio_get_volume_range", "input_param_is null\n"},
        {"range null max", [&] { return tazu_m_audio_get_volume_range(handle, nullptr, &min); }, -1,
         "tazu_m_audio_get_volume_range", "input_param_is null\n"},
        {"get null", [] { return tazu_m_audio_get_volume(nullptr); }, -1, "tazu_m_audio_get_volume",
         "input param is null\n"},
        {"set null", [] { return tazu_m_audio_set_volume(nullptr, 10); }, -1,
         "tazu_m_audio_set_volume", "input param is null\n"},
        {"interrupt null", [] { return tazu_m_audio_playing_interrupt(nullptr); }, -1,
         "tazu_m_audio_playing_interrupt", "invalid param\n"},
    }));
    EXPECT_EQ(max, -7);
    EXPECT_EQ(min, -7);
    // Both ends belong to the scale, next to the refused -1 and 101.
    EXPECT_EQ(tazu_m_audio_is_valid_volume(0), 1);
    EXPECT_EQ(tazu_m_audio_is_valid_volume(100), 1);
}

} // namespace
