/*
 * tazu-m-audio: queued audio output for the device.
 *
 * A handle owns a queue of at most 20 play requests and one worker thread that plays them one
 * after another through ALSA. Play calls copy the request and return at once. Failures are
 * reported as integer results and as one-line diagnostics on standard error (or to the handler
 * of tazu_m_audio_set_log_handler); nothing is written there on success. What became of each
 * request reaches a listener (tazu_m_audio_set_listener).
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

/*
 * Results the calls return and callers compare with. Each call's comment says which it returns;
 * tazu_m_audio_init returns a handle or NULL and tazu_m_audio_is_valid_volume 1 or 0 instead.
 */
enum tazu_m_audio_result {
    TAZU_M_AUDIO_OK = 0,          /* done; tazu_m_audio_wait_idle: the handle is idle */
    TAZU_M_AUDIO_ERROR = -1,      /* refused or failed; each call says when */
    TAZU_M_AUDIO_QUEUE_FULL = -2, /* play: TAZU_M_AUDIO_QUEUE_CAPACITY requests already wait */
    TAZU_M_AUDIO_TIMED_OUT = 1,   /* tazu_m_audio_wait_idle: the timeout passed before idle */
};

/* The most requests that wait in one handle's queue. */
enum { TAZU_M_AUDIO_QUEUE_CAPACITY = 20 };

