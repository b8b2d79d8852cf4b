// Builtins that read and change the current graphics state and manage the numbered states.
//
// Most are getters without arguments and setters with them.  Paint forms are chosen by the
// argument count; numbers are stored in single precision.  Keyword settings answer and take the
// keyword names.
#include <cmath>
#include <cstring>

#include "pfvra/api/api.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fh/fh.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gc.h"
#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/qel/qel_builtin.h"

namespace {

// State 0, or null after 1202017 (no page is being drawn).
gc_state *state(const char *name)
{
    // The error is raised under the builtin's own name, but control still returns, so every caller
    // must test for null before it touches the state.
    gc_state *s = gc_current();
    if (!s)
        err_issue_s(ERR_API_NO_DEVICE, name);
    return s;
}

// A switch argument: off for the int 0 and NULL, on for anything else.
i32 switch_value(const qel_obj *o)
{
    // Just the int 0 and NULL are off: the float 0.0 and an empty string are not ints and count as
    // on. The cast drops const for qel_as_int; the object is only read.
    const qel_int *i = qel_as_int((qel_obj *)o);
    return (i && i->value == 0) || o == qel_null ? 0 : 1;
}

// ---- results

struct array_builder {
    // Collects a getter's result without a check after each value: once ok is 0, further calls
    // append nothing, and done() alone looks at the outcome. done() must end every use, because it
    // either hands the array over or releases it.
    qel_obj *a = qel_new_array();
    int ok = a != nullptr;
    void num(f64 v) { ok = ok && kvf_push_float(a, v); }
    void obj(qel_obj *o)  // takes the reference o holds
    {
        // A null o, such as a failed allocation passed straight in, turns ok off. The reference is
        // dropped whether or not the push took place, so callers can hand in a new object and
        // forget it.
        ok = ok && o && qel_array_push((qel_array *)a, o) == qel_rc::ok;
        qel_unref(o);
    }
    qel_rc done()
    {
        if (!ok) {
            qel_unref(a);
            return kvf_lib_fail();
        }
        return qel_ret_with_decref(a);
    }
};

// qel_ret_with_decref gives up one reference, so one is added first; otherwise the shared keyword
// table would lose its own.
qel_rc keyword_ret(int k) { return qel_ret_with_decref(qel_ref(kvf_keywords[k])); }

// The two release functions have the untyped signature kvf_wrap expects and undo the retain made
// when a tile or font is wrapped.
void release_tile(void *t) { gc_tile_release((tile_block_table *)t); }
void release_font(void *f) { fh_typeface_list_release((typeface_list *)f); }

// A new "tile" wrapper for a tile the state holds.
qel_obj *tile_object(tile_block_table *t)
{
    // This reference belongs to the wrapper and is given back through release_tile, so the script
    // can keep the tile after the state has moved on to another colour.
    gc_tile_retain(t);
    return kvf_wrap(KVF_WRAP_TILE, t, release_tile);
}

// ---- colour and opacity

void push_colour(array_builder &b, const gc_colour &c)
{
    for (int i = 0; i < c.channels; i++)
        b.num(c.v[i]);
}

qel_rc colour_getter(const gc_state *s)
{
    array_builder b;
    const gc_colour_side &c = s->colour;
    // The values come in the order bi_color takes them, so they can serve as its arguments again.
    // With three channels a flat colour gives 3 values, an edge blend 6 and a blend 3 + 2 + 3 + 2
    // = 10; with four channels these are 4, 8 and 12. A tile gives the tile and its point.
    switch (s->colour_kind) {
    case GC_FLAT: push_colour(b, c.c[0]); break;
    case GC_BLEND:
        push_colour(b, c.c[0]);
        b.num(c.pts[0]), b.num(c.pts[1]);
        push_colour(b, c.c[1]);
        b.num(c.pts[2]), b.num(c.pts[3]);
        break;
    case GC_TILE:
        b.obj(tile_object(c.tile));
        b.num(c.pts[0]), b.num(c.pts[1]);
        break;
    case GC_EDGE_BLEND:
        push_colour(b, c.c[0]);
        push_colour(b, c.c[1]);
        break;
    }
    return b.done();
}

void read_colour(gc_colour *c, const f64 *v, int channels)
{
    // The channel count is stored with the colour, since push_colour relies on it to know how many
    // values to answer.
    c->channels = channels;
    for (int i = 0; i < channels; i++)
        c->v[i] = (f32)v[i];
}

// The tile form of gc_color and gc_opacity: o tile, n x, n y.  The state takes a reference.
qel_rc tile_form(qel_obj **args, qel_func *self, tile_block_table **t, f32 pts[2])
{
    *t = (tile_block_table *)kvf_unwrap(args[0], KVF_WRAP_TILE);
    if (!*t)
        return qel_argerror(args, 0, self);
    f64 v[2];
    if (kvf_numbers(args, 1, 2, self, v) != qel_rc::ok)
        return qel_rc::fail;
    pts[0] = (f32)v[0];
    pts[1] = (f32)v[1];
    // Taken last, after all three arguments have passed, so none of the error returns above has a
    // reference to give back.
    gc_tile_retain(*t);
    return qel_rc::ok;
}

// gc_color (gc): none; 3 or 4 numbers (flat); 6 or 8 (edge blend of two colours); 10 or 12
// (blend: colour 1, point 1, colour 2, point 2); or o tile, n, n.
qel_rc bi_color(qel_obj **args, int argc, qel_func *self)
{
    gc_state *s = state(self->bname);
    if (!s)
        return kvf_lib_error();
    if (argc == 0)
        return colour_getter(s);
    // Starts zeroed, so the members that the chosen kind does not use are null or 0 when the side
    // is handed to gc_set_colour.
    gc_colour_side side{};
    u32 kind;
    // Three arguments fit both a flat colour and the tile form, so the type of the first decides:
    // an int or float means a colour, and anything else has to be a tile.
    if (argc == 3 && !qel_as_int(args[0]) && !qel_as_float(args[0])) {
        if (tile_form(args, self, &side.tile, side.pts) != qel_rc::ok)
            return qel_rc::fail;
        kind = GC_TILE;
    } else {
        f64 v[12];
        // Checked before the numbers are read, because v has room for 12; the list of counts is
        // also what makes the derivation of ch below complete.
        if (argc != 3 && argc != 4 && argc != 6 && argc != 8 && argc != 10 && argc != 12)
            return qel_argcounts(argc, self, "0, 3, 4, 6, 8, 10 or 12");
        if (kvf_numbers(args, 0, argc, self, v) != qel_rc::ok)
            return qel_rc::fail;
        // 4, 8 and 12 arguments mean four channels, the other counts three: 8 is two colours of
        // four, while 10 is two colours of three with two points.
        int ch = argc == 4 || argc == 8 || argc == 12 ? 4 : 3;
        // Four components outside the image setter CMYK space bring a warning, not an error, and
        // the colour is set all the same. The range test keeps an unknown space number away from
        // the name lookup.
        if (ch == 4 && s->colour_space != CSC_CMYK_IMAGE_SETTER) {
            const char *space = s->colour_space > 0 && s->colour_space < CSC_SPACE_COUNT ? csc_space_name(s->colour_space) : "";
            kvf_warn(ERR_KVF_COLOUR_UNUSED, self->bname, space ? space : "");
        }
        if (argc <= 4) {
            kind = GC_FLAT;
            read_colour(&side.c[0], v, ch);
        } else if (argc <= 8) {
            kind = GC_EDGE_BLEND;
            read_colour(&side.c[0], v, ch);
            read_colour(&side.c[1], v + ch, ch);
        } else {
            // With ch = 3, v holds colour 1 at 0 to 2, point 1 at 3 and 4, colour 2 at 5 to 7 and
            // point 2 at 8 and 9. With ch = 4 the same parts begin at 0, 4, 6 and 10.
            kind = GC_BLEND;
            read_colour(&side.c[0], v, ch);
            side.pts[0] = (f32)v[ch], side.pts[1] = (f32)v[ch + 1];
            read_colour(&side.c[1], v + ch + 2, ch);
            side.pts[2] = (f32)v[2 * ch + 2], side.pts[3] = (f32)v[2 * ch + 3];
        }
    }
    if (!gc_set_colour(kind, &side))
        return kvf_lib_fail();
    return qel_rc::ok;
}

qel_rc opacity_getter(const gc_state *s)
{
    array_builder b;
    const gc_opacity_side &o = s->opacity;
    // The order again matches the setter, and the number of values tells the kinds apart: 1 is
    // flat, 2 an edge blend, 3 a tile with its point and 6 a blend.
    switch (s->opacity_kind) {
    case GC_FLAT: b.num(o.v[0]); break;
    case GC_BLEND:
        b.num(o.v[0]), b.num(o.pts[0]), b.num(o.pts[1]);
        b.num(o.v[1]), b.num(o.pts[2]), b.num(o.pts[3]);
        break;
    case GC_TILE:
        b.obj(tile_object(o.tile));
        b.num(o.pts[0]), b.num(o.pts[1]);
        break;
    case GC_EDGE_BLEND: b.num(o.v[0]), b.num(o.v[1]); break;
    }
    return b.done();
}

// An opacity argument: a number in 0 to 1, else the argument error for index.
qel_rc opacity_arg(qel_obj **args, int index, qel_func *self, f32 *out)
{
    f64 v;
    // The range test is written as a negation so that NaN, which fails every comparison, is
    // refused too; 0 and 1 themselves are accepted.
    if (!kvf_number(args[index], &v) || !(v >= 0 && v <= 1))
        return qel_argerror(args, index, self);
    *out = (f32)v;
    return qel_rc::ok;
}

// gc_opacity (go): none; o (flat); o1, o2 (edge blend); o tile, n, n; o1, x1, y1, o2, x2, y2.
qel_rc bi_opacity(qel_obj **args, int argc, qel_func *self)
{
    gc_state *s = state(self->bname);
    if (!s)
        return kvf_lib_error();
    if (argc == 0)
        return opacity_getter(s);
    gc_opacity_side side{};
    u32 kind;
    f64 p[2];
    // Unlike in bi_color, the count alone decides the kind, because no two forms share one; three
    // arguments are always read as a tile.
    switch (argc) {
    case 1:
        kind = GC_FLAT;
        if (opacity_arg(args, 0, self, &side.v[0]) != qel_rc::ok)
            return qel_rc::fail;
        break;
    case 2:
        kind = GC_EDGE_BLEND;
        if (opacity_arg(args, 0, self, &side.v[0]) != qel_rc::ok || opacity_arg(args, 1, self, &side.v[1]) != qel_rc::ok)
            return qel_rc::fail;
        break;
    case 3:
        kind = GC_TILE;
        if (tile_form(args, self, &side.tile, side.pts) != qel_rc::ok)
            return qel_rc::fail;
        break;
    case 6:
        kind = GC_BLEND;
        // Arguments are checked from left to right, so the error names the first wrong one:
        // opacity at index 0, its point at 1 and 2, the second opacity at 3 and its point at 4 and
        // 5. p is used for both points in turn.
        if (opacity_arg(args, 0, self, &side.v[0]) != qel_rc::ok || kvf_numbers(args, 1, 2, self, p) != qel_rc::ok)
            return qel_rc::fail;
        side.pts[0] = (f32)p[0], side.pts[1] = (f32)p[1];
        if (opacity_arg(args, 3, self, &side.v[1]) != qel_rc::ok || kvf_numbers(args, 4, 2, self, p) != qel_rc::ok)
            return qel_rc::fail;
        side.pts[2] = (f32)p[0], side.pts[3] = (f32)p[1];
        break;
    default:
        return qel_argcounts(argc, self, "0, 1, 2, 3 or 6");
    }
    if (!gc_set_opacity(kind, &side))
        return kvf_lib_fail();
    return qel_rc::ok;
}

qel_rc bi_cspace(qel_obj **args, int argc, qel_func *self)
{
    gc_state *s = state(self->bname);
    if (!s)
        return kvf_lib_error();
    if (argc == 0) {
        // The stored number is checked against the table before the name is looked up; a state
        // without a known space answers an empty string.
        i32 n = s->colour_space;
        const char *name = n > 0 && n < CSC_SPACE_COUNT ? csc_space_name(n) : nullptr;
        return qel_str_ret(name ? name : "", name ? (u32)strlen(name) : 0);
    }
    if (argc != 1)
        return qel_argcount(argc, self, 1);
    const qel_string *name = qel_as_string(args[0]);
    // An argument that is not a string becomes 0 here and so ends in the same argument error as a
    // name that is not found.
    i32 space = name ? csc_space_by_name(name->text) : 0;
    if (space <= 0)
        return qel_argerror(args, 0, self);
    if (!gc_set_cspace(space, nullptr))
        return kvf_lib_fail();
    return qel_rc::ok;
}

// ---- keyword settings

struct keyword_setting {
    // One record describes a setting, so bi_keyword_setting can serve four builtins. The position
    // of a keyword is the code kept in the state, so the order must not change; count keeps the
    // unused places at the end out of the search.
    int count;
    int keywords[4];  // by stored code
    int (*set)(i32 code);
    i32 (*get)(const gc_state *s);
};

// draw_style is unsigned in the state, while the table works with signed codes, so this setting
// needs a conversion in both directions.
int set_draw_style(i32 v) { return gc_set_draw_style((u32)v); }
i32 get_draw_style(const gc_state *s) { return (i32)s->draw_style; }
i32 get_cap(const gc_state *s) { return s->line_cap; }
i32 get_join(const gc_state *s) { return s->line_join; }
i32 get_direction(const gc_state *s) { return s->type_direction; }

// Position is code: KW_ODD_EVEN is stored as 0 and KW_STROKED as 3.
const keyword_setting DRAW_STYLE = {4, {KW_ODD_EVEN, KW_NONZERO_WINDING, KW_WINDING_COUNTING, KW_STROKED},
                                    set_draw_style, get_draw_style};
const keyword_setting LINE_CAP = {3, {KW_ROUND, KW_BUTT, KW_PROJECTED}, gc_set_line_cap_style, get_cap};
const keyword_setting LINE_JOIN = {3, {KW_ROUND, KW_MITER, KW_BEVEL}, gc_set_line_join_style, get_join};
const keyword_setting DIRECTION = {2, {KW_HORIZONTAL, KW_VERTICAL}, gc_set_type_direction, get_direction};

// gc_draw_style, gc_line_cap_style, gc_line_join_style, gc_type_direction: none or a keyword.
qel_rc bi_keyword_setting(qel_obj **args, int argc, qel_func *self)
{
    // The builtin table puts the address of the record in word1, so a new row that uses this
    // function must supply one; it is not checked for null.
    const keyword_setting *k = (const keyword_setting *)self->word1;
    gc_state *s = state(self->bname);
    if (!s)
        return kvf_lib_error();
    if (argc == 0) {
        i32 code = k->get(s);
        // A stored code outside the table is answered as the bare int instead of being used as an
        // index.
        return code >= 0 && code < k->count ? keyword_ret(k->keywords[code]) : qel_int_ret(code);
    }
    if (argc != 1)
        return qel_argcount(argc, self, 1);
    int code = kvf_which_keyword(args[0], k->keywords, k->count);
    if (code < 0)
        return qel_argerror(args, 0, self);
    if (!k->set(code))
        return kvf_lib_fail();
    return qel_rc::ok;
}

// ---- numbers and switches

struct number_setting {
    // Smallest value accepted, itself included. The field pointer lets one getter read whichever
    // member of the state the record names, while changes go through set.
    f64 least;
    int (*set)(f32 v);
    f32 gc_state::*field;
};
const number_setting STROKE_WIDTH = {0, gc_set_stroke_width, &gc_state::stroke_width};
const number_setting MITER_LIMIT = {1, gc_set_miter_limit, &gc_state::miter_limit};

// gc_stroke_width (at least 0) and gc_miter_limit (at least 1): none or n.
qel_rc bi_number_setting(qel_obj **args, int argc, qel_func *self)
{
    const number_setting *n = (const number_setting *)self->word1;
    gc_state *s = state(self->bname);
    if (!s)
        return kvf_lib_error();
    if (argc == 0)
        return qel_float_ret(s->*n->field);
    if (argc != 1)
        return qel_argcount(argc, self, 1);
    f64 v;
    // The negated comparison refuses NaN, and isfinite refuses infinity. A stroke width of 0
    // passes; a miter limit of 0.5 is below its least value of 1 and fails.
    if (!kvf_number(args[0], &v) || !(v >= n->least) || !std::isfinite(v))
        return qel_argerror(args, 0, self);
    if (!n->set((f32)v))
        return kvf_lib_fail();
    return qel_rc::ok;
}

// As number_setting, but for int members that are switched on or off; there is no range, because
// switch_value turns any argument into 0 or 1.
struct switch_setting {
    int (*set)(i32 v);
    i32 gc_state::*field;
};
const switch_setting FONT_DRAW_STYLE = {gc_set_font_draw_style, &gc_state::font_draw_style};
const switch_setting ANTIALIASING = {gc_apply_antialiasing, &gc_state::antialiasing};

// gc_font_draw_style and gc_set_antialiasing: none or one value (0 or NULL: off).
qel_rc bi_switch_setting(qel_obj **args, int argc, qel_func *self)
{
    const switch_setting *w = (const switch_setting *)self->word1;
    gc_state *s = state(self->bname);
    if (!s)
        return kvf_lib_error();
    if (argc == 0)
        return qel_int_ret(s->*w->field);
    if (argc != 1)
        return qel_argcount(argc, self, 1);
    if (!w->set(switch_value(args[0])))
        return kvf_lib_fail();
    return qel_rc::ok;
}

// gc_dash: none; or n offset [, n d1, n d2 ...].  No lengths: a solid line with that offset.
qel_rc bi_dash(qel_obj **args, int argc, qel_func *self)
{
    gc_state *s = state(self->bname);
    if (!s)
        return kvf_lib_error();
    if (argc == 0) {
        array_builder b;
        // The offset comes first and the lengths follow, in the order the setter takes them; a
        // solid line answers an array holding just the offset.
        b.num(s->dash_offset);
        for (i32 i = 0; i < s->dash_count; i++)
            b.num(s->dash[i]);
        return b.done();
    }
    f64 offset, v;
    if (!kvf_number(args[0], &offset) || !(offset >= 0) || !std::isfinite(offset))
        return qel_argerror(args, 0, self);
    int count = argc - 1, nonzero = 0;
    for (int i = 1; i < argc; i++) {
        // Zero is allowed for a single length but is counted, so that a pattern made of zeros
        // alone can be told from a usable one: 0, 3 passes, while 0, 0 raises ERR_KVF_DASH_ZERO
        // because such a pattern has no length to repeat.
        if (!kvf_number(args[i], &v) || !(v >= 0) || !std::isfinite(v))
            return qel_argerror(args, i, self);
        nonzero |= v != 0;
    }
    if (count > 0 && !nonzero)
        return err_issue(ERR_KVF_DASH_ZERO), kvf_lib_error();
    // No array is made for a solid line: gc_set_dash then gets count 0 and a null pointer. That is
    // why a null pointer means failure only when count is not 0.
    f32 *lengths = count ? (f32 *)lib_alloc_or_fail((u32)count * sizeof(f32)) : nullptr;
    if (count && !lengths)
        return kvf_lib_fail();
    // The answer of kvf_number is ignored because the loop above has already accepted every
    // argument. Reading them twice means nothing is allocated for a call with a bad argument.
    for (int i = 0; i < count; i++)
        kvf_number(args[i + 1], &v), lengths[i] = (f32)v;
    if (!gc_set_dash(count, (f32)offset, lengths))
        return kvf_lib_fail();
    gc_current()->dash_offset = (f32)offset;  // kept for the getter also when the line is solid
    return qel_rc::ok;
}

// ---- fonts

// gc_font: none (the current font); or o font [, n size] (the font matrix becomes size).
qel_rc bi_font(qel_obj **args, int argc, qel_func *self)
{
    gc_state *s = state(self->bname);
    if (!s)
        return kvf_lib_error();
    if (argc == 0) {
        if (!s->font)
            return qel_ret_no_decref(qel_null);
        // The wrapper gets a reference of its own, which release_font gives back, so the font
        // stays valid for the script after the state changes to another.
        fh_typeface_list_retain(s->font);
        return qel_ret_with_decref(kvf_wrap(KVF_WRAP_FONT, s->font, release_font));
    }
    if (argc > 2)
        return qel_argcount(argc, self, 2);
    typeface_list *font = (typeface_list *)kvf_unwrap(args[0], KVF_WRAP_FONT);
    if (!font)
        return qel_argerror(args, 0, self);
    f64 size = 0;
    // The size is read before the font is retained, so an argument error leaves no reference
    // behind.
    if (argc == 2 && kvf_numbers(args, 1, 1, self, &size) != qel_rc::ok)
        return qel_rc::fail;
    fh_typeface_list_retain(font);  // the state takes this reference over
    // The size replaces the whole font matrix with an even scaling: 12 gives 12, 0, 0, 12. Without
    // a size the matrix is not set here.
    if (!gc_set_font(font) || (argc == 2 && !gc_set_font_matrix(size, 0, 0, size)))
        return kvf_lib_fail();
    return qel_rc::ok;
}

int read_2x2(qel_obj *d, f64 m[4])
{
    static const char *const keys[4] = {"a", "b", "c", "d"};
    // The defaults are the identity matrix, so a struct with only "a" = 2 is read as 2, 0, 0, 1
    // and stretches one axis alone.
    static const f64 dflt[4] = {1, 0, 0, 1};
    for (int i = 0; i < 4; i++)
        if (!kvf_get_number_field(&m[i], d, keys[i], 1, dflt[i]))
            return 0;
    return 1;
}

// gc_font_matrix: none (a struct of "a", "b", "c", "d"), or d m (fields default 1, 0, 0, 1);
// gc_font_concat_matrix (second word set): d m multiplied onto the font matrix.
qel_rc bi_font_matrix(qel_obj **args, int argc, qel_func *self)
{
    gc_state *s = state(self->bname);
    if (!s)
        return kvf_lib_error();
    // The second word tells the two builtins apart: null for gc_font_matrix, set for
    // gc_font_concat_matrix. Multiplying has no getter, so that form goes on to qel_typecheck even
    // without arguments and is refused there.
    int concat = self->word2 != nullptr;
    if (argc == 0 && !concat) {
        static const char *const keys[4] = {"a", "b", "c", "d"};
        qel_obj *r = qel_new_struct();
        // The fields carry the same keys read_2x2 looks for, so the struct answered here can be
        // passed back to set the matrix again. One that could not be filled is released.
        for (int i = 0; r && i < 4; i++)
            if (!kvf_set_float_field(r, keys[i], s->font_matrix[i])) {
                qel_unref(r);
                return kvf_lib_error();
            }
        return qel_ret_with_decref(r);
    }
    qel_obj *d;
    f64 m[4];
    if (qel_typecheck(args, argc, self, "d", &d) != qel_rc::ok)
        return qel_rc::fail;
    if (!read_2x2(d, m))
        return kvf_lib_error();
    if (!(concat ? gc_font_concat(m[0], m[1], m[2], m[3]) : gc_set_font_matrix(m[0], m[1], m[2], m[3])))
        return kvf_lib_fail();
    return qel_rc::ok;
}

qel_rc bi_font_rotate(qel_obj **args, int argc, qel_func *self)
{
    f64 a;
    if (qel_typecheck(args, argc, self, "n", &a) != qel_rc::ok)
        return qel_rc::fail;
    // The state is tested first, so the rotation is not attempted without a page; either failure
    // leaves through the same return.
    if (!state(self->bname) || !gc_rotate_font_matrix(a))
        return kvf_lib_fail();
    return qel_rc::ok;
}

// gc_font_scale (n s, or n sx, n sy) and gc_font_skew (second word: n ax [, n ay]).
qel_rc bi_font_scale(qel_obj **args, int argc, qel_func *self)
{
    int skew = self->word2 != nullptr;
    if (argc != 1 && argc != 2)
        return qel_argcount(argc, self, 2);
    f64 v[2];
    if (kvf_numbers(args, 0, argc, self, v) != qel_rc::ok)
        return qel_rc::fail;
    // A single value means different things: a scale of 2 becomes 2, 2 and keeps the proportions,
    // while a skew of 10 becomes 10, 0 and leaves the second angle out.
    if (argc == 1)
        v[1] = skew ? 0 : v[0];
    if (!state(self->bname))
        return kvf_lib_error();
    // For a skew the angles must pass kvf_skew_angles_ok before the matrix is touched; a scale
    // goes straight to gc_scale_font_matrix.
    if (skew ? !kvf_skew_angles_ok(v[0], v[1]) || !gc_skew_font_matrix(v[0], v[1]) : !gc_scale_font_matrix(v[0], v[1]))
        return kvf_lib_fail();
    return qel_rc::ok;
}

qel_rc bi_load_font_defaults(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok)
        return qel_rc::fail;
    if (!state(self->bname) || !gc_reset_font_defaults())
        return kvf_lib_fail();
    return qel_rc::ok;
}

