// Calls that callers and scripts reach with values of their own: bad channel numbers, NaN
// colours, running out of memory part way, converters whose values leave their ranges.
#include <cmath>
#include <limits>

#include "pfvra/csc/csc.h"
#include "pfvra/csc/csc_compiled.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/pf_test.h"

namespace {

class csc_guard_test : public pf_lib_test {
protected:
    void TearDown() override
    {
        pool_fail_at(rip.pool, 0);
        csc_render_exit();
        csc_exit();
        pf_lib_test::TearDown();
    }
};

const csc_bound k_unit[8] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
const int k012[3] = {0, 1, 2};

// Stage channel numbers outside the working vector are refused when the stage is made, so no
// later evaluation reads or writes outside it.
TEST_F(csc_guard_test, stage_channels_outside_the_vector_are_refused)
{
    static const f32 one[1] = {1};
    static const u8 bytes[2] = {0, 255};
    struct { int in, out; } cases[] = {{8, 0}, {0, 8}, {-1, 0}, {0, -3}, {1000000, 0}};
    for (auto &t : cases) {
        csc_converter *c = csc_new(3, 3);
        ASSERT_NE(c, nullptr);
        EXPECT_FALSE(csc_add_matrix(c, 1, &t.in, 1, &t.out, 0, one, k_unit, 8, 0, 0));
        EXPECT_EQ(err_code(), CSC_ERR_BOUNDS) << t.in << " " << t.out;
        err_clear();
        EXPECT_FALSE(csc_add_1d_lut8(c, 1, &t.in, &t.out, bytes, 2, k_unit));
        EXPECT_EQ(err_code(), CSC_ERR_BOUNDS);
        err_clear();
        EXPECT_FALSE(csc_add_copy(c, 1, &t.in, &t.out));
        EXPECT_EQ(err_code(), CSC_ERR_BOUNDS);
        err_clear();
        EXPECT_EQ(csc_stage_count(c), 0);
        f32 x[8] = {0.5f, 0.5f, 0.5f}, y[8];
        EXPECT_TRUE(csc_convert_colour(c, x, y));
        csc_release(c);
    }
}

// A range map over more channels than the vector holds is refused, not written past its end.
TEST_F(csc_guard_test, range_map_channel_count_is_checked)
{
    csc_converter *c = csc_new(8, 8);
    ASSERT_NE(c, nullptr);
    int ch[9] = {0, 1, 2, 3, 4, 5, 6, 7, 0};
    csc_bound target[9];
    for (auto &b : target) b = {0, 2};
    EXPECT_FALSE(csc_add_range_map(c, 9, ch, target));
    EXPECT_EQ(err_code(), CSC_ERR_BOUNDS);
    err_clear();
    EXPECT_FALSE(csc_add_range_map(c, -1, ch, target));
    EXPECT_EQ(err_code(), CSC_ERR_BOUNDS);
    err_clear();
    EXPECT_EQ(csc_stage_count(c), 0);
    csc_release(c);
}

// A NaN colour through a 1-D table takes the first entry instead of an index from nowhere.
TEST_F(csc_guard_test, nan_through_a_table_stays_inside_it)
{
    csc_converter *c = csc_new(1, 1);
    static const int ch0[1] = {0};
    static const u8 bytes[4] = {10, 20, 30, 40};
    ASSERT_TRUE(csc_add_1d_lut8(c, 1, ch0, ch0, bytes, 4, k_unit));
    ASSERT_TRUE(csc_build(c));
    f32 x[8] = {std::numeric_limits<f32>::quiet_NaN()}, y[8];
    ASSERT_TRUE(csc_convert_colour(c, x, y));
    EXPECT_NEAR(y[0], 10 / 255.0f, 1e-6);
    csc_release(c);
}

// Running out of memory at any allocation of the first conversion fails that call with 902025
// and leaves the converter usable: the next call converts correctly.
TEST_F(csc_guard_test, out_of_memory_while_compiling_leaves_converter_usable)
{
    u8 want[3];
    {
        csc_converter *c = csc_space_converter(CSC_RGB, CSC_LAB, 0);
        u8 in[3] = {200, 30, 90};
        const u8 *ip[3] = {&in[0], &in[1], &in[2]};
        u8 *op[3] = {&want[0], &want[1], &want[2]};
        ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
        csc_release(c);
        csc_space_cache_free();
    }
    for (int n = 1;; n++) {
        csc_converter *c = csc_space_converter(CSC_RGB, CSC_LAB, 0);
        ASSERT_NE(c, nullptr);
        u8 in[3] = {200, 30, 90}, out[3] = {0, 0, 0};
        const u8 *ip[3] = {&in[0], &in[1], &in[2]};
        u8 *op[3] = {&out[0], &out[1], &out[2]};
        pool_fail_at(rip.pool, n);
        int ok = csc_convert(c, 1, ip, op, 1, 1);
        bool armed = pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!ok) {
            EXPECT_EQ(err_code(), 902025) << n;
            err_clear();
            ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1)) << n;
        }
        EXPECT_EQ(out[0], want[0]) << n;
        EXPECT_EQ(out[1], want[1]) << n;
        EXPECT_EQ(out[2], want[2]) << n;
        csc_release(c);
        csc_space_cache_free();
        if (armed) break;
        ASSERT_LT(n, 200);
    }
}

