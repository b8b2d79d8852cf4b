// The pair form of a compiled chain: a long conversion's rows at a fraction of the chain's cost,
// with exactly the chain's bytes.
//
// It applies to a chain on channels 0..2 that opens with a 3 x 3 matrix, each of whose rows
// weighs two inputs at most, and a per-channel table, and closes with a per-channel table whose
// bytes never turn: Lab to an RGB output (f(X) from L and a, f(Y) from L, f(Z) from L and b, then
// the matrix to linear RGB and the output's encoding curves).
// - After the first two steps, channel o is a function of two input bytes: a table of 65536
//   working values holds it (256 for a channel of one input), filled by running those two steps
//   (their zero products add nothing, so the values are the ones the chain forms).
// - The steps between, which write channels 0..2 only, run as csc_step_batch runs them, which
//   gives each pixel the kernel's values.
// - The closing table's byte is a step function of its input that rises (or, mirrored, falls) by
//   at most two codes within any bucket of 2^shift working values (the widest such buckets are
//   taken: 2^8 for sRGB's curve, narrower for curves steeper next to black): per bucket the
//   byte at its start, and per byte the first value that reaches it, give every value its byte.
//   A bucket whose byte differs from the next one's may hold a change; one that holds a change
//   always does, so the bytes alone say where the first values must be compared.
// So nothing is sampled or interpolated beyond what the chain itself does, and a page converted
// through the form is the page the chain gives.
#include <algorithm>
#include <climits>
#include <cstring>
#if defined(__x86_64__)
#include "pfvra/csc/csc_lanes_avx2.h"
#endif

#include "pfvra/csc/csc_private.h"
#include "pfvra/general/lib_pool.h"

// The kernels limit every working value to +-2^30.
constexpr i64 PAIR_VALUE_LIMIT = (i64)1 << 30;

struct csc_pair_form {
    // Channel o after the first two steps, at (byte a << 8) | byte b of its two inputs, or at the
    // byte of its one input (a table of 256); a pixel's bytes c0 | c1 << 8 | c2 << 16 give byte a
    // shifted down by at[o], byte b by bt[o].
    i32 *first[3];
    i32 at[3], bt[3], two[3];
    const csc_compiled_step *middle, *last;   // the chain's own steps (middle: none when last follows)
    // The closing table's bytes, channel by channel: a value x counts as sign * x; bucket k
    // (x - base) >> shift, clamped to the buckets, starts at byte start[k], which holds
    // throughout where start[k + 1] is the same; reach[b] is the first value of byte b or more
    // (INT_MIN up to the lowest byte, INT_MAX past the highest).  The last bucket lies past the
    // first value of the highest byte.
    i32 sign[3], shift[3], count[3];
    i64 base[3];
    u8 *start[3];   // count[o] entries, then the last one's byte thrice (for 4-byte reads); none once packed
    i32 reach[3][258];
    // The vector rows' form of the same, where count[o] is at most PAIR_PACKED_MAX (else null):
    // per bucket its byte | t1 << 8 | t2 << 17, t1 and t2 the offsets in the bucket of the first
    // values of the next two bytes (1 << shift where the bucket does not reach them), so a
    // value's byte is the bucket's plus the offsets it reaches, with no look at reach.  Where a
    // channel has them, the plain rows take them too and start goes.
    u32 *packed[3];
    // The vector rows' form of the steps between: 0 none, 1 + rounding (1 floor, 2 round) + 2
    // with an offset column for one 3 x 3 matrix step, -1 for others (plain rows only).
    i32 middle_kind;
};

void csc_pair_form_free(csc_pair_form *f)
{
    if (!f) return;
    for (int o = 0; o < 3; o++) {
        lib_free(f->first[o]);
        if (o == 0 || f->start[o] != f->start[o - 1]) lib_free(f->start[o]);
        if (o == 0 || f->packed[o] != f->packed[o - 1]) lib_free(f->packed[o]);
    }
    lib_free(f);
}

static bool is_matrix3(const csc_compiled_step *s)
{
    return s->kind == 2 && (s->kernel == csc_matrix3_floor || s->kernel == csc_matrix3_round ||
                            s->kernel == csc_matrix3_offset_floor || s->kernel == csc_matrix3_offset_round);
}

// A table step whose every channel is its own output, among channels 0..2.
static bool per_channel(const csc_compiled_step *s)
{
    if (s->kind != 1) return false;
    for (int k = 0; k < s->in_count; k++)
        if (s->in_ch[k] != s->out_ch[k] || s->in_ch[k] > 2) return false;
    return true;
}

