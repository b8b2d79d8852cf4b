// Colour maps and ternary raster operations in scripts: converters loaded from colour table
// files or described by a script function, converters and 4 x 5 colour matrices applied to
// drawable objects, and the 256 ternary raster operations by name or number.
#include <cmath>
#include <cstring>

#include "pfvra/api/api.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/rop3.h"
#include "pfvra/icc/icc.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/kvf/kvf_objects.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"

#define ERR_KVF_CMAP_SPACES 1301101     // a converter that cannot be applied to colours
#define ERR_KVF_MATRIX_SIZE 1301102     // a colour matrix without 20 elements (count)
#define ERR_KVF_MATRIX_VALUE 1301103    // a colour matrix element that is no number (index)
#define ERR_KVF_CMAP_RESULT 1301104     // a selected output slot left without a number (slot)
#define ERR_KVF_SEL_COUNT 1301105       // a selection of the wrong size (argument, size, expected)
#define ERR_KVF_SEL_EMPTY 1301106       // an empty channel selection (argument)
#define ERR_KVF_SEL_LARGE 1301107       // a selection with too many channels (argument, size)
#define ERR_KVF_SEL_MEMBER 1301108      // a selection member outside 0 to 3 (argument)
#define ERR_KVF_IN_BOUNDS_SIZE 1301109  // input bounds without eight elements
#define ERR_KVF_IN_BOUNDS_VALUE 1301110 // an input bound that is no number
#define ERR_KVF_IN_BOUNDS_ORDER 1301111 // an input minimum not below its maximum
#define ERR_KVF_OUT_BOUNDS_SIZE 1301112
#define ERR_KVF_OUT_BOUNDS_VALUE 1301113
#define ERR_KVF_OUT_BOUNDS_ORDER 1301114
#define ERR_KVF_ROP3_NAME 1301174       // a ternary operation name not in the table (name)
#define ERR_KVF_IMAGE_SETTER 1301203    // colour maps under the CMYK_image_setter space