/* Request types, the value of audio_play_request.type. */
enum audio_play_type {
    AUDIO_PLAY_TYPE_FILE = 0,     /* data: path of a WAV file; one larger than 1 MiB is read
                                     as it plays, in constant memory. A relative path names the
                                     file in the directory current at the play call: a later
                                     chdir changes nothing */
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
 * interrupted) and, with a listener, until the events still to deliver have been delivered;
 * requests still waiting are dropped unplayed. From the moment deinit begins, play calls on the
 * handle (from any thread, the listener's included) are refused with -1, so a listener that
 * queues again at every end cannot keep deinit from returning. NULL is ignored. Call once, last.
 * Should a thread still wait in tazu_m_audio_wait_idle() on the handle, it is woken and returns
 * -1 at once, and the handle is freed only after it has left.
 */
TAZU_M_AUDIO_API void tazu_m_audio_deinit(audio_handle *handle);

/*
 * Queue a copy of request. Never waits for playback, nor for a volume call that waits for it;
 * it takes the handle's queue only for a moment.
 * 0 (TAZU_M_AUDIO_OK) queued; -1 (TAZU_M_AUDIO_ERROR) null handle, request or data, negative
 * len, out of memory, or the handle's tazu_m_audio_deinit() has begun; -2
 * (TAZU_M_AUDIO_QUEUE_FULL) when TAZU_M_AUDIO_QUEUE_CAPACITY (20) requests already wait.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_play(audio_handle *handle, const audio_play_request *request);

/*
 * Drop every waiting request; the clip being played goes on. Like play, never waits for
 * playback or a volume call.
 * 0, or -1 for a null handle.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_clear_play_cache(audio_handle *handle);

/* 1 when volume is 0 to 100, otherwise 0 (negative values are invalid). */
TAZU_M_AUDIO_API int32_t tazu_m_audio_is_valid_volume(int32_t volume);

/* Store 100 and 0, the volume scale; never waits. 0, or -1 when an argument is null. */
TAZU_M_AUDIO_API int32_t tazu_m_audio_get_volume_range(audio_handle *handle, int32_t *max_volume,
                                                       int32_t *min_volume);

/*
 * The current volume, or -1 for a null handle. Waits while a clip (of any handle) plays, never
 * for the rest of its utterance or for a queue; play and clear go on meanwhile. Deinit of the
 * handle waits for the call to return.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_get_volume(audio_handle *handle);

/*
 * Apply volume (0 to 100) to the mixer element "Playback Master". Waits while a clip (of any
 * handle) plays, as tazu_m_audio_get_volume does; play and clear go on meanwhile.
 * 0 applied; -1 null handle, volume out of range, or a mixer failure.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_set_volume(audio_handle *handle, int32_t volume);

/*
 * Stop the clip that plays (of any handle) at once and without a click: what the device has not
 * yet played is taken back where it can be, and the clip's next 5 ms fade out to silence. On a
 * device that takes nothing back, what it holds plays first (silence within the buffer's
 * duration and 10 ms). Waiting requests stay; an interrupt while nothing plays, or while the
 * next request is prepared, stops nothing. Never waits. 0, or -1 for a null handle.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_playing_interrupt(audio_handle *handle);

/*
 * Pause the handle's utterance, the request in hand and those joined to it: the clip stops as
 * on an interrupt (silent within 10 ms, faded, without a click) but keeps its place, the rest
 * of its utterance and the queue behind it; the device is given up meanwhile, so other handles
 * play. A listener hears PAUSED (of the request whose clip stopped) once it is silent.
 * tazu_m_audio_resume() goes on from where it was heard to: it fades in over 5 ms from the
 * first frame the stop's fade took down, so nothing is lost and nothing but the fade is heard
 * twice; RESUMED comes as it plays again (as soon as the device is free, when another handle
 * has it then). While paused:
 * - tazu_m_audio_playing_interrupt ends the paused utterance, its requests INTERRUPTED, as it
 *   stops one that plays; a NOW request does the same and plays next;
 * - tazu_m_audio_clear_play_cache drops what waits, the rest of the utterance that was not yet
 *   read or queued behind included, and keeps the paused request;
 * - tazu_m_audio_wait_idle waits (the handle is not idle) until the utterance has been resumed
 *   and has played, or its timeout;
 * - tazu_m_audio_deinit ends the paused utterance as an interrupt would, then returns.
 * A pause while nothing is in hand, or while paused, does nothing; one that comes as a clip
 * plays its last frames, with nothing of it left to keep, pauses what plays next at its start,
 * or does nothing when nothing is left to play. Never waits.
 * 0, or -1 for a null handle.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_pause(audio_handle *handle);

/*
 * Resume the handle's paused utterance (see tazu_m_audio_pause); a resume while nothing is
 * paused does nothing. Never waits. 0, or -1 for a null handle.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_resume(audio_handle *handle);

/*
 * Extension of this library, not in the device maker's interface: wait until the handle is idle,
 * its queue empty and no request of it being prepared or played. Blocks only the caller.
 * timeout_ms < 0 waits without limit; otherwise the call returns within timeout_ms, measured on
 * the monotonic clock (setting the wall clock changes nothing), also while a volume call waits.
 * 0 (TAZU_M_AUDIO_OK) idle; 1 (TAZU_M_AUDIO_TIMED_OUT) timed out; -1 (TAZU_M_AUDIO_ERROR) for a
 * null handle, or when tazu_m_audio_deinit() of the handle has begun (the handle is then about to
 * be freed: do not use it again).
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_wait_idle(audio_handle *handle, int32_t timeout_ms);

/*
 * Extension of this library: what became of each request.
 *
 * Every request that a play call accepts gets an id, per handle, counting from 1 and skipping
 * 0 when it wraps. With a listener set, each such request is reported once as ENDED with its
 * outcome, and before that as STARTED when its clip's first chunk was accepted by the device.
 */
enum tazu_m_audio_event_kind {
    TAZU_M_AUDIO_EVENT_STARTED = 1, /* the device accepted the clip's first chunk */
    TAZU_M_AUDIO_EVENT_ENDED = 2,   /* the request is done; outcome says how */
    TAZU_M_AUDIO_EVENT_PAUSED = 3,  /* tazu_m_audio_pause() took effect: it is silent, held */
    TAZU_M_AUDIO_EVENT_RESUMED = 4, /* tazu_m_audio_resume() took effect: it plays on */
};

enum tazu_m_audio_outcome {
    TAZU_M_AUDIO_OUTCOME_NONE = 0,              /* in STARTED events */
    TAZU_M_AUDIO_OUTCOME_PLAYED = 1,            /* written out and drained */
    TAZU_M_AUDIO_OUTCOME_INTERRUPTED = 2,       /* stopped by tazu_m_audio_playing_interrupt */
    TAZU_M_AUDIO_OUTCOME_CLEARED = 3,           /* dropped by tazu_m_audio_clear_play_cache */
    TAZU_M_AUDIO_OUTCOME_DROPPED = 4,           /* dropped unplayed by tazu_m_audio_deinit */
    TAZU_M_AUDIO_OUTCOME_LOAD_FAILED = 5,       /* the file could not be read (or, read as it
                                                   played, failed or became shorter: after
                                                   STARTED); error says why (below) */
    TAZU_M_AUDIO_OUTCOME_CONVERSION_FAILED = 6, /* the text could not be turned into speech */
    TAZU_M_AUDIO_OUTCOME_REFUSED = 7,           /* bytes or a type the library does not play;
                                                   error says why (below) */
    TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED = 8,     /* open, parameters, a write error, the drain */
};

/*
 * The outcome's name in lower case, words apart ("played", "load failed", "device failed");
 * "none" for TAZU_M_AUDIO_OUTCOME_NONE and "unknown" for a value this header does not know.
 */
static inline const char *tazu_m_audio_outcome_name(uint32_t outcome)
{
    switch (outcome) {
    case TAZU_M_AUDIO_OUTCOME_NONE:
        return "none";
    case TAZU_M_AUDIO_OUTCOME_PLAYED:
        return "played";
    case TAZU_M_AUDIO_OUTCOME_INTERRUPTED:
        return "interrupted";
    case TAZU_M_AUDIO_OUTCOME_CLEARED:
        return "cleared";
    case TAZU_M_AUDIO_OUTCOME_DROPPED:
        return "dropped";
    case TAZU_M_AUDIO_OUTCOME_LOAD_FAILED:
        return "load failed";
    case TAZU_M_AUDIO_OUTCOME_CONVERSION_FAILED:
        return "conversion failed";
    case TAZU_M_AUDIO_OUTCOME_REFUSED:
        return "refused";
    case TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED:
        return "device failed";
    default:
        return "unknown";
    }
}

/*
 * One event. It begins with its size in bytes, so that later versions can add fields at its
 * end: a listener reads a field only when size covers it. 24 bytes on every target.
 */
typedef struct tazu_m_audio_event {
    uint32_t size;    /* sizeof(tazu_m_audio_event) of the library that sent it */
    uint32_t id;      /* the request's id, as stored by tazu_m_audio_play_id */
    uint32_t type;    /* the request's type, as given */
    uint32_t kind;    /* a tazu_m_audio_event_kind */
    uint32_t outcome; /* a tazu_m_audio_outcome; NONE in STARTED events */
    int32_t error;    /* ENDED: the negative ALSA or errno value where one exists, else 0;
                         REFUSED and LOAD_FAILED always carry one (below) */
} tazu_m_audio_event;

TAZU_M_AUDIO_STATIC_ASSERT(sizeof(tazu_m_audio_event) == 24, "event is six 32-bit words");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(tazu_m_audio_event, size) == 0, "size comes first");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(tazu_m_audio_event, id) == 4, "id");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(tazu_m_audio_event, type) == 8, "type");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(tazu_m_audio_event, kind) == 12, "kind");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(tazu_m_audio_event, outcome) == 16, "outcome");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(tazu_m_audio_event, error) == 20, "error");

