// The colour space table: twenty named spaces, each defined by a chain of stages from XYZ and
// one into XYZ, built on first use; and the shared converters between table spaces.
//
// XYZ is the hub: a converter from a to b is the to-XYZ chain of a followed by the from-XYZ chain
// of b, with mutually inverse stages at the seam cancelled.  Every constant below is single
// precision unless written as a double in a curve; the chains borrow their static coefficients.
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/csc/csc_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

// ---- Curves (analytic unless noted); the release call does nothing ----

f32 csc_curve_gamma_encode(f32 x, void *data, int release)
{
    // Data points to the exponent as an f64. A negative x is mirrored through zero because pow of
    // a negative base with a fractional exponent gives NaN: with an exponent of 2, -0.25 encodes
    // to -0.5.
    if (release) return 0;
    f64 g = *(const f64 *)data;
    return (f32)(x >= 0 ? std::pow((f64)x, 1.0 / g) : -std::pow(-(f64)x, 1.0 / g));
}

// Inverse of csc_curve_gamma_encode only when both are given the same exponent.
f32 csc_curve_gamma_decode(f32 x, void *data, int release)
{
    if (release) return 0;
    f64 g = *(const f64 *)data;
    return (f32)(x >= 0 ? std::pow((f64)x, g) : -std::pow(-(f64)x, g));
}

// Cube root with a straight line below 0.008856, which also takes zero and negative input. The
// pieces meet there: 7.787 * 0.008856 + 0.137931 = 0.206893, close to the cube root of 0.008856.
f32 csc_curve_lab_f(f32 x, void *, int release)
{
    if (release) return 0;
    return (f32)(x >= 0.008856 ? std::pow((f64)x, 0.3333333333333333)
                               : 7.787 * x + 0.13793103448275862);
}

f32 csc_curve_lab_finv(f32 x, void *, int release)
{
    if (release) return 0;
    f64 v = x;
    // The threshold is the encoder's line evaluated at its own break, 7.787 * 0.008856 + 0.137931,
    // and 0.128419 is 1 / 7.787. A change to either constant in csc_curve_lab_f has to be carried
    // over here.
    return (f32)(v >= 0.2068927064827586 ? v * v * v : (v - 0.13793103448275862) * 0.1284191601386927);
}

f32 csc_curve_srgb_encode(f32 x, void *, int release)
{
    if (release) return 0;
    // Negative input falls to the linear piece, so pow never sees a negative base. At the break
    // both pieces give about 0.03928.
    return (f32)(x >= 0.00304 ? 1.055 * std::pow((f64)x, 0.4166666666666667) - 0.055 : 12.92 * x);
}

f32 csc_curve_srgb_decode(f32 x, void *, int release)
{
    if (release) return 0;
    // The break is 12.92 * 0.00304, the encoder's value at its own break; 0.94786733 is 1 / 1.055
    // and 0.07739938 is 1 / 12.92. The constants are single precision widened to f64, so writing
    // them as double literals would shift results slightly.
    if (x >= 0.0392768f) return (f32)std::pow(((f64)x + (f64)0.055f) * (f64)0.94786733f, (f64)2.4f);
    return (f32)((f64)x * (f64)0.07739938f);
}

// Odd-symmetric, so negative values survive a round trip. The linear piece covers -0.018 to 0.018,
// and 4.5 * 0.018 = 0.081 is the break that csc_curve_709_decode tests.
f32 csc_curve_709_encode(f32 x, void *, int release)
{
    if (release) return 1.0f;
    f64 v = x;
    if (v > 0.018) return (f32)(1.099 * std::pow(v, 0.44999999999999996) - 0.099);
    if (v < -0.018) return (f32)(-(1.099 * std::pow(-v, 0.44999999999999996) - 0.099));
    return (f32)(4.5 * v);
}

f32 csc_curve_709_decode(f32 x, void *, int release)
{
    if (release) return 1.0f;
    f64 v = x;
    if (v > 0.08099999999999999) return (f32)std::pow((v + 0.099) * 0.9099181073703367, 2.2222222222222223);
    // Here v is negative, so 0.099 - v is 0.099 plus its magnitude; the sign goes back on after
    // the power.
    if (v < -0.08099999999999999)
        return (f32)(-std::pow((0.099 - v) * 0.9099181073703367, 2.2222222222222223));
    return (f32)(v * 0.2222222222222222);
}

