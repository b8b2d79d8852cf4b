// Builtins for fonts and text: loading and making fonts, character patches, font and character
// metrics, conversion of text between encodings, and text laid out at the current point.
//
// Characters are looked up with the graphics state's font, font matrix and type direction under
// the current matrix, at the resolution the current device handed to the font handler, the same
// way text layout looks them up.  Advances and kerning come back in user space.  Character
// patches belong to the host's save level and go when that page, subpage or job ends.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "pfvra/api/api.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_driver.h"
#include "pfvra/fh/fh_fontmap.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/kvf/kvf_objects.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_strfile.h"
#include "pfvra/ros/ros.h"

#define ERR_KVF_DATA_VALUES_KIND 1301125    // glyph-index values neither a string nor an array
#define ERR_KVF_OUTLINE_ELEMENT 1301162     // an outline component that is no struct (index)
#define ERR_KVF_OUTLINE_COORDS 1301163      // a component whose "coords" is no array (index)
#define ERR_KVF_OUTLINE_LENGTH 1301164      // "coords" not 2 + 6k long (index, length)
#define ERR_KVF_OUTLINE_NUMBER 1301165      // a coordinate that is no number (component, index)
#define ERR_KVF_BAD_CHARACTER 1301166       // a character array element of no character (index)
#define ERR_KVF_TEXT_AFTER_NUMBERS 1301167  // text after (or instead of) numbers (the text)
#define ERR_KVF_BAD_ADVANCE 1301168         // an advance that is no number (index)
#define ERR_KVF_CODE_NOT_INT 1301169        // a code of utf's input that is no int (index)
#define ERR_KVF_NO_ENCODING 1301170         // an encoding name utf does not know (name)
#define ERR_KVF_MAP_LONG 1301171            // a byte mapping of more than 256 entries (length)
#define ERR_KVF_MAP_SHORT 1301172           // a byte beyond the mapping's end (byte)
#define ERR_KVF_MAP_ENTRY 1301173           // a mapping entry that is no int (byte)
#define ERR_KVF_NO_DATA_TYPE 1301220        // glyph-index data without "data_type"
#define ERR_KVF_DATA_TYPE_TEXT 1301221      // a "data_type" that is no string
#define ERR_KVF_DATA_TYPE_NAME 1301222      // a "data_type" other than "glyph_index" (the name)
#define ERR_KVF_NO_DATA_VALUES 1301223      // glyph-index data without "data_values"
#define ERR_KVF_NO_METRICS 1302009          // a new character with neither set of metrics

