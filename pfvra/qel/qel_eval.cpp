// Evaluator: the execution, operand and scope stacks, the step loop, calls, loops, switches,
// try/onerror, exit and abort, and the located error messages.
//
// Invariants:
// - The three stacks are arrays holding one reference each, so everything on them survives a
//   collection.  pc, catch and forall records live only on the execution stack.
// - Each qel_evaluate owns the execution stack above its frame catch and leaves all three stacks
//   at the depths it found, whether it succeeds or fails.
// - Any allocation may collect, so values are kept on a stack (or referenced) before the next
//   allocation; pointers into a stack's element vector are never kept across a push.
// - Abort, the step budget and exit are not caught by try: they unwind every evaluation.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_strfile.h"

qel_obj *qel_static_ops[QO_COUNT];
const char qel_exit_text[] = "program exit";
const char qel_exit_quiet[] = "";

namespace {

enum { END_NONE, END_EXIT, END_EXIT_QUIET, END_ABORT };

struct eval_state {
    qel_array *E, *O, *S;          // execution, operand and scope stacks
    qel_obj *statics;              // global statics (builtins live here)
    i32 line;                      // last remembered source position
    qel_obj *file;                 // its file name (one reference)
    int depth;                     // nested qel_evaluate calls
    int ending;                    // END_*: an error every evaluation passes on
    u64 budget;                    // steps left before "aborted" (0: no budget)
    bool budget_on;
    qel_obj *result;               // a builtin's result (one reference)
    // The operators the compiler asks for at nearly every expression, each held (one
    // reference) from its first use until the next collection, so that what a program no
    // longer uses still goes: binary operators by subtype, assignments by mode, calls by
    // argument count.
    qel_obj *binops[61], *assigns[3], *calls[8];
} V;

qel_obj *top(qel_array *a, u32 k = 0) { return a->elems[a->len - 1 - k]; }
void drop(qel_array *a, u32 n) { a->len -= n; }
void cut(qel_array *a, u32 len) { a->len = len; }

// Pushes on a stack.  With room left (the common case) the store allocates nothing, so nothing
// can be collected and the push cannot fail; otherwise the array grows.
inline qel_rc spush(qel_array *a, qel_obj *o)
{
    if (a->len < a->cap) {
        a->elems[a->len++] = o;
        return qel_rc::ok;
    }
    return qel_array_push(a, o);
}

// Pushes o (kept alive across the push even when it holds no reference); a null o is a
// constructor's failure passed on.
qel_rc push(qel_array *a, qel_obj *o)
{
    if (!o)
        return qel_rc::fail;
    if (a->len < a->cap) {
        a->elems[a->len++] = o;
        return qel_rc::ok;
    }
    qel_ref(o);
    qel_rc rc = qel_array_push(a, o);
    qel_unref(o);
    return rc;
}
qel_rc push_pc(qel_obj *code, u32 pos)
{
    if (qel_spare_pc_count && V.E->len < V.E->cap) {  // a kept pc, stored with no allocation
        qel_pc *p = (qel_pc *)qel_spare_pcs[--qel_spare_pc_count];
        qel_renew_object(p);
        p->code = code;
        p->pos = pos;
        p->once = 0;
        V.E->elems[V.E->len++] = p;
        return qel_rc::ok;
    }
    return push(V.E, qel_new_pc(code, pos));
}

bool is_op(qel_obj *o, int which) { return o == qel_static_ops[which]; }

// Pushing and cutting scopes leaves the scope version alone: name caches check the top scope
// they are used with themselves (find_name, site_name), so only added keys, changed supers and
// collections make them stale.
qel_rc scope_push(qel_obj *s)
{
    if (V.S->len >= QEL_MAX_CALLS)
        return qel_fail("function calls nested too deeply");
    return push(V.S, s);
}
void scope_cut(u32 len) { cut(V.S, len); }

// Marks a struct as handed out beyond the evaluator's steps (see QEL_F_SEEN).
void seen(qel_obj *o)
{
    if (o && o->tcode == QEL_T_STRUCT && !(o->flags & QEL_F_STATIC))
        o->flags |= QEL_F_SEEN;
}

void remember(i32 line, qel_obj *file)
{
    V.line = line;
    if (file != V.file) {
        qel_ref(file);
        qel_unref(V.file);
        V.file = file;
    }
}

// ---- names

// The slot holding name s in the scope chain, through the name cache: the cache is trusted only
// when it names the top scope itself (searched first, so a hit there is the answer whatever lies
// below) and the cached slot still holds s.  Null with the message when undefined.
qel_slot *find_name_slow(qel_string *s, qel_struct **found);

inline qel_slot *find_name(qel_string *s, qel_struct **found)
{
    qel_struct *t = (qel_struct *)top(V.S);
    if (s->cache_struct == t && s->cache_slot < t->nslots && t->slots[s->cache_slot].key == s) {
        *found = t;
        return &t->slots[s->cache_slot];
    }
    return find_name_slow(s, found);
}

// The look-up through the scope chain when the cache does not hold the name.
qel_slot *find_name_slow(qel_string *s, qel_struct **found)
{
    qel_struct *t = (qel_struct *)top(V.S);
    qel_slot *slot = qel_struct_find(t, s, found);
    if (!slot->key)
        return qel_fail("\"%s\" undefined", s->text), nullptr;
    // The caches trust every struct passed on the way not to hold the name, and the slot where
    // it was found to stay: keys added to any of them start a new scope version.
    for (u32 hops = 0; t && hops < QEL_MAX_ELEMS; t = t->super, hops++) {
        qel_names_watch(t);
        if (t == *found)
            break;
    }
    s->cache_struct = *found;
    s->cache_slot = (u32)(slot - (*found)->slots);
    s->cache_version = qel_scope_version;
    return slot;
}

qel_rc push_name(qel_string *s)
{
    qel_struct *found;
    qel_slot *slot = find_name(s, &found);
    return slot ? spush(V.O, qel_shared(slot->value)) : qel_rc::fail;
}

// namelvalue: the struct of the scope chain holding the next item's name, and the name.
qel_rc op_namelvalue(qel_pc *pc)
{
    qel_array *code = (qel_array *)pc->code;
    if (pc->pos >= code->len || code->elems[pc->pos]->tcode != QEL_T_STRING)
        return qel_fail("lvalue required");
    qel_string *s = (qel_string *)code->elems[pc->pos++];
    qel_struct *found;
    if (!find_name(s, &found))
        return qel_rc::fail;
    if (qel_array_push(V.O, found) != qel_rc::ok)
        return qel_rc::fail;
    return qel_array_push(V.O, s);
}

// ---- lvalues

// dot (kind 3): aggregate, key -> value
qel_rc op_dot(void)
{
    qel_obj *v = qel_fetch(top(V.O, 1), top(V.O));
    if (!v)
        return qel_rc::fail;
    drop(V.O, 1);
    V.O->elems[V.O->len - 1] = v;
    qel_unref(v);
    return qel_rc::ok;
}

// dotkeep (4): aggregate, key -> aggregate, key, value; dotrkeep (5): value, aggregate, key, value
qel_rc op_dotkeep(bool rkeep)
{
    qel_obj *v = qel_fetch(top(V.O, 1), top(V.O));
    if (!v)
        return qel_rc::fail;
    if (rkeep) {
        qel_obj *agg = top(V.O, 1), *key = top(V.O);
        drop(V.O, 2);
        qel_ref(agg);
        qel_ref(key);
        bool ok = push(V.O, v) == qel_rc::ok && push(V.O, agg) == qel_rc::ok && push(V.O, key) == qel_rc::ok;
        qel_unref(agg);
        qel_unref(key);
        if (!ok) {
            qel_unref(v);
            return qel_rc::fail;
        }
    }
    return qel_push_new(V.O, v);
}

// assign (6): aggregate, key, value -> stores; mode 0 leaves value, 1 aggregate and key, 2 nothing
qel_rc op_assign(i32 mode)
{
    qel_obj *agg = top(V.O, 2), *key = top(V.O, 1), *val = top(V.O);
    if (qel_assign(agg, key, val) != qel_rc::ok)
        return qel_rc::fail;
    if (mode == 0) {
        V.O->elems[V.O->len - 3] = val;
        drop(V.O, 2);
    } else {
        drop(V.O, mode == 1 ? 1 : 3);
    }
    return qel_rc::ok;
}

// swap (15): agg1, key1, agg2, key2 -> exchanges the stored values; modes as for assign
qel_rc op_swap(i32 mode)
{
    qel_obj *a1 = top(V.O, 3), *k1 = top(V.O, 2), *a2 = top(V.O, 1), *k2 = top(V.O);
    qel_obj *v1 = qel_fetch(a1, k1);
    qel_obj *v2 = v1 ? qel_fetch(a2, k2) : nullptr;
    qel_rc rc = v2 && qel_assign(a1, k1, v2) == qel_rc::ok && qel_assign(a2, k2, v1) == qel_rc::ok ? qel_rc::ok
                                                                                                   : qel_rc::fail;
    if (rc == qel_rc::ok) {
        if (mode == 0) {
            drop(V.O, 4);
            rc = push(V.O, v2);
        } else {
            drop(V.O, mode == 1 ? 2 : 4);
        }
    }
    qel_unref(v1);
    qel_unref(v2);
    return rc;
}

// ---- calls

// A builtin gets its arguments in order; its result (or NULL) replaces them and the function.
qel_rc call_builtin(qel_func *f, i32 argc)
{
    qel_obj *local[16], **args = local;
    if (argc > 16 && !(args = (qel_obj **)qel_alloc((size_t)argc * sizeof(qel_obj *))))
        return qel_rc::fail;
    for (i32 i = 0; i < argc; i++)
        args[i] = top(V.O, 1 + (u32)i);
    qel_obj *saved = V.result;
    V.result = nullptr;
    qel_rc rc = f->fn(args, argc, f);
    qel_obj *r = V.result;
    V.result = saved;
    if (args != local)
        qel_free(args);
    if (rc != qel_rc::ok) {
        qel_unref(r);
        return qel_rc::fail;
    }
    drop(V.O, (u32)argc + 1);
    return r ? qel_push_new(V.O, r) : qel_array_push(V.O, qel_null);
}

// The struct whose keys t holds now (its keys_of while the scope version has not moved), or null.
inline const qel_struct *keys_now(const qel_struct *t)
{
    return t->keys_version == qel_scope_version ? t->keys_of : nullptr;
}

// The slot of key in struct t itself, or null (supers are not searched).  A small table is
// scanned, which costs less than finding the key's home slot.
inline __attribute__((always_inline)) qel_slot *own_slot(qel_struct *t, const qel_obj *key)
{
    u32 n = t->nslots;
    if (n <= 16) {
        for (u32 i = 0; i < n; i++)
            if (t->slots[i].key == key)
                return &t->slots[i];
        return nullptr;
    }
    u32 i = qel_slot_home(key, n);
    while (t->slots[i].key) {
        if (t->slots[i].key == key)
            return &t->slots[i];
        i = i ? i - 1 : n - 1;
    }
    return nullptr;
}

// A script function: a copy of its autos gets the arguments (extra ones go to "vargs" when the
// autos hold it) and becomes the top scope; a mark frames the call on the execution stack.
qel_rc call_script(qel_func *f, i32 argc)
{
    qel_array *params = qel_as_array(f->params);
    u32 np = params ? params->len : 0;
    qel_obj *scope = qel_scope_reuse(f->autos);
    if (scope && (u32)argc <= np && V.S->len < QEL_MAX_CALLS && V.S->len < V.S->cap &&
        V.E->len + 2 <= V.E->cap) {
        // The common call: a kept scope that holds every parameter, and room on the stacks.
        // Nothing allocates until the scope is on the scope stack and the arguments are in it.
        qel_struct *st = (qel_struct *)scope;
        u32 i = 0;
        for (; i < (u32)argc; i++) {
            qel_slot *slot = own_slot(st, params->elems[i]);
            if (!slot)
                break;
            slot->value = top(V.O, 1 + i);
        }
        if (i == (u32)argc) {
            scope->nrefs = 0;  // held by the scope stack from here
            V.S->elems[V.S->len++] = scope;
            drop(V.O, (u32)argc + 1);
            V.E->elems[V.E->len++] = qel_markobj;
            return push_pc(f->code, 0);
        }
    }
    if (!scope)
        scope = qel_copy(f->autos);
    if (!scope)
        return qel_rc::fail;
    qel_rc rc = push(V.O, scope);  // kept on the operand stack while it is filled
    qel_unref(scope);
    for (u32 i = 0; rc == qel_rc::ok && i < np && i < (u32)argc; i++) {
        // The copy holds every parameter (the autos do): the value goes straight into its slot.
        qel_slot *slot = qel_as_struct(scope) ? own_slot((qel_struct *)scope, params->elems[i]) : nullptr;
        if (slot)
            slot->value = top(V.O, 2 + i);
        else
            rc = qel_assign(scope, params->elems[i], top(V.O, 2 + i));
    }
    // Only a call with more arguments than parameters looks for "vargs" (a name look-up by
    // text on every call would cost as much as the call itself).
    qel_obj *vargs = (u32)argc > np ? qel_cname_noref("vargs") : nullptr;
    qel_struct *found;
    if (rc == qel_rc::ok && vargs &&
        qel_struct_lookup((qel_struct *)scope, vargs, &found)->key && found == (qel_struct *)scope) {
        qel_obj *extra = qel_new_array();
        rc = qel_push_new(V.O, extra);  // above the scope while it is filled
        bool pushed = rc == qel_rc::ok;
        for (u32 i = np; rc == qel_rc::ok && i < (u32)argc; i++)
            rc = qel_array_push((qel_array *)extra, top(V.O, 3 + i));
        if (rc == qel_rc::ok)
            rc = qel_assign(scope, vargs, extra);
        if (pushed)
            drop(V.O, 1);
    }
    if (rc == qel_rc::ok)
        rc = scope_push(scope);
    if (rc != qel_rc::ok)
        return qel_rc::fail;
    drop(V.O, (u32)argc + 2);
    if (push(V.E, qel_markobj) != qel_rc::ok)
        return qel_rc::fail;
    return push_pc(f->code, 0);
}

// The slots a call site last bound its arguments to in the called function's scope (the
// parameters' slots in its autos), for calls of up to CALL_HINTS arguments: a hint, checked
// against the parameter names on every use.
constexpr u32 CALL_HINTS = 4;

// call_kept's filling of kept scope s (nslots as the autos a) as a fresh copy of a with the
// arguments bound, when the call site's hints do not do: false when s has other keys or lacks a
// parameter.  Out of the step loop, which the longer form would only crowd.  Argument i + 1 is
// args[-1 - i].
__attribute__((noinline)) bool call_fill(qel_struct *s, const qel_struct *a, qel_obj *const *pnames, u32 argc,
                                         qel_obj *const *args, u16 *hint, bool same)
{
    const u32 n = a->nslots;
    const qel_slot *from = a->slots;
    qel_slot *to = s->slots;
    if (same) {  // the same keys: only the values are set
        for (u32 i = 0; i < n; i++)
            to[i].value = from[i].key ? qel_shared(from[i].value) : from[i].value;
    } else {
        for (u32 i = 0; i < n; i++) {
            qel_obj *key = from[i].key;
            if (to[i].key != key)
                return false;
            to[i].value = key ? qel_shared(from[i].value) : from[i].value;
        }
    }
    for (u32 i = 0; i < argc; i++) {
        qel_slot *slot = own_slot(s, pnames[i]);
        if (!slot)
            return false;
        slot->value = args[-1 - (i32)i];
        if (i < CALL_HINTS)
            hint[i] = (u16)(slot - to < 0xFFFF ? slot - to : 0xFFFF);
    }
    s->count = a->count;
    s->super = a->super;
    s->keys_of = a;
    s->keys_version = qel_scope_version;
    qel_names_watch(s);
    qel_names_watch((qel_struct *)a);
    return true;
}

// The common call of a script function in one piece, as call_script does it through the kept
// scopes and pcs: the most recently kept scope has the autos' slots and keys, every argument has
// a parameter, a kept pc is at hand and the stacks have room.  Nothing allocates, so nothing can
// fail once it starts.  False when any of that does not hold (the kept scope may then have taken
// the autos' values, which a kept scope's next use sets again anyway).  hint: the call site's
// parameter slots (see CALL_HINTS), set again here when they do not fit.  Argument i + 1 is
// args[-1 - i]; the top `pops` items of the operand stack go (the arguments and the function
// when they are there).  The callee's pc is left on top of the execution stack and answered,
// its scope on top of the scope stack and in *scope; null when the call is not made here.
inline qel_pc *call_kept(qel_func *f, u32 argc, u16 *hint, qel_obj *const *args, u32 pops, qel_struct **scope)
{
    qel_obj *ao = f->autos, *po = f->params;
    u32 k = qel_spare_scope_count;
    if (!k || !qel_spare_pc_count || !ao || ao->tcode != QEL_T_STRUCT || !po || po->tcode != QEL_T_ARRAY)
        return nullptr;
    qel_array *params = (qel_array *)po;
    if (argc > params->len || V.S->len >= QEL_MAX_CALLS || V.S->len >= V.S->cap || V.E->len + 2 > V.E->cap)
        return nullptr;
    const qel_struct *a = (const qel_struct *)ao;
    qel_struct *s = qel_spare_scopes[k - 1];
    const u32 n = a->nslots;
    if (s->nslots != n)
        return nullptr;
    qel_obj *const *pnames = params->elems;
    bool same = s->keys_of == a && keys_now(s) == a;
    bool bound = false;
    if (same && a->count == argc && argc <= CALL_HINTS) {
        // The kept scope has the autos' keys, count and super (a change of any of them starts a
        // new scope version), and every key takes an argument: the argument values are all that
        // differ from a fresh copy.  Slots without a key kept the autos' values since the last
        // copy (giving one a value adds a key).  The hinted slots hold the parameters' names; as
        // a struct's keys are unique, distinct slots mean distinct names, so that each key gets
        // exactly one argument.
        qel_slot *to = s->slots;
        if (argc == 1) {  // the commonest call: one argument, one hint, no other to differ from
            u32 h = hint[0];
            if ((bound = h < n && to[h].key == pnames[0]))
                to[h].value = args[-1];
        } else {
            u32 i = 0;
            for (; i < argc; i++) {
                u32 h = hint[i];
                if (h >= n || to[h].key != pnames[i])
                    break;
                for (u32 j = 0; j < i; j++)
                    if (hint[j] == h)
                        h = n;
                if (h == n)
                    break;
            }
            if ((bound = i == argc))
                for (i = 0; i < argc; i++)
                    to[hint[i]].value = args[-1 - (i32)i];
        }
    }
    if (!bound && !call_fill(s, a, pnames, argc, args, hint, same))
        return nullptr;
    qel_spare_scope_count = k - 1;
    qel_renew_object(s);
    s->nrefs = 0;  // held by the scope stack from here
    V.S->elems[V.S->len++] = s;
    V.O->len -= pops;
    qel_pc *p = (qel_pc *)qel_spare_pcs[--qel_spare_pc_count];
    qel_renew_object(p);
    p->code = f->code;
    p->pos = 0;
    V.E->elems[V.E->len++] = qel_markobj;
    V.E->elems[V.E->len++] = p;
    *scope = s;
    return p;
}

// call (1): argument n ... argument 1, function -> result
qel_rc op_call(i32 argc)
{
    qel_func *f = qel_as_func(top(V.O));
    if (!f) {
        char b[32];
        return qel_fail("attempt to call %s", qel_objname(b, top(V.O)));
    }
    return (f->flags & QEL_F_TYPE) ? call_builtin(f, argc) : call_script(f, argc);
}

// return: everything down to the function's mark goes, and its scope.
qel_rc op_return(qel_op *)
{
    for (u32 i = V.E->len; i-- > 0;) {
        qel_obj *o = V.E->elems[i];
        if (o == qel_markobj) {
            for (u32 k = i + 1; k < V.E->len; k++)
                if (V.E->elems[k]->tcode == QEL_T_PC)
                    qel_pc_release(V.E->elems[k]);
            cut(V.E, i);
            // The call's scope goes back for reuse unless something else may still hold it.
            if (V.S->len > 1)
                qel_scope_release(top(V.S));
            scope_cut(V.S->len - 1);
            return qel_rc::ok;
        }
        if (o->tcode == QEL_T_CATCH && !((qel_catch *)o)->handler)
            break;
    }
    return qel_fail("return not in function");
}

// return from a function whose body runs straight from its mark (no loop, switch or nested
// body above it): the common case of op_return without its search.  Done, it answers the tops of
// the execution and scope stacks in *next and *scope, with which the step loop goes on.
inline qel_rc return_plain(qel_obj **next, qel_struct **scope)
{
    qel_obj **e = V.E->elems;
    u32 n = V.E->len;
    if (n < 3 || e[n - 2] != qel_markobj || e[n - 1]->tcode != QEL_T_PC || V.S->len < 2) {
        if (op_return(nullptr) != qel_rc::ok)
            return qel_rc::fail;
        *next = top(V.E);
        *scope = (qel_struct *)top(V.S);
        return qel_rc::ok;
    }
    qel_pc_release(e[n - 1]);
    V.E->len = n - 2;
    *next = e[n - 3];
    qel_obj **s = V.S->elems + --V.S->len;
    qel_scope_release(s[0]);
    *scope = (qel_struct *)s[-1];
    return qel_rc::ok;
}

// ---- loops and jumps

bool frame_edge(qel_obj *o)
{
    return o == qel_markobj || (o->tcode == QEL_T_CATCH && !((qel_catch *)o)->handler);
}

// break: out of the innermost loop or switch (a looper or switcher goes with the item below it).
qel_rc do_break(void)
{
    for (u32 i = V.E->len; i-- > 0;) {
        qel_obj *o = V.E->elems[i];
        if ((is_op(o, QO_LOOPER) || is_op(o, QO_SWITCHER)) && i > 0) {
            cut(V.E, i - 1);
            return qel_rc::ok;
        }
        if (o->tcode == QEL_T_FORALL) {
            cut(V.E, i);
            return qel_rc::ok;
        }
        if (frame_edge(o))
            break;
    }
    return qel_fail("break not within loop or switch");
}

// continue: cut the execution stack just above the innermost looper or forall.
qel_rc op_continue(qel_op *)
{
    for (u32 i = V.E->len; i-- > 0;) {
        qel_obj *o = V.E->elems[i];
        if (is_op(o, QO_LOOPER) || o->tcode == QEL_T_FORALL) {
            cut(V.E, i + 1);
            return qel_rc::ok;
        }
        if (frame_edge(o))
            break;
    }
    return qel_fail("continue not within loop");
}

// loop / for: array -> the array stays under a looper; a pc runs it from start.
qel_rc start_loop(i32 start)
{
    qel_obj *body = top(V.O);
    if (!qel_as_array(body))
        return qel_fail("internal error: loop body is not code");
    if (push(V.E, body) != qel_rc::ok || push(V.E, qel_static_ops[QO_LOOPER]) != qel_rc::ok)
        return qel_rc::fail;
    drop(V.O, 1);
    return push_pc(body, (u32)start);
}
qel_rc op_for(qel_op *op) { return start_loop(op->operand); }

qel_rc op_if(qel_op *)
{
    qel_obj *arr = top(V.O);
    bool run = qel_truth(top(V.O, 1));
    if (run && push_pc(arr, 0) != qel_rc::ok)
        return qel_rc::fail;
    drop(V.O, 2);
    return qel_rc::ok;
}

qel_rc op_ifelse(qel_op *)
{
    qel_obj *arr = qel_truth(top(V.O, 2)) ? top(V.O, 1) : top(V.O);
    if (push_pc(arr, 0) != qel_rc::ok)
        return qel_rc::fail;
    drop(V.O, 3);
    return qel_rc::ok;
}

// andand (operand 1) / oror (0): left, right-array -> 0 or 1 at once, or the right's value.
qel_rc op_logic(qel_op *op)
{
    bool left = qel_truth(top(V.O, 1));
    qel_obj *arr = top(V.O);
    if (left != (op->operand != 0)) {
        drop(V.O, 2);
        return spush(V.O, left ? qel_one : qel_zero);
    }
    if (push_pc(arr, 0) != qel_rc::ok)
        return qel_rc::fail;
    drop(V.O, 2);
    return qel_rc::ok;
}

// onerror: try-array, onerror-array -> a catch with the handler, then the try-array runs.
qel_rc op_onerror(qel_op *)
{
    qel_obj *body = top(V.O, 1), *handler = top(V.O);
    qel_ref(body);
    qel_ref(handler);
    drop(V.O, 2);
    qel_rc rc = push(V.E, qel_new_catch(handler, V.O->len, V.S->len));
    if (rc == qel_rc::ok)
        rc = push_pc(body, 0);
    qel_unref(body);
    qel_unref(handler);
    return rc;
}

// switch: value, body, table -> jumps into the body at the case's position (or default's).
qel_rc op_switch(qel_op *)
{
    qel_struct *table = qel_as_struct(top(V.O));
    qel_obj *body = top(V.O, 1), *value = top(V.O, 2);
    if (!table)
        return qel_fail("internal error: switch table");
    qel_struct *found;
    qel_slot *slot = qel_struct_lookup(table, value, &found);
    if (!slot->key)
        slot = qel_struct_lookup(table, qel_markobj, &found);
    qel_int *at = slot->key ? qel_as_int(slot->value) : nullptr;
    if (at) {
        if (push(V.E, qel_null) != qel_rc::ok || push(V.E, qel_static_ops[QO_SWITCHER]) != qel_rc::ok ||
            push_pc(body, (u32)at->value) != qel_rc::ok)
            return qel_rc::fail;
    }
    drop(V.O, 3);
    return qel_rc::ok;
}

// forall: value lvalue, key lvalue, container, body -> the loop state on the execution stack.
qel_rc op_forall(qel_op *)
{
    qel_obj *body = top(V.O), *c = top(V.O, 1);
    qel_obj *ka = top(V.O, 3), *kk = top(V.O, 2), *va = top(V.O, 5), *vk = top(V.O, 4);
    if (c != qel_null) {
        u8 t = c->tcode;
        if (t != QEL_T_STRING && t != QEL_T_ARRAY && t != QEL_T_STRUCT && t != QEL_T_SET) {
            char b[32];
            return qel_fail("attempt to forall over %s", qel_objname(b, c));
        }
        qel_obj *f = qel_new_forall(c, body, va == qel_null ? nullptr : va, va == qel_null ? nullptr : vk,
                                    ka == qel_null ? nullptr : ka, ka == qel_null ? nullptr : kk);
        if (push(V.E, f) != qel_rc::ok)
            return qel_rc::fail;
    }
    drop(V.O, 6);
    return qel_rc::ok;
}

qel_rc set_lvalue(qel_obj *agg, qel_obj *key, qel_obj *value)
{
    if (!agg)
        return qel_rc::ok;
    return qel_assign(agg, key, value);
}

// Next pass of a forall: sets the variables and runs the body; past the end the state goes.
qel_rc forall_step(qel_forall *f)
{
    qel_obj *value = nullptr, *key = nullptr;
    u32 pos = (u32)(f->index + 1);
    bool more = false;
    if (qel_string *s = qel_as_string(f->container)) {
        if ((more = pos < s->len)) {
            value = qel_new_string(s->text + pos, 1);
            key = qel_new_int((i32)pos);
        }
    } else if (qel_array *a = qel_as_array(f->container)) {
        if ((more = pos < a->len)) {
            value = qel_ref(a->elems[pos]);
            key = qel_new_int((i32)pos);
        }
    } else if (qel_struct *st = qel_as_struct(f->container)) {
        qel_obj *k, *v;
        if ((more = qel_struct_next(st, &pos, &k, &v) != 0)) {
            value = qel_ref(v);
            key = qel_ref(k);
            pos--;
        }
    } else if (qel_set *se = qel_as_set(f->container)) {
        qel_obj *m;
        if ((more = qel_set_next(se, &pos, &m) != 0)) {
            value = qel_ref(f->key_agg ? qel_one : m);
            key = qel_ref(m);
            pos--;
        }
    }
    if (!more) {
        drop(V.E, 1);
        return qel_rc::ok;
    }
    f->index = (i32)pos;
    qel_rc rc = value && key ? qel_rc::ok : qel_rc::fail;
    if (rc == qel_rc::ok)
        rc = set_lvalue(f->value_agg, f->value_key, value);
    if (rc == qel_rc::ok)
        rc = set_lvalue(f->key_agg, f->key_key, key);
    qel_unref(value);
    qel_unref(key);
    return rc == qel_rc::ok ? push_pc(f->body, 0) : rc;
}

// ---- small operators

qel_rc op_pop(qel_op *)
{
    drop(V.O, 1);
    return qel_rc::ok;
}

qel_rc op_mkptr(qel_op *)
{
    seen(top(V.O, 1));  // a pointer into a scope outlives the call
    qel_obj *p = qel_new_ptr(top(V.O, 1), top(V.O));
    if (!p)
        return qel_rc::fail;
    drop(V.O, 2);
    return qel_push_new(V.O, p);
}

qel_ptr *need_ptr(void)
{
    qel_ptr *p = qel_as_ptr(top(V.O));
    if (!p) {
        char b[32];
        qel_fail("pointer required, but %s given", qel_objname(b, top(V.O)));
    }
    return p;
}

qel_rc op_ptrlvalue(qel_op *)
{
    qel_ptr *p = need_ptr();
    if (!p)
        return qel_rc::fail;
    V.O->elems[V.O->len - 1] = p->agg;
    return push(V.O, p->key);
}

qel_rc op_ptrfetch(qel_op *)
{
    qel_ptr *p = need_ptr();
    if (!p)
        return qel_rc::fail;
    qel_obj *v = qel_fetch(p->agg, p->key);
    if (!v)
        return qel_rc::fail;
    drop(V.O, 1);
    return qel_push_new(V.O, v);
}

// tmplvalue: value -> a one-element array holding it, and 0: the lvalue of a temporary.
qel_rc op_tmplvalue(qel_op *)
{
    qel_obj *a = qel_new_array();
    if (!a || qel_array_push((qel_array *)a, top(V.O)) != qel_rc::ok) {
        qel_unref(a);
        return qel_rc::fail;
    }
    drop(V.O, 1);
    if (qel_push_new(V.O, a) != qel_rc::ok)
        return qel_rc::fail;
    return qel_array_push(V.O, qel_zero);
}

qel_rc op_unary(qel_op *op)
{
    qel_obj *r = qel_unary(top(V.O), op->operand);
    if (!r)
        return qel_rc::fail;
    drop(V.O, 1);
    return qel_push_new(V.O, r);
}

// The result takes the first operand's place: the stack shrinks, so the store cannot fail, and
// the result's reference can go at once (the stack keeps it alive).
qel_rc op_binary(i32 sub)
{
    qel_obj *r = qel_binary(top(V.O, 1), top(V.O), sub);
    if (!r)
        return qel_rc::fail;
    drop(V.O, 1);
    V.O->elems[V.O->len - 1] = r;
    qel_unref(r);
    return qel_rc::ok;
}

qel_rc op_atomic(void)
{
    qel_obj *a = qel_atom(top(V.O), 0);  // carries a new reference
    if (!a)
        return qel_rc::fail;
    V.O->elems[V.O->len - 1] = a;
    qel_unref(a);
    return qel_rc::ok;
}

qel_rc op_none(qel_op *) { return qel_rc::ok; }

// Executes one code operator; the pc it came from is on top of the execution stack.
qel_rc exec_op(qel_op *op, qel_pc *pc)
{
    switch (op->kind) {
    case QEL_KIND_FN:         // native operator: its function does the work
        return op->fn(op);
    case QEL_KIND_CALL:       // args..., fn -> result
        return op_call(op->operand);
    case QEL_KIND_NAMELV:     // (next item: name) -> struct, name
        return op_namelvalue(pc);
    case QEL_KIND_DOT:        // agg, key -> value
        return op_dot();
    case QEL_KIND_DOTKEEP:    // agg, key -> agg, key, value
        return op_dotkeep(false);
    case QEL_KIND_DOTRKEEP:   // agg, key -> value, agg, key, value
        return op_dotkeep(true);
    case QEL_KIND_ASSIGN:     // agg, key, value -> by mode
        return op_assign(op->operand);
    case QEL_KIND_NOP:
        return qel_rc::ok;
    case QEL_KIND_LOOP:       // array -> runs it repeatedly
        return start_loop(0);
    case QEL_KIND_IFNOTBREAK: { // value -> break when false
        bool t = qel_truth(top(V.O));
        drop(V.O, 1);
        return t ? qel_rc::ok : do_break();
    }
    case QEL_KIND_BREAK:
        return do_break();
    case QEL_KIND_QUOTE: {    // (next item) -> pushed as a value
        qel_array *code = (qel_array *)pc->code;
        if (pc->pos >= code->len)
            return qel_fail("internal error: quote at end of code");
        return spush(V.O, code->elems[pc->pos++]);
    }
    case QEL_KIND_BINOP:      // a, b -> a op b
        return op_binary(op->operand);
    case QEL_KIND_ATOMIC:     // value -> its atom
        return op_atomic();
    case QEL_KIND_SWAP:       // agg1, key1, agg2, key2 -> exchanged
        return op_swap(op->operand);
    default:
        return qel_fail("internal error: unknown operator kind %d", (int)op->kind);
    }
}

// A code item taken from a pc: operators run, names are looked up, markers noted, values pushed.
qel_rc exec_item(qel_obj *item, qel_pc *pc)
{
    switch (item->tcode) {
    case QEL_T_OP:
        return exec_op((qel_op *)item, pc);
    case QEL_T_STRING:
        return push_name((qel_string *)item);
    case QEL_T_SRC:
        remember(((qel_src *)item)->line, ((qel_src *)item)->file);
        return qel_rc::ok;
    default:
        return spush(V.O, item);
    }
}

// The next statement of a parse object, run above it; at the end of the text it goes.
qel_rc parse_step(qel_parse *p)
{
    qel_obj *code;
    int done;
    if (qel_parse_step_code(p, &code, &done) != qel_rc::ok)
        return qel_rc::fail;
    if (done) {
        drop(V.E, 1);
        return qel_rc::ok;
    }
    qel_rc rc = push_pc(code, 0);
    qel_unref(code);
    if (rc == qel_rc::ok)
        ((qel_pc *)top(V.E))->once = 1;
    return rc;
}

// Acts on the top of the execution stack when it is not a pc with items left.
// Answers 1 when the evaluation's frame was reached (its result in *result).
int exec_top(u32 frame, qel_obj **result, qel_rc *rc)
{
    qel_obj *t = top(V.E);
    *rc = qel_rc::ok;
    switch (t->tcode) {
    case QEL_T_PC:  // finished: a loop body starts again, anything else returns
        if (V.E->len >= 2 && is_op(top(V.E, 1), QO_LOOPER)) {
            ((qel_pc *)t)->pos = 0;
        } else {
            drop(V.E, 1);
            qel_pc_release(t);
        }
        return 0;
    case QEL_T_SRC:
        remember(((qel_src *)t)->line, ((qel_src *)t)->file);
        drop(V.E, 1);
        return 0;
    case QEL_T_PARSE:
        *rc = parse_step((qel_parse *)t);
        return 0;
    case QEL_T_OP:
        if (is_op(t, QO_LOOPER)) {
            *rc = push_pc(top(V.E, 1), 0);
        } else if (is_op(t, QO_SWITCHER)) {
            drop(V.E, 2);
        } else {
            drop(V.E, 1);
            qel_op *op = (qel_op *)t;
            *rc = op->kind == QEL_KIND_FN ? op->fn(op) : qel_fail("internal error: operator out of code");
        }
        return 0;
    case QEL_T_STRING:
        drop(V.E, 1);
        *rc = push_name((qel_string *)t);
        return 0;
    case QEL_T_CATCH: {  // a try body or the whole evaluation completed
        qel_catch *c = (qel_catch *)t;
        qel_obj *r = V.O->len > c->operand_depth ? top(V.O) : qel_null;
        bool own = V.E->len - 1 == frame;
        if (own)
            *result = qel_ref(r);
        cut(V.E, V.E->len - 1);
        cut(V.O, c->operand_depth);
        scope_cut(c->scope_depth);
        return own ? 1 : 0;
    }
    case QEL_T_FORALL:
        *rc = forall_step((qel_forall *)t);
        return 0;
    default:
        if (t == qel_markobj) {  // a function body ran out without return
            drop(V.E, 1);
            scope_cut(V.S->len - 1);
            *rc = qel_array_push(V.O, qel_null);
            return 0;
        }
        drop(V.E, 1);
        *rc = push(V.O, t);
        return 0;
    }
}

// Every 20 steps: the abort flag and the step budget.
qel_rc poll(void)
{
    if (rip_aborted()) {
        V.ending = END_ABORT;
        return qel_fail("aborted");
    }
    if (V.budget_on) {
        if (V.budget <= 20) {
            V.ending = END_ABORT;
            return qel_fail("aborted");
        }
        V.budget -= 20;
    }
    return qel_rc::ok;
}

// The polls due after *tick steps (20 or more): one for every 20, as long as they pass.
__attribute__((noinline)) qel_rc poll_due(u32 *tick)
{
    qel_rc rc = qel_rc::ok;
    while (*tick >= 20 && rc == qel_rc::ok) {
        *tick -= 20;
        rc = poll();
    }
    return rc;
}

// After a failed step: a try catch above the frame takes the error (answers true), otherwise the
// stacks go back to the frame's depths.
bool handle_error(u32 frame)
{
    if (!qel_message)
        qel_fail("error");
    u32 i = V.E->len;
    if (V.ending == END_NONE) {
        while (i-- > frame + 1)
            if (V.E->elems[i]->tcode == QEL_T_CATCH && ((qel_catch *)V.E->elems[i])->handler)
                break;
    } else {
        i = frame;
    }
    if (i <= frame) {
        qel_catch *c = (qel_catch *)V.E->elems[frame];
        cut(V.E, frame);
        cut(V.O, c->operand_depth);
        scope_cut(c->scope_depth);
        if (V.ending == END_NONE || V.ending == END_ABORT)
            qel_error_where(V.line, V.file ? ((qel_string *)V.file)->text : nullptr);
        return false;
    }
    qel_catch *c = (qel_catch *)V.E->elems[i];
    qel_obj *handler = c->handler;
    cut(V.O, c->operand_depth);
    scope_cut(c->scope_depth);
    if (push(V.O, handler) != qel_rc::ok)  // keeps the handler while the catch goes
        return false;
    cut(V.E, i);
    qel_rc rc = mkvar(top(V.S), "error", 's', qel_message);
    if (rc == qel_rc::ok) {  // a failed definition keeps its own message for the next catch
        err_clear();
        qel_clear_message();
        rc = push_pc(handler, 0);
    }
    drop(V.O, 1);
    return rc == qel_rc::ok || handle_error(frame);
}

// The step loop's small helpers (own_slot, site_name, fold_consts) are always inlined: a call for
// each would cost about as much as the step itself, and the compiler stops inlining them into the
// large loop as soon as it grows.

// ---- decoded code
//
// A code array that runs is decoded once into one instruction per item (same positions, so pcs,
// loops, switches and breaks keep counting items).  The common items then run in a tight loop
// over the pc (run_pc) with their operands on the operand stack as before; anything that may
// change the execution stack goes through exec_item and ends the loop.  Each instruction keeps
// its item and is used only while the array still holds that item there.
//
// A few common runs of items are also decoded as one instruction at the run's first position
// (the later positions keep their own instructions, for jumps into the run and for the fall-back):
// a name or a value followed by int constants and their operators, computed without making the
// ints between; a name's lvalue with its value for a compound assignment; "x++", "x--", "x op=
// constant" and "x op= name with constants" for effect; a named function called with one
// argument, bound without passing the argument or the function through the operand stack.  When
// such a run meets anything but ints (or an error, or a result that is not an int, or a call the
// common path cannot make) only its first item runs, and the others follow one by one, so
// results and messages are those of the single items.

enum : u8 {
    X_ITEM,        // anything else: exec_item
    X_PUSH,        // a value pushed as it is
    X_NAME,        // a name's value
    X_SRC,         // a source position
    X_NAMELV,      // namelvalue; its name is the next item
    X_QUOTE,       // the next item pushed as a value
    X_BINOP,       // a, b -> a op b
    X_DOT,         // agg, key -> value
    X_DOTKEEP,     // agg, key -> agg, key, value
    X_ASSIGN,      // agg, key, value -> by mode
    X_IFNOTBREAK,  // value -> break when false
    X_POP,         // value ->
    X_IF,          // value, array -> runs the array when true
    X_PUSH_IF,     // value; array; if: the array runs at once when the value is true
    X_CALL,        // arguments, function -> result
    X_RETURN,      // return
    X_PUSH_IF_RETURN, // value; array "return value"; if: returns at once when the value is true
    // runs of items (see above)
    X_NAME_K,      // name, then `chain` pairs of int constant and operator
    X_K,           // (value on the stack) then `chain` pairs of int constant and operator
    X_NAMELV_KEEP, // namelvalue name, dotkeep
    X_STEP,        // namelvalue name, dotkeep, int constant, operator, assign for effect
    X_UPDATE,      // namelvalue name, dotkeep, a name with int constants, operator, assign for effect
    X_STORE,       // name, an int key (see store_key), a name or value, assign for effect
    X_CALL_NAME,   // one argument (a name, a name with int constants or a value), a name, call(1)
    X_END,         // after the last item: the body has ended
};

}  // namespace

