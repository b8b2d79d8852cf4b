// The language core: lexer, parser, expression compiler, evaluator and operators.
//
// Source text is read one statement at a time: the parser turns it into a code array, the
// evaluator runs it, and only then is the next statement read, so definitions are visible to
// what follows.  Every failing call sets qel_message (located by the evaluator) and answers its
// failure value; nothing here raises a library error.
//
// Limits: the parser refuses statements nested deeper than QEL_MAX_NEST and expression trees
// deeper than QEL_MAX_TREE; the evaluator refuses script calls deeper than QEL_MAX_CALLS and
// nested evaluations deeper than QEL_MAX_EVALS.  Each gives an interpreter error with its source
// position, so no input can exhaust the native stack.
#pragma once
#include "pfvra/qel/qel_types.h"

constexpr int QEL_MAX_NEST = 200;
constexpr int QEL_MAX_TREE = 2000;   // depth the compiler follows
constexpr u32 QEL_MAX_NODES = 50000; // live tree nodes
constexpr u32 QEL_MAX_CALLS = 20000;
constexpr int QEL_MAX_EVALS = 100;

// ---- tokens: precedence << 11 | kind << 6 | subtype

enum : i32 {
    QEL_K_NAME = 1, QEL_K_SEMI, QEL_K_EOF, QEL_K_INT, QEL_K_FLOAT, QEL_K_BINOP, QEL_K_ERROR,
    QEL_K_NULL, QEL_K_LPAREN, QEL_K_RPAREN, QEL_K_LBRACE, QEL_K_RBRACE, QEL_K_LBRACK, QEL_K_RBRACK,
    QEL_K_DOT, QEL_K_ARROW, QEL_K_REGEX, QEL_K_STRING, QEL_K_NOT, QEL_K_INC, QEL_K_DEC, QEL_K_CONST,
    QEL_K_DOLLAR = 25, QEL_K_AT = 28,
};

constexpr i32 qel_tok(i32 kind) { return kind << 6; }
constexpr i32 qel_tok_kind(i32 code) { return (code >> 6) & 31; }
constexpr i32 qel_tok_prec(i32 code) { return code >> 11; }
constexpr i32 qel_tok_sub(i32 code) { return code & 63; }

// Binary operator subtypes (they name the operation in code and in messages).
enum : i32 {
    QEL_OP_MUL = 1, QEL_OP_DIV, QEL_OP_MOD, QEL_OP_ADD, QEL_OP_SUB, QEL_OP_SHR, QEL_OP_SHL,
    QEL_OP_IN, QEL_OP_RIN, QEL_OP_OUT, QEL_OP_ROUT, QEL_OP_ATOP, QEL_OP_RATOP, QEL_OP_XOR,
    QEL_OP_OVER, QEL_OP_ROVER, QEL_OP_PLUSW, QEL_OP_PLUSC,
    QEL_OP_LT, QEL_OP_GT, QEL_OP_LE, QEL_OP_GE, QEL_OP_EQ, QEL_OP_NE, QEL_OP_MATCH, QEL_OP_NOMATCH,
    QEL_OP_GROUP, QEL_OP_GROUPS, QEL_OP_BAND, QEL_OP_BXOR, QEL_OP_BOR, QEL_OP_ANDAND, QEL_OP_OROR,
    QEL_OP_COLON, QEL_OP_QUEST, QEL_OP_ASSIGN,
    QEL_OP_ADD_A = 37, QEL_OP_GROUP_A = 47, QEL_OP_SWAP = 48, QEL_OP_IN_A = 49, QEL_OP_PLUSC_A = 59,
    QEL_OP_COMMA = 60,
};

// Precedence of each subtype, its text, and the plain operator an assignment form acts as.
extern const u8 qel_op_prec[61];
extern const char *const qel_op_text[61];
i32 qel_op_plain(i32 sub);
inline i32 qel_binop_code(i32 sub) { return qel_op_prec[sub] << 11 | QEL_K_BINOP << 6 | sub; }

// ---- parse object (tcode 3): one source being read.  Owns a reference on its file.

struct qel_parse : qel_obj {
    qel_obj *file;
    i32 line;
    i32 line_base;           // added to line in positions: the host's line where the text starts
    u16 at_line_start;
    u16 prev_cr;
    i32 tok;                 // current token code
    qel_obj *tok_obj;        // name, string, error text or constant (one reference)
    i64 tok_int;
    f64 tok_float;
    i32 back;                // pushed-back token code (0: none)
    qel_obj *back_obj;
    i64 back_int;
    f64 back_float;
    qel_obj *func_autos;     // autos of the function being defined, or null
    i32 depth;               // nesting of statements and expressions
    u32 data_skipped;        // a skipped comment line looked like an inline-data header
    // One character of look-ahead taken back, with the line state before and after it, so a
    // newline read and given back counts exactly once whatever line end it came from.
    i32 pending;             // -2: none
    i32 before_line, after_line;
    u16 before_start, after_start, before_cr, after_cr;
    // A stream file's buffered bytes read as the read-ahead during one call of the lexer
    // (empty between calls).
    qel_window stream_w;
};

