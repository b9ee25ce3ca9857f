// PCM playback side of the virtual sound device: an ALSA I/O plugin that records every clip
// (one open..close) as a WAV file plus a key=value report, with optional real-time pacing and
// injected faults. It never prints anything: tests of its users watch standard error.
#include "pcm_device.h"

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

constexpr unsigned default_formats[] = {
    SND_PCM_FORMAT_U8,         SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE,
    SND_PCM_FORMAT_S24_3LE,    SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE,
    SND_PCM_FORMAT_FLOAT64_LE, SND_PCM_FORMAT_MU_LAW, SND_PCM_FORMAT_A_LAW};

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

} // namespace

void sleep_until(long long deadline_ns)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / ns_per_s);
    ts.tv_nsec = static_cast<long>(deadline_ns % ns_per_s);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int await_drain_end(const vdev_pcm *p, long long now_ns, long long end_ns)
{
    if (p->io.nonblock)
        return end_ns < 0 || now_ns < end_ns ? -EAGAIN : 0;
    if (end_ns < 0) {
        for (;;) // a driver that never finishes draining
            sleep_until(monotonic_ns() + ns_per_s);
    }
    sleep_until(end_ns);
    return 0;
}

namespace
{

void forget_queue(vdev_pcm *p)
{
    p->anchor_ns = 0;
    p->anchor_frames = 0;
}

// Appends accepted frames to the clip's recording.
void record_frames(vdev_pcm *p, const void *data, size_t bytes)
{
    record_wav(&p->wav, p->format, p->channels, p->rate, data, bytes);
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
    t += heard_report(p);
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
    const long long end = drain_end_ns(p, p->drain_start_ns);
    if (await_drain_end(p, now, end) != 0)
        return -EAGAIN;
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
        p->rt.rewind_ignored = p->cfg.rewind && p->cfg.rewind_ignored;
    }
    return 0;
}

int vdev_close(snd_pcm_ioplug_t *io)
{
    vdev_pcm *p = pcm_of(io);
    long long close_ns = monotonic_ns();
    if (p->cfg.clock) {
        clock_stop(p, close_ns, rt_end::drop);
        finish_wav(&p->heard_wav, p->hw_params_installed > 0, p->format, p->channels, p->rate);
        append_timeline(p);
    }
    finish_wav(&p->wav, p->hw_params_installed > 0, p->format, p->channels, p->rate);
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
    if (p->io.poll_fd < 0)
        err = -errno;
    else if (p->cfg.clock)
        err = clock_open(p);
    p->io.callback = &p->callbacks;
    p->io.private_data = p;
    if (err == 0) {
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
