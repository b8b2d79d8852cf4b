// The graphics builtins' shared parts: keyword names, the registration of every table into the
// section scopes, the wrapper objects and the script's path state.
#include <cmath>
#include <cstring>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/path.h"
#include "pfvra/kvf/kvf_funcs.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/sqm/pool.h"

// ---- keyword names

#define KVF_KW_TEXT(id, text) text,
// The same KVF_KEYWORDS list builds this table and the KW_ enum, so the two orders cannot drift
// apart: keyword_texts[KW_TX] is "tx".
static const char *const keyword_texts[KW_COUNT] = {KVF_KEYWORDS(KVF_KW_TEXT)};
#undef KVF_KW_TEXT

qel_obj *kvf_keywords[KW_COUNT];

const char *kvf_keyword_text(int k) { return k >= 0 && k < KW_COUNT ? keyword_texts[k] : ""; }

int kvf_is_keyword(const qel_obj *o, int k)
{
    // Outside start and stop the kvf_keywords entries are null, so a null o has to be refused here
    // or it would match by identity.
    if (!o || k < 0 || k >= KW_COUNT)
        return 0;
    if (o == kvf_keywords[k])
        return 1;
    // A string made outside the language (not atomic) compares by its text.
    const qel_string *s = qel_as_string((qel_obj *)o);
    // An atom that failed the identity test is a different name, so only strings that are not
    // atomic pay for strcmp.
    return s && !qel_is_atom(o) && strcmp(s->text, keyword_texts[k]) == 0;
}

// The answer is a position in choices, not a KW_ value: with choices {KW_BUTT, KW_ROUND} the
// string "round" gives 1. If a keyword is listed twice, the first position wins.
int kvf_which_keyword(const qel_obj *o, const int *choices, int n)
{
    for (int i = 0; i < n; i++)
        if (kvf_is_keyword(o, choices[i]))
            return i;
    return -1;
}

static void drop_keywords(void)
{
    // The loop variable is a reference, so the table entries themselves become null and a later
    // gfx_define_constants makes the names afresh.
    for (qel_obj *&k : kvf_keywords) {
        qel_unref(k);
        k = nullptr;
    }
}

int gfx_define_constants(void)
{
    // Entry 0 stands for the whole table. The names are made in one call, and both a failure and
    // drop_keywords leave every entry null.
    if (kvf_keywords[0])
        return 1;
    if (qel_new_cnames_at(keyword_texts, keyword_texts, KW_COUNT, kvf_keywords) != qel_rc::ok) {
        for (qel_obj *&k : kvf_keywords)
            k = nullptr;
        return err_no_memory(), 0;
    }
    return 1;
}

// ---- tables

const kvf_builtin_set kvf_graphics_sets[] = {
    {kvf_path_builtins, nullptr, nullptr},
    {kvf_gstate_builtins, nullptr, nullptr},
    {kvf_device_builtins, nullptr, nullptr},
    {kvf_cmap_builtins, kvf_cmap_builtins_start, kvf_cmap_builtins_stop},
    {kvf_image_builtins, nullptr, nullptr},
    {kvf_text_builtins, kvf_text_builtins_start, nullptr},
    {nullptr, nullptr, nullptr},
};

// Each builtin goes into every scope its mask names, in table order; the records are made once
// per process and shared by later interpreters (qel_define_builtins_at).
static int define_table(const kvf_builtin *table)
{
    static std::vector<qel_builtin_at> defs;  // kept for its room
    // clear drops the entries of the previous table but keeps the capacity, so later tables seldom
    // allocate.
    defs.clear();
    for (const kvf_builtin *b = table; b->name; b++)
        for (int s = 0; s < KVF_NSCOPES; s++) {
            // Bit s of the mask stands for scope s, so an entry with KVF_IN_DRAWING yields two
            // records, one for the page scope and one for the unstructured scope.
            if (!(b->scopes & (1u << s)))
                continue;
            qel_obj *scope = kvf_section_scope(s);
            if (!scope)
                return err_issue_s(ERR_KVF_SCRIPT, "graphics builtins before the section scopes"), 0;
            defs.push_back({scope, b->name, b->fn, b->word1, b->word2});
        }
    if (qel_define_builtins_at(table, defs.data(), (u32)defs.size()) != qel_rc::ok)
        return err_issue_s(ERR_KVF_SCRIPT, qel_message ? qel_message : table->name), 0;
    return 1;
}

