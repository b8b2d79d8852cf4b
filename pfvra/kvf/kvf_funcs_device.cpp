// Builtins that connect a script to devices and the renderer: device information and
// parameters, the render colour space and the card, rendering, graphic objects made from other
// objects (drawing, page fills, compositing), object bounds, tiles, image file types, scanners,
// cliparts and local files.
#include <cmath>
#include <cstring>

#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/paint.h"
#include "pfvra/images/images.h"
#include "pfvra/kvf/clipart.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/kvf/kvf_objects.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/pri/pri.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/tile/tile.h"
#include "pfvra/twn/twn.h"

#define ERR_KVF_NO_TILE 202009          // the current device is no tile
#define ERR_KVF_BAD_OPERATOR 1301147    // a composite operator name not in the table (name)
#define ERR_KVF_ONLY_NOT_STRING 1301153 // a member of the only_render set is not a string
#define ERR_KVF_SCAN_NOT_LAB 1301155    // a scan converter whose output is not "Lab"
#define ERR_KVF_RENDER_CHANNELS 1301156 // render converters: not 3 out and 3 in
#define ERR_KVF_RENDER_ROUND_TRIP 1301157 // render converters: black or white does not come back

namespace {

// Composite operators by code: the ten Porter-Duff words and plusses, then the sixteen
// two-operand raster operations in the order of their classic codes 1 to 16.
const char *const composite_names[GOB_OPERATOR_COUNT] = {
    "over", "in", "out", "atop", "xor", "plusc", "plusw", "rover", "rin", "rout", "ratop",
    "r2_black", "r2_notmergepen", "r2_masknotpen", "r2_notcopypen", "r2_maskpennot", "r2_not",
    "r2_xorpen", "r2_notmaskpen", "r2_maskpen", "r2_notxorpen", "r2_nop", "r2_mergenotpen",
    "r2_copypen", "r2_mergepennot", "r2_mergepen", "r2_white",
};

// Linear, case-sensitive search whose result is the table index, and that index is the code handed
// to gob_handle_composite, so the order of composite_names must not change. "over" gives 0,
// "plusc" 5, "r2_black" 11 and "r2_white" 26; an unknown name gives -1.
i32 composite_code(const char *name)
{
    // GOB_OPERATOR_COUNT has to match the number of names: a larger count would leave null entries
    // at the end of the table, which strcmp cannot take.
    for (i32 i = 0; i < GOB_OPERATOR_COUNT; i++)
        if (strcmp(composite_names[i], name) == 0)
            return i;
    return -1;
}

// Guard for builtins that need an open page: both a current device and a current graphics state
// must exist. Callers that pass it use pri_current_device() and gc_current() without a null check,
// as bi_gob_drawing_area and bi_composite do. The error carries the builtin name given in call.
qel_rc need_device(const char *call)
{
    if (pri_current_device() && gc_current())
        return qel_rc::ok;
    err_issue_s(ERR_API_NO_DEVICE, call);
    return kvf_lib_error();
}

// Callback for pri_enum_device_info; data is the struct bi_device_info is building. The result of
// kvf_set_field goes back to the enumeration, so a field that cannot be stored is reported there.
int info_visitor(void *data, const char *name, const char *text, f64 number)
{
    return kvf_set_field((qel_obj *)data, name, text, number);
}

// Callback shared by bi_device_names and handler_names; data must be the array being filled, and 0
// means the name could not be appended.
int push_name(void *data, const char *name) { return kvf_push_name((qel_obj *)data, name); }

// ---- devices

qel_rc bi_device_info(qel_obj **args, int argc, qel_func *self)
{
    const char *name;
    if (qel_typecheck(args, argc, self, "s", &name) != qel_rc::ok)
        return qel_rc::fail;
    qel_obj *s = qel_new_struct();
    if (!s)
        return qel_rc::fail;
    // A failure can come from the library or from the interpreter. A pending library error is
    // turned into a script error by kvf_lib_error(); without one, plain fail is returned. The
    // partly filled struct is dropped in both cases.
    if (!pri_enum_device_info(name, info_visitor, s)) {
        qel_unref(s);
        return err_pending() ? kvf_lib_error() : qel_rc::fail;
    }
    return qel_ret_with_decref(s);
}

qel_rc bi_device_names(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok)
        return qel_rc::fail;
    const char **names = pri_device_names(nullptr);
    if (!names)
        return kvf_lib_error();
    qel_obj *a = qel_new_array();
    // The list ends at a null entry. Testing a first lets a failed allocation skip the loop, and a
    // failed push sets a to null, which ends it; both failures then meet in the one check after
    // the list is freed.
    for (const char **n = names; a && *n; n++)
        if (!push_name(a, *n)) {
            qel_unref(a);
            a = nullptr;
        }
    // Freed before the result is examined, because success and failure both pass through here.
    lib_free(names);
    if (!a)
        return err_pending() ? kvf_lib_error() : qel_rc::fail;
    return qel_ret_with_decref(a);
}

