// Transformed images on the host: interpolated and sub-sampled runs against cairo's bilinear
// sampling of the same placement, the routine chosen per orientation, samples and weights, the
// filter weights and the interpolation table, images whose pixels are converted into the render
// colour space, grey runs after a failing source, mask runs, and each allocation failing in turn.
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <cstring>
#include <map>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/raster.h"
#include "pfvra/rot/rot.h"
#include "pfvra/rot/rot_private.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/rot/rot_picture.h"
#include "tests/pfvra/si/card_fixture.h"
#include "tests/support/pf_test.h"

namespace {

picture make_picture(i32 w, i32 h, bool alpha, bool smooth = false)
{
    picture p = picture_of(w, h, alpha);
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            // Ramps, a checker of 3-pixel squares (smooth: a third ramp) and, with alpha, a diagonal
            // alpha ramp.
            u32 r = (u32)(x * 255 / (w - 1)), g = (u32)(y * 255 / (h - 1)), b = smooth ? (u32)(x * y * 255 / ((w - 1) * (h - 1))) : ((x / 3 + y / 3) % 2) ? 230 : 30;
            u32 a = alpha ? (u32)(40 + (x + y) * 215 / (w + h - 2)) : 255;
            p.px.push_back(r | g << 8 | b << 16 | a << 24);
        }
    return p;
}

// Device placement of source pixel positions: X = A px + C py + E, Y = B px + D py + F.
struct placement {
    f64 A, B, C, D, E, F;
};

placement turned(f64 s, f64 degrees, f64 x0, f64 y0)
{
    f64 t = degrees * M_PI / 180, c = std::cos(t), n = std::sin(t);
    return {s * c, s * n, -s * n, s * c, x0, y0};
}

const gc_image_style automatic{2, 0, 0, 0};

rot_context *context(picture &p, const placement &m, const gc_image_style &style)
{
    p.head.refcount++;
    const f64 mm[6] = {m.A, m.B, -m.C, -m.D, m.C * p.h + m.E, m.D * p.h + m.F};
    return rot_create(&p.head, mm, &style);
}

// The device pixels of a w x h page (0 where no run covered), or empty after a failure.
std::vector<u32> draw(rot_context *c, i32 w, i32 h, int colour_needed = 1, f32 quality = 75)
{
    const i32 rect[4] = {0, 0, w, h};
    std::vector<u32> page((size_t)w * h, 0);
    if (!rot_begin(c, rect, quality, colour_needed)) return {};
    for (i32 y = 0; y < h; y++) {
        card_buffer *b = nullptr;
        i32 at = 0, n = 0;
        if (!rot_next_scanline(c, y, 0, w, &b, &at, &n)) return {};
        if (!b) continue;
        EXPECT_GE(at, 0);
        EXPECT_LE(at + n, w);
        memcpy(&page[(size_t)y * w + at], b->data, 4 * (size_t)n);
        card_buffer_drop(b);
    }
    return page;
}

// cairo's bilinear sampling of the picture (plain colour, alpha) at every device pixel centre.
std::vector<u32> cairo_bilinear(const picture &p, const placement &m, i32 w, i32 h)
{
    cairo_surface_t *src = picture_surface(p);
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t *cr = cairo_create(s);
    cairo_pattern_t *pat = cairo_pattern_create_for_surface(src);
    cairo_matrix_t dev{m.A, m.B, m.C, m.D, m.E, m.F};
    cairo_matrix_invert(&dev);
    cairo_pattern_set_matrix(pat, &dev);
    cairo_pattern_set_filter(pat, CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source(cr, pat);
    cairo_paint(cr);
    cairo_surface_flush(s);
    std::vector<u32> out((size_t)w * h);
    const u8 *d = cairo_image_surface_get_data(s);
    i32 stride = cairo_image_surface_get_stride(s);
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            u32 q = *(const u32 *)(d + (size_t)y * stride + 4 * x), a = q >> 24, v = a << 24;
            for (int k = 0; k < 3; k++) {
                u32 c = (q >> (16 - 8 * k)) & 255;
                v |= (a ? std::min(255u, (c * 255 + a / 2) / a) : 0) << (8 * k);
            }
            out[(size_t)y * w + x] = v;
        }
    cairo_pattern_destroy(pat);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    cairo_surface_destroy(src);
    return out;
}

struct diff {
    int max = 0;
    double mean = 0;
    int compared = 0;
};

// Channel differences over the device pixels whose centre lies at least inset source pixels
// inside the picture (the image edges are drawn differently by design); alpha compared when asked.
diff compare(const std::vector<u32> &ours, const std::vector<u32> &want, const picture &p, const placement &m, i32 w,
             i32 h, f64 inset, bool with_alpha)
{
    diff d;
    f64 det = m.A * m.D - m.B * m.C;
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            f64 X = x + 0.5 - m.E, Y = y + 0.5 - m.F;
            f64 u = (m.D * X - m.C * Y) / det, v = (-m.B * X + m.A * Y) / det;
            if (u < inset || v < inset || u > p.w - inset || v > p.h - inset) continue;
            u32 a = ours[(size_t)y * w + x], b = want[(size_t)y * w + x];
            for (int k = 0; k < (with_alpha ? 4 : 3); k++) {
                int e = std::abs((int)((a >> (8 * k)) & 255) - (int)((b >> (8 * k)) & 255));
                d.max = std::max(d.max, e);
                d.mean += e;
            }
            d.compared++;
        }
    d.mean /= std::max(1, d.compared * (with_alpha ? 4 : 3));
    return d;
}

class rot_test : public pf_lib_test {
protected:
    void SetUp() override
    {
        pf_lib_test::SetUp();
        ASSERT_EQ(csc_init(), 1);
        ASSERT_EQ(csc_render_init(), 1);
        rot_set_host_only(1);
    }
    void TearDown() override
    {
        rot_set_host_only(0);
        pool_fail_at(rip.pool, 0);
        csc_render_exit();
        csc_exit();
        pf_lib_test::TearDown();
    }
};

struct sampling_case {
    const char *name;
    placement m;
    gc_image_style style;
    bool alpha;
    int xs, ys, interpolate, main_kind;
    int max;       // largest channel difference from cairo's bilinear sampling
    double mean;   // mean difference
};

// Interpolated and sub-sampled placements against cairo's bilinear filter: enlarged (device rows
// along source rows), turned, a quarter turn (rows along source columns), mirrored, halved with
// 2 x 2 interpolated samples; opaque and translucent.
TEST_F(rot_test, interpolated_runs_match_cairo_bilinear)
{
    const sampling_case cases[] = {
        {"enlarged", {2.5, 0, 0, 1.75, 3.2, 2.6}, automatic, false, 1, 1, 1, 12, 5, 0.7},
        {"turned", turned(1.3, 30, 30, 2), automatic, false, 1, 1, 1, 11, 5, 0.7},
        {"quarter turn", {0, 2, -2, 0, 70, 1.5}, automatic, false, 1, 1, 1, 13, 5, 0.7},
        {"mirrored", {-1.6, 0, 0, 1.6, 70.3, 4.2}, automatic, false, 1, 1, 1, 12, 5, 0.7},
        {"translucent turned", turned(1.7, -20, 8, 20), automatic, true, 1, 1, 1, 11, 6, 1.0},
        // Sub-sampled: a wider filter than cairo's one bilinear sample, so a smooth picture.
        {"halved, 2 x 2", {0.5, 0, 0, 0.5, 4.3, 3.1}, {1, 2, 2, 0}, false, 2, 2, 1, 10, 5, 1.0},
        {"shrunk and turned, 3 x 3 triangular", turned(0.6, 15, 20, 2), {1, 3, 3, 1}, true, 3, 3, 1, 9, 6, 1.5},
    };
    const i32 w = 72, h = 60;
    for (const sampling_case &t : cases) {
        SCOPED_TRACE(t.name);
        picture pic = make_picture(36, 28, t.alpha, t.xs > 1);
        rot_context *c = context(pic, t.m, t.style);
        ASSERT_NE(c, nullptr);
        std::vector<u32> ours = draw(c, w, h);
        ASSERT_FALSE(ours.empty()) << err_code();
        int xs, ys, interp, kinds[3];
        rot_sampling(c, &xs, &ys, &interp, kinds);
        EXPECT_EQ(rot_painter(c), 3);
        EXPECT_EQ(xs, t.xs);
        EXPECT_EQ(ys, t.ys);
        EXPECT_EQ(interp, t.interpolate);
        EXPECT_EQ(kinds[0], t.main_kind);
        EXPECT_EQ(kinds[1], 16);
        EXPECT_EQ(kinds[2], 15);
        diff d = compare(ours, cairo_bilinear(pic, t.m, w, h), pic, t.m, w, h, 1.0, t.alpha);
        if (getenv("ROT_SHOW")) printf("%s: max %d mean %.3f over %d\n", t.name, d.max, d.mean, d.compared);
        EXPECT_GT(d.compared, 200);
        EXPECT_LE(d.max, t.max);
        EXPECT_LT(d.mean, t.mean);
        rot_destroy(c);
        EXPECT_EQ(pic.head.refcount, 1);
    }
}

