// The render colour state: the space in which a page is composed, the device's space, and the
// one cached converter from the first to the second.
//
// Settings are pending until the next query applies them, so a script can set both the render
// and the device space before anything converts.  Ownership: the pending and the current record
// each hold one reference on each of their three converters; the cache holds one reference.
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"

enum { MODE_NAMED = 0, MODE_DEVICE = 1, MODE_UNMAPPED = 2 };

struct render_colour_settings {
    i32 mode;
    i32 render_space;
    i32 device_space;
    csc_converter *to_render;
    csc_converter *from_render;
    csc_converter *device;
};

static render_colour_settings g_pending, g_current;
static int g_changed;
static csc_converter *g_render_to_device;

static void release_three(render_colour_settings *s)
{
    csc_release(s->to_render);
    csc_release(s->from_render);
    csc_release(s->device);
    s->to_render = s->from_render = s->device = nullptr;
}

int csc_render_init(void)
{
    g_pending = g_current = {MODE_NAMED, CSC_LAB, CSC_LAB, nullptr, nullptr, nullptr};
    g_changed = 0;
    g_render_to_device = nullptr;
    return 1;
}

void csc_render_exit(void)
{
    csc_release(g_render_to_device);
    g_render_to_device = nullptr;
    release_three(&g_current);
    release_three(&g_pending);
}

// Field by field: the record has padding between its numbers and its pointers, which a byte
// comparison would read.
static bool settings_differ(const render_colour_settings &a, const render_colour_settings &b)
{
    return a.mode != b.mode || a.render_space != b.render_space ||
           a.device_space != b.device_space || a.to_render != b.to_render ||
           a.from_render != b.from_render || a.device != b.device;
}

void csc_render_apply_pending(void)
{
    if (g_changed && settings_differ(g_pending, g_current)) {
        // The pending record hands its converters over and keeps references of its own, so a
        // later call of only one setter carries the other setter's converters on (a custom
        // device keeps its converter when a script changes the render space, and a custom
        // render space its converters when a device is opened).
        release_three(&g_current);
        g_current = g_pending;
        csc_retain(g_pending.to_render);
        csc_retain(g_pending.from_render);
        csc_retain(g_pending.device);
        csc_release(g_render_to_device);
        g_render_to_device = nullptr;
    }
    g_changed = 0;
}

int csc_set_render_space(const char *name, csc_converter *to_render, csc_converter *from_render)
{
    int mode = MODE_NAMED, space = g_pending.render_space;
    if (!name) {
        space = 0;
    } else if (strcmp(name, "device") == 0) {
        mode = MODE_DEVICE;
    } else if (strcmp(name, "unmapped") == 0) {
        mode = MODE_UNMAPPED;
    } else {
        space = csc_space_by_name(name);
        if (space == 0) return err_issue_s(CSC_ERR_BAD_RENDER_SPACE, name), 0;
        if (space == CSC_CMYK_IMAGE_SETTER) return err_fail(CSC_ERR_RENDER_IMAGE_SETTER);
    }
    g_pending.mode = mode;
    g_pending.render_space = space;
    csc_release(g_pending.to_render);
    csc_release(g_pending.from_render);
    g_pending.to_render = to_render;
    g_pending.from_render = from_render;
    g_changed = 1;
    return 1;
}

int csc_set_device_space(int space, csc_converter *device)
{
    csc_release(g_pending.device);
    g_pending.device_space = space;
    g_pending.device = device;
    g_changed = 1;
    return 1;
}

int csc_render_space(void)
{
    csc_render_apply_pending();
    if (g_current.mode == MODE_NAMED) return g_current.render_space;
    if (g_current.mode == MODE_DEVICE) return g_current.device_space;
    return 0;
}

// Resolves (space, converter) as a source or a destination: a converter whose input (as a
// source) or output (as a destination) is a table space stands for that space.  A converter
// with stages between two table spaces (a colour map from RGB to Lab that corrects a scanner,
// an abstract profile from Lab to Lab) is a conversion of its own, not a name for a space: it
// stays in the chain, which the concatenation bridges to the spaces on either side.  Returns
// the table space, or 0 with *custom set to the converter.
static int resolve(int space, csc_converter *c, int as_source, csc_converter **custom)
{
    *custom = nullptr;
    if (space > 0) return space;
    if (!c) return 0;
    int s = as_source ? c->in_space : c->out_space;
    if (s > 0 && !(c->in_space > 0 && c->out_space > 0 && c->stages.first)) return s;
    *custom = c;
    return 0;
}

