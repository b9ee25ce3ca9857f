// A text cut into pieces: at sentence ends, then clauses, words and code points; never inside
// a UTF-8 sequence, never longer than asked, nothing spoken lost; and the default piece's speech
// fits one conversion buffer.
#include "text_convert.h"
#include "text_split.h"

#include "tazu_m_common.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

using strings = std::vector<std::string>;

namespace
{

/** Every piece of text, in order, with max_bytes a piece. */
std::vector<tazu::text_piece> pieces_of(const std::string &text, size_t max_bytes)
{
    std::vector<tazu::text_piece> pieces;
    size_t from = 0;
    for (;;) {
        const tazu::text_piece p = tazu::text_next_piece(text.data(), text.size(), from, max_bytes);
        if (p.begin == p.end) {
            EXPECT_EQ(p.begin, text.size());
            return pieces;
        }
        EXPECT_GE(p.begin, from);
        EXPECT_LT(p.begin, p.end);
        pieces.push_back(p);
        from = p.end;
    }
}

/** The pieces' text. */
strings texts_of(const std::string &text, const std::vector<tazu::text_piece> &pieces)
{
    strings out;
    for (const tazu::text_piece &p : pieces)
        out.push_back(text.substr(p.begin, p.end - p.begin));
    return out;
}

/**
 * sequence_lengths - the length of the UTF-8 sequence that begins at each byte of text (0 inside
 * one), as glibc's own decoder reads them: a byte it refuses counts as one of its own.
 */
std::vector<size_t> sequence_lengths(const std::string &text)
{
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    EXPECT_NE(utf8, static_cast<locale_t>(0));
    const locale_t before = uselocale(utf8);
    std::vector<size_t> lengths(text.size(), 0);
    for (size_t pos = 0; pos < text.size();) {
        std::mbstate_t state{};
        wchar_t wc;
        const size_t n = std::mbrtowc(&wc, text.data() + pos, text.size() - pos, &state);
        const size_t size = n == 0 ? 1 : (n > 4 ? 1 : n); // NUL, refused or cut short: one byte
        lengths[pos] = size;
        pos += size;
    }
    uselocale(before);
    freelocale(utf8);
    return lengths;
}

/** is_spoken_byte - an ASCII letter or digit, or the lead of a CJK ideograph: must be spoken. */
bool is_spoken_byte(unsigned char b)
{
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
           (b >= 0xe4 && b <= 0xe9);
}

/**
 * expect_sound_pieces - what holds for every text: pieces in order, none longer than max_bytes
 * (a code point at least), none begins or ends inside a well-formed sequence, none begins or
 * ends with white space, and every letter, digit and ideograph lies in one.
 */
void expect_sound_pieces(const std::string &text, size_t max_bytes,
                         const std::vector<tazu::text_piece> &pieces)
{
    const std::vector<size_t> lengths = sequence_lengths(text);
    std::vector<bool> inside_sequence(text.size() + 1, false);
    for (size_t pos = 0; pos < text.size(); ++pos)
        for (size_t k = 1; k < lengths[pos]; ++k)
            inside_sequence[pos + k] = true;
    std::vector<bool> covered(text.size(), false);
    size_t last_end = 0;
    for (const tazu::text_piece &p : pieces) {
        SCOPED_TRACE("piece [" + std::to_string(p.begin) + ", " + std::to_string(p.end) + ")");
        EXPECT_GE(p.begin, last_end);
        EXPECT_LE(p.end - p.begin, max_bytes < 4 ? 4 : max_bytes);
        EXPECT_FALSE(inside_sequence[p.begin]);
        EXPECT_FALSE(inside_sequence[p.end]);
        EXPECT_NE(text[p.begin], ' ');
        EXPECT_NE(text[p.end - 1], ' ');
        for (size_t i = p.begin; i < p.end; ++i)
            covered[i] = true;
        last_end = p.end;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_spoken_byte(static_cast<unsigned char>(text[i]))) {
            EXPECT_TRUE(covered[i]) << "byte " << i << " of \"" << text << "\" is in no piece";
        }
    }
}