// ---- image transform style and choice number

const int FILTERS[4] = {KW_BOX, KW_TRIANGULAR, KW_GAUSSIAN, KW_GAUSSIAN_2};

// gc_image_transform_style: none ([filter] in mode 2, else [filter, width, height, mode]); a
// filter keyword (mode 2); or a filter keyword, i width, i height, a switch (mode 0 or 1).
qel_rc bi_image_style(qel_obj **args, int argc, qel_func *self)
{
    gc_state *s = state(self->bname);
    if (!s)
        return kvf_lib_error();
    if (argc == 0) {
        const gc_image_style &st = s->image_transform_style;
        array_builder b;
        // The mask keeps the index within the four entries of FILTERS whatever the state holds.
        // The keyword's reference is added because obj() drops the one it is given.
        b.obj(qel_ref(kvf_keywords[FILTERS[st.filter & 3]]));
        // In mode 2 the sample counts and the mode are left out, which gives the one-element form;
        // otherwise all four values are answered in the order the setter takes them.
        if (st.mode != 2) {
            b.obj(qel_new_int(st.x_samples));
            b.obj(qel_new_int(st.y_samples));
            b.obj(qel_new_int(st.mode));
        }
        return b.done();
    }
    if (argc != 1 && argc != 4)
        return qel_argcounts(argc, self, "0, 1 or 4");
    int filter = kvf_which_keyword(args[0], FILTERS, 4);
    if (filter < 0)
        return qel_argerror(args, 0, self);
    // These values stand when the filter is the only argument: mode 2 with both sample counts 0.
    i32 mode = 2, w = 0, h = 0;
    if (argc == 4) {
        for (int i = 1; i <= 2; i++) {
            const qel_int *n = qel_as_int(args[i]);
            // The limit follows from the conversion to u16 below: 65535 still fits, whereas 65536
            // would turn into 0.
            if (!n || n->value <= 0 || n->value > 65535)
                return qel_argerror(args, i, self);
            (i == 1 ? w : h) = n->value;
        }
        mode = switch_value(args[3]);
    }
    if (!gc_set_image_transform_style(mode, (u16)w, (u16)h, filter))
        return kvf_lib_fail();
    return qel_rc::ok;
}

