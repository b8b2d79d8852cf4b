// Regular-expression compiler and matcher.
//
// Program layout: the magic byte 0234, then nodes of one opcode byte and a 16-bit offset to the
// next node (high byte first; a BACK node's offset counts backwards), with NUL-terminated operand
// text after EXACTLY, ANYOF and ANYBUT nodes.  A zero offset ends a chain.  After the program, in
// the same block, each set node's offset and bitmap (set_table below).
//
// Compiling also finds what lets a search skip work: the bytes a match can begin with (its first
// character, or a start set), a literal every match contains, and whether the one-pass matcher
// can run the program (one alternative of one-character tests, at most one final repetition).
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
    u32 nsets;           // bracket sets met so far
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
    c->nsets++;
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
    c->nsets = 0;
    c->error = nullptr;
    emit(c, MAGIC);
    return reg(c, 0, flags, 0) != nullptr;
}

void add_byte(u8 *set, u32 c) { set[c >> 3] |= (u8)(1u << (c & 7)); }
bool has_byte(const u8 *set, u8 c) { return (set[c >> 3] >> (c & 7)) & 1; }

// Adds to set the bytes that the one-character node p can take (never the terminating NUL).
void add_first_bytes(const u8 *p, u8 *set)
{
    const char *opnd = (const char *)operand(p);
    switch (op_of(p)) {
    case EXACTLY:
        if (opnd[0])
            add_byte(set, (u8)opnd[0]);
        break;
    case ANY:
    case ANYBUT:
        for (u32 c = 1; c < 256; c++)
            if (op_of(p) == ANY || !strchr(opnd, (int)c))
                add_byte(set, c);
        break;
    case ANYOF:
        for (; *opnd; opnd++)
            add_byte(set, (u8)*opnd);
        break;
    default:
        break;
    }
}

// Walks the program from its start without consuming, as the matcher's follow() does, and
// collects the bytes the consuming states reached there can take: every match begins with one
// of them.  False (no set) when a match could be empty (END is reached), when a position test
// ("^", "$") lies on the way, or when the walk outgrows its small stack; searching then tries
// every position.  Each node is taken once, so the walk is bounded by the program.
constexpr u32 START_STACK = 64;

bool find_starts(const qel_regprog *r, u8 *set)
{
    static_assert(MAX_PROGRAM < 32768, "seen holds one bit per program byte");
    u8 seen[32768 / 8] = {};
    const u8 *stack[START_STACK];
    const u8 *end = r->program + r->len;
    u32 n = 0;
    stack[n++] = r->program + 1;
    while (n) {
        for (const u8 *p = stack[--n];;) {
            if (!p || p <= r->program || p + 3 > end)
                return false;  // a chain that stops short: leave it to the matcher
            u32 key = (u32)(p - r->program);
            if ((seen[key >> 3] >> (key & 7)) & 1)
                break;
            seen[key >> 3] |= (u8)(1u << (key & 7));
            const u8 *next = next_node(p);
            u8 op = op_of(p);
            if (op == BRANCH) {
                if (next && op_of(next) == BRANCH) {
                    if (n == START_STACK)
                        return false;
                    stack[n++] = next;
                }
                p = operand(p);
            } else if (op == NOTHING || op == BACK || (op > OPEN && op < OPEN + QEL_NSUBEXP) ||
                       (op > CLOSE && op < CLOSE + QEL_NSUBEXP)) {
                p = next;
            } else if (op == STAR) {
                add_first_bytes(operand(p), set);
                p = next;
            } else if (op == PLUS) {
                add_first_bytes(operand(p), set);
                break;
            } else if (op == EXACTLY || op == ANY || op == ANYOF || op == ANYBUT) {
                add_first_bytes(p, set);
                break;
            } else {
                return false;  // END (an empty match), BOL, EOL
            }
        }
    }
    return true;
}

