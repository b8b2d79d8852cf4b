// Conversion stages: records, shared lists, exact float evaluation, bound propagation, the
// inverse test and the joining of lists with cancellation at the seam, and matrix inversion.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

// Builds conversion stages, links them into lists and runs values through them. A stage reads some
// channels of a working vector, computes, and writes its results back to channels of the same
// vector, so a list is evaluated by applying its stages in order. Stages are reference counted: a
// new one has count 0, each list node holds one reference, and one stage can sit in several lists.
// Table stages look their inputs up relative to their input bounds, so csc_stages_bounds, or the
// caller, must set these before evaluation or grid filling. List joining drops pairs of stages
// that undo each other.
csc_stage *csc_stage_new(int kind, int nin, const int *in, int nout, const int *out,
                         const csc_bound *bounds, int precision, int clamp)
{
    if (nin < 0 || nin > CSC_CHANNELS || nout < 0 || nout > CSC_CHANNELS)
        return (csc_stage *)(err_issue(CSC_ERR_BOUNDS), nullptr);
    // Channel numbers index the eight-value working vector wherever the stage is evaluated.
    for (int i = 0; i < nin; i++)
        if (in[i] < 0 || in[i] >= CSC_CHANNELS) return (csc_stage *)(err_issue(CSC_ERR_BOUNDS), nullptr);
    for (int o = 0; o < nout; o++)
        if (out[o] < 0 || out[o] >= CSC_CHANNELS) return (csc_stage *)(err_issue(CSC_ERR_BOUNDS), nullptr);
    // Zeroed memory gives the stage a reference count of 0 and null table and callback pointers,
    // which the typed constructors then fill in.
    csc_stage *s = (csc_stage *)lib_calloc(1, sizeof(csc_stage));
    if (!s) return (csc_stage *)(err_no_memory(), nullptr);
    s->kind = kind;
    s->in_count = nin;
    s->out_count = nout;
    for (int i = 0; i < CSC_CHANNELS; i++) {
        s->in_ch[i] = i < nin ? in[i] : 0;
        s->out_ch[i] = i < nout ? out[i] : 0;
        // FLT_MAX marks input bounds as not yet known; csc_stages_bounds looks for this value and
        // replaces it. Output bounds fall back to 0..1 when the caller gives none.
        s->in_bounds[i] = {FLT_MAX, FLT_MAX};
        s->out_bounds[i] = (bounds && i < nout) ? bounds[i] : csc_bound{0, 1};
        s->neutral[i] = -1;
    }
    s->precision = precision;
    s->clamp = clamp;
    return s;
}

// Coefficients are stored row by row, one row per output, with the constant term last in the row
// when offset is set. With owned set, the array is copied and freed with the stage; otherwise the
// stage keeps the caller's pointer, which must outlive it.
csc_stage *csc_stage_matrix_new(int nin, const int *in, int nout, const int *out, int offset,
                                const f32 *coef, int owned, const csc_bound *bounds,
                                int precision, int clamp, int wrap)
{
    csc_stage *s = csc_stage_new(CSC_MATRIX, nin, in, nout, out, bounds, precision, clamp);
    if (!s) return nullptr;
    s->u.mtx.offset = offset;
    s->u.mtx.wrap = wrap;
    s->u.mtx.owned = owned;
    if (!owned) {
        s->u.mtx.coef = (f32 *)coef;
        return s;
    }
    u32 n = (u32)(nout * (nin + (offset ? 1 : 0)));
    // The extra 4 bytes keep the request above zero even when the matrix has no outputs.
    s->u.mtx.coef = (f32 *)lib_alloc(n * sizeof(f32) + 4);
    if (!s->u.mtx.coef) {
        lib_free(s);
        return (csc_stage *)(err_no_memory(), nullptr);
    }
    memcpy(s->u.mtx.coef, coef, n * sizeof(f32));
    return s;
}

csc_stage *csc_stage_func_new(int n, const int *in, const int *out, csc_func1 fn, void *data,
                              const csc_bound *bounds, int precision, int clamp)
{
    csc_stage *s = csc_stage_new(CSC_FUNC, n, in, n, out, bounds, precision, clamp);
    if (!s) {
        // The stage takes over data even when it cannot be created: the callback is called with
        // its last argument 1, the same release call stage_free makes, so the caller must not
        // release data again after a null return.
        if (fn) fn(0, data, 1);
        return nullptr;
    }
    s->u.fn.fn = fn;
    s->u.fn.data = data;
    return s;
}

