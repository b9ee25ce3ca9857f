// A client process for limits that only a process of its own can have: a small stack limit set
// before it starts, an address-space limit. Exits 0 when the library behaved.
//
//   front_child text       one text request plays to the end (run under `ulimit -s 256`)
//   front_child huge-len   texts whose len runs far past their terminator are queued, never
//                          refused for want of memory, under a 1 GiB address-space limit
#include "tazu_m_audio.h"
#include "test_config.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

namespace
{

/** play_text - one text on a fresh handle, played to the end. 0 when it was. */
int play_text()
{
    const audio_base_option_config config = test_config();
    audio_handle *handle = tazu_m_audio_init(&config);
    if (handle == nullptr)
        return 10;
    const char text[] = "Hello.";
    const audio_play_request request{AUDIO_PLAY_TYPE_TEXT, text, sizeof(text) - 1, 0};
    const int32_t played = tazu_m_audio_play(handle, &request);
    const int32_t idle = tazu_m_audio_wait_idle(handle, 60000);
    tazu_m_audio_deinit(handle);
    return played == 0 && idle == 0 ? 0 : 11;
}

/** queue_huge_lens - texts with len INT32_MAX - 1, each queued or refused as full only. */
int queue_huge_lens()
{
    const audio_base_option_config config = test_config();
    audio_handle *handle = tazu_m_audio_init(&config);
    if (handle == nullptr)
        return 10;
    const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return 12;
    int status = 0;
    const char text[] = "hi";
    const audio_play_request request{AUDIO_PLAY_TYPE_TEXT, text, INT32_MAX - 1, 0};
    for (int i = 0; i < 25; i++) {
        const int32_t result = tazu_m_audio_play(handle, &request);
        if (result != 0 && result != -2) {
            fprintf(stderr, "front_child: play %d returned %d\n", i, result);
            status = 13;
        }
    }
    tazu_m_audio_clear_play_cache(handle);
    tazu_m_audio_deinit(handle);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "text") == 0)
        return play_text();
    if (argc == 2 && strcmp(argv[1], "huge-len") == 0)
        return queue_huge_lens();
    fprintf(stderr, "usage: front_child text|huge-len\n");
    return 2;
}
