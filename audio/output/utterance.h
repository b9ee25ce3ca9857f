// One utterance on the device that plays it, in the device's frames: which clip each frame
// belongs to, what the feed handed over that cannot be played yet, how the device's progress
// starts and ends each clip, and how the next chunk is laid out of the clips. The device itself
// is only asked how far it has come; writing to it is the run's job (pcm_run.h).
#ifndef TAZU_M_AUDIO_UTTERANCE_H
#define TAZU_M_AUDIO_UTTERANCE_H

#include "audio_base_option.h"
#include "clip_ring.h"
#include "output_state.h"
#include "pcm_clip.h"

#include <cstdint>

// The play operation's report step, in each of its files.
constexpr const char *play_step = "audio_play";

/**
 * One utterance on the device that plays it: the clips in the ring, oldest first (the newest
 * is the one being laid into chunks, cursor bytes of it so far), and what the feed handed
 * over that cannot be played yet: a clip asked for while the ring had no room for it
 * (stashed), or one of another format, which waits for the device to be set up again.
 */
struct utterance {
    const clip_feed *feed; // where the clips after the first come from (null: none follow)
    event_channel *events; // where each clip's STARTED and ENDED go (null: nobody's)
    // The request that took the device over at a stop (0: none): the stopped clips before it
    // end interrupted without the utterance counting as stopped.
    uint32_t took_over_id;
    bool stopped; // a clip of it ended interrupted: what was to follow is the feed's to drop
    bool paused;  // a pause ended it: what was not heard is in the feed's rest
    // A clip resumed mid-way fades in over fade_in frames; faded of them are laid.
    uint32_t fade_in;
    uint32_t faded;
    alsa_play_ctx ctx;
    clip_ring ring;
    bool stashed;
    piece_state stash_state;
    clip_piece stash;
    bool other_format;
    clip_piece deferred;
    bool deferred_urgent; // the deferred clip is a NOW request's: it plays after a stop too
    bool written;         // a chunk went to this run's device
    bool awaiting;        // the newest clip is all handed and the device plays on with silence
    bool starved;   // the newest clip's samples are not read yet: the device plays on with silence
    int32_t broken; // the newest clip's samples could not be read on: the error
};

/** What ended the filling of a chunk. */
enum class fill_end { full, pending, last, broken };

// Each clip's events, and taking what the feed hands over.
void piece_ended(event_channel *events, const clip_piece &piece, clip_outcome outcome,
                 int32_t error);
void tell_started(const utterance *u, const clip_piece &piece);
void tell_ended(utterance *u, const clip_piece &piece, clip_outcome outcome, int32_t error);
piece_state ask_next(utterance *u, clip_piece *piece);
piece_state ask_urgent(utterance *u, clip_piece *piece);
void keep_answer(utterance *u, piece_state state, const clip_piece &piece);
bool parse_handed(utterance *u, const clip_piece &piece, wav_clip *clip);
bool same_format(const wav_clip &a, const wav_clip &b);

// The clips in the ring, from the device's progress.
void ring_push(utterance *u, const clip_piece &piece, const wav_clip &clip, uint64_t first);
void ring_end_all(utterance *u, clip_outcome outcome, int32_t error);
void ring_keep_rest(utterance *u, uint64_t heard_to);
void note_started(utterance *u);
void utterance_progress(alsa_play_ctx *ctx);
uint32_t utterance_samples_at(const alsa_play_ctx *ctx, uint64_t from, uint8_t *out,
                              uint32_t frames);

// The next chunk's frames.
fill_end fill_from_clips(utterance *u, uint8_t *chunk, uint32_t *frames)
    TAZU_REQUIRES(tazu::device_lock);

#endif