int kvf_define_graphics_builtins(void)
{
    // The first table that fails ends the loop; tables before it stay defined.
    for (const kvf_builtin_set *set = kvf_graphics_sets; set->table; set++)
        if (!define_table(set->table))
            return 0;
    return 1;
}

static int started_sets;  // sets whose start hook ran (their stop runs at the stop)

int gfx_builtins_start(void)
{
    if (!gfx_define_constants() || !kvf_define_graphics_builtins())
        return 0;
    for (const kvf_builtin_set *set = kvf_graphics_sets; set->table; set++) {
        if (set->start && !set->start())
            return 0;
        // Sets without a start hook count too, which keeps the count usable as an index into
        // kvf_graphics_sets. If the sixth set's hook fails, the count is 5 and the stop visits
        // entries 4 down to 0.
        started_sets++;
    }
    return 1;
}

void gfx_builtins_stop(void)
{
    for (int i = started_sets; i-- > 0;)
        if (kvf_graphics_sets[i].stop)
            kvf_graphics_sets[i].stop();
    started_sets = 0;
    // Path states and keyword names go after the stop hooks, so a hook can still use both.
    kvf_path_free();
    drop_keywords();
}

// ---- builtin helpers

int kvf_number(const qel_obj *o, f64 *v)
{
    if (const qel_int *i = qel_as_int((qel_obj *)o))
        return *v = i->value, 1;
    if (const qel_float *f = qel_as_float((qel_obj *)o))
        return *v = f->value, 1;
    return 0;
}

// The index reported is the one in args, not in out: with first 2, a bad second number is reported
// as argument 3, counted from 0. Elements of out before it are already written by then.
qel_rc kvf_numbers(qel_obj **args, int first, int n, qel_func *self, f64 *out)
{
    for (int i = 0; i < n; i++)
        if (!kvf_number(args[first + i], &out[i]) || !std::isfinite(out[i]))
            return qel_argerror(args, first + i, self);
    return qel_rc::ok;
}

qel_rc kvf_lib_fail(void)
{
    if (!err_pending())
        err_no_memory();
    return kvf_lib_error();
}

// ---- wrapper objects

namespace {

struct wrapper : qel_obj {
    void *ptr;
    // A null release means the wrapper only borrows ptr, and wrap_free then leaves the pointer
    // alone.
    void (*release)(void *);
};

// Reports the size and visits nothing, because ptr is opaque to the collector.
u32 wrap_mark(qel_obj *) { return (u32)sizeof(wrapper); }

void wrap_free(qel_obj *o)
{
    wrapper *w = (wrapper *)o;
    if (w->release && w->ptr)
        w->release(w->ptr);
    w->ptr = nullptr;
    qel_obj_free(o);
}

}  // namespace

#define KVF_WRAP_TYPE(name) {wrap_mark, wrap_free, nullptr, nullptr, nullptr, nullptr, nullptr, name}
// The order must follow kvf_wrap_kind: kvf_wrap picks the type by indexing with the kind, and
// kvf_wrap_kind_of gets the kind back from the type's position.
const qel_type kvf_wrap_types[KVF_WRAP_COUNT] = {
    KVF_WRAP_TYPE("image"), KVF_WRAP_TYPE("path"), KVF_WRAP_TYPE("text"), KVF_WRAP_TYPE("gob"),
    KVF_WRAP_TYPE("tile"),  KVF_WRAP_TYPE("cmap"), KVF_WRAP_TYPE("font"),
};
#undef KVF_WRAP_TYPE

qel_obj *kvf_wrap(int kind, void *ptr, void (*release)(void *))
{
    if (kind < 0 || kind >= KVF_WRAP_COUNT) {
        // Ownership of ptr passes at the call, so it is released on failure as well; a caller that
        // released it again would free it twice.
        if (release && ptr)
            release(ptr);
        qel_fail("no wrapper kind %d", kind);
        return nullptr;
    }
    wrapper *w = (wrapper *)qel_new_host_object(sizeof(wrapper), &kvf_wrap_types[kind]);
    if (!w) {
        if (release && ptr)
            release(ptr);
        return nullptr;
    }
    w->ptr = ptr;
    w->release = release;
    return w;
}

