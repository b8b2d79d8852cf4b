// Compositing operators and colour operations: stored operand order, the colour space each
// operator works in, zero points, identities and nesting.
#include <cmath>

#include "tests/pfvra/gob/gob_fixture.h"

namespace {

struct composite_test : gob_test {
    paint *pa = nullptr, *pb = nullptr;
    void SetUp() override
    {
        gob_test::SetUp();
        pa = flat(0.2f, 0, 0), pb = flat(0, 0.2f, 0);
    }
    void TearDown() override
    {
        paint_release(pa), paint_release(pb);
        gob_test::TearDown();
    }
    gob_node *A() { return paint_retain(pa), gob_node_rect(0, 0, 1, 1, pa, 0, 0); }
    gob_node *B() { return paint_retain(pb), gob_node_rect(0, 0, 1, 1, pb, 0, 0); }
    std::string shape(const gob_node *n)
    {
        const paint *p[] = {pa, pb};
        const char *names[] = {"A", "B"};
        return gob_shape(n, p, names, 2);
    }
};

TEST_F(composite_test, every_operator_in_the_render_space_and_in_another)
{
    // The render space is Lab; RGB is another.  Raster and plus operators work in the caller's
    // space, so there they go between converters; the others always work in the render space.
    const char *names[27] = {"over", "in", "out", "atop", "xor", "plusc", "plusw", "rover",
                             "rin", "rout", "ratop", "r2_black", "r2_notmergepen",
                             "r2_masknotpen", "r2_notcopypen", "r2_maskpennot", "r2_not",
                             "r2_xorpen", "r2_notmaskpen", "r2_maskpen", "r2_notxorpen", "r2_nop",
                             "r2_mergenotpen", "r2_copypen", "r2_mergepennot", "r2_mergepen",
                             "r2_white"};
    for (i32 code = 0; code < 27; code++) {
        std::string name = names[code];
        EXPECT_EQ(composite_operator_name(code), name);
        std::string direct = name + "(A,B)";
        if (code == 3) direct = "ratop(B,A)";
        if (code == 7) direct = "over(B,A)";
        if (code == 8) direct = "in(B,A)";
        if (code == 9) direct = "out(B,A)";
        bool caller_space = code == 5 || code == 6 || code >= 11;
        gob_node *n = gob_composite(A(), code, B(), CSC_LAB);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(shape(n), direct) << code;
        EXPECT_EQ(n->holds, GOB_HOLD_HANDLE);
        gob_release(n);
        n = gob_composite(A(), code, B(), CSC_RGB);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(shape(n), caller_space ? "cv(" + name + "(cv(A),cv(B)))" : direct) << code;
        gob_release(n);
        n = gob_composite(A(), code, B(), CSC_CMYK_IMAGE_SETTER);
        EXPECT_EQ(n == nullptr, caller_space) << code;
        if (caller_space) {
            EXPECT_EQ(err_code(), ERR_GOB_OPERATOR_CMYK);
            err_clear();
        }
        gob_release(n);
    }
    EXPECT_STREQ(composite_operator_name(27), "unknown");
    EXPECT_STREQ(composite_operator_name(-1), "unknown");
    EXPECT_EQ(gob_composite(A(), 27, B(), CSC_LAB), nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_BAD_OPERATOR);
}

TEST_F(composite_test, swapping_operands_twice_gives_the_operator_back)
{
    const int pairs[][2] = {{0, 7}, {1, 8}, {2, 9}, {3, 10}, {13, 15}, {14, 16}, {21, 23}, {22, 24}};
    for (i32 k = 0; k < 27; k++) {
        EXPECT_EQ(gob_swap_operator(gob_swap_operator(k)), k);
        bool paired = false;
        for (auto &p : pairs) paired |= (p[0] == k && gob_swap_operator(k) == p[1]) || (p[1] == k && gob_swap_operator(k) == p[0]);
        if (!paired) {
            EXPECT_EQ(gob_swap_operator(k), k) << k;
        }
    }
}

TEST_F(composite_test, zero_points_of_plus_operators)
{
    // Lab: L over 0..100 has its zero at 0; a and b over −128..127 at round(128/255·255) = 128.
    gob_node *n = gob_composite(A(), GOB_PLUSC, B(), CSC_LAB);
    EXPECT_EQ(n->e.bytes[0], 0);
    EXPECT_EQ(n->e.bytes[1], 128);
    EXPECT_EQ(n->e.bytes[2], 128);
    EXPECT_EQ(n->e.bytes[3], 0);
    gob_release(n);
    // YCbCr in the caller's space: the composite between converters carries its zero points.
    n = gob_composite(A(), GOB_PLUSW, B(), CSC_YCBCR);
    const gob_node *inner = (const gob_node *)n->b;
    EXPECT_EQ(inner->operation, GOB_PLUSW);
    EXPECT_EQ(inner->e.bytes[0], 0);
    EXPECT_EQ(inner->e.bytes[1], 128);
    gob_release(n);
    n = gob_composite(A(), GOB_OVER, B(), CSC_LAB);
    EXPECT_EQ(n->e.u, 0u);
    gob_release(n);
}

TEST_F(composite_test, raw_values_cannot_be_composited)
{
    gob_node *raw = A();
    raw->kind_flags |= GOB_RAW;
    gob_set_flags(raw, GOB_HOLD_HANDLE);
    EXPECT_EQ(gob_composite(raw, GOB_OVER, B(), CSC_LAB), nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_RAW_OPERAND);
    EXPECT_EQ(raw->holds, GOB_HOLD_HANDLE);  // the caller's node stays the caller's
    err_clear();
    gob_release(raw);
}

static f32 identity[20] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};

