// Calls that must be refused with one report each: a table and its checker.
#ifndef TAZU_TEST_REFUSAL_CASES_H
#define TAZU_TEST_REFUSAL_CASES_H

#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/** One refused call: its result and the single report it leaves. */
struct refusal_case {
    const char *what;
    std::function<int32_t()> call;
    int32_t result;
    std::string step;
    std::string message;
};

/**
 * expect_refusals - run every case under its own capture and check its result and that it left
 * exactly one report, from `step`, reading `message`. A case with another number of reports
 * ends the check; call it inside ASSERT_NO_FATAL_FAILURE to end the test there too.
 */
inline void expect_refusals(const std::vector<refusal_case> &cases)
{
    for (const refusal_case &c : cases) {
        tazu_test::stderr_capture capture;
        EXPECT_EQ(c.call(), c.result) << c.what;
        std::vector<tazu_test::report> reports = tazu_test::split_reports(capture.text());
        ASSERT_EQ(reports.size(), 1u) << c.what;
        EXPECT_EQ(reports[0].step, c.step) << c.what;
        EXPECT_EQ(reports[0].message, c.message) << c.what;
    }
}

#endif
