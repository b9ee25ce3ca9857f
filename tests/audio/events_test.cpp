// What the client hears of each request: ids, STARTED and ENDED events through the virtual
// sound device, a listener that calls back into its own handle, and the report handler.
#include "device_fixture.h"
#include "stderr_capture.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace
{

constexpr uint32_t started = TAZU_M_AUDIO_EVENT_STARTED;
constexpr uint32_t ended = TAZU_M_AUDIO_EVENT_ENDED;

/** One event as heard, without its size. */
struct heard {
    uint32_t id;
    uint32_t kind;
    uint32_t outcome;
    int32_t error;
    // Compares all four fields, so an expected event with error 0 does not match one that carries
    // an errno value. Both wait_for() and the vector comparisons in the tests rest on this.
    bool operator==(const heard &o) const
    {
        return id == o.id && kind == o.kind && outcome == o.outcome && error == o.error;
    }
};

// Lets GoogleTest print events readably when a comparison fails. Any kind other than STARTED is
// printed as ENDED.
std::ostream &operator<<(std::ostream &out, const heard &h)
{
    return out << (h.kind == started ? "STARTED " : "ENDED ") << h.id << " outcome " << h.outcome
               << " error " << h.error;
}

// The STARTED event expected for a request: it must carry no outcome and no error yet.
heard start(uint32_t id)
{
    return {id, started, TAZU_M_AUDIO_OUTCOME_NONE, 0};
}

heard end(uint32_t id, uint32_t outcome, int32_t error = 0)
{
    return {id, ended, outcome, error};
}

/** Records every event; an optional hook runs inside the listener, on the event thread. */
class recorder
{
  public:
    // Static, so it can be passed as the C callback; user must be the recorder, which has to stay
    // alive for as long as events can reach it.
    static void listen(void *user, const tazu_m_audio_event *event)
    {
        auto *self = static_cast<recorder *>(user);
        EXPECT_EQ(event->size, sizeof(tazu_m_audio_event));
        {
            // The lock covers only the recording. The hook runs after it is released, because a
            // hook may block for seconds in wait_idle, and a test thread in events() or wait_for()
            // would otherwise be stuck behind it.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back({event->id, event->kind, event->outcome, event->error});
            self->types_.push_back(event->type);
        }
        self->changed_.notify_all();
        if (self->hook)
            self->hook(*event);
    }
    // Returns a copy made under the lock, so the caller can compare it while the event thread goes
    // on recording.
    std::vector<heard> events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<uint32_t> types()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return types_;
    }
    /** Wait until `want` has been heard; false after 10 s. */
    bool wait_for(const heard &want)
    {
        // Searches everything heard so far, not just new events, so an event that arrived before
        // this call is found at once and cannot be missed.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            for (const heard &h : events_)
                if (h == want)
                    return true;
            return false;
        });
    }

    // Read without the lock on the event thread, so set it before the recorder is installed as a
    // listener.
    std::function<void(const tazu_m_audio_event &)> hook;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<heard> events_;
    // Parallel to events_: both grow under the same lock, so types_[i] is the request type of
    // events_[i].
    std::vector<uint32_t> types_;
};

/** Run step on a thread of its own; a step that does not end in 30 s aborts the process. */
void within_deadline(const char *what, const std::function<void()> &step)
{
    // The future returned by std::async waits for its thread when destroyed. Returning a failure
    // after a deadlock would therefore hang here as well, which is why a missed deadline aborts
    // the process.
    auto done = std::async(std::launch::async, step);
    if (done.wait_for(30s) != std::future_status::ready) {
        std::printf("deadline: %s did not end\n", what);
        std::fflush(stdout);
        std::abort();
    }
    // Passes on an exception thrown by the step, which would otherwise be lost with the future.
    done.get();
}

/** A request to queue: the record points into this, which outlives the play call. */
struct request_spec {
    uint32_t type;
    std::vector<uint8_t> bytes;
    int32_t param = 0;
};

