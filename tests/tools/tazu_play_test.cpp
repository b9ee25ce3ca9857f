// tazu-play as a user runs it: a child process playing into the virtual sound device.
#include "tazu_play_runner.h"
#include "virtual_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

// The little-endian bytes of `samples`, as the device records them.
std::vector<uint8_t> pcm_bytes(const std::vector<int16_t> &samples)
{
    std::vector<uint8_t> b;
    for (int16_t s : samples) {
        // Going through uint16_t first makes the shift work on the plain bit pattern: -5000 is
        // 0xEC78, so 0x78 goes out first and 0xEC second.
        b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff));
        b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return b;
}

class tazu_play : public tazu_play_fixture
{
  protected:
    // A mono 22050 Hz WAV file in the test's folder.
    std::string wav_file(const std::string &name, const std::vector<int16_t> &samples)
    {
        // wav_image's defaults supply the 22050 Hz and the single channel. The returned path
        // includes the work folder, and tests expect it unchanged in the progress lines.
        return write_file(name, wav_image(samples));
    }

    // The frames recorded for one spoken text with the given extra options.
    unsigned long long spoken_frames(std::vector<std::string> options)
    {
        // A test calls this several times, so earlier recordings must go first, or wait_clip(1)
        // below would return the clip of a previous call.
        vdev::reset();
        options.insert(options.end(), {"--quiet", "--device", vdev::device_name, "--text",
                                       "The quick brown fox jumps over the lazy dog."});
        const run_result r = run(options);
        EXPECT_EQ(r.status, 0) << r.err;
        auto c = vdev::wait_clip(1);
        // Without a clip the result is 0, on top of which a caller's comparison may still fail.
        return c ? c->frames : 0;
    }
};

// The recorded clip starts with `samples` and is padded with silence to whole writes.
void expect_clip_holds(const vdev::clip &c, const std::vector<int16_t> &samples)
{
    const std::vector<uint8_t> want = pcm_bytes(samples);
    // This must stop the function on a short clip, because std::equal below takes its length from
    // `want` and would read past the end of c.data.
    ASSERT_GE(c.data.size(), want.size()) << "clip " << c.number;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), c.data.begin())) << "clip " << c.number;
    for (size_t i = want.size(); i < c.data.size(); ++i)
        ASSERT_EQ(c.data[i], 0) << "clip " << c.number << " byte " << i;
}

// The clips, one after another, hold each of `pieces` in order with nothing but silence around
// them: whether joined requests share a clip or not, none is lost, repeated or reordered. No
// piece may begin with a zero sample.
void expect_recorded_in_order(const std::vector<vdev::clip> &clips,
                              const std::vector<std::vector<int16_t>> &pieces)
{
    std::vector<uint8_t> all;
    for (const vdev::clip &c : clips)
        all.insert(all.end(), c.data.begin(), c.data.end());
    auto skip_silence = [&all](size_t at) {
        while (at + 1 < all.size() && all[at] == 0 && all[at + 1] == 0)
            at += 2;
        return at;
    };
    size_t at = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        at = skip_silence(at);
        const std::vector<uint8_t> want = pcm_bytes(pieces[i]);
        ASSERT_LE(at + want.size(), all.size()) << "piece " << i << " is cut short";
        ASSERT_TRUE(std::equal(want.begin(), want.end(), all.begin() + static_cast<long>(at)))
            << "piece " << i << " is not next, at byte " << at;
        at += want.size();
    }
    EXPECT_EQ(skip_silence(at), all.size()) << "sound after the last piece";
}

TEST_F(tazu_play, plays_files_standard_input_and_text_in_order_naming_each)
{
    // The ramps start at different values, so two inputs played in the wrong order would fail the
    // comparison of samples.
    const auto a = ramp(3000, 100), b = ramp(1500, -5000), piped = ramp(2000, 2000);
    const std::string first = wav_file("first.wav", a), last = wav_file("last.wav", b);
    const run_result r =
        run({"--device", vdev::device_name, first, "-", "--text", "Two.", last}, wav_image(piped));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The size shown for standard input is that of the whole WAV image, header included: 44 + 2000
    // * 2 = 4044 bytes.
    EXPECT_EQ(r.out, "[1/4] " + first + "\n[2/4] standard input (" +
                         std::to_string(wav_image(piped).size()) +
                         " bytes)\n[3/4] text \"Two.\"\n" + "[4/4] " + last + "\n");

    // No waiting is needed here: run() returns after the child has exited, and a clip's report is
    // written when the device is closed.
    const auto clips = vdev::clips();
    ASSERT_EQ(clips.size(), 4u);
    expect_clip_holds(clips[0], a);
    expect_clip_holds(clips[1], piped);
    // The samples of synthesized speech are not known in advance, so this clip is checked for rate
    // and a minimum length: 2205 frames at 22050 Hz are 0.1 s.
    EXPECT_EQ(clips[2].rate, 22050u);
    EXPECT_GT(clips[2].frames, 2205u) << "speech of at least 0.1 s";
    expect_clip_holds(clips[3], b);
}