// The main routine per orientation, samples and weights, and the automatic choice of samples and
// interpolation from the scale and the quality.
TEST_F(rot_test, sampling_and_routine_choice)
{
    struct choice {
        const char *name;
        placement m;
        gc_image_style style;
        f32 quality;
        int xs, ys, interpolate, painter, main_kind;
    } cases[] = {
        {"unit scale", {1, 0, 0, 1, 0, 0}, automatic, 75, 1, 1, 0, 0, -1},
        {"scale 0.98", {0.98, 0, 0, 0.98, 0, 0}, automatic, 75, 2, 2, 0, 0, -1},
        {"scale 1.01", {1.01, 0, 0, 1.01, 0, 0}, automatic, 75, 1, 1, 1, 3, 12},
        {"quality 0.1", {3, 0, 0, 0.4, 0, 0}, automatic, 0.1f, 1, 1, 0, 0, -1},
        {"turned at unit scale", turned(1, 30, 20, 0), automatic, 75, 1, 1, 1, 3, 11},
        {"2 x 11 box, rows", {1, 0, 0, 1, 0, 0}, {0, 2, 11, 0}, 75, 2, 11, 0, 3, 1},
        {"4 x 4 box, rows", {1, 0, 0, 1, 0, 0}, {0, 4, 4, 0}, 75, 4, 4, 0, 3, 2},
        {"4 x 4 box, columns", {0, 1, -1, 0, 30, 0}, {0, 4, 4, 0}, 75, 4, 4, 0, 3, 3},
        {"4 x 4 gaussian, turned", turned(1, 30, 20, 0), {0, 4, 4, 2}, 75, 4, 4, 0, 3, 0},
        {"4 x 4 box, turned", turned(1, 30, 20, 0), {0, 4, 4, 7}, 75, 4, 4, 0, 3, 1},
        {"2 x 2 interpolated", turned(1, 30, 20, 0), {1, 2, 2, 3}, 75, 2, 2, 1, 3, 10},
    };
    picture pic = make_picture(24, 20, false);
    for (const choice &t : cases) {
        SCOPED_TRACE(t.name);
        rot_context *c = context(pic, t.m, t.style);
        ASSERT_NE(c, nullptr);
        ASSERT_FALSE(draw(c, 40, 40, 1, t.quality).empty()) << err_code();
        int xs, ys, interp, kinds[3];
        rot_sampling(c, &xs, &ys, &interp, kinds);
        EXPECT_EQ(xs, t.xs);
        EXPECT_EQ(ys, t.ys);
        EXPECT_EQ(interp, t.interpolate);
        EXPECT_EQ(rot_painter(c), t.painter);
        EXPECT_EQ(kinds[0], t.main_kind);
        if (t.painter == 3 && !t.interpolate) {
            EXPECT_EQ(kinds[1], 14);
            EXPECT_EQ(kinds[2], -1);
        }
        rot_destroy(c);
    }
    EXPECT_EQ(pic.head.refcount, 1);
    // A rectangle covered by the image needs a margin of a source pixel inside it.
    rot_context *c = context(pic, {2, 0, 0, 2, 10, 10}, automatic);
    const struct {
        i32 rect[4];
        int covers;
    } rects[] = {{{13, 13, 20, 20}, 1}, {{11, 13, 20, 20}, 0}, {{13, 13, 36, 36}, 0}, {{13, 13, 34, 34}, 1}};
    for (const auto &r : rects) {
        int covers = -1;
        ASSERT_EQ(rot_covers_rect(c, r.rect, &covers), 1);
        EXPECT_EQ(covers, r.covers) << r.rect[0] << " " << r.rect[2];
    }
    rot_destroy(c);
    // The read request: the order the rows are reached in and the part of the source needed.
    for (bool up : {false, true}) {
        c = context(pic, {2, 0, 0, up ? -2.0 : 2.0, -10, up ? 34.0 : -6}, automatic);
        ASSERT_FALSE(draw(c, 20, 16).empty());
        const image_description &r = pic.request;
        EXPECT_EQ(r.row_order, up ? 2 : 1);
        EXPECT_EQ(r.box[0], 4);
        EXPECT_EQ(r.box[1], up ? 8 : 2);
        EXPECT_EQ(r.box[2], 16);
        EXPECT_EQ(r.box[3], up ? 18 : 12);
        // The software routines ask for those columns only.
        EXPECT_EQ(pic.first, 4);
        EXPECT_EQ(pic.count, 12);
        rot_destroy(c);
    }
    EXPECT_TRUE(rot_scale_is_unity(1.00001, 10000));
    EXPECT_FALSE(rot_scale_is_unity(1.0001, 10000));
    // Positions advance by addition: ten steps of 0.1 are not 1.0.
    f64 p[2] = {0, 0}, q[2];
    rot_step(p, q, 0.1, 0, 10);
    EXPECT_EQ(q[0], 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1);
}

// Additions taken many at once leave exactly what a loop of x += d leaves: across binades up and
// down, through 0, steps too small to move x, steps ending in half a unit (ties to even), units
// near the subnormals, and numbered random cases (one reruns alone by its number).
TEST(rot_additions, taken_at_once_are_the_loops_sums)
{
    auto loop = [](f64 x, f64 d, i64 n) {
        for (i64 i = 0; i < n; i++) x += d;
        return x;
    };
    struct additions_case {
        const char *name;
        f64 x, d;
        i64 n;
    } cases[] = {
        {"up through binades", 0.3, 0.1, 100000},
        {"down through 0", 700.7, -0.2117, 10000},
        {"negative up through 0", -1234.5678, 0.0123456789, 200000},
        {"small steps", 1e-3, -1e-7, 30000},
        {"a device step", 17.25, 0.5714285714285714, 5000},
        {"half a unit (tie)", 1.0, 0x1p-53, 1000},
        {"a unit and a half (tie)", 1.5, 3 * 0x1p-53, 1000},
        {"a quarter unit: x stays", 1.25, 0x1p-54, 1000},
        {"below a binade's foot", 1.0, -0x1p-54, 1000},
        {"onto a binade's top", 2.0 - 0x1p-50, 0x1p-52, 10},
        {"zero step", 3.0, 0.0, 100},
        {"from zero", 0.0, 0.37, 1000},
        {"from minus zero", -0.0, 0.0, 10},
        {"near the subnormals", 0x1p-1010, 0x1p-1015, 5000},
        {"large", 8388607.0, -1.0 / 3, 100000},
        {"one", 5.5, 0.1, 1},
        {"none", 5.5, 0.1, 0},
    };
    for (const additions_case &t : cases) {
        SCOPED_TRACE(t.name);
        const f64 want = loop(t.x, t.d, t.n), got = rot_add_times(t.x, t.d, t.n);
        EXPECT_EQ(memcmp(&want, &got, sizeof want), 0) << want << " " << got;
    }
    std::mt19937_64 rng(80);
    for (int k = 0; k < 3000; k++) {
        const f64 x = std::ldexp(std::uniform_real_distribution<f64>(-1, 1)(rng), (int)(rng() % 24) - 8);
        const f64 d = std::ldexp(std::uniform_real_distribution<f64>(-1, 1)(rng), (int)(rng() % 20) - 16);
        const i64 n = (i64)(rng() % 20000);
        const f64 want = loop(x, d, n), got = rot_add_times(x, d, n);
        ASSERT_EQ(memcmp(&want, &got, sizeof want), 0) << "case " << k << ": " << x << " + " << d << " x " << n;
    }
    f64 p[2] = {-3.25, 640.5}, q[2];
    rot_step(p, q, 0.2117, -0.0123, 4321);
    EXPECT_EQ(q[0], loop(-3.25, 0.2117, 4321));
    EXPECT_EQ(q[1], loop(640.5, -0.0123, 4321));
}

