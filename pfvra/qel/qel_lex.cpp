// Lexer: characters of a source file to tokens.
//
// A token code carries its precedence and kind, so the parser inserts binary operators by code
// alone.  Operators are read greedily; every prefix of an operator is itself an operator, so the
// one character the file can take back is always enough.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pfvra/general/stream.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_parse_priv.h"
#include "pfvra/qel/qel_priv.h"
#include "pfvra/qel/qel_strfile.h"

const u8 qel_op_prec[61] = {
    0,  0,  0,  0,  1,  1,  2,  2,  3,  3,  3,  3,  3,  3,  3,  4,  4,  4,  4,  5,  5,
    5,  5,  6,  6,  6,  6,  6,  6,  7,  8,  9,  10, 11, 12, 13, 14, 14, 14, 14, 14, 14,
    14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 15,
};

const char *const qel_op_text[61] = {
    "?",     "*",     "/",     "%",     "+",      "-",     ">>",     "<<",    "in",    "rin",
    "out",   "rout",  "atop",  "ratop", "xor",    "over",  "rover",  "plusw", "plusc", "<",
    ">",     "<=",    ">=",    "==",    "!=",     "~",     "!~",     "~~",    "~~~",   "&",
    "^",     "|",     "&&",    "||",    ":",      "?",     "=",      "+=",    "-=",    "*=",
    "/=",    "%=",    ">>=",   "<<=",   "&=",     "^=",    "|=",     "~~=",   "<=>",   "in=",
    "rin=",  "out=",  "rout=", "atop=", "ratop=", "xor=",  "over=",  "rover=", "plusw=", "plusc=",
    ",",
};

// The plain operator an assignment form acts as ("+=" as "+", "in=" as "in").
i32 qel_op_plain(i32 sub)
{
    static const u8 plain[11] = {QEL_OP_ADD, QEL_OP_SUB, QEL_OP_MUL, QEL_OP_DIV, QEL_OP_MOD, QEL_OP_SHR,
                                 QEL_OP_SHL, QEL_OP_BAND, QEL_OP_BXOR, QEL_OP_BOR, QEL_OP_GROUP};
    if (sub >= QEL_OP_ADD_A && sub <= QEL_OP_GROUP_A)
        return plain[sub - QEL_OP_ADD_A];
    if (sub >= QEL_OP_IN_A && sub <= QEL_OP_PLUSC_A)
        return sub - QEL_OP_IN_A + QEL_OP_IN;
    return sub;
}

