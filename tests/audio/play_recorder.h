// A play operation that records what reaches the backend, for front-end tests that need no
// sound device: installed into a handle's table in place of the ALSA playback.
#ifndef TAZU_TEST_PLAY_RECORDER_H
#define TAZU_TEST_PLAY_RECORDER_H

#include "handle.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct recorded_clip {
    std::vector<uint8_t> bytes; // the len bytes handed over
    int32_t len;
    bool null_data;
    bool terminated; // the byte after the clip is zero (the queued copy's terminator)
};

class play_recorder
{
  public:
    /** The process's recorder, reset. */
    static play_recorder &fresh();
    /** Route handle's clips to the recorder. */
    static void install(audio_handle *handle);

    /** While held, each play blocks after it was recorded, like a long clip. */
    void hold();
    void release();
    /** Wait until n plays have started; false on timeout. */
    bool wait_started(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<recorded_clip> clips();

  private:
    static int32_t play(const clip_piece *first, const clip_feed *feed, event_channel *events);
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::vector<recorded_clip> clips_;
};

#endif
