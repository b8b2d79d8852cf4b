// The object tree: hold bits and freeing, copies, render and chain holds, draw-step leaves and
// bounds.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/image_source.h"
#include "tests/pfvra/gob/gob_fixture.h"

namespace {

using tree_test = gob_test;

// The hold bits are independent: releasing the handle clears GOB_HOLD_HANDLE and leaves
// GOB_HOLD_PARENT, which the composite set on its operand. A node is freed when its last bit goes,
// so the count stays at three after the first release and falls to one after the second.
TEST_F(tree_test, operand_survives_release_of_its_handle_until_the_composite_goes)
{
    gob_node *a = rect(0, 0, 1, 1), *b = rect(2, 2, 3, 3);
    gob_node *c = gob_composite(a, GOB_OVER, b, csc_render_space());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->holds, GOB_HOLD_HANDLE);
    EXPECT_EQ(a->holds, GOB_HOLD_HANDLE | GOB_HOLD_PARENT);
    gob_release(a);  // the handle lets go: the parent still holds it
    EXPECT_EQ(gob_live_nodes(), live_at_start + 3);
    EXPECT_EQ(a->holds, GOB_HOLD_PARENT);
    gob_release(c);  // frees c and a; b is still held by its handle
    EXPECT_EQ(gob_live_nodes(), live_at_start + 1);
    EXPECT_EQ(b->holds, GOB_HOLD_HANDLE);
    gob_release(b);
}

// The parent hold is a single bit and cannot count two parents, so an operand that already has a
// parent has to be duplicated before another slot can take it.
TEST_F(tree_test, a_node_with_a_parent_is_copied_before_it_gets_a_second)
{
    gob_node *a = rect(0, 0, 1, 1);
    paint *p = (paint *)a->a;
    // This baseline already includes the reference held by the rectangle, so each copy of the leaf
    // must raise it by exactly one.
    i32 refs = p->refcount;
    gob_node *c = gob_composite(a, GOB_XOR, a, csc_render_space());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->c.p, a);
    EXPECT_NE(c->d.p, a);
    EXPECT_EQ(((gob_node *)c->d.p)->a, p);  // the copy shares the paint
    EXPECT_EQ(p->refcount, refs + 1);
    gob_node *d = gob_composite(c, GOB_OVER, a, csc_render_space());  // a is c's operand already
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->d.p, a);
    // Five nodes are alive: the original leaf, its copy inside the first composite, that
    // composite, a second copy of the leaf, and the outer composite. Releasing both composites
    // leaves only the original, which its handle still holds.
    EXPECT_EQ(gob_live_nodes(), live_at_start + 5);
    gob_release(c);
    gob_release(d);
    EXPECT_EQ(gob_live_nodes(), live_at_start + 1);
    EXPECT_EQ(p->refcount, refs);
    gob_release(a);
}

