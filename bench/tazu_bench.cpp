// tazu-bench: the measuring side of bench/run. Each mode plays or speaks one workload, through
// the library or through the program a device engineer would run instead, and prints its raw
// figures as one JSON object on standard output. bench/run compares them.
//
// Arguments are key=value words after the mode. The ALSA configuration and the virtual
// device's folder come from the environment (ALSA_CONFIG_PATH, TAZU_VIRTUAL_DIR), set by the
// caller before the first ALSA call.
#include <tazu_m_audio.h>
#include <tazu_m_common.h>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <map>
#include <pthread.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

// The prompt format of the comparison: the settings a device ships with.
constexpr uint32_t period_frames = 256;
constexpr uint32_t buffer_frames = 1024;
constexpr int volume = 60;
constexpr int64_t clip_report_timeout_ns = 30'000'000'000;
constexpr int wav_header_bytes = 44;
constexpr int tts_rate = 22050;
constexpr int32_t tts_capacity = 1 << 20;

using args_map = std::map<std::string, std::string>;

/** now_ns - CLOCK_MONOTONIC in ns, the clock of the virtual device's timestamps. */
int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

/** clock_ns - the given clock in ns (process or thread CPU time). */
int64_t clock_ns(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t rusage_cpu_ns(const rusage &ru)
{
    return (int64_t{ru.ru_utime.tv_sec} + ru.ru_stime.tv_sec) * 1'000'000'000 +
           (int64_t{ru.ru_utime.tv_usec} + ru.ru_stime.tv_usec) * 1000;
}

/** minor_faults - the process's minor page faults so far: pages it touched for the first time. */
long minor_faults()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

/** arg - a key=value argument, or fallback when absent. */
std::string arg(const args_map &args, const char *key, const char *fallback)
{
    auto it = args.find(key);
    return it == args.end() ? std::string(fallback) : it->second;
}

long arg_long(const args_map &args, const char *key, long fallback)
{
    auto it = args.find(key);
    return it == args.end() ? fallback : strtol(it->second.c_str(), nullptr, 10);
}

/** fail - a failed workload: say why and end with 1, so the caller marks its figures missing. */
[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "tazu-bench: %s\n", what);
    exit(1);
}

std::vector<uint8_t> load_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        fail(("cannot read " + path).c_str());
    // In one read: the floor of the prompts reads its file per prompt, as the library does.
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size())))
        fail(("cannot read " + path).c_str());
    return bytes;
}

/** open_handle - a handle with the prompt settings on device. */
audio_handle *open_handle(const std::string &device)
{
    audio_base_option_config config{};
    config.period_size = period_frames;
    config.buffer_size = buffer_frames;
    snprintf(config.device_name, sizeof(config.device_name), "%s", device.c_str());
    config.volume = volume;
    audio_handle *handle = tazu_m_audio_init(&config);
    if (handle == nullptr)
        fail("tazu_m_audio_init failed");
    return handle;
}

void play_or_fail(audio_handle *handle, uint32_t type, const void *data, size_t len)
{
    audio_play_request request{};
    request.type = type;
    request.data = data;
    request.len = static_cast<int32_t>(len);
    if (tazu_m_audio_play(handle, &request) != 0)
        fail("tazu_m_audio_play refused a request");
}

std::string device_dir()
{
    const char *dir = getenv("TAZU_VIRTUAL_DIR");
    if (dir == nullptr)
        fail("TAZU_VIRTUAL_DIR is not set");
    return dir;
}

std::string clip_path(int clip, const char *ext)
{
    char name[32];
    snprintf(name, sizeof(name), "/clip-%04d.%s", clip, ext);
    return device_dir() + name;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/** wait_for_file - poll for path to appear, 1 ms apart; false after timeout_ns. */
bool wait_for_file(const std::string &path, int64_t timeout_ns)
{
    const int64_t end = now_ns() + timeout_ns;
    while (!file_exists(path)) {
        if (now_ns() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/** clip_report - the virtual device's key=value report of a closed clip (waits for it). */
std::map<std::string, std::string> clip_report(int clip)
{
    const std::string path = clip_path(clip, "txt");
    if (!wait_for_file(path, clip_report_timeout_ns))
        fail(("no clip report " + path).c_str());
    std::map<std::string, std::string> report;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return report;
}

int64_t report_ns(const std::map<std::string, std::string> &report, const char *key)
{
    auto it = report.find(key);
    return it == report.end() ? 0 : strtoll(it->second.c_str(), nullptr, 10);
}

/** spawn_result - one child process: its CPU, peak memory and when it was started. */
struct spawn_result {
    int64_t spawn_ns; // CLOCK_MONOTONIC just before the spawn
    int64_t wall_ns;  // from the spawn to the reaped exit
    int64_t cpu_ns;   // user + system of the child
    long maxrss_kib;
    int status;
};

/** spawn_wait - run argv with its output discarded and reap it with its resource usage. */
spawn_result spawn_wait(const std::vector<std::string> &argv)
{
    std::vector<char *> cargv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    spawn_result r{};
    pid_t pid;
    r.spawn_ns = now_ns();
    if (posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) != 0)
        fail(("cannot start " + argv[0]).c_str());
    posix_spawn_file_actions_destroy(&actions);
    rusage ru{};
    if (wait4(pid, &r.status, 0, &ru) != pid)
        fail("wait4 failed");
    r.wall_ns = now_ns() - r.spawn_ns;
    r.cpu_ns = rusage_cpu_ns(ru);
    r.maxrss_kib = ru.ru_maxrss;
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0)
        fail((argv[0] + " failed").c_str());
    return r;
}

std::vector<std::string> aplay_argv(const std::string &device, const std::string &wav)
{
    return {"aplay",
            "-q",
            "-D",
            device,
            "--period-size=" + std::to_string(period_frames),
            "--buffer-size=" + std::to_string(buffer_frames),
            wav};
}

/** print_list - a JSON array of integers. */
void print_list(const char *key, const std::vector<int64_t> &values, bool last = false)
{
    printf("\"%s\": [", key);
    for (size_t i = 0; i < values.size(); ++i)
        printf("%s%" PRId64, i ? ", " : "", values[i]);
    printf("]%s\n", last ? "" : ",");
}

/** prompts-lib: count prompts (WAV files) queued on one handle, played back to back. */
int mode_prompts_lib(const args_map &args)
{
    const std::string device = arg(args, "device", "null");
    const std::string wav = arg(args, "wav", "");
    const long count = arg_long(args, "count", 20);

    const int64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), wall0 = now_ns();
    audio_handle *handle = open_handle(device);
    const int64_t cpu1 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), wall1 = now_ns();
    const long faults1 = minor_faults();
    for (long i = 0; i < count; ++i)
        play_or_fail(handle, AUDIO_PLAY_TYPE_FILE, wav.c_str(), wav.size());
    tazu_m_audio_wait_idle(handle, -1);
    const int64_t cpu2 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), wall2 = now_ns();
    const long faults2 = minor_faults();
    tazu_m_audio_deinit(handle);
    const int64_t cpu3 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), wall3 = now_ns();

    printf("{\"init_cpu_ns\": %" PRId64 ", \"init_wall_ns\": %" PRId64 ",\n", cpu1 - cpu0,
           wall1 - wall0);
    printf("\"play_cpu_ns\": %" PRId64 ", \"play_wall_ns\": %" PRId64 ",\n", cpu2 - cpu1,
           wall2 - wall1);
    printf("\"play_minor_faults\": %ld,\n", faults2 - faults1);
    printf("\"deinit_cpu_ns\": %" PRId64 ", \"deinit_wall_ns\": %" PRId64 "}\n", cpu3 - cpu2,
           wall3 - wall2);
    return 0;
}

