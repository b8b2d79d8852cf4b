// Callback lists: an array of pairs that grows by doubling and shrinks by moving the last pair
// into a removed one's place, so the order of the pairs is the order of additions only until the
// first removal.
#include "pfvra/si/cb_list.h"

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"

int cb_list_add(cb_list *l, cb_fn fn, void *object)
{
    if (l->count == l->capacity) {
        u32 cap = l->capacity ? 2 * l->capacity : 20;
        cb_pair *p = (cb_pair *)lib_realloc(l->pairs, cap * (u32)sizeof(cb_pair));
        if (!p)
            return err_no_memory(), 0;
        l->pairs = p;
        l->capacity = cap;
    }
    l->pairs[l->count++] = cb_pair{fn, object};
    return 1;
}

void cb_list_remove(cb_list *l, cb_fn fn, void *object)
{
    for (u32 i = 0; i < l->count; i++)
        if (l->pairs[i].fn == fn && l->pairs[i].object == object) {
            l->pairs[i] = l->pairs[--l->count];
            return;
        }
}

// A callback may remove its own pair while the list runs: the pair moved into its place is then
// called next instead of being skipped.
u32 cb_list_run(cb_list *l, int level)
{
    u32 n = l->count;
    if (l->running)
        return n;
    l->running = 1;
    for (u32 i = 0; i < l->count;) {
        cb_pair p = l->pairs[i];
        p.fn(p.object, level);
        if (i < l->count && l->pairs[i].fn == p.fn && l->pairs[i].object == p.object)
            i++;
    }
    l->running = 0;
    return n;
}

void cb_list_free(cb_list *l)
{
    lib_free(l->pairs);
    *l = cb_list{};
}
