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

// want bytes committed on a large-page boundary.  A reservation large enough to hold them aligned
// finds the place; it is given back and the aligned bytes alone taken there, so a chunk holds no
// more of the arena than its own bytes (the arena bounds how far the pools can grow).  Another
// thread may take the place in between: a few tries, then any place will do.
static void *alloc_aligned_chunk(u64 want)
{
    for (int tries = 0; tries < 4; tries++) {
        u8 *r = (u8 *)VirtualAlloc(nullptr, (SIZE_T)(want + large_page - granularity()), MEM_RESERVE, PAGE_READWRITE);
        if (!r)
            break;
        u8 *a = (u8 *)(((uintptr_t)r + large_page - 1) & ~(uintptr_t)(large_page - 1));
        VirtualFree(r, 0, MEM_RELEASE);
        if (void *m = VirtualAlloc(a, (SIZE_T)want, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))
            return m;
    }
    return VirtualAlloc(nullptr, (SIZE_T)want, MEM_COMMIT, PAGE_READWRITE);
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

void w32_free_chunk(void *chunk, u32) { VirtualFree(chunk, 0, MEM_RELEASE); }

const pool_hooks w32_chunk_hooks = {w32_alloc_chunk, w32_free_chunk, (u32)large_page};

// The library's pool takes large chunks from its first growth on (once it holds more than its
// first chunk): a page's display list and band buffers take it past one large page in any case,
// and each small page reached in the small chunks before (some 470 on the way to 2 MB) cost a
// first touch several times dearer than the same bytes of a large page.
const pool_hooks w32_library_hooks = {w32_alloc_chunk, w32_free_chunk, (u32)large_page, 131072};
