// The exported calls of fonts, texts and string encodings: a table of calls with good and bad
// arguments and the codes they leave, the conversions' room and NUL rules, character queries
// against FreeType's reading of the same font file, a text laid out and rendered through the
// exports into a memory image compared with FreeType's rendering, and every allocation failing
// in turn.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_font.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_driver.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/fh/gfnt_fixture.h"
#include "tests/support/pf_fail_each.h"
#include "tests/support/pf_library.h"

namespace {

// Read from the host twice: SetUp copies its bytes to the library's test machine, and FreeType
// opens the file itself. Both sides must read the same file for the comparison to mean anything.
const char *const dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char *const tt_name = "C:\\FONTS\\DV.TTF";
const char *const native_name = "C:\\FONTS\\N.GFN";

class api_font : public pf_library_test {
protected:
    // Empty when the host does not have the font; the FreeType comparison then skips itself, while
    // the other tests use the native font or none.
    std::string tt_bytes;
    void SetUp() override
    {
        pf_library_test::SetUp();
        std::ifstream f(dejavu, std::ios::binary);
        std::ostringstream bytes;
        bytes << f.rdbuf();
        tt_bytes = bytes.str();
        if (!tt_bytes.empty())
            machine().write(tt_name, tt_bytes);
        // The native font is made in memory by the fixture, so loading it does not depend on what
        // the host has installed.
        machine().write(native_name, gfnt_test_font().text());
    }
    void TearDown() override
    {
        // The answer is not checked, because some tests have already closed their device and
        // others never open one. It must run before the base class takes the library down.
        PF_close_device();
        pf_library_test::TearDown();
    }
};

// Seven x,y pairs for two cubic curves: a start point and three more for each curve, 1 + 2 * 3 =
// 7. The last pair repeats the first, so the outline is closed.
const double square[] = {0, 0, 0, 0.5, 0.5, 0.5, 1, 0, 1, 0.5, 0.5, 0.5, 0, 0};
const double *const components[] = {square};
// One count for each entry of components, so the two arrays must be kept the same length.
const int curves[] = {2};

// Each call with its arguments: what it answers and the code it leaves (0: none).
TEST_F(api_font, calls_answer_and_refuse_as_documented)
{
    // An empty font built in memory with fill rule 1, to which characters can be added; the loaded
    // native font below refuses them. The table uses both, so a failure here ends the test.
    typeface_list *made = PF_make_font(1, nullptr);
    ASSERT_NE(made, nullptr);
    typeface_list *native = PF_load_font(native_name, nullptr);
    ASSERT_NE(native, nullptr) << err_code();
    // Two sets of metrics: all zero, with neither direction switched on, which is refused, and
    // vertical alone, which is enough.
    pf_char_data none{}, vertical_only{};
    vertical_only.vertical = 1;
    vertical_only.vert_set_dx = 1, vertical_only.vert_set_dy = -1;
    // 36 words are 144 bytes, the size of the record PF_font_info fills. The 80 raw bytes are its
    // tail, from byte 64 to byte 144.
    i32 info[36] = {};
    u8 raw[80];
    double dx, dy;
    // The rows run in order and share the two fonts, so their order matters: "add vertical only"
    // puts in code 65, which "next after -1" then finds, and the refused add of 66 is what leaves
    // nothing for "delete absent" to delete.
    struct call {
        const char *what;
        // Answers of different types are brought to one long: a pointer becomes whether it is not
        // null, and a string becomes strcmp's result, 0 when equal.
        std::function<long()> run;
        long answer;
        int code;
    } calls[] = {
        {"string encoding 0", [] { return (long)(PF_string_encoding(0) != nullptr); }, 0, 0},
        {"string encoding 35", [] { return (long)(PF_string_encoding(35) != nullptr); }, 0, 0},
        {"string encoding 31", [] { return (long)strcmp(PF_string_encoding(31), "Euc"); }, 0, 0},
        {"local encoding", [] { return (long)PF_local_encoding(); }, 4, 0},
        {"local encoding name", [] { return (long)strcmp(PF_string_local_encoding(), "win_1252"); }, 0, 0},
        {"load null", [] { return (long)(PF_load_font(nullptr, nullptr) != nullptr); }, 0, ERR_API_BAD_ARGUMENT},
        {"load missing", [] { return (long)(PF_load_font("C:\\FONTS\\NONE.TTF", nullptr) != nullptr); }, 0,
         601019},
        {"make rule 3", [] { return (long)(PF_make_font(3, nullptr) != nullptr); }, 0, ERR_API_BAD_ARGUMENT},
        {"fill rule", [&] { return (long)PF_font_fill_rule(made); }, 1, 0},
        {"add without metrics",
         [&] { return (long)PF_add_char_to_font(made, 65, 1, curves, components, &none); }, 0, ERR_API_CHAR_DATA},
        {"add null metrics", [&] { return (long)PF_add_char_to_font(made, 65, 1, curves, components, nullptr); }, 0,
         ERR_API_CHAR_DATA},
        {"add vertical only",
         [&] { return (long)PF_add_char_to_font(made, 65, 1, curves, components, &vertical_only); }, 1, 0},
        {"add negative components",
         [&] { return (long)PF_add_char_to_font(made, 66, -1, curves, components, &vertical_only); }, 0,
         ERR_API_BAD_ARGUMENT},
        {"add to native", [&] { return (long)PF_add_char_to_font(native, 65, 1, curves, components, &vertical_only); },
         0, ERR_FH_NOT_PATCHABLE},
        {"next after -1", [&] { return (long)PF_next_char(made, -1); }, 65, 0},
        {"next beyond codes", [&] { return (long)PF_next_char(made, 70000); }, 0, ERR_FH_BAD_CODE},
        {"delete absent", [&] { return (long)PF_delete_char_from_font(made, 66); }, 0, ERR_FH_NOTHING_TO_DELETE},
        {"info", [&] { return (long)PF_font_info(native, info); }, 1, 0},
        {"info null record", [&] { return (long)PF_font_info(native, nullptr); }, 0, ERR_API_BAD_ARGUMENT},
        {"raw info", [&] { return (long)PF_raw_font_info(native, raw); }, 1, 0},
        {"std font 12", [] { return (long)(PF_get_std_font(12) != nullptr); }, 0, ERR_API_BAD_ARGUMENT},
        {"char metrics without device", [&] { return (long)PF_char_metrics(65, &dx, &dy); }, 0, ERR_API_NO_DEVICE},
        {"text without point", [] { return (long)(PF_text("a", nullptr, 0, 0, 0) != nullptr); }, 0,
         ERR_API_NO_POINT},
        {"text path of a path",
         [] {
             gob *g = gob_handle_new(GOB_PATH, path_new(0));
             // Reduced to a yes or no while the path's handle is still held; the handle is
             // released on this side whatever the call answers.
             long r = PF_text_path(g) != nullptr;
             gob_handle_release(g);
             return r;
         },
         0, ERR_API_NOT_TEXT},
        {"utf without size", [] { return (long)PF_to_utf(3, "abc", 4, nullptr, nullptr); }, 0, ERR_API_BAD_ARGUMENT},
        {"utf encoding 40",
         [] {
             // The size and the output are valid here, so the encoding number 40 is the only thing
             // left to refuse.
             int n = 8;
             char out[8];
             return (long)PF_to_utf(3, "abc", 40, &n, out);
         },
         0, ERR_API_BAD_ARGUMENT},
    };
    for (call &c : calls) {
        SCOPED_TRACE(c.what);
        // Without this, a row that expects 0 could read the code left by the row before it.
        err_clear();
        EXPECT_EQ(c.run(), c.answer);
        EXPECT_EQ(err_code(), c.code);
    }
    err_clear();
    // Looks at the record filled by the "info" row, which begins with the font's name as a
    // NUL-terminated string.
    EXPECT_STREQ((const char *)info, "Quintrel");
    EXPECT_EQ(memcmp(raw, (const u8 *)info + 64, 80), 0);
    // Code 65 is there only because the table added it.
    EXPECT_EQ(PF_delete_char_from_font(made, 65), 1);
    PF_close_font(made);
    PF_close_font(native);
    // Closing a null font must do no harm; the allocation test relies on this when its fonts were
    // never made.
    PF_close_font(nullptr);
}

TEST_F(api_font, conversions_keep_their_room_and_nul_rules)
{
    char out[16];
    memset(out, 'x', sizeof out);
    // The size goes in as the room in out and comes back as the length without the NUL. With room
    // for exactly three bytes the text is complete, and the fourth byte keeps its 'x'.
    int size = 3;
    ASSERT_EQ(PF_to_utf(3, "abc", 4, &size, out), 1);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(std::string(out, 4), "abcx");   // no room for the NUL
    size = 4;
    // Here the length is -1, so the text is taken up to its NUL, and the order of the arguments
    // differs from PF_to_utf. Room for 4 lets the NUL in, yet the size still comes back as 3.
    ASSERT_EQ(PF_utf("abc", -1, out, &size, 4), 1);
    EXPECT_EQ(size, 3);
    EXPECT_STREQ(out, "abc");
    // Windows 1252 0x80 is the euro sign: three bytes of UTF-8, counted without output.
    size = 100;
    // With a null output the size is only an answer: the 100 set before the call is replaced by
    // the length needed.
    ASSERT_EQ(PF_to_utf(1, "\x80", 4, &size, nullptr), 1);
    EXPECT_EQ(size, 3);
    memset(out, 'x', sizeof out);
    // A null size sets no limit, so out must be large enough for the text and its NUL.
    ASSERT_EQ(PF_from_utf(3, "abc", 4, nullptr, out), 1);
    EXPECT_STREQ(out, "abc");
    size = 10;
    // In this direction the size that comes back counts the NUL, unlike PF_to_utf, which answers 3
    // for the three letters of "abc".
    ASSERT_EQ(PF_from_utf(-1, "\xe2\x82\xac!", 4, &size, out), 1);
    EXPECT_EQ(size, 3);   // two bytes and room for the NUL
    EXPECT_STREQ(out, "\x80!");
    u16 units[8];
    // Zero room does not matter while there is no output: the call only counts the units.
    size = 0;
    ASSERT_EQ(PF_unicode_from_utf(-1, "\xe2\x82\xac\xf0\x9f\x98\x80", &size, nullptr), 1);
    EXPECT_EQ(size, 3);   // the euro sign and a surrogate pair
    size = 8;
    ASSERT_EQ(PF_unicode_from_utf(-1, "\xe2\x82\xac\xf0\x9f\x98\x80", &size, units), 1);
    // The second character is U+1F600. Less 0x10000 it leaves 0xF600, whose upper ten bits 0x3D
    // give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
    EXPECT_EQ(std::vector<u16>(units, units + 3), (std::vector<u16>{0x20AC, 0xD83D, 0xDE00}));
    size = 16;
    memset(out, 'x', sizeof out);
    ASSERT_EQ(PF_utf_from_unicode(3, units, &size, out), 1);
    // Back to UTF-8, the surrogate pair must join into one character of four bytes: 3 + 4 = 7
    // bytes in all. The comparison takes its length from size and so needs no NUL.
    EXPECT_EQ(std::string(out, (size_t)size), "\xe2\x82\xac\xf0\x9f\x98\x80");
}

// Pixels. At 8 pixels per millimetre the page is 30 by 5 millimetres.
const i32 W = 240, H = 40;

// Character queries and a text through the exports, against FreeType's reading and rendering of
// the same file (unhinted grey).
TEST_F(api_font, text_through_the_exports_matches_freetype)
{
    if (tt_bytes.empty())
        GTEST_SKIP() << "no " << dejavu;
    FT_Library ft;
    FT_Face face;
    ASSERT_EQ(FT_Init_FreeType(&ft), 0);
    ASSERT_EQ(FT_New_Face(ft, dejavu, 0, &face), 0);
    typeface_list *font = PF_load_font(tt_name, nullptr);
    ASSERT_NE(font, nullptr) << err_code();
    std::vector<u8> pixels((size_t)W * H * 4, 0);
    // Four bytes per pixel with alpha 1: the fourth byte is the opacity, which the comparison
    // below reads as coverage.
    memory_image_desc d = {W, H, 8, 8, 3, 8, W * 4, 1, "RGB", pixels.data()};
    // Parameters belong to the next open, so both are set before PF_device.
    ASSERT_EQ(PF_set_dev_param("antialias", nullptr, 1), 1);
    ASSERT_EQ(PF_set_dev_param("antialias_samples", nullptr, 4), 1);
    ASSERT_EQ(PF_set_render_color_space("RGB"), 1);
    ASSERT_EQ(PF_device("memory_image", &d, 0, 0, W / 8.0, H / 8.0), 1) << err_code();
    ASSERT_EQ(PF_gc_font(font, 10), 1);
    FT_Fixed advance = 0;
    // Unscaled, so the advance is in font units, to be multiplied by the size and divided by the
    // units per em.
    ASSERT_EQ(FT_Get_Advance(face, FT_Get_Char_Index(face, 'H'), FT_LOAD_NO_SCALE, &advance), 0);
    // dy starts at 1 so that the zero expected below must have been written by the call.
    double dx = 0, dy = 1;
    ASSERT_EQ(PF_char_metrics('H', &dx, &dy), 1) << err_code();
    EXPECT_NEAR(dx, 10.0 * advance / face->units_per_EM, 1e-4);
    EXPECT_NEAR(dy, 0, 1e-9);
    i32 raw[7];
    ASSERT_EQ(PF_raw_char_metrics('H', raw), 1);
    EXPECT_EQ(raw[0], advance);
    FT_Vector k{};
    FT_Get_Kerning(face, FT_Get_Char_Index(face, 'A'), FT_Get_Char_Index(face, 'V'), FT_KERNING_UNSCALED, &k);
    ASSERT_EQ(PF_kerning_adjustment('A', 'V', &dx, &dy), 1);
    EXPECT_NEAR(dx, 10.0 * k.x / face->units_per_EM, 1e-3);
    // Character codes end at 65535, so 70000 is refused before the font is asked.
    EXPECT_EQ(PF_char_metrics(70000, &dx, &dy), 0);
    EXPECT_EQ(err_code(), ERR_FH_BAD_CODE);
    err_clear();
    u8 info[144];
    ASSERT_EQ(PF_font_info(font, info), 1);
    EXPECT_STREQ((const char *)info, "TrueType");
    // Byte 116 of the record holds the units per em as a 32-bit integer.
    EXPECT_EQ(*(const i32 *)(info + 116), face->units_per_EM);

    // 13 pixels an em; the text's glyph origins are taken from its handle.
    ASSERT_EQ(PF_gc_font(font, 13 / 8.0), 1);
    ASSERT_EQ(PF_gc_color_flat(0, 0, 0), 1);
    ASSERT_EQ(PF_gc_set_antialiasing(1), 1);
    // At 8 pixels per millimetre with y upwards, the baseline starts at pixel column 8, 12 pixels
    // above the bottom edge, which leaves room for descenders.
    ASSERT_EQ(PF_move(1, 1.5), 1);
    const std::string s = "Hamburgefonts 0123";
    gob *t = PF_text(s.c_str(), nullptr, 0, 0, 4);
    ASSERT_NE(t, nullptr) << err_code();
    ASSERT_EQ(t->kind, (u32)GOB_TEXT);
    float cx, cy;
    ASSERT_EQ(PF_current_point(&cx, &cy), 1);
    EXPECT_GT(cx, 10);   // moved to the end of the text (millimetres)
    // The outline is an object of its own with its own handle; the text stays whole and is
    // rendered further down.
    gob *outline = PF_text_path(t);
    ASSERT_NE(outline, nullptr) << err_code();
    EXPECT_EQ(outline->kind, (u32)GOB_PATH);
    gob_handle_release(outline);
    // The cast holds because the kind was checked above. The entries are read before rendering, to
    // place FreeType's glyphs where the library placed its own.
    const text_object *to = (const text_object *)t->body;
    std::vector<int> want((size_t)W * H, 0);
    // The same size as the library's font: 13 / 8 millimetres at 8 pixels per millimetre are 13
    // pixels per em.
    FT_Set_Pixel_Sizes(face, 0, 13);
    // One entry for each byte of the string, so entry i goes with character i in the loop.
    ASSERT_EQ((size_t)to->count, s.size());
    for (i32 i = 0; i < to->count; i++) {
        ASSERT_EQ(FT_Load_Char(face, (FT_ULong)(u8)s[(size_t)i], FT_LOAD_RENDER | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING), 0);
        const FT_GlyphSlot g = face->glyph;
        // The origin is cut to whole pixels before the bitmap's offsets are added. bitmap_top
        // counts upwards from the baseline while image rows count downwards, so it is subtracted.
        i32 ox = (i32)std::trunc(to->entries[i].x) + g->bitmap_left, oy = (i32)std::trunc(to->entries[i].y) - g->bitmap_top;
        for (u32 y = 0; y < g->bitmap.rows; y++)
            for (u32 x = 0; x < g->bitmap.width; x++) {
                i32 px = ox + (i32)x, py = oy + (i32)y;
                if (px >= 0 && py >= 0 && px < W && py < H) {
                    int &c = want[(size_t)py * W + px];
                    // Where neighbouring glyphs share a pixel their coverages add up, held at 255.
                    // The row step is FreeType's pitch, which may be wider than the bitmap.
                    c = std::min(255, c + g->bitmap.buffer[(ptrdiff_t)y * g->bitmap.pitch + x]);
                }
            }
    }
    ASSERT_EQ(PF_render(t), 1) << err_code();
    size_t inked = 0, far = 0;
    double mean = 0;
    for (size_t i = 0; i < want.size(); i++) {
        // The text is black, so the colour bytes could not tell ink from an empty pixel; only the
        // opacity is compared.
        int e = std::abs((int)pixels[4 * i + 3] - want[i]);
        mean += e, far += e > 40, inked += want[i] > 40;
    }
    mean /= (double)want.size();
    // At least 240 of the 9600 pixels must carry ink, so that a blank reference cannot match a
    // blank page. Fewer than one in 25 of the inked number may then differ by more than 40 levels,
    // which leaves room for the two rasterisers' different sampling at the edges.
    EXPECT_GT(inked, (size_t)W * H / 40);
    EXPECT_LT(far, inked / 25) << "mean " << mean;
    EXPECT_LT(mean, 2.0);
    ASSERT_EQ(PF_close_device(), 1);
    PF_close_font(font);
    FT_Done_Face(face);
    FT_Done_FreeType(ft);
}

// Fonts made and loaded, glyphs added, conversions and a text laid out, with each allocation
// failing in turn: out of memory (or the font layer's own codes for what it could not read),
// nothing held afterwards.
TEST_F(api_font, each_allocation_failing_in_turn)
{
    std::vector<u8> pixels(64 * 16 * 4);
    memory_image_desc d = {64, 16, 8, 8, 3, 8, 64 * 4, 1, "RGB", pixels.data()};
    // Opened outside the workload, so the failing allocations fall on the font and text calls and
    // not on the device.
    ASSERT_EQ(PF_device("memory_image", &d, 0, 0, 8, 2), 1) << err_code();
    pf_char_data m{};
    m.horizontal = 1, m.horz_set_dx = 1;
    // Answers 1 only when each step succeeded. After a failure the later steps are skipped, but
    // the releases at the end run on every path, so a failed pass leaves nothing of its own
    // behind.
    auto workload = [&]() {
        int ok = 1;
        typeface_list *made = PF_make_font(0, nullptr);
        ok = made && PF_add_char_to_font(made, 65, 1, curves, components, &m);
        typeface_list *font = made ? PF_load_font(native_name, made) : nullptr;
        ok = ok && font;
        char out[32];
        int size = 32;
        // The size is carried over: "abc" and the euro sign make 6 bytes, and that becomes the
        // room for the second call, enough for "abc" and its NUL.
        ok = ok && PF_to_utf(-1, "abc\x80", 4, &size, out) && PF_from_utf(-1, "abc", 0, &size, out);
        ok = ok && PF_gc_font(font ? font : made, 3) && PF_move(1, 1);
        gob *t = ok ? PF_text("AbA", nullptr, 0, 1, 4) : nullptr;
        ok = ok && t;
        gob_handle_release(t);
        PF_close_font(font);
        PF_close_font(made);
        return ok;
    };
    // One pass without failures comes first; were the workload to fail by itself, the passes below
    // would prove nothing.
    ASSERT_EQ(workload(), 1) << err_code();
    pf_each_allocation_failing(workload, {ERR_NO_MEMORY, ERR_FH_TYPEFACE_MEMORY, ERR_FH_NO_IDENTITY});
    ASSERT_EQ(PF_close_device(), 1);   // the state lets go of its font
    fh_figures f;
    // Read after the device has closed, because the graphics state still held the last font chosen
    // and would have kept a typeface counted.
    fh_get_figures(&f);
    EXPECT_EQ(f.typefaces, 0);
    EXPECT_EQ(f.chars, 0);
}

}  // namespace
