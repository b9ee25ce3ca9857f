// The speech engine's start, which happens once per process, at the first conversion: every test
// runs in a child process of its own, forked from a parent that never starts the engine.
#include "tazu_m_common.h"

#include "stderr_capture.h"
#include "wav_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child that has not ended by then hangs: it is killed and the test fails.
constexpr auto child_limit = 120s;
const char english[] = "Hello.";
const char start_failed[] = "libtazu-m-common: tazu_drv_tts_init: espeak-ng failed to start (0)\n";

/** engine_mapped - whether the engine's library is mapped in this process. */
bool engine_mapped()
{
    char real[PATH_MAX];
    const std::string library =
        realpath(TAZU_ESPEAK_NG_LIBRARY, real) != nullptr ? real : TAZU_ESPEAK_NG_LIBRARY;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(library) != std::string::npos)
            return true;
    }
    return false;
}

int count_threads()
{
    int n = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (const dirent *e = readdir(tasks)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(tasks);
    return n;
}

/**
 * threads_settled - the thread count once joined threads have left /proc/self/task too, where
 * one can linger for a moment: read again for up to 5 s while it is above at_most.
 */
int threads_settled(int at_most)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int n = count_threads();
    while (n > at_most && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        n = count_threads();
    }
    return n;
}

/**
 * in_fresh_process - run scenario in a child process, where the engine has not started: the
 * child prints its failures and exits 1 with any, and this test fails with it.
 */
void in_fresh_process(void (*scenario)())
{
    ASSERT_FALSE(engine_mapped()) << "the engine was started outside a child";
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        scenario();
        fflush(stdout);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + child_limit;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child still ran after " << child_limit.count() << " s";
    }
    ASSERT_EQ(ended, child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child failed (status " << status << ")";
}

/** A folder of the test's own, removed with what it holds. */
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char name[] = "/tmp/tazu-engine-start-XXXXXX";
        path = mkdtemp(name) != nullptr ? name : "";
    }
    ~temp_dir()
    {
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
};

/**
 * engine_data - the engine's data folder as this run gives it: ESPEAK_DATA_PATH's (its
 * espeak-ng-data folder, or itself), else the one its package installs.
 */
std::string engine_data()
{
    const char *env = getenv("ESPEAK_DATA_PATH");
    if (env == nullptr || env[0] == '\0')
        return TAZU_ESPEAK_NG_DATA_DIR;
    const std::string inner = std::string(env) + "/espeak-ng-data";
    return fs::is_directory(inner) ? inner : env;
}

