/*
 * Points fd 2 at an unnamed temporary file and cuts what lands there into reports. The constructor
 * swaps the descriptors, text() reads the file while the capture goes on, and stop() keeps the
 * final text before it puts the old fd 2 back. Nested captures have to end in reverse order, since
 * each restores the fd 2 it found.
 */
#include "stderr_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <unistd.h>

namespace tazu_test
{

namespace
{

/** fail - a capture that cannot be set up leaves the test without its evidence: stop here. */
[[noreturn]] void fail(const char *what)
{
    perror(what);
    abort();
}

/** read_all - the whole content of fd, read from its start without moving its offset. */
std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        // fd shares its file offset with fd 2, so an ordinary read would move the place where the
        // next diagnostic is written. pread takes its own position instead.
        ssize_t n = pread(fd, buf, sizeof(buf), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

} // namespace

stderr_capture::stderr_capture()
{
    fflush(stderr);
    FILE *tmp = tmpfile();
    if (tmp == nullptr)
        fail("stderr_capture: tmpfile");
    // The duplicate keeps the temporary file alive once fclose has closed the stream's own
    // descriptor.
    capture_fd_ = dup(fileno(tmp));
    fclose(tmp);
    saved_fd_ = dup(STDERR_FILENO);
    if (capture_fd_ < 0 || saved_fd_ < 0 || dup2(capture_fd_, STDERR_FILENO) < 0)
        fail("stderr_capture: dup");
}

stderr_capture::~stderr_capture()
{
    stop();
}

std::string stderr_capture::text() const
{
    if (capture_fd_ < 0)
        return final_text_;
    fflush(stderr);
    return read_all(capture_fd_);
}

std::string stderr_capture::stop()
{
    if (capture_fd_ < 0)
        return final_text_;
    // Read before the descriptors close. The -1 set below then makes a second stop(), including
    // the destructor's, return this text without touching fd 2.
    final_text_ = text();
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    close(capture_fd_);
    saved_fd_ = capture_fd_ = -1;
    return final_text_;
}

std::vector<report> split_reports(const std::string &text)
{
    static const std::regex prefix(
        R"(\[ *[0-9]+\.[0-9]{3}\]: ([0-9]+)\|([^|]*)\(\)\|\x1b\[0;31merror\x1b\[0m: )");
    std::vector<report> out;
    size_t from = 0; // start of the text of the report in progress
    report current{"", -1, ""};
    bool have_current = false;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), prefix);
         it != std::sregex_iterator(); ++it) {
        const size_t at = static_cast<size_t>(it->position(0));
        // A message ends where the next prefix starts. For "x\n", a prefix and "m\n", the first
        // match is at 2, so "x\n" goes out with line -1, and "m\n" follows after the loop. Text
        // that opens with a prefix yields no empty leading report.
        if (have_current || at > from) {
            current.message = text.substr(from, at - from);
            out.push_back(current);
        }
        current = report{(*it)[2].str(), std::atoi((*it)[1].str().c_str()), ""};
        have_current = true;
        from = at + static_cast<size_t>(it->length(0));
    }
    if (have_current || from < text.size()) {
        current.message = text.substr(from);
        out.push_back(current);
    }
    return out;
}

std::vector<std::string> messages(const std::string &text)
{
    std::vector<std::string> out;
    for (const report &r : split_reports(text))
        out.push_back(r.message);
    return out;
}

} // namespace tazu_test
