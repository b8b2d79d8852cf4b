// Strokes: the area a round pen sweeps along a path, built as outlines that the converter fills
// with the nonzero rule.
//
// The outline is made in pen space, where the pen is a circle of radius h = width / 2: the path's
// device points are mapped back by the inverse of the pen matrix, flattened there, offset along
// each segment's normal (the plus side at +o, the minus side at -o, with o = (-dy, dx) h / length),
// joined at the vertices and capped at the ends, and mapped forward into device space point by
// point.  A closed piece gives two loops (the plus loop, and the minus loop run backwards); an
// open piece gives one (start cap, plus side, end cap, minus side backwards).  Where the sides
// fold over themselves or each other the nonzero rule takes the union, so inner joins simply go
// through the vertex.  Dashes are cut in pen space, so their lengths are in the units of the width.
//
// Every pen-space point is finite (the path's points are, and the pen matrix and its inverse are
// checked), and device points are clamped to +-SSC_COORD_LIMIT, so nothing that reaches the edge
// chains overflows an f32.  A component may make at most SSC_MAX_OUTLINE outline points and cross
// at most SSC_MAX_DASH_ENDS dash boundaries, so a hostile width or dash pattern fails with 1305002
// instead of exhausting memory.
#include "pfvra/gob/paint.h"
#include "pfvra/ssc/ssc_private.h"

#include <algorithm>

#define JOIN_ROUND 0
#define JOIN_MITER 1
#define CAP_ROUND 0
#define CAP_BUTT 1
#define CAP_PROJECTED 2

// Kinds of join points on one side of a vertex
#define KIND_ROUND 0
#define KIND_MITER 1
#define KIND_BEVEL 2
#define KIND_INNER 3     // through the vertex
#define KIND_STRAIGHT 4  // nothing

static const f64 near_step = 1.0 / 64;  // pen-space points closer than this in both axes merge
static const i32 max_dash_count = 1 << 16;

// sin and cos of pi / K for every even K from 2 to 40 (index K / 2)
static f64 arc_table[21][2];

void ssc_stroke_tables(void)
{
    for (int k = 2; k <= 40; k += 2) {
        arc_table[k / 2][0] = std::sin(M_PI / k);
        arc_table[k / 2][1] = std::cos(M_PI / k);
    }
    arc_table[1][1] = 0;  // cos(pi / 2), exactly
}

// The larger singular value of a 2 x 2 matrix (a, b, c, d).
static f64 sigma_max(const f64 *m)
{
    f64 q = (m[0] * m[0] + m[1] * m[1] + m[2] * m[2] + m[3] * m[3]) / 2;
    f64 det = m[0] * m[3] - m[1] * m[2];
    f64 r = q * q - det * det;
    return std::sqrt(q + (r > 0 ? std::sqrt(r) : 0));
}

// Width x the pen's larger singular value x the share of the width a join or cap reaches beyond
// the path: half the width, sqrt(1/2) of it at the corners of projected caps, limit / 2 at
// miters.  A miter limit below 1 never mitres, so it counts as 1 and the reach never falls
// below half the width.  Anything that is not finite reaches everywhere.
f64 ssc_stroke_halfwidth(const line_style *ls)
{
    if (!ls)
        return 0;
    f64 f = ls->line_cap == CAP_PROJECTED ? std::sqrt(0.5) : 0.5;
    if (ls->line_join == JOIN_MITER) {
        f64 limit = ls->miter_limit >= 1 ? (f64)ls->miter_limit : 1.0;
        f = std::max(f, limit / 2);
    }
    f64 r = ls->stroke_width * sigma_max(ls->line_matrix) * f;
    if (!(r >= 0))
        return SSC_X_LIMIT;
    return std::min(r, SSC_X_LIMIT);
}

// Checks the dash pattern: finite non-negative lengths and a finite offset.  Returns the number
// of lengths to use: 0 for a solid line, and also for a pattern whose lengths add up to 0 (it
// would never advance).
static i32 dash_count_of(const line_style *ls, f64 *total)
{
    *total = 0;
    if (ls->dash_count < 1)
        return 0;
    if (!ls->dash || ls->dash_count > max_dash_count || !std::isfinite(ls->dash_offset))
        return -1;
    for (i32 i = 0; i < ls->dash_count; i++) {
        if (!(ls->dash[i] >= 0) || !std::isfinite(ls->dash[i]))
            return -1;
        *total += ls->dash[i];
    }
    return *total > 0 ? ls->dash_count : 0;
}

