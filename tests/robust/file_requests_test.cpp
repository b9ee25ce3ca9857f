// File requests beside WAV-bytes requests of the same bytes, through the virtual sound device.
// Whichever way a WAV reaches the library, the device must receive the same bytes and the request
// must end the same way with the same reports: for every format the library plays, in sizes below
// and well above 1 MiB (where holding a whole file in memory stops being cheap), and for the
// layouts real files come in. Beside the table: paths that name no regular file, read errors made
// by the read-fault injector (read_fault.h), and sparse files beyond the 32-bit count of WAV
// bytes. Every case runs under a watchdog: a loader that waits on a file fails the run.
#include "device_fixture.h"
#include "read_fault.h"
#include "stderr_capture.h"
#include "watchdog.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;
using strings = std::vector<std::string>;

namespace
{

constexpr size_t kib = 1024;
constexpr size_t mib = 1024 * kib;
// Sample bytes of the two sizes every format is tried in. Both are whole frames of every width
// (1, 2, 3, 4 and 8 bytes), and neither fills its last chunk.
constexpr size_t small_data = 40008;
constexpr size_t large_data = 3 * mib + 24;
// device_config()'s buffer: the frames of every write, the last one padded with silence.
constexpr size_t chunk_frames = 1024;
constexpr int32_t idle_ms = 120000;

bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes le16(uint16_t v)
{
    bytes b;
    put_le(b, v, 2);
    return b;
}

bytes le32(uint32_t v)
{
    bytes b;
    put_le(b, v, 4);
    return b;
}

bytes tag(const char *four)
{
    return bytes(four, four + 4);
}

/** chunk - a chunk header declaring size, then body (which may be shorter or longer). */
bytes chunk(const char *id, uint32_t size, const bytes &body)
{
    return tag(id) + le32(size) + body;
}

bytes chunk(const char *id, const bytes &body)
{
    return chunk(id, static_cast<uint32_t>(body.size()), body);
}

/** How a case's file is laid out around its samples. */
enum class shape {
    canonical,             // RIFF, a 16-byte fmt, data
    fmt_extension,         // an 18-byte fmt: the extension size, 0
    extensible,            // a 40-byte WAVE_FORMAT_EXTENSIBLE fmt naming the tag as sub-format
    list_after_data,       // a LIST chunk behind the samples (after their pad byte when odd)
    odd_chunk_padded,      // an odd-sized chunk before the data, with its pad byte
    odd_chunk_unpadded,    // the same chunk from a writer that leaves the pad byte out
    data_overstated,       // the data chunk declares 1 MiB more than the file holds
    data_unbounded,        // RIFF and data sizes 0xFFFFFFFF, as a writer that never finished
    big_chunk_before_data, // a chunk of half the samples' size between fmt and data
    // Refused by the walk:
    no_data_chunk,    // fmt, then a chunk as large as the samples up to the end
    data_before_fmt,  // the samples come before their format
    truncated_fmt,    // the file ends 10 bytes into the fmt chunk
    riff_header_only, // the 12 bytes of RIFF/WAVE, nothing more
    data_header_cut,  // the file ends inside the data chunk's header
    not_riff,         // "RIFX" in place of "RIFF"
    rf64,             // an RF64 file: "RF64", a ds64 chunk, sizes of 0xFFFFFFFF
    empty,            // no bytes at all
};

/** One file of the table. */
struct file_case {
    std::string name;
    shape layout;
    uint16_t tag; // plain, or an extensible fmt's sub-format
    uint16_t bits;
    uint32_t rate;
    uint16_t channels;
    size_t data_bytes;         // sample bytes in the file
    std::string device_format; // what the device settles on; empty: refused by the walk
    std::string refusal;       // the walk's report when refused
    int32_t reason;            // the REFUSED event's error when refused
};

/** Failures name the case rather than dump it. */
void PrintTo(const file_case &c, std::ostream *os)
{
    *os << c.name;
}

/** format_body - the 16-byte format record of the case, tagged tag. */
bytes format_body(const file_case &c, uint16_t tag)
{
    const auto block = static_cast<uint16_t>(c.channels * ((c.bits + 7) / 8));
    return le16(tag) + le16(c.channels) + le32(c.rate) + le32(c.rate * block) + le16(block) +
           le16(c.bits);
}

/** extensible_body - the 40-byte extensible record naming the case's tag in its GUID. */
bytes extensible_body(const file_case &c)
{
    const bytes guid_tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    return format_body(c, 0xFFFE) + le16(22) + le16(c.bits) + le32(0x4) + le16(c.tag) + guid_tail;
}

/** list_chunk - a LIST/INFO chunk naming the software, with an odd-sized entry and its pad. */
bytes list_chunk()
{
    const bytes name = {'t', 'a', 'z', 'u', 0, 0};
    return chunk("LIST", tag("INFO") + tag("ISFT") + le32(5) + name);
}

/** A case's file: its bytes, and where its samples begin. */
struct wav_file {
    bytes image;
    size_t samples_at;
};

/** build - the file of case c. */
wav_file build(const file_case &c)
{
    const bytes samples = pattern(c.data_bytes);
    const bytes fmt = chunk("fmt ", format_body(c, c.tag));
    const bytes junk(5, 'J');
    bytes head = tag("RIFF") + le32(0) + tag("WAVE");
    bytes tail;
    uint32_t declared = static_cast<uint32_t>(c.data_bytes);
    bool unbounded = false;
    switch (c.layout) {
    case shape::canonical:
        head = head + fmt;
        break;
    case shape::data_overstated:
        head = head + fmt;
        declared += static_cast<uint32_t>(mib);
        break;
    case shape::data_unbounded:
        head = head + fmt;
        declared = 0xFFFFFFFFu;
        unbounded = true;
        break;
    case shape::fmt_extension:
        head = head + chunk("fmt ", format_body(c, c.tag) + le16(0));
        break;
    case shape::extensible:
        head = head + chunk("fmt ", extensible_body(c));
        break;
    case shape::list_after_data:
        head = head + fmt;
        tail = (c.data_bytes % 2 != 0 ? bytes{0} : bytes{}) + list_chunk();
        break;
    case shape::odd_chunk_padded:
        head = head + fmt + chunk("junk", junk) + bytes{0};
        break;
    case shape::odd_chunk_unpadded:
        head = head + fmt + chunk("junk", junk);
        break;
    case shape::big_chunk_before_data:
        head = head + fmt + chunk("junk", bytes(c.data_bytes / 2, 'J'));
        break;
    case shape::no_data_chunk:
        return {head + fmt + chunk("junk", samples), 0};
    case shape::data_before_fmt:
        return {head + chunk("data", samples) + fmt, 0};
    case shape::truncated_fmt:
        return {head + tag("fmt ") + le32(16) + bytes(fmt.begin() + 8, fmt.begin() + 18), 0};
    case shape::riff_header_only:
        return {head, 0};
    case shape::data_header_cut:
        return {head + fmt + bytes{'d', 'a'}, 0};
    case shape::not_riff:
        return {tag("RIFX") + le32(0) + tag("WAVE") + fmt + chunk("data", samples), 0};
    case shape::rf64:
        return {tag("RF64") + le32(0xFFFFFFFFu) + tag("WAVE") + chunk("ds64", bytes(28, 0)) + fmt +
                    chunk("data", 0xFFFFFFFFu, samples),
                0};
    case shape::empty:
        return {{}, 0};
    }
    wav_file file{head + chunk("data", declared, samples) + tail, head.size() + 8};
    const uint32_t riff_size =
        unbounded ? 0xFFFFFFFFu : static_cast<uint32_t>(file.image.size() - 8);
    std::copy_n(le32(riff_size).begin(), 4, file.image.begin() + 4);
    return file;
}

/** file_cases - the table: each encoding in both sizes, then layouts, edges and refusals. */
std::vector<file_case> file_cases()
{
    const struct {
        const char *name;
        shape layout;
        uint16_t tag;
        uint16_t bits;
        uint32_t rate;
        const char *device;
    } encodings[] = {
        {"u8_8k", shape::canonical, 1, 8, 8000, "U8"},
        {"s16_16k", shape::canonical, 1, 16, 16000, "S16_LE"},
        {"s16_44k1", shape::canonical, 1, 16, 44100, "S16_LE"},
        {"s16_11k025_fmt18", shape::fmt_extension, 1, 16, 11025, "S16_LE"},
        {"s24_48k", shape::canonical, 1, 24, 48000, "S24_3LE"},
        {"s32_96k", shape::canonical, 1, 32, 96000, "S32_LE"},
        {"float_22k05", shape::canonical, 3, 32, 22050, "FLOAT_LE"},
        {"float64_32k", shape::canonical, 3, 64, 32000, "FLOAT64_LE"},
        {"mu_law_8k", shape::canonical, 7, 8, 8000, "MU_LAW"},
        {"a_law_8k", shape::canonical, 6, 8, 8000, "A_LAW"},
        {"extensible_s16_48k", shape::extensible, 1, 16, 48000, "S16_LE"},
        {"extensible_s24_192k", shape::extensible, 1, 24, 192000, "S24_3LE"},
        {"extensible_float_16k", shape::extensible, 3, 32, 16000, "FLOAT_LE"},
    };
    const struct {
        const char *name;
        size_t data;
    } sizes[] = {{"small", small_data}, {"3mib", large_data}};
    const struct {
        const char *name;
        shape layout;
        size_t extra; // sample bytes beyond the size's: a partial last frame
    } layouts[] = {
        {"list_after_data", shape::list_after_data, 0},
        {"odd_data_pad_then_list", shape::list_after_data, 1},
        {"odd_chunk_padded", shape::odd_chunk_padded, 0},
        {"odd_chunk_unpadded", shape::odd_chunk_unpadded, 0},
        {"data_overstated", shape::data_overstated, 0},
        {"data_unbounded", shape::data_unbounded, 0},
        {"big_chunk_before_data", shape::big_chunk_before_data, 0},
    };
    const std::string no_chunk_header = "no more data than chunk_header_size left\n";
    const std::string not_a_wave = "error: tts parse file is not a riff/wave file\n";

    std::vector<file_case> cases;
    for (const auto &s : sizes) {
        const std::string size = std::string("_") + s.name;
        for (const auto &e : encodings)
            cases.push_back(
                {e.name + size, e.layout, e.tag, e.bits, e.rate, 1, s.data, e.device, "", 0});
        for (const auto &l : layouts)
            cases.push_back({std::string("s16_") + l.name + size, l.layout, 1, 16, 16000, 1,
                             s.data + l.extra, "S16_LE", "", 0});
        cases.push_back({"s24_partial_frame" + size, shape::canonical, 1, 24, 48000, 1, s.data + 2,
                         "S24_3LE", "", 0});
        cases.push_back({"float64_partial_frame" + size, shape::canonical, 3, 64, 32000, 1,
                         s.data + 5, "FLOAT64_LE", "", 0});
        cases.push_back({"stereo" + size, shape::canonical, 1, 16, 16000, 2, s.data, "",
                         "channel numbers 2 is error \n", -ECHRNG});
        cases.push_back({"no_data_chunk" + size, shape::no_data_chunk, 1, 16, 16000, 1, s.data, "",
                         no_chunk_header, -EBADMSG});
    }
    // Files of 1 MiB and a byte either side, 16-bit: the odd sizes end in a partial frame.
    for (const auto &[name, file_bytes] :
         {std::pair<const char *, size_t>{"below", mib - 1}, {"at", mib}, {"above", mib + 1}})
        cases.push_back({std::string("s16_file_1mib_") + name, shape::canonical, 1, 16, 16000, 1,
                         file_bytes - 44, "S16_LE", "", 0});
    cases.push_back({"s16_no_samples", shape::canonical, 1, 16, 16000, 1, 0, "S16_LE", "", 0});
    const struct {
        const char *name;
        shape layout;
        uint16_t tag;
        uint16_t bits;
        std::string refusal;
        int32_t reason;
    } refusals[] = {
        {"pcm_12_bit", shape::canonical, 1, 12, "bit count '12' not supported\n", -ENOTSUP},
        {"adpcm", shape::canonical, 2, 4, "format tag 0x0002 with 4 bits cannot be played\n",
         -EPROTONOSUPPORT},
        {"float_16_bit", shape::canonical, 3, 16,
         "format tag 0x0003 with 16 bits cannot be played\n", -ENOTSUP},
        {"extensible_adpcm", shape::extensible, 2, 4,
         "format tag 0x0002 with 4 bits cannot be played\n", -EPROTONOSUPPORT},
        {"data_before_fmt", shape::data_before_fmt, 1, 16, "data chunk before fmt chunk\n",
         -EBADMSG},
        {"truncated_fmt", shape::truncated_fmt, 1, 16, "fmt chunk is truncated\n", -EBADMSG},
        {"riff_header_only", shape::riff_header_only, 1, 16, no_chunk_header, -EBADMSG},
        {"data_header_cut", shape::data_header_cut, 1, 16, no_chunk_header, -EBADMSG},
        {"not_riff", shape::not_riff, 1, 16, not_a_wave, -EBADMSG},
        {"empty_file", shape::empty, 1, 16, not_a_wave, -ENODATA},
    };
    for (const auto &r : refusals)
        cases.push_back(
            {r.name, r.layout, r.tag, r.bits, 16000, 1, small_data, "", r.refusal, r.reason});
    // Larger than a file read whole: refused from its header all the same.
    cases.push_back(
        {"rf64_3mib", shape::rf64, 1, 16, 16000, 1, large_data, "", not_a_wave, -EBADMSG});
    return cases;
}

/** One event as the listener heard it, without the request's id and type (checked apart). */
struct heard {
    uint32_t kind;
    uint32_t outcome;
    int32_t error;
    bool operator==(const heard &o) const
    {
        return kind == o.kind && outcome == o.outcome && error == o.error;
    }
};

std::ostream &operator<<(std::ostream &out, const heard &h)
{
    return out << (h.kind == TAZU_M_AUDIO_EVENT_STARTED ? "STARTED" : "ENDED ")
               << tazu_m_audio_outcome_name(h.outcome) << " error " << h.error;
}

heard started()
{
    return {TAZU_M_AUDIO_EVENT_STARTED, TAZU_M_AUDIO_OUTCOME_NONE, 0};
}

heard ended(uint32_t outcome, int32_t error = 0)
{
    return {TAZU_M_AUDIO_EVENT_ENDED, outcome, error};
}

/** The handle's events, as its listener hears them. */
class event_log
{
  public:
    static void listen(void *user, const tazu_m_audio_event *event)
    {
        auto *self = static_cast<event_log *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(*event);
        self->changed_.notify_all();
    }
    std::vector<tazu_m_audio_event> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<tazu_m_audio_event> taken;
        taken.swap(events_);
        return taken;
    }
    /** Wait until an event of kind has been heard; false after timeout. */
    bool wait_for(uint32_t kind, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [&](const tazu_m_audio_event &e) { return e.kind == kind; });
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<tazu_m_audio_event> events_;
};

