// Compiling a converter's stages into a short chain of integer steps: range analysis, the
// dispatch of stages onto pending runs, and grid runs (step kind 0) with their kernels.
//
// Invariants of a compilation:
// - Each channel's working value is encoded over the encoding range of one stage boundary,
//   recorded in enc_at; a step decodes its inputs over those ranges and encodes its outputs over
//   the ranges of the boundary where it is emitted.
// - A grid run keeps the full float working vector of every node and applies each folded stage
//   to it exactly; the step's 12-bit node values are taken from those vectors when it is emitted.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

csc_compile_state csc_cc;

const csc_bound &csc_cc_enc(int boundary, int ch) { return csc_cc.enc[boundary * CSC_CHANNELS + ch]; }

csc_compiled_step *csc_step_new(int kind)
{
    csc_compiled_step *s = (csc_compiled_step *)lib_calloc(1, sizeof(csc_compiled_step));
    if (!s) return (csc_compiled_step *)(err_no_memory(), nullptr);
    s->kind = kind;
    return s;
}

void csc_step_free(csc_compiled_step *s)
{
    if (s->kind == 0) {
        for (int i = 0; i < CSC_CHANNELS; i++) {
            lib_free(s->u.grid.node[i]);
            lib_free(s->u.grid.frac[i]);
            lib_free(s->u.grid.weight[i]);
        }
        if (s->u.grid.borrowed) csc_stage_release(s->u.grid.borrowed);
        else lib_free(s->u.grid.grid);
    } else if (s->kind == 1) {
        for (int i = 0; i < CSC_CHANNELS; i++)
            if (s->u.table.owned[i]) {
                lib_free(s->u.table.table[i]);
                lib_free(s->u.table.zone[i]);
            }
        if (s->u.table.borrowed) csc_stage_release(s->u.table.borrowed);
    } else {
        lib_free(s->u.mtx.coef);
    }
    if (s->hook_flag && s->hook) s->hook(s);
    lib_free(s);
}

void csc_compiled_free(csc_compiled_step *chain)
{
    while (chain) {
        csc_compiled_step *next = chain->next;
        csc_step_free(chain);
        chain = next;
    }
}

static bool grid_kernel_clamps(csc_kernel k);

template <typename T>
static bool values_bounded(const T *t, i64 count, i64 step, i32 top)
{
    for (i64 i = 0; i < count; i++)
        if (t[i * step] < 0 || t[i * step] > top) return false;
    return true;
}

// Whether output o of step s always lies in 0..4080: a clamping or wrapping matrix, or a table or
// grid whose values all do (interpolation between such values stays between them).
static bool step_output_bounded(const csc_compiled_step *s, int o)
{
    switch (s->kind) {
    case 0: {
        if (grid_kernel_clamps(s->kernel)) return true;
        i64 nodes = 1;
        for (int i = 0; i < s->in_count; i++) nodes *= s->u.grid.nodes;
        return values_bounded(s->u.grid.grid + s->u.grid.pos[o], nodes, s->u.grid.values, 4080 << s->u.grid.value_bits);
    }
    case 1:
        return values_bounded(s->u.table.table[o], s->u.table.entries[o], 1, CSC_ONE) &&
               values_bounded(s->u.table.zone[o], s->u.table.zone_count[o] * 256 + (s->u.table.zone[o] ? 1 : 0), 1,
                              CSC_ONE);
    default: return s->clamp || s->u.mtx.wrap;
    }
}

int csc_cc_emit(csc_compiled_step *s)
{
    if (csc_cc.tail) csc_cc.tail->next = s;
    else csc_cc.head = s;
    csc_cc.tail = s;
    for (int o = 0; o < s->out_count; o++) {
        int ch = s->out_ch[o];
        csc_cc.enc_at[ch] = csc_cc.boundary;
        csc_cc.bounded[ch] = step_output_bounded(s, o);
        if (csc_cc.prec[ch] > csc_cc.target) csc_cc.prec[ch] = csc_cc.target;
    }
    return 1;
}

// ---- Grid kernels ----
// A working value picks an 8-bit input code (its nearest), and the code a node and a fraction
// from the step's tables.

constexpr i32 CODE_HALF = 1 << (3 + CSC_FRAC);   // half an input code
constexpr int CODE_SHIFT = 4 + CSC_FRAC;

static inline int code_of(i32 x) { return (x + CODE_HALF) >> CODE_SHIFT; }
static inline int code_clamped(i32 x) { return x < -CODE_HALF ? 0 : x >= (4088 << CSC_FRAC) ? 255 : code_of(x); }

