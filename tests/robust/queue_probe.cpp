#include "queue_probe.h"

#include "queue.h"

#include <atomic>

namespace
{
std::atomic<queue_probe::observer> current{nullptr};
thread_local bool in_clear = false;
// Calls that reached each wrapper: a call the linker did not route here goes unseen otherwise.
std::atomic<long> del_calls{0};
std::atomic<long> destroy_calls{0};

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

wrapper_calls calls()
{
    return {del_calls.load(), destroy_calls.load()};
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

// Linked with --wrap=playback_queue_del and --wrap=playback_queue_destroy: the library's calls
// land in the wrappers below, which reach the real functions through __real_.
extern "C" {
int __real_playback_queue_del(playback_queue *queue, uint8_t **data, int32_t *len, uint32_t *type,
                              int32_t *param);
void __real_playback_queue_destroy(playback_queue *queue);

/** playback_queue_del, reporting the node it removes: the worker takes it, or clear drops it. */
int __wrap_playback_queue_del(playback_queue *queue, uint8_t **data, int32_t *len, uint32_t *type,
                              int32_t *param)
{
    del_calls++;
    const int result = __real_playback_queue_del(queue, data, len, type, param);
    if (result == 0) {
        const playback_node removed{*data, *len, *type, *param, 0, nullptr, 0, 0, 0, 0};
        notify(in_clear ? queue_probe::exit_kind::cleared : queue_probe::exit_kind::taken,
               &removed);
    }
    return result;
}

/** playback_queue_destroy, reporting every request still waiting: deinit drops them unplayed. */
void __wrap_playback_queue_destroy(playback_queue *queue)
{
    destroy_calls++;
    if (queue != nullptr && queue->head != nullptr) {
        for (const playback_node *node = queue->head->next; node != nullptr; node = node->next)
            notify(queue_probe::exit_kind::dropped, node);
    }
    __real_playback_queue_destroy(queue);
}
}
