// The virtual mixer driven through alsa-lib's simple mixer, in the library's call order:
// open, attach, register, load, find "Playback Master", read the range, set channel 0, close.
#include "virtual_device.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct mixer_closer {
    void operator()(snd_mixer_t *m) const { snd_mixer_close(m); }
};
using mixer_ptr = std::unique_ptr<snd_mixer_t, mixer_closer>;

// A loaded simple mixer on the device, and the step that failed (0 when none did).
struct loaded_mixer {
    mixer_ptr mixer;
    int attach_err = 0;
    int load_err = 0;
    snd_mixer_elem_t *master = nullptr;
};

loaded_mixer open_mixer()
{
    loaded_mixer m;
    snd_mixer_t *raw = nullptr;
    if (snd_mixer_open(&raw, 0) < 0)
        return m;
    m.mixer.reset(raw);
    m.attach_err = snd_mixer_attach(raw, vdev::device_name);
    if (m.attach_err < 0)
        return m;
    EXPECT_EQ(snd_mixer_selem_register(raw, nullptr, nullptr), 0);
    m.load_err = snd_mixer_load(raw);
    if (m.load_err < 0)
        return m;
    snd_mixer_selem_id_t *sid = nullptr;
    snd_mixer_selem_id_alloca(&sid);
    snd_mixer_selem_id_set_name(sid, "Playback Master");
    snd_mixer_selem_id_set_index(sid, 0);
    m.master = snd_mixer_find_selem(raw, sid);
    return m;
}

// Raw value of one channel as a fresh mixer sees it; LONG_MIN when it cannot be read.
long read_channel(snd_mixer_selem_channel_id_t channel)
{
    loaded_mixer m = open_mixer();
    long v = LONG_MIN;
    if (!m.master || snd_mixer_selem_get_playback_volume(m.master, channel, &v) < 0)
        return LONG_MIN;
    return v;
}

class mixer_test : public vdev::fixture
{
};

// The element has the configured raw range and channel count; a write of channel 0 reaches
// the state file and the next mixer; alsa-lib drops a value out of range without an error.
TEST_F(mixer_test, RangeChannelsAndWrites)
{
    const struct {
        const char *control;
        long min, max;
        unsigned channels;
    } cases[] = {
        {"", 0, 255, 1},
        {"mixer_max=63\n", 0, 63, 1},
        {"mixer_min=-10\nmixer_max=30\n", -10, 30, 1},
        {"mixer_channels=2\n", 0, 255, 2},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.control);
        vdev::reset();
        vdev::set_control(tc.control);
        {
            loaded_mixer m = open_mixer();
            ASSERT_EQ(m.attach_err, 0);
            ASSERT_EQ(m.load_err, 0);
            ASSERT_NE(m.master, nullptr);
            EXPECT_TRUE(snd_mixer_selem_has_playback_volume(m.master));
            long min = 1, max = 0;
            EXPECT_EQ(snd_mixer_selem_get_playback_volume_range(m.master, &min, &max), 0);
            EXPECT_EQ(min, tc.min);
            EXPECT_EQ(max, tc.max);
            EXPECT_EQ(snd_mixer_selem_is_playback_mono(m.master), tc.channels == 1);
            EXPECT_EQ(vdev::mixer_values(), std::vector<long>(tc.channels, tc.min));
            long mid = tc.min + (tc.max - tc.min) / 2;
            EXPECT_EQ(snd_mixer_selem_set_playback_volume(m.master, SND_MIXER_SCHN_FRONT_LEFT, mid),
                      0);
            EXPECT_EQ(snd_mixer_selem_set_playback_volume(m.master, SND_MIXER_SCHN_FRONT_LEFT,
                                                          tc.max + 1),
                      0);
            std::vector<long> expected(tc.channels, tc.min);
            expected[0] = mid;
            EXPECT_EQ(vdev::mixer_values(), expected);
        }
        EXPECT_EQ(read_channel(SND_MIXER_SCHN_FRONT_LEFT), tc.min + (tc.max - tc.min) / 2);
    }
}

// Values outlast the mixer handle, and writing channel 0 of a stereo element leaves the
// other channel as it was.
TEST_F(mixer_test, ValuesPersistAcrossOpenAndClose)
{
    vdev::set_control("mixer_channels=2\nmixer_init=10,20\n");
    {
        loaded_mixer m = open_mixer();
        ASSERT_NE(m.master, nullptr);
        long v = 0;
        EXPECT_EQ(snd_mixer_selem_get_playback_volume(m.master, SND_MIXER_SCHN_FRONT_RIGHT, &v), 0);
        EXPECT_EQ(v, 20);
        EXPECT_EQ(snd_mixer_selem_set_playback_volume(m.master, SND_MIXER_SCHN_FRONT_LEFT, 200), 0);
    }
    EXPECT_EQ(vdev::mixer_values(), (std::vector<long>{200, 20}));
    EXPECT_EQ(read_channel(SND_MIXER_SCHN_FRONT_LEFT), 200);
    EXPECT_EQ(read_channel(SND_MIXER_SCHN_FRONT_RIGHT), 20);

    // A state written by the test is what the next mixer starts from.
    vdev::set_mixer_values({7, 8});
    EXPECT_EQ(read_channel(SND_MIXER_SCHN_FRONT_LEFT), 7);
    EXPECT_EQ(read_channel(SND_MIXER_SCHN_FRONT_RIGHT), 8);
}

// A stored value outside a range changed later is brought into it.
TEST_F(mixer_test, StoredValuesFollowRangeChanges)
{
    vdev::set_mixer_values({200});
    vdev::set_control("mixer_max=63\n");
    EXPECT_EQ(read_channel(SND_MIXER_SCHN_FRONT_LEFT), 63);
}

// The failure knobs: no element, a refused write (values unchanged), a refused attach.
TEST_F(mixer_test, FaultKnobs)
{
    vdev::set_control("mixer_absent=1\n");
    {
        loaded_mixer m = open_mixer();
        EXPECT_EQ(m.attach_err, 0);
        EXPECT_EQ(m.load_err, 0);
        EXPECT_EQ(m.master, nullptr);
    }

    vdev::set_mixer_values({5});
    vdev::set_control("mixer_fail_write=1\n");
    {
        loaded_mixer m = open_mixer();
        ASSERT_NE(m.master, nullptr);
        EXPECT_EQ(snd_mixer_selem_set_playback_volume(m.master, SND_MIXER_SCHN_FRONT_LEFT, 100),
                  -EIO);
    }
    EXPECT_EQ(vdev::mixer_values(), std::vector<long>{5});

    vdev::set_control("mixer_open_fail=1\n");
    EXPECT_EQ(open_mixer().attach_err, -ENODEV);
    vdev::set_control("mixer_open_fail=EBUSY\n");
    EXPECT_EQ(open_mixer().attach_err, -EBUSY);
}

} // namespace
