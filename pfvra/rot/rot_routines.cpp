// The resampling routines: 17 kinds in three pixel variants, reached through the context's
// leading, main and trailing routine fields.
//
// Every routine starts at cur_point and leaves it advanced by x_samples steps of step_x per pixel
// it made (one addition per sub-step); sub-sample (i, j) of a pixel lies i steps of step_x and j
// steps of step_y from its first one and weighs iweights[j * x_samples + i].  Nearest sampling
// reads pixel (floor(x), floor(y)); interpolation blends the four pixels around (x - 0.5, y - 0.5).
// Main routines serve the safe interior of a run (their reads are still kept inside the image);
// the edge routines stop at the first pixel with a sub-sample outside the image.
//
// Variants: mask (alpha only, colour bytes 0), premultiplied (all four bytes of premultiplied
// rows) and opaque (colour bytes, alpha 255).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pfvra/rot/rot_private.h"

namespace {

// ---- The interpolation table: d (4f + 1) / 255 rounded, halves away from 0 ----
// Entries past 127 wrap in the signed bytes; every sum that uses them is taken modulo 256, which
// gives the true value since it lies between its two inputs.

constexpr int entry_of(int f, int d)
{
    int m = d < 0 ? -d : d, v = (m * (4 * f + 1) + 127) / 255;
    return d < 0 ? -v : v;
}

constexpr std::array<std::array<i8, 511>, 64> make_table()
{
    std::array<std::array<i8, 511>, 64> t{};
    for (int f = 0; f < 64; f++)
        for (int d = -255; d <= 255; d++) t[f][d + 255] = (i8)entry_of(f, d);
    return t;
}

// Built with the program, so no rendering thread ever sees it half made.
constexpr std::array<std::array<i8, 511>, 64> interp_table = make_table();

inline int table_at(int f, int d) { return interp_table[f][d + 255]; }

template <int V>
struct chans {
    static constexpr int lo = V == ROTP_MASK ? 3 : 0;
    static constexpr int hi = V == ROTP_OPAQUE ? 3 : 4;
};

inline int byte_of(u32 p, int k) { return (int)((p >> (8 * k)) & 0xffu); }

template <int V>
inline u32 emit(const rot_context *c, const i64 *acc)
{
    u32 px = V == ROTP_OPAQUE ? 0xff000000u : 0;
    for (int k = chans<V>::lo; k < chans<V>::hi; k++) {
        i64 v = c->weight_shift >= 0 ? acc[k] >> c->weight_shift : acc[k] / c->weight_sum;
        px |= (u32)(v < 0 ? 0 : v > 255 ? 255 : v) << (8 * k);
    }
    return px;
}

inline i32 clampi(i64 v, i32 size) { return v < 0 ? 0 : v >= size ? size - 1 : (i32)v; }

// floor(v) for the positions, fractions and blends of the interpolating routines (finite, far
// inside 2^63) without a call into the maths library: the same value (0 for -0, which every use
// below takes alike).
inline f64 floor_f64(f64 v)
{
    f64 t = (f64)(i64)v;
    return t - (f64)(v < t);
}

// Pixel col of a held row (kept among the columns it holds).
inline u32 held_pixel(const rot_row *r, i64 col)
{
    col -= r->x;
    return r->px[col < 0 ? 0 : col >= r->n ? r->n - 1 : (i32)col];
}

// Row r's held line (kept inside the image): a row held already taken from its slot rather than
// through a call.
inline const rot_row *held_line(rot_context *c, i64 r)
{
    const i32 l = clampi(r, c->height);
    const rot_row &h = c->rows[(u32)l & c->mask];
    return h.line == l && h.px ? &h : rot_line(c, l);
}

inline void advance(rot_context *c, f64 *p)
{
    for (int i = 0; i < c->kw; i++) p[0] += c->step_x[0], p[1] += c->step_x[1];
}

inline bool inside(const rot_context *c, f64 x, f64 y) { return x >= 0 && x < c->width && y >= 0 && y < c->height; }

// The source pixel a nearest sample at (x, y) reads into *out; 0 when its row could not be had.
inline int nearest_pixel(rot_context *c, f64 x, f64 y, u32 *out)
{
    const rot_row *row = rot_line(c, clampi((i64)std::floor(y), c->height));
    if (!row) return 0;
    *out = held_pixel(row, (i64)std::floor(x));
    return 1;
}

// One pixel of weighted nearest samples from p into *out; 0 when a row could not be had.
template <int V>
int nearest_pixel_sum(rot_context *c, const f64 *p, u32 *out)
{
    i64 acc[4] = {0, 0, 0, 0};
    const i32 *w = c->iweights;
    f64 q[2] = {p[0], p[1]};
    for (int j = 0; j < c->kh; j++) {
        f64 s[2] = {q[0], q[1]};
        for (int i = 0; i < c->kw; i++, w++) {
            u32 px;
            if (!nearest_pixel(c, s[0], s[1], &px)) return 0;
            for (int k = chans<V>::lo; k < chans<V>::hi; k++) acc[k] += (i64)*w * byte_of(px, k);
            s[0] += c->step_x[0], s[1] += c->step_x[1];
        }
        q[0] += c->step_y[0], q[1] += c->step_y[1];
    }
    *out = emit<V>(c, acc);
    return 1;
}

// Bilinear blend by the table: fractions f (rows) and g (columns) of 6 bits.
template <int V>
inline void table_blend(u32 a, u32 b, u32 cc, u32 d, int f, int g, i64 *acc)
{
    for (int k = chans<V>::lo; k < chans<V>::hi; k++) {
        int pa = byte_of(a, k), pb = byte_of(b, k), pc = byte_of(cc, k), pd = byte_of(d, k);
        int left = (pa + table_at(f, pb - pa)) & 0xff, right = (pc + table_at(f, pd - pc)) & 0xff;
        acc[k] += (left + table_at(g, right - left)) & 0xff;
    }
}

// The table's blend of one pixel computed instead of looked up, every byte at once: entry (f, d)
// is d (4f + 1) / 255 rounded, halves away from 0, and t / 255 is (t + 1 + (t >> 8)) >> 8 for
// every t these products reach (below 65,000).  a, b: the left column's rows, c, d: the right
// column's; the bytes the variant does not blend are 0, alpha 255 for opaque pixels.
#if defined(__SSE2__)
// One blend step of 16-bit lanes: from + (to - from) (4f + 1) / 255 rounded, halves away from 0,
// with (4f + 1) in each lane of m4.  t / 255 is the high half of t 0x8081 shifted right by 7 for
// every t below 2^16 (these reach 64,642).
inline __m128i blend_step(__m128i from, __m128i to, __m128i m4)
{
    const __m128i round = _mm_set1_epi16(127), by255 = _mm_set1_epi16((short)0x8081);
    __m128i diff = _mm_sub_epi16(to, from), sign = _mm_srai_epi16(diff, 15);
    __m128i m = _mm_sub_epi16(_mm_xor_si128(diff, sign), sign);
    __m128i t = _mm_add_epi16(_mm_mullo_epi16(m, m4), round);
    __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(t, by255), 7);
    return _mm_add_epi16(from, _mm_sub_epi16(_mm_xor_si128(q, sign), sign));
}
#endif