/** A folder of the test's own under the temporary folder, removed with all it holds. */
class scratch_dir
{
  public:
    scratch_dir()
    {
        std::string name = ::testing::TempDir() + "file_requests_XXXXXX";
        if (mkdtemp(name.data()) == nullptr)
            abort();
        path_ = name;
    }
    ~scratch_dir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_file(const std::string &path, const bytes &content)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    // An empty vector may have no address, which fwrite must not be given.
    const size_t written = content.empty() ? 0 : fwrite(content.data(), 1, content.size(), f);
    EXPECT_EQ(written, content.size()) << path;
    ASSERT_EQ(fclose(f), 0) << path;
}

/**
 * mismatch - the first offset below n at which a (from a_at) and b (from b_at) differ, or -1
 * when they agree; n when either ends before n bytes. The bytes themselves are never printed.
 */
long mismatch(const bytes &a, size_t a_at, const bytes &b, size_t b_at, size_t n)
{
    if (a.size() < a_at + n || b.size() < b_at + n)
        return static_cast<long>(n);
    const auto found = std::mismatch(a.begin() + a_at, a.begin() + a_at + n, b.begin() + b_at);
    return found.first == a.begin() + a_at + n ? -1 : static_cast<long>(found.first - a.begin());
}

/** Everything a request left: its play result, events, reports and the device's recordings. */
struct request_seen {
    int32_t result = 0;
    std::vector<heard> events;
    strings reports; // "step|message"
    std::vector<vdev::clip> clips;
};

