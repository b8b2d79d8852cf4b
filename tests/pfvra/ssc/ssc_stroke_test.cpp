// Strokes by their defining cases: exact outlines of straight strokes at pixel centres, caps of
// one-point pieces, joins at collinear points and at the miter limit, pens that scale one axis,
// dashes, thin lines, the reach the render list widens boxes by, and hostile line styles.
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/paint.h"
#include "pfvra/ssc/ssc.h"
#include "tests/support/pf_test.h"

#include <algorithm>

#include "tests/pfvra/ssc/ssc_testpaths.h"

class SscStroke : public ssc_test {};

namespace {

const int W = 64, H = 64;

line_style pen_style(double width, int join, int cap, double limit = 10)
{
    line_style ls = {};
    ls.draw_style = SSC_STROKED;
    ls.stroke_width = (float)width;
    ls.miter_limit = (float)limit;
    ls.line_join = join;
    ls.line_cap = cap;
    ls.line_matrix[0] = ls.line_matrix[3] = 1;
    return ls;
}

t_shape open_shape(const char *name, std::vector<std::vector<t_op>> c)
{
    return {name, c, std::vector<bool>(c.size(), true)};
}

t_raster stroke_levels(const t_shape &s, const line_style &ls)
{
    path *p = t_make_path(s);
    t_raster r = t_scan_levels(p, SSC_STROKED, W, H, 1, &ls);
    t_free_path(p);
    return r;
}

double stroke_area(const t_shape &s, const line_style &ls, int samples = 8)
{
    path *p = t_make_path(s);
    t_raster r = t_scan_coverage(p, SSC_STROKED, W, H, samples, 0.05, &ls);
    t_free_path(p);
    double sum = 0;
    for (double v : r.v)
        sum += v;
    return sum;
}

int count_set(const t_raster &r)
{
    return (int)std::count_if(r.v.begin(), r.v.end(), [](double v) { return v != 0; });
}

}  // namespace

TEST_F(SscStroke, StraightStrokesCoverExactlyTheirRectangles)
{
    // Horizontal and vertical strokes are axis-aligned rectangles (butt caps end at the ends,
    // projected caps half the width beyond), so their pixels are exactly those whose centres
    // lie inside by the fill's rule.
    struct {
        double x0, y0, x1, y1, w;
        int cap;
    } cases[] = {
        {10, 20.3, 50, 20.3, 5, 1},    {10.5, 8, 10.5, 55.25, 3, 1}, {12, 30, 52, 30, 4, 2},
        {40.25, 50, 40.25, 9.5, 2.5, 2}, {8, 40.5, 56, 40.5, 1, 1},
    };
    for (const auto &k : cases) {
        line_style ls = pen_style(k.w, 1, k.cap);
        t_raster got = stroke_levels(open_shape("line", {t_poly({k.x0, k.y0, k.x1, k.y1})}), ls);
        double h = k.w / 2, ext = k.cap == 2 ? h : 0;
        double left = std::min(k.x0, k.x1), right = std::max(k.x0, k.x1);
        double top = std::min(k.y0, k.y1), bottom = std::max(k.y0, k.y1);
        bool horizontal = k.y0 == k.y1;
        double rx0 = horizontal ? left - ext : left - h, rx1 = horizontal ? right + ext : right + h;
        double ry0 = horizontal ? top - h : top - ext, ry1 = horizontal ? bottom + h : bottom + ext;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                double cx = x + 0.5, cy = y + 0.5;
                bool want = rx0 < cx && cx <= rx1 && ry0 < cy && cy <= ry1;
                ASSERT_EQ(got.at(x, y), want ? 1 : 0) << k.x0 << "," << k.y0 << " pixel " << x << "," << y;
            }
    }
}

