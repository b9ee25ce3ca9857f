// A device that stops taking frames, or takes them one at a time: the clip must neither hang the
// worker nor lose frames, and the device must be free for the next clip.
#include "device_fixture.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

using strings = std::vector<std::string>;

namespace
{

class device_stall : public device_test
{
};

TEST_F(device_stall, a_device_without_progress_ends_the_clip_and_a_trickling_one_loses_nothing)
{
    const std::vector<uint8_t> samples = pattern(3 * 2048); // three chunks of 1024 frames
    struct {
        const char *control;
        strings reports;
        bool complete;
    } cases[] = {
        // Every write answers -EAGAIN: after a bounded number of waits the write counts as
        // failed, and the clip ends with a drain like any other write error.
        {"write_fault=eagain\nwrite_fault_count=0\n", {"snd pcm write error: -11\n"}, false},
        // Every write takes a single frame: each chunk is finished in 1024 writes.
        {"write_fault=short\nwrite_fault_count=0\nshort_frames=1\n", {}, true},
    };
    open();
    for (auto &c : cases) {
        vdev::reset();
        vdev::set_control(c.control);
        EXPECT_EQ(play_and_wait(make_wav(samples)), c.reports) << c.control;
        std::vector<vdev::clip> clips = vdev::clips();
        ASSERT_EQ(clips.size(), 1u) << c.control;
        EXPECT_EQ(clips[0].data == samples, c.complete) << c.control;
        EXPECT_TRUE(clips[0].drained) << c.control;
        if (c.complete) {
            EXPECT_EQ(clips[0].writes, 3 * 1024) << c.control;
        }

        vdev::reset();
        EXPECT_EQ(play_and_wait(make_wav(samples)), strings{}) << c.control;
        auto next = vdev::wait_clip(1);
        ASSERT_TRUE(next) << c.control;
        EXPECT_EQ(next->data, samples) << c.control;
    }
}

} // namespace
