// Paths: immutable, reference-counted lists of closed sub-paths of straight and cubic segments in
// device pixels, built point by point in a path_builder.  Components are shared between paths by
// reference counts, so concatenating or retaking paths copies no points.
//
// Ownership: a path holds one reference on each of its components; the last path_release frees
// the components it held last.  The builder owns its arrays and the components it has finished
// until path_take hands them over in a new path.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/lists/lst.h"

// Segment kinds
#define PATH_LINE 0   // a straight segment to the next point
#define PATH_CURVE 1  // a cubic segment through the next three points (two controls, end)

struct path_box {
    f32 x0, y0, x1, y1;
};

struct path_component {
    i32 refcount;
    i32 point_count;
    i32 kind_count;            // one per segment
    u8 mark;                   // 1 sub-path left open, 0 closed by the caller
    u8 closing_line_added;     // 1 when the builder added the line back to the first point
    u16 packed;                // 0: a block of its own; n: packed with its path (path_new_packed),
                               // whose record stands n component records further on
    path_box box;              // of all points, control points included
    f32 *points;               // point_count (x, y) pairs; the first starts the sub-path
    u8 *kinds;                 // kind_count segment kinds
};

struct path {
    i32 refcount;
    i32 count;
    path_component **components;
};

// The builder of one device (or of a script or the font layer): the sub-path being built and the
// components finished so far.  The arrays grow by doubling; a failed append changes nothing.
struct path_builder {
    garray points;    // f32 (x, y) pairs of the open sub-path; len counts pairs (15 at first)
    garray kinds;     // u8 segment kinds of the open sub-path (10 at first)
    path_box box;     // of the open sub-path
    garray finished;  // path_component *, one reference each (5 at first)
};

inline f32 *path_builder_points(const path_builder *b) { return (f32 *)b->points.buf; }

#define ERR_PATH_BAD_ARC 1301231  // an arc with a non-finite value or too many turns

// Builder
path_builder *path_create(void);
int path_moveto(path_builder *b, f32 x, f32 y);
int path_lineto(path_builder *b, f32 x, f32 y);
int path_curveto(path_builder *b, f32 x1, f32 y1, f32 x2, f32 y2, f32 x3, f32 y3);
int path_end_subpath(path_builder *b, u8 mark);
path *path_take(path_builder *b);
void path_builder_reset(path_builder *b);
void path_builder_free(path_builder *b);
int path_builder_open(const path_builder *b);  // 1 while a sub-path has points

// Shapes in user space, mapped through a matrix into the builder.  path_arc continues the open
// sub-path (a line joins its last point to the arc's start when they differ) or starts one; its
// device end point goes to end_out when given.  path_rect ends an open sub-path (left open) and
// adds a closed rectangle.
int path_arc(path_builder *b, const f64 m[6], f64 cx, f64 cy, f64 radius, f64 start, f64 end,
             int clockwise, f64 end_out[2]);
int path_rect(path_builder *b, const f64 m[6], f64 x, f64 y, f64 width, f64 height);

// Paths and components
path *path_new(i32 n);
// A path and its components in one pool block: count components (1 to 65535) of the given sizes,
// each with one reference (refcount 1, mark 0, no closing line, box zero), their points and kinds
// laid out one component after another (so the points of all components are one run from
// components[0]->points, the kinds one run from components[0]->kinds).  The caller fills them.
// Its components are retained and released like any other; the block is freed when the path and
// every component it holds are released.  Null after 902025.
struct path_part_size {
    i32 points, kinds;
};
path *path_new_packed(i32 count, const path_part_size *sizes);
void path_retain(path *p);
void path_release(path *p);
path_component *path_component_new(i32 kind_count, i32 point_count);
void path_component_retain(path_component *c);
void path_component_release(path_component *c);

// Derived paths (new paths, count 1; null after 902025)
path *path_concat(const path *p, const path *q);
path *path_reverse(const path *p);
path *path_translate(const path *p, f32 dx, f32 dy);
path *path_map_affine(const path *p, const f64 m[6]);
path *path_map_2x2(const path *p, f64 a, f64 b, f64 c, f64 d);

// Queries
i32 path_bbox(const path *p, path_box *box);
u32 path_size(const path *p);
int path_is_rect(const path *p, f32 *x0, f32 *y0, f32 *x1, f32 *y1);

// Curve flattening with the scan converter's flatness test: a cubic piece is flat when both
// inner control points lie within `flatness` of the chord's line and project inside the chord
// (or, for a chord shorter than flatness/2 in both axes, when both control legs are that short).
// Appends the start points of the accepted pieces of one curve (not its end point) to a
// caller-grown array; returns the number of points written, or -1 when `room` is too small.
// The scan converter flattens with the same halving and test (path_flatten.h), so the same limits
// apply: at most 12 halvings, tolerances below 0.001 count as 0.001, a curve that is not finite
// gives its start point only.  Allocates nothing and raises nothing.
i32 path_flatten_curve(const f32 p[8], f32 flatness, f32 *out, i32 room);
// A component as a polyline: a pool array of n points (its last point included), curves
// flattened; null after 902025.
f32 *path_flatten_component(const path_component *c, f32 flatness, i32 *n);
