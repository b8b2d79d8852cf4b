// Compiled conversion against the exact float conversion, chain shapes, caches.
#include <algorithm>
#include <array>
#include <set>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/csc/csc.h"
#include "pfvra/csc/csc_compiled.h"
#include "pfvra/general/err.h"
#include "tests/support/pf_test.h"

namespace {

class csc_compile_test : public pf_lib_test {
protected:
    void TearDown() override
    {
        csc_exit();
        pf_lib_test::TearDown();
    }
};

// The exact conversion of one 8-bit colour, quantised to 8 bits over the output bounds.
bool exact8(csc_converter *c, const u8 *in, u8 *out)
{
    bool inside = true;
    f32 x[CSC_CHANNELS] = {0}, y[CSC_CHANNELS] = {0};
    for (int i = 0; i < c->in_count; i++)
        x[i] = c->in_bounds[i].min + (c->in_bounds[i].max - c->in_bounds[i].min) * in[i] / 255.0f;
    EXPECT_TRUE(csc_convert_colour(c, x, y));
    for (int j = 0; j < c->out_count; j++) {
        double v = (y[j] - c->out_bounds[j].min) / (c->out_bounds[j].max - c->out_bounds[j].min) * 255;
        out[j] = (u8)(v < 0 ? 0 : v > 255 ? 255 : std::floor(v + 0.5));
        inside &= v > -0.5 && v < 255.5;
    }
    return inside;
}

void run_chain8(const csc_compiled_step *chain, int nin, int nout, const u8 *in, u8 *out)
{
    i32 v[CSC_CHANNELS] = {0};
    for (int i = 0; i < nin; i++) v[i] = csc_from_byte(in[i]);
    for (const csc_compiled_step *s = chain; s; s = s->next) s->kernel(s, v);
    for (int j = 0; j < nout; j++) out[j] = csc_to_byte(v[j]);
}

// The 8-bit code in a's output bounds of each output of an exact conversion, and whether every
// output lies inside them.
bool exact_codes(csc_converter *c, const f32 *x, std::array<u8, 3> &code)
{
    f32 y[8];
    EXPECT_TRUE(csc_convert_colour(c, x, y));
    bool inside = true;
    for (int j = 0; j < 3; j++) {
        double v = (y[j] - c->out_bounds[j].min) / (c->out_bounds[j].max - c->out_bounds[j].min) * 255;
        inside &= v > -0.5 && v < 255.5;
        code[j] = (u8)(v < 0 ? 0 : v > 255 ? 255 : std::floor(v + 0.5));
    }
    return inside;
}

// 8-bit codes in space a of colours that exist in every table space, those of the "RGB" cube:
// an 18^3 grid over the cube, its dark corner code by code, its edges and faces (the saturated
// colours), all computed exactly.  Then codes of a itself on either side of the nodes of a
// 16-node grid (multiples of 17) that lie in the cube, where interpolation switches cells.
std::vector<std::array<u8, 3>> gamut_codes(int a)
{
    std::vector<std::array<u8, 3>> rgb, codes;
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15) rgb.push_back({(u8)r, (u8)g, (u8)b});
    for (int r = 0; r < 24; r += 2)
        for (int g = 0; g < 24; g += 2)
            for (int b = 0; b < 24; b += 3) rgb.push_back({(u8)r, (u8)g, (u8)b});
    for (int face = 0; face < 6; face++)
        for (int u = 0; u < 256; u += 9)
            for (int v = 0; v < 256; v += 9) {
                std::array<u8, 3> c;
                c[face % 3] = face < 3 ? 0 : 255;
                c[(face + 1) % 3] = (u8)u;
                c[(face + 2) % 3] = (u8)v;
                rgb.push_back(c);
            }
    csc_converter *to = csc_space_converter(CSC_RGB, a, 0), *back = csc_space_converter(a, CSC_RGB, 0);
    // A code is kept when its own colour lies in the cube too (within half a code): rounding
    // into a may carry a saturated colour just outside, where the "RGB" curve's infinite slope
    // at black turns any difference into many codes.
    auto in_cube = [&](const std::array<u8, 3> &code) {
        f32 x[3];
        for (int n = 0; n < 3; n++)
            x[n] = back->in_bounds[n].min + (back->in_bounds[n].max - back->in_bounds[n].min) * code[n] / 255.0f;
        std::array<u8, 3> in_rgb;
        return exact_codes(back, x, in_rgb);
    };
    for (const auto &c : rgb) {
        f32 x[3] = {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f};
        std::array<u8, 3> code;
        if (exact_codes(to, x, code) && in_cube(code)) codes.push_back(code);
    }
    const int near[] = {-1, 0, 1};
    for (int i = 0; i < 16; i += 3)
        for (int j = 1; j < 16; j += 3)
            for (int k = 2; k < 16; k += 3)
                for (int d : near) {
                    int q[3] = {17 * i + d, 17 * j - d, 17 * k + d};
                    std::array<u8, 3> code;
                    for (int n = 0; n < 3; n++) code[n] = (u8)std::min(255, std::max(0, q[n]));
                    if (in_cube(code)) codes.push_back(code);
                }
    csc_release(to);
    csc_release(back);
    return codes;
}

// Largest difference in codes between compiled and exact conversion over the given inputs,
// counting only colours whose exact result lies inside the output bounds.
int max_error(csc_converter *c, int precision, const std::vector<std::array<u8, 3>> &inputs)
{
    csc_compiled_step *chain = nullptr;
    if (precision == 8) {
        EXPECT_TRUE(csc_compile(c, 8, &chain));
    }
    int worst = 0;
    for (const auto &code : inputs) {
        u8 in[3] = {code[0], code[1], code[2]}, want[8], got[8];
        if (!exact8(c, in, want)) continue;
        if (precision == 8) run_chain8(chain, 3, c->out_count, in, got);
        else {
            const u8 *ip[3] = {&in[0], &in[1], &in[2]};
            u8 *op[8];
            for (int j = 0; j < 8; j++) op[j] = &got[j];
            EXPECT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
        }
        for (int j = 0; j < c->out_count; j++) worst = std::max(worst, std::abs(want[j] - got[j]));
    }
    csc_compiled_free(chain);
    return worst;
}

