// PCM playback side of the virtual sound device: an ALSA I/O plugin that records every clip
// (one open..close) as a WAV file plus a key=value report, with optional real-time pacing and
// injected faults. It never prints anything: tests of its users watch standard error.
#include "realtime.h"
#include "settings.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace tazu_vdev
{
namespace
{

constexpr unsigned default_rate_min = 8000;
constexpr unsigned default_rate_max = 192000;
constexpr unsigned default_channels_max = 2;
constexpr unsigned min_period_bytes = 16;
constexpr unsigned default_max_period_bytes = 1u << 20;
constexpr unsigned min_buffer_bytes = 64;
constexpr unsigned default_max_buffer_bytes = 4u << 20;
constexpr unsigned max_periods = 1024;
constexpr long long ns_per_s = 1000000000LL;

constexpr unsigned default_formats[] = {
    SND_PCM_FORMAT_U8,         SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE,
    SND_PCM_FORMAT_S24_3LE,    SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE,
    SND_PCM_FORMAT_FLOAT64_LE, SND_PCM_FORMAT_MU_LAW, SND_PCM_FORMAT_A_LAW};

// WAV format tags of the recordings.
constexpr unsigned wav_tag_pcm = 1;
constexpr unsigned wav_tag_float = 3;
constexpr unsigned wav_tag_a_law = 6;
constexpr unsigned wav_tag_mu_law = 7;
constexpr unsigned wav_tag_extensible = 0xFFFE;

// The WAV file of one clip. The header is written at close, when the sizes are known; the
// data starts right after the header that the first written frame's format needs.
struct wav_recording {
    int fd = -1;
    int number = 0;
    std::string base; // path without extension
    bool started = false;
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    unsigned channels = 1;
    unsigned rate = 8000;
    uint64_t data_bytes = 0;
    bool failed = false; // a write to the file failed: the recording is incomplete
};

// Everything one open PCM knows; `io` is handed to alsa-lib, which keeps it until close.
struct vdev_pcm {
    snd_pcm_ioplug_t io{};
    settings cfg;
    std::vector<std::string> unknown_keys;
    wav_recording wav;

    // What the clip did, for its report.
    long long open_ns = 0;
    long long first_frame_ns = 0;
    long hw_params_installed = 0;
    snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    unsigned rate = 0;
    unsigned channels = 0;
    snd_pcm_uframes_t period_size = 0;
    snd_pcm_uframes_t buffer_size = 0;
    long writes = 0;
    long transfers = 0;
    unsigned long long frames = 0;
    std::vector<unsigned long> write_sizes; // frames asked by each write
    long xruns = 0;
    long prepares = 0;
    long resumes = 0;
    bool drained = false;

    // Faults of the device's state: when drain was first asked (0: not yet), when it was
    // suspended (0: it is not).
    long long drain_start_ns = 0;
    long long suspend_ns = 0;

    // A short write: the rest of the same write call is refused, so the caller sees the count.
    bool refuse_rest = false;

    // Pacing: frames queued since `anchor_ns` play back to back from that moment.
    long long anchor_ns = 0;
    unsigned long long anchor_frames = 0;

    // Real time: the ring, what was heard of it and its recording.
    rt_ring rt;
    uint64_t reported = 0; // the pointer last reported in this run
    wav_recording heard_wav;
    snd_pcm_ioplug_callback_t callbacks{};
};

vdev_pcm *pcm_of(snd_pcm_ioplug_t *io)
{
    return static_cast<vdev_pcm *>(io->private_data);
}

// When the frames queued so far will have been played.
long long queue_end_ns(const vdev_pcm *p)
{
    return p->anchor_ns + frames_to_ns(p->anchor_frames, p->rate);
}

// Frames accepted but not yet played at `now`.
unsigned long long queued_frames(const vdev_pcm *p, long long now)
{
    long long left = queue_end_ns(p) - now;
    if (left <= 0 || p->anchor_ns == 0)
        return 0;
    return (static_cast<unsigned long long>(left) * p->rate + ns_per_s - 1) / ns_per_s;
}

void sleep_until(long long deadline_ns)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / ns_per_s);
    ts.tv_nsec = static_cast<long>(deadline_ns % ns_per_s);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void forget_queue(vdev_pcm *p)
{
    p->anchor_ns = 0;
    p->anchor_frames = 0;
}

void put_u16(std::vector<uint8_t> *b, unsigned v)
{
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t> *b, uint64_t v)
{
    for (int i = 0; i < 4; i++)
        b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_tag(std::vector<uint8_t> *b, const char *tag)
{
    b->insert(b->end(), tag, tag + 4);
}

// The plain format tag of `format`: float, the two laws, or linear PCM.
unsigned wav_tag_of(snd_pcm_format_t format)
{
    switch (format) {
    case SND_PCM_FORMAT_FLOAT_LE:
    case SND_PCM_FORMAT_FLOAT64_LE:
        return wav_tag_float;
    case SND_PCM_FORMAT_MU_LAW:
        return wav_tag_mu_law;
    case SND_PCM_FORMAT_A_LAW:
        return wav_tag_a_law;
    default:
        return wav_tag_pcm;
    }
}

// RIFF/WAVE header for `data_bytes` of `format`. 24 bits in 4-byte containers need the
// extensible format to say which bits are valid; everything else has its plain tag.
std::vector<uint8_t> wav_header(snd_pcm_format_t format, unsigned channels, unsigned rate,
                                uint64_t data_bytes)
{
    int phys = snd_pcm_format_physical_width(format);
    int width = snd_pcm_format_width(format);
    unsigned container = phys > 0 ? static_cast<unsigned>(phys) : 16;
    bool extensible = width > 0 && width != phys;
    unsigned block = container / 8 * channels;
    unsigned fmt_len = extensible ? 40 : 16;
    uint64_t pad = data_bytes & 1;

    std::vector<uint8_t> h;
    put_tag(&h, "RIFF");
    put_u32(&h, 4 + (8 + fmt_len) + 8 + data_bytes + pad);
    put_tag(&h, "WAVE");
    put_tag(&h, "fmt ");
    put_u32(&h, fmt_len);
    put_u16(&h, extensible ? wav_tag_extensible : wav_tag_of(format));
    put_u16(&h, channels);
    put_u32(&h, rate);
    put_u32(&h, static_cast<uint64_t>(rate) * block);
    put_u16(&h, block);
    put_u16(&h, container);
    if (extensible) {
        static constexpr uint8_t pcm_guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        put_u16(&h, 22);
        put_u16(&h, static_cast<unsigned>(width));
        put_u32(&h, channels == 1 ? 0x4 : 0x3); // front centre, or front left and right
        put_u16(&h, 1);                         // PCM sub-format
        h.insert(h.end(), pcm_guid_tail, pcm_guid_tail + sizeof pcm_guid_tail);
    }
    put_tag(&h, "data");
    put_u32(&h, data_bytes);
    return h;
}

bool write_all(int fd, const void *data, size_t len)
{
    const char *c = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, c, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        c += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Creates the next free clip-NNNN.wav; O_EXCL keeps concurrent processes on distinct numbers.
int create_recording(const std::string &dir, wav_recording *w)
{
    for (int n = 1; n < 1000000; n++) {
        char name[32];
        std::snprintf(name, sizeof name, "clip-%04d", n);
        std::string base = dir + "/" + name;
        int fd = open((base + ".wav").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            w->fd = fd;
            w->number = n;
            w->base = base;
            return 0;
        }
        if (errno != EEXIST)
            return -errno;
    }
    return -EEXIST;
}

// The recording of what was heard beside the clip's own: clip-NNNN.heard.wav.
int open_heard_recording(const wav_recording &clip, wav_recording *heard)
{
    heard->base = clip.base + ".heard";
    heard->number = clip.number;
    heard->fd =
        open((heard->base + ".wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return heard->fd < 0 ? -errno : 0;
}

// Appends frames to `w`; the first ones fix the header layout and so the data offset.
void record_into(const vdev_pcm *p, wav_recording *w, const void *data, size_t bytes)
{
    if (w->fd < 0)
        return;
    if (!w->started) {
        w->started = true;
        w->format = p->format;
        w->channels = p->channels;
        w->rate = p->rate;
        off_t offset = static_cast<off_t>(wav_header(w->format, w->channels, w->rate, 0).size());
        if (lseek(w->fd, offset, SEEK_SET) < 0)
            w->failed = true;
    }
    if (!w->failed && !write_all(w->fd, data, bytes))
        w->failed = true;
    w->data_bytes += bytes;
}

// Appends accepted frames to the clip's recording.
void record_frames(vdev_pcm *p, const void *data, size_t bytes)
{
    record_into(p, &p->wav, data, bytes);
}

// Writes the header of `w` over the reserved space and closes the file.
void finish_recording(const vdev_pcm *p, wav_recording *w)
{
    if (w->fd < 0)
        return;
    if (!w->started && p->hw_params_installed) {
        w->format = p->format;
        w->channels = p->channels;
        w->rate = p->rate;
    }
    std::vector<uint8_t> h = wav_header(w->format, w->channels, w->rate, w->data_bytes);
    if (w->data_bytes & 1) {
        uint8_t pad = 0;
        if (pwrite(w->fd, &pad, 1, static_cast<off_t>(h.size() + w->data_bytes)) != 1)
            w->failed = true;
    }
    if (pwrite(w->fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size()))
        w->failed = true;
    close(w->fd);
    w->fd = -1;
}

// Run-length list of the write sizes: "1024x3,512".
std::string write_sizes_text(const std::vector<unsigned long> &sizes)
{
    std::string text;
    for (size_t i = 0; i < sizes.size();) {
        size_t j = i;
        while (j < sizes.size() && sizes[j] == sizes[i])
            j++;
        if (!text.empty())
            text += ",";
        text += std::to_string(sizes[i]);
        if (j - i > 1)
            text += "x" + std::to_string(j - i);
        i = j;
    }
    return text;
}

std::string join(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &s : items)
        text += (text.empty() ? "" : ",") + s;
    return text;
}

const char *end_name(rt_end end)
{
    switch (end) {
    case rt_end::drain:
        return "drain";
    case rt_end::drop:
        return "drop";
    case rt_end::xrun:
        return "xrun";
    case rt_end::none:
        break;
    }
    return "";
}

// "start_ns-end_ns" of every pause between two heard stretches of the clip's own frames.
std::string gaps_text(const rt_ring &r)
{
    std::string text;
    for (size_t i = 1; i < r.segments.size(); i++) {
        if (!text.empty())
            text += ",";
        text +=
            std::to_string(r.segments[i - 1].end_ns) + "-" + std::to_string(r.segments[i].start_ns);
    }
    return text;
}

// "frame+frames@start_ns-end_ns" of every heard stretch.
std::string segments_text(const rt_ring &r)
{
    std::string text;
    for (const heard_segment &s : r.segments) {
        if (!text.empty())
            text += ",";
        text += std::to_string(s.frame) + "+" + std::to_string(s.frames) + "@" +
                std::to_string(s.start_ns) + "-" + std::to_string(s.end_ns);
    }
    return text;
}

// What a listener heard, after the keys of what was handed over.
template <typename Add> void add_heard_keys(const vdev_pcm *p, Add add)
{
    const rt_ring &r = p->rt;
    auto num = [](auto v) { return std::to_string(v); };
    add("clock", p->cfg.clock ? "1" : "0");
    add("batch", p->cfg.clock && p->cfg.batch ? "1" : "0");
    add("rewind", !p->cfg.clock || p->cfg.rewind ? "1" : "0");
    add("rewind_margin", num(p->cfg.clock ? r.margin : 0));
    add("heard_frames", num(r.heard_frames));
    add("heard_first_ns", num(r.heard_first_ns));
    add("heard_end_ns", num(r.heard_end_ns));
    add("heard_gaps", gaps_text(r));
    add("heard_segments", segments_text(r));
    add("heard_wav_frames", num(r.heard_wav_frames));
    add("underruns", num(r.clock_xruns));
    add("rewinds", num(r.rewinds));
    add("rewound_frames", num(r.rewound_frames));
    add("rewind_late_frames", num(r.rewind_late_frames));
    add("forwards", num(r.forwards));
    add("forwarded_frames", num(r.forwarded_frames));
    add("late_frames", num(r.late_frames));
    add("stop", end_name(r.end));
    add("stop_ns", num(r.stop_ns));
    add("heard_record_failed", p->heard_wav.failed ? "1" : "0");
}

// One line per heard stretch, appended to the process's timeline in one write, so clips of
// several processes never interleave within a line.
void append_timeline(const vdev_pcm *p)
{
    if (p->rt.segments.empty())
        return;
    std::string lines;
    for (const heard_segment &s : p->rt.segments) {
        lines += "clip=" + std::to_string(p->wav.number) + " frame=" + std::to_string(s.frame) +
                 " frames=" + std::to_string(s.frames) + " start_ns=" + std::to_string(s.start_ns) +
                 " end_ns=" + std::to_string(s.end_ns) + "\n";
    }
    std::string path = p->cfg.dir + "/timeline-" + std::to_string(getpid()) + ".txt";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    write_all(fd, lines.data(), lines.size());
    close(fd);
}

// The clip's report, written in one piece so a reader never sees half of it.
void write_report(vdev_pcm *p, long long close_ns)
{
    const char *format = p->hw_params_installed ? snd_pcm_format_name(p->format) : "";
    const char *access = p->hw_params_installed ? snd_pcm_access_name(p->access) : "";
    std::string t;
    auto add = [&t](const char *key, const std::string &value) {
        t += key;
        t += "=";
        t += value;
        t += "\n";
    };
    add("clip", std::to_string(p->wav.number));
    add("pid", std::to_string(getpid()));
    add("hw_params", std::to_string(p->hw_params_installed));
    add("access", access ? access : "");
    add("format", format ? format : "");
    add("rate", std::to_string(p->rate));
    add("channels", std::to_string(p->channels));
    add("period_size", std::to_string(p->period_size));
    add("buffer_size", std::to_string(p->buffer_size));
    add("writes", std::to_string(p->writes));
    add("transfers", std::to_string(p->transfers));
    add("frames", std::to_string(p->frames));
    add("write_sizes", write_sizes_text(p->write_sizes));
    add("drain", p->drained ? "1" : "0");
    add("xruns", std::to_string(p->xruns));
    add("prepares", std::to_string(p->prepares));
    add("resumes", std::to_string(p->resumes));
    add("pace", p->cfg.pace ? "1" : "0");
    add("open_ns", std::to_string(p->open_ns));
    add("first_frame_ns", std::to_string(p->first_frame_ns));
    add("close_ns", std::to_string(close_ns));
    add("data_bytes", std::to_string(p->wav.data_bytes));
    add("record_failed", p->wav.failed ? "1" : "0");
    add("unknown_keys", join(p->unknown_keys));
    add_heard_keys(p, add);
    write_file_atomic(p->wav.base + ".txt", t);
}

// The answer of the write about to start, by its 1-based number within the clip.
write_fault fault_for(const vdev_pcm *p, long write_number)
{
    const settings &c = p->cfg;
    if (c.fault == write_fault::none || write_number < c.fault_at)
        return write_fault::none;
    if (c.fault_count != 0 && write_number >= c.fault_at + c.fault_count)
        return write_fault::none;
    return c.fault;
}

// Frames a short write accepts out of `asked`: fewer, but never 0, which would make the
// caller's write loop spin.
snd_pcm_uframes_t short_count(const vdev_pcm *p, snd_pcm_uframes_t asked)
{
    snd_pcm_uframes_t n =
        p->cfg.short_frames > 0 ? static_cast<snd_pcm_uframes_t>(p->cfg.short_frames) : asked / 2;
    if (n >= asked)
        n = asked - 1;
    return std::max<snd_pcm_uframes_t>(n, 1);
}

// Paced playback: frames play back to back from the moment they arrive (or from the end of
// the frames before them), and a blocking write returns once the buffer has room again, the
// way a hardware ring of `buffer_size` frames would. Returns the frames that fit.
snd_pcm_sframes_t pace_frames(vdev_pcm *p, snd_pcm_uframes_t n, long long now)
{
    if (p->anchor_ns == 0 || queue_end_ns(p) <= now) {
        p->anchor_ns = now; // starved (or first frames): playback restarts now, no underrun
        p->anchor_frames = 0;
    }
    if (p->io.nonblock) {
        unsigned long long queued = queued_frames(p, now);
        if (queued >= p->io.buffer_size)
            return -EAGAIN;
        n = std::min<snd_pcm_uframes_t>(n, p->io.buffer_size - queued);
        p->anchor_frames += n;
        return static_cast<snd_pcm_sframes_t>(n);
    }
    p->anchor_frames += n;
    sleep_until(queue_end_ns(p) - frames_to_ns(p->io.buffer_size, p->rate));
    return static_cast<snd_pcm_sframes_t>(n);
}

// Real time: the model brought up to `now`, and what it heard since into the recording.
void flush_heard(vdev_pcm *p)
{
    std::vector<uint8_t> heard = rt_take_heard(&p->rt);
    if (!heard.empty())
        record_into(p, &p->heard_wav, heard.data(), heard.size());
}

void clock_update(vdev_pcm *p, long long now)
{
    rt_sync_appl(&p->rt, p->io.appl_ptr);
    rt_advance(&p->rt, now);
    flush_heard(p);
}

void clock_stop(vdev_pcm *p, long long now, rt_end why)
{
    clock_update(p, now);
    rt_stop(&p->rt, now, why);
    clock_update(p, now);
}

// A device that refuses rewinds reports every frame it took as played, so alsa-lib sees its
// ring always empty: it takes what fits in its own ring, and a blocking write waits for room
// the way a hardware write waits for a period.
snd_pcm_sframes_t clock_fit(vdev_pcm *p, snd_pcm_uframes_t n)
{
    for (;;) {
        long long now = monotonic_ns();
        clock_update(p, now);
        if (p->rt.xrun)
            return -EPIPE;
        uint64_t room = rt_room(&p->rt);
        uint64_t enough = std::min<uint64_t>(n, p->rt.avail_min);
        if (room >= enough || (room > 0 && p->io.nonblock))
            return static_cast<snd_pcm_sframes_t>(std::min<uint64_t>(n, room));
        long long when = rt_room_time(&p->rt, enough, now);
        if (p->io.nonblock || when < 0)
            return -EAGAIN;
        sleep_until(when);
    }
}

// Real time: the frames go into the ring at the application pointer.
snd_pcm_sframes_t clock_transfer(vdev_pcm *p, const char *start, snd_pcm_uframes_t n,
                                 long long arrived_ns)
{
    clock_update(p, arrived_ns);
    if (!p->rt.rewindable) {
        snd_pcm_sframes_t fit = clock_fit(p, n);
        if (fit < 0)
            return fit;
        n = static_cast<snd_pcm_uframes_t>(fit);
    }
    rt_write(&p->rt, reinterpret_cast<const uint8_t *>(start), n);
    return static_cast<snd_pcm_sframes_t>(n);
}

snd_pcm_sframes_t vdev_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    vdev_pcm *p = pcm_of(io);
    long long arrived_ns = monotonic_ns();
    p->transfers++;
    // A write call hands its buffer over from offset 0; later pieces of the same call carry
    // the offset reached so far, which lets faults and counts follow the caller's writes.
    write_fault fault = write_fault::none;
    if (offset == 0) {
        p->writes++;
        p->write_sizes.push_back(size);
        p->refuse_rest = false;
        fault = fault_for(p, p->writes);
    } else {
        if (!p->write_sizes.empty())
            p->write_sizes.back() = std::max<unsigned long>(p->write_sizes.back(), offset + size);
        if (p->refuse_rest)
            return -EAGAIN;
    }

    snd_pcm_uframes_t n = size;
    switch (fault) {
    case write_fault::epipe:
        p->xruns++;
        if (p->cfg.clock)
            clock_stop(p, arrived_ns, rt_end::xrun);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        return -EPIPE;
    case write_fault::eio:
        return -EIO;
    case write_fault::eagain:
        return -EAGAIN;
    case write_fault::eintr:
        return -EINTR;
    case write_fault::estrpipe:
        // System suspend: alsa-lib refuses every write until the device is resumed or prepared.
        p->suspend_ns = arrived_ns;
        if (p->cfg.clock)
            clock_stop(p, arrived_ns, rt_end::drop);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
        return -ESTRPIPE;
    case write_fault::enodev:
        // Unplugged: the device is gone for good.
        if (p->cfg.clock)
            clock_stop(p, arrived_ns, rt_end::drop);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
        return -ENODEV;
    case write_fault::short_count:
        n = short_count(p, size);
        p->refuse_rest = true;
        break;
    case write_fault::none:
        break;
    }

    unsigned frame_bytes = areas[0].step / 8;
    const char *start =
        static_cast<const char *>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
    if (p->cfg.clock) {
        snd_pcm_sframes_t fit = clock_transfer(p, start, n, arrived_ns);
        if (fit < 0)
            return fit;
        n = static_cast<snd_pcm_uframes_t>(fit);
    } else if (p->cfg.pace) {
        snd_pcm_sframes_t fit = pace_frames(p, n, arrived_ns);
        if (fit < 0)
            return fit;
        n = static_cast<snd_pcm_uframes_t>(fit);
    }
    record_frames(p, start, n * frame_bytes);
    if (p->frames == 0 && n > 0)
        p->first_frame_ns = arrived_ns;
    p->frames += n;
    return static_cast<snd_pcm_sframes_t>(n);
}

// Every accepted frame counts as consumed at once; pacing happens inside the transfer. With
// the boundary flag the position is the application pointer itself, so no wrap is ambiguous.
snd_pcm_sframes_t vdev_pointer(snd_pcm_ioplug_t *io)
{
    return static_cast<snd_pcm_sframes_t>(io->appl_ptr);
}

// Real time: where the clock has moved the pointer; -EPIPE once it caught up with the
// application (alsa-lib then enters XRUN).
snd_pcm_sframes_t clock_pointer(snd_pcm_ioplug_t *io)
{
    vdev_pcm *p = pcm_of(io);
    clock_update(p, monotonic_ns());
    if (p->rt.xrun)
        return -EPIPE;
    // Never backwards within a run, which alsa-lib would take for a wrap of the ring: a device
    // that refuses rewinds reports its own pointer again once it stops.
    uint64_t pos = std::max(rt_reported(&p->rt), p->reported);
    p->reported = pos;
    if (p->rt.boundary > 0)
        pos %= p->rt.boundary;
    return static_cast<snd_pcm_sframes_t>(pos);
}

int vdev_start(snd_pcm_ioplug_t *io)
{
    vdev_pcm *p = pcm_of(io);
    if (p->cfg.clock) {
        rt_sync_appl(&p->rt, io->appl_ptr);
        rt_start(&p->rt, monotonic_ns());
    }
    return 0;
}

int vdev_stop(snd_pcm_ioplug_t *io)
{
    vdev_pcm *p = pcm_of(io);
    forget_queue(p);
    if (p->cfg.clock) {
        long long now = monotonic_ns();
        clock_update(p, now);
        bool drained = p->rt.draining && p->rt.heard >= p->rt.appl;
        clock_stop(p, now, drained ? rt_end::drain : rt_end::drop);
    }
    return 0;
}

int vdev_prepare(snd_pcm_ioplug_t *io)
{
    vdev_pcm *p = pcm_of(io);
    if (p->cfg.clock) {
        // alsa-lib has already put its pointers back to 0: no rewind to follow here.
        long long now = monotonic_ns();
        rt_advance(&p->rt, now);
        rt_prepare(&p->rt, now);
        p->reported = 0;
        flush_heard(p);
    }
    p->prepares++;
    p->refuse_rest = false;
    p->drain_start_ns = 0;
    p->suspend_ns = 0;
    forget_queue(p);
    return 0;
}

// When a drain asked at `start` ends: once the queued frames have played (when paced) and the
// configured hang is over. -1: never.
long long drain_end_ns(const vdev_pcm *p, long long start)
{
    if (p->cfg.drain_hang_ms < 0)
        return -1;
    long long end = start + p->cfg.drain_hang_ms * 1000000LL;
    if (p->cfg.pace && p->anchor_ns != 0)
        end = std::max(end, queue_end_ns(p));
    return end;
}

// Real time: the drain lasts until the last written frame has been heard (a prepared stream
// starts for it, as alsa-lib leaves that to a plugin with its own drain), and for the hang.
int clock_drain(vdev_pcm *p)
{
    long long now = monotonic_ns();
    clock_update(p, now);
    if (!p->rt.running && !p->rt.xrun && p->rt.appl > p->rt.heard)
        rt_start(&p->rt, now);
    p->rt.draining = p->rt.running;
    clock_update(p, now);
    if (p->drain_start_ns == 0)
        p->drain_start_ns = now;
    long long end = -1;
    if (p->cfg.drain_hang_ms >= 0)
        end = std::max(p->drain_start_ns + p->cfg.drain_hang_ms * 1000000LL,
                       rt_drained_time(&p->rt, now));
    if (p->io.nonblock) {
        if (end < 0 || now < end)
            return -EAGAIN;
    } else if (end < 0) {
        for (;;) // a driver that never finishes draining
            sleep_until(monotonic_ns() + ns_per_s);
    } else {
        sleep_until(end);
    }
    clock_stop(p, std::max(end, now), rt_end::drain);
    p->drain_start_ns = 0;
    return 0;
}

// Drain waits, when paced, until the queued frames have been played, and for the hang. Opened
// non-blocking it never waits: it answers -EAGAIN until then, and alsa-lib keeps the PCM in
// DRAINING meanwhile.
int vdev_drain(snd_pcm_ioplug_t *io)
{
    vdev_pcm *p = pcm_of(io);
    p->drained = true;
    if (p->cfg.drain_error)
        return p->cfg.drain_error;
    if (p->cfg.clock)
        return clock_drain(p);
    long long now = monotonic_ns();
    if (p->drain_start_ns == 0)
        p->drain_start_ns = now;
    long long end = drain_end_ns(p, p->drain_start_ns);
    if (io->nonblock) {
        if (end < 0 || now < end)
            return -EAGAIN;
    } else if (end < 0) {
        for (;;) // a driver that never finishes draining
            sleep_until(monotonic_ns() + ns_per_s);
    } else {
        sleep_until(end);
    }
    forget_queue(p);
    p->drain_start_ns = 0;
    return 0;
}

// Resume after a suspend: the device stays suspended while it is still busy waking up (alsa-lib
// reports success either way, as it does for every I/O plugin), then runs again.
int vdev_resume(snd_pcm_ioplug_t *io)
{
    vdev_pcm *p = pcm_of(io);
    p->resumes++;
    const long busy = p->cfg.resume_busy_ms;
    if (busy < 0 || monotonic_ns() < p->suspend_ns + busy * 1000000LL)
        return -EAGAIN;
    p->suspend_ns = 0;
    forget_queue(p);
    if (p->cfg.clock)
        rt_start(&p->rt, monotonic_ns());
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
    return 0;
}

int vdev_delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp)
{
    vdev_pcm *p = pcm_of(io);
    if (p->cfg.clock) {
        clock_update(p, monotonic_ns());
        *delayp = static_cast<snd_pcm_sframes_t>(rt_delay(&p->rt));
        return 0;
    }
    *delayp = p->cfg.pace ? static_cast<snd_pcm_sframes_t>(queued_frames(p, monotonic_ns())) : 0;
    return 0;
}

// Real time: the software parameters that decide underruns and the wake-ups of poll.
int clock_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
    vdev_pcm *p = pcm_of(io);
    snd_pcm_uframes_t boundary = 0, stop = 0, avail_min = 0, silence = 0;
    snd_pcm_sw_params_get_boundary(params, &boundary);
    snd_pcm_sw_params_get_stop_threshold(params, &stop);
    snd_pcm_sw_params_get_avail_min(params, &avail_min);
    snd_pcm_sw_params_get_silence_size(params, &silence);
    rt_sw_params(&p->rt, boundary, stop, avail_min, silence);
    return 0;
}

// When the PCM's poll descriptor should wake its waiter: when room for avail_min has come,
// when a drain has ended, at once in a state that has nothing to wait for; -1: not until the
// application acts.
long long clock_ready_ns(vdev_pcm *p, long long now)
{
    switch (p->io.state) {
    case SND_PCM_STATE_RUNNING:
        if (p->rt.xrun)
            return now;
        return rt_room_time(&p->rt, p->rt.avail_min, now);
    case SND_PCM_STATE_DRAINING:
        if (p->cfg.drain_hang_ms < 0)
            return -1;
        return std::max(rt_drained_time(&p->rt, now),
                        p->drain_start_ns + p->cfg.drain_hang_ms * 1000000LL);
    case SND_PCM_STATE_PREPARED:
        return rt_room(&p->rt) >= p->rt.avail_min ? now : -1;
    default:
        return now;
    }
}

void arm_timer(int fd, long long when_ns)
{
    itimerspec its{};
    if (when_ns >= 0) {
        long long at = std::max(when_ns, 1LL);
        its.it_value.tv_sec = static_cast<time_t>(at / ns_per_s);
        its.it_value.tv_nsec = static_cast<long>(at % ns_per_s);
    }
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, nullptr);
}