/** The reports in captured text, each with its step. */
strings reports_in(const std::string &text)
{
    strings out;
    for (const tazu_test::report &r : tazu_test::split_reports(text))
        out.push_back(r.step + "|" + r.message);
    return out;
}

/**
 * reports_but_underruns - the reports in captured text but those of underruns: a device that
 * plays in real time, starved by a slow machine (an emulator), underruns and says so.
 */
strings reports_but_underruns(const std::string &text)
{
    strings out = reports_in(text);
    out.erase(std::remove(out.begin(), out.end(), "alsa_play_sample|snd pcm error underrun\n"),
              out.end());
    return out;
}

/** The two reports of a file the loader refused with message. */
strings load_refused(const std::string &message)
{
    return {"get_content_base_on_file_path|" + message,
            "play_single_sound|get_content_base_on_file_path failed\n"};
}

class file_requests : public device_test
{
  protected:
    void SetUp() override
    {
        device_test::SetUp();
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_EQ(tazu_m_audio_set_listener(handle, event_log::listen, &log_), 0);
    }
    static audio_play_request file_request(const std::string &path)
    {
        return {AUDIO_PLAY_TYPE_FILE, path.c_str(), static_cast<int32_t>(path.size()), 0};
    }
    static audio_play_request bytes_request(const bytes &image)
    {
        // An empty image still needs an address: a null one is no request.
        static const uint8_t nothing = 0;
        return {AUDIO_PLAY_TYPE_WAV_DATA, image.empty() ? &nothing : image.data(),
                static_cast<int32_t>(image.size()), 0};
    }
    /**
     * play_and_record - queue request on a device with no recordings, wait until the handle is
     * idle (its events delivered by then) and collect what the request left.
     */
    request_seen play_and_record(const audio_play_request &request)
    {
        vdev::reset();
        request_seen seen;
        uint32_t id = 0;
        {
            tazu_test::stderr_capture capture;
            seen.result = tazu_m_audio_play_id(handle, &request, &id);
            EXPECT_EQ(tazu_m_audio_wait_idle(handle, idle_ms), 0);
            seen.reports = reports_in(capture.stop());
        }
        for (const tazu_m_audio_event &e : log_.take()) {
            EXPECT_EQ(e.id, id);
            EXPECT_EQ(e.type, request.type);
            seen.events.push_back({e.kind, e.outcome, e.error});
        }
        seen.clips = vdev::clips();
        return seen;
    }