namespace {

u32 parse_mark(qel_obj *o)
{
    qel_parse *p = (qel_parse *)o;
    qel_mark_push(p->file);
    qel_mark_push(p->tok_obj);
    qel_mark_push(p->back_obj);
    qel_mark_push(p->func_autos);
    return (u32)sizeof(qel_parse);
}

const qel_type parse_type = {parse_mark, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "parse"};

// The compositing assignment's subtype (":=", the assignment form of "rover").
constexpr i32 COMPOSE_ASSIGN = QEL_OP_ROVER + QEL_OP_IN_A - QEL_OP_IN;

// Non-binary tokens spelt with punctuation.
struct punct {
    const char *text;
    i32 code;
};
constexpr punct puncts[] = {
    {"(", qel_tok(QEL_K_LPAREN)}, {")", qel_tok(QEL_K_RPAREN)}, {"{", qel_tok(QEL_K_LBRACE)},
    {"}", qel_tok(QEL_K_RBRACE)}, {"[", qel_tok(QEL_K_LBRACK)}, {"]", qel_tok(QEL_K_RBRACK)},
    {".", qel_tok(QEL_K_DOT)},    {"->", qel_tok(QEL_K_ARROW)}, {"!", qel_tok(QEL_K_NOT)},
    {"++", qel_tok(QEL_K_INC)},   {"--", qel_tok(QEL_K_DEC)},   {"$", qel_tok(QEL_K_DOLLAR)},
    {"@", qel_tok(QEL_K_AT)},     {";", qel_tok(QEL_K_SEMI)},   {":=", 0},
};

// The operator texts with their token codes, grouped by first character in their order of
// precedence among equals (punctuation first, then the binary operators by subtype; the
// compositing words are read as words).  Built once.
struct op_index {
    u8 start[257];   // entries of first character c: e[start[c]] up to e[start[c + 1]]
    punct e[80];
    bool later[256]; // characters that stand after the first in some text
    i32 single[256]; // the code of the one-character text of each character, or 0
    bool grows[256]; // characters that start some longer text
};

const op_index &ops_by_first(void)
{
    static const op_index index = [] {
        punct all[80];
        u32 n = 0;
        for (const punct &q : puncts)
            all[n++] = {q.text, q.code ? q.code : qel_binop_code(COMPOSE_ASSIGN)};
        for (i32 sub = 1; sub <= 60; sub++) {
            if (sub >= QEL_OP_IN && sub <= QEL_OP_PLUSC)
                continue;
            if (sub >= QEL_OP_IN_A && sub <= QEL_OP_PLUSC_A)
                continue;
            all[n++] = {qel_op_text[sub], qel_binop_code(sub)};
        }
        op_index x{};
        u32 count[256] = {}, at[256];
        for (u32 i = 0; i < n; i++)
            count[(u8)all[i].text[0]]++;
        for (int c = 0; c < 256; c++)
            x.start[c + 1] = (u8)(x.start[c] + count[c]), at[c] = x.start[c];
        for (u32 i = 0; i < n; i++) {
            x.e[at[(u8)all[i].text[0]]++] = all[i];
            for (const char *t = all[i].text + 1; *t; t++)
                x.later[(u8)*t] = true;
            u8 c = (u8)all[i].text[0];
            if (all[i].text[1])
                x.grows[c] = true;
            else if (!x.single[c])
                x.single[c] = all[i].code;
        }
        return x;
    }();
    return index;
}

// True when the texts are the same (both short).
inline bool same_text(const char *a, const char *b)
{
    for (; *a == *b; a++, b++)
        if (!*a)
            return true;
    return false;
}

// Token code of an operator text, or 0.  Only texts with the same first character are compared:
// the lexer asks once per character of every operator it reads.
i32 op_code(const char *t)
{
    const op_index &x = ops_by_first();
    u8 c = (u8)t[0];
    for (u32 i = x.start[c]; i < x.start[c + 1]; i++)
        if (same_text(x.e[i].text, t))
            return x.e[i].code;
    return 0;
}

// Compositing word (the n characters at t, not necessarily ended by a NUL) -> subtype, or 0.
// Every name goes through here, so the names that cannot be one are turned away first.
i32 word_op(const char *t, u32 n)
{
    if (n < 2 || n > 5 || !strchr("aioprx", t[0]))
        return 0;
    for (i32 sub = QEL_OP_IN; sub <= QEL_OP_PLUSC; sub++)
        if (qel_op_text[sub][0] == t[0] && !strncmp(qel_op_text[sub], t, n) && !qel_op_text[sub][n])
            return sub;
    return 0;
}

// A file on a library stream has no read-ahead of its own: while the lexer reads a token, the
// part of the stream's buffer after its position serves as one (held in the parse object), and
// what the lexer took is handed back to the stream before the lexer returns, so whoever reads
// the stream between tokens (a builtin reading inline data) finds it where the text stopped.
bool on_stream(const qel_file *f) { return f && !f->window && f->ops == &qel_stream_file_ops; }

// The bytes taken from the stream's buffer go to the stream; the read-ahead is left empty.
void stream_give(qel_parse *p)
{
    if (!p->stream_w.start)
        return;
    stream_skip((stream *)qel_as_file(p->file)->handle, (u32)(p->stream_w.cur - p->stream_w.start));
    p->stream_w = {};
}

// The stream's buffered bytes become the read-ahead.
void stream_take(qel_parse *p)
{
    qel_file *f = qel_as_file(p->file);
    if (!on_stream(f) || (f->flags & QEL_F_TYPE))
        return;
    stream *s = (stream *)f->handle;
    if (s->read_buf && s->cur != s->end)
        p->stream_w = {s->cur, s->cur, s->end};
}

// Holds the stream's buffer as the read-ahead for one call of the lexer.
struct stream_window {
    qel_parse *p;
    explicit stream_window(qel_parse *pp) : p(pp) { stream_take(p); }
    ~stream_window() { stream_give(p); }
};

// The read-ahead of an open file: its own, a stream's buffer, or none.
qel_window *window_of(qel_parse *p, qel_file *f)
{
    return f->window ? f->window : on_stream(f) ? &p->stream_w : nullptr;
}

// The read-ahead when the lexer may take bytes from it directly: an open file with one and no
// character waiting to be read again.
qel_window *read_ahead(qel_parse *p)
{
    qel_file *f = qel_as_file(p->file);
    if (p->pending != -2 || !f || (f->flags & QEL_F_TYPE))
        return nullptr;
    return window_of(p, f);
}

// A used-up read-ahead filled again: 1, or 0 at the end.
int refill(qel_parse *p, qel_file *f)
{
    if (f->window)
        return f->ops->refill(f->handle);
    stream_give(p);
    const u8 *at;
    u32 n = stream_span((stream *)f->handle, &at);
    if (!n)
        return 0;
    p->stream_w = {(u8 *)at, (u8 *)at, (u8 *)at + n};
    return 1;
}

// The next byte of the file: from its read-ahead when it has one, else a call per byte.
int raw_getch(qel_parse *p)
{
    qel_file *f = qel_as_file(p->file);
    if (!f || (f->flags & QEL_F_TYPE) || !f->ops->getch)
        return -1;
    qel_window *w = window_of(p, f);
    if (!w)
        return f->ops->getch(f->handle);
    if (w->cur == w->end && !refill(p, f))
        return -1;
    return *w->cur++;
}

int lex_getch(qel_parse *p, qel_obj *code);

// Appends a source marker of the line to the code array.
__attribute__((noinline)) void add_src(qel_parse *p, qel_array *a, i32 line)
{
    qel_file *f = qel_as_file(p->file);
    qel_obj *s = qel_new_src(line, f ? f->fname : nullptr);
    if (s && qel_array_push(a, s) != qel_rc::ok)
        qel_clear_message();  // a missing marker only loses a line number
    qel_unref(s);
}

// Keeps the code array's last item a source marker holding the current line.  Every token read
// for code asks, and most find the marker there already.
inline void note_src(qel_parse *p, qel_obj *code)
{
    qel_array *a = qel_as_array(code);
    if (!a || (a->flags & QEL_F_ATOM))
        return;
    i32 line = qel_parse_line(p);
    if (a->len && a->elems[a->len - 1]->tcode == QEL_T_SRC) {
        ((qel_src *)a->elems[a->len - 1])->line = line;
        return;
    }
    add_src(p, a, line);
}

// ---- token text in the shared buffer

struct textbuf {
    u32 n = 0;
    bool put(int c)
    {
        if (n + 2 >= qel_text_buf_size && qel_text_buf_grow(n + 2) != qel_rc::ok)
            return false;
        qel_text_buf[n++] = (char)c;
        qel_text_buf[n] = 0;
        return true;
    }
};

i32 lex_error(const char *msg)
{
    qel_fail("%s", msg);
    return qel_tok(QEL_K_ERROR);
}

// A line end inside a literal: given back, so the error names the line the literal stands on.
i32 newline_error(qel_parse *p, const char *msg)
{
    qel_ungetch(p, '\n');
    return lex_error(msg);
}

// Letters, digits and "_", by byte.
constexpr struct word_table {
    bool in[256] = {};
    constexpr word_table()
    {
        for (int c = 0; c < 256; c++)
            in[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
} word_chars;

bool is_word(int c) { return c >= 0 && c < 256 && word_chars.in[c]; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
int hexval(int c)
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One escape after a backslash: the character's value, -2 for a line continuation, -3 for an
// unknown escape.
int escape(qel_parse *p, qel_obj *code)
{
    int c = lex_getch(p, code);
    switch (c) {
    case '\n': return -2;
    case '"': case '\'': case '?': case '\\': return c;
    case 'a': return 7;
    case 'b': return 8;
    case 'e': return 27;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    case 'c': {
        int d = lex_getch(p, code);
        return d < 0 ? -3 : (d & 0x1F);
    }
    case 'x': {
        int v = 0, d;
        while ((d = lex_getch(p, code)) >= 0 && hexval(d) >= 0)
            v = (v * 16 + hexval(d)) & 0xFFFF;
        qel_ungetch(p, d);
        return v & 0xFF;
    }
    default:
        break;
    }
    if (c >= '0' && c <= '7') {
        int v = c - '0';
        for (int i = 0; i < 2; i++) {
            int d = lex_getch(p, code);
            if (d < '0' || d > '7') {
                qel_ungetch(p, d);
                break;
            }
            v = v * 8 + d - '0';
        }
        return v & 0xFF;
    }
    return -3;
}

i32 lex_char(qel_parse *p, qel_obj *code)
{
    int c = lex_getch(p, code);
    long v = 0;
    if (c == '\'') {
        p->tok_int = 0;
        return qel_tok(QEL_K_INT);
    }
    if (c == '\n')
        return newline_error(p, "newline in ' ' or \"...\"");
    while (c == '\\') {
        c = escape(p, code);
        if (c == -3)
            return lex_error("unknown \\ escape");
        if (c != -2)
            break;
        c = lex_getch(p, code);  // a backslash before a newline continues the line
        if (c == '\n')
            return newline_error(p, "newline in ' ' or \"...\"");
        if (c == '\'') {
            p->tok_int = 0;
            return qel_tok(QEL_K_INT);
        }
    }
    v = c < 0 ? 0 : c;
    int e = lex_getch(p, code);
    if (e == '\n')
        return newline_error(p, "newline in ' ' or \"...\"");
    if (e != '\'' && e >= 0)
        return lex_error("too many chars in ' ' sequence");
    p->tok_int = v;
    return qel_tok(QEL_K_INT);
}

i32 lex_string(qel_parse *p, qel_obj *code)
{
    textbuf b;
    for (;;) {
        int c = lex_getch(p, code);
        if (c < 0 || c == '"')
            break;
        if (c == '\n')
            return newline_error(p, "newline in ' ' or \"...\"");
        if (c == '\\') {
            c = escape(p, code);
            if (c == -2)
                continue;
            if (c == -3)
                return lex_error("unknown \\ escape");
        }
        if (!b.put(c))
            return qel_tok(QEL_K_ERROR);
    }
    p->tok_obj = qel_new_string(qel_text_buf, b.n);
    return p->tok_obj ? qel_tok(QEL_K_STRING) : qel_tok(QEL_K_ERROR);
}

i32 lex_regex(qel_parse *p, qel_obj *code)
{
    textbuf b;
    if (!b.put(0))
        return qel_tok(QEL_K_ERROR);
    b.n = 0;
    for (;;) {
        int c = lex_getch(p, code);
        if (c < 0 || c == '#')
            break;
        if (c == '\n')
            return newline_error(p, "newline in #...#");
        if (!b.put(c))
            return qel_tok(QEL_K_ERROR);
    }
    p->tok_obj = qel_new_string(qel_text_buf, b.n);
    return p->tok_obj ? qel_tok(QEL_K_REGEX) : qel_tok(QEL_K_ERROR);
}

// How many bytes from the read-ahead's cursor on continue a word whose last character is prev:
// word characters, and in a number one "." (when it has none) and a sign after an exponent's
// letter.  0 when there is no read-ahead to look at or a character is waiting to be read again.
// *ended tells that the read-ahead holds the byte after the run, which then does not continue
// the word.
u32 word_run(qel_parse *p, bool numeric, bool dot, int prev, bool *ended)
{
    *ended = false;
    qel_window *w = read_ahead(p);
    if (!w)
        return 0;
    const u8 *s = w->cur, *e = w->end, *q = s;
    for (; q != e; prev = *q++) {
        int c = *q;
        if (word_chars.in[c])
            continue;
        if (numeric && c == '.' && !dot) {
            dot = true;
            continue;
        }
        if (numeric && (c == '+' || c == '-') && (prev == 'e' || prev == 'E'))
            continue;
        break;
    }
    *ended = q != e;
    return (u32)(q - s);
}

// Powers of ten that a double holds exactly.
constexpr double tens[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// A word of n characters that is plain decimal digits, with one "." among or after them or
// none, and at most 15 digits: the digits as a whole number in *v, and 0 without a "." or one
// more than the count of digits after it; -1 for any other word.  Such a number divided by
// the power of ten is exact on both sides, so the one division rounds as a correctly rounded
// conversion of the text does, and a float read this way is the one strtod reads.
i32 plain_decimal(const char *t, u32 n, u64 *v)
{
    u64 k = 0;
    i32 digits = 0, frac = 0;
    for (u32 i = 0; i < n; i++) {
        u32 d = (u32)(u8)t[i] - '0';
        if (d < 10) {
            k = k * 10 + d;
            digits++;
            frac += frac > 0;
        } else if (t[i] == '.' && frac == 0) {
            frac = 1;
        } else {
            return -1;
        }
    }
    if (digits == 0 || digits > 15)
        return -1;
    *v = k;
    return frac;
}

// The value of an integer text (decimal, "0x" hexadecimal or "0" octal, all of t) too wide
// for an int, as a float: the nearest double, as a floating conversion of the number reads it.
double wide_integer(const char *t)
{
    bool hex = t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    if (t[0] != '0' || hex)
        return strtod(t, nullptr);  // decimal digits, or a hexadecimal number
    errno = 0;
    unsigned long long v = strtoull(t, nullptr, 8);
    if (errno != ERANGE)
        return (double)v;
    double d = 0;
    for (const char *q = t; *q; q++)
        d = d * 8 + (*q - '0');
    return d;
}

// A run of word characters (plus one "." and a signed exponent when it starts like a number),
// then: an integer when an automatic-base conversion takes all of it, a float when a floating
// conversion does and it does not begin with a letter, else a name.  An int is 32 bits: a
// decimal integer above 2147483647 does not convert, so it reads as the float it spells; a
// hexadecimal or octal one keeps its bits when it fills 32 bits or fewer (0xFFFFFFFF is -1, as
// masks are written) and is a float beyond that.  No integer is ever wrapped.  A float token
// read from an integer text keeps the integer in tok_int (0 for other floats), so the parser can
// read "-2147483648" as the int it is.  A run with a "." or an exponent sign that reads as no
// number is an error, since no name can hold those.
i32 lex_word(qel_parse *p, qel_obj *code, int c)
{
    textbuf b;
    bool numeric = is_digit(c) || c == '.', dot = false;
    for (;;) {
        if (c == '.')
            dot = true;
        if (!b.put(c))
            return qel_tok(QEL_K_ERROR);
        int prev = c;
        // The word characters that follow in the read-ahead, taken together: none of them ends
        // a line, so the only line state they change (not at a line's start) is already so.
        // When the read-ahead holds the byte after them the word ends before it, and it stays
        // unread; else the next character comes through qel_getch, which keeps what a
        // character given back needs.
        bool ended;
        u32 run = word_run(p, numeric, dot, prev, &ended);
        if (run) {
            qel_window *w = read_ahead(p);
            if (b.n + run + 2 >= qel_text_buf_size && qel_text_buf_grow(b.n + run + 2) != qel_rc::ok)
                return qel_tok(QEL_K_ERROR);
            memcpy(qel_text_buf + b.n, w->cur, run);
            b.n += run;
            qel_text_buf[b.n] = 0;
            dot = dot || memchr(w->cur, '.', run);
            prev = w->cur[run - 1];
            w->cur += run;
        }
        if (ended)
            break;
        c = lex_getch(p, code);
        if (is_word(c))
            continue;
        if (numeric && c == '.' && !dot)
            continue;
        if (numeric && (c == '+' || c == '-') && (prev == 'e' || prev == 'E'))
            continue;
        qel_ungetch(p, c);
        break;
    }
    const char *t = qel_text_buf;
    char *end;
    if (numeric) {
        u64 v;
        i32 frac = plain_decimal(t, b.n, &v);
        if (frac == 0 && (t[0] != '0' || b.n == 1)) {
            if (v > 0x7FFFFFFFull) {
                p->tok_float = (double)v;  // at most 15 digits: exact
                p->tok_int = (i64)v;
                return qel_tok(QEL_K_FLOAT);
            }
            p->tok_int = (i32)v;
            return qel_tok(QEL_K_INT);
        }
        if (frac > 0) {
            p->tok_float = (double)v / tens[frac - 1];
            p->tok_int = 0;
            return qel_tok(QEL_K_FLOAT);
        }
    }
    if (is_digit(t[0])) {
        errno = 0;
        unsigned long long v = strtoull(t, &end, 0);
        if (!*end) {
            u64 most = t[0] == '0' ? 0xFFFFFFFFull : 0x7FFFFFFFull;  // hexadecimal or octal: 32 bits
            if (errno == ERANGE || v > most) {
                p->tok_float = wide_integer(t);
                p->tok_int = errno == ERANGE || v > INT64_MAX ? 0 : (i64)v;
                return qel_tok(QEL_K_FLOAT);
            }
            p->tok_int = (i32)(u32)v;
            return qel_tok(QEL_K_INT);
        }
    }
    if (!(t[0] >= 'a' && t[0] <= 'z') && !(t[0] >= 'A' && t[0] <= 'Z') && t[0] != '_') {
        double d = strtod(t, &end);
        if (!*end) {
            p->tok_float = d;
            p->tok_int = 0;
            return qel_tok(QEL_K_FLOAT);
        }
    }
    if (numeric && strpbrk(t, ".+-"))  // only a word begun as a number holds these
        return lex_error("malformed number");
    if (i32 sub = word_op(t, b.n)) {
        int e = lex_getch(p, code);
        if (e == '=')
            return qel_binop_code(sub - QEL_OP_IN + QEL_OP_IN_A);
        qel_ungetch(p, e);
        return qel_binop_code(sub);
    }
    p->tok_obj = qel_new_string(t, b.n);
    return p->tok_obj ? qel_tok(QEL_K_NAME) : qel_tok(QEL_K_ERROR);
}

i32 lex_operator(qel_parse *p, qel_obj *code, int c)
{
    const op_index &x = ops_by_first();
    char t[8] = {(char)c, 0};
    i32 best = c > 0 && c < 256 ? x.single[c] : 0;
    if (!best)
        return lex_error("lexical error");
    if (!x.grows[c])
        return best;  // cannot grow: reads nothing more (a ";" leaves the next line untouched)
    for (u32 n = 1; n < 6; n++) {
        // The next byte is looked at in the read-ahead where it can be, and taken only when it
        // makes a longer operator; else it is read and given back.
        qel_window *w = read_ahead(p);
        bool peeked = w && w->cur != w->end;
        int d = peeked ? *w->cur : lex_getch(p, code);
        t[n] = (char)d;
        t[n + 1] = 0;
        i32 longer = d > 0 && x.later[d] ? op_code(t) : 0;
        if (!longer) {
            if (!peeked)
                qel_ungetch(p, d);
            break;
        }
        if (peeked)
            lex_getch(p, code);  // an operator character: no line end to count
        best = longer;
    }
    return best;
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

// Skips what the read-ahead holds of blanks, line feeds and whole "/*...*/" comments in one
// pass, keeping the line state as qel_getch would.  It stops before anything else: a carriage
// return, a line feed that may be the second half of a CR LF, a "#" (a comment line or a
// pattern), a comment that the read-ahead does not hold to its end, and every other character;
// the caller reads on from there a character at a time.
void skip_run(qel_parse *p)
{
    qel_window *w = read_ahead(p);
    if (!w)
        return;
    const u8 *q = w->cur, *e = w->end;
    i32 line = p->line;
    int start = p->at_line_start, cr = p->prev_cr;
    while (q != e) {
        int c = *q;
        if (is_blank(c)) {
            start = 0;
            q++;
        } else if (c == '\n' && !(cr && start)) {
            line++;
            start = 1;
            cr = 0;
            q++;
        } else if (c == '/' && e - q >= 4 && q[1] == '*') {
            // The body runs from after "/*" to the first "*/" after that.
            const u8 *b = q + 2, *t = b;
            while ((t = (const u8 *)memchr(t, '*', (size_t)(e - t))) && t + 1 != e && t[1] != '/')
                t++;
            if (!t || t + 1 == e || memchr(b, '\r', (size_t)(t - b)))
                break;
            i32 lines = 0;  // "/*" cleared the line start: every line feed inside counts
            for (const u8 *n = b; (n = (const u8 *)memchr(n, '\n', (size_t)(t - n))); n++)
                lines++;
            if (lines)
                cr = 0;  // a line feed inside ends any CR LF pending from before
            line += lines;
            start = 0;
            q = t + 2;
        } else {
            break;
        }
    }
    if (q == w->cur)
        return;
    w->cur = (u8 *)q;
    p->line = line;
    p->at_line_start = (u16)start;
    p->prev_cr = (u16)cr;
}

// Skips blanks, newlines and comments; answers the first other character (or -1).
int skip_space(qel_parse *p, qel_obj *code)
{
    for (;;) {
        skip_run(p);
        int start = p->at_line_start;
        int c = lex_getch(p, code);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\v')
            continue;
        if (c == '#' && start) {
            char head[6] = {0};  // "data " or "hex " opens an inline-data block
            for (u32 n = 0; (c = lex_getch(p, code)) >= 0 && c != '\n'; n++)
                if (n < 5)
                    head[n] = (char)(c == '\t' ? ' ' : c);
            if (!memcmp(head, "data ", 5) || !memcmp(head, "hex ", 4))
                p->data_skipped = 1;
            continue;
        }
        if (c == '/') {
            int d = lex_getch(p, code);
            if (d != '*') {
                qel_ungetch(p, d);
                return c;
            }
            int prev = 0;
            while ((c = lex_getch(p, code)) >= 0 && !(prev == '*' && c == '/'))
                prev = c;
            continue;
        }
        return c;
    }
}

// The read-ahead's quick words, at s (s != e): a word begun by a letter or "_", answered as 1
// with its end in *end; a decimal integer without a leading 0 that an int holds, answered as 2
// with its value in *v; 0 for anything else or when the read-ahead ends inside the word (the
// byte after it must be there to show where it ends).
int quick_word(const u8 *s, const u8 *e, const u8 **end, u32 *v)
{
    u32 c = *s;
    const u8 *q = s + 1;
    if ((c | 0x20) - 'a' < 26 || c == '_') {
        while (q != e && word_chars.in[*q])
            q++;
        *end = q;
        return q == e ? 0 : 1;
    }
    if (c - '1' >= 9)
        return 0;
    u64 n = c - '0';
    while (q != e && (u32)(*q - '0') < 10 && q - s < 10)
        n = n * 10 + (*q++ - '0');
    if (q == e || word_chars.in[*q] || *q == '.' || n > 0x7FFFFFFFull)
        return 0;
    *end = q;
    *v = (u32)n;
    return 2;
}

// The read-ahead's quick decimal at s (s != e, *s a digit): digits with one "." among or after
// them, at most 15 digits in all, followed in the read-ahead by a byte that continues no
// number (neither a word character nor a second "."): 1 with its end in *end and its value in
// *d, the value lex_word's plain_decimal reads; 0 for any other spelling or when the read-ahead
// ends inside it.
int quick_decimal(const u8 *s, const u8 *e, const u8 **end, double *d)
{
    u64 k = 0;
    i32 digits = 0, frac = 0;
    const u8 *q = s;
    for (; q != e; q++) {
        u32 c = (u32)*q - '0';
        if (c < 10) {
            k = k * 10 + c;
            digits++;
            frac += frac > 0;
        } else if (*q == '.' && frac == 0) {
            frac = 1;
        } else {
            break;
        }
    }
    if (q == e || frac == 0 || digits > 15 || word_chars.in[*q] || *q == '.')
        return 0;
    *end = q;
    *d = (double)k / tens[frac - 1];
    return 1;
}

// The common tokens read straight from the read-ahead when it holds them whole together with
// the byte after them: a name (not a compositing word), a decimal integer without a leading 0
// that an int holds, a plain decimal with a "." (quick_decimal), and a one-character operator
// or mark that the next byte does not make longer.  None of them holds a line end, so the line state changes only as the first
// character's qel_getch would change it.  Anything else answers 0 having read nothing, and the
// general reader takes the token from the same place.
i32 quick_token(qel_parse *p, qel_obj *code, qel_window *w)
{
    const u8 *s = w->cur, *e = w->end;
    if (s == e)
        return 0;
    u32 c = *s, v;
    const u8 *q = s + 1;
    i32 t;
    if (int kind = quick_word(s, e, &q, &v)) {
        if (kind == 1 && word_op((const char *)s, (u32)(q - s)))
            return 0;
        t = kind == 1 ? qel_tok(QEL_K_NAME) : qel_tok(QEL_K_INT);
        if (kind == 2)
            p->tok_int = (i32)v;
    } else if (c - '0' < 10 && quick_decimal(s, e, &q, &p->tok_float)) {
        t = qel_tok(QEL_K_FLOAT);
        p->tok_int = 0;
    } else if ((c | 0x20) - 'a' < 26 || c == '_' || c - '0' < 10) {
        return 0;
    } else {
        const op_index &x = ops_by_first();
        t = x.single[c];
        // "." may start a number and "/" a comment; a character that can grow needs the next
        // byte to tell, and that byte must not make a longer operator.
        if (!t || c == '.' || c == '/' || (x.grows[c] && (q == e || x.later[*q])))
            return 0;
    }
    p->at_line_start = 0;
    if (code)
        note_src(p, code);
    w->cur = (u8 *)q;
    if (t == qel_tok(QEL_K_NAME)) {
        p->tok_obj = qel_new_string((const char *)s, (u32)(q - s));
        if (!p->tok_obj)
            return qel_tok(QEL_K_ERROR);
    }
    return t;
}

// ---- plain assignments

// Words that start a statement of their own, or stand for a constant or an operator, rather than
// a variable.
bool special_name(const u8 *t, u32 n)
{
    return qel_pp::stmt_word_of((const char *)t, n) >= 0 || (n == 4 && !memcmp(t, "NULL", 4)) ||
           word_op((const char *)t, n) != 0;
}

// One item of a plain statement, in the order its code runs.
struct plain_item {
    const u8 *text;  // a name's characters, or null
    u32 n;           // the name's length, an integer's value or an operator's subtype
    u8 kind;         // 0 name, 1 integer, 2 operator, 3 decimal, 4 call (n its argument count)
    double d;        // a decimal's value
};
constexpr u32 PLAIN_ITEMS = 33;

// A variable name or a decimal integer as quick_token reads them, at q (nothing before it);
// the end of it, or null when something else stands there or the read-ahead ends in it.
const u8 *plain_operand(const u8 *s, const u8 *e, plain_item *it)
{
    const u8 *q;
    u32 v = 0;
    int kind = quick_word(s, e, &q, &v);
    if (!kind || (kind == 1 && special_name(s, (u32)(q - s))))
        return nullptr;
    *it = kind == 1 ? plain_item{s, (u32)(q - s), 0, 0} : plain_item{nullptr, v, 1, 0};
    return q;
}

// "+", "-", "*", "/" or "%" at q as a whole operator (the next byte does not make it longer
// nor start a comment): its subtype, or 0.
i32 plain_operator(const u8 *q, const u8 *e)
{
    if (e - q < 2 || q[1] == '=')
        return 0;
    switch (*q) {
    case '*': return QEL_OP_MUL;
    case '/': return q[1] == '*' ? 0 : QEL_OP_DIV;
    case '%': return QEL_OP_MOD;
    case '+': return q[1] == '+' ? 0 : QEL_OP_ADD;
    case '-': return q[1] == '-' || q[1] == '>' ? 0 : QEL_OP_SUB;
    default: return 0;
    }
}

const u8 *skip_blanks(const u8 *q, const u8 *e)
{
    while (q != e && (*q == ' ' || *q == '\t'))
        q++;
    return q;
}

// The start of a plain statement in read-ahead w: blanks, line ends and comments skipped, then a
// variable name (into *name) and the blanks after it; null when something else stands there.
const u8 *plain_head(qel_parse *p, qel_window *w, plain_item *name)
{
    skip_run(p);
    const u8 *q = w->cur, *e = w->end;
    if (q == e || !(q = plain_operand(q, e, name)) || name->kind != 0)
        return nullptr;
    return skip_blanks(q, e);
}

// Takes a plain statement whose ";" stands at semi: its tokens lie on the line the parser stands
// on, and the parser is left as after reading that ";" for code, with room in code for the line
// marker and the statement's `items` items.  1, or -1 with the message set.
int plain_taken(qel_parse *p, qel_window *w, const u8 *semi, qel_obj *code, u32 items)
{
    w->cur = (u8 *)semi + 1;
    p->at_line_start = 0;
    qel_unref(p->tok_obj);
    p->tok_obj = nullptr;
    p->tok = qel_tok(QEL_K_SEMI);
    qel_array *a = qel_as_array(code);
    if (a && qel_array_reserve(a, items + 1) != qel_rc::ok)
        return -1;
    note_src(p, code);
    return 1;
}

// o appended to code and our reference to it dropped: 1, or -1 with the message set (o null:
// its maker failed and set it).
int push_owned(qel_obj *code, qel_obj *o)
{
    if (!o)
        return -1;
    qel_rc rc = qel_code_push(code, o);
    qel_unref(o);
    return rc == qel_rc::ok ? 1 : -1;
}

// An item's code appended: 1, or -1 with the message set.
int plain_push(qel_obj *code, const plain_item &it)
{
    qel_obj *o = it.kind == 0   ? qel_new_string((const char *)it.text, it.n)
                 : it.kind == 1 ? qel_new_int((i32)it.n)
                 : it.kind == 2 ? qel_op_binary((i32)it.n)
                 : it.kind == 3 ? qel_new_float(it.d)
                                : qel_op_call((i32)it.n);
    return push_owned(code, o);
}

// Closes a plain assignment's code: the assignment operator, its value not kept.
int push_assign(qel_obj *code)
{
    return push_owned(code, qel_op_assign(QEL_MODE_EFFECT));
}

// The rest of a plain assignment, "=" operand [op operand]... ";", after its target at q, where
// the operands are variables and decimal integers and the operators "*", "/", "%", "+" and "-":
// the statement's code appended as the expression compiler makes it from the tree (lvalue,
// operands and operators in the order of evaluation, the assignment for effect).
int plain_assignment(qel_parse *p, qel_window *w, const u8 *q, const plain_item &target, qel_obj *code)
{
    const u8 *e = w->end;
    if (e - q < 2 || q[0] != '=' || q[1] == '=')
        return 0;
    q++;
    // Operators wait on a stack until one of looser or equal binding follows, as the tree's
    // right-spine insertion groups them: equals to the left, "*" "/" "%" before "+" "-".
    plain_item out[PLAIN_ITEMS], ops[PLAIN_ITEMS];
    u32 nout = 0, nops = 0;
    for (;;) {
        q = skip_blanks(q, e);
        if (q == e || nout + nops >= PLAIN_ITEMS - 1 || !(q = plain_operand(q, e, &out[nout])))
            return 0;
        nout++;
        q = skip_blanks(q, e);
        if (q == e)
            return 0;
        if (*q == ';')
            break;
        i32 sub = plain_operator(q, e);
        if (!sub)
            return 0;
        i32 prec = qel_op_prec[sub];
        while (nops && qel_op_prec[ops[nops - 1].n] <= prec)
            out[nout++] = ops[--nops];
        ops[nops++] = {nullptr, (u32)sub, 2, 0};
        q++;
    }
    while (nops)
        out[nout++] = ops[--nops];
    if (plain_taken(p, w, q, code, nout + 3) < 0 || qel_code_push(code, qel_static_ops[QO_NAMELV]) != qel_rc::ok ||
        plain_push(code, target) < 0)
        return -1;
    for (u32 i = 0; i < nout; i++)
        if (plain_push(code, out[i]) < 0)
            return -1;
    return push_assign(code);
}

// An argument of a plain call at s (nothing before it): a variable or decimal integer as
// plain_operand reads them, or a plain decimal with a "." (quick_decimal); its end, or null.
const u8 *call_operand(const u8 *s, const u8 *e, plain_item *it)
{
    if (const u8 *q = plain_operand(s, e, it))
        return q;
    const u8 *q;
    *it = {nullptr, 0, 3, 0};
    return (u32)*s - '0' < 10 && quick_decimal(s, e, &q, &it->d) ? q : nullptr;
}

constexpr int PLAIN_CALL_DEPTH = 8;

// A call whose function's name is fn and whose "(" stands at q, its arguments variables, decimal
// integers, plain decimals and calls of this form: its items appended to out from *n on (room for
// PLAIN_ITEMS) in the order the expression compiler makes its code for its value (the arguments
// last first, the function, the call).  The end after its ")", or null when it is of another form.
const u8 *call_items(const u8 *q, const u8 *e, const plain_item &fn, plain_item *out, u32 *n, int depth)
{
    if (depth > PLAIN_CALL_DEPTH || q == e || *q != '(')
        return nullptr;
    u32 first = *n, starts[PLAIN_ITEMS], argc = 0;
    q = skip_blanks(q + 1, e);
    if (q != e && *q != ')') {
        for (;;) {
            plain_item it;
            if (q == e || *n == PLAIN_ITEMS || !(q = call_operand(q, e, &it)))
                return nullptr;
            starts[argc++] = *n;
            const u8 *after = skip_blanks(q, e);
            if (it.kind == 0 && after != e && *after == '(') {
                if (!(q = call_items(after, e, it, out, n, depth + 1)))
                    return nullptr;
            } else {
                out[(*n)++] = it;
            }
            q = skip_blanks(q, e);
            if (q == e || *q == ')')
                break;
            if (*q != ',')
                return nullptr;
            q = skip_blanks(q + 1, e);
        }
    }
    if (q == e || *q != ')' || *n + 2 > PLAIN_ITEMS)
        return nullptr;
    // The arguments' items, read first to last, go last first: all of them reversed, then each
    // argument's own items (a call's) reversed back.
    std::reverse(out + first, out + *n);
    for (u32 k = 0; k < argc; k++) {
        u32 end = k + 1 < argc ? starts[k + 1] : *n;
        if (end - starts[k] > 1)
            std::reverse(out + first + *n - end, out + first + *n - starts[k]);
    }
    out[(*n)++] = fn;
    out[(*n)++] = {nullptr, argc, 4, 0};
    return q + 1;
}

// The rest of a plain call statement after its function's name at q: the call (call_items), then
// ";".  Its code appended as the expression compiler makes it for effect: the call's, then the
// pop of its value.
int plain_call(qel_parse *p, qel_window *w, const u8 *q, const plain_item &fn, qel_obj *code)
{
    plain_item items[PLAIN_ITEMS];
    u32 n = 0;
    const u8 *e = w->end;
    if (!(q = call_items(q, e, fn, items, &n, 0)) || (q = skip_blanks(q, e)) == e || *q != ';')
        return 0;
    if (plain_taken(p, w, q, code, n + 1) < 0)
        return -1;
    for (u32 i = 0; i < n; i++)
        if (plain_push(code, items[i]) < 0)
            return -1;
    return qel_code_push(code, qel_static_ops[QO_POP]) == qel_rc::ok ? 1 : -1;
}

// The rest of an assignment of a call, name "=" call ";", or a compositing assignment of a variable
// or a call, name ":=" operand ";", after the target at q (call_items reads the calls): the code
// the expression compiler makes for effect (the target's lvalue, for ":=" its value kept, the
// operand's value, for ":=" the operator, the assignment).
int plain_call_assignment(qel_parse *p, qel_window *w, const u8 *q, const plain_item &target, qel_obj *code)
{
    const u8 *e = w->end;
    bool compose = e - q >= 3 && q[0] == ':' && q[1] == '=' && q[2] != '=';
    if (!compose && (e - q < 2 || q[0] != '=' || q[1] == '='))
        return 0;
    q = skip_blanks(q + (compose ? 2 : 1), e);
    plain_item items[PLAIN_ITEMS], fn;
    u32 n = 0;
    if (q == e || !(q = plain_operand(q, e, &fn)) || fn.kind != 0)
        return 0;
    const u8 *after = skip_blanks(q, e);
    if (after != e && *after == '(')
        q = call_items(after, e, fn, items, &n, 0);
    else if (compose)
        items[n++] = fn;
    else
        return 0;
    if (!q || (q = skip_blanks(q, e)) == e || *q != ';')
        return 0;
    if (plain_taken(p, w, q, code, n + 4) < 0 || qel_code_push(code, qel_static_ops[QO_NAMELV]) != qel_rc::ok ||
        plain_push(code, target) < 0 || (compose && qel_code_push(code, qel_static_ops[QO_DOTKEEP]) != qel_rc::ok))
        return -1;
    for (u32 i = 0; i < n; i++)
        if (plain_push(code, items[i]) < 0)
            return -1;
    if (compose && plain_push(code, {nullptr, (u32)COMPOSE_ASSIGN, 2, 0}) < 0)
        return -1;
    return push_assign(code);
}

}  // namespace

// A plain assignment or call on one line of the read-ahead (plain_assignment, plain_call,
// plain_call_assignment), its code appended: 1, -1 on error, 0 having read nothing when the next
// statement is of another form or the read-ahead does not hold it whole; the parser then reads it
// from the same place.
int qel_lex_plain_statement(qel_parse *p, qel_obj *code)
{
    if (p->back)
        return 0;
    stream_window held(p);
    qel_window *w = read_ahead(p);
    if (!w)
        return 0;
    plain_item name;
    const u8 *q = plain_head(p, w, &name);
    if (!q || q == w->end)
        return 0;
    if (*q == '(')
        return plain_call(p, w, q, name, code);
    if (int r = plain_assignment(p, w, q, name, code))
        return r;
    return plain_call_assignment(p, w, q, name, code);
}

void qel_mark_line(qel_parse *p, qel_obj *code) { note_src(p, code); }

qel_obj *qel_new_parse(qel_obj *file)
{
    qel_parse *p = (qel_parse *)qel_new_record(sizeof(qel_parse), QEL_T_PARSE, &parse_type);
    if (!p)
        return nullptr;
    p->file = file;
    p->line = 1;
    p->at_line_start = 1;
    p->pending = -2;
    return p;
}

// CR, LF and CR LF each end one line.  A LF right after a CR (while still at a line start) is
// the second half of a CR LF and is swallowed.
int qel_getch(qel_parse *p, qel_obj *code)
{
    stream_window held(p);
    return lex_getch(p, code);
}

namespace {

int lex_getch(qel_parse *p, qel_obj *)
{
    // The common byte: neither a line end nor given back, taken straight from the read-ahead.
    qel_file *f = qel_as_file(p->file);
    if (p->pending == -2 && f && !(f->flags & QEL_F_TYPE)) {
        qel_window *w = window_of(p, f);
        if (w && w->cur != w->end && *w->cur != '\n' && *w->cur != '\r') {
            p->before_line = p->line;
            p->before_start = p->at_line_start;
            p->before_cr = p->prev_cr;
            p->at_line_start = 0;
            return *w->cur++;
        }
    }
    if (p->pending != -2) {
        int c = p->pending;
        p->pending = -2;
        p->line = p->after_line;
        p->at_line_start = p->after_start;
        p->prev_cr = p->after_cr;
        return c;
    }
    p->before_line = p->line;
    p->before_start = p->at_line_start;
    p->before_cr = p->prev_cr;
    int c = raw_getch(p);
    if (c == '\n' && p->prev_cr && p->at_line_start) {
        c = raw_getch(p);
        p->prev_cr = 0;
        if (c == '\n' || c == '\r') {
            p->line++;
            p->prev_cr = c == '\r';
            c = '\n';
        } else if (c >= 0) {
            p->at_line_start = 0;
        }
    } else if (c == '\r') {
        p->line++;
        p->at_line_start = 1;
        p->prev_cr = 1;
        c = '\n';
    } else if (c == '\n') {
        p->line++;
        p->at_line_start = 1;
        p->prev_cr = 0;
    } else if (c >= 0) {
        p->at_line_start = 0;
    }
    return c;
}

}  // namespace

// Takes back the character the last qel_getch delivered (one at most).  It stays with the parse
// object rather than going back to the file: the file then never sees a CR turned into a LF.
void qel_ungetch(qel_parse *p, int c)
{
    if (c < 0 || p->pending != -2)
        return;
    p->pending = c;
    p->after_line = p->line;
    p->after_start = p->at_line_start;
    p->after_cr = p->prev_cr;
    p->line = p->before_line;
    p->at_line_start = p->before_start;
    p->prev_cr = p->before_cr;
}

namespace {

i32 lex_token(qel_parse *p, qel_obj *code);

}  // namespace

i32 qel_lex(qel_parse *p, qel_obj *code)
{
    if (p->back)
        return qel_pp::take_back(p);
    if (!on_stream(qel_as_file(p->file)))
        return lex_token(p, code);
    stream_window held(p);
    return lex_token(p, code);
}

namespace {

i32 lex_token(qel_parse *p, qel_obj *code)
{
    qel_unref(p->tok_obj);
    p->tok_obj = nullptr;
    // Blanks and tabs before the token are passed here; a line end, a comment or anything
    // else unusual goes through the whole skip.
    if (qel_window *w = read_ahead(p)) {
        const u8 *s = w->cur, *e = w->end;
        while (s != e && (*s == ' ' || *s == '\t'))
            s++;
        if (s != w->cur) {
            w->cur = (u8 *)s;
            p->at_line_start = 0;
        }
        if (s != e && (*s == '\n' || *s == '/' || *s == '\f' || *s == '\v'))
            skip_run(p);
        if (i32 q = quick_token(p, code, w))
            return p->tok = q;
    }
    int c = skip_space(p, code);
    if (code)
        note_src(p, code);  // the line where the token starts, before any look-ahead
    i32 t;
    if (c < 0)
        t = qel_tok(QEL_K_EOF);
    else if (c == '\'')
        t = lex_char(p, code);
    else if (c == '"')
        t = lex_string(p, code);
    else if (c == '#')
        t = lex_regex(p, code);
    else if (is_word(c))
        t = lex_word(p, code, c);
    else if (c == '.') {
        int d = lex_getch(p, code);
        qel_ungetch(p, d);
        t = is_digit(d) ? lex_word(p, code, c) : qel_tok(QEL_K_DOT);
    } else
        t = lex_operator(p, code, c);
    return p->tok = t;
}

}  // namespace