template <int NOUT, bool CLAMP_IN, bool CLAMP_OUT>
static void grid_tetra(const csc_compiled_step *s, i32 *v)
{
    int c[3];
    for (int i = 0; i < 3; i++) c[i] = CLAMP_IN ? code_clamped(v[i]) : code_of(v[i]);
    i32 r[NOUT];
    csc_tetra<NOUT>(s, c[0], c[1], c[2], r);
    for (int o = 0; o < NOUT; o++) v[o] = CLAMP_OUT ? (r[o] < 0 ? 0 : r[o] > CSC_ONE ? CSC_ONE : r[o]) : r[o];
}

bool csc_is_tetra_kernel(csc_kernel k, int nout)
{
    if (nout == 3)
        return k == grid_tetra<3, false, true> || k == grid_tetra<3, true, true> ||
               k == grid_tetra<3, false, false> || k == grid_tetra<3, true, false>;
    return k == grid_tetra<4, false, true> || k == grid_tetra<4, true, true> ||
           k == grid_tetra<4, false, false> || k == grid_tetra<4, true, false>;
}

static bool grid_kernel_clamps(csc_kernel k)
{
    return k == grid_tetra<3, false, true> || k == grid_tetra<3, true, true> ||
           k == grid_tetra<4, false, true> || k == grid_tetra<4, true, true>;
}

// Multilinear interpolation one input at a time, from the first to the last; an input on the
// last node is not interpolated.  Inputs above the range take the last node, below it node 0.
// Values are brought to the working scale first; each interpolation keeps that scale.
static void grid_general(const csc_compiled_step *s, i32 *v)
{
    int k = s->in_count, n = s->u.grid.nodes;
    i32 node[CSC_CHANNELS], frac[CSC_CHANNELS];   // frac in 1/CSC_WEIGHT_ONE
    for (int i = 0; i < k; i++) {
        i32 x = v[s->in_ch[i]];
        if (x > CSC_ONE) {
            node[i] = n - 1;
            frac[i] = 0;
        } else if (x < 0) {
            node[i] = 0;
            frac[i] = 0;
        } else {
            int c = code_of(x);
            node[i] = s->u.grid.node[i][c];
            frac[i] = s->u.grid.weight[i][c];
        }
        if (node[i] >= n - 1) {
            node[i] = n - 1;
            frac[i] = 0;
        }
    }
    i32 acc[CSC_CHANNELS];
    int corners = 1 << k;
    for (int o = 0; o < s->out_count; o++) {
        i64 buf[1 << CSC_CHANNELS];
        for (int c = 0; c < corners; c++) {
            i64 off = s->u.grid.pos[o];
            for (int i = 0; i < k; i++) off += (node[i] + ((c >> i) & 1 && frac[i] ? 1 : 0)) * s->u.grid.stride[i];
            buf[c] = ((i64)s->u.grid.grid[off] << CSC_FRAC) >> s->u.grid.value_bits;
        }
        for (int i = 0; i < k; i++) {
            int half = corners >> (i + 1);
            for (int c = 0; c < half; c++)
                buf[c] = (buf[2 * c] * (CSC_WEIGHT_ONE - frac[i]) + buf[2 * c + 1] * frac[i] + CSC_WEIGHT_ONE / 2) >>
                         CSC_WEIGHT_BITS;
        }
        acc[o] = (i32)buf[0];
    }
    for (int o = 0; o < s->out_count; o++) v[s->out_ch[o]] = acc[o];
}

// ---- Range analysis ----

static void widen(csc_bound *r, const f32 *p)
{
    for (int ch = 0; ch < CSC_CHANNELS; ch++) {
        if (!std::isfinite(p[ch])) continue;
        if (p[ch] < r[ch].min) r[ch].min = p[ch];
        if (p[ch] > r[ch].max) r[ch].max = p[ch];
    }
}

