#include "queue.h"

#include "log.h"

#include <cstdlib>
#include <cstring>

namespace
{

/** Fill a node's buffer of len + 1 bytes from the caller's request, by type. */
void copy_request_bytes(uint8_t *buffer, const audio_play_request *request)
{
    const auto len = static_cast<size_t>(request->len);
    switch (request->type) {
    case AUDIO_PLAY_TYPE_FILE:
    case AUDIO_PLAY_TYPE_TEXT: {
        // A string ends at its first NUL or after len bytes; no byte beyond either is read.
        size_t n = strnlen(static_cast<const char *>(request->data), len);
        memcpy(buffer, request->data, n);
        buffer[n] = '\0';
        break;
    }
    case AUDIO_PLAY_TYPE_WAV_DATA:
        memcpy(buffer, request->data, len);
        buffer[len] = '\0';
        break;
    default:
        // Unknown types reach the backend without data: the buffer is never read.
        break;
    }
}

} // namespace

/** audio_queue_init - create the sentinel; the queue starts empty. 0, or -1 without memory. */
int audio_queue_init(playback_queue *queue)
{
    auto *sentinel = static_cast<playback_node *>(malloc(sizeof(playback_node)));
    if (sentinel == nullptr) {
        AUDIO_LOG("audio_queue_init", "malloc failed :");
        return -1;
    }
    *sentinel = playback_node{};
    queue->head = sentinel;
    queue->tail = sentinel;
    return 0;
}

/**
 * playback_queue_add - append a copy of request. The caller holds the handle's mutex and has
 * checked data and len. 0, or -1 without memory (the queue is unchanged).
 */
int playback_queue_add(playback_queue *queue, const audio_play_request *request)
{
    static const char step[] = "playback_queue_add";
    auto *node = static_cast<playback_node *>(malloc(sizeof(playback_node)));
    if (node == nullptr) {
        AUDIO_LOG(step, "malloc failed: \n");
        return -1;
    }
    const size_t size = static_cast<size_t>(request->len) + 1;
    node->data = static_cast<uint8_t *>(malloc(size));
    if (node->data == nullptr) {
        AUDIO_LOG(step, "malloc failed: \n");
        free(node);
        return -1;
    }
    copy_request_bytes(node->data, request);
    node->len = request->len + 1;
    node->type = request->type;
    node->param = request->param;
    node->next = nullptr;

    queue->tail->next = node;
    queue->tail = node;
    return 0;
}

/**
 * playback_queue_del - remove the oldest waiting node into the four outputs; its data buffer
 * passes to the caller. 0, or -1 when nothing waits. Called with the handle's mutex held.
 */
int playback_queue_del(playback_queue *queue, uint8_t **data, int32_t *len, uint32_t *type,
                       int32_t *param)
{
    if (queue == nullptr || queue->tail == queue->head)
        return -1;
    playback_node *node = queue->head->next;
    if (node == nullptr) {
        AUDIO_LOG("playback_queue_del", "temp_node is NULL\n");
        return -1;
    }
    *data = node->data;
    *len = node->len;
    *type = node->type;
    *param = node->param;

    queue->head->next = node->next;
    if (node->next == nullptr)
        queue->tail = queue->head;
    free(node);
    return 0;
}

/** playback_queue_destroy - free every node, sentinel included, with its buffer. */
void playback_queue_destroy(playback_queue *queue)
{
    if (queue == nullptr)
        return;
    while (queue->head != nullptr) {
        playback_node *node = queue->head;
        queue->head = node->next;
        free(node->data);
        free(node);
    }
}

/** playback_queue_count - the number of waiting requests (at most the capacity is walked). */
size_t playback_queue_count(const playback_queue *queue)
{
    size_t count = 0;
    for (const playback_node *node = queue->head->next; node != nullptr; node = node->next) {
        if (++count >= tazu::queue_capacity)
            break;
    }
    return count;
}

/** playback_queue_front_id - the id of the oldest waiting node, or 0 when nothing waits. */
uint32_t playback_queue_front_id(const playback_queue *queue)
{
    const playback_node *node = queue->head->next;
    return node != nullptr ? node->id : 0;
}
