// Observes every request that leaves a handle's queue, and how: taken by the worker, dropped by
// a clear call, or freed unplayed by deinit. The executable is linked with --wrap for
// playback_queue_del and playback_queue_destroy, whose wrappers report here.
#ifndef TAZU_TEST_QUEUE_PROBE_H
#define TAZU_TEST_QUEUE_PROBE_H

#include <cstdint>

namespace queue_probe
{

enum class exit_kind { taken, cleared, dropped };

/**
 * Called with the handle's mutex held, for each request as it leaves a queue: its type and its
 * buffer of len bytes (the caller's count plus the terminator).
 */
using observer = void (*)(exit_kind kind, uint32_t type, const uint8_t *data, int32_t len);

/** Install the observer (null: none). Call it while no handle exists. */
void observe(observer fn);

/** How often each wrapper ran since the process started. */
struct wrapper_calls {
    long del;
    long destroy;
};

/**
 * The wrappers' call counts. The linker routes only calls between object files through a
 * wrapper, so a call of the queue from within its own file would bypass the probe unseen: a
 * test that relies on the probe checks that both wrappers ran.
 */
wrapper_calls calls();

/** While alive, removals made by this thread count as cleared: it is inside a clear call. */
class clearing
{
  public:
    clearing();
    ~clearing();
    clearing(const clearing &) = delete;
    clearing &operator=(const clearing &) = delete;
};

} // namespace queue_probe

#endif