/** data_chunk - where a WAV image's data chunk starts and how much of it the image holds. */
bool data_chunk(const std::vector<uint8_t> &wav, size_t *at, size_t *bytes)
{
    for (size_t i = 12; i + 8 <= wav.size();) {
        const uint32_t size =
            wav[i + 4] | (wav[i + 5] << 8) | (wav[i + 6] << 16) | (uint32_t{wav[i + 7]} << 24);
        if (memcmp(&wav[i], "data", 4) == 0) {
            *at = i + 8;
            *bytes = std::min<size_t>(size, wav.size() - i - 8);
            return true;
        }
        i += 8 + size + (size & 1);
    }
    return false;
}

/** floor_clip - one prompt through the plainest ALSA calls: read, open, settle, write whole
 * chunks (the last padded), drain, close. */
void floor_clip(const std::string &device, const std::string &path)
{
    const std::vector<uint8_t> wav = load_file(path);
    size_t at = 0, bytes = 0;
    if (!data_chunk(wav, &at, &bytes))
        fail("no data chunk");
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0) < 0)
        fail("snd_pcm_open failed");
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
    snd_pcm_hw_params_set_channels(pcm, hw, 1);
    unsigned rate = 16000;
    snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
    snd_pcm_uframes_t period = period_frames, buffer = buffer_frames;
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if (snd_pcm_hw_params(pcm, hw) < 0)
        fail("snd_pcm_hw_params failed");
    std::vector<uint8_t> chunk(buffer * 2);
    for (size_t done = 0; done < bytes; done += chunk.size()) {
        const size_t n = std::min(chunk.size(), bytes - done);
        memcpy(chunk.data(), wav.data() + at + done, n);
        memset(chunk.data() + n, 0, chunk.size() - n);
        snd_pcm_sframes_t w = snd_pcm_writei(pcm, chunk.data(), buffer);
        if (w == -EPIPE) {
            snd_pcm_prepare(pcm);
            w = snd_pcm_writei(pcm, chunk.data(), buffer);
        }
        if (w < 0)
            fail("snd_pcm_writei failed");
    }
    snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
}

/** prompts-floor: the same prompts through the same ALSA calls made directly, one after
 * another in this process: what playing them costs at the least. */
int mode_prompts_floor(const args_map &args)
{
    const std::string device = arg(args, "device", "null");
    const std::string wav = arg(args, "wav", "");
    const long count = arg_long(args, "count", 20);
    // Parsed before the measurement, as the library's init does when it opens the mixer.
    snd_config_update();
    const int64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), wall0 = now_ns();
    const long faults0 = minor_faults();
    for (long i = 0; i < count; ++i)
        floor_clip(device, wav);
    printf("{\"cpu_ns\": %" PRId64 ", \"wall_ns\": %" PRId64 ", \"minor_faults\": %ld}\n",
           clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0, now_ns() - wall0, minor_faults() - faults0);
    return 0;
}

/** prompts-aplay: the same prompts as count aplay processes, one after another. */
int mode_prompts_aplay(const args_map &args)
{
    const std::string device = arg(args, "device", "null");
    const std::string wav = arg(args, "wav", "");
    const long count = arg_long(args, "count", 20);
    int64_t cpu = 0;
    const int64_t wall0 = now_ns();
    for (long i = 0; i < count; ++i)
        cpu += spawn_wait(aplay_argv(device, wav)).cpu_ns;
    printf("{\"cpu_ns\": %" PRId64 ", \"wall_ns\": %" PRId64 "}\n", cpu, now_ns() - wall0);
    return 0;
}

/**
 * first-frame-lib: from the return of the play call (WAV bytes) to the device's first accepted
 * frame, the handle idle before each trial.
 */
int mode_first_frame_lib(const args_map &args)
{
    const std::string device = arg(args, "device", "tazu_virtual");
    const std::vector<uint8_t> wav = load_file(arg(args, "wav", ""));
    const long trials = arg_long(args, "trials", 20);
    audio_handle *handle = open_handle(device);
    std::vector<int64_t> latencies;
    for (long i = 0; i < trials; ++i) {
        audio_play_request request{};
        request.type = AUDIO_PLAY_TYPE_WAV_DATA;
        request.data = wav.data();
        request.len = static_cast<int32_t>(wav.size());
        if (tazu_m_audio_play(handle, &request) != 0)
            fail("tazu_m_audio_play refused a request");
        const int64_t returned = now_ns();
        tazu_m_audio_wait_idle(handle, -1);
        const int64_t first = report_ns(clip_report(static_cast<int>(i) + 1), "first_frame_ns");
        if (first == 0)
            fail("clip without a first frame");
        latencies.push_back(first - returned);
    }
    tazu_m_audio_deinit(handle);
    printf("{");
    print_list("latency_ns", latencies, true);
    printf("}\n");
    return 0;
}

