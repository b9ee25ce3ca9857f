// Randomised call sequences over the whole C interface, from several threads at once: client
// threads play every kind of input, good and bad, clear, interrupt, call the volume functions,
// wait for idleness, swap listeners and the report handler, and make and unmake handles, while
// each handle's listener calls back into its own handle. The run is cut into rounds; after every
// round each handle is gone, and the test checks that
//   - every request a play call accepted ended exactly once, with an outcome that fits its input
//     and the calls made meanwhile (a clear, an interrupt, the deinit), its ids 1..N per handle;
//   - no call took longer than its bound (a watchdog aborts the process on one that hangs);
//   - the threads (/proc/self/task), the descriptors (/proc/self/fd) and the heap are back to
//     where they were before the first round (the heap within a tolerance, by the sanitizer's
//     own accounting in sanitizer builds).
//
// The run's seed is printed as it starts; the first round plays it, and each later round a seed
// drawn from it. A failing round prints its own seed (the watchdog too), which replays it alone:
//   TAZU_SEQUENCE_SEED=<seed> TAZU_SEQUENCE_SECONDS=0 robust_sequence_test
// (or --seed=<seed> --seconds=0 as arguments; seconds 0 runs one round). The run's seed with the
// run's seconds replays the whole run, a process that died (a sanitizer's report) included. A
// client's calls and their inputs follow from the seed alone; how they interleave, and what the
// listeners hear, is the scheduler's. TAZU_SEQUENCE_SECONDS (default 10) sets how long new rounds
// are started; the seed defaults to a random one.
#include "device_fixture.h"
#include "stderr_capture.h"
#include "tazu_m_audio.h"
#include "tazu_m_common.h"
#include "virtual_device.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#if defined(TAZU_TEST_SANITIZED)
// The sanitizer runtime's own count of the bytes in use (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace std::chrono_literals;

namespace
{

constexpr int client_count = 6;
constexpr int slot_count = 3;       // handles the clients share
constexpr int calls_per_round = 60; // per client
constexpr uint32_t chunk_frames = 256;
constexpr uint32_t period_frames = 64;
// A listener that plays again at ENDED, like a looping prompt: in this share of ENDED events, and
// at most this many times per handle. While a deinit drops what waits, each drop reports an
// ENDED and such a listener queues again; deinit ends only because these stay below 100 % and
// bounded. Once play calls on a handle whose deinit has begun are refused, 100 and INT_MAX
// make the listener loop for good (it then never swaps itself out either), and deinit must
// still end.
constexpr unsigned listener_replay_percent = 25;
constexpr int listener_play_limit = 40;
constexpr bool loops_for_good = listener_replay_percent >= 100 && listener_play_limit == INT_MAX;
constexpr uint32_t no_id = 0xdeadbeef; // what a refused play_id must leave in place

// --- call bounds -------------------------------------------------------------------------------

// Calls that never wait for the device: at most a short lock.
constexpr std::chrono::milliseconds quick_bound = 1000ms;
// Calls that wait for the device: the volume calls and init (under the device lock), and play
// and clear, which wait for the handle's mutex while a volume call on the same handle holds it.
// The clips here last at most 0.2 s, speech included, the drain two buffers more, so one clip
// and its drain come to well under 2 s even under a sanitizer. The device is handed over in the
// order it was asked for, so a waiter waits for the clip that plays and for the few callers that
// asked before it, never for the queues behind them.
constexpr std::chrono::milliseconds device_wait_bound = 5000ms;
// Deinit: the clip in hand, the device for the teardown, and the listener's calls back for the
// events still to deliver, a few of which wait for the device.
constexpr std::chrono::milliseconds deinit_bound = 3 * device_wait_bound;
// wait_idle with a timeout returns within it, so its bound is the timeout and a quick call's
// bound, also while a volume call on the handle holds the handle's mutex for a clip. Any wait
// past that is counted in the summary.
constexpr std::chrono::milliseconds wait_idle_overshoot = 0ms;
// A call this far past its bound hangs: the watchdog stops the process.
constexpr std::chrono::milliseconds hang_margin = 30000ms;

// The heap that may stay behind after a round, beyond what stood before the first. The
// sanitizers count the bytes the program holds, and a round leaves a few KiB (the tallies); glibc
// counts as in use the freed blocks its per-thread caches and arenas keep, some tens of KiB from
// the first busy round on.
#if defined(TAZU_TEST_SANITIZED)
constexpr long long heap_tolerance = 64 * 1024;
#else
constexpr long long heap_tolerance = 256 * 1024;
#endif

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void atomic_max(std::atomic<int64_t> &value, int64_t candidate)
{
    int64_t seen = value.load();
    while (candidate > seen && !value.compare_exchange_weak(seen, candidate)) {
    }
}

// --- what each call may take, and the watchdog's view of the calls in flight ------------------

enum call_kind {
    call_play,
    call_clear,
    call_interrupt,
    call_get_volume,
    call_set_volume,
    call_volume_range,
    call_valid_volume,
    call_wait_idle,
    call_set_listener,
    call_set_log_handler,
    call_init,
    call_deinit,
    call_deinit_in_listener,
    call_refused_argument,
    call_kinds
};

struct call_rule {
    const char *name;
    std::chrono::milliseconds bound;
};

constexpr call_rule call_rules[call_kinds] = {
    {"play", device_wait_bound},
    {"clear", device_wait_bound},
    {"interrupt", quick_bound},
    {"get volume", device_wait_bound},
    {"set volume", device_wait_bound},
    {"volume range", quick_bound},
    {"validity", quick_bound},
    {"wait idle", quick_bound + wait_idle_overshoot}, // plus its timeout
    {"set listener", quick_bound},
    {"set log handler", quick_bound},
    {"init", device_wait_bound},
    {"deinit", deinit_bound},
    {"deinit from its listener", quick_bound},
    {"refused argument", quick_bound},
};

std::array<std::atomic<int64_t>, call_kinds> longest_ns{}; // over the whole test
std::array<std::atomic<long>, call_kinds> call_counts{};

// One thread's call in flight, as the watchdog sees it.
struct call_slot {
    std::atomic<bool> taken{false};
    std::atomic<const char *> what{nullptr};
    std::atomic<int64_t> began{0};
    std::atomic<int64_t> bound{0};
};
std::array<call_slot, 256> call_slots;

// A thread's claim on a call slot, given back when the thread ends (event threads come and go).
struct slot_claim {
    call_slot *slot = nullptr;
    ~slot_claim()
    {
        if (slot != nullptr)
            slot->taken.store(false);
    }
};
thread_local slot_claim own_claim;

call_slot *own_call_slot()
{
    if (own_claim.slot == nullptr) {
        for (call_slot &s : call_slots) {
            bool free_slot = false;
            if (s.taken.compare_exchange_strong(free_slot, true)) {
                own_claim.slot = &s;
                break;
            }
        }
    }
    return own_claim.slot;
}

// --- the round's record ------------------------------------------------------------------------

struct span {
    int64_t began;
    int64_t ended;
};

enum input_kind {
    input_wav,
    input_file,
    input_text,
    input_garbage,
    input_empty,
    input_truncated,
    input_missing_file,
    input_directory,
    input_garbage_file,
    input_bad_param_text,
    input_unknown_type,
    input_kinds
};

// How a request of each input ends when nothing cuts it short, and how often it is played.
struct input_rule {
    const char *name;
    uint32_t end;
    int weight;
};

constexpr input_rule input_rules[input_kinds] = {
    {"WAV bytes", TAZU_M_AUDIO_OUTCOME_PLAYED, 30},
    {"WAV file", TAZU_M_AUDIO_OUTCOME_PLAYED, 12},
    {"text", TAZU_M_AUDIO_OUTCOME_PLAYED, 3},
    {"garbage bytes", TAZU_M_AUDIO_OUTCOME_REFUSED, 3},
    {"no bytes", TAZU_M_AUDIO_OUTCOME_REFUSED, 2},
    {"truncated WAV", TAZU_M_AUDIO_OUTCOME_REFUSED, 2},
    {"missing file", TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, 2},
    {"directory", TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, 1},
    {"file of garbage", TAZU_M_AUDIO_OUTCOME_REFUSED, 2},
    {"text with a bad param", TAZU_M_AUDIO_OUTCOME_CONVERSION_FAILED, 2},
    {"unknown type", TAZU_M_AUDIO_OUTCOME_REFUSED, 2},
};

bool plays(input_kind kind)
{
    return input_rules[kind].end == TAZU_M_AUDIO_OUTCOME_PLAYED;
}

const char *outcome_name(uint32_t outcome)
{
    static const char *const names[] = {
        "none",         "played",      "interrupted",       "cleared",
        "dropped",      "load failed", "conversion failed", "refused",
        "device failed"};
    return outcome < sizeof(names) / sizeof(names[0]) ? names[outcome] : "unknown";
}

struct accepted_request {
    uint32_t id; // 0: accepted by tazu_m_audio_play, which gives no id
    input_kind kind;
    uint32_t type;
    int64_t began; // when its play call began
    bool by_listener;
    // Queued with JOIN: it may end with the utterance it joined, stopped (by an interrupt made
    // before it was queued, too) before it was read.
    bool joined;
};

struct heard_event {
    tazu_m_audio_event event;
    int64_t at;
};

// One handle from its init to its deinit, and everything that befell its requests.
struct life {
    int number = 0;
    audio_handle *handle = nullptr;
    std::mutex mutex; // guards the vectors and the set
    std::vector<accepted_request> requests;
    std::vector<heard_event> events;
    std::unordered_set<uint32_t> ended; // ids whose ENDED has been delivered
    std::vector<span> clears;
    std::atomic<int64_t> deinit_began{0}; // 0: not yet
    // The event thread's alone.
    std::mt19937_64 listener_rng;
    int listener_plays = 0;
};

// A handle the clients share, made anew now and then under the exclusive lock.
struct slot {
    std::shared_mutex mutex;
    std::atomic<bool> retiring{false};
    life *current = nullptr; // guarded by mutex
};

struct round_state {
    uint64_t seed = 0;
    std::mutex mutex; // guards lives, interrupts and faults
    std::vector<std::unique_ptr<life>> lives;
    std::vector<span> interrupts; // of every handle: an interrupt stops any handle's clip
    std::vector<std::string> faults;
    long fault_count = 0;
    slot slots[slot_count];
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0}, full{0}, refused_closing{0}, listener_calls{0};
    std::atomic<long> late_waits{0}; // wait_idle calls past their timeout and a quick bound
};