// Whether the bytes of channel k of table step s never turn: in the order of their inputs, the
// bytes of its entries (inside its fine zone, of the zone's values) rise, or fall, throughout.
// Between two of those the kernel draws a straight line, whose bytes keep to that order.  (A
// curve may turn where its bytes do not: below black, where all of them are 0.)
static bool monotonic(const csc_compiled_step *s, int k)
{
    const i32 *t = s->u.table.table[k], *z = s->u.table.zone[k];
    i32 n = s->u.table.entries[k], zf = s->u.table.zone_first[k], zc = z ? s->u.table.zone_count[k] : 0;
    int dir = 0, prev = -1;
    auto visit = [&](i32 v) {
        int b = csc_to_byte(v), d = prev < 0 ? 0 : (b > prev) - (b < prev);
        if (d && dir && d != dir) return false;
        if (d) dir = d;
        prev = b;
        return true;
    };
    for (i32 e = 0; e < n; e++)
        if (e >= zf && e < zf + zc) {
            for (i32 j = 0; j < 256; j++)
                if (!visit(z[(e - zf) * 256 + j])) return false;
        } else if (!visit(t[e])) {
            return false;
        }
    return true;
}

// The closing step's byte for channel o at working value x (the step works on each channel alone;
// a channel it does not hold passes unchanged).
static u8 last_byte(const csc_compiled_step *s, int o, i64 x)
{
    i32 v[CSC_CHANNELS] = {0};
    v[o] = (i32)x;
    s->kernel(s, v);
    return csc_to_byte(v[o]);
}

// last_byte over the first n values of channel o in v, in place: the step runs over the batch,
// each value becoming its byte.  The step works on each channel alone, so what the other
// channels hold does not reach channel o.
static void bundle_bytes(const csc_compiled_step *s, int o, i32 (*v)[CSC_BATCH], int n)
{
    csc_step_batch(s, v, n);
    for (int j = 0; j < n; j++) v[o][j] = csc_to_byte(v[o][j]);
}

// The inputs a and b of the first matrix's row o (two at most, else false; a row of one input
// or none has b only, input 0 for none).
static bool row_inputs(csc_pair_form *f, const csc_compiled_step *m, int o, i32 *a, i32 *b)
{
    const int k = m->kernel == csc_matrix3_offset_floor || m->kernel == csc_matrix3_offset_round ? 4 : 3;
    i32 used[3], n = 0;
    for (int i = 0; i < 3; i++)
        if (m->u.mtx.coef[o * k + i] != 0.0f) used[n++] = i;
    if (n > 2) return false;
    f->two[o] = n == 2;
    *a = n == 2 ? used[0] : 0;
    *b = n ? used[n - 1] : 0;
    f->at[o] = 8 * *a;
    f->bt[o] = 8 * *b;
    return true;
}

// Channel o's table of values after the first two steps, run 64 entries at a time.
static bool fill_first(csc_pair_form *f, const csc_compiled_step *m, const csc_compiled_step *t, int o)
{
    i32 a, b;
    if (!row_inputs(f, m, o, &a, &b)) return false;
    u32 size = f->two[o] ? 65536 : 256;
    i32 *out = f->first[o] = (i32 *)lib_alloc(size * sizeof(i32));
    if (!out) return false;
    alignas(16) i32 v[CSC_CHANNELS][CSC_BATCH];
    for (u32 p = 0; p < size; p += CSC_BATCH) {
        memset(v, 0, sizeof v);
        for (u32 j = 0; j < CSC_BATCH; j++) {
            v[b][j] = csc_from_byte((p + j) & 0xFF);
            if (f->two[o]) v[a][j] = csc_from_byte((p + j) >> 8);
        }
        csc_step_batch(m, v, CSC_BATCH);
        csc_step_batch(t, v, CSC_BATCH);
        memcpy(out + p, v[o], sizeof v[o]);
    }
    return true;
}

// The first value in lo..hi whose byte (counting values as sign * x) is at least b; hi + 1 if none.
static i64 first_reaching(const csc_compiled_step *s, int o, i32 sign, i64 lo, i64 hi, int b)
{
    if (last_byte(s, o, sign * hi) < b) return hi + 1;
    while (lo < hi) {
        i64 m = lo + (hi - lo) / 2;
        if (last_byte(s, o, sign * m) >= b)
            hi = m;
        else
            lo = m + 1;
    }
    return lo;
}