// A side that is neither a table space nor a converter (a custom render or device space set up
// without its converter) fails like a shared converter asked for with space 0.
static csc_converter *no_space(void) { return (csc_converter *)(err_issue(CSC_ERR_NO_BUILDER), nullptr); }

csc_converter *csc_chain_spaces(int src, csc_converter *sc, int dst, csc_converter *dc)
{
    csc_converter *p, *q;
    int a = resolve(src, sc, 1, &p), b = resolve(dst, dc, 0, &q);
    if (a > 0 && b > 0) return csc_space_converter(a, b, 0);
    if (a > 0) {
        if (!q) return no_space();
        csc_converter *m = csc_space_converter(a, q->in_space, 0);
        if (!m) return nullptr;
        csc_converter *r = csc_concat(m, q);
        csc_release(m);
        return r;
    }
    if (!p) return no_space();
    if (b > 0) {
        if (p->out_space <= 0) return (csc_converter *)(err_issue(CSC_ERR_CONCAT), nullptr);
        csc_converter *m = csc_space_converter(p->out_space, b, 0);
        if (!m) return nullptr;
        csc_converter *r = csc_concat(p, m);
        csc_release(m);
        return r;
    }
    if (!q) return no_space();
    return csc_concat(p, q);
}

// Unmapped rendering: the source values keep their place inside the channel ranges and are
// taken as device values without colour conversion.
static csc_converter *unmapped_converter(int a)
{
    int src = a ? a : (g_current.device_space ? g_current.device_space : CSC_RGB);
    const csc_bound *target;
    if (g_current.device_space > 0) target = csc_space_bounds(g_current.device_space);
    else if (g_current.device) target = csc_output_bounds(g_current.device);
    else return (csc_converter *)(err_issue(CSC_ERR_UNMAPPED_NO_DEVICE), nullptr);
    csc_converter *c = csc_new(3, 3);
    if (!c) return nullptr;
    static const int ch[3] = {0, 1, 2};
    int ok = csc_set_input_space(c, src);
    if (ok && g_current.device_space > 0) ok = csc_set_output_space(c, g_current.device_space);
    if (ok) ok = csc_add_range_map(c, 3, ch, target) && csc_build(c);
    if (!ok) {
        csc_release(c);
        return nullptr;
    }
    return c;
}

csc_converter *csc_to_render_converter(int space, csc_converter *c)
{
    csc_render_apply_pending();
    if (!space && !c) {
        csc_converter *id = csc_new(3, 3);
        if (id && !csc_build(id)) {
            csc_release(id);
            return nullptr;
        }
        return id;
    }
    if (g_current.mode == MODE_UNMAPPED) return unmapped_converter(space);
    if (g_current.mode == MODE_DEVICE)
        return csc_chain_spaces(space, c, g_current.device_space, g_current.device);
    return csc_chain_spaces(space, c, g_current.render_space, g_current.to_render);
}

csc_converter *csc_from_render_converter(int space, csc_converter *c)
{
    csc_render_apply_pending();
    if (!space && !c) return csc_space_converter(CSC_RGB, CSC_RGB, 0);
    if (g_current.mode == MODE_UNMAPPED) {
        int s = space ? space : CSC_RGB;
        return csc_space_converter(s, s, 0);
    }
    if (g_current.mode == MODE_DEVICE) {
        if (g_current.device_space == 0)
            return (csc_converter *)(err_issue(CSC_ERR_DEVICE_SPACE), nullptr);
        return csc_chain_spaces(g_current.device_space, nullptr, space, c);
    }
    return csc_chain_spaces(g_current.render_space, g_current.from_render, space, c);
}

csc_converter *csc_render_to_device(void)
{
    csc_render_apply_pending();
    if (!g_render_to_device) {
        if (g_current.mode != MODE_NAMED)
            g_render_to_device = csc_space_converter(CSC_RGB, CSC_RGB, 0);
        else
            g_render_to_device = csc_from_render_converter(g_current.device_space, g_current.device);
    }
    csc_retain(g_render_to_device);
    return g_render_to_device;
}

int csc_device_output_converter(csc_converter **result, int *flag, int want)
{
    csc_render_apply_pending();
    if (want) {
        csc_converter *c = csc_render_to_device();
        if (!c) return 0;
        if (csc_is_identity(c)) {
            csc_release(c);
            c = nullptr;
        }
        *flag = 1;
        *result = c;
        return 1;
    }
    *flag = g_current.mode != MODE_NAMED;
    *result = nullptr;
    return 1;
}

void csc_flush_cache(void)
{
    csc_release(g_render_to_device);
    g_render_to_device = nullptr;
    csc_space_cache_free();
}
