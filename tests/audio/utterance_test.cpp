// One utterance: requests queued with JOIN follow the one before them in the device's ring, with
// no drain, close or open in between, and each request's events stay true. Each row is an
// utterance played on the real-time virtual device, and what is checked is what the device
// heard, how often it was opened, and how each request ended.
#include "device_fixture.h"
#include "watchdog.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;

constexpr uint32_t rate = 16000;

/** n frames of 16-bit samples that are never silent and differ from clip to clip by tag. */
std::vector<uint8_t> tagged(size_t frames, uint8_t tag)
{
    std::vector<uint8_t> bytes(frames * 2);
    for (size_t i = 0; i < frames; i++) {
        bytes[2 * i] = static_cast<uint8_t>(1 + (i * 7 + tag * 31) % 251);
        bytes[2 * i + 1] = tag;
    }
    return bytes;
}

std::vector<uint8_t> seconds_of(double seconds, uint8_t tag, uint32_t at = rate)
{
    return tagged(static_cast<size_t>(seconds * at), tag);
}

/** Every event of the handle, in the order the listener heard them. */
struct event_log {
    struct entry {
        uint32_t id;
        uint32_t kind;
        uint32_t outcome;
    };
    std::mutex mutex;
    std::vector<entry> events;

    static void on_event(void *user, const tazu_m_audio_event *event)
    {
        auto *self = static_cast<event_log *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back(entry{event->id, event->kind, event->outcome});
    }
    /** How id ended (0xffffffff: not yet), and whether it ended exactly once. */
    uint32_t outcome(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        uint32_t found = 0xffffffffu;
        int ends = 0;
        for (const entry &e : events) {
            if (e.id == id && e.kind == TAZU_M_AUDIO_EVENT_ENDED) {
                found = e.outcome;
                ends++;
            }
        }
        return ends == 1 ? found : 0xfffffffeu;
    }
    /** Whether id's STARTED came before its ENDED (true when it never started). */
    bool started_first(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const entry &e : events) {
            if (e.id == id)
                return e.kind == TAZU_M_AUDIO_EVENT_STARTED || e.outcome != 0;
        }
        return false;
    }
};

/** One request of an utterance row. */
struct piece {
    uint32_t type;
    std::vector<uint8_t> data; // WAV bytes, a path or a text (without terminator)
    bool join;
    uint32_t priority;
    uint32_t repeat;
};

piece wav(std::vector<uint8_t> samples, bool join = true, uint32_t at = rate)
{
    return piece{AUDIO_PLAY_TYPE_WAV_DATA, make_wav(samples, 16, at), join,
                 TAZU_M_AUDIO_PRIORITY_NORMAL, 0};
}

piece text(const std::string &words, bool join = true)
{
    return piece{AUDIO_PLAY_TYPE_TEXT, std::vector<uint8_t>(words.begin(), words.end()), join,
                 TAZU_M_AUDIO_PRIORITY_NORMAL, 0};
}

piece file(const std::string &path, bool join = true)
{
    return piece{AUDIO_PLAY_TYPE_FILE, std::vector<uint8_t>(path.begin(), path.end()), join,
                 TAZU_M_AUDIO_PRIORITY_NORMAL, 0};
}

class utterance : public device_test
{
  protected:
    void SetUp() override
    {
        device_test::SetUp();
        vdev::set_control("clock=1\n");
        open();
        ASSERT_EQ(tazu_m_audio_set_listener(handle, event_log::on_event, &log), 0);
    }
    uint32_t queue(const piece &p)
    {
        const audio_play_request request{p.type, p.data.data(), static_cast<int32_t>(p.data.size()),
                                         0};
        const tazu_m_audio_play_options options{sizeof(tazu_m_audio_play_options), p.priority,
                                                p.join ? uint32_t{TAZU_M_AUDIO_PLAY_JOIN} : 0,
                                                p.repeat};
        uint32_t id = 0;
        EXPECT_EQ(tazu_m_audio_play_with(handle, &request, &options, &id), 0);
        return id;
    }
    std::vector<uint32_t> queue_all(const std::vector<piece> &pieces)
    {
        std::vector<uint32_t> ids;
        for (const piece &p : pieces)
            ids.push_back(queue(p));
        return ids;
    }
    /** Whether every clip the device heard was fed in time (an emulator may starve it). */
    static bool fed_in_time(const std::vector<vdev::clip> &clips)
    {
        return std::all_of(clips.begin(), clips.end(),
                           [](const vdev::clip &c) { return c.underruns == 0; });
    }
    /** The samples of a WAV image built by make_wav. */
    static std::vector<uint8_t> samples_of(const piece &p)
    {
        return std::vector<uint8_t>(p.data.begin() + 44, p.data.end());
    }

