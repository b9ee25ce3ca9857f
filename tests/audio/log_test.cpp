// Reports: the exact prefix, and whole lines even when many threads report at once.
#include "log.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using tazu_test::messages;
using tazu_test::split_reports;
using tazu_test::stderr_capture;

namespace
{

TEST(log, prefix_names_line_and_step_and_the_message_follows_verbatim)
{
    stderr_capture capture;
    const uint64_t before = tazu::audio_log_now_ms();
    AUDIO_LOG("some_step", "value %d and %s\n", 42, "text");
    const int line = __LINE__ - 1;
    const std::string text = capture.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex(
            R"(\[ *([0-9]+)\.([0-9]{3})\]: ([0-9]+)\|some_step\(\)\|\x1b\[0;31merror\x1b\[0m: value 42 and text\n)")))
        << text;
    EXPECT_EQ(m.str(0).find('['), 0u);
    EXPECT_EQ(m.str(0).substr(1, 12).size(), 12u); // seconds right-aligned in 12 columns
    const uint64_t ms = std::stoull(m.str(1)) * 1000 + std::stoull(m.str(2));
    EXPECT_GE(ms, before);
    EXPECT_LT(ms, before + 60000);
    EXPECT_EQ(std::stoi(m.str(3)), line);
}

TEST(log, long_reports_are_whole_and_threads_never_interleave_within_a_line)
{
    const std::string long_path(3000, 'p');
    stderr_capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &long_path] {
            for (int i = 0; i < 200; i++)
                AUDIO_LOG("worker", "thread %d report %d %s\n", t, i,
                          i % 50 == 0 ? long_path.c_str() : "");
        });
    }
    for (auto &t : threads)
        t.join();
    std::istringstream lines(capture.text());
    const std::regex whole(
        R"(\[ *[0-9]+\.[0-9]{3}\]: [0-9]+\|worker\(\)\|\x1b\[0;31merror\x1b\[0m: thread [0-7] report [0-9]+ (p{3000})?)");
    int count = 0;
    for (std::string line; std::getline(lines, line); count++)
        ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 200);
    EXPECT_EQ(count, 8 * 200);
}

// Arguments are formatted as printf would, except that control characters inside strings and
// characters are escaped: a report is one line whatever a file name holds.
TEST(log, arguments_are_formatted_as_printf_and_control_characters_escaped)
{
    auto message_of = [](auto... args) {
        stderr_capture capture;
        AUDIO_LOG("fmt", args...);
        const std::vector<std::string> m = messages(capture.text());
        return m.size() == 1 ? m[0] : std::string("<") + std::to_string(m.size()) + " reports>";
    };
    char expected[256];
    snprintf(expected, sizeof(expected), "%d %u %zu %5d|%-4s|%x %lld %% %c %.2s\n", -7, 42u,
             SIZE_MAX - 1, 3, "ab", 255u, -1LL, 'z', "xyz");
    EXPECT_EQ(message_of("%d %u %zu %5d|%-4s|%x %lld %% %c %.2s\n", -7, 42u, SIZE_MAX - 1, 3, "ab",
                         255u, -1LL, 'z', "xyz"),
              expected);
    EXPECT_EQ(message_of("播放队列堆积音频超出了%d个音频, 稍后进行播放\n", 20),
              "播放队列堆积音频超出了20个音频, 稍后进行播放\n");
    EXPECT_EQ(message_of("failed to open file: %s\n", "/tmp/a\nb\x1b[2J\t\x7f\xe9\x9f\xb3.wav"),
              "failed to open file: /tmp/a\\nb\\x1b[2J\\t\\x7f\xe9\x9f\xb3.wav\n");
    EXPECT_EQ(message_of("char %c\n", '\r'), "char \\r\n");
    // Escapes that widen a report past the first line buffer: formatted again, whole.
    std::string controls, escaped;
    for (int i = 0; i < 300; i++) {
        controls += (i % 3 == 0) ? '\x01' : (i % 3 == 1) ? 'a' : '\n';
        escaped += (i % 3 == 0) ? "\\x01" : (i % 3 == 1) ? "a" : "\\n";
    }
    EXPECT_EQ(message_of("long %s end\n", controls.c_str()), "long " + escaped + " end\n");
}