// Not analytic: expands the luminance of YC1C2 so that 182 maps to 187.
static f32 yc1c2_expand(f32 y, void *, int release)
{
    if (release) return 0;
    // The lower slope is 187 / 182. The upper piece runs from 187 at 182 to 255 at 255, since 73 *
    // 0.931507 = 68.
    if (y <= 182.0f) return (f32)(y * 1.0274725274725276);
    return (f32)((y - 182.0f) * (f64)0.931506872177124 + 187.0f);
}

// Highlight roll-off of YC1C2: above 187 the colour blends towards the neutral (156, 137).
static int yc1c2_rolloff(void *, const f32 *in, f32 *out, int release)
{
    if (release) return 1;
    f64 y = in[0];
    // The factor is 182 / 187, which undoes the lower slope of yc1c2_expand: up to an input of 182
    // the two stages together leave luminance as it was, apart from rounding, and do not touch
    // colour.
    if (y <= 187) {
        out[0] = (f32)(y * (f64)0.973262f);
        out[1] = in[1];
        out[2] = in[2];
        return 1;
    }
    // The factor is 1 / 68, so t runs from 0 at 187 to 1 at 255. An original luminance of 218.5
    // expands to 221, giving t = 0.5: luminance is held at 182 and the colour lies halfway to the
    // neutral.
    f64 t = (y - 187) * 0.014705882352941176;
    out[0] = 182;
    out[1] = (f32)((1 - t) * in[1] + 156 * t);
    out[2] = (f32)((1 - t) * in[2] + 137 * t);
    return 1;
}

// ---- The table ----

typedef int (*chain_builder)(csc_list *l);

// One row of the table. The from chain leads out of XYZ and the to chain leads into it; black,
// white and bounds are in the space's own units. An empty chain means its builder has not run,
// except for XYZ, which needs no stages.
struct csc_space {
    const char *name;
    csc_list from;
    chain_builder from_builder;
    csc_list to;
    chain_builder to_builder;
    f32 black[3], white[3];
    csc_bound bounds[3];
    u32 flags;
};

// Equals the white and the upper bounds of the XYZ row in k_table; keep the three in step.
static const f32 k_ref_white[3] = {0.9504f, 1.0f, 1.0889f};
static const int k012[3] = {0, 1, 2};
static const int k0[1] = {0};
static const csc_bound k_unit[3] = {{0, 1}, {0, 1}, {0, 1}};

// Working copy of k_table, whose chains get filled in. The plain queries read k_table instead, so
// they work before this copy is made.
static csc_space g_space[CSC_SPACE_COUNT];

// Declared ahead because the builders need the table's bounds while the table itself names the
// builders.
static const csc_bound *B(int n);

// Takes over the stage. A null stage counts as failure, so a constructor's result can be passed
// straight in and builders can be chained with &&.
static int append(csc_list *l, csc_stage *s)
{
    if (!s) return 0;
    // A stage that did not get into the list has no other owner, so it is released here.
    if (!csc_stage_append(s, l)) {
        csc_stage_release(s);
        return 0;
    }
    return 1;
}

// 3 x 3 matrix on channels 0..2 (offset column when `offset`), borrowed coefficients.
static int mat3(csc_list *l, const f32 *coef, int offset, const csc_bound *b, int prec,
                int n1 = -1, int n2 = -1)
{
    // With an offset each row of coef has four values, the last being the offset; without one it
    // has three. The array is borrowed, so it must outlive the stage, as the static tables below
    // do.
    csc_stage *s = csc_stage_matrix_new(3, k012, 3, k012, offset, coef, 0, b, prec, 0, 0);
    if (s) {
        s->neutral[1] = n1;
        s->neutral[2] = n2;
    }
    return append(l, s);
}

// Matrix from channel 0 alone to channels 0..2.
static int mat1(csc_list *l, const f32 *coef, int offset, const csc_bound *b, int prec)
{
    return append(l, csc_stage_matrix_new(1, k0, 3, k012, offset, coef, 0, b, prec, 0, 0));
}

