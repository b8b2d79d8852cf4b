// The evaluator's decoded code: runs of items done as one (a name or value with int constants
// and operators, compound-assignment lvalues, "x++" for effect) must give what the single items
// give, for every operand type, including the messages and their lines; and the name caches
// kept per code position must follow scopes, supers and keys added at run time.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/pfvra/qel/script_harness.h"

namespace {

class decoded_test : public script_test {
protected:
    void SetUp() override
    {
        script_test::SetUp();
        for (const qel_builtin_def *d = qel_core_builtins; d->name; d++)
            if (!strcmp(d->name, "assign") || !strcmp(d->name, "scope") || !strcmp(d->name, "super"))
                define(d->name, d->fn);
    }
};

// The output with its message's line, for comparing two spellings of one computation.
std::string with_vars(const std::string &left, const std::string &expr)
{
    return "static x = " + left + ", k1 = 3, k2 = 7, k3 = 0, k4 = -1, k5 = 31, one = 1;\nprint(" + expr + ");";
}

}  // namespace

// Every chain of constants is run folded (constants written in place) and plain (the same
// constants read from variables, which no run takes): both must print the same, or fail with
// the same message on the same line.
TEST_F(decoded_test, constant_runs_agree_with_single_operators)
{
    static const char *const lefts[] = {"0",   "1",    "-1",  "7",          "2147483647", "-2147483647 - 1",
                                        "2.5", "\"a\"", "NULL", "[array 1]", "-0.0"};
    struct chain {
        const char *folded, *plain;
    };
    static const chain chains[] = {
        {"x + 3", "x + k1"},           {"x - 3", "x - k1"},           {"x * 3 % 7", "x * k1 % k2"},
        {"x / 0", "x / k3"},           {"x % 0", "x % k3"},           {"x / -1", "x / k4"},
        {"x % -1", "x % k4"},          {"x << 31", "x << k5"},        {"x >> 31", "x >> k5"},
        {"x & 7 | 3 ^ 7", "x & k2 | k1 ^ k2"}, {"x < 3", "x < k1"},  {"x >= 7", "x >= k2"},
        {"x == 0", "x == k3"},         {"x != -1", "x != k4"},        {"x < 3 + 1", "x < k1 + one"},
        {"x + 3 < 7", "x + k1 < k2"},  {"x * 3 / 0 + 1", "x * k1 / k3 + one"},
        {"(x + 3) * 7", "(x + k1) * k2"}, {"x in 3", "x in k1"},     {"x ~ 3", "x ~ k1"},
        {"x + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1", "x + one + one + one + one + one + one + one + one + one + one"},
    };
    for (const char *l : lefts)
        for (const chain &c : chains) {
            std::string folded = run(with_vars(l, c.folded)), plain = run(with_vars(l, c.plain));
            EXPECT_EQ(folded, plain) << l << ": " << c.folded;
        }
    // The same with the value below coming from an expression rather than a name.
    EXPECT_EQ(run("static x = 5;\nprint((x + 0) * 3 % 7, [array 4][0] - 2 < 3);"), "1 1;");
    EXPECT_EQ(run("static s = \"a\";\nprint(1);\nprint(s[0] * 3 % 7);"), "1;!3: attempt to perform \"\"a\" * 3\"");
}

// Int operators on the decoded paths (two names, a name and a constant) against the general
// operator called directly, for every pair of a set of edge values.
TEST_F(decoded_test, int_operators_agree_with_the_general_operator)
{
    static const i32 values[] = {0, 1, -1, 7, -7, 31, 32, 2147483647, -2147483647 - 1};
    static const i32 subs[] = {QEL_OP_MUL, QEL_OP_DIV, QEL_OP_MOD, QEL_OP_ADD, QEL_OP_SUB, QEL_OP_SHR,
                               QEL_OP_SHL, QEL_OP_BAND, QEL_OP_BXOR, QEL_OP_BOR, QEL_OP_LT, QEL_OP_GT,
                               QEL_OP_LE, QEL_OP_GE, QEL_OP_EQ, QEL_OP_NE};
    for (i32 a : values)
        for (i32 b : values)
            for (i32 sub : subs) {
                qel_obj *x = qel_new_int(a), *y = qel_new_int(b);
                qel_clear_message();
                qel_obj *r = qel_binary(x, y, sub);
                std::string want = r ? show(r) + ";" : std::string("!2: ") + qel_message;
                qel_unref(r);
                qel_unref(x);
                qel_unref(y);
                char src[160];
                snprintf(src, sizeof src, "static a = %d, b = %d;\nprint(a %s b);", (int)a, (int)b, qel_op_text[sub]);
                EXPECT_EQ(run(src), want) << src;
                if (b < 0)
                    continue;  // a constant is written without its sign
                snprintf(src, sizeof src, "static a = %d;\nprint(a %s %d);", (int)a, qel_op_text[sub], (int)b);
                EXPECT_EQ(run(src), want) << src;
            }
}