/** first-frame-aplay: from the spawn of aplay to the device's first accepted frame. */
int mode_first_frame_aplay(const args_map &args)
{
    const std::string device = arg(args, "device", "tazu_virtual");
    const std::string wav = arg(args, "wav", "");
    const long trials = arg_long(args, "trials", 20);
    std::vector<int64_t> latencies;
    for (long i = 0; i < trials; ++i) {
        const spawn_result r = spawn_wait(aplay_argv(device, wav));
        const int64_t first = report_ns(clip_report(static_cast<int>(i) + 1), "first_frame_ns");
        if (first == 0)
            fail("clip without a first frame");
        latencies.push_back(first - r.spawn_ns);
    }
    printf("{");
    print_list("latency_ns", latencies, true);
    printf("}\n");
    return 0;
}

/**
 * interrupt: clips on the paced device, each interrupted at a random point once it is being
 * written; from the interrupt call to the device's close. The clip must be longer than the
 * latest interrupt point, so that every clip is cut.
 */
int mode_interrupt(const args_map &args)
{
    const std::string device = arg(args, "device", "tazu_virtual");
    const std::vector<uint8_t> wav = load_file(arg(args, "wav", ""));
    const long clips = arg_long(args, "clips", 50);
    const long max_delay_ms = arg_long(args, "max_delay_ms", 1000);
    // An interrupt before the device is configured belongs to no clip; give the worker time to
    // get past that point after the device file appears.
    const long settle_ms = arg_long(args, "settle_ms", 30);
    // 0: a device that leaves no recording (a sound server): the settle time alone.
    const bool wait_open = arg_long(args, "wait_open", 1) != 0;
    std::mt19937 random(static_cast<uint32_t>(arg_long(args, "seed", 7)));
    std::uniform_int_distribution<long> delay_us(0, max_delay_ms * 1000);

    audio_handle *handle = open_handle(device);
    std::vector<int64_t> latencies;
    std::vector<int64_t> frames;
    std::vector<int64_t> calls;
    for (long i = 0; i < clips; ++i) {
        const int clip = static_cast<int>(i) + 1;
        play_or_fail(handle, AUDIO_PLAY_TYPE_WAV_DATA, wav.data(), wav.size());
        if (wait_open && !wait_for_file(clip_path(clip, "wav"), clip_report_timeout_ns))
            fail("the clip never opened the device");
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms) +
                                    std::chrono::microseconds(delay_us(random)));
        const int64_t called = now_ns();
        tazu_m_audio_playing_interrupt(handle);
        calls.push_back(called);
        tazu_m_audio_wait_idle(handle, -1);
        if (!wait_open)
            continue;
        const auto report = clip_report(clip);
        latencies.push_back(report_ns(report, "close_ns") - called);
        frames.push_back(report_ns(report, "frames"));
    }
    tazu_m_audio_deinit(handle);
    printf("{\"chunk_ns\": %" PRId64 ",\n",
           int64_t{buffer_frames} * 1'000'000'000 / arg_long(args, "rate", 16000));
    print_list("frames", frames);
    print_list("called_ns", calls);
    print_list("latency_ns", latencies, true);
    printf("}\n");
    return 0;
}

/** One sentence of the speech comparison. */
struct sentence {
    const char *key;
    std::string text;
    int32_t param;     // for the driver
    const char *voice; // the same voice for espeak-ng
};

std::vector<sentence> sentences(const args_map &args)
{
    return {{"en", arg(args, "en", ""), TTS_PARAM_VOICE_ENGLISH, "en"},
            {"zh", arg(args, "zh", ""), TTS_PARAM_VOICE_MANDARIN, "cmn-latn-pinyin"}};
}

/** print_speech - one sentence's totals over its repeats. */
void print_speech(const sentence &s, long calls, int64_t wall, int64_t cpu, int64_t speech_ns,
                  bool last)
{
    printf("\"%s\": {\"calls\": %ld, \"wall_ns\": %" PRId64 ", \"cpu_ns\": %" PRId64
           ", \"speech_ns\": %" PRId64 "}%s\n",
           s.key, calls, wall, cpu, speech_ns, last ? "" : ",");
}

/**
 * tts-lib: the companion library's driver, in this process, one conversion at a time. The init
 * only checks the engine; the first conversion starts it, so each sentence's first conversion
 * is timed apart (the first sentence's includes the engine's start, every one's the load of its
 * voice, which the engine loads whenever the voice changes), then its repeats.
 */
int mode_tts_lib(const args_map &args)
{
    const long repeat = arg_long(args, "repeat", 5);
    const int64_t wall0 = now_ns(), cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    if (tazu_drv_tts_init() < 0)
        fail("tazu_drv_tts_init failed");
    printf("{\"init_wall_ns\": %" PRId64 ", \"init_cpu_ns\": %" PRId64 ",\n", now_ns() - wall0,
           clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0);
    std::vector<uint8_t> buffer(tts_capacity);
    const auto list = sentences(args);
    std::string first_wall, first_cpu;
    for (size_t k = 0; k < list.size(); ++k) {
        const sentence &s = list[k];
        tts_request request{};
        request.text = s.text.c_str();
        request.text_len = static_cast<int32_t>(s.text.size());
        request.param = s.param;
        request.sentinel = -1;
        // The first conversion, as the device's first prompt in this voice would be.
        const int64_t w0 = now_ns(), c0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        if (tazu_drv_tts_get_wav_data(&request, buffer.data(), tts_capacity) < 0)
            fail("tazu_drv_tts_get_wav_data failed");
        const char *sep = k == 0 ? "" : ", ";
        first_wall += sep + std::string("\"") + s.key + "\": " + std::to_string(now_ns() - w0);
        first_cpu += sep + std::string("\"") + s.key +
                     "\": " + std::to_string(clock_ns(CLOCK_PROCESS_CPUTIME_ID) - c0);
        int64_t wall = 0, cpu = 0, speech = 0;
        for (long i = 0; i < repeat; ++i) {
            const int64_t w = now_ns(), c = clock_ns(CLOCK_THREAD_CPUTIME_ID);
            const int32_t n = tazu_drv_tts_get_wav_data(&request, buffer.data(), tts_capacity);
            wall += now_ns() - w;
            cpu += clock_ns(CLOCK_THREAD_CPUTIME_ID) - c;
            if (n < wav_header_bytes)
                fail("tazu_drv_tts_get_wav_data failed");
            speech += int64_t{n - wav_header_bytes} / 2 * 1'000'000'000 / tts_rate;
        }
        print_speech(s, repeat, wall, cpu, speech, false);
    }
    printf("\"first_wall_ns\": {%s}, \"first_cpu_ns\": {%s}}\n", first_wall.c_str(),
           first_cpu.c_str());
    tazu_drv_tts_deinit();
    return 0;
}

