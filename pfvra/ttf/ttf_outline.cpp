// Outlines and the drawing slots: which matrices can be hinted, a glyph's final points in device
// pixels (vertical origin, quarter turns and mirrors undone), the path made from them, and the
// metric, path, bitmap, sorted-path and coverage slots of the driver.
//
// Hinting works at whole pixels per em on an axis-aligned matrix; other matrices are drawn
// unhinted, or, for measuring, hinted at 400 pixels per em and mapped down.  When the control
// value program fails the glyph is loaded again unhinted at the caller's matrix.
#include <cmath>

#include "pfvra/fh/fh.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/ttf/ttf_private.h"

// The scale at which outlines are measured when their matrix cannot be hinted.
static const f64 measure_matrix[4] = {400, 0, 0, 400};

static bool uniform(const f64 m[4]) { return m[0] == m[3] && m[1] == m[2]; }

int ttf_hint_matrix(const f64 m[4], f64 out[4], int *swap, int *mirror_x, int *mirror_y, u16 mac_style)
{
    f64 r[4];
    for (int i = 0; i < 4; i++)
        r[i] = round(m[i]);
    f64 sx, sy;
    if (r[0] != 0 || r[3] != 0) {
        if (r[1] != 0 || r[2] != 0)
            return 0;
        *swap = 0, *mirror_x = r[0] < 0, *mirror_y = r[3] < 0;
        sx = fabs(r[0]), sy = fabs(r[3]);
    } else {
        *swap = 1, *mirror_x = r[2] < 0, *mirror_y = r[1] < 0;
        sx = fabs(r[1]), sy = fabs(r[2]);
    }
    // A size that rounds to nothing has no pixel grid to fit.
    if (sx > 400 || sy > 400 || sx == 0 || sy == 0)
        return 0;
    if (mac_style & 2) {
        if (fabs(sx - sy) > 0.03 * sx)
            return 0;
        sy = sx;
    }
    out[0] = sx, out[1] = 0, out[2] = 0, out[3] = sy;
    return 1;
}

// ---- Points to path ----

// Each contour becomes one closed component, written straight into its block: lines between
// on-curve points, and for every off-curve control q between p0 and p1 (p1 the next on-curve
// point or the midpoint of q and the next control) the cubic with controls p0 + 2/3 (q - p0) and
// p1 + 2/3 (q - p1).  The walk starts at the first point when it is on the curve, else at the last
// when that is, else at the midpoint of both; a line back to the start closes the component when
// its last point lies elsewhere.  Contours of one point are left out.
namespace {

// The box is kept here, not in the component, so that it stays in registers while points are
// written through `out`.
struct component_writer {
    f32 *out;
    u8 *kind;
    path_box b;
    void point(f64 x, f64 y)
    {
        f32 fx = (f32)x, fy = (f32)y;
        b.x0 = fx < b.x0 ? fx : b.x0, b.y0 = fy < b.y0 ? fy : b.y0;
        b.x1 = fx > b.x1 ? fx : b.x1, b.y1 = fy > b.y1 ? fy : b.y1;
        *out++ = fx;
        *out++ = fy;
    }
    void line(f64 x, f64 y)
    {
        *kind++ = PATH_LINE;
        point(x, y);
    }
    void curve(f64 x0, f64 y0, f64 qx, f64 qy, f64 x1, f64 y1)
    {
        *kind++ = PATH_CURVE;
        point(x0 + 2.0 / 3.0 * (qx - x0), y0 + 2.0 / 3.0 * (qy - y0));
        point(x1 + 2.0 / 3.0 * (qx - x1), y1 + 2.0 / 3.0 * (qy - y1));
        point(x1, y1);
    }
};

path_component *contour_component(const ttf_point *p, i32 s, i32 e)
{
    auto on = [&](i32 i) { return (p[i].flags & TTF_POINT_ON_CURVE) != 0; };
    i32 off = 0;
    for (i32 i = s; i <= e; i++)
        off += !on(i);
    // At most a line per on-curve point, a curve per control and the closing line.
    i32 n = e - s + 1;
    path_component *c = path_component_new(n + 1, 2 + (n - off) + 3 * off);
    if (!c)
        return nullptr;
    f64 sx, sy;
    i32 from = s, to = e;   // the points walked after the start
    if (on(s)) {
        sx = p[s].x, sy = p[s].y, from = s + 1;
    } else if (on(e)) {
        sx = p[e].x, sy = p[e].y, to = e - 1;
    } else {
        sx = (p[s].x + p[e].x) / 2, sy = (p[s].y + p[e].y) / 2;
    }
    component_writer w = {c->points, c->kinds, path_box{(f32)sx, (f32)sy, (f32)sx, (f32)sy}};
    w.point(sx, sy);
    f64 x0 = sx, y0 = sy, qx = 0, qy = 0;   // the last on-curve point; the pending control
    bool control = false;
    for (i32 i = from; i <= to; i++) {
        f64 x = p[i].x, y = p[i].y;
        if (on(i)) {
            if (control)
                w.curve(x0, y0, qx, qy, x, y);
            else
                w.line(x, y);
            x0 = x, y0 = y, control = false;
            continue;
        }
        if (control) {
            f64 mx = (qx + x) / 2, my = (qy + y) / 2;
            w.curve(x0, y0, qx, qy, mx, my);
            x0 = mx, y0 = my;
        }
        qx = x, qy = y, control = true;
    }
    if (control)
        w.curve(x0, y0, qx, qy, sx, sy);
    const f32 *last = w.out - 2;
    if (last[0] != c->points[0] || last[1] != c->points[1]) {
        w.line(sx, sy);
        c->closing_line_added = 1;
    }
    c->box = w.b;
    c->kind_count = (i32)(w.kind - c->kinds);
    c->point_count = (i32)(w.out - c->points) / 2;
    return c;
}

}  // namespace