// Multi-input function whose chroma outputs leave their bounds (2.0 over 0..1).
int spill(void *, const f32 *in, f32 *out, int release)
{
    if (release) return 1;
    out[0] = in[0];
    out[1] = 2.0f;
    out[2] = -1.0f;
    return 1;
}

int pass3(void *, const f32 *in, f32 *out, int release)
{
    if (release) return 1;
    for (int i = 0; i < 3; i++) out[i] = in[i];
    return 1;
}

f32 half(f32 x, void *, int release) { return release ? 0 : x * 0.5f; }

// A clamping stage on one channel does not bring the other channels back into range: a grid that
// follows must still limit the codes it looks up.
TEST_F(csc_guard_test, grid_after_a_partial_clamp_limits_its_inputs)
{
    static const int ch0[1] = {0};
    for (int target : {12, 8}) {
        csc_converter *c = csc_new(3, 3);
        ASSERT_TRUE(csc_add_mv_func(c, 3, k012, 3, k012, spill, nullptr, k_unit, 8, 0));
        ASSERT_TRUE(csc_add_1d_func(c, 1, ch0, ch0, half, nullptr, k_unit, 8, 1));
        ASSERT_TRUE(csc_add_mv_func(c, 3, k012, 3, k012, pass3, nullptr, k_unit, 8, 0));
        ASSERT_TRUE(csc_build(c));
        if (target == 12) {
            u8 in[3] = {100, 50, 50}, out[3];
            const u8 *ip[3] = {&in[0], &in[1], &in[2]};
            u8 *op[3] = {&out[0], &out[1], &out[2]};
            ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
            EXPECT_NEAR(out[0], 50, 1);
            EXPECT_EQ(out[1], 255);
            EXPECT_EQ(out[2], 0);
        } else {
            csc_compiled_step *chain = nullptr;
            ASSERT_TRUE(csc_compile(c, 8, &chain));
            i32 v[8] = {csc_from_byte(100), csc_from_byte(50), csc_from_byte(50)};
            for (csc_compiled_step *s = chain; s; s = s->next) s->kernel(s, v);
            csc_compiled_free(chain);
        }
        csc_release(c);
    }
}

// A conversion function that converts pixels through a converter of its own, which is compiled
// on that first use, while the outer converter is itself being compiled: the inner compilation
// is refused with 1302022, the outer one fails with it, and both converters work afterwards.
csc_converter *g_inner;

int converts_pixels(void *, const f32 *in, f32 *out, int release)
{
    if (release) return 1;
    u8 b[3] = {10, 20, 30}, o[3];
    const u8 *ip[3] = {&b[0], &b[1], &b[2]};
    u8 *op[3] = {&o[0], &o[1], &o[2]};
    for (int i = 0; i < 3; i++) out[i] = in[i];
    return csc_convert(g_inner, 1, ip, op, 1, 1);
}

TEST_F(csc_guard_test, compilation_inside_a_compilation_is_refused)
{
    static const int ch0[1] = {0};
    g_inner = csc_new(3, 3);
    ASSERT_TRUE(csc_add_1d_func(g_inner, 1, ch0, ch0, half, nullptr, k_unit, 8, 0));
    ASSERT_TRUE(csc_build(g_inner));
    csc_converter *outer = csc_new(3, 3);
    ASSERT_TRUE(csc_add_mv_func(outer, 3, k012, 3, k012, converts_pixels, nullptr, k_unit, 8, 0));
    ASSERT_TRUE(csc_build(outer));
    u8 in[3] = {200, 100, 50}, out[3] = {0, 0, 0};
    const u8 *ip[3] = {&in[0], &in[1], &in[2]};
    u8 *op[3] = {&out[0], &out[1], &out[2]};
    EXPECT_FALSE(csc_convert(outer, 1, ip, op, 1, 1));
    EXPECT_EQ(err_code(), CSC_ERR_NESTED_COMPILE);
    err_clear();
    // Once the inner converter is compiled, the outer one compiles and converts.
    ASSERT_TRUE(csc_convert(g_inner, 1, ip, op, 1, 1));
    EXPECT_NEAR(out[0], 100, 1);
    ASSERT_TRUE(csc_convert(outer, 1, ip, op, 1, 1));
    EXPECT_EQ(out[0], 200);
    EXPECT_EQ(out[1], 100);
    EXPECT_EQ(out[2], 50);
    csc_release(outer);
    csc_release(g_inner);
}

