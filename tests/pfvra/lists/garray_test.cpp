/*
 * Checks the growable array's sizes, contents and refusals, and the clearing of a list node's
 * links. The caller passes the element size on each call and reads elements by casting buf, so
 * both must agree on the type.
 */
#include "pfvra/general/err.h"
#include "pfvra/lists/lst.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/pf_test.h"

#include <cstring>

namespace {

struct pair32 {
    i32 a, b;
};

TEST_F(pf_lib_test, GarrayGrowsKeepsAndResets)
{
    garray g;
    ASSERT_TRUE(garray_init(&g, sizeof(pair32), 4));
    EXPECT_EQ(g.len, 0);
    EXPECT_EQ(g.capacity, 4);
    // The caller stores the elements and raises len itself; here len reaches the capacity of 4
    // exactly.
    for (int i = 0; i < 4; i++)
        ((pair32 *)g.buf)[g.len++] = {i, -i};
    ASSERT_NE(garray_resize(&g, sizeof(pair32), 1000), nullptr);   // doubling past the pool's small blocks
    EXPECT_EQ(g.len, 4);
    EXPECT_EQ(g.capacity, 1000);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(((pair32 *)g.buf)[i].b, -i);
    ((pair32 *)g.buf)[999] = {1, 2};
    ASSERT_NE(garray_resize(&g, sizeof(pair32), 4), nullptr);       // smaller: len kept
    EXPECT_EQ(g.len, 4);
    EXPECT_EQ(((pair32 *)g.buf)[3].a, 3);
    ASSERT_NE(garray_reset(&g, sizeof(pair32), 2, 16), nullptr);
    EXPECT_EQ(g.len, 2);
    EXPECT_EQ(g.capacity, 16);
    // A capacity of 0 still returns a block, so a null result can mean failure.
    ASSERT_NE(garray_resize(&g, sizeof(pair32), 0), nullptr);       // empty, but still a block
    garray_free(&g);
    EXPECT_EQ(g.buf, nullptr);
    EXPECT_FALSE(err_pending());
}

TEST_F(pf_lib_test, GarrayRefusesSizesBeyondThirtyTwoBits)
{
    garray g;
    ASSERT_TRUE(garray_init(&g, 8, 2));
    ((i64 *)g.buf)[1] = 42;
    void *buf = g.buf;
    // The first two products are both 2^32, which would wrap to 0 in 32 bits; the third capacity
    // is negative.
    struct {
        u32 elem;
        i32 cap;
    } bad[] = {{8, 0x20000000}, {0x10000, 0x10000}, {8, -1}};
    for (auto c : bad) {
        err_clear();
        EXPECT_EQ(garray_resize(&g, c.elem, c.cap), nullptr);
        EXPECT_EQ(err_code(), ERR_NO_MEMORY);
        EXPECT_EQ(garray_reset(&g, c.elem, 0, c.cap), nullptr);
        // The sevens are markers: a refused init must leave len as it was.
        garray h = {7, 7, nullptr};
        EXPECT_FALSE(garray_init(&h, c.elem, c.cap));
        EXPECT_EQ(h.len, 7);
    }
    err_clear();
    EXPECT_EQ(garray_reset(&g, 8, 5, 4), nullptr);   // len past capacity
    EXPECT_EQ(g.buf, buf);                           // unchanged after every failure
    EXPECT_EQ(g.capacity, 2);
    EXPECT_EQ(((i64 *)g.buf)[1], 42);
    garray_free(&g);
}

TEST(Lists, InnodeClearsLinks)
{
    // The node starts linked to itself, so null links afterwards can only come from the call.
    lst_node n = {&n, &n};
    EXPECT_EQ(lst_innode(&n), &n);
    EXPECT_EQ(n.prev, nullptr);
    EXPECT_EQ(n.next, nullptr);
}

} // namespace
