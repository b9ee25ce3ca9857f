// Clips through the real alsa-lib into the virtual sound device.
#include "audio_base_option.h"
#include "device_fixture.h"
#include "watchdog.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>

using namespace std::chrono_literals;
using tazu_test::messages;
using tazu_test::stderr_capture;
using strings = std::vector<std::string>;

namespace
{

// These tests play WAV images, a file and a text through the library into a virtual sound device,
// then compare what the device recorded and what the library reported with tables of expected
// values. A typical test opens a handle, plays with play_and_wait, which yields the reports, and
// fetches the recording through the vdev functions. The device's control text and its recordings
// are shared state, so table rows that set faults or formats call vdev::reset first and count
// their clips from 1 again. Some tests call audio_play directly, without going through a handle,
// to check its return value, its events and the release of the clip's bytes.
class playback : public device_test
{
};

// The first vector is taken by value and extended, so the caller's copy stays as it was. It joins
// a clip's samples to the silence expected after them.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Used for runs of repeated lines: eight underrun reports followed by one write error make the
// nine lines expected when the EPIPE fault does not go away.
strings concat_reports(strings a, const strings &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the device receives for a clip: its samples, then silence to a whole chunk of 1024 frames.
TEST_F(playback, clips_are_written_bit_exact_in_whole_padded_chunks)
{
    // A chunk is 1024 frames, so its size in bytes follows the sample width: 2048 for 16 bits,
    // 1024 for 8 bits and 4096 for 32 bits. With 4097 bytes of 16-bit samples the last byte is
    // half a frame: it is not heard, but it still costs a third chunk, which is silence
    // throughout.
    struct {
        const char *what;
        std::vector<uint8_t> wav;
        std::vector<uint8_t> expected;
        std::string format;
        long writes;
    } cases[] = {
        {"two full chunks", make_wav(pattern(4096)), pattern(4096), "S16_LE", 2},
        {"one byte more: a chunk of silence", make_wav(pattern(4097)),
         concat(pattern(4096), std::vector<uint8_t>(2048, 0)), "S16_LE", 3},
        {"short clip", make_wav(pattern(100)),
         concat(pattern(100), std::vector<uint8_t>(2048 - 100, 0)), "S16_LE", 1},
        {"no samples", make_wav({}), std::vector<uint8_t>(2048, 0), "S16_LE", 1},
        {"8-bit silence is 0x80", make_wav(pattern(10), 8),
         concat(pattern(10), std::vector<uint8_t>(1014, 0x80)), "U8", 1},
        {"32-bit", make_wav(pattern(8), 32), concat(pattern(8), std::vector<uint8_t>(4088, 0)),
         "S32_LE", 1},
    };
    open();
    int n = 0;
    // The handle stays open and nothing is reset between rows, so the recordings pile up and row n
    // is found as clip n.
    for (auto &c : cases) {
        EXPECT_EQ(play_and_wait(c.wav), strings{}) << c.what;
        auto clip = vdev::wait_clip(++n);
        ASSERT_TRUE(clip) << c.what;
        EXPECT_EQ(clip->format, c.format) << c.what;
        EXPECT_EQ(clip->rate, 16000u) << c.what;
        EXPECT_EQ(clip->channels, 1u) << c.what;
        EXPECT_EQ(clip->period_size, 256u) << c.what;
        EXPECT_EQ(clip->buffer_size, 1024u) << c.what;
        // One write per chunk: 100 bytes and an empty clip both take one, 4096 bytes take two and
        // 4097 take three.
        EXPECT_EQ(clip->writes, c.writes) << c.what;
        EXPECT_TRUE(clip->drained) << c.what;
        EXPECT_EQ(clip->data, c.expected) << c.what;
    }
}

TEST_F(playback, files_and_text_are_heard)
{
    open();
    const std::string path = vdev::dir() + "/prompt.wav";
    // 3000 bytes are 1500 frames, which is not a whole number of chunks, and 8000 Hz sets the file
    // apart from the 16000 Hz clips and the 22050 Hz speech.
    const std::vector<uint8_t> wav = make_wav(pattern(3000), 16, 8000);
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(wav.data(), 1, wav.size(), f);
    fclose(f);
    const char text[] = "Welcome.";
    // The length is that of the path without its terminator, just as the text below is passed with
    // strlen.
    audio_play_request file{AUDIO_PLAY_TYPE_FILE, path.c_str(), static_cast<int32_t>(path.size()),
                            0};
    audio_play_request speech{AUDIO_PLAY_TYPE_TEXT, text, static_cast<int32_t>(strlen(text)), 0};
    stderr_capture capture;
    // Both requests are queued before the wait, so the file must come out as clip 1 and the text
    // as clip 2.
    ASSERT_EQ(tazu_m_audio_play(handle, &file), 0);
    ASSERT_EQ(tazu_m_audio_play(handle, &speech), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 60000), 0);
    EXPECT_EQ(capture.text(), "");

    auto from_file = vdev::wait_clip(1);
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->rate, 8000u);
    // The recording is padded to two chunks, 4096 bytes, so just the first 3000 are compared with
    // the file's samples.
    EXPECT_EQ(std::vector<uint8_t>(from_file->data.begin(), from_file->data.begin() + 3000),
              pattern(3000));
    auto spoken = vdev::wait_clip(2);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken->rate, 22050u);
    EXPECT_EQ(spoken->format, "S16_LE");
    // The exact samples of speech are not fixed here. More than 2205 frames, a tenth of a second,
    // shows that something was spoken.
    EXPECT_GT(spoken->frames, 22050u / 10);
}

