#include "tazu_m_common.h"

#include "report.h"

#include <espeak-ng/speak_lib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr int32_t wav_header_bytes = 44;
constexpr uint32_t bytes_per_sample = 2;
constexpr int rate_percent_min = 25;
constexpr const char *voice_english = "en";
// "cmn" reads most Han characters as pinyin spelled out with English rules; this variant of the
// Mandarin voice reads them as Mandarin.
constexpr const char *voice_mandarin = "cmn-latn-pinyin";
constexpr const char *voice_cantonese = "yue";

// What the engine reads when it starts (espeak-ng 1.51's LoadPhData): these four files of its data
// folder, and phondata's first eight bytes, the data's version and sample rate. The version has
// been the same since espeak-ng 1.48; data of another version makes the start fail.
constexpr const char *engine_data_files[] = {"phontab", "phonindex", "phondata", "intonations"};
constexpr const char *engine_data_header_file = "phondata";
constexpr uint32_t engine_data_version = 0x014801;
// The engine keeps its data folder's path in a buffer of this size and reads nothing beyond it.
constexpr size_t engine_path_max = 160;

/* Where the engine's samples go during one conversion: the buffer just past the WAV header. */
struct pcm_sink {
    uint8_t *next;          /* where the next sample is stored */
    size_t room_samples;    /* samples that still fit in the caller's capacity */
    size_t written_samples; /* samples stored so far */
};

/* A conversion's settings, decoded from tts_request.param. */
struct tts_settings {
    int voice_code;   /* TTS_PARAM_VOICE_* */
    int rate_percent; /* 0 = normal */
};

/* The engine's calls, looked up in its library when it is loaded. */
struct engine_calls {
    decltype(&espeak_Initialize) initialize;
    decltype(&espeak_SetSynthCallback) set_synth_callback;
    decltype(&espeak_SetVoiceByName) set_voice_by_name;
    decltype(&espeak_SetParameter) set_parameter;
    decltype(&espeak_Synth) synth;
};

/* The engine's data folder as init found it, for the engine's start. */
struct data_dir {
    char path[engine_path_max];
};

// The engine keeps all of its state in globals and crashes when two threads synthesise at once,
// so this one mutex serialises every engine call, and guards the sink the callback writes to.
// The engine starts under it too, at the first conversion, so conversions that arrive together
// find it started by the first of them.
std::mutex engine_mutex;
pcm_sink *active_sink = nullptr; /* guarded by engine_mutex */
int engine_sample_rate = 0;      /* guarded by engine_mutex; set once the engine is up */
engine_calls engine = {};        /* guarded by engine_mutex; set once its library is loaded */
// Set once under engine_mutex and never cleared: an init after the engine's start need not
// look at its data again.
std::atomic<bool> engine_ready{false};

// Inits not yet matched by a deinit. It decides only whether conversions are accepted: the
// engine, once up, stays loaded until the process ends. Init never takes engine_mutex, so it
// never waits for a conversion, nor for the engine's start.
std::mutex count_mutex;
int32_t init_count = 0;     /* guarded by count_mutex */
data_dir checked_data = {}; /* guarded by count_mutex; the folder the last successful init found */

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

/** on_synth_samples - engine callback: store what fits; 1 stops the synthesis once full. */
int on_synth_samples(short *wav, int count, espeak_EVENT *events)
{
    (void)events;
    pcm_sink *sink = active_sink;
    if (sink == nullptr || wav == nullptr || count <= 0)
        return 0;
    size_t n = static_cast<size_t>(count);
    const bool full = n > sink->room_samples;
    if (full)
        n = sink->room_samples;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t v = static_cast<uint16_t>(wav[i]);
        sink->next[0] = static_cast<uint8_t>(v & 0xff);
        sink->next[1] = static_cast<uint8_t>(v >> 8);
        sink->next += bytes_per_sample;
    }
    sink->room_samples -= n;
    sink->written_samples += n;
    return full ? 1 : 0;
}

/** fd_guard - closes a file descriptor when it goes out of scope. */
struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

