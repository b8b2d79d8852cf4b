// Small text rendered through the back end: characters of a real TrueType font small enough to be
// drawn from cached glyph rasters (1-bit bitmaps, and 8-bit alpha maps when antialiased), against
// FreeType's rendering of the same glyphs from the same file at the same origins: its classic
// hinting interpreter in monochrome for bitmaps, its unhinted grey rendering for alpha maps.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_DRIVER_H
#include FT_MODULE_H

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/lr/lr.h"
#include "pfvra/sqm/pool.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/ttf/ttf.h"
#include "platform/win32/w32_profile.h"
#include "platform/win32/win32.h"
#include "tests/pfvra/edil/edil_fixture.h"

namespace {

const char *const font_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// FreeType's glyph coverage (0..255 per pixel) for a character code at a pixel size.
struct ft_glyph {
    i32 left = 0, top = 0, width = 0, rows = 0;
    std::vector<u8> cover;
};

class freetype_oracle {
public:
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    freetype_oracle()
    {
        FT_Init_FreeType(&lib);
        FT_UInt v = 35;
        FT_Property_Set(lib, "truetype", "interpreter-version", &v);
        if (FT_New_Face(lib, font_file, 0, &face)) face = nullptr;
    }
    ~freetype_oracle()
    {
        if (face) FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
    // mono: hinted 1-bit; else unhinted grey.
    ft_glyph glyph(int code, int size, bool mono) const
    {
        ft_glyph g;
        FT_Set_Pixel_Sizes(face, 0, (FT_UInt)size);
        FT_Int32 flags = FT_LOAD_RENDER | FT_LOAD_NO_BITMAP | FT_LOAD_NO_AUTOHINT;
        flags |= mono ? FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME : FT_LOAD_NO_HINTING;
        if (FT_Load_Char(face, (FT_ULong)code, flags)) return g;
        const FT_GlyphSlot s = face->glyph;
        const FT_Bitmap &b = s->bitmap;
        g.left = s->bitmap_left, g.top = s->bitmap_top, g.width = (i32)b.width, g.rows = (i32)b.rows;
        g.cover.resize((size_t)g.width * g.rows);
        for (i32 y = 0; y < g.rows; y++)
            for (i32 x = 0; x < g.width; x++) {
                const u8 *row = b.buffer + (ptrdiff_t)y * b.pitch;
                g.cover[(size_t)y * g.width + x] = mono ? ((row[x >> 3] >> (7 - (x & 7))) & 1) * 255 : row[x];
            }
        return g;
    }
};

std::string file_bytes(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

class small_text : public edil_card_test {
public:
    static paint *paint_of(f32 r, f32 g, f32 b, f32 opacity) { return flat(r, g, b, opacity); }

protected:
    typeface_list *font = nullptr;
    freetype_oracle ft;
    void SetUp() override
    {
        edil_card_test::SetUp();
        std::string bytes = file_bytes(font_file);
        if (bytes.empty() || !ft.face) GTEST_SKIP() << "no " << font_file;
        fs_chains_init();
        mfile_init();
        ASSERT_EQ(lfile_init(), 1);
        ASSERT_EQ(fh_driver_register(&ttf_font_driver), 1);
        ASSERT_EQ(fh_init(), 1);
        char host[4096];
        ASSERT_EQ(w32_path_to_host("C:\\WINDOWS\\Fonts\\DV.TTF", host, sizeof host), 1);
        std::ofstream(host, std::ios::binary) << bytes;
        WriteProfileStringA("Fonts", "Small Face (TrueType)", "DV.TTF");
        ASSERT_EQ(fh_load_font("[font]Small Face", rip.general_chain, nullptr, &font), 1) << err_code();
    }
    void TearDown() override
    {
        if (font) {
            fh_typeface_list_release(font);
            fh_compact();
            fh_exit();
            fh_driver_unregister(&ttf_font_driver);
            lfile_exit();
            mfile_exit();
            fs_chains_exit();
        }
        edil_card_test::TearDown();
    }
    // The text laid out from (x, y) on the page at `size` pixels per em, upright (y down).
    text_object *lay(const std::string &s, f64 size, f64 x, f64 y)
    {
        std::vector<text_char> cs;
        for (char c : s) cs.push_back({(u8)c, 0});
        f64 ctm[4] = {1, 0, 0, -1}, fm[4] = {size, 0, 0, size}, point[2] = {x, y};
        text_layout_args a{};
        a.font = font, a.matrix = ctm, a.font_matrix = fm;
        return text_layout((i32)cs.size(), cs.data(), &a, point);
    }
    // FreeType's coverage (0..1) of a w x h page: each character of s (entries in x order) at
    // its origin.
    std::vector<f64> oracle_coverage(const text_object *t, const std::string &s, int size, bool mono, i32 w,
                                     i32 h) const
    {
        std::vector<const text_entry *> es;
        for (i32 i = 0; i < t->count; i++) es.push_back(&t->entries[i]);
        std::stable_sort(es.begin(), es.end(), [](auto a, auto b) { return a->x < b->x; });
        std::vector<f64> cover((size_t)w * h, 0);
        for (size_t i = 0; i < es.size() && i < s.size(); i++) {
            ft_glyph g = ft.glyph((u8)s[i], size, mono);
            i32 ox = (i32)std::trunc(es[i]->x) + g.left, oy = (i32)std::trunc(es[i]->y) - g.top;
            for (i32 y = 0; y < g.rows; y++)
                for (i32 x = 0; x < g.width; x++) {
                    i32 px = ox + x, py = oy + y;
                    if (px < 0 || py < 0 || px >= w || py >= h) continue;
                    f64 &c = cover[(size_t)py * w + px];
                    c = std::min(1.0, c + g.cover[(size_t)y * g.width + x] / 255.0);
                }
        }
        return cover;
    }
    // FreeType's page in colour c with opacity over white, RGB bytes; the opacity is scaled by
    // weight(x, y) when one is given.
    std::vector<u8> oracle_page(const text_object *t, const std::string &s, int size, bool mono, i32 w, i32 h,
                                const f64 rgba[4], const std::function<f64(i32, i32)> &weight = nullptr) const
    {
        std::vector<f64> cover = oracle_coverage(t, s, size, mono, w, h);
        std::vector<u8> rgb((size_t)w * h * 3);
        for (size_t i = 0; i < cover.size(); i++) {
            f64 a = cover[i] * rgba[3] * (weight ? weight((i32)(i % w), (i32)(i / w)) : 1);
            for (int k = 0; k < 3; k++) rgb[3 * i + k] = (u8)std::lround(255 * (rgba[k] * a + (1 - a)));
        }
        return rgb;
    }
};

struct page_difference {
    size_t inked = 0, far = 0;
    double mean = 0;
};

// Values differing by more than far_at; inked counts the oracle's values with ink.
page_difference compare(const std::vector<u8> &got, const std::vector<u8> &want, int far_at)
{
    page_difference d;
    for (size_t i = 0; i < got.size(); i++) {
        int e = std::abs((int)got[i] - (int)want[i]);
        d.mean += e;
        d.far += e > far_at;
        d.inked += want[i] < 215;
    }
    d.mean /= (double)got.size();
    return d;
}

paint *flat_of(const f64 rgba[4])
{
    return small_text::paint_of((f32)rgba[0], (f32)rgba[1], (f32)rgba[2], (f32)rgba[3]);
}

// A red rectangle leaf (not held): what text composited "in" it must clear.
gob_node *mask_rect(f32 x0, f32 y0, f32 x1, f32 y1, f32 opacity = 1)
{
    return gob_node_rect(x0, y0, x1, y1, small_text::paint_of(1, 0, 0, opacity), 0, 0);
}

// Holds a composite for the caller.
gob_node *held(gob_node *n)
{
    n->holds |= GOB_HOLD_HANDLE;
    return n;
}

const std::string sample = "Hamburgefonts 0123";
const i32 page_w = 260, page_h = 40;

// Bitmap text (plain) and alpha-map text (antialiased), opaque and translucent, on a line that
// crosses from one band into the next: the page is FreeType's but for a few pixels where the two
// hinting engines or samplings decide differently.  The alpha maps are measured against
// FreeType's exact area coverage with 4 sub-scanlines.  CMYK and grey pages agree with RGB.
TEST_F(small_text, rasters_match_freetype)
{
    struct {
        const char *name;
        int size, aa;
        f64 rgba[4];
    } cases[] = {
        {"bitmap", 14, 0, {0, 0, 0, 1}},
        {"bitmap translucent", 20, 0, {0.1, 0.3, 0.9, 0.5}},
        {"alpha map", 13, 1, {0, 0, 0, 1}},
        {"alpha map translucent", 18, 1, {0.8, 0.1, 0.2, 0.6}},
    };
    const i32 h = 84;   // bands of 64 rows: the line's glyphs cross row 64
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        text_object *t = lay(sample, c.size, 4, 70);
        ASSERT_NE(t, nullptr) << err_code();
        std::vector<u8> want = oracle_page(t, sample, c.size, !c.aa, page_w, h, c.rgba);
        auto node = [&](bool inks = false) {   // inks: 1 - each channel, for CMYK pages
            const f64 ink[4] = {1 - c.rgba[0], 1 - c.rgba[1], 1 - c.rgba[2], c.rgba[3]};
            text_retain(t);
            return gob_node_text(t, flat_of(inks ? ink : c.rgba), nullptr, GOB_HOLD_HANDLE, c.aa);
        };
        std::vector<u8> got = render(node(), page_w, h);
        page_difference d = compare(got, want, 40);
        EXPECT_GT(d.inked, got.size() / 100);
        EXPECT_LT(d.far, d.inked / 25) << "mean " << d.mean;
        EXPECT_LT(d.mean, c.aa ? 0.4 : 0.2);
        if (c.rgba[0] == c.rgba[1] && c.rgba[1] == c.rgba[2]) {   // grey ink: grey pages compare
            std::vector<u8> cmyk = render(node(true), page_w, h, EDIL_CMYK), grey = render(node(), page_w, h, EDIL_GREY);
            EXPECT_LE(formats_difference(got, cmyk, grey, page_w, h), 1);
        }
        text_release(t);
    }
}

// A closed path leaf (not held) of a polygon with a flat paint.
gob_node *polygon(std::initializer_list<f32> xy, f32 r, f32 g, f32 b, f32 opacity)
{
    path_builder *pb = path_create();
    const f32 *p = xy.begin();
    path_moveto(pb, p[0], p[1]);
    for (size_t i = 2; i + 1 < xy.size(); i += 2) path_lineto(pb, p[i], p[i + 1]);
    path_end_subpath(pb, 0);
    path *pa = path_take(pb);
    path_builder_free(pb);
    line_style f{};
    f.draw_style = GC_NONZERO_WINDING;
    return gob_node_path(pa, small_text::paint_of(r, g, b, opacity), line_style_lookup(f.draw_style, &f), 0, 0);
}

// Text cut by a rectangle: a clipped bitmap paints through its box run source, clipped
// antialiased text is drawn from outlines; against FreeType's page inside the rectangle, white
// outside.  An opaque character composited "in" two translucent shapes clears everything outside
// its glyph, its counters included, and keeps the shapes' opacity inside it.
TEST_F(small_text, clipped_and_clearing_text)
{
    const i32 clip[4] = {30, 14, 150, 33};
    std::function<f64(i32, i32)> inside_clip = [&](i32 x, i32 y) -> f64 { return x >= clip[0] && y >= clip[1] && x < clip[2] && y < clip[3]; };
    // The shapes below, premultiplied: red at 0.6 over green at 0.6, overlapping in 120..130.
    auto below_at = [](i32 x, f64 out[4]) {
        f64 red = x < 130 ? 0.6 : 0, green = x >= 120 ? 0.6 * (1 - red) : 0;
        out[0] = red, out[1] = green, out[2] = 0, out[3] = red + green;
    };
    // The opaque character "in" them: the glyph's coverage c is part of the character's alpha,
    // so a pixel holds the character's colour at c times the shapes' opacity, and its edges fade
    // into the cleared page around it (where it has no coverage).
    auto clearing_page = [&](const std::vector<f64> &cover, const f64 rgba[4]) {
        std::vector<u8> rgb((size_t)page_w * page_h * 3);
        for (size_t i = 0; i < cover.size(); i++) {
            f64 b[4];
            below_at((i32)(i % page_w), b);
            f64 c = cover[i], alpha = c * b[3];
            for (int k = 0; k < 3; k++) {
                f64 premultiplied = c * rgba[k] * b[3];
                rgb[3 * i + k] = (u8)std::lround(255 * (premultiplied + 1 - alpha));
            }
        }
        return rgb;
    };
    for (int clear = 0; clear < 2; clear++)
        for (int aa = 0; aa < 2; aa++) {
            SCOPED_TRACE(std::string(clear ? "in, clearing" : "clipped") + (aa ? " antialiased" : ""));
            const int size = clear ? 30 : 16;
            const std::string s = clear ? "g" : sample;
            const f64 rgba[4] = {0.1, 0.2, 0.7, clear ? 1 : 0.8};
            text_object *t = lay(s, size, clear ? 112 : 4, 28);
            ASSERT_NE(t, nullptr);
            std::vector<u8> want = clear ? clearing_page(oracle_coverage(t, s, size, !aa, page_w, page_h), rgba)
                                         : oracle_page(t, s, size, !aa, page_w, page_h, rgba, inside_clip);
            gob_node *below = nullptr;
            if (!clear) {
                below = mask_rect((f32)clip[0], (f32)clip[1], (f32)clip[2], (f32)clip[3]);
            } else {
                below = gob_composite(polygon({0, -5, 130, -5, 130, 45, 0, 45}, 1, 0, 0, 0.6f), GOB_OVER,
                                      polygon({120, -5, 265, -5, 265, 45, 120, 45}, 0, 1, 0, 0.6f), csc_render_space());
                ASSERT_NE(below, nullptr);
                below->holds &= ~GOB_HOLD_HANDLE;
            }
            gob_node *root = gob_composite(gob_node_text(t, flat_of(rgba), nullptr, 0, aa), GOB_IN, below,
                                           csc_render_space());
            ASSERT_NE(root, nullptr) << err_code();
            std::vector<u8> got = render(held(root), page_w, page_h);
            page_difference d = compare(got, want, 40);
            EXPECT_GT(d.inked, clear ? 150u : got.size() / 80);
            EXPECT_LT(d.far, d.inked / 20) << "mean " << d.mean;
            EXPECT_LT(d.mean, 0.6);
        }
}

// Characters that all lie outside the page paint nothing; composited "in", they clear what is
// below everywhere.
TEST_F(small_text, characters_all_outside)
{
    for (int clear = 0; clear < 2; clear++)
        for (int aa = 0; aa < 2; aa++) {
            SCOPED_TRACE(clear * 2 + aa);
            text_object *t = lay(clear ? "g" : sample, 14, 4, 80);   // below the page
            ASSERT_NE(t, nullptr);
            gob_node *root = gob_node_text(t, small_text::paint_of(0, 0, 0, 1), nullptr, clear ? 0 : GOB_HOLD_HANDLE, aa);
            if (clear) {
                gob_node *below = gob_composite(mask_rect(0, 0, 100, 40), GOB_OVER,
                                                gob_node_rect(80, 0, 260, 40, small_text::paint_of(1, 0, 0, 1), 0, 0),
                                                csc_render_space());
                below->holds &= ~GOB_HOLD_HANDLE;
                root = held(gob_composite(root, GOB_IN, below, csc_render_space()));
            }
            std::vector<u8> got = render(root, page_w, page_h);
            EXPECT_EQ(std::count(got.begin(), got.end(), 255), (long)got.size());
        }
}

// A made font with a fill rule of winding counting whose glyph is two overlapping squares of the
// same orientation: its rasters have two planes, each painted, so the overlap is painted twice.
// cairo fills the two squares one after the other; unclipped and clipped, bitmap and alpha map.
TEST_F(small_text, winding_counting_paints_every_plane)
{
    typeface_list *made = nullptr;
    ASSERT_EQ(fh_make_font(GC_WINDING_COUNTING, nullptr, &made), 1);
    const f64 identity[6] = {1, 0, 0, 1, 0, 0};
    path_builder *pb = path_create();
    ASSERT_EQ(path_rect(pb, identity, 0, 0, 0.5, 0.5), 1);
    ASSERT_EQ(path_rect(pb, identity, 0.25, 0.25, 0.5, 0.5), 1);
    path *square = path_take(pb);
    path_builder_free(pb);
    const f32 points[8] = {0, 0, 1, 0, 0, 0, 0, -1};
    ASSERT_EQ(fh_add_char(made, 'X', 1, square, points, identity), 1) << err_code();
    path_release(square);
    const f64 rgba[4] = {0.9, 0.3, 0.1, 0.5};
    const i32 w = 80, h = 60, clip[4] = {10, 20, 70, 40};
    for (int clipped = 0; clipped < 2; clipped++)
        for (int aa = 0; aa < 2; aa++) {
            SCOPED_TRACE(clipped * 2 + aa);
            std::vector<text_char> cs = {{'X', 0}, {'X', 0}};
            f64 ctm[4] = {1, 0, 0, -1}, fm[4] = {40, 0, 0, 40}, point[2] = {4, 50};
            text_layout_args a{};
            a.font = made, a.matrix = ctm, a.font_matrix = fm;
            text_object *t = text_layout(2, cs.data(), &a, point);   // at x 4 and 44
            ASSERT_NE(t, nullptr) << err_code();
            gob_node *root = gob_node_text(t, flat_of(rgba), nullptr, clipped ? 0 : GOB_HOLD_HANDLE, aa);
            if (clipped)
                root = held(gob_composite(root, GOB_IN, mask_rect(clip[0], clip[1], clip[2], clip[3]),
                                          csc_render_space()));
            std::vector<u8> got = render(root, w, h);
            cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
            cairo_t *cr = cairo_create(s);
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_paint(cr);
            if (clipped) {
                cairo_rectangle(cr, clip[0], clip[1], clip[2] - clip[0], clip[3] - clip[1]);
                cairo_clip(cr);
            }
            cairo_set_source_rgba(cr, rgba[0], rgba[1], rgba[2], rgba[3]);
            for (f64 x : {4.0, 44.0})
                for (f64 d : {0.0, 10.0}) {
                    cairo_rectangle(cr, x + d, 50 - 20 - d, 20, 20);
                    cairo_fill(cr);
                }
            std::vector<u8> want = cairo_rgb_bytes(s, w, h);
            cairo_destroy(cr);
            cairo_surface_destroy(s);
            page_difference d = compare(got, want, 2);
            EXPECT_EQ(d.far, 0u) << "mean " << d.mean;
        }
    fh_typeface_list_release(made);
}

// With no antialias samples antialiased leaves paint as plain ones: rectangles, paths, and text
// from bitmaps or outlines give the very same page as the same leaves not antialiased.
TEST_F(small_text, antialiased_leaves_without_samples_paint_plain)
{
    auto scene = [&](int aa) {
        path_builder *b = path_create();
        path_moveto(b, 10, 10);
        path_lineto(b, 200, 14);
        path_lineto(b, 60, 38);
        path_end_subpath(b, 0);
        path *pa = path_take(b);
        path_builder_free(b);
        gob_node *acc = gob_node_rect(2.5f, 3.25f, 250.7f, 30.6f, small_text::paint_of(0.2f, 0.6f, 0.2f, 0.5f), 0, aa);
        gob_node *shape = gob_node_path_fill(pa, small_text::paint_of(0.7f, 0.2f, 0.2f, 0.7f), 0, aa);
        acc = gob_composite(shape, GOB_OVER, acc, csc_render_space());
        acc->holds &= ~GOB_HOLD_HANDLE;
        for (int size : {14, 110}) {   // a bitmap and an outline
            text_object *t = lay("Hb", size, size == 14 ? 20 : 120, size == 14 ? 30 : 100);
            acc = gob_composite(gob_node_text(t, small_text::paint_of(0, 0, 0, 1), nullptr, 0, aa), GOB_OVER, acc,
                                csc_render_space());
            acc->holds &= ~GOB_HOLD_HANDLE;
        }
        return held(acc);
    };
    auto page = [&](gob_node *root) {
        std::vector<u8> out((size_t)page_w * page_h * 3, 0x5a);
        edil_raster r{out.data(), page_w * 3, page_w, page_h, EDIL_RGB};
        EXPECT_EQ(edil_render_memory(root, &r, 0, 0.2f), 1) << err_code();
        gob_release(root);
        return out;
    };
    std::vector<u8> plain = page(scene(0)), aa = page(scene(1));
    EXPECT_GT(std::count_if(plain.begin(), plain.end(), [](u8 v) { return v < 128; }), 1000);
    EXPECT_TRUE(plain == aa);
}

// Bitmap, alpha-map, clipped and clearing text on one page with each allocation failing in turn:
// every failure is reported and nothing stays behind (card memory, operand chunks, held glyphs).
TEST_F(small_text, each_allocation_failing_in_turn)
{
    const i32 w = 120, h = 40;
    gob_node *acc = gob_node_text(lay("Hab", 14, 2, 14), small_text::paint_of(0, 0, 0, 1), nullptr, 0, 0);
    gob_node *alpha = gob_node_text(lay("gef", 13, 40, 14), small_text::paint_of(0, 0, 1, 0.5f), nullptr, 0, 1);
    acc = gob_composite(alpha, GOB_OVER, acc, csc_render_space());
    acc->holds &= ~GOB_HOLD_HANDLE;
    gob_node *cut = gob_node_text(lay("Xy", 15, 4, 34), small_text::paint_of(1, 0, 0, 1), nullptr, 0, 0);
    cut = gob_composite(cut, GOB_IN, mask_rect(6, 24, 20, 40), csc_render_space());
    cut->holds &= ~GOB_HOLD_HANDLE;
    acc = gob_composite(cut, GOB_OVER, acc, csc_render_space());
    acc->holds &= ~GOB_HOLD_HANDLE;
    gob_node *below = gob_composite(polygon({60, 20, 90, 20, 90, 40, 60, 40}, 1, 0, 0, 0.5f), GOB_OVER,
                                    polygon({80, 20, 110, 20, 110, 40, 80, 40}, 0, 1, 0, 0.5f), csc_render_space());
    below->holds &= ~GOB_HOLD_HANDLE;
    gob_node *clearing = gob_composite(gob_node_text(lay("q", 14, 62, 34), small_text::paint_of(0, 1, 0, 1), nullptr,
                                                     0, 1),
                                       GOB_IN, below, csc_render_space());
    clearing->holds &= ~GOB_HOLD_HANDLE;
    gob_node *root = held(gob_composite(clearing, GOB_OVER, acc, csc_render_space()));
    u32 used_before = 0, available = 0;
    elm_usage(&used_before, &available);
    std::vector<u8> out((size_t)w * h * 3);
    edil_raster r{out.data(), w * 3, w, h, EDIL_RGB};
    int runs = 0;
    fail_each_in_turn([&] {
        fh_compact();   // glyphs made again each run
        return runs++, edil_render_memory(root, &r, 4, 0.2f);
    });
    EXPECT_GT(runs, 20);
    gob_release(root);
    u32 used_after = 0;
    elm_usage(&used_after, &available);
    EXPECT_EQ(used_after, used_before);
    EXPECT_EQ(edil_operand_chunks(), 0);
    fh_compact();
    fh_figures f;
    fh_get_figures(&f);
    EXPECT_EQ(f.entries, 0);
}

}  // namespace
