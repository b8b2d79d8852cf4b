// Image leaves rendered through the back end into memory rasters: at unit scale (the plain card
// copy), scaled, turned and translucent (the card's resampling over its row cache), interpolated
// (the software routines), compared with cairo's rendering of the same picture; the host painter
// and the card give identical pages.
#include <cairo.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/raster.h"
#include "pfvra/lr/lr.h"
#include "pfvra/rot/rot.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/sqm/pool.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/sur/sur.h"
#include "platform/board/bd_pixels.h"
#include "platform/board/board.h"
#include "tests/pfvra/edil/edil_fixture.h"
#include "tests/pfvra/rot/rot_picture.h"

namespace {

picture make_picture(i32 w, i32 h, bool alpha, unsigned seed)
{
    picture p = picture_of(w, h, alpha);
    std::mt19937 rng(seed);
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            // Smooth ramps with a few sharp features, so both edges and areas are tested.
            u32 r = (u32)(x * 255 / std::max(1, w - 1)), g = (u32)(y * 255 / std::max(1, h - 1));
            u32 b = ((x / 3 + y / 3) % 2) ? 220 : 40 + rng() % 16;
            u32 a = alpha ? (u32)(64 + (x + y) * 191 / std::max(1, w + h - 2)) : 255;
            p.px.push_back(r | g << 8 | b << 16 | a << 24);
        }
    return p;
}

// Device placement: X = A px + C py + E, Y = B px + D py + F for source pixel position (px, py).
struct placement {
    f64 A, B, C, D, E, F;
};

placement turned(f64 sx, f64 sy, f64 degrees, f64 x0, f64 y0)
{
    f64 t = degrees * M_PI / 180, c = std::cos(t), s = std::sin(t);
    return {sx * c, sx * s, -sy * s, sy * c, x0, y0};
}

class image_test : public edil_card_test {
protected:
    // The image leaf for the picture placed so (the matrix takes image millimetres, y up).
    static gob_node *image_leaf(picture &p, const placement &m, const gc_image_style *style, int aa = 0)
    {
        const f64 mm[6] = {m.A, m.B, -m.C, -m.D, m.C * p.h + m.E, m.D * p.h + m.F};
        return gob_draw_image(&p.head, mm, style, aa);
    }
    // top composited onto below under op, the tree holding both (its root the handle).
    static gob_node *composite(gob_node *top, i32 op, gob_node *below)
    {
        top->holds &= ~GOB_HOLD_HANDLE, below->holds &= ~GOB_HOLD_HANDLE;
        gob_node *t = gob_composite(top, op, below, csc_render_space());
        t->holds |= GOB_HOLD_HANDLE;
        return t;
    }
    // As the fixture's render; painter (optional) receives the painter that served the leaf.
    static std::vector<u8> render(gob_node *root, i32 w, i32 h, i32 format = EDIL_RGB, int *ok = nullptr,
                                  int *painter = nullptr)
    {
        if (!painter) return edil_card_test::render(root, w, h, format, ok);
        std::vector<u8> out((size_t)w * h * 3, 0x5a);
        edil_raster r{out.data(), w * 3, w, h, EDIL_RGB};
        EXPECT_EQ(edil_render_memory(root, &r, 4, 0.2f), 1) << err_code();
        *painter = rot_painter((const rot_context *)root->a);
        gob_release(root);
        return out;
    }
};

// cairo's rendering of the picture placed so on white paper (optionally over a grey square),
// RGB bytes.
std::vector<u8> cairo_picture(const picture &p, const placement &m, i32 w, i32 h, cairo_filter_t filter,
                              bool grey_square = false)
{
    cairo_surface_t *src = picture_surface(p);
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t *cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    if (grey_square) {
        cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
        cairo_rectangle(cr, 0, 0, w / 2.0, h);
        cairo_fill(cr);
    }
    cairo_pattern_t *pat = cairo_pattern_create_for_surface(src);
    cairo_matrix_t dev{m.A, m.B, m.C, m.D, m.E, m.F};
    if (filter == CAIRO_FILTER_BILINEAR && !grey_square) {
        // Interpolated images end at the device pixels whose centres fall in the picture, with
        // the edge pixels repeated outwards: cairo's padded pattern cut by an aliased clip.
        cairo_save(cr);
        cairo_transform(cr, &dev);
        cairo_rectangle(cr, 0, 0, p.w, p.h);
        cairo_restore(cr);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_clip(cr);
        cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
    }
    cairo_matrix_invert(&dev);
    cairo_pattern_set_matrix(pat, &dev);
    cairo_pattern_set_filter(pat, filter);
    cairo_set_source(cr, pat);
    cairo_paint(cr);
    std::vector<u8> rgb = cairo_rgb_bytes(s, w, h);
    cairo_pattern_destroy(pat);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    cairo_surface_destroy(src);
    return rgb;
}

struct diff {
    int max = 0;
    double mean = 0, over = 0;   // share of pixels with a channel further off than the tolerance
};