request_spec wav_request(const std::vector<uint8_t> &wav)
{
    return {AUDIO_PLAY_TYPE_WAV_DATA, wav};
}

request_spec string_request(uint32_t type, const std::string &s, int32_t param = 0)
{
    // The bytes carry no terminating null; the request's length alone tells where the string ends.
    return {type, std::vector<uint8_t>(s.begin(), s.end()), param};
}

// Samples at 16 kHz, 16-bit mono: 2 bytes a frame.
std::vector<uint8_t> clip_of_ms(int ms)
{
    // 16 frames a millisecond at 2 bytes each make 32 bytes, so 100 ms is 3200 bytes of samples.
    return make_wav(pattern(static_cast<size_t>(ms) * 32));
}

class events : public device_test
{
  protected:
    // Queues on the fixture's handle and returns the id. A refusal is a non-fatal failure and
    // returns the id as the call left it, 0 if untouched, so this can also be used inside a
    // listener.
    uint32_t queue(const request_spec &spec)
    {
        audio_play_request request{spec.type, spec.bytes.data(),
                                   static_cast<int32_t>(spec.bytes.size()), spec.param};
        uint32_t id = 0;
        EXPECT_EQ(tazu_m_audio_play_id(handle, &request, &id), 0);
        return id;
    }
    // A member rather than a local: TearDown() deinitialises the handle before the fixture's
    // members are destroyed, so late events still find the recorder.
    recorder heard_;
};

enum class action { wait_idle, interrupt, clear_and_interrupt, deinit };