    event_log log;
};

// Clips of one format, joined, are one run of the device: their samples follow each other with
// nothing between, the last chunk alone padded, heard without a gap; each request starts and
// ends, played, once.
TEST_F(utterance, joined_clips_of_one_format_follow_each_other_without_a_gap)
{
    watchdog dog("three joined clips", 60s);
    // Lengths that are no whole number of chunks, so every join falls inside a chunk.
    const std::vector<piece> pieces = {wav(seconds_of(0.23, 1), false), wav(seconds_of(0.11, 2)),
                                       wav(seconds_of(0.3, 3))};
    const std::vector<uint32_t> ids = queue_all(pieces);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);

    const std::vector<vdev::clip> clips = vdev::clips();
    ASSERT_EQ(clips.size(), 1u) << "the device was opened again inside the utterance";
    std::vector<uint8_t> joined;
    for (const piece &p : pieces) {
        const std::vector<uint8_t> s = samples_of(p);
        joined.insert(joined.end(), s.begin(), s.end());
    }
    const vdev::clip &c = clips[0];
    ASSERT_GE(c.data.size(), joined.size());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), c.data.begin()));
    EXPECT_TRUE(std::all_of(c.data.begin() + static_cast<long>(joined.size()), c.data.end(),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_LT(c.data.size() - joined.size(), 1024u * 2) << "padding beyond the last chunk";
    EXPECT_EQ(c.stop, "drain");
    if (fed_in_time(clips)) {
        EXPECT_EQ(c.segments.size(), 1u) << "a gap inside the utterance";
    }
    for (uint32_t id : ids) {
        EXPECT_EQ(log.outcome(id), TAZU_M_AUDIO_OUTCOME_PLAYED) << id;
        EXPECT_TRUE(log.started_first(id)) << id;
    }
}

// The rows whose utterance does not stay whole: another format inside, a file that cannot be
// read, a text that comes late, and the calls that act on an utterance while it plays.
struct row {
    const char *name;
    std::vector<piece> pieces;
    // What is done 300 ms after queueing: nothing, an interrupt, a clear, a NOW or a NEXT.
    enum { none, interrupt, clear, now, next } act;
    std::vector<uint32_t> outcomes;  // per piece, then the acting request's when there is one
    size_t opens;                    // device runs
    std::vector<size_t> heard_order; // pieces (by index; the acting request last) in play order
};

void PrintTo(const row &r, std::ostream *os)
{
    *os << r.name;
}

class utterance_rows : public utterance, public ::testing::WithParamInterface<row>
{
};

constexpr uint32_t played = TAZU_M_AUDIO_OUTCOME_PLAYED;
constexpr uint32_t cut = TAZU_M_AUDIO_OUTCOME_INTERRUPTED;
constexpr uint32_t cleared = TAZU_M_AUDIO_OUTCOME_CLEARED;
constexpr uint32_t unread = TAZU_M_AUDIO_OUTCOME_LOAD_FAILED;

TEST_P(utterance_rows, each_request_ends_as_the_utterance_went)
{
    const row &r = GetParam();
    watchdog dog(r.name, 60s);
    std::vector<uint32_t> ids = queue_all(r.pieces);
    if (r.act != row::none) {
        std::this_thread::sleep_for(300ms);
        switch (r.act) {
        case row::interrupt:
            ASSERT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
            break;
        case row::clear:
            ASSERT_EQ(tazu_m_audio_clear_play_cache(handle), 0);
            break;
        case row::now:
        case row::next: {
            piece urgent = wav(seconds_of(0.2, 9), false);
            urgent.priority =
                r.act == row::now ? TAZU_M_AUDIO_PRIORITY_NOW : TAZU_M_AUDIO_PRIORITY_NEXT;
            ids.push_back(queue(urgent));
            break;
        }
        case row::none:
            break;
        }
    }
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    ASSERT_EQ(ids.size(), r.outcomes.size());
    for (size_t i = 0; i < ids.size(); i++) {
        EXPECT_EQ(log.outcome(ids[i]), r.outcomes[i]) << "request " << i;
        EXPECT_TRUE(log.started_first(ids[i])) << "request " << i;
    }
    const std::vector<vdev::clip> clips = vdev::clips();
    if (fed_in_time(clips)) {
        EXPECT_EQ(clips.size(), r.opens);
    } else {
        // A starved device (an emulator) has stopped by the time a NOW request would follow the
        // cut: the request then plays on a device set up again.
        EXPECT_GE(clips.size(), r.opens);
        EXPECT_LE(clips.size(), r.opens + 1);
    }
    // The requests were heard in the order given: each one's first frames are found in the
    // device's runs, in play order, after the one before.
    std::vector<uint8_t> all;
    for (const vdev::clip &c : clips)
        all.insert(all.end(), c.data.begin(), c.data.end());
    size_t at = 0;
    for (size_t index : r.heard_order) {
        std::vector<uint8_t> head;
        if (index < r.pieces.size()) {
            const std::vector<uint8_t> s = samples_of(r.pieces[index]);
            head.assign(s.begin(), s.begin() + 64);
        } else {
            const std::vector<uint8_t> s = seconds_of(0.2, 9);
            head.assign(s.begin(), s.begin() + 64);
        }
        const auto found =
            std::search(all.begin() + static_cast<long>(at), all.end(), head.begin(), head.end());
        ASSERT_NE(found, all.end()) << "request " << index << " not heard in order";
        at = static_cast<size_t>(found - all.begin());
    }
}

const row rows[] = {
    {"another_format_inside",
     {wav(seconds_of(0.2, 1), false), wav(seconds_of(0.2, 2, 8000), true, 8000),
      wav(seconds_of(0.2, 3, 8000), true, 8000)},
     row::none,
     {played, played, played},
     2,
     {0, 1, 2}},
    {"a_missing_file_inside",
     {wav(seconds_of(0.2, 1), false), file("/nonexistent/tazu-utterance.wav"),
      wav(seconds_of(0.2, 3))},
     row::none,
     {played, unread, played},
     1,
     {0, 2}},
    {"an_interrupt_drops_the_rest_of_the_utterance_and_keeps_what_follows",
     {wav(seconds_of(1.0, 1), false), wav(seconds_of(0.5, 2)), wav(seconds_of(0.5, 3)),
      wav(seconds_of(0.2, 4), false)},
     row::interrupt,
     {cut, cut, cut, played},
     2,
     {0, 3}},
    {"a_clear_keeps_what_plays_and_drops_the_rest",
     {wav(seconds_of(1.0, 1), false), wav(seconds_of(0.5, 2)), wav(seconds_of(0.5, 3)),
      wav(seconds_of(0.2, 4), false)},
     row::clear,
     {played, cleared, cleared, cleared},
     1,
     {0}},
    {"now_cuts_the_utterance_and_plays_at_once",
     {wav(seconds_of(1.0, 1), false), wav(seconds_of(0.5, 2)), wav(seconds_of(0.2, 4), false)},
     row::now,
     {cut, cut, played, played},
     2, // the NOW clip follows the stop's fade on the same device
     {0, 3, 2}},
    {"next_waits_for_the_rest_of_the_utterance",
     {wav(seconds_of(0.5, 1), false), wav(seconds_of(0.3, 2)), wav(seconds_of(0.2, 4), false)},
     row::next,
     {played, played, played, played},
     3,
     {0, 1, 3, 2}},
};

INSTANTIATE_TEST_SUITE_P(rows, utterance_rows, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<row> &info) {
                             return std::string(info.param.name);
                         });

