// The playback worker: one thread per handle that takes requests in order, turns each into WAV
// bytes and hands them to the backend's play operation.
#include "worker.h"

#include "handle.h"

#include "log.h"
#include "tazu_m_common.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

/**
 * open_regular_file - open path for reading as a stream, or null after a report. Anything but
 * a regular file is refused before it is read: the open itself never waits (a FIFO without a
 * writer would block a plain open for ever), and a pipe, a device or a directory has no size
 * to read up to.
 */
FILE *open_regular_file(const char *path)
{
    static const char step[] = "get_content_base_on_file_path";
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        AUDIO_LOG(step, "failed to open file: %s\n", path);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        AUDIO_LOG(step, "cannot determine size of file: %s\n", path);
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        AUDIO_LOG(step, "failed to open file: %s\n", path);
        close(fd);
    }
    return file;
}

/** file_size - the size of an open regular file, or -1 when it cannot be known or counted. */
long long file_size(FILE *file, const char *path)
{
    static const char step[] = "get_content_base_on_file_path";
    if (fseeko(file, 0, SEEK_END) != 0) {
        AUDIO_LOG(step, "cannot determine size of file: %s\n", path);
        return -1;
    }
    const off_t end = ftello(file);
    rewind(file);
    if (end < 0) {
        AUDIO_LOG(step, "cannot determine size of file: %s\n", path);
        return -1;
    }
    // WAV bytes are counted in a signed 32-bit number, and the buffer holds one byte more.
    if (end >= INT32_MAX) {
        AUDIO_LOG(step, "file too large: %s\n", path);
        return -1;
    }
    return end;
}

// The text-to-speech output buffer of the calling thread (in practice the worker), made on its
// first text and kept until the thread ends. It lives on the heap, not the stack: a thread's
// stack follows the process's stack limit, which may be far smaller than the buffer, and one
// allocation per thread spares every text an mmap and its page faults.
thread_local tazu::owned_bytes conversion_buffer;

/** thread_conversion_buffer - the calling thread's buffer of tts_buffer_size bytes, or null. */
uint8_t *thread_conversion_buffer()
{
    if (!conversion_buffer)
        conversion_buffer.reset(static_cast<uint8_t *>(malloc(tazu::tts_buffer_size)));
    return conversion_buffer.get();
}

} // namespace

/**
 * get_content_base_on_file_path - read a whole file into a new buffer of its size plus one byte.
 * 0 with *content and *size set, or -1 after a report with nothing left open or allocated.
 */
int get_content_base_on_file_path(const char *path, uint8_t **content, int32_t *size)
{
    static const char step[] = "get_content_base_on_file_path";
    FILE *file = open_regular_file(path);
    if (file == nullptr)
        return -1;
    const long long length = file_size(file, path);
    if (length < 0) {
        fclose(file);
        return -1;
    }
    const auto count = static_cast<int32_t>(length);
    auto *buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(count) + 1));
    if (buffer == nullptr) {
        AUDIO_LOG(step, "failed to allocate memory for file: %d byte\n", count);
        fclose(file);
        return -1;
    }
    const size_t got = fread(buffer, 1, static_cast<size_t>(count), file);
    fclose(file);
    if (got != static_cast<size_t>(count)) {
        AUDIO_LOG(step, "failed to read entire file\n");
        free(buffer);
        return -1;
    }
    *content = buffer;
    *size = count;
    return 0;
}

/**
 * txt_data_to_wav_data - have the text-to-speech driver turn text into WAV bytes.
 * 0 with *wav (a new buffer the caller frees) and *wav_len set, or -1 with both untouched.
 */
int txt_data_to_wav_data(const char *text, int32_t param, uint8_t **wav, int32_t *wav_len)
{
    static const char step[] = "txt_data_to_wav_data";
    if (text == nullptr || wav == nullptr || wav_len == nullptr) {
        AUDIO_LOG(step, "invalid param\n");
        return -1;
    }
    uint8_t *output = thread_conversion_buffer();
    if (output == nullptr) {
        AUDIO_LOG(step, "failed to allocate memory for conversion: %d byte\n",
                  tazu::tts_buffer_size);
        return -1;
    }
    tts_request request;
    memset(&request, 0, sizeof(request));
    memset(output, 0, tazu::tts_buffer_size);

    request.text = text;
    request.text_len = static_cast<int32_t>(strlen(text));
    request.param = param;
    request.sentinel = -1;

    const int32_t n = tazu_drv_tts_get_wav_data(&request, output, tazu::tts_buffer_size);
    // A count beyond the buffer cannot be true: nothing past the capacity was ours to read.
    if (n < 0 || n > tazu::tts_buffer_size) {
        AUDIO_LOG(step, "tazu_drv_tts_get_wav_data failed\n");
        return -1;
    }
    auto *copy = static_cast<uint8_t *>(calloc(static_cast<size_t>(n) + 1, 1));
    if (copy == nullptr) {
        AUDIO_LOG(step, "failed to allocate memory for wav: %d byte\n", n);
        return -1;
    }
    memcpy(copy, output, static_cast<size_t>(n));
    *wav = copy;
    *wav_len = n;
    return 0;
}