// Every table-space pair from one source space, compiled at precisions 12 and 8, against the
// exact conversion quantised to 8 bits: the software chain on the colours of gamut_codes, the
// card's chain on the 18^3 grid over the cube.
class csc_pairs_test : public csc_compile_test, public ::testing::WithParamInterface<int> {};

TEST_P(csc_pairs_test, compiled_matches_exact_conversion)
{
    int a = GetParam(), worst12 = 0, worst8 = 0;
    std::vector<std::array<u8, 3>> inputs = gamut_codes(a), grid;
    ASSERT_FALSE(inputs.empty());
    csc_converter *to = csc_space_converter(CSC_RGB, a, 0);
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15) {
                f32 x[3] = {r / 255.0f, g / 255.0f, b / 255.0f};
                std::array<u8, 3> code;
                if (exact_codes(to, x, code)) grid.push_back(code);
            }
    csc_release(to);
    for (int b = 1; b < 20; b++) {
        csc_converter *c = csc_space_converter(a, b, 0);
        ASSERT_NE(c, nullptr) << a << " " << b;
        worst12 = std::max(worst12, max_error(c, 12, inputs));
        worst8 = std::max(worst8, max_error(c, 8, grid));
        csc_release(c);
    }
    // The software chain within 2 codes; the card's 8-bit chain pinned at its largest difference
    // (16-node grids of 8-bit values).
    EXPECT_LE(worst12, 2) << csc_space_name(a);
    EXPECT_LE(worst8, 87) << csc_space_name(a);
    RecordProperty("worst12", worst12);
    RecordProperty("worst8", worst8);
}

INSTANTIATE_TEST_SUITE_P(table_spaces, csc_pairs_test, ::testing::Range(1, 20));

// Pairs whose error must stay small: the common paths of images and pages.
TEST_F(csc_compile_test, common_pairs_are_within_a_code_or_two)
{
    struct { int a, b, e12, e8; } cases[] = {
        {CSC_RGB, CSC_LAB, 1, 2}, {CSC_SRGB, CSC_LAB, 1, 2}, {CSC_RGB, CSC_CMY, 0, 0},
        {CSC_LAB, CSC_LAB, 0, 0}, {CSC_SRGB, CSC_XYZ, 1, 2},
    };
    for (auto &t : cases) {
        std::vector<std::array<u8, 3>> inputs = gamut_codes(t.a);
        csc_converter *c = csc_space_converter(t.a, t.b, 0);
        EXPECT_LE(max_error(c, 12, inputs), t.e12) << csc_space_name(t.a) << " " << csc_space_name(t.b);
        EXPECT_LE(max_error(c, 8, inputs), t.e8) << csc_space_name(t.a) << " " << csc_space_name(t.b);
        csc_release(c);
    }
}

// Custom converters: a 3-to-4 separation function, a 17-node table with clamping, 1-D tables
// followed by a matrix with offset, a copy that swaps channels before a curve.
int separation(void *, const f32 *in, f32 *out, int release)
{
    if (release) return 1;
    f32 c = 1 - in[0], m = 1 - in[1], y = 1 - in[2], k = std::min(c, std::min(m, y));
    out[0] = c - k;
    out[1] = m - k;
    out[2] = y - k;
    out[3] = k;
    return 1;
}

csc_converter *custom_converter(int which)
{
    static const int ch[4] = {0, 1, 2, 3};
    static const int rev[3] = {2, 1, 0};
    static const csc_bound unit[4] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}};
    csc_converter *c = nullptr;
    if (which == 0) {
        c = csc_new(3, 4);
        csc_set_input_space(c, CSC_RGB);
        csc_add_mv_func(c, 3, ch, 4, ch, separation, nullptr, unit, 8, 0);
    } else if (which == 1) {
        c = csc_new(3, 3);
        std::vector<u8> g(17 * 17 * 17 * 3);
        for (int a = 0; a < 17; a++)
            for (int b = 0; b < 17; b++)
                for (int d = 0; d < 17; d++) {
                    u8 *p = &g[((a * 17 + b) * 17 + d) * 3];
                    p[0] = (u8)std::min(255, a * 16);
                    p[1] = (u8)std::min(255, b * d);
                    p[2] = (u8)(255 - std::min(255, a * 8 + d * 8));
                }
        csc_add_mv_lut8(c, 3, ch, 3, ch, 17, g.data(), unit, 1);
    } else if (which == 2) {
        c = csc_new(3, 3);
        u8 t[256];
        for (int i = 0; i < 256; i++) t[i] = (u8)std::lround(255 * std::pow(i / 255.0, 1.8));
        static const f32 m[12] = {0.8f, 0.1f, 0.1f, 0, 0.1f, 0.8f, 0.1f, 0, 0.2f, 0.2f, 0.5f, 0.1f};
        csc_add_1d_lut8(c, 3, ch, ch, t, 256, unit);
        csc_add_matrix(c, 3, ch, 3, ch, 1, m, unit, 12, 0, 0);
    } else if (which == 4) {
        // A hue turned half-way round, wrapping inside 0..360.
        static const csc_bound hue[3] = {{0, 360}, {0, 1}, {0, 1}};
        static const f32 m[2] = {1, 180};
        c = csc_new(3, 3);
        csc_set_input_space_named(c, "HSV", 3, hue);
        csc_add_matrix(c, 1, ch, 1, ch, 1, m, hue, 8, 0, 1);
    } else {
        c = csc_new(3, 3);
        csc_set_input_space(c, CSC_RGB);
        csc_add_copy(c, 3, ch, rev);
        csc_add_gamma(c, 3, ch, ch, 1.8f, 0, 10);
    }
    EXPECT_TRUE(csc_build(c));
    return c;
}

