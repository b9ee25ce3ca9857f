#include "tazu_m_common.h"

#include "stderr_capture.h"
#include "wav_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int32_t mib = 1048576;
const char english[] = "The quick brown fox jumps over the lazy dog.";
const char chinese[] = "今天天气很好，我们去公园散步。";

/** One init for the length of a test, so every test leaves the driver as it found it. */
struct tts_session {
    int32_t result = tazu_drv_tts_init();
    ~tts_session()
    {
        if (result == 0)
            tazu_drv_tts_deinit();
    }
};

/**
 * near - lengths of one text in one voice and rate. The engine carries state from one
 * conversion to the next, so a length drifts by up to about 1.6 % or 2,700 bytes (measured).
 */
testing::AssertionResult near(size_t a, size_t b)
{
    const size_t diff = a > b ? a - b : b - a;
    if (diff * 20 <= b || diff <= 4000)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << a << " is not within 5 % or 4000 bytes of " << b;
}

/** far - lengths that tell two voices or rates apart: more than 12 % apart. */
testing::AssertionResult far(size_t a, size_t b)
{
    const size_t diff = a > b ? a - b : b - a;
    if (diff * 100 > b * 12)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << a << " is within 12 % of " << b;
}

/** A request as the audio library builds it. */
tts_request make_request(const char *text, int32_t param = 0, int32_t len = -1)
{
    tts_request req{};
    req.text = text;
    req.text_len = len >= 0 ? len : static_cast<int32_t>(strlen(text));
    req.param = param;
    req.sentinel = -1;
    return req;
}

