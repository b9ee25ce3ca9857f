// Every wait of a call ends: deinit against a listener that queues again at every end, and the
// device handed over between clips, so a caller on one handle waits for the clip that plays,
// not for the queue behind it. Each case runs under a watchdog: a hang fails the test.
#include "device_fixture.h"
#include "stderr_capture.h"
#include "watchdog.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tazu_test::stderr_capture;

namespace
{

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

class bounded_waits : public device_test
{
};

/** A looping prompt: every ENDED queues the same clip again on the same handle. */
struct looping_listener {
    audio_handle *handle = nullptr;
    std::vector<uint8_t> wav;
    std::mutex mutex;
    std::map<uint32_t, int> ended;     // id -> ENDED events seen
    std::vector<uint32_t> accepted;    // ids of the listener's accepted plays
    std::atomic<int> refused{0};       // the listener's plays that returned -1
    std::atomic<int> other_results{0}; // anything else (-2 would be a full queue)

    static void on_event(void *user, const tazu_m_audio_event *event)
    {
        auto *self = static_cast<looping_listener *>(user);
        if (event->kind != TAZU_M_AUDIO_EVENT_ENDED)
            return;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->ended[event->id]++;
        }
        const audio_play_request request{AUDIO_PLAY_TYPE_WAV_DATA, self->wav.data(),
                                         static_cast<int32_t>(self->wav.size()), 0};
        uint32_t id = 0;
        const int32_t result = tazu_m_audio_play_id(self->handle, &request, &id);
        if (result == 0) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->accepted.push_back(id);
        } else if (result == -1) {
            self->refused++;
        } else {
            self->other_results++;
        }
    }
};

TEST_F(bounded_waits, deinit_ends_against_a_listener_that_queues_at_every_end)
{
    watchdog dog("deinit against a looping listener", 60s);
    open();
    looping_listener listener;
    listener.handle = handle;
    listener.wav = make_wav(pattern(2 * 256));
    ASSERT_EQ(tazu_m_audio_set_listener(handle, looping_listener::on_event, &listener), 0);
    uint32_t first = 0;
    const audio_play_request request{AUDIO_PLAY_TYPE_WAV_DATA, listener.wav.data(),
                                     static_cast<int32_t>(listener.wav.size()), 0};
    ASSERT_EQ(tazu_m_audio_play_id(handle, &request, &first), 0);
    // The prompt loops on its own for a while.
    for (int i = 0; i < 200; i++) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard<std::mutex> lock(listener.mutex);
        if (listener.accepted.size() >= 5)
            break;
    }
    {
        std::lock_guard<std::mutex> lock(listener.mutex);
        ASSERT_GE(listener.accepted.size(), 5u) << "the listener never looped";
    }

    // Reports go to a handler, so standard error stays free for the watchdog's word.
    static std::mutex reports_mutex;
    static std::vector<std::pair<std::string, std::string>> reports;
    tazu_m_audio_set_log_handler(
        [](void *, int32_t, const char *step, const char *message) {
            std::lock_guard<std::mutex> lock(reports_mutex);
            reports.emplace_back(step, message);
        },
        nullptr);
    const auto start = std::chrono::steady_clock::now();
    tazu_m_audio_deinit(handle);
    handle = nullptr;
    const double took_ms = ms_since(start);
    tazu_m_audio_set_log_handler(nullptr, nullptr);

    // The clips are a few milliseconds long: deinit waits for one and the events behind it.
    EXPECT_LT(took_ms, 10000.0);
    // The last end heard made the listener queue again, and that play was refused.
    EXPECT_GE(listener.refused.load(), 1);
    EXPECT_EQ(listener.other_results.load(), 0);
    std::lock_guard<std::mutex> reports_lock(reports_mutex);
    for (const auto &[step, message] : reports) {
        EXPECT_EQ(step, "tazu_m_audio_play") << message;
        EXPECT_EQ(message, "handle is closing, request refused\n");
    }
    EXPECT_EQ(reports.size(), static_cast<size_t>(listener.refused.load()));
    // Every accepted request ended exactly once, and none but those did.
    std::lock_guard<std::mutex> lock(listener.mutex);
    std::vector<uint32_t> ids = listener.accepted;
    ids.push_back(first);
    EXPECT_EQ(listener.ended.size(), ids.size());
    for (uint32_t id : ids)
        EXPECT_EQ(listener.ended[id], 1) << "request " << id;
}

