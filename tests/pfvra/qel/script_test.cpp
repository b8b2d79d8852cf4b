// Language tests: small scripts run through lexer, parser, compiler and evaluator; each case
// compares what the script printed (and the located message when it failed).
#include <gtest/gtest.h>

#include <cstring>

#include "tests/pfvra/qel/script_harness.h"

namespace {

struct script_case {
    const char *src;
    // An empty string demands a run that prints nothing and succeeds; a lone "!" demands a failed
    // run whose message is empty.
    const char *expect;
};

// The runner is passed in because script_test::run is a protected static member, which this free
// function may not name but a TEST_F body may. The cases of a table share the heap and global
// scope of one SetUp. Each run makes new statics and autos, so those don't reach the next case,
// while an extern stays in the global scope until TearDown.
void run_table(std::string (*runner)(const std::string &, const char *), const script_case *cases, size_t n)
{
    // EXPECT lets the remaining cases run after a mismatch, and the index and source identify the
    // failing one. The null file name makes positions read "1:" instead of "page.pf, 1:".
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(runner(cases[i].src, nullptr), cases[i].expect) << "case " << i << ": " << cases[i].src;
}

}  // namespace

// The argument must be a true array, since sizeof on a pointer would give a wrong count. The macro
// works only inside a script_test body, where run is accessible.
#define RUN_TABLE(t) run_table(run, t, sizeof t / sizeof t[0])