// x++, x--, ++x and x += 1 for effect, beside x = x + one, on ints at the edges and on the types
// that refuse; the variable is found in the function's autos, the file's statics and a struct.
TEST_F(decoded_test, steps_agree_with_plain_assignment)
{
#define KS "one = 1, k7 = 7, k3 = 3, k0 = 0, km1 = -1, c = [array 1, 7, -9, 3, 0, -1, 33, 6]"
    static const char *const values[] = {"0", "2147483647", "-2147483647 - 1", "2.5", "\"a\"", "NULL"};
    // The plain forms take their operands from an array, which no run folds.
    static const char *const folded[] = {"x++",     "x--",      "++x",     "x += 1",          "x -= 1",
                                         "x += 7",  "x -= -9",  "x *= 3",  "x /= 0",          "x %= -1",
                                         "x <<= 33", "x &= 6",  "x += k7", "x -= k3 * 5 % 4", "x /= k0",
                                         "x %= km1", "x += k7 / 0"};
    static const char *const plain[] = {"x = x + one", "x = x - one", "x = x + one", "x += c[0]",
                                        "x -= c[0]",   "x += c[1]",   "x -= c[2]",   "x *= c[3]",
                                        "x /= c[4]",   "x %= c[5]",   "x <<= c[6]",  "x &= c[7]",
                                        "x += c[1]",   "x -= c[3] * 5 % 4", "x /= c[4]", "x %= c[5]",
                                        "x += c[1] / 0"};
    static_assert(sizeof folded == sizeof plain, "a plain form for each");
    for (const char *v : values)
        for (size_t i = 0; i < sizeof folded / sizeof folded[0]; i++) {
            for (const char *where : {"static x = %s, " KS ";\n%s;\nprint(x);",
                                      "static " KS ";\nstatic f() { auto x = %s;\n%s;\nprint(x); }\nf();"}) {
                char a[256], b[256];
                snprintf(a, sizeof a, where, v, folded[i]);
                snprintf(b, sizeof b, where, v, plain[i]);
                EXPECT_EQ(run(a), run(b)) << a;
            }
        }
    EXPECT_EQ(run("static s = [struct x = 1]; s.x++; s.x += 2; print(s.x);"), "4;");
    EXPECT_EQ(run("static x = 1; static f() { x++; x += 2; } f(); f(); print(x);"), "7;");
    EXPECT_EQ(run("static i, n = 0; for (i = 0; i < 1000; i++) n += i; print(i, n);"), "1000 499500;");
    EXPECT_EQ(run("static i, y = 70001, z = 3; for (i = 0; i < 3; i++) { y += y; z -= y * 2 % 7; } print(y, z);"),
              "560008 -4;");
#undef KS
}

