// The WAV files the virtual PCM writes: each clip's recording of what it was handed, and in
// real time what was heard of it.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tazu_vdev
{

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

// Writes all of `data` to `fd`; false when a write fails.
bool write_all(int fd, const void *data, size_t len);

// Creates the next free clip-NNNN.wav; O_EXCL keeps concurrent processes on distinct numbers.
int create_recording(const std::string &dir, wav_recording *w);

// The recording of what was heard beside the clip's own: clip-NNNN.heard.wav.
int open_heard_recording(const wav_recording &clip, wav_recording *heard);

// Appends frames to `w`; the first ones fix the header layout and so the data offset.
void record_wav(wav_recording *w, snd_pcm_format_t format, unsigned channels, unsigned rate,
                const void *data, size_t bytes);

// Writes the header of `w` over the reserved space and closes the file; a file without frames
// takes the settled parameters, when there are any.
void finish_wav(wav_recording *w, bool settled, snd_pcm_format_t format, unsigned channels,
                unsigned rate);

} // namespace tazu_vdev
