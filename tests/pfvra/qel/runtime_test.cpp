// The evaluator at its edges: abort from another thread, the step budget, nesting and call
// limits, inline data after an else-less "if", collections during a run, and native calls into
// scripts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "tests/pfvra/qel/script_harness.h"

namespace {

std::mutex started_mutex;
std::condition_variable started_cv;
bool started_flag;

class runtime_test : public script_test {
protected:
    static qel_rc bi_started(qel_obj **, int, qel_func *)
    {
        std::lock_guard<std::mutex> lock(started_mutex);
        started_flag = true;
        started_cv.notify_all();
        return qel_rc::ok;
    }
    static qel_rc bi_gc(qel_obj **, int, qel_func *)
    {
        qel_collect();
        return qel_rc::ok;
    }
    // call(f, x): f(x) through the native call path, answering its int result.
    static qel_rc bi_call(qel_obj **args, int argc, qel_func *)
    {
        i32 r = 0;
        const char *m = qel_funcall(argc ? args[0] : qel_null, "i=o", &r, argc > 1 ? args[1] : qel_null);
        if (m)
            return qel_rc::fail;
        qel_obj *v = qel_new_int(r);
        qel_result(v);
        qel_unref(v);
        return qel_rc::ok;
    }
    void SetUp() override
    {
        script_test::SetUp();
        define("started", bi_started);
        define("gc", bi_gc);
        define("call", bi_call);
        started_flag = false;
    }
    void TearDown() override
    {
        rip_set_abort(0);
        qel_set_step_budget(0);
        script_test::TearDown();
    }
    // Runs src while another thread raises the abort flag once the script says it started.
    static std::string run_aborted(const std::string &src)
    {
        {
            // Each run waits for its own started() call, not an earlier run's.
            std::lock_guard<std::mutex> lock(started_mutex);
            started_flag = false;
        }
        std::thread t([] {
            std::unique_lock<std::mutex> lock(started_mutex);
            started_cv.wait(lock, [] { return started_flag; });
            rip_set_abort(1);
        });
        std::string r = run(src);
        t.join();
        rip_set_abort(0);
        return r;
    }
};

std::string text_of(qel_obj *o)
{
    char b[32];
    return qel_as_string(o) ? qel_as_string(o)->text : o ? qel_objname(b, o) : "(null)";
}

std::string repeat(const char *s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

}  // namespace

TEST_F(runtime_test, abort_from_another_thread_stops_loops)
{
    EXPECT_EQ(run_aborted("started();\nwhile (1) ;"), "!2: aborted");
    // try does not swallow an abort, so an outer loop cannot restart the work.
    EXPECT_EQ(run_aborted("static f() { started(); while (1) ; }\nwhile (1) try f(); onerror ;"), "!1: aborted");
}

TEST_F(runtime_test, step_budget_ends_endless_scripts)
{
    qel_set_step_budget(5000);
    EXPECT_EQ(run("static i = 0;\nfor (;;) i++;"), "!2: aborted");
    qel_set_step_budget(5000);
    EXPECT_EQ(run("static f() { return f(); }\nf();"), "!1: aborted");
    qel_set_step_budget(0);
    EXPECT_EQ(run("static i; for (i = 0; i < 3000; i++) ; print(i);"), "3000;");
}

TEST_F(runtime_test, nesting_limits_give_located_errors)
{
    EXPECT_EQ(run("static x;\nx = " + repeat("(", 5000) + "1" + repeat(")", 5000) + ";"),
              "!2: statements or expressions nested too deeply");
    EXPECT_EQ(run("\n" + repeat("{", 5000) + repeat("}", 5000)), "!2: statements or expressions nested too deeply");
    EXPECT_EQ(run("static x = " + repeat("-", 5000) + "1;"), "!1: statements or expressions nested too deeply");
    EXPECT_EQ(run("static x = 1" + repeat(" + 1", 3000) + ";"), "!1: expression nested too deeply");
    EXPECT_EQ(run("static x = 1" + repeat(" + 1", 1500) + "; print(x);"), "1501;");
    EXPECT_EQ(run("static a;\na = " + repeat("a = ", 20000) + "1;"), "!2: expression nested too deeply");
    EXPECT_EQ(run("static x = 1" + repeat(" + 1", 30000) + ";"), "!1: expression too complex");
    EXPECT_EQ(run("static x = " + repeat("[array ", 5000)), "!1: statements or expressions nested too deeply");
    EXPECT_EQ(run("static f(n) {\n return f(n + 1);\n}\nf(0);"), "!2: function calls nested too deeply");
    EXPECT_EQ(run("static f(n) { if (n == 0) return 0; return 1 + f(n - 1); } print(f(5000));"), "5000;");
    EXPECT_EQ(run("static f(n) {\n return call(f, n);\n}\nf(0);"), "!2: evaluations nested too deeply");
}

// A try deep in a recursion restores an operand depth past 65535 exactly.
TEST_F(runtime_test, try_restores_deep_operand_stacks)
{
    EXPECT_EQ(run("static g(a, b, c, d, e) { return a + b + c + d + e; }"
                  "static f(n) { auto r; if (n == 0) { try fail(\"x\"); onerror r = 1; return r; }"
                  " return g(f(n - 1), 0, 0, 0, 1); }"
                  "print(f(17000));"),
              "17001;");
}

TEST_F(runtime_test, inline_data_after_if_without_else_is_refused)
{
    static const char *traps[] = {
        "static x;\nif (1) x = 1;\n#data 5\n*abcde\n#end_data\n",
        "static x;\nif (1) { x = 1; }\n#hex 2\nABCD\n#end_data\n",
    };
    for (const char *t : traps)
        EXPECT_EQ(run(t), "!4: inline data follows an \"if\" without \"else\": end the \"if\" before the data")
            << t;
    EXPECT_EQ(run("static x;\nif (0) x = 1; else x = 2;\n#data 1\nprint(x);"), "2;");
    EXPECT_EQ(run("static x;\nif (1) x = 1;\n# data notes\n#database\n#hexagon\nprint(x);"), "1;");
}

// Collections in the middle of a run keep what the stacks and scopes reach; name caches of
// freed structs are never trusted.
TEST_F(runtime_test, collections_during_a_run)
{
    EXPECT_EQ(run("static f(n) { auto b; b = [struct v = 1] + [struct w = 2]; gc(); return b.v + b.w + n; }"
                  "static i, s = 0; for (i = 0; i < 300; i++) s += f(i); print(s);"),
              "45750;");
    EXPECT_EQ(run("static s = [struct k = 1]; print(s.k); s = 0; gc(); static t = [struct k = 2]; print(t.k);"
                  "static v, n = 0; forall (v in [array 1, 2, 3]) { gc(); n += v; } print(n);"),
              "1;2;6;");
    qel_heap_stats st;
    qel_stats(&st);
    u32 before = st.collections;
    EXPECT_EQ(run("static i, a; for (i = 0; i < 20000; i++) a = [array 1] + [array 2];"
                  "print(a, i);"),
              "[1,2] 20000;");
    qel_stats(&st);
    EXPECT_GT(st.collections, before);
}

TEST_F(runtime_test, native_calls_into_scripts)
{
    ASSERT_EQ(run("static add(a, b) { return a + b; } static name() { return 5; } extern sv = \"v\";"
                  "extern ext = [func (a, b) { return a + b; }];"),
              "");
    i32 r = 0;
    qel_obj *add = qel_fetch(qel_global_statics(), qel_cname_noref("ext"));
    EXPECT_EQ(qel_funcall(add, "i=ii", &r, 2, 3), nullptr);
    EXPECT_EQ(r, 5);
    char *text = nullptr;
    EXPECT_STREQ(qel_funcall(add, "s=ii", &text, 1, 2), "incorrect return type");
    EXPECT_EQ(qel_funcall(add, "s=sqsq", &text, "ab", "cd"), nullptr);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text, "abcd");
    lib_free(text);
    qel_obj *o = nullptr;
    EXPECT_EQ(qel_funcall(add, "o=oo", &o, qel_one, qel_one), nullptr);
    EXPECT_EQ(text_of(o), "2");
    qel_unref(o);
    double d = 0;
    EXPECT_EQ(qel_funcall(add, "f=fi", &d, 1.5, 2), nullptr);
    EXPECT_EQ(d, 3.5);
    EXPECT_STREQ(qel_funcall(add, "i=ix", &r, 1, 2), "illegal argument key-letter given to qel_func()");
    EXPECT_STREQ(qel_funcall(qel_one, "i", 1), "attempt to call 1");
    EXPECT_EQ(std::string(qel_call("nosuch", "")), "\"nosuch\" undefined");
    // Without "q" an "s" argument names a variable.
    EXPECT_EQ(qel_funcall(add, "o=ss", &o, "sv", "sv"), nullptr);
    EXPECT_EQ(text_of(o), "vv");
    qel_unref(o);
    qel_unref(add);
}

