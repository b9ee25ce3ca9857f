// The virtual PCM driven through plain alsa-lib, the way the library drives a sound card:
// recordings, settled parameters, pacing and every fault knob.
#include "virtual_device.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

struct pcm_closer {
    void operator()(snd_pcm_t *pcm) const { snd_pcm_close(pcm); }
};
using pcm_ptr = std::unique_ptr<snd_pcm_t, pcm_closer>;

struct hw_closer {
    void operator()(snd_pcm_hw_params_t *p) const { snd_pcm_hw_params_free(p); }
};

constexpr snd_pcm_uframes_t period = 256;
constexpr snd_pcm_uframes_t buffer = 1024;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Opens the device blocking, as the library does; the error lands in *err.
pcm_ptr open_device(int *err)
{
    snd_pcm_t *pcm = nullptr;
    *err = snd_pcm_open(&pcm, vdev::device_name, SND_PCM_STREAM_PLAYBACK, 0);
    return pcm_ptr(*err < 0 ? nullptr : pcm);
}

// The library's configuration sequence: every restriction unchecked, only the install counts.
int configure(snd_pcm_t *pcm, snd_pcm_format_t format, unsigned channels, unsigned rate,
              snd_pcm_uframes_t period_size = period, snd_pcm_uframes_t buffer_size = buffer)
{
    snd_pcm_hw_params_t *raw = nullptr;
    if (snd_pcm_hw_params_malloc(&raw) < 0)
        return -ENOMEM;
    std::unique_ptr<snd_pcm_hw_params_t, hw_closer> hw(raw);
    snd_pcm_hw_params_any(pcm, raw);
    snd_pcm_hw_params_set_access(pcm, raw, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm, raw, format);
    snd_pcm_hw_params_set_channels(pcm, raw, channels);
    snd_pcm_hw_params_set_rate(pcm, raw, rate, 0);
    snd_pcm_hw_params_set_period_size(pcm, raw, period_size, 0);
    snd_pcm_hw_params_set_buffer_size(pcm, raw, buffer_size);
    return snd_pcm_hw_params(pcm, raw);
}

