// tazu-play's command line: what it asks for, its defaults and its help text.
#ifndef TAZU_PLAY_ARGS_H
#define TAZU_PLAY_ARGS_H

#include <cstdint>
#include <string>
#include <vector>

namespace tazu_play
{

constexpr const char *program_name = "tazu-play";
constexpr const char *default_device = "default";
constexpr int default_volume = 60;
constexpr uint32_t default_period_frames = 256;
constexpr uint32_t default_buffer_frames = 1024;

// The text-to-speech driver's speaking rate is a percentage of its normal speed, which is 175
// words per minute, stored in bits 8-15 of a text request's param; 0 there means normal.
constexpr int normal_words_per_minute = 175;
constexpr int min_rate_percent = 25;
constexpr int max_rate_percent = 255;
constexpr int min_words_per_minute = (min_rate_percent * normal_words_per_minute + 99) / 100; // 44
constexpr int max_words_per_minute = max_rate_percent * normal_words_per_minute / 100;        // 446

// A queue that is full is waited idle this many times before the request counts as refused.
constexpr int full_queue_retries = 3;

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

enum class item_kind { file, stdin_wav, text };

// Where a run's requests take their place in the library's queue, as tazu_m_audio_priority.
enum class priority_kind { normal, next, now };

// One thing to play, as given on the command line.
struct play_item {
    item_kind kind;
    std::string value;        // path or text; empty for standard input
    std::vector<uint8_t> wav; // the bytes read from standard input
};

struct options {
    std::string device = default_device;
    int volume = default_volume;
    uint32_t period_frames = default_period_frames;
    uint32_t buffer_frames = default_buffer_frames;
    int words_per_minute = 0; // 0: the driver's normal rate
    priority_kind priority = priority_kind::normal;
    bool join = false;   // every request after the first continues one utterance
    uint32_t repeat = 0; // times each request plays again, straight after
    bool quiet = false;
    bool help = false;
    std::vector<play_item> items;
};

/**
 * Fills *opts from the command line. True when there is something to play; otherwise the help
 * has been printed or the mistake reported, and *exit_status is what the command exits with.
 */
bool read_command_line(int argc, char **argv, options *opts, int *exit_status);

} // namespace tazu_play

#endif
