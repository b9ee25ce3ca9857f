// Concurrency stress: client threads call every operation at random over a few handles, which are
// torn down and made anew while the others play, on a device that is paced part of the time.
// Afterwards every accepted request must have left its queue exactly once, taken by the worker,
// dropped by a clear or freed by deinit, and every request taken must be one recording of the
// virtual device with exactly its samples. A watchdog aborts the process if the run stops moving.
//
// TAZU_STRESS_SECONDS sets the length of the run (default 30). The paced device, not the CPU,
// sets the pace, so ThreadSanitizer gets through about as many operations as a plain build.
#include "device_fixture.h"
#include "queue_probe.h"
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace
{

constexpr int client_count = 8;
constexpr int handle_count = 3;
constexpr uint32_t chunk_frames = 256; // buffer_size: the frames of every write
constexpr uint32_t period_frames = 64;

// A WAV request is named by its sample rate, which the device records even for a clip stopped
// before its first chunk: request n plays at rate_min + (n * rate_step) mod rate_span, a
// one-to-one map onto every rate the device offers. Speech comes at 22050 Hz, which no WAV
// request uses.
constexpr uint64_t rate_min = 8000;
constexpr uint64_t rate_span = 192000 - 8000 + 1;
constexpr uint64_t rate_step = 7919; // prime, and no factor of rate_span (37 x 4973)
constexpr unsigned speech_rate = 22050;

// A text request is named by the blanks after its word: spaces and tabs spell its number in
// binary, which the engine does not speak, so the spoken text stays short whatever the number.
// Its declared length runs past the string, which the queue copies only up to its terminator.
constexpr int32_t text_len_excess = 16;
constexpr char spoken_text[] = "ok";
constexpr size_t text_name_bits = 32;
constexpr uint64_t text_key = uint64_t{1} << 40; // keys of text requests: text_key + number

/** text_of - the text of text request n: the word, then n in blanks, most significant first. */
std::string text_of(uint64_t n)
{
    std::string text = spoken_text;
    for (size_t bit = text_name_bits; bit-- > 0;)
        text += (n >> bit & 1) != 0 ? '\t' : ' ';
    return text;
}

/** number_of_text - the number a text_of string spells, or -1 when it is no such string. */
int64_t number_of_text(const char *text, int32_t len)
{
    const size_t word = sizeof(spoken_text) - 1;
    if (len != static_cast<int32_t>(word + text_name_bits + 1) || strncmp(text, spoken_text, word))
        return -1;
    int64_t n = 0;
    for (size_t i = 0; i < text_name_bits; i++)
        n = n << 1 | (text[word + i] == '\t' ? 1 : 0);
    return n;
}

constexpr auto stall_limit = 90s; // no operation finished for this long: a deadlock

/** inverse_mod - b with a * b = 1 (mod m), for coprime a and m. */
constexpr uint64_t inverse_mod(uint64_t a, uint64_t m)
{
    int64_t t = 0, new_t = 1;
    int64_t r = static_cast<int64_t>(m), new_r = static_cast<int64_t>(a);
    while (new_r != 0) {
        const int64_t q = r / new_r;
        const int64_t t2 = t - q * new_t;
        t = new_t;
        new_t = t2;
        const int64_t r2 = r - q * new_r;
        r = new_r;
        new_r = r2;
    }
    return static_cast<uint64_t>(t < 0 ? t + static_cast<int64_t>(m) : t);
}
constexpr uint64_t rate_step_inverse = inverse_mod(rate_step, rate_span);
static_assert(rate_step * rate_step_inverse % rate_span == 1, "the rate map is one-to-one");

unsigned rate_of(uint64_t id)
{
    return static_cast<unsigned>(rate_min + id * rate_step % rate_span);
}

uint64_t id_of_rate(unsigned rate)
{
    return (rate - rate_min) * rate_step_inverse % rate_span;
}

/** mix - a well-spread 64-bit hash, so that every request's clip is its own. */
uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// One sample format of the WAV requests, with its layout at the device.
struct format_plan {
    const char *name; // as the device records it
    uint16_t bits;
    uint16_t block_align;
    uint32_t file_bytes;   // bytes of a sample in the WAV data
    uint32_t device_bytes; // bytes of a sample as the device reads it
    uint8_t silence;
};
constexpr format_plan formats[] = {
    {"U8", 8, 1, 1, 1, 0x80},    {"S16_LE", 16, 2, 2, 2, 0}, {"S24_3LE", 24, 3, 3, 3, 0},
    {"S24_3LE", 24, 6, 3, 3, 0}, {"S32_LE", 32, 4, 4, 4, 0},
};

// Everything about WAV request id follows from the id alone.
struct clip_plan {
    const format_plan *format;
    uint32_t frames; // 0 to six chunks
    uint32_t extra;  // bytes of an incomplete last sample
    unsigned rate;
};

clip_plan plan_of(uint64_t id)
{
    const uint64_t h = mix(id);
    const format_plan *f = &formats[h % 5];
    return {f, static_cast<uint32_t>((h >> 8) % (6 * chunk_frames + 1)),
            static_cast<uint32_t>((h >> 24) % f->file_bytes), rate_of(id)};
}

std::vector<uint8_t> samples_of(uint64_t id, const clip_plan &plan)
{
    std::vector<uint8_t> bytes(plan.frames * plan.format->file_bytes + plan.extra);
    uint64_t x = mix(id ^ 0x5555);
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i % 8 == 0)
            x = mix(x);
        bytes[i] = static_cast<uint8_t>(x >> (8 * (i % 8)));
    }
    return bytes;
}