// The timer is armed when the application asks for the descriptors, as it does before each
// poll, and cleared when it asks what the poll saw.
int clock_poll_descriptors(snd_pcm_ioplug_t *io, struct pollfd *pfds, unsigned int space)
{
    vdev_pcm *p = pcm_of(io);
    if (space < 1 || !pfds)
        return 0;
    long long now = monotonic_ns();
    clock_update(p, now);
    long long when = clock_ready_ns(p, now);
    arm_timer(io->poll_fd, when);
    pfds[0].fd = io->poll_fd;
    pfds[0].events = POLLIN;
    pfds[0].revents = 0;
    return 1;
}

int clock_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *, unsigned int nfds,
                       unsigned short *revents)
{
    vdev_pcm *p = pcm_of(io);
    *revents = 0;
    if (nfds < 1)
        return 0;
    uint64_t expirations = 0;
    while (read(io->poll_fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    long long now = monotonic_ns();
    clock_update(p, now);
    long long when = clock_ready_ns(p, now);
    if (when >= 0 && when <= now) {
        *revents = POLLOUT;
        return 0;
    }
    arm_timer(io->poll_fd, when); // not yet: the same descriptor wakes the waiter later
    return 0;
}

int vdev_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *)
{
    vdev_pcm *p = pcm_of(io);
    if (p->cfg.hw_params_error)
        return p->cfg.hw_params_error;
    p->hw_params_installed++;
    p->access = io->access;
    p->format = io->format;
    p->rate = io->rate;
    p->channels = io->channels;
    p->period_size = io->period_size;
    p->buffer_size = io->buffer_size;
    if (p->cfg.clock) {
        rt_configure(&p->rt, io->format, io->channels, io->rate, io->period_size, io->buffer_size);
        p->rt.margin = static_cast<uint64_t>(p->cfg.rewind_margin);
        p->rt.batch = p->cfg.batch;
        p->rt.rewindable = p->cfg.rewind;
    }
    return 0;
}

int vdev_close(snd_pcm_ioplug_t *io)
{
    vdev_pcm *p = pcm_of(io);
    long long close_ns = monotonic_ns();
    if (p->cfg.clock) {
        clock_stop(p, close_ns, rt_end::drop);
        finish_recording(p, &p->heard_wav);
        append_timeline(p);
    }
    finish_recording(p, &p->wav);
    write_report(p, close_ns);
    if (io->poll_fd >= 0)
        close(io->poll_fd);
    delete p;
    return 0;
}

const snd_pcm_ioplug_callback_t vdev_callbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = vdev_start;
    c.stop = vdev_stop;
    c.pointer = vdev_pointer;
    c.transfer = vdev_transfer;
    c.close = vdev_close;
    c.hw_params = vdev_hw_params;
    c.prepare = vdev_prepare;
    c.drain = vdev_drain;
    c.delay = vdev_delay;
    return c;
}();

