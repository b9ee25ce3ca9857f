/*
 * Turns text into the device's settings: one table ties each knob's name to a field and the parser
 * that checks its value. Loading starts from the defaults, applies the ALSA configuration node,
 * settles the working folder and then applies the control file found there, so the control file
 * wins over the node. Parsers write their output only on success, so a refused value leaves the
 * earlier one in place and its key is handed back to the caller. The file helpers and the clock
 * reading at the end share no state with the settings.
 */
#include "settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tazu_vdev
{
namespace
{

struct errno_name {
    const char *name;
    int value;
};

// Values are kept positive as in errno.h; parse_error negates them. An errno without a row here
// can still be given as a number.
constexpr errno_name errno_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},       {"ENXIO", ENXIO},
    {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EBUSY", EBUSY},   {"ENODEV", ENODEV},
    {"EINVAL", EINVAL}, {"EPIPE", EPIPE},   {"ENOSYS", ENOSYS}, {"EBADFD", EBADFD},
};

// Strips blanks at both ends.
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    // Can't fail here, as the search from the front already found a character that is not blank.
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Splits a comma-separated list into trimmed, non-empty items.
std::vector<std::string> split_list(const std::string &s)
{
    std::vector<std::string> items;
    size_t start = 0;
    // `<=` lets the pass after a trailing comma run on an empty item, which substr allows at
    // s.size(). The last item sets start to size + 1, which ends the loop. "44100, ,48000" gives
    // two items, since the blank one is dropped.
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos)
            comma = s.size();
        std::string item = trim(s.substr(start, comma - start));
        if (!item.empty())
            items.push_back(item);
        start = comma + 1;
    }
    return items;
}

