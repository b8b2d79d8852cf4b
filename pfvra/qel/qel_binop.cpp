// Binary and unary operators: the action is chosen by the two operands' type codes and the
// operator subtype; an assignment form ("+=", "in=", ":=") acts as its plain operator.
//
// Integer arithmetic is 32-bit two's complement with wrap-around, done in unsigned arithmetic so
// that overflow is defined; the quotient and remainder of the smallest int by -1 wrap instead of
// trapping.  Compositing words on graphic objects go through the hook table the object tree fills.
#include <climits>
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_regex.h"

namespace {

constexpr u32 key(u8 l, u8 r) { return (u32)l << 10 | (u32)r << 6; }

qel_composite_hook composite_hooks[QEL_NCOMPOSITE];
qel_concat_hook concat_hook;
const qel_type *graphic_types[8];

// Answer of a pair that has no rule for the operator (null means failed, message set).
qel_obj no_rule_obj;
qel_obj *const NONE = &no_rule_obj;

qel_obj *truth(bool t) { return qel_ref(t ? qel_one : qel_zero); }

// Int results go through the heap's cache of recent int atoms (qel_new_int), which finds the
// counters, indices and masks a script makes again and again without a table search and without
// holding them alive.
qel_obj *make_int(i32 v) { return qel_new_int(v); }

qel_obj *refuse(qel_obj *a, qel_obj *b, i32 sub)
{
    char x[32], y[32];
    qel_fail("attempt to perform \"%s %s %s\"", qel_objname(x, a), qel_op_text[sub], qel_objname(y, b));
    return nullptr;
}

// Comparisons shared by every ordered pair: c is negative, zero or positive.
qel_obj *compare(int c, i32 op)
{
    switch (op) {
    case QEL_OP_LT: return truth(c < 0);
    case QEL_OP_GT: return truth(c > 0);
    case QEL_OP_LE: return truth(c <= 0);
    case QEL_OP_GE: return truth(c >= 0);
    case QEL_OP_EQ: return truth(c == 0);
    case QEL_OP_NE: return truth(c != 0);
    default: return NONE;
    }
}

qel_obj *int_int(i32 a, i32 b, i32 op)
{
    u32 ua = (u32)a, ub = (u32)b;
    switch (op) {
    case QEL_OP_MUL: return make_int((i32)(ua * ub));
    case QEL_OP_ADD: return make_int((i32)(ua + ub));
    case QEL_OP_SUB: return make_int((i32)(ua - ub));
    case QEL_OP_DIV:
        if (b == 0)
            return qel_fail("division by 0"), nullptr;
        return make_int(b == -1 ? (i32)(0u - ua) : a / b);
    case QEL_OP_MOD:
        if (b == 0)
            return qel_fail("modulus by 0"), nullptr;
        return make_int(b == -1 ? 0 : a % b);
    case QEL_OP_SHR: return make_int(a >> (b & 31));
    case QEL_OP_SHL: return make_int((i32)(ua << (b & 31)));
    case QEL_OP_BAND: return make_int((i32)(ua & ub));
    case QEL_OP_BXOR: return make_int((i32)(ua ^ ub));
    case QEL_OP_BOR: return make_int((i32)(ua | ub));
    default: return compare(a < b ? -1 : a > b, op);
    }
}

// Float arithmetic (one or both operands floats).  b_is_int tells a division by the int 0
// from one by 0.0.
qel_obj *float_float(f64 a, f64 b, bool b_is_int, i32 op)
{
    long double x = a, y = b;
    switch (op) {
    case QEL_OP_MUL: return qel_new_float((f64)(x * y));
    case QEL_OP_ADD: return qel_new_float((f64)(x + y));
    case QEL_OP_SUB: return qel_new_float((f64)(x - y));
    case QEL_OP_DIV:
        if (b == 0)
            return qel_fail(b_is_int ? "division by 0" : "division by 0.0"), nullptr;
        return qel_new_float((f64)(x / y));
    default:
        if (a != a || b != b)  // unordered: only "!=" holds
            return op >= QEL_OP_LT && op <= QEL_OP_NE ? truth(op == QEL_OP_NE) : NONE;
        return compare(a < b ? -1 : a > b, op);
    }
}

// Byte by byte as unsigned characters over the shorter length, then the shorter is less.
int string_order(const qel_string *a, const qel_string *b)
{
    u32 n = a->len < b->len ? a->len : b->len;
    int c = memcmp(a->text, b->text, n);
    if (c)
        return c;
    return a->len < b->len ? -1 : a->len > b->len;
}

qel_obj *string_string(qel_string *a, qel_string *b, i32 op)
{
    if (op == QEL_OP_ADD) {
        u64 n = (u64)a->len + b->len;
        if (n > (1u << 30))
            return qel_no_memory(), nullptr;
        char *t = (char *)qel_alloc(n + 1);
        if (!t)
            return nullptr;
        memcpy(t, a->text, a->len);
        memcpy(t + a->len, b->text, b->len);
        qel_obj *r = qel_new_string(t, (u32)n);
        qel_free(t);
        return r;
    }
    if (op >= QEL_OP_LT && op <= QEL_OP_GE)
        return compare(string_order(a, b), op);
    return NONE;
}

qel_obj *group_text(qel_regprog *p, int i)
{
    if (!p->startp[i] || !p->endp[i])
        return qel_ref(qel_null);
    return qel_new_string(p->startp[i], (u32)(p->endp[i] - p->startp[i]));
}

// "~", "!~", "~~" and "~~~" of a string and a regular expression (either order).
qel_obj *regex_op(qel_string *s, qel_regexp *re, i32 op)
{
    if (op < QEL_OP_MATCH || op > QEL_OP_GROUPS)
        return NONE;
    int m = qel_regexec(re->prog, s->text);
    if (m < 0)
        return nullptr;
    if (op == QEL_OP_MATCH || op == QEL_OP_NOMATCH)
        return truth((m == 1) == (op == QEL_OP_MATCH));
    if (!m)
        return qel_ref(qel_null);
    if (op == QEL_OP_GROUP)
        return group_text(re->prog, 1);
    // Copy the spans first: building strings may collect, but never re-runs the matcher.
    const char *st[QEL_NSUBEXP], *en[QEL_NSUBEXP];
    memcpy(st, re->prog->startp, sizeof st);
    memcpy(en, re->prog->endp, sizeof en);
    qel_obj *arr = qel_new_array();
    for (int i = 1; arr && i < QEL_NSUBEXP && st[i] && en[i]; i++) {
        qel_obj *g = qel_new_string(st[i], (u32)(en[i] - st[i]));
        qel_rc rc = g ? qel_array_push((qel_array *)arr, g) : qel_rc::fail;
        qel_unref(g);
        if (rc != qel_rc::ok) {
            qel_unref(arr);
            return nullptr;
        }
    }
    return arr;
}

qel_obj *array_op(qel_array *a, qel_obj *b, i32 op)
{
    qel_array *bb = qel_as_array(b);
    qel_int *n = qel_as_int(b);
    if (!(op == QEL_OP_ADD && bb) && !(op == QEL_OP_SHL && n))
        return NONE;
    u32 from = 0;
    if (n)
        from = n->value < 0 ? 0 : (u32)n->value > a->len ? a->len : (u32)n->value;
    qel_array *r = (qel_array *)qel_new_array();
    if (!r)
        return nullptr;
    u32 alen = a->len, blen = bb ? bb->len : 0;
    if (qel_array_push_room(r, alen - from + blen) != qel_rc::ok) {
        qel_unref(r);
        return nullptr;
    }
    for (u32 i = from; i < alen && i < a->len; i++)
        r->elems[r->len++] = a->elems[i];
    for (u32 i = 0; i < blen && i < bb->len; i++)
        r->elems[r->len++] = bb->elems[i];
    return r;
}

// a copy of a into which every key of b is assigned in turn.
qel_obj *struct_merge(qel_struct *a, qel_struct *b)
{
    qel_obj *r = qel_copy(a);
    u32 pos = 0;
    qel_obj *k, *v;
    while (r && qel_struct_next(b, &pos, &k, &v)) {
        if (qel_assign(r, k, v) != qel_rc::ok) {
            qel_unref(r);
            return nullptr;
        }
    }
    return r;
}

bool member(qel_set *s, qel_obj *m)
{
    qel_obj *v = qel_fetch(s, m);
    qel_unref(v);
    return v == qel_one;
}

bool subset(qel_set *a, qel_set *b)
{
    u32 pos = 0;
    qel_obj *m;
    while (qel_set_next(a, &pos, &m))
        if (!member(b, m))
            return false;
    return true;
}

qel_obj *set_op(qel_set *a, qel_set *b, i32 op)
{
    switch (op) {
    case QEL_OP_LT: return truth(a->count < b->count && subset(a, b));
    case QEL_OP_GT: return truth(a->count > b->count && subset(b, a));
    case QEL_OP_LE: return truth(subset(a, b));
    case QEL_OP_GE: return truth(subset(b, a));
    case QEL_OP_ADD: case QEL_OP_SUB: case QEL_OP_MUL: break;
    default: return NONE;
    }
    qel_obj *r = op == QEL_OP_MUL ? qel_new_set() : qel_copy(a);
    qel_set *from = op == QEL_OP_MUL ? a : b;
    u32 pos = 0;
    qel_obj *m;
    while (r && qel_set_next(from, &pos, &m)) {
        if (op == QEL_OP_MUL && !member(b, m))
            continue;
        if (qel_assign(r, m, op == QEL_OP_SUB ? qel_zero : qel_one) != qel_rc::ok) {
            qel_unref(r);
            return nullptr;
        }
    }
    return r;
}

qel_obj *ptr_op(qel_obj *a, qel_obj *b, i32 op)
{
    qel_ptr *pa = qel_as_ptr(a), *pb = qel_as_ptr(b);
    i32 ka, kb;
    if (pa && pb) {
        if (!qel_int_key(pa->key, &ka) || !qel_int_key(pb->key, &kb))
            return NONE;
        if (op == QEL_OP_SUB)
            return make_int((i32)((u32)ka - (u32)kb));
        return op >= QEL_OP_LT && op <= QEL_OP_GE ? compare(ka < kb ? -1 : ka > kb, op) : NONE;
    }
    qel_ptr *p = pa ? pa : pb;
    qel_int *n = qel_as_int(pa ? b : a);
    if (op != QEL_OP_ADD || !n || !qel_int_key(p->key, &ka))
        return NONE;
    qel_obj *k = make_int((i32)((u32)ka + (u32)n->value));
    qel_obj *r = k ? qel_new_ptr(p->agg, k) : nullptr;
    qel_unref(k);
    return r;
}

// Compositing words: operator number and whether the operands swap.
struct composite_word {
    int opnum;
    bool swap;
};
const composite_word composite_words[] = {
    {1, false},  // in
    {1, true},   // rin
    {2, false},  // out
    {2, true},   // rout
    {10, true},  // atop: b is the first node
    {10, false}, // ratop
    {4, false},  // xor
    {0, false},  // over
    {0, true},   // rover
    {6, false},  // plusw
    {5, false},  // plusc
};

qel_obj *graphic_op(qel_obj *a, qel_obj *b, i32 op, i32 sub)
{
    if (op == QEL_OP_ADD) {
        if (!concat_hook)
            return qel_fail("\"+\" of %s and %s is not available", qel_type_name(a), qel_type_name(b)), nullptr;
        return concat_hook(a, b);
    }
    if (op < QEL_OP_IN || op > QEL_OP_PLUSC)
        return refuse(a, b, sub);
    const composite_word &w = composite_words[op - QEL_OP_IN];
    qel_composite_hook h = composite_hooks[w.opnum];
    if (!h)
        return qel_fail("compositing \"%s\" is not available", qel_op_text[op]), nullptr;
    qel_clear_message();
    qel_obj *r = w.swap ? h(w.opnum, b, a) : h(w.opnum, a, b);
    if (!r && !qel_message) {  // the tree raised a library error: name it, leave it pending
        if (err_pending())
            qel_fail("compositing \"%s\" failed: %s", qel_op_text[op], err_format());
        else
            qel_fail("compositing \"%s\" failed", qel_op_text[op]);
    }
    return r;
}

qel_obj *equality(qel_obj *a, qel_obj *b, i32 op)
{
    bool eq;
    if (a->tcode == QEL_T_INT && b->tcode == QEL_T_FLOAT)
        eq = (f64)((qel_int *)a)->value == ((qel_float *)b)->value;
    else if (a->tcode == QEL_T_FLOAT && b->tcode == QEL_T_INT)
        eq = ((qel_float *)a)->value == (f64)((qel_int *)b)->value;
    else
        eq = a == b || (a->type == b->type && qel_cmp(a, b) == 0);
    return truth(eq == (op == QEL_OP_EQ));
}

// The pairs with their own rules; null without a message when the pair has none.
qel_obj *by_pair(qel_obj *a, qel_obj *b, i32 op)
{
    switch (key(a->tcode, b->tcode)) {
    case key(QEL_T_INT, QEL_T_INT):
        return int_int(((qel_int *)a)->value, ((qel_int *)b)->value, op);
    case key(QEL_T_INT, QEL_T_FLOAT):
        return float_float(((qel_int *)a)->value, ((qel_float *)b)->value, false, op);
    case key(QEL_T_FLOAT, QEL_T_INT):
        return float_float(((qel_float *)a)->value, ((qel_int *)b)->value, true, op);
    case key(QEL_T_FLOAT, QEL_T_FLOAT):
        return float_float(((qel_float *)a)->value, ((qel_float *)b)->value, false, op);
    case key(QEL_T_STRING, QEL_T_STRING):
        return string_string((qel_string *)a, (qel_string *)b, op);
    case key(QEL_T_STRING, QEL_T_REGEXP):
        return regex_op((qel_string *)a, (qel_regexp *)b, op);
    case key(QEL_T_REGEXP, QEL_T_STRING):
        return regex_op((qel_string *)b, (qel_regexp *)a, op);
    case key(QEL_T_ARRAY, QEL_T_ARRAY):
    case key(QEL_T_ARRAY, QEL_T_INT):
        return array_op((qel_array *)a, b, op);
    case key(QEL_T_STRUCT, QEL_T_STRUCT):
        return op == QEL_OP_ADD ? struct_merge((qel_struct *)a, (qel_struct *)b) : NONE;
    case key(QEL_T_SET, QEL_T_SET):
        return set_op((qel_set *)a, (qel_set *)b, op);
    case key(QEL_T_PTR, QEL_T_INT):
    case key(QEL_T_INT, QEL_T_PTR):
    case key(QEL_T_PTR, QEL_T_PTR):
        return ptr_op(a, b, op);
    default:
        return NONE;
    }
}

}  // namespace