namespace {

// A pool block freed when the function leaves.
template <typename T>
struct pool_block {
    T *p = nullptr;
    explicit pool_block(size_t n) : p(n ? (T *)lib_alloc((u32)(n * sizeof(T))) : nullptr) {}
    ~pool_block() { lib_free(p); }
    pool_block(const pool_block &) = delete;
    pool_block &operator=(const pool_block &) = delete;
};

void release_font(void *f) { fh_typeface_list_release((typeface_list *)f); }

typeface_list *font_of(qel_obj *o) { return (typeface_list *)kvf_unwrap(o, KVF_WRAP_FONT); }

// A "font" object for a list whose one reference the object takes over.
qel_rc font_result(typeface_list *list) { return qel_ret_with_decref(kvf_wrap(KVF_WRAP_FONT, list, release_font)); }

// One character of UTF-8 text (the whole of it): 1 with its code.
int one_utf8_char(const u8 *s, u32 len, i32 *code)
{
    if (len == 0)
        return 0;
    u32 n = s[0] < 0x80 ? 1 : (s[0] & 0xE0) == 0xC0 ? 2 : (s[0] & 0xF0) == 0xE0 ? 3 : (s[0] & 0xF8) == 0xF0 ? 4 : 0;
    if (n != len)
        return 0;
    i32 c = n == 1 ? s[0] : s[0] & (0x7F >> n);
    for (u32 i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (s[i] & 0x3F);
    }
    *code = c;
    return 1;
}

// A character argument: an int other than -1, a one-character string, or null (-1, the font's
// default character).  0 for anything else.
int char_code(qel_obj *o, i32 *code)
{
    if (o == qel_null)
        return *code = -1, 1;
    if (qel_int *i = qel_as_int(o))
        return i->value != -1 ? (*code = i->value, 1) : 0;
    if (qel_string *s = qel_as_string(o))
        return one_utf8_char((const u8 *)s->text, s->len, code);
    return 0;
}

// State 0, or null after 1202017 (no page is being drawn).
gc_state *state(const char *name)
{
    gc_state *s = gc_current();
    if (!s)
        err_issue_s(ERR_API_NO_DEVICE, name);
    return s;
}

// The glyph matrix of the graphics state: the font matrix followed by the current matrix's
// 2x2 part, as text layout forms it.
void glyph_matrix(const gc_state *s, f64 g[4])
{
    const f64 *f = s->font_matrix, *m = mtx_current();
    g[0] = f[0] * m[0] + f[1] * m[2], g[1] = f[0] * m[1] + f[1] * m[3];
    g[2] = f[2] * m[0] + f[3] * m[2], g[3] = f[2] * m[1] + f[3] * m[3];
}

// The character record of code under the current graphics state; 0 with the library error.
int lookup(const char *name, i32 code, fh_char **out)
{
    gc_state *s = state(name);
    if (!s)
        return 0;
    f64 g[4];
    glyph_matrix(s, g);
    return fh_char_ref(s->font, code, 0, g, s->type_direction, fh_resolution(), out);
}

// A device vector in user space (the current matrix's 2x2 part inverted).
int to_user(f64 dx, f64 dy, f64 *ux, f64 *uy)
{
    const f64 *m = mtx_current();
    f64 m2[4] = {m[0], m[1], m[2], m[3]}, inv[4];
    if (!mtx2_invert(m2, inv))
        return 0;
    *ux = dx * inv[0] + dy * inv[2];
    *uy = dx * inv[1] + dy * inv[3];
    return 1;
}

// Struct results: fields added one by one, the struct answered or dropped on the first failure.
struct struct_builder {
    qel_obj *s = qel_new_struct();
    int ok = s != nullptr;
    void num(const char *k, f64 v) { ok = ok && mkvar(s, k, 'f', v) == qel_rc::ok; }
    void integer(const char *k, i32 v) { ok = ok && mkvar(s, k, 'i', (int)v) == qel_rc::ok; }
    void text(const char *k, const char *v) { ok = ok && mkvar(s, k, 's', v) == qel_rc::ok; }
    void obj(const char *k, qel_obj *v) { ok = ok && mkvar(s, k, 'o', v) == qel_rc::ok; }
    qel_rc done()
    {
        if (!ok) {
            qel_unref(s);
            return qel_rc::fail;
        }
        return qel_ret_with_decref(s);
    }
};

// ---- fonts

// load_font: s name [, o font].  A "[font]" name brings its EUDC companion along when there is one.
qel_rc bi_load_font(qel_obj **args, int argc, qel_func *self)
{
    const char *name;
    qel_obj *next = nullptr;
    if (argc < 1 || argc > 2)
        return qel_argcount(argc, self, 2);
    if (!qel_as_string(args[0]))
        return qel_argerror(args, 0, self);
    name = qel_as_string(args[0])->text;
    if (argc == 2)
        next = args[1];
    typeface_list *under = nullptr;
    if (next && !(under = font_of(next)))
        return qel_argerror(args, 1, self);
    typeface_list *made;
    if (!fh_load_font_and_eudc(name, rip.general_chain, under, &made))
        return kvf_lib_fail();
    return font_result(made);
}

const int fill_rules[3] = {KW_ODD_EVEN, KW_NONZERO_WINDING, KW_WINDING_COUNTING};

// make_font: [draw-style keyword] [, o font], or o font.
qel_rc bi_make_font(qel_obj **args, int argc, qel_func *self)
{
    if (argc > 2)
        return qel_argcount(argc, self, 2);
    i32 rule = 1;
    typeface_list *under = nullptr;
    int font_at = argc == 2 ? 1 : -1;
    if (argc >= 1) {
        int k = kvf_which_keyword(args[0], fill_rules, 3);
        if (k >= 0)
            rule = k;
        else if (argc == 1)
            font_at = 0;
        else
            return qel_argerror(args, 0, self);
    }
    if (font_at >= 0 && !(under = font_of(args[font_at])))
        return qel_argerror(args, font_at, self);
    typeface_list *made;
    if (!fh_make_font(rule, under, &made))
        return kvf_lib_fail();
    return font_result(made);
}

const char *const metric_keys[8] = {"horz_set_x", "horz_set_y", "horz_set_dx", "horz_set_dy",
                                    "vert_set_x", "vert_set_y", "vert_set_dx", "vert_set_dy"};

// The eight metrics of add_char_to_font: a set wholly absent takes the other set's values.
int read_metrics(qel_obj *d, f32 points[8])
{
    int present[2] = {0, 0};
    for (int i = 0; i < 8; i++)
        present[i / 4] += kvf_field(d, metric_keys[i]) != nullptr;
    if (!present[0] && !present[1])
        return err_fail(ERR_KVF_NO_METRICS);
    for (int set = 0; set < 2; set++) {
        int from = present[set] ? set : 1 - set;
        for (int i = 0; i < 4; i++)
            if (!kvf_get_float_field(&points[4 * set + i], d, metric_keys[4 * from + i], 0, 0))
                return 0;
    }
    return 1;
}

// The path of an outline in the form edges answers: every component closed.
path *outline_path(qel_obj *outline)
{
    qel_array *a = qel_as_array(outline);
    path_builder *b = path_create();
    if (!b)
        return nullptr;
    int ok = 1;
    for (u32 i = 0; ok && i < a->len; i++) {
        qel_obj *coords = kvf_field(a->elems[i], "coords");
        qel_array *c = qel_as_array(coords);
        if (!qel_as_struct(a->elems[i]))
            ok = (err_issue_d(ERR_KVF_OUTLINE_ELEMENT, (i32)i), 0);
        else if (!c)
            ok = (err_issue_d(ERR_KVF_OUTLINE_COORDS, (i32)i), 0);
        else if (c->len < 2 || (c->len - 2) % 6 != 0)
            ok = (err_issue_dd(ERR_KVF_OUTLINE_LENGTH, (i32)i, (i32)c->len), 0);
        f32 v[8];
        for (u32 j = 0; ok && j < c->len; j++) {
            f64 x;
            if (!kvf_number(c->elems[j], &x) || !std::isfinite(x) || std::fabs(x) > 1e30) {
                ok = (err_issue_dd(ERR_KVF_OUTLINE_NUMBER, (i32)i, (i32)j), 0);
                break;
            }
            v[j < 2 ? j : 2 + (j - 2) % 6] = (f32)x;
            if (j == 1)
                ok = path_moveto(b, v[0], v[1]);
            else if (j > 2 && (j - 2) % 6 == 5)
                ok = path_curveto(b, v[2], v[3], v[4], v[5], v[6], v[7]);
        }
        if (ok)
            ok = path_end_subpath(b, 0);
    }
    path *p = ok ? path_take(b) : nullptr;
    path_builder_free(b);
    return p;
}

// add_char_to_font: o font, o character, a outline, d metrics.  The outline is in glyph units,
// an em being 1.
qel_rc bi_add_char(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *f, *ch, *outline, *metrics;
    if (qel_typecheck(args, argc, self, "ooad", &f, &ch, &outline, &metrics) != qel_rc::ok)
        return qel_rc::fail;
    typeface_list *font = font_of(f);
    if (!font)
        return qel_argerror(args, 0, self);
    i32 code;
    if (!char_code(ch, &code))
        return qel_argerror(args, 1, self);
    f32 points[8];
    if (!read_metrics(metrics, points))
        return kvf_lib_error();
    path *p = outline_path(outline);
    if (!p)
        return kvf_lib_fail();
    static const f64 identity[6] = {1, 0, 0, 1, 0, 0};
    int ok = fh_add_char(font, code, kvf_save_level(), p, points, identity);
    path_release(p);
    if (!ok)
        return kvf_lib_fail();
    return qel_ret_no_decref(qel_null);
}

// delete_char_from_font: o font, o character.
qel_rc bi_delete_char(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *f, *ch;
    if (qel_typecheck(args, argc, self, "oo", &f, &ch) != qel_rc::ok)
        return qel_rc::fail;
    typeface_list *font = font_of(f);
    if (!font)
        return qel_argerror(args, 0, self);
    i32 code;
    if (!char_code(ch, &code))
        return qel_argerror(args, 1, self);
    if (!fh_delete_char(font, code, kvf_save_level()))
        return kvf_lib_fail();
    return qel_ret_no_decref(qel_null);
}

// font_info (o font) and raw_font_info (second word set): the first usable typeface's
// description, per em or in font units.
qel_rc bi_font_info(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *f;
    if (qel_typecheck(args, argc, self, "o", &f) != qel_rc::ok)
        return qel_rc::fail;
    typeface_list *font = font_of(f);
    if (!font)
        return qel_argerror(args, 0, self);
    font_description d{};
    if (!fh_font_description(font, &d))
        return kvf_lib_fail();
    char type[sizeof d.type + 1];
    memcpy(type, d.type, sizeof d.type);
    type[sizeof d.type] = 0;
    struct_builder r;
    r.text("type", type);
    if (!self->word2) {
        r.num("ascender", d.ascender);
        r.num("descender", d.descender);
    } else {
        r.integer("ascender", d.ascender_units);
        r.integer("descender", d.descender_units);
        r.integer("win_ascent", d.win_ascent);
        r.integer("win_descent", d.win_descent);
        r.integer("line_gap", d.line_gap);
        r.integer("units_per_em", d.units_per_em);
        r.num("italic_angle", d.italic_angle);
        r.integer("underline_pos", d.underline_pos);
        r.integer("underline_width", d.underline_width);
        r.integer("strikeout_pos", d.strikeout_pos);
        r.integer("strikeout_width", d.strikeout_width);
    }
    return r.done();
}

// font_fill_rule: o font; null when no typeface of it can be used.
qel_rc bi_font_fill_rule(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *f;
    if (qel_typecheck(args, argc, self, "o", &f) != qel_rc::ok)
        return qel_rc::fail;
    typeface_list *font = font_of(f);
    if (!font)
        return qel_argerror(args, 0, self);
    i32 rule;
    if (!fh_font_fill_rule(font, &rule) || rule < 0 || rule > 2) {
        err_clear();
        return qel_ret_no_decref(qel_null);
    }
    return qel_ret_with_decref(qel_ref(kvf_keywords[fill_rules[rule]]));
}

// next_char: o font, character (null: from the start); -1 after the last.
qel_rc bi_next_char(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *f, *ch;
    if (qel_typecheck(args, argc, self, "oo", &f, &ch) != qel_rc::ok)
        return qel_rc::fail;
    typeface_list *font = font_of(f);
    if (!font)
        return qel_argerror(args, 0, self);
    i32 code, next;
    if (qel_int *i = qel_as_int(ch))
        code = i->value;
    else if (!char_code(ch, &code))
        return qel_argerror(args, 1, self);
    if (!fh_next_char(font, code, &next))
        return kvf_lib_fail();
    return qel_int_ret(next);
}

// ---- character metrics

// The record of the one character argument of char_metrics and raw_char_metrics (one
// reference for the caller); ok, or fail with the message set.
qel_rc char_record(qel_obj **args, int argc, qel_func *self, fh_char **c)
{
    qel_obj *ch;
    if (qel_typecheck(args, argc, self, "o", &ch) != qel_rc::ok)
        return qel_rc::fail;
    i32 code;
    if (!char_code(ch, &code))
        return qel_argerror(args, 0, self);
    if (!lookup(self->bname, code, c))
        return kvf_lib_fail();
    return qel_rc::ok;
}

// char_metrics: character; its advance in user space.
qel_rc bi_char_metrics(qel_obj **args, int argc, qel_func *self)
{
    fh_char *c;
    if (char_record(args, argc, self, &c) != qel_rc::ok)
        return qel_rc::fail;
    f32 adv[2];
    f64 dx = 0, dy = 0;
    int ok = fh_char_metrics(c, adv, nullptr) && to_user(adv[0], adv[1], &dx, &dy);
    fh_char_release(c);
    if (!ok)
        return kvf_lib_fail();
    struct_builder r;
    r.num("set_dx", dx);
    r.num("set_dy", dy);
    return r.done();
}

// raw_char_metrics: character; the glyph's metrics in font units.
qel_rc bi_raw_char_metrics(qel_obj **args, int argc, qel_func *self)
{
    fh_char *c;
    if (char_record(args, argc, self, &c) != qel_rc::ok)
        return qel_rc::fail;
    i32 m[7];
    int ok = fh_raw_char_metrics(c, m);
    fh_char_release(c);
    if (!ok)
        return kvf_lib_fail();
    static const char *const keys[7] = {"advance_width", "advance_height", "top_side_bearing", "x_min",
                                        "x_max", "y_min", "y_max"};
    struct_builder r;
    for (int i = 0; i < 7; i++)
        r.integer(keys[i], m[i]);
    return r.done();
}

// kerning_adjustment: character, character; [dx, dy] in user space.
qel_rc bi_kerning(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *a, *b;
    if (qel_typecheck(args, argc, self, "oo", &a, &b) != qel_rc::ok)
        return qel_rc::fail;
    i32 ca, cb;
    if (!char_code(a, &ca))
        return qel_argerror(args, 0, self);
    if (!char_code(b, &cb))
        return qel_argerror(args, 1, self);
    fh_char *left, *right = nullptr;
    if (!lookup(self->bname, ca, &left))
        return kvf_lib_fail();
    f32 kx = 0, ky = 0;
    f64 dx = 0, dy = 0;
    int ok = lookup(self->bname, cb, &right) && fh_kerning_adjustment(left, right, &kx, &ky) &&
             to_user(kx, ky, &dx, &dy);
    fh_char_release(left);
    if (right)
        fh_char_release(right);
    if (!ok)
        return kvf_lib_fail();
    qel_obj *r = qel_new_array();
    if (!r || !kvf_push_float(r, dx) || !kvf_push_float(r, dy)) {
        qel_unref(r);
        return kvf_lib_fail();
    }
    return qel_ret_with_decref(r);
}

// ---- glyph indices and text

// Reads the numbers of a text separated by blanks, tabs and line feeds into out (room for n,
// or null to count).  Answers the count, or -1 with 1301167 when other text follows them (a
// number beyond what T holds counts as such text).
template <typename T>
i32 read_numbers(const char *text, T *out, i32 n)
{
    const f64 limit = std::is_integral_v<T> ? 2147483647.0 : 1e30;
    i32 count = 0;
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        if (!*p)
            return count;
        char *end;
        f64 v = strtod(p, &end);
        if (end == p || !(std::fabs(v) <= limit) || (*end && *end != ' ' && *end != '\t' && *end != '\n'))
            return err_issue_s(ERR_KVF_TEXT_AFTER_NUMBERS, p), -1;
        if (out && count < n)
            out[count] = (T)v;
        count++;
        p = end;
    }
}

