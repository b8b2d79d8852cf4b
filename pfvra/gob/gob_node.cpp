// Tree nodes: leaf and render-control constructors, holds, copies and release.
//
// Release follows the hold bits: a handle, a parent, a render list and a render-control chain
// each own one bit, and a node is freed in the walk that clears its last bit.  A node still held
// through another bit is neither freed nor descended, so a subtree a caller holds survives the
// release of its parent.
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob_private.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"

static i32 live_nodes;
static gob_render_hooks render_hooks;

i32 gob_live_nodes(void) { return live_nodes; }

void gob_set_render_hooks(const gob_render_hooks *hooks)
{
    render_hooks = hooks ? *hooks : gob_render_hooks{};
}

gob_node *gob_node_alloc(u32 node_class, i32 operation, u32 type, int hold)
{
    gob_node *n = (gob_node *)lib_calloc_or_fail(1, sizeof(gob_node));
    if (!n) return nullptr;
    live_nodes++;
    n->node_class = node_class;
    n->operation = operation;
    n->type = type;
    n->holds = (u8)hold;
    return n;
}

u32 gob_kernel_bytes(const gob_node *n)
{
    if (n->node_class != GOB_COLOUR_OP) return 0;
    if (n->operation == GOB_OP_GRADIENT)
        return (u32)n->e.grad.n * n->e.grad.k * n->e.grad.k * sizeof(f64);
    if (n->operation == GOB_OP_CONVOLUTION || n->operation == GOB_OP_MASKED_CONVOLUTION)
        return (u32)n->e.conv.h * (u32)n->e.conv.w * sizeof(f64);
    return 0;
}

void gob_detach(gob_node *child)
{
    if (child) gob_unref_tree(child, GOB_HOLD_PARENT, 1);
}

// ---- leaves ----

static int paint_is_opaque(const paint *p) { return p->opacity_kind == GC_FLAT && p->opacity.v[0] == 1.0f; }

static gob_node *leaf(u32 type, paint *p, int hold, int antialiased)
{
    gob_node *n = gob_node_alloc(GOB_LEAF, 0, type, hold);
    if (!n) return nullptr;
    n->a = p;
    n->kind_flags = GOB_PLAIN | (antialiased ? GOB_ANTIALIASED : 0) |
                    (p && paint_is_opaque(p) ? GOB_OPAQUE : 0);
    return n;
}

gob_node *gob_node_paint(paint *p, int hold, int antialiased)
{
    gob_node *n = leaf(GOB_LEAF_PAINT, p, hold, antialiased);
    if (!n) paint_release(p);
    return n;
}

gob_node *gob_node_path(path *pa, paint *p, line_style *ls, int hold, int antialiased)
{
    gob_node *n = leaf(GOB_LEAF_PATH, p, hold, antialiased);
    if (!n) {
        path_release(pa), paint_release(p), line_style_release(ls);
        return nullptr;
    }
    n->b = ls;
    n->c.p = pa;
    if (ls && ls->draw_style == GC_WINDING_COUNTING) n->kind_flags &= ~GOB_PLAIN;
    return n;
}

gob_node *gob_node_path_fill(path *pa, paint *p, int hold, int antialiased)
{
    gob_node *n = leaf(GOB_LEAF_EDGE_FILL, p, hold, antialiased);
    if (!n) {
        path_release(pa), paint_release(p);
        return nullptr;
    }
    n->c.p = pa;
    return n;
}

gob_node *gob_node_rect(f32 x0, f32 y0, f32 x1, f32 y1, paint *p, int hold, int antialiased)
{
    gob_node *n = leaf(GOB_LEAF_RECT, p, hold, antialiased);
    if (!n) {
        paint_release(p);
        return nullptr;
    }
    n->geom = box{x0, y0, x1, y1};
    return n;
}

gob_node *gob_node_image(gob_image_context *ctx, const box *where, int opaque, int hold,
                         int antialiased)
{
    gob_node *n = leaf(GOB_LEAF_IMAGE, nullptr, hold, antialiased);
    if (!n) {
        if (ctx) ctx->ops->free(ctx);
        return nullptr;
    }
    n->a = ctx;
    n->geom = *where;
    if (opaque) n->kind_flags |= GOB_OPAQUE;
    return n;
}

// A stroked text covers more than its glyph boxes: the leaf gets a copy whose boxes are widened
// by the stroke extent.
static text_object *widened_text(text_object *t, const line_style *ls)
{
    text_object *w = text_copy(t);
    if (!w) return nullptr;
    f32 e = (f32)gob_stroke_extent(ls);
    for (i32 i = 0; i < w->count; i++) {
        text_entry &g = w->entries[i];
        g.x0 -= e, g.y0 -= e, g.x1 += e, g.y1 += e;
    }
    return w;
}