// The same for a device that can be resumed after a suspend.
const snd_pcm_ioplug_callback_t vdev_resumable_callbacks = [] {
    snd_pcm_ioplug_callback_t c = vdev_callbacks;
    c.resume = vdev_resume;
    return c;
}();

// Offers what the settings allow: one access, the formats, channels and rates asked for.
int set_constraints(vdev_pcm *p)
{
    snd_pcm_ioplug_t *io = &p->io;
    const settings &c = p->cfg;
    // Memory-mapped access too, as hardware offers it: alsa-lib's converting plugins (plug's
    // format and rate conversion) reach their slave only through it.
    unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access);
    if (err < 0)
        return err;

    std::vector<unsigned> formats(std::begin(default_formats), std::end(default_formats));
    if (!c.formats.empty()) {
        formats.clear();
        for (snd_pcm_format_t f : c.formats)
            formats.push_back(static_cast<unsigned>(f));
    }
    err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT,
                                        static_cast<unsigned>(formats.size()), formats.data());
    if (err < 0)
        return err;

    if (c.channels.empty())
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1,
                                              default_channels_max);
    else
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_CHANNELS,
                                            static_cast<unsigned>(c.channels.size()),
                                            c.channels.data());
    if (err < 0)
        return err;

    if (c.rates.empty())
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, default_rate_min,
                                              default_rate_max);
    else
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE,
                                            static_cast<unsigned>(c.rates.size()), c.rates.data());
    if (err < 0)
        return err;

    unsigned max_period = c.max_period_bytes ? c.max_period_bytes : default_max_period_bytes;
    unsigned max_buffer = c.max_buffer_bytes ? c.max_buffer_bytes : default_max_buffer_bytes;
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, min_period_bytes,
                                          std::max(max_period, min_period_bytes));
    if (err < 0)
        return err;
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, min_buffer_bytes,
                                          std::max(max_buffer, min_buffer_bytes));
    if (err < 0)
        return err;
    return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 1, max_periods);
}