round_state *current_round = nullptr; // set before a round's threads start

void fault(const std::string &what)
{
    round_state &r = *current_round;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.faults.size() < 30)
        r.faults.push_back(what);
    r.fault_count++;
}

/** A call under the watchdog: timed, and a fault when it outlives its bound. */
class timed_call
{
  public:
    explicit timed_call(call_kind kind, int64_t extra_ms = 0)
        : kind_(kind), began_(now_ns()),
          bound_ns_(std::chrono::nanoseconds(call_rules[kind].bound).count() + extra_ms * 1000000),
          slot_(own_call_slot())
    {
        if (slot_ != nullptr) {
            slot_->bound.store(bound_ns_);
            slot_->began.store(began_);
            slot_->what.store(call_rules[kind].name);
        }
    }
    ~timed_call()
    {
        const int64_t elapsed = now_ns() - began_;
        if (slot_ != nullptr)
            slot_->what.store(nullptr);
        atomic_max(longest_ns[kind_], elapsed);
        call_counts[kind_]++;
        current_round->calls++;
        if (elapsed > bound_ns_)
            fault(std::string(call_rules[kind_].name) + " took " +
                  std::to_string(elapsed / 1000000) + " ms, bound " +
                  std::to_string(bound_ns_ / 1000000) + " ms");
    }
    int64_t began() const { return began_; }
    timed_call(const timed_call &) = delete;
    timed_call &operator=(const timed_call &) = delete;

  private:
    call_kind kind_;
    int64_t began_;
    int64_t bound_ns_;
    call_slot *slot_;
};

// --- inputs ------------------------------------------------------------------------------------

// Files the file requests name, made once in the device folder.
struct input_files {
    std::string wav[2];
    std::string garbage;
    std::string missing;
    std::string directory;
};
input_files files;

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size()) << path;
    fclose(f);
}

/** A short clip: up to 0.1 s at 16 kHz or 0.15 s at 11025 Hz, 8 or 16 bits. */
std::vector<uint8_t> short_wav(std::mt19937_64 &rng)
{
    const uint16_t bits = rng() % 4 == 0 ? 8 : 16;
    const uint32_t rate = rng() % 3 == 0 ? 11025 : 16000;
    const size_t frames = rng() % 1601;
    return make_wav(pattern(frames * bits / 8), bits, rate);
}

