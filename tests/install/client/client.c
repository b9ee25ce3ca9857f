/*
 * A client built against the installed tree: plays a WAV image from memory and a text through
 * the virtual sound device, waits until both have been played, and exits 0 when every call
 * succeeded.
 */
#include <tazu_m_audio.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum { rate = 22050, frames = rate / 10, header_bytes = 44 };

static uint8_t wav[header_bytes + frames * 2];

/* Stores v little-endian in n bytes at p. */
static void put_le(uint8_t *p, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

/* Fills wav with 0.1 s of a 16-bit mono triangle wave. */
static void make_wav(void)
{
    const uint32_t data_bytes = frames * 2;
    memcpy(wav, "RIFF", 4);
    put_le(wav + 4, 36 + data_bytes, 4);
    memcpy(wav + 8, "WAVEfmt ", 8);
    put_le(wav + 16, 16, 4);
    put_le(wav + 20, 1, 2); /* PCM */
    put_le(wav + 22, 1, 2); /* mono */
    put_le(wav + 24, rate, 4);
    put_le(wav + 28, rate * 2, 4);
    put_le(wav + 32, 2, 2);
    put_le(wav + 34, 16, 2);
    memcpy(wav + 36, "data", 4);
    put_le(wav + 40, data_bytes, 4);
    for (int i = 0; i < frames; ++i) {
        int phase = i % 50;
        int sample = (phase < 25 ? phase : 50 - phase) * 800 - 10000;
        put_le(wav + header_bytes + 2 * i, (uint32_t)(int16_t)sample, 2);
    }
}

int main(void)
{
    audio_base_option_config config;
    memset(&config, 0, sizeof(config));
    config.period_size = 256;
    config.buffer_size = 1024;
    strcpy(config.device_name, "tazu_virtual");
    config.volume = 50;

    make_wav();
    audio_handle *audio = tazu_m_audio_init(&config);
    if (audio == NULL) {
        fprintf(stderr, "client: init failed\n");
        return 1;
    }
    const char *text = "Installed.";
    audio_play_request tone = {AUDIO_PLAY_TYPE_WAV_DATA, wav, (int32_t)sizeof(wav), 0};
    audio_play_request speech = {AUDIO_PLAY_TYPE_TEXT, text, (int32_t)strlen(text), 0};
    int failed = tazu_m_audio_play(audio, &tone) != 0 || tazu_m_audio_play(audio, &speech) != 0 ||
                 tazu_m_audio_wait_idle(audio, 120000) != 0 || tazu_m_audio_get_volume(audio) != 50;
    tazu_m_audio_deinit(audio);
    if (failed)
        fprintf(stderr, "client: a call failed\n");
    return failed;
}
