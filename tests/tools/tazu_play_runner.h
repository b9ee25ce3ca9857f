// Running tazu-play as a child process against the virtual sound device, in a folder of its own
// per test, with the WAV images its inputs are made of.
#ifndef TAZU_TEST_TAZU_PLAY_RUNNER_H
#define TAZU_TEST_TAZU_PLAY_RUNNER_H

#include "virtual_device.h"

#include <cstdint>
#include <string>
#include <vector>

// What one run of the command left.
struct run_result {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

/** A 16-bit PCM WAV image holding `samples` (interleaved when `channels` is above 1). */
std::vector<uint8_t> wav_image(const std::vector<int16_t> &samples, uint32_t rate = 22050,
                               uint16_t channels = 1);

/** `count` samples of a ramp starting at `start`: distinct content per file. */
std::vector<int16_t> ramp(int count, int start);

// A fresh work folder per test, removed after it; tazu-play runs with that folder as its current
// directory, so relative names are resolved there as a user's would be.
class tazu_play_fixture : public vdev::fixture
{
  protected:
    void SetUp() override;
    void TearDown() override;

    /** Writes `bytes` to `name` in the work folder; its path. */
    std::string write_file(const std::string &name, const std::vector<uint8_t> &bytes);

    /** Runs tazu-play with `args`, standard input from `stdin_bytes`, until it exits. */
    run_result run(const std::vector<std::string> &args,
                   const std::vector<uint8_t> &stdin_bytes = {});

    std::string work_;
};

#endif