// Where a name was last found: in the top scope at slot (found null), or at slot of found (whose
// address is sp), reached from the top scope's super `from`, while the scope version was
// `version`; top_serial is the serial of a top scope known not to hold the name at that version,
// ok_keys a struct with the same keys as such a scope (its keys_of), so that another copy of the
// same autos is known not to hold it either.  A struct's slot table moves only when a key is
// added or taken out, which changes the version.  A struct keeps its super while it keeps its
// serial and the version holds: a new super starts a new version, or comes with a new serial
// (a kept call scope taken for another function), so the serial and the version alone tell that
// the top scope hangs from `from` still.
struct qel_xins {
    u8 op;
    u8 plain;        // X_BINOP, X_K (first pair), X_STEP: the plain operator; X_NAME_K: the test after it
    u8 chain;        // X_NAME_K, X_K: constant-operator pairs folded in
    u8 skip;         // items the instruction covers
    i32 arg;         // operator operand; X_K: the int constant
    qel_obj *item;
    qel_string *name;
    qel_struct *from, *found;
    u64 top_serial;
    const qel_struct *ok_keys;  // a struct whose keys (as of `version`) do not include the name
    qel_slot *sp;
    // A loop pass's own check (see site_at): the slot (sp) and its struct found while the pass
    // generation was `gen`.
    u64 gen;
    qel_struct *gfound;
    union {
        struct {
            u32 slot, version;
        };
        u16 hint[CALL_HINTS];  // X_CALL: the parameter slots of its last call (see call_kept)
    };
};
static_assert(sizeof(qel_xins) == 88, "the call hints take no room of their own");

