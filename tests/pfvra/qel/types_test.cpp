// Core data types: the operations' results and messages on tables of cases.
#include <map>
#include <random>
#include <vector>

#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_strfile.h"
#include "tests/pfvra/qel/qel_fixture.h"

// Exercises the qel value types through their shared operations (assign, fetch, copy, atom,
// compare, hash) and checks each result together with the message a failure leaves. Many
// expectations compare object pointers, which works because equal ints, floats and strings share
// one atom, so a fetched value can be checked against a freshly made I(1). Throughout, qel_null is
// a real object meaning "no value", while nullptr reports an error. Two tests end and restart the
// heap themselves; objects made before that point must not be used afterwards.
class QelTypes : public qel_test {
protected:
    // fetch answering a new reference; the tests keep it (the heap goes at the end)
    static qel_obj *get(qel_obj *o, qel_obj *k) { return qel_fetch(o, k); }
};

TEST_F(QelTypes, StructSuperRules)
{
    qel_struct *sup = (qel_struct *)qel_new_struct(), *s = (qel_struct *)qel_new_struct();
    s->super = sup;
    ASSERT_EQ(qel_assign(sup, S("a"), I(1)), qel_rc::ok);
    EXPECT_EQ(get(s, S("a")), I(1)) << "found in the super";
    // The key exists only in sup, so the write goes there and s stays empty. A key found nowhere,
    // like "b" below, is added to s and never to sup.
    ASSERT_EQ(qel_assign(s, S("a"), I(2)), qel_rc::ok);
    EXPECT_EQ(get(sup, S("a")), I(2)) << "overwritten where it was found";
    EXPECT_EQ(s->count, 0u);
    ASSERT_EQ(qel_assign(s, S("b"), I(3)), qel_rc::ok);
    EXPECT_EQ(s->count, 1u) << "a new key goes to the struct itself";
    EXPECT_EQ(get(sup, S("b")), qel_null);

    // an atomic super is skipped by assignment: the key lands in the struct
    qel_obj *asup = qel_atom(sup, 0);
    ASSERT_NE(asup, nullptr);
    qel_struct *t = (qel_struct *)qel_new_struct();
    t->super = (qel_struct *)asup;
    ASSERT_EQ(qel_assign(t, S("a"), I(9)), qel_rc::ok);
    EXPECT_EQ(t->count, 1u);
    // The atom was taken after "a" became 2 in sup, so it holds 2, and the write of 9 through t
    // left it alone.
    EXPECT_EQ(get(asup, S("a")), I(2));
    EXPECT_EQ(qel_assign(asup, S("z"), I(1)), qel_rc::fail);
    EXPECT_EQ(msg(), "attempt to write on constant struct");

    // Unassigning removes only t's own entry (9), which uncovers the 2 in the atomic super.
    ASSERT_EQ(qel_struct_unassign(t, S("a")), qel_rc::ok);
    EXPECT_EQ(get(t, S("a")), I(2)) << "the super's value shows again";
    EXPECT_EQ(qel_struct_unassign((qel_struct *)asup, S("a")), qel_rc::fail);
    EXPECT_EQ(msg(), "attempt to write on constant struct");
}

// Random inserts and deletes against a std::map model, across many table growths.
TEST_F(QelTypes, StructChurnMatchesModel)
{
    qel_struct *s = (qel_struct *)qel_new_struct();
    std::vector<qel_obj *> keys;
    char buf[16];
    for (int i = 0; i < 1500; i++) {
        snprintf(buf, sizeof buf, "k%d", i);
        keys.push_back(S(buf));
    }
    std::map<int, int> model;
    // The fixed seed makes a failing run repeat exactly.
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; step++) {
        int k = (int)(rng() % keys.size());
        // About a third of the steps delete. Many of those hit a key that is absent at the time,
        // and that must still answer ok.
        if (rng() % 3 == 0) {
            ASSERT_EQ(qel_struct_unassign(s, keys[k]), qel_rc::ok);
            model.erase(k);
        } else {
            ASSERT_EQ(qel_assign(s, keys[k], I(step)), qel_rc::ok);
            model[k] = step;
        }
    }
    // Overwriting a present key or deleting an absent one must not change the count, or it drifts
    // from the model here.
    ASSERT_EQ(s->count, model.size());
    for (size_t k = 0; k < keys.size(); k++) {
        auto it = model.find((int)k);
        qel_obj *v = get(s, keys[k]);
        if (it == model.end())
            EXPECT_EQ(v, qel_null) << k;
        else
            EXPECT_EQ(v, I(it->second)) << k;
    }
}

