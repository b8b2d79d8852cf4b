// The evaluator's short paths for calls and returns, and the heap's short paths for the ints a
// loop makes: "if (test) return value;" returning without a body of its own, a call filling a
// kept scope, a plain return, name caches below the top scope across keys taken out, ints made
// in recycled records and handed on, and collections that rebuild the atom table.  Each must give
// what the general paths give, messages and lines included.
#include <gtest/gtest.h>

#include <string>

#include "pfvra/qel/qel_priv.h"
#include "tests/pfvra/qel/script_harness.h"

namespace {

class call_path_test : public script_test {
protected:
    void SetUp() override
    {
        script_test::SetUp();
        for (const qel_builtin_def *d = qel_core_builtins; d->name; d++)
            if (!strcmp(d->name, "del") || !strcmp(d->name, "scope") || !strcmp(d->name, "super") ||
                !strcmp(d->name, "garbage_collect"))
                define(d->name, d->fn);
    }
};

// The text with every "@X@" replaced by form(X).
std::string with_marks(std::string text, std::string (*form)(const std::string &))
{
    for (size_t at; (at = text.find('@')) != std::string::npos;) {
        size_t end = text.find('@', at + 1);
        text.replace(at, end - at + 1, form(text.substr(at + 1, end - at - 1)));
    }
    return text;
}

}  // namespace

// Every "if (T) return V;" against the same if with a body that does one more thing first (so
// that it runs as a body of its own): values of each kind, a missing name, a return outside a
// function, and returns from inside loops, switches and try bodies.  "@X@" stands for the return
// of X in both forms.
TEST_F(call_path_test, if_return_agrees_with_a_body_of_its_own)
{
    static const char *const cases[] = {
        "static v = 5;\nstatic f(t) { auto k; if (t) @v@ return 0; }\nprint(f(1), f(0), f(2));",
        "static f(t) { auto k; if (t) @70123@ return -1; }\nprint(f(1), f(0));",
        "static f(t) { auto k; if (t) @\"s\"@ return [array 1]; }\nprint(f(1), f(0));",
        "static f(t) { auto k; if (t)\n @NULL@ return 2.5; }\nprint(f(1), f(0));",
        "static f(t) { auto k; if (t) @t@ }\nprint(f(3), f(0));",
        "static f(t) { auto k; if (t)\n\n @zz@ return 1; }\nprint(f(0));\nprint(f(1));",
        "static i, k;\nfor (i = 0; i < 2; i++)\n if (i) @4@\nprint(i);",
        "static f(n) { auto i, k; for (i = 0; i < 10; i++) if (i == n) @i@ return -1; }\n"
        "print(f(3), f(11), f(0));",
        "static f(n) { auto k; switch (n) { case 1: if (n) @11@ case 2: return 22; } return 0; }\n"
        "print(f(1), f(2), f(3));",
        "static f(n) { auto r, k; try { if (n) @n@ r = 1 / n; } onerror r = error; return r; }\n"
        "print(f(0), f(5));",
        "static f(n) { auto k; if (n < 2) @n@ return f(n - 1) + f(n - 2); }\nprint(f(20));",
        "static f(n) { auto k, i; i = n; i++; i += 2; if (n) @i@ return 0; }\n"
        "static a = [array];\na[0] = f(70200);\nprint(a[0] == 70203, f(70200) + 0);",
    };
    for (const char *c : cases) {
        std::string fused = with_marks(c, [](const std::string &v) { return "return " + v + ";"; });
        std::string plain = with_marks(c, [](const std::string &v) { return "{ k = 0; return " + v + "; }"; });
        EXPECT_EQ(run(fused), run(plain)) << fused << "\n--\n" << plain;
    }
    EXPECT_EQ(run("static f(t) { if (t)\n\n return zz; return 1; }\nprint(f(0));\nprint(f(1));"),
              "1;!3: \"zz\" undefined");
    EXPECT_EQ(run("static f(n) { if (n < 2) return n; return f(n - 1) + f(n - 2); }\nprint(f(20));"), "6765;");
}