// Random trees built from handles, composited, copied, wrapped in colour matrices and released
// in random order: whatever the order, every node goes exactly when its last hold goes.
TEST_F(tree_test, random_build_and_release_orders_free_everything_once)
{
    const f32 m[20] = {2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
    paint *p = flat(0.1f, 0.2f, 0.3f);
    // Taken before any leaf exists, so it counts only the references outside the trees. Finding
    // the same number after each seed shows that every leaf gave back its paint exactly once.
    i32 refs = p->refcount;
    for (int seed = 1; seed <= 40; seed++) {
        std::mt19937 rng(seed);
        std::vector<gob_node *> held;  // each holds the handle bit
        for (int step = 0; step < 60; step++) {
            // With fewer than two handles a leaf is forced. Otherwise one draw in five makes a
            // leaf, two make a composite, one a colour matrix and one releases a handle, so a
            // release always leaves at least one handle to draw from.
            int what = held.size() < 2 ? 0 : (int)(rng() % 5);
            if (what == 0) {
                // The rectangle takes over one paint reference, so one is added first to keep the
                // test's own reference through all seeds.
                paint_retain(p);
                held.push_back(gob_node_rect(0, 0, 1, 1, p, GOB_HOLD_HANDLE, 0));
            } else if (what == 1 || what == 2) {
                // Both draws can pick the same handle or a node that already has a parent, so the
                // copying of operands is exercised along with plain composition.
                gob_node *a = held[rng() % held.size()], *b = held[rng() % held.size()];
                // The remainder is taken on the unsigned random value before the cast, which keeps
                // the operator code between 0 and 26.
                gob_node *c = gob_composite(a, (i32)(rng() % 27), b, csc_render_space());
                ASSERT_NE(c, nullptr) << "seed " << seed;
                held.push_back(c);
            } else if (what == 3) {
                gob_node *a = held[rng() % held.size()];
                gob_node *c = gob_apply_colour_matrix(a, m, 0, csc_render_space());
                ASSERT_NE(c, nullptr) << "seed " << seed;
                held.push_back(c);
            } else {
                size_t i = rng() % held.size();
                gob_release(held[i]);
                // The pointer leaves the list together with its handle, because the node may
                // already have been freed. If a composite still holds it, it lives on without
                // being drawn again.
                held.erase(held.begin() + (long)i);
            }
        }
        // Shuffling lets a composite lose its handle before or after its operands do, so nodes are
        // freed both directly and through their parents.
        std::shuffle(held.begin(), held.end(), rng);
        for (gob_node *n : held) gob_release(n);
        ASSERT_EQ(gob_live_nodes(), live_at_start) << "seed " << seed;
        ASSERT_EQ(p->refcount, refs) << "seed " << seed;
    }
    paint_release(p);
}

TEST_F(tree_test, copy_shares_leaf_resources_and_duplicates_operation_data)
{
    const f32 m[20] = {0.5f, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
    gob_node *a = rect(0, 0, 4, 4);
    gob_node *cm = gob_apply_colour_matrix(a, m, 3, csc_render_space());
    ASSERT_NE(cm, nullptr);
    // From here the leaf lives through the colour operation alone, so its copy can be checked for
    // the same single parent hold.
    gob_release(a);
    gob_node *copy = gob_copy(cm);
    ASSERT_NE(copy, nullptr);
    // A copy comes back with no hold on its root, unlike the results of the composing calls. The
    // caller has to set a hold or free it explicitly.
    EXPECT_EQ(copy->holds, 0);
    EXPECT_NE(copy->c.p, cm->c.p);  // the matrix record is duplicated
    EXPECT_EQ(0, memcmp(copy->c.p, cm->c.p, 20 * sizeof(f32)));
    EXPECT_EQ(copy->d.i, 3);
    gob_node *leaf = (gob_node *)copy->b;
    EXPECT_NE(leaf, cm->b);
    // Leaves are separate nodes that point to the same paint, so copying a tree duplicates the
    // nodes but not the paint.
    EXPECT_EQ(leaf->a, ((gob_node *)cm->b)->a);
    EXPECT_EQ(leaf->holds, GOB_HOLD_PARENT);
    // A colour operation has one operand, stored in both slots. The copy must point both at its
    // own new leaf, not leave one on the source's.
    EXPECT_EQ(copy->a, copy->b);
    gob_unref_tree(copy, GOB_HOLD_PARENT, 1);  // a node without holds goes at once
    gob_release(cm);
}

// A copy has the source's shape: every node's operands in the same slots (first and second,
// as built and working), leaves with the same rectangles, and no node shared with the source.
bool same_tree(const gob_node *src, const gob_node *cp, std::string *why)
{
    // The comma operator stores the reason and then yields false. Two null pointers are equal but
    // are reported as a missing child, since only a non-null match counts as sharing.
    if (!src || !cp || src == cp)
        return *why = src == cp && src ? "a node is shared" : "a child is missing", false;
    if (src->node_class != cp->node_class || src->type != cp->type || src->operation != cp->operation)
        return *why = "kind differs", false;
    if (src->node_class == GOB_LEAF)
        return memcmp(&src->geom, &cp->geom, sizeof src->geom) == 0 || (*why = "leaf moved", false);
    // The colour operation's c.p can point to a matrix record, as the copy test above shows, so it
    // must not be followed as a node. Its single operand is reached through a.
    if (src->node_class == GOB_COLOUR_OP)
        return same_tree((const gob_node *)src->a, (const gob_node *)cp->a, why);
    // Slots a and b hold the operands as built, c.p and d.p the working ones. Before any render
    // change both pairs name the same nodes, so each operand is compared twice and the work
    // doubles with every composite level; that suits the small tree used here.
    return same_tree((const gob_node *)src->a, (const gob_node *)cp->a, why) &&
           same_tree((const gob_node *)src->b, (const gob_node *)cp->b, why) &&
           same_tree((const gob_node *)src->c.p, (const gob_node *)cp->c.p, why) &&
           same_tree((const gob_node *)src->d.p, (const gob_node *)cp->d.p, why);
}

TEST_F(tree_test, copy_keeps_every_operand_in_its_slot)
{
    const f32 m[20] = {0.5f, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
    // The four unit squares start at x = 0, 2, 4 and 6, so an exchange of any two leaves shows up
    // as a difference in geometry.
    gob_node *r[4] = {rect(0, 0, 1, 1), rect(2, 0, 3, 1), rect(4, 0, 5, 1), rect(6, 0, 7, 1)};
    gob_node *x = gob_composite(r[0], GOB_XOR, r[1], csc_render_space());
    gob_node *cm = gob_apply_colour_matrix(r[2], m, 0, csc_render_space());
    gob_node *y = cm ? gob_composite(cm, GOB_IN, r[3], csc_render_space()) : nullptr;
    // The tree is over(xor(r0, r1), in(matrix(r2), r3)). Its two sides differ in shape as well as
    // in position, so exchanged operands cannot pass unnoticed at any level.
    gob_node *top = x && y ? gob_composite(x, GOB_OVER, y, csc_render_space()) : nullptr;
    ASSERT_NE(top, nullptr);
    gob_node *copy = gob_copy(top);
    ASSERT_NE(copy, nullptr);
    std::string why;
    EXPECT_TRUE(same_tree(top, copy, &why)) << why;
    gob_unref_tree(copy, GOB_HOLD_PARENT, 1);
    // Each handle bit is given up by its own release, so the root can go first: the inner nodes
    // still have their own handles and are valid when their turn comes.
    for (gob_node *n : {top, y, cm, x, r[0], r[1], r[2], r[3]}) gob_release(n);
    EXPECT_EQ(gob_live_nodes(), live_at_start);
}

TEST_F(tree_test, render_hold_restores_working_fields_and_frees_unheld_clones)
{
    gob_node *a = rect(0, 0, 1, 1), *b = rect(1, 1, 2, 2);
    gob_node *c = gob_composite(a, GOB_IN, b, csc_render_space());
    // Both operands are now held by their parent alone, so whatever the render walk frees or keeps
    // depends on the holds set below.
    gob_release(a), gob_release(b);
    // The render-list builder holds the tree it renders, with a clone in place of the first
    // operand and the operands exchanged.
    gob_set_flags(c, GOB_HOLD_RENDER);
    // The first operand gets no render hold, because the clone stands in for it in the render
    // list.
    gob_set_flags((gob_node *)c->d.p, GOB_HOLD_RENDER);
    // The clone already carries the render hold when it is returned and has no parent hold, even
    // though it is about to sit in an operand slot.
    gob_node *clone = gob_node_clone((gob_node *)c->c.p);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->holds, GOB_HOLD_RENDER);
    gob_node *first = (gob_node *)c->c.p;
    // Exchanging the operands of IN gives RIN with the same result, so operator and slots have to
    // change together. The release must undo both.
    c->operation = GOB_RIN;
    c->c.p = c->d.p, c->d.p = clone;
    // The walk has to release the working operands, the clone among them, before it puts the built
    // ones back, or the clone would no longer be reachable.
    gob_unref_tree(c, GOB_HOLD_RENDER, 1);
    EXPECT_EQ(c->operation, GOB_IN);
    EXPECT_EQ(c->c.p, first);
    // The three survivors are the composite and its two original operands.
    EXPECT_EQ(gob_live_nodes(), live_at_start + 3);  // the clone had no other hold
    EXPECT_EQ(c->holds & GOB_HOLD_RENDER, 0);
    gob_release(c);
}

TEST_F(tree_test, chain_hold_frees_control_nodes_along_the_chain)
{
    gob_node *a = gob_ctl_layer_begin(), *b = gob_ctl_clip_use(7), *e = gob_ctl_group_begin(3, 70000);
    // Control nodes are born with the chain hold, which is why the walk below can free them
    // without any hold having been set here.
    ASSERT_TRUE(a && b && e);
    EXPECT_EQ(b->control_value, 7);
    // The type keeps the low 16 bits of the value given: 70000 - 65536 = 4464.
    EXPECT_EQ(e->type, (u32)(70000 & 0xffff));
    a->chain = b, b->chain = e;
    gob_set_flags(e, GOB_HOLD_RENDER);  // still in the render list
    // With a last argument of 1 the release follows the chain links and frees the first two nodes.
    // The third loses its chain hold but stays for its render hold.
    gob_unref_tree(a, GOB_HOLD_CHAIN, 1);
    EXPECT_EQ(gob_live_nodes(), live_at_start + 1);
    EXPECT_EQ(e->holds, GOB_HOLD_RENDER);
    // A last argument of 0 releases this one node without following any links.
    gob_unref_tree(e, GOB_HOLD_RENDER, 0);
    u8 zero[4] = {1, 2, 3, 0};
    gob_node *end = gob_ctl_layer_end(GOB_PLUSC, zero);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->operation, GOB_PLUSC);
    EXPECT_EQ(end->type, 6u);
    EXPECT_EQ(end->e.bytes[1], 2);
    gob_unref_tree(end, GOB_HOLD_CHAIN, 0);
}

struct attach_count : gob_attachment {
    int *freed;
};

TEST_F(tree_test, dropping_render_data_releases_attachment_and_tells_the_back_end)
{
    // The counters are static so that the lambdas can reach them without a capture; a capturing
    // lambda would not convert to the plain function pointers expected here. They are reset by
    // hand because statics keep their values if the test runs again in the same process.
    static int released;
    static int freed;
    released = freed = 0;
    gob_render_hooks hooks{[](gob_node *) { released++; }, nullptr};
    gob_set_render_hooks(&hooks);
    gob_node *a = rect(0, 0, 1, 1);
    // Allocated with lib_alloc because the free callback returns it with lib_free.
    attach_count *att = (attach_count *)lib_alloc(sizeof(attach_count));
    // Two references allow two drops: the explicit one below takes the count to 1, and the release
    // of the node takes it to 0 and runs the callback.
    att->refcount = 2;
    att->free = [](gob_attachment *x) { freed++, lib_free(x); };
    a->attachment = att;
    // The back-end bit is what makes the drop call the hook. The extra low bit shows that all the
    // walk flags are cleared, not just that one.
    a->walk_flags = GOB_WALK_BACKEND | 1;
    gob_drop_render_data(a);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(att->refcount, 1);
    EXPECT_EQ(a->walk_flags, 0);
    // The attachment is put back with its one remaining reference, so that freeing the node has
    // render data to release.
    a->attachment = att;
    gob_release(a);
    EXPECT_EQ(freed, 1);
    gob_set_render_hooks(nullptr);
}

// Takes a corner with a width and height, not two corners: (1, 2, 3, 4) covers x from 1 to 4 and y
// from 2 to 6. The caller receives the one reference to the path, which outlives the builder.
static path *rect_path(f64 x, f64 y, f64 w, f64 h)
{
    const f64 id[6] = {1, 0, 0, 1, 0, 0};
    path_builder *b = path_create();
    path_rect(b, id, x, y, w, h);
    path *p = path_take(b);
    path_builder_free(b);
    return p;
}

// Returns a counted reference that the caller must release or pass to a call that takes it over.
// The last four parameters are the line matrix, the identity by default.
static line_style *style(i32 draw, f32 width, i32 join = 0, i32 cap = 0, f32 miter = 10,
                         f64 a = 1, f64 b = 0, f64 c = 0, f64 d = 1)
{
    line_style f{};
    f.draw_style = draw, f.stroke_width = width, f.line_join = join, f.line_cap = cap;
    f.miter_limit = miter;
    f.line_matrix[0] = a, f.line_matrix[1] = b, f.line_matrix[2] = c, f.line_matrix[3] = d;
    return line_style_lookup(draw, &f);
}

TEST_F(tree_test, draw_path_makes_rectangles_of_filled_rectangles_only)
{
    struct {
        i32 draw;
        u32 type;
        u8 plain;
    } cases[] = {{GC_NONZERO_WINDING, GOB_LEAF_RECT, GOB_PLAIN}, {GC_STROKED, GOB_LEAF_PATH, GOB_PLAIN},
                 {GC_WINDING_COUNTING, GOB_LEAF_RECT, GOB_PLAIN}};
    // One rectangle becomes a rectangle leaf when filled but stays a path when stroked, since the
    // outline covers a different area. The flags are the same in all three cases.
    for (auto &t : cases) {
        path *pa = rect_path(1, 2, 3, 4);
        gob_node *n = gob_draw_path(pa, flat(1, 0, 0), style(t.draw, 1), 1);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->type, t.type) << t.draw;
        EXPECT_EQ(n->kind_flags, GOB_PLAIN | GOB_OPAQUE | GOB_ANTIALIASED) << t.draw;
        if (t.type == GOB_LEAF_RECT) {
            EXPECT_EQ(n->geom.x0, 1);
            // The path starts at y = 2 and is 4 high, so its far edge is 6.
            EXPECT_EQ(n->geom.y1, 6);
        }
        gob_release(n);
    }
    // Two rectangles under winding counting: a path leaf without plain coverage.
    path *p1 = rect_path(0, 0, 1, 1), *p2 = rect_path(0, 0, 2, 2);
    path *two = path_concat(p1, p2);
    path_release(p1), path_release(p2);
    gob_node *n = gob_draw_path(two, flat(1, 0, 0, 0.5f), style(GC_WINDING_COUNTING, 1), 0);
    EXPECT_EQ(n->type, (u32)GOB_LEAF_PATH);
    // Each flag is missing for its own reason: the overlapping rectangles rule out plain coverage,
    // the opacity of 0.5 rules out opaque, and the last argument of 0 turns antialiasing off.
    EXPECT_EQ(n->kind_flags, 0);
    gob_release(n);
}