/*
 * The error of an ENDED event with outcome REFUSED: why the request's bytes are not played, one
 * negative errno per cause (the walk's report on standard error names the detail).
 *   -ENODATA          no bytes at all: an empty file, or WAV bytes of length 0
 *   -EBADMSG          no RIFF/WAVE image, or one cut short or whose sizes lie: fewer than 12
 *                     bytes, no "RIFF" ... "WAVE", a chunk header or the "fmt " chunk cut short,
 *                     "data" before "fmt ", no "data" chunk (a chunk size that runs past the
 *                     end leaves none)
 *   -ECHRNG           a channel count other than 1
 *   -EPROTONOSUPPORT  a format tag that is not played: ADPCM, GSM, MPEG, any other tag, or an
 *                     extensible "fmt " chunk without a whole extension naming a played one
 *   -ENOTSUP          a sample width its encoding is not played in: linear PCM other than 8,
 *                     16, 24 or 32 bits, IEEE float other than 32 or 64, mu-law or A-law other
 *                     than 8
 *   -EINVAL           a request type this header does not name
 * The first cause found is the one given: the image is walked first, then its channel count,
 * format tag and sample width are looked at, in that order. The sample rate is not a cause: a
 * device that cannot settle within 0.5 % of it ends the request DEVICE_FAILED.
 */

