/*
 * spoken_number: say a temperature from pieces of text, as one utterance.
 *
 * "The temperature is", the words of the number and "degrees." are queued as text requests of
 * their own, every piece after the first joined to the one before it (TAZU_M_AUDIO_PLAY_JOIN),
 * so the library speaks them as one sentence, without a gap where their formats match: a few
 * fixed phrases say any number. The first piece's priority is the whole sentence's. Waits until
 * the sentence has been spoken, prints how each request ended by its outcome's name, and exits
 * 0 when every piece was played, 1 otherwise.
 *
 *   spoken_number [DEGREES [DEVICE]]     (DEGREES 0 to 99, default 23; DEVICE "default")
 */
#include <tazu_m_audio.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The opening phrase, up to two number words and the unit. */
enum { max_pieces = 4 };

static const char *const small_numbers[20] = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
static const char *const tens[10] = {"",      "",      "twenty",  "thirty", "forty",
                                     "fifty", "sixty", "seventy", "eighty", "ninety"};

/* The listener, on the library's event thread: how each request ended. */
static void on_event(void *user, const tazu_m_audio_event *event)
{
    int *not_played = user;
    if (event->kind != TAZU_M_AUDIO_EVENT_ENDED)
        return;
    printf("request %u: %s\n", event->id, tazu_m_audio_outcome_name(event->outcome));
    fflush(stdout);
    if (event->outcome != TAZU_M_AUDIO_OUTCOME_PLAYED)
        *not_played += 1;
}

/* Stores the pieces of the sentence for degrees (0 to 99) in pieces; returns how many. */
static int sentence_pieces(int degrees, const char *pieces[max_pieces])
{
    int n = 0;
    pieces[n++] = "The temperature is";
    if (degrees < 20) {
        pieces[n++] = small_numbers[degrees];
    } else {
        pieces[n++] = tens[degrees / 10];
        if (degrees % 10 != 0)
            pieces[n++] = small_numbers[degrees % 10];
    }
    pieces[n++] = degrees == 1 ? "degree." : "degrees.";
    return n;
}

/* Queues the pieces as one utterance; returns 0, or 1 after naming the piece refused. */
static int say(audio_handle *audio, const char *const *pieces, int count)
{
    for (int i = 0; i < count; i++) {
        /* The first piece begins the utterance; every later one continues it. */
        const tazu_m_audio_play_options options = {sizeof(options), TAZU_M_AUDIO_PRIORITY_NORMAL,
                                                   i == 0 ? 0u : (uint32_t)TAZU_M_AUDIO_PLAY_JOIN,
                                                   0};
        const audio_play_request request = {AUDIO_PLAY_TYPE_TEXT, pieces[i],
                                            (int32_t)strlen(pieces[i]), 0};
        uint32_t id = 0;
        if (tazu_m_audio_play_with(audio, &request, &options, &id) != TAZU_M_AUDIO_OK) {
            fprintf(stderr, "spoken_number: \"%s\" refused\n", pieces[i]);
            return 1;
        }
        printf("queued request %u: %s\n", id, pieces[i]);
    }
    return 0;
}

int main(int argc, char **argv)
{
    long degrees = 23;
    char *end = NULL;
    if (argc > 1)
        degrees = strtol(argv[1], &end, 10);
    if (argc > 3 ||
        (argc > 1 && (*argv[1] == '\0' || *end != '\0' || degrees < 0 || degrees > 99))) {
        fprintf(stderr, "usage: spoken_number [DEGREES [DEVICE]]   (DEGREES 0 to 99)\n");
        return 2;
    }
    const char *device = argc > 2 ? argv[2] : "default";

    audio_base_option_config config;
    memset(&config, 0, sizeof(config));
    config.period_size = 256;
    config.buffer_size = 1024;
    snprintf(config.device_name, sizeof(config.device_name), "%s", device);
    config.volume = 60;

    audio_handle *audio = tazu_m_audio_init(&config);
    if (audio == NULL) {
        fprintf(stderr, "spoken_number: cannot start audio output on %s\n", device);
        return 1;
    }
    /* Written by the listener; read here once wait_idle has seen every ENDED delivered. */
    int not_played = 0;
    if (tazu_m_audio_set_listener(audio, on_event, &not_played) != TAZU_M_AUDIO_OK) {
        tazu_m_audio_deinit(audio);
        return 1;
    }

    const char *pieces[max_pieces];
    const int count = sentence_pieces((int)degrees, pieces);
    int failed = say(audio, pieces, count);
    if (tazu_m_audio_wait_idle(audio, 60000) != TAZU_M_AUDIO_OK) {
        fprintf(stderr, "spoken_number: still speaking after 60 s\n");
        failed = 1;
    }
    tazu_m_audio_deinit(audio);
    return failed || not_played != 0;
}
