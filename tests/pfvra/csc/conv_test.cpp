// Converters and stages: creation, evaluation, joining, concatenation, callbacks, masks and
// matrix inversion.
#include <cmath>
#include <algorithm>
#include <random>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "tests/support/pf_test.h"

namespace {

// Each test runs on the library state that pf_lib_test sets up. The extra step is at the end:
// csc_exit comes before the base TearDown, so the converter module closes while the base fixture's
// state still stands.
class csc_conv_test : public pf_lib_test {
protected:
    void TearDown() override
    {
        csc_exit();
        pf_lib_test::TearDown();
    }
};

const int k012[3] = {0, 1, 2};
// Eight 0..1 ranges, one per channel, so the same array serves the tests with one, three and four
// channels alike.
const csc_bound k_unit[8] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};

TEST_F(csc_conv_test, channel_counts_are_checked)
{
    // The arg field is the number the error must carry, which is the count that was refused: -2
    // for the pair (-2, 3), 9 for (9, 3). It shows that the message names the bad count and not
    // the good one beside it.
    struct { int in, out, code, arg; } cases[] = {
        {0, 3, CSC_ERR_INPUT_COUNT, 0}, {3, 0, CSC_ERR_OUTPUT_COUNT, 0}, {-2, 3, CSC_ERR_INPUT_COUNT, -2},
        {9, 3, CSC_ERR_INPUT_COUNT, 9},
    };
    for (auto &t : cases) {
        // Clearing first makes the code and argument read below belong to this pair and not to the
        // one before.
        err_clear();
        EXPECT_EQ(csc_new(t.in, t.out), nullptr);
        EXPECT_EQ(err_code(), t.code);
        // Error arguments are kept as text, so the count is turned back into a number before it is
        // compared.
        EXPECT_EQ(atoi(rip.err.args[0]), t.arg);
    }
    err_clear();
}

TEST_F(csc_conv_test, converter_without_stages_is_identity)
{
    csc_converter *c = csc_new(3, 3);
    ASSERT_TRUE(csc_build(c));
    f32 in[3] = {0.2f, 0.5f, 0.9f}, out[8];
    ASSERT_TRUE(csc_convert_colour(c, in, out));
    // Equality is exact on purpose: with no stage in the list, no arithmetic may touch the values.
    for (int i = 0; i < 3; i++) EXPECT_EQ(out[i], in[i]);
    EXPECT_TRUE(csc_is_identity(c));
    // Naming an output space while the input space is left unset is enough to end the identity,
    // although there is still no stage. The used-input mask stays 0, because it follows the stages
    // and not the spaces.
    csc_set_output_space(c, CSC_RGB);
    EXPECT_FALSE(csc_is_identity(c));
    EXPECT_EQ(csc_used_input_mask(c), 0);
    csc_release(c);
}

TEST_F(csc_conv_test, stage_evaluation)
{
    // Wrapping matrix over 0..360.
    csc_converter *c = csc_new(1, 1);
    int ch0 = 0;
    f32 one = 1;
    csc_bound hue = {0, 360};
    csc_set_input_space_named(c, "hue", 1, &hue);
    // The single coefficient is 1 with no constant column, so the matrix alone would change
    // nothing and whatever moves a value is the wrap over the hue bounds.
    ASSERT_TRUE(csc_add_matrix(c, 1, &ch0, 1, &ch0, 0, &one, &hue, 8, 0, 1));
    ASSERT_TRUE(csc_build(c));
    // Whole turns are added or taken off until the value lies in range: 370 - 360 = 10, -30 + 360
    // = 330, and 1090 needs three turns, 1090 - 1080 = 10.
    struct { f32 in, out; } wrap[] = {{370, 10}, {-30, 330}, {100, 100}, {1090, 10}};
    for (auto &t : wrap) {
        f32 o[8];
        ASSERT_TRUE(csc_convert_colour(c, &t.in, o));
        EXPECT_NEAR(o[0], t.out, 1e-3) << t.in;
    }
    csc_release(c);

    // 1-D table of 256 entries: ends exact, halfway between nodes the mean.
    c = csc_new(1, 1);
    u8 t[256];
    for (int i = 0; i < 256; i++) t[i] = (u8)(i * i / 255);
    ASSERT_TRUE(csc_add_1d_lut8(c, 1, &ch0, &ch0, t, 256, k_unit));
    ASSERT_TRUE(csc_build(c));
    // The last two inputs lie outside 0..1 and must give the end entries instead of reading past
    // the table: 2 gives 255/255 = 1 and -1 gives 0.
    struct { f32 in, out; } lut[] = {{0, t[0] / 255.f}, {1, t[255] / 255.f},
                                     {10.5f / 255, (t[10] + t[11]) / 510.f}, {2, 1}, {-1, 0}};
    for (auto &l : lut) {
        f32 o[8];
        ASSERT_TRUE(csc_convert_colour(c, &l.in, o));
        EXPECT_NEAR(o[0], l.out, 1e-5) << l.in;
    }
    csc_release(c);
}

