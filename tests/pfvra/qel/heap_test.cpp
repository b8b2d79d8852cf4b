// The interpreter heap: interning, collection of exactly the unreachable objects, atom table
// rebuilds, the collection limit and flat memory over long allocation loops.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "pfvra/qel/qel_priv.h"
#include "tests/pfvra/qel/qel_fixture.h"

class QelHeap : public qel_test {};

TEST_F(QelHeap, EqualValuesAreOneAtom)
{
    qel_obj *a = qel_new_int(5), *b = qel_new_int(5);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(qel_is_atom(a));
    EXPECT_EQ(qel_find_int_atom(5), a);
    EXPECT_EQ(qel_new_float(1.5), qel_new_float(1.5));
    EXPECT_NE(qel_new_float(1.5), qel_new_float(2.5));
    std::string long_text(100, 'x');
    EXPECT_EQ(qel_new_cname(long_text.c_str()), qel_new_cname(long_text.c_str()));
    EXPECT_EQ(qel_new_string("abc", 3), qel_new_cname("abc"));
    EXPECT_NE(qel_new_string("abc", 3), qel_new_string("abc", 2));
    EXPECT_EQ(qel_new_string("a\0b", 3), qel_new_string("a\0b", 3));  // bytes, not C text
    qel_obj *s = qel_new_struct();
    EXPECT_EQ(qel_new_ptr(s, a), qel_new_ptr(s, a));
    EXPECT_EQ(qel_new_op(nullptr, 3, 4), qel_new_op(nullptr, 3, 4));
}

TEST_F(QelHeap, SizeClassBoundaries)
{
    const struct {
        size_t n;
        int cls;
    } cases[] = {{1, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 0}, {100000, 0}};
    for (auto &c : cases)
        EXPECT_EQ(qel_size_class(c.n), c.cls) << c.n;
}

// Builds: a referenced root array holding a shared struct twice and a chain of 100000 nested
// arrays; an unreferenced cycle (an array holding itself and a struct whose super is itself via
// a second struct); dropped strings.  A collection must free exactly the unreferenced part.
TEST_F(QelHeap, CollectFreesExactlyTheUnreachable)
{
    qel_collect();
    u32 base = live_objects();

    qel_array *root = (qel_array *)qel_new_array();
    qel_obj *shared = qel_new_struct();
    qel_obj *k = qel_new_cname("k");
    ASSERT_EQ(qel_assign(shared, k, qel_one), qel_rc::ok);
    ASSERT_EQ(qel_array_push(root, shared), qel_rc::ok);
    ASSERT_EQ(qel_array_push(root, shared), qel_rc::ok);
    qel_unref(shared);
    qel_unref(k);
    // long chain: root[2] -> a1 -> a2 -> ... (one element each)
    const int depth = 100000;
    qel_obj *prev = qel_new_array();
    ASSERT_EQ(qel_array_push(root, prev), qel_rc::ok);
    qel_unref(prev);
    for (int i = 1; i < depth; i++) {
        qel_obj *a = qel_new_array();
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(qel_array_push((qel_array *)prev, a), qel_rc::ok);
        qel_unref(a);
        prev = a;
    }
    u32 kept = 1 + 1 + 1 + depth;  // root, shared struct, "k", chain

    // garbage: a self-containing array and a two-struct super cycle, plus fresh strings
    qel_array *self = (qel_array *)qel_new_array();
    ASSERT_EQ(qel_array_push(self, self), qel_rc::ok);
    qel_struct *s1 = (qel_struct *)qel_new_struct(), *s2 = (qel_struct *)qel_new_struct();
    s1->super = s2;
    s2->super = s1;
    qel_obj *g = qel_new_cname("garbage-only");
    qel_unref(self);
    qel_unref(s1);
    qel_unref(s2);
    qel_unref(g);

    qel_collect();
    EXPECT_EQ(live_objects(), base + kept);
    qel_heap_stats st;
    qel_stats(&st);
    EXPECT_EQ(st.atoms, 3u) << "ints 0 and 1 and \"k\"; the dead string left the atom table";
    EXPECT_NE(qel_find_int_atom(1), nullptr);

    qel_unref(root);
    qel_collect();
    EXPECT_EQ(live_objects(), base);
}

TEST_F(QelHeap, ReferenceCountsDoNotWrapAt16Bits)
{
    qel_obj *a = qel_new_array();
    for (int i = 0; i < 65535; i++)
        qel_ref(a);  // 65536 references in all
    qel_collect();
    qel_obj *b = qel_new_array();
    ASSERT_EQ(qel_array_push((qel_array *)a, b), qel_rc::ok) << "a must still be alive";
    EXPECT_EQ(((qel_array *)a)->len, 1u);
}