std::vector<uint8_t> random_bytes(std::mt19937_64 &rng, size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>(rng());
    if (n >= 4 && memcmp(bytes.data(), "RIFF", 4) == 0)
        bytes[0] = 'X';
    return bytes;
}

void make_input_files()
{
    std::mt19937_64 rng(7);
    files.wav[0] = vdev::dir() + "/short.wav";
    files.wav[1] = vdev::dir() + "/longer.wav";
    files.garbage = vdev::dir() + "/garbage.wav";
    files.missing = vdev::dir() + "/no-such-file.wav";
    files.directory = vdev::dir();
    ASSERT_NO_FATAL_FAILURE(write_file(files.wav[0], make_wav(pattern(800 * 2))));
    ASSERT_NO_FATAL_FAILURE(write_file(files.wav[1], make_wav(pattern(3200 * 2))));
    ASSERT_NO_FATAL_FAILURE(write_file(files.garbage, random_bytes(rng, 100)));
}

/** A request and the bytes it points at. */
struct built_request {
    audio_play_request request{};
    std::vector<uint8_t> bytes;
    std::string text;
};

void point_at_text(built_request *b, uint32_t type, std::string text, int32_t param,
                   std::mt19937_64 &rng)
{
    b->text = std::move(text);
    // A declared length past the terminator: the library reads up to the NUL only.
    const int32_t excess = static_cast<int32_t>(rng() % 3 == 0 ? rng() % 8 : 0);
    b->request = {type, b->text.c_str(), static_cast<int32_t>(b->text.size()) + excess, param};
}

void point_at_bytes(built_request *b, uint32_t type, std::vector<uint8_t> bytes)
{
    b->bytes = std::move(bytes);
    b->request = {type, b->bytes.empty() ? "" : static_cast<const void *>(b->bytes.data()),
                  static_cast<int32_t>(b->bytes.size()), 0};
}

void build_request(built_request *b, input_kind kind, std::mt19937_64 &rng)
{
    static const char *const words[] = {"ok", "go", ""};
    const int32_t fast = TTS_PARAM_RATE_PERCENT(250) | static_cast<int32_t>(rng() % 2);
    switch (kind) {
    case input_wav:
        return point_at_bytes(b, AUDIO_PLAY_TYPE_WAV_DATA, short_wav(rng));
    case input_file:
        return point_at_text(b, AUDIO_PLAY_TYPE_FILE, files.wav[rng() % 2], 0, rng);
    case input_text:
        return point_at_text(b, AUDIO_PLAY_TYPE_TEXT, words[rng() % 3], fast, rng);
    case input_garbage:
        return point_at_bytes(b, AUDIO_PLAY_TYPE_WAV_DATA, random_bytes(rng, 1 + rng() % 64));
    case input_empty:
        return point_at_bytes(b, AUDIO_PLAY_TYPE_WAV_DATA, {});
    case input_truncated: {
        std::vector<uint8_t> wav = short_wav(rng);
        wav.resize(12 + rng() % 32); // cut inside the header
        return point_at_bytes(b, AUDIO_PLAY_TYPE_WAV_DATA, wav);
    }
    case input_missing_file:
        return point_at_text(b, AUDIO_PLAY_TYPE_FILE, files.missing, 0, rng);
    case input_directory:
        return point_at_text(b, AUDIO_PLAY_TYPE_FILE, files.directory, 0, rng);
    case input_garbage_file:
        return point_at_text(b, AUDIO_PLAY_TYPE_FILE, files.garbage, 0, rng);
    case input_bad_param_text:
        return point_at_text(b, AUDIO_PLAY_TYPE_TEXT, "ok",
                             rng() % 2 ? 0x10000 : TTS_PARAM_VOICE_CANTONESE + 1, rng);
    case input_unknown_type:
        return point_at_bytes(b, static_cast<uint32_t>(3 + rng() % 8), short_wav(rng));
    case input_kinds:
        break;
    }
}

/** pick_weighted - an index into weights, each as likely as its weight. */
int pick_weighted(const int *weights, size_t n, std::mt19937_64 &rng)
{
    int total = 0;
    for (size_t i = 0; i < n; i++)
        total += weights[i];
    int pick = static_cast<int>(rng() % static_cast<uint64_t>(total));
    int i = 0;
    while (pick >= weights[i])
        pick -= weights[i++];
    return i;
}

input_kind pick_input(std::mt19937_64 &rng)
{
    static const std::array<int, input_kinds> weights = [] {
        std::array<int, input_kinds> w{};
        for (size_t i = 0; i < w.size(); i++)
            w[i] = input_rules[i].weight;
        return w;
    }();
    return static_cast<input_kind>(pick_weighted(weights.data(), weights.size(), rng));
}

// --- calls on a handle, from a client or from the listener -------------------------------------

/**
 * play_one - play a fresh request of kind on l's handle; with_id through play_id, or now and
 * then through play_with as a NEXT request (which only reorders the queue and may use the urgent
 * places, so the outcomes' rules stay as they are), as one joined to the request before it, or
 * as a NOW request, whose call counts as an interrupt.
 * The id of an accepted request, 0 when it has none or none was accepted.
 */
uint32_t play_one(life *l, input_kind kind, std::mt19937_64 &rng, bool with_id, bool by_listener)
{
    built_request b;
    build_request(&b, kind, rng);
    const uint64_t how = with_id ? rng() % 12 : 0;
    const bool as_next = how == 1 || how == 2;
    const bool joined = how == 2 || how == 3;
    // A NOW request stops the clip that plays on its handle, as an interrupt would.
    const bool as_now = how == 4;
    const uint32_t priority = as_now    ? uint32_t{TAZU_M_AUDIO_PRIORITY_NOW}
                              : as_next ? uint32_t{TAZU_M_AUDIO_PRIORITY_NEXT}
                                        : uint32_t{TAZU_M_AUDIO_PRIORITY_NORMAL};
    const tazu_m_audio_play_options next{sizeof(tazu_m_audio_play_options), priority,
                                         joined ? uint32_t{TAZU_M_AUDIO_PLAY_JOIN} : 0, 0};
    uint32_t id = no_id;
    int32_t result;
    int64_t began;
    {
        timed_call call(call_play);
        began = call.began();
        if (as_next || joined || as_now)
            result = tazu_m_audio_play_with(l->handle, &b.request, &next, &id);
        else if (with_id)
            result = tazu_m_audio_play_id(l->handle, &b.request, &id);
        else
            result = tazu_m_audio_play(l->handle, &b.request);
    }
    if (as_now) {
        std::lock_guard<std::mutex> lock(current_round->mutex);
        current_round->interrupts.push_back(span{began, now_ns()});
    }
    if (result == 0) {
        if (with_id && (id == 0 || id == no_id))
            fault("play_id accepted a request without storing its id");
        std::lock_guard<std::mutex> lock(l->mutex);
        l->requests.push_back({with_id ? id : 0, kind, b.request.type, began, by_listener, joined});
        return with_id ? id : 0;
    }
    if (with_id && id != no_id)
        fault("play_id stored an id for a request it did not accept");
    if (result == -2) {
        current_round->full++;
    } else if (result == -1 && l->deinit_began.load() != 0) {
        current_round->refused_closing++; // once deinit has begun, plays may be refused
    } else {
        fault(std::string("play of ") + input_rules[kind].name + " returned " +
              std::to_string(result));
    }
    return 0;
}

