#include "queue.h"

#include "log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

/**
 * copy_size - the bytes a request's copy needs: a string up to its first NUL (at most len bytes)
 * or the WAV bytes, plus the terminator. A type that is never read needs the terminator alone.
 */
size_t copy_size(const audio_play_request *request)
{
    const auto len = static_cast<size_t>(request->len);
    switch (request->type) {
    case AUDIO_PLAY_TYPE_FILE:
    case AUDIO_PLAY_TYPE_TEXT:
        // A long len with a short string must not reserve what is never copied.
        return strnlen(static_cast<const char *>(request->data), len) + 1;
    case AUDIO_PLAY_TYPE_WAV_DATA:
        return len + 1;
    default:
        return 1;
    }
}

/** copy_request_bytes - fill a buffer of size bytes (copy_size) from the caller's request. */
void copy_request_bytes(uint8_t *buffer, size_t size, const audio_play_request *request)
{
    switch (request->type) {
    case AUDIO_PLAY_TYPE_FILE:
    case AUDIO_PLAY_TYPE_TEXT:
    case AUDIO_PLAY_TYPE_WAV_DATA:
        // No byte beyond the string's terminator or the WAV bytes is read.
        memcpy(buffer, request->data, size - 1);
        break;
    default:
        // Unknown types reach the backend without data: the buffer is never read.
        break;
    }
    buffer[size - 1] = '\0';
}

/** is_relative_file - whether request is a file's by a path relative to the current directory. */
bool is_relative_file(const audio_play_request *request)
{
    const auto *path = static_cast<const char *>(request->data);
    return request->type == AUDIO_PLAY_TYPE_FILE && request->len > 0 && path[0] != '/' &&
           path[0] != '\0';
}

/**
 * working_directory - the current directory as a new string, into *dir: null when it has no
 * name (it was removed). False without memory.
 */
bool working_directory(tazu::owned_chars *dir)
{
    // By its name now, as getcwd gives it; the path itself stays as given, for the reports.
    errno = 0;
    dir->reset(getcwd(nullptr, 0));
    return *dir || errno != ENOMEM;
}

} // namespace

/** audio_queue_init - create the sentinel; the queue starts empty. 0, or -1 without memory. */
int audio_queue_init(playback_queue *queue)
{
    auto *sentinel = static_cast<playback_node *>(malloc(sizeof(playback_node)));
    if (sentinel == nullptr) {
        // As the device maker's library has it, no line end: the next report goes on this line.
        AUDIO_LOG("audio_queue_init", "malloc failed :");
        return -1;
    }
    *sentinel = playback_node{};
    queue->head = sentinel;
    queue->tail = sentinel;
    return 0;
}

/**
 * playback_node_create - a new unlinked node holding a copy of request, whose data and len the
 * caller has checked. A relative path keeps the directory current now, so that a later chdir
 * of the caller changes nothing: the directory is looked up by its name when the file is
 * loaded (one that had no name is kept as "", which names no file). Reports nothing: null
 * without memory, reported by the caller with playback_queue_report_no_memory. Needs no lock.
 */
playback_node *playback_node_create(const audio_play_request *request)
{
    const bool relative = is_relative_file(request);
    tazu::owned_chars dir;
    if (relative && !working_directory(&dir))
        return nullptr;
    auto *node = static_cast<playback_node *>(malloc(sizeof(playback_node)));
    if (node == nullptr)
        return nullptr;
    const size_t copied = copy_size(request);
    const size_t dir_size = !relative ? 0 : dir ? strlen(dir.get()) + 1 : 1;
    const size_t size = copied + dir_size;
    node->data = static_cast<uint8_t *>(malloc(size));
    if (node->data == nullptr) {
        free(node);
        return nullptr;
    }
    copy_request_bytes(node->data, copied, request);
    if (relative)
        memcpy(node->data + copied, dir ? dir.get() : "", dir_size);
    node->len = static_cast<int32_t>(size);
    node->type = request->type;
    node->param = request->param;
    node->next = nullptr;
    node->id = 0; // given when the node is queued
    node->priority = TAZU_M_AUDIO_PRIORITY_NORMAL;
    node->joined = 0;
    node->repeat = 0;
    node->sentences = 0;
    return node;
}

/** playback_node_free - free an unlinked node and its buffer; null is ignored. */
void playback_node_free(playback_node *node)
{
    if (node == nullptr)
        return;
    free(node->data);
    free(node);
}

