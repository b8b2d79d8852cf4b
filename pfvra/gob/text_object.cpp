// Text objects: counting, copying, joining, slicing and sorting glyph lists.
#include "pfvra/gob/text_object.h"

#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

static text_glyph_hooks glyph_hooks;

void text_set_glyph_hooks(const text_glyph_hooks *hooks)
{
    glyph_hooks = hooks ? *hooks : text_glyph_hooks{};
}

const text_glyph_hooks *text_get_glyph_hooks(void) { return &glyph_hooks; }

void text_glyph_release(fh_char *g)
{
    if (g && glyph_hooks.release) glyph_hooks.release(g);
}

static void glyph_retain(fh_char *g)
{
    if (g && glyph_hooks.retain) glyph_hooks.retain(g);
}

static void glyph_release(fh_char *g) { text_glyph_release(g); }

i32 text_glyph_fill_rule(fh_char *g)
{
    return g && glyph_hooks.fill_rule ? glyph_hooks.fill_rule(g) : 1;
}

// The record and its entries are one block, so a text is freed with one call.
text_object *text_new(i32 count)
{
    if (count < 0) count = 0;
    u64 bytes = sizeof(text_object) + (u64)count * sizeof(text_entry);
    if (bytes > 0x7fffffffu) return (text_object *)(err_no_memory(), nullptr);
    text_object *t = (text_object *)lib_calloc_or_fail(1, (u32)bytes);
    if (!t) return nullptr;
    t->refcount = 1;
    t->count = count;
    t->entries = (text_entry *)(t + 1);
    return t;
}

void text_retain(text_object *t)
{
    if (t) t->refcount++;
}

void text_release(text_object *t)
{
    if (!t || --t->refcount > 0) return;
    for (i32 i = 0; i < t->count; i++) glyph_release(t->entries[i].glyph);
    lib_free(t);
}

void text_set_entry(text_object *t, i32 i, fh_char *glyph, f32 x, f32 y, const f32 box[4])
{
    text_entry *e = &t->entries[i];
    glyph_release(e->glyph);
    *e = text_entry{glyph, x, y, box[0], box[1], box[2], box[3]};
}

// Copies n entries, adding one reference to each glyph.
static void copy_entries(text_entry *to, const text_entry *from, i32 n)
{
    memcpy(to, from, (size_t)n * sizeof(text_entry));
    for (i32 i = 0; i < n; i++) glyph_retain(to[i].glyph);
}

text_object *text_concat(const text_object *t, const text_object *u)
{
    text_object *r = text_new(t->count + u->count);
    if (!r) return nullptr;
    copy_entries(r->entries, t->entries, t->count);
    copy_entries(r->entries + t->count, u->entries, u->count);
    return r;
}

text_object *text_copy(const text_object *t)
{
    text_object *r = text_new(t->count);
    if (!r) return nullptr;
    copy_entries(r->entries, t->entries, t->count);
    r->sorted = t->sorted;
    return r;
}

text_object *text_sub(const text_object *t, i32 first, i32 n)
{
    if (first < 0) first = 0;
    if (first > t->count) first = t->count;
    if (n < 0) n = 0;
    if (n > t->count - first) n = t->count - first;
    text_object *r = text_new(n);
    if (!r) return nullptr;
    copy_entries(r->entries, t->entries + first, n);
    return r;
}

// Quicksort on the middle element, by the top edge of the boxes.  The smaller side is sorted by
// recursion and the larger one by the loop, so the depth stays below log2(count).
static void sort_range(text_entry *e, i32 lo, i32 hi)
{
    while (lo < hi) {
        f32 pivot = e[lo + (hi - lo) / 2].y0;
        i32 i = lo, j = hi;
        while (i <= j) {
            while (e[i].y0 < pivot) i++;
            while (e[j].y0 > pivot) j--;
            if (i <= j) {
                text_entry tmp = e[i];
                e[i++] = e[j];
                e[j--] = tmp;
            }
        }
        if (j - lo < hi - i) {
            sort_range(e, lo, j);
            lo = i;
        } else {
            sort_range(e, i, hi);
            hi = j;
        }
    }
}

void text_sort(text_object *t)
{
    sort_range(t->entries, 0, t->count - 1);
    t->sorted = 1;
}