diff compare(const std::vector<u8> &a, const std::vector<u8> &b, int tolerance)
{
    diff d;
    size_t far = 0;
    for (size_t i = 0; i < a.size(); i += 3) {
        int worst = 0;
        for (int k = 0; k < 3; k++) worst = std::max(worst, std::abs((int)a[i + k] - (int)b[i + k]));
        d.max = std::max(d.max, worst);
        d.mean += worst;
        far += worst > tolerance;
    }
    d.mean /= (double)(a.size() / 3);
    d.over = (double)far / (double)(a.size() / 3);
    return d;
}

const gc_image_style nearest{0, 1, 1, 0};

struct image_case {
    const char *name;
    placement m;
    const gc_image_style *style;   // null: automatic
    cairo_filter_t filter;
    int painter;                   // what serves it on the card
    int tolerance;
    double over;                   // share of pixels allowed past the tolerance (sampling ties)
    double mean = 1.0;             // mean difference allowed (a 2 x 2 box is no bilinear filter)
};

const image_case cases[] = {
    {"unit scale", {1, 0, 0, 1, 5, 7}, nullptr, CAIRO_FILTER_NEAREST, 1, 0, 0.0},
    {"scaled up", {2.5, 0, 0, 1.75, 3.2, 2.6}, &nearest, CAIRO_FILTER_NEAREST, 2, 0, 0.005},
    {"scaled down by two", {0.5, 0, 0, 0.5, 4, 3}, nullptr, CAIRO_FILTER_BILINEAR, 2, 1, 0.0},
    {"turned", turned(1.3, 1.1, 30, 30, 2), &nearest, CAIRO_FILTER_NEAREST, 2, 0, 0.005},
    {"mirrored", {-1.5, 0, 0, 1.5, 70.3, 4.2}, &nearest, CAIRO_FILTER_NEAREST, 2, 0, 0.005},
    {"upside down", {1.5, 0, 0, -1.5, 4.3, 50.2}, &nearest, CAIRO_FILTER_NEAREST, 2, 0, 0.005},
    {"turned and shrunk", turned(0.6, 0.6, 20, 24, 4), nullptr, CAIRO_FILTER_BILINEAR, 2, 40, 0.05, 4.0},
    // Interpolated by the software routines on either road.
    {"enlarged, interpolated", {2.5, 0, 0, 1.75, 3.2, 2.6}, nullptr, CAIRO_FILTER_BILINEAR, 3, 3, 0.0, 1.0},
    {"turned, interpolated", turned(1.3, 1.3, 30, 30, 2), nullptr, CAIRO_FILTER_BILINEAR, 3, 3, 0.001, 1.0},
};

// Opaque pictures through each painter agree with cairo's nearest-pixel and bilinear sampling;
// the host painter gives the card's page byte for byte.
TEST_F(image_test, opaque_images_match_cairo)
{
    const i32 w = 72, h = 56;
    picture pic = make_picture(40, 30, false, 1);
    for (const image_case &c : cases) {
        SCOPED_TRACE(c.name);
        gob_node *leaf = image_leaf(pic, c.m, c.style);
        ASSERT_NE(leaf, nullptr) << err_code();
        int painter = -1;
        std::vector<u8> card = render(leaf, w, h, EDIL_RGB, nullptr, &painter);
        EXPECT_EQ(painter, c.painter);
        rot_set_host_only(1);
        std::vector<u8> host = render(image_leaf(pic, c.m, c.style), w, h, EDIL_RGB, nullptr, &painter);
        EXPECT_EQ(painter, c.painter == 3 ? 3 : 0);
        rot_set_host_only(0);
        EXPECT_EQ(card, host);
        std::vector<u8> want = cairo_picture(pic, c.m, w, h, c.filter);
        diff d = compare(card, want, c.tolerance);
        if (getenv("EDIL_SHOW")) printf("%s: max %d mean %.3f over %.4f\n", c.name, d.max, d.mean, d.over);
        EXPECT_LE(d.over, c.over);
        EXPECT_LT(d.mean, c.mean);
    }
    EXPECT_EQ(pic.head.refcount, 1);
}

// A translucent picture composited over a grey square: the image row's alpha goes through the
// composite, on the card and from the host painter alike.
TEST_F(image_test, translucent_image_over_a_square)
{
    const i32 w = 64, h = 48;
    picture pic = make_picture(30, 20, true, 2);
    for (const image_case &c : {cases[0], cases[3]}) {
        SCOPED_TRACE(c.name);
        auto tree = [&] {
            gob_node *square = gob_node_rect(0, 0, w / 2.0f, (f32)h, flat(0.5f, 0.5f, 0.5f, 1), 0, 0);
            gob_node *img = image_leaf(pic, c.m, c.style);
            img->holds &= ~GOB_HOLD_HANDLE;
            gob_node *t = gob_composite(img, GOB_OVER, square, csc_render_space());
            t->holds |= GOB_HOLD_HANDLE;
            return t;
        };
        std::vector<u8> card = render(tree(), w, h);
        rot_set_host_only(1);
        std::vector<u8> host = render(tree(), w, h);
        rot_set_host_only(0);
        EXPECT_EQ(card, host);
        diff d = compare(card, cairo_picture(pic, c.m, w, h, c.filter, true), 2);
        EXPECT_LE(d.over, c.over);
        EXPECT_LT(d.mean, 1.0);
    }
}

