// The front end without a sound device: a recording play operation stands in for the backend.
#include "handle.h"
#include "play_recorder.h"
#include "queue.h"
#include "recorder_fixture.h"
#include "refusal_cases.h"
#include "stderr_capture.h"
#include "test_config.h"
#include "tazu_m_audio.h"
#include "file_load.h"
#include "piece.h"
#include "preparer.h"
#include "text_convert.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

using tazu_test::messages;
using tazu_test::stderr_capture;

namespace
{

// A handle whose clips go to the recorder.
class frontend : public recorder_fixture
{
};

// Each clip carries its index at both ends and a zero in the middle, so a changed order, a copy
// that stops at a zero byte and a pointer kept to the caller's buffer would each break the final
// comparison.
TEST_F(frontend, wav_bytes_are_copied_and_reach_the_backend_in_order)
{
    for (uint8_t i = 0; i < 5; i++) {
        auto *bytes = new std::vector<uint8_t>{i, 0x00, 0xff, i};
        ASSERT_EQ(play_bytes(*bytes), 0);
        // The caller may free its buffer at once: the queue holds its own copy.
        std::fill(bytes->begin(), bytes->end(), 0xee);
        // The bytes are overwritten before the delete because freed memory may still hold the old
        // values, and a queue that kept the pointer could then pass unnoticed.
        delete bytes;
    }
    // Clips are played on the worker's thread, so the recorder's list is complete only once the
    // handle is idle.
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);
    std::vector<recorded_clip> clips = recorder->clips();
    ASSERT_EQ(clips.size(), 5u);
    for (uint8_t i = 0; i < 5; i++) {
        EXPECT_EQ(clips[i].bytes, (std::vector<uint8_t>{i, 0x00, 0xff, i}));
        // The backend is told 4, the size of the sound alone. The terminator checked below lies
        // behind those bytes and is left out of the count, although the queue's own len includes
        // it (5 for this clip).
        EXPECT_EQ(clips[i].len, 4);
        EXPECT_TRUE(clips[i].terminated);
    }
}

TEST_F(frontend, twenty_wait_and_the_next_is_refused_until_one_is_taken)
{
    // The hold must come before the first play, or that clip could finish at once and the queue
    // would never fill.
    recorder->hold();
    const std::vector<uint8_t> bytes{1, 2, 3};
    ASSERT_EQ(play_bytes(bytes), 0);
    // Without this wait the first clip might still occupy one of the twenty places, and the last
    // play of the loop below would be refused.
    ASSERT_TRUE(recorder->wait_started(1)); // the worker is on its long clip
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(play_bytes(bytes), 0) << i;
    {
        stderr_capture capture;
        EXPECT_EQ(play_bytes(bytes), -2);
        EXPECT_EQ(messages(capture.text()),
                  (std::vector<std::string>{"播放队列堆积音频超出了20个音频, 稍后进行播放\n"}));
    }
    // The refused request left no trace: the count is still 20, not 21.
    EXPECT_EQ(playback_queue_count(&handle->queue), 20u);
    recorder->release();
    // A second start means the worker has taken a waiting request, so at most 19 are left and the
    // next play finds room.
    ASSERT_TRUE(recorder->wait_started(2));
    EXPECT_EQ(play_bytes(bytes), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);
    // One clip held, twenty that waited and one accepted after the release make 22; the refused
    // one is not among them.
    EXPECT_EQ(recorder->clips().size(), 22u);
}

TEST_F(frontend, clear_drops_what_waits_while_the_clip_plays_on)
{
    recorder->hold();
    ASSERT_EQ(play_bytes({0}), 0);
    // Clip 0 must have left the queue before the clear, otherwise it would be dropped along with 1
    // to 5.
    ASSERT_TRUE(recorder->wait_started(1));
    for (uint8_t i = 1; i <= 5; i++)
        ASSERT_EQ(play_bytes({i}), 0);
    {
        stderr_capture capture;
        EXPECT_EQ(tazu_m_audio_clear_play_cache(handle), 0);
        EXPECT_EQ(tazu_m_audio_clear_play_cache(handle), 0); // empty: fine, silent
        EXPECT_EQ(capture.text(), "");
    }
    recorder->release();
    // A request queued after the clear is played as usual, so the clear empties the queue without
    // closing it.
    ASSERT_EQ(play_bytes({9}), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);
    std::vector<recorded_clip> clips = recorder->clips();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].bytes, std::vector<uint8_t>{0});
    EXPECT_EQ(clips[1].bytes, std::vector<uint8_t>{9});
}