/** playback_queue_report_no_memory - the report of a copy that could not be made. */
void playback_queue_report_no_memory()
{
    // The blank before the line end is the device maker's; callers match this text.
    AUDIO_LOG("playback_queue_add", "malloc failed: \n");
}

/** playback_queue_append - link node at the tail. Called with the handle's mutex held. */
void playback_queue_append(playback_queue *queue, playback_node *node)
{
    node->next = nullptr;
    queue->tail->next = node;
    queue->tail = node;
}

/**
 * playback_queue_insert_after - link node right behind after (a node of the queue, or its
 * sentinel for the front). Called with the handle's mutex held.
 */
void playback_queue_insert_after(playback_queue *queue, playback_node *after, playback_node *node)
{
    node->next = after->next;
    after->next = node;
    if (node->next == nullptr)
        queue->tail = node;
}

/**
 * playback_queue_place - link node where its priority puts it: a normal one at the tail, a
 * NEXT one behind every waiting NEXT and NOW one, a NOW one behind every waiting NOW one, and
 * either behind the joined requests at the front, which continue the utterance in hand. The
 * queue stays in that order: the utterance in hand, NOW, then NEXT, then normal requests, each
 * in the order queued. Called with the handle's mutex held.
 */
void playback_queue_place(playback_queue *queue, playback_node *node)
{
    if (node->priority == TAZU_M_AUDIO_PRIORITY_NORMAL) {
        playback_queue_append(queue, node);
        return;
    }
    playback_node *after = queue->head;
    while (after->next != nullptr && after->next->joined != 0)
        after = after->next;
    while (after->next != nullptr && after->next->priority >= node->priority)
        after = after->next;
    playback_queue_insert_after(queue, after, node);
}

/** playback_queue_find - the waiting node of id, or null. Called with the handle's mutex held. */
playback_node *playback_queue_find(const playback_queue *queue, uint32_t id)
{
    for (playback_node *node = queue->head->next; node != nullptr; node = node->next) {
        if (node->id == id)
            return node;
    }
    return nullptr;
}

/**
 * playback_queue_joined - the waiting node that continues the request id, or null. Called with
 * the handle's mutex held.
 */
playback_node *playback_queue_joined(const playback_queue *queue, uint32_t id)
{
    for (playback_node *node = queue->head->next; node != nullptr; node = node->next) {
        if (playback_node_joined_to(node) == id)
            return node;
    }
    return nullptr;
}

/**
 * playback_queue_unlink - take node, which waits in the queue, out of it; the caller owns it.
 * Called with the handle's mutex held.
 */
void playback_queue_unlink(playback_queue *queue, playback_node *node)
{
    for (playback_node *before = queue->head; before->next != nullptr; before = before->next) {
        if (before->next != node)
            continue;
        before->next = node->next;
        if (queue->tail == node)
            queue->tail = before;
        node->next = nullptr;
        return;
    }
}

/**
 * playback_queue_unlink_joined - take the waiting node that continues the request id out of
 * the queue, or null when none does. The caller owns it. Called with the handle's mutex held.
 */
playback_node *playback_queue_unlink_joined(playback_queue *queue, uint32_t id)
{
    playback_node *node = playback_queue_joined(queue, id);
    if (node != nullptr)
        playback_queue_unlink(queue, node);
    return node;
}

/**
 * playback_request_from_node - move an unlinked node into request, which owns its buffer from
 * then on, and free the node.
 */
void playback_request_from_node(playback_request *request, playback_node *node)
{
    request->data.reset(node->data);
    request->len = node->len;
    request->type = node->type;
    request->param = node->param;
    request->id = node->id;
    request->priority = node->priority;
    request->repeat = node->repeat;
    request->sentences = node->sentences;
    request->joined_to = playback_node_joined_to(node);
    free(node);
}

/**
 * playback_file_directory - the directory a file request's path is looked up in, from data and
 * len as its node held them: the one current when a relative path was queued ("" when that had
 * no name), or null for a path taken as it is.
 */
const char *playback_file_directory(const uint8_t *data, int32_t len)
{
    const auto *path = reinterpret_cast<const char *>(data);
    const size_t path_size = strnlen(path, static_cast<size_t>(len)) + 1;
    return path_size < static_cast<size_t>(len) ? path + path_size : nullptr;
}

/** playback_queue_front_priority - the oldest waiting node's priority (normal when none). */
uint32_t playback_queue_front_priority(const playback_queue *queue)
{
    const playback_node *node = queue->head->next;
    return node != nullptr ? node->priority : uint32_t{TAZU_M_AUDIO_PRIORITY_NORMAL};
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
        if (++count >= tazu::urgent_capacity)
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