// The picture in CMYK (inks over blank paper) and grey pages: the same channel bytes as the RGB
// page, the fourth ink left empty.
TEST_F(image_test, formats_agree_with_rgb)
{
    const i32 w = 48, h = 40;
    picture pic = make_picture(24, 20, true, 3);
    const placement m = turned(1.4, 1.4, -20, 8, 12);
    picture inks = pic;
    for (u32 &q : inks.px) q ^= 0x00ffffffu;
    // Nearest pixel on the card, and interpolated by the software routines (premultiplied inks
    // round apart from premultiplied colour by a code more).
    for (const gc_image_style *style : {&nearest, (const gc_image_style *)nullptr}) {
        std::vector<u8> rgb = render(image_leaf(pic, m, style), w, h);
        std::vector<u8> cmyk = render(image_leaf(inks, m, style), w, h, EDIL_CMYK);
        std::vector<u8> grey = render(image_leaf(pic, m, style), w, h, EDIL_GREY);
        EXPECT_LE(formats_difference(rgb, cmyk, grey, w, h), style ? 2 : 3);
    }
}

// A picture as the pen of raster operations over a coloured square: the card (revision 0x200) and
// the host combination (revision 0) give the same page, and where both are opaque the colour bits
// follow the operation.
TEST_F(image_test, raster_operations_with_a_picture)
{
    const i32 w = 40, h = 30;
    picture pic = make_picture(24, 16, false, 9);
    const placement m{1.5, 0, 0, 1.5, 2, 3};
    for (i32 op : {GOB_R2_XORPEN, GOB_R2_MASKPEN, GOB_R2_NOTCOPYPEN}) {
        SCOPED_TRACE(op);
        auto page = [&](i32 revision) {
            edil_set_revision(revision);
            gob_node *square = gob_node_rect(0, 0, (f32)w, (f32)h, flat(0.2f, 0.6f, 1.0f, 1), 0, 0);
            gob_node *img = image_leaf(pic, m, &nearest);
            img->holds &= ~GOB_HOLD_HANDLE;
            gob_node *t = gob_composite(img, op, square, csc_render_space());
            t->holds |= GOB_HOLD_HANDLE;
            return render(t, w, h);
        };
        std::vector<u8> card = page(0x200), host = page(0);
        EXPECT_EQ(card, host);
        // Device pixel (10, 11) shows source pixel (5, 5) combined with the square's colour.
        u32 q = pic.px[5 * 24 + 5], r = (u32)(op - GOB_R2_BLACK);
        const u8 sq[3] = {51, 153, 255};
        for (int k = 0; k < 3; k++) {
            u32 pen = (q >> (8 * k)) & 255, want = 0;
            for (int bit = 0; bit < 8; bit++) {
                u32 pb = (pen >> bit) & 1, db = ((u32)sq[k] >> bit) & 1;
                want |= ((r >> (2 * pb + db)) & 1) << bit;
            }
            EXPECT_EQ(card[3 * (11 * w + 10) + k], want) << k;
        }
    }
}

// A picture held in a raster image (the readers' in-memory form), whole and as JPEG-coded strips
// decoded as rows are asked: the card's page and the host painter's agree, and both show the rows
// the raster image hands out.
struct held_picture {
    image_source head;
    raster_image *img;
    i32 w, h;
};

int held_info(image_source *s, image_description *d)
{
    held_picture *p = (held_picture *)s;
    image_description_init(d, p->w, p->h);
    d->pixels_per_mm_x = d->pixels_per_mm_y = 1;
    return 1;
}

card_buffer *held_row(image_source *s, i32 row, i32 first, i32 count, i32 direction)
{
    held_picture *p = (held_picture *)s;
    return raster_image_strip(p->img, row, first, count, direction, nullptr);
}

int held_done(image_source *s) { return raster_image_flush(((held_picture *)s)->img); }

const image_source_ops held_ops = {held_info, nullptr, nullptr, image_no_properties, image_nothing, held_done,
                                   image_clone_count, pic_destroy, held_row, image_no_leaf};

