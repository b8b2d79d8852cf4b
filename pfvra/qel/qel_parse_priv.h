// Parser internals shared by the statement and expression halves (not for other modules).
//
// Answers: 1 parsed, 0 nothing here (the token is pushed back), -1 error with the message set.
// Every function keeps a reference on what it builds until it is stored, because evaluating a
// constant may collect.
#pragma once
#include <cstring>

#include "pfvra/qel/qel_lang.h"

namespace qel_pp {

inline constexpr i32 T_NAME = qel_tok(QEL_K_NAME), T_SEMI = qel_tok(QEL_K_SEMI), T_EOF = qel_tok(QEL_K_EOF),
              T_INT = qel_tok(QEL_K_INT), T_FLOAT = qel_tok(QEL_K_FLOAT), T_ERROR = qel_tok(QEL_K_ERROR),
              T_NULL = qel_tok(QEL_K_NULL), T_LPAREN = qel_tok(QEL_K_LPAREN), T_RPAREN = qel_tok(QEL_K_RPAREN),
              T_LBRACE = qel_tok(QEL_K_LBRACE), T_RBRACE = qel_tok(QEL_K_RBRACE),
              T_LBRACK = qel_tok(QEL_K_LBRACK), T_RBRACK = qel_tok(QEL_K_RBRACK), T_DOT = qel_tok(QEL_K_DOT),
              T_ARROW = qel_tok(QEL_K_ARROW), T_REGEX = qel_tok(QEL_K_REGEX), T_STRING = qel_tok(QEL_K_STRING),
              T_NOT = qel_tok(QEL_K_NOT), T_INC = qel_tok(QEL_K_INC), T_DEC = qel_tok(QEL_K_DEC),
              T_CONST = qel_tok(QEL_K_CONST), T_DOLLAR = qel_tok(QEL_K_DOLLAR), T_AT = qel_tok(QEL_K_AT);
inline const i32 T_COMMA = qel_binop_code(QEL_OP_COMMA), T_ASSIGN = qel_binop_code(QEL_OP_ASSIGN),
          T_COLON = qel_binop_code(QEL_OP_COLON), T_IN = qel_binop_code(QEL_OP_IN);

// ---- statement words

// Names that begin a statement of their own rather than stand for a variable.  The parser picks a
// statement by them, and the lexer's quick read of plain assignments leaves a statement that
// begins with one to the parser.
enum stmt_word { SW_IF, SW_WHILE, SW_DO, SW_FOR, SW_FORALL, SW_SWITCH, SW_CASE, SW_DEFAULT, SW_BREAK,
                 SW_CONTINUE, SW_RETURN, SW_TRY, SW_EXTERN, SW_STATIC, SW_AUTO, SW_COUNT };
inline constexpr const char *stmt_words[SW_COUNT] = {"if",     "while",  "do",     "for",      "forall",
                                                     "switch", "case",   "default", "break",   "continue",
                                                     "return", "try",    "extern", "static",   "auto"};
// The shortest and longest word's lengths, so most names are turned away without a search.
inline constexpr u32 stmt_word_len(bool longest)
{
    u32 best = longest ? 0 : ~0u;
    for (const char *w : stmt_words) {
        u32 n = 0;
        while (w[n])
            n++;
        best = longest ? (n > best ? n : best) : (n < best ? n : best);
    }
    return best;
}
inline constexpr u32 STMT_WORD_MIN = stmt_word_len(false), STMT_WORD_MAX = stmt_word_len(true);

// The statement word t[0, n), or -1 when it is none.  Every name of every statement asks, so
// only the words with the name's first character are compared whole.
inline int stmt_word_of(const char *t, u32 n)
{
    if (n < STMT_WORD_MIN || n > STMT_WORD_MAX)
        return -1;
    for (int i = 0; i < SW_COUNT; i++)
        if (stmt_words[i][0] == t[0] && !strncmp(stmt_words[i], t, n) && !stmt_words[i][n])
            return i;
    return -1;
}

// ---- tokens

// The token pushed back, made current again (the current one's object dropped).
inline i32 take_back(qel_parse *p)
{
    qel_unref(p->tok_obj);
    p->tok = p->back;
    p->tok_obj = p->back_obj;
    p->tok_int = p->back_int;
    p->tok_float = p->back_float;
    p->back = 0;
    p->back_obj = nullptr;
    return p->tok;
}

// The next token: the one pushed back when there is one (taken here, as qel_lex would take it),
// else a new one from the lexer.
inline i32 next(qel_parse *p, qel_obj *code) { return p->back ? take_back(p) : qel_lex(p, code); }

inline void unlex(qel_parse *p)
{
    qel_unref(p->back_obj);
    p->back = p->tok;
    p->back_obj = p->tok_obj;
    p->back_int = p->tok_int;
    p->back_float = p->tok_float;
    p->tok_obj = nullptr;
}

inline qel_obj *take(qel_parse *p)
{
    qel_obj *o = p->tok_obj;
    p->tok_obj = nullptr;
    return o;
}

// The current token is the name word (names are atomic, so text comparison is enough).
inline bool is_word(const qel_parse *p, const char *word)
{
    const qel_string *s = qel_as_string(p->tok_obj);
    return p->tok == T_NAME && s && s->len == strlen(word) && !memcmp(s->text, word, s->len);
}

// Fails with the message, or keeps the lexer's own message when the token is an error.
int bad(qel_parse *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Keeps native recursion bounded: each nested statement or expression level takes one step.
struct nest {
    qel_parse *p;
    bool ok;
    explicit nest(qel_parse *pp) : p(pp), ok(++pp->depth <= QEL_MAX_NEST) {}
    ~nest() { p->depth--; }
};
inline int too_deep(void) { return qel_fail("statements or expressions nested too deeply"), -1; }

// ---- trees

qel_node *node(i32 code, qel_node *l, qel_node *r, qel_obj *value);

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

// expression up to a binary operator token term1 or term2 (0: none), as a tree.
int expr(qel_parse *p, qel_obj *code, qel_node **out, i32 term1, i32 term2);
// constant-expression up to a terminator: evaluated at once, the value with one reference.
int const_expr(qel_parse *p, qel_obj *code, i32 term, qel_obj **out);
// name "(" params ")" compound (the "(" read): the function with one reference.
int define_function(qel_parse *p, qel_obj *name, qel_obj **out);
// "{" statements "}" appended to code.
int compound(qel_parse *p, qel_obj *code, qel_obj *table);

}  // namespace qel_pp

// A plain statement read straight from the source's read-ahead and compiled into code: an
// assignment of a variable to variables and integers joined by "*", "/", "%", "+" and "-", or a
// call of a named function with variables, integers and plain decimals for arguments.  1, -1 on
// error, 0 having read nothing when the next statement is of neither form.
int qel_lex_plain_statement(qel_parse *p, qel_obj *code);

// Makes the last item of code a source marker of the parser's current line (appending one when
// the last item is no marker), so a failure running code names that line.
void qel_mark_line(qel_parse *p, qel_obj *code);