// Tetrahedral interpolation of a 3-input table against a direct evaluation in double.
TEST_F(csc_conv_test, multi_input_table_interpolates_tetrahedrally)
{
    const int n = 5;
    i16 grid[n * n * n * 3];
    // The largest value is 148 + 176 + 212 + 200 = 736, so it fits an i16. The b * b term bends
    // the table along the second input, which makes the choice of cell matter.
    auto f = [](int a, int b, int c, int o) { return (a * 37 + b * b * 11 + c * 53 + o * 100) % 4000; };
    for (int a = 0; a < n; a++)
        for (int b = 0; b < n; b++)
            for (int c = 0; c < n; c++)
                for (int o = 0; o < 3; o++) grid[((a * n + b) * n + c) * 3 + o] = (i16)f(a, b, c, o);
    csc_converter *cv = csc_new(3, 3);
    ASSERT_TRUE(csc_add_mv_lut16(cv, 3, k012, 3, k012, n, grid, 4, k_unit, 12, 0));
    ASSERT_TRUE(csc_build(cv));
    // A fixed seed gives the same 200 points on each run, so the trial number printed on a failure
    // is enough to find the point again.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (int trial = 0; trial < 200; trial++) {
        double x[3] = {u(rng), u(rng), u(rng)};
        int cell[3];
        double fr[3];
        for (int i = 0; i < 3; i++) {
            // The coordinate is rounded to f32 first because the converter is given f32 values;
            // otherwise the two sides would evaluate slightly different points.
            double w = (f32)x[i] * (n - 1);
            // A coordinate that rounds to 1 gives w = 4, which has no cell above it. The limit n -
            // 2 puts it in cell 3 with fraction 1, so corner + 1 stays inside the grid.
            cell[i] = std::min((int)w, n - 2);
            fr[i] = w - cell[i];
        }
        // Barycentric weights of the tetrahedron that holds the point.
        int ord[3] = {0, 1, 2};
        // The axes are ordered by falling fraction, which picks one of the six tetrahedra of the
        // cell. Fractions 0.2, 0.7, 0.5 give the order 1, 2, 0 and the weights 0.3, 0.2, 0.3, 0.2,
        // which add up to 1.
        std::sort(ord, ord + 3, [&](int p, int q) { return fr[p] > fr[q]; });
        int corner[3] = {cell[0], cell[1], cell[2]};
        double want[3] = {0, 0, 0}, w[4] = {1 - fr[ord[0]], fr[ord[0]] - fr[ord[1]], fr[ord[1]] - fr[ord[2]], fr[ord[2]]};
        for (int step = 0; step < 4; step++) {
            // The walk goes from the cell's lowest corner to its highest, one axis per step with
            // the largest fraction first, so it visits the four corners that the weights belong
            // to.
            if (step > 0) corner[ord[step - 1]]++;
            for (int o = 0; o < 3; o++) want[o] += w[step] * f(corner[0], corner[1], corner[2], o);
        }
        f32 in[3] = {(f32)x[0], (f32)x[1], (f32)x[2]}, out[8];
        ASSERT_TRUE(csc_convert_colour(cv, in, out));
        // Full scale in the table is 4080, that is 255 x 16, so the expected sum is divided by it
        // to reach the converter's 0..1 range.
        for (int o = 0; o < 3; o++) EXPECT_NEAR(out[o], want[o] / 4080, 1e-4) << trial;
    }
    csc_release(cv);
}

