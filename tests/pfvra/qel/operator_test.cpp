// Binary and unary operators: one table of (expression -> printed result or message), covering
// every operand pair with its own rules, the assignment forms, and the refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/pfvra/qel/script_harness.h"

namespace {

// Pairs script source with the outcome its run must give. The two table tests below wrap expr in a
// print call, run it through the harness and compare the collected output with expect, so one row
// stands for a whole script. A leading '!' in expect marks a refusal message; without it the text
// is what print writes.
struct op_case {
    // A single expression in operator_table; in assignment_forms, statements separated by "; " of
    // which the last is the expression to print.
    const char *expr;
    // Leaves out the "1: " prefix and the closing ';', which the loops add. Empty is a valid
    // expectation: "abc"[7] prints nothing, so the wanted output is just ";".
    const char *expect;
};

}  // namespace

TEST_F(script_test, operator_table)
{
    // Int results wrap at 32 bits, division truncates toward zero, and a shift uses the low five
    // bits of its count: 33 & 31 is 1, so 1 << 33 gives 2. Conditionals group from the left: 1 ? 0
    // : 1 ? 5 : 6 reads as (1 ? 0 : 1) ? 5 : 6 and gives 6, where C would give 0. An empty string
    // counts as true, so !"" is 0. The fail("no") operands check that && and || skip the right
    // side once the left decides.
    static const op_case cases[] = {
        // int, int
        {"7 * 6", "42"}, {"7 + -9", "-2"}, {"3 - 5", "-2"},
        {"7 / -2", "-3"}, {"7 % -2", "1"}, {"-7 / 2", "-3"}, {"-7 % 2", "-1"},
        {"1 / 0", "!division by 0"}, {"1 % 0", "!modulus by 0"},
        {"2147483647 + 1", "-2147483648"}, {"65536 * 65536", "0"},
        {"(-2147483647 - 1) / -1", "-2147483648"}, {"(-2147483647 - 1) % -1", "0"},
        {"-(-2147483647 - 1)", "-2147483648"},
        {"1 << 33", "2"}, {"-8 >> 1", "-4"}, {"1 << 31", "-2147483648"}, {"16 >> 36", "1"},
        {"12 & 10", "8"}, {"12 ^ 10", "6"}, {"12 | 10", "14"},
        {"1 < 2", "1"}, {"2 < 1", "0"}, {"2 <= 2", "1"}, {"3 >= 4", "0"}, {"3 > 2", "1"},
        {"3 == 3", "1"}, {"3 != 3", "0"},
        {"0x1F + 017", "46"}, {"'a'", "97"}, {"'\\x41' + '\\101' + '\\cA'", "131"}, {"''", "0"},
        {"'\\e' + '\\n' + '\\t'", "46"},
        // floats and mixtures
        {"1.5 * 2", "3"}, {"1 + .5", "1.5"}, {"1e3 - 1", "999"}, {"7 / 2.0", "3.5"}, {"08", "8"},
        {"1.0 / 0", "!division by 0"}, {"1 / 0.0", "!division by 0.0"}, {"1.0 / 0.0", "!division by 0.0"},
        {"1 == 1.0", "1"}, {"2.5 > 2", "1"}, {"1 < 1.5", "1"}, {"2.0 != 2", "0"},
        {"1.5 % 1", "!attempt to perform \"1.5 % 1\""},
        // strings
        {"\"ab\" + \"cd\"", "abcd"}, {"\"a\" \"b\" \"c\"", "abc"},
        {"\"abc\" < \"abd\"", "1"}, {"\"ab\" < \"abc\"", "1"}, {"\"b\" > \"abc\"", "1"},
        {"\"\\xff\" > \"a\"", "1"}, {"\"abc\" == \"abc\"", "1"}, {"\"abc\" >= \"abd\"", "0"},
        {"1 == \"1\"", "0"}, {"1 != \"1\"", "1"}, {"\"a\" - \"b\"", "!attempt to perform \"\"a\" - \"b\"\""},
        {"\"abc\"[1]", "b"}, {"\"abc\"[7]", ""},
        // regular expressions
        {"\"x=12\" ~ #[0-9]#", "1"}, {"\"x=12\" !~ #[0-9]#", "0"}, {"#q# ~ \"abc\"", "0"},
        {"\"x=12\" ~~ #=([0-9]+)#", "12"}, {"\"x=12\" ~~ #=[0-9]+#", "NULL"}, {"\"abc\" ~~ #z(.)#", "NULL"},
        {"\"a1b2\" ~~~ #(a)(.)(b)(.)#", "[a,1,b,2]"}, {"\"ab\" ~~~ #(a)|(b)#", "[a]"},
        {"\"ab\" ~~~ #x#", "NULL"},
        // arrays, structs and sets
        {"[array 1, 2] + [array 3]", "[1,2,3]"}, {"[array 1, 2, 3] << 1", "[2,3]"},
        {"[array 1, 2] << 5", "[]"}, {"[array 1, 2] << -3", "[1,2]"},
        {"[array 1, 2] == [array 1, 2]", "1"}, {"[array 1, 2] == [array 2, 1]", "0"},
        {"([struct a = 1] + [struct b = 2]).b", "2"}, {"([struct a = 1] + [struct a = 3]).a", "3"},
        {"[struct a = 1] == [struct a = 1]", "1"},
        {"[set 1, 2] < [set 1, 2, 3]", "1"}, {"[set 1, 2] < [set 1, 2]", "0"},
        {"[set 1, 2] <= [set 1, 2]", "1"}, {"[set 1, 3] > [set 1]", "1"}, {"[set 1] >= [set 2]", "0"},
        {"([set 1] + [set 2]) == [set 1, 2]", "1"}, {"([set 1, 2] - [set 2]) == [set 1]", "1"},
        {"([set 1, 2, 3] * [set 2, 3, 4]) == [set 3, 2]", "1"},
        {"[set 1] + [array 1]", "!attempt to perform \"a set + an array\""},
        // pointers
        {"*(&[array 4, 5][0] + 1)", "5"}, {"(&[array 4, 5][1]) - (&[array 4, 5][0])", "1"},
        {"&[array 4][1] > &[array 4][0]", "1"}, {"*&5", "5"}, {"*3", "!pointer required, but 3 given"},
        // unary
        {"!0", "1"}, {"!NULL", "1"}, {"!\"\"", "0"}, {"!5", "0"}, {"-2.5", "-2.5"}, {"~0", "-1"},
        {"+7", "7"}, {"-\"a\"", "!attempt to perform \"- string\""}, {"~1.5", "!attempt to perform \"~ float\""},
        // logic and conditionals
        {"0 && fail(\"no\")", "0"}, {"1 || fail(\"no\")", "1"}, {"1 && 7", "7"}, {"0 || \"x\"", "x"},
        {"NULL || 0", "0"}, {"1 ? 2 : 3", "2"}, {"0 ? 2 : 3", "3"}, {"0 ? 1 : 0 ? 5 : 6", "6"},
        {"1 ? 0 : 1 ? 5 : 6", "6"},
        {"1 + 2 * 3", "7"}, {"(1 + 2) * 3", "9"}, {"10 - 3 - 2", "5"}, {"2 * 3 % 4", "2"},
        {"1 | 2 ^ 3 & 4", "3"}, {"1 < 2 == 1", "1"}, {"(1, 2)", "2"},
        // the others refuse
        {"[array] * 2", "!attempt to perform \"an array * 2\""},
        {"1 in 2", "!attempt to perform \"1 in 2\""}, {"\"a\" over \"b\"", "!attempt to perform \"\"a\" over \"b\"\""},
        {"NULL < 1", "!attempt to perform \"a NULL < 1\""},
        {"@[array 1] == [array 1]", "1"},
    };
    for (const op_case &c : cases) {
        // The expression becomes a print argument, so a bare comma would split it into two
        // arguments; the comma operator row brings its own parentheses for that reason.
        std::string got = run(std::string("print(") + c.expr + ");");
        // "!division by 0" turns into "!1: division by 0", and "42" into "42;". Printed text that
        // itself starts with '!' cannot be expected in this table.
        std::string want = c.expect[0] == '!' ? std::string("!1: ") + (c.expect + 1) : std::string(c.expect) + ";";
        EXPECT_EQ(got, want) << c.expr;
    }
}

