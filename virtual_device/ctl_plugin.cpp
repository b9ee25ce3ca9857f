// Mixer side of the virtual sound device: an ALSA external control with one integer element
// that the simple mixer shows as "Playback Master". Its raw values live in a state file in the
// device folder, so they outlast the mixer handle: programs open and close a mixer for every
// volume change. Like the PCM side it never prints anything.
#include "settings.h"

#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tazu_vdev
{
namespace
{

// alsa-lib's simple mixer strips " Playback Volume" and shows "Playback Master".
constexpr const char *element_name = "Playback Master Playback Volume";
constexpr snd_ctl_ext_key_t element_key = 0;

struct vdev_ctl {
    snd_ctl_ext_t ext{};
    settings cfg;
    std::vector<long> values; // one raw value per channel
    std::string state_path;
};

vdev_ctl *ctl_of(snd_ctl_ext_t *ext)
{
    return static_cast<vdev_ctl *>(ext->private_data);
}

// Reads "values=a,b" from the state file; false when there is none.
bool load_state(const std::string &path, std::vector<long> *values)
{
    std::string text;
    if (!read_file(path, &text))
        return false;
    size_t at = text.find("values=");
    if (at == std::string::npos)
        return false;
    std::vector<long> parsed;
    const char *p = text.c_str() + at + 7;
    while (*p && *p != '\n') {
        char *end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p)
            break;
        parsed.push_back(v);
        p = *end == ',' ? end + 1 : end;
    }
    *values = parsed;
    return true;
}

int save_state(const vdev_ctl *c)
{
    std::string text = "values=";
    for (size_t i = 0; i < c->values.size(); i++)
        text += (i ? "," : "") + std::to_string(c->values[i]);
    return write_file_atomic(c->state_path, text + "\n");
}

// The element's values at open: the stored ones, else the configured start, fitted to the
// current channel count and range (a test may change both between opens).
void load_values(vdev_ctl *c)
{
    const settings &s = c->cfg;
    std::vector<long> v;
    bool stored = load_state(c->state_path, &v);
    if (!stored)
        v = s.mixer_init;
    long fill = v.empty() ? s.mixer_min : v.back();
    v.resize(s.mixer_channels, fill);
    for (long &x : v)
        x = std::clamp(x, s.mixer_min, std::max(s.mixer_min, s.mixer_max));
    c->values = v;
    if (!stored)
        save_state(c);
}

int vdev_elem_count(snd_ctl_ext_t *ext)
{
    return ctl_of(ext)->cfg.mixer_absent ? 0 : 1;
}

// A load failure is a failed listing of the element: alsa-lib reads a negative element count as
// a huge one and runs out of memory, which is not what a failing device looks like.
int vdev_elem_list(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id)
{
    if (ctl_of(ext)->cfg.mixer_load_error)
        return ctl_of(ext)->cfg.mixer_load_error;
    if (offset != 0)
        return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, element_name);
    return 0;
}

snd_ctl_ext_key_t vdev_find_elem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id)
{
    if (ctl_of(ext)->cfg.mixer_absent)
        return SND_CTL_EXT_KEY_NOT_FOUND;
    const char *name = snd_ctl_elem_id_get_name(id);
    if (!name || std::strcmp(name, element_name) != 0 || snd_ctl_elem_id_get_index(id) != 0)
        return SND_CTL_EXT_KEY_NOT_FOUND;
    return element_key;
}

int vdev_get_attribute(snd_ctl_ext_t *ext, snd_ctl_ext_key_t, int *type, unsigned int *acc,
                       unsigned int *count)
{
    *type = SND_CTL_ELEM_TYPE_INTEGER;
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    *count = ctl_of(ext)->cfg.mixer_channels;
    return 0;
}

int vdev_get_integer_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t, long *imin, long *imax,
                          long *istep)
{
    const settings &s = ctl_of(ext)->cfg;
    *imin = s.mixer_min;
    *imax = std::max(s.mixer_min, s.mixer_max);
    *istep = 1;
    return 0;
}

int vdev_read_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t, long *value)
{
    const vdev_ctl *c = ctl_of(ext);
    std::copy(c->values.begin(), c->values.end(), value);
    return 0;
}

// Stores the new values at once, so the next mixer (of any process) starts from them.
int vdev_write_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t, long *value)
{
    vdev_ctl *c = ctl_of(ext);
    if (c->cfg.mixer_write_error)
        return c->cfg.mixer_write_error;
    bool changed = !std::equal(c->values.begin(), c->values.end(), value);
    std::copy(value, value + c->values.size(), c->values.begin());
    int err = save_state(c);
    if (err < 0)
        return err;
    return changed ? 1 : 0;
}

// The element never changes behind the program's back, so there are no events to read.
int vdev_read_event(snd_ctl_ext_t *, snd_ctl_elem_id_t *, unsigned int *)
{
    return -EAGAIN;
}

void vdev_close(snd_ctl_ext_t *ext)
{
    delete ctl_of(ext);
}

const snd_ctl_ext_callback_t vdev_callbacks = [] {
    snd_ctl_ext_callback_t c{};
    c.close = vdev_close;
    c.elem_count = vdev_elem_count;
    c.elem_list = vdev_elem_list;
    c.find_elem = vdev_find_elem;
    c.get_attribute = vdev_get_attribute;
    c.get_integer_info = vdev_get_integer_info;
    c.read_integer = vdev_read_integer;
    c.write_integer = vdev_write_integer;
    c.read_event = vdev_read_event;
    return c;
}();

void copy_text(char *dst, size_t size, const char *src)
{
    std::strncpy(dst, src, size - 1);
    dst[size - 1] = '\0';
}

// Opens one mixer handle: settings, the stored values, the external control.
int open_ctl(snd_ctl_t **handlep, const char *name, snd_config_t *conf, int mode)
{
    vdev_ctl *c = new (std::nothrow) vdev_ctl;
    if (!c)
        return -ENOMEM;
    std::vector<std::string> unknown;
    int err = load_settings(conf, &c->cfg, &unknown);
    if (err == 0 && c->cfg.mixer_open_error)
        err = c->cfg.mixer_open_error;
    if (err < 0) {
        delete c;
        return err;
    }
    c->state_path = c->cfg.dir + "/" + mixer_state_name;
    load_values(c);

    snd_ctl_ext_t *ext = &c->ext;
    ext->version = SND_CTL_EXT_VERSION;
    ext->card_idx = 0;
    copy_text(ext->id, sizeof ext->id, "tazu_virtual");
    copy_text(ext->driver, sizeof ext->driver, "tazu_virtual");
    copy_text(ext->name, sizeof ext->name, "Tazu virtual");
    copy_text(ext->longname, sizeof ext->longname, "Tazu virtual sound device");
    copy_text(ext->mixername, sizeof ext->mixername, "Tazu virtual mixer");
    ext->poll_fd = -1;
    ext->callback = &vdev_callbacks;
    ext->private_data = c;
    err = snd_ctl_ext_create(ext, name, mode);
    if (err < 0) {
        delete c;
        return err;
    }
    *handlep = ext->handle;
    return 0;
}

} // namespace
} // namespace tazu_vdev

extern "C" {
__attribute__((visibility("default"))) SND_CTL_PLUGIN_DEFINE_FUNC(tazu_virtual)
{
    (void)root;
    return tazu_vdev::open_ctl(handlep, name, conf, mode);
}
__attribute__((visibility("default"))) SND_CTL_PLUGIN_SYMBOL(tazu_virtual)
}