// glyph_id: s numbers, or a indices; the glyph-index data text takes.
qel_rc bi_glyph_id(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *v;
    if (qel_typecheck(args, argc, self, "o", &v) != qel_rc::ok)
        return qel_rc::fail;
    if (qel_string *s = qel_as_string(v)) {
        i32 n = read_numbers<i32>(s->text, nullptr, 0);
        if (n < 0)
            return kvf_lib_error();
        if (n == 0)
            return err_issue_s(ERR_KVF_TEXT_AFTER_NUMBERS, s->text), kvf_lib_error();
    } else if (!qel_as_array(v)) {
        return qel_argerror(args, 0, self);
    }
    struct_builder r;
    r.text("data_type", "glyph_index");
    r.obj("data_values", v);
    return r.done();
}

// The characters of text's first argument; n receives their count.  Null with the library
// error set, or with *argerr set for an argument error.
text_char *text_chars(qel_obj *o, i32 *n, int *argerr)
{
    if (qel_string *s = qel_as_string(o)) {
        int count = (int)s->len;
        pool_block<u16> units(s->len + 1u);
        text_char *cs = (text_char *)lib_calloc(s->len + 1u, sizeof(text_char));
        if (!units.p || !cs)
            return lib_free(cs), err_no_memory(), nullptr;
        ROS_convert_to_UNICODE(s->text, (int)s->len, (int)s->len, ROS_UTF8, 0, &count, units.p);
        for (int i = 0; i < count; i++)
            cs[i] = text_char{units.p[i], 0};
        *n = count;
        return cs;
    }
    if (qel_array *a = qel_as_array(o)) {
        text_char *cs = (text_char *)lib_calloc(a->len + 1u, sizeof(text_char));
        if (!cs)
            return err_no_memory(), nullptr;
        for (u32 i = 0; i < a->len; i++)
            if (!char_code(a->elems[i], &cs[i].code))
                return lib_free(cs), err_issue_d(ERR_KVF_BAD_CHARACTER, (i32)i), nullptr;
        *n = (i32)a->len;
        return cs;
    }
    if (!qel_as_struct(o))
        return *argerr = 1, nullptr;
    qel_obj *type = kvf_field(o, "data_type");
    if (!type)
        return err_issue(ERR_KVF_NO_DATA_TYPE), nullptr;
    if (!qel_as_string(type))
        return err_issue(ERR_KVF_DATA_TYPE_TEXT), nullptr;
    if (strcmp(qel_as_string(type)->text, "glyph_index") != 0)
        return err_issue_s(ERR_KVF_DATA_TYPE_NAME, qel_as_string(type)->text), nullptr;
    qel_obj *values = kvf_field(o, "data_values");
    if (!values)
        return err_issue(ERR_KVF_NO_DATA_VALUES), nullptr;
    if (qel_string *s = qel_as_string(values)) {
        i32 count = read_numbers<i32>(s->text, (i32 *)nullptr, 0);
        if (count < 0)
            return nullptr;
        pool_block<i32> nums((size_t)count);
        text_char *cs = (text_char *)lib_calloc((u32)count + 1u, sizeof(text_char));
        if ((count && !nums.p) || !cs)
            return lib_free(cs), err_no_memory(), nullptr;
        read_numbers<i32>(s->text, nums.p, count);
        gc_state *g = gc_current();
        typeface_list *first = g ? fh_first_usable(g->font) : nullptr;
        err_clear();
        for (i32 i = 0; i < count; i++) {
            i32 code = first ? fh_char_code_map(first, nums.p[i]) : 0xFFFD;
            cs[i] = code == 0xFFFD ? text_char{nums.p[i], 1} : text_char{code, 0};
        }
        *n = count;
        return cs;
    }
    qel_array *a = qel_as_array(values);
    if (!a)
        return err_issue(ERR_KVF_DATA_VALUES_KIND), nullptr;
    text_char *cs = (text_char *)lib_calloc(a->len + 1u, sizeof(text_char));
    if (!cs)
        return err_no_memory(), nullptr;
    for (u32 i = 0; i < a->len; i++) {
        qel_int *v = qel_as_int(a->elems[i]);
        if (!v)
            return lib_free(cs), err_issue_d(ERR_KVF_BAD_CHARACTER, (i32)i), nullptr;
        cs[i] = text_char{v->value, 1};
    }
    *n = (i32)a->len;
    return cs;
}

