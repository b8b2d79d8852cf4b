// The builtin calling convention: argument checks by key letters, results, messages, library
// errors turned into messages, the standard files and the table definitions.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_strfile.h"

namespace {

// The object a letter tests: the argument, or for an upper-case letter the value its pointer
// points at (one reference in *held when fetched; null when the pointer is missing).
qel_obj *subject(qel_obj *arg, char letter, qel_obj **held)
{
    *held = nullptr;
    // An upper-case letter asks for a pointer argument and applies the test to what it points at:
    // 'S' wants a pointer to a string. An argument that is no pointer yields null, which
    // qel_typecheck reports as a wrong argument.
    if (letter >= 'A' && letter <= 'Z') {
        qel_ptr *p = qel_as_ptr(arg);
        if (!p)
            return nullptr;
        *held = qel_fetch(p->agg, p->key);
        return *held;
    }
    return arg;
}

// Expects the letter already lowered by the caller. A letter without a case here accepts what it
// is given, and qel_typecheck stores nothing for it.
bool letter_matches(char l, qel_obj *o)
{
    switch (l) {
    case 'o': return o != nullptr;
    case 'p': return qel_as_ptr(o) != nullptr;
    case 'd': return qel_as_struct(o) != nullptr;
    case 'a': return qel_as_array(o) != nullptr;
    case 'u': return qel_as_file(o) != nullptr;
    case 's': return qel_as_string(o) != nullptr;
    case 'i': return qel_as_int(o) != nullptr;
    case 'f': return qel_as_float(o) != nullptr;
    case 'n': return qel_as_int(o) || qel_as_float(o);
    default: return true;
    }
}

}  // namespace

// The index counts from 0 and the message from 1, so index 0 reads "argument 1". The failure code
// comes back so that callers can return this call directly.
qel_rc qel_argerror(qel_obj **args, int index, qel_func *self)
{
    char b[32];
    return qel_fail("argument %d of %s() incorrectly supplied as %s", index + 1,
                    self && self->bname ? self->bname : "?", qel_objname(b, args[index]));
}

qel_rc qel_argcount(int given, qel_func *self, int takes)
{
    return qel_fail("%d arguments given to %s, but it takes %d", given,
                    self && self->bname ? self->bname : "?", takes);
}

qel_rc qel_argcounts(int given, qel_func *self, const char *takes)
{
    return qel_fail("%d arguments given to %s, but it takes %s", given, self && self->bname ? self->bname : "?",
                    takes);
}

// Checks the argument count first, then each argument against its letter, writing values through
// the variadic pointers in letter order. A '-' accepts an argument untested and takes no pointer;
// a '*' ends the list and admits extra arguments. So "s-i*" needs at least three arguments and two
// pointers, a const char ** and an i32 *. On failure, earlier outputs may already be written.
qel_rc qel_typecheck(qel_obj **args, int argc, qel_func *self, const char *letters, ...)
{
    int n = 0;
    bool open = false;
    for (const char *l = letters; *l; l++) {
        if (*l == '*') {
            open = true;
            break;
        }
        n++;
    }
    if (argc < n || (argc > n && !open))
        return open ? qel_argcounts(argc, self, ("at least " + std::to_string(n)).c_str()) : qel_argcount(argc, self, n);
    va_list ap;
    va_start(ap, letters);
    for (int i = 0; i < n; i++) {
        char l = letters[i];
        if (l == '-')
            continue;
        qel_obj *held;
        qel_obj *o = subject(args[i], l, &held);
        char low = (char)(l >= 'A' && l <= 'Z' ? l - 'A' + 'a' : l);
        if (!o || !letter_matches(low, o)) {
            qel_unref(held);
            va_end(ap);
            return qel_argerror(args, i, self);
        }
        switch (low) {
        case 'o': case 'p': case 'd': case 'a': case 'u':
            *va_arg(ap, qel_obj **) = o;
            break;
        case 's':
            *va_arg(ap, const char **) = qel_as_string(o)->text;
            break;
        case 'i':
            *va_arg(ap, i32 *) = qel_as_int(o)->value;
            break;
        case 'f':
            *va_arg(ap, f64 *) = qel_as_float(o)->value;
            break;
        case 'n':
            *va_arg(ap, f64 *) = qel_as_int(o) ? (f64)qel_as_int(o)->value : qel_as_float(o)->value;
            break;
        default:
            break;
        }
        // A fetched value stays alive through the pointer's aggregate.
        qel_unref(held);
    }
    va_end(ap);
    return qel_rc::ok;
}