TEST_F(image_test, pictures_held_in_raster_images)
{
    const i32 w = 64, h = 48, pw = 40, ph = 28;
    picture pic = make_picture(pw, ph, false, 10);
    for (u32 budget : {RASTER_DEFAULT_BUDGET, 1000u}) {
        SCOPED_TRACE(budget);
        raster_image_set_budget(budget);
        raster_image *img = raster_image_new(pw, ph, 8, 3, 0, 0, 0, 1, 75, nullptr, 0);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(raster_image_is_compressed(img), budget == 1000u);
        u8 *row = nullptr;
        for (i32 y = 0; raster_image_next_line(img, &row) && row; y++)
            for (i32 x = 0; x < pw; x++)
                for (int k = 0; k < 3; k++) row[3 * x + k] = (u8)(pic.px[(size_t)y * pw + x] >> (8 * k));
        held_picture held{{0, nullptr, 1, &held_ops}, img, pw, ph};
        // What the raster image hands out, as the oracle's picture.
        picture shown = pic;
        for (i32 y = 0; y < ph; y++) {
            card_buffer *b = raster_image_strip(img, y, 0, pw, 1, nullptr);
            ASSERT_NE(b, nullptr);
            u32 *px = card_buffer_pixels(b);
            ASSERT_NE(px, nullptr);
            for (i32 x = 0; x < pw; x++) shown.px[(size_t)y * pw + x] = px[x] | 0xff000000u;
            card_buffer_unpixels(b);
            card_buffer_drop(b);
        }
        const placement m = turned(1.3, 1.3, 12, 14, 2);
        const f64 mm[6] = {m.A, m.B, -m.C, -m.D, m.C * ph + m.E, m.D * ph + m.F};
        std::vector<u8> card = render(gob_draw_image(&held.head, mm, &nearest, 0), w, h);
        rot_set_host_only(1);
        std::vector<u8> host = render(gob_draw_image(&held.head, mm, &nearest, 0), w, h);
        rot_set_host_only(0);
        EXPECT_EQ(card, host);
        diff d = compare(card, cairo_picture(shown, m, w, h, CAIRO_FILTER_NEAREST), 0);
        EXPECT_LE(d.over, 0.005);
        raster_image_release(img);
        EXPECT_EQ(held.head.refcount, 1);
    }
    raster_image_set_budget(RASTER_DEFAULT_BUDGET);
}

// Placements at the edges of what positions hold: pictures shrunk to a speck or a hair (the second
// past what positions hold) draw nothing, one enlarged a thousand times shows its one pixel over
// the page; a singular matrix is refused.
TEST_F(image_test, extreme_placements)
{
    picture pic = make_picture(8, 6, false, 11);
    for (const placement &m : {placement{1e-6, 0, 0, 1e-6, 5.2, 5.2}, placement{1e-8, 0, 0, 1000, 5.2, -100}}) {
        std::vector<u8> speck = render(image_leaf(pic, m, &nearest), 16, 12);
        for (u8 v : speck) ASSERT_EQ(v, 255);
    }
    std::vector<u8> huge = render(image_leaf(pic, {1000, 0, 0, 1000, -500, -700}, &nearest), 16, 12);
    for (size_t i = 0; i < huge.size(); i += 3)
        ASSERT_EQ(huge[i] | huge[i + 1] << 8 | huge[i + 2] << 16, pic.px[0] & 0xffffffu) << i / 3;
    EXPECT_EQ(image_leaf(pic, {1, 2, 2, 4, 0, 0}, &nearest), nullptr);
    EXPECT_EQ(err_code(), ERR_ROT_SINGULAR);
    err_clear();
    EXPECT_EQ(pic.head.refcount, 1);
}

// With card memory taken (nothing left for row tables, padded rows or band buffers) the host
// painter draws the bands: the page is the card's page.  A lazy board runs entries only while
// the host waits: the card path reads no band before the card has written it.
// The card's one-tap resampling reads the stretch of a source row between row changes in one
// piece: pages the same as with every source pixel read on its own, enlarged, shrunk, turned
// both ways, a quarter turn, mirrored and upside down, and with the card's memory taken (rows in
// host memory).
TEST_F(image_test, resampled_row_stretches_give_the_pages_of_single_reads)
{
    const i32 w = 90, h = 70;
    picture pic = make_picture(40, 30, true, 8);
    const placement placements[] = {
        {2.5, 0, 0, 1.75, 3.2, 2.6},  {0.6, 0, 0, 0.7, 5.1, 4.3},     turned(1.3, 1.1, 30, 30, 2),
        turned(1.2, 1.4, -70, 20, 60), {0, 2, -2, 0, 70, 1.5},        {-1.5, 0, 0, 1.5, 70.3, 4.2},
        {1.5, 0, 0, -1.5, 4.3, 50.2},
    };
    for (bool taken_memory : {false, true})
        for (const placement &m : placements) {
            SCOPED_TRACE(testing::Message() << m.A << " " << m.B << " " << m.C << " " << m.D << " taken " << taken_memory);
            auto taken = taken_memory ? take_card_memory() : std::vector<std::pair<void *, u32>>{};
            std::vector<u8> stretches = render(image_leaf(pic, m, &nearest), w, h);
            bd_pixel_fast = 0;
            std::vector<u8> single = render(image_leaf(pic, m, &nearest), w, h);
            bd_pixel_fast = 1;
            give_back(taken);
            EXPECT_EQ(stretches, single);
        }
}

