// The ALSA sample formats for a walked clip: the device-side half of reading a WAV format.
#include "pcm_format.h"

namespace
{

/** one_format - the candidates of a clip that is played in one format only. */
pcm_format_candidates one_format(snd_pcm_format_t format)
{
    return pcm_format_candidates{{format, SND_PCM_FORMAT_UNKNOWN, SND_PCM_FORMAT_UNKNOWN}, 1};
}

/** linear_formats - linear PCM by sample width: 8-bit unsigned, every other width signed. */
pcm_format_candidates linear_formats(uint16_t bits)
{
    switch (bits) {
    case 8:
        return one_format(SND_PCM_FORMAT_U8);
    case 16:
        return one_format(SND_PCM_FORMAT_S16_LE);
    case 24:
        // The file's own packed bytes first; many codecs take only 4-byte containers, either
        // with the sample in the low three bytes or in the top three.
        return pcm_format_candidates{
            {SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE}, 3};
    case 32:
        return one_format(SND_PCM_FORMAT_S32_LE);
    default:
        return one_format(SND_PCM_FORMAT_UNKNOWN);
    }
}

} // namespace

/**
 * alsa_pcm_formats - the formats the device is offered for the clip, best first, all
 * little-endian. A single SND_PCM_FORMAT_UNKNOWN for a description the walk would have refused.
 */
pcm_format_candidates alsa_pcm_formats(const wav_clip &clip)
{
    const uint16_t bits = clip.format.bits_per_sample;
    switch (clip.encoding) {
    case wav_encoding_pcm:
        return linear_formats(bits);
    case wav_encoding_float:
        if (bits == 32)
            return one_format(SND_PCM_FORMAT_FLOAT_LE);
        return one_format(bits == 64 ? SND_PCM_FORMAT_FLOAT64_LE : SND_PCM_FORMAT_UNKNOWN);
    case wav_encoding_mu_law:
        return one_format(bits == 8 ? SND_PCM_FORMAT_MU_LAW : SND_PCM_FORMAT_UNKNOWN);
    case wav_encoding_a_law:
        return one_format(bits == 8 ? SND_PCM_FORMAT_A_LAW : SND_PCM_FORMAT_UNKNOWN);
    }
    return one_format(SND_PCM_FORMAT_UNKNOWN);
}
