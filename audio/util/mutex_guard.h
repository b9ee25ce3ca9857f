// The library's mutex, a POSIX mutex the thread-safety analysis knows as a lock; its scoped
// ownership, so every path out of a step releases what it took; and a lock bounded by a deadline
// on the monotonic clock.
#ifndef TAZU_M_AUDIO_MUTEX_GUARD_H
#define TAZU_M_AUDIO_MUTEX_GUARD_H

#include "thread_safety.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <type_traits>

namespace tazu
{

/**
 * A POSIX mutex with default attributes. An aggregate, so a static one is initialised with
 * {PTHREAD_MUTEX_INITIALIZER} and one inside a zero-filled block is made with
 * pthread_mutex_init(&m.native, nullptr). Condition variables wait on &native; the analysis
 * takes the lock as held across such a wait, which is what the wait gives back.
 */
struct TAZU_CAPABILITY("mutex") mutex {
    pthread_mutex_t native;

    void lock() TAZU_ACQUIRE() { pthread_mutex_lock(&native); }
    void unlock() TAZU_RELEASE() { pthread_mutex_unlock(&native); }
    bool try_lock() TAZU_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&native) == 0; }
};
static_assert(std::is_trivial_v<mutex> && sizeof(mutex) == sizeof(pthread_mutex_t),
              "a mutex is the POSIX mutex alone, valid in a zero-filled block once initialised");

/**
 * A lock handed over in the order it was asked for. A POSIX mutex lets the thread that unlocks
 * take it straight back before a waiter wakes: a worker that locks again for its next clip
 * would keep a volume call, a deinit or an init waiting for its whole queue. Here each caller
 * draws a ticket and goes when its number is served, so it waits only for those who asked
 * before it. Static ones are initialised with
 * {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0}.
 */
struct TAZU_CAPABILITY("mutex") ticket_lock {
    pthread_mutex_t native;
    pthread_cond_t turn;  // serving moved on
    unsigned int next;    // the ticket the next caller draws; wraps around
    unsigned int serving; // the ticket whose holder owns the lock

    void lock() TAZU_ACQUIRE()
    {
        pthread_mutex_lock(&native);
        const unsigned int mine = next++;
        while (serving != mine)
            pthread_cond_wait(&turn, &native);
        pthread_mutex_unlock(&native);
    }
    /** Whether another thread waits for the lock; asked by its holder. */
    bool contended()
    {
        pthread_mutex_lock(&native);
        const bool waited = next - serving > 1;
        pthread_mutex_unlock(&native);
        return waited;
    }
    void unlock() TAZU_RELEASE()
    {
        pthread_mutex_lock(&native);
        serving++;
        pthread_cond_broadcast(&turn);
        pthread_mutex_unlock(&native);
    }
};

/** Holds a mutex or a ticket lock from its construction to its destruction. */
template <typename Lock> class TAZU_SCOPED_CAPABILITY mutex_guard
{
  public:
    explicit mutex_guard(Lock &m) TAZU_ACQUIRE(m) : lock_(m) { lock_.lock(); }
    ~mutex_guard() TAZU_RELEASE() { lock_.unlock(); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

  private:
    Lock &lock_;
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
inline bool lock_before(mutex &m, const timespec &deadline) TAZU_TRY_ACQUIRE(true, m)
{
    long nap_ns = 20000;
    for (;;) {
        if (m.try_lock())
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