/**
 * spanned_call - fn on handle under the watchdog, which must return 0; when it ran goes into
 * spans, guarded by mutex, for the outcomes it may cause.
 */
void spanned_call(call_kind kind, int32_t (*fn)(audio_handle *), audio_handle *handle,
                  std::mutex &mutex, std::vector<span> &spans)
{
    int32_t result;
    span s{};
    {
        timed_call call(kind);
        s.began = call.began();
        result = fn(handle);
    }
    s.ended = now_ns();
    if (result != 0)
        fault(std::string(call_rules[kind].name) + " returned " + std::to_string(result));
    std::lock_guard<std::mutex> lock(mutex);
    spans.push_back(s);
}

void clear_queue(life *l)
{
    spanned_call(call_clear, tazu_m_audio_clear_play_cache, l->handle, l->mutex, l->clears);
}

/** interrupt_clip - an interrupt stops the clip of any handle: its span is the round's. */
void interrupt_clip(life *l)
{
    spanned_call(call_interrupt, tazu_m_audio_playing_interrupt, l->handle, current_round->mutex,
                 current_round->interrupts);
}

void read_volume(life *l)
{
    timed_call call(call_get_volume);
    const int32_t v = tazu_m_audio_get_volume(l->handle);
    if (v < 0 || v > 100)
        fault("get volume returned " + std::to_string(v));
}

void write_volume(life *l, int32_t volume)
{
    timed_call call(call_set_volume);
    const int32_t result = tazu_m_audio_set_volume(l->handle, volume);
    const int32_t expected = volume >= 0 && volume <= 100 ? 0 : -1;
    if (result != expected)
        fault("set volume " + std::to_string(volume) + " returned " + std::to_string(result));
}

/** wait_idle - wait up to timeout_ms; the result, after a fault for one not allowed. */
int32_t wait_idle(life *l, int32_t timeout_ms)
{
    int32_t result;
    int64_t began;
    {
        timed_call call(call_wait_idle, timeout_ms);
        began = call.began();
        result = tazu_m_audio_wait_idle(l->handle, timeout_ms);
    }
    const std::chrono::nanoseconds took(now_ns() - began);
    if (took > std::chrono::milliseconds(timeout_ms) + quick_bound)
        current_round->late_waits++;
    if (result != 0 && result != 1 && !(result == -1 && l->deinit_began.load() != 0))
        fault("wait idle returned " + std::to_string(result));
    return result;
}

// --- the listeners -----------------------------------------------------------------------------

void note_event(life *l, const tazu_m_audio_event *event)
{
    std::lock_guard<std::mutex> lock(l->mutex);
    l->events.push_back({*event, now_ns()});
    if (event->kind == TAZU_M_AUDIO_EVENT_ENDED)
        l->ended.insert(event->id);
}

void listen_plain(void *user, const tazu_m_audio_event *event)
{
    note_event(static_cast<life *>(user), event);
}

void listen_calling_back(void *user, const tazu_m_audio_event *event);

/** call_back - one call of the listener into its own handle, at random; most events none. */
void call_back(life *l, const tazu_m_audio_event *event)
{
    std::mt19937_64 &rng = l->listener_rng;
    if (event->kind == TAZU_M_AUDIO_EVENT_ENDED && rng() % 100 < listener_replay_percent &&
        l->listener_plays < listener_play_limit) {
        l->listener_plays++;
        current_round->listener_calls++;
        play_one(l, pick_input(rng), rng, rng() % 4 != 0, true);
    }
    const unsigned pick = static_cast<unsigned>(rng() % 100);
    if (pick < 4) {
        clear_queue(l);
    } else if (pick < 7) {
        interrupt_clip(l);
    } else if (pick < 11) {
        read_volume(l);
    } else if (pick < 13) {
        write_volume(l, static_cast<int32_t>(rng() % 101));
    } else if (pick < 16) {
        wait_idle(l, static_cast<int32_t>(rng() % 50));
    } else if (pick < 17) {
        timed_call call(call_deinit_in_listener); // returns at once and does nothing
        tazu_m_audio_deinit(l->handle);
    } else if (pick < 19) {
        // A listener that loops for good stays in place.
        timed_call call(call_set_listener);
        if (tazu_m_audio_set_listener(l->handle,
                                      loops_for_good ? listen_calling_back : listen_plain, l) != 0)
            fault("the listener could not replace itself");
    } else {
        return;
    }
    current_round->listener_calls++;
}

void listen_calling_back(void *user, const tazu_m_audio_event *event)
{
    auto *l = static_cast<life *>(user);
    note_event(l, event);
    call_back(l, event);
}

// --- the report handler ------------------------------------------------------------------------

struct report_counts {
    std::atomic<long> reports{0};
    std::atomic<long> malformed{0};
};
report_counts handled;

void on_report(void *user, int32_t line, const char *step, const char *message)
{
    auto *counts = static_cast<report_counts *>(user);
    counts->reports++;
    const size_t n = message != nullptr ? strlen(message) : 0;
    if (line <= 0 || step == nullptr || step[0] == '\0' || n == 0 || message[n - 1] != '\n')
        counts->malformed++;
}

// --- handles -----------------------------------------------------------------------------------