TEST_F(SscStroke, OnePointPiecesAreDotsWithRoundCapsOnly)
{
    // A sub-path of one point (a lone point, or a line of length 0) is a disc of the pen's shape
    // with round caps and nothing with butt or projected caps.
    for (const auto &shape : {open_shape("lone", {t_poly({30.5, 31})}), open_shape("zero", {t_poly({30.5, 31, 30.5, 31})}),
                              t_shape{"closed_zero", {t_poly({30.5, 31, 30.5, 31})}}}) {
        line_style round = pen_style(12, 0, 0), butt = pen_style(12, 0, 1), proj = pen_style(12, 1, 2);
        // (within the flatness of 0.05 times the perimeter)
        EXPECT_NEAR(stroke_area(shape, round), M_PI * 36, 2 * M_PI * 6 * 0.05) << shape.name;
        EXPECT_EQ(count_set(stroke_levels(shape, butt)), 0) << shape.name;
        EXPECT_EQ(count_set(stroke_levels(shape, proj)), 0) << shape.name;
        // A pen twice as wide in x makes the disc an ellipse of twice the area.
        line_style wide = round;
        wide.line_matrix[0] = 2;
        EXPECT_NEAR(stroke_area(shape, wide), 2 * M_PI * 36, 3 * M_PI * 6 * 0.05) << shape.name;
    }
}

TEST_F(SscStroke, CollinearPointsMakeNoJoin)
{
    t_shape one = open_shape("one", {t_poly({8, 30.25, 56, 30.25})});
    t_shape many = open_shape("many", {t_poly({8, 30.25, 20, 30.25, 33.5, 30.25, 56, 30.25})});
    for (int join : {0, 1, 2})
        for (int cap : {0, 1, 2}) {
            line_style ls = pen_style(7, join, cap);
            EXPECT_EQ(stroke_levels(one, ls).v, stroke_levels(many, ls).v) << join << " " << cap;
        }
}

TEST_F(SscStroke, MiterLimitOfRootTwoBevelsRightAnglesAndMitresWiderOnes)
{
    // M = 0: corners whose arms meet at 90 degrees or less are bevelled, wider ones mitred.  The
    // pixel just inside the miter tip tells which.
    auto tip_pixel_set = [](double angle_deg, double limit) {
        double a = angle_deg * M_PI / 180, len = 24;
        double vx = 32, vy = 40;
        // arms from the vertex up-left and up-right, symmetric about the vertical
        double ux = -std::sin(a / 2) * len, uy = -std::cos(a / 2) * len;
        t_shape s = open_shape("corner", {t_poly({vx + ux, vy + uy, vx, vy, vx - ux, vy + uy})});
        line_style ls = pen_style(8, 1, 1, limit);
        t_raster r = stroke_levels(s, ls);
        // the miter tip lies h / sin(a / 2) below the vertex; test a point a little short of it
        double tip = 4 / std::sin(a / 2);
        int y = (int)std::floor(vy + tip - 0.75);
        return r.at(32, y) != 0;
    };
    double root2 = std::sqrt(2.0);
    EXPECT_FALSE(tip_pixel_set(90, root2));
    EXPECT_FALSE(tip_pixel_set(80, root2));
    EXPECT_TRUE(tip_pixel_set(100, root2));
    EXPECT_TRUE(tip_pixel_set(80, 10));
    // A miter limit of 0 (or below 1) never mitres and divides by nothing.
    EXPECT_FALSE(tip_pixel_set(100, 0));
    EXPECT_FALSE(tip_pixel_set(100, 0.5));
}

TEST_F(SscStroke, PensScaleWidthsAndDashesInTheirOwnAxes)
{
    // A pen that doubles x draws a vertical line twice as wide as a horizontal one, and dash
    // lengths along x double with it.
    line_style ls = pen_style(2, 1, 1);
    ls.line_matrix[0] = 2;
    t_raster v = stroke_levels(open_shape("v", {t_poly({30, 5, 30, 60})}), ls);
    t_raster h = stroke_levels(open_shape("h", {t_poly({5, 30, 60, 30})}), ls);
    int vw = 0, hh = 0;
    for (int x = 0; x < W; x++)
        vw += v.at(x, 30) != 0;
    for (int y = 0; y < H; y++)
        hh += h.at(30, y) != 0;
    EXPECT_EQ(vw, 4);
    EXPECT_EQ(hh, 2);
    float dash[2] = {4, 4};
    ls.dash_count = 2;
    ls.dash = dash;
    t_raster d = stroke_levels(open_shape("h", {t_poly({4, 30, 60, 30})}), ls);
    // dashes of 8 pixels from x = 4: on [4, 12), off [12, 20), on [20, 28) ...
    for (int x = 4; x < 60; x++)
        EXPECT_EQ(d.at(x, 30) != 0, ((x - 4) / 8) % 2 == 0) << x;
}

