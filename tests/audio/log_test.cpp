// Reports: the exact prefix, and whole lines even when many threads report at once.
#include "log.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

} // namespace