// Whether the device was fed in time through every run. A request joins only a clip that has
// not been heard to its end; on a device that plays in real time a machine too slow to keep it
// fed lets it run dry (an underrun), and is too slow as well to count on a join landing in time.
bool fed_in_time(const std::vector<vdev::clip> &clips)
{
    return std::all_of(clips.begin(), clips.end(),
                       [](const vdev::clip &c) { return c.underruns == 0; });
}

// Standard error without the library's reports of underruns, which a starved device causes.
std::string without_underrun_reports(const std::string &err)
{
    std::string kept;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(at, end - at);
        if (line.find("snd pcm error underrun") == std::string::npos)
            kept += line;
        at = end;
    }
    return kept;
}

// A priority and --join, alone or together, still play a run in the order given, each request
// named as it starts: a joined run is queued at once and its requests must follow one another.
// The device plays in real time, so that the first clip lasts as long as it sounds and the
// joins have that long to land; its buffer is a few periods, so that the tool's worker feeds it
// all through the clip and a machine too slow for the joins shows as an underrun.
TEST_F(tazu_play, priorities_and_join_play_the_run_in_the_order_given)
{
    const std::vector<std::vector<int16_t>> pieces = {ramp(3000, 100), ramp(1500, -5000),
                                                      ramp(2000, 2000)};
    std::vector<std::string> files;
    std::string progress;
    for (size_t i = 0; i < pieces.size(); ++i) {
        files.push_back(wav_file("piece" + std::to_string(i) + ".wav", pieces[i]));
        progress += "[" + std::to_string(i + 1) + "/3] " + files.back() + "\n";
    }
    const std::vector<std::vector<std::string>> cases = {
        {"--join"}, {"--next"}, {"--now"}, {"--now", "--join"}, {"--join", "--next", "--next"},
    };
    for (const auto &options : cases) {
        SCOPED_TRACE(options.front() + (options.size() > 1 ? " " + options[1] : ""));
        vdev::reset();
        vdev::set_control("clock=1\n");
        std::vector<std::string> args = options;
        args.insert(args.end(),
                    {"--device", vdev::device_name, "--period", "256", "--buffer", "1024"});
        args.insert(args.end(), files.begin(), files.end());
        const run_result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, progress);
        const std::vector<vdev::clip> clips = vdev::clips();
        expect_recorded_in_order(clips, pieces);
        const bool fed = fed_in_time(clips);
        EXPECT_EQ(fed ? r.err : without_underrun_reports(r.err), "");
        const bool joined = std::find(options.begin(), options.end(), "--join") != options.end();
        if (!joined) {
            EXPECT_EQ(clips.size(), pieces.size()) << "one run of the device each";
        } else if (fed) {
            // Joined pieces of one format are one run of the device.
            EXPECT_EQ(clips.size(), 1u) << "a join came after the clip before it was heard";
        } else {
            // Starved, a join may come after the clip before it has been heard to its end: it
            // then plays as a request of its own, in its place.
            EXPECT_LE(clips.size(), pieces.size());
        }
    }
}

// A joined run longer than the queue waits for room while a slow device plays, and still joins
// every piece in order.
TEST_F(tazu_play, a_joined_run_longer_than_the_queue_waits_for_room)
{
    constexpr int count = 30;
    std::vector<std::vector<int16_t>> pieces;
    std::vector<std::string> args = {"--quiet", "--join", "--device", vdev::device_name};
    for (int i = 0; i < count; ++i) {
        pieces.push_back(ramp(300, 1000 * (i + 1)));
        args.push_back(wav_file("piece" + std::to_string(i) + ".wav", pieces.back()));
    }
    // Paced, each clip takes its time: the run is queued long before the first has played.
    vdev::set_control("pace=1\n");
    const run_result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("tazu-play:"), std::string::npos) << r.err;
    expect_recorded_in_order(vdev::clips(), pieces);
}

