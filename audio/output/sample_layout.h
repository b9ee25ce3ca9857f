// The samples' layout for the device, and fades: how a clip's file samples become the samples
// the device reads, and how a run of device samples is brought down to silence without a step.
#ifndef TAZU_M_AUDIO_SAMPLE_LAYOUT_H
#define TAZU_M_AUDIO_SAMPLE_LAYOUT_H

#include <alsa/asoundlib.h>
#include <cstdint>

/** How one file sample becomes one device sample. */
enum sample_copy : uint32_t {
    copy_as_is,         // the device reads the file's bytes
    copy_s24_low_bytes, // packed 24 bits into a 4-byte container, sign-extended
    copy_s24_high_bytes // packed 24 bits into the top three bytes of a 32-bit sample
};

/** The device side of a clip, settled once before its first chunk. */
struct chunk_layout {
    uint32_t frames;       // frames in every write: the buffer size asked for
    uint32_t file_bytes;   // bytes of one sample in the WAV data
    uint32_t device_bytes; // bytes of one sample as the device reads it
    uint32_t source_bytes; // frames x file bytes: WAV bytes consumed per chunk
    uint32_t chunk_bytes;  // frames x device bytes: the chunk buffer
    sample_copy copy;      // how copy_samples lays each sample out
};

sample_copy copy_for(uint32_t file_bytes, snd_pcm_format_t format);
void copy_samples(const chunk_layout &layout, uint8_t *out, const uint8_t *src, uint32_t frames);
void fill_silence(snd_pcm_format_t format, const chunk_layout &layout, uint8_t *out,
                  uint32_t frames);
void fill_chunk(snd_pcm_format_t format, const chunk_layout &layout, uint8_t *chunk,
                const uint8_t *src, uint32_t n);
void fade_to_silence(snd_pcm_format_t format, const chunk_layout &layout, uint8_t *samples,
                     uint32_t frames, uint32_t fade_frames);
void fade_from_silence(snd_pcm_format_t format, const chunk_layout &layout, uint8_t *samples,
                       uint32_t frames, uint32_t fade_frames, uint32_t done);

#endif
