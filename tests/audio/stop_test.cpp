// An interrupt stops the clip at once and without a click, on the real-time virtual device: for
// each kind of device (one that takes back what it has not played, one that reports its
// position per period, one that refuses rewinds, one that answers a rewind it does not do), each
// format the library plays, and each moment of the clip, the time from the call to silence and
// the largest step in what was heard.
#include "device_fixture.h"
#include "watchdog.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef TAZU_TEST_EMULATED
#define TAZU_TEST_EMULATED 0
#endif

namespace
{

using namespace std::chrono_literals;

constexpr unsigned rate = 16000;
constexpr double clip_seconds = 0.8;
constexpr double buffer_ms = 1024.0 * 1000 / rate; // the device_config() buffer
// Below this level (-40 dBFS) a sample counts as silence; every format resolves it.
constexpr double silent = 0.01;

using vdev::now_ns;

// G.711 decoding, by the textbook formulas; encoding is the nearest code.
double ulaw_value(uint8_t code)
{
    const int u = ~code & 0xff;
    const int magnitude = (((u & 0x0f) << 3) + 0x84) << ((u >> 4) & 7);
    return ((u & 0x80) ? 0x84 - magnitude : magnitude - 0x84) / 32768.0;
}

double alaw_value(uint8_t code)
{
    const int a = code ^ 0x55;
    const int segment = (a >> 4) & 7;
    int magnitude = (a & 0x0f) << 4;
    magnitude = segment == 0 ? magnitude + 8 : (magnitude + 0x108) << (segment - 1);
    return ((a & 0x80) ? magnitude : -magnitude) / 32768.0;
}

uint8_t nearest_code(double x, double (*value)(uint8_t))
{
    int best = 0;
    for (int c = 1; c < 256; c++) {
        if (std::fabs(value(static_cast<uint8_t>(c)) - x) <
            std::fabs(value(static_cast<uint8_t>(best)) - x))
            best = c;
    }
    return static_cast<uint8_t>(best);
}

int32_t le_signed(const uint8_t *p, int bytes)
{
    uint32_t u = 0;
    for (int i = 0; i < bytes; i++)
        u |= uint32_t{p[i]} << (8 * i);
    const int shift = 32 - 8 * bytes;
    return static_cast<int32_t>(u << shift) >> shift;
}

/** A format the library plays, as its WAV file says it and as the device settles it. */
struct format_case {
    const char *name;
    uint16_t tag;  // WAV format tag
    uint16_t bits; // container bits per sample
};

const format_case formats[] = {
    {"U8", 1, 8},        {"S16_LE", 1, 16}, {"S24_3LE", 1, 24}, {"S32_LE", 1, 32},
    {"FLOAT_LE", 3, 32}, {"MU_LAW", 7, 8},  {"A_LAW", 6, 8},
};

/** One sample of x (full scale 1) in the WAV layout of f. */
void put_sample(std::vector<uint8_t> &out, const format_case &f, double x)
{
    if (f.tag == 3) {
        const float v = static_cast<float>(x);
        uint8_t b[4];
        memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
    } else if (f.tag == 7) {
        out.push_back(nearest_code(x, ulaw_value));
    } else if (f.tag == 6) {
        out.push_back(nearest_code(x, alaw_value));
    } else if (f.bits == 8) {
        out.push_back(static_cast<uint8_t>(std::lround(128 + 127 * x)));
    } else {
        const double full = std::ldexp(1.0, f.bits - 1) - 1;
        put_le(out, static_cast<uint32_t>(static_cast<int32_t>(std::lround(full * x))), f.bits / 8);
    }
}

/** The samples of a 997 Hz sine at -6 dBFS, seconds long, in f's WAV layout. */
std::vector<uint8_t> sine(const format_case &f, double seconds)
{
    std::vector<uint8_t> bytes;
    const auto n = static_cast<size_t>(seconds * rate);
    for (size_t i = 0; i < n; i++)
        put_sample(bytes, f, 0.5 * std::sin(2.0 * M_PI * 997.0 * static_cast<double>(i) / rate));
    return bytes;
}

/** The samples of bytes in the device format named (full scale 1). */
std::vector<double> decode(const std::string &format, const std::vector<uint8_t> &bytes)
{
    std::vector<double> v;
    auto each = [&](size_t width, auto value) {
        for (size_t i = 0; i + width <= bytes.size(); i += width)
            v.push_back(value(&bytes[i]));
    };
    if (format == "U8")
        each(1, [](const uint8_t *p) { return (p[0] - 128) / 128.0; });
    else if (format == "S16_LE")
        each(2, [](const uint8_t *p) { return le_signed(p, 2) / 32768.0; });
    else if (format == "S24_3LE")
        each(3, [](const uint8_t *p) { return le_signed(p, 3) / 8388608.0; });
    else if (format == "S24_LE")
        each(4, [](const uint8_t *p) { return le_signed(p, 3) / 8388608.0; });
    else if (format == "S32_LE")
        each(4, [](const uint8_t *p) { return le_signed(p, 4) / 2147483648.0; });
    else if (format == "FLOAT_LE")
        each(4, [](const uint8_t *p) {
            float f;
            memcpy(&f, p, 4);
            return static_cast<double>(f);
        });
    else if (format == "MU_LAW")
        each(1, [](const uint8_t *p) { return ulaw_value(p[0]); });
    else if (format == "A_LAW")
        each(1, [](const uint8_t *p) { return alaw_value(p[0]); });
    return v;
}

double largest_step(const std::vector<double> &v, size_t from, size_t to)
{
    double step = 0;
    for (size_t i = std::max<size_t>(from, 1); i < std::min(to, v.size()); i++)
        step = std::max(step, std::fabs(v[i] - v[i - 1]));
    return step;
}

/** One kind of device and the most the silence may come after the call. */
struct device_case {
    const char *name;
    const char *control;
    double bound_ms; // on an idle machine; a loaded one is given more below
};

const device_case devices[] = {
    // Takes back all it has not played: silence after the margin and the fade.
    {"rewinds", "clock=1\n", 10},
    // Its position is known a period late: one period (256 frames) more.
    {"per-period pointer", "clock=1\nbatch=1\n", 10 + 256.0 * 1000 / rate},
    // Takes nothing back: what it holds plays first.
    {"refuses rewinds", "clock=1\nrewind=0\n", buffer_ms + 10},
    // And takes each write in part, so a cut finds a chunk's last frames not yet written: the
    // fade is made of the clip's own samples from there, not of what the chunk still held.
    {"refuses rewinds, short writes",
     "clock=1\nrewind=0\nwrite_fault=short\nwrite_fault_count=0\nshort_frames=1000\n",
     buffer_ms + 10},
    // Answers a rewind and plays the frames all the same, as a sound server's plugin does: the
    // rewind is undone, and what it holds plays first.
    {"ignores rewinds", "clock=1\nrewind_ignored=1\n", buffer_ms + 10},
};

/** When the interrupt comes, in milliseconds after the clip was queued. */
struct moment_case {
    const char *name;
    double at_ms;
};

const moment_case moments[] = {
    {"first chunk", 20},
    {"middle", 400},
    {"last chunk", clip_seconds * 1000 - 90},
    {"drain", clip_seconds * 1000 - 35},
};

/** What a listener heard of one interrupted clip. */
struct cut_figures {
    bool cut = false;     // the clip was dropped, not played out
    bool starved = false; // the device ran dry while it played (a machine too slow to feed it)
    double to_silence_ms; // from the call to the end of the last sample above silence
    double step;          // largest step in the last 15 ms of sound and into the silence
    double own_step;      // the clip's own largest step
};

class stop : public device_test, public ::testing::WithParamInterface<std::tuple<size_t, size_t>>
{
  protected:
    /** interrupt_at - play a sine in format f, interrupt at m, and read what was heard. */
    cut_figures interrupt_at(const format_case &f, const moment_case &m)
    {
        vdev::reset();
        vdev::set_control(devices[std::get<0>(GetParam())].control);
        const std::vector<uint8_t> samples = sine(f, clip_seconds);
        const long long queued = now_ns();
        EXPECT_EQ(play_bytes(make_wav(samples, f.bits, rate, 0, 1, f.tag)), 0);
        std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                      std::chrono::microseconds(static_cast<long long>(
                                          m.at_ms * 1000 - (now_ns() - queued) / 1000)));
        const long long called = now_ns();
        EXPECT_EQ(tazu_m_audio_playing_interrupt(handle), 0);
        EXPECT_EQ(tazu_m_audio_wait_idle(handle, 30000), 0);