csc_stage *csc_stage_lut_new(int n, const int *in, const int *out, int count, int frac,
                             const csc_bound *bounds, int precision)
{
    // At least two entries are needed because lut_eval divides the input range into count - 1
    // intervals. The table starts out zeroed and is left for the caller to fill.
    if (count < 2 || count > 65536 || frac < 0 || frac > 8)
        return (csc_stage *)(err_issue(CSC_ERR_BOUNDS), nullptr);
    csc_stage *s = csc_stage_new(CSC_LUT, n, in, n, out, bounds, precision, 0);
    if (!s) return nullptr;
    s->u.lut.table = (i16 *)lib_calloc((u32)count, sizeof(i16));
    if (!s->u.lut.table) {
        lib_free(s);
        return (csc_stage *)(err_no_memory(), nullptr);
    }
    s->u.lut.count = count;
    s->u.lut.frac = frac;
    return s;
}

csc_stage *csc_stage_mvfunc_new(int nin, const int *in, int nout, const int *out, csc_funcn fn,
                                void *data, const csc_bound *bounds, int precision, int clamp)
{
    csc_stage *s = csc_stage_new(CSC_MVFUNC, nin, in, nout, out, bounds, precision, clamp);
    if (!s) {
        // As in csc_stage_func_new, data is handed back through the callback's release call when
        // creation fails.
        if (fn) fn(data, nullptr, nullptr, 1);
        return nullptr;
    }
    s->u.mv.fn = fn;
    s->u.mv.data = data;
    return s;
}

// Grid of nodes^inputs nodes, each holding out_count values; capped so that a hostile node count
// cannot ask for unbounded memory.
csc_stage *csc_stage_mvlut_new(int nin, const int *in, int nout, const int *out, int nodes,
                               int frac, const csc_bound *bounds, int precision, int clamp)
{
    // The size is computed in double so that a large power cannot wrap before the check. For
    // example, 17 nodes, 3 inputs and 3 outputs give 4913 * 3 = 14739 values, while 256 nodes with
    // the same channels exceed the 2^24 limit and are refused.
    double total = std::pow((double)nodes, nin) * nout;
    if (nin < 1 || nodes < 2 || nodes > 256 || frac < 0 || frac > 8 || total > (1 << 24))
        return (csc_stage *)(err_issue(CSC_ERR_BOUNDS), nullptr);
    csc_stage *s = csc_stage_new(CSC_MVLUT, nin, in, nout, out, bounds, precision, clamp);
    if (!s) return nullptr;
    s->u.mvlut.grid = (i16 *)lib_calloc((u32)total, sizeof(i16));
    if (!s->u.mvlut.grid) {
        lib_free(s);
        return (csc_stage *)(err_no_memory(), nullptr);
    }
    s->u.mvlut.nodes = nodes;
    s->u.mvlut.frac = frac;
    return s;
}

// No bounds are passed, so the outputs start at 0..1; csc_stages_bounds later replaces them with
// the input bounds, since a copy does not change values.
csc_stage *csc_stage_copy_new(int n, const int *in, const int *out)
{
    return csc_stage_new(CSC_COPY, n, in, n, out, nullptr, 8, 0);
}

static void stage_free(csc_stage *s)
{
    // The kind decides which member of u is in use, so it must still match the constructor that
    // filled it. Borrowed matrix coefficients are left alone.
    switch (s->kind) {
    case CSC_MATRIX:
        if (s->u.mtx.owned) lib_free(s->u.mtx.coef);
        break;
    case CSC_FUNC:
        if (s->u.fn.fn) s->u.fn.fn(0, s->u.fn.data, 1);
        break;
    case CSC_LUT: lib_free(s->u.lut.table); break;
    case CSC_MVFUNC:
        if (s->u.mv.fn) s->u.mv.fn(s->u.mv.data, nullptr, nullptr, 1);
        break;
    case CSC_MVLUT: lib_free(s->u.mvlut.grid); break;
    default: break;
    }
    lib_free(s);
}

