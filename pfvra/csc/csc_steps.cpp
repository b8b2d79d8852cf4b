// Matrix runs and table runs of the compiler, the steps they emit (kinds 2 and 1) and the kernels
// of those steps.
//
// A matrix run holds one matrix stage and emits it re-expressed on 12-bit codes.  A table run
// samples per-channel curves and 1-D tables into integer tables indexed by the working value
// shifted down to the channel's precision; later per-channel stages are applied to the entries.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pfvra/csc/csc_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

// Working values are kept well inside i32: eight times the range either way is far more than any
// chain reaches, and sums of such values cannot overflow.
constexpr i32 VALUE_LIMIT = 1 << 30;
static inline i32 saturate(f32 v) { return v < -(f32)VALUE_LIMIT ? -VALUE_LIMIT : v > (f32)VALUE_LIMIT ? VALUE_LIMIT : (i32)v; }
static inline i32 clamp_range(i32 v) { return v < 0 ? 0 : v > CSC_ONE ? CSC_ONE : v; }

// ---- Matrix kernels ----
// The coefficients work on values of any scale; a row's offset is kept on the 12-bit scale and
// taken to the working values' scale here.  Wrapping keeps the 12-bit value modulo 4096 with the
// fraction bits cleared: floor(s + 8) & 0xFF0, s the sum on the 12-bit scale.

template <bool ROUND>
static i32 matrix_result(const csc_compiled_step *s, f32 sum)
{
    if (s->u.mtx.wrap) {
        f32 twelve = sum * (1.0f / (1 << CSC_FRAC));
        if (twelve > 1e6f) twelve = 1e6f;
        if (!(twelve > -1e6f)) twelve = -1e6f;
        return ((i32)std::floor(twelve + 8) & 0xFF0) << CSC_FRAC;
    }
    if (!(sum > -(f32)VALUE_LIMIT)) sum = -(f32)VALUE_LIMIT;
    if (sum > (f32)VALUE_LIMIT) sum = (f32)VALUE_LIMIT;
    i32 r = ROUND ? (i32)lrintf(sum) : (i32)std::floor(sum);
    return s->clamp ? clamp_range(r) : r;
}

template <bool ROUND>
static void matrix_general(const csc_compiled_step *s, i32 *v)
{
    int nin = s->in_count, cols = nin + (s->u.mtx.offset ? 1 : 0);
    i32 out[CSC_CHANNELS];
    for (int o = 0; o < s->out_count; o++) {
        const f32 *row = s->u.mtx.coef + o * cols;
        f32 sum = s->u.mtx.offset ? row[nin] * (f32)(1 << CSC_FRAC) : 0;
        for (int i = 0; i < nin; i++) sum += row[i] * (f32)v[s->in_ch[i]];
        out[o] = matrix_result<ROUND>(s, sum);
    }
    for (int o = 0; o < s->out_count; o++) v[s->out_ch[o]] = out[o];
}

// The row converter's direct path forms the same sums in the same order: ((p0 + p1) + p2) plus
// the offset on the working scale.
template <bool ROUND, bool OFFSET>
static void matrix3(const csc_compiled_step *s, i32 *v)
{
    const f32 *c = s->u.mtx.coef;
    const int k = OFFSET ? 4 : 3;
    f32 x0 = (f32)v[0], x1 = (f32)v[1], x2 = (f32)v[2];
    f32 r[3];
    for (int o = 0; o < 3; o++) {
        const f32 *row = c + o * k;
        r[o] = row[0] * x0 + row[1] * x1 + row[2] * x2 + (OFFSET ? row[3] * (f32)(1 << CSC_FRAC) : 0.0f);
        if (r[o] > (f32)VALUE_LIMIT) r[o] = (f32)VALUE_LIMIT;
        if (r[o] < -(f32)VALUE_LIMIT) r[o] = -(f32)VALUE_LIMIT;
    }
    for (int o = 0; o < 3; o++) v[o] = ROUND ? (i32)lrintf(r[o]) : (i32)std::floor(r[o]);
}

// ---- Table kernels ----
// Entry k stands for the input (k << shift) - base on the 12-bit scale; a value between two
// entries is interpolated between them, a value beyond the first or the last takes that entry.
// Inside a fine zone the 256 values of each entry's interval are interpolated instead.

