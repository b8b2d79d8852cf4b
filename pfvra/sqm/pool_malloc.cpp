// Malloc pools: each block comes straight from the C library, so AddressSanitizer sees every
// block's bounds and LeakSanitizer every block that is never freed.  Destroying such a pool frees
// only its record: blocks still held show up as leaks, which is the point of the mode.
// `total` counts the usable bytes of the live blocks.
#include "pfvra/sqm/pool_int.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

static void count(pool *p, void *block, bool add)
{
    u32 n = (u32)malloc_usable_size((void *)block);
    std::atomic_ref<u32> t(p->total);
    if (add)
        t.fetch_add(n, std::memory_order_relaxed);
    else
        t.fetch_sub(n, std::memory_order_relaxed);
    pool_note_peak(p);
}

pool *pool_create_malloc(const char *name)
{
    void *m = malloc(sizeof(pool));
    if (!m)
        return nullptr;
    pool *p = new (m) pool{};
    strncpy(p->name, name ? name : "", sizeof p->name - 1);
    p->malloc_mode = 1;
    return p;
}

void *pool_malloc_alloc(pool *p, u32 size)
{
    if (!pool_room_for(p, size))
        return nullptr;
    void *r = malloc(size ? size : 1);
    if (r)
        count(p, r, true);
    return r;
}

void *pool_malloc_realloc(pool *p, void *block, u32 size)
{
    u32 old = (u32)malloc_usable_size(block);
    if (size > old && !pool_room_for(p, size - old))
        return nullptr;
    void *r = realloc(block, size);
    if (r) {
        std::atomic_ref<u32>(p->total).fetch_sub(old, std::memory_order_relaxed);
        count(p, r, true);
    }
    return r;
}

void *pool_malloc_aligned(pool *p, u32 size, u32 align)
{
    void *r = nullptr;
    if (!pool_room_for(p, size) || posix_memalign(&r, align, size ? size : 1) != 0)
        return nullptr;
    count(p, r, true);
    return r;
}

void pool_malloc_free(pool *p, void *block)
{
    count(p, block, false);
    free(block);
}

u32 pool_malloc_size(const void *block) { return (u32)malloc_usable_size((void *)block); }
