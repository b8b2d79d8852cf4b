// Text: the character and advance statements, font selection and the per-document font
// definitions with their fall-back chains, embedded font files and glyph outlines (checked against
// FreeType's own reading of the font).
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <regex>

#include "tests/plenfol/drv_fixture.h"

namespace {

class Text : public drv_test {
protected:
    FONTOBJ *font = nullptr;
    void TearDown() override
    {
        ddi_font_free(font);
        drv_test::TearDown();
    }
    void begin()
    {
        ASSERT_TRUE(open());
        ASSERT_TRUE(start_doc());
        ASSERT_TRUE(DrvStartPage(so));
    }
    FONTOBJ *make(const char *family, int size, FLONG type = FO_TYPE_TRUETYPE, BYTE pitch = FF_ROMAN)
    {
        ddi_font_free(font);
        float s = (float)size * 16 / 2048;
        XFORML x = {s, 0, 0, s, 0, 0};
        FLONG info = (type & FO_TYPE_TRUETYPE) ? FM_INFO_TECH_TRUETYPE
                                               : FM_INFO_TECH_OUTLINE_NOT_TRUETYPE | FM_INFO_RETURNS_OUTLINES;
        font = ddi_font_new(family, 2048, &x, type, info, pitch, 400, 0, 0);
        return font;
    }
    // The statements of one string at the given positions.
    std::string draw(const std::u16string &text, std::vector<POINTL> pos, FLONG accel = SO_HORIZONTAL,
                     BOOL expect = TRUE)
    {
        uint32_t before = job->dops_len;
        STROBJ *str = ddi_string_new((const WCHAR *)text.data(), (ULONG)text.size(), pos.data(), 0, accel);
        BRUSHOBJ black = {0, nullptr, 0, nullptr};
        EXPECT_EQ(DrvTextOut(so, str, font, nullptr, nullptr, nullptr, &black, nullptr, nullptr, 0x0D0D), expect);
        ddi_string_free(str);
        std::string out(job->dops_len - before, '\0');
        pdrv_stream_read(job->dops, before, out.data(), (uint32_t)out.size());
        return out;
    }
};

TEST_F(Text, WholeSpoolFileWithDownloadedFonts)
{
    expect_golden("text_font.pf", played("devmode color_space_name=RGB\nenable\nstartdoc\nstartpage\nbrush 000000\n"
                                         "font Arial 40 swiss\ntext 100 500 20 \"Hi\"\nexpect 1\n"
                                         "font LOGO.TMP 30\nfontfile 0001000000\ntext 100 600 20 \"Ab\"\nexpect 1\n"
                                         "font Drawn 30 outline simbold\ntext 100 700 20 \"AB\"\nexpect 1\n"
                                         "sendpage\nenddoc\nexpect 1\n"));
}

TEST_F(Text, CharactersAndAdvances)
{
    begin();
    make("Times", 24);
    std::string s = draw(u"Hi", {{100, 200}, {112, 200}});
    EXPECT_NE(s.find("gc_font(fnts[0]);\nfm([struct]);\nfs(24);\n"), std::string::npos) << s;
    EXPECT_NE(s.find("m(100,4058);\ntxt=t([array 72,105], \"12\");\n"), std::string::npos) << s;
    // Same font: no new selection.  A line feed goes as 13.  Diagonal steps in tenths.
    s = draw(u"a\nb", {{0, 0}, {7, 7}, {14, 14}}, 0);
    EXPECT_EQ(s.find("gc_font("), std::string::npos);
    EXPECT_NE(s.find("txt=t([array 97,13,98], \"9.9 9.9\");\n"), std::string::npos) << s;
    // Vertical: the y steps.
    s = draw(u"ab", {{0, 0}, {0, 30}}, SO_VERTICAL);
    EXPECT_NE(s.find("], \"30\");"), std::string::npos) << s;
    // A new size of the same font file: the matrix and the size again, no new font record.
    make("Times", 36);
    font->iTTUniq -= 1, font->iFile -= 1;  // same file numbers as the first
    s = draw(u"x", {{0, 0}});
    EXPECT_EQ(s.find("gc_font("), std::string::npos) << s;
    EXPECT_NE(s.find("fm([struct]);\nfs(36);\n"), std::string::npos) << s;
    // Long strings break their lines, the advances with a continued string.
    std::u16string many(60, u'W');
    std::vector<POINTL> at;
    for (int i = 0; i < 60; i++)
        at.push_back({i * 1000, 0});
    s = draw(many, at);
    EXPECT_GT(count(s, ",87\n"), 0u);
    EXPECT_GT(count(s, " \\\n"), 0u);
    ASSERT_TRUE(end_doc(1));
}

TEST_F(Text, LengthsRoundUp)
{
    struct {
        int32_t a, b, want;
    } table[] = {{0, 0, 0}, {0, -5, 5}, {-7, 0, 7}, {3, 4, 5}, {70, 70, 99}, {1, 1, 2}, {46340, 46340, 65535}};
    for (auto &c : table)
        EXPECT_EQ(pdrv_isqrt_hypot(c.a, c.b), c.want) << c.a << "," << c.b;
}

TEST_F(Text, FallBackChainsAndRefusals)
{
    begin();
    make("@Mincho", 20);
    EXPECT_NE(draw(u"x", {{0, 0}}).find("gc_font(fnts[0]);"), std::string::npos);
    make("Courier", 20, FO_TYPE_TRUETYPE, FIXED_PITCH | FF_MODERN);
    draw(u"y", {{0, 0}});
    // No characters, no font metrics, a device font: refused.
    STROBJ *str = ddi_string_new(nullptr, 1, std::vector<POINTL>{{0, 0}}.data(), 0, SO_HORIZONTAL);
    BRUSHOBJ black = {0, nullptr, 0, nullptr};
    EXPECT_FALSE(DrvTextOut(so, str, font, nullptr, nullptr, nullptr, &black, nullptr, nullptr, 0x0D0D));
    ddi_string_free(str);
    make("Printer", 20, FO_TYPE_TRUETYPE | FO_TYPE_DEVICE);
    draw(u"z", {{0, 0}}, SO_HORIZONTAL, FALSE);
    EXPECT_FALSE(DrvTextOut(so, nullptr, font, nullptr, nullptr, nullptr, &black, nullptr, nullptr, 0x0D0D));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(DrvSendPage(so));
    ASSERT_TRUE(end_doc());
    std::string s = spool();
    const char *chain = "try\n  fnts[0]=load_font(\"[font]family=@Mincho;weight=400;italic=0\",Serif);\n"
                        "onerror\ntry\n  fnts[0]=load_font(\"[font]family=@\\202l\\202r \\226\\276\\222\\251;weight=400;"
                        "italic=0\",Serif);\n"
                        "onerror\ntry\n  fnts[0]=load_font(\"[font]family=@MS Mincho;weight=400;italic=0\",Serif);\n"
                        "onerror\n  fnts[0]=Serif;\n";
    EXPECT_NE(s.find(chain), std::string::npos) << s;
    EXPECT_NE(s.find("fnts[1]=FixedWidth;\n"), std::string::npos);
    EXPECT_LT(s.find(chain), s.find("#[page"));   // defined before the page that uses it
}

// Outline mode: the driver's glyph pieces in thousandths of an em match FreeType's outline of the
// same glyph, given to the engine as the device path of a 100-pixel font.
TEST_F(Text, GlyphOutlinesMatchTheFont)
{
    FT_Library lib;
    FT_Face face;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    ASSERT_EQ(FT_New_Face(lib, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face), 0);
    ASSERT_EQ(FT_Load_Char(face, 'E', FT_LOAD_NO_SCALE), 0);
    const FT_Outline &o = face->glyph->outline;
    int upem = face->units_per_EM;
    begin();
    make("Outlined", 100, 0);
    float s = 100.0f * 16 / (float)upem;
    PATHOBJ *glyph = ddi_path_new(0);
    std::vector<std::pair<int, int>> want;
    for (int c = 0, first = 0; c < o.n_contours; first = o.contours[c++] + 1) {
        std::vector<POINTFIX> pts;
        for (int i = first; i <= o.contours[c]; i++) {
            ASSERT_TRUE(o.tags[i] & 1) << "the glyph has straight edges only";
            pts.push_back({(FIX)std::lround(o.points[i].x * s), (FIX)std::lround(-o.points[i].y * s)});
            want.push_back({(int)std::lround(o.points[i].x * 1000.0 / upem), (int)std::lround(o.points[i].y * 1000.0 / upem)});
        }
        ddi_path_add(glyph, PD_BEGINSUBPATH | PD_ENDSUBPATH | PD_CLOSEFIGURE, pts.data(), (ULONG)pts.size());
    }
    ASSERT_TRUE(ddi_font_set_glyph(font, 'E', glyph));
    EngDeletePath(glyph);
    draw(u"E", {{100, 100}});
    int contours = o.n_contours;
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    ASSERT_TRUE(DrvSendPage(so));
    ASSERT_TRUE(end_doc());
    std::string out = spool();
    size_t at = out.find("c=[array"), end = out.find("ac(fnts[0],69,c,cdat);");
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // Every piece: a start point then (P, Q, Q) per edge; the end points are the outline's points.
    std::string c = out.substr(at, end - at);
    std::regex piece("coords=\\[array ([^\\]]*)\\]");
    std::vector<std::pair<int, int>> got;
    int pieces = 0;
    for (auto m = std::sregex_iterator(c.begin(), c.end(), piece); m != std::sregex_iterator(); ++m, pieces++) {
        std::vector<int> v;
        std::string list = (*m)[1];
        for (size_t p = 0; p < list.size();) {
            size_t q = list.find(',', p);
            v.push_back((int)std::lround(std::stod(list.substr(p, q - p)) * 1000));
            p = q == std::string::npos ? list.size() : q + 1;
        }
        ASSERT_EQ(v.size() % 6, 2u);
        got.push_back({v[0], v[1]});
        for (size_t k = 6; k + 1 < v.size() - 2; k += 6)  // the last edge closes back to the start
            got.push_back({v[k], v[k + 1]});
    }
    EXPECT_EQ(pieces, contours);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_NEAR(got[i].first, want[i].first, 1) << i;
        EXPECT_NEAR(got[i].second, want[i].second, 1) << i;
    }
}

} // namespace