TEST_F(script_test, assignment_forms)
{
    // First row traced: 5, 7, 21, 20, 5, 2. Rows ending in x * 10 + y or y * 10 + x pack both
    // variables into one number, so "34" after y = x++ means y took the old 3 while x moved on to
    // 4.
    static const op_case cases[] = {
        {"x = 5; x += 2; x *= 3; x -= 1; x /= 4; x %= 3; x", "2"},
        {"x = 1; x <<= 4; x >>= 2; x |= 3; x &= 6; x ^= 1; x", "7"},
        {"x = \"ab\"; x += \"c\"; x", "abc"},
        {"x = \"k=42\"; x ~~= #=(.*)#; x", "42"},
        {"x = 1; y = 2; x <=> y; x * 10 + y", "21"},
        {"x = 3; y = x++; y * 10 + x", "34"},
        {"x = 3; y = ++x; y * 10 + x", "44"},
        {"x = 3; y = x--; y * 10 + x", "32"},
        {"x = 3; --x; x--; x", "1"},
        {"x = [array 1, 2]; x[1] += 5; x[1]", "7"},
        {"x = [struct n = 1]; x.n++; x.n", "2"},
        {"x = [array 0]; y = &x[0]; *y = 9; x[0]", "9"},
        {"x = [struct p = [struct q = 1]]; x.p.q = 4; x.p.q", "4"},
        {"x = [struct q = 6]; y = &x; y->q", "6"},
        {"x = 1; y = (x = 2) + 1; x * 10 + y", "23"},
        {"x = 4; (x > 3 ? x : y) = 0; x", "0"},
        {"x = 1; x in= 2; x", "!attempt to perform \"1 in= 2\""},
    };
    for (const op_case &c : cases) {
        // The + 2 skips the last ';' and the one space after it, so rows must keep exactly that
        // spacing. The final expression runs twice, first as a statement and then inside print,
        // and so must have no side effects.
        std::string got = run(std::string("static x, y; ") + c.expr + "; print(" +
                              (strrchr(c.expr, ';') ? strrchr(c.expr, ';') + 2 : c.expr) + ");");
        std::string want = c.expect[0] == '!' ? std::string("!1: ") + (c.expect + 1) : std::string(c.expect) + ";";
        EXPECT_EQ(got, want) << c.expr;
    }
}