path *ttf_points_to_path(const ttf_point_list *list)
{
    const ttf_point *p = list->points;
    // Room for every contour; the count shrinks to the components made (one-point contours are
    // left out) and stays a true count at every step, so a failure releases just those made.
    path *out = path_new(list->contours > 0 ? list->contours : 0);
    if (!out)
        return err_issue(ERR_TTF_PATH), nullptr;
    i32 room = out->count;
    out->count = 0;
    for (i32 s = 0, i = 0; i < list->count; i++) {
        if (!(p[i].flags & TTF_POINT_CONTOUR_END))
            continue;
        if (i > s) {
            path_component *c = out->count < room ? contour_component(p, s, i) : nullptr;
            if (!c) {
                path_release(out);
                return err_issue(ERR_TTF_PATH), nullptr;
            }
            out->components[out->count++] = c;
        }
        s = i + 1;
    }
    return out;
}

// ---- A glyph's final points ----

namespace {

// What a glyph request decided: the matrix the points were loaded at and how.
struct loaded {
    const f64 *matrix;   // the loading matrix
    f64 hint_matrix[4];
    int hinted;          // the instructions ran
    int swap, mirror_x, mirror_y;
    int hintable;        // the caller's matrix passed the tests (outlines for the cache)
    i32 mode;
};

// The vertical writing origin of a glyph in font units.
void vertical_origin(const ttf_font *f, i32 glyph, f64 *ox, f64 *oy)
{
    *ox = f->advance_widths[glyph] / 2.0;
    *oy = f->advance_heights ? (f64)f->y_max[glyph] + f->top_side_bearings[glyph] : (f64)f->ascender;
}

void shift_vertical(const ttf_font *f, i32 glyph, const loaded &l)
{
    f64 ox, oy, dx, dy;
    vertical_origin(f, glyph, &ox, &oy);
    const f64 *m = l.matrix;
    f64 upem = f->units_per_em;
    if (l.hinted) {
        dx = floor(ox * m[0] / upem + 0.5);
        dy = floor(oy * m[3] / upem + 0.5);
    } else {
        dx = (ox * m[0] + oy * m[2]) / upem;
        dy = (ox * m[1] + oy * m[3]) / upem;
    }
    ttf_point_list *list = f->points;
    for (i32 i = 0; i < list->count; i++)
        list->points[i].x -= dx, list->points[i].y -= dy;
}

void turn_back(const ttf_font *f, const loaded &l)
{
    ttf_point_list *list = f->points;
    for (i32 i = 0; i < list->count; i++) {
        ttf_point &p = list->points[i];
        if (l.swap) {
            f64 t = p.x;
            p.x = p.y, p.y = t;
        }
        if (l.mirror_x)
            p.x = -p.x;
        if (l.mirror_y)
            p.y = -p.y;
    }
}

// Loads a glyph's points into f->points in device pixels.  `hint` asks for hinting; `measure`
// is the metrics slot's rule: a matrix that cannot be hinted is hinted at 400 pixels per em.
int glyph_points(ttf_font *f, i32 glyph, const f64 m[4], int horizontal, const f32 request[3], int hint,
                 int measure, loaded *l)
{
    *l = loaded{};
    l->hintable = hint && (!measure || !f->tricky || uniform(m)) &&
                  ttf_hint_matrix(m, l->hint_matrix, &l->swap, &l->mirror_x, &l->mirror_y, f->mac_style);
    l->matrix = l->hintable ? l->hint_matrix : measure ? measure_matrix : m;
    int want = l->hintable || measure;
    if (!ttf_load_glyph(f, glyph, l->matrix, want, request, &l->hinted))
        return 0;
    if (want && !l->hinted) {
        l->matrix = m;
        l->swap = l->mirror_x = l->mirror_y = 0;
        if (!ttf_load_glyph(f, glyph, m, 0, request, &l->hinted))
            return 0;
    }
    l->mode = l->hinted ? ttf_scan_mode(&f->hint) : 5;
    if (!horizontal)
        shift_vertical(f, glyph, *l);
    if (l->hinted && l->matrix == measure_matrix) {
        ttf_point *p = f->points->points;
        for (i32 i = 0; i < f->points->count; i++) {
            f64 x = p[i].x * 0.0025, y = p[i].y * 0.0025;
            p[i].x = x * m[0] + y * m[2];
            p[i].y = x * m[1] + y * m[3];
        }
    }
    if (l->hinted && l->hintable)
        turn_back(f, *l);
    return 1;
}

path *outline(ttf_font *f, i32 glyph, const f64 m[4], int horizontal, const f32 request[3], int hint, i32 *mode)
{
    loaded l;
    if (!glyph_points(f, glyph, m, horizontal, request, hint, 0, &l))
        return nullptr;
    *mode = l.mode;
    return ttf_points_to_path(f->points);
}

}  // namespace