// A replaced form stays (in `older`) until its array goes: an evaluation further out may still
// be running it when a nested one finds the array changed.
struct qel_xcode {
    qel_obj **elems;  // the element vector and length it was decoded from
    u32 len;
    u32 pass_version;  // the scope version pass_gen was made at
    u64 pass_gen;      // the loop pass generation of the step loop running it (see site_at), or 0
    qel_xcode *older;
    qel_xins ins[1];  // len instructions and an X_END
};

void qel_xcode_free(qel_array *a)
{
    for (qel_xcode *x = a->xcode, *next; x; x = next) {
        next = x->older;
        lib_free(x);
    }
    a->xcode = nullptr;
}

void qel_xcode_stale(qel_array *a)
{
    if (a->xcode)
        a->xcode->elems = nullptr;
}

namespace {

void decode_item(qel_xins *in, qel_obj *item, qel_obj *next)
{
    *in = qel_xins{};
    in->item = item;
    in->op = X_ITEM;
    in->skip = 1;
    switch (item->tcode) {
    case QEL_T_STRING:
        in->op = X_NAME;
        in->name = (qel_string *)item;
        return;
    case QEL_T_SRC:
        in->op = X_SRC;
        return;
    case QEL_T_OP:
        break;
    case QEL_T_PC: case QEL_T_PARSE: case QEL_T_CATCH: case QEL_T_FORALL:
        return;  // exec_item pushes these too, but they are rare in code
    default:
        in->op = X_PUSH;
        return;
    }
    qel_op *op = (qel_op *)item;
    in->arg = op->operand;
    switch (op->kind) {
    case QEL_KIND_NAMELV:
        if (next && next->tcode == QEL_T_STRING) {
            in->op = X_NAMELV;
            in->name = (qel_string *)next;
        }
        return;
    case QEL_KIND_QUOTE:
        if (next)
            in->op = X_QUOTE;
        return;
    case QEL_KIND_BINOP:
        in->op = X_BINOP;
        in->plain = (u8)qel_op_plain(op->operand);
        return;
    case QEL_KIND_DOT: in->op = X_DOT; return;
    case QEL_KIND_DOTKEEP: in->op = X_DOTKEEP; return;
    case QEL_KIND_ASSIGN: in->op = X_ASSIGN; return;
    case QEL_KIND_IFNOTBREAK: in->op = X_IFNOTBREAK; return;
    case QEL_KIND_CALL: in->op = X_CALL; return;
    default:
        if (item == qel_static_ops[QO_POP])
            in->op = X_POP;
        else if (item == qel_static_ops[QO_RETURN])
            in->op = X_RETURN;
        else if (item == qel_static_ops[QO_IF])
            in->op = X_IF;
        return;
    }
}

bool is_int_const(const qel_xins &in) { return in.op == X_PUSH && in.item->tcode == QEL_T_INT; }

// The test that follows an X_NAME_K run (its `plain`): an ifnotbreak, which does nothing when the
// value is true, or the two items of an if's array and the if, which do nothing when it is false,
// with or without a position marker before them (the line an "if" statement's reader reached).
// A truth value that makes the test do nothing is then neither pushed nor tested: the run goes on
// past the test's items (the marker noted), as the test would have gone on after popping it.  The
// value is the number of items the test takes.
enum : u8 { TEST_NONE, TEST_BREAK, TEST_IF, TEST_SRC_IF };

// The value item of a body that is only "[position] value return" (a name or a plain value), or
// null for any other body.
qel_obj *if_return_value(const qel_array *body)
{
    u32 n = body->len;
    if (n < 2 || n > 3 || body->elems[n - 1] != qel_static_ops[QO_RETURN])
        return nullptr;
    if (n == 3 && body->elems[0]->tcode != QEL_T_SRC)
        return nullptr;
    qel_obj *v = body->elems[n - 2];
    switch (v->tcode) {
    case QEL_T_OP: case QEL_T_SRC: case QEL_T_PC: case QEL_T_PARSE: case QEL_T_CATCH: case QEL_T_FORALL:
        return nullptr;
    default:
        return v;
    }
}

// Items of an element store's key at in (X_STORE): an int constant, a name, or a name with int
// constants; 0 for anything else.
u32 key_items(const qel_xins &in)
{
    if (in.op == X_NAME)
        return 1;
    if (in.op == X_NAME_K)
        return in.skip;
    return is_int_const(in) ? 1 : 0;
}

// Folds the runs of items that have an instruction of their own into the first one's place.
void decode_runs(qel_xcode *x)
{
    qel_xins *ins = x->ins;
    u32 n = x->len;
    // From the end, so that a pair's own X_K form is known when the run before it is looked at.
    for (u32 i = n; i-- > 0;) {
        qel_xins &in = ins[i];
        if (is_int_const(in) && i + 1 < n && ins[i + 1].op == X_BINOP) {
            // constant, operator [, constant, operator ...]: applied to the value below
            in.op = X_K;
            in.arg = ((qel_int *)in.item)->value;
            in.plain = ins[i + 1].plain;
            in.chain = 1;
            in.skip = 2;
            if (i + 2 < n && ins[i + 2].op == X_K && ins[i + 2].chain < 8) {
                in.chain = (u8)(ins[i + 2].chain + 1);
                in.skip = (u8)(2 + ins[i + 2].skip);
            }
            continue;
        }
        if (in.op == X_PUSH && i + 1 < n && ins[i + 1].op == X_IF) {
            in.op = X_PUSH_IF;
            in.skip = 2;
            // "if (test) return value;": the body's value and return run here, with no pc of
            // their own (the body is checked again before each use, see if_return_value).
            if (qel_obj *v = in.item->tcode == QEL_T_ARRAY ? if_return_value((qel_array *)in.item) : nullptr) {
                in.op = X_PUSH_IF_RETURN;
                in.name = v->tcode == QEL_T_STRING ? (qel_string *)v : nullptr;
            }
            continue;
        }
        if (in.op == X_NAME && i + 1 < n && ins[i + 1].op == X_K) {
            in.op = X_NAME_K;
            in.chain = ins[i + 1].chain;
            in.skip = (u8)(1 + ins[i + 1].skip);
            // A loop's or an if's test right after the run: a comparison's result that makes the
            // test do nothing skips it too (see TEST_*).
            u32 t = i + in.skip;
            if (t < n && ins[t].op == X_IFNOTBREAK)
                in.plain = TEST_BREAK;
            else if (t < n && (ins[t].op == X_PUSH_IF || ins[t].op == X_PUSH_IF_RETURN))
                in.plain = TEST_IF;
            else if (t + 1 < n && ins[t].op == X_SRC &&
                     (ins[t + 1].op == X_PUSH_IF || ins[t + 1].op == X_PUSH_IF_RETURN))
                in.plain = TEST_SRC_IF;
            continue;
        }
        if (in.op == X_NAME && i + 1 < n && key_items(ins[i + 1])) {
            // name key value assign(2): "a[k] = v;" with k an int constant, a name or a name with
            // constants, and v a name or a plain value
            u32 v = i + 1 + key_items(ins[i + 1]);
            if (v + 1 < n && (ins[v].op == X_NAME || ins[v].op == X_PUSH) && ins[v + 1].op == X_ASSIGN &&
                ins[v + 1].arg == 2) {
                in.op = X_STORE;
                in.skip = (u8)(v + 2 - i);
            }
            continue;
        }
        if (in.op == X_NAMELV && i + 2 < n && ins[i + 2].op == X_DOTKEEP) {
            // namelvalue name dotkeep [int-constant operator assign(2)]
            if (i + 5 < n && ins[i + 3].op == X_K && ins[i + 3].chain == 1 && ins[i + 5].op == X_ASSIGN &&
                ins[i + 5].arg == 2) {
                in.op = X_STEP;
                in.plain = ins[i + 3].plain;
                in.skip = 6;
            } else {
                in.op = X_NAMELV_KEEP;
                in.skip = 3;
                // [name (constant operator)... operator assign(2)]
                u32 m = 0;
                if (i + 3 < n)
                    m = ins[i + 3].op == X_NAME ? 1 : ins[i + 3].op == X_NAME_K ? ins[i + 3].skip : 0;
                if (m && i + 4 + m < n && ins[i + 3 + m].op == X_BINOP && ins[i + 4 + m].op == X_ASSIGN &&
                    ins[i + 4 + m].arg == 2) {
                    in.op = X_UPDATE;
                    in.plain = ins[i + 3 + m].plain;
                    in.skip = (u8)(m + 5);
                }
            }
        }
    }
    // A call of a named function with one argument, "f(x)", "f(n - 1)", "f(3)": the argument's
    // items, the name and call(1).  After the runs above, which never end in a name and a call,
    // so that none of them has its items taken.
    for (u32 i = 0; i + 2 < n; i++) {
        qel_xins &in = ins[i];
        u32 m = in.op == X_NAME || in.op == X_PUSH ? 1 : in.op == X_NAME_K ? in.skip : 0;
        if (m && i + m + 1 < n && ins[i + m].op == X_NAME && ins[i + m + 1].op == X_CALL && ins[i + m + 1].arg == 1) {
            in.op = X_CALL_NAME;
            in.skip = (u8)(m + 2);
        }
    }
}

// The decoded form of code, made or remade when the array has changed; null when no memory (the
// items then run one by one as before).
qel_xcode *xcode_make(qel_array *code)
{
    qel_xcode *x, *older = code->xcode;
    u64 bytes = sizeof(qel_xcode) + (u64)code->len * sizeof(qel_xins);
    if (bytes > UINT32_MAX || !(x = (qel_xcode *)lib_alloc((u32)bytes)))
        return nullptr;
    x->elems = code->elems;
    x->len = code->len;
    x->pass_version = 0;
    x->pass_gen = 0;
    x->older = older;
    for (u32 i = 0; i < code->len; i++)
        decode_item(&x->ins[i], code->elems[i], i + 1 < code->len ? code->elems[i + 1] : nullptr);
    decode_runs(x);
    x->ins[code->len] = qel_xins{};
    x->ins[code->len].op = X_END;
    code->xcode = x;
    return x;
}

// The decoded form to run a pc's code with, or null to run its items one by one: code that runs
// once is not decoded.
inline qel_xcode *xcode_for(qel_pc *pc, qel_array *code)
{
    qel_xcode *x = code->xcode;
    if (x && x->elems == code->elems && x->len == code->len)
        return x;
    return pc->once ? nullptr : xcode_make(code);
}

// True when struct t itself holds key (its supers are not searched).
bool holds_own(qel_struct *t, const qel_obj *key) { return own_slot(t, key) != nullptr; }


qel_slot *site_name_slow(qel_xins *in, qel_struct *t, qel_struct **found)
{
    qel_slot *slot = find_name_slow(in->name, found);
    if (!slot)
        return nullptr;
    in->slot = (u32)(slot - (*found)->slots);
    if (*found == t) {
        in->found = nullptr;
    } else {
        in->found = *found;
        in->sp = slot;
        in->from = t->super;
        in->top_serial = t->serial;
        in->version = qel_scope_version;
        in->ok_keys = keys_now(t);
    }
    return slot;
}

// The slot of an instruction's name through its cache (see qel_xins), t being the top scope.  A
// name held below the top scope is trusted while no key was added anywhere and no super changed
// (the scope version), the top scope hangs from the same struct and does not hold the name itself.
inline __attribute__((always_inline)) qel_slot *site_name(qel_xins *in, qel_struct *t, qel_struct **found)
{
    qel_string *s = in->name;
    if (!in->found) {
        if (in->slot < t->nslots && t->slots[in->slot].key == s) {
            *found = t;
            return &t->slots[in->slot];
        }
    } else if (in->top_serial == t->serial && in->version == qel_scope_version) {
        // The version held: no key came or went anywhere, so the slot still holds the name.
        *found = in->found;
        return in->sp;
    } else if (in->version == qel_scope_version && t->super == in->from) {
        // A top scope with the keys of one known not to hold the name (another call's copy of
        // the same autos) does not hold it either.
        if (in->ok_keys && keys_now(t) == in->ok_keys) {
            in->top_serial = t->serial;
            *found = in->found;
            return in->sp;
        }
        if (in->slot < in->found->nslots && in->found->slots[in->slot].key == s && !holds_own(t, s)) {
            qel_names_watch(t);
            in->top_serial = t->serial;
            in->ok_keys = keys_now(t);
            *found = in->found;
            return &in->found->slots[in->slot];
        }
    }
    return site_name_slow(in, t, found);
}

// Loop passes.  While a loop body runs again and again in one run_pc, with the same top scope and
// nothing but its plain items between passes, the slots its names were found in stay where they
// are: slot tables move only when keys come or go or supers change, which only the general paths
// do (and after them run_pc takes the top scope again), and collections move no table.  A pass
// generation, new whenever a pass starts after anything that may have changed them (a new top
// scope, a general path, a new scope version), then vouches for every slot found during it: a
// name found once in a generation is found again by one comparison.  The generation is kept with
// the decoded code (pass_gen) and dropped whenever a step loop takes the code up, so one running
// the same code meanwhile with another scope (a nested evaluation, a recursive call) never leaves
// one behind for another; and generations are never used twice.
u64 pass_gen_last;

qel_slot *site_fill(qel_xins *in, qel_struct *t, qel_struct **found, u64 g)
{
    qel_slot *slot = site_name(in, t, found);
    if (slot) {
        in->gen = g;
        in->gfound = *found;
        in->sp = slot;
    }
    return slot;
}

// site_name within a pass of generation g (0 outside loop passes, where it is site_name itself).
inline __attribute__((always_inline)) qel_slot *site_at(qel_xins *in, qel_struct *t, qel_struct **found, u64 g)
{
    if (!g)
        return site_name(in, t, found);
    if (in->gen == g) {
        *found = in->gfound;
        return in->sp;
    }
    return site_fill(in, t, found, g);
}

// qel_truth without the call: NULL and int 0 are false, everything else true.
inline bool truth(const qel_obj *o)
{
    return !(o == qel_null || (o->tcode == QEL_T_INT && ((const qel_int *)o)->value == 0));
}

// Int pairs of the common operators: 1 with an int result in *v, 2 with a truth value (0 or 1)
// in *v, 0 when the operator is not one of them or would fail (the general path gives the
// message).  The same arithmetic as the general operators.
inline __attribute__((always_inline)) int int_op(i32 a, i32 b, u8 op, i32 *v)
{
    u32 ua = (u32)a, ub = (u32)b;
    switch (op) {
    case QEL_OP_ADD: *v = (i32)(ua + ub); return 1;
    case QEL_OP_SUB: *v = (i32)(ua - ub); return 1;
    case QEL_OP_MUL: *v = (i32)(ua * ub); return 1;
    case QEL_OP_DIV:
        if (b == 0 || b == -1)
            return 0;
        *v = a / b;
        return 1;
    case QEL_OP_MOD:
        if (b == 0 || b == -1)
            return 0;
        *v = a % b;
        return 1;
    case QEL_OP_BAND: *v = (i32)(ua & ub); return 1;
    case QEL_OP_BOR: *v = (i32)(ua | ub); return 1;
    case QEL_OP_BXOR: *v = (i32)(ua ^ ub); return 1;
    case QEL_OP_SHL: *v = (i32)(ua << (b & 31)); return 1;
    case QEL_OP_SHR: *v = a >> (b & 31); return 1;
    case QEL_OP_LT: *v = a < b; return 2;
    case QEL_OP_GT: *v = a > b; return 2;
    case QEL_OP_LE: *v = a <= b; return 2;
    case QEL_OP_GE: *v = a >= b; return 2;
    case QEL_OP_EQ: *v = a == b; return 2;
    case QEL_OP_NE: *v = a != b; return 2;
    default: return 0;
    }
}

// The object of an int_op answer without a reference (the caller stores it on a stack before
// anything else allocates); null with the message when memory runs out.
inline qel_obj *int_result(int kind, i32 v)
{
    if (kind == 2)
        return v ? qel_one : qel_zero;
    if (qel_obj *c = qel_int_cached(v))
        return c;
    qel_obj *r = qel_new_int(v);
    qel_unref(r);
    return r;
}

// Applies the constant-operator pairs of a run starting at ins (an X_K) to the int a: the last
// answer of int_op, 0 when a pair cannot be done here.
inline __attribute__((always_inline)) int fold_consts(const qel_xins *ins, i32 a, i32 *v)
{
    if (ins->chain == 1)  // the common run of one pair
        return int_op(a, ins->arg, ins->plain, v);
    int kind = 0;
    for (u32 j = 0, n = ins->chain; j < n; j++, ins += 2) {
        if (j && kind != 1)
            return 0;
        kind = int_op(a, ins->arg, ins->plain, v);
        if (!kind)
            return 0;
        a = *v;
    }
    return kind;
}

// The value of key in agg when it can be had without the type's fetch: an array at an int, or a
// struct whose own slot the string key's cache names.  Null otherwise.
inline qel_obj *fetch_fast(qel_obj *agg, qel_obj *key)
{
    if (agg->tcode == QEL_T_ARRAY && key->tcode == QEL_T_INT) {
        qel_array *a = (qel_array *)agg;
        i32 k = ((qel_int *)key)->value;
        return k >= 0 && (u32)k < a->len ? a->elems[k] : qel_null;
    }
    if (agg->tcode == QEL_T_STRUCT && key->tcode == QEL_T_STRING) {
        qel_struct *t = (qel_struct *)agg;
        qel_string *s = (qel_string *)key;
        if (s->cache_struct == t && s->cache_slot < t->nslots && t->slots[s->cache_slot].key == key)
            return qel_shared(t->slots[s->cache_slot].value);
    }
    return nullptr;
}

// The right operand of an update (X_UPDATE) from the instruction at v: its name's int with the
// constants that follow applied.  False when that is not an int (the items then run one by one;
// an undefined name fails there again with the same message).
inline __attribute__((always_inline)) bool update_operand(qel_xins *v, qel_struct *t, i32 *b, u64 g)
{
    qel_struct *found;
    qel_slot *slot = site_at(v, t, &found, g);
    if (!slot || slot->value->tcode != QEL_T_INT)
        return false;
    i32 a = ((qel_int *)slot->value)->value;
    if (v->op == X_NAME) {
        *b = a;
        return true;
    }
    return fold_consts(v + 1, a, b) == 1;
}

// Stores value at key in agg without the type's assign when that is plain (see fetch_fast):
// true when stored.
inline bool assign_fast(qel_obj *agg, qel_obj *key, qel_obj *value)
{
    if (agg->flags & QEL_F_ATOM)
        return false;
    if (agg->tcode == QEL_T_ARRAY && key->tcode == QEL_T_INT) {
        qel_array *a = (qel_array *)agg;
        if (a->xcode)  // code: its decoded form must go stale (array_assign)
            return false;
        i32 k = ((qel_int *)key)->value;
        if (k < 0 || (u32)k >= a->len)
            return false;
        a->elems[k] = value;
        return true;
    }
    if (agg->tcode == QEL_T_STRUCT && key->tcode == QEL_T_STRING) {
        qel_struct *t = (qel_struct *)agg;
        qel_string *s = (qel_string *)key;
        if (s->cache_struct == t && s->cache_slot < t->nslots && t->slots[s->cache_slot].key == key) {
            t->slots[s->cache_slot].value = value;
            return true;
        }
    }
    return false;
}

// The int key of an element store (X_STORE) from the instruction at k; false when it is not an
// int (the items then run one by one and fail there, if they fail, with the same message).
inline __attribute__((always_inline)) bool store_key(qel_xins *k, qel_struct *t, i32 *key, u64 g)
{
    if (k->op == X_PUSH) {
        *key = ((qel_int *)k->item)->value;
        return true;
    }
    qel_struct *found;
    qel_slot *slot = site_at(k, t, &found, g);
    if (!slot || slot->value->tcode != QEL_T_INT)
        return false;
    i32 a = ((qel_int *)slot->value)->value;
    if (k->op == X_NAME) {
        *key = a;
        return true;
    }
    return fold_consts(k + 1, a, key) != 0;
}

// The size of a decoded instruction, by which run_pc counts its steps.
constexpr u64 XS = sizeof(qel_xins);

// The polls due after *tk steps, counted in instruction sizes (XS each).  With no step budget and
// no abort requested every poll would pass, so only the count goes on: the common case stays a
// test and a remainder at a call, a return or a loop's next pass.
inline __attribute__((always_inline)) qel_rc polls_sized(u64 *tk)
{
    if (*tk < 20 * XS)
        return qel_rc::ok;
    if (!V.budget_on && !rip_aborted()) {
        *tk %= 20 * XS;
        return qel_rc::ok;
    }
    u32 steps = (u32)(*tk / XS);
    qel_rc rc = poll_due(&steps);
    *tk = steps * XS;
    return rc;
}

// Runs the items of pc (on top of the execution stack) from its position; a loop body starts
// again in place, a finished body goes.  After an item that changed the execution stack, the
// pc then on top goes on in the same way when it has items left; anything else (and a failure)
// goes back to run(), with each pc's position past the last item run.  *tick counts steps for
// the poll as run() does: the items of a pc are counted when it restarts or is left, so that an
// endless loop or recursion still polls every 20 items or so.  The decoded form is checked
// against its array on entry and after every general path (which may run anything), not after
// the plain items, which change no array.
qel_rc run_pc(qel_pc *pc, qel_array *code, qel_xcode *x, u32 *tick)
{
    // Each instruction that ends plainly goes on to the next through its own indirect jump
    // (NEXT), which the processor predicts far better than one shared jump for all; anything
    // else leaves the switch and goes through the checks below it.
    static const void *const jump[] = {
        &&l_item, &&l_push, &&l_name, &&l_src, &&l_namelv, &&l_quote, &&l_binop, &&l_dot, &&l_dotkeep,
        &&l_assign, &&l_ifnotbreak, &&l_pop, &&l_if, &&l_push_if, &&l_call, &&l_return, &&l_push_if_return, &&l_name_k,
        &&l_k, &&l_namelv, &&l_namelv, &&l_namelv, &&l_store, &&l_call_name, &&l_end,
    };
    static_assert(sizeof jump / sizeof jump[0] == X_END + 1, "one entry per instruction");
    // The X_END after the last instruction stops the run, so no bounds check is needed here.
#define NEXT                                  \
    do {                                      \
        in = ip++;                            \
        goto *jump[in->op];                   \
    } while (0)
    // NEXT where a statement has ended, so that the next one's position marker (most statements
    // start with one) is noted on the way and the statement's first instruction is reached by the
    // one jump, not by a second one from the marker's own case.
#define NEXT_STATEMENT                                \
    do {                                              \
        in = ip++;                                    \
        if (in->op == X_SRC) {                        \
            pending_src = (qel_src *)in->item;        \
            in = ip++;                                \
        }                                             \
        goto *jump[in->op];                           \
    } while (0)
    // A position marker is noted here and remembered only before anything that may read it or
    // run other code (a general path, a call, a finished or changed pc) and before leaving: the
    // marker's code array is alive until then (nothing is collected while a pc runs its items
    // except through allocations, and the pc holding the array is on the execution stack).
    qel_src *pending_src = nullptr;
#define FLUSH_SRC()                                               \
    do {                                                          \
        if (pending_src) {                                        \
            remember(pending_src->line, pending_src->file);       \
            pending_src = nullptr;                                \
        }                                                         \
    } while (0)
    qel_array *O = V.O;
    // The top scope: only the general paths and what leaves the plain items change it, and it is
    // read again after them.
    qel_struct *T = (qel_struct *)top(V.S);
    // The pass generation (see site_at) is kept with the decoded code: 0 until its loop body
    // starts again here, and again whenever this loop takes up the code (another step loop, or
    // this one with another scope, may have run it meanwhile) or the top scope anew.
    x->pass_gen = 0;
    // The next instruction (at position POS); the items from `from` to it are not yet counted.
    qel_xins *ip = x->ins + pc->pos, *from = ip;
#define POS ((u32)(ip - x->ins))
    // Steps counted in instruction sizes, so that a run of items is counted by the distance its
    // instructions span (RUN) without a division.
    u64 tk = (u64)*tick * XS;
#define RUN ((u64)((const char *)ip - (const char *)from))
    qel_rc rc = qel_rc::ok;
    for (;;) {
        if (ip >= x->ins + x->len) {
            // The body ended: a loop starts it again here, anything else goes as in exec_top.
            if (V.E->len < 2 || !is_op(top(V.E, 1), QO_LOOPER)) {
                pc->pos = POS;
                drop(V.E, 1);
                qel_pc_release(pc);
                goto next_pc;
            }
            tk += RUN + XS;
            ip = from = x->ins;
            rc = polls_sized(&tk);
            if (rc != qel_rc::ok || !x->len)
                break;
            if (!x->pass_gen || x->pass_version != qel_scope_version) {
                x->pass_gen = ++pass_gen_last;
                x->pass_version = qel_scope_version;
            }
        }
        {
            qel_xins *in = ip++;
            bool general = false;  // a general path ran
            qel_pc *callee;        // the pc of a script function call_kept has started
            qel_struct *cscope;    // and its scope, or the scope a return goes back to
            qel_obj *rtop;         // the execution stack's top after a return
            switch (in->op) {
            case X_NAME_K:
            l_name_k: {
                qel_struct *found;
                qel_slot *slot = site_at(in, T, &found, x->pass_gen);
                if (!slot) {
                    rc = qel_rc::fail;
                    break;
                }
                qel_obj *a = slot->value, *r;
                i32 v;
                int kind;
                if (a->tcode == QEL_T_INT && (kind = fold_consts(in + 1, ((qel_int *)a)->value, &v)) != 0) {
                    if (kind == 2 && in->plain != TEST_NONE && (v != 0) == (in->plain == TEST_BREAK)) {
                        ip += in->skip - 1;
                        if (in->plain == TEST_SRC_IF)
                            pending_src = (qel_src *)ip->item;
                        ip += in->plain;
                        NEXT_STATEMENT;
                    }
                    if (O->len < O->cap) {
                        if (!(r = int_result(kind, v))) {
                            rc = qel_rc::fail;
                            break;
                        }
                        O->elems[O->len++] = r;
                        ip += in->skip - 1;
                        NEXT;
                    }
                }
                rc = spush(O, qel_shared(a));  // the name alone; its constants follow one by one
                break;
            }
            case X_K:
            l_k: {
                qel_obj *a = O->len > 0 ? O->elems[O->len - 1] : nullptr, *r;
                i32 v;
                int kind;
                if (a && a->tcode == QEL_T_INT && (kind = fold_consts(in, ((qel_int *)a)->value, &v)) != 0) {
                    if (!(r = int_result(kind, v))) {
                        rc = qel_rc::fail;
                        break;
                    }
                    O->elems[O->len - 1] = r;
                    ip += in->skip - 1;
                    NEXT;
                }
                rc = spush(O, in->item);  // the constant alone
                break;
            }
            case X_PUSH:
            l_push:
                if (O->len < O->cap) {
                    O->elems[O->len++] = in->item;
                    NEXT;
                }
                rc = push(O, in->item);
                break;
            case X_SRC:  // a position marker: the next item follows at once
            l_src:
                pending_src = (qel_src *)in->item;
                NEXT;
            case X_PUSH_IF:
            l_push_if:
                if (!truth(O->elems[O->len - 1])) {
                    O->len--;
                    ip++;
                    NEXT_STATEMENT;
                }
                // The test holds: the if's body runs next, as the if would run it.
                pc->pos = POS + 1;
                rc = push_pc(in->item, 0);
                if (rc == qel_rc::ok)
                    O->len--;
                goto next_pc;
            case X_PUSH_IF_RETURN:
            l_push_if_return: {
                if (!truth(O->elems[O->len - 1])) {
                    O->len--;
                    ip++;
                    NEXT_STATEMENT;
                }
                // The body is used only while it still is "[position] value return" with the
                // value it was decoded with; otherwise it runs as the if would run it.
                qel_array *body = (qel_array *)in->item;
                qel_obj *v = if_return_value(body);
                if (!v || (v->tcode == QEL_T_STRING ? (qel_string *)v != in->name : in->name != nullptr) ||
                    O->len >= O->cap) {
                    pc->pos = POS + 1;
                    rc = push_pc(body, 0);
                    if (rc == qel_rc::ok)
                        O->len--;
                    goto next_pc;
                }
                pc->pos = POS + 1;
                O->len--;
                if (body->len == 3)
                    pending_src = (qel_src *)body->elems[0];
                if (in->name) {
                    qel_struct *found;
                    qel_slot *slot = site_name(in, T, &found);
                    if (!slot) {
                        rc = qel_rc::fail;
                        goto next_pc;
                    }
                    v = qel_shared(slot->value);
                }
                O->elems[O->len++] = v;
                rc = return_plain(&rtop, &cscope);
                if (rc == qel_rc::ok)
                    goto returned;
                goto next_pc;
            }
            case X_NAME:
            l_name: {
                qel_struct *found;
                qel_slot *slot = site_at(in, T, &found, x->pass_gen);
                if (slot && O->len < O->cap) {
                    O->elems[O->len++] = qel_shared(slot->value);
                    NEXT;
                }
                rc = slot ? spush(O, qel_shared(slot->value)) : qel_rc::fail;
                break;
            }
            case X_STORE:
            l_store: {
                // "a[k] = v;" into an array element that exists: the store assign_fast makes, with
                // no value on the operand stack.  Nothing here allocates.  Otherwise only the
                // array's name runs, and the key, value and assignment follow one by one.
                qel_struct *found;
                qel_slot *slot = site_at(in, T, &found, x->pass_gen);
                if (!slot) {
                    rc = qel_rc::fail;
                    break;
                }
                qel_obj *agg = slot->value;
                i32 key;
                if (agg->tcode == QEL_T_ARRAY && !(agg->flags & QEL_F_ATOM) && !((qel_array *)agg)->xcode &&
                    store_key(in + 1, T, &key, x->pass_gen) && key >= 0 && (u32)key < ((qel_array *)agg)->len) {
                    qel_xins *vin = in + in->skip - 2;
                    qel_obj *v = vin->item;
                    if (vin->op == X_NAME) {
                        qel_slot *vs = site_at(vin, T, &found, x->pass_gen);
                        v = vs ? qel_shared(vs->value) : nullptr;
                    }
                    if (v) {
                        ((qel_array *)agg)->elems[key] = v;
                        ip += in->skip - 1;
                        NEXT_STATEMENT;
                    }
                }
                agg = qel_shared(agg);
                if (O->len < O->cap) {
                    O->elems[O->len++] = agg;
                    NEXT;
                }
                rc = spush(O, agg);
                break;
            }
            case X_STEP:
            case X_UPDATE:
            case X_NAMELV_KEEP:
            case X_NAMELV:
            l_namelv: {
                qel_struct *found;
                ip++;
                qel_slot *slot = site_at(in, T, &found, x->pass_gen);
                if (!slot) {
                    rc = qel_rc::fail;
                    break;
                }
                i32 nv, b;
                bool step = in->op == X_STEP || in->op == X_UPDATE;
                if (step && slot->value->tcode == QEL_T_INT && !(found->flags & QEL_F_ATOM) &&
                    (in->op == X_STEP ? (b = in[3].arg, true) : update_operand(in + 3, T, &b, x->pass_gen)) &&
                    int_op(((qel_int *)slot->value)->value, b, in->plain, &nv) == 1) {
                    // x++, x -= 5, x += y * 3 and the like for effect, with an int result: the new
                    // int goes straight into the variable's slot.  An int only this slot ever held
                    // is changed in place (nothing can tell the two apart); otherwise a new one is
                    // made, which the slot then owns if it is new.
                    qel_obj *old = slot->value;
                    if ((old->flags & QEL_F_OWNED) && !old->nrefs) {
                        slot->value = qel_int_renumber(old, nv);
                        ip += in->skip - 2;
                        NEXT_STATEMENT;
                    }
                    // Making the int may collect, which starts a new scope version (slots move
                    // only with one): the slot is then found again.
                    u32 version = qel_scope_version;
                    qel_obj *r = qel_new_step_int(nv);
                    if (r && qel_scope_version != version)
                        slot = site_at(in, T, &found, x->pass_gen);
                    if (r && slot) {
                        slot->value = r;
                        qel_unref(r);
                        ip += in->skip - 2;
                        NEXT_STATEMENT;
                    }
                    qel_unref(r);
                    rc = qel_rc::fail;
                    break;
                }
                // The lvalue (and for a compound assignment its value); a step that is not of an
                // int leaves the rest to the single items.
                if (O->len + 3 <= O->cap) {
                    O->elems[O->len++] = found;
                    O->elems[O->len++] = in->name;
                    if (in->op == X_NAMELV_KEEP || in->op == X_UPDATE) {  // dotkeep: the value the slot holds
                        O->elems[O->len++] = qel_shared(slot->value);
                        ip++;
                    }
                    NEXT;
                }
                rc = push(O, found);
                if (rc == qel_rc::ok)
                    rc = push(O, in->name);
                break;
            }
            case X_QUOTE:
            l_quote:
                rc = spush(O, code->elems[POS]);
                ip++;
                break;
            case X_BINOP:
            l_binop: {
                qel_obj *a = O->elems[O->len - 2], *b = O->elems[O->len - 1], *r;
                i32 v;
                int kind;
                if (a->tcode == QEL_T_INT && b->tcode == QEL_T_INT &&
                    (kind = int_op(((qel_int *)a)->value, ((qel_int *)b)->value, in->plain, &v)) != 0) {
                    if (!(r = int_result(kind, v))) {
                        rc = qel_rc::fail;
                        break;
                    }
                    O->len--;
                    O->elems[O->len - 1] = r;
                    NEXT;
                }
                FLUSH_SRC();
                rc = op_binary(in->arg);
                general = true;
                break;
            }
            case X_DOT:
            l_dot: {
                qel_obj *v = fetch_fast(O->elems[O->len - 2], O->elems[O->len - 1]);
                if (v) {
                    O->len--;
                    O->elems[O->len - 1] = v;
                    NEXT;
                }
                FLUSH_SRC();
                rc = op_dot();
                general = true;
                break;
            }
            case X_DOTKEEP:
            l_dotkeep: {
                qel_obj *v = fetch_fast(O->elems[O->len - 2], O->elems[O->len - 1]);
                if (v && O->len < O->cap) {
                    O->elems[O->len++] = v;
                    NEXT;
                }
                FLUSH_SRC();
                rc = op_dotkeep(false);
                general = true;
                break;
            }
            case X_ASSIGN:
            l_assign: {
                qel_obj **e = O->elems + O->len - 3;
                if (assign_fast(e[0], e[1], e[2])) {
                    if (in->arg == 0) {
                        e[0] = e[2];
                        O->len -= 2;
                    } else {
                        O->len -= in->arg == 1 ? 1 : 3;
                    }
                    NEXT_STATEMENT;
                }
                FLUSH_SRC();
                rc = op_assign(in->arg);
                general = true;
                break;
            }
            case X_IFNOTBREAK:
            l_ifnotbreak: {
                bool t = truth(O->elems[O->len - 1]);
                O->len--;
                if (t)
                    NEXT;
                pc->pos = POS;
                rc = do_break();
                goto next_pc;
            }
            case X_IF:  // as op_if
            l_if:
                if (!truth(O->elems[O->len - 2])) {  // nothing to run: the test and array go
                    O->len -= 2;
                    NEXT;
                }
                pc->pos = POS;
                rc = push_pc(O->elems[O->len - 1], 0);
                if (rc == qel_rc::ok)
                    O->len -= 2;
                goto next_pc;
            case X_CALL:
            l_call: {
                pc->pos = POS;
                FLUSH_SRC();
                qel_obj *fo = O->elems[O->len - 1];
                u32 argc = (u32)in->arg;
                if (!(fo->type == &qel_func_type && !(fo->flags & QEL_F_TYPE) &&
                      (callee = call_kept((qel_func *)fo, argc, in->hint, O->elems + O->len - 1, argc + 1, &cscope)))) {
                    rc = op_call(in->arg);
                    goto next_pc;
                }
                goto called;
            }
            case X_CALL_NAME:
            l_call_name: {
                // The argument (this instruction's own item, or its name with the constants that
                // follow, chain > 0) and the function (the name before the call) as their items
                // would push them, and the call as the call item makes it when call_kept can.
                // Otherwise only the first item runs, and the others follow one by one.
                qel_struct *found;
                qel_obj *arg = nullptr;
                if (!in->name) {
                    arg = in->item;
                } else if (qel_slot *as = site_name(in, T, &found)) {
                    i32 v;
                    int kind;
                    if (!in->chain)
                        arg = qel_shared(as->value);
                    else if (as->value->tcode == QEL_T_INT &&
                             (kind = fold_consts(in + 1, ((qel_int *)as->value)->value, &v)) != 0)
                        arg = int_result(kind, v);  // may collect: call_kept then finds no kept scope
                }
                qel_slot *fs = arg ? site_name(in + in->skip - 2, T, &found) : nullptr;
                qel_obj *fo = fs ? fs->value : nullptr;
                if (fo && fo->type == &qel_func_type && !(fo->flags & QEL_F_TYPE)) {
                    u32 back = in->skip - 1u;
                    ip += back;
                    pc->pos = POS;
                    FLUSH_SRC();
                    if ((callee = call_kept((qel_func *)fo, 1, in[back].hint, &arg + 1, 0, &cscope)))
                        goto called;
                    ip -= back;
                }
                if (!in->name)
                    goto l_push;
                goto l_name;
            }
            case X_RETURN:
            l_return:
                pc->pos = POS;
                rc = return_plain(&rtop, &cscope);
                if (rc == qel_rc::ok)
                    goto returned;
                goto next_pc;
            case X_POP:
            l_pop:
                O->len--;
                NEXT_STATEMENT;
            case X_END:
            l_end:
                ip--;
                goto next_item;
            default:
            l_item:
                pc->pos = POS;
                FLUSH_SRC();
                rc = exec_item(in->item, pc);
                goto next_pc;
            }
            if (rc != qel_rc::ok)
                break;
            if (general && (x->elems != code->elems || x->len != code->len))
                break;  // the array changed under the general path: run() decodes it again
            T = (qel_struct *)top(V.S);
            x->pass_gen = 0;
            continue;
        called:
            // The callee's pc is on top at its start: its body runs here at once when it is
            // decoded, counted and polled as next_pc counts and polls it.
            {
                qel_array *ncode = (qel_array *)callee->code;
                qel_xcode *nx = ncode->xcode;
                if (ncode->len && nx && nx->elems == ncode->elems && nx->len == ncode->len) {
                    tk += RUN + XS;
                    if ((rc = polls_sized(&tk)) != qel_rc::ok) {
                        *tick = (u32)(tk / XS);
                        return rc;
                    }
                    pc = callee;
                    code = ncode;
                    x = nx;
                    ip = from = x->ins;
                    T = cscope;
                    x->pass_gen = 0;
                    NEXT;
                }
            }
            goto next_pc;
        returned:
            // A return done: the pc now on top (the caller's, when the call came from one) goes on
            // here at once when its code is decoded, counted and polled as next_pc counts and
            // polls it.
            FLUSH_SRC();
            {
                qel_obj *t = rtop;
                if (t->tcode == QEL_T_PC) {
                    qel_pc *npc = (qel_pc *)t;
                    qel_array *ncode = (qel_array *)npc->code;
                    qel_xcode *nx = ncode->xcode;
                    if (npc->pos < ncode->len && nx && nx->elems == ncode->elems && nx->len == ncode->len) {
                        tk += RUN + XS;
                        if ((rc = polls_sized(&tk)) != qel_rc::ok) {
                            *tick = (u32)(tk / XS);
                            return rc;
                        }
                        pc = npc;
                        code = ncode;
                        x = nx;
                        ip = from = x->ins + npc->pos;
                        T = cscope;
                        x->pass_gen = 0;
                        NEXT;
                    }
                }
            }
            goto next_pc;
        }
    next_item:
        continue;
    next_pc:
        FLUSH_SRC();
        // The execution stack changed: go on with the pc now on top if it has items to run.
        tk += RUN;
        if (rc != qel_rc::ok) {
            *tick = (u32)(tk / XS);
            return rc;
        }
        {
            qel_obj *t = top(V.E);
            qel_pc *npc = t->tcode == QEL_T_PC ? (qel_pc *)t : nullptr;
            qel_array *ncode = npc ? (qel_array *)npc->code : nullptr;
            qel_xcode *nx = npc && npc->pos < ncode->len ? xcode_for(npc, ncode) : nullptr;
            if (!nx) {
                *tick = (u32)(tk / XS);
                return rc;
            }
            tk += XS;
            while (tk >= 20 * XS && rc == qel_rc::ok) {
                tk -= 20 * XS;
                rc = poll();
            }
            if (rc != qel_rc::ok) {
                *tick = (u32)(tk / XS);
                return rc;
            }
            pc = npc;
            code = ncode;
            x = nx;
            ip = from = x->ins + pc->pos;
            T = (qel_struct *)top(V.S);
            x->pass_gen = 0;
        }
    }
    FLUSH_SRC();
    pc->pos = POS;
    *tick = (u32)((tk + RUN) / XS);
    return rc;
#undef FLUSH_SRC
#undef NEXT
#undef NEXT_STATEMENT
#undef POS
#undef RUN
}

// The step loop of one evaluation above the frame catch at index frame.
qel_obj *run(u32 frame)
{
    u32 tick = 0;
    for (;;) {
        qel_rc rc = qel_rc::ok;
        if (++tick >= 20) {
            tick -= 20;
            rc = poll();
        }
        qel_obj *t = top(V.E);
        if (rc == qel_rc::ok) {
            qel_pc *pc = t->tcode == QEL_T_PC ? (qel_pc *)t : nullptr;
            qel_array *code = pc ? (qel_array *)pc->code : nullptr;
            if (pc && pc->pos < code->len) {
                if (qel_xcode *x = xcode_for(pc, code)) {
                    rc = run_pc(pc, code, x, &tick);
                } else {
                    qel_obj *item = code->elems[pc->pos++];
                    rc = exec_item(item, pc);
                }
            } else {
                qel_obj *result = nullptr;
                if (exec_top(frame, &result, &rc))
                    return result;
            }
        }
        if (rc != qel_rc::ok && !handle_error(frame))
            return nullptr;
    }
}

// ---- construction of the static operators

struct static_op {
    int which;
    qel_op_fn fn;
    i32 kind, operand;
};
const static_op static_ops[] = {
    {QO_IF, op_if, QEL_KIND_FN, 0},
    {QO_IFELSE, op_ifelse, QEL_KIND_FN, 0},
    {QO_CONTINUE, op_continue, QEL_KIND_FN, 0},
    {QO_RETURN, op_return, QEL_KIND_FN, 0},
    {QO_ONERROR, op_onerror, QEL_KIND_FN, 0},
    {QO_SWITCH, op_switch, QEL_KIND_FN, 0},
    {QO_LOOPER, op_none, QEL_KIND_FN, 1},
    {QO_SWITCHER, op_none, QEL_KIND_FN, 2},
    {QO_POP, op_pop, QEL_KIND_FN, 0},
    {QO_ANDAND, op_logic, QEL_KIND_FN, 1},
    {QO_OROR, op_logic, QEL_KIND_FN, 0},
    {QO_MKPTR, op_mkptr, QEL_KIND_FN, 0},
    {QO_PTRLVALUE, op_ptrlvalue, QEL_KIND_FN, 0},
    {QO_PTRFETCH, op_ptrfetch, QEL_KIND_FN, 0},
    {QO_TMPLVALUE, op_tmplvalue, QEL_KIND_FN, 0},
    {QO_FORALL, op_forall, QEL_KIND_FN, 0},
    {QO_NAMELV, nullptr, QEL_KIND_NAMELV, 0},
    {QO_DOT, nullptr, QEL_KIND_DOT, 0},
    {QO_DOTKEEP, nullptr, QEL_KIND_DOTKEEP, 0},
    {QO_DOTRKEEP, nullptr, QEL_KIND_DOTRKEEP, 0},
    {QO_LOOP, nullptr, QEL_KIND_LOOP, 0},
    {QO_IFNOTBREAK, nullptr, QEL_KIND_IFNOTBREAK, 0},
    {QO_BREAK, nullptr, QEL_KIND_BREAK, 0},
    {QO_QUOTE, nullptr, QEL_KIND_QUOTE, 0},
    {QO_ATOMIC, nullptr, QEL_KIND_ATOMIC, 0},
    {QO_NOP, nullptr, QEL_KIND_NOP, 0},
};

qel_obj *new_stack(void)
{
    qel_obj *a = qel_new_array();
    if (a && qel_array_push_room((qel_array *)a, 80) != qel_rc::ok) {
        qel_unref(a);
        return nullptr;
    }
    return a;
}

}  // namespace

