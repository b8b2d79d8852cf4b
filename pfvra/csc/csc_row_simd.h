// The planes path of a 3 x 3 matrix step written once over a vector type, for the files that
// build it for each vector width (csc_row_avx2.cpp, csc_row_avx512.cpp).  Each gives the baseline
// kernels' bytes to the bit: the same f32 products and sums in the same order, never fused.
//
// A vector type V has `lanes`, the types `f` (lanes of f32) and `i` (lanes of i32), and:
// bytes (lanes input bytes as f32), half (lanes / 2 input bytes, each twice, as f32), set (a broadcast), mul, add, limit (to +-2^30), round
// (to the nearest even) and floor (both to i32), code ((v + 2^11) >> 12), and store (packs four
// vectors of lane values, each saturated to a byte, into lanes 4-byte pixels).
#pragma once
#include "pfvra/csc/csc_private.h"

namespace csc_simd {

// One output of the matrix kernel: ((p0 + p1) + p2) + offset, limited to +-2^30 (unless the sums
// are known to lie inside already), rounded to nearest even (lrintf) or down, then brought to the
// nearest code as csc_to_byte does, its limits left to the saturating store.  The inputs are the
// bytes themselves and the coefficients carry the working scale's factor 2^12: scaling by a power
// of two changes no rounding, so each product is the kernel's own.  DROP (1 or 2) leaves out
// that input's product where its coefficient is 0: the product is then +-0, and adding it changes
// at most the sign of a zero sum, which no rounding to an integer code sees.
template <class V, bool ROUND, bool LIMIT, int DROP = 0>
inline typename V::i output(const typename V::f *c, typename V::f off, typename V::f x0, typename V::f x1,
                            typename V::f x2)
{
    typename V::f p0 = V::mul(c[0], x0);
    typename V::f sum = DROP == 1   ? V::add(V::add(p0, V::mul(c[2], x2)), off)
                        : DROP == 2 ? V::add(V::add(p0, V::mul(c[1], x1)), off)
                                    : V::add(V::add(V::add(p0, V::mul(c[1], x1)), V::mul(c[2], x2)), off);
    if (LIMIT)
        sum = V::limit(sum);
    return V::code(ROUND ? V::round(sum) : V::floor(sum));
}

// HALF: rows 1 and 2 hold one byte for every two pixels (chroma sampled at half the width), each
// byte used for both.  SPARSE: the first output takes nothing of input 1 and the third nothing of
// input 2 (YCbCr to RGB), whose products are left out.
template <class V, bool ROUND, bool LIMIT, bool HALF, bool SPARSE>
i32 planes(const f32 *coef, int offset, i32 count, const u8 *const in[3], u32 *out, u8 fourth)
{
    const int k = offset ? 4 : 3;
    typename V::f c[3][3], off[3];
    for (int o = 0; o < 3; o++) {
        for (int j = 0; j < 3; j++)
            c[o][j] = V::set(coef[o * k + j] * (f32)(1 << (4 + CSC_FRAC)));
        off[o] = V::set(offset ? coef[o * k + 3] * (f32)(1 << CSC_FRAC) : 0.0f);
    }
    const u8 *p0 = in[0], *p1 = in[1], *p2 = in[2];
    i32 n = 0;
    for (; n + V::lanes <= count; n += V::lanes) {
        typename V::f x0 = V::bytes(p0 + n);
        typename V::f x1 = HALF ? V::half(p1 + n / 2) : V::bytes(p1 + n), x2 = HALF ? V::half(p2 + n / 2) : V::bytes(p2 + n);
        V::store(out + n, output<V, ROUND, LIMIT, SPARSE ? 1 : 0>(c[0], off[0], x0, x1, x2),
                 output<V, ROUND, LIMIT>(c[1], off[1], x0, x1, x2),
                 output<V, ROUND, LIMIT, SPARSE ? 2 : 0>(c[2], off[2], x0, x1, x2), fourth);
    }
    return n;
}

// The pixels done (a multiple of V::lanes; the caller converts the rest).
template <class V, bool HALF, bool SPARSE>
i32 matrix_planes(const f32 *coef, int offset, int round, int limit, i32 count, const u8 *const in[3], u32 *out,
                  u8 fourth)
{
    if (limit)
        return round ? planes<V, true, true, HALF, SPARSE>(coef, offset, count, in, out, fourth)
                     : planes<V, false, true, HALF, SPARSE>(coef, offset, count, in, out, fourth);
    return round ? planes<V, true, false, HALF, SPARSE>(coef, offset, count, in, out, fourth)
                 : planes<V, false, false, HALF, SPARSE>(coef, offset, count, in, out, fourth);
}

template <class V>
i32 matrix_planes(const f32 *coef, int offset, int round, int limit, int half, i32 count, const u8 *const in[3],
                  u32 *out, u8 fourth)
{
    const int k = offset ? 4 : 3;
    if (coef[1] == 0.0f && coef[2 * k + 2] == 0.0f)
        return half ? matrix_planes<V, true, true>(coef, offset, round, limit, count, in, out, fourth)
                    : matrix_planes<V, false, true>(coef, offset, round, limit, count, in, out, fourth);
    return half ? matrix_planes<V, true, false>(coef, offset, round, limit, count, in, out, fourth)
                : matrix_planes<V, false, false>(coef, offset, round, limit, count, in, out, fourth);
}

}  // namespace csc_simd