// The body of a fused "if (test) return value" is checked before each use: a body changed after
// its code was first run runs as it now stands.
TEST_F(call_path_test, if_return_follows_a_changed_body)
{
    qel_obj *x = qel_new_cname("x"), *seven = qel_new_int(7), *eight = qel_new_int(8);
    qel_obj *body = qel_new_array(), *code = qel_new_array(), *scope = qel_new_struct();
    ASSERT_EQ(qel_assign(scope, x, seven), qel_rc::ok);
    ((qel_struct *)scope)->super = (qel_struct *)qel_global_statics();
    for (qel_obj *o : {x, qel_static_ops[QO_RETURN]})
        ASSERT_EQ(qel_array_push((qel_array *)body, o), qel_rc::ok);
    for (qel_obj *o : {qel_one, body, qel_static_ops[QO_IF]})
        ASSERT_EQ(qel_array_push((qel_array *)code, o), qel_rc::ok);
    // Not inside a function: the return fails, as the body's own return would.
    qel_obj *r = qel_evaluate_in(code, scope);
    EXPECT_EQ(r, nullptr);
    EXPECT_STREQ(qel_message, "return not in function");
    // The return replaced by a value: the body now leaves 8 above x's 7.
    ASSERT_EQ(qel_assign(body, qel_one, eight), qel_rc::ok);
    r = qel_evaluate_in(code, scope);
    EXPECT_EQ(r, eight) << qel_message;
    qel_unref(r);
    // The value replaced by another name's: still not a return.
    ASSERT_EQ(qel_assign(body, qel_zero, seven), qel_rc::ok);
    r = qel_evaluate_in(code, scope);
    EXPECT_EQ(r, eight) << qel_message;
    qel_unref(r);
    for (qel_obj *o : {x, seven, eight, body, code, scope})
        qel_unref(o);
}

// Calls with fewer and more arguments than parameters, calls nested past the limit, and a
// function whose scope is kept by one call and reused by the next.
TEST_F(call_path_test, calls_fill_kept_scopes_as_fresh_copies)
{
    EXPECT_EQ(run("static f(a, b) { auto c; c = a; print(a, b, c); }\nf(1); f(); f(2, 3); f(4);"),
              "1 NULL 1;NULL NULL NULL;2 3 2;4 NULL 4;");
    EXPECT_EQ(run("static f(a) { auto vargs; print(a, vargs); }\nf(1, 2, 3); f(4);"), "1 [2,3];4 NULL;");
    EXPECT_EQ(run("static f(n) { return f(n + 1); }\nf(0);").substr(0, 60),
              "!1: function calls nested too deeply");
    EXPECT_EQ(run("static g(n) { auto t; t = n * 2; return t; }\n"
                  "static f(n) { auto u; if (n == 0) return g(5); u = g(n); return f(n - 1) + u; }\n"
                  "print(f(10), g(1), f(3));"),
              "120 2 22;");
    // Two functions whose scopes have as many slots but other keys, called in turn, so the
    // most recently kept scope often belongs to the other one; and scopes handed out by scope()
    // while their call runs, which no later call may take over.
    EXPECT_EQ(run("static f(a) { auto x; x = a; return g(a + 1) + x; }\n"
                  "static g(b) { auto y; y = b * 10; return y; }\n"
                  "print(f(1), g(2), f(3), f(g(1)));"),
              "21 20 43 120;");
    EXPECT_EQ(run("static f(a) { auto k; k = a; return scope(); }\n"
                  "static s1 = f(1), s2 = f(2);\nprint(s1.k, s2.k, f(3).k, s1.k);"),
              "1 2 3 1;");
}

