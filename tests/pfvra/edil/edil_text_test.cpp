// Text leaves rendered through the back end: characters of a test font (each glyph a rectangle)
// laid out by the font layer, painted from their outlines, plain and antialiased and with a tile,
// compared with cairo's fill of the same rectangles.
#include <cairo.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/lr/lr.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/sur/sur.h"
#include "pfvra/tile/tile.h"
#include "platform/win32/w32_profile.h"
#include "platform/win32/win32.h"
#include "tests/pfvra/edil/edil_fixture.h"
#include "tests/support/pf_font_test.h"

namespace {

class text_test : public edil_card_test {
protected:
    typeface_list *font = nullptr;
    void SetUp() override
    {
        edil_card_test::SetUp();
        fs_chains_init();
        mfile_init();
        ASSERT_EQ(lfile_init(), 1);
        tfc = {};
        tfc.fail_glyph = -1;
        ASSERT_EQ(fh_driver_register(&test_font_driver), 1);
        ASSERT_EQ(fh_init(), 1);
        // 'A' is glyph 3 (0.4 em wide), 'B' glyph 4 (0.5 em); both 0.7 em tall.
        char host[4096];
        ASSERT_EQ(w32_path_to_host("C:\\WINDOWS\\Fonts\\T.TST", host, sizeof host), 1);
        std::ofstream(host) << test_font({"code 65 3", "code 66 4"});
        WriteProfileStringA("Fonts", "Test Face (TrueType)", "T.TST");
        ASSERT_EQ(fh_load_font("[font]Test Face", rip.general_chain, nullptr, &font), 1) << err_code();
    }
    void TearDown() override
    {
        fh_typeface_list_release(font);
        fh_compact();
        fh_exit();
        EXPECT_EQ(tfc.glyphs, tfc.glyphs_released);
        fh_driver_unregister(&test_font_driver);
        lfile_exit();
        mfile_exit();
        fs_chains_exit();
        edil_card_test::TearDown();
    }
    text_object *lay(const char *s, f64 size, f64 x, f64 y)
    {
        std::vector<text_char> cs;
        for (const char *p = s; *p; p++) cs.push_back({*p, 0});
        f64 ctm[4] = {1, 0, 0, 1}, fm[4] = {size, 0, 0, size}, point[2] = {x, y};
        text_layout_args a{};
        a.font = font, a.matrix = ctm, a.font_matrix = fm;
        return text_layout((i32)cs.size(), cs.data(), &a, point);
    }
};

// cairo's fill of the characters' boxes (each test glyph is its box) on white, RGB bytes.
std::vector<u8> cairo_boxes(const text_object *t, i32 w, i32 h, const f64 rgba[4], int aa)
{
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t *cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_antialias(cr, aa ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgba(cr, rgba[0], rgba[1], rgba[2], rgba[3]);
    for (i32 i = 0; i < t->count; i++) {
        const text_entry &e = t->entries[i];
        cairo_rectangle(cr, e.x0, e.y0, e.x1 - e.x0, e.y1 - e.y0);
    }
    cairo_fill(cr);
    std::vector<u8> rgb = cairo_rgb_bytes(s, w, h);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return rgb;
}

// Large characters are painted from their outlines: plain (one run list per scanline) and
// antialiased (coverage), opaque and translucent; the page is cairo's within a code or two.
TEST_F(text_test, outline_characters_match_cairo)
{
    struct {
        const char *name;
        f64 size, x, y;
        int aa;
        f64 rgba[4];
    } cases[] = {
        {"plain", 200, 10.5, 20.25, 0, {0.1, 0.2, 0.8, 1}},
        {"antialiased", 100, 7.3, 10.6, 1, {0.8, 0.1, 0.3, 1}},
        {"antialiased translucent", 100, 12.7, 95.2, 1, {0.2, 0.7, 0.3, 0.5}},
    };
    const i32 w = 240, h = 180;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        text_object *t = lay("ABAB", c.size, c.x, c.y);
        ASSERT_NE(t, nullptr) << err_code();
        ASSERT_EQ(t->count, 4);
        std::vector<u8> want = cairo_boxes(t, w, h, c.rgba, c.aa);
        gob_node *n = gob_node_text(t, flat((f32)c.rgba[0], (f32)c.rgba[1], (f32)c.rgba[2], (f32)c.rgba[3]), nullptr,
                                    GOB_HOLD_HANDLE, c.aa);
        ASSERT_NE(n, nullptr);
        std::vector<u8> got = render(n, w, h);
        int worst = 0;
        size_t far = 0, inked = 0;
        for (size_t i = 0; i < got.size(); i++) {
            int e = std::abs((int)got[i] - (int)want[i]);
            worst = std::max(worst, e);
            far += e > 2;
            inked += want[i] < 200;
        }
        EXPECT_GT(inked, got.size() / 10);
        EXPECT_LE(far, got.size() / 500) << "worst " << worst;
    }
}

// Characters outside the page paint nothing; characters reaching above it are cut.
TEST_F(text_test, characters_outside_the_page)
{
    const i32 w = 60, h = 40;
    text_object *t = lay("AB", 100, 5, 200);   // wholly below the page
    ASSERT_NE(t, nullptr);
    std::vector<u8> got = render(gob_node_text(t, flat(0, 0, 0, 1), nullptr, GOB_HOLD_HANDLE, 1), w, h);
    for (u8 v : got) ASSERT_EQ(v, 255);
    t = lay("AB", 100, 5, 30);   // the tops reach above row 0
    ASSERT_NE(t, nullptr);
    const f64 black[4] = {0, 0, 0, 1};
    std::vector<u8> want = cairo_boxes(t, w, h, black, 1);
    got = render(gob_node_text(t, flat(0, 0, 0, 1), nullptr, GOB_HOLD_HANDLE, 1), w, h);
    size_t far = 0;
    for (size_t i = 0; i < got.size(); i++) far += std::abs((int)got[i] - (int)want[i]) > 2;
    EXPECT_LE(far, got.size() / 200);
}

// A paint composited into a single character: the character becomes a clip, made from its
// outline, and the paint shows through the glyph alone.
TEST_F(text_test, a_single_character_clips)
{
    const i32 w = 80, h = 90;
    text_object *t = lay("B", 100, 12.4, 8.7);
    ASSERT_NE(t, nullptr);
    const f64 red[4] = {0.9, 0.1, 0.1, 1};
    std::vector<u8> want = cairo_boxes(t, w, h, red, 1);
    gob_node *glyph = gob_node_text(t, flat(0, 0, 0, 1), nullptr, 0, 1);
    gob_node *paint = gob_fill_paint(flat(0.9f, 0.1f, 0.1f, 1), 1);
    ASSERT_NE(glyph, nullptr);
    ASSERT_NE(paint, nullptr);
    paint->holds &= ~GOB_HOLD_HANDLE;
    gob_node *root = gob_composite(paint, GOB_IN, glyph, csc_render_space());
    ASSERT_NE(root, nullptr) << err_code();
    root->holds |= GOB_HOLD_HANDLE;
    std::vector<u8> got = render(root, w, h);
    size_t far = 0, inked = 0;
    for (size_t i = 0; i < got.size(); i++) {
        far += std::abs((int)got[i] - (int)want[i]) > 2;
        inked += want[i] < 128;
    }
    EXPECT_GT(inked, got.size() / 20);
    EXPECT_LE(far, got.size() / 200);
}

}  // namespace

