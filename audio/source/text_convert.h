// Text to WAV bytes through the text-to-speech driver.
#ifndef TAZU_M_AUDIO_TEXT_CONVERT_H
#define TAZU_M_AUDIO_TEXT_CONVERT_H

#include <cstdint>

namespace tazu
{
/** Capacity handed to the text-to-speech driver for one conversion. */
constexpr int32_t tts_buffer_size = 1048576;
} // namespace tazu

/**
 * txt_data_to_wav_data - have the text-to-speech driver turn text into WAV bytes.
 * 0 with *wav (a new buffer the caller frees) and *wav_len set, or -1 with both untouched.
 */
int txt_data_to_wav_data(const char *text, int32_t param, uint8_t **wav, int32_t *wav_len);

#endif
