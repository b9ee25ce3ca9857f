#include "tazu_m_common.h"

#include "report.h"

#include <cstdint>

namespace
{

constexpr int64_t nsec_per_sec = 1000000000;
constexpr int64_t nsec_per_msec = 1000000;

} // namespace

extern "C" TAZU_M_COMMON_API int32_t tazu_set_abs_timeout(int32_t ms, struct timespec *ts)
{
    if (ts == nullptr) {
        tazu_common::report_failure("tazu_set_abs_timeout", "null timespec");
        return -1;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // 64-bit arithmetic: a delay of up to 2^31 ms cannot overflow, and a negative one gives a
    // deadline in the past with tv_nsec still in [0, 1e9).
    int64_t nsec = static_cast<int64_t>(now.tv_nsec) + static_cast<int64_t>(ms) * nsec_per_msec;
    int64_t sec = static_cast<int64_t>(now.tv_sec) + nsec / nsec_per_sec;
    nsec %= nsec_per_sec;
    if (nsec < 0) {
        nsec += nsec_per_sec;
        --sec;
    }
    ts->tv_sec = static_cast<time_t>(sec);
    ts->tv_nsec = static_cast<long>(nsec);
    return 0;
}
