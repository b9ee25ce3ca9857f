// Every allocation of the front door, failed in turn: each failure is reported as its site
// says, init returns null or a handle, and nothing is left running.
#include "alloc_fail.h"
#include "play_recorder.h"
#include "stderr_capture.h"
#include "test_config.h"
#include "tazu_m_audio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

using tazu_test::messages;
using tazu_test::split_reports;
using tazu_test::stderr_capture;

namespace
{

TEST(alloc_fail, every_allocation_of_init_fails_cleanly)
{
    const audio_base_option_config config = test_config();
    {
        // Load the speech engine once, so the runs below see only the handle's allocations.
        stderr_capture quiet;
        tazu_m_audio_deinit(tazu_m_audio_init(&config));
    }
    const std::set<std::string> init_failures = {
        "audio create failed\n", "tazu_m_audio_base_option_create failed\n",
        "audio_queue_init failed\n", "pthread create failed\n"};
    std::set<std::string> seen;
    long n = 1;
    for (;; n++) {
        stderr_capture capture;
        alloc_fail::arm(n);
        audio_handle *handle = tazu_m_audio_init(&config);
        const bool fired = alloc_fail::disarm();
        std::vector<tazu_test::report> reports = split_reports(capture.text());
        if (handle == nullptr) {
            ASSERT_TRUE(fired) << n;
            ASSERT_FALSE(reports.empty()) << n;
            EXPECT_EQ(reports.back().step, "tazu_m_audio_init") << n;
            EXPECT_TRUE(init_failures.count(reports.back().message)) << n << capture.text();
            for (const tazu_test::report &r : reports)
                seen.insert(r.step + ": " + r.message);
        } else {
            tazu_m_audio_deinit(handle);
        }
        if (!fired)
            break;
    }
    EXPECT_GT(n, 3);
    printf("init: %ld allocations of its own failed in turn\n", n - 1);
    // The three allocations of the front door itself, each with its own report.
    bool handle_site = false;
    for (const std::string &s : seen)
        handle_site |= s.rfind("audio_handle_create: calloc(", 0) == 0;
    EXPECT_TRUE(handle_site);
    EXPECT_TRUE(seen.count("tazu_m_audio_base_option_create: malloc failed\n"));
    EXPECT_TRUE(seen.count("audio_queue_init: malloc failed :"));
}

TEST(alloc_fail, a_request_that_cannot_be_copied_is_refused)
{
    const audio_base_option_config config = test_config();
    audio_handle *handle;
    {
        stderr_capture quiet;
        handle = tazu_m_audio_init(&config);
    }
    ASSERT_NE(handle, nullptr);
    const char path[] = "/nonexistent.wav";
    const audio_play_request request{AUDIO_PLAY_TYPE_FILE, path, sizeof(path) - 1, 0};
    for (long n : {1, 2}) { // the node, then its buffer
        stderr_capture capture;
        alloc_fail::arm(n);
        EXPECT_EQ(tazu_m_audio_play(handle, &request), -1);
        EXPECT_TRUE(alloc_fail::disarm());
        EXPECT_EQ(messages(capture.text()), std::vector<std::string>{"malloc failed: \n"});
    }
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 5000), 0);
    tazu_m_audio_deinit(handle);
}

// The copy is made before the queue is looked at; a full queue still answers -2 with its own
// report alone, whether or not the copy could be made.
TEST(alloc_fail, a_full_queue_is_reported_as_full_even_without_memory)
{
    const audio_base_option_config config = test_config();
    audio_handle *handle;
    {
        stderr_capture quiet;
        handle = tazu_m_audio_init(&config);
    }
    ASSERT_NE(handle, nullptr);
    play_recorder &recorder = play_recorder::fresh();
    play_recorder::install(handle);
    recorder.hold();
    const uint8_t bytes[] = {1, 2, 3};
    const audio_play_request request{AUDIO_PLAY_TYPE_WAV_DATA, bytes, sizeof(bytes), 0};
    ASSERT_EQ(tazu_m_audio_play(handle, &request), 0);
    ASSERT_TRUE(recorder.wait_started(1));
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(tazu_m_audio_play(handle, &request), 0);
    for (long n : {0, 1, 2}) { // nothing fails, the node fails, its buffer fails
        stderr_capture capture;
        if (n > 0)
            alloc_fail::arm(n);
        EXPECT_EQ(tazu_m_audio_play(handle, &request), -2) << n;
        if (n > 0) {
            EXPECT_TRUE(alloc_fail::disarm()) << n;
        }
        EXPECT_EQ(messages(capture.text()),
                  std::vector<std::string>{"播放队列堆积音频超出了20个音频, 稍后进行播放\n"})
            << n;
    }
    recorder.release();
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);
    EXPECT_EQ(recorder.clips().size(), 21u);
    tazu_m_audio_deinit(handle);
}

} // namespace
