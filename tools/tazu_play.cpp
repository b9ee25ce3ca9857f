// tazu-play: play WAV files, WAV bytes from standard input and spoken text through the audio
// library, in the order given, then exit once everything has been played.
//
// Built on the public interface only, so it doubles as an example client. Requests are queued
// one at a time and the handle is waited idle after each; a joined run (--join) is queued at
// once, since a request joins only one that has not ended yet, and waited idle as a whole. The
// library's listener names each request as its clip starts and says how it ended. The command
// line is read by tazu_play_args.cpp.
#include "tazu_play_args.h"

#include <tazu_m_audio.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace tazu_play
{
namespace
{

// Texts longer than this are cut in the progress line.
constexpr size_t shown_text_chars = 60;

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

// The library's priority for the one asked for on the command line.
uint32_t library_priority(priority_kind priority)
{
    switch (priority) {
    case priority_kind::next:
        return TAZU_M_AUDIO_PRIORITY_NEXT;
    case priority_kind::now:
        return TAZU_M_AUDIO_PRIORITY_NOW;
    case priority_kind::normal:
        break;
    }
    return TAZU_M_AUDIO_PRIORITY_NORMAL;
}

// How item i is queued. Every request carries the run's priority, joined ones too: the library
// queues a joined request as one of its own when the request before it has already ended, and
// it should then still take the place asked for. A text is spoken sentence by sentence, so that
// its first sentence is heard soon and a long one is heard whole.
tazu_m_audio_play_options play_options(const options &opts, size_t i)
{
    tazu_m_audio_play_options play;
    std::memset(&play, 0, sizeof(play));
    play.size = sizeof(play);
    play.priority = library_priority(opts.priority);
    play.flags = opts.join && i > 0 ? static_cast<uint32_t>(TAZU_M_AUDIO_PLAY_JOIN) : 0u;
    play.repeat = opts.repeat;
    if (opts.items[i].kind == item_kind::text)
        play.flags |= static_cast<uint32_t>(TAZU_M_AUDIO_PLAY_SENTENCES);
    return play;
}

// What the listener shares with the main thread: which item each id is, and how it ended.
struct progress {
    std::mutex lock; // held from a play call until its id is noted, and by the listener
    std::condition_variable ended; // signalled at every ENDED event
    const options *opts = nullptr;
    std::vector<uint32_t> ids;      // per item; 0 until queued
    std::vector<uint32_t> outcomes; // per item; the ENDED outcome, NONE until then
    std::vector<int32_t> errors;    // per item; the ENDED error
    size_t ended_count = 0;         // ENDED events heard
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
        p->ended_count += 1;
        p->ended.notify_all();
    }
}

// Why a request did not play, for its line on standard error.
std::string reason(uint32_t outcome, int32_t error)
{
    // NONE is still there when the request's ENDED was never heard.
    if (outcome == TAZU_M_AUDIO_OUTCOME_NONE)
        return "no outcome";
    const std::string detail = error < 0 ? std::string(": ") + std::strerror(-error) : "";
    return tazu_m_audio_outcome_name(outcome) + detail;
}

// How long a joined run's request that finds the queue full waits for one of the run's requests
// to end, before it counts as refused.
constexpr auto join_room_wait = std::chrono::seconds(10);

// Waits, guard holding p->lock, until a full queue has drained. The listener takes this lock
// for the events that drain it.
void wait_for_room(audio_handle *audio, std::unique_lock<std::mutex> *guard)
{
    guard->unlock();
    tazu_m_audio_wait_idle(audio, -1);
    guard->lock();
}

// Waits, guard holding p->lock, for one of a joined run's requests to end (the queue is full of
// them: were it to wait idle, the utterance would be over before its next piece could join it).
// False when none ended within join_room_wait.
bool wait_for_an_end(progress *p, std::unique_lock<std::mutex> *guard)
{
    const size_t seen = p->ended_count;
    return p->ended.wait_for(*guard, join_room_wait, [p, seen] { return p->ended_count != seen; });
}

// Queues one item's request and notes its id before the listener can hear of it.
int32_t queue_item(audio_handle *audio, progress *p, size_t i, const audio_play_request *request)
{
    const tazu_m_audio_play_options play = play_options(*p->opts, i);
    std::unique_lock<std::mutex> guard(p->lock);
    uint32_t id = 0;
    int32_t result = tazu_m_audio_play_with(audio, request, &play, &id);
    if (p->opts->join) {
        // Offered again at each end while the run's requests go on ending: a request's place is
        // free only once the listener that heard its end has returned, so an offer made right
        // at an end may still find the queue full.
        while (result == TAZU_M_AUDIO_QUEUE_FULL && wait_for_an_end(p, &guard))
            result = tazu_m_audio_play_with(audio, request, &play, &id);
    }
    for (int retry = 0; result == TAZU_M_AUDIO_QUEUE_FULL && retry < full_queue_retries; ++retry) {
        wait_for_room(audio, &guard);
        result = tazu_m_audio_play_with(audio, request, &play, &id);
    }
    if (result == TAZU_M_AUDIO_OK)
        p->ids[i] = id;
    return result;
}

// Names item i on standard error unless it played; true when it played.
bool check_played(progress *p, size_t i)
{
    std::lock_guard<std::mutex> guard(p->lock);
    if (p->outcomes[i] == TAZU_M_AUDIO_OUTCOME_PLAYED)
        return true;
    std::fprintf(stderr, "%s: %s: not played (%s)\n", program_name,
                 describe(p->opts->items[i]).c_str(), reason(p->outcomes[i], p->errors[i]).c_str());
    return false;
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

// Plays every item in order, each to its end (a joined run all at once); returns the exit status.
int play_all(audio_handle *audio, const options &opts)
{
    const int32_t param = text_param(opts.words_per_minute);
    const size_t count = opts.items.size();
    progress p;
    p.opts = &opts;
    p.ids.assign(count, 0);
    p.outcomes.assign(count, TAZU_M_AUDIO_OUTCOME_NONE);
    p.errors.assign(count, 0);
    if (tazu_m_audio_set_listener(audio, on_event, &p) != TAZU_M_AUDIO_OK) {
        std::fprintf(stderr, "%s: cannot follow the requests' outcomes\n", program_name);
        return exit_failure;
    }
    int status = exit_ok;
    size_t queued = 0;
    for (size_t i = 0; i < count; ++i) {
        const play_item &item = opts.items[i];
        const audio_play_request request = make_request(item, param);
        const int32_t result = queue_item(audio, &p, i, &request);
        if (result != TAZU_M_AUDIO_OK) {
            std::fprintf(stderr, "%s: request %zu (%s) refused: %s\n", program_name, i + 1,
                         describe(item).c_str(),
                         result == TAZU_M_AUDIO_QUEUE_FULL ? "the queue stays full"
                                                           : "invalid or out of memory");
            status = exit_failure;
            break;
        }
        queued = i + 1;
        if (opts.join)
            continue;
        // Its ENDED event has been heard once the handle is idle.
        tazu_m_audio_wait_idle(audio, -1);
        if (!check_played(&p, i))
            status = exit_failure;
    }
    // What was queued before a refusal is still played to its end.
    tazu_m_audio_wait_idle(audio, -1);
    for (size_t i = 0; opts.join && i < queued; ++i) {
        if (!check_played(&p, i))
            status = exit_failure;
    }
    tazu_m_audio_set_listener(audio, nullptr, nullptr);
    return status;
}

// The whole command; returns its exit status.
int run(int argc, char **argv)
{
    options opts;
    int status = exit_ok;
    if (!read_command_line(argc, argv, &opts, &status))
        return status;
    if (!prepare_items(&opts.items))
        return exit_failure;

    const audio_base_option_config config = make_config(opts);
    audio_handle *audio = tazu_m_audio_init(&config);
    if (audio == nullptr) {
        std::fprintf(stderr, "%s: cannot start audio output on device '%s'\n", program_name,
                     opts.device.c_str());
        return exit_failure;
    }
    status = play_all(audio, opts);
    tazu_m_audio_deinit(audio);
    return status;
}

} // namespace
} // namespace tazu_play

int main(int argc, char **argv)
{
    return tazu_play::run(argc, argv);
}
