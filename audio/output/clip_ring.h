// The clips an utterance has on one device, in plain numbers: which device frame is whose, which
// clips the device has begun, and which it has played to their end. No ALSA here: the player
// says how far the device has come, the ring says what that means for each clip.
#ifndef TAZU_M_AUDIO_CLIP_RING_H
#define TAZU_M_AUDIO_CLIP_RING_H

#include "audio_base_option.h"

#include <cstdint>

namespace tazu
{
// The most clips whose frames the device may hold at once; a joined clip waits for room here
// as it would for room in the device.
constexpr uint32_t max_ring_clips = 32;
} // namespace tazu

/** A clip whose frames the device holds or is being handed, not yet heard to its end. */
struct ring_clip {
    clip_piece piece;          // the clip as it was handed over
    const uint8_t *samples;    // its first sample byte, in the piece's bytes
    const clip_stream *stream; // or where its samples are read from while it plays
    uint64_t bytes;            // its sample bytes; a last partial sample is laid out as silence
    uint64_t first;            // the device frame its first sample falls on
    uint64_t frames;           // its whole frames
    bool started;
    // The bytes of one time of a repeated clip in memory (0: it plays once, or is a stream,
    // which reads time after time itself): its samples from byte offset on are those at
    // offset % round.
    uint64_t round;
    uint64_t skip; // its sample bytes heard before a pause: its device frames begin after them
};

/**
 * The clips, oldest first; the newest is the one being laid into chunks, cursor bytes of it so
 * far. A clip without a frame begins once all before it was handed over, and ends once all
 * before it was heard: no chunk ever holds a frame of it, and it must not keep a place.
 */
struct clip_ring {
    ring_clip clips[tazu::max_ring_clips];
    uint32_t count;
    uint64_t cursor;
};

/** Told of one clip, in the ring's order; context as given with it. */
using clip_told = void (*)(void *context, const ring_clip &clip);

/** ring_add - c is the newest clip, none of it laid yet. The ring has room (count < max). */
void ring_add(clip_ring *ring, const ring_clip &c);

/** ring_begin - the device has been handed handed frames: the clips they begin are started. */
void ring_begin(clip_ring *ring, uint64_t handed, clip_told started, void *context);

/**
 * ring_heard - the device has played heard frames: the started clips played to their end are
 * told and leave the ring. The newest stays, as it may still be laid on, unless newest_done.
 * How many left.
 */
uint32_t ring_heard(clip_ring *ring, uint64_t heard, bool newest_done, clip_told ended,
                    void *context);

#endif