TEST_F(SscStroke, DashPatternsAndOffsets)
{
    t_shape line = open_shape("h", {t_poly({2, 30, 62, 30})});
    auto row = [](t_raster r) {
        std::vector<double> v;
        for (int x = 0; x < W; x++)
            v.push_back(r.at(x, 30));
        return v;
    };
    line_style solid = pen_style(3, 1, 1);
    float d[3] = {5, 3, 2};
    line_style ls = solid;
    ls.dash_count = 3;
    ls.dash = d;
    // an odd count alternates: on 5, off 3, on 2, off 5, on 3, off 2 ... (period 20)
    ls.dash_offset = 0;
    std::vector<double> base = row(stroke_levels(line, ls));
    for (int x = 2; x < 62; x++) {
        int at = (x - 2) % 20;
        bool on = at < 5 || (at >= 8 && at < 10) || (at >= 15 && at < 18);
        EXPECT_EQ(base[x] != 0, on) << x;
    }
    // An offset moves the pattern back; a whole period, or a negative offset a period short,
    // changes nothing; a huge offset costs nothing.
    ls.dash_offset = 6;
    std::vector<double> moved = row(stroke_levels(line, ls));
    for (int x = 2; x + 6 < 62; x++)
        EXPECT_EQ(moved[x], base[x + 6]) << x;
    ls.dash_offset = 26;
    EXPECT_EQ(row(stroke_levels(line, ls)), moved);
    ls.dash_offset = -14;
    EXPECT_EQ(row(stroke_levels(line, ls)), moved);
    ls.dash_offset = 1e30f;
    stroke_levels(line, ls);
    // A pattern whose lengths are all 0 would never advance: it draws a solid line.
    float zeros[2] = {0, 0};
    ls.dash = zeros;
    ls.dash_count = 2;
    ls.dash_offset = 3;
    EXPECT_EQ(row(stroke_levels(line, ls)), row(stroke_levels(line, solid)));
    // Zero-length dashes with round caps are dots; a one-point sub-path is drawn only when the
    // pattern is on at its start.
    float dots[2] = {0, 10};
    line_style dl = pen_style(4, 0, 0);
    dl.dash = dots;
    dl.dash_count = 2;
    std::vector<double> dotted = row(stroke_levels(line, dl));
    EXPECT_TRUE(dotted[2] && dotted[12] && dotted[22] && dotted[52]);
    EXPECT_FALSE(dotted[7] || dotted[17] || dotted[47]);
    t_shape point = open_shape("p", {t_poly({30, 30})});
    EXPECT_GT(count_set(stroke_levels(point, dl)), 0);
    dl.dash_offset = 5;
    EXPECT_EQ(count_set(stroke_levels(point, dl)), 0);
}

TEST_F(SscStroke, ThinLinesKeepAPixelOnEveryRow)
{
    // A stroke 0.3 pixel wide covers few pixel centres; the runs that keep thin spans give it a
    // pixel on every row it crosses, and each within a pixel of the line.
    line_style ls = pen_style(0.3, 1, 1);
    path *p = t_make_path(open_shape("thin", {t_poly({5.2, 4.1, 37.9, 58.3})}));
    ssc_sorted_entry *s = ssc_sort_path(p, ssc_stroke_halfwidth(&ls), nullptr);
    ssc_converter *c = ssc_new(s, SSC_STROKED, &ls, 1, 0.25, nullptr, 0, nullptr, 0, 0, 0);
    for (int y = 0; y < 62; y++) {
        i32 n = 0;
        const ssc_run *r = ssc_next_runs(c, &n);
        ASSERT_NE(r, nullptr);
        if (y < 4 || y > 57) {
            EXPECT_EQ(n, 0) << y;
            continue;
        }
        ASSERT_GE(n, 1) << y;
        double lx = 5.2 + (37.9 - 5.2) * (y + 0.5 - 4.1) / (58.3 - 4.1);
        EXPECT_LE(std::fabs(r[0].x + 0.5 - lx), 1.25) << y;
    }
    ssc_free(c);
    ssc_free_path(s);
    t_free_path(p);
}

