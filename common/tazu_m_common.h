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
    const char *text; /* UTF-8 text */
    int32_t text_len; /* bytes of text to speak; a NUL before that ends the text earlier */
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
 *   bits 0-7   voice: 0 automatic (Mandarin when the text holds a Han character, else English),
 *              1 English, 2 Mandarin, 3 Cantonese
 *   bits 8-15  speaking rate in percent of normal (0 = normal, otherwise 25 to 255); the engine
 *              speaks at 80 to 450 words a minute, so rates below 46 % all give its slowest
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
 * Init does not start the engine: it checks that the engine can start (its data folder found,
 * the files the engine reads at its start readable and of its version) and leaves the start to
 * the first conversion, so a process that never speaks never pays for the engine. Once started,
 * the engine is kept until the process ends, and so is this library: unloading the library that
 * loaded it (dlclose) leaves both in place, and the next load finds the engine up.
 * 0, or negative when the engine cannot start (its voice data missing, say); a failed init
 * counts for nothing, and the next init checks again.
 */
TAZU_M_COMMON_API int32_t tazu_drv_tts_init(void);

/* Release one init; after the last one conversions are refused. 0, or -1 when none is held. */
TAZU_M_COMMON_API int32_t tazu_drv_tts_deinit(void);

/*
 * Synthesise req->text into a complete mono 16-bit PCM RIFF/WAVE image at buf: a 44-byte header
 * and the samples, at the engine's rate (22050 Hz), at most capacity bytes (the speech is cut to
 * fit; the header describes what was written). Returns the bytes written, or negative: driver
 * not started, null argument, negative text_len, capacity below a WAV header, unknown param, or
 * a synthesis error. A refused argument leaves buf untouched. Empty text gives a short silence.
 * The first conversion of the process starts the engine first, on the data init checked; a
 * start that fails (the data gone since) is a failed conversion, whose line the engine may
 * precede with one of its own, and the next conversion tries again.
 * Thread-safe; calls are serialised, so one waits for another's whole synthesis, and conversions
 * that arrive together start the engine once.
 * A failure is reported in one line on standard error.
 */
TAZU_M_COMMON_API int32_t tazu_drv_tts_get_wav_data(const tts_request *req, void *buf,
                                                    int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* TAZU_M_COMMON_H */
