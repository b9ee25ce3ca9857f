// tazu-play: play WAV files, WAV bytes from standard input and spoken text through the audio
// library, in the order given, then exit once everything has been played.
//
// Built on the public interface only, so it doubles as an example client. Requests are queued
// one at a time and the handle is waited idle after each; the library's listener names each
// request as its clip starts and says how it ended.
#include <tazu_m_audio.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{

constexpr const char *program_name = "tazu-play";
constexpr const char *default_device = "default";
constexpr int default_volume = 60;
constexpr uint32_t default_period_frames = 256;
constexpr uint32_t default_buffer_frames = 1024;

// The text-to-speech driver's speaking rate is a percentage of its normal speed, which is 175
// words per minute, stored in bits 8-15 of a text request's param; 0 there means normal.
constexpr int normal_words_per_minute = 175;
constexpr int min_rate_percent = 25;
constexpr int max_rate_percent = 255;
constexpr int min_words_per_minute = (min_rate_percent * normal_words_per_minute + 99) / 100; // 44
constexpr int max_words_per_minute = max_rate_percent * normal_words_per_minute / 100;        // 446

// A queue that is full is waited idle this many times before the request counts as refused.
constexpr int full_queue_retries = 3;

// Texts longer than this are cut in the progress line.
constexpr size_t shown_text_chars = 60;

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

enum class item_kind { file, stdin_wav, text };

// One thing to play, as given on the command line.
struct play_item {
    item_kind kind;
    std::string value;        // path or text; empty for standard input
    std::vector<uint8_t> wav; // the bytes read from standard input
};

struct options {
    std::string device = default_device;
    int volume = default_volume;
    uint32_t period_frames = default_period_frames;
    uint32_t buffer_frames = default_buffer_frames;
    int words_per_minute = 0; // 0: the driver's normal rate
    bool quiet = false;
    bool help = false;
    std::vector<play_item> items;
};

// Prints the usage text, every option with its default.
void print_help(FILE *out)
{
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
        "                     otherwise English)\n"
        "  --device NAME      ALSA device for playback and the \"Playback Master\" mixer\n"
        "                     element (default \"%s\"; the virtual sound device is\n"
        "                     \"tazu_virtual\")\n"
        "  --volume N         volume 0 to 100, applied to the mixer at start (default %d)\n"
        "  --period FRAMES    PCM period size in frames (default %u)\n"
        "  --buffer FRAMES    PCM buffer size in frames, also the frames of every write\n"
        "                     (default %u)\n"
        "  --rate WPM         speaking rate in words per minute, %d to %d (default %d,\n"
        "                     the driver's normal rate)\n"
        "  --quiet            print no progress lines\n"
        "  --help             show this help and exit\n"
        "\n"
        "Every file is checked before anything plays. Requests are queued one at a time\n"
        "and each is waited for before the next, so the progress line names the request\n"
        "that plays; the line is printed when its clip starts. Should the library's\n"
        "queue ever be full, the request waits until the queue has drained and is\n"
        "offered again (%d times) before it counts as refused. A request that did not\n"
        "play is named on standard error with the reason, e.g.\n"
        "  %s: stereo.wav: not played (refused)\n"
        "and the library adds its own diagnostics there.\n"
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

// Reports a command-line mistake with a pointer to --help.
void usage_error(const char *what, const char *arg)
{
    std::fprintf(stderr, "%s: %s '%s'\nTry '%s --help' for more information.\n", program_name, what,
                 arg, program_name);
}

// Parses a whole decimal integer within [min, max]; false for anything else.
bool parse_int(const char *text, long min, long max, long *out)
{
    if (*text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max)
        return false;
    *out = value;
    return true;
}

// Reads the value of an option that takes one; false (reported) when it is missing.
bool option_value(int argc, char **argv, int *i, const char **value)
{
    if (*i + 1 >= argc) {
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
    const std::string what = std::string("invalid value for ") + name + " (" + std::to_string(min) +
                             " to " + std::to_string(max) + "):";
    usage_error(what.c_str(), value);
    return false;
}

// Fills *opts from the command line; false (reported) for a wrong one.
bool parse_command_line(int argc, char **argv, options *opts)
{
    bool only_items = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = nullptr;
        long number = 0;
        if (only_items || arg[0] != '-' || std::strcmp(arg, "-") == 0) {
            const bool is_stdin = !only_items && std::strcmp(arg, "-") == 0;
            opts->items.push_back({is_stdin ? item_kind::stdin_wav : item_kind::file,
                                   is_stdin ? std::string() : std::string(arg),
                                   {}});
        } else if (std::strcmp(arg, "--") == 0) {
            only_items = true;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            opts->help = true;
        } else if (std::strcmp(arg, "--quiet") == 0 || std::strcmp(arg, "-q") == 0) {
            opts->quiet = true;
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
            opts->words_per_minute = static_cast<int>(number);
        } else {
            usage_error("unknown option", arg);
            return false;
        }
    }
    return true;
}

// The param of a text request: automatic voice, and the rate byte when a rate was asked for.
int32_t text_param(int words_per_minute)
{
    if (words_per_minute == 0)
        return 0;
    const int percent =
        (words_per_minute * 100 + normal_words_per_minute / 2) / normal_words_per_minute;
    return static_cast<int32_t>((percent & 0xff) << 8);
}

// True when path names a regular file this process can open for reading; reports otherwise.
bool check_file(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "%s: cannot read '%s': %s\n", program_name, path.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s: cannot read '%s': not a regular file\n", program_name,
                     path.c_str());
        return false;
    }
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "%s: cannot read '%s': %s\n", program_name, path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::fclose(f);
    return true;
}

