// Colour converters: creation, references, spaces, stage appending, building, concatenation,
// callback converters with input curves, dependency queries and exact float conversion.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

// Builds and edits reference-counted colour converters, each an ordered list of stages with
// channel counts, bounds and spaces at both ends. A caller makes a converter, sets its input
// space, appends stages and then builds it. The build and the range map both carry the input
// bounds through the stages, so those bounds must be in place first. Conversion runs a colour
// through the same list, and the dependency queries run flags through it instead of values.
// Concatenation joins two lists into a new converter and leaves the caller's references on both
// sources alone.
csc_converter *csc_new(int in_count, int out_count)
{
    if (in_count < 1 || in_count > CSC_CHANNELS)
        return (csc_converter *)(err_issue_d(CSC_ERR_INPUT_COUNT, in_count), nullptr);
    if (out_count < 1 || out_count > CSC_CHANNELS)
        return (csc_converter *)(err_issue_d(CSC_ERR_OUTPUT_COUNT, out_count), nullptr);
    csc_converter *c = (csc_converter *)lib_calloc(1, sizeof(csc_converter));
    if (!c) return (csc_converter *)(err_no_memory(), nullptr);
    c->refs = 1;
    c->in_count = in_count;
    c->out_count = out_count;
    for (int i = 0; i < CSC_CHANNELS; i++) {
        c->in_bounds[i] = {0, 1};
        c->out_bounds[i] = {0, 1};
    }
    return c;
}

void csc_retain(csc_converter *c)
{
    if (c) c->refs++;
}

// Drops one reference and tears the converter down when the last one goes; null is accepted, so
// error paths can call it without a check.
void csc_release(csc_converter *c)
{
    if (!c || --c->refs > 0) return;
    if (c->card_release && c->card_tables) c->card_release(c->card_tables);
    if (c->cache_free) c->cache_free(c);
    if (c->chain) csc_compiled_free(c->chain);
    csc_stages_free(&c->stages);
    lib_free(c->in_name);
    lib_free(c->out_name);
    lib_free(c);
}

// The copy is made before the old string is freed, so a failed allocation leaves the old name in
// place and name may even be the slot's own string. A null name clears the slot.
static int set_name(char **slot, const char *name)
{
    char *copy = nullptr;
    if (name && !(copy = lib_strdup(name))) return err_no_memory(), 0;
    lib_free(*slot);
    *slot = copy;
    return 1;
}

int csc_set_input_space(csc_converter *c, int space)
{
    if (!set_name(&c->in_name, csc_space_name(space))) return 0;
    c->in_space = space;
    const csc_bound *b = csc_space_bounds(space);
    // Only the first three channels take bounds from the space. A fourth keeps what it had, which
    // is 0 to 1 in a new converter.
    for (int i = 0; i < 3 && i < c->in_count; i++) c->in_bounds[i] = b[i];
    memcpy(c->black, csc_space_black(space), sizeof c->black);
    memcpy(c->white, csc_space_white(space), sizeof c->white);
    return 1;
}

// Leaves in_space as it is, so a new converter stays at 0, the number for a custom space. Black
// and white both start at the low bounds, so a caller with real values must store them after this
// call.
int csc_set_input_space_named(csc_converter *c, const char *name, int count, const csc_bound *b)
{
    if (!set_name(&c->in_name, name)) return 0;
    for (int i = 0; i < count && i < CSC_CHANNELS; i++) c->in_bounds[i] = b[i];
    for (int i = 0; i < 3; i++) c->black[i] = c->white[i] = c->in_bounds[i].min;
    return 1;
}

// A space of 0 or less records the number but keeps the current name, which csc_set_output_name
// can set separately.
int csc_set_output_space(csc_converter *c, int space)
{
    c->out_space = space;
    if (space > 0) return set_name(&c->out_name, csc_space_name(space));
    return 1;
}

int csc_set_output_name(csc_converter *c, const char *name) { return set_name(&c->out_name, name); }
int csc_input_space(const csc_converter *c) { return c->in_space; }
int csc_output_space(const csc_converter *c) { return c->out_space; }
const char *csc_output_space_name(const csc_converter *c) { return c->out_name; }
int csc_input_channels(const csc_converter *c) { return c->in_count; }
int csc_output_channels(const csc_converter *c) { return c->out_count; }
const csc_bound *csc_input_bounds(const csc_converter *c) { return c->in_bounds; }
const csc_bound *csc_output_bounds(const csc_converter *c) { return c->out_bounds; }

int csc_stage_count(const csc_converter *c)
{
    int n = 0;
    for (const csc_node *node = c->stages.first; node; node = node->next) n++;
    return n;
}

