// The blend interpolator (see bi.h).
//
// A part's line runs from (ax, ay) to (bx, by); the parameter of a point p is the projection
// ((p - a) . (b - a)) / D with D = |b - a|^2, 0 at the start, 1 at the end.  Pixel centres lie at
// x + 0.5 and y + 0.5.  Values are start + clamp(t, 0, 1) x (end - start).
#include "pfvra/bi/bi.h"

#include <cmath>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

// Below this |bx - ax| a line is treated as running along y: the per-pixel step would divide by it.
static const f64 flat_x = 1e-9;

static void setup_part(bi_part *p, i32 first, i32 count, const f32 *start, const f32 *end,
                       const f32 line[4], i32 left, i32 right, f32 tolerance, i32 row)
{
    p->first = first;
    p->count = count;
    for (i32 i = 0; i < count; i++) {
        p->start[i] = start[i];
        p->end[i] = end[i];
        p->delta[i] = end[i] - start[i];
    }
    f64 ax = line[0], ay = line[1], dx = (f64)line[2] - ax, dy = (f64)line[3] - ay;
    f64 d = dx * dx + dy * dy;
    if (!(d > 1e-16) || !std::isfinite(d)) {
        // A line of no length (or not a number) holds the start values above its row and the
        // end values from it on.
        f64 boundary = std::floor((ay + (f64)line[3] + 1) / 2);
        if (!std::isfinite(boundary)) boundary = (f64)row + 1;
        f64 counter = std::fmax(-2e9, std::fmin(2e9, (f64)row - boundary));
        p->mode = BI_DEGENERATE;
        p->counter = (i32)counter;
        return;
    }
    f64 m = 0;
    for (i32 i = 0; i < count; i++) m = std::fmax(m, std::fabs((f64)p->delta[i]));
    p->row_step = dy / d;
    if (d * tolerance > m * std::fabs(dx) * (f64)(right - left) || std::fabs(dx) < flat_x) {
        p->mode = BI_PER_ROW;
        p->param = (dx * ((left + right) / 2.0 - ax) + dy * (row + 0.5 - ay)) / d;
        return;
    }
    p->mode = BI_VARYING;
    p->pixel_step = dx / d;
    p->pixels_per_unit = d / dx;
    p->param = (row + 0.5 - ay) * dy / d + (0.5 - ax) * dx / d;
}

static bool same_line(const f32 a[4], const f32 b[4])
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

bi_state *bi_init(const f32 *colour_start, const f32 *colour_end, const f32 colour_line[4],
                  const f32 *opacity_start, const f32 *opacity_end, const f32 opacity_line[4],
                  i32 span_left, i32 span_right, f32 tolerance, i32 scanline)
{
    bi_state *b = (bi_state *)lib_calloc_or_fail(1, sizeof(bi_state));
    if (!b) return nullptr;
    if (colour_start)
        setup_part(&b->colour, 0, 3, colour_start, colour_end, colour_line, span_left, span_right,
                   tolerance, scanline);
    if (opacity_start)
        setup_part(&b->opacity, 3, 1, opacity_start, opacity_end, opacity_line, span_left,
                   span_right, tolerance, scanline);
    b->mode_word = b->colour.mode + 8 * b->opacity.mode;
    if (colour_start && opacity_start && b->colour.mode == b->opacity.mode &&
        same_line(colour_line, opacity_line)) {
        bi_part *c = &b->colour;
        c->start[3] = b->opacity.start[0];
        c->end[3] = b->opacity.end[0];
        c->delta[3] = b->opacity.delta[0];
        c->count = 4;
        b->opacity = bi_part{};
        b->mode_word = c->mode + 8 * c->mode + BI_SHARED;
    }
    return b;
}

void bi_free(bi_state *b)
{
    lib_free(b);
}

static void values_at(const bi_part *p, f64 t, f32 *v)
{
    if (t <= 0) t = 0;
    if (t >= 1) t = 1;
    for (i32 i = 0; i < p->count; i++)
        v[p->first + i] = (f32)(p->start[i] + t * p->delta[i]);
}

