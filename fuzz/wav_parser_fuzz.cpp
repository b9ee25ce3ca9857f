// Any bytes through the WAV walk. Beyond the sanitizers' checks, a walk that succeeds must hand
// the playback only what it relies on: mono, a sample width it knows, samples inside the input.
#include "pcm_format.h"
#include "wav_parser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

/** playable_format - one of the five formats a walked clip may be played in. */
bool playable_format(snd_pcm_format_t f)
{
    return f == SND_PCM_FORMAT_U8 || f == SND_PCM_FORMAT_S16_LE || f == SND_PCM_FORMAT_S24_LE ||
           f == SND_PCM_FORMAT_S24_3LE || f == SND_PCM_FORMAT_S32_LE;
}

/** check_success - abort (a finding) when a successful walk broke a promise to the playback. */
void check_success(const wav_clip &clip, const uint8_t *data, size_t size)
{
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = reinterpret_cast<uintptr_t>(clip.samples);
    bool ok = clip.format.channels == 1 && clip.bytes_per_sample >= 1 &&
              clip.bytes_per_sample <= 4 &&
              clip.bytes_per_sample * 8 == clip.format.bits_per_sample &&
              playable_format(alsa_pcm_format(clip)) && memcmp(clip.chunk.id, "data", 4) == 0 &&
              first >= begin + 12 + 2 * chunk_header_size && first <= begin + size &&
              clip.chunk.size <= begin + size - first;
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
