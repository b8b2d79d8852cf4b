// Ternary raster operations: every tree evaluated on all eight combinations of pattern, source
// and destination bits against its index, with reference and live-node audits.
#include "pfvra/gob/rop3.h"
#include "tests/pfvra/gob/gob_fixture.h"

namespace {

struct rop3_fixture : gob_test {
    paint *ps = nullptr, *pp = nullptr, *pd = nullptr, *black = nullptr, *white = nullptr;
    i32 space = 0;
    int constants = 0;
    rop3_ops ops{};
    void SetUp() override
    {
        gob_test::SetUp();
        ps = flat(0.1f, 0, 0), pp = flat(0, 0.1f, 0), pd = flat(0, 0, 0.1f);
        black = flat(0, 0, 0), white = flat(1, 1, 1);
        space = csc_render_space();
        ops.data = this;
        ops.composite = [](gob *a, i32 code, gob *b, void *data) {
            return gob_handle_composite(a, code, b, ((rop3_fixture *)data)->space);
        };
        ops.constant = [](int w, void *data) {
            rop3_fixture *f = (rop3_fixture *)data;
            f->constants++;
            paint *p = w ? f->white : f->black;
            paint_retain(p);
            return gob_handle_new(GOB_DRAWN, gob_node_paint(p, 0, 0));
        };
    }
    void TearDown() override
    {
        for (paint *p : {ps, pp, pd, black, white}) paint_release(p);
        gob_test::TearDown();
    }
    gob *leaf(paint *p)
    {
        paint_retain(p);
        return gob_handle_new(GOB_DRAWN, gob_node_rect(0, 0, 1, 1, p, 0, 0));
    }
    // Bitwise value of a tree with S = 0xCC, P = 0xF0, D = 0xAA.  A binary raster operation with
    // value v = code − 10 has the truth table v − 1 over (pen, destination): bit 2·p + d.
    int eval(const gob_node *n) const
    {
        if (n->node_class == GOB_LEAF)
            return n->a == ps ? 0xCC : n->a == pp ? 0xF0 : n->a == pd ? 0xAA : -1;
        if (n->node_class == GOB_COLOUR_OP) return eval((const gob_node *)n->b);
        int a = eval((const gob_node *)n->c.p), b = eval((const gob_node *)n->d.p);
        if (a < 0 || b < 0) return -1;
        if (n->operation == GOB_OVER) return a;
        if (n->operation < GOB_R2_BLACK || n->operation > GOB_R2_WHITE) return -1;
        int table = n->operation - GOB_R2_BLACK, r = 0;
        for (int i = 0; i < 8; i++) {
            int p = (a >> i) & 1, d = (b >> i) & 1;
            r |= ((table >> (2 * p + d)) & 1) << i;
        }
        return r;
    }
    std::string shape(const gob *g) const
    {
        const paint *p[] = {ps, pp, pd};
        const char *names[] = {"S", "P", "D"};
        return gob_shape((const gob_node *)g->body, p, names, 3);
    }
};

TEST_F(rop3_fixture, every_tree_gives_its_truth_table)
{
    for (i32 sp : {csc_render_space(), (i32)CSC_RGB}) {
        space = sp;
        for (u32 k = 1; k < 255; k++) {
            i32 refs[3] = {ps->refcount, pp->refcount, pd->refcount};
            gob *r = rop3_apply(k << 16, leaf(ps), leaf(pp), leaf(pd), &ops);
            ASSERT_NE(r, nullptr) << std::hex << k;
            EXPECT_EQ(r->kind, (u32)GOB_DRAWN);
            EXPECT_EQ(eval((const gob_node *)r->body), (int)k) << std::hex << k << " " << rop3_name(k)
                                                               << " " << shape(r);
            gob_handle_release(r);
            ASSERT_EQ(gob_live_nodes(), live_at_start) << std::hex << k;
            EXPECT_EQ(ps->refcount, refs[0]) << std::hex << k;  // copies shared and gave back
            EXPECT_EQ(pp->refcount, refs[1]) << std::hex << k;
            EXPECT_EQ(pd->refcount, refs[2]) << std::hex << k;
        }
    }
}

TEST_F(rop3_fixture, shapes_of_named_cases)
{
    struct {
        u32 word;
        const char *shape;
    } cases[] = {
        {0x00CC0020, "over(S,D)"},
        {0x00660000, "r2_xorpen(D,S)"},
        {0x005A0000, "r2_xorpen(D,P)"},
        {0x00550000, "r2_not(S,D)"},
        {0x000F0000, "r2_not(D,P)"},
        {0x00010000, "r2_notmergepen(D,r2_mergepen(P,S))"},
        {0x000B0000, "r2_notmergepen(P,r2_maskpennot(S,D))"},
        {0x00030000, "over(r2_notmergepen(P,S),D)"},
        {0x00160000, "r2_xorpen(P,r2_xorpen(S,r2_maskpen(D,r2_notmaskpen(P,S))))"},
        {0xFFF00000, "over(P,D)"},  // only bits 16 to 23 count
    };
    for (auto &t : cases) {
        gob *r = rop3_apply(t.word, leaf(ps), leaf(pp), leaf(pd), &ops);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(shape(r), t.shape) << std::hex << t.word;
        gob_handle_release(r);
    }
    EXPECT_EQ(rop3_index(0x00CC0020), 0xCC);
    EXPECT_STREQ(rop3_name(0x96), "DPSxx");
}

TEST_F(rop3_fixture, destination_copy_returns_the_very_handle_and_drops_the_others)
{
    gob *s = leaf(ps), *p = leaf(pp), *d = leaf(pd);
    gob_handle_retain(s);
    gob *r = rop3_apply(0x00AA0029, s, p, d, &ops);
    EXPECT_EQ(r, d);
    EXPECT_EQ(r->refcount, 1);
    EXPECT_EQ(s->refcount, 1);
    gob_handle_release(s);
    gob_handle_release(r);
}

TEST_F(rop3_fixture, constants_drop_all_three_and_fill_the_page)
{
    gob *r = rop3_apply(0x000000CC, leaf(ps), leaf(pp), leaf(pd), &ops);  // index 0: black
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(((gob_node *)r->body)->a, black);
    gob_handle_release(r);
    r = rop3_apply(0x00FF0062, leaf(ps), leaf(pp), leaf(pd), &ops);
    EXPECT_EQ(((gob_node *)r->body)->a, white);
    gob_handle_release(r);
    EXPECT_EQ(constants, 2);
}

TEST_F(rop3_fixture, a_missing_source_fails_every_tree_that_uses_it)
{
    for (u32 k = 1; k < 255; k++) {
        bool uses_s = strchr(rop3_program(k), 'S') != nullptr;
        gob *r = rop3_apply(k << 16, nullptr, leaf(pp), leaf(pd), &ops);
        EXPECT_EQ(r == nullptr, uses_s) << std::hex << k;
        gob_handle_release(r);
        ASSERT_EQ(gob_live_nodes(), live_at_start) << std::hex << k;
    }
    err_clear();
}

TEST_F(rop3_fixture, the_library_composites_in_a_colour_space)
{
    static paint *fill;
    fill = white;
    gob *r = rop3_apply_in_space(0x00E20000, leaf(ps), leaf(pp), leaf(pd), CSC_RGB, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(shape(r), "cv(r2_mergepen(cv(cv(r2_maskpen(cv(S),cv(P)))),cv(cv(r2_maskpennot(cv(D),cv(S))))))");
    EXPECT_EQ(eval((const gob_node *)r->body), 0xE2);
    gob_handle_release(r);
    r = rop3_apply_in_space(0x00FF0000, leaf(ps), leaf(pp), leaf(pd), CSC_RGB, [](int w) {
        paint_retain(fill);
        return gob_handle_new(GOB_DRAWN, gob_node_paint(fill, 0, w));
    });
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(((gob_node *)r->body)->kind_flags & GOB_ANTIALIASED, GOB_ANTIALIASED);
    gob_handle_release(r);
}

TEST_F(rop3_fixture, a_failing_composite_releases_everything)
{
    // Raster operators are refused in CMYK: the first composite fails and the rest follow.
    space = CSC_CMYK_IMAGE_SETTER;
    gob *r = rop3_apply(0x00960000, leaf(ps), leaf(pp), leaf(pd), &ops);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_OPERATOR_CMYK);
    err_clear();
}

// Every allocation of a deep tree in another colour space failing in turn: the caller's three
// references are used up, and nothing else stays.
TEST_F(rop3_fixture, every_failing_allocation_releases_all_three_operands)
{
    space = CSC_RGB;
    struct three {
        gob *s, *p, *d;
    };
    each_allocation_failing(
        live_at_start, [&] { return three{leaf(ps), leaf(pp), leaf(pd)}; },
        [&](three in) { return rop3_apply(0x00E90000, in.s, in.p, in.d, &ops); },
        [](gob *g) { gob_handle_release(g); }, "DSPDSanaxxn");
}

}  // namespace