// Drops a reference; a stage that no list holds (count 0 or below) is freed.
void csc_stage_release(csc_stage *s)
{
    // A stage that was never appended has count 0, so one release takes it to -1 and frees it.
    // This is how a caller disposes of a stage whose append failed.
    if (s && --s->refs <= 0) stage_free(s);
}

// Adds the stage at the tail and takes one reference. On failure no reference is taken and the
// list is unchanged, so the caller still has to release the stage.
int csc_stage_append(csc_stage *s, csc_list *list)
{
    csc_node *n = (csc_node *)lib_alloc(sizeof(csc_node));
    if (!n) return err_no_memory(), 0;
    n->stage = s;
    n->next = nullptr;
    n->prev = list->last;
    if (list->last) list->last->next = n;
    else list->first = n;
    list->last = n;
    s->refs++;
    return 1;
}

// Drops one reference per node, so stages also held by another list survive. The list structure
// itself is not freed but left empty, ready for reuse.
void csc_stages_free(csc_list *list)
{
    csc_node *n = list->first;
    while (n) {
        csc_node *next = n->next;
        csc_stage_release(n->stage);
        lib_free(n);
        n = next;
    }
    list->first = list->last = nullptr;
}

// Multi-input table: tetrahedral interpolation for three inputs, multilinear otherwise.
static void mvlut_eval(const csc_stage *s, const f32 *x, f32 *out)
{
    int n = s->u.mvlut.nodes, k = s->in_count, m = s->out_count;
    int cell[CSC_CHANNELS];
    f64 frac[CSC_CHANNELS];
    i64 stride[CSC_CHANNELS];
    i64 st = m;
    // The last input varies fastest, matching the order in csc_stage_fill_grid. With 17 nodes, 3
    // inputs and 3 outputs the strides are 867, 51 and 3.
    for (int j = k - 1; j >= 0; j--) {
        stride[j] = st;
        st *= n;
    }
    for (int j = 0; j < k; j++) {
        f32 lo = s->in_bounds[j].min, hi = s->in_bounds[j].max;
        f32 w = (x[j] - lo) / ((hi - lo) / (f32)(n - 1));
        // Empty or unset bounds make the division above meaningless, so the position is forced to
        // the first node.
        if (!(hi > lo)) w = 0;
        // The top edge uses the last cell with fraction 1 instead of a cell of its own, so the
        // upper neighbour is still inside the grid: with 17 nodes, position 16 becomes cell 15,
        // fraction 1. Inputs above the range land here too, while those below it and NaN go to
        // node 0.
        if (w >= (f32)(n - 1)) {
            cell[j] = n - 2;
            frac[j] = 1.0;
        } else if (w >= 0) {
            cell[j] = (int)w;
            frac[j] = w - (f32)cell[j];
        } else {
            cell[j] = 0;
            frac[j] = 0;
        }
    }
    i64 base = 0;
    for (int j = 0; j < k; j++) base += cell[j] * stride[j];
    const i16 *g = s->u.mvlut.grid;
    f64 v[CSC_CHANNELS] = {0};
    if (k == 3) {
        // Sorts the axes by falling fraction and walks from the cell's low corner to its high
        // corner, one axis at a time, so only four nodes are read. Fractions 0.2, 0.7, 0.5 give
        // the order 1, 2, 0 and the weights 0.3, 0.2, 0.3, 0.2, which add up to 1.
        int ord[3] = {0, 1, 2};
        for (int a = 0; a < 3; a++)
            for (int b = a + 1; b < 3; b++)
                if (frac[ord[b]] > frac[ord[a]]) std::swap(ord[a], ord[b]);
        f64 f1 = frac[ord[0]], f2 = frac[ord[1]], f3 = frac[ord[2]];
        i64 c0 = base, c1 = c0 + stride[ord[0]], c2 = c1 + stride[ord[1]], c3 = c2 + stride[ord[2]];
        for (int o = 0; o < m; o++)
            v[o] = (1 - f1) * g[c0 + o] + (f1 - f2) * g[c1 + o] + (f2 - f3) * g[c2 + o] +
                   f3 * g[c3 + o];
    } else {
        // Bit j of corner selects the upper node on axis j, so all 2^k corners of the cell are
        // visited, each weighted by the product of its per-axis fractions.
        for (int corner = 0; corner < (1 << k); corner++) {
            f64 w = 1;
            i64 off = base;
            for (int j = 0; j < k; j++) {
                if (corner & (1 << j)) {
                    w *= frac[j];
                    off += stride[j];
                } else {
                    w *= 1 - frac[j];
                }
            }
            if (w == 0) continue;
            for (int o = 0; o < m; o++) v[o] += w * g[off + o];
        }
    }
    // Grid values are fixed point: 255 * 2^frac stands for the top of the output bounds and 0 for
    // the bottom. With frac 7 the top is 32640.
    f64 scale = 255.0 * (1 << s->u.mvlut.frac);
    for (int o = 0; o < m; o++) {
        const csc_bound &b = s->out_bounds[o];
        out[o] = (f32)(b.min + v[o] * (b.max - b.min) / scale);
    }
}