/*
 * The error of an ENDED event with outcome LOAD_FAILED: why the file was not read, never 0.
 *   -EISDIR     the path names a directory
 *   -ESPIPE     a FIFO (a named pipe): it has no size to read up to, and is never waited on
 *   -ENXIO      a socket
 *   -ENODEV     a device node (/dev/zero, /dev/null, a block device); it is not even opened
 *   -EFBIG      a file of 2 GiB or more that would be read whole (its samples were not found
 *               in its first MiB)
 *   -ENODATA    a file that became shorter than its size while it was read, or as it played
 *   -ETIMEDOUT  a file read as it plays whose read brought nothing for 10 s
 *   -ENOMEM     no memory for its bytes
 *   otherwise the errno of the step that failed: the look-up or open of the path (-ENOENT,
 *   -EACCES, -ENOTDIR, -ENAMETOOLONG, -ELOOP, ...), a read (-EIO, ...), or the start of the
 *   reader of a file larger than 1 MiB (-EAGAIN). A relative path is looked up in the
 *   directory that was current when it was queued, by that directory's name: -ENOENT when the
 *   directory had been removed, -ENAMETOOLONG when its name is PATH_MAX bytes or longer (the
 *   directory and the path together may be longer).
 */

/* The listener: user as given to tazu_m_audio_set_listener; event is valid during the call. */
typedef void (*tazu_m_audio_listener)(void *user, const tazu_m_audio_event *event);

/*
 * As tazu_m_audio_play, with the same results and reports; on 0 it also stores the request's id
 * at *id (id may be NULL).
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_play_id(audio_handle *handle,
                                              const audio_play_request *request, uint32_t *id);

/* Where a request queued by tazu_m_audio_play_with takes its place. */
enum tazu_m_audio_priority {
    TAZU_M_AUDIO_PRIORITY_NORMAL = 0, /* behind every waiting request */
    TAZU_M_AUDIO_PRIORITY_NEXT = 1,   /* ahead of every waiting normal request, behind earlier
                                         NEXT (and NOW) requests */
    TAZU_M_AUDIO_PRIORITY_NOW = 2,    /* stops the clip that plays on the handle, unless that is
                                         a NOW request, and goes first, behind earlier NOW ones */
};

/* NEXT and NOW requests may also use this many places beyond TAZU_M_AUDIO_QUEUE_CAPACITY. */
enum { TAZU_M_AUDIO_URGENT_PLACES = 4 };

/* Flags of tazu_m_audio_play_options, or'ed together. */
enum tazu_m_audio_play_flags {
    /*
     * The request continues the one queued just before it on the same handle, as one utterance:
     * it takes its place right behind that request, and that utterance's priority. A clip of the
     * same rate, width and encoding follows the one before it in the device without a gap (the
     * device is neither drained nor opened again in between); another format is played as a
     * request of its own would be, after the one before it has played out. When the request
     * before it has already been heard to its end, the request is queued as if the flag were
     * not given.
     */
    TAZU_M_AUDIO_PLAY_JOIN = 1u << 0,
    /*
     * A text request (AUDIO_PLAY_TYPE_TEXT) is cut at its sentence ends, and at a clause or a
     * word where a sentence alone is too long for one conversion, and spoken as one utterance:
     * the first sentence is heard once it alone has been converted, each next one is converted
     * while the one before it plays, and the whole text is heard however long it is (without
     * the flag, speech longer than the conversion buffer, about 23 s, is cut there). The request
     * is one request all the same: one STARTED, one ENDED (CONVERSION_FAILED where a later
     * sentence cannot be converted, after what was). A request of another type is refused, and
     * so is the flag with a repeat: a text spoken by sentences plays once.
     */
    TAZU_M_AUDIO_PLAY_SENTENCES = 1u << 1,
};

/* tazu_m_audio_play_options.repeat: the request plays until it is stopped. */
#define TAZU_M_AUDIO_REPEAT_FOREVER 0xffffffffu

/*
 * How tazu_m_audio_play_with queues a request. It begins with its size in bytes, so that later
 * versions can add fields at its end; a field past the caller's size counts as 0, so a record
 * of 12 bytes (the first three fields, as older headers had it) means what it always meant.
 * 16 bytes on every target.
 */
typedef struct tazu_m_audio_play_options {
    uint32_t size;     /* sizeof(tazu_m_audio_play_options) of the caller's header */
    uint32_t priority; /* a tazu_m_audio_priority */
    uint32_t flags;    /* tazu_m_audio_play_flags, or 0 */
    /*
     * How many times the request plays again after its first time, each time straight behind
     * the one before, without a gap (as a JOIN of itself would, on the same device run); or
     * TAZU_M_AUDIO_REPEAT_FOREVER, until it is stopped (an interrupt, a NOW request, deinit).
     * The request has one STARTED, at its first frame, and one ENDED: PLAYED once its last
     * time was heard to its end, or how it was stopped. A request joined to it follows its last
     * time. 0: once, as without the field.
     */
    uint32_t repeat;
} tazu_m_audio_play_options;