namespace {

// ---- selections and bounds

// A channel selection as a bit mask of slots 0 to 3; absent or null selects channel 0 alone for
// "mono" and 0, 1, 2 otherwise.  -1 after the message or error.
int read_selection(qel_obj **args, int argc, int index, qel_func *self, int mono, int most)
{
    qel_obj *o = index < argc ? args[index] : nullptr;
    if (!o || o == qel_null)
        return mono ? 1 : 7;
    qel_set *s = qel_as_set(o);
    if (!s)
        return qel_argerror(args, index, self), -1;
    if (s->count == 0)
        return err_issue_d(ERR_KVF_SEL_EMPTY, index + 1), kvf_lib_error(), -1;
    if ((int)s->count > most)
        return err_issue_dd(ERR_KVF_SEL_LARGE, index + 1, (i32)s->count), kvf_lib_error(), -1;
    int mask = 0;
    u32 pos = 0;
    qel_obj *m;
    while (qel_set_next(s, &pos, &m)) {
        qel_int *i = qel_as_int(m);
        if (!i || i->value < 0 || i->value > 3)
            return err_issue_d(ERR_KVF_SEL_MEMBER, index + 1), kvf_lib_error(), -1;
        mask |= 1 << i->value;
    }
    return mask;
}

int popcount4(int mask) { return (mask & 1) + (mask >> 1 & 1) + (mask >> 2 & 1) + (mask >> 3 & 1); }

// The n numbers of an array as floats: 1, or 0 after raising size_code (with the array's
// length) or value_code (with the index of the first element that is no number).
int read_floats(const qel_array *a, u32 n, f32 *out, int size_code, int value_code)
{
    if (a->len != n)
        return err_issue_d(size_code, (i32)a->len), 0;
    for (u32 i = 0; i < n; i++) {
        qel_obj *e = a->elems[i];
        if (qel_as_int(e))
            out[i] = (f32)qel_as_int(e)->value;
        else if (qel_as_float(e))
            out[i] = (f32)qel_as_float(e)->value;
        else
            return err_issue_d(value_code, (i32)i), 0;
    }
    return 1;
}

// Bounds of a custom space: eight numbers, a (minimum, maximum) pair per slot; null keeps the
// defaults.  1 read, 0 after the message or error.
int read_bounds(qel_obj **args, int index, qel_func *self, csc_bound out[4], const int codes[3])
{
    qel_obj *o = args[index];
    if (o == qel_null)
        return 1;
    qel_array *a = qel_as_array(o);
    if (!a)
        return qel_argerror(args, index, self), 0;
    f32 v[8];
    if (!read_floats(a, 8, v, codes[0], codes[1]))
        return kvf_lib_error(), 0;
    for (int i = 0; i < 4; i++) {
        if (!(v[2 * i] < v[2 * i + 1]))
            return err_issue_d(codes[2], i), kvf_lib_error(), 0;
        out[i] = {v[2 * i], v[2 * i + 1]};
    }
    return 1;
}

// ---- the script's conversion function

struct cmap_callback {
    qel_obj *fn, *data, *in, *out;
    int in_mask, out_mask;
};

// Whether the interpreter runs: a converter may outlive it (held by a tree or a cache), and its
// objects go with the interpreter's heap, so afterwards only the record itself is freed.
int interpreter_live;

void callback_free(cmap_callback *r)
{
    if (!interpreter_live) {
        lib_free(r);
        return;
    }
    qel_unref(r->fn);
    qel_unref(r->data);
    qel_unref(r->in);
    qel_unref(r->out);
    lib_free(r);
}

int set_float(qel_obj *array, int i, f64 v)
{
    qel_obj *f = qel_new_float(v);
    qel_obj *k = f ? qel_new_int(i) : nullptr;
    qel_rc rc = k ? qel_assign(array, k, f) : qel_rc::fail;
    qel_unref(k);
    qel_unref(f);
    return rc == qel_rc::ok;
}

int run_callback(int release, void *data, f32 a, f32 b, f32 c, f32 *out, int)
{
    cmap_callback *r = (cmap_callback *)data;
    if (release) {
        callback_free(r);
        return 1;
    }
    if (!interpreter_live)
        return err_issue_s(ERR_KVF_SCRIPT, "colour map used after the interpreter stopped"), 0;
    const f32 values[3] = {a, b, c};
    int k = 0;
    for (int slot = 0; slot < 4; slot++)
        if (!set_float(r->in, slot, (r->in_mask >> slot & 1) && k < 3 ? values[k++] : 0.0))
            return err_issue_s(ERR_KVF_SCRIPT, qel_message ? qel_message : "ran out of memory"), 0;
    if (const char *m = qel_funcall(r->fn, "ooo", r->data, r->in, r->out))
        return err_issue_s(ERR_KVF_SCRIPT, m), 0;
    qel_array *o = qel_as_array(r->out);
    k = 0;
    for (int slot = 0; slot < 4; slot++) {
        if (!(r->out_mask >> slot & 1))
            continue;
        qel_obj *e = o && (u32)slot < o->len ? o->elems[slot] : nullptr;
        if (qel_as_int(e))
            out[k++] = (f32)qel_as_int(e)->value;
        else if (qel_as_float(e))
            out[k++] = (f32)qel_as_float(e)->value;
        else
            return err_issue_d(ERR_KVF_CMAP_RESULT, slot), 0;
    }
    return 1;
}

// The curves function during csc_add_input_curves, which calls back synchronously, and whether
// a call of it failed (its message is then the interpreter's).
qel_obj *curves_fn, *curves_data;
int curve_failed;

f32 run_curve(int input, f32 x)
{
    f64 v = 0;
    if (curve_failed || qel_funcall(curves_fn, "f=ifo", &v, input, (f64)x, curves_data)) {
        curve_failed = 1;
        return -1.0f;
    }
    return (f32)v;
}

// ---- make_cmap

qel_rc check_selection_size(int mask, int expected, int index)
{
    if (popcount4(mask) != expected)
        return err_issue_ddd(ERR_KVF_SEL_COUNT, index + 1, popcount4(mask), expected), kvf_lib_error();
    return qel_rc::ok;
}

qel_rc make_from_file(qel_obj **args, int argc, qel_func *self)
{
    qel_string *name = qel_as_string(args[0]);
    if (!name)
        return qel_argerror(args, 0, self);
    int in_mask = 0, out_mask = 0;
    if (argc == 3) {
        if ((in_mask = read_selection(args, argc, 1, self, 0, 3)) < 0 ||
            (out_mask = read_selection(args, argc, 2, self, 0, 4)) < 0)
            return qel_rc::fail;
    }
    // A confined job reads colour tables only below its roots, as every other file it opens.
    if (!kvf_check_path(name->text, "rb"))
        return kvf_lib_error();
    csc_converter *c = csc_load_file(name->text);
    if (!c)
        return kvf_lib_error();
    if (argc == 3 && (check_selection_size(in_mask, csc_input_channels(c), 1) != qel_rc::ok ||
                      check_selection_size(out_mask, csc_output_channels(c), 2) != qel_rc::ok)) {
        csc_release(c);
        return qel_rc::fail;
    }
    return qel_ret_with_decref(kvf_new_cmap(c));
}

qel_rc make_from_function(qel_obj **args, int argc, qel_func *self)
{
    qel_string *in_name = qel_as_string(args[0]), *out_name = qel_as_string(args[2]);
    if (!in_name)
        return qel_argerror(args, 0, self);
    if (!out_name)
        return qel_argerror(args, 2, self);
    int in_space = csc_space_by_name(in_name->text), out_space = csc_space_by_name(out_name->text);
    int in_mask = read_selection(args, argc, 6, self, in_space == CSC_MONO, 3);
    if (in_mask < 0)
        return qel_rc::fail;
    int out_mask = read_selection(args, argc, 7, self, out_space == CSC_MONO, 4);
    if (out_mask < 0)
        return qel_rc::fail;
    csc_bound in_bounds[4] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, out_bounds[4] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}};
    static const int in_codes[3] = {ERR_KVF_IN_BOUNDS_SIZE, ERR_KVF_IN_BOUNDS_VALUE, ERR_KVF_IN_BOUNDS_ORDER};
    static const int out_codes[3] = {ERR_KVF_OUT_BOUNDS_SIZE, ERR_KVF_OUT_BOUNDS_VALUE, ERR_KVF_OUT_BOUNDS_ORDER};
    if (in_space <= 0 && !read_bounds(args, 1, self, in_bounds, in_codes))
        return qel_rc::fail;
    if (out_space <= 0 && !read_bounds(args, 3, self, out_bounds, out_codes))
        return qel_rc::fail;
    if (in_space > 0) {
        const csc_bound *b = csc_space_bounds(in_space);
        for (int i = 0; i < 3; i++) in_bounds[i] = b[i];
        in_bounds[3] = {0, 1};
    }
    if (out_space > 0) {
        const csc_bound *b = csc_space_bounds(out_space);
        for (int i = 0; i < 3; i++) out_bounds[i] = b[i];
        out_bounds[3] = {0, 1};
    }
    if ((in_space <= 0 || out_space <= 0 || args[4] != qel_null) && !qel_as_func(args[4]))
        return qel_argerror(args, 4, self);
    i32 grid = 16;
    if (argc >= 9) {
        qel_int *g = qel_as_int(args[8]);
        if (!g || g->value < 2 || g->value > 100)
            return qel_argerror(args, 8, self);
        grid = g->value;
    }
    if (argc == 10 && !qel_as_func(args[9]))
        return qel_argerror(args, 9, self);
    if (!qel_as_func(args[4])) {
        // Two named spaces without a function: the colour module's own conversion.
        csc_converter *c = csc_space_converter(in_space, out_space, 0);
        return c ? qel_ret_with_decref(kvf_new_cmap(c)) : kvf_lib_error();
    }

    cmap_callback *r = (cmap_callback *)lib_calloc(1, sizeof *r);
    if (!r)
        return kvf_no_memory();
    r->in = qel_new_array();
    r->out = qel_new_array();
    if (!r->in || !r->out) {
        callback_free(r);
        return qel_rc::fail;
    }
    for (int i = 0; i < 4; i++)
        if (!set_float(r->in, i, 0) || !set_float(r->out, i, 0)) {
            callback_free(r);
            return qel_rc::fail;
        }
    r->fn = qel_ref(args[4]);
    r->data = qel_ref(args[5]);
    r->in_mask = in_mask;
    r->out_mask = out_mask;
    int nin = popcount4(in_mask), nout = popcount4(out_mask);
    // The converter owns r from here on, made or not.
    csc_converter *c = csc_new_callback(nin, nin, in_mask, nout, out_mask, grid, run_callback, r);
    if (!c)
        return kvf_lib_error();
    // Channels are numbered by their slots, so every slot's bounds go in and the selected ones count.
    int ok = in_space > 0 ? csc_set_input_space(c, in_space)
                          : csc_set_input_space_named(c, "numeric", 4, in_bounds);
    if (ok && out_space > 0)
        ok = csc_set_output_space(c, out_space);
    if (ok && argc == 10) {
        curves_fn = args[9];
        curves_data = args[5];
        curve_failed = 0;
        ok = csc_add_input_curves(c, run_curve, in_bounds);
        curves_fn = curves_data = nullptr;
        if (curve_failed) {
            // The script's own message says why, not the colour module's.
            csc_release(c);
            err_clear();
            return qel_rc::fail;
        }
    } else if (ok) {
        csc_set_last_stage_bounds(c, out_bounds);
    }
    if (ok)
        ok = csc_build(c);
    if (!ok) {
        csc_release(c);
        return kvf_lib_error();
    }
    return qel_ret_with_decref(kvf_new_cmap(c));
}

