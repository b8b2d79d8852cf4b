// Transformed images: the band overlap list, which shares the memory budget for source rows among
// the images whose scanline ranges overlap.
//
// Before each page pass the render list's image leaves are planned (their preferred and minimum
// budgets for the pass's rectangle) and added in render order.  The list, kept in ascending order
// of last scanline, holds the images alive together with the one just added and four running
// figures over them: need (preferred budgets and row buffers, plus the largest strip once, since
// one strip is decoded at a time), spare (preferred less minimum), minimum, and the largest strip.
// Each image keeps the largest need, spare and minimum seen while it was in the list; when the
// sweep passes its last scanline it is settled: every image first gets its minimum, and what the
// renderer may plan with beyond everyone's minimum is split in proportion to the images' spare.
#include <cmath>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/rot/rot_private.h"

namespace {

struct overlap_entry {
    overlap_entry *next, *prev;
    i32 first, last;
    i64 row_bytes, strip_bytes;
    rot_context *c;
};

struct overlap_list {
    overlap_entry *head, *tail;
    i64 need, spare, minimum, largest_strip;
    i64 plan;   // what the renderer may plan with this pass (-1: not yet asked)
};

overlap_list ov = {nullptr, nullptr, 0, 0, 0, 0, -1};

i64 preferred_of(const overlap_entry *e) { return e->c->preferred_budget; }
i64 min_of(const overlap_entry *e) { return e->c->min_budget; }

}  // namespace

void rot_overlap_begin(void)
{
    for (overlap_entry *e = ov.head, *n; e; e = n) {
        n = e->next;
        lib_free(e);
    }
    ov = overlap_list{nullptr, nullptr, 0, 0, 0, 0, -1};
}

// The image's share (it leaves the list now): its minimum plus its part of what is left when
// every image alive with it has its minimum; where even the minimums do not fit, a part of the
// budget in proportion to its minimum.
int rot_set(rot_context *c)
{
    c->granted_min = -1;
    if (c->overlap_spare > 0) {
        if (ov.plan < 0) ov.plan = rot_plan_amount();
        i64 avail = ov.plan + c->overlap_spare - c->overlap_need;
        if (c->overlap_min > avail) {
            if (avail <= 0) avail = ov.plan / 2;
            c->budget = (i64)std::trunc((f64)c->min_budget / (f64)c->overlap_min * (f64)avail);
            i64 per_row = c->band_rows > 0 ? c->band_pixels / c->band_rows : 0;
            c->min_budget = c->whole ? (i64)c->whole_pixels * 4 : per_row * 4;
            c->granted_min = c->min_budget;
        } else {
            i64 spare = c->preferred_budget - c->min_budget;
            if (avail > 0 && spare > 0) {
                c->budget = (i64)std::trunc((f64)avail / (f64)c->overlap_spare * (f64)spare) + c->min_budget;
                rot_try_whole(c);
            } else {
                c->budget = c->min_budget;
            }
        }
    }
    c->granted = c->budget;
    return 1;
}

int rot_overlap_release(i32 first, int all)
{
    while (ov.head && (all || ov.head->last < first)) {
        overlap_entry *e = ov.head;
        ov.head = e->next;
        if (ov.head) ov.head->prev = nullptr;
        else ov.tail = nullptr;
        ov.need -= preferred_of(e) + e->row_bytes;
        ov.spare -= preferred_of(e) - min_of(e);
        ov.minimum -= min_of(e);
        if (e->strip_bytes == ov.largest_strip) {
            ov.need -= e->strip_bytes;
            ov.largest_strip = 0;
        }
        int ok = rot_set(e->c);
        lib_free(e);
        if (!ok) return 0;
    }
    return 1;
}

int rot_overlap_add(rot_context *c)
{
    if (c->row_bytes <= 0) return 1;   // not planned: nothing to draw, or already drawing
    i32 first = c->plan_rect[1], last = c->plan_rect[1] + c->plan_rect[3] - 1;
    if (!rot_overlap_release(first, 0)) return 0;
    overlap_entry *e = (overlap_entry *)lib_alloc_or_fail(sizeof *e);
    if (!e) return 0;
    *e = overlap_entry{nullptr, nullptr, first, last, c->row_bytes, c->strip_bytes, c};
    overlap_entry *at = ov.head;
    while (at && at->last < last) at = at->next;
    e->next = at;
    e->prev = at ? at->prev : ov.tail;
    (e->prev ? e->prev->next : ov.head) = e;
    (at ? at->prev : ov.tail) = e;
    ov.need += preferred_of(e) + e->row_bytes;
    ov.spare += preferred_of(e) - min_of(e);
    ov.minimum += min_of(e);
    if (ov.largest_strip == 0) {
        // Recounted over the list (the largest left it), the new entry included.
        for (overlap_entry *k = ov.head; k; k = k->next)
            if (k->strip_bytes > ov.largest_strip) ov.largest_strip = k->strip_bytes;
        ov.need += ov.largest_strip;
    } else if (e->strip_bytes > ov.largest_strip) {
        ov.need += e->strip_bytes - ov.largest_strip;
        ov.largest_strip = e->strip_bytes;
    }
    for (overlap_entry *k = ov.head; k; k = k->next) {
        rot_context *x = k->c;
        if (x->overlap_need < ov.need) x->overlap_need = ov.need;
        if (x->overlap_spare < ov.spare) x->overlap_spare = ov.spare;
        if (x->overlap_min < ov.minimum) x->overlap_min = ov.minimum;
    }
    return 1;
}

int rot_overlap_flush(void)
{
    int ok = rot_overlap_release(0, 1);
    rot_overlap_begin();
    return ok;
}

void rot_shares(const rot_context *c, i64 out[6])
{
    out[0] = c->overlap_need, out[1] = c->overlap_spare, out[2] = c->overlap_min;
    out[3] = c->preferred_budget, out[4] = c->min_budget, out[5] = c->granted;
}
