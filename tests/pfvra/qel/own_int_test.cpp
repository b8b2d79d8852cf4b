// A variable's own int (made by a step such as "i++" and held only by the variable's slot) lives
// outside the atom table until it is handed on.  Whatever leaves the evaluator - builtin
// arguments, array elements, struct values read by builtins, keys, set members, atomic structs -
// must still see the one atom of its value, as if every int had been interned when made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pfvra/qel/qel_priv.h"
#include "tests/pfvra/qel/script_harness.h"

namespace {

// Whether every int reached from o (o itself, an array's elements, a struct's values as the
// object API hands them out) is the atom the table holds for its value.
bool canonical(qel_obj *o, int depth = 0)
{
    if (qel_int *i = qel_as_int(o))
        return qel_find_int_atom(i->value) == o;
    if (depth > 2)
        return true;
    if (qel_array *a = qel_as_array(o)) {
        for (u32 k = 0; k < a->len; k++)
            if (!canonical(a->elems[k], depth + 1))
                return false;
    } else if (qel_struct *s = qel_as_struct(o)) {
        u32 pos = 0;
        qel_obj *key, *value;
        while (qel_struct_next(s, &pos, &key, &value))
            if (!canonical(key, depth + 1) || !canonical(value, depth + 1))
                return false;
    }
    return true;
}

class own_int_test : public script_test {
protected:
    static std::vector<u32> &counts()
    {
        static std::vector<u32> c;
        return c;
    }
    void SetUp() override
    {
        script_test::SetUp();
        for (const qel_builtin_def *d = qel_core_builtins; d->name; d++)
            if (!strcmp(d->name, "scope"))
                define(d->name, d->fn);
        // canon(v...): "c" for each argument whose ints are all atoms, "X" otherwise.
        define("canon", [](qel_obj **args, int argc, qel_func *) {
            for (int i = 0; i < argc; i++)
                out() += canonical(args[i]) ? "c" : "X";
            return qel_rc::ok;
        });
        // atoms(): collects and notes the atom count (for the test to compare).
        define("atoms", [](qel_obj **, int, qel_func *) {
            qel_collect();
            qel_heap_stats st;
            qel_stats(&st);
            counts().push_back(st.atoms);
            return qel_rc::ok;
        });
        // lookup(struct, name): "c" when the value the object API finds there is an atom.
        define("lookup", [](qel_obj **args, int, qel_func *) {
            qel_struct *found;
            qel_slot *slot = qel_struct_lookup(qel_as_struct(args[0]), args[1], &found);
            out() += slot->key && canonical(slot->value) ? "c" : "X";
            return qel_rc::ok;
        });
    }
};

}  // namespace

// Each way of handing a stepped int on, with the int made by three step forms, and with an equal
// atom made meanwhile by other code (the variable's own int then stays its own, and the atom is
// what goes out).
TEST_F(own_int_test, handed_on_ints_are_the_atoms_of_their_values)
{
    static const char *const hand_on[] = {
        "canon(i);",
        "a[0] = i; canon(a); canon(a[0]);",
        "t.v = i; canon(t); lookup(t, \"v\");",
        "canon(scope()); lookup(scope(), \"i\");",
        "t[i] = 9; print(t[j]);",
        "u = [set]; u[i] = 1; print(u[j]);",
        "p = &i; canon(*p);",
        "forall (v, k in scope()) if (k == \"i\") canon(v);",
    };
    for (const char *h : hand_on)
        for (const char *step : {"i++", "i += s1", "i -= m1 * 1"})
            for (const char *meanwhile : {"", "j = 70000 + 1;"}) {
                std::string src = std::string("static f() {\n auto i, j, a, t, u, p, v, k, s1, m1;\n s1 = 1; m1 = -1;\n"
                                              " a = [array 0]; t = [struct v = 0];\n i = 70000;\n ") +
                                  step + ";\n " + meanwhile + "\n j = 70001;\n " + h + "\n " + step + ";\n " + step +
                                  ";\n print(i, j);\n}\nf();";
                std::string got = run(src), tail = "70003 70001;";
                ASSERT_GE(got.size(), tail.size()) << src << "\n" << got;
                EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << src;
                EXPECT_EQ(got.find('X'), std::string::npos) << src << "\n" << got;
                EXPECT_EQ(got.find("NULL"), std::string::npos) << src << "\n" << got;
            }
}

// Structs holding a variable's own int hash and compare like structs holding the atom: a call's
// scope handed out with its own int equals one holding the atom, and made atomic after it, it
// finds that atom struct.
TEST_F(own_int_test, structs_with_own_ints_equal_structs_with_atoms)
{
    EXPECT_EQ(run("static f() { auto i; i = 70100; i++; i += 2; return scope(); }\n"
                  "static g() { auto i; i = 70103; return scope(); }\n"
                  "static a = @g(), b = @f();\nprint(f() == g(), a == b, f() == a);"),
              "1 1 1;");
}