TEST_F(tree_test, edge_blend_paints_need_a_path)
{
    gc_colour_side c{};
    c.c[0].channels = c.c[1].channels = 3;
    gc_opacity_side o{};
    o.v[0] = o.v[1] = 1;
    paint *blend = paint_lookup(GC_EDGE_BLEND, &c, csc_render_space(), GC_FLAT, &o);
    i32 refs = blend->refcount;
    // Leaf constructors take over the reference they are given, so one is added for the call. The
    // unchanged count afterwards shows that a refusal drops it too.
    paint_retain(blend);
    EXPECT_EQ(gob_fill_paint(blend, 0), nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_EDGE_BLEND_FILL);
    EXPECT_EQ(blend->refcount, refs);
    err_clear();
    paint_retain(blend);
    // The same paint is accepted along a stroked path and yields an edge-fill leaf. That leaf owns
    // the reference added above and gives it back when it is released.
    gob_node *n = gob_draw_path(rect_path(0, 0, 1, 1), blend, style(GC_STROKED, 1), 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, (u32)GOB_LEAF_EDGE_FILL);
    gob_release(n);
    EXPECT_EQ(blend->refcount, refs);
    paint_release(blend);
}

TEST_F(tree_test, constructors_out_of_memory_drop_what_they_were_given)
{
    paint *p = flat(0, 1, 0);
    path *pa = rect_path(0, 0, 1, 1);
    line_style *ls = style(GC_STROKED, 2);
    i32 prefs = p->refcount, lrefs = ls->refcount;
    // These extra references are the ones the failing constructor must drop. The counts were read
    // before, so any that it keeps shows up as a difference.
    paint_retain(p), path_retain(pa), line_style_retain(ls);
    EXPECT_EQ(with_no_memory([&] { return gob_node_path(pa, p, ls, 1, 0); }), nullptr);
    EXPECT_EQ(err_code(), ERR_NO_MEMORY);
    EXPECT_EQ(p->refcount, prefs);
    EXPECT_EQ(ls->refcount, lrefs);
    EXPECT_EQ(pa->refcount, 1);
    err_clear();
    gob_node *a = rect(0, 0, 1, 1), *b = rect(0, 0, 1, 1);
    // This gives both operands a parent, so the next composite of the same pair has to allocate
    // copies of them.
    gob_node *c = gob_composite(a, GOB_OVER, b, csc_render_space());
    // Copying a node that already has a parent fails: the first operand is detached again.
    EXPECT_EQ(with_no_memory([&] { return gob_composite(a, GOB_OVER, b, csc_render_space()); }), nullptr);
    // The parent hold seen here belongs to the first composite, which is still alive. The failed
    // attempt must not clear it.
    EXPECT_EQ(a->holds, GOB_HOLD_HANDLE | GOB_HOLD_PARENT);
    err_clear();
    // Unheld operands are freed by a failing composite.
    gob_node *free_a = gob_node_rect(0, 0, 1, 1, flat(0, 0, 1), 0, 0);
    gob_node *free_b = gob_node_rect(0, 0, 1, 1, flat(0, 0, 1), 0, 0);
    // Makes the very next pool allocation fail. The two operands have no hold of their own, so
    // they are gone after the call and must not be used again.
    pool_fail_at(rip.pool, 1);
    EXPECT_EQ(gob_composite(free_a, GOB_XOR, free_b, csc_render_space()), nullptr);
    err_clear();
    gob_release(c), gob_release(a), gob_release(b);
    path_release(pa), paint_release(p), line_style_release(ls);
}

