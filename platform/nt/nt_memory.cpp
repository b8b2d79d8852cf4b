// Kernel memory: the pool, memory descriptor lists, page locking with frames the board can reach,
// mapping pool pages into a caller, views of the boards' physical resources, register access and
// the caller-memory copy helpers.
//
// The pool is one 64 MB region of the low arena backed by a memory file, so that its pages can be
// mapped a second time at another address for a caller (user and driver addresses then really
// differ, and a driver that mixes them up touches the wrong one).  Blocks of up to 2 KB come from
// size classes carved out of whole pages; larger blocks are runs of whole pages.
#include "platform/nt/nt.h"
#include "platform/win32/w32_memory.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

const size_t POOL_BYTES = 64u << 20;
const size_t POOL_PAGES = POOL_BYTES / 4096;
const int CLASSES = 8;   // 16, 32, ..., 2048 bytes

struct pool_state {
    std::mutex m;
    uint8_t *base = nullptr;
    int fd = -1;
    // Both per-page arrays lie in one zero-filled mapping of their own, so that only the pages of
    // them the pool reaches (its low end) become resident, rather than all 80 KB at its start.
    int32_t *run = nullptr;        // per page: >0 pages of a large block starting here, <0 -(class+1), 0 free
    uint8_t *used = nullptr;       // per page: 1 once handed out (a page never handed out is still zero)
    void *free_list[CLASSES] = {};
    size_t live = 0;
} pool;

bool pool_ready(void)
{
    if (pool.base)
        return true;
    const size_t state_bytes = POOL_PAGES * (sizeof(int32_t) + 1);
    void *state = mmap(nullptr, state_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *r = state != MAP_FAILED ? VirtualAlloc(nullptr, POOL_BYTES, MEM_RESERVE, PAGE_NOACCESS) : nullptr;
    int fd = r ? memfd_create("kernel-pool", 0) : -1;
    if (fd < 0 || ftruncate(fd, POOL_BYTES) != 0 ||
        mmap(r, POOL_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        if (fd >= 0)
            close(fd);
        if (r)
            VirtualFree(r, 0, MEM_RELEASE);
        if (state != MAP_FAILED)
            munmap(state, state_bytes);
        return false;
    }
    pool.base = (uint8_t *)r;
    pool.fd = fd;
    pool.run = (int32_t *)state;
    pool.used = (uint8_t *)state + POOL_PAGES * sizeof(int32_t);
    return true;
}

// First fit of n free pages; -1 when none.
long find_pages(size_t n)
{
    size_t count = 0;
    for (size_t i = 0; i < POOL_PAGES; i++) {
        count = pool.run[i] == 0 ? count + 1 : 0;
        if (count == n)
            return (long)(i + 1 - n);
    }
    return -1;
}

// Pages inside a large block are marked with the block's length at its start and 0x7fffffff
// elsewhere, so they are not seen as free.
void *alloc_pages(size_t n, bool resident)
{
    long first = find_pages(n);
    if (first < 0)
        return nullptr;
    for (size_t i = 0; i < n; i++)
        pool.run[(size_t)first + i] = i ? 0x7fffffff : (int32_t)n;
    // The block starts zero.  Pages that were never handed out are zero already and are not
    // written.  A paged block leaves them untouched, so they cost neither a fault nor resident
    // memory until the caller writes them; a non-paged one is resident (what non-paged means), so
    // they are made resident in one call rather than a fault each when first used.
    for (size_t i = (size_t)first, end = i + n; i < end;) {
        size_t j = i;
        while (j < end && pool.used[j] == pool.used[i])
            j++;
        if (pool.used[i]) {
            memset(pool.base + i * 4096, 0, (j - i) * 4096);
        } else {
            memset(&pool.used[i], 1, j - i);
            if (resident)
                madvise(pool.base + i * 4096, (j - i) * 4096, MADV_POPULATE_WRITE);
        }
        i = j;
    }
    return pool.base + (size_t)first * 4096;
}

void *alloc_small(int cls)
{
    if (!pool.free_list[cls]) {
        long page = find_pages(1);
        if (page < 0)
            return nullptr;
        pool.run[(size_t)page] = -(cls + 1);
        pool.used[(size_t)page] = 1;
        size_t size = 16u << cls;
        uint8_t *p = pool.base + (size_t)page * 4096;
        for (size_t o = 0; o + size <= 4096; o += size) {
            *(void **)(p + o) = pool.free_list[cls];
            pool.free_list[cls] = p + o;
        }
    }
    void *b = pool.free_list[cls];
    pool.free_list[cls] = *(void **)b;
    memset(b, 0, 16u << cls);
    return b;
}

bool in_pool(const void *p) { return pool.base && (uint8_t *)p >= pool.base && (uint8_t *)p < pool.base + POOL_BYTES; }

std::atomic<ULONG> locked_pages{0};
std::atomic<ULONG> mdls{0};
std::mutex map_lock;
std::map<uintptr_t, ULONG> user_maps;   // caller mappings: base -> pages

// Probes one byte of a caller page for reading.
bool probe(uint8_t *p)
{
    uint8_t b;
    return nt_copy_from_user(&b, p, 1) == STATUS_SUCCESS;
}

// Whether [lo, hi) lies in writable mappings, by the process's map: slow (the whole map is read
// and parsed), for hosts that cannot answer the question below.
bool writable_by_map(uintptr_t lo, uintptr_t hi)
{
    FILE *f = fopen("/proc/self/maps", "r");
    if (!f)
        return false;
    char line[512];
    uintptr_t cur = lo;
    while (cur < hi && fgets(line, sizeof line, f)) {
        unsigned long a, z;
        char perms[5];
        if (sscanf(line, "%lx-%lx %4s", &a, &z, perms) != 3 || z <= cur)
            continue;
        if (a > cur || perms[1] != 'w')
            break;
        cur = z;
    }
    fclose(f);
    return cur >= hi;
}

// Whether [lo, hi) lies in writable mappings.  The pages are made resident for writing, as the
// lock needs them anyway, in one call that fails where a write would fault (a page not mapped,
// not writable, or past what a file holds) and changes no byte: probing by writing a byte back
// would undo another thread's store made between the read and the write.
bool writable(uintptr_t lo, uintptr_t hi)
{
    if (madvise((void *)lo, hi - lo, MADV_POPULATE_WRITE) == 0)
        return true;
    return errno == EINVAL && writable_by_map(lo, hi);
}

}  // namespace

void *ExAllocatePool(POOL_TYPE type, SIZE_T size)
{
    if (size == 0 || size > POOL_BYTES)
        return nullptr;
    std::lock_guard<std::mutex> g(pool.m);
    if (!pool_ready())
        return nullptr;
    void *p;
    if (size <= 2048) {
        int cls = 0;
        while ((16u << cls) < size)
            cls++;
        p = alloc_small(cls);
    } else {
        p = alloc_pages((size + 4095) / 4096, type == NonPagedPool);
    }
    if (p)
        pool.live++;
    return p;
}

void *ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG) { return ExAllocatePool(type, size); }