// Beyond plain control flow, the table pins which construct a jump leaves and what it must clean
// up. After f returns from inside a try, a later fail must end the script with "!1: x" instead of
// landing in the abandoned onerror. A break inside a called function can't reach the caller's
// loop. In a switch, a matching case wins even when default stands before it.
TEST_F(script_test, statements)
{
    // In the while loop around a switch, i++ hands the switch 0, 1 and 2. For 0 and 2 the
    // default's break leaves only the switch, so print shows the incremented 1 and 3; for 1 the
    // continue belongs to the while and skips the print. With two variables, forall gives the
    // value first and the key second, as "a 0" shows. Over [set 3, 4] the products add up to 3 + 4
    // = 7, so one of each pair is the member and the other is 1; two members would give 9 + 16.
    static const script_case cases[] = {
        {";;{}{;}", ""},
        {"if (1) print(1); if (0) print(2); if (NULL) print(3); else print(4);", "1;4;"},
        {"if (0) print(1); else if (1) print(2); else print(3);", "2;"},
        {"static i = 0; while (i < 3) { print(i); i++; }", "0;1;2;"},
        {"static i = 5; do print(i); while (i < 3);", "5;"},
        {"static i = 0; do { i += 2; } while (i < 7); print(i);", "8;"},
        {"static i; for (i = 0; i < 3; i++) print(i);", "0;1;2;"},
        {"static i = 0; for (;;) { if (++i > 2) break; } print(i);", "3;"},
        {"for (;;) { break; } print(1);", "1;"},
        {"static i; for (i = 0; i < 5; i++) { if (i % 2) continue; print(i); }", "0;2;4;"},
        {"static i = 0; while (1) { if (i++ == 3) break; continue; print(\"no\"); } print(i);", "4;"},
        {"static v, k; forall (v, k in \"ab\") print(v, k);", "a 0;b 1;"},
        {"static v, k; forall (v, k in [array 5, 6]) print(v, k);", "5 0;6 1;"},
        {"static v; forall (v in [array 1, 2, 3]) { if (v == 2) continue; print(v); }", "1;3;"},
        {"static v; forall (v in [array 1, 2, 3]) { if (v == 2) break; print(v); }", "1;"},
        {"static v, s = 0; forall (v in [struct a = 1, b = 2]) s += v; print(s);", "3;"},
        {"static v, k, s = 0; forall (v, k in [set 3, 4]) s += v * k; print(s);", "7;"},
        {"static v, n = 0; forall (v in [set 3, 4]) n += v; print(n);", "7;"},
        {"static v; forall (v in NULL) print(v); print(0);", "0;"},
        {"static v; forall (v in 5) print(v);", "!1: attempt to forall over 5"},
        {"switch (2) { case 1: print(1); case 2: print(2); case 3: print(3); }", "2;3;"},
        {"switch (\"x\") { case \"x\": print(1); break; default: print(2); }", "1;"},
        {"switch (9) { case 1: print(1); default: print(\"d\"); }", "d;"},
        {"switch (9) { case 1: print(1); } print(\"after\");", "after;"},
        {"static i = 0; while (i < 3) { switch (i++) { case 1: continue; default: break; } print(i); }", "1;3;"},
        {"static f(x) { if (x) return \"yes\"; return \"no\"; } print(f(1), f(0));", "yes no;"},
        {"static f() { } print(f());", "NULL;"},
        {"try fail(\"boom\"); onerror print(error);", "boom;"},
        {"try { print(1); } onerror print(2); print(3);", "1;3;"},
        {"try { try fail(\"in\"); onerror fail(error + \"2\"); } onerror print(error);", "in2;"},
        {"static f() { fail(\"deep\"); } try f(); onerror print(error); print(\"on\");", "deep;on;"},
        {"static i; for (i = 0; i < 3; i++) try { if (i == 1) fail(\"x\"); print(i); } onerror print(error);",
         "0;x;2;"},
        {"static r; try r = 1 / 0; onerror print(error);", "division by 0;"},
        {"break;", "!1: break not within loop or switch"},
        {"continue;", "!1: continue not within loop"},
        {"return 5;", "!1: return not in function"},
        {"static f() { break; } while (1) f();", "!1: break not within loop or switch"},
        // jumps out of try bodies drop their catch with them
        {"while (1) { try { break; } onerror print(1); } print(2);", "2;"},
        {"static i; for (i = 0; i < 3; i++) { try { if (i == 1) continue; print(i); } onerror print(\"e\"); }",
         "0;2;"},
        {"static f() { try { return 5; } onerror print(\"bad\"); } print(f()); fail(\"x\");", "5;!1: x"},
        {"static f(n) { switch (n) { case 1: return \"one\"; default: return \"other\"; } } print(f(1), f(2));",
         "one other;"},
        {"switch (1) { default: print(\"d\"); case 1: print(1); }", "1;"},
        {"static i = 0; do { if (++i == 2) continue; print(i); } while (i < 3);", "1;3;"},
        // continue tests the condition before the next pass (it must not restart the body untested)
        {"static n = 0; do { n++; continue; } while (0); print(n);", "1;"},
        {"static i = 0; do { i++; if (i < 5) continue; break; } while (1); print(i);", "5;"},
        {"static i = 0, j; do { for (j = 0; j < 2; j++) continue; i++; } while (i < 2); print(i, j);", "2 2;"},
        // Jumps out of loops and switches inside a call leave the caller's operands in place.
        {"static f() { while (1) break; return 5; } print(1 + f());", "6;"},
        {"static f() { do break; while (1); return 5; } print(2 * f(), 3);", "10 3;"},
        {"static f() { switch (1) { case 1: break; } return 5; } print(1 + f() + 1);", "7;"},
        {"static f(v) { forall (v in [array 1, 2]) break; return 5; } print(1 + f(0));", "6;"},
        {"static f(i) { for (i = 0; i < 3; i++) { if (i) break; continue; } return i; } print(1 + f(0));", "2;"},
        {"static v; forall (v in \"\") print(v); print(0);", "0;"},
        {"static v, k; forall (v, k in [struct a = 1]) print(v, k);", "1 a;"},
    };
    RUN_TABLE(cases);
}

