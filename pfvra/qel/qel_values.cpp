// Atomic value types: string, int, float, ptr, mem, file, func, regexp and code operators, plus
// the static NULL and mark objects.
//
// Atomic constructors look for an equal atom first (using a record on the stack where the type
// allows, so a hit allocates nothing) and otherwise build the record and enter it alone.
#include <cstdio>

#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_regex.h"
#include "pfvra/sqm/pool.h"

namespace {

// ---- string

u32 string_hash(const qel_obj *o)
{
    const qel_string *s = (const qel_string *)o;
    return qel_string_hash(s->text, s->len);
}

int string_cmp(const qel_obj *x, const qel_obj *y)
{
    const qel_string *a = (const qel_string *)x, *b = (const qel_string *)y;
    return a->len != b->len || memcmp(a->text, b->text, a->len) != 0;
}

u32 string_mark(qel_obj *o) { return (u32)sizeof(qel_string) + ((qel_string *)o)->len; }

qel_obj *string_fetch(qel_obj *o, qel_obj *key)
{
    qel_string *s = (qel_string *)o;
    i32 k;
    if (!qel_int_key(key, &k))
        return qel_fail_read(o, key);
    if (k < 0 || (u32)k >= s->len)
        return qel_new_string("", 0);
    return qel_new_string(s->text + k, 1);
}

// ---- int and float

u32 int_hash(const qel_obj *o) { return qel_int_hash(((const qel_int *)o)->value); }
int int_cmp(const qel_obj *a, const qel_obj *b)
{
    return ((const qel_int *)a)->value != ((const qel_int *)b)->value;
}
u32 int_mark(qel_obj *) { return (u32)sizeof(qel_int); }

// The two zeros compare equal, and so do all not-a-numbers: each group hashes alike.
u32 float_hash(const qel_obj *o) { return qel_float_hash(((const qel_float *)o)->value); }

}  // namespace

u32 qel_float_hash(f64 v)
{
    if (v == 0)
        v = 0;
    else if (v != v)
        v = __builtin_nan("");
    u8 b[8];
    memcpy(b, &v, 8);
    u32 h = 770657857u;
    for (u8 c : b)
        h = h * 31u + c;
    return h;
}