// The advances of text's second argument (null: none); *count receives their number.
int text_widths(qel_obj *o, f32 **out, i32 *count)
{
    *out = nullptr;
    *count = 0;
    if (qel_string *s = qel_as_string(o)) {
        i32 n = read_numbers<f32>(s->text, (f32 *)nullptr, 0);
        if (n < 0)
            return 0;
        if (n && !(*out = (f32 *)lib_alloc((u32)n * sizeof(f32))))
            return err_no_memory(), 0;
        read_numbers<f32>(s->text, *out, n);
        *count = n;
    } else if (qel_array *a = qel_as_array(o)) {
        if (a->len && !(*out = (f32 *)lib_alloc(a->len * (u32)sizeof(f32))))
            return err_no_memory(), 0;
        for (u32 i = 0; i < a->len; i++) {
            f64 v;
            if (!kvf_number(a->elems[i], &v) || !(std::fabs(v) <= 1e30)) {
                lib_free(*out);
                *out = nullptr;
                return err_issue_d(ERR_KVF_BAD_ADVANCE, (i32)i), 0;
            }
            (*out)[i] = (f32)v;
        }
        *count = (i32)a->len;
    }
    return 1;
}

// text (t): characters [, advances] [, tab stops] [, flag].  The flag (kerning) is the last
// argument when it is no string, array or null in the second or third place, and always the
// fourth.
qel_rc bi_text(qel_obj **args, int argc, qel_func *self)
{
    if (argc < 1 || argc > 4)
        return qel_argcount(argc, self, 4);
    qel_obj *advances = qel_null, *stops = qel_null;
    int kerning = 0;
    for (int i = 1; i < argc; i++) {
        qel_obj *o = args[i];
        int slot = o == qel_null || qel_as_string(o) || qel_as_array(o);
        if (i < 3 && slot) {
            if (i == 2 && qel_as_array(o))
                return qel_argerror(args, i, self);
            (i == 1 ? advances : stops) = o;
            continue;
        }
        f64 v;
        if (i != argc - 1 || !kvf_number(o, &v))
            return qel_argerror(args, i, self);
        kerning = v != 0;
    }
    if (!qel_as_string(args[0]) && !qel_as_array(args[0]) && !qel_as_struct(args[0]))
        return qel_argerror(args, 0, self);
    gc_state *g = state(self->bname);
    if (!g)
        return kvf_lib_error();
    kvf_path_state *ps = kvf_path();
    if (!ps->point_set) {
        err_issue_s(ERR_API_NO_POINT, self->bname);
        return kvf_lib_error();
    }
    int argerr = 0;
    i32 n = 0, width_count = 0;
    text_char *chars = text_chars(args[0], &n, &argerr);
    if (!chars)
        return argerr ? qel_argerror(args, 0, self) : kvf_lib_fail();
    f32 *widths = nullptr;
    if (!text_widths(advances, &widths, &width_count)) {
        lib_free(chars);
        return kvf_lib_fail();
    }
    if (ps->path_open) {
        if (!path_end_subpath(ps->builder, 1)) {
            lib_free(chars);
            lib_free(widths);
            return kvf_lib_fail();
        }
        ps->path_open = 0;
    }
    text_layout_args a{};
    a.font = g->font;
    a.matrix = mtx_current();
    a.font_matrix = g->font_matrix;
    a.type_direction = g->type_direction;
    a.kerning = kerning;
    a.resolution = fh_resolution();
    a.width_count = width_count < n ? width_count : n;
    a.widths = widths;
    a.tab_stops = qel_as_string(stops) ? qel_as_string(stops)->text : nullptr;
    f64 point[2] = {ps->point[0], ps->point[1]};
    text_object *t = text_layout(n, chars, &a, point);
    lib_free(chars);
    lib_free(widths);
    if (!t)
        return kvf_lib_fail();
    ps->point[0] = point[0];
    ps->point[1] = point[1];
    return qel_ret_with_decref(kvf_new_text(t));
}