static int analyse(void)
{
    csc_converter *c = csc_cc.conv;
    int ns = csc_cc.nstages;
    for (int ch = 0; ch < CSC_CHANNELS; ch++) csc_cc.nominal[ch] = ch < c->in_count ? c->in_bounds[ch] : csc_bound{0, 1};
    for (int i = 0; i < ns; i++) {
        memcpy(&csc_cc.nominal[(i + 1) * CSC_CHANNELS], &csc_cc.nominal[i * CSC_CHANNELS], sizeof(csc_bound) * CSC_CHANNELS);
        const csc_stage *s = csc_cc.stage[i];
        for (int o = 0; o < s->out_count; o++) csc_cc.nominal[(i + 1) * CSC_CHANNELS + s->out_ch[o]] = s->out_bounds[o];
    }
    // Forward: the black point, the white point and a grid over the box of input bounds (the
    // corners alone miss the extremes once a curve sits between two matrices).
    int side = 2, k = c->in_count;
    while (std::pow((f64)(side + 1), k) <= 4096) side++;
    i64 ngrid = 1;
    for (int j = 0; j < k; j++) ngrid *= side;
    i64 npts = ngrid + 2;
    f32 *pt = (f32 *)lib_calloc((u32)npts, CSC_CHANNELS * sizeof(f32));
    if (!pt) return err_no_memory(), 0;
    for (int j = 0; j < 3 && j < k; j++) {
        pt[j] = c->black[j];
        pt[CSC_CHANNELS + j] = c->white[j];
    }
    for (i64 g = 0; g < ngrid; g++) {
        f32 *p = pt + (g + 2) * CSC_CHANNELS;
        i64 r = g;
        for (int j = k - 1; j >= 0; j--) {
            p[j] = c->in_bounds[j].min + (c->in_bounds[j].max - c->in_bounds[j].min) * (f32)(r % side) / (f32)(side - 1);
            r /= side;
        }
    }
    int ok = 1;
    for (int b = 0; ok && b <= ns; b++) {
        csc_bound *r = &csc_cc.analysed[b * CSC_CHANNELS];
        for (int ch = 0; ch < CSC_CHANNELS; ch++) r[ch] = {FLT_MAX, -FLT_MAX};
        if (b > 0)
            for (i64 p = 0; ok && p < npts; p++) ok = csc_stage_apply(csc_cc.stage[b - 1], pt + p * CSC_CHANNELS);
        for (i64 p = 0; ok && p < npts; p++) widen(r, pt + p * CSC_CHANNELS);
        for (int ch = 0; ch < CSC_CHANNELS; ch++)
            if (r[ch].min > r[ch].max) r[ch] = csc_cc.nominal[b * CSC_CHANNELS + ch];
    }
    lib_free(pt);
    if (!ok) return 0;
    // Encoding ranges: nominal bounds, except that the software chain encodes the inputs of a
    // multi-input function in mid-chain over their analysed range.  That range is the part of
    // the values reached that also lies within the function's own input bounds: the function is
    // only defined there, and a grid spread wider would put no node on those bounds, so the
    // interpolation would run across whatever the function does at its edges (a clamp, a
    // kink) and move colours inside the bounds, white among them.
    for (int b = 0; b <= ns; b++)
        for (int ch = 0; ch < CSC_CHANNELS; ch++) {
            csc_bound e = csc_cc.nominal[b * CSC_CHANNELS + ch];
            if (csc_cc.target == 12 && b > 0 && b < ns && csc_cc.stage[b]->kind == CSC_MVFUNC) {
                const csc_stage *s = csc_cc.stage[b];
                for (int i = 0; i < s->in_count; i++)
                    if (s->in_ch[i] == ch) {
                        csc_bound a = csc_cc.analysed[b * CSC_CHANNELS + ch];
                        a.min = std::max(a.min, s->in_bounds[i].min);
                        a.max = std::min(a.max, s->in_bounds[i].max);
                        if (a.max - a.min > 1e-6f * (std::fabs(e.max - e.min) + 1e-6f)) e = a;
                    }
            }
            if (!(e.max > e.min)) e.max = e.min + 1;
            csc_cc.enc[b * CSC_CHANNELS + ch] = e;
        }
    return 1;
}

// ---- Grid run ----

#define GRID_MAX_NODES (1 << 17)

// One input of the grid run: the value each 8-bit input code stands for (its place on the input's
// encoding range, or what a taken table makes of it), the range the nodes span, and a value on
// which a node must fall (a neutral code, or where the grid's function bends sharply), if any.
// Nodes are spread evenly over the range, or evenly on either side of the pinned value.
struct grid_input {
    f64 value[256];
    f64 lo, hi;
    i32 shaped;         // the values come from a taken table
    i32 pinned, knode;
    f64 pin;
};

static grid_input g_inputs[CSC_CHANNELS];

static struct {
    i32 active;
    i32 in_count, in_ch[CSC_CHANNELS];
    i32 nodes;
    i32 out_count, out_ch[CSC_CHANNELS];
    i64 total;
    f32 *vec;                   // total x 8 working values
    i32 in_range, by_matrix;
} g_grid;

static void grid_drop(void)
{
    lib_free(g_grid.vec);
    g_grid.vec = nullptr;
    g_grid.active = 0;
}

// Grid coordinate, in 1/`one` of a node, of input code c along input i.
static i32 shaper(int i, int c, i32 one)
{
    const grid_input &g = g_inputs[i];
    int n = g_grid.nodes, k = g.knode;
    f64 x = g.value[c], coord;
    if (!g.pinned) coord = (x - g.lo) / (g.hi - g.lo) * (n - 1);
    else if (x <= g.pin) coord = (x - g.lo) / (g.pin - g.lo) * k;
    else coord = k + (x - g.pin) / (g.hi - g.pin) * (n - 1 - k);
    coord = coord < 0 ? 0 : coord > n - 1 ? n - 1 : coord;
    return (i32)std::lround(coord * one);
}