static f32 lut_eval(const csc_stage *s, int i, f32 x)
{
    int n = s->u.lut.count;
    const i16 *t = s->u.lut.table;
    f32 lo = s->in_bounds[i].min, hi = s->in_bounds[i].max;
    // Maps the input bounds onto entries 0 to n - 1. With 256 entries and bounds 0..1, x = 0.5
    // gives 127.5, the mean of entries 127 and 128.
    f32 e = hi > lo ? (x - lo) * (f32)(n - 1) / (hi - lo) : 0;
    f64 v;
    // Testing the top end first keeps t[k + 1] below inside the table and holds inputs beyond the
    // range at the last entry.
    if (e >= (f32)(n - 1)) v = t[n - 1];
    else if (!(e > 0)) v = t[0];  // also a NaN input
    else {
        int k = (int)e;
        v = (k + 1 - e) * t[k] + (e - k) * t[k + 1];
    }
    const csc_bound &b = s->out_bounds[i];
    // Same fixed-point scale as the multi-input grid: with frac 7, an entry of 16320 is 16320 /
    // 255 / 128 = 0.5 of the way through the output bounds.
    return (f32)(b.min + v / 255.0 / (1 << s->u.lut.frac) * (b.max - b.min));
}

// Evaluates one stage on the working vector v (8 floats).  Inputs are copied first, so a stage
// may write the channels it reads.
int csc_stage_apply(const csc_stage *s, f32 *v)
{
    f32 x[CSC_CHANNELS] = {0}, y[CSC_CHANNELS] = {0};
    for (int i = 0; i < s->in_count; i++) x[i] = v[s->in_ch[i]];
    switch (s->kind) {
    case CSC_MATRIX: {
        int cols = s->in_count + (s->u.mtx.offset ? 1 : 0);
        for (int o = 0; o < s->out_count; o++) {
            const f32 *row = s->u.mtx.coef + o * cols;
            f32 sum = 0;
            for (int i = 0; i < s->in_count; i++) sum += x[i] * row[i];
            if (s->u.mtx.offset) sum += row[s->in_count];
            if (s->u.mtx.wrap) {
                f32 lo = s->out_bounds[o].min, hi = s->out_bounds[o].max, span = hi - lo;
                // An empty span or an infinite sum would keep the loops below from ever ending, so
                // both skip the wrap. With bounds 0..1, a sum of 1.25 becomes 0.25, and -2.75 is
                // first reduced to -0.75 and then raised to 0.25. A sum exactly on either bound
                // stays.
                if (span > 0 && std::isfinite(sum)) {
                    // Bounded loop: values far outside the range are reduced with fmod first.
                    if (sum > hi + span || sum < lo - span) sum = lo + std::fmod(sum - lo, span);
                    while (sum > hi) sum -= span;
                    while (sum < lo) sum += span;
                }
            }
            y[o] = sum;
        }
        break;
    }
    case CSC_FUNC:
        for (int i = 0; i < s->in_count; i++) y[i] = s->u.fn.fn(x[i], s->u.fn.data, 0);
        break;
    case CSC_LUT:
        for (int i = 0; i < s->in_count; i++) y[i] = lut_eval(s, i, x[i]);
        break;
    case CSC_MVFUNC:
        for (int o = 0; o < s->out_count; o++) y[o] = 0;
        // Results reach v only after the switch, so a failing callback leaves the working vector
        // as it was.
        if (!s->u.mv.fn(s->u.mv.data, x, y, 0)) return err_fail(CSC_ERR_FUNCTION);
        break;
    case CSC_MVLUT: mvlut_eval(s, x, y); break;
    case CSC_COPY:
        for (int i = 0; i < s->in_count; i++) y[i] = x[i];
        break;
    }
    // Channels the stage does not list as outputs keep their values, and if two outputs name the
    // same channel the later one wins. NaN fails both clamp comparisons and passes through.
    for (int o = 0; o < s->out_count; o++) {
        if (s->clamp) {
            if (y[o] < s->out_bounds[o].min) y[o] = s->out_bounds[o].min;
            if (y[o] > s->out_bounds[o].max) y[o] = s->out_bounds[o].max;
        }
        v[s->out_ch[o]] = y[o];
    }
    return 1;
}