template <int V>
inline u32 computed_blend(u32 a, u32 b, u32 cc, u32 d, int f, int g)
{
    u32 px;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Lanes 0-3 the left column, 4-7 the right one: the rows blended by f.
    __m128i top = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128((int)a), _mm_cvtsi32_si128((int)cc)), zero);
    __m128i bottom = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128((int)b), _mm_cvtsi32_si128((int)d)), zero);
    __m128i rows = blend_step(top, bottom, _mm_set1_epi16((short)(4 * f + 1)));
    __m128i out = blend_step(rows, _mm_srli_si128(rows, 8), _mm_set1_epi16((short)(4 * g + 1)));
    px = (u32)_mm_cvtsi128_si32(_mm_packus_epi16(out, out));
#else
    auto one_step = [](int from, int to, int frac) {
        int diff = to - from, m = diff < 0 ? -diff : diff, q = (m * (4 * frac + 1) + 127) / 255;
        return from + (diff < 0 ? -q : q);
    };
    px = 0;
    for (int k = 0; k < 4; k++) {
        int left = one_step(byte_of(a, k), byte_of(b, k), f), right = one_step(byte_of(cc, k), byte_of(d, k), f);
        px |= (u32)one_step(left, right, g) << (8 * k);
    }
#endif
    if (V == ROTP_OPAQUE) return (px & 0xffffffu) | 0xff000000u;
    if (V == ROTP_MASK) return px & 0xff000000u;
    return px;
}

// The four pixels around (x - 0.5, y - 0.5), indices kept inside the image (the edge repeats);
// *clamped set when any neighbour lay outside.  0 when a row could not be had.
inline int neighbours(rot_context *c, f64 x, f64 y, u32 q[4], int *clamped)
{
    i64 r = (i64)floor_f64(y - 0.5), r2 = r + 1, col = (i64)floor_f64(x - 0.5), col2 = col + 1;
    int edge = 0;
    if (r < 0) r = r2 = 0, edge = 1;
    if (r2 >= c->height) r = r2 = c->height - 1, edge = 1;
    if (col < 0) col = col2 = 0, edge = 1;
    if (col2 >= c->width) col = col2 = c->width - 1, edge = 1;
    r = clampi(r, c->height), r2 = clampi(r2, c->height);
    const rot_row *a = held_line(c, r);
    if (!a) return 0;
    q[0] = held_pixel(a, col), q[2] = held_pixel(a, col2);
    const rot_row *b = held_line(c, r2);
    if (!b) return 0;
    q[1] = held_pixel(b, col), q[3] = held_pixel(b, col2);
    if (clamped) *clamped |= edge;
    return 1;
}

// Double-precision bilinear blend of one sub-sample, weighted into acc.
template <int V>
inline void double_blend(const u32 q[4], f64 fy, f64 fx, i64 w, i64 *acc)
{
    for (int k = chans<V>::lo; k < chans<V>::hi; k++) {
        f64 A = byte_of(q[0], k), B = byte_of(q[1], k), C = byte_of(q[2], k), D = byte_of(q[3], k);
        f64 left = floor_f64(fy * (B - A) + A), right = floor_f64(fy * (D - C) + C);
        acc[k] += w * (i64)floor_f64(fx * (right - left) + left);
    }
}

