// Fast row kernels of the pixel engine, included by bd_pixels.cpp (baseline build) and by
// bd_pixels_avx2.cpp (built for AVX2).  Everything here lives in an anonymous namespace, so the
// two builds never meet at link time; for the same reason no standard-library template is used.
//
// The arithmetic works on two bytes at once in each 16-bit half of a 32-bit word: "lo" holds
// bytes 0 and 2 of a pixel, "hi" bytes 1 and 3 (alpha), each in the low byte of its half.  A byte
// times a factor up to 255 fits its half, and with t = x * a + 128, (t + (t >> 8)) >> 8 is
// x * a / 255 rounded to nearest in each half (the multiply table's values).  Plain loops over
// such words are what the compiler's vectoriser handles best.
#pragma once
#include "platform/board/bd_pixels.h"

namespace {

inline uint32_t lanes_lo(uint32_t x) { return x & 0xff00ffu; }
inline uint32_t lanes_hi(uint32_t x) { return (x >> 8) & 0xff00ffu; }
inline uint32_t lanes_join(uint32_t lo, uint32_t hi) { return lo | hi << 8; }

// Both halves times a / 255, rounded.
inline uint32_t lanes_mul(uint32_t v, uint32_t a)
{
    uint32_t t = v * a + 0x800080u;
    return ((t + ((t >> 8) & 0xff00ffu)) >> 8) & 0xff00ffu;
}

// Both halves (each at most 510) saturated to 255.
inline uint32_t lanes_sat(uint32_t t)
{
    t |= 0x1000100u - ((t >> 8) & 0x10001u);
    return t & 0xff00ffu;
}

inline uint32_t k_alpha(uint32_t x) { return x >> 24; }
inline uint32_t k_max(uint32_t a, uint32_t b) { return a > b ? a : b; }

// mul(x, a) for every byte.
inline uint32_t k_mul(uint32_t x, uint32_t a)
{
    return lanes_join(lanes_mul(lanes_lo(x), a), lanes_mul(lanes_hi(x), a));
}

// x + mul(y, b) for every byte, saturated.
inline uint32_t k_add_mul(uint32_t x, uint32_t y, uint32_t b)
{
    uint32_t lo = lanes_sat(lanes_lo(x) + lanes_mul(lanes_lo(y), b));
    uint32_t hi = lanes_sat(lanes_hi(x) + lanes_mul(lanes_hi(y), b));
    return lanes_join(lo, hi);
}

// mul(x, a) + mul(y, b) for every byte, saturated.
inline uint32_t k_mul2(uint32_t x, uint32_t a, uint32_t y, uint32_t b)
{
    uint32_t lo = lanes_sat(lanes_mul(lanes_lo(x), a) + lanes_mul(lanes_lo(y), b));
    uint32_t hi = lanes_sat(lanes_mul(lanes_hi(x), a) + lanes_mul(lanes_hi(y), b));
    return lanes_join(lo, hi);
}

// The operators of docs/simulated-card.md 15.3 with A the destination and B the source.  The
// plus forms here have zero points of 0: saturating, every byte is A + B (pixman's ADD);
// wrapping, the colour bytes wrap and alpha saturates.
template <int OP>
inline uint32_t k_op(uint32_t a, uint32_t b)
{
    if constexpr (OP == BD_PX_A_OVER_B)
        return k_add_mul(a, b, 255u - k_alpha(a));
    else if constexpr (OP == BD_PX_B_OVER_A)
        return k_add_mul(b, a, 255u - k_alpha(b));
    else if constexpr (OP == BD_PX_A_IN_B)
        return k_mul(a, k_alpha(b));
    else if constexpr (OP == BD_PX_B_IN_A)
        return k_mul(b, k_alpha(a));
    else if constexpr (OP == BD_PX_A_OUT_B)
        return k_mul(a, 255u - k_alpha(b));
    else if constexpr (OP == BD_PX_B_OUT_A)
        return k_mul(b, 255u - k_alpha(a));
    else if constexpr (OP == BD_PX_A_ATOP_B)
        return k_mul2(a, k_alpha(b), b, 255u - k_alpha(a));
    else if constexpr (OP == BD_PX_B_ATOP_A)
        return k_mul2(b, k_alpha(a), a, 255u - k_alpha(b));
    else if constexpr (OP == BD_PX_XOR)
        return k_mul2(b, 255u - k_alpha(a), a, 255u - k_alpha(b));
    else if constexpr (OP == BD_PX_CLEAR)
        return 0;
    else if constexpr (OP == BD_PX_COPY_COLOUR)
        return b | 0xff000000u;
    else if constexpr (OP == BD_PX_COPY_ALPHA)
        return b & 0xff000000u;
    else if constexpr (OP == BD_PX_COPY)
        return b;
    else if constexpr (OP == BD_PX_PLUS_SAT)
        return lanes_join(lanes_sat(lanes_lo(a) + lanes_lo(b)), lanes_sat(lanes_hi(a) + lanes_hi(b)));
    else {
        static_assert(OP == BD_PX_PLUS_WRAP);
        uint32_t s = k_alpha(a) + k_alpha(b);
        uint32_t alpha = s > 255u ? 255u : s;
        uint32_t lo = (lanes_lo(a) + lanes_lo(b)) & 0xff00ffu;
        uint32_t mid = ((a >> 8) + (b >> 8)) & 0xffu;
        return lo | mid << 8 | alpha << 24;
    }
}

template <int OP>
void k_row(uint32_t *__restrict x, const uint32_t *__restrict b, int n, const bd_px_args *)
{
    for (int i = 0; i < n; i++)
        x[i] = k_op<OP>(x[i], b[i]);
}

template <int OP>
void k_row_masked(uint32_t *__restrict x, const uint32_t *__restrict b, const uint8_t *__restrict cov, int n,
                  const bd_px_args *)
{
    for (int i = 0; i < n; i++)
        x[i] = k_op<OP>(x[i], k_mul(b[i], cov[i]));
}

// Raster operation with B the pen and A the destination: where B is transparent A stays, where
// A is transparent B is taken, elsewhere the colour bytes are the bitwise function and alpha the
// larger alpha.  The function is the sum of the four minterms its truth table selects.
void k_rop_row(uint32_t *__restrict x, const uint32_t *__restrict b, int n, const bd_px_args *g)
{
    const uint32_t m0 = g->rop_mask[0], m1 = g->rop_mask[1], m2 = g->rop_mask[2], m3 = g->rop_mask[3];
    for (int i = 0; i < n; i++) {
        uint32_t d = x[i], p = b[i];
        uint32_t f = (p & d & m3) | (p & ~d & m2) | (~p & d & m1) | (~p & ~d & m0);
        uint32_t both = (f & 0xffffffu) | k_max(k_alpha(d), k_alpha(p)) << 24;
        uint32_t r = k_alpha(d) == 0 ? p : both;
        x[i] = k_alpha(p) == 0 ? d : r;
    }
}

inline uint32_t k_mul1(uint32_t x, uint32_t y)
{
    uint32_t t = x * y + 128u;
    return (t + (t >> 8)) >> 8;
}

// Plus counted from zero points z: alpha = min(255, aA + aB), e the alpha lost to saturation,
// colour = A + B - mul(z, e), saturated (SAT) or modulo 256.
template <int SAT>
void k_plus_zero_row(uint32_t *__restrict x, const uint32_t *__restrict b, int n, const bd_px_args *g)
{
    const uint32_t z0 = g->zero[0], z1 = g->zero[1], z2 = g->zero[2];
    for (int i = 0; i < n; i++) {
        uint32_t a = x[i], p = b[i];
        uint32_t s = k_alpha(a) + k_alpha(p);
        uint32_t alpha = s > 255u ? 255u : s;
        uint32_t e = s - alpha;
        int32_t v0 = (int32_t)((a & 0xffu) + (p & 0xffu)) - (int32_t)k_mul1(z0, e);
        int32_t v1 = (int32_t)(((a >> 8) & 0xffu) + ((p >> 8) & 0xffu)) - (int32_t)k_mul1(z1, e);
        int32_t v2 = (int32_t)(((a >> 16) & 0xffu) + ((p >> 16) & 0xffu)) - (int32_t)k_mul1(z2, e);
        if constexpr (SAT) {
            v0 = v0 < 0 ? 0 : v0 > 255 ? 255 : v0;
            v1 = v1 < 0 ? 0 : v1 > 255 ? 255 : v1;
            v2 = v2 < 0 ? 0 : v2 > 255 ? 255 : v2;
        }
        x[i] = ((uint32_t)v0 & 0xffu) | ((uint32_t)v1 & 0xffu) << 8 | ((uint32_t)v2 & 0xffu) << 16 | alpha << 24;
    }
}

void k_premultiply(uint32_t *__restrict x, int n)
{
    for (int i = 0; i < n; i++) {
        uint32_t p = x[i];
        x[i] = (k_mul(p, k_alpha(p)) & 0xffffffu) | (p & 0xff000000u);
    }
}

// round(65280 / a) for a = 1..255 and 0 for a = 0, so that colour over alpha 0 becomes 0.
struct k_step_table {
    uint32_t v[256];
    constexpr k_step_table() : v()
    {
        for (uint32_t a = 1; a < 256; a++)
            v[a] = (130560u / a + 1u) / 2u;
    }
};
constexpr k_step_table k_steps;

inline uint32_t k_div1(uint32_t c, uint32_t step)
{
    uint32_t v = (128u + c * step) >> 8;
    return v > 255u ? 255u : v;
}

void k_unpremultiply(uint32_t *__restrict x, int n)
{
    for (int i = 0; i < n; i++) {
        uint32_t p = x[i];
        uint32_t s = k_steps.v[k_alpha(p)];
        x[i] = k_div1(p & 0xffu, s) | k_div1((p >> 8) & 0xffu, s) << 8 | k_div1((p >> 16) & 0xffu, s) << 16 |
               (p & 0xff000000u);
    }
}

void k_scale(uint32_t *__restrict x, const uint8_t *__restrict cov, int n)
{
    for (int i = 0; i < n; i++)
        x[i] = k_mul(x[i], cov[i]);
}

void k_blend(uint32_t *__restrict x, const uint32_t *__restrict a, const uint8_t *__restrict cov, int n)
{
    for (int i = 0; i < n; i++)
        x[i] = k_mul2(x[i], cov[i], a[i], 255u - cov[i]);
}

constexpr bd_px_table k_table = {
    {k_row<BD_PX_A_OVER_B>, k_row<BD_PX_B_OVER_A>, k_row<BD_PX_A_IN_B>, k_row<BD_PX_B_IN_A>,
     k_row<BD_PX_A_OUT_B>, k_row<BD_PX_B_OUT_A>, k_row<BD_PX_A_ATOP_B>, k_row<BD_PX_B_ATOP_A>,
     k_row<BD_PX_XOR>, k_row<BD_PX_CLEAR>, k_row<BD_PX_COPY_COLOUR>, k_row<BD_PX_COPY_ALPHA>,
     k_row<BD_PX_COPY>, k_rop_row, k_row<BD_PX_PLUS_SAT>, k_row<BD_PX_PLUS_WRAP>},
    {k_plus_zero_row<1>, k_plus_zero_row<0>},
    {k_row_masked<BD_PX_A_OVER_B>, k_row_masked<BD_PX_B_OVER_A>, k_row_masked<BD_PX_A_IN_B>,
     k_row_masked<BD_PX_B_IN_A>, k_row_masked<BD_PX_A_OUT_B>, k_row_masked<BD_PX_B_OUT_A>,
     k_row_masked<BD_PX_A_ATOP_B>, k_row_masked<BD_PX_B_ATOP_A>, k_row_masked<BD_PX_XOR>, nullptr, nullptr, nullptr,
     nullptr, nullptr, k_row_masked<BD_PX_PLUS_SAT>, k_row_masked<BD_PX_PLUS_WRAP>},
    k_premultiply,
    k_unpremultiply,
    k_scale,
    k_blend,
    nullptr,
};

}  // namespace
