// Requests that cannot wait: tazu_m_audio_play_with places NEXT requests ahead of the normal
// ones and NOW requests first, lets both use the urgent places beyond the 20, and a NOW request
// stops the clip that plays on its own handle (not another handle's, not another NOW) at once.
#include "device_fixture.h"
#include "play_recorder.h"
#include "recorder_fixture.h"
#include "stderr_capture.h"
#include "watchdog.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tazu_test::messages;
using tazu_test::stderr_capture;

namespace
{

tazu_m_audio_play_options options_of(uint32_t priority)
{
    return tazu_m_audio_play_options{sizeof(tazu_m_audio_play_options), priority, 0, 0};
}

class priority : public recorder_fixture
{
  protected:
    int32_t play_with(uint8_t tag, uint32_t prio)
    {
        const std::vector<uint8_t> bytes{tag};
        const audio_play_request request{AUDIO_PLAY_TYPE_WAV_DATA, bytes.data(), 1, 0};
        const tazu_m_audio_play_options options = options_of(prio);
        return tazu_m_audio_play_with(handle, &request, &options, nullptr);
    }
};

TEST_F(priority, options_it_does_not_know_are_refused_with_a_report)
{
    const std::vector<uint8_t> bytes{1};
    const audio_play_request request{AUDIO_PLAY_TYPE_WAV_DATA, bytes.data(), 1, 0};
    const struct {
        tazu_m_audio_play_options options;
        const char *report;
    } cases[] = {
        {{0, 0, 0, 0}, "play options of 0 bytes, at least 12 expected\n"},
        {{8, TAZU_M_AUDIO_PRIORITY_NOW, 0, 0}, "play options of 8 bytes, at least 12 expected\n"},
        {{12, 3, 0, 0}, "play priority 3 unknown\n"},
        {{12, TAZU_M_AUDIO_PRIORITY_NEXT, 4, 0}, "play flags 0x4 unknown\n"},
        {{12, 0, TAZU_M_AUDIO_PLAY_SENTENCES | 0x10u, 0}, "play flags 0x10 unknown\n"},
        {{12, 0, TAZU_M_AUDIO_PLAY_JOIN | 0x80000000u, 0}, "play flags 0x80000000 unknown\n"},
    };
    for (const auto &c : cases) {
        stderr_capture capture;
        uint32_t id = 77;
        EXPECT_EQ(tazu_m_audio_play_with(handle, &request, &c.options, &id), -1) << c.report;
        EXPECT_EQ(id, 77u);
        EXPECT_EQ(messages(capture.stop()), std::vector<std::string>{c.report});
    }
    // No options is play_id; a larger record from a newer header is read as far as known.
    uint32_t id = 0;
    EXPECT_EQ(tazu_m_audio_play_with(handle, &request, nullptr, &id), 0);
    EXPECT_EQ(id, 1u);
    struct {
        tazu_m_audio_play_options known;
        uint32_t later;
    } newer{{sizeof(newer), TAZU_M_AUDIO_PRIORITY_NEXT, 0, 0}, 9};
    EXPECT_EQ(tazu_m_audio_play_with(handle, &request, &newer.known, &id), 0);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);
    EXPECT_EQ(recorder->clips().size(), 2u);
}