qel_rc bi_set_dev_param(qel_obj **args, int argc, qel_func *self)
{
    const char *name;
    qel_obj *value;
    if (qel_typecheck(args, argc, self, "so", &name, &value) != qel_rc::ok)
        return qel_rc::fail;
    int ok;
    kvf_note_param_place(name);
    // A string travels as text with the number 0.0, an int or float as a number with null text,
    // which is also how bi_set_imageable_area passes its values. Any other type is an argument
    // error for index 1, the second argument.
    if (qel_string *t = qel_as_string(value))
        ok = pri_set_param(name, t->text, 0.0);
    else if (qel_as_int(value) || qel_as_float(value))
        ok = pri_set_param(name, nullptr, qel_as_int(value) ? qel_as_int(value)->value : qel_as_float(value)->value);
    else
        return qel_argerror(args, 1, self);
    return ok ? qel_ret_no_decref(qel_null) : kvf_lib_error();
}

qel_rc bi_set_imageable_area(qel_obj **args, int argc, qel_func *self)
{
    f64 v[4];
    if (qel_typecheck(args, argc, self, "nnnn", &v[0], &v[1], &v[2], &v[3]) != qel_rc::ok)
        return qel_rc::fail;
    // The order of the names is the order of the script's arguments: v[i] belongs to names[i], so
    // smallest x and y come before largest x and y.
    static const char *const names[4] = {"image_area_min_x", "image_area_min_y", "image_area_max_x",
                                         "image_area_max_y"};
    for (int i = 0; i < 4; i++)
        if (!pri_set_param(names[i], nullptr, v[i]))
            return kvf_lib_error();
    return qel_ret_no_decref(qel_null);
}

// Each Lab component of black and white must come back within 1 through to and from.
int round_trip_ok(csc_converter *to, csc_converter *from)
{
    const f32 *points[2] = {csc_space_black(CSC_LAB), csc_space_white(CSC_LAB)};
    for (const f32 *p : points) {
        // mid holds the colour in the render space and back the Lab colour regained from it. The
        // arrays have room for CSC_CHANNELS values and are zeroed, so the slots after the three
        // Lab components are defined.
        f32 mid[CSC_CHANNELS] = {}, back[CSC_CHANNELS] = {}, in[CSC_CHANNELS] = {p[0], p[1], p[2]};
        // A failed conversion answers -1, apart from the 0 of a colour that came back wrong: the
        // caller passes on the error already raised for the first and raises
        // ERR_KVF_RENDER_ROUND_TRIP for the second.
        if (!csc_convert_colour(to, in, mid) || !csc_convert_colour(from, mid, back))
            return -1;
        // Both values are cut to whole numbers before they are compared. If 100 comes back as
        // 99.2, the difference is 1 and passes; 98.9 is cut to 98, differs by 2 and fails.
        for (int i = 0; i < 3; i++)
            if (std::fabs(std::trunc(back[i]) - std::trunc(in[i])) > 1)
                return 0;
    }
    return 1;
}

