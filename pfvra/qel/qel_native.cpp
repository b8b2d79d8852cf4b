// Calls from native code into scripts: a small code array built from signature letters
// (f double, i int, o object, s text, q quote the argument before it) is evaluated, and the
// result is checked and stored by the return letter ("f=", "i=", "o=", "s=").
//
// Without "q" an "s" argument stands in the code as a name, so the variable of that name is
// passed; callers that mean the text itself write "sq".
#include <cstdarg>
#include <cstring>

#include "pfvra/general/lib_pool.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_priv.h"

namespace {

// The code item of one argument letter (one reference), or null with the message set.
qel_obj *argument(char letter, va_list *ap)
{
    switch (letter) {
    case 'f': return qel_new_float(va_arg(*ap, double));
    case 'i': return qel_new_int(va_arg(*ap, int));
    case 'o': {
        qel_obj *o = va_arg(*ap, qel_obj *);
        return qel_ref(o ? o : qel_null);
    }
    case 's': {
        const char *t = va_arg(*ap, const char *);
        return qel_new_cname(t ? t : "");
    }
    case 'q': return qel_ref(qel_static_ops[QO_QUOTE]);
    default: return qel_fail("illegal argument key-letter given to qel_func()"), nullptr;
    }
}

// Stores the result by its letter; answers the message on a type mismatch.
const char *store(char letter, void *where, qel_obj *r)
{
    switch (letter) {
    case 'f':
        if (!qel_as_float(r))
            break;
        *(double *)where = qel_as_float(r)->value;
        return nullptr;
    case 'i':
        if (!qel_as_int(r))
            break;
        *(i32 *)where = qel_as_int(r)->value;
        return nullptr;
    case 'o':
        *(qel_obj **)where = qel_ref(r);
        return nullptr;
    case 's': {
        qel_string *s = qel_as_string(r);
        if (!s)
            break;
        char *t = (char *)lib_alloc(s->len + 1);
        if (!t)
            return qel_no_memory(), qel_message;
        memcpy(t, s->text, s->len + 1);
        *(char **)where = t;
        return nullptr;
    }
    default:
        break;
    }
    qel_fail("incorrect return type");
    return qel_message;
}

// Appends fn and a call of argc arguments to code, evaluates it and frees it: the result (one
// reference), or null with the message set.
qel_obj *evaluate_call(qel_obj *fn, qel_array *code, u32 argc)
{
    qel_rc rc = qel_array_push(code, fn);
    if (rc == qel_rc::ok) {
        qel_obj *call = qel_op_call((i32)argc);
        rc = call ? qel_array_push(code, call) : qel_rc::fail;
        qel_unref(call);
    }
    qel_obj *r = rc == qel_rc::ok ? qel_evaluate(code) : nullptr;
    qel_unref(code);
    return r;
}

const char *vfuncall(qel_obj *fn, const char *sig, va_list *ap)
{
    char ret = 0;
    void *where = nullptr;
    if (sig[0] && sig[1] == '=') {
        ret = sig[0];
        where = va_arg(*ap, void *);
        sig += 2;
    }
    if (!qel_as_func(fn)) {
        char b[32];
        qel_fail("attempt to call %s", qel_objname(b, fn));
        return qel_message;
    }
    u32 n = (u32)strlen(sig), argc = 0;
    qel_array *code = (qel_array *)qel_new_array();
    if (!code || qel_array_extend(code, n ? n - 1 : 0) != qel_rc::ok) {
        qel_unref(code);
        return qel_message;
    }
    code->len = n;
    for (u32 i = 0; i < n; i++) {  // the first letter fills the last slot
        qel_obj *item = argument(sig[i], ap);
        if (!item) {
            qel_unref(code);
            return qel_message;
        }
        code->elems[n - 1 - i] = item;
        qel_unref(item);
        argc += sig[i] != 'q';
    }
    qel_obj *r = evaluate_call(fn, code, argc);
    if (!r)
        return qel_message;
    const char *msg = ret ? store(ret, where, r) : nullptr;
    qel_unref(r);
    return msg;
}

}  // namespace

const char *qel_funcall_args(qel_obj *fn, u32 argc, qel_obj *const *args, const u8 *quoted, qel_obj **out)
{
    *out = nullptr;
    if (!qel_as_func(fn)) {
        char b[32];
        qel_fail("attempt to call %s", qel_objname(b, fn));
        return qel_message;
    }
    u32 n = argc;
    for (u32 i = 0; i < argc; i++)
        n += quoted && quoted[i];
    qel_array *code = (qel_array *)qel_new_array();
    if (!code || qel_array_extend(code, n ? n - 1 : 0) != qel_rc::ok) {
        qel_unref(code);
        return qel_message;
    }
    // Laid out as vfuncall lays out its letters: the first argument in the last slot, a quote
    // in the slot below the argument it quotes.
    code->len = n;
    u32 k = n;
    for (u32 i = 0; i < argc; i++) {
        code->elems[--k] = qel_ref(args[i] ? args[i] : qel_null);
        if (quoted && quoted[i])
            code->elems[--k] = qel_ref(qel_static_ops[QO_QUOTE]);
    }
    qel_obj *r = evaluate_call(fn, code, argc);
    if (!r)
        return qel_message;
    *out = r;
    return nullptr;
}

const char *qel_funcall(qel_obj *fn, const char *sig, ...)
{
    va_list ap;
    va_start(ap, sig);
    const char *m = vfuncall(fn, sig, &ap);
    va_end(ap);
    return m;
}

const char *qel_call(const char *name, const char *sig, ...)
{
    qel_obj *key = qel_new_cname(name);
    qel_obj *scope = qel_top_scope();
    qel_obj *fn = key && scope ? qel_fetch(scope, key) : nullptr;
    qel_unref(key);
    if (!fn || fn == qel_null) {
        qel_unref(fn);
        qel_fail("\"%s\" undefined", name);
        return qel_message;
    }
    va_list ap;
    va_start(ap, sig);
    const char *m = vfuncall(fn, sig, &ap);
    va_end(ap);
    qel_unref(fn);
    return m;
}