// A run begins at its first pixel whose first sub-sample lies inside the image and whose samples
// all lie strictly inside, its position reached by adding the step from the span's start: turned
// placements whose rows begin far out in the corners of their box, rows wholly outside, one
// shrunk with 2 x 2 samples.  The expected start comes from a loop over the pixels, one addition a
// sub-sample.  A row drawn again as two spans with a gap of 23 pixels starts its second run after
// the gap; each run leaves the position its pixels' additions reach.
TEST_F(rot_test, turned_rows_start_at_their_first_pixel_inside)
{
    struct start_case {
        const char *name;
        placement m;
        gc_image_style style;
    } cases[] = {
        {"turned 30", turned(3.1, 30, 160, -40), automatic},
        {"turned 150", turned(2.7, 150, 260, 120), automatic},
        {"turned 200", turned(2.3, 200, 330, 220), automatic},
        {"turned 300", turned(3.3, 300, 90, 240), automatic},
        {"nearly level", turned(4.9, 0.7, 60, 10), automatic},
        {"shrunk and turned, 2 x 2", turned(0.9, 25, 60, 5), {1, 2, 2, 0}},
    };
    const i32 w = 400, h = 300, rect[4] = {0, 0, w, h}, gap = 23;
    int rows_out = 0;
    for (const start_case &t : cases) {
        SCOPED_TRACE(t.name);
        picture pic = make_picture(90, 70, false);
        rot_context *c = context(pic, t.m, t.style), *split = context(pic, t.m, t.style);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(split, nullptr);
        ASSERT_TRUE(rot_begin(c, rect, 75));
        ASSERT_TRUE(rot_begin(split, rect, 75));
        ASSERT_EQ(rot_painter(c), 3);
        ASSERT_EQ(c->cls, 1);
        // Pixel x's first sub-sample on row y, reached by additions from pixel 0's.
        auto position = [c](i32 y, i32 x, f64 p[2]) {
            const f64 *m = c->to_source;
            const f64 px = 0.5 / c->kw, py = y + 0.5 / c->kh;
            p[0] = m[0] * px + m[2] * py + m[4], p[1] = m[1] * px + m[3] * py + m[5];
            for (i32 i = 0; i < x * c->kw; i++) p[0] += c->step_x[0], p[1] += c->step_x[1];
        };
        auto same_position = [&](const rot_context *r, i32 y) {
            f64 p[2];
            position(y, r->cur_x, p);
            return memcmp(p, r->cur_point, sizeof p) == 0;
        };
        // The first pixel of row y inside.
        auto first_inside = [&](i32 y) {
            f64 p[2];
            position(y, 0, p);
            for (i32 x = 0; x < w; x++) {
                bool in = p[0] >= 0 && p[0] < c->width && p[1] >= 0 && p[1] < c->height;
                f64 q[2] = {p[0], p[1]};
                for (int j = 0; j < c->kh && in; j++) {
                    f64 s[2] = {q[0], q[1]};
                    for (int i = 0; i < c->kw && in; i++) {
                        in = s[0] > 0 && s[0] < c->width && s[1] > 0 && s[1] < c->height;
                        s[0] += c->step_x[0], s[1] += c->step_x[1];
                    }
                    q[0] += c->step_y[0], q[1] += c->step_y[1];
                }
                if (in) return x;
                for (int i = 0; i < c->kw; i++) p[0] += c->step_x[0], p[1] += c->step_x[1];
            }
            return w;
        };
        int rows_in = 0, rows_split = 0;
        for (i32 y = 0; y < h; y += 7) {
            card_buffer *b = nullptr;
            i32 at = 0, n = 0;
            ASSERT_TRUE(rot_next_scanline(c, y, 0, w, &b, &at, &n));
            const i32 want = first_inside(y);
            if (want == w) {
                EXPECT_EQ(b, nullptr) << "row " << y;
                rows_out++;
                continue;
            }
            ASSERT_NE(b, nullptr) << "row " << y;
            EXPECT_EQ(at, want) << "row " << y;
            EXPECT_EQ(c->cur_x, at + n);
            EXPECT_TRUE(same_position(c, y)) << "row " << y;
            rows_in++;
            const i32 start = at, end = at + n, mid = at + n / 2;
            card_buffer_drop(b);
            if (n / 2 <= gap + 2) continue;
            card_buffer *first = nullptr, *second = nullptr;
            ASSERT_TRUE(rot_next_scanline(split, y, 0, mid, &first, &at, &n));
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(at, start);
            card_buffer_drop(first);
            ASSERT_TRUE(rot_next_scanline(split, y, mid + gap, w - mid - gap, &second, &at, &n));
            ASSERT_NE(second, nullptr) << "row " << y;
            EXPECT_EQ(at, mid + gap) << "row " << y;
            EXPECT_EQ(at + n, end) << "row " << y;
            EXPECT_EQ(split->cur_x, end);
            EXPECT_TRUE(same_position(split, y)) << "row " << y;
            card_buffer_drop(second);
            rows_split++;
        }
        EXPECT_GT(rows_in, 10);
        EXPECT_GT(rows_split, 5);
        rot_destroy(c);
        rot_destroy(split);
        EXPECT_EQ(pic.head.refcount, 1);
    }
    EXPECT_GT(rows_out, 10);
}

// The filters' integer weights, their sums and shifts; the interpolation table's entries.
TEST_F(rot_test, filter_weights_and_interpolation_table)
{
    struct weights_case {
        int filter, n;
        std::vector<i32> w;
        i32 sum, shift;
    } cases[] = {
        {0, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, -1},
        {1, 3, {1, 2, 1, 2, 3, 2, 1, 2, 1}, 15, -1},
        {2, 3, {1, 3, 1, 3, 12, 3, 1, 3, 1}, 28, -1},
        {3, 3, {1, 12, 1, 12, 138, 12, 1, 12, 1}, 190, -1},
        {1, 4, {1, 2, 2, 1, 2, 3, 3, 2, 2, 3, 3, 2, 1, 2, 2, 1}, 32, 5},
        {3, 4, {1, 16, 16, 1, 16, 256, 256, 16, 16, 256, 256, 16, 1, 16, 16, 1}, 1156, -1},
        {9, 2, {1, 1, 1, 1}, 4, 2},   // an unknown filter is a box
        {3, 2, {1, 1, 1, 1}, 4, 2},
    };
    for (const weights_case &t : cases) {
        SCOPED_TRACE(t.filter * 10 + t.n);
        rot_context *c = (rot_context *)calloc(1, sizeof(rot_context));
        c->kw = c->kh = t.n;
        f64 kernel[MAX_TAPS * MAX_TAPS];
        rotp_make_kernel(t.filter, t.n, t.n, kernel);
        rotp_filter_weights(c, kernel);
        EXPECT_EQ(std::vector<i32>(c->iweights, c->iweights + t.n * t.n), t.w);
        EXPECT_EQ(c->weight_sum, t.sum);
        EXPECT_EQ(c->weight_shift, t.shift);
        free(c);
    }
    EXPECT_EQ(rotp_interp_entry(32, 255), 129);
    EXPECT_EQ(rotp_interp_entry(0, 255), 1);
    EXPECT_EQ(rotp_interp_entry(63, -255), -253);
    for (int f = 0; f < 64; f++) EXPECT_EQ(rotp_interp_entry(f, 0), 0);
}

// The one-sample blend computed several bytes at once equals the table's blend, for every pair of
// fractions and for the variants: pixels whose bytes differ by up to 255 either way, and bytes
// around 127 and 128 where the table's entries wrap.
TEST_F(rot_test, computed_blend_is_the_table_blend)
{
    auto table_step = [](int from, int to, int frac) { return (from + rotp_interp_entry(frac, to - from)) & 0xff; };
    auto want = [&](const u32 q[4], int f, int g, int variant) {
        u32 px = variant == ROTP_OPAQUE ? 0xff000000u : 0;
        for (int k = variant == ROTP_MASK ? 3 : 0; k < (variant == ROTP_OPAQUE ? 3 : 4); k++) {
            int left = table_step((int)(q[0] >> (8 * k)) & 255, (int)(q[1] >> (8 * k)) & 255, f);
            int right = table_step((int)(q[2] >> (8 * k)) & 255, (int)(q[3] >> (8 * k)) & 255, f);
            px |= (u32)table_step(left, right, g) << (8 * k);
        }
        return px;
    };
    std::vector<std::array<u32, 4>> quads = {{0, 0xffffffffu, 0xffffffffu, 0},
                                             {0xffffffffu, 0, 0, 0xffffffffu},
                                             {0x7f80ff00u, 0x807f00ffu, 0x00ff807fu, 0xff007f80u},
                                             {0x01fe01feu, 0xfe01fe01u, 0x80808080u, 0x7f7f7f7fu}};
    std::mt19937 rng(58);
    for (int i = 0; i < 60; i++) quads.push_back({(u32)rng(), (u32)rng(), (u32)rng(), (u32)rng()});
    int wrong = 0;
    for (const auto &q : quads)
        for (int f = 0; f < 64; f++)
            for (int g = 0; g < 64; g++)
                for (int variant : {ROTP_MASK, ROTP_PREMUL, ROTP_OPAQUE})
                    wrong += rotp_computed_blend(q[0], q[1], q[2], q[3], f, g, variant) != want(q.data(), f, g, variant);
    EXPECT_EQ(wrong, 0);
}

// What the kernels keep and set of each pixel for the premultiplied, opaque and mask variants, and
// the runs' lengths: 0 to 40 (every tail past the eight-pixel steps) and 300.
const struct {
    u32 keep, set;
} byte_rules[] = {{0xffffffffu, 0}, {0xffffffu, 0xff000000u}, {0xff000000u, 0}};

std::vector<i32> run_widths(void)
{
    std::vector<i32> widths;
    for (i32 n = 0; n <= 40; n++) widths.push_back(n);
    widths.push_back(300);
    return widths;
}

// One run through every kernel: the plain kernel's pixels must be expect(i), each other kernel's
// row (with the guard word after it) the plain kernel's.
template <typename Run, typename Fn, typename Expect>
void compare_kernels(const Run &run, i32 n, Fn plain, const std::vector<Fn> &others, Expect expect, int &wrong,
                     int &compared)
{
    std::vector<u32> want((size_t)n + 1, 0x5a5a5a5au);
    plain(&run, n, want.data());
    for (i32 i = 0; i < n; i++)
        wrong += want[(size_t)i] != expect(i);
    for (Fn k : others) {
        std::vector<u32> got((size_t)n + 1, 0x5a5a5a5au);
        k(&run, n, got.data());
        wrong += got != want;
        compared++;
    }
}

