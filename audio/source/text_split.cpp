// A text cut into pieces that the text-to-speech driver converts one at a time. Plain scanning
// over the caller's bytes: no allocation, no state kept between calls.
#include "text_split.h"

#include "tazu_m_common.h"

namespace tazu
{

namespace
{

// A piece can always hold the longest UTF-8 sequence, so every piece moves the text on.
constexpr size_t min_piece_bytes = 4;
// Slower speech holds fewer bytes a buffer; no rate the driver takes is slower than this.
constexpr int32_t slowest_rate_percent = 25;
// The longest title or initial that a full stop may follow inside a sentence ("Prof").
constexpr size_t longest_title = 4;

/** One UTF-8 sequence, or one byte that does not begin a well-formed one. */
struct unit {
    uint32_t cp; // the code point; the byte itself when not valid
    size_t size; // bytes
    bool valid;  // a well-formed sequence
};

/**
 * continues - whether b is a continuation byte within [lo, hi], the range that the sequence's
 * lead allows at that place (it excludes overlong forms, surrogates and code points beyond
 * U+10FFFF).
 */
bool continues(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xbf)
{
    return b >= lo && b <= hi;
}

/**
 * decode_at - the unit at pos (pos < len). A byte that does not begin a well-formed sequence,
 * a sequence cut short among them, is a unit of its own: cuts never fall inside a well-formed
 * sequence, and the bytes of a broken one are taken one at a time.
 */
unit decode_at(const char *text, size_t len, size_t pos)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text) + pos;
    const size_t left = len - pos;
    const unsigned char b = p[0];
    const unit invalid{b, 1, false};
    if (b < 0x80)
        return unit{b, 1, true};
    if (b >= 0xc2 && b <= 0xdf) {
        if (left < 2 || !continues(p[1]))
            return invalid;
        return unit{(b & 0x1fu) << 6 | (p[1] & 0x3fu), 2, true};
    }
    if (b >= 0xe0 && b <= 0xef) {
        const unsigned char lo = b == 0xe0 ? 0xa0 : 0x80;
        const unsigned char hi = b == 0xed ? 0x9f : 0xbf;
        if (left < 3 || !continues(p[1], lo, hi) || !continues(p[2]))
            return invalid;
        return unit{(b & 0x0fu) << 12 | (p[1] & 0x3fu) << 6 | (p[2] & 0x3fu), 3, true};
    }
    if (b >= 0xf0 && b <= 0xf4) {
        const unsigned char lo = b == 0xf0 ? 0x90 : 0x80;
        const unsigned char hi = b == 0xf4 ? 0x8f : 0xbf;
        if (left < 4 || !continues(p[1], lo, hi) || !continues(p[2]) || !continues(p[3]))
            return invalid;
        return unit{(b & 0x07u) << 18 | (p[1] & 0x3fu) << 12 | (p[2] & 0x3fu) << 6 | (p[3] & 0x3fu),
                    4, true};
    }
    return invalid;
}

/** is_space - white space: ASCII space and control characters, and the ideographic space. */
bool is_space(const unit &u)
{
    return u.valid && (u.cp <= 0x20 || u.cp == 0x7f || u.cp == 0x3000);
}

/** is_cjk_stop - the CJK full stop and marks, which end a sentence whatever follows them. */
bool is_cjk_stop(uint32_t cp)
{
    return cp == 0x3002 || cp == 0xff01 || cp == 0xff1f || cp == 0xff61; // 。！？｡
}

/** is_sentence_mark - a mark that may end a sentence: . ! ? … and the CJK ones, ．among them. */
bool is_sentence_mark(const unit &u)
{
    return u.valid && (u.cp == '.' || u.cp == '!' || u.cp == '?' || u.cp == 0x2026 ||
                       u.cp == 0xff0e || is_cjk_stop(u.cp));
}

/** is_clause_mark - a mark that ends a clause: , ; : and ，、；：. */
bool is_clause_mark(const unit &u)
{
    return u.valid && (u.cp == ',' || u.cp == ';' || u.cp == ':' || u.cp == 0xff0c ||
                       u.cp == 0x3001 || u.cp == 0xff1b || u.cp == 0xff1a);
}

/** is_closer - a closing quote or bracket, kept with the sentence or clause it closes. */
bool is_closer(const unit &u)
{
    if (!u.valid)
        return false;
    switch (u.cp) {
    case '"':
    case '\'':
    case ')':
    case ']':
    case '}':
    case 0x00bb: // »
    case 0x2019: // ’
    case 0x201d: // ”
    case 0x203a: // ›
    case 0x3009: // 〉
    case 0x300b: // 》
    case 0x300d: // 」
    case 0x300f: // 』
    case 0x3011: // 】
    case 0x3015: // 〕
    case 0xff09: // ）
    case 0xff3d: // ］
    case 0xff5d: // ｝
        return true;
    default:
        return false;
    }
}