// Sine and cosine of pi / K: the table up to 40, a short series above.
static void arc_step(i32 k, f64 *s, f64 *c)
{
    if (k <= 40) {
        *s = arc_table[k / 2][0];
        *c = arc_table[k / 2][1];
        return;
    }
    f64 x = M_PI / k;
    *s = x * (1 - x * x / 6);
    *c = 1 - x * x / 2;
}

// Bytes the stroke fields of a line style take: the record and room for its dash lengths.
u32 ssc_stroke_bytes(const line_style *ls)
{
    i32 dashes = ls->dash_count > 0 && ls->dash_count <= max_dash_count ? ls->dash_count : 0;
    return (u32)(sizeof(ssc_stroke) + (size_t)dashes * sizeof(f64));
}

// Fills the stroke fields s (ssc_stroke_bytes of room) of converter c from a line style; 0 after
// 1301099 (the pen matrix has no usable inverse) or 1305004 (width, join, cap or dash not usable).
int ssc_stroke_setup(ssc_converter *c, const line_style *ls, ssc_stroke *s)
{
    const f64 *m = ls->line_matrix;
    f64 det = m[0] * m[3] - m[1] * m[2];
    for (int i = 0; i < 4; i++)
        if (!std::isfinite(m[i]))
            return err_fail(SSC_ERR_SINGULAR_PEN);
    if (!std::isfinite(det) || !(std::fabs(det) > 1e-14))
        return err_fail(SSC_ERR_SINGULAR_PEN);
    f64 w = ls->stroke_width, total = 0;
    i32 dashes = dash_count_of(ls, &total);
    if (!(w >= 0) || !std::isfinite(w) || ls->line_join < 0 || ls->line_join > 2 || ls->line_cap < 0 ||
        ls->line_cap > 2 || dashes < 0)
        return err_fail(SSC_ERR_BAD_STYLE);
    s->m[0] = m[0], s->m[1] = m[1], s->m[2] = m[2], s->m[3] = m[3];
    s->inv[0] = m[3] / det, s->inv[1] = -m[1] / det, s->inv[2] = -m[2] / det, s->inv[3] = m[0] / det;
    s->pen_flatness = std::max(c->flatness / sigma_max(m), 1e-5);
    s->width = w;
    s->half_width = w / 2;
    s->reach = ssc_stroke_halfwidth(ls);
    f64 k = std::floor(std::sqrt(w / s->pen_flatness));
    s->arc_steps = k < SSC_MAX_ARC_STEPS ? (i32)k : SSC_MAX_ARC_STEPS;
    s->arc_steps += s->arc_steps & 1;
    if (s->arc_steps == 0)
        s->arc_steps = 2;
    arc_step(s->arc_steps, &s->arc_sin, &s->arc_cos);
    f64 limit = ls->miter_limit >= 1 ? (f64)ls->miter_limit : 1.0;  // below 1 nothing mitres
    s->miter_cos = 1 - 2 / (limit * limit);
    f64 q = 1 - s->pen_flatness / w;  // -inf for width 0
    q = q > std::sqrt(0.5) ? q * q : 0.5000000000000001;
    s->straight_limit = (1 - q) / q;
    s->join = ls->line_join;
    s->cap = ls->line_cap;
    s->dash_count = dashes;
    s->dash = (f64 *)(s + 1);
    for (i32 i = 0; i < dashes; i++)
        s->dash[i] = ls->dash[i];
    if (dashes) {
        // The offset within one period (two sums of the lengths when their count is odd, since the
        // states alternate); a huge or negative offset then costs nothing.
        f64 period = dashes & 1 ? 2 * total : total;
        f64 start = std::fmod((f64)ls->dash_offset, period);
        if (start < 0)
            start += period;
        s->dash_start = start < period ? start : 0;
        s->dash_total = total;
    }
    c->stroke = s;
    c->walker = ssc_stroke_walker;
    return 1;
}