// The level kernels (one-sample interpolation along source rows) give the plain kernel's bytes,
// which are rotp_computed_blend's: runs of 0 to 40 pixels and one of 300 (every tail past the
// eight-pixel steps), columns stepped as reductions, enlargements and the same column repeated,
// forwards and backwards (a mirrored image), or out of order within a narrow span, from offsets
// into rows held from different columns and at every word alignment of the rows, at row fractions
// 0, 63 and between, for the three variants.
TEST_F(rot_test, level_kernels_give_the_plain_kernels_bytes)
{
    std::mt19937 rng(80);
    std::vector<u32> top(800), bottom(800);
    for (u32 &p : top) p = (u32)rng();
    for (u32 &p : bottom) p = (u32)rng();
    top[5] = 0, bottom[5] = 0xffffffffu, top[6] = 0xffffffffu, bottom[6] = 0;
    // 0.5 columns a pixel out of order: the columns of pixel i are (37 i mod n/2) / 2 on.
    const f64 out_of_order = 99;
    const f64 steps[] = {0.37, 0.75, 1.0, 1.37, 2.5, 0.0, -0.37, -0.75, -1.37, out_of_order};
    const rotp_level_fn plain = rotp_level_kernel(ROTP_KERNEL_PLAIN);
    std::vector<rotp_level_fn> others = {rotp_level_kernel(ROTP_KERNEL_PAIRS)};
    if (rotp_level_kernel(ROTP_KERNEL_AVX2)) others.push_back(rotp_level_kernel(ROTP_KERNEL_AVX2));
    int compared = 0, wrong = 0;
    for (i32 n : run_widths())
        for (f64 step : steps)
            for (int align = 0; align < 4; align++)
                for (int f : {0, 29, 63}) {
                    // Columns from 3 + align on, each pixel's fraction from its position.
                    std::vector<i32> col((size_t)n + 1);
                    std::vector<u8> frac((size_t)n + 1);
                    for (i32 i = 0; i < n; i++) {
                        f64 x = step == out_of_order ? 3 + align + 0.31 + (37 * i % std::max(n / 2, 1)) * 0.5
                                                     : 3 + align + 0.31 + (step < 0 ? -step * n : 0) + i * step;
                        col[(size_t)i] = (i32)x, frac[(size_t)i] = (u8)((x - (i32)x) * 64);
                    }
                    const auto &v = byte_rules[(n + align + f) % 3];
                    // The bottom row held from a column before the top's, both from offsets that
                    // put their words at every alignment.
                    rotp_level_run run = {top.data() + align, bottom.data() + 1 + align, 0, -2, col.data(), frac.data(),
                                          f, v.keep, v.set};
                    compare_kernels(run, n, plain, others, [&](i32 i) {
                        const u32 *t = run.top + col[(size_t)i], *u = run.bottom + col[(size_t)i] + 2;
                        u32 p = rotp_computed_blend(t[0], u[0], t[1], u[1], f, frac[(size_t)i], ROTP_PREMUL);
                        return ((p & v.keep) | v.set);
                    }, wrong, compared);
                }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(compared, 3000);
}

// The words kernels (one-sample interpolation in any direction) give the plain kernel's bytes,
// which are rotp_computed_blend's: runs of 0 to 40 pixels and one of 300, every pixel with its own
// row and column fractions (0, 63 and between), words with bytes 255 apart either way, from every
// offset into the arrays, for the three variants.
TEST_F(rot_test, words_kernels_give_the_plain_kernels_bytes)
{
    std::mt19937 rng(81);
    const size_t room = 400;
    std::vector<u64> t(room), u(room);
    std::vector<u8> f(room), g(room);
    for (size_t i = 0; i < room; i++) {
        t[i] = (u64)rng() << 32 | rng(), u[i] = i % 7 == 3 ? ~t[i] : (u64)rng() << 32 | rng();
        f[i] = (u8)(i % 11 == 0 ? 63 : i % 13 == 0 ? 0 : rng() % 64), g[i] = (u8)(i % 5 == 0 ? 63 : rng() % 64);
    }
    const rotp_words_fn plain = rotp_words_kernel(ROTP_KERNEL_PLAIN);
    std::vector<rotp_words_fn> others = {rotp_words_kernel(ROTP_KERNEL_PAIRS)};
    if (rotp_words_kernel(ROTP_KERNEL_AVX2)) others.push_back(rotp_words_kernel(ROTP_KERNEL_AVX2));
    int compared = 0, wrong = 0;
    for (i32 n : run_widths())
        for (size_t at = 0; at < 5; at++)
            for (const auto &v : byte_rules) {
                rotp_words_run run = {t.data() + at, u.data() + at, f.data() + at, g.data() + at, v.keep, v.set};
                compare_kernels(run, n, plain, others, [&](i32 i) {
                    const u64 a = run.t[i], b = run.u[i];
                    u32 p = rotp_computed_blend((u32)a, (u32)b, (u32)(a >> 32), (u32)(b >> 32), run.f[i], run.g[i],
                                                ROTP_PREMUL);
                    return (p & v.keep) | v.set;
                }, wrong, compared);
            }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(compared, 600);
}

// Runs along source rows keep their columns for the next run from the same start: runs from one
// column with counts growing and shrinking, row after row and within a row, then from another
// column, give the pixel-at-a-time routine's pixels (and leave the position where it does, so the
// pixels after them agree too); enlarged much and a little, and mirrored.
TEST_F(rot_test, level_runs_from_one_start_with_other_counts)
{
    const placement placements[] = {{2.5, 0, 0, 1.75, 3.2, 2.6}, {1.05, 0, 0, 3.0, 1.1, 0.4}, {-1.6, 0, 0, 1.6, 70.3, 4.2}};
    const i32 counts[] = {40, 9, 9, 31, 2, 40, 17, 1, 60};
    for (const placement &m : placements) {
        picture pic = make_picture(36, 28, false, true);
        rot_context *c = context(pic, m, automatic);
        ASSERT_NE(c, nullptr);
        std::vector<u32> runs[2];
        for (int single = 0; single < 2; single++) {
            rot_set_single_blends(single);
            const i32 rect[4] = {0, 0, 72, 60};
            ASSERT_EQ(rot_begin(c, rect, 75, 1), 1);
            for (int k = 0; k < 18; k++) {
                // Two runs a row from the same start (the second continues the first), then rows
                // from another start.
                i32 x = k < 12 ? 6 : 11, y = 8 + k, at = 0, made = 0;
                for (i32 from : {x, x + counts[k % 9]}) {
                    card_buffer *b = nullptr;
                    ASSERT_EQ(rot_next_scanline(c, y, from, counts[(k + 4) % 9], &b, &at, &made), 1);
                    runs[single].push_back((u32)at);
                    if (b) runs[single].insert(runs[single].end(), b->data, b->data + made), card_buffer_drop(b);
                }
            }
        }
        rot_set_single_blends(0);
        int xs, ys, interp, kinds[3];
        rot_sampling(c, &xs, &ys, &interp, kinds);
        EXPECT_GE(kinds[0], 11);
        rot_destroy(c);
        EXPECT_EQ(runs[0], runs[1]);
        EXPECT_GT(runs[0].size(), 400u);
    }
}

// A placement of an interpolated picture: opaque or translucent, colour or mask runs.
struct interp_runs_case {
    const char *name;
    placement m;
    bool alpha;
    int colour;
};

// Interpolated runs whose blends are computed are the runs whose blends are looked up in the
// table: enlarged, turned, mirrored, opaque and translucent, colour and mask runs.
TEST_F(rot_test, computed_and_table_blends_give_the_same_runs)
{
    const interp_runs_case cases[] = {
        {"enlarged", {2.5, 0, 0, 1.75, 3.2, 2.6}, false, 1},
        {"turned", turned(1.3, 30, 30, 2), false, 1},
        {"mirrored", {-1.6, 0, 0, 1.6, 70.3, 4.2}, false, 1},
        {"translucent turned", turned(1.7, -20, 8, 20), true, 1},
        {"mask turned", turned(1.6, 25, 20, 0), true, 0},
    };
    for (const interp_runs_case &t : cases) {
        SCOPED_TRACE(t.name);
        picture pic = make_picture(36, 28, t.alpha);
        rot_context *c = context(pic, t.m, automatic);
        ASSERT_NE(c, nullptr);
        rot_set_table_blends(1);
        std::vector<u32> table = draw(c, 72, 60, t.colour);
        rot_set_table_blends(0);
        std::vector<u32> computed = draw(c, 72, 60, t.colour);
        int xs, ys, interp, kinds[3];
        rot_sampling(c, &xs, &ys, &interp, kinds);
        EXPECT_GE(kinds[0], 11);
        rot_destroy(c);
        ASSERT_FALSE(table.empty()) << err_code();
        EXPECT_EQ(table, computed);
        EXPECT_GT(std::count_if(computed.begin(), computed.end(), [](u32 p) { return p != 0; }), 1000);
    }
}

// Appends the start and the pixels of the span of n pixels from column x of device row y of a
// w x h page (the start alone when no run covers it) to out; false after a failure.
bool append_span(rot_context *c, i32 w, i32 h, int colour_needed, i32 y, i32 x, i32 n, std::vector<u32> &out)
{
    const i32 rect[4] = {0, 0, w, h};
    card_buffer *b = nullptr;
    i32 at = 0, made = 0;
    if (!rot_begin(c, rect, 75, colour_needed) || !rot_next_scanline(c, y, x, n, &b, &at, &made)) return false;
    out.push_back((u32)at);
    if (b) out.insert(out.end(), b->data, b->data + made), card_buffer_drop(b);
    return true;
}

