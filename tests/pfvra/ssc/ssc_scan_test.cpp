// Scan conversion against an independent point-in-path test at every pixel centre.
#include "pfvra/ssc/ssc.h"
#include "pfvra/ssc/ssc_private.h"
#include "pfvra/general/err.h"
#include "tests/support/pf_test.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/pfvra/ssc/ssc_testpaths.h"

class SscScan : public ssc_test {
protected:

    // Compares the converter's levels with the oracle on a 64 x 64 page; reports the first few
    // differing pixels.
    void expect_matches_oracle(const t_shape &s, int mode)
    {
        path *p = t_make_path(s);
        auto polys = t_outline(p, 0.25);
        t_raster got = t_scan_levels(p, mode, 64, 64);
        int bad = 0;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++) {
                int want = t_level(t_winding(polys, x + 0.5, y + 0.5), mode);
                if (got.at(x, y) != want && bad++ < 5)
                    ADD_FAILURE() << s.name << " mode " << mode << " pixel " << x << "," << y << " got "
                                  << got.at(x, y) << " want " << want;
            }
        EXPECT_EQ(bad, 0) << s.name << " mode " << mode;
        t_free_path(p);
    }
};

TEST_F(SscScan, ShapeTableMatchesPointInPathUnderEveryFillRule)
{
    for (const auto &s : t_shape_table())
        for (int mode : {SSC_ODD_EVEN, SSC_NONZERO, SSC_WINDING_COUNT})
            expect_matches_oracle(s, mode);
}

TEST_F(SscScan, RandomPolygonsMatchPointInPath)
{
    for (unsigned seed = 1; seed <= 60; seed++)
        for (int mode : {SSC_ODD_EVEN, SSC_NONZERO, SSC_WINDING_COUNT})
            expect_matches_oracle(t_random_shape(seed), mode);
    // Hundreds of components reached on the same scanline are walked and merged together.
    for (unsigned seed = 1; seed <= 3; seed++)
        for (int mode : {SSC_ODD_EVEN, SSC_NONZERO, SSC_WINDING_COUNT})
            expect_matches_oracle(t_crowd_shape(400, seed), mode);
}

TEST_F(SscScan, WindingCountOfOverlapIsTwoAndOddEvenLeavesAHole)
{
    t_shape s = {"two", {t_rect(0, 0, 4, 4), t_rect(2, 0, 6, 4)}};
    path *p = t_make_path(s);
    t_raster wc = t_scan_levels(p, SSC_WINDING_COUNT, 8, 4), oe = t_scan_levels(p, SSC_ODD_EVEN, 8, 4);
    const double want_wc[8] = {1, 1, 2, 2, 1, 1, 0, 0}, want_oe[8] = {1, 1, 0, 0, 1, 1, 0, 0};
    for (int x = 0; x < 8; x++) {
        EXPECT_EQ(wc.at(x, 1), want_wc[x]) << x;
        EXPECT_EQ(oe.at(x, 1), want_oe[x]) << x;
    }
    t_free_path(p);
}

// One sub-path, one scanline: the runs of ssc_next_runs (thin spans kept) for a span [a, b) on
// scanline 0.
static std::vector<ssc_run> thin_runs(std::initializer_list<double> spans)
{
    t_shape s{"spans", {}};
    for (auto it = spans.begin(); it != spans.end(); it += 2)
        s.contours.push_back(t_rect(it[0], 0, it[1], 1));
    path *p = t_make_path(s);
    ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
    ssc_converter *c = ssc_new(sorted, SSC_NONZERO, nullptr, 1, 0.25, nullptr, 0, nullptr, 0, 0, 0);
    i32 n = 0;
    const ssc_run *r = ssc_next_runs(c, &n);
    std::vector<ssc_run> out(r, r + n);
    ssc_free(c);
    ssc_free_path(sorted);
    t_free_path(p);
    return out;
}

