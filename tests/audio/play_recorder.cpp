/*
 * Replaces a backend's play operation with one that records each clip instead of sounding it. The
 * replacement has no object of its own, so it and the tests meet in one process-wide recorder,
 * whose mutex guards the clips and the hold flag. A test empties it with fresh before installing
 * it, and may hold playback to look at a clip still in hand.
 */
#include "play_recorder.h"

namespace
{
play_recorder &instance()
{
    static play_recorder recorder;
    return recorder;
}
} // namespace

play_recorder &play_recorder::fresh()
{
    play_recorder &recorder = instance();
    std::lock_guard<std::mutex> lock(recorder.mutex_);
    recorder.held_ = false;
    recorder.clips_.clear();
    return recorder;
}

void play_recorder::install(audio_handle *handle)
{
    handle->backend->play = &play_recorder::play;
}

void play_recorder::hold()
{
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

void play_recorder::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

bool play_recorder::wait_started(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts clips since the last fresh, refused ones included; false means the timeout passed
    // first.
    return changed_.wait_for(lock, timeout, [&] { return clips_.size() >= n; });
}

std::vector<recorded_clip> play_recorder::clips()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clips_;
}

int32_t play_recorder::play(const clip_piece *first, const clip_feed *, event_channel *events)
{
    const uint8_t *data = first->data;
    const int32_t len = first->len;
    play_recorder &self = instance();
    std::unique_lock<std::mutex> lock(self.mutex_);
    recorded_clip clip{};
    clip.len = len;
    clip.null_data = data == nullptr;
    if (data != nullptr && len >= 0) {
        clip.bytes.assign(data, data + len);
        // Reads one byte past the clip, so the buffer must hold len + 1 bytes: for len 4, data[4].
        clip.terminated = data[len] == 0;
    }
    self.clips_.push_back(std::move(clip));
    // Announced before the hold, so wait_started can return while this call is still blocked.
    self.changed_.notify_all();
    self.changed_.wait(lock, [&] { return !self.held_; });
    lock.unlock();
    // Like the real operation: the clip ends once and is given back; nothing to play is a
    // refusal.
    const uint32_t outcome =
        data == nullptr ? TAZU_M_AUDIO_OUTCOME_REFUSED : TAZU_M_AUDIO_OUTCOME_PLAYED;
    events_push(events, first->id, first->type, TAZU_M_AUDIO_EVENT_ENDED, request_end{outcome, 0});
    if (first->release != nullptr)
        first->release(first->self);
    return data == nullptr ? -1 : play_finished;
}
