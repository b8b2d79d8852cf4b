// Bounds of a tree.  Going down, a node's bounds hold the region in which its result matters;
// going up they become the region its result covers.  Only the working operands are followed,
// so the bounds describe the tree as the renderer will see it.
#include <algorithm>
#include <cmath>

#include "pfvra/gob/gob_private.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"

static const ::bounds empty_bounds = {1, 0, 0, 0, 0};

static bounds make(f32 x0, f32 y0, f32 x1, f32 y1)
{
    if (!(x0 < x1) || !(y0 < y1)) return empty_bounds;
    return bounds{0, x0, y0, x1, y1};
}

static bounds meet(const bounds &r, f32 x0, f32 y0, f32 x1, f32 y1)
{
    if (r.empty) return empty_bounds;
    return make(fmaxf(r.x0, x0), fmaxf(r.y0, y0), fminf(r.x1, x1), fminf(r.y1, y1));
}

static bounds join(const bounds &a, const bounds &b)
{
    if (a.empty) return b;
    if (b.empty) return a;
    return bounds{0, fminf(a.x0, b.x0), fminf(a.y0, b.y0), fmaxf(a.x1, b.x1), fmaxf(a.y1, b.y1)};
}

// Moves one side outwards by d unless it is unbounded.
static f32 out_low(f32 v, f32 d) { return v <= -BOX_UNBOUNDED ? v : v - d; }
static f32 out_high(f32 v, f32 d) { return v >= BOX_UNBOUNDED ? v : v + d; }

// A filter reads (size − 1)/2 pixels before and size/2 after each output pixel.
static bounds widen_filter(const gob_node *n, bounds r)
{
    i32 w = 0, h = 0;
    if (n->operation == GOB_OP_GRADIENT) w = h = n->e.grad.k;
    else if (n->operation == GOB_OP_CONVOLUTION || n->operation == GOB_OP_MASKED_CONVOLUTION)
        w = n->e.conv.w, h = n->e.conv.h;
    if (r.empty || (w == 0 && h == 0)) return r;
    r.x0 = out_low(r.x0, (f32)((w - 1) / 2)), r.x1 = out_high(r.x1, (f32)(w / 2));
    r.y0 = out_low(r.y0, (f32)((h - 1) / 2)), r.y1 = out_high(r.y1, (f32)(h / 2));
    return r;
}

// Stroke extent: width × σ × f, with σ the larger singular value of the line matrix and f the
// part of the width a join or cap can reach beyond the outline.  The stroke itself reaches half
// the width, so a miter join never gives less than that, whatever its limit.
f64 gob_stroke_extent(const line_style *ls)
{
    const f64 *m = ls->line_matrix;
    f64 q = (m[0] * m[0] + m[1] * m[1] + m[2] * m[2] + m[3] * m[3]) / 2;
    f64 det = m[0] * m[3] - m[1] * m[2];
    f64 r = q * q - det * det;
    f64 sigma = r > 0 ? sqrt(q + sqrt(r)) : sqrt(q);
    const f64 half_root2 = sqrt(2.0) / 2;
    f64 f;
    if (ls->line_join == 1)
        f = ls->line_cap == 2 && ls->miter_limit < sqrt(2.0) ? half_root2 : std::max(ls->miter_limit / 2.0, 0.5);
    else
        f = ls->line_cap == 2 ? half_root2 : 0.5;
    return ls->stroke_width * sigma * f;
}

static int transparent(const paint *p)
{
    return p && p->opacity_kind == GC_FLAT && p->opacity.v[0] == 0.0f;
}

static bounds path_leaf(const gob_node *n, const bounds &r)
{
    const path *pa = (const path *)n->c.p;
    const line_style *ls = (const line_style *)n->b;
    f32 e = ls && ls->draw_style == GC_STROKED ? (f32)gob_stroke_extent(ls) : 0;
    bounds out = empty_bounds;
    for (i32 i = 0; i < pa->count; i++) {
        const path_box &b = pa->components[i]->box;
        out = join(out, meet(r, b.x0 - e, b.y0 - e, b.x1 + e, b.y1 + e));
    }
    return out;
}

