// Filter nodes: kernel sampling, normalisation and trimming, trivial kernels, gradients under a
// matrix, the unsharp mask and the size limits.
#include <cmath>
#include <numeric>

#include "pfvra/gob/gob_filter.h"
#include "tests/pfvra/gob/gob_fixture.h"

namespace {

const f64 unit[4] = {1, 0, 0, 1};

struct filter_test : gob_test {
    gob_node *leaf() { return rect(10, 10, 20, 20); }
    static const f64 *kernel(const gob_node *n) { return (const f64 *)n->d.p; }
};

TEST_F(filter_test, normalisation_reaches_the_target_sum)
{
    struct {
        std::vector<f64> in;
        f64 target;
        std::vector<f64> want;  // centre is the last entry
    } cases[] = {
        {{1, 1, 2}, 2, {0.5, 0.5, 1}},
        {{1, 1, 2}, -1, {0, 0, -1}},               // positive only, negative target: single weight
        {{-1, -3, 0}, -2, {-0.5, -1.5, 0}},
        {{2, -1, 0}, 0, {2, -2, 0}},               // T < N + P: negatives scaled by (T − P)/N
        {{2, -1, 0}, 3, {4, -1, 0}},               // T ≥ N + P: positives scaled by (T − N)/P
        {{0.001, -0.001, 0}, 1, {1.001, -0.001, 0}},   // P too small to scale: shifted by e/p
        {{1, -0.001, 0}, 0, {1, -1, 0}},           // N too small to scale: shifted by e/n
        {{0, 0, 0}, 0.5, {0, 0, 0.5}},
    };
    for (auto &t : cases) {
        std::vector<f64> w = t.in;
        kernel_normalise(w.data(), (i32)w.size(), (i32)w.size() - 1, t.target);
        for (size_t i = 0; i < w.size(); i++) EXPECT_NEAR(w[i], t.want[i], 1e-12) << t.target << " " << i;
        EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), t.target, 1e-12);
    }
}

TEST_F(filter_test, a_centre_kernel_at_unit_scale_trims_to_the_input_itself)
{
    const f64 table[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    gob_node *a = leaf();
    EXPECT_EQ(gob_convolve_regular_table(a, 3, table, 1, 0, 15, 0, 1, unit, csc_render_space()), a);
    // The same table under a scale of 2 spreads over 5 × 5 cells.
    const f64 twice[4] = {2, 0, 0, 2};
    gob_node *n = gob_convolve_regular_table(a, 3, table, 1, 0, 15, 0, 1, twice, csc_render_space());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->operation, GOB_OP_CONVOLUTION);
    EXPECT_EQ(n->e.conv.w, 3);  // the outer ring of the 5 × 5 grid is zero and trimmed
    const f64 *k = kernel(n);
    // Bilinear weights at half steps: 1/4 at the centre, 1/8 at edges, 1/16 at corners (÷ area).
    EXPECT_NEAR(k[4], 0.25, 1e-12);
    EXPECT_NEAR(k[1], 0.125, 1e-12);
    EXPECT_NEAR(k[0], 0.0625, 1e-12);
    EXPECT_EQ(n->c.bytes[0], 15);
    EXPECT_EQ(n->f.bytes[1], 128);  // zero points of Lab
    gob_release(a), gob_release(n);
}

static f64 overlap(void *, const f64 c[2], const f64 hx[2], const f64 hy[2], f64)
{
    // Axis-aligned cells: the area of the cell within the square |x|, |y| ≤ 1.
    f64 w = fabs(hx[0]) + fabs(hy[0]), h = fabs(hx[1]) + fabs(hy[1]);
    f64 x = std::max(0.0, std::min(c[0] + w, 1.0) - std::max(c[0] - w, -1.0));
    f64 y = std::max(0.0, std::min(c[1] + h, 1.0) - std::max(c[1] - h, -1.0));
    return x * y;
}