// ---- pen-space polyline -------------------------------------------------------------------

static int pen_add(f64 x, f64 y) { return ssc_add_point(ssc_w.pen, x, y); }

// Stroke flatness test in pen space (tolerance tol, half width h): the offset curves of a piece
// amplify its bend by the half width, so a piece is flat only when its control arms lie close to
// the chord and turn away from it by little, t measuring how far along the arms stay (1 for arms
// on the chord).  Chords shorter than 1/16 in both axes are flat when the arms are that short.
static bool stroke_piece_is_flat(const f64 *p, f64 tol, f64 h)
{
    const f64 small = 1.0 / 16, tiny = 1.0 / 32;
    f64 cx = p[6] - p[0], cy = p[7] - p[1];
    f64 ax = p[2] - p[0], ay = p[3] - p[1], bx = p[4] - p[0], by = p[5] - p[1];
    if (std::fabs(cx) < small && std::fabs(cy) < small)
        return std::fabs(ax) < small && std::fabs(ay) < small && std::fabs(bx) < small && std::fabs(by) < small;
    f64 d = cx * ax + cy * ay, f = cx * bx + cy * by, g = cx * cx + cy * cy;
    f64 c1 = std::fabs(cx * ay - cy * ax), c2 = std::fabs(cx * by - cy * bx);
    if (!(d >= 0 && d <= g && f >= 0 && f <= g))
        return false;
    f64 end = c2 + g - f;
    const bool lead = d + c1 >= tiny;
    if (!lead && end < tiny)
        return true;
    // v below is at most tol (t is at most 1 and h is not negative): arms farther from the chord
    // than tol allows fail without the divisions that give t.
    f64 cm = std::max(c1, c2);
    if (!(g * tol * tol > cm * cm))
        return false;
    f64 t;
    if (lead) {
        t = d / (d + c1);
        if (end >= tiny)
            t = std::min(t, (g - f) / end);
    } else {
        t = (g - f) / end;
    }
    f64 v = tol - (1 - t) * h;
    return v >= 0 && g * v * v > cm * cm;
}

// Builds the component's polyline in pen space in ssc_w.pen: the points (plus the converter's
// offset) mapped by the inverse pen matrix, curves flattened with the stroke test.  drop_last
// leaves out the last segment (the line the builder added to close a sub-path left open); a
// closed piece ends at its first point.
static int pen_polyline(const ssc_converter *c, const path_component *comp, int drop_last, int closed)
{
    const ssc_stroke *s = c->stroke;
    const f64 *iv = s->inv;
    f64 ox = c->offset_x, oy = c->offset_y;
    auto map = [&](i32 i, f64 *out) {
        f64 x = comp->points[2 * i] + ox, y = comp->points[2 * i + 1] + oy;
        out[0] = x * iv[0] + y * iv[2];
        out[1] = x * iv[1] + y * iv[3];
    };
    ssc_w.pen.n = 0;
    i32 nk = comp->kind_count - (drop_last && comp->kind_count > 0);
    i32 at = 0;
    f64 q[8];
    auto flat = [s](const f64 *piece) { return stroke_piece_is_flat(piece, s->pen_flatness, s->half_width); };
    auto add = [](f64 x, f64 y) { return pen_add(x, y); };
    for (i32 k = 0; k < nk; k++) {
        if (comp->kinds[k] != PATH_CURVE) {
            map(at, q);
            if (!pen_add(q[0], q[1]))
                return 0;
            at += 1;
            continue;
        }
        for (int j = 0; j < 4; j++)
            map(at + j, q + 2 * j);
        if (!path_flatten(q, 0, flat, add))
            return 0;
        at += 3;
    }
    map(at, q);
    if (!pen_add(q[0], q[1]))
        return 0;
    const f64 *v = ssc_w.pen.v;
    if (closed && (q[0] != v[0] || q[1] != v[1]))
        return pen_add(v[0], v[1]);
    return 1;
}

static bool near_pen(const f64 *a, const f64 *b)
{
    return std::fabs(a[0] - b[0]) < near_step && std::fabs(a[1] - b[1]) < near_step;
}