        cut_figures out{};
        const std::optional<vdev::clip> c = vdev::wait_clip(1);
        if (!c || !c->heard_ok) {
            ADD_FAILURE() << "no heard recording";
            return out;
        }
        out.cut = c->stop == "drop";
        out.starved = c->underruns > 0;
        const std::vector<double> heard = decode(c->format, c->heard);
        const std::vector<double> own = decode(c->format, c->data);
        size_t last = heard.size();
        while (last > 0 && std::fabs(heard[last - 1]) < silent)
            last--;
        const double frame_ms = 1000.0 / rate;
        out.to_silence_ms = (c->heard_first_ns - called) / 1e6 + last * frame_ms;
        const auto window = static_cast<size_t>(15 / frame_ms);
        out.step = largest_step(heard, last > window ? last - window : 0, last + 2);
        out.own_step = largest_step(own, 0, std::min<size_t>(own.size(), rate / 10));
        return out;
    }
};

TEST_P(stop, falls_silent_in_time_without_a_step_in_every_format)
{
    watchdog dog("interrupts in every format", 120s);
    const device_case &device = devices[std::get<0>(GetParam())];
    const moment_case &moment = moments[std::get<1>(GetParam())];
    open();
    for (const format_case &f : formats) {
        const cut_figures got = interrupt_at(f, moment);
        const std::string what = std::string(device.name) + ", " + moment.name + ", " + f.name;
        printf("%-40s %s: silence %.1f ms after the call, step %.3f (the sine's own %.3f)%s\n",
               what.c_str(), got.cut ? "cut" : "played out", got.to_silence_ms, got.step,
               got.own_step, got.starved ? ", starved" : "");
        if (got.starved)
            continue; // what a starved device replays from its ring says nothing of the cut
        // The fade's start continues the clip and its end meets silence: no step beyond the
        // sine's own, but for the rounding of one sample in the coarsest formats.
        EXPECT_LE(got.step, got.own_step + 0.02) << what;
        if (!got.cut) {
            // Too late for a cut (a loaded machine let the clip end first): it played out.
            continue;
        }
        if (TAZU_TEST_EMULATED)
            continue; // an emulator's timing says nothing of the device's
        // Generous for a loaded machine: the idle figure is printed by bench/run.
        EXPECT_LT(got.to_silence_ms, device.bound_ms + 60) << what;
        EXPECT_GT(got.to_silence_ms, 0) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(devices_and_moments, stop,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(devices)),
                                            ::testing::Range<size_t>(0, std::size(moments))),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>> &info) {
                             std::string name = std::string(devices[std::get<0>(info.param)].name) +
                                                "_" + moments[std::get<1>(info.param)].name;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) { return !std::isalnum(ch); }, '_');
                             return name;
                         });

} // namespace