qel_rc bi_choice_num(qel_obj **args, int argc, qel_func *self)
{
    // gc_current() is asked directly instead of state(), so reading the number without a page
    // answers 0 and raises no error; only setting it needs a state.
    gc_state *s = gc_current();
    if (argc == 0)
        return qel_int_ret(s ? s->choice_number : 0);
    i32 n;
    if (qel_typecheck(args, argc, self, "i", &n) != qel_rc::ok)
        return qel_rc::fail;
    if (!state(self->bname) || !gc_set_choice_num(n))
        return kvf_lib_fail();
    return qel_rc::ok;
}

// ---- numbered states

// gc_default: none or i n (state n back to its defaults).  A non-int is reported as the
// argument it is.
qel_rc bi_default(qel_obj **args, int argc, qel_func *self)
{
    if (argc > 1)
        return qel_argerror(args, 1, self);
    // Without an argument n stays 0, which names the current state.
    i32 n = 0;
    if (argc == 1) {
        const qel_int *i = qel_as_int(args[0]);
        if (!i)
            return qel_argerror(args, 0, self);
        n = i->value;
    }
    if (!state(self->bname) || !gc_set_default(n))
        return kvf_lib_fail();
    return qel_rc::ok;
}

// gc_save (gs), gc_restore (gr, second word), gc_clear (first word).
qel_rc bi_stack(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok)
        return qel_rc::fail;
    if (!state(self->bname))
        return kvf_lib_error();
    // One function serves three operations: with neither word set it saves, with the second it
    // restores, and with the first it clears. Clearing is tested first and has no result to check.
    if (self->word1) {
        gc_stack_clear();
        return qel_rc::ok;
    }
    if (!(self->word2 ? gc_stack_pop() : gc_stack_push()))
        return kvf_lib_fail();
    return qel_rc::ok;
}