// Adds the same curve to channels 0 to 2. Family 1 is the power law, 2 the Lab curve, 3 sRGB and 4
// the 709 curve; encode is 1 on the way out of XYZ and 0 on the way back. The two directions of a
// pair are given the same family and param.
static int curve(csc_list *l, csc_func1 fn, int family, int encode, f64 param,
                 const csc_bound *b, int prec)
{
    csc_stage *s = csc_stage_func_new(3, k012, k012, fn, nullptr, b, prec, 0);
    if (!s) return 0;
    s->u.fn.analytic = 1;
    s->u.fn.family = family;
    s->u.fn.encode = encode;
    s->u.fn.param = param;
    // The gamma curves read their exponent through data, which points into the stage itself. It is
    // good only while this stage stays alive at this address, so a bytewise copy would still point
    // at the original.
    if (family == 1) s->u.fn.data = &s->u.fn.param;
    return append(l, s);
}

// Rows of four: 116 fy - 16, 500 (fx - fy) and 200 (fy - fz). White has all three at 1 and gives
// (100, 0, 0).
static const f32 k_lab_from[] = {0, 116, 0, -16, 500, -500, 0, 0, 0, 200, -200, 0};
// The inverse, from 1 / 116, 1 / 500 and 1 / 200 with 16 / 116 as the offset: L = 100 gives
// 0.862069 + 0.137931 = 1.
static const f32 k_lab_to[] = {0.0086206896f, 0.0020000001f, 0, 0.13793103f,
                               0.0086206896f, 0, 0, 0.13793103f,
                               0.0086206896f, 0, -0.0049999999f, 0.13793103f};
// Range of the Lab curve over 0 to 1: an input of 0 gives 0.137931 and an input of 1 gives 1.
static const csc_bound k_labf_bounds[3] = {{0.13793103f, 1}, {0.13793103f, 1}, {0.13793103f, 1}};
// Turns the a, b plane by 7 degrees and leaves L alone: (a, b) = (100, 0) becomes about (99.25,
// 12.19). The inverse of a rotation is its transpose, hence the swapped signs in k_pflab_to.
static const f32 k_pflab_from[] = {1, 0, 0, 0, 0.99254614f, -0.12186934f, 0, 0.12186934f, 0.99254614f};
static const f32 k_pflab_to[] = {1, 0, 0, 0, 0.99254614f, 0.12186934f, 0, -0.12186934f, 0.99254614f};
static const f32 k_lin_from[] = {3.5064354f, -1.7401534f, -0.54405111f,
                                 -1.0692465f, 1.9778208f, 0.035259999f,
                                 0.056437429f, -0.19701239f, 1.0501233f};
// Each row sums to a component of the XYZ white: 0.3935 + 0.3653 + 0.1916 = 0.9504, so RGB (1, 1,
// 1) lands on the reference white within rounding.
static const f32 k_lin_to[] = {0.3935f, 0.3653f, 0.19159999f, 0.2124f, 0.70109999f, 0.086499996f,
                               0.0187f, 0.1119f, 0.95819998f};
static const f32 k_709_from[] = {3.240479f, -1.53715f, -0.49853501f,
                                 -0.96925598f, 1.8759919f, 0.041556001f,
                                 0.055647999f, -0.204043f, 1.0573111f};
static const f32 k_709_to[] = {0.41245323f, 0.35757959f, 0.18042259f,
                               0.21267112f, 0.71515918f, 0.072168775f,
                               0.019333817f, 0.11919354f, 0.9502269f};
// Colour rows sum to zero before their offsets, so equal R, G and B land on the neutral (156,
// 137); full white gives a luminance of about 181.9.
static const f32 k_yc_from[] = {54.383018f, 106.76534f, 20.734659f, 0,
                                -33.308601f, -65.3918f, 98.700401f, 156,
                                95.083641f, -79.620682f, -15.46296f, 137};
static const f32 k_yc_to[] = {0.0054980391f, 0, 0.0073724566f, -1.0100266f,
                              0.0054980391f, -0.0017433378f, -0.0037553059f, 0.78643757f,
                              0.0054980391f, 0.0089766607f, 0, -1.400359f};