// Output i of a per-channel stage (function, 1-D table, copy) with x on input i and 0 on the
// others, as csc_stage_apply gives it, computed for that channel alone: compiling a chain samples
// each channel of a curve at thousands of inputs, and applying the whole stage would evaluate
// the curve for every other channel too.  Where another output writes the same channel (the last
// one's value is what stays), and for other kinds, the whole stage is applied.
f32 csc_stage_channel(const csc_stage *s, int i, f32 x)
{
    bool alone = s->kind == CSC_FUNC || s->kind == CSC_LUT || s->kind == CSC_COPY;
    for (int o = 0; alone && o < s->out_count; o++) alone = o == i || s->out_ch[o] != s->out_ch[i];
    if (!alone) {
        f32 v[CSC_CHANNELS] = {0};
        v[s->in_ch[i]] = x;
        csc_stage_apply(s, v);
        return v[s->out_ch[i]];
    }
    f32 y = s->kind == CSC_FUNC ? s->u.fn.fn(x, s->u.fn.data, 0) : s->kind == CSC_LUT ? lut_eval(s, i, x) : x;
    if (s->clamp) {
        if (y < s->out_bounds[i].min) y = s->out_bounds[i].min;
        if (y > s->out_bounds[i].max) y = s->out_bounds[i].max;
    }
    return y;
}

// Reads at most count inputs, with the remaining channels starting at 0, but always writes
// CSC_CHANNELS values, so out must have room for that many. If a stage fails, out is left
// untouched. Since the work is done in v, in and out may be the same array.
int csc_stages_apply(const f32 *in, f32 *out, const csc_node *first, int count)
{
    f32 v[CSC_CHANNELS] = {0};
    for (int i = 0; i < count && i < CSC_CHANNELS; i++) v[i] = in[i];
    for (const csc_node *n = first; n; n = n->next)
        if (!csc_stage_apply(n->stage, v)) return 0;
    for (int i = 0; i < CSC_CHANNELS; i++) out[i] = v[i];
    return 1;
}

static int bounds_unset(const csc_bound &b) { return b.min == FLT_MAX; }