// Device faults: what is reported, what the device recorded, that the next clip plays whole
// afterwards and that deinit returns. Each case runs under a watchdog: a device that hangs the
// library fails the run instead of hanging it.
TEST_F(playback, device_faults_are_reported_and_the_next_clip_plays)
{
    // Whole chunks leave no padding, so a recording can be compared with the samples directly.
    // Three of them let a fault at write 2 strike with a chunk before it and one after it.
    const std::vector<uint8_t> samples = pattern(3 * 2048); // three chunks
    struct {
        const char *control;
        // The exact lines in order. An empty list means the library recovers from the fault
        // without a word, as it does for EAGAIN, EINTR and a short write.
        strings reports;
        bool recorded; // a clip reached the device
        bool complete; // every sample was accepted, none dropped
        // Separate from complete: after an EIO the samples are cut short, yet what was accepted is
        // still drained, while ENODEV or a lasting suspend ends without a drain.
        bool drained;
        long resumes = 0; // -1: more than one
    } cases[] = {
        {"open_fail=1\n",
         {"open pcm err:No such device\n", "parse_chunk_by_data failed\n",
          "audio play wav failed\n"},
         false,
         false,
         false},
        {"hw_params_fail=1\n",
         {"snd_pcm_hw_params error\n", "parse_chunk_by_data failed\n", "audio play wav failed\n"},
         true,
         false,
         false},
        {"channels=2\n",
         {"pcm settled on 2 channels of S16_LE, the clip needs 1 channel of S16_LE\n",
          "parse_chunk_by_data failed\n", "audio play wav failed\n"},
         true,
         false,
         false},
        {"formats=S32_LE\n",
         {"pcm settled on 1 channels of S32_LE, the clip needs 1 channel of S16_LE\n",
          "parse_chunk_by_data failed\n", "audio play wav failed\n"},
         true,
         false,
         false},
        {"write_fault=epipe\nwrite_fault_at=2\n", {"snd pcm error underrun\n"}, true, true, true},
        {"write_fault=eagain\nwrite_fault_at=1\n", {}, true, true, true},
        {"write_fault=short\nwrite_fault_at=2\n", {}, true, true, true},
        {"write_fault=eio\nwrite_fault_at=2\n", {"snd pcm write error: -5\n"}, true, false, true},
        {"drain_fail=1\n", {}, true, true, true},
        {"write_fault=epipe\nwrite_fault_count=0\n",
         concat_reports(strings(8, "snd pcm error underrun\n"), {"snd pcm write error: -32\n"}),
         true, false, true},
        // 1024 frames at 16 kHz: a drain is given 2 x 64 ms + 500 ms.
        {"drain_hang_ms=-1\n", {"drain timed out after 628 ms\n"}, true, true, true},
        {"drain_hang_ms=-1\npace=1\n", {"drain timed out after 628 ms\n"}, true, true, true},
        {"drain_hang_ms=200\n", {}, true, true, true},
        {"write_fault=eintr\nwrite_fault_at=2\nwrite_fault_count=3\n", {}, true, true, true},
        {"write_fault=estrpipe\nwrite_fault_at=2\n", {}, true, true, true, 1},
        {"write_fault=estrpipe\nwrite_fault_at=2\nresume=0\n", {}, true, true, true, 0},
        {"write_fault=estrpipe\nwrite_fault_at=2\nresume_busy_ms=150\n", {}, true, true, true, -1},
        // Still asleep past the bound: the clip ends like a write error; a suspended or unplugged
        // device cannot be drained.
        {"write_fault=estrpipe\nwrite_fault_at=2\nresume_busy_ms=-1\n",
         {"snd pcm write error: -86\n"},
         true,
         false,
         false,
         -1},
        {"write_fault=estrpipe\nwrite_fault_at=2\nresume=0\nresume_busy_ms=-1\n",
         {},
         true,
         true,
         true},
        {"write_fault=enodev\nwrite_fault_at=2\n",
         {"snd pcm write error: -19\n"},
         true,
         false,
         false},
    };
    for (auto &c : cases) {
        // Armed until deinit has returned: a hung worker fails the run here, not in TearDown.
        watchdog bound(c.control, 60s);
        vdev::reset();
        vdev::set_control(c.control);
        open();
        // The checks sit in a lambda because a failed ASSERT returns from the enclosing function.
        // Here it leaves just the lambda, so the deinit below still runs and the next row starts
        // without an open handle.
        [&] {
            EXPECT_EQ(play_and_wait(make_wav(samples)), c.reports) << c.control;
            std::vector<vdev::clip> clips = vdev::clips();
            // A recording exists once the device was opened, even if no sample followed:
            // hw_params_fail expects one clip, open_fail none.
            ASSERT_EQ(clips.size(), c.recorded ? 1u : 0u) << c.control;
            if (c.recorded) {
                // The comparison itself is the value under test: rows with complete set to false
                // demand that the data differ from the samples.
                EXPECT_EQ(clips[0].data == samples, c.complete) << c.control;
                EXPECT_EQ(clips[0].drained, c.drained) << c.control;
                const long resumes = std::stol(clips[0].fields.at("resumes"));
                // How often a resume is retried while the device is busy depends on timing, so -1
                // asks for more than one and the other rows for an exact count.
                if (c.resumes < 0)
                    EXPECT_GT(resumes, 1) << c.control;
                else
                    EXPECT_EQ(resumes, c.resumes) << c.control;
            }
            // The device lock was released and the device closed: the next clip plays whole.
            vdev::reset();
            // The same handle is used again on purpose: a lock or a device still held from the
            // faulty clip would show up as a report or a missing clip.
            EXPECT_EQ(play_and_wait(make_wav(samples)), strings{}) << c.control;
            auto next = vdev::wait_clip(1);
            ASSERT_TRUE(next) << c.control;
            EXPECT_EQ(next->data, samples) << c.control;
        }();
        const auto start = std::chrono::steady_clock::now();
        // Timed on its own, since a worker stuck after a fault would delay the return. Five
        // seconds is far below the 60 of the watchdog, so a slow deinit fails this check and a
        // hung one trips the watchdog.
        tazu_m_audio_deinit(handle);
        handle = nullptr;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.control;
    }
}