static const f32 k_ycc_from[] = {76.245003f, 149.685f, 29.07f, -42.858917f, -84.141083f, 127,
                                 127, -106.34665f, -20.653353f};
// The zeros at coef[1] and coef[8] are what matrix_planes in csc_row_simd.h tests to leave out two
// products. Both must be exactly 0 for that shorter path.
static const f32 k_ycc_to[] = {0.0039215684f, 0, 0.0055196849f,
                               0.0039215684f, -0.0013548672f, -0.0028115602f,
                               0.0039215684f, 0.0069763782f, 0};
// Each output is 1 minus its input. That is its own inverse, so from_cmy and to_cmy share it.
static const f32 k_cmy[] = {-1, 0, 0, 1, 0, -1, 0, 1, 0, 0, -1, 1};
static const f32 k_mono_from[] = {0.0099999998f, 0, 0};
static const f32 k_mono_to[] = {100, 0, 0};
static const f32 k_monoycc_from[] = {1, 0, 0};
static const f32 k_monoycc_to[] = {0.0039215689f, 0.0039215689f, 0.0039215689f};
// Rows of one coefficient and one offset: channel 0 is kept, and channels 1 and 2 become the
// constants 156 and 137 whatever the input.
static const f32 k_monoyc[] = {1, 0, 0, 156, 0, 137};
// Three equal rows whose weights sum to 1, so the grey value is repeated in each channel; the way
// back therefore needs channel 0 alone.
static const f32 k_mononif_from[] = {0.29899999f, 0.58700001f, 0.114f, 0.29899999f, 0.58700001f,
                                     0.114f, 0.29899999f, 0.58700001f, 0.114f};
static const f32 k_mononif_to[] = {1, 1, 1};
static const f32 k_709_param = 0.2222222238779068f;

static int from_lab(csc_list *l)
{
    static const int ch[3] = {0, 1, 2};
    // Maps each XYZ channel's bounds to 0..1, which divides by the white: X = 0.4752 becomes 0.5.
    // This has to come before the curve, whose break applies to relative values.
    return csc_stage_range_map(3, ch, k_unit, B(CSC_XYZ), l) &&
           curve(l, csc_curve_lab_f, 2, 1, 3.0, k_labf_bounds, 10) &&
           mat3(l, k_lab_from, 1, B(CSC_LAB), 8);
}

static int to_lab(csc_list *l)
{
    // The stages of from_lab undone in reverse order.
    return mat3(l, k_lab_to, 1, k_labf_bounds, 10, 128, 128) &&
           curve(l, csc_curve_lab_finv, 2, 0, 3.0, k_unit, 12) &&
           csc_stage_range_map(3, k012, B(CSC_XYZ), k_unit, l);
}

static int from_pflab(csc_list *l) { return from_lab(l) && mat3(l, k_pflab_from, 0, B(CSC_PF_LAB), 8); }
// The neutral codes are where zero falls when the PF_Lab bounds are spread over 0..255: 90.921 /
// 188.495 * 255 = 123 and 94.313 / 186.433 * 255 = 129.
static int to_pflab(csc_list *l) { return mat3(l, k_pflab_to, 0, B(CSC_LAB), 10, 123, 129) && to_lab(l); }
static int from_lin(csc_list *l) { return mat3(l, k_lin_from, 0, B(CSC_RGB_LINEAR), 12); }
static int to_lin(csc_list *l) { return mat3(l, k_lin_to, 0, B(CSC_XYZ), 12); }
static int from_rgb(csc_list *l)
{
    // 2.2f widened to f64 is not exactly 2.2. to_rgb passes the same expression, so the exponents
    // match to the bit.
    return from_lin(l) && curve(l, csc_curve_gamma_encode, 1, 1, (f64)2.2f, B(CSC_RGB), 8);
}
static int to_rgb(csc_list *l)
{
    return curve(l, csc_curve_gamma_decode, 1, 0, (f64)2.2f, B(CSC_RGB_LINEAR), 11) && to_lin(l);
}
static int from_709(csc_list *l) { return mat3(l, k_709_from, 0, B(CSC_RGB_709), 11); }
static int to_709(csc_list *l) { return mat3(l, k_709_to, 0, B(CSC_XYZ), 12); }

