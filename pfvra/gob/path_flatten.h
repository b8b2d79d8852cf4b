// Flattening of cubic curves into polylines, shared by the paths and the scan converter, so that
// a polyline made from a path is the outline the converter fills: halving until a piece is flat,
// the flatness test, and the smallest tolerance worth its pieces.
#pragma once
#include "pfvra/base/pf_types.h"

#include <cmath>

#define PATH_MAX_HALVINGS 12   // halvings of one cubic: at most 4096 pieces, however wild the curve

// Flattens a cubic (4 points, 8 values) by halving at t = 1/2 (de Casteljau) until flat(piece)
// accepts a piece; each accepted piece passes its start point to add(x, y), which returns 0 to
// stop.  The depth is capped so huge or wild curves stay bounded (at most 4096 pieces).
template <class Flat, class Add> int path_flatten(const f64 *p, int depth, Flat &flat, Add &add)
{
    if (depth >= PATH_MAX_HALVINGS || flat(p))
        return add(p[0], p[1]);
    f64 l[8], r[8];
    for (int k = 0; k < 2; k++) {
        f64 p01 = (p[k] + p[2 + k]) / 2, p12 = (p[2 + k] + p[4 + k]) / 2, p23 = (p[4 + k] + p[6 + k]) / 2;
        f64 a = (p01 + p12) / 2, b = (p12 + p23) / 2, m = (a + b) / 2;
        l[k] = p[k], l[2 + k] = p01, l[4 + k] = a, l[6 + k] = m;
        r[k] = m, r[2 + k] = b, r[4 + k] = p23, r[6 + k] = p[6 + k];
    }
    return path_flatten(l, depth + 1, flat, add) && path_flatten(r, depth + 1, flat, add);
}

// Flatness test of one cubic piece with tolerance f: both inner control points lie within f of
// the chord's line and project inside the chord, or, for a chord shorter than f / 2 in both
// axes, both control legs are that short.
inline bool path_piece_is_flat(const f64 *p, f64 f)
{
    f64 cx = p[6] - p[0], cy = p[7] - p[1], h = f / 2;
    if (std::fabs(cx) >= h || std::fabs(cy) >= h) {
        f64 len2 = cx * cx + cy * cy;
        for (int i = 2; i <= 4; i += 2) {
            f64 vx = p[i] - p[0], vy = p[i + 1] - p[1];
            f64 cross = cx * vy - cy * vx, dot = vx * cx + vy * cy;
            if (cross * cross > f * f * len2 || dot < 0 || dot > len2)
                return false;
        }
        return true;
    }
    return std::fabs(p[2] - p[0]) < h && std::fabs(p[3] - p[1]) < h && std::fabs(p[4] - p[6]) < h &&
           std::fabs(p[5] - p[7]) < h;
}

// A tolerance at or below this (or not a number) would only make more pieces than anyone can see.
inline f64 path_usable_flatness(f64 f) { return f > 1e-3 ? f : 1e-3; }
