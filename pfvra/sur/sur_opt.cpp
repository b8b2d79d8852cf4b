// The operand-order pass: composites are re-associated and their operands exchanged so that the
// cheapest work is done on the card, and every node learns whether only its coverage matters.
//
// Costs estimate the card time of painting an operand with an operator over its bounds (w x h
// pixels): a fixed part per scanline and a part per pixel, less when the operand has plain
// coverage.  The pictures never change: an exchange takes the exchanged operator, and a rotated
// chain of one associative operator keeps its operands in order.
#include <cmath>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/sur/sur_private.h"

static i32 (*revision_fn)(void);

void sur_set_card_revision(i32 (*fn)(void))
{
    revision_fn = fn;
}

namespace {

f64 op_cost(i32 op, const gob_node *n)
{
    const bounds &b = n->bounds;
    f64 w = b.empty ? 0 : (f64)b.x1 - b.x0, h = b.empty ? 0 : (f64)b.y1 - b.y0;
    bool plain = n->kind_flags & GOB_PLAIN;
    bool leaf = n->node_class == GOB_LEAF;
    f64 base = h * (75 * w + 1500);
    switch (op) {
    case GOB_OVER:
        return (leaf ? base : h * (75 * w + 2100)) - (plain ? base : 0);
    case GOB_PLUSC: case GOB_PLUSW:
        return plain ? h * (75 * w + 2075) - base : h * (75 * w + 2675);
    case GOB_IN: case GOB_OUT: case GOB_RATOP: case GOB_XOR:
        return plain ? 0 : h * (75 * w + 2100);
    default: {
        bool old = (revision_fn ? revision_fn() : 0) < 512;
        f64 p = old ? 1125 : 175;
        f64 r = plain ? (old ? 1605 : 1665) : (old ? 2205 : 2100);
        return h * (p * w + r) - (plain ? base : 0);
    }
    }
}

bool chain_op(i32 op)
{
    return op == GOB_OVER || op == GOB_PLUSC || op == GOB_PLUSW || op == GOB_R2_NOP || op == GOB_R2_COPYPEN;
}

bool reassociates(i32 op)
{
    return chain_op(op) || op == GOB_IN;
}

bounds unite(const bounds &a, const bounds &b, bool meet)
{
    if (a.empty) return meet ? a : b;
    if (b.empty) return meet ? b : a;
    if (meet) {
        bounds r = {0, fmaxf(a.x0, b.x0), fmaxf(a.y0, b.y0), fminf(a.x1, b.x1), fminf(a.y1, b.y1)};
        if (!(r.x0 < r.x1) || !(r.y0 < r.y1)) r.empty = 1;
        return r;
    }
    return bounds{0, fminf(a.x0, b.x0), fminf(a.y0, b.y0), fmaxf(a.x1, b.x1), fmaxf(a.y1, b.y1)};
}

gob_node *first_of(const gob_node *n) { return (gob_node *)n->c.p; }
gob_node *second_of(const gob_node *n) { return (gob_node *)n->d.p; }

// (x op y) op z becomes x op (y op z); the inner composite's bounds follow its new operands.
bool reassociate(gob_node *n)
{
    gob_node *d = first_of(n);
    if (!reassociates(n->operation) || d->node_class != GOB_COMPOSITE || d->operation != n->operation)
        return false;
    gob_node *x = first_of(d), *y = second_of(d), *z = second_of(n);
    n->c.p = x, n->d.p = d;
    d->c.p = y, d->d.p = z;
    d->bounds = unite(y->bounds, z->bounds, n->operation == GOB_IN);
    x->link = n, d->link = n, y->link = d, z->link = d;
    return true;
}

void exchange(gob_node *n, i32 op)
{
    gob_node *t = first_of(n);
    n->c.p = n->d.p;
    n->d.p = t;
    n->operation = op;
}

// Operands exchanged where the second is cheaper to paint last; true when out became rout (its
// new first operand is walked for coverage only).
bool exchange_cheaper(gob_node *n)
{
    i32 op = n->operation;
    bool swaps = op == GOB_OUT || op == GOB_RATOP || op == GOB_XOR || (op >= 11 && op <= 26);
    if (!swaps || op_cost(op, second_of(n)) >= op_cost(op, first_of(n))) return false;
    bool keeps = op == 11 || op == 12 || (op >= 17 && op <= 20) || op == 25 || op == 26;
    exchange(n, keeps ? op : gob_swap_operator(op));
    return op == GOB_OUT;
}

bool mixes_colour_into_opacity(const gob_node *n)
{
    if (n->operation == GOB_OP_COLOUR_MATRIX) {
        const f32 *m = (const f32 *)n->c.p;
        return m[15] != 0 || m[16] != 0 || m[17] != 0;
    }
    if (n->operation == GOB_OP_CONVERTER) return csc_black_from_colour((const csc_converter *)n->c.p);
    return false;
}

bool ignores_colour(const gob_node *n)
{
    if (n->operation == GOB_OP_COLOUR_MATRIX) {
        const f32 *m = (const f32 *)n->c.p;
        static const int colour[12] = {0, 1, 2, 5, 6, 7, 10, 11, 12, 15, 16, 17};
        for (int k : colour)
            if (m[k] != 0) return false;
        return true;
    }
    if (n->operation == GOB_OP_CONVERTER) {
        const csc_converter *c = (const csc_converter *)n->c.p;
        return !(csc_used_input_mask(c) & 7) && (csc_live_output_mask(c) & 7) == 7;
    }
    return false;
}

typedef sur_flag_frame frame;
typedef sur_flag_walk opt_walk;

int push(opt_walk *w, gob_node **slot, bool flag)
{
    return sur_push_flag(w, slot, flag);
}

// The chain from best member b down to its last member last is rotated so that b's first
// operand is painted first; the members take the exchanged operator.
int rotate_chain(opt_walk *w, gob_node *b, gob_node *last)
{
    i32 n = 1;
    for (gob_node *m = b; m != last; m = second_of(m)) n++;
    gob_node **mem = (gob_node **)lib_alloc_or_fail((u32)(2 * n + 1) * sizeof(gob_node *));
    if (!mem) return 0;
    gob_node **f = mem + n;
    gob_node *m = b;
    for (i32 i = 0; i < n; i++, m = second_of(m)) mem[i] = m, f[i] = first_of(m);
    gob_node *l = second_of(last);
    gob_node **slot = nullptr;
    for (i32 k = w->depth - 1; k >= 0 && !slot; k--)
        if (*w->items[k].slot == b) slot = w->items[k].slot;
    bounds old = b->bounds;
    i32 op = gob_swap_operator(b->operation);
    for (i32 i = 0; i < n; i++) mem[i]->operation = op;
    if (n == 1) {
        b->c.p = l, b->d.p = f[0];
    } else {
        mem[0]->c.p = f[1], mem[0]->d.p = f[0];
        for (i32 i = 1; i < n - 1; i++) mem[i]->c.p = f[i + 1], mem[i]->d.p = mem[i - 1];
        mem[n - 1]->c.p = l, mem[n - 1]->d.p = mem[n - 2];
    }
    for (i32 i = 0; i < n - 1; i++)
        mem[i]->bounds = unite(second_of(mem[i])->bounds, first_of(mem[i])->bounds, false);
    mem[n - 1]->bounds = old;
    gob_node *top = mem[n - 1];
    top->link = b->link;
    for (i32 i = 0; i < n; i++) first_of(mem[i])->link = mem[i], second_of(mem[i])->link = mem[i];
    if (slot) *slot = top;
    lib_free(mem);
    return 1;
}

// Going down at a composite: re-association, exchange, chain bookkeeping.  True when the first
// operand is walked for coverage only (the former second operand of out).
bool enter_composite(frame *f, gob_node *parent)
{
    gob_node *n = *f->slot;
    while (reassociate(n)) {
    }
    bool coverage_first = exchange_cheaper(n);
    n->extent.best = nullptr;
    n->extent.best_cost = 0;
    if (!chain_op(n->operation)) return coverage_first;
    bool continues = parent && parent->node_class == GOB_COMPOSITE && parent->operation == n->operation &&
                     second_of(parent) == n && parent->extent.best;
    f64 best = continues ? parent->extent.best_cost : -1e300;
    gob_node *who = continues ? parent->extent.best : nullptr;
    f64 c = op_cost(n->operation, first_of(n));
    if (c >= best) best = c, who = n;
    n->extent.best = who;
    n->extent.best_cost = best;
    return coverage_first;
}

// Coming back up at a composite: the last member of a chain rotates it when its last operand is
// cheaper than the best first operand; an in exchanges its operands when that is cheaper.
int leave_composite(opt_walk *w, gob_node *n)
{
    gob_node *second = second_of(n);
    if (n->operation == GOB_IN) {
        if (op_cost(GOB_IN, second) < op_cost(GOB_IN, first_of(n))) exchange(n, GOB_RIN);
        return 1;
    }
    if (!chain_op(n->operation) || !n->extent.best) return 1;
    bool last = !(second->node_class == GOB_COMPOSITE && second->operation == n->operation);
    if (!last) return 1;
    gob_node *b = n->extent.best;
    n->extent.best = nullptr;
    if (op_cost(n->operation, second) >= n->extent.best_cost) return 1;
    return rotate_chain(w, b, n);
}

}  // namespace

