// The front end against a hostile world: paths that never deliver bytes, a caller that holds the
// handle, deinit racing idle waiters. Every case runs under a watchdog: a hang fails the test.
#include "handle.h"
#include "play_recorder.h"
#include "recorder_fixture.h"
#include "stderr_capture.h"
#include "tazu_m_audio.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using tazu_test::messages;
using tazu_test::stderr_capture;

namespace
{

class front_robust : public recorder_fixture
{
  protected:
    double ms_since(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    }
};

TEST_F(front_robust, a_fifo_without_writer_is_refused_and_what_follows_plays)
{
    watchdog dog("a FIFO request", 60s);
    const std::string fifo = ::testing::TempDir() + "front_robust_fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const audio_play_request request{AUDIO_PLAY_TYPE_FILE, fifo.c_str(),
                                     static_cast<int32_t>(fifo.size()), 0};
    stderr_capture capture;
    ASSERT_EQ(tazu_m_audio_play(handle, &request), 0);
    ASSERT_EQ(play_bytes({1, 2, 3}), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);
    ASSERT_EQ(recorder->clips().size(), 1u);
    EXPECT_EQ(recorder->clips()[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(messages(capture.text()),
              (std::vector<std::string>{"cannot determine size of file: " + fifo + "\n",
                                        "get_content_base_on_file_path failed\n"}));
    unlink(fifo.c_str());
}

// A volume call holds the handle's mutex for a whole clip; wait_idle keeps its own time.
TEST_F(front_robust, wait_idle_keeps_its_timeout_while_another_call_holds_the_handle)
{
    watchdog dog("wait_idle behind a held handle", 60s);
    recorder->hold();
    ASSERT_EQ(play_bytes({1}), 0);
    ASSERT_TRUE(recorder->wait_started(1));
    std::promise<void> locked;
    std::thread holder([&] {
        handle->mutex.lock();
        locked.set_value();
        std::this_thread::sleep_for(3s);
        handle->mutex.unlock();
    });
    locked.get_future().wait();
    for (int32_t timeout : {0, 100}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(tazu_m_audio_wait_idle(handle, timeout), 1) << timeout;
        // The mutex is held for 3 s: anything near that would be the old wait for it.
        EXPECT_LT(ms_since(start), timeout + 1500.0) << timeout;
    }
    holder.join();
    recorder->release();
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);
}

TEST_F(front_robust, deinit_wakes_idle_waiters_who_return_minus_one_before_the_handle_goes)
{
    watchdog dog("deinit with idle waiters", 60s);
    recorder->hold();
    ASSERT_EQ(play_bytes({1}), 0);
    ASSERT_TRUE(recorder->wait_started(1));
    audio_handle *doomed = handle;
    std::vector<std::future<int32_t>> waits;
    for (int32_t timeout : {-1, -1, 60000})
        waits.push_back(std::async(std::launch::async, [doomed, timeout] {
            return tazu_m_audio_wait_idle(doomed, timeout);
        }));
    std::this_thread::sleep_for(200ms); // let them reach their wait
    handle = nullptr;
    std::future<void> deinit =
        std::async(std::launch::async, [doomed] { tazu_m_audio_deinit(doomed); });
    // Woken while the clip still holds deinit: they need not wait for the clip.
    for (auto &w : waits) {
        ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(w.get(), -1);
    }
    EXPECT_EQ(deinit.wait_for(100ms), std::future_status::timeout);
    recorder->release();
    deinit.get();
    EXPECT_EQ(recorder->clips().size(), 1u);
}

// Standard error a pipe nobody reads: the queue-full report must not stall play, which holds the
// handle's mutex while it reports, nor the calls behind it.
TEST_F(front_robust, a_stderr_nobody_reads_stalls_no_call)
{
    watchdog dog("calls with a full stderr pipe", 120s);
    recorder->hold();
    ASSERT_EQ(play_bytes({1}), 0);
    ASSERT_TRUE(recorder->wait_started(1));
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(play_bytes({2}), 0);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096); // full after a few dozen reports
    const int saved = dup(STDERR_FILENO);
    ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
    double worst_ms = 0;
    for (int i = 0; i < 60; i++) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(play_bytes({3}), -2);
        worst_ms = std::max(worst_ms, ms_since(start));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tazu_m_audio_clear_play_cache(handle), 0);
    recorder->release();
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);
    const double after_ms = ms_since(start);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_LT(worst_ms, 1000.0); // about 50 ms once the pipe is full
    EXPECT_LT(after_ms, 10000.0);
    EXPECT_EQ(recorder->clips().size(), 1u);
}

/**
 * run_child - the exit status of front_child MODE run through sh with limits (and through the
 * emulator when cross-compiled); -1 if it died.
 */
int run_child(const std::string &limits, const char *mode)
{
    // timeout(1) is the watchdog of the child: a hang ends as status 124.
    const std::string emulator = FRONT_CHILD_EMULATOR;
    const std::string command = "sh -c '" + limits + "exec timeout 120 " +
                                (emulator.empty() ? "" : "\"" + emulator + "\" ") +
                                "\"" FRONT_CHILD "\" " + mode + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// glibc sizes a new thread's stack from the stack limit: the worker must not need more for a
// text than such a limit gives.
TEST(front_child, a_text_plays_under_a_256_kib_stack_limit)
{
#if defined(TAZU_TEST_TSAN)
    GTEST_SKIP() << "the thread sanitizer's runtime needs more stack than the limit";
#endif
    EXPECT_EQ(run_child("ulimit -s 256 && ", "text"), 0);
}

TEST(front_child, texts_with_a_huge_len_are_queued_on_a_small_address_space)
{
#if defined(TAZU_TEST_SANITIZED)
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit";
#else
    EXPECT_EQ(run_child("", "huge-len"), 0);
#endif
}

} // namespace