// Propagates channel bounds through the stages, filling each stage's input bounds once.
int csc_stages_bounds(const csc_node *first, int count, const csc_bound *bounds, int *out_count,
                      csc_bound *out_bounds)
{
    // cur holds the bounds of each channel at the current point in the chain, and n is one more
    // than the highest channel supplied or written so far.
    csc_bound cur[CSC_CHANNELS];
    for (int i = 0; i < CSC_CHANNELS; i++) cur[i] = i < count ? bounds[i] : csc_bound{FLT_MAX, FLT_MAX};
    int n = count;
    for (const csc_node *node = first; node; node = node->next) {
        csc_stage *s = node->stage;
        if (s->in_count > n) return err_fail(CSC_ERR_BOUNDS);
        for (int i = 0; i < s->in_count; i++)
            if (s->in_ch[i] < 0 || s->in_ch[i] >= CSC_CHANNELS) return err_fail(CSC_ERR_BOUNDS);
        for (int o = 0; o < s->out_count; o++)
            if (s->out_ch[o] < 0 || s->out_ch[o] >= CSC_CHANNELS) return err_fail(CSC_ERR_BOUNDS);
        // The first input's bounds stand for the whole stage, as all of them are filled together.
        // A stage shared with a list processed earlier keeps the bounds it got there.
        if (bounds_unset(s->in_bounds[0])) {
            for (int i = 0; i < s->in_count; i++) {
                // Reading a channel that neither the caller nor an earlier stage has given bounds
                // is an error. All inputs are checked before any is stored, so a failure here
                // leaves the stage's bounds unset.
                if (bounds_unset(cur[s->in_ch[i]])) return err_fail(CSC_ERR_BOUNDS);
            }
            for (int i = 0; i < s->in_count; i++) s->in_bounds[i] = cur[s->in_ch[i]];
            if (s->kind == CSC_COPY)
                for (int i = 0; i < s->in_count; i++) s->out_bounds[i] = s->in_bounds[i];
        }
        for (int o = 0; o < s->out_count; o++) {
            cur[s->out_ch[o]] = s->out_bounds[o];
            if (s->out_ch[o] + 1 > n) n = s->out_ch[o] + 1;
        }
    }
    if (out_count) *out_count = n;
    if (out_bounds)
        for (int i = 0; i < CSC_CHANNELS; i++) out_bounds[i] = cur[i];
    return 1;
}

// Appends a matrix stage that maps each listed channel linearly from its source bounds to its
// target bounds, in place. Note the indexing: target goes by position in ch, source by channel
// number.
int csc_stage_range_map(int n, const int *ch, const csc_bound *target, const csc_bound *source,
                        csc_list *list)
{
    f32 coef[CSC_CHANNELS * (CSC_CHANNELS + 1)] = {0};
    int cols = n + 1;
    if (n < 0 || n > CSC_CHANNELS) return err_fail(CSC_ERR_BOUNDS);
    for (int i = 0; i < n; i++)
        if (ch[i] < 0 || ch[i] >= CSC_CHANNELS) return err_fail(CSC_ERR_BOUNDS);
    for (int i = 0; i < n; i++) {
        const csc_bound &s = source[ch[i]];
        f32 scale = (target[i].max - target[i].min) / (s.max - s.min);
        // An empty source range has no usable scale; with 0, the channel becomes the constant
        // target minimum. Otherwise a source of -128..127 and a target of 0..1 give scale 1/255
        // and offset 128/255, about 0.502.
        if (!(s.max != s.min)) scale = 0;
        coef[i * cols + i] = scale;
        coef[i * cols + n] = target[i].min - scale * s.min;
    }
    // The coefficients live in a local array, so the stage must own a copy of them.
    csc_stage *s = csc_stage_matrix_new(n, ch, n, ch, 1, coef, 1, target, 0, 0, 0);
    if (!s) return 0;
    if (!csc_stage_append(s, list)) {
        csc_stage_release(s);
        return 0;
    }
    return 1;
}

