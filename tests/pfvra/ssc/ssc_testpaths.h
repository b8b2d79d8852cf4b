// Test paths for the scan converter: shapes as lists of contours, path records filled directly
// (one pool block per component, as the library's path records are), and independent oracles
// that work on the flattened outline: a point-in-path test at pixel centres and exact inside
// lengths per sample line.
#pragma once
#include "pfvra/gob/path.h"
#include "tests/support/pf_test.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/ssc/ssc.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

// Library pool and the converter's work records for each test.
class ssc_test : public pf_lib_test {
protected:
    void SetUp() override
    {
        pf_lib_test::SetUp();
        ASSERT_EQ(ssc_init(), 1);
    }
    void TearDown() override
    {
        ssc_exit();
        pf_lib_test::TearDown();
    }
};

struct t_op {
    char op;      // 'M', 'L', 'C'
    double v[6];  // L: x y; C: x1 y1 x2 y2 x3 y3; M: x y
};

struct t_shape {
    std::string name;
    std::vector<std::vector<t_op>> contours;
    std::vector<bool> open;  // contours left open (strokes give them caps); none when empty
};

// Builds a path from a shape through the path builder (each contour closed back to its start,
// or ended as left open).
inline path *t_make_path(const t_shape &s)
{
    path_builder *b = path_create();
    for (size_t ci = 0; ci < s.contours.size(); ci++) {
        const auto &c = s.contours[ci];
        for (const auto &o : c) {
            const float *v = nullptr;
            float f[6];
            for (int i = 0; i < 6; i++)
                f[i] = (float)o.v[i];
            v = f;
            if (o.op == 'M')
                path_moveto(b, v[0], v[1]);
            else if (o.op == 'L')
                path_lineto(b, v[0], v[1]);
            else
                path_curveto(b, v[0], v[1], v[2], v[3], v[4], v[5]);
        }
        path_end_subpath(b, ci < s.open.size() && s.open[ci] ? 1 : 0);
    }
    path *p = path_take(b);
    path_builder_free(b);
    return p;
}

inline void t_free_path(path *p) { path_release(p); }

// Outline polygons of a path as the converter sees them (curves flattened by the library).
inline std::vector<std::vector<double>> t_outline(const path *p, double flatness)
{
    std::vector<std::vector<double>> polys;
    for (i32 i = 0; i < p->count; i++) {
        i32 n = 0;
        f32 *pts = ssc_flatten_component(p->components[i], flatness, &n);
        polys.emplace_back(pts, pts + 2 * n);
        lib_free(pts);
    }
    return polys;
}

// Calls f(x0, y0, x1, y1, dir) for every edge of the outline whose y range (ymin, ymax] holds
// cy, with the ends ordered so that y0 < y1; dir is +1 for an edge drawn down the page.
template <class F> inline void t_edges_at(const std::vector<std::vector<double>> &polys, double cy, F f)
{
    for (const auto &p : polys)
        for (size_t i = 0; i + 3 < p.size(); i += 2) {
            double x0 = p[i], y0 = p[i + 1], x1 = p[i + 2], y1 = p[i + 3];
            int dir = y1 > y0 ? 1 : -1;
            if (y0 > y1)
                std::swap(x0, x1), std::swap(y0, y1);
            if (y0 < cy && cy <= y1)
                f(x0, y0, x1, y1, dir);
        }
}

// Winding number at (cx, cy): an edge counts when cy lies in (ymin, ymax] and the edge crosses
// that line strictly left of cx.  Exact for coordinates on binary grids.
inline int t_winding(const std::vector<std::vector<double>> &polys, double cx, double cy)
{
    int w = 0;
    t_edges_at(polys, cy, [&](double x0, double y0, double x1, double y1, int dir) {
        // crossing x < cx  <=>  (x1 - x0)(cy - y0) < (cx - x0)(y1 - y0)
        if ((x1 - x0) * (cy - y0) < (cx - x0) * (y1 - y0))
            w += dir;
    });
    return w;
}

inline int t_level(int w, int mode)
{
    if (mode == SSC_ODD_EVEN)
        return w & 1;
    if (mode == SSC_NONZERO)
        return w != 0;
    return w < 0 ? -w : w;
}

// Inside intervals of the line y = cy under a fill rule: sorted crossings, each interval with
// its level; used for the exact coverage oracle.
struct t_interval {
    double a, b;
    int level;
};

