// The font and text builtins run in pages: fonts made in memory and patched with square glyphs
// (so every advance and outline is known), patches taken back at the end of their page,
// conversions between encodings, and the argument errors of each builtin.
#include <gtest/gtest.h>

#include "tests/pfvra/kvf/funcs/funcs_fixture.h"

// The whole program runs on a machine of its own, whose message file is the source tree's.
static ::testing::Environment *const machine = ::testing::AddGlobalTestEnvironment(new pf_machine_env);

namespace {

using funcs_test::script_case;

// The test cases are page bodies in the script language, and the fixture supplies the font they
// work on. The tests hand check_cases a table and the function that runs one body: with_font where
// a body needs the square font, run_page where it does not. Since the outlines and advances are
// set here, expected positions can be worked out by hand instead of depending on an installed
// font.
class text_builtins : public funcs_fixture {
protected:
    // A font f with the unit square as "A" (advance 1) and as "B" (advance 2), at 10 units per em.
    static std::string with_font(const std::string &body)
    {
        // The font setup and the body run as one page, so a body can use and alter f, sq and hm
        // directly, and the setup is executed afresh for each body. The setup must not create a
        // current point: one case expects text("A") to fail for lack of one, and the others call
        // m() themselves.
        return run_page(std::string(SQUARE_FONT) + body);
    }
    // The 26 numbers are a start point and four curve segments of three points, the two controls
    // and the end. Each control coincides with an end of its segment, so the sides are straight:
    // 0,0 then 0,0 1,0 1,0 runs along the bottom. hm is reused, so "A" must take its advance of 1
    // before horz_set_dx becomes 2 for "B" (code 66), and bodies find hm with 2. At size 10 the
    // advances are 10 and 20, which the expected positions in the cases rely on.
    static constexpr const char *SQUARE_FONT =
        "auto f, sq, hm; f = make_font();"
        "sq = [array [struct coords = [array 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1,"
        " 0, 1, 0, 0, 0, 0]]];"
        "hm = [struct horz_set_x = 0, horz_set_y = 0, horz_set_dx = 1, horz_set_dy = 0];"
        "add_char_to_font(f, \"A\", sq, hm); hm.horz_set_dx = 2; add_char_to_font(f, 66, sq, hm);"
        "gc_font(f, 10);\n";
};

// Each entry pairs a page body with a part of the error message it must end in, or nullptr when
// the body checks itself through fail(). In the first text case the pen starts at x = 1: "AB" adds
// 10 + 20 to reach 31, the explicit advance 5 gives 36, two advances of 1 give 38, and NULL
// restores the font's own, ending at 68. In the edges case the second square starts at 1 + 10 =
// 11, and coords[13], the y after two segments, is 2 + 10 = 12. A change to the font's size or
// advances shifts these numbers.
const script_case FONT_CASES[] = {
    // the twelve generic fonts of the library's font map
    {"auto g = [array Serif, SerifBold, SerifItalic, SerifBoldItalic, SansSerif, SansSerifBold,"
     " SansSerifItalic, SansSerifBoldItalic, FixedWidth, FixedWidthBold, FixedWidthItalic,"
     " FixedWidthBoldItalic], i;"
     "for (i = 0; i < 12; ++i) if (typeof(g[i]) != \"font\") fail(\"generic font\");"
     "gc_font(SansSerifBold, 10);",
     nullptr},
    // made fonts and their patches
    {"if (font_fill_rule(f) != \"nonzero_winding\") fail(\"default rule\");"
     "if (font_fill_rule(make_font(\"odd_even\")) != \"odd_even\") fail(\"odd_even\");"
     "if (font_fill_rule(make_font(\"winding_counting\", f)) != \"winding_counting\") fail(\"counting\");"
     "if (font_fill_rule(make_font(f)) != \"nonzero_winding\") fail(\"in front of f\");", nullptr},
    {"if (next_char(f, NULL) != 65 || next_char(f, 65) != 66 || next_char(f, \"B\") != -1) fail(\"next\");"
     "if (next_char(make_font(f), NULL) != 65) fail(\"the fallback's characters count\");", nullptr},
    {"auto m = char_metrics(\"B\"); if (!near(m.set_dx, 20) || !near(m.set_dy, 0)) fail(\"advance\");"
     "scale(2); m = char_metrics(\"A\"); if (!near(m.set_dx, 10)) fail(\"advance in user space\");", nullptr},
    {"auto r = raw_char_metrics(\"B\"), k = kerning_adjustment(\"A\", \"B\");"
     "if (r.x_max <= r.x_min || r.y_max <= r.y_min || r.advance_width <= 0) fail(\"raw\");"
     "if (k != [array 0.0, 0.0]) fail(\"kerning\");", nullptr},
    {"delete_char_from_font(f, \"A\"); delete_char_from_font(f, \"A\");", "No character patch"},
    // Only the horizontal set: the vertical one takes its values.
    {"add_char_to_font(f, 67, sq, [struct vert_set_x = 0, vert_set_y = 0, vert_set_dx = 0, vert_set_dy = 3]);"
     "if (!near(char_metrics(\"C\").set_dy, 30)) fail(\"vertical set used\");", nullptr},
    // text: laid out from the current point, which moves to its end
    {"auto x, y, t; m(1, 2); t = text(\"AB\"); current_point(&x, &y); if (!near(x, 31) || !near(y, 2)) fail(\"end\");"
     "t = text(\"A\", \"5\"); current_point(&x, &y); if (!near(x, 36)) fail(\"explicit advance\");"
     "t = text([array \"A\", 66], [array 1, 1]); current_point(&x, &y); if (!near(x, 38)) fail(\"array\");"
     "t = text(\"AB\", NULL, 1); current_point(&x, &y); if (!near(x, 68)) fail(\"null then flag\");"
     "t = text(\"A\", 0); t = text(\"A\", \"1\", NULL, 1.5);", nullptr},
    {"auto x, y; m(0, 0); text(glyph_id(\"1 2\")); current_point(&x, &y); if (!near(x, 30)) fail(\"slots\");"
     "text(glyph_id([array 1, 2])); current_point(&x, &y); if (!near(x, 60)) fail(\"glyph indices\");", nullptr},
    {"auto e; m(1, 2); e = edges(text_path(text(\"AB\")));"
     "if (nels(e) != 2) fail(\"components\");"
     "if (!near(e[1].coords[0], 11) || !near(e[1].coords[1], 2)) fail(\"second square at its origin\");"
     "if (!near(e[0].coords[6], 11) || !near(e[0].coords[13], 12)) fail(\"corners\");", nullptr},
    {"m(1, 1); l(2, 2); text(\"A\"); rect(0, 0, 1, 1); if (nels(edges(p())) != 2) fail(\"open edge ended\");", nullptr},
    {"text(\"A\");", "There is no current point"},
    {"m(0, 0); text();", "0 arguments given to text, but it takes 4"},
    {"m(0, 0); text(\"A\", NULL, NULL, 1, 2);", "5 arguments given to text, but it takes 4"},
    {"m(0, 0); text(5);", "argument 1 of text() incorrectly supplied as 5"},
    {"m(0, 0); text(\"A\", 1, 2);", "argument 2 of text() incorrectly supplied as 1"},
    {"m(0, 0); text(\"A\", NULL, [array]);", "argument 3 of text() incorrectly supplied as"},
    {"m(0, 0); text(\"A\", NULL, NULL, \"x\");", "argument 4 of text() incorrectly supplied as \"x\""},
    {"m(0, 0); text([array \"A\", 1.5]);", "Character 1 of the text is not a character"},
    {"m(0, 0); text(\"AB\", \"5 x\");", "Text after the numbers: \"x\""},
    {"m(0, 0); text(\"AB\", [array 5, \"x\"]);", "Advance 1 is not a number"},
    {"m(0, 0); text(\"A\\tB\", NULL, \"Q\");", "Malformed tab stop"},
    {"m(0, 0); text([struct]);", "has no \"data_type\""},
    {"m(0, 0); text([struct data_type = 1]);", "\"data_type\" of the glyph-index data is not a string"},
    {"m(0, 0); text([struct data_type = \"x\"]);", "The data type x is not \"glyph_index\""},
    {"m(0, 0); text([struct data_type = \"glyph_index\"]);", "has no \"data_values\""},
    {"m(0, 0); text([struct data_type = \"glyph_index\", data_values = 3]);", "neither a string nor an array"},
    {"m(0, 0); text([struct data_type = \"glyph_index\", data_values = [array \"a\"]]);", "Character 0"},
    {"text_path(1);", "argument 1 of text_path() incorrectly supplied as 1"},
    // glyph-index data
    {"auto g = glyph_id([array 4, 5]); if (g.data_type != \"glyph_index\" || g.data_values != [array 4, 5])"
     " fail(\"array\"); g = glyph_id(\" 1\\t2\\n\"); if (g.data_values != \" 1\\t2\\n\") fail(\"string\");", nullptr},
    {"glyph_id(\"1 2x\");", "Text after the numbers: \"2x\""},
    {"glyph_id(\"  \");", "Text after the numbers"},
    {"glyph_id(\"1 3e10\");", "Text after the numbers: \"3e10\""},
    {"m(0, 0); text(\"AB\", \"1 1e300\");", "Text after the numbers: \"1e300\""},
    {"glyph_id(1);", "argument 1 of glyph_id() incorrectly supplied as 1"},
    // add_char_to_font
    {"add_char_to_font(f, 68, [array 1], hm);", "Outline component 0 is not a struct"},
    {"add_char_to_font(f, 68, [array [struct coords = [array 0, 0]], [struct coords = 1]], hm);",
     "The \"coords\" of outline component 1 is not an array"},
    {"add_char_to_font(f, 68, [array [struct coords = [array 0, 0, 1, 1, 2, 2, 3]]], hm);",
     "outline component 0 holds 7 numbers"},
    {"add_char_to_font(f, 68, [array [struct coords = [array 0, \"x\"]]], hm);",
     "Outline component 0: coordinate 1 is not a number"},
    {"add_char_to_font(f, 68, sq, [struct]);", "needs its horizontal or vertical metrics"},
    {"add_char_to_font(f, 68, sq, [struct horz_set_x = 0]);", "Struct field \"horz_set_y\" is missing"},
    {"hm.vert_set_x = 1; add_char_to_font(f, 68, sq, hm);", "Struct field \"vert_set_y\" is missing"},
    {"hm.horz_set_dy = \"a\"; add_char_to_font(f, 68, sq, hm);", "Struct field \"horz_set_dy\" holds"},
    {"add_char_to_font(1, 68, sq, hm);", "argument 1 of add_char_to_font() incorrectly supplied as 1"},
    {"add_char_to_font(f, 1.5, sq, hm);", "argument 2 of add_char_to_font() incorrectly supplied as 1.5"},
    {"add_char_to_font(f, -1, sq, hm);", "argument 2 of add_char_to_font() incorrectly supplied as -1"},
    {"add_char_to_font(f, \"AB\", sq, hm);", "argument 2 of add_char_to_font() incorrectly supplied as"},
    {"add_char_to_font(f, 68, 1, hm);", "argument 3 of add_char_to_font() incorrectly supplied as 1"},
    {"add_char_to_font(f, 68, sq);", "3 arguments given to add_char_to_font, but it takes 4"},
    // the other font builtins' arguments
    {"delete_char_from_font(f);", "1 arguments given to delete_char_from_font, but it takes 2"},
    {"delete_char_from_font(f, 1.5);", "argument 2 of delete_char_from_font() incorrectly supplied as 1.5"},
    {"make_font(\"x\");", "argument 1 of make_font() incorrectly supplied as \"x\""},
    {"make_font(\"odd_even\", 1);", "argument 2 of make_font() incorrectly supplied as 1"},
    {"make_font(f, f);", "argument 1 of make_font() incorrectly supplied as"},
    {"make_font(1, 2, 3);", "3 arguments given to make_font, but it takes 2"},
    {"load_font(1);", "argument 1 of load_font() incorrectly supplied as 1"},
    {"load_font(\"x\", 1);", "argument 2 of load_font() incorrectly supplied as 1"},
    {"load_font();", "0 arguments given to load_font, but it takes 2"},
    {"font_info(1);", "argument 1 of font_info() incorrectly supplied as 1"},
    {"raw_font_info();", "0 arguments given to raw_font_info, but it takes 1"},
    {"font_fill_rule(\"f\");", "argument 1 of font_fill_rule() incorrectly supplied as \"f\""},
    {"next_char(f, 1.5);", "argument 2 of next_char() incorrectly supplied as 1.5"},
    {"next_char(f, 70000);", "Character code 70000 out of range"},
    {"next_char(1, 1);", "argument 1 of next_char() incorrectly supplied as 1"},
    {"char_metrics(1.5);", "argument 1 of char_metrics() incorrectly supplied as 1.5"},
    {"char_metrics(70000);", "Character code 70000 out of range"},
    {"raw_char_metrics();", "0 arguments given to raw_char_metrics, but it takes 1"},
    {"kerning_adjustment(\"A\", [array]);", "argument 2 of kerning_adjustment() incorrectly supplied as"},
};

TEST_F(text_builtins, page_scripts)
{
    // with_font is passed uncalled, as the runner for the bodies, so the table need not repeat the
    // font setup. An error in that setup would therefore show up as a failure across the whole
    // table rather than in a single case.
    check_cases(FONT_CASES, with_font);
}

// utf() is given bytes or codes and either an encoding's name or an array used as a byte mapping.
// In the mapping case byte 0 picks entry 0, 72, and byte 1 picks entry 1, 105, which spells "Hi".
// Code 233 becomes a string of two elements, since nels counts encoded bytes and not characters.
// The 300-entry mapping is refused for its length alone, as "x" is byte 120 and has an entry,
// while byte 97 against a two-entry mapping fails on the lookup.
const script_case ENCODING_CASES[] = {
    {"if (utf([array 72, 105], \"win_1252\") != \"Hi\") fail(\"bytes\");"
     "if (utf([array 233], \"win_1252\") != utf([array 233], \"Unicode\")) fail(\"e acute\");"
     "if (nels(utf([array 233], \"win_1252\")) != 2) fail(\"two bytes in the script's encoding\");"
     "if (utf([array 192], \"win_1251\") != utf([array 0x410], \"Unicode\")) fail(\"Cyrillic\");"
     "if (utf([array 0x82, 0xA0], \"win_Shift_JIS\") != utf([array 0x3042], \"Unicode\")) fail(\"kana\");"
     "if (utf(\"Hi\", \"mac_Roman\") != \"Hi\") fail(\"string input\");"
     "if (utf([array 0, 1], [array 72, 105]) != \"Hi\") fail(\"mapping\");", nullptr},
    {"auto a = [array], i; for (i = 0; i < 300; ++i) a[i] = 0; utf(\"x\", a);",
     "A byte mapping holds 300 entries, more than 256"},
    {"utf(\"a\", [array 1, 2]);", "Byte 97 lies beyond the end of the byte mapping"},
    {"utf([array 0], [array \"a\"]);", "Entry 0 of the byte mapping is not an int"},
    {"utf([array 1, 1.5], \"Unicode\");", "Code 1 of the text is not an int"},
    {"utf(\"x\", \"klingon\");", "No text encoding named klingon"},
    {"utf(1, \"Unicode\");", "argument 1 of utf() incorrectly supplied as 1"},
    {"utf(\"x\", 1);", "argument 2 of utf() incorrectly supplied as 1"},
    {"utf(\"x\");", "1 arguments given to utf, but it takes 2"},
};

TEST_F(text_builtins, encodings)
{
    // These bodies use no font, so they go straight to run_page; f, sq and hm do not exist in
    // them.
    check_cases(ENCODING_CASES, run_page);
}

// Patches belong to the level they were made at and go when it ends: a subpage's replacement of
// a character gives way to its page's, and that to the document's.
TEST_F(text_builtins, patches_end_with_their_level)
{
    // The levels are spelled out because the patches have to be made in a document, a page and a
    // subpage of the same job. f, sq and the helpers are static at document level so that the
    // pages can reach them. width() sets the font again before measuring, so it reads the patch in
    // force at that moment: 10 times the advance, hence 50 in the page, 70 in the subpage, 50 once
    // that closes, and 10 in the second page. The outline is left with two sides, as only advances
    // are compared.
    std::string doc = std::string("#!Plenfold\n#[document 0 0 100 100\n") + funcs_test::PRELUDE +
                      "static f, sq; f = make_font();\n"
                      "static adv(n) { auto s = [struct horz_set_x = 0, horz_set_y = 0, horz_set_dy = 0]; s.horz_set_dx = n; return s; }\n"
                      "static width() { gc_font(f, 10); return char_metrics(65).set_dx; }\n"
                      "sq = [array [struct coords = [array 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 1]]];"
                      "add_char_to_font(f, 65, sq, adv(1));\n"
                      "if (typeof(FixedWidthBold) != \"font\") fail(\"generic font in the document\");\n"
                      "#[page\nadd_char_to_font(f, 65, sq, adv(5)); if (!near(width(), 50)) fail(\"page patch\");\n"
                      "#[subpage\nadd_char_to_font(f, 65, sq, adv(7)); if (!near(width(), 70)) fail(\"subpage patch\");"
                      "\n#]subpage\n"
                      "if (!near(width(), 50)) fail(\"subpage patch kept\");\n#]page\n"
                      "#[page\nif (!near(width(), 10)) fail(\"page patch kept\");"
                      "delete_char_from_font(f, 65);\n#]page\n#]document\n";
    // The job is meant to fail, and at its last statement. A wrong width earlier would stop it
    // with a different message, so matching this one also confirms the checks before it. The
    // second page has just measured the document's advance of 10, so a patch for 65 is still in
    // force there; the error shows that a page cannot delete a patch its document made.
    EXPECT_EQ(run(doc), "No character patch at or above this level to delete");
}

// Every allocation of a page that makes, patches and queries a font and lays text out fails in
// turn: the job fails with a message or succeeds, never crashes, and the next job runs clean.
TEST_F(text_builtins, each_allocation_failing_in_turn)
{
    // The script strings together the calls that build something: patched glyphs, a laid-out text
    // with explicit advances and its path, the metrics and font information, glyph-index data, and
    // a conversion in which 233 widens to two bytes. The closing deletion removes the patch for
    // "A" that the setup made, so taking a patch back is exercised too.
    const std::string script = std::string(SQUARE_FONT) +
                               "auto e; m(1, 2); e = text_path(text(\"AB\", \"3 4\", NULL, 1));"
                               "e = [array char_metrics(\"A\"), raw_char_metrics(66), font_info(f), glyph_id(\"1\")];"
                               "e = utf([array 72, 233], \"win_1252\"); delete_char_from_font(f, 65);";
    // The lower bound keeps the test from passing emptily: a script that stopped early, or
    // failures that were not being injected, would leave the count small.
    EXPECT_GT(each_allocation_failing(script), 20);
}

}  // namespace