/** is_usable_dir - whether path names a folder whose path the engine can hold. */
bool is_usable_dir(const char *path)
{
    struct stat st;
    return strlen(path) < engine_path_max && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/**
 * try_data_dir - take base/espeak-ng-data, or base itself when any_folder is set, whichever is
 * a folder first; false when neither is (or base is null or empty).
 */
bool try_data_dir(const char *base, bool any_folder, data_dir *out)
{
    if (base == nullptr || base[0] == '\0')
        return false;
    const int n = snprintf(out->path, sizeof out->path, "%s/espeak-ng-data", base);
    if (n > 0 && static_cast<size_t>(n) < sizeof out->path && is_usable_dir(out->path))
        return true;
    if (!any_folder || !is_usable_dir(base))
        return false;
    snprintf(out->path, sizeof out->path, "%s", base);
    return true;
}

/**
 * find_data_dir - the engine's data folder, looked for where the engine itself looks:
 * ESPEAK_DATA_PATH (its espeak-ng-data folder, or the folder itself), $HOME/espeak-ng-data,
 * then the folder its package installs. The engine is then started on that folder by name, so
 * the data checked and the data loaded are the same.
 */
data_dir find_data_dir()
{
    data_dir dir;
    if (try_data_dir(getenv("ESPEAK_DATA_PATH"), true, &dir) ||
        try_data_dir(getenv("HOME"), false, &dir))
        return dir;
    snprintf(dir.path, sizeof dir.path, "%s", TAZU_ESPEAK_NG_DATA_DIR);
    return dir;
}

/** read_le32 - the little-endian 32-bit number at p. */
uint32_t read_le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

/**
 * check_engine_file - whether a file the engine's start needs can be read: a regular file that
 * opens, with at least n bytes, its first n (n may be 0) read into head. what names it in the
 * report of a failure.
 */
bool check_engine_file(const char *what, const char *path, uint8_t *head, size_t n)
{
    static const char where[] = "tazu_drv_tts_init";
    const fd_guard file{open(path, O_RDONLY | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        const int error = errno;
        tazu_common::report_failure(where, "espeak-ng %s %s: %s", what, path, strerror(error));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        tazu_common::report_failure(where, "espeak-ng %s %s: not a file", what, path);
        return false;
    }
    if (n > 0 && pread(file.fd, head, n, 0) != static_cast<ssize_t>(n)) {
        tazu_common::report_failure(where, "espeak-ng %s %s: shorter than its header", what, path);
        return false;
    }
    return true;
}

/**
 * check_engine_library - whether the engine's library is there to be loaded: a shared object of
 * this process's word size. What it needs in turn is the loader's to find when it is loaded.
 */
bool check_engine_library()
{
    constexpr unsigned char own_class = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
    uint8_t ident[EI_NIDENT];
    if (!check_engine_file("library", TAZU_ESPEAK_NG_LIBRARY, ident, sizeof ident))
        return false;
    if (memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_CLASS] != own_class) {
        const int bits = static_cast<int>(sizeof(void *) * 8);
        tazu_common::report_failure("tazu_drv_tts_init", "espeak-ng library %s: not a %d-bit ELF",
                                    TAZU_ESPEAK_NG_LIBRARY, bits);
        return false;
    }
    return true;
}

/**
 * check_engine_data - whether the data the engine reads at its start is in dir: the four files
 * readable, of the engine's version, with a sample rate.
 */
bool check_engine_data(const data_dir &dir)
{
    static const char where[] = "tazu_drv_tts_init";
    uint8_t header[8] = {};
    for (const char *name : engine_data_files) {
        char path[engine_path_max + 32];
        snprintf(path, sizeof path, "%s/%s", dir.path, name);
        const bool with_header = strcmp(name, engine_data_header_file) == 0;
        if (!check_engine_file("data", path, header, with_header ? sizeof header : 0))
            return false;
    }
    if (read_le32(header) != engine_data_version) {
        tazu_common::report_failure(where, "espeak-ng data %s: version 0x%x, not 0x%x", dir.path,
                                    read_le32(header), engine_data_version);
        return false;
    }
    if (static_cast<int32_t>(read_le32(header + 4)) <= 0) {
        tazu_common::report_failure(where, "espeak-ng data %s: no sample rate", dir.path);
        return false;
    }
    return true;
}

/**
 * check_engine - whether the engine can start, without loading it: its library there, and its
 * data folder found with the files its start reads. A failure is reported with its cause, then
 * in the line a failed start of the engine gives.
 */
bool check_engine(data_dir *dir)
{
    *dir = find_data_dir();
    if (check_engine_library() && check_engine_data(*dir))
        return true;
    tazu_common::report_failure("tazu_drv_tts_init", "espeak-ng failed to start (0)");
    return false;
}

/** look_up - one call of the engine's library into *call; false, reported, when it lacks it. */
template <typename F> bool look_up(void *library, const char *name, F *call)
{
    *call = reinterpret_cast<F>(dlsym(library, name));
    if (*call == nullptr)
        tazu_common::report_failure("tazu_drv_tts_get_wav_data", "espeak-ng lacks %s", name);
    return *call != nullptr;
}

/**
 * load_engine - load the engine's library and look up its calls, once per process; the caller
 * holds engine_mutex. The library is not linked: it brings the engine's own sound output, with
 * the PulseAudio, X11 and codec libraries under it, which this driver never uses but whose
 * loading and relocation alone keep a few MiB resident. Loading it here spares those to a
 * process that never speaks. It is never unloaded (RTLD_NODELETE): the engine's thread runs in
 * it until the process ends.
 */
bool load_engine()
{
    if (engine.synth != nullptr)
        return true;
    void *library = dlopen(TAZU_ESPEAK_NG_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        tazu_common::report_failure("tazu_drv_tts_get_wav_data", "cannot load espeak-ng: %s",
                                    dlerror());
        return false;
    }
    engine_calls calls{};
    if (!look_up(library, "espeak_Initialize", &calls.initialize) ||
        !look_up(library, "espeak_SetSynthCallback", &calls.set_synth_callback) ||
        !look_up(library, "espeak_SetVoiceByName", &calls.set_voice_by_name) ||
        !look_up(library, "espeak_SetParameter", &calls.set_parameter) ||
        !look_up(library, "espeak_Synth", &calls.synth))
        return false;
    engine = calls;
    return true;
}

/**
 * start_engine - start the engine once per process, on the data folder init found; the caller
 * holds engine_mutex. The first conversion pays for it, so a process that never speaks never
 * loads the engine's data nor runs its thread.
 * The engine is never terminated. espeak-ng 1.51 (Debian 12) starts a command thread at every
 * start, in synchronous mode too, and its terminate joins that thread but leaves it marked busy:
 * the terminate after a restart then waits for ever for a stop the new, idle thread never
 * acknowledges. An init after the last deinit must work, so a terminate at the last deinit would
 * hang the deinit after it. The engine therefore stays up until the process ends, and neither
 * its library nor this one is ever unloaded (RTLD_NODELETE, and -z nodelete here): a program that
 * unloads the audio library and loads it again finds the engine up, rather than leaving its
 * thread, parked in unmapped code, and its voice data behind at every unload.
 * A failed start (the data gone since init, say) leaves nothing behind that a later start trips
 * over, so the next conversion simply tries again.
 */
int start_engine()
{
    static const char where[] = "tazu_drv_tts_get_wav_data";
    if (engine_ready.load(std::memory_order_relaxed))
        return 0;
    if (!load_engine())
        return -1;
    data_dir dir;
    {
        std::lock_guard<std::mutex> count(count_mutex);
        dir = checked_data;
    }
    // Starting the engine switches LC_CTYPE to a UTF-8 locale; the caller's program keeps its own.
    const char *current = setlocale(LC_ALL, nullptr);
    std::unique_ptr<char, free_deleter> saved(current != nullptr ? strdup(current) : nullptr);
    if (current != nullptr && saved == nullptr) {
        tazu_common::report_failure(where, "out of memory");
        return -1;
    }
    // DONT_EXIT: without it missing voice data ends the whole process.
    const int rate =
        engine.initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, dir.path, espeakINITIALIZE_DONT_EXIT);
    if (saved != nullptr)
        setlocale(LC_ALL, saved.get());
    // Data that cannot be read yields 0 rather than an error code.
    if (rate <= 0) {
        tazu_common::report_failure(where, "espeak-ng failed to start (%d)", rate);
        return -1;
    }
    engine.set_synth_callback(on_synth_samples);
    engine_sample_rate = rate;
    engine_ready.store(true, std::memory_order_release);
    return 0;
}