// Reads a whole decimal integer (sign allowed).
bool parse_long(const std::string &s, long *out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise look like
    // a failed parse.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    // Requiring the end of the string refuses "12ms", and also text without digits, where `end`
    // stays at the start.
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

// Takes the numbers 0 and 1 only; words such as "yes" or "true" are refused.
bool parse_bool(const std::string &s, bool *out)
{
    long v = 0;
    if (!parse_long(s, &v) || (v != 0 && v != 1))
        return false;
    *out = v != 0;
    return true;
}

// An error knob: "0" for none, "1" for the knob's usual error, an errno name, or a number
// (taken as a negative errno whatever its sign).
bool parse_error(const std::string &s, int usual, int *out)
{
    // Names go first and ignore case. They are exact errnos, so "EPERM" gives -1 while the text
    // "1" gives -usual.
    for (const errno_name &e : errno_names) {
        if (strcasecmp(s.c_str(), e.name) == 0) {
            *out = -e.value;
            return true;
        }
    }
    long v = 0;
    if (!parse_long(s, &v))
        return false;
    // With usual = EIO: "0" gives 0, "1" gives -EIO, "32" and "-32" both give -32, and "-1" gives
    // -1, as only the positive 1 is the shorthand.
    if (v == 0)
        *out = 0;
    else if (v == 1)
        *out = -usual;
    else
        *out = v < 0 ? static_cast<int>(v) : -static_cast<int>(v);
    return true;
}

// One bad item refuses the whole list and keeps the old one. An empty text is accepted and yields
// an empty list; the same holds for the other list parsers.
bool parse_unsigned_list(const std::string &s, std::vector<unsigned> *out)
{
    std::vector<unsigned> values;
    for (const std::string &item : split_list(s)) {
        long v = 0;
        if (!parse_long(item, &v) || v <= 0)
            return false;
        values.push_back(static_cast<unsigned>(v));
    }
    *out = values;
    return true;
}

bool parse_long_list(const std::string &s, std::vector<long> *out)
{
    std::vector<long> values;
    for (const std::string &item : split_list(s)) {
        long v = 0;
        if (!parse_long(item, &v))
            return false;
        values.push_back(v);
    }
    *out = values;
    return true;
}

bool parse_format_list(const std::string &s, std::vector<snd_pcm_format_t> *out)
{
    std::vector<snd_pcm_format_t> values;
    for (const std::string &item : split_list(s)) {
        // alsa-lib looks the name up, so items are spelled its way, for instance S16_LE.
        snd_pcm_format_t f = snd_pcm_format_value(item.c_str());
        if (f == SND_PCM_FORMAT_UNKNOWN)
            return false;
        values.push_back(f);
    }
    *out = values;
    return true;
}

bool parse_fault(const std::string &s, write_fault *out)
{
    static constexpr struct {
        const char *name;
        write_fault value;
    } names[] = {{"none", write_fault::none},         {"epipe", write_fault::epipe},
                 {"eio", write_fault::eio},           {"eagain", write_fault::eagain},
                 {"short", write_fault::short_count}, {"eintr", write_fault::eintr},
                 {"estrpipe", write_fault::estrpipe}, {"enodev", write_fault::enodev}};
    for (const auto &n : names) {
        if (strcasecmp(s.c_str(), n.name) == 0) {
            *out = n.value;
            return true;
        }
    }
    return false;
}

// A whole decimal integer within [lo, hi]; a value outside leaves `out` as it was.
template <long lo, long hi> bool parse_long_in(const std::string &s, long *out)
{
    long v = 0;
    // Both bounds are allowed values. Parsing into a local first is what keeps `out` untouched on
    // a refusal.
    if (!parse_long(s, &v) || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// The same into an unsigned field.
template <long lo, long hi> bool parse_unsigned_in(const std::string &s, unsigned *out)
{
    long v = 0;
    if (!parse_long_in<lo, hi>(s, &v))
        return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// An error knob whose "1" stands for `usual`.
template <int usual> bool parse_error_or(const std::string &s, int *out)
{
    // Fixing `usual` at compile time leaves the two-argument shape that `assign` calls.
    return parse_error(s, usual, out);
}

// Reads `value` with `parse` straight into the field `field` of `s`.
template <auto field, auto parse> bool assign(settings *s, const std::string &value)
{
    // Field and parser are template arguments, so each pairing becomes a plain function that fits
    // setting_row::apply. A parser whose output type differs from the field's does not compile.
    return parse(value, &(s->*field));
}

// As an upper bound it refuses nothing, since no long exceeds it; only the lower bound then
// counts.
constexpr long no_limit = std::numeric_limits<long>::max();

// One knob of the control file and the configuration node.
struct setting_row {
    const char *key;
    bool (*apply)(settings *s, const std::string &value);
};

// Every knob the device reads. A new knob is one row here plus its field in `settings`.
constexpr setting_row setting_rows[] = {
    {"pace", assign<&settings::pace, parse_bool>},
    {"clock", assign<&settings::clock, parse_bool>},
    {"batch", assign<&settings::batch, parse_bool>},
    {"rewind", assign<&settings::rewind, parse_bool>},
    {"rewind_margin", assign<&settings::rewind_margin, parse_long_in<0, no_limit>>},
    {"rewind_ignored", assign<&settings::rewind_ignored, parse_bool>},
    {"open_fail", assign<&settings::open_error, parse_error_or<ENODEV>>},
    {"hw_params_fail", assign<&settings::hw_params_error, parse_error_or<EINVAL>>},
    {"drain_fail", assign<&settings::drain_error, parse_error_or<EIO>>},
    {"drain_hang_ms", assign<&settings::drain_hang_ms, parse_long_in<-1, no_limit>>},
    {"resume", assign<&settings::resume, parse_bool>},
    {"resume_busy_ms", assign<&settings::resume_busy_ms, parse_long_in<-1, no_limit>>},
    {"rates", assign<&settings::rates, parse_unsigned_list>},
    {"formats", assign<&settings::formats, parse_format_list>},
    {"channels", assign<&settings::channels, parse_unsigned_list>},
    {"max_period_bytes", assign<&settings::max_period_bytes, parse_unsigned_in<0, no_limit>>},
    {"max_buffer_bytes", assign<&settings::max_buffer_bytes, parse_unsigned_in<0, no_limit>>},
    {"write_fault", assign<&settings::fault, parse_fault>},
    {"write_fault_at", assign<&settings::fault_at, parse_long_in<1, no_limit>>},
    {"write_fault_count", assign<&settings::fault_count, parse_long_in<0, no_limit>>},
    {"short_frames", assign<&settings::short_frames, parse_long_in<0, no_limit>>},
    {"mixer_min", assign<&settings::mixer_min, parse_long>},
    {"mixer_max", assign<&settings::mixer_max, parse_long>},
    {"mixer_channels", assign<&settings::mixer_channels, parse_unsigned_in<1, 2>>},
    {"mixer_absent", assign<&settings::mixer_absent, parse_bool>},
    {"mixer_open_fail", assign<&settings::mixer_open_error, parse_error_or<ENODEV>>},
    {"mixer_load_fail", assign<&settings::mixer_load_error, parse_error_or<EIO>>},
    {"mixer_fail_write", assign<&settings::mixer_write_error, parse_error_or<EIO>>},
    {"mixer_init", assign<&settings::mixer_init, parse_long_list>},
};

// The folder named by the environment, else by the node, else one under the temp folder.
std::string choose_dir(const std::string &from_conf)
{
    const char *env = std::getenv("TAZU_VIRTUAL_DIR");
    // A variable that is set but empty counts as unset, here and for TMPDIR.
    if (env && *env)
        return env;
    if (!from_conf.empty())
        return from_conf;
    const char *tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/tazu_virtual";
}

// Feeds every field of the configuration node but the generic ones (type, comment, hint).
void apply_conf_fields(snd_config_t *conf, settings *s, std::string *dir,
                       std::vector<std::string> *unknown)
{
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id = nullptr;
        if (snd_config_get_id(n, &id) < 0 || !id)
            continue;
        if (!strcmp(id, "type") || !strcmp(id, "comment") || !strcmp(id, "hint"))
            continue;
        char *ascii = nullptr;
        // Numbers and strings alike become text, so the node goes through the same parsers as the
        // control file. An entry with no text form, such as a compound, is reported by its id.
        if (snd_config_get_ascii(n, &ascii) < 0 || !ascii) {
            unknown->push_back(id);
            continue;
        }
        std::string value = ascii;
        // alsa-lib allocates this string for the caller, so it is freed once copied.
        free(ascii);
        // The folder is no row of the table: it is accepted from the node only, because the
        // control file is found through it.
        if (!strcmp(id, "dir"))
            *dir = value;
        else if (!apply_setting(s, id, value))
            unknown->push_back(id);
    }
}

// Applies the key=value lines of the control file; blank lines and '#' comments are skipped.
void apply_control_text(const std::string &text, settings *s, std::vector<std::string> *unknown)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        // Without '=' eq is npos, so the whole line is the key and the value is empty. Only the
        // first '=' splits, and a '#' after the value stays part of it: "pace=1 # on" is refused.
        std::string key = trim(line.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
        if (!apply_setting(s, key, value))
            unknown->push_back(key);
    }
}

} // namespace

// False means either an unknown key or a refused value, so the `unknown` lists also hold known
// keys with bad values. Keys must match exactly, case included.
bool apply_setting(settings *s, const std::string &key, const std::string &value)
{
    for (const setting_row &row : setting_rows) {
        if (key == row.key)
            return row.apply(s, value);
    }
    return false;
}

std::vector<std::string> setting_keys()
{
    std::vector<std::string> keys;
    for (const setting_row &row : setting_rows)
        keys.push_back(row.key);
    return keys;
}

// Returns 0 or a negative errno. `out` is assigned only on success, though `unknown` may already
// hold node keys when the folder can't be made.
int load_settings(snd_config_t *conf, settings *out, std::vector<std::string> *unknown)
{
    settings s;
    std::string conf_dir;
    if (conf)
        apply_conf_fields(conf, &s, &conf_dir, unknown);
    s.dir = choose_dir(conf_dir);
    // Creates the last path level only; its parent must exist. EEXIST is the normal case after the
    // first run.
    if (mkdir(s.dir.c_str(), 0777) < 0 && errno != EEXIST)
        return -errno;
    std::string text;
    // A control file that can't be read is no error: the defaults and the node's values stand.
    if (read_file(s.dir + "/" + control_file_name, &text))
        apply_control_text(text, &s, unknown);
    *out = s;
    return 0;
}

// The text goes to a temporary file beside the target, then rename swaps it in, so a reader
// opening `path` sees the old text or the whole new one. Failures after the open remove the
// temporary file and return a negative errno.
int write_file_atomic(const std::string &path, const std::string &text)
{
    // Unique per process and per call, so concurrent writers never share a temporary file.
    static std::atomic<unsigned> serial{0};
    std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++serial);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return -errno;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved before close and unlink, which may change errno. The -EIO below covers a write
            // that returned 0 with errno at 0.
            int err = -errno;
            close(fd);
            unlink(tmp.c_str());
            return err ? err : -EIO;
        }
        // write may take only part of the data, so the next pass goes on from here.
        done += static_cast<size_t>(n);
    }
    if (close(fd) < 0 || rename(tmp.c_str(), path.c_str()) < 0) {
        int err = -errno;
        unlink(tmp.c_str());
        return err;
    }
    return 0;
}

// On failure `out` keeps its old content, even when part of the file had been read.
bool read_file(const std::string &path, std::string *out)
{
    FILE *f = std::fopen(path.c_str(), "rbe");
    if (!f)
        return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
    // before the stream is closed.
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (ok)
        *out = text;
    return ok;
}

// Uses the same clock as the ring's times in realtime.h, so its results can be passed there as
// `now`. 2 s and 5 ns give 2000000005.
long long monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace tazu_vdev
