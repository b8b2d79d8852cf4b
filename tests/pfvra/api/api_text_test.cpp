// Small text through PF_render into "memory_image": the device's resolutions reach the glyph
// lookups when it opens, and text laid out in device pixels is drawn from cached bitmaps (plain)
// or alpha maps (antialiased), compared with FreeType's rendering of the same glyphs of the same
// font file: its classic hinting interpreter in monochrome, its unhinted grey rendering.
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

#include "pfvra/api/api.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/pri/pri.h"
#include "tests/support/pf_library.h"

namespace {

const char *const font_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const i32 W = 200, H = 32;

class api_text : public pf_library_test {
protected:
    std::vector<u8> pixels = std::vector<u8>((size_t)W * H * 4, 0x5a);
    typeface_list *font = nullptr;
    FT_Library ft = nullptr;
    FT_Face face = nullptr;
    void SetUp() override
    {
        pf_library_test::SetUp();
        std::ifstream f(font_file, std::ios::binary);
        std::ostringstream bytes;
        bytes << f.rdbuf();
        if (bytes.str().empty()) GTEST_SKIP() << "no " << font_file;
        machine().write("C:\\FONTS\\DV.TTF", bytes.str());
        ASSERT_EQ(fh_load_font("C:\\FONTS\\DV.TTF", rip.general_chain, nullptr, &font), 1) << err_code();
        FT_Init_FreeType(&ft);
        FT_UInt v = 35;
        FT_Property_Set(ft, "truetype", "interpreter-version", &v);
        ASSERT_EQ(FT_New_Face(ft, font_file, 0, &face), 0);
    }
    void TearDown() override
    {
        PF_close_device();
        if (font) fh_typeface_list_release(font);
        if (face) FT_Done_Face(face);
        if (ft) FT_Done_FreeType(ft);
        pf_library_test::TearDown();
    }
    // A memory image of RGB bytes and an opacity sample at 8 pixels per millimetre.
    int open_image(int antialias)
    {
        static memory_image_desc d;
        d = {W, H, 8, 8, 3, 8, W * 4, 1, "RGB", pixels.data()};
        if (!PF_set_dev_param("antialias", nullptr, antialias) || !PF_set_dev_param("antialias_samples", nullptr, 4))
            return 0;
        return PF_set_render_color_space("RGB") && PF_device("memory_image", &d, 0, 0, W / 8.0, H / 8.0);
    }
    // The text in device pixels from (x, y), upright, looked up with no request of its own.
    text_object *lay(const std::string &s, f64 size, f64 x, f64 y)
    {
        std::vector<text_char> cs;
        for (char c : s) cs.push_back({(u8)c, 0});
        f64 ctm[4] = {1, 0, 0, -1}, fm[4] = {size, 0, 0, size}, point[2] = {x, y};
        text_layout_args a{};
        a.font = font, a.matrix = ctm, a.font_matrix = fm;
        return text_layout((i32)cs.size(), cs.data(), &a, point);
    }
    // FreeType's coverage of the characters (entries in x order) at their origins.
    std::vector<int> oracle(const text_object *t, const std::string &s, int size, bool mono)
    {
        std::vector<const text_entry *> es;
        for (i32 i = 0; i < t->count; i++) es.push_back(&t->entries[i]);
        std::stable_sort(es.begin(), es.end(), [](auto a, auto b) { return a->x < b->x; });
        std::vector<int> cover((size_t)W * H, 0);
        FT_Set_Pixel_Sizes(face, 0, (FT_UInt)size);
        for (size_t i = 0; i < es.size(); i++) {
            FT_Int32 flags = FT_LOAD_RENDER | FT_LOAD_NO_BITMAP | FT_LOAD_NO_AUTOHINT;
            flags |= mono ? FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME : FT_LOAD_NO_HINTING;
            EXPECT_EQ(FT_Load_Char(face, (FT_ULong)(u8)s[i], flags), 0);
            const FT_GlyphSlot g = face->glyph;
            i32 ox = (i32)std::trunc(es[i]->x) + g->bitmap_left, oy = (i32)std::trunc(es[i]->y) - g->bitmap_top;
            for (u32 y = 0; y < g->bitmap.rows; y++)
                for (u32 x = 0; x < g->bitmap.width; x++) {
                    i32 px = ox + (i32)x, py = oy + (i32)y;
                    if (px < 0 || py < 0 || px >= W || py >= H) continue;
                    const u8 *row = g->bitmap.buffer + (ptrdiff_t)y * g->bitmap.pitch;
                    int v = mono ? ((row[x >> 3] >> (7 - (x & 7))) & 1) * 255 : row[x];
                    int &c = cover[(size_t)py * W + px];
                    c = std::min(255, c + v);
                }
        }
        return cover;
    }
};

// The device's resolutions and dot gain are the glyph lookups' from the moment it opens; black
// text then draws its glyphs' coverage into the opacity sample, FreeType's but for a few pixels.
TEST_F(api_text, small_text_matches_freetype)
{
    const std::string s = "Hamburgefonts 0123";
    for (int aa = 0; aa < 2; aa++) {
        SCOPED_TRACE(aa);
        ASSERT_EQ(open_image(aa), 1) << err_code();
        EXPECT_EQ(fh_resolution()[0], 8.0f);
        EXPECT_EQ(fh_resolution()[1], 8.0f);
        std::fill(pixels.begin(), pixels.end(), 0x5a);
        const int size = aa ? 13 : 14;
        text_object *t = lay(s, size, 3, 24);
        ASSERT_NE(t, nullptr) << err_code();
        EXPECT_EQ(t->entries[0].glyph->request[0], 8.0f);   // looked up at the device's resolution
        std::vector<int> want = oracle(t, s, size, !aa);
        ASSERT_EQ(PF_gc_color_flat(0, 0, 0), 1);
        ASSERT_EQ(PF_gc_opacity_flat(1), 1);
        ASSERT_EQ(PF_gc_set_antialiasing(aa), 1);
        ASSERT_EQ(PF_render(gob_handle_new(GOB_TEXT, t)), 1) << err_code();
        size_t inked = 0, far = 0;
        double mean = 0;
        for (size_t i = 0; i < (size_t)W * H; i++) {
            int e = std::abs((int)pixels[4 * i + 3] - want[i]);
            mean += e;
            far += e > 40;
            inked += want[i] > 40;
        }
        mean /= (double)W * H;
        EXPECT_GT(inked, (size_t)W * H / 40);
        EXPECT_LT(far, inked / 25) << "mean " << mean;
        EXPECT_LT(mean, aa ? 2.0 : 1.0);
        ASSERT_EQ(PF_close_device(), 1);
    }
}

}  // namespace