/** open_life - a new handle with a listener set before anyone plays on it; null on failure. */
life *open_life(std::mt19937_64 &rng)
{
    auto made = std::make_unique<life>();
    life *l = made.get();
    l->listener_rng.seed(rng());
    {
        std::lock_guard<std::mutex> lock(current_round->mutex);
        l->number = static_cast<int>(current_round->lives.size()) + 1;
        current_round->lives.push_back(std::move(made));
    }
    const audio_base_option_config config = device_config(chunk_frames, period_frames);
    {
        timed_call call(call_init);
        l->handle = tazu_m_audio_init(&config);
    }
    if (l->handle == nullptr) {
        fault("init failed");
        return nullptr;
    }
    timed_call call(call_set_listener);
    const tazu_m_audio_listener fn = rng() % 3 == 0 ? listen_plain : listen_calling_back;
    if (tazu_m_audio_set_listener(l->handle, fn, l) != 0)
        fault("set listener failed");
    return l;
}

void close_life(life *l)
{
    if (l == nullptr)
        return;
    l->deinit_began.store(now_ns());
    timed_call call(call_deinit);
    tazu_m_audio_deinit(l->handle);
}

/** recreate - deinit the slot's handle, waiting for its users to leave, and make a new one. */
void recreate(slot &s, std::mt19937_64 &rng)
{
    s.retiring.store(true);
    std::unique_lock<std::shared_mutex> lock(s.mutex);
    close_life(s.current);
    s.current = open_life(rng);
    s.retiring.store(false);
}

// --- the clients -------------------------------------------------------------------------------

enum client_op {
    op_play_id,
    op_play,
    op_refused_argument,
    op_clear,
    op_interrupt,
    op_get_volume,
    op_set_volume,
    op_set_bad_volume,
    op_volume_range,
    op_valid_volume,
    op_wait_idle,
    op_set_listener,
    op_set_log_handler,
    op_pause,
    op_recreate,
    op_own_handle,
    client_ops
};
constexpr int op_weights[client_ops] = {80, 12, 10, 4, 6, 8, 6, 2, 4, 4, 8, 4, 2, 8, 2, 2};

/** refused_argument - one call whose argument is refused, at random; -1 or null each time. */
void refused_argument(life *l, std::mt19937_64 &rng)
{
    built_request b;
    build_request(&b, input_wav, rng);
    audio_play_request bad = b.request;
    uint32_t id = no_id;
    int32_t max = 0, min = 0;
    int32_t result = -1;
    const unsigned which = static_cast<unsigned>(rng() % 12);
    timed_call call(call_refused_argument);
    switch (which) {
    case 0:
    case 1:
    case 2:
    case 3:
        // No request, no data, a negative length, a length whose copy cannot be counted.
        if (which == 1)
            bad.data = nullptr;
        bad.len = which == 2   ? -1 - static_cast<int32_t>(rng() % 1000)
                  : which == 3 ? INT32_MAX
                               : bad.len;
        result = tazu_m_audio_play_id(l->handle, which == 0 ? nullptr : &bad, &id);
        break;
    case 4:
        result =
            rng() % 2 ? tazu_m_audio_play_id(nullptr, &bad, &id) : tazu_m_audio_play(nullptr, &bad);
        break;
    case 5:
        result = tazu_m_audio_clear_play_cache(nullptr);
        break;
    case 6:
        result =
            rng() % 2 ? tazu_m_audio_get_volume(nullptr) : tazu_m_audio_set_volume(nullptr, 50);
        break;
    case 7:
        result = tazu_m_audio_playing_interrupt(nullptr);
        break;
    case 8:
        result = tazu_m_audio_wait_idle(nullptr, static_cast<int32_t>(rng() % 10));
        break;
    case 9:
        result = tazu_m_audio_set_listener(nullptr, listen_plain, nullptr);
        break;
    case 10:
        result = rng() % 2 ? tazu_m_audio_get_volume_range(l->handle, nullptr, &min)
                           : tazu_m_audio_get_volume_range(l->handle, &max, nullptr);
        break;
    default:
        if (tazu_m_audio_init(nullptr) != nullptr)
            fault("init accepted a null configuration");
        tazu_m_audio_deinit(nullptr);
        break;
    }
    if (result != -1)
        fault("refused argument case " + std::to_string(which) + " returned " +
              std::to_string(result));
    if (id != no_id)
        fault("a refused play_id stored an id");
}

/** own_handle - a handle of this client's alone: a few plays, perhaps a wait, then deinit. */
void own_handle(std::mt19937_64 &rng)
{
    life *l = open_life(rng);
    if (l == nullptr)
        return;
    const int plays = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < plays; i++)
        play_one(l, pick_input(rng), rng, true, false);
    if (rng() % 2)
        wait_idle(l, static_cast<int32_t>(rng() % 300));
    close_life(l);
}

class client
{
  public:
    client(round_state &round, int index) : round_(round)
    {
        std::seed_seq seq{static_cast<uint32_t>(round.seed),
                          static_cast<uint32_t>(round.seed >> 32), static_cast<uint32_t>(index)};
        rng_.seed(seq);
    }

    void run()
    {
        for (int i = 0; i < calls_per_round && !round_.stop.load(); i++) {
            // One draw of the client's stream a call: a call skipped, or one that draws more
            // when the queue is full, leaves the calls after it as they were.
            std::mt19937_64 rng(rng_());
            const auto op = static_cast<client_op>(pick_weighted(op_weights, client_ops, rng));
            slot &s = round_.slots[rng() % slot_count];
            if (op == op_recreate) {
                recreate(s, rng);
                continue;
            }
            if (op == op_own_handle) {
                own_handle(rng);
                continue;
            }
            if (op == op_pause) {
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
                continue;
            }
            if (s.retiring.load())
                continue;
            std::shared_lock<std::shared_mutex> lock(s.mutex);
            if (s.current != nullptr)
                run_op(op, s.current, rng);
        }
    }