// Builds two gamma stages that run in opposite directions (the flag after the exponent is 1, then
// 0), so equal exponents undo each other. The caller owns the result and must release it.
csc_converter *gamma_conv(f32 g1, f32 g2, int clamp)
{
    csc_converter *c = csc_new(3, 3);
    csc_add_gamma(c, 3, k012, k012, g1, 1, 8);
    if (clamp) {
        // Same curve pair, but the second stage clamps.
        csc_add_gamma(c, 3, k012, k012, g2, 0, 8);
        // The flag is set on the stage itself, and before csc_build, so the build already sees the
        // clamping stage.
        c->stages.last->stage->clamp = 1;
    } else {
        csc_add_gamma(c, 3, k012, k012, g2, 0, 8);
    }
    csc_build(c);
    return c;
}

TEST_F(csc_conv_test, joining_cancels_exact_inverses_only)
{
    // The left field is the number of stages that must survive. Equal exponents vanish entirely;
    // 2.2 against 1.8 keeps both; a clamping second stage also keeps both, since it alters values
    // outside its range and is no exact inverse.
    struct { f32 g1, g2; int clamp, left; } cases[] = {
        {2.2f, 2.2f, 0, 0}, {2.2f, 1.8f, 0, 2}, {2.2f, 2.2f, 1, 2},
    };
    for (auto &t : cases) {
        csc_converter *c = gamma_conv(t.g1, t.g2, t.clamp);
        csc_list a = {c->stages.first, c->stages.first}, b = {c->stages.last, c->stages.last};
        // Split the converter's list into its two stages without relinking nodes.
        csc_list sa = {nullptr, nullptr}, sb = {nullptr, nullptr}, joined;
        csc_stage_append(a.first->stage, &sa);
        csc_stage_append(b.first->stage, &sb);
        ASSERT_TRUE(csc_stages_join(&sa, &sb, &joined));
        int n = 0;
        for (csc_node *nd = joined.first; nd; nd = nd->next) n++;
        EXPECT_EQ(n, t.left) << t.g1 << " " << t.g2 << " " << t.clamp;
        // Joining does not take over its two input lists: joined, sa and sb are each freed here,
        // and the converter, which lists the same stages, is released after them.
        csc_stages_free(&joined);
        csc_stages_free(&sa);
        csc_stages_free(&sb);
        csc_release(c);
    }
}

TEST_F(csc_conv_test, concatenation)
{
    // Lab output joined to RGB input: the bridge goes through XYZ.
    csc_converter *a = csc_space_converter(CSC_RGB, CSC_LAB, 0), *b = csc_space_converter(CSC_RGB, CSC_CMY, 0);
    csc_converter *ab = csc_concat(a, b);
    ASSERT_NE(ab, nullptr);
    f32 in[3] = {0.2f, 0.4f, 0.6f}, out[8];
    ASSERT_TRUE(csc_convert_colour(ab, in, out));
    // The way to Lab and back cancels, so what remains is CMY = 1 - RGB: 0.2, 0.4, 0.6 become 0.8,
    // 0.6, 0.4.
    EXPECT_NEAR(out[0], 0.8f, 1e-4);
    EXPECT_NEAR(out[1], 0.6f, 1e-4);
    EXPECT_NEAR(out[2], 0.4f, 1e-4);
    EXPECT_EQ(csc_input_space(ab), CSC_RGB);
    EXPECT_EQ(csc_output_space(ab), CSC_CMY);
    // Only the joined converter goes here. Concatenation leaves its sources usable, and b is
    // joined again twice below.
    csc_release(ab);

    // A custom output meeting a table input fails.
    csc_converter *custom = csc_new(3, 3);
    csc_set_input_space(custom, CSC_RGB);
    csc_set_output_name(custom, "ink");
    csc_build(custom);
    err_clear();
    EXPECT_EQ(csc_concat(custom, b), nullptr);
    EXPECT_EQ(err_code(), CSC_ERR_CONCAT);
    err_clear();

    // Four outputs followed by a 3-in 3-out converter: channel 3 passes through.
    csc_converter *four = csc_new(3, 4);
    csc_set_input_space(four, CSC_RGB);
    csc_set_output_space(four, CSC_RGB);
    const int ch3[1] = {3};
    // Coefficient 0 followed by the constant 0.25: output channel 3 is 0.25 whatever channel 0
    // holds, so its value is easy to recognise after the join.
    const f32 row[2] = {0, 0.25f};
    csc_add_matrix(four, 1, k012, 1, ch3, 1, row, k_unit, 8, 0, 0);
    ASSERT_TRUE(csc_build(four));
    csc_converter *f4 = csc_concat(four, b);
    ASSERT_NE(f4, nullptr);
    EXPECT_EQ(csc_output_channels(f4), 4);
    ASSERT_TRUE(csc_convert_colour(f4, in, out));
    EXPECT_NEAR(out[3], 0.25f, 1e-6);
    EXPECT_NEAR(out[0], 0.8f, 1e-4);
    csc_release(f4);
    csc_release(four);
    csc_release(custom);
    csc_release(a);
    csc_release(b);
}

