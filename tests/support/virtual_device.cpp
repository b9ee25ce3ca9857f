/*
 * Gives tests a private folder through which they steer a virtual ALSA device and read back what
 * it recorded. setup() creates the folder, keeps its path in g_dir and exports it in the
 * environment; it has to come first, as dir() aborts while g_dir is empty. Settings and mixer
 * values go out as small text files that are renamed into place. On the way back, each numbered
 * report is parsed into key=value fields, which fill a clip together with the WAV recordings
 * beside it.
 */
#include "virtual_device.h"

#include "settings.h"
#include "vdev_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vdev
{
namespace
{

std::string g_dir;

// Writes through a temporary file and a rename, as the device expects of its control file.
void write_atomic(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wbe");
    // A failed ASSERT returns from this function alone, which is why it must return void; the
    // caller carries on with the test already marked as failed.
    ASSERT_NE(f, nullptr) << tmp << ": " << std::strerror(errno);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first in the condition so that the file is closed even after a short write. It
    // also reports errors that appear when buffered bytes are flushed.
    ok = std::fclose(f) == 0 && ok;
    ASSERT_TRUE(ok) << tmp;
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

// Whether the device reads `key` from its control file.
bool known_key(const std::string &key)
{
    static const std::vector<std::string> keys = tazu_vdev::setting_keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

void remove_tree(const std::string &path)
{
    // Handles a flat folder: the entries go first because rmdir accepts only an empty directory.
    for (const std::string &name : list_dir(path))
        unlink((path + "/" + name).c_str());
    rmdir(path.c_str());
}

// Setting TAZU_VDEV_KEEP to any value, even an empty one, leaves the folder in place for
// inspection.
void remove_at_exit()
{
    if (!g_dir.empty() && !std::getenv("TAZU_VDEV_KEEP"))
        remove_tree(g_dir);
}

// Splits each line at its first '=', so "a=b=c" gives key "a" and value "b=c". Lines without '='
// are skipped, a repeated key keeps its last value, and the last line needs no newline.
std::map<std::string, std::string> parse_fields(const std::string &text)
{
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return fields;
}

// A missing key reads as 0, just like a recorded 0; a test that must tell them apart has to look
// in the clip's fields.
long long number_of(const std::map<std::string, std::string> &f, const char *key)
{
    auto it = f.find(key);
    return it == f.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos)
            end = s.size();
        // Empty items are dropped, so "a,,b" gives two items and an empty string gives none.
        if (end > start)
            items.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// Expands the run-length list "1024x3,512".
std::vector<unsigned long> parse_write_sizes(const std::string &s)
{
    std::vector<unsigned long> sizes;
    for (const std::string &item : split(s, ',')) {
        size_t x = item.find('x');
        // strtoul stops at the 'x': "1024x3" gives size 1024 and count 3. With "512" after it, the
        // result is 1024, 1024, 1024, 512.
        unsigned long size = std::strtoul(item.c_str(), nullptr, 10);
        unsigned long count =
            x == std::string::npos ? 1 : std::strtoul(item.c_str() + x + 1, nullptr, 10);
        sizes.insert(sizes.end(), count, size);
    }
    return sizes;
}

unsigned le16(const std::string &b, size_t at)
{
    // The casts keep bytes of 0x80 and above from being sign-extended where char is signed: 0x44
    // 0xAC gives 0xAC44, or 44100. The caller makes sure that both bytes exist.
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
}

uint32_t le32(const std::string &b, size_t at)
{
    return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

// "frame+frames@start_ns-end_ns,..."
std::vector<heard_segment> parse_segments(const std::string &s)
{
    std::vector<heard_segment> out;
    for (const std::string &item : split(s, ',')) {
        heard_segment h;
        if (std::sscanf(item.c_str(), "%llu+%llu@%lld-%lld", &h.frame, &h.frames, &h.start_ns,
                        &h.end_ns) == 4)
            out.push_back(h);
    }
    return out;
}

void parse_wav(const std::string &bytes, clip *c);

// The data chunk of a WAV file's bytes; false when it does not parse.
bool wav_data(const std::string &bytes, std::vector<uint8_t> *data)
{
    clip c;
    parse_wav(bytes, &c);
    if (c.wav_ok)
        *data = c.data;
    return c.wav_ok;
}

// Walks the RIFF chunks of the clip's WAV file into `c`.
void parse_wav(const std::string &bytes, clip *c)
{
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") || bytes.compare(8, 4, "WAVE"))
        return;
    bool have_fmt = false;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::string id = bytes.substr(at, 4);
        uint32_t size = le32(bytes, at + 4);
        size_t body = at + 8;
        // A chunk that claims more bytes than the file holds ends the walk with wav_ok unset, so a
        // truncated recording does not count as parsed.
        if (body + size > bytes.size())
            return;
        if (id == "fmt " && size >= 16) {
            c->wav_format_tag = le16(bytes, body);
            c->wav_channels = le16(bytes, body + 2);
            c->wav_rate = le32(bytes, body + 4);
            c->wav_bits = le16(bytes, body + 14);
            have_fmt = true;
        } else if (id == "data") {
            c->data.assign(bytes.begin() + static_cast<long>(body),
                           bytes.begin() + static_cast<long>(body + size));
            // The format has to come before the samples; a data chunk met first is stored, but the
            // clip is not marked as parsed.
            c->wav_ok = have_fmt;
            return;
        }
        // RIFF pads chunks to an even length, and the pad byte is not part of the size. A 5-byte
        // chunk whose body starts at 20 is followed by the next header at 26.
        at = body + size + (size & 1);
    }
}

// The N of a report's file name "clip-N.txt"; temporary files and WAV files do not match.
bool report_number(const std::string &name, int *n)
{
    const std::string prefix = "clip-", suffix = ".txt";
    // The length test also turns away "clip-.txt", which has no digits. "clip-0007.txt" passes and
    // leaves "0007", hence 7.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix))
        return false;
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *n = std::atoi(digits.c_str());
    return true;
}

// Whether `name` is one of the device's files (recordings, reports, control, mixer state, or
// their temporary files); a test's own files in the folder are left alone.
bool device_file(const std::string &name)
{
    auto starts = [&name](const char *prefix) { return name.rfind(prefix, 0) == 0; };
    return starts("clip-") || starts("control") || starts("mixer.state") || starts("timeline-");
}

// The real-time keys and the heard recording.
void read_heard(const std::string &base, clip *c)
{
    const auto &f = c->fields;
    c->clock = number_of(f, "clock") != 0;
    c->heard_frames = static_cast<unsigned long long>(number_of(f, "heard_frames"));
    c->heard_first_ns = number_of(f, "heard_first_ns");
    c->heard_end_ns = number_of(f, "heard_end_ns");
    c->segments = parse_segments(f.count("heard_segments") ? f.at("heard_segments") : "");
    c->underruns = static_cast<long>(number_of(f, "underruns"));
    c->rewinds = static_cast<long>(number_of(f, "rewinds"));
    c->rewound_frames = static_cast<unsigned long long>(number_of(f, "rewound_frames"));
    c->rewind_late_frames = static_cast<unsigned long long>(number_of(f, "rewind_late_frames"));
    c->late_frames = static_cast<unsigned long long>(number_of(f, "late_frames"));
    c->stop = f.count("stop") ? f.at("stop") : "";
    c->stop_ns = number_of(f, "stop_ns");
    std::string heard;
    // The heard recording is looked for only when the report has a nonzero clock, so that field
    // must be read before this point.
    if (c->clock && tazu_vdev::read_file(base + ".heard.wav", &heard))
        c->heard_ok = wav_data(heard, &c->heard);
}

// Reads clip `n` if its report has been written.
std::optional<clip> read_clip(int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "/clip-%04d", n);
    std::string base = g_dir + name;
    std::string text;
    // The report alone decides whether the clip exists. A missing WAV file still gives a clip,
    // with its recording fields left at their initial values.
    if (!tazu_vdev::read_file(base + ".txt", &text))
        return std::nullopt;
    clip c;
    c.number = n;
    c.fields = parse_fields(text);
    const auto &f = c.fields;
    c.hw_params = static_cast<long>(number_of(f, "hw_params"));
    c.format = f.count("format") ? f.at("format") : "";
    c.access = f.count("access") ? f.at("access") : "";
    c.rate = static_cast<unsigned>(number_of(f, "rate"));
    c.channels = static_cast<unsigned>(number_of(f, "channels"));
    c.period_size = static_cast<unsigned long>(number_of(f, "period_size"));
    c.buffer_size = static_cast<unsigned long>(number_of(f, "buffer_size"));
    c.writes = static_cast<long>(number_of(f, "writes"));
    c.transfers = static_cast<long>(number_of(f, "transfers"));
    c.frames = static_cast<unsigned long long>(number_of(f, "frames"));
    c.write_sizes = parse_write_sizes(f.count("write_sizes") ? f.at("write_sizes") : "");
    c.drained = number_of(f, "drain") != 0;
    c.xruns = static_cast<long>(number_of(f, "xruns"));
    c.prepares = static_cast<long>(number_of(f, "prepares"));
    c.open_ns = number_of(f, "open_ns");
    c.first_frame_ns = number_of(f, "first_frame_ns");
    c.close_ns = number_of(f, "close_ns");
    c.unknown_keys = split(f.count("unknown_keys") ? f.at("unknown_keys") : "", ',');
    std::string wav;
    if (tazu_vdev::read_file(base + ".wav", &wav))
        parse_wav(wav, &c);
    // Takes its values from c.fields, which must be filled by now.
    read_heard(base, &c);
    return c;
}

} // namespace

void setup()
{
    // Later calls do nothing, so a fixture and an environment can both call this, and the exit
    // handler is registered once.
    if (!g_dir.empty())
        return;
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tazu_vdev.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy
    // of the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::fprintf(stderr, "vdev::setup: mkdtemp %s: %s\n", pattern.c_str(),
                     std::strerror(errno));
        std::abort();
    }
    g_dir = buf.data();
    setenv("TAZU_VIRTUAL_DIR", g_dir.c_str(), 1);
    std::string config = std::string(TAZU_VDEV_SYSTEM_CONFIG_PATH) + ":" + TAZU_VDEV_CONFIG_PATH;
    // alsa-lib loads the files of this colon-separated list in order, so the second can add to or
    // replace definitions from the first. The variable must be set before alsa-lib first reads its
    // configuration.
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    std::atexit(remove_at_exit);
}

