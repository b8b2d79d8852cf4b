// The object tree's text layout through the real font layer: glyph lookup, advances, kerning,
// vertical writing by font name, outlines for text-to-path, and the counting of glyph records.
#include "pfvra/fh/fh_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_font_test.h"

namespace {

class fh_text : public pf_font_test {
protected:
    typeface_list *font = nullptr;
    f64 ctm[4] = {1, 0, 0, 1}, font_m[4] = {20, 0, 0, 20};
    text_layout_args args{};
    void SetUp() override
    {
        pf_font_test::SetUp();
        // 'A' slot 1, 'V' slot 4 (kerning -0.1 em), 'B' slot 2, U+3042 slot 3.
        font_file("C:\\WINDOWS\\Fonts\\T.TST", {"code 65 1", "code 86 4", "code 66 2", "code 12354 3", "kern 1 4 -0.1"});
        WriteProfileStringA("Fonts", "Test Face (TrueType)", "T.TST");
        args.matrix = ctm, args.font_matrix = font_m, args.kerning = 1;
    }
    void TearDown() override
    {
        fh_typeface_list_release(font);
        pf_font_test::TearDown();
    }
    text_object *lay(const std::vector<i32> &codes, f64 *end = nullptr)
    {
        std::vector<text_char> cs;
        for (i32 c : codes)
            cs.push_back({c, 0});
        f64 point[2] = {100, 200};
        args.font = font;
        text_object *t = text_layout((i32)cs.size(), cs.data(), &args, point);
        if (end)
            end[0] = point[0], end[1] = point[1];
        return t;
    }
};

TEST_F(fh_text, layout_uses_the_fonts_advances_and_kerning)
{
    ASSERT_NE(text_get_glyph_hooks()->lookup, nullptr);
    font = load("[font]Test Face");
    f64 end[2];
    text_object *t = lay({'A', 'V', 'B'}, end);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count, 3);
    // Advances 0.51, 0.54 and 0.52 em of 20 pixels; the pair A V kerns by -2 pixels.
    EXPECT_EQ(t->entries[0].x, 100);
    EXPECT_EQ(t->entries[1].x, 108);             // 100 + 10.2 - 2 = 108.2
    EXPECT_EQ(t->entries[2].x, 119);             // 108.2 + 10.8
    EXPECT_NEAR(end[0], 100 + 10.2 - 2 + 10.8 + 10.4, 1e-4);
    EXPECT_EQ(t->entries[0].glyph->face, font->face);
    EXPECT_FLOAT_EQ(t->entries[0].x1 - t->entries[0].x0, 4);   // glyph 1 is 0.2 em wide
    fh_figures f;
    fh_get_figures(&f);
    EXPECT_EQ(f.chars, 3);
    // Text to path: the glyph rectangles where the text put them.
    path *p = text_to_path(t, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->count, 3);
    path_box b;
    path_bbox(p, &b);
    EXPECT_FLOAT_EQ(b.x0, 100);
    EXPECT_FLOAT_EQ(b.x1, 119 + 6);             // glyph 2 is 0.3 em wide
    EXPECT_FLOAT_EQ(b.y1, 200 + 14);
    path_release(p);
    text_release(t);
    fh_get_figures(&f);
    EXPECT_EQ(f.chars, 3);                       // their outlines are cached
    fh_compact();
    fh_get_figures(&f);
    EXPECT_EQ(f.chars, 0);
}

TEST_F(fh_text, a_vertical_font_name_turns_wide_characters)
{
    font = load("[font]@Test Face");
    text_object *t = lay({'A', 12354});
    ASSERT_NE(t, nullptr);
    const fh_char *half = t->entries[0].glyph, *wide = t->entries[1].glyph;
    EXPECT_EQ(half->matrix[0], 20);
    EXPECT_EQ(wide->matrix[0], 0);               // a quarter turn: (x, y) -> (-y, x)
    EXPECT_EQ(wide->matrix[2], -20);
    // Shifted across the line by half of ascender plus descender (0.8 - 0.2) of the turned matrix.
    EXPECT_EQ(t->entries[1].y - t->entries[0].y, 6);
    text_release(t);
    // A failed lookup gives no text and leaves no record behind.
    tfc.fail_glyph = 2;
    EXPECT_EQ(lay({'A', 'B'}), nullptr);
    EXPECT_EQ(err_code(), ERR_EXTERNAL_TEXT);
    err_clear();
    fh_figures f;
    fh_get_figures(&f);
    EXPECT_EQ(f.chars, 0);
}

TEST_F(fh_text, the_hooks_go_with_the_font_layer)
{
    fh_exit();
    EXPECT_EQ(text_get_glyph_hooks()->lookup, nullptr);
    ASSERT_EQ(fh_init(), 1);
    EXPECT_NE(text_get_glyph_hooks()->lookup, nullptr);
}

}  // namespace
