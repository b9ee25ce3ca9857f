/*
 * appliance: a small voice appliance. It speaks a long announcement, holds it while the door
 * bell rings, goes on with it, and then sounds an alarm until the user presses the button.
 *
 * The announcement is one text request cut at its sentence ends (TAZU_M_AUDIO_PLAY_SENTENCES),
 * so it is heard once its first sentence has been converted, however long it is. Once it has
 * started it is paused (tazu_m_audio_pause): its handle gives the device up, the door chime
 * plays on a second handle meanwhile, and tazu_m_audio_resume goes on from where it was heard
 * to. A second later the alarm goes off: the chime again, queued with priority NOW, so it cuts
 * the announcement short, and repeated until it is stopped (TAZU_M_AUDIO_REPEAT_FOREVER); the
 * button, pressed here 2 s after the alarm started, is tazu_m_audio_playing_interrupt. Each
 * step waits for the event that the one before it was to bring, never for a guessed time. The
 * listeners print every event; exits 0 when the chime was played and the announcement and the
 * alarm were stopped (by the alarm and by the button), 1 otherwise.
 *
 *   appliance CHIME.wav [DEVICE]      (DEVICE "default" when omitted)
 */
#include <tazu_m_audio.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <threads.h>
#include <time.h>

/* What one handle's listener has seen, by request id; each handle here queues two at most. */
typedef struct {
    const char *name;    /* begins each of the handle's event lines */
    unsigned seen[3];    /* a bit (1u << kind) for each kind of event seen */
    uint32_t outcome[3]; /* how the request ended */
} events;

static mtx_t lock;    /* guards every events record */
static cnd_t changed; /* signalled at every event */

/* The listener, on the handle's event thread: prints the event and records it. */
static void on_event(void *user, const tazu_m_audio_event *event)
{
    events *record = user;
    const char *what = event->kind == TAZU_M_AUDIO_EVENT_STARTED   ? "started"
                       : event->kind == TAZU_M_AUDIO_EVENT_PAUSED  ? "paused"
                       : event->kind == TAZU_M_AUDIO_EVENT_RESUMED ? "resumed"
                                                                   : "ended";
    printf("%s %u: %s", record->name, event->id, what);
    if (event->kind == TAZU_M_AUDIO_EVENT_ENDED)
        printf(" (%s)", tazu_m_audio_outcome_name(event->outcome));
    printf("\n");
    fflush(stdout);
    if (event->id > 2 || event->kind > 31)
        return;
    mtx_lock(&lock);
    record->seen[event->id] |= 1u << event->kind;
    record->outcome[event->id] = event->outcome;
    cnd_broadcast(&changed);
    mtx_unlock(&lock);
}

