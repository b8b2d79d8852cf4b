// Builtin tables defined from resident records: an interpreter whose builtins come from records
// made by an earlier one holds exactly what fresh records would give it (the same slots, keys,
// serials and values, the serial counter at the same place), whatever the earlier one's script
// did to them, and its names stay atoms through collections.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_strfile.h"
#include "tests/pfvra/qel/script_harness.h"

namespace {

qel_rc bi_twice(qel_obj **args, int argc, qel_func *self)
{
    i32 v;
    if (qel_typecheck(args, argc, self, "i", &v) != qel_rc::ok)
        return qel_rc::fail;
    return qel_int_ret(2 * v);
}

// Forty names (enough for the scope to grow twice), "r5" among them (an atom before the table is
// defined), and "r7" twice.
const std::vector<qel_builtin_def> &table()
{
    static std::vector<std::string> names;
    static std::vector<qel_builtin_def> t;
    if (t.empty()) {
        for (int i = 0; i < 40; i++)
            names.push_back(i == 30 ? "r7" : "r" + std::to_string(i));
        for (int i = 0; i < 40; i++)
            t.push_back({names[i].c_str(), bi_twice, &names[i], nullptr});
        t.push_back({nullptr, nullptr, nullptr, nullptr});
    }
    return t;
}

class resident_test : public script_test {
protected:
    // Every slot of a struct: its key's text and serial, its value's kind, serial, flags and
    // native function; then the count and the size.
    static std::string layout(qel_obj *scope)
    {
        qel_struct *s = qel_as_struct(scope);
        std::string t;
        char b[200];
        for (u32 i = 0; i < s->nslots; i++) {
            qel_slot &sl = s->slots[i];
            if (!sl.key)
                continue;
            qel_func *f = qel_as_func(sl.value);
            snprintf(b, sizeof b, "%u %s#%llu=%s#%llu/%d/%p/%p\n", i, text(sl.key).c_str(),
                     (unsigned long long)sl.key->serial, qel_type_name(sl.value),
                     (unsigned long long)sl.value->serial, sl.value->flags & (QEL_F_ATOM | QEL_F_TYPE),
                     f ? (void *)f->fn : nullptr, f ? f->word1 : nullptr);
            t += b;
        }
        snprintf(b, sizeof b, "count %u slots %u\n", s->count, s->nslots);
        return t + b;
    }
    // A fresh heap and language core with the harness's builtins and the atom "r5", then the
    // table (shared records, or record by record as a single definition makes them).
    static std::string define_fresh(bool shared)
    {
        qel_lang_exit();
        qel_heap_exit();
        EXPECT_EQ(qel_heap_init(), 1);
        EXPECT_EQ(qel_lang_init(), 1);
        for (const qel_builtin_def *d = qel_core_builtins; d->name; d++)
            if (!strcmp(d->name, "typeof"))
                define(d->name, d->fn);
        define("print", bi_print);
        S("r5");
        // A scope of its own, empty before the table, takes every second entry of it as well.
        qel_obj *own = qel_new_struct();
        EXPECT_EQ(mkvar(qel_global_statics(), "own", 'o', own), qel_rc::ok);
        qel_unref(own);
        std::vector<qel_builtin_at> defs;
        for (const qel_builtin_def *d = table().data(); d->name; d++)
            defs.push_back({qel_global_statics(), d->name, d->fn, d->word1, d->word2});
        for (const qel_builtin_def *d = table().data(); d->name; d += 2)
            defs.push_back({own, d->name, d->fn, d->word1, d->word2});
        if (shared) {
            EXPECT_EQ(qel_define_builtins_at(&table(), defs.data(), (u32)defs.size()), qel_rc::ok) << msg();
        } else {
            for (const qel_builtin_at &d : defs)
                EXPECT_EQ(qel_define_builtin(d.scope, d.name, d.fn, d.word1, d.word2), qel_rc::ok);
        }
        return layout(qel_global_statics()) + layout(own) + "next " + std::to_string(qel_next_serial);
    }
};

TEST_F(resident_test, later_interpreters_get_what_fresh_records_give)
{
    const std::string fresh = define_fresh(false);
    EXPECT_NE(fresh.find(" r39#"), std::string::npos) << fresh;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(define_fresh(true), fresh);
        // The names reach their builtins and are the atoms scripts make; a script that redefines
        // one, atomizes another and fills the name caches leaves nothing for the next round.
        EXPECT_EQ(run("print(r3(4), r39(1), r7(5), typeof(r12), r3 == r3);"), "8 2 10 func 1;");
        EXPECT_EQ(run("r3 = 7; print(r3);"), "7;");
        qel_obj *k12 = qel_new_cname("r12"), *f = qel_fetch(qel_global_statics(), k12);
        ASSERT_NE(qel_as_func(f), nullptr);
        qel_unref(qel_atom(f, 0));
        EXPECT_TRUE(qel_is_atom(f));
        qel_unref(f);
        qel_unref(k12);
        qel_obj *k = qel_new_cname("r21");
        qel_struct *found;
        qel_slot *sl = qel_struct_lookup((qel_struct *)qel_global_statics(), k, &found);
        ASSERT_TRUE(sl && sl->key);
        EXPECT_EQ(sl->key, k);
        qel_unref(k);
    }
}

// A collection that rebuilds the atom table (most atoms dead) keeps the resident names in it:
// a name made afterwards is still the builtin's key.
TEST_F(resident_test, names_stay_atoms_when_the_atom_table_is_rebuilt)
{
    define_fresh(true);
    const std::string before = define_fresh(true);
    char buf[32];
    for (int i = 0; i < 5000; i++) {
        snprintf(buf, sizeof buf, "dead%d", i);
        qel_unref(qel_new_cname(buf));
    }
    qel_collect();
    qel_heap_stats st;
    qel_stats(&st);
    EXPECT_LT(st.atoms, 1000u);
    EXPECT_EQ(run("print(r3(4), r39(1));"), "8 2;");
    const std::string after = layout(qel_global_statics()) + layout(qel_fetch(qel_global_statics(), S("own")));
    EXPECT_EQ(after, before.substr(0, before.rfind("next")));
    EXPECT_EQ(run("print(own.r2(3));"), "6;");
    for (const qel_builtin_def *d = table().data(); d->name; d++) {
        qel_obj *k = qel_new_cname(d->name);
        qel_struct *found;
        qel_slot *sl = qel_struct_lookup((qel_struct *)qel_global_statics(), k, &found);
        ASSERT_TRUE(sl && sl->key) << d->name;
        EXPECT_EQ(sl->key, k) << d->name;
        qel_unref(k);
    }
}

}  // namespace
