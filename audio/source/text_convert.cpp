// Text to WAV bytes through the text-to-speech driver, into a buffer of the converting thread's
// own.
#include "text_convert.h"

#include "queue.h"

#include "log.h"
#include "tazu_m_common.h"

#include <cstdlib>
#include <cstring>

namespace
{

// The text-to-speech output buffer of the calling thread (in practice the worker), made on its
// first text and kept until the thread ends. It lives on the heap, not the stack: a thread's
// stack follows the process's stack limit, which may be far smaller than the buffer, and one
// allocation per thread spares every text an mmap and its page faults.
thread_local tazu::owned_bytes conversion_buffer;

// The driver cuts speech that does not fit to the capacity, in whole 16-bit samples: a WAV
// image that leaves less room than one more sample is taken to have been cut.
constexpr int32_t sample_bytes = 2;

/** thread_conversion_buffer - the calling thread's buffer of tts_buffer_size bytes, or null. */
uint8_t *thread_conversion_buffer()
{
    if (!conversion_buffer)
        conversion_buffer.reset(static_cast<uint8_t *>(malloc(tazu::tts_buffer_size)));
    return conversion_buffer.get();
}

} // namespace

/**
 * txt_data_to_wav_data - have the text-to-speech driver turn text into WAV bytes.
 * 0 with *wav (a new buffer the caller frees) and *wav_len set, or -1 with both untouched.
 */
int txt_data_to_wav_data(const char *text, int32_t param, uint8_t **wav, int32_t *wav_len)
{
    static const char step[] = "txt_data_to_wav_data";
    if (text == nullptr || wav == nullptr || wav_len == nullptr) {
        AUDIO_LOG(step, "invalid param\n");
        return -1;
    }
    uint8_t *output = thread_conversion_buffer();
    if (output == nullptr) {
        AUDIO_LOG(step, "failed to allocate memory for conversion: %d byte\n",
                  tazu::tts_buffer_size);
        return -1;
    }
    tts_request request;
    memset(&request, 0, sizeof(request));
    memset(output, 0, tazu::tts_buffer_size);

    request.text = text;
    request.text_len = static_cast<int32_t>(strlen(text));
    request.param = param;
    request.sentinel = -1;

    const int32_t n = tazu_drv_tts_get_wav_data(&request, output, tazu::tts_buffer_size);
    // A count beyond the buffer cannot be true: nothing past the capacity was ours to read.
    if (n < 0 || n > tazu::tts_buffer_size) {
        AUDIO_LOG(step, "tazu_drv_tts_get_wav_data failed\n");
        return -1;
    }
    auto *copy = static_cast<uint8_t *>(calloc(static_cast<size_t>(n) + 1, 1));
    if (copy == nullptr) {
        AUDIO_LOG(step, "failed to allocate memory for wav: %d byte\n", n);
        return -1;
    }
    memcpy(copy, output, static_cast<size_t>(n));
    // Still a conversion: the speech that fits plays, and the line says why the rest is not heard.
    if (tazu::tts_buffer_size - n < sample_bytes)
        AUDIO_LOG(
            step,
            "text of %d bytes cut: its speech fills the %d-byte buffer, the rest is not spoken\n",
            request.text_len, tazu::tts_buffer_size);
    *wav = copy;
    *wav_len = n;
    return 0;
}