TEST(text_split, cuts_at_sentence_ends_then_clauses_words_and_code_points)
{
    const struct {
        const char *what;
        std::string text;
        size_t max_bytes;
        strings want;
    } cases[] = {
        // Sentences, English and Chinese; the white space between them belongs to none.
        {"english",
         "Hello world. How are you?  I am fine!",
         120,
         {"Hello world.", "How are you?", "I am fine!"}},
        {"chinese", "你好。今天天气很好！你去吗？", 120, {"你好。", "今天天气很好！", "你去吗？"}},
        {"mixed", "Hello.你好。OK, 好的! Bye", 120, {"Hello.", "你好。", "OK, 好的!", "Bye"}},
        {"full-width stop", "第一．第二．", 120, {"第一．", "第二．"}},
        {"runs of marks",
         "Really?! Yes!!! 真的？！是的。",
         120,
         {"Really?!", "Yes!!!", "真的？！", "是的。"}},
        {"leading, trailing and ideographic space",
         "  \n Hello.\n\n  Bye.  你好。\u3000再见。",
         120,
         {"Hello.", "Bye.", "你好。", "再见。"}},
        // Closing quotes and brackets stay with their sentence.
        {"quotes",
         "She said \"Stop.\" Then she left. (See the map.) Turn left.",
         120,
         {"She said \"Stop.\"", "Then she left.", "(See the map.)", "Turn left."}},
        {"chinese quotes",
         "他说：“走吧。”然后走了。「好。」",
         120,
         {"他说：“走吧。”", "然后走了。", "「好。」"}},
        {"a lowercase word goes on after a question",
         "\"Why?\" she asked. Nobody knew.",
         120,
         {"\"Why?\" she asked.", "Nobody knew."}},
        // Numbers, abbreviations, ellipses: no sentence end.
        {"decimals",
         "Pi is 3.14 today. It takes 1.5 s. 价格是３．５元。Version 2. Next",
         120,
         {"Pi is 3.14 today.", "It takes 1.5 s.", "价格是３．５元。", "Version 2.", "Next"}},
        {"abbreviations",
         "Mr. Smith met Dr. Jones at 5 p.m. today. J. R. Tolkien wrote e.g. this.",
         120,
         {"Mr. Smith met Dr. Jones at 5 p.m. today.", "J. R. Tolkien wrote e.g. this."}},
        {"inside a word",
         "See example.com or v1.2.3 now. Done.",
         120,
         {"See example.com or v1.2.3 now.", "Done."}},
        {"ellipses",
         "I think... maybe not. Wait... Then go. 等等……好吧。走。",
         120,
         {"I think... maybe not.", "Wait...", "Then go.", "等等……好吧。", "走。"}},
        // A sentence longer than max_bytes: its last clause that fits, else its last word.
        {"english clauses",
         "First we eat, then we sleep; later we work.",
         20,
         {"First we eat,", "then we sleep;", "later we work."}},
        {"chinese clauses",
         "我们今天去公园，然后去商店，最后回家。",
         30,
         {"我们今天去公园，", "然后去商店，", "最后回家。"}},
        {"the last clause that fits",
         "One, two, three, four, five, six.",
         20,
         {"One, two, three,", "four, five, six."}},
        {"a closing quote stays with its clause",
         "He said \"yes,\" and then he went home.",
         16,
         {"He said \"yes,\"", "and then he went", "home."}},
        {"no clause inside numbers",
         "We counted 1,000,000 stars at 10:45 tonight.",
         24,
         {"We counted 1,000,000", "stars at 10:45 tonight."}},
        {"words", "one two three four five six", 10, {"one two", "three four", "five six"}},
        // A word longer than max_bytes: at the last code point that fits.
        {"ascii word", "aaaaaaaaaa", 4, {"aaaa", "aaaa", "aa"}},
        {"han without punctuation", "一二三四五", 7, {"一二", "三四", "五"}},
        {"never less than a code point", "\U0001F600\U0001F600", 1, {"\U0001F600", "\U0001F600"}},
        // Bytes that are no UTF-8 are cut like single characters and spoken with their piece.
        {"invalid bytes",
         "ab\xff\xfe cd. \xe4\xbd"
         "abc.",
         120,
         {"ab\xff\xfe cd.", "\xe4\xbd"
                            "abc."}},
        {"invalid byte at a hard cut", "你\xff你", 4, {"你\xff", "你"}},
        {"a sequence cut short at a hard cut",
         "ab\xe4\xbd\xa0\xe4\xbd",
         4,
         {"ab", "\xe4\xbd\xa0\xe4"}},
        // Nothing to speak: passed over.
        {"empty", "", 120, {}},
        {"white space only", " \t\n\u3000 ", 120, {}},
        {"punctuation only", "... !? , “” —", 120, {}},
        {"punctuation between sentences",
         "Hello. !? World. \xff\xfe. Bye.",
         120,
         {"Hello.", "World.", "Bye."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<tazu::text_piece> pieces = pieces_of(c.text, c.max_bytes);
        EXPECT_EQ(texts_of(c.text, pieces), c.want);
        expect_sound_pieces(c.text, c.max_bytes, pieces);
    }
}

TEST(text_split, long_texts_without_a_sentence_end_are_cut_at_words_then_code_points)
{
    // 6,000 characters of words and no punctuation: every piece ends at a word's end, and only
    // the spaces between them are left out.
    std::string words;
    const char *const vocabulary[] = {"station", "platform", "train", "the", "arrives", "at"};
    for (size_t i = 0; words.size() < 6000; ++i)
        words += std::string(i == 0 ? "" : " ") + vocabulary[i * 7 % 6];
    words.resize(6000);
    if (words.back() == ' ')
        words.back() = 'x';
    std::vector<tazu::text_piece> pieces = pieces_of(words, tazu::text_piece_bytes);
    expect_sound_pieces(words, tazu::text_piece_bytes, pieces);
    std::string joined;
    for (const tazu::text_piece &p : pieces) {
        EXPECT_TRUE(p.end == words.size() || words[p.end] == ' ') << p.end;
        // A word end that fits is used: only the word that would not fit is left for the next
        // piece.
        if (p.end != words.size()) {
            EXPECT_GT(p.end - p.begin, tazu::text_piece_bytes - sizeof("platform"));
        }
        joined += (joined.empty() ? "" : " ") + words.substr(p.begin, p.end - p.begin);
    }
    EXPECT_EQ(joined, words);

    // One word of 3,000 characters: pieces of max_bytes exactly (40 ideographs of 3 bytes).
    std::string han;
    for (int i = 0; i < 3000; ++i)
        han += "中";
    for (const std::string &word : {std::string(3000, 'a'), han}) {
        pieces = pieces_of(word, tazu::text_piece_bytes);
        expect_sound_pieces(word, tazu::text_piece_bytes, pieces);
        ASSERT_EQ(pieces.size(), word.size() / tazu::text_piece_bytes);
        for (const tazu::text_piece &p : pieces)
            EXPECT_EQ(p.end - p.begin, tazu::text_piece_bytes);
    }
}

TEST(text_split, slower_speech_takes_smaller_pieces)
{
    const struct {
        int32_t param;
        size_t bytes;
    } cases[] = {
        {0, tazu::text_piece_bytes},
        {TTS_PARAM_VOICE_MANDARIN, tazu::text_piece_bytes},
        {TTS_PARAM_RATE_PERCENT(100), tazu::text_piece_bytes},
        {TTS_PARAM_RATE_PERCENT(200), tazu::text_piece_bytes},
        {TTS_PARAM_RATE_PERCENT(50) | TTS_PARAM_VOICE_ENGLISH, tazu::text_piece_bytes / 2},
        {TTS_PARAM_RATE_PERCENT(25), tazu::text_piece_bytes / 4},
        {TTS_PARAM_RATE_PERCENT(10),
         tazu::text_piece_bytes / 4}, // slower than any the driver takes
    };
    for (const auto &c : cases)
        EXPECT_EQ(tazu::text_piece_max_bytes(c.param), c.bytes) << std::hex << c.param;
}

/** speech_share - how much of the conversion buffer the speech of text fills, 0 to 1. */
double speech_share(const std::string &text, int32_t param, std::vector<uint8_t> *buf)
{
    tts_request request{};
    request.text = text.c_str();
    request.text_len = static_cast<int32_t>(text.size());
    request.param = param;
    request.sentinel = -1;
    const int32_t n = tazu_drv_tts_get_wav_data(&request, buf->data(), tazu::tts_buffer_size);
    EXPECT_GT(n, 0) << text;
    return static_cast<double>(n) / tazu::tts_buffer_size;
}

// The default piece against the driver itself: the longest pieces of prose (a clause of 120
// bytes, forced by leaving the full stops out) and of text full of numbers, at the normal rate
// and at the slowest with its smaller pieces. Prose stays within 60 % of the buffer, numbers
// within it: none is cut.
TEST(text_split, the_default_piece_speaks_within_the_conversion_buffer)
{
    ASSERT_EQ(tazu_drv_tts_init(), 0);
    std::vector<uint8_t> buf(tazu::tts_buffer_size);
    const struct {
        const char *what;
        std::string text;
        double most;
    } cases[] = {
        {"english",
         "Please stand behind the yellow line and let passengers leave the train before boarding "
         "this train calls at all stations except the airport where passengers should change",
         0.6},
        {"chinese",
         "请站在黄线后面先下后上本次列车除机场外各站均停前往机场的乘客请换乘由于今天早上信号故障列"
         "车晚点我们深表歉意欢迎乘坐本次航班为了您的安全请仔细阅读座椅口袋里的安全须知卡",
         0.6},
        {"english numbers",
         "Your balance is 1,234.56 dollars as of 12/03/2024 and the next payment of 99.95 is due "
         "on 15 April at 10:45 with 3.5 % on 2,000",
         1.0},
        {"chinese numbers",
         "您的余额为1234.56元截至2024年12月3日下一笔99.95元的付款将于4月15日10点45分到期利率为3.5%"
         "本金为2000元",
         1.0},
    };
    for (const auto &c : cases) {
        for (const int32_t param : {0, TTS_PARAM_RATE_PERCENT(25)}) {
            SCOPED_TRACE(std::string(c.what) + (param == 0 ? ", normal rate" : ", slowest rate"));
            const size_t max_bytes = tazu::text_piece_max_bytes(param);
            const tazu::text_piece p =
                tazu::text_next_piece(c.text.data(), c.text.size(), 0, max_bytes);
            ASSERT_GT(p.end - p.begin, max_bytes * 3 / 4); // a piece about as long as allowed
            const double share = speech_share(c.text.substr(p.begin, p.end - p.begin), param, &buf);
            EXPECT_LT(share, c.most) << c.text.substr(p.begin, p.end - p.begin);
        }
    }
    tazu_drv_tts_deinit();
}

} // namespace