/** wav_data_bytes - the size of a WAV file's data chunk, found by walking its chunks. */
int64_t wav_data_bytes(const std::vector<uint8_t> &wav)
{
    size_t at = 12;
    while (at + 8 <= wav.size()) {
        const uint32_t size =
            wav[at + 4] | (wav[at + 5] << 8) | (wav[at + 6] << 16) | (uint32_t{wav[at + 7]} << 24);
        if (memcmp(&wav[at], "data", 4) == 0)
            return std::min<int64_t>(size, static_cast<int64_t>(wav.size() - at - 8));
        at += 8 + size + (size & 1);
    }
    return -1;
}

/** tts-espeak: the same sentences through the espeak-ng command, one process each. */
int mode_tts_espeak(const args_map &args)
{
    const long repeat = arg_long(args, "repeat", 5);
    const std::string out = arg(args, "out", "/tmp/tazu-bench-espeak.wav");
    printf("{");
    const auto list = sentences(args);
    for (size_t k = 0; k < list.size(); ++k) {
        const sentence &s = list[k];
        int64_t wall = 0, cpu = 0, speech = 0;
        for (long i = 0; i < repeat; ++i) {
            const spawn_result r = spawn_wait({"espeak-ng", "-v", s.voice, "-w", out, s.text});
            wall += r.wall_ns;
            cpu += r.cpu_ns;
            const int64_t bytes = wav_data_bytes(load_file(out));
            if (bytes < 0)
                fail("espeak-ng wrote no WAV data");
            speech += bytes / 2 * 1'000'000'000 / tts_rate;
        }
        print_speech(s, repeat, wall, cpu, speech, k + 1 == list.size());
    }
    printf("}\n");
    unlink(out.c_str());
    return 0;
}

/** worker_tid - the thread named "playback_main" in this process, or 0. */
pid_t worker_tid()
{
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    pid_t found = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "playback_main")
            found = static_cast<pid_t>(atoi(entry->d_name));
    }
    closedir(dir);
    return found;
}

/** thread_sched - a thread's time on the CPU (ns) and how many times it was run. */
bool thread_sched(pid_t tid, int64_t *cpu_ns, int64_t *runs)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    int64_t waited = 0;
    return static_cast<bool>(in >> *cpu_ns >> waited >> *runs);
}

/** bare_waiter - the least an idle thread can do: a timed wait of 1 s on a condition variable. */
struct bare_waiter {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool stop = false; // guarded by mutex
    pid_t tid = 0;     // set by the thread at its start
};

void *bare_waiter_main(void *arg)
{
    auto *w = static_cast<bare_waiter *>(arg);
    __atomic_store_n(&w->tid, static_cast<pid_t>(gettid()), __ATOMIC_RELEASE);
    pthread_mutex_lock(&w->mutex);
    while (!w->stop) {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 1;
        pthread_cond_timedwait(&w->cond, &w->mutex, &deadline);
    }
    pthread_mutex_unlock(&w->mutex);
    return nullptr;
}

/**
 * idle: an idle handle's worker watched for a while, wake-ups and CPU, beside a bare thread
 * doing only 1 s timed waits: the platform's floor for such a wake-up.
 */
int mode_idle(const args_map &args)
{
    const std::string device = arg(args, "device", "null");
    const double seconds = strtod(arg(args, "seconds", "10").c_str(), nullptr);
    audio_handle *handle = open_handle(device);
    bare_waiter bare;
    pthread_t bare_thread;
    if (pthread_create(&bare_thread, nullptr, bare_waiter_main, &bare) != 0)
        fail("cannot start the bare waiter");
    pid_t tid = 0;
    for (int i = 0; i < 1000 && (tid == 0 || __atomic_load_n(&bare.tid, __ATOMIC_ACQUIRE) == 0);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tid = worker_tid();
    }
    if (tid == 0)
        fail("no playback_main thread");
    // Past the threads' start-up, into their steady waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t cpu0 = 0, runs0 = 0, cpu1 = 0, runs1 = 0;
    int64_t bcpu0 = 0, bruns0 = 0, bcpu1 = 0, bruns1 = 0;
    const int64_t wall0 = now_ns();
    if (!thread_sched(tid, &cpu0, &runs0) || !thread_sched(bare.tid, &bcpu0, &bruns0))
        fail("no schedstat for the threads");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    thread_sched(tid, &cpu1, &runs1);
    thread_sched(bare.tid, &bcpu1, &bruns1);
    const int64_t wall = now_ns() - wall0;
    pthread_mutex_lock(&bare.mutex);
    bare.stop = true;
    pthread_cond_signal(&bare.cond);
    pthread_mutex_unlock(&bare.mutex);
    pthread_join(bare_thread, nullptr);
    tazu_m_audio_deinit(handle);
    printf("{\"wall_ns\": %" PRId64 ", \"wakeups\": %" PRId64 ", \"cpu_ns\": %" PRId64
           ", \"bare_wakeups\": %" PRId64 ", \"bare_cpu_ns\": %" PRId64 "}\n",
           wall, runs1 - runs0, cpu1 - cpu0, bruns1 - bruns0, bcpu1 - bcpu0);
    return 0;
}

/**
 * play-file: init, play a WAV file count times, wait, deinit (file=none: init only). With
 * interrupt_after_ms, the clip is interrupted that long after the play call (a long file on a
 * device that plays in real time).
 */
int mode_play_file(const args_map &args)
{
    const std::string device = arg(args, "device", "null");
    const std::string file = arg(args, "file", "none");
    const long count = arg_long(args, "count", 1);
    const long interrupt_after_ms = arg_long(args, "interrupt_after_ms", -1);
    audio_handle *handle = open_handle(device);
    if (file != "none") {
        for (long i = 0; i < count; ++i)
            play_or_fail(handle, AUDIO_PLAY_TYPE_FILE, file.c_str(), file.size());
    }
    if (interrupt_after_ms >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(interrupt_after_ms));
        tazu_m_audio_playing_interrupt(handle);
    }
    tazu_m_audio_wait_idle(handle, -1);
    tazu_m_audio_deinit(handle);
    printf("{}\n");
    return 0;
}