// Kinds 0-8: nearest samples (the orientation kinds fetch the same pixels as the general ones).
template <int V>
int nearest_main(rot_context *c, u32 *dst, i32 n)
{
    f64 p[2] = {c->cur_point[0], c->cur_point[1]};
    for (i32 i = 0; i < n; i++) {
        if (!nearest_pixel_sum<V>(c, p, dst + i)) return 0;
        advance(c, p);
    }
    c->cur_point[0] = p[0], c->cur_point[1] = p[1];
    c->cur_x += n;
    return 1;
}

// A value with 20 fraction bits: floor(s) 2^20 plus the truncated fraction.
inline i64 fixed20(f64 s)
{
    f64 f = std::floor(s);
    return (i64)f * (1 << 20) + (i64)((s - f) * (1 << 20));
}

// Kinds 11-13: one interpolated sample a pixel; fixed-point fractions decide when the rows or the
// column change, the table blends.
// floor(v) as an integer for the positions and fractions of a run (finite, far inside 2^63),
// without a call into the maths library.
inline i64 floor_i64(f64 v)
{
    i64 t = (i64)v;
    return t - (v < (f64)t);
}

// floor_i64(v) with the floor as a double in *fl, for the changes of column and row of
// interp1_main, which the next pixels wait for: v rounded to an integer by adding and taking away
// 1.5 2^52 (to nearest, as the processor rounds), less one where that went above v - one
// conversion where floor_i64 and the double back take three.  |v| from 2^51 on (and NaN) goes
// through floor_i64 itself.
inline i64 floor_split(f64 v, f64 *fl)
{
    if (!(std::fabs(v) < 2251799813685248.0)) {
        const i64 t = floor_i64(v);
        *fl = (f64)t;
        return t;
    }
    const f64 shift = 6755399441055744.0;
    f64 r = (v + shift) - shift;
    r -= r > v ? 1.0 : 0.0;
    *fl = r;
    return (i64)r;
}

// Tests: the one-sample routines look their blends up in the table, or compute them a pixel at a
// time; either way the edge routines take their weighted form.
int table_blends;
int single_blends;

// Kinds 11-13 a pixel at a time, blends looked up in the table or computed one by one (the
// routine the tests set; interp1_main draws the same pixels faster).
template <int V>
int interp1_general(rot_context *c, u32 *dst, i32 n)
{
    const bool looked_up = table_blends != 0;
    const i64 one = 1 << 20;
    f64 x = c->cur_point[0], y = c->cur_point[1];
    i64 dx = fixed20(c->step_x[0]), dy = fixed20(c->step_x[1]);
    i64 fx = c->step_x[0] >= 0 ? 2 * one : -one, fy = c->step_x[1] >= 0 ? 2 * one : -one;
    const rot_row *r0 = nullptr, *r1 = nullptr;
    u32 a = 0, b = 0, cc = 0, d = 0;   // the pixels around the sample, read as its column or rows change
    for (i32 i = 0; i < n; i++) {
        fy += dy;
        bool column = false;
        if (fy < 0 || fy >= one) {
            i64 r = floor_i64(y - 0.5);
            if (!(r0 = rot_line(c, clampi(r, c->height))) || !(r1 = rot_line(c, clampi(r + 1, c->height)))) return 0;
            fy = floor_i64((y - 0.5 - (f64)r) * one);
            column = true;
        } else {
            fx += dx;
            column = fx < 0 || fx >= one;
        }
        if (column) {
            i64 col = floor_i64(x - 0.5);
            fx = floor_i64((x - 0.5 - (f64)col) * one);
            a = held_pixel(r0, col), b = held_pixel(r1, col), cc = held_pixel(r0, col + 1), d = held_pixel(r1, col + 1);
        }
        if (looked_up) {
            i64 acc[4] = {0, 0, 0, 0};
            table_blend<V>(a, b, cc, d, (int)(fy >> 14), (int)(fx >> 14), acc);
            u32 px = V == ROTP_OPAQUE ? 0xff000000u : 0;
            for (int k = chans<V>::lo; k < chans<V>::hi; k++) px |= (u32)acc[k] << (8 * k);
            dst[i] = px;
        } else {
            dst[i] = computed_blend<V>(a, b, cc, d, (int)(fy >> 14), (int)(fx >> 14));
        }
        x += c->step_x[0], y += c->step_x[1];
    }
    c->cur_point[0] = x, c->cur_point[1] = y;
    c->cur_x += n;
    return 1;
}

// (4f + 1) in every 16-bit lane: the multipliers of a blend step at fraction f.
constexpr std::array<u64, 64> make_lane_multipliers()
{
    std::array<u64, 64> t{};
    for (int f = 0; f < 64; f++) t[f] = (u64)(4 * f + 1) * 0x0001000100010001ull;
    return t;
}
constexpr std::array<u64, 64> lane_multipliers = make_lane_multipliers();