/* Waits, for 30 s at most, until request id has had an event of kind; 1 if it has, else 0. */
static int wait_for(events *record, uint32_t id, uint32_t kind)
{
    struct timespec until;
    timespec_get(&until, TIME_UTC);
    until.tv_sec += 30;
    mtx_lock(&lock);
    int waited_out = 0;
    while (!(record->seen[id] & (1u << kind)) && !waited_out)
        waited_out = cnd_timedwait(&changed, &lock, &until) != thrd_success;
    const int seen = (record->seen[id] & (1u << kind)) != 0;
    mtx_unlock(&lock);
    if (!seen)
        fprintf(stderr, "appliance: %s %u: no event %u in 30 s\n", record->name, id, kind);
    return seen;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: appliance CHIME.wav [DEVICE]\n");
        return 2;
    }
    const char *chime = argv[1];
    const char *device = argc > 2 ? argv[2] : "default";
    audio_base_option_config config;
    memset(&config, 0, sizeof(config));
    config.period_size = 256;
    config.buffer_size = 1024;
    snprintf(config.device_name, sizeof(config.device_name), "%s", device);
    config.volume = 60;

    /* Two handles: the voice speaks and sounds the alarm, the door rings the chime. */
    events voice_events = {"voice", {0}, {0}}, door_events = {"door", {0}, {0}};
    mtx_init(&lock, mtx_plain);
    cnd_init(&changed);
    audio_handle *voice = tazu_m_audio_init(&config);
    audio_handle *door = tazu_m_audio_init(&config);
    if (voice == NULL || door == NULL ||
        tazu_m_audio_set_listener(voice, on_event, &voice_events) != TAZU_M_AUDIO_OK ||
        tazu_m_audio_set_listener(door, on_event, &door_events) != TAZU_M_AUDIO_OK) {
        fprintf(stderr, "appliance: cannot start audio output on %s\n", device);
        tazu_m_audio_deinit(door);
        tazu_m_audio_deinit(voice);
        return 1;
    }

    static const char text[] =
        "Good morning. Today is Tuesday, the fourteenth of May. The weather will be sunny, "
        "with a high of twenty three degrees. Your first meeting is at half past nine. "
        "Have a good day.";
    const audio_play_request announcement = {AUDIO_PLAY_TYPE_TEXT, text, (int32_t)strlen(text), 0};
    const audio_play_request bell = {AUDIO_PLAY_TYPE_FILE, chime, (int32_t)strlen(chime), 0};
    const tazu_m_audio_play_options by_sentence = {
        sizeof(by_sentence), TAZU_M_AUDIO_PRIORITY_NORMAL, TAZU_M_AUDIO_PLAY_SENTENCES, 0};
    const tazu_m_audio_play_options alarm = {sizeof(alarm), TAZU_M_AUDIO_PRIORITY_NOW, 0,
                                             TAZU_M_AUDIO_REPEAT_FOREVER};
    uint32_t said = 0, rang = 0, rung = 0; /* the requests' ids */

    /* The announcement starts; the door bell holds it, rings, and lets it go on. */
    int ok = tazu_m_audio_play_with(voice, &announcement, &by_sentence, &said) == 0 &&
             wait_for(&voice_events, said, TAZU_M_AUDIO_EVENT_STARTED);
    ok = ok && tazu_m_audio_pause(voice) == 0 &&
         wait_for(&voice_events, said, TAZU_M_AUDIO_EVENT_PAUSED);
    ok = ok && tazu_m_audio_play_id(door, &bell, &rang) == 0 &&
         tazu_m_audio_wait_idle(door, 30000) == TAZU_M_AUDIO_OK;
    ok = ok && tazu_m_audio_resume(voice) == 0 &&
         wait_for(&voice_events, said, TAZU_M_AUDIO_EVENT_RESUMED);

    /* A moment later the alarm goes off, cutting the announcement short, and rings on until
       the user presses the button. */
    if (ok)
        thrd_sleep(&(struct timespec){.tv_sec = 1}, NULL);
    ok = ok && tazu_m_audio_play_with(voice, &bell, &alarm, &rung) == 0 &&
         wait_for(&voice_events, rung, TAZU_M_AUDIO_EVENT_STARTED);
    if (ok) {
        thrd_sleep(&(struct timespec){.tv_sec = 2}, NULL);
        tazu_m_audio_playing_interrupt(voice); /* the button */
        ok = tazu_m_audio_wait_idle(voice, 30000) == TAZU_M_AUDIO_OK;
    }

    /* Deinit ends what a failed step left behind; the listeners are done once it returns. */
    tazu_m_audio_deinit(door);
    tazu_m_audio_deinit(voice);
    ok = ok && voice_events.outcome[said] == TAZU_M_AUDIO_OUTCOME_INTERRUPTED &&
         door_events.outcome[rang] == TAZU_M_AUDIO_OUTCOME_PLAYED &&
         voice_events.outcome[rung] == TAZU_M_AUDIO_OUTCOME_INTERRUPTED;
    cnd_destroy(&changed);
    mtx_destroy(&lock);
    return ok ? 0 : 1;
}