// Merges consecutive points closer than 1/64 in both axes, keeping the first and the last point
// exactly (points before the last that lie close to it go instead).  Returns the number of
// points left; 1 when they all lie within one such step of the first.
static i32 clean_pen(ssc_vec<f64> &a)
{
    i32 n = a.n / 2;
    if (n < 2)
        return n;
    f64 *v = a.v;
    i32 kept = 1;
    for (i32 i = 1; i < n - 1; i++)
        if (!near_pen(v + 2 * i, v + 2 * (kept - 1))) {
            v[2 * kept] = v[2 * i];
            v[2 * kept + 1] = v[2 * i + 1];
            kept++;
        }
    const f64 last[2] = {v[2 * n - 2], v[2 * n - 1]};
    while (kept > 1 && near_pen(v + 2 * (kept - 1), last))
        kept--;
    if (kept == 1 && near_pen(v, last)) {
        a.n = 2;
        return 1;
    }
    v[2 * kept] = last[0];
    v[2 * kept + 1] = last[1];
    a.n = 2 * ++kept;
    return kept;
}

// ---- outline points -----------------------------------------------------------------------

// v kept within +-SSC_COORD_LIMIT, a NaN made 0: without branches (a NaN passes std::max and
// std::min unchanged, as their first argument).
static inline f64 clamp_coord(f64 v)
{
    const f64 kept = std::min(std::max(v, -SSC_COORD_LIMIT), SSC_COORD_LIMIT);
    return v == v ? kept : 0;
}

// Appends pen-space point (x, y) to an outline, mapped into device space.
static inline int put(ssc_vec<f64> &a, const ssc_stroke *s, f64 x, f64 y)
{
    if (++ssc_w.outline_points > SSC_MAX_OUTLINE)
        return err_fail(SSC_ERR_TOO_COMPLEX);
    if (!vec_reserve(a, a.n + 2))
        return 0;
    a.v[a.n++] = clamp_coord(x * s->m[0] + y * s->m[2]);
    a.v[a.n++] = clamp_coord(x * s->m[1] + y * s->m[3]);
    return 1;
}

// Appends pen-space points (x0, y0) and (x1, y1) to an outline, mapped into device space: put
// twice, with the count checked and the room made once.
static inline int put2(ssc_vec<f64> &a, const ssc_stroke *s, f64 x0, f64 y0, f64 x1, f64 y1)
{
    if ((ssc_w.outline_points += 2) > SSC_MAX_OUTLINE)
        return err_fail(SSC_ERR_TOO_COMPLEX);
    if (!vec_reserve(a, a.n + 4))
        return 0;
    f64 *o = a.v + a.n;
    o[0] = clamp_coord(x0 * s->m[0] + y0 * s->m[2]);
    o[1] = clamp_coord(x0 * s->m[1] + y0 * s->m[3]);
    o[2] = clamp_coord(x1 * s->m[0] + y1 * s->m[2]);
    o[3] = clamp_coord(x1 * s->m[1] + y1 * s->m[3]);
    a.n += 4;
    return 1;
}

// Turns the offset (x, y) about its vertex by one step of pi / K: plus-side arcs turn one way,
// minus-side arcs the other.
static inline void turn(const ssc_stroke *s, int plus, f64 &x, f64 &y)
{
    f64 c = s->arc_cos, sn = plus ? s->arc_sin : -s->arc_sin;
    f64 nx = x * c + y * sn, ny = y * c - x * sn;
    x = nx;
    y = ny;
}

// Appends `count` points of an arc about v, the first one step on from offset (x, y).
static int arc(ssc_vec<f64> &a, const ssc_stroke *s, const f64 *v, f64 x, f64 y, i32 count, int plus)
{
    for (i32 j = 0; j < count; j++) {
        turn(s, plus, x, y);
        if (!put(a, s, v[0] + x, v[1] + y))
            return 0;
    }
    return 1;
}

