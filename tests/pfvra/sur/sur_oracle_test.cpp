// Render lists against a float evaluation of their trees: for a table of trees (every operator
// the passes rewrite, nested composites, colour matrices, clips, blends, invisible operands) the
// list rendered in order on the host gives the pixels of the tree evaluated directly.
#include <functional>

#include "tests/pfvra/sur/sur_fixture.h"

namespace {

// The maker is a function and not a finished tree, so each tree is built only when its case runs
// and is freed before the next one starts.
struct tree_case {
    const char *name;
    std::function<gob_node *()> make;
};

f32 red[3] = {1, 0, 0}, blue[3] = {0, 0, 1};

paint *P(f32 r, f32 g, f32 b, f32 a = 1) { return gob_test::flat(r, g, b, a); }

// A is opaque while B and C are partly transparent, and their boxes overlap only in part. A and B
// share x 12 to 22.25 and y 9 to 18, so one image holds pixels of A alone, B alone, both and
// neither, which is where the operators differ.
gob_node *A() { return sur_test::rect_leaf(3, 4, 22.25f, 18, P(0.9f, 0.1f, 0.2f)); }
gob_node *B() { return sur_test::rect_leaf(12, 9, 35, 27, P(0.1f, 0.7f, 0.3f, 0.6f)); }
gob_node *C() { return sur_test::rect_leaf(8.5f, 2, 30, 25, P(0.2f, 0.2f, 0.9f, 0.8f)); }
gob_node *T() { return sur_test::poly_leaf({5, 3, 36, 12, 10, 28}, P(0.5f, 0.5f, 0.1f)); }
// The opacity is 0 but the colour is white, so colour that leaks through an operator or a matrix
// would show in the image.
gob_node *Z() { return sur_test::rect_leaf(2, 2, 30, 20, P(1, 1, 1, 0)); }   // invisible

// A flat colour under an opacity ramp along the line.
paint *ramp(f32 a0, f32 a1, f32 x0, f32 y0, f32 x1, f32 y1)
{
    // The colour side holds one three-channel colour and the opacity side two values with the
    // line's end points, so only opacity varies over the page.
    gc_colour_side c{};
    c.c[0] = gc_colour{{0.3f, 0.6f, 0.9f, 0}, 3};
    gc_opacity_side o{};
    o.v[0] = a0, o.v[1] = a1;
    o.pts[0] = x0, o.pts[1] = y0, o.pts[2] = x1, o.pts[3] = y1;
    return paint_lookup(GC_FLAT, &c, csc_render_space(), GC_BLEND, &o);
}

// Each matrix is four rows of five. A row makes one output channel from the three colours, the
// opacity and a constant, so the ones at 0, 6, 12 and 18 give every channel back unchanged.
const f32 identity[20] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
// The constant takes a channel 0 of 0.9 to 1.3, past the top of the range, so the clamping and the
// wrapping case can give different results.
const f32 over_one[20] = {1, 0, 0, 0, 0.4f, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
// The opacity row is that of the identity while the colours mix: red (1, 0, 0) becomes (0.6, 0,
// 0.5).
const f32 colour_only[20] = {0.5f, 0.5f, 0, 0, 0.1f, 0, 1, 0, 0, 0, 0.2f, 0, 0.5f, 0, 0.3f, 0, 0, 0, 1, 0};
// Opacity a becomes 2a - 0.5, which leaves the range at both ends of the 0.1 to 0.9 ramp it is
// used on: -0.3 at one end and 1.3 at the other. Only ramp values from 0.25 to 0.75 land inside
// it.
const f32 opacity_up[20] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, -0.5f};
const f32 shade[20] = {0.5f, 0, 0, 0, 0.2f, 0, 0.5f, 0, 0, 0.1f, 0, 0, 0.5f, 0, 0, 0, 0, 0, 0.8f, 0.1f};
const f32 swap_half[20] = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0.5f, 0};
// An opacity of 0 becomes 0.3, so the result is visible even where the operand has nothing. A pass
// that drops an invisible operand or keeps the operand's box would lose those pixels.
const f32 lift[20] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0.2f, 0, 0, 0, 0.5f, 0.3f};

}  // namespace