// computed_blend for two pixels at once, each given as its rows' two pixels in one word: t = a |
// c << 32 (the upper row, left and right column), u = b | d << 32 (the lower row).  The same
// lanes and arithmetic as computed_blend, so the same values.
template <int V>
inline void computed_blend_rows(u64 t0, u64 u0, int f0, int g0, u64 t1, u64 u1, int f1, int g1, u32 *out)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // a0 a1 c0 c1 and b0 b1 d0 d1: the left columns in the low half, the right ones in the high.
    __m128i top = _mm_unpacklo_epi32(_mm_cvtsi64_si128((long long)t0), _mm_cvtsi64_si128((long long)t1));
    __m128i bottom = _mm_unpacklo_epi32(_mm_cvtsi64_si128((long long)u0), _mm_cvtsi64_si128((long long)u1));
    __m128i fm = _mm_unpacklo_epi64(_mm_cvtsi64_si128((long long)lane_multipliers[f0]),
                                    _mm_cvtsi64_si128((long long)lane_multipliers[f1]));
    __m128i gm = _mm_unpacklo_epi64(_mm_cvtsi64_si128((long long)lane_multipliers[g0]),
                                    _mm_cvtsi64_si128((long long)lane_multipliers[g1]));
    __m128i left = blend_step(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero), fm);
    __m128i right = blend_step(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero), fm);
    __m128i o = _mm_packus_epi16(blend_step(left, right, gm), zero);
    if (V == ROTP_OPAQUE) o = _mm_or_si128(o, _mm_set1_epi32((int)0xff000000u));
    if (V == ROTP_MASK) o = _mm_and_si128(o, _mm_set1_epi32((int)0xff000000u));
    _mm_storel_epi64((__m128i *)out, o);
#else
    out[0] = computed_blend<V>((u32)t0, (u32)u0, (u32)(t0 >> 32), (u32)(u0 >> 32), f0, g0);
    out[1] = computed_blend<V>((u32)t1, (u32)u1, (u32)(t1 >> 32), (u32)(u1 >> 32), f1, g1);
#endif
}

// The level kernels (rotp_level_run).  Pixel i of a run, as computed_blend.
inline u32 level_pixel(const rotp_level_run *r, i32 i)
{
    const u32 *t = r->top + (r->col[i] - r->top_at), *u = r->bottom + (r->col[i] - r->bottom_at);
    return (computed_blend<ROTP_PREMUL>(t[0], u[0], t[1], u[1], r->f, r->frac[i]) & r->keep) | r->set;
}

// The plain kernel: a pixel at a time.
void level_plain(const rotp_level_run *r, i32 n, u32 *dst)
{
    for (i32 i = 0; i < n; i++) dst[i] = level_pixel(r, i);
}

// Two pixels a step, as computed_blend_rows.
void level_pairs(const rotp_level_run *r, i32 n, u32 *dst)
{
    i32 i = 0;
    u64 t[2], u[2];
    for (; i + 1 < n; i += 2) {
        for (int k = 0; k < 2; k++) {
            memcpy(&t[k], r->top + (r->col[i + k] - r->top_at), 8);
            memcpy(&u[k], r->bottom + (r->col[i + k] - r->bottom_at), 8);
        }
        computed_blend_rows<ROTP_PREMUL>(t[0], u[0], r->f, r->frac[i], t[1], u[1], r->f, r->frac[i + 1], dst + i);
        dst[i] = (dst[i] & r->keep) | r->set;
        dst[i + 1] = (dst[i + 1] & r->keep) | r->set;
    }
    if (i < n) dst[i] = level_pixel(r, i);
}

// The words kernels (rotp_words_run): a pixel at a time, and two a step.
void words_plain(const rotp_words_run *r, i32 n, u32 *dst)
{
    for (i32 i = 0; i < n; i++) {
        const u64 t = r->t[i], u = r->u[i];
        const u32 px = computed_blend<ROTP_PREMUL>((u32)t, (u32)u, (u32)(t >> 32), (u32)(u >> 32), r->f[i], r->g[i]);
        dst[i] = (px & r->keep) | r->set;
    }
}

void words_pairs(const rotp_words_run *r, i32 n, u32 *dst)
{
    i32 i = 0;
    for (; i + 1 < n; i += 2) {
        computed_blend_rows<ROTP_PREMUL>(r->t[i], r->u[i], r->f[i], r->g[i], r->t[i + 1], r->u[i + 1], r->f[i + 1],
                                         r->g[i + 1], dst + i);
        dst[i] = (dst[i] & r->keep) | r->set;
        dst[i + 1] = (dst[i + 1] & r->keep) | r->set;
    }
    if (i < n) {
        const rotp_words_run rest = {r->t + i, r->u + i, r->f + i, r->g + i, r->keep, r->set};
        words_plain(&rest, n - i, dst + i);
    }
}

