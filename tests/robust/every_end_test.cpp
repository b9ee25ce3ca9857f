// Every accepted request ends exactly once, and no wait of the library is longer than its own
// bound, however the machine, the listener or the storage behaves: a listener that falls far
// behind, an utterance of pieces without a frame, a NOW request of a third format while a joined
// clip waits for the device, a file whose read stalls, a file whose reader cannot start. Each
// case provokes its fault on purpose (read_fault.h stalls reads and fails thread creation), so
// it fails on any machine where the promise is broken, not by luck on a slow one.
#include "device_fixture.h"
#include "read_fault.h"
#include "stderr_capture.h"
#include "watchdog.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

namespace
{

constexpr uint32_t rate = 16000;

/** Every event of a handle, stamped with when the listener had it. */
class listener_log
{
  public:
    struct entry {
        tazu_m_audio_event event;
        long long ns;
    };

    /** The listener's first call sleeps this long before it records anything. */
    void sleep_first(std::chrono::milliseconds ms) { first_sleep_ms_.store(ms.count()); }
    /** When the first call came back from its sleep (0: not yet). */
    long long woke_ns() const { return woke_ns_.load(); }

    static void on_event(void *user, const tazu_m_audio_event *event)
    {
        auto *self = static_cast<listener_log *>(user);
        if (const long ms = self->first_sleep_ms_.exchange(0); ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            self->woke_ns_.store(vdev::now_ns());
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->entries_.push_back(entry{*event, vdev::now_ns()});
        self->changed_.notify_all();
    }

    /** When id's event of kind came, waiting up to timeout for it; 0 when it never did. */
    long long wait_for(uint32_t id, uint32_t kind, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        long long at = 0;
        changed_.wait_for(lock, timeout, [&] {
            for (const entry &e : entries_) {
                if (e.event.id == id && e.event.kind == kind)
                    at = e.ns;
            }
            return at != 0;
        });
        return at;
    }

    /**
     * How each of ids ended; a fault for an id that did not end exactly once, or whose STARTED
     * came after its ENDED or twice.
     */
    std::map<uint32_t, tazu_m_audio_event> ends_of(const std::vector<uint32_t> &ids)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<uint32_t, tazu_m_audio_event> ends;
        for (uint32_t id : ids) {
            int started = 0;
            int ended = 0;
            for (const entry &e : entries_) {
                if (e.event.id != id)
                    continue;
                if (e.event.kind == TAZU_M_AUDIO_EVENT_STARTED) {
                    EXPECT_EQ(ended, 0) << "request " << id << " started after it ended";
                    started++;
                } else {
                    ends[id] = e.event;
                    ended++;
                }
            }
            EXPECT_EQ(ended, 1) << "request " << id << " ended " << ended << " times";
            EXPECT_LE(started, 1) << "request " << id << " started " << started << " times";
        }
        return ends;
    }

    /** Of ids, those that have ended, in the order their ENDED came. */
    std::vector<uint32_t> end_order(const std::vector<uint32_t> &ids)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint32_t> order;
        for (const entry &e : entries_) {
            if (e.event.kind == TAZU_M_AUDIO_EVENT_ENDED &&
                std::find(ids.begin(), ids.end(), e.event.id) != ids.end())
                order.push_back(e.event.id);
        }
        return order;
    }

    /** Where id's event of kind is among all the events heard; -1 when it never came. */
    long place_of(uint32_t id, uint32_t kind)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < entries_.size(); i++) {
            if (entries_[i].event.id == id && entries_[i].event.kind == kind)
                return static_cast<long>(i);
        }
        return -1;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<entry> entries_;
    std::atomic<long> first_sleep_ms_{0};
    std::atomic<long long> woke_ns_{0};
};

/** Threads of this process named name (as prctl sets it). */
int threads_named(const std::string &name)
{
    int n = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            n++;
    }
    closedir(tasks);
    return n;
}

