// The hardware parameter object of a clip is alsa-lib's allocation, out of reach of an
// allocation-failure shim that counts only this executable's own calls. Linked with
// --wrap=snd_pcm_hw_params_malloc, the library's call lands here and allocates the object with
// this executable's calloc, so the shim counts and fails it in turn with the library's own.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdlib>

extern "C" int __wrap_snd_pcm_hw_params_malloc(snd_pcm_hw_params_t **params)
{
    // alsa-lib frees the object with free(), so calloc is what it expects to release.
    *params = static_cast<snd_pcm_hw_params_t *>(calloc(1, snd_pcm_hw_params_sizeof()));
    return *params == nullptr ? -ENOMEM : 0;
}
