// Expression compiler: a parsed tree to code for its value, an lvalue (aggregate and key) or its
// side effects only.
//
// Arguments go on the operand stack last first, so that the first argument lies nearest the
// function: f(1, 2) becomes 2 1 f call(2).
#include <initializer_list>

#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_priv.h"

namespace {

// Walks an expression tree recursively and appends operands and operators to a code array in
// postfix order. compile picks a handler by token and by which children the node has, and the
// handlers call it back for their operands with the mode that says what the code should leave on
// the operand stack. Operands that may be skipped at run time go into arrays of their own, nested
// in the code. The compiling functions return 1 or -1; a failure ends the walk and leaves what was
// already appended in the array.
constexpr i32 T_NAME = qel_tok(QEL_K_NAME), T_INT = qel_tok(QEL_K_INT), T_FLOAT = qel_tok(QEL_K_FLOAT),
              T_NULL = qel_tok(QEL_K_NULL), T_LPAREN = qel_tok(QEL_K_LPAREN), T_LBRACK = qel_tok(QEL_K_LBRACK),
              T_DOT = qel_tok(QEL_K_DOT), T_ARROW = qel_tok(QEL_K_ARROW), T_STRING = qel_tok(QEL_K_STRING),
              T_NOT = qel_tok(QEL_K_NOT), T_INC = qel_tok(QEL_K_INC), T_DEC = qel_tok(QEL_K_DEC),
              T_CONST = qel_tok(QEL_K_CONST), T_DOLLAR = qel_tok(QEL_K_DOLLAR), T_AT = qel_tok(QEL_K_AT);

int compile(qel_obj *code, qel_node *n, int mode, int depth);

int push(qel_obj *code, qel_obj *item) { return qel_code_push(code, item) == qel_rc::ok ? 1 : -1; }
int push_op(qel_obj *code, int which) { return push(code, qel_static_ops[which]); }
// Takes over the creation reference of o and drops it whether or not the push worked. A null o
// means the creation failed, so callers can pass a constructor's result straight in.
int push_new(qel_obj *code, qel_obj *o)
{
    if (!o)
        return -1;
    int r = push(code, o);
    qel_unref(o);
    return r;
}

// The tail every value-only node needs in the other modes: a temporary lvalue, or a pop.
int finish_value(qel_obj *code, int mode)
{
    // Expects the code so far to leave exactly one value, which is then wrapped, popped or left as
    // it is.
    if (mode == QEL_MODE_LVALUE)
        return push_op(code, QO_TMPLVALUE);
    if (mode == QEL_MODE_EFFECT)
        return push_op(code, QO_POP);
    return 1;
}

int constant(qel_obj *code, qel_obj *v, int mode)
{
    if (mode == QEL_MODE_EFFECT)
        return 1;
    // Names are pushed bare by compile, so a string constant needs the quote operator ahead of it
    // to be told apart from a name.
    if (v->tcode == QEL_T_STRING && push_op(code, QO_QUOTE) < 0)
        return -1;
    if (push(code, v) < 0)
        return -1;
    return finish_value(code, mode);
}

// "$" expression: evaluated now, the result becomes a constant.
int dollar(qel_obj *code, qel_node *n, int mode, int depth)
{
    // The operand gets its own array, since it runs during compilation and only its result belongs
    // in code: $(2 + 3) leaves just the constant 5. In effect mode it is still evaluated, but
    // nothing is emitted.
    qel_obj *scratch = qel_new_array();
    if (!scratch)
        return -1;
    int r = compile(scratch, n->left, QEL_MODE_VALUE, depth);
    qel_obj *v = r < 0 ? nullptr : qel_evaluate(scratch);
    qel_unref(scratch);
    if (!v)
        return -1;
    r = constant(code, v, mode);
    qel_unref(v);
    return r;
}

int call(qel_obj *code, qel_node *n, int mode, int depth)
{
    // The links chain through right with the last argument first, so walking them in order gives
    // the stack order the call needs. Arguments and function are compiled for their values in each
    // mode, because the call consumes them.
    i32 argc = 0;
    for (qel_node *link = n->right; link; link = link->right, argc++)
        if (compile(code, link->left, QEL_MODE_VALUE, depth) < 0)
            return -1;
    if (compile(code, n->left, QEL_MODE_VALUE, depth) < 0 || push_new(code, qel_op_call(argc)) < 0)
        return -1;
    return finish_value(code, mode);
}

// a[k], a.k and a->k (the last fetches through the pointer a first).
int index(qel_obj *code, qel_node *n, int mode, int depth)
{
    int sub = mode == QEL_MODE_EFFECT ? QEL_MODE_EFFECT : QEL_MODE_VALUE;
    if (n->code == T_ARROW)
        sub = QEL_MODE_VALUE;
    if (compile(code, n->left, sub, depth) < 0)
        return -1;
    if (n->code == T_ARROW && push_op(code, QO_PTRFETCH) < 0)
        return -1;
    if (n->code == T_ARROW && mode == QEL_MODE_EFFECT && push_op(code, QO_POP) < 0)
        return -1;
    if (compile(code, n->right, sub, depth) < 0)
        return -1;
    // An lvalue is the aggregate and key still lying on the stack, so only value mode adds the
    // fetch.
    return mode == QEL_MODE_VALUE ? push_op(code, QO_DOT) : 1;
}

// ++x, --x (prefix, and postfix used for effect): lvalue, dotkeep, 1, op, assign(mode).
int increment(qel_obj *code, qel_node *target, i32 sub, int mode, bool postfix, int depth)
{
    if (compile(code, target, QEL_MODE_LVALUE, depth) < 0)
        return -1;
    // The keep operator leaves the lvalue in place beneath the fetched value, so the closing
    // assignment still has its target.
    if (push_op(code, postfix ? QO_DOTRKEEP : QO_DOTKEEP) < 0 || push(code, qel_one) < 0)
        return -1;
    if (push_new(code, qel_op_binary(sub)) < 0)
        return -1;
    return push_new(code, qel_op_assign(postfix ? 2 : mode));
}

int prefix(qel_obj *code, qel_node *n, int mode, int depth)
{
    i32 t = n->code;
    if (t == T_INC || t == T_DEC)
        return increment(code, n->left, t == T_INC ? QEL_OP_ADD : QEL_OP_SUB, mode, false, depth);
    if (t == T_DOLLAR)
        return dollar(code, n, mode, depth);
    i32 sub = qel_tok_kind(t) == QEL_K_BINOP ? qel_tok_sub(t) : 0;
    if (sub == QEL_OP_MUL) {  // *p
        if (compile(code, n->left, QEL_MODE_VALUE, depth) < 0)
            return -1;
        // The pointer itself already says where to store, so it is converted to an lvalue without
        // fetching what it points at.
        if (mode == QEL_MODE_LVALUE)
            return push_op(code, QO_PTRLVALUE);
        return push_op(code, QO_PTRFETCH) < 0 ? -1 : finish_value(code, mode);
    }
    if (sub == QEL_OP_BAND) {  // &lvalue
        // With no use for the pointer, the operand is compiled for effect only and need not be an
        // lvalue.
        if (mode == QEL_MODE_EFFECT)
            return compile(code, n->left, QEL_MODE_EFFECT, depth);
        if (compile(code, n->left, QEL_MODE_LVALUE, depth) < 0 || push_op(code, QO_MKPTR) < 0)
            return -1;
        return finish_value(code, mode);
    }
    if (compile(code, n->left, QEL_MODE_VALUE, depth) < 0)
        return -1;
    int r = 1;
    if (t == T_AT)
        r = push_op(code, QO_ATOMIC);
    else if (t == T_NOT)
        r = push_new(code, qel_op_unary(0));
    else if (sub == QEL_OP_SUB || sub == QEL_OP_MATCH)
        r = push_new(code, qel_op_unary(sub));
    return r < 0 ? -1 : finish_value(code, mode);
}

// c ? a : b: both branches compiled into arrays in the requested mode.
int conditional(qel_obj *code, qel_node *n, int mode, int depth)
{
    qel_node *colon = n->right;
    if (!colon || colon->code != qel_binop_code(QEL_OP_COLON) || colon->closed)
        return qel_fail("syntax error in \"? :\" use"), -1;
    if (compile(code, n->left, QEL_MODE_VALUE, depth) < 0)
        return -1;
    // Both branches use the caller's mode, so whichever runs leaves the stack in the requested
    // shape and no finish_value is needed. Value code for c ? a : b is c [a] [b] ifelse.
    for (qel_node *branch : {colon->left, colon->right}) {
        qel_obj *a = qel_new_array();
        if (!a)
            return -1;
        int r = compile(a, branch, mode, depth);
        if (r >= 0)
            r = push(code, a);
        qel_unref(a);
        if (r < 0)
            return -1;
    }
    return push_op(code, QO_IFELSE);
}

int logical(qel_obj *code, qel_node *n, int mode, int depth, bool andand)
{
    if (mode == QEL_MODE_LVALUE)
        return qel_fail("lvalue required"), -1;
    if (compile(code, n->left, QEL_MODE_VALUE, depth) < 0)
        return -1;
    qel_obj *a = qel_new_array();
    if (!a)
        return -1;
    // The right side is compiled for its value even in effect mode, because the operator leaves a
    // result that is popped afterwards: a && b for effect is a [b] andand pop.
    int r = compile(a, n->right, QEL_MODE_VALUE, depth);
    if (r >= 0)
        r = push(code, a);
    qel_unref(a);
    if (r < 0 || push_op(code, andand ? QO_ANDAND : QO_OROR) < 0)
        return -1;
    return mode == QEL_MODE_EFFECT ? push_op(code, QO_POP) : 1;
}

int binary(qel_obj *code, qel_node *n, int mode, int depth)
{
    i32 sub = qel_tok_sub(n->code);
    if (sub == QEL_OP_COMMA) {
        if (compile(code, n->left, QEL_MODE_EFFECT, depth) < 0)
            return -1;
        // Only the right side takes the caller's mode, so a comma expression can be an lvalue when
        // its right side is one.
        return compile(code, n->right, mode, depth);
    }
    if (sub == QEL_OP_QUEST)
        return conditional(code, n, mode, depth);
    if (sub == QEL_OP_COLON)
        return qel_fail("syntax error in \"? :\" use"), -1;
    if (sub == QEL_OP_ANDAND || sub == QEL_OP_OROR)
        return logical(code, n, mode, depth, sub == QEL_OP_ANDAND);
    if (sub == QEL_OP_ASSIGN || sub == QEL_OP_SWAP) {
        if (compile(code, n->left, QEL_MODE_LVALUE, depth) < 0)
            return -1;
        if (compile(code, n->right, sub == QEL_OP_SWAP ? QEL_MODE_LVALUE : QEL_MODE_VALUE, depth) < 0)
            return -1;
        // The operator carries the mode and leaves the requested result itself, so finish_value is
        // not called.
        return push_new(code, sub == QEL_OP_SWAP ? qel_op_swap(mode) : qel_op_assign(mode));
    }
    if (qel_tok_prec(n->code) == 14) {  // compound assignment
        if (compile(code, n->left, QEL_MODE_LVALUE, depth) < 0 || push_op(code, QO_DOTKEEP) < 0)
            return -1;
        // The subtype stays in its assignment form, which qel_binary reduces to the plain
        // operator. For x += 2 the code is the lvalue of x, dotkeep, 2, binary, assign.
        if (compile(code, n->right, QEL_MODE_VALUE, depth) < 0 || push_new(code, qel_op_binary(sub)) < 0)
            return -1;
        return push_new(code, qel_op_assign(mode));
    }
    if (mode == QEL_MODE_LVALUE)
        return qel_fail("lvalue required"), -1;
    if (compile(code, n->left, mode, depth) < 0 || compile(code, n->right, mode, depth) < 0)
        return -1;
    // For effect the operator is dropped and just the operands' effects remain, so f() / 0 calls f
    // and never divides.
    return mode == QEL_MODE_EFFECT ? 1 : push_new(code, qel_op_binary(sub));
}

int compile(qel_obj *code, qel_node *n, int mode, int depth)
{
    // depth is passed by value, so it counts nesting and not the number of nodes; siblings start
    // from the same level. The limit bounds this recursion.
    if (++depth > QEL_MAX_TREE)
        return qel_fail("expression nested too deeply"), -1;
    i32 t = n->code;
    if (t == T_NAME) {
        if (mode == QEL_MODE_EFFECT)
            return 1;
        if (mode == QEL_MODE_LVALUE && push_op(code, QO_NAMELV) < 0)
            return -1;
        return push(code, n->value);
    }
    if (t == T_NULL)
        return constant(code, qel_null, mode);
    if (t == T_INT || t == T_FLOAT || t == T_STRING || t == T_CONST)
        return constant(code, n->value, mode);
    // Calls must be caught before the prefix test below: f() has a left child and no right one,
    // just like a prefix operator.
    if (t == T_LPAREN)
        return call(code, n, mode, depth);
    if (t == T_LBRACK || t == T_DOT || t == T_ARROW)
        return index(code, n, mode, depth);
    if ((t == T_INC || t == T_DEC) && !n->left) {  // postfix
        i32 sub = t == T_INC ? QEL_OP_ADD : QEL_OP_SUB;
        if (mode == QEL_MODE_LVALUE)
            return increment(code, n->right, sub, QEL_MODE_VALUE, true, depth) < 0 ? -1 : push_op(code, QO_TMPLVALUE);
        // For effect the old value is not wanted, so x++ compiles exactly as ++x.
        return increment(code, n->right, sub, mode, mode != QEL_MODE_EFFECT, depth);
    }
    if (n->left && !n->right)
        return prefix(code, n, mode, depth);
    return binary(code, n, mode, depth);
}

}  // namespace

// The caller keeps its own reference to item and drops it separately, as push_new does.
qel_rc qel_code_push(qel_obj *code, qel_obj *item)
{
    qel_array *a = qel_as_array(code);
    if (!a)
        return qel_fail("internal error: code is not an array");
    return qel_array_push(a, item);
}

// An empty expression counts as the null constant, which emits nothing in effect mode. Returns 1,
// or -1 on failure, after which code may hold an incomplete sequence that must not be run.
int qel_compile_expr(qel_obj *code, qel_node *tree, int mode)
{
    if (!tree)
        return constant(code, qel_null, mode);
    return compile(code, tree, mode, 0);
}