// Operators that leave a value, used as statements, leave the operand stack as they found it.
TEST_F(script_test, statements_leave_operand_stack_clean)
{
    // Taken as a baseline, so the test does not depend on the stack being empty here.
    u32 before = qel_operand_depth();
    // The four extra steps on i cancel out, leaving 500 passes. With a = 1 and b = 0, a && b
    // evaluates both operands while a || b stops at the first, so both ways out of a logical
    // operator are run.
    EXPECT_EQ(run("static i, a = 1, b = 0;"
                  "for (i = 0; i < 500; i++) { a && b; a || b; a ? b : a; i++; ++i; i--; --i; a + b; [array 1][0]; }"
                  "print(i);"),
              "500;");
    // A single value left behind per pass would show up here as 500 extra entries.
    EXPECT_EQ(qel_operand_depth(), before);
}

TEST(qel_rounding, floor_and_ceil_hold_outside_the_int_range)
{
    // 3e10 would be spoilt by a conversion through a 32-bit int, and -2147483649.5 still has a
    // fraction to round although it lies below that range. For 2147483647.5 the floor is the
    // largest int and the ceiling is one past it.
    struct {
        f64 x, floor, ceil;
    } cases[] = {
        {-0.5, -1, -0.0}, {2.0, 2, 2}, {2.5, 2, 3}, {-2.5, -3, -2},
        {3e10, 3e10, 3e10}, {-2147483649.5, -2147483650.0, -2147483649.0}, {2147483647.5, 2147483647, 2147483648.0},
        {1e300, 1e300, 1e300}, {HUGE_VAL, HUGE_VAL, HUGE_VAL},
    };
    for (auto &c : cases) {
        EXPECT_EQ(qel_floor(c.x), c.floor) << c.x;
        // Equality treats -0.0 and 0.0 as the same, so the sign of the zero expected for -0.5 is
        // not checked.
        EXPECT_EQ(qel_ceil(c.x), c.ceil) << c.x;
    }
    // NaN compares unequal even to itself, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(qel_floor(NAN)));
    EXPECT_TRUE(std::isnan(qel_ceil(NAN)));
}