// SENTENCES is taken for a text, with JOIN too, and the text plays; another type is refused
// with a report and takes no id.
TEST_F(priority, sentences_are_taken_for_texts_and_refused_for_other_types)
{
    const std::string text = "The door is open. Mind the step.";
    const std::vector<uint8_t> bytes{1, 2, 3};
    const struct {
        uint32_t type;
        const void *data;
        int32_t len;
        uint32_t flags;
        int32_t result;
        std::vector<std::string> reports;
    } cases[] = {
        {AUDIO_PLAY_TYPE_TEXT, text.c_str(), 32, TAZU_M_AUDIO_PLAY_SENTENCES, 0, {}},
        {AUDIO_PLAY_TYPE_TEXT,
         text.c_str(),
         32,
         TAZU_M_AUDIO_PLAY_SENTENCES | TAZU_M_AUDIO_PLAY_JOIN,
         0,
         {}},
        {AUDIO_PLAY_TYPE_WAV_DATA,
         bytes.data(),
         3,
         TAZU_M_AUDIO_PLAY_SENTENCES,
         -1,
         {"play flag sentences for a request of type 2: texts only\n"}},
        {AUDIO_PLAY_TYPE_FILE,
         "/tmp/prompt.wav",
         15,
         TAZU_M_AUDIO_PLAY_SENTENCES,
         -1,
         {"play flag sentences for a request of type 0: texts only\n"}},
        {7,
         text.c_str(),
         32,
         TAZU_M_AUDIO_PLAY_SENTENCES,
         -1,
         {"play flag sentences for a request of type 7: texts only\n"}},
    };
    uint32_t ids = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const audio_play_request request{c.type, c.data, c.len, 0};
        const tazu_m_audio_play_options options{sizeof(options), TAZU_M_AUDIO_PRIORITY_NORMAL,
                                                c.flags, 0};
        uint32_t id = 77;
        stderr_capture capture;
        EXPECT_EQ(tazu_m_audio_play_with(handle, &request, &options, &id), c.result);
        EXPECT_EQ(messages(capture.stop()), c.reports);
        EXPECT_EQ(id, c.result == 0 ? ++ids : 77u);
    }
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 60000), 0);
    const std::vector<recorded_clip> clips = recorder->clips();
    ASSERT_EQ(clips.size(), 2u);
    // Spoken by sentences, the clip is the speech's WAV header: its samples come as it plays.
    for (const recorded_clip &clip : clips) {
        ASSERT_GE(clip.bytes.size(), 44u);
        EXPECT_EQ(std::string(clip.bytes.begin(), clip.bytes.begin() + 4), "RIFF");
    }
}

// Behind the request in hand: NOW requests in the order queued, then NEXT ones, then normal
// ones.
TEST_F(priority, next_goes_ahead_of_normal_and_now_ahead_of_next)
{
    recorder->hold();
    ASSERT_EQ(play_with(1, TAZU_M_AUDIO_PRIORITY_NORMAL), 0);
    ASSERT_TRUE(recorder->wait_started(1));
    const std::pair<uint8_t, uint32_t> queued[] = {
        {2, TAZU_M_AUDIO_PRIORITY_NORMAL}, {3, TAZU_M_AUDIO_PRIORITY_NEXT},
        {4, TAZU_M_AUDIO_PRIORITY_NOW},    {5, TAZU_M_AUDIO_PRIORITY_NEXT},
        {6, TAZU_M_AUDIO_PRIORITY_NOW},    {7, TAZU_M_AUDIO_PRIORITY_NORMAL},
    };
    for (const auto &[tag, prio] : queued)
        ASSERT_EQ(play_with(tag, prio), 0) << int{tag};
    recorder->release();
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);
    std::vector<uint8_t> order;
    for (const recorded_clip &c : recorder->clips())
        order.push_back(c.bytes.at(0));
    EXPECT_EQ(order, (std::vector<uint8_t>{1, 4, 6, 3, 5, 2, 7}));
}

TEST_F(priority, next_and_now_may_use_four_places_beyond_the_twenty)
{
    recorder->hold();
    ASSERT_EQ(play_with(0, TAZU_M_AUDIO_PRIORITY_NORMAL), 0);
    ASSERT_TRUE(recorder->wait_started(1));
    for (uint8_t i = 1; i <= 20; i++)
        ASSERT_EQ(play_with(i, TAZU_M_AUDIO_PRIORITY_NORMAL), 0) << int{i};
    stderr_capture capture;
    EXPECT_EQ(play_with(21, TAZU_M_AUDIO_PRIORITY_NORMAL), -2);
    for (uint8_t i = 22; i < 26; i++)
        EXPECT_EQ(play_with(i, i % 2 ? TAZU_M_AUDIO_PRIORITY_NEXT : TAZU_M_AUDIO_PRIORITY_NOW), 0)
            << int{i};
    EXPECT_EQ(play_with(26, TAZU_M_AUDIO_PRIORITY_NOW), -2);
    EXPECT_EQ(play_with(27, TAZU_M_AUDIO_PRIORITY_NEXT), -2);
    EXPECT_EQ(messages(capture.stop()),
              (std::vector<std::string>{"播放队列堆积音频超出了20个音频, 稍后进行播放\n",
                                        "播放队列堆积音频超出了24个音频, 稍后进行播放\n",
                                        "播放队列堆积音频超出了24个音频, 稍后进行播放\n"}));
    recorder->release();
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);
    EXPECT_EQ(recorder->clips().size(), 25u);
}

