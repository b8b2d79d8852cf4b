// Counting of font handles and made fonts.
#include "pfvra/fh/fh.h"

#include "pfvra/general/err.h"
#include "pfvra/sqm/pool.h"

void fh_typeface_list_retain(typeface_list *list)
{
    if (list)
        list->refcount++;
}

static void typeface_release(typeface *face)
{
    if (face && --face->refcount <= 0)
        lib_free(face);
}

// Iterative, so a long fallback chain cannot exhaust the stack.
void fh_typeface_list_release(typeface_list *list)
{
    while (list && --list->refcount <= 0) {
        typeface_list *next = list->next;
        typeface_release(list->face);
        lib_free(list);
        list = next;
    }
}

int fh_make_font(i32 fill_rule, typeface_list *next, typeface_list **out)
{
    *out = next;
    typeface *face = (typeface *)lib_alloc_or_fail(sizeof *face);
    typeface_list *node = face ? (typeface_list *)lib_alloc_or_fail(sizeof *node) : nullptr;
    if (!node) {
        lib_free(face);
        return 0;
    }
    *face = {1, 1, fill_rule, 0, nullptr};
    fh_typeface_list_retain(next);
    *node = {1, next, face};
    *out = node;
    return 1;
}

// The first node with a typeface answers; made fonts carry no default states.
int fh_font_default_gcs(typeface_list *list, i32 *count, const fh_default_gc *const **records)
{
    while (list && !list->face)
        list = list->next;
    *count = 0;
    *records = nullptr;
    if (!list || list->face->default_gc_count <= 0 || !list->face->default_gcs)
        return 0;
    *count = list->face->default_gc_count;
    *records = list->face->default_gcs;
    return 1;
}