TEST_F(csc_compile_test, custom_converters_match_exact_conversion)
{
    std::vector<std::array<u8, 3>> inputs;
    for (int r = 0; r < 256; r += 17)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 17) inputs.push_back({(u8)r, (u8)g, (u8)b});
    struct { int which, e12, e8; } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 2}, {3, 1, 1}, {4, 1, 1}};
    for (auto &t : cases) {
        csc_converter *c = custom_converter(t.which);
        EXPECT_LE(max_error(c, 12, inputs), t.e12) << t.which;
        EXPECT_LE(max_error(c, 8, inputs), t.e8) << t.which;
        csc_release(c);
    }
}

TEST_F(csc_compile_test, empty_chain_returns_every_byte)
{
    csc_converter *c = csc_new(3, 3);
    csc_build(c);
    std::vector<u8> in(256 * 3), out(256 * 3);
    for (int i = 0; i < 256; i++) in[3 * i] = in[3 * i + 1] = in[3 * i + 2] = (u8)i;
    const u8 *ip[3] = {&in[0], &in[1], &in[2]};
    u8 *op[3] = {&out[0], &out[1], &out[2]};
    ASSERT_TRUE(csc_convert(c, 256, ip, op, 3, 3));
    EXPECT_EQ(in, out);
    EXPECT_EQ(c->chain, nullptr);
    csc_release(c);
}

TEST_F(csc_compile_test, rgb_white_to_lab_and_grey_axis)
{
    csc_converter *c = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    for (int v : {0, 64, 128, 200, 255}) {
        u8 in[3] = {(u8)v, (u8)v, (u8)v}, out[3];
        const u8 *ip[3] = {&in[0], &in[1], &in[2]};
        u8 *op[3] = {&out[0], &out[1], &out[2]};
        ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
        if (v == 255) {
            EXPECT_NEAR(out[0], 255, 1);
        }
        // Neutral inputs stay neutral: a and b sit on the chroma midpoint.
        EXPECT_NEAR(out[1], 128, 1) << v;
        EXPECT_NEAR(out[2], 128, 1) << v;
    }
    csc_release(c);
    // Lab to RGB: grey Lab codes (a = b = 128) hit the grid's neutral nodes at precision 8.
    c = csc_space_converter(CSC_LAB, CSC_RGB, 0);
    csc_compiled_step *chain = nullptr;
    ASSERT_TRUE(csc_compile(c, 8, &chain));
    for (int l = 0; l < 256; l += 5) {
        u8 in[3] = {(u8)l, 128, 128}, got[3];
        run_chain8(chain, 3, 3, in, got);
        EXPECT_LE(std::abs(got[0] - got[1]), 1) << l;
        EXPECT_LE(std::abs(got[2] - got[1]), 1) << l;
    }
    csc_compiled_free(chain);
    csc_release(c);
}

// Table steps skip evaluating the middles of intervals that a power curve's bound shows straight:
// the chains come out step for step as when every middle is evaluated (the same fine zones and
// values), for the page's Lab to RGB conversion (whose output gamma spans far outside 0..1), the
// video gammas, and gamma curves on either side of 2 in both directions.
bool same_chains(const csc_compiled_step *a, const csc_compiled_step *b)
{
    for (; a && b; a = a->next, b = b->next) {
        if (a->kind != b->kind || a->in_count != b->in_count) return false;
        if (a->kind != 1) continue;
        for (int k = 0; k < a->in_count; k++) {
            const auto &x = a->u.table, &y = b->u.table;
            if (x.entries[k] != y.entries[k] || x.zone_first[k] != y.zone_first[k] || x.zone_count[k] != y.zone_count[k])
                return false;
            if (memcmp(x.table[k], y.table[k], (x.entries[k] + 1) * sizeof(i32)) != 0) return false;
            if (x.zone_count[k] && memcmp(x.zone[k], y.zone[k], (x.zone_count[k] * 256 + 1) * sizeof(i32)) != 0)
                return false;
        }
    }
    return !a && !b;
}

TEST_F(csc_compile_test, skipped_zone_middles_leave_the_chain_as_a_full_scan_makes_it)
{
    static const int ch[3] = {0, 1, 2};
    std::vector<csc_converter *> convs;
    for (int out : {CSC_RGB, CSC_RGB_709_22, CSC_RGB_709_18, CSC_RGB_709_14, CSC_SRGB})
        convs.push_back(csc_space_converter(CSC_LAB, out, 0));
    convs.push_back(csc_space_converter(CSC_XYZ, CSC_RGB, 0));
    for (f32 g : {0.4f, 1.5f, 2.6f, 3.2f})
        for (int encode : {0, 1}) {
            csc_converter *c = csc_new(3, 3);
            csc_set_input_space(c, CSC_RGB);
            csc_add_gamma(c, 3, ch, ch, g, encode, 12);
            EXPECT_TRUE(csc_build(c));
            convs.push_back(c);
        }
    int zoned = 0;
    for (size_t i = 0; i < convs.size(); i++) {
        csc_compiled_step *full = nullptr, *skipping = nullptr;
        csc_set_zone_full_scan(1);
        EXPECT_TRUE(csc_compile(convs[i], 12, &full));
        csc_set_zone_full_scan(0);
        EXPECT_TRUE(csc_compile(convs[i], 12, &skipping));
        EXPECT_TRUE(same_chains(full, skipping)) << "converter " << i;
        for (const csc_compiled_step *s = full; s; s = s->next)
            for (int k = 0; s->kind == 1 && k < s->in_count; k++) zoned += s->u.table.zone_count[k] > 0;
        csc_compiled_free(full);
        csc_compiled_free(skipping);
        csc_release(convs[i]);
    }
    EXPECT_GT(zoned, 12);   // the cases reach the fine zones
}

