// Callback converters: one multi-input function stage that runs a caller's function, optionally
// behind input curves.  The curves spread a compiled grid's nodes unevenly over an input's range
// while the caller's function still sees the values as they came in (each curve is undone by
// bisection before the call).
#include <cmath>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

// One input curve: 256 samples of the caller's curve, as fractions of 32768.
struct csc_curve_rec {
    i32 input;
    csc_bound bounds;
    u16 entry[256];
};

struct csc_callback_rec {
    csc_callback fn;
    void *data;
    csc_curve curve;
    i32 curve_count;
    csc_curve_rec *curves[CSC_CHANNELS];  // by position of the stage's inputs, or none
};

// Curve position of x in 0..255; values outside the bounds are held at the ends (the 256
// entries cover the bounds only).
static f64 curve_pos(const csc_bound &b, f32 x, f64 scale)
{
    f64 span = (f64)b.max - b.min;
    f64 p = span != 0 ? ((f64)x - b.min) / span * scale : 0;
    if (!(p >= 0)) p = 0;
    if (p > scale) p = scale;
    return p;
}

static f32 input_curve(f32 x, void *data, int release)
{
    if (release || !data) return 0;
    const csc_curve_rec *r = (const csc_curve_rec *)data;
    f64 p = curve_pos(r->bounds, x, 255);
    int i = (int)p;
    f64 v = r->entry[i];
    if (i < 255) v += ((f64)r->entry[i + 1] - r->entry[i]) * (p - i);
    return (f32)(r->bounds.min + ((f64)r->bounds.max - r->bounds.min) * v / 32768);
}

static f32 undo_curve(const csc_curve_rec *r, f32 x)
{
    f64 q = curve_pos(r->bounds, x, 32768);
    int lo = 0, hi = 255;
    while (hi > lo + 1) {
        int mid = (lo + hi) / 2;
        if (r->entry[mid] <= q) lo = mid;
        else hi = mid;
    }
    f64 d = (f64)r->entry[hi] - r->entry[lo];
    f64 t = d != 0 ? (q - r->entry[lo]) / d : 0;  // a flat run maps to its start
    return (f32)(r->bounds.min + (t + lo) * ((f64)r->bounds.max - r->bounds.min) / 255);
}

static int callback_eval(void *data, const f32 *in, f32 *out, int release)
{
    csc_callback_rec *r = (csc_callback_rec *)data;
    if (release) {
        f32 dummy[CSC_CHANNELS] = {0};
        int res = r->fn(1, r->data, 0, 0, 0, dummy, 0);
        for (int i = 0; i < CSC_CHANNELS; i++) lib_free(r->curves[i]);
        lib_free(r);
        return res;
    }
    f32 x[3] = {in[0], in[1], in[2]};
    for (int i = 0; i < 3; i++)
        if (r->curves[i]) x[i] = undo_curve(r->curves[i], x[i]);
    return r->fn(0, r->data, x[0], x[1], x[2], out, 0);
}

// A converter that cannot be made still hands the caller's data to the release call, so the
// caller gives up its data at the call whatever the outcome.
static csc_converter *refuse_callback(csc_callback fn, void *data)
{
    f32 dummy[CSC_CHANNELS] = {0};
    if (fn) fn(1, data, 0, 0, 0, dummy, 0);
    return nullptr;
}