// Channel o's buckets and reach table over every value the kernels can give (within the limit,
// or 0..CSC_ONE for a step whose inputs are known to lie there); false when some bucket of the
// narrowest width still spans three changes of byte, or memory is short.
static bool fill_last(csc_pair_form *f, const csc_compiled_step *s, int o)
{
    bool in_range = s->kernel == csc_table3_kernel_shift4_in_range;
    i64 lo = in_range ? 0 : -PAIR_VALUE_LIMIT, hi = in_range ? CSC_ONE : PAIR_VALUE_LIMIT;
    i32 sign = last_byte(s, o, lo) <= last_byte(s, o, hi) ? 1 : -1;
    if (sign < 0) std::swap(lo, hi), lo = -lo, hi = -hi;
    int low = last_byte(s, o, sign * lo), high = last_byte(s, o, sign * hi);
    i32 *reach = f->reach[o];
    for (int b = 0; b < 258; b++)
        reach[b] = b <= low ? INT_MIN : b > high ? INT_MAX : (i32)first_reaching(s, o, sign, lo, hi, b);
    i64 from = low < high ? reach[low + 1] : lo, to = low < high ? reach[high] : lo;
    f->sign[o] = sign;
    for (int shift = CSC_FRAC; shift >= 0; shift--) {
        f->shift[o] = shift;
        f->base[o] = from - 1;
        i64 count = ((to - f->base[o]) >> shift) + 2;
        if (count > (1 << 20)) return false;
        lib_free(f->start[o]);
        if (!(f->start[o] = (u8 *)lib_alloc((u32)count + 3))) return false;
        f->count[o] = (i32)count;
        // Each bucket's first and last value through the step, a batch of buckets at a time (the
        // batch gives every value what the kernel gives it, as last_byte does one by one).
        bool fits = true;
        alignas(16) i32 at[CSC_CHANNELS][CSC_BATCH] = {}, end[CSC_CHANNELS][CSC_BATCH] = {};
        for (i64 k0 = 0; fits && k0 < count; k0 += CSC_BATCH) {
            const int m = (int)std::min<i64>(CSC_BATCH, count - k0);
            for (int j = 0; j < m; j++) {
                i64 a = f->base[o] + ((k0 + j) << shift), z = std::min(a + ((i64)1 << shift) - 1, hi);
                at[o][j] = (i32)(sign * std::min(a, hi));
                end[o][j] = (i32)(sign * z);
            }
            bundle_bytes(s, o, at, m);
            bundle_bytes(s, o, end, m);
            for (int j = 0; fits && j < m; j++) {
                f->start[o][k0 + j] = (u8)at[o][j];
                fits = end[o][j] - at[o][j] <= 2;
            }
        }
        if (fits) {
            memset(f->start[o] + count, f->start[o][count - 1], 3);
            return true;
        }
    }
    return false;
}

// Channel o takes the closing table's buckets of channel o - 1 when they are the same (an RGB
// output's three curves usually are), so the rows keep one table where they would keep three.
static void share_last(csc_pair_form *f, int o)
{
    int p = o - 1;
    if (f->sign[o] != f->sign[p] || f->shift[o] != f->shift[p] || f->count[o] != f->count[p] || f->base[o] != f->base[p] ||
        memcmp(f->reach[o], f->reach[p], sizeof f->reach[o]) != 0 ||
        memcmp(f->start[o], f->start[p], (size_t)f->count[o]) != 0)
        return;
    lib_free(f->start[o]);
    f->start[o] = f->start[p];
}

// Channel o's packed buckets (see packed), shared with channel o - 1 where the buckets are; none
// (the vector rows look at reach) past PAIR_PACKED_MAX buckets or when memory is short.
constexpr i32 PAIR_PACKED_MAX = 1 << 16;

static void fill_packed(csc_pair_form *f, int o)
{
    if (o > 0 && f->start[o] == f->start[o - 1]) {
        f->packed[o] = f->packed[o - 1];
        return;
    }
    if (f->count[o] > PAIR_PACKED_MAX || !(f->packed[o] = (u32 *)lib_alloc(4 * (u32)f->count[o]))) return;
    const i64 width = (i64)1 << f->shift[o];
    for (i32 k = 0; k < f->count[o]; k++) {
        i64 a = f->base[o] + ((i64)k << f->shift[o]);
        u32 b = f->start[o][k];
        i64 t1 = std::clamp((i64)f->reach[o][b + 1] - a, (i64)0, width), t2 = std::clamp((i64)f->reach[o][b + 2] - a, (i64)0, width);
        f->packed[o][k] = b | (u32)t1 << 8 | (u32)t2 << 17;
    }
}

// The vector rows' kind of the steps between (see middle_kind), -1 also where a bucket's values
// would leave 32 bits.
static i32 vector_kind(const csc_pair_form *f)
{
    for (int o = 0; o < 3; o++)
        if (f->base[o] < INT_MIN || f->base[o] + ((i64)(f->count[o] - 1) << f->shift[o]) > INT_MAX) return -1;
    const csc_compiled_step *m = f->middle;
    if (!m) return 0;
    if (m->next != f->last || !is_matrix3(m)) return -1;
    return m->kernel == csc_matrix3_floor ? 1 : m->kernel == csc_matrix3_round ? 2 : m->kernel == csc_matrix3_offset_floor ? 3 : 4;
}

