// A handle on the virtual sound device, fresh for each test.
#ifndef TAZU_TEST_DEVICE_FIXTURE_H
#define TAZU_TEST_DEVICE_FIXTURE_H

#include "stderr_capture.h"
#include "tazu_m_audio.h"
#include "test_config.h"
#include "virtual_device.h"

#include <cstring>
#include <string>
#include <vector>

inline audio_base_option_config device_config(uint32_t buffer = 1024, uint32_t period = 256,
                                              uint8_t volume = 50)
{
    return test_config(vdev::device_name, buffer, period, volume);
}

class device_test : public vdev::fixture
{
  protected:
    void TearDown() override
    {
        if (handle != nullptr)
            tazu_m_audio_deinit(handle);
    }
    /** Create the handle (once the control file is as the test wants it). */
    void open(const audio_base_option_config &config = device_config())
    {
        tazu_test::stderr_capture quiet;
        handle = tazu_m_audio_init(&config);
        ASSERT_NE(handle, nullptr);
    }
    int32_t play_bytes(const std::vector<uint8_t> &wav)
    {
        audio_play_request request{AUDIO_PLAY_TYPE_WAV_DATA, wav.data(),
                                   static_cast<int32_t>(wav.size()), 0};
        return tazu_m_audio_play(handle, &request);
    }
    /** Play and wait until the handle is idle again; the reports it caused. */
    std::vector<std::string> play_and_wait(const std::vector<uint8_t> &wav)
    {
        tazu_test::stderr_capture capture;
        EXPECT_EQ(play_bytes(wav), 0);
        EXPECT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
        return tazu_test::messages(capture.text());
    }

    audio_handle *handle = nullptr;
};

#endif
