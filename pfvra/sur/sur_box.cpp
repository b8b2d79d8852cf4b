// The box pass: every node learns the box of device pixels in which its result can differ from
// transparent, inside the box its parent gives it; invisible subtrees are pruned and blends that
// do not change inside their leaf's box become flat.
//
// Going down, a node's bounds hold the box it is given; going up, its own box (empty: invisible)
// and, in extent.edges, which sides of the given box it reaches (SUR_EDGE_*).  extent.seq holds a
// composite's decision taken between its operands (0 none, 1 invisible, 2 replaced by its second
// operand).
#include <cmath>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/sur/sur_private.h"

enum { DECIDE_NONE = 0, DECIDE_INVISIBLE = 1, DECIDE_SECOND = 2 };

static const bounds nothing = {1, 0, 0, 0, 0};

// What cutting the given box g to a shape's box s leaves, with its edge flags and whether s
// sticks out past g's left or right side.
struct cut_result {
    bounds b;
    i32 edges;
    i32 walk;
};

static cut_result cut(const bounds &g, f32 x0, f32 y0, f32 x1, f32 y1)
{
    cut_result r{nothing, 0, 0};
    if (g.empty) return r;
    bounds b = {0, fmaxf(g.x0, x0), fmaxf(g.y0, y0), fminf(g.x1, x1), fminf(g.y1, y1)};
    if (!(b.x0 < b.x1) || !(b.y0 < b.y1)) return r;
    r.b = b;
    r.edges = SUR_EDGE_SOME | (x0 <= g.x0 ? SUR_EDGE_LEFT : 0) | (x1 >= g.x1 ? SUR_EDGE_RIGHT : 0) |
              (y1 >= g.y1 ? SUR_EDGE_BOTTOM : 0) | (y0 <= g.y0 ? SUR_EDGE_TOP : 0);
    r.walk = (x0 < g.x0 ? SUR_WALK_CUT_LEFT : 0) | (x1 > g.x1 ? SUR_WALK_CUT_RIGHT : 0);
    return r;
}

static void join(cut_result *acc, const cut_result &piece)
{
    if (piece.b.empty) return;
    if (acc->b.empty) {
        *acc = piece;
        return;
    }
    acc->b.x0 = fminf(acc->b.x0, piece.b.x0), acc->b.y0 = fminf(acc->b.y0, piece.b.y0);
    acc->b.x1 = fmaxf(acc->b.x1, piece.b.x1), acc->b.y1 = fmaxf(acc->b.y1, piece.b.y1);
    acc->edges |= piece.edges;
    acc->walk |= piece.walk;
}

static bool transparent(const paint *p)
{
    return p && p->opacity_kind == GC_FLAT && p->opacity.v[0] == 0.0f;
}

static bool opaque(const paint *p)
{
    return p && p->opacity_kind == GC_FLAT && p->opacity.v[0] == 1.0f;
}

static cut_result leaf_box(const gob_node *n, const bounds &g)
{
    cut_result acc{nothing, 0, 0};
    switch (n->type) {
    case GOB_LEAF_PAINT:
        if (!g.empty) acc = cut_result{g, SUR_EDGE_ALL, 0};
        break;
    case GOB_LEAF_PATH: {
        const path *pa = (const path *)n->c.p;
        const line_style *ls = (const line_style *)n->b;
        f32 e = ls && ls->draw_style == GC_STROKED ? (f32)ssc_stroke_halfwidth(ls) : 0;
        for (i32 i = 0; i < pa->count; i++) {
            const path_box &b = pa->components[i]->box;
            join(&acc, cut(g, b.x0 - e, b.y0 - e, b.x1 + e, b.y1 + e));
        }
        break;
    }
    case GOB_LEAF_TEXT: {
        const text_object *t = (const text_object *)n->c.p;
        for (i32 i = 0; i < t->count; i++) {
            const text_entry &c = t->entries[i];
            join(&acc, cut(g, c.x0, c.y0, c.x1, c.y1));
        }
        break;
    }
    case GOB_LEAF_EDGE_FILL: {
        const path *pa = (const path *)n->c.p;
        for (i32 i = 0; i < pa->count; i += 2) {
            path_box b = pa->components[i]->box;
            if (i + 1 < pa->count) {
                const path_box &o = pa->components[i + 1]->box;
                b = path_box{fminf(b.x0, o.x0), fminf(b.y0, o.y0), fmaxf(b.x1, o.x1), fmaxf(b.y1, o.y1)};
            }
            join(&acc, cut(g, b.x0, b.y0, b.x1, b.y1));
        }
        break;
    }
    default:   // rectangles and images: their box
        acc = cut(g, n->geom.x0, n->geom.y0, n->geom.x1, n->geom.y1);
        break;
    }
    return acc;
}

