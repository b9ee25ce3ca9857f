#include "alloc_fail.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
}

extern "C" char __executable_start;
extern "C" char etext;

namespace
{
thread_local long countdown = 0; // 0: not armed
thread_local bool fired = false;

// Only the allocations that the executable's own code makes (the library under test is linked
// in statically) are counted: alsa-lib does not survive a failed allocation inside its
// configuration parser, and that is not ours to prove.
bool from_own_code(const void *caller)
{
    const char *address = static_cast<const char *>(caller);
    return address >= &__executable_start && address < &etext;
}

bool should_fail(const void *caller)
{
    if (countdown == 0 || !from_own_code(caller))
        return false;
    if (--countdown != 0)
        return false;
    fired = true;
    errno = ENOMEM;
    return true;
}
} // namespace

namespace alloc_fail
{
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
void *malloc(size_t size)
{
    return should_fail(__builtin_return_address(0)) ? nullptr : __libc_malloc(size);
}
void *calloc(size_t count, size_t size)
{
    return should_fail(__builtin_return_address(0)) ? nullptr : __libc_calloc(count, size);
}
void *realloc(void *ptr, size_t size)
{
    return should_fail(__builtin_return_address(0)) ? nullptr : __libc_realloc(ptr, size);
}
}