/** conversions_accepted - whether an init is outstanding. */
bool conversions_accepted()
{
    std::lock_guard<std::mutex> count(count_mutex);
    return init_count > 0;
}

/** decode_param - split param into voice and rate; false for any value not defined. */
bool decode_param(int32_t param, tts_settings *settings)
{
    const uint32_t bits = static_cast<uint32_t>(param);
    const int voice = static_cast<int>(bits & 0xff);
    const int rate = static_cast<int>((bits >> 8) & 0xff);
    if ((bits >> 16) != 0 || voice > TTS_PARAM_VOICE_CANTONESE)
        return false;
    if (rate != 0 && rate < rate_percent_min)
        return false;
    settings->voice_code = voice;
    settings->rate_percent = rate;
    return true;
}

/** is_han - whether a code point is a Han ideograph (the unified and compatibility blocks). */
bool is_han(uint32_t cp)
{
    return (cp >= 0x3400 && cp <= 0x4dbf) || (cp >= 0x4e00 && cp <= 0x9fff) ||
           (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0x20000 && cp <= 0x3134f);
}

/** has_cjk - whether UTF-8 text of len bytes holds a Han ideograph; malformed bytes are skipped. */
bool has_cjk(const char *text, size_t len)
{
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    size_t i = 0;
    while (i < len) {
        const uint8_t lead = p[i];
        size_t extra = 0;
        uint32_t cp = 0;
        if (lead >= 0xe0 && lead <= 0xef) {
            extra = 2;
            cp = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            ++i; // ASCII, two-byte forms and stray bytes hold no Han character
            continue;
        }
        if (len - i <= extra) // truncated at the end
            return false;
        size_t k = 1;
        for (; k <= extra && (p[i + k] & 0xc0) == 0x80; ++k)
            cp = (cp << 6) | (p[i + k] & 0x3f);
        if (k <= extra) { // not a continuation byte: resume at it
            i += k;
            continue;
        }
        if (is_han(cp))
            return true;
        i += extra + 1;
    }
    return false;
}

