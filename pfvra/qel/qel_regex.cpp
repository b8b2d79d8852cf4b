// Regular-expression compiler and matcher.
//
// Program layout: the magic byte 0234, then nodes of one opcode byte and a 16-bit offset to the
// next node (high byte first; a BACK node's offset counts backwards), with NUL-terminated operand
// text after EXACTLY, ANYOF and ANYBUT nodes.  A zero offset ends a chain.
//
// Compilation makes two passes: the first only sizes the program (so "regexp too big" is found
// before any memory is taken), the second writes it.  "x*" on a single-character atom becomes one
// STAR node; on a complex atom it is a loop of BRANCH and BACK nodes, "x+" likewise, and "x?" a
// BRANCH with an empty alternative.
//
// Matching finds the match a backtracking matcher would (alternatives in order, repetitions
// greedy, a repeated group reporting its last iteration) by running all paths side by side over
// the text, so its time is linear in the text and its memory bounded by the program.
#include "pfvra/qel/qel_regex.h"

#include <cstring>

#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"

namespace {

enum : u8 {
    END = 0, BOL = 1, EOL = 2, ANY = 3, ANYOF = 4, ANYBUT = 5, BRANCH = 6, BACK = 7,
    EXACTLY = 8, NOTHING = 9, STAR = 10, PLUS = 11, OPEN = 20, CLOSE = 30,
};

constexpr u8 MAGIC = 0234;
constexpr u32 MAX_PROGRAM = 32767;
constexpr u64 DEFAULT_STEPS = 20000000;
constexpr u32 DEFAULT_STEPS_PER_CHAR = 128;
const char META[] = "^$.[()|?+*\\";

// Atom flags.
enum { HASWIDTH = 1, SIMPLE = 2, SPSTART = 4, WORST = 0 };

u8 op_of(const u8 *p) { return p[0]; }
const u8 *operand(const u8 *p) { return p + 3; }
u8 *operand(u8 *p) { return p + 3; }
bool is_rep(char c) { return c == '*' || c == '+' || c == '?'; }

const u8 *next_node(const u8 *p)
{
    u32 off = ((u32)p[1] << 8) | p[2];
    if (!off)
        return nullptr;
    return op_of(p) == BACK ? p - off : p + off;
}

// ---- compiler

struct compiler {
    const char *parse;   // input position
    int npar;
    u8 *code;            // write position (second pass), null while sizing
    u32 size;            // bytes counted (first pass)
    u8 dummy[3];
    const char *error;
};

int fail(compiler *c, const char *msg)
{
    if (!c->error)
        c->error = msg;
    return 0;
}

u8 *node(compiler *c, u8 op)
{
    if (!c->code) {
        c->size += 3;
        return c->dummy;
    }
    u8 *r = c->code;
    r[0] = op;
    r[1] = r[2] = 0;
    c->code += 3;
    return r;
}

void emit(compiler *c, u8 b)
{
    if (c->code)
        *c->code++ = b;
    else
        c->size++;
}

// Inserts a node before opnd (moving the operand's code up).
void insert(compiler *c, u8 op, u8 *opnd)
{
    if (!c->code) {
        c->size += 3;
        return;
    }
    memmove(opnd + 3, opnd, (size_t)(c->code - opnd));
    c->code += 3;
    opnd[0] = op;
    opnd[1] = opnd[2] = 0;
}

// Points the last node of the chain at p to val.
void tail(compiler *c, u8 *p, const u8 *val)
{
    if (!c->code || p == c->dummy)
        return;
    u8 *scan = p;
    for (;;) {
        const u8 *n = next_node(scan);
        if (!n)
            break;
        scan = (u8 *)n;
    }
    u32 off = op_of(scan) == BACK ? (u32)(scan - val) : (u32)(val - scan);
    scan[1] = (u8)(off >> 8);
    scan[2] = (u8)off;
}

// tail on the operand of a BRANCH node; nothing for other nodes.
void optail(compiler *c, u8 *p, const u8 *val)
{
    if (!c->code || p == c->dummy || op_of(p) != BRANCH)
        return;
    tail(c, operand(p), val);
}

u8 *reg(compiler *c, int paren, int *flagp, int depth);

u8 *bracket(compiler *c, int *flagp)
{
    u8 *ret;
    if (*c->parse == '^') {
        ret = node(c, ANYBUT);
        c->parse++;
    } else {
        ret = node(c, ANYOF);
    }
    if (*c->parse == ']' || *c->parse == '-')
        emit(c, (u8)*c->parse++);
    while (*c->parse && *c->parse != ']') {
        if (*c->parse == '-') {
            c->parse++;
            if (*c->parse == ']' || !*c->parse) {
                emit(c, '-');
            } else {
                u32 lo = (u8)c->parse[-2], hi = (u8)*c->parse;
                if (lo > hi)
                    return fail(c, "invalid [] range"), nullptr;
                for (u32 ch = lo + 1; ch <= hi; ch++)
                    emit(c, (u8)ch);
                c->parse++;
            }
        } else {
            emit(c, (u8)*c->parse++);
        }
    }
    emit(c, 0);
    if (*c->parse != ']')
        return fail(c, "unmatched []"), nullptr;
    c->parse++;
    *flagp |= HASWIDTH | SIMPLE;
    return ret;
}

u8 *atom(compiler *c, int *flagp, int depth)
{
    *flagp = WORST;
    char ch = *c->parse++;
    u8 *ret;
    switch (ch) {
    case '^':
        return node(c, BOL);
    case '$':
        return node(c, EOL);
    case '.':
        *flagp |= HASWIDTH | SIMPLE;
        return node(c, ANY);
    case '[':
        return bracket(c, flagp);
    case '(': {
        int flags;
        ret = reg(c, 1, &flags, depth + 1);
        if (!ret)
            return nullptr;
        *flagp |= flags & (HASWIDTH | SPSTART);
        return ret;
    }
    case '\0':
    case '|':
    case ')':
        return fail(c, "internal urp"), nullptr;
    case '?':
    case '+':
    case '*':
        return fail(c, "?+* follows nothing"), nullptr;
    case '\\':
        if (!*c->parse)
            return fail(c, "trailing \\"), nullptr;
        ret = node(c, EXACTLY);
        emit(c, (u8)*c->parse++);
        emit(c, 0);
        *flagp |= HASWIDTH | SIMPLE;
        return ret;
    default: {
        c->parse--;
        size_t len = strcspn(c->parse, META);
        if (len == 0)
            return fail(c, "internal disaster"), nullptr;
        if (len > 1 && is_rep(c->parse[len]))
            len--;  // the repetition takes the last character alone
        *flagp |= HASWIDTH;
        if (len == 1)
            *flagp |= SIMPLE;
        ret = node(c, EXACTLY);
        while (len--)
            emit(c, (u8)*c->parse++);
        emit(c, 0);
        return ret;
    }
    }
}

u8 *piece(compiler *c, int *flagp, int depth)
{
    int flags;
    u8 *ret = atom(c, &flags, depth);
    if (!ret)
        return nullptr;
    char op = *c->parse;
    if (!is_rep(op)) {
        *flagp = flags;
        return ret;
    }
    if (!(flags & HASWIDTH) && op != '?')
        return fail(c, "*+ operand could be empty"), nullptr;
    *flagp = op != '+' ? (WORST | SPSTART) : (WORST | HASWIDTH);
    if (op == '*' && (flags & SIMPLE)) {
        insert(c, STAR, ret);
    } else if (op == '*') {  // x* as (x&|), & being a BACK to the branch
        insert(c, BRANCH, ret);
        optail(c, ret, node(c, BACK));
        optail(c, ret, ret);
        tail(c, ret, node(c, BRANCH));
        tail(c, ret, node(c, NOTHING));
    } else if (op == '+' && (flags & SIMPLE)) {
        insert(c, PLUS, ret);
    } else if (op == '+') {  // x+ as x(&|)
        u8 *next = node(c, BRANCH);
        tail(c, ret, next);
        tail(c, node(c, BACK), ret);
        tail(c, next, node(c, BRANCH));
        tail(c, ret, node(c, NOTHING));
    } else {  // x? as (x|)
        insert(c, BRANCH, ret);
        tail(c, ret, node(c, BRANCH));
        u8 *next = node(c, NOTHING);
        tail(c, ret, next);
        optail(c, ret, next);
    }
    c->parse++;
    if (is_rep(*c->parse))
        return fail(c, "nested *?+"), nullptr;
    return ret;
}

u8 *branch(compiler *c, int *flagp, int depth)
{
    *flagp = WORST;
    u8 *ret = node(c, BRANCH);
    u8 *chain = nullptr;
    while (*c->parse && *c->parse != '|' && *c->parse != ')') {
        int flags;
        u8 *latest = piece(c, &flags, depth);
        if (!latest)
            return nullptr;
        *flagp |= flags & HASWIDTH;
        if (!chain)
            *flagp |= flags & SPSTART;
        else
            tail(c, chain, latest);
        chain = latest;
    }
    if (!chain)
        node(c, NOTHING);
    return ret;
}

// The group nesting depth is bounded by the 9-group limit, so this recursion is shallow.
u8 *reg(compiler *c, int paren, int *flagp, int depth)
{
    *flagp = HASWIDTH;
    u8 *ret = nullptr;
    int parno = 0;
    if (paren) {
        if (c->npar >= QEL_NSUBEXP)
            return fail(c, "too many ()"), nullptr;
        parno = c->npar++;
        ret = node(c, (u8)(OPEN + parno));
    }
    int flags;
    u8 *br = branch(c, &flags, depth);
    if (!br)
        return nullptr;
    if (ret)
        tail(c, ret, br);
    else
        ret = br;
    if (!(flags & HASWIDTH))
        *flagp &= ~HASWIDTH;
    *flagp |= flags & SPSTART;
    while (*c->parse == '|') {
        c->parse++;
        br = branch(c, &flags, depth);
        if (!br)
            return nullptr;
        tail(c, ret, br);
        if (!(flags & HASWIDTH))
            *flagp &= ~HASWIDTH;
        *flagp |= flags & SPSTART;
    }
    u8 *ender = node(c, (u8)(paren ? CLOSE + parno : (int)END));
    tail(c, ret, ender);
    for (u8 *b = ret; b && c->code; b = (u8 *)next_node(b))
        optail(c, b, ender);
    if (paren && *c->parse++ != ')')
        return fail(c, "unmatched ()"), nullptr;
    if (!paren && *c->parse)
        return fail(c, *c->parse == ')' ? "unmatched ()" : "junk on end"), nullptr;
    return ret;
}

int run_pass(compiler *c, const char *pattern, int *flags)
{
    c->parse = pattern;
    c->npar = 1;
    c->error = nullptr;
    emit(c, MAGIC);
    return reg(c, 0, flags, 0) != nullptr;
}

// First character, anchoring and the required literal, when there is a single top alternative.
void optimise(qel_regprog *r, int spstart)
{
    const u8 *scan = r->program + 1;
    const u8 *after = next_node(scan);
    if (!after || op_of(after) != END)
        return;
    scan = operand(scan);
    if (op_of(scan) == EXACTLY)
        r->first = *operand(scan);
    else if (op_of(scan) == BOL)
        r->anchored = 1;
    if (!spstart)
        return;
    size_t best = 0;
    for (; scan; scan = next_node(scan)) {
        if (op_of(scan) == EXACTLY && strlen((const char *)operand(scan)) >= best) {
            r->must = (const char *)operand(scan);
            best = strlen(r->must);
        }
    }
    r->mustlen = (u32)best;
}

// ---- matcher
//
// The program runs as a list of threads moved over the text one character at a time.  A thread
// is a state that consumes one character (a character at an index within a literal run, ".", a
// set, a simple repetition's operand before or within its loop) or the END node, and it carries
// its own capture positions.  The list of one position is in priority order, the order in which
// a backtracking matcher would try the same paths: alternatives in order, repetitions greedy.
// Each state is taken at most once per position, by its first thread: a later one could only
// repeat the first's future with less priority.  The first thread to reach END fixes the match
// unless one before it in the list goes on to END later; threads after it are dropped, and no
// new start is tried once a match is known, so the leftmost match wins.  The result, captures
// included, is the one backtracking finds, but a match takes at most (program states) steps
// per character and memory in proportion to the program only, whatever the subject's length.

struct thread {
    const u8 *node;
    u32 k;  // index within a literal run; 1 for a simple repetition's loop state
};

// The threads of one position; thread i's captures are caps[i * ncap ...].
struct tlist {
    thread *t;
    const char **caps;
    u32 n;
    u32 gen;  // marks equal to gen are the states taken at this position
};

// An entry of the closure stack: a node to follow (mode 1: a simple repetition's loop), or,
// with a null node, a capture slot to give back its old value.
struct frame {
    const u8 *node;
    u32 mode;
    const char *old;
};

// Sizes of a program, found by walking its nodes in order.
struct prog_shape {
    u32 nodes;
    u32 states;
    u32 ncap;  // capture slots: start and end of groups 0..highest
};

struct matcher {
    const u8 *prog;  // program bytes (magic byte first)
    u32 len;
    const char *text;
    prog_shape shape;
    u32 *marks;          // per program byte: the generation that took the state there
    frame *stack;
    const char **work;   // captures along the path being followed
    const char **best;   // captures of the match found so far
    const char *best_end;
    tlist lists[2];
    u32 gen;
    int matched;
    u64 steps;
    u64 limit;
    int gave_up;  // 0, NO_MATCH or ABORTED
};

u64 base_steps = DEFAULT_STEPS;
u32 steps_per_char = DEFAULT_STEPS_PER_CHAR;
u64 last_steps;

// Why a match stopped early.  Past the step allowance, and on internal trouble (whose message
// is kept), the answer is no match: matching never fails a script.  An abort fails it, as it
// fails the script's other steps.
enum { NO_MATCH = 1, ABORTED = 2 };

int give_up(matcher *m, int why, const char *msg = nullptr)
{
    if (!m->gave_up && msg)
        qel_fail("%s", msg);
    if (!m->gave_up)
        m->gave_up = why;
    return 0;
}

int tick(matcher *m)
{
    if (++m->steps > m->limit)
        return give_up(m, NO_MATCH);
    if ((m->steps & 4095) == 0 && rip_aborted())
        return give_up(m, ABORTED, "aborted");
    return 1;
}

// Node count, thread states and capture slots; false when the nodes do not walk exactly to
// the program's end.
bool measure(const u8 *prog, u32 len, prog_shape *sh)
{
    const u8 *p = prog + 1, *end = prog + len;
    u32 groups = 0;
    *sh = {};
    while (p + 3 <= end) {
        u8 op = op_of(p);
        size_t size = 3, run = 0;
        if (op == EXACTLY || op == ANYOF || op == ANYBUT) {
            const u8 *z = (const u8 *)memchr(p + 3, 0, (size_t)(end - p - 3));
            if (!z)
                return false;
            run = (size_t)(z - p - 3);
            size += run + 1;
        }
        if (op == EXACTLY)
            sh->states += run ? (u32)run : 1;
        else if (op == STAR || op == PLUS)
            sh->states += 2;
        else if (op == ANY || op == ANYOF || op == ANYBUT || op == END)
            sh->states += 1;
        if (op > OPEN && op < OPEN + QEL_NSUBEXP && op - OPEN > (int)groups)
            groups = op - OPEN;
        sh->nodes++;
        p += size;
    }
    sh->ncap = 2 * (groups + 1);
    return p == end;
}

// Whether the one-character node p takes c (never the terminating NUL).
bool takes(const u8 *p, u8 c)
{
    const char *opnd = (const char *)operand(p);
    switch (op_of(p)) {
    case ANY:
        return true;
    case EXACTLY:
        return (u8)opnd[0] == c;
    case ANYOF:
        return strchr(opnd, c) != nullptr;
    case ANYBUT:
        return strchr(opnd, c) == nullptr;
    default:
        return false;
    }
}

void begin(matcher *m, tlist *l)
{
    if (++m->gen == 0) {  // generations wrapped: forget every mark
        memset(m->marks, 0, (m->len + 1) * sizeof(u32));
        m->gen = 1;
    }
    l->n = 0;
    l->gen = m->gen;
}

void add_thread(matcher *m, tlist *l, const u8 *p, u32 k)
{
    u32 i = l->n++;
    l->t[i] = {p, k};
    memcpy(l->caps + (size_t)i * m->shape.ncap, m->work, m->shape.ncap * sizeof(const char *));
}

// Follows the program from node p (mode 1: the loop of the simple repetition p) at text
// position at without consuming, adding to l every consuming state and END it reaches, in
// priority order, with the captures of the path that reached it.  The walk keeps its own stack,
// which holds at most one entry per node.
int follow(matcher *m, tlist *l, const u8 *p, u32 mode, const char *at)
{
    frame *sp = m->stack;
    *sp++ = {p, mode, nullptr};
    while (sp > m->stack) {
        frame f = *--sp;
        if (!f.node) {
            m->work[f.mode] = f.old;
            continue;
        }
        for (p = f.node, mode = f.mode;; mode = 0) {
            if (!p || p <= m->prog || p + 3 > m->prog + m->len)
                return give_up(m, NO_MATCH, "corrupted pointers");
            if (!tick(m))
                return 0;
            u8 op = op_of(p);
            u32 key = (u32)(p - m->prog) + (op == STAR || mode ? 1 : 0);
            if (m->marks[key] == l->gen)
                break;
            m->marks[key] = l->gen;
            const u8 *next = next_node(p);
            switch (op) {
            case BRANCH:
                if (next && op_of(next) == BRANCH)
                    *sp++ = {next, 0, nullptr};
                p = operand(p);
                continue;
            case BOL:
                if (at != m->text)
                    break;
                p = next;
                continue;
            case EOL:
                if (*at)
                    break;
                p = next;
                continue;
            case NOTHING:
            case BACK:
                p = next;
                continue;
            case STAR:
            case PLUS:
                if (op == PLUS && !mode) {
                    add_thread(m, l, p, 0);
                    break;
                }
                add_thread(m, l, p, 1);
                p = next;
                continue;
            case ANY:
            case ANYOF:
            case ANYBUT:
            case EXACTLY:
            case END:
                add_thread(m, l, p, 0);
                break;
            default: {
                u32 slot = op > OPEN && op < OPEN + QEL_NSUBEXP     ? 2 * (u32)(op - OPEN)
                           : op > CLOSE && op < CLOSE + QEL_NSUBEXP ? 2 * (u32)(op - CLOSE) + 1
                                                                    : m->shape.ncap;
                if (slot >= m->shape.ncap)
                    return give_up(m, NO_MATCH, "memory corruption");
                *sp++ = {nullptr, slot, m->work[slot]};
                m->work[slot] = at;
                p = next;
                continue;
            }
            }
            break;
        }
    }
    return 1;
}

// Moves the threads of position at over its character into nl (position at + 1).
int step(matcher *m, tlist *cl, tlist *nl, const char *at)
{
    u8 c = (u8)*at;
    const u32 ncap = m->shape.ncap;
    for (u32 i = 0; i < cl->n; i++) {
        if (!tick(m))
            return 0;
        const u8 *p = cl->t[i].node;
        u32 k = cl->t[i].k;
        const char **caps = cl->caps + (size_t)i * ncap;
        u8 op = op_of(p);
        if (op == END) {
            memcpy(m->best, caps, ncap * sizeof(const char *));
            m->best_end = at;
            m->matched = 1;
            return 1;  // the threads after this one have less priority
        }
        if (!c)
            continue;
        const u8 *from = next_node(p);
        u32 mode = 0;
        if (op == EXACTLY) {
            const u8 *run = operand(p);
            if (run[k] != c)
                continue;
            if (run[k + 1]) {
                memcpy(m->work, caps, ncap * sizeof(const char *));
                add_thread(m, nl, p, k + 1);
                continue;
            }
        } else if (op == STAR || op == PLUS) {
            if (!takes(operand(p), c))
                continue;
            from = p;
            mode = 1;
        } else if (!takes(p, c)) {
            continue;
        }
        memcpy(m->work, caps, ncap * sizeof(const char *));
        if (!from)
            return give_up(m, NO_MATCH, "corrupted pointers");
        if (!follow(m, nl, from, mode, at + 1))
            return 0;
    }
    return 1;
}

// Starts a thread at position at, after every thread already in l.
int start(matcher *m, tlist *l, const char *at)
{
    memset(m->work, 0, m->shape.ncap * sizeof(const char *));
    m->work[0] = at;
    return follow(m, l, m->prog + 1, 0, at);
}

// Runs the threads from the start of the text (only there when anchored; with a known first
// character only where it occurs) until the match is settled or the text ends.
int search(matcher *m, bool anchored, u8 first)
{
    tlist *cl = &m->lists[0], *nl = &m->lists[1];
    const char *at = m->text;
    begin(m, cl);
    if ((!first || (u8)*at == first) && !start(m, cl, at))
        return 0;
    for (;;) {
        if (cl->n == 0) {
            if (m->matched || anchored || !*at)
                return 1;
            at = first ? strchr(at + 1, first) : at + 1;
            if (!at)
                return 1;
            begin(m, cl);
            if (!start(m, cl, at))
                return 0;
            continue;
        }
        begin(m, nl);
        if (!step(m, cl, nl, at))
            return 0;
        if (!*at)
            return 1;
        at++;
        if (!m->matched && !anchored && (!first || (u8)*at == first) && !start(m, nl, at))
            return 0;
        tlist *t = cl;
        cl = nl;
        nl = t;
    }
}

// Lays the matcher's tables out in one block of the given size (or says how big it must be).
size_t layout(matcher *m, u8 *block)
{
    const prog_shape &sh = m->shape;
    size_t at = 0;
    auto take = [&](size_t bytes) {
        u8 *p = block ? block + at : nullptr;
        at += (bytes + 7) & ~(size_t)7;
        return p;
    };
    m->marks = (u32 *)take((m->len + 1) * sizeof(u32));
    m->stack = (frame *)take((sh.nodes + 1) * sizeof(frame));
    m->work = (const char **)take(sh.ncap * sizeof(const char *));
    m->best = (const char **)take(sh.ncap * sizeof(const char *));
    for (tlist &l : m->lists) {
        l.t = (thread *)take(sh.states * sizeof(thread));
        l.caps = (const char **)take((size_t)sh.states * sh.ncap * sizeof(const char *));
    }
    return at;
}

bool contains(const char *text, const char *must, u32 len)
{
    for (const char *s = strchr(text, must[0]); s; s = strchr(s + 1, must[0]))
        if (strncmp(s, must, len) == 0)
            return true;
    return false;
}

void set_captures(qel_regprog *prog, const matcher *m)
{
    for (int i = 0; i < QEL_NSUBEXP; i++)
        prog->startp[i] = prog->endp[i] = nullptr;
    if (!m->matched || m->gave_up)
        return;
    for (u32 g = 0; 2 * g < m->shape.ncap; g++) {
        prog->startp[g] = m->best[2 * g];
        prog->endp[g] = m->best[2 * g + 1];
    }
    prog->endp[0] = m->best_end;
}

}  // namespace