TEST_F(image_test, card_memory_exhausted_and_lazy_board_give_the_same_page)
{
    const i32 w = 64, h = 48;
    picture pic = make_picture(32, 24, true, 4);
    const placement m = turned(1.7, 1.2, 15, 14, 3);
    std::vector<u8> roomy = render(image_leaf(pic, m, &nearest), w, h);
    bd_set_lazy(board(), 1);
    std::vector<u8> lazy = render(image_leaf(pic, m, &nearest), w, h);
    bd_set_lazy(board(), 0);
    EXPECT_EQ(roomy, lazy);
    auto taken = take_card_memory();
    std::vector<u8> tight = render(image_leaf(pic, m, &nearest), w, h);
    give_back(taken);
    EXPECT_EQ(roomy, tight);
}

// Pictures taller than the card's window of source lines, read downwards and upwards (flipped) at
// shrinking and enlarging scales with one tap and with 2 x 2 and 3 x 3 kernels (whose rows read
// the line past each band): the card's pages are the host painter's, and agree with cairo where
// its filter is the same sampling (box kernels over enlarged pixels have no cairo filter).
TEST_F(image_test, tall_pictures_read_either_way_through_the_card_window)
{
    picture pic = make_picture(12, 260, false, 13);
    const gc_image_style box2{0, 2, 2, 0}, box3{0, 3, 3, 0};
    const struct {
        f64 scale;
        const gc_image_style *style;
        cairo_filter_t filter;
        int tolerance;
        double over, mean;
    } kinds[] = {
        {0.25, nullptr, CAIRO_FILTER_BILINEAR, 8, 0.05, 3.0},     // 2 x 2 samples
        {0.5, nullptr, CAIRO_FILTER_BILINEAR, 8, 0.05, 3.0},
        {0.8, &nearest, CAIRO_FILTER_NEAREST, 0, 0.03, 3.0},
        {1.5, &box2, CAIRO_FILTER_BILINEAR, -1, 0, 0},
        {1.25, &box3, CAIRO_FILTER_BILINEAR, -1, 0, 0},
    };
    for (const auto &k : kinds)
        for (bool up : {false, true}) {
            SCOPED_TRACE(k.scale * 100 + up);
            const i32 w = (i32)(12 * k.scale) + 4, h = (i32)(260 * k.scale) + 4;
            const placement m{k.scale, 0, 0, up ? -k.scale : k.scale, 2, up ? h - 2.0 : 2.0};
            int painter = -1;
            std::vector<u8> card = render(image_leaf(pic, m, k.style), w, h, EDIL_RGB, nullptr, &painter);
            EXPECT_EQ(painter, 2);
            EXPECT_EQ(err_code(), 0);
            err_clear();
            rot_set_host_only(1);
            std::vector<u8> host = render(image_leaf(pic, m, k.style), w, h);
            rot_set_host_only(0);
            ASSERT_EQ(card, host);
            if (k.tolerance < 0) continue;
            diff d = compare(card, cairo_picture(pic, m, w, h, k.filter), k.tolerance);
            if (getenv("EDIL_SHOW")) printf("%g %d: max %d mean %.3f over %.4f\n", k.scale, up, d.max, d.mean, d.over);
            EXPECT_LE(d.over, k.over);
            EXPECT_LT(d.mean, k.mean);
        }
    EXPECT_EQ(pic.head.refcount, 1);
}

