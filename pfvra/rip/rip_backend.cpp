// The render loop's back end on the host: each page is a run of bands of 4-byte pixels (three
// colour bytes, opacity last) that start as white paper; every render object paints its span of
// the scanline with its leaf's flat colour, and each finished band goes to the device's put_band
// as a counted buffer whose reference the device takes over.
//
// This back end paints every object as one flat span of its extent: shapes, blends and images
// are the display-list back end's work, which replaces these hooks when it is installed.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/lr/lr.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rip/rip_private.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/sqm/pool.h"

static struct {
    device_record *dev;
    card_buffer *band;   // the band being painted, null between bands
    i32 band_row;        // rows of it painted so far
    u32 *row;            // the current scanline inside the band
} host;

static void band_destroy(card_buffer *b) { lib_free(b); }
static u32 *band_map(card_buffer *b) { return b->data; }
static const card_buffer_ops band_ops = {band_map, band_destroy, nullptr, nullptr};

static card_buffer *band_new(i32 width, i32 rows)
{
    u64 bytes = (u64)width * (u64)rows * 4;
    if (bytes > 0x7FFFFFF0u - sizeof(card_buffer))
        return err_no_memory(), nullptr;
    card_buffer *b = (card_buffer *)lib_alloc_aligned((u32)(sizeof(card_buffer) + bytes), 16);
    if (!b)
        return err_no_memory(), nullptr;
    b->ops = &band_ops;
    b->refcount = 1;
    b->map_count = 0;
    b->data = (u32 *)(b + 1);
    b->size = (u32)bytes;
    memset(b->data, 0xFF, bytes);
    return b;
}

// Hands the band over to the device (the device drops the reference when done with it).
static int band_flush(void)
{
    card_buffer *b = host.band;
    if (!b)
        return 1;
    host.band = nullptr;
    host.band_row = 0;
    b->size = (u32)host.dev->width * 4 * (u32)host.dev->band_rows;
    return host.dev->ops->put_band(host.dev, (edil_band_buffer *)b);
}

static int start_page(device_record *dev, int converted, const char *label)
{
    host.dev = dev;
    host.band = nullptr;
    host.band_row = 0;
    if (dev->band_rows <= 0)
        dev->band_rows = 1;
    return dev->ops->begin_page ? dev->ops->begin_page(dev, converted, label) : 1;
}

// The current scanline of the band, a new band begun when needed.
static u32 *scanline_row(void)
{
    if (!host.band) {
        host.band = band_new(host.dev->width, host.dev->band_rows);
        if (!host.band)
            return nullptr;
    }
    return host.band->data + (size_t)host.band_row * (size_t)host.dev->width;
}

static u8 channel(f32 v) { return lr_byte(v < 0 ? 0 : v > 1 ? 1 : v); }

// A leaf paints its span with its paint's flat colour over what is there.
static int span(lr_object *o)
{
    i32 row = lr_current_scanline();
    if (row < 0 || row >= host.dev->height)
        return 1;
    u32 *px = scanline_row();
    if (!px)
        return 0;
    i32 x0 = o->x < 0 ? 0 : o->x, x1 = o->x + o->width > host.dev->width ? host.dev->width : o->x + o->width;
    const paint *p = (const paint *)o->node->a;
    u32 c = (u32)channel(p->colour.c[0].v[0]) | (u32)channel(p->colour.c[0].v[1]) << 8 |
            (u32)channel(p->colour.c[0].v[2]) << 16;
    u32 a = channel(p->opacity_kind == GC_FLAT ? p->opacity.v[0] : 1);
    for (i32 x = x0; x < x1; x++) {
        if (a == 255) {
            px[x] = c | 0xFF000000u;
            continue;
        }
        u32 d = px[x], out = 0;
        for (int k = 0; k < 24; k += 8) {
            u32 s = c >> k & 255, t = d >> k & 255;
            out |= ((s * a + t * (255 - a) + 127) / 255) << k;
        }
        u32 da = d >> 24;
        out |= (a + (da * (255 - a) + 127) / 255) << 24;
        px[x] = out;
    }
    return 1;
}

static int prepare_object(lr_object *o)
{
    if (o != lr_background_object() && o->node->node_class == GOB_LEAF && o->node->type != GOB_LEAF_IMAGE &&
        o->node->a)
        o->span = span;
    return 1;
}

static int emit_scanline(void)
{
    if (!scanline_row())
        return 0;
    if (++host.band_row >= host.dev->band_rows || lr_current_scanline() + 1 >= host.dev->height)
        return band_flush();
    return 1;
}

static int end_page(int *repeat)
{
    *repeat = 0;
    if (!band_flush())
        return 0;
    return host.dev->ops->end_page ? host.dev->ops->end_page(host.dev, repeat) : 1;
}

static void abort_cleanup(void)
{
    card_buffer_drop(host.band);
    host.band = nullptr;
    host.band_row = 0;
    if (host.dev && host.dev->ops->abort_page)
        host.dev->ops->abort_page(host.dev);
}

static const render_hooks hooks = {
    start_page,
    []() { return 1; },
    [](gob_node **, device_record *) { return 1; },
    prepare_object,
    emit_scanline,
    end_page,
    [](gob_node *) { return 1; },
    abort_cleanup,
};

void rip_backend_install(void) { lr_install_hooks(&hooks); }
