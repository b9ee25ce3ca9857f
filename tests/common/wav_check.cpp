/*
 * Decodes a WAV image with a 44-byte header into fields and samples, and checks that it is 22050
 * Hz, 16-bit mono with sizes that match its length.
 */
#include "wav_check.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tazu_test
{

namespace
{

uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t *p)
{
    // The upper half is widened before the shift, since 0x8000 or more would not fit a signed int.
    return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16);
}

} // namespace

// Needs n to be at least 44: the header is read without looking at n.
wav_image read_wav(const uint8_t *p, int32_t n)
{
    wav_image w{};
    auto id = [p](int at) { return std::string(reinterpret_cast<const char *>(p + at), 4); };
    w.riff_id = id(0);
    w.riff_size = le32(p + 4);
    w.wave_id = id(8);
    w.fmt_id = id(12);
    w.fmt_size = le32(p + 16);
    w.audio_format = le16(p + 20);
    w.channels = le16(p + 22);
    w.sample_rate = le32(p + 24);
    w.byte_rate = le32(p + 28);
    w.block_align = le16(p + 32);
    w.bits_per_sample = le16(p + 34);
    w.data_id = id(36);
    w.data_size = le32(p + 40);
    // Stops before an odd last byte: n = 47 gives one sample, from bytes 44 and 45.
    for (int32_t at = 44; at + 1 < n; at += 2)
        w.samples.push_back(static_cast<int16_t>(le16(p + at)));
    return w;
}

void expect_speech_wav(const uint8_t *p, int32_t n, bool speech)
{
    ASSERT_GE(n, 44);
    const wav_image w = read_wav(p, n);
    EXPECT_EQ(w.riff_id, "RIFF");
    // The RIFF size leaves out its own id and size field: n = 2044 gives 2036 here and 2000 for
    // data_size.
    EXPECT_EQ(w.riff_size, static_cast<uint32_t>(n - 8));
    EXPECT_EQ(w.wave_id, "WAVE");
    EXPECT_EQ(w.fmt_id, "fmt ");
    EXPECT_EQ(w.fmt_size, 16u);
    EXPECT_EQ(w.audio_format, 1);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.sample_rate, 22050u);
    EXPECT_EQ(w.byte_rate, 44100u);
    EXPECT_EQ(w.block_align, 2);
    EXPECT_EQ(w.bits_per_sample, 16);
    EXPECT_EQ(w.data_id, "data");
    EXPECT_EQ(w.data_size, static_cast<uint32_t>(n - 44));
    if (!speech)
        return;
    // Speech, not a header over silence: loud peaks and mostly non-zero samples.
    int peak = 0;
    size_t nonzero = 0;
    for (int16_t s : w.samples) {
        peak = std::max(peak, std::abs(static_cast<int>(s)));
        nonzero += s != 0;
    }
    // With no samples both checks fail, as peak and nonzero stay 0.
    EXPECT_GT(peak, 2000);
    EXPECT_GT(nonzero, w.samples.size() / 4);
}

} // namespace tazu_test