/** convert - run one conversion into a fresh buffer; the bytes written, empty on failure. */
std::vector<uint8_t> convert(const tts_request &req, int32_t capacity = mib,
                             int32_t *result = nullptr)
{
    std::vector<uint8_t> buf(static_cast<size_t>(capacity));
    const int32_t n = tazu_drv_tts_get_wav_data(&req, buf.data(), capacity);
    if (result != nullptr)
        *result = n;
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

TEST(TtsDriver, ReferenceCountDecidesWhetherConversionsAreAccepted)
{
    const tts_request req = make_request("hello");
    int32_t n = 0;
    {
        tazu_test::stderr_capture cap;
        EXPECT_EQ(tazu_drv_tts_deinit(), -1);
        convert(req, mib, &n);
        EXPECT_LT(n, 0);
        // One line per failure.
        const std::string err = cap.stop();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    }

    // Every audio handle inits once: a deinit of one handle leaves the other's conversions.
    ASSERT_EQ(tazu_drv_tts_init(), 0);
    ASSERT_EQ(tazu_drv_tts_init(), 0);
    ASSERT_EQ(tazu_drv_tts_deinit(), 0);
    std::vector<uint8_t> wav = convert(req);
    tazu_test::expect_speech_wav(wav.data(), static_cast<int32_t>(wav.size()));

    ASSERT_EQ(tazu_drv_tts_deinit(), 0);
    convert(req, mib, &n);
    EXPECT_LT(n, 0);
    EXPECT_EQ(tazu_drv_tts_deinit(), -1);

    // Started again after the last deinit.
    ASSERT_EQ(tazu_drv_tts_init(), 0);
    wav = convert(req);
    tazu_test::expect_speech_wav(wav.data(), static_cast<int32_t>(wav.size()));
    EXPECT_EQ(tazu_drv_tts_deinit(), 0);
}

TEST(TtsDriver, ConvertsTextOfEveryVoiceAndRateSilently)
{
    tts_session session;
    ASSERT_EQ(session.result, 0);
    struct {
        const char *text;
        int32_t param;
    } cases[] = {
        {english, 0},
        {chinese, 0},
        {english, TTS_PARAM_VOICE_ENGLISH},
        {chinese, TTS_PARAM_VOICE_MANDARIN},
        {chinese, TTS_PARAM_VOICE_CANTONESE},
        {english, TTS_PARAM_VOICE_ENGLISH | TTS_PARAM_RATE_PERCENT(25)},
        {english, TTS_PARAM_RATE_PERCENT(255)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " param " << c.param);
        tazu_test::stderr_capture cap;
        const std::vector<uint8_t> wav = convert(make_request(c.text, c.param));
        EXPECT_EQ(cap.stop(), "");
        tazu_test::expect_speech_wav(wav.data(), static_cast<int32_t>(wav.size()));
    }
}

TEST(TtsDriver, AutomaticVoiceIsMandarinForChineseTextAndEnglishOtherwise)
{
    tts_session session;
    ASSERT_EQ(session.result, 0);
    // The engine's output drifts a little between conversions of one text, so voices are told
    // apart by the length of their speech, which differs far more between voices.
    struct {
        const char *text;
        int32_t same_as;
        std::vector<int32_t> unlike;
    } cases[] = {
        {chinese, TTS_PARAM_VOICE_MANDARIN, {TTS_PARAM_VOICE_ENGLISH, TTS_PARAM_VOICE_CANTONESE}},
        // One Han character among Latin text is enough; full-width punctuation is not.
        {"Call \xe5\xbc\xa0 now", TTS_PARAM_VOICE_MANDARIN, {TTS_PARAM_VOICE_ENGLISH}},
        {"Hello\xef\xbc\x8c world\xe3\x80\x82",
         TTS_PARAM_VOICE_ENGLISH,
         {TTS_PARAM_VOICE_MANDARIN}},
        {english, TTS_PARAM_VOICE_ENGLISH, {TTS_PARAM_VOICE_MANDARIN}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const size_t automatic = convert(make_request(c.text)).size();
        EXPECT_TRUE(near(automatic, convert(make_request(c.text, c.same_as)).size()));
        for (int32_t other : c.unlike)
            EXPECT_TRUE(far(automatic, convert(make_request(c.text, other)).size())) << other;
    }
}

TEST(TtsDriver, RateScalesTheLengthOfTheSpeech)
{
    tts_session session;
    ASSERT_EQ(session.result, 0);
    const size_t normal = convert(make_request(english)).size();
    EXPECT_TRUE(near(convert(make_request(english, TTS_PARAM_RATE_PERCENT(100))).size(), normal));
    EXPECT_LT(convert(make_request(english, TTS_PARAM_RATE_PERCENT(200))).size(), normal * 3 / 4);
    EXPECT_GT(convert(make_request(english, TTS_PARAM_RATE_PERCENT(50))).size(), normal * 3 / 2);
}

TEST(TtsDriver, SpeechIsCutToTheCapacityWithAMatchingHeader)
{
    tts_session session;
    ASSERT_EQ(session.result, 0);
    const size_t full = convert(make_request(english)).size();
    ASSERT_GT(full, 44u + 4000);
    // Room for 1000 samples, for 1000 and a half (the odd byte stays unused), for none.
    for (int32_t capacity : {44 + 2000, 44 + 2001, 45, 44}) {
        SCOPED_TRACE(capacity);
        std::vector<uint8_t> buf(static_cast<size_t>(capacity) + 16, 0xa5);
        tazu_test::stderr_capture cap;
        const tts_request req = make_request(english);
        const int32_t n = tazu_drv_tts_get_wav_data(&req, buf.data(), capacity);
        EXPECT_EQ(cap.stop(), "");
        EXPECT_EQ(n, 44 + (capacity - 44) / 2 * 2);
        tazu_test::expect_speech_wav(buf.data(), n, false);
        for (size_t i = static_cast<size_t>(n); i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xa5) << "byte " << i;
    }
    // A conversion stopped halfway leaves the engine ready for a whole one.
    EXPECT_TRUE(near(convert(make_request(english)).size(), full));
}

TEST(TtsDriver, RefusesBadArgumentsWithoutTouchingTheBuffer)
{
    tts_session session;
    ASSERT_EQ(session.result, 0);
    const tts_request good = make_request(english);
    tts_request null_text = good;
    null_text.text = nullptr;
    tts_request negative_len = good;
    negative_len.text_len = -1;
    std::vector<uint8_t> buf(4096, 0xa5);
    struct {
        const char *what;
        const tts_request *req;
        void *buf;
        int32_t capacity;
    } cases[] = {
        {"null request", nullptr, buf.data(), 4096},
        {"null buffer", &good, nullptr, 4096},
        {"null text", &null_text, buf.data(), 4096},
        {"negative text_len", &negative_len, buf.data(), 4096},
        {"capacity below a header", &good, buf.data(), 43},
        {"zero capacity", &good, buf.data(), 0},
        {"negative capacity", &good, buf.data(), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tazu_test::stderr_capture cap;
        EXPECT_LT(tazu_drv_tts_get_wav_data(c.req, c.buf, c.capacity), 0);
        const std::string err = cap.stop();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // Voice 4 upwards, a rate below 25 %, any of the high bits.
    for (int32_t param : {4, 0xff, TTS_PARAM_RATE_PERCENT(1), TTS_PARAM_RATE_PERCENT(24), 0x10000,
                          0x10001, static_cast<int32_t>(0x80000000u), -1}) {
        SCOPED_TRACE(param);
        tazu_test::stderr_capture cap;
        const tts_request req = make_request(english, param);
        EXPECT_LT(tazu_drv_tts_get_wav_data(&req, buf.data(), 4096), 0);
        EXPECT_NE(cap.stop(), "");
    }
    for (size_t i = 0; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], 0xa5) << "byte " << i;
}

TEST(TtsDriver, SpeaksOnlyTheTextBeforeTextLenOrTheFirstNul)
{
    tts_session session;
    ASSERT_EQ(session.result, 0);
    const size_t hello = convert(make_request("Hello")).size();
    const char sentence[] = "Hello, and welcome to the station.";
    ASSERT_GT(convert(make_request(sentence)).size(), hello * 3 / 2);
    EXPECT_TRUE(near(convert(make_request(sentence, 0, 5)).size(), hello));
    const char with_nul[] = "Hello\0and welcome to the station.";
    EXPECT_TRUE(near(convert(make_request(with_nul, 0, sizeof with_nul - 1)).size(), hello));

    // Text with no terminator, ending where readable memory ends.
    const long page = sysconf(_SC_PAGESIZE);
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *end = static_cast<char *>(map) + page;
    ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
    memcpy(end - 5, "Hello", 5);
    EXPECT_TRUE(near(convert(make_request(end - 5, 0, 5)).size(), hello));

    // Nothing to say: at most the engine's short pause.
    const auto empty = convert(make_request(end - 5, 0, 0));
    tazu_test::expect_speech_wav(empty.data(), static_cast<int32_t>(empty.size()), false);
    EXPECT_LT(empty.size(), hello / 2);
    for (int16_t sample :
         tazu_test::read_wav(empty.data(), static_cast<int32_t>(empty.size())).samples)
        ASSERT_EQ(sample, 0);
    munmap(map, 2 * page);
}

TEST(TtsDriver, ConcurrentConversionsEachGiveTheirOwnSpeech)
{
    tts_session session;
    ASSERT_EQ(session.result, 0);
    // Alternating voices and rates: a conversion that ran with another's settings differs.
    const tts_request requests[4] = {
        make_request(english),
        make_request(chinese),
        make_request("Platform two for the northbound train.", TTS_PARAM_RATE_PERCENT(150)),
        make_request(chinese, TTS_PARAM_VOICE_CANTONESE),
    };
    size_t expected[4];
    for (int i = 0; i < 4; ++i)
        expected[i] = convert(requests[i]).size();
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            ASSERT_TRUE(far(expected[i], expected[j])) << i << " and " << j << " sound alike";

    constexpr int rounds = 3;
    std::vector<uint8_t> results[4][rounds];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < rounds; ++r)
                results[i][r] = convert(requests[i]);
        });
    }
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 4; ++i) {
        for (int r = 0; r < rounds; ++r) {
            SCOPED_TRACE(testing::Message() << "thread " << i << " round " << r);
            tazu_test::expect_speech_wav(results[i][r].data(),
                                         static_cast<int32_t>(results[i][r].size()));
            EXPECT_TRUE(near(results[i][r].size(), expected[i]));
        }
    }
}

} // namespace
