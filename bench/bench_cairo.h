// cairo's side of the page benchmarks: an ARGB image surface written over white paper into an RGB
// memory raster of the same size, as the memory device writes our pages.
#pragma once
#include <cairo.h>

#include <algorithm>

#include "pfvra/base/pf_types.h"

inline void bench_cairo_over_white(cairo_surface_t *s, u8 *raster, int width, int height)
{
    cairo_surface_flush(s);
    const u8 *data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < height; y++) {
        const u32 *row = (const u32 *)(data + (size_t)y * stride);
        u8 *out = raster + (size_t)y * width * 3;
        for (int x = 0; x < width; x++) {
            u32 p = row[x], a = 255 - (p >> 24);
            out[3 * x] = (u8)std::min<u32>(255, ((p >> 16) & 255) + a);
            out[3 * x + 1] = (u8)std::min<u32>(255, ((p >> 8) & 255) + a);
            out[3 * x + 2] = (u8)std::min<u32>(255, (p & 255) + a);
        }
    }
}