TEST_F(QelHeap, RebuildKeepsSurvivorsFindable)
{
    std::vector<qel_obj *> keep;
    char buf[32];
    for (int i = 0; i < 10000; i++) {
        snprintf(buf, sizeof buf, "s%d", i);
        qel_obj *s = qel_new_cname(buf);
        if (i % 10 == 0)
            keep.push_back(s);
        else
            qel_unref(s);
    }
    qel_collect();
    qel_heap_stats st;
    qel_stats(&st);
    EXPECT_EQ(st.atoms, keep.size() + 2u);  // the survivors, int 0 and int 1
    EXPECT_LE(st.atoms, st.atom_slots / 2);
    for (size_t i = 0; i < keep.size(); i++) {
        snprintf(buf, sizeof buf, "s%d", (int)i * 10);
        EXPECT_EQ(qel_new_cname(buf), keep[i]);
    }
    snprintf(buf, sizeof buf, "s%d", 11);
    qel_obj *fresh = qel_new_cname(buf);
    EXPECT_EQ(text(fresh), "s11");
}

// The same for ints, which a rebuild also drops from the cache of recent int atoms: a dead int
// must never be answered from there, and a survivor must still be the one atom of its value
// (values 4096 apart share a cache entry).
TEST_F(QelHeap, RebuildKeepsSurvivingIntsFindable)
{
    std::vector<qel_obj *> keep;
    std::vector<i32> kept_values;
    for (i32 i = 0; i < 20000; i++) {
        i32 v = 100000 + i * 3;
        qel_obj *o = qel_new_int(v);
        ASSERT_NE(o, nullptr);
        if (i % 10 == 0) {
            keep.push_back(o);
            kept_values.push_back(v);
        } else {
            qel_unref(o);
        }
    }
    qel_collect();
    qel_heap_stats st;
    qel_stats(&st);
    EXPECT_EQ(st.atoms, keep.size() + 2u);  // the survivors, int 0 and int 1
    for (size_t i = 0; i < keep.size(); i++) {
        qel_obj *again = qel_new_int(kept_values[i]);
        EXPECT_EQ(again, keep[i]) << kept_values[i];
        qel_unref(again);
    }
    for (i32 v : {100003, 100003 + 4096, 100000 + 3 * 19999}) {
        qel_obj *fresh = qel_new_int(v);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(((qel_int *)fresh)->value, v);
        EXPECT_EQ(qel_new_int(v), fresh) << "one atom per value";
        qel_unref(fresh);
        qel_unref(fresh);
    }
}

