// Capturing what the code under test writes to standard error, and splitting it into reports.
//
//   tazu_test::stderr_capture cap;          // fd 2 now goes to a temporary file
//   run_the_code();
//   auto reports = tazu_test::split_reports(cap.stop());
//   EXPECT_EQ(reports.at(0).step, "alsa_parse_chunk");
//   EXPECT_EQ(reports.at(0).message, "no more data than chunk_header_size left\n");
//
// The capture redirects the whole process's fd 2, so output of every thread lands in it; the
// previous fd 2 is back once the capture is stopped or destroyed. Captures may nest.
#ifndef TAZU_TEST_STDERR_CAPTURE_H
#define TAZU_TEST_STDERR_CAPTURE_H

#include <string>
#include <vector>

namespace tazu_test
{

/** Redirects fd 2 into an unnamed temporary file from construction to stop() or destruction. */
class stderr_capture
{
  public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    /** Everything written to fd 2 so far; the capture goes on. */
    std::string text() const;
    /** Restore fd 2 and return everything captured. Later calls return the same text. */
    std::string stop();

  private:
    int saved_fd_ = -1;   // the fd 2 in place before the capture
    int capture_fd_ = -1; // the temporary file
    std::string final_text_;
};

/** One diagnostic line: the reporting step (without "()"), its source line and its message. */
struct report {
    std::string step;
    int line;
    std::string message; // the text after the prefix, line end included when the report has one
};

/**
 * split_reports - cut captured text at every report prefix
 * "[%12llu.%03llu]: %d|%s()|\033[0;31merror\033[0m: ". Text before the first prefix (output
 * that is not a report) comes back as a report with an empty step and line -1.
 */
std::vector<report> split_reports(const std::string &text);

/** messages - the messages of the reports in text, in order, for a one-line comparison. */
std::vector<std::string> messages(const std::string &text);

} // namespace tazu_test

#endif
