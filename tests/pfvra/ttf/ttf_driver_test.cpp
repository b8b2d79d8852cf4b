// The driver's slots as the font handler and the glyph cache call them: which matrices are hinted,
// metrics, empty glyphs, the drawing slots with the renderer's raster entries, glyph handles, and
// fonts loaded through the font handler, with each allocation failing in turn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "pfvra/fh/fh_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/ssc/ssc.h"
#include "tests/pfvra/ttf/ttf_support.h"
#include "tests/support/pf_font_test.h"

namespace {

TEST(ttf_hint_matrix, AxisAlignedWholePixelsAtMost400)
{
    struct hint_case {
        f64 m[4];
        u16 mac_style;
        int ok, swap, mirror_x, mirror_y;
        f64 x, y;
    } cases[] = {
        {{12, 0, 0, 12}, 0, 1, 0, 0, 0, 12, 12},
        {{12.4, 0.3, -0.2, 11.6}, 0, 1, 0, 0, 0, 12, 12},
        {{-12, 0, 0, 20}, 0, 1, 0, 1, 0, 12, 20},
        {{12, 0, 0, -20}, 0, 1, 0, 0, 1, 12, 20},
        {{0, 12, -16, 0}, 0, 1, 1, 1, 0, 12, 16},    // a quarter turn
        {{0, -12, 16, 0}, 0, 1, 1, 0, 1, 12, 16},
        {{8.49, 8.49, -8.49, 8.49}, 0, 0},           // 45 degrees
        {{12, 0, 3, 12}, 0, 0},                       // sheared
        {{400, 0, 0, 400}, 0, 1, 0, 0, 0, 400, 400},
        {{401, 0, 0, 12}, 0, 0},
        {{0.3, 0, 0, 0.3}, 0, 0},                     // nothing left to fit to pixels
        {{12, 0, 0, 13.2}, 2, 0},                     // italic, 10% apart
        {{50, 0, 0, 51}, 2, 1, 0, 0, 0, 50, 50},      // italic, 2% apart: the x size for both
        {{50, 0, 0, 60}, 1, 1, 0, 0, 0, 50, 60},      // bold only
    };
    for (const hint_case &c : cases) {
        f64 out[4] = {-1, -1, -1, -1};
        int swap = -1, mx = -1, my = -1;
        int ok = ttf_hint_matrix(c.m, out, &swap, &mx, &my, c.mac_style);
        EXPECT_EQ(ok, c.ok) << c.m[0] << " " << c.m[1] << " " << c.m[2] << " " << c.m[3];
        if (!ok || !c.ok)
            continue;
        EXPECT_EQ(swap, c.swap) << c.m[0];
        EXPECT_EQ(mx, c.mirror_x) << c.m[0];
        EXPECT_EQ(my, c.mirror_y) << c.m[0];
        EXPECT_EQ(out[0], c.x);
        EXPECT_EQ(out[3], c.y);
        EXPECT_EQ(out[1], 0);
        EXPECT_EQ(out[2], 0);
    }
}

// Contours of one point are left out; a contour of controls only starts at the midpoint of its
// first and last points and closes with a curve; one that ends on a control closes with a curve,
// one that ends elsewhere with a line.
TEST(ttf_points_to_path, ContoursBecomeClosedComponents)
{
    pf_test_pool_setup();
    const u16 on = TTF_POINT_ON_CURVE, end = TTF_POINT_CONTOUR_END;
    const ttf_point pts[] = {
        {5, 5, on | end},                                       // a single point
        {0, 0, on}, {4, 0, on}, {4, 3, 0}, {0, 3, on | end},     // lines, a control, lines back
        {9, 9, end},                                            // a single control
        {0, 0, 0}, {6, 0, 0}, {6, 6, 0}, {0, 6, end},           // controls only
    };
    const i32 n = (i32)(sizeof pts / sizeof pts[0]);
    ttf_point_list *l = (ttf_point_list *)lib_alloc(sizeof(ttf_point_list) + sizeof pts);
    ASSERT_NE(l, nullptr);
    l->glyph = 0, l->contours = 4, l->count = n, l->capacity = n;
    memcpy(l->points, pts, sizeof pts);
    path *p = ttf_points_to_path(l);
    ASSERT_NE(p, nullptr) << err_code();
    ASSERT_EQ(p->count, 2);
    const path_component *a = p->components[0], *b = p->components[1];
    const u8 a_kinds[] = {PATH_LINE, PATH_CURVE, PATH_LINE};
    ASSERT_EQ(a->kind_count, 3);
    EXPECT_EQ(memcmp(a->kinds, a_kinds, 3), 0);
    const f32 a_points[] = {0, 0, 4, 0, 4, 2, 8 / 3.f, 3, 0, 3, 0, 0};
    ASSERT_EQ(a->point_count, 6);
    for (int i = 0; i < 12; i++)
        EXPECT_FLOAT_EQ(a->points[i], a_points[i]) << i;
    EXPECT_EQ(a->closing_line_added, 1);
    EXPECT_EQ(a->box.x0, 0);
    EXPECT_EQ(a->box.x1, 4);
    EXPECT_EQ(a->box.y1, 3);
    // Controls only: four curves through the midpoints, from (0, 3) back to it.
    ASSERT_EQ(b->kind_count, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(b->kinds[i], PATH_CURVE);
    ASSERT_EQ(b->point_count, 13);
    EXPECT_EQ(b->points[0], 0);
    EXPECT_EQ(b->points[1], 3);
    EXPECT_EQ(b->points[24], 0);
    EXPECT_EQ(b->points[25], 3);
    EXPECT_EQ(b->closing_line_added, 0);
    EXPECT_EQ(b->box.x1, 6);
    path_release(p);
    lib_free(l);
}

// The renderer's raster entries, noting what they were given.
struct raster_call {
    const path *p;
    path_box box;
    i32 kind, mode, samples;
    f64 flatness, adjust;
};
std::vector<raster_call> raster_calls;

ssc_bitmap *fake_raster(const path *p, i32 kind, i32 mode, i32 samples, f64 flatness, f64 adjust)
{
    path_box b = {};
    path_bbox(p, &b);
    raster_calls.push_back({p, b, kind, mode, samples, flatness, adjust});
    i32 *r = (i32 *)lib_calloc_or_fail(1, 24);
    if (r)
        r[0] = 4, r[1] = 1, r[2] = 1;
    return (ssc_bitmap *)r;
}

const fh_raster_ops fake_rasters = {
    [](const path *p, i32 kind, const line_style *, i32 mode, f64 flatness, f64 adjust) {
        return fake_raster(p, kind, mode, 0, flatness, adjust);
    },
    [](const path *p, i32 kind, const line_style *, i32 samples, f64 flatness) {
        return fake_raster(p, kind, -1, samples, flatness, 0);
    },
    [](const line_style *s) { return (f64)s->stroke_width / 2; },
};

class ttf_slots_test : public pf_fs_test {
protected:
    ttf_opened t;
    fh_font *h = nullptr;
    const f32 request[3] = {0, 11.8f, 0};
    void SetUp() override
    {
        pf_fs_test::SetUp();
        if (ttf_fixture_dir().empty())
            GTEST_SKIP() << "no python with fontTools";
        raster_calls.clear();
        ASSERT_EQ(t.open(ttf_file_bytes(ttf_fixture_dir() + "/base.ttf"), "base.ttf"), 0);
        h = t.head();
    }
    void TearDown() override
    {
        fh_set_raster_ops(nullptr);
        t.close();
        pf_fs_test::TearDown();
    }
    fh_glyph glyph(int g) { return &t.font()->glyph_offsets[g]; }
};

TEST_F(ttf_slots_test, GlyphHandlesAndCount)
{
    i32 n = 0;
    EXPECT_EQ(h->ops->glyph_count(h, &n), 1);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(h->ops->glyph(h, 11, 0x41, 0), glyph(11));
    for (i32 slot : {12, -1, 70000}) {
        err_clear();
        EXPECT_EQ(h->ops->glyph(h, slot, 0, 1), nullptr);
        EXPECT_EQ(err_code(), ERR_TTF_BAD_SLOT);
        EXPECT_STREQ(rip.err.args[0], "base.ttf");
        EXPECT_STREQ(rip.err.args[1], std::to_string(slot).c_str());
    }
    err_clear();
    EXPECT_EQ(h->fill_rule, 1);
    EXPECT_EQ(h->default_slot, 0);
    EXPECT_EQ(h->units_per_em, 1000);
}

// Advance and box of every glyph under a turned matrix: the advance is the horizontal metric
// mapped; the box holds the outline and the header's box placed at the left side bearing.
TEST_F(ttf_slots_test, MetricsHoldTheOutline)
{
    const f64 turned[4] = {17, 5, -5, 17}, upright[4] = {17, 0, 0, 17};
    for (int g = 0; g < 12; g++) {
        for (const f64 *m : {turned, upright}) {
            f32 out[6];
            path *outline = nullptr;
            i32 mode = 0;
            ASSERT_EQ(h->ops->char_metrics(out, &outline, &mode, h, glyph(g), m, 1, request), 1) << g;
            f64 aw = t.font()->advance_widths[g] / 1000.0;
            EXPECT_FLOAT_EQ(out[0], (f32)(aw * m[0]));
            EXPECT_FLOAT_EQ(out[1], (f32)(aw * m[1]));
            // Only a matrix that can be hinted gives the outline it measured.
            EXPECT_EQ(outline != nullptr, m == upright) << g;
            path *p = h->ops->glyph_path(h, glyph(g), m, 1, request, 1);
            ASSERT_NE(p, nullptr);
            path_box b = {};
            if (path_bbox(p, &b)) {
                EXPECT_LE(out[2], b.x0 + 1e-3) << g;
                EXPECT_LE(out[3], b.y0 + 1e-3) << g;
                EXPECT_GE(out[4], b.x1 - 1e-3) << g;
                EXPECT_GE(out[5], b.y1 - 1e-3) << g;
            }
            path_release(p);
            path_release(outline);
        }
    }
}

TEST_F(ttf_slots_test, EmptyGlyphHasAnEmptyPathAndAZeroBox)
{
    const f64 m[4] = {20, 0, 0, 20};
    path *p = h->ops->glyph_path(h, glyph(10), m, 1, request, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->count, 0);
    path_release(p);
    f32 out[6];
    path *outline = nullptr;
    i32 mode;
    ASSERT_EQ(h->ops->char_metrics(out, &outline, &mode, h, glyph(10), m, 1, request), 1);
    path_release(outline);
    for (int i = 2; i < 6; i++)
        EXPECT_EQ(out[i], 0) << i;
    i32 *raw = h->ops->raw_metrics(h, glyph(10), 1);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw[1], 1000);         // no vertical metrics: an em
    EXPECT_EQ(raw[2], 800);          // ascender above a zero yMax
    EXPECT_EQ(raw[4] - raw[3], 0);
    lib_free(raw);
}

TEST_F(ttf_slots_test, DrawingSlotsHandTheOutlineToTheRasterEntries)
{
    const f64 m[4] = {30, 0, 0, 30};
    err_clear();
    EXPECT_EQ(h->ops->glyph_bitmap(h, nullptr, glyph(1), m, 1, request, 1, nullptr, 0), nullptr);
    EXPECT_EQ(err_code(), ERR_FH_NO_RASTERS);
    err_clear();
    fh_set_raster_ops(&fake_rasters);

    // A stroke is never hinted: the unhinted outline, mode 5, the flatness of the matrix.
    ssc_bitmap *r = h->ops->glyph_bitmap(h, nullptr, glyph(1), m, 1, request, SSC_STROKED, nullptr, 0);
    ASSERT_NE(r, nullptr);
    lib_free(r);
    ASSERT_EQ(raster_calls.size(), 1u);
    EXPECT_EQ(raster_calls[0].mode, 5);
    EXPECT_EQ(raster_calls[0].kind, SSC_STROKED);
    EXPECT_DOUBLE_EQ(raster_calls[0].flatness, fh_flatness(m));
    EXPECT_DOUBLE_EQ(raster_calls[0].adjust, 0.0078);
    // The square (100..500 by 0..700 units) at 30 pixels per em.
    EXPECT_NEAR(raster_calls[0].box.x0, 3, 1e-5);
    EXPECT_NEAR(raster_calls[0].box.y1, 21, 1e-5);

    // A hinted outline made before is used as it is, with its mode, and given back.
    path *reuse = h->ops->glyph_path(h, glyph(2), m, 1, request, 1);
    ASSERT_NE(reuse, nullptr);
    r = h->ops->glyph_bitmap(h, reuse, glyph(1), m, 1, request, 1, nullptr, 3);
    ASSERT_NE(r, nullptr);
    lib_free(r);
    EXPECT_EQ(raster_calls[1].p, reuse);
    EXPECT_EQ(raster_calls[1].mode, 3);

    // Sorted paths reach as far as the stroke does.
    line_style s{};
    s.refcount = 1;
    s.draw_style = SSC_STROKED;
    s.stroke_width = 4;
    i32 mode = -1;
    ssc_sorted_entry *sorted = h->ops->glyph_sorted_path(&mode, h, nullptr, glyph(2), m, 1, request, &s, 1);
    ASSERT_NE(sorted, nullptr);
    EXPECT_EQ(mode, 5);
    i32 n = 0;
    for (ssc_sorted_entry *e = sorted; e->comp; e++)
        n++;
    EXPECT_EQ(n, 2);
    ssc_free_path(sorted);

    // Coverage maps are never hinted and take the samples.
    r = h->ops->glyph_alpha(h, glyph(6), m, 1, 4, 1, nullptr);
    ASSERT_NE(r, nullptr);
    lib_free(r);
    EXPECT_EQ(raster_calls.back().samples, 4);
    EXPECT_EQ(raster_calls.back().kind, 1);
}

TEST_F(ttf_slots_test, FontsThatNeedTheirInstructionsAreDrawnUnhintedWhenStretched)
{
    ttf_opened tricky;
    ASSERT_EQ(tricky.open(ttf_file_bytes(ttf_fixture_dir() + "/tricky_vendor.ttf"), "tricky.ttf"), 0);
    fh_font *th = tricky.head();
    fh_set_raster_ops(&fake_rasters);
    const f64 stretched[4] = {30, 0, 0, 45};
    i32 mode = -1;
    ssc_sorted_entry *s = th->ops->glyph_sorted_path(&mode, th, nullptr, &tricky.font()->glyph_offsets[1], stretched,
                                                     1, request, nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mode, 5);
    ssc_free_path(s);
    ssc_bitmap *r = th->ops->glyph_bitmap(th, nullptr, &tricky.font()->glyph_offsets[1], stretched, 1, request, 1,
                                          nullptr, 0);
    ASSERT_NE(r, nullptr);
    lib_free(r);
    EXPECT_EQ(raster_calls.back().mode, 5);
    // Measured, it gives no outline to reuse.
    f32 out[6];
    path *outline = nullptr;
    ASSERT_EQ(th->ops->char_metrics(out, &outline, &mode, th, &tricky.font()->glyph_offsets[1], stretched, 1,
                                    request),
              1);
    EXPECT_EQ(outline, nullptr);
}

// ---- Through the font handler ----

class ttf_handler_test : public pf_font_test {
protected:
    void SetUp() override
    {
        pf_font_test::SetUp();
        if (ttf_fixture_dir().empty())
            GTEST_SKIP() << "no python with fontTools";
        ASSERT_EQ(fh_driver_register(&ttf_font_driver), 1);
    }
    void TearDown() override
    {
        fh_driver_unregister(&ttf_font_driver);
        pf_font_test::TearDown();
    }
    std::string fixture(const char *file)
    {
        return machine.write((std::string("C:\\FONTS\\") + file).c_str(),
                             ttf_file_bytes(ttf_fixture_dir() + "/" + file)),
               std::string("C:\\FONTS\\") + file;
    }
};

TEST_F(ttf_handler_test, CharactersMeasureKernAndDraw)
{
    typeface_list *font = load(fixture("kern_f0.ttf"));
    ASSERT_NE(font, nullptr);
    font_description d;
    ASSERT_EQ(fh_font_description(font, &d), 1);
    EXPECT_STREQ(d.type, "TrueType");
    EXPECT_EQ(fh_font_kind(font), 1);
    const f64 m[4] = {25, 0, 0, 25};
    fh_char *a = nullptr, *b = nullptr;
    ASSERT_EQ(fh_char_ref(font, 'A', 0, m, 0, nullptr, &a), 1) << err_code();
    ASSERT_EQ(fh_char_ref(font, 'B', 0, m, 0, nullptr, &b), 1);
    f32 adv[2], box[4];
    ASSERT_EQ(fh_char_metrics(a, adv, box), 1);
    EXPECT_FLOAT_EQ(adv[0], 610 / 1000.0f * 25);
    f32 dx, dy;
    ASSERT_EQ(fh_kerning_adjustment(a, b, &dx, &dy), 1);
    EXPECT_FLOAT_EQ(dx, -50 / 1000.0f * 25);
    path *p = nullptr;
    ASSERT_EQ(fh_char_path(a, 100, 0, 1, &p), 1);
    path_box pb;
    ASSERT_EQ(path_bbox(p, &pb), 1);
    EXPECT_NEAR(pb.x0, 100 + 2.5, 1e-4);
    path_release(p);
    i32 raw[7];
    ASSERT_EQ(fh_raw_char_metrics(a, raw), 1);
    EXPECT_EQ(raw[0], 610);
    fh_char_release(a);
    fh_char_release(b);
    fh_typeface_list_release(font);

    typeface_list *sym = load(fixture("cmap_symbol.ttf"));
    EXPECT_EQ(fh_font_symbol(sym), 1);
    fh_typeface_list_release(sym);
}

// Loading, measuring, kerning and drawing with each allocation failing in turn: every failure is
// out of memory, reported, and leaves nothing behind.
TEST_F(ttf_handler_test, EachAllocationFailingInTurn)
{
    std::string base = fixture("base.ttf"), kern = fixture("kern_f0.ttf");
    auto workload = [&]() -> int {
        typeface_list *font = nullptr;
        if (!fh_load_font(base.c_str(), rip.general_chain, nullptr, &font))
            return 0;
        typeface_list *both = nullptr;
        int ok = fh_load_font(kern.c_str(), rip.general_chain, font, &both);
        if (ok)
            fh_typeface_list_release(font);   // the new node holds it; on failure both is font
        const f64 m[4] = {14, 1, 0, 14};
        for (i32 code = 'A'; ok && code <= 'K'; code++) {
            fh_char *c = nullptr, *next = nullptr;
            ok = fh_char_ref(both, code, 0, m, code & 1, nullptr, &c);
            ok = ok && fh_char_ref(both, code + 1, 0, m, code & 1, nullptr, &next);
            f32 dx, dy;
            ok = ok && fh_kerning_adjustment(c, next, &dx, &dy);
            path *p = nullptr;
            ok = ok && fh_char_path(c, 0, 0, code & 2, &p);
            path_release(p);
            i32 raw[7];
            ok = ok && fh_raw_char_metrics(c, raw);
            if (c)
                fh_char_release(c);
            if (next)
                fh_char_release(next);
        }
        if (both)
            fh_typeface_list_release(both);
        return ok;
    };
    ASSERT_EQ(workload(), 1) << err_code();
    int n = 1;
    for (;; n++) {
        pool_fail_at(rip.pool, n);
        int ok = workload();
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!fired) {
            EXPECT_EQ(ok, 1);
            break;
        }
        if (!ok) {
            EXPECT_TRUE(err_code() == ERR_NO_MEMORY || err_code() == ERR_FH_TYPEFACE_MEMORY ||
                        err_code() == ERR_FH_NO_IDENTITY)
                << "allocation " << n << ": " << err_code();
        }
        err_clear();
        fh_compact();
        fh_figures f;
        fh_get_figures(&f);
        ASSERT_EQ(f.typefaces, 0) << "allocation " << n;
        ASSERT_EQ(f.chars, 0) << "allocation " << n;
    }
    EXPECT_GT(n, 40);
}

}  // namespace
