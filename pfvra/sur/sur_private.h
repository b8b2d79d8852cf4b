// Private to the render-list builder: the passes over the tree and their shared helpers.
//
// Every pass walks the tree with gob_walk over the working operands and may replace the node it
// has just finished (in its `up`): the replacement is hung into the parent's slot first, then the
// replaced node drops its render hold.  A leaf whose data a pass changes (a trimmed or folded
// paint, a clip made from it) is copied first, so the caller's tree keeps its own leaves and can
// be rendered again on another page.
#pragma once
#include "pfvra/general/box.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/gob_private.h"
#include "pfvra/sur/sur.h"

struct paint;
struct device_record;

// walk_flags the builder uses (bit 3 is the walker's second-operand mark)
#define SUR_WALK_CUT_LEFT 1       // the shape sticks out past the left side of its given box
#define SUR_WALK_CUT_RIGHT 2
#define SUR_WALK_OPAQUE_BOX 4     // the leaf covers its box opaquely
#define SUR_WALK_COVERAGE 16      // only coverage and opacity matter
#define SUR_WALK_INVERTED 64      // a clip made from the second operand of out
#define SUR_WALK_CLIPPED 128
#define SUR_WALK_SECOND_VISIT 256
#define SUR_WALK_CLEAR_OUTSIDE 512
#define SUR_WALK_WAS_COVERAGE 1024

// Edge flags of a cut
#define SUR_EDGE_LEFT 1
#define SUR_EDGE_RIGHT 2
#define SUR_EDGE_BOTTOM 4
#define SUR_EDGE_TOP 8
#define SUR_EDGE_SOME 16
#define SUR_EDGE_ALL 31

// A clip set: the clips in force at a node, numbers ascending (counted, shared).
struct sur_clip_set {
    gob_attachment head;
    i32 count;
    i32 clip[1];   // count entries
};

// The slot of the parent (or the root) that holds n while n is being finished.
gob_node **sur_slot(gob_node *n, gob_node **root);
// Hangs r where n hangs and drops n's render hold (r keeps its own).
void sur_replace(gob_node *n, gob_node *r, gob_node **root);
// A copy of leaf n with the render hold, hung in n's place; null after an error.
gob_node *sur_own_leaf(gob_node *n, gob_node **root);
// A leaf's paint replaced by p (its reference taken over).
void sur_set_paint(gob_node *leaf, paint *p);

bool sur_is_neighbourhood(const gob_node *n);
void sur_kernel_size(const gob_node *n, i32 *w, i32 *h);

// The passes
int sur_colour_pass(gob_node **root);
int sur_bbox_pass(gob_node **root, const box *page);
int sur_clip_pass(gob_node **root, gob_node **clips, i32 *clip_count);
int sur_opt_pass(gob_node **root);
int sur_list_pass(gob_node **root, gob_node *clips, i32 clip_count, i32 width, i32 height);

// Doubles a pool array of *room items of size bytes (32 at first); 0 with 902025.
int sur_grow(void **items, i32 *room, u32 size);

// The frames of a walk that keeps its own stack.
template <class F>
struct sur_stack {
    F *items;
    i32 depth, room;
};

template <class F>
int sur_push(sur_stack<F> *s, const F &f)
{
    if (s->depth == s->room && !sur_grow((void **)&s->items, &s->room, sizeof(F))) return 0;
    s->items[s->depth++] = f;
    return 1;
}

// A frame of the passes that carry one flag down the tree (whether only coverage matters), and
// its push (0 with 902025).
struct sur_flag_frame {
    gob_node **slot;
    bool flag;
    i32 phase;
};
typedef sur_stack<sur_flag_frame> sur_flag_walk;

inline int sur_push_flag(sur_flag_walk *w, gob_node **slot, bool flag)
{
    return sur_push(w, sur_flag_frame{slot, flag, 0});
}

// Holds every node of the tree with the render hold.
void sur_hold_tree(gob_node *root);

// A colour-matrix result wrapped into 0..1 as the back end wraps its samples (sur_colour.cpp).
f64 sur_wrap01(f64 v);