int kvf_wrap_kind_of(const qel_obj *o)
{
    // The type's address alone identifies a wrapper: a type at kvf_wrap_types[3] gives kind 3, a
    // gob, and an address outside the table is some other object.
    if (!o || o->type < &kvf_wrap_types[0] || o->type >= &kvf_wrap_types[KVF_WRAP_COUNT])
        return -1;
    return (int)(o->type - &kvf_wrap_types[0]);
}

void *kvf_unwrap(const qel_obj *o, int kind)
{
    // Without the test on kind, a kind of -1 would equal the answer for an object that is no
    // wrapper, and its memory would be read as one.
    return kvf_wrap_kind_of(o) == kind && kind >= 0 ? ((const wrapper *)o)->ptr : nullptr;
}

// ---- path state

namespace {

constexpr int MAX_PATH_LEVELS = 257;  // the page and every subpage level the host keeps

kvf_path_state levels[MAX_PATH_LEVELS];
int depth;  // index of the current level

}  // namespace

// The pointer belongs to the level current at the call, so fetch it again after kvf_path_push or
// kvf_path_pop.
kvf_path_state *kvf_path(void) { return &levels[depth]; }

void kvf_path_clear(void)
{
    // The builder is reset rather than freed, so the next path of this level reuses it.
    kvf_path_state *p = &levels[depth];
    if (p->builder)
        path_builder_reset(p->builder);
    p->point_set = p->path_open = 0;
}

int kvf_path_push(void)
{
    // Level 0 is the page, so 256 pushes fit and the next one is refused. A refused push leaves
    // depth unchanged and must not be matched by a pop, which would discard the enclosing path.
    if (depth + 1 >= MAX_PATH_LEVELS)
        return err_issue_s(ERR_KVF_SCRIPT, "subpages nested too deeply"), 0;
    depth++;
    levels[depth] = kvf_path_state{};
    return 1;
}

void kvf_path_pop(void)
{
    if (levels[depth].builder)
        path_builder_free(levels[depth].builder);
    levels[depth] = kvf_path_state{};
    // At level 0 a pop only empties the page's own state; depth never becomes negative.
    if (depth > 0)
        depth--;
}

void kvf_path_free(void)
{
    for (;;) {
        if (levels[depth].builder)
            path_builder_free(levels[depth].builder);
        levels[depth] = kvf_path_state{};
        // The test follows the freeing so that level 0 is freed too. Depth ends at 0 with an empty
        // state, ready for another job.
        if (depth == 0)
            break;
        depth--;
    }
}

// ---- struct fields, arrays and the current matrix

// The value of key in s or its supers (borrowed), or null when absent.
qel_obj *kvf_field(qel_obj *s, const char *key)
{
    qel_struct *st = qel_as_struct(s);
    qel_obj *k = st ? qel_cname_noref(key) : nullptr;
    if (!k)
        return nullptr;
    qel_struct *found;
    qel_slot *slot = qel_struct_lookup(st, k, &found);
    return slot && slot->key ? slot->value : nullptr;
}

int kvf_get_number_field(f64 *out, qel_obj *s, const char *key, int optional, f64 dflt)
{
    qel_obj *v = kvf_field(s, key);
    // Optional covers only an absent field: a present one of another type is an error either way.
    // On failure *out is not written.
    if (!v) {
        if (!optional)
            return err_issue_s(ERR_KVF_FIELD_MISSING, key), 0;
        *out = dflt;
        return 1;
    }
    if (qel_int *i = qel_as_int(v)) {
        *out = i->value;
        return 1;
    }
    if (qel_float *f = qel_as_float(v)) {
        *out = f->value;
        return 1;
    }
    char b[32];
    return err_issue_ss(ERR_KVF_FIELD_TYPE, key, qel_objname(b, v)), 0;
}

