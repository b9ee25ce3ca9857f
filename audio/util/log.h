// One-line diagnostics on standard error.
#ifndef TAZU_M_AUDIO_LOG_H
#define TAZU_M_AUDIO_LOG_H

#include <cstdint>

namespace tazu
{

/**
 * audio_log_now_ms - wall-clock time in milliseconds, as printed in every report's prefix.
 */
uint64_t audio_log_now_ms();

/**
 * audio_log_report - write one report: the prefix naming @line and @step, then the message.
 *
 * The prefix and the formatted message go out in a single write(2) (pieces of PIPE_BUF bytes
 * for a longer one, written under one lock), so reports of different threads never interleave
 * inside a line. The message carries its own line end; control characters inside string and
 * character arguments are written escaped ("\n", "\x1b"), so a report is always one line.
 * A report that standard error cannot take within about 50 ms is dropped and counted: it never
 * stalls its caller, and the next report written is followed by a line with the count.
 */
void audio_log_report(int line, const char *step, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/** A process-wide receiver of reports in place of standard error: line, step, message. */
using audio_log_handler = void (*)(void *user, int32_t line, const char *step, const char *message);

/**
 * audio_log_set_handler - hand every later report to @fn (null: standard error again).
 */
void audio_log_set_handler(audio_log_handler fn, void *user);

} // namespace tazu

// STEP is the name of the logical step that reports, given explicitly.
#define AUDIO_LOG(step, ...) ::tazu::audio_log_report(__LINE__, (step), __VA_ARGS__)

#endif