/** le_bytes - the little-endian bytes of each value, as a WAV file stores them. */
template <typename T> std::vector<uint8_t> le_bytes(std::initializer_list<T> values)
{
    std::vector<uint8_t> out;
    for (T v : values) {
        uint8_t b[sizeof(T)];
        // The bytes are copied in the host's order. On a little-endian host 0.5f, which is
        // 0x3f000000, becomes 00 00 00 3f.
        memcpy(b, &v, sizeof b);
        out.insert(out.end(), b, b + sizeof b);
    }
    return out;
}

/**
 * tagged_wav - a mono image with the given format tag; with sub_format, an extensible "fmt " of
 * 40 bytes naming it.
 */
std::vector<uint8_t> tagged_wav(const std::vector<uint8_t> &data, uint16_t tag, uint16_t bits,
                                uint32_t rate = 16000, uint16_t sub_format = 0)
{
    // Keeps the block size from becoming zero: 4-bit ADPCM would give 4 / 8 = 0 and gets 1
    // instead, while 24 bits give 3.
    const uint16_t block = static_cast<uint16_t>(bits < 8 ? 1 : bits / 8);
    std::vector<uint8_t> fmt;
    // The plain fields, written in file order, add up to 16 bytes: tag, channel count, rate, bytes
    // per second, block size and bits.
    put_le(fmt, tag, 2);
    put_le(fmt, 1, 2);
    put_le(fmt, rate, 4);
    put_le(fmt, rate * block, 4);
    put_le(fmt, block, 2);
    put_le(fmt, bits, 2);
    if (sub_format != 0) {
        static const uint8_t guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        // The extension's size does not count its own two bytes: 2 + 4 + 2 + 14 = 22. Together
        // with the size field that is 24 bytes, which brings the 16 above to 40.
        put_le(fmt, 22, 2);
        put_le(fmt, bits, 2);
        put_le(fmt, 0x4, 4);
        put_le(fmt, sub_format, 2);
        fmt.insert(fmt.end(), guid_tail, guid_tail + sizeof guid_tail);
    }
    std::vector<uint8_t> wav = {'R', 'I', 'F', 'F'};
    // The RIFF size counts what follows it: "WAVE", two chunk headers of 8 bytes and both bodies.
    // For 64 data bytes and a plain format that is 4 + 8 + 16 + 8 + 64 = 100, in a file of 108
    // bytes.
    put_le(wav, static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + data.size()), 4);
    for (char c : std::string("WAVEfmt "))
        wav.push_back(static_cast<uint8_t>(c));
    // The "fmt " name was already written along with "WAVE", so its size comes next.
    put_le(wav, static_cast<uint32_t>(fmt.size()), 4);
    wav.insert(wav.end(), fmt.begin(), fmt.end());
    for (char c : std::string("data"))
        wav.push_back(static_cast<uint8_t>(c));
    put_le(wav, static_cast<uint32_t>(data.size()), 4);
    wav.insert(wav.end(), data.begin(), data.end());
    return wav;
}

