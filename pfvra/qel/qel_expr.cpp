// Parser, expressions: unary expressions, binary operators by right-spine insertion, and the
// bracketed literals (evaluated while parsing).
#include <cstdarg>
#include <cstdio>

#include "pfvra/general/lib_pool.h"
#include "pfvra/qel/qel_parse_priv.h"
#include "pfvra/qel/qel_priv.h"

namespace {

u32 live_nodes;  // tree nodes in existence: bounds the trees one statement can build

// Freed nodes kept for the next trees, linked through their right child: statements build and
// drop a few nodes each, and the library pool's calls cost more than building the nodes.
constexpr u32 SPARE_NODES = 64;
qel_node *spare_nodes;
u32 spare_count;

}  // namespace

namespace qel_pp {

// Fails with the message, or keeps the lexer's own message when the token is an error.
int bad(qel_parse *p, const char *fmt, ...)
{
    if (p->tok == T_ERROR && qel_message)
        return -1;
    char tmp[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    qel_fail("%s", tmp);
    return -1;
}

qel_node *node(i32 code, qel_node *l, qel_node *r, qel_obj *value)
{
    if (live_nodes >= QEL_MAX_NODES) {
        qel_fail("expression too complex");
        qel_unref(value);
        return nullptr;
    }
    qel_node *n = spare_nodes;
    if (n) {
        spare_nodes = n->right;
        spare_count--;
    } else {
        n = (qel_node *)lib_alloc(sizeof(qel_node));
    }
    if (!n) {
        qel_no_memory();
        qel_unref(value);
        return nullptr;
    }
    live_nodes++;
    *n = qel_node{code, 0, l, r, value};
    return n;
}

// Compiles a tree into a scratch array and evaluates it now: the value with one reference.  The
// array starts with the parser's line, so a failure is reported where the expression stands and
// not at the last statement that ran.
static qel_obj *run_tree(qel_parse *p, qel_node *t)
{
    held code(qel_new_array());
    if (!code.o)
        return nullptr;
    qel_mark_line(p, code.o);
    if (qel_compile_expr(code.o, t, QEL_MODE_VALUE) < 0)
        return nullptr;
    return qel_evaluate(code.o);
}

// constant-expression up to a terminator: evaluated at once.
int const_expr(qel_parse *p, qel_obj *code, i32 term, qel_obj **out)
{
    tree t;
    int r = expr(p, code, &t.n, term, 0);
    if (r <= 0)
        return r;
    *out = run_tree(p, t.n);
    return *out ? 1 : -1;
}

}  // namespace qel_pp

namespace {

using namespace qel_pp;

// ---- bracketed literals, all evaluated now

// The items e, e, ... "]" of an array or set literal, each evaluated now and added to agg (a set
// member gets the value 1).
int list_items(qel_parse *p, qel_obj *code, qel_obj *agg, const char *msg)
{
    bool set = qel_as_set(agg) != nullptr;
    for (;;) {
        qel_obj *v = nullptr;
        int r = const_expr(p, code, T_COMMA, &v);
        if (r < 0)
            return -1;
        if (r > 0) {
            qel_rc rc = set ? qel_assign(agg, v, qel_one) : qel_array_push((qel_array *)agg, v);
            qel_unref(v);
            if (rc != qel_rc::ok)
                return -1;
        }
        i32 t = next(p, code);
        if (t == T_RBRACK)
            return 1;
        if (t != T_COMMA || r == 0)
            return bad(p, "%s", msg);
    }
}

// "[array" e, e, ... "]" and "[set" e, e, ... "]"
int lit_list(qel_parse *p, qel_obj *code, qel_obj **out, bool set)
{
    held a(set ? qel_new_set() : qel_new_array());
    if (!a.o)
        return -1;
    const char *msg = set ? "\"[set expr, expr ...\" not followed by \"]\""
                          : "\"[array expr, expr ...\" not followed by \",\" or \"]\"";
    if (list_items(p, code, a.o, msg) < 0)
        return -1;
    *out = qel_ref(a.o);
    return 1;
}

// key "=" e of a struct literal; answers 0 at "]".
int struct_item(qel_parse *p, qel_obj *code, qel_obj *s)
{
    i32 t = next(p, code);
    held key;
    if (t == T_RBRACK) {
        unlex(p);
        return 0;
    }
    if (t == T_NAME) {
        key.o = take(p);
    } else if (t == T_LPAREN) {
        int r = const_expr(p, code, 0, &key.o);
        if (r <= 0)
            return r < 0 ? -1 : bad(p, "\"[struct ... (\" not followed by an expression");
        if (next(p, code) != T_RPAREN)
            return bad(p, "\"[struct ... (expr\" not followed by \")\"");
    } else {
        return bad(p, "\"[struct ... key\" not followed by \"=\"");
    }
    if (next(p, code) != T_ASSIGN)
        return bad(p, "\"[struct ... key\" not followed by \"=\"");
    held v;
    int r = const_expr(p, code, T_COMMA, &v.o);
    if (r <= 0)
        return r < 0 ? -1 : bad(p, "\"[struct ... ident =\" not followed by an expression");
    return qel_assign(s, key.o, v.o) == qel_rc::ok ? 1 : -1;
}

// "[struct" [":" super ","] key "=" e, ... "]"
int lit_struct(qel_parse *p, qel_obj *code, qel_obj **out)
{
    held s(qel_new_struct()), super;
    if (!s.o)
        return -1;
    if (next(p, code) == T_COLON) {
        int r = const_expr(p, code, T_COMMA, &super.o);
        if (r <= 0)
            return r < 0 ? -1 : bad(p, "\"[struct :\" not followed by an expression");
        if (!qel_as_struct(super.o))
            return bad(p, "the struct literal's super is not a struct");
        i32 t = next(p, code);
        if (t != T_COMMA && t != T_RBRACK)
            return bad(p, "\"[struct : expr\" not followed by \",\" or \"]\"");
        if (t == T_RBRACK)
            unlex(p);
    } else {
        unlex(p);
    }
    for (;;) {
        int r = struct_item(p, code, s.o);
        if (r < 0)
            return -1;
        i32 t = next(p, code);
        if (t == T_RBRACK)
            break;
        if (t != T_COMMA || r == 0)
            return bad(p, "\"[struct ... key = expr\" not followed by \",\" or \"]\"");
    }
    ((qel_struct *)s.o)->super = (qel_struct *)super.o;
    qel_scope_version++;
    *out = qel_ref(s.o);
    return 1;
}

// "[func" "(" params ")" compound "]"
int lit_func(qel_parse *p, qel_obj *code, qel_obj **out)
{
    if (next(p, code) != T_LPAREN)
        return bad(p, "\"[func\" not followed by function body");
    held name(qel_new_string("", 0));
    if (!name.o || define_function(p, name.o, out) < 0)
        return -1;
    if (next(p, code) != T_RBRACK) {
        qel_unref(*out);
        return bad(p, "\"[func function-body \" not followed by \"]\"");
    }
    return 1;
}

int bracket(qel_parse *p, qel_obj *code, qel_node **out)
{
    if (next(p, code) != T_NAME)
        return bad(p, "\"[\" not followed by an identifier");
    qel_obj *v = nullptr;
    int r;
    if (is_word(p, "array"))
        r = lit_list(p, code, &v, false);
    else if (is_word(p, "struct"))
        r = lit_struct(p, code, &v);
    else if (is_word(p, "set"))
        r = lit_list(p, code, &v, true);
    else if (is_word(p, "func"))
        r = lit_func(p, code, &v);
    else
        return bad(p, "\"[\" not followed by \"array\", \"struct\", \"set\" or \"func\"");
    if (r < 0)
        return -1;
    *out = node(T_CONST, nullptr, nullptr, v);
    return *out ? 1 : -1;
}

// One or more adjacent string literals, concatenated.
int strings(qel_parse *p, qel_obj *code, qel_node **out)
{
    held s(take(p));
    while (next(p, code) == T_STRING) {
        qel_obj *more = take(p);
        qel_obj *cat = qel_binary(s.o, more, QEL_OP_ADD);
        qel_unref(more);
        if (!cat)
            return -1;
        qel_unref(s.o);
        s.o = cat;
    }
    unlex(p);
    *out = node(T_STRING, nullptr, nullptr, qel_ref(s.o));
    return *out ? 1 : -1;
}

int primary(qel_parse *p, qel_obj *code, qel_node **out)
{
    i32 t = next(p, code);
    if (t == T_NAME) {
        if (is_word(p, "NULL"))
            *out = node(T_NULL, nullptr, nullptr, nullptr);
        else
            *out = node(T_NAME, nullptr, nullptr, take(p));
        return *out ? 1 : -1;
    }
    if (t == T_INT || t == T_FLOAT) {
        qel_obj *v = t == T_INT ? qel_new_int((i32)p->tok_int) : qel_new_float(p->tok_float);
        *out = v ? node(t, nullptr, nullptr, v) : nullptr;
        return *out ? 1 : -1;
    }
    if (t == T_STRING)
        return strings(p, code, out);
    if (t == T_REGEX) {
        qel_string *pat = (qel_string *)p->tok_obj;
        qel_obj *re = qel_new_regexp(pat->text);
        *out = re ? node(T_CONST, nullptr, nullptr, re) : nullptr;
        return *out ? 1 : -1;
    }
    if (t == T_LPAREN) {
        int r = expr(p, code, out, 0, 0);
        if (r <= 0)
            return r < 0 ? -1 : bad(p, "\"(\" not followed by an expression");
        (*out)->closed = 1;
        if (next(p, code) != T_RPAREN)
            return bad(p, "\"( expr\" not followed by \")\"");
        return 1;
    }
    if (t == T_LBRACK)
        return bracket(p, code, out);
    unlex(p);
    return 0;
}

// "(" arguments ")": a call node whose chain holds the last argument first.
int call_args(qel_parse *p, qel_obj *code, qel_node **fn)
{
    tree chain;
    if (next(p, code) != T_RPAREN) {
        unlex(p);
        for (;;) {
            qel_node *arg = nullptr;
            int r = expr(p, code, &arg, T_COMMA, 0);
            if (r <= 0)
                return r < 0 ? -1 : bad(p, "error in function call arguments");
            qel_node *link = node(T_COMMA, arg, chain.n, nullptr);
            if (!link) {
                qel_node_free(arg);
                return -1;
            }
            chain.n = link;
            i32 t = next(p, code);
            if (t == T_RPAREN)
                break;
            if (t != T_COMMA)
                return bad(p, "error in function call arguments");
        }
    }
    if (next(p, code) == T_LBRACE)
        return bad(p, "function definition without a storage class");
    unlex(p);
    qel_node *c = node(T_LPAREN, *fn, chain.n, nullptr);
    if (!c)
        return -1;
    chain.release();
    *fn = c;
    return 1;
}

// "." or "->" followed by a name or "(" expression ")".
int member(qel_parse *p, qel_obj *code, qel_node **obj, i32 kind)
{
    qel_node *key = nullptr;
    i32 t = next(p, code);
    if (t == T_NAME) {
        key = node(T_STRING, nullptr, nullptr, take(p));
        if (!key)
            return -1;
    } else if (t == T_LPAREN) {
        int r = expr(p, code, &key, 0, 0);
        if (r <= 0)
            return r < 0 ? -1 : bad(p, "\".\" not followed by an identifier or \"(\"");
        if (next(p, code) != T_RPAREN) {
            qel_node_free(key);
            return bad(p, "\"( expr\" not followed by \")\"");
        }
    } else {
        return bad(p, "\".\" not followed by an identifier or \"(\"");
    }
    qel_node *n = node(kind, *obj, key, nullptr);
    if (!n) {
        qel_node_free(key);
        return -1;
    }
    *obj = n;
    return 1;
}

int postfix(qel_parse *p, qel_obj *code, qel_node **n)
{
    for (;;) {
        i32 t = next(p, code);
        int r = 1;
        if (t == T_LPAREN) {
            r = call_args(p, code, n);
        } else if (t == T_LBRACK) {
            qel_node *key = nullptr;
            r = expr(p, code, &key, 0, 0);
            if (r == 0)
                return bad(p, "\"[\" not followed by an expression");
            if (r > 0 && next(p, code) != T_RBRACK) {
                qel_node_free(key);
                return bad(p, "\"[ expr\" not followed by \"]\"");
            }
            qel_node *x = r > 0 ? node(T_LBRACK, *n, key, nullptr) : nullptr;
            if (r > 0 && !x) {
                qel_node_free(key);
                r = -1;
            }
            if (x)
                *n = x;
        } else if (t == T_DOT || t == T_ARROW) {
            r = member(p, code, n, t);
        } else if (t == T_INC || t == T_DEC) {
            qel_node *x = node(t, nullptr, *n, nullptr);
            if (!x)
                return -1;
            x->closed = 1;
            *n = x;
            return 1;
        } else {
            unlex(p);
            return 1;
        }
        if (r < 0)
            return -1;
    }
}

bool prefix_token(i32 t)
{
    if (t == T_NOT || t == T_INC || t == T_DEC || t == T_DOLLAR || t == T_AT)
        return true;
    if (qel_tok_kind(t) != QEL_K_BINOP)
        return false;
    i32 sub = qel_tok_sub(t);
    return sub == QEL_OP_MUL || sub == QEL_OP_ADD || sub == QEL_OP_SUB || sub == QEL_OP_MATCH ||
           sub == QEL_OP_BAND;
}

// "-" then the integer text 2147483648: the most negative int, which as a literal needs one bit
// more than an int holds (the lexer reads it as a float, marked with its integer value in
// tok_int).  Anything else is given back.
int most_negative_int(qel_parse *p, qel_obj *code, qel_node **out)
{
    if (next(p, code) != T_FLOAT || p->tok_int != (i64)1 << 31) {
        unlex(p);
        return 0;
    }
    qel_obj *v = qel_new_int(INT32_MIN);
    tree n;
    n.n = v ? node(T_INT, nullptr, nullptr, v) : nullptr;
    if (!n.n || postfix(p, code, &n.n) < 0)
        return -1;
    *out = n.release();
    return 1;
}

// unary-expression: prefix operators, then a primary with its postfix chain.
int unary(qel_parse *p, qel_obj *code, qel_node **out)
{
    nest guard(p);
    if (!guard.ok)
        return too_deep();
    i32 t = next(p, code);
    if (t == qel_binop_code(QEL_OP_SUB)) {
        if (int r = most_negative_int(p, code, out))
            return r;
    }
    if (prefix_token(t)) {
        qel_node *operand = nullptr;
        int r = unary(p, code, &operand);
        if (r <= 0)
            return r < 0 ? -1 : bad(p, "badly formed expression");
        *out = node(t, operand, nullptr, nullptr);
        if (!*out) {
            qel_node_free(operand);
            return -1;
        }
        (*out)->closed = 1;
        return 1;
    }
    unlex(p);
    tree n;
    int r = primary(p, code, &n.n);
    if (r <= 0)
        return r;
    if (postfix(p, code, &n.n) < 0)
        return -1;
    *out = n.release();
    return 1;
}

bool descends(const qel_node *n, int prec)
{
    return n && !n->closed && n->right && qel_tok_kind(n->code) == QEL_K_BINOP && qel_tok_prec(n->code) > prec;
}

// expression: unary-expressions joined by binary operators, built by right-spine insertion.
// Equal precedences group left; assignments compare as 13 so they group right.
}  // namespace

int qel_pp::expr(qel_parse *p, qel_obj *code, qel_node **out, i32 term1, i32 term2)
{
    nest guard(p);
    if (!guard.ok)
        return too_deep();
    tree root;
    int r = unary(p, code, &root.n);
    if (r <= 0)
        return r;
    for (;;) {
        i32 t = next(p, code);
        if (qel_tok_kind(t) != QEL_K_BINOP || t == term1 || t == term2) {
            unlex(p);
            break;
        }
        int prec = qel_tok_prec(t) == 14 ? 13 : qel_tok_prec(t);
        qel_node **slot = &root.n;
        int walked = 0;  // the spine is as long as the tree is deep, which the compiler bounds
        while (descends(*slot, prec) && ++walked <= QEL_MAX_TREE)
            slot = &(*slot)->right;
        if (walked > QEL_MAX_TREE)
            return qel_fail("expression nested too deeply"), -1;
        qel_node *n = node(t, *slot, nullptr, nullptr);
        if (!n)
            return -1;
        *slot = n;
        r = unary(p, code, &n->right);
        if (r <= 0)
            return r < 0 ? -1 : bad(p, "\"expr %s\" not followed by an expression", qel_op_text[qel_tok_sub(t)]);
    }
    *out = root.release();
    return 1;
}


// Without recursion, so a tree of any shape goes in constant stack: a node with a left child is
// rotated right until it has none, then it goes and its right child follows.
void qel_node_free(qel_node *n)
{
    while (n) {
        if (qel_node *l = n->left) {
            n->left = l->right;
            l->right = n;
            n = l;
            continue;
        }
        qel_node *r = n->right;
        qel_unref(n->value);
        if (spare_count < SPARE_NODES) {
            n->right = spare_nodes;
            spare_nodes = n;
            spare_count++;
        } else {
            lib_free(n);
        }
        live_nodes--;
        n = r;
    }
}

void qel_node_spares_free(void)
{
    while (qel_node *n = spare_nodes) {
        spare_nodes = n->right;
        lib_free(n);
    }
    spare_count = 0;
}