  private:
    void run_op(client_op op, life *l, std::mt19937_64 &rng)
    {
        switch (op) {
        case op_play_id:
        case op_play: {
            const bool with_id = op == op_play_id;
            const uint32_t id = play_one(l, pick_input(rng), rng, with_id, false);
            if (id != 0)
                mine_.push_back({l, id});
            else if (round_.full.load() > 0 && rng() % 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(2 + rng() % 8));
            break;
        }
        case op_refused_argument:
            refused_argument(l, rng);
            break;
        case op_clear:
            clear_queue(l);
            break;
        case op_interrupt:
            // Most calls return just as a clip ends: a short wait lets interrupts land within.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
            interrupt_clip(l);
            break;
        case op_get_volume:
            read_volume(l);
            break;
        case op_set_volume:
            write_volume(l, static_cast<int32_t>(rng() % 101));
            break;
        case op_set_bad_volume:
            write_volume(l, rng() % 2 ? 101 + static_cast<int32_t>(rng() % 1000)
                                      : -1 - static_cast<int32_t>(rng() % 1000));
            break;
        case op_volume_range: {
            timed_call call(call_volume_range);
            int32_t max = -1, min = -1;
            if (tazu_m_audio_get_volume_range(l->handle, &max, &min) != 0 || max != 100 || min != 0)
                fault("volume range");
            break;
        }
        case op_valid_volume: {
            timed_call call(call_valid_volume);
            const int32_t v = static_cast<int32_t>(rng() % 131) - 15;
            if (tazu_m_audio_is_valid_volume(v) != (v >= 0 && v <= 100 ? 1 : 0))
                fault("validity of " + std::to_string(v));
            break;
        }
        case op_wait_idle:
            if (wait_idle(l, static_cast<int32_t>(rng() % 300)) == 0)
                expect_mine_ended(l);
            break;
        case op_set_listener: {
            timed_call call(call_set_listener);
            if (tazu_m_audio_set_listener(l->handle, rng() % 2 ? listen_plain : listen_calling_back,
                                          l) != 0)
                fault("set listener failed");
            break;
        }
        case op_set_log_handler: {
            timed_call call(call_set_log_handler);
            if (rng() % 2)
                tazu_m_audio_set_log_handler(on_report, &handled);
            else
                tazu_m_audio_set_log_handler(nullptr, nullptr);
            break;
        }
        default:
            break;
        }
    }

    /** Idle means every ENDED was delivered: so for each request this client had queued. */
    void expect_mine_ended(life *l)
    {
        std::lock_guard<std::mutex> lock(l->mutex);
        for (const auto &[owner, id] : mine_) {
            if (owner == l && l->ended.count(id) == 0)
                fault("wait idle returned 0 before the ENDED of request " + std::to_string(id) +
                      " of handle " + std::to_string(l->number));
        }
        mine_.erase(
            std::remove_if(mine_.begin(), mine_.end(),
                           [l](const std::pair<life *, uint32_t> &m) { return m.first == l; }),
            mine_.end());
    }

    round_state &round_;
    std::mt19937_64 rng_;
    std::vector<std::pair<life *, uint32_t>> mine_; // accepted, not yet seen idle
};

// --- checks after a round ----------------------------------------------------------------------

bool within(const std::vector<span> &spans, int64_t after, int64_t before)
{
    for (const span &s : spans) {
        if (s.ended >= after && s.began <= before)
            return true;
    }
    return false;
}

/** plausible - whether the request could have ended so, given the calls of its round. */
bool plausible(const accepted_request &r, const heard_event &end, bool started, const life &l,
               const std::vector<span> &interrupts)
{
    const uint32_t outcome = end.event.outcome;
    switch (outcome) {
    case TAZU_M_AUDIO_OUTCOME_PLAYED:
        return plays(r.kind) && started;
    case TAZU_M_AUDIO_OUTCOME_INTERRUPTED:
        // The rest of a stopped utterance is dropped so, whatever it holds, before it plays.
        if (r.joined && !started && within(interrupts, std::numeric_limits<int64_t>::min(), end.at))
            return true;
        return plays(r.kind) && within(interrupts, r.began, end.at);
    case TAZU_M_AUDIO_OUTCOME_CLEARED:
        return !started && within(l.clears, r.began, end.at);
    case TAZU_M_AUDIO_OUTCOME_DROPPED:
        return !started && l.deinit_began.load() != 0 && l.deinit_began.load() <= end.at;
    default:
        return outcome == input_rules[r.kind].end && !started;
    }
}

struct round_tally {
    long accepted = 0;
    std::map<uint32_t, long> outcomes;
};

/** check_life - every request of the handle ended once, plausibly; faults for the others. */
void check_life(const life &l, const std::vector<span> &interrupts, round_tally *tally)
{
    const std::string of = " of handle " + std::to_string(l.number);
    std::map<uint32_t, const accepted_request *> by_id;
    std::map<uint32_t, long> unnamed_by_type; // accepted by plain play, by type
    for (const accepted_request &r : l.requests) {
        if (r.id == 0)
            unnamed_by_type[r.type]++;
        else if (!by_id.emplace(r.id, &r).second)
            fault("id " + std::to_string(r.id) + " given twice" + of);
    }
    std::map<uint32_t, const heard_event *> ends;
    std::set<uint32_t> starts;
    for (const heard_event &h : l.events) {
        const tazu_m_audio_event &e = h.event;
        const std::string which = " of request " + std::to_string(e.id) + of;
        if (e.size != sizeof(tazu_m_audio_event))
            fault("event size " + std::to_string(e.size) + which);
        if (e.kind == TAZU_M_AUDIO_EVENT_STARTED) {
            if (e.outcome != TAZU_M_AUDIO_OUTCOME_NONE || e.error != 0)
                fault("STARTED with an outcome" + which);
            if (!starts.insert(e.id).second || ends.count(e.id))
                fault("STARTED twice or after its ENDED" + which);
        } else if (e.kind == TAZU_M_AUDIO_EVENT_ENDED) {
            if (!ends.emplace(e.id, &h).second)
                fault("ENDED twice" + which);
        } else {
            fault("event kind " + std::to_string(e.kind) + which);
        }
    }
    const auto accepted = static_cast<uint32_t>(l.requests.size());
    tally->accepted += accepted;
    for (uint32_t id = 1; id <= accepted; id++) {
        if (ends.count(id) == 0)
            fault("request " + std::to_string(id) + of + " never ended (" +
                  std::to_string(accepted) + " accepted)");
    }
    for (const auto &[id, h] : ends) {
        const tazu_m_audio_event &e = h->event;
        tally->outcomes[e.outcome]++;
        const std::string which = "request " + std::to_string(id) + of;
        if (id == 0 || id > accepted) {
            fault("ENDED of " + which + ", never accepted");
            continue;
        }
        // A refusal and a failed load say why, with a negative errno; every other end, 0.
        const bool says_why = e.outcome == TAZU_M_AUDIO_OUTCOME_REFUSED ||
                              e.outcome == TAZU_M_AUDIO_OUTCOME_LOAD_FAILED;
        if (says_why ? e.error >= 0 : e.error != 0)
            fault(which + " ended " + outcome_name(e.outcome) + " with error " +
                  std::to_string(e.error));
        const auto named = by_id.find(id);
        if (named == by_id.end()) {
            // A plain play's: only good inputs go that way; its type is all that is known.
            if (--unnamed_by_type[e.type] < 0)
                fault(which + " has a type no plain play gave it");
            continue;
        }
        const accepted_request &r = *named->second;
        if (e.type != r.type)
            fault(which + " ended with type " + std::to_string(e.type) + ", queued with " +
                  std::to_string(r.type));
        if (!plausible(r, *h, starts.count(id) != 0, l, interrupts))
            fault(which + " (" + input_rules[r.kind].name +
                  (r.by_listener ? ", by the listener" : "") + ") ended " +
                  outcome_name(e.outcome) +
                  (starts.count(id) ? " after STARTED" : " without STARTED"));
    }
}