/** padded - samples, then fill bytes up to a whole chunk of 1024 frames of frame_bytes each. */
std::vector<uint8_t> padded(std::vector<uint8_t> samples, size_t frame_bytes, uint8_t fill = 0)
{
    // resize would cut a longer input, so samples must fit into one chunk. Zero is silence for the
    // linear and float formats; the laws pass their own fill byte.
    samples.resize(1024 * frame_bytes, fill);
    return samples;
}

/** sox_decode - raw bytes of encoding (sox's -e name) decoded by sox to 16-bit signed samples. */
std::vector<uint8_t> sox_decode(const std::vector<uint8_t> &raw, const char *encoding)
{
    // The files are read back before the function returns, and the table that calls it is complete
    // before its loop first resets the device.
    const std::string in = vdev::dir() + "/sox_in.raw", out = vdev::dir() + "/sox_out.raw";
    FILE *f = fopen(in.c_str(), "wb");
    // A failed open or a short write is noted as a test failure and the function goes on, which is
    // why the close below checks for null.
    if (f == nullptr || fwrite(raw.data(), 1, raw.size(), f) != raw.size())
        ADD_FAILURE() << "cannot write " << in;
    if (f != nullptr)
        fclose(f);
    // Raw input has no header, so width, rate and channel count are spelled out. The output is
    // 16-bit little-endian to match what an S16_LE device records.
    const std::string command = "sox -t raw -e " + std::string(encoding) + " -b 8 -r 16000 -c 1 " +
                                in + " -t raw -e signed-integer -b 16 -L " + out;
    EXPECT_EQ(system(command.c_str()), 0) << command;
    std::vector<uint8_t> decoded;
    f = fopen(out.c_str(), "rb");
    if (f == nullptr)
        return decoded;
    // An int, so that a 0xff byte stays distinct from EOF.
    int c;
    while ((c = fgetc(f)) != EOF)
        decoded.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return decoded;
}