// An edge-blend fill pairs its components: each pair is one shape with its blend outline.
static bounds edge_fill_leaf(const gob_node *n, const bounds &r)
{
    const path *pa = (const path *)n->c.p;
    bounds out = empty_bounds;
    for (i32 i = 0; i < pa->count; i += 2) {
        path_box b = pa->components[i]->box;
        if (i + 1 < pa->count) {
            const path_box &o = pa->components[i + 1]->box;
            b = path_box{fminf(b.x0, o.x0), fminf(b.y0, o.y0), fmaxf(b.x1, o.x1), fmaxf(b.y1, o.y1)};
        }
        out = join(out, meet(r, b.x0, b.y0, b.x1, b.y1));
    }
    return out;
}

static bounds text_leaf(const gob_node *n, const bounds &r)
{
    const text_object *t = (const text_object *)n->c.p;
    bounds out = empty_bounds;
    for (i32 i = 0; i < t->count; i++) {
        const text_entry &g = t->entries[i];
        out = join(out, meet(r, g.x0, g.y0, g.x1, g.y1));
    }
    return out;
}

static bounds leaf_bounds(const gob_node *n, const bounds &r)
{
    if (r.empty) return empty_bounds;
    switch (n->type) {
    case GOB_LEAF_PAINT: return transparent((const paint *)n->a) ? empty_bounds : r;
    case GOB_LEAF_PATH: return path_leaf(n, r);
    case GOB_LEAF_TEXT: return text_leaf(n, r);
    case GOB_LEAF_EDGE_FILL: return edge_fill_leaf(n, r);
    case GOB_LEAF_RECT:
        if (transparent((const paint *)n->a)) return empty_bounds;
        [[fallthrough]];
    case GOB_LEAF_IMAGE: return meet(r, n->geom.x0, n->geom.y0, n->geom.x1, n->geom.y1);
    }
    return r;
}

static bool keeps_first(i32 op) { return op == GOB_OUT || op == GOB_RATOP; }

static bool down(gob_node *n)
{
    if (n->node_class == GOB_LEAF) {
        n->bounds = leaf_bounds(n, n->bounds);
        return false;
    }
    if (n->node_class == GOB_COLOUR_OP) {
        if (n->kind_flags & GOB_EXTENDS) return false;
        gob_node *child = (gob_node *)n->b;
        if (child) child->bounds = widen_filter(n, n->bounds);
        return true;
    }
    if (n->node_class == GOB_COMPOSITE) {
        gob_node *first = (gob_node *)n->c.p;
        if (first) first->bounds = n->bounds;
        return true;
    }
    return false;
}

static bool mid(gob_node *n)
{
    gob_node *first = (gob_node *)n->c.p, *second = (gob_node *)n->d.p;
    if (keeps_first(n->operation)) return false;
    if (n->operation == GOB_IN) {
        if (first->bounds.empty) return false;
        second->bounds = first->bounds;
        return true;
    }
    second->bounds = n->bounds;
    return true;
}

static void up(gob_node *n)
{
    if (n->node_class == GOB_COLOUR_OP && !(n->kind_flags & GOB_EXTENDS)) {
        const gob_node *child = (const gob_node *)n->b;
        bounds r = widen_filter(n, child->bounds);
        n->bounds = r.empty ? r : meet(n->bounds, r.x0, r.y0, r.x1, r.y1);
    } else if (n->node_class == GOB_COMPOSITE) {
        const gob_node *first = (const gob_node *)n->c.p, *second = (const gob_node *)n->d.p;
        if (keeps_first(n->operation)) n->bounds = first->bounds;
        else if (n->operation == GOB_IN) n->bounds = first->bounds.empty ? empty_bounds : second->bounds;
        else n->bounds = join(first->bounds, second->bounds);  // over, xor, plus, raster ops
    }
}

void gob_bounds(gob_node *n, const box *clip)
{
    n->bounds = make(clip->x0, clip->y0, clip->x1, clip->y1);
    gob_walk(n, true, down, mid, up);
}
