/*
 * Makes the speech engine's first start fail by pointing ESPEAK_DATA_PATH at an empty directory,
 * then restores the variable, starts again and converts a short text. The locale is read back
 * after each start and after the conversion.
 */
#include "tazu_m_common.h"

#include "stderr_capture.h"
#include "wav_check.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// The engine's first start in this process: it must happen inside this test.
TEST(TtsEngineStart, FailedStartIsRetriedAndTheCallersLocaleIsKept)
{
    ASSERT_STREQ(setlocale(LC_ALL, "C"), "C");
    char dir[] = "/tmp/tazu-empty-voice-data-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const char *previous = getenv("ESPEAK_DATA_PATH");
    // Copied because setenv may invalidate the string getenv returned; afterwards previous only
    // tells unset from empty.
    const std::string saved_path = previous != nullptr ? previous : "";

    // A data directory without the engine's files.
    setenv("ESPEAK_DATA_PATH", dir, 1);
    tazu_test::stderr_capture cap;
    EXPECT_LT(tazu_drv_tts_init(), 0);
    EXPECT_NE(cap.stop(), "");
    // A failed init takes no reference, so there is none to give back.
    EXPECT_EQ(tazu_drv_tts_deinit(), -1);
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");

    if (previous != nullptr)
        setenv("ESPEAK_DATA_PATH", saved_path.c_str(), 1);
    else
        unsetenv("ESPEAK_DATA_PATH");
    rmdir(dir);

    ASSERT_EQ(tazu_drv_tts_init(), 0);
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
    tts_request req{};
    req.text = "你好";
    // Two characters of three UTF-8 bytes each.
    req.text_len = 6;
    req.sentinel = -1;
    std::vector<uint8_t> buf(1 << 20);
    const int32_t n = tazu_drv_tts_get_wav_data(&req, buf.data(), static_cast<int32_t>(buf.size()));
    tazu_test::expect_speech_wav(buf.data(), n);
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
    EXPECT_EQ(tazu_drv_tts_deinit(), 0);
}

} // namespace
