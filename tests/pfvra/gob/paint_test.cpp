// Shared paints and line styles: identity of equal records, the tables' growth, death and purge,
// and the paint and line style of graphics state 0.
#include <cmath>
#include <vector>

#include "tests/pfvra/gob/gc_fixture.h"

namespace {

class Paint : public gc_test {};

paint *flat(float r, float g, float b, float o = 1, int space = 2)
{
    gc_colour_side c = {};
    c.c[0] = {{r, g, b, 0}, 3};
    gc_opacity_side op = {};
    op.v[0] = o;
    return paint_lookup(GC_FLAT, &c, space, GC_FLAT, &op);
}

TEST_F(Paint, EqualSettingsGiveTheSameRecord)
{
    paint *a = flat(0.1f, 0.2f, 0.3f), *b = flat(0.1f, 0.2f, 0.3f);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcount, 2);
    paint *z1 = flat(0, 0.5f, 0), *z2 = flat(-0.0f, 0.5f, 0);  // 0 and −0 are equal
    EXPECT_EQ(z1, z2);
    struct {
        paint *p;
    } others[] = {{flat(0.1f, 0.2f, 0.3f, 0.5f)}, {flat(0.1f, 0.2f, 0.3f, 1, 5)}, {flat(0.1f, 0.2f, 0.31f)}};
    for (auto &o : others) {
        EXPECT_NE(o.p, a);
        paint_release(o.p);
    }
    EXPECT_EQ(paint_table_stats().live, 2);
    paint_release(a);
    paint_release(b);
    paint_release(z1);
    paint_release(z2);
    shared_table_stats st = paint_table_stats();
    EXPECT_EQ(st.live, 0);  // the last holders let go
    EXPECT_EQ(st.used, 5);  // dead records wait for a rehash
    paint *again = flat(0.1f, 0.2f, 0.3f);
    EXPECT_EQ(again, a);  // a dead record revives
    EXPECT_EQ(again->refcount, 1);
    paint_release(again);
}

TEST_F(Paint, OutOfMemoryInALookupLeavesTheTable)
{
    std::vector<paint *> ps;
    for (int i = 0; i < 45; i++)
        ps.push_back(flat(i / 64.0f, 0, 0));
    shared_table_stats before = paint_table_stats();
    EXPECT_EQ(with_no_memory([] { return flat(1, 1, 1); }), nullptr);  // record and rehash fail
    EXPECT_EQ(err_code(), ERR_NO_MEMORY);
    shared_table_stats after = paint_table_stats();
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.used, before.used);
    EXPECT_EQ(with_no_memory([] { return flat(0, 0, 0); }), ps[0]);  // finding needs no memory
    paint_release(ps[0]);
    for (paint *p : ps)
        paint_release(p);
}

TEST_F(Paint, TablesGrowFromLiveEntriesAndFreeTheDead)
{
    std::vector<paint *> ps;
    for (int i = 0; i < 45; i++)
        ps.push_back(flat(i / 64.0f, 0, 0));
    EXPECT_EQ(paint_table_stats().size, 61);
    EXPECT_EQ(paint_table_stats().used, 45);
    for (int i = 20; i < 45; i++)
        paint_release(ps[i]);
    ps.resize(20);
    ps.push_back(flat(0.9f, 0.9f, 0.9f));  // rehash: 20 live, b = 80 lies nearer 61 than 127
    shared_table_stats st = paint_table_stats();
    EXPECT_EQ(st.size, 61);
    EXPECT_EQ(st.used, 21);
    EXPECT_EQ(st.live, 21);
    for (int i = 0; i < 25; i++)
        ps.push_back(flat(0, i / 64.0f, 1));
    EXPECT_EQ(paint_table_stats().used, 46);  // the 45th insert filled it to the limit ...
    EXPECT_EQ(paint_table_stats().size, 127); // ... and 45 live gave b = 180, nearer 127 than 251
    for (size_t i = 0; i < ps.size(); i++)
        EXPECT_EQ(flat(ps[i]->colour.c[0].v[0], ps[i]->colour.c[0].v[1], ps[i]->colour.c[0].v[2]), ps[i]);
    for (paint *p : ps) {
        paint_release(p);
        paint_release(p);
    }
    EXPECT_EQ(paint_table_stats().live, 0);
}