TEST_F(filter_test, integral_kernels_receive_each_cell)
{
    gob_node *a = leaf();
    gob_node *n = gob_convolve_integral_func(a, overlap, nullptr, 1, 15, 1, 1, unit, csc_render_space());
    ASSERT_NE(n, nullptr);
    const f64 *k = kernel(n);
    const f64 want[9] = {1 / 16., 1 / 8., 1 / 16., 1 / 8., 1 / 4., 1 / 8., 1 / 16., 1 / 8., 1 / 16.};
    for (int i = 0; i < 9; i++) EXPECT_NEAR(k[i], want[i], 1e-12) << i;
    EXPECT_EQ(n->f.u, 0u);  // colour switch on: no zero points
    gob_release(a), gob_release(n);
}

static f64 centre_only(void *, f64 x, f64 y) { return x == 0 && y == 0 ? 1 : 0; }

TEST_F(filter_test, single_weights_become_cheaper_nodes)
{
    struct {
        f64 target;
        i32 mask;
        const char *shape;
    } cases[] = {
        {1.001, 15, "A"},        // within 1/512 of 1: nothing to do
        {0, 15, "L"},            // opacity selected: a transparent constant paint
        {0, 14, "in(L,A)"},      // all colours, no opacity: an opaque paint in the node
        {2, 9, "cm(A)"},
        {0, 8, "cm(A)"},
    };
    paint *p = flat(0.3f, 0.3f, 0.3f);
    for (auto &t : cases) {
        paint_retain(p);
        gob_node *a = gob_node_rect(0, 0, 1, 1, p, GOB_HOLD_HANDLE, 0);
        gob_node *n = gob_convolve_func(a, centre_only, nullptr, 0.4, 0, t.mask, 0, t.target, unit, csc_render_space());
        ASSERT_NE(n, nullptr) << t.shape;
        const paint *ps[] = {p};
        const char *names[] = {"A"};
        EXPECT_EQ(gob_shape(n, ps, names, 1), t.shape);
        if (t.target == 0 && t.mask == 15) {
            EXPECT_EQ(((paint *)n->a)->opacity.v[0], 0);
        }
        if (t.target == 2) {
            const f32 *m = (const f32 *)n->c.p;  // first channel and opacity doubled, the rest kept
            EXPECT_NEAR(m[0], 2, 1e-6);
            EXPECT_NEAR(m[6], 1, 1e-6);
            EXPECT_NEAR(m[18], 2, 1e-6);
        }
        gob_release(a);
        if (n != a) gob_release(n);
    }
    paint_release(p);
}

TEST_F(filter_test, sizes_out_of_range_are_refused)
{
    const f64 huge[4] = {1e6, 0, 0, 1e6}, big[4] = {600, 0, 0, 600}, flat_m[4] = {1, 2, 2, 4};
    const f64 table[1] = {1};
    struct {
        const char *what;
        const f64 *m;
        f64 radius;
        int code;
    } cases[] = {
        {"width beyond 16 bits", huge, 1, ERR_GOB_FILTER_SIZE},
        {"beyond the kernel memory", big, 1, ERR_GOB_KERNEL_MEMORY},
        {"singular", flat_m, 1, ERR_GOB_SINGULAR},
        {"infinite radius", unit, INFINITY, ERR_GOB_FILTER_SIZE},
        {"NaN radius", unit, NAN, ERR_GOB_FILTER_SIZE},
    };
    for (auto &t : cases) {
        gob_node *a = leaf();
        EXPECT_EQ(gob_convolve_regular_table(a, 1, table, t.radius, 1, 15, 0, 1, t.m, csc_render_space()), nullptr) << t.what;
        EXPECT_EQ(err_code(), t.code) << t.what;
        EXPECT_EQ(a->holds, GOB_HOLD_HANDLE) << t.what;
        err_clear();
        gob_release(a);
    }
    // Gradient counts and sizes live in bytes; their product in the kernel memory limit.
    std::vector<f64> k(256 * 3 * 3, 0.0);
    struct {
        i32 n, size;
        int code;
    } grads[] = {{256, 3, ERR_GOB_FILTER_SIZE}, {0, 3, ERR_GOB_FILTER_SIZE},
                 {1, 256, ERR_GOB_FILTER_SIZE}, {255, 255, ERR_GOB_KERNEL_MEMORY}};
    for (auto &g : grads) {
        gob_node *a = gob_node_rect(0, 0, 1, 1, flat(0, 0, 0), 0, 0);  // unheld: freed on failure
        EXPECT_EQ(gob_gradient(a, g.n, g.size, k.data(), 1, 15, 0, unit, csc_render_space()), nullptr);
        EXPECT_EQ(err_code(), g.code) << g.n << " " << g.size;
        err_clear();
    }
    gob_node *a = leaf();
    EXPECT_EQ(gob_gradient(a, 1, 3, k.data(), 1, 15, 0, unit, CSC_CMYK_IMAGE_SETTER), nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_GRADIENT_CMYK);
    err_clear();
    EXPECT_EQ(gob_convolve_func(a, centre_only, nullptr, 1, 0, 15, 0, 1, unit, CSC_CMYK_IMAGE_SETTER), nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_CONV_FUNC_CMYK);
    err_clear();
    gob_release(a);
}

