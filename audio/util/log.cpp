#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

namespace tazu
{

namespace
{

constexpr const char *level_tag = "\033[0;31merror\033[0m";
constexpr size_t stack_line_size = 512;

void write_all(const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(STDERR_FILENO, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

int format_line(char *buf, size_t size, uint64_t ms, int line, const char *step, const char *fmt,
                va_list ap)
{
    int prefix = snprintf(
        buf, size, "[%12llu.%03llu]: %d|%s()|%s: ", static_cast<unsigned long long>(ms / 1000),
        static_cast<unsigned long long>(ms % 1000), line, step, level_tag);
    if (prefix < 0)
        return -1;
    size_t used = static_cast<size_t>(prefix) < size ? static_cast<size_t>(prefix) : size;
    int body = vsnprintf(buf + used, size - used, fmt, ap);
    if (body < 0)
        return -1;
    return prefix + body;
}

// The handler and its argument change together, so they are read and written under one lock,
// held only to copy them: the handler itself runs unlocked.
pthread_mutex_t handler_lock = PTHREAD_MUTEX_INITIALIZER;
audio_log_handler handler_fn = nullptr;
void *handler_user = nullptr;

/** current_handler - the handler in place, and its argument, as one pair. */
audio_log_handler current_handler(void **user)
{
    pthread_mutex_lock(&handler_lock);
    audio_log_handler fn = handler_fn;
    *user = handler_user;
    pthread_mutex_unlock(&handler_lock);
    return fn;
}

/** hand_to_handler - format the message alone and give it to fn; cut when out of memory. */
void hand_to_handler(audio_log_handler fn, void *user, int line, const char *step, const char *fmt,
                     va_list ap)
{
    char small[stack_line_size];
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(small, sizeof(small), fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    char *big = nullptr;
    if (static_cast<size_t>(n) >= sizeof(small)) {
        big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (big != nullptr)
            vsnprintf(big, static_cast<size_t>(n) + 1, fmt, again);
    }
    va_end(again);
    fn(user, line, step, big != nullptr ? big : small);
    free(big);
}

} // namespace

/** audio_log_set_handler - install fn and user as the process's receiver of reports. */
void audio_log_set_handler(audio_log_handler fn, void *user)
{
    pthread_mutex_lock(&handler_lock);
    handler_fn = fn;
    handler_user = fn != nullptr ? user : nullptr;
    pthread_mutex_unlock(&handler_lock);
}

uint64_t audio_log_now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

void audio_log_report(int line, const char *step, const char *fmt, ...)
{
    int saved_errno = errno;
    void *user = nullptr;
    if (audio_log_handler fn = current_handler(&user)) {
        va_list handler_ap;
        va_start(handler_ap, fmt);
        hand_to_handler(fn, user, line, step, fmt, handler_ap);
        va_end(handler_ap);
        errno = saved_errno;
        return;
    }
    const uint64_t ms = audio_log_now_ms();
    char small[stack_line_size];
    va_list ap;

    va_start(ap, fmt);
    int n = format_line(small, sizeof(small), ms, line, step, fmt, ap);
    va_end(ap);
    if (n < 0) {
        errno = saved_errno;
        return;
    }
    if (static_cast<size_t>(n) < sizeof(small)) {
        write_all(small, static_cast<size_t>(n));
        errno = saved_errno;
        return;
    }

    // A long report (a long path): format it again into a buffer of its exact size. Without
    // memory the report is cut rather than lost.
    size_t size = static_cast<size_t>(n) + 1;
    char *big = static_cast<char *>(malloc(size));
    if (big == nullptr) {
        write_all(small, sizeof(small) - 1);
        errno = saved_errno;
        return;
    }
    va_start(ap, fmt);
    n = format_line(big, size, ms, line, step, fmt, ap);
    va_end(ap);
    if (n > 0)
        write_all(big, static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
    free(big);
    errno = saved_errno;
}

} // namespace tazu