// Past the largest int a step wraps as the plain operator does, and the result is an atom
// like any other when it is handed on.
TEST_F(own_int_test, steps_across_the_int_range_agree_with_plain_assignment)
{
    for (const char *start : {"2147483645", "-2147483646", "-2", "65534"}) {
        std::string stepped = std::string("static f() { auto i, j; i = ") + start +
                              "; i++; i++; i++; j = i; i += 2147483647; canon(i, j); print(i, j); }\nf();";
        std::string plain = std::string("static f() { auto i, j; i = ") + start +
                            "; i = i + 1; i = i + 1; i = i + 1; j = i; i = i + 2147483647; canon(i, j); "
                            "print(i, j); }\nf();";
        EXPECT_EQ(run(stepped), run(plain)) << start;
        EXPECT_EQ(run(stepped).substr(0, 2), "cc") << start;
    }
}

// Collections while variables hold their own ints: the ints survive with their values, dead ones
// give back their room in the table, and afterwards every handed-on value is its value's atom.
// Run with few and with many live atoms, so that the table is both rebuilt and thinned.
TEST_F(own_int_test, collections_keep_own_ints_and_free_their_room)
{
    for (int live : {0, 8000}) {
        std::string keep = "static keep = [array], j;\nfor (j = 0; j < " + std::to_string(live) +
                           "; j++) keep[j] = j + 90000;\n";
        std::string src = keep +
                          "static f(n) {\n auto i, s, a, k;\n a = [array 0, 0, 0, 0];\n s = 0;\n atoms();\n"
                          " for (i = 0; i < n; i++) {\n  s += i * 7 % 13;\n  if (i % 97 == 0) a[i & 3] = s;\n"
                          "  k = 80000;\n  k += i;\n }\n atoms();\n canon(a, i, s, k);\n print(i, s, k);\n}\n"
                          "f(20000);";
        std::string want = run("static f(n) {\n auto i, s, k;\n s = 0;\n for (i = 0; i < n; i = i + 1) "
                               "{ s = s + i * 7 % 13; k = 80000 + i; }\n print(i, s, k);\n}\nf(20000);");
        counts().clear();
        qel_heap_stats before, after;
        qel_collect();
        qel_stats(&before);
        // Each round's "k += i" makes a new int (80000 is a constant's atom): many collections.
        EXPECT_EQ(run(src), "cccc" + want) << live;
        qel_collect();
        qel_stats(&after);
        EXPECT_GT(after.collections, before.collections + 2) << live;
        // Only a few values may stay atoms: the thousands of dead ints left the table, with the
        // room they held, both while the script's atoms lived and after.
        ASSERT_EQ(counts().size(), 2u);
        EXPECT_LT(counts()[1], counts()[0] + 64) << live;
        EXPECT_LT(after.atoms, before.atoms + 64) << live;
        EXPECT_LT(after.atoms * 2, after.atom_slots + 2) << live;
    }
}

// The table keeps room for each live own int and gives it back when the int dies, whether a
// collection thins the table (few dead atoms) or rebuilds it (mostly dead ones); a surviving own
// int stays out of the table and is entered once it is handed on.
TEST_F(own_int_test, own_ints_hold_room_in_the_table_until_they_die)
{
    qel_obj *held = qel_new_array(), *vars = qel_new_struct();
    ASSERT_TRUE(held && vars);
    for (i32 v = 0; v < 3000; v++) {  // many live atoms: a collection then thins the table
        qel_obj *a = qel_new_int(900000 + v);
        ASSERT_EQ(qel_array_push((qel_array *)held, a), qel_rc::ok);
        qel_unref(a);
    }
    qel_obj *names[4];
    for (int k = 0; k < 4; k++)
        names[k] = qel_new_cname(("own" + std::to_string(k)).c_str());
    qel_collect();
    qel_heap_stats base, st;
    qel_stats(&base);
    for (int k = 0; k < 4; k++) {
        qel_obj *o = qel_new_step_int(700000 + k);  // outside the table, its room counted
        ASSERT_TRUE(o);
        EXPECT_EQ(qel_find_int_atom(700000 + k), nullptr);
        ASSERT_EQ(qel_assign(vars, names[k], o), qel_rc::ok);
        qel_unref(o);
    }
    qel_stats(&st);
    EXPECT_EQ(st.atoms, base.atoms + 4);
    for (int k = 0; k < 2; k++)  // two die
        ASSERT_EQ(qel_assign(vars, names[k], qel_null), qel_rc::ok);
    qel_collect();
    qel_stats(&st);
    EXPECT_EQ(st.atoms, base.atoms + 2);
    qel_unref(held);  // now nearly every atom is dead: the collection rebuilds the table
    qel_collect();
    qel_stats(&st);
    EXPECT_LT(st.atoms, 200u);
    qel_stats(&base);
    EXPECT_EQ(qel_find_int_atom(700002), nullptr);  // survivors stay out of the table
    qel_struct *found;
    qel_slot *slot = qel_struct_lookup((qel_struct *)vars, names[2], &found);  // handed on
    ASSERT_TRUE(slot->key);
    EXPECT_EQ(qel_find_int_atom(700002), slot->value);
    qel_obj *made = qel_new_int(700003);  // an equal atom made elsewhere: the one handed on
    EXPECT_EQ(made, qel_struct_lookup((qel_struct *)vars, names[3], &found)->value);
    qel_unref(made);
    qel_stats(&st);
    // Entering 700002 used the room it held; 700003's atom is new (its own int is garbage now).
    EXPECT_EQ(st.atoms, base.atoms + 1);
    qel_unref(vars);
    qel_collect();
    qel_stats(&st);
    EXPECT_EQ(st.atoms, base.atoms - 2);
    for (qel_obj *n : names)
        qel_unref(n);
}
