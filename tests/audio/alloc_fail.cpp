/*
 * Replaces malloc, calloc and realloc for the whole program so that the nth call after arm() fails
 * on the arming thread alone. Other calls go on to glibc's own allocators, and disarm() tells
 * whether the failure came.
 */
#include "alloc_fail.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
}

namespace {
thread_local long countdown = 0; // 0: not armed
thread_local bool fired = false;

bool should_fail()
{
    if (countdown == 0)
        return false;
    // After arm(2) the first call leaves 1 and succeeds; the second reaches 0, fails and leaves
    // the countdown unarmed.
    if (--countdown != 0)
        return false;
    fired = true;
    errno = ENOMEM;
    return true;
}
} // namespace

namespace alloc_fail {
void arm(long nth)
{
    fired = false;
    countdown = nth;
}

bool disarm()
{
    countdown = 0;
    return fired;
}
} // namespace alloc_fail

extern "C" {
void *malloc(size_t size) { return should_fail() ? nullptr : __libc_malloc(size); }
void *calloc(size_t count, size_t size)
{
    return should_fail() ? nullptr : __libc_calloc(count, size);
}
void *realloc(void *ptr, size_t size) { return should_fail() ? nullptr : __libc_realloc(ptr, size); }
}