/** convert - one conversion of text into wav (emptied on failure); its result. */
int32_t convert(const char *text, std::vector<uint8_t> *wav, int32_t capacity = 1 << 20)
{
    tts_request req{};
    req.text = text;
    req.text_len = static_cast<int32_t>(strlen(text));
    req.sentinel = -1;
    wav->assign(static_cast<size_t>(capacity > 0 ? capacity : 0), 0);
    const int32_t n = tazu_drv_tts_get_wav_data(&req, wav->data(), capacity);
    wav->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

TEST(TtsEngineStart, FailedStartIsRetriedAndTheCallersLocaleIsKept)
{
    in_fresh_process([] {
        ASSERT_STREQ(setlocale(LC_ALL, "C"), "C");
        char dir[] = "/tmp/tazu-empty-voice-data-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const char *previous = getenv("ESPEAK_DATA_PATH");
        const std::string saved_path = previous != nullptr ? previous : "";

        // A data directory without the engine's files.
        setenv("ESPEAK_DATA_PATH", dir, 1);
        tazu_test::stderr_capture cap;
        EXPECT_LT(tazu_drv_tts_init(), 0);
        EXPECT_NE(cap.stop(), "");
        EXPECT_EQ(tazu_drv_tts_deinit(), -1);
        EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");

        if (previous != nullptr)
            setenv("ESPEAK_DATA_PATH", saved_path.c_str(), 1);
        else
            unsetenv("ESPEAK_DATA_PATH");
        rmdir(dir);

        ASSERT_EQ(tazu_drv_tts_init(), 0);
        EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
        tts_request req{};
        req.text = "你好";
        req.text_len = 6;
        req.sentinel = -1;
        std::vector<uint8_t> buf(1 << 20);
        const int32_t n =
            tazu_drv_tts_get_wav_data(&req, buf.data(), static_cast<int32_t>(buf.size()));
        tazu_test::expect_speech_wav(buf.data(), n);
        EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
        EXPECT_EQ(tazu_drv_tts_deinit(), 0);
    });
}

/** Writes bytes at offset of a file. */
void overwrite(const std::string &path, long offset, const std::vector<uint8_t> &bytes)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Init looks at the data the engine's start reads, where the engine looks for it, and starts
// nothing: a data folder that would fail the start fails the init, whose cause is named.
TEST(TtsEngineStart, InitChecksTheEnginesDataWithoutStartingIt)
{
    in_fresh_process([] {
        const int threads = count_threads();
        // root/espeak-ng-data holds the four files the engine reads at its start; each case
        // spoils it or points elsewhere, given root and that folder.
        struct {
            const char *what;
            void (*arrange)(const std::string &root, const std::string &data);
            const char *cause; // in the first report; null when init succeeds
        } cases[] = {
            {"the four files alone", [](const std::string &, const std::string &) {}, nullptr},
            {"ESPEAK_DATA_PATH naming the folder above them",
             [](const std::string &root, const std::string &) {
                 setenv("ESPEAK_DATA_PATH", root.c_str(), 1);
             },
             nullptr},
            {"ESPEAK_DATA_PATH naming no folder: the engine's own data",
             [](const std::string &root, const std::string &) {
                 setenv("ESPEAK_DATA_PATH", (root + "/none").c_str(), 1);
             },
             nullptr},
            {"no file",
             [](const std::string &, const std::string &data) {
                 fs::remove_all(data);
                 fs::create_directory(data);
             },
             "/espeak-ng-data/phontab: No such file or directory"},
            {"intonations missing",
             [](const std::string &, const std::string &data) {
                 fs::remove(data + "/intonations");
             },
             "/espeak-ng-data/intonations: No such file or directory"},
            {"phontab a folder",
             [](const std::string &, const std::string &data) {
                 fs::remove(data + "/phontab");
                 fs::create_directory(data + "/phontab");
             },
             "/espeak-ng-data/phontab: not a file"},
            {"phondata shorter than its header",
             [](const std::string &, const std::string &data) {
                 fs::resize_file(data + "/phondata", 7);
             },
             "/espeak-ng-data/phondata: shorter than its header"},
            {"phondata of another version",
             [](const std::string &, const std::string &data) {
                 overwrite(data + "/phondata", 0, {0x00, 0x48, 0x01, 0x00});
             },
             "/espeak-ng-data: version 0x14800, not 0x14801"},
            {"phondata without a sample rate",
             [](const std::string &, const std::string &data) {
                 overwrite(data + "/phondata", 4, {0, 0, 0, 0});
             },
             "/espeak-ng-data: no sample rate"},
            // The engine reads $HOME/espeak-ng-data before its own.
            {"the home folder's data, without intonations",
             [](const std::string &root, const std::string &data) {
                 unsetenv("ESPEAK_DATA_PATH");
                 setenv("HOME", root.c_str(), 1);
                 fs::remove(data + "/intonations");
             },
             "/espeak-ng-data/intonations: No such file or directory"},
        };
        const std::string source = engine_data();
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            temp_dir root;
            ASSERT_FALSE(root.path.empty());
            const std::string data = root.path + "/espeak-ng-data";
            fs::create_directory(data);
            for (const char *name : {"phontab", "phonindex", "phondata", "intonations"})
                fs::copy_file(source + "/" + name, data + "/" + name);
            setenv("ESPEAK_DATA_PATH", data.c_str(), 1);
            setenv("HOME", (root.path + "/home").c_str(), 1);
            c.arrange(root.path, data);

            tazu_test::stderr_capture cap;
            const int32_t result = tazu_drv_tts_init();
            const std::string err = cap.stop();
            if (c.cause == nullptr) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(err, "");
                EXPECT_EQ(tazu_drv_tts_deinit(), 0);
            } else {
                EXPECT_LT(result, 0);
                // The cause, then the line a failed start of the engine gives.
                const size_t first_end = err.find('\n');
                ASSERT_NE(first_end, std::string::npos) << err;
                EXPECT_NE(err.substr(0, first_end).find(c.cause), std::string::npos) << err;
                EXPECT_EQ(err.substr(first_end + 1), start_failed);
                // A failed init counts for nothing.
                tazu_test::stderr_capture quiet;
                EXPECT_EQ(tazu_drv_tts_deinit(), -1);
            }
            EXPECT_FALSE(engine_mapped());
            EXPECT_EQ(count_threads(), threads);
        }
    });
}

