// Hold bits under adversarial orders, and every allocation of the tree operations failing in
// turn.  The oracle of the hold tests is independent of the release code: a node is alive exactly
// while some handle that is still held reaches it through the operands as built.
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob_filter.h"
#include "pfvra/gob/gob_private.h"
#include "tests/pfvra/gob/gob_fixture.h"

namespace {

struct hold_test : gob_test {
    // The nodes a root reaches through its operands as built.
    static void reach(gob_node *n, std::set<gob_node *> &out)
    {
        std::vector<gob_node *> todo{n};
        while (!todo.empty()) {
            gob_node *m = todo.back();
            todo.pop_back();
            if (!m || !out.insert(m).second) continue;
            todo.push_back(gob_first_child(m, false));
            todo.push_back(gob_second_child(m, false));
        }
    }
    static size_t alive(const std::vector<std::set<gob_node *>> &held)
    {
        std::set<gob_node *> all;
        for (auto &s : held) all.insert(s.begin(), s.end());
        return all.size();
    }
};

// Random forests of composites, colour matrices, converters and filters; after every release the
// live count is the size of what the remaining handles reach.
TEST_F(hold_test, each_release_frees_exactly_the_nodes_no_remaining_handle_reaches)
{
    const f32 m[20] = {2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0.5f};
    const f64 unit[4] = {1, 0, 0, 1};
    const f64 box3[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (int seed = 1; seed <= 30; seed++) {
        std::mt19937 rng(seed);
        std::vector<gob_node *> roots;
        for (int step = 0; step < 40; step++) {
            int what = roots.size() < 2 ? 0 : (int)(rng() % 7);
            gob_node *a = roots.empty() ? nullptr : roots[rng() % roots.size()];
            gob_node *r = nullptr;
            switch (what) {
            case 0: r = rect(0, 0, 1, 1); break;
            case 1:
            case 2: r = gob_composite(a, (i32)(rng() % 27), roots[rng() % roots.size()], CSC_RGB); break;
            case 3: r = gob_apply_colour_matrix(a, m, 0, rng() % 2 ? CSC_RGB : csc_render_space()); break;
            case 4: r = gob_apply_converter(a, csc_space_converter(CSC_LAB, CSC_RGB, 0), 1); break;
            case 5:
                r = gob_convolve_regular_table(a, 3, box3, 1.5, 0, 15, 0, 1, unit, CSC_RGB);
                break;
            case 6:
                if ((r = gob_copy(a))) gob_set_flags(r, GOB_HOLD_HANDLE);
                break;
            }
            ASSERT_NE(r, nullptr) << "seed " << seed << " step " << step << " err " << err_code();
            if (r == a) continue;
            roots.push_back(r);
        }
        std::vector<std::set<gob_node *>> held(roots.size());
        for (size_t i = 0; i < roots.size(); i++) reach(roots[i], held[i]);
        ASSERT_EQ((size_t)(gob_live_nodes() - live_at_start), alive(held)) << "seed " << seed;
        std::vector<size_t> order(roots.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t k = 0; k < order.size(); k++) {
            gob_release(roots[order[k]]);
            held[order[k]].clear();
            ASSERT_EQ((size_t)(gob_live_nodes() - live_at_start), alive(held))
                << "seed " << seed << " release " << k;
        }
    }
}

// The render list lets go of a tree whose handle has already gone: the whole tree goes, operands
// included, and a subtree a handle still holds stays with exactly its handle hold.
TEST_F(hold_test, render_release_after_the_handle_went_frees_the_whole_tree)
{
    const f32 m[20] = {0.5f, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
    gob_node *a = rect(0, 0, 1, 1), *b = rect(1, 1, 2, 2), *kept = rect(2, 2, 3, 3);
    gob_node *cm = gob_apply_colour_matrix(b, m, 0, csc_render_space());
    gob_node *in = gob_composite(a, GOB_IN, cm, csc_render_space());
    gob_node *top = gob_composite(in, GOB_OVER, kept, csc_render_space());
    ASSERT_TRUE(cm && in && top);
    gob_release(a), gob_release(b), gob_release(cm), gob_release(in);
    std::set<gob_node *> all;
    reach(top, all);
    for (gob_node *n : all) gob_set_flags(n, GOB_HOLD_RENDER);
    gob_release(top);  // nothing goes while the render list holds the tree
    EXPECT_EQ(gob_live_nodes(), live_at_start + 6);
    gob_unref_tree(top, GOB_HOLD_RENDER, 1);
    EXPECT_EQ(gob_live_nodes(), live_at_start + 1);
    EXPECT_EQ(kept->holds, GOB_HOLD_HANDLE);
    gob_release(kept);
}

// A node held by a render list and a render-control chain keeps its render data until the chain
// lets go, and goes with the last of the two.
TEST_F(hold_test, render_and_chain_holds_on_one_node)
{
    static int told;
    told = 0;
    gob_render_hooks hooks{[](gob_node *) { told++; }, nullptr};
    gob_set_render_hooks(&hooks);
    for (int chain_first = 0; chain_first < 2; chain_first++) {
        gob_node *c = gob_ctl_clip_use(3);
        ASSERT_NE(c, nullptr);
        gob_set_flags(c, GOB_HOLD_RENDER);
        c->walk_flags = GOB_WALK_BACKEND;
        told = 0;
        gob_unref_tree(c, chain_first ? GOB_HOLD_CHAIN : GOB_HOLD_RENDER, 0);
        EXPECT_EQ(gob_live_nodes(), live_at_start + 1);
        EXPECT_EQ(told, chain_first);  // only the chain's release drops render data
        gob_unref_tree(c, chain_first ? GOB_HOLD_RENDER : GOB_HOLD_CHAIN, 0);
        EXPECT_EQ(gob_live_nodes(), live_at_start);
        EXPECT_EQ(told, 1);
    }
    gob_set_render_hooks(nullptr);
}

// ---- every allocation failing in turn ----

struct fail_test : hold_test {
    paint *pa = nullptr;
    void SetUp() override
    {
        hold_test::SetUp();
        pa = flat(0.25f, 0.5f, 0.75f);
    }
    void TearDown() override
    {
        paint_release(pa);
        hold_test::TearDown();
    }
    gob_node *leaf(int hold = 0) { return paint_retain(pa), gob_node_rect(0, 0, 4, 4, pa, hold, 0); }
    static void drop(gob_node *n)
    {
        if (n) gob_release(n);
    }
};

const f64 unit[4] = {1, 0, 0, 1};
const f64 rotated[4] = {0, 1.5, -1.5, 0};
const f32 half_red[20] = {0.5f, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0.25f};

f64 tent(void *, f64 x, f64 y) { return (2 - fabs(x)) * (2 - fabs(y)); }

TEST_F(fail_test, node_operations_under_every_failing_allocation)
{
    using node_op = gob_node *(*)(fail_test *t, gob_node *n);
    struct {
        const char *what;
        node_op op;
    } cases[] = {
        {"composite in another space",
         [](fail_test *t, gob_node *n) {
             gob_node *b = t->leaf();
             return b ? gob_composite(n, GOB_R2_MASKPEN, b, CSC_RGB) : nullptr;
         }},
        {"composite with itself",
         [](fail_test *, gob_node *n) { return gob_composite(n, GOB_PLUSW, n, CSC_RGB); }},
        {"colour matrix in another space",
         [](fail_test *, gob_node *n) { return gob_apply_colour_matrix(n, half_red, 2, CSC_RGB); }},
        {"converter between two other spaces",
         [](fail_test *, gob_node *n) {
             return gob_apply_converter(n, csc_space_converter(CSC_RGB, CSC_XYZ, 0), 0);
         }},
        {"gradient", [](fail_test *, gob_node *n) {
             return gob_gradient(n, 4, 3, nullptr, 1, 15, 0, rotated, CSC_RGB);
         }},
        {"convolution of a function, supersampled", [](fail_test *, gob_node *n) {
             return gob_convolve_func(n, tent, nullptr, 2, 1, 15, 1, 1, rotated, CSC_RGB);
         }},
        {"unsharp mask with thresholds", [](fail_test *, gob_node *n) {
             return gob_unsharp_mask(n, 1.2, 0.8, 0.1, 0.6, 14, 0, unit, CSC_RGB);
         }},
        {"kernel that becomes an opaque paint in the node", [](fail_test *, gob_node *n) {
             static const f64 zero[1] = {0};
             return gob_convolve_regular_table(n, 1, zero, 0.4, 0, 14, 0, 0, unit, CSC_RGB);
         }},
        {"copy of a tree", [](fail_test *t, gob_node *n) {
             // Build a small tree (each step's handle let go once the next one holds it), then
             // copy it and let the original go.
             gob_node *cm = gob_apply_colour_matrix(n, half_red, 0, CSC_RGB);
             gob_node *g = cm ? gob_convolve_func(cm, tent, nullptr, 1, 0, 15, 0, 1, unit, CSC_RGB) : nullptr;
             if (cm) gob_release(cm);
             gob_node *b = g ? t->leaf() : nullptr;
             gob_node *c = b ? gob_composite(g, GOB_XOR, b, CSC_RGB) : nullptr;
             if (g) gob_release(g);
             gob_node *copy = c ? gob_copy(c) : nullptr;
             if (c) gob_release(c);
             if (copy) gob_set_flags(copy, GOB_HOLD_HANDLE);
             return copy;
         }},
        {"copy of filters", [](fail_test *, gob_node *n) {
             gob_node *u = gob_unsharp_mask(n, 1, 0.5, 0.2, 0.4, 15, 0, unit, CSC_RGB);
             gob_node *g = u ? gob_gradient(u, 4, 3, nullptr, 1, 15, 0, rotated, csc_render_space()) : nullptr;
             if (u) gob_release(u);
             gob_node *cm = g ? gob_apply_colour_matrix(g, half_red, 0, csc_render_space()) : nullptr;
             if (g) gob_release(g);
             gob_node *copy = cm ? gob_copy(cm) : nullptr;
             if (cm) gob_release(cm);
             if (copy) gob_set_flags(copy, GOB_HOLD_HANDLE);
             return copy;
         }},
    };
    for (auto &t : cases) {
        each_allocation_failing(
            live_at_start, [&] { return leaf(GOB_HOLD_HANDLE); },
            [&](gob_node *n) {
                gob_node *r = t.op(this, n);
                if (r != n) gob_release(n);  // the caller's handle lets go
                return r;
            },
            drop, t.what);
    }
}

// An image leaf's context is copied with the leaf; a copy that fails leaves nothing behind.
TEST_F(fail_test, image_leaves_copied_under_every_failing_allocation)
{
    static const gob_image_context_ops ops = {
        [](const gob_image_context *c) {
            auto *d = (gob_image_context *)lib_alloc_or_fail(sizeof(gob_image_context));
            if (d) *d = *c;
            return d;
        },
        [](gob_image_context *c) { lib_free(c); },
    };
    const box where = {1, 2, 30, 40};
    each_allocation_failing(
        live_at_start,
        [&] {
            auto *c = (gob_image_context *)lib_alloc(sizeof(gob_image_context));
            c->ops = &ops;
            return gob_node_image(c, &where, 1, GOB_HOLD_HANDLE, 0);
        },
        [&](gob_node *n) {
            gob_node *r = gob_composite(n, GOB_XOR, n, csc_render_space());
            gob_release(n);
            return r;
        },
        drop, "image composited with itself");
}

// A colour space number that does not exist is refused with an error by every call that needs
// its converters, and the caller's node stays as it was.
TEST_F(fail_test, unknown_colour_spaces_are_refused)
{
    using node_op = gob_node *(*)(fail_test *t, gob_node *n, i32 space);
    const node_op ops[] = {
        [](fail_test *t, gob_node *n, i32 s) { return gob_composite(n, GOB_R2_XORPEN, t->leaf(), s); },
        [](fail_test *, gob_node *n, i32 s) { return gob_apply_colour_matrix(n, half_red, 0, s); },
        [](fail_test *, gob_node *n, i32 s) { return gob_gradient(n, 4, 3, nullptr, 1, 15, 0, unit, s); },
        [](fail_test *, gob_node *n, i32 s) {
            return gob_convolve_func(n, tent, nullptr, 2, 0, 15, 0, 1, unit, s);
        },
        [](fail_test *, gob_node *, i32 s) { return gob_constant_paint(1, s, GOB_HOLD_HANDLE); },
    };
    for (i32 space : {-1, 21, 99}) {
        for (size_t i = 0; i < sizeof ops / sizeof ops[0]; i++) {
            gob_node *n = leaf(GOB_HOLD_HANDLE);
            EXPECT_EQ(ops[i](this, n, space), nullptr) << space << " " << i;
            EXPECT_NE(err_code(), 0) << space << " " << i;
            err_clear();
            EXPECT_EQ(n->holds, GOB_HOLD_HANDLE);
            gob_release(n);
            EXPECT_EQ(gob_live_nodes(), live_at_start) << space << " " << i;
        }
    }
}

TEST_F(fail_test, handle_operations_under_every_failing_allocation)
{
    auto make = [&] { return gob_handle_new(GOB_DRAWN, leaf()); };
    auto drop_handle = [](gob *g) { gob_handle_release(g); };
    each_allocation_failing(
        live_at_start, make,
        [&](gob *g) {
            gob_handle_retain(g);
            return gob_handle_composite(g, GOB_XOR, g, CSC_RGB);
        },
        drop_handle, "handle composite");
    each_allocation_failing(
        live_at_start, make, [&](gob *g) { return gob_handle_colour_matrix(g, half_red, 0, CSC_RGB); },
        drop_handle, "handle colour matrix");
    each_allocation_failing(
        live_at_start, make,
        [&](gob *g) { return gob_handle_converter(g, csc_space_converter(CSC_LAB, CSC_RGB, 0), 0); },
        drop_handle, "handle converter");
}

}  // namespace
