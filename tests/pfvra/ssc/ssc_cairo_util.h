// cairo as the scan converter's test oracle: test shapes as cairo paths and A8 surfaces as
// rasters.
#pragma once
#include <cairo.h>

#include "tests/pfvra/ssc/ssc_testpaths.h"

// The shape's contours as cairo's current path (in device pixels), closed unless left open.
inline void t_cairo_path(cairo_t *cr, const t_shape &s)
{
    for (size_t ci = 0; ci < s.contours.size(); ci++) {
        for (const auto &o : s.contours[ci]) {
            if (o.op == 'M')
                cairo_move_to(cr, o.v[0], o.v[1]);
            else if (o.op == 'L')
                cairo_line_to(cr, o.v[0], o.v[1]);
            else
                cairo_curve_to(cr, o.v[0], o.v[1], o.v[2], o.v[3], o.v[4], o.v[5]);
        }
        if (!(ci < s.open.size() && s.open[ci]))
            cairo_close_path(cr);
    }
}

// The coverage of an A8 surface, 0 to 1; destroys the surface.
inline t_raster t_cairo_raster(cairo_surface_t *surf)
{
    cairo_surface_flush(surf);
    int w = cairo_image_surface_get_width(surf), h = cairo_image_surface_get_height(surf);
    t_raster r(w, h);
    const unsigned char *d = cairo_image_surface_get_data(surf);
    int stride = cairo_image_surface_get_stride(surf);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            r.at(x, y) = d[y * stride + x] / 255.0;
    cairo_surface_destroy(surf);
    return r;
}
