// The level and words kernels (rotp_level_run, rotp_words_run) built for AVX2, eight pixels a
// step, which the interpolating routines take when the processor has it.  Its arithmetic is
// computed_blend's lane for lane: a blend step from + (to - from) (4f + 1) / 255 rounded, halves
// away from 0, on 16-bit lanes, the quotient by 255 the high half of t 0x8081 shifted right by 7
// (exact for every t below 2^16; these reach 64,642); first the rows at the row fraction, then
// the columns at each pixel's.
#include <immintrin.h>

#include <algorithm>

// The library's own headers come before the target: their inline functions must stay baseline
// code wherever they are emitted.
#include "pfvra/rot/rot_private.h"

// GCC takes the target for the rest of the file from its pragma; clang wants it on every function.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

namespace {

// The magnitude of the difference, then its sign put back on the quotient (a difference of 0 has
// a quotient of 0, 127 0x8081 >> 23, which the sign instruction's 0 for it matches).
inline __m256i blend_step(__m256i from, __m256i to, __m256i m4)
{
    const __m256i round = _mm256_set1_epi16(127), by255 = _mm256_set1_epi16((short)0x8081);
    const __m256i diff = _mm256_sub_epi16(to, from);
    const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_abs_epi16(diff), m4), round);
    const __m256i q = _mm256_srli_epi16(_mm256_mulhi_epu16(t, by255), 7);
    return _mm256_add_epi16(from, _mm256_sign_epi16(q, diff));
}

// Four pixels from the 16-bit lanes of their columns col and col + 1, the rows blended (lo: pixels
// 0 and 1 in the low and high half, hi: pixels 2 and 3), blended across at their column fractions
// g (bytes 0-3): lanes of pixels 0, 2 in the low half and 1, 3 in the high half.
inline __m256i across(__m256i lo, __m256i hi, __m128i g)
{
    // From the left columns to the right ones: pixels 0, 2 | 1, 3.
    __m256i left = _mm256_unpacklo_epi64(lo, hi), right = _mm256_unpackhi_epi64(lo, hi);
    // (4g + 1) in each lane of a pixel, in the same order.
    __m256i gm = _mm256_permute4x64_epi64(_mm256_cvtepu8_epi64(g), 0xd8);
    gm = _mm256_or_si256(_mm256_slli_epi64(gm, 2), _mm256_set1_epi64x(1));
    gm = _mm256_shuffle_epi8(gm, _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9, 0, 1, 0, 1, 0, 1,
                                                  0, 1, 8, 9, 8, 9, 8, 9, 8, 9));
    return blend_step(left, right, gm);
}

// Four pixels from their rows' column pairs (t: the top row's pixels col and col + 1 of pixels 0-3
// as 64-bit words, u: the bottom row's), the row multipliers of pixels 0, 1 (fm01: low half, high
// half) and 2, 3 (fm23), and their column fractions g, as across.
inline __m256i four(__m256i t, __m256i u, __m256i fm01, __m256i fm23, __m128i g)
{
    __m256i lo = blend_step(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(t)),
                            _mm256_cvtepu8_epi16(_mm256_castsi256_si128(u)), fm01);
    __m256i hi = blend_step(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(t, 1)),
                            _mm256_cvtepu8_epi16(_mm256_extracti128_si256(u, 1)), fm23);
    return across(lo, hi, g);
}

// The column pairs of four pixels of a row (columns at[0..3] among those it holds) as 64-bit
// words; plain loads, which cost less than a gather on most processors.
inline __m256i pairs(const u32 *row, const i32 *at)
{
    __m128i a = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)(row + at[0])),
                                   _mm_loadl_epi64((const __m128i *)(row + at[1])));
    __m128i b = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)(row + at[2])),
                                   _mm_loadl_epi64((const __m128i *)(row + at[3])));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

// Eight pixels a step from their pixels' column pairs: pair(i, k) the four column pairs of pixels
// i + k .. i + k + 3 as 64-bit words (a row's, or the rows' blends).
template <typename P>
inline void eights(const rotp_level_run *r, i32 from, i32 to, u32 *dst, P pair)
{
    const __m256i keep = _mm256_set1_epi32((int)r->keep), set = _mm256_set1_epi32((int)r->set);
    // Packed pixels 0 2 4 6 | 1 3 5 7 back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (i32 i = from; i < to; i += 8) {
        __m128i g = _mm_loadl_epi64((const __m128i *)(r->frac + i));
        __m256i lo = pair(i, 0, g), hi = pair(i, 4, _mm_srli_si128(g, 4));
        __m256i px = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
        px = _mm256_or_si256(_mm256_and_si256(px, keep), set);
        _mm256_storeu_si256((__m256i *)(dst + i), px);
    }
}