// --- resources ---------------------------------------------------------------------------------

/** entries - the names in a folder of /proc, with a link's target after each when asked. */
std::vector<std::string> entries(const char *folder, bool with_target)
{
    std::vector<std::string> names;
    DIR *d = opendir(folder);
    if (d == nullptr)
        return names;
    const int own = dirfd(d);
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || (with_target && atoi(e->d_name) == own))
            continue;
        std::string name = e->d_name;
        if (with_target) {
            char target[512] = {};
            const std::string link = std::string(folder) + "/" + e->d_name;
            if (readlink(link.c_str(), target, sizeof(target) - 1) > 0)
                name += std::string(" -> ") + target;
        }
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

long long heap_in_use()
{
#if defined(TAZU_TEST_SANITIZED)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

struct resources {
    size_t threads = 0;
    std::vector<std::string> fds;
    long long heap = 0;
};

resources take_stock()
{
    return {entries("/proc/self/task", false).size(), entries("/proc/self/fd", true),
            heap_in_use()};
}

/**
 * settled_stock - the stock once the threads of what came before have left /proc: a joined
 * thread may linger there a while (long under an emulator), and one counted here would make
 * every later count look short.
 */
resources settled_stock()
{
    resources stock = take_stock();
    for (int i = 0; i < 100; i++) {
        std::this_thread::sleep_for(20ms);
        const resources again = take_stock();
        if (again.threads == stock.threads)
            return again;
        stock = again;
    }
    return stock;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines)
        text += "  " + l + "\n";
    return text;
}

// --- the watchdog ------------------------------------------------------------------------------

/** Aborts the process, seed first, when a call hangs past its bound; standard error is captured. */
class call_watchdog
{
  public:
    call_watchdog() : thread_([this] { watch(); }) {}
    ~call_watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void set_seed(uint64_t seed) { seed_.store(seed); }

  private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!changed_.wait_for(lock, 100ms, [this] { return done_; })) {
            const int64_t now = now_ns();
            for (const call_slot &s : call_slots) {
                const char *what = s.what.load();
                if (what != nullptr && s.taken.load() &&
                    now - s.began.load() >
                        s.bound.load() + std::chrono::nanoseconds(hang_margin).count())
                    hang(what, now - s.began.load());
            }
        }
    }
    [[noreturn]] void hang(const char *what, int64_t elapsed)
    {
        printf("sequence watchdog: %s still running after %lld ms, seed 0x%016llx\n", what,
               static_cast<long long>(elapsed / 1000000),
               static_cast<unsigned long long>(seed_.load()));
        const int64_t now = now_ns();
        for (const call_slot &s : call_slots) {
            const char *other = s.what.load();
            if (other != nullptr && s.taken.load())
                printf("  in flight: %s for %lld ms\n", other,
                       static_cast<long long>((now - s.began.load()) / 1000000));
        }
        printf("replay: TAZU_SEQUENCE_SEED=0x%016llx TAZU_SEQUENCE_SECONDS=0\n",
               static_cast<unsigned long long>(seed_.load()));
        print_every_stack();
        fflush(stdout);
        abort();
    }
    /**
     * print_every_stack - where each thread of the process waits, for a hang that a seed does
     * not replay: gdb's backtraces when gdb is there (a native build), bounded in time; the
     * kernel's wait channel of each thread in any case.
     */
    static void print_every_stack()
    {
        fflush(stdout);
        char command[256];
        snprintf(command, sizeof(command),
                 "command -v gdb >/dev/null && timeout 60 gdb -p %d -batch -nx "
                 "-ex 'thread apply all bt' 2>/dev/null | awk -f %s",
                 static_cast<int>(getpid()), TAZU_STACK_SUMMARY);
        if (system(command) != 0)
            printf("  (no backtraces)\n");
        for (const std::string &task : entries("/proc/self/task", false)) {
            const std::string at = "/proc/self/task/" + task;
            std::ifstream comm(at + "/comm");
            std::ifstream wchan(at + "/wchan");
            std::string name;
            std::string waits;
            std::getline(comm, name);
            std::getline(wchan, waits);
            printf("  thread %s %s waits in %s\n", task.c_str(), name.c_str(), waits.c_str());
        }
    }

    std::atomic<uint64_t> seed_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// --- the run -----------------------------------------------------------------------------------

struct run_settings {
    uint64_t seed = 0;
    int seconds = 10;
};

/** read_settings - TAZU_SEQUENCE_SEED and _SECONDS, then --seed= and --seconds= arguments. */
run_settings read_settings()
{
    run_settings s;
    std::random_device device;
    s.seed = uint64_t{device()} << 32 ^ device() ^ static_cast<uint64_t>(now_ns());
    if (const char *v = getenv("TAZU_SEQUENCE_SEED"))
        s.seed = strtoull(v, nullptr, 0);
    if (const char *v = getenv("TAZU_SEQUENCE_SECONDS"))
        s.seconds = atoi(v);
    for (const std::string &arg : ::testing::internal::GetArgvs()) {
        if (arg.rfind("--seed=", 0) == 0)
            s.seed = strtoull(arg.c_str() + 7, nullptr, 0);
        else if (arg.rfind("--seconds=", 0) == 0)
            s.seconds = atoi(arg.c_str() + 10);
    }
    return s;
}

class sequence : public vdev::fixture
{
  protected:
    /** warm_up - the first handle's one-time costs (ALSA's configuration, the speech engine). */
    void warm_up()
    {
        round_state round;
        current_round = &round;
        std::mt19937_64 rng(1);
        life *l = open_life(rng);
        ASSERT_NE(l, nullptr);
        tazu_m_audio_set_log_handler(on_report, &handled);
        for (input_kind kind : {input_wav, input_file, input_text, input_garbage,
                                input_missing_file, input_bad_param_text})
            play_one(l, kind, rng, true, false);
        EXPECT_EQ(wait_idle(l, 20000), 0);
        read_volume(l);
        write_volume(l, 50);
        interrupt_clip(l);
        tazu_m_audio_set_log_handler(nullptr, nullptr);
        close_life(l);
        EXPECT_EQ(round.fault_count, 0) << joined(round.faults);
        current_round = nullptr;
    }