// The position plus one is the part code given to gc_copy_parts and gc_swap_parts: KW_ALL is 1,
// KW_COLOR 2 and KW_CHOICE_NUM 17. A new part must keep this numbering, and the count 17 is
// repeated in bi_copy.
const int PARTS[17] = {KW_ALL, KW_COLOR, KW_OPACITY, KW_CSPACE, KW_IMAGE_TRANSFORM_STYLE, KW_DRAW_STYLE,
                       KW_STROKE_WIDTH, KW_LINE_JOIN_STYLE, KW_LINE_CAP_STYLE, KW_MITER_LIMIT, KW_DASH,
                       KW_FONT, KW_TYPE_DIRECTION, KW_FONT_MATRIX, KW_FONT_DRAW_STYLE,
                       KW_SET_ANTIALIASING, KW_CHOICE_NUM};

// gc_copy and gc_swap (second word): i from; i from, i to; or a part keyword, i from [, i to].
// The part defaults to "all" and the second state to 0, the current one.
qel_rc bi_copy(qel_obj **args, int argc, qel_func *self)
{
    if (argc < 1 || argc > 3)
        return qel_argcount(argc, self, 3);
    int part = 1, first = 0;
    // The type of the first argument decides the form. A keyword needs at least one state number
    // after it, and without a keyword there is room for two numbers at most, so three arguments
    // that begin with an int are refused.
    if (!qel_as_int(args[0])) {
        int k = kvf_which_keyword(args[0], PARTS, 17);
        if (k < 0 || argc < 2)
            return qel_argerror(args, 0, self);
        part = k + 1;
        first = 1;
    } else if (argc == 3) {
        return qel_argerror(args, 0, self);
    }
    i32 n[2] = {0, 0};  // from, to
    // first skips the keyword, so the numbers always land at n[0]. KW_COLOR's keyword with 2 and 1
    // gives part 2, from 2, to 1; a lone 3 gives part 1, from 3, to 0, which copies all of state 3
    // into the current one.
    for (int i = first; i < argc; i++) {
        const qel_int *v = qel_as_int(args[i]);
        if (!v)
            return qel_argerror(args, i, self);
        n[i - first] = v->value;
    }
    if (!state(self->bname))
        return kvf_lib_error();
    // Both functions are given the target ahead of the source, the reverse of the script's order,
    // hence n[1] before n[0].
    int ok = self->word2 ? gc_swap_parts(part, n[1], n[0]) : gc_copy_parts(part, n[1], n[0]);
    if (!ok)
        return kvf_lib_fail();
    return qel_rc::ok;
}

