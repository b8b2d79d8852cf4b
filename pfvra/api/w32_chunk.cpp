#include "pfvra/api/w32_chunk.h"

#include "pfvra/general/lib_state.h"
#include "platform/win32/win32.h"

// The granularity read at start-up, or the platform's own when asked before it.
static u32 granularity(void)
{
    if (rip.alloc_granularity)
        return rip.alloc_granularity;
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwAllocationGranularity;
}

void *w32_alloc_chunk(u32 *size)
{
    u64 g = granularity();
    u64 want = (*size + g - 1) / g * g;
    if (want == 0 || want > 0xFFFFFFFFu)
        return nullptr;
    *size = (u32)want;
    // A chunk is carved up at once, so its pages are made resident in one call rather than a
    // fault each as blocks reach them.
    void *m = VirtualAlloc(nullptr, (SIZE_T)want, MEM_COMMIT, PAGE_READWRITE);
    if (m)
        VirtualLock(m, (SIZE_T)want);
    return m;
}

void w32_free_chunk(void *chunk, u32 size) { VirtualFree(chunk, 0, MEM_RELEASE); }

const pool_hooks w32_chunk_hooks = {w32_alloc_chunk, w32_free_chunk};