// Rows through the cached converter give the chain's own bytes pixel for pixel: rows of noise
// (after which rows leave the cache alone for a while), runs of repeated pixels, and interleaved
// and separate output planes, for a device-link grid of 4 outputs and a table grid of 3.
TEST_F(csc_compile_test, rows_match_the_chain_whether_or_not_the_cache_is_used)
{
    for (int which : {0, 1}) {
        csc_converter *c = custom_converter(which);
        int nout = c->out_count;
        csc_compiled_step *chain = nullptr;
        ASSERT_TRUE(csc_compile(c, 12, &chain));
        const int W = 500;
        std::vector<u8> row(W * 3), packed(W * 4), planes(W * 4);
        unsigned seed = 99;
        for (int r = 0; r < 80; r++) {
            for (int i = 0; i < W * 3; i++) {
                seed = seed * 1103515245u + 12345u;
                // Rows 40..59 repeat each pixel four times; the rest are noise.
                int src = r >= 40 && r < 60 ? (i / 12) * 12 + i % 3 : i;
                row[i] = src == i ? (u8)(seed >> 16) : row[src];
            }
            const u8 *ip[3] = {&row[0], &row[1], &row[2]};
            u8 *op[4], *pp[4];
            for (int j = 0; j < 4; j++) op[j] = &packed[j], pp[j] = &planes[j * W];
            ASSERT_TRUE(csc_convert(c, W, ip, op, 3, nout));
            ASSERT_TRUE(csc_convert(c, W, ip, pp, 3, 1));
            for (int x = 0; x < W; x++) {
                u8 want[8];
                run_chain8(chain, 3, nout, &row[x * 3], want);
                for (int j = 0; j < nout; j++) {
                    ASSERT_EQ(packed[x * nout + j], want[j]) << which << " row " << r << " x " << x;
                    ASSERT_EQ(planes[j * W + x], want[j]) << which << " row " << r << " x " << x;
                }
            }
        }
        csc_compiled_free(chain);
        csc_release(c);
    }
}

// A band's pixels converted in place on their way to the file (4-byte pixels, the fourth byte
// kept): the page's Lab to RGB conversion and a table-and-matrix chain give the chain's own bytes
// pixel for pixel over rows of noise (after which rows leave the cache alone for a while), runs
// of one colour and of two alternating ones; no fourth byte changes, and a row whose last pixel's
// fourth byte lies past its end is read and written only inside it.
TEST_F(csc_compile_test, pixels_converted_in_place_match_the_chain)
{
    csc_converter *lab = csc_space_converter(CSC_LAB, CSC_RGB, 0);
    for (csc_converter *c : {lab, custom_converter(2)}) {
        csc_compiled_step *chain = nullptr;
        ASSERT_TRUE(csc_compile(c, 12, &chain));
        ASSERT_TRUE(chain && chain->next);   // a chain of several steps, not a grid or a matrix
        unsigned seed = 5;
        auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
        for (int r = 0; r < 90; r++) {
            const int W = r % 30 == 29 ? 1 + r % 3 : 300;
            std::vector<u8> row(W * 4), keep;
            for (int x = 0; x < W; x++) {
                // Rows 40..59 hold runs of 1 to 8 pixels of one colour and of two alternating ones.
                bool runs = r >= 40 && r < 60;
                int run = runs ? (int)(next() % 8) + 1 : 1;
                u8 a[3] = {(u8)next(), (u8)next(), (u8)next()}, b[3] = {(u8)next(), (u8)next(), (u8)next()};
                bool two = runs && next() % 2;
                for (int k = 0; k < run && x < W; k++, x++)
                    for (int j = 0; j < 3; j++) row[x * 4 + j] = two && k % 2 ? b[j] : a[j];
                x--;
            }
            for (int x = 0; x < W; x++) row[x * 4 + 3] = (u8)next();
            std::vector<u8> in = row;
            // The last pixel's fourth byte is left off the row's own buffer.
            std::vector<u8> pixels(row.begin(), row.end() - 1);
            u8 *b = pixels.data();
            const u8 *ip[3] = {b, b + 1, b + 2};
            u8 *op[3] = {b, b + 1, b + 2};
            ASSERT_TRUE(csc_convert(c, W, ip, op, 4, 4));
            for (int x = 0; x < W; x++) {
                u8 want[8];
                run_chain8(chain, 3, 3, &in[x * 4], want);
                for (int j = 0; j < 3; j++) ASSERT_EQ(pixels[x * 4 + j], want[j]) << "row " << r << " x " << x;
                if (x < W - 1) {
                    ASSERT_EQ(pixels[x * 4 + 3], in[x * 4 + 3]) << "row " << r << " x " << x;
                }
            }
        }
        csc_compiled_free(chain);
        csc_release(c);
    }
}

// A long conversion (a page of pixels) through a chain of several steps: once the chain has
// converted a million pixels it may be replaced by a grid sampled from it, but only where the grid
// stays within 2 codes of the chain at the centre of every cell.  A smooth chain (a curve and a
// matrix) gives the chain's bytes within 2 at every cell centre afterwards; a curve with a bump of
// 6 codes in one cell (4 or 5 after the matrix) keeps the chain, its bytes exact.
TEST_F(csc_compile_test, long_conversions_keep_to_the_chain_at_every_cell_centre)
{
    static const int ch[3] = {0, 1, 2};
    static const csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    static const f32 m[12] = {0.8f, 0.1f, 0.1f, 0, 0.1f, 0.8f, 0.1f, 0, 0.2f, 0.2f, 0.5f, 0.1f};
    std::vector<u8> centres;
    for (int a = 4; a < 256; a += 8)
        for (int b = 4; b < 256; b += 8)
            for (int d = 4; d < 256; d += 8)
                centres.insert(centres.end(), {(u8)a, (u8)b, (u8)d});
    const i32 N = (i32)centres.size() / 3;
    struct { const char *what; int bump, slack; } cases[] = {{"smooth", 0, 2}, {"bump at 100", 6, 0}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        u8 curve[256];
        for (int i = 0; i < 256; i++)
            curve[i] = (u8)std::min(255L, std::lround(255 * std::pow(i / 255.0, 1.8)) + (i >= 100 && i < 104 ? t.bump : 0));
        csc_converter *c = csc_new(3, 3);
        csc_add_1d_lut8(c, 3, ch, ch, curve, 256, unit);
        csc_add_matrix(c, 3, ch, 3, ch, 1, m, unit, 12, 0, 0);
        csc_compiled_step *chain = nullptr;
        ASSERT_TRUE(csc_compile(c, 12, &chain));
        ASSERT_TRUE(chain && chain->next);
        // A million pixels and more (mostly one colour, as a page's are).
        std::vector<u8> page(3 * 1100000, 200), out(page.size());
        for (size_t i = 0; i < centres.size(); i++)
            page[i] = centres[i];
        const u8 *ip[3] = {&page[0], &page[1], &page[2]};
        u8 *op[3] = {&out[0], &out[1], &out[2]};
        ASSERT_TRUE(csc_convert(c, (i32)(page.size() / 3), ip, op, 3, 3));
        // Then every cell centre.
        const u8 *cp[3] = {&centres[0], &centres[1], &centres[2]};
        ASSERT_TRUE(csc_convert(c, N, cp, op, 3, 3));
        int worst = 0;
        for (i32 x = 0; x < N; x++) {
            u8 want[8];
            run_chain8(chain, 3, 3, &centres[3 * x], want);
            for (int j = 0; j < 3; j++)
                worst = std::max(worst, std::abs((int)out[3 * x + j] - (int)want[j]));
        }
        EXPECT_LE(worst, t.slack);
        csc_compiled_free(chain);
        csc_release(c);
    }
}