// Kinds 11-13 along source rows (step_x[1] 0): every pixel of the run reads the same two rows at
// the same row fraction, so only the columns change.  The positions, columns and fractions are
// interp1_general's (its first pixel changes rows and column, later ones the column when the
// fraction leaves [0, 1)); they are kept for the next run from the same x with the same count.
// 0 when a row could not be had.
template <int V>
int interp1_level(rot_context *c, u32 *dst, i32 n)
{
    auto &k = c->level;
    const i64 one = 1 << 20;
    const f64 sx = c->step_x[0];
    f64 x = c->cur_point[0], y = c->cur_point[1];
    const i64 r = floor_i64(y - 0.5);
    const rot_row *r0 = held_line(c, r), *r1 = r0 ? held_line(c, r + 1) : nullptr;
    if (!r1) return 0;
    const int f = (int)(floor_i64((y - 0.5 - (f64)r) * one) >> 14);
    if (k.n != n || memcmp(&k.x0, &x, sizeof x) != 0) {
        const i64 dx = fixed20(sx);
        i64 fx = 0, col = 0, lo = INT32_MAX, hi = INT32_MIN;
        k.n = 0, k.x0 = x;
        for (i32 i = 0; i < n; i++) {
            fx += dx;
            if (i == 0 || fx < 0 || fx >= one) {
                col = floor_i64(x - 0.5);
                fx = floor_i64((x - 0.5 - (f64)col) * one);
            }
            k.col[i] = (i32)col, k.frac[i] = (u8)(fx >> 14);
            lo = std::min(lo, col), hi = std::max(hi, col);
            x += sx;
        }
        // Columns past what an i32 holds (a run far outside the image) go the general way.
        if (lo < INT32_MIN / 2 || hi > INT32_MAX / 2) return interp1_general<V>(c, dst, n);
        k.n = n, k.x_end = x, k.lo = (i32)lo, k.hi = (i32)hi;
    }
    const u32 keep = V == ROTP_OPAQUE ? 0xffffffu : V == ROTP_MASK ? 0xff000000u : 0xffffffffu;
    const u32 set = V == ROTP_OPAQUE ? 0xff000000u : 0;
    const i64 at0 = r0->x, at1 = r1->x;
    if (k.lo >= std::max(at0, at1) && k.hi <= std::min(at0 + r0->n, at1 + r1->n) - 2) {
        static const rotp_level_fn kernel = rotp_level_kernel(ROTP_KERNEL_AVX2) ? rotp_level_avx2 : level_pairs;
        const rotp_level_run run = {r0->px, r1->px, (i32)at0, (i32)at1, k.col, k.frac, f, keep, set};
        kernel(&run, n, dst);
    } else {
        // Columns beyond those held: kept inside them, as held_pixel keeps them.
        for (i32 i = 0; i < n; i++) {
            const i64 col = k.col[i];
            dst[i] = computed_blend<V>(held_pixel(r0, col), held_pixel(r1, col), held_pixel(r0, col + 1),
                                       held_pixel(r1, col + 1), f, k.frac[i]);
        }
    }
    c->cur_point[0] = k.x_end;
    if (n > 0) c->cur_point[1] = y + c->step_x[1];
    c->cur_x += n;
    return 1;
}

// Kinds 11-13, the routine drawn with: the general routine's positions, fractions and reads
// (interp1_general, which the tests compare it with), with the state kept in registers and the
// blends made two pixels at a time.  A column change reads each row's two pixels as one word
// straight from the rows when both columns lie among those the rows hold (the usual case), else
// kept inside them as held_pixel keeps them.  A row held already is taken from its slot here
// rather than through a call.
template <int V>
int interp1_main(rot_context *c, u32 *dst, i32 n)
{
    if (table_blends || single_blends) return interp1_general<V>(c, dst, n);
    if (c->step_x[1] == 0 && c->level.col && n <= c->level.cap) return interp1_level<V>(c, dst, n);
    const i64 one = 1 << 20;
    const f64 sx = c->step_x[0], sy = c->step_x[1];
    f64 x = c->cur_point[0], y = c->cur_point[1];
    const i64 dx = fixed20(sx), dy = fixed20(sy);
    i64 fx = sx >= 0 ? 2 * one : -one, fy = sy >= 0 ? 2 * one : -one;
    const rot_row *r0 = nullptr, *r1 = nullptr;
    // The columns col of the current rows whose pixels col and col + 1 both rows hold, and where
    // column col lies in each row.
    i64 lo = 0, hi = -1, at0 = 0, at1 = 0;
    u64 t = 0, u = 0;   // the upper row's pixels col and col + 1 (col in the low half), the lower's
    auto line = [c](i64 r) __attribute__((always_inline)) -> const rot_row * { return held_line(c, r); };
    // A turned image changes rows every few pixels, and each new lower row was last read a
    // scanline ago (out of the first-level cache by now): at a change of rows, the row the next
    // change brings in is fetched ahead where its pixels will be read (the columns move by about
    // sx for each pixel the rows hold).  Only a row held already is fetched; nothing is read.
    const i64 ahead_row = sy >= 0 ? 2 : -1;
    const i64 ahead_col = dy != 0 ? (i64)(sx * ((f64)one / (f64)std::abs(dy))) : 0;
    auto fetch_ahead = [c, ahead_row, ahead_col](i64 r, i64 col) __attribute__((always_inline)) {
        const i64 l = r + ahead_row;
        if (l < 0 || l >= c->height) return;
        const rot_row &h = c->rows[(u32)l & c->mask];
        if (h.line != l || !h.px) return;
        const i64 k = col + ahead_col - h.x;
        __builtin_prefetch(h.px + (k < 0 ? 0 : k >= h.n ? h.n - 1 : k));
    };
    // The next pixel's rows and fractions; false when a row could not be had.  Inlined always: a
    // call would take the state and the results through memory.
    auto next = [&](u64 &pt, u64 &pu, int &pf, int &pg) __attribute__((always_inline)) -> bool {
        fy += dy;
        bool column;
        i64 r = INT64_MIN;
        if (fy < 0 || fy >= one) {
            // floor_i64 of the fractions below as the truncation it is: their values are not
            // negative (v less its floor).
            f64 rf;
            r = floor_split(y - 0.5, &rf);
            if (!(r0 = line(r)) || !(r1 = line(r + 1))) return false;
            fy = (i64)((y - 0.5 - rf) * one);
            at0 = r0->x, at1 = r1->x;
            lo = std::max(at0, at1), hi = std::min(at0 + r0->n, at1 + r1->n) - 2;
            column = true;
        } else {
            fx += dx;
            column = fx < 0 || fx >= one;
        }
        if (column) {
            f64 cf;
            const i64 col = floor_split(x - 0.5, &cf);
            fx = (i64)((x - 0.5 - cf) * one);
            if (r != INT64_MIN) fetch_ahead(r, col);
            if (col >= lo && col <= hi) {
                memcpy(&t, r0->px + (col - at0), 8);
                memcpy(&u, r1->px + (col - at1), 8);
            } else {
                t = held_pixel(r0, col) | (u64)held_pixel(r0, col + 1) << 32;
                u = held_pixel(r1, col) | (u64)held_pixel(r1, col + 1) << 32;
            }
        }
        pt = t, pu = u, pf = (int)(fy >> 14), pg = (int)(fx >> 14);
        x += sx, y += sy;
        return true;
    };
    // The words and fractions of a stretch of pixels first, then their blends (eight a step where
    // the processor has AVX2).
    constexpr i32 stretch = 64;
    u64 tw[stretch], uw[stretch];
    u8 fw[stretch], gw[stretch];
    static const rotp_words_fn blend =
        rotp_words_kernel(ROTP_KERNEL_AVX2) ? rotp_words_avx2 : rotp_words_kernel(ROTP_KERNEL_PAIRS);
    const u32 keep = V == ROTP_OPAQUE ? 0xffffffu : V == ROTP_MASK ? 0xff000000u : 0xffffffffu;
    const rotp_words_run run = {tw, uw, fw, gw, keep, V == ROTP_OPAQUE ? 0xff000000u : 0};
    for (i32 i = 0; i < n; i += stretch) {
        const i32 m = std::min(stretch, n - i);
        for (i32 j = 0; j < m; j++) {
            int f, g;
            if (!next(tw[j], uw[j], f, g)) return 0;
            fw[j] = (u8)f, gw[j] = (u8)g;
        }
        blend(&run, m, dst + i);
    }
    c->cur_point[0] = x, c->cur_point[1] = y;
    c->cur_x += n;
    return 1;
}