void ExFreePool(void *p)
{
    if (!p)
        return;
    std::lock_guard<std::mutex> g(pool.m);
    size_t page = in_pool(p) ? (size_t)((uint8_t *)p - pool.base) / 4096 : 0;
    int32_t r = in_pool(p) ? pool.run[page] : 0;
    // What the kernel would stop on: a block it never gave out (outside the pool, a free page, or
    // the inside of a large block).  Freeing it would corrupt the pool's page map.
    if (r == 0 || r == 0x7fffffff || (r > 0 && ((uintptr_t)p & 0xfffu))) {
        fprintf(stderr, "kernel stand-in: ExFreePool of a block not allocated (%p)\n", p);
        abort();
    }
    if (r < 0) {
        int cls = -r - 1;
        *(void **)p = pool.free_list[cls];
        pool.free_list[cls] = p;
    } else {
        for (int32_t i = 0; i < r; i++)
            pool.run[page + (size_t)i] = 0;
    }
    pool.live--;
}

SIZE_T nt_pool_in_use(void)
{
    std::lock_guard<std::mutex> g(pool.m);
    return pool.live;
}

// ---- Memory descriptor lists ----
#define MDL_FRAMES_GRANTED 0x100u

MDL *IoAllocateMdl(void *va, ULONG length, BOOLEAN, BOOLEAN, IRP *)
{
    if (length > (256u << 20))
        return nullptr;
    uintptr_t a = (uintptr_t)va;
    MDL *m = new MDL();
    m->StartVa = (void *)(a & ~(uintptr_t)0xfff);
    m->ByteOffset = (ULONG)(a & 0xfff);
    m->ByteCount = length;
    m->Pages = length ? (ULONG)((m->ByteOffset + (uint64_t)length + 4095) / 4096) : 0;
    m->Pfn = (PFN_NUMBER *)calloc(m->Pages ? m->Pages : 1, sizeof(PFN_NUMBER));
    m->Process = PsGetCurrentProcess();
    mdls++;
    return m;
}

