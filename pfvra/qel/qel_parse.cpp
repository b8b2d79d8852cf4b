// Parser: statements, declarations and expressions, one statement at a time.
//
// Statements are emitted straight into code arrays; expressions are built as trees and handed to
// the expression compiler.  Declarations, bracketed literals, case labels and initialisers are
// evaluated while parsing, in the scope current at that moment.
//
// Answers: 1 parsed, 0 nothing here (the token is pushed back), -1 error with the message set.
// Every function keeps a reference on what it builds until it is stored, because evaluating a
// constant may collect.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_strfile.h"
#include "pfvra/sqm/pool.h"

namespace {

u32 live_nodes;  // tree nodes in existence: bounds the trees one statement can build

constexpr i32 T_NAME = qel_tok(QEL_K_NAME), T_SEMI = qel_tok(QEL_K_SEMI), T_EOF = qel_tok(QEL_K_EOF),
              T_INT = qel_tok(QEL_K_INT), T_FLOAT = qel_tok(QEL_K_FLOAT), T_ERROR = qel_tok(QEL_K_ERROR),
              T_NULL = qel_tok(QEL_K_NULL), T_LPAREN = qel_tok(QEL_K_LPAREN), T_RPAREN = qel_tok(QEL_K_RPAREN),
              T_LBRACE = qel_tok(QEL_K_LBRACE), T_RBRACE = qel_tok(QEL_K_RBRACE),
              T_LBRACK = qel_tok(QEL_K_LBRACK), T_RBRACK = qel_tok(QEL_K_RBRACK), T_DOT = qel_tok(QEL_K_DOT),
              T_ARROW = qel_tok(QEL_K_ARROW), T_REGEX = qel_tok(QEL_K_REGEX), T_STRING = qel_tok(QEL_K_STRING),
              T_NOT = qel_tok(QEL_K_NOT), T_INC = qel_tok(QEL_K_INC), T_DEC = qel_tok(QEL_K_DEC),
              T_CONST = qel_tok(QEL_K_CONST), T_DOLLAR = qel_tok(QEL_K_DOLLAR), T_AT = qel_tok(QEL_K_AT);
const i32 T_COMMA = qel_binop_code(QEL_OP_COMMA), T_ASSIGN = qel_binop_code(QEL_OP_ASSIGN),
          T_COLON = qel_binop_code(QEL_OP_COLON), T_IN = qel_binop_code(QEL_OP_IN);

// ---- tokens

i32 next(qel_parse *p, qel_obj *code) { return qel_lex(p, code); }

void unlex(qel_parse *p)
{
    qel_unref(p->back_obj);
    p->back = p->tok;
    p->back_obj = p->tok_obj;
    p->back_int = p->tok_int;
    p->back_float = p->tok_float;
    p->tok_obj = nullptr;
}

qel_obj *take(qel_parse *p)
{
    qel_obj *o = p->tok_obj;
    p->tok_obj = nullptr;
    return o;
}

// The current token is the name word (names are atomic, so text comparison is enough).
bool is_word(const qel_parse *p, const char *word)
{
    const qel_string *s = qel_as_string(p->tok_obj);
    return p->tok == T_NAME && s && s->len == strlen(word) && !memcmp(s->text, word, s->len);
}

// Fails with the message, or keeps the lexer's own message when the token is an error.
int bad(qel_parse *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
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

// Keeps native recursion bounded: each nested statement or expression level takes one step.
struct nest {
    qel_parse *p;
    bool ok;
    explicit nest(qel_parse *pp) : p(pp), ok(++pp->depth <= QEL_MAX_NEST) {}
    ~nest() { p->depth--; }
};
int too_deep(void) { return qel_fail("statements or expressions nested too deeply"), -1; }

// ---- trees

qel_node *node(i32 code, qel_node *l, qel_node *r, qel_obj *value)
{
    if (live_nodes >= QEL_MAX_NODES) {
        qel_fail("expression too complex");
        qel_unref(value);
        return nullptr;
    }
    qel_node *n = (qel_node *)lib_calloc(1, sizeof(qel_node));
    if (!n) {
        qel_no_memory();
        qel_unref(value);
        return nullptr;
    }
    live_nodes++;
    *n = qel_node{code, 0, l, r, value};
    return n;
}

// Owner of a tree for one parsing function: frees it unless released.
struct tree {
    qel_node *n = nullptr;
    ~tree() { qel_node_free(n); }
    qel_node *release()
    {
        qel_node *r = n;
        n = nullptr;
        return r;
    }
};

// Owner of one object reference.
struct held {
    qel_obj *o;
    explicit held(qel_obj *x = nullptr) : o(x) {}
    ~held() { qel_unref(o); }
    held(const held &) = delete;
    held &operator=(const held &) = delete;
};

int expr(qel_parse *p, qel_obj *code, qel_node **out, i32 term1, i32 term2);
int statement(qel_parse *p, qel_obj *code, qel_obj *table, const char *context);
int compound(qel_parse *p, qel_obj *code, qel_obj *table);
int define_function(qel_parse *p, qel_obj *name, qel_obj **out);

// Compiles a tree into a scratch array and evaluates it now: the value with one reference.
qel_obj *run_tree(qel_node *t)
{
    held code(qel_new_array());
    if (!code.o || qel_compile_expr(code.o, t, QEL_MODE_VALUE) < 0)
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
    *out = run_tree(t.n);
    return *out ? 1 : -1;
}

// Stores key = value in s itself, with its super chain detached for the store.
qel_rc define(qel_obj *target, qel_obj *key, qel_obj *value)
{
    qel_struct *s = qel_as_struct(target);
    if (!s)
        return qel_fail("attempt to write on constant struct");
    qel_struct *super = s->super;
    s->super = nullptr;
    qel_rc rc = qel_assign(s, key, value);
    s->super = super;
    return rc;
}

bool holds(qel_obj *target, qel_obj *key)
{
    qel_struct *s = qel_as_struct(target);
    if (!s)
        return false;
    qel_struct *super = s->super, *found;
    s->super = nullptr;
    bool r = qel_struct_lookup(s, key, &found)->key != nullptr;
    s->super = super;
    return r;
}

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

// unary-expression: prefix operators, then a primary with its postfix chain.
int unary(qel_parse *p, qel_obj *code, qel_node **out)
{
    nest guard(p);
    if (!guard.ok)
        return too_deep();
    i32 t = next(p, code);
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
int expr(qel_parse *p, qel_obj *code, qel_node **out, i32 term1, i32 term2)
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

// ---- statements

// A sub-statement into its own array.
int sub_statement(qel_parse *p, qel_obj **arr, const char *context)
{
    held a(qel_new_array());
    if (!a.o)
        return -1;
    int r = statement(p, a.o, nullptr, context);
    if (r < 0)
        return -1;
    *arr = qel_ref(a.o);
    return 1;
}

qel_rc push_op(qel_obj *code, qel_obj *op) { return qel_code_push(code, op); }

// "(" expression ")" after if, while and switch, compiled as a value into code.
int paren_cond(qel_parse *p, qel_obj *code, const char *kw)
{
    if (next(p, code) != T_LPAREN)
        return bad(p, "\"%s\" not followed by a \"(\"", kw);
    tree t;
    int r = expr(p, code, &t.n, 0, 0);
    if (r <= 0)
        return r < 0 ? -1 : bad(p, "\"%s (\" not followed by an expression", kw);
    if (next(p, code) != T_RPAREN)
        return bad(p, "\"%s (expr\" not followed by \")\"", kw);
    return qel_compile_expr(code, t.n, QEL_MODE_VALUE);
}

// if "(" expression ")" statement [else statement]
int st_if(qel_parse *p, qel_obj *code)
{
    if (paren_cond(p, code, "if") < 0)
        return -1;
    held then_a, else_a;
    if (sub_statement(p, &then_a.o, "if (expr)") < 0)
        return -1;
    p->data_skipped = 0;
    next(p, code);
    if (!is_word(p, "else")) {
        if (p->data_skipped)
            return bad(p, "inline data follows an \"if\" without \"else\": end the \"if\" before the data");
        unlex(p);
        if (push_op(code, then_a.o) != qel_rc::ok)
            return -1;
        return push_op(code, qel_static_ops[QO_IF]) == qel_rc::ok ? 1 : -1;
    }
    if (sub_statement(p, &else_a.o, "if (expr) stmt else") < 0)
        return -1;
    if (push_op(code, then_a.o) != qel_rc::ok || push_op(code, else_a.o) != qel_rc::ok)
        return -1;
    return push_op(code, qel_static_ops[QO_IFELSE]) == qel_rc::ok ? 1 : -1;
}

// while "(" expression ")" statement: body = condition, ifnotbreak, statement.
int st_while(qel_parse *p, qel_obj *code)
{
    held body(qel_new_array());
    if (!body.o || paren_cond(p, body.o, "while") < 0)
        return -1;
    if (push_op(body.o, qel_static_ops[QO_IFNOTBREAK]) != qel_rc::ok)
        return -1;
    if (statement(p, body.o, nullptr, "while (expr)") < 0)
        return -1;
    if (push_op(code, body.o) != qel_rc::ok)
        return -1;
    return push_op(code, qel_static_ops[QO_LOOP]) == qel_rc::ok ? 1 : -1;
}

// do statement while "(" expression ")" ";"
int st_do(qel_parse *p, qel_obj *code)
{
    held body(qel_new_array());
    if (!body.o || statement(p, body.o, nullptr, "do") < 0)
        return -1;
    next(p, code);
    if (!is_word(p, "while"))
        return bad(p, "\"do statement\" not followed by \"while\"");
    if (next(p, code) != T_LPAREN)
        return bad(p, "\"do statement while\" not followed by \"(\"");
    tree t;
    int r = expr(p, code, &t.n, 0, 0);
    if (r <= 0)
        return r < 0 ? -1 : bad(p, "\"do statement while (\" not followed by an expression");
    if (next(p, code) != T_RPAREN || next(p, code) != T_SEMI)
        return bad(p, "\"do statement while (expr\" not followed by \");\"");
    if (qel_compile_expr(body.o, t.n, QEL_MODE_VALUE) < 0 || push_op(body.o, qel_static_ops[QO_IFNOTBREAK]) != qel_rc::ok)
        return -1;
    if (push_op(code, body.o) != qel_rc::ok)
        return -1;
    return push_op(code, qel_static_ops[QO_LOOP]) == qel_rc::ok ? 1 : -1;
}

// One optional expression of a for header, up to its terminator token.
int for_part(qel_parse *p, qel_obj *code, qel_node **t, i32 term, const char *msg)
{
    int r = expr(p, code, t, 0, 0);
    if (r < 0)
        return -1;
    if (next(p, code) != term)
        return bad(p, "%s", msg);
    return 1;
}

// for "(" [e1] ";" [e2] ";" [e3] ")" statement: the loop array holds e3, then e2 and
// ifnotbreak, then the statement; the first pass starts after e3.
int st_for(qel_parse *p, qel_obj *code)
{
    if (next(p, code) != T_LPAREN)
        return bad(p, "\"for\" not followed by \"(\"");
    tree e1, e2, e3;
    if (for_part(p, code, &e1.n, T_SEMI, "\"for (expr\" not followed by \";\"") < 0 ||
        for_part(p, code, &e2.n, T_SEMI, "\"for (expr; expr\" not followed by \";\"") < 0 ||
        for_part(p, code, &e3.n, T_RPAREN, "\"for (expr; expr; expr\" not followed by \")\"") < 0)
        return -1;
    if (e1.n && qel_compile_expr(code, e1.n, QEL_MODE_EFFECT) < 0)
        return -1;
    held body(qel_new_array());
    if (!body.o || (e3.n && qel_compile_expr(body.o, e3.n, QEL_MODE_EFFECT) < 0))
        return -1;
    i32 start = (i32)((qel_array *)body.o)->len;
    if (e2.n && (qel_compile_expr(body.o, e2.n, QEL_MODE_VALUE) < 0 ||
                 push_op(body.o, qel_static_ops[QO_IFNOTBREAK]) != qel_rc::ok))
        return -1;
    if (statement(p, body.o, nullptr, "for (expr; expr; expr)") < 0)
        return -1;
    if (push_op(code, body.o) != qel_rc::ok)
        return -1;
    return qel_push_new((qel_array *)code, qel_op_for(start)) == qel_rc::ok ? 1 : -1;
}

// forall "(" lvalue ["," lvalue] "in" expression ")" statement
int st_forall(qel_parse *p, qel_obj *code)
{
    if (next(p, code) != T_LPAREN)
        return bad(p, "\"forall\" not followed by \"(\"");
    tree v, k, c;
    int r = expr(p, code, &v.n, T_COMMA, T_IN);
    if (r <= 0)
        return r < 0 ? -1 : bad(p, "\"forall (\" not followed by an expression");
    i32 t = next(p, code);
    if (t == T_COMMA) {
        r = expr(p, code, &k.n, T_IN, 0);
        if (r <= 0)
            return r < 0 ? -1 : bad(p, "\"forall (expr,\" not followed by an expression");
        if (next(p, code) != T_IN)
            return bad(p, "\"forall (expr, expr\" not followed by \"in\"");
    } else if (t != T_IN) {
        return bad(p, "\"forall (expr\" not followed by \",\" or \"in\"");
    }
    r = expr(p, code, &c.n, 0, 0);
    if (r <= 0)
        return r < 0 ? -1 : bad(p, "\"forall (expr [, expr] in\" not followed by an expression");
    if (next(p, code) != T_RPAREN)
        return bad(p, "\"forall (expr [, expr] in expr\" not followed by \")\"");
    if (qel_compile_expr(code, v.n, QEL_MODE_LVALUE) < 0)
        return -1;
    if (k.n) {
        if (qel_compile_expr(code, k.n, QEL_MODE_LVALUE) < 0)
            return -1;
    } else if (push_op(code, qel_null) != qel_rc::ok || push_op(code, qel_null) != qel_rc::ok) {
        return -1;
    }
    if (qel_compile_expr(code, c.n, QEL_MODE_VALUE) < 0)
        return -1;
    held body;
    if (sub_statement(p, &body.o, "forall (expr [, expr] in expr)") < 0 || push_op(code, body.o) != qel_rc::ok)
        return -1;
    return push_op(code, qel_static_ops[QO_FORALL]) == qel_rc::ok ? 1 : -1;
}

// switch "(" expression ")" compound: the case table maps constants to body positions.
int st_switch(qel_parse *p, qel_obj *code)
{
    if (paren_cond(p, code, "switch") < 0)
        return -1;
    held body(qel_new_array()), table(qel_new_struct());
    if (!body.o || !table.o)
        return -1;
    if (next(p, code) != T_LBRACE)
        return bad(p, "\"switch (expr)\" not followed by a compound statement");
    unlex(p);
    int r = compound(p, body.o, table.o);
    if (r <= 0)
        return r < 0 ? -1 : bad(p, "\"switch (expr)\" not followed by a compound statement");
    if (push_op(code, body.o) != qel_rc::ok || push_op(code, table.o) != qel_rc::ok)
        return -1;
    return push_op(code, qel_static_ops[QO_SWITCH]) == qel_rc::ok ? 1 : -1;
}

// case constant ":" or default ":" at the top level of a switch body.
int st_label(qel_parse *p, qel_obj *code, qel_obj *table, bool is_case)
{
    const char *kw = is_case ? "case" : "default";
    if (!table)
        return bad(p, "\"%s\" not at top level of switch body", kw);
    held key;
    if (is_case) {
        int r = const_expr(p, code, T_COLON, &key.o);
        if (r <= 0)
            return r < 0 ? -1 : bad(p, "\"case\" not followed by an expression");
    } else {
        key.o = qel_ref(qel_markobj);
    }
    if (next(p, code) != T_COLON)
        return bad(p, is_case ? "\"case expr\" not followed by \":\"" : "\"default\" not followed by \":\"");
    held at(qel_new_int((i32)((qel_array *)code)->len));
    if (!at.o)
        return -1;
    return qel_assign(table, key.o, at.o) == qel_rc::ok ? 1 : -1;
}

// try statement onerror statement
int st_try(qel_parse *p, qel_obj *code)
{
    held body, handler;
    if (sub_statement(p, &body.o, "try") < 0)
        return -1;
    next(p, code);
    if (!is_word(p, "onerror"))
        return bad(p, "\"try statement\" not followed by \"onerror\"");
    if (sub_statement(p, &handler.o, "try statement onerror") < 0)
        return -1;
    if (push_op(code, body.o) != qel_rc::ok || push_op(code, handler.o) != qel_rc::ok)
        return -1;
    return push_op(code, qel_static_ops[QO_ONERROR]) == qel_rc::ok ? 1 : -1;
}

int st_return(qel_parse *p, qel_obj *code)
{
    tree t;
    int r = expr(p, code, &t.n, 0, 0);
    if (r < 0)
        return -1;
    if (next(p, code) != T_SEMI)
        return bad(p, "\"return [expr]\" not followed by \";\"");
    if (t.n ? qel_compile_expr(code, t.n, QEL_MODE_VALUE) < 0 : push_op(code, qel_null) != qel_rc::ok)
        return -1;
    return push_op(code, qel_static_ops[QO_RETURN]) == qel_rc::ok ? 1 : -1;
}

int st_jump(qel_parse *p, qel_obj *code, int which, const char *msg)
{
    if (next(p, code) != T_SEMI)
        return bad(p, "%s", msg);
    return push_op(code, qel_static_ops[which]) == qel_rc::ok ? 1 : -1;
}

// ---- declarations

// name "(" [params] ")" compound: a function whose autos hold the parameters (and the body's
// auto declarations), over the static scope of the place of definition.
int define_function(qel_parse *p, qel_obj *name, qel_obj **out)
{
    held params(qel_new_array()), autos(qel_new_struct()), body(qel_new_array());
    if (!params.o || !autos.o || !body.o)
        return -1;
    qel_struct *top = qel_as_struct(qel_top_scope());
    ((qel_struct *)autos.o)->super = top ? top->super : nullptr;
    if (next(p, nullptr) != T_RPAREN) {
        unlex(p);
        for (;;) {
            if (next(p, nullptr) != T_NAME)
                return bad(p, "\"ident ( [args]\" not followed by \")\"");
            qel_obj *n = p->tok_obj;
            if (qel_array_push((qel_array *)params.o, n) != qel_rc::ok || define(autos.o, n, qel_null) != qel_rc::ok)
                return -1;
            i32 t = next(p, nullptr);
            if (t == T_RPAREN)
                break;
            if (t != T_COMMA)
                return bad(p, "\"ident ( [args]\" not followed by \")\"");
        }
    }
    if (next(p, nullptr) != T_LBRACE)
        return bad(p, "\"ident ( [args] )\" not followed by \"{\"");
    unlex(p);
    qel_obj *outer = p->func_autos;
    p->func_autos = autos.o;
    int r = compound(p, body.o, nullptr);
    p->func_autos = outer;
    if (r < 0)
        return -1;
    if (push_op(body.o, qel_null) != qel_rc::ok || push_op(body.o, qel_static_ops[QO_RETURN]) != qel_rc::ok)
        return -1;
    // Parameters and autos are constants from here on: every call works on a copy.
    for (held *h : {&params, &autos}) {
        qel_obj *a = qel_atom(h->o, 1);  // the reference moves to the atom
        if (!a)
            return -1;
        h->o = a;
    }
    qel_func *f = (qel_func *)qel_new_func();
    if (!f)
        return -1;
    f->code = body.o;
    f->params = params.o;
    f->autos = autos.o;
    f->fname = name;
    *out = f;
    return 1;
}

// The struct a declaration stores into, or null with the message set.
qel_obj *decl_target(qel_parse *p, const char *kw)
{
    qel_struct *top = qel_as_struct(qel_top_scope());
    if (kw[0] == 'a')
        return p->func_autos ? p->func_autos : top;
    if (kw[0] == 's') {
        if (!top || !top->super)
            qel_fail("static declaration, but no static variable scope");
        return top ? top->super : nullptr;
    }
    if (!top || !top->super || !top->super->super)
        qel_fail("extern declaration, but no extern variable scope");
    return top && top->super ? top->super->super : nullptr;
}

// One declaration item; answers 2 after a function definition (which ends the list).
int decl_item(qel_parse *p, qel_obj *target)
{
    if (next(p, nullptr) != T_NAME)
        return bad(p, "syntax error in variable definition");
    held name(take(p));
    i32 t = next(p, nullptr);
    if (t == T_LPAREN) {
        held f;
        if (define_function(p, name.o, &f.o) < 0)
            return -1;
        return define(target, name.o, f.o) == qel_rc::ok ? 2 : -1;
    }
    if (t == T_ASSIGN) {
        held v;
        int r = const_expr(p, nullptr, T_COMMA, &v.o);
        if (r <= 0)
            return r < 0 ? -1 : bad(p, "\"ident =\" not followed by an expression");
        return define(target, name.o, v.o) == qel_rc::ok ? 1 : -1;
    }
    unlex(p);
    if (holds(target, name.o))
        return 1;
    return define(target, name.o, qel_null) == qel_rc::ok ? 1 : -1;
}

// extern, static or auto: items separated by "," and ended by ";".
int st_decl(qel_parse *p, const char *kw)
{
    qel_obj *target = decl_target(p, kw);
    if (!target)
        return -1;
    for (;;) {
        int r = decl_item(p, target);
        if (r < 0)
            return -1;
        if (r == 2)
            return 1;
        i32 t = next(p, nullptr);
        if (t == T_SEMI)
            return 1;
        if (t != T_COMMA)
            return bad(p, "variable definition not followed by \";\" or \",\"");
    }
}

// An expression statement: compiled for its effects; ";" must follow without reading further.
int st_expr(qel_parse *p, qel_obj *code)
{
    tree t;
    int r = expr(p, code, &t.n, 0, 0);
    if (r <= 0)
        return r;
    if (next(p, code) != T_SEMI)
        return bad(p, "badly formed expression, or missing \";\"");
    return qel_compile_expr(code, t.n, QEL_MODE_EFFECT) < 0 ? -1 : 1;
}

// A keyword statement, or 0 when the name is not a statement keyword.
int keyword(qel_parse *p, qel_obj *code, qel_obj *table)
{
    if (is_word(p, "if"))
        return st_if(p, code);
    if (is_word(p, "while"))
        return st_while(p, code);
    if (is_word(p, "do"))
        return st_do(p, code);
    if (is_word(p, "for"))
        return st_for(p, code);
    if (is_word(p, "forall"))
        return st_forall(p, code);
    if (is_word(p, "switch"))
        return st_switch(p, code);
    if (is_word(p, "case") || is_word(p, "default"))
        return st_label(p, code, table, is_word(p, "case"));
    if (is_word(p, "break"))
        return st_jump(p, code, QO_BREAK, "\"break\" not followed by \";\"");
    if (is_word(p, "continue"))
        return st_jump(p, code, QO_CONTINUE, "\"continue\" not followed by \";\"");
    if (is_word(p, "return"))
        return st_return(p, code);
    if (is_word(p, "try"))
        return st_try(p, code);
    for (const char *kw : {"extern", "static", "auto"})
        if (is_word(p, kw))
            return st_decl(p, kw);
    return 0;
}

int statement(qel_parse *p, qel_obj *code, qel_obj *table, const char *context)
{
    nest guard(p);
    if (!guard.ok)
        return too_deep();
    i32 t = next(p, code);
    int r = 0;
    if (t == T_LBRACE) {
        unlex(p);
        r = compound(p, code, nullptr);
    } else if (t == T_SEMI) {
        r = 1;
    } else if (t == T_NAME && (r = keyword(p, code, table)) != 0) {
    } else if (t == T_EOF || t == T_ERROR || t == T_RBRACE) {
        if (t == T_ERROR)
            return -1;
        unlex(p);
        r = 0;
    } else {
        unlex(p);
        r = st_expr(p, code);
    }
    if (r == 0 && context)
        return bad(p, "\"%s\" not followed by a reasonable statement", context);
    return r;
}

// "{" statements "}" appended to code.
int compound(qel_parse *p, qel_obj *code, qel_obj *table)
{
    if (next(p, code) != T_LBRACE) {
        unlex(p);
        return 0;
    }
    for (;;) {
        int r = statement(p, code, table, nullptr);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
    }
    if (next(p, code) != T_RBRACE)
        return bad(p, "badly formed statement");
    return 1;
}

void locate(qel_parse *p)
{
    qel_file *f = qel_as_file(p->file);
    qel_string *n = f ? qel_as_string(f->fname) : nullptr;
    if (!qel_message)
        qel_fail("syntax error");
    qel_error_where(p->line, n && n->len ? n->text : nullptr);
}

}  // namespace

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
        lib_free(n);
        live_nodes--;
        n = r;
    }
}

