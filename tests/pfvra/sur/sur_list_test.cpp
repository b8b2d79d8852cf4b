// The render list's shape for the cases the list pass and the passes before it must get right:
// backgrounds around a first object, clips, neighbourhood delays, trimmed blends, clip limits;
// bucketing of a built list; each allocation failing in turn.
#include <cmath>

#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob_filter.h"
#include "pfvra/sur/sur_private.h"
#include "tests/pfvra/sur/sur_fixture.h"

namespace {

std::string built;   // the list text the back end was shown

int show(gob_node **l, device_record *)
{
    built = sur_list_text(*l);
    return 1;
}

class sur_list_test : public sur_test {
protected:
    void SetUp() override
    {
        sur_test::SetUp();
        dev.width = 100;
        dev.height = 60;
        render_hooks hooks{};
        hooks.accept_render_list = show;
        lr_install_hooks(&hooks);
        built.clear();
    }
    // Builds and frees the list of a tree; the list text.
    std::string list_of(gob_node *tree)
    {
        gob_node *root = hold(tree), *list = root;
        EXPECT_EQ(sur_build_render_list(&list, &dev), 1) << err_code();
        sur_free_buckets();
        gob_release(root);
        return built;
    }
};

gob_node *poly(std::vector<f32> xy) { return sur_test::poly_leaf(xy, gob_test::flat(0.2f, 0.3f, 0.4f)); }

}  // namespace

TEST_F(sur_list_test, first_objects_and_their_backgrounds)
{
    EXPECT_EQ(list_of(paint_leaf(flat(1, 0, 0))), "L27 0,0-100,60\n");
    // More than six points: one background for the page, then the leaf.
    EXPECT_EQ(list_of(poly({10, 10, 30, 10, 35, 20, 30, 30, 20, 35, 10, 30, 5, 20})),
              "C39 0,0-100,60\nL27 5,10-35,35\n");
    // Six points at most, 40 pixels wide inside the page: the page around its extent is cleared
    // and the leaf clears the rest of its extent itself.
    EXPECT_EQ(list_of(poly({20, 10, 60, 10, 60, 30, 20, 30})),
              "C39 60,10-100,30\nC39 0,10-20,30\nC39 0,30-100,60\nC39 0,0-100,10\nL27 20,10-60,30 co\n");
    // Sixteen pixels wide strictly inside: one background.
    EXPECT_EQ(list_of(poly({20, 10, 36, 10, 36, 30, 20, 30})), "C39 0,0-100,60\nL27 20,10-36,30\n");
}

TEST_F(sur_list_test, in_a_simple_shape_becomes_a_clip)
{
    gob_node *a = rect_leaf(10, 10, 50, 40, flat(1, 0, 0, 0.5f));
    EXPECT_EQ(list_of(comp(a, GOB_IN, poly({20, 5, 70, 20, 30, 45}))),
              "L29#0 20,10-50,40\nC30#0\nC39 0,0-100,60\nL27 20,10-50,40\nC31\n");
}

// A clip's mask pays off only with few points inside its box: fewer than max(area / 4, 10).
TEST_F(sur_list_test, clip_limit_of_points_inside_the_box)
{
    auto shape = [](int points) {
        std::vector<f32> xy;
        for (int i = 0; i < points; i++) {
            f64 a = 6.283185307 * i / points;
            xy.push_back((f32)(22 + 2 * std::cos(a)));
            xy.push_back((f32)(22 + 2 * std::sin(a)));
        }
        return xy;
    };
    gob_node *a = rect_leaf(10, 10, 50, 40, flat(1, 0, 0, 0.5f));
    std::string nine = list_of(comp(a, GOB_IN, poly(shape(9))));
    EXPECT_NE(nine.find("L29#0"), std::string::npos) << nine;
    a = rect_leaf(10, 10, 50, 40, flat(1, 0, 0, 0.5f));
    std::string l = list_of(comp(a, GOB_IN, poly(shape(10))));
    EXPECT_EQ(l.find("L29"), std::string::npos) << l;
}

TEST_F(sur_list_test, a_neighbourhood_renders_its_subtree_ahead)
{
    f64 *k = (f64 *)lib_alloc(15 * sizeof(f64));
    for (int i = 0; i < 15; i++) k[i] = 1.0 / 15;
    gob_node *child = gob_use(rect_leaf(10, 0, 30, 20, flat(0, 1, 0)));
    u8 zero[4] = {0, 0, 0, 0};
    gob_node *conv = gob_node_convolution(child, k, 3, 5, 15, 0, zero, 0);
    ASSERT_NE(conv, nullptr);
    gob_node *root = hold(conv), *list = root;
    ASSERT_EQ(sur_build_render_list(&list, &dev), 1);
    EXPECT_EQ(built,
              "C32 d2\nC39 30,0-32,20 d2\nC39 8,0-10,20 d2\nC39 8,20-32,24 d2\nC39 8,-2-32,0 d2\n"
              "L27 10,0-30,20 d2\nC33 d2\nC39 31,0-100,22\nC39 0,0-9,22\nC39 0,22-100,60\nM37 9,0-31,22\n");
    // The subtree starts 2 scanlines ahead; the group's rows above the page (its kernel's upper
    // half) start 2 more ahead, so the ring is filled before the first output row.
    EXPECT_EQ(sur_bucket_first(), -4);
    EXPECT_EQ(sur_bucket_count(), 64);
    sur_free_buckets();
    gob_release(root);
}