/** heap_in_use - bytes the allocator has handed out, heap and mapped blocks together. */
int64_t heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

/**
 * queue-mem: what one waiting request costs, measured with requests queued behind a clip
 * playing on the paced device: the allocator's bytes in use per request, less its own bytes.
 */
int mode_queue_mem(const args_map &args)
{
    const std::string device = arg(args, "device", "tazu_virtual");
    const std::vector<uint8_t> clip = load_file(arg(args, "wav", ""));
    audio_handle *handle = open_handle(device);
    play_or_fail(handle, AUDIO_PLAY_TYPE_WAV_DATA, clip.data(), clip.size());
    if (!wait_for_file(clip_path(1, "wav"), clip_report_timeout_ns))
        fail("the clip never opened the device");
    // The worker now holds the clip; what is queued from here on stays queued.
    constexpr int queued = 19;
    const size_t sizes[] = {16, 1024, 65536};
    std::vector<uint8_t> bytes(65536, 0x5a);
    printf("{");
    for (size_t k = 0; k < sizeof(sizes) / sizeof(sizes[0]); ++k) {
        const int64_t before = heap_in_use();
        for (int i = 0; i < queued; ++i)
            play_or_fail(handle, AUDIO_PLAY_TYPE_WAV_DATA, bytes.data(), sizes[k]);
        const int64_t per_request = (heap_in_use() - before) / queued;
        tazu_m_audio_clear_play_cache(handle);
        printf("\"%zu\": {\"bytes_per_request\": %" PRId64 ", \"overhead_bytes\": %" PRId64 "}%s\n",
               sizes[k], per_request, per_request - static_cast<int64_t>(sizes[k]),
               k + 1 == sizeof(sizes) / sizeof(sizes[0]) ? "" : ",");
    }
    printf("}\n");
    tazu_m_audio_playing_interrupt(handle);
    tazu_m_audio_deinit(handle);
    return 0;
}

/** split - the items of a '|'-separated list (file paths, pieces of text). */
std::vector<std::string> split(const std::string &list)
{
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(list);
    while (std::getline(in, item, '|'))
        items.push_back(item);
    return items;
}

/** play_with_or_fail - one request through tazu_m_audio_play_with; its id. */
uint32_t play_with_or_fail(audio_handle *handle, uint32_t type, const std::string &data,
                           uint32_t priority, uint32_t flags, int32_t param = 0,
                           uint32_t repeat = 0)
{
    audio_play_request request{};
    request.type = type;
    request.data = data.c_str();
    request.len = static_cast<int32_t>(data.size());
    request.param = param;
    tazu_m_audio_play_options options{};
    options.size = sizeof(options);
    options.priority = priority;
    options.flags = flags;
    options.repeat = repeat;
    uint32_t id = 0;
    if (tazu_m_audio_play_with(handle, &request, &options, &id) != 0)
        fail("tazu_m_audio_play_with refused a request");
    return id;
}

/**
 * queue-joined: items (files, or pieces of text with type=text) queued at once on one handle,
 * each after the first with the JOIN flag when join=1, as one utterance; waits until idle. With
 * repeat=N every item plays N times more after its first.
 */
int mode_queue_joined(const args_map &args)
{
    const std::string device = arg(args, "device", "tazu_virtual");
    const std::vector<std::string> items = split(arg(args, "items", ""));
    const uint32_t type =
        arg(args, "type", "file") == "text" ? AUDIO_PLAY_TYPE_TEXT : AUDIO_PLAY_TYPE_FILE;
    const uint32_t join = arg_long(args, "join", 1) != 0 ? TAZU_M_AUDIO_PLAY_JOIN : 0;
    const int32_t param = static_cast<int32_t>(arg_long(args, "param", 0));
    const uint32_t repeat = static_cast<uint32_t>(arg_long(args, "repeat", 0));
    if (items.empty())
        fail("no items");
    audio_handle *handle = open_handle(device);
    std::vector<int64_t> calls;
    for (size_t i = 0; i < items.size(); ++i) {
        calls.push_back(now_ns());
        play_with_or_fail(handle, type, items[i], TAZU_M_AUDIO_PRIORITY_NORMAL, i ? join : 0, param,
                          repeat);
    }
    tazu_m_audio_wait_idle(handle, -1);
    tazu_m_audio_deinit(handle);
    printf("{");
    print_list("called_ns", calls, true);
    printf("}\n");
    return 0;
}

/**
 * tts-pieces: each piece of text converted by the driver in this process, one unmeasured
 * conversion first (the engine's start), then repeat timed ones; each piece's WAV is written to
 * out-N.wav (N from 1), so the caller can find its samples in what the device heard.
 */
int mode_tts_pieces(const args_map &args)
{
    const std::vector<std::string> items = split(arg(args, "items", ""));
    const long repeat = arg_long(args, "repeat", 5);
    const std::string out = arg(args, "out", "/tmp/tazu-bench-piece");
    const int32_t param = static_cast<int32_t>(arg_long(args, "param", 0));
    if (tazu_drv_tts_init() < 0)
        fail("tazu_drv_tts_init failed");
    std::vector<uint8_t> buffer(tts_capacity);
    printf("{\"pieces\": [\n");
    for (size_t k = 0; k < items.size(); ++k) {
        tts_request request{};
        request.text = items[k].c_str();
        request.text_len = static_cast<int32_t>(items[k].size());
        request.param = param;
        request.sentinel = -1;
        int32_t n = tazu_drv_tts_get_wav_data(&request, buffer.data(), tts_capacity);
        if (n < wav_header_bytes)
            fail("tazu_drv_tts_get_wav_data failed");
        std::vector<int64_t> walls;
        for (long i = 0; i < repeat; ++i) {
            const int64_t w = now_ns();
            n = tazu_drv_tts_get_wav_data(&request, buffer.data(), tts_capacity);
            walls.push_back(now_ns() - w);
            if (n < wav_header_bytes)
                fail("tazu_drv_tts_get_wav_data failed");
        }
        const std::string path = out + "-" + std::to_string(k + 1) + ".wav";
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char *>(buffer.data()), n);
        if (!file)
            fail(("cannot write " + path).c_str());
        printf("{");
        print_list("wall_ns", walls, true);
        printf("}%s\n", k + 1 == items.size() ? "" : ",");
    }
    printf("]}\n");
    tazu_drv_tts_deinit();
    return 0;
}