namespace {

// Equal unless one is less or greater than the other; a not-a-number, which is neither, is
// equal only to another one (else it would pass for any float on its atom probe chain).
int float_cmp(const qel_obj *a, const qel_obj *b)
{
    f64 x = ((const qel_float *)a)->value, y = ((const qel_float *)b)->value;
    return x < y || x > y || (x != x) != (y != y);
}
u32 float_mark(qel_obj *) { return (u32)sizeof(qel_float); }

// ---- ptr

u32 ptr_hash(const qel_obj *o)
{
    const qel_ptr *p = (const qel_ptr *)o;
    return (u32)qel_obj_id(p->agg) * 516947377u + (u32)qel_obj_id(p->key) * 1177561013u;
}
int ptr_cmp(const qel_obj *a, const qel_obj *b)
{
    const qel_ptr *p = (const qel_ptr *)a, *q = (const qel_ptr *)b;
    return p->agg != q->agg || p->key != q->key;
}
u32 ptr_mark(qel_obj *o)
{
    qel_mark_push(((qel_ptr *)o)->agg);
    qel_mark_push(((qel_ptr *)o)->key);
    return (u32)sizeof(qel_ptr);
}

// The key the ptr addresses with offset k: the ptr's own key for 0, key + k for an int key.
// *bad is set when k cannot address the aggregate (the caller gives the default message).
qel_obj *ptr_key(qel_ptr *p, qel_obj *k, int *bad)
{
    i32 off, base;
    *bad = 0;
    if (qel_int_key(k, &off) && off == 0)
        return qel_ref(p->key);
    if (!qel_int_key(k, &off) || !qel_int_key(p->key, &base)) {
        *bad = 1;
        return nullptr;
    }
    return qel_new_int((i32)((u32)base + (u32)off));
}

qel_obj *ptr_fetch(qel_obj *o, qel_obj *k)
{
    qel_ptr *p = (qel_ptr *)o;
    int bad;
    qel_obj *key = ptr_key(p, k, &bad);
    if (!key)
        return bad ? qel_fail_read(o, k) : nullptr;
    qel_obj *r = qel_fetch(p->agg, key);
    qel_unref(key);
    return r;
}

qel_rc ptr_assign(qel_obj *o, qel_obj *k, qel_obj *value)
{
    qel_ptr *p = (qel_ptr *)o;
    int bad;
    qel_obj *key = ptr_key(p, k, &bad);
    if (!key)
        return bad ? qel_fail_set(o, k, value) : qel_rc::fail;
    qel_rc r = qel_assign(p->agg, key, value);
    qel_unref(key);
    return r;
}

// ---- mem

u32 mem_hash(const qel_obj *o)
{
    const qel_mem *m = (const qel_mem *)o;
    return (u32)(uintptr_t)m->base * 113077733u + m->length * 135706481u + m->access * 120988429u;
}
int mem_cmp(const qel_obj *a, const qel_obj *b)
{
    const qel_mem *m = (const qel_mem *)a, *n = (const qel_mem *)b;
    return m->base != n->base || m->length != n->length || m->access != n->access ||
           m->release != n->release;
}
u32 mem_mark(qel_obj *) { return (u32)sizeof(qel_mem); }
void mem_free(qel_obj *o)
{
    qel_mem *m = (qel_mem *)o;
    if (m->release)
        m->release(m->base);
    qel_obj_free(o);
}

qel_rc mem_assign(qel_obj *o, qel_obj *key, qel_obj *value)
{
    qel_mem *m = (qel_mem *)o;
    i32 k, v;
    if (!qel_int_key(key, &k) || !qel_int_key(value, &v))
        return qel_fail_set(o, key, value);
    if (k < 0 || (u32)k >= m->length)
        return qel_fail("attempt to write at mem index %d\n", (int)k);
    u32 u = (u32)v;
    if (m->access == 1) {
        ((u8 *)m->base)[k] = (u8)u;
    } else if (m->access == 2) {
        u16 w = (u16)u;
        memcpy((u8 *)m->base + 2 * (size_t)k, &w, 2);
    } else {
        memcpy((u8 *)m->base + 4 * (size_t)k, &u, 4);
    }
    return qel_rc::ok;
}

qel_obj *mem_fetch(qel_obj *o, qel_obj *key)
{
    qel_mem *m = (qel_mem *)o;
    i32 k;
    if (!qel_int_key(key, &k))
        return qel_fail_read(o, key);
    if (k < 0 || (u32)k >= m->length)
        return qel_ref(qel_null);
    if (m->access == 1)
        return qel_new_int(((const u8 *)m->base)[k]);
    if (m->access == 2) {
        u16 w;
        memcpy(&w, (const u8 *)m->base + 2 * (size_t)k, 2);
        return qel_new_int(w);
    }
    i32 d;
    memcpy(&d, (const u8 *)m->base + 4 * (size_t)k, 4);
    return qel_new_int(d);
}

// ---- file

u32 file_hash(const qel_obj *o)
{
    const qel_file *f = (const qel_file *)o;
    return (u32)(uintptr_t)f->ops + (u32)(uintptr_t)f->handle * 546409519u;
}
int file_cmp(const qel_obj *a, const qel_obj *b)
{
    const qel_file *f = (const qel_file *)a, *g = (const qel_file *)b;
    return f->handle != g->handle || f->ops != g->ops ||
           (f->flags & QEL_F_TYPE) != (g->flags & QEL_F_TYPE);
}
u32 file_mark(qel_obj *o)
{
    qel_mark_push(((qel_file *)o)->fname);
    return (u32)sizeof(qel_file);
}
void file_free(qel_obj *o)
{
    qel_file *f = (qel_file *)o;
    if (!(f->flags & QEL_F_TYPE) && f->ops && f->ops->close)
        f->ops->close(f->handle);
    qel_obj_free(o);
}

// ---- func

u32 func_hash(const qel_obj *o)
{
    const qel_func *f = (const qel_func *)o;
    if (o->flags & QEL_F_TYPE)
        return (u32)(uintptr_t)o * 12666679u;
    return (u32)qel_obj_id(f->code) * 12666679u;
}
int func_cmp(const qel_obj *a, const qel_obj *b)
{
    const qel_func *f = (const qel_func *)a, *g = (const qel_func *)b;
    if ((a->flags | b->flags) & QEL_F_TYPE)
        return a != b;
    return f->code != g->code || f->params != g->params || f->autos != g->autos;
}
u32 func_mark(qel_obj *o)
{
    qel_func *f = (qel_func *)o;
    qel_mark_push(f->code);
    qel_mark_push(f->params);
    qel_mark_push(f->autos);
    qel_mark_push(f->fname);
    return (u32)sizeof(qel_func);
}
int key_is(const qel_obj *key, const char *text)
{
    const qel_string *s = (const qel_string *)key;
    return key->tcode == QEL_T_STRING && s->len == strlen(text) && !memcmp(s->text, text, s->len);
}
qel_obj *func_fetch(qel_obj *o, qel_obj *key)
{
    qel_func *f = (qel_func *)o;
    if (o->flags & QEL_F_TYPE)
        return key_is(key, "name") ? qel_new_cname(f->bname) : qel_ref(qel_null);
    if (key_is(key, "autos") && f->autos)
        return qel_ref(f->autos);
    if (key_is(key, "args") && f->params)
        return qel_ref(f->params);
    return qel_ref(qel_null);
}

// ---- regexp

u32 regexp_hash(const qel_obj *o)
{
    const qel_regprog *p = ((const qel_regexp *)o)->prog;
    static const u32 mult[4] = {49037, 39503, 7297, 28123};
    u32 h = 570988519u;
    for (u32 i = 0; i + 4 <= p->len; i += 4) {
        u32 w;
        memcpy(&w, p->program + i, 4);
        h += w * mult[(i / 4) % 4];
    }
    return h;
}
int regexp_cmp(const qel_obj *a, const qel_obj *b)
{
    const qel_regprog *p = ((const qel_regexp *)a)->prog, *q = ((const qel_regexp *)b)->prog;
    return p->len != q->len || memcmp(p->program, q->program, p->len) != 0;
}
u32 regexp_mark(qel_obj *) { return (u32)sizeof(qel_regexp); }
void regexp_free(qel_obj *o)
{
    qel_regfree(((qel_regexp *)o)->prog);
    qel_obj_free(o);
}

// ---- op

u32 op_hash(const qel_obj *o)
{
    const qel_op *p = (const qel_op *)o;
    return ((u32)(uintptr_t)p->fn + (u32)p->kind + (u32)p->operand) * 1177560973u;
}
int op_cmp(const qel_obj *a, const qel_obj *b)
{
    const qel_op *p = (const qel_op *)a, *q = (const qel_op *)b;
    return p->fn != q->fn || p->kind != q->kind || p->operand != q->operand;
}
u32 op_mark(qel_obj *) { return (u32)sizeof(qel_op); }

}  // namespace

