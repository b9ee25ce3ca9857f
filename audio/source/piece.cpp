// A request in the worker's hands with its WAV bytes: how a request becomes the bytes of a
// clip, and how it ends.
#include "piece.h"

#include "file_load.h"
#include "text_convert.h"
#include "text_split.h"
#include "wav_parser.h"

#include "log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace
{

/**
 * speak_by_sentences - a text's first piece converted now, the rest as it plays: its WAV header
 * into *own (the clip's bytes) and its speech as *speech. 1 when so; 0 when the text is one piece
 * or has none to speak (it is converted whole, as without sentences); -1 after a report when a
 * conversion or the stream cannot be made.
 */
int speak_by_sentences(const playback_request &request, tazu::owned_bytes *own, int32_t *wav_len,
                       text_stream_ptr *speech, void (*wake)(void))
{
    const char *text = reinterpret_cast<const char *>(request.data.get());
    const size_t len = strlen(text);
    const size_t max_piece = tazu::text_piece_max_bytes(request.param);
    const tazu::text_piece first = tazu::text_next_piece(text, len, 0, max_piece);
    const tazu::text_piece second = tazu::text_next_piece(text, len, first.end, max_piece);
    if (first.begin == first.end || second.begin == second.end)
        return 0;
    const std::string words(text + first.begin, first.end - first.begin);
    uint8_t *made = nullptr;
    int32_t made_len = 0;
    if (txt_data_to_wav_data(words.c_str(), request.param, &made, &made_len) < 0)
        return -1;
    tazu::owned_bytes image(made);
    wav_clip clip{};
    if (wav_parse_chunks(&clip, made, made_len) != 0)
        return -1;
    // The clip's bytes are the header alone: its samples, the first piece's among them, are
    // the stream's.
    const auto header = static_cast<size_t>(clip.samples - made);
    own->reset(static_cast<uint8_t *>(malloc(header + 1)));
    tazu::owned_bytes copy(static_cast<uint8_t *>(malloc(len + 1)));
    if (!*own || !copy)
        return -1;
    memcpy(own->get(), made, header);
    memcpy(copy.get(), text, len + 1);
    int error = 0;
    speech->reset(text_stream_open(std::move(copy), len, first.end, request.param, std::move(image),
                                   clip.samples, clip.chunk.size, wake, &error));
    if (!*speech) {
        AUDIO_LOG("play_single_sound", "failed to start the speech of a text: %s\n",
                  strerror(error));
        own->reset();
        return -1;
    }
    *wav_len = static_cast<int32_t>(header);
    return 1;
}

} // namespace

/**
 * prepare_wav - the clip's WAV bytes for request: a file's or a text's in a new buffer (into
 * *own), or the queued copy itself. How the request ended when they cannot be had, after a
 * report; otherwise outcome NONE.
 */
request_end prepare_wav(const playback_request &request, tazu::owned_bytes *own,
                        const uint8_t **wav, int32_t *wav_len, file_stream_ptr *stream,
                        void (*wake)(void), text_stream_ptr *speech)
{
    static const char step[] = "play_single_sound";
    const char *text = reinterpret_cast<const char *>(request.data.get());
    uint8_t *made = nullptr;
    switch (request.type) {
    case AUDIO_PLAY_TYPE_FILE: {
        errno = 0;
        const char *dir = playback_file_directory(request.data.get(), request.len);
        const int loaded = load_file(text, dir, &made, own, wav_len, stream, wake, request.repeat);
        const int load_errno = errno;
        if (loaded != 0) {
            AUDIO_LOG(step, "get_content_base_on_file_path failed\n");
            // Every failed load says why; EIO stands for a step that left errno unset.
            return {TAZU_M_AUDIO_OUTCOME_LOAD_FAILED, load_errno > 0 ? -load_errno : -EIO};
        }
        if (made == nullptr) {
            // Streamed: the clip's bytes are its header, already own's.
            *wav = own->get();
            return {TAZU_M_AUDIO_OUTCOME_NONE, 0};
        }
        break;
    }
    case AUDIO_PLAY_TYPE_TEXT:
        if (request.sentences != 0 && speech != nullptr) {
            const int spoken = speak_by_sentences(request, own, wav_len, speech, wake);
            if (spoken < 0) {
                AUDIO_LOG(step, "txt_data to wav_data failed\n");
                return {TAZU_M_AUDIO_OUTCOME_CONVERSION_FAILED, 0};
            }
            if (spoken > 0) {
                *wav = own->get();
                return {TAZU_M_AUDIO_OUTCOME_NONE, 0};
            }
        }
        if (txt_data_to_wav_data(text, request.param, &made, wav_len) < 0) {
            AUDIO_LOG(step, "txt_data to wav_data failed\n");
            return {TAZU_M_AUDIO_OUTCOME_CONVERSION_FAILED, 0};
        }
        break;
    case AUDIO_PLAY_TYPE_WAV_DATA:
        // The queued copy itself is the clip; the node counted its terminator.
        *wav = request.data.get();
        *wav_len = request.len - 1;
        return {TAZU_M_AUDIO_OUTCOME_NONE, 0};
    default:
        // Unknown types reach the backend without bytes, which refuses them.
        *wav = nullptr;
        *wav_len = 0;
        return {TAZU_M_AUDIO_OUTCOME_NONE, 0};
    }
    own->reset(made);
    *wav = made;
    return {TAZU_M_AUDIO_OUTCOME_NONE, 0};
}

/**
 * piece_for - a piece for request, whose data it takes over; null without memory, the request
 * then reported and ended DROPPED.
 */
prepared_piece *piece_for(audio_handle *handle, playback_request *request)
{
    auto *piece = new (std::nothrow) prepared_piece{};
    if (piece == nullptr) {
        playback_queue_report_no_memory();
        events_push(&handle->events, request->id, request->type, TAZU_M_AUDIO_EVENT_ENDED,
                    request_end{TAZU_M_AUDIO_OUTCOME_DROPPED, -ENOMEM});
        return nullptr;
    }
    piece->request = std::move(*request);
    return piece;
}

/** prepare_piece - read or convert the piece's request into its WAV bytes, or note why not. */
void prepare_piece(prepared_piece *piece, const audio_handle *handle)
{
    piece->unprepared = prepare_wav(piece->request, &piece->made, &piece->wav, &piece->wav_len,
                                    &piece->stream, handle->backend->wake, &piece->speech);
}

namespace
{

/** release_piece - the play operation gives a piece back: it is freed. */
void release_piece(void *self)
{
    delete static_cast<prepared_piece *>(self);
}

} // namespace

/**
 * clip_of - the piece as the backend plays it: its bytes, where its samples come from, the
 * request it plays; the backend frees it once the clip's ENDED is queued.
 */
clip_piece clip_of(prepared_piece *piece)
{
    const clip_stream *stream = piece->stream   ? file_stream_samples(piece->stream.get())
                                : piece->speech ? text_stream_samples(piece->speech.get())
                                                : nullptr;
    clip_piece clip{};
    clip.data = piece->wav;
    clip.len = piece->wav_len;
    clip.stream = stream;
    clip.id = piece->request.id;
    clip.type = piece->request.type;
    clip.repeat = piece->request.repeat;
    clip.release = release_piece;
    clip.self = piece;
    return clip;
}

/** end_piece - the piece's ENDED event, and the piece is freed. */
void end_piece(audio_handle *handle, prepared_piece *piece, request_end end)
{
    events_push(&handle->events, piece->request.id, piece->request.type, TAZU_M_AUDIO_EVENT_ENDED,
                end);
    delete piece;
}