qel_obj *qel_new_parse(qel_obj *file);
// The source line the parser stands on: its own count from the line base the host set, plus the
// line ends that readers of inline data took from the same source past the parser.
inline i32 qel_parse_line(const qel_parse *p)
{
    const qel_file *f = qel_as_file(p->file);
    return p->line + p->line_base + (f ? f->lines_elsewhere : 0);
}
int qel_getch(qel_parse *p, qel_obj *code);
void qel_ungetch(qel_parse *p, int c);
i32 qel_lex(qel_parse *p, qel_obj *code);

// ---- parser

// One statement of the parse object on top of the execution stack (evaluator only): its code
// with one reference, or null; *done is set at the end of the text.  On failure the message
// carries the source position.
qel_rc qel_parse_step_code(qel_parse *p, qel_obj **code, int *done);
// The parser's pieces for callers that drive it themselves.  A statement appended to code: 1,
// 0 when the next token cannot start one (pushed back; with a context text that is the error
// "\"context\" not followed by a reasonable statement"), -1 on error.  A compound statement into a
// new code array left in p->tok_obj (with one reference; take it before the next token is read):
// 1, 0 when no "{" follows, -1 on error.  An expression up to the terminator token (0: none),
// evaluated now: the value with one reference, or null.
int qel_parse_statement(qel_parse *p, qel_obj *code, qel_obj *table, const char *context);
int qel_parse_compound(qel_parse *p, qel_obj *table);
qel_obj *qel_parse_const_expr(qel_parse *p, i32 term);
// Lets go of the tokens the parse object holds (current and pushed back).  The parser does so at
// the end of the text and after a parse error; a caller that runs a parse object itself calls it
// once the run is over (a run-time failure may leave a token pushed back).
void qel_parse_end(qel_parse *p);
// Parses and runs a whole file in the given scope; 0 on success, -1 on failure.
int qel_parse_file(qel_obj *file, qel_obj *scope);
// Parses and runs source text in the current scope; the value of the last expression statement
// is not kept.  0 on success, -1 on failure (message located).
int qel_run_text(const char *text, u32 len, const char *name);

// ---- code operators

enum : i32 {
    QEL_KIND_FN = 0, QEL_KIND_CALL = 1, QEL_KIND_NAMELV = 2, QEL_KIND_DOT = 3, QEL_KIND_DOTKEEP = 4,
    QEL_KIND_DOTRKEEP = 5, QEL_KIND_ASSIGN = 6, QEL_KIND_NOP = 7, QEL_KIND_LOOP = 9,
    QEL_KIND_IFNOTBREAK = 10, QEL_KIND_BREAK = 11, QEL_KIND_QUOTE = 12, QEL_KIND_BINOP = 13,
    QEL_KIND_ATOMIC = 14, QEL_KIND_SWAP = 15,
};

// The static operators, made at start and kept for the interpreter's life.
enum qel_opname {
    QO_IF, QO_IFELSE, QO_CONTINUE, QO_RETURN, QO_ONERROR, QO_SWITCH, QO_LOOPER, QO_SWITCHER, QO_POP,
    QO_ANDAND, QO_OROR, QO_MKPTR, QO_PTRLVALUE, QO_PTRFETCH, QO_TMPLVALUE, QO_FORALL,
    QO_NAMELV, QO_DOT, QO_DOTKEEP, QO_DOTRKEEP, QO_LOOP, QO_IFNOTBREAK, QO_BREAK, QO_QUOTE,
    QO_ATOMIC, QO_NOP, QO_COUNT
};
extern QEL_INNER qel_obj *qel_static_ops[QO_COUNT];
qel_obj *qel_op_call(i32 argc);             // call with argc arguments
qel_obj *qel_op_assign(i32 mode);
qel_obj *qel_op_swap(i32 mode);
qel_obj *qel_op_binary(i32 sub);
qel_obj *qel_op_unary(i32 sub);
qel_obj *qel_op_for(i32 start);

// Expression tree node (pool memory, owned by the parser).
struct qel_node {
    i32 code;
    i32 closed;  // parenthesised or prefix: insertion does not descend into it
    qel_node *left, *right;
    qel_obj *value;  // one reference, or null
};
void qel_node_free(qel_node *n);
// Gives the freed nodes kept for later trees back to the pool (the interpreter's stop).
void qel_node_spares_free(void);