// Input value of node t along input i: the shaper's inverse.
static f32 node_value(int i, int t)
{
    const grid_input &g = g_inputs[i];
    int n = g_grid.nodes, k = g.knode;
    if (!g.pinned) return (f32)(g.lo + (g.hi - g.lo) * t / (n - 1));
    if (t <= k) return (f32)(g.lo + (g.pin - g.lo) * t / k);
    return (f32)(g.pin + (g.hi - g.pin) * (t - k) / (n - 1 - k));
}

// The grid's function (the prefix stages, then s) at the inputs' values for the given codes.
static int grid_function(const csc_stage *s, const csc_stage *const *prefix, int nprefix, const int *codes, f32 *v)
{
    for (int ch = 0; ch < CSC_CHANNELS; ch++) v[ch] = 0;
    for (int i = 0; i < s->in_count; i++) v[g_grid.in_ch[i]] = (f32)g_inputs[i].value[codes[i]];
    for (int p = 0; p < nprefix; p++)
        if (!csc_stage_apply(prefix[p], v)) return 0;
    return csc_stage_apply(s, v);
}

// The code along input i where the grid's function bends far more sharply than anywhere else (a
// kink, such as a highlight roll-off's knee), or -1.  Interpolation across a kink inside a cell
// misses it by a good part of the cell; a node on it leaves straight pieces on either side.  The
// other inputs are held at three codes each; the bend is the largest second difference of any
// output, and it counts when it is at least eight times every bend three or more codes away.
static int find_kink(const csc_stage *s, const csc_stage *const *prefix, int nprefix, int i, int *code)
{
    *code = -1;
    static const int probes[3] = {64, 128, 192};
    int k = s->in_count, combos = 1;
    for (int j = 1; j < k; j++) combos *= 3;
    f64 bend[256] = {0};
    for (int combo = 0; combo < combos; combo++) {
        int codes[CSC_CHANNELS], r = combo;
        for (int j = 0; j < k; j++)
            if (j != i) {
                codes[j] = probes[r % 3];
                r /= 3;
            }
        f32 prev[CSC_CHANNELS], cur[CSC_CHANNELS], v[CSC_CHANNELS];
        for (int c = 0; c < 256; c++) {
            codes[i] = c;
            if (!grid_function(s, prefix, nprefix, codes, v)) return 0;
            if (c >= 2)
                for (int o = 0; o < s->out_count; o++) {
                    f64 span = (f64)s->out_bounds[o].max - s->out_bounds[o].min;
                    int ch = s->out_ch[o];
                    f64 d = std::fabs((f64)prev[ch] - 2.0 * cur[ch] + v[ch]) / (span > 0 ? span : 1);
                    if (std::isfinite(d)) bend[c - 1] = std::max(bend[c - 1], d);
                }
            memcpy(prev, cur, sizeof cur);
            memcpy(cur, v, sizeof cur);
        }
    }
    int at = 1;
    for (int c = 2; c < 255; c++)
        if (bend[c] > bend[at]) at = c;
    f64 others = 0;
    for (int c = 1; c < 255; c++)
        if (std::abs(c - at) >= 3) others = std::max(others, bend[c]);
    if (at > 1 && at < 254 && bend[at] > 1e-4 && bend[at] >= 8 * others) *code = at;
    return 1;
}

// The input's values: its codes along its encoding range, through the shaping stages that work
// on its channel (the caller's own tables at the head of a taken table run).
static int input_values(int i, int ch, const csc_stage *const *shape, int nshape)
{
    grid_input &g = g_inputs[i];
    csc_bound r = csc_cc_enc(csc_cc.enc_at[ch], ch);
    g.shaped = 0;
    for (int k = 0; k < nshape; k++)
        for (int j = 0; j < shape[k]->in_count; j++) g.shaped |= shape[k]->in_ch[j] == ch;
    for (int c = 0; c < 256; c++) {
        f32 v[CSC_CHANNELS] = {0};
        v[ch] = (f32)(r.min + ((f64)r.max - r.min) * c / 255);
        for (int k = 0; g.shaped && k < nshape; k++)
            if (!csc_stage_apply(shape[k], v)) return 0;
        g.value[c] = v[ch];
    }
    g.lo = g.hi = g.value[0];
    for (int c = 1; c < 256; c++) {
        g.lo = std::min(g.lo, g.value[c]);
        g.hi = std::max(g.hi, g.value[c]);
    }
    if (!(g.hi > g.lo)) g.hi = g.lo + 1;
    g.pinned = 0;
    return 1;
}