// The one-sample interpolating routine drawn with (state in registers, pixels read straight from
// the rows, blends two at a time) and the edge routines' one-sample form give the pixels of the
// pixel-at-a-time routine and the weighted edge routines, blends looked up in the table and
// computed one by one, over pictures from one pixel up, many turns and
// enlargements, pages reaching past the picture's edges (rows and columns kept inside it), odd and
// even spans from inside the page, opaque, translucent and mask runs.
TEST_F(rot_test, interpolating_routine_gives_the_pixels_of_the_pixel_at_a_time_routine)
{
    const i32 sizes[][2] = {{1, 1}, {1, 6}, {6, 1}, {2, 2}, {5, 3}, {23, 17}};
    const f64 angles[] = {0, 7, 30, -45, 90, 135, 180, 251};
    const f64 scales[] = {1.09, 1.37, 2.5, 4.0};
    std::mt19937 rng(1958);
    int compared = 0;
    for (const auto &sz : sizes)
        for (int variant = 0; variant < 3; variant++) {
            const bool alpha = variant > 0;
            const int colour = variant < 2;
            picture pic = picture_of(sz[0], sz[1], alpha);
            for (i32 i = 0; i < sz[0] * sz[1]; i++) pic.px.push_back(alpha ? (u32)rng() : (u32)rng() | 0xff000000u);
            for (f64 angle : angles)
                for (f64 scale : scales) {
                    SCOPED_TRACE(testing::Message() << sz[0] << "x" << sz[1] << " variant " << variant << " turned "
                                                    << angle << " enlarged " << scale);
                    // The picture's middle near the page's middle, moved so its edges fall on the page.
                    const f64 t = angle * M_PI / 180, w = sz[0] * scale, h = sz[1] * scale;
                    const f64 cx = 0.5 * (w * std::cos(t) - h * std::sin(t)), cy = 0.5 * (w * std::sin(t) + h * std::cos(t));
                    placement m = turned(scale, angle, 21.3 - cx + (compared % 5) * 0.37, 17.6 - cy - (compared % 3) * 0.29);
                    rot_context *c = context(pic, m, automatic);
                    ASSERT_NE(c, nullptr);
                    // Each way: the whole page, then short spans (start, then pixels) from inside it.
                    std::vector<u32> drawn[3];
                    for (int way = 0; way < 3; way++) {
                        rot_set_table_blends(way == 1);
                        rot_set_single_blends(way == 2);
                        drawn[way] = draw(c, 44, 36, colour);
                        ASSERT_FALSE(drawn[way].empty()) << err_code();
                        for (i32 x = 0; x < 40; x += 3) ASSERT_TRUE(append_span(c, 44, 36, colour, 10 + x % 17, x, 1 + x % 6, drawn[way]));
                        if (way) {
                            EXPECT_EQ(drawn[way], drawn[0]) << (way == 1 ? "table" : "one at a time");
                        }
                    }
                    rot_set_table_blends(0);
                    rot_set_single_blends(0);
                    int xs, ys, interp, kinds[3];
                    rot_sampling(c, &xs, &ys, &interp, kinds);
                    EXPECT_GE(kinds[0], 11);
                    rot_destroy(c);
                    EXPECT_TRUE(std::any_of(drawn[0].begin(), drawn[0].end(), [](u32 p) { return p != 0; }));
                    compared++;
                }
        }
}

// The host painter's one-tap runs taken by stretches on one source line give the runs taken pixel
// by pixel: enlarged, reduced, turned by angles either way (steps along both axes, a quarter and
// a half turn), mirrored, upside down, opaque and translucent, on pages reaching past the
// picture's edges so that columns and lines are cut to the image, and from span starts inside
// the picture.
TEST_F(rot_test, one_tap_runs_by_stretches_are_the_runs_pixel_by_pixel)
{
    const gc_image_style one_tap{0, 1, 1, 0};
    struct runs_case {
        const char *name;
        placement m;
        bool alpha;
    } cases[] = {
        {"enlarged", {2.5, 0, 0, 1.75, 3.2, 2.6}, false},
        {"reduced", {0.7, 0, 0, 0.6, 1.3, 2.1}, false},
        {"turned 15", turned(2.5, 15, 40, -10), false},
        {"turned -7", turned(1.3, -7, 5, 20), true},
        {"turned 100", turned(1.9, 100, 80, 3), false},
        {"quarter turn", turned(1.5, 90, 60, 0), false},
        {"half turn", turned(1.2, 180, 70, 60), true},
        {"mirrored", {-1.6, 0, 0, 1.6, 70.3, 4.2}, false},
        {"upside down", {1.5, 0, 0, -1.5, 4.3, 50.2}, true},
    };
    for (const runs_case &t : cases) {
        SCOPED_TRACE(t.name);
        picture pic = make_picture(36, 28, t.alpha);
        rot_context *c = context(pic, t.m, one_tap);
        ASSERT_NE(c, nullptr);
        rot_set_general_runs(1);
        std::vector<u32> general = draw(c, 96, 80);
        rot_set_general_runs(0);
        std::vector<u32> stretches = draw(c, 96, 80);
        EXPECT_EQ(rot_painter(c), 0);
        // Spans that start inside the picture, every fifth column of a row, taken both ways.
        const i32 rect[4] = {0, 0, 96, 80};
        for (i32 x = 0; x < 96; x += 5) {
            std::vector<u32> runs[2];
            for (int way = 0; way < 2; way++) {
                rot_set_general_runs(way);
                ASSERT_EQ(rot_begin(c, rect, 75, 1), 1);
                card_buffer *b = nullptr;
                i32 at = 0, n = 0;
                ASSERT_EQ(rot_next_scanline(c, 30, x, 96 - x, &b, &at, &n), 1);
                runs[way].push_back((u32)at);
                if (b) runs[way].insert(runs[way].end(), b->data, b->data + n);
                if (b) card_buffer_drop(b);
            }
            rot_set_general_runs(0);
            EXPECT_EQ(runs[0], runs[1]) << "from column " << x;
        }
        rot_destroy(c);
        ASSERT_FALSE(general.empty()) << err_code();
        EXPECT_EQ(general, stretches);
        EXPECT_GT(std::count_if(general.begin(), general.end(), [](u32 p) { return p != 0; }), 300);
    }
}

// The one-sample interpolating routine's blends computed two pixels at once are its blends
// computed a pixel at a time: enlarged, turned, mirrored, opaque and translucent, colour and mask
// runs, over whole rows and over spans of odd and even lengths from inside the picture.
TEST_F(rot_test, paired_blends_give_the_runs_blended_one_at_a_time)
{
    const interp_runs_case cases[] = {
        {"enlarged", {2.5, 0, 0, 1.75, 3.2, 2.6}, false, 1},
        {"turned", turned(2.5, 15, 40, -10), false, 1},
        {"turned back", turned(1.3, -30, 10, 30), false, 1},
        {"mirrored", {-1.6, 0, 0, 1.6, 70.3, 4.2}, false, 1},
        {"translucent turned", turned(1.7, -20, 8, 20), true, 1},
        {"mask turned", turned(1.6, 25, 20, 0), true, 0},
    };
    for (const interp_runs_case &t : cases) {
        SCOPED_TRACE(t.name);
        picture pic = make_picture(36, 28, t.alpha, true);
        rot_context *c = context(pic, t.m, automatic);
        ASSERT_NE(c, nullptr);
        std::vector<u32> pages[2];
        std::vector<u32> spans[2];
        const i32 rect[4] = {0, 0, 72, 60};
        for (int single = 0; single < 2; single++) {
            rot_set_single_blends(single);
            pages[single] = draw(c, 72, 60, t.colour);
            for (i32 x = 0; x < 60; x += 7) {
                ASSERT_EQ(rot_begin(c, rect, 75, t.colour), 1);
                card_buffer *b = nullptr;
                i32 at = 0, n = 0;
                ASSERT_EQ(rot_next_scanline(c, 25, x, 3 + x % 4, &b, &at, &n), 1);
                spans[single].push_back((u32)at);
                if (b) spans[single].insert(spans[single].end(), b->data, b->data + n);
                if (b) card_buffer_drop(b);
            }
        }
        rot_set_single_blends(0);
        int xs, ys, interp, kinds[3];
        rot_sampling(c, &xs, &ys, &interp, kinds);
        EXPECT_GE(kinds[0], 11);
        rot_destroy(c);
        ASSERT_FALSE(pages[0].empty()) << err_code();
        EXPECT_EQ(pages[0], pages[1]);
        EXPECT_EQ(spans[0], spans[1]);
        EXPECT_GT(std::count_if(pages[0].begin(), pages[0].end(), [](u32 p) { return p != 0; }), 1000);
    }
}