/** voice_name - the engine voice for the settings and text. */
const char *voice_name(const tts_settings &settings, const char *text, size_t len)
{
    switch (settings.voice_code) {
    case TTS_PARAM_VOICE_ENGLISH:
        return voice_english;
    case TTS_PARAM_VOICE_MANDARIN:
        return voice_mandarin;
    case TTS_PARAM_VOICE_CANTONESE:
        return voice_cantonese;
    default:
        return has_cjk(text, len) ? voice_mandarin : voice_english;
    }
}

/** rate_wpm - words per minute for a rate in percent, held to the range the engine supports. */
int rate_wpm(int rate_percent)
{
    if (rate_percent == 0)
        return espeakRATE_NORMAL;
    const int wpm = espeakRATE_NORMAL * rate_percent / 100;
    if (wpm < espeakRATE_MINIMUM)
        return espeakRATE_MINIMUM;
    return wpm > espeakRATE_MAXIMUM ? espeakRATE_MAXIMUM : wpm;
}

/** put_le16 / put_le32 - little-endian stores, whatever the host order. */
void put_le16(uint8_t *at, uint32_t v)
{
    at[0] = static_cast<uint8_t>(v & 0xff);
    at[1] = static_cast<uint8_t>((v >> 8) & 0xff);
}

void put_le32(uint8_t *at, uint32_t v)
{
    put_le16(at, v & 0xffff);
    put_le16(at + 2, v >> 16);
}

/** write_wav_header - the 44-byte header of a mono 16-bit PCM image with data_bytes of samples. */
void write_wav_header(uint8_t *out, uint32_t sample_rate, uint32_t data_bytes)
{
    memcpy(out, "RIFF", 4);
    put_le32(out + 4, 36 + data_bytes);
    memcpy(out + 8, "WAVE", 4);
    memcpy(out + 12, "fmt ", 4);
    put_le32(out + 16, 16);
    put_le16(out + 20, 1); // PCM
    put_le16(out + 22, 1); // mono
    put_le32(out + 24, sample_rate);
    put_le32(out + 28, sample_rate * bytes_per_sample);
    put_le16(out + 32, bytes_per_sample);
    put_le16(out + 34, 16);
    memcpy(out + 36, "data", 4);
    put_le32(out + 40, data_bytes);
}