namespace {

// Characters come from cached rasters up to 8000 square pixels of box (bitmaps) or 2000
// (alpha maps) and from their outlines above: 'B' is 0.5 x 0.7 em, so 0.35 size^2 square pixels.
TEST_F(text_test, rasters_up_to_their_size_limits)
{
    struct {
        f64 size;
        int aa;
        int bitmaps, alphas, sorted;
    } cases[] = {
        {151.1, 0, 1, 0, 0},   // 7991 px^2
        {151.3, 0, 0, 0, 1},   // 8012 px^2
        {75.55, 1, 0, 1, 0},   // 1998 px^2
        {75.7, 1, 0, 0, 1},    // 2006 px^2
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        text_object *t = lay("B", c.size, 4, 4);
        ASSERT_NE(t, nullptr);
        const text_entry &e = t->entries[0];
        f64 area = ((f64)e.x1 - e.x0) * ((f64)e.y1 - e.y0);
        EXPECT_EQ(area > (c.aa ? 2000 : 8000), c.sorted == 1) << area;
        test_font_counts before = tfc;
        render(gob_node_text(t, flat(0, 0, 0, 1), nullptr, GOB_HOLD_HANDLE, c.aa), 90, 120);
        EXPECT_EQ(tfc.bitmaps - before.bitmaps, c.bitmaps);
        EXPECT_EQ(tfc.alphas - before.alphas, c.alphas);
        EXPECT_EQ(tfc.sorted - before.sorted, c.sorted);
        fh_compact();
    }
}

}  // namespace