// Kinds 9 and 10: every sub-sample interpolated; 10 by the table and summed, 9 in doubles with
// the weights.
template <int V, bool TABLE>
int interp_many_main(rot_context *c, u32 *dst, i32 n)
{
    f64 p[2] = {c->cur_point[0], c->cur_point[1]};
    for (i32 i = 0; i < n; i++) {
        i64 acc[4] = {0, 0, 0, 0};
        const i32 *w = c->iweights;
        f64 q[2] = {p[0], p[1]};
        for (int j = 0; j < c->kh; j++) {
            f64 s[2] = {q[0], q[1]};
            for (int k = 0; k < c->kw; k++, w++) {
                u32 nb[4];
                if (!neighbours(c, s[0], s[1], nb, nullptr)) return 0;
                f64 fy = (s[1] - 0.5) - floor_f64(s[1] - 0.5), fx = (s[0] - 0.5) - floor_f64(s[0] - 0.5);
                if (TABLE)
                    table_blend<V>(nb[0], nb[1], nb[2], nb[3], (int)((i64)floor_f64(fy * (1 << 20)) >> 14),
                                   (int)((i64)floor_f64(fx * (1 << 20)) >> 14), acc);
                else
                    double_blend<V>(nb, fy, fx, *w, acc);
                s[0] += c->step_x[0], s[1] += c->step_x[1];
            }
            q[0] += c->step_y[0], q[1] += c->step_y[1];
        }
        dst[i] = emit<V>(c, acc);
        advance(c, p);
    }
    c->cur_point[0] = p[0], c->cur_point[1] = p[1];
    c->cur_x += n;
    return 1;
}

// Whether every sub-sample of the pixel at p lies inside the image.
inline bool all_inside(const rot_context *c, const f64 *p)
{
    f64 q[2] = {p[0], p[1]};
    for (int j = 0; j < c->kh; j++) {
        f64 s[2] = {q[0], q[1]};
        for (int i = 0; i < c->kw; i++) {
            if (!inside(c, s[0], s[1])) return false;
            s[0] += c->step_x[0], s[1] += c->step_x[1];
        }
        q[0] += c->step_y[0], q[1] += c->step_y[1];
    }
    return true;
}

// Kind 14: nearest samples until a pixel has a sub-sample outside.
template <int V>
int nearest_trail(rot_context *c, u32 *dst, i32 n, i32 *made)
{
    i32 i = 0;
    for (; i < n && all_inside(c, c->cur_point); i++) {
        if (!nearest_pixel_sum<V>(c, c->cur_point, dst + i)) return *made = i, 0;
        advance(c, c->cur_point);
        c->cur_x++;
    }
    *made = i;
    return 1;
}

