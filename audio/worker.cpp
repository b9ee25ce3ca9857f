// The playback worker: one thread per handle that takes requests in order, turns each into WAV
// bytes and hands them to the backend's play operation.
#include "worker.h"

#include "handle.h"

#include "file_stream.h"
#include "log.h"
#include "tazu_m_common.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <utility>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

/**
 * open_regular_fd - open path for reading, with *size set, or -1 after a report. Anything but a
 * regular file is refused before it is read: the open itself never waits (a FIFO without a
 * writer would block a plain open for ever), and a pipe, a device or a directory has no size to
 * read up to.
 */
int open_regular_fd(const char *path, uint64_t *size)
{
    static const char step[] = "get_content_base_on_file_path";
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        AUDIO_LOG(step, "failed to open file: %s\n", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        AUDIO_LOG(step, "cannot determine size of file: %s\n", path);
        close(fd);
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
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

/**
 * read_whole - read the open regular file fd, which this closes, into a new buffer of its size
 * plus one byte. 0 with *content and *size set, or -1 after a report with nothing left open or
 * allocated.
 */
int read_whole(int fd, const char *path, uint8_t **content, int32_t *size)
{
    static const char step[] = "get_content_base_on_file_path";
    FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        AUDIO_LOG(step, "failed to open file: %s\n", path);
        close(fd);
        return -1;
    }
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

// Files larger than this are played as they are read; smaller ones are read whole.
constexpr uint64_t stream_above = 1 << 20;
// The most bytes a streamed file's chunks before its samples may take; a file whose samples
// begin later is read whole.
constexpr uint64_t max_header_bytes = 1 << 20;
// Sample bytes read with the header, so that its walk sees what it would see in the whole file.
constexpr uint64_t header_spare = 64;

/**
 * read_at - n bytes at offset into out; false when they cannot all be read, with *error set
 * (an errno, or 0 when the file ends first).
 */
bool read_at(int fd, uint8_t *out, size_t n, uint64_t offset, int *error)
{
    size_t got = 0;
    const int read = file_read_at(fd, out, n, offset, &got);
    *error = read == -ENODATA ? 0 : -read;
    return read == 0;
}

uint32_t le32_at(const uint8_t *p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

/**
 * find_samples - walk the file's chunk headers as the clip's walk does, up to the "data" chunk:
 * the offset of its first sample byte, or 0 when the walk ends first or the samples begin too
 * late (the file is then read whole, and the walk reports what it finds). false when a read
 * failed, with *error set.
 */
bool find_samples(int fd, uint64_t size, uint64_t *body, int *error)
{
    *body = 0;
    uint64_t pos = 12;
    uint8_t header[8];
    while (pos <= max_header_bytes && size >= pos + 8) {
        if (!read_at(fd, header, sizeof(header), pos, error))
            return *error == 0;
        const uint32_t chunk = le32_at(header + 4);
        if (memcmp(header, "data", 4) == 0) {
            *body = pos + 8;
            return true;
        }
        if (chunk >= size - pos - 8)
            return true;
        pos += 8 + uint64_t{chunk};
        uint8_t pad = 1;
        // The walk steps over an odd body's pad byte when it is there, as a zero.
        if ((chunk & 1u) != 0 && !read_at(fd, &pad, 1, pos, error))
            return *error == 0;
        if ((chunk & 1u) != 0 && pad == 0)
            pos++;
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
                file_stream_ptr *stream, void (*wake)(void))
{
    static const char step[] = "get_content_base_on_file_path";
    uint64_t body = 0;
    int error = 0;
    if (!find_samples(fd, size, &body, &error)) {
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
    if (!read_at(fd, head->get(), n, 0, &error)) {
        AUDIO_LOG(step, "failed to read entire file\n");
        head->reset();
        close(fd);
        errno = error;
        return -1;
    }
    // A data chunk that declares more than the file holds plays what is there.
    const uint64_t declared = le32_at(head->get() + body - 4);
    const uint64_t length = declared < size - body ? declared : size - body;
    int made = 0;
    stream->reset(file_stream_open(fd, body, length, wake, &made));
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

/**
 * load_file - a file request's WAV bytes: a file larger than stream_above as its header into
 * *own and its samples as *stream, when a stream is wanted; any other whole into a new buffer
 * (*made). 0, or -1 after a report with errno set.
 */
int load_file(const char *path, uint8_t **made, tazu::owned_bytes *own, int32_t *wav_len,
              file_stream_ptr *stream, void (*wake)(void))
{
    uint64_t size = 0;
    const int fd = open_regular_fd(path, &size);
    if (fd < 0)
        return -1;
    if (stream != nullptr && size > stream_above) {
        const int streamed = open_stream(fd, path, size, own, wav_len, stream, wake);
        if (streamed != 0)
            return streamed > 0 ? 0 : -1;
    }
    errno = 0;
    return read_whole(fd, path, made, wav_len);
}

} // namespace

/**
 * get_content_base_on_file_path - read a whole file into a new buffer of its size plus one byte.
 * 0 with *content and *size set, or -1 after a report with nothing left open or allocated.
 */
int get_content_base_on_file_path(const char *path, uint8_t **content, int32_t *size)
{
    uint64_t ignored = 0;
    const int fd = open_regular_fd(path, &ignored);
    return fd < 0 ? -1 : read_whole(fd, path, content, size);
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
                        const uint8_t **wav, int32_t *wav_len, file_stream_ptr *stream,
                        void (*wake)(void))
{
    static const char step[] = "play_single_sound";
    const char *text = reinterpret_cast<const char *>(request.data.get());
    uint8_t *made = nullptr;
    switch (request.type) {
    case AUDIO_PLAY_TYPE_FILE: {
        errno = 0;
        const int loaded = load_file(text, &made, own, wav_len, stream, wake);
        const int load_errno = errno;
        if (loaded != 0) {
            AUDIO_LOG(step, "get_content_base_on_file_path failed\n");
            return {TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, -load_errno};
        }
        if (made == nullptr) {
            // Streamed: the clip's bytes are its header, already own's.
            *wav = own->get();
            return {TAZU_M_AUDIO_OUTCOME_NONE, 0};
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

namespace
{

/**
 * piece_for - a piece for request, whose data it takes over; null without memory, the request
 * then reported and ended DROPPED.
 */
prepared_piece *piece_for(audio_handle *handle, playback_request *request)
{
    auto *piece = new (std::nothrow) prepared_piece{};
    if (piece == nullptr) {
        playback_queue_report_no_memory();
        events_push(handle, request->id, request->type, TAZU_M_AUDIO_EVENT_ENDED,
                    request_end{TAZU_M_AUDIO_OUTCOME_DROPPED, -ENOMEM});
        return nullptr;
    }
    piece->request = std::move(*request);
    return piece;
}

/** take_ready - the request the preparer holds ready, now the caller's; null when none is. */
prepared_piece *take_ready(lookahead &ahead) TAZU_REQUIRES(ahead.lock)
{
    if (ahead.state != ahead_state::ready)
        return nullptr;
    prepared_piece *piece = ahead.piece;
    ahead.piece = nullptr;
    ahead.state = ahead_state::empty;
    pthread_cond_broadcast(&ahead.cond);
    return piece;
}

/**
 * drop_chain - the waiting requests of the utterance whose newest taken request is after, each
 * ended so. Called with the handle's mutex held.
 */
void drop_chain(audio_handle *handle, uint32_t after, request_end end) TAZU_REQUIRES(handle->mutex)
{
    while (playback_node *node = playback_queue_unlink_joined(&handle->queue, after)) {
        after = node->id;
        events_push(handle, node->id, node->type, TAZU_M_AUDIO_EVENT_ENDED, end);
        playback_node_free(node);
    }
}

/** prepare_piece - read or convert the piece's request into its WAV bytes, or note why not. */
void prepare_piece(prepared_piece *piece, const audio_handle *handle)
{
    piece->unprepared = prepare_wav(piece->request, &piece->made, &piece->wav, &piece->wav_len,
                                    &piece->stream, handle->backend->wake);
}

/** end_piece - the piece's ENDED event, and the piece is freed. */
void end_piece(audio_handle *handle, prepared_piece *piece, request_end end)
{
    events_push(handle, piece->request.id, piece->request.type, TAZU_M_AUDIO_EVENT_ENDED, end);
    delete piece;
}

/** The worker's utterance: the request in hand and what the backend is told of its clips. */
struct worker_utterance {
    audio_handle *handle;
    prepared_piece *first; // the request in hand, the clip play is called with (token null)
    bool first_ended;
    bool stopped; // a clip of it ended interrupted: what was to follow is dropped
    // The id of the NOW request that took the device over from the utterance it stopped (0:
    // none): the stopped requests before it end interrupted without stopping it.
    uint32_t took_over_id;
};

/** utterance_piece - the piece a backend token names: the request in hand for null. */
prepared_piece *utterance_piece(worker_utterance *u, void *token)
{
    return token == nullptr ? u->first : static_cast<prepared_piece *>(token);
}

/** on_clip_started - the backend's started call, made with the device lock held. */
void on_clip_started(void *context, void *token)
{
    auto *u = static_cast<worker_utterance *>(context);
    const prepared_piece *piece = utterance_piece(u, token);
    events_push(u->handle, piece->request.id, piece->request.type, TAZU_M_AUDIO_EVENT_STARTED,
                request_end{TAZU_M_AUDIO_OUTCOME_NONE, 0});
}

/**
 * on_clip_ended - the backend's ended call: the request's ENDED event; a joined request is
 * freed, the one in hand is the worker's to finish.
 */
void on_clip_ended(void *context, void *token, clip_outcome outcome, int32_t error)
{
    auto *u = static_cast<worker_utterance *>(context);
    const uint32_t id = utterance_piece(u, token)->request.id;
    if (outcome == clip_interrupted && (u->took_over_id == 0 || id >= u->took_over_id))
        u->stopped = true;
    if (token == nullptr) {
        u->first_ended = true;
        // Unknown types reach the backend without bytes, which refuses them.
        const request_end end = u->first->request.type > AUDIO_PLAY_TYPE_WAV_DATA
                                    ? request_end{TAZU_M_AUDIO_OUTCOME_REFUSED, 0}
                                    : events_outcome(outcome, error);
        events_push(u->handle, u->first->request.id, u->first->request.type,
                    TAZU_M_AUDIO_EVENT_ENDED, end);
        return;
    }
    end_piece(u->handle, static_cast<prepared_piece *>(token), events_outcome(outcome, error));
}

/** on_clip_stream - the backend's call for where a clip's samples come from. */
const clip_stream *on_clip_stream(void *context, void *token)
{
    const prepared_piece *piece = utterance_piece(static_cast<worker_utterance *>(context), token);
    return piece->stream ? file_stream_samples(piece->stream.get()) : nullptr;
}

/**
 * on_next_clip - the backend's call for the clip that follows, made with the device lock held:
 * the preparer's ready request is handed over; one still being prepared, or still queued, is
 * pending.
 */
piece_state on_next_clip(void *context, clip_piece *clip)
{
    auto *u = static_cast<worker_utterance *>(context);
    audio_handle *handle = u->handle;
    // Deinit ends the utterance where it is: what would follow is dropped with what waits.
    if (handle->running.load() == 0)
        return piece_state::none;
    lookahead &ahead = handle->ahead;
    tazu::mutex_guard guard(ahead.lock);
    if (prepared_piece *piece = take_ready(ahead)) {
        *clip = clip_piece{piece->wav, piece->wav_len, piece};
        return piece_state::ready;
    }
    if (ahead.state == ahead_state::preparing || ahead.waiting > 0)
        return piece_state::pending;
    return piece_state::none;
}

/**
 * drop_stopped_rest - what was to follow the utterance a NOW request stopped: the requests of it
 * that wait and the one the preparer holds, each ENDED INTERRUPTED. Called with the handle's
 * mutex held.
 */
void drop_stopped_rest(audio_handle *handle) TAZU_REQUIRES(handle->mutex)
{
    uint32_t after = 0;
    {
        tazu::mutex_guard guard(handle->ahead.lock);
        after = handle->ahead.taken_id;
    }
    drop_chain(handle, after, request_end{TAZU_M_AUDIO_OUTCOME_INTERRUPTED, 0});
    lookahead_drop(handle, TAZU_M_AUDIO_OUTCOME_INTERRUPTED);
}

// How long the stopped utterance's worker tries for its handle's mutex to hand the device over.
constexpr long urgent_lock_ms = 5;

/**
 * urgent_node - the NOW request that stopped the utterance, when its bytes are in memory. A file
 * is not read here, under the device lock: storage may stall for as long as it likes, and the
 * file plays once the device is set up again, read with no lock held.
 */
playback_node *urgent_node(const audio_handle *handle) TAZU_REQUIRES(handle->mutex)
{
    for (playback_node *node = handle->queue.head->next; node != nullptr; node = node->next) {
        if (node->joined_to != 0)
            continue; // the stopped utterance's, ahead of it
        const bool ready = node->type == AUDIO_PLAY_TYPE_WAV_DATA;
        return node->priority == TAZU_M_AUDIO_PRIORITY_NOW && ready ? node : nullptr;
    }
    return nullptr;
}

/**
 * on_urgent_clip - the backend's call, with the device lock held, once this handle's own stop
 * ended the utterance: the NOW request that stopped it takes the device over, to follow the
 * stop's fade at once. The rest of the stopped utterance is dropped, and the NOW request is the
 * request in hand from here on. The handle's mutex is taken here against the lock order, so only
 * for a bounded moment: nobody holds it while waiting for another lock, and on a machine too
 * loaded even for that the request plays as it would have. None then, or when the request's
 * bytes are not in memory (a file, a text).
 */
piece_state on_urgent_clip(void *context, clip_piece *clip)
{
    auto *u = static_cast<worker_utterance *>(context);
    audio_handle *handle = u->handle;
    // Play, clear, the worker's take and the preparer's hold the mutex only for a moment.
    if (handle->running.load() == 0 ||
        !tazu::lock_before(handle->mutex, tazu::monotonic_deadline(urgent_lock_ms)))
        return piece_state::none;
    playback_node *node = urgent_node(handle);
    if (node == nullptr) {
        handle->mutex.unlock();
        return piece_state::none;
    }
    drop_stopped_rest(handle);
    playback_queue_unlink(&handle->queue, node);
    playback_request request;
    playback_request_from_node(&request, node);
    audio_handle_begin_utterance(handle, request);
    u->took_over_id = request.id;
    handle->mutex.unlock();

    prepared_piece *piece = piece_for(handle, &request);
    if (piece == nullptr)
        return piece_state::none;
    prepare_piece(piece, handle);
    if (piece->unprepared.outcome != TAZU_M_AUDIO_OUTCOME_NONE) {
        end_piece(handle, piece, piece->unprepared);
        return piece_state::none;
    }
    *clip = clip_piece{piece->wav, piece->wav_len, piece};
    return piece_state::ready;
}

/**
 * take_joined - the preparer's locked step: the next waiting request of the utterance that
 * plays out of the queue, or null when none is left (a clear took it first).
 */
prepared_piece *take_joined(audio_handle *handle, uint32_t after) TAZU_EXCLUDES(handle->mutex)
{
    tazu::mutex_guard guard(handle->mutex);
    playback_node *node = playback_queue_unlink_joined(&handle->queue, after);
    tazu::mutex_guard ahead_guard(handle->ahead.lock);
    if (node == nullptr) {
        handle->ahead.waiting = 0;
        return nullptr;
    }
    playback_request request;
    playback_request_from_node(&request, node);
    handle->ahead.taken_id = request.id;
    if (handle->ahead.waiting > 0)
        handle->ahead.waiting--;
    return piece_for(handle, &request);
}

/** has_work - whether the preparer has a joined request to take. */
bool has_work(const lookahead &ahead) TAZU_REQUIRES(ahead.lock)
{
    return ahead.active != 0 && ahead.state == ahead_state::empty && ahead.waiting > 0;
}

/**
 * lookahead_main - the preparer: while an utterance plays, take its next joined request and
 * make its WAV bytes, one request ahead of the worker. A request that cannot be read or
 * converted ends at once, and the utterance goes on with the one after it.
 */
void *lookahead_main(void *arg)
{
    auto *handle = static_cast<audio_handle *>(arg);
    prctl(PR_SET_NAME, "playback_ahead", 0, 0, 0);
    lookahead &ahead = handle->ahead;
    ahead.lock.lock();
    for (;;) {
        while (ahead.quit == 0 && !has_work(ahead))
            pthread_cond_wait(&ahead.cond, &ahead.lock.native);
        if (ahead.quit != 0)
            break;
        ahead.state = ahead_state::preparing;
        const uint32_t after = ahead.taken_id;
        ahead.lock.unlock();
        prepared_piece *piece = take_joined(handle, after);
        if (piece != nullptr)
            prepare_piece(piece, handle);
        ahead.lock.lock();
        if (piece == nullptr) {
            // A drop that came before the take took the request with the rest of the queue.
            ahead.drop_outcome = 0;
            ahead.state = ahead_state::empty;
        } else if (ahead.drop_outcome != 0) {
            const request_end dropped{ahead.drop_outcome, 0};
            ahead.drop_outcome = 0;
            ahead.state = ahead_state::empty;
            end_piece(handle, piece, dropped);
        } else if (piece->unprepared.outcome != TAZU_M_AUDIO_OUTCOME_NONE) {
            ahead.state = ahead_state::empty;
            end_piece(handle, piece, piece->unprepared);
        } else {
            ahead.piece = piece;
            ahead.state = ahead_state::ready;
            ahead.lock.unlock();
            // A writer keeping the device going with silence looks at once.
            handle->backend->wake();
            ahead.lock.lock();
        }
        pthread_cond_broadcast(&ahead.cond);
    }
    ahead.lock.unlock();
    return nullptr;
}

/**
 * settle_lookahead - the utterance has ended: stop taking its requests and wait for the one
 * being prepared. What was taken and not played is returned to be played next, or, when the
 * utterance was stopped, dropped with the rest of the utterance that waits (each INTERRUPTED).
 */
prepared_piece *settle_lookahead(audio_handle *handle, bool stopped)
{
    prepared_piece *left = nullptr;
    uint32_t after = 0;
    {
        lookahead &ahead = handle->ahead;
        tazu::mutex_guard guard(ahead.lock);
        ahead.active = 0;
        while (ahead.state == ahead_state::preparing)
            pthread_cond_wait(&ahead.cond, &ahead.lock.native);
        left = take_ready(ahead);
        after = ahead.taken_id;
        ahead.waiting = 0;
    }
    const request_end interrupted{TAZU_M_AUDIO_OUTCOME_INTERRUPTED, 0};
    tazu::mutex_guard guard(handle->mutex);
    if (!stopped) {
        // What waits of it starts an utterance of its own, led by its first request.
        if (left == nullptr) {
            if (playback_node *lead = playback_queue_joined(&handle->queue, after))
                lead->joined_to = 0;
        }
        return left;
    }
    if (left != nullptr)
        end_piece(handle, left, interrupted);
    drop_chain(handle, after, interrupted);
    return nullptr;
}

/**
 * play_utterance - play the piece in hand and the requests joined to it. Every request of it
 * the backend was handed has ended, with its event, when this returns. True when it was
 * stopped (an interrupt, or a NOW request).
 */
bool play_utterance(audio_handle *handle, prepared_piece *first, clip_observer *observer)
{
    static const char step[] = "play_single_sound";
    worker_utterance u{handle, first, false, false, 0};
    if (first->unprepared.outcome != TAZU_M_AUDIO_OUTCOME_NONE) {
        events_push(handle, first->request.id, first->request.type, TAZU_M_AUDIO_EVENT_ENDED,
                    first->unprepared);
        return false;
    }
    observer->context = &u;
    // A play that never says how it ended cannot have played.
    observer->outcome = clip_refused;
    observer->error = 0;
    if (handle->backend->play(first->wav, first->wav_len) < 0)
        AUDIO_LOG(step, "audio play wav failed\n");
    observer->context = nullptr;
    if (!u.first_ended)
        on_clip_ended(&u, nullptr, observer->outcome, observer->error);
    return u.stopped || handle->cut.load() != 0;
}

/**
 * next_piece - the request to play next: one the utterance before left prepared, or the oldest
 * waiting. Null when none was taken this cycle.
 */
prepared_piece *next_piece(audio_handle *handle, prepared_piece *left) TAZU_EXCLUDES(handle->mutex)
{
    if (left != nullptr) {
        tazu::mutex_guard guard(handle->mutex);
        audio_handle_begin_utterance(handle, left->request);
        return left;
    }
    playback_request request;
    if (!audio_handle_take_request(handle, &request))
        return nullptr;
    prepared_piece *piece = piece_for(handle, &request);
    if (piece == nullptr) {
        audio_handle_finish_request(handle);
        return nullptr;
    }
    prepare_piece(piece, handle);
    return piece;
}

} // namespace

/**
 * lookahead_start - make the preparer, once, for the handle's first joined request. False
 * after a report when it cannot be made: the request is then queued as one of its own.
 */
bool lookahead_start(audio_handle *handle)
{
    tazu::mutex_guard guard(handle->ahead.lock);
    if (handle->ahead.made != 0)
        return true;
    if (pthread_create(&handle->ahead.thread, nullptr, lookahead_main, handle) != 0) {
        AUDIO_LOG("tazu_m_audio_play", "pthread create failed\n");
        return false;
    }
    handle->ahead.made = 1;
    return true;
}

/**
 * lookahead_join - the request id was queued to continue the request before: when that is the
 * newest of the utterance that plays, the preparer has one more to take, and true. Called with
 * the handle's mutex held.
 */
bool lookahead_join(audio_handle *handle, uint32_t before, uint32_t id)
{
    lookahead &ahead = handle->ahead;
    tazu::mutex_guard guard(ahead.lock);
    if (ahead.active == 0 || ahead.tail_id != before)
        return false;
    ahead.tail_id = id;
    ahead.waiting++;
    pthread_cond_broadcast(&ahead.cond);
    return true;
}

/**
 * lookahead_drop - a clear or deinit drops what waits: the request the preparer holds too, ended
 * with outcome (once it is prepared, when it is being prepared now). Called with the handle's
 * mutex held.
 */
void lookahead_drop(audio_handle *handle, uint32_t outcome)
{
    lookahead &ahead = handle->ahead;
    tazu::mutex_guard guard(ahead.lock);
    ahead.waiting = 0;
    if (ahead.state == ahead_state::preparing)
        ahead.drop_outcome = outcome;
    if (prepared_piece *piece = take_ready(ahead))
        end_piece(handle, piece, request_end{outcome, 0});
}

/** lookahead_stop - end the preparer, once the worker has ended. */
void lookahead_stop(audio_handle *handle)
{
    bool made = false;
    {
        tazu::mutex_guard guard(handle->ahead.lock);
        made = handle->ahead.made != 0;
        handle->ahead.quit = 1;
        pthread_cond_broadcast(&handle->ahead.cond);
    }
    if (made)
        pthread_join(handle->ahead.thread, nullptr);
}

/** playback_main - the worker thread: take requests in order and play them until stopped. */
void *playback_main(void *arg)
{
    auto *handle = static_cast<audio_handle *>(arg);
    prctl(PR_SET_NAME, "playback_main", 0, 0, 0);
    // The backend tells this thread's watcher when each clip starts and how it ends.
    clip_observer observer{on_clip_started, nullptr,      clip_played,   0,
                           &handle->cut,    on_next_clip, on_clip_ended, on_urgent_clip,
                           on_clip_stream};
    handle->backend->observe(&observer);

    prepared_piece *left = nullptr;
    while (handle->running.load() != 0) {
        std::unique_ptr<prepared_piece> piece(next_piece(handle, left));
        left = nullptr;
        if (!piece)
            continue;
        const bool stopped = play_utterance(handle, piece.get(), &observer);
        left = settle_lookahead(handle, stopped);
        // The handle stays busy while a request it took waits to be played.
        if (left == nullptr)
            audio_handle_finish_request(handle);
    }
    if (left != nullptr) {
        end_piece(handle, left, request_end{TAZU_M_AUDIO_OUTCOME_DROPPED, 0});
        audio_handle_finish_request(handle);
    }
    handle->backend->observe(nullptr);
    return nullptr;
}
