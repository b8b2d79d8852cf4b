// The path, shape and matrix builtins run in pages: a table of scripts, each either checking
// its own results (fail() on a mismatch) or expected to fail with a message.
#include <gtest/gtest.h>

#include "tests/pfvra/kvf/funcs/funcs_fixture.h"

namespace {

using funcs_test::script_case;

// Adds nothing to the shared fixture; it only gives the three tests here a suite name of their
// own. State that one group of scripts needs belongs in the script text, not in this class.
class path_builtins : public funcs_fixture {};

// Quarter circles drawn as one cubic each put their controls at 4/3 (sqrt 2 - 1) r = 0.5522847498 r
// along the tangents.
const script_case PAGE_CASES[] = {
    // moves, lines, closing
    {"m(1, 1); move(2, 2); if (nels(edges(p())) != 0) fail(\"two moves drew\");", nullptr},
    {"auto e; m(0, 0); l(10, 0, 10, 10, 0, 10); ce(); e = edges(p());"
     "if (nels(e) != 1 || e[0].open != 0 || nels(e[0].coords) != 26) fail(\"closed\");"
     "if (!near(e[0].coords[24], 0) || !near(e[0].coords[25], 0)) fail(\"closing line\");", nullptr},
    {"auto e; m(0, 0); l(10, 0, 10, 10); fe(); e = edges(p());"
     "if (e[0].open != 1 || nels(e[0].coords) != 14) fail(\"open\");", nullptr},
    {"auto e; m(1, 2); l(4, 6); e = edges(p())[0].coords;"
     "if (!near(e[2], 1) || !near(e[3], 2) || !near(e[4], 4) || !near(e[7], 6)) fail(\"line as cubic\");", nullptr},
    {"auto x, y; m(0, 0); rl(1, 0, 0, 1); current_point(&x, &y); if (!near(x, 1) || !near(y, 1)) fail(\"rl\");",
     nullptr},
    {"auto x, y; m(1, 1); rm(2, 3); current_point(&x, &y); if (!near(x, 3) || !near(y, 4)) fail(\"rm\");", nullptr},
    {"auto x, y, e; m(1, 1); rc(1, 0, 2, 0, 3, 1); current_point(&x, &y);"
     "if (!near(x, 4) || !near(y, 2)) fail(\"rc end\"); e = edges(p())[0].coords;"
     "if (!near(e[2], 2) || !near(e[3], 1)) fail(\"rc control\");", nullptr},
    {"auto e; m(0, 0); c(0, 1, 1, 1, 1, 0, 2, 0, 2, 1, 3, 1); e = edges(p())[0].coords;"
     "if (nels(e) != 14) fail(\"two curves\");", nullptr},
    // arcs
    {"auto e; arc_acw(0, 0, 10, 0, 2 * pi); e = edges(p())[0].coords;"
     "if (nels(e) != 26) fail(\"four quarters\");"
     "if (!close(e[2], 10, 1e-4) || !close(e[3], 5.522847498, 1e-4)) fail(\"acw control\");", nullptr},
    {"auto e; arc_cw(0, 0, 10, 0, 2 * pi); e = edges(p())[0].coords;"
     "if (nels(e) != 26 || !close(e[3], -5.522847498, 1e-4)) fail(\"cw control\");"
     "if (!close(e[6], 0, 1e-4) || !close(e[7], -10, 1e-4)) fail(\"cw first quarter\");", nullptr},
    {"auto e; arc_acw(0, 0, 10, 0, -pi / 2); e = edges(p())[0].coords;"
     "if (nels(e) != 20) fail(\"three quarters\");", nullptr},
    {"auto e; m(0, 0); arc_acw(10, 0, 5, pi, 2 * pi); e = edges(p())[0].coords;"
     "if (nels(e) != 20 || !close(e[6], 5, 1e-4)) fail(\"arc joined by a line\");", nullptr},
    {"auto x, y; arc_acw(0, 0, 10, 0, pi / 2); current_point(&x, &y);"
     "if (!close(x, 0, 1e-4) || !close(y, 10, 1e-4)) fail(\"arc end\");", nullptr},
    // rectangles
    {"auto e; rect(0, 0, 10, 5); e = edges(p());"
     "if (nels(e) != 1 || e[0].open != 0 || nels(e[0].coords) != 26) fail(\"rect\");"
     "if (!near(e[0].coords[6], 10) || !near(e[0].coords[13], 5)) fail(\"rect corners\");", nullptr},
    {"auto e; m(2, 3); rect(4, 5); e = edges(p())[0].coords;"
     "if (!near(e[0], 2) || !near(e[19], 8)) fail(\"rect from the point\");", nullptr},
    {"auto x, y; rect(0, 0, 1, 1); current_point(&x, &y);", "no current point"},
    {"rect(5, 5);", "no current point"},
    {"rect(1, 2, 3);", "3 arguments given to rect, but it takes 4"},
    // reversal
    {"auto e; m(0, 0); l(1, 0, 1, 1); e = edges(reverse_path(p()))[0].coords;"
     "if (nels(e) != 14 || !near(e[0], 1) || !near(e[1], 1) || !near(e[12], 0)) fail(\"reverse\");", nullptr},
    {"reverse_path(1);", "argument 1 of reverse_path() incorrectly supplied as"},
    {"edges(\"x\");", "argument 1 of edges() incorrectly supplied as"},
    // current point and matrices
    {"auto x, y; rotate(0.3); translate(2, 3); m(4, 5); current_point(&x, &y);"
     "if (!near(x, 4) || !near(y, 5)) fail(\"round trip\");", nullptr},
    {"auto e; rotate(0.7); scale(2, 3); skew(0.2, 0.1); m(1, 2); l(3, 4); e = edges(p())[0].coords;"
     "if (!close(e[0], 1, 1e-4) || !close(e[1], 2, 1e-4) || !close(e[6], 3, 1e-4) || !close(e[7], 4, 1e-4))"
     " fail(\"edges in user space\");", nullptr},
    {"auto x, y; sx(); scale(2); m(1, 1); rx(); current_point(&x, &y);"
     "if (!near(x, 2) || !near(y, 2)) fail(\"restored\");", nullptr},
    {"auto x, y; concat_matrix([struct a = 2, tx = 1]); m(1, 1); rx();", "restored without a save"},
    {"auto x, y; m(1, 1); scale(0, 1); current_point(&x, &y);", "cannot be inverted"},
    {"m(1, 1); scale(0, 1); edges(p());", "cannot be inverted"},
    {"concat_matrix([struct a = \"x\"]);", "Struct field \"a\" holds"},
    {"concat_matrix(1);", "argument 1 of concat_matrix() incorrectly supplied as"},
    {"skew(pi / 2);", "Skew angle in x"},
    {"skew(-3 * pi / 2);", "Skew angle in x"},
    {"skew(0, pi / 2);", "Skew angle in y"},
    {"skew(1, 2, 3);", "3 arguments given to skew, but it takes 2"},
    {"scale();", "0 arguments given to scale, but it takes 2"},
    {"rotate(\"a\");", "argument 1 of rotate() incorrectly supplied as"},
    {"translate(1);", "1 arguments given to translate, but it takes 2"},
    {"sx();", "matrices saved and not restored"},
    // argument checks
    {"move(1, 2, 3);", "3 arguments given to move, but it takes 2"},
    {"move(\"a\", 1);", "argument 1 of move() incorrectly supplied as \"a\""},
    {"m(1e31, 0);", "not finite or too large"},
    {"rm(1, 1);", "no current point"},
    {"m(0, 0); l(1);", "a line needs at least 2 numbers"},
    {"m(0, 0); l(1, 2, 3);", "line numbers come in pairs"},
    {"l(1, 2);", "no current point"},
    {"m(0, 0); l(1, 2, \"x\", 4);", "argument 3 of l() incorrectly supplied as"},
    {"m(0, 0); c(1, 2, 3, 4, 5);", "a curve needs at least 6 numbers"},
    {"m(0, 0); c(1, 2, 3, 4, 5, 6, 7);", "curve numbers come in groups of 6"},
    {"arc_acw(0, 0, 1, 0);", "4 arguments given to arc_acw, but it takes 5"},
    {"ce(1);", "1 arguments given to ce, but it takes 0"},
    {"p(1);", "1 arguments given to p, but it takes 0"},
    {"auto x; current_point(&x, 1);", "argument 2 of current_point() incorrectly supplied as"},
    {"set_matrix([struct a = 1]);", "\"set_matrix\" undefined"},
    {"current_matrix();", "\"current_matrix\" undefined"},
};

// The coordinate counts in the table follow one rule: a start point is 2 numbers and each segment,
// straight lines included, is a cubic of 6 more. Three line pairs and the closing line give 2 + 4
// * 6 = 26, so the last point sits at 24 and 25. An arc adds one cubic per quarter turn:
// anticlockwise from 0 to -pi / 2 runs through three quarters, giving 20. The arc joined by a line
// also has 20, from one line and two quarters, and e[6] is 5 because the line ends at 10 - 5.
TEST_F(path_builtins, page_scripts)
{
    // A null message marks a script that must check itself and succeed; any other entry holds
    // wording from the error it must raise. The matrix rows depend on points being fixed under the
    // matrix in force when they are placed and read back through the inverse of the current one.
    // Thus (1, 1) placed under scale(2) reads as (2, 2) once rx() has restored the matrix, and
    // reading after scale(0, 1) fails because no inverse exists.
    check_cases(PAGE_CASES, run_page);
}

// A failing step keeps the steps before it: the first pair of a line stays.
TEST_F(path_builtins, failing_line_keeps_earlier_pairs)
{
    // The l() call takes its arguments pair by pair: (1, 0) is drawn before "x", argument 3, stops
    // it. The onerror branch catches that error so the script can go on to read the current point.
    // If all arguments were checked before drawing, the point would still be (0, 0) and the
    // near(x, 1) test would fail. The caught error in r is not compared; the page table covers
    // that wording.
    EXPECT_EQ(run_page("auto x, y, r; m(0, 0); try l(1, 0, \"x\", 1); onerror r = error;"
                       "current_point(&x, &y); if (!near(x, 1) || !near(y, 0)) fail(\"kept\");"),
              "");
}

// Fields left out of a matrix struct take identity values, so [struct] gives a = 1, d = 1 and b =
// 0. The concat row also depends on the starting matrix, which scales by 10: a becomes 2 * 10, the
// omitted d becomes 1 * 10, and ty = 1 becomes 10 because the new matrix applies before the
// current one. In the opposite order ty would stay 1. The round trip can compare with != because
// its values are exact in binary floating point.
const script_case UNSTRUCTURED_CASES[] = {
    {"auto m; set_matrix([struct a = 2, b = 0.5, c = -1, d = 3, tx = 4, ty = 5]); m = current_matrix();"
     "if (m.a != 2 || m.b != 0.5 || m.c != -1 || m.d != 3 || m.tx != 4 || m.ty != 5) fail(\"round trip\");",
     nullptr},
    {"auto m; concat_matrix([struct a = 2, ty = 1]); m = current_matrix();"
     "if (m.a != 20 || m.d != 10 || m.ty != 10 || m.tx != 0) fail(\"concat\");", nullptr},
    {"auto m; set_matrix([struct]); m = current_matrix(); if (m.a != 1 || m.d != 1 || m.b != 0) fail(\"defaults\");",
     nullptr},
    {"set_matrix([struct tx = [array]]);", "Struct field \"tx\" holds"},
    {"current_matrix(1);", "1 arguments given to current_matrix, but it takes 0"},
};

// The concat row needs a fresh starting matrix. If the matrix set by the row before it carried
// over, a would come out as 2 * 2 = 4 instead of 20.
TEST_F(path_builtins, unstructured_scripts)
{
    // The runner matters as much as the table: set_matrix and current_matrix exist for these
    // scripts, while the last two page cases require the same names to be undefined. Passing
    // run_page here would make these rows fail.
    check_cases(UNSTRUCTURED_CASES, run_unstructured);
}

}  // namespace