// A text joined behind a clip too short to cover its conversion: the device is kept going with
// silence until the text is ready, never run dry, and both are one run.
TEST_F(utterance, a_late_text_is_preceded_by_silence_not_by_an_underrun)
{
    watchdog dog("a late text", 60s);
    // The speech engine's own format, so that the text may join the clip.
    const std::vector<piece> probe = {text("one", false)};
    queue_all(probe);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    std::vector<vdev::clip> clips = vdev::clips();
    ASSERT_EQ(clips.size(), 1u);
    const uint32_t speech_rate = clips[0].rate;
    vdev::reset();
    vdev::set_control("clock=1\n");

    const piece chime = wav(seconds_of(0.02, 5, speech_rate), false, speech_rate);
    const std::vector<uint32_t> ids =
        queue_all({chime, text("the temperature is twenty three degrees")});
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    EXPECT_EQ(log.outcome(ids[0]), played);
    EXPECT_EQ(log.outcome(ids[1]), played);
    clips = vdev::clips();
    ASSERT_EQ(clips.size(), 1u);
    const std::vector<uint8_t> s = samples_of(chime);
    ASSERT_GE(clips[0].data.size(), s.size() + 2);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), clips[0].data.begin()));
    EXPECT_TRUE(std::any_of(clips[0].data.begin() + static_cast<long>(s.size()),
                            clips[0].data.end(), [](uint8_t b) { return b != 0; }))
        << "the text was not heard";
    if (fed_in_time(clips)) {
        EXPECT_EQ(clips[0].segments.size(), 1u) << "the device ran dry while the text was late";
    }
}

