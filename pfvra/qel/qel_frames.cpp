// Records of the evaluator's execution stack: pc, catch, src and forall.  pc, catch and forall
// are born without a reference: the execution stack (an array) keeps them alive.
#include "pfvra/qel/qel_priv.h"

namespace {

u32 pc_mark(qel_obj *o)
{
    qel_mark_push(((qel_pc *)o)->code);
    return (u32)sizeof(qel_pc);
}

u32 catch_mark(qel_obj *o)
{
    qel_mark_push(((qel_catch *)o)->handler);
    return (u32)sizeof(qel_catch);
}

u32 src_mark(qel_obj *o)
{
    qel_mark_push(((qel_src *)o)->file);
    return (u32)sizeof(qel_src);
}

u32 forall_mark(qel_obj *o)
{
    qel_forall *f = (qel_forall *)o;
    qel_obj *parts[] = {f->container, f->body, f->value_agg, f->value_key, f->key_agg, f->key_key};
    for (qel_obj *p : parts)
        qel_mark_push(p);
    return (u32)sizeof(qel_forall);
}

// A new record without a reference (it must be stored before anything else allocates).
qel_obj *unheld(qel_obj *o)
{
    if (o)
        o->nrefs = 0;
    return o;
}

}  // namespace

// Finished call scopes, kept the same way (see qel_scope_release).  A scope is reused only for a
// struct of the same size whose keys sit in the same slots, so every name cache that was right
// for the old scope is right for the new one.
qel_struct *qel_spare_scopes[QEL_SCOPE_KEEP];
u32 qel_spare_scope_count;

qel_obj *qel_scope_reuse(qel_obj *autos)
{
    const qel_struct *a = qel_as_struct(autos);
    if (!a)
        return nullptr;
    // The most recently released scopes first: a recursive function finds its own at once.
    const u32 n = a->nslots;
    const qel_slot *from = a->slots;
    for (u32 k = qel_spare_scope_count, tried = 0; k-- > 0 && tried < 4; tried++) {
        qel_struct *s = qel_spare_scopes[k];
        if (s->nslots != n)
            continue;
        // The keys are checked and the autos' values (which the autos keep too) copied in one
        // pass: a kept scope that turns out not to fit is dead anyway, whatever it holds, and
        // handing on an autos' value is what a copy does too.
        qel_slot *to = s->slots;
        u32 i = 0;
        for (; i < n; i++) {
            qel_obj *key = from[i].key;
            if (to[i].key != key)
                break;
            to[i].value = key ? qel_shared(from[i].value) : from[i].value;
        }
        if (i < n)
            continue;
        qel_spare_scopes[k] = qel_spare_scopes[--qel_spare_scope_count];
        s->count = a->count;
        s->super = a->super;
        s->keys_of = a;
        s->keys_version = qel_scope_version;
        qel_names_watch(s);
        qel_names_watch((qel_struct *)a);
        qel_renew_object(s);
        s->nrefs = 1;
        return s;
    }
    return nullptr;
}

qel_obj *qel_spare_pcs[QEL_PC_KEEP];
u32 qel_spare_pc_count;

void qel_frames_forget(void) { qel_spare_pc_count = qel_spare_scope_count = 0; }

const qel_type qel_pc_type = {pc_mark, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "pc"};
const qel_type qel_catch_type = {catch_mark, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "catch"};
const qel_type qel_src_type = {src_mark, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "src"};
const qel_type qel_forall_type = {forall_mark, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "forall"};

qel_obj *qel_new_pc(qel_obj *code, u32 pos)
{
    if (qel_spare_pc_count) {
        qel_pc *p = (qel_pc *)qel_spare_pcs[--qel_spare_pc_count];
        qel_renew_object(p);
        p->code = code;
        p->pos = pos;
        p->once = 0;
        return p;
    }
    qel_pc *p = (qel_pc *)qel_new_record(sizeof(qel_pc), QEL_T_PC, &qel_pc_type);
    if (!p)
        return nullptr;
    p->code = code;
    p->pos = pos;
    p->once = 0;
    return unheld(p);
}

qel_obj *qel_new_catch(qel_obj *handler, u32 operand_depth, u32 scope_depth)
{
    qel_catch *c = (qel_catch *)qel_new_record(sizeof(qel_catch), QEL_T_CATCH, &qel_catch_type);
    if (!c)
        return nullptr;
    c->handler = handler;
    c->operand_depth = operand_depth;
    c->scope_depth = scope_depth;
    return unheld(c);
}

qel_obj *qel_new_src(i32 line, qel_obj *file)
{
    qel_src *s = (qel_src *)qel_new_record(sizeof(qel_src), QEL_T_SRC, &qel_src_type);
    if (!s)
        return nullptr;
    s->line = line;
    s->file = file;
    return s;
}

qel_obj *qel_new_forall(qel_obj *container, qel_obj *body, qel_obj *value_agg, qel_obj *value_key,
                        qel_obj *key_agg, qel_obj *key_key)
{
    qel_forall *f = (qel_forall *)qel_new_record(sizeof(qel_forall), QEL_T_FORALL, &qel_forall_type);
    if (!f)
        return nullptr;
    f->index = -1;
    f->container = container;
    f->body = body;
    f->value_agg = value_agg;
    f->value_key = value_key;
    f->key_agg = key_agg;
    f->key_key = key_key;
    return unheld(f);
}
