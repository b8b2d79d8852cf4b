// The path builder, derived paths and path queries.
#include <cfloat>
#include <cmath>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/path.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/pf_test.h"

namespace {

struct pt {
    float x, y;
};

// A builder that frees itself and whatever paths the test took.
class Path : public pf_lib_test {
protected:
    path_builder *b = nullptr;
    std::vector<path *> taken;
    void SetUp() override
    {
        pf_lib_test::SetUp();
        b = path_create();
        ASSERT_NE(b, nullptr);
    }
    void TearDown() override
    {
        for (path *p : taken)
            path_release(p);
        path_builder_free(b);
        pf_lib_test::TearDown();
    }
    path *take()
    {
        path *p = path_take(b);
        taken.push_back(p);
        return p;
    }
    path *keep(path *p)
    {
        taken.push_back(p);
        return p;
    }
};

std::vector<pt> points_of(const path_component *c)
{
    std::vector<pt> v;
    for (int i = 0; i < c->point_count; i++)
        v.push_back({c->points[2 * i], c->points[2 * i + 1]});
    return v;
}

std::vector<int> kinds_of(const path_component *c) { return std::vector<int>(c->kinds, c->kinds + c->kind_count); }

void expect_points(const path_component *c, std::vector<pt> want)
{
    auto got = points_of(c);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].x, want[i].x) << "point " << i;
        EXPECT_EQ(got[i].y, want[i].y) << "point " << i;
    }
}

// The box recomputed here from the stored points.
void expect_exact_box(const path_component *c)
{
    float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
    for (auto p : points_of(c))
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    EXPECT_EQ(c->box.x0, x0);
    EXPECT_EQ(c->box.y0, y0);
    EXPECT_EQ(c->box.x1, x1);
    EXPECT_EQ(c->box.y1, y1);
}