// These cases fix when an initialiser runs and where a name is found. A repeated static without a
// value keeps the old one, while an auto starts again on each call, hence "1 1 1". A struct
// literal's ": p" makes p the place where missing keys are looked up, so s.q finds 5 there.
TEST_F(script_test, declarations_and_scopes)
{
    // The $ prefix evaluates its operand once, while the code is parsed. g is called twice and
    // answers 1 + 1 = 2 both times, but c ends at 1 because f ran a single time. Storing at index
    // 3 of an empty array grows it to four elements and fills the gap with NULL.
    static const script_case cases[] = {
        {"static x; static x = 5; static x; print(x);", "5;"},
        {"static a, b = 3, c; print(a, b, c);", "NULL 3 NULL;"},
        {"auto x = 2; print(x);", "2;"},
        {"static f() { auto n = 0; n = n + 1; return n; } print(f(), f(), f());", "1 1 1;"},
        {"static x = 1; static f() { auto x = 2; return x; } print(f(), x);", "2 1;"},
        {"static x = 1; static f() { x = 7; } f(); print(x);", "7;"},
        {"static a, b; a = b = 3; print(a, b);", "3 3;"},
        {"x = 1;", "!1: \"x\" undefined"},
        {"print(nosuch);", "!1: \"nosuch\" undefined"},
        {"extern e = 4; print(e);", "4;"},
        {"static f(x) { } f(1) { }", "!1: function definition without a storage class"},
        {"f(x) { }", "!1: function definition without a storage class"},
        {"static n = 2 * 3 + 1; print(n);", "7;"},
        {"static s = [struct a = 1, (\"b c\") = 2]; print(s.a, s.(\"b c\"));", "1 2;"},
        {"static p = [struct q = 5], s = [struct : p, a = 1]; print(s.a, s.q);", "1 5;"},
        {"static s = [struct : 5, a = 1];", "!1: the struct literal's super is not a struct"},
        {"static a = [array 1, \"x\", 2.5]; print(a, a[1]);", "[1,x,2.5] x;"},
        {"static s = [set 1, \"x\"]; print(s[1], s[\"x\"], s[2]);", "1 1 NULL;"},
        {"static c = 0; static f() { c++; return 10; } static v = $f(); print(v, c);", "10 1;"},
        {"static c = 0; static f() { c++; return 1; } static g() { return $f() + 1; } print(g(), g(), c);",
         "2 2 1;"},
        {"static g = [func (x) { return x * 2; }]; print(g(4));", "8;"},
        {"print([func (x) { return x + 1; }](1));", "2;"},
        {"static s = [struct a = 1]; s.b = 2; print(s.b);", "2;"},
        {"static a = [array]; a[3] = 1; print(a);", "[NULL,NULL,NULL,1];"},
    };
    RUN_TABLE(cases);
}

// Arguments are matched by position: a missing one reads as NULL, and surplus ones are dropped
// unless the function declares an auto named vargs, which collects them. A callee is looked up
// when the call runs, so f may call a g that is defined after it. The exit cases rely on exit
// counting as a failed run, which is why "!" appears even with an empty message, and try doesn't
// catch it.
TEST_F(script_test, function_calls)
{
    // In the call with twenty arguments, a takes the first 0 and vargs holds the other nineteen, 1
    // to 19, so vargs[18] is 19. A text argument to exit becomes the message, 3 gives "program
    // exit", and 0 or no argument gives an empty message.
    static const script_case cases[] = {
        {"static f(a, b) { return b; } print(f(1));", "NULL;"},
        {"static f(a) { auto vargs; return vargs; } print(f(1, 2, 3));", "[2,3];"},
        {"static f(a) { return a; } print(f(1, 2, 3));", "1;"},
        {"static fact(n) { if (n <= 1) return 1; return n * fact(n - 1); } print(fact(10));", "3628800;"},
        {"static f() { return g(); } static g() { return 3; } print(f());", "3;"},
        {"static x = 5; x();", "!1: attempt to call 5"},
        {"print(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20);",
         "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20;"},
        {"static f(a) { auto vargs; return vargs[18]; } print(f(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19));",
         "19;"},
        {"\"abc\"();", "!1: attempt to call \"abc\""},
        {"static f(g, x) { return g(g(x)); } print(f([func (v) { return v * 3; }], 2));", "18;"},
        {"print(typeof(1), typeof(\"s\"), typeof([array]), typeof(print));", "int string array func;"},
        {"static f() { return 1; } print(f);", "f();"},
        {"static f(a) { auto b = 2; return a + b; } print(f.args, f.autos.b, f(1));", "[a] 2 3;"},
        {"static f(a) { auto b = 2; return b; } f.autos.b = 5;", "!1: attempt to write on constant struct"},
        {"exit(\"done\"); print(1);", "!done"},
        {"static f() { exit(3); } f(); print(1);", "!program exit"},
        {"static f() { exit(); } try f(); onerror print(\"caught\");", "!"},
        {"exit(0);", "!"},
        // exit in a constant evaluated while parsing ends the run the same way
        {"static x = exit(\"done\");", "!done"},
        {"static x = $exit(3);", "!program exit"},
    };
    RUN_TABLE(cases);
}

