// tazu-play names each request that did not play, and says so in its exit status.
#include "virtual_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

struct run_result {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

std::string read_text(const std::string &path)
{
    std::string text;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// A 16-bit 16 kHz WAV image of `channels` channels and `frames` frames of a ramp.
std::vector<uint8_t> wav_image(uint16_t channels, uint32_t frames)
{
    std::vector<uint8_t> w;
    auto put = [&w](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            w.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const uint32_t data_bytes = frames * channels * 2;
    w.insert(w.end(), {'R', 'I', 'F', 'F'});
    put(36 + data_bytes, 4);
    w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(16000, 4);
    put(16000u * channels * 2, 4);
    put(channels * 2u, 2);
    put(16, 2);
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    put(data_bytes, 4);
    for (uint32_t i = 0; i < frames * channels; ++i)
        put(static_cast<uint16_t>(i * 7), 2);
    return w;
}

class tazu_play_outcomes : public vdev::fixture
{
  protected:
    void SetUp() override
    {
        vdev::fixture::SetUp();
        char pattern[] = "/tmp/tazu-play-outcomes.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work_ = pattern;
        write_file("mono.wav", wav_image(1, 800));
        write_file("stereo.wav", wav_image(2, 800));
    }
    void TearDown() override
    {
        const std::string cmd = "rm -rf '" + work_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    void write_file(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        FILE *f = std::fopen((work_ + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(std::fclose(f), 0);
    }

    // Runs tazu-play in the work folder, so files are named as a user names them.
    run_result run(const std::vector<std::string> &args)
    {
        const std::string out = work_ + "/stdout", err = work_ + "/stderr";
        std::vector<std::string> argv_s;
        if (*TAZU_PLAY_EMULATOR != '\0')
            argv_s.push_back(TAZU_PLAY_EMULATOR);
        argv_s.push_back(TAZU_PLAY_PATH);
        argv_s.push_back("--device");
        argv_s.push_back(vdev::device_name);
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
        pid_t pid = -1;
        run_result r;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << argv[0];
        if (rc != 0)
            return r;
        int wstatus = 0;
        EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        r.out = read_text(out);
        r.err = read_text(err);
        return r;
    }

    std::string work_;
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
         {"tazu-play: stereo.wav: not played (refused)"},
         2},
        {"no device",
         "open_fail=1\n",
         {"mono.wav"},
         1,
         "",
         {"tazu-play: mono.wav: not played (device failed: No such device)"},
         0},
        {"quiet still names the failure",
         "",
         {"--quiet", "stereo.wav"},
         1,
         "",
         {"tazu-play: stereo.wav: not played (refused)"},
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
    for (const char *part : {"\"tazu_virtual\"", "ALSA_CONFIG_PATH=", "tazu_virtual.conf",
                             "TAZU_VIRTUAL_DIR", "clip-NNNN.wav", "not played (refused)"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
}

} // namespace