// True when nothing within a box (device space) can change what the converter still produces: it
// lies above the sub-scanline being reached (rows only go down), or wholly to one side of the
// horizontal clip.  A closed outline there crosses each scanline an even number of times with
// no net winding, so leaving it out changes no interval that is still sampled.
static bool out_of_reach(const ssc_converter *c, f64 x0, f64 y0, f64 x1, f64 y1)
{
    f64 y_now = (f64)(c->first_sample + c->sample_index) / c->samples;
    if (y1 < y_now)
        return true;
    return c->x_clip && (x0 >= c->x_right || x1 <= c->x_left);
}

// True when no outline of component comp can lie out of the converter's reach: its box widened by
// the stroke's reach (and 1/1024 for rounding) starts at or below the sub-scanline being reached
// and lies strictly inside the horizontal clip.  Outlines that were out of reach would add
// nothing anyway, so a box that is wrong only costs their work.
static bool outlines_reached(const ssc_converter *c, const path_component *comp)
{
    f64 r = c->stroke->reach + 1.0 / 1024, y_now = (f64)(c->first_sample + c->sample_index) / c->samples;
    const path_box &b = comp->box;
    if (!(b.y0 + c->offset_y - r >= y_now))
        return false;
    return !c->x_clip || (b.x0 + c->offset_x - r > c->x_left && b.x1 + c->offset_x + r < c->x_right);
}

// Closes the device outline in ssc_w.poly, removes its tiny steps and cuts it into edge chains,
// unless it lies out of the converter's reach (looked at only when its component's box does not
// settle that it lies within).
static int flush(const ssc_converter *c)
{
    ssc_vec<f64> &a = ssc_w.poly;
    if (!ssc_w.outlines_reached) {
        f64 x0 = SSC_COORD_LIMIT, y0 = SSC_COORD_LIMIT, x1 = -SSC_COORD_LIMIT, y1 = -SSC_COORD_LIMIT;
        for (i32 i = 0; i + 1 < a.n; i += 2) {
            x0 = std::min(x0, a.v[i]), x1 = std::max(x1, a.v[i]);
            y0 = std::min(y0, a.v[i + 1]), y1 = std::max(y1, a.v[i + 1]);
        }
        if (out_of_reach(c, x0, y0, x1, y1)) {
            a.n = 0;
            return 1;
        }
    }
    if (a.n >= 4 && (a.v[a.n - 2] != a.v[0] || a.v[a.n - 1] != a.v[1])) {
        if (!vec_reserve(a, a.n + 2))
            return 0;
        a.v[a.n] = a.v[0];
        a.v[a.n + 1] = a.v[1];
        a.n += 2;
    }
    ssc_remove_tiny_steps(a);
    int ok = a.n >= 6 ? ssc_cut_chains(c->samples) : 1;
    a.n = 0;
    return ok;
}

// A segment's offset to the plus side: its normal scaled to the half width.
struct seg_offset {
    f64 x, y;
};

static inline seg_offset offset_of(const f64 *a, const f64 *b, f64 h)
{
    f64 dx = b[0] - a[0], dy = b[1] - a[1], len = std::sqrt(dx * dx + dy * dy);
    if (!(len > 0))
        return {0, 0};
    return {-dy * h / len, dx * h / len};
}

// How the two sides of vertex v (between p and n) are joined.
struct join_info {
    i32 plus, minus;  // kinds
    i32 steps;        // arc points of a round join
};

// Round joins: the turn as a fraction phi of a half circle (0 straight on, 1/2 a right angle, 1
// a reversal) from t = -u.w and r = |u x w|, by a quadratic fit of atan on each octant.
static i32 round_steps(const ssc_stroke *s, f64 t, f64 r)
{
    const f64 a = 0.34150635095, b = 0.09150635095, eps = 1.0 / 64;
    f64 phi;
    if (t > eps)
        phi = r < t ? (r / t) * (a - b * r / t) : 0.5 - (t / r) * (a - b * t / r);
    else if (t >= -eps)
        phi = 0.5;
    else if (-t < r)
        phi = 0.5 + (-t / r) * (a - b * (-t / r));
    else
        phi = 1 - (r / -t) * (a - b * r / -t);
    i32 n = (i32)std::floor(s->arc_steps * phi + 0.5);
    return n < 1 ? 1 : n;
}

