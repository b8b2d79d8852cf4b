// The compiled steps' kernels on eight sets of working values at once with AVX2 (set j's channel
// c in lane j of v[c]), for the row converter's vector rows.  Each gives every lane exactly what
// the step's kernel gives that set: matrices form the same f32 products and sums in the same
// order (the target brings no fused multiply-add, so none is contracted), limit and round them
// as the kernels do; tables find the same entries and interpolate with the same integer
// products, formed in 64 bits as the kernels form them.  Only files built for x86-64 include it;
// every function carries the AVX2 target itself, so the file's other code stays baseline.
#pragma once
#include <immintrin.h>

#include "pfvra/csc/csc_private.h"

#define CSC_LANES_AVX2 __attribute__((target("avx2")))

// A stretch of functions built for AVX-512 (with its 16-bit operations), for the rows that run
// sixteen pixels at a time where the processor has them.  AVX-512 brings fused multiply-adds,
// which round once: contraction is off inside, so that products and sums stay the kernels'
// separate operations.
#if defined(__clang__)
#define CSC_AVX512_BEGIN                                                                             \
    _Pragma("clang attribute push(__attribute__((target(\"avx512f,avx512bw\"))), apply_to = function)") \
    _Pragma("STDC FP_CONTRACT OFF")
#define CSC_AVX512_END _Pragma("clang attribute pop")
#else
// GCC 12's AVX-512 headers start some intrinsics from an undefined vector it then warns about.
#define CSC_AVX512_BEGIN                                                                             \
    _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512bw\")")                          \
    _Pragma("GCC optimize(\"fp-contract=off\")") _Pragma("GCC diagnostic push")                       \
    _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")                                          \
    _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define CSC_AVX512_END _Pragma("GCC diagnostic pop") _Pragma("GCC pop_options")
#endif

namespace csc_lanes {

constexpr i32 LIMIT = 1 << 30;   // the kernels limit every working value to +-2^30

// A 3 x 3 matrix step's kernel (csc_matrix3_*: ROUND to nearest even, else down; OFFSET with its
// offset column) on channels 0..2.
template <bool ROUND, bool OFFSET>
CSC_LANES_AVX2 static inline void matrix3(const f32 *c, __m256i *v)
{
    const int k = OFFSET ? 4 : 3;
    const __m256 hi = _mm256_set1_ps((f32)LIMIT), lo = _mm256_set1_ps(-(f32)LIMIT);
    __m256 x0 = _mm256_cvtepi32_ps(v[0]), x1 = _mm256_cvtepi32_ps(v[1]), x2 = _mm256_cvtepi32_ps(v[2]);
    for (int o = 0; o < 3; o++) {
        const f32 *row = c + o * k;
        __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(row[0]), x0),
                                                 _mm256_mul_ps(_mm256_set1_ps(row[1]), x1)),
                                   _mm256_mul_ps(_mm256_set1_ps(row[2]), x2));
        if (OFFSET) sum = _mm256_add_ps(sum, _mm256_set1_ps(row[3] * (f32)(1 << CSC_FRAC)));
        sum = _mm256_max_ps(_mm256_min_ps(sum, hi), lo);
        if (ROUND) {
            v[o] = _mm256_cvtps_epi32(sum);
        } else {
            __m256i t = _mm256_cvttps_epi32(sum);
            v[o] = _mm256_add_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(t), sum, _CMP_GT_OQ)));
        }
    }
}

// The matrix kernel of kind MK (1 floor, 2 round, 3 floor with offset, 4 round with offset).
template <int MK>
CSC_LANES_AVX2 static inline void matrix3_kind(const f32 *c, __m256i *v)
{
    matrix3<MK == 2 || MK == 4, MK >= 3>(c, v);
}