// Where a box lies along a blend's line: -1 wholly before its start, 1 wholly past its end, 0
// across it.  Lines of less than 0.0001 rise in y are taken as horizontal: only x is compared.
static int side_of(const f32 l[4], const bounds &b)
{
    f64 dx = (f64)l[2] - l[0], dy = (f64)l[3] - l[1];
    if (std::fabs(dy) < 0.0001) dy = 0;
    f64 d = dx * dx + dy * dy;
    if (!(d > 1e-16)) return 0;
    f64 lo = 1e300, hi = -1e300;
    const f64 xs[2] = {b.x0, b.x1}, ys[2] = {b.y0, b.y1};
    for (f64 x : xs)
        for (f64 y : ys) {
            f64 t = ((x - l[0]) * dx + (y - l[1]) * dy) / d;
            lo = std::fmin(lo, t), hi = std::fmax(hi, t);
        }
    return hi <= 0 ? -1 : lo >= 1 ? 1 : 0;
}

// A blend that does not change inside the leaf's box becomes flat at the end it shows.  The leaf
// is copied before its paint changes.  0 after an error.
static int trim_paint(gob_node **leaf, gob_node **root)
{
    gob_node *n = *leaf;
    const paint *p = (const paint *)n->a;
    if (!p || n->type == GOB_LEAF_IMAGE || n->bounds.empty) return 1;
    int cs = p->colour_kind == GC_BLEND ? side_of(p->colour.pts, n->bounds) : 0;
    int os = p->opacity_kind == GC_BLEND ? side_of(p->opacity.pts, n->bounds) : 0;
    if (!cs && !os) return 1;
    gc_colour_side c = p->colour;
    gc_opacity_side o = p->opacity;
    i32 ck = p->colour_kind, ok = p->opacity_kind;
    if (cs) {
        c.c[0] = c.c[cs < 0 ? 0 : 1];
        ck = GC_FLAT;
    }
    if (os) {
        o.v[0] = o.v[os < 0 ? 0 : 1];
        ok = GC_FLAT;
    }
    paint *q = paint_lookup(ck, &c, p->space, ok, &o);
    if (!q) return 0;
    gob_node *m = sur_own_leaf(n, root);
    if (!m) {
        paint_release(q);
        return 0;
    }
    sur_set_paint(m, q);
    *leaf = m;
    return 1;
}

static int finish_leaf(gob_node *n, gob_node **root)
{
    const bounds given = n->bounds;
    const paint *p = n->type == GOB_LEAF_IMAGE ? nullptr : (const paint *)n->a;
    cut_result r = p && transparent(p) ? cut_result{nothing, 0, 0} : leaf_box(n, given);
    n->bounds = r.b;
    n->extent.edges = r.edges;
    n->walk_flags = (i16)((n->walk_flags & ~(SUR_WALK_CUT_LEFT | SUR_WALK_CUT_RIGHT | SUR_WALK_OPAQUE_BOX)) | r.walk);
    if (!trim_paint(&n, root)) return 0;
    p = n->type == GOB_LEAF_IMAGE ? nullptr : (const paint *)n->a;
    if (p && transparent(p)) n->bounds = nothing;
    if (n->bounds.empty) return 1;
    bool covers = n->type == GOB_LEAF_PAINT || n->type == GOB_LEAF_RECT;
    if (covers && opaque(p)) n->walk_flags |= SUR_WALK_OPAQUE_BOX;
    return 1;
}