// Each kind of file on each kind of device: the format and rate the device was given and the
// bytes it recorded, or the refusal. Laws and floats reach the device as they are; 24-bit clips
// take the first of S24_3LE, S24_LE and S32_LE the device offers.
TEST_F(playback, each_kind_of_file_plays_as_it_means_on_each_kind_of_device)
{
    const std::vector<uint8_t> f32 = le_bytes<float>({0.5f, -0.25f, 1.0f, -1.0f, 0.1f});
    const std::vector<uint8_t> f64 = le_bytes<double>({0.5, -0.125, 1e-3});
    // Codes at both ends of each sign half, plus two in between, pass to the device unchanged or
    // are compared with sox's decoding.
    const std::vector<uint8_t> law = {0x00, 0x7f, 0x80, 0xff, 0x12, 0x93};
    // Three samples: 0x030201, -1 and the lowest value, 0x800000. In 4-byte containers S24_LE
    // extends the sign, so 00 00 80 becomes 00 00 80 ff; S32_LE puts a zero byte below, so it
    // becomes 00 00 00 80.
    const std::vector<uint8_t> s24 = {0x01, 0x02, 0x03, 0xff, 0xff, 0xff, 0x00, 0x00, 0x80};
    const std::vector<uint8_t> s16 = pattern(64);
    const strings refused_tail = {"parse_chunk_by_data failed\n", "audio play wav failed\n"};
    // A refusal is a line of its own for the cause, then the same two lines from the callers.
    auto refused = [&](const char *first) {
        strings r{first};
        r.insert(r.end(), refused_tail.begin(), refused_tail.end());
        return r;
    };
    struct {
        const char *what;
        const char *device; // null: the virtual device itself
        const char *control;
        std::vector<uint8_t> wav;
        strings reports;
        // False just for the ADPCM row, which is refused by its tag before a device is opened. A
        // mismatch of format or rate is found after the open, so it leaves a recording without
        // data.
        bool recorded; // the device was opened
        std::string format;
        unsigned rate;
        std::vector<uint8_t> data;
    } cases[] = {
        {"float 32",
         nullptr,
         "",
         tagged_wav(f32, 3, 32),
         {},
         true,
         "FLOAT_LE",
         16000,
         padded(f32, 4)},
        {"float 64",
         nullptr,
         "",
         tagged_wav(f64, 3, 64),
         {},
         true,
         "FLOAT64_LE",
         16000,
         padded(f64, 8)},
        {"mu-law, silence 0x7f",
         nullptr,
         "",
         tagged_wav(law, 7, 8),
         {},
         true,
         "MU_LAW",
         16000,
         padded(law, 1, 0x7f)},
        {"A-law, silence 0x55",
         nullptr,
         "",
         tagged_wav(law, 6, 8),
         {},
         true,
         "A_LAW",
         16000,
         padded(law, 1, 0x55)},
        {"mu-law through plug on a linear-only device",
         "plug:tazu_virtual",
         "formats=S16_LE\n",
         tagged_wav(law, 7, 8),
         {},
         true,
         "S16_LE",
         16000,
         sox_decode(padded(law, 1, 0x7f), "mu-law")},
        {"A-law through plug on a linear-only device",
         "plug:tazu_virtual",
         "formats=S16_LE\n",
         tagged_wav(law, 6, 8),
         {},
         true,
         "S16_LE",
         16000,
         sox_decode(padded(law, 1, 0x55), "a-law")},
        {"float on a linear-only device",
         nullptr,
         "formats=S16_LE,S32_LE\n",
         tagged_wav(f32, 3, 32),
         refused("pcm settled on 1 channels of S16_LE, the clip needs 1 channel of FLOAT_LE\n"),
         true,
         "S16_LE",
         16000,
         {}},
        {"extensible PCM 16",
         nullptr,
         "",
         tagged_wav(s16, 0xFFFE, 16, 16000, 1),
         {},
         true,
         "S16_LE",
         16000,
         padded(s16, 2)},
        {"extensible float 32",
         nullptr,
         "",
         tagged_wav(f32, 0xFFFE, 32, 16000, 3),
         {},
         true,
         "FLOAT_LE",
         16000,
         padded(f32, 4)},
        {"IMA ADPCM",
         nullptr,
         "",
         tagged_wav(pattern(256), 0x11, 4),
         refused("format tag 0x0011 with 4 bits cannot be played\n"),
         false,
         "",
         0,
         {}},
        {"24-bit as it is",
         nullptr,
         "formats=S24_3LE\n",
         tagged_wav(s24, 1, 24),
         {},
         true,
         "S24_3LE",
         16000,
         padded(s24, 3)},
        {"24-bit on a device of 4-byte containers",
         nullptr,
         "formats=S24_LE\n",
         tagged_wav(s24, 1, 24),
         {},
         true,
         "S24_LE",
         16000,
         padded({0x01, 0x02, 0x03, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x80, 0xff}, 4)},
        {"24-bit on a 32-bit device",
         nullptr,
         "formats=S32_LE\n",
         tagged_wav(s24, 1, 24),
         {},
         true,
         "S32_LE",
         16000,
         padded({0x00, 0x01, 0x02, 0x03, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x80}, 4)},
        {"24-bit: the file's bytes before containers",
         nullptr,
         "formats=S32_LE,S24_LE,S24_3LE\n",
         tagged_wav(s24, 1, 24),
         {},
         true,
         "S24_3LE",
         16000,
         padded(s24, 3)},
        {"24-bit on a 16-bit device",
         nullptr,
         "formats=S16_LE\n",
         tagged_wav(s24, 1, 24),
         refused("pcm settled on 1 channels of S16_LE, the clip needs 1 channel of S24_3LE\n"),
         true,
         "S16_LE",
         16000,
         {}},
        {"16 kHz on a 48 kHz-only device",
         nullptr,
         "rates=48000\n",
         make_wav(s16),
         refused("pcm settled on 48000 Hz, the clip needs 16000 Hz\n"),
         true,
         "S16_LE",
         48000,
         {}},
        {"44100 on a device that settles 44099",
         nullptr,
         "rates=44099\n",
         make_wav(s16, 16, 44100),
         {},
         true,
         "S16_LE",
         44099,
         padded(s16, 2)},
        {"16 kHz through plug on a 48 kHz-only device",
         "plug:tazu_virtual",
         "rates=48000\n",
         make_wav(s16),
         {},
         true,
         "S16_LE",
         48000,
         {}},
    };
    for (auto &c : cases) {
        vdev::reset();
        vdev::set_control(c.control);
        // The device name is part of the configuration, so each row needs a handle of its own;
        // plug rows go through alsa-lib's conversion layer to the same virtual device.
        open(test_config(c.device != nullptr ? c.device : vdev::device_name, 1024, 256, 0xff));
        EXPECT_EQ(play_and_wait(c.wav), c.reports) << c.what;
        std::vector<vdev::clip> clips = vdev::clips();
        ASSERT_EQ(clips.size(), c.recorded ? 1u : 0u) << c.what;
        if (c.recorded) {
            EXPECT_EQ(clips[0].format, c.format) << c.what;
            // This is the rate the device settled on, which may differ slightly from the clip's:
            // 44100 Hz plays at 44099, while 16000 Hz on a 48000 Hz device is refused.
            EXPECT_EQ(clips[0].rate, c.rate) << c.what;
            // Empty data has two meanings. With reports it says that nothing was written; without
            // them the clip was resampled, and 1024 frames at 16 kHz become about 3072 at 48 kHz,
            // which is 6144 bytes.
            if (!c.data.empty() || !c.reports.empty())
                EXPECT_EQ(clips[0].data, c.data) << c.what;
            else // resampled: only its length is known
                EXPECT_GE(clips[0].data.size(), 3 * 2048u) << c.what;
        }
        tazu_m_audio_deinit(handle);
        handle = nullptr;
    }
}

