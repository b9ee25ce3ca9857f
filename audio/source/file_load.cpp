// A file request's WAV bytes: the file read whole, or, when it is large, its header read and
// its samples handed to a stream that reads them while they play.
#include "file_load.h"

#include "log.h"
#include "wav_parser.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

/**
 * not_regular_errno - why a file of mode, which is no regular file, is not read: it has no size
 * to read up to, and reading it could wait for ever (a FIFO without a writer, /dev/zero).
 */
int not_regular_errno(mode_t mode)
{
    if (S_ISDIR(mode))
        return EISDIR;
    if (S_ISFIFO(mode))
        return ESPIPE;
    if (S_ISSOCK(mode))
        return ENXIO;
    return ENODEV; // a character or block device
}

/**
 * refuse_unsized - report path as a file without a size to read, errno set to why (st: what it
 * is; null when that could not be looked at). A socket is reported as one that cannot be
 * opened, as its open fails. -1.
 */
int refuse_unsized(const char *path, const struct stat *st, int error)
{
    static const char step[] = "get_content_base_on_file_path";
    if (st != nullptr && S_ISSOCK(st->st_mode))
        AUDIO_LOG(step, "failed to open file: %s\n", path);
    else
        AUDIO_LOG(step, "cannot determine size of file: %s\n", path);
    errno = st != nullptr ? not_regular_errno(st->st_mode) : error;
    return -1;
}

/** An open directory a path is looked up in, closed when it goes; errno is kept. */
struct dir_guard {
    int fd = AT_FDCWD;
    dir_guard() = default;
    dir_guard(const dir_guard &) = delete;
    dir_guard &operator=(const dir_guard &) = delete;
    ~dir_guard()
    {
        if (fd < 0)
            return;
        const int kept = errno;
        close(fd);
        errno = kept;
    }
};

/**
 * open_dir - the directory named dir into *guard, to look paths up in (dir null: the current
 * directory, which needs no opening). False when it cannot be opened, with errno set: one whose
 * name is as long as PATH_MAX or longer is refused (ENAMETOOLONG), while a path within it may
 * take the two together beyond PATH_MAX.
 */
bool open_dir(const char *dir, dir_guard *guard)
{
    if (dir == nullptr)
        return true;
    guard->fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return guard->fd >= 0;
}

/**
 * open_regular_fd - open path (looked up in dir, null: the current directory) for reading, with
 * *size set, or -1 after a report with errno set. Anything but a regular file is refused by its
 * kind before it is opened, so that a device's open has no effect and no open waits (a FIFO
 * without a writer would block a plain open for ever); the open is non-blocking all the same,
 * and what it opened is looked at again, in case the path was replaced in between.
 */
