// Compositing words on graphic objects reach the hook table with the right operator number and
// operand order; without a hook they fail with a clear message.  A stand-in graphic type plays
// the object tree: each result records how it was made.
#include <gtest/gtest.h>

#include <string>

#include "pfvra/fs/fschain.h"
#include "pfvra/general/err.h"
#include "pfvra/qel/qel_priv.h"
#include "tests/pfvra/qel/script_harness.h"

namespace {

// The label sits inside the record, so a gob owns no other memory. Text past 119 characters is cut
// off.
struct fake_gob : qel_obj {
    char label[120];
};
// The name is what messages print for an operand, as in "a gob over 5".
const qel_type fake_gob_type = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "gob"};

// Returns a reference the caller must drop, or null when no record could be made.
qel_obj *new_gob(const std::string &label)
{
    fake_gob *g = (fake_gob *)qel_new_record(sizeof(fake_gob), QEL_T_OTHER, &fake_gob_type);
    if (g)
        snprintf(g->label, sizeof g->label, "%s", label.c_str());
    return g;
}

// Writes the operator number between the labels in the order the operands arrived, with brackets
// that keep the nesting: "a over b in c" ends as "(a 0 (b 1 c))". The casts rely on both operands
// being gobs.
qel_obj *composite(int opnum, qel_obj *first, qel_obj *second)
{
    return new_gob("(" + std::string(((fake_gob *)first)->label) + " " + std::to_string(opnum) + " " +
                   ((fake_gob *)second)->label + ")");
}

qel_obj *concat(qel_obj *a, qel_obj *b)
{
    return new_gob(std::string(((fake_gob *)a)->label) + "+" + ((fake_gob *)b)->label);
}

// The two ways a hook can fail: refusing leaves a message of its own, while raising leaves only a
// pending library error for the evaluator to put into words.
qel_obj *refusing(int, qel_obj *, qel_obj *) { return qel_fail("no room for the tree"), nullptr; }
qel_obj *raising(int, qel_obj *, qel_obj *) { return err_issue(902025), nullptr; }

class composite_test : public script_test {
protected:
    pf_temp_machine machine;  // the message file, for the texts of library errors
protected:
    static qel_rc bi_gob(qel_obj **args, int argc, qel_func *)
    {
        qel_obj *g = new_gob(argc && qel_as_string(args[0]) ? qel_as_string(args[0])->text : "?");
        // The result slot holds its own reference, so the one from new_gob is dropped here.
        qel_result(g);
        qel_unref(g);
        return g ? qel_rc::ok : qel_rc::fail;
    }
    static qel_rc bi_label(qel_obj **args, int argc, qel_func *)
    {
        if (!argc || args[0]->type != &fake_gob_type)
            return qel_fail("not a gob");
        qel_obj *s = qel_new_cname(((fake_gob *)args[0])->label);
        qel_result(s);
        qel_unref(s);
        return qel_rc::ok;
    }
    // Lets a script see whether a library error is still pending after its onerror has run.
    static qel_rc bi_err_pending(qel_obj **, int, qel_func *)
    {
        qel_result(err_pending() ? qel_one : qel_zero);
        return qel_rc::ok;
    }
    void SetUp() override
    {
        script_test::SetUp();
        fs_chains_init();  // the message file is read through the system chain
        define("gob", bi_gob);
        define("label", bi_label);
        define("err_pending", bi_err_pending);
        // Marks the type as graphic; TearDown takes the mark and the hooks away again so that they
        // do not outlast the test.
        qel_set_graphic_type(&fake_gob_type, 1);
        for (int op : {0, 1, 2, 4, 5, 6, 10})
            qel_set_composite_hook(op, composite);
        qel_set_concat_hook(concat);
    }
    void TearDown() override
    {
        fs_chains_exit();
        for (int op = 0; op < QEL_NCOMPOSITE; op++)
            qel_set_composite_hook(op, nullptr);
        qel_set_concat_hook(nullptr);
        qel_set_graphic_type(&fake_gob_type, 0);
        script_test::TearDown();
    }
    static std::string eval(const char *expr)
    {
        return run(std::string("static a = gob(\"a\"), b = gob(\"b\"), c = gob(\"c\"), page = gob(\"page\");"
                               "print(label((") + expr + ")));");
    }
};

struct comp_case {
    const char *expr;
    const char *expect;
};

}  // namespace

TEST_F(composite_test, words_reach_hooks_in_order)
{
    // A word and its r form share a number and swap operands; atop is the one plain word here that
    // passes its right operand first. In "page := a, page := b, page" each step puts the new
    // object over the page so far, giving "(b 0 (a 0 page))".
    static const comp_case cases[] = {
        {"a over b", "(a 0 b)"},   {"a rover b", "(b 0 a)"}, {"a in b", "(a 1 b)"},    {"a rin b", "(b 1 a)"},
        {"a out b", "(a 2 b)"},    {"a rout b", "(b 2 a)"},  {"a xor b", "(a 4 b)"},   {"a plusc b", "(a 5 b)"},
        {"a plusw b", "(a 6 b)"},  {"a atop b", "(b 10 a)"}, {"a ratop b", "(a 10 b)"},
        {"a over b in c", "(a 0 (b 1 c))"}, {"(a over b) in c", "((a 0 b) 1 c)"},
        {"a over b over c", "((a 0 b) 0 c)"}, {"a + b", "a+b"},
        {"page := a, page", "(a 0 page)"}, {"page in= b, page", "(page 1 b)"},
        {"page := a, page := b, page", "(b 0 (a 0 page))"},
    };
    for (const comp_case &c : cases)
        EXPECT_EQ(eval(c.expr), std::string(c.expect) + ";") << c.expr;
}

TEST_F(composite_test, refusals)
{
    EXPECT_EQ(eval("a over 5"), "!1: attempt to perform \"a gob over 5\"");
    EXPECT_EQ(eval("\"x\" in b"), "!1: attempt to perform \"\"x\" in a gob\"");
    EXPECT_EQ(eval("a - b"), "!1: attempt to perform \"a gob - a gob\"");
    // Hook 1 serves both "in" and "rin", and the message names the word the script used.
    qel_set_composite_hook(1, nullptr);
    EXPECT_EQ(eval("a in b"), "!1: compositing \"in\" is not available");
    EXPECT_EQ(eval("a rin b"), "!1: compositing \"rin\" is not available");
    qel_set_composite_hook(0, refusing);
    EXPECT_EQ(eval("a over b"), "!1: no room for the tree");
    // Unlike the text from refusing, which comes through unchanged, a library error is wrapped
    // with the word that failed.
    qel_set_composite_hook(0, raising);
    EXPECT_EQ(eval("a over b"), "!1: compositing \"over\" failed: Out of memory");
    // A failure no script caught leaves the library error pending; the try below catches the same
    // failure and then prints 0 for it.
    EXPECT_TRUE(err_pending());
    // As a statement the operator is compiled for its operands' effects only.
    EXPECT_EQ(run("static a = gob(\"a\"); a over a; print(1);"), "1;");
    EXPECT_EQ(eval("a rover b"), "!1: compositing \"rover\" failed: Out of memory");
    EXPECT_EQ(run("static r, a = gob(\"a\"); try r = a over a; onerror print(error); print(err_pending());"),
              "compositing \"over\" failed: Out of memory;0;");
    qel_set_concat_hook(nullptr);
    EXPECT_EQ(eval("a + b"), "!1: \"+\" of gob and gob is not available");
}
