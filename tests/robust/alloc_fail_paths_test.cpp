// Every allocation of our own along each main path, failed in turn: init (on the virtual device
// and on one without a mixer), the play call of each type, the worker's step for each type, a
// clip, a volume change and deinit. Each run that hits an allocation must end with exactly the
// reports of that site and its callers and the result they promise; the next run, with nothing
// left to fail, must play whole. Leaks on these paths are the business of the valgrind run of
// this executable (scripts/ci-sanitizers).
#include "alloc_fail.h"
#include "device_fixture.h"
#include "file_load.h"
#include "handle.h"
#include "log.h"
#include "play_recorder.h"
#include "stderr_capture.h"
#include "tazu_m_audio.h"
#include "virtual_device.h"
#include "piece.h"
#include "text_convert.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using tazu_test::report;
using tazu_test::split_reports;
using tazu_test::stderr_capture;
using strings = std::vector<std::string>;

namespace
{

/**
 * play_request - the worker's steps for one request, on the calling thread: its WAV bytes made
 * and handed to the backend's play operation, every buffer freed when this returns.
 */
void play_request(audio_base_option *backend, playback_request *request)
{
    const playback_request taken = std::move(*request);
    tazu::owned_bytes made;
    const uint8_t *wav = nullptr;
    int32_t wav_len = 0;
    if (prepare_wav(taken, &made, &wav, &wav_len).outcome != TAZU_M_AUDIO_OUTCOME_NONE)
        return;
    const clip_piece clip = bytes_clip(wav, wav_len);
    if (backend->play(&clip, nullptr, nullptr) < 0)
        AUDIO_LOG("play_single_sound", "audio play wav failed\n");
}

// What a failed allocation leaves at the device, seen through the virtual device's recordings.
enum class device_after {
    untouched,    // no clip was opened
    closed_bare,  // opened and closed again before any parameters were installed
    closed_empty, // configured, closed without a frame written
};

// One allocation site as a path meets it: the reports, in order, as "step: message" (a trailing
// '*' matches any rest), the result of the path's call and what the device saw.
struct site {
    const char *name;
    strings reports;
    int32_t result;
    device_after device;
};

// One main path: prepared outside the armed window, run inside it, finished outside again.
struct path {
    std::string name;
    std::function<void()> before;
    std::function<int32_t()> run;
    std::function<void()> after;
    int32_t ok_result;
    strings ok_reports;      // reported also when nothing fails
    std::vector<site> sites; // the sites this path may meet, in no particular order
    bool plays;              // a run with nothing left to fail records one whole clip
};

bool report_matches(const report &r, const std::string &expected)
{
    const std::string got = r.step + ": " + r.message;
    if (!expected.empty() && expected.back() == '*')
        return got.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
    return got == expected;
}

bool reports_match(const std::vector<report> &got, const strings &expected)
{
    if (got.size() != expected.size())
        return false;
    for (size_t i = 0; i < got.size(); i++) {
        if (!report_matches(got[i], expected[i]))
            return false;
    }
    return true;
}

std::string describe(const std::vector<report> &reports)
{
    std::string text;
    for (const report &r : reports)
        text += "  " + r.step + ": " + r.message +
                (r.message.empty() || r.message.back() != '\n' ? "\n" : "");
    return text;
}

/** thread_count - threads of this process, to see that a failed init leaves none behind. */
int thread_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

/** heap_copy - a request buffer as the queue makes it: the bytes and one zero byte more. */
uint8_t *heap_copy(const void *bytes, size_t n)
{
    auto *copy = static_cast<uint8_t *>(malloc(n + 1));
    memcpy(copy, bytes, n);
    copy[n] = 0;
    return copy;
}

// What the paths play: the same clip as bytes, as a file and as the text's stand-in.
struct inputs {
    std::vector<uint8_t> wav;
    std::string file;      // the WAV bytes in the device folder
    std::string long_path; // longer than a report's line buffer
    const char *text = "Hello.";
};

/** write_inputs - the clip's bytes, and the file that holds them. */
void write_inputs(inputs *in)
{
    in->wav = make_wav(pattern(3000));
    in->file = vdev::dir() + "/prompt.wav";
    in->long_path = vdev::dir() + "/" + std::string(600, 'm') + ".wav";
    FILE *f = fopen(in->file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(in->wav.data(), 1, in->wav.size(), f);
    fclose(f);
}

/**
 * init_sites - the three allocations of init, each with its reports. `after_backend` comes
 * before the reports of the sites met once the backend has applied the volume.
 */
std::vector<site> init_sites(const strings &after_backend)
{
    strings sentinel = after_backend;
    // "malloc failed :" has no line end: the next report continues its line.
    sentinel.push_back("audio_queue_init: malloc failed :");
    sentinel.push_back("tazu_m_audio_init: audio_queue_init failed\n");
    return {
        {"handle",
         {"audio_handle_create: calloc(" + std::to_string(sizeof(audio_handle)) + ") failed\n",
          "tazu_m_audio_init: audio create failed\n"},
         -1,
         device_after::untouched},
        {"backend object",
         {"tazu_m_audio_base_option_create: malloc failed\n",
          "tazu_m_audio_init: tazu_m_audio_base_option_create failed\n"},
         -1,
         device_after::untouched},
        {"queue sentinel", sentinel, -1, device_after::untouched},
    };
}

/** queue_sites - the play call copies each type the same way: a node, then its buffer. */
std::vector<site> queue_sites()
{
    const strings refused = {"playback_queue_add: malloc failed: \n"};
    return {{"queue node", refused, -1, device_after::untouched},
            {"queue buffer", refused, -1, device_after::untouched}};
}

const char play_failed[] = "play_single_sound: audio play wav failed\n";

/** The clip's two allocations as the worker's step meets them. */
site hw_params_site()
{
    return {"hw params object",
            {"alsa_parse_chunk: snd_pcm_hw_params_malloc failed\n",
             "audio_play: parse_chunk_by_data failed\n", play_failed},
            0,
            device_after::closed_bare};
}

site chunk_site()
{
    return {"chunk buffer",
            {"alsa_play_sample: Failed to allocate playback buffer\n",
             "audio_play: parse_sample_by_data failed\n", play_failed},
            0,
            device_after::closed_empty};
}

/** as_clip_alone - a site as the play operation itself sees it: -1, without the worker's report. */
site as_clip_alone(site s)
{
    s.reports.pop_back();
    s.result = -1;
    return s;
}

// The reports of an init on a device without a mixer: alsa-lib's own line (no prefix of ours),
// then the volume that cannot be applied.
const strings no_mixer_reports = {": ALSA lib *", "alsa_set_volume: snd_mixer_attach err *",
                                  "audio_set_volume: set volume failed\n"};

class alloc_fail_paths : public device_test
{
  protected:
    void SetUp() override
    {
        device_test::SetUp();
        // Load the speech engine and alsa-lib's configuration before counting anything.
        open();
        const char warm[] = "ok";
        const audio_play_request speech{AUDIO_PLAY_TYPE_TEXT, warm, 2, 0};
        stderr_capture quiet;
        ASSERT_EQ(tazu_m_audio_play(handle, &speech), 0);
        ASSERT_EQ(tazu_m_audio_wait_idle(handle, 60000), 0);
        ASSERT_NO_FATAL_FAILURE(write_inputs(&in));
    }
    void TearDown() override
    {
        tazu_m_audio_deinit(fresh);
        device_test::TearDown();
    }

    /** init_path - init with `config`, the handle deinit again outside the window. */
    path init_path(const std::string &name, const audio_base_option_config &config,
                   const strings &ok_reports)
    {
        return {name,
                nullptr,
                [this, config] {
                    fresh = tazu_m_audio_init(&config);
                    return fresh != nullptr ? 0 : -1;
                },
                [this] { deinit_fresh(); },
                0,
                ok_reports,
                init_sites(ok_reports),
                false};
    }

    /** play_call_path - the play call of one request on `*target`, then its clip played out. */
    path play_call_path(const std::string &name, audio_handle *const *target,
                        std::shared_ptr<audio_play_request> request, bool plays)
    {
        return {name,
                nullptr,
                [target, request] { return tazu_m_audio_play(*target, request.get()); },
                [target] { ASSERT_EQ(tazu_m_audio_wait_idle(*target, 60000), 0); },
                0,
                {},
                queue_sites(),
                plays};
    }

    /** request_of - the client's request for the shared clip as `type`. */
    std::shared_ptr<audio_play_request> request_of(uint32_t type) const
    {
        auto req = std::make_shared<audio_play_request>();
        if (type == AUDIO_PLAY_TYPE_FILE)
            *req = {type, in.file.c_str(), static_cast<int32_t>(in.file.size()), 0};
        else if (type == AUDIO_PLAY_TYPE_TEXT)
            *req = {type, in.text, static_cast<int32_t>(strlen(in.text)), 0};
        else
            *req = {type, in.wav.data(), static_cast<int32_t>(in.wav.size()), 0};
        return req;
    }

    /**
     * worker_path - the worker's step for one request, run on this thread so that its
     * allocations count; the request is made afresh before each run, as the queue hands it over.
     */
    path worker_path(const std::string &name, uint32_t type, const void *bytes, size_t n,
                     strings ok_reports, std::vector<site> sites, bool plays)
    {
        return {name,
                [this, type, bytes, n] {
                    request = {tazu::owned_bytes(heap_copy(bytes, n)),
                               static_cast<int32_t>(n) + 1,
                               type,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0};
                },
                [this] {
                    play_request(handle->backend, &request);
                    return 0;
                },
                nullptr,
                0,
                std::move(ok_reports),
                std::move(sites),
                plays};
    }

    /** worker_paths - the worker's step for each type, and for a path too long to report. */
    std::vector<path> worker_paths()
    {
        const site file_site = {"file buffer",
                                {"get_content_base_on_file_path: failed to allocate memory for "
                                 "file: " +
                                     std::to_string(in.wav.size()) + " byte\n",
                                 "play_single_sound: get_content_base_on_file_path failed\n"},
                                0,
                                device_after::untouched};
        const site text_site = {"text copy",
                                {"txt_data_to_wav_data: failed to allocate memory for wav: *",
                                 "play_single_sound: txt_data to wav_data failed\n"},
                                0,
                                device_after::untouched};
        // Without memory for a long line the report is cut to the line buffer, not lost.
        const site log_site = {
            "report line",
            {"get_content_base_on_file_path: failed to open file: " + vdev::dir() + "/mmmmmmmmmm*",
             "play_single_sound: get_content_base_on_file_path failed\n"},
            0,
            device_after::untouched};
        return {
            worker_path("worker, file", AUDIO_PLAY_TYPE_FILE, in.file.c_str(), in.file.size(), {},
                        {file_site, hw_params_site(), chunk_site()}, true),
            worker_path("worker, text", AUDIO_PLAY_TYPE_TEXT, in.text, strlen(in.text), {},
                        {text_site, hw_params_site(), chunk_site()}, true),
            worker_path("worker, bytes", AUDIO_PLAY_TYPE_WAV_DATA, in.wav.data(), in.wav.size(), {},
                        {hw_params_site(), chunk_site()}, true),
            worker_path("worker, a path too long for a report line", AUDIO_PLAY_TYPE_FILE,
                        in.long_path.c_str(), in.long_path.size(),
                        {"get_content_base_on_file_path: failed to open file: *",
                         "play_single_sound: get_content_base_on_file_path failed\n"},
                        {log_site}, false),
        };
    }

    /** clip_path - the clip alone, as the play operation sees it: refused with -1, nothing more. */
    path clip_path()
    {
        return {"clip",
                nullptr,
                [this] {
                    const clip_piece clip =
                        bytes_clip(in.wav.data(), static_cast<int32_t>(in.wav.size()));
                    return audio_play(&clip, nullptr, nullptr);
                },
                nullptr,
                0,
                {},
                {as_clip_alone(hw_params_site()), as_clip_alone(chunk_site())},
                true};
    }

    // The mixer's allocations are alsa-lib's and deinit only frees: neither has a site of ours.
    path volume_path()
    {
        return {"volume change",
                nullptr,
                [this] { return tazu_m_audio_set_volume(handle, 40); },
                nullptr,
                0,
                {},
                {},
                false};
    }

    path deinit_path()
    {
        return {"deinit",
                [this] {
                    const audio_base_option_config config = device_config();
                    stderr_capture quiet;
                    fresh = tazu_m_audio_init(&config);
                    ASSERT_NE(fresh, nullptr);
                },
                [this] {
                    deinit_fresh();
                    return 0;
                },
                nullptr,
                0,
                {},
                {},
                false};
    }

    void deinit_fresh()
    {
        tazu_m_audio_deinit(fresh);
        fresh = nullptr;
    }

    /** run_paths - every path in turn; the names of the sites they met, and how many runs failed.
     */
    std::set<std::string> run_paths(const std::vector<path> &paths, int *failed_runs)
    {
        std::set<std::string> covered;
        for (const path &p : paths) {
            SCOPED_TRACE(p.name);
            run_path(p, &covered, failed_runs);
            if (HasFatalFailure())
                break;
        }
        return covered;
    }

    /** Fail allocation 1, 2, ... of p until one run meets none; every site met goes to covered. */
    void run_path(const path &p, std::set<std::string> *covered, int *failed_runs)
    {
        std::set<std::string> met; // sites of this path met so far
        for (long n = 1;; n++) {
            ASSERT_LT(n, 100) << p.name << ": more allocations than any path makes";
            vdev::reset();
            if (p.before)
                p.before();
            const int threads_before = thread_count();
            stderr_capture capture;
            alloc_fail::arm(n);
            const int32_t result = p.run();
            const bool fired = alloc_fail::disarm();
            const std::vector<report> reports = split_reports(capture.stop());
            const int threads_after = thread_count();
            if (p.after)
                p.after();

            if (!fired) {
                EXPECT_EQ(result, p.ok_result) << p.name;
                EXPECT_TRUE(reports_match(reports, p.ok_reports)) << p.name << "\n"
                                                                  << describe(reports);
                if (p.plays)
                    expect_one_whole_clip(p.name);
                EXPECT_EQ(met.size(), p.sites.size()) << p.name << ": a site was never met";
                return;
            }
            ++*failed_runs;
            // Sites with the same reports (a node and its buffer) are told apart by their order.
            const site *hit = nullptr;
            for (const site &s : p.sites) {
                if (hit == nullptr && !met.count(s.name) && reports_match(reports, s.reports))
                    hit = &s;
            }
            ASSERT_NE(hit, nullptr)
                << p.name << ", allocation " << n << ": reports of no known site:\n"
                << describe(reports);
            met.insert(hit->name);
            covered->insert(hit->name);
            EXPECT_EQ(result, hit->result) << p.name << " / " << hit->name;
            EXPECT_EQ(threads_after, threads_before) << p.name << " / " << hit->name;
            expect_device(p.name + " / " + hit->name, hit->device);
        }
    }

    void expect_device(const std::string &what, device_after expected)
    {
        const std::vector<vdev::clip> clips = vdev::clips();
        if (expected == device_after::untouched) {
            EXPECT_TRUE(clips.empty()) << what;
            return;
        }
        // A report exists only once the device has been closed.
        ASSERT_EQ(clips.size(), 1u) << what;
        EXPECT_EQ(clips[0].hw_params, expected == device_after::closed_bare ? 0 : 1) << what;
        EXPECT_EQ(clips[0].frames, 0u) << what;
        EXPECT_FALSE(clips[0].drained) << what;
    }

    void expect_one_whole_clip(const std::string &what)
    {
        const std::vector<vdev::clip> clips = vdev::clips();
        ASSERT_EQ(clips.size(), 1u) << what;
        EXPECT_TRUE(clips[0].drained) << what;
        EXPECT_GT(clips[0].frames, 0u) << what;
    }

    inputs in;
    audio_handle *fresh = nullptr; // a handle a path makes and ends itself
    playback_request request{};    // the worker's request, as the queue hands it over
};

TEST_F(alloc_fail_paths, every_allocation_of_every_main_path_fails_as_its_site_reports)
{
    std::vector<path> paths;
    paths.push_back(init_path("init", device_config(), {}));
    for (uint32_t type : {AUDIO_PLAY_TYPE_FILE, AUDIO_PLAY_TYPE_TEXT, AUDIO_PLAY_TYPE_WAV_DATA})
        paths.push_back(play_call_path("play call, type " + std::to_string(type), &handle,
                                       request_of(type), true));
    for (path &p : worker_paths())
        paths.push_back(std::move(p));
    paths.push_back(clip_path());
    paths.push_back(volume_path());
    paths.push_back(deinit_path());

    // A thread's conversion buffer is made on its first text and kept; this thread's is made
    // here, so the text path meets only the allocations every text makes.
    {
        uint8_t *wav = nullptr;
        int32_t len = 0;
        ASSERT_EQ(txt_data_to_wav_data(in.text, 0, &wav, &len), 0);
        free(wav);
    }
    int failed_runs = 0;
    const std::set<std::string> covered = run_paths(paths, &failed_runs);
    if (HasFatalFailure())
        return;
    std::string names;
    for (const std::string &s : covered)
        names += (names.empty() ? "" : ", ") + s;
    printf("allocation failure: %zu sites covered in %d failing runs over %zu paths: %s\n",
           covered.size(), failed_runs, paths.size(), names.c_str());
    EXPECT_EQ(covered.size(), 10u) << names;
}

// Init on a device without a mixer: the volume it cannot apply is reported and init goes on,
// so every allocation after the backend's fails behind those reports.
TEST_F(alloc_fail_paths, every_allocation_of_init_fails_cleanly)
{
    int failed_runs = 0;
    const std::set<std::string> covered = run_paths(
        {init_path("init without a mixer", test_config(), no_mixer_reports)}, &failed_runs);
    EXPECT_EQ(failed_runs, 3);
    EXPECT_EQ(covered, (std::set<std::string>{"handle", "backend object", "queue sentinel"}));
}

// A handle on a device without a mixer refuses a request it cannot copy, the node and the
// buffer alike, and is idle afterwards.
TEST_F(alloc_fail_paths, a_request_that_cannot_be_copied_is_refused)
{
    const audio_base_option_config config = test_config();
    {
        stderr_capture quiet;
        fresh = tazu_m_audio_init(&config);
    }
    ASSERT_NE(fresh, nullptr);
    int failed_runs = 0;
    const std::set<std::string> covered =
        run_paths({play_call_path("play call without a mixer", &fresh,
                                  request_of(AUDIO_PLAY_TYPE_FILE), false)},
                  &failed_runs);
    EXPECT_EQ(failed_runs, 2);
    EXPECT_EQ(covered, (std::set<std::string>{"queue node", "queue buffer"}));
}

// A thread's first text makes its conversion buffer; without memory that text fails with a
// report and the next one, with memory, converts.
TEST_F(alloc_fail_paths, a_conversion_buffer_that_cannot_be_made_fails_only_its_text)
{
    std::thread([] {
        uint8_t *wav = nullptr;
        int32_t len = 0;
        stderr_capture capture;
        alloc_fail::arm(1);
        EXPECT_EQ(txt_data_to_wav_data("Hello.", 0, &wav, &len), -1);
        EXPECT_TRUE(alloc_fail::disarm());
        const std::vector<report> reports = split_reports(capture.stop());
        EXPECT_TRUE(reports_match(reports, {"txt_data_to_wav_data: failed to allocate memory for "
                                            "conversion: 1048576 byte\n"}))
            << describe(reports);
        EXPECT_EQ(wav, nullptr);
        ASSERT_EQ(txt_data_to_wav_data("Hello.", 0, &wav, &len), 0);
        EXPECT_GT(len, 44);
        free(wav);
    }).join();
}

// The copy is made before the queue is looked at; a full queue still answers -2 with its own
// report alone, whether or not the copy could be made.
TEST_F(alloc_fail_paths, a_full_queue_is_reported_as_full_even_without_memory)
{
    const audio_base_option_config config = test_config();
    {
        stderr_capture quiet;
        fresh = tazu_m_audio_init(&config);
    }
    ASSERT_NE(fresh, nullptr);
    play_recorder &recorder = play_recorder::fresh();
    play_recorder::install(fresh);
    recorder.hold();
    const uint8_t bytes[] = {1, 2, 3};
    const audio_play_request request{AUDIO_PLAY_TYPE_WAV_DATA, bytes, sizeof(bytes), 0};
    ASSERT_EQ(tazu_m_audio_play(fresh, &request), 0);
    ASSERT_TRUE(recorder.wait_started(1));
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(tazu_m_audio_play(fresh, &request), 0);
    for (long n : {0, 1, 2}) { // nothing fails, the node fails, its buffer fails
        stderr_capture capture;
        if (n > 0)
            alloc_fail::arm(n);
        EXPECT_EQ(tazu_m_audio_play(fresh, &request), -2) << n;
        if (n > 0) {
            EXPECT_TRUE(alloc_fail::disarm()) << n;
        }
        EXPECT_EQ(tazu_test::messages(capture.text()),
                  std::vector<std::string>{"播放队列堆积音频超出了20个音频, 稍后进行播放\n"})
            << n;
    }
    recorder.release();
    EXPECT_EQ(tazu_m_audio_wait_idle(fresh, 20000), 0);
    EXPECT_EQ(recorder.clips().size(), 21u);
}

} // namespace