// Bytes that differ from frame to frame and from clip to clip.
std::vector<uint8_t> pattern(size_t bytes, unsigned seed)
{
    std::vector<uint8_t> v(bytes);
    uint32_t x = 2463534242u ^ seed;
    for (uint8_t &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

// A fresh device per test, and the open-and-configure step every clip starts with.
class pcm_test : public vdev::fixture
{
  protected:
    // Opens the device into `pcm` and configures it as the library does; a failed step fails
    // the test (wrap the call in ASSERT_NO_FATAL_FAILURE to stop there).
    void open_configured(snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE, unsigned channels = 1,
                         unsigned rate = 16000)
    {
        int err = 0;
        pcm = open_device(&err);
        ASSERT_EQ(err, 0) << snd_strerror(err);
        ASSERT_EQ(configure(pcm.get(), format, channels, rate), 0);
    }

    // Closes the device, which ends clip `n`, and waits for its recording.
    std::optional<vdev::clip> close_and_wait(int n)
    {
        pcm.reset();
        return vdev::wait_clip(n);
    }

    // Plays 0.512 s (eight buffers of 1024 frames at 16 kHz); the seconds from the first write
    // to the end of the drain.
    double play_timed_clip()
    {
        open_configured();
        if (!pcm)
            return 0;
        std::vector<uint8_t> chunk = pattern(buffer * 2, 7);
        auto start = clock_type::now();
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(snd_pcm_writei(pcm.get(), chunk.data(), buffer), (snd_pcm_sframes_t)buffer);
        EXPECT_EQ(snd_pcm_drain(pcm.get()), 0);
        double total = seconds_since(start);
        pcm.reset();
        return total;
    }

    pcm_ptr pcm;
};

struct format_case {
    snd_pcm_format_t format;
    unsigned channels;
    unsigned rate;
    unsigned wav_tag;
    unsigned wav_bits;
};

// Each format is recorded bit for bit, with the parameters the device settled, whole writes
// of the asked size and a WAV header a player reads back (24 bits in 4 bytes is extensible).
TEST_F(pcm_test, RecordsEveryFormatBitExact)
{
    const format_case cases[] = {
        {SND_PCM_FORMAT_U8, 1, 8000, 1, 8},
        {SND_PCM_FORMAT_S16_LE, 1, 16000, 1, 16},
        {SND_PCM_FORMAT_S16_LE, 2, 44100, 1, 16},
        {SND_PCM_FORMAT_S24_3LE, 1, 48000, 1, 24},
        {SND_PCM_FORMAT_S24_LE, 1, 22050, 0xFFFE, 32},
        {SND_PCM_FORMAT_S32_LE, 2, 192000, 1, 32},
        {SND_PCM_FORMAT_FLOAT_LE, 1, 16000, 3, 32},
        {SND_PCM_FORMAT_FLOAT64_LE, 1, 16000, 3, 64},
        {SND_PCM_FORMAT_MU_LAW, 1, 8000, 7, 8},
        {SND_PCM_FORMAT_A_LAW, 1, 8000, 6, 8},
    };
    int n = 0;
    for (const format_case &fc : cases) {
        SCOPED_TRACE(snd_pcm_format_name(fc.format) + std::string(" x") +
                     std::to_string(fc.channels));
        ASSERT_NO_FATAL_FAILURE(open_configured(fc.format, fc.channels, fc.rate));
        size_t frame_bytes =
            static_cast<size_t>(snd_pcm_format_physical_width(fc.format)) / 8 * fc.channels;
        // Three writes, the last one short of a whole buffer.
        std::vector<uint8_t> sent = pattern(frame_bytes * (2 * buffer + 100) + 0, ++n);
        const snd_pcm_uframes_t sizes[] = {buffer, buffer, 100};
        size_t at = 0;
        for (snd_pcm_uframes_t frames : sizes) {
            ASSERT_EQ(snd_pcm_writei(pcm.get(), sent.data() + at, frames),
                      static_cast<snd_pcm_sframes_t>(frames));
            at += frames * frame_bytes;
        }
        ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);

        auto c = close_and_wait(n);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->hw_params, 1);
        EXPECT_EQ(c->format, snd_pcm_format_name(fc.format));
        EXPECT_EQ(c->access, "RW_INTERLEAVED");
        EXPECT_EQ(c->rate, fc.rate);
        EXPECT_EQ(c->channels, fc.channels);
        EXPECT_EQ(c->period_size, period);
        EXPECT_EQ(c->buffer_size, buffer);
        EXPECT_EQ(c->writes, 3);
        EXPECT_EQ(c->frames, 2 * buffer + 100);
        EXPECT_EQ(c->write_sizes, (std::vector<unsigned long>{buffer, buffer, 100}));
        EXPECT_TRUE(c->drained);
        EXPECT_EQ(c->xruns, 0);
        EXPECT_GT(c->first_frame_ns, 0);
        EXPECT_GE(c->close_ns, c->first_frame_ns);
        EXPECT_TRUE(c->unknown_keys.empty());
        ASSERT_TRUE(c->wav_ok);
        EXPECT_EQ(c->wav_format_tag, fc.wav_tag);
        EXPECT_EQ(c->wav_channels, fc.channels);
        EXPECT_EQ(c->wav_rate, fc.rate);
        EXPECT_EQ(c->wav_bits, fc.wav_bits);
        EXPECT_TRUE(c->data == sent)
            << "recorded " << c->data.size() << " bytes of " << sent.size();
    }
    EXPECT_EQ(vdev::clips().size(), std::size(cases));
}

// A clip that is opened and closed without a frame still leaves a complete, empty recording.
TEST_F(pcm_test, ClipWithoutFramesIsRecordedEmpty)
{
    ASSERT_NO_FATAL_FAILURE(open_configured());
    auto c = close_and_wait(1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->writes, 0);
    EXPECT_EQ(c->first_frame_ns, 0);
    EXPECT_FALSE(c->drained);
    ASSERT_TRUE(c->wav_ok);
    EXPECT_TRUE(c->data.empty());
    EXPECT_EQ(c->wav_rate, 16000u);
}

