// The real-time mode of the virtual PCM (clock=1): the ioplug callbacks and steps that keep the
// ring of realtime.h in step with alsa-lib, the poll timer, and what the report and the
// process's timeline say of what was heard.
#include "pcm_device.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tazu_vdev
{
namespace
{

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
        // A signal ends the wait, as it ends a driver's blocking write.
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(when / ns_per_s);
        ts.tv_nsec = static_cast<long>(when % ns_per_s);
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
            return -EINTR;
    }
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

} // namespace

void flush_heard(vdev_pcm *p)
{
    std::vector<uint8_t> heard = rt_take_heard(&p->rt);
    if (!heard.empty())
        record_wav(&p->heard_wav, p->format, p->channels, p->rate, heard.data(), heard.size());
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

// Real time: the frames go into the ring at the application pointer.
snd_pcm_sframes_t clock_transfer(vdev_pcm *p, const char *start, snd_pcm_uframes_t n,
                                 long long arrived_ns)
{
    clock_update(p, arrived_ns);
    // A device that ignores rewinds has more frames than alsa-lib counts after one: its own
    // ring decides what fits.
    if (!p->rt.rewindable || p->rt.rewind_ignored) {
        snd_pcm_sframes_t fit = clock_fit(p, n);
        if (fit < 0)
            return fit;
        n = static_cast<snd_pcm_uframes_t>(fit);
    }
    rt_write(&p->rt, reinterpret_cast<const uint8_t *>(start), n);
    return static_cast<snd_pcm_sframes_t>(n);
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
    if (await_drain_end(p, now, end) != 0)
        return -EAGAIN;
    clock_stop(p, std::max(end, now), rt_end::drain);
    p->drain_start_ns = 0;
    return 0;
}

// What a listener heard, after the keys of what was handed over.
std::string heard_report(const vdev_pcm *p)
{
    std::string t;
    auto add = [&t](const char *key, const std::string &value) {
        t += key;
        t += "=";
        t += value;
        t += "\n";
    };
    const rt_ring &r = p->rt;
    auto num = [](auto v) { return std::to_string(v); };
    add("clock", p->cfg.clock ? "1" : "0");
    add("batch", p->cfg.clock && p->cfg.batch ? "1" : "0");
    add("rewind", !p->cfg.clock || p->cfg.rewind ? "1" : "0");
    add("rewind_margin", num(p->cfg.clock ? r.margin : 0));
    add("rewind_ignored", r.rewind_ignored ? "1" : "0");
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
    return t;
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

int clock_open(vdev_pcm *p)
{
    p->callbacks.pointer = clock_pointer;
    p->callbacks.sw_params = clock_sw_params;
    p->callbacks.poll_descriptors = clock_poll_descriptors;
    p->callbacks.poll_revents = clock_poll_revents;
    // Woken by a timer at the clock's pace, rather than always writable.
    close(p->io.poll_fd);
    p->io.poll_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    p->io.poll_events = POLLIN;
    if (p->io.poll_fd < 0)
        return -errno;
    return open_heard_recording(p->wav, &p->heard_wav);
}

} // namespace tazu_vdev