/** start_watch - the id of the request the listener last saw start, for a caller to wait on. */
struct start_watch {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    uint32_t started = 0; // guarded by mutex
};

/** note_start - the listener: a STARTED event moves the watch on. */
void note_start(void *user, const tazu_m_audio_event *event)
{
    if (event->kind != TAZU_M_AUDIO_EVENT_STARTED)
        return;
    auto *watch = static_cast<start_watch *>(user);
    pthread_mutex_lock(&watch->mutex);
    watch->started = event->id;
    pthread_cond_broadcast(&watch->cond);
    pthread_mutex_unlock(&watch->mutex);
}

/** wait_started - until request id has started; false after timeout_ns. */
bool wait_started(start_watch *watch, uint32_t id, int64_t timeout_ns)
{
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout_ns / 1'000'000'000);
    pthread_mutex_lock(&watch->mutex);
    int r = 0;
    while (watch->started != id && r == 0)
        r = pthread_cond_timedwait(&watch->cond, &watch->mutex, &deadline);
    const bool started = watch->started == id;
    pthread_mutex_unlock(&watch->mutex);
    return started;
}

/**
 * now: a background file plays; once it has started and a random while more has passed, an
 * urgent file is queued with priority NOW (method=interrupt: an interrupt, then a normal play,
 * as a caller without priorities would). The call times, for the caller to set against when
 * the urgent clip was first heard.
 */
int mode_now(const args_map &args)
{
    const std::string device = arg(args, "device", "tazu_virtual");
    const std::string background = arg(args, "background", "");
    const std::string urgent = arg(args, "urgent", "");
    const bool now_priority = arg(args, "method", "now") == "now";
    const long trials = arg_long(args, "trials", 20);
    const long settle_ms = arg_long(args, "settle_ms", 30);
    std::mt19937 random(static_cast<uint32_t>(arg_long(args, "seed", 5)));
    std::uniform_int_distribution<long> delay_us(0, arg_long(args, "max_delay_ms", 800) * 1000);

    audio_handle *handle = open_handle(device);
    start_watch watch;
    if (tazu_m_audio_set_listener(handle, note_start, &watch) != 0)
        fail("tazu_m_audio_set_listener failed");
    std::vector<int64_t> calls;
    for (long i = 0; i < trials; ++i) {
        const uint32_t id = play_with_or_fail(handle, AUDIO_PLAY_TYPE_FILE, background,
                                              TAZU_M_AUDIO_PRIORITY_NORMAL, 0);
        if (!wait_started(&watch, id, clip_report_timeout_ns))
            fail("the background clip never started");
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms) +
                                    std::chrono::microseconds(delay_us(random)));
        calls.push_back(now_ns());
        if (now_priority) {
            play_with_or_fail(handle, AUDIO_PLAY_TYPE_FILE, urgent, TAZU_M_AUDIO_PRIORITY_NOW, 0);
        } else {
            tazu_m_audio_playing_interrupt(handle);
            play_with_or_fail(handle, AUDIO_PLAY_TYPE_FILE, urgent, TAZU_M_AUDIO_PRIORITY_NORMAL,
                              0);
        }
        tazu_m_audio_wait_idle(handle, -1);
    }
    tazu_m_audio_set_listener(handle, nullptr, nullptr);
    tazu_m_audio_deinit(handle);
    printf("{");
    print_list("called_ns", calls, true);
    printf("}\n");
    return 0;
}

/**
 * now-aplay: the same with aplay: the background's aplay is ended by SIGTERM and, once it has
 * gone (the device is free again), aplay is started with the urgent file.
 */
int mode_now_aplay(const args_map &args)
{
    const std::string device = arg(args, "device", "tazu_virtual");
    const std::string background = arg(args, "background", "");
    const std::string urgent = arg(args, "urgent", "");
    const long trials = arg_long(args, "trials", 20);
    const long settle_ms = arg_long(args, "settle_ms", 30);
    std::mt19937 random(static_cast<uint32_t>(arg_long(args, "seed", 5)));
    std::uniform_int_distribution<long> delay_us(0, arg_long(args, "max_delay_ms", 800) * 1000);

    std::vector<std::string> argv = aplay_argv(device, background);
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<int64_t> calls;
    for (long i = 0; i < trials; ++i) {
        pid_t pid;
        if (posix_spawnp(&pid, "aplay", &actions, nullptr, cargv.data(), environ) != 0)
            fail("cannot start aplay");
        // Each aplay is one clip of the device: the background is the odd one.
        if (!wait_for_file(clip_path(static_cast<int>(2 * i + 1), "wav"), clip_report_timeout_ns))
            fail("the background's aplay never opened the device");
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms) +
                                    std::chrono::microseconds(delay_us(random)));
        calls.push_back(now_ns());
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        spawn_wait(aplay_argv(device, urgent));
    }
    posix_spawn_file_actions_destroy(&actions);
    printf("{");
    print_list("called_ns", calls, true);
    printf("}\n");
    return 0;
}

/** event_watch - every event of a handle with when it came, for a caller to wait on. */
struct event_watch {
    struct seen {
        uint32_t kind;
        uint32_t id;
        uint32_t outcome;
        int64_t ns;
    };
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    std::vector<seen> events; // guarded by mutex
};

/** note_event - the listener: each event is kept with its time. */
void note_event(void *user, const tazu_m_audio_event *event)
{
    const int64_t ns = now_ns();
    auto *watch = static_cast<event_watch *>(user);
    pthread_mutex_lock(&watch->mutex);
    watch->events.push_back({event->kind, event->id, event->outcome, ns});
    pthread_cond_broadcast(&watch->cond);
    pthread_mutex_unlock(&watch->mutex);
}