void reset()
{
    // The names are collected before the first unlink, so the directory does not change while it
    // is being read.
    for (const std::string &name : list_dir(dir())) {
        if (device_file(name))
            unlink((g_dir + "/" + name).c_str());
    }
}

std::string dir()
{
    if (g_dir.empty()) {
        std::fprintf(stderr, "vdev::dir: vdev::setup() has not run\n");
        std::abort();
    }
    return g_dir;
}

void set_control(const std::string &lines)
{
    for (const std::string &line : split(lines, '\n')) {
        std::string key = line.substr(0, line.find('='));
        // Trims the key, so " rate = 1" is looked up as "rate". For a blank line,
        // find_first_not_of returns npos and the whole key is erased; the next call then returns
        // npos too, and npos + 1 wraps to 0, which is a valid position.
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t\r") + 1);
        if (key.empty() || key[0] == '#')
            continue;
        // An unknown key fails the test but does not stop it, and the control file is still
        // written in full.
        EXPECT_TRUE(known_key(key)) << "the virtual device has no setting \"" << key << "\"";
    }
    write_atomic(dir() + "/control", lines);
}

std::vector<clip> clips()
{
    std::vector<int> numbers;
    for (const std::string &name : list_dir(dir())) {
        int n = 0;
        if (report_number(name, &n))
            numbers.push_back(n);
    }
    // readdir promises no order, so sorting is what returns the clips by number.
    std::sort(numbers.begin(), numbers.end());
    std::vector<clip> result;
    for (int n : numbers) {
        // A report that can no longer be read after the listing is left out.
        if (auto c = read_clip(n))
            result.push_back(*c);
    }
    return result;
}

