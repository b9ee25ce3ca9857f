/*
 * tazu-m-audio: queued audio output for the device.
 *
 * A handle owns a queue of at most 20 play requests and one worker thread that plays them one
 * after another through ALSA. Play calls copy the request and return at once. Failures are
 * reported as integer results and as one-line diagnostics on standard error; nothing is written
 * there on success.
 *
 * Every function may be called from any thread between tazu_m_audio_init() and
 * tazu_m_audio_deinit() of its handle. The output state (settings, volume, interrupt) is shared
 * by every handle of the process.
 */
#ifndef TAZU_M_AUDIO_H
#define TAZU_M_AUDIO_H

#include <stddef.h>
#include <stdint.h>

#if defined(TAZU_M_AUDIO_BUILD)
#define TAZU_M_AUDIO_API __attribute__((visibility("default")))
#else
#define TAZU_M_AUDIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Request types, the value of audio_play_request.type. */
enum audio_play_type {
    AUDIO_PLAY_TYPE_FILE = 0,     /* data: path of a WAV file */
    AUDIO_PLAY_TYPE_TEXT = 1,     /* data: text to speak */
    AUDIO_PLAY_TYPE_WAV_DATA = 2, /* data: the bytes of a whole WAV file */
};

/*
 * One play request. Read during tazu_m_audio_play() only: the caller may reuse or free the
 * record and the bytes at data as soon as the call returns.
 */
typedef struct audio_play_request {
    uint32_t type;    /* an audio_play_type */
    const void *data; /* path, text or WAV bytes; never null */
    int32_t len;      /* path or text length without terminator (at most len bytes are read,
                         up to the first NUL), or the number of WAV bytes; 0 or more */
    int32_t param;    /* handed to the text-to-speech driver for text requests */
} audio_play_request;

/*
 * The settings block given to tazu_m_audio_init(): 56 bytes, the same layout on every target.
 * It is copied; the caller may reuse it once init returns.
 */
typedef struct audio_base_option_config {
    uint8_t reserved0[12];
    uint32_t period_size; /* PCM period size in frames */
    uint32_t buffer_size; /* PCM buffer size in frames; also the frames of every write */
    char device_name[32]; /* ALSA device (PCM and mixer), NUL-terminated, at most 31 chars */
    uint8_t volume;       /* initial volume, 0 to 100 */
    uint8_t reserved1[3];
} audio_base_option_config;

#ifdef __cplusplus
#define TAZU_M_AUDIO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TAZU_M_AUDIO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

TAZU_M_AUDIO_STATIC_ASSERT(sizeof(audio_base_option_config) == 56, "settings block is 56 bytes");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(audio_base_option_config, period_size) == 12, "period_size");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(audio_base_option_config, buffer_size) == 16, "buffer_size");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(audio_base_option_config, device_name) == 20, "device_name");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(audio_base_option_config, volume) == 52, "volume");
#if UINTPTR_MAX == 0xffffffffu
TAZU_M_AUDIO_STATIC_ASSERT(sizeof(audio_play_request) == 16, "request is four 32-bit words");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(audio_play_request, data) == 4, "data");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(audio_play_request, len) == 8, "len");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(audio_play_request, param) == 12, "param");
#endif

typedef struct audio_handle audio_handle;

/*
 * Create a handle: backend, queue and worker thread; applies config->volume to the mixer.
 * Returns the handle, or NULL on any failure (nothing is left behind).
 */
TAZU_M_AUDIO_API audio_handle *tazu_m_audio_init(const audio_base_option_config *config);

/*
 * Stop the worker and free the handle. Blocks until the clip being played ends (or is
 * interrupted); requests still waiting are dropped unplayed. NULL is ignored. Call once, last.
 * Should a thread still wait in tazu_m_audio_wait_idle() on the handle, it is woken and returns
 * -1 at once, and the handle is freed only after it has left.
 */
TAZU_M_AUDIO_API void tazu_m_audio_deinit(audio_handle *handle);

/*
 * Queue a copy of request. Never waits for playback itself; it waits for the handle's mutex,
 * which a volume call on the same handle holds while it waits for the clip being played.
 * 0 queued; -1 null handle, request or data, negative len, or out of memory; -2 when 20
 * requests already wait.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_play(audio_handle *handle, const audio_play_request *request);

/*
 * Drop every waiting request; the clip being played goes on. Like play, waits for the handle's
 * mutex, held by a volume call on the same handle while it waits for a clip.
 * 0, or -1 for a null handle.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_clear_play_cache(audio_handle *handle);

/* 1 when volume is 0 to 100, otherwise 0 (negative values are invalid). */
TAZU_M_AUDIO_API int32_t tazu_m_audio_is_valid_volume(int32_t volume);

/* Store 100 and 0, the volume scale; never waits. 0, or -1 when an argument is null. */
TAZU_M_AUDIO_API int32_t tazu_m_audio_get_volume_range(audio_handle *handle, int32_t *max_volume,
                                                       int32_t *min_volume);

/*
 * The current volume, or -1 for a null handle. Waits while a clip plays, holding the handle's
 * mutex: play and clear on the same handle wait then too.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_get_volume(audio_handle *handle);

/*
 * Apply volume (0 to 100) to the mixer element "Playback Master". Waits while a clip plays,
 * holding the handle's mutex: play and clear on the same handle wait then too.
 * 0 applied; -1 null handle, volume out of range, or a mixer failure.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_set_volume(audio_handle *handle, int32_t volume);

/*
 * Stop the clip being written (of any handle) before its next chunk; waiting requests stay.
 * Never waits. 0, or -1 for a null handle.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_playing_interrupt(audio_handle *handle);

/*
 * Extension of this library, not in the device maker's interface: wait until the handle is idle,
 * its queue empty and no request of it being prepared or played. Blocks only the caller.
 * timeout_ms < 0 waits without limit; otherwise the call returns within timeout_ms, measured on
 * the monotonic clock (setting the wall clock changes nothing), also while a volume call holds
 * the handle. 0 idle; 1 timed out; -1 for a null handle, or when tazu_m_audio_deinit() of the
 * handle has begun (the handle is then about to be freed: do not use it again).
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_wait_idle(audio_handle *handle, int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* TAZU_M_AUDIO_H */