TEST_F(playback, refused_clips_and_settings_report_and_fail)
{
    // Bad input is caught before the device is opened, so no recording may appear. In the last row
    // 0x80000000 frames of 2 bytes make a chunk of 2^32 bytes, one more than 32 bits can hold.
    struct {
        const char *what;
        audio_base_option_config config;
        std::vector<uint8_t> wav;
        strings reports;
    } cases[] = {
        {"not a wav",
         device_config(),
         {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
         {"error: tts parse file is not a riff/wave file\n", "parse_chunk_by_data failed\n",
          "audio play wav failed\n"}},
        {"stereo",
         device_config(),
         make_wav(pattern(8), 16, 16000, 0, 2),
         {"channel numbers 2 is error \n", "parse_chunk_by_data failed\n",
          "audio play wav failed\n"}},
        {"buffer_size 0",
         device_config(0),
         make_wav(pattern(8)),
         {"buffer_size 0 cannot be played\n", "parse_chunk_by_data failed\n",
          "audio play wav failed\n"}},
        {"chunk beyond 32 bits",
         device_config(0x80000000u),
         make_wav(pattern(8)),
         {"buffer_size 2147483648 cannot be played\n", "parse_chunk_by_data failed\n",
          "audio play wav failed\n"}},
    };
    for (auto &c : cases) {
        vdev::reset();
        open(c.config);
        EXPECT_EQ(play_and_wait(c.wav), c.reports) << c.what;
        EXPECT_TRUE(vdev::clips().empty()) << c.what;
        tazu_m_audio_deinit(handle);
        handle = nullptr;
    }
    // A device name that fills its field without a terminator is read no further than the field.
    audio_base_option_config unterminated = device_config();
    // The whole field is overwritten, leaving no zero byte to end the name.
    memset(unterminated.device_name, 'x', sizeof(unterminated.device_name));
    unterminated.volume = 0xff; // leave the mixer alone
    open(unterminated);
    // alsa-lib's own line names the device: exactly the 32 characters of the field.
    strings reports = play_and_wait(make_wav(pattern(8)));
    // One line from alsa-lib and three from the library. The ASSERT also guards the indexing
    // below.
    ASSERT_EQ(reports.size(), 4u);
    const std::string unknown = "Unknown PCM " + std::string(32, 'x') + "\n";
    // Just the end of alsa-lib's line is compared, because the text before the message belongs to
    // that library.
    EXPECT_EQ(reports[0].substr(reports[0].size() - unknown.size()), unknown);
    EXPECT_EQ(strings(reports.begin() + 1, reports.end()),
              (strings{"open pcm err:No such file or directory\n", "parse_chunk_by_data failed\n",
                       "audio play wav failed\n"}));
    tazu_m_audio_deinit(handle);
    handle = nullptr;

    stderr_capture capture;
    // A length without bytes and a missing piece are both turned away with -1 and the same report.
    const clip_piece no_data = bytes_clip(nullptr, 10);
    EXPECT_EQ(audio_play(&no_data, nullptr, nullptr), -1);
    EXPECT_EQ(audio_play(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(messages(capture.text()),
              (strings{"input param is vail\n", "input param is vail\n"}));
}

TEST_F(playback, an_interrupt_stops_the_clip_being_written_and_the_next_plays_whole)
{
    vdev::set_control("pace=1\n");
    open();
    const std::vector<uint8_t> long_clip = pattern(16000 * 2 * 6); // 6 s at 16 kHz
    const std::vector<uint8_t> next_clip = pattern(2048);
    stderr_capture capture;
    // Both clips are queued before the interrupt: it must stop the one being written and leave the
    // waiting one in the queue.
    ASSERT_EQ(play_bytes(make_wav(long_clip)), 0);
    ASSERT_EQ(play_bytes(make_wav(next_clip)), 0);
    std::this_thread::sleep_for(400ms);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms); // the clip had 5.6 s to go
    EXPECT_EQ(capture.text(), "");

    auto stopped = vdev::wait_clip(1);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->drained);
    // Fewer frames than the clip has. The mismatch below walks long_clip as far as the recording
    // goes, so the recording must be the shorter one.
    EXPECT_LT(stopped->frames, long_clip.size() / 2);
    // The clip up to the cut as it was, then at most a chunk more: its next samples fading out
    // and silence, which ends the recording.
    const size_t same = static_cast<size_t>(
        std::mismatch(stopped->data.begin(), stopped->data.end(), long_clip.begin()).first -
        stopped->data.begin());
    EXPECT_GT(same, 0u);
    // What differs from the original is bounded by one chunk of 1024 frames of 2 bytes.
    EXPECT_LE(stopped->data.size() - same, 1024u * 2);
    ASSERT_GE(stopped->data.size(), 2u * 16);
    // The last 16 frames must be zero, so the fade has reached silence before the recording ends.
    // The size check above keeps the iterator inside the data.
    EXPECT_TRUE(std::all_of(stopped->data.end() - 2 * 16, stopped->data.end(),
                            [](uint8_t b) { return b == 0; }));
    auto next = vdev::wait_clip(2);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->drained);
    // The second clip is exactly one chunk, so it is compared without allowing for padding.
    EXPECT_EQ(next->data, next_clip);
}

