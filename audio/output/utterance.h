// One utterance on the device that plays it, in the device's frames: which clip each frame
// belongs to, what the observer handed over that cannot be played yet, how the device's progress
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
 * is the one being laid into chunks, cursor bytes of it so far), and what the observer handed
 * over that cannot be played yet: a clip asked for while the ring had no room for it
 * (stashed), or one of another format, which waits for the device to be set up again.
 */
struct utterance {
    clip_observer *observer; // who hears how the clips start and end (null: nobody)
    const void *first_token; // the first clip's, whose end is the play's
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

// Telling the observer, and taking what it hands over.
void tell_started(const utterance *u, void *token);
void tell_clip_ended(clip_observer *observer, const void *first_token, void *token,
                     clip_outcome outcome, int32_t error);
void tell_ended(const utterance *u, void *token, clip_outcome outcome, int32_t error);
piece_state ask_next(utterance *u, clip_piece *piece);
void keep_answer(utterance *u, piece_state state, const clip_piece &piece);
bool parse_handed(const utterance *u, const clip_piece &piece, wav_clip *clip);
bool same_format(const wav_clip &a, const wav_clip &b);

// The clips in the ring, from the device's progress.
void ring_push(utterance *u, const clip_piece &piece, const wav_clip &clip, uint64_t first);
void ring_end_all(utterance *u, clip_outcome outcome, int32_t error);
void note_started(utterance *u);
void utterance_progress(alsa_play_ctx *ctx);
uint32_t utterance_samples_at(const alsa_play_ctx *ctx, uint64_t from, uint8_t *out,
                              uint32_t frames);

// The next chunk's frames.
fill_end fill_from_clips(utterance *u, uint8_t *chunk, uint32_t *frames)
    TAZU_REQUIRES(tazu::device_lock);

#endif
