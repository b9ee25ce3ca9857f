// Opening the PCM device for a clip, configuring it, and checking what it settled.
#include "pcm_device.h"

#include "log.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <memory>

namespace
{

// A settled rate this far from the clip's (in parts per thousand) plays at an audibly wrong
// speed; a codec clock a few hertz off does not.
constexpr uint32_t rate_tolerance_permille = 5;
// A drain may take the buffer's duration; twice that plus this margin is the most it is given
// before the device is taken as hung (a driver that never finishes, a device unplugged).
constexpr uint32_t drain_margin_ms = 500;

struct hw_params_freer {
    void operator()(snd_pcm_hw_params_t *params) const { snd_pcm_hw_params_free(params); }
};
using hw_params_ptr = std::unique_ptr<snd_pcm_hw_params_t, hw_params_freer>;

/**
 * plan_chunks - the chunk sizes for buffer_frames frames of the clip in format, or false when
 * they are zero or do not fit 32 bits (a clip that could never advance, or a buffer too large).
 */
bool plan_chunks(chunk_layout *layout, const wav_clip &clip, snd_pcm_format_t format,
                 uint32_t buffer_frames)
{
    const int width = snd_pcm_format_physical_width(format);
    if (buffer_frames == 0 || width <= 0)
        return false;
    layout->frames = buffer_frames;
    layout->file_bytes = clip.bytes_per_sample;
    layout->device_bytes = static_cast<uint32_t>(width) / 8;
    layout->copy = copy_for(layout->file_bytes, format);
    const uint64_t source = uint64_t{buffer_frames} * layout->file_bytes;
    const uint64_t chunk = uint64_t{buffer_frames} * layout->device_bytes;
    if (source > UINT32_MAX || chunk > INT32_MAX)
        return false;
    layout->source_bytes = static_cast<uint32_t>(source);
    layout->chunk_bytes = static_cast<uint32_t>(chunk);
    return true;
}

/** widest_candidate - the candidate with the largest samples: it sizes the largest chunk. */
snd_pcm_format_t widest_candidate(const pcm_format_candidates &candidates)
{
    snd_pcm_format_t widest = candidates.formats[0];
    for (uint32_t i = 1; i < candidates.count; i++) {
        if (snd_pcm_format_physical_width(candidates.formats[i]) >
            snd_pcm_format_physical_width(widest))
            widest = candidates.formats[i];
    }
    return widest;
}

/**
 * choose_format - the first candidate the device's configuration space accepts, or the first
 * one when it accepts none (ALSA then settles another and the settled check refuses the clip).
 */
snd_pcm_format_t choose_format(snd_pcm_t *pcm, snd_pcm_hw_params_t *params,
                               const pcm_format_candidates &candidates)
{
    for (uint32_t i = 0; i < candidates.count; i++) {
        if (snd_pcm_hw_params_test_format(pcm, params, candidates.formats[i]) == 0)
            return candidates.formats[i];
    }
    return candidates.formats[0];
}

/** rate_close_enough - whether settled is within the tolerance of the rate the clip needs. */
bool rate_close_enough(uint32_t settled, uint32_t wanted)
{
    const uint64_t diff = settled > wanted ? settled - wanted : wanted - settled;
    return diff * 1000 <= uint64_t{wanted} * rate_tolerance_permille;
}

/**
 * check_settled - refuse a configuration the clip's bytes would be misread in: mono frames fed
 * to a stereo device, samples of another format, or a rate that plays at the wrong speed.
 * 0, or -1 after a report.
 */
int check_settled(alsa_play_ctx *ctx, snd_pcm_hw_params_t *params)
{
    static const char step[] = "alsa_parse_chunk";
    unsigned int channels = 0;
    unsigned int rate = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    snd_pcm_hw_params_get_channels(params, &channels);
    snd_pcm_hw_params_get_format(params, &format);
    snd_pcm_hw_params_get_rate(params, &rate, nullptr);
    if (channels != 1 || format != ctx->pcm_format) {
        AUDIO_LOG(step, "pcm settled on %u channels of %s, the clip needs 1 channel of %s\n",
                  channels, snd_pcm_format_name(format), snd_pcm_format_name(ctx->pcm_format));
        setup_failed(ctx, clip_device_failed, -EINVAL);
        return -1;
    }
    const uint32_t wanted = ctx->clip.format.sample_rate;
    if (!rate_close_enough(rate, wanted)) {
        AUDIO_LOG(step, "pcm settled on %u Hz, the clip needs %u Hz\n", rate, unsigned{wanted});
        setup_failed(ctx, clip_device_failed, -EINVAL);
        return -1;
    }
    return 0;
}

/**
 * note_device_limits - what the installed parameters settled: the rate and sizes the writer
 * works with, how long the drain may take (twice the settled buffer's duration plus a margin),
 * whether a suspended device can be resumed, and whether it reports its position per period.
 */
void note_device_limits(alsa_play_ctx *ctx, snd_pcm_hw_params_t *params)
{
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    unsigned int rate = 0;
    snd_pcm_hw_params_get_buffer_size(params, &buffer);
    snd_pcm_hw_params_get_period_size(params, &period, nullptr);
    snd_pcm_hw_params_get_rate(params, &rate, nullptr);
    device_limits &limits = ctx->limits;
    limits.rate = rate;
    limits.buffer_frames = buffer > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(buffer);
    limits.period_frames = period > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(period);
    const uint64_t buffer_ms = rate == 0 ? 0 : (uint64_t{buffer} * 1000 + rate - 1) / rate;
    const uint64_t bound = 2 * buffer_ms + drain_margin_ms;
    limits.drain_bound_ms = bound > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bound);
    limits.can_resume = snd_pcm_hw_params_can_resume(params) != 0;
    limits.batch = snd_pcm_hw_params_is_batch(params) != 0;
}