gob_node *gob_node_text(text_object *t, paint *p, line_style *ls, int hold, int antialiased)
{
    if (!t->sorted) text_sort(t);
    if (ls && ls->draw_style == GC_STROKED) {
        text_object *w = widened_text(t, ls);
        text_release(t);
        t = w;
    }
    gob_node *n = t ? leaf(GOB_LEAF_TEXT, p, hold, antialiased) : nullptr;
    if (!n) {
        text_release(t), paint_release(p), line_style_release(ls);
        return nullptr;
    }
    n->b = ls;
    n->c.p = t;
    i32 style = ls ? ls->draw_style : t->count == 1 ? text_glyph_fill_rule(t->entries[0].glyph) : 0;
    if (!(t->count == 0 || (t->count == 1 && style != GC_WINDING_COUNTING)))
        n->kind_flags &= ~GOB_PLAIN;
    return n;
}

// ---- draw-step helpers ----

static int edge_blend(const paint *p)
{
    return p->colour_kind == GC_EDGE_BLEND || p->opacity_kind == GC_EDGE_BLEND;
}

gob_node *gob_fill_paint(paint *p, int antialiased)
{
    if (edge_blend(p)) {
        paint_release(p);
        return (gob_node *)(err_issue(ERR_GOB_EDGE_BLEND_FILL), nullptr);
    }
    return gob_node_paint(p, GOB_HOLD_HANDLE, antialiased);
}

gob_node *gob_draw_path(path *pa, paint *p, line_style *ls, int antialiased)
{
    if (edge_blend(p)) {
        line_style_release(ls);
        return gob_node_path_fill(pa, p, GOB_HOLD_HANDLE, antialiased);
    }
    f32 x0, y0, x1, y1;
    if ((!ls || ls->draw_style != GC_STROKED) && path_is_rect(pa, &x0, &y0, &x1, &y1)) {
        line_style_release(ls);
        path_release(pa);
        return gob_node_rect(x0, y0, x1, y1, p, GOB_HOLD_HANDLE, antialiased);
    }
    return gob_node_path(pa, p, ls, GOB_HOLD_HANDLE, antialiased);
}

// ---- render-control nodes ----

static gob_node *control(i32 operation, u32 type, i32 value)
{
    gob_node *n = gob_node_alloc(GOB_CONTROL, operation, type, GOB_HOLD_CHAIN);
    if (n) n->control_value = value;
    return n;
}

gob_node *gob_ctl_layer_begin(void) { return control(GOB_OP_LAYER_BEGIN, 0, 0); }
gob_node *gob_ctl_clip_end(void) { return control(GOB_OP_CLIP_END, 0, 0); }
gob_node *gob_ctl_background(void) { return control(GOB_OP_BACKGROUND, 0, 0); }
gob_node *gob_ctl_clip_use(i32 clip) { return control(GOB_OP_CLIP_USE, 0, clip); }
gob_node *gob_ctl_group_end(i32 group) { return control(GOB_OP_GROUP_END, 0, group); }

gob_node *gob_ctl_group_begin(i32 group, i32 kernel_height)
{
    return control(GOB_OP_GROUP_BEGIN, (u16)kernel_height, group);
}

gob_node *gob_ctl_layer_end(i32 code, const u8 zero_points[4])
{
    gob_node *n = control(code, 6, 0);
    if (n && zero_points) memcpy(n->e.bytes, zero_points, 4);
    return n;
}

// ---- holding, copying ----

void gob_set_flags(gob_node *n, int bits) { n->holds |= (u8)bits; }

gob_node *gob_use(gob_node *n)
{
    if (n->holds & GOB_HOLD_PARENT) {
        n = gob_copy(n);
        if (!n) return nullptr;
    }
    n->holds |= GOB_HOLD_PARENT;
    return n;
}

static void *dup_block(const void *p, u32 bytes, int *ok)
{
    if (!p || !bytes) return nullptr;
    void *q = lib_alloc_or_fail(bytes);
    if (q) memcpy(q, p, bytes);
    else *ok = 0;
    return q;
}