static inline i32 lerp(i32 a, i32 b, i32 f, int bits)
{
    return a + (i32)(((i64)(b - a) * f + (bits ? (i64)1 << (bits - 1) : 0)) >> bits);
}

template <int SHIFT, bool LIMIT>
static inline i32 table_value(const csc_compiled_step *s, int i, i32 x)
{
    const int bits = SHIFT + CSC_FRAC;
    i32 pos = x + (s->u.table.base[i] << CSC_FRAC);
    i32 k = pos >> bits, f = pos & ((1 << bits) - 1);
    const i32 *t = s->u.table.table[i];
    if (LIMIT) {
        i32 last = s->u.table.entries[i] - 1;
        if (k < 0) return t[0];
        if (k >= last) return t[last];
    }
    i32 z = k - s->u.table.zone_first[i];
    if ((u32)z < (u32)s->u.table.zone_count[i]) {
        const i32 *fine = s->u.table.zone[i] + ((z << 8) | (f >> SHIFT));
        return lerp(fine[0], fine[1], f & ((1 << SHIFT) - 1), SHIFT);
    }
    return lerp(t[k], t[k + 1], f, bits);
}

static void table_general(const csc_compiled_step *s, i32 *v)
{
    i32 out[CSC_CHANNELS];
    for (int i = 0; i < s->in_count; i++) {
        i32 x = v[s->in_ch[i]];
        switch (s->u.table.shift) {
        case 0: out[i] = table_value<0, true>(s, i, x); break;
        case 1: out[i] = table_value<1, true>(s, i, x); break;
        case 2: out[i] = table_value<2, true>(s, i, x); break;
        case 3: out[i] = table_value<3, true>(s, i, x); break;
        default: out[i] = table_value<4, true>(s, i, x); break;
        }
    }
    for (int i = 0; i < s->in_count; i++) v[s->out_ch[i]] = out[i];
}

template <int SHIFT, bool LIMIT>
static void table3(const csc_compiled_step *s, i32 *v)
{
    for (int i = 0; i < 3; i++) v[i] = table_value<SHIFT, LIMIT>(s, i, v[i]);
}

void csc_matrix_kernel_floor(const csc_compiled_step *s, i32 *v) { matrix_general<false>(s, v); }
void csc_matrix_kernel_round(const csc_compiled_step *s, i32 *v) { matrix_general<true>(s, v); }
void csc_matrix3_floor(const csc_compiled_step *s, i32 *v) { matrix3<false, false>(s, v); }
void csc_matrix3_round(const csc_compiled_step *s, i32 *v) { matrix3<true, false>(s, v); }
void csc_matrix3_offset_floor(const csc_compiled_step *s, i32 *v) { matrix3<false, true>(s, v); }
void csc_matrix3_offset_round(const csc_compiled_step *s, i32 *v) { matrix3<true, true>(s, v); }
void csc_table_kernel(const csc_compiled_step *s, i32 *v) { table_general(s, v); }
void csc_table3_kernel_shift4(const csc_compiled_step *s, i32 *v) { table3<4, true>(s, v); }
void csc_table3_kernel_shift4_in_range(const csc_compiled_step *s, i32 *v) { table3<4, false>(s, v); }
void csc_table3_kernel_shift1(const csc_compiled_step *s, i32 *v) { table3<1, true>(s, v); }
void csc_table3_kernel_shift0(const csc_compiled_step *s, i32 *v) { table3<0, true>(s, v); }

// ---- Batches ----