qel_regprog *qel_regcomp(const char *pattern)
{
    if (!pattern)
        return qel_fail("NULL argument"), nullptr;
    compiler c{};
    int flags;
    if (!run_pass(&c, pattern, &flags))
        return qel_fail("%s", c.error), nullptr;
    if (c.size >= MAX_PROGRAM)
        return qel_fail("regexp too big"), nullptr;
    u32 total = (u32)offsetof(qel_regprog, program) + c.size + 100;
    qel_regprog *r = (qel_regprog *)lib_calloc(1, total);
    if (!r)
        return qel_fail("out of space"), nullptr;
    c.code = r->program;
    if (!run_pass(&c, pattern, &flags)) {
        lib_free(r);
        return qel_fail("%s", c.error ? c.error : "internal disaster"), nullptr;
    }
    r->len = (u32)(c.code - r->program);
    optimise(r, flags & SPSTART);
    return r;
}

void qel_regfree(qel_regprog *prog) { lib_free(prog); }

int qel_regexec(qel_regprog *prog, const char *text)
{
    last_steps = 0;
    if (!prog || !text)
        return qel_fail("NULL parameter"), 0;
    if (prog->program[0] != MAGIC)
        return qel_fail("corrupted program"), 0;
    if (prog->must && !contains(text, prog->must, prog->mustlen))
        return 0;
    matcher m{};
    m.prog = prog->program;
    m.len = prog->len;
    m.text = text;
    m.limit = base_steps + (u64)steps_per_char * (strlen(text) + 1);
    if (!measure(m.prog, m.len, &m.shape))
        return qel_fail("corrupted program"), 0;
    alignas(8) u8 local[2048];
    size_t need = layout(&m, nullptr);
    u8 *block = need <= sizeof local ? local : (u8 *)lib_alloc((u32)need);
    if (!block)
        return qel_no_memory(), -1;
    layout(&m, block);
    memset(m.marks, 0, (m.len + 1) * sizeof(u32));
    search(&m, prog->anchored != 0, prog->first);
    set_captures(prog, &m);
    last_steps = m.steps;
    if (block != local)
        lib_free(block);
    return m.gave_up == ABORTED ? -1 : m.gave_up ? 0 : m.matched;
}

void qel_regex_set_limits(u64 steps, u32 per_char)
{
    base_steps = steps ? steps : DEFAULT_STEPS;
    steps_per_char = per_char ? per_char : DEFAULT_STEPS_PER_CHAR;
}

u64 qel_regex_steps(void) { return last_steps; }