// Each row: a fresh handle, its requests queued at once, an action once request 1 has started
// (or at once), then exactly these events in this order by the time the wait returns.
TEST_F(events, every_outcome_in_order_with_its_id)
{
    const struct {
        const char *what;
        std::string control;
        std::vector<request_spec> requests;
        action act;
        std::vector<heard> want;
    } cases[] = {
        {"played",
         "",
         {wav_request(clip_of_ms(100))},
         action::wait_idle,
         {start(1), end(1, TAZU_M_AUDIO_OUTCOME_PLAYED)}},
        {"interrupted",
         "pace=1\n",
         {wav_request(clip_of_ms(3000))},
         action::interrupt,
         {start(1), end(1, TAZU_M_AUDIO_OUTCOME_INTERRUPTED)}},
        {"cleared while another plays",
         "pace=1\n",
         {wav_request(clip_of_ms(3000)), wav_request(clip_of_ms(100)),
          string_request(AUDIO_PLAY_TYPE_TEXT, "Never spoken.")},
         action::clear_and_interrupt,
         {start(1), end(2, TAZU_M_AUDIO_OUTCOME_CLEARED), end(3, TAZU_M_AUDIO_OUTCOME_CLEARED),
          end(1, TAZU_M_AUDIO_OUTCOME_INTERRUPTED)}},
        {"dropped by deinit",
         "pace=1\n",
         {wav_request(clip_of_ms(300)), wav_request(clip_of_ms(100))},
         action::deinit,
         {start(1), end(1, TAZU_M_AUDIO_OUTCOME_PLAYED), end(2, TAZU_M_AUDIO_OUTCOME_DROPPED)}},
        {"missing file, then a clip",
         "",
         {string_request(AUDIO_PLAY_TYPE_FILE, "/nonexistent/prompt.wav"),
          wav_request(clip_of_ms(50))},
         action::wait_idle,
         {end(1, TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, -ENOENT), start(2),
          end(2, TAZU_M_AUDIO_OUTCOME_PLAYED)}},
        {"text the driver refuses (unknown param)",
         "",
         {string_request(AUDIO_PLAY_TYPE_TEXT, "Hello.", 0x7fff0000)},
         action::wait_idle,
         {end(1, TAZU_M_AUDIO_OUTCOME_CONVERSION_FAILED)}},
        {"stereo WAV",
         "",
         {wav_request(make_wav(pattern(400), 16, 16000, 0, 2))},
         action::wait_idle,
         {end(1, TAZU_M_AUDIO_OUTCOME_REFUSED, -ECHRNG)}},
        {"unknown type",
         "",
         {string_request(7, "x")},
         action::wait_idle,
         {end(1, TAZU_M_AUDIO_OUTCOME_REFUSED, -EINVAL)}},
        {"device open fails",
         "open_fail=1\n",
         {wav_request(clip_of_ms(50))},
         action::wait_idle,
         {end(1, TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED, -ENODEV)}},
        {"second write fails",
         "write_fault=eio\nwrite_fault_at=2\nwrite_fault_count=0\n",
         {wav_request(clip_of_ms(300))},
         action::wait_idle,
         {start(1), end(1, TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED, -EIO)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vdev::reset();
        vdev::set_control(c.control);
        open();
        recorder heard;
        ASSERT_EQ(tazu_m_audio_set_listener(handle, recorder::listen, &heard), 0);
        tazu_test::stderr_capture quiet;
        for (size_t i = 0; i < c.requests.size(); i++) {
            audio_play_request request{c.requests[i].type, c.requests[i].bytes.data(),
                                       static_cast<int32_t>(c.requests[i].bytes.size()),
                                       c.requests[i].param};
            uint32_t id = 0;
            ASSERT_EQ(tazu_m_audio_play_id(handle, &request, &id), 0);
            EXPECT_EQ(id, i + 1);
        }
        if (c.act != action::wait_idle) {
            ASSERT_TRUE(heard.wait_for(start(1)));
        }
        if (c.act == action::interrupt)
            tazu_m_audio_playing_interrupt(handle);
        if (c.act == action::clear_and_interrupt) {
            EXPECT_EQ(tazu_m_audio_clear_play_cache(handle), 0);
            tazu_m_audio_playing_interrupt(handle);
        }
        if (c.act == action::deinit) {
            tazu_m_audio_deinit(handle);
            handle = nullptr;
        } else {
            EXPECT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
        }
        // Read at once: the events must all be out before the wait or deinit returned.
        EXPECT_EQ(heard.events(), c.want);
        const std::vector<uint32_t> types = heard.types();
        for (size_t i = 0; i < types.size(); i++)
            EXPECT_EQ(types[i], c.requests.at(c.want[i].id - 1).type) << c.want[i];
        if (handle != nullptr) {
            tazu_m_audio_deinit(handle);
            handle = nullptr;
        }
    }
}

// From inside its call the listener queues, clears, interrupts, sets the volume and waits for
// the worker: none of them waits for the listener's own thread.
TEST_F(events, the_listener_may_call_back_into_its_handle)
{
    vdev::set_control("pace=1\n");
    open();
    tazu_test::stderr_capture quiet;
    const request_spec later = wav_request(clip_of_ms(50));
    // Filled on the event thread and read by the test only after wait_idle has returned, by which
    // time the listener calls are over.
    std::vector<int32_t> results;
    uint32_t replay_id = 0;
    heard_.hook = [&](const tazu_m_audio_event &event) {
        if (event.id == 1 && event.kind == started) {
            // The two ids share the list with the return codes, so the expected list is 2, 3 and
            // then four zeros.
            results.push_back(static_cast<int32_t>(queue(later)));
            results.push_back(static_cast<int32_t>(queue(later)));
            results.push_back(tazu_m_audio_clear_play_cache(handle));
            results.push_back(tazu_m_audio_playing_interrupt(handle));
            results.push_back(tazu_m_audio_set_volume(handle, 30));
            // Requests 2 and 3 are cleared and 1 is interrupted, so the worker can become idle
            // here, although their ENDED events have to queue up until this listener call returns.
            results.push_back(tazu_m_audio_wait_idle(handle, 20000));
        }
        // Queues a request while the last pending event is being delivered. The outer wait must
        // count it as well, or the check below would miss events of request 4.
        if (event.id == 1 && event.kind == ended)
            replay_id = queue(later);
    };
    ASSERT_EQ(tazu_m_audio_set_listener(handle, recorder::listen, &heard_), 0);
    EXPECT_EQ(queue(wav_request(clip_of_ms(3000))), 1u);
    // A deadlock between the listener and the handle would block here for good, so the wait runs
    // under the deadline.
    within_deadline("wait_idle", [&] { EXPECT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0); });

    EXPECT_EQ(results, (std::vector<int32_t>{2, 3, 0, 0, 0, 0}));
    EXPECT_EQ(replay_id, 4u);
    EXPECT_EQ(heard_.events(), (std::vector<heard>{start(1), end(2, TAZU_M_AUDIO_OUTCOME_CLEARED),
                                                   end(3, TAZU_M_AUDIO_OUTCOME_CLEARED),
                                                   end(1, TAZU_M_AUDIO_OUTCOME_INTERRUPTED),
                                                   start(4), end(4, TAZU_M_AUDIO_OUTCOME_PLAYED)}));
    EXPECT_EQ(tazu_m_audio_get_volume(handle), 30);
}

// Deinit of its own handle from the listener does nothing; the handle goes on as before.
TEST_F(events, deinit_from_the_listener_returns_and_does_nothing)
{
    open();
    std::atomic<int> returned{0};
    heard_.hook = [&](const tazu_m_audio_event &event) {
        // Limited to request 1, so the second clip plays without another deinit call from the
        // listener.
        if (event.kind == ended && event.id == 1) {
            tazu_m_audio_deinit(handle);
            returned.store(1);
        }
    };
    ASSERT_EQ(tazu_m_audio_set_listener(handle, recorder::listen, &heard_), 0);
    within_deadline("deinit from the listener", [&] {
        queue(wav_request(clip_of_ms(50)));
        EXPECT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    });
    EXPECT_EQ(returned.load(), 1);
    // Id 2 shows that the numbering goes on and that the handle still accepts requests after the
    // ignored deinit.
    EXPECT_EQ(queue(wav_request(clip_of_ms(50))), 2u);
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    EXPECT_EQ(heard_.events().back(), end(2, TAZU_M_AUDIO_OUTCOME_PLAYED));
}

// A text whose speech is longer than the conversion buffer plays as far as it fits, PLAYED, and
// one line says that it was cut; a text that fits says nothing.
TEST_F(events, a_text_longer_than_the_buffer_plays_cut_with_one_report)
{
    std::string text;
    while (text.size() < 6000)
        text += "The next train to arrive at platform two is the nine fifteen service. ";
    text.resize(6000);
    open();
    ASSERT_EQ(tazu_m_audio_set_listener(handle, recorder::listen, &heard_), 0);
    tazu_test::stderr_capture capture;
    EXPECT_EQ(queue(string_request(AUDIO_PLAY_TYPE_TEXT, text)), 1u);
    EXPECT_EQ(queue(string_request(AUDIO_PLAY_TYPE_TEXT, "Mind the gap.")), 2u);
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 60000), 0);
    const std::vector<tazu_test::report> reports = tazu_test::split_reports(capture.stop());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].step, "txt_data_to_wav_data");
    EXPECT_EQ(reports[0].message, "text of 6000 bytes cut: its speech fills the 1048576-byte "
                                  "buffer, the rest is not spoken\n");
    EXPECT_EQ(heard_.events(), (std::vector<heard>{start(1), end(1, TAZU_M_AUDIO_OUTCOME_PLAYED),
                                                   start(2), end(2, TAZU_M_AUDIO_OUTCOME_PLAYED)}));
    // All of the buffer but the WAV header is speech: 23.8 s at 22050 Hz.
    auto spoken = vdev::wait_clip(1);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken->rate, 22050u);
    EXPECT_GE(spoken->frames, (1048576u - 44u) / 2u);
}

