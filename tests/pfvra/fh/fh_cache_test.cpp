// The glyph cache: one rendering per record, type, style and argument; the free list, compaction,
// trimming and the byte budget; style reduction and stroke matching; reuse of hinted outlines;
// renderings of patch glyphs placed at the pen position; replaced glyphs.
#include <cmath>
#include <cstring>

#include "pfvra/fh/fh_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/ssc/ssc.h"
#include "tests/support/pf_font_test.h"

namespace {

const f64 em10[4] = {10, 0, 0, 10};
const f64 identity[6] = {1, 0, 0, 1, 0, 0};

// A stand-in for the renderer's raster entries: it notes what it was given.
struct raster_call {
    path_box box;
    i32 draw_style, dropout, samples;
    f64 flatness;
};
std::vector<raster_call> raster_calls;

ssc_bitmap *fake_raster(const path *p, i32 draw_style, i32 dropout, i32 samples, f64 flatness)
{
    path_box b;
    path_bbox(p, &b);
    raster_calls.push_back({b, draw_style, dropout, samples, flatness});
    i32 *r = (i32 *)lib_calloc_or_fail(1, 20 + 4);
    if (r)
        r[0] = 4, r[1] = 1, r[2] = 1;
    return (ssc_bitmap *)r;
}

const fh_raster_ops fake_rasters = {
    [](const path *p, i32 ds, const line_style *, i32 dropout, f64 flatness, f64) {
        return fake_raster(p, ds, dropout, 0, flatness);
    },
    [](const path *p, i32 ds, const line_style *, i32 samples, f64 flatness) {
        return fake_raster(p, ds, -1, samples, flatness);
    },
    [](const line_style *s) { return (f64)s->stroke_width / 2; },
};

line_style stroke(f64 matrix_a = 1)
{
    line_style s{};
    s.refcount = 1;
    s.draw_style = SSC_STROKED;
    s.stroke_width = 2;
    s.miter_limit = 10;
    s.line_matrix[0] = matrix_a, s.line_matrix[3] = 1;
    return s;
}

class fh_cache : public pf_font_test {
protected:
    typeface_list *f = nullptr, *hinted = nullptr, *m = nullptr;
    void SetUp() override
    {
        pf_font_test::SetUp();
        raster_calls.clear();
        font_file("C:\\F.TST", {"code 65 1", "code 66 2", "code 67 3", "code 68 4"});
        font_file("C:\\H.TST", {"code 65 1", "outline 1"});
        f = load("C:\\F.TST");
        hinted = load("C:\\H.TST");
        ASSERT_EQ(fh_make_font(1, nullptr, &m), 1);
    }
    void TearDown() override
    {
        fh_set_raster_ops(nullptr);
        fh_patches_restore(0);
        for (typeface_list *h : {f, hinted, m})
            fh_typeface_list_release(h);
        pf_font_test::TearDown();
    }
    static fh_char *ref(typeface_list *font, i32 code, const f64 *mat = em10, i32 dir = 0)
    {
        fh_char *c = nullptr;
        EXPECT_EQ(fh_char_ref(font, code, 0, mat, dir, nullptr, &c), 1) << err_code();
        return c;
    }
    static fh_cache_entry *find(fh_char *c, i32 type, line_style *style = nullptr, i32 arg = 0, f64 *flat = nullptr)
    {
        fh_cache_entry *e = nullptr;
        EXPECT_EQ(fh_cache_find(c, type, style, arg, &e, flat), 1) << err_code();
        return e;
    }
    static fh_figures figures()
    {
        fh_figures x;
        fh_get_figures(&x);
        return x;
    }
    // A patch of the made font: a square 0.5 em wide whose points are given.
    static void patch(typeface_list *font, i32 code, i32 level, const f32 pts[8])
    {
        path_builder *pb = path_create();
        ASSERT_EQ(path_rect(pb, identity, 0, 0, 0.5, 0.5), 1);
        path *p = path_take(pb);
        path_builder_free(pb);
        ASSERT_EQ(fh_add_char(font, code, level, p, pts, identity), 1);
        path_release(p);
    }
};

TEST_F(fh_cache, the_same_key_gives_the_same_rendering_until_compaction)
{
    fh_char *c = ref(f, 65);
    fh_cache_entry *e1 = find(c, FH_CACHE_BITMAP), *e2 = find(c, FH_CACHE_BITMAP);
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(e1->refcount, 2);
    EXPECT_EQ(tfc.bitmaps, 1);
    const i32 *raster = (const i32 *)e1->rendering;
    EXPECT_EQ(raster[0], 2);   // the driver's rendering of slot 1
    EXPECT_EQ(e1->bytes, 1 * 2 + 20);
    fh_cache_release(e1);
    fh_cache_release(e2);
    EXPECT_EQ(figures().free_entries, 1);
    EXPECT_EQ(find(c, FH_CACHE_BITMAP), e1);   // found again on the free list
    fh_cache_release(e1);
    fh_char_release(c);
    EXPECT_EQ(figures().chars, 1);             // kept by its rendering
    fh_compact();
    EXPECT_EQ(figures().entries, 0);
    EXPECT_EQ(figures().chars, 0);
}

TEST_F(fh_cache, arguments_and_styles_make_separate_entries)
{
    fh_char *c = ref(f, 66);
    line_style own{}, odd{};
    own.refcount = odd.refcount = 1;
    own.draw_style = 1;   // the typeface's own fill rule
    odd.draw_style = 0;
    line_style s1 = stroke(1), s2 = stroke(1 + 1e-7), s3 = stroke(1 + 1e-6);
    f64 flat = 0;
    struct {
        i32 type;
        line_style *style;
        i32 arg;
        int same_as;   // index of the earlier request that must give the same entry, or -1
    } reqs[] = {
        {FH_CACHE_BITMAP, nullptr, 0, -1},
        {FH_CACHE_BITMAP, &own, 0, 0},       // a style of the own fill is no style
        {FH_CACHE_BITMAP, &odd, 0, -1},
        {FH_CACHE_ALPHA, nullptr, 3, -1},
        {FH_CACHE_ALPHA, nullptr, 5, -1},
        {FH_CACHE_ALPHA, nullptr, 3, 3},
        {FH_CACHE_SORTED, nullptr, 1, -1},
        {FH_CACHE_SORTED, &odd, 2, 6},        // any fill is no style for a sorted path; 2 counts as 1
        {FH_CACHE_SORTED, nullptr, 0, -1},
        {FH_CACHE_SORTED, &s1, 0, -1},
        {FH_CACHE_SORTED, &s2, 0, 9},         // within 2.5e-7
        {FH_CACHE_SORTED, &s3, 0, -1},
    };
    std::vector<fh_cache_entry *> got;
    for (size_t i = 0; i < std::size(reqs); i++) {
        got.push_back(find(c, reqs[i].type, reqs[i].style, reqs[i].arg, &flat));
        if (reqs[i].same_as >= 0)
            EXPECT_EQ(got[i], got[(size_t)reqs[i].same_as]) << i;
        else
            for (size_t k = 0; k < i; k++)
                EXPECT_NE(got[i], got[k]) << i << " " << k;
    }
    EXPECT_EQ(got[2]->style, &odd);
    EXPECT_EQ(odd.refcount, 2);      // the entry's own reference
    EXPECT_EQ(own.refcount, 1);      // borrowed and not kept
    EXPECT_EQ(got[0]->fill_rule, 1);
    EXPECT_EQ(got[6]->mode, 7);      // the driver's mode
    EXPECT_EQ(flat, 0.08);
    for (fh_cache_entry *e : got)
        fh_cache_release(e);
    fh_char_release(c);
    fh_compact();
    EXPECT_EQ(odd.refcount, 1);
    EXPECT_EQ(s1.refcount, 1);
    fh_cache_entry *e = nullptr;
    c = ref(f, 66);
    for (i32 type : {FH_CACHE_OUTLINE, 5}) {
        EXPECT_EQ(fh_cache_find(c, type, nullptr, 0, &e, nullptr), 0);
        EXPECT_EQ(err_code(), ERR_FH_CACHE_TYPE);
        err_clear();
    }
    fh_char_release(c);
}

TEST_F(fh_cache, flatness_follows_the_largest_matrix_entry)
{
    struct {
        f64 m[4], flat;
    } cases[] = {{{10, 0, 0, 10}, 0.08}, {{16, 0, 0, 1}, 0.08}, {{0, -58, 3, 0}, 0.29},
                 {{100, 0, 0, 100}, 0.5},  {{0, 0, 120, 0}, 0.5},  {{1, 2, 3, 17}, 0.085}};
    for (auto &c : cases)
        EXPECT_NEAR(fh_flatness(c.m), c.flat, 1e-12) << c.m[0] << " " << c.m[1] << " " << c.m[2] << " " << c.m[3];
}

TEST_F(fh_cache, hinted_outlines_from_the_metrics_are_reused_for_rasters)
{
    fh_char *c = ref(hinted, 65);
    EXPECT_EQ(figures().entries, 1);          // the outline the metrics made
    fh_cache_entry *b = find(c, FH_CACHE_BITMAP), *s = find(c, FH_CACHE_SORTED), *a = find(c, FH_CACHE_ALPHA, nullptr, 4),
                   *u = find(c, FH_CACHE_SORTED, nullptr, 1);
    EXPECT_EQ(tfc.reused_outlines, 2);        // the bitmap and the hinted sorted path
    EXPECT_EQ(b->mode, 3);                    // copied from the outline
    path *p = nullptr;
    ASSERT_EQ(fh_char_path(c, 1, 2, 0, &p), 1);
    EXPECT_EQ(tfc.paths, 0);                  // the hinted outline serves
    path_box box;
    path_bbox(p, &box);
    EXPECT_FLOAT_EQ(box.x0, 1);
    EXPECT_FLOAT_EQ(box.y1, 9);
    path_release(p);
    ASSERT_EQ(fh_char_path(c, 0, 0, 1, &p), 1);
    path_release(p);
    ASSERT_EQ(fh_char_path(c, 0, 0, 1, &p), 1);
    path_release(p);
    EXPECT_EQ(tfc.paths, 1);                  // the unhinted one made once
    EXPECT_EQ(fhs.lru_last->arg, 1);          // and the youngest on the free list
    for (fh_cache_entry *e : {b, s, a, u})
        fh_cache_release(e);
    fh_char_release(c);
}

TEST_F(fh_cache, patch_renderings_put_the_origin_on_the_pen)
{
    // Horizontal origin (0.2, 0), vertical origin (0.25, 1).
    const f32 pts[8] = {0.2f, 0, 1, 0, 0.25f, 1, 0, -1};
    patch(m, 70, 1, pts);
    fh_char *h = ref(m, 70), *v = ref(m, 70, em10, 1);
    fh_cache_entry *e = nullptr;
    EXPECT_EQ(fh_cache_find(h, FH_CACHE_BITMAP, nullptr, 0, &e, nullptr), 0);
    EXPECT_EQ(err_code(), ERR_FH_NO_RASTERS);
    err_clear();
    fh_set_raster_ops(&fake_rasters);
    fh_cache_entry *b = find(h, FH_CACHE_BITMAP), *a = find(v, FH_CACHE_ALPHA, nullptr, 4);
    ASSERT_EQ(raster_calls.size(), 2u);
    EXPECT_FLOAT_EQ(raster_calls[0].box.x0, -2);   // 0.2 × a to the left of the pen
    EXPECT_FLOAT_EQ(raster_calls[0].box.x1, 3);
    EXPECT_EQ(raster_calls[0].dropout, 5);
    EXPECT_EQ(raster_calls[0].flatness, 0.08);
    EXPECT_EQ(b->mode, 5);
    EXPECT_FLOAT_EQ(raster_calls[1].box.x0, -2.5f);
    EXPECT_FLOAT_EQ(raster_calls[1].box.y0, -10);
    EXPECT_EQ(raster_calls[1].samples, 4);
    path *p = nullptr;
    ASSERT_EQ(fh_char_path(h, 0, 0, 0, &p), 1);
    path_box box;
    path_bbox(p, &box);
    EXPECT_FLOAT_EQ(box.x0, -2);                   // the outline like the bitmap
    path_release(p);
    line_style s = stroke();
    f64 flat = 0;
    fh_cache_entry *st = find(h, FH_CACHE_SORTED, &s, 0, &flat);
    const ssc_sorted_entry *sorted = (const ssc_sorted_entry *)st->rendering;
    EXPECT_EQ(sorted[0].first_scanline, -1);       // the box's top 0 less the stroke's reach 1
    for (fh_cache_entry *x : {b, a, st})
        fh_cache_release(x);
    fh_char_release(h);
    fh_char_release(v);
}

TEST_F(fh_cache, a_replaced_glyph_takes_its_renderings_with_it)
{
    fh_set_raster_ops(&fake_rasters);
    const f32 pts[8] = {0, 0, 1, 0, 0.25f, 1, 0, -1};
    patch(m, 71, 2, pts);
    fh_char *old = ref(m, 71);
    fh_cache_entry *e = find(old, FH_CACHE_BITMAP);
    patch(m, 71, 2, pts);   // replaces the patch of level 2
    fh_char_release(old);   // its held rendering keeps it
    EXPECT_EQ(figures().chars, 1);
    fh_cache_release(e);    // not current: destroyed at once, and the record with it
    fh_figures x = figures();
    EXPECT_EQ(x.entries, 0);
    EXPECT_EQ(x.chars, 0);
    // While the glyph is current a released rendering waits on the free list.
    fh_char *now = ref(m, 71);
    fh_cache_release(find(now, FH_CACHE_BITMAP));
    fh_char_release(now);
    EXPECT_EQ(figures().free_entries, 1);
}

TEST_F(fh_cache, trimming_and_the_budget_drop_the_oldest_free_entries)
{
    std::vector<fh_char *> cs;
    for (i32 code : {65, 66, 67, 68})
        cs.push_back(ref(f, code));
    fh_cache_entry *held = find(cs[0], FH_CACHE_ALPHA, nullptr, 1);
    for (fh_char *c : cs)
        fh_cache_release(find(c, FH_CACHE_BITMAP));
    EXPECT_EQ(figures().free_entries, 4);
    EXPECT_EQ(fh_cache_share(), 50000);
    fh_cache_trim(60000);                     // 200000 / 3 reaches it
    EXPECT_EQ(figures().free_entries, 3);
    EXPECT_EQ(cs[0]->bitmaps, nullptr);        // the oldest went
    // A budget below the bytes of all entries drops free entries, never held ones.
    i64 bytes = figures().bytes;
    fh_cache_set_budget((u32)(bytes - 1));
    fh_cache_release(find(cs[1], FH_CACHE_SORTED, nullptr, 0));
    fh_figures x = figures();
    EXPECT_LE(x.bytes, (i64)fhs.budget);
    EXPECT_EQ(held->refcount, 1);
    EXPECT_EQ(cs[0]->alphas, held);
    fh_cache_set_budget(0);
    fh_cache_release(held);                    // over budget: only the held one was left
    EXPECT_EQ(figures().entries, 0);
    fh_cache_set_budget(FH_CACHE_BUDGET);
    for (fh_char *c : cs)
        fh_char_release(c);
}

}  // namespace
