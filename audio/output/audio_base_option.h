// The backend object: the one table of operations through which the front end reaches the sound
// device, and the calls that create and destroy it.
#ifndef TAZU_M_AUDIO_AUDIO_BASE_OPTION_H
#define TAZU_M_AUDIO_AUDIO_BASE_OPTION_H

#include "events.h"
#include "tazu_m_audio.h"

#include <atomic>
#include <cstdint>

/** How the play operation ended a clip. */
enum clip_outcome : int32_t {
    clip_played = 0,            // written out and drained
    clip_interrupted = 1,       // stopped by the interrupt flag
    clip_refused = 2,           // bytes the library does not play (not a WAV, stereo, no data, ...)
    clip_device_failed = 3,     // opening or configuring the device, a write error, the drain
    clip_load_failed = 4,       // the samples could not all be read while they played
    clip_conversion_failed = 5, // a text's speech could not all be made while it played
};

/**
 * Where a clip's samples come from when its bytes hold only its header: a file read while it
 * plays. Offsets count from the first sample byte; size is the samples' bytes in all.
 *
 * read: what there is from offset on, in band: the count of bytes there now, at *at, at most
 * wanted (more than 0); 0 while none are there (busy: not read that far yet, or released
 * already); or, when none are there and none will be, the negative errno that ended the samples
 * early (-ENODATA: the file became shorter), clip_stream_end where a stream of a size not known
 * ahead (tazu::endless_bytes) ends, or clip_stream_unconverted where a text's speech could not
 * be made on. release: the bytes before offset are no longer needed. Both are called on the
 * playing thread and never wait for storage or a conversion.
 */
constexpr int32_t clip_stream_end = INT32_MIN;
constexpr int32_t clip_stream_unconverted = INT32_MIN + 1;

struct clip_stream {
    int32_t (*read)(void *self, uint64_t offset, uint32_t wanted, const uint8_t **at);
    void (*release)(void *self, uint64_t offset);
    void *self;
    uint64_t size;
};

/**
 * A clip of an utterance, as play is given its first and the feed hands over the others: all
 * the same to the play operation. Its bytes stay the feed's until the play operation gives them
 * back with release, once the clip's ENDED is queued; none is read after that.
 */
struct clip_piece {
    const uint8_t *data; // its WAV bytes
    int32_t len;
    // Where its samples come from when data holds only its header (null: they are all there).
    const clip_stream *stream;
    // The request it plays, as its STARTED and ENDED name it.
    uint32_t id;
    uint32_t type;
    // Times its samples play again, straight after (TAZU_M_AUDIO_REPEAT_FOREVER: until
    // stopped), as one clip. A stream counts every time in its size already and reads them in
    // turn itself (repeated_bytes).
    uint32_t repeat;
    // Where it resumes: the sample bytes of it heard before a pause (0: it begins), faded in
    // from there; started: its STARTED was told already.
    uint64_t from;
    bool started;
    void (*release)(void *self); // null: nothing to give back
    void *self;
};

/** bytes_clip - a clip of WAV bytes alone: all its samples there, of no request, nothing to give
 * back. */
inline clip_piece bytes_clip(const uint8_t *data, int32_t len)
{
    clip_piece clip{};
    clip.data = data;
    clip.len = len;
    return clip;
}

namespace tazu
{
/** The most clips of an utterance a pause gives back: those in the device's ring and two more. */
constexpr uint32_t max_rest_clips = 34;
} // namespace tazu

/**
 * What a pause gives back of the utterance, oldest first: the clip it stopped, resuming where it
 * was heard to, and those that were to follow it, none of them ended or given back. Handed to
 * play again (the first as first, the others through the feed), they go on where they were.
 */
struct utterance_rest {
    clip_piece clips[tazu::max_rest_clips];
    uint32_t count;
};

/** What the feed has to follow the clip that plays. */
enum class piece_state {
    ready,   // a clip was handed over
    pending, // one follows but is not ready yet: the device is kept going with silence
    none,    // the utterance ends here
};

