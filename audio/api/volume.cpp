// The client's volume, interrupt, pause and resume calls: thin layers over the backend's
// operations and the worker's pause.
#include "handle.h"
#include "pause.h"
#include "log.h"
#include "mutex_guard.h"

extern "C" {

TAZU_M_AUDIO_API int32_t tazu_m_audio_is_valid_volume(int32_t volume)
{
    if (static_cast<uint32_t>(volume) <= tazu::volume_max)
        return 1;
    AUDIO_LOG("tazu_m_audio_is_valid_volume", "invalid param\n");
    return 0;
}

TAZU_M_AUDIO_API int32_t tazu_m_audio_get_volume_range(audio_handle *handle, int32_t *max_volume,
                                                       int32_t *min_volume)
{
    if (handle == nullptr || max_volume == nullptr || min_volume == nullptr) {
        // Spelled as the device maker's library spells it; callers match this text.
        AUDIO_LOG("tazu_m_audio_get_volume_range", "input_param_is null\n");
        return -1;
    }
    handle->backend->get_volume_range(max_volume, min_volume);
    return 0;
}

TAZU_M_AUDIO_API int32_t tazu_m_audio_get_volume(audio_handle *handle)
{
    if (handle == nullptr) {
        AUDIO_LOG("tazu_m_audio_get_volume", "input param is null\n");
        return -1;
    }
    // Waits for the clip that plays, holding none of the handle's locks: play and clear go on.
    const handle_call call(handle);
    return handle->backend->get_volume();
}

TAZU_M_AUDIO_API int32_t tazu_m_audio_set_volume(audio_handle *handle, int32_t volume)
{
    static const char step[] = "tazu_m_audio_set_volume";
    if (handle == nullptr) {
        AUDIO_LOG(step, "input param is null\n");
        return -1;
    }
    int32_t result;
    {
        const handle_call call(handle);
        result = handle->backend->set_volume(static_cast<uint32_t>(volume));
    }
    if (result < 0) {
        AUDIO_LOG(step, "audio set volume failed\n");
        return -1;
    }
    return 0;
}

TAZU_M_AUDIO_API int32_t tazu_m_audio_playing_interrupt(audio_handle *handle)
{
    if (handle == nullptr) {
        AUDIO_LOG("tazu_m_audio_playing_interrupt", "invalid param\n");
        return -1;
    }
    handle->backend->interrupt();
    pause_interrupt(handle);
    return 0;
}

TAZU_M_AUDIO_API int32_t tazu_m_audio_pause(audio_handle *handle)
{
    if (handle == nullptr) {
        AUDIO_LOG("tazu_m_audio_pause", "invalid param\n");
        return -1;
    }
    pause_ask(handle);
    return 0;
}

TAZU_M_AUDIO_API int32_t tazu_m_audio_resume(audio_handle *handle)
{
    if (handle == nullptr) {
        AUDIO_LOG("tazu_m_audio_resume", "invalid param\n");
        return -1;
    }
    pause_resume(handle);
    return 0;
}

} // extern "C"
