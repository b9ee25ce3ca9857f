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

// What a slot holds at least, but for the text's last: more than the player keeps behind what
// it has laid into chunks (for a stop's fade), so that it lets go of the slot before it while
// playing this one, and the converter always has a slot to fill next. Short pieces ("Yes.")
// share a slot.
constexpr uint32_t fill_bytes = 65536 + 16384;

/** What filling a slot gave: the samples, where the text goes on, and whether it ended. */
struct filled {
    tazu::owned_bytes samples;
    uint32_t bytes;
    size_t next;
    bool ended;
    bool failed;
};

/**
 * fill_pieces - the speech of the text's pieces from from on, one after another in one buffer,
 * until it holds fill_bytes or the text ends (or a piece cannot be converted); no lock held.
 */
filled fill_pieces(const text_stream *s, size_t from)
{
    filled f{nullptr, 0, from, false, false};
    const auto *text = reinterpret_cast<const char *>(s->text.get());
    while (f.bytes < fill_bytes) {
        const tazu::text_piece piece = tazu::text_next_piece(text, s->len, f.next, s->max_piece);
        if (piece.begin == piece.end) {
            f.ended = true;
            break;
        }
        tazu::owned_bytes image;
        const uint8_t *samples = nullptr;
        uint32_t bytes = 0;
        auto *grown = static_cast<uint8_t *>(nullptr);
        if (convert_piece(s, piece, &image, &samples, &bytes))
            grown = static_cast<uint8_t *>(realloc(f.samples.get(), size_t{f.bytes} + bytes + 1));
        if (grown == nullptr) {
            f.failed = true;
            f.ended = true;
            break;
        }
        static_cast<void>(f.samples.release()); // grown owns it now
        f.samples.reset(grown);
        memcpy(grown + f.bytes, samples, bytes);
        f.bytes += bytes;
        f.next = piece.end;
    }
    return f;
}

/** converter_main - convert the text into a free slot at a time, until it ends or stop. */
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
        const size_t from = s->next;
        // Only this thread fills slots: the one free now stays free until it is filled.
        s->lock.unlock();
        filled f = fill_pieces(s, from);
        s->lock.lock();
        s->next = f.next;
        if (f.bytes > 0) {
            text_slot *slot = free_slot(s);
            const uint8_t *samples = f.samples.get();
            *slot = text_slot{std::move(f.samples), samples, s->made, f.bytes};
            s->made += f.bytes;
        }
        s->done = f.ended;
        s->failed = f.failed;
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