// Appends a freshly made stage (or frees it when there is none to append).
static int add_stage(csc_converter *c, csc_stage *s)
{
    if (!s) return 0;
    if (!csc_stage_append(s, &c->stages)) {
        csc_stage_release(s);
        return 0;
    }
    return 1;
}

int csc_add_matrix(csc_converter *c, int nin, const int *in, int nout, const int *out, int offset,
                   const f32 *coef, const csc_bound *bounds, int precision, int clamp, int wrap)
{
    return add_stage(c, csc_stage_matrix_new(nin, in, nout, out, offset ? 1 : 0, coef, 1, bounds,
                                             precision, clamp, wrap));
}

f32 csc_curve_gamma_encode(f32 x, void *data, int release);
f32 csc_curve_gamma_decode(f32 x, void *data, int release);

int csc_add_gamma(csc_converter *c, int n, const int *in, const int *out, f32 gamma, int encode,
                  int precision)
{
    csc_bound b[CSC_CHANNELS];
    for (int i = 0; i < CSC_CHANNELS; i++) b[i] = {0, 1};
    csc_stage *s = csc_stage_func_new(n, in, out, encode ? csc_curve_gamma_encode : csc_curve_gamma_decode,
                                      nullptr, b, precision, 0);
    if (!s) return 0;
    s->u.fn.analytic = 1;
    s->u.fn.family = 1;
    s->u.fn.encode = encode ? 1 : 0;
    s->u.fn.param = gamma;
    // The curve's data points at the parameter inside this same stage, so it can be set only once
    // the stage exists and stays valid as long as the stage does. A bytewise copy of the stage
    // would still point into the original.
    s->u.fn.data = &s->u.fn.param;
    return add_stage(c, s);
}

int csc_add_1d_func(csc_converter *c, int n, const int *in, const int *out, csc_func1 fn,
                    void *data, const csc_bound *bounds, int precision, int clamp)
{
    return add_stage(c, csc_stage_func_new(n, in, out, fn, data, bounds, precision, clamp));
}

int csc_add_1d_lut16(csc_converter *c, int n, const int *in, const int *out, const i16 *table,
                     int count, int frac, const csc_bound *bounds, int precision)
{
    csc_stage *s = csc_stage_lut_new(n, in, out, count, frac, bounds, precision);
    if (!s) return 0;
    // The entries are copied, so the caller keeps ownership of its table, which must hold at least
    // count values.
    memcpy(s->u.lut.table, table, (size_t)count * sizeof(i16));
    return add_stage(c, s);
}

int csc_add_1d_lut8(csc_converter *c, int n, const int *in, const int *out, const u8 *bytes,
                    int count, const csc_bound *bounds)
{
    csc_stage *s = csc_stage_lut_new(n, in, out, count, 0, bounds, 8);
    if (!s) return 0;
    // With no fraction bits the bytes are stored unscaled: 255 stays 255.
    for (int i = 0; i < count; i++) s->u.lut.table[i] = bytes[i];
    return add_stage(c, s);
}

int csc_add_mv_func(csc_converter *c, int nin, const int *in, int nout, const int *out,
                    csc_funcn fn, void *data, const csc_bound *bounds, int precision, int clamp)
{
    return add_stage(c, csc_stage_mvfunc_new(nin, in, nout, out, fn, data, bounds, precision, clamp));
}

// Counts nout values for each grid node: 3 inputs, 3 outputs and 16 nodes a side give 16 x 16 x 16
// x 3 = 12288. Both callers ask only after csc_stage_mvlut_new has accepted the sizes.
static size_t grid_values(int nin, int nout, int nodes)
{
    size_t n = (size_t)nout;
    for (int i = 0; i < nin; i++) n *= (size_t)nodes;
    return n;
}

int csc_add_mv_lut16(csc_converter *c, int nin, const int *in, int nout, const int *out,
                     int nodes, const i16 *grid, int frac, const csc_bound *bounds, int precision,
                     int clamp)
{
    csc_stage *s = csc_stage_mvlut_new(nin, in, nout, out, nodes, frac, bounds, precision, clamp);
    if (!s) return 0;
    memcpy(s->u.mvlut.grid, grid, grid_values(nin, nout, nodes) * sizeof(i16));
    return add_stage(c, s);
}

int csc_add_mv_lut8(csc_converter *c, int nin, const int *in, int nout, const int *out, int nodes,
                    const u8 *bytes, const csc_bound *bounds, int clamp)
{
    csc_stage *s = csc_stage_mvlut_new(nin, in, nout, out, nodes, 4, bounds, 8, clamp);
    if (!s) return 0;
    size_t n = grid_values(nin, nout, nodes);
    // Four fraction bits mean a scale of 16, so byte 255 becomes 4080, which fits in an i16.
    for (size_t i = 0; i < n; i++) s->u.mvlut.grid[i] = (i16)(bytes[i] * 16);
    return add_stage(c, s);
}