    /** Alternates the device between real time and taking frames at once, as queues fill. */
    static void pace(round_state &round, std::mt19937_64 rng)
    {
        bool paced = true;
        while (!round.stop.load()) {
            vdev::set_control(paced ? "pace=1\n" : "pace=0\n");
            paced = !paced;
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(300 + rng() % 900);
            while (!round.stop.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
        }
    }

    /** run_round - the clients over fresh handles, then every handle closed and checked. */
    void run_round(uint64_t seed, round_tally *tally)
    {
        round_state round;
        round.seed = seed;
        current_round = &round;
        std::mt19937_64 rng(seed);
        for (slot &s : round.slots)
            s.current = open_life(rng);

        std::thread pacer(pace, std::ref(round), std::mt19937_64(rng()));
        std::vector<std::thread> clients;
        for (int i = 0; i < client_count; i++)
            clients.emplace_back([&round, i] { client(round, i).run(); });
        for (std::thread &t : clients)
            t.join();
        round.stop.store(true);
        pacer.join();
        // With requests still waiting: those are dropped, the listeners calling back meanwhile.
        for (slot &s : round.slots)
            close_life(s.current);

        for (const std::unique_ptr<life> &l : round.lives)
            check_life(*l, round.interrupts, tally);
        EXPECT_EQ(round.fault_count, 0) << joined(round.faults);
        total_calls += round.calls.load();
        total_full += round.full.load();
        total_refused_closing += round.refused_closing.load();
        total_listener_calls += round.listener_calls.load();
        total_late_waits += round.late_waits.load();
        total_handles += static_cast<long>(round.lives.size());
        current_round = nullptr;
    }

    /** expect_stock - threads and descriptors as before the first round, the heap nearly. */
    void expect_stock(const resources &before)
    {
        resources after = take_stock();
        // A joined thread can linger in /proc for a moment after its join returned.
        for (int i = 0; i < 200 && after.threads != before.threads; i++) {
            std::this_thread::sleep_for(10ms);
            after = take_stock();
        }
        EXPECT_EQ(after.threads, before.threads) << "threads left behind";
        EXPECT_EQ(after.fds, before.fds) << "descriptors before:\n"
                                         << joined(before.fds) << "after:\n"
                                         << joined(after.fds);
        EXPECT_LE(after.heap - before.heap, heap_tolerance)
            << "heap in use grew from " << before.heap << " to " << after.heap << " bytes";
        heap_growth = std::max(heap_growth, after.heap - before.heap);
    }

    void print_summary(const run_settings &settings, int rounds, double seconds,
                       const round_tally &tally)
    {
        printf("sequence: seed 0x%016llx, %d rounds in %.1f s: %ld calls, %ld handles, %ld "
               "requests accepted, %ld refused as the queue was full, %ld refused while closing, "
               "%ld listener calls back, %ld reports to the handler\n",
               static_cast<unsigned long long>(settings.seed), rounds, seconds, total_calls,
               total_handles, tally.accepted, total_full, total_refused_closing,
               total_listener_calls, handled.reports.load());
        std::string ends;
        for (const auto &[outcome, count] : tally.outcomes)
            ends += std::string(ends.empty() ? "" : ", ") + outcome_name(outcome) + " " +
                    std::to_string(count);
        printf("sequence: ended %s; heap growth at most %lld bytes\n", ends.c_str(), heap_growth);
        std::string longest;
        for (int k = 0; k < call_kinds; k++) {
            if (call_counts[k].load() > 0)
                longest += std::string(longest.empty() ? "" : ", ") + call_rules[k].name + " " +
                           std::to_string(longest_ns[k].load() / 1000000) + " ms";
        }
        printf("sequence: longest calls: %s; %ld waits for idleness past their timeout by more "
               "than %lld ms\n",
               longest.c_str(), total_late_waits, static_cast<long long>(quick_bound.count()));
        fflush(stdout);
    }

    long total_calls = 0, total_full = 0, total_refused_closing = 0, total_listener_calls = 0;
    long total_handles = 0, total_late_waits = 0;
    long long heap_growth = 0;
};

TEST_F(sequence, every_request_ends_once_every_call_returns_in_time_and_nothing_is_left_behind)
{
    const run_settings settings = read_settings();
    printf("sequence: seed 0x%016llx, %d s (replay: TAZU_SEQUENCE_SEED=0x%016llx)\n",
           static_cast<unsigned long long>(settings.seed), settings.seconds,
           static_cast<unsigned long long>(settings.seed));
    fflush(stdout);
    ASSERT_NO_FATAL_FAILURE(make_input_files());
    tazu_test::stderr_capture capture; // the reports the bad inputs cause
    call_watchdog dog;
    ASSERT_NO_FATAL_FAILURE(warm_up());
    const resources before = settled_stock();

    std::mt19937_64 seeds(settings.seed);
    round_tally tally;
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    do {
        const uint64_t seed = rounds == 0 ? settings.seed : seeds();
        dog.set_seed(seed);
        {
            SCOPED_TRACE(testing::Message()
                         << "round " << rounds << ", replay: TAZU_SEQUENCE_SEED=0x" << std::hex
                         << seed << " TAZU_SEQUENCE_SECONDS=0");
            run_round(seed, &tally);
        }
        rounds++;
        expect_stock(before);
        if (HasFailure()) {
            printf("sequence: round %d failed, replay: TAZU_SEQUENCE_SEED=0x%016llx "
                   "TAZU_SEQUENCE_SECONDS=0\n",
                   rounds - 1, static_cast<unsigned long long>(seed));
            break;
        }
    } while (std::chrono::steady_clock::now() - start < std::chrono::seconds(settings.seconds));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tazu_m_audio_set_log_handler(nullptr, nullptr);
    const std::string log = capture.stop();

    EXPECT_EQ(handled.malformed.load(), 0) << "reports handed over without step, line or line end";
    for (const tazu_test::report &r : tazu_test::split_reports(log))
        EXPECT_NE(r.step, "events_push") << r.message; // an event lost
    print_summary(settings, rounds, seconds, tally);
}

} // namespace