TEST_F(frontend, unknown_type_reaches_the_backend_without_data)
{
    const char text[] = "ignored";
    // No play type has the value 7; the second 7 is the length of "ignored". The play call still
    // returns 0, because the type is acted on only when the worker gets to the request.
    audio_play_request request{7, text, 7, 0};
    // The capture opens before the play because the worker prints the failure from its own thread,
    // possibly before this thread goes on.
    stderr_capture capture;
    ASSERT_EQ(tazu_m_audio_play(handle, &request), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);
    std::vector<recorded_clip> clips = recorder->clips();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(clips[0].null_data);
    EXPECT_EQ(clips[0].len, 0);
    EXPECT_EQ(messages(capture.text()), (std::vector<std::string>{"audio play wav failed\n"}));
}

TEST_F(frontend, a_file_is_read_whole_and_a_missing_one_is_reported)
{
    const std::string path = ::testing::TempDir() + "frontend_clip.wav";
    // The length is given because the literal contains zeros: 4 bytes of "RIFF", 4 of size and 8
    // of "WAVEdata" make 16. Without it the string would end after 5 bytes.
    const std::string content("RIFF\x01\x00\x00\x00WAVEdata", 16);
    std::ofstream(path, std::ios::binary) << content;
    // The path is cut to len: the queued copy names the file without the trailing junk.
    const std::string padded = path + "JUNK";
    audio_play_request request{AUDIO_PLAY_TYPE_FILE, padded.c_str(),
                               static_cast<int32_t>(path.size()), 0};
    ASSERT_EQ(tazu_m_audio_play(handle, &request), 0);
    const std::string missing = path + ".missing";
    // A len of 1000 runs far past the end of the string. The copy stops at the terminator, so the
    // path in the report below is exact.
    audio_play_request gone{AUDIO_PLAY_TYPE_FILE, missing.c_str(), 1000, 0};
    stderr_capture capture;
    ASSERT_EQ(tazu_m_audio_play(handle, &gone), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);

    std::vector<recorded_clip> clips = recorder->clips();
    // Both plays were accepted, but only the readable file becomes a clip. The missing one fails
    // later, with one line for the open and one for the step that asked for it.
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(std::string(clips[0].bytes.begin(), clips[0].bytes.end()), content);
    EXPECT_EQ(messages(capture.text()),
              (std::vector<std::string>{"failed to open file: " + missing + "\n",
                                        "get_content_base_on_file_path failed\n"}));
    unlink(path.c_str());
}

TEST_F(frontend, text_reaches_the_backend_as_a_wav_from_the_engine)
{
    const char text[] = "Hello from the device.";
    audio_play_request request{AUDIO_PLAY_TYPE_TEXT, text, static_cast<int32_t>(strlen(text)), 0};
    ASSERT_EQ(tazu_m_audio_play(handle, &request), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 60000), 0);
    std::vector<recorded_clip> clips = recorder->clips();
    ASSERT_EQ(clips.size(), 1u);
    const std::vector<uint8_t> &wav = clips[0].bytes;
    // The bound is 44 header bytes plus 2205 bytes of samples, 2249 in all, so a header with no
    // sound behind it fails here.
    ASSERT_GT(wav.size(), 44u + 22050u / 10); // more than a tenth of a second of speech
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    // WAV header fields are little-endian, low byte first: a channel count of 1 is stored as 01
    // 00, and the 16 checked next as 10 00 in hex.
    EXPECT_EQ(wav[22] | wav[23] << 8, 1);  // mono
    EXPECT_EQ(wav[34] | wav[35] << 8, 16); // 16-bit
    EXPECT_TRUE(clips[0].terminated);
}