// Every allocation of a composite in another colour space fails in turn: the held operand keeps
// exactly its handle hold and nothing else stays alive.
TEST_F(tree_test, each_failing_allocation_of_a_composite_leaves_the_operand_as_it_was)
{
    gob_node *a = rect(0, 0, 1, 1);
    // The colour layer caches its converters: one composite first, so that only the tree's own
    // allocations remain to fail.
    gob_node *warm = gob_composite(a, GOB_R2_XORPEN, a, CSC_RGB);
    ASSERT_NE(warm, nullptr);
    gob_release(warm);
    gob_node *r = nullptr;
    // Each round lets one more allocation succeed before the failure. The first round in which the
    // composite succeeds means that n has passed the number of allocations it makes.
    for (int n = 1; n < 100 && !r; n++) {
        pool_fail_at(rip.pool, n);
        r = gob_composite(a, GOB_R2_XORPEN, a, CSC_RGB);
        // Read before the line below disarms the pool; afterwards a fired failure and an unused
        // one would look alike.
        bool fired = !pool_fail_armed(rip.pool);
        // A failure that has not fired would otherwise hit some unrelated later allocation, such
        // as one made while checking the result.
        pool_fail_at(rip.pool, 0);
        if (r) {
            EXPECT_FALSE(fired) << n << " " << err_code();
            break;
        }
        EXPECT_TRUE(fired);
        EXPECT_EQ(err_code(), ERR_NO_MEMORY) << n;
        err_clear();
        EXPECT_EQ(a->holds, GOB_HOLD_HANDLE) << n;
        // The one live node is the operand itself, so no converter, copy or half-built composite
        // is left from the failed round.
        EXPECT_EQ(gob_live_nodes(), live_at_start + 1) << n;
    }
    // Separates a loop that ended in success from one that ran out of its 99 rounds.
    ASSERT_NE(r, nullptr);
    // Each operand has its own converter into the caller's space, and one more converts the result
    // back. The second leaf is a copy, as one node cannot serve both slots.
    EXPECT_EQ(gob_shape(r), "cv(r2_xorpen(cv(L),cv(L)))");
    gob_release(a);
    gob_release(r);
}

