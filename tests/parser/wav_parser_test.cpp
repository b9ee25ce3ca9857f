// The WAV walk over a table of hand-built images. Each image is handed over in a buffer that
// ends at an unmapped page, so any read past the given length faults instead of passing.
#include "stderr_capture.h"
#include "pcm_format.h"
#include "wav_parser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// Fields that a byte-order mistake would scramble.
constexpr uint32_t riff_size_value = 0x01020304;
constexpr uint32_t rate = 22050;

// Takes the left operand by value and appends to that copy, so a chain such as riff() +
// fmt_chunk(f) + data32 leaves its named parts unchanged for the next row.
bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The casts keep the low eight bits of each shifted value and put the low byte first, whatever the
// host's byte order: 0x0102 becomes 02 01.
bytes le16(uint16_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

bytes le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Copies exactly four characters and no terminator, so an id shorter than four must be padded with
// spaces, as "fmt " is.
bytes tag(const char *four)
{
    return bytes(four, four + 4);
}

// Twelve bytes. The size field is a fixed pattern that does not match the image's length, so each
// accepted row also shows that the walk does not hold the image to it.
bytes riff(const char *id = "RIFF", const char *form = "WAVE")
{
    return tag(id) + le32(riff_size_value) + tag(form);
}

/** chunk - a chunk header declaring size, followed by body (which may be shorter or longer). */
bytes chunk(const char *id, uint32_t size, const bytes &body)
{
    return tag(id) + le32(size) + body;
}

// Declares the body's true size. No pad byte is added after an odd body; a row that wants one
// spells it out through the other overload.
bytes chunk(const char *id, const bytes &body)
{
    return chunk(id, static_cast<uint32_t>(body.size()), body);
}

/** first - the first n bytes of b. */
bytes first(bytes b, size_t n)
{
    b.resize(n);
    return b;
}

/** filler - n recognisable bytes, none of them zero. */
bytes filler(size_t n)
{
    bytes b(n);
    // Values run from 0x11 to 0xf0 and repeat after 224 bytes.
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(0x11 + i % 0xe0);
    return b;
}

// A block_align of 0 asks for the derived one: channels times the bits rounded up to whole bytes,
// so mono 12-bit gives (12 + 7) / 8 = 2. Zero bits would derive 0, which is why those rows pass
// their own value. The byte rate follows from the block, 22050 * 2 = 44100 for mono 16-bit.
wav_format format(uint16_t channels, uint16_t bits, uint16_t block_align = 0, uint16_t tag = 1)
{
    if (block_align == 0)
        block_align = static_cast<uint16_t>(channels * ((bits + 7) / 8));
    return wav_format{tag, channels, rate, rate * block_align, block_align, bits};
}

// Writes field by field rather than copying the struct, so the sixteen bytes depend on neither the
// struct's padding nor the host's byte order.
bytes encode(const wav_format &f)
{
    return le16(f.audio_format) + le16(f.channels) + le32(f.sample_rate) + le32(f.byte_rate) +
           le16(f.block_align) + le16(f.bits_per_sample);
}

// Eight header bytes and sixteen of body. Behind the 12-byte RIFF header this ends at offset 36,
// so a data chunk that follows directly has its samples at 44.
bytes fmt_chunk(const wav_format &f)
{
    return chunk("fmt ", encode(f));
}

/** extensible_fmt_chunk - a 40-byte extensible "fmt " body naming sub_format in its GUID. */
bytes extensible_fmt_chunk(const wav_format &f, uint16_t sub_format, uint16_t extension = 22)
{
    // Fourteen bytes that complete the 16-byte GUID begun by sub_format. The body is then 16 + 2 +
    // 2 + 4 + 2 + 14 = 40 bytes, which puts the samples of the extensible rows at 12 + 48 + 8 =
    // 68.
    const bytes guid_tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // The extension argument changes just the declared length. With 20 all 40 bytes are still
    // present, so the refusal of that row can come from the declared value alone.
    return chunk("fmt ", encode(f) + le16(extension) + le16(f.bits_per_sample) + le32(0x4) +
                             le16(sub_format) + guid_tail);
}

const wav_format mono16 = format(1, 16);

/** The device formats a walked clip is offered in, best first. */
struct format_list {
    // Both constructors are left implicit so that a table row can name a single format or pass a
    // list such as s24_any.
    format_list(snd_pcm_format_t f) : formats{f} {}
    format_list(std::initializer_list<snd_pcm_format_t> l) : formats(l) {}
    std::vector<snd_pcm_format_t> formats;
};

// The order counts: the test compares whole vectors, so the same three formats in another sequence
// fail.
const format_list s24_any = {SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE};

/** canonical - the 44-byte header of the usual writers, then n sample bytes. */
bytes canonical(size_t n = 32)
{
    return riff() + fmt_chunk(mono16) + chunk("data", filler(n));
}

// Has to differ from every length a row really hands over. Zero, -1 and INT32_MIN are all in use
// as such, so a large negative number other than those stands in.
constexpr int32_t whole = -0x7fff0000; // marks "hand over the whole image"

struct parse_case {
    std::string name;
    bytes image;
    int32_t len;        // bytes handed to the parser, or whole
    int result;         // 0 or -1
    std::string report; // the single report of a refusal
    int32_t reason;     // a refusal's negative errno; 0 for a success
    // A success:
    wav_format format;
    std::vector<snd_pcm_format_t> pcm_formats;
    uint32_t bytes_per_sample;
    uint32_t samples_at; // offset of the first sample byte
    // What is present, not what the header declares: a data chunk declaring 1000 bytes with 32
    // behind it is expected to end up as 32.
    uint32_t data_size;  // chunk.size after the walk
};

parse_case ok(std::string name, bytes image, const wav_format &f, const format_list &pcm_formats,
              uint32_t bytes_per_sample, uint32_t samples_at, uint32_t data_size)
{
    return {std::move(name),     std::move(image), whole,      0,        "", 0, f,
            pcm_formats.formats, bytes_per_sample, samples_at, data_size};
}

parse_case refused(std::string name, bytes image, std::string report, int32_t reason,
                   int32_t len = whole)
{
    return {std::move(name), std::move(image), len, -1, std::move(report), reason, {}, {}, 0, 0, 0};
}

/** given - the case with only the first len bytes of its image handed over. */
parse_case given(int32_t len, parse_case c)
{
    // The image and the expectations stay as they were, so the row itself must already state the
    // result for the cut length: 54 bytes leave 10 of the 32 sample bytes.
    c.len = len;
    return c;
}

const std::string not_riff = "error: tts parse file is not a riff/wave file\n";

// Why the walk refuses, as the REFUSED event carries it: the documented errno of each cause.
constexpr int32_t malformed = -EBADMSG;
constexpr int32_t encoding = -EPROTONOSUPPORT;
constexpr int32_t channels = -ECHRNG;
constexpr int32_t width = -ENOTSUP;
// Expected wherever the walk runs out of bytes before it has found a data chunk, including after a
// chunk whose declared size leads past the end.
const std::string no_header = "no more data than chunk_header_size left\n";

std::vector<parse_case> parse_cases()
{
    const wav_format mono8 = format(1, 8);
    const wav_format mono24_3 = format(1, 24, 3);
    const wav_format mono24_4 = format(1, 24, 4);
    const wav_format mono24_6 = format(1, 24, 6);
    const wav_format float32 = format(1, 32, 4, wav_tag_float);
    const wav_format float64 = format(1, 64, 8, wav_tag_float);
    const wav_format mu_law = format(1, 8, 1, wav_tag_mu_law);
    const wav_format a_law = format(1, 8, 1, wav_tag_a_law);
    const wav_format ext24 = format(1, 24, 3, wav_tag_extensible);
    const wav_format ext32 = format(1, 32, 4, wav_tag_extensible);
    const bytes head = riff() + fmt_chunk(mono16); // 36 bytes
    const bytes data32 = chunk("data", filler(32));

    std::vector<parse_case> cases = {
        ok("canonical_44_byte_header", canonical(), mono16, SND_PCM_FORMAT_S16_LE, 2, 44, 32),
        ok("list_between_fmt_and_data", head + chunk("LIST", filler(26)) + data32, mono16,
           SND_PCM_FORMAT_S16_LE, 2, 78, 32),
        ok("fmt_of_18_bytes", riff() + chunk("fmt ", encode(mono16) + le16(0)) + data32, mono16,
           SND_PCM_FORMAT_S16_LE, 2, 46, 32),
        // The 16 format bytes run on into "da" of the next header.
        refused("fmt_of_14_bytes_reads_into_data_header",
                riff() + chunk("fmt ", first(encode(mono16), 14)) + data32,
                "bit count '24932' not supported\n", width),
        refused("stereo", riff() + fmt_chunk(format(2, 16)) + data32,
                "channel numbers 2 is error \n", channels),
        refused("stereo_of_12_bits_names_channels_first",
                riff() + fmt_chunk(format(2, 12)) + data32, "channel numbers 2 is error \n",
                channels),
        refused("bits_12", riff() + fmt_chunk(format(1, 12)) + data32,
                "bit count '12' not supported\n", width),
        refused("bits_0", riff() + fmt_chunk(format(1, 0, 1)) + data32,
                "bit count '0' not supported\n", width),
        // Packed 24-bit samples, whatever the block says: the device is offered all three.
        ok("bits_24_align_3", riff() + fmt_chunk(mono24_3) + data32, mono24_3, s24_any, 3, 44, 32),
        ok("bits_24_align_4", riff() + fmt_chunk(mono24_4) + data32, mono24_4, s24_any, 3, 44, 32),
        ok("bits_24_align_6", riff() + fmt_chunk(mono24_6) + data32, mono24_6, s24_any, 3, 44, 32),
        ok("float_32_bits", riff() + fmt_chunk(float32) + data32, float32, SND_PCM_FORMAT_FLOAT_LE,
           4, 44, 32),
        ok("float_64_bits", riff() + fmt_chunk(float64) + data32, float64,
           SND_PCM_FORMAT_FLOAT64_LE, 8, 44, 32),
        ok("mu_law", riff() + fmt_chunk(mu_law) + data32, mu_law, SND_PCM_FORMAT_MU_LAW, 1, 44, 32),
        ok("a_law", riff() + fmt_chunk(a_law) + data32, a_law, SND_PCM_FORMAT_A_LAW, 1, 44, 32),
        ok("extensible_pcm_24", riff() + extensible_fmt_chunk(ext24, wav_tag_pcm) + data32, ext24,
           s24_any, 3, 68, 32),
        ok("extensible_float_32", riff() + extensible_fmt_chunk(ext32, wav_tag_float) + data32,
           ext32, SND_PCM_FORMAT_FLOAT_LE, 4, 68, 32),
        // Without the whole extension the sub-format is unknown.
        refused("extensible_without_extension",
                riff() + chunk("fmt ", encode(ext32) + le16(0)) + data32,
                "format tag 0xfffe with 32 bits cannot be played\n", encoding),
        refused("extensible_extension_too_short",
                riff() + extensible_fmt_chunk(ext32, wav_tag_float, 20) + data32,
                "format tag 0xfffe with 32 bits cannot be played\n", encoding),
        refused("extensible_adpcm",
                riff() + extensible_fmt_chunk(format(1, 4, 1, 0xFFFE), 2) + data32,
                "format tag 0x0002 with 4 bits cannot be played\n", encoding),
        refused("ms_adpcm", riff() + fmt_chunk(format(1, 4, 256, 2)) + data32,
                "format tag 0x0002 with 4 bits cannot be played\n", encoding),
        refused("gsm", riff() + fmt_chunk(format(1, 0, 65, 0x31)) + data32,
                "format tag 0x0031 with 0 bits cannot be played\n", encoding),
        refused("float_16_bits", riff() + fmt_chunk(format(1, 16, 2, wav_tag_float)) + data32,
                "format tag 0x0003 with 16 bits cannot be played\n", width),
        refused("mu_law_16_bits", riff() + fmt_chunk(format(1, 16, 2, wav_tag_mu_law)) + data32,
                "format tag 0x0007 with 16 bits cannot be played\n", width),
        refused("a_law_16_bits", riff() + fmt_chunk(format(1, 16, 2, wav_tag_a_law)) + data32,
                "format tag 0x0006 with 16 bits cannot be played\n", width),
        refused("stereo_adpcm_names_channels_first",
                riff() + fmt_chunk(format(2, 4, 512, 2)) + data32, "channel numbers 2 is error \n",
                channels),
        ok("bits_8_odd_data", riff() + fmt_chunk(mono8) + chunk("data", filler(11)), mono8,
           SND_PCM_FORMAT_U8, 1, 44, 11),
        refused("rifx", riff("RIFX") + fmt_chunk(mono16) + data32, not_riff, malformed),
        refused("form_type_not_wave", riff("RIFF", "AVI ") + fmt_chunk(mono16) + data32, not_riff,
                malformed),
        refused("header_only", riff(), no_header, malformed),
        refused("partial_chunk_header", riff() + bytes{'f', 'm', 't', ' ', 16, 0, 0}, no_header,
                malformed),
        ok("data_of_0_bytes", canonical(0), mono16, SND_PCM_FORMAT_S16_LE, 2, 44, 0),
        ok("second_fmt_decides", riff() + fmt_chunk(format(2, 16)) + fmt_chunk(mono8) + data32,
           mono8, SND_PCM_FORMAT_U8, 1, 68, 32),
        ok("odd_list_with_pad", head + chunk("LIST", 3, filler(3) + bytes{0}) + data32, mono16,
           SND_PCM_FORMAT_S16_LE, 2, 56, 32),
        ok("odd_list_without_pad", head + chunk("LIST", filler(3)) + data32, mono16,
           SND_PCM_FORMAT_S16_LE, 2, 55, 32),
        ok("odd_fmt_with_pad", riff() + chunk("fmt ", 17, encode(mono16) + bytes{7, 0}) + data32,
           mono16, SND_PCM_FORMAT_S16_LE, 2, 46, 32),
        ok("data_larger_than_present", head + chunk("data", 1000, filler(32)), mono16,
           SND_PCM_FORMAT_S16_LE, 2, 44, 32),
        ok("data_size_near_2_32", head + chunk("data", 0xffffffff, filler(32)), mono16,
           SND_PCM_FORMAT_S16_LE, 2, 44, 32),
        given(44 + 10,
              ok("data_cut_by_len", canonical(), mono16, SND_PCM_FORMAT_S16_LE, 2, 44, 10)),
        refused("odd_list_reaching_the_end", head + chunk("LIST", filler(21)), no_header,
                malformed),
        refused("list_size_near_2_32", head + chunk("LIST", 0xffffffff, filler(8)) + data32,
                no_header, malformed),
        // 32-bit offset arithmetic would land back on this same header.
        refused("list_size_wrapping_to_itself",
                head + chunk("LIST", 0xfffffff8, filler(8)) + data32, no_header, malformed),
        // ... or back onto the "fmt " header at offset 12, for a walk without end.
        refused("list_size_wrapping_backwards", head + chunk("LIST", 0xffffffe0, {}) + data32,
                no_header, malformed),
        refused("fmt_size_near_2_32", riff() + chunk("fmt ", 0xfffffff0, encode(mono16)) + data32,
                no_header, malformed),
        refused("fmt_truncated", riff() + chunk("fmt ", 16, filler(10)), "fmt chunk is truncated\n",
                malformed),
        refused("fmt_of_14_bytes_at_the_end", riff() + chunk("fmt ", filler(14)),
                "fmt chunk is truncated\n", malformed),
        refused("data_before_fmt", riff() + data32 + fmt_chunk(mono16),
                "data chunk before fmt chunk\n", malformed),
        refused("negative_len", canonical(), not_riff, malformed, -1),
        refused("most_negative_len", canonical(), not_riff, malformed, INT32_MIN),
    };
    for (int32_t n = 0; n < 12; n++)
        cases.push_back(refused("only_" + std::to_string(n) + "_bytes", canonical(), not_riff,
                                n == 0 ? -ENODATA : malformed, n));
    return cases;
}

/** A copy of the first n bytes of an image whose last byte is followed by an unmapped page. */
class guarded_bytes
{
  public:
    // The caller must keep n within image.size(), since the copy below reads that many bytes from
    // it.
    guarded_bytes(const bytes &image, size_t n)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds n up to whole pages, because protection applies to whole pages: with 4096-byte
        // pages 76 gives 4096, and 0 gives 0, leaving the guard page alone.
        const size_t body = (n + page - 1) / page * page;
        size_ = body + page;
        void *base =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Aborts instead of carrying on, as a case without its guard page could pass while reading
        // too far.
        if (base == MAP_FAILED)
            abort();
        base_ = static_cast<uint8_t *>(base);
        if (mprotect(base_ + body, page, PROT_NONE) != 0)
            abort();
        // Sets the copy against the end of the writable part: 76 bytes in a 4096-byte page start
        // at offset 4020, and byte 76 is the first of the guard page. For n = 0 the pointer is the
        // guard page itself, so even one read faults.
        data_ = base_ + body - n;
        memcpy(data_, image.data(), n);
    }
    // size_ includes the guard page, so one call releases both parts.
    ~guarded_bytes() { munmap(base_, size_); }
    // A copy would unmap the same pages a second time.
    guarded_bytes(const guarded_bytes &) = delete;
    guarded_bytes &operator=(const guarded_bytes &) = delete;
    const uint8_t *data() const { return data_; }

  private:
    uint8_t *base_;
    uint8_t *data_;
    size_t size_;
};