// Many collections in a row, each after a round that drops some of the atoms held and makes
// ints and strings from small ranges, so that values whose atoms died come back: in some rounds
// a few die against many live ones (the table is thinned in place), in others most die (it is
// rebuilt).  After each collection the heap agrees with a plain map of what is held: each held
// value is found as the object it was, no dead int is found, not even through the cache of
// recent ints (the next ints reuse the dead ones' records), and the count of atoms is right.
TEST_F(QelHeap, AtomsAgreeWithAReferenceOverManyCollections)
{
    std::mt19937 rng(58);
    const i32 first = 2, values = 3000;  // ints 0 and 1 are the interpreter's own
    std::map<i32, qel_obj *> ints;
    std::map<std::string, qel_obj *> strings;
    auto drop_some = [&](auto &held, u32 percent) {
        for (auto it = held.begin(); it != held.end();) {
            if (rng() % 100 < percent) {
                qel_unref(it->second);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    };
    for (int round = 0; round < 40; round++) {
        u32 percent = round % 3 == 2 ? 90 : 5;
        drop_some(ints, percent);
        drop_some(strings, percent);
        for (int i = 0; i < 400; i++) {
            i32 v = first + (i32)(rng() % values);
            qel_obj *o = qel_new_int(v);
            ASSERT_TRUE(o);
            if (ints.count(v) || rng() % 3 == 0)
                qel_unref(o);  // already held (o is that atom), or garbage at once
            else
                ints[v] = o;
            std::string t = "s" + std::to_string(rng() % values);
            qel_obj *s = qel_new_cname(t.c_str());
            ASSERT_TRUE(s);
            if (strings.count(t) || rng() % 3 == 0)
                qel_unref(s);
            else
                strings[t] = s;
        }
        qel_collect();
        qel_heap_stats st;
        qel_stats(&st);
        ASSERT_EQ(st.atoms, ints.size() + strings.size() + 2u) << "round " << round;
        for (i32 v = first; v < first + values; v++) {
            auto it = ints.find(v);
            qel_obj *held = it == ints.end() ? nullptr : it->second;
            qel_obj *cached = qel_int_cached(v);
            ASSERT_TRUE(!cached || cached == held) << v << " in round " << round;
            ASSERT_EQ(qel_find_int_atom(v), held) << v << " in round " << round;
        }
        qel_int_cache_clear();  // the table alone
        for (auto &[v, held] : ints)
            ASSERT_EQ(qel_find_int_atom(v), held) << v << " in round " << round;
        for (auto &[t, held] : strings) {
            qel_obj *again = qel_new_cname(t.c_str());
            ASSERT_EQ(again, held) << t << " in round " << round;
            qel_unref(again);
        }
    }
}

// Ints made one after another, most of them dropped at once, as a loop's running values are: a
// full atom table of 4093 or 8191 slots is collected instead of grown while most of its atoms are
// new since the last collection, so the table keeps that size however many ints pass.  When the
// ints live on, the table grows with them; when a large live set of other objects would make
// each such collection long, the table grows too instead of collecting every few thousand ints.
// Throughout, the heap agrees with a plain map of the ints held: each is found as the object it
// was (in the table alone, not the cache of recent ints), and values that died come back as new
// atoms of their value.
TEST_F(QelHeap, IntTableKeptSmallWhileMostIntsDie)
{
    const struct {
        const char *what;
        u32 keep_every;   // every n-th int made is held, up to held_max of them
        u32 held_max;
        u32 other_live;   // arrays held besides, each with an element of its own
        u32 slots_most;   // the largest table allowed on the way
        u32 collections_most;
    } cases[] = {
        {"few held", 97, 1500, 0, 8191, 1000},
        {"all held", 1, 40000, 0, UINT32_MAX, 40},
        {"large other live set", 97, 1500, 100000, UINT32_MAX, 10},
    };
    const i32 count = 100000;
    for (auto &c : cases) {
        qel_heap_exit();  // a fresh heap each, whose table has not grown yet
        ASSERT_EQ(qel_heap_init(), 1);
        qel_obj *others = qel_new_array();
        ASSERT_TRUE(others);
        for (u32 k = 0; k < c.other_live; k++) {
            qel_obj *a = qel_new_array(), *e = qel_new_array();
            ASSERT_TRUE(a && e);
            ASSERT_EQ(qel_array_push((qel_array *)a, e), qel_rc::ok);
            ASSERT_EQ(qel_array_push((qel_array *)others, a), qel_rc::ok);
            qel_unref(e);
            qel_unref(a);
        }
        qel_collect();
        qel_heap_stats before;
        qel_stats(&before);
        std::map<i32, qel_obj *> held;
        auto agrees = [&](const char *when) {
            qel_int_cache_clear();
            for (auto &[v, o] : held)
                ASSERT_EQ(qel_find_int_atom(v), o) << v << " " << when << ", " << c.what;
        };
        u32 most_slots = 0;
        for (i32 i = 0; i < count; i++) {
            i32 v = 1000000 + i * 3;  // a running sum's spread
            qel_obj *o = qel_new_int(v);
            ASSERT_TRUE(o);
            ASSERT_EQ(((qel_int *)o)->value, v);
            if (i % c.keep_every == 0 && held.size() < c.held_max)
                held[v] = o;
            else
                qel_unref(o);
            qel_heap_stats st;
            qel_stats(&st);
            most_slots = std::max(most_slots, st.atom_slots);
            ASSERT_LE(st.atoms, st.atom_slots / 2) << i << ", " << c.what;
            if (i % 50000 == 49999)
                agrees("on the way");
        }
        qel_collect();
        qel_heap_stats after;
        qel_stats(&after);
        EXPECT_LE(most_slots, c.slots_most) << c.what;
        EXPECT_LE(after.collections - before.collections, c.collections_most) << c.what;
        EXPECT_EQ(after.atoms, before.atoms + held.size()) << c.what;
        agrees("at the end");
        // Values that died are no atoms now, and come back as new ones.
        for (i32 i = 1; i < count; i += 997) {
            i32 v = 1000000 + i * 3;
            if (held.count(v))
                continue;
            ASSERT_EQ(qel_find_int_atom(v), nullptr) << v << ", " << c.what;
            qel_obj *o = qel_new_int(v);
            ASSERT_TRUE(o);
            EXPECT_EQ(((qel_int *)o)->value, v);
            EXPECT_EQ(qel_find_int_atom(v), o) << v << ", " << c.what;
            qel_unref(o);
        }
        for (auto &[v, o] : held)
            qel_unref(o);
        qel_unref(others);
        qel_collect();
    }
}

// Atoms whose homes are the same slot or neighbouring ones share one probe chain, which runs
// downward and wraps from the first slot to the last.  Taking atoms out of the middle of such a
// chain, whether the table is thinned in place (a few die) or rebuilt (most die), must leave the
// other members findable (looked up in the table, not the cache of recent ints), and the values
// that died come back as new atoms.
TEST_F(QelHeap, ChainsAcrossRemovedAtomsAndTheTableEnd)
{
    qel_heap_stats st;
    qel_stats(&st);
    const u32 size = st.atom_slots;  // a fresh heap's table: it must not grow in this test
    // Homes at slot 1 and at the last slot: one chain over slots 1, 0, size - 1, size - 2, ...
    std::vector<i32> chain, other;
    for (i32 v = 2; chain.size() < 8 || other.size() < 12; v++) {
        u32 home = qel_atom_home(qel_int_hash(v), size);
        if (home == 1 || home == size - 1) {
            if (chain.size() < 8)
                chain.push_back(v);
        } else if (home > 20 && home < size - 20 && other.size() < 12) {
            other.push_back(v);
        }
    }
    std::map<i32, qel_obj *> held;
    for (i32 v : chain)
        held[v] = qel_new_int(v);
    for (i32 v : other)
        held[v] = qel_new_int(v);
    auto agrees = [&](const char *when) {
        qel_heap_stats now;
        qel_stats(&now);
        EXPECT_EQ(now.atom_slots, size) << when;
        EXPECT_EQ(now.atoms, held.size() + 2u) << when;
        qel_int_cache_clear();  // the table alone
        for (i32 v : chain) {
            auto it = held.find(v);
            EXPECT_EQ(qel_find_int_atom(v), it == held.end() ? nullptr : it->second) << v << " " << when;
        }
    };
    agrees("made");
    // A few die (3 of 22 atoms): taken out in place, from the chain's start, middle and wrapped end.
    for (int k : {0, 3, 5}) {
        qel_unref(held[chain[k]]);
        held.erase(chain[k]);
    }
    qel_collect();
    agrees("after a thinning");
    for (int k : {0, 3, 5}) {
        held[chain[k]] = qel_new_int(chain[k]);
        ASSERT_TRUE(held[chain[k]]);
    }
    agrees("made again");
    // Most die: the table is rebuilt from the survivors.
    for (i32 v : other) {
        qel_unref(held[v]);
        held.erase(v);
    }
    for (int k : {0, 1, 2, 4, 6}) {
        qel_unref(held[chain[k]]);
        held.erase(chain[k]);
    }
    qel_collect();
    agrees("after a rebuild");
    for (i32 v : chain)
        if (!held.count(v))
            held[v] = qel_new_int(v);
    agrees("all made again");
    qel_collect();
    agrees("collected again");
}

TEST_F(QelHeap, LimitNeverBelowMinimumAndMemoryStaysFlat)
{
    qel_collect();
    qel_heap_stats st;
    qel_stats(&st);
    EXPECT_EQ(st.limit, 2048u);
    u64 high = 0;
    char buf[32];
    for (int i = 0; i < 200000; i++) {
        snprintf(buf, sizeof buf, "tmp%d", i);
        qel_obj *s = qel_new_cname(buf);
        qel_obj *a = qel_new_array();
        ASSERT_EQ(qel_array_push((qel_array *)a, s), qel_rc::ok);
        qel_unref(s);
        qel_unref(a);
        qel_stats(&st);
        if (i == 1000)
            high = st.bytes_in_use;
        if (i > 1000) {
            ASSERT_LE(st.bytes_in_use, high * 4 + 65536) << "at " << i;
        }
        ASSERT_GE(st.limit, 2048u);
    }
    qel_stats(&st);
    EXPECT_GT(st.collections, 10u);
    EXPECT_LT(st.objects, 5000u);
}

TEST_F(QelHeap, MessagesAreOwnedCopies)
{
    ASSERT_EQ(qel_text_buf_grow(10), qel_rc::ok);
    EXPECT_GE(qel_text_buf_size, 81u);
    strcpy(qel_text_buf, "first");
    qel_fail("bad %s", qel_text_buf);
    ASSERT_EQ(qel_text_buf_grow(5000), qel_rc::ok);  // replaces the buffer
    EXPECT_EQ(qel_text_buf_size, 10003u);
    strcpy(qel_text_buf, "second");
    EXPECT_STREQ(qel_message, "bad first");
    qel_fail("wrapped: %s", qel_message);  // a message built from the pending one
    EXPECT_STREQ(qel_message, "wrapped: bad first");
}

TEST_F(QelHeap, TextBufferGrowsForItsFullSize)
{
    u32 size = qel_text_buf_size;
    ASSERT_EQ(qel_text_buf_grow(size - 1), qel_rc::ok);
    EXPECT_EQ(qel_text_buf_size, size);
    ASSERT_EQ(qel_text_buf_grow(size), qel_rc::ok);
    EXPECT_EQ(qel_text_buf_size, 2 * size + 3);
}

TEST_F(QelHeap, ObjectNames)
{
    char b[32];
    qel_func *f = (qel_func *)qel_new_func();
    f->fname = S("myfn");
    const struct {
        qel_obj *o;
        const char *want;
    } cases[] = {
        {S("abcdefghij"), "\"abcdefghij\""},
        {S("abcdefghijk"), "\"abcdefghij\"..."},
        {I(-42), "-42"},
        {qel_new_float(0.25), "0.25"},
        {f, "myfn()"},
        {qel_new_func(), "a func"},
        {qel_new_array(), "an array"},
        {qel_new_struct(), "a struct"},
        {qel_new_set(), "a set"},
        {qel_null, "a NULL"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(qel_objname(b, c.o), c.want);
}

// Execution-stack records are born unheld: the stack array alone keeps them and what they hold.
TEST_F(QelHeap, FrameRecordsLiveThroughTheStack)
{
    qel_collect();
    u32 base = live_objects();
    qel_array *stack = (qel_array *)qel_new_array();
    qel_obj *code = qel_new_array();
    qel_obj *pc = qel_new_pc(code, 0);
    ASSERT_EQ(qel_array_push(stack, pc), qel_rc::ok);
    qel_obj *handler = qel_new_array();
    qel_obj *c = qel_new_catch(handler, 70000, 70001);
    ASSERT_EQ(qel_array_push(stack, c), qel_rc::ok);
    qel_obj *cont = qel_new_set(), *body = qel_new_array();
    ASSERT_EQ(qel_array_push(stack, qel_new_forall(cont, body, nullptr, nullptr, nullptr, nullptr)), qel_rc::ok);
    qel_unref(code);
    qel_unref(handler);
    qel_unref(cont);
    qel_unref(body);
    EXPECT_EQ(pc->nrefs, 0u);
    qel_collect();
    EXPECT_EQ(live_objects(), base + 8);
    EXPECT_EQ(((qel_catch *)c)->operand_depth, 70000u);
    stack->len = 0;
    qel_collect();
    EXPECT_EQ(live_objects(), base + 1);
}

// An atom whose hash changed after it was entered (a function given new code) must still leave
// the table when it dies; growing the table afterwards rehashes every entry.
TEST_F(QelHeap, DriftedAtomLeavesTheTable)
{
    qel_func *f = (qel_func *)qel_new_func();
    qel_obj *code1 = qel_new_array(), *code2 = qel_new_array();
    f->code = code1;
    ASSERT_EQ(qel_atom(f, 1), (qel_obj *)f);
    f->code = code2;
    qel_unref(f);
    qel_collect();
    char buf[16];
    for (int i = 0; i < 500; i++) {
        snprintf(buf, sizeof buf, "grow%d", i);
        ASSERT_NE(qel_new_cname(buf), nullptr);
    }
    qel_heap_stats st;
    qel_stats(&st);
    EXPECT_EQ(st.atoms, 502u);
}

// Small blocks freed with qel_free are reused by qel_alloc, and a collection gives back all but a
// bounded number of idle blocks: a burst of 8 MB of small tables must not stay held afterwards.
TEST_F(QelHeap, FreedSmallBlocksAreReusedAndIdleOnesBounded)
{
    qel_collect();
    qel_heap_stats st;
    qel_stats(&st);
    u64 base = st.bytes_in_use;

    void *p = qel_alloc(48);
    ASSERT_NE(p, nullptr);
    qel_free(p);
    EXPECT_EQ(qel_alloc(40), p);  // same class: the freed block comes back
    qel_free(p);

    std::vector<void *> blocks;
    for (int i = 0; i < 100000; i++) {
        void *b = qel_alloc(i & 1 ? 20 : 60);
        ASSERT_NE(b, nullptr);
        memset(b, 0x5a, i & 1 ? 20 : 60);
        blocks.push_back(b);
    }
    qel_stats(&st);
    EXPECT_GT(st.bytes_in_use, base + 4000000);
    for (void *b : blocks)
        qel_free(b);
    qel_collect();
    qel_stats(&st);
    EXPECT_LT(st.bytes_in_use, base + 1000000);
}

// Longest run of marked slots in a circular table.
static u32 longest_run(const std::vector<bool> &used)
{
    u32 n = (u32)used.size(), best = 0, run = 0;
    for (u32 i = 0; i < 2 * n && best < n; i++) {
        run = used[i % n] ? run + 1 : 0;
        best = run > best ? run : best;
    }
    return best;
}

// Probes per insertion of these hashes, in order, into a table that searches down from a hash's
// home slot to the first free one (wrapping) and grows through these prime sizes whenever it is
// half full, entering its hashes again slot by slot, as the atom table does.
static double mean_probes(const std::vector<u32> &hashes)
{
    static const u32 sizes[] = {61, 127, 251, 509, 1021, 2039, 4093, 8191, 16381, 32749, 65521, 131071, 262139};
    u32 size_i = 0, n = sizes[0], count = 0;
    std::vector<u32> slot(n);
    std::vector<bool> used(n);
    auto enter = [&](u32 h) {
        u32 i = qel_atom_home(h, n), probes = 1;
        for (; used[i]; probes++)
            i = i ? i - 1 : n - 1;
        used[i] = true;
        slot[i] = h;
        return probes;
    };
    u64 probes = 0;
    for (u32 h : hashes) {
        if (count >= n / 2) {
            std::vector<u32> old_slot = slot;
            std::vector<bool> old_used = used;
            n = sizes[++size_i];
            slot.assign(n, 0);
            used.assign(n, false);
            for (size_t i = 0; i < old_slot.size(); i++)
                if (old_used[i])
                    enter(old_slot[i]);
        }
        probes += enter(h);
        count++;
    }
    return (double)probes / (double)hashes.size();
}

// Keys made in a loop ("k0", "k1", ... as sprintf makes them) spread over the tables that hold
// them: the atom table places them by their hash, a struct by their serial.  Homes bunched
// together make each insertion walk the bunch, so filling a table takes quadratic time.  The
// tables are those 100,000 keys grow into (the atom table holds at most half its slots, a
// struct four fifths); with homes spread, no run of neighbouring homes is long, and entering
// the keys into a growing table takes a few probes (about 5, mostly in one cache line; sums of
// the characters taken as they are took 11 here, and 50 at a million keys).
TEST_F(QelHeap, KeysMadeInALoopSpreadOverTheirTables)
{
    const u32 keys = 100000, atom_slots = 262139, struct_slots = 131071;
    std::vector<bool> atom_used(atom_slots), slot_used(struct_slots);
    std::vector<u32> atom_hashes;
    u32 distinct = 0;
    for (u32 i = 0; i < keys; i++) {
        char text[16];
        int n = snprintf(text, sizeof text, "k%u", i);
        qel_obj *k = qel_new_string(text, (u32)n);
        ASSERT_TRUE(k);
        u32 a = qel_atom_home(qel_hash(k), atom_slots);
        distinct += !atom_used[a];
        atom_used[a] = true;
        atom_hashes.push_back(qel_hash(k));
        slot_used[qel_slot_home(k, struct_slots)] = true;
        qel_unref(k);
    }
    EXPECT_GT(distinct, keys * 7 / 10);
    EXPECT_LT(longest_run(atom_used), 100u);
    EXPECT_LT(longest_run(slot_used), 1000u);
    EXPECT_LT(mean_probes(atom_hashes), 8.0);
    // Ints made in a loop (counters, sums): a few neighbours share a stretch of slots, and the
    // stretches spread like the strings.
    std::vector<bool> int_used(atom_slots);
    distinct = 0;
    for (u32 i = 0; i < keys; i++) {
        qel_obj *k = qel_new_int((i32)(i * 3));
        ASSERT_TRUE(k);
        u32 a = qel_atom_home(qel_hash(k), atom_slots);
        distinct += !int_used[a];
        int_used[a] = true;
        qel_unref(k);
    }
    EXPECT_GT(distinct, keys * 7 / 10);
    EXPECT_LT(longest_run(int_used), 100u);
}