struct cb_log {
    f32 a, b, c;
    int calls, released, refuse;
};

// The release call is counted and returns before the colour arguments are looked at. On an
// ordinary call the outputs are written even when the function refuses; only the zero return tells
// the caller to fail.
int cb_fn(int release, void *data, f32 a, f32 b, f32 c, f32 *out, int)
{
    cb_log *l = (cb_log *)data;
    if (release) return ++l->released;
    l->calls++;
    l->a = a;
    l->b = b;
    l->c = c;
    out[0] = 1 - a;
    out[1] = 1 - b;
    out[2] = 1 - c;
    out[3] = std::min(a, std::min(b, c));
    return !l->refuse;
}

f32 square_curve(int, f32 v) { return v * v; }
// Fails by returning -1, and only above 0.5, so the failure appears after part of the curve has
// been sampled successfully.
f32 failing_curve(int, f32 v) { return v > 0.5f ? -1 : v; }

TEST_F(csc_conv_test, callback_converters)
{
    cb_log log = {};
    // 7 and 15 are channel masks, bits 0 to 2 for three inputs and bits 0 to 3 for four outputs.
    // The mask queries below must give them back.
    csc_converter *c = csc_new_callback(3, 3, 7, 4, 15, 16, cb_fn, &log);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(csc_output_channels(c), 4);
    ASSERT_TRUE(csc_build(c));
    f32 in[3] = {0.1f, 0.5f, 0.9f}, out[8];
    ASSERT_TRUE(csc_convert_colour(c, in, out));
    // Without input curves no table lies before the function, so the arguments must arrive bit for
    // bit.
    EXPECT_EQ(log.a, 0.1f);
    EXPECT_EQ(log.c, 0.9f);
    EXPECT_NEAR(out[3], 0.1f, 1e-6);
    EXPECT_TRUE(csc_black_from_colour(c));
    EXPECT_EQ(csc_live_output_mask(c), 15);
    EXPECT_EQ(csc_used_input_mask(c), 7);

    // Input curves: an identity curve leaves the values seen by the function unchanged up to
    // the table's resolution; a square curve also (it is undone before the call).
    csc_converter *d = csc_new_callback(3, 3, 7, 3, 7, 16, cb_fn, &log);
    ASSERT_TRUE(csc_add_input_curves(d, square_curve, k_unit));
    ASSERT_TRUE(csc_build(d));
    // The function alone is one stage, as the failing case below shows, so adding the curves
    // brings three more.
    EXPECT_EQ(csc_stage_count(d), 4);
    ASSERT_TRUE(csc_convert_colour(d, in, out));
    EXPECT_NEAR(log.a, 0.1f, 1.0 / 255);
    EXPECT_NEAR(log.b, 0.5f, 1.0 / 255);
    EXPECT_NEAR(log.c, 0.9f, 1.0 / 255);
    csc_release(d);

    // A curve that fails is reported and leaves the converter as it was.
    d = csc_new_callback(3, 3, 7, 3, 7, 16, cb_fn, &log);
    err_clear();
    EXPECT_FALSE(csc_add_input_curves(d, failing_curve, k_unit));
    EXPECT_EQ(err_code(), CSC_ERR_CURVE);
    err_clear();
    EXPECT_EQ(csc_stage_count(d), 1);
    csc_release(d);

    // A refusing function fails the conversion with 1302020.
    log.refuse = 1;
    EXPECT_FALSE(csc_convert_colour(c, in, out));
    EXPECT_EQ(err_code(), CSC_ERR_FUNCTION);
    err_clear();
    // Both d converters used this log too, so the release of c is measured from the count at this
    // point and not from zero.
    int released = log.released;
    csc_release(c);
    EXPECT_EQ(log.released, released + 1);
}