csc_pair_form *csc_pair_form_new(const csc_compiled_step *chain)
{
    const csc_compiled_step *m = chain, *t = m ? m->next : nullptr, *last = t ? t->next : nullptr;
    if (!last || !is_matrix3(m) || !per_channel(t)) return nullptr;
    while (last->next) last = last->next;
    if (!per_channel(last)) return nullptr;
    for (const csc_compiled_step *s = t->next; s != last; s = s->next)
        for (int k = 0; k < s->out_count; k++)
            if (s->out_ch[k] > 2) return nullptr;   // the steps between write channels 0..2 only
    for (int k = 0; k < last->in_count; k++)
        if (!monotonic(last, k)) return nullptr;
    csc_pair_form *f = (csc_pair_form *)lib_calloc(1, sizeof(csc_pair_form));
    if (!f) return nullptr;
    f->middle = t->next == last ? nullptr : t->next;
    f->last = last;
    bool ok = true;
    for (int o = 0; ok && o < 3; o++) {
        ok = fill_first(f, m, t, o) && fill_last(f, last, o);
        if (ok && o > 0) share_last(f, o);
    }
    if (!ok) {
        csc_pair_form_free(f);
        return nullptr;
    }
    for (int o = 0; o < 3; o++) fill_packed(f, o);
    for (int o = 2; o >= 0; o--)   // last first: a channel's start may be the one before's
        if (f->packed[o]) {
            if (o == 0 || f->start[o] != f->start[o - 1]) lib_free(f->start[o]);
            f->start[o] = nullptr;
        }
    f->middle_kind = vector_kind(f);
    return f;
}

namespace {
// One channel's fields, copied where the row loops keep them (the bytes they store could be any
// memory the form's own fields lie in, so the compiler would read those again after each).
struct lane {
    const i32 *first;
    u32 at, bt, amask;
    i32 sign, shift, count;
    i64 base;
    const u8 *start;
    const i32 *reach;
    const u32 *packed;

    // The table entry of a pixel's bytes (c0 | c1 << 8 | c2 << 16).
    i32 entry(u32 key) const { return first[((key >> at) & amask) << 8 | ((key >> bt) & 0xFF)]; }

    // The closing table's byte for working value x.
    u32 byte(i32 x) const
    {
        if (packed) {   // as the vector rows take them
            i64 y = std::clamp((i64)sign * x, base, base + ((i64)(count - 1) << shift)) - base;
            u32 e = packed[y >> shift], off = (u32)(y & (((i64)1 << shift) - 1));
            return (e & 0xFF) + (off >= (e >> 8 & 0x1FF)) + (off >= e >> 17);
        }
        i64 y = (i64)sign * x, k = (y - base) >> shift;
        const u8 *e = start + (k < 0 ? 0 : k >= count ? count - 1 : k);
        u32 b = e[0];
        if (e[1] != b) b += (y >= reach[b + 1]) + (y >= reach[b + 2]);   // few buckets hold a change
        return b;
    }
};
}  // namespace

#if defined(__x86_64__)
// The rows eight pixels at a time with AVX2, where the processor has it: every step as the plain
// rows take it, in 32-bit lanes.  The entries are gathered from the tables; the matrix between
// is its kernel's (csc_lanes_avx2.h); the closing byte clamps the value into the buckets' span
// instead of clamping the bucket (the same bucket, as the shift is a floor), so no lane leaves
// 32 bits.
#define PAIR_AVX2 CSC_LANES_AVX2

namespace {
struct vector_lane {
    __m256i amask, sign_flip, base, top, offset_mask;
    __m128i at, bt, shift;
    const int *first, *start, *reach, *packed;
};
}  // namespace

// The closing table's bytes of eight values (lane::byte).
PAIR_AVX2 static inline __m256i byte_lanes(const vector_lane &l, __m256i x)
{
    __m256i y = _mm256_sub_epi32(_mm256_xor_si256(x, l.sign_flip), l.sign_flip);   // sign * x
    __m256i k = _mm256_sub_epi32(_mm256_min_epi32(_mm256_max_epi32(y, l.base), l.top), l.base);
    if (l.packed) {
        // The byte, plus one for each of the next two bytes' first values the offset reaches.
        __m256i e = _mm256_i32gather_epi32(l.packed, _mm256_srl_epi32(k, l.shift), 4);
        __m256i off = _mm256_and_si256(k, l.offset_mask), t1 = _mm256_and_si256(_mm256_srli_epi32(e, 8), _mm256_set1_epi32(0x1FF));
        __m256i b = _mm256_add_epi32(_mm256_and_si256(e, _mm256_set1_epi32(0xFF)), _mm256_set1_epi32(2));
        b = _mm256_add_epi32(b, _mm256_cmpgt_epi32(t1, off));
        return _mm256_add_epi32(b, _mm256_cmpgt_epi32(_mm256_srli_epi32(e, 17), off));
    }
    k = _mm256_srl_epi32(k, l.shift);
    __m256i e = _mm256_i32gather_epi32(l.start, k, 1);   // the bucket's byte, then the next one's
    __m256i b = _mm256_and_si256(e, _mm256_set1_epi32(0xFF));
    __m256i changes = _mm256_cmpgt_epi32(_mm256_and_si256(_mm256_xor_si256(e, _mm256_srli_epi32(e, 8)), _mm256_set1_epi32(0xFF)),
                                         _mm256_setzero_si256());
    if (!_mm256_testz_si256(changes, changes)) {
        __m256i r1 = _mm256_i32gather_epi32(l.reach + 1, b, 4), r2 = _mm256_i32gather_epi32(l.reach + 2, b, 4);
        b = _mm256_sub_epi32(b, _mm256_andnot_si256(_mm256_cmpgt_epi32(r1, y), changes));
        b = _mm256_sub_epi32(b, _mm256_andnot_si256(_mm256_cmpgt_epi32(r2, y), changes));
    }
    return b;
}