// True when later stage b undoes earlier stage a exactly enough to drop both.
int csc_stages_inverse(const csc_stage *a, const csc_stage *b)
{
    if (a->kind != CSC_MATRIX && a->kind != CSC_FUNC && a->kind != CSC_COPY) return 0;
    // Clamping and wrapping lose information, so a stage that does either is never treated as
    // undone. For clamping this applies to all kinds, including copies.
    if (b->kind != a->kind || a->clamp || b->clamp) return 0;
    if (a->in_count != b->out_count || a->out_count != b->in_count) return 0;
    // b must read exactly the channels a wrote, in the same order, and write back to the ones a
    // read.
    for (int i = 0; i < a->in_count; i++)
        if (a->in_ch[i] != b->out_ch[i]) return 0;
    for (int i = 0; i < a->out_count; i++)
        if (a->out_ch[i] != b->in_ch[i]) return 0;
    if (a->kind == CSC_COPY) return 1;
    for (int i = 0; i < a->in_count; i++)
        if (a->in_bounds[i].min != b->out_bounds[i].min || a->in_bounds[i].max != b->out_bounds[i].max)
            return 0;
    if (a->kind == CSC_FUNC) {
        // Functions are not compared by sampling: both must be flagged analytic, belong to the
        // same family and run in opposite directions. The parameter matters only for family 1.
        if (!a->u.fn.analytic || !b->u.fn.analytic) return 0;
        if (a->u.fn.family != b->u.fn.family || a->u.fn.encode == b->u.fn.encode) return 0;
        return a->u.fn.family != 1 || a->u.fn.param == b->u.fn.param;
    }
    if (a->u.mtx.offset != b->u.mtx.offset || a->u.mtx.wrap || b->u.mtx.wrap) return 0;
    int n = a->in_count, m = a->out_count;  // B is n x m, A is m x n
    int ca = n + (a->u.mtx.offset ? 1 : 0), cb = m + (b->u.mtx.offset ? 1 : 0);
    // Multiplies B by A in double precision and compares the product with the identity, entry by
    // entry. The tolerance is 1/255 of b's output range, about 0.0039 for bounds 0..1.
    for (int j = 0; j < n; j++) {
        f64 tol = (b->out_bounds[j].max - b->out_bounds[j].min) / 255.0;
        const f32 *rb = b->u.mtx.coef + j * cb;
        for (int k = 0; k < n; k++) {
            f64 p = 0;
            for (int i = 0; i < m; i++) p += (f64)rb[i] * a->u.mtx.coef[i * ca + k];
            if (std::fabs(p - (j == k ? 1.0 : 0.0)) > tol) return 0;
        }
        // The constant left after both stages is b's offset plus B times a's offset. For a = 2x +
        // 1 and b = 0.5y - 0.5 it is -0.5 + 0.5 * 1 = 0, so the pair cancels.
        if (a->u.mtx.offset) {
            f64 off = rb[m];
            for (int i = 0; i < m; i++) off += (f64)rb[i] * a->u.mtx.coef[i * ca + n];
            if (std::fabs(off) > tol) return 0;
        }
    }
    return 1;
}

// New list: a up to its last stage that did not cancel, then b from its first that did not.
int csc_stages_join(const csc_list *a, const csc_list *b, csc_list *result)
{
    // Works outward from the seam, since removing one pair makes the next two stages neighbours:
    // lists P, M and N, Q, where N undoes M, leave P and Q to be compared next. If everything
    // cancels, the result is an empty list and still a success.
    const csc_node *ea = a->last, *sb = b->first;
    while (ea && sb && csc_stages_inverse(ea->stage, sb->stage)) {
        ea = ea->prev;
        sb = sb->next;
    }
    // The new list is built aside and takes its own references, so a and b stay valid and can be
    // freed separately. result is written only on success; on failure, freeing the partial list
    // gives back just the references taken here.
    csc_list out = {nullptr, nullptr};
    if (ea)
        for (const csc_node *n = a->first;; n = n->next) {
            if (!csc_stage_append(n->stage, &out)) goto fail;
            if (n == ea) break;
        }
    for (const csc_node *n = sb; n; n = n->next)
        if (!csc_stage_append(n->stage, &out)) goto fail;
    *result = out;
    return 1;
fail:
    csc_stages_free(&out);
    return 0;
}

// Fills a multi-input table node by node from a function of the node's input values (inputs
// spread evenly over the stage's input bounds; input 0 slowest).
int csc_stage_fill_grid(csc_stage *s, int (*fill)(const f32 *in, f32 *out, void *data),
                        void *data)
{
    int n = s->u.mvlut.nodes, k = s->in_count, m = s->out_count;
    i64 total = 1;
    for (int j = 0; j < k; j++) total *= n;
    f64 scale = 255.0 * (1 << s->u.mvlut.frac);
    for (i64 node = 0; node < total; node++) {
        f32 in[CSC_CHANNELS], out[CSC_CHANNELS] = {0};
        i64 r = node;
        // Splits the node number into base-n digits, last input first. With 17 nodes and 3 inputs,
        // node 307 = 289 + 17 + 1 has index 1 on each axis.
        for (int j = k - 1; j >= 0; j--) {
            int idx = (int)(r % n);
            r /= n;
            in[j] = s->in_bounds[j].min + (s->in_bounds[j].max - s->in_bounds[j].min) * idx / (n - 1);
        }
        if (!fill(in, out, data)) return err_fail(CSC_ERR_FUNCTION);
        for (int o = 0; o < m; o++) {
            const csc_bound &b = s->out_bounds[o];
            // Inverse of the scaling in mvlut_eval, rounded to nearest: with frac 7 and bounds
            // 0..1, 0.5 is stored as 16320. Results somewhat outside the bounds are kept, so -0.1
            // becomes -3264; only what does not fit the 16-bit entry is limited.
            f64 v = (out[o] - b.min) / (b.max - b.min) * scale;
            v = std::floor(v + 0.5);
            if (!(v >= -32767)) v = -32767;  // also NaN from the function or empty bounds
            s->u.mvlut.grid[node * m + o] = (i16)(v > 32767 ? 32767 : v);
        }
    }
    return 1;
}

