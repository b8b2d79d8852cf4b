// The path of a blob given as a start point and three points per cubic curve, closed or left
// open, for the benchmarks that draw pages of blobs.
#pragma once
#include <vector>

#include "pfvra/gob/path.h"

inline path *bench_blob_path(const std::vector<double> &pts, bool open)
{
    path_builder *pb = path_create();
    path_moveto(pb, (f32)pts[0], (f32)pts[1]);
    for (size_t i = 2; i + 5 < pts.size(); i += 6)
        path_curveto(pb, (f32)pts[i], (f32)pts[i + 1], (f32)pts[i + 2], (f32)pts[i + 3], (f32)pts[i + 4],
                     (f32)pts[i + 5]);
    path_end_subpath(pb, open ? 1 : 0);
    path *p = path_take(pb);
    path_builder_free(pb);
    return p;
}
