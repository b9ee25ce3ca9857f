// The handle's request queue: a singly linked list behind a sentinel head node.
#ifndef TAZU_M_AUDIO_QUEUE_H
#define TAZU_M_AUDIO_QUEUE_H

#include "events.h"
#include "tazu_m_audio.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

/**
 * A queued copy of one request. The node owns data, a buffer of len bytes: the bytes copied
 * and a terminator. For WAV bytes that is the caller's len plus one; a path or a text is
 * copied up to its first NUL (at most the caller's len); other types copy nothing. A relative
 * path is followed by the directory that was current when it was queued, terminated too
 * (playback_file_directory).
 */
struct playback_node {
    uint8_t *data; // null in the sentinel
    int32_t len;   // the size of data
    uint32_t type;
    int32_t param;
    uint32_t id; // the request's id within its handle; 0 in the sentinel
    playback_node *next;
    uint32_t repeat;   // times it plays again (TAZU_M_AUDIO_REPEAT_FOREVER: until stopped)
    uint8_t priority;  // a tazu_m_audio_priority
    uint8_t sentences; // 1: a text spoken sentence by sentence
    // 1: it continues as one utterance the request accepted right before it (its id the one
    // before this one's), which is queued right before it or is in the worker's hands; 0 when it
    // starts one of its own. A flag, not that id, so that a node stays 40 bytes on a 64-bit
    // target.
    uint8_t joined;
};

static_assert(sizeof(void *) != 8 || sizeof(playback_node) == 40,
              "a queued request costs one 40-byte node beyond its bytes");

/** playback_node_joined_to - the id of the request a node continues, or 0: none. */
inline uint32_t playback_node_joined_to(const playback_node *node)
{
    if (node->joined == 0)
        return 0;
    // Ids count up from 1 and skip 0 when they wrap.
    return node->id == 1 ? UINT32_MAX : node->id - 1;
}

namespace tazu
{
/** Gives a malloc'd block back with free. */
struct free_deleter {
    void operator()(void *p) const { free(p); }
};
/** A malloc'd buffer and its one owner: whoever holds it last frees it, on every path. */
using owned_bytes = std::unique_ptr<uint8_t, free_deleter>;
/** A malloc'd string and its one owner. */
using owned_chars = std::unique_ptr<char, free_deleter>;
} // namespace tazu

/** The worker's copy of one request, filled by removing a node; it owns data from then on. */
struct playback_request {
    tazu::owned_bytes data;
    int32_t len; // the node's len: the bytes copied plus the terminator
    uint32_t type;
    int32_t param;
    uint32_t id;        // the node's id
    uint32_t priority;  // the node's priority
    uint32_t joined_to; // the node's joined_to
    uint32_t repeat;    // the node's repeat
    uint32_t sentences; // the node's sentences
};

/** head is the sentinel; tail the newest node, or head itself when nothing waits. */
struct playback_queue {
    playback_node *head;
    playback_node *tail;
};

namespace tazu
{
/** The most requests that may wait in one handle's queue. */
constexpr size_t queue_capacity = TAZU_M_AUDIO_QUEUE_CAPACITY;
/** The most requests that may wait when the newest is a NEXT or NOW request. */
constexpr size_t urgent_capacity = queue_capacity + TAZU_M_AUDIO_URGENT_PLACES;
static_assert(urgent_capacity + 1 == max_open_requests,
              "every request the queue holds and the one in hand are open at once");
} // namespace tazu

extern "C" {
int audio_queue_init(playback_queue *queue);
playback_node *playback_node_create(const audio_play_request *request);
void playback_node_free(playback_node *node);
void playback_queue_report_no_memory();
void playback_queue_append(playback_queue *queue, playback_node *node);
void playback_queue_place(playback_queue *queue, playback_node *node);
uint32_t playback_queue_front_priority(const playback_queue *queue);
int playback_queue_del(playback_queue *queue, uint8_t **data, int32_t *len, uint32_t *type,
                       int32_t *param);
void playback_queue_destroy(playback_queue *queue);
size_t playback_queue_count(const playback_queue *queue);
uint32_t playback_queue_front_id(const playback_queue *queue);
}

playback_node *playback_queue_find(const playback_queue *queue, uint32_t id);
void playback_queue_insert_after(playback_queue *queue, playback_node *after, playback_node *node);
playback_node *playback_queue_unlink_joined(playback_queue *queue, uint32_t id);
void playback_queue_unlink(playback_queue *queue, playback_node *node);
playback_node *playback_queue_joined(const playback_queue *queue, uint32_t id);
void playback_request_from_node(playback_request *request, playback_node *node);
const char *playback_file_directory(const uint8_t *data, int32_t len);

#endif