// The card painter holds only each band's footprint columns in its row cache, within the row
// budget (or the image's least, when that is more): over a table of placements (turned, shrunk with 2 x 2 and enlarged with 3 x 3 box
// kernels, mirrored, upside down, a quarter and a half turn, hanging off the page) a budget of a
// few rows gives the page of the roomy budget and of the host painter, and the cache's pixels stay
// within the budget.
TEST_F(image_test, card_painter_reads_band_windows_within_the_budget)
{
    picture pic = make_picture(120, 90, true, 21);
    const gc_image_style box2{0, 2, 2, 0}, box3{0, 3, 3, 0};
    const struct {
        const char *name;
        placement m;
        const gc_image_style *style;
    } cases[] = {
        {"turned 15", turned(1, 1, 15, 30, -15), &nearest},
        {"turned -30, shrunk 2 x 2", turned(0.5, 0.5, -30, 8, 45), &box2},
        {"enlarged 3 x 3", {1.6, 0, 0, 1.3, -20, -12}, &box3},
        {"mirrored, upside down", {-0.9, 0, 0, -0.8, 110, 75}, &nearest},
        {"quarter turn 2 x 2", {0, 0.7, -0.7, 0, 70, -8}, &box2},
        {"half turn 3 x 3", turned(0.9, 0.9, 180, 110, 85), &box3},
    };
    const i32 w = 110, h = 80;
    const i64 budget = 4096;
    // The page, the painter and the most source pixels held at once.
    auto draw = [&](const placement &m, const gc_image_style *style, i64 *peak, int *painter, i64 *least) {
        std::vector<u8> out((size_t)w * h * 3, 0x5a);
        edil_raster r{out.data(), w * 3, w, h, EDIL_RGB};
        gob_node *root = image_leaf(pic, m, style);
        EXPECT_EQ(edil_render_memory(root, &r, 4, 0.2f), 1) << err_code();
        i64 now = 0, strays = 0;
        rot_rows_held((const rot_context *)root->a, &now, peak, &strays);
        EXPECT_EQ(strays, 0);
        i64 f[6];
        rot_shares((const rot_context *)root->a, f);
        *least = f[4];
        *painter = rot_painter((const rot_context *)root->a);
        gob_release(root);
        return out;
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        i64 roomy_peak = 0, tight_peak = 0, host_peak = 0, least = 0;
        int painter = -1;
        std::vector<u8> roomy = draw(t.m, t.style, &roomy_peak, &painter, &least);
        EXPECT_EQ(painter, 2);
        rot_set_budget(budget);
        std::vector<u8> tight = draw(t.m, t.style, &tight_peak, &painter, &least);
        EXPECT_EQ(painter, 2);
        rot_set_host_only(1);
        std::vector<u8> host = draw(t.m, t.style, &host_peak, &painter, &least);
        rot_set_host_only(0);
        rot_set_budget(0);
        if (getenv("EDIL_SHOW")) printf("%s: peak %lld, under the budget %lld, host %lld\n", t.name, (long long)roomy_peak, (long long)tight_peak, (long long)host_peak);
        EXPECT_EQ(tight, roomy);
        EXPECT_EQ(host, roomy);
        EXPECT_GT(tight_peak, 0);
        // An image whose least budget (its rows and a block of rows read ahead) exceeds the
        // row budget is granted that least.
        EXPECT_LE(tight_peak * 4, std::max(budget, least));
        EXPECT_LE(host_peak * 4, std::max(budget, least));
        EXPECT_LT(roomy_peak, 120 * 90);
    }
    EXPECT_EQ(pic.head.refcount, 1);
}

// Three pictures overlapping on the same scanlines share the row budget: under a budget that
// they would overrun together, the page is the roomy budget's page and the pixels the three hold at
// once stay within the budget.
TEST_F(image_test, overlapping_images_share_the_budget)
{
    picture a = make_picture(60, 50, false, 31), b = make_picture(70, 40, true, 32), d = make_picture(50, 60, false, 33);
    const gc_image_style box2{0, 2, 2, 0};
    i64 peaks[3] = {0, 0, 0};
    auto page = [&](i64 budget) {
        rot_set_budget(budget);
        gob_node *l[3] = {image_leaf(a, turned(1.1, 1.1, 20, 10, 0), &nearest),
                          image_leaf(b, turned(0.8, 0.8, -15, 20, 25), &box2),
                          image_leaf(d, turned(1.2, 1, 40, 60, 5), &nearest)};
        for (gob_node *n : l) n->holds &= ~GOB_HOLD_HANDLE;
        gob_node *t = gob_composite(l[1], GOB_OVER, l[0], csc_render_space());
        t->holds &= ~GOB_HOLD_HANDLE;
        t = gob_composite(l[2], GOB_OVER, t, csc_render_space());
        t->holds |= GOB_HOLD_HANDLE;
        const i32 w = 100, h = 80;
        std::vector<u8> out((size_t)w * h * 3, 0x5a);
        edil_raster r{out.data(), w * 3, w, h, EDIL_RGB};
        EXPECT_EQ(edil_render_memory(t, &r, 4, 0.2f), 1) << err_code();
        for (int k = 0; k < 3; k++) {
            i64 now = 0, strays = 0;
            rot_rows_held((const rot_context *)l[k]->a, &now, &peaks[k], &strays);
            EXPECT_EQ(strays, 0) << k << " painter " << rot_painter((const rot_context *)l[k]->a) << " budget " << budget;
        }
        gob_release(t);
        rot_set_budget(0);
        return out;
    };
    std::vector<u8> roomy = page(0);
    const i64 roomy_held = peaks[0] + peaks[1] + peaks[2];
    const i64 budget = 9000;
    std::vector<u8> tight = page(budget);
    EXPECT_EQ(tight, roomy);
    if (getenv("EDIL_SHOW")) printf("peaks %lld %lld %lld\n", (long long)peaks[0], (long long)peaks[1], (long long)peaks[2]);
    for (i64 p : peaks) EXPECT_GT(p, 0);
    EXPECT_LE((peaks[0] + peaks[1] + peaks[2]) * 4, budget);
    EXPECT_GT(roomy_held * 4, budget);
    for (picture *p : {&a, &b, &d}) EXPECT_EQ(p->head.refcount, 1);
}