// Reads all of standard input into *out; false (reported) on a read error or when it does not
// fit a request's signed 32-bit length.
bool read_stdin(std::vector<uint8_t> *out)
{
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), stdin)) > 0) {
        if (out->size() + n > static_cast<size_t>(INT32_MAX)) {
            std::fprintf(stderr, "%s: standard input holds more than %d bytes\n", program_name,
                         INT32_MAX);
            return false;
        }
        out->insert(out->end(), chunk, chunk + n);
    }
    if (std::ferror(stdin)) {
        std::fprintf(stderr, "%s: cannot read standard input: %s\n", program_name,
                     std::strerror(errno));
        return false;
    }
    if (out->empty()) {
        std::fprintf(stderr, "%s: standard input is empty\n", program_name);
        return false;
    }
    return true;
}

// Checks every file and reads standard input, so nothing plays when any item cannot.
bool prepare_items(std::vector<play_item> *items)
{
    bool ok = true;
    bool stdin_seen = false;
    for (play_item &item : *items) {
        if (item.kind == item_kind::file) {
            ok = check_file(item.value) && ok;
        } else if (item.kind == item_kind::stdin_wav) {
            if (stdin_seen) {
                std::fprintf(stderr, "%s: '-' (standard input) may be given only once\n",
                             program_name);
                return false;
            }
            stdin_seen = true;
            ok = read_stdin(&item.wav) && ok;
        } else if (item.value.size() > static_cast<size_t>(INT32_MAX)) {
            std::fprintf(stderr, "%s: text too long\n", program_name);
            ok = false;
        }
    }
    return ok;
}

// The progress line's description of one item.
std::string describe(const play_item &item)
{
    switch (item.kind) {
    case item_kind::file:
        return item.value;
    case item_kind::stdin_wav:
        return "standard input (" + std::to_string(item.wav.size()) + " bytes)";
    case item_kind::text:
        break;
    }
    std::string shown = item.value.substr(0, shown_text_chars);
    // Cut before a UTF-8 continuation byte so the line stays valid text.
    if (shown.size() < item.value.size()) {
        while (!shown.empty() && (static_cast<uint8_t>(item.value[shown.size()]) & 0xc0) == 0x80)
            shown.pop_back();
        shown += "...";
    }
    return "text \"" + shown + "\"";
}

// The request record for one item; points into the item, which outlives the play call.
audio_play_request make_request(const play_item &item, int32_t param)
{
    audio_play_request request;
    std::memset(&request, 0, sizeof(request));
    switch (item.kind) {
    case item_kind::file:
        request.type = AUDIO_PLAY_TYPE_FILE;
        request.data = item.value.c_str();
        request.len = static_cast<int32_t>(item.value.size());
        break;
    case item_kind::text:
        request.type = AUDIO_PLAY_TYPE_TEXT;
        request.data = item.value.c_str();
        request.len = static_cast<int32_t>(item.value.size());
        request.param = param;
        break;
    case item_kind::stdin_wav:
        request.type = AUDIO_PLAY_TYPE_WAV_DATA;
        request.data = item.wav.data();
        request.len = static_cast<int32_t>(item.wav.size());
        break;
    }
    return request;
}

// What the listener shares with the main thread: which item each id is, and how it ended.
struct progress {
    std::mutex lock; // held from a play call until its id is noted, and by the listener
    const options *opts = nullptr;
    std::vector<uint32_t> ids;      // per item; 0 until queued
    std::vector<uint32_t> outcomes; // per item; the ENDED outcome, NONE until then
    std::vector<int32_t> errors;    // per item; the ENDED error
};

// The item whose request has this id, or -1.
long item_of(const progress &p, uint32_t id)
{
    for (size_t i = 0; i < p.ids.size(); ++i) {
        if (p.ids[i] == id)
            return static_cast<long>(i);
    }
    return -1;
}

// The listener, on the library's event thread: the progress line when a clip starts, the
// outcome when a request ends.
void on_event(void *user, const tazu_m_audio_event *event)
{
    auto *p = static_cast<progress *>(user);
    std::lock_guard<std::mutex> guard(p->lock);
    const long i = item_of(*p, event->id);
    if (i < 0)
        return;
    if (event->kind == TAZU_M_AUDIO_EVENT_STARTED) {
        if (!p->opts->quiet) {
            std::printf("[%ld/%zu] %s\n", i + 1, p->opts->items.size(),
                        describe(p->opts->items[static_cast<size_t>(i)]).c_str());
            std::fflush(stdout);
        }
    } else if (event->kind == TAZU_M_AUDIO_EVENT_ENDED) {
        p->outcomes[static_cast<size_t>(i)] = event->outcome;
        p->errors[static_cast<size_t>(i)] = event->error;
    }
}