namespace {

// Characters painted with a tile: each character object reads the text's tile reader, so the
// tile repeats across all the characters from one origin, as cairo's repeating pattern of the
// same tile through the characters' boxes.
TEST_F(text_test, characters_painted_with_a_tile)
{
    // A 6 x 4 tile: an opaque red block over columns 0-2 of rows 0-1, the rest green at half
    // opacity, drawn by the renderer into the tile device.
    static const f64 identity[6] = {1, 0, 0, 1, 0, 0};
    ASSERT_EQ(tile_status_init(), 1);
    tile_device *td = tile_create(nullptr, identity, 6, 4);
    ASSERT_NE(td, nullptr);
    gob_node *green = gob_node_rect(0, 0, 6, 4, flat(0, 0.8f, 0, 0.5f), 0, 0);
    gob_node *red = gob_node_rect(0, 0, 3, 2, flat(1, 0, 0, 1), 0, 0);
    gob_node *tree = gob_composite(red, GOB_OVER, green, csc_render_space());
    ASSERT_NE(tree, nullptr);
    gob_node *list = tree;
    ASSERT_EQ(sur_build_render_list(&list, &td->head), 1);
    ASSERT_EQ(lr_render(&td->head, 1, "tile"), 1) << err_code();
    sur_free_buckets();
    gob_release(tree);
    tile_block_table *tile = tile_take_table(td);
    tile_destroy(&td->head);

    const i32 w = 240, h = 180, ox = 5, oy = 3;
    text_object *t = lay("ABAB", 200, 10.5, 20.25);   // large: painted from the outlines
    ASSERT_NE(t, nullptr) << err_code();
    gc_colour_side c{};
    c.tile = tile;
    c.pts[0] = ox, c.pts[1] = oy;
    gc_opacity_side o{};
    o.tile = tile;
    o.pts[0] = ox, o.pts[1] = oy;
    std::vector<text_entry> boxes(t->entries, t->entries + t->count);
    gob_node *n = gob_node_text(t, paint_lookup(GC_TILE, &c, csc_render_space(), GC_TILE, &o), nullptr, GOB_HOLD_HANDLE, 0);
    ASSERT_NE(n, nullptr);
    std::vector<u8> got = render(n, w, h);

    // cairo: the same tile (red over half-transparent green) repeating from (5, 3) over white.
    cairo_surface_t *ts = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 6, 4);
    cairo_t *tc = cairo_create(ts);
    cairo_set_source_rgba(tc, 0, 0.8, 0, 0.5);
    cairo_paint(tc);
    cairo_set_source_rgb(tc, 1, 0, 0);
    cairo_rectangle(tc, 0, 0, 3, 2);
    cairo_fill(tc);
    cairo_destroy(tc);
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t *cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_pattern_t *p = cairo_pattern_create_for_surface(ts);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    cairo_matrix_t m;
    cairo_matrix_init_translate(&m, -ox, -oy);
    cairo_pattern_set_matrix(p, &m);
    cairo_set_source(cr, p);
    for (const text_entry &e : boxes) cairo_rectangle(cr, e.x0, e.y0, e.x1 - e.x0, e.y1 - e.y0);
    cairo_fill(cr);
    std::vector<u8> want = cairo_rgb_bytes(s, w, h);
    cairo_pattern_destroy(p);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    cairo_surface_destroy(ts);

    size_t far = 0, red_px = 0;
    for (size_t i = 0; i < got.size(); i += 3) {
        int e = 0;
        for (int k = 0; k < 3; k++) e = std::max(e, std::abs((int)got[i + k] - (int)want[i + k]));
        far += e > 2;
        red_px += want[i] == 255 && want[i + 1] == 0;
    }
    EXPECT_GT(red_px, got.size() / 3 / 40);
    EXPECT_LE(far, got.size() / 3 / 200);   // the characters' edges, where the samplings differ
    paint_cache_purge();   // the text's paint, dead now, lets go of the tile
    tile_blocks_release(tile);
    EXPECT_EQ(tile_live_count(), 0);
    tile_status_exit();
}

}  // namespace
