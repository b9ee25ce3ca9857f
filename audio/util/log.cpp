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
pthread_mutex_t write_mutex = PTHREAD_MUTEX_INITIALIZER;
// Reports dropped since the last one written; taken by the next report that goes through.
std::atomic<unsigned long long> dropped_reports{0};
// The last report was cut short: the next one starts on a line of its own.
bool line_open = false; // guarded by write_mutex

/** Bounded output: writes what fits, counts everything, like snprintf. */
struct sink {
    char *buf;
    size_t size;
    size_t used;
    void put(char c)
    {
        if (used + 1 < size)
            buf[used] = c;
        used++;
    }
    void put(const char *text, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            put(text[i]);
    }
    void finish()
    {
        if (size > 0)
            buf[used < size ? used : size - 1] = '\0';
    }
};

/**
 * put_escaped - one formatted argument's bytes; control characters are written as escapes, so
 * that an argument (a file name holding a line end or a terminal code) never breaks or forges
 * a line. Other bytes, UTF-8 included, pass unchanged.
 */
void put_escaped(sink *out, const char *text, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out->put("\\n", 2);
        } else if (c == '\r') {
            out->put("\\r", 2);
        } else if (c == '\t') {
            out->put("\\t", 2);
        } else if (c < 0x20 || c == 0x7f) {
            const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            out->put(esc, 4);
        } else {
            out->put(static_cast<char>(c));
        }
    }
}

/** put_padded - an argument within its field width (spaces, left or right). */
void put_padded(sink *out, const char *text, size_t n, int width, bool left, bool escape)
{
    const size_t pad = width > 0 && static_cast<size_t>(width) > n ? width - n : 0;
    if (!left) {
        for (size_t i = 0; i < pad; i++)
            out->put(' ');
    }
    if (escape)
        put_escaped(out, text, n);
    else
        out->put(text, n);
    if (left) {
        for (size_t i = 0; i < pad; i++)
            out->put(' ');
    }
}

/**
 * format_message - printf's work for fmt and ap into out, with every string and character
 * argument escaped. Numbers are formatted by snprintf itself, one conversion at a time, so
 * reports without control characters are byte for byte what printf makes.
 */
