// Core builtins: maths, types and values, aggregates, and execution and scopes.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pfvra/general/lib_pool.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_strfile.h"

namespace {

typedef f64 (*math1)(f64);
// The table holds the routine as an untyped pointer, and bi_math casts it back to one of these two
// types, so the number of keys in word2 must match the routine's parameters.
typedef f64 (*math2)(f64, f64);

// One native function for the one- and two-argument maths: word1 the routine, word2 "f=n" or
// "f=nn".
qel_rc bi_math(qel_obj **args, int argc, qel_func *self)
{
    // Skipping two characters drops "f=" and leaves "n" or "nn", whose length tells a one-argument
    // routine from a two-argument one. The same keys then serve as the letters for qel_typecheck.
    const char *keys = (const char *)self->word2 + 2;
    f64 a = 0, b = 0, r;
    bool two = strlen(keys) == 2;
    if ((two ? qel_typecheck(args, argc, self, keys, &a, &b) : qel_typecheck(args, argc, self, keys, &a)) !=
        qel_rc::ok)
        return qel_rc::fail;
    // The maths library may set errno on a failure but does not reset it on success, so it is
    // cleared first; otherwise an old error would fail a good call. Where the library reports
    // through errno, the log of a negative number becomes a script failure here.
    errno = 0;
    r = two ? ((math2)self->word1)(a, b) : ((math1)self->word1)(a);
    if (errno)
        return qel_fail("%s", qel_errno_text());
    return qel_float_ret(r);
}

// These wrappers give each routine one plain f64 signature and one address for the table. std::sin
// and its like are overloaded, so their bare names could not be cast to a const void *.
f64 m_floor(f64 x) { return qel_floor(x); }
f64 m_ceil(f64 x) { return qel_ceil(x); }
f64 m_sin(f64 x) { return std::sin(x); }
f64 m_cos(f64 x) { return std::cos(x); }
f64 m_tan(f64 x) { return std::tan(x); }
f64 m_asin(f64 x) { return std::asin(x); }
f64 m_acos(f64 x) { return std::acos(x); }
f64 m_atan(f64 x) { return std::atan(x); }
f64 m_exp(f64 x) { return std::exp(x); }
f64 m_log(f64 x) { return std::log(x); }
f64 m_log10(f64 x) { return std::log10(x); }
f64 m_sqrt(f64 x) { return std::sqrt(x); }
f64 m_atan2(f64 y, f64 x) { return std::atan2(y, x); }
f64 m_pow(f64 x, f64 y) { return std::pow(x, y); }
f64 m_fmod(f64 x, f64 y) { return std::fmod(x, y); }

// Takes any number of ints and floats, testing them by hand because key letters describe a fixed
// list. For 3 and 4 it sums 9 + 16 and returns 5.0; with no arguments the result is 0.0.
qel_rc bi_hypot(qel_obj **args, int argc, qel_func *self)
{
    f64 sum = 0;
    for (int i = 0; i < argc; i++) {
        f64 v;
        if (qel_as_int(args[i]))
            v = qel_as_int(args[i])->value;
        else if (qel_as_float(args[i]))
            v = qel_as_float(args[i])->value;
        else
            return qel_argerror(args, i, self);
        sum += v * v;
    }
    return qel_float_ret(std::sqrt(sum));
}

// ---- types and values

qel_rc bi_typeof(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    return qel_ret_with_decref(qel_new_cname(qel_type_name(o)));
}

qel_rc bi_isatom(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    return qel_int_ret(qel_is_atom(o) ? 1 : 0);
}

// Compares identity, not contents: the result is 1 only when both arguments are the very same
// object.
qel_rc bi_eq(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *a, *b;
    if (qel_typecheck(args, argc, self, "oo", &a, &b) != qel_rc::ok)
        return qel_rc::fail;
    return qel_int_ret(a == b);
}

// The leading integer of a text as the language reads it: decimal, "0x" hexadecimal or octal
// after a leading 0, its value whole (a double holds every value of up to 53 bits exactly; past
// that it rounds, never wraps).  *end: where the reading stopped (text when none).
f64 leading_int(const char *text, const char **end)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        p++;
    bool neg = false;
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    int base = 10;
    // The digit after "0x" is tested before the prefix is skipped, so a bare "0x" reads as an
    // octal 0 that stops at the x. "0x1F" gives 31 and "017" gives 15.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit((unsigned char)p[2])) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    f64 v = 0;
    // In the octal case the leading 0 is still ahead, so "0" alone counts as a number read and not
    // as an empty reading.
    const char *digits = p;
    for (;; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        // A digit outside the base ends the reading without an error: "12abc" gives 12, and "08"
        // gives 0 with the end at the 8.
        if (d >= base)
            break;
        v = v * base + d;
    }
    *end = p == digits ? text : p;
    return neg ? -v : v;
}