/**
 * Where an utterance's clips after the first come from, as a chain of sources hands the next
 * one on. Its calls are made on the playing thread with the device lock held, and only take
 * what is ready; none waits for storage or a conversion.
 *
 * next: asked, when a clip's samples have all been handed to the device, for the clip that
 * follows it without a gap; asked again while it answers pending. urgent (null: none): asked
 * when stop, not an interrupt, ended the utterance: for the request that stopped it, ready to
 * follow at once, or none. stopped (null: none): told once the clips a stop or an interrupt
 * ended have all ended, before anything that follows them starts, so that what was to follow of
 * the stopped utterance ends after them.
 */
struct clip_feed {
    piece_state (*next)(void *self, clip_piece *piece);
    piece_state (*urgent)(void *self, clip_piece *piece);
    void (*stopped)(void *self);
    void *self;
    // Set by the feed's side (null: never) to stop this utterance as an interrupt would, but
    // this one only; read without a lock, never written, by the play operation.
    const std::atomic<uint8_t> *stop;
    // Set likewise (null: never) to pause it: it stops as on stop, and what was not heard of it
    // goes to rest (which pause needs) in place of ending.
    const std::atomic<uint8_t> *pause;
    utterance_rest *rest;
};

/** How play ended an utterance it started, beside -1 for one it never did. */
enum play_result : int32_t {
    play_finished = 0, // played out, or ended by a device or read error
    play_stopped = 1,  // a clip of it ended interrupted (after the urgent clip, if one took over)
    play_paused = 2,   // paused: what was not heard of it is in the feed's rest
};

/*
 * The table carries no data: every object holds the same operations, which act on the output
 * state that the whole process shares (output_state.h). One object per handle, owned by the
 * handle from creation to destruction.
 *
 * play blocks for the whole utterance (the clip first and those the feed hands over; feed null:
 * that clip alone) and runs on the handle's worker. Each clip's STARTED (once the device has
 * accepted its first frames) and ENDED (heard to its end, or stopped) go to events (null:
 * nobody's), and every clip play was given or handed, the first included, ends once, on every
 * path. A play that starts nothing answers -1 after a report, its clip ended;
 * interrupt, wake and get_volume_range never wait; get_volume and set_volume wait while a clip
 * plays, not for the rest of its utterance.
 */
struct audio_base_option {
    int32_t (*play)(const clip_piece *first, const clip_feed *feed, event_channel *events);
    int32_t (*interrupt)(void);
    int32_t (*get_volume)(void);
    int32_t (*set_volume)(uint32_t volume);
    int32_t (*get_volume_range)(int32_t *max_volume, int32_t *min_volume);
    // Wakes the clip being written to look at its feed's stop flag, or for a joined clip
    // made ready. Never waits.
    void (*wake)(void);
};

audio_base_option *tazu_m_audio_base_option_create(const audio_base_option_config *config);
void tazu_m_audio_base_option_destroy(audio_base_option *option);

// The operations that creation installs.
int32_t audio_play(const clip_piece *first, const clip_feed *feed, event_channel *events);
int32_t audio_playing_interrupt(void);
int32_t audio_get_volume(void);
int32_t audio_set_volume(uint32_t volume);
int32_t audio_get_volume_range(int32_t *max_volume, int32_t *min_volume);
void audio_play_wake(void);

namespace tazu
{
/** The top of the system's volume scale, which starts at 0. */
constexpr uint32_t volume_max = 100;
/** The sample bytes of a clip played until it is stopped: more than any device plays. */
constexpr uint64_t endless_bytes = uint64_t{1} << 62;
} // namespace tazu

/**
 * repeated_bytes - the sample bytes of a clip of once bytes played repeat times again: each time
 * its whole frames of frame_bytes, so every time starts on a frame; once itself when it plays
 * once (a last partial sample is then silence, as in any clip).
 */
inline uint64_t repeated_bytes(uint64_t once, uint32_t frame_bytes, uint32_t repeat)
{
    if (repeat == 0 || frame_bytes == 0)
        return once;
    const uint64_t round = once / frame_bytes * frame_bytes;
    if (round == 0)
        return 0;
    if (repeat == TAZU_M_AUDIO_REPEAT_FOREVER || tazu::endless_bytes / round <= repeat)
        return tazu::endless_bytes / round * round;
    return round * (uint64_t{repeat} + 1);
}

#endif