TEST_F(sur_list_test, a_blend_that_does_not_change_in_its_box_becomes_flat)
{
    f32 red[3] = {1, 0, 0}, blue[3] = {0, 0, 1};
    gob_node *root = hold(rect_leaf(40, 5, 60, 25, blend(red, blue, 0, 0, 30, 0)));
    static const paint *seen;
    render_hooks hooks{};
    hooks.accept_render_list = [](gob_node **l, device_record *) {
        seen = (const paint *)(*l)->chain->chain->chain->chain->a;
        EXPECT_EQ(seen->colour_kind, GC_FLAT);
        EXPECT_EQ(seen->colour.c[0].v[2], 1.0f);
        return 1;
    };
    lr_install_hooks(&hooks);
    gob_node *list = root;
    ASSERT_EQ(sur_build_render_list(&list, &dev), 1);
    // The caller's leaf keeps its blend.
    EXPECT_EQ(((const paint *)root->a)->colour_kind, GC_BLEND);
    sur_free_buckets();
    gob_release(root);
}

// Clip uses take their definition's extent and clip ends the extent of the use they close.
TEST_F(sur_list_test, clip_uses_and_ends_copy_extents)
{
    gob_node *def = rect_leaf(0, 0, 10, 10, flat(1, 1, 1));
    def->holds = GOB_HOLD_CHAIN;
    def->operation = GOB_OP_CLIP_DEFINE;
    def->control_value = 0;
    def->extent = gob_extent{7, 19, 3, 9, 6, 0, {0, 0, 0, 0}, 0, 0, nullptr};
    gob_node *u1 = gob_ctl_clip_use(0), *u2 = gob_ctl_clip_use(0), *e = gob_ctl_clip_end();
    def->chain = u1, u1->chain = u2, u2->chain = e;
    ASSERT_EQ(sur_bucket_list(def, 30), 1);
    for (gob_node *n : {u1, u2, e}) {
        EXPECT_EQ(n->extent.first, 7);
        EXPECT_EQ(n->extent.end, 19);
        EXPECT_EQ(n->extent.left, 3);
        EXPECT_EQ(n->extent.width, 6);
    }
    EXPECT_EQ(sur_clip_count(), 1);
    EXPECT_EQ(sur_bucket_at(7), def);   // render order within the bucket
    EXPECT_EQ(def->chain, u1);
    sur_free_buckets();
}

TEST_F(sur_list_test, each_allocation_failing_in_turn)
{
    auto make = [] {
        gob_node *a = rect_leaf(10, 10, 50, 40, flat(1, 0, 0, 0.5f));
        gob_node *b = comp(comp(a, GOB_IN, poly({20, 5, 70, 20, 30, 45})), GOB_OVER,
                           comp(poly({1, 1, 90, 3, 50, 50, 4, 40, 2, 20, 30, 30, 8, 8}), GOB_XOR,
                                rect_leaf(30, 20, 80, 55, flat(0, 0, 1, 0.7f))));
        const f32 m[20] = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0.5f, 0.1f};
        return hold(matrix(b, m));
    };
    device_record *d = &dev;
    each_allocation_failing(
        live_at_start, make,
        [d](gob_node *root) -> gob_node * {
            gob_node *list = root;
            int ok = sur_build_render_list(&list, d);
            if (ok) sur_free_buckets();
            gob_release(root);
            return ok ? (gob_node *)1 : nullptr;
        },
        [](gob_node *) {}, "build");
}

// Long chains build in bounded time and stack: every pass walks without recursion, and the box
// pass's second visits of nested in are bounded.
TEST_F(sur_list_test, long_chains_of_in_and_over)
{
    for (i32 op : {GOB_IN, GOB_OVER}) {
        gob_node *t = rect_leaf(1, 1, 99, 59, flat(1, 0, 0, 0.5f));
        for (int i = 0; i < 3000; i++) {
            gob_node *r = rect_leaf((f32)(i % 50), (f32)(i % 30), (f32)(i % 50 + 40), (f32)(i % 30 + 25), flat(0, 1, 0, 0.5f));
            t = i % 2 ? comp(t, op, r) : comp(r, op, t);
        }
        std::string l = list_of(t);
        EXPECT_GT(l.size(), 0u);
    }
}
