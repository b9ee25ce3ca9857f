// A text cut into pieces that the text-to-speech driver converts one at a time: at sentence
// ends, and at a clause, a word or a character where a sentence alone is too long.
#ifndef TAZU_M_AUDIO_TEXT_SPLIT_H
#define TAZU_M_AUDIO_TEXT_SPLIT_H

#include <cstddef>
#include <cstdint>

namespace tazu
{

/**
 * The bytes of text one conversion takes at the driver's normal rate, so that a piece's speech
 * fits the 1 MiB conversion buffer (23.8 s at 22050 Hz) with a margin. At the normal rate the
 * buffer holds the speech of about 430-450 bytes of English prose, 250-290 of Chinese (3 bytes
 * a character) and 140-210 of either with many numbers in it (tests/common/speech_per_mib): 120
 * bytes are at most half of the buffer for Chinese prose (40 characters, about 11 s), a quarter
 * for English, and still within it for a text full of numbers. Only runs of long numbers
 * ("123456789 987654321") speak longer; the conversion reports a piece it had to cut.
 */
constexpr size_t text_piece_bytes = 120;

/** A piece of a text: bytes [begin, end) of it. Empty (begin == end) when nothing is left. */
struct text_piece {
    size_t begin;
    size_t end;
};

/**
 * text_next_piece - the next piece of text[0, len) from from on, at most max_bytes long: one
 * sentence, or the part of one up to a clause, a word or a code point; white space between
 * pieces and pieces with nothing to speak are passed over. Call again from the piece's end.
 */
text_piece text_next_piece(const char *text, size_t len, size_t from, size_t max_bytes);

/** text_piece_max_bytes - max_bytes for a conversion with this tts_request param (its rate). */
size_t text_piece_max_bytes(int32_t param);

} // namespace tazu

#endif