// One statement of the source into a fresh code array, run above the parse object; at the end of
// the text the parse object is done.  *done tells the evaluator to pop it.
qel_rc qel_parse_step_code(qel_parse *p, qel_obj **code, int *done)
{
    *code = nullptr;
    *done = 0;
    held c(qel_new_array());
    if (!c.o)
        return qel_rc::fail;
    int r = statement(p, c.o, nullptr, nullptr);
    if (r < 0) {
        locate(p);
        return qel_rc::fail;
    }
    if (r == 0) {
        if (next(p, nullptr) != T_EOF) {
            if (p->tok != T_ERROR)
                qel_fail("syntax error");
            locate(p);
            return qel_rc::fail;
        }
        *done = 1;
        return qel_rc::ok;
    }
    *code = qel_ref(c.o);
    return qel_rc::ok;
}

int qel_parse_file(qel_obj *file, qel_obj *scope)
{
    qel_obj *p = qel_new_parse(file);
    if (!p)
        return -1;
    qel_obj *r = qel_evaluate_in(p, scope);
    qel_unref(p);
    qel_unref(r);
    return r ? 0 : -1;
}

int qel_run_text(const char *text, u32 len, const char *name)
{
    qel_obj *f = qel_new_string_file(text, len);
    if (!f)
        return -1;
    if (name) {
        qel_obj *n = qel_new_cname(name);
        ((qel_file *)f)->fname = n;
        qel_unref(n);
    }
    int r = qel_parse_file(f, nullptr);
    qel_unref(f);
    return r;
}