// The order of keys in a struct and members in a set depends only on the order of creation.
TEST_F(QelTypes, IterationOrderRepeats)
{
    // The lambda returns the keys as text because the heap is torn down between the two runs and
    // object pointers would not survive it.
    auto run = [this]() {
        std::vector<std::string> order;
        qel_struct *s = (qel_struct *)qel_new_struct();
        qel_set *set = (qel_set *)qel_new_set();
        char buf[16];
        for (int i = 0; i < 50; i++) {
            // 37 and 50 share no factor, so the 50 names are all distinct but come in scrambled
            // order: n0, n37, n24, n11 and so on.
            snprintf(buf, sizeof buf, "n%d", (i * 37) % 50);
            // EXPECT is used because a failing ASSERT returns without a value, which a lambda
            // returning a vector cannot do.
            EXPECT_EQ(qel_assign(s, S(buf), I(i)), qel_rc::ok);
            EXPECT_EQ(qel_assign(set, S(buf), qel_one), qel_rc::ok);
        }
        u32 pos = 0;
        qel_obj *k, *v;
        while (qel_struct_next(s, &pos, &k, &v))
            order.push_back(text(k));
        // The cursor belongs to one walk and must go back to 0 before the set is walked.
        pos = 0;
        while (qel_set_next(set, &pos, &k))
            order.push_back(text(k));
        return order;
    };
    std::vector<std::string> first = run();
    // The second run needs a fresh heap, so that its objects are created in the same order from
    // the same starting state.
    qel_heap_exit();
    ASSERT_EQ(qel_heap_init(), 1);
    EXPECT_EQ(run(), first);
    EXPECT_EQ(first.size(), 100u);
}

