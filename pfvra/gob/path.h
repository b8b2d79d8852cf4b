// Paths: immutable, reference-counted lists of closed sub-paths of straight and cubic segments in
// device pixels, built point by point in a path_builder.  Components are shared between paths by
// reference counts, so concatenating or retaking paths copies no points.
//
// Ownership: a path holds one reference on each of its components; the last path_release frees
// the components it held last.  The builder owns its arrays and the components it has finished
// until path_take hands them over in a new path.
#pragma once
#include "pfvra/general/pf_types.h"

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
    path_box box;              // of all points, control points included
    f32 *points;               // point_count (x, y) pairs; the first starts the sub-path
    u8 *kinds;                 // kind_count segment kinds
};

struct path {
    i32 refcount;
    i32 count;
    path_component **components;
};