#if defined(__SSE2__)
// matrix3 on four sets at once: the same products summed in the same order, limited, then
// rounded to nearest (the current rounding mode, as lrintf) or down.
template <bool ROUND, bool OFFSET>
static void matrix3_batch(const csc_compiled_step *s, i32 (*v)[CSC_BATCH], int n)
{
    const f32 *c = s->u.mtx.coef;
    const int k = OFFSET ? 4 : 3;
    const __m128 hi = _mm_set1_ps((f32)VALUE_LIMIT), lo = _mm_set1_ps(-(f32)VALUE_LIMIT);
    for (int j = 0; j < n; j += 4) {
        __m128 x0 = _mm_cvtepi32_ps(_mm_loadu_si128((const __m128i *)&v[0][j]));
        __m128 x1 = _mm_cvtepi32_ps(_mm_loadu_si128((const __m128i *)&v[1][j]));
        __m128 x2 = _mm_cvtepi32_ps(_mm_loadu_si128((const __m128i *)&v[2][j]));
        __m128i r[3];
        for (int o = 0; o < 3; o++) {
            const f32 *row = c + o * k;
            __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(row[0]), x0), _mm_mul_ps(_mm_set1_ps(row[1]), x1)),
                                    _mm_mul_ps(_mm_set1_ps(row[2]), x2));
            sum = _mm_add_ps(sum, _mm_set1_ps(OFFSET ? row[3] * (f32)(1 << CSC_FRAC) : 0.0f));
            sum = _mm_max_ps(_mm_min_ps(sum, hi), lo);
            if (ROUND) {
                r[o] = _mm_cvtps_epi32(sum);
            } else {
                __m128i t = _mm_cvttps_epi32(sum);
                r[o] = _mm_add_epi32(t, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(t), sum)));
            }
        }
        for (int o = 0; o < 3; o++) _mm_storeu_si128((__m128i *)&v[o][j], r[o]);
    }
}
#endif

template <int SHIFT, bool LIMIT>
static void table3_batch(const csc_compiled_step *s, i32 (*v)[CSC_BATCH], int n)
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < n; j++) v[i][j] = table_value<SHIFT, LIMIT>(s, i, v[i][j]);
}

template <int SHIFT>
static void table_general_batch(const csc_compiled_step *s, i32 (*v)[CSC_BATCH], int n)
{
    i32 out[CSC_CHANNELS][CSC_BATCH];
    for (int i = 0; i < s->in_count; i++)
        for (int j = 0; j < n; j++) out[i][j] = table_value<SHIFT, true>(s, i, v[s->in_ch[i]][j]);
    for (int i = 0; i < s->in_count; i++) memcpy(v[s->out_ch[i]], out[i], sizeof(i32) * (size_t)n);
}

void csc_step_batch(const csc_compiled_step *s, i32 (*v)[CSC_BATCH], int n)
{
    if ((n & 7) == 0 && csc_step_lanes(s, v, n)) return;
    csc_kernel k = s->kernel;
#if defined(__SSE2__)
    if (k == csc_matrix3_floor) return matrix3_batch<false, false>(s, v, n);
    if (k == csc_matrix3_round) return matrix3_batch<true, false>(s, v, n);
    if (k == csc_matrix3_offset_floor) return matrix3_batch<false, true>(s, v, n);
    if (k == csc_matrix3_offset_round) return matrix3_batch<true, true>(s, v, n);
#endif
    if (k == csc_table3_kernel_shift0) return table3_batch<0, true>(s, v, n);
    if (k == csc_table3_kernel_shift1) return table3_batch<1, true>(s, v, n);
    if (k == csc_table3_kernel_shift4) return table3_batch<4, true>(s, v, n);
    if (k == csc_table3_kernel_shift4_in_range) return table3_batch<4, false>(s, v, n);
    if (k == csc_table_kernel) {
        switch (s->u.table.shift) {
        case 0: return table_general_batch<0>(s, v, n);
        case 1: return table_general_batch<1>(s, v, n);
        case 2: return table_general_batch<2>(s, v, n);
        case 3: return table_general_batch<3>(s, v, n);
        default: return table_general_batch<4>(s, v, n);
        }
    }
    for (int j = 0; j < n; j++) {
        i32 w[CSC_CHANNELS];
        for (int c = 0; c < CSC_CHANNELS; c++) w[c] = v[c][j];
        k(s, w);
        for (int c = 0; c < CSC_CHANNELS; c++) v[c][j] = w[c];
    }
}

// ---- Matrix run ----

static struct {
    const csc_stage *stage;
    csc_bound in[CSC_CHANNELS], out[CSC_CHANNELS];
    i32 active;
} g_mrun;

