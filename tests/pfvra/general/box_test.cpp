/*
 * Checks the box arithmetic: intersecting, growing, overlap and union of plain boxes, then the
 * same ideas for bounds, which carry an empty flag in front of their sides. Intersections change
 * their first argument in place and answer a set of flags, with 0 for an empty result. The bounds
 * tests carry one value through several calls, so the order of those steps matters.
 */
#include "pfvra/general/box.h"
#include "tests/support/pf_test.h"

namespace {

bool same(const box &a, const box &b) { return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1; }

// Flag 16 marks a non-empty result; 1, 2, 4 and 8 say that x0, x1, y1 and y0 of the first box were
// kept, and 32 and 64 appear only where it was strictly inside. An empty result still has its
// sides written, as in {5, 5, 1, 1}.
TEST(Box, IntersectFlagsTable)
{
    struct {
        box a, b, want;
        int flags;
    } cases[] = {
        {{0, 0, 10, 10}, {5, 5, 20, 20}, {5, 5, 10, 10}, 16 | 2 | 64 | 4},
        {{5, 5, 20, 20}, {0, 0, 10, 10}, {5, 5, 10, 10}, 16 | 1 | 32 | 8},
        {{0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}, 16 | 1 | 2 | 4 | 8},   // equal sides: kept, not strictly
        {{2, 2, 8, 8}, {0, 0, 10, 10}, {2, 2, 8, 8}, 16 | 1 | 32 | 2 | 64 | 4 | 8},
        {{0, 0, 10, 10}, {2, 2, 8, 8}, {2, 2, 8, 8}, 16},
        {{0, 0, 1, 1}, {1, 0, 2, 1}, {1, 0, 1, 1}, 0},                          // touching: empty
        {{0, 0, 1, 1}, {5, 5, 6, 6}, {5, 5, 1, 1}, 0},
        {{-BOX_UNBOUNDED, -BOX_UNBOUNDED, BOX_UNBOUNDED, BOX_UNBOUNDED}, {1, 2, 3, 4}, {1, 2, 3, 4}, 16},
    };
    for (auto &c : cases) {
        box r = c.a;
        EXPECT_EQ(box_intersect(&r, &c.b), c.flags) << c.a.x0 << "," << c.b.x0;
        EXPECT_TRUE(same(r, c.want)) << c.a.x0 << "," << c.b.x0;
    }
}

TEST(Box, GrowAndOverlap)
{
    box b = {0, 0, 1, 1};
    box_add_point(&b, -2, 3);
    EXPECT_TRUE(same(b, {-2, 0, 1, 3}));
    box o = {5, -1, 6, 0};
    box_union(&b, &o);
    EXPECT_TRUE(same(b, {-2, -1, 6, 3}));

    box a1 = {0, 0, 1, 1}, a2 = {1, 0, 2, 1}, a3 = {0.5f, 0.5f, 3, 3};
    // Boxes that share only the edge x = 1 do not overlap, and a null box overlaps nothing.
    EXPECT_FALSE(gen_box_overlap(&a1, &a2));
    EXPECT_TRUE(gen_box_overlap(&a1, &a3));
    EXPECT_TRUE(gen_box_overlap(&a3, &a1));
    EXPECT_FALSE(gen_box_overlap(&a1, nullptr));
    EXPECT_FALSE(gen_box_overlap(nullptr, &a1));

    box out;
    // A null box counts as absent: with one the other is copied, and with two there is no result
    // to point to.
    EXPECT_EQ(gen_box_union(&out, nullptr, nullptr), nullptr);
    EXPECT_EQ(gen_box_union(&out, &a1, nullptr), &out);
    EXPECT_TRUE(same(out, a1));
    gen_box_union(&out, nullptr, &a2);
    EXPECT_TRUE(same(out, a2));
    gen_box_union(&out, &a1, &a3);
    EXPECT_TRUE(same(out, {0, 0, 3, 3}));
}

TEST(Bounds, EmptyFlagRules)
{
    box b1 = {0, 0, 10, 10}, b2 = {5, 5, 20, 20}, far = {50, 50, 60, 60};
    bounds e = {1, 7, 7, 7, 7};
    bbox_add_box(&e, &b1);   // empty becomes the box
    EXPECT_EQ(e.empty, 0);
    EXPECT_EQ(e.x1, 10);
    bbox_add_box(&e, &b2);
    EXPECT_EQ(e.x1, 20);
    EXPECT_EQ(bbox_clip_box(&e, &b1), 16 | 1 | 8);   // x1 and y1 come from b1
    EXPECT_EQ(bbox_clip_box(&e, &far), 0);
    EXPECT_EQ(e.empty, 1);
    EXPECT_EQ(bbox_clip_box(&e, &b1), 0);   // stays empty
    EXPECT_EQ(e.empty, 1);

    // The zeros in an empty bounds must not count as a point: had they been merged, x0 would end
    // as 0 and not 1.
    bounds a = {1, 0, 0, 0, 0}, full = {0, 1, 2, 3, 4}, none = {1, 0, 0, 0, 0};
    bbox_add_bbox(&a, &full);
    EXPECT_EQ(a.empty, 0);
    EXPECT_EQ(a.y1, 4);
    bbox_add_bbox(&a, &none);   // an empty other changes nothing
    EXPECT_EQ(a.empty, 0);
    EXPECT_EQ(a.x0, 1);
    bounds c = full;
    bounds inner = {0, 2, 2, 3, 3};
    // The result is {2, 2, 3, 3}: y0 and x1 are equal on both sides and count as kept, giving 8
    // and 2.
    EXPECT_EQ(bbox_clip_bbox(&c, &inner), 16 | 2 | 8);
    EXPECT_EQ(c.x0, 2);
    EXPECT_EQ(bbox_clip_bbox(&c, &none), 0);
    EXPECT_EQ(c.empty, 1);
    bounds d = none;
    bbox_add_bbox(&d, &none);
    EXPECT_EQ(d.empty, 1);
}

} // namespace