qel_rc bi_set_render_color_space(qel_obj **args, int argc, qel_func *self)
{
    // One argument is the name of a colour space; two are a pair of converters, the first from Lab
    // to the render space and the second back.
    if (argc == 1) {
        qel_string *name = qel_as_string(args[0]);
        if (!name)
            return qel_argerror(args, 0, self);
        return csc_set_render_space(name->text, nullptr, nullptr) ? qel_ret_no_decref(qel_null) : kvf_lib_error();
    }
    if (argc != 2)
        return qel_argcount(argc, self, 2);
    csc_converter *to = kvf_cmap_of(args[0]), *from = kvf_cmap_of(args[1]);
    if (!to)
        return qel_argerror(args, 0, self);
    if (!from)
        return qel_argerror(args, 1, self);
    // Checked before the round trip, which looks at three components and would not notice a
    // further channel between the two converters.
    if (csc_output_channels(to) != 3 || csc_input_channels(from) != 3)
        return err_issue(ERR_KVF_RENDER_CHANNELS), kvf_lib_error();
    int rt = round_trip_ok(to, from);
    if (rt < 0)
        return kvf_lib_error();
    if (!rt)
        return err_issue(ERR_KVF_RENDER_ROUND_TRIP), kvf_lib_error();
    // The script objects in args keep their own references, so one more is taken on each converter
    // before the pair is handed over; the render space must not depend on how long the script
    // holds them.
    csc_retain(to);
    csc_retain(from);
    return csc_set_render_space(nullptr, to, from) ? qel_ret_no_decref(qel_null) : kvf_lib_error();
}

qel_rc bi_set_render_hardware(qel_obj **args, int argc, qel_func *self)
{
    // wait keeps the value 1 when the script gives just the board, since the format "i" then reads
    // a single value. Both numbers reach the shared api record after the arguments have been
    // checked, so a bad call leaves it unchanged.
    i32 board, wait = 1;
    if (argc < 1 || argc > 2)
        return qel_argcount(argc, self, 2);
    if (qel_typecheck(args, argc, self, argc == 2 ? "ii" : "i", &board, &wait) != qel_rc::ok)
        return qel_rc::fail;
    api.board = board;
    api.card_wait = wait;
    return qel_ret_no_decref(qel_null);
}

qel_rc bi_only_render(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    qel_set *given = qel_as_set(o);
    if (!given)
        return qel_argerror(args, 0, self);
    // The whole set is checked before the slot is touched, so a set with a member that is not a
    // string leaves the earlier selection as it was.
    u32 pos = 0;
    qel_obj *m;
    while (qel_set_next(given, &pos, &m))
        if (!qel_as_string(m)) {
            char b[32];
            return err_issue_s(ERR_KVF_ONLY_NOT_STRING, qel_objname(b, m)), kvf_lib_error();
        }
    // The slot outlives this call. The first set is stored as a copy, so that the script can go on
    // changing its own set without altering the selection.
    qel_obj **slot = kvf_only_render_slot();
    if (!*slot) {
        qel_obj *copy = qel_copy(o);
        if (!copy)
            return qel_rc::fail;
        *slot = copy;
        return qel_ret_no_decref(qel_null);
    }
    // Later calls narrow the set: what the new set lacks goes.
    qel_obj *narrowed = qel_binary(*slot, o, QEL_OP_MUL);
    // Multiplying sets gives what they share: after {"a", "b"}, a call with {"b", "c"} leaves
    // {"b"}. The old set is released after the product exists, so a failure here keeps the slot
    // valid.
    if (!narrowed)
        return qel_rc::fail;
    qel_unref(*slot);
    *slot = narrowed;
    return qel_ret_no_decref(qel_null);
}

qel_rc bi_number_pages_printed(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok)
        return qel_rc::fail;
    device_record *dev = pri_current_device();
    if (!dev)
        return err_issue_s(ERR_API_NO_DEVICE, self->bname), kvf_lib_error();
    // A device without an ops table, or without a device_query entry in it, is answered with 1.
    return qel_int_ret(dev->ops && dev->ops->device_query ? dev->ops->device_query(dev) : 1);
}

// ---- rendering and graphic objects

qel_rc bi_render(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok || need_device("render") != qel_rc::ok)
        return qel_rc::fail;
    qel_obj *g = qel_to_gob(o);
    if (!g)
        return qel_rc::fail;
    // A page that is not selected counts as success without being drawn, so the page still
    // advances and later numbers stay in step. With page 2 alone selected, the call for page 1
    // skips kvf_render_gob and still reaches kvf_page_advance(). The object has been converted by
    // then, so a bad drawable is an error on skipped pages too.
    int ok = !kvf_page_selected(kvf_page_number(), kvf_page_name()) || kvf_render_gob(kvf_gob_of(g));
    qel_unref(g);
    if (!ok)
        return kvf_lib_error();
    kvf_page_advance();
    return qel_ret_no_decref(qel_null);
}