TEST_F(QelTypes, ArrayCases)
{
    qel_array *a = (qel_array *)qel_new_array();
    // Writing at index 5 of an empty array grows it to length 6 and fills slots 0 to 4 with
    // qel_null.
    ASSERT_EQ(qel_assign(a, I(5), I(1)), qel_rc::ok);
    ASSERT_EQ(a->len, 6u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(a->elems[i], qel_null);
    EXPECT_EQ(get(a, I(5)), I(1));
    EXPECT_EQ(get(a, I(6)), qel_null);
    // Reading outside the array, on either side, gives qel_null; writing at the same negative
    // index is an error, as the table below shows.
    EXPECT_EQ(get(a, I(-1)), qel_null);

    const struct {
        qel_obj *key;
        const char *want;
    } bad[] = {
        {I(-1), "attempt to write at array index -1\n"},
        {S("x"), "attempt to set an array keyed by \"x\" to 7"},
        {I(100000000), "ran out of memory"},
    };
    for (auto &c : bad) {
        EXPECT_EQ(qel_assign(a, c.key, I(7)), qel_rc::fail);
        EXPECT_EQ(msg(), c.want);
    }
    // A key of the wrong type is an error and answers nullptr, unlike an int index that is merely
    // out of range.
    EXPECT_EQ(get(a, S("x")), nullptr);
    EXPECT_EQ(msg(), "attempt to read an array keyed by \"x\"");

    qel_obj *c = qel_copy(a);
    EXPECT_NE(c, (qel_obj *)a);
    EXPECT_EQ(qel_cmp(c, a), 0);
    ASSERT_EQ(qel_assign(c, I(0), I(3)), qel_rc::ok);
    EXPECT_NE(qel_cmp(c, a), 0);
    qel_obj *frozen = qel_atom(c, 0);
    EXPECT_EQ(qel_assign(frozen, I(0), I(1)), qel_rc::fail);
    EXPECT_EQ(msg(), "attempt to write on constant array");
}

TEST_F(QelTypes, StringFetch)
{
    // An index outside the string gives an empty string, not the qel_null that arrays answer.
    const struct {
        i32 k;
        const char *want;
    } cases[] = {{0, "a"}, {1, "b"}, {2, "c"}, {7, ""}, {-1, ""}};
    for (auto &c : cases)
        EXPECT_EQ(text(get(S("abc"), I(c.k))), c.want) << c.k;
    EXPECT_EQ(qel_assign(S("abc"), I(0), I(1)), qel_rc::fail);
}

TEST_F(QelTypes, SetMembership)
{
    qel_set *s = (qel_set *)qel_new_set();
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(qel_assign(s, I(i), qel_one), qel_rc::ok);
    ASSERT_EQ(qel_assign(s, I(5), qel_one), qel_rc::ok);  // already there
    EXPECT_EQ(s->count, 100u);
    // Assigning zero or null removes a member, so these two lines take the count from 100 to 98.
    ASSERT_EQ(qel_assign(s, I(5), qel_zero), qel_rc::ok);
    ASSERT_EQ(qel_assign(s, I(6), qel_null), qel_rc::ok);
    EXPECT_EQ(s->count, 98u);
    EXPECT_EQ(get(s, I(5)), qel_null);
    EXPECT_EQ(get(s, I(7)), qel_one);
    for (int i = 8; i < 100; i++)
        EXPECT_EQ(get(s, I(i)), qel_one) << i;
    qel_obj *c = qel_copy(s);
    EXPECT_EQ(qel_cmp(c, s), 0);
    qel_obj *frozen = qel_atom(c, 0);
    // 1 is already a member, so this write would change nothing, yet an atomic set still refuses
    // it.
    EXPECT_EQ(qel_assign(frozen, I(1), qel_one), qel_rc::fail);
    EXPECT_EQ(msg(), "attempt to modify an atomic set");
}

TEST_F(QelTypes, MemAccessSizes)
{
    u8 buf[8] = {0};
    qel_obj *m1 = qel_new_mem(buf, 8, 1, nullptr);
    // Only the low byte is stored: 257 is 0x101, which leaves 1.
    ASSERT_EQ(qel_assign(m1, I(0), I(257)), qel_rc::ok);
    EXPECT_EQ(buf[0], 1);
    ASSERT_EQ(qel_assign(m1, I(1), I(-1)), qel_rc::ok);
    EXPECT_EQ(get(m1, I(1)), I(255)) << "bytes read unsigned";
    EXPECT_EQ(get(m1, I(8)), qel_null);
    EXPECT_EQ(qel_assign(m1, I(8), I(1)), qel_rc::fail);
    EXPECT_EQ(msg(), "attempt to write at mem index 8\n");

    // This views the same buffer as four 2-byte elements; indexes count elements, not bytes.
    qel_obj *m2 = qel_new_mem(buf, 4, 2, nullptr);
    ASSERT_EQ(qel_assign(m2, I(1), I(0x12345)), qel_rc::ok);
    EXPECT_EQ(get(m2, I(1)), I(0x2345));
    ASSERT_EQ(qel_assign(m2, I(2), I(-2)), qel_rc::ok);
    EXPECT_EQ(get(m2, I(2)), I(0xFFFE)) << "16-bit words read unsigned";
    // Element 1 covers bytes 4 to 7, the same bytes as m2's elements 2 and 3, so the checks on m2
    // have to come before this write.
    qel_obj *m4 = qel_new_mem(buf, 2, 4, nullptr);
    ASSERT_EQ(qel_assign(m4, I(1), I(-5)), qel_rc::ok);
    EXPECT_EQ(get(m4, I(1)), I(-5)) << "32-bit words read signed";
    // An element size of 3 is refused; the sizes accepted above are 1, 2 and 4.
    EXPECT_EQ(qel_new_mem(buf, 2, 3, nullptr), nullptr);
}

TEST_F(QelTypes, PtrAddressesItsAggregate)
{
    qel_obj *a = qel_new_array();
    ASSERT_EQ(qel_assign(a, I(2), S("two")), qel_rc::ok);
    ASSERT_EQ(qel_assign(a, I(3), S("three")), qel_rc::ok);
    // The pointer keeps the array and a starting key of 2. An index is added to that key, so p[1]
    // reads and writes a[3].
    qel_obj *p = qel_new_ptr(a, I(2));
    EXPECT_EQ(text(get(p, I(0))), "two");
    EXPECT_EQ(text(get(p, I(1))), "three");
    ASSERT_EQ(qel_assign(p, I(1), S("new")), qel_rc::ok);
    EXPECT_EQ(text(get(a, I(3))), "new");
    EXPECT_EQ(get(p, S("x")), nullptr);
    qel_obj *sp = qel_new_ptr(qel_new_struct(), S("k"));
    EXPECT_EQ(get(sp, I(1)), nullptr) << "offsets need an int key";
}

namespace {
int closes;
int count_close(void *) { return ++closes; }
// Only the close entry is filled in, so a test using this table must not read, write or seek.
const qel_file_ops counting_ops = {nullptr, nullptr, nullptr, nullptr, count_close,
                                   nullptr, nullptr, nullptr};
}  // namespace

TEST_F(QelTypes, FilesCloseOnce)
{
    closes = 0;
    // The value is never used; the address of this variable is what identifies the open file.
    int handle;
    qel_file *f = (qel_file *)qel_new_file_cname(&handle, &counting_ops, "x");
    EXPECT_EQ(qel_new_file(&handle, &counting_ops, nullptr), (qel_obj *)f) << "same open file";
    ASSERT_EQ(qel_file_close(f), qel_rc::ok);
    // The second close must fail before it reaches the close operation, so the counter stays at 1.
    EXPECT_EQ(qel_file_close(f), qel_rc::fail);
    EXPECT_EQ(msg(), "file already closed");
    EXPECT_EQ(closes, 1);
    // Closing ends the match on this handle, so the same address now yields a new file object.
    qel_obj *g = qel_new_file(&handle, &counting_ops, nullptr);  // not the closed one
    EXPECT_NE(g, (qel_obj *)f);
    qel_unref(g);
    qel_collect();
    EXPECT_EQ(closes, 2) << "an open file is closed when collected";
}

// A file whose atom cannot be entered leaves its handle to the caller, who releases it; the
// record is later collected without releasing the handle a second time.
TEST_F(QelTypes, FileAtomFailureLeavesHandleToCaller)
{
    // Each round fails a different allocation inside the file's creation. Restarting the heap
    // keeps one round's table growth from hiding the failure in the next.
    for (long n = 0; n < 8; n++) {
        qel_heap_exit();
        ASSERT_EQ(qel_heap_init(), 1);
        qel_heap_stats st;
        i32 v = 1000;
        for (qel_stats(&st); st.atoms < st.atom_slots / 2; qel_stats(&st))
            ASSERT_NE(qel_new_int(v++), nullptr);  // the next atom needs a bigger table
        qel_fail_nth_alloc(n);
        qel_obj *f = qel_new_string_file("abc", 3);
        // Disarmed at once, so that the checks and the collection below run with allocation
        // working again.
        qel_fail_nth_alloc(-1);
        // Either outcome is accepted, since a later n may lie beyond the allocations the creation
        // makes.
        if (f)
            qel_unref(f);
        else
            EXPECT_EQ(msg(), "ran out of memory");
        qel_collect();  // a double release shows under the address checker
    }
}

TEST_F(QelTypes, FuncFetch)
{
    qel_func *f = (qel_func *)qel_new_func();
    f->params = qel_new_array();
    f->autos = qel_new_struct();
    EXPECT_EQ(get(f, S("args")), f->params);
    EXPECT_EQ(get(f, S("autos")), f->autos);
    EXPECT_EQ(get(f, S("other")), qel_null);
    // This object is built by hand outside the heap, so the header fields must be filled in here
    // before any operation sees it.
    static qel_func builtin{};
    builtin.tcode = QEL_T_OTHER;
    builtin.flags = QEL_F_TYPE | QEL_F_ATOM | QEL_F_STATIC;
    builtin.nrefs = 1;
    builtin.type = &qel_func_type;
    builtin.bname = "sin";
    EXPECT_EQ(text(get(&builtin, S("name"))), "sin");
    char b[32];
    EXPECT_STREQ(qel_objname(b, &builtin), "sin()");
}

TEST_F(QelTypes, StringFiles)
{
    qel_file *f = (qel_file *)qel_new_string_file("abc", 3);
    char buf[10];
    EXPECT_EQ(f->ops->read(buf, 1, 10, f->handle), 3);
    EXPECT_NE(f->ops->eof(f->handle), 0);

    qel_file *g = (qel_file *)qel_new_string_file("hello", 5);
    void *h = g->handle;
    EXPECT_EQ(g->ops->ungetch('x', h), 'x') << "at the start: nothing stored";
    EXPECT_EQ(g->ops->getch(h), 'h');
    // Pushing back overwrites the character just read, so the next read gives 'j' in place of 'h'.
    EXPECT_EQ(g->ops->ungetch('j', h), 'j');
    EXPECT_EQ(g->ops->getch(h), 'j');
    // Origin 2 counts from the end: 5 + 2 = 7. A position past the end is allowed, and reading
    // there gives -1.
    EXPECT_EQ(g->ops->seek(h, 2, 2), 7);
    EXPECT_EQ(g->ops->getch(h), -1);
    EXPECT_EQ(g->ops->ungetch('z', h), 'z') << "past the end: nothing stored";
    EXPECT_EQ(g->ops->seek(h, -1, 2), 4);
    EXPECT_EQ(g->ops->getch(h), 'o');
    EXPECT_EQ(g->ops->ungetch(-1, h), -1);
    EXPECT_EQ(g->ops->seek(h, 0, 0), 0);
    // Three items of 2 bytes need 6 bytes and only 5 exist, so two whole items are read.
    EXPECT_EQ(g->ops->read(buf, 2, 3, h), 2) << "whole items only";
    ASSERT_EQ(qel_file_close(g), qel_rc::ok);
}

TEST_F(QelTypes, Mkvar)
{
    qel_struct *sup = (qel_struct *)qel_new_struct(), *s = (qel_struct *)qel_new_struct();
    s->super = sup;
    ASSERT_EQ(qel_assign(sup, S("x"), I(1)), qel_rc::ok);
    // Unlike qel_assign, which would overwrite the "x" found in sup, mkvar creates the variable in
    // s itself.
    ASSERT_EQ(mkvar(s, "x", 'i', 5), qel_rc::ok);
    EXPECT_EQ(get(sup, S("x")), I(1)) << "the super keeps its own";
    EXPECT_EQ(get(s, S("x")), I(5));
    EXPECT_EQ(s->super, sup);
    ASSERT_EQ(mkvar(s, "f", 'f', 0.5), qel_rc::ok);
    EXPECT_EQ(get(s, S("f")), qel_new_float(0.5));
    ASSERT_EQ(mkvar(s, "t", 's', "text"), qel_rc::ok);
    EXPECT_EQ(text(get(s, S("t"))), "text");
    ASSERT_EQ(mkvar(s, "o", 'o', qel_null), qel_rc::ok);
    EXPECT_EQ(mkvar(s, "y", 'x', 1), qel_rc::fail);
    EXPECT_EQ(msg(), "illegal type key-letter given to mkvar()");
    EXPECT_EQ(mkvar(nullptr, "y", 'i', 1), qel_rc::fail);
    EXPECT_EQ(msg(), "NULL object pointer given to mkvar()");
    EXPECT_EQ(mkvar(s, "y", 'o', (qel_obj *)nullptr), qel_rc::fail);
}

TEST_F(QelTypes, ValueEquality)
{
    qel_struct *a = (qel_struct *)qel_new_struct(), *b = (qel_struct *)qel_new_struct();
    for (qel_struct *s : {a, b}) {
        ASSERT_EQ(qel_assign(s, S("x"), I(1)), qel_rc::ok);
        ASSERT_EQ(qel_assign(s, S("y"), S("v")), qel_rc::ok);
    }
    qel_struct *c = (qel_struct *)qel_copy(a);
    qel_struct *d = (qel_struct *)qel_copy(a);
    d->super = b;
    qel_set *s1 = (qel_set *)qel_new_set(), *s2 = (qel_set *)qel_new_set();
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(qel_assign(s1, I(i), qel_one), qel_rc::ok);
        ASSERT_EQ(qel_assign(s2, I(19 - i), qel_one), qel_rc::ok);
    }
    // Built by hand because qel_new_float could return one shared atom for both, and comparing an
    // object with itself would prove nothing.
    qel_float nan1{}, nan2{};
    nan1.type = nan2.type = &qel_float_type;
    nan1.tcode = nan2.tcode = QEL_T_FLOAT;
    nan1.value = nan2.value = __builtin_nan("");
    const struct {
        qel_obj *x, *y;
        bool equal;
    } cases[] = {
        {a, b, true},                                    // same pairs
        {a, c, true},                                    // a copy
        {a, d, false},                                   // different super
        {s1, s2, true},                                  // members added in another order
        {I(3), I(4), false},
        {qel_new_float(0.5), qel_new_float(0.5), true},
        {&nan1, &nan2, true},                            // floats equal unless ordered apart
        {S("ab"), S("abc"), false},
        {qel_new_func(), qel_new_func(), true},          // script functions with the same parts
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(qel_cmp(cases[i].x, cases[i].y) == 0, cases[i].equal) << "case " << i;
    // This must follow the table loop, which expects a and c to be equal still.
    ASSERT_EQ(qel_assign(c, S("x"), I(2)), qel_rc::ok);
    EXPECT_NE(qel_cmp(a, c), 0) << "a copy is a separate struct";
    EXPECT_EQ(qel_hash(s1), qel_hash(s2)) << "equal sets hash alike";
    // s2 was filled in reverse order, yet its atom must be the very object already entered for s1.
    EXPECT_EQ(qel_atom(s1, 0), qel_atom(s2, 0)) << "and share one atom";
}

// A not-a-number is unordered against everything, yet it must not pass for another float in the
// atom table, and the two zeros, which compare equal, must hash alike.
TEST_F(QelTypes, FloatAtomsKeepTheirValues)
{
    // Fills the atom table with ordinary floats, giving the NaN lookup plenty of entries it could
    // wrongly match.
    for (int i = 0; i < 300; i++)
        ASSERT_NE(qel_new_float(i * 0.25), nullptr);
    qel_float *n = qel_as_float(qel_new_float(__builtin_nan("")));
    ASSERT_NE(n, nullptr);
    // Only a NaN differs from itself, so this passes only if the atom really holds one.
    EXPECT_NE(n->value, n->value) << "the atom found for NaN holds " << n->value;
    EXPECT_NE(qel_cmp(n, qel_new_float(1.0)), 0);
    // The opposite sign gives different bits, but both NaNs must compare equal and hash alike.
    qel_obj *other_nan = qel_new_float(-__builtin_nan(""));
    EXPECT_EQ(qel_cmp(n, other_nan), 0);
    EXPECT_EQ(qel_hash(n), qel_hash(other_nan));
    qel_float zero{}, minus{};
    zero.type = minus.type = &qel_float_type;
    zero.tcode = minus.tcode = QEL_T_FLOAT;
    // -0.0 equals 0.0 but has a different sign bit, so a hash taken from the raw bits would
    // separate two equal values.
    minus.value = -0.0;
    EXPECT_EQ(qel_cmp(&zero, &minus), 0);
    EXPECT_EQ(qel_hash(&zero), qel_hash(&minus));
}