void format_message(sink *out, const char *fmt, va_list ap)
{
    for (const char *p = fmt; *p != '\0'; p++) {
        if (*p != '%') {
            out->put(*p);
            continue;
        }
        if (p[1] == '%') {
            out->put('%');
            p++;
            continue;
        }
        // One conversion: copied into spec with any '*' replaced by its argument.
        char spec[48];
        size_t k = 0;
        spec[k++] = '%';
        p++;
        bool left = false;
        while (*p != '\0' && strchr("-+ #0", *p) != nullptr && k < 8) {
            left |= *p == '-';
            spec[k++] = *p++;
        }
        int width = 0;
        if (*p == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                left = true;
                width = -width;
                spec[k++] = '-';
            }
            k += static_cast<size_t>(snprintf(spec + k, 12, "%d", width));
            p++;
        } else {
            while (*p >= '0' && *p <= '9' && k < 20) {
                width = width * 10 + (*p - '0');
                spec[k++] = *p++;
            }
        }
        int precision = -1;
        if (*p == '.') {
            spec[k++] = *p++;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(ap, int);
                k += static_cast<size_t>(
                    snprintf(spec + k, 12, "%d", precision < 0 ? 0 : precision));
                if (precision < 0)
                    precision = -1;
                p++;
            } else {
                while (*p >= '0' && *p <= '9' && k < 32) {
                    precision = precision * 10 + (*p - '0');
                    spec[k++] = *p++;
                }
            }
        }
        char length[3] = {};
        size_t l = 0;
        while (*p != '\0' && strchr("hljztL", *p) != nullptr && l < 2)
            length[l++] = spec[k++] = *p++;
        const char conv = *p;
        if (conv == '\0')
            return;
        spec[k++] = conv;
        spec[k] = '\0';

        char number[128];
        int n = 0;
        switch (conv) {
        case 's': {
            const char *text = va_arg(ap, const char *);
            if (text == nullptr)
                text = "(null)";
            const size_t len =
                precision >= 0 ? strnlen(text, static_cast<size_t>(precision)) : strlen(text);
            put_padded(out, text, len, width, left, true);
            continue;
        }
        case 'c': {
            const char c = static_cast<char>(va_arg(ap, int));
            put_padded(out, &c, 1, width, left, true);
            continue;
        }
        case 'd':
        case 'i':
            if (strcmp(length, "ll") == 0)
                n = snprintf(number, sizeof(number), spec, va_arg(ap, long long));
            else if (strcmp(length, "l") == 0)
                n = snprintf(number, sizeof(number), spec, va_arg(ap, long));
            else if (strcmp(length, "z") == 0 || strcmp(length, "t") == 0)
                n = snprintf(number, sizeof(number), spec, va_arg(ap, ptrdiff_t));
            else if (strcmp(length, "j") == 0)
                n = snprintf(number, sizeof(number), spec, va_arg(ap, intmax_t));
            else
                n = snprintf(number, sizeof(number), spec, va_arg(ap, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (strcmp(length, "ll") == 0)
                n = snprintf(number, sizeof(number), spec, va_arg(ap, unsigned long long));
            else if (strcmp(length, "l") == 0)
                n = snprintf(number, sizeof(number), spec, va_arg(ap, unsigned long));
            else if (strcmp(length, "z") == 0 || strcmp(length, "t") == 0)
                n = snprintf(number, sizeof(number), spec, va_arg(ap, size_t));
            else if (strcmp(length, "j") == 0)
                n = snprintf(number, sizeof(number), spec, va_arg(ap, uintmax_t));
            else
                n = snprintf(number, sizeof(number), spec, va_arg(ap, unsigned int));
            break;
        case 'p':
            n = snprintf(number, sizeof(number), spec, va_arg(ap, void *));
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (strcmp(length, "L") == 0)
                n = snprintf(number, sizeof(number), spec, va_arg(ap, long double));
            else
                n = snprintf(number, sizeof(number), spec, va_arg(ap, double));
            break;
        default:
            // Not a conversion the reports use: written as it stands, no argument taken.
            out->put(spec, k);
            continue;
        }
        if (n > 0)
            out->put(number, static_cast<size_t>(n) < sizeof(number) ? static_cast<size_t>(n)
                                                                     : sizeof(number) - 1);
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
    sink out{buf + used, size - used, 0};
    format_message(&out, fmt, ap);
    out.finish();
    return prefix + static_cast<int>(out.used);
}

/** monotonic_ms - CLOCK_MONOTONIC in milliseconds, for the write budget. */
long long monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

/**
 * write_bounded - write len bytes to standard error before deadline_ms (monotonic). Waits for
 * room with poll, and writes at most PIPE_BUF bytes at a time, which a pipe with room takes
 * without blocking. The number of bytes written.
 */
size_t write_bounded(const char *buf, size_t len, long long deadline_ms)
{
    size_t done = 0;
    while (done < len) {
        const long long left = deadline_ms - monotonic_ms();
        if (left <= 0)
            break;
        pollfd pfd{STDERR_FILENO, POLLOUT, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left));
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
    const long long deadline_ms = monotonic_ms() + write_budget_ms;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += write_budget_ms * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    if (!lock_before(write_mutex, deadline)) {
        dropped_reports.fetch_add(1);
        return;
    }
    if (line_open && write_bounded("\n", 1, deadline_ms) == 1)
        line_open = false;
    const size_t written = line_open ? 0 : write_bounded(buf, len, deadline_ms);
    if (written < len) {
        // Cut short: count it, and let the next report start a line of its own.
        line_open = written > 0;
        dropped_reports.fetch_add(1);
    } else {
        const unsigned long long dropped = dropped_reports.exchange(0);
        if (dropped > 0) {
            char note[stack_line_size];
            const uint64_t ms = audio_log_now_ms();
            const int n = snprintf(note, sizeof(note),
                                   "[%12llu.%03llu]: %d|%s()|%s: %llu reports dropped: standard "
                                   "error was not writable\n",
                                   static_cast<unsigned long long>(ms / 1000),
                                   static_cast<unsigned long long>(ms % 1000), __LINE__,
                                   dropped_step, level_tag, dropped);
            if (n > 0 &&
                write_bounded(note, static_cast<size_t>(n), deadline_ms) < static_cast<size_t>(n))
                dropped_reports.fetch_add(dropped);
        }
    }
    pthread_mutex_unlock(&write_mutex);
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
    sink out{small, sizeof(small), 0};
    format_message(&out, fmt, ap);
    out.finish();
    char *big = nullptr;
    if (out.used >= sizeof(small)) {
        const size_t size = out.used + 1;
        big = static_cast<char *>(malloc(size));
        if (big != nullptr) {
            sink whole{big, size, 0};
            format_message(&whole, fmt, again);
            whole.finish();
        }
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
        write_report(small, static_cast<size_t>(n));
        errno = saved_errno;
        return;
    }

    // A long report (a long path): format it again into a buffer of its exact size. Without
    // memory the report is cut rather than lost.
    size_t size = static_cast<size_t>(n) + 1;
    char *big = static_cast<char *>(malloc(size));
    if (big == nullptr) {
        write_report(small, sizeof(small) - 1);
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