// count 4-byte pixels from `in` to `out` (the same or apart; each read and written whole, the
// fourth byte of out's pixels kept), eight at a time: the pixels done, a multiple of 8 (the caller
// converts the rest).
template <int MK>
PAIR_AVX2 static i32 pair_rows_avx2(const csc_pair_form *f, i32 count, const u8 *in, u8 *out)
{
    vector_lane l[3];
    for (int o = 0; o < 3; o++) {
        l[o].amask = _mm256_set1_epi32(f->two[o] ? 0xFF : 0);
        l[o].sign_flip = _mm256_set1_epi32(f->sign[o] < 0 ? -1 : 0);
        l[o].base = _mm256_set1_epi32((i32)f->base[o]);
        l[o].top = _mm256_set1_epi32((i32)(f->base[o] + ((i64)(f->count[o] - 1) << f->shift[o])));
        l[o].at = _mm_cvtsi32_si128(f->at[o]);
        l[o].bt = _mm_cvtsi32_si128(f->bt[o]);
        l[o].shift = _mm_cvtsi32_si128(f->shift[o]);
        l[o].first = f->first[o];
        l[o].start = (const int *)f->start[o];
        l[o].reach = f->reach[o];
        l[o].packed = (const int *)f->packed[o];
        l[o].offset_mask = _mm256_set1_epi32((1 << f->shift[o]) - 1);
    }
    const f32 *coef = MK ? f->middle->u.mtx.coef : nullptr;
    const __m256i byte = _mm256_set1_epi32(0xFF);
    const i32 GROUP = 8;   // vectors whose values are formed before any of their bytes (more loads in flight)
    i32 n = 0;
    while (n + 8 <= count) {
        __m256i v[GROUP][3];
        i32 g = std::min(GROUP, (count - n) / 8);
        for (i32 j = 0; j < g; j++) {
            __m256i px = _mm256_loadu_si256((const __m256i *)(in + 32 * j));
            for (int o = 0; o < 3; o++) {
                __m256i a = _mm256_and_si256(_mm256_srl_epi32(px, l[o].at), l[o].amask);
                __m256i key = _mm256_or_si256(_mm256_slli_epi32(a, 8), _mm256_and_si256(_mm256_srl_epi32(px, l[o].bt), byte));
                v[j][o] = _mm256_i32gather_epi32(l[o].first, key, 4);
            }
            if (MK) csc_lanes::matrix3_kind<MK>(coef, v[j]);
        }
        for (i32 j = 0; j < g; j++) {
            __m256i r = _mm256_and_si256(_mm256_loadu_si256((const __m256i *)(out + 32 * j)), _mm256_set1_epi32((i32)0xFF000000u));
            for (int o = 0; o < 3; o++) r = _mm256_or_si256(r, _mm256_slli_epi32(byte_lanes(l[o], v[j][o]), 8 * o));
            _mm256_storeu_si256((__m256i *)(out + 32 * j), r);
        }
        n += 8 * g, in += 32 * g, out += 32 * g;
    }
    return n;
}

// The same rows sixteen pixels at a time with AVX-512, where the processor has it: every
// operation of the AVX2 rows on sixteen lanes, the matrix between with the same f32 products and
// sums in the same order.
CSC_AVX512_BEGIN

namespace {
struct vector_lane16 {
    __m512i amask, sign_flip, base, top, offset_mask;
    __m128i at, bt, shift;
    const int *first, *start, *reach, *packed;
};
}  // namespace