qel_rc bi_clear_render_info(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok || need_device("clear_render_info") != qel_rc::ok)
        return qel_rc::fail;
    int at_base, matrix_at_base;
    // The call requires both answers, but they are not needed here: the stacks are reset, the path
    // emptied and the page state begun anew whatever they say.
    gc_stack_reset(&at_base, &matrix_at_base);
    kvf_path_clear();
    return kvf_page_state_begin() ? qel_ret_no_decref(qel_null) : kvf_lib_error();
}

qel_rc bi_draw(qel_obj **args, int argc, qel_func *self)
{
    // Nothing is rendered here: the converted graphic object is the result, and it reaches a page
    // when it is passed on to something that renders, such as bi_render.
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    return qel_ret_with_decref(qel_to_gob(o));
}

qel_rc bi_page_fill(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok || need_device("page_fill") != qel_rc::ok)
        return qel_rc::fail;
    // Each step runs if the one before gave something, so the single test on g covers a failed
    // paint, node or handle. The antialiasing setting is read now and becomes part of the node.
    paint *p = gc_make_paint();
    gob_node *n = p ? gob_fill_paint(p, kvf_antialias()) : nullptr;
    gob *g = n ? gob_handle_new(GOB_DRAWN, n) : nullptr;
    if (!g)
        return kvf_lib_error();
    return qel_ret_with_decref(kvf_new_gob(g));
}

qel_rc bi_composite(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *a, *b;
    const char *op;
    if (argc < 3)
        return qel_argcount(argc, self, 3);
    // The operator is tested by hand, ahead of qel_typecheck, so a wrong type there is reported as
    // argument index 1. The star in the format admits further arguments, which are not read.
    if (!qel_as_string(args[1]))
        return qel_argerror(args, 1, self);
    if (qel_typecheck(args, argc, self, "oso*", &a, &op, &b) != qel_rc::ok)
        return qel_rc::fail;
    // The name is looked up before the device is asked for, so a wrong operator is reported even
    // when no page is open.
    i32 code = composite_code(op);
    if (code < 0)
        return err_issue_s(ERR_KVF_BAD_OPERATOR, op), kvf_lib_error();
    if (need_device("composite") != qel_rc::ok)
        return qel_rc::fail;
    // The second operand is converted if the first one was, so a null gb stands for either failure
    // and the one branch below handles both.
    qel_obj *ga = qel_to_gob(a);
    qel_obj *gb = ga ? qel_to_gob(b) : nullptr;
    if (!gb) {
        qel_unref(ga);
        return qel_rc::fail;
    }
    // The composite gets references of its own on both handles, which is why the two script
    // objects can be released straight afterwards. The colour space is the one current at the time
    // of this call, not at rendering.
    gob *r = gob_handle_composite(gob_handle_retain(kvf_gob_of(ga)), code, gob_handle_retain(kvf_gob_of(gb)),
                                  gc_current()->colour_space);
    qel_unref(ga);
    qel_unref(gb);
    if (!r)
        return kvf_lib_error();
    return qel_ret_with_decref(kvf_new_gob(r));
}

// ---- tiles

// new_tile (n width, n height): the tile for a box of that size under the current matrix becomes
// the current device, drawn under stacks of its own.
qel_rc bi_new_tile(qel_obj **args, int argc, qel_func *self)
{
    f64 w, h;
    if (qel_typecheck(args, argc, self, "nn", &w, &h) != qel_rc::ok || need_device("new_tile") != qel_rc::ok)
        return qel_rc::fail;
    // The tile stays open when this returns; bi_render_tile closes it. need_device has to come
    // first, because after a successful tile_open the current device is the tile itself.
    if (!tile_open(w, h))
        return kvf_lib_error();
    return qel_ret_no_decref(qel_null);
}