TEST_F(SscScan, ThinSpansKeepTheirPixel)
{
    struct {
        std::initializer_list<double> spans;
        std::vector<std::pair<int, int>> want;  // (x, count)
    } cases[] = {
        {{2.6, 2.9}, {{2, 1}}},
        {{2.9, 3.3}, {{3, 1}}},
        {{2.3, 2.6}, {{2, 1}}},
        {{2.0, 2.05}, {}},
        {{1.2, 5.7}, {{1, 5}}},
        {{1.5, 3.5, 3.6, 3.8}, {{2, 2}}},  // the thin one lands on pixel 3, already covered
        // A sliver passes its start on to a span that begins where it ends, but not across a gap:
        // the span after the gap would paint the gap.
        {{1.45, 1.52, 1.52, 3.4}, {{1, 2}}},
        {{2.0, 2.05, 8.2, 9.6}, {{8, 2}}},
    };
    for (auto &c : cases) {
        auto got = thin_runs(c.spans);
        ASSERT_EQ(got.size(), c.want.size()) << *c.spans.begin();
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].x, c.want[i].first);
            EXPECT_EQ(got[i].count, c.want[i].second);
        }
    }
}

TEST_F(SscScan, SegmentsSampleOnlyCentresInsideTheirRange)
{
    // A segment from y = 0.45 to 0.55 crosses the centre of scanline 0; one from 0.55 to 1.45
    // crosses none, however wide.
    t_shape s = {"thin", {t_poly({0, 0.45, 10, 0.55, 10, 0.45}), t_poly({0, 20.55, 40, 21.45, 40, 20.55})}};
    path *p = t_make_path(s);
    t_raster r = t_scan_levels(p, SSC_NONZERO, 48, 24);
    double row0 = 0, row20 = 0, row21 = 0;
    for (int x = 0; x < 48; x++)
        row0 += r.at(x, 0), row20 += r.at(x, 20), row21 += r.at(x, 21);
    EXPECT_GT(row0, 0);
    EXPECT_EQ(row20 + row21, 0);
    t_free_path(p);
}

TEST_F(SscScan, LongSlantedEdgesKeepExactCentresOverThousandsOfRows)
{
    // A band between two parallel edges through (a + 0.5, 0.5) and (a + 0.5 + n, h + 0.5): on
    // row r the left edge is at a + 0.5 + r n / h, exactly on a pixel centre whenever h divides
    // r n, and pixel x is inside when x > a + r n / h.  Slopes that fixed point cannot hold
    // exactly, rows beyond the length one step may run, and a crossing on a centre every few rows.
    const int h = 6000, width = 20;
    struct band { int a, n; };
    for (band b : {band{10, 2000}, band{3000, -1000}, band{40, 857}})
        for (int mode : {SSC_NONZERO, SSC_ODD_EVEN}) {
            t_shape s = {"band", {t_poly({b.a + 0.5, 0.5, b.a + 0.5 + b.n, h + 0.5, b.a + 0.5 + b.n + width, h + 0.5,
                                          b.a + 0.5 + width, 0.5})}};
            path *p = t_make_path(s);
            ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
            ssc_converter *c = ssc_new(sorted, mode, nullptr, 1, 0.25, nullptr, 0, nullptr, 0, 0, 0);
            ASSERT_NE(c, nullptr);
            int bad = 0;
            for (int r = 0; r < h; r++) {
                i32 n = 0;
                const ssc_run *runs = ssc_next_level_runs(c, &n);
                ASSERT_NE(runs, nullptr);
                if (r == 0) {
                    EXPECT_EQ(n, 0) << "the centre of row 0 lies on the top edge";
                    continue;
                }
                long long q = (long long)r * b.n, fl = q >= 0 ? q / h : -((-q + h - 1) / h);
                int want_x = b.a + (int)fl + 1;
                if ((n != 1 || runs[0].x != want_x || runs[0].count != width) && bad++ < 3)
                    ADD_FAILURE() << "slope " << b.n << " mode " << mode << " row " << r << " runs " << n << " x "
                                  << (n ? runs[0].x : 0) << " want " << want_x;
            }
            ssc_free(c);
            ssc_free_path(sorted);
            t_free_path(p);
        }
}

TEST_F(SscScan, CrossingsAHairLeftOfACentreKeepTheirPixel)
{
    // The left edge from (0, 2^-40) to (1000, 1000) crosses row k at k + 0.5 - 2^-40 (1 - k / 1000)
    // or so: left of the centre of pixel k by far less than the fixed-point position resolves,
    // so pixel k is inside on every row.
    const double e = std::ldexp(1.0, -40);
    t_shape s = {"hair", {t_poly({0, e, 2000, e, 2000, 1000, 1000, 1000})}};
    path *p = t_make_path(s);
    ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
    ssc_converter *c = ssc_new(sorted, SSC_NONZERO, nullptr, 1, 0.25, nullptr, 0, nullptr, 0, 0, 0);
    ASSERT_NE(c, nullptr);
    int bad = 0;
    for (int k = 0; k <= 800; k++) {
        i32 n = 0;
        const ssc_run *r = ssc_next_level_runs(c, &n);
        ASSERT_NE(r, nullptr);
        if ((n != 1 || r[0].x != k || r[0].count != 2000 - k) && bad++ < 3)
            ADD_FAILURE() << "row " << k << " runs " << n << " x " << (n ? r[0].x : 0) << " want " << k;
    }
    ssc_free(c);
    ssc_free_path(sorted);
    t_free_path(p);
}

