// Runtime settings of the virtual sound device, shared by its PCM and CTL plugins.
//
// Settings are read afresh at every open: built-in defaults, then the fields of the ALSA
// configuration node, then the `control` file of the device folder, each overriding the last.
#pragma once

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

namespace tazu_vdev
{

// Names of the files in the device folder.
constexpr const char *control_file_name = "control";
constexpr const char *mixer_state_name = "mixer.state";

// How one faulty write is answered.
enum class write_fault { none, epipe, eio, eagain, short_count, eintr, estrpipe, enodev };

struct settings {
    std::string dir; // device folder: recordings, control file, mixer state

    // PCM
    bool pace = false;                     // consume frames at the clip's rate
    bool clock = false;                    // real time: a ring whose pointer follows the clock
    bool batch = false;                    // real time: the pointer is reported per period
    bool rewind = true;                    // real time: frames not yet heard can be taken back
    long rewind_margin = 0;                // real time: frames ahead of the speaker kept
    bool rewind_ignored = false;           // real time: a rewind is answered but not done
    int open_error = 0;                    // negative errno returned by the PCM open, 0 for none
    int hw_params_error = 0;               // negative errno returned when hw params are installed
    int drain_error = 0;                   // negative errno returned by drain
    long drain_hang_ms = 0;                // drain takes this much longer; -1: it never ends
    bool resume = true;                    // a suspended device can be resumed
    long resume_busy_ms = 0;               // resume leaves it suspended this long; -1: for ever
    std::vector<unsigned> rates;           // offered rates; empty: 8000..192000
    std::vector<snd_pcm_format_t> formats; // offered formats; empty: the default list
    std::vector<unsigned> channels;        // offered channel counts; empty: 1..2
    unsigned max_period_bytes = 0;         // 0: the default limit
    unsigned max_buffer_bytes = 0;         // 0: the default limit
    write_fault fault = write_fault::none; // answer of the faulty writes
    long fault_at = 1;                     // first faulty write, 1-based within the clip
    long fault_count = 1;                  // consecutive faulty writes; 0: every one from fault_at
    long short_frames = 0;                 // frames a short write accepts; 0: half of the request

    // CTL
    long mixer_min = 0;
    long mixer_max = 255;
    unsigned mixer_channels = 1;
    bool mixer_absent = false;
    int mixer_open_error = 0;     // negative errno returned by the CTL open
    int mixer_write_error = 0;    // negative errno returned by element writes
    int mixer_load_error = 0;     // negative errno returned when the element is listed
    std::vector<long> mixer_init; // raw values when no state file exists; empty: all mixer_min
};

// Fills `out` from the defaults, the configuration node `conf` (may be null) and the control
// file. Keys it does not know are collected in `unknown`. Returns 0, or a negative errno when
// the device folder cannot be made.
int load_settings(snd_config_t *conf, settings *out, std::vector<std::string> *unknown);

// Applies one key=value pair; returns false for a key it does not know or a value it cannot read
// (the field then keeps its value).
bool apply_setting(settings *s, const std::string &key, const std::string &value);

// Every key apply_setting knows, in the order of its table.
std::vector<std::string> setting_keys();

// Writes `text` to `path` through a temporary file and a rename, so readers never see it partial.
int write_file_atomic(const std::string &path, const std::string &text);

// Reads a whole file into `out`; returns false when it cannot be read.
bool read_file(const std::string &path, std::string *out);

// Monotonic clock in nanoseconds.
long long monotonic_ns();

} // namespace tazu_vdev