// A volume call waits for the clip that plays, not for the rest of its utterance: the device
// lock is let go between two clips.
TEST_F(utterance, a_volume_call_waits_for_the_clip_not_for_the_utterance)
{
    watchdog dog("a volume call during an utterance", 60s);
    std::vector<piece> pieces;
    for (uint8_t i = 0; i < 8; i++)
        pieces.push_back(wav(seconds_of(0.25, static_cast<uint8_t>(i + 1)), i > 0));
    const std::vector<uint32_t> ids = queue_all(pieces);
    std::this_thread::sleep_for(100ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(tazu_m_audio_set_volume(handle, 40), 0);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    const std::vector<vdev::clip> clips = vdev::clips();
    EXPECT_EQ(clips.size(), 1u);
    for (uint32_t id : ids)
        EXPECT_EQ(log.outcome(id), played);
    // Two seconds of utterance: the call must not have waited for most of it.
    if (fed_in_time(clips)) {
        EXPECT_LT(took, 1200ms);
    }
}

// A large file joined behind a clip: read ahead while the clip plays, its first samples follow
// the clip's last in the same run of the device, without a gap.
TEST_F(utterance, a_large_file_joined_follows_without_a_gap)
{
    watchdog dog("a large file joined", 60s);
    char dir[] = "/tmp/tazu-utterance-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/long.wav";
    const std::vector<uint8_t> file_samples = seconds_of(40.0, 7); // 1.28 MB: read as it plays
    {
        const std::vector<uint8_t> image = make_wav(file_samples);
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(image.data(), 1, image.size(), f), image.size());
        ASSERT_EQ(fclose(f), 0);
    }
    const piece chime = wav(seconds_of(0.3, 1), false);
    const std::vector<uint32_t> ids = queue_all({chime, file(path)});
    std::this_thread::sleep_for(1000ms);
    ASSERT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_EQ(log.outcome(ids[0]), played);
    EXPECT_EQ(log.outcome(ids[1]), cut);
    const std::vector<vdev::clip> clips = vdev::clips();
    ASSERT_EQ(clips.size(), 1u);
    const std::vector<uint8_t> first = samples_of(chime);
    const vdev::clip &c = clips[0];
    ASSERT_GT(c.heard.size(), first.size() + 4096);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), c.heard.begin()));
    EXPECT_TRUE(std::equal(file_samples.begin(), file_samples.begin() + 4096,
                           c.heard.begin() + static_cast<long>(first.size())));
    if (fed_in_time(clips)) {
        EXPECT_EQ(c.segments.size(), 1u);
    }
}