const qel_type qel_string_type = {string_mark, nullptr, string_hash, string_cmp,
                                  nullptr, nullptr, string_fetch, "string"};
const qel_type qel_int_type = {int_mark, nullptr, int_hash, int_cmp, nullptr, nullptr, nullptr, "int"};
const qel_type qel_float_type = {float_mark, nullptr, float_hash, float_cmp,
                                 nullptr, nullptr, nullptr, "float"};
const qel_type qel_ptr_type = {ptr_mark, nullptr, ptr_hash, ptr_cmp,
                               nullptr, ptr_assign, ptr_fetch, "ptr"};
const qel_type qel_mem_type = {mem_mark, mem_free, mem_hash, mem_cmp,
                               nullptr, mem_assign, mem_fetch, "mem"};
const qel_type qel_file_type = {file_mark, file_free, file_hash, file_cmp,
                                nullptr, nullptr, nullptr, "file"};
const qel_type qel_func_type = {func_mark, nullptr, func_hash, func_cmp,
                                nullptr, nullptr, func_fetch, "func"};
const qel_type qel_regexp_type = {regexp_mark, regexp_free, regexp_hash, regexp_cmp,
                                  nullptr, nullptr, nullptr, "regexp"};
const qel_type qel_op_type = {op_mark, nullptr, op_hash, op_cmp, nullptr, nullptr, nullptr, "op"};
const qel_type qel_null_type = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "NULL"};
const qel_type qel_mark_type = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "mark"};

static qel_obj null_object = QEL_STATIC_HEADER(QEL_T_OTHER, 0, &qel_null_type);
static qel_obj mark_object = QEL_STATIC_HEADER(QEL_T_OTHER, 0, &qel_mark_type);
qel_obj *qel_null = &null_object;
qel_obj *qel_markobj = &mark_object;

// ---- shared helpers