// A page's conversion out of the render space (a photo: every pixel a new colour, millions of
// them) leaves the chain for a faster form after a quarter of a million pixels; that form must give
// the chain's bytes exactly: for the default output, for sRGB (whose curve turns below black, where its bytes are all 0), and for outputs whose chains
// end otherwise (CMY, 709 RGB) and keep to the chain.  After a page of noise and gradients, probes in both
// layouts a band and a row use: a 29-step lattice over all of Lab, every code of each channel with
// the others at their ends and middles (black, the gamut's edges), and noise, in runs of one
// colour too; the fourth byte of each in-place pixel stays.
TEST_F(csc_compile_test, long_conversions_out_of_lab_give_the_chains_bytes)
{
    std::vector<u8> probes;
    for (int a = 0; a < 256; a += 9)
        for (int b = 0; b < 256; b += 9)
            for (int d = 0; d < 256; d += 9) probes.insert(probes.end(), {(u8)a, (u8)b, (u8)d});
    for (int ch = 0; ch < 3; ch++)
        for (int v = 0; v < 256; v++)
            for (int u : {0, 128, 255})
                for (int w : {0, 128, 255}) {
                    u8 px[3] = {(u8)u, (u8)w, (u8)w};
                    px[ch] = (u8)v;
                    px[(ch + 1) % 3] = (u8)u;
                    probes.insert(probes.end(), px, px + 3);
                }
    unsigned seed = 11;
    auto next = [&] { return (u8)((seed = seed * 1103515245u + 12345u) >> 16); };
    for (int i = 0; i < 6000; i++) {
        u8 px[3] = {next(), next(), next()};
        for (int k = 0; k < 1 + i % 3; k++) probes.insert(probes.end(), px, px + 3);
    }
    const i32 N = (i32)probes.size() / 3;
    for (int out : {CSC_RGB, CSC_SRGB, CSC_CMY, CSC_RGB_709}) {
        SCOPED_TRACE(out);
        csc_converter *c = csc_space_converter(CSC_LAB, out, 0);
        ASSERT_NE(c, nullptr);
        csc_compiled_step *chain = nullptr;
        ASSERT_TRUE(csc_compile(c, 12, &chain));
        // The page: 300,000 pixels in place, noise and gradients.
        std::vector<u8> page(4 * 3000);
        for (int r = 0; r < 100; r++) {
            for (int x = 0; x < 3000; x++) {
                bool noise = r % 2;
                page[4 * x] = noise ? next() : (u8)(x * 255 / 2999);
                page[4 * x + 1] = noise ? next() : (u8)(r * 2 + x % 50);
                page[4 * x + 2] = noise ? next() : (u8)(255 - x % 256);
            }
            u8 *b = page.data();
            const u8 *ip[3] = {b, b + 1, b + 2};
            u8 *op[3] = {b, b + 1, b + 2};
            ASSERT_TRUE(csc_convert(c, 3000, ip, op, 4, 4));
        }
        std::vector<u8> pixels(4 * (size_t)N), row(3 * (size_t)N);
        for (i32 x = 0; x < N; x++) {
            memcpy(&pixels[4 * x], &probes[3 * x], 3);
            pixels[4 * x + 3] = (u8)x;
        }
        u8 *b = pixels.data();
        const u8 *ip[3] = {b, b + 1, b + 2};
        u8 *op[3] = {b, b + 1, b + 2};
        ASSERT_TRUE(csc_convert(c, N, ip, op, 4, 4));
        const u8 *rp[3] = {&probes[0], &probes[1], &probes[2]};
        u8 *qp[3] = {&row[0], &row[1], &row[2]};
        ASSERT_TRUE(csc_convert(c, N, rp, qp, 3, 3));
        for (i32 x = 0; x < N; x++) {
            u8 want[8];
            run_chain8(chain, 3, 3, &probes[3 * x], want);
            for (int j = 0; j < 3; j++) {
                ASSERT_EQ(pixels[4 * x + j], want[j]) << "in place, probe " << x << " channel " << j;
                ASSERT_EQ(row[3 * x + j], want[j]) << "row, probe " << x << " channel " << j;
            }
            ASSERT_EQ(pixels[4 * x + 3], (u8)x) << "probe " << x;
        }
        csc_compiled_free(chain);
        csc_release(c);
    }
}

