// Allocation-failure injection for one test executable: the Nth allocation that the executable's
// own code makes on the arming thread fails. Linked only into executables built without sanitizers,
// which own malloc.
#ifndef TAZU_TEST_ALLOC_FAIL_H
#define TAZU_TEST_ALLOC_FAIL_H

namespace alloc_fail
{
/** Make the nth (1-based) malloc/calloc/realloc of this thread from now on fail. */
void arm(long nth);
/** Stop failing; true when the armed allocation was reached (and failed). */
bool disarm();
} // namespace alloc_fail

#endif