int csc_add_copy(csc_converter *c, int n, const int *in, const int *out)
{
    return add_stage(c, csc_stage_copy_new(n, in, out));
}

int csc_add_range_map(csc_converter *c, int n, const int *ch, const csc_bound *target)
{
    int count;
    csc_bound cur[CSC_CHANNELS];
    if (n < 0 || n > CSC_CHANNELS) return err_fail(CSC_ERR_BOUNDS);
    // The map starts from the bounds as they stand after the stages added so far, so its place in
    // the order of calls matters. Channels are then checked against count, the number present at
    // this point, not against in_count.
    if (!csc_stages_bounds(c->stages.first, c->in_count, c->in_bounds, &count, cur)) return 0;
    for (int i = 0; i < n; i++)
        if (ch[i] < 0 || ch[i] >= count) return err_fail(CSC_ERR_BOUNDS);
    return csc_stage_range_map(n, ch, target, cur, &c->stages);
}

// Changes the stage object itself, so any other list holding that stage sees the new bounds. The
// converter's own out_bounds do not follow until csc_build runs again.
void csc_set_last_stage_bounds(csc_converter *c, const csc_bound *bounds)
{
    if (!c->stages.last) return;
    csc_stage *s = c->stages.last->stage;
    for (int o = 0; o < s->out_count; o++) s->out_bounds[o] = bounds[o];
}

// The stages may end with more channels than out_count, and the extra ones are ignored; ending
// with fewer is an error. Later additions neither clear built nor refresh out_bounds, so this call
// belongs after the last stage.
int csc_build(csc_converter *c)
{
    int count;
    csc_bound cur[CSC_CHANNELS];
    if (!csc_stages_bounds(c->stages.first, c->in_count, c->in_bounds, &count, cur)) return 0;
    if (count < c->out_count) return err_fail(CSC_ERR_BOUNDS);
    for (int i = 0; i < c->out_count; i++) c->out_bounds[i] = cur[i];
    c->built = 1;
    return 1;
}

// A colour far outside the input space (or infinite, or not a number) can overflow a stage into
// infinities whose differences are not numbers; such a colour is refused, so that no caller
// turns a value that is not a number into a byte.
int csc_convert_colour(csc_converter *c, const f32 *in, f32 *out)
{
    f32 v[CSC_CHANNELS];
    if (!csc_stages_apply(in, v, c->stages.first, c->in_count)) return 0;
    for (int i = 0; i < c->out_count; i++)
        if (!std::isfinite(v[i])) return err_issue(CSC_ERR_NOT_A_NUMBER), 0;
    // Copied only after each output has passed the check, so a refused colour leaves out
    // untouched. Working in v also lets in and out be the same array.
    for (int i = 0; i < c->out_count; i++) out[i] = v[i];
    return 1;
}

// Names are not compared: two custom spaces both have number 0 and count as equal here.
int csc_is_identity(const csc_converter *c)
{
    return !c->stages.first && c->in_count == c->out_count && c->in_space == c->out_space;
}

// Runs dependency flags through the stages (see csc.h: per-channel stages carry each flag,
// mixing stages set all outputs when any input is flagged).
static void dependency(const csc_converter *c, int *flag)
{
    for (const csc_node *n = c->stages.first; n; n = n->next) {
        const csc_stage *s = n->stage;
        int in[CSC_CHANNELS], any = 0;
        // The input flags are saved before an output is written, because a stage may reuse channel
        // numbers. A copy from 0,1 to 1,0 turns flags 1,0 into 0,1; without the saved values both
        // would end as 1.
        for (int i = 0; i < s->in_count; i++) any |= in[i] = flag[s->in_ch[i]];
        bool per_channel = s->kind == CSC_FUNC || s->kind == CSC_LUT || s->kind == CSC_COPY;
        for (int o = 0; o < s->out_count; o++) flag[s->out_ch[o]] = per_channel ? in[o] : any;
    }
}

static int stages_read(const csc_converter *c, int ch)
{
    for (const csc_node *n = c->stages.first; n; n = n->next)
        for (int i = 0; i < n->stage->in_count; i++)
            if (n->stage->in_ch[i] == ch) return 1;
    return 0;
}