// ---- Slots ----

int ttf_char_metrics(f32 out[6], path **out_path, i32 *out_mode, fh_font *font, fh_glyph handle, const f64 m[4],
                     int horizontal, const f32 request[3])
{
    ttf_font *f = ttf_of(font);
    i32 glyph = ttf_substitute(f, ttf_glyph_index(f, handle), horizontal);
    ttf_glyph_header h;
    u32 length;
    if (!ttf_read_glyph(f, glyph, &h, &length))
        return 0;
    f64 upem = f->units_per_em, ox = 0, oy = 0;
    if (!horizontal)
        vertical_origin(f, glyph, &ox, &oy);
    f64 lsb = f->left_side_bearings[glyph], x1 = lsb + h.x_max - h.x_min;
    f64 lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    auto widen = [&](f64 x, f64 y) {
        lo[0] = fmin(lo[0], x), lo[1] = fmin(lo[1], y);
        hi[0] = fmax(hi[0], x), hi[1] = fmax(hi[1], y);
    };
    for (int k = 0; k < 4; k++) {
        f64 x = ((k & 1 ? x1 : lsb) - ox) / upem, y = ((k & 2 ? h.y_max : h.y_min) - oy) / upem;
        widen(x * m[0] + y * m[2], x * m[1] + y * m[3]);
    }
    loaded l;
    if (!glyph_points(f, glyph, m, horizontal, request, 1, 1, &l))
        return 0;
    *out_mode = l.mode;
    for (i32 i = 0; i < f->points->count; i++)
        widen(f->points->points[i].x, f->points->points[i].y);
    if (l.hintable && !(*out_path = ttf_points_to_path(f->points)))
        return 0;
    if (horizontal) {
        f64 a = f->advance_widths[glyph] / upem;
        out[0] = (f32)(a * m[0]), out[1] = (f32)(a * m[1]);
    } else {
        f64 u = f->advance_heights ? f->advance_heights[glyph] / upem : 1.0;
        out[0] = (f32)(-u * m[2]), out[1] = (f32)(-u * m[3]);
    }
    out[2] = (f32)lo[0], out[3] = (f32)lo[1], out[4] = (f32)hi[0], out[5] = (f32)hi[1];
    return 1;
}