std::optional<clip> wait_clip(int n, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looks before checking the deadline, so a zero timeout still makes one attempt.
        if (auto c = read_clip(n))
            return c;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<timeline_entry> timeline(long pid)
{
    std::vector<timeline_entry> out;
    std::string text;
    if (!tazu_vdev::read_file(dir() + "/timeline-" + std::to_string(pid) + ".txt", &text))
        return out;
    for (const std::string &line : split(text, '\n')) {
        timeline_entry e;
        heard_segment &h = e.segment;
        // A line counts only if all five numbers convert.
        if (std::sscanf(line.c_str(), "clip=%d frame=%llu frames=%llu start_ns=%lld end_ns=%lld",
                        &e.clip, &h.frame, &h.frames, &h.start_ns, &h.end_ns) == 5)
            out.push_back(e);
    }
    // The stable sort keeps entries with equal start times in file order.
    std::stable_sort(out.begin(), out.end(), [](const timeline_entry &a, const timeline_entry &b) {
        return a.segment.start_ns < b.segment.start_ns;
    });
    return out;
}

std::vector<long> mixer_values()
{
    std::string text;
    std::vector<long> values;
    if (!tazu_vdev::read_file(dir() + "/mixer.state", &text))
        return values;
    auto fields = parse_fields(text);
    // Indexing adds an empty string when the key is missing, so the result is then an empty
    // vector, as it is without a state file.
    for (const std::string &v : split(fields["values"], ','))
        values.push_back(std::strtol(v.c_str(), nullptr, 10));
    return values;
}

void set_mixer_values(const std::vector<long> &values)
{
    std::string text = "values=";
    // Writes the form that mixer_values() reads back: {10, 20} becomes "values=10,20".
    for (size_t i = 0; i < values.size(); i++)
        text += (i ? "," : "") + std::to_string(values[i]);
    write_atomic(dir() + "/mixer.state", text + "\n");
}

void fixture::SetUp()
{
    // setup() goes first because reset() needs the folder. The reset then removes device files
    // left by an earlier test in this process.
    setup();
    reset();
}

void environment::SetUp()
{
    setup();
}

long long now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widening before the multiplication keeps the product in 64 bits even where tv_sec is
    // narrower.
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace vdev
