#include "wav_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tazu_vdev
{
namespace
{

// WAV format tags of the recordings.
constexpr unsigned wav_tag_pcm = 1;
constexpr unsigned wav_tag_float = 3;
constexpr unsigned wav_tag_a_law = 6;
constexpr unsigned wav_tag_mu_law = 7;
constexpr unsigned wav_tag_extensible = 0xFFFE;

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

} // namespace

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
void record_wav(wav_recording *w, snd_pcm_format_t format, unsigned channels, unsigned rate,
                const void *data, size_t bytes)
{
    if (w->fd < 0)
        return;
    if (!w->started) {
        w->started = true;
        w->format = format;
        w->channels = channels;
        w->rate = rate;
        off_t offset = static_cast<off_t>(wav_header(w->format, w->channels, w->rate, 0).size());
        if (lseek(w->fd, offset, SEEK_SET) < 0)
            w->failed = true;
    }
    if (!w->failed && !write_all(w->fd, data, bytes))
        w->failed = true;
    w->data_bytes += bytes;
}

// Writes the header of `w` over the reserved space and closes the file.
void finish_wav(wav_recording *w, bool settled, snd_pcm_format_t format, unsigned channels,
                unsigned rate)
{
    if (w->fd < 0)
        return;
    if (!w->started && settled) {
        w->format = format;
        w->channels = channels;
        w->rate = rate;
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

} // namespace tazu_vdev
