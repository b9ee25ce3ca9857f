// Which device frames are whose, and what the device's progress means for each clip.
#include "clip_ring.h"

// Clips queue in the order added: frames handed over start them, frames heard end them from the
// front, and a clip's end is told only after its start.
void ring_add(clip_ring *ring, const ring_clip &c)
{
    ring->clips[ring->count++] = c;
    ring->cursor = 0;
}

void ring_begin(clip_ring *ring, uint64_t handed, clip_told started, void *context)
{
    for (uint32_t i = 0; i < ring->count; i++) {
        ring_clip &c = ring->clips[i];
        // With first 100, a clip needs handed at 101, one frame of its own; an empty clip starts
        // at 100.
        const bool begun = c.frames == 0 ? handed >= c.first : handed > c.first;
        if (!c.started && begun) {
            c.started = true;
            started(context, c);
        }
    }
}

uint32_t ring_heard(clip_ring *ring, uint64_t heard, bool newest_done, clip_told ended,
                    void *context)
{
    uint32_t done = 0;
    while (done < ring->count) {
        const ring_clip &c = ring->clips[done];
        const bool newest = done + 1 == ring->count;
        // First 100 with 50 frames ends at heard 150; the newest also waits for newest_done.
        if (!c.started || c.first + c.frames > heard || (newest && !newest_done))
            break;
        ended(context, c);
        done++;
    }
    for (uint32_t i = done; i < ring->count; i++)
        ring->clips[i - done] = ring->clips[i];
    ring->count -= done;
    return done;
}