// render_tile (o drawable): renders the object into the open tile and answers the tile; the
// device and its stacks are as before new_tile afterwards, also when this fails.
qel_rc bi_render_tile(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok || need_device("render_tile") != qel_rc::ok)
        return qel_rc::fail;
    // The result is not tested at once: whether a tile has to be closed on failure depends on the
    // next check.
    qel_obj *g = qel_to_gob(o);
    // With no open tile there is nothing to close. If the conversion failed as well, its own error
    // is already raised and takes precedence over ERR_KVF_NO_TILE.
    if (!tile_top()) {
        qel_unref(g);
        return g ? (err_issue(ERR_KVF_NO_TILE), kvf_lib_error()) : qel_rc::fail;
    }
    if (!g) {
        tile_close(0);
        return qel_rc::fail;
    }
    // Progress reporting is off while the tile is drawn. The saved value is put back rather than
    // 1, so reporting that was already off stays off, and this happens before the outcome is
    // looked at.
    i32 progress = rip.progress_enabled;
    rip.progress_enabled = 0;
    int ok = kvf_render_gob(kvf_gob_of(g));
    rip.progress_enabled = progress;
    qel_unref(g);
    // Called for a failed rendering as well, because closing is what brings back the earlier
    // device and stacks; a null answer is the failure.
    tile_block_table *t = tile_close(ok);
    if (!t)
        return kvf_lib_error();
    return qel_ret_with_decref(kvf_new_tile(t));
}

// ---- bounds

// The tree's bounds within limit mapped back into user coordinates: 0 with the error set, 1
// when it draws nothing, 2 when unbounded, 3 with out = largest x, largest y, smallest x,
// smallest y.
int user_bounds(qel_obj *drawable, const box &limit, f64 out[4])
{
    f64 inv[6];
    if (!kvf_inverse_matrix(inv))
        return 0;
    // A failed conversion answers -1, which the callers return as plain fail because the error is
    // already the interpreter's; 0 is a library error that they pass through kvf_lib_error().
    qel_obj *g = qel_to_gob(drawable);
    if (!g)
        return -1;
    // gob_bounds leaves its result in the node, and the node belongs to g. The bounds are
    // therefore copied before g is released, which may free the node.
    gob_node *n = (gob_node *)kvf_gob_of(g)->body;
    gob_bounds(n, &limit);
    bounds b = n->bounds;
    qel_unref(g);
    // A box without width or height also counts as drawing nothing: x0 = x1 = 5 answers 1.
    if (b.empty || b.x0 >= b.x1 || b.y0 >= b.y1)
        return 1;
    // All four sides must reach the limit. An object that is unbounded in one direction alone goes
    // on to the mapping below.
    if (b.x0 <= -BOX_UNBOUNDED && b.y0 <= -BOX_UNBOUNDED && b.x1 >= BOX_UNBOUNDED && b.y1 >= BOX_UNBOUNDED)
        return 2;
    const f64 xs[2] = {b.x0, b.x1}, ys[2] = {b.y0, b.y1};
    out[0] = out[1] = -HUGE_VAL;
    out[2] = out[3] = HUGE_VAL;
    // A rotated box is no longer upright, so all four corners are mapped and their extremes kept;
    // the infinities above lose to the first corner. If the inverse takes (x, y) to (y, -x), a box
    // from 0 to 10 in x and 0 to 20 in y gives out = 20, 0, 0, -10.
    for (f64 x : xs)
        for (f64 y : ys) {
            f64 ux, uy;
            mtx_map_point(inv, x, y, &ux, &uy);
            out[0] = std::fmax(out[0], ux), out[1] = std::fmax(out[1], uy);
            out[2] = std::fmin(out[2], ux), out[3] = std::fmin(out[3], uy);
        }
    return 3;
}

// Answers a new array the caller must release, or null; an array that could not be filled
// completely is dropped here.
qel_obj *float_array(const f64 *v, int n)
{
    qel_obj *a = qel_new_array();
    for (int i = 0; a && i < n; i++)
        if (!kvf_push_float(a, v[i])) {
            qel_unref(a);
            a = nullptr;
        }
    return a;
}

qel_rc bi_gob_bounding_box(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok || need_device(self->bname) != qel_rc::ok)
        return qel_rc::fail;
    // With every side at BOX_UNBOUNDED nothing is cut off, so an object without limits can come
    // back as 2 and be reported as infinite.
    const box unlimited = {-BOX_UNBOUNDED, -BOX_UNBOUNDED, BOX_UNBOUNDED, BOX_UNBOUNDED};
    f64 v[4];
    int r = user_bounds(o, unlimited, v);
    if (r <= 0)
        return r == 0 ? kvf_lib_error() : qel_rc::fail;
    if (r == 1)
        return qel_ret_no_decref(qel_null);
    qel_obj *s = qel_new_struct();
    // The infinite field is 1 or 0 and is present in both cases; the bounds field is added for r
    // == 3 alone, so a script must look at infinite first.
    qel_obj *inf = s ? qel_new_int(r == 2) : nullptr;
    qel_rc rc = inf ? qel_assign(s, kvf_keywords[KW_INFINITE], inf) : qel_rc::fail;
    qel_unref(inf);
    if (rc == qel_rc::ok && r == 3) {
        qel_obj *a = float_array(v, 4);
        rc = a ? qel_assign(s, kvf_keywords[KW_BOUNDS], a) : qel_rc::fail;
        qel_unref(a);
    }
    if (rc != qel_rc::ok) {
        qel_unref(s);
        return err_pending() ? kvf_lib_error() : qel_rc::fail;
    }
    return qel_ret_with_decref(s);
}

