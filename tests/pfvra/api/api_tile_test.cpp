// Tiles through the exported calls: a tile drawn with two overlapping rectangles (one of them
// translucent, part of the tile left transparent) paints fills under translation and rotation
// into a memory image, compared with cairo filling the same path with a repeating pattern of the
// same tile; the device, the stacks and the counters after tiles are made, used and dropped, also
// with each allocation failing in turn.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/sqm/pool.h"
#include "pfvra/tile/tile.h"
#include "tests/support/pf_library.h"

namespace {

const i32 W = 96, H = 72;     // the page, 1 pixel per millimetre, user y upwards
const i32 TW = 8, TH = 6;     // the tile in millimetres and pixels

struct box {
    double x, y, w, h, rgb[3], opacity;
};
// The tile's drawing: an opaque red block over columns 0-4 and a half-transparent blue bar over
// columns 4-7 of rows 3-4; the rest of the tile stays transparent.
const box tile_boxes[] = {
    {0, 0, 5, 6, {0.9, 0.1, 0.1}, 1.0},
    {4, 1, 4, 2, {0.1, 0.2, 0.9}, 0.5},
};

// Draws the tile's boxes into the open tile (each later box over the ones before) and finishes it.
tile_block_table *draw_tile()
{
    gob *all = nullptr;
    for (const box &b : tile_boxes) {
        if (!PF_gc_color_flat(b.rgb[0], b.rgb[1], b.rgb[2]) || !PF_gc_opacity_flat(b.opacity) || !PF_rect(b.x, b.y, b.w, b.h))
            return PF_render_tile(all);
        gob *g = api_draw_gob(PF_path());
        if (!g) {
            gob_handle_release(all);
            return PF_render_tile(nullptr);
        }
        all = all ? gob_handle_composite(g, GOB_OVER, all, 5) : g;
        if (!all) return PF_render_tile(nullptr);
    }
    return PF_render_tile(all);
}

// cairo's tile: the same boxes on a transparent 8 x 6 surface, user y upwards.
cairo_surface_t *cairo_tile()
{
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, TW, TH);
    cairo_t *cr = cairo_create(s);
    cairo_matrix_t m;
    cairo_matrix_init(&m, 1, 0, 0, -1, 0, TH);
    cairo_set_matrix(cr, &m);
    for (const box &b : tile_boxes) {
        cairo_set_source_rgba(cr, b.rgb[0], b.rgb[1], b.rgb[2], b.opacity);
        cairo_rectangle(cr, b.x, b.y, b.w, b.h);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    return s;
}

struct fill_case {
    const char *name;
    double tx, ty, angle;   // the fill's matrix: translation, then rotation (degrees)
    double ox, oy;          // the tile's origin in the fill's user space
    i64 budget;             // tile row budget (<0: the card's)
};

// The rectangle the fill paints, in the fill's user space.
const double fill_rect[4] = {-30, -22, 60, 44};

// cairo's page: the rectangle under the same matrix, painted with the tile repeating from the
// device origin; premultiplied bytes per pixel (B, G, R, A as cairo keeps them) and the
// path's coverage alone.
void cairo_page(const double m[6], const double origin[2], std::vector<u32> *page, std::vector<u8> *coverage)
{
    cairo_surface_t *tile = cairo_tile();
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
    cairo_t *cr = cairo_create(s);
    cairo_pattern_t *p = cairo_pattern_create_for_surface(tile);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    cairo_matrix_t pm;
    cairo_matrix_init_translate(&pm, -origin[0], -origin[1]);
    cairo_pattern_set_matrix(p, &pm);
    cairo_set_source(cr, p);
    cairo_matrix_t cm;
    cairo_matrix_init(&cm, m[0], m[1], m[2], m[3], m[4], m[5]);
    cairo_set_matrix(cr, &cm);
    cairo_rectangle(cr, fill_rect[0], fill_rect[1], fill_rect[2], fill_rect[3]);
    cairo_fill_preserve(cr);
    cairo_surface_flush(s);
    const u8 *d = cairo_image_surface_get_data(s);
    i32 stride = cairo_image_surface_get_stride(s);
    page->assign((size_t)W * H, 0);
    for (i32 y = 0; y < H; y++) std::memcpy(&(*page)[(size_t)y * W], d + (size_t)y * stride, 4 * (size_t)W);
    // The coverage: the same path in opaque white on a cleared surface.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_identity_matrix(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_matrix(cr, &cm);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_fill(cr);
    cairo_surface_flush(s);
    coverage->assign((size_t)W * H, 0);
    for (i32 y = 0; y < H; y++)
        for (i32 x = 0; x < W; x++) (*coverage)[(size_t)y * W + x] = d[(size_t)y * stride + 4 * x + 3];
    cairo_pattern_destroy(p);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    cairo_surface_destroy(tile);
}

class api_tile : public pf_library_test {
protected:
    std::vector<u8> pixels = std::vector<u8>((size_t)W * H * 4, 0x5a);
    memory_image_desc desc{};
    void SetUp() override
    {
        pf_library_test::SetUp();
        desc = {W, H, 1, 1, 3, 8, W * 4, 1, "RGB", pixels.data()};
        ASSERT_EQ(PF_set_dev_param("antialias", nullptr, 1), 1);
        ASSERT_EQ(PF_set_dev_param("antialias_samples", nullptr, 4), 1);
        ASSERT_EQ(PF_set_render_color_space("RGB"), 1);
        ASSERT_EQ(PF_device("memory_image", &desc, 0, 0, W, H), 1) << err_code();
    }
    void TearDown() override
    {
        tile_set_budget(-1);
        PF_close_device();
        EXPECT_EQ(tile_live_count(), 0);
        EXPECT_EQ(tile_memory_used(), 0);
        pf_library_test::TearDown();
    }
    // A tile of the boxes, drawn without antialiasing.
    static tile_block_table *make_tile()
    {
        if (!PF_new_tile(TW, TH)) return nullptr;
        PF_gc_set_antialiasing(0);
        return draw_tile();
    }
    // The fill of the case with the tile; the device matrix in m and the rounded device origin.
    int paint(tile_block_table *t, const fill_case &c, double m[6], double origin[2])
    {
        if (!PF_save_matrix() || !PF_translate(c.tx, c.ty) || !PF_rotate(c.angle) || !PF_current_matrix(m))
            return 0;
        double dx = m[0] * c.ox + m[2] * c.oy + m[4], dy = m[1] * c.ox + m[3] * c.oy + m[5];
        origin[0] = std::floor(dx + 0.5), origin[1] = std::floor(dy + 0.5);
        int ok = PF_gc_tile(t, c.ox, c.oy) && PF_gc_set_antialiasing(1) &&
                 PF_rect(fill_rect[0], fill_rect[1], fill_rect[2], fill_rect[3]) && PF_render(PF_path());
        return PF_restore_matrix() && ok;
    }
};

// Premultiplied bytes of the memory image's plain colour and opacity, as cairo keeps them.
u32 premultiplied(const u8 *p)
{
    u32 a = p[3], v = a << 24;
    for (int k = 0; k < 3; k++) v |= ((p[k] * a + 127) / 255) << (16 - 8 * k);
    return v;
}

TEST_F(api_tile, fills_match_cairo_repeating_pattern)
{
    const fill_case cases[] = {
        {"translated", 48.3, 35.6, 0, -27.3, 17.8, -1},
        {"rotated", 47.7, 36.2, 25, -12.2, 5.3, -1},
        {"rotated, rows in host memory", 47.7, 36.2, -40, 3.1, -9.6, 0},
    };
    for (const fill_case &c : cases) {
        SCOPED_TRACE(c.name);
        tile_set_budget(c.budget);
        tile_block_table *t = make_tile();
        ASSERT_NE(t, nullptr) << err_code();
        EXPECT_EQ(t->width, TW);
        EXPECT_EQ(t->height, TH);
        std::fill(pixels.begin(), pixels.end(), 0x5a);
        double m[6], origin[2];
        ASSERT_EQ(paint(t, c, m, origin), 1) << err_code();
        ASSERT_EQ(PF_gc_default(), 1);   // the state's tile references go
        PF_drop_tile(t);
        EXPECT_EQ(tile_live_count(), 0);

        std::vector<u32> want;
        std::vector<u8> coverage;
        cairo_page(m, origin, &want, &coverage);
        // Where the path covers a pixel and its neighbours wholly, the tile's pixel itself; at the
        // path's edges the two samplings differ, so only on average and rarely by much.
        double total = 0;
        size_t far = 0, inside = 0, inked = 0;
        for (i32 y = 0; y < H; y++)
            for (i32 x = 0; x < W; x++) {
                u32 ours = premultiplied(&pixels[((size_t)y * W + x) * 4]), theirs = want[(size_t)y * W + x];
                int worst = 0;
                for (int k = 0; k < 32; k += 8) worst = std::max(worst, std::abs((int)((ours >> k) & 255) - (int)((theirs >> k) & 255)));
                total += worst;
                far += worst > 40;
                inked += (theirs >> 24) != 0;
                bool whole = x > 0 && y > 0 && x < W - 1 && y < H - 1;
                for (i32 j = -1; whole && j <= 1; j++)
                    for (i32 i = -1; i <= 1; i++) whole = whole && coverage[(size_t)(y + j) * W + x + i] == 255;
                if (!whole) continue;
                inside++;
                EXPECT_LE(worst, 2) << "pixel " << x << ", " << y << ": ours " << std::hex << ours << " cairo " << theirs;
            }
        EXPECT_GT(inside, (size_t)W * H / 4);
        EXPECT_GT(inked, (size_t)W * H / 4);
        EXPECT_LT(total / (W * H), 1.5);
        EXPECT_LT(far, (size_t)W * H / 100);
    }
}

// The rows of a finished tile as plain pixels.
std::vector<u32> tile_rows(tile_block_table *t)
{
    std::vector<u32> out;
    for (i32 r = 0; r < t->height; r++) {
        u32 *px = card_buffer_pixels(t->rows[r]);
        if (!px) return {};
        out.insert(out.end(), px, px + t->width);
        card_buffer_unpixels(t->rows[r]);
    }
    return out;
}

// A tile drawn with another tile's paint: twice as wide and high, the first tile repeating in it
// from its origin (3, 2) in the second's pixels, pixel for pixel.
// Rows copied to host memory are read by the card where they lie: the page is the one painted
// from rows the card keeps, byte for byte, whatever the fill's turn and the tile's phase.
TEST_F(api_tile, rows_in_host_memory_paint_what_card_rows_paint)
{
    const fill_case cases[] = {
        {"translated", 48.3, 35.6, 0, -27.3, 17.8, 0},
        {"rotated", 47.7, 36.2, 25, -12.2, 5.3, 0},
        {"turned back", 47.7, 36.2, -40, 3.1, -9.6, 0},
    };
    for (const fill_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> pages[2];
        for (int host = 0; host < 2; host++) {
            tile_set_budget(host ? 0 : -1);
            tile_block_table *t = make_tile();
            ASSERT_NE(t, nullptr) << err_code();
            std::fill(pixels.begin(), pixels.end(), 0x5a);
            double m[6], origin[2];
            ASSERT_EQ(paint(t, c, m, origin), 1) << err_code();
            ASSERT_EQ(PF_gc_default(), 1);
            PF_drop_tile(t);
            pages[host] = pixels;
        }
        EXPECT_TRUE(pages[0] == pages[1]);
        EXPECT_NE(std::count(pages[0].begin(), pages[0].end(), 0x5a), (std::ptrdiff_t)pages[0].size());
    }
}

TEST_F(api_tile, a_tile_painted_with_a_tile)
{
    tile_block_table *inner = make_tile();
    ASSERT_NE(inner, nullptr) << err_code();
    ASSERT_EQ(PF_new_tile(2 * TW, 2 * TH), 1);
    ASSERT_EQ(PF_gc_tile(inner, 3, 2 * TH - 2), 1);   // user y upwards: device row 2
    ASSERT_EQ(PF_gc_set_antialiasing(0), 1);
    ASSERT_EQ(PF_rect(0, 0, 2 * TW, 2 * TH), 1);
    tile_block_table *outer = PF_render_tile(PF_path());
    ASSERT_NE(outer, nullptr) << err_code();
    std::vector<u32> a = tile_rows(inner), b = tile_rows(outer);
    ASSERT_EQ(a.size(), (size_t)TW * TH);
    ASSERT_EQ(b.size(), (size_t)4 * TW * TH);
    for (i32 y = 0; y < 2 * TH; y++)
        for (i32 x = 0; x < 2 * TW; x++) {
            u32 want = a[(size_t)((y - 2 + TH) % TH) * TW + (x - 3 + TW) % TW], got = b[(size_t)y * 2 * TW + x];
            if ((want >> 24) == 0) {
                EXPECT_EQ(got >> 24, 0u) << x << ", " << y;
            } else {
                EXPECT_EQ(got, want) << x << ", " << y;
            }
        }
    PF_drop_tile(inner);   // the state that painted with it went with the outer tile's stacks
    EXPECT_EQ(tile_live_count(), 1);
    PF_drop_tile(outer);
    EXPECT_EQ(tile_live_count(), 0);
}

// Making, finishing and dropping tiles: the page's device, matrix and graphics state come back;
// holders count; a tile with nothing drawn is transparent; the refusals leave no tile open.
TEST_F(api_tile, tiles_come_and_go_with_their_holders)
{
    ASSERT_EQ(PF_translate(3, 4), 1);
    ASSERT_EQ(PF_gc_color_flat(0.2, 0.4, 0.6), 1);
    double before[6], during[6], after[6];
    ASSERT_EQ(PF_current_matrix(before), 1);
    device_record *page = pri_current_device();

    EXPECT_EQ(PF_new_tile(0, 0), 0);
    EXPECT_EQ(err_code(), ERR_TILE_NO_SIZE);
    err_clear();
    EXPECT_EQ(PF_new_tile(0, 5), 0);
    EXPECT_EQ(err_code(), ERR_TILE_TOO_SMALL);
    err_clear();
    EXPECT_EQ(pri_current_device(), page);

    ASSERT_EQ(PF_new_tile(TW, TH), 1);
    EXPECT_TRUE(tile_is_tile(pri_current_device()));
    EXPECT_EQ(pri_current_device()->next, page);
    ASSERT_EQ(PF_current_matrix(during), 1);
    EXPECT_EQ(during[4], 0);   // the tile's default matrix: its box from (0, 0)
    EXPECT_EQ(during[5], TH);
    ASSERT_EQ(PF_translate(1, 1), 1);
    ASSERT_EQ(PF_gc_save(), 1);   // left unmatched: the tile's stacks go as a whole
    tile_block_table *t = draw_tile();
    ASSERT_NE(t, nullptr) << err_code();
    EXPECT_EQ(pri_current_device(), page);
    ASSERT_EQ(PF_current_matrix(after), 1);
    for (int k = 0; k < 6; k++) EXPECT_EQ(after[k], before[k]);
    EXPECT_FLOAT_EQ(gc_current()->colour.c[0].v[1], 0.4f);
    EXPECT_EQ(tile_live_count(), 1);
    EXPECT_EQ(tile_memory_used(), TW * TH * 4);

    EXPECT_EQ(t->refcount, 1);
    ASSERT_EQ(PF_gc_tile(t, 0, 0), 1);
    EXPECT_EQ(t->refcount, 3);   // the caller's, the state's colour and opacity
    ASSERT_EQ(PF_gc_save(), 1);
    ASSERT_EQ(PF_gc_default(), 1);   // the saved level keeps its references
    EXPECT_EQ(t->refcount, 3);
    ASSERT_EQ(PF_gc_restore(), 1);
    PF_drop_tile(t);
    EXPECT_EQ(tile_live_count(), 1);
    ASSERT_EQ(PF_gc_default(), 1);
    EXPECT_EQ(tile_live_count(), 0);
    EXPECT_EQ(tile_memory_used(), 0);

    // Finishing without an open tile: 1202011, the argument released.
    ASSERT_EQ(PF_rect(0, 0, 4, 4), 1);
    EXPECT_EQ(PF_render_tile(PF_path()), nullptr);
    EXPECT_EQ(err_code(), ERR_API_NO_TILE);
    err_clear();

    // An empty drawing leaves the whole tile transparent; a failing render closes the tile too.
    ASSERT_EQ(PF_new_tile(3, 2), 1);
    ASSERT_EQ(PF_rect(100, 100, 1, 1), 1);
    tile_block_table *empty = PF_render_tile(PF_path());
    ASSERT_NE(empty, nullptr) << err_code();
    for (i32 r = 0; r < empty->height; r++) {
        card_buffer *row = empty->rows[r];
        u32 *px = card_buffer_pixels(row);
        ASSERT_NE(px, nullptr);
        for (i32 x = 0; x < empty->width; x++) EXPECT_EQ(px[x] >> 24, 0u);
        card_buffer_unpixels(row);
    }
    PF_drop_tile(empty);
    ASSERT_EQ(PF_new_tile(3, 2), 1);
    EXPECT_EQ(PF_render_tile(nullptr), nullptr);
    EXPECT_EQ(pri_current_device(), page);
    err_clear();

    // A tile still open when the device closes goes with it.
    ASSERT_EQ(PF_new_tile(3, 2), 1);
    EXPECT_EQ(PF_close_device(), 1);
    EXPECT_EQ(pri_current_device(), nullptr);

    // A tile kept past its board is refused on the next one, and dropping it there frees nothing
    // of the new board's card memory.
    ASSERT_EQ(PF_device("memory_image", &desc, 0, 0, W, H), 1) << err_code();
    ASSERT_EQ(PF_new_tile(TW, TH), 1);
    ASSERT_EQ(PF_rect(0, 0, TW, TH), 1);
    tile_block_table *kept = PF_render_tile(PF_path());
    ASSERT_NE(kept, nullptr) << err_code();
    EXPECT_EQ(PF_close_device(), 1);
    ASSERT_EQ(PF_device("memory_image", &desc, 0, 0, W, H), 1) << err_code();
    ASSERT_EQ(PF_gc_tile(kept, 0, 0), 1);
    ASSERT_EQ(PF_rect(0, 0, 20, 20), 1);
    EXPECT_EQ(PF_render(PF_path()), 0);
    EXPECT_EQ(err_code(), ERR_TILE_STALE);
    err_clear();
    ASSERT_EQ(PF_gc_default(), 1);
    PF_drop_tile(kept);
    EXPECT_EQ(tile_live_count(), 0);
    ASSERT_EQ(PF_rect(0, 0, 20, 20), 1);
    EXPECT_EQ(PF_render(PF_path()), 1) << err_code();
}

// Each allocation of making a tile, painting with it and dropping it failing in turn: the call
// that fails says so, the page's device and stacks are back and no tile stays alive.
TEST_F(api_tile, each_allocation_failing_in_turn)
{
    device_record *page = pri_current_device();
    double before[6];
    ASSERT_EQ(PF_current_matrix(before), 1);
    const fill_case c = {"rotated", 47.7, 36.2, 25, -12.2, 5.3, -1};
    int failures = 0;
    for (i32 n = 1; n < 5000; n++) {
        pool_fail_at(rip.pool, n);
        tile_block_table *t = make_tile();
        double m[6], origin[2];
        int ok = t && paint(t, c, m, origin);
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        PF_gc_default();
        PF_drop_tile(t);
        if (!ok) {
            failures++;
            EXPECT_NE(err_code(), 0) << "allocation " << n;
        }
        err_clear();
        ASSERT_EQ(pri_current_device(), page) << "allocation " << n;
        double now[6];
        ASSERT_EQ(PF_current_matrix(now), 1);
        for (int k = 0; k < 6; k++) ASSERT_EQ(now[k], before[k]) << "allocation " << n;
        ASSERT_EQ(tile_live_count(), 0) << "allocation " << n;
        ASSERT_EQ(pool_check(rip.pool, nullptr), 1) << "allocation " << n;
        if (!fired) {
            EXPECT_EQ(ok, 1);
            break;
        }
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
