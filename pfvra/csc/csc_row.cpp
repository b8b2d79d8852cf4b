// Converting rows of 8-bit pixels through a converter's compiled chain, with a direct-mapped
// colour cache in front of it.
//
// Each input byte enters the chain as csc_from_byte and each output value leaves as csc_to_byte
// (the nearest code; 0 below the range, 255 above it).  The caches key a pixel by its three input bytes:
// key = ((c2 + 256) * 256 + c1) * 256 + c0 (never 0, so 0 marks an empty slot), slot = key mod
// 4111; a miss always takes the slot over.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include "pfvra/csc/csc_lanes_avx2.h"
#endif

#include "pfvra/csc/csc_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

#define CACHE_SLOTS 4111

struct cache_slot {
    u32 key;
    u8 out[4];
    u32 filled;
};

// The direct path's tables for a chain of one 3-input tetrahedral grid step: per input code the
// offset of the node below it (node times stride) and the fraction; per ordering of the three
// fractions (bit 0: f0 < f1, bit 1: f1 < f2, bit 2: f0 < f2) the offsets of the second and third
// corners of the walk.  The fourth corner is always the sum of the strides.
struct tetra_tables {
    i32 ready;
    i32 off[3][256];
    i32 frac[3][256];
    i32 corner1[8], corner2[8];
    i32 corner3;
    i32 sum_shift;   // csc_grid_sum_shift
    // The vector rows' form of off and frac, per input and code: off << 15 | frac, where every
    // offset is below 2^17 (packable), else unused.
    i32 packable;
    u32 packed[3][256];
    // Where every input's nodes lie every 8 codes (code c at node c >> 3: the sampled grids), the
    // vector rows form a code's offset as (c >> 3) x step[i] and take its fraction from the eight
    // of its cell (cell_frac[i][0], or [1] for the last cell, codes 248..255): no table look-up.
    i32 cells8;
    i32 step[3];
    i32 cell_frac[3][2][8];
};

// The direct path's tables for a chain of one 3 x 3 matrix step on channels 0-2 (a YCbCr or
// other linear conversion): per input channel and byte the three products coefficient x working
// value, the fourth lane 0, and the offset column on the working scale.  Summing them in the
// kernel's order gives its sums.
struct matrix_tables {
    i32 ready;
    f32 term[3][256][4];
    f32 offset[4];
};

struct colour_cache {
    cache_slot *current;
    cache_slot slot[CACHE_SLOTS];
    i32 bypass;  // rows still to convert without the cache after a row that mostly missed it
    tetra_tables tt;
    matrix_tables mt;
    i64 chain_pixels;           // pixels run through a chain of several steps so far
    i32 flat_tried;
    csc_compiled_step *flat;    // that chain sampled into one grid, when it agrees with the chain
    i32 pair_tried;
    csc_pair_form *pair;        // that chain's pair form, when it has one (taken before the grid)
    // The chain's first step at each input byte, where it is a per-channel table on channels
    // 0..2 (an RGB input's curves): the lanes look its values up in place of interpolating.
    i32 first_tried, first_ready;
    i32 first_bytes[3][256];
};

// A chain of several steps that has converted FLAT_AFTER pixels is sampled once into one
// tetrahedral grid over the input bytes (nodes at every FLAT_SPACING-th code and at 255), which
// the direct path then interpolates in place of running the steps.  The grid is taken only when,
// at the centre of every cell (where interpolation strays furthest), it gives each output within
// FLAT_SLACK codes of the chain; otherwise the chain stays.  Short conversions (a fill's colour,
// a small image) never pay for the sampling.
#define FLAT_AFTER (1 << 20)
#define FLAT_SPACING 8
#define FLAT_NODES (256 / FLAT_SPACING + 1)
#define FLAT_SLACK 2

// A chain of several steps on 3-input pixels that has converted PAIR_AFTER pixels is given its
// pair form (csc_pair.cpp), if it has one, and converted through that from then on: the same bytes
// at a fraction of the cost, for a few milliseconds' set-up.
#define PAIR_AFTER (1 << 18)

// A row whose pixels miss the cache this often is followed by BYPASS_ROWS rows that leave the
// cache alone (pixels of noise gain nothing from it and pay for the look-up); then one row tries
// it again.
#define BYPASS_ROWS 32

static_assert(sizeof(cache_slot) == 12, "cache slots are 12 bytes");

static inline u32 cache_key(u8 c0, u8 c1, u8 c2) { return (((u32)c2 + 256) * 256 + c1) * 256 + c0; }

template <int NOUT>
static int cache_lookup(csc_converter *c, const u8 *const *in, u8 **out, i32 out_step)
{
    colour_cache *cc = (colour_cache *)c->cache;
    u32 key = cache_key(*in[0], *in[1], *in[2]);
    cache_slot *s = &cc->slot[key % CACHE_SLOTS];
    if (s->key == key) {
        for (int j = 0; j < NOUT && j < c->out_count; j++) {
            *out[j] = s->out[j];
            out[j] += out_step;
        }
        return 1;
    }
    s->key = key;
    s->filled = 1;
    cc->current = s;
    return 0;
}

template <int NOUT>
static void cache_insert(csc_converter *c, u8 value, i32 j)
{
    if (j < NOUT) ((colour_cache *)c->cache)->current->out[j] = value;
}

static void cache_free(csc_converter *c)
{
    colour_cache *cc = (colour_cache *)c->cache;
    if (cc && cc->flat) csc_step_free(cc->flat);
    if (cc) csc_pair_form_free(cc->pair);
    lib_free(c->cache);
    c->cache = nullptr;
}

static int null_lookup(csc_converter *, const u8 *const *, u8 **, i32) { return 0; }
static void null_insert(csc_converter *, u8, i32) {}
static void null_free(csc_converter *) {}

int csc_choose_cache(csc_converter *c)
{
    if (c->cache_free) c->cache_free(c);
    c->cache = nullptr;
    if (c->in_count == 3 && c->out_count <= 4) {
        c->cache = lib_calloc(1, sizeof(colour_cache));
        if (!c->cache) return err_no_memory(), 0;
        if (c->out_count <= 3) {
            c->cache_lookup = cache_lookup<3>;
            c->cache_insert = cache_insert<3>;
        } else {
            c->cache_lookup = cache_lookup<4>;
            c->cache_insert = cache_insert<4>;
        }
        c->cache_free = cache_free;
        return 1;
    }
    c->cache_lookup = null_lookup;
    c->cache_insert = null_insert;
    c->cache_free = null_free;
    return 1;
}


