// The pixel engine's row kernels built for AVX2, which bd_px_kernels takes when the processor has
// it.  The Porter-Duff operators, the saturating plus and the coverage and premultiply steps run
// eight pixels at a time on 16-bit lanes; the rest, and every row's last few pixels, use the
// same word kernels as the baseline build (bd_kernels.h).  The results are the general path's to
// the bit: the same products, x * a / 255 rounded as ((x * a + 128) * 257) >> 16.
#include <cstdint>
#include <cstring>
#include <immintrin.h>

// GCC takes the target for the rest of the file from its pragma; clang wants it on every function.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif
#include "platform/board/bd_kernels.h"

namespace {

// Eight pixels as 16-bit lanes: lo holds pixels 0, 1, 4, 5 and hi pixels 2, 3, 6, 7 (the order
// of the byte unpacks), each pixel's four bytes in four lanes, alpha last.
struct lanes {
    __m256i lo, hi;
};

inline lanes v_load(const uint32_t *p)
{
    __m256i v = _mm256_loadu_si256((const __m256i *)p), z = _mm256_setzero_si256();
    return {_mm256_unpacklo_epi8(v, z), _mm256_unpackhi_epi8(v, z)};
}

// Packs with unsigned saturation: lanes above 255 become 255.
inline void v_store(uint32_t *p, lanes v) { _mm256_storeu_si256((__m256i *)p, _mm256_packus_epi16(v.lo, v.hi)); }

inline __m256i v_alpha(__m256i x) { return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(x, 0xff), 0xff); }
inline __m256i v_inv(__m256i x) { return _mm256_xor_si256(x, _mm256_set1_epi16(0xff)); }

inline __m256i v_mul(__m256i x, __m256i a)
{
    __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(x, a), _mm256_set1_epi16(0x80));
    return _mm256_mulhi_epu16(t, _mm256_set1_epi16(0x101));
}

inline __m256i v_add(__m256i x, __m256i y) { return _mm256_add_epi16(x, y); }

// One half of eight pixels through the operator (A the destination, B the source).
template <int OP>
inline __m256i v_op(__m256i a, __m256i b)
{
    if constexpr (OP == BD_PX_A_OVER_B)
        return v_add(a, v_mul(b, v_inv(v_alpha(a))));
    else if constexpr (OP == BD_PX_B_OVER_A)
        return v_add(b, v_mul(a, v_inv(v_alpha(b))));
    else if constexpr (OP == BD_PX_A_IN_B)
        return v_mul(a, v_alpha(b));
    else if constexpr (OP == BD_PX_B_IN_A)
        return v_mul(b, v_alpha(a));
    else if constexpr (OP == BD_PX_A_OUT_B)
        return v_mul(a, v_inv(v_alpha(b)));
    else if constexpr (OP == BD_PX_B_OUT_A)
        return v_mul(b, v_inv(v_alpha(a)));
    else if constexpr (OP == BD_PX_A_ATOP_B)
        return v_add(v_mul(a, v_alpha(b)), v_mul(b, v_inv(v_alpha(a))));
    else if constexpr (OP == BD_PX_B_ATOP_A)
        return v_add(v_mul(b, v_alpha(a)), v_mul(a, v_inv(v_alpha(b))));
    else if constexpr (OP == BD_PX_XOR)
        return v_add(v_mul(b, v_inv(v_alpha(a))), v_mul(a, v_inv(v_alpha(b))));
    else {
        static_assert(OP == BD_PX_PLUS_SAT);
        return v_add(a, b);
    }
}

template <int OP>
void v_row(uint32_t *__restrict x, const uint32_t *__restrict b, int n, const bd_px_args *)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        lanes a = v_load(x + i), s = v_load(b + i);
        v_store(x + i, {v_op<OP>(a.lo, s.lo), v_op<OP>(a.hi, s.hi)});
    }
    for (; i < n; i++)
        x[i] = k_op<OP>(x[i], b[i]);
}

