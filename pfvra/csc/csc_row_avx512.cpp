// The row converter's planes path built for AVX-512 (csc_row_simd.h), sixteen pixels at a time,
// which csc_convert_planes takes when the processor has it.
#include <immintrin.h>

// The library's own headers come before the target: their inline functions must stay baseline
// code wherever they are emitted.
#include "pfvra/csc/csc_private.h"

// AVX-512 brings fused multiply-adds, which round once: contraction is turned off for this file,
// so that products and sums stay the baseline kernels' separate operations.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw"))), apply_to = function)
#pragma STDC FP_CONTRACT OFF
#else
#pragma GCC target("avx512f,avx512bw")
#pragma GCC optimize("fp-contract=off")
// GCC 12's AVX-512 headers start some intrinsics from an undefined vector it then warns about.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "pfvra/csc/csc_row_simd.h"

namespace {

struct avx512 {
    static constexpr int lanes = 16;
    using f = __m512;
    using i = __m512i;
    static f bytes(const u8 *p) { return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i *)p))); }
    static f half(const u8 *p)
    {
        __m128i v = _mm_loadl_epi64((const __m128i *)p);
        return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_unpacklo_epi8(v, v)));
    }
    static f set(f32 v) { return _mm512_set1_ps(v); }
    static f mul(f a, f b) { return _mm512_mul_ps(a, b); }
    static f add(f a, f b) { return _mm512_add_ps(a, b); }
    static f limit(f v)
    {
        const f top = _mm512_set1_ps((f32)(1 << 30));
        return _mm512_min_ps(_mm512_max_ps(v, _mm512_sub_ps(_mm512_setzero_ps(), top)), top);
    }
    static i round(f v) { return _mm512_cvt_roundps_epi32(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    static i floor(f v) { return _mm512_cvt_roundps_epi32(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
    static i code(i v) { return _mm512_srai_epi32(_mm512_add_epi32(v, _mm512_set1_epi32(1 << (3 + CSC_FRAC))), 4 + CSC_FRAC); }
    // Each 128-bit lane of the packs holds four pixels as r0-r3 g0-g3 b0-b3 a0-a3.
    static void store(u32 *out, i r, i g, i b, u8 fourth)
    {
        const i order = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
        i px = _mm512_packus_epi16(_mm512_packs_epi32(r, g), _mm512_packs_epi32(b, _mm512_set1_epi32(fourth)));
        _mm512_storeu_si512((void *)out, _mm512_shuffle_epi8(px, order));
    }
};

}  // namespace

i32 csc_matrix_planes_avx512(const f32 *coef, int offset, int round, int limit, int half, i32 count,
                             const u8 *const in[3],
                             u32 *out, u8 fourth)
{
    return csc_simd::matrix_planes<avx512>(coef, offset, round, limit, half, count, in, out, fourth);
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