static void tetra_setup(tetra_tables &t, const csc_compiled_step *s)
{
    const i64 *st = s->u.grid.stride;
    for (int i = 0; i < 3; i++)
        for (int c = 0; c < 256; c++) {
            t.off[i][c] = (i32)(s->u.grid.node[i][c] * st[i]);
            t.frac[i][c] = s->u.grid.weight[i][c];
        }
    // Axis order, largest fraction first, for each outcome of the three comparisons; the two
    // outcomes that cannot happen take the first order.  With ties every order the bits allow
    // is a valid one, and the weight of the step between tied axes is 0.
    static const u8 order[8][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {0, 1, 2},
                                   {0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (int k = 0; k < 8; k++) {
        t.corner1[k] = (i32)st[order[k][0]];
        t.corner2[k] = (i32)(st[order[k][0]] + st[order[k][1]]);
    }
    t.corner3 = (i32)(st[0] + st[1] + st[2]);
    t.sum_shift = csc_grid_sum_shift(s);
    t.packable = 1;
    for (int i = 0; i < 3; i++)
        for (int c = 0; c < 256; c++) {
            t.packable &= t.off[i][c] >= 0 && t.off[i][c] < (1 << 17) && t.frac[i][c] < (1 << 15);
            t.packed[i][c] = (u32)t.off[i][c] << 15 | (u32)t.frac[i][c];
        }
    t.cells8 = t.packable;
    for (int i = 0; i < 3; i++) {
        t.step[i] = t.off[i][8];
        for (int j = 0; j < 8; j++) t.cell_frac[i][0][j] = t.frac[i][j], t.cell_frac[i][1][j] = t.frac[i][248 + j];
        for (int c = 0; c < 256; c++)
            t.cells8 &= t.off[i][c] == (c >> 3) * t.step[i] && t.frac[i][c] == t.cell_frac[i][c >= 248][c & 7];
    }
    t.ready = 1;
}

// csc_tetra followed by csc_to_byte for the NOUT (3 or 4) outputs, without branches: the
// fractions are ordered by min and max and the corners come from the tables.  The sums are the
// same integers csc_tetra forms, brought to the working scale by the grid's sum shift SH (its
// csc_grid_sum_shift); packing with saturation is csc_to_byte's clamping.  The grid is padded
// past its last node, so reading a fourth value of a 3-output node stays inside it.
template <int NOUT, int SH>
static inline void tetra_store(const tetra_tables &t, const i16 *grid, u32 c0, u32 c1, u32 c2, u8 *cur)
{
    i32 f0 = t.frac[0][c0], f1 = t.frac[1][c1], f2 = t.frac[2][c2];
    i32 hi = std::max(std::max(f0, f1), f2), lo = std::min(std::min(f0, f1), f2), mid = f0 + f1 + f2 - hi - lo;
    u32 k = (u32)(f0 < f1) | (u32)(f1 < f2) << 1 | (u32)(f0 < f2) << 2;
    const i16 *p0 = grid + t.off[0][c0] + t.off[1][c1] + t.off[2][c2];
    const i16 *p1 = p0 + t.corner1[k], *p2 = p0 + t.corner2[k], *p3 = p0 + t.corner3;
    i32 w0 = CSC_WEIGHT_ONE - hi, w1 = hi - mid, w2 = mid - lo, w3 = lo;
#if defined(__SSE2__)
    __m128i a = _mm_unpacklo_epi16(_mm_loadl_epi64((const __m128i *)p0), _mm_loadl_epi64((const __m128i *)p1));
    __m128i b = _mm_unpacklo_epi16(_mm_loadl_epi64((const __m128i *)p2), _mm_loadl_epi64((const __m128i *)p3));
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(a, _mm_set1_epi32((i32)((u32)w0 | (u32)w1 << 16))),
                                _mm_madd_epi16(b, _mm_set1_epi32((i32)((u32)w2 | (u32)w3 << 16))));
    __m128i r = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (SH - 1))), SH);
    r = _mm_srai_epi32(_mm_add_epi32(r, _mm_set1_epi32(1 << 11)), 12);
    r = _mm_packs_epi32(r, r);
    r = _mm_packus_epi16(r, r);
    u32 packed = (u32)_mm_cvtsi128_si32(r);
    memcpy(cur, &packed, NOUT);
#else
    for (int o = 0; o < NOUT; o++)
        cur[o] = csc_to_byte((w0 * p0[o] + w1 * p1[o] + w2 * p2[o] + w3 * p3[o] + (1 << (SH - 1))) >> SH);
#endif
}

// A row through a chain of one tetrahedral grid step: a pixel equal to the one before reuses its
// result, every other is interpolated in place.
template <int NOUT, int SH>
static void grid_row(const tetra_tables &t, const i16 *grid, i32 count, const u8 *p0, const u8 *p1, const u8 *p2,
                     i32 is, u8 **q, i32 os, bool packed)
{
    u32 last = 0;  // no pixel has key 0
    u8 cur[4] = {0, 0, 0, 0};
    u8 *d[NOUT];   // q's pointers where the compiler keeps them: a byte stored might lie in q
    for (int j = 0; j < NOUT; j++) d[j] = q[j];
    for (i32 n = 0; n < count; n++, p0 += is, p1 += is, p2 += is) {
        u32 key = cache_key(*p0, *p1, *p2);
        if (key != last) {
            last = key;
            tetra_store<NOUT, SH>(t, grid, *p0, *p1, *p2, cur);
        }
        if (packed) {
            memcpy(d[0], cur, NOUT);
            d[0] += NOUT;
        } else {
            for (int j = 0; j < NOUT; j++) {
                *d[j] = cur[j];
                d[j] += os;
            }
        }
    }
    for (int j = 0; j < NOUT; j++) q[j] = d[j];
}

#if defined(__x86_64__)
// tetra_store<3, SH> on eight 4-byte pixels at a time with AVX2, from `in` to `out` (the same or
// apart; each read and written whole, the fourth byte of out's pixels kept): the same integer
// sums, each pair of corners through one multiply-add of 16-bit values as there, then the same
// shifts and the same saturation.  The corners' four values are read as tetra_store reads them,
// which stays inside the padded grid.
#define ROW_AVX2 CSC_LANES_AVX2