// Eight coverage bytes, each spread over its pixel's four lanes in the order of v_load: the
// bytes are put in both halves and shuffled into 16-bit lanes (-1 gives a zero byte).
inline lanes v_coverage(const uint8_t *cov)
{
    __m256i c = _mm256_broadcastsi128_si256(_mm_loadl_epi64((const __m128i *)cov));
    const __m256i lo = _mm256_setr_epi8(0, -1, 0, -1, 0, -1, 0, -1, 1, -1, 1, -1, 1, -1, 1, -1,
                                        4, -1, 4, -1, 4, -1, 4, -1, 5, -1, 5, -1, 5, -1, 5, -1);
    const __m256i hi = _mm256_setr_epi8(2, -1, 2, -1, 2, -1, 2, -1, 3, -1, 3, -1, 3, -1, 3, -1,
                                        6, -1, 6, -1, 6, -1, 6, -1, 7, -1, 7, -1, 7, -1, 7, -1);
    return {_mm256_shuffle_epi8(c, lo), _mm256_shuffle_epi8(c, hi)};
}

// Eight coverage bytes as one word: an antialiased span's coverage is mostly 255 inside and 0
// beyond its edges.
inline uint64_t coverage_word(const uint8_t *cov)
{
    uint64_t w;
    memcpy(&w, cov, 8);
    return w;
}

// Whether B of 0 leaves A as it is (the OVER operators): eight pixels of coverage 0 stay unwritten.
template <int OP>
constexpr bool zero_b_keeps_a = OP == BD_PX_A_OVER_B || OP == BD_PX_B_OVER_A;

// mul(b, 255) is b to the bit, so pixels of coverage 255 take B as it is.
template <int OP>
void v_row_masked(uint32_t *__restrict x, const uint32_t *__restrict b, const uint8_t *__restrict cov, int n,
                  const bd_px_args *)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = coverage_word(cov + i);
        if (zero_b_keeps_a<OP> && w == 0)
            continue;
        lanes a = v_load(x + i), s = v_load(b + i);
        if (w == ~0ull) {
            v_store(x + i, {v_op<OP>(a.lo, s.lo), v_op<OP>(a.hi, s.hi)});
            continue;
        }
        lanes c = v_coverage(cov + i);
        v_store(x + i, {v_op<OP>(a.lo, v_mul(s.lo, c.lo)), v_op<OP>(a.hi, v_mul(s.hi, c.hi))});
    }
    for (; i < n; i++)
        x[i] = k_op<OP>(x[i], k_mul(b[i], cov[i]));
}

// One word as the lanes of eight equal pixels (both halves alike).
inline lanes v_word(uint32_t w)
{
    __m256i v = _mm256_set1_epi32((int)w), z = _mm256_setzero_si256();
    return {_mm256_unpacklo_epi8(v, z), _mm256_unpackhi_epi8(v, z)};
}

// Whether the eight pixels of v are all opaque.
inline bool v_all_opaque(__m256i v)
{
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_srli_epi32(v, 24), _mm256_set1_epi32(0xff))) == -1;
}

// Whether each of the eight pixels of v is opaque or without colour: the pixels that neither
// premultiplying nor un-premultiplying changes (alpha 255 multiplies and divides by one, a colour
// byte of 0 stays 0).
inline bool v_all_left(__m256i v)
{
    const __m256i left = _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_slli_epi32(v, 8), _mm256_setzero_si256()),
                                         _mm256_cmpeq_epi32(_mm256_srli_epi32(v, 24), _mm256_set1_epi32(0xff)));
    return _mm256_movemask_epi8(left) == -1;
}