TEST_F(frontend, a_text_the_driver_refuses_never_reaches_the_backend)
{
    const char text[] = "hello";
    audio_play_request request{AUDIO_PLAY_TYPE_TEXT, text, 5, 0x7fff0000}; // unknown param
    stderr_capture capture;
    // Accepted although the param is bad: the queue carries param unread, and the refusal comes
    // when the text is converted.
    ASSERT_EQ(tazu_m_audio_play(handle, &request), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 20000), 0);
    EXPECT_TRUE(recorder->clips().empty());
    std::vector<std::string> lines = messages(capture.text());
    // The driver may print lines of its own first, so the two expected ones are counted from the
    // end. With fewer than two lines, size() - 2 would wrap round, hence the fatal check.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "tazu_drv_tts_get_wav_data failed\n");
    EXPECT_EQ(lines.back(), "txt_data to wav_data failed\n");
}

TEST_F(frontend, deinit_during_a_clip_returns_after_it_and_drops_what_waits)
{
    recorder->hold();
    ASSERT_EQ(play_bytes({1}), 0);
    ASSERT_TRUE(recorder->wait_started(1));
    ASSERT_EQ(play_bytes({2}), 0);
    ASSERT_EQ(play_bytes({3}), 0);
    stderr_capture capture;
    audio_handle *doomed = handle;
    // The fixture's pointer is cleared first, so that nothing later uses a handle that is being
    // torn down.
    handle = nullptr;
    // The deinit needs its own thread: it blocks while the clip is held, and this thread is the
    // one that must release it.
    std::future<void> deinit = std::async(std::launch::async, [&] { tazu_m_audio_deinit(doomed); });
    // A timeout is the wanted result here: it shows that deinit is still waiting for the held
    // clip.
    EXPECT_EQ(deinit.wait_for(300ms), std::future_status::timeout);
    recorder->release();
    deinit.get();
    // Only clip 1 was played; 2 and 3 were still waiting and went with the queue, without any
    // message.
    EXPECT_EQ(recorder->clips().size(), 1u);
    EXPECT_EQ(capture.text(), "");
}

