// Arcs and rectangles in user space fed into a builder through a matrix, and the flattening of
// cubic curves into polylines.
#include <cmath>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/path_flatten.h"

// More turns than this cannot come from a sensible drawing and would make an unbounded number of
// curves: 128 turns, 512 quarter pieces.
static const f64 max_arc_span = 256 * M_PI;

static void map(const f64 m[6], f64 x, f64 y, f32 *o)
{
    f64 dx, dy;
    mtx_map_point(m, x, y, &dx, &dy);
    o[0] = (f32)dx, o[1] = (f32)dy;
}

// The arc is cut into pieces of at most a quarter turn, each one cubic curve whose control points
// lie on the tangents at distance k = 4/3·r·tan(Δ/4) from the ends.  With `clockwise` the angles
// are negated, so the parameter s runs upwards while the drawn angle φ = −s runs downwards.
int path_arc(path_builder *b, const f64 m[6], f64 cx, f64 cy, f64 r, f64 start, f64 end,
             int clockwise, f64 end_out[2])
{
    f64 sgn = clockwise ? -1.0 : 1.0;
    f64 s0 = sgn * start, s1 = sgn * end;
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(r) || !std::isfinite(s0) ||
        !std::isfinite(s1))
        return err_issue_s(ERR_PATH_BAD_ARC, "not finite"), 0;
    if (s1 < s0)
        s1 += 2 * M_PI * std::ceil((s0 - s1) / (2 * M_PI));
    if (s1 - s0 > max_arc_span)
        return err_issue_s(ERR_PATH_BAD_ARC, "too many turns"), 0;

    f32 p[2];
    map(m, cx + r * std::cos(start), cy + r * std::sin(start), p);
    if (!path_builder_open(b)) {
        if (!path_moveto(b, p[0], p[1]))
            return 0;
    } else {
        const f32 *last = path_builder_points(b) + 2 * (b->points.len - 1);
        if ((last[0] != p[0] || last[1] != p[1]) && !path_lineto(b, p[0], p[1]))
            return 0;
    }
    // The pieces are counted up front and their angles taken from their index: far from zero a
    // quarter turn can be below the angles' precision, and stepping by adding it would stand still.
    f64 span = s1 - s0;
    // (A span a hair over whole quarters, from rounding, gives no extra sliver of a piece.)
    i32 pieces = span > M_PI / 2 ? (i32)std::ceil(span / (M_PI / 2) - 1e-9) : 1;
    for (i32 i = 0;; i++) {
        f64 a = s0 + i * (M_PI / 2), e = i == pieces - 1 ? s1 : a + M_PI / 2;
        f64 fa = sgn * a, fe = sgn * e;
        f64 k = 4.0 / 3.0 * r * std::tan(std::fabs(e - a) / 4);
        f64 ax = cx + r * std::cos(fa), ay = cy + r * std::sin(fa);
        f64 ex = cx + r * std::cos(fe), ey = cy + r * std::sin(fe);
        // d(point)/ds = sgn·(−sin φ, cos φ): the tangent in the direction of travel.
        f32 c1[2], c2[2], q[2];
        map(m, ax - k * sgn * std::sin(fa), ay + k * sgn * std::cos(fa), c1);
        map(m, ex + k * sgn * std::sin(fe), ey - k * sgn * std::cos(fe), c2);
        map(m, ex, ey, q);
        if (!path_curveto(b, c1[0], c1[1], c2[0], c2[1], q[0], q[1]))
            return 0;
        if (i == pieces - 1) {
            if (end_out)
                mtx_map_point(m, ex, ey, &end_out[0], &end_out[1]);
            return 1;
        }
    }
}

// When an append or the finishing of the component fails, the rectangle's points are taken back
// out, so the builder holds no half rectangle (an open sub-path ended before it stays ended).
int path_rect(path_builder *b, const f64 m[6], f64 x, f64 y, f64 w, f64 h)
{
    f32 p[4][2];
    map(m, x, y, p[0]);
    map(m, x + w, y, p[1]);
    map(m, x + w, y + h, p[2]);
    map(m, x, y + h, p[3]);
    if (b->points.len > 1 && !path_end_subpath(b, 1))
        return 0;
    if (!path_moveto(b, p[0][0], p[0][1]))
        return 0;
    for (int i = 1; i < 4; i++)
        if (!path_lineto(b, p[i][0], p[i][1]))
            break;
    if (b->points.len == 4 && path_end_subpath(b, 0))
        return 1;
    b->points.len = 0;
    b->kinds.len = 0;
    return 0;
}

// ---- flattening ----

// The halving and flatness test are the scan converter's as well (path_flatten.h), so a polyline
// made here is the outline the converter fills.
i32 path_flatten_curve(const f32 p[8], f32 flatness, f32 *out, i32 room)
{
    f64 q[8];
    for (int i = 0; i < 8; i++) {
        q[i] = p[i];
        if (!std::isfinite(q[i])) {
            if (room < 1)
                return -1;
            out[0] = p[0], out[1] = p[1];
            return 1;
        }
    }
    i32 n = 0;
    auto add = [&](f64 x, f64 y) -> int {
        if (n < room)
            out[2 * n] = (f32)x, out[2 * n + 1] = (f32)y;
        n++;
        return 1;
    };
    f64 f = path_usable_flatness(flatness);
    auto flat = [f](const f64 *piece) { return path_piece_is_flat(piece, f); };
    path_flatten(q, 0, flat, add);
    return n <= room ? n : -1;
}

// Doubles the output array; frees it and raises out of memory when that fails.
static bool grow(f32 **out, i32 *cap)
{
    f32 *grown = (f32 *)lib_realloc(*out, 16u * (u32)*cap);
    if (!grown) {
        lib_free(*out);
        *out = nullptr;
        return err_no_memory(), false;
    }
    *out = grown;
    *cap *= 2;
    return true;
}

f32 *path_flatten_component(const path_component *c, f32 flatness, i32 *n)
{
    i32 cap = c->point_count + 16, count = 0;
    f32 *out = (f32 *)lib_alloc_or_fail(8u * (u32)cap);
    if (!out)
        return nullptr;
    i32 pi = 0;
    for (i32 k = 0; k < c->kind_count && pi < c->point_count; k++) {
        if (c->kinds[k] == PATH_CURVE && pi + 3 < c->point_count) {
            i32 got;
            while ((got = path_flatten_curve(c->points + 2 * pi, flatness, out + 2 * count,
                                             cap - count)) < 0)
                if (!grow(&out, &cap))
                    return nullptr;
            count += got;
            pi += 3;
        } else {
            if (count == cap && !grow(&out, &cap))
                return nullptr;
            out[2 * count] = c->points[2 * pi], out[2 * count + 1] = c->points[2 * pi + 1];
            count++;
            pi++;
        }
    }
    if (count == cap && !grow(&out, &cap))
        return nullptr;
    if (c->point_count > 0) {
        out[2 * count] = c->points[2 * (c->point_count - 1)];
        out[2 * count + 1] = c->points[2 * (c->point_count - 1) + 1];
        count++;
    }
    *n = count;
    return out;
}