static bounds grow(const gob_node *n, bounds b)
{
    if (b.empty || !sur_is_neighbourhood(n)) return b;
    i32 w, h;
    sur_kernel_size(n, &w, &h);
    b.x0 -= (f32)((w - 1) / 2), b.x1 += (f32)(w / 2);
    b.y0 -= (f32)((h - 1) / 2), b.y1 += (f32)(h / 2);
    return b;
}

static void drop_subtree(gob_node *n)
{
    if (n) gob_unref_tree(n, GOB_HOLD_RENDER, 1);
}

// What a matrix or converter makes of transparent black, as a flat paint; null after an error.
static paint *paint_of_nothing(const gob_node *n)
{
    gc_colour_side c{};
    gc_opacity_side o{};
    i32 space;
    if (n->operation == GOB_OP_COLOUR_MATRIX) {
        const f32 *m = (const f32 *)n->c.p;
        bool wrap = n->d.i & 1;
        f32 v[4] = {m[4], m[9], m[14], m[19]};
        for (f32 &x : v) x = wrap ? (f32)sur_wrap01(x) : std::fmin(1.0f, std::fmax(0.0f, x));
        c.c[0] = gc_colour{{v[0], v[1], v[2], 0}, 3};
        o.v[0] = v[3];
        space = n->e.i;
    } else {
        csc_converter *cv = (csc_converter *)n->c.p;
        f32 in[4] = {0, 0, 0, 0}, out[4] = {0, 0, 0, 0};
        if ((csc_live_output_mask(cv) & 1) && !csc_convert_colour(cv, in, out)) return nullptr;
        for (f32 &x : out) x = std::fmin(1.0f, std::fmax(0.0f, x));
        c.c[0] = gc_colour{{out[0], out[1], out[2], 0}, 3};
        o.v[0] = out[3];
        space = cv->out_space;
    }
    return paint_lookup(GC_FLAT, &c, space, GC_FLAT, &o);
}

struct box_walk {
    gob_node **root;
    i32 nesting;    // second visits this walk is inside
    i64 *budget;    // nodes second visits may still walk in this pass
    int ok = 1;
};

// Second visits tighten boxes but are not needed for a sound list: they nest at most this deep
// and walk at most a budget of nodes per pass, so a long chain of nested in stays linear in
// time and stack; beyond that the first visit's (larger) boxes stay.
static const i32 max_second_visits = 2;
static const i64 second_visit_budget = 1 << 20;

static int box_walk_run(gob_node **root, i32 nesting, i64 *budget);

static void finish_colour_op(box_walk *w, gob_node *n)
{
    gob_node *child = (gob_node *)n->b;
    if (sur_is_neighbourhood(n)) {
        if (child->bounds.empty) {
            n->bounds = nothing;
            return;
        }
        bounds g = grow(n, child->bounds);
        cut_result r = cut(n->bounds, g.x0, g.y0, g.x1, g.y1);
        n->bounds = r.b;
        n->extent.edges = r.edges;
        return;
    }
    if (!(n->kind_flags & GOB_EXTENDS)) {
        n->bounds = child->bounds;
        n->extent.edges = child->extent.edges;
        return;
    }
    n->extent.edges = n->bounds.empty ? 0 : SUR_EDGE_ALL;
    if (!child->bounds.empty || n->bounds.empty) return;
    // Nothing below: the operation paints what it makes of transparent black over its box.
    paint *p = paint_of_nothing(n);
    gob_node *leaf = p ? gob_node_paint(p, GOB_HOLD_RENDER, 0) : nullptr;
    if (!leaf) {
        w->ok = 0;
        return;
    }
    leaf->bounds = n->bounds;
    leaf->extent.edges = SUR_EDGE_ALL;
    drop_subtree(child);
    n->b = nullptr;
    sur_replace(n, leaf, w->root);
}

static bool keeps_first_box(i32 op)
{
    return op == GOB_IN || op == GOB_OUT || op == GOB_RATOP;
}

