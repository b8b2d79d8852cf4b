// Parser: statements and declarations, one statement at a time (expressions: qel_expr.cpp).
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

#include "pfvra/qel/qel_parse_priv.h"
#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_strfile.h"
#include "pfvra/sqm/pool.h"

namespace {

using namespace qel_pp;

int statement(qel_parse *p, qel_obj *code, qel_obj *table, const char *context);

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

// do statement while "(" expression ")" ";": compiled like a for loop without e1 and e3, so the
// loop array holds the condition, ifnotbreak, then the statement, and the first pass starts at the
// statement.  A "continue" thus tests the condition before the next pass, as users expect; a loop
// array of statement then condition would restart the body untested and never end.
int st_do(qel_parse *p, qel_obj *code)
{
    held stmt(qel_new_array());
    if (!stmt.o || statement(p, stmt.o, nullptr, "do") < 0)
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
    held body(qel_new_array());
    if (!body.o || qel_compile_expr(body.o, t.n, QEL_MODE_VALUE) < 0 ||
        push_op(body.o, qel_static_ops[QO_IFNOTBREAK]) != qel_rc::ok)
        return -1;
    i32 start = (i32)((qel_array *)body.o)->len;
    auto *sa = (qel_array *)stmt.o;
    for (u32 i = 0; i < sa->len; i++)
        if (push_op(body.o, sa->elems[i]) != qel_rc::ok)
            return -1;
    if (push_op(code, body.o) != qel_rc::ok)
        return -1;
    return qel_push_new((qel_array *)code, qel_op_for(start)) == qel_rc::ok ? 1 : -1;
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

}  // namespace

// name "(" [params] ")" compound: a function whose autos hold the parameters (and the body's
// auto declarations), over the static scope of the place of definition.
int qel_pp::define_function(qel_parse *p, qel_obj *name, qel_obj **out)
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

namespace {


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
    const qel_string *s = qel_as_string(p->tok_obj);
    int w = p->tok == T_NAME && s ? stmt_word_of(s->text, s->len) : -1;
    switch (w) {
    case SW_IF: return st_if(p, code);
    case SW_WHILE: return st_while(p, code);
    case SW_DO: return st_do(p, code);
    case SW_FOR: return st_for(p, code);
    case SW_FORALL: return st_forall(p, code);
    case SW_SWITCH: return st_switch(p, code);
    case SW_CASE:
    case SW_DEFAULT: return st_label(p, code, table, w == SW_CASE);
    case SW_BREAK: return st_jump(p, code, QO_BREAK, "\"break\" not followed by \";\"");
    case SW_CONTINUE: return st_jump(p, code, QO_CONTINUE, "\"continue\" not followed by \";\"");
    case SW_RETURN: return st_return(p, code);
    case SW_TRY: return st_try(p, code);
    case SW_EXTERN:
    case SW_STATIC:
    case SW_AUTO: return st_decl(p, stmt_words[w]);
    default: return 0;
    }
}

int statement(qel_parse *p, qel_obj *code, qel_obj *table, const char *context)
{
    nest guard(p);
    if (!guard.ok)
        return too_deep();
    if (int plain = qel_lex_plain_statement(p, code))
        return plain;
    // Room for a short statement's code from the start, rather than growing it item by item.
    qel_array *a = qel_as_array(code);
    if (a && !a->cap && qel_array_push_room(a, 16) != qel_rc::ok)
        return -1;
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

}  // namespace

// "{" statements "}" appended to code.
int qel_pp::compound(qel_parse *p, qel_obj *code, qel_obj *table)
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

namespace {


void locate(qel_parse *p)
{
    qel_file *f = qel_as_file(p->file);
    qel_string *n = f ? qel_as_string(f->fname) : nullptr;
    if (!qel_message)
        qel_fail("syntax error");
    if (qel_exit_kind())
        return;  // exit in a constant evaluated while parsing: its text stands as given
    qel_error_where(qel_parse_line(p), n && n->len ? n->text : nullptr);
}

}  // namespace

void qel_parse_end(qel_parse *p)
{
    qel_unref(p->tok_obj);
    qel_unref(p->back_obj);
    p->tok_obj = p->back_obj = nullptr;
    p->back = 0;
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
        qel_parse_end(p);
        return qel_rc::fail;
    }
    if (r == 0) {
        if (next(p, nullptr) != T_EOF) {
            if (p->tok != T_ERROR)
                qel_fail("syntax error");
            locate(p);
            qel_parse_end(p);
            return qel_rc::fail;
        }
        qel_parse_end(p);
        *done = 1;
        return qel_rc::ok;
    }
    *code = qel_ref(c.o);
    return qel_rc::ok;
}

int qel_parse_statement(qel_parse *p, qel_obj *code, qel_obj *table, const char *context)
{
    return statement(p, code, table, context);
}

int qel_parse_compound(qel_parse *p, qel_obj *table)
{
    held c(qel_new_array());
    if (!c.o)
        return -1;
    int r = compound(p, c.o, table);
    if (r <= 0)
        return r;
    qel_unref(p->tok_obj);
    p->tok_obj = qel_ref(c.o);
    return 1;
}

qel_obj *qel_parse_const_expr(qel_parse *p, i32 term)
{
    qel_obj *v = nullptr;
    int r = const_expr(p, nullptr, term, &v);
    if (r == 0)
        bad(p, "badly formed expression");
    return r > 0 ? v : nullptr;
}

int qel_parse_file(qel_obj *file, qel_obj *scope)
{
    qel_obj *p = qel_new_parse(file);
    if (!p)
        return -1;
    qel_obj *r = qel_evaluate_in(p, scope);
    qel_parse_end((qel_parse *)p);  // a run-time failure may leave a token pushed back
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
