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
#include <sstream>
#include <string>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/fh/fh.h"
#include "pfvra/general/fschain.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/lr/lr.h"
#include "pfvra/rip/rip_state.h"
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
    // FreeType's page: each character of s (entries in x order) at its origin, colour c with
    // opacity over white, RGB bytes; clip (x0, y0, x1, y1) limits the ink when given.
    std::vector<u8> oracle_page(const text_object *t, const std::string &s, int size, bool mono, i32 w, i32 h,
                                const f64 rgba[4], const i32 *clip = nullptr) const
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
                    if (clip && (px < clip[0] || py < clip[1] || px >= clip[2] || py >= clip[3])) continue;
                    f64 &c = cover[(size_t)py * w + px];
                    c = std::min(1.0, c + g.cover[(size_t)y * g.width + x] / 255.0);
                }
        }
        std::vector<u8> rgb((size_t)w * h * 3);
        for (size_t i = 0; i < cover.size(); i++) {
            f64 a = cover[i] * rgba[3];
            for (int k = 0; k < 3; k++) rgb[3 * i + k] = (u8)std::lround(255 * (rgba[k] * a + (1 - a)));
        }
        return rgb;
    }
};

struct page_difference {
    size_t inked = 0, far = 0;
    double mean = 0;
};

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

// Bitmap text (plain) and alpha-map text (antialiased), opaque and translucent: the page is
// FreeType's but for a few pixels where the two hinting engines or samplings decide differently.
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
    const std::string s = "Hamburgefonts 0123";
    const i32 w = 260, h = 40;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        text_object *t = lay(s, c.size, 4, 28);
        ASSERT_NE(t, nullptr) << err_code();
        std::vector<u8> want = oracle_page(t, s, c.size, !c.aa, w, h, c.rgba);
        gob_node *n = gob_node_text(t, flat((f32)c.rgba[0], (f32)c.rgba[1], (f32)c.rgba[2], (f32)c.rgba[3]),
                                    nullptr, GOB_HOLD_HANDLE, c.aa);
        ASSERT_NE(n, nullptr);
        std::vector<u8> got = render(n, w, h);
        page_difference d = compare(got, want, 40);
        EXPECT_GT(d.inked, got.size() / 50);
        EXPECT_LT(d.far, d.inked / 20) << "mean " << d.mean;
        EXPECT_LT(d.mean, 2.0);
        printf("%s: inked %zu far %zu mean %.3f\n", c.name, d.inked, d.far, d.mean);
    }
}

}  // namespace