TAZU_M_AUDIO_STATIC_ASSERT(sizeof(tazu_m_audio_play_options) == 16, "play options size");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(tazu_m_audio_play_options, size) == 0, "size");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(tazu_m_audio_play_options, priority) == 4, "priority");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(tazu_m_audio_play_options, flags) == 8, "flags");
TAZU_M_AUDIO_STATIC_ASSERT(offsetof(tazu_m_audio_play_options, repeat) == 12, "repeat");

/*
 * As tazu_m_audio_play_id, with the request placed by options->priority; options NULL is
 * tazu_m_audio_play_id. A NOW request stops the clip that plays on this handle (not another
 * handle's) at once and without a click, as tazu_m_audio_playing_interrupt does; that request
 * and the rest of its utterance end INTERRUPTED, oldest first, and the NOW request plays next.
 * Never waits for playback. Results as play's, and -1 after a report for options whose size is
 * smaller than their first three fields (12 bytes), an unknown priority or an unknown flag, or
 * TAZU_M_AUDIO_PLAY_SENTENCES for a request that is not a text; -2 also when the places of NEXT
 * and NOW requests are taken too.
 *
 * An utterance (TAZU_M_AUDIO_PLAY_JOIN): each request's STARTED comes when the device has
 * accepted its first frames, which may be before the one before it has ENDED; its ENDED PLAYED
 * when its last frame has been heard. A joined file or text is read or converted while the
 * clip before it plays; when it is not ready in time the device plays silence until it is, and
 * when it cannot be read or converted it ends at once and the utterance goes on without it.
 * tazu_m_audio_playing_interrupt stops the utterance that plays: the rest of it ends
 * INTERRUPTED, and the requests after it stay. The ENDED events of a stopped utterance come
 * oldest first: the clip that played (and any joined one the device held) before the rest.
 * tazu_m_audio_clear_play_cache drops the rest of it with the other waiting requests. Volume
 * calls wait for the clip that plays, not for the rest of its utterance.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_play_with(audio_handle *handle,
                                                const audio_play_request *request,
                                                const tazu_m_audio_play_options *options,
                                                uint32_t *id);

/*
 * Extension of this library: call fn(user, event) for every event of the handle's requests from
 * now on; fn NULL stops the calls. 0; -1 for a null handle, or when the event thread cannot be
 * started (the listener is then not set).
 *
 * Threads: every event, STARTED and ENDED alike, is delivered on one thread of the handle's own,
 * started by the first call that sets a listener, in the order the events happened. A call of
 * fn in progress may still run when a call that removes or replaces it returns (unless that call
 * is made by fn itself).
 *
 * fn is never called with a lock of the library held, so it may call play, clear, interrupt,
 * the volume calls and wait_idle on its own handle. From fn, tazu_m_audio_wait_idle waits for
 * the queue and the worker only, not for the events still to be delivered, which only this
 * thread delivers; tazu_m_audio_deinit of its own handle returns at once and does nothing.
 *
 * Guarantees: every request accepted while a listener is set ends exactly once, and its ENDED
 * event has been delivered before tazu_m_audio_wait_idle returns 0 (called outside fn) and
 * before tazu_m_audio_deinit returns. Events wait in a small queue of their own: a request
 * counts against the 20 of the play calls until its ENDED has been delivered, so a listener that
 * falls 20 requests behind makes them return -2.
 */
TAZU_M_AUDIO_API int32_t tazu_m_audio_set_listener(audio_handle *handle, tazu_m_audio_listener fn,
                                                   void *user);

/*
 * The report handler: line is the source line, step the name of the reporting step, message
 * the report's text without the prefix, line end included.
 */
typedef void (*tazu_m_audio_log_handler)(void *user, int32_t line, const char *step,
                                         const char *message);

/*
 * Extension of this library: send every report of the process to fn(user, ...) in place of
 * standard error (to syslog or the journal, say); fn NULL restores the standard error line.
 * Process-wide. Reports are made on any thread, some under the library's own locks: fn must not
 * call into this library, and should return soon.
 */
TAZU_M_AUDIO_API void tazu_m_audio_set_log_handler(tazu_m_audio_log_handler fn, void *user);

#ifdef __cplusplus
}
#endif

#endif /* TAZU_M_AUDIO_H */
