// The list pass: the tree becomes one chain of nodes in painting order, with the render-control
// nodes that the back end needs (layers, backgrounds, clip uses and ends, neighbourhood groups).
//
// The walk visits a composite's first operand before its second and puts every node it emits at
// the front of the current level's list, so each list runs in painting order: a composite's
// second operand is painted first, its first operand last.  A neighbourhood colour operation
// opens a level of its own whose rows are rendered ahead of the page by the kernel's half height;
// the levels' lists are joined so that every level comes before the level that reads it.
//
// Emitted tree nodes gain the list's chain hold beside their render hold; the build drops the
// render hold on the whole tree once the list is complete.
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/sur/sur_private.h"

namespace {

struct clip_entry {
    i32 clip;
    i32 depth;
};

struct level {
    level *parent;
    level *next;          // the level chain: the page level first, a new level after its parent
    level *all;           // every level made, for freeing
    clip_entry *clips;    // the active clip stack
    i32 clip_count;
    i32 clip_room;
    gob_node *head;       // the level's list, painting order
    gob_node *colour_op;  // the neighbourhood operation that opened it
    i32 group;
    i32 delay;
    i32 x, y, w, h;       // box in pixels
};

struct list_walk {
    level *cur;
    level *page;
    level *made;
    gob_node **root;
    i32 groups;
    int ok;
};

i32 to_pixel(f64 v)
{
    if (!(v > -1e9)) return -1000000000;
    if (!(v < 1e9)) return 1000000000;
    return (i32)v;
}

void set_extent(gob_node *n, i32 x, i32 y, i32 w, i32 h)
{
    n->extent.first = y;
    n->extent.end = y + h;
    n->extent.left = x;
    n->extent.right = x + w;
    n->extent.width = w;
}

// Low edges floored, high edges ceiled.
void extent_from_bounds(gob_node *n)
{
    const bounds &b = n->bounds;
    if (b.empty) {
        set_extent(n, 0, 0, 0, 0);
        return;
    }
    i32 x0 = to_pixel(std::floor(b.x0)), y0 = to_pixel(std::floor(b.y0));
    i32 x1 = to_pixel(std::ceil(b.x1)), y1 = to_pixel(std::ceil(b.y1));
    set_extent(n, x0, y0, x1 - x0, y1 - y0);
}

int emit(list_walk *w, gob_node *n)
{
    if (w->cur->delay > 0x7FFF) return w->ok = 0, err_fail(ERR_SUR_PAGE_TOO_TALL);
    n->render_level = (i16)w->cur->delay;
    n->holds |= GOB_HOLD_CHAIN;
    n->chain = w->cur->head;
    w->cur->head = n;
    return 1;
}

// A new render-control node with the given extent, emitted; 0 after an error.
int emit_control(list_walk *w, gob_node *n, i32 x, i32 y, i32 wd, i32 h)
{
    if (!n) return w->ok = 0;
    set_extent(n, x, y, wd, h);
    return emit(w, n);
}

int emit_background(list_walk *w, i32 x, i32 y, i32 wd, i32 h)
{
    if (wd <= 0 || h <= 0) return 1;
    return emit_control(w, gob_ctl_background(), x, y, wd, h);
}

bool in_set(const sur_clip_set *s, i32 clip)
{
    for (i32 i = 0; s && i < s->count; i++)
        if (s->clip[i] == clip) return true;
    return false;
}

int close_entry(list_walk *w, const clip_entry &e)
{
    gob_node *use = gob_ctl_clip_use(e.clip);
    return emit_control(w, use, 0, 0, 0, 0);
}

// Brings the level's clip stack in line with the node's clip set: clips the node lacks are closed
// (with everything pushed after them), clips it needs are pushed, ascending, at one new depth.
// The list is built backwards, so a close emits the clip's use and a push its end.
int sync_clips(list_walk *w, const gob_node *n)
{
    const sur_clip_set *s = (const sur_clip_set *)n->attachment;
    if (!s || s->count == 0) return 1;
    level *l = w->cur;
    for (i32 i = 0; i < l->clip_count;) {
        if (in_set(s, l->clips[i].clip)) {
            i++;
            continue;
        }
        i32 depth = l->clips[i].depth;
        for (i32 j = l->clip_count - 1; j > i;) {
            if (l->clips[j].depth > depth) {
                if (!close_entry(w, l->clips[j])) return 0;
                for (i32 k = j; k + 1 < l->clip_count; k++) l->clips[k] = l->clips[k + 1];
                l->clip_count--;
            }
            j--;
        }
        if (!close_entry(w, l->clips[i])) return 0;
        for (i32 k = i; k + 1 < l->clip_count; k++) l->clips[k] = l->clips[k + 1];
        l->clip_count--;
    }
    i32 depth = l->clip_count ? l->clips[l->clip_count - 1].depth + 1 : 0;
    for (i32 i = 0; i < s->count; i++) {
        bool active = false;
        for (i32 k = 0; k < l->clip_count; k++) active = active || l->clips[k].clip == s->clip[i];
        if (active) continue;
        if (l->clip_count == l->clip_room && !sur_grow((void **)&l->clips, &l->clip_room, sizeof(clip_entry)))
            return w->ok = 0;
        l->clips[l->clip_count++] = clip_entry{s->clip[i], depth};
        if (!emit_control(w, gob_ctl_clip_end(), 0, 0, 0, 0)) return 0;
    }
    return 1;
}

int close_all_clips(list_walk *w)
{
    level *l = w->cur;
    while (l->clip_count > 0)
        if (!close_entry(w, l->clips[--l->clip_count])) return 0;
    return 1;
}

bool is_leaf_op27(const gob_node *n)
{
    return n->node_class == GOB_LEAF && n->operation == GOB_OP_FIRST_OF_LAYER;
}

// The rectangle a bottom-most node certainly paints within its extent (or where it clears the
// rest itself); false when there is none to rely on.
bool certain_rect(const gob_node *n, i32 box_x0, i32 box_x1, i32 r[4])
{
    const gob_extent &e = n->extent;
    r[0] = e.left, r[1] = e.first, r[2] = e.right, r[3] = e.end;
    if (n->node_class == GOB_COLOUR_OP) return sur_is_neighbourhood(n);
    switch (n->type) {
    case GOB_LEAF_PAINT:
        return true;
    case GOB_LEAF_PATH: {
        const path *pa = (const path *)n->c.p;
        return pa->count == 1 && pa->components[0]->point_count <= 6;
    }
    case GOB_LEAF_IMAGE: {
        i32 sides = (box_x0 < e.left) + (box_x1 > e.right);
        return (sides + 1) * 64 < 3 * e.width;
    }
    case GOB_LEAF_EDGE_FILL: {
        const path *pa = (const path *)n->c.p;
        return pa->count == 2 && pa->components[0]->point_count + pa->components[1]->point_count <= 8;
    }
    case GOB_LEAF_RECT:
        r[0] = std::max(r[0], to_pixel(std::ceil(n->geom.x0)));
        r[1] = std::max(r[1], to_pixel(std::ceil(n->geom.y0)));
        r[2] = std::min(r[2], to_pixel(std::floor(n->geom.x1)));
        r[3] = std::min(r[3], to_pixel(std::floor(n->geom.y1)));
        return true;
    default:
        return false;
    }
}

// The background of a box of the current level: what the bottom-most node does not certainly
// paint is cleared first.
int add_background(list_walk *w, i32 x, i32 y, i32 wd, i32 h)
{
    gob_node *n = w->cur->head;
    while (n && n->node_class == GOB_CONTROL && n->operation == GOB_OP_CLIP_USE) n = n->chain;
    if (n && n->node_class == GOB_CONTROL && n->operation == GOB_OP_BACKGROUND) {
        set_extent(n, x, y, wd, h);
        return 1;
    }
    const sur_clip_set *s = n ? (const sur_clip_set *)n->attachment : nullptr;
    bool unclipped = !s || s->count == 0;
    i32 r[4];
    if (n && unclipped && (is_leaf_op27(n) || sur_is_neighbourhood(n)) && certain_rect(n, x, x + wd, r) &&
        r[0] < r[2] && r[1] < r[3] && (r[0] <= x || r[2] >= x + wd || r[2] - r[0] > 16)) {
        i32 top = std::max(r[1], y), bottom = std::min(r[3], y + h);
        if (!emit_background(w, x, y, wd, top - y)) return 0;
        if (!emit_background(w, x, bottom, wd, y + h - bottom)) return 0;
        if (!emit_background(w, x, top, r[0] - x, bottom - top)) return 0;
        if (!emit_background(w, r[2], top, x + wd - r[2], bottom - top)) return 0;
        if (n->node_class == GOB_LEAF &&
            (n->type == GOB_LEAF_PATH || n->type == GOB_LEAF_IMAGE || n->type == GOB_LEAF_EDGE_FILL))
            n->walk_flags |= SUR_WALK_CLEAR_OUTSIDE;
        return 1;
    }
    return emit_background(w, x, y, wd, h);
}

int add_group_end(list_walk *w, const gob_extent &e)
{
    if (!add_background(w, e.left, e.first, e.width, e.end - e.first)) return 0;
    return emit_control(w, gob_ctl_layer_begin(), e.left, e.first, e.width, e.end - e.first);
}

bool coverage(const gob_node *n)
{
    return n && (n->walk_flags & SUR_WALK_COVERAGE);
}

// A layer end for node n, compositing its layer with operation op (operands exchanged).
int emit_layer_end(list_walk *w, const gob_node *n, i32 op, const u8 *zero, bool cov)
{
    gob_node *end = gob_ctl_layer_end(gob_swap_operator(op), zero);
    if (!end) return w->ok = 0;
    end->extent = n->extent;
    if (zero) memcpy(end->extent.colour, zero, 4);
    if (cov) end->walk_flags |= SUR_WALK_COVERAGE;
    return emit(w, end);
}

bool is_plus(i32 op)
{
    return op == GOB_PLUSC || op == GOB_PLUSW;
}

int scan_form(gob_node *n)
{
    if (n->node_class != GOB_LEAF || n->type != GOB_LEAF_PATH || n->d.p) return 1;
    const line_style *ls = (const line_style *)n->b;
    f64 margin = ls && ls->draw_style == GC_STROKED ? ssc_stroke_halfwidth(ls) : 0;
    path_box clip = {n->bounds.x0, n->bounds.y0, n->bounds.x1, n->bounds.y1};
    n->d.p = ssc_sort_path((const path *)n->c.p, margin, &clip);
    return n->d.p != nullptr;
}

int visit_leaf(list_walk *w, gob_node *n)
{
    gob_node *parent = n == *w->root ? nullptr : n->link;
    bool parent_cov = parent && parent->node_class == GOB_COMPOSITE && coverage(parent);
    bool cov = coverage(n);
    if (cov) n->walk_flags |= SUR_WALK_WAS_COVERAGE;
    if (!sync_clips(w, n)) return 0;
    if (!scan_form(n)) return w->ok = 0;
    extent_from_bounds(n);
    if (parent && parent->node_class == GOB_COMPOSITE && is_plus(n->operation))
        memcpy(n->extent.colour, parent->e.bytes, 4);
    i32 op = n->operation;
    if ((n->kind_flags & GOB_PLAIN) || op == GOB_OVER || op == GOB_ROVER) {
        if (!(cov && parent_cov) && op != GOB_OP_FIRST_OF_LAYER) n->walk_flags &= ~SUR_WALK_COVERAGE;
        return emit(w, n);
    }
    if (op == GOB_OP_FIRST_OF_LAYER) {
        n->operation = GOB_OVER;
        if (!emit(w, n)) return 0;
        return emit_background(w, n->extent.left, n->extent.first, n->extent.width,
                               n->extent.end - n->extent.first);
    }
    n->walk_flags &= ~SUR_WALK_COVERAGE;
    if (!emit_layer_end(w, n, op, is_plus(op) ? n->extent.colour : nullptr, cov && parent_cov)) return 0;
    n->operation = GOB_OVER;
    if (!emit(w, n)) return 0;
    return add_group_end(w, n->extent);
}

level *new_level(list_walk *w, level *parent)
{
    level *l = (level *)lib_calloc_or_fail(1, sizeof(level));
    if (!l) return w->ok = 0, nullptr;
    l->all = w->made;
    w->made = l;
    l->parent = parent;
    if (parent) {
        l->next = parent->next;
        parent->next = l;
    }
    return l;
}

int open_group(list_walk *w, gob_node *n)
{
    i32 kw, kh;
    sur_kernel_size(n, &kw, &kh);
    level *l = new_level(w, w->cur);
    if (!l) return 0;
    l->group = ++w->groups;
    l->colour_op = n;
    l->delay = w->cur->delay + kh / 2;
    l->x = n->extent.left - (kw - 1) / 2;
    l->y = n->extent.first - (kh - 1) / 2;
    l->w = n->extent.width + kw - 1;
    l->h = n->extent.end - n->extent.first + kh - 1;
    n->control_value = l->group;
    if (n->operation == GOB_OP_CONVOLUTION) memcpy(n->extent.colour, n->f.bytes, 4);
    w->cur = l;
    gob_node *end = gob_ctl_group_end(l->group);
    if (!emit_control(w, end, l->x, l->y, l->w, l->h)) return 0;
    if (coverage((gob_node *)n->b)) end->walk_flags |= SUR_WALK_COVERAGE;
    return 1;
}

int close_group(list_walk *w, gob_node *n)
{
    level *l = w->cur;
    gob_node *end = l->head;
    while (end->chain) end = end->chain;   // the group end starts the level's list: it is last
    if (!add_background(w, l->x, l->y, l->w, l->h)) return 0;
    if (!close_all_clips(w)) return 0;
    i32 kw, kh;
    sur_kernel_size(n, &kw, &kh);
    gob_node *begin = gob_ctl_group_begin(l->group, kh);
    if (!emit_control(w, begin, l->x, l->y, l->w, l->h)) return 0;
    if (coverage(end)) begin->walk_flags |= SUR_WALK_COVERAGE;
    w->cur = l->parent;
    return 1;
}

int visit_colour_op(list_walk *w, gob_node *n)
{
    if (!sync_clips(w, n)) return 0;
    extent_from_bounds(n);
    if (!emit(w, n)) return 0;
    gob_node *child = (gob_node *)n->b;
    if (child->node_class == GOB_LEAF) child->operation = GOB_OP_FIRST_OF_LAYER;
    if (sur_is_neighbourhood(n)) return open_group(w, n);
    return 1;
}

int visit_composite(list_walk *w, gob_node *n)
{
    gob_node *first = (gob_node *)n->c.p;
    if (first->node_class == GOB_LEAF) {
        first->operation = n->operation;
        return 1;
    }
    n->bounds = first->bounds;
    extent_from_bounds(n);
    return emit_layer_end(w, n, n->operation, is_plus(n->operation) ? n->e.bytes : nullptr, coverage(n));
}

int between_operands(list_walk *w, gob_node *n)
{
    gob_node *first = (gob_node *)n->c.p, *second = (gob_node *)n->d.p;
    if (first->node_class != GOB_LEAF && !add_group_end(w, n->extent)) return 0;
    if (second->node_class == GOB_LEAF) second->operation = GOB_OP_FIRST_OF_LAYER;
    return 1;
}

void free_levels(level *made)
{
    while (made) {
        level *next = made->all;
        lib_free(made->clips);
        lib_free(made);
        made = next;
    }
}

// Drops the chain hold of every node the levels' lists hold (after a failure).
void drop_lists(level *made)
{
    for (level *l = made; l; l = l->all) {
        gob_unref_tree(l->head, GOB_HOLD_CHAIN, 1);
        l->head = nullptr;
    }
}

gob_node *join_lists(list_walk *w, gob_node *clips)
{
    level *last = w->page;
    while (last->next) last = last->next;
    gob_node *head = nullptr, **tail = &head;
    for (gob_node *c = clips; c; c = c->chain) tail = &c->chain;
    head = clips;
    // From the end of the chain back to the page level.
    for (;;) {
        *tail = last->head;
        while (*tail) tail = &(*tail)->chain;
        last->head = nullptr;
        if (last == w->page) break;
        level *prev = w->page;
        while (prev->next != last) prev = prev->next;
        last = prev;
    }
    return head;
}

}  // namespace

