/*
 * libtazu-m-common: the platform companion library as tazu-m-audio calls it.
 *
 * This is the project's own stand-in: a deadline helper and a text-to-speech driver built on
 * espeak-ng. On the device the maker's library of the same name and interface replaces it.
 */
#ifndef TAZU_M_COMMON_H
#define TAZU_M_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#if defined(TAZU_M_COMMON_BUILD)
#define TAZU_M_COMMON_API __attribute__((visibility("default")))
#else
#define TAZU_M_COMMON_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One text-to-speech request: six 32-bit words on the 32-bit target (24 bytes).
 * The caller zeroes it, then sets text, text_len, param and sentinel (-1).
 */
typedef struct tts_request {
    int32_t reserved0;
    const char *text; /* NUL-terminated text */
    int32_t text_len; /* bytes before the terminator */
    int32_t param;    /* TTS_PARAM_* below; 0 = defaults */
    int32_t reserved1;
    int32_t sentinel; /* -1 */
} tts_request;

#ifdef __cplusplus
#define TAZU_M_COMMON_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TAZU_M_COMMON_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#if UINTPTR_MAX == 0xffffffffu
TAZU_M_COMMON_STATIC_ASSERT(sizeof(tts_request) == 24, "tts_request is six 32-bit words");
TAZU_M_COMMON_STATIC_ASSERT(offsetof(tts_request, text) == 4, "text");
TAZU_M_COMMON_STATIC_ASSERT(offsetof(tts_request, text_len) == 8, "text_len");
TAZU_M_COMMON_STATIC_ASSERT(offsetof(tts_request, param) == 12, "param");
TAZU_M_COMMON_STATIC_ASSERT(offsetof(tts_request, sentinel) == 20, "sentinel");
#endif

/*
 * The meaning of tts_request.param:
 *   bits 0-7   voice: 0 automatic (Mandarin when the text holds CJK characters, else English),
 *              1 English, 2 Mandarin, 3 Cantonese
 *   bits 8-15  speaking rate in percent of normal (0 = normal, otherwise 25 to 255)
 *   bits 16-31 must be 0
 * Any other value is refused (a failed conversion).
 */
#define TTS_PARAM_VOICE_AUTO 0
#define TTS_PARAM_VOICE_ENGLISH 1
#define TTS_PARAM_VOICE_MANDARIN 2
#define TTS_PARAM_VOICE_CANTONESE 3
#define TTS_PARAM_RATE_PERCENT(p) ((int32_t)((p)&0xff) << 8)

/* Fill *ts with the CLOCK_REALTIME time ms milliseconds from now. 0, or -1 when ts is null. */
TAZU_M_COMMON_API int32_t tazu_set_abs_timeout(int32_t ms, struct timespec *ts);

/*
 * Start the text-to-speech driver. Reference-counted: every successful init needs one deinit.
 * The engine itself is loaded once per process and kept. 0, or negative on failure.
 */
TAZU_M_COMMON_API int32_t tazu_drv_tts_init(void);

/* Release one init. 0, or -1 when the driver was not started. */
TAZU_M_COMMON_API int32_t tazu_drv_tts_deinit(void);

/*
 * Synthesise req->text into a complete mono 16-bit PCM RIFF/WAVE image at buf, at most capacity
 * bytes (the speech is cut to fit). Returns the bytes written, or negative: driver not started,
 * null argument, capacity below a WAV header, unknown param, or a synthesis error.
 * Thread-safe; calls are serialised.
 */
TAZU_M_COMMON_API int32_t tazu_drv_tts_get_wav_data(const tts_request *req, void *buf,
                                                    int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* TAZU_M_COMMON_H */