// Opens one clip: settings, its recording file, the I/O plugin and its constraints.
int open_pcm(snd_pcm_t **pcmp, const char *name, snd_config_t *conf, snd_pcm_stream_t stream,
             int mode)
{
    if (stream != SND_PCM_STREAM_PLAYBACK)
        return -EINVAL;
    vdev_pcm *p = new (std::nothrow) vdev_pcm;
    if (!p)
        return -ENOMEM;
    int err = load_settings(conf, &p->cfg, &p->unknown_keys);
    if (err == 0 && p->cfg.open_error)
        err = p->cfg.open_error;
    if (err == 0)
        err = create_recording(p->cfg.dir, &p->wav);
    if (err < 0) {
        delete p;
        return err;
    }
    p->open_ns = monotonic_ns();

    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "Tazu virtual sound device";
    p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    // Always writable: waits return at once, as every frame is consumed when it arrives.
    p->io.poll_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    p->io.poll_events = POLLOUT;
    p->callbacks = p->cfg.resume ? vdev_resumable_callbacks : vdev_callbacks;
    if (p->cfg.clock) {
        p->callbacks.pointer = clock_pointer;
        p->callbacks.sw_params = clock_sw_params;
        p->callbacks.poll_descriptors = clock_poll_descriptors;
        p->callbacks.poll_revents = clock_poll_revents;
        // Woken by a timer at the clock's pace, rather than always writable.
        close(p->io.poll_fd);
        p->io.poll_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        p->io.poll_events = POLLIN;
        if (p->io.poll_fd >= 0)
            err = open_heard_recording(p->wav, &p->heard_wav);
    }
    p->io.callback = &p->callbacks;
    p->io.private_data = p;
    if (p->io.poll_fd < 0) {
        err = -errno;
    } else if (err < 0) {
        // the heard recording could not be made
    } else {
        err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
        if (err == 0) {
            err = set_constraints(p);
            if (err < 0) {
                snd_pcm_ioplug_delete(&p->io); // closes through vdev_close, which frees p
                return err;
            }
            *pcmp = p->io.pcm;
            return 0;
        }
    }
    if (p->io.poll_fd >= 0)
        close(p->io.poll_fd);
    close(p->wav.fd);
    unlink((p->wav.base + ".wav").c_str());
    if (p->heard_wav.fd >= 0) {
        close(p->heard_wav.fd);
        unlink((p->heard_wav.base + ".wav").c_str());
    }
    delete p;
    return err;
}

} // namespace
} // namespace tazu_vdev

extern "C" {
__attribute__((visibility("default"))) SND_PCM_PLUGIN_DEFINE_FUNC(tazu_virtual)
{
    (void)root;
    return tazu_vdev::open_pcm(pcmp, name, conf, stream, mode);
}
__attribute__((visibility("default"))) SND_PCM_PLUGIN_SYMBOL(tazu_virtual)
}