int csc_matrix_run_start(const csc_stage *s)
{
    g_mrun.stage = s;
    for (int i = 0; i < s->in_count; i++)
        g_mrun.in[i] = csc_cc_enc(csc_cc.enc_at[s->in_ch[i]], s->in_ch[i]);
    for (int o = 0; o < s->out_count; o++) g_mrun.out[o] = csc_cc_enc(csc_cc.boundary + 1, s->out_ch[o]);
    g_mrun.active = 1;
    return 1;
}

int csc_matrix_run_flush(int clamp, int round, int wrap)
{
    if (!g_mrun.active) return 1;
    g_mrun.active = 0;
    const csc_stage *s = g_mrun.stage;
    int nin = s->in_count, nout = s->out_count, cols = nin + (s->u.mtx.offset ? 1 : 0);
    f64 m[CSC_CHANNELS][CSC_CHANNELS], off[CSC_CHANNELS];
    int live[CSC_CHANNELS], nlive = 0, used[CSC_CHANNELS] = {0}, nused = 0, use_off = 0;
    for (int o = 0; o < nout; o++) {
        f64 c = g_mrun.out[o].min, span = (f64)g_mrun.out[o].max - c;
        const f32 *row = s->u.mtx.coef + o * cols;
        f64 sum = (s->u.mtx.offset ? row[nin] : 0) - c, dev = 0;
        for (int j = 0; j < nin; j++) {
            m[o][j] = row[j] * ((f64)g_mrun.in[j].max - g_mrun.in[j].min) / span;
            sum += row[j] * (f64)g_mrun.in[j].min;
            dev += std::fabs((s->out_ch[o] == s->in_ch[j] ? 1.0 : 0.0) - m[o][j]);
        }
        off[o] = 4080 * sum / span;
        if (wrap || s->clamp || dev + std::fabs(off[o]) > 1.0 / 4080) live[nlive++] = o;
    }
    // A dropped row leaves its code unchanged, which is then read over this boundary's range.
    for (int o = 0; o < nout; o++) csc_cc.enc_at[s->out_ch[o]] = csc_cc.boundary;
    if (nlive == 0) return 1;
    f64 tiny = (1.0 / 4080) / nout;
    for (int j = 0; j < nin; j++)
        for (int k = 0; k < nlive; k++)
            if (std::fabs(m[live[k]][j]) > tiny) used[j] = 1;
    for (int k = 0; k < nlive; k++)
        if (std::fabs(off[live[k]]) > tiny) use_off = 1;
    csc_compiled_step *st = csc_step_new(2);
    if (!st) return 0;
    int ucols[CSC_CHANNELS];
    for (int j = 0; j < nin; j++)
        if (used[j]) {
            ucols[nused] = j;
            st->in_ch[nused++] = s->in_ch[j];
        }
    st->in_count = nused;
    st->out_count = nlive;
    st->clamp = clamp;
    st->u.mtx.offset = use_off;
    st->u.mtx.wrap = wrap;
    int rc = nused + use_off;
    st->u.mtx.coef = (f32 *)lib_alloc((u32)(nlive * rc + 1) * sizeof(f32));
    if (!st->u.mtx.coef) {
        csc_step_free(st);
        return err_no_memory(), 0;
    }
    for (int k = 0; k < nlive; k++) {
        st->out_ch[k] = s->out_ch[live[k]];
        for (int j = 0; j < nused; j++) st->u.mtx.coef[k * rc + j] = (f32)m[live[k]][ucols[j]];
        if (use_off) st->u.mtx.coef[k * rc + nused] = (f32)off[live[k]];
    }
    bool three = nused == 3 && nlive == 3 && !clamp && !wrap;
    for (int i = 0; three && i < 3; i++) three = st->in_ch[i] == i && st->out_ch[i] == i;
    if (three)
        st->kernel = use_off ? (round ? csc_matrix3_offset_round : csc_matrix3_offset_floor)
                             : (round ? csc_matrix3_round : csc_matrix3_floor);
    else
        st->kernel = round ? csc_matrix_kernel_round : csc_matrix_kernel_floor;
    return csc_cc_emit(st);
}

// ---- Table run ----

#define RUN_STAGES 64

struct zone_plan {
    i32 first, count;
};

