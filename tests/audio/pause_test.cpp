// Pause and resume on the real-time virtual device: what the listener heard of a paused clip
// (everything, once, but the two fades), the device given up meanwhile, the events, and what
// the other calls do to a paused utterance.
#include "device_fixture.h"
#include "watchdog.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

constexpr uint32_t rate = 16000;
constexpr uint32_t fade_frames = rate * 5 / 1000; // the 5 ms fades, out and in

/**
 * seconds of 16-bit samples that are never silent: a slow ramp from base, a step of 4 between
 * frames.
 */
std::vector<uint8_t> ramp_of(double seconds, int base = 1000)
{
    const auto frames = static_cast<size_t>(seconds * rate);
    std::vector<uint8_t> bytes(frames * 2);
    for (size_t i = 0; i < frames; i++) {
        const auto v = static_cast<int16_t>(base + static_cast<int>((i * 4) % 20000));
        bytes[2 * i] = static_cast<uint8_t>(v & 0xff);
        bytes[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
    }
    return bytes;
}

int16_t sample_at(const std::vector<uint8_t> &bytes, size_t frame)
{
    return static_cast<int16_t>(bytes[2 * frame] | (bytes[2 * frame + 1] << 8));
}

/** Every event, in order, and a wait for one of them. */
struct event_log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint32_t, uint32_t>> events; // (id, kind)
    std::vector<uint32_t> outcomes;                    // of the ENDED ones, in order

    static void on_event(void *user, const tazu_m_audio_event *event)
    {
        auto *self = static_cast<event_log *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.emplace_back(event->id, event->kind);
        if (event->kind == TAZU_M_AUDIO_EVENT_ENDED)
            self->outcomes.push_back(event->outcome);
        self->changed.notify_all();
    }
    bool wait_for(uint32_t id, uint32_t kind, std::chrono::milliseconds within = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, within, [&] {
            for (const auto &e : events)
                if (e.first == id && e.second == kind)
                    return true;
            return false;
        });
    }
    std::vector<uint32_t> kinds_of(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint32_t> kinds;
        for (const auto &e : events)
            if (e.first == id)
                kinds.push_back(e.second);
        return kinds;
    }
    uint32_t outcome_of(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t ended = 0;
        for (const auto &e : events) {
            if (e.second != TAZU_M_AUDIO_EVENT_ENDED)
                continue;
            if (e.first == id)
                return outcomes[ended];
            ended++;
        }
        return 0xffffffffu;
    }
};

constexpr uint32_t started = TAZU_M_AUDIO_EVENT_STARTED;
constexpr uint32_t ended = TAZU_M_AUDIO_EVENT_ENDED;
constexpr uint32_t paused = TAZU_M_AUDIO_EVENT_PAUSED;
constexpr uint32_t resumed = TAZU_M_AUDIO_EVENT_RESUMED;

class pause : public device_test
{
  protected:
    void SetUp() override
    {
        device_test::SetUp();
        vdev::set_control("clock=1\n");
        open();
        ASSERT_EQ(tazu_m_audio_set_listener(handle, event_log::on_event, &log), 0);
    }
    uint32_t queue(const std::vector<uint8_t> &wav, uint32_t priority = 0, bool join = false)
    {
        const audio_play_request request{AUDIO_PLAY_TYPE_WAV_DATA, wav.data(),
                                         static_cast<int32_t>(wav.size()), 0};
        const tazu_m_audio_play_options options{sizeof(options), priority,
                                                join ? uint32_t{TAZU_M_AUDIO_PLAY_JOIN} : 0, 0};
        uint32_t id = 0;
        EXPECT_EQ(tazu_m_audio_play_with(handle, &request, &options, &id), 0);
        return id;
    }

    event_log log;
};

