/* The public header compiles as C (its layout checks included) and the shared library links. */
#include "tazu_m_audio.h"

#include <string.h>

/* Each outcome has a name of its own; a value past the last one is "unknown". */
static int outcomes_named(void)
{
    for (uint32_t a = TAZU_M_AUDIO_OUTCOME_NONE; a <= TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED; ++a) {
        if (strcmp(tazu_m_audio_outcome_name(a), "unknown") == 0)
            return 0;
        for (uint32_t b = TAZU_M_AUDIO_OUTCOME_NONE; b < a; ++b) {
            if (strcmp(tazu_m_audio_outcome_name(a), tazu_m_audio_outcome_name(b)) == 0)
                return 0;
        }
    }
    const char *past_last = tazu_m_audio_outcome_name(TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED + 1);
    return strcmp(past_last, "unknown") == 0;
}

int main(void)
{
    if (!outcomes_named())
        return 1;
    audio_base_option_config config;
    memset(&config, 0, sizeof(config));
    config.period_size = 256;
    config.buffer_size = 1024;
    strcpy(config.device_name, "null");
    config.volume = 101; /* refused quietly by the mixer step: nothing to apply on "null" */

    audio_handle *audio = tazu_m_audio_init(&config);
    if (audio == NULL)
        return 1;
    const audio_play_request nothing = {7, "x", 1, 0};
    int ok = tazu_m_audio_play(audio, &nothing) == 0 && tazu_m_audio_wait_idle(audio, 10000) == 0 &&
             tazu_m_audio_get_volume(audio) == 101;
    tazu_m_audio_deinit(audio);
    return ok ? 0 : 1;
}
