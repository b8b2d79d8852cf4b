// Harness for language tests: a fresh heap and interpreter per test with the builtins the tests
// need (the real fail, exit and typeof, and print for the tests' output), and a runner that answers what a script printed
// followed by "!" and the message when it failed.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>

#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_strfile.h"
#include "tests/pfvra/qel/qel_fixture.h"

class script_test : public qel_test {
protected:
    static std::string &out()
    {
        static std::string s;
        return s;
    }
    static std::string show(qel_obj *o)
    {
        if (qel_string *s = qel_as_string(o))
            return std::string(s->text, s->len);
        if (o == qel_null)
            return "NULL";
        if (qel_as_float(o)) {
            char b[40];
            snprintf(b, sizeof b, "%g", qel_as_float(o)->value);
            return b;
        }
        if (qel_array *a = qel_as_array(o)) {
            std::string t = "[";
            for (u32 i = 0; i < a->len; i++)
                t += (i ? "," : "") + show(a->elems[i]);
            return t + "]";
        }
        char b[32];
        return qel_objname(b, o);
    }
    // print(a, b, ...): the arguments joined by blanks, then ";".
    static qel_rc bi_print(qel_obj **args, int argc, qel_func *)
    {
        for (int i = 0; i < argc; i++)
            out() += (i ? " " : "") + show(args[i]);
        out() += ";";
        return qel_rc::ok;
    }
    void SetUp() override
    {
        qel_test::SetUp();
        ASSERT_EQ(qel_lang_init(), 1);
        out().clear();
        for (const qel_builtin_def *d = qel_core_builtins; d->name; d++)
            if (!strcmp(d->name, "fail") || !strcmp(d->name, "exit") || !strcmp(d->name, "typeof"))
                define(d->name, d->fn);
        define("print", bi_print);
    }
    void TearDown() override
    {
        qel_lang_exit();
        qel_test::TearDown();
    }
    static void define(const char *name, qel_native_fn fn)
    {
        ASSERT_EQ(qel_define_builtin(nullptr, name, fn, nullptr, nullptr), qel_rc::ok);
    }
    // Runs the text in a fresh scope pair (autos over statics over the builtins), as a file
    // with the given name; answers its output, then "!" and the message on failure.
    static std::string run(const std::string &src, const char *name = nullptr)
    {
        out().clear();
        qel_clear_message();
        qel_obj *statics = qel_new_struct(), *autos = qel_new_struct();
        qel_obj *f = qel_new_string_file(src.data(), (u32)src.size());
        int r = -1;
        if (statics && autos && f) {
            ((qel_struct *)statics)->super = (qel_struct *)qel_global_statics();
            ((qel_struct *)autos)->super = (qel_struct *)statics;
            if (name)
                ((qel_file *)f)->fname = qel_cname_noref(name);
            r = qel_parse_file(f, autos);
        }
        qel_unref(f);
        qel_unref(autos);
        qel_unref(statics);
        std::string s = out();
        if (r != 0)
            s += "!" + std::string(qel_message ? qel_message : "(no message)");
        return s;
    }
    // Runs src with the interpreter's allocations failing from each point in turn: every run
    // ends with the full output or a located "ran out of memory", and the stacks are back at
    // their depths.  Answers the number of runs that failed an allocation.
    static int fail_each_allocation(const std::string &src, const std::string &full)
    {
        u32 depth = qel_operand_depth();
        int failures = 0;
        for (long n = 0; n < 4000; n++) {
            qel_fail_nth_alloc(n);
            std::string r = run(src);
            bool failed = qel_failing();
            qel_fail_nth_alloc(-1);
            if (!failed) {
                EXPECT_EQ(r, full) << n;
                break;
            }
            failures++;
            if (r != full) {
                EXPECT_NE(r.find("ran out of memory"), std::string::npos) << n << ": " << r;
            }
            EXPECT_EQ(qel_operand_depth(), depth) << n;
            qel_collect();
        }
        return failures;
    }
};