/** How each request of a handle ended, by id. */
struct outcome_book {
    std::mutex mutex;
    std::map<uint32_t, uint32_t> ended;
    std::map<uint32_t, long long> started_ns;

    static void on_event(void *user, const tazu_m_audio_event *event)
    {
        auto *self = static_cast<outcome_book *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (event->kind == TAZU_M_AUDIO_EVENT_ENDED)
            self->ended[event->id] = event->outcome;
        else
            self->started_ns[event->id] = vdev::now_ns();
    }
    uint32_t outcome(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = ended.find(id);
        return it == ended.end() ? 0xffffffffu : it->second;
    }
};

class priority_on_device : public device_test
{
  protected:
    uint32_t play_with(audio_handle *h, const std::vector<uint8_t> &wav, uint32_t prio)
    {
        const audio_play_request request{AUDIO_PLAY_TYPE_WAV_DATA, wav.data(),
                                         static_cast<int32_t>(wav.size()), 0};
        const tazu_m_audio_play_options options = options_of(prio);
        uint32_t id = 0;
        EXPECT_EQ(tazu_m_audio_play_with(h, &request, &options, &id), 0);
        return id;
    }
};

// A NOW request stops the normal clip that plays, quietly, and plays next; the requests that
// waited stay behind it. A later NOW does not stop the NOW clip. A NOW clip of the same format
// follows the stop's fade on the device that played the stopped clip; one of another format
// has the device dropped after the fade and set up again.
TEST_F(priority_on_device, now_stops_the_clip_that_plays_and_plays_next)
{
    watchdog dog("NOW requests", 120s);
    const struct {
        uint32_t rate;
        size_t runs;
    } rows[] = {{16000, 3}, {8000, 4}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.rate);
        vdev::reset();
        vdev::set_control("clock=1\n");
        open();
        outcome_book book;
        ASSERT_EQ(tazu_m_audio_set_listener(handle, outcome_book::on_event, &book), 0);
        const std::vector<uint8_t> long_clip = make_wav(pattern(16000 * 2 * 3));  // 3 s
        const std::vector<uint8_t> short_clip = make_wav(pattern(16000 * 2 / 5)); // 0.2 s
        std::vector<uint8_t> urgent_samples = pattern(row.rate * 2 * 3);
        for (uint8_t &b : urgent_samples)
            b ^= 0x55;
        const std::vector<uint8_t> urgent_clip = make_wav(urgent_samples, 16, row.rate);
        const uint32_t playing = play_with(handle, long_clip, TAZU_M_AUDIO_PRIORITY_NORMAL);
        const uint32_t waiting = play_with(handle, short_clip, TAZU_M_AUDIO_PRIORITY_NORMAL);
        std::this_thread::sleep_for(300ms);
        const uint32_t now = play_with(handle, urgent_clip, TAZU_M_AUDIO_PRIORITY_NOW);
        std::this_thread::sleep_for(300ms);
        const uint32_t second_now = play_with(handle, short_clip, TAZU_M_AUDIO_PRIORITY_NOW);
        ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
        tazu_m_audio_deinit(handle);
        handle = nullptr;

        EXPECT_EQ(book.outcome(playing), TAZU_M_AUDIO_OUTCOME_INTERRUPTED);
        EXPECT_EQ(book.outcome(now), TAZU_M_AUDIO_OUTCOME_PLAYED);
        EXPECT_EQ(book.outcome(second_now), TAZU_M_AUDIO_OUTCOME_PLAYED);
        EXPECT_EQ(book.outcome(waiting), TAZU_M_AUDIO_OUTCOME_PLAYED);
        // Played in that order: the cut clip, the NOW clip whole, the second NOW, then the one
        // that waited.
        const std::vector<vdev::clip> clips = vdev::clips();
        // A machine too slow to feed the device (an emulator) starves it: what it then plays
        // says nothing of the stop, and a device that ran dry by the cut is set up again for
        // the NOW clip, a run more.
        const bool starved = std::any_of(clips.begin(), clips.end(),
                                         [](const vdev::clip &c) { return c.underruns; });
        const size_t runs = clips.size();
        if (starved) {
            ASSERT_GE(runs, row.runs);
            ASSERT_LE(runs, row.runs + 1);
        } else {
            ASSERT_EQ(runs, row.runs);
        }
        const vdev::clip &urgent = clips[runs - 3];
        const auto head = std::search(urgent.heard.begin(), urgent.heard.end(),
                                      urgent_samples.begin(), urgent_samples.begin() + 64);
        ASSERT_NE(head, urgent.heard.end());
        const auto before = static_cast<size_t>(head - urgent.heard.begin());
        EXPECT_GE(urgent.heard.size() - before, urgent_samples.size());
        // Less than half of the stopped clip was heard, in its run or before the NOW clip's.
        EXPECT_LT(runs == 3 ? before / 2 : clips[0].heard_frames, 16000u * 3 / 2);
        if (starved)
            continue;
        // The cut clip falls silent before the NOW clip begins: the fade's end is silence.
        const std::vector<uint8_t> &cut = runs == 3 ? urgent.heard : clips[0].heard;
        const size_t cut_end = runs == 3 ? before : cut.size();
        const size_t silent = runs == 3 ? 2 : 64;
        ASSERT_GE(cut_end, silent);
        EXPECT_TRUE(std::all_of(cut.begin() + static_cast<long>(cut_end - silent),
                                cut.begin() + static_cast<long>(cut_end),
                                [](uint8_t b) { return b == 0; }));
        if (runs == 4) {
            EXPECT_EQ(clips[0].stop, "drop");
            EXPECT_EQ(urgent.heard_frames, urgent.frames);
        }
    }
}

