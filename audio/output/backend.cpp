// The backend object's creation and destruction, and the output state shared by the process.
#include "audio_base_option.h"
#include "output_state.h"

#include "log.h"
#include "mutex_guard.h"
#include "tazu_m_common.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{

// One output state per process, serving every handle: clips of different handles never
// overlap, and a volume or interrupt through one handle acts on all. Lock order: stream_lock,
// then device_lock, then (asked for a clip by the play operation) a handle's mutex;
// interrupt_lock is a leaf under any of them.
// The device lock (tazu::device_lock) guards the settings and the device itself: a whole clip,
// each volume change and read, creation's copy, destruction.
struct output_state {
    // The latest creation's block; volume is the current one.
    audio_base_option_config settings TAZU_GUARDED_BY(tazu::device_lock);
    // Backend objects alive; the wake-up descriptor lives while there are any.
    uint32_t users TAZU_GUARDED_BY(tazu::device_lock);
    tazu::mutex interrupt_lock; // guards the interrupt's fields, held for one test or store
    // 1: the clip being written stops. Written under interrupt_lock, with the descriptor kept
    // to match; read without it by the writer, at every step of a clip.
    std::atomic<uint8_t> interrupt_flag;
    // An eventfd made readable with the flag, so a writer waiting in poll for room wakes at
    // once; -1 while no backend object lives (or none could be made: writers then look at the
    // flag between waits of at most a period).
    int wake_fd TAZU_GUARDED_BY(interrupt_lock);
};

output_state state = {{}, 0, {PTHREAD_MUTEX_INITIALIZER}, 0, -1};

