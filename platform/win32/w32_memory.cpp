// The low arena behind VirtualAlloc, and the small system queries beside it.
//
// Invariants: the arena is one PROT_NONE mapping [arena_lo, arena_hi) below W32_ARENA_LIMIT;
// `regions` maps each region's base (a multiple of the granularity) to its page states; regions
// never overlap and lie inside the arena.  A page's state is 0 while only reserved, else its
// protection.  Reserved pages are PROT_NONE and hold nothing; decommitted pages are PROT_NONE and
// dropped with MADV_DONTNEED, so a later commit finds them zero again.  `committed` counts
// committed bytes.
//
// A released region's committed pages are dropped late: they go to `stale` (runs [lo, hi), merged
// when they touch) and keep their mapping until a commit finds more than STALE_KEEP bytes of them,
// a reservation over them or STALE_MOST bytes of them.  Each drop is a flush of every processor's
// view of the pages, and the kernel flushes a run of up to 33 pages one page at a time (on a
// virtual machine each is a call to the host of tens of microseconds, where a longer run costs one
// flush of everything); a pool given back chunk by chunk (a job's end) then drops its pages in one
// go, or not at all when the process ends first.  A region reserved and committed writable with
// no address asked for goes where stale pages can hold it, and takes them cleared: a page that has
// been used costs little to clear, while a fresh one costs a fault and more on its first use, and
// the stale pages need no drop.  The blocks a job's pool gives back one by one (arrays grown past
// their chunk) are reused that way, and the resident size grows by at most STALE_KEEP over what
// immediate drops would leave.
#include "platform/win32/w32_memory.h"

#include "platform/win32/w32_base.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct region {
    uintptr_t size;                 // bytes, whole pages
    DWORD protect;                  // protection given at reservation
    std::vector<uint8_t> pages;     // per page: 0 reserved, else the committed protection
};

std::mutex lock;
uintptr_t arena_lo, arena_hi;       // zero until reserved
std::map<uintptr_t, region> regions;
SIZE_T committed, commit_limit;
std::map<uintptr_t, uintptr_t> stale;   // released pages not yet dropped: lo -> hi, disjoint, apart
uintptr_t stale_bytes;
constexpr uintptr_t STALE_MOST = 16u << 20;
constexpr uintptr_t STALE_KEEP = 1u << 20;

uintptr_t round_up(uintptr_t v, uintptr_t to) { return (v + to - 1) & ~(to - 1); }
uintptr_t round_down(uintptr_t v, uintptr_t to) { return v & ~(to - 1); }

// The host's large page: a writable committed range that holds whole ones asks for them, since
// the host makes a fresh large page resident many times faster than the same bytes in small
// pages, and the tables that fill such a range are walked with fewer translation misses.  Smaller
// ranges keep small pages, so sparsely used regions do not grow the resident size.
constexpr uintptr_t LARGE_PAGE = 2u << 20;

// Asks for large pages on the whole large pages inside [lo, hi).  The advice stays on the range
// after a release: a region made there later gets a large page only where its committed pages
// cover one whole.
void advise_large(uintptr_t lo, uintptr_t hi)
{
    uintptr_t a = round_up(lo, LARGE_PAGE), z = round_down(hi, LARGE_PAGE);
    if (a < z)
        madvise((void *)a, z - a, MADV_HUGEPAGE);
}

// Gives pages [lo, hi) back to the host and makes them inaccessible.  A decommitted part of a
// large page reads zero again like any other page.
void drop(uintptr_t lo, uintptr_t hi)
{
    madvise((void *)lo, hi - lo, MADV_DONTNEED);
    mprotect((void *)lo, hi - lo, PROT_NONE);
}

void drop_stale(void)
{
    for (auto &[lo, hi] : stale)
        drop(lo, hi);
    stale.clear();
    stale_bytes = 0;
}

// Makes kept stale pages [lo, hi) read zero: those in memory are cleared; the others (never used,
// or written out) are dropped, which costs no flush as no processor can hold them, so that
// clearing does not make them resident.
void clear_kept(uintptr_t lo, uintptr_t hi)
{
    size_t pages = (hi - lo) / W32_PAGE_SIZE;
    std::vector<unsigned char> in(pages);
    if (mincore((void *)lo, hi - lo, in.data()) != 0) {
        memset((void *)lo, 0, hi - lo);
        return;
    }
    for (size_t i = 0; i < pages;) {
        size_t j = i;
        bool resident = in[i] & 1;
        while (j < pages && (in[j] & 1) == resident)
            j++;
        void *p = (void *)(lo + i * W32_PAGE_SIZE);
        size_t bytes = (j - i) * W32_PAGE_SIZE;
        if (resident)
            memset(p, 0, bytes);
        else
            madvise(p, bytes, MADV_DONTNEED);
        i = j;
    }
}