TEST_F(script_test, error_locations)
{
    static const script_case cases[] = {
        {"static a;\n\na = 1 / 0;", "!3: division by 0"},
        {"static f() {\n  fail(\"x\");\n}\nstatic g() {\n  f();\n}\ng();", "!2: x"},
        // Initialisers and bracketed literals run while they are parsed: a failure names their
        // own line, not the last statement that ran before (here inside f).
        {"static f(a) {\n  return a;\n}\nstatic z = f(1);\n\nstatic q = 1 / 0;", "!6: division by 0"},
        {"static f(a) {\n  return a;\n}\nstatic z = f(1);\nstatic q = [array 1,\n  2 / 0];", "!6: division by 0"},
        // Digits and a colon inside the text are no position; only a leading one is.
        {"\nfail(\"Error 902025: out\");", "!2: Error 902025: out"},
        {"fail(\"7: placed\");", "!7: placed"},
        {"static a = 1;\na = a +;", "!2: \"expr +\" not followed by an expression"},
        {"if x", "!1: \"if\" not followed by a \"(\""},
        {"if (1", "!1: \"if (expr\" not followed by \")\""},
        {"while (1) }", "!1: \"while (expr)\" not followed by a reasonable statement"},
        {"print(1)\nprint(2);", "!2: badly formed expression, or missing \";\""},
        {"print(1, );", "!1: error in function call arguments"},
        {"static a = [foo 1];", "!1: \"[\" not followed by \"array\", \"struct\", \"set\" or \"func\""},
        {"static a = (1;", "!1: \"( expr\" not followed by \")\""},
        {"static s = \"abc\n\";", "!1: newline in ' ' or \"...\""},  // the line the string is on
        {"static c = 'ab';", "!1: too many chars in ' ' sequence"},
        {"static s = \"\\q\";", "!1: unknown \\ escape"},
        {"static a = `;", "!1: lexical error"},
        {"static a = 1e+;", "!1: malformed number"},
        {"static r = \"x\" ~ #ab\nc#;", "!1: newline in #...#"},
        {"case 1: ;", "!1: \"case\" not at top level of switch body"},
        {"switch (1) { case 1: { default: ; } }", "!1: \"default\" not at top level of switch body"},
        {"do print(1); until (0);", "!1: \"do statement\" not followed by \"while\""},
        {"for (;", "!1: \"for (expr; expr\" not followed by \";\""},
        {"try print(1); print(2);", "!1: \"try statement\" not followed by \"onerror\""},
        {"static x; (x + 1) = 2;", "!1: lvalue required"},
        {"static x = 1 ? 2;", "!1: syntax error in \"? :\" use"},
        {"static a = -;", "!1: badly formed expression"},
        {"static a b;", "!1: variable definition not followed by \";\" or \",\""},
        {"}", "!1: syntax error"},
        {"static v; forall (v; 1) ;", "!1: \"forall (expr\" not followed by \",\" or \"in\""},
        {"static v, k; forall (v, k; 1) ;", "!1: \"forall (expr, expr\" not followed by \"in\""},
        {"static v; forall (v in [array 1] ;", "!1: \"forall (expr [, expr] in expr\" not followed by \")\""},
        {"forall x", "!1: \"forall\" not followed by \"(\""},
        {"switch (1) ;", "!1: \"switch (expr)\" not followed by a compound statement"},
        {"switch (1) { case 1 ; }", "!1: \"case expr\" not followed by \":\""},
        {"switch (1) { default ; }", "!1: \"default\" not followed by \":\""},
        {"while (1) break", "!1: \"break\" not followed by \";\""},
        {"static f() { return 1 }", "!1: \"return [expr]\" not followed by \";\""},
        {"do ; while (0) print(1);", "!1: \"do statement while (expr\" not followed by \");\""},
        {"static f(a b) { }", "!1: \"ident ( [args]\" not followed by \")\""},
        {"static f(a) return;", "!1: \"ident ( [args] )\" not followed by \"{\""},
        {"static x = ;", "!1: \"ident =\" not followed by an expression"},
        {"static s = [struct a 1];", "!1: \"[struct ... key\" not followed by \"=\""},
        {"static s = [struct a = 1 b = 2];", "!1: \"[struct ... key = expr\" not followed by \",\" or \"]\""},
        {"static s = [set 1 2];", "!1: \"[set expr, expr ...\" not followed by \"]\""},
        {"static a = [array 1 2];", "!1: \"[array expr, expr ...\" not followed by \",\" or \"]\""},
        {"static g = [func x];", "!1: \"[func\" not followed by function body"},
        {"static g = [func () { } x];", "!1: \"[func function-body \" not followed by \"]\""},
        {"static a = [1];", "!1: \"[\" not followed by an identifier"},
        {"static a = [array 1]; a[];", "!1: \"[\" not followed by an expression"},
        {"static a = [array 1]; a[0;", "!1: \"[ expr\" not followed by \"]\""},
        {"static a = [struct b = 1]; a.;", "!1: \".\" not followed by an identifier or \"(\""},
        {"if (1) print(1); else }", "!1: \"if (expr) stmt else\" not followed by a reasonable statement"},
        {"try }", "!1: \"try\" not followed by a reasonable statement"},
        {"static x;\r\n\r\nx = 1 / 0;", "!3: division by 0"},
        {"static x;\r\rx = 1 / 0;", "!3: division by 0"},
    };
    RUN_TABLE(cases);
    // A named file puts its name and a comma before the line number.
    EXPECT_EQ(run("static a;\na = 1 % 0;", "page.pf"), "!page.pf, 2: modulus by 0");
    // The error variable holds the bare text, without file or line, even when the file has a name.
    EXPECT_EQ(run("try fail(\"p\"); onerror print(error);", "page.pf"), "p;");
    EXPECT_EQ(run("\n\nstatic = 1;", "page.pf"), "!page.pf, 3: syntax error in variable definition");
}

