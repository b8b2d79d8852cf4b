// The graphics-state builtins run in pages: setters checked through their getters with values
// single precision holds exactly, and the argument errors of each.
#include <gtest/gtest.h>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/sqm/pool.h"
#include "tests/pfvra/kvf/funcs/funcs_fixture.h"

namespace {

using funcs_test::script_case;

// Runs small scripts against the graphics-state builtins and judges them by the message the run
// leaves, which is empty on success. Table scripts set a value, read it back through the same
// builtin and call fail() on a mismatch, so a wrong result shows up as text just like a refused
// argument. The later tests write out whole documents, because what a page or subpage starts with
// and gets back can be seen only across section boundaries. The last test reruns one long script
// while allocations fail. The fixture adds nothing of its own to funcs_fixture and gives the tests
// their group name.
class gstate_builtins : public funcs_fixture {};

// An entry pairs a script with the message it must give, or null when it must give none. The count
// of arguments picks the form: gc with 10 numbers is 3 colour values and 2 more numbers, twice
// over, and 12 is 4 and 2 twice over. In the font matrix case, a = 2, d = 3 concatenated with a =
// 0.5, b = 1 gives b = 1 * 3 = 3; the other order would give 2 * 1 = 2, so b pins the order of the
// product. Scaling by 2 then makes a and d 2 and 6.
const script_case CASES[] = {
    // colour forms, chosen by the count
    {"gc(0.25, 0.5, 0.75); if (gc() != [array 0.25, 0.5, 0.75]) fail(\"flat 3\");", nullptr},
    {"gc(0, 0.25, 0.5, 1); if (gc() != [array 0.0, 0.25, 0.5, 1.0]) fail(\"flat 4\");", nullptr},
    {"gc_color(0, 0.5, 1, 1, 0.5, 0); if (gc() != [array 0.0, 0.5, 1.0, 1.0, 0.5, 0.0]) fail(\"edge 3\");", nullptr},
    {"gc(0, 0.5, 1, 0.25, 1, 0.5, 0, 0.75); if (gc() != [array 0.0, 0.5, 1.0, 0.25, 1.0, 0.5, 0.0, 0.75]) fail(\"edge 4\");",
     nullptr},
    {"gc(0, 0.5, 1, 2, 3, 1, 0.5, 0, 4, 5); if (gc() != [array 0.0, 0.5, 1.0, 2.0, 3.0, 1.0, 0.5, 0.0, 4.0, 5.0]) fail(\"blend 3\");",
     nullptr},
    {"gc(0.25, 0.5, 0.75, 1, 2, 3, 0, 0.5, 1, 0.25, 4, 5);"
     "if (gc() != [array 0.25, 0.5, 0.75, 1.0, 2.0, 3.0, 0.0, 0.5, 1.0, 0.25, 4.0, 5.0]) fail(\"blend 4\");", nullptr},
    {"gc(1, 2);", "2 arguments given to gc, but it takes 0, 3, 4, 6, 8, 10 or 12"},
    {"gc(1, 2, 3, 4, 5);", "5 arguments given to gc, but it takes 0, 3, 4, 6, 8, 10 or 12"},
    {"gc(\"x\", 1, 2);", "argument 1 of gc() incorrectly supplied as \"x\""},
    {"gc(1, \"x\", 2);", "argument 2 of gc() incorrectly supplied as \"x\""},
    // opacity forms
    {"go(0.5); if (go() != [array 0.5]) fail(\"flat\");", nullptr},
    {"gc_opacity(0, 1); if (go() != [array 0.0, 1.0]) fail(\"edge\");", nullptr},
    {"go(0.5, 1, 2, 0.25, 3, 4); if (go() != [array 0.5, 1.0, 2.0, 0.25, 3.0, 4.0]) fail(\"blend\");", nullptr},
    {"go(1.5);", "argument 1 of go() incorrectly supplied as 1.5"},
    {"go(0, 2);", "argument 2 of go() incorrectly supplied as 2"},
    {"go(0.5, 1, 2, 1.5, 3, 4);", "argument 4 of go() incorrectly supplied as 1.5"},
    {"go(1, 2, 3, 4);", "4 arguments given to go, but it takes 0, 1, 2, 3 or 6"},
    {"go(1, 2, 3);", "argument 1 of go() incorrectly supplied as 1"},
    // colour space
    {"if (gc_cspace() != \"RGB\") fail(\"default\"); gc_cspace(\"CMY\");"
     "if (gc_cspace() != \"CMY\") fail(gc_cspace());", nullptr},
    {"gc_cspace(\"no such space\");", "argument 1 of gc_cspace() incorrectly supplied as"},
    {"gc_cspace(5);", "argument 1 of gc_cspace() incorrectly supplied as 5"},
    // keyword settings
    {"if (gc_draw_style() != \"nonzero_winding\") fail(\"default\"); gc_draw_style(\"stroked\");"
     "if (gc_draw_style() != \"stroked\") fail(\"set\"); gc_draw_style(\"odd_even\");"
     "if (gc_draw_style() != \"odd_even\") fail(\"odd_even\"); gc_draw_style(\"winding_counting\");"
     "if (gc_draw_style() != \"winding_counting\") fail(\"counting\");", nullptr},
    {"gc_draw_style(\"sideways\");", "argument 1 of gc_draw_style() incorrectly supplied as \"sideways\""},
    {"gc_draw_style(\"stroked\", 1);", "2 arguments given to gc_draw_style, but it takes 1"},
    {"auto k; forall (k in [array \"round\", \"butt\", \"projected\"]) { gc_line_cap_style(k);"
     "if (gc_line_cap_style() != k) fail(k); }", nullptr},
    {"auto k; forall (k in [array \"round\", \"miter\", \"bevel\"]) { gc_line_join_style(k);"
     "if (gc_line_join_style() != k) fail(k); }", nullptr},
    {"gc_line_join_style(\"butt\");", "argument 1 of gc_line_join_style() incorrectly supplied as"},
    {"gc_type_direction(\"vertical\"); if (gc_type_direction() != \"vertical\") fail(\"v\");", nullptr},
    {"gc_type_direction(1);", "argument 1 of gc_type_direction() incorrectly supplied as 1"},
    // numbers
    {"gc_stroke_width(0.5); if (gc_stroke_width() != 0.5) fail(\"width\"); gc_stroke_width(0);", nullptr},
    {"gc_stroke_width(-1);", "argument 1 of gc_stroke_width() incorrectly supplied as -1"},
    {"gc_stroke_width(1, 2);", "2 arguments given to gc_stroke_width, but it takes 1"},
    {"gc_miter_limit(4); if (gc_miter_limit() != 4) fail(\"miter\"); gc_miter_limit(1);", nullptr},
    {"gc_miter_limit(0.5);", "argument 1 of gc_miter_limit() incorrectly supplied as 0.5"},
    // dashes
    {"gc_dash(0.5, 1, 2); if (gc_dash() != [array 0.5, 1.0, 2.0]) fail(\"dash\");", nullptr},
    {"gc_dash(0.5, 1, 2); gc_dash(2); if (gc_dash() != [array 2.0]) fail(\"solid with offset\");", nullptr},
    {"gc_dash(0, 0, 0);", "Every dash length is 0"},
    {"gc_dash(-1, 2);", "argument 1 of gc_dash() incorrectly supplied as -1"},
    {"gc_dash(0, 1, -2);", "argument 3 of gc_dash() incorrectly supplied as -2"},
    {"gc_dash(0, 1, \"x\");", "argument 3 of gc_dash() incorrectly supplied as \"x\""},
    // font matrix and font switches
    {"auto m; gc_font_matrix([struct a = 2, d = 3]); m = gc_font_matrix();"
     "if (m.a != 2 || m.b != 0 || m.c != 0 || m.d != 3) fail(\"font matrix\");"
     "gc_font_concat_matrix([struct a = 0.5, b = 1]); m = gc_font_matrix();"
     "if (m.a != 1 || m.b != 3 || m.d != 3) fail(\"concat\");"
     "gc_font_scale(2); m = gc_font_matrix(); if (m.a != 2 || m.d != 6) fail(\"scale\");"
     "gc_font_scale(0.5, 1); m = gc_font_matrix(); if (m.a != 1 || m.d != 6) fail(\"scale xy\");", nullptr},
    {"auto m; gc_font_matrix([struct a = 2, d = 2]); gc_font_rotate(pi); m = gc_font_matrix();"
     "if (!near(m.a, -2) || !near(m.d, -2) || !near(m.b, 0)) fail(\"rotate\");", nullptr},
    {"auto m; gc_font_matrix([struct]); gc_font_skew(0.5); m = gc_font_matrix();"
     "if (!near(m.a, 1) || !near(m.d, 1) || (m.b == 0 && m.c == 0)) fail(\"skew\");", nullptr},
    {"gc_font_matrix([struct a = \"x\"]);", "Struct field \"a\" holds"},
    {"gc_font_concat_matrix();", "0 arguments given to gc_font_concat_matrix, but it takes 1"},
    {"gc_font_matrix(1);", "argument 1 of gc_font_matrix() incorrectly supplied as 1"},
    {"gc_font_skew(pi / 2);", "Skew angle in x"},
    {"gc_font_skew(0, -pi / 2);", "Skew angle in y"},
    {"gc_font_scale(1, 2, 3);", "3 arguments given to gc_font_scale, but it takes 2"},
    {"gc_font_rotate();", "0 arguments given to gc_font_rotate, but it takes 1"},
    {"gc_font_draw_style(5); if (gc_font_draw_style() != 1) fail(\"on\"); gc_font_draw_style(NULL);"
     "if (gc_font_draw_style() != 0) fail(\"off\");", nullptr},
    {"gc_set_antialiasing(0); if (gc_set_antialiasing() != 0) fail(\"off\"); gc_set_antialiasing(\"yes\");"
     "if (gc_set_antialiasing() != 1) fail(\"on\");", nullptr},
    {"gc_set_antialiasing(1, 2);", "2 arguments given to gc_set_antialiasing, but it takes 1"},
    {"gc_font(1);", "argument 1 of gc_font() incorrectly supplied as 1"},
    {"gc_font(1, 2, 3);", "3 arguments given to gc_font, but it takes 2"},
    {"gc_load_font_defaults(1);", "1 arguments given to gc_load_font_defaults, but it takes 0"},
    // image transform style and choice number
    {"gc_image_transform_style(\"triangular\", 2, 3, 1);"
     "if (gc_image_transform_style() != [array \"triangular\", 2, 3, 1]) fail(\"four\");"
     "gc_image_transform_style(\"gaussian_2\", 2, 3, NULL);"
     "if (gc_image_transform_style() != [array \"gaussian_2\", 2, 3, 0]) fail(\"switch off\");"
     "gc_image_transform_style(\"box\"); if (gc_image_transform_style() != [array \"box\"]) fail(\"one\");", nullptr},
    {"gc_image_transform_style(\"gaussian\", 0, 3, 0);", "argument 2 of gc_image_transform_style() incorrectly supplied as 0"},
    {"gc_image_transform_style(\"gaussian\", 2, 70000, 0);", "argument 3 of gc_image_transform_style()"},
    {"gc_image_transform_style(\"sharp\");", "argument 1 of gc_image_transform_style() incorrectly supplied as"},
    {"gc_image_transform_style(\"box\", 1);", "2 arguments given to gc_image_transform_style, but it takes 0, 1 or 4"},
    {"if (gc_choice_num() != 0) fail(\"default\"); gc_choice_num(3); if (gc_choice_num() != 3) fail(\"set\");", nullptr},
    {"gc_choice_num(1.5);", "argument 1 of gc_choice_num() incorrectly supplied as 1.5"},
    // numbered states
    {"gc_stroke_width(2); gc_default(); if (gc_stroke_width() == 2) fail(\"default\");", nullptr},
    {"gc_default(1, 2);", "argument 2 of gc_default() incorrectly supplied as 2"},
    {"gc_default(\"x\");", "argument 1 of gc_default() incorrectly supplied as \"x\""},
    {"gs(); gc_stroke_width(3); gr(); if (gc_stroke_width() == 3) fail(\"restore\");", nullptr},
    {"gr();", "Graphics state restored without a save"},
    {"gc_save();", "graphics states saved and not restored"},
    {"gs(1);", "1 arguments given to gs, but it takes 0"},
    {"gc_stroke_width(2); gc_copy(0, 1); gc_stroke_width(5); gc_copy(\"stroke_width\", 1);"
     "if (gc_stroke_width() != 2) fail(\"part copied\"); gc_stroke_width(5); gc_copy(\"color\", 1);"
     "if (gc_stroke_width() != 5) fail(\"other part untouched\");", nullptr},
    {"gc_stroke_width(2); gc_copy(0, 1); gc_stroke_width(5); gc_swap(\"all\", 1, 0);"
     "if (gc_stroke_width() != 2) fail(\"swap in\"); gc_swap(1);"
     "if (gc_stroke_width() != 5) fail(\"swap back\");", nullptr},
    {"gc_copy(0, 1); gc_clear(); gc_copy(1);", "Graphics state 1 does not exist"},
    {"gc_copy(7);", "Graphics state 7 does not exist"},
    {"gc_copy(\"nope\", 1);", "argument 1 of gc_copy() incorrectly supplied as \"nope\""},
    {"gc_copy(\"all\", 1, \"x\");", "argument 3 of gc_copy() incorrectly supplied as \"x\""},
    {"gc_copy(1, \"x\");", "argument 2 of gc_copy() incorrectly supplied as \"x\""},
    {"gc_swap();", "0 arguments given to gc_swap, but it takes 3"},
};

// The table needs no set-up shared between its rows: a script that reads a value sets it first or
// checks the default. Keep that when adding a row, so that rows can be moved or removed freely.
// Rows that save a state must restore it before their end, unless the leftover save is the error
// under test, as in the gc_save() row.
TEST_F(gstate_builtins, page_scripts)
{
    // run_page is handed over as the runner, so a script in the table is only the body of a page
    // and carries no section lines. The tests below that need two pages or a subpage call run with
    // a full document instead.
    check_cases(CASES, run_page);
}

// Each page starts from the defaults, whatever the page before changed.
TEST_F(gstate_builtins, pages_start_from_defaults)
{
    // Two pages in one document are needed here, since a second run would start afresh anyway and
    // prove nothing about what passes from page to page. The first page sets the stroke width to 3
    // and leaves it so, with no gs() and gr() around the change; the second must not read 3 back.
    // The check relies on 3 not being the default width, so choose another number if that default
    // ever changes to 3.
    EXPECT_EQ(run("#!Plenfold\n#[document 0 0 100 100\n#[page\ngc_stroke_width(3); gc(0, 0, 1); scale(2);\n#]page\n"
                  "#[page\nif (gc_stroke_width() == 3 || gc() == [array 0, 0, 1]) fail(\"kept\");\n"
                  "#]page\n#]document\n"),
              "");
}

// A subpage draws under its own states and matrix; the page gets its own back.
TEST_F(gstate_builtins, subpages_keep_the_page_state)
{
    // The widths 3 and 4 tell the two directions of a leak apart. Reading 3 at the start of the
    // subpage means that it inherited the page's state, and reading 4 after it means that its own
    // state escaped. The point is set to 1, 1 before the subpage doubles its scale and must still
    // read 1, 1 afterwards, so the page's position and its units are both checked. The page makes
    // no save of its own; entering and leaving the subpage has to do that work.
    EXPECT_EQ(run("#!Plenfold\n#[document 0 0 100 100\n#[page\ngc_stroke_width(3); m(1, 1);\n"
                  "#[subpage\nif (gc_stroke_width() == 3) fail(\"inherited\"); gc_stroke_width(4); scale(2);\n"
                  "#]subpage\nauto x, y; current_point(&x, &y);\n"
                  "if (gc_stroke_width() != 3 || x != 1 || y != 1) fail(\"page state lost\");\n#]page\n#]document\n"),
              "");
}

}  // namespace