namespace {

// The engine hands positions in batches: each batch is written and painted in turn; the opaque
// box goes first, the underline joins the last batch's paint.
TEST_F(Text, BatchesOpaqueBoxAndUnderline)
{
    begin();
    make("Times", 24, FO_TYPE_TRUETYPE | FO_SIM_BOLD);
    WCHAR chars[] = {'a', 'b', 'c'};
    POINTL pos[] = {{10, 50}, {20, 50}, {30, 50}};
    STROBJ *str = ddi_string_new(chars, 3, pos, 2, SO_HORIZONTAL);
    BRUSHOBJ black = {0, nullptr, 0, nullptr}, white = {0xFFFFFF, nullptr, 0, nullptr};
    RECTL opaque = {5, 20, 45, 55}, extra[2] = {{10, 52, 40, 53}, {0, 0, 0, 0}};
    uint32_t before = job->dops_len;
    EXPECT_TRUE(DrvTextOut(so, str, font, nullptr, extra, &opaque, &black, &white, nullptr, 0x0D0D));
    ddi_string_free(str);
    std::string s(job->dops_len - before, '\0');
    pdrv_stream_read(job->dops, before, s.data(), (uint32_t)s.size());
    size_t box = s.find("rect(5,4203,40,35);\ngc(1,1,1);\nbsh=d(p());\npage:=bsh;\n");
    size_t first = s.find("txt=t([array 97,98], \"10\");\n"), second = s.find("txt=t([array 99]);\n");
    size_t line = s.find("rect(10,4205,30,1);\n");
    ASSERT_NE(box, std::string::npos) << s;
    ASSERT_NE(first, std::string::npos) << s;
    ASSERT_NE(second, std::string::npos) << s;
    ASSERT_NE(line, std::string::npos) << s;
    EXPECT_LT(box, first);
    EXPECT_LT(second, line);
    // The first batch painted and stroked before the second is written; the last with the line.
    EXPECT_EQ(count(s.substr(first, second - first), "page:=bsh;\n"), 2u) << s;
    EXPECT_EQ(s.find("bsh=d(p()) over txt;\npage:=bsh;\n", line), line + 20) << s;
    ASSERT_TRUE(end_doc(1));
}

} // namespace