// text_path: o text; its glyph outlines under the device's antialiasing setting.
qel_rc bi_text_path(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    text_object *t = (text_object *)kvf_unwrap(o, KVF_WRAP_TEXT);
    if (!t)
        return qel_argerror(args, 0, self);
    path *p = text_to_path(t, kvf_antialias());
    if (!p)
        return kvf_lib_fail();
    return qel_ret_with_decref(kvf_new_path(p));
}

// ---- encodings

struct encoding {
    const char *name;
    i16 family, id;
};
const encoding encodings[] = {
    {"Unicode", 0, 0},           {"win_1250", 3, 1250},     {"win_1251", 3, 1251},
    {"win_1252", 3, 1252},       {"win_1253", 3, 1253},     {"win_1254", 3, 1254},
    {"win_1255", 3, 1255},       {"win_1256", 3, 1256},     {"win_1257", 3, 1257},
    {"win_Shift_JIS", 5, 0},     {"win_Thai", 3, 874},      {"win_Chinese_simp", 3, 936},
    {"win_Korean", 3, 949},      {"win_Chinese_trad", 3, 950}, {"mac_Arabic", 4, 0},
    {"mac_European", 4, 1},      {"mac_Croatian", 4, 2},    {"mac_Cyrillic", 4, 3},
    {"mac_Greek", 4, 5},         {"mac_Hebrew", 4, 6},      {"mac_Icelandic", 4, 7},
    {"mac_Japanese", 4, 8},      {"mac_Roman", 4, 9},       {"mac_Romanian", 4, 10},
    {"mac_Thai", 4, 12},         {"mac_Turkish", 4, 13},    {"mac_Ukrainian", 4, 14},
    {"ps_Standard", 7, 15},      {"ps_Symbol", 7, 16},      {"ps_ZapfDingbats", 7, 17},
    {"Wingdings", 3, 1299},      {"Symbol", 4, 11},         {"Dingbats", 4, 4},
    {"Euc", 3, 0},
};
constexpr int WINGDINGS = 30;