namespace {

// One of the held operators (see eval_state), made and kept at its first use since the last
// collection; any other operator made or found.
template <size_t N>
qel_obj *held_op(qel_obj *(&held)[N], i32 kind, i32 operand)
{
    if (operand < 0 || (size_t)operand >= N || !V.statics)
        return qel_new_op(nullptr, kind, operand);
    if (!held[operand] && !(held[operand] = qel_new_op(nullptr, kind, operand)))
        return nullptr;
    return qel_ref(held[operand]);
}

template <size_t N>
void drop_held(qel_obj *(&held)[N])
{
    for (qel_obj *&o : held) {
        qel_unref(o);
        o = nullptr;
    }
}

}  // namespace

void qel_held_ops_forget(void)
{
    drop_held(V.binops);
    drop_held(V.assigns);
    drop_held(V.calls);
}

qel_obj *qel_op_call(i32 argc) { return held_op(V.calls, QEL_KIND_CALL, argc); }
qel_obj *qel_op_assign(i32 mode) { return held_op(V.assigns, QEL_KIND_ASSIGN, mode); }
qel_obj *qel_op_swap(i32 mode) { return qel_new_op(nullptr, QEL_KIND_SWAP, mode); }
qel_obj *qel_op_binary(i32 sub) { return held_op(V.binops, QEL_KIND_BINOP, sub); }
qel_obj *qel_op_unary(i32 sub) { return qel_new_op(op_unary, QEL_KIND_FN, sub); }
qel_obj *qel_op_for(i32 start) { return qel_new_op(op_for, QEL_KIND_FN, start); }