// Why a request did not play, for its line on standard error.
std::string reason(uint32_t outcome, int32_t error)
{
    const std::string detail = error < 0 ? std::string(": ") + std::strerror(-error) : "";
    switch (outcome) {
    case TAZU_M_AUDIO_OUTCOME_INTERRUPTED:
        return "interrupted";
    case TAZU_M_AUDIO_OUTCOME_CLEARED:
        return "cleared";
    case TAZU_M_AUDIO_OUTCOME_DROPPED:
        return "dropped";
    case TAZU_M_AUDIO_OUTCOME_LOAD_FAILED:
        return "cannot be read" + detail;
    case TAZU_M_AUDIO_OUTCOME_CONVERSION_FAILED:
        return "text conversion failed";
    case TAZU_M_AUDIO_OUTCOME_REFUSED:
        return "refused";
    case TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED:
        return "device failed" + detail;
    default:
        return "no outcome";
    }
}

// Queues one item's request and notes its id before the listener can hear of it.
int32_t queue_item(audio_handle *audio, progress *p, size_t i, const audio_play_request *request)
{
    std::unique_lock<std::mutex> guard(p->lock);
    uint32_t id = 0;
    int32_t result = tazu_m_audio_play_id(audio, request, &id);
    for (int retry = 0; result == -2 && retry < full_queue_retries; ++retry) {
        // The listener takes this lock for the events that drain the queue.
        guard.unlock();
        tazu_m_audio_wait_idle(audio, -1);
        guard.lock();
        result = tazu_m_audio_play_id(audio, request, &id);
    }
    if (result == 0)
        p->ids[i] = id;
    return result;
}

// Fills the settings block from the options.
audio_base_option_config make_config(const options &opts)
{
    audio_base_option_config config;
    std::memset(&config, 0, sizeof(config));
    config.period_size = opts.period_frames;
    config.buffer_size = opts.buffer_frames;
    std::memcpy(config.device_name, opts.device.c_str(), opts.device.size() + 1);
    config.volume = static_cast<uint8_t>(opts.volume);
    return config;
}

// Plays every item in order, each to its end; returns the exit status.
int play_all(audio_handle *audio, const options &opts)
{
    const int32_t param = text_param(opts.words_per_minute);
    const size_t count = opts.items.size();
    progress p;
    p.opts = &opts;
    p.ids.assign(count, 0);
    p.outcomes.assign(count, TAZU_M_AUDIO_OUTCOME_NONE);
    p.errors.assign(count, 0);
    if (tazu_m_audio_set_listener(audio, on_event, &p) != 0) {
        std::fprintf(stderr, "%s: cannot follow the requests' outcomes\n", program_name);
        return exit_failure;
    }
    int status = exit_ok;
    for (size_t i = 0; i < count; ++i) {
        const play_item &item = opts.items[i];
        const audio_play_request request = make_request(item, param);
        const int32_t result = queue_item(audio, &p, i, &request);
        if (result != 0) {
            std::fprintf(stderr, "%s: request %zu (%s) refused: %s\n", program_name, i + 1,
                         describe(item).c_str(),
                         result == -2 ? "the queue stays full" : "invalid or out of memory");
            status = exit_failure;
            break;
        }
        // Its ENDED event has been heard once the handle is idle.
        tazu_m_audio_wait_idle(audio, -1);
        std::lock_guard<std::mutex> guard(p.lock);
        if (p.outcomes[i] != TAZU_M_AUDIO_OUTCOME_PLAYED) {
            std::fprintf(stderr, "%s: %s: not played (%s)\n", program_name, describe(item).c_str(),
                         reason(p.outcomes[i], p.errors[i]).c_str());
            status = exit_failure;
        }
    }
    // What was queued before a refusal is still played to its end.
    tazu_m_audio_wait_idle(audio, -1);
    tazu_m_audio_set_listener(audio, nullptr, nullptr);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    options opts;
    if (!parse_command_line(argc, argv, &opts))
        return exit_usage;
    if (opts.help) {
        print_help(stdout);
        return exit_ok;
    }
    if (opts.items.empty()) {
        std::fprintf(stderr, "%s: nothing to play\nTry '%s --help' for more information.\n",
                     program_name, program_name);
        return exit_usage;
    }
    if (!prepare_items(&opts.items))
        return exit_failure;

    const audio_base_option_config config = make_config(opts);
    audio_handle *audio = tazu_m_audio_init(&config);
    if (audio == nullptr) {
        std::fprintf(stderr, "%s: cannot start audio output on device '%s'\n", program_name,
                     opts.device.c_str());
        return exit_failure;
    }
    const int status = play_all(audio, opts);
    tazu_m_audio_deinit(audio);
    return status;
}