qel_obj *qel_new_record(size_t size, u8 tcode, const qel_type *type)
{
    qel_obj *o = (qel_obj *)qel_obj_alloc(size);
    if (!o)
        return nullptr;
    // Small records fill a whole block of their class: clearing the block at its fixed size
    // needs no call.
    if (size <= 32)
        memset((void *)o, 0, 32);
    else if (size <= 64)
        memset((void *)o, 0, 64);
    else
        memset((void *)o, 0, size);
    o->tcode = tcode;
    o->nrefs = 1;
    o->type = type;
    if (qel_register_object(o) != qel_rc::ok)
        return nullptr;
    return o;
}

// The sum over the characters is then mixed, all but its low three bits, as an int's hash is:
// strings made one after another ("k1", "k2", ...) have sums a small step apart, which taken as
// they are give them neighbouring home slots that grow into long occupied runs of the atom table
// (tens of probes per insertion for keys made in a loop).  Mixed, eight sums in a row keep
// neighbouring homes (a loop's keys are entered and found in the same few cache lines) and the
// groups spread.
u32 qel_string_hash(const char *chars, u32 len)
{
    const u8 *c = (const u8 *)chars;
    u32 h = 201241343u, i = 0;
    for (; i < len % 4; i++)
        h = h * 31u + c[i];
    for (; i < len; i += 4)
        h = (c[i + 2] + c[i + 1] * 23u + h * 7429u + c[i] * 437u) * 31u + c[i + 3];
    u32 g = h >> 3;
    g ^= g >> 16;
    g *= 0x85EBCA6Bu;
    g ^= g >> 13;
    g *= 0xC2B2AE35u;
    return ((g ^ (g >> 16)) & ~7u) | (h & 7u);
}

qel_obj *qel_intern_new(qel_obj *o)
{
    qel_obj *a = qel_atom(o, 1);
    if (!a)
        qel_unref(o);  // left for the collector
    return a;
}

qel_rc qel_fail_set(qel_obj *o, qel_obj *key, qel_obj *value)
{
    char a[32], b[32], c[32];
    return qel_fail("attempt to set %s keyed by %s to %s", qel_objname(a, o), qel_objname(b, key),
                    qel_objname(c, value));
}

qel_obj *qel_fail_read(qel_obj *o, qel_obj *key)
{
    char a[32], b[32];
    qel_fail("attempt to read %s keyed by %s", qel_objname(a, o), qel_objname(b, key));
    return nullptr;
}

// ---- constructors

qel_obj *qel_new_string(const char *chars, u32 len)
{
    u32 hash = 0;
    if (len < 40) {
        if (qel_obj *a = qel_find_string_atom(chars, len, &hash))
            return qel_ref(a);
    }
    if (len > (1u << 30))
        return qel_no_memory(), nullptr;
    qel_string *s = (qel_string *)qel_new_record(sizeof(qel_string) + len, QEL_T_STRING, &qel_string_type);
    if (!s)
        return nullptr;
    s->len = len;
    memcpy(s->text, chars, len);
    s->text[len] = 0;
    return len < 40 ? qel_atom_fresh(s, hash) : qel_intern_new(s);
}

qel_obj *qel_new_cname(const char *text) { return qel_new_string(text, (u32)strlen(text)); }

qel_obj *qel_cname_noref(const char *text)
{
    qel_obj *o = qel_new_cname(text);
    qel_unref(o);
    return o;
}

qel_rc qel_cname_cache(qel_obj **slot, const char *text)
{
    if (*slot)
        return qel_rc::ok;
    *slot = qel_new_cname(text);
    return *slot ? qel_rc::ok : qel_rc::fail;
}

qel_obj *qel_new_int(i32 value)
{
    if (qel_obj *a = qel_find_int_atom(value))
        return qel_ref(a);
    return qel_new_int_atom(value);
}

qel_obj *qel_new_float(f64 value)
{
    u32 hash;
    if (qel_obj *a = qel_find_float_atom(value, &hash))
        return qel_ref(a);
    qel_float *o = (qel_float *)qel_new_record(sizeof(qel_float), QEL_T_FLOAT, &qel_float_type);
    if (!o)
        return nullptr;
    o->value = value;
    return qel_atom_fresh(o, hash);
}

qel_obj *qel_new_func(void) { return qel_new_record(sizeof(qel_func), QEL_T_OTHER, &qel_func_type); }