    event_log log_;
};

/** expect_same_recording - two recordings of the device alike in all but their times. */
void expect_same_recording(const vdev::clip &a, const vdev::clip &b)
{
    EXPECT_EQ(a.hw_params, b.hw_params);
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.access, b.access);
    EXPECT_EQ(a.rate, b.rate);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.period_size, b.period_size);
    EXPECT_EQ(a.buffer_size, b.buffer_size);
    EXPECT_EQ(a.writes, b.writes);
    EXPECT_EQ(a.transfers, b.transfers);
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_EQ(a.write_sizes, b.write_sizes);
    EXPECT_EQ(a.drained, b.drained);
    EXPECT_EQ(a.xruns, b.xruns);
    EXPECT_EQ(a.prepares, b.prepares);
    EXPECT_EQ(a.wav_ok, b.wav_ok);
    EXPECT_EQ(a.wav_format_tag, b.wav_format_tag);
    EXPECT_EQ(a.wav_bits, b.wav_bits);
    EXPECT_EQ(a.data.size(), b.data.size());
    EXPECT_EQ(mismatch(a.data, 0, b.data, 0, std::min(a.data.size(), b.data.size())), -1)
        << "first differing byte of the recordings";
}

/**
 * expect_as_today - what a WAV-bytes request of case c leaves, so that a fault both ways share
 * cannot pass: a played clip's recording is its whole frames in chunks padded with silence.
 */
void expect_as_today(const file_case &c, const wav_file &wav, const request_seen &seen)
{
    EXPECT_EQ(seen.result, 0);
    if (c.device_format.empty()) {
        EXPECT_EQ(seen.events, (std::vector<heard>{ended(TAZU_M_AUDIO_OUTCOME_REFUSED, c.reason)}));
        EXPECT_EQ(seen.reports, (strings{"alsa_parse_chunk|" + c.refusal,
                                         "audio_play|parse_chunk_by_data failed\n",
                                         "play_single_sound|audio play wav failed\n"}));
        EXPECT_TRUE(seen.clips.empty());
        return;
    }
    EXPECT_EQ(seen.events, (std::vector<heard>{started(), ended(TAZU_M_AUDIO_OUTCOME_PLAYED)}));
    EXPECT_EQ(seen.reports, strings{});
    ASSERT_EQ(seen.clips.size(), 1u);
    const vdev::clip &clip = seen.clips[0];
    EXPECT_EQ(clip.format, c.device_format);
    EXPECT_EQ(clip.rate, c.rate);
    EXPECT_EQ(clip.channels, 1u);
    EXPECT_TRUE(clip.drained);
    const size_t sample_bytes = c.bits / 8u;
    const size_t frames = c.data_bytes / sample_bytes;
    const size_t chunks = std::max<size_t>(1, (frames + chunk_frames - 1) / chunk_frames);
    EXPECT_EQ(clip.data.size(), chunks * chunk_frames * sample_bytes);
    EXPECT_EQ(mismatch(clip.data, 0, wav.image, wav.samples_at, frames * sample_bytes), -1)
        << "first byte of the recording that is not the file's sample";
}

class file_or_bytes : public file_requests, public ::testing::WithParamInterface<file_case>
{
};

TEST_P(file_or_bytes, reach_the_device_and_the_listener_alike)
{
    const file_case &c = GetParam();
    watchdog dog("file or bytes: " + c.name, 240s);
    const wav_file wav = build(c);
    const scratch_dir scratch;
    const std::string path = scratch.file("clip.wav");
    ASSERT_NO_FATAL_FAILURE(write_file(path, wav.image));

    const request_seen from_bytes = play_and_record(bytes_request(wav.image));
    const request_seen from_file = play_and_record(file_request(path));

    ASSERT_NO_FATAL_FAILURE(expect_as_today(c, wav, from_bytes));
    EXPECT_EQ(from_file.result, from_bytes.result);
    EXPECT_EQ(from_file.events, from_bytes.events);
    EXPECT_EQ(from_file.reports, from_bytes.reports);
    ASSERT_EQ(from_file.clips.size(), from_bytes.clips.size());
    for (size_t i = 0; i < from_file.clips.size(); i++)
        expect_same_recording(from_file.clips[i], from_bytes.clips[i]);
}

INSTANTIATE_TEST_SUITE_P(table, file_or_bytes, ::testing::ValuesIn(file_cases()),
                         [](const ::testing::TestParamInfo<file_case> &info) {
                             return info.param.name;
                         });