// double_blend of one sample of weight 1, as emit() gives it with a weight sum of 1: the blend's
// values kept to 0-255.  Where SSE2 serves, two bytes a step in the same double operations (a
// product, then a sum).  Each blend lies between its two ends (fy and fx in [0, 1], rounding
// keeps the order), all of them in [0, 255], so floor_f64 is the truncation there.
template <int V>
inline __attribute__((always_inline)) u32 edge_blend(const u32 q[4], f64 fy, f64 fx)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    auto floor_pd = [](__m128d v) { return _mm_cvtepi32_pd(_mm_cvttpd_epi32(v)); };
    // Bytes 0 and 1 of a pixel as doubles in [0], bytes 2 and 3 in [1].
    auto bytes = [&](u32 p, __m128d out[2]) {
        __m128i w = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128((int)p), zero), zero);
        out[0] = _mm_cvtepi32_pd(w), out[1] = _mm_cvtepi32_pd(_mm_srli_si128(w, 8));
    };
    __m128d A[2], B[2], C[2], D[2], v[2];
    bytes(q[0], A), bytes(q[1], B), bytes(q[2], C), bytes(q[3], D);
    const __m128d y = _mm_set1_pd(fy), x = _mm_set1_pd(fx);
    for (int h = 0; h < 2; h++) {
        __m128d left = floor_pd(_mm_add_pd(_mm_mul_pd(y, _mm_sub_pd(B[h], A[h])), A[h]));
        __m128d right = floor_pd(_mm_add_pd(_mm_mul_pd(y, _mm_sub_pd(D[h], C[h])), C[h]));
        v[h] = floor_pd(_mm_add_pd(_mm_mul_pd(x, _mm_sub_pd(right, left)), left));
    }
    __m128i n = _mm_unpacklo_epi64(_mm_cvttpd_epi32(v[0]), _mm_cvttpd_epi32(v[1]));
    n = _mm_packs_epi32(n, n);
    const u32 px = (u32)_mm_cvtsi128_si32(_mm_packus_epi16(n, n));
    if (V == ROTP_OPAQUE) return (px & 0xffffffu) | 0xff000000u;
    if (V == ROTP_MASK) return px & 0xff000000u;
    return px;
#else
    u32 px = V == ROTP_OPAQUE ? 0xff000000u : 0;
    for (int k = chans<V>::lo; k < chans<V>::hi; k++) {
        f64 A = byte_of(q[0], k), B = byte_of(q[1], k), C = byte_of(q[2], k), D = byte_of(q[3], k);
        f64 left = floor_f64(fy * (B - A) + A), right = floor_f64(fy * (D - C) + C);
        i64 v = (i64)floor_f64(fx * (right - left) + left);
        px |= (u32)(v < 0 ? 0 : v > 255 ? 255 : v) << (8 * k);
    }
    return px;
#endif
}

// interp_edge for one sample of weight 1 a pixel (weight sum 1): the same reads and blend, the
// position kept in registers.
template <int V, bool LEAD>
int interp_edge_one(rot_context *c, u32 *dst, i32 n, i32 *more, i32 *made)
{
    const f64 sx = c->step_x[0], sy = c->step_x[1];
    f64 x = c->cur_point[0], y = c->cur_point[1];
    i32 i = 0;
    int ok = 1;
    for (; i < n && inside(c, x, y); i++) {
        u32 nb[4];
        int edge = 0;
        if (!neighbours(c, x, y, nb, &edge)) {
            ok = 0;
            break;
        }
        dst[i] = edge_blend<V>(nb, (y - 0.5) - floor_f64(y - 0.5), (x - 0.5) - floor_f64(x - 0.5));
        x += sx, y += sy;
        c->cur_x++;
        if (LEAD && !edge) {
            *more = 1;
            i++;
            break;
        }
    }
    c->cur_point[0] = x, c->cur_point[1] = y;
    *made = i;
    return ok;
}

// interp_edge_one along source rows (step_x[1] 0): every pixel reads the same two rows at the same
// row fraction, so they are found once for the run (when its first pixel lies inside) and only
// the columns change; the same reads, blends and stop as pixel by pixel.
template <int V, bool LEAD>
int interp_edge_level(rot_context *c, u32 *dst, i32 n, i32 *more, i32 *made)
{
    const f64 sx = c->step_x[0], y = c->cur_point[1];
    f64 x = c->cur_point[0];
    *made = 0;
    if (n <= 0 || !inside(c, x, y)) return 1;
    i64 r = (i64)floor_f64(y - 0.5), r2 = r + 1;
    int row_edge = 0;
    if (r < 0) r = r2 = 0, row_edge = 1;
    if (r2 >= c->height) r = r2 = c->height - 1, row_edge = 1;
    const rot_row *a = held_line(c, clampi(r, c->height)), *b = a ? held_line(c, clampi(r2, c->height)) : nullptr;
    if (!b) return 0;
    const f64 fy = (y - 0.5) - floor_f64(y - 0.5);
    i32 i = 0;
    for (; i < n && x >= 0 && x < c->width; i++) {
        i64 col = (i64)floor_f64(x - 0.5), col2 = col + 1;
        int edge = row_edge;
        if (col < 0) col = col2 = 0, edge = 1;
        if (col2 >= c->width) col = col2 = c->width - 1, edge = 1;
        const u32 q[4] = {held_pixel(a, col), held_pixel(b, col), held_pixel(a, col2), held_pixel(b, col2)};
        dst[i] = edge_blend<V>(q, fy, (x - 0.5) - floor_f64(x - 0.5));
        x += sx;
        if (LEAD && !edge) {
            *more = 1;
            i++;
            break;
        }
    }
    c->cur_x += i;
    c->cur_point[0] = x, c->cur_point[1] = y + c->step_x[1];
    *made = i;
    return 1;
}