TEST(frontend_idle, deinit_of_an_idle_handle_is_prompt)
{
    const audio_base_option_config config = test_config();
    stderr_capture quiet;
    audio_handle *handle = tazu_m_audio_init(&config);
    ASSERT_NE(handle, nullptr);
    std::this_thread::sleep_for(300ms); // let the worker reach its wait
    const auto start = std::chrono::steady_clock::now();
    tazu_m_audio_deinit(handle);
    // Woken by the signal, not by its one-second timeout (generous for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

// The worker looks at running without the mutex, then waits for a request under it: a deinit
// whose stop lands in between must not leave it waiting out its one-second timeout.
TEST(frontend_idle, a_stop_before_the_worker_waits_ends_its_wait_at_once)
{
    audio_handle *handle = audio_handle_create();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(audio_queue_init(&handle->queue), 0);
    // The stop is stored before the wait begins and no signal follows it, so only a look at
    // running made before going to sleep can end the call early.
    handle->running.store(0);
    playback_request request;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(audio_handle_take_request(handle, &request));
    // Half of the one-second timeout: a call that slept through it would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // The queue is a member of the handle, so it has to be destroyed while the handle's memory
    // still exists.
    playback_queue_destroy(&handle->queue);
    audio_handle_destroy(handle);
}

// A NOW request handed to a preparer that has not run yet (a busy machine), and the worker
// waiting for its bytes: a clear that drops it must wake the worker, or deinit waits for ever.
TEST(frontend_idle, a_clear_wakes_the_worker_waiting_for_a_now_request_not_yet_prepared)
{
    audio_handle *handle = audio_handle_create();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(audio_queue_init(&handle->queue), 0);
    {
        // Request 3 plays; the preparer counts as made, and never runs: the NOW request
        // stays untaken.
        tazu::mutex_guard guard(handle->mutex);
        handle->ahead.made = 1;
        handle->ahead.taken_id = 3;
    }
    const char path[] = "/nonexistent/now.wav";
    audio_play_request request{AUDIO_PLAY_TYPE_FILE, path, sizeof(path), 0};
    playback_node *node = playback_node_create(&request);
    ASSERT_NE(node, nullptr);
    // An id other than the taken 3 marks this request as one that has not been picked up yet.
    node->id = 7;
    {
        tazu::mutex_guard guard(handle->mutex);
        playback_queue_append(&handle->queue, node);
        // The append and the cut happen under one hold of the mutex, so no other thread can see
        // the node queued but not yet marked as urgent.
        ASSERT_TRUE(lookahead_cut(handle, node));
    }
    // If the wake-up were lost, the check on wait_for below would fail and return, but the
    // destructor of a future from std::async blocks until its task ends. The watchdog bounds that
    // wait.
    watchdog bound("the worker's wait for the dropped NOW request", 10s);
    auto worker = std::async(std::launch::async, [handle] { return await_urgent(handle); });
    // Waiting for certain, on any machine, is not needed: a clear before the wait is the easy case.
    EXPECT_EQ(worker.wait_for(100ms), std::future_status::timeout);
    {
        tazu::mutex_guard guard(handle->mutex);
        lookahead_drop(handle, TAZU_M_AUDIO_OUTCOME_CLEARED);
    }
    ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
    // A null result tells the worker that there is nothing left to play for this request.
    EXPECT_EQ(worker.get(), nullptr);
    playback_queue_destroy(&handle->queue);
    audio_handle_destroy(handle);
}

TEST(frontend_args, null_and_invalid_arguments_are_refused_with_their_report)
{
    const audio_base_option_config config = test_config();
    audio_handle *handle;
    {
        stderr_capture quiet;
        handle = tazu_m_audio_init(&config);
    }
    ASSERT_NE(handle, nullptr);
    const char text[] = "x";
    // This request and the next are each wrong in one field only, so a refusal can be put down to
    // that field.
    const audio_play_request null_data{AUDIO_PLAY_TYPE_TEXT, nullptr, 1, 0};
    const audio_play_request negative_len{AUDIO_PLAY_TYPE_WAV_DATA, text, -1, 0};
    const audio_play_request good{AUDIO_PLAY_TYPE_TEXT, text, 1, 0};
    // A fatal failure inside the helper would only leave the helper; this wrapper ends the test as
    // well. Each row gives a call, its expected result, the function named in the report and the
    // text. Init returns a pointer, so its row turns null into -1.
    ASSERT_NO_FATAL_FAILURE(expect_refusals({
        {"play null handle", [&] { return tazu_m_audio_play(nullptr, &good); }, -1,
         "tazu_m_audio_play", "play wav param is invalid\n"},
        {"play null request", [&] { return tazu_m_audio_play(handle, nullptr); }, -1,
         "tazu_m_audio_play", "play wav param is invalid\n"},
        {"play null data", [&] { return tazu_m_audio_play(handle, &null_data); }, -1,
         "tazu_m_audio_play", "play wav param is invalid\n"},
        {"play negative len", [&] { return tazu_m_audio_play(handle, &negative_len); }, -1,
         "tazu_m_audio_play", "play wav param is invalid\n"},
        {"clear null", [&] { return tazu_m_audio_clear_play_cache(nullptr); }, -1,
         "tazu_m_audio_clear_play_cache", "invalid param\n"},
        {"init null", [&] { return tazu_m_audio_init(nullptr) == nullptr ? -1 : 0; }, -1,
         "tazu_m_audio_init", "param invalid\n"},
        {"wait idle null", [&] { return tazu_m_audio_wait_idle(nullptr, 0); }, -1,
         "tazu_m_audio_wait_idle", "invalid param\n"},
    }));
    // None of the refused plays reached the queue.
    EXPECT_EQ(playback_queue_count(&handle->queue), 0u);
    stderr_capture capture;
    // Unlike the other calls, deinit accepts null in silence.
    tazu_m_audio_deinit(nullptr);
    tazu_m_audio_deinit(handle);
    EXPECT_EQ(capture.text(), "");
}

// The copy a queued node holds, by type and len; its len is the size of what was copied.
TEST(playback_queue, nodes_hold_terminated_copies_cut_to_len)
{
    struct {
        uint32_t type;
        std::string data;
        int32_t len;
        std::string expected; // the node's buffer up to its terminator
    } cases[] = {
        {AUDIO_PLAY_TYPE_FILE, "/tmp/clip.wav", 8, "/tmp/cli"},
        {AUDIO_PLAY_TYPE_TEXT, "short", 40, "short"},
        {AUDIO_PLAY_TYPE_TEXT, std::string("ab\0cd", 5), 5, "ab"},
        {AUDIO_PLAY_TYPE_TEXT, "anything", 0, ""},
        {AUDIO_PLAY_TYPE_WAV_DATA, std::string("a\0b", 3), 3, std::string("a\0b", 3)},
        {AUDIO_PLAY_TYPE_WAV_DATA, "xyz", 0, ""},
        // A len far past the terminator reserves only the string: no 2 GiB block for "hi".
        {AUDIO_PLAY_TYPE_TEXT, "hi", INT32_MAX - 1, "hi"},
        {AUDIO_PLAY_TYPE_FILE, "/a.wav", INT32_MAX - 1, "/a.wav"},
    };
    playback_queue queue{};
    ASSERT_EQ(audio_queue_init(&queue), 0);
    for (auto &c : cases) {
        // The param of 42 has no part in the copy; it must come back unchanged from the queue.
        audio_play_request request{c.type, c.data.data(), c.len, 42};
        playback_node *node = playback_node_create(&request);
        ASSERT_NE(node, nullptr);
        playback_queue_append(&queue, node);
    }
    EXPECT_EQ(playback_queue_count(&queue), std::size(cases));
    for (auto &c : cases) {
        uint8_t *data = nullptr;
        int32_t len = 0;
        uint32_t type = 0;
        int32_t param = 0;
        ASSERT_EQ(playback_queue_del(&queue, &data, &len, &type, &param), 0);
        // The len counts the terminator: "/tmp/cli" gives 9, and "ab", cut at its inner zero,
        // gives 3 although 5 was asked for.
        EXPECT_EQ(len, static_cast<int32_t>(c.expected.size()) + 1);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(param, 42);
        // Sound data may contain zeros, so its size comes from the request: strlen would see only
        // 1 of the 3 bytes in the case with a zero in the middle. Paths and texts end at their
        // first zero.
        const size_t n = c.type == AUDIO_PLAY_TYPE_WAV_DATA
                             ? static_cast<size_t>(c.len)
                             : strlen(reinterpret_cast<char *>(data));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(data), n), c.expected);
        EXPECT_EQ(data[n], 0);
        // Removing a request passes its buffer to the caller, who must release it with free.
        free(data);
    }
    // Once the last request is out, tail must be back at head and not left on the node that was
    // removed.
    EXPECT_EQ(queue.tail, queue.head);
    uint8_t *data = nullptr;
    int32_t len;
    uint32_t type;
    int32_t param;
    EXPECT_EQ(playback_queue_del(&queue, &data, &len, &type, &param), -1);
    playback_queue_destroy(&queue);
    EXPECT_EQ(queue.head, nullptr);
}