/**
 * prepare_wav - the clip's WAV bytes for request: a file's or a text's in a new buffer (into
 * *own), or the queued copy itself. How the request ended when they cannot be had, after a
 * report; otherwise outcome NONE.
 */
request_end prepare_wav(const playback_request &request, tazu::owned_bytes *own,
                        const uint8_t **wav, int32_t *wav_len)
{
    static const char step[] = "play_single_sound";
    const char *text = reinterpret_cast<const char *>(request.data.get());
    uint8_t *made = nullptr;
    switch (request.type) {
    case AUDIO_PLAY_TYPE_FILE: {
        errno = 0;
        const int loaded = get_content_base_on_file_path(text, &made, wav_len);
        const int load_errno = errno;
        if (loaded != 0) {
            AUDIO_LOG(step, "get_content_base_on_file_path failed\n");
            return {TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, -load_errno};
        }
        break;
    }
    case AUDIO_PLAY_TYPE_TEXT:
        if (txt_data_to_wav_data(text, request.param, &made, wav_len) < 0) {
            AUDIO_LOG(step, "txt_data to wav_data failed\n");
            return {TAZU_M_AUDIO_OUTCOME_CONVERSION_FAILED, 0};
        }
        break;
    case AUDIO_PLAY_TYPE_WAV_DATA:
        // The queued copy itself is the clip; the node counted its terminator.
        *wav = request.data.get();
        *wav_len = request.len - 1;
        return {TAZU_M_AUDIO_OUTCOME_NONE, 0};
    default:
        // Unknown types reach the backend without bytes, which refuses them.
        *wav = nullptr;
        *wav_len = 0;
        return {TAZU_M_AUDIO_OUTCOME_NONE, 0};
    }
    own->reset(made);
    *wav = made;
    return {TAZU_M_AUDIO_OUTCOME_NONE, 0};
}

/**
 * play_single_sound - prepare one request's WAV bytes and play them. The request's buffer, and
 * any made from it, are freed when this returns, on every path. Returns how the request ended,
 * from observer (the worker's, installed in the backend) for a clip.
 */
request_end play_single_sound(audio_base_option *backend, playback_request *request,
                              clip_observer *observer)
{
    static const char step[] = "play_single_sound";
    const playback_request taken = std::move(*request);
    tazu::owned_bytes made;
    const uint8_t *wav = nullptr;
    int32_t wav_len = 0;
    const request_end unprepared = prepare_wav(taken, &made, &wav, &wav_len);
    if (unprepared.outcome != TAZU_M_AUDIO_OUTCOME_NONE)
        return unprepared;

    // A play that never says how it ended cannot have played.
    if (observer != nullptr) {
        observer->outcome = clip_refused;
        observer->error = 0;
    }
    if (backend->play(wav, wav_len) < 0)
        AUDIO_LOG(step, "audio play wav failed\n");

    if (observer == nullptr || taken.type > AUDIO_PLAY_TYPE_WAV_DATA)
        return {TAZU_M_AUDIO_OUTCOME_REFUSED, 0};
    return events_outcome_of_clip(observer);
}

/** playback_main - the worker thread: take requests in order and play them until stopped. */
void *playback_main(void *arg)
{
    auto *handle = static_cast<audio_handle *>(arg);
    prctl(PR_SET_NAME, "playback_main", 0, 0, 0);
    // The backend tells this thread's watcher when each clip starts and how it ends.
    worker_clip clip{handle, 0, 0};
    clip_observer observer{events_note_started, &clip, clip_played, 0, &handle->cut};
    handle->backend->observe(&observer);

    while (handle->running.load() != 0) {
        playback_request request;
        if (!audio_handle_take_request(handle, &request))
            continue;
        clip.id = request.id;
        clip.type = request.type;
        const request_end end = play_single_sound(handle->backend, &request, &observer);
        // Queued before the request is finished, so the handle is never idle in between.
        events_push(handle, request.id, request.type, TAZU_M_AUDIO_EVENT_ENDED, end);
        audio_handle_finish_request(handle);
    }
    handle->backend->observe(nullptr);
    return nullptr;
}