// The allocations of a script run fail from each point in turn on: every run ends with the full
// output or a located "ran out of memory", never a crash, a damaged heap or a leak, and the
// stacks are back at their depths afterwards.
TEST_F(runtime_test, each_allocation_failing_in_turn)
{
    const std::string src =
        "static f(n) { auto v; v = [struct k = 0] + [struct j = 1]; v.k = n; return v.k + v.j; }\n"
        "static i, s = 0, a = [array], t = \"\";\n"
        "for (i = 0; i < 12; i++) { s += f(i); a[i] = [set i] + [set 1]; t += \"ab\"; }\n"
        "try fail(\"x\"); onerror t += error;\n"
        "static v, k, g = [func (x) { auto vargs; return x + vargs[0]; }], w = 0;\n"
        "forall (v, k in [struct p = 1, q = 2]) w += g(v, 10);\n"
        "switch (\"b\") { case \"a\": w = 0; case \"b\": w += 100; break; default: w = 0; }\n"
        "print(s, t ~~ #(x)#, w, [array 1, 2] + [array 3], 7 / -2);\n";
    const std::string full = "78 x 123 [1,2,3] -3;";
    int failures = fail_each_allocation(src, full);
    EXPECT_GT(failures, 100);
}

// A script that doubles a string in a loop stops at the job's memory budget with a located
// message that names the budget, and the heap never holds more than the budget.  The budget
// comes from WIN.INI, with 128 MB when the key is missing or out of range.
TEST_F(runtime_test, scripts_stop_at_the_memory_budget)
{
    EXPECT_EQ(msqm_budget(), 128u << 20);
    msqm_set_budget(4u << 20);
    msqm_budget_begin();
    EXPECT_EQ(run("static s = \"0123456789\";\nwhile (1)\n  s = s + s;"),
              "!3: ran out of memory: the job's memory budget is used up");
    qel_heap_stats st;
    qel_stats(&st);
    EXPECT_LE(st.bytes_in_use, 4u << 20);
    msqm_budget_end();
    msqm_budget_begin();
    EXPECT_EQ(run("static t = \"ab\"; t = t + t; print(t);"), "abab;");
    msqm_budget_end();
    msqm_set_budget(0);
    EXPECT_EQ(msqm_budget(), 128u << 20);

    pf_temp_machine machine;
    for (auto [value, want] : {std::pair<const char *, u64>{"3", 3u << 20}, {"0", 128u << 20}, {"99999", 128u << 20}}) {
        machine.write("C:\\WINDOWS\\WIN.INI", std::string("[Plenfold RIP]\r\nSCRIPT_MEMORY_MB=") + value + "\r\n");
        EXPECT_EQ(msqm_budget(), want) << value;
    }
}