TEST_F(SscStroke, ClosedPiecesAreJoinedAllRoundAndOpenOnesCapped)
{
    // A closed square with miter joins has four full corners; left open (the closing line
    // dropped) it has two caps where it starts and ends.
    line_style ls = pen_style(6, 1, 1);
    std::vector<t_op> sq = t_rect(15, 15, 45, 45);
    t_raster closed = stroke_levels({"closed", {sq}}, ls);
    t_raster open = stroke_levels(open_shape("open", {sq}), ls);
    EXPECT_TRUE(closed.at(12, 12) && closed.at(47, 12) && closed.at(47, 47) && closed.at(12, 47));
    EXPECT_TRUE(!open.at(12, 12) && open.at(47, 12) && open.at(47, 47) && !open.at(12, 47));
    EXPECT_FALSE(open.at(13, 30));  // the left side is not stroked
    EXPECT_TRUE(open.at(15, 47) && !open.at(14, 47) && open.at(15, 12) && !open.at(14, 12));  // butt ends
}

TEST_F(SscStroke, HalfWidthIsTheFarthestReach)
{
    line_style ls = pen_style(4, 0, 1);
    EXPECT_DOUBLE_EQ(ssc_stroke_halfwidth(nullptr), 0);
    EXPECT_DOUBLE_EQ(ssc_stroke_halfwidth(&ls), 2);
    ls.line_cap = 2;
    EXPECT_DOUBLE_EQ(ssc_stroke_halfwidth(&ls), 4 * std::sqrt(0.5));
    ls.line_join = 1;
    ls.miter_limit = 10;
    EXPECT_DOUBLE_EQ(ssc_stroke_halfwidth(&ls), 20);
    ls.miter_limit = 1.2f;
    EXPECT_DOUBLE_EQ(ssc_stroke_halfwidth(&ls), 4 * std::sqrt(0.5));
    ls.line_cap = 1;
    ls.miter_limit = 0;  // never mitres, never below half the width
    EXPECT_DOUBLE_EQ(ssc_stroke_halfwidth(&ls), 2);
    ls.line_join = 2;
    ls.line_matrix[0] = 3, ls.line_matrix[1] = 0, ls.line_matrix[2] = 0, ls.line_matrix[3] = -0.5;
    EXPECT_DOUBLE_EQ(ssc_stroke_halfwidth(&ls), 6);
    ls.stroke_width = NAN;
    EXPECT_GT(ssc_stroke_halfwidth(&ls), 1e8);
    // The reach bounds every pixel a stroke touches.
    line_style m = pen_style(6, 1, 2, 3);
    m.line_matrix[1] = 0.5;
    t_shape z = open_shape("z", {t_poly({20, 20, 44, 24, 22, 30, 40, 44})});
    path *p = t_make_path(z);
    t_raster r = t_scan_coverage(p, SSC_STROKED, W, H, 4, 0.05, &m);
    double reach = ssc_stroke_halfwidth(&m);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            bool near = x + 1 > 20 - reach && x < 44 + reach && y + 1 > 20 - reach && y < 44 + reach;
            EXPECT_TRUE(r.at(x, y) == 0 || near) << x << "," << y;
        }
    t_free_path(p);
}

