// Axis-aligned boxes of four f32, and `bounds`, a box with an empty flag (the bounds of a tree
// node).  A box is empty when x0 >= x1 or y0 >= y1; +-3.4028235e38 stand for unbounded sides.
#pragma once
#include "pfvra/base/pf_types.h"

#define BOX_UNBOUNDED 3.4028235e38f

struct box {
    f32 x0, y0, x1, y1;
};

struct bounds {
    i32 empty;  // 1: empty, the sides mean nothing
    f32 x0, y0, x1, y1;
};

// Flags of an intersection: which sides the narrowed box kept as its own.
#define BOX_KEPT_X0 1      // its x0 was >= the other's
#define BOX_KEPT_X1 2      // its x1 was <= the other's
#define BOX_KEPT_Y1 4
#define BOX_KEPT_Y0 8
#define BOX_NOT_EMPTY 16   // set whenever the result is not empty
#define BOX_INSIDE_X0 32   // its x0 was strictly greater
#define BOX_INSIDE_X1 64   // its x1 was strictly less

// Boxes
void box_add_point(box *b, f32 x, f32 y);
void box_union(box *b, const box *other);
int box_intersect(box *b, const box *other);   // flags, 0 when the result is empty

// Bounds
void bbox_add_box(bounds *b, const box *other);
int bbox_clip_box(bounds *b, const box *other);
void bbox_add_bbox(bounds *b, const bounds *other);
int bbox_clip_bbox(bounds *b, const bounds *other);

// Null-tolerant forms: overlap needs both boxes (touching is no overlap); the union of one box
// is a copy of it, of none null.
int gen_box_overlap(const box *a, const box *b);
box *gen_box_union(box *out, const box *a, const box *b);
