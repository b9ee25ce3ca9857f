// The capture helper against the real report writer: reports written back to back, one without
// a line end, and stray output before them.
#include "log.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

TEST(stderr_capture, splits_real_reports)
{
    tazu_test::stderr_capture cap;
    ASSERT_EQ(write(STDERR_FILENO, "stray\n", 6), 6);
    AUDIO_LOG("first_step", "malloc failed :");
    AUDIO_LOG("second_step", "value %d|%s\n", 7, "x()");
    const std::string text = cap.stop();
    ASSERT_EQ(cap.stop(), text);

    const auto reports = tazu_test::split_reports(text);
    ASSERT_EQ(reports.size(), 3u) << text;
    EXPECT_EQ(reports[0].step, "");
    EXPECT_EQ(reports[0].message, "stray\n");
    EXPECT_EQ(reports[1].step, "first_step");
    EXPECT_GT(reports[1].line, 0);
    EXPECT_EQ(reports[1].message, "malloc failed :");
    EXPECT_EQ(reports[2].step, "second_step");
    EXPECT_EQ(reports[2].line, reports[1].line + 1);
    EXPECT_EQ(reports[2].message, "value 7|x()\n");
}

TEST(stderr_capture, restores_fd_2_and_nests)
{
    tazu_test::stderr_capture outer;
    {
        tazu_test::stderr_capture inner;
        ASSERT_EQ(write(STDERR_FILENO, "in", 2), 2);
        EXPECT_EQ(inner.text(), "in");
    }
    ASSERT_EQ(write(STDERR_FILENO, "out", 3), 3);
    EXPECT_EQ(outer.stop(), "out");
}

} // namespace