// The breakpoints of one part over [x, r); the number of segments.
static i32 part_points(const bi_part *p, bi_breakpoint *out, i32 x, i32 r)
{
    if (p->mode == BI_DEGENERATE || p->mode == BI_PER_ROW) {
        f64 t = p->mode == BI_PER_ROW ? p->param : (p->counter < 0 ? 0.0 : 1.0);
        values_at(p, t, out[0].v);
        values_at(p, t, out[1].v);
        out[0].x = x;
        out[1].x = r;
        return 1;
    }
    // Varying: cut where t reaches 0 and where it reaches 1, whichever fall inside the span.
    f64 c0 = std::floor(0.5 - p->param * p->pixels_per_unit);
    f64 c1 = std::floor((1 - p->param) * p->pixels_per_unit + 0.5);
    if (c0 > c1) std::swap(c0, c1);
    i32 cuts[4], n = 0;
    cuts[n++] = x;
    if (c0 > x && c0 < r) cuts[n++] = (i32)c0;
    if (c1 > x && c1 < r && (n == 1 || (i32)c1 > cuts[n - 1])) cuts[n++] = (i32)c1;
    cuts[n] = r;
    // Each piece starts with its value at its first pixel: a piece wholly before the start or
    // past the end holds the bound exactly, so the ramp next to it ends on the bound.
    for (i32 i = 0; i < n; i++) {
        f64 ta = p->param + cuts[i] * p->pixel_step;
        f64 tb = p->param + (cuts[i + 1] - 1) * p->pixel_step;
        f64 t = ta;
        if (ta <= 0 && tb <= 0) t = 0;
        if (ta >= 1 && tb >= 1) t = 1;
        values_at(p, t, out[i].v);
        out[i].x = cuts[i];
    }
    values_at(p, p->param + (r - 1) * p->pixel_step, out[n].v);
    out[n].x = r;
    return n;
}

// The value of channel c of a breakpoint list at pixel x.
static f32 value_at(const bi_breakpoint *pts, i32 segs, i32 c, i32 x)
{
    i32 i = 0;
    while (i < segs - 1 && x >= pts[i + 1].x) i++;
    f64 span = pts[i + 1].x - pts[i].x;
    f64 f = span > 0 ? (x - pts[i].x) / span : 0;
    return (f32)(pts[i].v[c] + f * (pts[i + 1].v[c] - pts[i].v[c]));
}

// Both parts varying on different lines: the union of the two lists' breakpoints, each list's
// channels interpolated at the other's.
static i32 merge_points(const bi_state *b, bi_breakpoint *out, i32 x, i32 r)
{
    bi_breakpoint c[4], o[4];
    i32 nc = part_points(&b->colour, c, x, r);
    i32 no = part_points(&b->opacity, o, x, r);
    i32 i = 0, j = 0, n = 0;
    while (i <= nc || j <= no) {
        i32 px = i > nc ? o[j].x : j > no ? c[i].x : std::min(c[i].x, o[j].x);
        bi_breakpoint *q = &out[n++];
        q->x = px;
        for (i32 k = 0; k < 3; k++) q->v[k] = (i <= nc && c[i].x == px) ? c[i].v[k] : value_at(c, nc, k, px);
        q->v[3] = (j <= no && o[j].x == px) ? o[j].v[3] : value_at(o, no, 3, px);
        if (i <= nc && c[i].x == px) i++;
        if (j <= no && o[j].x == px) j++;
    }
    return n - 1;
}

i32 bi_interp(bi_state *b, bi_breakpoint *out, i32 x, i32 width)
{
    if (width <= 0) return 0;
    i32 r = x + width;
    switch (b->mode_word) {
    case 1: case 2: case 4: case 73: case 82: case 100:
        return part_points(&b->colour, out, x, r);
    case 8: case 16: case 32:
        return part_points(&b->opacity, out, x, r);
    case 9: case 10: case 12: case 18: case 20: {
        // Constant opacity: copied into every breakpoint of the colour part.
        f32 v[4];
        part_points(&b->opacity, out, x, r);
        v[3] = out[0].v[3];
        i32 n = part_points(&b->colour, out, x, r);
        for (i32 i = 0; i <= n; i++) out[i].v[3] = v[3];
        return n;
    }
    case 17: case 33: case 34: {
        f32 v[4];
        part_points(&b->colour, out, x, r);
        v[0] = out[0].v[0], v[1] = out[0].v[1], v[2] = out[0].v[2];
        i32 n = part_points(&b->opacity, out, x, r);
        for (i32 i = 0; i <= n; i++) out[i].v[0] = v[0], out[i].v[1] = v[1], out[i].v[2] = v[2];
        return n;
    }
    case 36:
        return merge_points(b, out, x, r);
    default:
        return 0;
    }
}

static void next_part(bi_part *p)
{
    if (p->mode == BI_DEGENERATE) p->counter++;
    else if (p->mode != BI_ABSENT) p->param += p->row_step;
}

void bi_next(bi_state *b)
{
    next_part(&b->colour);
    next_part(&b->opacity);
}