qel_obj *qel_new_file(void *handle, const qel_file_ops *ops, qel_obj *name)
{
    qel_file probe{};
    probe.type = &qel_file_type;
    probe.handle = handle;
    probe.ops = ops;
    if (qel_obj *a = qel_find_atom(&probe))
        return qel_ref(a);
    qel_file *f = (qel_file *)qel_new_record(sizeof(qel_file), QEL_T_OTHER, &qel_file_type);
    if (!f)
        return nullptr;
    f->handle = handle;
    f->ops = ops;
    f->fname = name;
    f->window = ops && ops->window ? ops->window(handle) : nullptr;
    f->lines_elsewhere = 0;
    qel_obj *a = qel_atom(f, 1);
    if (!a) {
        // The caller still owns the handle and releases it itself: marked closed, the record
        // is collected without closing the handle a second time.
        f->flags |= QEL_F_TYPE;
        qel_unref(f);
    }
    return a;
}

qel_obj *qel_new_file_cname(void *handle, const qel_file_ops *ops, const char *name)
{
    qel_obj *n = name ? qel_new_cname(name) : nullptr;
    if (name && !n)
        return nullptr;
    qel_obj *f = qel_new_file(handle, ops, n);
    qel_unref(n);
    return f;
}

qel_rc qel_file_close(qel_file *f)
{
    if (f->flags & QEL_F_TYPE)
        return qel_fail("file already closed");
    f->flags |= QEL_F_TYPE;
    if (f->ops && f->ops->close)
        f->ops->close(f->handle);
    return qel_rc::ok;
}

qel_obj *qel_new_ptr(qel_obj *agg, qel_obj *key)
{
    qel_ptr probe{};
    probe.tcode = QEL_T_PTR;
    probe.type = &qel_ptr_type;
    probe.agg = agg;
    probe.key = key;
    if (qel_obj *a = qel_find_atom(&probe))
        return qel_ref(a);
    qel_ptr *p = (qel_ptr *)qel_new_record(sizeof(qel_ptr), QEL_T_PTR, &qel_ptr_type);
    if (!p)
        return nullptr;
    p->agg = agg;
    p->key = key;
    return qel_intern_new(p);
}

qel_obj *qel_new_mem(void *base, u32 length, u32 access, void (*release)(void *))
{
    if (access != 1 && access != 2 && access != 4)
        return qel_fail("illegal mem access size %u", access), nullptr;
    qel_mem probe{};
    probe.type = &qel_mem_type;
    probe.base = base;
    probe.length = length;
    probe.access = access;
    probe.release = release;
    if (qel_obj *a = qel_find_atom(&probe))
        return qel_ref(a);
    qel_mem *m = (qel_mem *)qel_new_record(sizeof(qel_mem), QEL_T_OTHER, &qel_mem_type);
    if (!m)
        return nullptr;
    m->base = base;
    m->length = length;
    m->access = access;
    m->release = release;
    return qel_intern_new(m);
}

qel_obj *qel_new_regexp(const char *pattern)
{
    qel_regprog *prog = qel_regcomp(pattern);
    if (!prog)
        return qel_fail("%s in regular expression \"%s\"", qel_message ? qel_message : "error",
                        pattern ? pattern : ""),
               nullptr;
    qel_regexp probe{};
    probe.tcode = QEL_T_REGEXP;
    probe.type = &qel_regexp_type;
    probe.prog = prog;
    if (qel_obj *a = qel_find_atom(&probe)) {
        qel_regfree(prog);
        return qel_ref(a);
    }
    qel_regexp *r = (qel_regexp *)qel_new_record(sizeof(qel_regexp), QEL_T_REGEXP, &qel_regexp_type);
    if (!r) {
        qel_regfree(prog);
        return nullptr;
    }
    r->prog = prog;
    return qel_intern_new(r);
}

qel_obj *qel_new_op(qel_op_fn fn, i32 kind, i32 operand)
{
    qel_op probe{};
    probe.tcode = QEL_T_OP;
    probe.type = &qel_op_type;
    probe.fn = fn;
    probe.kind = kind;
    probe.operand = operand;
    if (qel_obj *a = qel_find_atom(&probe))
        return qel_ref(a);
    qel_op *p = (qel_op *)qel_new_record(sizeof(qel_op), QEL_T_OP, &qel_op_type);
    if (!p)
        return nullptr;
    p->fn = fn;
    p->kind = kind;
    p->operand = operand;
    return qel_intern_new(p);
}