// The first four values of the nodes at offsets c (in values) of eight pixels: values 0 and 1 in
// v01, 2 and 3 in v23, each pixel's in its lane.  Each node's four come in one 8-byte load, the
// pixels gathered in the order (0, 1, 4, 5) and (2, 3, 6, 7) that the lanes' shuffle puts back.
ROW_AVX2 static inline void corner_values(const long long *g, __m256i c, __m256i &v01, __m256i &v23)
{
    __m256i t = _mm256_permutevar8x32_epi32(c, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
    __m256 a = _mm256_castsi256_ps(_mm256_i32gather_epi64(g, _mm256_castsi256_si128(t), 2));
    __m256 b = _mm256_castsi256_ps(_mm256_i32gather_epi64(g, _mm256_extracti128_si256(t, 1), 2));
    v01 = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    v23 = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// One input's offsets and fractions of eight codes c (t.cells8): the offset (c >> 3) x step,
// the fraction from the eight of the code's cell.
struct cell_lanes {
    __m256i step, first, last;
};

ROW_AVX2 static inline __m256i cell_offset_frac(const cell_lanes &l, __m256i c, __m256i &f)
{
    __m256i first = _mm256_permutevar8x32_epi32(l.first, c), last = _mm256_permutevar8x32_epi32(l.last, c);
    f = _mm256_blendv_epi8(first, last, _mm256_cmpgt_epi32(c, _mm256_set1_epi32(247)));
    return _mm256_mullo_epi32(_mm256_srli_epi32(c, 3), l.step);
}

template <int SH, bool CELLS8>
ROW_AVX2 static i32 grid_pixels4_avx2(const tetra_tables &t, const i16 *grid, i32 count, const u8 *in, u8 *out)
{
    const __m256i byte = _mm256_set1_epi32(0xFF), frac = _mm256_set1_epi32(0x7FFF), one = _mm256_set1_epi32(CSC_WEIGHT_ONE);
    const __m256i corner1 = _mm256_loadu_si256((const __m256i *)t.corner1), corner2 = _mm256_loadu_si256((const __m256i *)t.corner2);
    const __m256i corner3 = _mm256_set1_epi32(t.corner3);
    const long long *g = (const long long *)grid;
    cell_lanes cl[3];
    for (int i = 0; i < 3; i++)
        cl[i] = cell_lanes{_mm256_set1_epi32(t.step[i]), _mm256_loadu_si256((const __m256i *)t.cell_frac[i][0]),
                           _mm256_loadu_si256((const __m256i *)t.cell_frac[i][1])};
    i32 n = 0;
    for (; n + 8 <= count; n += 8, in += 32, out += 32) {
        __m256i px = _mm256_loadu_si256((const __m256i *)in);
        __m256i code0 = _mm256_and_si256(px, byte), code1 = _mm256_and_si256(_mm256_srli_epi32(px, 8), byte),
                code2 = _mm256_and_si256(_mm256_srli_epi32(px, 16), byte);
        __m256i f0, f1, f2, c0;
        if (CELLS8) {
            c0 = _mm256_add_epi32(_mm256_add_epi32(cell_offset_frac(cl[0], code0, f0), cell_offset_frac(cl[1], code1, f1)),
                                  cell_offset_frac(cl[2], code2, f2));
        } else {
            __m256i e0 = _mm256_i32gather_epi32((const int *)t.packed[0], code0, 4);
            __m256i e1 = _mm256_i32gather_epi32((const int *)t.packed[1], code1, 4);
            __m256i e2 = _mm256_i32gather_epi32((const int *)t.packed[2], code2, 4);
            f0 = _mm256_and_si256(e0, frac), f1 = _mm256_and_si256(e1, frac), f2 = _mm256_and_si256(e2, frac);
            c0 = _mm256_add_epi32(_mm256_add_epi32(_mm256_srli_epi32(e0, 15), _mm256_srli_epi32(e1, 15)), _mm256_srli_epi32(e2, 15));
        }
        __m256i hi = _mm256_max_epi32(_mm256_max_epi32(f0, f1), f2), lo = _mm256_min_epi32(_mm256_min_epi32(f0, f1), f2);
        __m256i mid = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(f0, f1), f2), hi), lo);
        __m256i k = _mm256_and_si256(_mm256_cmpgt_epi32(f1, f0), _mm256_set1_epi32(1));
        k = _mm256_or_si256(k, _mm256_and_si256(_mm256_cmpgt_epi32(f2, f1), _mm256_set1_epi32(2)));
        k = _mm256_or_si256(k, _mm256_and_si256(_mm256_cmpgt_epi32(f2, f0), _mm256_set1_epi32(4)));
        __m256i c1 = _mm256_add_epi32(c0, _mm256_permutevar8x32_epi32(corner1, k));
        __m256i c2 = _mm256_add_epi32(c0, _mm256_permutevar8x32_epi32(corner2, k));
        __m256i c3 = _mm256_add_epi32(c0, corner3);
        __m256i w01 = _mm256_or_si256(_mm256_sub_epi32(one, hi), _mm256_slli_epi32(_mm256_sub_epi32(hi, mid), 16));
        __m256i w23 = _mm256_or_si256(_mm256_sub_epi32(mid, lo), _mm256_slli_epi32(lo, 16));
        __m256i a0, a1, a2, a3, b0, b1, b2, b3;
        corner_values(g, c0, a0, b0);
        corner_values(g, c1, a1, b1);
        corner_values(g, c2, a2, b2);
        corner_values(g, c3, a3, b3);
        // Per output, the pairs (corner 0, corner 1) and (corner 2, corner 3) as 16-bit halves.
        __m256i s0 = _mm256_add_epi32(_mm256_madd_epi16(_mm256_blend_epi16(a0, _mm256_slli_epi32(a1, 16), 0xAA), w01),
                                      _mm256_madd_epi16(_mm256_blend_epi16(a2, _mm256_slli_epi32(a3, 16), 0xAA), w23));
        __m256i s1 = _mm256_add_epi32(_mm256_madd_epi16(_mm256_blend_epi16(_mm256_srli_epi32(a0, 16), a1, 0xAA), w01),
                                      _mm256_madd_epi16(_mm256_blend_epi16(_mm256_srli_epi32(a2, 16), a3, 0xAA), w23));
        __m256i s2 = _mm256_add_epi32(_mm256_madd_epi16(_mm256_blend_epi16(b0, _mm256_slli_epi32(b1, 16), 0xAA), w01),
                                      _mm256_madd_epi16(_mm256_blend_epi16(b2, _mm256_slli_epi32(b3, 16), 0xAA), w23));
        __m256i res = _mm256_and_si256(_mm256_loadu_si256((const __m256i *)out), _mm256_set1_epi32((i32)0xFF000000u));
        __m256i sums[3] = {s0, s1, s2};
        for (int o = 0; o < 3; o++) {
            __m256i r = _mm256_srai_epi32(_mm256_add_epi32(sums[o], _mm256_set1_epi32(1 << (SH - 1))), SH);
            r = _mm256_srai_epi32(_mm256_add_epi32(r, _mm256_set1_epi32(1 << 11)), 12);
            r = _mm256_min_epi32(_mm256_max_epi32(r, _mm256_setzero_si256()), byte);
            res = _mm256_or_si256(res, _mm256_slli_epi32(r, 8 * o));
        }
        _mm256_storeu_si256((__m256i *)out, res);
    }
    return n;
}

// The same sixteen pixels at a time with AVX-512 (and its 16-bit operations), where the
// processor has them: every operation of grid_pixels4_avx2 on sixteen lanes.
CSC_AVX512_BEGIN