/** Wait up to timeout until no thread is named name; whether none is. */
bool no_thread_named(const std::string &name, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (threads_named(name) != 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

/** A file of its own in a fresh temporary folder, removed with it. */
class scratch_file
{
  public:
    explicit scratch_file(const bytes &content)
    {
        char folder[] = "/tmp/tazu_every_end.XXXXXX";
        if (mkdtemp(folder) == nullptr)
            ADD_FAILURE() << "no temporary folder";
        folder_ = folder;
        path_ = folder_ + "/clip.wav";
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char *>(content.data()),
                  static_cast<std::streamsize>(content.size()));
        if (!out)
            ADD_FAILURE() << "cannot write " << path_;
    }
    ~scratch_file()
    {
        unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
    scratch_file(const scratch_file &) = delete;
    scratch_file &operator=(const scratch_file &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string folder_;
    std::string path_;
};

// A file this large is played as it is read, by a reader thread of its own: 1.5 MiB of 16-bit
// samples, 49 s at 16 kHz or 98 s at 8 kHz.
bytes streamed_wav(uint32_t at = rate)
{
    return make_wav(pattern(3 * 512 * 1024), 16, at);
}

class every_end : public device_test
{
  protected:
    void start(const audio_base_option_config &config = device_config())
    {
        ASSERT_NO_FATAL_FAILURE(open(config));
        ASSERT_EQ(tazu_m_audio_set_listener(handle, listener_log::on_event, &log), 0);
    }
    /** A second handle on the same device, quietly: the caller deinits it. */
    static audio_handle *second_handle()
    {
        const audio_base_option_config config = device_config();
        tazu_test::stderr_capture quiet;
        return tazu_m_audio_init(&config);
    }
    /** Queue the request; its id, or 0 when the call did not return 0 (*result says what). */
    uint32_t queue(uint32_t type, const bytes &data, uint32_t priority, bool join,
                   int32_t *result = nullptr)
    {
        const audio_play_request request{type, data.data(), static_cast<int32_t>(data.size()), 0};
        const tazu_m_audio_play_options options{sizeof(tazu_m_audio_play_options), priority,
                                                join ? uint32_t{TAZU_M_AUDIO_PLAY_JOIN} : 0, 0};
        uint32_t id = 0;
        const int32_t r = tazu_m_audio_play_with(handle, &request, &options, &id);
        if (result != nullptr)
            *result = r;
        else
            EXPECT_EQ(r, 0);
        return r == 0 ? id : 0;
    }
    uint32_t queue_wav(const bytes &wav, bool join = false,
                       uint32_t priority = TAZU_M_AUDIO_PRIORITY_NORMAL)
    {
        return queue(AUDIO_PLAY_TYPE_WAV_DATA, wav, priority, join);
    }
    uint32_t queue_file(const std::string &path, bool join = false)
    {
        return queue(AUDIO_PLAY_TYPE_FILE, bytes(path.begin(), path.end()),
                     TAZU_M_AUDIO_PRIORITY_NORMAL, join);
    }
    /** Queue a joined request, again while the queue is full; its id. */
    uint32_t queue_joined_when_room(const bytes &wav)
    {
        for (;;) {
            int32_t result = 0;
            const uint32_t id =
                queue(AUDIO_PLAY_TYPE_WAV_DATA, wav, TAZU_M_AUDIO_PRIORITY_NORMAL, true, &result);
            if (result != -2) {
                EXPECT_EQ(result, 0);
                return id;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    listener_log log;
};

// A listener that sleeps in its first call while tiny clips are joined as fast as play takes
// them: play returns -2 once the requests the listener has not heard end fill the queue's
// places, wherever those requests are (queued, taken ahead, in the device's ring), and every
// accepted request ends once, no ENDED lost, with no report of a full event queue.
TEST_F(every_end, a_listener_far_behind_holds_play_back_and_hears_every_end)
{
    watchdog dog("joins behind a sleeping listener", 120s);
    // In real time, so the device's ring holds many of the clips at once.
    vdev::set_control("clock=1\n");
    ASSERT_NO_FATAL_FAILURE(start());
    log.sleep_first(1500ms);
    const bytes tiny = make_wav(pattern(64)); // 32 frames
    std::vector<uint32_t> ids;
    std::vector<long long> accepted_ns;
    int refused = 0;
    tazu_test::stderr_capture capture;
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
        int32_t result = 0;
        const uint32_t id =
            queue(AUDIO_PLAY_TYPE_WAV_DATA, tiny, TAZU_M_AUDIO_PRIORITY_NORMAL, true, &result);
        if (result == 0) {
            ids.push_back(id);
            accepted_ns.push_back(vdev::now_ns());
        } else {
            ASSERT_EQ(result, -2);
            refused++;
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 60000), 0);
    const std::string reports = capture.stop();
    EXPECT_EQ(reports.find("event queue full"), std::string::npos) << reports;
    EXPECT_GT(refused, 0) << "a listener 1.5 s behind never held play back";
    const long long woke = log.woke_ns();
    ASSERT_NE(woke, 0);
    const auto before_wake = std::count_if(accepted_ns.begin(), accepted_ns.end(),
                                           [&](long long ns) { return ns < woke; });
    // The queue's places and the one in hand.
    EXPECT_LE(before_wake, TAZU_M_AUDIO_QUEUE_CAPACITY + 1);
    for (const auto &[id, end] : log.ends_of(ids))
        EXPECT_EQ(end.outcome, TAZU_M_AUDIO_OUTCOME_PLAYED) << "request " << id;
}

// An utterance of pieces that hold no frame (an empty data chunk, or a single byte of a 16-bit
// sample) behind a clip of 0.1 s: each piece starts and ends as played, more of them than the
// device's ring holds clips, and the handle falls idle and closes.
TEST_F(every_end, an_utterance_of_pieces_without_a_frame_ends)
{
    vdev::set_control("clock=1\n");
    ASSERT_NO_FATAL_FAILURE(start());
    for (const size_t data_bytes : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(std::to_string(data_bytes) + " data bytes");
        watchdog dog("an utterance of empty pieces", 60s);
        tazu_test::stderr_capture quiet; // the play calls held back say so
        std::vector<uint32_t> ids{queue_wav(make_wav(pattern(rate / 10 * 2)))};
        const bytes empty = make_wav(pattern(data_bytes));
        for (int i = 0; i < 40; i++)
            ids.push_back(queue_joined_when_room(empty));
        ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
        for (const auto &[id, end] : log.ends_of(ids))
            EXPECT_EQ(end.outcome, TAZU_M_AUDIO_OUTCOME_PLAYED) << "request " << id;
    }
    watchdog dog("deinit after the empty pieces", 20s);
    tazu_m_audio_deinit(handle);
    handle = nullptr;
}

// A NOW request of a third format while a joined clip of another format waits for the device to
// be set up again: the joined clip ends INTERRUPTED with the clip it followed, and when it is a
// streamed file its reader ends with it.
TEST_F(every_end, a_now_of_a_third_format_ends_the_joined_clip_that_waited)
{
    vdev::set_control("clock=1\n");
    ASSERT_NO_FATAL_FAILURE(start(device_config(16384, 1024)));
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "a streamed file joined" : "WAV bytes joined");
        watchdog dog("a NOW of a third format", 60s);
        const scratch_file file(streamed_wav(8000));
        const uint32_t a = queue_wav(make_wav(pattern(3200 * 2)));
        const uint32_t b = streamed ? queue_file(file.path(), true)
                                    : queue_wav(make_wav(pattern(8000), 16, 8000), true);
        std::this_thread::sleep_for(150ms);
        const uint32_t c = queue_wav(make_wav(pattern(1600), 8), false, TAZU_M_AUDIO_PRIORITY_NOW);
        ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
        const auto ends = log.ends_of({a, b, c});
        ASSERT_EQ(ends.size(), 3u);
        EXPECT_EQ(ends.at(b).outcome, TAZU_M_AUDIO_OUTCOME_INTERRUPTED);
        EXPECT_EQ(ends.at(c).outcome, TAZU_M_AUDIO_OUTCOME_PLAYED);
        EXPECT_EQ(log.end_order({a, b}), (std::vector<uint32_t>{a, b})) << "oldest first";
        // A was heard whole when the machine was too slow for the NOW to reach it in time.
        EXPECT_TRUE(ends.at(a).outcome == TAZU_M_AUDIO_OUTCOME_INTERRUPTED ||
                    ends.at(a).outcome == TAZU_M_AUDIO_OUTCOME_PLAYED);
        EXPECT_TRUE(no_thread_named("playback_read", 5s)) << "the joined file's reader is left";
    }
}

// An utterance stopped while it plays, by an interrupt or by a NOW request: its requests end
// INTERRUPTED oldest first, the clip that played first, then the joined request the preparer
// holds, then those that wait, whether the held one is ready or still being read (its first read
// stalls for a second). Where nothing of it is being read, all of it has ended before the NOW
// request starts.
TEST_F(every_end, a_stopped_utterance_ends_oldest_first)
{
    vdev::set_control("clock=1\n");
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char *what;
        bool now;
        bool held_stalls;
    } cases[] = {
        {"an interrupt, the held request ready", false, false},
        {"a NOW request, the held request ready", true, false},
        {"an interrupt, the held request being read", false, true},
        {"a NOW request, the held request being read", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        watchdog dog(std::string("a stopped utterance: ") + c.what, 60s);
        const bytes piece = make_wav(pattern(rate / 2 * 2)); // 0.5 s
        const scratch_file held_file(piece);
        read_fault::plan plan{held_file.path(), "stall", 1, 1};
        plan.stall_ms = 1000;
        std::unique_ptr<read_fault::scope> stall;
        if (c.held_stalls)
            stall = std::make_unique<read_fault::scope>(plan);
        std::vector<uint32_t> ids{queue_wav(make_wav(pattern(rate * 2 * 2)))}; // 2 s
        ids.push_back(c.held_stalls ? queue_file(held_file.path(), true) : queue_wav(piece, true));
        for (int i = 0; i < 3; i++)
            ids.push_back(queue_wav(piece, true));
        ASSERT_NE(log.wait_for(ids[0], TAZU_M_AUDIO_EVENT_STARTED, 30s), 0);
        std::this_thread::sleep_for(300ms);
        if (c.held_stalls) {
            ASSERT_EQ(read_fault::faults(), 1) << "the held request's read did not stall in time";
        }
        uint32_t urgent = 0;
        if (c.now)
            urgent = queue_wav(make_wav(pattern(rate / 5 * 2)), false, TAZU_M_AUDIO_PRIORITY_NOW);
        else
            ASSERT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
        ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
        for (const auto &[id, end] : log.ends_of(ids))
            EXPECT_EQ(end.outcome, TAZU_M_AUDIO_OUTCOME_INTERRUPTED) << "request " << id;
        EXPECT_EQ(log.end_order(ids), ids);
        if (c.now) {
            EXPECT_EQ(log.ends_of({urgent}).at(urgent).outcome, TAZU_M_AUDIO_OUTCOME_PLAYED);
            if (!c.held_stalls) {
                EXPECT_LT(log.place_of(ids.back(), TAZU_M_AUDIO_EVENT_ENDED),
                          log.place_of(urgent, TAZU_M_AUDIO_EVENT_STARTED))
                    << "the rest of the stopped utterance ended after the NOW request started";
            }
        }
    }
}

// A streamed file whose read stalls for 8 s, alone or joined behind a clip: the interrupt ends
// it at once, the request behind it starts without waiting for the read, another handle's volume
// call and the handle's deinit do not wait for it either, and the reader ends, freeing what it
// held, once its read returns.
TEST_F(every_end, a_stalled_read_holds_nothing_but_its_own_file)
{
    constexpr auto stall = 8000ms;
    // Well inside the stall: whatever waits for the read waits past it.
    constexpr long long bound_ns = 4000LL * 1000000;
    vdev::set_control("clock=1\n");
    ASSERT_NO_FATAL_FAILURE(start());
    audio_handle *other = second_handle();
    ASSERT_NE(other, nullptr);
    for (const bool joined : {false, true}) {
        SCOPED_TRACE(joined ? "joined behind a clip" : "alone");
        watchdog dog("a stalled read", 60s);
        const scratch_file file(streamed_wav());
        tazu_test::stderr_capture quiet;
        // The file's reads: its first 4 KiB (the header's walk and the header come from them),
        // then the reader's blocks of 96 KiB; the second block's stalls, while the first plays.
        read_fault::plan plan{file.path(), "stall", 3, 1};
        plan.stall_ms = stall.count();
        read_fault::scope fault(plan);
        const uint32_t lead = joined ? queue_wav(make_wav(pattern(rate / 5 * 2))) : 0;
        const uint32_t f = queue_file(file.path(), joined);
        const uint32_t next = queue_wav(make_wav(pattern(rate / 5 * 2)));
        ASSERT_NE(log.wait_for(f, TAZU_M_AUDIO_EVENT_STARTED, 30s), 0);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(read_fault::faults(), 1) << "the read did not stall in time";

        const long long cut = vdev::now_ns();
        ASSERT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
        const long long next_started = log.wait_for(next, TAZU_M_AUDIO_EVENT_STARTED, 30s);
        ASSERT_NE(next_started, 0);
        EXPECT_LT(next_started - cut, bound_ns) << "the next request waited for the read";
        const long long asked = vdev::now_ns();
        EXPECT_GE(tazu_m_audio_get_volume(other), 0);
        EXPECT_LT(vdev::now_ns() - asked, bound_ns) << "another handle's volume call waited";
        ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
        EXPECT_LT(vdev::now_ns() - cut, bound_ns) << "the handle waited for the read";
        const auto ends = log.ends_of(joined ? std::vector<uint32_t>{lead, f, next}
                                             : std::vector<uint32_t>{f, next});
        EXPECT_EQ(ends.at(f).outcome, TAZU_M_AUDIO_OUTCOME_INTERRUPTED);
        EXPECT_EQ(ends.at(next).outcome, TAZU_M_AUDIO_OUTCOME_PLAYED);
        // The stalled reader outlives its request, and no longer than its read.
        EXPECT_TRUE(no_thread_named("playback_read", stall + 10s));
    }
    // deinit does not wait for a read either.
    const scratch_file file(streamed_wav());
    read_fault::plan plan{file.path(), "stall", 3, 1};
    plan.stall_ms = stall.count();
    read_fault::scope fault(plan);
    const uint32_t f = queue_file(file.path());
    ASSERT_NE(log.wait_for(f, TAZU_M_AUDIO_EVENT_STARTED, 30s), 0);
    std::this_thread::sleep_for(300ms);
    tazu_test::stderr_capture quiet;
    const long long closing = vdev::now_ns();
    ASSERT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
    tazu_m_audio_deinit(handle);
    handle = nullptr;
    EXPECT_LT(vdev::now_ns() - closing, bound_ns) << "deinit waited for the read";
    tazu_m_audio_deinit(other);
    EXPECT_TRUE(no_thread_named("playback_read", stall + 10s));
}

// A NOW file whose read stalls: the clip it stops is cut at once and the device is free (another
// handle's volume call does not wait for the read); cleared while it is read, it ends when the
// read returns, and an idle waiter hears of it then, not at its own deadline.
TEST_F(every_end, a_now_file_that_stalls_holds_neither_the_device_nor_an_idle_waiter)
{
    constexpr auto stall = 2000ms;
    watchdog dog("a NOW file that stalls", 60s);
    vdev::set_control("clock=1\n");
    ASSERT_NO_FATAL_FAILURE(open());
    audio_handle *other = second_handle();
    ASSERT_NE(other, nullptr);
    const scratch_file file(make_wav(pattern(rate / 5 * 2)));
    read_fault::plan plan{file.path(), "stall", 1, 1};
    plan.stall_ms = stall.count();
    read_fault::scope fault(plan);
    tazu_test::stderr_capture quiet;
    queue_wav(make_wav(pattern(rate * 3 * 2))); // 3 s
    std::this_thread::sleep_for(200ms);
    const audio_play_request urgent{AUDIO_PLAY_TYPE_FILE, file.path().c_str(),
                                    static_cast<int32_t>(file.path().size()), 0};
    const tazu_m_audio_play_options now{sizeof(tazu_m_audio_play_options),
                                        TAZU_M_AUDIO_PRIORITY_NOW, 0, 0};
    ASSERT_EQ(tazu_m_audio_play_with(handle, &urgent, &now, nullptr), 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(read_fault::faults(), 1) << "the NOW file's read did not stall in time";
    const long long asked = vdev::now_ns();
    EXPECT_GE(tazu_m_audio_get_volume(other), 0);
    EXPECT_LT(vdev::now_ns() - asked, 1000LL * 1000000) << "the volume call waited for the read";

    ASSERT_EQ(tazu_m_audio_clear_play_cache(handle), 0);
    const long long cleared = vdev::now_ns();
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 8000), 0);
    // Idle once the read returns, within the stall and a margin, not at the waiter's deadline.
    EXPECT_LT(vdev::now_ns() - cleared, 5000LL * 1000000);
    tazu_m_audio_deinit(other);
}

// A file's reader that cannot be started: the request ends LOAD_FAILED with that errno, and the
// report says what failed; the next request plays.
TEST_F(every_end, a_reader_that_cannot_start_is_said_with_its_errno)
{
    watchdog dog("a reader that cannot start", 60s);
    ASSERT_NO_FATAL_FAILURE(start());
    const scratch_file file(streamed_wav());
    tazu_test::stderr_capture capture;
    uint32_t f = 0;
    {
        read_fault::thread_scope no_threads(EAGAIN);
        f = queue_file(file.path());
        ASSERT_NE(log.wait_for(f, TAZU_M_AUDIO_EVENT_ENDED, 30s), 0);
    }
    const uint32_t next = queue_wav(make_wav(pattern(800)));
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    const std::vector<std::string> reports = tazu_test::messages(capture.stop());
    const auto ends = log.ends_of({f, next});
    EXPECT_EQ(ends.at(f).outcome, TAZU_M_AUDIO_OUTCOME_LOAD_FAILED);
    EXPECT_EQ(ends.at(f).error, -EAGAIN);
    EXPECT_EQ(ends.at(next).outcome, TAZU_M_AUDIO_OUTCOME_PLAYED);
    const std::string said =
        "failed to start the reader of file: " + file.path() + ": " + strerror(EAGAIN) + "\n";
    EXPECT_NE(std::find(reports.begin(), reports.end(), said), reports.end())
        << ::testing::PrintToString(reports);
}

} // namespace
