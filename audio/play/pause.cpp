// Pausing the utterance in hand. A pause stops the clip that plays as an interrupt does, fade
// included, but the backend gives back what was not heard (the handle's rest) in place of ending
// it, and the device goes to whoever waits for it. The worker holds that rest until a resume,
// which plays it again from where it was heard to, or until what ends it: an interrupt, a NOW
// request's cut, deinit.
#include "pause.h"

#include "events.h"

#include "mutex_guard.h"

#include <cstring>

namespace
{

/** end_clip - a kept clip that will not play on ends so: its ENDED, and it is given back. */
void end_clip(audio_handle *handle, const clip_piece &piece, uint32_t outcome)
{
    events_push(&handle->events, piece.id, piece.type, TAZU_M_AUDIO_EVENT_ENDED,
                request_end{outcome, 0});
    if (piece.release != nullptr)
        piece.release(piece.self);
}

/** tell_paused - the paused request's PAUSED or RESUMED. */
void tell_paused(audio_handle *handle, uint32_t kind) TAZU_REQUIRES(handle->mutex)
{
    const clip_piece &first = handle->kept.clips[0];
    events_push(&handle->events, first.id, first.type, kind,
                request_end{TAZU_M_AUDIO_OUTCOME_NONE, 0});
}

/**
 * keep_rest - the backend's rest, then what was still to be handed over of an earlier rest:
 * the utterance in the order it plays, kept from its first clip.
 */
void keep_rest(audio_handle *handle)
{
    utterance_rest &rest = handle->rest;
    for (uint32_t i = handle->kept_next; i < handle->kept.count; i++)
        rest.clips[rest.count++] = handle->kept.clips[i];
    std::memcpy(&handle->kept, &rest, sizeof(rest));
    handle->kept_next = 0;
    rest.count = 0;
}

} // namespace

/**
 * pause_ask - the client's pause: the request in hand, if any, stops at its writer's next look
 * and waits for a resume. Nothing when nothing is in hand or it is paused already.
 */
void pause_ask(audio_handle *handle)
{
    {
        tazu::mutex_guard guard(handle->mutex);
        if (handle->busy == 0 || handle->paused != 0 || handle->pause.load() != 0)
            return;
        handle->resume_wanted = 0;
        handle->pause.store(1);
    }
    handle->backend->wake();
}

/** pause_resume - the client's resume: the paused utterance, or the one pausing, goes on. */
void pause_resume(audio_handle *handle)
{
    tazu::mutex_guard guard(handle->mutex);
    if (handle->paused == 0 && handle->pause.load() == 0)
        return;
    handle->resume_wanted = 1;
    pthread_cond_signal(&handle->cond);
}

/** pause_interrupt - an interrupt ends a paused utterance as it stops one that plays. */
void pause_interrupt(audio_handle *handle)
{
    tazu::mutex_guard guard(handle->mutex);
    if (handle->paused == 0)
        return;
    handle->stop_paused = 1;
    pthread_cond_signal(&handle->cond);
}

/** pause_cancel - a NOW request's cut: the utterance it stops is not to pause, the NOW one not. */
void pause_cancel(audio_handle *handle)
{
    handle->pause.store(0);
    handle->resume_wanted = 0;
}

/**
 * pause_hold - the backend paused the utterance and gave back its rest: PAUSED, then wait with
 * the device given up until a resume (RESUMED told: play the kept clips again, the first as
 * play's first) or what ends it (an interrupt, a NOW request's cut, deinit).
 */
hold_end pause_hold(audio_handle *handle)
{
    keep_rest(handle);
    if (handle->kept.count == 0)
        return hold_end::nothing;
    tazu::mutex_guard guard(handle->mutex);
    handle->paused = 1;
    tell_paused(handle, TAZU_M_AUDIO_EVENT_PAUSED);
    while (handle->resume_wanted == 0 && handle->stop_paused == 0 && handle->cut.load() == 0 &&
           handle->running.load() != 0)
        pthread_cond_wait(&handle->cond, &handle->mutex.native);
    const bool resume =
        handle->stop_paused == 0 && handle->cut.load() == 0 && handle->running.load() != 0;
    handle->paused = 0;
    handle->stop_paused = 0;
    handle->resume_wanted = 0;
    handle->pause.store(0);
    if (!resume)
        return hold_end::stopped;
    tell_paused(handle, TAZU_M_AUDIO_EVENT_RESUMED);
    handle->kept_next = 1;
    return hold_end::resumed;
}

/** pause_kept_next - the next kept clip to hand over once resumed, before the look-ahead's. */
bool pause_kept_next(audio_handle *handle, clip_piece *piece)
{
    if (handle->kept_next >= handle->kept.count)
        return false;
    *piece = handle->kept.clips[handle->kept_next++];
    return true;
}

/** pause_end_kept - the kept clips not played (all of them when not resumed) end with outcome. */
void pause_end_kept(audio_handle *handle, uint32_t outcome)
{
    for (uint32_t i = handle->kept_next; i < handle->kept.count; i++)
        end_clip(handle, handle->kept.clips[i], outcome);
    handle->kept.count = 0;
    handle->kept_next = 0;
}

/**
 * pause_settle - the utterance ended. Stopped, a pause still to take effect was its own and goes
 * with it; otherwise it stays for what plays next (a pause between two joined clips, with nothing
 * of the first left to keep, pauses the second at its start), unless a resume came meanwhile.
 * With nothing left to play, the handle's idleness clears it (audio_handle_finish_request).
 */
void pause_settle(audio_handle *handle, bool stopped)
{
    tazu::mutex_guard guard(handle->mutex);
    if (stopped || handle->resume_wanted != 0) {
        handle->pause.store(0);
        handle->resume_wanted = 0;
    }
    handle->stop_paused = 0;
}