/** Failures name the case rather than dumping its bytes. */
void PrintTo(const parse_case &c, std::ostream *os)
{
    *os << c.name;
}

// Carries no state; it exists so that TEST_P can hand each row to the test as its parameter.
class wav_parse : public ::testing::TestWithParam<parse_case>
{
};

TEST_P(wav_parse, walks_the_image)
{
    const parse_case &c = GetParam();
    const int32_t len = c.len == whole ? static_cast<int32_t>(c.image.size()) : c.len;
    // A negative count is handed over with the whole image behind it: a parser taking it as
    // huge walks into the guard page.
    const size_t given = len < 0 ? c.image.size() : static_cast<size_t>(len);
    ASSERT_LE(given, c.image.size());
    guarded_bytes buf(c.image, given);

    wav_clip clip;
    memset(&clip, 0xa5, sizeof(clip)); // every field the walk leaves unset shows

    tazu_test::stderr_capture cap;
    int32_t reason = 1; // a success leaves 0
    const int result = wav_parse_chunks(&clip, buf.data(), len, &reason);
    const auto reports = tazu_test::split_reports(cap.stop());

    ASSERT_EQ(result, c.result);
    EXPECT_EQ(reason, c.reason);
    if (c.result != 0) {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].step, "alsa_parse_chunk");
        EXPECT_EQ(reports[0].message, c.report);
        return;
    }
    EXPECT_TRUE(reports.empty()) << reports.at(0).message;
    EXPECT_EQ(std::string(clip.riff.riff_id, 4), "RIFF");
    EXPECT_EQ(clip.riff.riff_size, riff_size_value);
    EXPECT_EQ(std::string(clip.riff.wave_id, 4), "WAVE");
    EXPECT_EQ(std::string(clip.chunk.id, 4), "data");
    EXPECT_EQ(clip.chunk.size, c.data_size);
    EXPECT_EQ(clip.format.audio_format, c.format.audio_format);
    EXPECT_EQ(clip.format.channels, 1);
    EXPECT_EQ(clip.format.sample_rate, c.format.sample_rate);
    EXPECT_EQ(clip.format.byte_rate, c.format.byte_rate);
    EXPECT_EQ(clip.format.block_align, c.format.block_align);
    EXPECT_EQ(clip.format.bits_per_sample, c.format.bits_per_sample);
    EXPECT_EQ(clip.bytes_per_sample, c.bytes_per_sample);
    // The device's formats follow from the description alone.
    const pcm_format_candidates candidates = alsa_pcm_formats(clip);
    EXPECT_EQ(
        std::vector<snd_pcm_format_t>(candidates.formats, candidates.formats + candidates.count),
        c.pcm_formats);
    EXPECT_EQ(clip.samples, buf.data() + c.samples_at);
    EXPECT_LE(c.samples_at + clip.chunk.size, given);
}

INSTANTIATE_TEST_SUITE_P(table, wav_parse, ::testing::ValuesIn(parse_cases()),
                         [](const ::testing::TestParamInfo<parse_case> &info) {
                             return info.param.name;
                         });

TEST(wav_parse_args, null_data_is_not_a_wave_file)
{
    wav_clip clip{};
    tazu_test::stderr_capture cap;
    int32_t reason = 0;
    EXPECT_EQ(wav_parse_chunks(&clip, nullptr, 44, &reason), -1);
    EXPECT_EQ(reason, -EINVAL); // no bytes at all: a request of a type that is not played
    EXPECT_EQ(tazu_test::messages(cap.stop()), std::vector<std::string>{not_riff});
}

} // namespace
