// Queueing a request: what the play calls share.
#ifndef TAZU_M_AUDIO_QUEUE_REQUEST_H
#define TAZU_M_AUDIO_QUEUE_REQUEST_H

#include "handle.h"

#include "tazu_m_audio.h"

#include <cstdint>

/** How a play call asks for its request to be queued. */
struct queue_wish {
    uint32_t priority;
    bool join;
    uint32_t repeat; // times played again (TAZU_M_AUDIO_REPEAT_FOREVER: until stopped)
    bool sentences;  // a text spoken sentence by sentence (TAZU_M_AUDIO_PLAY_SENTENCES)
};

int32_t queue_request(audio_handle *handle, const audio_play_request *request, uint32_t *id,
                      queue_wish wish = queue_wish{TAZU_M_AUDIO_PRIORITY_NORMAL, false, 0, false});
bool wish_of(const tazu_m_audio_play_options *options, queue_wish *wish);

#endif