// Both bounds are exact as doubles, so a value that passes can be cast to i32 without overflow, as
// bi_num does.
bool in_int_range(f64 v) { return v >= -2147483648.0 && v <= 2147483647.0; }

// Ints come back unchanged, floats are converted, and strings give their leading integer, so
// "12abc" is 12 and a text with no digits is 0. Other types give 0 instead of a failure; bi_num is
// the strict counterpart.
qel_rc bi_int(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    if (qel_as_int(o))
        return qel_ret_no_decref(o);
    if (qel_as_float(o))
        return qel_int_ret(qel_trunc_int(qel_as_float(o)->value));
    if (qel_string *s = qel_as_string(o)) {
        const char *end;
        return qel_int_ret(qel_trunc_int(leading_int(s->text, &end)));
    }
    return qel_int_ret(0);
}

// Strings go through strtod, so a trailing remainder is ignored: "2.5x" is 2.5, and a text without
// a number is 0.0. Other types also give 0.0.
qel_rc bi_float(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    if (qel_as_float(o))
        return qel_ret_no_decref(o);
    if (qel_as_int(o))
        return qel_float_ret(qel_as_int(o)->value);
    if (qel_string *s = qel_as_string(o))
        return qel_float_ret(strtod(s->text, nullptr));
    return qel_float_ret(0.0);
}

