// The builtin convention and the core builtins in process: key letters (pointer forms
// included), results through pointers, sprintf against the C library's own formatting, and
// every allocation of a builtin-heavy script failing in turn.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
    };
    for (const auto &c : cases) {
        // The language widens integer conversions to long: the C side gets an "l" before the letter.
        std::string cf = c.fmt;
        size_t letter = cf.find_last_not_of('|');
        char want[128], src[160];
        if (c.is_int) {
            snprintf(want, sizeof want, cf.insert(letter, "l").c_str(), (long)c.v);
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