// A over one word (the paper under a band's lines, drawn after what lies on it): eight opaque
// destination pixels stay as they are (A + mul(B, 0)), eight pixels of 0 become the word itself
// (mul(B, 255) is B to the bit); a page's lines are mostly one or the other.  Aligned to a cache
// line, so that where the linker puts it does not move its loop across instruction-fetch blocks
// (a fifth of a flat fill's time, as code elsewhere in the library grows or shrinks).
template <int OP>
__attribute__((aligned(64))) void v_word_row(uint32_t *__restrict x, uint32_t w, int n, const bd_px_args *)
{
    const lanes s = v_word(w);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        if constexpr (OP == BD_PX_A_OVER_B) {
            const __m256i v = _mm256_loadu_si256((const __m256i *)(x + i));
            if (v_all_opaque(v))
                continue;
            if (_mm256_testz_si256(v, v)) {
                _mm256_storeu_si256((__m256i *)(x + i), _mm256_set1_epi32((int)w));
                continue;
            }
        }
        lanes a = v_load(x + i);
        v_store(x + i, {v_op<OP>(a.lo, s.lo), v_op<OP>(a.hi, s.hi)});
    }
    for (; i < n; i++)
        x[i] = k_op<OP>(x[i], w);
}

template <int OP>
void v_word_masked(uint32_t *__restrict x, uint32_t w, const uint8_t *__restrict cov, int n, const bd_px_args *)
{
    const lanes s = v_word(w);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t k = coverage_word(cov + i);
        if (zero_b_keeps_a<OP> && k == 0)
            continue;
        lanes a = v_load(x + i);
        if (k == ~0ull) {
            v_store(x + i, {v_op<OP>(a.lo, s.lo), v_op<OP>(a.hi, s.hi)});
            continue;
        }
        lanes c = v_coverage(cov + i);
        v_store(x + i, {v_op<OP>(a.lo, v_mul(s.lo, c.lo)), v_op<OP>(a.hi, v_mul(s.hi, c.hi))});
    }
    for (; i < n; i++)
        x[i] = k_op<OP>(x[i], k_mul(w, cov[i]));
}

void v_scale(uint32_t *__restrict x, const uint8_t *__restrict cov, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        lanes p = v_load(x + i), c = v_coverage(cov + i);
        v_store(x + i, {v_mul(p.lo, c.lo), v_mul(p.hi, c.hi)});
    }
    for (; i < n; i++)
        x[i] = k_mul(x[i], cov[i]);
}

void v_blend(uint32_t *__restrict x, const uint32_t *__restrict a, const uint8_t *__restrict cov, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        lanes p = v_load(x + i), d = v_load(a + i), c = v_coverage(cov + i);
        v_store(x + i, {v_add(v_mul(p.lo, c.lo), v_mul(d.lo, v_inv(c.lo))),
                        v_add(v_mul(p.hi, c.hi), v_mul(d.hi, v_inv(c.hi)))});
    }
    for (; i < n; i++)
        x[i] = k_mul2(x[i], cov[i], a[i], 255u - cov[i]);
}

// Colour lanes times alpha; the alpha lanes (3 and 7 of each 128-bit half) kept.  Eight pixels
// that are all opaque or without colour are left unwritten, as they come out.
void v_premultiply(uint32_t *__restrict x, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        if (v_all_left(_mm256_loadu_si256((const __m256i *)(x + i))))
            continue;
        lanes p = v_load(x + i);
        v_store(x + i, {_mm256_blend_epi16(v_mul(p.lo, v_alpha(p.lo)), p.lo, 0x88),
                        _mm256_blend_epi16(v_mul(p.hi, v_alpha(p.hi)), p.hi, 0x88)});
    }
    k_premultiply(x + i, n - i);
}

// Colour lanes over alpha by the divide rule of k_unpremultiply, eight pixels on 32-bit lanes:
// min(255, (128 + c step(a)) >> 8), the step looked up by alpha.
inline __m256i v_unpremultiply_8(__m256i p)
{
    const __m256i byte = _mm256_set1_epi32(0xff), half = _mm256_set1_epi32(128), alpha = _mm256_set1_epi32((int)0xff000000u);
    __m256i step = _mm256_i32gather_epi32((const int *)k_steps.v, _mm256_srli_epi32(p, 24), 4);
    __m256i r = _mm256_and_si256(p, alpha);
    for (int k = 0; k < 3; k++) {
        __m256i c = _mm256_and_si256(_mm256_srl_epi32(p, _mm_cvtsi32_si128(8 * k)), byte);
        __m256i v = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(c, step), half), 8);
        r = _mm256_or_si256(r, _mm256_sll_epi32(_mm256_min_epu32(v, byte), _mm_cvtsi32_si128(8 * k)));
    }
    return r;
}