enum { QEL_MODE_VALUE = 0, QEL_MODE_LVALUE = 1, QEL_MODE_EFFECT = 2 };
// Appends the code of the tree; 1 on success, -1 with the message set.
int qel_compile_expr(qel_obj *code, qel_node *tree, int mode);
qel_rc qel_code_push(qel_obj *code, qel_obj *item);
// Appends a new object (or passes on its constructor's failure, o null) and drops the reference
// the constructor gave.
inline qel_rc qel_push_new(qel_array *a, qel_obj *o)
{
    if (!o)
        return qel_rc::fail;
    qel_rc rc = qel_array_push(a, o);
    qel_unref(o);
    return rc;
}

// ---- evaluator

// Creates the stacks, the static operators and the global scope pair (autos over statics);
// library convention: 1 on success, 0 after raising a library error.  Starts the heap when it
// is not running; qel_lang_exit leaves the heap running (qel_heap_exit stops it).
int qel_lang_init(void);
void qel_lang_exit(void);
// The three stacks alone, with global (a struct) as the first scope; 1 or 0 as above.
int qel_stacks_init(qel_obj *global);
void qel_stacks_free(void);

// Runs a code array (or a parse object) to completion: the value it leaves with one reference,
// or null with a located message.
qel_obj *qel_evaluate(qel_obj *code);
// The same with scope pushed on the scope stack for the run (null: the current scope).
qel_obj *qel_evaluate_in(qel_obj *code, qel_obj *scope);
qel_obj *qel_global_statics(void);  // where builtins live
qel_obj *qel_top_scope(void);
u32 qel_operand_depth(void);

// The source position the evaluation last passed (0 before any): its line, and in *file the file
// it counts in (null: the stream being run).
i32 qel_current_line(const char **file);

// Prefixes qel_message with a source position ("%s, %d: %s", "%d: %s" or "%s: %s").
void qel_error_where(i32 line, const char *file);

// exit markers: qel_message set to one of these ends every evaluation.
extern const char qel_exit_text[];   // "program exit"
extern const char qel_exit_quiet[];  // ""
qel_rc qel_exit(qel_obj *arg);
int qel_exit_kind(void);  // 1 after a loud exit, 2 after a quiet one, else 0

// Builtins receive their arguments in order (args[0] is the first) and set their result with
// qel_result; without it the result is NULL.  The name is kept, not copied: it must outlive the
// interpreter (a literal).  scope null: the global statics.
void qel_result(qel_obj *value);
qel_rc qel_define_builtin(qel_obj *scope, const char *name, qel_native_fn fn, const void *w1,
                          const void *w2);

// Native calls of script functions: signature letters f i o s q, optional "x=" return letter
// (the struct qel_func takes the plain name, so the call is qel_funcall).  Answers null on
// success or the message.
const char *qel_funcall(qel_obj *fn, const char *sig, ...);
const char *qel_call(const char *name, const char *sig, ...);
// Calls fn with argc arguments, args[0] first (a null pointer passes the null object); an
// argument whose quoted flag is set stands for itself even when it is a name.  The result goes
// to *out (one reference); answers null, or the message when the call failed.
const char *qel_funcall_args(qel_obj *fn, u32 argc, qel_obj *const *args, const u8 *quoted, qel_obj **out);

// Step budget for fuzzing and tests: after n further evaluator steps every evaluation fails
// with "aborted"; 0 turns it off.
void qel_set_step_budget(u64 n);

// ---- operators

// a OP b -> result with one reference, or null with the message set.
qel_obj *qel_binary(qel_obj *a, qel_obj *b, i32 sub);
qel_obj *qel_unary(qel_obj *a, i32 sub);
int qel_truth(const qel_obj *o);
// Empties the heap's cache of recent int atoms (it holds no references, so release changes
// nothing); called at the interpreter's start and stop.
void qel_small_ints_reset(int release);
// The native rounding of the maths builtins "floor" and "ceil".
f64 qel_floor(f64 x);
f64 qel_ceil(f64 x);
// A float made an int: truncated toward zero, held to the 32-bit range (NaN is 0).
i32 qel_trunc_int(f64 v);

// Compositing on graphic objects goes through a table of hooks, one per operator number (over 0,
// in 1, out 2, xor 4, plusc 5, plusw 6, atop 10), that the object tree fills.  A graphic operand
// is any object whose type is registered with qel_set_graphic_type.  A hook gets its operator
// number and the operands in compositing order (first, second) and answers the new object with
// one reference, or null with the message set.  "+" on two graphic operands goes to the concat
// hook.  Without a hook the operator fails with an interpreter error.
constexpr int QEL_NCOMPOSITE = 11;
typedef qel_obj *(*qel_composite_hook)(int opnum, qel_obj *first, qel_obj *second);
typedef qel_obj *(*qel_concat_hook)(qel_obj *a, qel_obj *b);
void qel_set_composite_hook(int opnum, qel_composite_hook h);
void qel_set_concat_hook(qel_concat_hook h);
void qel_set_graphic_type(const qel_type *t, int on);
int qel_is_graphic(const qel_obj *o);