// Paths the loader refuses from their open or their kind, before it reads a byte: a FIFO without
// a writer or /dev/zero, once read, would never end. Each says why with an errno of its own. The
// injector counts any read of the path.
TEST_F(file_requests, paths_that_name_no_readable_regular_file_are_refused_unread)
{
    watchdog dog("paths that name no readable regular file", 120s);
    const scratch_dir scratch;
    const std::string wav = scratch.file("clip.wav");
    ASSERT_NO_FATAL_FAILURE(write_file(wav, make_wav(pattern(4000))));
    const std::string fifo = scratch.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dangling = scratch.file("dangling.wav");
    ASSERT_EQ(symlink("nowhere.wav", dangling.c_str()), 0);
    const std::string locked = scratch.file("locked.wav");
    ASSERT_NO_FATAL_FAILURE(write_file(locked, make_wav(pattern(4000))));
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    // A process with CAP_DAC_OVERRIDE (root) opens it anyway.
    const bool locked_out = access(locked.c_str(), R_OK) != 0;
    const std::string socket_path = scratch.file("socket");
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);

    const std::string unopened = "failed to open file: ";
    const std::string no_size = "cannot determine size of file: ";
    const struct {
        const char *what;
        std::string path;
        std::string report;
        int32_t error;
    } cases[] = {
        {"missing", scratch.file("missing.wav"), unopened, -ENOENT},
        {"dangling link", dangling, unopened, -ENOENT},
        {"a file taken for a folder", wav + "/", unopened, -ENOTDIR},
        {"unreadable", locked, unopened, -EACCES},
        {"directory", scratch.path(), no_size, -EISDIR},
        {"a link to a directory", "/proc/self/cwd", no_size, -EISDIR},
        {"FIFO without a writer", fifo, no_size, -ESPIPE},
        {"socket", socket_path, unopened, -ENXIO},
        {"character device", "/dev/zero", no_size, -ENODEV},
        {"the null device", "/dev/null", no_size, -ENODEV},
    };
    for (const auto &c : cases) {
        if (c.path == locked && !locked_out)
            continue;
        SCOPED_TRACE(c.what);
        request_seen seen;
        {
            read_fault::scope counted({c.path});
            seen = play_and_record(file_request(c.path));
            EXPECT_EQ(read_fault::reads(), 0);
        }
        EXPECT_EQ(seen.result, 0);
        EXPECT_EQ(seen.events,
                  (std::vector<heard>{ended(TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, c.error)}));
        EXPECT_EQ(seen.reports, load_refused(c.report + c.path + "\n"));
        EXPECT_TRUE(seen.clips.empty());
    }
    close(listening);
    const request_seen after = play_and_record(file_request(wav));
    EXPECT_EQ(after.events, (std::vector<heard>{started(), ended(TAZU_M_AUDIO_OUTCOME_PLAYED)}));
}

// A file of 2 GiB or more that is not played as it is read (its samples are not found in its
// first MiB) would be read whole, beyond the signed 32-bit count of WAV bytes: it is refused as
// too large, with -EFBIG, once its first bytes have been walked, whether it is a WAV whose samples
// begin too late or no WAV at all. Made sparse; a folder that holds no such file skips the case.
TEST_F(file_requests, a_file_too_large_to_read_whole_is_refused_with_efbig)
{
    watchdog dog("a file too large to read whole", 120s);
    const scratch_dir scratch;
    const std::string path = scratch.file("huge.wav");
    const file_case canonical{"", shape::canonical, 1, 16, 16000, 1, 0, "", "", 0};
    const bytes late_samples = tag("RIFF") + le32(0xFFFFFFFFu) + tag("WAVE") +
                               chunk("fmt ", format_body(canonical, 1)) +
                               chunk("junk", 0x7FFFFF00u, {});
    const struct {
        const char *what;
        bytes head;
        off_t size;
    } cases[] = {
        {"samples beyond 2 GiB", late_samples, off_t{INT32_MAX}},
        {"no WAV", pattern(4096), off_t{INT32_MAX} + 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.head.data(), c.head.size()), static_cast<ssize_t>(c.head.size()));
        const bool sparse = ftruncate(fd, c.size) == 0;
        close(fd);
        if (!sparse)
            GTEST_SKIP() << "the temporary folder holds no file of " << c.size << " bytes";
        const request_seen seen = play_and_record(file_request(path));
        EXPECT_EQ(seen.events,
                  (std::vector<heard>{ended(TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, -EFBIG)}));
        EXPECT_EQ(seen.reports, load_refused("file too large: " + path + "\n"));
        EXPECT_TRUE(seen.clips.empty());
    }
}

/** The current directory, put back when this goes. */
class cwd_guard
{
  public:
    cwd_guard() : fd_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~cwd_guard()
    {
        if (fd_ >= 0 && fchdir(fd_) != 0)
            abort();
        close(fd_);
    }
    cwd_guard(const cwd_guard &) = delete;
    cwd_guard &operator=(const cwd_guard &) = delete;

  private:
    int fd_;
};

/** remove_tree - remove name, in the open folder at, with all it holds, by descriptors alone. */
void remove_tree(int at, const char *name)
{
    const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR *entries = fdopendir(fd);
        while (const dirent *e = entries != nullptr ? readdir(entries) : nullptr) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            if (unlinkat(fd, e->d_name, 0) != 0)
                remove_tree(fd, e->d_name);
        }
        if (entries != nullptr)
            closedir(entries);
        else
            close(fd);
    }
    unlinkat(at, name, AT_REMOVEDIR);
}

/**
 * A chain of folders, each name 200 bytes long, under a folder: deeper than a path can name, so
 * it is made and removed by descriptors and chdir.
 */