// A number must be followed by the end of the text or by white space; what comes after that white
// space is not looked at.
bool ends_number(const char *p) { return *p == 0 || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'; }

// Tries the integer reading first and strtod only when that does not end the number. "12" becomes
// the int 12, "1.5" stops at the point and becomes a float, "08" stops at the 8 and becomes 8.0,
// and "12abc" fails both readings and is an error.
qel_rc bi_num(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    if (qel_as_int(o) || qel_as_float(o))
        return qel_ret_no_decref(o);
    if (qel_string *s = qel_as_string(o)) {
        // An integer text beyond the int range reads as the float of its value.
        const char *end;
        f64 v = leading_int(s->text, &end);
        if (end != s->text && ends_number(end))
            return in_int_range(v) ? qel_int_ret((i32)v) : qel_float_ret(v);
        char *fend;
        f64 f = strtod(s->text, &fend);
        if (fend != s->text && ends_number(fend))
            return qel_float_ret(f);
    }
    char b[32];
    return qel_fail("%s is not a number", qel_objname(b, o));
}

// "%g" keeps six significant digits, so the float 1234567 becomes "1.23457e+06". An object that is
// neither string nor number yields its type name in angle brackets, cut short if it does not fit
// the buffer.
qel_rc bi_string(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    if (qel_as_string(o))
        return qel_ret_no_decref(o);
    char b[64];
    if (qel_as_int(o))
        snprintf(b, sizeof b, "%ld", (long)qel_as_int(o)->value);
    else if (qel_as_float(o))
        snprintf(b, sizeof b, "%g", qel_as_float(o)->value);
    else
        snprintf(b, sizeof b, "<%s>", qel_type_name(o));
    return qel_str_ret(b, (u32)strlen(b));
}

qel_rc bi_tochar(qel_obj **args, int argc, qel_func *self)
{
    i32 v;
    if (qel_typecheck(args, argc, self, "i", &v) != qel_rc::ok)
        return qel_rc::fail;
    // Only the low eight bits count, so 321 gives the same one-character string as 65.
    char c = (char)(v & 0xFF);
    return qel_str_ret(&c, 1);
}

qel_rc bi_toint(qel_obj **args, int argc, qel_func *self)
{
    const char *s;
    if (qel_typecheck(args, argc, self, "s", &s) != qel_rc::ok)
        return qel_rc::fail;
    // The unsigned cast keeps bytes from 128 up positive: the byte 0xE9 gives 233, not -23.
    return qel_int_ret((u8)s[0]);
}

qel_rc bi_abs(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    // The negation is done unsigned because the smallest int has no positive counterpart and
    // negating it as a signed value is undefined. That one value, -2147483648, comes back
    // unchanged.
    if (qel_int *i = qel_as_int(o))
        return qel_int_ret(i->value < 0 ? (i32)(0u - (u32)i->value) : i->value);
    if (qel_float *f = qel_as_float(o))
        return qel_float_ret(std::fabs(f->value));
    return qel_argerror(args, 0, self);
}

u32 rand_state = 1;

qel_rc bi_rand(qel_obj **args, int argc, qel_func *self)
{
    if (argc > 1)
        return qel_argcount(argc, self, 1);
    if (argc == 1) {
        f64 x;
        if (qel_typecheck(args, argc, self, "n", &x) != qel_rc::ok)
            return qel_rc::fail;
        f64 ip;
        // The fractional part alone seeds the generator, so 0.5 and 2.5 start the same sequence.
        f64 fr = std::modf(x, &ip);
        rand_state = (u32)qel_trunc_int(fr * 32767);
    }
    rand_state = rand_state * 1103515245u + 12345u;
    // The result is bits 16 to 30 of the state and so lies between 0 and 32767. From the initial
    // state 1, the state becomes 1103527590 and the first result is 16838.
    return qel_int_ret((i32)(((i32)rand_state >> 16) & 32767));
}

qel_rc bi_nels(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    // Objects with no length of their own, such as an int, count as one element.
    i32 n = 1;
    if (qel_string *s = qel_as_string(o))
        n = (i32)s->len;
    else if (qel_array *a = qel_as_array(o))
        n = (i32)a->len;
    else if (qel_struct *st = qel_as_struct(o))
        n = (i32)st->count;
    else if (qel_set *se = qel_as_set(o))
        n = (i32)se->count;
    else if (qel_mem *m = qel_as_mem(o))
        n = (i32)m->length;
    return qel_int_ret(n);
}

qel_rc bi_copy(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    return qel_ret_with_decref(qel_copy(o));
}

// ---- aggregates

qel_rc bi_array(qel_obj **args, int argc, qel_func *)
{
    qel_obj *a = qel_new_array();
    if (!a)
        return qel_rc::fail;
    qel_result(a);  // the result keeps it alive while it fills
    qel_unref(a);
    if (argc && qel_array_push_room((qel_array *)a, (u32)argc) != qel_rc::ok)
        return qel_rc::fail;
    for (int i = 0; i < argc; i++)
        if (qel_array_push((qel_array *)a, args[i]) != qel_rc::ok)
            return qel_rc::fail;
    return qel_rc::ok;
}

qel_rc bi_set(qel_obj **args, int argc, qel_func *)
{
    qel_obj *s = qel_new_set();
    if (!s)
        return qel_rc::fail;
    qel_result(s);
    qel_unref(s);
    // Members are stored as keys with the value qel_one, so a repeated argument only assigns the
    // same key again.
    for (int i = 0; i < argc; i++)
        if (qel_assign(s, args[i], qel_one) != qel_rc::ok)
            return qel_rc::fail;
    return qel_rc::ok;
}

// Stores into s alone, its supers detached meanwhile.
qel_rc store_own(qel_struct *s, qel_obj *key, qel_obj *value)
{
    qel_struct *super = s->super;
    // The chain is put back whatever the assignment returned, so a failed store leaves the supers
    // as they were. An early return between these two steps would lose them.
    s->super = nullptr;
    qel_rc r = qel_assign(s, key, value);
    s->super = super;
    return r;
}

qel_rc bi_struct(qel_obj **args, int argc, qel_func *self)
{
    int first = 0;
    qel_struct *super = nullptr;
    // Keys and values come in pairs, so an odd count means that the first argument is the super
    // struct. With three arguments, the first becomes the super and the single pair starts at
    // index 1.
    if (argc & 1) {
        super = qel_as_struct(args[0]);
        if (!super)
            return qel_argerror(args, 0, self);
        first = 1;
    }
    qel_obj *s = qel_new_struct();
    if (!s)
        return qel_rc::fail;
    // Once the result holds the struct, the local reference can go and the early returns below
    // need no cleanup. The super is linked only after all the pairs are stored.
    qel_result(s);
    qel_unref(s);
    for (int i = first; i + 1 < argc; i += 2)
        if (store_own((qel_struct *)s, args[i], args[i + 1]) != qel_rc::ok)
            return qel_rc::fail;
    ((qel_struct *)s)->super = super;
    return qel_rc::ok;
}

qel_rc bi_keys(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *d;
    if (qel_typecheck(args, argc, self, "d", &d) != qel_rc::ok)
        return qel_rc::fail;
    qel_obj *a = qel_new_array();
    if (!a)
        return qel_rc::fail;
    qel_result(a);
    qel_unref(a);
    u32 pos = 0;
    qel_obj *k, *v;
    while (qel_struct_next((qel_struct *)d, &pos, &k, &v))
        if (qel_array_push((qel_array *)a, k) != qel_rc::ok)
            return qel_rc::fail;
    return qel_rc::ok;
}

qel_rc bi_push(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *a, *o;
    if (qel_typecheck(args, argc, self, "ao", &a, &o) != qel_rc::ok)
        return qel_rc::fail;
    // An atomic array is refused before anything changes. On success the pushed object is also the
    // result, so a push can stand inside a larger expression.
    if (qel_is_atom(a))
        return qel_fail("attempt to push atomic array");
    if (qel_array_push((qel_array *)a, o) != qel_rc::ok)
        return qel_rc::fail;
    return qel_ret_no_decref(o);
}

qel_rc bi_pop(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "a", &o) != qel_rc::ok)
        return qel_rc::fail;
    qel_array *a = (qel_array *)o;
    if (qel_is_atom(a))
        return qel_fail("attempt to pop atomic array");
    // An empty array gives the null object instead of a failure. The test also keeps the index
    // below from going under zero.
    if (!a->len)
        return qel_ret_no_decref(qel_null);
    qel_obj *last = a->elems[a->len - 1];
    a->len--;
    return qel_ret_no_decref(last);
}