// utf: text or codes, encoding; the text converted into the script's own encoding.
qel_rc bi_utf(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *input, *enc;
    if (qel_typecheck(args, argc, self, "oo", &input, &enc) != qel_rc::ok)
        return qel_rc::fail;
    qel_string *is = qel_as_string(input);
    qel_array *ia = qel_as_array(input);
    if (!is && !ia)
        return qel_argerror(args, 0, self);
    const encoding *e = nullptr;
    qel_array *map = qel_as_array(enc);
    if (qel_string *name = qel_as_string(enc)) {
        for (const encoding &x : encodings)
            if (strcmp(x.name, name->text) == 0)
                e = &x;
        if (!e)
            return err_issue_s(ERR_KVF_NO_ENCODING, name->text), kvf_lib_error();
        gc_state *g = gc_current();
        if (g && g->font && fh_font_symbol(g->font))
            e = &encodings[WINGDINGS];
        err_clear();
    } else if (!map) {
        return qel_argerror(args, 1, self);
    } else if (map->len > 256) {
        return err_issue_d(ERR_KVF_MAP_LONG, (i32)map->len), kvf_lib_error();
    }
    int unicode_units = e && e->family == 0 && ia;
    u32 n = is ? is->len : ia->len;
    pool_block<char> bytes(n + 1u);
    pool_block<u16> units(n + 1u);
    if (!bytes.p || !units.p)
        return kvf_no_memory();
    for (u32 i = 0; i < n && ia; i++) {
        qel_int *v = qel_as_int(ia->elems[i]);
        if (!v)
            return err_issue_d(ERR_KVF_CODE_NOT_INT, (i32)i), kvf_lib_error();
        if (unicode_units)
            units.p[i] = (u16)v->value;
        else
            bytes.p[i] = (char)v->value;
    }
    if (is)
        memcpy(bytes.p, is->text, n);
    int count = (int)n;
    if (map) {
        for (u32 i = 0; i < n; i++) {
            u8 b = (u8)bytes.p[i];
            if (b >= map->len)
                return err_issue_d(ERR_KVF_MAP_SHORT, b), kvf_lib_error();
            qel_int *v = qel_as_int(map->elems[b]);
            if (!v)
                return err_issue_d(ERR_KVF_MAP_ENTRY, b), kvf_lib_error();
            units.p[i] = (u16)v->value;
        }
    } else if (!unicode_units) {
        ROS_convert_to_UNICODE(bytes.p, (int)n, (int)n, e->family, e->id, &count, units.p);
    }
    // A UTF-16 unit takes at most three bytes of UTF-8 (a surrogate pair four).
    int size = 3 * count;
    pool_block<char> out((size_t)size + 1);
    if (!out.p)
        return kvf_no_memory();
    ROS_convert_from_UNICODE(units.p, count, ROS_UTF8, 0, 0, &size, out.p);
    return qel_str_ret(out.p, (u32)size);
}

}  // namespace

