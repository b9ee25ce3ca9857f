// Prints how much speech the audio library's 1 MiB conversion buffer holds: seconds of sound,
// and the characters and bytes of English and Chinese text that fill it at the normal rate (the
// bytes are what a text's pieces are measured in, audio/source/text_split.h).
//   build/tests/common/speech_per_mib
#include "tazu_m_common.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

constexpr int32_t capacity = 1048576;
constexpr double sample_rate = 22050;

/** seconds_of - seconds of 16-bit mono sound in a WAV image of n bytes. */
double seconds_of(int32_t n)
{
    return (n - 44) / 2.0 / sample_rate;
}

/** characters - UTF-8 characters in s (punctuation included). */
size_t characters(const std::string &s)
{
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xc0) != 0x80;
    return n;
}

/** convert - the bytes of one conversion of text at the automatic voice and normal rate. */
int32_t convert(const std::string &text, std::vector<unsigned char> *buf)
{
    tts_request req{};
    req.text = text.c_str();
    req.text_len = static_cast<int32_t>(text.size());
    req.sentinel = -1;
    return tazu_drv_tts_get_wav_data(&req, buf->data(), capacity);
}

/** measure - speaking rate of a paragraph, scaled to a full buffer. */
void measure(const char *name, const std::string &paragraph, std::vector<unsigned char> *buf)
{
    const auto start = std::chrono::steady_clock::now();
    const int32_t n = convert(paragraph, buf);
    const auto took = std::chrono::steady_clock::now() - start;
    if (n < 0) {
        printf("%s: conversion failed\n", name);
        return;
    }
    const double per_second = characters(paragraph) / seconds_of(n);
    const double bytes_per_second = paragraph.size() / seconds_of(n);
    printf("%-10s %4zu characters, %5.2f s of speech, %4.1f characters/s, synthesised in %.0f ms:"
           " ~%.0f characters, ~%.0f bytes per MiB\n",
           name, characters(paragraph), seconds_of(n), per_second,
           std::chrono::duration<double, std::milli>(took).count(),
           per_second * seconds_of(capacity), bytes_per_second * seconds_of(capacity));
}

} // namespace

int main()
{
    if (tazu_drv_tts_init() != 0)
        return 1;
    std::vector<unsigned char> buf(capacity);
    printf("1 MiB holds %.2f s of sound\n", seconds_of(capacity));
    measure("English",
            "The next train to arrive at platform two is the nine fifteen service to the city "
            "centre. Please stand behind the yellow line and let passengers leave the train "
            "before boarding. This train will call at all stations except the airport, where "
            "passengers should change. We apologise for the delay, which was caused by a signal "
            "failure earlier this morning. ",
            &buf);
    measure("English 2",
            "Welcome aboard. Your safety is important to us, so please take a moment to read the "
            "card in the seat pocket in front of you. Smoking is not permitted anywhere on board, "
            "including the toilets. ",
            &buf);
    measure("Chinese",
            "下一班列车将停靠二号站台，开往市中心。请站在黄线后面，先下后上。"
            "本次列车除机场外各站均停，前往机场的乘客请换乘。由于今天早上信号故障，列车晚点，"
            "我们深表歉意。",
            &buf);
    measure("Chinese 2",
            "欢迎乘坐本次航班。为了您的安全，请仔细阅读座椅口袋里的安全须知卡。"
            "机上全程禁止吸烟，包括洗手间。",
            &buf);
    measure("English 123",
            "Your balance is 1,234.56 dollars as of 12/03/2024; the next payment of 99.95 is due "
            "on 15 April. The value is 3.14159 and 2.71828; about 45% of 1,234,567 items. ",
            &buf);
    measure("Chinese 123",
            "您的余额为1234.56元，截至2024年12月3日；下一笔99.95元的付款将于4月15日到期。", &buf);
    tazu_drv_tts_deinit();
    return 0;
}