// The same text spoken by sentences is heard whole, with no report, as one request in one run
// of the device; a text cut nowhere speaks as it would whole.
TEST_F(events, a_long_text_spoken_by_sentences_is_heard_whole)
{
    std::string text;
    while (text.size() < 6000)
        text += "The next train to arrive at platform two is the nine fifteen service. ";
    text.resize(6000);
    open();
    ASSERT_EQ(tazu_m_audio_set_listener(handle, recorder::listen, &heard_), 0);
    tazu_test::stderr_capture capture;
    const tazu_m_audio_play_options sentences{sizeof(sentences), TAZU_M_AUDIO_PRIORITY_NORMAL,
                                              TAZU_M_AUDIO_PLAY_SENTENCES, 0};
    for (const std::string &words : {text, std::string("Mind the gap.")}) {
        const audio_play_request request{AUDIO_PLAY_TYPE_TEXT, words.data(),
                                         static_cast<int32_t>(words.size()), 0};
        ASSERT_EQ(tazu_m_audio_play_with(handle, &request, &sentences, nullptr), 0);
    }
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 120000), 0);
    EXPECT_EQ(capture.stop(), "");
    EXPECT_EQ(heard_.events(), (std::vector<heard>{start(1), end(1, TAZU_M_AUDIO_OUTCOME_PLAYED),
                                                   start(2), end(2, TAZU_M_AUDIO_OUTCOME_PLAYED)}));
    // Cut, the text filled the buffer (23.8 s); whole, its 85 sentences speak for minutes.
    auto spoken = vdev::wait_clip(1);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken->rate, 22050u);
    EXPECT_GT(spoken->frames, 3u * (1048576u - 44u) / 2u);
    auto short_one = vdev::wait_clip(2);
    ASSERT_TRUE(short_one);
    EXPECT_GT(short_one->frames, 22050u / 2);
}