// corner_values for sixteen pixels: each node's four values in one 8-byte load, the pixels
// gathered in the order (0, 1, 4, 5, 8, 9, 12, 13) and (2, 3, 6, 7, 10, 11, 14, 15) that the
// lanes' shuffle puts back.
static inline void corner_values16(const long long *g, __m512i c, __m512i &v01, __m512i &v23)
{
    __m512i t = _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15), c);
    __m512 a = _mm512_castsi512_ps(_mm512_i32gather_epi64(_mm512_castsi512_si256(t), g, 2));
    __m512 b = _mm512_castsi512_ps(_mm512_i32gather_epi64(_mm512_extracti64x4_epi64(t, 1), g, 2));
    v01 = _mm512_castps_si512(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    v23 = _mm512_castps_si512(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Eight values repeated, so that a lane's low three bits pick one of them.
static inline __m512i twice(const i32 *eight) { return _mm512_broadcast_i64x4(_mm256_loadu_si256((const __m256i *)eight)); }

struct cell_lanes16 {
    __m512i step, first, last;
};

static inline __m512i cell_offset_frac16(const cell_lanes16 &l, __m512i c, __m512i &f)
{
    __m512i first = _mm512_permutexvar_epi32(c, l.first), last = _mm512_permutexvar_epi32(c, l.last);
    f = _mm512_mask_blend_epi32(_mm512_cmpgt_epi32_mask(c, _mm512_set1_epi32(247)), first, last);
    return _mm512_mullo_epi32(_mm512_srli_epi32(c, 3), l.step);
}

// (lo & 0xFFFF) | hi << 16 in each 32-bit lane: the 16-bit blend of the AVX2 rows.
static inline __m512i halves(__m512i lo, __m512i hi) { return _mm512_mask_blend_epi16(0xAAAAAAAA, lo, hi); }

template <int SH, bool CELLS8>
static i32 grid_pixels16_avx512(const tetra_tables &t, const i16 *grid, i32 count, const u8 *in, u8 *out)
{
    const __m512i byte = _mm512_set1_epi32(0xFF), frac = _mm512_set1_epi32(0x7FFF), one = _mm512_set1_epi32(CSC_WEIGHT_ONE);
    const __m512i corner1 = twice(t.corner1), corner2 = twice(t.corner2), corner3 = _mm512_set1_epi32(t.corner3);
    const long long *g = (const long long *)grid;
    cell_lanes16 cl[3];
    for (int i = 0; i < 3; i++) cl[i] = cell_lanes16{_mm512_set1_epi32(t.step[i]), twice(t.cell_frac[i][0]), twice(t.cell_frac[i][1])};
    i32 n = 0;
    for (; n + 16 <= count; n += 16, in += 64, out += 64) {
        __m512i px = _mm512_loadu_si512((const void *)in);
        __m512i code0 = _mm512_and_si512(px, byte), code1 = _mm512_and_si512(_mm512_srli_epi32(px, 8), byte),
                code2 = _mm512_and_si512(_mm512_srli_epi32(px, 16), byte);
        __m512i f0, f1, f2, c0;
        if (CELLS8) {
            c0 = _mm512_add_epi32(_mm512_add_epi32(cell_offset_frac16(cl[0], code0, f0), cell_offset_frac16(cl[1], code1, f1)),
                                  cell_offset_frac16(cl[2], code2, f2));
        } else {
            __m512i e0 = _mm512_i32gather_epi32(code0, (const int *)t.packed[0], 4);
            __m512i e1 = _mm512_i32gather_epi32(code1, (const int *)t.packed[1], 4);
            __m512i e2 = _mm512_i32gather_epi32(code2, (const int *)t.packed[2], 4);
            f0 = _mm512_and_si512(e0, frac), f1 = _mm512_and_si512(e1, frac), f2 = _mm512_and_si512(e2, frac);
            c0 = _mm512_add_epi32(_mm512_add_epi32(_mm512_srli_epi32(e0, 15), _mm512_srli_epi32(e1, 15)), _mm512_srli_epi32(e2, 15));
        }
        __m512i hi = _mm512_max_epi32(_mm512_max_epi32(f0, f1), f2), lo = _mm512_min_epi32(_mm512_min_epi32(f0, f1), f2);
        __m512i mid = _mm512_sub_epi32(_mm512_sub_epi32(_mm512_add_epi32(_mm512_add_epi32(f0, f1), f2), hi), lo);
        __m512i k = _mm512_maskz_mov_epi32(_mm512_cmpgt_epi32_mask(f1, f0), _mm512_set1_epi32(1));
        k = _mm512_mask_or_epi32(k, _mm512_cmpgt_epi32_mask(f2, f1), k, _mm512_set1_epi32(2));
        k = _mm512_mask_or_epi32(k, _mm512_cmpgt_epi32_mask(f2, f0), k, _mm512_set1_epi32(4));
        __m512i c1 = _mm512_add_epi32(c0, _mm512_permutexvar_epi32(k, corner1));
        __m512i c2 = _mm512_add_epi32(c0, _mm512_permutexvar_epi32(k, corner2));
        __m512i c3 = _mm512_add_epi32(c0, corner3);
        __m512i w01 = _mm512_or_si512(_mm512_sub_epi32(one, hi), _mm512_slli_epi32(_mm512_sub_epi32(hi, mid), 16));
        __m512i w23 = _mm512_or_si512(_mm512_sub_epi32(mid, lo), _mm512_slli_epi32(lo, 16));
        __m512i a0, a1, a2, a3, b0, b1, b2, b3;
        corner_values16(g, c0, a0, b0);
        corner_values16(g, c1, a1, b1);
        corner_values16(g, c2, a2, b2);
        corner_values16(g, c3, a3, b3);
        __m512i s0 = _mm512_add_epi32(_mm512_madd_epi16(halves(a0, _mm512_slli_epi32(a1, 16)), w01),
                                      _mm512_madd_epi16(halves(a2, _mm512_slli_epi32(a3, 16)), w23));
        __m512i s1 = _mm512_add_epi32(_mm512_madd_epi16(halves(_mm512_srli_epi32(a0, 16), a1), w01),
                                      _mm512_madd_epi16(halves(_mm512_srli_epi32(a2, 16), a3), w23));
        __m512i s2 = _mm512_add_epi32(_mm512_madd_epi16(halves(b0, _mm512_slli_epi32(b1, 16)), w01),
                                      _mm512_madd_epi16(halves(b2, _mm512_slli_epi32(b3, 16)), w23));
        __m512i res = _mm512_and_si512(_mm512_loadu_si512((const void *)out), _mm512_set1_epi32((i32)0xFF000000u));
        const __m512i sums[3] = {s0, s1, s2};
        for (int o = 0; o < 3; o++) {
            __m512i r = _mm512_srai_epi32(_mm512_add_epi32(sums[o], _mm512_set1_epi32(1 << (SH - 1))), SH);
            r = _mm512_srai_epi32(_mm512_add_epi32(r, _mm512_set1_epi32(1 << 11)), 12);
            r = _mm512_min_epi32(_mm512_max_epi32(r, _mm512_setzero_si512()), byte);
            res = _mm512_or_si512(res, _mm512_slli_epi32(r, 8 * o));
        }
        _mm512_storeu_si512((void *)out, res);
    }
    return n;
}

CSC_AVX512_END

// The AVX-512 rows at sum shift SH, then the AVX2 rows for the rest.
template <int SH, bool CELLS8>
static i32 grid_pixels4_shift(const tetra_tables &t, const i16 *grid, i32 count, const u8 *in, u8 *out)
{
    static const int avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    i32 done = avx512 && csc_wide_kernels >= 2 ? grid_pixels16_avx512<SH, CELLS8>(t, grid, count, in, out) : 0;
    return done + grid_pixels4_avx2<SH, CELLS8>(t, grid, count - done, in + 4 * done, out + 4 * done);
}

// The pixels the vector rows converted: none where the processor, the tables or the switch of
// wide kernels rule them out.
static i32 grid_pixels4_wide(const tetra_tables &t, const i16 *grid, i32 count, const u8 *in, u8 *out)
{
    static const int avx2 = __builtin_cpu_supports("avx2");
    if (!avx2 || csc_wide_kernels < 1 || !t.packable) return 0;
    if (t.cells8) switch (t.sum_shift) {
        case 6: return grid_pixels4_shift<6, true>(t, grid, count, in, out);
        case 7: return grid_pixels4_shift<7, true>(t, grid, count, in, out);
        case 8: return grid_pixels4_shift<8, true>(t, grid, count, in, out);
        default: return grid_pixels4_shift<9, true>(t, grid, count, in, out);
        }
    switch (t.sum_shift) {
    case 6: return grid_pixels4_shift<6, false>(t, grid, count, in, out);
    case 7: return grid_pixels4_shift<7, false>(t, grid, count, in, out);
    case 8: return grid_pixels4_shift<8, false>(t, grid, count, in, out);
    default: return grid_pixels4_shift<9, false>(t, grid, count, in, out);
    }
}
#else
static i32 grid_pixels4_wide(const tetra_tables &, const i16 *, i32, const u8 *, u8 *) { return 0; }
#endif

// The rows through a grid; 3-output 4-byte pixels (in place, or to rows apart) go eight at a time
// through the vector rows where they apply, all but the last (whose fourth byte may lie past the
// row).
template <int NOUT>
static void grid_rows(const tetra_tables &t, const i16 *grid, i32 count, const u8 *p0, const u8 *p1, const u8 *p2,
                      i32 is, u8 **q, i32 os, bool packed)
{
    static_assert(CSC_WEIGHT_BITS - CSC_FRAC == 6, "sum shifts 6 to 9");
    if (NOUT == 3 && is == 4 && os == 4 && p1 == p0 + 1 && p2 == p0 + 2 && q[1] == q[0] + 1 && q[2] == q[0] + 2 &&
        count > 8 && csc_rows_apart_or_same(p0, q[0], 4 * (size_t)count)) {
        i32 done = grid_pixels4_wide(t, grid, count - 1, p0, q[0]);
        p0 += 4 * done, p1 += 4 * done, p2 += 4 * done;
        for (int j = 0; j < NOUT; j++) q[j] += 4 * done;
        count -= done;
    }
    switch (t.sum_shift) {
    case 6: grid_row<NOUT, 6>(t, grid, count, p0, p1, p2, is, q, os, packed); break;
    case 7: grid_row<NOUT, 7>(t, grid, count, p0, p1, p2, is, q, os, packed); break;
    case 8: grid_row<NOUT, 8>(t, grid, count, p0, p1, p2, is, q, os, packed); break;
    default: grid_row<NOUT, 9>(t, grid, count, p0, p1, p2, is, q, os, packed); break;
    }
}

#if defined(__SSE2__)
// 0: not a 3 x 3 matrix kernel; else 1 + rounding (1 floor, 2 round) + 2 with an offset column.
static int matrix3_kind(csc_kernel k)
{
    return k == csc_matrix3_floor ? 1 : k == csc_matrix3_round ? 2 : k == csc_matrix3_offset_floor ? 3
           : k == csc_matrix3_offset_round ? 4 : 0;
}

static void matrix_setup(matrix_tables &t, const csc_compiled_step *s, int with_offset)
{
    const f32 *c = s->u.mtx.coef;
    const int k = with_offset ? 4 : 3;
    for (int i = 0; i < 3; i++)
        for (int b = 0; b < 256; b++) {
            f32 x = (f32)csc_from_byte((u32)b);
            for (int o = 0; o < 3; o++) t.term[i][b][o] = c[o * k + i] * x;
            t.term[i][b][3] = 0;
        }
    for (int o = 0; o < 3; o++) t.offset[o] = with_offset ? c[o * k + 3] * (f32)(1 << CSC_FRAC) : 0.0f;
    t.offset[3] = 0;
    t.ready = 1;
}

// The matrix kernel followed by csc_to_byte for one pixel: the same products summed in the same
// order ((p0 + p1) + p2) + offset, limited as the kernel limits them, rounded to nearest (lrintf
// in the default mode) or down, then brought to the nearest code and packed with saturation,
// which is csc_to_byte's clamping.
template <int NOUT, bool ROUND>
static inline void matrix_store(const matrix_tables &t, u32 c0, u32 c1, u32 c2, u8 *cur)
{
    __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(t.term[0][c0]), _mm_loadu_ps(t.term[1][c1])),
                                       _mm_loadu_ps(t.term[2][c2])),
                            _mm_loadu_ps(t.offset));
    sum = _mm_min_ps(_mm_max_ps(sum, _mm_set1_ps(-(f32)(1 << 30))), _mm_set1_ps((f32)(1 << 30)));
    __m128i v;
    if (ROUND) {
        v = _mm_cvtps_epi32(sum);
    } else {
        v = _mm_cvttps_epi32(sum);
        v = _mm_add_epi32(v, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(v), sum)));
    }
    v = _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(1 << (3 + CSC_FRAC))), 4 + CSC_FRAC);
    v = _mm_packs_epi32(v, v);
    v = _mm_packus_epi16(v, v);
    u32 packed = (u32)_mm_cvtsi128_si32(v);
    memcpy(cur, &packed, NOUT);
}