TEST_F(Paint, PurgeRemovesDeadTilePaintsOnly)
{
    fake_tile t1 = {1}, t2 = {1};
    auto tile_paint = [](fake_tile *t, float x) {
        gc_colour_side c = {};
        c.tile = as_tile(t);
        c.pts[0] = x;
        gc_opacity_side o = {};
        o.tile = as_tile(t);
        o.pts[0] = x;
        return paint_lookup(GC_TILE, &c, 2, GC_TILE, &o);
    };
    paint *dead_tile = tile_paint(&t1, 0), *live_tile = tile_paint(&t2, 3), *dead_flat = flat(1, 1, 1);
    EXPECT_EQ(t1.refs, 3);  // the paint holds the tile for colour and for opacity
    std::vector<paint *> crowd;  // entries around them, so deletion has runs to repair
    for (int i = 0; i < 30; i++)
        crowd.push_back(i % 2 ? flat(i / 32.0f, 0.5f, 0) : tile_paint(&t2, (float)i + 10));
    paint_release(dead_tile);
    paint_release(dead_flat);
    for (int i = 0; i < 30; i += 4)
        paint_release(crowd[i]);  // dead tile paints in the crowd
    int used = paint_table_stats().used;
    paint_cache_purge();
    EXPECT_EQ(t1.refs, 1);
    EXPECT_EQ(paint_table_stats().used, used - 1 - 8);
    EXPECT_EQ(flat(1, 1, 1), dead_flat);  // still stored, revived
    paint_release(dead_flat);
    EXPECT_EQ(tile_paint(&t2, 3), live_tile);
    for (int i = 0; i < 30; i++)
        if (i % 4) {
            paint *p = crowd[i];
            paint *q = i % 2 ? flat(i / 32.0f, 0.5f, 0) : tile_paint(&t2, (float)i + 10);
            EXPECT_EQ(q, p) << i;  // every survivor is still found after the moves
            paint_release(q);
            paint_release(p);
        }
    paint_release(live_tile);
    paint_release(live_tile);
    paint_cache_purge();
    EXPECT_EQ(t2.refs, 1);
}

// A tile paint is its tile and origin: the render space its record was made under does not part
// two of them, so the table must find one from the other.
TEST_F(Paint, TilePaintsAreOneWhateverTheRenderSpace)
{
    fake_tile t = {1};
    gc_colour_side c = {};
    c.tile = as_tile(&t);
    c.pts[0] = 4, c.pts[1] = 5;
    gc_opacity_side o = {};
    o.tile = as_tile(&t);
    o.pts[0] = 4, o.pts[1] = 5;
    paint *a = paint_lookup(GC_TILE, &c, 2, GC_TILE, &o);
    paint *b = paint_lookup(GC_TILE, &c, 5, GC_TILE, &o);
    EXPECT_EQ(a, b);
    EXPECT_EQ(paint_table_stats().used, 1);
    paint_release(a);
    paint_release(b);
    paint_cache_purge();
    EXPECT_EQ(t.refs, 1);
}

line_style *style(int draw, float width, int dashes = 0, float first_dash = 1)
{
    line_style f = {};
    f.stroke_width = width;
    f.miter_limit = 10;
    f.line_join = 1;
    f.line_cap = 1;
    f32 d[2] = {first_dash, 2};
    f.dash_count = dashes;
    f.dash = dashes ? d : nullptr;
    f.line_matrix[0] = f.line_matrix[3] = 1;
    return line_style_lookup(draw, &f);
}

TEST_F(Paint, LineStylesCompareWhatTheyUse)
{
    line_style *fill_a = style(GC_NONZERO_WINDING, 0.2f), *fill_b = style(GC_NONZERO_WINDING, 1.0f);
    EXPECT_EQ(fill_a, fill_b);  // a fill ignores the stroke width
    EXPECT_EQ(fill_a->dash_count, 0);
    line_style *eo = style(GC_ODD_EVEN, 0.2f), *dashed_fill = style(GC_ODD_EVEN, 0.2f, 2);
    EXPECT_NE(eo, fill_a);
    EXPECT_EQ(eo, dashed_fill);
    EXPECT_EQ(dashed_fill->dash, nullptr);
    line_style *s1 = style(GC_STROKED, 0.2f), *s2 = style(GC_STROKED, 1.0f), *s3 = style(GC_STROKED, 0.2f);
    EXPECT_NE(s1, s2);
    EXPECT_EQ(s1, s3);
    line_style *d1 = style(GC_STROKED, 0.2f, 2, 1), *d2 = style(GC_STROKED, 0.2f, 2, 1.5f), *d3 = style(GC_STROKED, 0.2f, 2, 1);
    EXPECT_NE(d1, s1);
    EXPECT_NE(d1, d2);
    EXPECT_EQ(d1, d3);
    ASSERT_EQ(d1->dash_count, 2);
    EXPECT_EQ(d1->dash, (f32 *)(d1 + 1));  // its own copy, behind the record
    EXPECT_EQ(d1->dash[1], 2);
    for (line_style *l : {fill_a, fill_b, eo, dashed_fill, s1, s2, s3, d1, d2, d3})
        line_style_release(l);
    EXPECT_EQ(line_style_table_stats().live, 0);
}

