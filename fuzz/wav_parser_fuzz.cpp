// Any bytes through the WAV walk. Beyond the sanitizers' checks, a walk that succeeds must hand
// the playback only what it relies on: mono, an encoding and width it can play in, samples inside
// the input.
#include "pcm_format.h"
#include "wav_parser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

/** playable_format - one of the formats a walked clip may be played in. */
bool playable_format(snd_pcm_format_t f)
{
    return f == SND_PCM_FORMAT_U8 || f == SND_PCM_FORMAT_S16_LE || f == SND_PCM_FORMAT_S24_LE ||
           f == SND_PCM_FORMAT_S24_3LE || f == SND_PCM_FORMAT_S32_LE ||
           f == SND_PCM_FORMAT_FLOAT_LE || f == SND_PCM_FORMAT_FLOAT64_LE ||
           f == SND_PCM_FORMAT_MU_LAW || f == SND_PCM_FORMAT_A_LAW;
}

/** playable_candidates - at least one candidate, each playable and one sample as wide as the
 * file's (24-bit candidates may take a 4-byte container). */
bool playable_candidates(const wav_clip &clip)
{
    const pcm_format_candidates c = alsa_pcm_formats(clip);
    if (c.count < 1 || c.count > max_pcm_format_candidates)
        return false;
    for (uint32_t i = 0; i < c.count; i++) {
        const int width = snd_pcm_format_physical_width(c.formats[i]);
        if (!playable_format(c.formats[i]) || width < 0 ||
            (static_cast<uint32_t>(width) != clip.bytes_per_sample * 8 &&
             !(clip.bytes_per_sample == 3 && width == 32)))
            return false;
    }
    return true;
}

/** check_success - abort (a finding) when a successful walk broke a promise to the playback. */
void check_success(const wav_clip &clip, const uint8_t *data, size_t size)
{
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = reinterpret_cast<uintptr_t>(clip.samples);
    bool ok =
        clip.format.channels == 1 && clip.bytes_per_sample >= 1 && clip.bytes_per_sample <= 8 &&
        clip.bytes_per_sample * 8 == clip.format.bits_per_sample && playable_candidates(clip) &&
        memcmp(clip.chunk.id, "data", 4) == 0 && first >= begin + 12 + 2 * chunk_header_size &&
        first <= begin + size && clip.chunk.size <= begin + size - first;
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INT32_MAX)
        return 0;
    wav_clip clip;
    memset(&clip, 0xa5, sizeof(clip));
    if (wav_parse_chunks(&clip, data, static_cast<int32_t>(size)) == 0)
        check_success(clip, data, size);
    return 0;
}