class deep_folders
{
  public:
    explicit deep_folders(const std::string &under)
        : under_(::open(under.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~deep_folders()
    {
        remove_tree(under_, name().c_str());
        close(under_);
    }
    deep_folders(const deep_folders &) = delete;
    deep_folders &operator=(const deep_folders &) = delete;
    static std::string name() { return std::string(200, 'd'); }
    /** into - make (where missing) and enter levels more folders from the current one. */
    static void into(int levels)
    {
        for (int i = 0; i < levels; i++) {
            mkdir(name().c_str(), 0700);
            ASSERT_EQ(chdir(name().c_str()), 0);
        }
    }
    /** below - the relative path of a file levels folders below the current one. */
    static std::string below(int levels, const std::string &file)
    {
        std::string path;
        for (int i = 0; i < levels; i++)
            path += name() + "/";
        return path + file;
    }

  private:
    int under_;
};

// A relative path names the file it named when it was queued. The caller changes its directory
// right after the play call, while the request waits behind a clip: the file of the old
// directory plays, and one only the new directory holds is not found; the reports show the path
// as given. A directory removed before the call names no file. The directory and the path are
// looked up apart, so together they may be longer than PATH_MAX and still play; a directory
// whose own name is that long fails the load cleanly (-ENAMETOOLONG).
TEST_F(file_requests, a_relative_path_names_the_file_it_named_when_it_was_queued)
{
    watchdog dog("relative paths", 120s);
    const scratch_dir scratch;
    const cwd_guard back;
    const deep_folders deep(scratch.path());
    const bytes old_samples = pattern(4000);
    const bytes new_samples(4000, 0x33);
    ASSERT_EQ(mkdir(scratch.file("old").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(scratch.file("new").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(scratch.file("gone").c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(write_file(scratch.file("old/clip.wav"), make_wav(old_samples)));
    ASSERT_NO_FATAL_FAILURE(write_file(scratch.file("new/clip.wav"), make_wav(new_samples)));
    ASSERT_NO_FATAL_FAILURE(write_file(scratch.file("new/new_only.wav"), make_wav(new_samples)));
    // The current directory's name beyond 2.6 KiB; a file 1.8 KiB of path below it, and one in a
    // directory whose own name is beyond PATH_MAX.
    ASSERT_EQ(chdir(scratch.path().c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(deep_folders::into(13));
    ASSERT_NO_FATAL_FAILURE(deep_folders::into(9));
    ASSERT_NO_FATAL_FAILURE(write_file("clip.wav", make_wav(old_samples)));
    ASSERT_NO_FATAL_FAILURE(deep_folders::into(9));
    ASSERT_NO_FATAL_FAILURE(write_file("clip.wav", make_wav(old_samples)));
    const std::string long_path = deep_folders::below(9, "clip.wav");
    ASSERT_EQ(chdir(scratch.path().c_str()), 0);
    vdev::set_control("clock=1\n");

    const struct {
        const char *what;
        // Where it is queued: "" for 13 folders deep, "deeper" for 31 (beyond PATH_MAX).
        std::string queued_in;
        std::string path;
        heard end;
        std::string report; // the load's report, when it fails
    } cases[] = {
        {"the old directory's file", scratch.file("old"), "clip.wav",
         ended(TAZU_M_AUDIO_OUTCOME_PLAYED), ""},
        {"a file only the new directory holds", scratch.file("old"), "new_only.wav",
         ended(TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, -ENOENT), "failed to open file: new_only.wav\n"},
        {"a path through the parent", scratch.file("old"), "../old/clip.wav",
         ended(TAZU_M_AUDIO_OUTCOME_PLAYED), ""},
        {"a directory removed before the call", scratch.file("gone"), "clip.wav",
         ended(TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, -ENOENT), "failed to open file: clip.wav\n"},
        {"beyond PATH_MAX with its directory", "", long_path, ended(TAZU_M_AUDIO_OUTCOME_PLAYED),
         ""},
        {"a directory named beyond PATH_MAX", "deeper", "clip.wav",
         ended(TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, -ENAMETOOLONG), "failed to open file: clip.wav\n"},
    };
    const bytes lead = make_wav(pattern(16000 / 5 * 2)); // 0.2 s
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vdev::reset();
        vdev::set_control("clock=1\n");
        tazu_test::stderr_capture capture;
        const audio_play_request ahead = bytes_request(lead);
        ASSERT_EQ(tazu_m_audio_play(handle, &ahead), 0);
        if (c.queued_in.empty() || c.queued_in == "deeper") {
            ASSERT_EQ(chdir(scratch.path().c_str()), 0);
            ASSERT_NO_FATAL_FAILURE(deep_folders::into(c.queued_in.empty() ? 13 : 31));
        } else {
            ASSERT_EQ(chdir(c.queued_in.c_str()), 0);
        }
        if (c.queued_in == scratch.file("gone")) {
            ASSERT_EQ(rmdir(c.queued_in.c_str()), 0);
        }
        uint32_t id = 0;
        const audio_play_request request = file_request(c.path);
        ASSERT_EQ(tazu_m_audio_play_id(handle, &request, &id), 0);
        ASSERT_EQ(chdir(scratch.file("new").c_str()), 0);
        ASSERT_EQ(tazu_m_audio_wait_idle(handle, idle_ms), 0);
        const strings reports = reports_but_underruns(capture.stop());
        std::vector<heard> events;
        for (const tazu_m_audio_event &e : log_.take()) {
            if (e.id == id && e.kind == TAZU_M_AUDIO_EVENT_ENDED)
                events.push_back({e.kind, e.outcome, e.error});
        }
        EXPECT_EQ(events, std::vector<heard>{c.end});
        const std::vector<vdev::clip> clips = vdev::clips();
        if (c.report.empty()) {
            EXPECT_EQ(reports, strings{});
            ASSERT_EQ(clips.size(), 2u);
            EXPECT_EQ(mismatch(clips[1].data, 0, old_samples, 0, old_samples.size()), -1);
        } else {
            EXPECT_EQ(reports, load_refused(c.report));
            EXPECT_EQ(clips.size(), 1u);
        }
    }
}

// The injector on its own, called directly: which reads it fails or shortens, and which it leaves.
TEST(read_fault_injector, fails_or_shortens_the_chosen_reads_of_the_named_file_only)
{
    const scratch_dir scratch;
    const std::string target = scratch.file("target");
    const std::string other = scratch.file("other");
    const std::string link = scratch.file("link");
    ASSERT_NO_FATAL_FAILURE(write_file(target, pattern(1000)));
    ASSERT_NO_FATAL_FAILURE(write_file(other, pattern(1000)));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const int fd = open(target.c_str(), O_RDONLY);
    const int other_fd = open(other.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other_fd, 0);
    uint8_t buf[1000];
    {
        read_fault::scope fault({target, "EIO", 2, 2});
        EXPECT_EQ(read(fd, buf, 100), 100);
        errno = 0;
        EXPECT_EQ(pread(fd, buf, 100, 0), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(read(other_fd, buf, 100), 100); // another file: neither counted nor failed
        EXPECT_EQ(read(fd, buf, 100), -1);
        EXPECT_EQ(read(fd, buf, 100), 100); // past the two faulty reads
        EXPECT_EQ(read_fault::reads(), 4);
        EXPECT_EQ(read_fault::faults(), 2);
    }
    {
        read_fault::scope shortened({target, "short", 1, 0, 7});
        EXPECT_EQ(pread(fd, buf, 100, 0), 7);
        EXPECT_EQ(pread(fd, buf, 1, 0), 1); // a single byte cannot come back shorter
        FILE *f = fopen(target.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fread(buf, 1, 100, f), 7u);
        EXPECT_EQ(fread(buf, 4, 10, f), 1u); // whole items: 7 bytes make one
        EXPECT_FALSE(ferror(f));
        EXPECT_FALSE(feof(f));
        fclose(f);
        EXPECT_EQ(read_fault::faults(), 3);
    }
    {
        read_fault::scope through_link({link, "ENXIO", 1, 0});
        FILE *f = fopen(target.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        errno = 0;
        EXPECT_EQ(fread(buf, 1, 100, f), 0u);
        EXPECT_EQ(errno, ENXIO);
        EXPECT_TRUE(ferror(f));
        fclose(f);
        EXPECT_EQ(pread(fd, buf, 100, 0), -1);
    }
    EXPECT_EQ(pread(fd, buf, 100, 0), 100); // off once no path is named
    EXPECT_EQ(read_fault::reads(), 0);
    close(fd);
    close(other_fd);
}

// A read error of the file's own fails the load with the errno the read left, reported as a
// short read; the same file plays once the device under it recovers.
TEST_F(file_requests, a_read_error_ends_the_request_load_failed_with_its_errno)
{
    const scratch_dir scratch;
    const std::string path = scratch.file("clip.wav");
    for (size_t data : {small_data, large_data}) {
        SCOPED_TRACE(data);
        watchdog dog("a read error of a file of " + std::to_string(data) + " sample bytes", 120s);
        ASSERT_NO_FATAL_FAILURE(write_file(path, make_wav(pattern(data))));
        request_seen failed;
        {
            read_fault::scope fault({path, "EIO", 1, 0});
            failed = play_and_record(file_request(path));
            EXPECT_GE(read_fault::reads(), 1);
            EXPECT_GE(read_fault::faults(), 1);
        }
        EXPECT_EQ(failed.events,
                  (std::vector<heard>{ended(TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, -EIO)}));
        EXPECT_EQ(failed.reports, load_refused("failed to read entire file\n"));
        EXPECT_TRUE(failed.clips.empty());

        const request_seen recovered = play_and_record(file_request(path));
        EXPECT_EQ(recovered.events,
                  (std::vector<heard>{started(), ended(TAZU_M_AUDIO_OUTCOME_PLAYED)}));
        ASSERT_EQ(recovered.clips.size(), 1u);
        EXPECT_EQ(mismatch(recovered.clips[0].data, 0, pattern(data), 0, data), -1);
    }
}

// Files of more bytes than the signed 32-bit count of WAV bytes holds, or than 32 bits count at
// all (4 GiB wraps to a small size), made sparse. Their header declares an unbounded data chunk
// with samples behind it, and zeros (holes) to the end.
enum class huge_file {
    refused_as_too_large,  // "file too large", the request LOAD_FAILED, nothing read or played
    played_from_the_start, // the samples reach the device; the clip is cut once it has started
};
constexpr huge_file huge_file_expectation = huge_file::played_from_the_start;

TEST_F(file_requests, files_beyond_the_32_bit_byte_count)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "sparse files beyond 4 GiB are tried on amd64 only";
#else
    const scratch_dir scratch;
    const std::string path = scratch.file("huge.wav");
    bytes head = make_wav(pattern(64 * kib));
    std::copy_n(le32(0xFFFFFFFFu).begin(), 4, head.begin() + 4);
    std::copy_n(le32(0xFFFFFFFFu).begin(), 4, head.begin() + 40);
    const struct {
        const char *what;
        off_t size;
    } sizes[] = {
        {"INT32_MAX bytes", INT32_MAX},
        {"4 GiB", off_t{1} << 32},
        {"4 GiB and a header and some samples", (off_t{1} << 32) + 44 + 4000},
    };
    for (const auto &s : sizes) {
        SCOPED_TRACE(s.what);
        watchdog dog(std::string("a file of ") + s.what, 120s);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        const bool sparse = ftruncate(fd, s.size) == 0;
        close(fd);
        if (!sparse)
            GTEST_SKIP() << "the temporary folder holds no file of " << s.size << " bytes";

        if (huge_file_expectation == huge_file::refused_as_too_large) {
            read_fault::scope counted({path});
            const request_seen seen = play_and_record(file_request(path));
            EXPECT_EQ(read_fault::reads(), 0);
            EXPECT_EQ(seen.events,
                      (std::vector<heard>{ended(TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, -EFBIG)}));
            EXPECT_EQ(seen.reports, load_refused("file too large: " + path + "\n"));
            EXPECT_TRUE(seen.clips.empty());
        } else {
            vdev::reset();
            const audio_play_request request = file_request(path);
            tazu_test::stderr_capture capture;
            ASSERT_EQ(tazu_m_audio_play(handle, &request), 0);
            ASSERT_TRUE(log_.wait_for(TAZU_M_AUDIO_EVENT_STARTED, 60s));
            ASSERT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
            ASSERT_EQ(tazu_m_audio_wait_idle(handle, idle_ms), 0);
            EXPECT_EQ(reports_in(capture.stop()), strings{});
            std::vector<heard> events;
            for (const tazu_m_audio_event &e : log_.take())
                events.push_back({e.kind, e.outcome, e.error});
            EXPECT_EQ(events,
                      (std::vector<heard>{started(), ended(TAZU_M_AUDIO_OUTCOME_INTERRUPTED)}));
            const std::vector<vdev::clip> clips = vdev::clips();
            ASSERT_EQ(clips.size(), 1u);
            // The first chunk is whole before any interrupt can reach it.
            EXPECT_EQ(mismatch(clips[0].data, 0, head, 44, 2 * chunk_frames), -1);
        }
        unlink(path.c_str());
    }
#endif
}

// A file that fails while it plays: the clip ends where its bytes end, with one report of the
// playback naming the error, LOAD_FAILED carrying the errno; the next request plays. The stream
// reads the samples in blocks of 96 KiB, so the reads before the third block's are the file's
// first 4 KiB (one, which the header's walk and the header come from) and two blocks.
TEST_F(file_requests, a_file_that_fails_while_it_plays_ends_where_its_bytes_end)
{
    watchdog dog("a read error while a file plays", 120s);
    const scratch_dir scratch;
    const std::string path = scratch.file("clip.wav");
    const bytes samples = pattern(large_data);
    ASSERT_NO_FATAL_FAILURE(write_file(path, make_wav(samples)));
    request_seen failed;
    {
        read_fault::scope fault({path, "EIO", 4, 0});
        failed = play_and_record(file_request(path));
    }
    EXPECT_EQ(failed.events,
              (std::vector<heard>{started(), ended(TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, -EIO)}));
    EXPECT_EQ(failed.reports,
              strings{"alsa_play_sample|file read failed while playing: Input/output error\n"});
    ASSERT_EQ(failed.clips.size(), 1u);
    const vdev::clip &c = failed.clips[0];
    const size_t read = 2 * 98304;
    // What was read reached the device, and nothing after it but silence.
    EXPECT_EQ(mismatch(c.data, 0, samples, 0, read), -1);
    EXPECT_LT(c.data.size(), samples.size());
    EXPECT_TRUE(std::all_of(c.data.begin() + static_cast<long>(std::min(read, c.data.size())),
                            c.data.end(), [](uint8_t b) { return b == 0; }));

    const request_seen next = play_and_record(file_request(path));
    EXPECT_EQ(next.events, (std::vector<heard>{started(), ended(TAZU_M_AUDIO_OUTCOME_PLAYED)}));
}

// A file cut short, or replaced by a rename, while it plays on a device that plays in real
// time: the first ends where its bytes end (the file became shorter: -ENODATA); the second plays
// the file that was opened, whole.
TEST_F(file_requests, a_file_truncated_or_replaced_while_it_plays)
{
    watchdog dog("a file changed while it plays", 120s);
    vdev::set_control("clock=1\n");
    const scratch_dir scratch;
    const std::string path = scratch.file("clip.wav");
    const std::string other = scratch.file("other.wav");
    // 32-bit samples at 192 kHz: 2 MiB is under three seconds.
    const bytes samples = pattern(2 * mib);
    const bytes image = make_wav(samples, 32, 192000);
    const size_t cut_to = 1 * mib + 300 * kib;
    for (const bool truncate : {true, false}) {
        SCOPED_TRACE(truncate ? "truncated" : "replaced");
        ASSERT_NO_FATAL_FAILURE(write_file(path, image));
        ASSERT_NO_FATAL_FAILURE(write_file(other, make_wav(pattern(4000), 32, 192000)));
        vdev::reset();
        vdev::set_control("clock=1\n");
        const audio_play_request request = file_request(path);
        tazu_test::stderr_capture capture;
        ASSERT_EQ(tazu_m_audio_play(handle, &request), 0);
        ASSERT_TRUE(log_.wait_for(TAZU_M_AUDIO_EVENT_STARTED, 60s));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (truncate)
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut_to)), 0);
        else
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        ASSERT_EQ(tazu_m_audio_wait_idle(handle, idle_ms), 0);
        const strings reports = reports_but_underruns(capture.stop());
        std::vector<heard> events;
        for (const tazu_m_audio_event &e : log_.take())
            events.push_back({e.kind, e.outcome, e.error});
        const std::vector<vdev::clip> clips = vdev::clips();
        ASSERT_EQ(clips.size(), 1u);
        const size_t kept = truncate ? cut_to - 44 : samples.size();
        // The last 5 ms of what was read are faded out: heard as they were only up to there.
        const size_t fade = truncate ? 192 * 5 * 4 : 0;
        if (clips[0].underruns == 0) { // a starved device (an emulator) hears gaps instead
            EXPECT_EQ(mismatch(clips[0].heard, 0, samples, 0, kept - fade), -1);
        }
        if (truncate) {
            EXPECT_EQ(events, (std::vector<heard>{
                                  started(), ended(TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, -ENODATA)}));
            EXPECT_EQ(
                reports,
                strings{"alsa_play_sample|file read failed while playing: No data available\n"});
            if (clips[0].underruns == 0 && clips[0].heard.size() > kept) {
                EXPECT_TRUE(std::all_of(clips[0].heard.begin() + static_cast<long>(kept),
                                        clips[0].heard.end(), [](uint8_t b) { return b == 0; }));
            }
        } else {
            EXPECT_EQ(events, (std::vector<heard>{started(), ended(TAZU_M_AUDIO_OUTCOME_PLAYED)}));
            EXPECT_EQ(reports, strings{});
        }
    }
}

// A sparse file of 1.5 GiB, on every target (the 32-bit one's sizes included): its first ten
// seconds play in real time, as read, and an interrupt ends it cleanly.
TEST_F(file_requests, a_sparse_file_of_one_and_a_half_gib_plays_its_first_ten_seconds)
{
    watchdog dog("a 1.5 GiB file", 120s);
    const scratch_dir scratch;
    const std::string path = scratch.file("long.wav");
    const bytes head = make_wav(pattern(256 * kib));
    bytes image = head;
    const uint32_t data = 3u * 512 * mib;
    std::copy_n(le32(data + 36).begin(), 4, image.begin() + 4);
    std::copy_n(le32(data).begin(), 4, image.begin() + 40);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        const bool sparse = ftruncate(fd, static_cast<off_t>(data) + 44) == 0;
        close(fd);
        if (!sparse)
            GTEST_SKIP() << "the temporary folder holds no file of 1.5 GiB";
    }
    vdev::reset();
    vdev::set_control("clock=1\n");
    const audio_play_request request = file_request(path);
    tazu_test::stderr_capture capture;
    ASSERT_EQ(tazu_m_audio_play(handle, &request), 0);
    ASSERT_TRUE(log_.wait_for(TAZU_M_AUDIO_EVENT_STARTED, 60s));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ASSERT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
    ASSERT_EQ(tazu_m_audio_wait_idle(handle, idle_ms), 0);
    EXPECT_EQ(reports_but_underruns(capture.stop()), strings{});
    std::vector<heard> events;
    for (const tazu_m_audio_event &e : log_.take())
        events.push_back({e.kind, e.outcome, e.error});
    EXPECT_EQ(events, (std::vector<heard>{started(), ended(TAZU_M_AUDIO_OUTCOME_INTERRUPTED)}));
    const std::vector<vdev::clip> clips = vdev::clips();
    ASSERT_EQ(clips.size(), 1u);
    const vdev::clip &c = clips[0];
    // Ten seconds at 16 kHz, heard as read: the samples, then the file's holes (silence).
    EXPECT_GE(c.heard_frames, 16000u * 9);
    EXPECT_LT(c.heard_frames, 16000u * 30);
    EXPECT_EQ(mismatch(c.data, 0, head, 44, head.size() - 44), -1);
    EXPECT_TRUE(c.stop == "drop" || c.stop == "xrun") << c.stop;
}

} // namespace