/**
 * synthesise - speak text into sink with the given voice and rate; the caller holds
 * engine_mutex. Voice and rate are engine-wide, so they are set for every conversion.
 */
int synthesise(const char *text, size_t len, const char *voice, int wpm, pcm_sink *sink)
{
    static const char where[] = "tazu_drv_tts_get_wav_data";
    espeak_ERROR err = engine.set_voice_by_name(voice);
    if (err != EE_OK) {
        tazu_common::report_failure(where, "voice \"%s\" not available (%d)", voice, err);
        return -1;
    }
    err = engine.set_parameter(espeakRATE, wpm, 0);
    if (err != EE_OK) {
        tazu_common::report_failure(where, "rate %d refused (%d)", wpm, err);
        return -1;
    }
    active_sink = sink;
    err = engine.synth(text, len + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    active_sink = nullptr;
    if (err != EE_OK) {
        tazu_common::report_failure(where, "synthesis failed (%d)", err);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

TAZU_M_COMMON_API int32_t tazu_drv_tts_init(void)
{
    // Until the engine is up, every init looks at its data again: a failed init counts for
    // nothing, and the next one may find the data in place.
    data_dir dir{};
    const bool started = engine_ready.load(std::memory_order_acquire);
    if (!started && !check_engine(&dir))
        return -1;
    std::lock_guard<std::mutex> count(count_mutex);
    if (!started)
        checked_data = dir;
    if (init_count == INT32_MAX) {
        tazu_common::report_failure("tazu_drv_tts_init", "too many inits");
        return -1;
    }
    ++init_count;
    return 0;
}

TAZU_M_COMMON_API int32_t tazu_drv_tts_deinit(void)
{
    std::lock_guard<std::mutex> count(count_mutex);
    if (init_count == 0) {
        tazu_common::report_failure("tazu_drv_tts_deinit", "driver not started");
        return -1;
    }
    --init_count;
    return 0;
}

TAZU_M_COMMON_API int32_t tazu_drv_tts_get_wav_data(const tts_request *req, void *buf,
                                                    int32_t capacity)
{
    static const char where[] = "tazu_drv_tts_get_wav_data";
    if (req == nullptr || buf == nullptr || req->text == nullptr || req->text_len < 0) {
        tazu_common::report_failure(where, "invalid argument");
        return -1;
    }
    if (capacity < wav_header_bytes) {
        tazu_common::report_failure(where, "capacity %d below a WAV header", capacity);
        return -1;
    }
    tts_settings settings;
    if (!decode_param(req->param, &settings)) {
        tazu_common::report_failure(where, "unknown param 0x%08x",
                                    static_cast<unsigned>(req->param));
        return -1;
    }
    // The engine wants a terminated string; the caller's text may run on past text_len.
    const size_t len = strnlen(req->text, static_cast<size_t>(req->text_len));
    std::unique_ptr<char, free_deleter> text(static_cast<char *>(malloc(len + 1)));
    if (text == nullptr) {
        tazu_common::report_failure(where, "out of memory for %zu bytes of text", len);
        return -1;
    }
    memcpy(text.get(), req->text, len);
    text.get()[len] = '\0';

    auto *out = static_cast<uint8_t *>(buf);
    pcm_sink sink{out + wav_header_bytes,
                  static_cast<size_t>(capacity - wav_header_bytes) / bytes_per_sample, 0};
    std::lock_guard<std::mutex> engine(engine_mutex);
    // Tested under the engine lock: a conversion that waited for another past the last deinit
    // is refused.
    if (!conversions_accepted()) {
        tazu_common::report_failure(where, "driver not started");
        return -1;
    }
    if (start_engine() != 0)
        return -1;
    if (synthesise(text.get(), len, voice_name(settings, text.get(), len),
                   rate_wpm(settings.rate_percent), &sink) != 0)
        return -1;
    const auto data_bytes = static_cast<uint32_t>(sink.written_samples * bytes_per_sample);
    write_wav_header(out, static_cast<uint32_t>(engine_sample_rate), data_bytes);
    return wav_header_bytes + static_cast<int32_t>(data_bytes);
}

} // extern "C"