/** drain_wake_fd - read the eventfd's count away, so it reads as not ready. */
void drain_wake_fd() TAZU_REQUIRES(state.interrupt_lock)
{
    if (state.wake_fd < 0)
        return;
    uint64_t count = 0;
    while (read(state.wake_fd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
}

/** add_user - a backend object is made: the first makes the wake-up descriptor. */
void add_user() TAZU_REQUIRES(tazu::device_lock)
{
    if (state.users++ > 0)
        return;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    tazu::mutex_guard guard(state.interrupt_lock);
    state.wake_fd = fd;
}

/** remove_user - a backend object goes: the last closes the wake-up descriptor. */
void remove_user() TAZU_REQUIRES(tazu::device_lock)
{
    if (state.users == 0 || --state.users > 0)
        return;
    tazu::mutex_guard guard(state.interrupt_lock);
    if (state.wake_fd >= 0)
        close(state.wake_fd);
    state.wake_fd = -1;
}

void install_operations(audio_base_option *option)
{
    option->play = audio_play;
    option->interrupt = audio_playing_interrupt;
    option->get_volume = audio_get_volume;
    option->set_volume = audio_set_volume;
    option->get_volume_range = audio_get_volume_range;
    option->wake = audio_play_wake;
}

} // namespace

namespace tazu
{

ticket_lock device_lock = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
ticket_lock stream_lock = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};

/**
 * device_lock_lend - between two clips of an utterance: let whoever waits for the device lock
 * (a volume call, a handle made or unmade) have it first, and take it back behind them. The
 * device plays on from what it holds meanwhile; only workers holding the stream lock play.
 */
void device_lock_lend()
{
    if (!device_lock.contended())
        return;
    device_lock.unlock();
    device_lock.lock();
}

/** output_settings - the settings copy of the latest creation. Only with the device lock held. */
audio_base_option_config &output_settings()
{
    return state.settings;
}

/**
 * output_device_name - the settings' device name, terminated, never read beyond the field.
 * Device lock held.
 */
void output_device_name(char (&name)[device_name_capacity])
{
    const char *field = state.settings.device_name;
    size_t n = strnlen(field, sizeof(state.settings.device_name));
    memcpy(name, field, n);
    name[n] = '\0';
}

/** output_interrupt_raise - ask the clip being written, of any handle, to stop. Never waits. */
void output_interrupt_raise()
{
    {
        mutex_guard guard(state.interrupt_lock);
        state.interrupt_flag.store(1);
    }
    output_wake();
}

/** output_interrupt_clear - drop an interrupt raised before now. */
void output_interrupt_clear()
{
    mutex_guard guard(state.interrupt_lock);
    state.interrupt_flag.store(0);
    drain_wake_fd();
}

/** output_interrupt_take - test the flag and clear it: true when the clip is to stop. */
bool output_interrupt_take()
{
    mutex_guard guard(state.interrupt_lock);
    if (state.interrupt_flag.load() == 0)
        return false;
    state.interrupt_flag.store(0);
    drain_wake_fd();
    return true;
}

/** output_interrupt_pending - whether an interrupt waits, leaving it in place. Never waits. */
bool output_interrupt_pending()
{
    return state.interrupt_flag.load() != 0;
}

/** output_wake - make the wake-up descriptor readable, so the clip being written looks. */
void output_wake()
{
    mutex_guard guard(state.interrupt_lock);
    if (state.wake_fd >= 0) {
        const uint64_t one = 1;
        // A full counter is still readable, which is all the writer needs.
        while (write(state.wake_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
    }
}

/** output_wake_settle - read a wake-up away that asked for nothing this clip has to do. */
void output_wake_settle()
{
    mutex_guard guard(state.interrupt_lock);
    if (state.interrupt_flag.load() == 0)
        drain_wake_fd();
}

/**
 * output_wake_fd - the descriptor that becomes readable when an interrupt is raised, for a
 * writer's poll; -1 when there is none. It stays open while the device lock is held.
 */
int output_wake_fd()
{
    mutex_guard guard(state.interrupt_lock);
    return state.wake_fd;
}

} // namespace tazu

/**
 * tazu_m_audio_base_option_create - start the text-to-speech driver, install the operations, copy
 * config over the shared settings and apply its volume. The object, or null after a report with
 * the shared state unchanged.
 */
audio_base_option *tazu_m_audio_base_option_create(const audio_base_option_config *config)
{
    static const char step[] = "tazu_m_audio_base_option_create";
    if (config == nullptr) {
        // Spelled, trailing blank too, as the device maker's library has it; callers match it.
        AUDIO_LOG(step, "input param is valied \n");
        return nullptr;
    }
    auto *option = static_cast<audio_base_option *>(malloc(sizeof(audio_base_option)));
    if (option == nullptr) {
        AUDIO_LOG(step, "malloc failed\n");
        return nullptr;
    }
    if (tazu_drv_tts_init() < 0) {
        AUDIO_LOG(step, "tazu_drv_tts_init failed\n");
        free(option);
        return nullptr;
    }
    install_operations(option);

    uint8_t volume;
    {
        tazu::mutex_guard guard(tazu::device_lock);
        add_user();
        memcpy(&state.settings, config, sizeof(state.settings));
        volume = state.settings.volume;
    }
    // Creation succeeds whether or not the volume reached the mixer; its reports say why not.
    audio_set_volume(volume);
    tazu::output_interrupt_clear();
    return option;
}

/**
 * tazu_m_audio_base_option_destroy - free the object and stop the driver, once no clip of any
 * handle plays. The shared settings and volume stay in force.
 */
void tazu_m_audio_base_option_destroy(audio_base_option *option)
{
    if (option == nullptr) {
        AUDIO_LOG("tazu_m_audio_base_option_destroy", "input param is null\n");
        return;
    }
    // Waits for a clip of any handle: the driver must not stop under a conversion's feet.
    tazu::mutex_guard guard(tazu::device_lock);
    remove_user();
    free(option);
    tazu_drv_tts_deinit();
}

/** audio_playing_interrupt - raise the interrupt flag; the operation never waits. Always 0. */
int32_t audio_playing_interrupt(void)
{
    tazu::output_interrupt_raise();
    return 0;
}

/** audio_get_volume - the current volume, read under the device lock (waits for a clip). */
int32_t audio_get_volume(void)
{
    tazu::mutex_guard guard(tazu::device_lock);
    return static_cast<int32_t>(state.settings.volume);
}