// Sentences shorter than what the player keeps behind it for a fade follow each other too: a
// stream of many of them plays to its end (the converter is never left without room).
TEST_F(events, a_text_of_short_sentences_spoken_by_sentences_plays_to_its_end)
{
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "Yes. ";
    open();
    ASSERT_EQ(tazu_m_audio_set_listener(handle, recorder::listen, &heard_), 0);
    const tazu_m_audio_play_options sentences{sizeof(sentences), TAZU_M_AUDIO_PRIORITY_NORMAL,
                                              TAZU_M_AUDIO_PLAY_SENTENCES, 0};
    const audio_play_request request{AUDIO_PLAY_TYPE_TEXT, text.data(),
                                     static_cast<int32_t>(text.size()), 0};
    ASSERT_EQ(tazu_m_audio_play_with(handle, &request, &sentences, nullptr), 0);
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 60000), 0);
    EXPECT_EQ(heard_.events(), (std::vector<heard>{start(1), end(1, TAZU_M_AUDIO_OUTCOME_PLAYED)}));
    auto spoken = vdev::wait_clip(1);
    ASSERT_TRUE(spoken);
    EXPECT_GT(spoken->frames, 40u * 22050u / 4u); // every "Yes." heard, a quarter second or more
}

/** A report as the handler received it. */
struct handled {
    int32_t line;
    std::string step;
    std::string message;
};

void collect_report(void *user, int32_t line, const char *step, const char *message)
{
    // One lock shared by all calls, because reports can come from several threads at once and all
    // append to the same vector.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    static_cast<std::vector<handled> *>(user)->push_back({line, step, message});
}