// A name cached at one code position is looked up again when the scope it was found through
// changes: keys added to the function's own scope or to a struct on the chain, supers changed,
// and a new call's scope that holds or lacks the name.
TEST_F(decoded_test, name_caches_follow_scopes_and_supers)
{
    EXPECT_EQ(run("static v = 1;\n"
                  "static f(n) { auto k; for (k = 0; k < 3; k++) { if (k == n) assign(scope(), \"v\", 10 + k); "
                  "print(v); } }\n"
                  "f(1); f(5); f(0);"),
              "1;11;11;1;1;1;10;10;10;");
    EXPECT_EQ(run("static a = [struct v = 1], b = [struct v = 2], c = [struct w = 0];\n"
                  "static f() {\n"
                  "    auto i, old = super(scope());\n"
                  "    super(a, old); super(b, old); super(c, a);\n"
                  "    for (i = 0; i < 6; i++) {\n"
                  "        if (i == 0) super(scope(), a);\n"
                  "        if (i == 2) super(scope(), b);\n"
                  "        if (i == 3) super(scope(), c);\n"
                  "        if (i == 4) assign(c, \"v\", 3);\n"
                  "        print(v);\n"
                  "    }\n"
                  "}\n"
                  "f();"),
              "1;1;2;1;3;3;");
    // Recursion: every call's scope is a new copy; the function's own name is found below it.
    EXPECT_EQ(run("static fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\nprint(fib(15));"),
              "610;");
    // An undefined name fails at its line however often its position ran before.
    EXPECT_EQ(run("static g(d) { if (d) return zz; return 0; }\nstatic i;\nfor (i = 0; i < 5; i++) g(i == 3);"),
              "!1: \"zz\" undefined");
}
// A struct filled with data while a loop's names stay cached (no look-up ever passed through
// it), then put on a scope's chain: the first key it gains there hides the name below it at
// once, and so does every later one, however the struct has grown meanwhile.
TEST_F(decoded_test, a_data_struct_put_on_a_scope_chain_hides_names)
{
    for (const qel_builtin_def *d = qel_core_builtins; d->name; d++)
        if (!strcmp(d->name, "sprintf") || !strcmp(d->name, "nels"))
            define(d->name, d->fn);
    EXPECT_EQ(run("static v = 1, d = [struct], i;\n"
                  "for (i = 0; i < 300; i++) d[sprintf(\"k%d\", i)] = i * 2;\n"
                  "static f() {\n"
                  "    auto k;\n"
                  "    super(d, super(scope())); super(scope(), d);\n"
                  "    for (k = 0; k < 4; k++) {\n"
                  "        if (k == 1) assign(d, \"v\", 5);\n"
                  "        if (k == 2) for (i = 0; i < 300; i++) d[sprintf(\"j%d\", i)] = i;\n"
                  "        if (k == 3) d[\"k0\"] = 7;\n"
                  "        print(v, k0, k299, i);\n"
                  "    }\n"
                  "}\n"
                  "f(); print(nels(d), d.j299, v);"),
              "1 0 598 300;5 0 598 300;5 0 598 300;5 7 598 300;601 299 1;");
}

// A call's scope is taken back for the next call only when nothing but the call held it: scopes
// handed out (scope()), pointed into (&y) or replaced keep their values after the call, and a
// reused scope starts from the function's autos as a fresh copy would.
TEST_F(decoded_test, call_scopes_are_reused_only_when_nothing_kept_them)
{
    EXPECT_EQ(run("static f(x) { auto y; y = x * 2; return scope(); }\n"
                  "static a = f(1), b = f(2);\nprint(a.y, b.y, a.x, b.x);"),
              "2 4 1 2;");
    EXPECT_EQ(run("static f(x) { auto y; y = x; return &y; }\nstatic p = f(1), q = f(2);\nf(3);\nprint(*p, *q);"),
              "1 2;");
    EXPECT_EQ(run("static f(x) { auto y; if (x) y = 5; return y; }\nprint(f(1), f(0), f(1));"),
              run("static f(x) { auto y; if (x) y = 5; return y; }\nstatic a = f(1), b = f(0), c = f(1);\n"
                  "print(a, b, c);"));
    EXPECT_EQ(run("static f(x) { auto r; try r = 1 / x; onerror r = error; return r; }\n"
                  "print(f(0), f(1), f(0), f(2));"),
              "division by 0 1 division by 0 0;");
    EXPECT_EQ(run("static n = 0;\nstatic f(d) { auto v; v = d; if (d) f(d - 1); n += v; }\n"
                  "static i;\nfor (i = 0; i < 3; i++) f(70);\nprint(n);"),
              "7455;");
}

// "x++" changes the variable's int in place only while nothing else can have it: a value read
// into another variable, an array, a merged struct, a pointer's fetch or made again by any
// computation stays what it was when the variable steps on.
TEST_F(decoded_test, steps_change_only_ints_no_one_else_holds)
{
    // Each case starts from its own value, so that no atom left over from an earlier run is met.
    // K0 and K1 stand for the case's first value and the one after it.
    static const char *const keeps[] = {"j = i;", "j = K0 + 1;", "j = k + 1;", "a[0] = i; j = a[0];",
                                        "j = scope().i;", "j = *&i;", "j = K1;"};
    int base = 70000;
    for (const char *keep : keeps)
        for (std::string step : {"i++", "i += s1", "i -= m1 * 1"}) {
            base += 10;
            std::string k = std::to_string(base);
            std::string want = std::to_string(base + 1) + " " + std::to_string(base + 3) + ";";
            std::string kept = std::regex_replace(std::regex_replace(std::string(keep), std::regex("K0"), k),
                                                  std::regex("K1"), std::to_string(base + 1));
            std::string src = "static f() {\n auto i, j, k, a, s1, m1;\n s1 = 1;\n m1 = -1;\n k = " + k +
                              ";\n a = [array 0];\n i = k;\n " + step + ";\n" + kept + "\n " + step + ";\n " + step +
                              ";\n print(j, i);\n}\nf();";
            EXPECT_EQ(run(src), want) << keep << " " << step;
        }
    // Many steps in place; the values met on the way are atoms like any other.
    EXPECT_EQ(run("static i = 69990, n = 0, s = [set 70000, 70005];\n"
                  "for (; i < 70010; i++) if (s[i]) n++;\nprint(i, n, i == 70000 + 10);"),
              "70010 2 1;");
}

