// Buckets of a render list (see sur.h).
//
// Clip uses copy the extent of their clip definition and clip ends that of the clip use they
// close, so a clip is active on exactly the scanlines its mask covers.  The clip definitions are
// found by number in one pass before bucketing.
#include <algorithm>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob.h"
#include "pfvra/rot/rot.h"
#include "pfvra/sur/sur.h"

struct bucket {
    gob_node *head;
    gob_node **tail;
};

static struct {
    bucket *buckets;
    i32 count;       // scanlines from first to the page's last
    i32 first;       // first scanline (0 or negative)
    i32 cursor;      // next bucket to activate
    i32 seq;         // last sequence number given
    i32 clips;       // clip definitions (highest number + 1)
    gob_node *below; // nodes that start at or below the page's end: never activated
} sb;

static i32 start_of(const gob_node *n)
{
    return n->extent.first - n->render_level;
}

int sur_buckets_create(i32 height, i32 first)
{
    i64 count = (i64)height - first;
    if (height < 0 || count > 0x3FFFFFFF / (i64)sizeof(bucket))
        return err_fail(ERR_SUR_PAGE_TOO_TALL);
    sb.buckets = (bucket *)lib_calloc_or_fail((u32)(count ? count : 1), sizeof(bucket));
    if (!sb.buckets) return 0;
    sb.count = (i32)count;
    sb.first = first;
    sb.cursor = 0;
    sb.seq = 0;
    sb.below = nullptr;
    for (i32 i = 0; i < sb.count; i++) sb.buckets[i].tail = &sb.buckets[i].head;
    return 1;
}

void sur_bucket_add(gob_node *n)
{
    n->extent.seq = ++sb.seq;
    i64 index = (i64)start_of(n) - sb.first;
    if (index >= sb.count) {
        n->chain = sb.below;
        sb.below = n;
        return;
    }
    bucket *b = &sb.buckets[index];
    n->chain = nullptr;
    *b->tail = n;
    b->tail = &n->chain;
}

void sur_buckets_clear(void)
{
    lib_free(sb.buckets);
    sb.buckets = nullptr;
    sb.count = 0;
    sb.first = 0;
    sb.cursor = 0;
    sb.clips = 0;
    sb.below = nullptr;
}

// Clip uses take their definition's extent, clip ends the extent of the use they close.
static void copy_extent(gob_node *to, const gob_node *from)
{
    i32 seq = to->extent.seq;
    to->extent = from->extent;
    to->extent.seq = seq;
}

static int copy_clip_extents(gob_node *list)
{
    i32 clips = 0, uses = 0;
    for (gob_node *n = list; n; n = n->chain) {
        if (n->node_class == GOB_LEAF && n->operation == GOB_OP_CLIP_DEFINE) {
            if (n->control_value < 0 || n->control_value > 0xFFFF)
                return err_fail(ERR_SUR_PAGE_TOO_TALL);
            clips = std::max(clips, n->control_value + 1);
        }
        if (n->node_class == GOB_CONTROL && n->operation == GOB_OP_CLIP_USE) uses++;
    }
    sb.clips = clips;
    if (!uses) return 1;
    gob_node **defs = (gob_node **)lib_calloc_or_fail((u32)(clips + uses), sizeof(gob_node *));
    if (!defs) return 0;
    gob_node **stack = defs + clips;
    i32 top = 0;
    for (gob_node *n = list; n; n = n->chain) {
        if (n->node_class == GOB_LEAF && n->operation == GOB_OP_CLIP_DEFINE) defs[n->control_value] = n;
        if (n->node_class != GOB_CONTROL) continue;
        if (n->operation == GOB_OP_CLIP_USE) {
            i32 k = n->control_value;
            if (k >= 0 && k < clips && defs[k]) copy_extent(n, defs[k]);
            stack[top++] = n;
        } else if (n->operation == GOB_OP_CLIP_END && top > 0) {
            copy_extent(n, stack[--top]);
        }
    }
    lib_free(defs);
    return 1;
}

int sur_bucket_list(gob_node *list, i32 height)
{
    sur_buckets_clear();
    if (!copy_clip_extents(list)) return 0;
    i64 first = 0;
    for (gob_node *n = list; n; n = n->chain)
        if (start_of(n) < first) first = start_of(n);
    if (first < -0x3FFFFFFF) return err_fail(ERR_SUR_PAGE_TOO_TALL);
    if (!sur_buckets_create(height, (i32)first)) return 0;
    for (gob_node *n = list, *next; n; n = next) {
        next = n->chain;
        sur_bucket_add(n);
    }
    return 1;
}

void sur_free_buckets(void)
{
    for (i32 i = 0; i < sb.count; i++) {
        gob_unref_tree(sb.buckets[i].head, GOB_HOLD_CHAIN, 1);
        sb.buckets[i].head = nullptr;
        sb.buckets[i].tail = &sb.buckets[i].head;
    }
    gob_unref_tree(sb.below, GOB_HOLD_CHAIN, 1);
    sur_buckets_clear();
}

// Before each page pass: the image leaves, in render order, are planned for their extents and fed
// to the band overlap list, which shares the row budget among the images alive on the same
// scanlines; then the buckets are rewound.  An image that cannot be planned is left to fail (or
// not) when it activates.
int sur_prepare_images(f32 quality, i32 *pre_roll)
{
    rot_overlap_begin();
    for (i32 i = 0; i < sb.count; i++)
        for (gob_node *n = sb.buckets[i].head; n; n = n->chain) {
            if (n->node_class != GOB_LEAF || n->type != GOB_LEAF_IMAGE || !n->a) continue;
            rot_context *c = (rot_context *)n->a;
            const i32 rect[4] = {n->extent.left, n->extent.first, n->extent.width, n->extent.end - n->extent.first};
            int pending = err_code() != 0;
            if (!rot_plan(c, rect, quality)) {
                if (!pending) err_clear();
                continue;
            }
            if (!rot_overlap_add(c)) {
                rot_overlap_flush();
                return 0;
            }
        }
    if (!rot_overlap_flush()) return 0;
    sb.cursor = 0;
    *pre_roll = -sb.first;
    return 1;
}

gob_node *sur_next_bucket(void)
{
    if (sb.cursor >= sb.count) return nullptr;
    return sb.buckets[sb.cursor++].head;
}

i32 sur_clip_count(void) { return sb.clips; }
i32 sur_bucket_first(void) { return sb.first; }
i32 sur_bucket_count(void) { return sb.count; }

gob_node *sur_bucket_at(i32 index)
{
    return index >= 0 && index < sb.count ? sb.buckets[index].head : nullptr;
}
