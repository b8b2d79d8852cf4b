// Building the paint and the line style of graphics state 0, and converting state colours into
// the render colour space.
#include <cmath>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gc_private.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/paint.h"

void gc_fold_cmyk(gc_colour *colour)
{
    f32 k = colour->v[3];
    for (int i = 0; i < 3; i++)
        colour->v[i] = k + (1 - k) * colour->v[i];
    colour->v[3] = 0;
    colour->channels = 3;
}

// Converted through the cached to-render converter, clamped into its output bounds and
// normalised to 0..1.  CMYK colours of space 20 are folded into CMY first.
int gc_colour_to_render(i32 space, csc_converter *converter, gc_colour *colour)
{
    if (space == CSC_CMYK_IMAGE_SETTER && colour->channels == 4) {
        gc_fold_cmyk(colour);
        space = CSC_CMY;
        converter = nullptr;
    }
    csc_converter *c = gc_to_render_converter(space, converter);
    if (!c)
        return 0;
    f32 in[CSC_CHANNELS] = {colour->v[0], colour->v[1], colour->v[2], colour->v[3]};
    f32 out[CSC_CHANNELS] = {};
    if (!csc_convert_colour(c, in, out))
        return 0;
    const csc_bound *b = csc_output_bounds(c);
    for (int i = 0; i < 3; i++) {
        f32 lo = b[i].min, hi = b[i].max;
        f32 v = out[i] < lo ? lo : out[i] > hi ? hi : out[i];
        colour->v[i] = hi > lo ? (v - lo) / (hi - lo) : 0.0f;
    }
    colour->v[3] = 0;
    colour->channels = 3;
    return 1;
}

// Maps a blend's user-space points into device space and moves the end point along the device
// direction of the lines of equal value, so that start→end stays perpendicular to them (a skewed
// matrix would otherwise tilt the gradient).
static void map_blend_points(const f32 user[4], f32 dev[4])
{
    const f64 *m = mtx_current();
    f64 sx, sy, ex, ey, g, h;
    mtx_map_point(m, user[0], user[1], &sx, &sy);
    mtx_map_point(m, user[2], user[3], &ex, &ey);
    mtx_map_vector(m, user[1] - user[3], user[2] - user[0], &g, &h);
    f64 len2 = g * g + h * h;
    if (len2 > 1e-10) {
        f64 t = (g * (sx - ex) + h * (sy - ey)) / len2;
        if (std::fabs(t) > 1e-10)
            ex += t * g, ey += t * h;
    }
    dev[0] = (f32)sx, dev[1] = (f32)sy, dev[2] = (f32)ex, dev[3] = (f32)ey;
}

static void map_origin(const f32 user[2], f32 dev[2])
{
    f64 x, y;
    mtx_map_point(mtx_current(), user[0], user[1], &x, &y);
    dev[0] = (f32)x, dev[1] = (f32)y;
}

static int colour_side(const gc_state *s, gc_colour_side *out)
{
    *out = s->colour;
    int two = s->colour_kind == GC_BLEND || s->colour_kind == GC_EDGE_BLEND;
    switch (s->colour_kind) {
    case GC_TILE:
        map_origin(s->colour.pts, out->pts);
        return 1;
    case GC_BLEND:
        map_blend_points(s->colour.pts, out->pts);
        break;
    }
    if (!gc_colour_to_render(s->colour_space, s->colour_converter, &out->c[0]))
        return 0;
    return !two || gc_colour_to_render(s->colour_space, s->colour_converter, &out->c[1]);
}

static void opacity_side(const gc_state *s, gc_opacity_side *out)
{
    *out = s->opacity;
    if (s->opacity_kind == GC_TILE)
        map_origin(s->opacity.pts, out->pts);
    else if (s->opacity_kind == GC_BLEND)
        map_blend_points(s->opacity.pts, out->pts);
}

paint *gc_make_paint(void)
{
    gc_state *s = gc_current();
    if (!s)
        return err_issue_d(ERR_GC_NO_STATE, 0), nullptr;
    if ((s->colour_kind == GC_TILE) != (s->opacity_kind == GC_TILE))
        return err_issue(ERR_PAINT_HALF_TILE), nullptr;
    if (paint *p = gc_cached_paint()) {
        paint_retain(p);
        return p;
    }
    gc_colour_side colour;
    gc_opacity_side opacity;
    if (!colour_side(s, &colour))
        return nullptr;
    opacity_side(s, &opacity);
    paint *p = paint_lookup((i32)s->colour_kind, &colour, csc_render_space(), (i32)s->opacity_kind,
                            &opacity);
    if (!p)
        return nullptr;
    paint_retain(p);
    gc_cache_paint(p);
    return p;
}

line_style *gc_make_line_style(void)
{
    gc_state *s = gc_current();
    if (!s)
        return err_issue_d(ERR_GC_NO_STATE, 0), nullptr;
    if (line_style *l = gc_cached_line_style()) {
        line_style_retain(l);
        return l;
    }
    const f64 *m = mtx_current();
    if (s->refcount == 1)  // derived data: written only where no saved level can see it
        for (int i = 0; i < 4; i++)
            s->line_matrix[i] = m[i];
    line_style fields = {};
    fields.stroke_width = s->stroke_width;
    fields.miter_limit = s->miter_limit;
    fields.line_join = s->line_join;
    fields.line_cap = s->line_cap;
    fields.dash_count = s->dash_count;
    fields.dash_offset = s->dash_offset;
    fields.dash = s->dash;
    for (int i = 0; i < 4; i++)
        fields.line_matrix[i] = m[i];
    line_style *l = line_style_lookup((i32)s->draw_style, &fields);
    if (!l)
        return nullptr;
    line_style_retain(l);
    gc_cache_line_style(l);
    return l;
}