/** is_opener - an opening quote or bracket. */
bool is_opener(const unit &u)
{
    if (!u.valid)
        return false;
    switch (u.cp) {
    case '(':
    case '[':
    case '{':
    case 0x00ab: // «
    case 0x2018: // ‘
    case 0x201c: // “
    case 0x2039: // ‹
    case 0x3008: // 〈
    case 0x300a: // 《
    case 0x300c: // 「
    case 0x300e: // 『
    case 0x3010: // 【
    case 0x3014: // 〔
    case 0xff08: // （
    case 0xff3b: // ［
    case 0xff5b: // ｛
        return true;
    default:
        return false;
    }
}

/**
 * is_silent - a unit the driver says nothing for in running text: white space, the marks above,
 * dashes, and bytes that are no UTF-8. Alone, some of these marks are read out by name ("!?"),
 * which a piece of nothing else must not be.
 */
bool is_silent(const unit &u)
{
    if (!u.valid)
        return true;
    const bool dash = u.cp == '-' || u.cp == 0x2013 || u.cp == 0x2014;
    return is_space(u) || is_sentence_mark(u) || is_clause_mark(u) || is_closer(u) ||
           is_opener(u) || dash;
}

/** is_digit - an ASCII or full-width digit. */
bool is_digit(const unit &u)
{
    return u.valid && ((u.cp >= '0' && u.cp <= '9') || (u.cp >= 0xff10 && u.cp <= 0xff19));
}

/** is_ascii_letter - a letter of the ASCII range. */
bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/** is_lower_word - whether an ASCII lowercase letter begins the text at pos. */
bool is_lower_word(const char *text, size_t len, size_t pos)
{
    return pos < len && text[pos] >= 'a' && text[pos] <= 'z';
}

/**
 * digit_before - whether the unit that ends at pos is a digit. Only ASCII and full-width
 * digits are looked for, so one or three bytes back is enough.
 */
bool digit_before(const char *text, size_t len, size_t pos)
{
    if (pos >= 1 && is_digit(decode_at(text, len, pos - 1)))
        return true;
    return pos >= 3 && is_digit(decode_at(text, len, pos - 3));
}

/** between_digits - whether the mark [pos, next) stands between two digits (3.14, 1,000). */
bool between_digits(const char *text, size_t len, size_t pos, size_t next)
{
    return next < len && digit_before(text, len, pos) && is_digit(decode_at(text, len, next));
}

/** skip_closers - the end of the closing quotes and brackets that begin at pos. */
size_t skip_closers(const char *text, size_t len, size_t pos)
{
    while (pos < len) {
        const unit u = decode_at(text, len, pos);
        if (!is_closer(u))
            break;
        pos += u.size;
    }
    return pos;
}

/** skip_spaces - the end of the white space that begins at pos. */
size_t skip_spaces(const char *text, size_t len, size_t pos)
{
    while (pos < len) {
        const unit u = decode_at(text, len, pos);
        if (!is_space(u))
            break;
        pos += u.size;
    }
    return pos;
}

/**
 * follows_title - whether the full stop at pos follows a title ("Mr", "Dr", "St"...) or a
 * single capital (an initial), which a name or the rest of the sentence follows. A single
 * small letter is as often a unit ("1.5 s.") that ends the sentence as a part of "e.g.".
 */
bool follows_title(const char *text, size_t pos)
{
    size_t start = pos;
    while (start > 0 && pos - start < longest_title + 1 && is_ascii_letter(text[start - 1]))
        --start;
    const size_t n = pos - start;
    if (n == 0 || (start > 0 && is_ascii_letter(text[start - 1])))
        return false;
    if (n == 1)
        return text[start] >= 'A' && text[start] <= 'Z';
    static const char *const titles[] = {"Mr", "Mrs", "Ms", "Dr", "Prof", "St",
                                         "Mt", "Jr",  "Sr", "vs", "No"};
    for (const char *title : titles) {
        size_t i = 0;
        while (i < n && title[i] == text[start + i])
            ++i;
        if (i == n && title[i] == '\0')
            return true;
    }
    return false;
}

/** The run of sentence marks just read: [begin, end), and what it holds. */
struct mark_run {
    size_t begin;
    size_t end;
    bool cjk;      // a CJK full stop or mark among them
    bool ellipsis; // an ellipsis among them: … or two full stops or more
};

/**
 * ends_sentence - whether the run of sentence marks ends its sentence, after is where the
 * closers behind it end. A single full stop between digits is a decimal point; a CJK stop ends
 * the sentence whatever follows; other marks end it before the end of the text, before white
 * space unless a lowercase word follows ("approx. five", "I think... maybe") or the full stop
 * follows a title or an initial ("Mr. Smith", "J. Smith"), and before a character beyond ASCII
 * unless they hold an ellipsis ("OK.好的" ends, "我想……算了" goes on); a mark before any other
 * character is inside a word ("e.g.", "example.com").
 */