// Crout LU decomposition with scaled partial pivoting, then one forward and back substitution
// per identity column.  A zero row, or a pivot that comes out exactly zero, marks the matrix
// singular: nothing is stored and *invertible is 0.
int gen_mtx_invert(f32 *m, int stride, int n, f32 *result, int rstride, int *invertible)
{
    f64 scale[16];
    int perm[16];
    *invertible = 0;
    // The local arrays hold at most 16 rows. The return value is 1 in every case, so callers must
    // look at *invertible to learn whether result was filled.
    if (n < 1 || n > 16) return 1;
    f64 a[16][16];
    for (int i = 0; i < n; i++) {
        f64 big = 0;
        for (int j = 0; j < n; j++) {
            a[i][j] = m[i * stride + j];
            big = std::max(big, std::fabs(a[i][j]));
        }
        if (big == 0) return 1;
        scale[i] = 1.0 / big;
    }
    for (int j = 0; j < n; j++) {
        // Entries above the diagonal belong to U and need no pivoting; they must be finished
        // before the rest of column j, which uses them.
        for (int i = 0; i < j; i++) {
            f64 sum = a[i][j];
            for (int k = 0; k < i; k++) sum -= a[i][k] * a[k][j];
            a[i][j] = sum;
        }
        f64 big = -1;
        int imax = j;
        for (int i = j; i < n; i++) {
            f64 sum = a[i][j];
            for (int k = 0; k < j; k++) sum -= a[i][k] * a[k][j];
            a[i][j] = sum;
            // Candidates are compared relative to the largest entry of their original row. For
            // rows (2, 100) and (1, 1) the first column scores 0.02 against 1, so the second row
            // becomes the pivot although its entry is smaller.
            f64 t = scale[i] * std::fabs(sum);
            if (t >= big) {
                big = t;
                imax = i;
            }
        }
        if (imax != j) {
            // Whole rows are swapped, including the multipliers already stored on the left, so
            // that the factors stay consistent. scale[j] is not needed again, so it is only copied
            // over.
            for (int k = 0; k < n; k++) std::swap(a[imax][k], a[j][k]);
            scale[imax] = scale[j];
        }
        perm[j] = imax;
        if (a[j][j] == 0) return 1;
        for (int i = j + 1; i < n; i++) a[i][j] /= a[j][j];
    }
    // The caller's matrix is overwritten with the LU factors of the row-swapped matrix, so keep a
    // copy if the original is still needed. The solve below reads a, not m.
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) m[i * stride + j] = (f32)a[i][j];
    for (int col = 0; col < n; col++) {
        f64 b[16] = {0};
        b[col] = 1;
        int first = -1;
        for (int i = 0; i < n; i++) {
            // Replays the row swaps on the right-hand side while substituting forward. first is
            // the index of the first nonzero value met, which lets the leading zeros of an
            // identity column be skipped.
            int ip = perm[i];
            f64 sum = b[ip];
            b[ip] = b[i];
            if (first >= 0)
                for (int k = first; k < i; k++) sum -= a[i][k] * b[k];
            else if (sum != 0)
                first = i;
            b[i] = sum;
        }
        // Back substitution divides by the diagonal of U, whose entries were all checked against
        // zero during the decomposition. The solution for identity column col is then column col
        // of the inverse.
        for (int i = n - 1; i >= 0; i--) {
            f64 sum = b[i];
            for (int k = i + 1; k < n; k++) sum -= a[i][k] * b[k];
            b[i] = sum / a[i][i];
        }
        for (int k = 0; k < n; k++) result[col + k * rstride] = (f32)b[k];
    }
    *invertible = 1;
    return 1;
}
