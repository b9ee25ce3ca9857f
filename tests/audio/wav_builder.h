// Small WAV images for tests: a canonical 44-byte header in front of the given sample bytes.
#ifndef TAZU_TEST_WAV_BUILDER_H
#define TAZU_TEST_WAV_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

inline void put_le(std::vector<uint8_t> &out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

/** A mono RIFF/WAVE image of the given sample width around data (format_tag 1: PCM). */
inline std::vector<uint8_t> make_wav(const std::vector<uint8_t> &data, uint16_t bits = 16,
                                     uint32_t rate = 16000, uint16_t block_align = 0,
                                     uint16_t channels = 1, uint16_t format_tag = 1)
{
    if (block_align == 0)
        block_align = static_cast<uint16_t>(channels * (bits / 8));
    std::vector<uint8_t> wav;
    const std::string riff = "RIFF", wave = "WAVEfmt ", tag = "data";
    wav.insert(wav.end(), riff.begin(), riff.end());
    put_le(wav, static_cast<uint32_t>(36 + data.size()), 4);
    wav.insert(wav.end(), wave.begin(), wave.end());
    put_le(wav, 16, 4);
    put_le(wav, format_tag, 2);
    put_le(wav, channels, 2);
    put_le(wav, rate, 4);
    put_le(wav, rate * block_align, 4);
    put_le(wav, block_align, 2);
    put_le(wav, bits, 2);
    wav.insert(wav.end(), tag.begin(), tag.end());
    put_le(wav, static_cast<uint32_t>(data.size()), 4);
    wav.insert(wav.end(), data.begin(), data.end());
    return wav;
}

/** n bytes of a recognisable, never-silent pattern. */
inline std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++)
        bytes[i] = static_cast<uint8_t>(1 + (i * 7) % 251);
    return bytes;
}

#endif