// A call site binds its arguments through the parameter slots it found on its last call when
// the kept scope has the autos' keys and every key takes an argument: one site calling
// functions whose parameters sit in other slots in turn, repeated parameter names, a function
// called with fewer arguments between full calls, and a scope that gains a key during a call.
TEST_F(call_path_test, a_call_site_binds_arguments_by_the_slots_it_found_last)
{
    static const struct {
        const char *script, *want;
    } cases[] = {
        {"static f(a, b) { return a * 10 + b; }\nstatic g(b, a) { return a * 10 + b; }\n"
         "static h, i, s = 0;\nfor (i = 0; i < 6; i++) { h = i & 1 ? g : f; s = s * 3 + h(i, i + 1); }\nprint(s);",
         "3152;"},
        {"static f(x, x) { return x; }\nprint(f(1, 2), f(3, 4), f(5));", "2 4 5;"},
        {"static f(x, x) { auto y; print(x, y); y = x; }\nf(1, 2); f(3, 4); f(5, 6);", "2 NULL;4 NULL;6 NULL;"},
        {"static f(a, b) { print(a, b); }\nstatic i;\nfor (i = 0; i < 3; i++) { f(i, i + 1); f(i); }",
         "0 1;0 NULL;1 2;1 NULL;2 3;2 NULL;"},
        {"static f(a) { auto k; k = a; return a + k; }\nstatic g(k) { return k; }\nstatic i;\n"
         "for (i = 0; i < 3; i++) print(f(i), g(i + 7), f(i * 2));",
         "0 7 0;2 8 4;4 9 8;"},
        {"static f(a, b) { auto s; s = scope(); s.c = a + b; return s.c; }\nstatic i;\n"
         "for (i = 0; i < 3; i++) print(f(i, 1), f(2, i));",
         "1 2;2 3;3 4;"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.script), c.want) << c.script;
}

// A named function called with one argument binds the argument without the operand stack; any
// call that path cannot make runs item by item.  Each case against the same calls through an
// array element ("@f@(x)" is "f(x)" against "[array f][0](x)"), which take the general path:
// arguments of each kind, names that are no script function, a missing function or argument,
// extra arguments, a variable's own stepped int handed on, and collections during the calls.
TEST_F(call_path_test, a_named_call_with_one_argument_agrees_with_the_general_call)
{
    static const char *const cases[] = {
        "static f(a) { return a * 2; }\nstatic i, s = 0;\nfor (i = 0; i < 30; i++) s += @f@(i) + @f@(i - 1) + @f@(3);\nprint(s);",
        "static f(a) { return a; }\nstatic x = 2.5, t = \"t\";\nprint(@f@(x), @f@(x + 1), @f@(t), @f@(\"u\"), @f@(NULL), @f@([array 1]));",
        "static f(a) { a++; return a; }\nstatic x = 70000;\nx++; x++;\nprint(@f@(x), x, @f@(x + 1), x);",
        "static f = 3;\nprint(@f@(1));",
        "static f(a) { return a; }\nprint(\n@f@(zz));",
        "print(\n@zz@(1));",
        "static g = [struct];\nprint(@print@(4), @typeof@(g));",
        "static f() { auto vargs; return vargs; }\nstatic h() { return 9; }\nprint(@f@(5), @h@(6));",
        "static f(a) { return a + 1; }\nstatic i, s = 0;\nfor (i = 0; i < 3000; i++) { s = @f@(s); if (i % 500 == 0) garbage_collect(); }\nprint(s);",
        "static f(a) { return a; }\nstatic g(a) { return @f@(a) * 10; }\nprint(@g@(@f@(7)));",
    };
    for (const char *c : cases) {
        std::string fused = with_marks(c, [](const std::string &f) { return f; });
        std::string plain = with_marks(c, [](const std::string &f) { return "[array " + f + "][0]"; });
        EXPECT_EQ(run(fused), run(plain)) << fused << "\n--\n" << plain;
    }
    EXPECT_EQ(run("static f(n) { if (n < 2) return n; return f(n - 1) + f(n - 2); }\nprint(f(15), f(1));"),
              "610 1;");
    EXPECT_EQ(run("static f = 3;\nprint(\nf(1));"), "!3: attempt to call 3");
    EXPECT_EQ(run("static f(a) { return a; }\nprint(\nf(zz));"), "!3: \"zz\" undefined");
}

