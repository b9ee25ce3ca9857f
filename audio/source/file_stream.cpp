// A file's samples read ahead of the player by a thread of the stream's own.
#include "file_stream.h"

#include "mutex_guard.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <pthread.h>
#include <sys/prctl.h>
#include <ctime>
#include <unistd.h>

namespace
{

// Bytes per buffer: a whole number of frames of every sample width (a multiple of 24), so no
// frame is ever split between two buffers.
constexpr uint32_t block_bytes = 98304;
// Buffers in the ring: the one being played from, the one before it (a stop's fade may reach
// back into it) and two read ahead, a third of a second even at the widest rates.
constexpr uint32_t block_count = 4;

} // namespace

struct file_stream {
    clip_stream samples;
    int fd;
    uint64_t base;   // the file offset of the first sample byte
    uint64_t round;  // the sample bytes of one time through the file
    uint64_t length; // the sample bytes to read in all, time after time
    void (*wake)(void);
    uint8_t *memory; // block_count buffers of block_bytes
    pthread_t thread;
    bool started;
    tazu::mutex lock;
    pthread_cond_t cond; // a buffer was read, or one was released, or the reader is to stop
    uint64_t read_to TAZU_GUARDED_BY(lock);  // bytes read so far
    uint64_t released TAZU_GUARDED_BY(lock); // bytes the player no longer needs
    int32_t error TAZU_GUARDED_BY(lock);     // what ended the reading early, or 0
    bool quit TAZU_GUARDED_BY(lock);
    bool reading TAZU_GUARDED_BY(lock); // the reader is inside a read, no lock held
    // Closed while the reader was inside a read: the reader frees the stream once it is out.
    bool orphaned TAZU_GUARDED_BY(lock);
};

namespace
{

/** slot_of - the buffer that holds the byte at offset. */
uint8_t *slot_of(const file_stream *s, uint64_t offset)
{
    return s->memory + static_cast<size_t>((offset / block_bytes) % block_count) * block_bytes;
}

/** may_read - whether the next block's buffer is free: the block it held was released. */
bool may_read(const file_stream *s) TAZU_REQUIRES(s->lock)
{
    const uint64_t block = s->read_to / block_bytes;
    return block < block_count || s->released / block_bytes >= block - block_count + 1;
}

/**
 * read_block - read the next block (or what is left of the samples) into its buffer, with no
 * lock held. The bytes read; *error set when the read failed or the file ended first (it became
 * shorter since it was opened).
 */
uint32_t read_block(const file_stream *s, uint64_t at, uint32_t n, int32_t *error)
{
    size_t got = 0;
    // A read may begin inside a block: where the file turned to its start again.
    *error =
        file_read_at(s->fd, slot_of(s, at) + at % block_bytes, n, s->base + at % s->round, &got);
    return static_cast<uint32_t>(got);
}

/*
 * Readers whose stream was closed while they were inside a read: storage that stalls (a network
 * file system, a failing card) may hold a read for as long as it likes, and nobody waits for it.
 * Counted so that the library is not unloaded under them (library_unload), which only looks.
 */
std::atomic<uint32_t> orphans{0};
// How long unloading the library waits for orphaned readers to come out of their reads.
constexpr long unload_wait_ms = 10000;

/** stream_free - undo file_stream_open: the reader has ended or was never made. */
void stream_free(file_stream *s)
{
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->lock.native);
    free(s->memory);
    close(s->fd);
    free(s);
}

/** orphan_done - an orphaned reader is out of its read and has freed its stream. */
void orphan_done()
{
    orphans.fetch_sub(1);
}

/**
 * library_unload - before the library's code goes away: wait, at most unload_wait_ms, for
 * orphaned readers to come out of their reads, since they return into it.
 */
__attribute__((destructor)) void library_unload()
{
    const timespec deadline = tazu::monotonic_deadline(unload_wait_ms);
    for (;;) {
        if (orphans.load() == 0)
            return;
        if (tazu::ns_until(deadline) <= 0)
            return;
        const timespec nap{0, 10 * 1000000L};
        nanosleep(&nap, nullptr);
    }
}