// Pins a node on the value of input code c, node k (kept off the first and the last node).
static void pin_node(int i, int c, int k)
{
    grid_input &g = g_inputs[i];
    int n = g_grid.nodes;
    g.pin = g.value[c];
    g.knode = k < 1 ? 1 : k > n - 2 ? n - 2 : k;
    g.pinned = n > 2 && g.pin > g.lo && g.pin < g.hi;
}

// Starts a grid run with stage s.  The shaping stages, when given, make the input shapers: nodes
// lie evenly over the values they reach, so they are not applied again.  The prefix stages, when
// given, are applied to each node before s.
static int grid_start(const csc_stage *s, const csc_stage *const *prefix, int nprefix, int in_range,
                      const csc_stage *const *shape = nullptr, int nshape = 0)
{
    int k = s->in_count;
    g_grid.in_count = k;
    int n = 16;
    while (n > 2 && std::pow((f64)n, k) > GRID_MAX_NODES) n--;
    g_grid.nodes = n;
    g_grid.total = 1;
    for (int i = 0; i < k; i++) {
        int ch = s->in_ch[i];
        g_grid.in_ch[i] = ch;
        if (!input_values(i, ch, shape, nshape)) return 0;
        g_grid.total *= n;
    }
    // A neutral code falls on a node when the codes reach s unchanged; the software chain also
    // puts a node on the sharpest kink of an input that has no neutral code.
    for (int i = 0; i < k; i++) {
        int code = nprefix || g_inputs[i].shaped ? -1 : s->neutral[i], kink = -1;
        if (code > 0 && code < 255) {
            pin_node(i, code, (int)std::lround((f64)code * n / 255));
        } else if (csc_cc.target == 12 && s->kind == CSC_MVFUNC) {
            if (!find_kink(s, prefix, nprefix, i, &kink)) return 0;
            if (kink > 0) {
                grid_input &g = g_inputs[i];
                pin_node(i, kink, (int)std::lround((g.value[kink] - g.lo) / (g.hi - g.lo) * (n - 1)));
            }
        }
    }
    g_grid.vec = (f32 *)lib_calloc((u32)g_grid.total, CSC_CHANNELS * sizeof(f32));
    if (!g_grid.vec) return err_no_memory(), 0;
    g_grid.active = 1;
    // The lookups go unchecked only when every input is known to hold a code in 0..4080.
    for (int i = 0; i < k; i++) in_range &= csc_cc.bounded[s->in_ch[i]];
    g_grid.in_range = in_range;
    g_grid.by_matrix = s->kind == CSC_MATRIX;
    for (i64 node = 0; node < g_grid.total; node++) {
        f32 *v = g_grid.vec + node * CSC_CHANNELS;
        i64 r = node;
        for (int i = k - 1; i >= 0; i--) {
            v[g_grid.in_ch[i]] = node_value(i, (int)(r % n));
            r /= n;
        }
        for (int p = 0; p < nprefix; p++)
            if (!csc_stage_apply(prefix[p], v)) return 0;
        if (!csc_stage_apply(s, v)) return 0;
    }
    g_grid.out_count = s->out_count;
    for (int o = 0; o < s->out_count; o++) g_grid.out_ch[o] = s->out_ch[o];
    return 1;
}

static bool grid_has(int ch)
{
    for (int o = 0; o < g_grid.out_count; o++)
        if (g_grid.out_ch[o] == ch) return true;
    return false;
}

// The float grid can take any stage that reads and writes only the grid's outputs.
static bool grid_can_fold(const csc_stage *s)
{
    for (int i = 0; i < s->in_count; i++)
        if (!grid_has(s->in_ch[i])) return false;
    for (int o = 0; o < s->out_count; o++)
        if (!grid_has(s->out_ch[o])) return false;
    return true;
}

static int grid_fold(const csc_stage *s)
{
    for (i64 node = 0; node < g_grid.total; node++)
        if (!csc_stage_apply(s, g_grid.vec + node * CSC_CHANNELS)) return 0;
    return 1;
}

// A copy inside a grid renames the outputs it reads and drops those it overwrites unread.
static int grid_copy(const csc_stage *s)
{
    if (!grid_fold(s)) return 0;
    int out[CSC_CHANNELS], n = 0;
    for (int o = 0; o < g_grid.out_count; o++) {
        int ch = g_grid.out_ch[o], to = ch, read = 0, written = 0;
        for (int i = 0; i < s->in_count; i++) {
            if (s->in_ch[i] == ch) {
                read = 1;
                to = s->out_ch[i];
            }
            if (s->out_ch[i] == ch) written = 1;
        }
        if (!read && written) continue;
        int dup = 0;
        for (int k = 0; k < n; k++) dup |= out[k] == to;
        if (!dup) out[n++] = to;
    }
    g_grid.out_count = n;
    for (int k = 0; k < n; k++) g_grid.out_ch[k] = out[k];
    return 1;
}

