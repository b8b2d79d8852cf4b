// Antialiased strokes against cairo's stroker on a table of shapes: curves, sharp angles,
// degenerate and closed sub-paths, every join and cap, dashes with offsets, thin lines and
// non-uniform pens.  cairo strokes with the pen as its matrix at stroke time, the path being
// given in device pixels, which is the same model: the pen's shape and the dash lengths in pen
// units, the path where it stands.
#include "pfvra/gob/paint.h"
#include "pfvra/ssc/ssc.h"
#include "tests/support/pf_test.h"


#include <algorithm>

#include "tests/pfvra/ssc/ssc_cairo_util.h"

class SscStrokeCairo : public ssc_test {};

namespace {

struct stroke_case {
    t_shape shape;
    double width;
    int join;  // 0 round, 1 miter, 2 bevel
    int cap;   // 0 round, 1 butt, 2 projected
    double limit;
    std::vector<float> dash;
    double dash_offset;
    double pen[4];  // a, b, c, d
};

line_style make_style(const stroke_case &k)
{
    line_style ls = {};
    ls.draw_style = SSC_STROKED;
    ls.stroke_width = (float)k.width;
    ls.miter_limit = (float)k.limit;
    ls.line_join = k.join;
    ls.line_cap = k.cap;
    ls.dash_count = (int)k.dash.size();
    ls.dash = ls.dash_count ? const_cast<float *>(k.dash.data()) : nullptr;
    ls.dash_offset = (float)k.dash_offset;
    for (int i = 0; i < 4; i++)
        ls.line_matrix[i] = k.pen[i];
    return ls;
}

t_raster cairo_stroke_raster(const stroke_case &k, int w, int h)
{
    cairo_surface_t *surf = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t *cr = cairo_create(surf);
    cairo_set_tolerance(cr, 0.02);
    t_cairo_path(cr, k.shape);
    cairo_matrix_t m;
    cairo_matrix_init(&m, k.pen[0], k.pen[1], k.pen[2], k.pen[3], 0, 0);
    cairo_set_matrix(cr, &m);
    cairo_set_line_width(cr, k.width);
    const cairo_line_join_t joins[] = {CAIRO_LINE_JOIN_ROUND, CAIRO_LINE_JOIN_MITER, CAIRO_LINE_JOIN_BEVEL};
    const cairo_line_cap_t caps[] = {CAIRO_LINE_CAP_ROUND, CAIRO_LINE_CAP_BUTT, CAIRO_LINE_CAP_SQUARE};
    cairo_set_line_join(cr, joins[k.join]);
    cairo_set_line_cap(cr, caps[k.cap]);
    cairo_set_miter_limit(cr, k.limit);
    std::vector<double> d(k.dash.begin(), k.dash.end());
    cairo_set_dash(cr, d.data(), (int)d.size(), k.dash_offset);
    cairo_stroke(cr);
    cairo_destroy(cr);
    return t_cairo_raster(surf);
}

std::vector<t_op> zigzag(double x0, double y0)
{
    return t_poly({x0, y0, x0 + 14, y0 + 30, x0 + 26, y0 + 4, x0 + 40, y0 + 34, x0 + 50, y0 + 12, x0 + 70, y0 + 14});
}

std::vector<stroke_case> stroke_table(void)
{
    const double id[4] = {1, 0, 0, 1};
    std::vector<t_op> s_curve = {{'M', {6, 8}}, {'C', {70, 0, -10, 60, 72, 58}}};
    std::vector<t_op> loop = {{'M', {10, 60}}, {'C', {90, -20, -10, -20, 66, 60}}};
    std::vector<stroke_case> t;
    auto add = [&](std::string name, std::vector<std::vector<t_op>> c, std::vector<bool> open, double w, int join,
                   int cap, double limit, std::vector<float> dash = {}, double off = 0, const double *p = nullptr) {
        stroke_case k = {{name, c, open}, w, join, cap, limit, dash, off, {}};
        for (int i = 0; i < 4; i++)
            k.pen[i] = p ? p[i] : id[i];
        t.push_back(k);
    };
    const double wide_x[4] = {2, 0, 0, 1};
    const double turned[4] = {1.2, 0.9, -0.35, 0.5};
    const double skew[4] = {1, 0, 0.8, 1};
    add("zigzag_miter_butt", {zigzag(4, 10)}, {true}, 4, 1, 1, 10);
    add("zigzag_round_round", {zigzag(4, 10)}, {true}, 5, 0, 0, 10);
    add("zigzag_bevel_projected", {zigzag(4, 10)}, {true}, 4, 2, 2, 10);
    add("zigzag_miter_limited", {zigzag(4, 10)}, {true}, 4, 1, 2, 1.5);
    add("s_curve_round", {s_curve}, {true}, 6, 0, 0, 10);
    add("s_curve_butt", {s_curve}, {true}, 2.5, 1, 1, 10);
    add("self_loop_curve", {loop}, {true}, 3, 1, 0, 4);
    add("closed_star_miter", {t_star(40, 40, 30, 5, 2)}, {}, 3, 1, 1, 10);
    add("closed_star_round", {t_star(40, 40, 30, 7, 3)}, {}, 2, 0, 1, 10);
    add("closed_circle", {t_circle(40, 40, 25)}, {}, 5, 1, 1, 10);
    add("sharp_v_mitred", {t_poly({10, 70, 40, 8, 46, 70})}, {true}, 2, 1, 1, 30);
    add("sharp_v_bevelled", {t_poly({10, 70, 40, 8, 46, 70})}, {true}, 3, 1, 1, 4);
    add("rect_closed_bevel", {t_rect(10.25, 12.5, 60.5, 50)}, {}, 7, 2, 1, 10);
    add("dot_round_cap", {t_poly({30.3, 30.6, 30.3, 30.6}), t_poly({50, 20, 50, 20})}, {true, true}, 9, 0, 0, 10);
    add("collinear_points", {t_poly({8, 40, 20, 40, 34, 40, 70, 40})}, {true}, 6, 1, 1, 10);
    add("there_and_back_closed", {t_poly({10, 20, 60, 50})}, {}, 4, 0, 1, 10);
    add("thin_lines", {zigzag(4, 10), t_circle(40, 60, 10)}, {true, false}, 0.6, 1, 1, 10);
    add("dash_butt_offset", {zigzag(4, 10)}, {true}, 3, 1, 1, 10, {6, 3}, 2);
    add("dash_dots", {s_curve}, {true}, 4, 0, 0, 10, {0, 7}, 0);
    // (An offset that puts a dash boundary within 1/64 of a vertex would merge the two, and the
    // dash's cap would then follow the next segment; this one keeps boundaries off the vertices.)
    add("dash_four_projected", {zigzag(4, 20)}, {true}, 2, 2, 2, 10, {4, 2, 1, 2}, 6.5);
    add("dash_odd_count", {s_curve}, {true}, 3, 0, 1, 10, {5, 2, 3}, 4);
    add("pen_wide_x", {zigzag(4, 10), t_circle(40, 60, 12)}, {true, false}, 3, 0, 0, 10, {}, 0, wide_x);
    add("pen_turned_miter", {zigzag(4, 14)}, {true}, 4, 1, 2, 10, {}, 0, turned);
    add("pen_skewed_dashed", {s_curve}, {true}, 3, 0, 1, 10, {5, 3}, 1, skew);
    return t;
}

}  // namespace

