#include "queue_probe.h"

#include "queue.h"

#include <atomic>

namespace
{
std::atomic<queue_probe::observer> current{nullptr};
thread_local bool in_clear = false;

void notify(queue_probe::exit_kind kind, const playback_node *node)
{
    if (queue_probe::observer fn = current.load())
        fn(kind, node->type, node->data, node->len);
}
} // namespace

namespace queue_probe
{
void observe(observer fn)
{
    current.store(fn);
}

clearing::clearing()
{
    in_clear = true;
}

clearing::~clearing()
{
    in_clear = false;
}
} // namespace queue_probe

// The wrapped functions are C++ functions: --wrap works on their mangled names.
extern "C" {
int __real__Z18playback_queue_delP14playback_queuePPhPiPjS3_(playback_queue *queue, uint8_t **data,
                                                             int32_t *len, uint32_t *type,
                                                             int32_t *param);
void __real__Z22playback_queue_destroyP14playback_queue(playback_queue *queue);

/** playback_queue_del, reporting the node it removes: the worker takes it, or clear drops it. */
int __wrap__Z18playback_queue_delP14playback_queuePPhPiPjS3_(playback_queue *queue, uint8_t **data,
                                                             int32_t *len, uint32_t *type,
                                                             int32_t *param)
{
    const int result =
        __real__Z18playback_queue_delP14playback_queuePPhPiPjS3_(queue, data, len, type, param);
    if (result == 0) {
        const playback_node removed{*data, *len, *type, *param, nullptr, 0};
        notify(in_clear ? queue_probe::exit_kind::cleared : queue_probe::exit_kind::taken,
               &removed);
    }
    return result;
}

/** playback_queue_destroy, reporting every request still waiting: deinit drops them unplayed. */
void __wrap__Z22playback_queue_destroyP14playback_queue(playback_queue *queue)
{
    if (queue != nullptr && queue->head != nullptr) {
        for (const playback_node *node = queue->head->next; node != nullptr; node = node->next)
            notify(queue_probe::exit_kind::dropped, node);
    }
    __real__Z22playback_queue_destroyP14playback_queue(queue);
}
}
