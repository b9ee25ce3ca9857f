// Read faults for one test executable: the Nth read of a named file fails with a chosen errno or
// comes back short. The executable is linked with the linker's --wrap for each read call below
// (tazu_read_fault_wraps in CMakeLists.txt). The library under test is linked in statically, so
// its reads go through the wrappers; reads inside shared objects (alsa-lib and its plugins,
// libstdc++'s streams) and the C library's own reads underneath stdio do not.
//
// Wrapped calls: read, pread, pread64, fread and their fortified forms (__read_chk, __pread_chk,
// __pread64_chk, __fread_chk). A read made any other way (mmap, readv, fgetc, fgets, ...) is
// neither counted nor failed: a loader that starts to use one needs its wrapper added here first.
//
// Controlled by the environment, read at the first wrapped call of the process and again at every
// read_fault::reload() (a test sets the variables with read_fault::scope, which reloads):
//
//   TAZU_READ_FAULT_PATH   the file. A read counts when its descriptor (a stream's: its fileno) is
//                          open on this file, compared after symbolic links are resolved, so every
//                          descriptor of the file counts, however it was opened. Unset or empty:
//                          the injector is off and every call goes straight through.
//   TAZU_READ_FAULT        what a faulty read does: an errno name (EIO, EINTR, EAGAIN, ENOMEM,
//                          ENXIO, EBADF, EINVAL, ENODEV, ESTALE, ETIMEDOUT) or number, "short",
//                          or "stall" (it sleeps, then reads as asked). Default EIO.
//   TAZU_READ_FAULT_AT     the first faulty read, 1-based, counted over the file's reads since the
//                          variables were read. Default 1.
//   TAZU_READ_FAULT_COUNT  how many consecutive reads are faulty; 0: every read from AT on.
//                          Default 1.
//   TAZU_READ_FAULT_SHORT  bytes a short read hands over; default half of what was asked.
//   TAZU_READ_FAULT_STALL_MS  how long a stalled read sleeps; default 20000.
//
// Threads: while a read_fault::thread_scope lives, pthread_create called by any other thread
// than the one that made the scope fails with its errno (the executable is linked with
// --wrap=pthread_create): the library's own threads started from its worker, such as a file's
// reader, cannot be made.
//
// An errno fault transfers nothing: read and pread return -1 with errno set; fread returns 0 with
// errno set and the stream's error indicator set (ferror), as a failing device leaves them. A short
// read transfers fewer bytes than asked, never none: at least 1 and at most one less than asked
// (fread: whole items, at least one, fewer than asked); a read of a single byte (fread: item) is
// handed through whole, but still counted. A short fread sets neither indicator, so a reader that
// takes any short count for the end sees the file end early.
#ifndef TAZU_TEST_READ_FAULT_H
#define TAZU_TEST_READ_FAULT_H

#include <string>

namespace read_fault
{

/** Read the variables again and count the file's reads from zero. */
void reload();

/** Reads of the file since the variables were read, the faulty ones included. */
long reads();

/** Reads made faulty since the variables were read. */
long faults();

/** A fault plan, in the variables' terms; see the header comment. */
struct plan {
    std::string path;
    std::string fault = "EIO";
    long at = 1;
    long count = 1;
    long short_bytes = 0; // 0: half of what each read asks
    long stall_ms = 20000;
};

/**
 * Sets the variables from a plan for its lifetime and reloads; clears them and reloads again when
 * it goes. Set one while no read of the file is under way (before the request is queued).
 */
class scope
{
  public:
    explicit scope(const plan &p);
    ~scope();
    scope(const scope &) = delete;
    scope &operator=(const scope &) = delete;
};

/** Fails every pthread_create of other threads with error for its lifetime. */
class thread_scope
{
  public:
    explicit thread_scope(int error);
    ~thread_scope();
    thread_scope(const thread_scope &) = delete;
    thread_scope &operator=(const thread_scope &) = delete;
};

} // namespace read_fault

#endif