/** wait_event - when request id's event of kind came; 0 when it has not within timeout_ns. */
int64_t wait_event(event_watch *watch, uint32_t kind, uint32_t id, int64_t timeout_ns)
{
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout_ns / 1'000'000'000);
    deadline.tv_nsec += static_cast<long>(timeout_ns % 1'000'000'000);
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    pthread_mutex_lock(&watch->mutex);
    int64_t found = 0;
    for (int r = 0;;) {
        for (const auto &e : watch->events) {
            if (e.kind == kind && e.id == id)
                found = e.ns;
        }
        if (found != 0 || r != 0)
            break;
        r = pthread_cond_timedwait(&watch->cond, &watch->mutex, &deadline);
    }
    pthread_mutex_unlock(&watch->mutex);
    return found;
}

/** ended_outcome - the outcome of request id's ENDED event so far; 0 (NONE) before it. */
uint32_t ended_outcome(event_watch *watch, uint32_t id)
{
    pthread_mutex_lock(&watch->mutex);
    uint32_t outcome = TAZU_M_AUDIO_OUTCOME_NONE;
    for (const auto &e : watch->events) {
        if (e.kind == TAZU_M_AUDIO_EVENT_ENDED && e.id == id)
            outcome = e.outcome;
    }
    pthread_mutex_unlock(&watch->mutex);
    return outcome;
}

/** play_bytes_id - WAV bytes queued as a normal request; its id. */
uint32_t play_bytes_id(audio_handle *handle, const std::vector<uint8_t> &wav)
{
    audio_play_request request{};
    request.type = AUDIO_PLAY_TYPE_WAV_DATA;
    request.data = wav.data();
    request.len = static_cast<int32_t>(wav.size());
    uint32_t id = 0;
    if (tazu_m_audio_play_id(handle, &request, &id) != 0)
        fail("tazu_m_audio_play_id refused a request");
    return id;
}

/**
 * pause: a clip (WAV bytes) plays; once it has started and a random while more has passed, it
 * is paused, and hold_ms after the pause call resumed. method=replay does what a caller without
 * a pause would: an interrupt, and the clip played again from its start. The call times and
 * when PAUSED and RESUMED came (0: the pause found the clip ended, or the event did not come),
 * for the caller to set against what was heard.
 */
int mode_pause(const args_map &args)
{
    const std::string device = arg(args, "device", "tazu_virtual");
    const std::vector<uint8_t> wav = load_file(arg(args, "wav", ""));
    const bool replay = arg(args, "method", "pause") == "replay";
    const long trials = arg_long(args, "trials", 20);
    const long settle_ms = arg_long(args, "settle_ms", 30);
    const long hold_ms = arg_long(args, "hold_ms", 100);
    std::mt19937 random(static_cast<uint32_t>(arg_long(args, "seed", 13)));
    std::uniform_int_distribution<long> delay_us(0, arg_long(args, "max_delay_ms", 800) * 1000);
    constexpr int64_t event_timeout_ns = 2'000'000'000;

    audio_handle *handle = open_handle(device);
    event_watch watch;
    if (tazu_m_audio_set_listener(handle, note_event, &watch) != 0)
        fail("tazu_m_audio_set_listener failed");
    std::vector<int64_t> pauses, paused, resumes, resumed;
    for (long i = 0; i < trials; ++i) {
        const uint32_t id = play_bytes_id(handle, wav);
        if (wait_event(&watch, TAZU_M_AUDIO_EVENT_STARTED, id, clip_report_timeout_ns) == 0)
            fail("the clip never started");
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms) +
                                    std::chrono::microseconds(delay_us(random)));
        const int64_t pause_call = now_ns();
        if (replay)
            tazu_m_audio_playing_interrupt(handle);
        else
            tazu_m_audio_pause(handle);
        pauses.push_back(pause_call);
        paused.push_back(
            replay ? 0 : wait_event(&watch, TAZU_M_AUDIO_EVENT_PAUSED, id, event_timeout_ns));
        if (!replay && paused.back() == 0) {
            // Too late: the clip had been heard to its end.
            resumes.push_back(0);
            resumed.push_back(0);
            tazu_m_audio_wait_idle(handle, -1);
            continue;
        }
        if (replay)
            tazu_m_audio_wait_idle(handle, -1);
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(pause_call + hold_ms * 1'000'000)));
        const int64_t resume_call = now_ns();
        if (replay) {
            const uint32_t again = play_bytes_id(handle, wav);
            resumes.push_back(resume_call);
            resumed.push_back(
                wait_event(&watch, TAZU_M_AUDIO_EVENT_STARTED, again, event_timeout_ns));
        } else {
            tazu_m_audio_resume(handle);
            resumes.push_back(resume_call);
            resumed.push_back(wait_event(&watch, TAZU_M_AUDIO_EVENT_RESUMED, id, event_timeout_ns));
        }
        tazu_m_audio_wait_idle(handle, -1);
    }
    tazu_m_audio_set_listener(handle, nullptr, nullptr);
    tazu_m_audio_deinit(handle);
    printf("{");
    print_list("pause_ns", pauses);
    print_list("paused_event_ns", paused);
    print_list("resume_ns", resumes);
    print_list("resumed_event_ns", resumed, true);
    printf("}\n");
    return 0;
}

/**
 * sentences: a long text queued with the SENTENCES flag, beside the WAV bytes of its first
 * sentence (converted alone beforehand): trials of each, in turns, interrupted listen_ms after
 * they started, then the text played whole. A short text spoken first starts the engine, so
 * every trial finds it running. The call times, for the caller to find the first sentence in
 * what was heard after each, and how the whole text's request ended.
 */