template <int NOUT, bool ROUND>
static void matrix_row(const matrix_tables &t, i32 count, const u8 *p0, const u8 *p1, const u8 *p2, i32 is,
                       u8 **q, i32 os, bool packed)
{
    u8 px[4];
    if (NOUT == 3 && os == 4 && q[1] == q[0] + 1 && q[2] == q[0] + 2) {
        // Three bytes of each 4-byte pixel, the fourth kept (in place over 4-byte pixels); the
        // last pixel goes byte by byte below, as its fourth byte may lie past the row.
        for (; count > 1; count--, p0 += is, p1 += is, p2 += is, q[0] += 4) {
            matrix_store<4, ROUND>(t, *p0, *p1, *p2, px);
            u32 v, old;
            memcpy(&v, px, 4);
            memcpy(&old, q[0], 4);
            v = (v & 0x00FFFFFFu) | (old & 0xFF000000u);
            memcpy(q[0], &v, 4);
        }
        q[1] = q[0] + 1, q[2] = q[0] + 2;
    }
    for (i32 n = 0; n < count; n++, p0 += is, p1 += is, p2 += is) {
        matrix_store<NOUT, ROUND>(t, *p0, *p1, *p2, px);
        if (packed) {
            memcpy(q[0], px, NOUT);
            q[0] += NOUT;
        } else {
            for (int j = 0; j < NOUT; j++) {
                *q[j] = px[j];
                q[j] += os;
            }
        }
    }
}
#endif

static inline void run_chain(const csc_compiled_step *chain, i32 *v)
{
    for (const csc_compiled_step *s = chain; s; s = s->next) s->kernel(s, v);
}

// Three input codes of a set chain_over_codes runs.
struct cube_set {
    u32 code[3];
};

// The chain over the n x n x n sets codes(a, b, d) gives (a the slowest, d the fastest), a batch
// of CSC_BATCH at a time, each step over the whole batch (csc_step_batch: each set's values are
// the step's kernel's); take(set, values) sees each set's working values in that order
// and may stop the walk by answering false.  Whether every set was taken.
template <class Codes, class Take>
static bool chain_over_codes(const csc_compiled_step *chain, int n, Codes codes, Take take)
{
    alignas(32) i32 v[CSC_CHANNELS][CSC_BATCH];
    cube_set sets[CSC_BATCH];
    const int total = n * n * n;
    for (int first = 0; first < total; first += CSC_BATCH) {
        int m = std::min(CSC_BATCH, total - first);
        for (int j = 0; j < m; j++) {
            int i = first + j;
            sets[j] = codes(i / (n * n), i / n % n, i % n);
            for (int c = 0; c < 3; c++) v[c][j] = csc_from_byte(sets[j].code[c]);
            for (int c = 3; c < CSC_CHANNELS; c++) v[c][j] = 0;
        }
        for (const csc_compiled_step *s = chain; s; s = s->next) csc_step_batch(s, v, m);
        for (int j = 0; j < m; j++) {
            i32 w[CSC_CHANNELS];
            for (int c = 0; c < CSC_CHANNELS; c++) w[c] = v[c][j];
            if (!take(sets[j], w)) return false;
        }
    }
    return true;
}

// The chain sampled into a grid step of FLAT_NODES per input (see FLAT_AFTER), or none when it
// strays from the chain or memory is short.  Node values keep three bits below the 12-bit scale;
// outputs are limited to the range first, as the bytes they become are.
template <int NOUT>
static csc_compiled_step *flatten(const csc_compiled_step *chain, tetra_tables &t)
{
    const int n = FLAT_NODES, last = n - 2;   // last: the node below the final cell (codes 248..255)
    csc_compiled_step *st = csc_step_new(0);
    if (!st) return nullptr;
    st->in_count = 3;
    st->out_count = NOUT;
    st->u.grid.values = NOUT;
    st->u.grid.nodes = n;
    st->u.grid.value_bits = 3;
    for (int o = 0; o < NOUT; o++) st->out_ch[o] = st->u.grid.pos[o] = o;
    i64 stride = NOUT;
    for (int i = 2; i >= 0; i--) {
        st->in_ch[i] = i;
        st->u.grid.stride[i] = stride;
        stride *= n;
    }
    // Padding past the last node: a corner with weight 0 past it, and a fourth value read with
    // three, stay inside the grid.
    i64 pad = st->u.grid.stride[0] + st->u.grid.stride[1] + st->u.grid.stride[2] + 4;
    bool ok = (st->u.grid.grid = (i16 *)lib_calloc((u32)(stride + pad), sizeof(i16))) != nullptr;
    for (int i = 0; ok && i < 3; i++) {
        st->u.grid.node[i] = (u8 *)lib_alloc(256);
        st->u.grid.frac[i] = (u8 *)lib_alloc(256);
        st->u.grid.weight[i] = (u16 *)lib_alloc(256 * sizeof(u16));
        ok = st->u.grid.node[i] && st->u.grid.frac[i] && st->u.grid.weight[i];
        for (int c = 0; ok && c < 256; c++) {
            int node = std::min(c / FLAT_SPACING, last), lo = node * FLAT_SPACING, span = node == last ? 255 - lo : FLAT_SPACING;
            i32 w = (i32)(((c - lo) * CSC_WEIGHT_ONE + span / 2) / span);
            st->u.grid.node[i][c] = (u8)node;
            st->u.grid.frac[i][c] = (u8)std::min(255, (w + 32) >> 6);
            st->u.grid.weight[i][c] = (u16)w;
        }
    }
    if (!ok) {
        csc_step_free(st);
        return nullptr;
    }
    // The nodes, in grid order (the last input fastest), through the chain a batch at a time.
    auto code = [&](int t) { return (u32)std::min(t * FLAT_SPACING, 255); };
    i16 *p = st->u.grid.grid;
    chain_over_codes(chain, n, [&](int a, int b, int d) { return cube_set{code(a), code(b), code(d)}; },
                     [&](const cube_set &, const i32 *v) {
                         for (int o = 0; o < NOUT; o++) p[o] = (i16)((std::clamp(v[o], 0, CSC_ONE) + 16) >> 5);
                         p += NOUT;
                         return true;
                     });
    st->kernel = nullptr;   // used only through the direct path's tables
    t.ready = 0;
    tetra_setup(t, st);
    // Every cell's centre (the final, narrower cell's at code 252).
    auto centre = [&](int t) { return (u32)std::min(t * FLAT_SPACING + FLAT_SPACING / 2, 252); };
    bool near = chain_over_codes(chain, n - 1, [&](int a, int b, int d) { return cube_set{centre(a), centre(b), centre(d)}; },
                                 [&](const cube_set &c, const i32 *v) {
                                     u8 got[4];
                                     tetra_store<NOUT, 9>(t, st->u.grid.grid, c.code[0], c.code[1], c.code[2], got);
                                     for (int o = 0; o < NOUT; o++)
                                         if (std::abs((int)csc_to_byte(v[o]) - (int)got[o]) > FLAT_SLACK) return false;
                                     return true;
                                 });
    if (!near) {
        t.ready = 0;
        csc_step_free(st);
        return nullptr;
    }
    return st;
}