bool ends_sentence(const char *text, size_t len, const mark_run &run, size_t after)
{
    const unit first = decode_at(text, len, run.begin);
    const bool single = run.begin + first.size == run.end;
    const bool point = single && (first.cp == '.' || first.cp == 0xff0e);
    if (point && after == run.end && between_digits(text, len, run.begin, run.end))
        return false;
    if (run.cjk || after == len)
        return true;
    const unit next = decode_at(text, len, after);
    if (!is_space(next))
        return next.cp >= 0x80 && !run.ellipsis;
    const size_t word = skip_spaces(text, len, after);
    if (is_lower_word(text, len, word))
        return false;
    return !(single && first.cp == '.' && follows_title(text, run.begin));
}

/** Where a piece that begins at begin may end, the best of each kind found so far. */
struct cuts {
    size_t clause = 0;   // after the last clause mark (and its closers)
    size_t word = 0;     // before the last white space
    size_t boundary = 0; // after the last whole unit
};

/**
 * piece_end - the end of the piece that begins at begin (not white space), at most max_bytes
 * long: its first sentence end within the bytes allowed, else the rest of the text when it
 * fits, else the last clause end, else the last word end, else the last code point that fits.
 */
size_t piece_end(const char *text, size_t len, size_t begin, size_t max_bytes)
{
    const size_t limit = len - begin > max_bytes ? begin + max_bytes : len;
    cuts best;
    mark_run run{0, 0, false, false};
    bool after_space = false;
    size_t pos = begin;
    while (pos < limit) {
        const unit u = decode_at(text, len, pos);
        const size_t next = pos + u.size;
        if (next > limit)
            break;
        best.boundary = next;
        if (is_space(u)) {
            if (!after_space)
                best.word = pos;
        } else if (is_sentence_mark(u)) {
            const bool more = run.end == pos && pos > run.begin;
            if (!more)
                run = mark_run{pos, pos, false, false};
            run.ellipsis =
                run.ellipsis || u.cp == 0x2026 || (more && u.cp == '.' && text[pos - 1] == '.');
            run.end = next;
            run.cjk = run.cjk || is_cjk_stop(u.cp);
            if (next == len || !is_sentence_mark(decode_at(text, len, next))) {
                const size_t after = skip_closers(text, len, next);
                if (ends_sentence(text, len, run, after)) {
                    if (after <= limit)
                        return after;
                    best.clause = next;
                }
            }
        } else if (is_clause_mark(u) && !between_digits(text, len, pos, next)) {
            const size_t after = skip_closers(text, len, next);
            best.clause = after <= limit ? after : next;
        }
        after_space = is_space(u);
        pos = next;
    }
    if (limit == len)
        return len;
    // A word that ends right at the limit ends there.
    if (!after_space && pos == limit && is_space(decode_at(text, len, limit)))
        best.word = limit;
    if (best.clause > begin)
        return best.clause;
    if (best.word > begin)
        return best.word;
    if (best.boundary > begin)
        return best.boundary;
    return begin + decode_at(text, len, begin).size;
}

/** has_speech - whether [begin, end) holds anything the driver speaks. */
bool has_speech(const char *text, size_t len, size_t begin, size_t end)
{
    for (size_t pos = begin; pos < end;) {
        const unit u = decode_at(text, len, pos);
        if (!is_silent(u))
            return true;
        pos += u.size;
    }
    return false;
}

} // namespace

/**
 * text_next_piece - the next piece of text[0, len) from from on, at most max_bytes long (never
 * less than 4, the longest UTF-8 sequence): one sentence with its closing quotes and brackets,
 * or, where a sentence alone is longer, the part of it up to a clause end, a word end or, last,
 * a code point. White space between pieces belongs to none, and a piece with nothing to speak
 * (punctuation alone) is passed over. The next piece starts from the returned end; an empty
 * piece at len says that nothing is left to speak.
 */
text_piece text_next_piece(const char *text, size_t len, size_t from, size_t max_bytes)
{
    if (text == nullptr || from >= len)
        return text_piece{len, len};
    if (max_bytes < min_piece_bytes)
        max_bytes = min_piece_bytes;
    for (;;) {
        const size_t begin = skip_spaces(text, len, from);
        if (begin == len)
            return text_piece{len, len};
        const size_t end = piece_end(text, len, begin, max_bytes);
        if (has_speech(text, len, begin, end))
            return text_piece{begin, end};
        from = end;
    }
}

/**
 * text_piece_max_bytes - the bytes of a piece for a conversion with param (tts_request's): the
 * default at the normal rate and faster ones, fewer in proportion to a slower rate, whose speech
 * is longer for the same text. Faster speech keeps the default: a longer first piece would only
 * delay its sound.
 */
size_t text_piece_max_bytes(int32_t param)
{
    int32_t percent = (param >> 8) & 0xff;
    if (percent == 0 || percent >= 100)
        return text_piece_bytes;
    if (percent < slowest_rate_percent)
        percent = slowest_rate_percent;
    return text_piece_bytes * static_cast<size_t>(percent) / 100;
}

} // namespace tazu
