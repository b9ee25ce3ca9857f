// tazu-bench-play: the cost of tazu_m_audio_play to its caller while a clip plays.
//
// One handle on the paced virtual device plays a long clip for the whole run; client threads
// queue WAV bytes behind it. Each call is timed alone (manual time), so Google Benchmark's mean
// is the mean of the call, and every sample is kept to give the median, p99 and the worst call.
// The queue is emptied untimed every few calls; a clear holds the handle's mutex, so the
// 8-thread figures include waiting behind another thread's clear, as a real client's would.
//
// Besides Google Benchmark's own flags: --clip=PATH (the clip, required) and
// --summary=PATH (the percentiles as JSON).
#include <tazu_m_audio.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

audio_handle *handle = nullptr;

// Successful plays since the run began. The queue holds 20; emptying it every 12 plays keeps it
// below that with 7 other threads' plays in flight, so no call meets a full queue (which would
// also write a diagnostic under the handle's mutex).
constexpr uint64_t plays_per_clear = 8;
std::atomic<uint64_t> plays{0};

std::mutex samples_mutex;
std::map<std::string, std::vector<int64_t>> samples; // guarded by samples_mutex

/** play_call - the play call under test, timed alone; samples collect each call's ns. */
void play_call(benchmark::State &state, const char *label, size_t bytes)
{
    std::vector<uint8_t> payload(bytes, 0x5a);
    audio_play_request request{};
    request.type = AUDIO_PLAY_TYPE_WAV_DATA;
    request.data = payload.data();
    request.len = static_cast<int32_t>(bytes);
    std::vector<int64_t> mine;
    mine.reserve(1 << 16);
    for (auto _ : state) {
        for (;;) {
            const auto start = std::chrono::steady_clock::now();
            const int32_t r = tazu_m_audio_play(handle, &request);
            const auto end = std::chrono::steady_clock::now();
            if (r == 0) {
                const auto ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
                state.SetIterationTime(static_cast<double>(ns) * 1e-9);
                mine.push_back(ns);
                if (++plays % plays_per_clear == 0)
                    tazu_m_audio_clear_play_cache(handle);
                break;
            }
            if (r != -2) {
                state.SkipWithError("tazu_m_audio_play failed");
                return;
            }
            tazu_m_audio_clear_play_cache(handle);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    std::lock_guard<std::mutex> lock(samples_mutex);
    auto &all = samples[std::string(label) + "/threads:" + std::to_string(state.threads())];
    all.insert(all.end(), mine.begin(), mine.end());
}

void bm_play_1k(benchmark::State &state)
{
    play_call(state, "play/1KiB", 1024);
}
void bm_play_256k(benchmark::State &state)
{
    play_call(state, "play/256KiB", 256 * 1024);
}

BENCHMARK(bm_play_1k)->Name("play/1KiB")->UseManualTime()->Threads(1)->Threads(8);
BENCHMARK(bm_play_256k)->Name("play/256KiB")->UseManualTime()->Threads(1)->Threads(8);

int64_t percentile(std::vector<int64_t> &v, double p)
{
    const size_t at =
        std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
    return v[at];
}

/** write_summary - per benchmark: calls, median, p99 and worst, in ns. */
bool write_summary(const std::string &path, bool clip_played_throughout)
{
    FILE *out = fopen(path.c_str(), "w");
    if (out == nullptr)
        return false;
    fprintf(out, "{\"clip_played_throughout\": %s", clip_played_throughout ? "true" : "false");
    for (auto &[name, v] : samples) {
        if (v.empty())
            continue;
        const int64_t p50 = percentile(v, 0.50), p99 = percentile(v, 0.99);
        const int64_t worst = *std::max_element(v.begin(), v.end());
        fprintf(out,
                ",\n\"%s\": {\"calls\": %zu, \"p50_ns\": %" PRId64 ", \"p99_ns\": %" PRId64
                ", \"max_ns\": %" PRId64 "}",
                name.c_str(), v.size(), p50, p99, worst);
    }
    fprintf(out, "}\n");
    return fclose(out) == 0;
}

/** take_flag - remove --name=VALUE from argv, returning VALUE (empty when absent). */
std::string take_flag(int *argc, char **argv, const char *name)
{
    const size_t n = strlen(name);
    for (int i = 1; i < *argc; ++i) {
        if (strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
            std::string value = argv[i] + n + 1;
            for (int j = i; j + 1 < *argc; ++j)
                argv[j] = argv[j + 1];
            --*argc;
            return value;
        }
    }
    return {};
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string clip = take_flag(&argc, argv, "--clip");
    const std::string summary = take_flag(&argc, argv, "--summary");
    const char *dir = getenv("TAZU_VIRTUAL_DIR");
    if (clip.empty() || dir == nullptr) {
        fprintf(stderr, "tazu-bench-play: needs --clip=PATH and TAZU_VIRTUAL_DIR\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);

    audio_base_option_config config{};
    config.period_size = 256;
    config.buffer_size = 1024;
    snprintf(config.device_name, sizeof(config.device_name), "tazu_virtual");
    config.volume = 60;
    handle = tazu_m_audio_init(&config);
    if (handle == nullptr)
        return 1;
    audio_play_request request{};
    request.type = AUDIO_PLAY_TYPE_FILE;
    request.data = clip.c_str();
    request.len = static_cast<int32_t>(clip.size());
    if (tazu_m_audio_play(handle, &request) != 0)
        return 1;
    // The device creates the clip's recording when the worker opens it.
    const std::string opened = std::string(dir) + "/clip-0001.wav";
    const std::string closed = std::string(dir) + "/clip-0001.txt";
    for (int i = 0; i < 10000 && !exists(opened); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool started = exists(opened);

    benchmark::RunSpecifiedBenchmarks();

    // The report is written at the close: none yet means every call ran beside the clip.
    const bool throughout = started && !exists(closed);
    tazu_m_audio_clear_play_cache(handle);
    tazu_m_audio_playing_interrupt(handle);
    tazu_m_audio_deinit(handle);
    benchmark::Shutdown();
    if (!summary.empty() && !write_summary(summary, throughout))
        return 1;
    return started ? 0 : 1;
}