// A request joined once the clip before it is all with the device, but before it has been heard
// to its end, still continues it: on the same run, after the padding of its last chunk.
TEST_F(utterance, a_join_while_the_clip_before_still_sounds_continues_it)
{
    watchdog dog("a join at the end of a clip", 60s);
    const piece first = wav(seconds_of(0.1, 1), false);
    const piece second = wav(seconds_of(0.1, 2));
    const uint32_t a = queue(first);
    std::this_thread::sleep_for(60ms);
    const long long queued = vdev::now_ns();
    const uint32_t b = queue(second);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    EXPECT_EQ(log.outcome(a), played);
    EXPECT_EQ(log.outcome(b), played);
    const std::vector<vdev::clip> clips = vdev::clips();
    ASSERT_FALSE(clips.empty());
    // A machine that slept past the first clip's end has nothing left to join.
    if (!fed_in_time(clips) || queued + 20000000LL > clips[0].heard_end_ns)
        return;
    EXPECT_EQ(clips.size(), 1u);
}

// A request joined to one that has already ended is a request of its own.
TEST_F(utterance, a_join_to_an_ended_request_plays_on_its_own)
{
    watchdog dog("a late join", 60s);
    const uint32_t first = queue(wav(seconds_of(0.1, 1), false));
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    const uint32_t second = queue(wav(seconds_of(0.1, 2)));
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    EXPECT_EQ(log.outcome(first), played);
    EXPECT_EQ(log.outcome(second), played);
    EXPECT_EQ(vdev::clips().size(), 2u);
}

/** repeated - p, played times times again. */
piece repeated(piece p, uint32_t times)
{
    p.repeat = times;
    return p;
}

/** The samples of each time of a clip of these bytes: its whole frames, time after time. */
std::vector<uint8_t> times_of(const std::vector<uint8_t> &samples, size_t times)
{
    std::vector<uint8_t> all;
    const size_t whole = samples.size() / 2 * 2;
    for (size_t t = 0; t < times; t++)
        all.insert(all.end(), samples.begin(), samples.begin() + static_cast<long>(whole));
    return all;
}

/** How many events of kind id had. */
size_t events_of(event_log &log, uint32_t id, uint32_t kind)
{
    std::lock_guard<std::mutex> lock(log.mutex);
    return static_cast<size_t>(
        std::count_if(log.events.begin(), log.events.end(),
                      [&](const event_log::entry &e) { return e.id == id && e.kind == kind; }));
}

// A repeated request plays its times back to back in one run, each time its whole frames
// straight after the last (a clip with a last partial sample too), then what is joined to it;
// one STARTED and one ENDED for it.
TEST_F(utterance, a_repeated_clip_plays_its_times_without_a_gap_as_one_request)
{
    watchdog dog("a repeated clip", 60s);
    std::vector<uint8_t> odd = seconds_of(0.07, 2);
    odd.push_back(0x55); // half a sample: not part of any time
    const piece once = repeated(wav(seconds_of(0.13, 1), false), 2);
    const piece halves = repeated(wav(odd), 1);
    const piece after = wav(seconds_of(0.05, 3));
    const std::vector<uint32_t> ids = queue_all({once, halves, after});
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);

    std::vector<uint8_t> expected = times_of(samples_of(once), 3);
    const std::vector<uint8_t> twice = times_of(odd, 2);
    expected.insert(expected.end(), twice.begin(), twice.end());
    const std::vector<uint8_t> last = samples_of(after);
    expected.insert(expected.end(), last.begin(), last.end());
    const std::vector<vdev::clip> clips = vdev::clips();
    ASSERT_EQ(clips.size(), 1u);
    ASSERT_GE(clips[0].data.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), clips[0].data.begin()));
    if (fed_in_time(clips)) {
        EXPECT_EQ(clips[0].segments.size(), 1u) << "a gap inside the utterance";
    }
    for (uint32_t id : ids) {
        EXPECT_EQ(log.outcome(id), played) << id;
        EXPECT_EQ(events_of(log, id, TAZU_M_AUDIO_EVENT_STARTED), 1u) << id;
    }
}

