// The playback worker: one thread per handle that takes requests in order and plays them.
#ifndef TAZU_M_AUDIO_WORKER_H
#define TAZU_M_AUDIO_WORKER_H

#include "audio_base_option.h"
#include "events.h"
#include "queue.h"

#include <cstdint>

namespace tazu
{
/** Capacity handed to the text-to-speech driver for one conversion. */
constexpr int32_t tts_buffer_size = 1048576;
} // namespace tazu

void *playback_main(void *arg);
request_end play_single_sound(audio_base_option *backend, playback_request *request,
                              clip_observer *observer = nullptr);
int get_content_base_on_file_path(const char *path, uint8_t **content, int32_t *size);
int txt_data_to_wav_data(const char *text, int32_t param, uint8_t **wav, int32_t *wav_len);

#endif
