/*
 * Builds each failure line in a fixed stack buffer, without heap allocation, cutting what does not
 * fit.
 */
#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace tazu_common
{

void report_failure(const char *where, const char *format, ...)
{
    char line[256];
    int used = snprintf(line, sizeof line, "libtazu-m-common: %s: ", where);
    if (used < 0)
        return;
    // snprintf returns the untruncated length: a 300-byte prefix would put line + used past the
    // buffer.
    if (static_cast<size_t>(used) < sizeof line) {
        va_list args;
        va_start(args, format);
        vsnprintf(line + used, sizeof line - used, format, args);
        va_end(args);
    }
    // A message cut by the buffer still ends its line.
    size_t length = 0;
    while (length < sizeof line - 1 && line[length] != '\0')
        ++length;
    // length is at most 255 here, so the newline overwrites the terminator in bounds; write needs
    // no NUL.
    line[length++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
}

} // namespace tazu_common
