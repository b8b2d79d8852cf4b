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
// Matching backtracks: alternatives in order, repetitions greedy, giving back one character at a
// time.  Group bounds are recorded on the way back from a successful match of the rest, the
// first recording kept, so a repeated group reports its last iteration.
#include "pfvra/qel/qel_regex.h"

#include <cstring>

#include "pfvra/rip/rip_state.h"
#include "pfvra/sqm/pool.h"

namespace {

enum : u8 {
    END = 0, BOL = 1, EOL = 2, ANY = 3, ANYOF = 4, ANYBUT = 5, BRANCH = 6, BACK = 7,
    EXACTLY = 8, NOTHING = 9, STAR = 10, PLUS = 11, OPEN = 20, CLOSE = 30,
};

constexpr u8 MAGIC = 0234;
constexpr u32 MAX_PROGRAM = 32767;
constexpr u64 DEFAULT_STEPS = 20000000;
constexpr u32 DEFAULT_DEPTH = 4000;
const char META[] = "^$.[()|?+*\\";

// Atom flags.
enum { HASWIDTH = 1, SIMPLE = 2, SPSTART = 4, WORST = 0 };

u64 max_steps = DEFAULT_STEPS;
u32 max_depth = DEFAULT_DEPTH;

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

struct matcher {
    qel_regprog *prog;
    const char *bol;
    const char *input;
    u64 steps;
    u32 depth;
    int gave_up;  // 0, or 1 with the message set
};

int give_up(matcher *m, const char *msg)
{
    if (!m->gave_up)
        qel_fail("%s", msg);
    m->gave_up = 1;
    return 0;
}

size_t repeat(matcher *m, const u8 *p)
{
    const char *s = m->input;
    const char *opnd = (const char *)operand(p);
    size_t n = 0;
    switch (op_of(p)) {
    case ANY:
        n = strlen(s);
        break;
    case EXACTLY:
        while (s[n] && s[n] == *opnd)
            n++;
        break;
    case ANYOF:
        while (s[n] && strchr(opnd, s[n]))
            n++;
        break;
    case ANYBUT:
        while (s[n] && !strchr(opnd, s[n]))
            n++;
        break;
    default:
        give_up(m, "internal foulup");
        return 0;
    }
    m->steps += n;
    m->input += n;
    return n;
}

int match(matcher *m, const u8 *scan);

int match_star(matcher *m, const u8 *scan, const u8 *next)
{
    int nextch = op_of(next) == EXACTLY ? *operand(next) : 0;
    size_t min = op_of(scan) == STAR ? 0 : 1;
    const char *save = m->input;
    size_t no = repeat(m, operand(scan));
    while (no >= min && !m->gave_up) {
        if (nextch == 0 || (u8)*m->input == nextch)
            if (match(m, next))
                return 1;
        if (no == 0)
            break;
        no--;
        m->input = save + no;
    }
    return 0;
}

int match_branches(matcher *m, const u8 *scan)
{
    do {
        const char *save = m->input;
        if (match(m, operand(scan)))
            return 1;
        if (m->gave_up)
            return 0;
        m->input = save;
        scan = next_node(scan);
    } while (scan && op_of(scan) == BRANCH);
    return 0;
}

int match_body(matcher *m, const u8 *scan)
{
    while (scan) {
        if (++m->steps > max_steps)
            return give_up(m, "regexp too complex");
        if ((m->steps & 4095) == 0 && rip_aborted())
            return give_up(m, "aborted");
        const u8 *next = next_node(scan);
        const char *opnd = (const char *)operand(scan);
        u8 op = op_of(scan);
        switch (op) {
        case BOL:
            if (m->input != m->bol)
                return 0;
            break;
        case EOL:
            if (*m->input)
                return 0;
            break;
        case ANY:
            if (!*m->input)
                return 0;
            m->input++;
            break;
        case EXACTLY: {
            size_t len = strlen(opnd);
            if (*opnd != *m->input || strncmp(opnd, m->input, len) != 0)
                return 0;
            m->input += len;
            break;
        }
        case ANYOF:
            if (!*m->input || !strchr(opnd, *m->input))
                return 0;
            m->input++;
            break;
        case ANYBUT:
            if (!*m->input || strchr(opnd, *m->input))
                return 0;
            m->input++;
            break;
        case NOTHING:
        case BACK:
            break;
        case BRANCH:
            if (!next || op_of(next) != BRANCH) {
                next = operand(scan);  // one alternative: no choice to keep
                break;
            }
            return match_branches(m, scan);
        case STAR:
        case PLUS:
            return match_star(m, scan, next);
        case END:
            return 1;
        default:
            if (op > OPEN && op < OPEN + QEL_NSUBEXP) {
                const char *save = m->input;
                if (!match(m, next))
                    return 0;
                if (!m->prog->startp[op - OPEN])
                    m->prog->startp[op - OPEN] = save;
                return 1;
            }
            if (op > CLOSE && op < CLOSE + QEL_NSUBEXP) {
                const char *save = m->input;
                if (!match(m, next))
                    return 0;
                if (!m->prog->endp[op - CLOSE])
                    m->prog->endp[op - CLOSE] = save;
                return 1;
            }
            return give_up(m, "memory corruption");
        }
        scan = next;
    }
    return give_up(m, "corrupted pointers");
}

// Every nested call goes through here, so the depth bound covers all recursion.
int match(matcher *m, const u8 *scan)
{
    if (m->gave_up)
        return 0;
    if (++m->depth > max_depth) {
        m->depth--;
        return give_up(m, "regexp too complex");
    }
    int r = match_body(m, scan);
    m->depth--;
    return r;
}

int try_at(matcher *m, const char *s)
{
    qel_regprog *p = m->prog;
    for (int i = 0; i < QEL_NSUBEXP; i++)
        p->startp[i] = p->endp[i] = nullptr;
    m->input = s;
    if (!match(m, p->program + 1))
        return 0;
    p->startp[0] = s;
    p->endp[0] = m->input;
    return 1;
}

bool contains(const char *text, const char *must, u32 len)
{
    for (const char *s = strchr(text, must[0]); s; s = strchr(s + 1, must[0]))
        if (strncmp(s, must, len) == 0)
            return true;
    return false;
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
    if (!prog || !text)
        return qel_fail("NULL parameter"), 0;
    if (prog->program[0] != MAGIC)
        return qel_fail("corrupted program"), 0;
    if (prog->must && !contains(text, prog->must, prog->mustlen))
        return 0;
    matcher m{};
    m.prog = prog;
    m.bol = text;
    int r = 0;
    if (prog->anchored) {
        r = try_at(&m, text);
    } else if (prog->first) {
        for (const char *s = strchr(text, prog->first); s && !r && !m.gave_up; s = strchr(s + 1, prog->first))
            r = try_at(&m, s);
    } else {
        const char *s = text;
        do {
            r = try_at(&m, s);
        } while (!r && !m.gave_up && *s++);
    }
    if (m.gave_up) {
        for (int i = 0; i < QEL_NSUBEXP; i++)
            prog->startp[i] = prog->endp[i] = nullptr;
        return -1;
    }
    return r;
}

void qel_regex_set_limits(u64 steps, u32 depth)
{
    max_steps = steps ? steps : DEFAULT_STEPS;
    max_depth = depth ? depth : DEFAULT_DEPTH;
}
