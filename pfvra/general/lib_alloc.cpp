// Short forms of the pool calls on the library's one pool.
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"

#include <cstring>

// Forwards requests to the pool in rip and answers null while none exists, so a missing pool and a
// refused block look alike to callers.
void *lib_alloc(u32 size) { return rip.pool ? pool_alloc(rip.pool, size) : nullptr; }
void *lib_calloc(u32 count, u32 size) { return rip.pool ? pool_calloc(rip.pool, count, size) : nullptr; }
void *lib_realloc(void *block, u32 size) { return rip.pool ? pool_realloc(rip.pool, block, size) : nullptr; }
void *lib_alloc_aligned(u32 size, u32 align)
{
    return rip.pool ? pool_alloc_aligned(rip.pool, size, align) : nullptr;
}
void lib_free(void *block)
{
    // After msqm_exit has cleared rip.pool, a late release does nothing.
    if (rip.pool && block)
        pool_free(rip.pool, block);
}

char *lib_strdup(const char *s)
{
    size_t n = strlen(s) + 1;
    // Without this test a size of 2^32 + 5 would be cast to 5 and memcpy would overrun the block.
    if (n > UINT32_MAX)
        return nullptr;
    char *r = (char *)lib_alloc((u32)n);
    if (r)
        memcpy(r, s, n);
    return r;
}

void *lib_alloc_or_fail(u32 size)
{
    void *r = lib_alloc(size);
    // The null is still returned after the error is raised, so callers must test it.
    if (!r)
        err_no_memory();
    return r;
}

void *lib_calloc_or_fail(u32 count, u32 size)
{
    void *r = lib_calloc(count, size);
    if (!r)
        err_no_memory();
    return r;
}
