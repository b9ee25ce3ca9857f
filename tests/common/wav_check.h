// Reading back the WAV images the text-to-speech driver writes.
#ifndef TAZU_TEST_WAV_CHECK_H
#define TAZU_TEST_WAV_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

namespace tazu_test
{

/** The fields of a 44-byte canonical RIFF/WAVE header, as read. */
struct wav_image {
    std::string riff_id, wave_id, fmt_id, data_id;
    uint32_t riff_size, fmt_size;
    uint16_t audio_format, channels;
    uint32_t sample_rate, byte_rate;
    uint16_t block_align, bits_per_sample;
    uint32_t data_size;
    std::vector<int16_t> samples; // the data chunk's samples that lie within the image
};

/** read_wav - the header fields and samples of the first n bytes at p (n >= 44). */
wav_image read_wav(const uint8_t *p, int32_t n);

/**
 * expect_speech_wav - GoogleTest checks that the n bytes at p are a complete mono 16-bit
 * 22050 Hz image whose header matches n, and (when speech is true) that it holds sound.
 */
void expect_speech_wav(const uint8_t *p, int32_t n, bool speech = true);

} // namespace tazu_test

#endif