// Pixels of a source that names its colour space are converted into the render space: a grey
// picture drawn into an RGB render space, and an sRGB picture into the Lab render space, against
// the colour module's converter applied to the source and, enlarged, cairo's bilinear sampling of
// the converted picture.
TEST_F(rot_test, image_pixels_are_converted_into_the_render_space)
{
    struct conversion {
        const char *render;
        i32 space;
    } cases[] = {{"RGB", CSC_MONO}, {"Lab", CSC_SRGB}};
    for (const conversion &t : cases) {
        SCOPED_TRACE(t.render);
        ASSERT_EQ(csc_set_render_space(t.render, nullptr, nullptr), 1);
        picture pic = make_picture(30, 24, false);
        pic.space = t.space;
        if (t.space == CSC_MONO)
            for (u32 &q : pic.px) q = 0xff000000u | ((q & 255) + ((q >> 8) & 255)) / 2;
        // The oracle's picture: each source pixel through the colour module's converter.
        csc_converter *cv = csc_to_render_converter(t.space, nullptr);
        ASSERT_NE(cv, nullptr);
        picture want = pic;
        for (u32 &q : want.px) {
            f32 in[3] = {(q & 255) / 255.0f, ((q >> 8) & 255) / 255.0f, ((q >> 16) & 255) / 255.0f}, out[3];
            const csc_bound *ib = csc_input_bounds(cv), *ob = csc_output_bounds(cv);
            for (int k = 0; k < csc_input_channels(cv); k++) in[k] = ib[k].min + in[k] * (ib[k].max - ib[k].min);
            ASSERT_TRUE(csc_convert_colour(cv, in, out));
            u32 v = 0xff000000u;
            for (int k = 0; k < 3; k++) {
                f32 n = (out[k] - ob[k].min) / (ob[k].max - ob[k].min);
                v |= (u32)std::lround(std::clamp(n, 0.0f, 1.0f) * 255) << (8 * k);
            }
            q = v;
        }
        csc_release(cv);
        // Unit scale (the card's arithmetic on the host) and enlarged (the software routines).
        const placement unit{1, 0, 0, 1, 3, 2}, big{2.2, 0, 0, 2.2, 1.5, 2.5};
        for (const placement &m : {unit, big}) {
            rot_context *c = context(pic, m, automatic);
            ASSERT_NE(c, nullptr);
            std::vector<u32> ours = draw(c, 70, 56);
            ASSERT_FALSE(ours.empty()) << err_code();
            rot_destroy(c);
            diff d = compare(ours, cairo_bilinear(want, m, 70, 56), want, m, 70, 56, 1.0, false);
            if (getenv("ROT_SHOW")) printf("%s: max %d mean %.3f over %d\n", t.render, d.max, d.mean, d.compared);
            EXPECT_GT(d.compared, 500);
            EXPECT_LE(d.max, &m == &unit ? 2 : 5);
            EXPECT_LT(d.mean, 1.0);
        }
        if (t.space == CSC_MONO) {
            // Grey stays grey.
            rot_context *c = context(pic, big, automatic);
            std::vector<u32> ours = draw(c, 70, 56);
            rot_destroy(c);
            for (u32 q : ours)
                if (q) {
                    ASSERT_LE(std::abs((int)(q & 255) - (int)((q >> 16) & 255)), 1) << std::hex << q;
                }
        }
        EXPECT_EQ(pic.head.refcount, 1);
    }
}

// A source that fails on its fifth row: the spans that need it and every later span are opaque
// mid-grey, the page completes and no error stays; an error pending before stays.
TEST_F(rot_test, failing_source_gives_grey_runs)
{
    picture pic = make_picture(20, 16, false);
    pic.fail_from = 4;
    for (bool nearest : {false, true}) {
        SCOPED_TRACE(nearest);
        const gc_image_style style = nearest ? gc_image_style{0, 1, 1, 0} : automatic;
        rot_context *c = context(pic, {2, 0, 0, 2, 0, 0}, style);
        std::vector<u32> page = draw(c, 40, 32);
        ASSERT_FALSE(page.empty());
        EXPECT_EQ(err_code(), 0);
        for (i32 y = 0; y < 32; y++) {
            bool grey = y >= 8 - (nearest ? 0 : 1);
            EXPECT_EQ(page[(size_t)y * 40 + 20] == 0xff808080u, grey) << y;
            if (y >= 9) {
                EXPECT_EQ(page[(size_t)y * 40], 0xff808080u);
            }
        }
        rot_destroy(c);
    }
    err_issue(ERR_ROT_SINGULAR);
    rot_context *c = context(pic, {2, 0, 0, 2, 0, 0}, automatic);
    std::vector<u32> page = draw(c, 40, 32);
    EXPECT_EQ(page.back(), 0xff808080u);
    EXPECT_EQ(err_code(), ERR_ROT_SINGULAR);
    err_clear();
    rot_destroy(c);
    card_buffer *b;
    i32 x, n;
    ASSERT_EQ(rot_grey_run(7, 3, &b, &x, &n), 1);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(b->data[2], 0xff808080u);
    card_buffer_drop(b);
    EXPECT_EQ(pic.head.refcount, 1);
}

// Runs for a mask carry the alpha of the colour runs and no colour; runs of an image without alpha
// are opaque.
TEST_F(rot_test, mask_runs_carry_alpha_only)
{
    picture pic = make_picture(24, 20, true);
    const placement m = turned(1.6, 25, 20, 0);
    rot_context *c = context(pic, m, automatic);
    std::vector<u32> colour = draw(c, 50, 50, 1), mask = draw(c, 50, 50, 0);
    rot_destroy(c);
    ASSERT_EQ(colour.size(), mask.size());
    int covered = 0;
    for (size_t i = 0; i < mask.size(); i++) {
        if (!colour[i]) {
            continue;
        }
        covered++;
        EXPECT_EQ(mask[i] & 0xffffffu, 0u);
        // The premultiplied colour run rounds alpha the same way as the mask run.
        EXPECT_LE(std::abs((int)(mask[i] >> 24) - (int)(colour[i] >> 24)), 0);
    }
    EXPECT_GT(covered, 500);
    // A picture without alpha gives opaque runs whatever its fourth bytes hold.
    picture opaque = make_picture(24, 20, false);
    for (u32 &q : opaque.px) q &= 0x10ffffffu;
    c = context(opaque, m, automatic);
    for (u32 q : draw(c, 50, 50))
        if (q) {
            ASSERT_EQ(q >> 24, 255u);
        }
    rot_destroy(c);
}

// The device pixels of a w x h page drawn under a row budget (0: the default), with the most
// source pixels held at once and the rows read that the footprint walk had not named.
std::vector<u32> draw_budgeted(picture &p, const placement &m, const gc_image_style &style, i32 w, i32 h,
                               i64 budget, i64 *peak, i64 *strays)
{
    rot_set_budget(budget);
    rot_context *c = context(p, m, style);
    std::vector<u32> page = c ? draw(c, w, h) : std::vector<u32>{};
    i64 now = 0;
    if (c) rot_rows_held(c, &now, peak, strays);
    rot_destroy(c);
    rot_set_budget(0);
    return page;
}

// Under a budget far below what the image would like, the rows are read in narrow bands and
// released behind: the page is the unbudgeted page, every row read was named by the footprint
// walk, and the pixels held stay within the budget's reach.
TEST_F(rot_test, small_budget_gives_the_same_page)
{
    picture pic = make_picture(160, 120, true, true);
    const struct {
        const char *name;
        placement m;
        gc_image_style style;
    } cases[] = {
        {"enlarged, interpolated", {1.7, 0, 0, 1.3, 2.5, 1.5}, automatic},
        {"turned, interpolated", turned(1.2, 30, 70, -10), automatic},
        {"quarter turn, 4 x 4", {0, 0.6, -0.6, 0, 75, 2}, {0, 4, 4, 0}},
        {"upside down, turned, 4 x 4 gaussian", {0.55, 0.2, 0.2, -0.55, 3, 100}, {0, 4, 4, 2}},
        {"mirrored, interpolated 2 x 2", {-0.8, 0, 0, 0.9, 140, 3}, {1, 2, 2, 0}},
    };
    const i32 w = 150, h = 110;
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        i64 roomy_peak = 0, tight_peak = 0, strays = 0;
        std::vector<u32> roomy = draw_budgeted(pic, t.m, t.style, w, h, 0, &roomy_peak, &strays);
        ASSERT_FALSE(roomy.empty()) << err_code();
        EXPECT_EQ(strays, 0);
        std::vector<u32> tight = draw_budgeted(pic, t.m, t.style, w, h, 4096, &tight_peak, &strays);
        EXPECT_EQ(strays, 0);
        if (getenv("ROT_SHOW")) printf("%s: peak %lld, under the budget %lld\n", t.name, (long long)roomy_peak, (long long)tight_peak);
        EXPECT_TRUE(tight == roomy);
        EXPECT_LE(tight_peak, roomy_peak);
        EXPECT_LT(tight_peak, 160 * 120 / 4);
    }
    EXPECT_EQ(pic.head.refcount, 1);
}

// One context drawn over rectangles of one width at different columns in turn (its rows' far
// corners are kept for the next row from the same start): under a tight budget every row read was
// named by the walk, and each rectangle's pixels are those of a context that drew it alone;
// enlarged, mirrored and a quarter turned.
TEST_F(rot_test, rectangles_of_one_width_at_other_columns)
{
    picture pic = make_picture(160, 120, true, true);
    const placement placements[] = {{1.7, 0, 0, 1.3, 2.5, 1.5}, {-0.8, 0, 0, 0.9, 140, 3}, {0, 0.9, -1.2, 0, 150, 2}};
    const i32 lefts[] = {0, 23, 0, 61};
    auto page = [](rot_context *c, i32 left) {
        const i32 rect[4] = {left, 0, 90, 110};
        std::vector<u32> px;
        if (!rot_begin(c, rect, 75, 1)) return px;
        for (i32 y = 0; y < 110; y++) {
            card_buffer *b = nullptr;
            i32 at = 0, n = 0;
            if (!rot_next_scanline(c, y, left, 90, &b, &at, &n)) return std::vector<u32>{};
            px.push_back((u32)at);
            if (b) px.insert(px.end(), b->data, b->data + n), card_buffer_drop(b);
        }
        return px;
    };
    rot_set_budget(4096);
    for (const placement &m : placements) {
        rot_context *c = context(pic, m, automatic);
        ASSERT_NE(c, nullptr);
        for (i32 left : lefts) {
            SCOPED_TRACE(testing::Message() << m.A << " from " << left);
            rot_context *alone = context(pic, m, automatic);
            ASSERT_NE(alone, nullptr);
            std::vector<u32> want = page(alone, left), got = page(c, left);
            i64 now = 0, peak = 0, strays = 0;
            rot_rows_held(c, &now, &peak, &strays);
            rot_destroy(alone);
            ASSERT_GT(want.size(), 1000u) << err_code();
            EXPECT_TRUE(got == want);
            EXPECT_EQ(strays, 0);
        }
        rot_destroy(c);
    }
    rot_set_budget(0);
    EXPECT_EQ(pic.head.refcount, 1);
}