// The direct grid path saturates as the chain's own kernel and byte conversion do: a device
// link whose grid values are overwritten with values far outside 0..4080 (both signs, and
// corners that differ wildly) gives the chain's bytes pixel for pixel.
TEST_F(csc_compile_test, direct_grid_path_matches_the_chain_outside_the_range)
{
    csc_converter *c = custom_converter(0);
    const int W = 400;
    std::vector<u8> row(W * 3), out(W * 4);
    const u8 *ip[3] = {&row[0], &row[1], &row[2]};
    u8 *op[4] = {&out[0], &out[1], &out[2], &out[3]};
    ASSERT_TRUE(csc_convert(c, W, ip, op, 3, 4));
    const csc_compiled_step *g = c->chain;
    ASSERT_TRUE(g && !g->next && g->kind == 0);
    i64 values = g->u.grid.stride[0] * g->u.grid.nodes;
    unsigned seed = 7;
    for (i64 i = 0; i < values; i++) {
        seed = seed * 1103515245u + 12345u;
        g->u.grid.grid[i] = (i16)((seed >> 8) % 5 == 0 ? (seed >> 16) % 9000 - 4500 : (seed >> 12) & 0xffff);
    }
    for (int r = 0; r < 20; r++) {
        for (auto &b : row) {
            seed = seed * 1103515245u + 12345u;
            b = (u8)(seed >> 16);
        }
        ASSERT_TRUE(csc_convert(c, W, ip, op, 3, 4));
        for (int x = 0; x < W; x++) {
            u8 want[4];
            run_chain8(g, 3, 4, &row[x * 3], want);
            for (int j = 0; j < 4; j++) ASSERT_EQ(out[x * 4 + j], want[j]) << "row " << r << " x " << x;
        }
    }
    csc_release(c);
}

TEST_F(csc_compile_test, colour_cache)
{
    csc_converter *c = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    u8 in[3] = {10, 20, 30}, out[3];
    const u8 *ip[3] = {&in[0], &in[1], &in[2]};
    u8 *op[3] = {&out[0], &out[1], &out[2]};
    ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
    ASSERT_NE(c->cache, nullptr);
    u32 key = ((30u + 256) * 256 + 20) * 256 + 10;
    // The slot of that key holds the key and the stored bytes (a current-slot pointer comes
    // first, then 4111 slots of 12 bytes).
    struct slot { u32 key; u8 out[4]; u32 filled; };
    slot *slots = (slot *)((char *)c->cache + sizeof(void *));
    slot *s = &slots[key % 4111];
    EXPECT_EQ(s->key, key);
    EXPECT_EQ(s->filled, 1u);
    EXPECT_EQ(s->out[0], out[0]);
    // A hit answers from the slot: change the slot's byte and convert again.
    s->out[0] = 77;
    ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
    EXPECT_EQ(out[0], 77);
    // Key + 4111 = key + 15 + 16 * 256: the bytes (25, 36, 30) share the slot and evict it.
    u8 other[3] = {25, 36, 30};
    ASSERT_EQ((((30u + 256) * 256 + 36) * 256 + 25) % 4111, key % 4111);
    const u8 *ip2[3] = {&other[0], &other[1], &other[2]};
    ASSERT_TRUE(csc_convert(c, 1, ip2, op, 1, 1));
    EXPECT_NE(s->key, key);
    ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
    EXPECT_NE(out[0], 77);
    EXPECT_EQ(s->key, key);
    csc_release(c);

    // One input channel, or 3 in and 5 out: the null cache.
    csc_converter *one = csc_new(1, 1), *five = csc_new(3, 5);
    csc_build(one);
    csc_build(five);
    ASSERT_TRUE(csc_choose_cache(one));
    ASSERT_TRUE(csc_choose_cache(five));
    EXPECT_EQ(one->cache, nullptr);
    EXPECT_EQ(five->cache, nullptr);
    EXPECT_EQ(one->cache_lookup(one, nullptr, nullptr, 0), 0);
    csc_release(one);
    csc_release(five);
}

TEST_F(csc_compile_test, chain_shapes)
{
    struct { int a, b, p; const char *kinds; } cases[] = {
        {CSC_RGB, CSC_LAB, 12, "1212"},     // gamma table, XYZ matrix, Lab f table, Lab matrix
        {CSC_RGB, CSC_LAB, 8, "0"},         // one grid at card precision
        {CSC_RGB, CSC_CMY, 12, "2"},        // the chains cancel down to 1 - x
        {CSC_YC1C2, CSC_RGB_709, 12, "021"}, // roll-off grid (taking the expansion), matrix, curve
    };
    for (auto &t : cases) {
        csc_converter *c = csc_space_converter(t.a, t.b, 0);
        csc_compiled_step *chain = nullptr;
        ASSERT_TRUE(csc_compile(c, t.p, &chain));
        std::string kinds;
        for (csc_compiled_step *s = chain; s; s = s->next) kinds += (char)('0' + s->kind);
        EXPECT_EQ(kinds, t.kinds) << csc_space_name(t.a) << " " << csc_space_name(t.b) << " " << t.p;
        csc_compiled_free(chain);
        csc_release(c);
    }
}

// A fill operation that refuses stops the fill with 1302020.
int refuse_fill(i16 *, const i32 *nodes, csc_compiled_step *, void *) { return nodes[0] < 3; }

TEST_F(csc_compile_test, fill_grid_refusal)
{
    csc_converter *c = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    csc_compiled_step *chain = nullptr;
    ASSERT_TRUE(csc_compile(c, 8, &chain));
    ASSERT_EQ(chain->kind, 0);
    EXPECT_FALSE(csc_lut_fill_grid(chain, refuse_fill, nullptr));
    EXPECT_EQ(err_code(), CSC_ERR_FUNCTION);
    err_clear();
    csc_compiled_free(chain);
    csc_release(c);
}

int failing_mv(void *, const f32 *in, f32 *out, int release)
{
    if (release) return 1;
    out[0] = in[0];
    return in[0] < 0.5f;
}

