// The render list of a page: four passes rewrite the tree (colour folding, boxes, clips, operand
// order), the list pass flattens it, the back end sees the finished list, and bucketing
// distributes it by scanline.
//
// Holds: every tree node carries the render hold from the colour pass on; the list pass gives
// the nodes it emits the chain hold; once the list exists the render hold is dropped on the
// whole tree, so the tree's nodes that the list does not use go (or return to their holders with
// their fields as built).  On failure everything the build took is dropped again.
#include "pfvra/general/err.h"
#include "pfvra/gob/gob.h"
#include "pfvra/pri/pri.h"
#include "pfvra/ssc/ssc.h"
#include "pfvra/sur/sur_private.h"

render_hooks lr_hooks;

static void free_scan_cache(void *cache)
{
    ssc_free_path((ssc_sorted_entry *)cache);
}

static void node_released(gob_node *n)
{
    if (lr_hooks.object_released) lr_hooks.object_released(n);
}

void sur_init(void)
{
    static const gob_render_hooks hooks = {node_released, free_scan_cache};
    gob_set_render_hooks(&hooks);
}

int sur_build_render_list(gob_node **root, device_record *dev)
{
    sur_init();
    box page = {0, 0, (f32)dev->width, (f32)dev->height};
    gob_node *clips = nullptr;
    i32 clip_count = 0;
    int ok = sur_colour_pass(root) && sur_bbox_pass(root, &page) &&
             sur_clip_pass(root, &clips, &clip_count) && sur_opt_pass(root);
    gob_node *tree = *root;
    if (ok) ok = sur_list_pass(root, clips, clip_count, dev->width, dev->height);
    if (!ok) {
        gob_unref_tree(tree, GOB_HOLD_RENDER, 1);
        gob_unref_tree(clips, GOB_HOLD_CHAIN, 1);
        *root = nullptr;
        return 0;
    }
    gob_unref_tree(tree, GOB_HOLD_RENDER, 1);
    if ((lr_hooks.accept_render_list && !lr_hooks.accept_render_list(root, dev)) ||
        !sur_bucket_list(*root, dev->height)) {
        gob_unref_tree(*root, GOB_HOLD_CHAIN, 1);
        sur_buckets_clear();
        *root = nullptr;
        return 0;
    }
    return 1;
}