struct table_rec {
    i32 in_ch, out_ch;
    csc_bound in;        // range the input codes are encoded over
    csc_bound out;       // range the entries are encoded over
    i32 k0;              // first code the table covers
    i32 entries;
    i32 oor;
    f32 *t;              // entries on the 12-bit scale
    zone_plan zone;      // fine zone, planned when the run is flushed
    // The record's curve as stages: each stage applied in order, at this record's position in it.
    const csc_stage *stage[RUN_STAGES];
    i32 pos[RUN_STAGES];
    i32 nstages;
};

static struct {
    i32 active;
    i32 count;
    table_rec rec[CSC_CHANNELS];
    i32 prec, shift, scale;
    i32 in_range;
    i32 start;
    const csc_stage *stages[RUN_STAGES];
    i32 nstages;
    i32 channels[CSC_CHANNELS], nch;
} g_trun;

// The record's curve at input value x, encoded over its output range (12-bit scale).
static f64 rec_eval(const table_rec *r, f64 x)
{
    f32 y = (f32)x;
    for (int j = 0; j < r->nstages; j++) y = csc_stage_channel(r->stage[j], r->pos[j], y);
    f64 span = (f64)r->out.max - r->out.min;
    return ((f64)y - r->out.min) / span * 4080;
}

static f32 encode(f64 y, const csc_bound &r)
{
    f64 span = (f64)r.max - r.min;
    f64 e = (y - r.min) / span * 4080;
    return (f32)(e < -32767 ? -32767 : e > 32767 ? 32767 : e);
}

// Samples stage channel i into a new record over the channel's current encoding.
static int rec_sample(table_rec *r, const csc_stage *s, int i)
{
    int ch = s->in_ch[i], n = csc_cc.boundary;
    csc_bound in = csc_cc_enc(csc_cc.enc_at[ch], ch);
    f64 a = in.min, b = in.max, span = b - a;
    int scale = g_trun.scale, k0 = 0, k1 = scale;
    r->oor = 0;
    if (!csc_cc.bounded[ch]) g_trun.in_range = 0;
    if (s->kind == CSC_FUNC) {
        const csc_bound &an = csc_cc.analysed[n * CSC_CHANNELS + ch];
        k0 = (int)std::lround((an.min - a) / span * scale);
        k1 = (int)std::lround((an.max - a) / span * scale);
        k0 = k0 < -8 * scale ? -8 * scale : k0 > 8 * scale ? 8 * scale : k0;
        k1 = k1 < k0 ? k0 : k1 > 8 * scale ? 8 * scale : k1;
        r->oor = std::fabs(a - an.min) > std::fabs(span) / 2550 || std::fabs(b - an.max) > std::fabs(span) / 2550;
    }
    r->in_ch = ch;
    r->out_ch = s->out_ch[i];
    r->in = in;
    r->out = csc_cc_enc(n + 1, r->out_ch);
    r->stage[0] = s;
    r->pos[0] = i;
    r->nstages = 1;
    r->k0 = k0;
    r->entries = k1 - k0 + 1;
    r->t = (f32 *)lib_alloc((u32)r->entries * sizeof(f32));
    if (!r->t) return err_no_memory(), 0;
    for (int k = k0; k <= k1; k++)
        r->t[k - k0] = encode(csc_stage_channel(s, i, (f32)(a + (f64)k / scale * span)), r->out);
    return 1;
}

static void trun_free(void)
{
    for (int i = 0; i < g_trun.count; i++) lib_free(g_trun.rec[i].t);
    g_trun.count = 0;
    g_trun.active = 0;
    g_trun.nstages = 0;
    g_trun.nch = 0;
}

static void note_stage(const csc_stage *s)
{
    g_trun.stages[g_trun.nstages++] = s;
    for (int i = 0; i < s->in_count; i++) {
        int seen = 0;
        for (int k = 0; k < g_trun.nch; k++) seen |= g_trun.channels[k] == s->in_ch[i];
        if (!seen) g_trun.channels[g_trun.nch++] = s->in_ch[i];
    }
}