// Channel bounds as a script may give them (empty, reversed, infinite, NaN) on a callback
// converter with input curves and on a matrix: conversion and compilation stay within their
// tables and give some bytes.
int count_release(int release, void *data, f32, f32, f32, f32 *, int)
{
    if (release) ++*(int *)data;
    return 1;
}

int mix3(int release, void *, f32 a, f32 b, f32 c, f32 *out, int)
{
    if (release) return 1;
    out[0] = a * 0.5f + b * 0.5f;
    out[1] = b * c;
    out[2] = a - c;
    return 1;
}

f32 square_curve(int, f32 v) { return v * v; }

TEST_F(csc_guard_test, odd_bounds_compile_and_convert)
{
    const f32 inf = std::numeric_limits<f32>::infinity(), nan = std::numeric_limits<f32>::quiet_NaN();
    csc_bound cases[][3] = {
        {{0, 0}, {0, 1}, {0, 1}},
        {{1, 0}, {5, -5}, {0, 1}},
        {{0, inf}, {-inf, inf}, {0, 1}},
        {{nan, 1}, {0, nan}, {nan, nan}},
        {{-1e30f, 1e30f}, {0, 1e-30f}, {0, 1}},
    };
    static const f32 mix[12] = {0.5f, 0.25f, 0, 0.1f, 0.2f, 0.6f, 0, 0.1f, 0, 0, 0.8f, 0.1f};
    for (auto &b : cases) {
        for (int target : {12, 8}) {
            csc_converter *cb = csc_new_callback(3, 3, 7, 3, 7, 16, mix3, nullptr);
            ASSERT_NE(cb, nullptr);
            ASSERT_TRUE(csc_set_input_space_named(cb, "odd", 3, b));
            ASSERT_TRUE(csc_add_input_curves(cb, square_curve, b));
            ASSERT_TRUE(csc_add_matrix(cb, 3, k012, 3, k012, 1, mix, b, 12, 0, 0));
            ASSERT_TRUE(csc_add_matrix(cb, 3, k012, 3, k012, 1, mix, b, 8, 0, 1));
            ASSERT_TRUE(csc_build(cb));
            csc_compiled_step *chain = nullptr;
            if (csc_compile(cb, target, &chain)) {
                for (int v = 0; v <= 4080; v += 408) {
                    i32 w[8] = {v << CSC_FRAC, (4080 - v) << CSC_FRAC, (v / 2) << CSC_FRAC};
                    for (csc_compiled_step *s = chain; s; s = s->next) s->kernel(s, w);
                }
                csc_compiled_free(chain);
            } else {
                err_clear();
            }
            u8 in[3] = {0, 128, 255}, out[3];
            const u8 *ip[3] = {&in[0], &in[1], &in[2]};
            u8 *op[3] = {&out[0], &out[1], &out[2]};
            if (!csc_convert(cb, 1, ip, op, 1, 1)) err_clear();
            csc_release(cb);
        }
    }
}

// Channel counts of a callback converter that its masks cannot supply name the side at fault.
TEST_F(csc_guard_test, callback_counts_name_their_side)
{
    struct { int channels, nin, in_mask, nout, out_mask, code, arg; } cases[] = {
        {3, 4, 7, 3, 7, CSC_ERR_INPUT_COUNT, 4},
        {3, -1, 7, 3, 7, CSC_ERR_INPUT_COUNT, -1},
        {3, 3, 7, 2, 1, CSC_ERR_OUTPUT_COUNT, 2},
        {0, 0, 0, 0, 0, CSC_ERR_INPUT_COUNT, 0},
        {9, 3, 7, 3, 7, CSC_ERR_INPUT_COUNT, 9},
    };
    for (auto &t : cases) {
        int released = 0;
        EXPECT_EQ(csc_new_callback(t.channels, t.nin, t.in_mask, t.nout, t.out_mask, 16, count_release,
                                   &released),
                  nullptr);
        EXPECT_EQ(err_code(), t.code) << t.nin << " " << t.nout;
        // The caller's data is released exactly once, as when a made converter goes.
        EXPECT_EQ(released, 1) << t.nin << " " << t.nout;
        err_clear();
    }
}

