#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/lists/lst.h"

// Bytes of capacity elements, at least 1 so that a made array always has a block; 0 when the
// size is negative or does not fit in 32 bits.
static u32 bytes_of(u32 elem_size, i32 capacity)
{
    if (capacity < 0)
        return 0;
    u64 n = (u64)elem_size * (u32)capacity;
    if (n > 0xFFFFFFFFu)
        return 0;
    return n ? (u32)n : 1;
}

int garray_init(garray *a, u32 elem_size, i32 capacity)
{
    u32 n = bytes_of(elem_size, capacity);
    void *b = n ? lib_alloc(n) : nullptr;
    if (!b)
        return err_no_memory(), 0;
    a->len = 0;
    a->capacity = capacity;
    a->buf = b;
    return 1;
}

void *garray_resize(garray *a, u32 elem_size, i32 capacity)
{
    u32 n = bytes_of(elem_size, capacity);
    void *b = n ? lib_realloc(a->buf, n) : nullptr;
    if (!b)
        return err_no_memory(), nullptr;
    a->buf = b;
    a->capacity = capacity;
    return b;
}

void *garray_reset(garray *a, u32 elem_size, i32 len, i32 capacity)
{
    u32 n = bytes_of(elem_size, capacity);
    void *b = n && len >= 0 && len <= capacity ? lib_alloc(n) : nullptr;
    if (!b)
        return err_no_memory(), nullptr;
    lib_free(a->buf);
    a->buf = b;
    a->len = len;
    a->capacity = capacity;
    return b;
}

void garray_free(garray *a)
{
    lib_free(a->buf);
    a->buf = nullptr;
    a->len = a->capacity = 0;
}