/** The bytes the device must receive for a clip played to its end: whole chunks, padded. */
std::vector<uint8_t> device_bytes_of(const clip_plan &plan, const std::vector<uint8_t> &samples)
{
    const format_plan &f = *plan.format;
    const size_t per_chunk = size_t{chunk_frames} * f.file_bytes;
    const size_t chunks = std::max<size_t>(1, (samples.size() + per_chunk - 1) / per_chunk);
    std::vector<uint8_t> out(chunks * chunk_frames * f.device_bytes, f.silence);
    for (uint32_t i = 0; i < plan.frames; i++) {
        const uint8_t *in = &samples[i * f.file_bytes];
        uint8_t *to = &out[i * f.device_bytes];
        memcpy(to, in, f.file_bytes);
        if (f.device_bytes == 4 && f.file_bytes == 3)
            to[3] = (in[2] & 0x80) ? 0xff : 0x00;
    }
    return out;
}

/** The bytes of a WAV request: a RIFF/WAVE image of the plan's samples. */
std::vector<uint8_t> wav_of(uint64_t id)
{
    const clip_plan plan = plan_of(id);
    return make_wav(samples_of(id, plan), plan.format->bits, plan.rate, plan.format->block_align);
}

/** key_of - the key of the request a queued buffer belongs to, or 0 when it names none. */
uint64_t key_of(uint32_t type, const uint8_t *data, int32_t len)
{
    const char *text = reinterpret_cast<const char *>(data);
    switch (type) {
    case AUDIO_PLAY_TYPE_FILE: {
        const char *name = strrchr(text, '/');
        unsigned long long id = 0;
        return name && sscanf(name, "/r%llu.wav", &id) == 1 ? id + 1 : 0;
    }
    case AUDIO_PLAY_TYPE_TEXT: {
        const int64_t n = number_of_text(text, len);
        return n < 0 ? 0 : text_key + static_cast<uint64_t>(n);
    }
    case AUDIO_PLAY_TYPE_WAV_DATA: {
        if (len < 29)
            return 0;
        const unsigned rate = data[24] | data[25] << 8 | data[26] << 16 | unsigned{data[27]} << 24;
        return id_of_rate(rate) + 1;
    }
    default:
        return 0;
    }
}

// What happened to every request, filled by the clients and by the queue probe.
struct ledger {
    std::mutex mutex;
    std::map<uint64_t, uint32_t> accepted;  // key -> type
    std::map<uint64_t, int> exits[3];       // by queue_probe::exit_kind: key -> times
    std::map<uint64_t, uint32_t> exit_type; // key -> type seen as it left
    long unnamed = 0;                       // buffers that named no request
};
ledger book;

