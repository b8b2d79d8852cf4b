// Clip regions: a drawing call's clip object becomes a graphic object in `clpx` (used once) or in
// an element of `clp` (a complex clip GDI names by a unique number, written once per sheet and
// referred to by number afterwards); the writers end their page statements inside it.
#include <cstddef>
#include <cstring>

#include "plenfol/pdrv.h"

// Returns 1 if the clip has been numbered before and 0 if it is new; either way clip_number is
// set. The list is kept in rising order of uniq with clip_last at its tail.
int pdrv_clip_cache_lookup(pdrv_job *j, ULONG uniq)
{
    pdrv_clip_entry *last = j->clip_last;
    if (last && uniq == last->uniq) {
        j->clip_number = last->number;
        return 1;
    }
    pdrv_clip_entry **at = &j->clip_cache;
    // A number above the tail's goes straight to the end without a walk: after 5 and 9, 12 is
    // appended, while 7 is searched for and put between them.
    if (!last || uniq > last->uniq) {
        at = last ? &last->next : &j->clip_cache;
    } else {
        while (*at && (*at)->uniq < uniq)
            at = &(*at)->next;
        if (*at && (*at)->uniq == uniq) {
            j->clip_number = (*at)->number;
            return 1;
        }
    }
    // The number is taken before the allocation, so when memory runs out the clip can still be
    // written and is just not remembered.
    j->clip_number = j->clip_next++;
    auto *e = (pdrv_clip_entry *)pdrv_heap_alloc(j->heap, sizeof(pdrv_clip_entry));
    if (!e)
        return 0;
    e->uniq = uniq;
    e->number = j->clip_number;
    e->next = *at;
    *at = e;
    if (!e->next)
        j->clip_last = e;
    return 0;
}

// Frees the entries and starts numbering from 0 again. All state bits go too, including
// PDRV_CLIP_SOURCE, which pdrv_emit_clip leaves alone.
void pdrv_clip_cache_clear(pdrv_job *j)
{
    for (pdrv_clip_entry *e = j->clip_cache; e;) {
        pdrv_clip_entry *next = e->next;
        pdrv_heap_free(j->heap, e);
        e = next;
    }
    j->clip_cache = j->clip_last = nullptr;
    j->clip_state = 0;
    j->clip_next = 0;
    j->clip_number = 0;
}

long pdrv_emit_clip_ending(pdrv_job *j)
{
    if (!(j->clip_state & PDRV_CLIP_ACTIVE))
        return pdrv_emits(j, ";\n");
    if (j->clip_state & PDRV_CLIP_CACHED)
        return pdrv_emitf(j, " in clp[%d];\n", j->clip_number);
    return pdrv_emits(j, " in clpx;\n");
}

// Adds the region's rectangles to the path in batches. The buffer holds (340 - 4) / 16 = 21
// rectangles, and a larger count is taken as none. The loop follows `more`, not the count, because
// a batch may be empty.
int pdrv_emit_clip_rects(pdrv_job *j, CLIPOBJ *clip, int all)
{
    union {
        ENUMRECTS e;
        uint8_t bytes[340];
    } buf;
    CLIPOBJ_cEnumStart(clip, all, CT_RECTANGLES, CD_ANY, 0);
    BOOL more;
    do {
        more = CLIPOBJ_bEnum(clip, sizeof buf, (ULONG *)(void *)&buf);
        const RECTL *rects = (const RECTL *)(const void *)(buf.bytes + offsetof(ENUMRECTS, arcl));
        ULONG n = buf.e.c <= (sizeof buf - offsetof(ENUMRECTS, arcl)) / sizeof(RECTL) ? buf.e.c : 0;
        for (ULONG i = 0; i < n; i++) {
            const RECTL &r = rects[i];
            // Page y runs upwards: with a height of 1000, a rectangle from 100 to 300 starts at
            // 700.
            if (pdrv_emitf(j, "rect(%d,%d,%d,%d);\n", r.left, j->lay.px_h - r.bottom, r.right - r.left,
                           r.bottom - r.top) < 0)
                return 0;
        }
    } while (more);
    return 1;
}

// Returns 1 once a clip is in force. A 0 means that none is needed or that writing failed;
// PDRV_CLIP_ACTIVE is then clear and pdrv_emit_clip_ending closes statements without a clip.
int pdrv_emit_clip(pdrv_job *j, CLIPOBJ *clip, const RECTL *bounds)
{
    j->clip_state &= ~(PDRV_CLIP_ACTIVE | PDRV_CLIP_CACHED | PDRV_CLIP_RECT | PDRV_CLIP_TOP | PDRV_CLIP_BOTTOM);
    if (!clip || clip->iDComplexity == DC_TRIVIAL)
        return 0;
    if (clip->iDComplexity != DC_RECT && clip->iUniq) {
        j->clip_state |= PDRV_CLIP_CACHED;
        if (pdrv_clip_cache_lookup(j, clip->iUniq)) {
            j->clip_state |= PDRV_CLIP_ACTIVE;
            return 1;
        }
    }
    if (!j->attrs.colour_known && !pdrv_set_colour(j, 255, 255, 255))
        return 0;
    if (clip->iDComplexity == DC_RECT) {
        const RECTL &r = clip->rclBounds;
        if (!pdrv_set_draw_style(j, 2))
            return 0;
        // Drawing that lies wholly inside the rectangle needs no clip.
        if (bounds && bounds->left >= r.left && bounds->top >= r.top && bounds->right <= r.right &&
            bounds->bottom <= r.bottom)
            return 0;
        if (bounds && bounds->top == r.top)
            j->clip_state |= PDRV_CLIP_TOP;
        if (bounds && bounds->bottom == r.bottom)
            j->clip_state |= PDRV_CLIP_BOTTOM;
        j->clip_state |= PDRV_CLIP_RECT;
        j->clip_rect = r;
        if (!pdrv_emit_rect(j, r.left, j->lay.px_h - r.bottom, r.right - r.left, r.bottom - r.top))
            return 0;
    } else if (clip->iMode != TC_PATHOBJ && (j->clip_state & PDRV_CLIP_SOURCE)) {
        if (!pdrv_set_draw_style(j, 2) || !pdrv_emit_clip_rects(j, clip, clip->iUniq != 0))
            return 0;
    } else {
        if (!pdrv_set_draw_style(j, 1))
            return 0;
        // GDI hands over a new path that the driver must delete, so it is released before the
        // result of writing it is looked at.
        PATHOBJ *outline = CLIPOBJ_ppoGetPath(clip);
        if (!outline)
            return 0;
        int ok = pdrv_emit_path(j, outline, 1, 0);
        EngDeletePath(outline);
        if (!ok)
            return 0;
    }
    long r;
    if (j->clip_state & PDRV_CLIP_CACHED) {
        j->clip_state &= ~PDRV_CLIP_RECT;
        r = pdrv_emitf(j, "clp[%d]=d(p());\n", j->clip_number);
    } else {
        r = pdrv_emits(j, "clpx=d(p());\n");
    }
    if (r < 0)
        return 0;
    j->clip_state |= PDRV_CLIP_ACTIVE;
    return 1;
}