// One code array run in two scopes: the name's position found it below the first scope, and
// the second scope (made before, so no key was added since) holds the name itself.
TEST_F(decoded_test, name_cache_checks_the_scope_it_runs_in)
{
    // s2 holding only v (a table small enough to be scanned), and s2 holding more names (a
    // table searched from the name's home slot).
    for (int extra : {0, 12, 50}) {
        qel_obj *statics = qel_new_struct(), *s1 = qel_new_struct(), *s2 = qel_new_struct();
        qel_obj *v = qel_new_cname("v"), *one = qel_new_int(1), *two = qel_new_int(2);
        ASSERT_EQ(qel_assign(statics, v, one), qel_rc::ok);
        ASSERT_EQ(qel_assign(s2, v, two), qel_rc::ok);  // before the supers, so each holds its own
        for (int i = 0; i < extra; i++) {
            qel_obj *k = qel_new_cname(("w" + std::to_string(i)).c_str());
            ASSERT_EQ(qel_assign(s2, k, one), qel_rc::ok);
            qel_unref(k);
        }
        ((qel_struct *)statics)->super = (qel_struct *)qel_global_statics();
        ((qel_struct *)s1)->super = ((qel_struct *)s2)->super = (qel_struct *)statics;
        qel_obj *code = qel_new_array();
        ASSERT_EQ(qel_array_push((qel_array *)code, v), qel_rc::ok);
        for (qel_obj *scope : {s1, s2, s1, s2}) {
            qel_obj *r = qel_evaluate_in(code, scope);
            ASSERT_NE(r, nullptr) << qel_message;
            EXPECT_EQ(r, scope == s1 ? one : two) << extra << " more names: " << show(r);
            qel_unref(r);
        }
        for (qel_obj *o : {statics, s1, s2, v, one, two, code})
            qel_unref(o);
    }
}

// "a[k] = v;" stored at once against the same store as a value ("z = (a[k] = v);", which runs
// item by item): keys that are constants, names and names with constants, values that are names
// (a stepped int among them) and constants, and every case the short store leaves to the items:
// a key past the end or not an int, a constant array, a struct, an undefined name.
TEST_F(decoded_test, element_stores_agree_with_stores_as_values)
{
    static const char *const aggs[] = {"[array 1, 2, 3]", "@[array 1, 2, 3]", "[struct a = 1]", "\"abc\"", "NULL"};
    static const char *const stores[] = {
        "a[1] = v", "a[k] = v", "a[k - 1] = v", "a[k * 2 - 2] = 9", "a[5] = v", "a[-1] = v",
        "a[s] = v", "a[k] = nope", "a[nope] = v", "a[k] = \"t\"", "a[one + one] = NULL",
    };
    for (const char *agg : aggs)
        for (const char *st : stores) {
            std::string head = std::string("static a = ") + agg + ", k = 1, one = 1, s = \"a\", v = 70000, z;\n" +
                               "static i;\nfor (i = 0; i < 3; i++) v++;\n";
            std::string fused = head + st + ";\nprint(a, v);", plain = head + "z = (" + st + ");\nprint(a, v);";
            EXPECT_EQ(run(fused), run(plain)) << agg << " " << st;
        }
    // A stepped int stored goes out as the atom of its value, and the variable steps on.
    EXPECT_EQ(run("static a = [array 0, 0], v = 80000, i;\n"
                  "for (i = 0; i < 4; i++) { v++; a[i & 1] = v; }\nprint(a, v, a[1] == 80004);"),
              "[80003,80004] 80004 1;");
}