TEST_F(SscStrokeCairo, AntialiasedStrokesAgreeWithinTolerance)
{
    // Both sample about 16 lines per pixel vertically and integrate horizontally; the geometry
    // differs by the flattening and arc tolerances (0.05 and 0.02 pixel) and where the stroker
    // leaves out the join of an almost straight vertex.  Tolerance: 0.1 at any pixel, 1/512 mean
    // (the table stays within 0.07 and 0.0014).
    for (const auto &k : stroke_table()) {
        path *p = t_make_path(k.shape);
        line_style ls = make_style(k);
        t_raster ours = t_scan_coverage(p, SSC_STROKED, 80, 80, 16, 0.05, &ls);
        t_raster theirs = cairo_stroke_raster(k, 80, 80);
        double worst = 0, sum = 0, ink = 0;
        int wx = 0, wy = 0;
        for (int y = 0; y < 80; y++)
            for (int x = 0; x < 80; x++) {
                double d = std::fabs(ours.at(x, y) - theirs.at(x, y));
                sum += d, ink += theirs.at(x, y);
                if (d > worst)
                    worst = d, wx = x, wy = y;
            }
        EXPECT_GT(ink, 20) << k.shape.name;
        EXPECT_LE(worst, 0.1) << k.shape.name << " at " << wx << "," << wy << " ours " << ours.at(wx, wy) << " cairo "
                              << theirs.at(wx, wy);
        EXPECT_LE(sum / (80 * 80), 1.0 / 512) << k.shape.name;
        t_free_path(p);
    }
}