static int from_709_g(csc_list *l, f32 g)
{
    return from_709(l) && curve(l, csc_curve_gamma_encode, 1, 1, (f64)g, B(CSC_RGB_709), 8);
}
static int to_709_g(csc_list *l, f32 g)
{
    return curve(l, csc_curve_gamma_decode, 1, 0, (f64)g, B(CSC_RGB_709), 11) && to_709(l);
}
static int from_709_22(csc_list *l) { return from_709_g(l, 2.2f); }
static int to_709_22(csc_list *l) { return to_709_g(l, 2.2f); }
static int from_709_18(csc_list *l) { return from_709_g(l, 1.8f); }
static int to_709_18(csc_list *l) { return to_709_g(l, 1.8f); }
static int from_709_14(csc_list *l) { return from_709_g(l, 1.4f); }
static int to_709_14(csc_list *l) { return to_709_g(l, 1.4f); }

static int from_srgb(csc_list *l)
{
    return from_709(l) && curve(l, csc_curve_srgb_encode, 3, 1, 0, B(CSC_RGB), 8);
}
static int to_srgb(csc_list *l)
{
    return curve(l, csc_curve_srgb_decode, 3, 0, 0, B(CSC_RGB_NIF), 10) && to_709(l);
}

static int from_yc1c2(csc_list *l)
{
    return from_709(l) && curve(l, csc_curve_709_encode, 4, 1, (f64)k_709_param, B(CSC_RGB_709), 8) &&
           mat3(l, k_yc_from, 1, B(CSC_YC1C2), 8);
}

static int to_yc1c2(csc_list *l)
{
    // Works on channel 0 alone and must precede the roll-off, which expects the expanded scale
    // with its break at 187.
    csc_stage *s = csc_stage_func_new(1, k0, k0, yc1c2_expand, nullptr, B(CSC_YC1C2), 8, 0);
    if (!append(l, s)) return 0;
    s = csc_stage_mvfunc_new(3, k012, 3, k012, yc1c2_rolloff, nullptr, B(CSC_YC1C2), 8, 0);
    if (s) {
        s->neutral[1] = 156;
        s->neutral[2] = 137;
    }
    return append(l, s) && mat3(l, k_yc_to, 1, B(CSC_RGB_709), 8) &&
           curve(l, csc_curve_709_decode, 4, 0, (f64)k_709_param, B(CSC_RGB_709), 11) && to_709(l);
}

static int from_ycc(csc_list *l) { return from_rgb(l) && mat3(l, k_ycc_from, 0, B(CSC_YCBCR), 8); }
static int to_ycc(csc_list *l) { return mat3(l, k_ycc_to, 0, B(CSC_RGB), 8, 128, 128) && to_rgb(l); }
static int from_cmy(csc_list *l) { return from_rgb(l) && mat3(l, k_cmy, 1, B(CSC_CMY), 8); }
static int to_cmy(csc_list *l) { return mat3(l, k_cmy, 1, B(CSC_CMY), 8) && to_rgb(l); }
// Lightness alone is kept, scaled from 0..100 to 0..1. The way back sets a and b to 0, so colour
// is lost in a round trip.
static int from_mono(csc_list *l) { return from_lab(l) && mat1(l, k_mono_from, 0, B(CSC_MONO), 8); }
static int to_mono(csc_list *l) { return mat1(l, k_mono_to, 0, B(CSC_LAB), 8) && to_lab(l); }
static int from_monoycc(csc_list *l)
{
    return from_ycc(l) && mat1(l, k_monoycc_from, 0, B(CSC_MONO_YCBCR), 8);
}
static int to_monoycc(csc_list *l) { return mat1(l, k_monoycc_to, 0, B(CSC_RGB), 8) && to_rgb(l); }
static int from_monoyc(csc_list *l) { return from_yc1c2(l) && mat1(l, k_monoyc, 1, B(CSC_MONO_YC1C2), 8); }
static int to_monoyc(csc_list *l) { return mat1(l, k_monoyc, 1, B(CSC_YC1C2), 8) && to_yc1c2(l); }
static int from_mononif(csc_list *l)
{
    return from_srgb(l) && mat3(l, k_mononif_from, 0, B(CSC_RGB_NIF), 8);
}
static int to_mononif(csc_list *l) { return mat1(l, k_mononif_to, 0, B(CSC_RGB_NIF), 8) && to_srgb(l); }