int kvf_get_float_field(f32 *out, qel_obj *s, const char *key, int optional, f32 dflt)
{
    f64 v;
    if (!kvf_get_number_field(&v, s, key, optional, dflt))
        return 0;
    *out = (f32)v;
    return 1;
}

// Stores value under key, dropping the reference the caller's constructor gave.
static int set_new(qel_obj *s, const char *key, qel_obj *value)
{
    // A null value means the caller's constructor failed; it takes the same error path as a failed
    // key or assignment.
    qel_obj *k = value ? qel_new_cname(key) : nullptr;
    qel_rc rc = k ? qel_assign(s, k, value) : qel_rc::fail;
    qel_unref(k);
    qel_unref(value);
    if (rc != qel_rc::ok)
        return err_no_memory(), 0;
    return 1;
}

int kvf_set_float_field(qel_obj *s, const char *key, f64 value) { return set_new(s, key, qel_new_float(value)); }

int kvf_set_field(qel_obj *s, const char *name, const char *text, f64 number)
{
    return set_new(s, name, text ? qel_new_cname(text) : qel_new_float(number));
}

static int push_new(qel_obj *a, qel_obj *value)
{
    qel_array *arr = qel_as_array(a);
    // An a that is no array fails like a null value does, and the new value's reference is dropped
    // in each case.
    qel_rc rc = arr && value ? qel_array_push(arr, value) : qel_rc::fail;
    qel_unref(value);
    if (rc != qel_rc::ok)
        return err_no_memory(), 0;
    return 1;
}

int kvf_push_float(qel_obj *a, f64 value) { return push_new(a, qel_new_float(value)); }
int kvf_push_name(qel_obj *a, const char *text) { return push_new(a, qel_new_cname(text)); }

int kvf_get_matrix(f64 m[6], qel_obj *s)
{
    static const int keys[6] = {KW_A, KW_B, KW_C, KW_D, KW_TX, KW_TY};
    static const f64 dflt[6] = {1, 0, 0, 1, 0, 0};
    // The defaults form the identity, so a struct with only tx = 10 reads as 1, 0, 0, 1, 10, 0. A
    // field of the wrong type stops the loop with the earlier elements of m already written.
    for (int i = 0; i < 6; i++)
        if (!kvf_get_number_field(&m[i], s, keyword_texts[keys[i]], 1, dflt[i]))
            return 0;
    return 1;
}

// Device pixels beyond this do not fit the builder's single-precision points.
static const f64 device_limit = 1e30;

int kvf_apply_matrix(f64 *x, f64 *y, f64 ux, f64 uy, int relative, const char *call)
{
    const f64 *m = mtx_current();
    f64 dx, dy;
    // An offset is mapped without the translation and added to the current point, which is already
    // in device pixels. With matrix 2, 0, 0, 2, 100, 50 and current point (120, 60), the offset
    // (5, 5) gives (130, 70), while the absolute point (5, 5) gives (110, 60). point_set is not
    // looked at here, so the caller must know that a current point exists.
    if (relative) {
        mtx_map_vector(m, ux, uy, &dx, &dy);
        dx += kvf_path()->point[0];
        dy += kvf_path()->point[1];
    } else {
        mtx_map_point(m, ux, uy, &dx, &dy);
    }
    // Written as a negated <= so that NaN, which fails every comparison, is refused along with
    // infinities and huge values. The outputs are stored only after this test.
    if (!(std::fabs(dx) <= device_limit && std::fabs(dy) <= device_limit))
        return err_issue_s(ERR_API_NOT_FINITE, call), 0;
    *x = dx;
    *y = dy;
    return 1;
}

int kvf_inverse_matrix(f64 out[6])
{
    const f64 *m = mtx_current();
    f64 det = m[0] * m[3] - m[1] * m[2];
    // The negated form refuses a NaN determinant too. The limit is absolute: scaling both axes by
    // 1e-6 gives 1e-12 and passes, while 1e-8 gives 1e-16 and counts as singular.
    if (!(std::fabs(det) > 1e-14))
        return err_issue(ERR_KVF_SINGULAR), 0;
    return mtx_invert(m, out);
}
