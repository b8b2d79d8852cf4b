// Shared helpers of the passes: slots, replacement, copies of leaves, kernel sizes.
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/paint.h"
#include "pfvra/sur/sur_private.h"

// Swaps nodes in the working tree while a pass is walking it. A replacement goes into the slot its
// parent reads, found through the node's link and the walk flags, so sur_replace works only on the
// node being finished. Copying a leaf ends in the same swap, after which the caller must use the
// copy.
gob_node **sur_slot(gob_node *n, gob_node **root)
{
    if (n == *root) return root;
    gob_node *p = n->link;
    if (p->node_class == GOB_COLOUR_OP) return (gob_node **)&p->b;
    // The walker marks a composite while its first operand is walked.
    return (gob_node **)((p->walk_flags & GOB_WALK_SECOND) ? &p->c.p : &p->d.p);
}

// A node that leaves the working tree gets its fields as built back, for the holders that keep it.
static void restore_working(gob_node *n)
{
    if (n->node_class == GOB_COMPOSITE) {
        n->operation = (i32)n->type;
        n->c.p = n->a;
        n->d.p = n->b;
    } else if (n->node_class == GOB_COLOUR_OP) {
        n->b = n->a;
    }
}

void sur_replace(gob_node *n, gob_node *r, gob_node **root)
{
    gob_node **slot = sur_slot(n, root);
    *slot = r;
    if (r) r->link = n->link;
    // Must come before the hold is dropped, since n may not outlive that call.
    restore_working(n);
    gob_unref_tree(n, GOB_HOLD_RENDER, 0);
}

gob_node *sur_own_leaf(gob_node *n, gob_node **root)
{
    gob_node *m = gob_node_clone(n);
    if (!m) return nullptr;
    m->bounds = n->bounds;
    m->extent = n->extent;
    m->render_level = n->render_level;
    sur_replace(n, m, root);
    return m;
}

void sur_set_paint(gob_node *leaf, paint *p)
{
    paint_release((paint *)leaf->a);
    leaf->a = p;
    leaf->kind_flags &= ~GOB_OPAQUE;
    // Only flat opacity of exactly 1 counts: flat 0.5 leaves the flag clear.
    if (p->opacity_kind == GC_FLAT && p->opacity.v[0] == 1.0f) leaf->kind_flags |= GOB_OPAQUE;
}

bool sur_is_neighbourhood(const gob_node *n)
{
    return n->node_class == GOB_COLOUR_OP && n->operation >= GOB_OP_GRADIENT &&
           n->operation <= GOB_OP_MASKED_CONVOLUTION;
}

void sur_kernel_size(const gob_node *n, i32 *w, i32 *h)
{
    *w = *h = 1;
    if (n->operation == GOB_OP_GRADIENT) *w = *h = n->e.grad.k;
    else if (n->operation == GOB_OP_CONVOLUTION || n->operation == GOB_OP_MASKED_CONVOLUTION)
        *w = n->e.conv.w, *h = n->e.conv.h;
    // A stored size of 0 or less counts as 1, so callers get at least 1 x 1.
    if (*w < 1) *w = 1;
    if (*h < 1) *h = 1;
}

void sur_hold_tree(gob_node *root)
{
    // The hold is a bit, so setting it again on a shared node changes nothing.
    gob_walk(
        root, true, [](gob_node *n) { return n->holds |= GOB_HOLD_RENDER, true; },
        [](gob_node *) { return true; }, [](gob_node *) {});
}

int sur_grow(void **items, i32 *room, u32 size)
{
    i32 more = *room ? 2 * *room : 32;
    // Keeps the byte product within 32 bits: at 16 bytes an item, growth to 67108864 items is
    // refused, and the caller's array and room stay unchanged.
    if (more > 0x3FFFFFFF / (i32)size) return err_no_memory(), 0;
    void *p = lib_realloc(*items, (u32)more * size);
    if (!p) return err_no_memory(), 0;
    *items = p;
    *room = more;
    return 1;
}