TEST_F(composite_test, near_identity_matrices_are_dropped)
{
    struct {
        const char *what;
        int entries[3];
        f32 delta[3];
        bool node;
    } cases[] = {
        {"0.0005 in three entries of one row", {5, 6, 9}, {0.0005f, 0.0005f, 0.0005f}, false},
        {"0.001 + 0.001 + 0.0001 in one row", {5, 6, 9}, {0.001f, 0.001f, 0.0001f}, true},
        {"0.0019 in one entry of each of three rows", {0, 6, 12}, {0.0019f, 0.0019f, 0.0019f}, false},
        {"an opacity offset of 0.002", {19, 19, 19}, {0.002f, 0, 0}, true},
    };
    for (auto &t : cases) {
        f32 m[20];
        memcpy(m, identity, sizeof m);
        for (int i = 0; i < 3; i++) m[t.entries[i]] += t.delta[i];
        gob_node *a = A();
        gob_set_flags(a, GOB_HOLD_HANDLE);
        gob_node *n = gob_apply_colour_matrix(a, m, 0, CSC_LAB);
        ASSERT_NE(n, nullptr) << t.what;
        EXPECT_EQ(n != a, t.node) << t.what;
        gob_release(a);
        if (n != a) gob_release(n);
    }
}

TEST_F(composite_test, colour_matrices_act_on_normalised_values)
{
    // Doubling a* in Lab: with a = −128 + 255·a', the normalised output is
    // a'' = (2a + 128)/255 = 2a' − 128/255.
    f32 m[20];
    memcpy(m, identity, sizeof m);
    m[6] = 2;
    m[19] = 0.25f;  // opacity offset: coverage where the child has none
    gob_node *n = gob_apply_colour_matrix(A(), m, 7, CSC_LAB);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(shape(n), "cm(A)");
    const f32 *w = (const f32 *)n->c.p;
    EXPECT_NEAR(w[6], 2, 1e-6);
    EXPECT_NEAR(w[9], -128.0 / 255, 1e-6);
    EXPECT_NEAR(w[0], 1, 1e-6);
    EXPECT_NEAR(w[4], 0, 1e-6);
    EXPECT_NEAR(w[19], 0.25, 1e-6);
    EXPECT_EQ(n->d.i, 7);
    EXPECT_EQ(n->e.i, CSC_LAB);
    EXPECT_TRUE(n->kind_flags & GOB_EXTENDS);
    // Bounds of a node that gives coverage everywhere: the whole region.
    const box page = {0, 0, 50, 60};
    gob_bounds(n, &page);
    EXPECT_EQ(n->bounds.x1, 50);
    gob_release(n);
    // In another space the matrix goes between converters; matrices and converters nest.  Each
    // result comes with the caller's hold, given up once it is an operand.
    m[19] = 0;
    gob_node *inner = gob_apply_colour_matrix(A(), m, 0, CSC_RGB);
    EXPECT_EQ(shape(inner), "cv(cm(cv(A)))");
    gob_node *outer = gob_apply_colour_matrix(inner, m, 0, CSC_LAB);
    EXPECT_EQ(shape(outer), "cm(cv(cm(cv(A))))");
    gob_node *conv = gob_apply_converter(outer, csc_space_converter(CSC_RGB, CSC_LAB, 0), 0);
    EXPECT_EQ(shape(conv), "cv(cv(cm(cv(cm(cv(A))))))");  // it ends in the render space
    EXPECT_EQ(gob_apply_colour_matrix(conv, m, 0, CSC_CMYK_IMAGE_SETTER), nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_MATRIX_CMYK);  // the caller's tree is unchanged
    err_clear();
    gob_release(inner), gob_release(outer);
    EXPECT_EQ(gob_live_nodes(), live_at_start + 7);
    gob_release(conv);
}

