/*
 * request_outcomes: tell the user what became of each request.
 *
 * Queues a chime made in memory, a spoken sentence, a file that does not exist and a stereo
 * clip (which the library does not play), and prints each request's start and outcome as the
 * library's listener reports them.
 *
 *   request_outcomes [DEVICE]        (default "default")
 */
#include <tazu_m_audio.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The listener: runs on the library's event thread, one event at a time, in order. */
static void on_event(void *user, const tazu_m_audio_event *event)
{
    (void)user;
    if (event->kind == TAZU_M_AUDIO_EVENT_STARTED) {
        printf("request %u: started\n", event->id);
    } else if (event->outcome == TAZU_M_AUDIO_OUTCOME_PLAYED) {
        printf("request %u: played\n", event->id);
    } else {
        printf("request %u: not played (%s, error %d)\n", event->id,
               tazu_m_audio_outcome_name(event->outcome), (int)event->error);
    }
    fflush(stdout);
}

/* Puts value into out as n little-endian bytes. */
static void put_le(uint8_t *out, uint32_t value, int n)
{
    for (int i = 0; i < n; i++)
        out[i] = (uint8_t)(value >> (8 * i));
}

/* A 16-bit 16 kHz WAV image of frames frames and the given channels, a rising ramp. */
static uint8_t *make_wav(uint16_t channels, uint32_t frames, int32_t *len)
{
    const uint32_t data_bytes = frames * channels * 2u;
    uint8_t *wav = malloc(44 + data_bytes);
    if (wav == NULL)
        return NULL;
    memcpy(wav, "RIFF", 4);
    put_le(wav + 4, 36 + data_bytes, 4);
    memcpy(wav + 8, "WAVEfmt ", 8);
    put_le(wav + 16, 16, 4);
    put_le(wav + 20, 1, 2); /* PCM */
    put_le(wav + 22, channels, 2);
    put_le(wav + 24, 16000, 4);
    put_le(wav + 28, 16000u * channels * 2u, 4);
    put_le(wav + 32, channels * 2u, 2);
    put_le(wav + 34, 16, 2);
    memcpy(wav + 36, "data", 4);
    put_le(wav + 40, data_bytes, 4);
    for (uint32_t i = 0; i < frames * channels; i++)
        put_le(wav + 44 + 2 * i, (i * 97u) & 0x3fffu, 2);
    *len = (int32_t)(44 + data_bytes);
    return wav;
}

/* Queues one request and says which id it got. */
static void queue(audio_handle *audio, uint32_t type, const void *data, int32_t len,
                  const char *what)
{
    const audio_play_request request = {type, data, len, 0};
    uint32_t id = 0;
    if (tazu_m_audio_play_id(audio, &request, &id) == TAZU_M_AUDIO_OK)
        printf("queued request %u: %s\n", id, what);
    else
        printf("not queued: %s\n", what);
}

int main(int argc, char **argv)
{
    const char *device = argc > 1 ? argv[1] : "default";
    audio_base_option_config config;
    memset(&config, 0, sizeof(config));
    config.period_size = 256;
    config.buffer_size = 1024;
    strncpy(config.device_name, device, sizeof(config.device_name) - 1);
    config.volume = 60;

    audio_handle *audio = tazu_m_audio_init(&config);
    if (audio == NULL) {
        fprintf(stderr, "cannot start audio output on %s\n", device);
        return 1;
    }
    if (tazu_m_audio_set_listener(audio, on_event, NULL) != TAZU_M_AUDIO_OK) {
        tazu_m_audio_deinit(audio);
        return 1;
    }

    int32_t chime_len = 0, stereo_len = 0;
    uint8_t *chime = make_wav(1, 1600, &chime_len);
    uint8_t *stereo = make_wav(2, 1600, &stereo_len);
    const char *text = "The door is open.";
    const char *missing = "/nonexistent/prompt.wav";
    if (chime == NULL || stereo == NULL) {
        free(chime);
        free(stereo);
        tazu_m_audio_deinit(audio);
        return 1;
    }
    /* Every request is copied by the call that queues it. */
    queue(audio, AUDIO_PLAY_TYPE_WAV_DATA, chime, chime_len, "chime");
    queue(audio, AUDIO_PLAY_TYPE_TEXT, text, (int32_t)strlen(text), "sentence");
    queue(audio, AUDIO_PLAY_TYPE_FILE, missing, (int32_t)strlen(missing), "missing file");
    queue(audio, AUDIO_PLAY_TYPE_WAV_DATA, stereo, stereo_len, "stereo clip");
    free(chime);
    free(stereo);

    /* Once idle, every request's outcome has been printed. */
    tazu_m_audio_wait_idle(audio, -1);
    tazu_m_audio_deinit(audio);
    return 0;
}