// Clipped images: an antialiased clip shape cuts the picture (coverage at its edges), and the
// painter choice per kernel: one tap at unit scale copies, kernels past three taps go to the host.
TEST_F(image_test, clipped_and_wide_kernels)
{
    const i32 w = 48, h = 40;
    picture pic = make_picture(40, 32, false, 5);
    const placement unit{1, 0, 0, 1, 2, 3};
    const gc_image_style wide{0, 4, 4, 1};
    std::vector<u8> card = render(image_leaf(pic, unit, &wide), w, h);
    rot_set_host_only(1);
    std::vector<u8> host = render(image_leaf(pic, unit, &wide), w, h);
    rot_set_host_only(0);
    EXPECT_EQ(card, host);
    // A clip: the image inside a triangle (antialiased), white paper outside.
    auto clipped = [&] {
        path_builder *b = path_create();
        path_moveto(b, 4, 4), path_lineto(b, 44, 8), path_lineto(b, 10, 36);
        path_end_subpath(b, 0);
        path *pa = path_take(b);
        path_builder_free(b);
        line_style f{};
        f.draw_style = GC_NONZERO_WINDING;
        gob_node *shape = gob_node_path(pa, flat(0, 0, 0, 1), line_style_lookup(f.draw_style, &f), 0, 1);
        return composite(image_leaf(pic, unit, nullptr, 1), GOB_IN, shape);
    };
    // The clip's edge pixels come as image spans with partial coverage.
    int partial = 0;
    edil_set_capture(
        [](const u32 e[8], void *user) {
            u32 source = (e[1] >> 16) & 0xffu;
            if ((e[0] >> 24) >= 0xc0 && (e[0] >> 24) <= 0xcf && (source == 0x9d || source == 0x8d) && e[4] > 0 && e[4] < 255)
                ++*(int *)user;
        },
        &partial);
    std::vector<u8> in = render(clipped(), w, h);
    edil_set_capture(nullptr, nullptr);
    EXPECT_GT(partial, 20);
    rot_set_host_only(1);
    EXPECT_EQ(render(clipped(), w, h), in);
    rot_set_host_only(0);
    std::vector<u8> plain = render(image_leaf(pic, unit, nullptr), w, h);
    // Well inside the triangle the picture shows; well outside it is white paper.
    EXPECT_EQ(in[3 * (20 * w + 16)], plain[3 * (20 * w + 16)]);
    EXPECT_EQ(in[3 * (36 * w + 40) + 1], 255);
}

// The images of a scanline read their rows through the source port with the same register
// values: the two registers are queued once for the page, and again only after a board reset or
// for other values.  The pixels are those of each image drawn alone.
TEST_F(image_test, source_port_registers_queued_once)
{
    const i32 w = 16, h = 3;
    picture pic = make_picture(4, 3, false, 9);
    auto tree = [&](std::vector<f64> xs) {
        gob_node *t = gob_node_rect(0, 0, (f32)w, (f32)h, flat(0.5f, 0.5f, 0.5f, 1), 0, 0);
        for (f64 x : xs) t = composite(image_leaf(pic, {1, 0, 0, 1, x, 0}, nullptr), GOB_OVER, t);
        return t;
    };
    int writes = 0;
    edil_set_capture(
        [](const u32 e[8], void *user) {
            u32 reg = (e[2] >> 16) & 0xffu;
            if (e[0] >> 24 == BD_OP_REG_WRITE && (reg == BD_REG_B_FILL || reg == BD_REG_B_PORT)) ++*(int *)user;
        },
        &writes);
    std::vector<u8> page = render(tree({0, 5, 10}), w, h);
    edil_set_capture(nullptr, nullptr);
    EXPECT_EQ(writes, 2);
    for (f64 x : {0, 5, 10}) {
        std::vector<u8> alone = render(tree({x}), w, h);
        for (i32 y = 0; y < h; y++)
            EXPECT_EQ(0, memcmp(&page[3 * (y * w + (i32)x)], &alone[3 * (y * w + (i32)x)], 12)) << x << " " << y;
    }
    const u32 port = bd_port(BD_SWIZZLE_SAME, EDIL_ALPHA_BYTE, 0, BD_PORT_SRC);
    const command_entry set[2] = {edil_reg_entry(BD_REG_B_FILL, 255), edil_reg_entry(BD_REG_B_PORT, port)};
    ASSERT_EQ(edil_emit(set, 2), 1);
    EXPECT_TRUE(edil_b_regs_hold(255, port));
    EXPECT_FALSE(edil_b_regs_hold(128, port));
    ASSERT_EQ(si_reset_board(), 1);
    EXPECT_FALSE(edil_b_regs_hold(255, port));
    EXPECT_EQ(si_wait_all(), 1);
}

