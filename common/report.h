/*
 * One-line failure reports of the companion library on standard error.
 */
#ifndef TAZU_M_COMMON_REPORT_H
#define TAZU_M_COMMON_REPORT_H

namespace tazu_common
{

/*
 * Write "libtazu-m-common: <where>: <message>\n" to standard error in a single write, so that
 * lines from concurrent callers never interleave. The message is printf-formatted.
 */
void report_failure(const char *where, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

} // namespace tazu_common

#endif