// Paced, the device plays in real time: the writes hold the caller for seven buffers (the
// first one fills the empty ring at once) and the drain for the last one, so the clip lasts
// its full 0.512 s. Unpaced, everything is consumed at once. The paced bounds are lower bounds
// only; a loaded machine makes them longer, never shorter.
TEST_F(pcm_test, PacingPlaysInRealTime)
{
    vdev::set_control("pace=1\n");
    double paced = play_timed_clip();
    EXPECT_GE(paced, 0.5);
    EXPECT_LT(paced, 10.0);

    vdev::set_control("pace=0\n");
    double unpaced = play_timed_clip();
    EXPECT_LT(unpaced, 0.3);

    auto c = vdev::wait_clip(1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->fields["pace"], "1");
    EXPECT_GE(c->close_ns - c->first_frame_ns, 500000000LL);
}

// Open and install failures carry the asked error; a failed open leaves no clip behind.
TEST_F(pcm_test, OpenAndHwParamsFaults)
{
    const struct {
        const char *control;
        int open_result;
        int hw_result;
    } cases[] = {
        {"open_fail=1\n", -ENODEV, 0},
        {"open_fail=EBUSY\n", -EBUSY, 0},
        {"hw_params_fail=1\n", 0, -EINVAL},
        {"hw_params_fail=EIO\n", 0, -EIO},
    };
    int clips = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.control);
        vdev::set_control(tc.control);
        int err = 0;
        pcm = open_device(&err);
        EXPECT_EQ(err, tc.open_result);
        if (!pcm)
            continue;
        EXPECT_EQ(configure(pcm.get(), SND_PCM_FORMAT_S16_LE, 1, 16000), tc.hw_result);
        auto c = close_and_wait(++clips);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->hw_params, 0);
        EXPECT_EQ(c->format, "");
    }
    EXPECT_EQ(vdev::clips().size(), static_cast<size_t>(clips));
}

// Offering only some values makes ALSA settle another one than asked, and the clip says so.
TEST_F(pcm_test, RestrictedOffersSettleOtherValues)
{
    const struct {
        const char *control;
        const char *format;
        unsigned channels;
        unsigned rate;
    } cases[] = {
        {"rates=48000\n", "S16_LE", 1, 48000},
        {"channels=2\n", "S16_LE", 2, 16000},
        {"formats=S32_LE\n", "S32_LE", 1, 16000},
        {"rates=8000,44100\nchannels=1,2\n", "S16_LE", 1, 8000},
    };
    int n = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.control);
        vdev::set_control(tc.control);
        ASSERT_NO_FATAL_FAILURE(open_configured());
        auto c = close_and_wait(++n);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->format, tc.format);
        EXPECT_EQ(c->channels, tc.channels);
        EXPECT_EQ(c->rate, tc.rate);
    }
}

// An injected underrun is a real XRUN: every write fails with -EPIPE until snd_pcm_prepare.
TEST_F(pcm_test, UnderrunHoldsXrunStateUntilPrepare)
{
    vdev::set_control("write_fault=epipe\nwrite_fault_at=2\n");
    ASSERT_NO_FATAL_FAILURE(open_configured());
    std::vector<uint8_t> chunk = pattern(buffer * 2, 3);
    EXPECT_EQ(snd_pcm_writei(pcm.get(), chunk.data(), buffer), (snd_pcm_sframes_t)buffer);
    EXPECT_EQ(snd_pcm_writei(pcm.get(), chunk.data(), buffer), -EPIPE);
    EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_XRUN);
    EXPECT_EQ(snd_pcm_writei(pcm.get(), chunk.data(), buffer), -EPIPE);
    EXPECT_EQ(snd_pcm_wait(pcm.get(), 100), -EPIPE);
    ASSERT_EQ(snd_pcm_prepare(pcm.get()), 0);
    EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_PREPARED);
    EXPECT_EQ(snd_pcm_writei(pcm.get(), chunk.data(), buffer), (snd_pcm_sframes_t)buffer);
    EXPECT_EQ(snd_pcm_drain(pcm.get()), 0);
    auto c = close_and_wait(1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->xruns, 1);
    EXPECT_EQ(c->writes, 3); // the write refused by alsa-lib in XRUN never reached the device
    EXPECT_EQ(c->frames, 2 * buffer);
    EXPECT_EQ(c->prepares, 2); // the one inside snd_pcm_hw_params, and ours
    EXPECT_TRUE(c->drained);
}