// The closing table's bytes of sixteen values (byte_lanes).
static inline __m512i byte_lanes16(const vector_lane16 &l, __m512i x)
{
    const __m512i one = _mm512_set1_epi32(1), low = _mm512_set1_epi32(0xFF);
    __m512i y = _mm512_sub_epi32(_mm512_xor_si512(x, l.sign_flip), l.sign_flip);   // sign * x
    __m512i k = _mm512_sub_epi32(_mm512_min_epi32(_mm512_max_epi32(y, l.base), l.top), l.base);
    if (l.packed) {
        __m512i e = _mm512_i32gather_epi32(_mm512_srl_epi32(k, l.shift), l.packed, 4);
        __m512i off = _mm512_and_si512(k, l.offset_mask), t1 = _mm512_and_si512(_mm512_srli_epi32(e, 8), _mm512_set1_epi32(0x1FF));
        __m512i b = _mm512_and_si512(e, low);
        b = _mm512_mask_add_epi32(b, _mm512_cmpge_epi32_mask(off, t1), b, one);
        return _mm512_mask_add_epi32(b, _mm512_cmpge_epi32_mask(off, _mm512_srli_epi32(e, 17)), b, one);
    }
    k = _mm512_srl_epi32(k, l.shift);
    __m512i e = _mm512_i32gather_epi32(k, l.start, 1);   // the bucket's byte, then the next one's
    __m512i b = _mm512_and_si512(e, low);
    __mmask16 changes = _mm512_test_epi32_mask(_mm512_xor_si512(e, _mm512_srli_epi32(e, 8)), low);
    if (changes) {
        __m512i r1 = _mm512_mask_i32gather_epi32(b, changes, b, l.reach + 1, 4), r2 = _mm512_mask_i32gather_epi32(b, changes, b, l.reach + 2, 4);
        b = _mm512_mask_add_epi32(b, _mm512_mask_cmple_epi32_mask(changes, r1, y), b, one);
        b = _mm512_mask_add_epi32(b, _mm512_mask_cmple_epi32_mask(changes, r2, y), b, one);
    }
    return b;
}

// csc_lanes::matrix3_kind on sixteen lanes.
template <int MK>
static inline void matrix3_16(const f32 *c, __m512i *v)
{
    const int k = MK >= 3 ? 4 : 3;
    const __m512 hi = _mm512_set1_ps((f32)csc_lanes::LIMIT), lo = _mm512_set1_ps(-(f32)csc_lanes::LIMIT);
    __m512 x0 = _mm512_cvtepi32_ps(v[0]), x1 = _mm512_cvtepi32_ps(v[1]), x2 = _mm512_cvtepi32_ps(v[2]);
    for (int o = 0; o < 3; o++) {
        const f32 *row = c + o * k;
        __m512 sum = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(row[0]), x0), _mm512_mul_ps(_mm512_set1_ps(row[1]), x1)),
                                   _mm512_mul_ps(_mm512_set1_ps(row[2]), x2));
        if (MK >= 3) sum = _mm512_add_ps(sum, _mm512_set1_ps(row[3] * (f32)(1 << CSC_FRAC)));
        sum = _mm512_max_ps(_mm512_min_ps(sum, hi), lo);
        if (MK == 2 || MK == 4)
            v[o] = _mm512_cvt_roundps_epi32(sum, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        else
            v[o] = _mm512_cvt_roundps_epi32(sum, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    }
}

static vector_lane16 lane16(const csc_pair_form *f, int o)
{
    vector_lane16 l;
    l.amask = _mm512_set1_epi32(f->two[o] ? 0xFF : 0);
    l.sign_flip = _mm512_set1_epi32(f->sign[o] < 0 ? -1 : 0);
    l.base = _mm512_set1_epi32((i32)f->base[o]);
    l.top = _mm512_set1_epi32((i32)(f->base[o] + ((i64)(f->count[o] - 1) << f->shift[o])));
    l.at = _mm_cvtsi32_si128(f->at[o]);
    l.bt = _mm_cvtsi32_si128(f->bt[o]);
    l.shift = _mm_cvtsi32_si128(f->shift[o]);
    l.first = f->first[o];
    l.start = (const int *)f->start[o];
    l.reach = f->reach[o];
    l.packed = (const int *)f->packed[o];
    l.offset_mask = _mm512_set1_epi32((1 << f->shift[o]) - 1);
    return l;
}

// pair_rows_avx2 sixteen pixels at a time: the pixels done, a multiple of 16.
template <int MK>
static i32 pair_rows_avx512(const csc_pair_form *f, i32 count, const u8 *in, u8 *out)
{
    const vector_lane16 l[3] = {lane16(f, 0), lane16(f, 1), lane16(f, 2)};
    const f32 *coef = MK ? f->middle->u.mtx.coef : nullptr;
    const __m512i byte = _mm512_set1_epi32(0xFF);
    const i32 GROUP = 2;   // vectors whose values are formed before any of their bytes
    i32 n = 0;
    while (n + 16 <= count) {
        __m512i v[GROUP][3];
        i32 g = (count - n) / 16 < GROUP ? (count - n) / 16 : GROUP;
        for (i32 j = 0; j < g; j++) {
            __m512i px = _mm512_loadu_si512((const void *)(in + 64 * j));
            for (int o = 0; o < 3; o++) {
                __m512i a = _mm512_and_si512(_mm512_srl_epi32(px, l[o].at), l[o].amask);
                __m512i key = _mm512_or_si512(_mm512_slli_epi32(a, 8), _mm512_and_si512(_mm512_srl_epi32(px, l[o].bt), byte));
                v[j][o] = _mm512_i32gather_epi32(key, l[o].first, 4);
            }
            if (MK) matrix3_16<MK>(coef, v[j]);
        }
        for (i32 j = 0; j < g; j++) {
            __m512i r = _mm512_and_si512(_mm512_loadu_si512((const void *)(out + 64 * j)), _mm512_set1_epi32((i32)0xFF000000u));
            for (int o = 0; o < 3; o++) r = _mm512_or_si512(r, _mm512_slli_epi32(byte_lanes16(l[o], v[j][o]), 8 * o));
            _mm512_storeu_si512((void *)(out + 64 * j), r);
        }
        n += 16 * g, in += 64 * g, out += 64 * g;
    }
    return n;
}