// A host that parses a section of a longer document reports document lines.
TEST_F(script_test, positions_count_from_the_line_base)
{
    // The first source fails while running and the second while parsing, so both ways of building
    // a position have to add the base.
    for (const char *src : {"static a;\na = 1 / 0;", "static a;\na = ;"}) {
        qel_obj *f = qel_new_string_file(src, (u32)strlen(src));
        ((qel_file *)f)->fname = qel_cname_noref("doc.pf");
        qel_parse *p = (qel_parse *)qel_new_parse(f);
        p->line_base = 40;
        qel_obj *r = qel_evaluate(p);
        // Failure is answered as null, so there is no result to release here.
        EXPECT_EQ(r, nullptr);
        // The first 11 characters are exactly "doc.pf, 42:"; the rest differs between the two
        // sources.
        EXPECT_EQ(std::string(qel_message).substr(0, 11), "doc.pf, 42:") << qel_message;
        qel_unref(p);
        qel_unref(f);
    }
}

// The parser's pieces driven by a caller: what each answers at a token that cannot start it.
TEST_F(script_test, parser_pieces_for_callers)
{
    // The file's own reference is dropped as soon as the parse exists, so the parse has to keep
    // the file alive. The caller owns the returned parse and must unref it.
    auto open = [](const char *src) {
        qel_obj *f = qel_new_string_file(src, (u32)strlen(src));
        qel_obj *p = qel_new_parse(f);
        qel_unref(f);
        return (qel_parse *)p;
    };
    // The ";" after the brace shows whether a refused token stays in place. If the first call
    // swallowed "}", the second would find an empty statement instead of failing.
    qel_parse *p = open("} ;");
    qel_obj *code = qel_new_array();
    // With no construct named, a token that can't start a statement is simply "none here",
    // answered as 0.
    EXPECT_EQ(qel_parse_statement(p, code, nullptr, nullptr), 0);
    // Naming the construct makes the statement mandatory: the same token now gives -1, and the
    // name is built into the message.
    EXPECT_EQ(qel_parse_statement(p, code, nullptr, "try"), -1);
    EXPECT_STREQ(qel_message, "\"try\" not followed by a reasonable statement");
    qel_unref(p);

    p = open("{ print(1); print(2); } x");
    // A success leaves the compiled body in tok_obj, which the next step evaluates, so the test
    // stops here if there is none.
    ASSERT_EQ(qel_parse_compound(p, nullptr), 1);
    qel_obj *r = qel_evaluate(p->tok_obj);
    // The output was last cleared in SetUp, so this also shows that the body ran just once.
    EXPECT_EQ(out(), "1;2;");
    qel_unref(r);
    // The remaining x doesn't open a compound statement, which is answered as 0, like a missing
    // optional statement.
    EXPECT_EQ(qel_parse_compound(p, nullptr), 0);
    qel_unref(p);

    p = open("2 * 3 + 1, 9");
    // The second argument is the operator at which the expression must stop. Here the comma ends
    // it after 2 * 3 + 1 = 7, as a caller reading a comma-separated list needs.
    qel_obj *v = qel_parse_const_expr(p, qel_binop_code(QEL_OP_COMMA));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(show(v), "7");
    qel_unref(v);
    // The comma that ended the expression is still there for the caller to read.
    EXPECT_EQ(qel_lex(p, nullptr), qel_binop_code(QEL_OP_COMMA));
    qel_unref(p);

    p = open(")");
    // An expression is required here, so a token that can't start one is an error with a message,
    // not a quiet "none".
    EXPECT_EQ(qel_parse_const_expr(p, 0), nullptr);
    EXPECT_STREQ(qel_message, "badly formed expression");
    qel_unref(p);
    qel_unref(code);
}