csc_converter *csc_new_callback(int channels, int nin, int in_mask, int nout, int out_mask,
                                int grid_hint, csc_callback fn, void *data)
{
    int high = 0, in[CSC_CHANNELS], out[CSC_CHANNELS], ni = 0, no = 0;
    for (int i = 0; i < 4; i++) {
        if (in_mask & (1 << i)) in[ni++] = i;
        if (out_mask & (1 << i)) {
            out[no++] = i;
            high = i + 1;
        }
    }
    if (nin > ni || nin < 0) return err_issue_d(CSC_ERR_INPUT_COUNT, nin), refuse_callback(fn, data);
    if (nout > no || nout < 0)
        return err_issue_d(CSC_ERR_OUTPUT_COUNT, nout), refuse_callback(fn, data);
    csc_callback_rec *rec = (csc_callback_rec *)lib_calloc(1, sizeof *rec);
    if (!rec) return err_no_memory(), refuse_callback(fn, data);
    rec->fn = fn;
    rec->data = data;
    csc_converter *c = csc_new(channels, channels > high ? channels : high);
    if (!c) {
        lib_free(rec);
        return refuse_callback(fn, data);
    }
    c->callback = 1;
    static const csc_bound unit[CSC_CHANNELS] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
    csc_stage *s = csc_stage_mvfunc_new(nin, in, nout, out, callback_eval, rec, unit, 8, 0);
    if (!s || !csc_stage_append(s, &c->stages)) {
        // Either way rec (and with it the caller's data) goes through the release call: the
        // stage's when it exists, else the one that a stage that cannot be made gives its
        // function at once.
        if (s) csc_stage_release(s);
        c->stages = {nullptr, nullptr};
        csc_release(c);
        return nullptr;
    }
    return c;
}

// Puts one sampled curve stage per input in front of the callback stage.  A curve that reports
// failure (a negative result) fails the call with 1302021 and changes nothing.
int csc_add_input_curves(csc_converter *c, csc_curve curve, const csc_bound *bounds)
{
    if (!c->callback || !c->stages.first || c->stages.first->stage->kind != CSC_MVFUNC)
        return err_fail(CSC_ERR_FUNCTION);
    csc_stage *cb = c->stages.first->stage;
    csc_callback_rec *rec = (csc_callback_rec *)cb->u.mv.data;
    if (rec->curve_count) return err_fail(CSC_ERR_FUNCTION);
    csc_curve_rec *made[CSC_CHANNELS] = {nullptr};
    for (int i = 0; i < cb->in_count && i < 3; i++) {
        csc_curve_rec *r = (csc_curve_rec *)lib_calloc(1, sizeof *r);
        if (!r) goto nomem;
        made[i] = r;
        r->input = i;
        r->bounds = c->in_bounds[cb->in_ch[i]];
        for (int j = 0; j < 256; j++) {
            f32 v = curve(i, (f32)j * 0.0039215689f);
            if (!(v >= 0) || v > 2.0f) {
                for (int k = 0; k < CSC_CHANNELS; k++) lib_free(made[k]);
                return err_fail(CSC_ERR_CURVE);
            }
            f64 e = std::floor((f64)v * 32768 + 0.5);
            r->entry[j] = (u16)(e > 65535 ? 65535 : e);
        }
    }
    {
        int nc = cb->in_count < 3 ? cb->in_count : 3;
        csc_stage *st[3] = {nullptr};
        csc_node *nd[3] = {nullptr};
        int ok = 1;
        for (int i = 0; i < nc && ok; i++) {
            int k = cb->in_ch[i];
            st[i] = csc_stage_func_new(1, &k, &k, input_curve, made[i], &c->in_bounds[k], 8, 0);
            nd[i] = (csc_node *)lib_alloc(sizeof(csc_node));
            ok = st[i] && nd[i];
        }
        if (!ok) {
            for (int i = 0; i < nc; i++) {
                if (st[i]) csc_stage_release(st[i]);
                lib_free(nd[i]);
            }
            goto nomem;
        }
        for (int i = nc - 1; i >= 0; i--) {
            st[i]->refs = 1;
            nd[i]->stage = st[i];
            nd[i]->prev = nullptr;
            nd[i]->next = c->stages.first;
            c->stages.first->prev = nd[i];
            c->stages.first = nd[i];
        }
    }
    if (bounds) {
        for (int o = 0; o < cb->out_count; o++) cb->out_bounds[o] = bounds[o];
    }
    rec->curve = curve;
    rec->curve_count = cb->in_count < 3 ? cb->in_count : 3;
    for (int i = 0; i < CSC_CHANNELS; i++) rec->curves[i] = made[i];
    return 1;
nomem:
    for (int k = 0; k < CSC_CHANNELS; k++) lib_free(made[k]);
    return err_no_memory(), 0;
}
