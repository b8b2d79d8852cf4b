/*
 * Runs one script each for arithmetic, assignment, function calls, loops and undefined names,
 * comparing printed output and error message.
 */
#include <gtest/gtest.h>

#include "tests/pfvra/qel/script_harness.h"

TEST_F(script_test, smoke)
{
    EXPECT_EQ(run("print(1 + 2);"), "3;");
    EXPECT_EQ(run("static x = 4; x = x * 2; print(x);"), "8;");
    EXPECT_EQ(run("static f(a, b) { return a - b; } print(f(7, 2));"), "5;");
    EXPECT_EQ(run("static i; for (i = 0; i < 3; i++) print(i);"), "0;1;2;");
    EXPECT_EQ(run("y = 1;"), "!1: \"y\" undefined");
}