static int fill_from_vec(i16 *values, const i32 *nodes, csc_compiled_step *st, void *data)
{
    const csc_bound *enc = (const csc_bound *)data;
    i64 idx = 0;
    for (int i = 0; i < st->in_count; i++) idx = idx * st->u.grid.nodes + nodes[i];
    const f32 *v = g_grid.vec + idx * CSC_CHANNELS;
    for (int o = 0; o < st->out_count; o++) {
        const csc_bound &e = enc[o];
        const int g = st->u.grid.value_bits;
        f64 x = std::floor(((f64)v[st->out_ch[o]] - e.min) / ((f64)e.max - e.min) * (4080 << g) + 0.5);
        if (!(x >= -32767)) x = -32767;
        if (x > 32767) x = 32767;
        values[st->u.grid.pos[o]] = (i16)x;
        if (x < 0 || x > (4095 << g)) st->u.grid.oor[o] = 1;
    }
    return 1;
}

// The software chain keeps grid values with as many further bits (up to 3) as the largest of them
// leaves room for in 16 bits; the card's chain keeps the 12-bit scale.
static int value_bits(const csc_compiled_step *st, const csc_bound *enc)
{
    f64 most = 0;
    for (i64 node = 0; node < g_grid.total; node++)
        for (int o = 0; o < st->out_count; o++) {
            const csc_bound &e = enc[o];
            f64 x = ((f64)g_grid.vec[node * CSC_CHANNELS + st->out_ch[o]] - e.min) / ((f64)e.max - e.min) * 4080;
            if (std::isfinite(x)) most = std::max(most, std::fabs(x));
        }
    int g = 0;
    while (g < 3 && (most + 1) * (2 << g) <= 32767) g++;
    return g;
}

static int grid_flush(int clamp, int last)
{
    if (!g_grid.active) return 1;
    int keep[CSC_CHANNELS], nout = 0;
    for (int o = 0; o < g_grid.out_count; o++)
        if (!last || g_grid.out_ch[o] < csc_cc.conv->out_count) keep[nout++] = g_grid.out_ch[o];
    if (nout == 0) {
        grid_drop();
        return 1;
    }
    csc_compiled_step *st = csc_step_new(0);
    if (!st) return 0;
    int k = g_grid.in_count, n = g_grid.nodes;
    st->in_count = k;
    st->out_count = nout;
    st->clamp = clamp;
    st->u.grid.values = nout;
    st->u.grid.nodes = n;
    csc_bound enc[CSC_CHANNELS];
    for (int o = 0; o < nout; o++) {
        st->out_ch[o] = keep[o];
        st->u.grid.pos[o] = o;
        enc[o] = csc_cc_enc(csc_cc.boundary, keep[o]);
    }
    i64 stride = nout;
    for (int i = k - 1; i >= 0; i--) {
        st->u.grid.stride[i] = stride;
        stride *= n;
    }
    // Padding past the last node: a kernel that steps up from the last node with weight 0 still
    // reads inside the grid.
    i64 pad = 0;
    for (int i = 0; i < k; i++) pad += st->u.grid.stride[i];
    int ok = 1;
    st->u.grid.grid = (i16 *)lib_calloc((u32)(stride + pad + nout), sizeof(i16));
    ok = st->u.grid.grid != nullptr;
    for (int i = 0; ok && i < k; i++) {
        st->in_ch[i] = g_grid.in_ch[i];
        st->u.grid.node[i] = (u8 *)lib_alloc(256);
        st->u.grid.frac[i] = (u8 *)lib_alloc(256);
        st->u.grid.weight[i] = (u16 *)lib_alloc(256 * sizeof(u16));
        ok = st->u.grid.node[i] && st->u.grid.frac[i] && st->u.grid.weight[i];
        for (int c = 0; ok && c < 256; c++) {
            i32 coord = shaper(i, c, 256);
            st->u.grid.node[i][c] = (u8)(coord >> 8);
            st->u.grid.frac[i][c] = (u8)(coord & 255);
            // The software chain's finer position keeps the node that the card's tables name.
            i32 fine = csc_cc.target == 8 ? (coord & 255) << (CSC_WEIGHT_BITS - 8)
                                          : shaper(i, c, CSC_WEIGHT_ONE) - (coord >> 8) * CSC_WEIGHT_ONE;
            st->u.grid.weight[i][c] = (u16)(fine < 0 ? 0 : fine > CSC_WEIGHT_ONE ? CSC_WEIGHT_ONE : fine);
        }
    }
    if (!ok) {
        csc_step_free(st);
        return err_no_memory(), 0;
    }
    st->u.grid.value_bits = csc_cc.target == 12 ? value_bits(st, enc) : 0;
    if (!csc_lut_fill_grid(st, fill_from_vec, enc)) {
        csc_step_free(st);
        return 0;
    }
    int any_oor = 0;
    for (int o = 0; o < nout; o++) {
        if (g_grid.by_matrix) st->u.grid.oor[o] = 0;
        any_oor |= st->u.grid.oor[o];
    }
    bool tet = k == 3 && st->in_ch[0] == 0 && st->in_ch[1] == 1 && st->in_ch[2] == 2 &&
               (nout == 3 || nout == 4);
    for (int o = 0; tet && o < nout; o++) tet = st->out_ch[o] == o;
    bool oclamp = clamp && any_oor, in_range = g_grid.in_range;
    if (tet && nout == 3)
        st->kernel = in_range ? (oclamp ? grid_tetra<3, false, true> : grid_tetra<3, false, false>)
                              : (oclamp ? grid_tetra<3, true, true> : grid_tetra<3, true, false>);
    else if (tet)
        st->kernel = in_range ? (oclamp ? grid_tetra<4, false, true> : grid_tetra<4, false, false>)
                              : (oclamp ? grid_tetra<4, true, true> : grid_tetra<4, true, false>);
    else
        st->kernel = grid_general;
    grid_drop();
    return csc_cc_emit(st);
}