// The reverse of qel_typecheck: each argument with a letter must be a pointer, and the variadic
// value for that letter is assigned to the place it points at. A '-' skips the argument and takes
// no value. Values stored before a failing argument stay stored.
qel_rc qel_retcheck(qel_obj **args, int argc, qel_func *self, const char *letters, ...)
{
    va_list ap;
    va_start(ap, letters);
    qel_rc rc = qel_rc::ok;
    int i = 0;
    for (const char *l = letters; *l && *l != '*' && rc == qel_rc::ok; l++, i++) {
        if (*l == '-')
            continue;
        if (i >= argc) {
            rc = qel_argcount(argc, self, (int)strlen(letters));
            break;
        }
        qel_ptr *p = qel_as_ptr(args[i]);
        if (!p) {
            rc = qel_argerror(args, i, self);
            break;
        }
        // Whatever the letter, v ends up owning one reference: new objects start with one and
        // passed objects gain one through qel_ref. The single qel_unref after the assignment
        // balances them all.
        qel_obj *v = nullptr;
        switch (*l) {
        case 'f': v = qel_new_float(va_arg(ap, f64)); break;
        case 'i': v = qel_new_int(va_arg(ap, i32)); break;
        case 's': v = qel_new_cname(va_arg(ap, const char *)); break;
        case 'o': case 'p': v = qel_ref(va_arg(ap, qel_obj *)); break;
        case 'u': {
            qel_obj *o = va_arg(ap, qel_obj *);
            v = qel_as_file(o) ? qel_ref(o) : nullptr;
            if (!v) {
                rc = qel_argerror(args, i, self);
                // This continues the for loop, not the switch; the loop then ends because rc is no
                // longer ok.
                continue;
            }
            break;
        }
        default:
            rc = qel_argerror(args, i, self);
            continue;
        }
        rc = v ? qel_assign(p->agg, p->key, v) : qel_rc::fail;
        qel_unref(v);
    }
    va_end(ap);
    return rc;
}

// Takes over the caller's reference, setting the result before dropping it so that the object is
// not lost in between. Null counts as a failed creation, which lets the return helpers below pass
// a constructor's value straight in.
qel_rc qel_ret_with_decref(qel_obj *o)
{
    if (!o)
        return qel_rc::fail;
    qel_result(o);
    qel_unref(o);
    return qel_rc::ok;
}

// For objects the caller only borrows, such as an argument or an array element; null is not tested
// here.
qel_rc qel_ret_no_decref(qel_obj *o)
{
    qel_result(o);
    return qel_rc::ok;
}

qel_rc qel_int_ret(i32 v) { return qel_ret_with_decref(qel_new_int(v)); }
qel_rc qel_float_ret(f64 v) { return qel_ret_with_decref(qel_new_float(v)); }
qel_rc qel_str_ret(const char *text, u32 len) { return qel_ret_with_decref(qel_new_string(text, len)); }

namespace {

// The library error behind the last failure a library call gave a script, with the text it
// became.  Plain strings: it is kept past the error state's clear, and the pool may be short.
struct lib_cause {
    int code;
    int count;
    std::string args[ERR_MAX_ARGS];
    std::string text;
};
lib_cause cause;

void keep_cause(const char *text)
{
    const err_state &e = rip.err;
    cause.code = e.code;
    cause.count = e.arg_count;
    for (int i = 0; i < ERR_MAX_ARGS; i++)
        cause.args[i] = i < e.arg_count && e.args[i] ? e.args[i] : "";
    cause.text = text;
}

}  // namespace

// err_clear comes last because the formatting and the copy both read the pending error. The text
// goes through "%s" so that a percent sign in it is not taken as a format.
qel_rc kvf_lib_error(void)
{
    const char *t = err_format();
    keep_cause(t ? t : "library error");
    qel_rc rc = qel_fail("%s", t ? t : "library error");
    err_clear();
    return rc;
}