i32 *ttf_raw_metrics(fh_font *font, fh_glyph handle, int horizontal)
{
    ttf_font *f = ttf_of(font);
    i32 glyph = ttf_substitute(f, ttf_glyph_index(f, handle), horizontal);
    ttf_glyph_header h;
    u32 length;
    if (!ttf_read_glyph(f, glyph, &h, &length))
        return nullptr;
    i32 *r = (i32 *)lib_alloc_or_fail(7 * sizeof(i32));
    if (!r)
        return nullptr;
    bool vertical = f->advance_heights != nullptr;
    i32 lsb = f->left_side_bearings[glyph];
    r[0] = f->advance_widths[glyph];
    r[1] = vertical ? f->advance_heights[glyph] : f->units_per_em;
    r[2] = vertical ? f->top_side_bearings[glyph] : f->ascender - h.y_max;
    r[3] = lsb;
    r[4] = lsb + h.x_max - h.x_min;
    r[5] = h.y_min;
    r[6] = h.y_max;
    return r;
}

path *ttf_glyph_path(fh_font *font, fh_glyph handle, const f64 m[4], int horizontal, const f32 request[3],
                     int unhinted)
{
    ttf_font *f = ttf_of(font);
    i32 mode;
    return outline(f, ttf_substitute(f, ttf_glyph_index(f, handle), horizontal), m, horizontal, request, !unhinted,
                   &mode);
}

// The outline a drawing slot works from: the hinted outline made before when hinting is asked and
// one is given, else a new one.  The reuse path's reference is the call's either way.
static path *drawing_outline(ttf_font *f, path *reuse, fh_glyph handle, const f64 m[4], int horizontal,
                             const f32 request[3], int hint, i32 *mode)
{
    if (hint && reuse)
        return reuse;
    path_release(reuse);
    return outline(f, ttf_substitute(f, ttf_glyph_index(f, handle), horizontal), m, horizontal, request, hint, mode);
}

ssc_bitmap *ttf_glyph_bitmap(fh_font *font, path *reuse, fh_glyph handle, const f64 m[4], int horizontal,
                             const f32 request[3], i32 fill_kind, const line_style *style, i32 mode)
{
    ttf_font *f = ttf_of(font);
    const fh_raster_ops *ro = fh_get_raster_ops();
    if (!ro->to_bitmap)
        return path_release(reuse), err_issue(ERR_FH_NO_RASTERS), nullptr;
    int hint = fill_kind != SSC_STROKED && !(f->tricky && !uniform(m));
    path *p = drawing_outline(f, reuse, handle, m, horizontal, request, hint, &mode);
    if (!p)
        return nullptr;
    ssc_bitmap *r = ro->to_bitmap(p, fill_kind, style, mode, fh_flatness(m), 0.0078);
    path_release(p);
    return r;
}

ssc_sorted_entry *ttf_glyph_sorted_path(i32 *out_mode, fh_font *font, path *reuse, fh_glyph handle, const f64 m[4],
                                        int horizontal, const f32 request[3], const line_style *style, int unhinted)
{
    ttf_font *f = ttf_of(font);
    const fh_raster_ops *ro = fh_get_raster_ops();
    bool stroke = style && style->draw_style == SSC_STROKED;
    if (stroke && !ro->stroke_halfwidth)
        return path_release(reuse), err_issue(ERR_FH_NO_RASTERS), nullptr;
    int hint = !unhinted && !(f->tricky && !uniform(m));
    path *p = drawing_outline(f, reuse, handle, m, horizontal, request, hint, out_mode);
    if (!p)
        return nullptr;
    ssc_sorted_entry *s = ssc_sort_path(p, stroke ? ro->stroke_halfwidth(style) : 0, nullptr);
    path_release(p);
    return s;
}

ssc_bitmap *ttf_glyph_alpha(fh_font *font, fh_glyph handle, const f64 m[4], int horizontal, i32 arg, i32 fill_kind,
                            const line_style *style)
{
    ttf_font *f = ttf_of(font);
    const fh_raster_ops *ro = fh_get_raster_ops();
    if (!ro->to_alphamap)
        return err_issue(ERR_FH_NO_RASTERS), nullptr;
    i32 mode;
    path *p = outline(f, ttf_substitute(f, ttf_glyph_index(f, handle), horizontal), m, horizontal, nullptr, 0, &mode);
    if (!p)
        return nullptr;
    ssc_bitmap *r = ro->to_alphamap(p, fill_kind, style, arg, fh_flatness(m));
    path_release(p);
    return r;
}
