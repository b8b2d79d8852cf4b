// Small shared list and array helpers.
//
// garray: a growable array whose growth rule is the caller's (the path builder doubles, the
// parameter set grows by half).  The element size is passed to every call, the array does not
// keep it.  The buffer is a pool block owned by the array; sizes are in elements.
#pragma once
#include "pfvra/base/pf_types.h"

struct garray {
    i32 len;        // elements in use
    i32 capacity;   // elements allocated
    void *buf;      // pool block of capacity * element size bytes (never null once made)
};

// Each answers success (1 or the new buffer); on failure it raises 902025 (also for sizes that
// do not fit in 32 bits) and leaves the array as it was.
int garray_init(garray *a, u32 elem_size, i32 capacity);
void *garray_resize(garray *a, u32 elem_size, i32 capacity);            // contents kept
void *garray_reset(garray *a, u32 elem_size, i32 len, i32 capacity);    // contents dropped
void garray_free(garray *a);

// Nodes of the library's doubly linked lists carry `prev` and `next`; a node is made fresh with
// both null before it is linked.
struct lst_node {
    lst_node *prev;
    lst_node *next;
};

template <class T>
inline T *lst_innode(T *node)
{
    node->prev = nullptr;
    node->next = nullptr;
    return node;
}
