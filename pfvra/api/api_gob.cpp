// Exported calls on graphic-object handles: drawing, references, two- and three-operand
// composites, the whole-page paint, the bounds queries, path operations and the image filters.
//
// Every handle argument is consumed (the caller's reference is released, success or not) unless
// the call says otherwise; a handle result is a new reference, or null after an error.
#include <cmath>
#include <cstring>

#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/gob_filter.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/rop3.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/pri/pri.h"

static i32 gc_space(void)
{
    gc_state *s = gc_current();
    return s ? s->colour_space : 5;
}

static int antialiased(void)
{
    const device_record *dev = pri_current_device();
    gc_state *s = gc_current();
    return s && s->antialiasing && dev && dev->antialias_samples > 0;
}

PF_API gob *PF_draw(gob *g) { return g ? api_draw_gob(g) : nullptr; }

PF_API gob *PF_inc_ref_gob(gob *g) { return gob_handle_retain(g); }

PF_API void PF_dec_ref_gob(gob *g) { gob_handle_release(g); }

// ---- composites ----

PF_API gob *PF_composite(gob *a, int op, gob *b)
{
    if (!a || !b) {
        gob_handle_release(a), gob_handle_release(b);
        return nullptr;
    }
    if (!api_need_device("composite")) {
        gob_handle_release(a), gob_handle_release(b);
        return nullptr;
    }
    return gob_handle_composite(a, op, b, gc_space());
}

PF_API gob *PF_over(gob *a, gob *b) { return PF_composite(a, 0, b); }
PF_API gob *PF_in(gob *a, gob *b) { return PF_composite(a, 1, b); }
PF_API gob *PF_out(gob *a, gob *b) { return PF_composite(a, 2, b); }
PF_API gob *PF_atop(gob *a, gob *b) { return PF_composite(a, 3, b); }
PF_API gob *PF_xor(gob *a, gob *b) { return PF_composite(a, 4, b); }
PF_API gob *PF_plusc(gob *a, gob *b) { return PF_composite(a, 5, b); }
PF_API gob *PF_plusw(gob *a, gob *b) { return PF_composite(a, 6, b); }

// A whole-plane paint of the current graphics state; null after the error.
static gob *page_fill(void)
{
    if (!api_need_device("page_fill"))
        return nullptr;
    paint *p = gc_make_paint();
    if (!p)
        return nullptr;
    return gob_handle_new(GOB_DRAWN, gob_fill_paint(p, antialiased()));
}

PF_API gob *PF_page_fill(void) { return page_fill(); }

// The two constant raster operations paint the page black or white; the caller's graphics state
// is left as it was.
static gob *constant_fill(int white)
{
    if (!gc_stack_push())
        return nullptr;
    gc_colour_side c{};
    c.c[0].channels = 3;
    c.c[0].v[0] = c.c[0].v[1] = c.c[0].v[2] = white ? 1.0f : 0.0f;
    gob *g = nullptr;
    if (gc_set_cspace(CSC_RGB, nullptr) && gc_set_colour(GC_FLAT, &c))
        g = page_fill();
    gc_stack_pop();
    return g;
}

PF_API gob *PF_composite_ternary(unsigned rop, gob *source, gob *brush, gob *page)
{
    if (!api_need_device("composite_ternary")) {
        gob_handle_release(source), gob_handle_release(brush), gob_handle_release(page);
        return nullptr;
    }
    return rop3_apply_in_space(rop, source, brush, page, gc_space(), constant_fill);
}

// ---- bounds ----

// The extent of g's drawing in device pixels within clip, mapped back to user space: box gets
// the largest x, the largest y, the smallest x, the smallest y.  *unbounded (may be null) is 1
// when all four sides are unbounded (box untouched).
static int bounds_query(gob *g, const box &clip, int *unbounded, double out[4])
{
    if (unbounded)
        *unbounded = 0;
    if (!g || !out)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "bounds"), 0;
    const f64 *m = mtx_current();
    f64 inv[6];
    if (!mtx_invert(m, inv))
        return 0;
    gob *d = gob_handle_draw(g);
    if (!d)
        return 0;
    gob_node *n = (gob_node *)d->body;
    gob_bounds(n, &clip);
    bounds b = n->bounds;
    gob_handle_release(d);
    if (b.empty || b.x0 >= b.x1 || b.y0 >= b.y1) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return 1;
    }
    if (b.x0 <= -BOX_UNBOUNDED && b.y0 <= -BOX_UNBOUNDED && b.x1 >= BOX_UNBOUNDED && b.y1 >= BOX_UNBOUNDED) {
        if (unbounded)
            *unbounded = 1;
        return 1;
    }
    // The inverse of the current matrix maps device pixels to user space.
    f64 xs[2] = {b.x0, b.x1}, ys[2] = {b.y0, b.y1};
    f64 lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (f64 x : xs)
        for (f64 y : ys) {
            f64 u, v;
            mtx_map_point(inv, x, y, &u, &v);
            lo[0] = fmin(lo[0], u), hi[0] = fmax(hi[0], u);
            lo[1] = fmin(lo[1], v), hi[1] = fmax(hi[1], v);
        }
    out[0] = hi[0], out[1] = hi[1], out[2] = lo[0], out[3] = lo[1];
    return 1;
}

PF_API int PF_gob_drawing_area(gob *g, double box_out[4])
{
    const device_record *dev = pri_current_device();
    if (!dev)
        return err_issue_s(ERR_API_NO_DEVICE, "PF_gob_drawing_area"), 0;
    box clip = {0, 0, (f32)dev->width, (f32)dev->height};
    return bounds_query(g, clip, nullptr, box_out);
}

PF_API int PF_gob_bounding_box(gob *g, int *unbounded, double box_out[4])
{
    if (!api_need_device("PF_gob_bounding_box"))
        return 0;
    box clip = {-BOX_UNBOUNDED, -BOX_UNBOUNDED, BOX_UNBOUNDED, BOX_UNBOUNDED};
    return bounds_query(g, clip, unbounded, box_out);
}