// --repeat plays each request its times again, in the same run of the device, back to back.
TEST_F(tazu_play, repeat_plays_each_request_again_straight_after_itself)
{
    const std::vector<int16_t> chime = ramp(1500, 700), tone = ramp(900, -3000);
    const run_result r = run({"--quiet", "--repeat", "2", "--device", vdev::device_name,
                              wav_file("chime.wav", chime), wav_file("tone.wav", tone)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<vdev::clip> clips = vdev::clips();
    ASSERT_EQ(clips.size(), 2u);
    expect_recorded_in_order(clips, {chime, chime, chime, tone, tone, tone});
}

TEST_F(tazu_play, quiet_prints_nothing_and_settings_reach_the_device)
{
    const run_result r =
        run({"--quiet", "--device", vdev::device_name, "--volume", "100", "--period", "128",
             "--buffer", "512", wav_file("one.wav", ramp(700, 0))});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    auto c = vdev::wait_clip(1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->period_size, 128u);
    EXPECT_EQ(c->buffer_size, 512u);
    // Padding to whole periods of 128 would give 768 frames, so 1024 shows that the writes have
    // the size of the buffer.
    EXPECT_EQ(c->frames, 1024u) << "700 frames in whole writes of 512";
    EXPECT_EQ(vdev::mixer_values(), std::vector<long>{255});

    ASSERT_EQ(run({"--quiet", "--device", vdev::device_name, "--volume", "0",
                   wav_file("two.wav", ramp(10, 0))})
                  .status,
              0);
    // There is no reset between the two runs, so the state held 255 before this one. One element
    // of 0 also differs from the empty vector of a mixer that was never opened.
    EXPECT_EQ(vdev::mixer_values(), std::vector<long>{0});
}

// The rate in words per minute becomes the driver's percentage of its normal 175.
TEST_F(tazu_play, rate_in_words_per_minute_sets_the_speaking_rate)
{
    const auto normal = spoken_frames({});
    EXPECT_EQ(spoken_frames({"--rate", "175"}), normal);
    // Twice the normal rate should take about half the frames and 88 about twice as many. The
    // limits of 3/4 and 3/2 leave room for pauses that do not scale exactly.
    EXPECT_LT(spoken_frames({"--rate", "350"}), normal * 3 / 4);
    EXPECT_GT(spoken_frames({"--rate", "88"}), normal * 3 / 2);
}

// Every input is checked before anything plays: a bad one leaves the device untouched.
TEST_F(tazu_play, an_unreadable_input_fails_before_anything_plays)
{
    const std::string good = wav_file("good.wav", ramp(100, 0));
    const struct {
        std::vector<std::string> args;
        std::vector<uint8_t> stdin_bytes;
        std::string message;
    } cases[] = {
        {{good, work_ + "/missing.wav"}, {}, "cannot read '" + work_ + "/missing.wav'"},
        {{good, work_}, {}, "not a regular file"},
        {{"-", good, "-"}, wav_image(ramp(10, 0)), "only once"},
        {{"-"}, {}, "standard input is empty"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--device", vdev::device_name};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = run(args, c.stdin_bytes);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.message;
        // Nothing is reset between the cases, so a clip or mixer state left by one case would also
        // fail those after it.
        EXPECT_TRUE(vdev::clips().empty()) << c.message;
        EXPECT_TRUE(vdev::mixer_values().empty()) << c.message << ": the mixer was opened";
    }
}

TEST_F(tazu_play, a_wrong_command_line_exits_2_with_a_pointer_to_help)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", "x.wav"},
        {"--text"},
        {"--volume", "101", "--text", "x"},
        {"--volume", "-1", "--text", "x"},
        {"--rate", "43", "--text", "x"},
        {"--rate", "447", "--text", "x"},
        {"--period", "0", "--text", "x"},
        {"--buffer", "12x", "--text", "x"},
        {"--device", std::string(32, 'd'), "--text", "x"},
        {"--now", "--next", "--text", "x"},
        {"--next", "--join", "--now", "x.wav"},
        {"--repeat", "-1", "--text", "x"},
        {"--repeat", "twice", "--text", "x"},
    };
    for (const auto &args : cases) {
        const run_result r = run(args);
        std::string shown;
        for (const auto &a : args)
            shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << shown << ": " << r.err;
    }
    EXPECT_TRUE(vdev::clips().empty());

    const run_result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *option :
         {"--device", "--volume", "--period", "--buffer", "--rate", "--text", "--join", "--repeat",
          "--next", "--now", "--quiet", "(default \"default\""})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

} // namespace