// A source that fails part way: the card path, the card's arithmetic on the host and the
// interpolating software routines all complete the page with the rest of the image mid-grey.
TEST_F(image_test, failing_source_paints_grey)
{
    const i32 w = 40, h = 36;
    picture pic = make_picture(16, 14, false, 12);
    pic.fail_from = 6;
    const gc_image_style interpolated{1, 1, 1, 0};
    for (int host : {0, 1})
        for (const gc_image_style *style : {&nearest, &interpolated}) {
            SCOPED_TRACE(host * 10 + (style == &nearest));
            rot_set_host_only(host);
            std::vector<u8> page = render(image_leaf(pic, {2, 0, 0, 2, 4, 4}, style), w, h);
            EXPECT_EQ(err_code(), 0);
            // Below source row 6 mid-grey, down to the image's end; above it the picture shows on
            // the host (the card's window asks for rows ahead, so its image may turn grey sooner).
            if (host) {
                EXPECT_NE(page[3 * (6 * w + 20)], 128);
            }
            for (i32 y : {18, 25, 31}) EXPECT_EQ(page[3 * (y * w + 20)], 128) << y;
            EXPECT_EQ(page[3 * (34 * w + 20)], 255);
        }
    rot_set_host_only(0);
    EXPECT_EQ(pic.head.refcount, 1);
}

// Each library allocation failing in turn: the render fails cleanly (nothing leaks, the card
// work is abandoned) until it meets no failure.
TEST_F(image_test, each_allocation_failing_in_turn)
{
    picture pic = make_picture(12, 10, true, 6);
    const placement m = turned(1.5, 1.5, 10, 4, 1);
    for (int host : {0, 1}) {
        rot_set_host_only(host);
        fail_each_in_turn([&] {
            gob_node *leaf = image_leaf(pic, m, &nearest);
            if (!leaf) return 0;
            int ok = 0;
            render(leaf, 24, 20, EDIL_RGB, &ok);
            return ok;
        });
    }
    EXPECT_EQ(pic.head.refcount, 1);
}

}  // namespace

namespace {

void record_words(const u32 w[8], void *user)
{
    char line[64];
    u32 op = w[0] >> 24;
    if (op == 0xa8)   // register write: register and value
        snprintf(line, sizeof line, "%08x %08x %08x\n", w[0], w[2], w[3]);
    else if (op == 0x90)   // transfer: port words
        snprintf(line, sizeof line, "%08x %08x %08x %08x\n", w[0], w[1], w[3], w[4]);
    else   // composite or pass: coverage
        snprintf(line, sizeof line, "%08x %08x %u\n", w[0], w[1], w[4]);
    *(std::string *)user += line;
}

// What the back end queues: an opaque picture drawn as the page's first object (its row copied
// straight into the line, alpha set opaque), the same picture over a square (read through the
// source port with alpha filled opaque) and a translucent one (its row read as it stands,
// premultiplied on the way).
TEST_F(image_test, commands_for_a_small_page)
{
    picture opaque = make_picture(4, 2, false, 7), clear = make_picture(2, 2, true, 8);
    std::string text;
    edil_set_capture(record_words, &text);
    gob_node *below = image_leaf(opaque, {1, 0, 0, 1, 0, 0}, nullptr);
    gob_node *above = image_leaf(clear, {1, 0, 0, 1, 1, 1}, nullptr);
    below->holds &= ~GOB_HOLD_HANDLE, above->holds &= ~GOB_HOLD_HANDLE;
    gob_node *t = gob_composite(above, GOB_OVER, below, csc_render_space());
    t->holds |= GOB_HOLD_HANDLE;
    render(t, 4, 2);
    gob_node *square = gob_node_rect(0, 0, 4, 1, flat(1, 0, 0, 1), 0, 0);
    gob_node *over = image_leaf(opaque, {1, 0, 0, 1, 2, 0}, nullptr);
    over->holds &= ~GOB_HOLD_HANDLE;
    t = gob_composite(over, GOB_OVER, square, csc_render_space());
    t->holds |= GOB_HOLD_HANDLE;
    render(t, 4, 1);
    edil_set_capture(nullptr, nullptr);
    const char *want =
        "cc000004 8b8bab80 255\n"
        "a8010000 8f650000 ff000000\n"
        "90000004 8d8b8b80 e4803085 e4003080\n"
        "c4800004 8d8bab80 255\n"
        "cc000004 8b8bab80 255\n"
        "a8010000 8f650000 ff000000\n"
        "90000004 8d8b8b80 e4803085 e4003080\n"
        "c1400002 8d8dab80 255\n"
        "c4800004 8d8bab80 255\n"
        "a0000000 8b8b8b80 0\n"
        "90000008 8d8b8b80 e4003085 e4003080\n"
        "cf400004 8bebab80 255\n"
        "a8010000 8f750000 ff000000\n"
        "a8010000 8f740000 e4803085\n"
        "c1400002 8d9dab80 255\n"
        "a0000000 8b8b8b80 0\n"
        "90000004 8d8b8b80 e4003085 e4003080\n";
    EXPECT_EQ(text, want);
}

}  // namespace