/**
 * open_configured_pcm - open the device, choose the clip's format among its candidates, plan
 * the chunks for it and install the hardware parameters.
 */
pcm_ptr open_configured_pcm(alsa_play_ctx *ctx, uint32_t period_frames, uint32_t buffer_frames)
    TAZU_REQUIRES(tazu::device_lock)
{
    static const char step[] = "alsa_parse_chunk";
    char name[tazu::device_name_capacity];
    tazu::output_device_name(name);

    snd_pcm_t *raw = nullptr;
    int err = snd_pcm_open(&raw, name, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        // No blank after the colon, as the device maker's library has it; callers match it.
        AUDIO_LOG(step, "open pcm err:%s\n", snd_strerror(err));
        setup_failed(ctx, clip_device_failed, err);
        return nullptr;
    }
    pcm_ptr pcm(raw);

    snd_pcm_hw_params_t *raw_params = nullptr;
    err = snd_pcm_hw_params_malloc(&raw_params);
    if (err < 0) {
        AUDIO_LOG(step, "snd_pcm_hw_params_malloc failed\n");
        setup_failed(ctx, clip_device_failed, err);
        return nullptr;
    }
    hw_params_ptr params(raw_params);

    // A value the device refuses stays open and ALSA settles it when the parameters are
    // installed; check_settled refuses only what would misread the clip's bytes.
    snd_pcm_hw_params_any(pcm.get(), params.get());
    snd_pcm_hw_params_set_access(pcm.get(), params.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
    ctx->pcm_format = choose_format(pcm.get(), params.get(), ctx->candidates);
    // Cannot fail: the widest candidate passed the same plan before the device was opened.
    plan_chunks(&ctx->layout, ctx->clip, ctx->pcm_format, buffer_frames);
    snd_pcm_hw_params_set_format(pcm.get(), params.get(), ctx->pcm_format);
    snd_pcm_hw_params_set_channels(pcm.get(), params.get(), 1);
    snd_pcm_hw_params_set_rate(pcm.get(), params.get(), ctx->clip.format.sample_rate, 0);
    snd_pcm_hw_params_set_period_size(pcm.get(), params.get(), period_frames, 0);
    snd_pcm_hw_params_set_buffer_size(pcm.get(), params.get(), buffer_frames);
    err = snd_pcm_hw_params(pcm.get(), params.get());
    if (err < 0) {
        AUDIO_LOG(step, "snd_pcm_hw_params error\n");
        setup_failed(ctx, clip_device_failed, err);
        return nullptr;
    }
    if (check_settled(ctx, params.get()) != 0)
        return nullptr;
    note_device_limits(ctx, params.get());
    return pcm;
}

} // namespace

/**
 * alsa_parse_chunk - walk the WAV bytes, list the device formats for it, then open and
 * configure the device into ctx->pcm. 0, or -1 after a report with the device not open.
 */
int alsa_parse_chunk(alsa_play_ctx *ctx, const uint8_t *data, int32_t len, uint32_t period_frames,
                     uint32_t buffer_frames) TAZU_REQUIRES(tazu::device_lock)
{
    int32_t refused = 0;
    if (wav_parse_chunks(&ctx->clip, data, len, &refused) != 0) {
        setup_failed(ctx, clip_refused, refused);
        return -1;
    }
    ctx->candidates = alsa_pcm_formats(ctx->clip);
    // Sizes are checked before the device is opened, for the largest chunk any candidate needs.
    if (!plan_chunks(&ctx->layout, ctx->clip, widest_candidate(ctx->candidates), buffer_frames)) {
        AUDIO_LOG("alsa_parse_chunk", "buffer_size %u cannot be played\n", buffer_frames);
        setup_failed(ctx, clip_device_failed, -EINVAL);
        return -1;
    }
    ctx->pcm = open_configured_pcm(ctx, period_frames, buffer_frames);
    return ctx->pcm ? 0 : -1;
}
