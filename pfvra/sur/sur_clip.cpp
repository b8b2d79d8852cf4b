// The clip pass: a composite in (or out) whose second operand is a simple opaque shape becomes
// its first operand walked under one more clip, made from that shape (inverted for out); every
// node records the clips in force where it stands.
//
// The walk keeps its own stack of slots, so a composite can be replaced before its operands are
// walked.  Clip sets are counted attachments with their numbers ascending; a node without clips
// has none (null).  Clip numbers count from 0 in creation order.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/sur/sur_private.h"

namespace {

void free_set(gob_attachment *a)
{
    lib_free(a);
}

sur_clip_set *retain(sur_clip_set *s)
{
    if (s) s->head.refcount++;
    return s;
}

void release(sur_clip_set *s)
{
    if (s && --s->head.refcount <= 0) free_set(&s->head);
}

// The set s with clip added (clip numbers only grow, so the order stays ascending).
sur_clip_set *set_plus(const sur_clip_set *s, i32 clip)
{
    i32 n = s ? s->count : 0;
    sur_clip_set *t = (sur_clip_set *)lib_alloc_or_fail((u32)(sizeof(sur_clip_set) + n * sizeof(i32)));
    if (!t) return nullptr;
    t->head.refcount = 1;
    t->head.free = free_set;
    t->count = n + 1;
    if (n) memcpy(t->clip, s->clip, (size_t)n * sizeof(i32));
    t->clip[n] = clip;
    return t;
}

bool opaque_paint(const gob_node *n)
{
    const paint *p = (const paint *)n->a;
    return p && p->opacity_kind == GC_FLAT && p->opacity.v[0] == 1.0f;
}

// Few enough points inside the box for the clip mask to pay off.
bool sur_edges_fill_box(const gob_node *n)
{
    const bounds &b = n->bounds;
    f64 area = ((f64)b.x1 - b.x0) * ((f64)b.y1 - b.y0);
    f64 limit = area / 4 > 10 ? area / 4 : 10;
    const path *pa = (const path *)n->c.p;
    f64 inside = 0;
    for (i32 i = 0; i < pa->count; i++) {
        const path_component *c = pa->components[i];
        i32 points = c->point_count - (c->closing_line_added ? 1 : 0);   // the closing copy
        for (i32 k = 0; k < points; k++) {
            f32 x = c->points[2 * k], y = c->points[2 * k + 1];
            inside += x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1;
        }
    }
    return inside < limit;
}

enum { NOT_A_CLIP = 0, CLIP_SHAPE = 1, CLIP_NOTHING = 2 };

int clip_kind(const gob_node *n)
{
    if (n->node_class != GOB_COMPOSITE || (n->operation != GOB_IN && n->operation != GOB_OUT)) return NOT_A_CLIP;
    const gob_node *s = (const gob_node *)n->d.p;
    if (s->node_class != GOB_LEAF || s->bounds.empty || s->type == GOB_LEAF_IMAGE || !opaque_paint(s))
        return NOT_A_CLIP;
    switch (s->type) {
    case GOB_LEAF_PAINT: return n->operation == GOB_IN ? CLIP_NOTHING : NOT_A_CLIP;
    case GOB_LEAF_PATH: return sur_edges_fill_box(s) ? CLIP_SHAPE : NOT_A_CLIP;
    case GOB_LEAF_TEXT: return ((const text_object *)s->c.p)->count == 1 ? CLIP_SHAPE : NOT_A_CLIP;
    case GOB_LEAF_RECT: return CLIP_SHAPE;
    }
    return NOT_A_CLIP;
}

struct frame {
    gob_node **slot;
    sur_clip_set *set;   // one reference
    i32 delay;
    i32 phase;
};

struct clip_walk {
    sur_stack<frame> stack;
    gob_node **clip_nodes;   // by number
    i32 clips, clip_room;
    gob_node *list;          // clip definitions, chained in number order
    gob_node **tail;
};

int push(clip_walk *w, gob_node **slot, sur_clip_set *set, i32 delay)
{
    if (!sur_push(&w->stack, frame{slot, set, delay, 0})) return 0;
    retain(set);
    return 1;
}

// The second operand of n becomes clip definition number w->clips.
int make_clip(clip_walk *w, gob_node *n, i32 delay)
{
    if (w->clips == w->clip_room && !sur_grow((void **)&w->clip_nodes, &w->clip_room, sizeof(gob_node *)))
        return 0;
    gob_node *leaf = (gob_node *)n->d.p;
    gob_node *clip = gob_node_clone(leaf);
    if (!clip) return 0;
    clip->holds = GOB_HOLD_CHAIN;
    clip->bounds = leaf->bounds;
    clip->operation = GOB_OP_CLIP_DEFINE;
    clip->control_value = w->clips;
    clip->render_level = (i16)(delay > 0x7FFF ? 0x7FFF : delay);
    clip->walk_flags = (i16)(leaf->walk_flags & (SUR_WALK_CUT_LEFT | SUR_WALK_CUT_RIGHT));
    if (n->operation == GOB_OUT) clip->walk_flags |= SUR_WALK_INVERTED;
    w->clip_nodes[w->clips++] = clip;
    *w->tail = clip;
    w->tail = &clip->chain;
    return 1;
}

// Replaces the composite in *slot by its first operand; the second goes.
void keep_first(gob_node **slot)
{
    gob_node *n = *slot, *first = (gob_node *)n->c.p, *second = (gob_node *)n->d.p;
    *slot = first;
    first->link = n->link;
    gob_unref_tree(second, GOB_HOLD_RENDER, 1);
    n->operation = (i32)n->type;
    n->c.p = n->a;
    n->d.p = n->b;
    gob_unref_tree(n, GOB_HOLD_RENDER, 0);
}

// A path leaf cut at a side keeps the mark only when no clip of its set cuts there too.
void trim_cut_marks(clip_walk *w, gob_node *n, const sur_clip_set *s)
{
    for (i32 i = 0; i < s->count; i++) {
        const gob_node *c = w->clip_nodes[s->clip[i]];
        bool plain = !(c->walk_flags & SUR_WALK_INVERTED);
        if (plain && !(c->walk_flags & SUR_WALK_CUT_LEFT) && c->bounds.x0 == n->bounds.x0)
            n->walk_flags &= ~SUR_WALK_CUT_LEFT;
        if (plain && !(c->walk_flags & SUR_WALK_CUT_RIGHT) && c->bounds.x1 == n->bounds.x1)
            n->walk_flags &= ~SUR_WALK_CUT_RIGHT;
    }
}

// The first visit of the node in f's slot: clips resolved, its set recorded, its first child
// pushed.  0 after an error.
int visit(clip_walk *w, frame *f)
{
    for (;;) {
        int kind = clip_kind(*f->slot);
        if (kind == NOT_A_CLIP) break;
        if (kind == CLIP_SHAPE) {
            if (!make_clip(w, *f->slot, f->delay)) return 0;
            sur_clip_set *s = set_plus(f->set, w->clips - 1);
            if (!s) return 0;
            release(f->set);
            f->set = s;
        }
        keep_first(f->slot);
    }
    gob_node *n = *f->slot;
    n->attachment = f->set ? &retain(f->set)->head : nullptr;
    if (n->node_class == GOB_LEAF) {
        if (f->set) {
            n->walk_flags |= SUR_WALK_CLIPPED;
            if (n->type == GOB_LEAF_PATH) trim_cut_marks(w, n, f->set);
        }
        return 1;
    }
    if (n->node_class == GOB_COLOUR_OP) {
        i32 delay = f->delay;
        if (sur_is_neighbourhood(n)) {
            i32 kw, kh;
            sur_kernel_size(n, &kw, &kh);
            delay += kh / 2;
        }
        bool fresh = sur_is_neighbourhood(n) || (n->kind_flags & GOB_EXTENDS);
        if (!fresh) {
            release((sur_clip_set *)n->attachment);
            n->attachment = nullptr;
        } else if (f->set) {
            n->walk_flags |= SUR_WALK_CLIPPED;
        }
        ((gob_node *)n->b)->link = n;
        return push(w, (gob_node **)&n->b, fresh ? nullptr : f->set, delay);
    }
    ((gob_node *)n->c.p)->link = n;
    return push(w, (gob_node **)&n->c.p, f->set, f->delay);
}

}  // namespace

int sur_clip_pass(gob_node **root, gob_node **clips, i32 *clip_count)
{
    clip_walk w{};
    w.tail = &w.list;
    int ok = push(&w, root, nullptr, 0);
    while (ok && w.stack.depth > 0) {
        frame *f = &w.stack.items[w.stack.depth - 1];
        gob_node *n = *f->slot;
        if (f->phase == 0) {
            f->phase = 1;
            ok = visit(&w, f);
            continue;
        }
        if (f->phase == 1 && n->node_class == GOB_COMPOSITE) {
            f->phase = 2;
            ((gob_node *)n->d.p)->link = n;
            ok = push(&w, (gob_node **)&n->d.p, (sur_clip_set *)n->attachment, f->delay);
            continue;
        }
        release(f->set);
        w.stack.depth--;
    }
    while (w.stack.depth > 0) release(w.stack.items[--w.stack.depth].set);
    lib_free(w.stack.items);
    lib_free(w.clip_nodes);
    *clips = w.list;
    *clip_count = w.clips;
    return ok;
}
