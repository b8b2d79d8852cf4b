// The row converter's planes path built for AVX2 (csc_row_simd.h), eight pixels at a time, which
// csc_convert_planes takes when the processor has it.
#include <immintrin.h>

#include <cstring>

// The library's own headers come before the target: their inline functions must stay baseline
// code wherever they are emitted.
#include "pfvra/csc/csc_private.h"

// GCC takes the target for the rest of the file from its pragma; clang wants it on every function.
// The target brings no fused multiply-add, so no product and sum are contracted.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif
#include "pfvra/csc/csc_row_simd.h"

namespace {

struct avx2 {
    static constexpr int lanes = 8;
    using f = __m256;
    using i = __m256i;
    static f bytes(const u8 *p) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)p))); }
    static f half(const u8 *p)
    {
        i32 four;
        memcpy(&four, p, 4);
        __m128i v = _mm_cvtsi32_si128(four);
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpacklo_epi8(v, v)));
    }
    static f set(f32 v) { return _mm256_set1_ps(v); }
    static f mul(f a, f b) { return _mm256_mul_ps(a, b); }
    static f add(f a, f b) { return _mm256_add_ps(a, b); }
    static f limit(f v)
    {
        const f top = _mm256_set1_ps((f32)(1 << 30));
        return _mm256_min_ps(_mm256_max_ps(v, _mm256_sub_ps(_mm256_setzero_ps(), top)), top);
    }
    static i round(f v) { return _mm256_cvtps_epi32(v); }
    static i floor(f v) { return _mm256_cvtps_epi32(_mm256_floor_ps(v)); }
    static i code(i v) { return _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(1 << (3 + CSC_FRAC))), 4 + CSC_FRAC); }
    // After the packs each 128-bit lane holds four pixels as r0-r3 g0-g3 b0-b3 a0-a3; the
    // shuffle interleaves them into pixels.
    static void store(u32 *out, i r, i g, i b, u8 fourth)
    {
        const i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                         0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        i px = _mm256_packus_epi16(_mm256_packs_epi32(r, g), _mm256_packs_epi32(b, _mm256_set1_epi32(fourth)));
        _mm256_storeu_si256((i *)out, _mm256_shuffle_epi8(px, order));
    }
};

}  // namespace

i32 csc_matrix_planes_avx2(const f32 *coef, int offset, int round, int limit, int half, i32 count,
                             const u8 *const in[3],
                           u32 *out, u8 fourth)
{
    return csc_simd::matrix_planes<avx2>(coef, offset, round, limit, half, count, in, out, fourth);
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
