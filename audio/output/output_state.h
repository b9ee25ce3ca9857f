// The output state that every handle of the process shares: the device lock, the settings copy
// with the current volume inside it, and the interrupt flag with its own lock.
//
// Lock order, the only one in which locks are ever nested: the stream lock, then the device
// lock, then (in the feed's calls the play operation makes) a handle's mutex; the interrupt
// lock is a leaf under any of them. The backend's own code never takes a handle's mutex, and
// nothing takes the device lock while it holds the interrupt lock or a handle's mutex.
//
//   stream lock     held by a worker for a whole utterance: one utterance of one handle at a
//                   time has the sound device.
//   device lock     guards the settings copy (device name, period and buffer sizes, the current
//                   volume) and the sound device itself: held for a whole clip, every volume
//                   change and read, the copy at creation, and destruction. Between two clips of
//                   an utterance the worker lets whoever waits for it go first.
//   interrupt lock  guards the interrupt flag alone, and is held only for one test or store, so
//                   raising an interrupt never waits for a clip.
#ifndef TAZU_M_AUDIO_OUTPUT_STATE_H
#define TAZU_M_AUDIO_OUTPUT_STATE_H

#include "tazu_m_audio.h"

#include "mutex_guard.h"

#include <cstddef>

namespace tazu
{

/** Longest device name plus its terminator: the settings field may lack a NUL. */
constexpr size_t device_name_capacity = sizeof(audio_base_option_config::device_name) + 1;

/**
 * The device lock: held for a whole clip, every volume change and read, creation's copy and
 * destruction. Handed over in the order it was asked for, so whoever waits for it waits for the
 * clip that plays, never for the clips queued behind it.
 */
extern ticket_lock device_lock;
/** The stream lock: held by the worker whose utterance has the device, in the order asked. */
extern ticket_lock stream_lock;

void device_lock_lend() TAZU_REQUIRES(device_lock);

audio_base_option_config &output_settings() TAZU_REQUIRES(device_lock);
void output_device_name(char (&name)[device_name_capacity]) TAZU_REQUIRES(device_lock);
void output_interrupt_raise();
void output_interrupt_clear();
bool output_interrupt_take();
bool output_interrupt_pending();
void output_wake();
void output_wake_settle();
int output_wake_fd() TAZU_REQUIRES(device_lock);

} // namespace tazu

#endif
