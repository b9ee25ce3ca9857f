// A long text's speech converted piece by piece, a piece ahead of the player, by a thread of the
// stream's own. Two converted pieces are held at a time: the one being played from (a stop's
// fade may reach into it) and the next.
#include "text_stream.h"

#include "text_convert.h"
#include "text_split.h"
#include "wav_parser.h"

#include "log.h"
#include "mutex_guard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <utility>

namespace
{

constexpr uint32_t slot_count = 2;

/** One converted piece: its WAV image and where its samples fall among the stream's bytes. */
struct text_slot {
    tazu::owned_bytes image;
    const uint8_t *samples;
    uint64_t start; // the stream offset of its first sample byte
    uint32_t bytes;
};

} // namespace

struct text_stream {
    clip_stream samples;
    tazu::owned_bytes text;
    size_t len;
    int32_t param;
    size_t max_piece;
    void (*wake)(void);
    pthread_t thread;
    tazu::mutex lock;
    pthread_cond_t cond; // a piece was converted or released, or the converter is to stop
    text_slot slots[slot_count] TAZU_GUARDED_BY(lock);
    size_t next TAZU_GUARDED_BY(lock);   // where the text's next piece is looked for
    uint64_t made TAZU_GUARDED_BY(lock); // stream bytes converted so far
    bool done TAZU_GUARDED_BY(lock);     // the whole text is converted
    bool failed TAZU_GUARDED_BY(lock);   // a piece could not be converted
    bool quit TAZU_GUARDED_BY(lock);
};

namespace
{

/** free_slot - a slot whose piece was released (or never held one), or null. */
text_slot *free_slot(text_stream *s) TAZU_REQUIRES(s->lock)
{
    for (text_slot &slot : s->slots)
        if (!slot.image)
            return &slot;
    return nullptr;
}

/**
 * convert_piece - the speech of text[piece.begin, piece.end) into a new WAV image, with no lock
 * held; its samples and their bytes. False when the driver could not convert it (reported).
 */
bool convert_piece(const text_stream *s, tazu::text_piece piece, tazu::owned_bytes *image,
                   const uint8_t **samples, uint32_t *bytes)
{
    const std::string words(reinterpret_cast<const char *>(s->text.get()) + piece.begin,
                            piece.end - piece.begin);
    uint8_t *wav = nullptr;
    int32_t wav_len = 0;
    if (txt_data_to_wav_data(words.c_str(), s->param, &wav, &wav_len) < 0) {
        AUDIO_LOG("play_single_sound", "txt_data to wav_data failed\n");
        return false;
    }
    image->reset(wav);
    wav_clip clip{};
    if (wav_parse_chunks(&clip, wav, wav_len) != 0)
        return false;
    *samples = clip.samples;
    *bytes = clip.chunk.size / 2 * 2;
    return true;
}

/** converter_main - convert the text a piece at a time, while a slot is free, until done. */
void *converter_main(void *arg)
{
    auto *s = static_cast<text_stream *>(arg);
    prctl(PR_SET_NAME, "playback_speak", 0, 0, 0);
    s->lock.lock();
    for (;;) {
        while (!s->quit && !s->done && free_slot(s) == nullptr)
            pthread_cond_wait(&s->cond, &s->lock.native);
        if (s->quit || s->done)
            break;
        const tazu::text_piece piece = tazu::text_next_piece(
            reinterpret_cast<const char *>(s->text.get()), s->len, s->next, s->max_piece);
        if (piece.begin == piece.end) {
            s->done = true;
        } else {
            s->lock.unlock();
            tazu::owned_bytes image;
            const uint8_t *samples = nullptr;
            uint32_t bytes = 0;
            const bool converted = convert_piece(s, piece, &image, &samples, &bytes);
            s->lock.lock();
            s->next = piece.end;
            if (!converted) {
                s->failed = true;
                s->done = true;
            } else if (text_slot *slot = free_slot(s)) {
                *slot = text_slot{std::move(image), samples, s->made, bytes};
                s->made += bytes;
            }
        }
        pthread_cond_broadcast(&s->cond);
        if (s->wake != nullptr) {
            s->lock.unlock();
            s->wake();
            s->lock.lock();
        }
    }
    s->lock.unlock();
    return nullptr;
}

int32_t speech_read(void *self, uint64_t offset, uint32_t wanted, const uint8_t **at)
{
    auto *s = static_cast<text_stream *>(self);
    tazu::mutex_guard guard(s->lock);
    for (const text_slot &slot : s->slots) {
        if (!slot.image || offset < slot.start || offset >= slot.start + slot.bytes)
            continue;
        const uint64_t left = slot.start + slot.bytes - offset;
        *at = slot.samples + (offset - slot.start);
        return static_cast<int32_t>(left < wanted ? left : wanted);
    }
    if (offset < s->made || !s->done)
        return 0; // released already, or not converted yet
    return s->failed ? clip_stream_unconverted : clip_stream_end;
}

void speech_release(void *self, uint64_t offset)
{
    auto *s = static_cast<text_stream *>(self);
    tazu::mutex_guard guard(s->lock);
    bool freed = false;
    for (text_slot &slot : s->slots) {
        if (slot.image && slot.start + slot.bytes <= offset) {
            slot.image.reset();
            freed = true;
        }
    }
    if (freed)
        pthread_cond_broadcast(&s->cond);
}

} // namespace

text_stream *text_stream_open(tazu::owned_bytes text, size_t len, size_t from, int32_t param,
                              tazu::owned_bytes first, const uint8_t *first_samples,
                              uint32_t first_bytes, void (*wake)(void), int *error)
{
    *error = ENOMEM;
    auto *s = new (std::nothrow) text_stream{};
    if (s == nullptr)
        return nullptr;
    if (pthread_mutex_init(&s->lock.native, nullptr) != 0) {
        delete s;
        return nullptr;
    }
    if (pthread_cond_init(&s->cond, nullptr) != 0) {
        pthread_mutex_destroy(&s->lock.native);
        delete s;
        return nullptr;
    }
    s->text = std::move(text);
    s->len = len;
    s->param = param;
    s->max_piece = tazu::text_piece_max_bytes(param);
    s->wake = wake;
    {
        // Nobody else has the stream yet: taken so that every field it guards is written under it.
        tazu::mutex_guard guard(s->lock);
        s->next = from;
        s->slots[0] = text_slot{std::move(first), first_samples, 0, first_bytes / 2 * 2};
        s->made = s->slots[0].bytes;
    }
    s->samples = clip_stream{speech_read, speech_release, s, tazu::endless_bytes};
    const int made = pthread_create(&s->thread, nullptr, converter_main, s);
    if (made != 0) {
        *error = made;
        pthread_cond_destroy(&s->cond);
        pthread_mutex_destroy(&s->lock.native);
        delete s;
        return nullptr;
    }
    *error = 0;
    return s;
}

void text_stream_close(text_stream *s)
{
    if (s == nullptr)
        return;
    {
        tazu::mutex_guard guard(s->lock);
        s->quit = true;
        pthread_cond_broadcast(&s->cond);
    }
    // A conversion in progress is a piece's: it ends within the engine's time for one.
    pthread_join(s->thread, nullptr);
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->lock.native);
    delete s;
}

const clip_stream *text_stream_samples(const text_stream *stream)
{
    return &stream->samples;
}