// A source far larger than the rows' budget (a 4000 x 4000 ramp computed as rows are asked for,
// 64 MB of pixels) drawn a quarter turned and shrunk, interpolated: the pixels held stay near the
// budget, and each device pixel is the ramp's value at its centre.
TEST_F(rot_test, large_source_read_in_bounded_memory)
{
    const i32 size = 4000;
    picture pic = picture_of(size, size, false);
    static const image_source_ops ramp_ops = [] {
        image_source_ops o = pic_ops;
        o.get_row = [](image_source *s, i32 row, i32 first, i32 count, i32) -> card_buffer * {
            picture *p = (picture *)s;
            card_buffer *b = pixel_strip_new(0, (u32)count);
            if (b)
                for (i32 i = 0; i < count; i++)
                    b->data[i] = 0xff000000u | (u32)((first + i) * 255 / (p->w - 1)) | (u32)(row * 255 / (p->h - 1)) << 8;
            return b;
        };
        return o;
    }();
    pic.head.ops = &ramp_ops;
    const f64 s = 0.05;
    const placement m{0, s, -s, 0, size * s, 0};   // device x from source rows, y from columns
    const i32 w = 200, h = 200;
    i64 peak = 0, strays = 0;
    const i64 budget = 8 << 10;
    std::vector<u32> page = draw_budgeted(pic, m, {1, 1, 1, 0}, w, h, budget, &peak, &strays);
    ASSERT_EQ(page.size(), (size_t)w * h) << err_code();
    if (getenv("ROT_SHOW")) printf("peak %lld pixels\n", (long long)peak);
    EXPECT_EQ(strays, 0);
    EXPECT_LE(peak * 4, budget);
    int worst = 0;
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            // Device (x, y) shows source column (y + 0.5) / s and row (w - x - 0.5) / s.
            f64 col = (y + 0.5) / s, row = (w - x - 0.5) / s;
            int r = (int)std::lround(col * 255 / (size - 1)), g = (int)std::lround(row * 255 / (size - 1));
            u32 q = page[(size_t)y * w + x];
            worst = std::max({worst, std::abs((int)(q & 255) - r), std::abs((int)((q >> 8) & 255) - g)});
        }
    EXPECT_LE(worst, 1);
}

// The footprint walk of a whole rectangle against every sub-sample of it: each source row the
// samples read (with interpolation, the rows and columns of their four neighbours) is yielded
// once, in the walk's direction, with a span covering the columns read and at most two more.
TEST_F(rot_test, footprint_walk_covers_every_sample)
{
    picture pic = make_picture(60, 50, false);
    const struct {
        const char *name;
        placement m;
        gc_image_style style;
    } cases[] = {
        {"enlarged", {2.2, 0, 0, 1.6, 3, 2}, {0, 4, 4, 0}},
        {"turned 30", turned(1.1, 30, 40, -5), automatic},
        {"turned 120, 4 x 4", turned(0.9, 120, 80, 40), {0, 4, 4, 0}},
        {"turned 200, interpolated", turned(1.3, 200, 90, 90), automatic},
        {"quarter turn", {0, 1.5, -1.5, 0, 80, 1}, automatic},
        {"upside down, sheared", {1.2, 0.3, 0.4, -1.1, 5, 60}, {1, 2, 3, 0}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        rot_context *c = context(pic, t.m, t.style);
        const i32 rect[4] = {0, 0, 90, 70};
        ASSERT_EQ(rot_begin(c, rect, 75), 1);
        ASSERT_EQ(rot_painter(c), 3);
        // Every sub-sample of the rectangle: the columns read in each source row.
        std::map<i32, std::pair<i32, i32>> want;
        const f64 *ts = c->to_source;
        f64 start[2] = {ts[0] * (0.5 / c->kw) + ts[2] * (0.5 / c->kh) + ts[4], ts[1] * (0.5 / c->kw) + ts[3] * (0.5 / c->kh) + ts[5]};
        f64 q[2] = {start[0], start[1]};
        for (i32 j = 0; j < c->kh * rect[3]; j++) {
            f64 p[2] = {q[0], q[1]};
            for (i32 i = 0; i < c->kw * rect[2]; i++) {
                int n = c->interpolate ? 2 : 1;
                i32 r0 = (i32)std::floor(p[1] - 0.5 * (n - 1)), c0 = (i32)std::floor(p[0] - 0.5 * (n - 1));
                for (i32 r = r0; r < r0 + n; r++) {
                    auto it = want.find(r);
                    if (it == want.end()) want[r] = {c0, c0 + n - 1};
                    else it->second = {std::min(it->second.first, c0), std::max(it->second.second, c0 + n - 1)};
                }
                p[0] += c->step_x[0], p[1] += c->step_x[1];
            }
            q[0] += c->step_y[0], q[1] += c->step_y[1];
        }
        // The walk over the whole rectangle from its leading corner.
        c->whole = 0;
        c->band_subrows = c->kh * rect[3] - 1;
        f64 lead[2];
        rot_step(start, lead, c->step_x[0], c->step_x[1], c->lead_at_end ? c->kw * rect[2] - 1 : 0);
        rot_walk_begin(c, lead);
        std::map<i32, std::pair<i32, i32>> got;
        i32 row, x, n, previous = 0;
        int reversed;
        while (rot_walk_next(c, &row, &x, &n, &reversed)) {
            if (!got.empty()) {
                EXPECT_EQ(row, previous + c->walk_dir);
            }
            previous = row;
            got[row] = {x, x + n - 1};
        }
        for (const auto &[r, span] : want) {
            auto it = got.find(r);
            ASSERT_NE(it, got.end()) << r;
            EXPECT_LE(it->second.first, span.first) << r;
            EXPECT_GE(it->second.second, span.second) << r;
            EXPECT_LE(span.first - it->second.first + it->second.second - span.second, 2) << r;
        }
        rot_destroy(c);
    }
}

// The band's fitting: a budget too small for any band ends with one device row a band and one
// source row read ahead; a roomy one grows the band to the whole rectangle.
TEST_F(rot_test, band_fitting_under_the_budget)
{
    picture pic = make_picture(64, 48, false);
    rot_context *c = context(pic, turned(1.4, 20, 20, 0), automatic);
    const i32 rect[4] = {0, 0, 100, 100};
    ASSERT_EQ(rot_begin(c, rect, 75), 1);
    c->whole = 0;
    c->budget = 4;
    EXPECT_EQ(rot_fit_band(c), 0);
    EXPECT_EQ(c->band_rows, 1);
    EXPECT_EQ(c->rows_per_strip, 1);
    c->rows_per_strip = 8;
    c->budget = 1 << 30;
    EXPECT_EQ(rot_fit_band(c), 1);
    EXPECT_EQ(c->band_rows, 100);
    rot_destroy(c);
}

// The card's arithmetic on the host reads each band's footprint columns only: over a table of
// placements (turned, shrunk with 2 x 2 and 3 x 3 box kernels, enlarged, mirrored, upside down, a
// quarter turn, hanging off the page's and the picture's edges) a budget of a few rows gives the
// page of the roomy budget (one band over the whole rectangle), every line read was named by its
// band, the pixels held stay within the budget, and one-tap pages show the source pixel under
// each device pixel's centre.
TEST_F(rot_test, card_arithmetic_reads_band_windows_within_the_budget)
{
    picture pic = make_picture(160, 120, true);
    const gc_image_style nearest{0, 1, 1, 0}, box2{0, 2, 2, 0}, box3{0, 3, 3, 0};
    const struct {
        const char *name;
        placement m;
        gc_image_style style;
    } cases[] = {
        {"turned 15", turned(1, 15, 40, -20), nearest},
        {"turned -30, shrunk 2 x 2", turned(0.5, -30, 10, 60), box2},
        {"enlarged 3 x 3", {1.7, 0, 0, 1.3, -20, -15}, box3},
        {"mirrored", {-0.9, 0, 0, 0.8, 140, 3}, nearest},
        {"upside down, turned 2 x 2", {0.55, 0.2, 0.2, -0.55, 3, 100}, box2},
        {"quarter turn", {0, 0.7, -0.7, 0, 90, -10}, nearest},
        {"half turn 3 x 3", turned(0.9, 180, 150, 120), box3},
    };
    const i32 w = 150, h = 110;
    const i64 budget = 4096;
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        if (getenv("ROT_CASE") && !strstr(t.name, getenv("ROT_CASE"))) continue;
        i64 roomy_peak = 0, tight_peak = 0, strays = 0;
        std::vector<u32> roomy = draw_budgeted(pic, t.m, t.style, w, h, 0, &roomy_peak, &strays);
        ASSERT_FALSE(roomy.empty()) << err_code();
        EXPECT_EQ(strays, 0);
        std::vector<u32> tight = draw_budgeted(pic, t.m, t.style, w, h, budget, &tight_peak, &strays);
        EXPECT_EQ(strays, 0);
        if (getenv("ROT_SHOW")) printf("%s: peak %lld, under the budget %lld\n", t.name, (long long)roomy_peak, (long long)tight_peak);
        EXPECT_TRUE(tight == roomy);
        EXPECT_LE(tight_peak * 4, budget);
        EXPECT_LT(roomy_peak, 160 * 120);
        // (A mirrored axis rounds its fixed-point positions the other way at pixel edges.)
        if (t.style.x_samples != 1 || t.m.A < 0) continue;
        // One tap: the source pixel under the centre (positions a hair from a pixel's edge may
        // round either way in the card's fixed point).
        const placement &m = t.m;
        f64 det = m.A * m.D - m.B * m.C;
        int covered = 0, off = 0;
        for (i32 y = 0; y < h; y++)
            for (i32 x = 0; x < w; x++) {
                f64 X = x + 0.5 - m.E, Y = y + 0.5 - m.F;
                f64 u = (m.D * X - m.C * Y) / det, v = (-m.B * X + m.A * Y) / det;
                if (u < 0.01 || v < 0.01 || u > pic.w - 0.01 || v > pic.h - 0.01) continue;
                covered++;
                off += roomy[(size_t)y * w + x] != pic.px[(size_t)std::floor(v) * pic.w + (size_t)std::floor(u)];
            }
        EXPECT_GT(covered, 1000);
        EXPECT_LE(off, covered / 200);
    }
    EXPECT_EQ(pic.head.refcount, 1);
}