namespace {

// Every allocation of a page that builds paths and sets states fails in turn: the job fails
// with a message or succeeds, never crashes, and the next job runs clean.
TEST_F(gstate_builtins, each_allocation_failing_in_turn)
{
    // The script has to succeed when nothing fails, so its steps are balanced: gs() and sx() are
    // undone by rx() and gr() in reverse order, as a save left open is itself an error at the end
    // of the page. gc_copy(0, 1) stands before gc_swap(1) so that state 1 exists when it is
    // swapped. The six-number go, the dash list read back, and the edges and reversed path kept in
    // variables add objects and buffers of different kinds for an allocation to fail in.
    const std::string script =
        "auto e, q; m(0, 0); l(10, 0, 10, 10); ce(); rect(1, 1, 2, 2); arc_acw(5, 5, 2, 0, pi);"
        "e = edges(p()); m(1, 1); c(1, 2, 3, 4, 5, 6); q = reverse_path(p());"
        "gc(0.5, 0.25, 0.5); go(0.5, 1, 2, 0.25, 3, 4); gc_dash(0, 1, 2); e = gc_dash();"
        "gs(); sx(); scale(2); gc_stroke_width(2); rx(); gr(); gc_copy(0, 1); gc_swap(1);";
    // The floor of 20 guards against a hollow pass: if the script stopped early, for instance on a
    // misspelt builtin, few allocations would be reached and the count would fall short. Exactly
    // 20 fails too. A script cut down later may need a lower number.
    EXPECT_GT(each_allocation_failing(script), 20);
}

}  // namespace