// A miter is drawn when the cosine of the angle between the arms is below M.
static bool mitred(const ssc_stroke *s, f64 dot, f64 lengths2)
{
    f64 m = s->miter_cos;
    if (m >= 0)
        return !(dot >= 0 && dot * dot >= m * m * lengths2);
    return dot < 0 && dot * dot > m * m * lengths2;
}

static join_info join_of(const ssc_stroke *s, const f64 *p, const f64 *v, const f64 *n)
{
    f64 ux = p[0] - v[0], uy = p[1] - v[1], wx = n[0] - v[0], wy = n[1] - v[1];
    f64 dot = ux * wx + uy * wy, cross = uy * wx - ux * wy;
    if (dot < 0 && dot * dot * s->straight_limit > cross * cross)
        return {KIND_STRAIGHT, KIND_STRAIGHT, 0};
    i32 kind = KIND_BEVEL, steps = 0;
    if (s->join == JOIN_ROUND) {
        kind = KIND_ROUND;
        steps = round_steps(s, -dot, std::fabs(cross));
    } else if (s->join == JOIN_MITER && mitred(s, dot, (ux * ux + uy * uy) * (wx * wx + wy * wy))) {
        kind = KIND_MITER;
    }
    // The join goes to the outer side of the turn; the inner side passes through the vertex.
    if (cross > 0)
        return {KIND_INNER, kind, steps};
    return {kind, KIND_INNER, steps};
}

// Appends the join points of one side at vertex v, between the incoming offset oi and the
// outgoing offset oo of that side (their offset points themselves belong to the segments).
static int join_points(ssc_vec<f64> &a, const ssc_stroke *s, i32 kind, i32 steps, int plus, const f64 *v,
                       seg_offset oi, seg_offset oo)
{
    switch (kind) {
    case KIND_ROUND:
        return arc(a, s, v, oi.x, oi.y, steps, plus);
    case KIND_MITER: {
        // The offset lines meet at x with x.oi = x.oo = h^2.
        f64 det = oi.x * oo.y - oi.y * oo.x, h2 = s->half_width * s->half_width;
        if (std::fabs(det) <= 1.0 / 2048)
            return put(a, s, v[0], v[1]);
        return put(a, s, v[0] + h2 * (oo.y - oi.y) / det, v[1] + h2 * (oi.x - oo.x) / det);
    }
    case KIND_INNER:
        return put(a, s, v[0], v[1]);
    default:
        return 1;
    }
}

// Appends a cap at end point v whose side offset o points to where the cap starts: it turns as
// the plus side does to -o.  dir is the outward direction, of length h.
static int cap_points(ssc_vec<f64> &a, const ssc_stroke *s, const f64 *v, seg_offset o, seg_offset dir)
{
    if (s->cap == CAP_ROUND)
        return arc(a, s, v, o.x, o.y, s->arc_steps - 1, 1);
    if (s->cap == CAP_PROJECTED)
        return put(a, s, v[0] + o.x + dir.x, v[1] + o.y + dir.y) && put(a, s, v[0] - o.x + dir.x, v[1] - o.y + dir.y);
    return 1;
}

// A piece of one point: a disc of the pen's shape with round caps, nothing otherwise.
static int stroke_dot(const ssc_converter *c, const f64 *v)
{
    const ssc_stroke *s = c->stroke;
    if (s->cap != CAP_ROUND)
        return 1;
    ssc_w.poly.n = 0;
    if (!put(ssc_w.poly, s, v[0] + s->half_width, v[1]) ||
        !arc(ssc_w.poly, s, v, s->half_width, 0, 2 * s->arc_steps - 1, 1))
        return 0;
    return flush(c);
}

// Appends the side kept in ssc_w.side to ssc_w.poly backwards.
static int append_side_backwards(void)
{
    ssc_vec<f64> &a = ssc_w.poly, &b = ssc_w.side;
    if (!vec_reserve(a, (i64)a.n + b.n))
        return 0;
    for (i32 i = b.n - 2; i >= 0; i -= 2) {
        a.v[a.n++] = b.v[i];
        a.v[a.n++] = b.v[i + 1];
    }
    return 1;
}