const kvf_builtin kvf_text_builtins[] = {
    {"load_font", bi_load_font, nullptr, nullptr, KVF_IN_DOCUMENT | KVF_IN_DRAWING},
    {"make_font", bi_make_font, nullptr, nullptr, KVF_IN_DOCUMENT | KVF_IN_DRAWING},
    {"add_char_to_font", bi_add_char, nullptr, nullptr, KVF_IN_DOCUMENT | KVF_IN_DRAWING},
    {"delete_char_from_font", bi_delete_char, nullptr, nullptr, KVF_IN_DOCUMENT | KVF_IN_DRAWING},
    {"font_info", bi_font_info, nullptr, nullptr, KVF_IN_DRAWING},
    {"raw_font_info", bi_font_info, nullptr, "raw", KVF_IN_DRAWING},
    {"font_fill_rule", bi_font_fill_rule, nullptr, nullptr, KVF_IN_DRAWING},
    {"next_char", bi_next_char, nullptr, nullptr, KVF_IN_DRAWING},
    {"char_metrics", bi_char_metrics, nullptr, nullptr, KVF_IN_DRAWING},
    {"raw_char_metrics", bi_raw_char_metrics, nullptr, nullptr, KVF_IN_DRAWING},
    {"kerning_adjustment", bi_kerning, nullptr, nullptr, KVF_IN_DRAWING},
    {"glyph_id", bi_glyph_id, nullptr, nullptr, KVF_IN_DRAWING},
    {"text", bi_text, nullptr, nullptr, KVF_IN_DRAWING},
    {"t", bi_text, nullptr, nullptr, KVF_IN_DRAWING},
    {"text_path", bi_text_path, nullptr, nullptr, KVF_IN_DRAWING},
    {"utf", bi_utf, nullptr, nullptr, KVF_IN_DRAWING},
    {nullptr, nullptr, nullptr, nullptr, 0},
};

