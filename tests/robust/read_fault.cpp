#include "read_fault.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <sys/types.h>
#include <unistd.h>

namespace
{

constexpr const char *path_variable = "TAZU_READ_FAULT_PATH";
constexpr const char *fault_variable = "TAZU_READ_FAULT";
constexpr const char *at_variable = "TAZU_READ_FAULT_AT";
constexpr const char *count_variable = "TAZU_READ_FAULT_COUNT";
constexpr const char *short_variable = "TAZU_READ_FAULT_SHORT";
constexpr const char *stall_variable = "TAZU_READ_FAULT_STALL_MS";

/** The loaded variables and the counts since they were loaded. */
struct fault_plan {
    std::string path;     // as given; empty: off
    std::string resolved; // the path with links resolved, once the file exists
    bool short_read;      // else: fail with error, or stall
    bool stall;           // sleep stall_ms, then hand the read through whole
    long stall_ms;
    int error;
    long at;
    long count; // 0: no end
    long short_bytes;
    long reads;
    long faults;
};

/** The injector's state; made at its first use, which may come before main. */
struct injector {
    std::mutex mutex;
    fault_plan plan;
    std::atomic<bool> armed{false}; // plan.path is set: the wrappers look closer
};

/** errno_named - the errno a name or number stands for; EIO for what is neither. */
int errno_named(const char *text)
{
    static const struct {
        const char *name;
        int value;
    } names[] = {
        {"EIO", EIO},       {"EINTR", EINTR},        {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
        {"ENXIO", ENXIO},   {"EBADF", EBADF},        {"EINVAL", EINVAL}, {"ENODEV", ENODEV},
        {"ESTALE", ESTALE}, {"ETIMEDOUT", ETIMEDOUT}};
    for (const auto &n : names) {
        if (strcmp(text, n.name) == 0)
            return n.value;
    }
    char *end = nullptr;
    const long number = strtol(text, &end, 10);
    return end != text && *end == '\0' && number > 0 && number < INT_MAX ? static_cast<int>(number)
                                                                         : EIO;
}

/** number_variable - a variable's value as a number at least low, or fallback when unset. */
long number_variable(const char *name, long fallback, long low)
{
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    const long value = strtol(text, nullptr, 10);
    return value < low ? low : value;
}

/** resolve - the path with its links resolved, or empty while it cannot be. */
std::string resolve(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

/** load - the plan from the environment, counts at zero. */
void load(injector *inj)
{
    fault_plan &p = inj->plan;
    const char *path = getenv(path_variable);
    p.path = path != nullptr ? path : "";
    p.resolved = p.path.empty() ? std::string() : resolve(p.path);
    const char *fault = getenv(fault_variable);
    p.short_read = fault != nullptr && strcmp(fault, "short") == 0;
    p.stall = fault != nullptr && strcmp(fault, "stall") == 0;
    p.error =
        fault != nullptr && *fault != '\0' && !p.short_read && !p.stall ? errno_named(fault) : EIO;
    p.stall_ms = number_variable(stall_variable, 20000, 0);
    p.at = number_variable(at_variable, 1, 1);
    p.count = number_variable(count_variable, 1, 0);
    p.short_bytes = number_variable(short_variable, 0, 0);
    p.reads = 0;
    p.faults = 0;
    inj->armed.store(!p.path.empty());
}

injector &the_injector()
{
    static injector *inj = [] {
        auto *made = new injector; // never freed: reads may come after static destruction
        load(made);
        return made;
    }();
    return *inj;
}

/** open_on - whether descriptor fd is open on the file at resolved. */
bool open_on(int fd, const std::string &resolved)
{
    char link[32];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    return resolved == target;
}

/** What a wrapper does with one call. */
struct verdict {
    bool fail;     // transfer nothing, return the error
    int error;     // with fail
    size_t units;  // else: the units (bytes, or fread's items) to hand through
    long stall_ms; // first sleep this long, outside the injector's lock
};

/** stall_for - the faulty read takes its time, as storage that hangs would. */
void stall_for(long ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/**
 * judge - count a read of units units of unit bytes on fd when fd is open on the file, and say
 * whether it is faulty. errno is left as the caller had it.
 */
verdict judge(int fd, size_t units, size_t unit)
{
    const verdict whole{false, 0, units, 0};
    injector &inj = the_injector();
    if (!inj.armed.load() || fd < 0)
        return whole;
    const int saved_errno = errno;
    std::lock_guard<std::mutex> lock(inj.mutex);
    fault_plan &p = inj.plan;
    if (p.resolved.empty())
        p.resolved = resolve(p.path);
    const bool ours = !p.resolved.empty() && open_on(fd, p.resolved);
    errno = saved_errno;
    if (!ours)
        return whole;
    const long n = ++p.reads;
    if (n < p.at || (p.count != 0 && n >= p.at + p.count))
        return whole;
    if (p.stall) {
        p.faults++;
        return {false, 0, units, p.stall_ms};
    }
    if (!p.short_read) {
        p.faults++;
        return {true, p.error, 0, 0};
    }
    if (units <= 1)
        return whole;
    const size_t bytes = p.short_bytes > 0 ? static_cast<size_t>(p.short_bytes) : units * unit / 2;
    size_t handed = bytes / unit;
    handed = handed < 1 ? 1 : handed > units - 1 ? units - 1 : handed;
    p.faults++;
    return {false, 0, handed, 0};
}

/** fail_stream - leave stream as a failed read does: its error indicator set. */
void fail_stream(FILE *stream)
{
    flockfile(stream);
    stream->_flags |= _IO_ERR_SEEN;
    funlockfile(stream);
}

} // namespace

namespace read_fault
{

void reload()
{
    injector &inj = the_injector();
    std::lock_guard<std::mutex> lock(inj.mutex);
    load(&inj);
}

long reads()
{
    injector &inj = the_injector();
    std::lock_guard<std::mutex> lock(inj.mutex);
    return inj.plan.reads;
}

long faults()
{
    injector &inj = the_injector();
    std::lock_guard<std::mutex> lock(inj.mutex);
    return inj.plan.faults;
}

scope::scope(const plan &p)
{
    setenv(path_variable, p.path.c_str(), 1);
    setenv(fault_variable, p.fault.c_str(), 1);
    setenv(at_variable, std::to_string(p.at).c_str(), 1);
    setenv(count_variable, std::to_string(p.count).c_str(), 1);
    setenv(short_variable, std::to_string(p.short_bytes).c_str(), 1);
    setenv(stall_variable, std::to_string(p.stall_ms).c_str(), 1);
    reload();
}

scope::~scope()
{
    for (const char *name : {path_variable, fault_variable, at_variable, count_variable,
                             short_variable, stall_variable})
        unsetenv(name);
    reload();
}

// Threads made by any thread other than the one that armed the fault fail with it (0: none).
std::atomic<int> thread_error{0};
pthread_t arming_thread;

thread_scope::thread_scope(int error)
{
    arming_thread = pthread_self();
    thread_error.store(error);
}

thread_scope::~thread_scope()
{
    thread_error.store(0);
}

} // namespace read_fault

// The wrappers. The offsets are the C library's own types: pread takes the native off_t even
// where the build's off_t is 64 bits (which routes the library's calls to pread64).
extern "C" {
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_pread(int fd, void *buf, size_t n, __off_t offset);
ssize_t __real_pread64(int fd, void *buf, size_t n, __off64_t offset);
size_t __real_fread(void *buf, size_t size, size_t n, FILE *stream);
ssize_t __real___read_chk(int fd, void *buf, size_t n, size_t buflen);
ssize_t __real___pread_chk(int fd, void *buf, size_t n, __off_t offset, size_t buflen);
ssize_t __real___pread64_chk(int fd, void *buf, size_t n, __off64_t offset, size_t buflen);
size_t __real___fread_chk(void *buf, size_t buflen, size_t size, size_t n, FILE *stream);
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg);

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg)
{
    const int error = read_fault::thread_error.load();
    if (error != 0 && pthread_equal(pthread_self(), read_fault::arming_thread) == 0)
        return error;
    return __real_pthread_create(thread, attr, start, arg);
}

ssize_t __wrap_read(int fd, void *buf, size_t n)
{
    const verdict v = judge(fd, n, 1);
    if (v.fail) {
        errno = v.error;
        return -1;
    }
    stall_for(v.stall_ms);
    return __real_read(fd, buf, v.units);
}

ssize_t __wrap_pread(int fd, void *buf, size_t n, __off_t offset)
{
    const verdict v = judge(fd, n, 1);
    if (v.fail) {
        errno = v.error;
        return -1;
    }
    stall_for(v.stall_ms);
    return __real_pread(fd, buf, v.units, offset);
}

ssize_t __wrap_pread64(int fd, void *buf, size_t n, __off64_t offset)
{
    const verdict v = judge(fd, n, 1);
    if (v.fail) {
        errno = v.error;
        return -1;
    }
    stall_for(v.stall_ms);
    return __real_pread64(fd, buf, v.units, offset);
}

size_t __wrap_fread(void *buf, size_t size, size_t n, FILE *stream)
{
    const verdict v = size == 0 ? verdict{false, 0, n, 0} : judge(fileno(stream), n, size);
    if (v.fail) {
        fail_stream(stream);
        errno = v.error;
        return 0;
    }
    stall_for(v.stall_ms);
    return __real_fread(buf, size, v.units, stream);
}

ssize_t __wrap___read_chk(int fd, void *buf, size_t n, size_t buflen)
{
    const verdict v = judge(fd, n, 1);
    if (v.fail) {
        errno = v.error;
        return -1;
    }
    stall_for(v.stall_ms);
    return __real___read_chk(fd, buf, v.units, buflen);
}

ssize_t __wrap___pread_chk(int fd, void *buf, size_t n, __off_t offset, size_t buflen)
{
    const verdict v = judge(fd, n, 1);
    if (v.fail) {
        errno = v.error;
        return -1;
    }
    stall_for(v.stall_ms);
    return __real___pread_chk(fd, buf, v.units, offset, buflen);
}

ssize_t __wrap___pread64_chk(int fd, void *buf, size_t n, __off64_t offset, size_t buflen)
{
    const verdict v = judge(fd, n, 1);
    if (v.fail) {
        errno = v.error;
        return -1;
    }
    stall_for(v.stall_ms);
    return __real___pread64_chk(fd, buf, v.units, offset, buflen);
}

size_t __wrap___fread_chk(void *buf, size_t buflen, size_t size, size_t n, FILE *stream)
{
    const verdict v = size == 0 ? verdict{false, 0, n, 0} : judge(fileno(stream), n, size);
    if (v.fail) {
        fail_stream(stream);
        errno = v.error;
        return 0;
    }
    stall_for(v.stall_ms);
    return __real___fread_chk(buf, buflen, size, v.units, stream);
}
}