// Shares or duplicates the resources of one node for a copy (children are not copied here).
static int share_resources(gob_node *to, gob_node *from)
{
    int ok = 1;
    if (to->node_class == GOB_LEAF) {
        if (to->type == GOB_LEAF_IMAGE) {
            const gob_image_context *ctx = (const gob_image_context *)from->a;
            to->a = ctx ? ctx->ops->copy(ctx) : nullptr;
            return !ctx || to->a;
        }
        paint_retain((paint *)to->a);
        if (to->type == GOB_LEAF_PATH || to->type == GOB_LEAF_TEXT) line_style_retain((line_style *)to->b);
        if (to->type == GOB_LEAF_PATH || to->type == GOB_LEAF_EDGE_FILL) path_retain((path *)to->c.p);
        if (to->type == GOB_LEAF_TEXT) text_retain((text_object *)to->c.p);
        if (to->type == GOB_LEAF_PATH) from->d.p = nullptr;  // the scan cache moves to the copy
        return 1;
    }
    if (to->node_class != GOB_COLOUR_OP) return 1;
    to->c.p = to->d.p = to->f.p = nullptr;
    switch (from->operation) {
    case GOB_OP_COLOUR_MATRIX:
        to->c.p = dup_block(from->c.p, 20 * sizeof(f32), &ok);
        to->d = from->d;
        break;
    case GOB_OP_CONVERTER:
        csc_retain((csc_converter *)from->c.p);
        to->c = from->c, to->d = from->d;
        break;
    case GOB_OP_GRADIENT:
    case GOB_OP_CONVOLUTION:
        to->c = from->c;
        to->d.p = dup_block(from->d.p, gob_kernel_bytes(from), &ok);
        to->f = from->f;
        break;
    case GOB_OP_MASKED_CONVOLUTION:
        to->c = from->c;
        to->d.p = dup_block(from->d.p, gob_kernel_bytes(from), &ok);
        if (ok) to->f.p = dup_block(from->f.p, 20 * sizeof(f32), &ok);
        break;
    }
    return ok;
}

// One fresh node with the fields of n: no holds, walk flags, attachment or children.
static gob_node *copy_one(gob_node *n, u8 holds)
{
    gob_node *m = gob_node_alloc(n->node_class, n->operation, n->type, 0);
    if (!m) return nullptr;
    *m = *n;
    m->holds = 0, m->walk_flags = 0, m->link = nullptr, m->chain = nullptr;
    m->attachment = nullptr, m->backend = nullptr;
    if (m->node_class == GOB_COLOUR_OP) m->a = m->b = nullptr;
    if (m->node_class == GOB_COMPOSITE) m->a = m->b = m->c.p = m->d.p = nullptr;
    if (!share_resources(m, n)) {
        gob_free_node(m);
        return nullptr;
    }
    m->holds = holds;
    return m;
}

static void attach_copy(gob_node *parent, int which, gob_node *child)
{
    if (parent->node_class == GOB_COLOUR_OP) parent->a = parent->b = child;
    else if (which == 0) parent->a = parent->c.p = child;
    else parent->b = parent->d.p = child;
}

// Deep copy with an explicit stack of (source, copy, next child) frames.  Each child copy is
// attached (parent hold) as soon as it is made, so a failure releases a consistent partial tree.
gob_node *gob_copy(gob_node *root)
{
    struct frame { gob_node *src, *dst; int next; };
    gob_node *top = copy_one(root, 0);
    if (!top) return nullptr;
    u32 cap = 16, sp = 0;
    frame *stack = (frame *)lib_alloc_or_fail(cap * sizeof(frame));
    if (!stack) goto fail;
    stack[sp++] = frame{root, top, 0};
    while (sp) {
        frame &f = stack[sp - 1];
        gob_node *src = f.next == 0 ? gob_first_child(f.src, false)
                      : f.next == 1 ? gob_second_child(f.src, false) : nullptr;
        if (!src) {
            sp--;
            continue;
        }
        gob_node *c = copy_one(src, GOB_HOLD_PARENT);
        if (!c) goto fail;
        attach_copy(f.dst, f.next++, c);
        if (sp == cap) {
            frame *bigger = (frame *)lib_realloc(stack, 2 * cap * sizeof(frame));
            if (!bigger) {
                err_no_memory();
                goto fail;
            }
            stack = bigger, cap *= 2;
        }
        stack[sp++] = frame{src, c, 0};
    }
    lib_free(stack);
    return top;
fail:
    lib_free(stack);
    gob_unref_tree(top, GOB_HOLD_PARENT, 1);
    return nullptr;
}

gob_node *gob_node_clone(gob_node *n)
{
    gob_node *m = copy_one(n, GOB_HOLD_RENDER);
    if (!m) return nullptr;
    m->walk_flags = n->walk_flags;
    m->attachment = n->attachment;
    n->attachment = nullptr;
    return m;
}

// ---- release ----