// count 4-byte pixels converted in place, the fourth byte of each kept, every one read and
// written whole (all of their bytes lie in the row); returns the cache's misses.  A pixel equal to
// the one before reuses its result.  The others look in the cache when CACHE (a miss takes its slot
// over, as a pending entry that later pixels of the same round share), and the colours still
// wanted go through the chain together, CSC_BATCH at a time, each step over all of them.
template <bool CACHE>
static i32 pixels4_row(colour_cache *cc, const csc_compiled_step *chain, i32 count, u8 *b)
{
    const u32 PENDING = 0x80000000u;   // a pixel's word: its bytes, or this and its batch entry
    const i32 ROUND = 1024;
    alignas(16) i32 v[CSC_CHANNELS][CSC_BATCH];
    u32 keys[CSC_BATCH], got[CSC_BATCH], word[ROUND];
    cache_slot *slots[CSC_BATCH];
    i32 misses = 0;
    u32 last = 0, cur = 0;  // no pixel has key 0
    while (count > 0) {
        i32 m = 0, nb = 0, limit = count < ROUND ? count : ROUND;
        for (; m < limit; m++) {
            u32 px;
            memcpy(&px, b + 4 * m, 4);
            u32 key = (px & 0x00FFFFFFu) | 0x01000000u;  // cache_key of its three bytes
            if (key != last) {
                cache_slot *s = &cc->slot[key % CACHE_SLOTS];
                if (CACHE && s->key == key) {
                    u32 r;
                    memcpy(&r, s->out, 4);
                    cur = s->filled == 2 ? PENDING | s->out[0] : r & 0x00FFFFFFu;
                } else {
                    if (nb == CSC_BATCH)
                        break;
                    keys[nb] = key;
                    slots[nb] = s;
                    if (CACHE) {
                        s->key = key;
                        s->filled = 2;
                        s->out[0] = (u8)nb;
                        misses++;
                    }
                    cur = PENDING | (u32)nb++;
                }
                last = key;
            }
            word[m] = cur;
        }
        if (nb) {
            i32 padded = (nb + 7) & ~7;   // whole vectors of csc_step_batch's lanes
            for (i32 j = 0; j < padded; j++) {
                u32 k = keys[j < nb ? j : 0];
                v[0][j] = csc_from_byte(k & 0xFF);
                v[1][j] = csc_from_byte((k >> 8) & 0xFF);
                v[2][j] = csc_from_byte((k >> 16) & 0xFF);
                for (int c = 3; c < CSC_CHANNELS; c++) v[c][j] = 0;
            }
            for (const csc_compiled_step *st = chain; st; st = st->next) csc_step_batch(st, v, padded);
            for (i32 j = 0; j < nb; j++) {
                got[j] = csc_to_byte(v[0][j]) | csc_to_byte(v[1][j]) << 8 | csc_to_byte(v[2][j]) << 16;
                cache_slot *s = slots[j];
                if (CACHE && s->key == keys[j] && s->filled == 2 && s->out[0] == j) {
                    s->filled = 1;
                    u8 out[4] = {(u8)got[j], (u8)(got[j] >> 8), (u8)(got[j] >> 16), 0};
                    memcpy(s->out, out, 4);
                }
            }
            if (cur & PENDING)
                cur = got[cur & 0xFF];
        }
        for (i32 i = 0; i < m; i++, b += 4) {
            u32 w = word[i] & PENDING ? got[word[i] & 0xFF] : word[i], px;
            memcpy(&px, b, 4);
            px = (px & 0xFF000000u) | w;
            memcpy(b, &px, 4);
        }
        count -= m;
    }
    return misses;
}

#if defined(__x86_64__)
// A chain's steps on groups of up to LANES_GROUP vectors of eight sets (csc_lanes_avx2.h): the
// values of a whole group are formed step by step, so many loads are in flight at once.
#define LANES_GROUP 8
#define LANES_STEPS 8
typedef void (*lanes_step)(const csc_compiled_step *s, __m256i (*v)[3], i32 groups);

template <int MK>
ROW_AVX2 static void matrix_lanes(const csc_compiled_step *s, __m256i (*v)[3], i32 groups)
{
    for (i32 g = 0; g < groups; g++) csc_lanes::matrix3_kind<MK>(s->u.mtx.coef, v[g]);
}

template <int SHIFT, bool LIMIT>
ROW_AVX2 static void table_lanes(const csc_compiled_step *s, __m256i (*v)[3], i32 groups)
{
    for (int i = 0; i < 3; i++)
        for (i32 g = 0; g < groups; g++) v[g][i] = csc_lanes::table<SHIFT, LIMIT>(s, i, v[g][i]);
}

// The lanes form of step s's kernel, or none.  A general table step takes it when it holds
// channels 0..2, each its own output.
static lanes_step step_lanes(const csc_compiled_step *s)
{
    csc_kernel k = s->kernel;
    if (k == csc_matrix3_floor) return matrix_lanes<1>;
    if (k == csc_matrix3_round) return matrix_lanes<2>;
    if (k == csc_matrix3_offset_floor) return matrix_lanes<3>;
    if (k == csc_matrix3_offset_round) return matrix_lanes<4>;
    if (k == csc_table3_kernel_shift0) return table_lanes<0, true>;
    if (k == csc_table3_kernel_shift1) return table_lanes<1, true>;
    if (k == csc_table3_kernel_shift4) return table_lanes<4, true>;
    if (k == csc_table3_kernel_shift4_in_range) return table_lanes<4, false>;
    if (k != csc_table_kernel || s->in_count != 3) return nullptr;
    for (int i = 0; i < 3; i++)
        if (s->in_ch[i] != i || s->out_ch[i] != i) return nullptr;
    switch (s->u.table.shift) {
    case 0: return table_lanes<0, true>;
    case 1: return table_lanes<1, true>;
    case 2: return table_lanes<2, true>;
    case 3: return table_lanes<3, true>;
    default: return table_lanes<4, true>;
    }
}

// The chain's steps in lanes form into step[] (their count), or 0 when some step has none.
static i32 chain_lanes(const csc_compiled_step *chain, lanes_step *step)
{
    static const int avx2 = __builtin_cpu_supports("avx2");
    if (!avx2 || csc_wide_kernels < 1) return 0;
    i32 n = 0;
    for (const csc_compiled_step *s = chain; s; s = s->next) {
        if (n == LANES_STEPS || !(step[n] = step_lanes(s))) return 0;
        n++;
    }
    return n;
}

// count 4-byte pixels from in to out (the same or apart; each read and written whole, the fourth
// byte of out's pixels kept) through the chain, every pixel its own (no cache): the pixels done,
// a multiple of 8.
// With `first` (the first step's values at each input byte), the first step is looked up there.
ROW_AVX2 static i32 chain_pixels4_avx2(const csc_compiled_step *chain, const lanes_step *step, i32 steps,
                                      const i32 (*first)[256], i32 count, const u8 *in, u8 *out)
{
    const __m256i byte = _mm256_set1_epi32(0xFF);
    __m256i v[LANES_GROUP][3];
    i32 n = 0;
    while (n + 8 <= count) {
        i32 groups = std::min(LANES_GROUP, (count - n) / 8);
        for (i32 g = 0; g < groups; g++) {
            __m256i px = _mm256_loadu_si256((const __m256i *)(in + 32 * g));
            for (int c = 0; c < 3; c++) {
                __m256i code = _mm256_and_si256(_mm256_srli_epi32(px, 8 * c), byte);
                v[g][c] = first ? _mm256_i32gather_epi32(first[c], code, 4) : _mm256_slli_epi32(code, 4 + CSC_FRAC);
            }
        }
        const csc_compiled_step *s = first ? chain->next : chain;
        for (i32 k = first ? 1 : 0; k < steps; k++, s = s->next) step[k](s, v, groups);
        for (i32 g = 0; g < groups; g++) {
            __m256i r = _mm256_and_si256(_mm256_loadu_si256((const __m256i *)(out + 32 * g)), _mm256_set1_epi32((i32)0xFF000000u));
            for (int c = 0; c < 3; c++) r = _mm256_or_si256(r, _mm256_slli_epi32(csc_lanes::to_byte(v[g][c]), 8 * c));
            _mm256_storeu_si256((__m256i *)(out + 32 * g), r);
        }
        n += 8 * groups, in += 32 * groups, out += 32 * groups;
    }
    return n;
}