// The handler gets each report's line, step and message, and standard error nothing; without it
// the same reports are standard error's lines again.
TEST_F(events, a_refused_clip_reports_to_the_handler_alone)
{
    open();
    const std::vector<uint8_t> stereo = make_wav(pattern(400), 16, 16000, 0, 2);
    std::vector<handled> got;
    std::string handled_text;
    {
        tazu_test::stderr_capture capture;
        tazu_m_audio_set_log_handler(collect_report, &got);
        EXPECT_EQ(play_bytes(stereo), 0);
        EXPECT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
        // Removed once the handle is idle and before got is read, so nothing appends to the vector
        // during the checks.
        tazu_m_audio_set_log_handler(nullptr, nullptr);
        EXPECT_EQ(capture.stop(), "");
    }
    ASSERT_FALSE(got.empty());
    // Plays the same clip again without the handler; its lines on standard error are the reference
    // for the messages collected above.
    const std::vector<std::string> on_stderr = play_and_wait(stereo);
    std::vector<std::string> messages;
    for (const handled &h : got) {
        EXPECT_GT(h.line, 0) << h.step;
        EXPECT_FALSE(h.step.empty());
        messages.push_back(h.message);
    }
    EXPECT_EQ(messages, on_stderr);
    EXPECT_EQ(got.back().step, "play_single_sound");
}

// Clients on several threads play, clear and swap listeners and report handlers while clips
// play: every accepted request ends exactly once (for ThreadSanitizer above all).
TEST_F(events, concurrent_clients_hear_every_request_end_once)
{
    vdev::set_control("pace=1\n");
    open(device_config(256, 64));
    std::vector<handled> reports;
    tazu_m_audio_set_log_handler(collect_report, &reports);
    recorder first, second;
    std::mutex ids_lock;
    std::vector<uint32_t> accepted;
    ASSERT_EQ(tazu_m_audio_set_listener(handle, recorder::listen, &first), 0);
    // One clip that plays, one that is refused for being stereo and one whose file is missing, so
    // the threads mix different ways for a request to end.
    const request_spec clips[] = {wav_request(clip_of_ms(20)),
                                  wav_request(make_wav(pattern(40), 16, 16000, 0, 2)),
                                  string_request(AUDIO_PLAY_TYPE_FILE, "/nonexistent.wav")};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; t++) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 20; i++) {
                // The offset t gives the three threads different requests at the same step: at i =
                // 0 they send the clip, the stereo WAV and the missing file.
                const request_spec &spec = clips[(t + i) % 3];
                audio_play_request request{spec.type, spec.bytes.data(),
                                           static_cast<int32_t>(spec.bytes.size()), 0};
                uint32_t id = 0;
                // A call may be refused, for instance when the queue is full. Only accepted ids
                // are noted, as only those are owed an ENDED event.
                if (tazu_m_audio_play_id(handle, &request, &id) == 0) {
                    std::lock_guard<std::mutex> guard(ids_lock);
                    accepted.push_back(id);
                }
                // Thread 1 clears the queue at i = 6 and 13, including requests of the other
                // threads, which must still end once each.
                if (t == 1 && i % 7 == 6)
                    tazu_m_audio_clear_play_cache(handle);
                // Thread 2 switches to second at i = 4 and 14 and back to first at 9 and 19.
                if (t == 2 && i % 5 == 4)
                    tazu_m_audio_set_listener(handle, recorder::listen,
                                              i % 10 == 4 ? &second : &first);
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    // All clients are done before the wait, so no request can be added after the handle has been
    // found idle.
    for (auto &c : clients)
        c.join();
    within_deadline("wait_idle", [&] { EXPECT_EQ(tazu_m_audio_wait_idle(handle, 60000), 0); });
    tazu_m_audio_set_log_handler(nullptr, nullptr);

    // Counts over both recorders, since a swap may send a request's STARTED to one and its ENDED
    // to the other.
    std::map<uint32_t, int> ends;
    for (recorder *r : {&first, &second})
        for (const heard &h : r->events())
            if (h.kind == ended)
                ends[h.id]++;
    ASSERT_FALSE(accepted.empty());
    // Compared before the loop, because ends[id] inserts a zero for an id it lacks and would
    // change the size. Together with the loop it also rules out an end for an id that was never
    // accepted.
    EXPECT_EQ(ends.size(), accepted.size());
    for (uint32_t id : accepted)
        EXPECT_EQ(ends[id], 1) << "request " << id;
    EXPECT_FALSE(reports.empty());
}

} // namespace