int qel_stacks_init(qel_obj *global)
{
    if (!qel_as_struct(global))
        return err_fail(902025);
    V.E = (qel_array *)new_stack();
    V.O = (qel_array *)new_stack();
    V.S = (qel_array *)new_stack();
    if (!V.E || !V.O || !V.S || push(V.S, global) != qel_rc::ok) {
        qel_stacks_free();
        return err_fail(902025);
    }
    return 1;
}

void qel_stacks_free(void)
{
    for (qel_array *a : {V.E, V.O, V.S})
        qel_unref(a);
    V.E = V.O = V.S = nullptr;
}

int qel_lang_init(void)
{
    if (!qel_heap_ready() && !qel_heap_init())
        return 0;
    V = eval_state{};
    qel_small_ints_reset(0);
    for (const static_op &s : static_ops)
        if (!(qel_static_ops[s.which] = qel_new_op(s.fn, s.kind, s.operand)))
            return err_fail(902025);
    V.statics = qel_new_struct();
    qel_obj *autos = qel_new_struct();
    if (!V.statics || !autos) {
        qel_unref(autos);
        return err_fail(902025);
    }
    ((qel_struct *)autos)->super = (qel_struct *)V.statics;
    int ok = qel_stacks_init(autos);
    qel_unref(autos);
    return ok;
}