// Kept call scopes taken in turn by functions of the same parameters and autos defined over
// other static scopes: each call finds the names of its own statics, though one scope record
// serves both functions and the scope version does not move between the calls.
TEST_F(call_path_test, kept_scopes_shared_by_functions_over_other_statics_find_their_own_names)
{
    for (const qel_builtin_def *d = qel_core_builtins; d->name; d++)
        if (!strcmp(d->name, "parse"))
            define(d->name, d->fn);
    EXPECT_EQ(run("static s1 = parse(\"static v = 10;\\nstatic f(a) { auto k; k = a; return v + k; }\");\n"
                  "static s2 = parse(\"static v = 20;\\nstatic f(a) { auto k; k = a; return v + k; }\");\n"
                  "static f1 = s1.f, f2 = s2.f, i;\n"
                  "for (i = 0; i < 4; i++) print(f1(i), f2(i), f1(i + 5), f2(f1(i)));"),
              "10 20 15 30;11 21 16 31;12 22 17 32;13 23 18 33;");
}

// A name found below the top scope stays right when a key of its struct is taken out: with two
// keys of one probe chain, the second, cached where it sat, moves into the first's slot.
TEST_F(call_path_test, a_cached_name_follows_its_key_moved_by_a_removal)
{
    qel_obj *st = qel_new_struct(), *top = qel_new_struct(), *code = qel_new_array();
    qel_struct *t = (qel_struct *)st;
    for (int i = 0; i < 12; i++) {  // room enough that two more keys do not grow the table
        qel_obj *k = qel_new_cname(("f" + std::to_string(i)).c_str());
        ASSERT_EQ(qel_assign(st, k, qel_one), qel_rc::ok);
        qel_unref(k);
    }
    const u32 n = t->nslots;
    qel_obj *a = nullptr, *b = nullptr;
    for (int i = 0; !b && i < 4000; i++) {
        qel_obj *k = qel_new_cname(("c" + std::to_string(i)).c_str());
        if (!a)
            a = k;
        else if (qel_obj_id(k) % n == qel_obj_id(a) % n)
            b = k;
        else
            qel_unref(k);
    }
    ASSERT_NE(b, nullptr);
    qel_obj *va = qel_new_int(70301), *vb = qel_new_int(70302);
    ASSERT_EQ(qel_assign(st, a, va), qel_rc::ok);
    ASSERT_EQ(qel_assign(st, b, vb), qel_rc::ok);
    ASSERT_EQ(t->nslots, n);
    t->super = (qel_struct *)qel_global_statics();
    ((qel_struct *)top)->super = t;
    ASSERT_EQ(qel_array_push((qel_array *)code, b), qel_rc::ok);
    for (int round = 0; round < 3; round++) {
        if (round == 2) {
            ASSERT_EQ(qel_struct_unassign(t, a), qel_rc::ok);
        }
        qel_obj *r = qel_evaluate_in(code, top);
        EXPECT_EQ(r, vb) << round << ": " << (r ? show(r) : std::string(qel_message));
        qel_unref(r);
    }
    for (qel_obj *o : {st, top, code, a, b, va, vb})
        qel_unref(o);
}

