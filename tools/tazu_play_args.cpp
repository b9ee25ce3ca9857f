// tazu-play's command line: the options, their checks and the help text.
#include "tazu_play_args.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tazu_play
{

namespace
{

// Reports a command-line mistake with a pointer to --help.
void usage_error(const char *what, const char *arg)
{
    // Both lines go to stderr, which keeps stdout for the help text. Every caller passes the
    // offending argument as arg, so the quoted part is what the user typed, e.g. tazu-play:
    // unknown option '--foo'.
    std::fprintf(stderr, "%s: %s '%s'\nTry '%s --help' for more information.\n", program_name, what,
                 arg, program_name);
}

// Parses a whole decimal integer within [min, max]; false for anything else.
bool parse_int(const char *text, long min, long max, long *out)
{
    // strtol reads an empty string as 0 and leaves end on the terminator, so without this test an
    // empty value would pass as 0 wherever 0 is in range, as for --volume.
    if (*text == '\0')
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look bad.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // strtol clamps an overflowing number to LONG_MAX or LONG_MIN. Where long has 32 bits,
    // LONG_MAX equals the INT32_MAX limit used below, so only errno tells the two apart. The *end
    // test refuses trailing text: "12ms" stops at the m. It also refuses "abc", where no digit is
    // consumed. *out is written only on success.
    if (errno != 0 || *end != '\0' || value < min || value > max)
        return false;
    *out = value;
    return true;
}

// Reads the value of an option that takes one; false (reported) when it is missing.
bool option_value(int argc, char **argv, int *i, const char **value)
{
    // The next argument is taken as the value whatever it looks like, so "--text --join" speaks
    // "--join" and "--volume -5" gets as far as the range check. Only the end of the command line
    // counts as missing.
    if (*i + 1 >= argc) {
        // *i has not moved yet, so this names the option and not its value. The step below moves
        // the caller's loop index, which keeps the loop from parsing the value as an argument of
        // its own.
        usage_error("missing value for", argv[*i]);
        return false;
    }
    *i += 1;
    *value = argv[*i];
    return true;
}

// Applies one numeric option within [min, max] to *out; false (reported) for a bad value.
bool numeric_option(const char *name, const char *value, long min, long max, long *out)
{
    if (parse_int(value, min, max, out))
        return true;
    // The range is part of the message: "--volume 150" gives "invalid value for --volume (0 to
    // 100): '150'".
    const std::string what = std::string("invalid value for ") + name + " (" + std::to_string(min) +
                             " to " + std::to_string(max) + "):";
    usage_error(what.c_str(), value);
    return false;
}

// Sets the run's priority; false (reported) when the other urgent one was asked for already,
// since a run's requests all take one place in the queue.
bool priority_option(const char *arg, priority_kind wanted, options *opts)
{
    // Giving the same option twice is accepted. Only a switch between next and now fails, in
    // either order, and the message quotes the second of the two.
    if (opts->priority != priority_kind::normal && opts->priority != wanted) {
        std::fprintf(stderr,
                     "%s: --now and --next cannot be combined ('%s')\n"
                     "Try '%s --help' for more information.\n",
                     program_name, arg, program_name);
        return false;
    }
    opts->priority = wanted;
    return true;
}

// Fills *opts from the command line; false (reported) for a wrong one.
bool parse_command_line(int argc, char **argv, options *opts)
{
    // Set by "--" and never cleared, so everything after it is a file name, even one that starts
    // with a dash.
    bool only_items = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = nullptr;
        long number = 0;
        // This test comes first so that, after "--", no argument reaches the option comparisons.
        // An empty argument also lands here, since its first character is the terminator, and
        // becomes a file item with an empty path.
        if (only_items || arg[0] != '-' || std::strcmp(arg, "-") == 0) {
            // After "--" a lone "-" is a file of that name and not standard input.
            const bool is_stdin = !only_items && std::strcmp(arg, "-") == 0;
            // Items are appended as they are met, files, standard input and texts alike, which
            // keeps the order given. Nothing is opened or read here, so wav starts empty.
            opts->items.push_back({is_stdin ? item_kind::stdin_wav : item_kind::file,
                                   is_stdin ? std::string() : std::string(arg),
                                   {}});
        } else if (std::strcmp(arg, "--") == 0) {
            only_items = true;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            // Parsing goes on after --help, so a mistake later on the line still ends in a usage
            // error instead of the help text.
            opts->help = true;
        } else if (std::strcmp(arg, "--quiet") == 0 || std::strcmp(arg, "-q") == 0) {
            opts->quiet = true;
        } else if (std::strcmp(arg, "--join") == 0) {
            opts->join = true;
        } else if (std::strcmp(arg, "--repeat") == 0) {
            // option_value must run first, as it supplies the value that numeric_option checks.
            // Whichever fails has already reported the mistake.
            if (!option_value(argc, argv, &i, &value) ||
                !numeric_option(arg, value, 0, INT32_MAX, &number))
                return false;
            // The checked range, 0 to INT32_MAX, fits uint32_t, so the cast loses nothing. A
            // repeated option overwrites the earlier value.
            opts->repeat = static_cast<uint32_t>(number);
        } else if (std::strcmp(arg, "--next") == 0) {
            if (!priority_option(arg, priority_kind::next, opts))
                return false;
        } else if (std::strcmp(arg, "--now") == 0) {
            if (!priority_option(arg, priority_kind::now, opts))
                return false;
        } else if (std::strcmp(arg, "--text") == 0) {
            if (!option_value(argc, argv, &i, &value))
                return false;
            opts->items.push_back({item_kind::text, value, {}});
        } else if (std::strcmp(arg, "--device") == 0) {
            if (!option_value(argc, argv, &i, &value))
                return false;
            // The settings block holds the name in 32 bytes with its terminator.
            if (*value == '\0' || std::strlen(value) > 31) {
                usage_error("device name must have 1 to 31 characters:", value);
                return false;
            }
            opts->device = value;
        } else if (std::strcmp(arg, "--volume") == 0) {
            if (!option_value(argc, argv, &i, &value) ||
                !numeric_option(arg, value, 0, 100, &number))
                return false;
            opts->volume = static_cast<int>(number);
        } else if (std::strcmp(arg, "--period") == 0) {
            if (!option_value(argc, argv, &i, &value) ||
                !numeric_option(arg, value, 1, INT32_MAX, &number))
                return false;
            opts->period_frames = static_cast<uint32_t>(number);
        } else if (std::strcmp(arg, "--buffer") == 0) {
            if (!option_value(argc, argv, &i, &value) ||
                !numeric_option(arg, value, 1, INT32_MAX, &number))
                return false;
            opts->buffer_frames = static_cast<uint32_t>(number);
        } else if (std::strcmp(arg, "--rate") == 0) {
            if (!option_value(argc, argv, &i, &value) ||
                !numeric_option(arg, value, min_words_per_minute, max_words_per_minute, &number))
                return false;
            // The limits are 44 and 446: 25% of 175 is 43.75, rounded up, and 255% is 446.25,
            // rounded down, so both stay inside the driver's percentage range. Without --rate the
            // field stays 0, which also means the normal rate.
            opts->words_per_minute = static_cast<int>(number);
        } else {
            // Options are compared whole, so "--volume=50" and a bundle such as "-qh" end up here.
            usage_error("unknown option", arg);
            return false;
        }
    }
    return true;
}

// Prints the usage text, every option with its default.
void print_help(FILE *out)
{
    // The arguments after the text must match its conversions in order and type. A new default
    // shown in the help needs both, and a literal percent sign must be written twice.
    std::fprintf(
        out,
        "Usage: %s [OPTION]... (--text TEXT | FILE.wav | -)...\n"
        "Play WAV files and spoken text in the order given, then exit once all of them\n"
        "have been played.\n"
        "\n"
        "  FILE.wav           a mono WAV file: PCM of 8 to 32 bits, float of 32 or 64\n"
        "                     bits, 8-bit mu-law or A-law (ADPCM and stereo refused)\n"
        "  -                  WAV bytes read from standard input (at most once)\n"
        "  --text TEXT        speak TEXT (Mandarin when it holds CJK characters,\n"
        "                     otherwise English), sentence by sentence: the first is\n"
        "                     heard once it is converted, and a text of any length\n"
        "                     is heard whole\n"
        "  --device NAME      ALSA device for playback and the \"Playback Master\" mixer\n"
        "                     element (default \"%s\"; the virtual sound device is\n"
        "                     \"tazu_virtual\")\n"
        "  --volume N         volume 0 to 100, applied to the mixer at start (default %d)\n"
        "  --period FRAMES    PCM period size in frames (default %u)\n"
        "  --buffer FRAMES    PCM buffer size in frames, also the frames of every write\n"
        "                     (default %u)\n"
        "  --rate WPM         speaking rate in words per minute, %d to %d (default %d,\n"
        "                     the driver's normal rate)\n"
        "  --join             play everything as one utterance: each request after the\n"
        "                     first continues the one before it, without a gap where\n"
        "                     the formats match\n"
        "  --repeat N         play each request N times again, straight after itself\n"
        "                     without a gap (default 0)\n"
        "  --next             queue ahead of every normal request waiting on the handle\n"
        "  --now              queue first, stopping the clip that plays on the handle\n"
        "                     unless it is a --now one (not with --next)\n"
        "  --quiet            print no progress lines\n"
        "  --help             show this help and exit\n"
        "\n"
        "Every file is checked before anything plays. Requests are queued one at a time\n"
        "and each is waited for before the next, so the progress line names the request\n"
        "that plays; the line is printed when its clip starts. Should the library's\n"
        "queue ever be full, the request waits until the queue has drained and is\n"
        "offered again (%d times) before it counts as refused. A request that did not\n"
        "play is named on standard error with the reason, e.g.\n"
        "  %s: stereo.wav: not played (refused: Channel number out of range)\n"
        "and the library adds its own diagnostics there.\n"
        "\n"
        "With --join every request is queued at once, each after the first joined to\n"
        "the one before it, and the utterance is waited for as a whole; a request that\n"
        "finds the queue full waits until one before it has ended instead. Requests\n"
        "that did not play are named once it is over. --next and --now give every\n"
        "request of the run that priority (a joined one keeps its place behind the one\n"
        "before it), so a run still plays in the order given. The handle is this\n"
        "command's own: a priority places its requests among its own, and never stops\n"
        "or passes another program's sound.\n"
        "\n"
        "Without a sound card: the virtual sound device \"tazu_virtual\" of the build\n"
        "records every clip instead of playing it. Point alsa-lib at its configuration\n"
        "and name the device:\n"
        "  ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:BUILD/virtual_device/tazu_virtual.conf \\\n"
        "  TAZU_VIRTUAL_DIR=/tmp/recordings %s --device tazu_virtual FILE.wav\n"
        "Each clip is recorded as clip-NNNN.wav, with a report clip-NNNN.txt, in\n"
        "TAZU_VIRTUAL_DIR (default $TMPDIR/tazu_virtual, else /tmp/tazu_virtual).\n"
        "\n"
        "Exit status: 0 when every request was played; 1 when a file cannot be read,\n"
        "the library cannot start, or a request was refused or did not play; 2 for a\n"
        "wrong command line.\n",
        program_name, default_device, default_volume, default_period_frames, default_buffer_frames,
        min_words_per_minute, max_words_per_minute, normal_words_per_minute, full_queue_retries,
        program_name, program_name);
}

} // namespace

bool read_command_line(int argc, char **argv, options *opts, int *exit_status)
{
    // On failure *opts may already hold the options that came before the mistake.
    if (!parse_command_line(argc, argv, opts)) {
        *exit_status = exit_usage;
        return false;
    }
    // Tested before the empty list, because a plain --help names nothing to play and still has to
    // exit with 0.
    if (opts->help) {
        print_help(stdout);
        *exit_status = exit_ok;
        return false;
    }
    if (opts->items.empty()) {
        std::fprintf(stderr, "%s: nothing to play\nTry '%s --help' for more information.\n",
                     program_name, program_name);
        *exit_status = exit_usage;
        return false;
    }
    // *exit_status is left untouched here; it is set only when the result is false.
    return true;
}

} // namespace tazu_play