// byte_lanes16 against byte_lanes over every value from..to of channel o (a multiple of 16
// values); the first that differs in *bad.
static int bytes16_agree(const csc_pair_form *f, int o, const vector_lane &l8, i64 from, i64 to, i64 *bad)
{
    const vector_lane16 l = lane16(f, o);
    alignas(64) i32 got[16], want[16];
    for (i64 y = from; y <= to; y += 16) {
        __m512i x = _mm512_mullo_epi32(_mm512_add_epi32(_mm512_set1_epi32((i32)y), _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)),
                                       _mm512_set1_epi32(f->sign[o]));
        _mm512_store_si512((void *)got, byte_lanes16(l, x));
        _mm256_store_si256((__m256i *)want, byte_lanes(l8, _mm512_castsi512_si256(x)));
        _mm256_store_si256((__m256i *)(want + 8), byte_lanes(l8, _mm512_extracti64x4_epi64(x, 1)));
        for (int j = 0; j < 16; j++)
            if (got[j] != want[j]) return *bad = y + j, 0;
    }
    return 1;
}

CSC_AVX512_END

// Every value the closing step's buckets span, and a bucket past each end, eight at a time
// through byte_lanes (and the plain rows' lane) against the byte the step gives: the step's
// first values of each byte are checked against it (one value either side), and between them
// every value has the byte of the last first value it reaches.  The first value that differs in
// *bad.  A channel that shares the one before's buckets is that one's.
PAIR_AVX2 static int vector_bytes_agree(const csc_pair_form *f, i64 *bad)
{
    for (int o = 0; o < 3; o++) {
        if (o > 0 && (f->packed[o] ? f->packed[o] == f->packed[o - 1] : f->start[o] == f->start[o - 1])) continue;
        const i32 *reach = f->reach[o];
        const i64 sign = f->sign[o];
        for (int b = 1; b < 256; b++)
            if (reach[b] != INT_MIN && reach[b] != INT_MAX &&
                (last_byte(f->last, o, sign * reach[b]) < b || last_byte(f->last, o, sign * (reach[b] - 1)) >= b))
                return *bad = reach[b], 0;
        vector_lane l{};
        l.sign_flip = _mm256_set1_epi32(sign < 0 ? -1 : 0);
        l.base = _mm256_set1_epi32((i32)f->base[o]);
        l.top = _mm256_set1_epi32((i32)(f->base[o] + ((i64)(f->count[o] - 1) << f->shift[o])));
        l.shift = _mm_cvtsi32_si128(f->shift[o]);
        l.start = (const int *)f->start[o];
        l.reach = reach;
        l.packed = (const int *)f->packed[o];
        l.offset_mask = _mm256_set1_epi32((1 << f->shift[o]) - 1);
        i64 width = (i64)1 << f->shift[o], from = f->base[o] - width, to = f->base[o] + (i64)(f->count[o] + 1) * width;
        from = std::max(from, -PAIR_VALUE_LIMIT), to = std::min(to, PAIR_VALUE_LIMIT);
        i32 want = 0;
        alignas(32) i32 got[8];
        const lane plain{f->first[o], 0, 0, 0, f->sign[o], f->shift[o], f->count[o], f->base[o], f->start[o], reach, f->packed[o]};
        for (i64 y = from; y <= to; y += 8) {
            __m256i x = _mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32((i32)y), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)),
                                           _mm256_set1_epi32((i32)sign));
            _mm256_store_si256((__m256i *)got, byte_lanes(l, x));
            for (int j = 0; j < 8; j++) {
                i32 before = want;
                while (want < 255 && reach[want + 1] <= y + j) want++;
                if (got[j] != want) return *bad = y + j, 0;
                // The plain rows at every change of byte (and the value before it), and at every
                // fourth value between.
                if ((want != before || (y + j) % 4 == 0) && (i32)plain.byte((i32)(sign * (y + j))) != want)
                    return *bad = y + j, 0;
                if (want != before && (i32)plain.byte((i32)(sign * (y + j - 1))) != before) return *bad = y + j - 1, 0;
            }
        }
        static const int avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
        if (avx512 && !bytes16_agree(f, o, l, from, to, bad)) return 0;
    }
    return 1;
}

int csc_pair_form_vector_check(const csc_pair_form *f, i64 *bad)
{
    static const int avx2 = __builtin_cpu_supports("avx2");
    *bad = 0;
    return !avx2 || vector_bytes_agree(f, bad);
}