/** Standard error into a pipe that nobody reads until the test says so. */
class stderr_pipe
{
  public:
    explicit stderr_pipe(int capacity = 0)
    {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            return;
        if (capacity > 0)
            fcntl(fds_[1], F_SETPIPE_SZ, capacity);
        saved_ = dup(STDERR_FILENO);
        ok_ = saved_ >= 0 && dup2(fds_[1], STDERR_FILENO) == STDERR_FILENO;
    }
    ~stderr_pipe()
    {
        restore();
        close(fds_[0]);
        close(fds_[1]);
    }
    stderr_pipe(const stderr_pipe &) = delete;
    stderr_pipe &operator=(const stderr_pipe &) = delete;

    bool ok() const { return ok_; }
    /** read_all - everything in the pipe now, without waiting for more. */
    std::string read_all()
    {
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = read(fds_[0], buf, sizeof(buf))) > 0;)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }
    void restore()
    {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

  private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    bool ok_ = false;
};

// Standard error a pipe that nobody reads: once it is full a report waits about 50 ms and is
// dropped; the first report that goes through again is followed by the count.
TEST(log, a_full_pipe_drops_reports_within_the_bound_and_counts_them)
{
    stderr_pipe pipe;
    ASSERT_TRUE(pipe.ok());
    using clock = std::chrono::steady_clock;
    int stalled = 0;
    double worst_ms = 0;
    for (int i = 0; i < 20000 && stalled < 3; i++) {
        const auto start = clock::now();
        AUDIO_LOG("filler", "report %d\n", i);
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
        worst_ms = std::max(worst_ms, ms);
        stalled += ms >= 30 ? 1 : 0;
    }
    // Drain the pipe without blocking, then one more report goes through.
    pipe.read_all();
    AUDIO_LOG("after", "through again\n");
    const std::string text = pipe.read_all();
    pipe.restore();

    EXPECT_EQ(stalled, 3) << "the pipe never filled";
    EXPECT_LT(worst_ms, 1000.0); // about 50 ms; far from for ever on a loaded machine
    std::vector<tazu_test::report> reports = split_reports(text);
    ASSERT_EQ(reports.size(), 2u) << text;
    EXPECT_EQ(reports[0].step, "after");
    EXPECT_EQ(reports[0].message, "through again\n");
    EXPECT_EQ(reports[1].step, "audio_log_report");
    // The three slow calls were dropped; a call slowed by the machine alone was not.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reports[1].message, m,
                                 std::regex("([0-9]+) reports dropped: standard error was not "
                                            "writable\n")))
        << reports[1].message;
    EXPECT_GE(std::stoi(m.str(1)), 1);
    EXPECT_LE(std::stoi(m.str(1)), 3);
}

// A report cut short leaves its line open; while standard error stays full, later reports are
// dropped and the line stays open, so the first report that goes through again starts a line of
// its own instead of being glued onto the cut one.
TEST(log, a_line_cut_short_stays_open_through_later_stalls)
{
    stderr_pipe pipe(8192); // two pages: the long report's third piece finds no room
    ASSERT_TRUE(pipe.ok());
    const std::string long_text(10000, 'x');
    AUDIO_LOG("cut", "%s\n", long_text.c_str());
    AUDIO_LOG("stalled", "not written\n");
    AUDIO_LOG("stalled", "not written either\n");
    const std::string cut = pipe.read_all();
    AUDIO_LOG("after", "through again\n");
    const std::string text = pipe.read_all();
    pipe.restore();

    ASSERT_GT(cut.size(), 0u);
    ASSERT_LT(cut.size(), long_text.size()) << "the pipe took the whole report";
    EXPECT_EQ(cut.back(), 'x');
    // The cut line is ended first, then the report and the count of the three dropped.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], '\n') << text;
    const std::vector<tazu_test::report> reports = split_reports(text.substr(1));
    ASSERT_EQ(reports.size(), 2u) << text;
    EXPECT_EQ(reports[0].step, "after");
    EXPECT_EQ(reports[0].message, "through again\n");
    EXPECT_EQ(reports[1].message, "3 reports dropped: standard error was not writable\n");
}

} // namespace