static void finish_composite(box_walk *w, gob_node *n)
{
    gob_node *first = (gob_node *)n->c.p, *second = (gob_node *)n->d.p;
    if (n->extent.seq == DECIDE_INVISIBLE) {
        n->bounds = nothing;
        return;
    }
    if (n->extent.seq == DECIDE_SECOND) {
        drop_subtree(first);
        n->c.p = nullptr;
        sur_replace(n, second, w->root);
        return;
    }
    if (n->operation == GOB_IN) {
        if (second->bounds.empty) {
            n->bounds = nothing;
            return;
        }
        // The first operand only matters inside the second: walk it again with that box.
        if (w->nesting < max_second_visits && *w->budget > 0) {
            first->bounds = second->bounds;
            first->walk_flags |= SUR_WALK_SECOND_VISIT;
            first->link = n;
            if (!box_walk_run((gob_node **)&n->c.p, w->nesting + 1, w->budget)) {
                w->ok = 0;
                return;
            }
            first = (gob_node *)n->c.p;
        }
        n->bounds = first->bounds.empty ? nothing : second->bounds;
        n->extent.edges = second->extent.edges;
        return;
    }
    if (second->bounds.empty) {
        drop_subtree(second);
        n->d.p = nullptr;
        sur_replace(n, first, w->root);
        return;
    }
    if (keeps_first_box(n->operation)) {
        n->bounds = first->bounds;
        n->extent.edges = first->extent.edges;
        return;
    }
    n->extent.edges = first->extent.edges | second->extent.edges;
    bounds u = first->bounds;
    u.x0 = fminf(u.x0, second->bounds.x0), u.y0 = fminf(u.y0, second->bounds.y0);
    u.x1 = fmaxf(u.x1, second->bounds.x1), u.y1 = fmaxf(u.y1, second->bounds.y1);
    n->bounds = u;
}

static int box_walk_run(gob_node **root, i32 nesting, i64 *budget)
{
    box_walk w{root, nesting, budget};
    gob_walk(
        *root, true,
        [&](gob_node *n) {
            if (n->node_class == GOB_COLOUR_OP) {
                ((gob_node *)n->b)->bounds = grow(n, n->bounds);
                return true;
            }
            if (n->node_class == GOB_COMPOSITE) {
                n->extent.seq = DECIDE_NONE;
                ((gob_node *)n->c.p)->bounds = n->bounds;
                return true;
            }
            return false;
        },
        [&](gob_node *n) {
            gob_node *first = (gob_node *)n->c.p, *second = (gob_node *)n->d.p;
            if (!w.ok) return false;
            if (keeps_first_box(n->operation)) {
                if (first->bounds.empty) return n->extent.seq = DECIDE_INVISIBLE, false;
                second->bounds = first->bounds;
                return true;
            }
            if (first->bounds.empty) n->extent.seq = DECIDE_SECOND;
            second->bounds = n->bounds;
            return true;
        },
        [&](gob_node *n) {
            if (!w.ok) return;
            if (w.nesting > 0) --*w.budget;
            if (n->node_class == GOB_LEAF) {
                if (!finish_leaf(n, root)) w.ok = 0;
            } else if (n->node_class == GOB_COLOUR_OP) {
                finish_colour_op(&w, n);
            } else if (n->node_class == GOB_COMPOSITE) {
                finish_composite(&w, n);
            }
        });
    return w.ok;
}

int sur_bbox_pass(gob_node **root, const box *page)
{
    (*root)->bounds = bounds{0, page->x0, page->y0, page->x1, page->y1};
    i64 budget = second_visit_budget;
    if (!box_walk_run(root, 0, &budget)) return 0;
    if (!(*root)->bounds.empty) return 1;
    // Nothing shows: the page is one transparent paint.
    gc_colour_side c{};
    gc_opacity_side o{};
    c.c[0].channels = 3;
    paint *p = paint_lookup(GC_FLAT, &c, csc_render_space(), GC_FLAT, &o);
    gob_node *leaf = p ? gob_node_paint(p, GOB_HOLD_RENDER, 0) : nullptr;
    if (!leaf) return 0;
    leaf->bounds = bounds{0, page->x0, page->y0, page->x1, page->y1};
    leaf->extent.edges = SUR_EDGE_ALL;
    drop_subtree(*root);
    *root = leaf;
    return 1;
}