int mode_sentences(const args_map &args)
{
    const std::string device = arg(args, "device", "tazu_virtual");
    const std::string text = arg(args, "text", "");
    const std::vector<uint8_t> wav = load_file(arg(args, "wav", ""));
    const std::string warm = arg(args, "warm", "Ready.");
    const long trials = arg_long(args, "trials", 5);
    const long listen_ms = arg_long(args, "listen_ms", 300);
    const int32_t param = static_cast<int32_t>(arg_long(args, "param", TTS_PARAM_VOICE_ENGLISH));

    audio_handle *handle = open_handle(device);
    event_watch watch;
    if (tazu_m_audio_set_listener(handle, note_event, &watch) != 0)
        fail("tazu_m_audio_set_listener failed");
    play_with_or_fail(handle, AUDIO_PLAY_TYPE_TEXT, warm, TAZU_M_AUDIO_PRIORITY_NORMAL, 0, param);
    tazu_m_audio_wait_idle(handle, -1);
    std::vector<int64_t> wav_calls, text_calls;
    for (long i = 0; i < trials; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int64_t called = now_ns();
            const uint32_t id = k == 0 ? play_bytes_id(handle, wav)
                                       : play_with_or_fail(handle, AUDIO_PLAY_TYPE_TEXT, text,
                                                           TAZU_M_AUDIO_PRIORITY_NORMAL,
                                                           TAZU_M_AUDIO_PLAY_SENTENCES, param);
            (k == 0 ? wav_calls : text_calls).push_back(called);
            if (wait_event(&watch, TAZU_M_AUDIO_EVENT_STARTED, id, clip_report_timeout_ns) == 0)
                fail("the request never started");
            std::this_thread::sleep_for(std::chrono::milliseconds(listen_ms));
            tazu_m_audio_playing_interrupt(handle);
            tazu_m_audio_wait_idle(handle, -1);
        }
    }
    const int64_t whole = now_ns();
    const uint32_t id =
        play_with_or_fail(handle, AUDIO_PLAY_TYPE_TEXT, text, TAZU_M_AUDIO_PRIORITY_NORMAL,
                          TAZU_M_AUDIO_PLAY_SENTENCES, param);
    tazu_m_audio_wait_idle(handle, -1);
    const uint32_t outcome = ended_outcome(&watch, id);
    tazu_m_audio_set_listener(handle, nullptr, nullptr);
    tazu_m_audio_deinit(handle);
    printf("{\"whole_ns\": %" PRId64 ", \"whole_outcome\": \"%s\",\n", whole,
           tazu_m_audio_outcome_name(outcome));
    print_list("wav_called_ns", wav_calls);
    print_list("text_called_ns", text_calls, true);
    printf("}\n");
    return 0;
}

/** rss_kib - this process's resident memory now (VmRSS), in KiB. */
long rss_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            return strtol(line.c_str() + 6, nullptr, 10);
    }
    fail("no VmRSS in /proc/self/status");
}

/**
 * queued-rss: the resident memory that count queued file requests add while they wait behind a
 * clip playing on the paced device, for the large file and then for the small one.
 */
int mode_queued_rss(const args_map &args)
{
    const std::string device = arg(args, "device", "tazu_virtual");
    const std::vector<uint8_t> clip = load_file(arg(args, "wav", ""));
    const std::string files[] = {arg(args, "large", ""), arg(args, "small", "")};
    const long count = arg_long(args, "count", TAZU_M_AUDIO_QUEUE_CAPACITY);
    const long settle_ms = arg_long(args, "settle_ms", 200);
    audio_handle *handle = open_handle(device);
    play_or_fail(handle, AUDIO_PLAY_TYPE_WAV_DATA, clip.data(), clip.size());
    if (!wait_for_file(clip_path(1, "wav"), clip_report_timeout_ns))
        fail("the clip never opened the device");
    long added[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        const long before = rss_kib();
        for (long i = 0; i < count; ++i)
            play_or_fail(handle, AUDIO_PLAY_TYPE_FILE, files[k].c_str(), files[k].size());
        // Time for whatever a request does ahead of its turn (opening its file, say).
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
        added[k] = rss_kib() - before;
        tazu_m_audio_clear_play_cache(handle);
    }
    tazu_m_audio_playing_interrupt(handle);
    tazu_m_audio_deinit(handle);
    printf("{\"large_kib\": %ld, \"small_kib\": %ld}\n", added[0], added[1]);
    return 0;
}

/**
 * play-cpu: the process's CPU from the first play call to idle, playing a file count times by
 * path (type=file) or its bytes from memory (type=wav, read before the clock starts). Queued in
 * fills of the queue, each played out before the next, so no call meets a full queue (which
 * would add its report to the figure).
 */
int mode_play_cpu(const args_map &args)
{
    const std::string device = arg(args, "device", "tazu_bench_null");
    const std::string file = arg(args, "file", "");
    const bool bytes = arg(args, "type", "file") == "wav";
    const long count = arg_long(args, "count", 1);
    std::vector<uint8_t> wav;
    if (bytes)
        wav = load_file(file);
    audio_handle *handle = open_handle(device);
    const int64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), wall0 = now_ns();
    for (long i = 0; i < count; ++i) {
        if (i > 0 && i % TAZU_M_AUDIO_QUEUE_CAPACITY == 0)
            tazu_m_audio_wait_idle(handle, -1);
        if (bytes)
            play_or_fail(handle, AUDIO_PLAY_TYPE_WAV_DATA, wav.data(), wav.size());
        else
            play_or_fail(handle, AUDIO_PLAY_TYPE_FILE, file.c_str(), file.size());
    }
    tazu_m_audio_wait_idle(handle, -1);
    const int64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0, wall = now_ns() - wall0;
    tazu_m_audio_deinit(handle);
    printf("{\"cpu_ns\": %" PRId64 ", \"wall_ns\": %" PRId64 "}\n", cpu, wall);
    return 0;
}

struct mode {
    const char *name;
    int (*run)(const args_map &);
};

constexpr mode modes[] = {
    {"prompts-lib", mode_prompts_lib},
    {"prompts-aplay", mode_prompts_aplay},
    {"prompts-floor", mode_prompts_floor},
    {"first-frame-lib", mode_first_frame_lib},
    {"first-frame-aplay", mode_first_frame_aplay},
    {"interrupt", mode_interrupt},
    {"tts-lib", mode_tts_lib},
    {"tts-espeak", mode_tts_espeak},
    {"idle", mode_idle},
    {"play-file", mode_play_file},
    {"queue-mem", mode_queue_mem},
    {"queue-joined", mode_queue_joined},
    {"tts-pieces", mode_tts_pieces},
    {"now", mode_now},
    {"now-aplay", mode_now_aplay},
    {"pause", mode_pause},
    {"sentences", mode_sentences},
    {"queued-rss", mode_queued_rss},
    {"play-cpu", mode_play_cpu},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: tazu-bench MODE [key=value]...\nmodes:");
        for (const mode &m : modes)
            fprintf(stderr, " %s", m.name);
        fprintf(stderr, "\n");
        return 2;
    }
    args_map args;
    for (int i = 2; i < argc; ++i) {
        const char *eq = strchr(argv[i], '=');
        if (eq == nullptr) {
            fprintf(stderr, "tazu-bench: not key=value: %s\n", argv[i]);
            return 2;
        }
        args[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    for (const mode &m : modes) {
        if (strcmp(m.name, argv[1]) == 0)
            return m.run(args);
    }
    fprintf(stderr, "tazu-bench: unknown mode %s\n", argv[1]);
    return 2;
}