TEST_F(SscStroke, HostileLineStylesAreRefusedOrBounded)
{
    t_shape s = open_shape("s", {{{'M', {5, 5}}, {'C', {60, 0, 0, 60, 58, 58}}}});
    path *p = t_make_path(s);
    ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
    struct {
        const char *name;
        void (*spoil)(line_style &);
        int code;  // 0: made, and its scanlines run
    } cases[] = {
        {"singular pen", [](line_style &l) { l.line_matrix[0] = 0; }, SSC_ERR_SINGULAR_PEN},
        {"nan pen", [](line_style &l) { l.line_matrix[1] = NAN; }, SSC_ERR_SINGULAR_PEN},
        {"infinite pen", [](line_style &l) { l.line_matrix[3] = INFINITY; }, SSC_ERR_SINGULAR_PEN},
        {"overflowing pen", [](line_style &l) { l.line_matrix[0] = l.line_matrix[3] = 1e200; }, SSC_ERR_SINGULAR_PEN},
        {"nan width", [](line_style &l) { l.stroke_width = NAN; }, SSC_ERR_BAD_STYLE},
        {"negative width", [](line_style &l) { l.stroke_width = -1; }, SSC_ERR_BAD_STYLE},
        {"bad join", [](line_style &l) { l.line_join = 3; }, SSC_ERR_BAD_STYLE},
        {"bad cap", [](line_style &l) { l.line_cap = -1; }, SSC_ERR_BAD_STYLE},
        {"nan dash", [](line_style &l) { static float d[2] = {1, NAN}; l.dash = d, l.dash_count = 2; }, SSC_ERR_BAD_STYLE},
        {"negative dash", [](line_style &l) { static float d[2] = {1, -2}; l.dash = d, l.dash_count = 2; }, SSC_ERR_BAD_STYLE},
        {"missing dash", [](line_style &l) { l.dash = nullptr, l.dash_count = 2; }, SSC_ERR_BAD_STYLE},
        {"huge width", [](line_style &l) { l.stroke_width = 1e30f; }, 0},
        {"huge width, tiny pen", [](line_style &l) { l.stroke_width = 3e38f, l.line_matrix[0] = l.line_matrix[3] = 1e-6; }, 0},
        {"infinite miter limit", [](line_style &l) { l.miter_limit = INFINITY; }, 0},
        {"zero width", [](line_style &l) { l.stroke_width = 0; }, 0},
        {"dense dashes", [](line_style &l) { static float d[2] = {1e-7f, 1e-7f}; l.dash = d, l.dash_count = 2, l.line_cap = 1; },
         SSC_ERR_TOO_COMPLEX},
        // about 1000 dashes, each two round caps of 1023 points: past the 2^20 outline points
        {"wide round-capped dashes",
         [](line_style &l) {
             static float d[2] = {0.05f, 0.05f};
             l.dash = d, l.dash_count = 2, l.line_cap = 0, l.stroke_width = 1 << 18;
         },
         SSC_ERR_TOO_COMPLEX},
    };
    for (auto &k : cases) {
        line_style ls = pen_style(3, 1, 0);
        k.spoil(ls);

        ssc_converter *c = ssc_new(sorted, SSC_STROKED, &ls, 3, 0.25, nullptr, 0, nullptr, 0, 0, 0);
        if (k.code == SSC_ERR_SINGULAR_PEN || k.code == SSC_ERR_BAD_STYLE) {
            EXPECT_EQ(c, nullptr) << k.name;
            EXPECT_EQ(err_code(), k.code) << k.name;
            err_clear();
            continue;
        }
        ASSERT_NE(c, nullptr) << k.name;
        i32 got = 0;
        for (int y = 0; y < 64 && got >= 0; y++)
            got = ssc_next_coverage(c);
        if (k.code) {
            EXPECT_EQ(got, -1) << k.name;
            EXPECT_EQ(err_code(), k.code) << k.name;
        } else {
            EXPECT_GE(got, 0) << k.name;
            EXPECT_EQ(err_code(), 0) << k.name;
        }
        err_clear();
        ssc_free(c);
    }
    ssc_free_path(sorted);
    t_free_path(p);
}

TEST_F(SscStroke, EveryFailedAllocationIsReported)
{
    // Each allocation of making a dashed, round-joined stroke converter and its scanlines fails
    // in turn: the failing call reports out of memory, and the converter frees what it holds.
    t_shape s = {"s", {t_poly({4, 10, 18, 40, 30, 14, 44, 44}), t_circle(40, 30, 12)}, {true, false}};
    path *p = t_make_path(s);
    line_style ls = pen_style(5, 0, 0);
    float dash[2] = {9, 4};
    ls.dash = dash;
    ls.dash_count = 2;
    for (int n = 1; n < 2000; n++) {
        ssc_exit();
        ASSERT_EQ(ssc_init(), 1);
        pool_fail_at(rip.pool, n);
        ssc_sorted_entry *sorted = ssc_sort_path(p, ssc_stroke_halfwidth(&ls), nullptr);
        ssc_converter *c = sorted ? ssc_new(sorted, SSC_STROKED, &ls, 3, 0.25, nullptr, 0, nullptr, 0, 0, 0) : nullptr;
        int ok = c != nullptr;
        for (int y = 0; ok && y < 50; y++)
            ok = ssc_next_coverage(c) >= 0;
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!ok) {
            EXPECT_EQ(err_code(), ERR_NO_MEMORY) << n;
            err_clear();
        }
        ssc_free(c);
        ssc_free_path(sorted);
        if (!fired) {
            EXPECT_TRUE(ok);
            break;
        }
        ASSERT_FALSE(ok) << n;
    }
    t_free_path(p);
}

