/*
 * Checks that tazu_set_abs_timeout turns a delay in milliseconds into an absolute CLOCK_REALTIME
 * deadline, by reading the clock before and after each call and comparing in nanoseconds.
 */
#include "tazu_m_common.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace
{

int64_t to_ns(const timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t realtime_ns()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return to_ns(t);
}

TEST(SetAbsTimeout, IsRealtimeNowPlusDelayWithNormalisedNanoseconds)
{
    // Carries in both directions, the largest delay the worker's int can hold, and the past.
    for (int32_t ms : {0, 1, 999, 1000, 1001, 1500, 86400000, INT32_MAX, -1, -1500}) {
        SCOPED_TRACE(ms);
        // Starts out of range, so a call that returned 0 without writing tv_nsec would fail below.
        timespec deadline{-7, -7};
        const int64_t before = realtime_ns();
        ASSERT_EQ(tazu_set_abs_timeout(ms, &deadline), 0);
        const int64_t after = realtime_ns();
        EXPECT_GE(deadline.tv_nsec, 0);
        EXPECT_LT(deadline.tv_nsec, 1000000000);
        // Widened before multiplying: INT32_MAX ms is about 2.1e15 ns, far beyond 32 bits.
        const int64_t delay = static_cast<int64_t>(ms) * 1000000;
        EXPECT_GE(to_ns(deadline), before + delay);
        EXPECT_LE(to_ns(deadline), after + delay);
    }
}

TEST(SetAbsTimeout, NullTimespecIsRefused)
{
    EXPECT_EQ(tazu_set_abs_timeout(1000, nullptr), -1);
}

} // namespace