// A name found below the top scope is known to be missing from later copies of the same autos
// while no key comes or goes.  A copy made before the autos lost that name still holds it, and
// a copy that gains it later holds it too: each answers its own value.  The autos hold the name
// alone with x, or after 24 other names (a table searched from the name's home slot), with its
// home slot taken so that it sits where the search reaches it only by probing.
TEST_F(call_path_test, copies_of_the_same_autos_answer_their_own_keys)
{
    for (int first : {0, 24}) {
        SCOPED_TRACE(first);
        qel_obj *st = qel_new_struct(), *autos = nullptr, *code = qel_new_array();
        qel_obj *b = qel_new_cname("b"), *x = qel_new_cname("x");
        qel_obj *vb = qel_new_int(70401), *vown = qel_new_int(70402);
        for (int attempt = 0; !autos; attempt++) {
            ASSERT_LT(attempt, 200) << "no set of names puts another key in b's home slot";
            autos = qel_new_struct();
            for (int i = 0; i < first; i++) {
                qel_obj *k = qel_new_cname(("n" + std::to_string(attempt) + "_" + std::to_string(i)).c_str());
                ASSERT_EQ(qel_assign(autos, k, qel_one), qel_rc::ok);
                qel_unref(k);
            }
            ASSERT_EQ(qel_assign(autos, x, qel_one), qel_rc::ok);
            ASSERT_EQ(qel_assign(autos, b, vown), qel_rc::ok);
            const qel_struct *a = (const qel_struct *)autos;
            u32 home = qel_slot_home(b, a->nslots);
            if (first && (a->nslots <= 16 || a->slots[home].key == b)) {
                qel_unref(autos);
                autos = nullptr;
            }
        }
        ASSERT_EQ(qel_assign(st, b, vb), qel_rc::ok);
        ((qel_struct *)st)->super = (qel_struct *)qel_global_statics();
        ASSERT_EQ(qel_array_push((qel_array *)code, b), qel_rc::ok);
        qel_obj *older = qel_copy(autos);  // holds b
        ASSERT_NE(older, nullptr);
        ((qel_struct *)older)->super = (qel_struct *)st;
        ASSERT_EQ(qel_struct_unassign((qel_struct *)autos, b), qel_rc::ok);
        // Rounds 0, 1 and 3 run in fresh copies (b found below them), round 2 in the older copy,
        // round 4 in a fresh copy given b of its own.
        for (int round = 0; round < 5; round++) {
            qel_obj *top = round == 2 ? qel_ref(older) : qel_copy(autos);
            ASSERT_NE(top, nullptr);
            ((qel_struct *)top)->super = (qel_struct *)st;
            if (round == 4) {
                ASSERT_EQ(qel_store_own((qel_struct *)top, b, vown), qel_rc::ok);
            }
            qel_obj *r = qel_evaluate_in(code, top);
            EXPECT_EQ(r, round == 2 || round == 4 ? vown : vb)
                << round << ": " << (r ? show(r) : std::string(qel_message));
            qel_unref(r);
            qel_unref(top);
        }
        for (qel_obj *o : {st, autos, code, b, x, vb, vown, older})
            qel_unref(o);
    }
}

// Ints made by a loop's steps in recycled records are atoms like any other once handed on:
// equal values are one object whether they were met before or after, through collections that
// rebuild the atom table, and atomic arrays holding them are still found afterwards.
TEST_F(call_path_test, stepped_ints_handed_on_stay_atoms_across_collections)
{
    ASSERT_EQ(run("static s = 71000, i, a = [array];\n"
                  "for (i = 0; i < 20000; i++) { s += 3; a[i & 255] = s; if ((i & 4095) == 0) garbage_collect(); }\n"
                  "print(s, a[0], a[255]);"),
              "131000 130907 130904;");
    qel_obj *keep = qel_new_int(130999 + 1);  // an atom from the last run's values, or a new one
    qel_obj *arr = qel_new_array();
    for (i32 v : {5, 70001, -3}) {
        qel_obj *n = qel_new_int(v);
        ASSERT_EQ(qel_array_push((qel_array *)arr, n), qel_rc::ok);
        qel_unref(n);
    }
    qel_obj *atom = qel_atom(arr, 0);
    ASSERT_NE(atom, nullptr);
    qel_heap_stats before;
    qel_stats(&before);
    // Enough dead ints that the next collections rebuild the table from the survivors.
    std::string out = run("static s = 90000, i, a = [array];\n"
                          "for (i = 0; i < 30000; i++) { s++; a[i & 7] = s; }\nprint(s);");
    EXPECT_EQ(out, "120000;");
    qel_collect();
    qel_heap_stats after;
    qel_stats(&after);
    EXPECT_GT(after.collections, before.collections);
    EXPECT_EQ(qel_find_int_atom(131000), keep);
    EXPECT_EQ(qel_find_atom(arr), atom);
    qel_obj *again = qel_new_int(131000);
    EXPECT_EQ(again, keep);
    qel_unref(again);
    // A value handed on from a variable is the atom of that value.
    EXPECT_EQ(run("static s = 131000 - 2, a = [array];\ns++;\ns++;\na[0] = s;\nprint(a[0]);"), "131000;");
    for (qel_obj *o : {keep, arr, atom})
        qel_unref(o);
}