TEST_F(csc_conv_test, dependency_masks)
{
    // 4 in, 4 out: a matrix mixing channel 3 into channel 0 only.
    csc_converter *c = csc_new(4, 4);
    const int in1[1] = {3}, out1[1] = {0};
    // Coefficient -1 and constant 1: output 0 becomes 1 - input 3, which replaces the old channel
    // 0.
    f32 m[2] = {-1, 1};
    csc_add_matrix(c, 1, in1, 1, out1, 1, m, k_unit, 8, 0, 0);
    ASSERT_TRUE(csc_build(c));
    EXPECT_TRUE(csc_black_into_colour(c));
    EXPECT_FALSE(csc_black_from_colour(c));
    // Bit n stands for channel n. Input 3 is the only one used, hence 8; outputs 0 and 3 both
    // depend on it, hence 1 | 8. Channels 1 and 2 merely pass through and are not counted.
    EXPECT_EQ(csc_used_input_mask(c), 8);
    EXPECT_EQ(csc_live_output_mask(c), 1 | 8);
    csc_release(c);
}

TEST_F(csc_conv_test, bounds_propagation_refuses_missing_channels)
{
    csc_converter *c = csc_new(3, 3);
    const int ch5[1] = {5};
    f32 one = 1;
    // Channel 5 does not exist in a three-channel converter. The refusal is expected from
    // csc_build, which follows the bounds through the stages, and not from adding the matrix.
    csc_add_matrix(c, 1, ch5, 1, k012, 0, &one, k_unit, 8, 0, 0);
    EXPECT_FALSE(csc_build(c));
    EXPECT_EQ(err_code(), CSC_ERR_BOUNDS);
    err_clear();
    csc_release(c);
}

TEST_F(csc_conv_test, matrix_inversion)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2, 2);
    for (int n = 1; n <= 5; n++)
        for (int trial = 0; trial < 20; trial++) {
            f32 a[25], keep[25], inv[25];
            // The condition i % (n + 1) == 0 picks the diagonal, for n = 3 the entries 0, 4 and 8.
            // Adding 4 there moves it to 2..6, which makes a nearly singular draw unlikely.
            for (int i = 0; i < n * n; i++) keep[i] = a[i] = u(rng) + (i % (n + 1) == 0 ? 4.0f : 0.0f);
            int ok = -1;
            ASSERT_TRUE(gen_mtx_invert(a, n, n, inv, n, &ok));
            ASSERT_EQ(ok, 1);
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    double s = 0;
                    // The product uses the copy in keep, so the check holds even if the inversion
                    // works in place on a.
                    for (int k = 0; k < n; k++) s += (double)keep[i * n + k] * inv[k * n + j];
                    EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-4);
                }
        }
    struct { f32 m[9]; } singular[] = {
        {{1, 2, 3, 0, 0, 0, 4, 5, 6}},   // a zero row
        {{1, 2, 3, 2, 4, 6, 1, 0, 1}},   // dependent rows: the pivot comes out exactly zero
    };
    for (auto &s : singular) {
        f32 inv[9] = {0};
        // A singular matrix is not a failed call: the function still returns true and reports
        // through ok. Starting at -1 tells a flag that was never written from a real 0 or 1.
        int ok = -1;
        ASSERT_TRUE(gen_mtx_invert(s.m, 3, 3, inv, 3, &ok));
        EXPECT_EQ(ok, 0);
    }
}

}  // namespace