// Reissues the kept library error only when the text equals the message it became, so a different
// script failure does not bring back an old cause. Returns 1 when raised and then forgets it, so a
// cause is raised at most once; otherwise 0.
int kvf_lib_cause_raise(const char *text)
{
    if (!cause.code || !text || cause.text != text)
        return 0;
    const char *a[ERR_MAX_ARGS];
    for (int i = 0; i < ERR_MAX_ARGS; i++)
        a[i] = cause.args[i].c_str();
    err_issue_vs(cause.code, cause.count, a);
    kvf_lib_cause_forget();
    return 1;
}

void kvf_lib_cause_forget(void)
{
    cause.code = 0;
    cause.text.clear();
}

qel_rc kvf_no_memory(void)
{
    err_no_memory();
    return kvf_lib_error();
}

namespace {

// Looks the name up in the global scope on each call, so a value reassigned there is the one used.
// The file returned is borrowed; null means that the failure message is already set.
qel_file *need_std(const char *name)
{
    qel_obj *key = qel_cname_noref(name);
    qel_obj *g = qel_global_statics();
    qel_obj *v = key && g ? qel_fetch(g, key) : nullptr;
    qel_file *f = qel_as_file(v);
    qel_unref(v);  // the global scope keeps it
    if (!f) {
        qel_fail("%s is not a file", name);
        return nullptr;
    }
    return f;
}

}  // namespace

qel_file *qel_need_stdin(void) { return need_std("stdin"); }
qel_file *qel_need_stdout(void) { return need_std("stdout"); }

const char *qel_errno_text(void) { return strerror(errno); }

qel_obj *qel_new_host_object(size_t size, const qel_type *type)
{
    return qel_new_record(size < sizeof(qel_obj) ? sizeof(qel_obj) : size, QEL_T_OTHER, type);
}

// The table must end with an entry whose name is null. The static list is refilled on each call,
// so its contents hold only until the next one.
qel_rc qel_define_builtins(const qel_builtin_def *table)
{
    static std::vector<qel_builtin_at> defs;  // kept for its room
    defs.clear();
    for (const qel_builtin_def *d = table; d->name; d++)
        defs.push_back({qel_global_statics(), d->name, d->fn, d->word1, d->word2});
    return qel_define_builtins_at(table, defs.data(), (u32)defs.size());
}

qel_rc qel_unset_name(qel_obj *s, const char *name)
{
    qel_struct *st = qel_as_struct(s);
    qel_obj *key = qel_new_cname(name);
    qel_rc rc = st && key ? qel_struct_unassign(st, key) : qel_rc::fail;
    qel_unref(key);
    qel_scope_version++;
    return rc;
}

qel_rc qel_define_core_builtins(void)
{
    if (qel_define_builtins(qel_core_builtins) != qel_rc::ok)
        return qel_rc::fail;
    return qel_define_builtins(qel_file_builtins);
}

// ---- file access and the current file

namespace {

qel_file_check_fn file_check;

constexpr int MAX_FILES = 64;
qel_obj *current_files[MAX_FILES];
// Counts nesting beyond MAX_FILES too, so that pops stay matched with pushes. At depth 66 the two
// innermost files are not recorded, and qel_current_file starts its search in effect at slot 63.
int current_depth;

}  // namespace

void qel_set_file_check(qel_file_check_fn fn) { file_check = fn; }
qel_file_check_fn qel_file_check(void) { return file_check; }

// A check that refuses is expected to leave a library error pending, since kvf_lib_error turns
// that into the script's message. With no check set, the file is opened directly.
qel_obj *qel_script_open(const char *name, const char *mode)
{
    if (file_check && !file_check(name, mode)) {
        kvf_lib_error();
        return nullptr;
    }
    return qel_open_source_file(name, mode);
}

// The files are marked by the parse objects that read them; the list only borrows them.
qel_obj *qel_current_file(void)
{
    for (int i = current_depth; i-- > 0;)
        if (i < MAX_FILES && current_files[i])
            return current_files[i];
    return nullptr;
}

void qel_current_file_push(qel_obj *file)
{
    if (current_depth < MAX_FILES)
        current_files[current_depth] = file;
    current_depth++;
}

// The slot keeps its old pointer; the depth alone decides what is current, and the next push
// overwrites it.
void qel_current_file_pop(void)
{
    if (current_depth > 0)
        current_depth--;
}