// An in-place row of count pixels (count > 1) through the chain's lanes: eight at a time, then
// the last ones (short of eight, the row's last among them, whose fourth byte may lie past the
// row) over a copy padded to eight.  The lanes give each pixel what the steps give it.  The
// pixels converted: all, or none where the processor, a step or the switch of wide kernels
// rules the lanes out.
static i32 chain_row4_wide(const csc_compiled_step *chain, const i32 (*first)[256], i32 count, u8 *px)
{
    lanes_step step[LANES_STEPS];
    i32 steps = chain_lanes(chain, step);
    if (!steps)
        return 0;
    i32 done = chain_pixels4_avx2(chain, step, steps, first, count - 1, px, px);
    size_t rest = 4 * (size_t)(count - done) - 1;
    alignas(32) u8 pad[32] = {0};
    memcpy(pad, px + 4 * (size_t)done, rest);
    chain_pixels4_avx2(chain, step, steps, first, 8, pad, pad);
    memcpy(px + 4 * (size_t)done, pad, rest);
    return count;
}

static bool has_lanes(const csc_compiled_step *chain)
{
    lanes_step step[LANES_STEPS];
    return chain_lanes(chain, step) > 0;
}

ROW_AVX2 static void step_lanes_batch(lanes_step step, const csc_compiled_step *s, i32 (*v)[CSC_BATCH], int n)
{
    __m256i w[LANES_GROUP][3];
    for (int j = 0; j < n; j += 8 * LANES_GROUP) {
        i32 groups = std::min(LANES_GROUP, (n - j) / 8);
        for (i32 g = 0; g < groups; g++)
            for (int c = 0; c < 3; c++) w[g][c] = _mm256_loadu_si256((const __m256i *)&v[c][j + 8 * g]);
        step(s, w, groups);
        for (i32 g = 0; g < groups; g++)
            for (int c = 0; c < 3; c++) _mm256_storeu_si256((__m256i *)&v[c][j + 8 * g], w[g][c]);
    }
}

int csc_step_lanes(const csc_compiled_step *s, i32 (*v)[CSC_BATCH], int n)
{
    static const int avx2 = __builtin_cpu_supports("avx2");
    lanes_step step = avx2 && csc_wide_kernels >= 1 ? step_lanes(s) : nullptr;
    if (!step) return 0;
    step_lanes_batch(step, s, v, n);
    return 1;
}
#else
static i32 chain_row4_wide(const csc_compiled_step *, const i32 (*)[256], i32, u8 *) { return 0; }
static bool has_lanes(const csc_compiled_step *) { return false; }
int csc_step_lanes(const csc_compiled_step *, i32 (*)[CSC_BATCH], int) { return 0; }
#endif

// The chain's first step at each input byte (first_bytes), or none where it is not a per-channel
// table on channels 0..2: each channel's value depends on its own byte only.
static const i32 (*first_byte_values(colour_cache *cc, const csc_compiled_step *chain))[256]
{
    if (!cc->first_tried) {
        cc->first_tried = 1;
        const csc_compiled_step *s = chain;
        bool ok = s && s->next && s->kind == 1 && s->in_count == 3;
        for (int k = 0; ok && k < 3; k++) ok = s->in_ch[k] == k && s->out_ch[k] == k;
        for (u32 b = 0; ok && b < 256; b++) {
            i32 v[CSC_CHANNELS] = {csc_from_byte(b), csc_from_byte(b), csc_from_byte(b), 0, 0, 0, 0, 0};
            s->kernel(s, v);
            for (int c = 0; c < 3; c++) cc->first_bytes[c][b] = v[c];
        }
        cc->first_ready = ok;
    }
    return cc->first_ready ? cc->first_bytes : nullptr;
}

// The common case, 3 inputs and NOUT outputs with the 3-input cache, with the cache inlined.  A
// pixel equal to the one before reuses its result without a look-up.  A chain of one tetrahedral
// grid step (a device link, the usual compiled form) is interpolated in place: its input codes
// are the bytes themselves, and it costs less than a look-up, so it leaves the cache alone.
template <int NOUT>
static void convert3(csc_converter *c, i32 count, const u8 *const *in, u8 *const *out, i32 is,
                     i32 os)
{
    colour_cache *cc = (colour_cache *)c->cache;
    const u8 *p0 = in[0], *p1 = in[1], *p2 = in[2];
    u8 *q[4] = {nullptr};
    for (int j = 0; j < NOUT; j++) q[j] = out[j];
    bool packed = os == NOUT;
    for (int j = 1; j < NOUT; j++) packed = packed && out[j] == out[0] + j;
    const csc_compiled_step *chain = c->chain;
    const csc_compiled_step *grid =
        chain && !chain->next && chain->kind == 0 && csc_is_tetra_kernel(chain->kernel, NOUT) ? chain : nullptr;
    if (grid && !cc->tt.ready) tetra_setup(cc->tt, grid);
#if defined(__SSE2__)
    // A chain of one 3 x 3 matrix step is computed for every pixel, without key or cache: a few
    // vector operations cost less than a look-up.
    int mkind = chain && !chain->next && chain->kind == 2 ? matrix3_kind(chain->kernel) : 0;
    if (mkind) {
        if (!cc->mt.ready) matrix_setup(cc->mt, chain, mkind >= 3);
        if (mkind & 1)
            matrix_row<NOUT, false>(cc->mt, count, p0, p1, p2, is, q, os, packed);
        else
            matrix_row<NOUT, true>(cc->mt, count, p0, p1, p2, is, q, os, packed);
        return;
    }
#endif
    if (grid) {
        grid_rows<NOUT>(cc->tt, grid->u.grid.grid, count, p0, p1, p2, is, q, os, packed);
        return;
    }
    if (NOUT == 3 && cc->pair) {
        csc_pair_form_rows(cc->pair, count, p0, p1, p2, is, q, os);
        return;
    }
    if (cc->flat) {
        grid_rows<NOUT>(cc->tt, cc->flat->u.grid.grid, count, p0, p1, p2, is, q, os, packed);
        return;
    }
    if (NOUT == 3 && chain && chain->next && !cc->pair_tried && cc->chain_pixels + count >= PAIR_AFTER) {
        cc->pair_tried = 1;
        if ((cc->pair = csc_pair_form_new(chain))) {
            csc_pair_form_rows(cc->pair, count, p0, p1, p2, is, q, os);
            return;
        }
    }
    if (chain && chain->next && !cc->flat_tried && (cc->chain_pixels += count) >= FLAT_AFTER) {
        cc->flat_tried = 1;
        cc->flat = flatten<NOUT>(chain, cc->tt);
        if (cc->flat) {
            grid_rows<NOUT>(cc->tt, cc->flat->u.grid.grid, count, p0, p1, p2, is, q, os, packed);
            return;
        }
    }
    bool use_cache = cc->bypass == 0;
    if (!use_cache) cc->bypass--;
    i32 misses = 0, row = count;
    if (NOUT == 3 && is == 4 && os == 4 && in[1] == in[0] + 1 && in[2] == in[0] + 2 && out[0] == in[0] &&
        out[1] == in[1] && out[2] == in[2] && count > 1) {
        // In place over 4-byte pixels (a band's pixels on their way out): a pixel is one word, its
        // key its three low bytes and the fourth byte kept; the last pixel goes byte by byte below,
        // as its fourth byte may lie past the row.  Rows that leave the cache alone go through the
        // chain's lanes where it has them, every pixel.
        if (!use_cache && chain_row4_wide(chain, first_byte_values(cc, chain), count, (u8 *)p0) == count)
            return;
        if (count > 1)
            misses = use_cache ? pixels4_row<true>(cc, chain, count - 1, (u8 *)p0) : pixels4_row<false>(cc, chain, count - 1, (u8 *)p0);
        p0 += 4 * (count - 1), p1 += 4 * (count - 1), p2 += 4 * (count - 1);
        for (int j = 0; j < 3; j++) q[j] += 4 * (count - 1);
        count = 1;
    }
    u32 last = 0;  // no pixel has key 0
    u8 cur[4] = {0, 0, 0, 0};
    for (i32 n = 0; n < count; n++, p0 += is, p1 += is, p2 += is) {
        u32 key = cache_key(*p0, *p1, *p2);
        if (key != last) {
            last = key;
            cache_slot *s = &cc->slot[key % CACHE_SLOTS];
            if (use_cache && s->key == key) {
                memcpy(cur, s->out, NOUT);
            } else {
                i32 v[CSC_CHANNELS] = {csc_from_byte(*p0), csc_from_byte(*p1), csc_from_byte(*p2), 0, 0, 0, 0, 0};
                run_chain(chain, v);
                for (int j = 0; j < NOUT; j++) cur[j] = csc_to_byte(v[j]);
                if (use_cache) {
                    s->key = key;
                    s->filled = 1;
                    memcpy(s->out, cur, NOUT);
                    misses++;
                }
            }
        }
        if (packed) {
            memcpy(q[0], cur, NOUT);
            q[0] += NOUT;
        } else {
            for (int j = 0; j < NOUT; j++) {
                *q[j] = cur[j];
                q[j] += os;
            }
        }
    }
    // Without the cache a row costs a chain run per colour that changes, or far less a pixel
    // through the lanes, which pay once an eighth of the pixels miss.
    if (use_cache && row >= 64 && misses > (has_lanes(chain) ? row / 8 : row - row / 4)) cc->bypass = BYPASS_ROWS;
}