qel_rc bi_top(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    i32 k = 0;
    if (argc == 2 ? qel_typecheck(args, argc, self, "ai", &o, &k) != qel_rc::ok
                  : qel_typecheck(args, argc, self, "a", &o) != qel_rc::ok)
        return qel_rc::fail;
    qel_array *a = (qel_array *)o;
    // The offset counts back from the last element: with three elements, 0 gives index 2, -2 gives
    // index 0, and -3 gives -1 and so the null object. The sum is made in 64 bits so that a large
    // negative offset cannot wrap.
    i64 idx = (i64)a->len - 1 + (i64)k;
    if (k > 0 || idx < 0 || idx >= (i64)a->len)
        return qel_ret_no_decref(qel_null);
    return qel_ret_no_decref(a->elems[idx]);
}

qel_rc bi_interval(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    i32 start, length = -1;
    bool has_len = argc == 3;
    if ((has_len ? qel_typecheck(args, argc, self, "oii", &o, &start, &length)
                 : qel_typecheck(args, argc, self, "oi", &o, &start)) != qel_rc::ok)
        return qel_rc::fail;
    qel_string *s = qel_as_string(o);
    qel_array *a = qel_as_array(o);
    if (!s && !a)
        return qel_argerror(args, 0, self);
    if (has_len && length < 0)
        return qel_argerror(args, 2, self);
    i64 n = s ? s->len : a->len;
    i64 from = start;
    // A negative start counts from the end, and a start out of range is clamped, not refused. For
    // "hello", -3 becomes 2, -9 becomes 0, and 9 becomes 5, which gives an empty result.
    if (from < 0)
        from = n + from < 0 ? 0 : n + from;
    if (from > n)
        from = n;
    // Without a length, or with one that passes the end, the rest is taken: for five elements from
    // index 2, a length of 2 stays 2 and a length of 10 becomes 3.
    i64 count = !has_len || from + (i64)length > n ? n - from : length;
    if (s)
        return qel_str_ret(s->text + from, (u32)count);
    qel_obj *r = qel_new_array();
    if (!r)
        return qel_rc::fail;
    qel_result(r);
    qel_unref(r);
    if (count && qel_array_push_room((qel_array *)r, (u32)count) != qel_rc::ok)
        return qel_rc::fail;
    for (i64 i = 0; i < count; i++)
        if (qel_array_push((qel_array *)r, a->elems[from + i]) != qel_rc::ok)
            return qel_rc::fail;
    return qel_rc::ok;
}

qel_rc bi_explode(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "o", &o) != qel_rc::ok)
        return qel_rc::fail;
    qel_string *s = qel_as_string(o);
    if (!s)
        return qel_argerror(args, 0, self);
    qel_obj *r = qel_new_array();
    if (!r)
        return qel_rc::fail;
    qel_result(r);
    qel_unref(r);
    // Runs over the stored length, so zero bytes inside the string are kept; each byte becomes an
    // int from 0 to 255.
    for (u32 i = 0; i < s->len; i++) {
        qel_obj *c = qel_new_int((u8)s->text[i]);
        qel_rc rc = c ? qel_array_push((qel_array *)r, c) : qel_rc::fail;
        qel_unref(c);
        if (rc != qel_rc::ok)
            return rc;
    }
    return qel_rc::ok;
}