static void revoke_frames(MDL *m)
{
    if (!(m->Flags & MDL_FRAMES_GRANTED))
        return;
    for (ULONG i = 0; i < m->Pages; i++)
        bd_frame_revoke(m->Pfn[i] << 12);
    m->Flags &= ~MDL_FRAMES_GRANTED;
}

// Locked caller pages belong to the caller's process; pool pages to nobody.
static void grant_frames(MDL *m, ULONG owner)
{
    for (ULONG i = 0; i < m->Pages; i++)
        m->Pfn[i] = bd_frame_grant_owned((uint8_t *)m->StartVa + 4096u * i, owner) >> 12;
    m->Flags |= MDL_FRAMES_GRANTED;
}

void IoFreeMdl(MDL *m)
{
    if (!m)
        return;
    if (m->Flags & MDL_PAGES_LOCKED)
        MmUnlockPages(m);
    revoke_frames(m);
    free(m->Pfn);
    delete m;
    mdls--;
}

void MmBuildMdlForNonPagedPool(MDL *m)
{
    revoke_frames(m);
    grant_frames(m, 0);
    m->Flags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

static bool kernel_range(uintptr_t lo, uintptr_t hi);

// The card addresses pages with 32-bit numbers, so only pages below 4 GiB can be locked for it; a
// caller's probe never reaches kernel memory.
NTSTATUS MmProbeAndLockPages(MDL *m, KPROCESSOR_MODE mode, LOCK_OPERATION op)
{
    uintptr_t end = (uintptr_t)m->StartVa + (uintptr_t)m->Pages * 4096;
    if (m->Flags & MDL_PAGES_LOCKED || end > 0x100000000ull || (mode == UserMode && kernel_range((uintptr_t)m->StartVa, end)))
        return STATUS_ACCESS_VIOLATION;
    for (ULONG i = 0; i < m->Pages; i++) {
        uint8_t *p = (uint8_t *)m->StartVa + 4096u * i + (i ? 0 : m->ByteOffset);
        if (!probe(p))
            return STATUS_ACCESS_VIOLATION;
    }
    if (op != IoReadAccess && m->Pages && !writable((uintptr_t)m->StartVa, end))
        return STATUS_ACCESS_VIOLATION;
    grant_frames(m, PsGetProcessId(m->Process));
    m->Flags |= MDL_PAGES_LOCKED;
    locked_pages += m->Pages;
    return STATUS_SUCCESS;
}

void MmUnlockPages(MDL *m)
{
    if (!(m->Flags & MDL_PAGES_LOCKED))
        return;
    revoke_frames(m);
    m->Flags &= ~MDL_PAGES_LOCKED;
    locked_pages -= m->Pages;
}

ULONG nt_locked_pages(void) { return locked_pages; }
ULONG nt_mdls_in_use(void) { return mdls; }

// Unmapping a view flushes its translations from every processor that runs the process: page by
// page for up to FLUSH_ONE_BY_ONE pages (the kernel's ceiling), all at once above.  On a virtual
// machine each page's flush is a call to the host, so a 32-page view that the caller wrote took
// 0.5 to 3 ms to unmap where a longer one takes a tenth of that.  A view of VIEW_PAD_FROM pages
// or more is therefore preceded by read-only pages of zeros up to past the ceiling: they cost no
// memory (all map the host's zero page), a read there reads zero and a write there fails as one
// outside any view would.  They come first because the kernel flushes a written shared range as
// soon as it has cleared it: the range then already counts the zeros' pages.
const ULONG FLUSH_ONE_BY_ONE = 33, VIEW_PAD_FROM = 8;

ULONG view_pad(ULONG pages) { return pages >= VIEW_PAD_FROM && pages <= FLUSH_ONE_BY_ONE ? FLUSH_ONE_BY_ONE + 1 - pages : 0; }

void *MmMapLockedPages(MDL *m, KPROCESSOR_MODE mode)
{
    uint8_t *sys = (uint8_t *)m->StartVa + m->ByteOffset;
    if (mode == KernelMode || !m->Pages)
        return sys;
    if (!in_pool(m->StartVa) || !in_pool((uint8_t *)m->StartVa + 4096u * m->Pages - 1))
        return sys;   // caller pages are already the caller's
    size_t bytes = 4096u * m->Pages, pad = 4096u * view_pad(m->Pages);
    uint8_t *r = (uint8_t *)VirtualAlloc(nullptr, pad + bytes, MEM_RESERVE, PAGE_NOACCESS);
    if (!r)
        return nullptr;
    uint8_t *u = r + pad;
    off_t off = (uint8_t *)m->StartVa - pool.base;
    // The pages are locked, so the caller's view of them is filled in at once.
    if ((pad && mmap(r, pad, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_POPULATE, -1, 0) == MAP_FAILED) ||
        mmap(u, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, pool.fd, off) == MAP_FAILED) {
        mmap(r, pad + bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        VirtualFree(r, 0, MEM_RELEASE);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(map_lock);
    user_maps[(uintptr_t)u] = m->Pages;
    m->UserVa = u + m->ByteOffset;
    return m->UserVa;
}

void MmUnmapLockedPages(void *va, MDL *m)
{
    uintptr_t base = (uintptr_t)va & ~(uintptr_t)0xfff;
    std::lock_guard<std::mutex> g(map_lock);
    auto it = user_maps.find(base);
    if (it == user_maps.end())
        return;
    uintptr_t r = base - 4096u * view_pad(it->second);
    mmap((void *)r, base + 4096u * it->second - r, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
         -1, 0);
    VirtualFree((void *)r, 0, MEM_RELEASE);
    user_maps.erase(it);
    if (m)
        m->UserVa = nullptr;
}

// Clearing a view's pages ends with a flush of the process's translations on every processor that
// runs it, and on a virtual machine each flush is a call to the host: a 34-page view takes 0.2 to
// 0.4 ms to unmap, most of it that flush.  Clearing the pages of many views in one call flushes
// once; the unmapping that follows then has nothing left to clear.  Kernels that cannot clear
// ranges of the process itself in one call (Linux before 6.13 or so) leave each view to its own
// unmapping.
void nt_user_views_clear(void *const *views, ULONG count)
{
    if (count < 2)
        return;
    std::vector<struct iovec> ranges;
    ranges.reserve(count);
    {
        std::lock_guard<std::mutex> g(map_lock);
        for (ULONG i = 0; i < count; i++) {
            auto it = user_maps.find((uintptr_t)views[i] & ~(uintptr_t)0xfff);
            if (it == user_maps.end())
                continue;
            uintptr_t r = it->first - 4096u * view_pad(it->second);
            ranges.push_back({(void *)r, it->first + 4096u * it->second - r});
        }
    }
    if (ranges.size() < 2)
        return;
    int self = (int)syscall(SYS_pidfd_open, getpid(), 0);
    if (self < 0)
        return;
    for (size_t done = 0; done < ranges.size();) {
        size_t n = std::min(ranges.size() - done, (size_t)IOV_MAX);
        if (syscall(SYS_process_madvise, self, &ranges[done], n, MADV_DONTNEED, 0) < 0)
            break;
        done += n;
    }
    close(self);
}

ULONG nt_user_mappings(void)
{
    std::lock_guard<std::mutex> g(map_lock);
    return (ULONG)user_maps.size();
}

// ---- Views of the boards ----
static int board_of(PHYSICAL_ADDRESS phys, uint32_t *offset)
{
    uint64_t p = (uint64_t)phys.QuadPart;
    if (p < NT_PHYS_BASE)
        return -1;
    uint64_t k = (p - NT_PHYS_BASE) / BD_BAR_SIZE;
    if (k >= (uint64_t)nt_board_count())
        return -1;
    *offset = (uint32_t)((p - NT_PHYS_BASE) % BD_BAR_SIZE);
    return (int)k;
}

// A free 32 MB-aligned place for a view: reserve more than needed, align, give it back.
static void *find_view_place(void)
{
    uint8_t *r = (uint8_t *)VirtualAlloc(nullptr, BD_BAR_SIZE + BD_CARD_MEMORY, MEM_RESERVE, PAGE_NOACCESS);
    if (!r)
        return nullptr;
    VirtualFree(r, 0, MEM_RELEASE);
    return (void *)(((uintptr_t)r + BD_CARD_MEMORY - 1) & ~(uintptr_t)(BD_CARD_MEMORY - 1));
}

static std::atomic<int> physical_views{0};

int nt_physical_views(void) { return physical_views; }

NTSTATUS nt_map_physical(PHYSICAL_ADDRESS phys, SIZE_T size, void *wished, void **out)
{
    *out = nullptr;
    uint32_t off;
    int k = board_of(phys, &off);
    if (k < 0 || off != 0 || size == 0 || size > BD_BAR_SIZE)
        return STATUS_INVALID_PARAMETER;
    for (int attempt = 0; attempt < 5 && !*out; attempt++) {
        void *at = wished ? wished : find_view_place();
        *out = at ? bd_view_map(nt_board(k), at) : nullptr;
        if (wished)
            break;
    }
    if (!*out)
        return STATUS_CONFLICTING_ADDRESSES;
    physical_views++;
    return STATUS_SUCCESS;
}

NTSTATUS nt_unmap_physical(void *view)
{
    if (!bd_view_unmap(view))
        return STATUS_INVALID_PARAMETER;
    physical_views--;
    return STATUS_SUCCESS;
}

// The kernel's mappings of one board (registers, status and link windows) share one view of its
// resource, counted, so ten boards fit in the low arena.
namespace {
std::mutex io_lock;
struct io_view {
    void *view;
    int refs;
} io_views[BD_MAX_SLOTS];
}  // namespace

// The machine stops: its boards' views went with the boards.
void nt_io_views_forget(void)
{
    std::lock_guard<std::mutex> g(io_lock);
    for (auto &v : io_views) {
        if (v.refs)
            physical_views--;
        v = io_view{};
    }
}

void *MmMapIoSpace(PHYSICAL_ADDRESS phys, SIZE_T size, int)
{
    uint32_t off;
    int k = board_of(phys, &off);
    if (k < 0 || k >= BD_MAX_SLOTS || size == 0 || off + (uint64_t)size > BD_BAR_SIZE)
        return nullptr;
    std::lock_guard<std::mutex> g(io_lock);
    io_view &v = io_views[k];
    if (!v.refs) {
        PHYSICAL_ADDRESS base;
        base.QuadPart = phys.QuadPart - off;
        if (nt_map_physical(base, BD_BAR_SIZE, nullptr, &v.view) != STATUS_SUCCESS)
            return nullptr;
    }
    v.refs++;
    return (uint8_t *)v.view + off;
}

void MmUnmapIoSpace(void *va, SIZE_T)
{
    uint32_t off;
    if (!bd_view_find(va, &off))
        return;
    void *view = (uint8_t *)va - off;
    std::lock_guard<std::mutex> g(io_lock);
    for (auto &v : io_views)
        if (v.refs && v.view == view && --v.refs == 0) {
            nt_unmap_physical(view);
            v = io_view{};
        }
}

// Registers are reached through the view: an address in no view reads as all ones (what a bus
// answers for nothing) and writes nowhere.
ULONG READ_REGISTER_ULONG(volatile ULONG *reg)
{
    uint32_t off;
    bd_board *b = bd_view_find((const void *)reg, &off);
    return b ? bd_read32(b, off) : 0xffffffffu;
}

void WRITE_REGISTER_ULONG(volatile ULONG *reg, ULONG v)
{
    uint32_t off;
    if (bd_board *b = bd_view_find((const void *)reg, &off))
        bd_write32(b, off, v);
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR *reg)
{
    uint32_t off;
    bd_board *b = bd_view_find((const void *)reg, &off);
    return b ? bd_read8(b, off) : 0xffu;
}

void WRITE_REGISTER_UCHAR(volatile UCHAR *reg, UCHAR v)
{
    uint32_t off;
    if (bd_board *b = bd_view_find((const void *)reg, &off))
        bd_write8(b, off, v);
}

// ---- Caller memory ----
// Kernel memory -- the pool and the kernel's own views of the boards -- is no caller's: in one
// address space, a caller could otherwise name it and have the kernel write there, as probing a
// user address refuses kernel addresses on Windows.
static bool kernel_range(uintptr_t lo, uintptr_t hi)
{
    {
        std::lock_guard<std::mutex> g(pool.m);
        uintptr_t p = (uintptr_t)pool.base;
        if (p && lo < p + POOL_BYTES && hi > p)
            return true;
    }
    std::lock_guard<std::mutex> g(io_lock);
    for (auto &v : io_views)
        if (v.refs && lo < (uintptr_t)v.view + BD_BAR_SIZE && hi > (uintptr_t)v.view)
            return true;
    return false;
}

// The kernel copies through the process's own memory interface, which answers EFAULT for an
// address that is not mapped instead of faulting.
NTSTATUS nt_copy_from_user(void *dst, const void *user_src, SIZE_T n)
{
    if (n == 0)
        return STATUS_SUCCESS;
    if (kernel_range((uintptr_t)user_src, (uintptr_t)user_src + n))
        return STATUS_ACCESS_VIOLATION;
    struct iovec local = {dst, n}, remote = {(void *)user_src, n};
    ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return r == (ssize_t)n ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS nt_copy_to_user(void *user_dst, const void *src, SIZE_T n)
{
    if (n == 0)
        return STATUS_SUCCESS;
    if (kernel_range((uintptr_t)user_dst, (uintptr_t)user_dst + n))
        return STATUS_ACCESS_VIOLATION;
    struct iovec local = {(void *)src, n}, remote = {user_dst, n};
    ssize_t r = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    return r == (ssize_t)n ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}