// Flags the three colour inputs and looks at output 3. A fourth input starts unflagged, so black
// that merely passes through does not count.
int csc_black_from_colour(const csc_converter *c)
{
    if (!c->stages.first || (c->in_count != 3 && c->in_count != 4) || c->out_count != 4) return 0;
    int f[CSC_CHANNELS] = {1, 1, 1, 0, 0, 0, 0, 0};
    dependency(c, f);
    return f[3];
}

// The reverse question: only input 3 is flagged, and a flag on one of the first three outputs is
// enough.
int csc_black_into_colour(const csc_converter *c)
{
    if (!c->stages.first || c->in_count != 4 || (c->out_count != 3 && c->out_count != 4)) return 0;
    int f[CSC_CHANNELS] = {0, 0, 0, 1, 0, 0, 0, 0};
    dependency(c, f);
    return f[0] || f[1] || f[2];
}

int csc_used_input_mask(const csc_converter *c)
{
    int mask = 0;
    if (!c->stages.first) return 0;
    for (int i = 0; i < c->in_count; i++) {
        // An input that no stage reads would keep its flag and show up in the output of the same
        // number, so it is skipped before the flags are run.
        if (!stages_read(c, i)) continue;
        int f[CSC_CHANNELS] = {0};
        f[i] = 1;
        dependency(c, f);
        for (int o = 0; o < c->out_count; o++)
            if (f[o]) mask |= 1 << i;
    }
    return mask;
}

int csc_live_output_mask(const csc_converter *c)
{
    if (!c->stages.first) return 0;
    int f[CSC_CHANNELS] = {0};
    // One pass is enough here, since it does not matter which input reaches an output. Inputs that
    // no stage reads start at 0, so a channel merely left lying there is not reported as live.
    for (int i = 0; i < c->in_count; i++) f[i] = stages_read(c, i);
    dependency(c, f);
    int mask = 0;
    for (int o = 0; o < c->out_count; o++)
        if (f[o]) mask |= 1 << o;
    return mask;
}

// Concatenation: a then b, bridged through XYZ when both name different table spaces.
csc_converter *csc_concat(csc_converter *a, csc_converter *b)
{
    if (a->out_count < b->in_count) return (csc_converter *)(err_issue(CSC_ERR_CONCAT), nullptr);
    csc_list bridge = {nullptr, nullptr};
    if (a->out_space == b->in_space) {
        // The empty bridge serves as the left-hand list, so the result is just b's stages.
        if (!csc_stages_join(&bridge, &b->stages, &bridge)) return nullptr;
    } else if (a->out_space == 0 || b->in_space == 0) {
        return (csc_converter *)(err_issue(CSC_ERR_CONCAT), nullptr);
    } else {
        // Both spaces must be prepared before their chains are fetched. The first chain leads from
        // a's output space to XYZ, the second from XYZ to b's input space.
        if (!csc_space_prepare(a->out_space) || !csc_space_prepare(b->in_space)) return nullptr;
        csc_list mid;
        if (!csc_stages_join(csc_space_chain(a->out_space, 1), csc_space_chain(b->in_space, 0), &mid))
            return nullptr;
        int ok = csc_stages_join(&mid, &b->stages, &bridge);
        csc_stages_free(&mid);
        if (!ok) return nullptr;
    }
    int outs = b->out_count;
    // When b works on three channels, a's fourth is kept as a fourth output instead of being cut
    // off. The build below still fails if the stages end with fewer than four.
    if (a->out_count == 4 && b->in_count == 3 && b->out_count == 3) outs = 4;
    csc_converter *r = csc_new(a->in_count, outs);
    int ok = r != nullptr;
    if (ok) {
        if (a->in_space > 0) ok = csc_set_input_space(r, a->in_space);
        else if (a->in_name) ok = csc_set_input_space_named(r, a->in_name, a->in_count, a->in_bounds);
        else for (int i = 0; i < a->in_count; i++) r->in_bounds[i] = a->in_bounds[i];
        // csc_set_input_space fills three channels at most, so the bounds of a fourth are carried
        // over here, before csc_build pushes them through the stages.
        if (a->in_space > 0)
            for (int i = 3; i < a->in_count; i++) r->in_bounds[i] = a->in_bounds[i];
    }
    if (ok) {
        r->out_space = b->out_space;
        if (b->out_name) ok = csc_set_output_name(r, b->out_name);
    }
    if (ok) ok = csc_stages_join(&a->stages, &bridge, &r->stages);
    if (ok) ok = csc_build(r);
    // The bridge is temporary and is freed on success and failure alike. On failure r may be null
    // or partly filled, and csc_release handles both.
    csc_stages_free(&bridge);
    if (!ok) {
        csc_release(r);
        return nullptr;
    }
    return r;
}