TEST_F(filter_test, gradient_pairs_follow_the_matrix)
{
    // Sobel: a horizontal and a vertical difference.
    const f64 sobel[18] = {-1, 0, 1, -2, 0, 2, -1, 0, 1, /**/ -1, -2, -1, 0, 0, 0, 1, 2, 1};
    const f64 quarter[4] = {0, 1, -1, 0};  // a 90° rotation
    gob_node *a = leaf();
    gob_node *n = gob_gradient(a, 2, 3, sobel, 1, 15, 0, quarter, csc_render_space());
    ASSERT_NE(n, nullptr);
    const f64 *k = kernel(n);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(k[i], sobel[9 + i]) << i;     // H' = V
        EXPECT_EQ(k[9 + i], -sobel[i]) << i;    // V' = −H
    }
    EXPECT_EQ(n->kind_flags & GOB_RAW, GOB_RAW);
    EXPECT_EQ(n->e.grad.n, 2);
    gob_node *b = leaf();
    EXPECT_EQ(gob_composite(n, GOB_OVER, b, csc_render_space()), nullptr);  // raw values
    EXPECT_EQ(err_code(), ERR_GOB_RAW_OPERAND);
    err_clear();
    gob_release(n), gob_release(b);
    // Three kernels are only scaled, by s·sqrt((a² + b² + c² + d²)/2).
    const f64 three[27] = {-1, 0, 1, -2, 0, 2, -1, 0, 1, -1, -2, -1, 0, 0, 0, 1, 2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    const f64 scaled[4] = {3, 0, 0, 4};
    n = gob_gradient(a, 3, 3, three, 2, 15, 0, scaled, CSC_RGB);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(gob_shape(n), "grad(cv(L))");
    EXPECT_NEAR(kernel(n)[2], 2 * sqrt(12.5), 1e-12);
    gob_release(n);
    // The default: four differences of the centre with its neighbours above, right, below, left.
    n = gob_gradient(a, 0, 0, nullptr, 1, 15, 0, unit, csc_render_space());
    const f64 *d = kernel(n);
    const int neighbour[4] = {1, 5, 7, 3};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(d[9 * i + 4], 1);
        EXPECT_EQ(d[9 * i + neighbour[i]], -1);
        EXPECT_EQ(std::accumulate(d + 9 * i, d + 9 * i + 9, 0.0), 0);
    }
    gob_release(n), gob_release(a);
}

