// Scoped ownership of a POSIX mutex, so every path out of a step releases what it took, and a
// lock bounded by a deadline on the monotonic clock.
#ifndef TAZU_M_AUDIO_MUTEX_GUARD_H
#define TAZU_M_AUDIO_MUTEX_GUARD_H

#include <cerrno>
#include <ctime>
#include <pthread.h>

namespace tazu
{

class mutex_guard
{
  public:
    explicit mutex_guard(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~mutex_guard() { pthread_mutex_unlock(&mutex_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

  private:
    pthread_mutex_t &mutex_;
};

/** monotonic_deadline - the CLOCK_MONOTONIC time ms (0 or more) milliseconds from now. */
inline timespec monotonic_deadline(long ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

/** ns_until - nanoseconds left until the CLOCK_MONOTONIC time deadline; 0 or less once past. */
inline long long ns_until(const timespec &deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
           (deadline.tv_nsec - now.tv_nsec);
}

/**
 * lock_before - lock mutex unless the CLOCK_MONOTONIC time deadline passes first; true when
 * locked. Tries, then naps in short steps: a timed lock on the wall clock would wait far too
 * long after the clock is set back.
 */
inline bool lock_before(pthread_mutex_t &mutex, const timespec &deadline)
{
    long nap_ns = 20000;
    for (;;) {
        if (pthread_mutex_trylock(&mutex) == 0)
            return true;
        const long long left_ns = ns_until(deadline);
        if (left_ns <= 0)
            return false;
        const timespec nap{0, left_ns < nap_ns ? static_cast<long>(left_ns) : nap_ns};
        nanosleep(&nap, nullptr);
        if (nap_ns < 1000000)
            nap_ns *= 2;
    }
}

} // namespace tazu

#endif
