// The ALSA sample format for a walked clip: the device-side half of reading a WAV format.
#include "pcm_format.h"

/**
 * alsa_pcm_format - the format the device is asked for, by sample width. 8-bit data is
 * unsigned, every other width signed, all little-endian. Only a block of 6 bytes marks packed
 * 3-byte samples for the device; other 24-bit clips are handed over in 4-byte containers.
 * SND_PCM_FORMAT_UNKNOWN for a width the walk would have refused.
 */
snd_pcm_format_t alsa_pcm_format(const wav_clip &clip)
{
    switch (clip.format.bits_per_sample) {
    case 8:
        return SND_PCM_FORMAT_U8;
    case 16:
        return SND_PCM_FORMAT_S16_LE;
    case 24:
        return clip.format.block_align == 6 ? SND_PCM_FORMAT_S24_3LE : SND_PCM_FORMAT_S24_LE;
    case 32:
        return SND_PCM_FORMAT_S32_LE;
    default:
        return SND_PCM_FORMAT_UNKNOWN;
    }
}