int open_regular_fd(const char *path, const char *dir, uint64_t *size)
{
    static const char step[] = "get_content_base_on_file_path";
    dir_guard at;
    struct stat st;
    if (!open_dir(dir, &at) || fstatat(at.fd, path, &st, 0) != 0) {
        AUDIO_LOG(step, "failed to open file: %s\n", path);
        return -1;
    }
    if (!S_ISREG(st.st_mode))
        return refuse_unsized(path, &st, 0);
    const int fd = openat(at.fd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        AUDIO_LOG(step, "failed to open file: %s\n", path);
        return -1;
    }
    const bool looked = fstat(fd, &st) == 0;
    const int looked_errno = errno;
    if (!looked || !S_ISREG(st.st_mode)) {
        close(fd);
        return refuse_unsized(path, looked ? &st : nullptr, looked_errno);
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

/**
 * read_all - n bytes of fd from where it stands into out, as one stream read would take them:
 * a read that brings fewer goes on, one that fails or finds the end first ends it. *got is the
 * bytes read; 0 when all were, else the errno that ended it (ENODATA: the file ended first, it
 * became shorter since its size was taken).
 */
int read_all(int fd, uint8_t *out, size_t n, size_t *got)
{
    *got = 0;
    while (*got < n) {
        const ssize_t r = read(fd, out + *got, n - *got);
        if (r == 0)
            return ENODATA;
        if (r < 0)
            return errno != 0 ? errno : EIO;
        *got += static_cast<size_t>(r);
    }
    return 0;
}

/**
 * read_whole - read the open regular file fd of size bytes, which this closes, into a new buffer
 * of its size plus one byte. 0 with *content and *size set, or -1 after a report with errno set
 * and nothing left open or allocated. Plain reads into the buffer: a stream would add a buffer
 * of its own, more system calls and a second read of the file's last block.
 */
int read_whole(int fd, const char *path, uint64_t length, uint8_t **content, int32_t *size)
{
    static const char step[] = "get_content_base_on_file_path";
    // WAV bytes are counted in a signed 32-bit number, and the buffer holds one byte more.
    if (length >= INT32_MAX) {
        AUDIO_LOG(step, "file too large: %s\n", path);
        close(fd);
        errno = EFBIG;
        return -1;
    }
    const auto count = static_cast<int32_t>(length);
    auto *buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(count) + 1));
    if (buffer == nullptr) {
        AUDIO_LOG(step, "failed to allocate memory for file: %d byte\n", count);
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    size_t got = 0;
    const int read_errno = read_all(fd, buffer, static_cast<size_t>(count), &got);
    close(fd);
    if (read_errno != 0) {
        AUDIO_LOG(step, "failed to read entire file\n");
        free(buffer);
        errno = read_errno;
        return -1;
    }
    *content = buffer;
    *size = count;
    return 0;
}

// Files larger than this are played as they are read; smaller ones are read whole.
constexpr uint64_t stream_above = 1 << 20;
// The most bytes a streamed file's chunks before its samples may take; a file whose samples
// begin later is read whole.
constexpr uint64_t max_header_bytes = 1 << 20;
// Sample bytes read with the header, so that its walk sees what it would see in the whole file.
constexpr uint64_t header_spare = 64;

// A file's first bytes, read at once: the walk to its samples and the header it plays from are
// taken from them, so a header of a few dozen bytes costs one read, not one per chunk.
constexpr uint32_t first_read_bytes = 4096;

/** An open file as the WAV walk reads it, its first bytes at hand. */
struct file_reader {
    int fd;
    uint32_t have; // the file's first bytes in first
    uint8_t first[first_read_bytes];
};

/** read_file - n bytes of the file at offset, from its first bytes when they hold them. */
bool read_file(const void *self, uint64_t offset, uint8_t *out, uint32_t n, int *error)
{
    const auto *r = static_cast<const file_reader *>(self);
    if (offset + n <= r->have) {
        memcpy(out, r->first + offset, n);
        *error = 0;
        return true;
    }
    size_t got = 0;
    const int read = file_read_at(r->fd, out, n, offset, &got);
    *error = -read;
    return read == 0;
}

/**
 * read_first - the reader of fd, size bytes, with its first bytes read. false when that read
 * failed, with *error set; a file shorter than its size is read as far as it goes.
 */
bool read_first(file_reader *r, int fd, uint64_t size, int *error)
{
    r->fd = fd;
    const auto n = static_cast<uint32_t>(size < first_read_bytes ? size : first_read_bytes);
    size_t got = 0;
    const int read = file_read_at(fd, r->first, n, 0, &got);
    r->have = static_cast<uint32_t>(got);
    *error = -read;
    return read == 0 || read == -ENODATA;
}

/**
 * find_samples - walk the file's chunks with the clip's own walk, saying nothing (the walk of
 * the bytes that play reports), up to the "data" chunk: the offset of its first sample byte and
 * the size it declares, or *body 0 when the walk ends first, refuses or the samples begin too
 * late (the file is then read whole, and that walk reports what it finds). false when a read
 * failed, with *error set.
 */
bool find_samples(const file_reader &file, uint64_t size, uint64_t *body, uint32_t *declared,
                  uint32_t *frame_bytes, int *error)
{
    *body = 0;
    wav_clip clip{};
    const wav_reader reader{read_file, &file, size};
    uint64_t at = 0;
    const int walked = wav_walk(&clip, reader, true, max_header_bytes, &at, error);
    if (walked == wav_walk_unread)
        return *error == ENODATA; // the file became shorter: read whole, it tells
    if (walked == wav_walk_found) {
        *body = at;
        *declared = clip.chunk.size;
        // A frame as the player lays it: one sample (more channels are refused when it plays).
        *frame_bytes = clip.format.bits_per_sample / 8u;
    }
    return true;
}

/**
 * open_stream - the open regular file fd of size bytes (larger than stream_above) as its header
 * in a new buffer and its samples as a stream read while they play; the stream then owns fd.
 * 1 when streamed; 0 when the file is to be read whole, its samples beginning too late (fd stays
 * the caller's); -1 after a report, fd closed, errno set.
 */
int open_stream(int fd, const char *path, uint64_t size, tazu::owned_bytes *head, int32_t *head_len,
                file_stream_ptr *stream, void (*wake)(void), uint32_t repeat)
{
    static const char step[] = "get_content_base_on_file_path";
    uint64_t body = 0;
    uint32_t declared = 0;
    uint32_t frame_bytes = 0;
    int error = 0;
    file_reader file;
    if (!read_first(&file, fd, size, &error) ||
        !find_samples(file, size, &body, &declared, &frame_bytes, &error)) {
        AUDIO_LOG(step, "failed to read entire file\n");
        close(fd);
        errno = error;
        return -1;
    }
    if (body == 0)
        return 0;
    const uint64_t n = size - body < header_spare ? size : body + header_spare;
    head->reset(static_cast<uint8_t *>(malloc(n + 1)));
    if (!*head) {
        AUDIO_LOG(step, "failed to allocate memory for file: %d byte\n", static_cast<int>(n));
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    if (!read_file(&file, 0, head->get(), static_cast<uint32_t>(n), &error)) {
        AUDIO_LOG(step, "failed to read entire file\n");
        head->reset();
        close(fd);
        errno = error;
        return -1;
    }
    // Cut by the walk to what the file holds; played again, each time is its whole frames.
    const uint64_t length = declared;
    const uint64_t total = repeated_bytes(length, frame_bytes, repeat);
    const uint64_t round = total == length ? length : length / frame_bytes * frame_bytes;
    int made = 0;
    stream->reset(file_stream_open(fd, body, round, total, wake, &made));
    if (!*stream) {
        if (made == ENOMEM)
            AUDIO_LOG(step, "failed to allocate memory for file: %d byte\n", static_cast<int>(n));
        else
            AUDIO_LOG(step, "failed to start the reader of file: %s: %s\n", path, strerror(made));
        head->reset();
        errno = made;
        return -1;
    }
    *head_len = static_cast<int32_t>(n);
    return 1;
}

} // namespace

/**
 * load_file - a file request's WAV bytes: a file larger than stream_above as its header into
 * *own and its samples as *stream, when a stream is wanted; any other whole into a new buffer
 * (*made). A relative path is looked up in dir (null: the current directory). 0, or -1 after a
 * report with errno set.
 */
int load_file(const char *path, const char *dir, uint8_t **made, tazu::owned_bytes *own,
              int32_t *wav_len, file_stream_ptr *stream, void (*wake)(void), uint32_t repeat)
{
    uint64_t size = 0;
    const int fd = open_regular_fd(path, dir, &size);
    if (fd < 0)
        return -1;
    if (stream != nullptr && size > stream_above) {
        const int streamed = open_stream(fd, path, size, own, wav_len, stream, wake, repeat);
        if (streamed != 0)
            return streamed > 0 ? 0 : -1;
    }
    return read_whole(fd, path, size, made, wav_len);
}

/**
 * get_content_base_on_file_path - read a whole file into a new buffer of its size plus one byte.
 * 0 with *content and *size set, or -1 after a report with errno set and nothing left open or
 * allocated.
 */
int get_content_base_on_file_path(const char *path, uint8_t **content, int32_t *size)
{
    uint64_t length = 0;
    const int fd = open_regular_fd(path, nullptr, &length);
    return fd < 0 ? -1 : read_whole(fd, path, length, content, size);
}