// Swapping channels 0 and 2 is its own inverse, so both BGRA chains use this order: last on the
// way out of XYZ, first on the way in.
static const int k210[3] = {2, 1, 0};
static int from_bgra(csc_list *l) { return from_srgb(l) && append(l, csc_stage_copy_new(3, k012, k210)); }
static int to_bgra(csc_list *l) { return append(l, csc_stage_copy_new(3, k012, k210)) && to_srgb(l); }

// Bit 0 marks a usable entry and bits 1 and 2 hold the family: FAM(3) is 7, and (7 >> 1) & 3 gives
// 3 back.
#define FAM(f) (1u | ((u32)(f) << 1))
// Rows are found by position, so their order must follow the CSC_ space constants. Row 0 is the
// "no space" entry, with a null name and no valid flag.
static const csc_space k_table[CSC_SPACE_COUNT] = {
    {nullptr, {}, nullptr, {}, nullptr, {0, 0, 0}, {0, 0, 0}, {{0, 0}, {0, 0}, {0, 0}}, 0},
    {"XYZ", {}, nullptr, {}, nullptr, {0, 0, 0}, {0.9504f, 1, 1.0889f}, {{0, 0.9504f}, {0, 1}, {0, 1.0889f}}, FAM(2)},
    {"Lab", {}, from_lab, {}, to_lab, {0, 0, 0}, {100, 0, 0}, {{0, 100}, {-128, 127}, {-128, 127}}, FAM(1)},
    {"PF_Lab", {}, from_pflab, {}, to_pflab, {0, 0, 0}, {100, 0, 0}, {{0, 100}, {-90.921f, 97.574f}, {-94.313f, 92.12f}}, FAM(1)},
    {"sRGB", {}, from_srgb, {}, to_srgb, {0, 0, 0}, {1, 1, 1}, {{0, 1}, {0, 1}, {0, 1}}, FAM(0)},
    {"RGB", {}, from_rgb, {}, to_rgb, {0, 0, 0}, {1, 1, 1}, {{0, 1}, {0, 1}, {0, 1}}, FAM(0)},
    {"RGB_linear", {}, from_lin, {}, to_lin, {0, 0, 0}, {1, 1, 1}, {{0, 1}, {0, 1}, {0, 1}}, FAM(0)},
    {"RGB_709", {}, from_709, {}, to_709, {0, 0, 0}, {1, 1, 1}, {{0, 1}, {0, 1}, {0, 1}}, FAM(0)},
    {"RGB_709_22", {}, from_709_22, {}, to_709_22, {0, 0, 0}, {1, 1, 1}, {{0, 1}, {0, 1}, {0, 1}}, FAM(0)},
    {"RGB_709_18", {}, from_709_18, {}, to_709_18, {0, 0, 0}, {1, 1, 1}, {{0, 1}, {0, 1}, {0, 1}}, FAM(0)},
    {"RGB_709_14", {}, from_709_14, {}, to_709_14, {0, 0, 0}, {1, 1, 1}, {{0, 1}, {0, 1}, {0, 1}}, FAM(0)},
    {"RGB_NIF", {}, from_srgb, {}, to_srgb, {0, 0, 0}, {1, 1, 1}, {{0, 1}, {0, 1}, {0, 1}}, FAM(0)},
    {"YC1C2", {}, from_yc1c2, {}, to_yc1c2, {0, 156, 137}, {182, 156, 137}, {{0, 255}, {0, 255}, {0, 255}}, FAM(1)},
    {"YCbCr", {}, from_ycc, {}, to_ycc, {0, 0, 0}, {255, 0, 0}, {{0, 255}, {-128, 127}, {-128, 127}}, FAM(1)},
    {"CMY", {}, from_cmy, {}, to_cmy, {1, 1, 1}, {0, 0, 0}, {{0, 1}, {0, 1}, {0, 1}}, FAM(3)},
    {"mono", {}, from_mono, {}, to_mono, {0, 0, 0}, {1, 0, 0}, {{0, 1}, {-128, 127}, {-128, 127}}, FAM(1)},
    {"mono_YCbCr", {}, from_monoycc, {}, to_monoycc, {0, 0, 0}, {255, 0, 0}, {{0, 255}, {-128, 127}, {-128, 127}}, FAM(1)},
    {"mono_YC1C2", {}, from_monoyc, {}, to_monoyc, {0, 156, 137}, {182, 156, 137}, {{0, 255}, {0, 255}, {0, 255}}, FAM(1)},
    {"mono_NIF", {}, from_mononif, {}, to_mononif, {0, 0, 0}, {1, 1, 1}, {{0, 1}, {0, 1}, {0, 1}}, FAM(0)},
    {"BGRA", {}, from_bgra, {}, to_bgra, {0, 0, 0}, {1, 1, 1}, {{0, 1}, {0, 1}, {0, 1}}, FAM(0)},
    {"CMYK_image_setter", {}, nullptr, {}, nullptr, {0, 0, 0}, {1, 1, 1}, {{0, 1}, {0, 1}, {0, 1}}, FAM(3)},
};