void gob_drop_render_data(gob_node *n)
{
    if (n->attachment && --n->attachment->refcount <= 0 && n->attachment->free)
        n->attachment->free(n->attachment);
    n->attachment = nullptr;
    if (n->node_class == GOB_LEAF && n->type == GOB_LEAF_PATH && n->d.p) {
        if (render_hooks.free_scan_cache) render_hooks.free_scan_cache(n->d.p);
        n->d.p = nullptr;
    }
    if ((n->walk_flags & GOB_WALK_BACKEND) && render_hooks.object_released)
        render_hooks.object_released(n);
    n->walk_flags = 0;
}

static void free_leaf(gob_node *n)
{
    if (n->type == GOB_LEAF_IMAGE) {
        gob_image_context *ctx = (gob_image_context *)n->a;
        if (ctx) ctx->ops->free(ctx);
        return;
    }
    paint_release((paint *)n->a);
    if (n->type == GOB_LEAF_PATH || n->type == GOB_LEAF_TEXT) line_style_release((line_style *)n->b);
    if (n->type == GOB_LEAF_PATH || n->type == GOB_LEAF_EDGE_FILL) path_release((path *)n->c.p);
    if (n->type == GOB_LEAF_TEXT) text_release((text_object *)n->c.p);
}

void gob_free_node(gob_node *n)
{
    gob_drop_render_data(n);
    if (n->node_class == GOB_LEAF) free_leaf(n);
    if (n->node_class == GOB_COLOUR_OP) {
        if (n->operation == GOB_OP_CONVERTER) csc_release((csc_converter *)n->c.p);
        else if (n->operation == GOB_OP_COLOUR_MATRIX) lib_free(n->c.p);
        else lib_free(n->d.p);
        if (n->operation == GOB_OP_MASKED_CONVOLUTION) lib_free(n->f.p);
    }
    live_nodes--;
    lib_free(n);
}

void gob_release(gob_node *n) { gob_unref_tree(n, GOB_HOLD_HANDLE, 1); }

// A parent lets go: clear the parent bit on the way down; a node with no hold left is descended
// and freed on the way back up; a node still held otherwise keeps its whole subtree.
static void unref_parent(gob_node *root)
{
    gob_walk(
        root, false,
        [](gob_node *n) {
            n->holds &= ~GOB_HOLD_PARENT;
            return n->holds == 0;
        },
        [](gob_node *) { return true; },
        [](gob_node *n) {
            if (n->holds == 0) gob_free_node(n);
        });
}

// A node whose last hold was a render or chain hold: its operands as built still carry the parent
// bit of this node, so they are let go as by a parent before the node itself goes.  Without this
// a tree whose handle went while a render list held it would keep its operands for ever.
static void free_with_operands(gob_node *n)
{
    gob_node *a = gob_first_child(n, false), *b = gob_second_child(n, false);
    gob_detach(a);
    if (b != a) gob_detach(b);
    gob_free_node(n);
}

// A render list lets go: every node loses the render bit, held nodes get their working fields
// back from the fields as built, and nodes without holds are freed.
static void unref_render(gob_node *root)
{
    gob_walk(
        root, true,
        [](gob_node *n) {
            n->holds &= ~GOB_HOLD_RENDER;
            if (!(n->holds & GOB_HOLD_CHAIN)) gob_drop_render_data(n);
            return true;
        },
        [](gob_node *) { return true; },
        [](gob_node *n) {
            if (n->holds == 0) {
                free_with_operands(n);
            } else if (n->node_class == GOB_COMPOSITE) {
                n->operation = (i32)n->type;
                n->c.p = n->a, n->d.p = n->b;
            } else if (n->node_class == GOB_COLOUR_OP) {
                n->b = n->a;
            }
        });
}

static void unref_chain_node(gob_node *n)
{
    n->holds &= ~GOB_HOLD_CHAIN;
    gob_drop_render_data(n);
    if (n->holds == 0) free_with_operands(n);
}

void gob_unref_tree(gob_node *n, int which, int whole)
{
    if (!n) return;
    switch (which) {
    case GOB_HOLD_HANDLE:
        n->holds &= ~GOB_HOLD_HANDLE;
        if (!(n->holds & GOB_HOLD_PARENT)) unref_parent(n);
        break;
    case GOB_HOLD_PARENT:
        unref_parent(n);
        break;
    case GOB_HOLD_RENDER:
        if (whole) {
            unref_render(n);
        } else {
            n->holds &= ~GOB_HOLD_RENDER;
            if (!(n->holds & GOB_HOLD_CHAIN)) gob_drop_render_data(n);
            if (n->holds == 0) free_with_operands(n);
        }
        break;
    case GOB_HOLD_CHAIN:
        while (n) {
            gob_node *next = whole ? n->chain : nullptr;
            unref_chain_node(n);
            n = next;
        }
        break;
    }
}
