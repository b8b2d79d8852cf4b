// A picture in memory as an image source, for the transformed-image tests and the back end's image
// tests: plain RGBA pixels (byte 0 the first channel, byte 3 alpha), one pixel per millimetre,
// row 0 on top.  space 0: a reader's pixels (taken as they are); else no reader, its pixels in that
// colour space.  Rows from fail_from on are refused (out of memory).
#pragma once
#include <cairo.h>

#include <cstring>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/raster.h"
#include "pfvra/si/card_buffer.h"

struct picture {
    image_source head;
    i32 w, h;
    bool alpha;
    i32 space = 0;
    i32 fail_from = 1 << 30;
    std::vector<u32> px;
    image_description request{};   // the last read request
    i32 first = 0, count = 0;      // the columns of the last row asked for
};

inline int pic_info(image_source *s, image_description *d)
{
    picture *p = (picture *)s;
    image_description_init(d, p->w, p->h);
    d->pixels_per_mm_x = d->pixels_per_mm_y = 1;
    d->flags |= p->alpha ? IMAGE_ALPHA : 0;
    if (p->space) d->flags &= (u16)~IMAGE_FROM_READER, d->color_space = p->space;
    return 1;
}

inline card_buffer *pic_row(image_source *s, i32 row, i32 first, i32 count, i32)
{
    picture *p = (picture *)s;
    if (row >= p->fail_from) return err_no_memory(), nullptr;
    p->first = first, p->count = count;
    card_buffer *b = pixel_strip_new(0, (u32)count);
    if (b) memcpy(b->data, &p->px[(size_t)row * p->w + first], 4 * (size_t)count);
    return b;
}

inline void pic_destroy(image_source *) {}

inline int pic_use(image_source *s, const image_description *request)
{
    ((picture *)s)->request = *request;
    return 1;
}

inline const image_source_ops pic_ops = {pic_info, pic_use, nullptr, image_no_properties, image_nothing, image_nothing,
                                         image_clone_count, pic_destroy, pic_row, image_no_leaf};

// An empty picture of w x h pixels holding one reference.
inline picture picture_of(i32 w, i32 h, bool alpha)
{
    picture p{};
    p.head.ops = &pic_ops;
    p.head.refcount = 1;
    p.w = w, p.h = h, p.alpha = alpha;
    return p;
}

// The picture as a cairo surface (premultiplied ARGB32); the caller destroys it.
inline cairo_surface_t *picture_surface(const picture &p)
{
    cairo_surface_t *src = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.w, p.h);
    u8 *data = cairo_image_surface_get_data(src);
    i32 stride = cairo_image_surface_get_stride(src);
    for (i32 y = 0; y < p.h; y++)
        for (i32 x = 0; x < p.w; x++) {
            u32 q = p.px[(size_t)y * p.w + x], a = q >> 24;
            auto pm = [&](u32 c) { return (c * a + 127) / 255; };
            *(u32 *)(data + (size_t)y * stride + 4 * x) = a << 24 | pm(q & 255) << 16 | pm((q >> 8) & 255) << 8 | pm((q >> 16) & 255);
        }
    cairo_surface_mark_dirty(src);
    return src;
}
