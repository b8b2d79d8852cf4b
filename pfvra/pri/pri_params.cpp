// The device parameter set and the rules that derive quality, flatness and antialiasing from it.
// The first value given for a name since the last clearing wins; a successful open marks the set
// used, and the next set or open starts from an empty set, so parameters never leak from one
// open into the next.
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/lists/lst.h"
#include "pfvra/pri/pri.h"

struct device_param {
    char *name;
    char *text_value;   // null when only a number was given
    f64 number;         // 0 when only a text was given
    i32 read;           // a device or the library asked for it
};

static const i32 base_capacity = 10;
static garray params;  // device_param entries
static int params_used;

static device_param *param_at(i32 i) { return (device_param *)params.buf + i; }

static device_param *find_param(const char *name)
{
    for (i32 i = 0; i < params.len; i++)
        if (strcmp(param_at(i)->name, name) == 0)
            return param_at(i);
    return nullptr;
}

int pri_clear_params(void)
{
    for (i32 i = 0; i < params.len; i++) {
        lib_free(param_at(i)->name);
        lib_free(param_at(i)->text_value);
    }
    params.len = 0;
    if (params.buf && params.capacity <= base_capacity)
        return 1;
    if (!params.buf)
        return garray_init(&params, (u32)sizeof(device_param), base_capacity);
    return garray_reset(&params, (u32)sizeof(device_param), 0, base_capacity) != nullptr;
}

i32 pri_param_count(void) { return params.len; }

const char *pri_unread_param(i32 *at)
{
    while (*at < params.len) {
        const device_param *p = param_at((*at)++);
        if (!p->read)
            return p->name;
    }
    return nullptr;
}

void pri_params_free(void)
{
    pri_clear_params();
    garray_free(&params);
    params_used = 0;
}
void pri_set_params_used(int used) { params_used = used; }
int pri_params_used(void) { return params_used; }

int pri_set_param(const char *name, const char *text, f64 number)
{
    if (!name)
        return err_fail(ERR_PRI_NO_NAME);
    if (find_param(name))
        return 1;
    if (!params.buf && !pri_clear_params())
        return 0;
    if (params.len == params.capacity) {
        i32 cap = params.capacity + params.capacity / 2;
        if (cap > (1 << 24) || !garray_resize(&params, (u32)sizeof(device_param), cap))
            return err_no_memory(), 0;
    }
    device_param p = {lib_strdup(name), text ? lib_strdup(text) : nullptr, number, 0};
    if (!p.name || (text && !p.text_value)) {
        lib_free(p.name);
        lib_free(p.text_value);
        return err_no_memory(), 0;
    }
    *param_at(params.len++) = p;
    return 1;
}

// Asked for a text, any entry answers (its text may be null).  Asked for a number only, an entry
// that holds a text counts as absent, so a number reader never takes a text-valued parameter.
int pri_get_param(const char *name, const char **text_out, f64 *number_out)
{
    device_param *p = name ? find_param(name) : nullptr;
    if (!p)
        return 0;
    p->read = 1;
    if (text_out) {
        *text_out = p->text_value;
    } else if (p->text_value) {
        return 0;
    }
    if (!number_out)
        return p->text_value != nullptr;
    *number_out = p->number;
    return 1;
}

static int number_param(const char *name, f64 *v) { return pri_get_param(name, nullptr, v); }

f32 pri_get_quality(void)
{
    f64 q = 75;
    if (!number_param("quality", &q) || std::isnan(q))
        q = 75;
    return q < 0 ? 0.0f : q > 100 ? 100.0f : (f32)q;
}

// q' = min(4/3·quality, 100) in single precision, shared by both rules below.
static f32 derived_quality(f32 quality)
{
    f32 q = quality * 4.0f / 3.0f;
    return q > 100.0f ? 100.0f : q;
}

// Automatic antialiasing switches on when the resolution in dots per inch is at most q'.
i32 pri_get_antialias(f32 xres, f32 yres, f32 quality, int automatic)
{
    f64 v;
    int on;
    if (number_param("antialias", &v))
        on = v != 0;
    else
        on = automatic && fminf(xres, yres) <= derived_quality(quality) * 0.03937007874015748;
    if (!on)
        return 0;
    f64 samples = 3.0;
    if (!number_param("antialias_samples", &samples))
        samples = 3.0;
    f64 t = std::trunc(samples + 0.5);
    if (!(t > 1))
        return 0;
    return t > 10 ? 10 : (i32)t;
}

f32 pri_get_flatness_tolerance(f32 xres, f32 yres, f32 quality, i32 samples)
{
    // A tolerance that is not a positive number counts as not set: flattening would stall on it.
    f64 v;
    if (number_param("flatness_tolerance", &v) && std::isfinite((f32)v) && (f32)v > 0)
        return (f32)v;
    f32 q = derived_quality(quality);
    f32 f = q < 50 ? 0.25f : 0.5f - 0.005f * q;
    f32 r = fmaxf(xres, yres) * (f + 0.08f);
    f32 floor = samples > 0 ? 0.25f : 0.5f;
    return r < floor ? floor : r;
}

int pri_set_pause(int value)
{
    rip_set_paused(value);
    return value;
}

// ---- text helpers ----

char *pri_expand_name(const char *pattern, const char *text)
{
    const char *at = strstr(pattern, "%s");
    if (!text)
        text = "";
    size_t plen = strlen(pattern), tlen = strlen(text);
    size_t len = at ? plen - 2 + tlen : plen;
    if (len >= 0x7FFFFFFF)
        return err_no_memory(), nullptr;
    char *out = (char *)lib_alloc_or_fail((u32)len + 1);
    if (!out)
        return nullptr;
    if (!at) {
        memcpy(out, pattern, plen + 1);
        return out;
    }
    size_t head = (size_t)(at - pattern);
    memcpy(out, pattern, head);
    memcpy(out + head, text, tlen);
    memcpy(out + head + tlen, at + 2, plen - head - 2 + 1);
    return out;
}

// Each key, in list order, replaces its first occurrence in the text as rewritten so far.  An
// empty key matches nothing.
char *pri_substitute_keys(const char *text, const char *const *keys, const char *const *values)
{
    char *cur = lib_strdup(text ? text : "");
    if (!cur)
        return err_no_memory(), nullptr;
    for (int i = 0; keys && keys[i]; i++) {
        const char *value = values && values[i] ? values[i] : "";
        size_t klen = strlen(keys[i]);
        char *at = klen ? strstr(cur, keys[i]) : nullptr;
        if (!at)
            continue;
        size_t clen = strlen(cur), vlen = strlen(value), head = (size_t)(at - cur);
        if (clen - klen + vlen >= 0x7FFFFFFF) {
            lib_free(cur);
            return err_no_memory(), nullptr;
        }
        char *next = (char *)lib_alloc((u32)(clen - klen + vlen + 1));
        if (!next) {
            lib_free(cur);
            return err_no_memory(), nullptr;
        }
        memcpy(next, cur, head);
        memcpy(next + head, value, vlen);
        memcpy(next + head + vlen, at + klen, clen - head - klen + 1);
        lib_free(cur);
        cur = next;
    }
    return cur;
}

// ---- exports ----

PF_API int PF_set_dev_param(const char *name, const char *text, double number)
{
    if (params_used) {
        params_used = 0;
        if (!pri_clear_params())
            return 0;
    }
    return pri_set_param(name, text, number);
}

PF_API int PF_get_dev_param(const char *name, char **text, double *number)
{
    return pri_get_param(name, (const char **)text, number);
}