int qel_truth(const qel_obj *o)
{
    return !(o == qel_null || (o->tcode == QEL_T_INT && ((const qel_int *)o)->value == 0));
}

qel_obj *qel_binary(qel_obj *a, qel_obj *b, i32 sub)
{
    i32 op = qel_op_plain(sub);
    if (a->tcode == QEL_T_INT && b->tcode == QEL_T_INT) {  // the common case, first
        qel_obj *r = int_int(((qel_int *)a)->value, ((qel_int *)b)->value, op);
        return r != NONE ? r : refuse(a, b, sub);
    }
    if (qel_is_graphic(a) && qel_is_graphic(b))
        return graphic_op(a, b, op, sub);
    qel_obj *r = by_pair(a, b, op);
    if (r != NONE)
        return r;
    if (op == QEL_OP_EQ || op == QEL_OP_NE)
        return equality(a, b, op);
    return refuse(a, b, sub);
}

qel_obj *qel_unary(qel_obj *a, i32 sub)
{
    if (sub == 0)
        return truth(!qel_truth(a));
    if (a->tcode == QEL_T_INT) {
        u32 v = (u32)((qel_int *)a)->value;
        return make_int((i32)(sub == QEL_OP_SUB ? 0u - v : ~v));
    }
    if (a->tcode == QEL_T_FLOAT && sub == QEL_OP_SUB)
        return qel_new_float(-((qel_float *)a)->value);
    qel_fail("attempt to perform \"%s %s\"", qel_op_text[sub], qel_type_name(a));
    return nullptr;
}

// Rounding on doubles: exact for every argument (the result of a 32-bit conversion would be
// undefined outside the int range); NaN and infinities come back unchanged.
f64 qel_floor(f64 x) { return std::floor(x); }
f64 qel_ceil(f64 x) { return std::ceil(x); }

i32 qel_trunc_int(f64 v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return (i32)v;
}

void qel_small_ints_reset(int) { qel_int_cache_clear(); }

void qel_set_composite_hook(int opnum, qel_composite_hook h)
{
    if (opnum >= 0 && opnum < QEL_NCOMPOSITE)
        composite_hooks[opnum] = h;
}

void qel_set_concat_hook(qel_concat_hook h) { concat_hook = h; }

void qel_set_graphic_type(const qel_type *t, int on)
{
    for (const qel_type *&g : graphic_types)
        if (g == t)
            g = nullptr;
    if (!on)
        return;
    for (const qel_type *&g : graphic_types)
        if (!g) {
            g = t;
            return;
        }
}

int qel_is_graphic(const qel_obj *o)
{
    for (const qel_type *g : graphic_types)
        if (g && o->type == g)
            return 1;
    return 0;
}