// The band overlap list: images on disjoint scanlines are settled alone (their figures their own),
// an image ending on the next one's first scanline still shares with it, three overlapping images
// count the largest strip once, and the budget is split as the list says: each image its minimum
// and a part of what is left in proportion to its spare, or, when even the minimums do not fit, a
// part of half the budget in proportion to its minimum.
TEST_F(rot_test, band_overlap_list_shares_the_budget)
{
    // Pictures of widths 10, 30 and 20 (rows per strip 8): strips of 320, 960 and 640 bytes.
    picture a = make_picture(10, 40, false), b = make_picture(30, 40, false), d = make_picture(20, 40, false);
    const placement turn = turned(1.5, 30, 40, 0);
    rot_context *ca = context(a, turn, automatic), *cb = context(b, turn, automatic), *cd = context(d, turn, automatic);
    ASSERT_TRUE(ca && cb && cd);
    struct figures {
        i64 need, spare, minimum, preferred, least, granted;
    };
    auto shares = [](rot_context *c) {
        i64 v[6];
        rot_shares(c, v);
        return figures{v[0], v[1], v[2], v[3], v[4], v[5]};
    };
    const i32 r1[4] = {0, 0, 80, 50}, r2[4] = {0, 60, 90, 40};
    // Disjoint: the first is settled when the second is added, each with its own figures.
    rot_set_budget(1 << 20);
    rot_overlap_begin();
    // (Settling may move an image's least budget: the planned figures are kept here.)
    ASSERT_EQ(rot_plan(ca, r1, 75), 1);
    figures pa = shares(ca);
    ASSERT_EQ(rot_plan(cb, r2, 75), 1);
    figures pb = shares(cb);
    EXPECT_EQ(pa.need, -1);
    EXPECT_EQ(pa.granted, -1);
    ASSERT_EQ(rot_overlap_add(ca), 1);
    ASSERT_EQ(rot_overlap_add(cb), 1);
    figures fa = shares(ca);
    EXPECT_GE(fa.granted, 0);   // settled
    EXPECT_EQ(shares(cb).granted, -1);
    EXPECT_EQ(fa.need, pa.preferred + 4 * 80 + 4 * 8 * 10);
    EXPECT_EQ(fa.spare, pa.preferred - pa.least);
    EXPECT_EQ(fa.minimum, pa.least);
    ASSERT_EQ(rot_overlap_flush(), 1);
    figures fb = shares(cb);
    EXPECT_EQ(fb.need, pb.preferred + 4 * 90 + 4 * 8 * 30);
    // Alone, an image is granted its minimum and everything beyond everyone's minimum.
    EXPECT_GT(fa.spare, 0);
    EXPECT_EQ(fa.granted, pa.least + (1 << 20) + fa.spare - fa.need);
    EXPECT_EQ(fb.granted, pb.least + (1 << 20) + fb.spare - fb.need);
    // Three overlapping (the third starts on the first's last scanline): the largest strip (b's)
    // counted once, and the shares in proportion to each image's spare.
    for (i64 plan : {(i64)1 << 20, (i64)6000, (i64)1500}) {
        SCOPED_TRACE(plan);
        rot_set_budget(plan);
        rot_overlap_begin();
        const i32 q1[4] = {0, 0, 80, 50}, q2[4] = {0, 20, 90, 40}, q3[4] = {10, 49, 70, 30};
        ASSERT_EQ(rot_plan(ca, q1, 75), 1);
        ASSERT_EQ(rot_plan(cb, q2, 75), 1);
        ASSERT_EQ(rot_plan(cd, q3, 75), 1);
        figures planned[3] = {shares(ca), shares(cb), shares(cd)};
        for (rot_context *c : {ca, cb, cd}) ASSERT_EQ(rot_overlap_add(c), 1);
        for (rot_context *c : {ca, cb, cd}) EXPECT_EQ(shares(c).granted, -1);
        ASSERT_EQ(rot_overlap_flush(), 1);
        figures f[3] = {shares(ca), shares(cb), shares(cd)};
        for (int k = 0; k < 3; k++) f[k].preferred = planned[k].preferred, f[k].least = planned[k].least;
        i64 need = 0, spare = 0, minimum = 0;
        const i32 widths[3] = {80, 90, 70};
        for (int k = 0; k < 3; k++) need += f[k].preferred + 4 * widths[k], spare += f[k].preferred - f[k].least, minimum += f[k].least;
        need += 4 * 8 * 30;
        for (int k = 0; k < 3; k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(f[k].need, need);
            EXPECT_EQ(f[k].spare, spare);
            EXPECT_EQ(f[k].minimum, minimum);
        }
        ASSERT_GT(spare, 0);
        i64 avail = plan + spare - need;
        i64 total = 0;
        if (minimum <= avail) {
            for (int k = 0; k < 3; k++) {
                i64 own = f[k].preferred - f[k].least;
                i64 want = own > 0 ? (i64)std::trunc((f64)avail / spare * own) + f[k].least : f[k].least;
                EXPECT_GE(f[k].granted, f[k].least);
                EXPECT_EQ(f[k].granted, want);
                total += f[k].granted - f[k].least;
            }
            EXPECT_LE(total, avail);
        } else {
            // What is left (or, when nothing is, half the budget) split by the minimums.
            i64 left = avail > 0 ? avail : plan / 2;
            for (int k = 0; k < 3; k++) {
                EXPECT_EQ(f[k].granted, (i64)std::trunc((f64)f[k].least / minimum * left));
                total += f[k].granted;
            }
            EXPECT_LE(total, left);
        }
    }
    rot_set_budget(0);
    // A pass drawn with the grant: the page of the image drawn alone, within its share.
    rot_overlap_begin();
    const i32 page[4] = {0, 0, 80, 60};
    rot_set_budget(6000);
    ASSERT_EQ(rot_plan(ca, page, 75), 1);
    ASSERT_EQ(rot_plan(cb, page, 75), 1);
    ASSERT_EQ(rot_overlap_add(ca), 1);
    ASSERT_EQ(rot_overlap_add(cb), 1);
    ASSERT_EQ(rot_overlap_flush(), 1);
    i64 granted = shares(cb).granted;
    EXPECT_LT(granted, 6000);
    std::vector<u32> shared = draw(cb, 80, 60);
    i64 now, peak, strays;
    rot_rows_held(cb, &now, &peak, &strays);
    EXPECT_LE(peak * 4, std::max(granted, shares(cb).least));
    EXPECT_GT(peak, 0);
    EXPECT_EQ(strays, 0);
    rot_set_budget(0);
    EXPECT_EQ(shares(cb).granted, -1);   // used once
    EXPECT_TRUE(shared == draw(cb, 80, 60));
    for (rot_context *c : {ca, cb, cd}) rot_destroy(c);
}

// Each library allocation failing in turn, for the software routines with private premultiplied
// rows and converted pixels: the pass fails cleanly or completes; nothing leaks.
TEST_F(rot_test, each_allocation_failing_in_turn)
{
    ASSERT_EQ(csc_set_render_space("Lab", nullptr, nullptr), 1);
    picture pic = make_picture(12, 10, true);
    pic.space = CSC_SRGB;
    auto work = [&] {
        rot_context *c = context(pic, turned(1.5, 10, 4, 1), automatic);
        if (!c) return 0;
        int ok = !draw(c, 24, 20).empty();
        rot_destroy(c);
        return ok;
    };
    fail_each_in_turn(work);
    EXPECT_EQ(pic.head.refcount, 1);
}

}  // namespace