TEST_F(SscScan, ClipBoxDropsComponentsAndXClipCutsRuns)
{
    t_shape s = {"two", {t_rect(0, 0, 10, 4), t_rect(100, 0, 110, 4)}};
    path *p = t_make_path(s);
    path_box clip = {-1, -1, 50, 50};
    ssc_sorted_entry *sorted = ssc_sort_path(p, 0, &clip);
    ASSERT_NE(sorted[0].comp, nullptr);
    EXPECT_EQ(sorted[1].comp, nullptr);
    ssc_converter *c = ssc_new(sorted, SSC_NONZERO, nullptr, 1, 0.25, nullptr, 0, nullptr, 1, 3.5, 6.5);
    i32 n = 0;
    const ssc_run *r = ssc_next_level_runs(c, &n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(r[0].x, 4);  // the centre 3.5 on the left boundary is outside
    EXPECT_EQ(r[0].count, 3);
    ssc_free(c);
    ssc_free_path(sorted);
    path_box away = {200, 200, 300, 300};
    sorted = ssc_sort_path(p, 0, &away);
    c = ssc_new(sorted, SSC_NONZERO, nullptr, 1, 0.25, nullptr, 0, nullptr, 0, 0, 0);
    for (int y = 0; y < 5; y++) {
        ASSERT_NE(ssc_next_level_runs(c, &n), nullptr);
        EXPECT_EQ(n, 0);
    }
    ssc_free(c);
    ssc_free_path(sorted);
    t_free_path(p);
}

TEST_F(SscScan, OffsetMovesThePath)
{
    t_shape s = {"r", {t_rect(0, 0, 4, 2)}};
    path *p = t_make_path(s);
    ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
    const f64 off[2] = {10, 5};
    ssc_converter *c = ssc_new(sorted, SSC_NONZERO, nullptr, 1, 0.25, off, 4, nullptr, 0, 0, 0);
    int rows[4] = {};
    for (int y = 4; y < 8; y++) {
        i32 n = 0;
        const ssc_run *r = ssc_next_level_runs(c, &n);
        rows[y - 4] = n ? r[0].x * 100 + r[0].count : 0;
    }
    EXPECT_EQ(rows[0], 0);
    EXPECT_EQ(rows[1], 1004);
    EXPECT_EQ(rows[2], 1004);
    EXPECT_EQ(rows[3], 0);
    ssc_free(c);
    ssc_free_path(sorted);
    t_free_path(p);
}

TEST_F(SscScan, FlattenedCircleStaysWithinTolerance)
{
    for (double f : {0.25, 0.05, 1.0}) {
        t_shape s = {"c", {t_circle(100, 100, 80)}};
        path *p = t_make_path(s);
        auto polys = t_outline(p, f);
        const auto &v = polys[0];
        EXPECT_GT(v.size(), 16u);
        for (size_t i = 0; i + 3 < v.size(); i += 2) {
            // every vertex and every chord midpoint within f (plus the cubic's own error) of the circle
            double mx = (v[i] + v[i + 2]) / 2, my = (v[i + 1] + v[i + 3]) / 2;
            EXPECT_NEAR(std::hypot(v[i] - 100, v[i + 1] - 100), 80, 0.03);
            EXPECT_LE(80 - std::hypot(mx - 100, my - 100), f + 0.03);
        }
        t_free_path(p);
    }
}

TEST_F(SscScan, HostilePathsGiveNumberedErrors)
{
    struct {
        const char *name;
        void (*spoil)(path_component *);
        int code;
    } cases[] = {
        {"nan", [](path_component *c) { c->points[2] = NAN; }, SSC_ERR_BAD_PATH},
        {"inf", [](path_component *c) { c->points[3] = INFINITY; }, SSC_ERR_BAD_PATH},
        {"points_short_of_kinds", [](path_component *c) { c->point_count = 2; }, SSC_ERR_BAD_PATH},
        {"bad_kind", [](path_component *c) { c->kinds[0] = 7; }, SSC_ERR_BAD_PATH},
        {"no_points", [](path_component *c) { c->point_count = 0; }, SSC_ERR_BAD_PATH},
    };
    for (auto &k : cases) {
        t_shape s = {"r", {t_rect(0, 0, 4, 2)}};
        path *p = t_make_path(s);
        k.spoil(p->components[0]);
        ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
        ssc_converter *c = ssc_new(sorted, SSC_NONZERO, nullptr, 1, 0.25, nullptr, 0, nullptr, 0, 0, 0);
        ASSERT_NE(c, nullptr);
        i32 n = 0;
        EXPECT_EQ(ssc_next_runs(c, &n), nullptr) << k.name;
        EXPECT_EQ(err_code(), k.code) << k.name;
        err_clear();
        ssc_free(c);
        ssc_free_path(sorted);
        t_free_path(p);
    }
}

TEST_F(SscScan, HugeCoordinatesStayBounded)
{
    // A curve millions of pixels across and a polygon with extreme points: bounded work, and the
    // visible rows still come out.
    t_shape s = {"huge",
                 {{{'M', {-3e7, -3e7}}, {'C', {3e38, 0, -3e38, 1e30, 3e7, 3e7}}},
                  t_poly({-1e30, 2, 1e30, 2, 1e30, 6, -1e30, 6})}};
    path *p = t_make_path(s);
    ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
    ssc_converter *c = ssc_new(sorted, SSC_NONZERO, nullptr, 3, 0.25, nullptr, 0, nullptr, 0, 0, 0);
    for (int y = 0; y < 8; y++)
        ASSERT_GE(ssc_next_coverage(c), 0);
    ssc_free(c);
    ssc_free_path(sorted);
    t_free_path(p);
}

TEST_F(SscScan, BadArgumentsAreRefused)
{
    t_shape s = {"r", {t_rect(0, 0, 4, 2)}};
    path *p = t_make_path(s);
    ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
    const f64 nan_off[2] = {NAN, 0};
    EXPECT_EQ(ssc_new(sorted, 9, nullptr, 1, 0.25, nullptr, 0, nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(ssc_new(sorted, 0, nullptr, 17, 0.25, nullptr, 0, nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(ssc_new(sorted, 0, nullptr, 1, 0.25, nan_off, 0, nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(ssc_new(sorted, 0, nullptr, 1, 0.25, nullptr, 1 << 30, nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(err_code(), SSC_ERR_BAD_ARG);
    ssc_free_path(sorted);
    t_free_path(p);
}

TEST_F(SscScan, RegionConvertersTakeFlatPointsAsTheyStand)
{
    // The flattened outline of a ring, as a region, fills exactly the pixels of the ring.
    t_shape s = t_shape_table()[15];
    path *p = t_make_path(s);
    auto polys = t_outline(p, 0.25);
    t_shape flat = {"flat", {}};
    for (const auto &poly : polys) {
        std::vector<t_op> c;
        for (size_t i = 0; i + 1 < poly.size(); i += 2)
            c.push_back({i ? 'L' : 'M', {poly[i], poly[i + 1]}});
        flat.contours.push_back(c);
    }
    path *q = t_make_path(flat);
    ssc_sorted_entry *sorted = ssc_sort_path(q, 0, nullptr);
    ssc_converter *c = ssc_new_region(sorted, SSC_ODD_EVEN, 1, 0.25, 0, nullptr, 0, 0, 0);
    t_raster want = t_scan_levels(p, SSC_ODD_EVEN, 64, 64);
    for (int y = 0; y < 64; y++) {
        i32 n = 0;
        const ssc_run *r = ssc_next_level_runs(c, &n);
        ASSERT_NE(r, nullptr);
        std::vector<double> row(64);
        for (i32 i = 0; i < n; i++)
            for (int x = std::max(0, r[i].x); x < std::min(64, r[i].x + r[i].count); x++)
                row[x] = r[i].value;
        for (int x = 0; x < 64; x++)
            ASSERT_EQ(row[x], want.at(x, y)) << x << "," << y;
    }
    ssc_free(c);
    ssc_free_path(sorted);
    t_free_path(q);
    t_free_path(p);
}

TEST_F(SscScan, ComponentsThatFlattenBeyondTheLimitAreRefused)
{
    // 600 wild curves of about 2000 pieces each pass the limit of 2^20 flattened points.
    std::vector<t_op> c = {{'M', {0, 0}}};
    for (int i = 0; i < 600; i++)
        c.push_back({'C', {1e30, (double)(i % 2 ? 1e30 : -1e30), -1e30, 1e30, 0, 0}});
    t_shape s = {"wild", {c}};
    path *p = t_make_path(s);
    ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
    ssc_converter *conv = ssc_new(sorted, SSC_NONZERO, nullptr, 1, 0.25, nullptr, 0, nullptr, 0, 0, 0);
    i32 n = 0;
    EXPECT_EQ(ssc_next_runs(conv, &n), nullptr);
    EXPECT_EQ(err_code(), SSC_ERR_TOO_COMPLEX);
    ssc_free(conv);
    ssc_free_path(sorted);
    t_free_path(p);
}

TEST_F(SscScan, AConverterStartedInsideThePathGivesTheSameRows)
{
    // A converter whose first scanline lies inside the path (a band or clip starting mid-page)
    // reaches the components above it and starts their edges part-way: its rows equal those of
    // a converter started above the path, with and without antialiasing and with an offset.
    const f64 offsets[][2] = {{0, 0}, {0.3, 5.6}, {-2.25, -7.5}};
    for (const auto &s : t_shape_table())
        for (const auto &off : offsets)
            for (int samples : {1, 3}) {
                path *p = t_make_path(s);
                ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
                ssc_converter *top = ssc_new(sorted, SSC_WINDING_COUNT, nullptr, samples, 0.25, off, -10, nullptr, 0, 0, 0);
                ssc_converter *mid = ssc_new(sorted, SSC_WINDING_COUNT, nullptr, samples, 0.25, off, 17, nullptr, 0, 0, 0);
                ASSERT_TRUE(top && mid);
                auto row = [&](ssc_converter *c) {
                    std::vector<double> r;
                    if (samples == 1) {
                        i32 n = 0;
                        const ssc_run *runs = ssc_next_level_runs(c, &n);
                        for (i32 i = 0; i < n; i++)
                            r.insert(r.end(), {(double)runs[i].x, (double)runs[i].count, (double)runs[i].value});
                        return r;
                    }
                    i32 k = ssc_next_coverage(c);
                    for (i32 pl = 0; pl < k; pl++) {
                        i32 n = 0;
                        const ssc_cov_run *runs = ssc_coverage_list(pl, &n);
                        for (i32 i = 0; i < n; i++)
                            r.insert(r.end(), {(double)pl, (double)runs[i].x, (double)runs[i].count, runs[i].coverage});
                    }
                    return r;
                };
                for (int y = -10; y < 17; y++)
                    row(top);
                for (int y = 17; y < 70; y++) {
                    auto a = row(top), b = row(mid);
                    ASSERT_EQ(a, b) << s.name << " row " << y << " samples " << samples << " offset " << off[1];
                }
                ssc_free(top);
                ssc_free(mid);
                ssc_free_path(sorted);
                t_free_path(p);
            }
}

// Random numbers for the crowded strips: the same sequence on every platform.
struct t_lcg {
    unsigned seed;
    float operator()(double a, double b)
    {
        seed = seed * 1103515245u + 12345u;
        return (float)(a + (b - a) * ((seed >> 8) & 0xffff) / 65536.0);
    }
};

// n quadrilaterals as one path, corners(i, q) giving the four corners (x, y) of the i-th; the
// corners are also appended to pts.
template <class F> static path *t_quad_path(int n, std::vector<float> &pts, F corners)
{
    path_builder *b = path_create();
    for (int i = 0; i < n; i++) {
        float q[8];
        corners(q);
        pts.insert(pts.end(), q, q + 8);
        path_moveto(b, q[0], q[1]);
        for (int j = 2; j < 8; j += 2)
            path_lineto(b, q[j], q[j + 1]);
        path_end_subpath(b, 0);
    }
    path *p = path_take(b);
    path_builder_free(b);
    return p;
}

// Where the edges of the quadrilaterals in pts cross the line y = cy, with their directions (+1
// down the page): an edge from y0 to y1 (top first) crosses when y0 < cy <= y1.
static std::vector<std::pair<double, int>> t_quad_crossings(const std::vector<float> &pts, double cy)
{
    std::vector<std::pair<double, int>> xs;
    for (size_t i = 0; i < pts.size(); i += 8)
        for (int j = 0; j < 8; j += 2) {
            double x0 = pts[i + j], y0 = pts[i + j + 1], x1 = pts[i + (j + 2) % 8], y1 = pts[i + (j + 3) % 8];
            int dir = y1 > y0 ? 1 : -1;
            if (dir < 0)
                std::swap(x0, x1), std::swap(y0, y1);
            if (y0 < cy && cy <= y1)
                xs.push_back({x0 + (x1 - x0) * (cy - y0) / (y1 - y0), dir});
        }
    return xs;
}

// The coverage model of row y of the quadrilaterals in pts, worked out without any ordering of
// edges kept from one sub-scanline to the next: on each sub-scanline the crossings of all edges
// at its centre, the fill rule (nonzero or odd-even) over them, and each pixel's share of the
// inside lengths cut to [clip_l, clip_r).
static std::vector<double> t_model_coverage(const std::vector<float> &pts, int y, int samples, i32 rule, int strip_w,
                                            double clip_l, double clip_r)
{
    std::vector<double> cov(strip_w, 0.0);
    for (int j = 0; j < samples; j++) {
        std::vector<std::pair<double, int>> xs = t_quad_crossings(pts, y + (j + 0.5) / samples);
        std::sort(xs.begin(), xs.end());
        int sum = 0;
        for (size_t i = 0; i + 1 < xs.size(); i++) {
            sum += rule == SSC_ODD_EVEN ? 1 : xs[i].second;
            if (rule == SSC_ODD_EVEN ? !(sum & 1) : !sum)
                continue;
            double a = std::max(xs[i].first, clip_l), e = std::min(xs[i + 1].first, clip_r);
            for (int px = (int)std::floor(a); a < e; px++) {
                double to = std::min(e, px + 1.0);
                cov[px] += (to - a) / samples;
                a = to;
            }
        }
    }
    return cov;
}

// Converts path p (sorted within the strip) row by row with coverage and compares every row with
// the coverage model of the quadrilaterals in pts; `what` names the case in failures.
static void t_expect_model_rows(path *p, const std::vector<float> &pts, int samples, i32 rule, int strip_w,
                                int strip_h, double clip_l, double clip_r, const char *what)
{
    path_box clip = {0, 0, (float)strip_w, (float)strip_h};
    ssc_sorted_entry *s = ssc_sort_path(p, 0, &clip);
    ssc_converter *c = ssc_new(s, rule, nullptr, samples, 0.25, nullptr, 0, nullptr, 1, clip_l, clip_r);
    ASSERT_TRUE(s && c);
    for (int y = 0; y < strip_h; y++) {
        std::vector<double> got(strip_w, 0.0);
        i32 planes = ssc_next_coverage(c), m = 0;
        ASSERT_GE(planes, 0);
        const ssc_cov_run *r = planes > 0 ? ssc_coverage_list(0, &m) : nullptr;
        for (i32 i = 0; i < m; i++)
            for (int x = r[i].x; x < r[i].x + r[i].count; x++)
                got[x] = r[i].coverage;
        std::vector<double> want = t_model_coverage(pts, y, samples, rule, strip_w, clip_l, clip_r);
        int bad = 0;
        for (int x = 0; x < strip_w; x++)
            if (std::fabs(got[x] - want[x]) > 1.0 / 256 + 1e-5 && bad++ < 5)
                ADD_FAILURE() << what << ": " << samples << " samples, rule " << rule << ", row " << y << " pixel "
                              << x << ": got " << got[x] << " want " << want[x];
        EXPECT_EQ(bad, 0) << what << ": " << samples << " samples, rule " << rule << ", row " << y;
    }
    ssc_free(c);
    ssc_free_path(s);
}

// Keeping the active edges in x order costs a constant per edge and sub-scanline, however
// crowded the scanline: four times the components on a strip three rows high may cost at most a
// little over four times the ordering work.  (A compare sort's n log n, or an insertion sort
// whose moves grow with the crowding, would cost five times or more.)  The crowded one-sample
// rows also match the centre rule worked out pixel by pixel from every quadrilateral's edges,
// without any ordering: a winding change at the first pixel whose centre lies right of each
// crossing, summed along the row.
TEST_F(SscScan, OrderingWorkGrowsLinearlyWithCrowdedComponents)
{
    const int strip_w = 1024;
    auto work = [&](int n, int samples) {
        t_lcg uni{77};
        std::vector<float> pts;  // four corners (x, y) per quadrilateral
        path *p = t_quad_path(n, pts, [&](float *q) {
            float x = uni(0, strip_w - 200), w = uni(20, 200);
            q[0] = x, q[1] = uni(0, 0.4), q[2] = x + w, q[3] = uni(0, 0.4);
            q[4] = x + w + uni(-10, 10), q[5] = uni(2.6, 3), q[6] = x + uni(-10, 10), q[7] = uni(2.6, 3);
        });
        auto centre_row = [&](int y) {
            std::vector<int> wind(strip_w + 1, 0);
            for (auto [x, dir] : t_quad_crossings(pts, y + 0.5))
                wind[std::clamp((int)std::floor(x + 0.5), 0, strip_w)] += dir;
            std::vector<int> in(strip_w);
            for (int x = 0, sum = 0; x < strip_w; x++)
                in[x] = (sum += wind[x]) != 0;
            return in;
        };
        path_box clip = {0, 0, (float)strip_w, 3};
        ssc_sorted_entry *s = ssc_sort_path(p, 0, &clip);
        ssc_converter *c = ssc_new(s, SSC_NONZERO, nullptr, samples, 0.25, nullptr, 0, nullptr, 1, 0, strip_w);
        EXPECT_TRUE(s && c);
        i64 before = ssc_sort_work();
        for (int y = 0; c && y < 3; y++) {
            i32 m = 0;
            if (samples > 1)
                EXPECT_GT(ssc_next_coverage(c), 0);
            else {
                const ssc_run *r = ssc_next_level_runs(c, &m);
                EXPECT_TRUE(r && m > 0);
                std::vector<int> in(strip_w);
                for (i32 i = 0; r && i < m; i++)
                    std::fill(in.begin() + r[i].x, in.begin() + r[i].x + r[i].count, r[i].value);
                EXPECT_EQ(in, centre_row(y)) << n << " quadrilaterals, row " << y;
            }
        }
        i64 done = ssc_sort_work() - before;
        ssc_free(c);
        ssc_free_path(s);
        path_release(p);
        return (double)done;
    };
    for (int samples : {1, 3}) {
        double small = work(5000, samples), large = work(20000, samples);
        EXPECT_GT(small, 0);
        EXPECT_LE(large, 4.5 * small) << samples << " samples: " << small << " then " << large;
    }
}

// Crowded antialiased rows, where thousands of edges change places between sub-scanlines, match
// the coverage model worked out from every quadrilateral's edges without any ordering: on each
// sub-scanline the crossings of all edges at its centre, the nonzero rule over them, and each
// pixel's share of the inside lengths.  The strip is five rows high and the quadrilaterals lean
// both ways, so some rows cross and some do not; a clip inside the strip cuts the runs.  Both
// one-plane rules: nonzero, and odd-even, where the overlaps are holes.
TEST_F(SscScan, CrowdedAntialiasedRowsMatchTheCoverageModel)
{
    const int strip_w = 512, strip_h = 5, n = 3000;
    t_lcg uni{5};
    std::vector<float> pts;  // four corners (x, y) per quadrilateral
    int i = 0;
    path *p = t_quad_path(n, pts, [&](float *q) {
        float x = uni(0, strip_w - 60), w = uni(4, 50), lean = i++ % 3 ? uni(-12, 12) : 0;
        q[0] = x, q[1] = uni(0, 0.6), q[2] = x + w, q[3] = uni(0, 0.6);
        q[4] = x + w + lean, q[5] = uni(4.2, 5), q[6] = x + lean + uni(-1, 1), q[7] = uni(4.2, 5);
    });
    const double clip_l = 20, clip_r = strip_w - 20;
    struct {
        int samples;
        i32 rule;
    } cases[] = {{3, SSC_NONZERO}, {4, SSC_NONZERO}, {3, SSC_ODD_EVEN}};
    for (auto [samples, rule] : cases)
        t_expect_model_rows(p, pts, samples, rule, strip_w, strip_h, clip_l, clip_r, "leaning strip");
    path_release(p);
}

// Crowded rows whose edges spread apart or gather fast: thousands of thin quadrilaterals that
// open from a narrow neck at the top of the strip to its whole width at the bottom, or close the
// other way, so that from one sub-scanline to the next many edges leave the x range the edges
// had and the ordering meets crowded stretches at both ends of it.  Every row matches the
// coverage model; the same fans are also run narrower than the neck is wide, and clipped.
TEST_F(SscScan, CrowdedFansThatOpenOrCloseMatchTheCoverageModel)
{
    const int strip_w = 600, strip_h = 6, n = 2500;
    struct {
        const char *what;
        bool opens;
        double neck;  // the width of the narrow end, about the strip's middle
        double clip_l, clip_r;
    } cases[] = {
        {"opening fan", true, 2, 0, strip_w},
        {"closing fan", false, 2, 0, strip_w},
        {"opening fan, wide neck, clipped", true, 80, 150, 450},
        {"opening fan, point neck", true, 0.01, 0, strip_w},
        {"closing fan, point neck", false, 0.01, 0, strip_w},
    };
    for (const auto &fan : cases) {
        t_lcg uni{11};
        std::vector<float> pts;
        path *p = t_quad_path(n, pts, [&](float *q) {
            // The narrow end within the neck, the wide end anywhere across the strip; each edge
            // of the pair leans its own way.
            float nx = (float)(strip_w / 2 + uni(-fan.neck / 2, fan.neck / 2)), wx = uni(5, strip_w - 25);
            // (Narrow ends stay wider than 1/64, which the converter would take as one point.)
            float ww = uni(1, 20), nw = (float)(fan.neck > 1 ? uni(0.05, 1) : 0.02);
            float top = uni(0, 0.5), bottom = uni(strip_h - 0.5, strip_h);
            float x0 = fan.opens ? nx : wx, w0 = fan.opens ? nw : ww, x1 = fan.opens ? wx : nx, w1 = fan.opens ? ww : nw;
            q[0] = x0, q[1] = top, q[2] = x0 + w0, q[3] = top;
            q[4] = x1 + w1, q[5] = bottom, q[6] = x1, q[7] = bottom;
        });
        for (i32 rule : {SSC_NONZERO, SSC_ODD_EVEN})
            for (int samples : {3, 5})
                t_expect_model_rows(p, pts, samples, rule, strip_w, strip_h, fan.clip_l, fan.clip_r, fan.what);
        path_release(p);
    }
}

// The row fast path of ssc_scanline gives the crossing lists of the sub-scanline passes, bit for
// bit, and leaves the same sort work counted: every table shape and some random ones, at several
// sample counts, under every fill rule and raw, on and off.
TEST_F(SscScan, CrossingRowsEqualTheSubScanlinePasses)
{
    std::vector<t_shape> shapes = t_shape_table();
    for (unsigned seed = 1; seed <= 6; seed++)
        shapes.push_back(t_random_shape(seed));
    struct run {
        std::vector<double> lists;
        i64 work;
    };
    auto scan = [](ssc_sorted_entry *sorted, int mode, int flags, int samples) {
        run r{{}, 0};
        ssc_converter *c = ssc_new(sorted, mode, nullptr, samples, 0.25, nullptr, -4, nullptr, 0, 0, 0);
        EXPECT_NE(c, nullptr);
        i64 before = ssc_sort_work();
        for (int y = -4; c && y < 70; y++) {
            EXPECT_EQ(ssc_scanline(c, flags), 1);
            const ssc_xset &set = ssc_w.sets[ssc_w.cur];
            for (int j = 0; j < samples; j++) {
                r.lists.push_back(-1e9 - j);
                for (i32 i = 0; i < set.list[j].n; i++)
                    r.lists.insert(r.lists.end(), {set.list[j].v[i].x, (double)set.list[j].v[i].value});
            }
        }
        r.work = ssc_sort_work() - before;
        ssc_free(c);
        return r;
    };
    int compared = 0;
    for (const auto &s : shapes) {
        path *p = t_make_path(s);
        ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
        ASSERT_NE(sorted, nullptr);
        for (int samples : {2, 3, 4, 5, 16})
            for (int mode : {SSC_ODD_EVEN, SSC_NONZERO, SSC_WINDING_COUNT})
                for (int flags : {0, SSC_RAW}) {
                    ssc_row_fast_paths = 1;
                    run fast = scan(sorted, mode, flags, samples);
                    ssc_row_fast_paths = 0;
                    run plain = scan(sorted, mode, flags, samples);
                    ssc_row_fast_paths = 1;
                    EXPECT_EQ(fast.lists, plain.lists) << s.name << " samples " << samples << " mode " << mode
                                                       << " flags " << flags;
                    EXPECT_EQ(fast.work, plain.work) << s.name << " samples " << samples;
                    compared++;
                }
        ssc_free_path(sorted);
        t_free_path(p);
    }
    EXPECT_GT(compared, 0);
}
