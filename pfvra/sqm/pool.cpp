// Placeholder pool: passes every block to malloc.  The real skip-list pool replaces this file;
// the malloc mode stays behind PF_POOL_MALLOC so the sanitizers see every block.
#include "pfvra/sqm/pool.h"

#include <cstdlib>
#include <cstring>

struct pool {
    char name[16];
    pool_hooks hooks;
    u32 total;
};

pool *pool_create(const char *name, const pool_hooks *hooks)
{
    pool *p = (pool *)calloc(1, sizeof(pool));
    if (!p)
        return nullptr;
    strncpy(p->name, name, 15);
    if (hooks)
        p->hooks = *hooks;
    return p;
}

void pool_destroy(pool *p) { free(p); }
void *pool_alloc(pool *, u32 size) { return malloc(size ? size : 1); }
void *pool_calloc(pool *, u32 count, u32 size)
{
    if (size && count > UINT32_MAX / size)
        return nullptr;
    return calloc(count ? count : 1, size ? size : 1);
}
void *pool_realloc(pool *, void *block, u32 size)
{
    if (!size) {
        free(block);
        return nullptr;
    }
    return realloc(block, size);
}
void *pool_alloc_aligned(pool *, u32 size, u32 align)
{
    void *r = nullptr;
    if (align < sizeof(void *))
        align = sizeof(void *);
    return posix_memalign(&r, align, size ? size : 1) == 0 ? r : nullptr;
}
void pool_free(pool *, void *block) { free(block); }
u32 pool_total(pool *p) { return p ? p->total : 0; }
