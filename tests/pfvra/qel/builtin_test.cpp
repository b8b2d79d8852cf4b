// The builtin convention and the core builtins in process: key letters (pointer forms
// included), results through pointers, sprintf against the C library's own formatting, and
// every allocation of a builtin-heavy script failing in turn.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "pfvra/qel/qel_regex.h"
#include "tests/pfvra/qel/script_harness.h"

namespace {

class builtin_test : public script_test {
protected:
    void SetUp() override
    {
        script_test::SetUp();
        ASSERT_EQ(qel_define_core_builtins(), qel_rc::ok);
        define("print", bi_print);
        define("nnN", bi_check);
        define("fis", bi_store);
    }
    // nnN(a, b, &c): the three values as doubles.
    static qel_rc bi_check(qel_obj **args, int argc, qel_func *self)
    {
        f64 a, b, c;
        if (qel_typecheck(args, argc, self, "nnN", &a, &b, &c) != qel_rc::ok)
            return qel_rc::fail;
        char t[96];
        snprintf(t, sizeof t, "%g %g %g", a, b, c);
        return qel_str_ret(t, (u32)strlen(t));
    }
    // fis(&f, &i, &s): stores 1.5, 7 and "s" through the pointers.
    static qel_rc bi_store(qel_obj **args, int argc, qel_func *self)
    {
        return qel_retcheck(args, argc, self, "fis", 1.5, 7, "s");
    }
};

}  // namespace

TEST_F(builtin_test, key_letters_and_pointer_results)
{
    static const struct {
        const char *src, *want;
    } cases[] = {
        {"static x = 3; print(nnN(1, 2.5, &x));", "1 2.5 3;"},
        {"static x = 3; print(nnN(1, 2.5, x));", "!1: argument 3 of nnN() incorrectly supplied as 3"},
        {"static x = \"q\"; print(nnN(1, 2, &x));", "!1: argument 3 of nnN() incorrectly supplied as a ptr"},
        {"print(nnN(1, 2));", "!1: 2 arguments given to nnN, but it takes 3"},
        {"static a, b, c; fis(&a, &b, &c); print(a, b, c, typeof(b));", "1.5 7 s int;"},
        {"static a; fis(&a, 1, 2);", "!1: argument 2 of fis() incorrectly supplied as 1"},
        {"print(floor(-0.5), ceil(2.0), floor(1e300) == 1e300);", "-1 2 1;"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.src), c.want) << c.src;
}

// Each conversion against the C library's snprintf of the same conversion and value.
TEST_F(builtin_test, sprintf_agrees_with_the_c_library)
{
    static const struct {
        const char *fmt;
        double v;
        bool is_int;
    } cases[] = {
        {"%d", -42, true},     {"%5d", 42, true},    {"%-5d|", 42, true},  {"%+d", 7, true},
        {"%05d", -3, true},    {"%x", 3054, true},   {"%#X", 3054, true},  {"%o", 8, true},
        {"%u", 9, true},       {"% d", 5, true},     {"%.3d", 5, true},    {"%i", -1, true},
        {"%f", 3.14159, false}, {"%.2f", 2.005, false}, {"%10.3e", 12345.678, false},
        {"%g", 1e-5, false},   {"%G", 1e20, false},  {"%-8.1f|", -0.05, false}, {"%E", 0.5, false},
        {"%+.0f", 2.5, false}, {"%#g", 1.0, false},
        // The language's ints are 32 bits wide, and so are its unsigned conversions.
        {"%x", -1, true},      {"%X", -255, true},   {"%o", -1, true},     {"%u", -2, true},
        {"%x", -2147483648.0, true}, {"%d", -2147483648.0, true}, {"%#o", 2147483647, true},
        // Bare conversions inside text, numbers of every length and both ends of the range.
        {"k%d", 0, true},      {"k%d|", 9, true},    {"%d", 10, true},     {"%i", 1000000, true},
        {"<%d>", -7, true},    {"%d", 2147483647, true}, {"%i", -2147483648.0, true},
    };
    for (const auto &c : cases) {
        // The C side formats a 32-bit int as it stands.
        char want[128], src[160];
        if (c.is_int) {
            snprintf(want, sizeof want, c.fmt, (int)c.v);
            snprintf(src, sizeof src, "print(sprintf(\"%s\", %ld));", c.fmt, (long)c.v);
        } else {
            snprintf(want, sizeof want, c.fmt, c.v);
            snprintf(src, sizeof src, "print(sprintf(\"%s\", %.17g));", c.fmt, c.v);
        }
        EXPECT_EQ(run(src), std::string(want) + ";") << c.fmt;
    }
    // A byte mem dumps as hexadecimal: 36 bytes a line, or 24 with blanks, with the "#" flag.
    std::string z72(72, '0'), z36b;
    for (int i = 0; i < 24; i++)
        z36b += "00 ";
    EXPECT_EQ(run("print(sprintf(\"%#x\", alloc(40)));"), z72 + "\n" + std::string(8, '0') + "\n;");
    EXPECT_EQ(run("print(sprintf(\"%# x\", alloc(25)));"), z36b + "\n00 \n;");
    EXPECT_EQ(run("print(sprintf(\"%d|%.1s\", 0, alloc(3)));"), std::string("0|") + '\0' + ";");
}