qel_rc bi_implode(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o;
    if (qel_typecheck(args, argc, self, "a", &o) != qel_rc::ok)
        return qel_rc::fail;
    qel_array *a = (qel_array *)o;
    // The first pass measures: an int is one byte, a string its length, anything else nothing. The
    // second pass must follow the same rules, since the buffer is sized from this sum. The
    // elements 72, "i" and 33 need three bytes and give "Hi!".
    u64 n = 0;
    for (u32 i = 0; i < a->len; i++)
        n += qel_as_int(a->elems[i]) ? 1 : qel_as_string(a->elems[i]) ? qel_as_string(a->elems[i])->len : 0;
    if (n > QEL_MAX_ELEMS * 16ull)
        return qel_no_memory();
    char *buf = (char *)qel_alloc(n + 1);
    if (!buf)
        return qel_rc::fail;
    u64 at = 0;
    for (u32 i = 0; i < a->len; i++) {
        if (qel_int *v = qel_as_int(a->elems[i]))
            buf[at++] = (char)(v->value & 0xFF);
        else if (qel_string *s = qel_as_string(a->elems[i])) {
            memcpy(buf + at, s->text, s->len);
            at += s->len;
        }
    }
    qel_rc rc = qel_str_ret(buf, (u32)at);
    qel_free(buf);
    return rc;
}

qel_rc bi_smash(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *o, *d;
    if (qel_typecheck(args, argc, self, "oo", &o, &d) != qel_rc::ok)
        return qel_rc::fail;
    qel_string *s = qel_as_string(o), *ds = qel_as_string(d);
    if (!s)
        return qel_argerror(args, 0, self);
    if (!ds)
        return qel_argerror(args, 1, self);
    if (!ds->len)
        return qel_fail("bad delimiter string");
    // Only the first character of the delimiter string is used.
    char delim = ds->text[0];
    qel_obj *r = qel_new_array();
    if (!r)
        return qel_rc::fail;
    qel_result(r);
    qel_unref(r);
    u32 from = 0;
    // The loop runs one step past the last character so that the end of the text closes the final
    // piece. "a,,b" split at a comma gives "a", "" and "b", and an empty text gives one empty
    // string.
    for (u32 i = 0; i <= s->len; i++) {
        if (i < s->len && s->text[i] != delim)
            continue;
        qel_obj *piece = qel_new_string(s->text + from, i - from);
        qel_rc rc = piece ? qel_array_push((qel_array *)r, piece) : qel_rc::fail;
        qel_unref(piece);
        if (rc != qel_rc::ok)
            return rc;
        from = i + 1;
    }
    return qel_rc::ok;
}

qel_rc bi_del(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *d, *k;
    if (qel_typecheck(args, argc, self, "do", &d, &k) != qel_rc::ok)
        return qel_rc::fail;
    qel_struct *s = (qel_struct *)d;
    // The supers are detached so that the removal can reach this struct alone, and put back before
    // the return code is examined, so a failure leaves the chain whole.
    qel_struct *super = s->super;
    s->super = nullptr;
    qel_rc rc = qel_struct_unassign(s, k);
    s->super = super;
    if (rc != qel_rc::ok)
        return rc;
    return qel_ret_no_decref(qel_null);
}

qel_rc bi_assign(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *d, *k, *v;
    if (qel_typecheck(args, argc, self, "doo", &d, &k, &v) != qel_rc::ok)
        return qel_rc::fail;
    if (store_own((qel_struct *)d, k, v) != qel_rc::ok)
        return qel_rc::fail;
    return qel_ret_no_decref(v);
}

qel_rc bi_fetch(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *d, *k;
    if (qel_typecheck(args, argc, self, "do", &d, &k) != qel_rc::ok)
        return qel_rc::fail;
    qel_struct *s = (qel_struct *)d;
    qel_struct *super = s->super;
    // With the supers detached, a key held only by one of them is not found here. The fetch hands
    // over a reference, which qel_ret_with_decref gives up.
    s->super = nullptr;
    qel_obj *v = qel_fetch(s, k);
    s->super = super;
    return qel_ret_with_decref(v);
}

qel_rc bi_super(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *d, *n = nullptr;
    if ((argc == 2 ? qel_typecheck(args, argc, self, "do", &d, &n) : qel_typecheck(args, argc, self, "d", &d)) !=
        qel_rc::ok)
        return qel_rc::fail;
    qel_struct *s = (qel_struct *)d;
    // Read before any change, so the result is the previous super, or the null object when there
    // was none. With one argument the call does nothing more.
    qel_obj *old = s->super ? (qel_obj *)s->super : qel_null;
    if (argc == 2) {
        qel_struct *ns = qel_as_struct(n);
        if (!ns && n != qel_null)
            return qel_argerror(args, 1, self);
        if (qel_is_atom(s))
            return qel_fail("attempt to set super of an atomic struct");
        // Walks up from the proposed super; accepting a chain that contains s would close it into
        // a loop, and a later walk along it would not end. A struct proposed as its own super is
        // caught at the first step. The null object leaves ns null, so the walk is skipped and the
        // super is removed.
        for (qel_struct *c = ns; c; c = c->super)
            if (c == s)
                return qel_fail("cycle in structure super chain");
        s->super = ns;
        // A new super changes which value a name can reach, so the shared scope version moves on,
        // as it does in qel_unset_name.
        qel_scope_version++;
    }
    return qel_ret_no_decref(old);
}

