// tazu-play names each request that did not play, and says so in its exit status.
#include "tazu_play_runner.h"
#include "virtual_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The work folder holds a mono and a stereo 16 kHz file of 800 frames each.
class tazu_play_outcomes : public tazu_play_fixture
{
  protected:
    void SetUp() override
    {
        tazu_play_fixture::SetUp();
        write_file("mono.wav", wav_image(ramp(800, 0), 16000, 1));
        write_file("stereo.wav", wav_image(ramp(2 * 800, 0), 16000, 2));
    }

    // Every run plays into the virtual device; files are named relative to the work folder.
    run_result run(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--device", vdev::device_name});
        return tazu_play_fixture::run(args);
    }
};

/** The lines of text that begin with "tazu-play: " (the library's reports left out). */
std::vector<std::string> own_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (line.rfind("tazu-play: ", 0) == 0)
            lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

// Only the requests that start get their progress line; every one that did not play is named
// with its reason, the others still play, and the exit status is 1.
TEST_F(tazu_play_outcomes, a_request_that_did_not_play_is_named_and_fails_the_run)
{
    const struct {
        const char *what;
        std::string control;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::vector<std::string> err;
        size_t clips;
    } cases[] = {
        {"all played", "", {"mono.wav", "mono.wav"}, 0, "[1/2] mono.wav\n[2/2] mono.wav\n", {}, 2},
        {"stereo refused between two that play",
         "",
         {"mono.wav", "stereo.wav", "mono.wav"},
         1,
         "[1/3] mono.wav\n[3/3] mono.wav\n",
         {"tazu-play: stereo.wav: not played (refused: Channel number out of range)"},
         2},
        {"no device",
         "open_fail=1\n",
         {"mono.wav"},
         1,
         "",
         {"tazu-play: mono.wav: not played (device failed: No such device)"},
         0},
        {"joined: named once the utterance is over",
         "",
         {"--join", "mono.wav", "stereo.wav"},
         1,
         "[1/2] mono.wav\n",
         {"tazu-play: stereo.wav: not played (refused: Channel number out of range)"},
         1},
        {"quiet still names the failure",
         "",
         {"--quiet", "stereo.wav"},
         1,
         "",
         {"tazu-play: stereo.wav: not played (refused: Channel number out of range)"},
         0},
        {"a missing file plays nothing",
         "",
         {"mono.wav", "missing.wav"},
         1,
         "",
         {"tazu-play: cannot read 'missing.wav': No such file or directory"},
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vdev::reset();
        vdev::set_control(c.control);
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(own_lines(r.err), c.err) << r.err;
        EXPECT_EQ(vdev::clips().size(), c.clips);
    }
}

// The help tells how to play into the virtual device and where its recordings go.
TEST_F(tazu_play_outcomes, help_shows_the_virtual_device)
{
    const run_result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *part :
         {"\"tazu_virtual\"", "ALSA_CONFIG_PATH=", "tazu_virtual.conf", "TAZU_VIRTUAL_DIR",
          "clip-NNNN.wav", "not played (refused: Channel number out of range)"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
}

} // namespace