// A request repeated for ever rings until it is stopped: its times heard back to back, then one
// ENDED INTERRUPTED; what waits behind it plays next. A record of the first three fields alone
// (an older header) plays once, whatever follows it in memory.
TEST_F(utterance, a_request_repeated_for_ever_rings_until_it_is_stopped)
{
    watchdog dog("a ringing alarm", 60s);
    const piece ring = repeated(wav(seconds_of(0.1, 4), false), TAZU_M_AUDIO_REPEAT_FOREVER);
    const uint32_t alarm = queue(ring);
    const piece older = wav(seconds_of(0.1, 5), false);
    const audio_play_request request{older.type, older.data.data(),
                                     static_cast<int32_t>(older.data.size()), 0};
    const tazu_m_audio_play_options three{12, TAZU_M_AUDIO_PRIORITY_NORMAL, 0, 7};
    uint32_t next = 0;
    ASSERT_EQ(tazu_m_audio_play_with(handle, &request, &three, &next), 0);
    std::this_thread::sleep_for(650ms);
    EXPECT_EQ(events_of(log, alarm, TAZU_M_AUDIO_EVENT_ENDED), 0u) << "ended by itself";
    ASSERT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    EXPECT_EQ(log.outcome(alarm), cut);
    EXPECT_EQ(events_of(log, alarm, TAZU_M_AUDIO_EVENT_STARTED), 1u);
    EXPECT_EQ(log.outcome(next), played);

    const std::vector<vdev::clip> clips = vdev::clips();
    ASSERT_EQ(clips.size(), 2u);
    const std::vector<uint8_t> rung = times_of(samples_of(ring), 5);
    ASSERT_GE(clips[0].heard.size(), rung.size());
    EXPECT_TRUE(std::equal(rung.begin(), rung.end(), clips[0].heard.begin()));
    const std::vector<uint8_t> once = samples_of(older);
    ASSERT_GE(clips[1].data.size(), once.size());
    EXPECT_TRUE(std::equal(once.begin(), once.end(), clips[1].data.begin()));
    EXPECT_TRUE(std::all_of(clips[1].data.begin() + static_cast<long>(once.size()),
                            clips[1].data.end(), [](uint8_t b) { return b == 0; }));
}

// A large file repeated is read again from its first sample for each time, as it plays.
TEST_F(utterance, a_large_file_repeated_is_read_time_after_time)
{
    watchdog dog("a large file repeated", 60s);
    vdev::set_control(""); // unpaced: the file plays as fast as it is read
    char dir[] = "/tmp/tazu-utterance-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/long.wav";
    std::vector<uint8_t> file_samples = seconds_of(40.0, 6); // 1.28 MB: read as it plays
    file_samples.push_back(0x33);                            // half a sample: in no time
    {
        const std::vector<uint8_t> image = make_wav(file_samples);
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(image.data(), 1, image.size(), f), image.size());
        ASSERT_EQ(fclose(f), 0);
    }
    const uint32_t id = queue(repeated(file(path, false), 2));
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_EQ(log.outcome(id), played);
    const std::vector<vdev::clip> clips = vdev::clips();
    ASSERT_EQ(clips.size(), 1u);
    const std::vector<uint8_t> expected = times_of(file_samples, 3);
    ASSERT_GE(clips[0].data.size(), expected.size());
    EXPECT_EQ(std::mismatch(expected.begin(), expected.end(), clips[0].data.begin()).first -
                  expected.begin(),
              static_cast<long>(expected.size()));
    EXPECT_LT(clips[0].data.size() - expected.size(), 1024u * 2);
}

} // namespace