qel_rc bi_gob_drawing_area(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok || need_device(self->bname) != qel_rc::ok)
        return qel_rc::fail;
    device_record *dev = pri_current_device();
    // The limit is the whole page of the current device, from the origin to its width and height,
    // so parts outside the page do not count. Unlike gob_bounding_box, the answer is the bare
    // array of four numbers.
    const box page = {0, 0, (f32)dev->width, (f32)dev->height};
    f64 v[4];
    int r = user_bounds(o, page, v);
    if (r <= 0)
        return r == 0 ? kvf_lib_error() : qel_rc::fail;
    if (r == 1)
        return qel_ret_no_decref(qel_null);
    if (r == 2) {
        // Within the page box the bounds are never unbounded; kept for a zero-sized page.
        return qel_ret_no_decref(qel_null);
    }
    qel_obj *a = float_array(v, 4);
    if (!a)
        return err_pending() ? kvf_lib_error() : qel_rc::fail;
    return qel_ret_with_decref(a);
}

// ---- image file types, scanners, cliparts, local files

qel_rc handler_names(qel_obj **args, int argc, qel_func *self, int kind)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok)
        return qel_rc::fail;
    // Scanner handlers exist after their sources have been registered, so this must precede the
    // listing; file handlers need no such step here.
    if (kind == IMAGE_KIND_SCANNER && !twain_register_sources())
        return kvf_lib_error();
    qel_obj *a = qel_new_array();
    if (!a)
        return qel_rc::fail;
    if (!image_handler_names(kind, push_name, a)) {
        qel_unref(a);
        return err_pending() ? kvf_lib_error() : qel_rc::fail;
    }
    return qel_ret_with_decref(a);
}

qel_rc bi_image_file_types(qel_obj **args, int argc, qel_func *self)
{
    return handler_names(args, argc, self, IMAGE_KIND_FILE);
}

qel_rc bi_scanner_names(qel_obj **args, int argc, qel_func *self)
{
    return handler_names(args, argc, self, IMAGE_KIND_SCANNER);
}

qel_rc bi_scan(qel_obj **args, int argc, qel_func *self)
{
    if (argc > 2)
        return qel_argcount(argc, self, 2);
    // Both arguments are optional: first a colour space name or a converter, then a scanner name.
    // At most one of space and conv is set, and what the script leaves out stays 0 or null.
    int space = 0;
    csc_converter *conv = nullptr;
    const char *name = nullptr;
    if (argc >= 1) {
        if (qel_string *s = qel_as_string(args[0])) {
            space = csc_space_by_name(s->text);
            if (space <= 0)
                return qel_argerror(args, 0, self);
        } else if ((conv = kvf_cmap_of(args[0]))) {
            if (csc_output_space(conv) != CSC_LAB)
                return err_issue(ERR_KVF_SCAN_NOT_LAB), kvf_lib_error();
        } else {
            return qel_argerror(args, 0, self);
        }
    }
    if (argc == 2) {
        qel_string *s = qel_as_string(args[1]);
        if (!s)
            return qel_argerror(args, 1, self);
        name = s->text;
    }
    // Registration is skipped when the scanner is already known, and must be done before the
    // handler is opened by name.
    if (!twain_scanner_known(name) && !twain_register_sources())
        return kvf_lib_error();
    image_source *src = image_handler_open(IMAGE_KIND_SCANNER, name, nullptr, conv, space);
    if (!src)
        return kvf_lib_error();
    return qel_ret_with_decref(kvf_new_image(src));
}