TEST_F(csc_compile_test, failing_function_fails_before_writing)
{
    static const int ch[3] = {0, 1, 2};
    static const csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    csc_converter *c = csc_new(3, 3);
    csc_add_mv_func(c, 3, ch, 3, ch, failing_mv, nullptr, unit, 8, 0);
    ASSERT_TRUE(csc_build(c));
    u8 in[3] = {1, 2, 3}, out[3] = {9, 9, 9};
    const u8 *ip[3] = {&in[0], &in[1], &in[2]};
    u8 *op[3] = {&out[0], &out[1], &out[2]};
    EXPECT_FALSE(csc_convert(c, 1, ip, op, 1, 1));
    EXPECT_EQ(err_code(), CSC_ERR_FUNCTION);
    EXPECT_EQ(out[0], 9);
    err_clear();
    csc_release(c);
}

// Input curves spread the compiled grid's nodes: a function that is steep near 0 converts
// far better when the curves put more nodes there.
int root_fn(int release, void *, f32 a, f32 b, f32 c, f32 *out, int)
{
    if (release) return 1;
    out[0] = std::sqrt(std::max(a, 0.0f));
    out[1] = std::sqrt(std::max(b, 0.0f));
    out[2] = std::sqrt(std::max(c, 0.0f));
    return 1;
}

f32 root_curve(int, f32 v) { return std::sqrt(v); }

TEST_F(csc_compile_test, input_curves_shape_the_grid)
{
    std::vector<std::array<u8, 3>> inputs;
    for (int v = 0; v < 256; v += 3) inputs.push_back({(u8)v, (u8)(255 - v), (u8)(v / 2)});
    static const csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    csc_converter *plain = csc_new_callback(3, 3, 7, 3, 7, 16, root_fn, nullptr);
    csc_converter *curved = csc_new_callback(3, 3, 7, 3, 7, 16, root_fn, nullptr);
    ASSERT_TRUE(csc_add_input_curves(curved, root_curve, unit));
    ASSERT_TRUE(csc_build(plain));
    ASSERT_TRUE(csc_build(curved));
    int e_plain = max_error(plain, 12, inputs), e_curved = max_error(curved, 12, inputs);
    EXPECT_GE(e_plain, 8);
    EXPECT_LE(e_curved, 1);
    csc_release(plain);
    csc_release(curved);
}

// Four inputs take the general multilinear kernel.
int cmyk_to_rgb(void *, const f32 *in, f32 *out, int release)
{
    if (release) return 1;
    for (int i = 0; i < 3; i++) out[i] = (1 - in[i]) * (1 - in[3]);
    return 1;
}

TEST_F(csc_compile_test, four_inputs_use_the_general_kernel)
{
    static const int ch[4] = {0, 1, 2, 3};
    static const csc_bound unit[4] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}};
    csc_converter *c = csc_new(4, 3);
    csc_add_mv_func(c, 4, ch, 3, ch, cmyk_to_rgb, nullptr, unit, 8, 0);
    ASSERT_TRUE(csc_build(c));
    int worst = 0;
    for (int k = 0; k < 256; k += 51)
        for (int v = 0; v < 256; v += 17) {
            u8 in[4] = {(u8)v, (u8)(255 - v), (u8)(v / 3), (u8)k}, got[3];
            const u8 *ip[4] = {&in[0], &in[1], &in[2], &in[3]};
            u8 *op[3] = {&got[0], &got[1], &got[2]};
            ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
            for (int i = 0; i < 3; i++) {
                double want = (1 - in[i] / 255.0) * (1 - k / 255.0) * 255;
                worst = std::max(worst, (int)std::lround(std::fabs(want - got[i])));
            }
        }
    EXPECT_LE(worst, 2);
    EXPECT_EQ(c->cache, nullptr);
    csc_release(c);
}

// A converter into a space of its own (Lab to linear RGB as bytes 0..255) joined to a clamped
// ink function on that space: the joined rows match converting in two steps, colour for colour,
// and the grey axis comes out as worked out from the space constants (ink = (1 - R) x 255).
int invert_inks(void *, const f32 *in, f32 *out, int release)
{
    if (!release)
        for (int i = 0; i < 4; i++) out[i] = (1 - in[i < 3 ? i : 0]) * 255;
    return 1;
}

TEST_F(csc_compile_test, joined_to_an_own_space_converts_as_two_steps)
{
    const int k012[3] = {0, 1, 2};
    const csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}}, bytes[3] = {{0, 255}, {0, 255}, {0, 255}}, ink[4] = {{0, 255}, {0, 255}, {0, 255}, {0, 255}};
    const int k4[4] = {0, 1, 2, 3};
    csc_converter *lin = csc_space_converter(CSC_LAB, CSC_RGB_LINEAR, 0), *scale = csc_new(3, 3), *inks = csc_new(3, 4);
    ASSERT_TRUE(csc_set_input_space(scale, CSC_RGB_LINEAR) && csc_add_range_map(scale, 3, k012, bytes) &&
                csc_build(scale));
    csc_converter *front = csc_concat(lin, scale);
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(csc_output_space(front), 0);
    ASSERT_TRUE(csc_set_input_space_named(inks, "Printer RGB", 3, csc_output_bounds(front)) &&
                csc_add_range_map(inks, 3, k012, unit) &&
                csc_add_mv_func(inks, 3, k012, 4, k4, invert_inks, nullptr, ink, 12, 1) && csc_build(inks));
    csc_converter *joined = csc_concat(front, inks);
    ASSERT_NE(joined, nullptr);

    auto row = [](csc_converter *c, const u8 *in, u8 *out) {
        const u8 *ip[3] = {&in[0], &in[1], &in[2]};
        u8 *op[4] = {&out[0], &out[1], &out[2], &out[3]};
        EXPECT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
    };
    const f32 *white = csc_space_white(CSC_XYZ);
    for (int code : {0, 64, 128, 200, 255}) {
        f64 fy = (100.0 * code / 255 + 16) / 116, y = fy >= 0.2068927 ? fy * fy * fy : (fy - 0.1379310) * 0.1284192;
        f64 r = (3.5064354 * white[0] - 1.7401534 * white[1] - 0.54405111 * white[2]) * y;
        f64 want = (1 - std::min(1.0, r)) * 255;
        u8 in[3] = {(u8)code, 128, 128}, out[4];
        row(joined, in, out);
        EXPECT_NEAR(out[0], want, 1.0) << code;
    }
    int worst = 0;
    for (int L = 0; L < 256; L += 15)
        for (int a = 0; a < 256; a += 15)
            for (int b = 0; b < 256; b += 15) {
                u8 in[3] = {(u8)L, (u8)a, (u8)b}, mid[4], two[4], one[4];
                row(front, in, mid);
                row(inks, mid, two);
                row(joined, in, one);
                for (int j = 0; j < 4; j++) worst = std::max(worst, std::abs(one[j] - two[j]));
            }
    EXPECT_LE(worst, 1);
    for (csc_converter *c : {lin, scale, inks, front, joined}) csc_release(c);
}