TEST_F(Paint, StateZeroPaintIsCachedAndSharedAndFollowsTheMatrix)
{
    gc_colour_side c = {};
    c.c[0] = {{1, 0, 0, 0}, 3};
    ASSERT_EQ(gc_set_colour(GC_FLAT, &c), 1);
    paint *a = gc_make_paint(), *b = gc_make_paint();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->colour.c[0].channels, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_GE(a->colour.c[0].v[i], 0.0f);
        EXPECT_LE(a->colour.c[0].v[i], 1.0f);
    }
    // The same colour set again in another state gives the same shared paint.
    ASSERT_EQ(gc_stack_push(), 1);
    ASSERT_EQ(gc_set_colour(GC_FLAT, &c), 1);
    EXPECT_EQ(gc_cached_paint(), nullptr);
    paint *c2 = gc_make_paint();
    EXPECT_EQ(c2, a);
    ASSERT_EQ(gc_stack_pop(), 1);
    mtx_rotate(0.3);
    EXPECT_EQ(gc_cached_paint(), nullptr);  // a restore drops the cache
    paint *d = gc_make_paint();
    mtx_rotate(0.3);
    EXPECT_EQ(gc_cached_paint(), d);  // a flat paint does not depend on the matrix

    gc_colour_side blend = {};
    blend.c[0] = {{0, 0, 0, 0}, 3};
    blend.c[1] = {{1, 1, 1, 0}, 3};
    blend.pts[2] = 10;
    ASSERT_EQ(gc_set_colour(GC_BLEND, &blend), 1);
    paint *e = gc_make_paint();
    ASSERT_NE(e, nullptr);
    mtx_translate(1, 1);
    EXPECT_EQ(gc_cached_paint(), nullptr);  // a blend paint does
    for (paint *p : {a, b, c2, d, e})
        paint_release(p);
}

TEST_F(Paint, BlendEndPointStaysPerpendicularToTheLinesOfEqualColourUnderASkew)
{
    const double m[6] = {2, 0.5, 1.5, 3, 7, -4};  // a skewing matrix
    ASSERT_EQ(mtx_set_current(m), 1);
    gc_colour_side blend = {};
    blend.c[0] = {{0, 0, 0, 0}, 3};
    blend.c[1] = {{1, 1, 1, 0}, 3};
    const float S[2] = {1, 2}, E[2] = {4, 6};
    blend.pts[0] = S[0], blend.pts[1] = S[1], blend.pts[2] = E[0], blend.pts[3] = E[1];
    ASSERT_EQ(gc_set_colour(GC_BLEND, &blend), 1);
    paint *p = gc_make_paint();
    ASSERT_NE(p, nullptr);
    auto map = [&](double x, double y, double *o) { o[0] = x * m[0] + y * m[2] + m[4], o[1] = x * m[1] + y * m[3] + m[5]; };
    double s[2], e[2], iso_a[2], iso_b[2];
    map(S[0], S[1], s);
    map(E[0], E[1], e);
    // A line of equal colour through E in user space, mapped: its device direction.
    double ux = S[1] - E[1], uy = E[0] - S[0];
    map(E[0] + ux, E[1] + uy, iso_a);
    map(E[0], E[1], iso_b);
    double dir[2] = {iso_a[0] - iso_b[0], iso_a[1] - iso_b[1]};
    const float *pts = p->colour.pts;
    EXPECT_NEAR(pts[0], s[0], 1e-4);
    EXPECT_NEAR(pts[1], s[1], 1e-4);
    // The end point stays on the line of equal colour through E ...
    double off[2] = {pts[2] - e[0], pts[3] - e[1]};
    EXPECT_NEAR(off[0] * dir[1] - off[1] * dir[0], 0, 1e-3);
    // ... and start→end is perpendicular to it.
    double se[2] = {pts[2] - pts[0], pts[3] - pts[1]};
    EXPECT_NEAR((se[0] * dir[0] + se[1] * dir[1]) / std::hypot(dir[0], dir[1]), 0, 1e-3);
    EXPECT_GT(std::hypot(off[0], off[1]), 1);  // the skew made a real correction
    paint_release(p);
}