// The rows blended at the row multipliers fm over columns [lo, lo + count) into v, eight a step
// (the last step reads only the columns it has).
inline void rows_blended(const rotp_level_run *r, __m256i fm, i32 lo, i32 count, u32 *v)
{
    const u32 *top = r->top + (lo - r->top_at), *bottom = r->bottom + (lo - r->bottom_at);
    for (i32 j = 0; j < count; j += 8) {
        __m256i t, u;
        if (j + 8 <= count) {
            t = _mm256_loadu_si256((const __m256i *)(top + j)), u = _mm256_loadu_si256((const __m256i *)(bottom + j));
        } else {
            const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(count - j), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            t = _mm256_maskload_epi32((const int *)(top + j), mask);
            u = _mm256_maskload_epi32((const int *)(bottom + j), mask);
        }
        __m256i a = blend_step(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(t)),
                               _mm256_cvtepu8_epi16(_mm256_castsi256_si128(u)), fm);
        __m256i b = blend_step(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(t, 1)),
                               _mm256_cvtepu8_epi16(_mm256_extracti128_si256(u, 1)), fm);
        _mm256_storeu_si256((__m256i *)(v + j), _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xd8));
    }
}

// Eight pixels of an enlargement from the rows' blends v, their columns at (indices into v) all
// within first .. first + 7: each pixel's two columns come from two loads (from first and first + 1)
// picked into place, then blended across as across does, in pixel order.  The loads may reach
// past the blends written, but only written ones are picked.
inline __m256i eight_near(const u32 *v, __m256i at, i32 first, __m128i g)
{
    const __m256i idx = _mm256_sub_epi32(at, _mm256_set1_epi32(first));
    const __m256i left = _mm256_permutevar8x32_epi32(_mm256_loadu_si256((const __m256i *)(v + first)), idx);
    const __m256i right = _mm256_permutevar8x32_epi32(_mm256_loadu_si256((const __m256i *)(v + first + 1)), idx);
    // (4g + 1) of pixels 0-7 in 16-bit elements 0-7 of both halves, then each pixel's in its lanes:
    // pixels 0, 1 | 2, 3 for the first four, 4, 5 | 6, 7 for the rest.
    __m128i gw = _mm_cvtepu8_epi16(g);
    __m256i gm = _mm256_broadcastsi128_si256(_mm_or_si128(_mm_slli_epi16(gw, 2), _mm_set1_epi16(1)));
    const __m256i g03 = _mm256_shuffle_epi8(gm, _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 4, 5, 4,
                                                                 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7));
    const __m256i g47 = _mm256_shuffle_epi8(gm, _mm256_setr_epi8(8, 9, 8, 9, 8, 9, 8, 9, 10, 11, 10, 11, 10, 11, 10, 11,
                                                                 12, 13, 12, 13, 12, 13, 12, 13, 14, 15, 14, 15, 14,
                                                                 15, 14, 15));
    __m256i a = blend_step(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(left)),
                           _mm256_cvtepu8_epi16(_mm256_castsi256_si128(right)), g03);
    __m256i b = blend_step(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(left, 1)),
                           _mm256_cvtepu8_epi16(_mm256_extracti128_si256(right, 1)), g47);
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xd8);
}

// 16-bit element a of each half of v in every lane of the low half, element b in the high half.
inline __m256i pick(__m256i v, int a, int b)
{
    const __m256i sel = _mm256_set_m128i(_mm_set1_epi16((short)(2 * b | (2 * b + 1) << 8)),
                                         _mm_set1_epi16((short)(2 * a | (2 * a + 1) << 8)));
    return _mm256_shuffle_epi8(v, sel);
}

// The least and greatest of the m (a multiple of 8) columns from col.
inline void span(const i32 *col, i32 m, i32 *lo, i32 *hi)
{
    __m256i a = _mm256_loadu_si256((const __m256i *)col), b = a;
    for (i32 k = 8; k < m; k += 8) {
        __m256i c = _mm256_loadu_si256((const __m256i *)(col + k));
        a = _mm256_min_epi32(a, c), b = _mm256_max_epi32(b, c);
    }
    i32 x[8], y[8];
    _mm256_storeu_si256((__m256i *)x, a), _mm256_storeu_si256((__m256i *)y, b);
    *lo = x[0], *hi = y[0];
    for (int k = 1; k < 8; k++) *lo = std::min(*lo, x[k]), *hi = std::max(*hi, y[k]);
}

}  // namespace