// Walks are iterative: a chain far deeper than any call stack copies, bounds and frees.
TEST_F(tree_test, deep_chains_are_walked_without_recursion)
{
    const i32 depth = 200000;
    gob_node *t = rect(0, 0, 1, 1);
    for (i32 i = 1; i < depth; i++) {
        // Every new rectangle goes in the first slot and the tree so far in the second, so the
        // second-operand side grows by one level each round.
        gob_node *n = gob_composite(rect((f32)i, 0, (f32)i + 1, 1), GOB_OVER, t, csc_render_space());
        ASSERT_NE(n, nullptr);
        gob_unref_tree((gob_node *)n->a, GOB_HOLD_HANDLE, 1);  // the handles let go at once
        gob_release(t);
        t = n;
    }
    // A chain of depth leaves needs depth - 1 composites, which makes 399999 nodes for 200000
    // leaves.
    EXPECT_EQ(gob_live_nodes(), live_at_start + 2 * depth - 1);
    const box page = {0, 0, 1e9f, 10};
    gob_bounds(t, &page);
    // The last rectangle runs from x = 199999 to 200000, which a 32-bit float holds exactly, so an
    // exact comparison works.
    EXPECT_EQ(t->bounds.x1, (f32)depth);
    gob_node *copy = gob_copy(t);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(gob_live_nodes(), live_at_start + 2 * (2 * depth - 1));
    gob_unref_tree(copy, GOB_HOLD_PARENT, 1);
    // A render list holds the whole chain; the handle goes first, the render list last.
    for (gob_node *n = t; n; n = (gob_node *)n->b) {
        gob_set_flags(n, GOB_HOLD_RENDER);
        if (n->a) gob_set_flags((gob_node *)n->a, GOB_HOLD_RENDER);
    }
    gob_release(t);
    EXPECT_EQ(gob_live_nodes(), live_at_start + 2 * depth - 1);
    gob_unref_tree(t, GOB_HOLD_RENDER, 1);
}

// An image source and transformed-image contexts of the test's own.
struct test_source : image_source {
    image_description d;
    // The node the source hands out as its own drawing. When null, the source does not draw itself
    // and the image goes through a transformed context.
    gob_node *own;
};

struct test_context : gob_image_context {
    // Contexts currently in existence: raised by the maker and the copy callback, lowered by the
    // free callback.
    static int live;
};
int test_context::live;

const gob_image_context_ops context_ops = {
    [](const gob_image_context *) -> gob_image_context * {
        test_context::live++;
        return new test_context{{&context_ops}};
    },
    [](gob_image_context *c) {
        test_context::live--;
        // Deleted as the type it was allocated as, which is derived from the one the callback
        // receives.
        delete static_cast<test_context *>(c);
    },
};

const image_source_ops source_ops = {
    [](image_source *s, image_description *out) {
        *out = static_cast<test_source *>(s)->d;
        return 1;
    },
    nullptr, nullptr, image_no_properties, image_nothing, image_nothing, image_clone_count,
    [](image_source *) {}, nullptr,
    [](image_source *s, const f64 *, const box *, const void *, gob_node **out) {
        *out = static_cast<test_source *>(s)->own;
        return 1;
    },
};