void v_unpremultiply(uint32_t *__restrict x, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_si256((__m256i *)(x + i), v_unpremultiply_8(_mm256_loadu_si256((const __m256i *)(x + i))));
    k_unpremultiply(x + i, n - i);
}

// The same, eight pixels that are all opaque or without colour (which it gives back as they are)
// left unwritten: a page's rows are mostly those, and a tile's or an edge's partial pixels lie
// among them, so one pass that looks and divides beats finding the stretches first.
void v_unpremultiply_partial(uint32_t *__restrict x, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i p = _mm256_loadu_si256((const __m256i *)(x + i));
        if (!v_all_left(p))
            _mm256_storeu_si256((__m256i *)(x + i), v_unpremultiply_8(p));
    }
    k_unpremultiply(x + i, n - i);
}

// The word kernels of operators FIRST .. LAST (every Porter-Duff operator).
template <int FIRST, int LAST>
constexpr void put_word_kernels(bd_px_table *t)
{
    t->word[FIRST] = v_word_row<FIRST>;
    t->word_masked[FIRST] = v_word_masked<FIRST>;
    if constexpr (FIRST < LAST)
        put_word_kernels<FIRST + 1, LAST>(t);
}

// The baseline table with the eight-pixel kernels put in.
constexpr bd_px_table avx2_table(void)
{
    bd_px_table t = k_table;
    t.op[BD_PX_A_OVER_B] = v_row<BD_PX_A_OVER_B>;
    t.masked[BD_PX_A_OVER_B] = v_row_masked<BD_PX_A_OVER_B>;
    t.op[BD_PX_B_OVER_A] = v_row<BD_PX_B_OVER_A>;
    t.masked[BD_PX_B_OVER_A] = v_row_masked<BD_PX_B_OVER_A>;
    t.op[BD_PX_A_OUT_B] = v_row<BD_PX_A_OUT_B>;
    t.masked[BD_PX_A_OUT_B] = v_row_masked<BD_PX_A_OUT_B>;
    t.op[BD_PX_B_ATOP_A] = v_row<BD_PX_B_ATOP_A>;
    t.masked[BD_PX_B_ATOP_A] = v_row_masked<BD_PX_B_ATOP_A>;
    t.op[BD_PX_XOR] = v_row<BD_PX_XOR>;
    t.masked[BD_PX_XOR] = v_row_masked<BD_PX_XOR>;
    t.op[BD_PX_PLUS_SAT] = v_row<BD_PX_PLUS_SAT>;
    t.masked[BD_PX_PLUS_SAT] = v_row_masked<BD_PX_PLUS_SAT>;
    t.op[BD_PX_A_IN_B] = v_row<BD_PX_A_IN_B>;
    t.masked[BD_PX_A_IN_B] = v_row_masked<BD_PX_A_IN_B>;
    t.op[BD_PX_B_IN_A] = v_row<BD_PX_B_IN_A>;
    t.masked[BD_PX_B_IN_A] = v_row_masked<BD_PX_B_IN_A>;
    t.op[BD_PX_B_OUT_A] = v_row<BD_PX_B_OUT_A>;
    t.masked[BD_PX_B_OUT_A] = v_row_masked<BD_PX_B_OUT_A>;
    t.op[BD_PX_A_ATOP_B] = v_row<BD_PX_A_ATOP_B>;
    t.masked[BD_PX_A_ATOP_B] = v_row_masked<BD_PX_A_ATOP_B>;
    t.premultiply = v_premultiply;
    t.unpremultiply = v_unpremultiply;
    t.scale = v_scale;
    t.blend = v_blend;
    t.unpremultiply_partial = v_unpremultiply_partial;
    put_word_kernels<BD_PX_A_OVER_B, BD_PX_XOR>(&t);
    return t;
}

}  // namespace

extern const bd_px_table bd_px_table_avx2 = avx2_table();

#if defined(__clang__)
#pragma clang attribute pop
#endif