template <int MK>
static i32 pair_rows_kind(const csc_pair_form *f, i32 count, const u8 *in, u8 *out)
{
    static const int avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    i32 done = avx512 && csc_wide_kernels >= 2 ? pair_rows_avx512<MK>(f, count, in, out) : 0;
    return done + pair_rows_avx2<MK>(f, count - done, in + 4 * done, out + 4 * done);
}

// The pixels the vector rows converted in place (none where the processor, the steps between or
// the switch of wide kernels rule them out): sixteen at a time with AVX-512, the rest eight at a
// time with AVX2.
static i32 pair_rows_wide(const csc_pair_form *f, i32 count, const u8 *in, u8 *out)
{
    static const int avx2 = __builtin_cpu_supports("avx2");
    if (!avx2 || csc_wide_kernels < 1) return 0;
    switch (f->middle_kind) {
    case 0: return pair_rows_kind<0>(f, count, in, out);
    case 1: return pair_rows_kind<1>(f, count, in, out);
    case 2: return pair_rows_kind<2>(f, count, in, out);
    case 3: return pair_rows_kind<3>(f, count, in, out);
    case 4: return pair_rows_kind<4>(f, count, in, out);
    default: return 0;
    }
}
#else
static i32 pair_rows_wide(const csc_pair_form *, i32, const u8 *, u8 *) { return 0; }
int csc_pair_form_vector_check(const csc_pair_form *, i64 *bad) { return *bad = 0, 1; }
#endif

// Pixels 0..count-1 (inputs p0..p2, `is` bytes apart; outputs q[0..2], `os` apart, moved on) in
// rounds: a pixel equal to the one before shares its entry, the entries go through the steps
// between together, CSC_BATCH at a time.  4-byte pixels (in place, or to rows apart) go eight at
// a time through the vector rows where they apply, all but the last (whose fourth byte may lie
// past the row).
void csc_pair_form_rows(const csc_pair_form *f, i32 count, const u8 *p0, const u8 *p1, const u8 *p2, i32 is,
                        u8 **q, i32 os)
{
    if (is == 4 && os == 4 && p1 == p0 + 1 && p2 == p0 + 2 && q[1] == q[0] + 1 && q[2] == q[0] + 2 && count > 8 &&
        csc_rows_apart_or_same(p0, q[0], 4 * (size_t)count)) {
        i32 done = pair_rows_wide(f, count - 1, p0, q[0]);
        p0 += 4 * done, p1 += 4 * done, p2 += 4 * done;
        for (int o = 0; o < 3; o++) q[o] += 4 * done;
        count -= done;
    }
    const i32 ROUND = 1024;
    lane l[3];
    for (int o = 0; o < 3; o++)
        l[o] = lane{f->first[o], (u32)f->at[o], (u32)f->bt[o], f->two[o] ? 0xFFu : 0u, f->sign[o], f->shift[o],
                    f->count[o], f->base[o], f->start[o], f->reach[o], f->packed[o]};
    const csc_compiled_step *middle = f->middle, *last_step = f->last;
    u8 *q0 = q[0], *q1 = q[1], *q2 = q[2];
    alignas(16) i32 v[CSC_CHANNELS][CSC_BATCH];
    memset(v[3], 0, sizeof(v[0]) * (CSC_CHANNELS - 3));   // as after the chain's first two steps; the steps between keep them
    u8 entry[ROUND];
    u32 got[CSC_BATCH];
    while (count > 0) {
        i32 m = 0, nb = 0, limit = count < ROUND ? count : ROUND;
        u32 last = 0;   // no pixel has key 0
        for (; m < limit; m++, p0 += is, p1 += is, p2 += is) {
            u32 key = ((u32)*p2 << 16 | (u32)*p1 << 8 | *p0) | 1u << 24;
            if (key != last) {
                if (nb == CSC_BATCH) break;
                v[0][nb] = l[0].entry(key), v[1][nb] = l[1].entry(key), v[2][nb] = l[2].entry(key);
                nb++;
                last = key;
            }
            entry[m] = (u8)(nb - 1);
        }
        if (middle) {
            i32 padded = (nb + 7) & ~7;   // whole vectors of csc_step_batch's lanes
            for (i32 j = nb; j < padded; j++)
                for (int o = 0; o < 3; o++) v[o][j] = v[o][0];
            for (const csc_compiled_step *s = middle; s != last_step; s = s->next) csc_step_batch(s, v, padded);
        }
        for (i32 j = 0; j < nb; j++) got[j] = l[0].byte(v[0][j]) | l[1].byte(v[1][j]) << 8 | l[2].byte(v[2][j]) << 16;
        for (i32 i = 0; i < m; i++, q0 += os, q1 += os, q2 += os) {
            u32 g = got[entry[i]];
            *q0 = (u8)g, *q1 = (u8)(g >> 8), *q2 = (u8)(g >> 16);
        }
        count -= m;
    }
    q[0] = q0, q[1] = q1, q[2] = q2;
}
