// Laying a clip's samples out for the device, and fading a run of device samples to silence.
#include "sample_layout.h"

#include "log.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace
{

constexpr double pi = 3.14159265358979323846;

/** ulaw_to_linear - a G.711 mu-law byte as a 16-bit-scaled linear value. */
int ulaw_to_linear(uint8_t code)
{
    const unsigned int u = ~code & 0xffu;
    const int exponent = static_cast<int>((u >> 4) & 0x07);
    const int magnitude = ((static_cast<int>(u & 0x0f) << 3) + 0x84) << exponent;
    return (u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84;
}

/** linear_to_ulaw - the G.711 mu-law byte nearest below a 16-bit-scaled linear value. */
uint8_t linear_to_ulaw(int value)
{
    constexpr int bias = 0x84;
    constexpr int clip = 32635;
    const int sign = value < 0 ? 0x80 : 0x00;
    int magnitude = value < 0 ? -value : value;
    if (magnitude > clip)
        magnitude = clip;
    magnitude += bias;
    int exponent = 7;
    while (exponent > 0 && (magnitude & (0x80 << exponent)) == 0)
        exponent--;
    const int mantissa = (magnitude >> (exponent + 3)) & 0x0f;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

/** alaw_to_linear - a G.711 A-law byte as a 16-bit-scaled linear value. */
int alaw_to_linear(uint8_t code)
{
    const unsigned int a = code ^ 0x55u;
    const int segment = static_cast<int>((a >> 4) & 0x07);
    int magnitude = static_cast<int>(a & 0x0f) << 4;
    if (segment == 0)
        magnitude += 8;
    else
        magnitude = (magnitude + 0x108) << (segment - 1);
    return (a & 0x80) != 0 ? magnitude : -magnitude;
}

/** linear_to_alaw - the G.711 A-law byte for a 16-bit-scaled linear value. */
uint8_t linear_to_alaw(int value)
{
    // A-law codes 13-bit magnitudes; the sign bit is set for values of 0 and above.
    int magnitude = value >= 0 ? value >> 3 : (-value - 1) >> 3;
    const int toggle = value >= 0 ? 0xd5 : 0x55;
    int segment = 0;
    while (segment < 8 && magnitude > (0x20 << segment) - 1)
        segment++;
    if (segment >= 8)
        return static_cast<uint8_t>(0x7f ^ toggle);
    const int mantissa = segment < 2 ? (magnitude >> 1) & 0x0f : (magnitude >> segment) & 0x0f;
    return static_cast<uint8_t>(((segment << 4) | mantissa) ^ toggle);
}

int32_t read_s24(const uint8_t *p)
{
    const uint32_t u = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
    return static_cast<int32_t>(u << 8) >> 8;
}

void write_s24(uint8_t *p, int32_t v)
{
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
}

/** scaled - v times gain, rounded to the nearest integer within [low, high]. */
long long scaled(long long v, double gain, long long low, long long high)
{
    const long long r = std::llround(static_cast<double>(v) * gain);
    return r < low ? low : r > high ? high : r;
}

/**
 * scale_native - multiply the sample of type T at p (unaligned, in the host's byte order, which
 * is the device's little endian on every target) by gain; integers are rounded and kept in range.
 */
template <typename T> void scale_native(uint8_t *p, double gain)
{
    T v;
    memcpy(&v, p, sizeof(v));
    if constexpr (std::is_integral_v<T>)
        v = static_cast<T>(
            scaled(v, gain, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    else
        v = static_cast<T>(v * gain);
    memcpy(p, &v, sizeof(v));
}

/**
 * scale_sample - multiply the device sample at p by gain (0 to 1) in place: decoded, scaled,
 * encoded again, so every layout the device reads fades alike. False for a format it cannot.
 */
bool scale_sample(snd_pcm_format_t format, uint8_t *p, double gain)
{
    switch (format) {
    case SND_PCM_FORMAT_U8:
        *p = static_cast<uint8_t>(scaled(int{*p} - 128, gain, -128, 127) + 128);
        return true;
    case SND_PCM_FORMAT_S16_LE:
        scale_native<int16_t>(p, gain);
        return true;
    case SND_PCM_FORMAT_S24_LE: {
        // 24 bits in the low bytes of a 4-byte container, sign-extended into the fourth.
        const int32_t v = static_cast<int32_t>(scaled(read_s24(p), gain, -8388608, 8388607));
        write_s24(p, v);
        p[3] = v < 0 ? 0xff : 0x00;
        return true;
    }
    case SND_PCM_FORMAT_S24_3LE:
        write_s24(p, static_cast<int32_t>(scaled(read_s24(p), gain, -8388608, 8388607)));
        return true;
    case SND_PCM_FORMAT_S32_LE:
        scale_native<int32_t>(p, gain);
        return true;
    case SND_PCM_FORMAT_FLOAT_LE:
        scale_native<float>(p, gain);
        return true;
    case SND_PCM_FORMAT_FLOAT64_LE:
        scale_native<double>(p, gain);
        return true;
    case SND_PCM_FORMAT_MU_LAW:
        *p = linear_to_ulaw(static_cast<int>(scaled(ulaw_to_linear(*p), gain, -32768, 32767)));
        return true;
    case SND_PCM_FORMAT_A_LAW:
        *p = linear_to_alaw(static_cast<int>(scaled(alaw_to_linear(*p), gain, -32768, 32767)));
        return true;
    default:
        return false;
    }
}

} // namespace

/** copy_for - how samples of file_bytes each are laid out for the device's format. */
sample_copy copy_for(uint32_t file_bytes, snd_pcm_format_t format)
{
    if (file_bytes == 3 && format == SND_PCM_FORMAT_S24_LE)
        return copy_s24_low_bytes;
    if (file_bytes == 3 && format == SND_PCM_FORMAT_S32_LE)
        return copy_s24_high_bytes;
    return copy_as_is;
}

/** copy_samples - lay frames samples of the file out for the device, as layout says. */
void copy_samples(const chunk_layout &layout, uint8_t *out, const uint8_t *src, uint32_t frames)
{
    if (layout.copy == copy_as_is) {
        memcpy(out, src, size_t{frames} * layout.file_bytes);
        return;
    }
    for (uint32_t i = 0; i < frames; i++) {
        const uint8_t *in = src + size_t{i} * layout.file_bytes;
        uint8_t *to = out + size_t{i} * layout.device_bytes;
        if (layout.copy == copy_s24_low_bytes) {
            to[0] = in[0];
            to[1] = in[1];
            to[2] = in[2];
            to[3] = (in[2] & 0x80) ? 0xff : 0x00;
        } else {
            to[0] = 0x00;
            to[1] = in[0];
            to[2] = in[1];
            to[3] = in[2];
        }
    }
}

/**
 * fill_silence - frames samples of the device format's silence at out. Should the format have
 * none that alsa-lib knows, the bytes are zeroed, so nothing left from an earlier use is heard.
 */
void fill_silence(snd_pcm_format_t format, const chunk_layout &layout, uint8_t *out,
                  uint32_t frames)
{
    if (frames > 0 && snd_pcm_format_set_silence(format, out, frames) < 0) {
        AUDIO_LOG("alsa_play_sample", "set_silence failed\n");
        memset(out, 0, size_t{frames} * layout.device_bytes);
    }
}

/**
 * fill_chunk - copy up to one chunk of samples from src (n bytes) into the chunk buffer, laid
 * out as the device reads them, and pad the rest with the device format's silence.
 */
void fill_chunk(snd_pcm_format_t format, const chunk_layout &layout, uint8_t *chunk,
                const uint8_t *src, uint32_t n)
{
    const uint32_t frames = n / layout.file_bytes;
    copy_samples(layout, chunk, src, frames);
    // The bytes of a last, incomplete sample are covered by the silence too.
    if (frames < layout.frames)
        fill_silence(format, layout, chunk + size_t{frames} * layout.device_bytes,
                     layout.frames - frames);
}

/**
 * fade_to_silence - bring frames device samples at samples down to silence: the first
 * fade_frames follow a raised cosine from full level to nothing, the rest become silence. The
 * curve starts and ends flat, so neither the fade's start nor its end is a step.
 */
void fade_to_silence(snd_pcm_format_t format, const chunk_layout &layout, uint8_t *samples,
                     uint32_t frames, uint32_t fade_frames)
{
    const uint32_t faded = fade_frames < frames ? fade_frames : frames;
    for (uint32_t i = 0; i < faded; i++) {
        const double gain = 0.5 * (1.0 + std::cos(pi * (i + 1) / fade_frames));
        if (!scale_sample(format, samples + size_t{i} * layout.device_bytes, gain)) {
            // A format without a known layout falls silent at once rather than misread.
            fill_silence(format, layout, samples, frames);
            return;
        }
    }
    fill_silence(format, layout, samples + size_t{faded} * layout.device_bytes, frames - faded);
}

/**
 * fade_from_silence - bring frames device samples at samples up from silence, as the frames
 * done to done + frames of a raised cosine of fade_frames rising to full level; frames past it
 * stay as they are. The curve starts and ends flat: a clip resumed mid-way begins without a step.
 */
void fade_from_silence(snd_pcm_format_t format, const chunk_layout &layout, uint8_t *samples,
                       uint32_t frames, uint32_t fade_frames, uint32_t done)
{
    for (uint32_t i = 0; i < frames && done + i < fade_frames; i++) {
        const double gain = 0.5 * (1.0 - std::cos(pi * (done + i + 1) / (fade_frames + 1)));
        if (!scale_sample(format, samples + size_t{i} * layout.device_bytes, gain))
            return; // a format without a known layout is played as it is
    }
}