inline std::vector<t_interval> t_line_intervals(const std::vector<std::vector<double>> &polys, double cy, int mode)
{
    std::vector<std::pair<double, int>> xs;
    t_edges_at(polys, cy, [&](double x0, double y0, double x1, double y1, int dir) {
        xs.push_back({x0 + (x1 - x0) * (cy - y0) / (y1 - y0), dir});
    });
    std::sort(xs.begin(), xs.end());
    std::vector<t_interval> out;
    int w = 0;
    for (size_t i = 0; i + 1 < xs.size(); i++) {
        w += xs[i].second;
        int lv = t_level(w, mode);
        if (lv)
            out.push_back({xs[i].first, xs[i + 1].first, lv});
    }
    return out;
}

// A raster of levels or coverage, W x H, for rows y0.. and columns 0..W-1.
struct t_raster {
    int w, h;
    std::vector<double> v;
    t_raster(int w_, int h_) : w(w_), h(h_), v((size_t)w_ * h_) {}
    double &at(int x, int y) { return v[(size_t)y * w + x]; }
};

// Levels by the converter's plain runs for rows 0..h-1 (the converter starts above row 0);
// strokes with a line style, components sorted with its reach.
inline t_raster t_scan_levels(const path *p, int mode, int w, int h, int samples = 1, const line_style *style = nullptr)
{
    t_raster r(w, h);
    ssc_sorted_entry *s = ssc_sort_path(p, ssc_stroke_halfwidth(style), nullptr);
    ssc_converter *c = ssc_new(s, mode, style, samples, 0.25, nullptr, -3, nullptr, 0, 0, 0);
    if (!c) {
        ADD_FAILURE() << "no converter";
        ssc_free_path(s);
        return r;
    }
    for (int y = -3; y < h; y++) {
        i32 n = 0;
        const ssc_run *runs = ssc_next_level_runs(c, &n);
        if (!runs)
            ADD_FAILURE() << "runs failed";
        for (i32 i = 0; i < n && y >= 0; i++)
            for (int x = std::max(0, runs[i].x); x < std::min(w, runs[i].x + runs[i].count); x++)
                r.at(x, y) = runs[i].value;
    }
    ssc_free(c);
    ssc_free_path(s);
    return r;
}

// Coverage of plane 0 by the converter with `samples` sub-scanlines.
inline t_raster t_scan_coverage(const path *p, int mode, int w, int h, int samples, double flatness = 0.25,
                                const line_style *style = nullptr)
{
    t_raster r(w, h);
    ssc_sorted_entry *s = ssc_sort_path(p, ssc_stroke_halfwidth(style), nullptr);
    ssc_converter *c = ssc_new(s, mode, style, samples, flatness, nullptr, -3, nullptr, 0, 0, 0);
    if (!c) {
        ADD_FAILURE() << "no converter";
        ssc_free_path(s);
        return r;
    }
    for (int y = -3; y < h; y++) {
        i32 k = ssc_next_coverage(c);
        if (k < 0)
            ADD_FAILURE() << "coverage failed";
        if (k <= 0 || y < 0)
            continue;
        i32 n = 0;
        const ssc_cov_run *runs = ssc_coverage_list(0, &n);
        for (i32 i = 0; i < n; i++)
            for (int x = std::max(0, runs[i].x); x < std::min(w, runs[i].x + runs[i].count); x++)
                r.at(x, y) = runs[i].coverage;
    }
    ssc_free(c);
    ssc_free_path(s);
    return r;
}

// Shapes ------------------------------------------------------------------------------------
inline std::vector<t_op> t_rect(double x0, double y0, double x1, double y1, bool reversed = false)
{
    if (reversed)
        return {{'M', {x0, y0}}, {'L', {x0, y1}}, {'L', {x1, y1}}, {'L', {x1, y0}}};
    return {{'M', {x0, y0}}, {'L', {x1, y0}}, {'L', {x1, y1}}, {'L', {x0, y1}}};
}

inline std::vector<t_op> t_poly(std::initializer_list<double> xy)
{
    std::vector<double> v(xy);
    std::vector<t_op> c;
    for (size_t i = 0; i < v.size(); i += 2)
        c.push_back({i ? 'L' : 'M', {v[i], v[i + 1]}});
    return c;
}

// A circle of four cubics (kappa 0.5523), clockwise or not.
inline std::vector<t_op> t_circle(double cx, double cy, double r, bool reversed = false)
{
    double k = 0.5522847498 * r;
    std::vector<t_op> c = {{'M', {cx + r, cy}},
                           {'C', {cx + r, cy + k, cx + k, cy + r, cx, cy + r}},
                           {'C', {cx - k, cy + r, cx - r, cy + k, cx - r, cy}},
                           {'C', {cx - r, cy - k, cx - k, cy - r, cx, cy - r}},
                           {'C', {cx + k, cy - r, cx + r, cy - k, cx + r, cy}}};
    if (reversed) {
        for (auto &o : c)
            for (int i = 1; i < 6; i += 2)
                o.v[i] = 2 * cy - o.v[i];
    }
    return c;
}

