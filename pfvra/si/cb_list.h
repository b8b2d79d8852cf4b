// Lists of (callback, object) pairs that the card layer asks to give memory back: the page
// budget's reclaim list, card memory's reclaim list and the host pool's notification list.
#pragma once
#include "pfvra/base/pf_types.h"

typedef void (*cb_fn)(void *object, int level);

struct cb_pair {
    cb_fn fn;
    void *object;
};

struct cb_list {
    cb_pair *pairs;     // library pool; null until the first addition
    u32 count, capacity;
    int running;        // a run is under way: a nested run calls nothing
};

// Appends a pair (room for 20 at first, doubling when full); 0 after 902025.
int cb_list_add(cb_list *l, cb_fn fn, void *object);
// Removes the pair, moving the last one into its place; a pair not in the list: nothing.
void cb_list_remove(cb_list *l, cb_fn fn, void *object);
// Calls fn(object, level) for each pair in order and answers the number of pairs; a run started
// while another is under way answers the count without calling anything.
u32 cb_list_run(cb_list *l, int level);
// Frees the storage; the list is empty afterwards.
void cb_list_free(cb_list *l);
