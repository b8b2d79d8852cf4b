// Render lists and buckets: the page's nodes in painting order, distributed into one bucket per
// scanline by the scanline at which each node must start (its first scanline less its delay).
//
// Invariants:
// - The buckets exist from sur_bucket_list to sur_free_buckets; every page pass of the render
//   loop reads them in order through sur_next_bucket, and repeats reuse them.
// - A bucket's nodes are chained through their `chain` link in render order (bucket insertion
//   appends at a tail link), and every bucketed node carries the list's chain hold, which
//   sur_free_buckets drops.  Nodes that start below the page never activate; they are kept on a
//   side chain so that their hold is dropped too.
#pragma once
#include "pfvra/base/pf_types.h"

struct device_record;
struct gob_node;
struct lr_object;

#define ERR_SUR_PAGE_TOO_TALL 1301292   // a render list reaching further than the buckets can hold

// The hooks of the display-list back end, in slot order, which it installs once at start-up
// (lr_install_hooks).  The render list calls two of them (a list is finished, a node goes), the
// render loop the others, so the table lives here, below both.
// The hooks of the back end, in slot order (filled once at start-up).
struct render_hooks {
    int (*start_page)(device_record *dev, int converted, const char *page_label);
    int (*no_op)(void);
    int (*accept_render_list)(gob_node **head, device_record *dev);
    int (*prepare_object)(lr_object *o);
    int (*emit_scanline)(void);
    int (*end_page)(int *repeat);
    int (*object_released)(gob_node *n);
    void (*abort_cleanup)(void);
};
extern render_hooks lr_hooks;

// Bucketing
int sur_bucket_list(gob_node *list, i32 height);
int sur_buckets_create(i32 height, i32 first);
void sur_bucket_add(gob_node *n);
void sur_buckets_clear(void);
void sur_free_buckets(void);

// The render loop's view
int sur_prepare_images(f32 quality, i32 *pre_roll);
gob_node *sur_next_bucket(void);
i32 sur_clip_count(void);                 // clip definitions of the bucketed list
i32 sur_bucket_first(void);               // first scanline of the buckets (0 or negative)
i32 sur_bucket_count(void);
gob_node *sur_bucket_at(i32 index);       // first node of bucket index, for audits

// Building (the root is replaced by the head of the list; null after a failure)
void sur_init(void);
int sur_build_render_list(gob_node **root, device_record *dev);
void sur_set_card_revision(i32 (*fn)(void));   // the card's revision, 0 without a board