void release_block(void *base) { qel_free(base); }

qel_rc bi_alloc(qel_obj **args, int argc, qel_func *self)
{
    i32 count, size = 1;
    if ((argc == 2 ? qel_typecheck(args, argc, self, "ii", &count, &size) : qel_typecheck(args, argc, self, "i", &count)) !=
        qel_rc::ok)
        return qel_rc::fail;
    if (count < 0)
        return qel_fail("can't allocate negative space");
    if (size != 1 && size != 2 && size != 4)
        return qel_argerror(args, 1, self);
    // Widened before multiplying so that the product cannot wrap: 2147483647 elements of size 4
    // need 8589934588 bytes, more than 32 bits hold.
    u64 bytes = (u64)count * (u64)size;
    if (bytes > msqm_budget())
        return qel_fail(qel_budget_message);   // more than the job may ever have
    // A count of zero still asks for one byte, so that a null base means a failed allocation and
    // nothing else.
    void *base = qel_alloc(bytes ? bytes : 1);
    if (!base)
        return qel_rc::fail;
    memset(base, 0, bytes ? bytes : 1);
    qel_obj *m = qel_new_mem(base, (u32)count, (u32)size, release_block);
    // Without a mem object the block has no owner and must be freed here; qel_ret_with_decref then
    // turns the null into a failure.
    if (!m)
        qel_free(base);
    return qel_ret_with_decref(m);
}

// ---- execution and scopes

qel_rc run_source(qel_obj *file, qel_obj *scope)
{
    // The file is current just while it is parsed, and the pop happens on failure too because the
    // code is examined only afterwards. The list borrows the file, so the caller must hold its
    // reference until this returns.
    qel_current_file_push(file);
    int r = qel_parse_file(file, scope);
    qel_current_file_pop();
    return r == 0 ? qel_rc::ok : qel_rc::fail;
}

qel_rc bi_parse(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *src, *scope = nullptr;
    if ((argc == 2 ? qel_typecheck(args, argc, self, "od", &src, &scope) : qel_typecheck(args, argc, self, "o", &src)) !=
        qel_rc::ok)
        return qel_rc::fail;
    qel_string *text = qel_as_string(src);
    if (!text && !qel_as_file(src))
        return qel_argerror(args, 0, self);
    if (qel_as_file(src) && (src->flags & QEL_F_TYPE))
        return qel_fail("attempt to use closed file");
    // Without a given scope the source gets a fresh pair: autos, whose super is statics, whose
    // super is that of the current top scope. The current scope itself is not in this chain. The
    // autos become the result.
    if (!scope) {
        qel_obj *statics = qel_new_struct(), *autos = qel_new_struct();
        if (statics)
            qel_result(statics);
        if (!statics || !autos) {
            qel_unref(statics);
            qel_unref(autos);
            return qel_rc::fail;
        }
        qel_struct *cur = qel_as_struct(qel_top_scope());
        ((qel_struct *)statics)->super = cur ? cur->super : nullptr;
        ((qel_struct *)autos)->super = (qel_struct *)statics;
        qel_unref(statics);
        qel_result(autos);
        qel_unref(autos);
        scope = autos;
    } else {
        qel_result(scope);
    }
    // Text is wrapped in a string file so that both kinds of source take the same path; a file
    // argument gains a reference so that the one qel_unref below fits both.
    qel_obj *file = text ? qel_new_string_file(text->text, text->len) : qel_ref(src);
    if (!file)
        return qel_rc::fail;
    qel_rc rc = run_source(file, scope);
    qel_unref(file);
    return rc;
}

qel_rc bi_include(qel_obj **args, int argc, qel_func *self)
{
    const char *name;
    qel_obj *scope = nullptr;
    if (argc > 2)
        return qel_argcount(argc, self, 2);
    if ((argc == 2 ? qel_typecheck(args, argc, self, "sd", &name, &scope) : qel_typecheck(args, argc, self, "s", &name)) !=
        qel_rc::ok)
        return qel_rc::fail;
    // Unlike bi_parse, which builds new scopes when none is given, an include runs in the scope
    // that is already on top.
    if (!scope)
        scope = qel_top_scope();
    qel_result(scope);
    qel_obj *file = nullptr;
    if (qel_call("fopen", "o=sq", &file, name))
        return qel_rc::fail;
    // The call to fopen can succeed and still give something other than a file, which is reported
    // as a failed open.
    if (!qel_as_file(file)) {
        qel_unref(file);
        return qel_fail("could not open \"%s\"", name);
    }
    qel_rc rc = run_source(file, scope);
    if (rc != qel_rc::ok) {
        // Closing the file is another call that could replace the message, so the error is copied,
        // the file closed, and the error raised again from the copy. If the copy cannot be made,
        // the failure is still returned.
        char *keep = qel_strdup(qel_message ? qel_message : "error");
        qel_call("close", "o", file);
        qel_unref(file);
        if (keep) {
            qel_fail("%s", keep);
            qel_free(keep);
        }
        return qel_rc::fail;
    }
    const char *m = qel_call("close", "o", file);
    qel_unref(file);
    return m ? qel_rc::fail : qel_rc::ok;
}

