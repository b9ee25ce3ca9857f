// A handle on ALSA's "null" device whose clips go to the play recorder: the front end under test
// with no sound device behind it. Suites derive from it and add their own helpers.
#ifndef TAZU_TEST_RECORDER_FIXTURE_H
#define TAZU_TEST_RECORDER_FIXTURE_H

#include "handle.h"
#include "play_recorder.h"
#include "stderr_capture.h"
#include "tazu_m_audio.h"
#include "test_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

class recorder_fixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const audio_base_option_config config = test_config();
        {
            tazu_test::stderr_capture quiet; // the null device has no mixer: init reports it
            handle = tazu_m_audio_init(&config);
        }
        ASSERT_NE(handle, nullptr);
        recorder = &play_recorder::fresh();
        play_recorder::install(handle);
    }
    // Released first, so a held clip cannot keep deinit waiting.
    void TearDown() override
    {
        if (recorder != nullptr)
            recorder->release();
        tazu_m_audio_deinit(handle);
    }
    /** Queues bytes as a WAV-bytes request; the play call's return code. */
    int32_t play_bytes(const std::vector<uint8_t> &bytes)
    {
        const audio_play_request request{AUDIO_PLAY_TYPE_WAV_DATA, bytes.data(),
                                         static_cast<int32_t>(bytes.size()), 0};
        return tazu_m_audio_play(handle, &request);
    }

    audio_handle *handle = nullptr;
    play_recorder *recorder = nullptr;
};

#endif