TEST_F(tree_test, images_cover_the_box_of_their_corners)
{
    test_context::live = 0;
    gob_set_image_context_maker([](image_source *, const f64 *, const void *, const box *) -> gob_image_context * {
        test_context::live++;
        return new test_context{{&context_ops}};
    });
    // Maps (x, y) to (100 - 2y, 50 + 2x). The 10 × 20 mm image then covers x from 60 to 100 and y
    // from 50 to 70; turned by a quarter it is 20 × 10 mm and covers x from 80 to 100 and y from
    // 50 to 90.
    const f64 m[6] = {0, 2, -2, 0, 100, 50};  // a quarter turn, doubled, moved
    struct {
        u8 quarter, flags;
        box want;
        u8 opaque;
    } cases[] = {{0, 0, {60, 50, 100, 70}, GOB_OPAQUE}, {1, IMAGE_ALPHA, {80, 50, 100, 90}, 0}};
    for (auto &t : cases) {
        test_source src{};
        src.ops = &source_ops, src.refcount = 1;
        image_description_init(&src.d, 20, 80);
        src.d.pixels_per_mm_x = 2, src.d.pixels_per_mm_y = 4;  // 10 × 20 mm
        if (t.quarter) {  // the unit square's x axis maps to rows
            const f64 turned[6] = {0, 20, -80, 0, 80, 0};
            memcpy(src.d.matrix, turned, sizeof turned);
        }
        src.d.flags = t.flags;
        gob_node *n = gob_draw_image(&src, m, nullptr, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->type, (u32)GOB_LEAF_IMAGE);
        EXPECT_EQ(n->geom.x0, t.want.x0);
        EXPECT_EQ(n->geom.y0, t.want.y0);
        EXPECT_EQ(n->geom.x1, t.want.x1);
        EXPECT_EQ(n->geom.y1, t.want.y1);
        EXPECT_EQ(n->kind_flags & GOB_OPAQUE, t.opaque);
        gob_node *copy = gob_copy(n);  // the context is copied with the leaf
        // One context belongs to the leaf and one to its copy, so each is freed with its own node
        // and neither is shared.
        EXPECT_EQ(test_context::live, 2);
        gob_unref_tree(copy, GOB_HOLD_PARENT, 1);
        gob_release(n);
        EXPECT_EQ(test_context::live, 0);
    }
    // A source may draw itself; one without pixels or resolution is refused.
    test_source src{};
    src.ops = &source_ops, src.refcount = 1;
    src.own = rect(0, 0, 1, 1);
    // The source's own node is passed through unchanged, so the handle released next is the one
    // the test created.
    EXPECT_EQ(gob_draw_image(&src, m, nullptr, 0), src.own);
    gob_release(src.own);
    src.own = nullptr;
    // The description is still all zeros, and it is refused as a bad image even though a context
    // maker is still installed.
    EXPECT_EQ(gob_draw_image(&src, m, nullptr, 0), nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_BAD_IMAGE);
    err_clear();
    gob_set_image_context_maker(nullptr);
    // This description passes the check that failed above, so the missing context maker is now
    // what stops the call.
    image_description_init(&src.d, 1, 1);
    EXPECT_EQ(gob_draw_image(&src, m, nullptr, 0), nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_NO_RENDERER);
    err_clear();
}

// ---- bounds ----

TEST_F(tree_test, stroke_extent_by_join_cap_and_matrix)
{
    // The expected extent is half the width, here 1, times the largest of 1, the miter limit for
    // join 1 and √2 for cap 2, then times the larger singular value of the line matrix. The fourth
    // row gives max(1, 1.2, √2) = √2, and the eighth gives 1 × 3 = 3.
    struct {
        i32 join, cap;
        f32 miter;
        f64 a, b, c, d;
        f64 want;  // width 2
    } cases[] = {
        {0, 0, 10, 1, 0, 0, 1, 1.0},                   // round: half the width
        {2, 2, 10, 1, 0, 0, 1, std::sqrt(2.0)},        // projected caps: √2/2 of it
        {1, 0, 4, 1, 0, 0, 1, 4.0},                    // miter: miter limit / 2
        {1, 2, 1.2f, 1, 0, 0, 1, std::sqrt(2.0)},      // miter below √2 with projected caps
        {1, 0, 1.5f, 1, 0, 0, 1, 1.5},                 // miter limit / 2 above half the width
        {1, 0, 0.5f, 1, 0, 0, 1, 1.0},                 // never less than half the width
        {1, 1, 0, 1, 0, 0, 1, 1.0},
        {0, 0, 10, 3, 0, 0, 0.5, 3.0},                 // σ is the larger scale
        {0, 1, 10, 0, 2, -2, 0, 2.0},                  // a rotation by 90° scaled by 2
        {0, 0, 10, 1, 1, 0, 1, (1 + std::sqrt(5.0)) / 2},  // shear: golden-ratio singular value
    };
    for (auto &t : cases) {
        line_style *ls = style(GC_STROKED, 2, t.join, t.cap, t.miter, t.a, t.b, t.c, t.d);
        EXPECT_NEAR(gob_stroke_extent(ls), t.want, 1e-6) << t.join << " " << t.cap << " " << t.a;
        line_style_release(ls);
    }
}