// One handle plays a paced queue of clips; every call on another handle, on a new one, and a
// volume call on the playing handle itself waits for the clip that plays, not for the queue.
TEST_F(bounded_waits, calls_wait_for_the_clip_that_plays_not_for_the_queue_behind_it)
{
    watchdog dog("calls beside a paced queue", 120s);
    vdev::set_control("pace=1\n");
    constexpr int clip_ms = 400;
    constexpr int queued = 8;
    // The clip's own length, one more for the drain and the hand-over, and room for a loaded
    // machine; the whole queue would take queued * clip_ms.
    constexpr double bound_ms = 2 * clip_ms + 600;
    const std::vector<uint8_t> wav = make_wav(pattern(16000 * 2 * clip_ms / 1000));
    const audio_base_option_config config = device_config();
    audio_handle *idle = nullptr;
    {
        stderr_capture quiet;
        idle = tazu_m_audio_init(&config);
    }
    ASSERT_NE(idle, nullptr);
    open();

    struct call {
        const char *what;
        std::function<void()> run;
    };
    audio_handle *fresh = nullptr;
    const std::vector<call> calls = {
        {"set_volume on an idle handle", [&] { EXPECT_EQ(tazu_m_audio_set_volume(idle, 40), 0); }},
        {"get_volume on an idle handle", [&] { EXPECT_EQ(tazu_m_audio_get_volume(idle), 40); }},
        {"set_volume on the playing handle",
         [&] { EXPECT_EQ(tazu_m_audio_set_volume(handle, 30), 0); }},
        {"init of a new handle",
         [&] {
             fresh = tazu_m_audio_init(&config);
             EXPECT_NE(fresh, nullptr);
         }},
        {"deinit of the new handle", [&] { tazu_m_audio_deinit(fresh); }},
        {"deinit of an idle handle", [&] { tazu_m_audio_deinit(idle); }},
    };
    for (int i = 0; i < queued; i++)
        ASSERT_EQ(play_bytes(wav), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(clip_ms / 4)); // the first clip plays
    for (const call &c : calls) {
        const auto start = std::chrono::steady_clock::now();
        c.run();
        EXPECT_LT(ms_since(start), bound_ms) << c.what;
    }
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 60000), 0);
    EXPECT_EQ(vdev::clips().size(), static_cast<size_t>(queued));
}

// A volume call that starts while a waiter waits lasts until the clip ends; the waiter's time
// runs out meanwhile, and it returns then, not with the volume call.
TEST_F(bounded_waits, wait_idle_keeps_its_timeout_when_a_volume_call_starts_during_the_wait)
{
    watchdog dog("wait_idle beside a volume call", 60s);
    vdev::set_control("pace=1\n");
    open(device_config(256, 64));
    ASSERT_EQ(play_bytes(make_wav(pattern(2 * 16000 * 2))), 0); // 2 s
    std::this_thread::sleep_for(200ms);
    double waited_ms = 0;
    int32_t waited = 0;
    std::thread waiter([&] {
        const auto start = std::chrono::steady_clock::now();
        waited = tazu_m_audio_wait_idle(handle, 300);
        waited_ms = ms_since(start);
    });
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_GE(tazu_m_audio_get_volume(handle), 0);
    const double volume_ms = ms_since(start);
    waiter.join();
    EXPECT_EQ(waited, 1);
    // About 300 ms; the volume call waited for the rest of the clip, well over a second.
    EXPECT_LT(waited_ms, 300 + 600.0) << "the volume call took " << volume_ms << " ms";
}

} // namespace
