// Shared helpers of the object-tree files: node allocation, the iterative walker and the data of
// colour-operation nodes.
#pragma once
#include "pfvra/gob/gob.h"

gob_node *gob_node_alloc(u32 node_class, i32 operation, u32 type, int hold);
u32 gob_kernel_bytes(const gob_node *n);   // bytes of a filter node's kernel table
void gob_detach(gob_node *child);           // gob_unref_tree(child, GOB_HOLD_PARENT, 1), null ok
struct csc_bound;
const csc_bound *gob_space_bounds(i32 space);   // null for spaces without table bounds
// Converter into (1) or out of (0) the render space; null after an error (1301247 for a space
// number the colour layer cannot resolve).
csc_converter *gob_space_converter(i32 space, int into_render);
// A failing call frees an input that nobody holds; a held input stays with its holder.
inline void gob_drop_unheld(gob_node *n)
{
    if (n && n->holds == 0) gob_unref_tree(n, GOB_HOLD_PARENT, 1);
}

// The children a walk follows: as built (a, b) or working (b of a colour operation, c and d of a
// composite).
inline gob_node *gob_first_child(const gob_node *n, bool working)
{
    if (n->node_class == GOB_COLOUR_OP) return (gob_node *)(working ? n->b : n->a);
    if (n->node_class == GOB_COMPOSITE) return (gob_node *)(working ? n->c.p : n->a);
    return nullptr;
}

inline gob_node *gob_second_child(const gob_node *n, bool working)
{
    if (n->node_class == GOB_COMPOSITE) return (gob_node *)(working ? n->d.p : n->b);
    return nullptr;
}

// The iterative walk.  down(n) -> descend into n's children?  mid(n) -> after a composite's first
// operand: walk the second?  up(n): n and everything below it is done (up may free n).  The root's
// link is restored before its up.
template <class Down, class Mid, class Up>
void gob_walk(gob_node *root, bool working, Down down, Mid mid, Up up)
{
    gob_node *saved = root->link;
    gob_node *n = root;
    for (;;) {
        gob_node *child = down(n) ? gob_first_child(n, working) : nullptr;
        if (child) {
            if (n->node_class == GOB_COMPOSITE) n->walk_flags |= GOB_WALK_SECOND;
            child->link = n;
            n = child;
            continue;
        }
        for (;;) {  // n is finished: climb until a second operand is due
            if (n == root) {
                root->link = saved;
                up(n);
                return;
            }
            gob_node *p = n->link;
            up(n);
            if (p->node_class == GOB_COMPOSITE && (p->walk_flags & GOB_WALK_SECOND)) {
                p->walk_flags &= ~GOB_WALK_SECOND;
                child = mid(p) ? gob_second_child(p, working) : nullptr;
                if (child) {
                    child->link = p;
                    n = child;
                    break;
                }
            }
            n = p;
        }
    }
}