int csc_lut_fill_grid(csc_compiled_step *step,
                      int (*fill)(i16 *values, const i32 *nodes, csc_compiled_step *s, void *data),
                      void *data)
{
    int k = step->in_count, n = step->u.grid.nodes;
    i32 idx[CSC_CHANNELS] = {0};
    i64 total = 1;
    for (int i = 0; i < k; i++) total *= n;
    for (i64 node = 0; node < total; node++) {
        i64 r = node, off = 0;
        for (int i = k - 1; i >= 0; i--) {
            idx[i] = (i32)(r % n);
            r /= n;
        }
        for (int i = 0; i < k; i++) off += idx[i] * step->u.grid.stride[i];
        if (!fill(step->u.grid.grid + off, idx, step, data)) return err_fail(CSC_ERR_FUNCTION);
    }
    return 1;
}

// ---- Dispatch ----

enum { RUN_NONE, RUN_GRID, RUN_MATRIX, RUN_TABLE };

static int g_run, g_run_first;

static int max_prec(const csc_stage *s)
{
    int p = 0;
    for (int i = 0; i < s->in_count; i++) p = std::max(p, csc_cc.prec[s->in_ch[i]]);
    return p;
}

static int flush_run(int clamp, int round, int wrap, int last)
{
    int run = g_run;
    g_run = RUN_NONE;
    switch (run) {
    case RUN_GRID: return grid_flush(clamp, last);
    case RUN_MATRIX: return csc_matrix_run_flush(clamp, round, wrap);
    case RUN_TABLE: return csc_table_run_flush(clamp, round);
    }
    return 1;
}

static int start_run(const csc_stage *s, int first)
{
    g_run_first = first;
    switch (s->kind) {
    case CSC_MATRIX:
        if (csc_cc.target >= s->precision || s->u.mtx.wrap) {
            g_run = RUN_MATRIX;
            return csc_matrix_run_start(s);
        }
        g_run = RUN_GRID;
        return grid_start(s, nullptr, 0, first);
    case CSC_MVFUNC:
    case CSC_MVLUT:
        g_run = RUN_GRID;
        return grid_start(s, nullptr, 0, first);
    default:
        g_run = RUN_TABLE;
        return csc_table_run_start(s, first);
    }
}

// Takes the pending table run as the leading stages of a new grid started by s, when the run's
// channels are all inputs of s.
static int take_tables(const csc_stage *s, int *done)
{
    const csc_stage *pre[64];
    int count, start, ch[CSC_CHANNELS], nch;
    *done = 0;
    if (!csc_table_run_stages(pre, &count, &start, ch, &nch)) return 1;
    for (int k = 0; k < nch; k++) {
        bool in = false;
        for (int i = 0; i < s->in_count; i++) in |= s->in_ch[i] == ch[k];
        if (!in) return 1;
    }
    // Tables of a caller's own (input curves, 1-D tables) become the input shapers, so the
    // grid's nodes follow them; the library's analytic curves after them are evaluated at the
    // nodes, spread evenly over what the tables give (over the input codes when there are none),
    // which keeps dark colours accurate through linear light.  Shaped by the run's last values
    // instead, a scan table followed by the "RGB" curve would put all dark colours into a cell.
    int lead = 0;
    for (int i = 0; i < count; i++)
        if (pre[i]->kind == CSC_LUT || (pre[i]->kind == CSC_FUNC && !pre[i]->u.fn.analytic)) lead = i + 1;
    *done = 1;
    g_run = RUN_GRID;
    int ok = grid_start(s, pre + lead, count - lead, g_run_first, pre, lead);
    csc_table_run_drop();
    return ok;
}