// A mark that is compared with null and must not be dereferenced; it selects the second behaviour
// of a shared function.
const void *const SECOND = (const void *)1;

}  // namespace

// The two words reach a function through self. word1 holds a setting record for the keyword,
// number and switch functions, and the mark for gc_clear; word2 holds the mark for the second
// variant of a shared function. A row must supply the words its function reads, and the null row
// has to stay last.
const kvf_builtin kvf_gstate_builtins[] = {
    {"gc_color", bi_color, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc", bi_color, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_opacity", bi_opacity, nullptr, nullptr, KVF_IN_DRAWING},
    {"go", bi_opacity, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_cspace", bi_cspace, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_draw_style", bi_keyword_setting, &DRAW_STYLE, nullptr, KVF_IN_DRAWING},
    {"gc_stroke_width", bi_number_setting, &STROKE_WIDTH, nullptr, KVF_IN_DRAWING},
    {"gc_miter_limit", bi_number_setting, &MITER_LIMIT, nullptr, KVF_IN_DRAWING},
    {"gc_line_cap_style", bi_keyword_setting, &LINE_CAP, nullptr, KVF_IN_DRAWING},
    {"gc_line_join_style", bi_keyword_setting, &LINE_JOIN, nullptr, KVF_IN_DRAWING},
    {"gc_dash", bi_dash, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_type_direction", bi_keyword_setting, &DIRECTION, nullptr, KVF_IN_DRAWING},
    {"gc_font", bi_font, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_font_matrix", bi_font_matrix, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_font_concat_matrix", bi_font_matrix, nullptr, SECOND, KVF_IN_DRAWING},
    {"gc_font_rotate", bi_font_rotate, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_font_scale", bi_font_scale, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_font_skew", bi_font_scale, nullptr, SECOND, KVF_IN_DRAWING},
    {"gc_font_draw_style", bi_switch_setting, &FONT_DRAW_STYLE, nullptr, KVF_IN_DRAWING},
    {"gc_set_antialiasing", bi_switch_setting, &ANTIALIASING, nullptr, KVF_IN_DRAWING},
    {"gc_image_transform_style", bi_image_style, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_choice_num", bi_choice_num, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_load_font_defaults", bi_load_font_defaults, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_default", bi_default, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_save", bi_stack, nullptr, nullptr, KVF_IN_DRAWING},
    {"gs", bi_stack, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_restore", bi_stack, nullptr, SECOND, KVF_IN_DRAWING},
    {"gr", bi_stack, nullptr, SECOND, KVF_IN_DRAWING},
    {"gc_clear", bi_stack, SECOND, nullptr, KVF_IN_DRAWING},
    {"gc_copy", bi_copy, nullptr, nullptr, KVF_IN_DRAWING},
    {"gc_swap", bi_copy, nullptr, SECOND, KVF_IN_DRAWING},
    {nullptr, nullptr, nullptr, nullptr, 0},
};