// The twelve generic fonts, in the order of the library's font map, as font objects of the
// document, page and unstructured scopes.  A font the machine cannot build is left undefined, so
// the interpreter still starts where the typefaces are missing; a script naming it gets the
// ordinary "undefined" error.
int kvf_text_builtins_start(void)
{
    static const char *const names[12] = {
        "Serif",      "SerifBold",      "SerifItalic",      "SerifBoldItalic",
        "SansSerif",  "SansSerifBold",  "SansSerifItalic",  "SansSerifBoldItalic",
        "FixedWidth", "FixedWidthBold", "FixedWidthItalic", "FixedWidthBoldItalic",
    };
    static const int scopes[] = {KVF_SCOPE_DOCUMENT, KVF_SCOPE_PAGE, KVF_SCOPE_UNSTRUCTURED};
    for (int i = 0; i < 12; i++) {
        typeface_list *list = nullptr;
        if (!rip_font_map_build(i, &list)) {
            err_clear();
            continue;
        }
        qel_obj *font = kvf_wrap(KVF_WRAP_FONT, list, release_font);
        if (!font)
            return err_no_memory(), 0;   // the wrapper released the list
        for (int s : scopes)
            if (mkvar(kvf_section_scope(s), names[i], 'o', font) != qel_rc::ok)
                return qel_unref(font), err_no_memory(), 0;
        qel_unref(font);  // the scopes keep it
    }
    return 1;
}