TEST_F(sur_test, rendered_lists_equal_their_trees)
{
    using S = sur_test;
    tree_case cases[] = {
        {"paint", [] { return S::paint_leaf(P(0.3f, 0.4f, 0.5f, 0.7f)); }},
        {"rect", [] { return A(); }},
        {"polygon", [] { return T(); }},
        {"over", [] { return S::comp(A(), GOB_OVER, B()); }},
        {"in", [] { return S::comp(A(), GOB_IN, B()); }},
        {"out", [] { return S::comp(A(), GOB_OUT, B()); }},
        {"atop", [] { return S::comp(A(), GOB_ATOP, B()); }},
        {"xor", [] { return S::comp(A(), GOB_XOR, B()); }},
        {"rover", [] { return S::comp(A(), GOB_ROVER, B()); }},
        {"rin", [] { return S::comp(A(), GOB_RIN, B()); }},
        {"rout", [] { return S::comp(A(), GOB_ROUT, B()); }},
        {"ratop", [] { return S::comp(A(), GOB_RATOP, B()); }},
        {"in polygon", [] { return S::comp(C(), GOB_IN, T()); }},
        {"out polygon", [] { return S::comp(C(), GOB_OUT, T()); }},
        {"over on paint", [] { return S::comp(A(), GOB_OVER, S::paint_leaf(P(0, 0, 0, 0.5f))); }},
        {"nested first", [] { return S::comp(S::comp(A(), GOB_IN, B()), GOB_OVER, C()); }},
        {"nested second", [] { return S::comp(C(), GOB_OVER, S::comp(A(), GOB_XOR, B())); }},
        {"in of a composite", [] { return S::comp(S::comp(A(), GOB_OVER, B()), GOB_IN, C()); }},
        {"out of a composite", [] { return S::comp(S::comp(A(), GOB_OVER, T()), GOB_OUT, C()); }},
        {"chain right", [] { return S::comp(A(), GOB_OVER, S::comp(B(), GOB_OVER, S::comp(C(), GOB_OVER, T()))); }},
        {"chain left", [] { return S::comp(S::comp(S::comp(A(), GOB_OVER, B()), GOB_OVER, C()), GOB_OVER, T()); }},
        {"deep in", [] { return S::comp(S::comp(S::comp(A(), GOB_IN, B()), GOB_IN, C()), GOB_ATOP, T()); }},
        {"matrix", [] { return S::matrix(S::comp(A(), GOB_OVER, B()), swap_half); }},
        {"matrix operand", [] { return S::comp(S::matrix(A(), swap_half), GOB_OVER, B()); }},
        {"matrix second", [] { return S::comp(C(), GOB_OUT, S::matrix(B(), swap_half)); }},
        {"matrix of matrix", [] { return S::matrix(S::matrix(T(), swap_half), swap_half); }},
        {"matrix over nothing", [] { return S::comp(A(), GOB_OVER, S::matrix(Z(), lift)); }},
        {"matrix extends", [] { return S::matrix(A(), lift); }},
        {"invisible first", [] { return S::comp(Z(), GOB_OVER, B()); }},
        {"invisible second", [] { return S::comp(A(), GOB_OVER, Z()); }},
        {"invisible in", [] { return S::comp(A(), GOB_IN, Z()); }},
        {"nothing at all", [] { return Z(); }},
        {"blend beyond its end", [] { return S::rect_leaf(20, 5, 30, 15, S::blend(red, blue, 2, 0, 10, 0)); }},
        {"blend across", [] { return S::comp(S::rect_leaf(2, 5, 30, 15, S::blend(red, blue, 4, 0, 24, 6)), GOB_OVER, B()); }},
        {"rotated chain", [] { return S::comp(S::comp(A(), GOB_IN, B()), GOB_OVER, S::comp(C(), GOB_OVER, T())); }},
        {"rotated long chain", [] {
             // B and C occur twice here, each time from a new call and not from a shared pointer.
             return S::comp(A(), GOB_OVER, S::comp(S::comp(B(), GOB_XOR, C()), GOB_OVER,
                                                   S::comp(T(), GOB_OVER, S::comp(C(), GOB_OVER, B()))));
         }},
        {"out exchanged", [] { return S::comp(S::comp(B(), GOB_OVER, C()), GOB_OUT, A()); }},
        {"xor exchanged", [] { return S::comp(S::comp(B(), GOB_OVER, C()), GOB_XOR, A()); }},
        {"ratop exchanged", [] { return S::comp(S::comp(B(), GOB_OVER, C()), GOB_RATOP, A()); }},
        {"in exchanged", [] { return S::comp(S::comp(B(), GOB_OVER, C()), GOB_IN, S::comp(A(), GOB_OVER, T())); }},
        {"identity matrix", [] { return S::matrix(S::rect_leaf(4, 4, 30, 20, P(1, 0, 0)), identity); }},
        {"matrix clamps", [] { return S::matrix(S::rect_leaf(4, 4, 30, 20, P(0.9f, 0.2f, 0.3f)), over_one); }},
        {"matrix wraps", [] { return S::matrix(S::rect_leaf(4, 4, 30, 20, P(0.9f, 0.2f, 0.3f)), over_one, 1); }},
        {"matrix over a blend", [] { return S::matrix(S::rect_leaf(2, 3, 38, 25, S::blend(red, blue, 4, 0, 30, 8)), colour_only); }},
        {"matrix over an opacity ramp", [] { return S::comp(S::matrix(S::rect_leaf(2, 3, 38, 25, ramp(0.1f, 0.9f, 3, 3, 35, 20)), opacity_up), GOB_OVER, C()); }},
        {"matrix over a paint", [] { return S::comp(A(), GOB_OVER, S::matrix(S::paint_leaf(ramp(0, 1, 0, 0, 40, 30)), shade)); }},
        {"matrices merge", [] { return S::matrix(S::matrix(T(), shade), colour_only); }},
        {"colour under in", [] { return S::comp(A(), GOB_IN, S::matrix(B(), colour_only)); }},
        {"blend under out", [] { return S::comp(C(), GOB_OUT, S::rect_leaf(2, 3, 30, 25, S::blend(red, blue, 4, 0, 30, 8, 0.7f))); }},
        {"ratop under in", [] { return S::comp(A(), GOB_IN, S::comp(B(), GOB_RATOP, C())); }},
        {"page edges", [] { return S::comp(S::rect_leaf(-5, -5, 50, 10, P(1, 0, 0)), GOB_OVER, S::rect_leaf(30, 20, 60, 40, P(0, 1, 0))); }},
    };
    // Each round evaluates the tree first, then builds its list and lets the hook render it, and
    // compares the two images before anything is released.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        gob_node *root = hold(c.make());
        ASSERT_NE(root, nullptr);
        sur_image want = sur_eval_tree(root, dev.width, dev.height);
        gob_node *list = root;
        // The hook is a plain function pointer, so its lambda can't capture. The static pointer
        // and the static sizes below carry the target image and the page size into it, and are set
        // anew in each round.
        static sur_image *got;
        // The image starts fully transparent, so a list that never reached the hook would show as
        // a difference in the cases that paint something.
        sur_image image(dev.width, dev.height);
        got = &image;
        static i32 w, h;
        w = dev.width, h = dev.height;
        render_hooks hooks{};
        hooks.accept_render_list = [](gob_node **l, device_record *) {
            *got = sur_render_list(*l, w, h);
            // Setting SUR_SHOW in the environment prints each list, which helps to find the pass
            // behind a failing case.
            if (getenv("SUR_SHOW")) printf("%s\n", sur_list_text(*l).c_str());
            return 1;
        };
        // The hook must be in place before the build, because the list is handed over during that
        // call.
        lr_install_hooks(&hooks);
        ASSERT_EQ(sur_build_render_list(&list, &dev), 1) << err_code();
        i32 where;
        f64 d = sur_image_diff(want, image, &where);
        // The two sides do their float arithmetic in different orders, so a small difference is
        // allowed. The index is row * width + column, which the message splits again into x and y.
        EXPECT_LT(d, 1e-5) << "at pixel " << where % dev.width << "," << where / dev.width;
        // The tree is unchanged for its holder: it evaluates the same after the build.
        sur_image again = sur_eval_tree(root, dev.width, dev.height);
        // Here the difference must be exactly 0: the same function runs twice over the same tree,
        // so any change means the build wrote to nodes the caller holds.
        EXPECT_EQ(sur_image_diff(want, again, &where), 0.0);
        sur_free_buckets();
        gob_release(root);
    }
}