int csc_table_run_start(const csc_stage *s, int in_range)
{
    int p = 8;
    for (int i = 0; i < s->in_count; i++) p = std::max(p, csc_cc.prec[s->in_ch[i]]);
    if (p > 12) p = 12;
    g_trun.prec = p;
    g_trun.shift = 12 - p;
    g_trun.scale = 255 << (p - 8);
    g_trun.in_range = in_range;
    g_trun.start = csc_cc.boundary;
    g_trun.active = 1;
    g_trun.count = 0;
    g_trun.nstages = 0;
    g_trun.nch = 0;
    note_stage(s);
    for (int i = 0; i < s->in_count; i++) {
        if (!rec_sample(&g_trun.rec[g_trun.count], s, i)) {
            trun_free();
            return 0;
        }
        g_trun.count++;
    }
    return 1;
}

int csc_table_run_extend(const csc_stage *s)
{
    bool moved = g_trun.nstages >= RUN_STAGES;
    for (int k = 0; k < g_trun.count; k++) moved |= g_trun.rec[k].out_ch != g_trun.rec[k].in_ch;
    if (moved) {
        int in_range = 0;
        return csc_table_run_flush(0, 0) && csc_table_run_start(s, in_range);
    }
    note_stage(s);
    int n = csc_cc.boundary;
    for (int i = 0; i < s->in_count; i++) {
        table_rec *r = nullptr;
        for (int k = 0; k < g_trun.count; k++)
            if (g_trun.rec[k].out_ch == s->in_ch[i]) r = &g_trun.rec[k];
        if (!r) {
            if (!rec_sample(&g_trun.rec[g_trun.count], s, i)) return 0;
            g_trun.count++;
            continue;
        }
        csc_bound out = csc_cc_enc(n + 1, s->out_ch[i]);
        f64 z0 = r->out.min, zs = (f64)r->out.max - z0;
        for (int e = 0; e < r->entries; e++)
            r->t[e] = encode(csc_stage_channel(s, i, (f32)(z0 + r->t[e] / 4080.0 * zs)), out);
        r->out = out;
        r->out_ch = s->out_ch[i];
        r->stage[r->nstages] = s;
        r->pos[r->nstages++] = i;
    }
    return 1;
}

int csc_table_run_stages(const csc_stage **stages, int *count, int *start, int *channels, int *nch)
{
    if (!g_trun.active) return 0;
    for (int k = 0; k < g_trun.count; k++)
        if (g_trun.rec[k].out_ch != g_trun.rec[k].in_ch) return 0;
    for (int i = 0; i < g_trun.nstages; i++) stages[i] = g_trun.stages[i];
    *count = g_trun.nstages;
    *start = g_trun.start;
    for (int i = 0; i < g_trun.nch; i++) channels[i] = g_trun.channels[i];
    *nch = g_trun.nch;
    return 1;
}

void csc_table_run_drop(void) { trun_free(); }

// A record leaves codes unchanged when it covers every code and each entry is its own index:
// brought back to the table's precision for the card's 8-bit chain, within half a 12-bit step
// for the software chain.
static bool rec_identity(const table_rec *r)
{
    if (r->out_ch != r->in_ch || r->k0 != 0 || r->entries != g_trun.scale + 1) return false;
    int sh = g_trun.shift, rr = sh ? 1 << (sh - 1) : 0;
    for (int e = 0; e < r->entries; e++) {
        bool same = csc_cc.target == 8 ? ((i32)lrintf(r->t[e]) + rr) >> sh == e
                                       : std::fabs(r->t[e] - (f64)(e << sh)) <= 0.5;
        if (!same) return false;
    }
    return true;
}

// Fine zones.  Between two entries the kernel draws a straight line; where the curve bends more
// than ZONE_TOLERANCE (12-bit steps) away from that line at an interval's middle, as a gamma
// curve does next to black, the intervals from the first such one to the last are split into 256
// values each.  At most ZONE_LIMIT intervals are split, around the one that bends most.
constexpr f64 ZONE_TOLERANCE = 0.25;
constexpr i32 ZONE_LIMIT = 64;

static f64 rec_input(const table_rec *r, f64 code)
{
    return r->in.min + code / g_trun.scale * ((f64)r->in.max - r->in.min);
}