void qel_lang_exit(void)
{
    qel_small_ints_reset(1);
    for (qel_obj *&o : qel_static_ops) {
        qel_unref(o);
        o = nullptr;
    }
    qel_held_ops_forget();
    qel_node_spares_free();
    qel_stacks_free();
    qel_unref(V.statics);
    qel_unref(V.file);
    qel_unref(V.result);
    V = eval_state{};
}

qel_obj *qel_global_statics(void) { return V.statics; }
// Scopes handed out here may be kept anywhere, so they are never reused for another call.
qel_obj *qel_top_scope(void)
{
    if (!V.S || !V.S->len)
        return nullptr;
    seen(top(V.S));
    return top(V.S);
}
u32 qel_operand_depth(void) { return V.O ? V.O->len : 0; }

// The scope stack for the scope and vstack builtins (the stack array marks its entries).
qel_obj *qel_scope_stack(void)
{
    for (u32 i = 0; V.S && i < V.S->len; i++)
        seen(V.S->elems[i]);
    return V.S;
}
qel_rc qel_replace_top_scope(qel_obj *scope)
{
    if (!V.S || !V.S->len || !scope)
        return qel_fail("no scope to replace");
    seen(top(V.S));
    seen(scope);
    V.S->elems[V.S->len - 1] = scope;
    qel_scope_version++;
    return qel_rc::ok;
}