const csc_compiled_step *csc_sampled_grid(const csc_converter *c)
{
    return c->compiled && c->cache ? ((const colour_cache *)c->cache)->flat : nullptr;
}

// Compiles the converter on first use.  It counts as compiled only once it has both its chain and
// a cache, so a failure here leaves it to try again on the next call.
static int ensure_compiled(csc_converter *c)
{
    if (c->compiled) return 1;
    csc_compiled_step *chain = nullptr;
    if (!csc_compile(c, 12, &chain)) return 0;
    if (!csc_choose_cache(c)) {
        csc_compiled_free(chain);
        return 0;
    }
    c->chain = chain;
    c->compiled = 1;
    return 1;
}

int csc_convert(csc_converter *c, i32 count, const u8 *const *in, u8 *const *out, i32 in_step,
                i32 out_step)
{
    if (!ensure_compiled(c)) return 0;
    if (count <= 0) return 1;
    if (c->cache_lookup == cache_lookup<3> && c->out_count == 3) {
        convert3<3>(c, count, in, out, in_step, out_step);
        return 1;
    }
    if (c->cache_lookup == cache_lookup<4> && c->out_count == 4) {
        convert3<4>(c, count, in, out, in_step, out_step);
        return 1;
    }
    const u8 *ip[CSC_CHANNELS];
    u8 *op[CSC_CHANNELS];
    for (int i = 0; i < c->in_count; i++) ip[i] = in[i];
    for (int j = 0; j < c->out_count; j++) op[j] = out[j];
    for (i32 n = 0; n < count; n++) {
        if (c->cache_lookup(c, ip, op, out_step)) {
            for (int i = 0; i < c->in_count; i++) ip[i] += in_step;
            continue;
        }
        i32 v[CSC_CHANNELS] = {0};
        for (int i = 0; i < c->in_count; i++) {
            v[i] = csc_from_byte(*ip[i]);
            ip[i] += in_step;
        }
        run_chain(c->chain, v);
        for (int j = 0; j < c->out_count; j++) {
            u8 b = csc_to_byte(v[j]);
            *op[j] = b;
            op[j] += out_step;
            c->cache_insert(c, b, j);
        }
    }
    return 1;
}

int csc_wide_kernels = 2;

// Whether some sum of a 3 x 3 matrix step over bytes could leave +-2^30, where the kernel limits
// it (each input at most 255 << 12 on the working scale).
static int matrix_may_exceed(const f32 *coef, int offset)
{
    const int k = offset ? 4 : 3;
    for (int o = 0; o < 3; o++) {
        f64 bound = offset ? std::fabs((f64)coef[o * k + 3]) * (1 << CSC_FRAC) : 0;
        for (int i = 0; i < 3; i++) bound += std::fabs((f64)coef[o * k + i]) * (255 << (4 + CSC_FRAC));
        if (!(bound < (f64)(1 << 29))) return 1;
    }
    return 0;
}

// The pixels of a matrix step's planes path the widest kernel allowed converts (a multiple of
// its width; the rest is the caller's).
static i32 matrix_planes_wide(const csc_compiled_step *s, int mkind, int half, i32 count, const u8 *const in[3],
                              u32 *out, u8 fourth)
{
    static const int avx2 = __builtin_cpu_supports("avx2");
    static const int avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    const f32 *coef = s->u.mtx.coef;
    int offset = mkind >= 3, round = !(mkind & 1);
    if (avx512 && csc_wide_kernels >= 2)
        return csc_matrix_planes_avx512(coef, offset, round, matrix_may_exceed(coef, offset), half, count, in, out,
                                        fourth);
    if (avx2 && csc_wide_kernels >= 1)
        return csc_matrix_planes_avx2(coef, offset, round, matrix_may_exceed(coef, offset), half, count, in, out,
                                      fourth);
    return 0;
}

// Both planes paths; half: rows 1 and 2 hold a byte for every two pixels.  A chain of one 3 x 3
// matrix step (a YCbCr conversion, say) goes from the rows straight to the pixels, without the
// interleaved copy: sixteen or eight pixels at a time with AVX-512 or AVX2, else one at a time
// through the direct path's tables.
static int convert_planes(csc_converter *c, i32 count, const u8 *const in[3], int half, u32 *out, u8 fourth)
{
    assert(c->in_count == 3);
    if (!ensure_compiled(c)) return 0;
    if (count <= 0) return 1;
    const csc_compiled_step *chain = c->chain;
#if defined(__SSE2__)
    int mkind = chain && !chain->next && chain->kind == 2 && c->out_count == 3 ? matrix3_kind(chain->kernel) : 0;
    if (mkind) {
        i32 done = matrix_planes_wide(chain, mkind, half, count, in, out, fourth);
        colour_cache *cc = (colour_cache *)c->cache;
        if (!cc->mt.ready) matrix_setup(cc->mt, chain, mkind >= 3);
        for (i32 n = done; n < count; n++) {
            u8 px[4];
            i32 m = half ? n / 2 : n;
            if (mkind & 1)
                matrix_store<4, false>(cc->mt, in[0][n], in[1][m], in[2][m], px);
            else
                matrix_store<4, true>(cc->mt, in[0][n], in[1][m], in[2][m], px);
            out[n] = (u32)px[0] | (u32)px[1] << 8 | (u32)px[2] << 16 | (u32)fourth << 24;
        }
        return 1;
    }
#endif
    for (i32 n = 0; n < count; n++) {
        i32 m = half ? n / 2 : n;
        out[n] = (u32)in[0][n] | (u32)in[1][m] << 8 | (u32)in[2][m] << 16 | (u32)fourth << 24;
    }
    u8 *b = (u8 *)out;
    const u8 *ip[3] = {b, b + 1, b + 2};
    u8 *op[4] = {b, b + 1, b + 2, b + 3};
    return csc_convert(c, count, ip, op, 4, 4);
}

// Pixels from three rows of bytes, as csc_convert gives them over the rows interleaved into
// 4-byte pixels whose byte 3 is `fourth`, converted in place.
int csc_convert_planes(csc_converter *c, i32 count, const u8 *const in[3], u32 *out, u8 fourth)
{
    return convert_planes(c, count, in, 0, out, fourth);
}

int csc_convert_planes_halved(csc_converter *c, i32 count, const u8 *const in[3], u32 *out, u8 fourth)
{
    return convert_planes(c, count, in, 1, out, fourth);
}