// A run holds no references once it is over: after a collection the heap is back to the objects
// that lived before it.
TEST_F(runtime_test, runs_leave_no_references_behind)
{
    const std::string src =
        "static f(a) { auto vargs, r; r = [array 0] + vargs; r[0] = a; return @r; }\n"
        "static i, v, k, p, s = [struct x = 1], t = [set 1, 2], u = \"\", w = 0, e;\n"
        "for (i = 0; i < 20; i++) { u = u + \"ab\"; w += f(i, i, \"q\")[0]; }\n"
        "forall (v, k in s + [struct y = 2]) w += v;\n"
        "forall (v in t * [set 2]) w += v;\n"
        "p = &s.x; *p += 1; w += s.x; p = &5; w += *p;\n"
        "switch (u ~~ #(ab)#) { case \"ab\": w++; break; default: ; }\n"
        "try e = 1 / 0; onerror e = error;\n"
        "w += $f(3, 0)[0] + [func (x) { return x; }](1);\n"
        "v = 1; k = 2; v <=> k; w += v * 10 + k;\n"
        "print(w, e, typeof(u ~~~ #(a)(b)#));\n";
    const std::string want = "228 division by 0 array;";
    ASSERT_EQ(run(src), want);  // fills the table of small int results that the heap keeps
    qel_collect();
    u32 before = live_objects();
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(run(src), want);
    EXPECT_EQ(run(src + "exit(\"out\");"), want + "!out");
    EXPECT_EQ(run("static f() { fail(\"in f\"); } static g(x) { return f(); } g(1);"), "!1: in f");
    qel_collect();
    EXPECT_EQ(live_objects(), before);
}

// A run that fails with a token in hand or pushed back leaves nothing behind either.
TEST_F(runtime_test, failed_runs_leave_no_tokens_behind)
{
    static const char *const bad[] = {
        "static x; x \"held string\";",    // the string is the current token
        "static s = [struct a = 1 \"k\"];",  // pushed back by the struct literal
        "print(1) other;",
        "static x = 1; x = x +\n",
        "if (1) fail(\"x\"); \"pushed back\";",  // a run-time failure with a token pushed back
    };
    qel_collect();
    u32 before = live_objects();
    for (const char *src : bad)
        EXPECT_NE(run(src).find('!'), std::string::npos) << src;
    qel_collect();
    EXPECT_EQ(live_objects(), before);
}