qel_obj *qel_evaluate_in(qel_obj *code, qel_obj *scope)
{
    if (!V.E)
        return qel_fail("interpreter not started"), nullptr;
    if (V.depth >= QEL_MAX_EVALS)
        return qel_fail("evaluations nested too deeply"), nullptr;
    if (scope && !qel_as_struct(scope)) {
        char b[32];
        return qel_fail("attempt to use %s as a scope", qel_objname(b, scope)), nullptr;
    }
    if (V.depth == 0)
        V.ending = END_NONE;
    u32 frame = V.E->len, sdepth = V.S->len;
    qel_ref(code);
    qel_rc rc = push(V.E, qel_new_catch(nullptr, V.O->len, sdepth));
    seen(scope);
    if (rc == qel_rc::ok && scope)
        rc = scope_push(scope);
    if (rc == qel_rc::ok)
        rc = code->tcode == QEL_T_ARRAY ? push_pc(code, 0) : push(V.E, code);
    qel_unref(code);
    if (rc != qel_rc::ok) {
        cut(V.E, frame);
        scope_cut(sdepth);
        return nullptr;
    }
    V.depth++;
    qel_obj *r = run(frame);
    V.depth--;
    return r;
}

qel_obj *qel_evaluate(qel_obj *code) { return qel_evaluate_in(code, nullptr); }