qel_rc bi_make_cmap(qel_obj **args, int argc, qel_func *self)
{
    if (argc == 1 || argc == 3)
        return make_from_file(args, argc, self);
    if (argc == 6 || argc == 8 || argc == 9 || argc == 10)
        return make_from_function(args, argc, self);
    return qel_argcounts(argc, self, "1, 3, 6, 8, 9 or 10");
}

// ---- cmap

// The switch is on unless it is the integer 0 or null.
int switch_on(qel_obj *o)
{
    if (!o || o == qel_null)
        return 0;
    qel_int *i = qel_as_int(o);
    return !i || i->value != 0;
}

qel_rc answer_recoloured(qel_obj *object, gob *before, gob *after)
{
    if (!after)
        return kvf_lib_error();
    if (after == before) {
        gob_handle_release(after);
        return qel_ret_no_decref(object);
    }
    return qel_ret_with_decref(kvf_new_gob(after));
}

qel_rc bi_cmap(qel_obj **args, int argc, qel_func *self)
{
    if (argc < 2 || argc > 3)
        return qel_argcount(argc, self, 3);
    csc_converter *c = kvf_cmap_of(args[1]);
    if (c && argc != 3)
        return qel_argcount(argc, self, 3);
    f32 m[20];
    if (!c) {
        qel_array *a = qel_as_array(args[1]);
        if (!a)
            return qel_argerror(args, 1, self);
        if (!read_floats(a, 20, m, ERR_KVF_MATRIX_SIZE, ERR_KVF_MATRIX_VALUE))
            return kvf_lib_error();
    } else {
        int out = csc_output_space(c), in = csc_input_space(c);
        if (out <= 0 || (in > 0 && in != out))
            return err_issue(ERR_KVF_CMAP_SPACES), kvf_lib_error();
    }
    gc_state *s = gc_current();
    if (!s)
        return err_issue_s(ERR_API_NO_DEVICE, "cmap"), kvf_lib_error();
    qel_obj *g = qel_to_gob(args[0]);
    if (!g)
        return qel_rc::fail;
    if (s->colour_space == CSC_CMYK_IMAGE_SETTER) {
        qel_unref(g);
        return err_issue(ERR_KVF_IMAGE_SETTER), kvf_lib_error();
    }
    int on = argc == 3 && switch_on(args[2]);
    gob *before = kvf_gob_of(g), *after;
    if (c) {
        csc_retain(c);
        after = gob_handle_converter(gob_handle_retain(before), c, on);
    } else {
        after = gob_handle_colour_matrix(gob_handle_retain(before), m, !on, s->colour_space);
    }
    qel_rc rc = answer_recoloured(g, before, after);
    qel_unref(g);
    return rc;
}