// Both sides of segment a-b (offset o) with the joins at b toward the next segment (offset on).
static int sides(const ssc_stroke *s, const f64 *a, const f64 *b, seg_offset o, const join_info *j, seg_offset on)
{
    ssc_vec<f64> &plus = ssc_w.poly, &minus = ssc_w.side;
    if (!put2(plus, s, a[0] + o.x, a[1] + o.y, b[0] + o.x, b[1] + o.y) ||
        !put2(minus, s, a[0] - o.x, a[1] - o.y, b[0] - o.x, b[1] - o.y))
        return 0;
    // Most vertices of a flattened curve go straight on: no join points, and no calls for them.
    if (!j || (j->plus == KIND_STRAIGHT && j->minus == KIND_STRAIGHT))
        return 1;
    return join_points(plus, s, j->plus, j->steps, 1, b, o, on) &&
           join_points(minus, s, j->minus, j->steps, 0, b, {-o.x, -o.y}, {-on.x, -on.y});
}

// A closed piece of m >= 2 distinct points (the closing segment from the last back to the first
// is implied): the plus loop and the minus loop backwards, each joined at every vertex.
static int stroke_closed(const ssc_converter *c, const f64 *v, i32 m)
{
    const ssc_stroke *s = c->stroke;
    ssc_w.poly.n = 0;
    ssc_w.side.n = 0;
    // Vertices i, i + 1 and i + 2 round the loop, stepped on without a division.
    const f64 *a = v, *b = v + 2 * (1 % m), *n = v + 2 * (2 % m), *end = v + 2 * m;
    seg_offset o = offset_of(a, b, s->half_width);
    for (i32 i = 0; i < m; i++) {
        seg_offset on = offset_of(b, n, s->half_width);
        join_info j = join_of(s, a, b, n);
        if (!sides(s, a, b, o, &j, on))
            return 0;
        o = on;
        a = b, b = n;
        n = n + 2 == end ? v : n + 2;
    }
    if (!flush(c) || !append_side_backwards())
        return 0;
    return flush(c);
}

// An open piece of m >= 2 points: start cap, plus side, end cap, minus side backwards.
static int stroke_open(const ssc_converter *c, const f64 *v, i32 m)
{
    const ssc_stroke *s = c->stroke;
    f64 h = s->half_width;
    ssc_w.poly.n = 0;
    ssc_w.side.n = 0;
    seg_offset o = offset_of(v, v + 2, h);
    // outward at the start: back along the first segment (the offset turned a quarter)
    if (!put(ssc_w.poly, s, v[0] - o.x, v[1] - o.y) || !cap_points(ssc_w.poly, s, v, {-o.x, -o.y}, {-o.y, o.x}))
        return 0;
    for (i32 i = 0; i + 1 < m; i++) {
        const f64 *a = v + 2 * i, *b = a + 2;
        if (i + 2 < m) {
            seg_offset on = offset_of(b, b + 2, h);
            join_info j = join_of(s, a, b, b + 2);
            if (!sides(s, a, b, o, &j, on))
                return 0;
            o = on;
        } else if (!sides(s, a, b, o, nullptr, o)) {
            return 0;
        }
    }
    const f64 *e = v + 2 * (m - 1);
    if (!cap_points(ssc_w.poly, s, e, o, {o.y, -o.x}) || !append_side_backwards())
        return 0;
    return flush(c);
}

static int stroke_piece(const ssc_converter *c, const f64 *v, i32 m, int closed)
{
    if (m < 1)
        return 1;
    if (m == 1)
        return stroke_dot(c, v);
    return closed ? stroke_closed(c, v, m) : stroke_open(c, v, m);
}

// ---- dashes -------------------------------------------------------------------------------

static int piece_add(f64 x, f64 y) { return ssc_add_point(ssc_w.piece, x, y); }