// True when the message already begins with a position: "LINE: " or "FILE, LINE: ".  (Only the
// start counts: a library text inside the message may hold digits and colons of its own.)
static bool has_position(const char *m)
{
    const char *colon = strstr(m, ": ");
    if (!colon || colon == m)
        return false;
    const char *d = colon;
    while (d > m && d[-1] >= '0' && d[-1] <= '9')
        d--;
    if (d == colon)
        return false;
    return d == m || (d - m >= 2 && d[-2] == ',' && d[-1] == ' ');
}

i32 qel_current_line(const char **file)
{
    if (file)
        *file = V.file && ((qel_string *)V.file)->len ? ((qel_string *)V.file)->text : nullptr;
    return V.line;
}

// "%s, %d: %s" with file and line, "%d: %s" with a line, "%s: %s" with a file; a message that
// already begins with a position stays as it is.
void qel_error_where(i32 line, const char *file)
{
    if (!qel_message)
        qel_fail("error");
    if (has_position(qel_message))
        return;
    if (file && *file && line > 0)
        qel_fail("%s, %d: %s", file, (int)line, qel_message);
    else if (line > 0)
        qel_fail("%d: %s", (int)line, qel_message);
    else if (file && *file)
        qel_fail("%s: %s", file, qel_message);
}

// exit(): a non-zero int or a non-empty string ends with "program exit" (or the string); no
// argument, NULL, 0 or "" ends quietly.
qel_rc qel_exit(qel_obj *arg)
{
    qel_string *s = qel_as_string(arg);
    qel_int *i = qel_as_int(arg);
    bool loud = (s && s->len) || (i && i->value);
    V.ending = loud ? END_EXIT : END_EXIT_QUIET;
    if (s && s->len)
        return qel_fail("%s", s->text);
    return qel_fail("%s", loud ? qel_exit_text : qel_exit_quiet);
}

int qel_exit_kind(void) { return V.ending == END_EXIT ? 1 : V.ending == END_EXIT_QUIET ? 2 : 0; }

void qel_result(qel_obj *value)
{
    qel_ref(value);
    qel_unref(V.result);
    V.result = value;
}

qel_rc qel_define_builtin(qel_obj *scope, const char *name, qel_native_fn fn, const void *w1, const void *w2)
{
    qel_func *f = (qel_func *)qel_new_func();
    if (!f)
        return qel_rc::fail;
    f->flags |= QEL_F_TYPE;
    f->bname = name;
    f->fn = fn;
    f->word1 = w1;
    f->word2 = w2;
    qel_rc rc = mkvar(scope ? scope : V.statics, name, 'o', (qel_obj *)f);
    qel_unref(f);
    return rc;
}

void qel_set_step_budget(u64 n)
{
    V.budget = n;
    V.budget_on = n != 0;
}
