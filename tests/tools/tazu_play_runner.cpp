#include "tazu_play_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

/** The whole content of the file at `path`; empty when it cannot be read. */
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

/** Writes `bytes` to `path`, failing the test on any error. */
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    // An empty vector's data() may be null, which fwrite must not be given.
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    ASSERT_EQ(std::fclose(f), 0);
}

} // namespace

/** A canonical 44-byte header (RIFF, fmt of 16 bytes, data) followed by the samples. */
std::vector<uint8_t> wav_image(const std::vector<int16_t> &samples, uint32_t rate,
                               uint16_t channels)
{
    std::vector<uint8_t> w;
    auto put = [&w](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            w.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
    w.insert(w.end(), {'R', 'I', 'F', 'F'});
    put(36 + data_bytes, 4);
    w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * 2u, 4);
    put(channels * 2u, 2);
    put(16, 2);
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    put(data_bytes, 4);
    for (int16_t s : samples)
        put(static_cast<uint16_t>(s), 2);
    return w;
}

/** Steps of 7, wrapping around the 16-bit range. */
std::vector<int16_t> ramp(int count, int start)
{
    std::vector<int16_t> s(count);
    for (int i = 0; i < count; ++i)
        s[i] = static_cast<int16_t>(start + 7 * i);
    return s;
}

/** Makes the test's work folder under /tmp. */
void tazu_play_fixture::SetUp()
{
    vdev::fixture::SetUp();
    char pattern[] = "/tmp/tazu-play-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
}

/** Removes the work folder with everything the test and the tool left in it. */
void tazu_play_fixture::TearDown()
{
    const std::string cmd = "rm -rf '" + work_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

std::string tazu_play_fixture::write_file(const std::string &name,
                                          const std::vector<uint8_t> &bytes)
{
    const std::string path = work_ + "/" + name;
    write_bytes(path, bytes);
    return path;
}

/** Through the emulator when cross-compiled; the three streams go through files in the work
 *  folder, so a child that writes a lot cannot block on a full pipe. */
run_result tazu_play_fixture::run(const std::vector<std::string> &args,
                                  const std::vector<uint8_t> &stdin_bytes)
{
    const std::string in = work_ + "/stdin", out = work_ + "/stdout", err = work_ + "/stderr";
    write_bytes(in, stdin_bytes);
    std::vector<std::string> argv_s;
    if (*TAZU_PLAY_EMULATOR != '\0')
        argv_s.push_back(TAZU_PLAY_EMULATOR);
    argv_s.push_back(TAZU_PLAY_PATH);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