// Write faults by number, kind and run length, as the library's write loop meets them: it
// prepares after -EPIPE and goes on after everything else.
TEST_F(pcm_test, WriteFaultsFollowTheWriteCount)
{
    constexpr long B = static_cast<long>(buffer);
    const struct {
        const char *control;
        std::vector<long> results; // of five writes of a whole buffer
    } cases[] = {
        {"write_fault=epipe\nwrite_fault_at=2\n", {B, -EPIPE, B, B, B}},
        {"write_fault=eio\nwrite_fault_count=2\n", {-EIO, -EIO, B, B, B}},
        {"write_fault=eagain\nwrite_fault_at=3\n", {B, B, -EAGAIN, B, B}},
        {"write_fault=short\nwrite_fault_at=2\nshort_frames=100\n", {B, 100, B, B, B}},
        {"write_fault=short\nwrite_fault_count=0\n", {B / 2, B / 2, B / 2, B / 2, B / 2}},
        {"write_fault=short\nshort_frames=5000\n", {B - 1, B, B, B, B}},
        {"write_fault=eio\nwrite_fault_at=4\nwrite_fault_count=0\n", {B, B, B, -EIO, -EIO}},
        {"write_fault=epipe\nwrite_fault_at=1\nwrite_fault_count=0\n",
         {-EPIPE, -EPIPE, -EPIPE, -EPIPE, -EPIPE}},
    };
    int n = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.control);
        vdev::set_control(tc.control);
        ASSERT_NO_FATAL_FAILURE(open_configured());
        std::vector<uint8_t> expected;
        unsigned long long accepted = 0;
        long xruns = 0;
        for (size_t i = 0; i < tc.results.size(); i++) {
            std::vector<uint8_t> chunk = pattern(buffer * 2, static_cast<unsigned>(100 + i));
            snd_pcm_sframes_t w = snd_pcm_writei(pcm.get(), chunk.data(), buffer);
            EXPECT_EQ(w, tc.results[i]) << "write " << i + 1;
            if (w > 0) {
                expected.insert(expected.end(), chunk.begin(), chunk.begin() + 2 * w);
                accepted += static_cast<unsigned long long>(w);
            }
            if (w == -EPIPE) {
                xruns++;
                snd_pcm_prepare(pcm.get());
            }
        }
        snd_pcm_drain(pcm.get());
        auto c = close_and_wait(++n);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->writes, static_cast<long>(tc.results.size()));
        EXPECT_EQ(c->write_sizes, std::vector<unsigned long>(tc.results.size(), buffer));
        EXPECT_EQ(c->frames, accepted);
        EXPECT_EQ(c->xruns, xruns);
        EXPECT_TRUE(c->data == expected);
    }
}

// A failing drain reports its error, and the clip still records that drain was asked for.
TEST_F(pcm_test, DrainFault)
{
    vdev::set_control("drain_fail=1\n");
    ASSERT_NO_FATAL_FAILURE(open_configured());
    std::vector<uint8_t> chunk = pattern(buffer * 2, 9);
    EXPECT_EQ(snd_pcm_writei(pcm.get(), chunk.data(), buffer), (snd_pcm_sframes_t)buffer);
    EXPECT_EQ(snd_pcm_drain(pcm.get()), -EIO);
    auto c = close_and_wait(1);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->drained);
    EXPECT_EQ(c->frames, buffer);
}

// Settings it does not know are listed in the clip's report rather than silently lost.
TEST_F(pcm_test, UnknownSettingsAreReported)
{
    // Written directly: vdev::set_control would fail the test on the unknown key.
    FILE *f = std::fopen((vdev::dir() + "/control").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("pase=1\nrates=abc\n", f);
    std::fclose(f);
    int err = 0;
    pcm = open_device(&err);
    ASSERT_EQ(err, 0);
    auto c = close_and_wait(1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->unknown_keys, (std::vector<std::string>{"pase", "rates"}));
}

} // namespace
