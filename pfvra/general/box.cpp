/*
 * Grows and narrows axis-aligned boxes. The first group works on plain boxes by keeping the
 * smaller or larger of each pair of sides. The bbox forms check the empty flag first, copy the
 * sides into a plain box, call the same routines and write the result back with the flag set anew.
 * The last two also take null pointers.
 */
#include "pfvra/general/box.h"

static f32 min_f(f32 a, f32 b) { return a < b ? a : b; }
static f32 max_f(f32 a, f32 b) { return a > b ? a : b; }

// Only widens, so the box needs real starting sides: a zeroed box given the point (5, 5) becomes
// 0..5 both ways and keeps the origin.
void box_add_point(box *b, f32 x, f32 y)
{
    b->x0 = min_f(b->x0, x);
    b->y0 = min_f(b->y0, y);
    b->x1 = max_f(b->x1, x);
    b->y1 = max_f(b->y1, y);
}

void box_union(box *b, const box *o)
{
    b->x0 = min_f(b->x0, o->x0);
    b->y0 = min_f(b->y0, o->y0);
    b->x1 = max_f(b->x1, o->x1);
    b->y1 = max_f(b->y1, o->y1);
}

int box_intersect(box *b, const box *o)
{
    // Equal sides count as kept but not inside. With x 2..8 against 0..5, x0 stays 2 and gives
    // BOX_KEPT_X0 and BOX_INSIDE_X0, while x1 is cut to 5 and gives nothing.
    int f = 0;
    if (b->x0 >= o->x0)
        f |= BOX_KEPT_X0 | (b->x0 > o->x0 ? BOX_INSIDE_X0 : 0);
    else
        b->x0 = o->x0;
    if (b->x1 <= o->x1)
        f |= BOX_KEPT_X1 | (b->x1 < o->x1 ? BOX_INSIDE_X1 : 0);
    else
        b->x1 = o->x1;
    if (b->y0 >= o->y0)
        f |= BOX_KEPT_Y0;
    else
        b->y0 = o->y0;
    if (b->y1 <= o->y1)
        f |= BOX_KEPT_Y1;
    else
        b->y1 = o->y1;
    if (b->x0 >= b->x1 || b->y0 >= b->y1)
        return 0;
    // BOX_NOT_EMPTY keeps a non-empty result apart from 0 even when all four sides were cut.
    return f | BOX_NOT_EMPTY;
}

static box box_of(const bounds *b) { return {b->x0, b->y0, b->x1, b->y1}; }

static void set_box(bounds *b, const box &x)
{
    b->x0 = x.x0;
    b->y0 = x.y0;
    b->x1 = x.x1;
    b->y1 = x.y1;
}

void bbox_add_box(bounds *b, const box *o)
{
    box x = box_of(b);
    if (b->empty)
        x = *o;
    else
        box_union(&x, o);
    set_box(b, x);
    b->empty = 0;
}

int bbox_clip_box(bounds *b, const box *o)
{
    if (b->empty)
        return 0;
    box x = box_of(b);
    int f = box_intersect(&x, o);
    set_box(b, x);
    // The sides stored just above may be crossed here, so the flag must be set to stop later calls
    // from using them.
    if (!f)
        b->empty = 1;
    return f;
}

void bbox_add_bbox(bounds *b, const bounds *o)
{
    if (b->empty) {
        *b = *o;
        return;
    }
    // The sides of an empty operand mean nothing and would widen b wrongly.
    if (o->empty)
        return;
    box x = box_of(o);
    bbox_add_box(b, &x);
}

int bbox_clip_bbox(bounds *b, const bounds *o)
{
    if (b->empty)
        return 0;
    if (o->empty) {
        b->empty = 1;
        return 0;
    }
    box x = box_of(o);
    return bbox_clip_box(b, &x);
}

int gen_box_overlap(const box *a, const box *b)
{
    return a && b && a->x0 < b->x1 && b->x0 < a->x1 && a->y0 < b->y1 && b->y0 < a->y1;
}

// The copy of a is written before b is read, so with both given out may be a but must not be b.
box *gen_box_union(box *out, const box *a, const box *b)
{
    if (!a && !b)
        return nullptr;
    *out = a ? *a : *b;
    if (a && b)
        box_union(out, b);
    return out;
}