// A relative path's copy keeps, behind its terminator, the directory current when it was queued,
// and nothing more; an absolute or empty path keeps only itself.
TEST(playback_queue, a_relative_path_keeps_the_directory_it_was_queued_in)
{
    // With a null buffer, glibc's getcwd allocates one of the right size, which the caller has to
    // free.
    char *current = getcwd(nullptr, 0);
    ASSERT_NE(current, nullptr);
    const std::string cwd = current;
    free(current);
    // The second case is cut to "../sounds" and is still relative. The last one begins with a
    // zero, so it counts as empty despite its len of 6.
    const struct {
        std::string data;
        int32_t len;
        std::string path; // the copy up to its terminator
        bool relative;
    } cases[] = {
        {"clip.wav", 8, "clip.wav", true},
        {"../sounds/clip.wav", 9, "../sounds", true},
        {"/tmp/clip.wav", 13, "/tmp/clip.wav", false},
        {"", 0, "", false},
        {std::string("\0x.wav", 6), 6, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        const audio_play_request request{AUDIO_PLAY_TYPE_FILE, c.data.data(), c.len, 0};
        playback_node *node = playback_node_create(&request);
        ASSERT_NE(node, nullptr);
        const auto *copy = reinterpret_cast<const char *>(node->data);
        EXPECT_EQ(std::string(copy), c.path);
        // The directory has its own terminator. In a directory "/work", "clip.wav" takes 8 + 1 + 5
        // + 1 = 15 bytes; an absolute path adds nothing to its own.
        const size_t dir_bytes = c.relative ? cwd.size() + 1 : 0;
        EXPECT_EQ(node->len, static_cast<int32_t>(c.path.size() + 1 + dir_bytes));
        // The len is passed too because it alone shows whether anything lies behind the path's
        // terminator.
        const char *dir = playback_file_directory(node->data, node->len);
        if (c.relative) {
            ASSERT_NE(dir, nullptr);
            EXPECT_EQ(std::string(dir), cwd);
        } else {
            EXPECT_EQ(dir, nullptr);
        }
        // This node never entered a queue, so the test still owns it and frees it.
        playback_node_free(node);
    }
}

// Files the loader must refuse cleanly, and the empty file it must not.
TEST(file_loader, sizes_it_cannot_know_are_refused_and_empty_files_load)
{
    const std::string dir = ::testing::TempDir();
    const std::string empty = dir + "loader_empty.wav";
    std::ofstream(empty, std::ios::binary).flush();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pipe has 4 bytes ready to read, yet it cannot be sought in, so its size stays unknown
    // and it must be refused all the same.
    ASSERT_EQ(write(fds[1], "RIFF", 4), 4);
    const std::string fifo = "/proc/self/fd/" + std::to_string(fds[0]);
    // A named pipe nobody writes to: a plain open would wait for a writer for ever.
    const std::string lonely = dir + "loader_fifo";
    // A pipe left by an earlier run that broke off would make mkfifo fail, since it does not
    // replace an existing name.
    unlink(lonely.c_str());
    ASSERT_EQ(mkfifo(lonely.c_str(), 0600), 0);

    uint8_t *content = nullptr;
    // Starting from -1 shows that the loader itself wrote the 0 expected below.
    int32_t size = -1;
    ASSERT_EQ(get_content_base_on_file_path(empty.c_str(), &content, &size), 0);
    EXPECT_EQ(size, 0);
    // An empty file still yields a buffer for the caller to free, so a null content never stands
    // for success.
    EXPECT_NE(content, nullptr);
    free(content);

    // Only the last path fails to open. The others exist but have no size to rely on, and errno
    // tells a directory, a pipe and a device apart.
    struct {
        std::string path;
        std::string message;
        int error; // errno, why
    } refused[] = {
        {dir, "cannot determine size of file: " + dir + "\n", EISDIR},
        {fifo, "cannot determine size of file: " + fifo + "\n", ESPIPE},
        {lonely, "cannot determine size of file: " + lonely + "\n", ESPIPE},
        {"/dev/null", "cannot determine size of file: /dev/null\n", ENODEV},
        {dir + "no/such/file", "failed to open file: " + dir + "no/such/file\n", ENOENT},
    };
    for (auto &r : refused) {
        stderr_capture capture;
        // Both are reset for each path, so that a value left by the previous one cannot satisfy
        // the checks.
        content = nullptr;
        errno = 0;
        EXPECT_EQ(get_content_base_on_file_path(r.path.c_str(), &content, &size), -1) << r.path;
        // The reason has to outlast the loader's own reporting and clean-up, either of which could
        // overwrite errno.
        EXPECT_EQ(errno, r.error) << r.path;
        EXPECT_EQ(content, nullptr);
        EXPECT_EQ(messages(capture.text()), std::vector<std::string>{r.message});
    }
    close(fds[0]);
    close(fds[1]);
    unlink(empty.c_str());
    unlink(lonely.c_str());
}

TEST(text_conversion, null_outputs_are_refused)
{
    uint8_t *wav = nullptr;
    int32_t len = 0;
    stderr_capture capture;
    // Here the text is null and the outputs are valid; in the next call it is the other way round.
    // Each is refused with one line of its own.
    EXPECT_EQ(txt_data_to_wav_data(nullptr, 0, &wav, &len), -1);
    EXPECT_EQ(txt_data_to_wav_data("hi", 0, nullptr, &len), -1);
    EXPECT_EQ(messages(capture.text()),
              (std::vector<std::string>{"invalid param\n", "invalid param\n"}));
}

} // namespace