void on_queue_exit(queue_probe::exit_kind kind, uint32_t type, const uint8_t *data, int32_t len)
{
    const uint64_t key = key_of(type, data, len);
    std::lock_guard<std::mutex> lock(book.mutex);
    if (key == 0) {
        book.unnamed++;
        return;
    }
    book.exits[static_cast<int>(kind)][key]++;
    book.exit_type[key] = type;
}

// A handle that clients borrow, and that one of them may retire and make anew meanwhile.
struct slot {
    std::mutex mutex;
    std::condition_variable released;
    audio_handle *handle = nullptr;
    int users = 0;
    bool retiring = false;
};

// Operation counts of a run.
enum op {
    op_play_bytes,
    op_play_file,
    op_play_text,
    op_clear,
    op_interrupt,
    op_get_volume,
    op_set_volume,
    op_set_bad_volume,
    op_range,
    op_valid,
    op_recreate,
    op_count
};
constexpr const char *op_names[op_count] = {
    "play bytes",   "play file",  "play text",      "clear",
    "interrupt",    "get volume", "set volume",     "set an invalid volume",
    "volume range", "validity",   "recreate handle"};
// Relative frequencies; recreating a handle is rare, it waits for the clip in hand.
constexpr int op_weights[op_count] = {30, 15, 3, 1, 4, 8, 8, 2, 8, 8, 0};
constexpr int recreate_one_in = 400;

class stress : public vdev::fixture
{
  protected:
    void SetUp() override
    {
        vdev::fixture::SetUp();
        const char *env = getenv("TAZU_STRESS_SECONDS");
        if (env != nullptr && atoi(env) > 0)
            seconds = atoi(env);
        queue_probe::observe(on_queue_exit);
    }
    void TearDown() override { queue_probe::observe(nullptr); }

