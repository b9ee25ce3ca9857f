#include "log.h"

#include "mutex_guard.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

namespace tazu
{

namespace
{

constexpr const char *level_tag = "\033[0;31merror\033[0m";
constexpr size_t stack_line_size = 512;
// How long a report may wait for standard error before it is dropped: a reader that stopped
// reading must not stall the caller, who may hold a handle's mutex.
constexpr long write_budget_ms = 50;
constexpr const char *dropped_step = "audio_log_report";

// Serialises the writes of this process's reports, so that two of them never race for the
// last room in a pipe and a long report's pieces stay together.
mutex write_mutex = {PTHREAD_MUTEX_INITIALIZER};
// Reports dropped since the last one written; taken by the next report that goes through.
std::atomic<unsigned long long> dropped_reports{0};
// A report was cut short and no line end has been written since: the next report starts on a
// line of its own.
bool line_open TAZU_GUARDED_BY(write_mutex) = false;

/** escaped_width - the bytes c takes in a report: control characters are written escaped. */
size_t escaped_width(unsigned char c)
{
    if (c == '\n' || c == '\r' || c == '\t')
        return 2;
    return c < 0x20 || c == 0x7f ? 4 : 1;
}

/** write_escaped - c at dst as a report shows it, escaped_width(c) bytes. */
void write_escaped(char *dst, unsigned char c)
{
    static const char hex[] = "0123456789abcdef";
    const size_t width = escaped_width(c);
    if (width == 1) {
        dst[0] = static_cast<char>(c);
        return;
    }
    dst[0] = '\\';
    if (width == 2) {
        dst[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        return;
    }
    dst[1] = 'x';
    dst[2] = hex[c >> 4];
    dst[3] = hex[c & 15];
}

/**
 * format_message - printf's work for fmt and ap into buf (size bytes, always terminated), with
 * every control character escaped but the line end the format itself ends with. The formats
 * hold no other control character, so what is escaped is what an argument brought in (a file
 * name's line end or terminal code): a report stays one line, and one without such an argument
 * is byte for byte what printf makes. Like snprintf, it writes what fits and returns the length
 * the whole message needs; when even the unescaped message did not fit, the length returned is
 * an upper bound, room enough for a second call.
 */
size_t format_message(char *buf, size_t size, const char *fmt, va_list ap)
{
    const int n = vsnprintf(buf, size, fmt, ap);
    if (n <= 0 || size == 0) {
        if (size > 0)
            buf[0] = '\0';
        return n > 0 ? 4 * static_cast<size_t>(n) : 0;
    }
    const auto raw = static_cast<size_t>(n);
    const size_t present = raw < size ? raw : size - 1;
    const size_t fmt_len = strlen(fmt);
    const bool ends_line = present == raw && fmt_len > 0 && fmt[fmt_len - 1] == '\n';
    const size_t body = ends_line ? raw - 1 : present;

    // The escaped width of the whole body, and of the longest start of it that fits.
    size_t total = 0;
    size_t fit_chars = 0;
    size_t fit_width = 0;
    for (size_t i = 0; i < body; i++) {
        total += escaped_width(static_cast<unsigned char>(buf[i]));
        if (total < size) {
            fit_chars = i + 1;
            fit_width = total;
        }
    }
    const bool whole = present == raw && total + (ends_line ? 1 : 0) < size;
    // Widened in place from the end: every escape lands at or after the byte it replaces, so no
    // byte is overwritten before it has been read.
    for (size_t i = fit_chars, at = fit_width; i > 0; i--) {
        const auto c = static_cast<unsigned char>(buf[i - 1]);
        at -= escaped_width(c);
        write_escaped(buf + at, c);
    }
    size_t end = fit_width;
    if (whole && ends_line)
        buf[end++] = '\n';
    buf[end] = '\0';
    if (present < raw)
        return 4 * raw;
    return total + (ends_line ? 1 : 0);
}

/**
 * format_line - one report into buf: the prefix with the time, line and step, then the message.
 * Like snprintf, the length the whole report needs (or an upper bound, see format_message).
 */
int format_line(char *buf, size_t size, uint64_t ms, int line, const char *step, const char *fmt,
                va_list ap)
{
    int prefix = snprintf(
        buf, size, "[%12llu.%03llu]: %d|%s()|%s: ", static_cast<unsigned long long>(ms / 1000),
        static_cast<unsigned long long>(ms % 1000), line, step, level_tag);
    if (prefix < 0)
        return -1;
    size_t used = static_cast<size_t>(prefix) < size ? static_cast<size_t>(prefix) : size;
    return prefix + static_cast<int>(format_message(buf + used, size - used, fmt, ap));
}

/** format_report - format_line with the message's arguments given in place. */
int format_report(char *buf, size_t size, uint64_t ms, int line, const char *step, const char *fmt,
                  ...) __attribute__((format(printf, 6, 7)));
int format_report(char *buf, size_t size, uint64_t ms, int line, const char *step, const char *fmt,
                  ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = format_line(buf, size, ms, line, step, fmt, ap);
    va_end(ap);
    return n;
}

/**
 * write_bounded - write len bytes to standard error before deadline (monotonic). Waits for room
 * with poll, and writes at most PIPE_BUF bytes at a time, which a pipe with room takes without
 * blocking. The number of bytes written.
 */
size_t write_bounded(const char *buf, size_t len, const timespec &deadline)
{
    size_t done = 0;
    while (done < len) {
        const long long left_ns = ns_until(deadline);
        if (left_ns <= 0)
            break;
        pollfd pfd{STDERR_FILENO, POLLOUT, 0};
        const int ready = poll(&pfd, 1, static_cast<int>((left_ns + 999999) / 1000000));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (pfd.revents & (POLLERR | POLLNVAL)) != 0)
            break;
        const size_t piece = len - done < PIPE_BUF ? len - done : PIPE_BUF;
        const ssize_t n = write(STDERR_FILENO, buf + done, piece);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

/**
 * write_report - write one formatted report to standard error within the write budget, or drop
 * and count it. A report that goes through after drops is followed by one line saying how many
 * were dropped.
 */
void write_report(const char *buf, size_t len)
{
    const timespec deadline = monotonic_deadline(write_budget_ms);
    if (!lock_before(write_mutex, deadline)) {
        dropped_reports.fetch_add(1);
        return;
    }
    if (line_open && write_bounded("\n", 1, deadline) == 1)
        line_open = false;
    const size_t written = line_open ? 0 : write_bounded(buf, len, deadline);
    if (written < len) {
        // Cut short, or not begun because the cut line could not be ended: count it. The line
        // stays open until its end has really been written.
        if (written > 0)
            line_open = true;
        dropped_reports.fetch_add(1);
    } else {
        const unsigned long long dropped = dropped_reports.exchange(0);
        if (dropped > 0) {
            char note[stack_line_size];
            const int n =
                format_report(note, sizeof(note), audio_log_now_ms(), __LINE__, dropped_step,
                              "%llu reports dropped: standard error was not writable\n", dropped);
            if (n > 0 &&
                write_bounded(note, static_cast<size_t>(n), deadline) < static_cast<size_t>(n))
                dropped_reports.fetch_add(dropped);
        }
    }
    write_mutex.unlock();
}

// The handler and its argument change together, so they are read and written under one lock,
// held only to copy them: the handler itself runs unlocked.
mutex handler_lock = {PTHREAD_MUTEX_INITIALIZER};
audio_log_handler handler_fn TAZU_GUARDED_BY(handler_lock) = nullptr;
void *handler_user TAZU_GUARDED_BY(handler_lock) = nullptr;

/** current_handler - the handler in place, and its argument, as one pair. */
audio_log_handler current_handler(void **user)
{
    mutex_guard guard(handler_lock);
    *user = handler_user;
    return handler_fn;
}

/**
 * hand_to_handler - format the message alone, escaped as on standard error, and give it to fn;
 * cut when out of memory.
 */
void hand_to_handler(audio_log_handler fn, void *user, int line, const char *step, const char *fmt,
                     va_list ap)
{
    char small[stack_line_size];
    va_list again;
    va_copy(again, ap);
    const size_t needed = format_message(small, sizeof(small), fmt, ap);
    char *big = nullptr;
    if (needed >= sizeof(small)) {
        big = static_cast<char *>(malloc(needed + 1));
        if (big != nullptr)
            format_message(big, needed + 1, fmt, again);
    }
    va_end(again);
    fn(user, line, step, big != nullptr ? big : small);
    free(big);
}

} // namespace

/** audio_log_set_handler - install fn and user as the process's receiver of reports. */
void audio_log_set_handler(audio_log_handler fn, void *user)
{
    mutex_guard guard(handler_lock);
    handler_fn = fn;
    handler_user = fn != nullptr ? user : nullptr;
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
        write_report(small, static_cast<size_t>(n));
        errno = saved_errno;
        return;
    }

    // A long report (a long path): format it again into a buffer of its exact size. Without
    // memory the report is cut rather than lost.
    size_t size = static_cast<size_t>(n) + 1;
    char *big = static_cast<char *>(malloc(size));
    if (big == nullptr) {
        write_report(small, strlen(small));
        errno = saved_errno;
        return;
    }
    va_start(ap, fmt);
    n = format_line(big, size, ms, line, step, fmt, ap);
    va_end(ap);
    if (n > 0)
        write_report(big, static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
    free(big);
    errno = saved_errno;
}

} // namespace tazu