static bool same(const bounds &b, i32 empty, f32 x0, f32 y0, f32 x1, f32 y1)
{
    // The coordinates of an empty box carry no meaning, so once either side is empty only the
    // flags are compared.
    if (b.empty || empty) return b.empty == empty;
    return b.x0 == x0 && b.y0 == y0 && b.x1 == x1 && b.y1 == y1;
}

TEST_F(tree_test, bounds_of_leaves_and_operators)
{
    const box page = {0, 0, 100, 100};
    const i32 render = csc_render_space();
    struct c {
        const char *what;
        gob_node *tree;
        i32 empty;
        f32 x0, y0, x1, y1;
    };
    // IN and RIN intersect the operand boxes, OUT and RATOP keep the first, ATOP and ROUT keep the
    // second, and the other operators here take the union. For 10..50 and 30..80 that gives
    // 30..50, 10..50, 30..80 and 10..80 in turn. The result is always cut to the page.
    std::vector<c> cases = {
        {"rect", rect(10, 10, 20, 30), 0, 10, 10, 20, 30},
        {"rect clipped", rect(-5, 90, 20, 130), 0, 0, 90, 20, 100},
        {"rect outside", rect(110, 0, 120, 10), 1, 0, 0, 0, 0},
        {"transparent rect", rect(10, 10, 20, 20, flat(1, 1, 1, 0)), 1, 0, 0, 0, 0},
        {"paint", gob_node_paint(flat(1, 0, 0), 1, 0), 0, 0, 0, 100, 100},
        {"transparent paint", gob_node_paint(flat(1, 0, 0, 0), 1, 0), 1, 0, 0, 0, 0},
        {"over", gob_composite(rect(10, 10, 20, 20), GOB_OVER, rect(50, 60, 70, 80), render), 0, 10, 10, 70, 80},
        {"xor", gob_composite(rect(10, 10, 20, 20), GOB_XOR, rect(50, 60, 70, 80), render), 0, 10, 10, 70, 80},
        {"r2_xorpen", gob_composite(rect(10, 10, 20, 20), GOB_R2_XORPEN, rect(5, 5, 6, 6), render), 0, 5, 5, 20, 20},
        {"in", gob_composite(rect(10, 10, 50, 50), GOB_IN, rect(30, 30, 80, 80), render), 0, 30, 30, 50, 50},
        {"in, disjoint", gob_composite(rect(10, 10, 20, 20), GOB_IN, rect(30, 30, 80, 80), render), 1, 0, 0, 0, 0},
        {"out", gob_composite(rect(10, 10, 50, 50), GOB_OUT, rect(30, 30, 80, 80), render), 0, 10, 10, 50, 50},
        {"atop", gob_composite(rect(10, 10, 50, 50), GOB_ATOP, rect(30, 30, 80, 80), render), 0, 30, 30, 80, 80},
        {"ratop", gob_composite(rect(10, 10, 50, 50), GOB_RATOP, rect(30, 30, 80, 80), render), 0, 10, 10, 50, 50},
        {"rin", gob_composite(rect(10, 10, 50, 50), GOB_RIN, rect(30, 30, 80, 80), render), 0, 30, 30, 50, 50},
        {"rout", gob_composite(rect(10, 10, 50, 50), GOB_ROUT, rect(30, 30, 80, 80), render), 0, 30, 30, 80, 80},
        {"over of paint", gob_composite(rect(10, 10, 50, 50), GOB_OVER, gob_node_paint(flat(0, 0, 0), 1, 0), render), 0, 0, 0, 100, 100},
    };
    for (auto &t : cases) {
        ASSERT_NE(t.tree, nullptr) << t.what;
        gob_bounds(t.tree, &page);
        EXPECT_TRUE(same(t.tree->bounds, t.empty, t.x0, t.y0, t.x1, t.y1))
            << t.what << ": " << t.tree->bounds.empty << " " << t.tree->bounds.x0 << " "
            << t.tree->bounds.y0 << " " << t.tree->bounds.x1 << " " << t.tree->bounds.y1;
        // Operands made inside the expression are held only by the composite.
        if (t.tree->node_class == GOB_COMPOSITE) {
            gob_unref_tree((gob_node *)t.tree->a, GOB_HOLD_HANDLE, 1);
            gob_unref_tree((gob_node *)t.tree->b, GOB_HOLD_HANDLE, 1);
        }
        gob_release(t.tree);
    }
}

// Operators that work in the caller's space sit between converters; the converters the library
// inserts pass their operand's coverage through.
TEST_F(tree_test, bounds_through_the_converters_of_another_space)
{
    const box page = {0, 0, 100, 100};
    struct {
        // The first box lies inside the second, so the union is 5..30 and the intersection 10..20.
        // A converter that widened its operand to the whole page would fail all three rows.
        i32 code;
        f32 x0, y0, x1, y1;
    } cases[] = {{GOB_R2_XORPEN, 5, 5, 30, 30}, {GOB_PLUSC, 5, 5, 30, 30}, {GOB_IN, 10, 10, 20, 20}};
    for (auto &t : cases) {
        gob_node *a = rect(10, 10, 20, 20), *b = rect(5, 5, 30, 30);
        gob_node *c = gob_composite(a, t.code, b, CSC_RGB);
        ASSERT_NE(c, nullptr);
        gob_bounds(c, &page);
        EXPECT_TRUE(same(c->bounds, 0, t.x0, t.y0, t.x1, t.y1))
            << t.code << ": " << c->bounds.empty << " " << c->bounds.x0 << " " << c->bounds.y0
            << " " << c->bounds.x1 << " " << c->bounds.y1;
        gob_release(a), gob_release(b), gob_release(c);
    }
}