    /** Borrow slot s's handle, or null while it is being made anew. */
    audio_handle *borrow(slot &s)
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.retiring || s.handle == nullptr)
            return nullptr;
        s.users++;
        return s.handle;
    }
    void give_back(slot &s)
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (--s.users == 0)
            s.released.notify_all();
    }
    /** Once nobody uses the slot's handle: deinit it, dropping what waits, and make a new one. */
    void recreate(slot &s)
    {
        audio_handle *old;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            if (s.retiring)
                return;
            s.retiring = true;
            s.released.wait(lock, [&] { return s.users == 0; });
            old = s.handle;
        }
        tazu_m_audio_deinit(old);
        const audio_base_option_config config = device_config(chunk_frames, period_frames);
        audio_handle *fresh = tazu_m_audio_init(&config);
        if (fresh == nullptr)
            fault("init failed while recreating a handle");
        std::lock_guard<std::mutex> lock(s.mutex);
        s.handle = fresh;
        s.retiring = false;
        counts[op_recreate]++;
    }

    /** Note an unexpected outcome; the first few are kept for the failure message. */
    void fault(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(faults_mutex);
        if (faults.size() < 20)
            faults.push_back(what);
        fault_count++;
    }

    int32_t play_wav(audio_handle *h, uint32_t type)
    {
        const uint64_t id = next_wav++;
        if (rate_of(id) == speech_rate || id >= rate_span)
            return 1; // not a request: the rate is speech's, or every rate has been used
        const std::vector<uint8_t> wav = wav_of(id);
        std::string path;
        audio_play_request request{type, wav.data(), static_cast<int32_t>(wav.size()), 0};
        if (type == AUDIO_PLAY_TYPE_FILE) {
            path = vdev::dir() + "/r" + std::to_string(id) + ".wav";
            FILE *f = fopen(path.c_str(), "wb");
            if (f == nullptr || fwrite(wav.data(), 1, wav.size(), f) != wav.size()) {
                fault("cannot write " + path);
                if (f)
                    fclose(f);
                return 1;
            }
            fclose(f);
            request.data = path.c_str();
            request.len = static_cast<int32_t>(path.size());
        }
        const int32_t result = tazu_m_audio_play(h, &request);
        if (result == 0) {
            std::lock_guard<std::mutex> lock(book.mutex);
            book.accepted[id + 1] = type;
        }
        return result;
    }

    int32_t play_text(audio_handle *h)
    {
        const uint64_t n = next_text++;
        const std::string text = text_of(n);
        const audio_play_request request{AUDIO_PLAY_TYPE_TEXT, text.c_str(),
                                         static_cast<int32_t>(text.size()) + text_len_excess,
                                         TTS_PARAM_RATE_PERCENT(250)};
        const int32_t result = tazu_m_audio_play(h, &request);
        if (result == 0) {
            std::lock_guard<std::mutex> lock(book.mutex);
            book.accepted[text_key + n] = AUDIO_PLAY_TYPE_TEXT;
        }
        return result;
    }

    void check_play(const char *what, int32_t result, std::mt19937 &rng)
    {
        if (result == -2) {
            full++;
            // The queue is full: give the worker a moment rather than flood the log.
            std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 2000));
        } else if (result != 0 && result != 1) {
            fault(std::string(what) + " returned " + std::to_string(result));
        }
    }

    void run_op(int op, audio_handle *h, std::mt19937 &rng)
    {
        switch (op) {
        case op_play_bytes:
            check_play("play bytes", play_wav(h, AUDIO_PLAY_TYPE_WAV_DATA), rng);
            break;
        case op_play_file:
            check_play("play file", play_wav(h, AUDIO_PLAY_TYPE_FILE), rng);
            break;
        case op_play_text:
            check_play("play text", play_text(h), rng);
            break;
        case op_clear: {
            queue_probe::clearing clearing;
            if (tazu_m_audio_clear_play_cache(h) != 0)
                fault("clear failed");
            break;
        }
        case op_interrupt:
            // A client's previous call often returned just as a clip ended; waiting a little
            // first lets interrupts land anywhere within clips.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
            if (tazu_m_audio_playing_interrupt(h) != 0)
                fault("interrupt failed");
            break;
        case op_get_volume: {
            const int32_t v = tazu_m_audio_get_volume(h);
            if (v < 0 || v > 100)
                fault("get volume returned " + std::to_string(v));
            break;
        }
        case op_set_volume:
            if (tazu_m_audio_set_volume(h, static_cast<int32_t>(rng() % 101)) != 0)
                fault("a valid volume was refused");
            break;
        case op_set_bad_volume: {
            const int32_t bad = rng() % 2 ? 101 + static_cast<int32_t>(rng() % 1000)
                                          : -1 - static_cast<int32_t>(rng() % 1000);
            if (tazu_m_audio_set_volume(h, bad) != -1)
                fault("volume " + std::to_string(bad) + " was applied");
            break;
        }
        case op_range: {
            int32_t max = -1, min = -1;
            if (tazu_m_audio_get_volume_range(h, &max, &min) != 0 || max != 100 || min != 0)
                fault("volume range");
            break;
        }
        case op_valid: {
            const int32_t v = static_cast<int32_t>(rng() % 131) - 15;
            if (tazu_m_audio_is_valid_volume(v) != (v >= 0 && v <= 100 ? 1 : 0))
                fault("validity of " + std::to_string(v));
            if (v < 0 || v > 100)
                invalid_checked++;
            break;
        }
        default:
            break;
        }
        if (op == op_set_bad_volume)
            bad_volumes++;
    }

    void client(int index)
    {
        std::mt19937 rng(static_cast<unsigned>(index * 7919 + 1));
        int total_weight = 0;
        for (int w : op_weights)
            total_weight += w;
        while (!stop.load()) {
            slot &s = slots[rng() % handle_count];
            if (rng() % recreate_one_in == 0) {
                doing[index] = op_names[op_recreate];
                const auto began = steady::now();
                recreate(s);
                busy_ns[op_recreate] +=
                    std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - began)
                        .count();
                progress++;
                continue;
            }
            int pick = static_cast<int>(rng() % static_cast<unsigned>(total_weight));
            int op = 0;
            while (pick >= op_weights[op])
                pick -= op_weights[op++];
            audio_handle *h = borrow(s);
            if (h == nullptr)
                continue;
            doing[index] = op_names[op];
            const auto began = steady::now();
            run_op(op, h, rng);
            busy_ns[op] +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - began).count();
            doing[index] = "nothing";
            give_back(s);
            counts[op]++;
            progress++;
        }
    }

    /** Alternates the device between real-time pacing and taking frames at once. */
    void pacer()
    {
        bool paced = true;
        while (!stop.load()) {
            vdev::set_control(paced ? "pace=1\n" : "pace=0\n");
            paced = !paced;
            std::unique_lock<std::mutex> lock(stop_mutex);
            stop_changed.wait_for(lock, 1500ms, [&] { return stop.load(); });
        }
    }

    /** Aborts the process, naming what every client is doing, once nothing moves any more. */
    void watchdog(steady::time_point hard_deadline)
    {
        long seen = -1;
        auto moved = steady::now();
        std::unique_lock<std::mutex> lock(stop_mutex);
        while (!finished) {
            stop_changed.wait_for(lock, 1s);
            const long now_progress = progress.load();
            const auto now = steady::now();
            if (now_progress != seen) {
                seen = now_progress;
                moved = now;
            }
            if (now - moved < stall_limit && now < hard_deadline)
                continue;
            // Standard error is being captured: the verdict goes to standard output.
            printf("stress watchdog: %s; after %ld operations the clients are at:\n",
                   now >= hard_deadline ? "the run overran its time" : "no operation finished",
                   now_progress);
            for (int i = 0; i < client_count; i++)
                printf("  client %d: %s\n", i, doing[i].load());
            printf("  final phase: %s\n", final_step.load());
            fflush(stdout);
            abort();
        }
    }

    /** open_handles - one handle per slot, on the device the clients share. */
    void open_handles()
    {
        const audio_base_option_config config = device_config(chunk_frames, period_frames);
        for (slot &s : slots) {
            s.handle = tazu_m_audio_init(&config);
            ASSERT_NE(s.handle, nullptr);
        }
    }

    /**
     * run_clients - the clients and the pacer for the length of the run; halfway, one handle is
     * made anew while the others play, however the dice fall.
     */
    void run_clients()
    {
        std::thread pacing([this] { pacer(); });
        std::vector<std::thread> clients;
        for (int i = 0; i < client_count; i++)
            clients.emplace_back([this, i] { client(i); });

        std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
        recreate(slots[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
        {
            std::lock_guard<std::mutex> lock(stop_mutex);
            stop = true;
        }
        stop_changed.notify_all();
        final_step = "joining the clients";
        for (std::thread &t : clients)
            t.join();
        pacing.join();
    }

    /** deinit_every_handle - with requests still waiting: they are dropped, and accounted so. */
    void deinit_every_handle()
    {
        final_step = "deinit of every handle";
        for (slot &s : slots) {
            tazu_m_audio_deinit(s.handle);
            s.handle = nullptr;
            progress++;
        }
    }

    /** stop_watchdog - the run is over: let the watchdog go and wait for it. */
    void stop_watchdog(std::thread &dog)
    {
        {
            std::lock_guard<std::mutex> lock(stop_mutex);
            finished = true;
        }
        stop_changed.notify_all();
        dog.join();
    }

    void expect_no_faults()
    {
        EXPECT_EQ(fault_count.load(), 0) << [&] {
            std::string text;
            for (const std::string &f : faults)
                text += "  " + f + "\n";
            return text;
        }();
    }

    // How the accepted requests left their queues.
    struct queue_exits {
        long taken = 0, cleared = 0, dropped = 0;
        std::map<uint64_t, bool> taken_wav; // key -> recorded yet
        long taken_text = 0;
    };

    /** expect_every_request_left_once - every accepted request left its queue exactly once. */
    queue_exits expect_every_request_left_once()
    {
        queue_exits q;
        long lost = 0, twice = 0, phantom = 0;
        for (const auto &[key, type] : book.accepted) {
            int exits = 0;
            for (int k = 0; k < 3; k++) {
                auto it = book.exits[k].find(key);
                if (it == book.exits[k].end())
                    continue;
                exits += it->second;
                if (k == static_cast<int>(queue_probe::exit_kind::taken)) {
                    q.taken++;
                    if (type == AUDIO_PLAY_TYPE_TEXT)
                        q.taken_text++;
                    else
                        q.taken_wav[key] = false;
                }
                q.cleared += k == static_cast<int>(queue_probe::exit_kind::cleared);
                q.dropped += k == static_cast<int>(queue_probe::exit_kind::dropped);
            }
            lost += exits == 0;
            twice += exits > 1;
            if (book.exit_type.count(key) && book.exit_type[key] != type)
                ADD_FAILURE() << "request " << key << " changed its type in the queue";
        }
        for (int k = 0; k < 3; k++) {
            for (const auto &entry : book.exits[k])
                phantom += book.accepted.count(entry.first) == 0;
        }
        EXPECT_EQ(lost, 0) << "accepted requests that never left their queue";
        EXPECT_EQ(twice, 0) << "requests that left a queue more than once";
        EXPECT_EQ(phantom, 0) << "requests that left a queue without having been accepted";
        EXPECT_EQ(book.unnamed, 0) << "queued buffers that belong to no request";
        EXPECT_EQ(static_cast<long>(book.accepted.size()), q.taken + q.cleared + q.dropped);
        return q;
    }

    // What the device recorded.
    struct recording_counts {
        long recordings = 0, speech = 0, interrupted = 0;
    };

    /**
     * expect_one_recording_per_request_taken - each holding exactly its samples; a clip
     * interrupted holds its samples up to the cut exactly as they were to be played, then at
     * most one chunk more: the fade of its next samples and silence.
     */
    recording_counts expect_one_recording_per_request_taken(queue_exits *q)
    {
        recording_counts r;
        long strays = 0, wrong = 0;
        for (int n = 1;; n++) {
            const std::optional<vdev::clip> c = vdev::wait_clip(n, 0ms);
            if (!c)
                break;
            r.recordings++;
            if (c->rate == speech_rate) {
                r.speech++;
                EXPECT_EQ(c->format, "S16_LE") << "clip " << n;
                r.interrupted += !c->drained;
                continue;
            }
            const uint64_t id = id_of_rate(c->rate);
            auto it = q->taken_wav.find(id + 1);
            if (it == q->taken_wav.end() || it->second) {
                strays++;
                continue;
            }
            it->second = true;
            const clip_plan plan = plan_of(id);
            const std::vector<uint8_t> full_clip = device_bytes_of(plan, samples_of(id, plan));
            const size_t chunk_bytes = size_t{chunk_frames} * plan.format->device_bytes;
            bool ok = c->format == plan.format->name && c->hw_params == 1 && c->wav_ok;
            if (c->drained) {
                ok = ok && c->data == full_clip;
            } else {
                r.interrupted++;
                const size_t device_bytes = plan.format->device_bytes;
                const size_t same =
                    static_cast<size_t>(std::mismatch(c->data.begin(), c->data.end(),
                                                      full_clip.begin(), full_clip.end())
                                            .first -
                                        c->data.begin());
                ok = ok && c->data.size() % device_bytes == 0 &&
                     c->data.size() - same <= chunk_bytes &&
                     same / device_bytes * device_bytes <= full_clip.size();
            }
            if (!ok && wrong++ < 5)
                ADD_FAILURE() << "clip " << n << " of request " << id << " (" << plan.format->name
                              << ", " << plan.frames
                              << " frames) is not what it was to play: " << c->format << ", "
                              << c->data.size() << " bytes, drained " << c->drained;
        }
        long unrecorded = 0;
        for (const auto &entry : q->taken_wav)
            unrecorded += !entry.second;
        EXPECT_EQ(strays, 0) << "recordings of no request taken, or a second one of a request";
        EXPECT_EQ(unrecorded, 0) << "requests taken that never reached the device";
        EXPECT_EQ(r.speech, q->taken_text) << "spoken clips against text requests taken";
        EXPECT_EQ(wrong, 0);
        return r;
    }

    /** expect_only_client_refusals - the log holds the refusals the clients caused, once each. */
    void expect_only_client_refusals(const std::string &log)
    {
        std::map<std::string, long> reports;
        for (const tazu_test::report &r : tazu_test::split_reports(log))
            reports[r.step + ": " + r.message]++;
        const std::map<std::string, long> expected_reports = {
            {"tazu_m_audio_play: 播放队列堆积音频超出了20个音频, 稍后进行播放\n", full.load()},
            {"audio_set_volume: set volume is vali\n", bad_volumes.load()},
            {"tazu_m_audio_set_volume: audio set volume failed\n", bad_volumes.load()},
            {"tazu_m_audio_is_valid_volume: invalid param\n", invalid_checked.load()},
        };
        for (const auto &[text, count] : reports) {
            auto it = expected_reports.find(text);
            EXPECT_EQ(count, it == expected_reports.end() ? 0 : it->second) << text;
        }
        for (const auto &[text, count] : expected_reports)
            EXPECT_EQ(reports.count(text) ? reports[text] : 0, count) << text;
    }

    /** print_summary - what the run did, by operation, and where the requests went. */
    void print_summary(double elapsed, const queue_exits &q, const recording_counts &r)
    {
        long operations = 0;
        std::string breakdown;
        for (int i = 0; i < op_count; i++) {
            operations += counts[i].load();
            breakdown +=
                std::string(i ? ", " : "") + op_names[i] + " " + std::to_string(counts[i].load());
            if (counts[i].load() > 0)
                breakdown +=
                    " (" + std::to_string(busy_ns[i].load() / counts[i].load() / 1000) + " us)";
        }
        printf("stress: %d s, %.1f s with teardown, %d clients over %d handles: %ld operations "
               "(%s); %ld refused as the queue was full\n",
               seconds, elapsed, client_count, handle_count, operations, breakdown.c_str(),
               full.load());
        printf("stress: %zu requests accepted = %ld taken + %ld cleared + %ld dropped by deinit; "
               "%ld recordings (%ld spoken, %ld interrupted)\n",
               book.accepted.size(), q.taken, q.cleared, q.dropped, r.recordings, r.speech,
               r.interrupted);
    }

    int seconds = 30;
    slot slots[handle_count];
    std::atomic<bool> stop{false};
    bool finished = false; // guarded by stop_mutex
    std::mutex stop_mutex;
    std::condition_variable stop_changed;
    std::atomic<long> progress{0};
    std::array<std::atomic<const char *>, client_count> doing{};
    std::atomic<const char *> final_step{"not reached"};
    std::atomic<uint64_t> next_wav{0};
    std::atomic<uint64_t> next_text{0};
    std::array<std::atomic<long>, op_count> counts{};
    std::array<std::atomic<long long>, op_count> busy_ns{};
    std::atomic<long> full{0}, bad_volumes{0}, invalid_checked{0}, fault_count{0};
    std::mutex faults_mutex;
    std::vector<std::string> faults;
};

TEST_F(stress, every_accepted_request_is_played_cleared_or_dropped_and_nothing_hangs)
{
    for (auto &d : doing)
        d = "nothing";
    const auto start = steady::now();
    const auto hard_deadline = start + std::chrono::seconds(seconds) + 180s;
    std::thread dog([this, hard_deadline] { watchdog(hard_deadline); });

    tazu_test::stderr_capture capture;
    ASSERT_NO_FATAL_FAILURE(open_handles());
    run_clients();
    deinit_every_handle();
    const double elapsed = std::chrono::duration<double>(steady::now() - start).count();
    const std::string log = capture.stop();
    stop_watchdog(dog);

    expect_no_faults();
    queue_exits q = expect_every_request_left_once();
    const recording_counts r = expect_one_recording_per_request_taken(&q);
    expect_only_client_refusals(log);
    print_summary(elapsed, q, r);
    EXPECT_GT(q.taken, 0);
    EXPECT_GT(counts[op_recreate].load(), 0);
    // The ledger is only as good as the probe: every deinit destroyed its queue through it.
    const queue_probe::wrapper_calls calls = queue_probe::calls();
    EXPECT_GT(calls.del, 0);
    EXPECT_GE(calls.destroy, handle_count + counts[op_recreate].load());
}

} // namespace