// A converter started part-way down a stroke, or clipped across, gives from its first row on the
// rows of one started at the top with the same clip: outlines that lie wholly above the start or
// beside the clip are left out, and the ones that reach it kept, for closed, open and dashed
// pieces, solid and dashed, aliased and with coverage samples.
TEST_F(SscStroke, ConvertersStartedLowerOrClippedGiveTheSameRows)
{
    t_shape shapes[] = {
        {"ring and blob", {t_circle(20, 18, 11), t_poly({40, 6, 58, 20, 44, 34, 52, 50})}, {false, true}},
        {"zigzag", {t_poly({4, 40, 14, 60, 24, 42, 34, 61, 44, 41, 60, 62})}, {true}},
    };
    const struct {
        double xl, xr;  // horizontal clip; none when xr <= xl
    } clips[] = {{0, 0}, {0, 64}, {10.5, 47.25}, {30, 64}, {-5, 22.75}};
    const i32 starts[] = {3, 9, 17, 26, 40, 51};
    float dash[2] = {2.5f, 1.5f};
    for (const t_shape &shape : shapes)
        for (int dashed = 0; dashed < 2; dashed++)
            for (int samples : {1, 4}) {
                line_style ls = pen_style(2.5, 0, dashed ? 1 : 0);
                if (dashed)
                    ls.dash_count = 2, ls.dash = dash;
                path *p = t_make_path(shape);
                // Rows first .. H - 1 of a converter started at `first` with clip k, as levels
                // (aliased) or coverage (samples) per pixel.
                auto rows = [&](i32 first, int k) {
                    std::vector<std::vector<double>> out;
                    ssc_sorted_entry *s = ssc_sort_path(p, ssc_stroke_halfwidth(&ls), nullptr);
                    int clip = clips[k].xr > clips[k].xl;
                    ssc_converter *c = ssc_new(s, SSC_STROKED, &ls, samples, 0.25, nullptr, first, nullptr, clip,
                                               clips[k].xl, clips[k].xr);
                    for (i32 y = first; c && y < H; y++) {
                        std::vector<double> row(W, 0);
                        i32 n = 0;
                        if (samples == 1) {
                            const ssc_run *r = ssc_next_runs(c, &n);
                            if (!r)
                                break;
                            for (i32 i = 0; i < n; i++)
                                for (i32 x = std::max(r[i].x, 0); x < std::min(r[i].x + r[i].count, W); x++)
                                    row[x] = r[i].value;
                        } else if (ssc_next_coverage(c) > 0) {
                            const ssc_cov_run *r = ssc_coverage_list(0, &n);
                            for (i32 i = 0; i < n; i++)
                                for (i32 x = std::max(r[i].x, 0); x < std::min(r[i].x + r[i].count, W); x++)
                                    row[x] = r[i].coverage;
                        }
                        out.push_back(row);
                    }
                    if (c)
                        ssc_free(c);
                    ssc_free_path(s);
                    return out;
                };
                for (int k = 0; k < (int)(sizeof clips / sizeof clips[0]); k++) {
                    SCOPED_TRACE(testing::Message() << shape.name << (dashed ? " dashed" : "") << " samples "
                                                    << samples << " clip " << k);
                    std::vector<std::vector<double>> whole = rows(0, k);
                    ASSERT_EQ((int)whole.size(), H) << err_code();
                    for (i32 first : starts) {
                        std::vector<std::vector<double>> part = rows(first, k);
                        ASSERT_EQ((int)part.size(), H - first) << first << " " << err_code();
                        for (i32 y = first; y < H; y++)
                            ASSERT_EQ(part[y - first], whole[y]) << "started at " << first << ", row " << y;
                    }
                }
                t_free_path(p);
            }
}
