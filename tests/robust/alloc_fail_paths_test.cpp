// Every allocation of our own along each main path, failed in turn: init, the play call of each
// type, the worker's step for each type, a clip, a volume change and deinit. Each run that hits
// an allocation must end with exactly the reports of that site and its callers and the result
// they promise; the next run, with nothing left to fail, must play whole. Leaks on these paths
// are the business of the valgrind run of this executable (scripts/ci-sanitizers).
#include "alloc_fail.h"
#include "device_fixture.h"
#include "handle.h"
#include "stderr_capture.h"
#include "tazu_m_audio.h"
#include "virtual_device.h"
#include "wav_builder.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using tazu_test::report;
using tazu_test::split_reports;
using tazu_test::stderr_capture;
using strings = std::vector<std::string>;

namespace
{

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
};

TEST_F(alloc_fail_paths, every_allocation_of_every_main_path_fails_as_its_site_reports)
{
    const audio_base_option_config config = device_config();
    const std::vector<uint8_t> samples = pattern(3000);
    const std::vector<uint8_t> wav = make_wav(samples);
    const std::string file = vdev::dir() + "/prompt.wav";
    {
        FILE *f = fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(wav.data(), 1, wav.size(), f);
        fclose(f);
    }
    const char text[] = "Hello.";
    // Longer than a report's line buffer: the report itself needs an allocation.
    const std::string long_path = vdev::dir() + "/" + std::string(600, 'm') + ".wav";

    const std::string handle_calloc =
        "audio_handle_create: calloc(" + std::to_string(sizeof(audio_handle)) + ") failed\n";
    const site init_sites[] = {
        {"handle",
         {handle_calloc, "tazu_m_audio_init: audio create failed\n"},
         -1,
         device_after::untouched},
        {"backend object",
         {"tazu_m_audio_base_option_create: malloc failed\n",
          "tazu_m_audio_init: tazu_m_audio_base_option_create failed\n"},
         -1,
         device_after::untouched},
        // "malloc failed :" has no line end: the next report continues its line.
        {"queue sentinel",
         {"audio_queue_init: malloc failed :", "tazu_m_audio_init: audio_queue_init failed\n"},
         -1,
         device_after::untouched},
    };
    const site queue_sites[] = {
        {"queue node", {"playback_queue_add: malloc failed: \n"}, -1, device_after::untouched},
    };
    const char play_failed[] = "play_single_sound: audio play wav failed\n";
    const site hw_params_site = {"hw params object",
                                 {"alsa_parse_chunk: snd_pcm_hw_params_malloc failed\n",
                                  "audio_play: parse_chunk_by_data failed\n", play_failed},
                                 0,
                                 device_after::closed_bare};
    const site chunk_site = {"chunk buffer",
                             {"alsa_play_sample: Failed to allocate playback buffer\n",
                              "audio_play: parse_sample_by_data failed\n", play_failed},
                             0,
                             device_after::closed_empty};
    const site file_site = {"file buffer",
                            {"get_content_base_on_file_path: failed to allocate memory for file: " +
                                 std::to_string(wav.size()) + " byte\n",
                             "play_single_sound: get_content_base_on_file_path failed\n"},
                            0,
                            device_after::untouched};
    const site text_site = {"text copy",
                            {"txt_data_to_wav_data: failed to allocate memory for wav: *",
                             "play_single_sound: txt_data to wav_data failed\n"},
                            0,
                            device_after::untouched};
    // Without memory for a long line the report is cut to the line buffer, not lost.
    const std::string cut_report =
        "get_content_base_on_file_path: failed to open file: " + vdev::dir() + "/mmmmmmmmmm*";
    const site log_site = {
        "report line",
        {cut_report, "play_single_sound: get_content_base_on_file_path failed\n"},
        0,
        device_after::untouched};

    // A thread's conversion buffer is made on its first text and kept; this thread's is made
    // here, so the text path meets only the allocations every text makes.
    {
        uint8_t *wav = nullptr;
        int32_t len = 0;
        ASSERT_EQ(txt_data_to_wav_data(text, 0, &wav, &len), 0);
        free(wav);
    }
    audio_handle *fresh = nullptr;
    playback_request request{};
    std::vector<path> paths;
    paths.push_back({"init",
                     nullptr,
                     [&] {
                         fresh = tazu_m_audio_init(&config);
                         return fresh != nullptr ? 0 : -1;
                     },
                     [&] {
                         tazu_m_audio_deinit(fresh);
                         fresh = nullptr;
                     },
                     0,
                     {},
                     {std::begin(init_sites), std::end(init_sites)},
                     false});
    // The play call copies each type the same way: a node, then its buffer.
    for (uint32_t type : {AUDIO_PLAY_TYPE_FILE, AUDIO_PLAY_TYPE_TEXT, AUDIO_PLAY_TYPE_WAV_DATA}) {
        auto req = std::make_shared<audio_play_request>();
        if (type == AUDIO_PLAY_TYPE_FILE)
            *req = {type, file.c_str(), static_cast<int32_t>(file.size()), 0};
        else if (type == AUDIO_PLAY_TYPE_TEXT)
            *req = {type, text, static_cast<int32_t>(strlen(text)), 0};
        else
            *req = {type, wav.data(), static_cast<int32_t>(wav.size()), 0};
        site buffer = queue_sites[0];
        buffer.name = "queue buffer";
        paths.push_back({"play call, type " + std::to_string(type),
                         nullptr,
                         [this, req] { return tazu_m_audio_play(handle, req.get()); },
                         [this] { ASSERT_EQ(tazu_m_audio_wait_idle(handle, 60000), 0); },
                         0,
                         {},
                         {queue_sites[0], buffer},
                         true});
    }
    // The worker's step for one request, run on this thread so that its allocations count.
    auto worker_step = [&](uint32_t type, const void *bytes, size_t n) {
        return [&request, type, bytes, n] {
            request = {heap_copy(bytes, n), static_cast<int32_t>(n) + 1, type, 0};
        };
    };
    auto play_step = [&] {
        play_single_sound(handle->backend, &request);
        return 0;
    };
    paths.push_back({"worker, file",
                     worker_step(AUDIO_PLAY_TYPE_FILE, file.c_str(), file.size()),
                     play_step,
                     nullptr,
                     0,
                     {},
                     {file_site, hw_params_site, chunk_site},
                     true});
    paths.push_back({"worker, text",
                     worker_step(AUDIO_PLAY_TYPE_TEXT, text, strlen(text)),
                     play_step,
                     nullptr,
                     0,
                     {},
                     {text_site, hw_params_site, chunk_site},
                     true});
    paths.push_back({"worker, bytes",
                     worker_step(AUDIO_PLAY_TYPE_WAV_DATA, wav.data(), wav.size()),
                     play_step,
                     nullptr,
                     0,
                     {},
                     {hw_params_site, chunk_site},
                     true});
    paths.push_back({"worker, a path too long for a report line",
                     worker_step(AUDIO_PLAY_TYPE_FILE, long_path.c_str(), long_path.size()),
                     play_step,
                     nullptr,
                     0,
                     {"get_content_base_on_file_path: failed to open file: *",
                      "play_single_sound: get_content_base_on_file_path failed\n"},
                     {log_site},
                     false});
    // The clip alone, as the play operation sees it: refused with -1, and nothing more reported.
    site clip_hw = hw_params_site, clip_chunk = chunk_site;
    clip_hw.reports.pop_back();
    clip_hw.result = -1;
    clip_chunk.reports.pop_back();
    clip_chunk.result = -1;
    paths.push_back({"clip",
                     nullptr,
                     [&] { return audio_play(wav.data(), static_cast<int32_t>(wav.size())); },
                     nullptr,
                     0,
                     {},
                     {clip_hw, clip_chunk},
                     true});
    // The mixer's allocations are alsa-lib's and deinit only frees: neither has a site of ours.
    paths.push_back({"volume change",
                     nullptr,
                     [this] { return tazu_m_audio_set_volume(handle, 40); },
                     nullptr,
                     0,
                     {},
                     {},
                     false});
    paths.push_back({"deinit",
                     [&] {
                         stderr_capture quiet;
                         fresh = tazu_m_audio_init(&config);
                         ASSERT_NE(fresh, nullptr);
                     },
                     [&] {
                         tazu_m_audio_deinit(fresh);
                         fresh = nullptr;
                         return 0;
                     },
                     nullptr,
                     0,
                     {},
                     {},
                     false});

    std::set<std::string> covered;
    int failed_runs = 0;
    for (const path &p : paths) {
        SCOPED_TRACE(p.name);
        run_path(p, &covered, &failed_runs);
        if (HasFatalFailure())
            return;
    }
    std::string names;
    for (const std::string &s : covered)
        names += (names.empty() ? "" : ", ") + s;
    printf("allocation failure: %zu sites covered in %d failing runs over %zu paths: %s\n",
           covered.size(), failed_runs, paths.size(), names.c_str());
    EXPECT_EQ(covered.size(), 10u) << names;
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

} // namespace