TEST_F(playback, an_interrupt_while_idle_does_not_stop_a_later_clip)
{
    open();
    // With nothing to stop the call still succeeds, and the request must not linger and cut the
    // next clip.
    ASSERT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
    EXPECT_EQ(play_and_wait(make_wav(pattern(5000))), strings{});
    auto clip = vdev::wait_clip(1);
    ASSERT_TRUE(clip);
    EXPECT_TRUE(clip->drained);
    // 5000 bytes are padded to three chunks, 6144 bytes, so the tail is left out.
    EXPECT_EQ(std::vector<uint8_t>(clip->data.begin(), clip->data.begin() + 5000), pattern(5000));
}

/** What a play's events and release said of its one clip. */
struct clip_told {
    int started = 0;
    int ended = 0;
    int released = 0;
    uint32_t outcome = 0;
    // A value no row expects, so that a missing ENDED is not taken for error 0, a clip that
    // played.
    int32_t error = 12345;
};

// The counters grow with each event, so a repeated STARTED or ENDED shows as 2 instead of passing
// unnoticed.
void note_event(void *user, const tazu_m_audio_event *event)
{
    auto *told = static_cast<clip_told *>(user);
    if (event->kind == TAZU_M_AUDIO_EVENT_STARTED)
        told->started++;
    if (event->kind == TAZU_M_AUDIO_EVENT_ENDED) {
        told->ended++;
        told->outcome = event->outcome;
        told->error = event->error;
    }
}