// The start set, kept only when it rules bytes out; a set of one byte becomes the first
// character, which the search finds with strchr.
void set_starts(qel_regprog *r)
{
    u8 set[32] = {};
    if (!find_starts(r, set))
        return;
    u32 count = 0, last = 0;
    for (u32 c = 1; c < 256; c++) {
        if (has_byte(set, (u8)c)) {
            count++;
            last = c;
        }
    }
    if (count == 1 && !r->first)
        r->first = (u8)last;
    if (count > 1 && count < 255) {
        memcpy(r->starts, set, sizeof set);
        r->has_starts = 1;
    }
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

// The bracket sets of a program as bitmaps, so a set takes a character in one test: the
// program offsets of its ANYOF and ANYBUT nodes in increasing order, then a 32-byte bitmap for
// each (an ANYBUT node's complemented, NUL never in it).  The table lies in the program's
// block after the program, at sets_at.
struct set_table {
    const u16 *offsets;
    const u8 *maps;
    u32 n;
};

set_table sets_of(const qel_regprog *r)
{
    const u8 *base = r->program + r->sets_at;
    return {(const u16 *)base, base + 2 * (size_t)r->nsets, r->nsets};
}

// The bitmap of the set node at program offset off; null if there is none (a broken program).
const u8 *set_of(const set_table &t, u32 off)
{
    u32 lo = 0, hi = t.n;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (t.offsets[mid] == off)
            return t.maps + 32 * (size_t)mid;
        if (t.offsets[mid] < off)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// Fills the set table from the program's nodes; false if they are not the nsets sets counted
// while sizing.
bool build_sets(qel_regprog *r)
{
    u8 *base = r->program + r->sets_at;
    u16 *offsets = (u16 *)base;
    u8 *maps = base + 2 * (size_t)r->nsets;
    u32 k = 0;
    const u8 *end = r->program + r->len;
    for (const u8 *p = r->program + 1; p + 3 <= end;) {
        u8 op = op_of(p);
        size_t size = 3;
        if (op == EXACTLY || op == ANYOF || op == ANYBUT)
            size += strlen((const char *)operand(p)) + 1;
        if (op == ANYOF || op == ANYBUT) {
            if (k == r->nsets)
                return false;
            offsets[k] = (u16)(p - r->program);
            add_first_bytes(p, maps + 32 * (size_t)k);
            k++;
        }
        p += size;
    }
    return k == r->nsets;
}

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
    int gave_up;  // 0, NO_MATCH or ABORTED
    u8 first;         // the program's first character, or 0
    const u8 *starts; // the program's start set, or null
    set_table sets;   // the program's bracket sets
};

u64 last_steps;

// Why a match stopped early.  On internal trouble (whose message is kept) the answer is no
// match.  An abort fails the match, as it fails the script's other steps.  Nothing else stops
// one: the work per character is bounded by the program, so a match needs no step allowance.
enum { NO_MATCH = 1, ABORTED = 2 };

int give_up(matcher *m, int why, const char *msg = nullptr)
{
    if (!m->gave_up && msg)
        qel_fail("%s", msg);
    if (!m->gave_up)
        m->gave_up = why;
    return 0;
}

// The rare part of a step: every 4096 steps, a look at the library's abort flag.
[[gnu::noinline]] int tick_rare(matcher *m)
{
    if (rip_aborted())
        return give_up(m, ABORTED, "aborted");
    return 1;
}

inline int tick(matcher *m)
{
    if ((++m->steps & 4095) == 0)
        return tick_rare(m);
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
bool takes(const matcher *m, const u8 *p, u8 c)
{
    switch (op_of(p)) {
    case ANY:
        return true;
    case EXACTLY:
        return *operand(p) == c;
    case ANYOF:
    case ANYBUT: {
        const u8 *set = set_of(m->sets, (u32)(p - m->prog));
        return set && has_byte(set, c);
    }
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

// Copies n capture slots; the common case of no groups (two slots) without a library call.
void copy_caps(const char **to, const char *const *from, u32 n)
{
    if (n == 2) {
        to[0] = from[0];
        to[1] = from[1];
        return;
    }
    memcpy(to, from, n * sizeof(const char *));
}

void add_thread(matcher *m, tlist *l, const u8 *p, u32 k)
{
    u32 i = l->n++;
    l->t[i] = {p, k};
    copy_caps(l->caps + (size_t)i * m->shape.ncap, m->work, m->shape.ncap);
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
            copy_caps(m->best, caps, ncap);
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
                copy_caps(m->work, caps, ncap);
                add_thread(m, nl, p, k + 1);
                continue;
            }
        } else if (op == STAR || op == PLUS) {
            if (!takes(m, operand(p), c))
                continue;
            from = p;
            mode = 1;
        } else if (!takes(m, p, c)) {
            continue;
        }
        copy_caps(m->work, caps, ncap);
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

// Whether a match may begin at at: where the program names a first character or a start set,
// only on one of those bytes.
bool may_start(const matcher *m, const char *at)
{
    if (m->first)
        return (u8)*at == m->first;
    return !m->starts || has_byte(m->starts, (u8)*at);
}

// The first position from at on where a match may begin, or null past the text's end.
const char *next_start(const matcher *m, const char *at)
{
    if (m->first)
        return strchr(at, m->first);
    if (!m->starts)
        return at;
    while (*at && !has_byte(m->starts, (u8)*at))
        at++;
    return *at ? at : nullptr;
}

// Runs the threads from the start of the text (only there when anchored; elsewhere only where
// a match may begin) until the match is settled or the text ends.  Skipping a position where
// no match may begin changes nothing: a thread started there dies on its first character,
// and it would come after every other thread of the position.
int search(matcher *m, bool anchored)
{
    tlist *cl = &m->lists[0], *nl = &m->lists[1];
    const char *at = m->text;
    begin(m, cl);
    if (may_start(m, at) && !start(m, cl, at))
        return 0;
    for (;;) {
        if (cl->n == 0) {
            if (m->matched || anchored || !*at)
                return 1;
            at = next_start(m, at + 1);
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
        if (!m->matched && !anchored && may_start(m, at) && !start(m, nl, at))
            return 0;
        tlist *t = cl;
        cl = nl;
        nl = t;
    }
}

// ---- the one-pass path
//
// A program that is one alternative without groups, made of one-character tests (literal runs,
// ".", sets) and at most one simple repetition as its last piece ("[0-9]+", "=[a-z]*", "abc.d"),
// needs no threads: the leftmost position where the fixed tests and the repetition's first
// character (for "+") hold starts the match, and the repetition, greedy and last, takes the
// whole run of characters it can.  That is the match the thread machine finds, found in one
// pass with no tables; qel_regex_set_fast_paths(0) turns the path off so tests compare both.
// It counts a step per character it looks at.

bool fast_paths = true;

// The chain of a one-pass program (its first node), or null when the program is not one.
const u8 *one_pass_chain(const qel_regprog *r)
{
    const u8 *top = r->program + 1, *end = r->program + r->len;
    const u8 *after = next_node(top);
    if (r->ncap != 2 || op_of(top) != BRANCH || !after || op_of(after) != END)
        return nullptr;
    for (const u8 *p = operand(top); p && p + 3 <= end; p = next_node(p)) {
        u8 op = op_of(p);
        if (op == END)
            return operand(top);
        if (op == STAR || op == PLUS) {
            const u8 *next = next_node(p);
            u8 inner = op_of(operand(p));
            if (!next || op_of(next) != END || (inner != ANY && inner != ANYOF && inner != ANYBUT && inner != EXACTLY))
                return nullptr;
        } else if (op != EXACTLY && op != ANY && op != ANYOF && op != ANYBUT) {
            return nullptr;
        }
    }
    return nullptr;
}

// The text position after the one-character tests from node p on (up to the repetition or
// END) take the text at at, or null where one fails.
const char *fixed_tests(matcher *m, const u8 *p, const char *at)
{
    for (; op_of(p) != STAR && op_of(p) != PLUS && op_of(p) != END; p = next_node(p)) {
        if (op_of(p) == EXACTLY) {
            for (const u8 *run = operand(p); *run; run++, at++)
                if (!tick(m) || (u8)*at != *run)
                    return nullptr;
        } else {
            if (!tick(m) || !*at || !takes(m, p, (u8)*at))
                return nullptr;
            at++;
        }
    }
    return at;
}

// The one-pass search: each possible start in turn, the first that matches wins.
void search_one_pass(matcher *m, const u8 *chain)
{
    const u8 *loop = chain;
    while (op_of(loop) != STAR && op_of(loop) != PLUS && op_of(loop) != END)
        loop = next_node(loop);
    const u8 *rep = op_of(loop) == END ? nullptr : operand(loop);
    for (const char *at = next_start(m, m->text); at; at = *at ? next_start(m, at + 1) : nullptr) {
        const char *to = fixed_tests(m, chain, at);
        if (m->gave_up)
            return;
        if (!to || (op_of(loop) == PLUS && (!*to || !takes(m, rep, (u8)*to))))
            continue;
        while (rep && *to && takes(m, rep, (u8)*to)) {
            if (!tick(m))
                return;
            to++;
        }
        m->best[0] = at;
        m->best[1] = to;
        m->best_end = to;
        m->matched = 1;
        return;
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

// The match's group spans into prog, null for every group without one.  (Each slot is written
// once: a clear before the copy became a string store whose start-up cost dominated short
// matches.)
void set_captures(qel_regprog *prog, const matcher *m)
{
    u32 groups = m->matched && !m->gave_up ? m->shape.ncap / 2 : 0;
    for (u32 g = 0; g < QEL_NSUBEXP; g++) {
        prog->startp[g] = g < groups ? m->best[2 * g] : nullptr;
        prog->endp[g] = g == 0 && groups ? m->best_end : g < groups ? m->best[2 * g + 1] : nullptr;
    }
}

// The answer of a finished match, its spans stored in prog.
int finish(qel_regprog *prog, const matcher *m)
{
    set_captures(prog, m);
    last_steps = m->steps;
    return m->gave_up == ABORTED ? -1 : m->gave_up ? 0 : m->matched;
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
    u32 sets_at = (c.size + 100 + 1) & ~1u;  // after the program and its slack, u16-aligned
    u32 total = (u32)offsetof(qel_regprog, program) + sets_at + 34 * c.nsets;
    qel_regprog *r = (qel_regprog *)lib_calloc(1, total);
    if (!r)
        return qel_fail("out of space"), nullptr;
    c.code = r->program;
    if (!run_pass(&c, pattern, &flags)) {
        lib_free(r);
        return qel_fail("%s", c.error ? c.error : "internal disaster"), nullptr;
    }
    r->len = (u32)(c.code - r->program);
    r->sets_at = sets_at;
    r->nsets = c.nsets;
    prog_shape sh;
    if (!measure(r->program, r->len, &sh) || r->len > sets_at || !build_sets(r)) {
        lib_free(r);
        return qel_fail("internal disaster"), nullptr;
    }
    r->nodes = sh.nodes;
    r->states = sh.states;
    r->ncap = sh.ncap;
    optimise(r, flags & SPSTART);
    set_starts(r);
    const u8 *chain = r->anchored ? nullptr : one_pass_chain(r);
    r->one_pass = chain ? (u32)(chain - r->program) : 0;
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
    matcher m;  // every field set here or by layout(); no whole-record clear on this short path
    m.prog = prog->program;
    m.best_end = nullptr;
    m.gen = 0;
    m.matched = 0;
    m.steps = 0;
    m.gave_up = 0;
    m.len = prog->len;
    m.text = text;
    m.shape = {prog->nodes, prog->states, prog->ncap};
    m.sets = sets_of(prog);
    m.first = prog->first;
    m.starts = prog->has_starts ? prog->starts : nullptr;
    if (fast_paths && prog->one_pass) {
        const char *best[2];
        m.best = best;
        search_one_pass(&m, prog->program + prog->one_pass);
        return finish(prog, &m);
    }
    alignas(8) u8 local[2048];
    size_t need = layout(&m, nullptr);
    u8 *block = need <= sizeof local ? local : (u8 *)lib_alloc((u32)need);
    if (!block)
        return qel_no_memory(), -1;
    layout(&m, block);
    memset(m.marks, 0, (m.len + 1) * sizeof(u32));
    search(&m, prog->anchored != 0);
    int r = finish(prog, &m);
    if (block != local)
        lib_free(block);
    return r;
}

u64 qel_regex_steps(void) { return last_steps; }

void qel_regex_set_fast_paths(int on) { fast_paths = on != 0; }