int sur_list_pass(gob_node **root, gob_node *clips, i32 clip_count, i32 width, i32 height)
{
    (void)clip_count;
    list_walk w{};
    w.root = root;
    w.ok = 1;
    w.page = w.cur = new_level(&w, nullptr);
    if (!w.page) return 0;
    w.page->w = width;
    w.page->h = height;
    if ((*root)->node_class == GOB_LEAF) (*root)->operation = GOB_OP_FIRST_OF_LAYER;
    gob_walk(
        *root, true,
        [&](gob_node *n) {
            if (!w.ok) return false;
            if (n->node_class == GOB_LEAF) return visit_leaf(&w, n), false;
            if (n->node_class == GOB_COLOUR_OP) return visit_colour_op(&w, n) != 0;
            if (n->node_class == GOB_COMPOSITE) return visit_composite(&w, n) != 0;
            return false;
        },
        [&](gob_node *n) { return w.ok && between_operands(&w, n); },
        [&](gob_node *n) {
            if (w.ok && sur_is_neighbourhood(n)) close_group(&w, n);
        });
    if (w.ok) w.ok = add_background(&w, 0, 0, width, height) && close_all_clips(&w);
    for (gob_node *c = clips; w.ok && c; c = c->chain) {
        extent_from_bounds(c);
        if (!scan_form(c)) w.ok = 0;
    }
    if (!w.ok) {
        drop_lists(w.made);
        free_levels(w.made);
        return 0;
    }
    *root = join_lists(&w, clips);
    free_levels(w.made);
    return 1;
}