// Where a record is one power curve y = sign(x) |x|^p (a gamma stage, unclamped), the bend of an
// interval is known without evaluating the curve: a straight line between two points of a smooth
// curve misses its middle by h^2/8 |f''| somewhere inside, and |f''| = |p (p - 1)| |x|^(p - 2) is
// largest at the interval's end nearest 0 (p < 2) or furthest from it (p > 2).  Intervals whose
// bound lies within ZONE_SURE can never exceed ZONE_TOLERANCE (the float roundings of inputs,
// entries and values come to hundredths of a step), so only the others are evaluated: a gamma
// table reaching far outside 0..1 has tens of thousands of intervals and bends next to 0 alone.
constexpr f64 ZONE_SURE = 0.125;

struct power_bound {
    bool known;
    bool near_zero;   // the bound is largest at the end nearest 0
    f64 at;           // |x| from which (near_zero) or up to which the bound is within ZONE_SURE
};

static power_bound rec_power_bound(const table_rec *r)
{
    power_bound b{false, true, 0};
    if (r->nstages != 1) return b;
    const csc_stage *s = r->stage[0];
    if (s->kind != CSC_FUNC || s->clamp || !s->u.fn.analytic || s->u.fn.data != &s->u.fn.param) return b;
    bool enc = s->u.fn.fn == csc_curve_gamma_encode;
    if (!enc && s->u.fn.fn != csc_curve_gamma_decode) return b;
    f64 g = s->u.fn.param, p = enc ? 1.0 / g : g, c = std::fabs(p * (p - 1));
    f64 h = std::fabs(((f64)r->in.max - r->in.min) / g_trun.scale) * 1.001;
    f64 k = 4080 / std::fabs((f64)r->out.max - r->out.min);
    if (!(g > 0) || !std::isfinite(p) || !(h > 0) || !std::isfinite(k) || std::fabs(p - 2) < 1e-9) return b;
    if (c == 0) return power_bound{true, true, 0};
    // h^2/8 c m^(p-2) k <= ZONE_SURE  <=>  m^(p-2) <= q
    f64 q = ZONE_SURE * 8 / (h * h * c * k);
    b.known = true;
    b.near_zero = p < 2;
    b.at = std::pow(q, 1 / (p - 2));
    if (!std::isfinite(b.at)) b.known = false;
    return b;
}

// Whether the interval between codes e and e + 1 surely bends less than ZONE_TOLERANCE.
static bool rec_straight(const table_rec *r, const power_bound &b, i32 e)
{
    if (!b.known) return false;
    f64 x0 = rec_input(r, r->k0 + e), x1 = rec_input(r, r->k0 + e + 1);
    if (!(x0 * x1 > 0)) return false;   // touches or crosses 0, where the curve has no bound
    if (!(std::fabs(r->t[e]) < 32000 && std::fabs(r->t[e + 1]) < 32000)) return false;   // entries cut off
    f64 lo = std::min(std::fabs(x0), std::fabs(x1)), hi = std::max(std::fabs(x0), std::fabs(x1));
    return b.near_zero ? lo >= b.at : hi <= b.at;
}

static int zone_full_scan;

void csc_set_zone_full_scan(int on) { zone_full_scan = on; }

static zone_plan rec_zone(const table_rec *r)
{
    zone_plan z{0, 0};
    if (csc_cc.target == 8) return z;  // the card's tables hold one value per code
    i32 first = -1, last = -1, worst_at = 0;
    f64 worst = 0;
    power_bound bound = zone_full_scan ? power_bound{false, true, 0} : rec_power_bound(r);
    for (i32 e = 0; e + 1 < r->entries; e++) {
        if (rec_straight(r, bound, e)) continue;
        f64 mid = rec_eval(r, rec_input(r, r->k0 + e + 0.5)), line = 0.5 * ((f64)r->t[e] + r->t[e + 1]);
        f64 d = std::fabs(mid - line);
        if (!(d > ZONE_TOLERANCE)) continue;
        if (first < 0) first = e;
        last = e;
        if (d > worst) worst = d, worst_at = e;
    }
    if (first < 0) return z;
    if (last - first + 1 > ZONE_LIMIT) {
        first = std::max(0, std::min(worst_at - ZONE_LIMIT / 2, r->entries - 1 - ZONE_LIMIT));
        last = first + ZONE_LIMIT - 1;
    }
    return zone_plan{first, last - first + 1};
}