// A gradient's raw result stays raw under a colour matrix in the render space; in another space
// the matrix goes straight over it (no converter into that space) and the converter back into
// the render space gives it colours, so it can be composited.
TEST_F(filter_test, raw_results_nest_until_a_converter_gives_them_colours)
{
    const f32 id[20] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
    struct {
        i32 space;
        const char *shape;
        bool raw;
    } cases[] = {{CSC_LAB, "cm(grad(cv(L)))", true}, {CSC_RGB, "cv(cm(grad(cv(L))))", false}};
    for (auto &t : cases) {
        gob_node *a = leaf();
        gob_node *g = gob_gradient(a, 4, 3, nullptr, 1, 15, 0, unit, CSC_RGB);
        gob_release(a);
        ASSERT_NE(g, nullptr);
        gob_node *m = gob_apply_colour_matrix(g, id, 0, t.space);  // identity, yet a node
        gob_release(g);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(gob_shape(m), t.shape);
        EXPECT_EQ((m->kind_flags & GOB_RAW) != 0, t.raw);
        gob_node *b = leaf();
        gob_node *c = gob_composite(m, GOB_OVER, b, csc_render_space());
        EXPECT_EQ(c == nullptr, t.raw);
        EXPECT_EQ(err_code(), t.raw ? ERR_GOB_RAW_OPERAND : 0);
        err_clear();
        if (c) gob_release(c);
        gob_release(m), gob_release(b);
    }
}

TEST_F(filter_test, filters_widen_bounds_by_their_kernel)
{
    const box page = {0, 0, 100, 100};
    std::vector<f64> k(16, 0.0);
    k[5] = 1;
    struct {
        f32 x0, y0, x1, y1;
        f32 w0, w1, w2, w3;
    } cases[] = {{10, 10, 20, 20, 9, 9, 22, 22}, {0, 0, 5, 5, 0, 0, 7, 7}};
    for (auto &t : cases) {
        gob_node *a = rect(t.x0, t.y0, t.x1, t.y1);
        gob_node *n = gob_gradient(a, 1, 4, k.data(), 1, 15, 0, unit, csc_render_space());
        gob_bounds(n, &page);
        EXPECT_EQ(n->bounds.x0, t.w0);
        EXPECT_EQ(n->bounds.y0, t.w1);
        EXPECT_EQ(n->bounds.x1, t.w2);
        EXPECT_EQ(n->bounds.y1, t.w3);
        gob_release(a), gob_release(n);
    }
}

TEST_F(filter_test, unsharp_mask_kernels_sum_to_one_with_optional_thresholds)
{
    gob_node *a = leaf();
    gob_node *n = gob_unsharp_mask(a, 1, 0.8, 0, 0, 15, 0, unit, csc_render_space());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->operation, GOB_OP_CONVOLUTION);
    EXPECT_EQ(n->f.u, 0u);  // no zero points for an unsharp mask
    i32 w = n->e.conv.w, h = n->e.conv.h;
    EXPECT_EQ(w, 7);        // three radii each side
    EXPECT_EQ(w, h);
    const f64 *k = kernel(n);
    EXPECT_NEAR(std::accumulate(k, k + w * h, 0.0), 1.0, 1e-9);
    EXPECT_GT(k[w * h / 2], 1.0);
    EXPECT_NEAR(k[0], k[w * h - 1], 1e-12);
    // Every weight but the centre is negative and falls off from the centre.
    EXPECT_LT(k[w * h / 2 - 1], k[w * h / 2 - 2]);
    gob_release(n);
    n = gob_unsharp_mask(a, 1, 0.8, 0.2, 0.4, 15, 0, unit, csc_render_space());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->operation, GOB_OP_MASKED_CONVOLUTION);
    const f32 *m = (const f32 *)n->f.p;
    EXPECT_NEAR(m[15] + m[16] + m[17] + m[18], 5, 1e-5);  // slope 5 over the selected channels
    EXPECT_NEAR(m[19], -1, 1e-6);
    gob_node *copy = gob_copy(n);  // the mask record and kernel are duplicated
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->f.p, n->f.p);
    EXPECT_NE(copy->d.p, n->d.p);
    EXPECT_EQ(0, memcmp(copy->d.p, n->d.p, (size_t)n->e.conv.w * n->e.conv.h * sizeof(f64)));
    gob_unref_tree(copy, GOB_HOLD_PARENT, 1);
    gob_release(n);
    EXPECT_EQ(gob_unsharp_mask(a, 1, 0.8, 1, 1, 15, 0, unit, csc_render_space()), a);
    EXPECT_EQ(gob_unsharp_mask(a, 1, 0.8, 0, 0, 15, 0, unit, CSC_CMYK_IMAGE_SETTER), nullptr);
    EXPECT_EQ(err_code(), ERR_GOB_UNSHARP_CMYK);
    err_clear();
    gob_release(a);
}