qel_rc bi_load_clipart(qel_obj **args, int argc, qel_func *self)
{
    const char *p;
    if (qel_typecheck(args, argc, self, "s", &p) != qel_rc::ok)
        return qel_rc::fail;
    clipart *c = clipart_load(p, nullptr);
    if (!c)
        return kvf_lib_error();
    // The script gets the clipart's statics. The reference is taken before clipart_free, which
    // gives up the clipart's own hold on them.
    qel_obj *statics = qel_ref(c->statics);
    clipart_free(c);
    return qel_ret_with_decref(statics);
}

qel_rc bi_delete_local_file(qel_obj **args, int argc, qel_func *self)
{
    const char *name;
    if (qel_typecheck(args, argc, self, "s", &name) != qel_rc::ok)
        return qel_rc::fail;
    // The file of the highest nesting level goes, as a lookup would find it.
    for (int level = 255; level >= 0; level--) {
        // Levels run from 255 down to 0 and the first removal ends the call, so a file at level 2
        // goes and one of the same name at level 0 stays. The error of each failed try is cleared,
        // and after the last a single one naming the file is raised.
        if (lfile_remove(name, level))
            return qel_ret_no_decref(qel_null);
        err_clear();
    }
    return err_cannot_open(name), kvf_lib_error();
}

}  // namespace

// Each row gives the script name, the function, two words for the function and the contexts in
// which the name exists. The words are null because no function here reads them; "d" and "co" are
// short names for the same functions. The null row ends the table, so new rows go above it.
const kvf_builtin kvf_device_builtins[] = {
    {"device_info", bi_device_info, nullptr, nullptr, KVF_IN_DEVICE | KVF_IN_CLASS},
    {"device_names", bi_device_names, nullptr, nullptr, KVF_IN_DEVICE | KVF_IN_CLASS},
    {"set_dev_param", bi_set_dev_param, nullptr, nullptr, KVF_IN_DEVICE | KVF_IN_CLASS},
    {"set_render_color_space", bi_set_render_color_space, nullptr, nullptr, KVF_IN_DEVICE | KVF_IN_CLASS},
    {"set_render_hardware", bi_set_render_hardware, nullptr, nullptr, KVF_IN_DEVICE | KVF_IN_CLASS},
    {"set_imageable_area", bi_set_imageable_area, nullptr, nullptr, KVF_IN_CLASS},
    {"only_render", bi_only_render, nullptr, nullptr, KVF_IN_CLASS},
    {"image_file_types", bi_image_file_types, nullptr, nullptr, KVF_IN_CLASS | KVF_IN_DRAWING},
    {"scanner_names", bi_scanner_names, nullptr, nullptr, KVF_IN_CLASS | KVF_IN_DOCUMENT | KVF_IN_DRAWING},
    {"number_pages_printed", bi_number_pages_printed, nullptr, nullptr, KVF_IN_UNSTRUCTURED},
    {"render", bi_render, nullptr, nullptr, KVF_IN_UNSTRUCTURED},
    {"clear_render_info", bi_clear_render_info, nullptr, nullptr, KVF_IN_UNSTRUCTURED},
    {"draw", bi_draw, nullptr, nullptr, KVF_IN_DRAWING},
    {"d", bi_draw, nullptr, nullptr, KVF_IN_DRAWING},
    {"page_fill", bi_page_fill, nullptr, nullptr, KVF_IN_DRAWING},
    {"composite", bi_composite, nullptr, nullptr, KVF_IN_DRAWING},
    {"co", bi_composite, nullptr, nullptr, KVF_IN_DRAWING},
    {"new_tile", bi_new_tile, nullptr, nullptr, KVF_IN_DRAWING},
    {"render_tile", bi_render_tile, nullptr, nullptr, KVF_IN_DRAWING},
    {"gob_bounding_box", bi_gob_bounding_box, nullptr, nullptr, KVF_IN_DRAWING},
    {"gob_drawing_area", bi_gob_drawing_area, nullptr, nullptr, KVF_IN_DRAWING},
    {"scan", bi_scan, nullptr, nullptr, KVF_IN_DRAWING},
    {"load_clipart", bi_load_clipart, nullptr, nullptr, KVF_IN_DRAWING},
    {"delete_local_file", bi_delete_local_file, nullptr, nullptr,
     KVF_IN_DEVICE | KVF_IN_CLASS | KVF_IN_DOCUMENT | KVF_IN_DRAWING},
    {nullptr, nullptr, nullptr, nullptr, 0},
};