static i32 working_value(f64 t, int clamp, int round)
{
    f64 w = t * (1 << CSC_FRAC);
    if (!(w > -VALUE_LIMIT)) w = -VALUE_LIMIT;
    if (w > VALUE_LIMIT) w = VALUE_LIMIT;
    i32 v = round ? (i32)std::nearbyint(w) : (i32)std::floor(w);
    return clamp ? clamp_range(v) : v;
}

// The step's tables of one record: its entries, the last repeated so that interpolating at the
// last entry reads inside, and its fine zone.
static int rec_tables(const table_rec *r, csc_compiled_step *st, int k, int clamp, int round)
{
    zone_plan z = r->zone;
    i32 *t = (i32 *)lib_alloc((u32)(r->entries + 1) * sizeof(i32));
    i32 *fine = z.count ? (i32 *)lib_alloc((u32)(z.count * 256 + 1) * sizeof(i32)) : nullptr;
    st->u.table.table[k] = t;
    st->u.table.zone[k] = fine;
    st->u.table.owned[k] = 1;
    if (!t || (z.count && !fine)) return err_no_memory(), 0;
    for (int e = 0; e < r->entries; e++) t[e] = working_value(r->t[e], clamp, round);
    t[r->entries] = t[r->entries - 1];
    st->u.table.zone_first[k] = z.first;
    st->u.table.zone_count[k] = z.count;
    for (int j = 0; z.count && j <= z.count * 256; j++)
        fine[j] = j % 256 ? working_value(rec_eval(r, rec_input(r, r->k0 + z.first + j / 256.0)), clamp, round)
                          : t[z.first + j / 256];
    return 1;
}

int csc_table_run_flush(int clamp, int round)
{
    if (!g_trun.active) return 1;
    if (csc_cc.target == 8) clamp = 1;
    int m = csc_cc.boundary;
    table_rec *live[CSC_CHANNELS];
    int nlive = 0;
    for (int k = 0; k < g_trun.count; k++) {
        table_rec *r = &g_trun.rec[k];
        csc_bound want = csc_cc_enc(m, r->out_ch);
        if (want.min != r->out.min || want.max != r->out.max) {
            f64 z0 = r->out.min, zs = (f64)r->out.max - z0;
            for (int e = 0; e < r->entries; e++) r->t[e] = encode(z0 + r->t[e] / 4080.0 * zs, want);
            r->out = want;
        }
        r->zone = rec_zone(r);
        if (!rec_identity(r) || r->zone.count) live[nlive++] = r;
        else csc_cc.enc_at[r->out_ch] = m;
    }
    if (nlive == 0) {
        trun_free();
        return 1;
    }
    csc_compiled_step *st = csc_step_new(1);
    if (!st) {
        trun_free();
        return 0;
    }
    st->in_count = st->out_count = nlive;
    st->clamp = clamp;
    st->u.table.shift = g_trun.shift;
    bool full = true;
    for (int k = 0; k < nlive; k++) {
        table_rec *r = live[k];
        st->in_ch[k] = r->in_ch;
        st->out_ch[k] = r->out_ch;
        st->u.table.entries[k] = r->entries;
        st->u.table.base[k] = (i16)(-(r->k0 << g_trun.shift));
        full &= r->k0 == 0 && r->entries == g_trun.scale + 1;
        if (!rec_tables(r, st, k, clamp, round)) {
            csc_step_free(st);
            trun_free();
            return 0;
        }
    }
    bool three = nlive == 3;
    for (int k = 0; three && k < 3; k++) three = st->in_ch[k] == k && st->out_ch[k] == k;
    int sh = g_trun.shift;
    if (three && sh == 0) st->kernel = csc_table3_kernel_shift0;
    else if (three && sh == 1) st->kernel = csc_table3_kernel_shift1;
    else if (three && sh == 4)
        // Indexes go unchecked only when the inputs are known to lie in 0..4080 and the tables
        // cover every code of that range.
        st->kernel = (g_trun.in_range && full) ? csc_table3_kernel_shift4_in_range
                                               : csc_table3_kernel_shift4;
    else st->kernel = csc_table_kernel;
    trun_free();
    return csc_cc_emit(st);
}

void csc_runs_reset(void)
{
    g_mrun.active = 0;
    trun_free();
}
