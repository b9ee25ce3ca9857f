// A program that loads the audio library with dlopen, speaks, and unloads it again, twenty times:
// the speech engine below it must not leave a thread or its voice data behind at each unload,
// and speech must work in every cycle, not only the first.
#include "tazu_m_audio.h"
#include "test_config.h"
#include "virtual_device.h"
#include "watchdog.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{

constexpr int cycles = 20;
// Memory gained from the second cycle to the last. The first cycle pays for what is set up once
// per process (the engine and its voice data, the allocator's arenas); the engine's data left
// behind at each unload is about 0.9 MiB, so 19 cycles of it are far above this.
constexpr long growth_limit_kib = 1024;
constexpr int32_t idle_timeout_ms = 60000;
constexpr size_t wav_bytes = 1600; // 50 ms at 16 kHz

/** The exported calls, looked up in one loaded copy of the library. */
struct audio_api {
    decltype(&tazu_m_audio_init) init;
    decltype(&tazu_m_audio_play) play;
    decltype(&tazu_m_audio_wait_idle) wait_idle;
    decltype(&tazu_m_audio_deinit) deinit;
};

/** What the process holds after a cycle. */
struct footprint {
    int threads;
    long rss_kib;
    long heap_kib;
};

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

long rss_kib()
{
    FILE *status = fopen("/proc/self/status", "re");
    if (status == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0)
            kib = strtol(line + 6, nullptr, 10);
    }
    fclose(status);
    return kib;
}

/**
 * threads_when_settled - the thread count once threads that were joined have left the kernel's
 * list too, where a joined thread can linger for a moment: the lowest of at least five reads,
 * read on for up to `patience` while it is above `at_most`.
 */
int threads_when_settled(int at_most, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int lowest = count_threads();
    for (int reads = 1; reads < 5 || lowest > at_most; ++reads) {
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(10ms);
        lowest = std::min(lowest, count_threads());
    }
    return lowest;
}

/** The bytes malloc has handed out and not had back, in KiB. */
long heap_kib()
{
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

std::string describe(const std::vector<footprint> &after)
{
    std::ostringstream out;
    for (size_t i = 0; i < after.size(); ++i)
        out << "\n  after cycle " << i + 1 << ": " << after[i].threads << " threads, "
            << after[i].rss_kib << " KiB resident " << after[i].heap_kib << " KiB heap";
    return out.str();
}

bool library_loaded(const char *path)
{
    void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
}

class reload_cycles : public vdev::fixture
{
  protected:
    /** One cycle: load, init on the virtual device, a WAV and a text, idle, deinit, unload. */
    void run_cycle(int cycle)
    {
        void *lib = dlopen(TAZU_AUDIO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        audio_api api{};
        ASSERT_TRUE(look_up(lib, &api));
        const audio_base_option_config config = test_config(vdev::device_name);
        audio_handle *handle = api.init(&config);
        ASSERT_NE(handle, nullptr) << "cycle " << cycle;
        const std::vector<uint8_t> wav = make_wav(pattern(wav_bytes));
        const audio_play_request clip{AUDIO_PLAY_TYPE_WAV_DATA, wav.data(),
                                      static_cast<int32_t>(wav.size()), 0};
        const char text[] = "Hello.";
        const audio_play_request speech{AUDIO_PLAY_TYPE_TEXT, text,
                                        static_cast<int32_t>(sizeof text - 1), 0};
        EXPECT_EQ(api.play(handle, &clip), 0);
        EXPECT_EQ(api.play(handle, &speech), 0);
        EXPECT_EQ(api.wait_idle(handle, idle_timeout_ms), 0) << "cycle " << cycle;
        api.deinit(handle);
        ASSERT_EQ(dlclose(lib), 0) << dlerror();
        // Otherwise the cycles would not reload anything.
        ASSERT_FALSE(library_loaded(TAZU_AUDIO_LIBRARY)) << "still loaded after cycle " << cycle;
        expect_both_clips_played(cycle);
    }

    static bool look_up(void *lib, audio_api *api)
    {
        api->init = reinterpret_cast<decltype(api->init)>(dlsym(lib, "tazu_m_audio_init"));
        api->play = reinterpret_cast<decltype(api->play)>(dlsym(lib, "tazu_m_audio_play"));
        api->wait_idle =
            reinterpret_cast<decltype(api->wait_idle)>(dlsym(lib, "tazu_m_audio_wait_idle"));
        api->deinit = reinterpret_cast<decltype(api->deinit)>(dlsym(lib, "tazu_m_audio_deinit"));
        return api->init && api->play && api->wait_idle && api->deinit;
    }

    /** The cycle's two clips reached the device, numbered on from the cycles before: the WAV's
     * samples, then speech. */
    static void expect_both_clips_played(int cycle)
    {
        const std::optional<vdev::clip> wav = vdev::wait_clip(2 * cycle - 1);
        const std::optional<vdev::clip> speech = vdev::wait_clip(2 * cycle);
        ASSERT_TRUE(wav && speech) << "cycle " << cycle;
        const std::vector<uint8_t> samples = pattern(wav_bytes);
        EXPECT_TRUE(wav->data.size() >= samples.size() &&
                    std::equal(samples.begin(), samples.end(), wav->data.begin()))
            << "cycle " << cycle;
        EXPECT_EQ(speech->rate, 22050u) << "cycle " << cycle;
        // "Hello." lasts about half a second.
        EXPECT_GT(speech->frames, 22050u / 10) << "cycle " << cycle;
    }
};

TEST_F(reload_cycles, twenty_loads_of_the_audio_library_leave_the_threads_and_memory_of_the_first)
{
    ASSERT_FALSE(library_loaded(TAZU_AUDIO_LIBRARY)) << "the test must load the library itself";
    // One watchdog for every cycle: its thread counts the same in every figure.
    watchdog dog("twenty load cycles of the audio library", 240s);
    std::vector<footprint> after;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        run_cycle(cycle);
        if (HasFailure())
            return;
        const int first = after.empty() ? INT_MAX : after.front().threads;
        after.push_back({threads_when_settled(first, 200ms), rss_kib(), heap_kib()});
    }
    // A thread left behind never leaves: waiting longer only delays that failure.
    after.back().threads = threads_when_settled(after.front().threads, 5s);
    EXPECT_LE(after.back().threads, after.front().threads) << "threads after the last cycle";
#if !defined(TAZU_TEST_SANITIZER_ALLOCATOR)
    // A sanitizer's allocator stands in for malloc, which then reports nothing, keeps freed
    // blocks in quarantine and grows its shadow memory with every load.
    EXPECT_LT(after.back().heap_kib - after[1].heap_kib, growth_limit_kib)
        << "KiB of heap gained from the second cycle to the last";
#if !defined(TAZU_TEST_EMULATED)
    // Under an emulator the resident memory is the emulator's, which translates the code of the
    // library afresh at every load; the heap above is the program's own.
    EXPECT_LT(after.back().rss_kib - after[1].rss_kib, growth_limit_kib)
        << "KiB resident gained from the second cycle to the last";
#endif
#endif
    if (HasFailure())
        std::fprintf(stderr, "%s\n", describe(after).c_str());
}

} // namespace