static const csc_bound *B(int n) { return k_table[n].bounds; }

// The chains start empty; the table is copied once so the constant part stays in one place.
static int g_table_ready;
static void table_ready(void)
{
    // The copy may run only once: repeating it would overwrite chains already built in g_space.
    if (g_table_ready) return;
    memcpy((void *)g_space, (const void *)k_table, sizeof g_space);
    g_table_ready = 1;
}

int csc_space_by_name(const char *name)
{
    if (!name) return 0;
    // Starts at 1 because the name in row 0 is null and strcmp cannot take it. A result of 0 means
    // no such space.
    for (int i = 1; i < CSC_SPACE_COUNT; i++)
        if (strcmp(name, k_table[i].name) == 0) return i;
    return 0;
}

// This and the queries below index the table directly, so n must lie in 0 to CSC_SPACE_COUNT - 1.
const char *csc_space_name(int n) { return k_table[n].name; }
int csc_space_valid(int n) { return (int)(k_table[n].flags & 1); }
const csc_bound *csc_space_bounds(int n) { return k_table[n].bounds; }
const f32 *csc_space_black(int n) { return k_table[n].black; }
const f32 *csc_space_white(int n) { return k_table[n].white; }
int csc_space_family(int n) { return (int)((k_table[n].flags >> 1) & 3); }
const f32 *csc_reference_white(void) { return k_ref_white; }

// Hands out the table's own chain, not a copy. It does not run the builder, so the chain has
// stages only once csc_space_prepare has succeeded for a space that needs them.
csc_list *csc_space_chain(int n, int to_xyz)
{
    table_ready();
    return to_xyz ? &g_space[n].to : &g_space[n].from;
}

// Runs a chain's builder when the chain is empty, then fills the new stages' input bounds.
static int prepare_chain(int n, csc_list *chain, chain_builder build, const csc_bound *start)
{
    // Having a first stage is the only sign that a chain is complete, so both failure paths below
    // free what was built rather than leave a partial chain to be taken as ready.
    if (chain->first) return 1;
    if (!build) return err_issue_s(CSC_ERR_NO_BUILDER, k_table[n].name), 0;
    if (!build(chain)) {
        csc_stages_free(chain);
        return 0;
    }
    int count;
    csc_bound out[CSC_CHANNELS];
    if (!csc_stages_bounds(chain->first, 3, start, &count, out)) {
        csc_stages_free(chain);
        return 0;
    }
    return 1;
}

int csc_space_prepare(int n)
{
    table_ready();
    // XYZ has no builders, and its empty chains are right as they stand; without this return it
    // would be refused as a space without a builder.
    if (n == CSC_XYZ) return 1;
    if (n <= 0 || n >= CSC_SPACE_COUNT) return err_fail(CSC_ERR_NO_BUILDER);
    csc_space &s = g_space[n];
    // The from chain starts at XYZ's bounds and the to chain at the space's own. Both are prepared
    // even if the caller needs one direction.
    return prepare_chain(n, &s.from, s.from_builder, k_table[CSC_XYZ].bounds) &&
           prepare_chain(n, &s.to, s.to_builder, k_table[n].bounds);
}