// Takes the stale runs that meet [lo, hi) off the list, so that a region made there starts empty:
// their pages inside it are cleared and kept when keep (the region commits them writable at once;
// clearing a page still in memory costs far less than faulting in a fresh one), else dropped.
// Their parts outside [lo, hi) stay stale.
void take_stale_in(uintptr_t lo, uintptr_t hi, bool keep)
{
    auto it = stale.upper_bound(lo);
    if (it != stale.begin() && std::prev(it)->second > lo)
        --it;
    while (it != stale.end() && it->first < hi) {
        uintptr_t a = it->first, z = it->second, in_lo = a > lo ? a : lo, in_hi = z < hi ? z : hi;
        stale_bytes -= in_hi - in_lo;
        it = stale.erase(it);
        if (a < in_lo)
            stale[a] = in_lo;
        if (in_hi < z)
            it = std::next(stale.emplace(in_hi, z).first);
        if (keep && mprotect((void *)in_lo, in_hi - in_lo, PROT_READ | PROT_WRITE) == 0)
            clear_kept(in_lo, in_hi);
        else
            drop(in_lo, in_hi);
    }
}

void add_stale(uintptr_t lo, uintptr_t hi)
{
    auto next = stale.lower_bound(lo);
    if (next != stale.begin() && std::prev(next)->second == lo) {
        auto prev = std::prev(next);
        lo = prev->first;
        stale_bytes -= prev->second - prev->first;
        stale.erase(prev);
    }
    if (next != stale.end() && next->first == hi) {
        hi = next->second;
        stale_bytes -= next->second - next->first;
        stale.erase(next);
    }
    stale[lo] = hi;
    stale_bytes += hi - lo;
    if (stale_bytes > STALE_MOST)
        drop_stale();
}

// Reserves the arena at the lowest free base from W32_ARENA_BASE on.  Kernels that do not know
// MAP_FIXED_NOREPLACE take it as a hint, so the result is checked either way.
bool arena_ready(void)
{
    if (arena_hi)
        return true;
    for (uintptr_t b = W32_ARENA_BASE; b + 0x10000000u <= W32_ARENA_LIMIT; b += 0x08000000u) {
        uintptr_t hi = round_down(W32_ARENA_LIMIT, W32_ALLOC_GRANULARITY);
        void *m = mmap((void *)b, hi - b, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (m == MAP_FAILED)
            continue;
        if ((uintptr_t)m != b) {
            munmap(m, hi - b);
            continue;
        }
        arena_lo = b;
        arena_hi = hi;
        return true;
    }
    return false;
}

int host_prot(DWORD protect)
{
    switch (protect & ~PAGE_NOCACHE) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: return -1;
    }
}

// The region holding address a, or regions.end().
std::map<uintptr_t, region>::iterator find_region(uintptr_t a)
{
    auto it = regions.upper_bound(a);
    if (it == regions.begin())
        return regions.end();
    --it;
    return a < it->first + it->second.size ? it : regions.end();
}

bool range_free(uintptr_t lo, uintptr_t hi)
{
    auto it = regions.lower_bound(lo);
    if (it != regions.end() && it->first < hi)
        return false;
    if (it != regions.begin()) {
        --it;
        if (it->first + it->second.size > lo)
            return false;
    }
    return true;
}

// The lowest granularity-aligned place of size bytes inside one stale run; 0 if none.  Stale runs
// lie in free space (a reservation over one takes it off the list).
uintptr_t find_stale_fit(uintptr_t size)
{
    for (auto &[lo, hi] : stale) {
        uintptr_t b = round_up(lo, W32_ALLOC_GRANULARITY);
        if (b < hi && hi - b >= size && range_free(b, b + size))
            return b;
    }
    return 0;
}

// First (or, top down, last) granularity-aligned gap of size bytes in the arena; 0 if none.
uintptr_t find_gap(uintptr_t size, bool top_down)
{
    uintptr_t found = 0, lo = arena_lo;
    auto gap = [&](uintptr_t end) {
        uintptr_t b = round_up(lo, W32_ALLOC_GRANULARITY);
        if (b < end && end - b >= size)
            found = top_down ? round_down(end - size, W32_ALLOC_GRANULARITY) : b;
    };
    for (auto &r : regions) {
        gap(r.first);
        if (found && !top_down)
            return found;
        lo = r.first + r.second.size;
    }
    gap(arena_hi);
    return found;
}

uintptr_t pages_to_commit(const region &r, uintptr_t first, uintptr_t n)
{
    uintptr_t k = 0;
    for (uintptr_t i = first; i < first + n; i++)
        k += r.pages[i] == 0;
    return k;
}