// The unsharp kernel recomputed directly: the Gaussian sampled at half pixels, averaged 1-4-1,
// scaled to sum −amount, plus amount + 1 at the centre.
TEST_F(filter_test, unsharp_kernel_matches_a_direct_computation)
{
    const f64 amount = 0.6, r = 1.5;
    gob_node *a = leaf();
    gob_node *n = gob_unsharp_mask(a, r, amount, 0, 0, 15, 0, unit, csc_render_space());
    ASSERT_NE(n, nullptr);
    const i32 half = (i32)std::ceil(3 * r), w = 2 * half + 1;
    ASSERT_EQ(n->e.conv.w, w);
    auto g = [&](f64 x, f64 y) {
        if (fabs(x) > 3 * r || fabs(y) > 3 * r) return 0.0;
        f64 q = (x * x + y * y) / (2 * r * r);
        return q > 4.5 ? 0.0 : -amount * exp(-q) / (2 * M_PI * r * r);
    };
    std::vector<f64> want(w * w);
    f64 sum = 0;
    for (int j = -half; j <= half; j++)
        for (int i = -half; i <= half; i++) {
            f64 v = 0;
            for (int dj = -1; dj <= 1; dj++)
                for (int di = -1; di <= 1; di++)
                    v += (di ? 1 : 4) * (dj ? 1 : 4) * g(i + di * 0.5, j + dj * 0.5);
            want[(j + half) * w + i + half] = v / 36;
            sum += v / 36;
        }
    for (f64 &v : want) v *= -amount / sum;
    want[half * w + half] += amount + 1;
    const f64 *k = kernel(n);
    for (int i = 0; i < w * w; i++) ASSERT_NEAR(k[i], want[i], 1e-12) << i;
    gob_release(n);
    // Under a 30° rotation the grid covers the turned square, 2·ceil(3r·(cos + sin)) + 1 = 15
    // pixels, but the Gaussian is cut off on the circle of three radii, which does not turn:
    // trimming gives the width of the unturned kernel back.
    const f64 rot[4] = {cos(M_PI / 6), sin(M_PI / 6), -sin(M_PI / 6), cos(M_PI / 6)};
    n = gob_unsharp_mask(a, r, amount, 0, 0, 15, 0, rot, csc_render_space());
    EXPECT_EQ(n->e.conv.w, w);
    EXPECT_EQ(n->e.conv.h, w);
    k = kernel(n);
    EXPECT_NEAR(std::accumulate(k, k + n->e.conv.w * n->e.conv.h, 0.0), 1.0, 1e-9);
    gob_release(n), gob_release(a);
}

TEST_F(filter_test, close_thresholds_use_the_steep_slope)
{
    struct {
        f64 low, high, slope, offset;
    } cases[] = {
        {0.5, 0.5, 255 / 0.9, -(127 + 0.05) / 0.9},
        {0.5, 0.499, -255 / 0.9, (127 + 0.95) / 0.9},
        {0.2, 0.4, 5, -1},
    };
    for (auto &t : cases) {
        gob_node *a = leaf();
        gob_node *n = gob_unsharp_mask(a, 1, 1, t.low, t.high, 8, 0, unit, csc_render_space());
        ASSERT_NE(n, nullptr);
        const f32 *m = (const f32 *)n->f.p;
        EXPECT_NEAR(m[15], t.slope, 1e-3) << t.low << " " << t.high;
        EXPECT_EQ(m[16], 0);
        EXPECT_NEAR(m[19], t.offset, 1e-4);
        gob_release(a), gob_release(n);
    }
}

}  // namespace