int sur_opt_pass(gob_node **root)
{
    opt_walk w{};
    int ok = push(&w, root, false);
    while (ok && w.depth > 0) {
        frame *f = &w.items[w.depth - 1];
        gob_node *parent = w.depth > 1 ? *w.items[w.depth - 2].slot : nullptr;
        if (f->phase == 0) {
            f->phase = 1;
            gob_node *n = *f->slot;
            bool coverage_first = n->node_class == GOB_COMPOSITE && enter_composite(f, parent);
            n = *f->slot;
            n->walk_flags = (i16)((n->walk_flags & ~SUR_WALK_COVERAGE) | (f->flag ? SUR_WALK_COVERAGE : 0));
            bool mark = f->flag;
            if (n->node_class == GOB_COLOUR_OP) {
                if (mixes_colour_into_opacity(n)) mark = false;
                else if (ignores_colour(n)) mark = true;
                ok = push(&w, (gob_node **)&n->b, mark);
            } else if (n->node_class == GOB_COMPOSITE) {
                ok = push(&w, (gob_node **)&n->c.p, mark || coverage_first);
            }
            continue;
        }
        gob_node *n = *f->slot;
        if (f->phase == 1 && n->node_class == GOB_COMPOSITE) {
            f->phase = 2;
            bool mark = n->operation == GOB_IN || n->operation == GOB_OUT || (n->walk_flags & SUR_WALK_COVERAGE);
            ok = push(&w, (gob_node **)&n->d.p, mark);
            continue;
        }
        if (n->node_class == GOB_COMPOSITE) ok = leave_composite(&w, n);
        w.depth--;
    }
    lib_free(w.items);
    return ok;
}