TEST_F(Path, ComponentsSegmentsMarksAndBoxes)
{
    // A lone point.
    path_moveto(b, 5, 6);
    path_end_subpath(b, 1);
    // An open triangle: the builder closes it.
    path_moveto(b, 0, 0);
    path_lineto(b, 10, 0);
    path_lineto(b, 10, 10);
    path_end_subpath(b, 1);
    // A square closed by the caller: no line added.
    path_moveto(b, 0, 0);
    path_lineto(b, 4, 0);
    path_lineto(b, 4, 4);
    path_lineto(b, 0, 4);
    path_lineto(b, 0, 0);
    path_end_subpath(b, 0);
    // A curve whose controls reach outside the end points, and a degenerate curve.
    path_moveto(b, 0, 0);
    path_curveto(b, -3, 8, 13, 9, 10, 0);
    path_curveto(b, 10, 0, 20, 5, 20, 5);
    path_end_subpath(b, 0);
    path *p = take();
    ASSERT_EQ(p->count, 4);

    const path_component *c = p->components[0];
    EXPECT_EQ(c->point_count, 1);
    EXPECT_EQ(c->kind_count, 0);
    EXPECT_EQ(c->closing_line_added, 0);

    c = p->components[1];
    expect_points(c, {{0, 0}, {10, 0}, {10, 10}, {0, 0}});
    EXPECT_EQ(kinds_of(c), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(c->mark, 1);
    EXPECT_EQ(c->closing_line_added, 1);

    c = p->components[2];
    EXPECT_EQ(c->point_count, 5);
    EXPECT_EQ(c->kind_count, 4);
    EXPECT_EQ(c->mark, 0);
    EXPECT_EQ(c->closing_line_added, 0);

    c = p->components[3];
    expect_points(c, {{0, 0}, {-3, 8}, {13, 9}, {10, 0}, {20, 5}, {0, 0}});
    EXPECT_EQ(kinds_of(c), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(c->closing_line_added, 1);

    for (int i = 0; i < p->count; i++) {
        EXPECT_EQ(p->components[i]->refcount, 1);
        expect_exact_box(p->components[i]);
    }
    path_box box;
    EXPECT_EQ(path_bbox(p, &box), 4);
    EXPECT_EQ(box.x0, -3);
    EXPECT_EQ(box.y0, 0);
    EXPECT_EQ(box.x1, 20);
    EXPECT_EQ(box.y1, 10);
    EXPECT_EQ(path_size(p), 8u + 4 * 4 + (32 + 0 + 8) + (32 + 3 + 32) + (32 + 4 + 40) + (32 + 3 + 48));
}

TEST_F(Path, MoveEndsAnOpenSubpathAndTakeKeepsTheUnfinishedOne)
{
    path_moveto(b, 1, 1);
    path_lineto(b, 2, 1);
    path_moveto(b, 7, 7);  // ends the first as left open
    path_lineto(b, 8, 8);
    path *p = take();
    ASSERT_EQ(p->count, 1);
    EXPECT_EQ(p->components[0]->mark, 1);
    EXPECT_EQ(p->components[0]->point_count, 3);
    EXPECT_TRUE(path_builder_open(b));
    path_end_subpath(b, 0);
    path *q = take();
    ASSERT_EQ(q->count, 1);
    expect_points(q->components[0], {{7, 7}, {8, 8}, {7, 7}});

    path *empty = take();
    EXPECT_EQ(empty->count, 0);
    path_box box;
    EXPECT_EQ(path_bbox(empty, &box), 0);
    EXPECT_EQ(box.x0, 3.4028235e38f);
    EXPECT_EQ(box.x1, -3.4028235e38f);
}

TEST_F(Path, AFailedAppendLeavesTheBuilderAsItWas)
{
    path_moveto(b, 0, 0);
    for (int i = 1; i < b->points.capacity; i++)
        ASSERT_EQ(path_lineto(b, (float)i, 1), 1);
    int points = b->points.len, kinds = b->kinds.len;
    path_box box = b->box;
    pool *kept = rip.pool;
    rip.pool = nullptr;  // every allocation fails
    EXPECT_EQ(path_lineto(b, 100, 100), 0);
    EXPECT_EQ(path_curveto(b, 1, 2, 3, 4, 100, 100), 0);
    EXPECT_EQ(path_end_subpath(b, 1), 0);
    rip.pool = kept;
    EXPECT_EQ(err_code(), ERR_NO_MEMORY);
    EXPECT_EQ(b->points.len, points);
    EXPECT_EQ(b->kinds.len, kinds);
    EXPECT_EQ(b->box.x1, box.x1);
    EXPECT_EQ(b->box.y1, box.y1);
    EXPECT_EQ(b->finished.len, 0);
    EXPECT_EQ(path_end_subpath(b, 1), 1);
    EXPECT_EQ(take()->components[0]->point_count, points + 1);
}

TEST_F(Path, ReverseKeepsTheAddedClosingLineLast)
{
    path_moveto(b, 0, 0);
    path_lineto(b, 10, 0);
    path_lineto(b, 10, 10);
    path_end_subpath(b, 1);
    path_moveto(b, 0, 0);
    path_curveto(b, 1, 2, 3, 4, 5, 0);
    path_lineto(b, 0, 0);
    path_end_subpath(b, 0);
    path *p = take();
    path *r = keep(path_reverse(p));
    ASSERT_NE(r, nullptr);
    expect_points(r->components[0], {{10, 10}, {10, 0}, {0, 0}, {10, 10}});
    EXPECT_EQ(r->components[0]->closing_line_added, 1);
    expect_points(r->components[1], {{0, 0}, {5, 0}, {3, 4}, {1, 2}, {0, 0}});
    EXPECT_EQ(kinds_of(r->components[1]), (std::vector<int>{0, 1}));

    // Reversing twice gives the original back.
    path *rr = keep(path_reverse(r));
    for (int i = 0; i < 2; i++) {
        auto a = points_of(p->components[i]), c = points_of(rr->components[i]);
        ASSERT_EQ(a.size(), c.size());
        for (size_t k = 0; k < a.size(); k++)
            EXPECT_TRUE(a[k].x == c[k].x && a[k].y == c[k].y);
        EXPECT_EQ(kinds_of(p->components[i]), kinds_of(rr->components[i]));
    }
}

TEST_F(Path, ConcatSharesAndMappedCopiesRecomputeBoxes)
{
    path_moveto(b, 1, 2);
    path_lineto(b, 3, 5);
    path_end_subpath(b, 1);
    path *p = take();
    path *pp = keep(path_concat(p, p));
    ASSERT_EQ(pp->count, 2);
    EXPECT_EQ(pp->components[0], p->components[0]);
    EXPECT_EQ(p->components[0]->refcount, 3);

    path *t = keep(path_translate(p, 10, -1));
    expect_points(t->components[0], {{11, 1}, {13, 4}, {11, 1}});
    expect_exact_box(t->components[0]);

    const double m[6] = {0, 2, -1, 0, 100, 50};  // rotation with scale and a shift
    path *a = keep(path_map_affine(p, m));
    // (x, y) -> (x·0 + y·−1 + 100, x·2 + y·0 + 50)
    expect_points(a->components[0], {{98, 52}, {95, 56}, {98, 52}});
    expect_exact_box(a->components[0]);
    path *a2 = keep(path_map_2x2(p, 0, 2, -1, 0));
    expect_points(a2->components[0], {{-2, 2}, {-5, 6}, {-2, 2}});
}

// A path packed with its components in one block: the components lie as path_new_packed lays
// them out, are shared and derived like any others, and outlive the path while held elsewhere (the
// block is freed by the last release, in whatever order they come).
TEST_F(Path, PackedComponentsLiveWhileAnyoneHoldsThem)
{
    const path_part_size sizes[] = {{3, 2}, {1, 0}, {5, 4}};
    for (int order = 0; order < 3; order++) {
        SCOPED_TRACE(order);
        path *p = path_new_packed(3, sizes);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->count, 3);
        f32 *run = p->components[0]->points;
        u8 *kinds = p->components[0]->kinds;
        for (int i = 0, at = 0, k = 0; i < 3; i++) {
            path_component *c = p->components[i];
            EXPECT_EQ(c->refcount, 1);
            EXPECT_EQ(c->point_count, sizes[i].points);
            EXPECT_EQ(c->kind_count, sizes[i].kinds);
            EXPECT_EQ(c->points, run + 2 * at);
            EXPECT_EQ(c->kinds, kinds + k);
            for (int j = 0; j < c->point_count; j++)
                c->points[2 * j] = (f32)(10 * i + j), c->points[2 * j + 1] = (f32)-j;
            for (int j = 0; j < c->kind_count; j++)
                c->kinds[j] = PATH_LINE;
            c->box = {(f32)(10 * i), (f32)(1 - c->point_count), (f32)(10 * i + c->point_count - 1), 0};
            at += sizes[i].points, k += sizes[i].kinds;
        }
        path_moveto(b, 1, 2);
        path_lineto(b, 3, 5);
        path_end_subpath(b, 1);
        path *own = path_take(b);
        path *both = path_concat(p, own);
        path *moved = path_translate(p, 1, 1);
        ASSERT_TRUE(both && moved);
        EXPECT_EQ(both->components[2], p->components[2]);
        EXPECT_EQ(p->components[2]->refcount, 2);
        expect_points(moved->components[2], {{21, 1}, {22, 0}, {23, -1}, {24, -2}, {25, -3}});
        path_component *held = p->components[1];
        path_component_retain(held);
        path_release(own);
        path_release(moved);
        // The three holders let go in turn; what is left is read after each.
        path *first = order == 0 ? p : both, *second = order == 0 ? both : p;
        if (order == 2)
            path_component_release(held), held = nullptr;
        path_release(first);
        expect_points(second->components[2], {{20, 0}, {21, -1}, {22, -2}, {23, -3}, {24, -4}});
        if (held)
            expect_points(held, {{10, 0}});
        path_release(second);
        if (held) {
            EXPECT_EQ(held->refcount, 1);
            expect_points(held, {{10, 0}});
            path_component_release(held);
        }
    }
    // Counts and sizes a block cannot hold are refused.
    const path_part_size bad[] = {{-1, 0}};
    EXPECT_EQ(path_new_packed(0, sizes), nullptr);
    EXPECT_EQ(path_new_packed(0x10000, sizes), nullptr);
    EXPECT_EQ(path_new_packed(1, bad), nullptr);
    err_clear();
}

TEST_F(Path, IsRectAcceptsAxisAlignedRectanglesOnly)
{
    struct {
        std::vector<pt> corners;  // four corners in drawing order; the builder closes
        bool rect;
    } cases[] = {
        {{{0, 0}, {0, 5}, {8, 5}, {8, 0}}, true},    // vertical first, anticlockwise on screen
        {{{0, 0}, {8, 0}, {8, 5}, {0, 5}}, true},    // horizontal first
        {{{8, 5}, {8, 0}, {0, 0}, {0, 5}}, true},
        {{{8, 5}, {0, 5}, {0, 0}, {8, 0}}, true},
        {{{0, 5}, {0, 0}, {8, 0}, {8, 5}}, true},
        {{{0, 5}, {8, 5}, {8, 0}, {0, 0}}, true},
        {{{0, 0}, {0.05f, 5}, {8, 5.08f}, {8, 0}}, true},  // within 0.1
        {{{4, 0}, {8, 4}, {4, 8}, {0, 4}}, false},   // a rotated square
        {{{0, 0}, {0, 5}, {8, 5.5f}, {8, 0}}, false},
    };
    for (const auto &c : cases) {
        path_moveto(b, c.corners[0].x, c.corners[0].y);
        for (int i = 1; i < 4; i++)
            path_lineto(b, c.corners[i].x, c.corners[i].y);
        path_end_subpath(b, 0);
        path *p = take();
        float x0, y0, x1, y1;
        ASSERT_EQ(path_is_rect(p, &x0, &y0, &x1, &y1), c.rect);
        if (c.rect) {
            EXPECT_NEAR(x0, 0, 0.1);
            EXPECT_NEAR(x1, 8, 0.1);
            EXPECT_NEAR(y0, 0, 0.1);
            EXPECT_NEAR(y1, 5, 0.1);
        }
    }
}

} // namespace