// A stretch whose pixels read no more columns than it has pixels (an enlargement) has the rows
// blended once a column, then each pixel blends its two columns' results across; otherwise each
// pixel blends its own four pixels.  The rows' blend of a column is the same whichever pixel reads
// it, so both give the same bytes.
void rotp_level_avx2(const rotp_level_run *r, i32 n, u32 *dst)
{
    constexpr i32 stretch = 256;
    u32 v[stretch + 8];
    const __m256i fm = _mm256_set1_epi16((short)(4 * r->f + 1));
    i32 i = 0;
    while (n - i >= 8) {
        const i32 m = std::min(stretch, n - i) & ~7;
        i32 lo, hi;
        span(r->col + i, m, &lo, &hi);
        if (hi - lo + 2 <= m) {
            rows_blended(r, fm, lo, hi - lo + 2, v);
            const __m256i keep = _mm256_set1_epi32((int)r->keep), set = _mm256_set1_epi32((int)r->set);
            for (i32 j = i; j < i + m; j += 8) {
                // Columns ascending or descending: the first or the last of the eight is the least
                // (checked: every column within eight of it).
                const __m256i at = _mm256_sub_epi32(_mm256_loadu_si256((const __m256i *)(r->col + j)), _mm256_set1_epi32(lo));
                const i32 first = std::min(r->col[j], r->col[j + 7]) - lo;
                const __m128i g = _mm_loadl_epi64((const __m128i *)(r->frac + j));
                __m256i px;
                if (_mm256_testz_si256(_mm256_sub_epi32(at, _mm256_set1_epi32(first)), _mm256_set1_epi32(~7))) {
                    px = eight_near(v, at, first, g);
                } else {
                    i32 c[8];
                    _mm256_storeu_si256((__m256i *)c, at);
                    __m256i w = pairs(v, c), x = pairs(v, c + 4);
                    __m256i a = across(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(w)),
                                       _mm256_cvtepu8_epi16(_mm256_extracti128_si256(w, 1)), g);
                    __m256i b = across(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(x)),
                                       _mm256_cvtepu8_epi16(_mm256_extracti128_si256(x, 1)), _mm_srli_si128(g, 4));
                    px = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
                }
                _mm256_storeu_si256((__m256i *)(dst + j), _mm256_or_si256(_mm256_and_si256(px, keep), set));
            }
        } else {
            eights(r, i, i + m, dst, [&](i32 at, int k, __m128i g) __attribute__((always_inline)) {
                i32 t[4], b[4];
                for (int q = 0; q < 4; q++) t[q] = r->col[at + k + q] - r->top_at, b[q] = r->col[at + k + q] - r->bottom_at;
                return four(pairs(r->top, t), pairs(r->bottom, b), fm, fm, g);
            });
        }
        i += m;
    }
    if (i < n) {
        rotp_level_run rest = *r;
        rest.col += i, rest.frac += i;
        rotp_level_kernel(ROTP_KERNEL_PAIRS)(&rest, n - i, dst + i);
    }
}

void rotp_words_avx2(const rotp_words_run *r, i32 n, u32 *dst)
{
    const __m256i keep = _mm256_set1_epi32((int)r->keep), set = _mm256_set1_epi32((int)r->set);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    i32 i = 0;
    for (; i + 8 <= n; i += 8) {
        // (4f + 1) of pixels 0-7 in 16-bit elements 0-7 of both halves.
        __m128i f = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *)(r->f + i)));
        __m256i fm = _mm256_broadcastsi128_si256(_mm_or_si128(_mm_slli_epi16(f, 2), _mm_set1_epi16(1)));
        __m128i g = _mm_loadl_epi64((const __m128i *)(r->g + i));
        __m256i lo = four(_mm256_loadu_si256((const __m256i *)(r->t + i)), _mm256_loadu_si256((const __m256i *)(r->u + i)),
                          pick(fm, 0, 1), pick(fm, 2, 3), g);
        __m256i hi = four(_mm256_loadu_si256((const __m256i *)(r->t + i + 4)),
                          _mm256_loadu_si256((const __m256i *)(r->u + i + 4)), pick(fm, 4, 5), pick(fm, 6, 7),
                          _mm_srli_si128(g, 4));
        __m256i px = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
        px = _mm256_or_si256(_mm256_and_si256(px, keep), set);
        _mm256_storeu_si256((__m256i *)(dst + i), px);
    }
    if (i < n) {
        const rotp_words_run rest = {r->t + i, r->u + i, r->f + i, r->g + i, r->keep, r->set};
        rotp_words_kernel(ROTP_KERNEL_PAIRS)(&rest, n - i, dst + i);
    }
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