// Integer conversions of values a 32-bit int cannot hold: floats saturate at the ends of the int
// range, a hexadecimal literal that fills 32 bits is the negative int it spells, and an integer
// text beyond 32 bits saturates (int) or reads as a float (num), never changing its sign.
TEST_F(builtin_test, integers_beyond_32_bits)
{
    static const struct {
        const char *src, *want;
    } cases[] = {
        {"print(sprintf(\"%d %u %x\", 3e9, -2.0, -1.5));", "2147483647 4294967294 ffffffff;"},
        {"print(sprintf(\"%d %x %X\", -1e12, 0x80000000, 0xFFFFFF01));", "-2147483648 80000000 FFFFFF01;"},
        {"print(sprintf(\"%s=%d,%i\", \"x\", -9.75, 2.5e9));", "x=-9,2147483647;"},
        {"print(int(\"3000000000\"), int(\"-3000000000\"), int(\"4294967297\"), int(\"0x100000001\"));",
         "2147483647 -2147483648 2147483647 2147483647;"},
        {"print(int(\"2147483647\"), int(\"-2147483648\"), int(\"0x7fffffff\"), int(\"017\"));",
         "2147483647 -2147483648 2147483647 15;"},
        {"print(num(\"3000000000\") == 3000000000.0, typeof(num(\"3000000000\")), num(\"-4294967297\") == -4294967297.0);",
         "1 float 1;"},
        {"print(num(\"040000000000\") == 4294967296.0, num(\"0x100000000 \") == 4294967296.0, typeof(num(\"-2147483648\")));",
         "1 1 int;"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.src), c.want) << c.src;
}

// Conversions the formatter refuses, each with its message: too long a conversion (or too wide a
// field), one that ends in no conversion letter (so "%n" and "%p" are never passed on), too few
// arguments and arguments of the wrong type.
TEST_F(builtin_test, sprintf_refusals)
{
    const std::string too_long = "!1: printf-conversion specification too long";
    static const struct {
        std::string src, want;
    } cases[] = {
        {"sprintf(\"%" + std::string(60, '0') + "1d\", 1);", too_long},
        {"sprintf(\"%2000000d\", 1);", too_long},
        {"sprintf(\"%.2000000f\", 1.0);", too_long},
        {"sprintf(\"%*.*.*d\", 1, 2, 3, 4);", too_long},
        {"sprintf(\"%n\", 1);", too_long},
        {"sprintf(\"%p\", 1);", too_long},
        {"sprintf(\"%5\");", too_long},
        {"sprintf(\"%d\");", "!1: sprintf: \"%d\" has no argument: the format wants more values than the 0 given"},
        {"sprintf(\"%f\", \"x\");", "!1: sprintf: \"%f\" wants a number, but was given the string \"x\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.src), c.want) << c.src;
}

TEST_F(builtin_test, each_allocation_failing_in_turn)
{
    const std::string src =
        "static s = sprintf(\"%d-%s-%5.1f\", 4, \"x\", 2.25), a = array(1, \"b\", 2.5), t, v;\n"
        "t = gsub(\"banana\", #an#, \"<\\\\&>\") + implode(explode(\"hi\")) + interval(\"hello\", 1, 3);\n"
        "v = struct(\"k\", 1, \"j\", 2); assign(v, \"m\", keys(v)); push(a, smash(\"a,b\", \",\"));\n"
        "v = parse(\"static z = 5;\").z + nels(gettokens(\"p q r\\n\")) + num(\"12\") + int(\"0x10\");\n"
        "try fail(\"y\"); onerror t += error;\n"
        "print(s, t, v, nels(a), string(2.5), call([func (x) { return x * 2; }], [array 4]));\n";
    const std::string full = "4-x-  2.2 b<an><an>ahielly 36 4 2.5 8;";
    ASSERT_EQ(run(src), full);
    int failures = fail_each_allocation(src, full);
    EXPECT_GT(failures, 50);
}

// A large pattern on a long text answers what the text holds, however much work the match takes:
// the operators, sub and gsub see the match, its first alternative that matches ("x*y3"), as a
// backtracking matcher finds it (no step allowance turns it into no match).
TEST_F(builtin_test, long_matches_answer_true)
{
    std::string alternatives;
    for (int i = 1; i <= 300; i++)
        alternatives += (i > 1 ? "|" : "") + std::string("x*y") + std::to_string(i);
    const std::string src = "static t = \"x\", r = regexp(\"(" + alternatives + ")\");\n"
                            "while (sizeof(t) < 2000) t += t;\nt += \"y300\";\n"
                            "print(t ~ r, t !~ r, sizeof(t ~~ r), sizeof(t ~~~ r), sub(t, r, \"z\"), gsub(t, r, \"z\"));\n";
    EXPECT_EQ(run(src), "1 0 2050 1 z00 z00;");
}
