// The playback worker: one thread per handle that takes requests in order, has each made into
// WAV bytes and hands them to the backend's play operation, and tells the backend what follows.
#include "worker.h"

#include "handle.h"
#include "piece.h"
#include "preparer.h"

#include "log.h"
#include "mutex_guard.h"

#include <ctime>
#include <memory>
#include <sys/prctl.h>

namespace
{

/** The worker's utterance: the request in hand and what the backend is told of its clips. */
struct worker_utterance {
    audio_handle *handle;
    prepared_piece *first; // the request in hand, the clip play is called with
    bool first_ended;
    bool stopped; // a clip of it ended interrupted: what was to follow is dropped
    // The id of the NOW request that took the device over from the utterance it stopped (0:
    // none): the stopped requests before it end interrupted without stopping it.
    uint32_t took_over_id;
};

/** on_clip_started - the backend's started call, made with the device lock held. */
void on_clip_started(void *context, void *token)
{
    auto *u = static_cast<worker_utterance *>(context);
    const auto *piece = static_cast<const prepared_piece *>(token);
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
    auto *piece = static_cast<prepared_piece *>(token);
    const uint32_t id = piece->request.id;
    if (outcome == clip_interrupted && (u->took_over_id == 0 || id >= u->took_over_id))
        u->stopped = true;
    if (piece == u->first) {
        u->first_ended = true;
        // Unknown types reach the backend without bytes, which refuses them.
        const request_end end = u->first->request.type > AUDIO_PLAY_TYPE_WAV_DATA
                                    ? request_end{TAZU_M_AUDIO_OUTCOME_REFUSED, 0}
                                    : events_outcome(outcome, error);
        events_push(u->handle, u->first->request.id, u->first->request.type,
                    TAZU_M_AUDIO_EVENT_ENDED, end);
        return;
    }
    end_piece(u->handle, piece, events_outcome(outcome, error));
}

/** clip_of - the piece as the backend plays it: its bytes, where its samples come from, itself. */
clip_piece clip_of(prepared_piece *piece)
{
    const clip_stream *stream = piece->stream ? file_stream_samples(piece->stream.get()) : nullptr;
    return clip_piece{piece->wav, piece->wav_len, stream, piece};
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
    tazu::mutex_guard guard(handle->mutex);
    if (prepared_piece *piece = take_ready(handle)) {
        *clip = clip_of(piece);
        return piece_state::ready;
    }
    if (handle->ahead.state == ahead_state::preparing || handle->ahead.waiting > 0)
        return piece_state::pending;
    return piece_state::none;
}

// How long the backend's take-over waits, with the device lock held, for the preparer to make a
// NOW request's bytes: a small file's read, never a stalled one's.
constexpr long urgent_wait_ms = 10;

/**
 * await_ready_urgent - the NOW request handed over, once the preparer has made it ready, for at
 * most urgent_wait_ms; null when none is ready by then.
 */
prepared_piece *await_ready_urgent(audio_handle *handle) TAZU_REQUIRES(handle->mutex)
{
    const timespec deadline = tazu::monotonic_deadline(urgent_wait_ms);
    while ((handle->ahead.urgent_node != nullptr ||
            handle->ahead.urgent_state == ahead_state::preparing) &&
           tazu::ns_until(deadline) > 0) {
        // The condition runs on the wall clock: a millisecond at a time, the bound on ours.
        timespec soon{};
        clock_gettime(CLOCK_REALTIME, &soon);
        soon.tv_nsec += 1000000L;
        if (soon.tv_nsec >= 1000000000L) {
            soon.tv_sec++;
            soon.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&handle->ahead_cond, &handle->mutex.native, &soon);
    }
    return take_urgent(handle);
}

/**
 * on_urgent_clip - the backend's call, with the device lock held, once this handle's own stop
 * ended the utterance: the NOW request that stopped it, when the preparer has its bytes ready
 * (WAV bytes at once, a file within urgent_wait_ms), takes the device over, to follow the stop's
 * fade at once; it is the request in hand from here on. None when it is not ready by then: it
 * plays once the device is set up again.
 */
piece_state on_urgent_clip(void *context, clip_piece *clip)
{
    auto *u = static_cast<worker_utterance *>(context);
    audio_handle *handle = u->handle;
    if (handle->running.load() == 0)
        return piece_state::none;
    tazu::mutex_guard guard(handle->mutex);
    prepared_piece *piece = await_ready_urgent(handle);
    if (piece == nullptr)
        return piece_state::none;
    // Its stop was meant for the request before it; only the worker clears it.
    handle->cut.store(0);
    u->took_over_id = piece->request.id;
    *clip = clip_of(piece);
    return piece_state::ready;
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
    const clip_piece clip = clip_of(first);
    if (handle->backend->play(&clip, observer) < 0)
        AUDIO_LOG(step, "audio play wav failed\n");
    observer->context = nullptr;
    if (!u.first_ended)
        on_clip_ended(&u, first, observer->outcome, observer->error);
    return u.stopped || handle->cut.load() != 0;
}

/**
 * next_piece - the request to play next: the NOW request that stopped the utterance before, one
 * that utterance left prepared, or the oldest waiting. Null when none was taken this cycle.
 */
prepared_piece *next_piece(audio_handle *handle, prepared_piece *left) TAZU_EXCLUDES(handle->mutex)
{
    // A NOW request that stopped the utterance before comes first, once its bytes are made.
    if (left == nullptr)
        left = await_urgent(handle);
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

/** playback_main - the worker thread: take requests in order and play them until stopped. */
void *playback_main(void *arg)
{
    auto *handle = static_cast<audio_handle *>(arg);
    prctl(PR_SET_NAME, "playback_main", 0, 0, 0);
    // The backend tells the observer, on this thread, when each clip starts and how it ends.
    clip_observer observer{on_clip_started, nullptr,      clip_played,   0,
                           &handle->cut,    on_next_clip, on_clip_ended, on_urgent_clip};

    prepared_piece *left = nullptr;
    while (handle->running.load() != 0) {
        std::unique_ptr<prepared_piece> piece(next_piece(handle, left));
        left = nullptr;
        if (!piece)
            continue;
        const bool stopped = play_utterance(handle, piece.get(), &observer);
        left = finish_preparing(handle, stopped);
        // The handle stays busy while a request it took waits to be played.
        if (left == nullptr)
            audio_handle_finish_request(handle);
    }
    if (left == nullptr)
        left = await_urgent(handle);
    if (left != nullptr) {
        end_piece(handle, left, request_end{TAZU_M_AUDIO_OUTCOME_DROPPED, 0});
        audio_handle_finish_request(handle);
    }
    return nullptr;
}