// Strokes the dash in ssc_w.piece unless the dash with its reach lies out of the converter's
// reach, which spares the outline of every dash off the page (looked at only when its
// component's box does not settle that it lies within).
static int stroke_dash(const ssc_converter *c)
{
    const ssc_stroke *s = c->stroke;
    const ssc_vec<f64> &d = ssc_w.piece;
    if (!ssc_w.outlines_reached) {
        f64 x0 = SSC_COORD_LIMIT, y0 = SSC_COORD_LIMIT, x1 = -SSC_COORD_LIMIT, y1 = -SSC_COORD_LIMIT;
        for (i32 i = 0; i + 1 < d.n; i += 2) {
            f64 x = d.v[i] * s->m[0] + d.v[i + 1] * s->m[2], y = d.v[i] * s->m[1] + d.v[i + 1] * s->m[3];
            x0 = std::min(x0, x), x1 = std::max(x1, x);
            y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        if (out_of_reach(c, x0 - s->reach, y0 - s->reach, x1 + s->reach, y1 + s->reach)) {
            ssc_w.piece.n = 0;
            return 1;
        }
    }
    i32 m = clean_pen(ssc_w.piece);
    int ok = stroke_piece(c, ssc_w.piece.v, m, 0);
    ssc_w.piece.n = 0;
    return ok;
}

// Cuts the pen-space polyline (m points, a closed one ending at its first point) into dashes and
// strokes each as an open piece.  d is the distance to the next dash boundary; at a boundary an
// on-dash ends (and is stroked) or an off-gap ends (and a dash begins).
static int dash_walk(const ssc_converter *c, i32 m)
{
    const ssc_stroke *s = c->stroke;
    const f64 *v = ssc_w.pen.v;
    i32 n = s->dash_count, cursor = 0;
    // A pattern that would cut the polyline into more pieces than the limit is refused before
    // any work (a period too short for the length, or one that no longer advances the position).
    f64 length = 0;
    for (i32 i = 0; i + 1 < m; i++)
        length += std::hypot(v[2 * i + 2] - v[2 * i], v[2 * i + 3] - v[2 * i + 1]);
    if (!((length / s->dash_total + 2) * n <= SSC_MAX_DASH_ENDS))
        return err_fail(SSC_ERR_TOO_COMPLEX);
    int on = 0;
    f64 d = -s->dash_start;
    while (d < 0) {
        d += s->dash[cursor];
        cursor = (cursor + 1) % n;
        on = !on;
    }
    i64 boundaries = 0;
    ssc_w.piece.n = 0;
    if (on && !piece_add(v[0], v[1]))
        return 0;
    auto boundary = [&](f64 x, f64 y) -> int {
        if (++boundaries > SSC_MAX_DASH_ENDS)
            return err_fail(SSC_ERR_TOO_COMPLEX);
        if (!piece_add(x, y))
            return 0;
        if (on && !stroke_dash(c))
            return 0;
        on = !on;
        d = s->dash[cursor];
        cursor = (cursor + 1) % n;
        return 1;
    };
    while (d <= 0)
        if (!boundary(v[0], v[1]))
            return 0;
    for (i32 i = 0; i + 1 < m; i++) {
        const f64 *a = v + 2 * i, *b = a + 2;
        f64 dx = b[0] - a[0], dy = b[1] - a[1], len = std::sqrt(dx * dx + dy * dy), pos = 0;
        while (d <= len - pos) {
            pos += d;
            f64 t = len > 1.0 / 32 ? pos / len : 0;
            if (!boundary(a[0] + dx * t, a[1] + dy * t))
                return 0;
        }
        d -= len - pos;
        if (on && !piece_add(b[0], b[1]))
            return 0;
    }
    return on && ssc_w.piece.n ? stroke_dash(c) : 1;
}

// The walker of stroke converters: one component's outlines go to ssc_w.fresh as edge chains.
// A component left open (mark 1) is stroked with caps, without the line the builder added to
// close it; any other is closed and joined all round.
int ssc_stroke_walker(ssc_converter *c, const path_component *comp)
{
    if (!ssc_check_component(comp))
        return 0;
    int closed = comp->mark != 1;
    ssc_w.outlines_reached = outlines_reached(c, comp);
    if (!pen_polyline(c, comp, !closed && comp->closing_line_added, closed))
        return 0;
    i32 m = clean_pen(ssc_w.pen);
    if (c->stroke->dash_count)
        return dash_walk(c, m);
    if (closed && m > 1)
        m--;  // the last point repeats the first
    return stroke_piece(c, ssc_w.pen.v, m, closed);
}
