// The clip ring in plain numbers: for clips of given lengths laid one after another, what the
// device's progress (frames handed over, frames heard) starts and ends, in order. Each row is one
// utterance and a script of progress steps with the events each must tell.
#include "clip_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

std::string told; // the events of the current step, "S1 E2 ..."

void started(void *, const ring_clip &clip)
{
    told += "S" + std::to_string(clip.piece.id) + " ";
}

void ended(void *, const ring_clip &clip)
{
    told += "E" + std::to_string(clip.piece.id) + " ";
}

/** One step: handed (begin) or heard frames, whether the newest clip is done, what is told. */
struct step {
    enum { handed, heard } what;
    uint64_t frames;
    bool newest_done;
    const char *expected;
};

struct row {
    const char *name;
    std::vector<uint64_t> lengths; // frames of each clip, laid back to back from frame 0
    std::vector<step> steps;
};

const row rows[] = {
    {"clips_start_when_their_first_frame_is_handed_and_end_when_their_last_is_heard",
     {100, 50, 80},
     {{step::handed, 0, false, ""},
      {step::handed, 1, false, "S1 "},
      {step::handed, 150, false, "S2 "},
      {step::handed, 151, false, "S3 "},
      {step::heard, 99, false, ""},
      {step::heard, 100, false, "E1 "},
      {step::heard, 150, false, "E2 "},
      // The newest may still be laid on: it ends only when said to be done.
      {step::heard, 230, false, ""},
      {step::heard, 230, true, "E3 "}}},
    {"clips_without_a_frame_start_and_end_with_all_before_them",
     {100, 0, 0, 50},
     {{step::handed, 99, false, "S1 "},
      {step::handed, 100, false, "S2 S3 "},
      {step::handed, 101, false, "S4 "},
      {step::heard, 100, false, "E1 E2 E3 "},
      {step::heard, 150, true, "E4 "}}},
    {"an_utterance_of_empty_pieces_leaves_the_ring_as_it_is_handed",
     {0, 0, 0},
     {{step::handed, 0, false, "S1 S2 S3 "}, {step::heard, 0, true, "E1 E2 E3 "}}},
    {"a_clip_heard_before_a_look_saw_it_begin_is_not_ended_unstarted",
     {10, 10},
     {{step::heard, 20, true, ""},
      {step::handed, 20, false, "S1 S2 "},
      {step::heard, 20, true, "E1 E2 "}}},
};

class clip_ring_rows : public ::testing::TestWithParam<row>
{
};

TEST_P(clip_ring_rows, tell_each_clip_once_in_order)
{
    const row &r = GetParam();
    clip_ring ring{};
    uint64_t first = 0;
    uint32_t id = 1;
    for (uint64_t length : r.lengths) {
        clip_piece piece{};
        piece.id = id++;
        ring_add(&ring, ring_clip{piece, nullptr, nullptr, length * 2, first, length, false, 0, 0});
        first += length;
    }
    for (size_t i = 0; i < r.steps.size(); i++) {
        const step &s = r.steps[i];
        told.clear();
        if (s.what == step::handed)
            ring_begin(&ring, s.frames, started, nullptr);
        else
            ring_heard(&ring, s.frames, s.newest_done, ended, nullptr);
        EXPECT_EQ(told, s.expected) << "step " << i;
    }
    EXPECT_EQ(ring.count, 0u) << "clips left in the ring";
}

INSTANTIATE_TEST_SUITE_P(rows, clip_ring_rows, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