TEST_F(composite_test, converters_by_their_spaces)
{
    gob_node *a = A();
    gob_set_flags(a, GOB_HOLD_HANDLE);
    // An identity converter leaves the node alone.
    EXPECT_EQ(gob_apply_converter(a, csc_space_converter(CSC_LAB, CSC_LAB, 0), 0), a);
    // From the render space: one converter node.
    gob_node *n = gob_apply_converter(a, csc_space_converter(CSC_LAB, CSC_RGB, 0), 5);
    EXPECT_EQ(shape(n), "cv(A)");
    EXPECT_EQ(n->d.i, 5);
    gob_release(n);
    // From another space into the render space: into that space first, then the converter, and
    // nothing after it.  Into a third space: a converter back into the render space after it.
    n = gob_apply_converter(a, csc_space_converter(CSC_RGB, CSC_LAB, 0), 0);
    EXPECT_EQ(shape(n), "cv(cv(A))");
    gob_release(n);
    n = gob_apply_converter(a, csc_space_converter(CSC_RGB, CSC_XYZ, 0), 0);
    EXPECT_EQ(shape(n), "cv(cv(cv(A)))");
    gob_release(n);
    // From CMYK: refused.
    csc_converter *cmyk = csc_new(4, 3);
    csc_set_input_space(cmyk, CSC_CMYK_IMAGE_SETTER);
    EXPECT_EQ(gob_apply_converter(a, cmyk, 0), nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_CONVERTER_CMYK);
    err_clear();
    // A custom input space takes raw values only.
    csc_converter *custom = csc_new(3, 3);
    ASSERT_EQ(csc_build(custom), 1);
    EXPECT_EQ(gob_apply_converter(a, custom, 0), nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_RAW_OPERAND);
    err_clear();
    gob_node *raw = B();
    raw->kind_flags |= GOB_RAW;
    custom = csc_new(3, 3);
    csc_build(custom);
    csc_set_output_space(custom, CSC_RGB);
    n = gob_apply_converter(raw, custom, 0);
    EXPECT_EQ(shape(n), "cv(cv(B))");  // then from its output space into the render space
    EXPECT_FALSE(n->kind_flags & GOB_RAW);
    gob_release(n);
    gob_release(a);
}

TEST_F(composite_test, handles_composite_drawn_trees_and_consume_their_arguments)
{
    gob *a = gob_handle_new(GOB_DRAWN, A()), *b = gob_handle_new(GOB_DRAWN, B());
    gob_handle_retain(a);
    gob *r = gob_handle_composite(a, GOB_ATOP, b, CSC_LAB);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(shape((gob_node *)r->body), "ratop(B,A)");
    EXPECT_EQ(a->refcount, 1);
    // The tree of a still-held handle is an operand already: using it again copies it.
    gob *r2 = gob_handle_composite(a, GOB_OVER, r, CSC_LAB);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(gob_live_nodes(), live_at_start + 5);  // A, B, ratop, the copy of A, over
    gob_handle_release(r2);
    // A path handle needs the draw step, which the exported interface installs.
    gob *p = gob_handle_new(GOB_PATH, path_new(0));
    EXPECT_EQ(gob_handle_composite(p, GOB_OVER, gob_handle_new(GOB_DRAWN, A()), CSC_LAB), nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_NOT_DRAWN);
    err_clear();
    EXPECT_EQ(gob_handle_composite(nullptr, GOB_OVER, gob_handle_new(GOB_DRAWN, A()), CSC_LAB), nullptr);
}

TEST_F(composite_test, colour_operations_on_handles)
{
    gob *a = gob_handle_new(GOB_DRAWN, A());
    gob_handle_retain(a);
    // An identity gives the drawn handle back; a real matrix a new handle over a new node.
    EXPECT_EQ(gob_handle_colour_matrix(a, identity, 0, CSC_LAB), a);
    EXPECT_EQ(a->refcount, 2);
    f32 m[20];
    memcpy(m, identity, sizeof m);
    m[0] = 0.5f;
    gob *r = gob_handle_colour_matrix(a, m, 0, CSC_RGB);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(shape((gob_node *)r->body), "cv(cm(cv(A)))");
    EXPECT_EQ(a->refcount, 1);
    r = gob_handle_converter(r, csc_space_converter(CSC_LAB, CSC_RGB, 0), 0);
    EXPECT_EQ(shape((gob_node *)r->body), "cv(cv(cm(cv(A))))");
    gob_handle_release(r);
    gob_handle_release(a);
    EXPECT_EQ(gob_handle_converter(nullptr, csc_space_converter(CSC_LAB, CSC_RGB, 0), 0), nullptr);
}

}  // namespace