// The play operation queues each clip's STARTED and its one ENDED, and gives its bytes back once.
TEST_F(playback, each_clip_is_told_started_and_ended_once_and_given_back)
{
    struct {
        const char *control;
        std::vector<uint8_t> wav;
        // STARTED depends on the first write being accepted: a fault at write 1 ends the clip
        // without it, a fault at write 2 comes after it.
        bool started;
        uint32_t outcome;
        // Zero for a clip that played, otherwise a negative errno that tells refusals and device
        // failures apart more finely than the outcome does.
        int32_t error;
    } cases[] = {
        {"", make_wav(pattern(3 * 2048)), true, TAZU_M_AUDIO_OUTCOME_PLAYED, 0},
        {"", make_wav(pattern(8), 16, 16000, 0, 2), false, TAZU_M_AUDIO_OUTCOME_REFUSED, -ECHRNG},
        {"open_fail=1\n", make_wav(pattern(8)), false, TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED, -ENODEV},
        {"write_fault=eio\nwrite_fault_at=2\n", make_wav(pattern(3 * 2048)), true,
         TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED, -EIO},
        {"write_fault=eio\nwrite_fault_at=1\n", make_wav(pattern(3 * 2048)), false,
         TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED, -EIO},
        {"", tagged_wav(pattern(256), 0x11, 4), false, TAZU_M_AUDIO_OUTCOME_REFUSED,
         -EPROTONOSUPPORT},
        {"rates=48000\n", make_wav(pattern(8)), false, TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED, -EINVAL},
        {"drain_hang_ms=-1\n", make_wav(pattern(3 * 2048)), true,
         TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED, -ETIMEDOUT},
        {"write_fault=estrpipe\nwrite_fault_at=2\nresume_busy_ms=-1\n", make_wav(pattern(3 * 2048)),
         true, TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED, -ESTRPIPE},
        {"write_fault=enodev\nwrite_fault_at=2\n", make_wav(pattern(3 * 2048)), true,
         TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED, -ENODEV},
        {"write_fault=eio\nwrite_fault_at=1\n", make_wav({}), false,
         TAZU_M_AUDIO_OUTCOME_DEVICE_FAILED, -EIO},
        {"write_fault=estrpipe\nwrite_fault_at=2\n", make_wav(pattern(3 * 2048)), true,
         TAZU_M_AUDIO_OUTCOME_PLAYED, 0},
    };
    open();
    event_channel channel{};
    ASSERT_EQ(events_init(&channel), 0);
    clip_told told;
    // The listener keeps the address of told, so the loop resets the object in place by assignment
    // and the pointer stays valid.
    ASSERT_EQ(events_set_listener(&channel, note_event, &told), 0);
    for (auto &c : cases) {
        vdev::reset();
        vdev::set_control(c.control);
        told = clip_told{};
        {
            stderr_capture quiet;
            clip_piece clip = bytes_clip(c.wav.data(), static_cast<int32_t>(c.wav.size()));
            clip.id = 7;
            clip.type = AUDIO_PLAY_TYPE_WAV_DATA;
            // Without captures the lambda converts to a plain function pointer; the counter is
            // reached through self. It frees nothing, as the bytes belong to the row.
            clip.release = [](void *self) { static_cast<clip_told *>(self)->released++; };
            clip.self = &told;
            // The return value is left aside, since the outcome and error are read from the
            // events.
            audio_play(&clip, nullptr, &channel);
        }
        // Must come before told is read or reset for the next row: events are queued and may reach
        // the listener after audio_play has returned.
        events_wait_drained(&channel);
        EXPECT_EQ(told.started, c.started ? 1 : 0) << c.control;
        EXPECT_EQ(told.ended, 1) << c.control;
        // Expected for refused clips as well: the bytes are given back once however the clip ends.
        EXPECT_EQ(told.released, 1) << c.control;
        EXPECT_EQ(told.outcome, c.outcome) << c.control;
        EXPECT_EQ(told.error, c.error) << c.control;
    }
    // Delivery is stopped before the channel is destroyed, while told, which the listener writes
    // to, is still in scope.
    events_stop(&channel);
    events_destroy(&channel);
    // Without events the clip plays, told to nobody.
    vdev::reset();
    vdev::set_control("");
    const std::vector<uint8_t> wav = make_wav(pattern(2048));
    const clip_piece clip = bytes_clip(wav.data(), static_cast<int32_t>(wav.size()));
    // A null channel is allowed, so the result can be seen in the return value alone.
    EXPECT_EQ(audio_play(&clip, nullptr, nullptr), play_finished);
}

} // namespace
