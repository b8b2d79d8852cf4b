// A TrueType font loaded by a script, checked against FreeType reading the same file: the font's
// and characters' metrics in font units, the next defined code, text outlines, and pages of text
// rendered with PF_render into a "memory_image" through the display-list back end against
// FreeType's unhinted grey rendering of the same glyphs at the same origins.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/edil/edil.h"
#include "pfvra/general/err.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/lr/lr.h"
#include "pfvra/pri/pri.h"
#include "pfvra/qel/qel_lang.h"
#include "platform/win32/w32_machine.h"
#include "platform/win32/w32_profile.h"
#include "tests/support/pf_library.h"

namespace {

const char *const font_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

constexpr i32 W = 200, H = 200;  // 50 mm square pages at 4 pixels per millimetre
constexpr f64 SCALE = 4;

std::vector<u8> page_pixels((size_t)W * H * 3);

class text_pixels : public pf_library_test {
protected:
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    void SetUp() override
    {
        pf_library_test::SetUp();
        FT_Init_FreeType(&lib);
        if (FT_New_Face(lib, font_file, 0, &face))
            face = nullptr;
        if (!face)
            GTEST_SKIP() << "no " << font_file;
        static memory_image_desc d;
        d = {W, H, SCALE, SCALE, 3, 8, W * 3, 0, "RGB", page_pixels.data()};
        ASSERT_EQ(PF_set_dev_param("antialias", nullptr, 1), 1);
        ASSERT_EQ(PF_set_dev_param("antialias_samples", nullptr, 4), 1);
        ASSERT_EQ(PF_set_render_color_space("RGB"), 1);
        ASSERT_EQ(PF_device("memory_image", &d, 0, 0, W / SCALE, H / SCALE), 1) << err_code();
        ASSERT_EQ(kvf_interp_start(), 1);
    }
    void TearDown() override
    {
        if (face) {
            FT_Done_Face(face);
            PF_close_device();
        }
        FT_Done_FreeType(lib);
        pf_library_test::TearDown();
    }
    // Runs the page's script over white paper with the font as f; "" on success, else the
    // failure's message.
    static std::string run_page(const std::string &body)
    {
        std::string text = "#!Plenfold\n#[document 0 0 50 50\n#[page\n"
                           "auto paper, f; gs(); gc(1, 1, 1); rect(0, 0, 50, 50); paper = draw(p()); gr();\n"
                           "f = load_font(\"" + std::string(font_file) + "\"); gc_set_antialiasing(1);\n" + body +
                           "\npage = page over paper;\n#]page\n#]document\n";
        std::fill(page_pixels.begin(), page_pixels.end(), 0x5a);
        if (pf_parse_text(text))
            return "";
        return kvf_error_text();
    }
    FT_Outline *unscaled(char c)
    {
        return FT_Load_Char(face, (FT_ULong)(u8)c, FT_LOAD_NO_SCALE) ? nullptr : &face->glyph->outline;
    }
};

std::string num(f64 v)
{
    char b[32];
    snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// The script's figures in font units equal FreeType's reading of the file.
TEST_F(text_pixels, metrics_match_freetype)
{
    std::string checks = "auto r = raw_font_info(f), i = font_info(f); gc_font(f, 8);"
                         "if (i.type != \"TrueType\") fail(\"type \" + i.type);"
                         "if (r.units_per_em != " + std::to_string(face->units_per_EM) + ") fail(\"units\");"
                         "if (abs(i.ascender - " + num((f64)face->ascender / face->units_per_EM) +
                         ") > 0.01) fail(\"ascender\");";
    for (char c : std::string("AgW.")) {
        ASSERT_NE(unscaled(c), nullptr);
        FT_BBox b;
        FT_Outline_Get_CBox(&face->glyph->outline, &b);
        std::string q = std::string("\"") + c + "\"";
        checks += "r = raw_char_metrics(" + q + ");";
        checks += "if (r.advance_width != " + std::to_string(face->glyph->metrics.horiAdvance) + ") fail(\"advance " + c + "\");";
        checks += "if (r.x_min != " + std::to_string(b.xMin) + " || r.x_max != " + std::to_string(b.xMax) +
                  " || r.y_min != " + std::to_string(b.yMin) + " || r.y_max != " + std::to_string(b.yMax) +
                  ") fail(\"box " + c + "\");";
        // At 8 mm per em the advance in millimetres is 8 times its share of the em.
        checks += "if (abs(char_metrics(" + q + ").set_dx - " +
                  num(8.0 * face->glyph->metrics.horiAdvance / face->units_per_EM) + ") > 0.3) fail(\"set " + c + "\");";
    }
    FT_UInt gi;
    for (FT_ULong code : {0x20ul, 0x7Eul, 0x17Ful})
        checks += "if (next_char(f, " + std::to_string(code) + ") != " + std::to_string(FT_Get_Next_Char(face, code, &gi)) +
                  ") fail(\"next\");";
    EXPECT_EQ(run_page(checks), "");
}

// A "[font]" name found among the machine's fonts: the family has no EUDC companion, so that
// load is left out, the font loads and nothing of the failure stays pending.
TEST_F(text_pixels, font_names_load_without_their_companion)
{
    char host[4096];
    ASSERT_EQ(w32_path_to_host("C:\\WINDOWS\\Fonts\\DVS.TTF", host, sizeof host), 1);
    std::filesystem::copy_file(font_file, host, std::filesystem::copy_options::overwrite_existing);
    WriteProfileStringA("Fonts", "Script Face (TrueType)", "DVS.TTF");
    EXPECT_EQ(run_page("auto g = load_font(\"[font]Script Face\"), h = load_font(\"[font]Script Face\", f);"
                       "gc_font(h, 8); if (font_info(g).type != \"TrueType\") fail(\"type\");"
                       "if (raw_char_metrics(\"A\").advance_width != " +
                       std::to_string((FT_Load_Char(face, 'A', FT_LOAD_NO_SCALE), face->glyph->metrics.horiAdvance)) +
                       ") fail(\"advance\");"),
              "");
    EXPECT_EQ(err_code(), 0);
    EXPECT_NE(run_page("load_font(\"[font]No Such Face\");"), "");
}

// Each component of a text's outline passes through FreeType's on-curve points of the glyph,
// scaled to 8 mm per em and placed at the text's origin.
TEST_F(text_pixels, outlines_match_freetype)
{
    for (char c : std::string("OgB")) {
        FT_Outline *o = unscaled(c);
        ASSERT_NE(o, nullptr);
        const f64 s = 8.0 / face->units_per_EM, ox = 10, oy = 20;
        std::string want = "[array";
        for (short k = 0, start = 0; k < o->n_contours; start = o->contours[k++] + 1) {
            want += k ? ", [array" : " [array";
            int n = 0;
            for (short i = start; i <= o->contours[k]; i++)
                if (FT_CURVE_TAG(o->tags[i]) == FT_CURVE_TAG_ON)
                    want += std::string(n++ ? ", " : " ") + num(ox + o->points[i].x * s) + ", " + num(oy + o->points[i].y * s);
            want += "]";
        }
        want += "]";
        // Every on-curve point lies within 0.01 mm of a segment end of the same component.
        std::string script = "auto want = " + want + ", e, i, j, k, hit;"
                             "gc_font(f, 8); m(10, 20); e = edges(text_path(text(\"" + std::string(1, c) + "\")));"
                             "if (nels(e) != nels(want)) fail(sprintf(\"%d components\", nels(e)));"
                             "for (i = 0; i < nels(e); ++i) for (j = 0; j < nels(want[i]); j += 2) {"
                             " hit = 0; for (k = 0; k < nels(e[i].coords); k += 6)"
                             "  if (close(e[i].coords[k], want[i][j], 0.01) && close(e[i].coords[k + 1], want[i][j + 1], 0.01)) hit = 1;"
                             " if (!hit) fail(sprintf(\"component %d point %d\", i, j / 2)); }";
        EXPECT_EQ(run_page("static close(a, b, t) { return abs(a - b) < t; }\n" + script), "") << c;
    }
}

// FreeType's unhinted grey coverage of a character at `px` pixels per em, placed with its origin
// at device pixel (x, y) (y down), added onto cover.
void freetype_glyph(FT_Face face, char c, int px, int x, int y, std::vector<f64> &cover)
{
    FT_Set_Pixel_Sizes(face, 0, (FT_UInt)px);
    if (FT_Load_Char(face, (FT_ULong)(u8)c, FT_LOAD_RENDER | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP))
        return;
    const FT_GlyphSlot s = face->glyph;
    for (u32 r = 0; r < s->bitmap.rows; r++)
        for (u32 k = 0; k < s->bitmap.width; k++) {
            i32 px_x = x + s->bitmap_left + (i32)k, px_y = y - s->bitmap_top + (i32)r;
            if (px_x < 0 || px_y < 0 || px_x >= W || px_y >= H)
                continue;
            f64 &v = cover[(size_t)px_y * W + px_x];
            v = std::min(1.0, v + s->bitmap.buffer[(ptrdiff_t)r * s->bitmap.pitch + k] / 255.0);
        }
}

// Characters drawn one text each at whole-pixel origins, large and small, against FreeType.
TEST_F(text_pixels, pages_of_text_match_freetype)
{
    struct glyph {
        char c;
        f64 size_mm, x_mm, y_mm;
    };
    const glyph glyphs[] = {{'g', 8, 4, 30}, {'W', 8, 14, 30}, {'&', 8, 26, 30}, {'@', 8, 38, 30},
                            {'a', 3, 4, 10}, {'R', 3, 10, 10}, {'%', 3, 16, 10}, {'y', 3, 22, 10}};
    std::string script = "gc(0, 0, 0); auto t = NULL, g;";
    std::vector<f64> cover((size_t)W * H, 0);
    for (const glyph &g : glyphs) {
        script += "gc_font(f, " + num(g.size_mm) + "); m(" + num(g.x_mm) + ", " + num(g.y_mm) + "); g = draw(text(\"" +
                  std::string(1, g.c) + "\")); t = t == NULL ? g : g over t;";
        freetype_glyph(face, g.c, (int)std::lround(g.size_mm * SCALE), (int)std::lround(g.x_mm * SCALE),
                       H - (int)std::lround(g.y_mm * SCALE), cover);
    }
    ASSERT_EQ(run_page(script + "page = t;"), "");
    size_t inked = 0, far = 0;
    f64 mean = 0;
    for (size_t i = 0; i < cover.size(); i++) {
        int want = (int)std::lround(255 * (1 - cover[i]));
        inked += want < 128;
        for (int k = 0; k < 3; k++) {
            int e = std::abs((int)page_pixels[3 * i + k] - want);
            mean += e;
            far += e > 96;
        }
    }
    mean /= (f64)page_pixels.size();
    EXPECT_GT(inked, 800u);
    EXPECT_LT(mean, 0.5);
    EXPECT_LT(far, inked / 100) << "of " << inked << " inked pixels";
}

}  // namespace

namespace {

int captured_commands;
void count_command(const u32 *, void *) { captured_commands++; }

}  // namespace

// Small text whose characters' rows go to the card together gives the page that a command per
// character gives: upright and italic lines (italic and kerned pairs overlap their neighbours),
// a translucent colour over a translucent backdrop, at three sizes, antialiased (alpha maps) and
// not (bitmaps); and it takes far fewer commands.
TEST_F(text_pixels, characters_sent_together_give_the_same_page)
{
    for (int antialiased : {1, 0}) {
        SCOPED_TRACE(antialiased ? "alpha maps" : "bitmaps");
        std::string body =
            "auto t, it = load_font(\"/usr/share/fonts/truetype/dejavu/DejaVuSerif-Italic.ttf\");"
            "gs(); gc(0.2, 0.6, 0.3); go(0.5); rect(0, 20, 50, 25); t = draw(p()); gr();"
            "gc(0.6, 0.1, 0.3); go(0.8); gc_set_antialiasing(" + std::to_string(antialiased) + ");";
        const char *sizes[] = {"1.5", "3", "5"};
        for (int i = 0; i < 3; i++)
            for (const char *face : {"f", "it"})
                body += std::string("gc_font(") + face + ", " + sizes[i] + "); m(1, " +
                        std::to_string(4 + 15 * i + (face[0] == 'i') * 7) +
                        "); t = draw(text(\"AVAWAY Tj ffiffl yjgq WAVE j,f; Lorem ipsum dolor\")) over t;";
        body += "page = t;";
        std::vector<u8> together, alone;
        int commands[2];
        for (int joined : {1, 0}) {
            lr_set_joined_spans(joined);
            captured_commands = 0;
            edil_set_capture(count_command, nullptr);
            EXPECT_EQ(run_page(body), "");
            edil_set_capture(nullptr, nullptr);
            commands[joined] = captured_commands;
            (joined ? together : alone) = page_pixels;
        }
        lr_set_joined_spans(1);
        ASSERT_EQ(together.size(), alone.size());
        size_t differing = 0, inked = 0;
        for (size_t i = 0; i < alone.size(); i++) {
            differing += together[i] != alone[i];
            inked += alone[i] < 200;
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_GT(inked, 3000u);
        EXPECT_LT(commands[1] * 2, commands[0]) << commands[1] << " commands together, " << commands[0] << " alone";
    }
}
