// The volume: the system's scale of 0 to 100 carried onto the raw range of the mixer element.
#include "audio_base_option.h"
#include "output_state.h"

#include "log.h"
#include "mutex_guard.h"

#include <alsa/asoundlib.h>
#include <cstring>
#include <memory>

namespace
{

constexpr const char *element_name = "Playback Master";

struct mixer_closer {
    void operator()(snd_mixer_t *mixer) const { snd_mixer_close(mixer); }
};
using mixer_ptr = std::unique_ptr<snd_mixer_t, mixer_closer>;

/**
 * raw_volume - the raw value for volume (at most 100) on [min, max]. The product is taken in
 * 64 bits so wide ranges do not overflow, and the result is kept within the range: alsa-lib
 * silently ignores an out-of-range write, which would look like success.
 */
long raw_volume(uint8_t volume, long min, long max)
{
    if (volume >= tazu::volume_max)
        return max;
    if (volume == 0)
        return min;
    const int64_t span = static_cast<int64_t>(max) - static_cast<int64_t>(min);
    int64_t raw = static_cast<int64_t>(min) + (static_cast<int64_t>(volume) * span) / 100;
    const int64_t low = min < max ? min : max;
    const int64_t high = min < max ? max : min;
    if (raw < low)
        raw = low;
    if (raw > high)
        raw = high;
    return static_cast<long>(raw);
}

/** open_mixer - open, attach, register and load the mixer of the configured device. */
mixer_ptr open_mixer() TAZU_REQUIRES(tazu::device_lock)
{
    static const char step[] = "alsa_set_volume";
    snd_mixer_t *raw = nullptr;
    int err = snd_mixer_open(&raw, 0);
    if (err < 0) {
        AUDIO_LOG(step, "snd_mixer_open err %d\n", err);
        return nullptr;
    }
    mixer_ptr mixer(raw);
    char name[tazu::device_name_capacity];
    tazu::output_device_name(name);
    if ((err = snd_mixer_attach(mixer.get(), name)) < 0) {
        AUDIO_LOG(step, "snd_mixer_attach err %d\n", err);
        return nullptr;
    }
    if ((err = snd_mixer_selem_register(mixer.get(), nullptr, nullptr)) < 0) {
        AUDIO_LOG(step, "snd_mixer_selem_register err %d\n", err);
        return nullptr;
    }
    if ((err = snd_mixer_load(mixer.get())) < 0) {
        AUDIO_LOG(step, "snd_mixer_load err %d\n", err);
        return nullptr;
    }
    return mixer;
}

/**
 * alsa_set_volume - write volume to channel 0 of "Playback Master" and record it as the current
 * volume. 0, or -1 after a report; the mixer is closed on every path.
 */
int alsa_set_volume(uint8_t volume) TAZU_REQUIRES(tazu::device_lock)
{
    static const char step[] = "alsa_set_volume";
    mixer_ptr mixer = open_mixer();
    if (!mixer)
        return -1;

    snd_mixer_selem_id_t *id;
    snd_mixer_selem_id_alloca(&id);
    snd_mixer_selem_id_set_name(id, element_name);
    snd_mixer_selem_id_set_index(id, 0);
    snd_mixer_elem_t *element = snd_mixer_find_selem(mixer.get(), id);
    if (element == nullptr) {
        AUDIO_LOG(step, "snd_mixer_find_selem err\n");
        return -1;
    }

    long min = 0;
    long max = 0;
    snd_mixer_selem_get_playback_volume_range(element, &min, &max);
    const long raw = raw_volume(volume, min, max);
    // Recorded before the write: a failed write still leaves the asked-for volume current.
    tazu::output_settings().volume = volume >= tazu::volume_max ? tazu::volume_max : volume;

    const int err = snd_mixer_selem_set_playback_volume(element, SND_MIXER_SCHN_FRONT_LEFT, raw);
    if (err < 0) {
        AUDIO_LOG(step, "set left channel volume err %d\n", err);
        return -1;
    }
    return 0;
}

} // namespace

/**
 * audio_set_volume - refuse a volume above 100 without a lock, otherwise apply it under the
 * device lock (waiting for a clip). 0 applied, -1 after a report.
 */
int32_t audio_set_volume(uint32_t volume)
{
    static const char step[] = "audio_set_volume";
    if (volume > tazu::volume_max) {
        // Spelled as the device maker's library spells it; callers match this text.
        AUDIO_LOG(step, "set volume is vali\n");
        return -1;
    }
    tazu::mutex_guard guard(tazu::device_lock);
    if (alsa_set_volume(static_cast<uint8_t>(volume)) < 0) {
        AUDIO_LOG(step, "set volume failed\n");
        return -1;
    }
    return 0;
}

/** audio_get_volume_range - store the system's scale, 100 and 0; no lock, no mixer. */
int32_t audio_get_volume_range(int32_t *max_volume, int32_t *min_volume)
{
    if (max_volume == nullptr || min_volume == nullptr) {
        // Spelled as the device maker's library spells it; callers match this text.
        AUDIO_LOG("audio_get_volume_range", "input vail\n");
        return -1;
    }
    *max_volume = static_cast<int32_t>(tazu::volume_max);
    *min_volume = 0;
    return 0;
}
