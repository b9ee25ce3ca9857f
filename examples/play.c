/*
 * Plays the three kinds of request through one handle: a WAV file by its path, WAV bytes built
 * in memory, and a text to speak. Waits until all three have been played and exits 0, or 1 when
 * a call failed.
 *
 *   tazu_example_play FILE.wav [DEVICE]
 *
 * DEVICE is an ALSA device name, "default" when omitted ("tazu_virtual" for the virtual sound
 * device).
 */
#include <tazu_m_audio.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { tone_rate = 16000, tone_frames = tone_rate / 5, wav_header_bytes = 44 };

/* Stores v little-endian in n bytes at p. */
static void put_le(uint8_t *p, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

/*
 * Writes a whole WAV file into wav (wav_header_bytes + 2 * tone_frames bytes): 0.2 s of a
 * 16-bit mono 400 Hz triangle wave.
 */
static void make_tone_wav(uint8_t *wav)
{
    const uint32_t data_bytes = tone_frames * 2;
    memcpy(wav, "RIFF", 4);
    put_le(wav + 4, 36 + data_bytes, 4);
    memcpy(wav + 8, "WAVEfmt ", 8);
    put_le(wav + 16, 16, 4);            /* fmt chunk size */
    put_le(wav + 20, 1, 2);             /* PCM */
    put_le(wav + 22, 1, 2);             /* mono */
    put_le(wav + 24, tone_rate, 4);     /* frames per second */
    put_le(wav + 28, tone_rate * 2, 4); /* bytes per second */
    put_le(wav + 32, 2, 2);             /* bytes per frame */
    put_le(wav + 34, 16, 2);            /* bits per sample */
    memcpy(wav + 36, "data", 4);
    put_le(wav + 40, data_bytes, 4);
    for (int i = 0; i < tone_frames; ++i) {
        int phase = i % 40;
        int sample = (phase < 20 ? phase : 40 - phase) * 1000 - 10000;
        put_le(wav + wav_header_bytes + 2 * i, (uint32_t)(int16_t)sample, 2);
    }
}

/* Queues one request; returns 0, or 1 after saying which request was refused. */
static int play(audio_handle *audio, uint32_t type, const void *data, size_t len, const char *what)
{
    audio_play_request request = {type, data, (int32_t)len, 0};
    int32_t result = tazu_m_audio_play(audio, &request);
    if (result != TAZU_M_AUDIO_OK) {
        fprintf(stderr, "tazu_example_play: %s refused (%d)\n", what, (int)result);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: tazu_example_play FILE.wav [DEVICE]\n");
        return 2;
    }
    const char *path = argv[1];
    const char *device = argc == 3 ? argv[2] : "default";

    audio_base_option_config config;
    memset(&config, 0, sizeof(config));
    config.period_size = 256;
    config.buffer_size = 1024;
    snprintf(config.device_name, sizeof(config.device_name), "%s", device);
    config.volume = 60;

    audio_handle *audio = tazu_m_audio_init(&config);
    if (audio == NULL) {
        fprintf(stderr, "tazu_example_play: tazu_m_audio_init failed\n");
        return 1;
    }

    /* The play call copies the bytes: the buffer may be freed as soon as it returns. */
    uint8_t *tone = malloc(wav_header_bytes + 2 * tone_frames);
    if (tone == NULL) {
        tazu_m_audio_deinit(audio);
        return 1;
    }
    make_tone_wav(tone);

    const char *text = "The door is open.";
    int failed = play(audio, AUDIO_PLAY_TYPE_FILE, path, strlen(path), "the file");
    failed |= play(audio, AUDIO_PLAY_TYPE_WAV_DATA, tone, wav_header_bytes + 2 * tone_frames,
                   "the WAV bytes");
    free(tone);
    failed |= play(audio, AUDIO_PLAY_TYPE_TEXT, text, strlen(text), "the text");

    /* Up to a minute for the three clips; a failed clip is reported by the library itself. */
    if (tazu_m_audio_wait_idle(audio, 60000) != TAZU_M_AUDIO_OK) {
        fprintf(stderr, "tazu_example_play: still playing after 60 s\n");
        failed = 1;
    }
    tazu_m_audio_deinit(audio);
    return failed;
}