// Kinds 15 and 16: interpolated, weighted, edge rows and columns repeated; the leading routine
// also stops after the first pixel that needed no repeat.
template <int V, bool LEAD>
int interp_edge(rot_context *c, u32 *dst, i32 n, i32 *more, i32 *made)
{
    if (more) *more = 0;
    if (!table_blends && !single_blends && c->kw == 1 && c->kh == 1 && c->iweights[0] == 1 && c->weight_shift == 0)
        return c->step_x[1] == 0 ? interp_edge_level<V, LEAD>(c, dst, n, more, made)
                                 : interp_edge_one<V, LEAD>(c, dst, n, more, made);
    i32 i = 0;
    for (; i < n && all_inside(c, c->cur_point); i++) {
        i64 acc[4] = {0, 0, 0, 0};
        const i32 *w = c->iweights;
        int edge = 0;
        f64 q[2] = {c->cur_point[0], c->cur_point[1]};
        for (int j = 0; j < c->kh; j++) {
            f64 s[2] = {q[0], q[1]};
            for (int k = 0; k < c->kw; k++, w++) {
                u32 nb[4];
                if (!neighbours(c, s[0], s[1], nb, &edge)) return *made = i, 0;
                double_blend<V>(nb, (s[1] - 0.5) - floor_f64(s[1] - 0.5), (s[0] - 0.5) - floor_f64(s[0] - 0.5), *w,
                                acc);
                s[0] += c->step_x[0], s[1] += c->step_x[1];
            }
            q[0] += c->step_y[0], q[1] += c->step_y[1];
        }
        dst[i] = emit<V>(c, acc);
        advance(c, c->cur_point);
        c->cur_x++;
        if (LEAD && !edge) {
            *more = 1;
            i++;
            break;
        }
    }
    *made = i;
    return 1;
}

template <int V>
int interp_trail(rot_context *c, u32 *dst, i32 n, i32 *made)
{
    return interp_edge<V, false>(c, dst, n, nullptr, made);
}

template <int V>
int interp_lead(rot_context *c, u32 *dst, i32 n, i32 *more, i32 *made)
{
    return interp_edge<V, true>(c, dst, n, more, made);
}

template <int V>
rotp_main_fn main_of(int kind)
{
    if (kind <= 8) return nearest_main<V>;
    if (kind == 9) return interp_many_main<V, false>;
    if (kind == 10) return interp_many_main<V, true>;
    return interp1_main<V>;
}

}  // namespace

void rot_set_table_blends(int on) { table_blends = on; }
void rot_set_single_blends(int on) { single_blends = on; }

rotp_level_fn rotp_level_kernel(int which)
{
    static const int avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    if (which == ROTP_KERNEL_AVX2) return avx2 ? rotp_level_avx2 : nullptr;
    return which == ROTP_KERNEL_PAIRS ? level_pairs : level_plain;
}

rotp_words_fn rotp_words_kernel(int which)
{
    if (which == ROTP_KERNEL_AVX2) return rotp_level_kernel(which) ? rotp_words_avx2 : nullptr;
    return which == ROTP_KERNEL_PAIRS ? words_pairs : words_plain;
}

u32 rotp_computed_blend(u32 a, u32 b, u32 c, u32 d, int f, int g, int variant)
{
    if (variant == ROTP_MASK) return computed_blend<ROTP_MASK>(a, b, c, d, f, g);
    if (variant == ROTP_OPAQUE) return computed_blend<ROTP_OPAQUE>(a, b, c, d, f, g);
    return computed_blend<ROTP_PREMUL>(a, b, c, d, f, g);
}

int rotp_interp_entry(int f, int d)
{
    // The stored byte, read back with the sign of d.
    int v = table_at(f, d);
    return d > 0 && v < 0 ? v + 256 : d < 0 && v > 0 ? v - 256 : v;
}

rotp_main_fn rotp_main_routine(int kind, int variant)
{
    return variant == ROTP_MASK ? main_of<ROTP_MASK>(kind) : variant == ROTP_PREMUL ? main_of<ROTP_PREMUL>(kind)
                                                                                     : main_of<ROTP_OPAQUE>(kind);
}

rotp_trail_fn rotp_trailing_routine(int kind, int variant)
{
    if (kind == 16)
        return variant == ROTP_MASK ? interp_trail<ROTP_MASK> : variant == ROTP_PREMUL ? interp_trail<ROTP_PREMUL>
                                                                                        : interp_trail<ROTP_OPAQUE>;
    return variant == ROTP_MASK ? nearest_trail<ROTP_MASK> : variant == ROTP_PREMUL ? nearest_trail<ROTP_PREMUL>
                                                                                     : nearest_trail<ROTP_OPAQUE>;
}

rotp_lead_fn rotp_leading_routine(int, int variant)
{
    return variant == ROTP_MASK ? interp_lead<ROTP_MASK> : variant == ROTP_PREMUL ? interp_lead<ROTP_PREMUL>
                                                                                   : interp_lead<ROTP_OPAQUE>;
}