// ---- ternary raster operations

// Entries 256 and on: the classic names of fifteen operations.
const struct {
    const char *name;
    i32 op;
} rop3_aliases[] = {
    {"BLACKNESS", 0x00}, {"NOTSRCERASE", 0x11}, {"NOTSRCCOPY", 0x33}, {"SRCERASE", 0x44},
    {"DSTINVERT", 0x55}, {"PATINVERT", 0x5A},   {"SRCINVERT", 0x66},  {"SRCAND", 0x88},
    {"MERGEPAINT", 0xBB}, {"MERGECOPY", 0xC0},  {"SRCCOPY", 0xCC},    {"SRCPAINT", 0xEE},
    {"PATCOPY", 0xF0},   {"PATPAINT", 0xFB},    {"WHITENESS", 0xFF},
};

}  // namespace

i32 kvf_rop3_lookup(const char *name)
{
    for (i32 i = 0; i < 256; i++)
        if (strcmp(rop3_name(i), name) == 0)
            return i;
    for (const auto &a : rop3_aliases)
        if (strcmp(a.name, name) == 0)
            return a.op;
    return -1;
}

namespace {

struct rop3_build {
    i32 space;
};

gob *rop3_composite(gob *a, i32 code, gob *b, void *data)
{
    if (!a || !b) {
        gob_handle_release(a);
        gob_handle_release(b);
        return nullptr;
    }
    return gob_handle_composite(a, code, b, ((rop3_build *)data)->space);
}

// A whole-page fill of black or white in "RGB", made under a saved graphics state so the
// current one is left exactly as it was.
gob *rop3_constant(int white, void *)
{
    if (!gc_stack_push())
        return nullptr;
    gc_colour_side c{};
    c.c[0].channels = 3;
    c.c[0].v[0] = c.c[0].v[1] = c.c[0].v[2] = white ? 1.0f : 0.0f;
    gob_node *n = nullptr;
    if (gc_set_cspace(CSC_RGB, nullptr) && gc_set_colour(GC_FLAT, &c)) {
        paint *p = gc_make_paint();
        n = p ? gob_fill_paint(p, kvf_antialias()) : nullptr;
    }
    gc_stack_pop();
    return gob_handle_new(GOB_DRAWN, n);  // takes the node over, also when it fails
}

qel_rc bi_composite_ternary(qel_obj **args, int argc, qel_func *self)
{
    if (argc < 4)
        return qel_argcount(argc, self, 4);
    i32 op;
    if (qel_string *s = qel_as_string(args[0])) {
        op = kvf_rop3_lookup(s->text);
        if (op < 0)
            return err_issue_s(ERR_KVF_ROP3_NAME, s->text), kvf_lib_error();
    } else if (qel_as_int(args[0]) || qel_as_float(args[0])) {
        f64 v = qel_as_int(args[0]) ? qel_as_int(args[0])->value : std::trunc(qel_as_float(args[0])->value);
        if (!(std::fabs(v) < 4294967296.0))
            return qel_argerror(args, 0, self);
        u32 word = (u32)(i64)v;
        op = word <= 255 ? (i32)word : rop3_index(word);
    } else {
        return qel_argerror(args, 0, self);
    }
    gc_state *gs = gc_current();
    if (!gs)
        return err_issue_s(ERR_API_NO_DEVICE, "composite_ternary"), kvf_lib_error();
    qel_obj *objs[3] = {};
    for (int i = 0; i < 3; i++)
        if (!(objs[i] = qel_to_gob(args[i + 1]))) {
            for (qel_obj *o : objs) qel_unref(o);
            return qel_rc::fail;
        }
    rop3_build b{gs->colour_space};
    rop3_ops ops{rop3_composite, rop3_constant, &b};
    gob *r = rop3_apply((u32)op << 16, gob_handle_retain(kvf_gob_of(objs[0])), gob_handle_retain(kvf_gob_of(objs[1])),
                        gob_handle_retain(kvf_gob_of(objs[2])), &ops);
    // In a script the operation that keeps the destination is D over the black page fill of
    // operation 0x00: black wherever D leaves the page bare.  The library call answers D itself.
    if (op == 0xAA && r)
        r = rop3_composite(r, GOB_OVER, rop3_constant(0, &b), &b);
    for (qel_obj *o : objs) qel_unref(o);
    if (!r)
        return kvf_lib_error();
    return qel_ret_with_decref(kvf_new_gob(r));
}

}  // namespace

int kvf_cmap_builtins_start(void)
{
    interpreter_live = 1;
    return 1;
}

void kvf_cmap_builtins_stop(void)
{
    interpreter_live = 0;
    curves_fn = curves_data = nullptr;
}

const kvf_builtin kvf_cmap_builtins[] = {
    {"make_cmap", bi_make_cmap, nullptr, nullptr, KVF_IN_CLASS | KVF_IN_DOCUMENT | KVF_IN_DRAWING},
    {"cmap", bi_cmap, nullptr, nullptr, KVF_IN_DRAWING},
    {"composite_ternary", bi_composite_ternary, nullptr, nullptr, KVF_IN_DRAWING},
    {nullptr, nullptr, nullptr, nullptr, 0},
};