/** reader_main - read the samples ahead of the player until all are read, one fails or stop. */
void *reader_main(void *arg)
{
    auto *s = static_cast<file_stream *>(arg);
    prctl(PR_SET_NAME, "playback_read", 0, 0, 0);
    s->lock.lock();
    for (;;) {
        while (!s->quit && s->error == 0 && s->read_to < s->length && !may_read(s))
            pthread_cond_wait(&s->cond, &s->lock.native);
        if (s->quit || s->error != 0 || s->read_to >= s->length)
            break;
        const uint64_t at = s->read_to;
        const uint64_t left = s->length - at;
        const uint32_t room = block_bytes - static_cast<uint32_t>(at % block_bytes);
        // A read ends where a time through the file does; the next begins at its start.
        const uint64_t to_turn = s->round - at % s->round;
        uint32_t n = left < room ? static_cast<uint32_t>(left) : room;
        n = to_turn < n ? static_cast<uint32_t>(to_turn) : n;
        s->reading = true;
        s->lock.unlock();
        int32_t error = 0;
        const uint32_t got = read_block(s, at, n, &error);
        s->lock.lock();
        s->reading = false;
        if (s->orphaned)
            break;
        s->read_to += got;
        s->error = error;
        pthread_cond_broadcast(&s->cond);
        if (s->wake != nullptr) {
            s->lock.unlock();
            s->wake();
            s->lock.lock();
        }
    }
    const bool orphaned = s->orphaned;
    s->lock.unlock();
    if (orphaned) {
        stream_free(s);
        orphan_done();
    }
    return nullptr;
}

int32_t stream_read(void *self, uint64_t offset, uint32_t wanted, const uint8_t **at)
{
    auto *s = static_cast<file_stream *>(self);
    tazu::mutex_guard guard(s->lock);
    // Bytes released (their buffer may be being read into again) are not there.
    if (offset < s->released)
        return 0;
    // Not read yet: they come, unless the reader has stopped at an error.
    if (offset >= s->read_to)
        return s->error;
    const uint64_t in_block = block_bytes - offset % block_bytes;
    uint64_t n = s->read_to - offset;
    n = n < in_block ? n : in_block;
    n = n < wanted ? n : wanted;
    *at = slot_of(s, offset) + offset % block_bytes;
    return static_cast<int32_t>(n);
}

void stream_release(void *self, uint64_t offset)
{
    auto *s = static_cast<file_stream *>(self);
    tazu::mutex_guard guard(s->lock);
    if (offset <= s->released)
        return;
    const bool freed = offset / block_bytes != s->released / block_bytes;
    s->released = offset;
    if (freed)
        pthread_cond_broadcast(&s->cond);
}

} // namespace

int file_read_at(int fd, uint8_t *out, size_t n, uint64_t offset, size_t *got)
{
    *got = 0;
    while (*got < n) {
        const ssize_t r = pread(fd, out + *got, n - *got, static_cast<off_t>(offset + *got));
        if (r > 0)
            *got += static_cast<size_t>(r);
        else if (r == 0)
            return -ENODATA;
        else if (errno != EINTR)
            return errno > 0 ? -errno : -EIO;
    }
    return 0;
}

file_stream *file_stream_open(int fd, uint64_t offset, uint64_t round, uint64_t length,
                              void (*wake)(void), int *error)
{
    *error = ENOMEM;
    auto *s = static_cast<file_stream *>(calloc(1, sizeof(file_stream)));
    if (s == nullptr) {
        close(fd);
        return nullptr;
    }
    s->fd = fd;
    s->base = offset;
    // A stream with nothing to read never turns.
    s->round = round != 0 ? round : 1;
    s->length = round != 0 ? length : 0;
    s->wake = wake;
    s->samples = clip_stream{stream_read, stream_release, s, s->length};
    s->memory = static_cast<uint8_t *>(malloc(size_t{block_bytes} * block_count));
    if (s->memory == nullptr || pthread_mutex_init(&s->lock.native, nullptr) != 0) {
        free(s->memory);
        close(fd);
        free(s);
        return nullptr;
    }
    if (pthread_cond_init(&s->cond, nullptr) != 0) {
        pthread_mutex_destroy(&s->lock.native);
        free(s->memory);
        close(fd);
        free(s);
        return nullptr;
    }
    const int made = pthread_create(&s->thread, nullptr, reader_main, s);
    if (made != 0) {
        *error = made;
        stream_free(s);
        return nullptr;
    }
    *error = 0;
    return s;
}

void file_stream_close(file_stream *s)
{
    if (s == nullptr)
        return;
    const pthread_t reader = s->thread;
    bool orphaned = false;
    {
        tazu::mutex_guard guard(s->lock);
        s->quit = true;
        pthread_cond_broadcast(&s->cond);
        if (s->reading) {
            // Never wait for storage here: the caller may hold the device. The reader frees
            // the stream when its read returns; nothing of it is touched here after the unlock.
            s->orphaned = true;
            orphaned = true;
            // Counted before the reader can see it is orphaned, so it is never counted down first.
            orphans.fetch_add(1);
        }
    }
    if (orphaned) {
        pthread_detach(reader);
        return;
    }
    // Out of any read, the reader sees quit at once.
    pthread_join(reader, nullptr);
    stream_free(s);
}

const clip_stream *file_stream_samples(const file_stream *stream)
{
    return &stream->samples;
}