qel_rc bi_call(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *fn, *list;
    if (qel_typecheck(args, argc, self, "oo", &fn, &list) != qel_rc::ok)
        return qel_rc::fail;
    if (!qel_as_func(fn))
        return qel_argerror(args, 0, self);
    // The null object stands for an empty argument list; anything else that is not an array is
    // refused.
    qel_array *a = qel_as_array(list);
    if (!a && list != qel_null)
        return qel_argerror(args, 1, self);
    u32 n = a ? a->len : 0;
    // Code: each argument quoted (so strings are not looked up as names), the function, a call.
    qel_obj *code = qel_new_array();
    if (!code)
        return qel_rc::fail;
    qel_result(code);  // alive while it is built and run
    qel_unref(code);
    qel_array *c = (qel_array *)code;
    if (qel_array_extend(c, n ? 2 * n - 1 : 0) != qel_rc::ok)
        return qel_rc::fail;
    // The length is raised before the slots are filled, so nothing that reads the array may come
    // between this step and the end of the loop.
    c->len = 2 * n;
    // Same layout as the native call of a script function: the first argument fills the last
    // slots, each object followed by its quote toward the front.
    for (u32 i = 0; i < n; i++) {
        // For two arguments the finished code is quote, second, quote, first, function, call: the
        // objects land at indexes 3 and 1 and their quotes at 2 and 0.
        c->elems[2 * n - 1 - 2 * i] = a->elems[i];
        c->elems[2 * n - 2 - 2 * i] = qel_static_ops[QO_QUOTE];
    }
    qel_rc rc = qel_array_push(c, fn);
    if (rc == qel_rc::ok)
        rc = qel_push_new(c, qel_op_call((i32)n));
    if (rc != qel_rc::ok)
        return rc;
    qel_obj *r = qel_evaluate(code);
    return qel_ret_with_decref(r);
}

qel_rc bi_fail(qel_obj **args, int argc, qel_func *self)
{
    const char *m;
    if (qel_typecheck(args, argc, self, "s", &m) != qel_rc::ok)
        return qel_rc::fail;
    return qel_fail("%s", m);
}

qel_rc bi_exit(qel_obj **args, int argc, qel_func *self)
{
    if (argc > 1)
        return qel_argcount(argc, self, 1);
    qel_obj *o = argc ? args[0] : qel_null;
    // Without an argument the null object is passed on; an int or a string is accepted as well,
    // and other types are refused.
    if (o != qel_null && !qel_as_int(o) && !qel_as_string(o))
        return qel_argerror(args, 0, self);
    return qel_exit(o);
}

qel_rc bi_scope(qel_obj **args, int argc, qel_func *self)
{
    qel_obj *s = nullptr;
    if ((argc ? qel_typecheck(args, argc, self, "d", &s) : qel_typecheck(args, argc, self, "")) != qel_rc::ok)
        return qel_rc::fail;
    // The old scope is made the result before the replacement, while it is still the top one.
    // Without an argument the call only reports it.
    qel_obj *old = qel_top_scope();
    qel_result(old);
    if (s)
        return qel_replace_top_scope(s);
    return qel_rc::ok;
}

qel_rc bi_vstack(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok)
        return qel_rc::fail;
    qel_array *st = (qel_array *)qel_scope_stack();
    // The stack is copied into a new array, so a script that changes the result does not alter the
    // live stack; the scopes inside are the same objects.
    qel_obj *r = qel_new_array();
    if (!r)
        return qel_rc::fail;
    qel_result(r);
    qel_unref(r);
    u32 n = st ? st->len : 0;
    if (n && qel_array_push_room((qel_array *)r, n) != qel_rc::ok)
        return qel_rc::fail;
    for (u32 i = 0; i < n; i++)
        if (qel_array_push((qel_array *)r, st->elems[i]) != qel_rc::ok)
            return qel_rc::fail;
    return qel_rc::ok;
}

qel_rc bi_currentfile(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok)
        return qel_rc::fail;
    qel_obj *f = qel_current_file();
    return qel_ret_no_decref(f ? f : qel_null);
}