// a + (((i64)(b - a) * f + half) >> bits) in each lane (f in 0..2^bits - 1, bits 0..12): the
// products and sums in 64 bits, whose low 32 bits after the shift are the kernel's result.
template <int BITS>
CSC_LANES_AVX2 static inline __m256i lerp(__m256i a, __m256i b, __m256i f)
{
    if (BITS == 0) return a;
    const __m256i half = _mm256_set1_epi64x((i64)1 << (BITS > 0 ? BITS - 1 : 0));
    __m256i d = _mm256_sub_epi32(b, a);
    __m256i even = _mm256_add_epi64(_mm256_mul_epi32(d, f), half);
    __m256i odd = _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(d, 32), _mm256_srli_epi64(f, 32)), half);
    even = _mm256_srli_epi64(even, BITS);
    odd = _mm256_slli_epi64(_mm256_srli_epi64(odd, BITS), 32);
    return _mm256_add_epi32(a, _mm256_blend_epi32(even, odd, 0xAA));
}

// One channel's table kernel (table_value<SHIFT, LIMIT> of csc_steps.cpp) on eight values.
template <int SHIFT, bool LIMIT>
CSC_LANES_AVX2 static inline __m256i table(const csc_compiled_step *s, int i, __m256i x)
{
    const int bits = SHIFT + CSC_FRAC;
    const int *t = s->u.table.table[i];
    __m256i pos = _mm256_add_epi32(x, _mm256_set1_epi32((i32)s->u.table.base[i] << CSC_FRAC));
    __m256i k = _mm256_srai_epi32(pos, bits), f = _mm256_and_si256(pos, _mm256_set1_epi32((1 << bits) - 1));
    __m256i outside = _mm256_setzero_si256();
    if (LIMIT) {
        // Below the first entry the first, from the last on the last: the entry itself, f 0.
        const __m256i last = _mm256_set1_epi32(s->u.table.entries[i] - 1);
        const __m256i below_last = _mm256_sub_epi32(last, _mm256_set1_epi32(1));
        outside = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), k), _mm256_cmpgt_epi32(k, below_last));
        k = _mm256_min_epi32(_mm256_max_epi32(k, _mm256_setzero_si256()), last);
        f = _mm256_andnot_si256(outside, f);
    }
    __m256i r = lerp<bits>(_mm256_i32gather_epi32(t, k, 4), _mm256_i32gather_epi32(t + 1, k, 4), f);
    if (s->u.table.zone_count[i] > 0) {
        __m256i z = _mm256_sub_epi32(k, _mm256_set1_epi32(s->u.table.zone_first[i]));
        __m256i below = _mm256_cmpgt_epi32(_mm256_setzero_si256(), z);
        __m256i before_end = _mm256_cmpgt_epi32(_mm256_set1_epi32(s->u.table.zone_count[i]), z);
        __m256i in = _mm256_andnot_si256(outside, _mm256_andnot_si256(below, before_end));
        if (!_mm256_testz_si256(in, in)) {
            const int *zone = s->u.table.zone[i];
            __m256i at = _mm256_and_si256(in, _mm256_or_si256(_mm256_slli_epi32(z, 8), _mm256_srli_epi32(f, SHIFT)));
            __m256i fa = _mm256_mask_i32gather_epi32(r, zone, at, in, 4);
            __m256i fb = _mm256_mask_i32gather_epi32(r, zone + 1, at, in, 4);
            __m256i fine = lerp<SHIFT>(fa, fb, _mm256_and_si256(f, _mm256_set1_epi32((1 << SHIFT) - 1)));
            r = _mm256_blendv_epi8(r, fine, in);
        }
    }
    return r;
}

// A per-channel table step's kernel on channels 0..2.
template <int SHIFT, bool LIMIT>
CSC_LANES_AVX2 static inline void table3(const csc_compiled_step *s, __m256i *v)
{
    for (int i = 0; i < 3; i++) v[i] = table<SHIFT, LIMIT>(s, i, v[i]);
}

// Working values as output bytes (csc_to_byte).
CSC_LANES_AVX2 static inline __m256i to_byte(__m256i v)
{
    __m256i in = _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(CSC_ONE));
    return _mm256_srai_epi32(_mm256_add_epi32(in, _mm256_set1_epi32(1 << (3 + CSC_FRAC))), 4 + CSC_FRAC);
}

}  // namespace csc_lanes