struct space_cache_rec {
    space_cache_rec *next;
    i32 a, b, extra;
    csc_converter *conv;
};
static space_cache_rec *g_cache;

// Returns a converter with a reference for the caller to release, or null after an error. The
// cache keeps its own reference, so a later call with the same a, b and extra gets the same
// object.
csc_converter *csc_space_converter(int a, int b, int extra)
{
    table_ready();
    // Follows the link to be filled next: g_cache itself while the list is empty, otherwise the
    // last record's next. A new record is thus appended without a second walk.
    space_cache_rec **tail = &g_cache;
    for (space_cache_rec *r = g_cache; r; r = r->next) {
        if (r->a == a && r->b == b && r->extra == extra) {
            csc_retain(r->conv);
            return r->conv;
        }
        tail = &r->next;
    }
    // Checking after the search is enough, since only arguments that passed these tests are ever
    // stored.
    if (a <= 0 || b <= 0 || a >= CSC_SPACE_COUNT || b >= CSC_SPACE_COUNT)
        return (csc_converter *)(err_issue(CSC_ERR_NO_BUILDER), nullptr);
    // The extra channels come on top of the three colour channels, and the total may not exceed
    // CSC_CHANNELS.
    if (extra < 0 || extra > CSC_CHANNELS - 3)
        return (csc_converter *)(err_issue_d(CSC_ERR_INPUT_COUNT, 3 + extra), nullptr);
    csc_converter *c = csc_new(3 + extra, 3 + extra);
    if (!c) return nullptr;
    // The order matters: both spaces are prepared before their chains are joined, and the
    // converter is built last, from the joined stages. The && stops at the first step that fails.
    int ok = csc_set_input_space(c, a) && csc_set_output_space(c, b) && csc_space_prepare(a) &&
             csc_space_prepare(b) && csc_stages_join(&g_space[a].to, &g_space[b].from, &c->stages) &&
             csc_build(c);
    space_cache_rec *rec = nullptr;
    if (ok && !(rec = (space_cache_rec *)lib_alloc(sizeof *rec))) ok = (err_no_memory(), 0);
    if (!ok) {
        csc_release(c);
        return nullptr;
    }
    *rec = {nullptr, a, b, extra, c};
    *tail = rec;
    // The reference from csc_new now belongs to the cache record; this one is the caller's.
    csc_retain(c);
    return c;
}

// Joins the cached Lab to linear RGB converter with a second one that stretches linear RGB to
// 0..255. The result is not cached here, so each call makes a new one, and it is null if a step
// fails.
csc_converter *csc_lab_to_linear_bytes(void)
{
    static const int ch[3] = {0, 1, 2};
    static const csc_bound bytes[3] = {{0, 255}, {0, 255}, {0, 255}};
    csc_converter *lin = csc_space_converter(CSC_LAB, CSC_RGB_LINEAR, 0), *scale = csc_new(3, 3), *c = nullptr;
    if (lin && scale && csc_set_input_space(scale, CSC_RGB_LINEAR) && csc_add_range_map(scale, 3, ch, bytes) &&
        csc_build(scale))
        c = csc_concat(lin, scale);
    // Drops this function's own references; the cache still holds its reference to the first
    // converter.
    csc_release(lin);
    csc_release(scale);
    return c;
}

void csc_space_cache_free(void)
{
    while (g_cache) {
        space_cache_rec *r = g_cache;
        // The record is unlinked before it is freed, so g_cache never points at freed memory.
        g_cache = r->next;
        csc_release(r->conv);
        lib_free(r);
    }
    // If the table was never copied, no chain was built through it. The flag stays set after the
    // loop, because the constant fields of g_space remain good for later use.
    if (!g_table_ready) return;
    for (int i = 0; i < CSC_SPACE_COUNT; i++) {
        csc_stages_free(&g_space[i].from);
        csc_stages_free(&g_space[i].to);
    }
}

// Nothing to set up, as the table and chains are made on first use.
int csc_init(void) { return 1; }
void csc_exit(void) { csc_space_cache_free(); }
