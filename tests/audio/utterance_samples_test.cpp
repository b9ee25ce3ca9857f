// What a cut's fade is made of: the device frames from a frame on, as the utterance's ring has
// them. Each row lays clips at device frames (back to back, or with a late join's silence between
// them), some read from a stream that holds only some of its bytes, and names whose samples the
// frames asked for must be, up to the first frame the clips do not have. No device: the layout is
// S16 mono, laid out as it is, and every sample says which clip and frame it is.
#include "utterance.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t sample_bytes = 2;

/** sample_of - frame k of clip c (from 1), as its only sample: whose it is, in its value. */
int16_t sample_of(uint32_t c, uint64_t k)
{
    return static_cast<int16_t>(c * 1000 + k);
}

/** The bytes a streamed clip still holds: its frames from held_from up to read_to. */
struct held_stream {
    std::vector<int16_t> samples;
    uint64_t held_from;
    uint64_t read_to;
    int32_t error;
};

/**
 * held_read - the stream's read: the bytes held from offset on, at most wanted; past them the
 * error the reader stopped at (0: none, more come).
 */
int32_t held_read(void *self, uint64_t offset, uint32_t wanted, const uint8_t **at)
{
    const auto *s = static_cast<const held_stream *>(self);
    const uint64_t from = s->held_from * sample_bytes;
    const uint64_t to = s->read_to * sample_bytes;
    if (offset < from)
        return 0;
    if (offset >= to)
        return s->error;
    *at = reinterpret_cast<const uint8_t *>(s->samples.data()) + offset;
    return static_cast<int32_t>(to - offset < wanted ? to - offset : wanted);
}

/** A clip of the ring: where its first frame falls, its frames, and for a stream what it holds. */
struct laid {
    uint64_t first;
    uint64_t frames;
    bool streamed;
    uint64_t held_from; // streamed only: frames before this are released
    uint64_t read_to;   // streamed only: frames from this on are not read yet
    int32_t error = 0;  // streamed only: the reader stopped there at this error (0: none)
};

/** Frames k on of clip c (from 1), n of them, in what is returned. */
struct span {
    uint32_t clip;
    uint64_t from;
    uint32_t frames;
};

struct row {
    const char *name;
    std::vector<laid> clips;
    uint64_t from;
    uint32_t asked;
    std::vector<span> expected; // nothing past these: the fade is silence from there
};

const row rows[] = {
    // Nothing of it is laid into chunks yet (the cursor is 0): the cut still has all its frames.
    {"a_clip_gives_its_own_frames_up_to_its_last", {{0, 100, false, 0, 0}}, 90, 20, {{1, 90, 10}}},
    {"back_to_back_clips_give_the_next_clips_first_frames",
     {{0, 100, false, 0, 0}, {100, 50, false, 0, 0}},
     95,
     10,
     {{1, 95, 5}, {2, 0, 5}}},
    // A joined piece without a frame holds no device frame: the clips either side still meet.
    {"a_piece_without_frames_between_two_clips_is_passed_over",
     {{0, 100, false, 0, 0}, {100, 0, false, 0, 0}, {100, 50, false, 0, 0}},
     95,
     10,
     {{1, 95, 5}, {3, 0, 5}}},
    {"a_clip_heard_and_gone_leaves_the_frames_of_the_next",
     {{100, 50, false, 0, 0}},
     110,
     10,
     {{1, 10, 10}}},
    // A late join follows the silence its last chunk was padded with: that silence is what plays.
    {"the_silence_before_a_late_join_ends_the_frames",
     {{0, 100, false, 0, 0}, {124, 50, false, 0, 0}},
     95,
     40,
     {{1, 95, 5}}},
    {"a_cut_inside_that_silence_has_no_frames",
     {{0, 100, false, 0, 0}, {124, 50, false, 0, 0}},
     120,
     10,
     {}},
    {"a_stream_gives_as_far_as_it_has_read", {{0, 100, true, 0, 60}}, 50, 20, {{1, 50, 10}}},
    {"a_stream_short_of_its_end_gives_nothing_of_the_clip_after_it",
     {{0, 100, true, 0, 90}, {100, 50, false, 0, 0}},
     85,
     20,
     {{1, 85, 5}}},
    {"a_stream_stopped_by_an_error_gives_what_it_read",
     {{0, 100, true, 0, 60, -EIO}, {100, 50, false, 0, 0}},
     50,
     20,
     {{1, 50, 10}}},
    {"a_stream_that_released_those_frames_has_none",
     {{0, 100, true, 40, 100}, {100, 50, false, 0, 0}},
     30,
     20,
     {}},
};

/** PrintTo - a row by its name, in a failure's report. */
void PrintTo(const row &r, std::ostream *os)
{
    *os << r.name;
}

class utterance_samples_rows : public ::testing::TestWithParam<row>
{
};

TEST_P(utterance_samples_rows, the_fade_is_made_of_the_frames_that_would_play)
{
    const row &r = GetParam();
    utterance u{};
    u.ctx.layout = chunk_layout{
        1024, sample_bytes, sample_bytes, 1024 * sample_bytes, 1024 * sample_bytes, copy_as_is};
    u.ctx.owner = &u;
    std::vector<std::vector<int16_t>> samples(r.clips.size());
    std::vector<held_stream> holds(r.clips.size());
    std::vector<clip_stream> streams(r.clips.size());
    for (size_t i = 0; i < r.clips.size(); i++) {
        const laid &c = r.clips[i];
        const auto clip = static_cast<uint32_t>(i + 1);
        for (uint64_t k = 0; k < c.frames; k++)
            samples[i].push_back(sample_of(clip, k));
        const auto *bytes = reinterpret_cast<const uint8_t *>(samples[i].data());
        const clip_stream *stream = nullptr;
        if (c.streamed) {
            holds[i] = held_stream{samples[i], c.held_from, c.read_to, c.error};
            streams[i] = clip_stream{held_read, nullptr, &holds[i], c.frames * sample_bytes};
            stream = &streams[i];
            bytes = nullptr;
        }
        clip_piece piece{};
        piece.id = static_cast<uint32_t>(i + 1);
        ring_add(&u.ring, ring_clip{piece, bytes, stream, c.frames * sample_bytes, c.first,
                                    c.frames, true, 0, 0});
    }

    std::vector<int16_t> want;
    for (const span &s : r.expected)
        for (uint32_t k = 0; k < s.frames; k++)
            want.push_back(sample_of(s.clip, s.from + k));
    // Marked, so that a frame written past what is returned shows.
    std::vector<int16_t> out(r.asked, -1);
    const uint32_t got =
        utterance_samples_at(&u.ctx, r.from, reinterpret_cast<uint8_t *>(out.data()), r.asked);
    ASSERT_EQ(got, want.size());
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + got), want);
    for (uint32_t k = got; k < r.asked; k++)
        EXPECT_EQ(out[k], -1) << "frame " << k << " written past the frames returned";
}

INSTANTIATE_TEST_SUITE_P(rows, utterance_samples_rows, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