qel_rc bi_collect(qel_obj **args, int argc, qel_func *self)
{
    if (qel_typecheck(args, argc, self, "") != qel_rc::ok)
        return qel_rc::fail;
    qel_collect();
    return qel_rc::ok;
}

}  // namespace

qel_rc qel_bi_regexp(qel_obj **args, int argc, qel_func *self);
// Serves both sub and gsub; the table tells them apart by word2, which is null for the first and 1
// for the second.
qel_rc qel_bi_sub(qel_obj **args, int argc, qel_func *self);
qel_rc qel_bi_gettoken(qel_obj **args, int argc, qel_func *self);
qel_rc qel_bi_gettokens(qel_obj **args, int argc, qel_func *self);
qel_rc qel_bi_sopen(qel_obj **args, int argc, qel_func *self);
qel_rc qel_bi_mopen(qel_obj **args, int argc, qel_func *self);
qel_rc qel_bi_sprintf(qel_obj **args, int argc, qel_func *self);

// MATH1(sin) expands to the name "sin", bi_math, the address of m_sin and "f=n", so a routine
// needs its m_ wrapper before it can be listed.
#define MATH1(n) {#n, bi_math, (const void *)m_##n, "f=n"}
#define MATH2(n) {#n, bi_math, (const void *)m_##n, "f=nn"}

// The entry with a null name ends the table for qel_define_builtins and must stay last. Names may
// share a function, as nels and sizeof do.
const qel_builtin_def qel_core_builtins[] = {
    MATH1(sin), MATH1(cos), MATH1(tan), MATH1(asin), MATH1(acos), MATH1(atan), MATH1(exp),
    MATH1(log), MATH1(log10), MATH1(sqrt), MATH1(floor), MATH1(ceil),
    MATH2(atan2), MATH2(pow), MATH2(fmod),
    {"hypot", bi_hypot, nullptr, nullptr},
    {"typeof", bi_typeof, nullptr, nullptr},
    {"isatom", bi_isatom, nullptr, nullptr},
    {"eq", bi_eq, nullptr, nullptr},
    {"int", bi_int, nullptr, nullptr},
    {"float", bi_float, nullptr, nullptr},
    {"num", bi_num, nullptr, nullptr},
    {"string", bi_string, nullptr, nullptr},
    {"tochar", bi_tochar, nullptr, nullptr},
    {"toint", bi_toint, nullptr, nullptr},
    {"abs", bi_abs, nullptr, nullptr},
    {"rand", bi_rand, nullptr, nullptr},
    {"nels", bi_nels, nullptr, nullptr},
    {"sizeof", bi_nels, nullptr, nullptr},
    {"copy", bi_copy, nullptr, nullptr},
    {"array", bi_array, nullptr, nullptr},
    {"set", bi_set, nullptr, nullptr},
    {"struct", bi_struct, nullptr, nullptr},
    {"keys", bi_keys, nullptr, nullptr},
    {"push", bi_push, nullptr, nullptr},
    {"pop", bi_pop, nullptr, nullptr},
    {"top", bi_top, nullptr, nullptr},
    {"interval", bi_interval, nullptr, nullptr},
    {"explode", bi_explode, nullptr, nullptr},
    {"implode", bi_implode, nullptr, nullptr},
    {"smash", bi_smash, nullptr, nullptr},
    {"del", bi_del, nullptr, nullptr},
    {"assign", bi_assign, nullptr, nullptr},
    {"fetch", bi_fetch, nullptr, nullptr},
    {"super", bi_super, nullptr, nullptr},
    {"alloc", bi_alloc, nullptr, nullptr},
    {"regexp", qel_bi_regexp, nullptr, nullptr},
    {"sub", qel_bi_sub, nullptr, nullptr},
    {"gsub", qel_bi_sub, nullptr, (const void *)1},
    {"parse", bi_parse, nullptr, nullptr},
    {"include", bi_include, nullptr, nullptr},
    {"call", bi_call, nullptr, nullptr},
    {"fail", bi_fail, nullptr, nullptr},
    {"exit", bi_exit, nullptr, nullptr},
    {"scope", bi_scope, nullptr, nullptr},
    {"vstack", bi_vstack, nullptr, nullptr},
    {"currentfile", bi_currentfile, nullptr, nullptr},
    {"garbage_collect", bi_collect, nullptr, nullptr},
    {"gettoken", qel_bi_gettoken, nullptr, nullptr},
    {"gettokens", qel_bi_gettokens, nullptr, nullptr},
    {"sopen", qel_bi_sopen, nullptr, nullptr},
    {"mopen", qel_bi_mopen, nullptr, nullptr},
    {"sprintf", qel_bi_sprintf, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