// A NOW request of one handle leaves another handle's clip alone.
TEST_F(priority_on_device, now_leaves_another_handles_clip_alone)
{
    watchdog dog("NOW beside another handle", 60s);
    vdev::set_control("clock=1\n");
    open();
    const audio_base_option_config config = device_config();
    audio_handle *other = nullptr;
    {
        stderr_capture quiet;
        other = tazu_m_audio_init(&config);
    }
    ASSERT_NE(other, nullptr);
    outcome_book book, other_book;
    ASSERT_EQ(tazu_m_audio_set_listener(handle, outcome_book::on_event, &book), 0);
    ASSERT_EQ(tazu_m_audio_set_listener(other, outcome_book::on_event, &other_book), 0);
    const std::vector<uint8_t> clip = make_wav(pattern(16000 * 2)); // 1 s
    const uint32_t others = play_with(other, clip, TAZU_M_AUDIO_PRIORITY_NORMAL);
    std::this_thread::sleep_for(200ms);
    const uint32_t now = play_with(handle, clip, TAZU_M_AUDIO_PRIORITY_NOW);
    EXPECT_EQ(tazu_m_audio_wait_idle(other, 30000), 0);
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    tazu_m_audio_deinit(other);
    EXPECT_EQ(other_book.outcome(others), TAZU_M_AUDIO_OUTCOME_PLAYED);
    EXPECT_EQ(book.outcome(now), TAZU_M_AUDIO_OUTCOME_PLAYED);
}

} // namespace