// Planes of bytes into 4-byte pixels give what the rows interleaved into pixels and converted in
// place give, byte 3 the fourth byte asked for, with each width of kernel (the widest the
// processor has, AVX2, the baseline): the YCbCr to RGB conversion the image readers use, matrix
// steps with and without an offset, one whose sums must be limited, each also with its kernel
// turned into the rounding-down twin, and a grid (which goes through the interleaved pixels).
// Rows of several counts check the tails; every byte value reaches each channel.
TEST_F(csc_compile_test, planes_match_the_converted_pixels)
{
    static const int ch[3] = {0, 1, 2};
    static const csc_bound unit[3] = {{0, 1}, {0, 1}, {0, 1}};
    static const f32 mixes[][12] = {
        {0.8f, 0.1f, 0.1f, 0.0f, 0.1f, 0.8f, 0.1f, 0.0f, 0.2f, 0.2f, 0.5f, 0.1f},
        {1.2f, -0.3f, 0.1f, -0.05f, -0.2f, 1.1f, 0.1f, 0.02f, 0.3f, 0.3f, 0.4f, 0.3f},
        {3000.0f, -1500.0f, 3.0f, 0.0f, -1.0f, 2.0f, 0.5f, 0.0f, 0.25f, 0.25f, 0.5f, 0.0f},
    };
    std::vector<csc_converter *> converters = {csc_space_converter(CSC_YCBCR, CSC_RGB, 0),
                                               csc_space_converter(CSC_RGB, CSC_YCBCR, 0), custom_converter(1)};
    for (const auto &m : mixes)
        for (int offset : {0, 1}) {
            csc_converter *c = csc_new(3, 3);
            csc_add_matrix(c, 3, ch, 3, ch, offset, m, unit, 12, 0, 0);
            ASSERT_TRUE(csc_build(c));
            converters.push_back(c);
        }
    const int W = 300;
    std::vector<u8> planes(3 * W);
    unsigned seed = 5;
    for (size_t i = 0; i < planes.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        planes[i] = i % W < 256 ? (u8)((i % W + 85 * (i / W)) & 255) : (u8)(seed >> 16);
    }
    const u8 *in[3] = {&planes[0], &planes[W], &planes[2 * W]};
    // Rows 1 and 2 at half the width (chroma sampled across by two), and the same widened by
    // repeating each byte: what the halved planes path must give.
    std::vector<u8> halves(W), widened(3 * W);
    for (int x = 0; x < W; x++) {
        halves[x / 2] = in[1][x & ~1], halves[W / 2 + x / 2] = in[2][x & ~1];
        widened[x] = in[0][x], widened[W + x] = in[1][x & ~1], widened[2 * W + x] = in[2][x & ~1];
    }
    const u8 *half_in[3] = {in[0], &halves[0], &halves[W / 2]};
    // The compiled kernel, then its rounding-down twin.
    auto twin = [](csc_kernel k) {
        return k == csc_matrix3_round ? csc_matrix3_floor : k == csc_matrix3_offset_round ? csc_matrix3_offset_floor : k;
    };
    int matrices = 0;
    for (csc_converter *c : converters) {
        std::vector<u32> want(W), want_half(W), got(W);
        for (int pass = 0; pass < 2; pass++) {
            for (int x = 0; x < W; x++) {
                want[x] = in[0][x] | in[1][x] << 8 | in[2][x] << 16 | 0x5A000000u;
                want_half[x] = widened[x] | widened[W + x] << 8 | widened[2 * W + x] << 16 | 0x5A000000u;
            }
            for (u32 *w : {want.data(), want_half.data()}) {
                u8 *b = (u8 *)w;
                const u8 *ip[3] = {b, b + 1, b + 2};
                u8 *op[4] = {b, b + 1, b + 2, b + 3};
                ASSERT_TRUE(csc_convert(c, W, ip, op, 4, 4));
            }
            for (int wide : {2, 1, 0}) {
                csc_wide_kernels = wide;
                for (int n : {1, 7, 8, 9, 15, 16, 17, 23, 40, W}) {
                    std::fill(got.begin(), got.end(), 0u);
                    ASSERT_TRUE(csc_convert_planes(c, n, in, got.data(), 0x5A));
                    for (int x = 0; x < n; x++)
                        ASSERT_EQ(got[x], want[x]) << "pass " << pass << " kernels " << wide << " count " << n << " pixel " << x;
                    std::fill(got.begin(), got.end(), 0u);
                    ASSERT_TRUE(csc_convert_planes_halved(c, n, half_in, got.data(), 0x5A));
                    for (int x = 0; x < n; x++)
                        ASSERT_EQ(got[x], want_half[x])
                            << "halved, pass " << pass << " kernels " << wide << " count " << n << " pixel " << x;
                }
            }
            csc_wide_kernels = 2;
            csc_compiled_step *s = c->chain;
            if (!s || s->next || s->kind != 2 || twin(s->kernel) == s->kernel)
                break;
            s->kernel = twin(s->kernel);
            matrices++;
        }
        csc_release(c);
    }
    EXPECT_EQ(matrices, 8);
}

}  // namespace