// A loop body run pass after pass finds its names once and then trusts the slots until anything
// could have moved them: keys added to the scope mid-loop (assign and a caught error's "error"),
// the same body run meanwhile by a call in another scope, and collections during a pass.
TEST_F(decoded_test, loop_passes_follow_names_that_change_mid_loop)
{
    // From the fourth pass on, "v" of the function's own scope hides the static one: the store,
    // the update and the test all read and write the new one.
    EXPECT_EQ(run("static a = [array 0, 0, 0, 0, 0, 0], v = 1, n = 0;\n"
                  "static f() {\n"
                  "    auto i;\n"
                  "    for (i = 0; i < 6; i++) {\n"
                  "        if (i == 3) assign(scope(), \"v\", 50);\n"
                  "        a[i] = v;\n"
                  "        v += i * 2 % 5;\n"
                  "        if (v > 52) n++;\n"
                  "    }\n"
                  "    print(a, v);\n"
                  "}\n"
                  "f();\nprint(v, n);"),
              "[1,1,3,50,51,54] 54;7 2;");
    // A caught error defines "error" in the scope the handler runs in.
    EXPECT_EQ(run("static error = 0;\n"
                  "static f() {\n"
                  "    auto i, a;\n"
                  "    a = [array 0, 0, 0, 0];\n"
                  "    for (i = 0; i < 4; i++) {\n"
                  "        if (i == 2) try fail(\"x\"); onerror i = i;\n"
                  "        a[i] = error;\n"
                  "    }\n"
                  "    print(a);\n"
                  "}\n"
                  "f();"),
              run("static f() { auto a; a = [array 0, 0, \"x\", \"x\"]; print(a); }\nf();"));
    // Every call runs the same loop body in its own scope, in the middle of its caller's pass:
    // f(0) = 6, f(d) = 6 + 4 f(d - 1).
    EXPECT_EQ(run("static f(d) {\n"
                  "    auto i, s;\n"
                  "    s = 0;\n"
                  "    for (i = 0; i < 4; i++) {\n"
                  "        s += i;\n"
                  "        if (d) s += f(d - 1);\n"
                  "    }\n"
                  "    return s;\n"
                  "}\n"
                  "print(f(0), f(1), f(3));"),
              "6 30 510;");
    // Enough new ints for many collections, each in the middle of some pass.
    i32 s = 0, t = 0;
    for (i32 i = 0; i < 30000; i++) {
        s += i * 7 % 13;
        if (s > 100000)
            s -= 100000;
        t += i & 7;
    }
    EXPECT_EQ(run("static a = [array 0, 0, 0, 0, 0, 0, 0, 0], s = 0, t = 0, i;\n"
                  "for (i = 0; i < 30000; i++) {\n"
                  "    s += i * 7 % 13;\n"
                  "    if (s > 100000) s -= 100000;\n"
                  "    a[i & 7] = s;\n"
                  "    t += i & 7;\n"
                  "}\n"
                  "print(s, t, a[7] == s);"),
              std::to_string(s) + " " + std::to_string(t) + " 1;");
}

// A comparison whose "if" the reader placed after a position marker (the statement runs on to
// the next line) skips the if when the test does nothing, as the items one by one would: the
// same output and the same located message as with a float operand, which the items run alone.
TEST_F(decoded_test, tests_before_an_if_on_the_next_line_agree_with_the_items)
{
    for (const char *limit : {"6", "6.0"}) {
        std::string head = std::string("static i, n = 0, s = 0, lim = ") + limit + ";\n";
        EXPECT_EQ(run(head + "for (i = 0; i < 10; i++) {\n    if (i > lim)\n        n++;\n    s += i;\n}\nprint(n, s);"),
                  "3 45;")
            << limit;
        EXPECT_EQ(run(head + "for (i = 0; i < 3; i++) {\n    if (i > lim) n++;\n    n += zz;\n}\n"),
                  "!4: \"zz\" undefined")
            << limit;
        EXPECT_EQ(run(head + "static g() { if (i > lim)\n    return 1;\n  return zz; }\n"
                             "for (i = 0; i < 9; i++) if (g()) n++;\n"),
                  "!4: \"zz\" undefined")
            << limit;
    }
}

// A statement that fails names its own line whatever plain statement ran before it in a loop
// body (a step, an update, an element store, an if whose test does nothing, an assignment, a
// call for effect, the loop's own test): each of those goes straight on to the next statement and
// notes its position marker on the way.
TEST_F(decoded_test, a_failing_statement_after_each_plain_one_names_its_own_line)
{
    static const char *const before[] = {
        "x++;", "s += i * 3 % 7;", "a[i & 3] = s;", "if (i > 99) s++;", "x = i;", "g();", nullptr,
    };
    for (const char *const *b = before; b < before + sizeof before / sizeof *before; b++) {
        std::string body = *b ? std::string("    ") + *b + "\n" : std::string();
        std::string text = "static i, s = 0, x = 0, a = [array 4];\nstatic g() { return 1; }\n"
                           "for (i = 0; i < 3; i++) {\n" + body + "    s += zz;\n}\n";
        EXPECT_EQ(run(text), *b ? "!5: \"zz\" undefined" : "!4: \"zz\" undefined") << (*b ? *b : "loop test");
    }
}
