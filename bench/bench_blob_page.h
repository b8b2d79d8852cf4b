// The page of 2000 blobs that the render-list and rendering benchmarks draw: filled closed
// outlines of three to six curves, 10 to 80 pixels across, on an A4 page at 400 dpi, every third
// one translucent; each blob is an antialiased path leaf of a flat paint.
#pragma once
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bench/bench_blob_path.h"
#include "bench/bench_cairo.h"
#include "pfvra/csc/csc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"

static const int page_w = 3307, page_h = 4677, objects = 2000;

struct blob {
    std::vector<double> pts;   // start point, then three points per curve
    float rgba[4];
};

inline std::vector<blob> make_blobs(void)
{
    std::mt19937 rng(22);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    std::vector<blob> out;
    for (int i = 0; i < objects; i++) {
        double cx = uni(60, page_w - 60), cy = uni(60, page_h - 60), r = uni(5, 40);
        int n = 3 + i % 4;
        blob b;
        b.rgba[0] = (float)uni(0, 1), b.rgba[1] = (float)uni(0, 1), b.rgba[2] = (float)uni(0, 1);
        b.rgba[3] = i % 3 == 0 ? 0.5f : 1.0f;
        for (int k = 0; k <= n; k++) {
            double a = 2 * M_PI * k / n, rr = r * uni(0.6, 1.3);
            if (k) {
                double a0 = a - M_PI / n;
                b.pts.insert(b.pts.end(), {cx + rr * cos(a0), cy + rr * sin(a0), cx + rr * cos(a0), cy + rr * sin(a0)});
            }
            b.pts.insert(b.pts.end(), {cx + r * cos(a), cy + r * sin(a)});
        }
        out.push_back(b);
    }
    return out;
}

inline gob_node *make_leaf(const blob &b)
{
    path *p = bench_blob_path(b.pts, false);
    gc_colour_side c{};
    c.c[0] = gc_colour{{b.rgba[0], b.rgba[1], b.rgba[2], 0}, 3};
    gc_opacity_side o{};
    o.v[0] = b.rgba[3];
    line_style f{};
    f.draw_style = GC_NONZERO_WINDING;
    f.line_matrix[0] = f.line_matrix[3] = 1;
    return gob_node_path(p, paint_lookup(GC_FLAT, &c, csc_render_space(), GC_FLAT, &o),
                         line_style_lookup(GC_NONZERO_WINDING, &f), 0, 1);
}


// Each blob over the ones before it; the root alone keeps the handle hold.
inline gob_node *make_blob_tree(const std::vector<blob> &blobs)
{
    gob_node *tree = nullptr;
    for (const blob &b : blobs) {
        gob_node *prev = tree;
        tree = prev ? gob_composite(make_leaf(b), GOB_OVER, prev, csc_render_space()) : make_leaf(b);
        if (prev) prev->holds &= ~GOB_HOLD_HANDLE;
    }
    tree->holds |= GOB_HOLD_HANDLE;
    return tree;
}

// The same blobs filled by cairo, in order.
inline void cairo_blobs(cairo_t *cr, const std::vector<blob> &blobs)
{
    for (const blob &b : blobs) {
        cairo_set_source_rgba(cr, b.rgba[0], b.rgba[1], b.rgba[2], b.rgba[3]);
        cairo_move_to(cr, b.pts[0], b.pts[1]);
        for (size_t i = 2; i + 5 < b.pts.size(); i += 6)
            cairo_curve_to(cr, b.pts[i], b.pts[i + 1], b.pts[i + 2], b.pts[i + 3], b.pts[i + 4], b.pts[i + 5]);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
}

// Cairo's page: the blobs filled into an image surface, written over white paper into an RGB
// raster of page_w x page_h.
inline void cairo_blob_page(const std::vector<blob> &blobs, u8 *raster)
{
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, page_w, page_h);
    cairo_t *cr = cairo_create(s);
    cairo_set_tolerance(cr, 0.25);
    cairo_blobs(cr, blobs);
    bench_cairo_over_white(s, raster, page_w, page_h);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}