static int dispatch(const csc_stage *s, int first)
{
    int mp = max_prec(s), P = csc_cc.target, round = mp == 12, done;
    bool mixing = s->kind == CSC_MVFUNC || s->kind == CSC_MVLUT;
    switch (g_run) {
    case RUN_NONE: return start_run(s, first);
    case RUN_GRID:
        if (s->kind == CSC_COPY && grid_can_fold(s)) return grid_copy(s);
        if (!mixing && s->kind != CSC_COPY && mp > P && grid_can_fold(s)) return grid_fold(s);
        return flush_run(0, round, 0, 0) && start_run(s, first);
    case RUN_MATRIX: return flush_run(0, round, 0, 0) && start_run(s, first);
    case RUN_TABLE:
        if (s->kind == CSC_FUNC || s->kind == CSC_LUT) return csc_table_run_extend(s);
        if (mixing || (s->kind == CSC_MATRIX && mp > P)) {
            if (!take_tables(s, &done)) return 0;
            if (done) return 1;
        }
        return flush_run(0, round, 0, 0) && start_run(s, first);
    }
    return 1;
}

static void compile_cleanup(void)
{
    csc_runs_reset();
    grid_drop();
    lib_free(csc_cc.stage);
    lib_free(csc_cc.nominal);
    lib_free(csc_cc.analysed);
    lib_free(csc_cc.enc);
    csc_cc.stage = nullptr;
    csc_cc.nominal = csc_cc.analysed = csc_cc.enc = nullptr;
    g_run = RUN_NONE;
}

static int compile(csc_converter *c, int precision, csc_compiled_step **chain);

// The working state is global, so a compilation that a conversion function starts from inside
// another one (a caller's function converting pixels of its own) is refused rather than
// allowed to overwrite the outer one's state.
int csc_compile(csc_converter *c, int precision, csc_compiled_step **chain)
{
    static int busy;
    if (busy) return err_fail(CSC_ERR_NESTED_COMPILE);
    busy = 1;
    int ok = compile(c, precision, chain);
    busy = 0;
    return ok;
}

static int compile(csc_converter *c, int precision, csc_compiled_step **chain)
{
    memset(&csc_cc, 0, sizeof csc_cc);
    g_run = RUN_NONE;
    csc_cc.conv = c;
    csc_cc.target = precision == 8 ? 8 : 12;
    int ns = csc_stage_count(c), ok = 1;
    csc_cc.nstages = ns;
    u32 nb = (u32)(ns + 1) * CSC_CHANNELS;
    csc_cc.stage = (csc_stage **)lib_alloc((u32)(ns + 1) * sizeof(csc_stage *));
    csc_cc.nominal = (csc_bound *)lib_alloc(nb * sizeof(csc_bound));
    csc_cc.analysed = (csc_bound *)lib_alloc(nb * sizeof(csc_bound));
    csc_cc.enc = (csc_bound *)lib_alloc(nb * sizeof(csc_bound));
    if (!csc_cc.stage || !csc_cc.nominal || !csc_cc.analysed || !csc_cc.enc) ok = err_fail(ERR_NO_MEMORY);
    if (ok && !c->built) ok = csc_build(c);
    if (ok) {
        int i = 0;
        for (csc_node *n = c->stages.first; n; n = n->next) csc_cc.stage[i++] = n->stage;
        for (int ch = 0; ch < CSC_CHANNELS; ch++) {
            csc_cc.prec[ch] = 8;
            csc_cc.bounded[ch] = 1;  // bytes enter as 0..4080, unused channels as 0
        }
        ok = analyse();
    }
    int first = 1;
    for (int i = 0; ok && i < ns; i++) {
        const csc_stage *s = csc_cc.stage[i];
        csc_cc.boundary = i;
        ok = dispatch(s, first);
        if (!ok) break;
        if (s->precision)
            for (int o = 0; o < s->out_count; o++) csc_cc.prec[s->out_ch[o]] = s->precision;
        csc_cc.boundary = i + 1;
        int round = i == ns - 1 || s->precision == 12;
        first = 0;
        if (s->kind == CSC_MATRIX && s->u.mtx.wrap) {
            ok = flush_run(0, round, 1, 0);
            first = 1;
        }
        if (ok && s->clamp) {
            ok = flush_run(1, round, 0, 0);
            first = 1;
        }
    }
    if (ok) {
        csc_cc.boundary = ns;
        ok = flush_run(0, 1, 0, 1);
    }
    compile_cleanup();
    if (!ok) {
        csc_compiled_free(csc_cc.head);
        csc_cc.head = nullptr;
        return 0;
    }
    *chain = csc_cc.head;
    csc_cc.head = csc_cc.tail = nullptr;
    return 1;
}