inline std::vector<t_op> t_star(double cx, double cy, double r, int points, int step)
{
    std::vector<t_op> c;
    for (int i = 0; i < points; i++) {
        double a = 2 * M_PI * (i * step % points) / points;
        // coordinates on a 1/256 grid so the oracle is exact
        double x = std::round((cx + r * std::sin(a)) * 256) / 256, y = std::round((cy - r * std::cos(a)) * 256) / 256;
        c.push_back({i ? 'L' : 'M', {x, y}});
    }
    return c;
}

inline std::vector<t_shape> t_shape_table(void)
{
    return {
        {"rect_on_centres", {t_rect(2.5, 3.5, 20.5, 11.5)}},
        {"rect_on_edges", {t_rect(2, 3, 20, 11)}},
        {"rect_off_grid", {t_rect(2.3, 3.71, 20.9, 11.02)}},
        {"rect_off_page", {t_rect(-10, -7, 70, 5.25)}},
        {"triangle", {t_poly({4, 2, 40.25, 30.5, 1.125, 45})}},
        {"triangle_on_centres", {t_poly({0.5, 0.5, 30.5, 0.5, 0.5, 30.5})}},
        {"star5", {t_star(32, 32, 28, 5, 2)}},
        {"star7_3", {t_star(30, 30, 27, 7, 3)}},
        {"nested_same", {t_rect(4, 4, 50, 50), t_rect(14, 14, 40, 40)}},
        {"nested_reversed", {t_rect(4, 4, 50, 50), t_rect(14, 14, 40, 40, true)}},
        {"overlapping_same", {t_rect(4, 4, 30, 30), t_rect(20, 20, 44, 44)}},
        {"sliver_horizontal", {t_poly({2, 10.4, 60, 10.45, 60, 10.55, 2, 10.6})}},
        {"sliver_diagonal", {t_poly({1, 1, 60, 50, 60.03125, 50, 1.03125, 1})}},
        {"sliver_vertical", {t_poly({10.2, 2, 10.3, 2, 10.3, 60, 10.2, 60})}},
        {"circle", {t_circle(30, 30, 20)}},
        {"ring", {t_circle(30, 30, 25), t_circle(30, 30, 12, true)}},
        {"s_curve", {{{'M', {5, 5}}, {'C', {60, 0, -20, 60, 55, 58}}, {'L', {58, 50}}, {'C', {0, 60, 70, 0, 10, 3}}}}},
        {"self_loop_curve", {{{'M', {10, 50}}, {'C', {70, -20, -10, -20, 50, 50}}}}},
    };
}

// Random polygons on a 1/256 grid with steps of at least 1/64, numbered so one case reruns alone.
inline t_shape t_random_shape(unsigned seed)
{
    std::vector<t_op> c;
    unsigned s = seed * 2654435761u + 12345;
    auto rnd = [&]() { s = s * 1103515245u + 12345u; return (s >> 8) & 0xffff; };
    int n = 3 + rnd() % 12;
    double px = -100, py = -100;
    for (int i = 0; i < n; i++) {
        double x, y;
        do {
            x = (int)(rnd() % (70 * 256) - 3 * 256) / 256.0;
            y = (int)(rnd() % (70 * 256) - 3 * 256) / 256.0;
            if (rnd() % 4 == 0)
                x = std::floor(x) + 0.5;  // exactly on a column of centres
            if (rnd() % 4 == 0)
                y = std::floor(y) + 0.5;
        } while (std::fabs(x - px) < 1.0 / 32 && std::fabs(y - py) < 1.0 / 32);
        c.push_back({i ? 'L' : 'M', {x, y}});
        px = x, py = y;
    }
    return {"random" + std::to_string(seed), {c}};
}

// n small quadrilaterals that overlap one another and all start on the same few rows, in
// alternating directions (a crowd of components reached by one scanline at once).
inline t_shape t_crowd_shape(int n, unsigned seed)
{
    t_shape sh = {"crowd" + std::to_string(seed), {}};
    unsigned s = seed * 2654435761u + 777;
    auto rnd = [&](int m) { s = s * 1103515245u + 12345u; return (int)((s >> 8) % (unsigned)m) / 64.0; };
    for (int i = 0; i < n; i++) {
        double x = rnd(56 * 64), y = 2 + rnd(64), w = 0.5 + rnd(6 * 64), h = 1 + rnd(4 * 64);
        sh.contours.push_back(t_rect(x, y, x + w, y + h, i % 3 == 0));
    }
    return sh;
}