// Whichever allocation fails, the caller's data is released exactly once.
TEST_F(csc_guard_test, callback_data_released_once_when_memory_runs_out)
{
    for (int n = 1;; n++) {
        int released = 0;
        pool_fail_at(rip.pool, n);
        csc_converter *c = csc_new_callback(3, 3, 7, 3, 7, 16, count_release, &released);
        pool_fail_at(rip.pool, 0);
        if (c) {
            EXPECT_EQ(released, 0);
            csc_release(c);
            EXPECT_EQ(released, 1);
            break;
        }
        EXPECT_EQ(err_code(), 902025) << n;
        EXPECT_EQ(released, 1) << n;
        err_clear();
    }
}

// Each job is run with its n-th allocation failing, for every n until none fails: a failing job
// reports 902025 and leaves nothing behind (the leak check at exit), and the same job then
// succeeds once memory is back.
f32 ramp_curve(int, f32 v) { return v; }

int job_space_converter(void)
{
    csc_converter *c = csc_space_converter(CSC_YC1C2, CSC_PF_LAB, 1);
    csc_release(c);
    return c != nullptr;
}

int job_concat(void)
{
    csc_converter *a = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    csc_converter *b = csc_space_converter(CSC_CMY, CSC_YCBCR, 0);
    csc_converter *r = a && b ? csc_concat(a, b) : nullptr;
    csc_release(a);
    csc_release(b);
    csc_release(r);
    return r != nullptr;
}

int job_callback(void)
{
    csc_converter *c = csc_new_callback(3, 3, 7, 3, 7, 16, mix3, nullptr);
    int ok = c && csc_add_input_curves(c, ramp_curve, k_unit) && csc_build(c);
    u8 in[3] = {1, 2, 3}, out[3];
    const u8 *ip[3] = {&in[0], &in[1], &in[2]};
    u8 *op[3] = {&out[0], &out[1], &out[2]};
    ok = ok && csc_convert(c, 1, ip, op, 1, 1);
    csc_release(c);
    return ok;
}

int job_render(void)
{
    csc_render_init();
    int ok = csc_set_render_space("RGB", nullptr, nullptr) && csc_set_device_space(CSC_CMY, nullptr);
    csc_converter *a = ok ? csc_to_render_converter(CSC_LAB, nullptr) : nullptr;
    csc_converter *b = a ? csc_render_to_device() : nullptr;
    ok = a && b;
    csc_release(a);
    csc_release(b);
    csc_render_exit();
    return ok;
}

int job_compile(int a, int b, int precision)
{
    csc_converter *c = csc_space_converter(a, b, 0);
    csc_compiled_step *chain = nullptr;
    int ok = c && csc_compile(c, precision, &chain);
    csc_compiled_free(chain);
    csc_release(c);
    return ok;
}

int job_compile_card(void) { return job_compile(CSC_RGB, CSC_LAB, 8); }
int job_compile_yc1c2(void) { return job_compile(CSC_YC1C2, CSC_RGB_709, 12); }
int job_compile_bgra(void) { return job_compile(CSC_BGRA, CSC_MONO_NIF, 12); }

TEST_F(csc_guard_test, every_allocation_failure_is_reported_and_clean)
{
    struct { const char *name; int (*job)(void); } jobs[] = {
        {"space converter", job_space_converter},
        {"concat", job_concat},
        {"callback", job_callback},
        {"render", job_render},
        {"compile at 8", job_compile_card},
        {"compile YC1C2", job_compile_yc1c2},
        {"compile BGRA", job_compile_bgra},
    };
    for (auto &j : jobs) {
        for (int n = 1;; n++) {
            pool_fail_at(rip.pool, n);
            int ok = j.job();
            bool armed = pool_fail_armed(rip.pool);
            pool_fail_at(rip.pool, 0);
            csc_space_cache_free();
            if (armed) {
                EXPECT_TRUE(ok) << j.name;
                break;
            }
            if (!ok) {
                EXPECT_EQ(err_code(), 902025) << j.name << " " << n;
                err_clear();
                EXPECT_TRUE(j.job()) << j.name << " " << n;
                csc_space_cache_free();
            }
            err_clear();
            ASSERT_LT(n, 2000) << j.name;
        }
    }
}

}  // namespace