// Paused mid-clip and resumed: the device is closed while it is paused, and what was heard is
// the clip whole, each frame once, but for the fade out and the fade in over the same frames;
// the request starts, pauses, resumes and ends played, once each.
TEST_F(pause, a_paused_clip_resumes_where_it_was_heard_to)
{
    watchdog dog("pause and resume", 60s);
    const std::vector<uint8_t> samples = ramp_of(1.2);
    const uint32_t id = queue(make_wav(samples));
    ASSERT_TRUE(log.wait_for(id, started));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(tazu_m_audio_pause(handle), 0);
    ASSERT_TRUE(log.wait_for(id, paused));
    EXPECT_EQ(tazu_m_audio_pause(handle), 0); // paused already: nothing
    std::vector<vdev::clip> clips = vdev::clips();
    ASSERT_EQ(clips.size(), 1u) << "the device is given up while paused";
    // A device starved by a slow machine (an emulator) ran dry before the pause: what it heard
    // then is its own replay, not the library's. Only the events and the runs are judged.
    if (clips[0].underruns == 0) {
        EXPECT_EQ(clips[0].stop, "drop");
    }
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(tazu_m_audio_resume(handle), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    EXPECT_EQ(log.kinds_of(id), (std::vector<uint32_t>{started, paused, resumed, ended}));
    EXPECT_EQ(log.outcome_of(id), uint32_t{TAZU_M_AUDIO_OUTCOME_PLAYED});

    clips = vdev::clips();
    ASSERT_EQ(clips.size(), 2u);
    if (clips[0].underruns != 0 || clips[1].underruns != 0)
        return;
    const std::vector<uint8_t> &before = clips[0].heard;
    const std::vector<uint8_t> &after = clips[1].data;
    // Where it resumed: the frame whose sample its first frame past the fade in is, less the fade.
    ASSERT_GT(after.size() / 2, size_t{fade_frames});
    const int16_t past_fade = sample_at(after, fade_frames);
    size_t resumed_at = 0;
    for (size_t f = fade_frames; f < samples.size() / 2; f++) {
        if (sample_at(samples, f) == past_fade &&
            sample_at(samples, f + 1) == sample_at(after, fade_frames + 1)) {
            resumed_at = f - fade_frames;
            break;
        }
    }
    ASSERT_GT(resumed_at, 0u);
    // Every frame before it was heard at full level before the pause, and none after it: the
    // fade out began there.
    ASSERT_GE(before.size() / 2, resumed_at);
    for (size_t f = 0; f + 1 < resumed_at; f++)
        ASSERT_EQ(sample_at(before, f), sample_at(samples, f)) << "frame " << f;
    EXPECT_LT(std::abs(sample_at(before, resumed_at + fade_frames - 1)),
              std::abs(sample_at(samples, resumed_at + fade_frames - 1)) / 10);
    // From there the clip plays to its end: faded in (from near silence), then as it is.
    EXPECT_LT(std::abs(sample_at(after, 0)), std::abs(sample_at(samples, resumed_at)) / 10);
    const size_t rest = samples.size() / 2 - resumed_at;
    ASSERT_GE(after.size() / 2, rest);
    for (size_t f = fade_frames; f < rest; f++)
        ASSERT_EQ(sample_at(after, f), sample_at(samples, resumed_at + f)) << "frame " << f;
    for (size_t f = 1; f < fade_frames; f++)
        EXPECT_LE(std::abs(sample_at(after, f) - sample_at(after, f - 1)),
                  std::abs(sample_at(samples, resumed_at)) / 8 + 8)
            << "a step in the fade in, frame " << f;
}

// Paused inside an utterance of joined clips: the clip heard at the pause resumes, and those
// already handed to the device after it play again whole, in order.
TEST_F(pause, a_paused_utterance_resumes_with_the_clips_joined_to_it)
{
    watchdog dog("pause inside an utterance", 60s);
    const std::vector<uint8_t> a = ramp_of(0.15), b = ramp_of(0.3, 3001), c = ramp_of(0.1, -9999);
    const uint32_t first = queue(make_wav(a));
    const uint32_t second = queue(make_wav(b), 0, true);
    const uint32_t third = queue(make_wav(c), 0, true);
    ASSERT_TRUE(log.wait_for(second, started));
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(tazu_m_audio_pause(handle), 0);
    ASSERT_TRUE(log.wait_for(second, paused, 2s) || log.wait_for(third, paused, 1s));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(tazu_m_audio_resume(handle), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    for (uint32_t id : {first, second, third})
        EXPECT_EQ(log.outcome_of(id), uint32_t{TAZU_M_AUDIO_OUTCOME_PLAYED}) << id;
    EXPECT_EQ(log.kinds_of(first), (std::vector<uint32_t>{started, ended}));
    const std::vector<vdev::clip> clips = vdev::clips();
    ASSERT_EQ(clips.size(), 2u);
    // The last clip follows the resumed one whole, to its last sample.
    const std::vector<uint8_t> &after = clips[1].data;
    ASSERT_GE(after.size(), c.size());
    const auto found = std::search(after.begin(), after.end(), c.begin(), c.end());
    EXPECT_NE(found, after.end()) << "the joined clip after the pause is not heard whole";
}

// A text spoken by sentences, paused and resumed, speaks on to its end.
TEST_F(pause, a_text_spoken_by_sentences_resumes_and_ends)
{
    watchdog dog("a spoken text paused", 60s);
    const std::string text = "The doors are closing. Please stand clear. The next stop is the "
                             "harbour. Change here for the ferry. Thank you.";
    const audio_play_request request{AUDIO_PLAY_TYPE_TEXT, text.data(),
                                     static_cast<int32_t>(text.size()), 0};
    const tazu_m_audio_play_options sentences{sizeof(sentences), TAZU_M_AUDIO_PRIORITY_NORMAL,
                                              TAZU_M_AUDIO_PLAY_SENTENCES, 0};
    uint32_t id = 0;
    ASSERT_EQ(tazu_m_audio_play_with(handle, &request, &sentences, &id), 0);
    ASSERT_TRUE(log.wait_for(id, started));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(tazu_m_audio_pause(handle), 0);
    ASSERT_TRUE(log.wait_for(id, paused));
    ASSERT_EQ(tazu_m_audio_resume(handle), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    EXPECT_EQ(log.kinds_of(id), (std::vector<uint32_t>{started, paused, resumed, ended}));
    EXPECT_EQ(log.outcome_of(id), uint32_t{TAZU_M_AUDIO_OUTCOME_PLAYED});
}

// A pause with nothing of the clip that plays left to keep (it ends, and the clip joined to it is
// not ready yet) pauses what plays next at its start: the text joined to a clip of 10 ms.
TEST_F(pause, a_pause_between_two_joined_clips_pauses_the_second)
{
    watchdog dog("a pause between joined clips", 60s);
    const uint32_t blip = queue(make_wav(ramp_of(0.01)));
    const std::string words(1500, 'a');
    const audio_play_request request{AUDIO_PLAY_TYPE_TEXT, words.data(),
                                     static_cast<int32_t>(words.size()), 0};
    const tazu_m_audio_play_options joined{sizeof(joined), TAZU_M_AUDIO_PRIORITY_NORMAL,
                                           TAZU_M_AUDIO_PLAY_JOIN, 0};
    uint32_t text = 0;
    ASSERT_EQ(tazu_m_audio_play_with(handle, &request, &joined, &text), 0);
    ASSERT_TRUE(log.wait_for(blip, started));
    ASSERT_EQ(tazu_m_audio_pause(handle), 0);
    ASSERT_TRUE(log.wait_for(blip, paused, 3s) || log.wait_for(text, paused, 3s))
        << "the pause was lost";
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(tazu_m_audio_resume(handle), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    EXPECT_EQ(log.outcome_of(blip), uint32_t{TAZU_M_AUDIO_OUTCOME_PLAYED});
    EXPECT_EQ(log.outcome_of(text), uint32_t{TAZU_M_AUDIO_OUTCOME_PLAYED});
}

// While a handle is paused the device is free: another handle's clip plays meanwhile.
TEST_F(pause, another_handle_plays_while_one_is_paused)
{
    watchdog dog("another handle while paused", 60s);
    const uint32_t id = queue(make_wav(ramp_of(1.0)));
    ASSERT_TRUE(log.wait_for(id, started));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(tazu_m_audio_pause(handle), 0);
    ASSERT_TRUE(log.wait_for(id, paused));
    const audio_base_option_config config = device_config();
    audio_handle *other = tazu_m_audio_init(&config);
    ASSERT_NE(other, nullptr);
    const std::vector<uint8_t> chime = make_wav(ramp_of(0.2));
    const audio_play_request request{AUDIO_PLAY_TYPE_WAV_DATA, chime.data(),
                                     static_cast<int32_t>(chime.size()), 0};
    ASSERT_EQ(tazu_m_audio_play(other, &request), 0);
    EXPECT_EQ(tazu_m_audio_wait_idle(other, 10000), 0) << "the paused handle held the device";
    tazu_m_audio_deinit(other);
    EXPECT_EQ(tazu_m_audio_wait_idle(handle, 200), 1) << "idle while paused";
    ASSERT_EQ(tazu_m_audio_resume(handle), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    EXPECT_EQ(log.outcome_of(id), uint32_t{TAZU_M_AUDIO_OUTCOME_PLAYED});
}

// What the other calls do to a paused utterance of a clip and one joined to it.
struct row {
    const char *name;
    enum { interrupt, now, clear, deinit } act;
    std::vector<uint32_t> outcomes; // the paused clip's, the joined one's, then a later one's
};

class pause_rows : public pause, public ::testing::WithParamInterface<row>
{
};

void PrintTo(const row &r, std::ostream *os)
{
    *os << r.name;
}

TEST_P(pause_rows, other_calls_act_on_a_paused_utterance_as_on_one_that_plays)
{
    const row &r = GetParam();
    watchdog dog(r.name, 60s);
    const uint32_t first = queue(make_wav(ramp_of(1.0)));
    const uint32_t joined = queue(make_wav(ramp_of(0.3)), 0, true);
    const uint32_t later = queue(make_wav(ramp_of(0.2)));
    ASSERT_TRUE(log.wait_for(first, started));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(tazu_m_audio_pause(handle), 0);
    ASSERT_TRUE(log.wait_for(first, paused));
    uint32_t urgent = 0;
    switch (r.act) {
    case row::interrupt:
        ASSERT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
        break;
    case row::now:
        urgent = queue(make_wav(ramp_of(0.2)), TAZU_M_AUDIO_PRIORITY_NOW);
        break;
    case row::clear:
        ASSERT_EQ(tazu_m_audio_clear_play_cache(handle), 0);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(log.kinds_of(first), (std::vector<uint32_t>{started, paused}));
        ASSERT_EQ(tazu_m_audio_resume(handle), 0);
        break;
    case row::deinit: {
        const auto t0 = std::chrono::steady_clock::now();
        tazu_m_audio_deinit(handle);
        handle = nullptr;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        break;
    }
    }
    if (handle != nullptr) {
        ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    }
    EXPECT_EQ(log.outcome_of(first), r.outcomes[0]);
    EXPECT_EQ(log.outcome_of(joined), r.outcomes[1]);
    EXPECT_EQ(log.outcome_of(later), r.outcomes[2]);
    if (urgent != 0) {
        EXPECT_EQ(log.outcome_of(urgent), uint32_t{TAZU_M_AUDIO_OUTCOME_PLAYED});
    }
    // Never resumed, the paused request has no RESUMED.
    const std::vector<uint32_t> kinds = log.kinds_of(first);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), resumed), r.act == row::clear ? 1 : 0);
}

constexpr uint32_t played = TAZU_M_AUDIO_OUTCOME_PLAYED;
constexpr uint32_t cut = TAZU_M_AUDIO_OUTCOME_INTERRUPTED;
constexpr uint32_t cleared = TAZU_M_AUDIO_OUTCOME_CLEARED;
constexpr uint32_t dropped = TAZU_M_AUDIO_OUTCOME_DROPPED;

const row rows[] = {
    {"an_interrupt_ends_it_and_what_waits_plays", row::interrupt, {cut, cut, played}},
    {"a_now_request_ends_it_and_plays", row::now, {cut, cut, played}},
    {"a_clear_drops_what_waits_and_keeps_it", row::clear, {played, cleared, cleared}},
    {"deinit_ends_it", row::deinit, {cut, cut, dropped}},
};

INSTANTIATE_TEST_SUITE_P(rows, pause_rows, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<row> &info) {
                             return std::string(info.param.name);
                         });

// Nothing in hand: pause and resume do nothing; a null handle is refused with a report.
TEST_F(pause, pause_and_resume_of_nothing_do_nothing)
{
    EXPECT_EQ(tazu_m_audio_pause(handle), 0);
    EXPECT_EQ(tazu_m_audio_resume(handle), 0);
    const uint32_t id = queue(make_wav(ramp_of(0.1)));
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    EXPECT_EQ(log.kinds_of(id), (std::vector<uint32_t>{started, ended}));
    tazu_test::stderr_capture capture;
    EXPECT_EQ(tazu_m_audio_pause(nullptr), -1);
    EXPECT_EQ(tazu_m_audio_resume(nullptr), -1);
    EXPECT_EQ(tazu_test::messages(capture.stop()),
              (std::vector<std::string>{"invalid param\n", "invalid param\n"}));
}

} // namespace