TEST_F(tree_test, in_with_an_empty_first_operand_does_not_visit_the_second)
{
    const box page = {0, 0, 100, 100};
    // The zero opacity makes the first operand's bounds empty, which settles the intersection
    // without the second.
    gob_node *a = rect(10, 10, 20, 20, flat(0, 0, 0, 0)), *b = rect(0, 0, 5, 5);
    gob_node *c = gob_composite(a, GOB_IN, b, csc_render_space());
    b->bounds = bounds{0, -7, -7, -7, -7};  // a mark the walk would overwrite
    gob_bounds(c, &page);
    EXPECT_EQ(c->bounds.empty, 1);
    // A visit would have replaced the mark with the rectangle's true left edge, 0.
    EXPECT_EQ(b->bounds.x0, -7);
    gob_release(a), gob_release(b), gob_release(c);
}

TEST_F(tree_test, bounds_of_paths_and_texts_inside_an_unbounded_region)
{
    // With no real clip, the boxes below come from the geometry and the line width alone.
    const box all = {-BOX_UNBOUNDED, -BOX_UNBOUNDED, BOX_UNBOUNDED, BOX_UNBOUNDED};
    path *p1 = rect_path(0, 0, 10, 10), *p2 = rect_path(20, 30, 5, 5);
    path *two = path_concat(p1, p2);
    path_release(p1), path_release(p2);
    gob_node *filled = gob_node_path(two, flat(0, 0, 0), style(GC_NONZERO_WINDING, 4), 1, 0);
    // The filled leaf took over the first reference, so the stroked leaf needs another of its own.
    path_retain(two);
    gob_node *stroked = gob_node_path(two, flat(0, 0, 0), style(GC_STROKED, 4), 1, 0);
    gob_bounds(filled, &all);
    EXPECT_TRUE(same(filled->bounds, 0, 0, 0, 25, 35));
    gob_bounds(stroked, &all);
    // A width of 4 adds 2 on every side of the filled box: 0..25 becomes -2..27 and 0..35 becomes
    // -2..37.
    EXPECT_TRUE(same(stroked->bounds, 0, -2, -2, 27, 37));
    // A line stroked with miter joins under a miter limit of 0 still covers half its width.
    gob_node *line = gob_node_path(rect_path(0, 50, 10, 0), flat(0, 0, 0), style(GC_STROKED, 4, 1, 0, 0), 1, 0);
    gob_bounds(line, &all);
    EXPECT_TRUE(same(line->bounds, 0, -2, 48, 12, 52))
        << line->bounds.empty << " " << line->bounds.y0 << " " << line->bounds.y1;
    gob_release(line);
    gob_node *paint_leaf = gob_node_paint(flat(0, 0, 0), 1, 0);
    gob_bounds(paint_leaf, &all);
    EXPECT_TRUE(same(paint_leaf->bounds, 0, -BOX_UNBOUNDED, -BOX_UNBOUNDED, BOX_UNBOUNDED, BOX_UNBOUNDED));
    text_object *t = text_new(2);
    // The entries are given with the lower box first, tops at 40 and then 2, so the check on the
    // first entry fails unless the leaf reorders them.
    const f32 g1[4] = {5, 40, 9, 50}, g2[4] = {1, 2, 3, 4};
    text_set_entry(t, 0, nullptr, 5, 50, g1);
    text_set_entry(t, 1, nullptr, 1, 4, g2);
    gob_node *text = gob_node_text(t, flat(0, 0, 0), nullptr, 1, 0);
    EXPECT_EQ(((text_object *)text->c.p)->entries[0].y0, 2);  // sorted by the top edge
    const box clip = {0, 0, 100, 45};
    gob_bounds(text, &clip);
    // The union of the glyph boxes is x from 1 to 9 and y from 2 to 50; the clip cuts the bottom
    // to 45.
    EXPECT_TRUE(same(text->bounds, 0, 1, 2, 9, 45));
    EXPECT_EQ(text->kind_flags & GOB_PLAIN, 0);  // two glyphs may overlap
    gob_release(filled), gob_release(stroked), gob_release(paint_leaf), gob_release(text);
}

TEST_F(tree_test, stroked_text_leaf_widens_a_copy_of_the_glyph_boxes)
{
    text_object *t = text_new(1);
    const f32 g[4] = {10, 10, 20, 20};
    text_set_entry(t, 0, nullptr, 10, 20, g);
    // The leaf takes over one reference and the test keeps the other, so the original can still be
    // inspected after the call.
    text_retain(t);
    gob_node *n = gob_node_text(t, flat(0, 0, 0), style(GC_STROKED, 2), 1, 0);
    ASSERT_NE(n, nullptr);
    const text_object *w = (const text_object *)n->c.p;
    EXPECT_NE(w, t);
    // Half the stroke width of 2 moves each edge out by 1, so 10..20 becomes 9..21. The caller's
    // object must keep its boxes, since others may share it.
    EXPECT_EQ(w->entries[0].x0, 9);
    EXPECT_EQ(w->entries[0].y1, 21);
    EXPECT_EQ(t->entries[0].x0, 10);
    // The count is back to 1 while the leaf is still alive: the leaf holds its widened copy and
    // has dropped the reference to the original.
    EXPECT_EQ(t->refcount, 1);
    EXPECT_TRUE(n->kind_flags & GOB_PLAIN);  // one glyph, stroked
    gob_release(n);
    text_release(t);
}

}  // namespace