TEST_F(Paint, ATileMustPaintBothColourAndOpacity)
{
    fake_tile t = {1};
    gc_colour_side c = {};
    c.tile = as_tile(&t);
    t.refs++;
    ASSERT_EQ(gc_set_colour(GC_TILE, &c), 1);
    gc_opacity_side o = {};
    o.v[0] = 1;
    ASSERT_EQ(gc_set_opacity(GC_FLAT, &o), 1);
    EXPECT_EQ(gc_make_paint(), nullptr);
    EXPECT_EQ(err_code(), ERR_PAINT_HALF_TILE);
    err_clear();
    t.refs++;
    ASSERT_EQ(gc_set_colour(GC_TILE, &c), 1);
    paint *p = gc_make_paint();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->colour.tile, as_tile(&t));
    EXPECT_EQ(t.refs, 5);  // the caller, the state twice, the paint twice
    paint_release(p);
    ASSERT_EQ(gc_set_default(0), 1);
    paint_cache_purge();
    EXPECT_EQ(t.refs, 1);
}

} // namespace

namespace {

// The to-render cache is keyed on the converter it was made from.  It must keep that converter
// alive: a caller that converts with a converter of its own and then lets it go would otherwise
// leave a key whose address a later converter can take, and be handed the stale conversion.
TEST_F(Paint, ConverterCacheHoldsItsKey)
{
    csc_converter *own = csc_new(3, 3);  // made here, so nobody else holds it
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(csc_build(own), 1);
    gc_colour c = {{0.5f, 0.5f, 0.5f, 0}, 3};
    ASSERT_EQ(gc_colour_to_render(CSC_RGB, own, &c), 1);
    int refs = own->refs;
    csc_release(own);  // the caller is done with it
    EXPECT_EQ(own->refs, refs - 1);  // still alive: the cache holds it
    EXPECT_GE(own->refs, 1);
    gc_drop_converter_cache();
}

// Colours reach paints normalised into the render space's channel ranges: Lab's L in 0..100,
// a and b in −128..127.
TEST_F(Paint, StateColoursAreNormalisedIntoTheRenderSpace)
{
    struct {
        int space;
        gc_colour in;
        float want[3];
    } cases[] = {
        {CSC_RGB, {{0, 0, 0, 0}, 3}, {0, 128 / 255.0f, 128 / 255.0f}},
        {CSC_RGB, {{1, 1, 1, 0}, 3}, {1, 128 / 255.0f, 128 / 255.0f}},
        {CSC_LAB, {{50, -128, 127, 0}, 3}, {0.5f, 0, 1}},
        {CSC_LAB, {{150, -300, 300, 0}, 3}, {1, 0, 1}},  // clamped into the bounds first
    };
    for (const auto &c : cases) {
        gc_colour v = c.in;
        ASSERT_EQ(gc_colour_to_render(c.space, nullptr, &v), 1);
        EXPECT_EQ(v.channels, 3);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(v.v[i], c.want[i], 2e-3) << c.space << " channel " << i;
    }
    // CMYK of the image-setter space folds into CMY first: k + (1 − k)·c.
    gc_colour cmyk = {{0.5f, 0, 0, 0.5f}, 4}, cmy = {{0.75f, 0.5f, 0.5f, 0}, 3};
    ASSERT_EQ(gc_colour_to_render(CSC_CMYK_IMAGE_SETTER, nullptr, &cmyk), 1);
    ASSERT_EQ(gc_colour_to_render(CSC_CMY, nullptr, &cmy), 1);
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(cmyk.v[i], cmy.v[i], 1e-6);
    gc_colour fold = {{0.5f, 0, 0, 0.5f}, 4};
    gc_fold_cmyk(&fold);
    EXPECT_EQ(fold.channels, 3);
    EXPECT_FLOAT_EQ(fold.v[0], 0.75f);
    EXPECT_FLOAT_EQ(fold.v[1], 0.5f);
    EXPECT_FLOAT_EQ(fold.v[2], 0.5f);
}

} // namespace