// Commits pages [first, first+n) of the region at base; fails past the commit limit.
bool commit_pages(uintptr_t base, region &r, uintptr_t first, uintptr_t n, DWORD protect)
{
    SIZE_T add = pages_to_commit(r, first, n) * W32_PAGE_SIZE;
    if (commit_limit && committed + add > commit_limit) {
        SetLastError(ERROR_COMMITMENT_LIMIT);
        return false;
    }
    if (stale_bytes > STALE_KEEP)
        drop_stale();
    uintptr_t lo = base + first * W32_PAGE_SIZE, hi = lo + n * W32_PAGE_SIZE;
    if (mprotect((void *)lo, hi - lo, host_prot(protect)) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (host_prot(protect) & PROT_WRITE)
        advise_large(lo, hi);
    for (uintptr_t i = first; i < first + n; i++)
        r.pages[i] = (uint8_t)protect;
    committed += add;
    return true;
}

// Decommits pages [first, first+n) of the region at base: each run of committed pages is dropped
// now, or only marked stale when the region is being released (late).  Reserved pages hold nothing
// and cost no call.
void decommit_pages(uintptr_t base, region &r, uintptr_t first, uintptr_t n, bool late)
{
    for (uintptr_t i = first; i < first + n;) {
        if (!r.pages[i]) {
            i++;
            continue;
        }
        uintptr_t j = i;
        for (; j < first + n && r.pages[j]; j++)
            r.pages[j] = 0;
        committed -= (j - i) * W32_PAGE_SIZE;
        uintptr_t lo = base + i * W32_PAGE_SIZE, hi = base + j * W32_PAGE_SIZE;
        if (late)
            add_stale(lo, hi);
        else
            drop(lo, hi);
        i = j;
    }
}

LPVOID reserve(uintptr_t address, SIZE_T size, DWORD type, DWORD protect)
{
    uintptr_t base, len;
    if (address) {
        base = round_down(address, W32_ALLOC_GRANULARITY);
        if (address < arena_lo || address >= arena_hi || size > arena_hi - address) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
        len = round_up(address + size, W32_PAGE_SIZE) - base;
        if (!range_free(base, base + len)) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
    } else {
        if (size > arena_hi - arena_lo) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        len = round_up(size, W32_PAGE_SIZE);
        bool writable_now = (type & MEM_COMMIT) && (host_prot(protect) & PROT_WRITE);
        base = writable_now && !(type & MEM_TOP_DOWN) ? find_stale_fit(len) : 0;
        if (!base)
            base = find_gap(len, (type & MEM_TOP_DOWN) != 0);
        if (!base) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    bool commit_now = (type & MEM_COMMIT) && (host_prot(protect) & PROT_WRITE);
    take_stale_in(base, base + len, commit_now);
    region &r = regions[base];
    r.size = len;
    r.protect = protect;
    r.pages.assign(len / W32_PAGE_SIZE, 0);
    if ((type & MEM_COMMIT) && !commit_pages(base, r, 0, len / W32_PAGE_SIZE, protect)) {
        regions.erase(base);
        drop(base, base + len);   // pages kept from stale runs hold nothing now
        return nullptr;
    }
    return (LPVOID)base;
}

LPVOID commit(uintptr_t address, SIZE_T size, DWORD protect)
{
    auto it = find_region(address);
    if (it == regions.end() || size > it->first + it->second.size - address) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    uintptr_t lo = round_down(address, W32_PAGE_SIZE), hi = round_up(address + size, W32_PAGE_SIZE);
    uintptr_t first = (lo - it->first) / W32_PAGE_SIZE;
    if (!commit_pages(it->first, it->second, first, (hi - lo) / W32_PAGE_SIZE, protect))
        return nullptr;
    return (LPVOID)lo;
}

} // namespace

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect)
{
    const DWORD known = MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN;
    if (size == 0 || (type & ~known) || !(type & (MEM_COMMIT | MEM_RESERVE)) || host_prot(protect) < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(lock);
    if (!arena_ready()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    uintptr_t a = (uintptr_t)address;
    if ((type & MEM_RESERVE) || !a)
        return reserve(a, size, type, protect);
    return commit(a, size, protect);
}

BOOL WINAPI VirtualFree(LPVOID address, SIZE_T size, DWORD type)
{
    std::lock_guard<std::mutex> g(lock);
    uintptr_t a = (uintptr_t)address;
    auto it = find_region(a);
    if (it == regions.end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    region &r = it->second;
    if (type == MEM_RELEASE) {
        if (size != 0 || a != it->first) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        decommit_pages(it->first, r, 0, r.pages.size(), true);
        regions.erase(it);
        return TRUE;
    }
    if (type != MEM_DECOMMIT || size > it->first + r.size - a) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uintptr_t lo = round_down(a, W32_PAGE_SIZE);
    uintptr_t hi = size ? round_up(a + size, W32_PAGE_SIZE) : it->first + r.size;
    decommit_pages(it->first, r, (lo - it->first) / W32_PAGE_SIZE, (hi - lo) / W32_PAGE_SIZE, false);
    return TRUE;
}

BOOL WINAPI VirtualLock(LPVOID address, SIZE_T size)
{
    std::lock_guard<std::mutex> g(lock);
    uintptr_t a = (uintptr_t)address;
    auto it = find_region(a);
    if (size == 0 || it == regions.end() || size > it->first + it->second.size - a) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    uintptr_t lo = round_down(a, W32_PAGE_SIZE), hi = round_up(a + size, W32_PAGE_SIZE);
    int writable = 1;
    for (uintptr_t i = (lo - it->first) / W32_PAGE_SIZE; i < (hi - it->first) / W32_PAGE_SIZE; i++) {
        DWORD p = it->second.pages[i];
        if (!p || host_prot(p) == PROT_NONE) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        writable &= (host_prot(p) & PROT_WRITE) != 0;
    }
    // Kernels without the populate advice leave the pages to fault in as they are touched.
    madvise((void *)lo, hi - lo, writable ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
    return TRUE;
}

SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length)
{
    std::lock_guard<std::mutex> g(lock);
    uintptr_t a = round_down((uintptr_t)address, W32_PAGE_SIZE);
    if (!info || length < sizeof *info || !arena_hi || a < arena_lo || a >= arena_hi) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    memset(info, 0, sizeof *info);
    info->BaseAddress = (LPVOID)a;
    auto it = find_region(a);
    if (it == regions.end()) {
        auto next = regions.upper_bound(a);
        info->State = MEM_FREE;
        info->Protect = PAGE_NOACCESS;
        info->RegionSize = (next == regions.end() ? arena_hi : next->first) - a;
        return sizeof *info;
    }
    const region &r = it->second;
    size_t i = (a - it->first) / W32_PAGE_SIZE, j = i;
    while (j < r.pages.size() && r.pages[j] == r.pages[i])
        j++;
    info->AllocationBase = (LPVOID)it->first;
    info->AllocationProtect = r.protect;
    info->RegionSize = (j - i) * W32_PAGE_SIZE;
    info->State = r.pages[i] ? MEM_COMMIT : MEM_RESERVE;
    info->Protect = r.pages[i];
    info->Type = MEM_PRIVATE;
    return sizeof *info;
}

void WINAPI GetSystemInfo(LPSYSTEM_INFO info)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1)
        n = 1;
    if (n > 32)
        n = 32;
    memset(info, 0, sizeof *info);
    info->dwPageSize = W32_PAGE_SIZE;
    info->lpMinimumApplicationAddress = (LPVOID)(uintptr_t)W32_ARENA_BASE;
    info->lpMaximumApplicationAddress = (LPVOID)(uintptr_t)(W32_ARENA_LIMIT - 1);
    info->dwNumberOfProcessors = (DWORD)n;
    info->dwActiveProcessorMask = (n >= 32) ? 0xFFFFFFFFu : ((DWORD_PTR)1 << n) - 1;
    info->dwProcessorType = 586;
    info->dwAllocationGranularity = W32_ALLOC_GRANULARITY;
    info->wProcessorLevel = 6;
}

static std::atomic<UINT> acp_override{0};

UINT WINAPI GetACP(void)
{
    UINT cp = acp_override.load(std::memory_order_acquire);
    if (cp)
        return cp;
    const char *e = getenv(W32_ACP_ENV);
    if (e && *e) {
        char *end;
        unsigned long v = strtoul(e, &end, 10);
        if (*end == 0 && v > 0 && v < 65536)
            return (UINT)v;
    }
    return 1252;
}

void w32_set_acp(UINT cp) { acp_override.store(cp, std::memory_order_release); }

static char library_module_tag;

HMODULE w32_library_module(void) { return (HMODULE)(void *)&library_module_tag; }

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR name, DWORD size)
{
    char exe[4096];
    const char *path;
    if (module == w32_library_module()) {
        path = W32_LIBRARY_PATH;
    } else if (!module) {
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n < 0) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        exe[n] = 0;
        path = exe;
    } else {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    size_t len = strlen(path);
    if (size == 0 || !name) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (len + 1 > size) {
        memcpy(name, path, size - 1);
        name[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(name, path, len + 1);
    return (DWORD)len;
}

uint32_t w32_addr32(const void *p)
{
    uintptr_t a = (uintptr_t)p;
    if (a > 0xFFFFFFFFu) {
        fprintf(stderr, "w32_addr32: address %p does not fit in 32 bits (memory not from the low arena)\n", p);
        abort();
    }
    return (uint32_t)a;
}

void w32_set_commit_limit(SIZE_T limit)
{
    std::lock_guard<std::mutex> g(lock);
    commit_limit = limit;
}

SIZE_T w32_committed_bytes(void)
{
    std::lock_guard<std::mutex> g(lock);
    return committed;
}
