#include "pfvra/api/w32_chunk.h"

#include "pfvra/general/lib_state.h"
#include "platform/win32/win32.h"

// Chunks of whole large pages start on a large-page boundary, so that the platform can back them
// with large pages: a fresh large page is made resident many times faster than the same bytes in
// small pages (on a virtual machine each small page's first touch is a call to the host), and a
// pool that has grown asks for its chunks in this size (the pool's growth step).
static const u64 large_page = 2u << 20;

// The granularity read at start-up, or the platform's own when asked before it.
static u32 granularity(void)
{
    if (rip.alloc_granularity)
        return rip.alloc_granularity;
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwAllocationGranularity;
}

// want bytes committed on a large-page boundary: a reservation large enough to hold them aligned,
// committed only there.
static void *alloc_aligned_chunk(u64 want)
{
    u8 *r = (u8 *)VirtualAlloc(nullptr, (SIZE_T)(want + large_page - granularity()), MEM_RESERVE, PAGE_READWRITE);
    if (!r)
        return nullptr;
    u8 *a = (u8 *)(((uintptr_t)r + large_page - 1) & ~(uintptr_t)(large_page - 1));
    void *m = VirtualAlloc(a, (SIZE_T)want, MEM_COMMIT, PAGE_READWRITE);
    if (!m)
        VirtualFree(r, 0, MEM_RELEASE);
    return m;
}

void *w32_alloc_chunk(u32 *size)
{
    u64 g = granularity();
    u64 want = (*size + g - 1) / g * g;
    if (want == 0 || want > 0xFFFFFFFFu)
        return nullptr;
    *size = (u32)want;
    void *m = want % large_page ? VirtualAlloc(nullptr, (SIZE_T)want, MEM_COMMIT, PAGE_READWRITE)
                                : alloc_aligned_chunk(want);
    // A chunk is carved up at once, so its pages are made resident in one call rather than a
    // fault each as blocks reach them.
    if (m)
        VirtualLock(m, (SIZE_T)want);
    return m;
}

// The chunk's whole reservation goes back (an aligned chunk starts inside its reservation).
void w32_free_chunk(void *chunk, u32)
{
    MEMORY_BASIC_INFORMATION info;
    void *base = VirtualQuery(chunk, &info, sizeof info) && info.AllocationBase ? info.AllocationBase : chunk;
    VirtualFree(base, 0, MEM_RELEASE);
}

const pool_hooks w32_chunk_hooks = {w32_alloc_chunk, w32_free_chunk, (u32)large_page};