TEST(TtsEngineStart, TheFirstConversionStartsTheEngineAndItStays)
{
    in_fresh_process([] {
        const int threads = count_threads();
        std::vector<uint8_t> wav;
        {
            // Refused before they convert: with no init, and for a buffer below a header.
            tazu_test::stderr_capture cap;
            EXPECT_LT(convert(english, &wav), 0);
            ASSERT_EQ(tazu_drv_tts_init(), 0);
            EXPECT_LT(convert(english, &wav, 43), 0);
        }
        EXPECT_FALSE(engine_mapped()) << "the engine is loaded before its first conversion";
        EXPECT_EQ(count_threads(), threads);

        tazu_test::stderr_capture cap;
        convert(english, &wav);
        EXPECT_EQ(cap.stop(), "");
        tazu_test::expect_speech_wav(wav.data(), static_cast<int32_t>(wav.size()));
        EXPECT_TRUE(engine_mapped());
        // The engine's own thread.
        EXPECT_EQ(threads_settled(threads + 1), threads + 1);

        // Past the last deinit the engine stays up, and the next init finds it so.
        EXPECT_EQ(tazu_drv_tts_deinit(), 0);
        ASSERT_EQ(tazu_drv_tts_init(), 0);
        convert(english, &wav);
        tazu_test::expect_speech_wav(wav.data(), static_cast<int32_t>(wav.size()));
        EXPECT_EQ(threads_settled(threads + 1), threads + 1);
        EXPECT_EQ(tazu_drv_tts_deinit(), 0);
    });
}

TEST(TtsEngineStart, ConversionsThatArriveTogetherStartTheEngineOnce)
{
    in_fresh_process([] {
        constexpr int callers = 8;
        ASSERT_EQ(tazu_drv_tts_init(), 0);
        const int threads = count_threads();
        std::mutex gate_mutex;
        std::condition_variable gate;
        int waiting = 0;
        bool open = false;
        std::vector<uint8_t> results[callers];
        std::vector<std::thread> workers;
        for (int i = 0; i < callers; ++i) {
            workers.emplace_back([&, i] {
                {
                    std::unique_lock<std::mutex> lock(gate_mutex);
                    ++waiting;
                    gate.notify_all();
                    gate.wait(lock, [&] { return open; });
                }
                convert(english, &results[i]);
            });
        }
        {
            std::unique_lock<std::mutex> lock(gate_mutex);
            gate.wait(lock, [&] { return waiting == callers; });
            open = true;
        }
        gate.notify_all();
        for (auto &w : workers)
            w.join();
        for (int i = 0; i < callers; ++i) {
            SCOPED_TRACE(i);
            tazu_test::expect_speech_wav(results[i].data(),
                                         static_cast<int32_t>(results[i].size()));
        }
        // espeak-ng starts a thread of its own at every start: a second start leaves two.
        EXPECT_EQ(threads_settled(threads + 1), threads + 1);
        EXPECT_EQ(tazu_drv_tts_deinit(), 0);
    });
}

TEST(TtsEngineStart, AStartThatFailsAtTheFirstConversionIsTriedAgainAtTheNext)
{
    in_fresh_process([] {
        temp_dir root;
        ASSERT_FALSE(root.path.empty());
        const std::string data = root.path + "/espeak-ng-data";
        fs::create_directory_symlink(engine_data(), data);
        setenv("ESPEAK_DATA_PATH", root.path.c_str(), 1);
        ASSERT_EQ(tazu_drv_tts_init(), 0);
        const int threads = count_threads();

        // The data goes between the init that found it and the first conversion.
        fs::rename(data, root.path + "/away");
        std::vector<uint8_t> wav;
        tazu_test::stderr_capture cap;
        EXPECT_LT(convert(english, &wav), 0);
        // The engine's own report of what it could not read comes first.
        const std::string err = cap.stop();
        EXPECT_NE(err.find("libtazu-m-common: tazu_drv_tts_get_wav_data: espeak-ng failed to "
                           "start (0)\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(count_threads(), threads);

        fs::rename(root.path + "/away", data);
        convert(english, &wav);
        tazu_test::expect_speech_wav(wav.data(), static_cast<int32_t>(wav.size()));
        EXPECT_EQ(threads_settled(threads + 1), threads + 1);
        EXPECT_EQ(tazu_drv_tts_deinit(), 0);
    });
}

} // namespace
