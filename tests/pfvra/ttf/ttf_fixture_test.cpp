// Small fonts built by fontTools for every table format the driver reads: character maps of each
// format and platform with their code-page recodings (against Python's codecs), composites of
// every placement (against FreeType), kerning, vertical forms and metrics, fonts that need their
// instructions, and collections.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/path.h"
#include "tests/pfvra/ttf/ttf_support.h"

namespace {

class ttf_fixture_test : public pf_fs_test {
protected:
    void SetUp() override
    {
        pf_fs_test::SetUp();
        if (ttf_fixture_dir().empty())
            GTEST_SKIP() << "no python with fontTools";
    }
    std::string bytes(const std::string &file) { return ttf_file_bytes(ttf_fixture_dir() + "/" + file); }
    // Opens a fixture (the test fails when it does not open).
    void open(ttf_opened &t, const std::string &file, const std::string &name = "")
    {
        ASSERT_EQ(t.open(bytes(file), name.empty() ? file : name), 0) << file << ": " << err_code();
    }
};

// The code table as the font handler reads it: the first entry of a code wins.
std::map<int, int> code_map(const fh_font *h)
{
    std::map<int, int> m;
    for (i32 i = 0; i < h->codes->used; i++)
        m.emplace(h->codes->entries[i].code, h->codes->entries[i].slot);
    return m;
}

TEST_F(ttf_fixture_test, CharacterMapsRecodeAsPythonCodecsSay)
{
    std::map<std::string, std::map<int, int>> expected;
    std::istringstream in(ttf_fixture_expectations());
    for (std::string kind, file; in >> kind >> file;) {
        int code, glyph;
        in >> code >> glyph;
        expected[file][code] = glyph;
    }
    ASSERT_EQ(expected.size(), 11u);
    for (const auto &e : expected) {
        ttf_opened t;
        open(t, e.first);
        std::map<int, int> ours = code_map(t.head());
        for (const auto &c : e.second)
            EXPECT_EQ(ours.count(c.first) ? ours[c.first] : -1, c.second) << e.first << " U+" << std::hex << c.first;
        EXPECT_EQ(t.head()->extra, 0);
    }
}

TEST_F(ttf_fixture_test, SymbolAndMacintoshSymbolFonts)
{
    ttf_opened t;
    open(t, "cmap_symbol.ttf");
    std::map<int, int> m = code_map(t.head());
    // Glyph of byte b: b - 0x20 + 1.  The low byte, the font's own code and what code page 1252
    // makes of the byte all answer.
    EXPECT_EQ(m[0x41], 0x22);
    EXPECT_EQ(m[0xF041], 0x22);
    EXPECT_EQ(m[0x20AC], 0x80 - 0x20 + 1);
    EXPECT_EQ(m[0x80], 0x80 - 0x20 + 1);
    EXPECT_EQ(m[0x2122], 0x99 - 0x20 + 1);
    EXPECT_EQ(t.head()->extra, 1);

    // A Macintosh Roman map of a font whose full name is "Symbol" is read as the Symbol encoding.
    open(t, "cmap_mac_symbol.ttf");
    m = code_map(t.head());
    EXPECT_EQ(m[0x0391], 0x41 - 0x20 + 1);   // Alpha
    EXPECT_EQ(m[0x03B1], 0x61 - 0x20 + 1);   // alpha
    EXPECT_EQ(m.count(0x41), 0u);
    EXPECT_EQ(t.head()->extra, 0);

    // Format 0 on the Macintosh platform comes before format 6 on the Microsoft one.
    open(t, "cmap_preference.ttf");
    m = code_map(t.head());
    EXPECT_EQ(m[0x41], 2);
}

TEST_F(ttf_fixture_test, CompositesOfEveryPlacementEqualFreeType)
{
    std::string file = ttf_fixture_dir() + "/base.ttf";
    ttf_opened t;
    open(t, "base.ttf");
    FT_Face face;
    ASSERT_EQ(FT_New_Face(ttf_freetype(), file.c_str(), 0, &face), 0);
    ASSERT_EQ(t.font()->num_glyphs, 12);
    // Transformed components are rounded to whole units in FreeType's unscaled reading, so each
    // glyph is compared in font units where that does not apply and at a large size always.
    for (int g = 0; g < 12; g++) {
        if (g < 5 || g == 8 || g == 9 || g == 10) {
            EXPECT_EQ(ttf_compare_points(t.font(), face, g), "") << "glyph " << g;
        }
        EXPECT_EQ(ttf_compare_points(t.font(), face, g, 2000), "") << "glyph " << g;
    }
    FT_Done_Face(face);
}

TEST_F(ttf_fixture_test, KerningOfBothFormatsAndDirections)
{
    const f64 m[4] = {20, 2, -3, 18};
    struct pair {
        const char *file;
        int left, right, horizontal;
        double value;   // font units
    } pairs[] = {
        {"kern_f0.ttf", 1, 2, 1, -50},   {"kern_f0.ttf", 2, 3, 1, 25},    {"kern_f0.ttf", 3, 1, 1, -7},
        {"kern_f0.ttf", 8, 8, 1, 12},    {"kern_f0.ttf", 1, 3, 1, 0},     {"kern_f0.ttf", 2, 1, 1, 0},
        {"kern_f0.ttf", 1, 2, 0, -30},   {"kern_f0.ttf", 2, 3, 0, 0},     {"kern_vertical_only.ttf", 1, 2, 1, 0},
        {"kern_vertical_only.ttf", 1, 2, 0, -40},
        // Left classes of glyphs 2-4: 0, 1, 0; right classes of glyphs 5-7: 1, 0, 2.
        {"kern_f2.ttf", 2, 5, 1, -10},   {"kern_f2.ttf", 3, 5, 1, -40},   {"kern_f2.ttf", 4, 7, 1, 20},
        {"kern_f2.ttf", 3, 6, 1, 30},    {"kern_f2.ttf", 1, 5, 1, 0},     {"kern_f2.ttf", 2, 8, 1, 0},
        {"kern_f2.ttf", 2, 5, 0, 0},
    };
    for (const pair &p : pairs) {
        ttf_opened t;
        open(t, p.file);
        f32 dx = 1, dy = 1;
        ASSERT_EQ(t.head()->ops->kern(&dx, &dy, t.head(), p.left, p.right, m, p.horizontal), 1);
        double k = p.value / 1000;
        EXPECT_FLOAT_EQ(dx, (f32)(p.horizontal ? k * m[0] : -k * m[2])) << p.file << " " << p.left << "," << p.right;
        EXPECT_FLOAT_EQ(dy, (f32)(p.horizontal ? k * m[1] : -k * m[3])) << p.file << " " << p.left << "," << p.right;
    }
}

TEST_F(ttf_fixture_test, VerticalFormsFromEachSource)
{
    // Glyphs: 1 a, 2 a.vert, 3 b, 4 b.vert, 5 c, 6 c.vert.
    struct forms {
        const char *file;
        int a, b, c;
    } cases[] = {{"vert_gsub.ttf", 2, 4, 5}, {"vert_gsub_range.ttf", 2, 4, 6}, {"vert_mort.ttf", 2, 4, 5},
                 {"base.ttf", 1, 3, 5}};
    for (const forms &f : cases) {
        ttf_opened t;
        open(t, f.file);
        EXPECT_EQ(ttf_substitute(t.font(), 1, 0), f.a) << f.file;
        EXPECT_EQ(ttf_substitute(t.font(), 3, 0), f.b) << f.file;
        EXPECT_EQ(ttf_substitute(t.font(), 5, 0), f.c) << f.file;
        EXPECT_EQ(ttf_substitute(t.font(), 0, 0), 0) << f.file;
        for (int g = 0; g < 7 && g < t.font()->num_glyphs; g++)
            EXPECT_EQ(ttf_substitute(t.font(), g, 1), g) << f.file;
    }
}

// Vertical writing measures and draws the vertical form with its origin at (advance width / 2,
// yMax + top side bearing) in font units.
TEST_F(ttf_fixture_test, VerticalMetricsAndOrigin)
{
    ttf_opened t;
    open(t, "vert_gsub.ttf");
    ttf_font *f = t.font();
    fh_font *h = t.head();
    const f64 m[4] = {40, 0, 0, 40};
    const f32 request[3] = {0, 11.8f, 0};
    i32 *raw = h->ops->raw_metrics(h, &f->glyph_offsets[1], 0);   // measured as glyph 2
    ASSERT_NE(raw, nullptr);
    i32 aw = f->advance_widths[2], ah = f->advance_heights[2], tsb = f->top_side_bearings[2];
    EXPECT_EQ(raw[0], aw);
    EXPECT_EQ(raw[1], ah);
    EXPECT_EQ(raw[2], tsb);
    EXPECT_EQ(raw[1], 900 + 5 * 2);
    i32 y_max = raw[6];
    lib_free(raw);

    f32 out[6];
    path *outline = nullptr;
    i32 mode = 0;
    ASSERT_EQ(h->ops->char_metrics(out, &outline, &mode, h, &f->glyph_offsets[1], m, 0, request), 1);
    path_release(outline);
    EXPECT_FLOAT_EQ(out[0], 0);
    EXPECT_FLOAT_EQ(out[1], (f32)(-ah / 1000.0 * 40));
    // The box's top is the origin's height above the glyph, the top side bearing, or where the
    // measured (hinted) outline reaches, less than a pixel away.
    EXPECT_GE(out[5], -tsb / 1000.0 * 40 - 1e-4);
    EXPECT_LT(out[5], -tsb / 1000.0 * 40 + 1);

    // The unhinted outline is the horizontal one moved by the origin.
    path *v = h->ops->glyph_path(h, &f->glyph_offsets[2], m, 0, request, 1);
    path *hz = h->ops->glyph_path(h, &f->glyph_offsets[2], m, 1, request, 1);
    ASSERT_TRUE(v && hz);
    path_box bv, bh;
    path_bbox(v, &bv);
    path_bbox(hz, &bh);
    EXPECT_NEAR(bh.x0 - bv.x0, aw / 2.0 / 1000 * 40, 1e-4);
    EXPECT_NEAR(bh.y1 - bv.y1, (y_max + tsb) / 1000.0 * 40, 1e-4);
    path_release(v);
    path_release(hz);
}

TEST_F(ttf_fixture_test, FontsThatNeedTheirInstructions)
{
    struct tricky {
        const char *file;
        int tricky;
    } cases[] = {{"tricky_vendor.ttf", 1}, {"tricky_family.ttf", 1}, {"no_os2.ttf", 0}, {"base.ttf", 0}};
    for (const tricky &c : cases) {
        ttf_opened t;
        open(t, c.file);
        EXPECT_EQ(t.font()->tricky, c.tricky) << c.file;
    }
    // Without "OS/2" the Windows ascent and descent are the horizontal header's.
    ttf_opened t;
    open(t, "no_os2.ttf");
    font_description d;
    ASSERT_EQ(t.head()->ops->info(t.head(), &d), 1);
    EXPECT_EQ(d.win_ascent, 800);
    EXPECT_EQ(d.win_descent, 200);
    EXPECT_EQ(d.strikeout_pos, 0);
    for (u8 b : d.panose)
        EXPECT_EQ(b, 0);
}

TEST_F(ttf_fixture_test, CollectionsTakeTheLastFontOrTheFamilyAsked)
{
    // Alpha's square is 200 units wide, Beta's 400.
    struct pick {
        const char *name;
        int width;
    } cases[] = {{"pair.ttc", 400},
                 {"[font]Alpha Regular", 200},
                 {"[font]@Alpha Regular", 200},
                 {"[font]family = Beta Regular;weight=700", 400},
                 {"[font]family=Alpha Regular;italic=1", 200},
                 {"[font]Gamma", 400}};
    for (const pick &p : cases) {
        ttf_opened t;
        open(t, "pair.ttc", p.name);
        i32 *raw = t.head()->ops->raw_metrics(t.head(), &t.font()->glyph_offsets[1], 1);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw[4] - raw[3], p.width) << p.name;
        lib_free(raw);
    }
}

}  // namespace
