#include "pfvra/api/w32_chunk.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

bool in_arena(const void *p, SIZE_T size)
{
    uintptr_t a = (uintptr_t)p;
    return a >= W32_ARENA_BASE && a + size <= W32_ARENA_LIMIT;
}

MEMORY_BASIC_INFORMATION query(const void *p)
{
    MEMORY_BASIC_INFORMATION m = {};
    EXPECT_EQ(VirtualQuery(p, &m, sizeof m), sizeof m);
    return m;
}

TEST(W32Memory, CommittedRegionIsLowAlignedZeroAndReleasable)
{
    auto *p = (unsigned char *)VirtualAlloc(nullptr, 100000, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(in_arena(p, 100000));
    EXPECT_EQ((uintptr_t)p % W32_ALLOC_GRANULARITY, 0u);
    EXPECT_TRUE(std::all_of(p, p + 102400, [](unsigned char c) { return c == 0; }));
    memset(p, 0x77, 102400);   // whole pages are usable
    MEMORY_BASIC_INFORMATION m = query(p + 5000);
    EXPECT_EQ(m.BaseAddress, p + 4096);
    EXPECT_EQ(m.AllocationBase, p);
    EXPECT_EQ(m.State, MEM_COMMIT);
    EXPECT_EQ(m.Protect, PAGE_READWRITE);
    EXPECT_EQ(m.RegionSize, 102400u - 4096u);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_EQ(query(p).State, MEM_FREE);
    EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST(W32Memory, ReserveThenCommitDecommitRecommit)
{
    auto *base = (unsigned char *)VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(query(base).State, MEM_RESERVE);
    auto *c = (unsigned char *)VirtualAlloc(base + 65536 + 100, 8000, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_EQ(c, base + 65536);   // rounded down to its page
    memset(c, 1, 8192);
    EXPECT_EQ(query(c).RegionSize, 8192u);
    EXPECT_EQ(query(c + 8192).State, MEM_RESERVE);
    // Committing again keeps the contents.
    EXPECT_EQ(VirtualAlloc(c, 4096, MEM_COMMIT, PAGE_READWRITE), c);
    EXPECT_EQ(c[4095], 1);
    EXPECT_TRUE(VirtualFree(c, 8192, MEM_DECOMMIT));
    EXPECT_EQ(query(c).State, MEM_RESERVE);
    ASSERT_EQ(VirtualAlloc(c, 8192, MEM_COMMIT, PAGE_READWRITE), c);
    EXPECT_EQ(c[0], 0);   // decommitted pages come back zero
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

// Pages of [p, p + bytes) the host holds in memory.
size_t resident_pages(const void *p, size_t bytes)
{
    std::vector<unsigned char> in(bytes / 4096);
    EXPECT_EQ(mincore(const_cast<void *>(p), bytes, in.data()), 0);
    return (size_t)std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; });
}

// Locked pages are resident at once and still zero, and using them then takes no fault each (a
// sanitizer's shadow of them may take a few); only
// committed, accessible pages of one region can be locked.  A pool chunk comes resident.
TEST(W32Memory, LockedPagesAreResidentAndOnlyCommittedOnesLock)
{
    if (!pf_host_populates())
        GTEST_SKIP() << "the host kernel cannot make pages resident in one call";
    auto *base = (unsigned char *)VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(VirtualAlloc(base, 64 * 4096, MEM_COMMIT, PAGE_READWRITE), base);
    EXPECT_EQ(resident_pages(base, 64 * 4096), 0u);
    ASSERT_TRUE(VirtualLock(base + 100, 32 * 4096));   // pages 0 to 32, the last partly
    EXPECT_EQ(resident_pages(base, 64 * 4096), 33u);
    EXPECT_TRUE(std::all_of(base, base + 33 * 4096, [](unsigned char c) { return c == 0; }));
    rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    for (int i = 0; i < 33; i++) base[i * 4096 + 7] = (unsigned char)i;
    getrusage(RUSAGE_THREAD, &after);
#ifndef PF_SHADOW_FAULTS
    EXPECT_LT(after.ru_minflt - before.ru_minflt, 8);
#endif
    // Reserved pages, pages past the region, a decommitted page and inaccessible ones refuse.
    ASSERT_EQ(VirtualAlloc(base + 64 * 4096, 4096, MEM_COMMIT, PAGE_NOACCESS), base + 64 * 4096);
    struct {
        SIZE_T offset, size;
    } bad[] = {{60 * 4096, 8 * 4096}, {70 * 4096, 4096}, {(1 << 20) - 4096, 8192}, {0, 0}, {64 * 4096, 4096}};
    for (auto b : bad) {
        SetLastError(0);
        EXPECT_FALSE(VirtualLock(base + b.offset, b.size)) << b.offset;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS) << b.offset;
    }
    EXPECT_TRUE(VirtualFree(base + 4096, 4096, MEM_DECOMMIT));
    EXPECT_FALSE(VirtualLock(base, 2 * 4096));
    EXPECT_FALSE(VirtualLock(base + 2 * (1 << 20), 4096));   // outside every region
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));

    u32 size = 131072;
    void *chunk = w32_alloc_chunk(&size);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(resident_pages(chunk, size), size / 4096);
    w32_free_chunk(chunk, size);
}

// Bytes of [p, p + bytes) that the host holds in large pages (0 where it has none).
size_t large_page_bytes(const void *p, size_t bytes)
{
    FILE *f = fopen("/proc/self/smaps", "r");
    if (!f)
        return 0;
    char line[512];
    uintptr_t lo = 0, hi = 0, a = (uintptr_t)p, z = a + bytes;
    size_t kb = 0, total = 0;
    while (fgets(line, sizeof line, f)) {
        unsigned long x, y;
        if (sscanf(line, "%lx-%lx ", &x, &y) == 2) {
            lo = x;
            hi = y;
        } else if (sscanf(line, "AnonHugePages: %zu kB", &kb) == 1 && lo < z && hi > a) {
            total += kb * 1024;
        }
    }
    fclose(f);
    return total;
}

// Whether the host gives large pages to ranges that ask for them.
bool host_has_large_pages(void)
{
    FILE *f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    char mode[128] = "";
    if (f) {
        if (!fgets(mode, sizeof mode, f))
            mode[0] = 0;
        fclose(f);
    }
    return strstr(mode, "[always]") || strstr(mode, "[madvise]");
}

// A large writable committed range may be held in large pages, and its pages still behave one
// by one: a few decommitted inside a large page read zero when committed again while their
// neighbours keep their bytes; the whole range decommitted and committed again reads zero.
TEST(W32Memory, LargeCommittedRangesKeepPageByPageSemantics)
{
    const SIZE_T mb = 1 << 20, size = 8 * mb;
    auto *base = (unsigned char *)VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(VirtualAlloc(base, size, MEM_COMMIT, PAGE_READWRITE), base);
    for (SIZE_T i = 0; i < size; i += 4096)
        base[i + 9] = (unsigned char)(i / 4096 + 1);
    if (host_has_large_pages() && large_page_bytes(base, size) == 0)
        std::printf("note: the host gave no large pages to the committed range\n");
    // Decommit three pages in the middle of the second large page's span.
    unsigned char *hole = (unsigned char *)(((uintptr_t)base + 2 * mb + mb / 2) & ~(uintptr_t)4095);
    ASSERT_TRUE(VirtualFree(hole, 3 * 4096, MEM_DECOMMIT));
    EXPECT_EQ(query(hole).State, MEM_RESERVE);
    ASSERT_EQ(VirtualAlloc(hole, 3 * 4096, MEM_COMMIT, PAGE_READWRITE), hole);
    EXPECT_TRUE(std::all_of(hole, hole + 3 * 4096, [](unsigned char c) { return c == 0; }));
    for (SIZE_T i = 0; i < size; i += 4096) {
        if (base + i < hole || base + i >= hole + 3 * 4096) {
            ASSERT_EQ(base[i + 9], (unsigned char)(i / 4096 + 1)) << i;
        }
    }
    ASSERT_TRUE(VirtualFree(base, size, MEM_DECOMMIT));
    ASSERT_EQ(VirtualAlloc(base, size, MEM_COMMIT, PAGE_READWRITE), base);
    EXPECT_TRUE(std::all_of(base, base + size, [](unsigned char c) { return c == 0; }));
    ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

// A region committed writable where a released one's pages still wait to be dropped takes them
// cleared: it reads zero and its first use takes no fault per page.  One reserved there, or
// committed read-only, gets them dropped.
TEST(W32Memory, ARegionCommittedOverReleasedPagesTakesThemCleared)
{
    const SIZE_T n = 16 * 4096;
    auto *a = (unsigned char *)VirtualAlloc(nullptr, n, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(a, nullptr);
    memset(a, 0x6B, n);
    ASSERT_TRUE(VirtualFree(a, 0, MEM_RELEASE));
    auto *b = (unsigned char *)VirtualAlloc(a, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_EQ(b, a);
    EXPECT_EQ(resident_pages(b, n), n / 4096);
    rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    EXPECT_TRUE(std::all_of(b, b + n, [](unsigned char c) { return c == 0; }));
    memset(b, 0x3C, n);
    getrusage(RUSAGE_THREAD, &after);
#ifndef PF_SHADOW_FAULTS
    EXPECT_LT(after.ru_minflt - before.ru_minflt, 8);
#endif
    ASSERT_TRUE(VirtualFree(b, 0, MEM_RELEASE));
    for (DWORD type : {MEM_RESERVE, MEM_RESERVE | MEM_COMMIT}) {
        auto *c = (unsigned char *)VirtualAlloc(a, n, type, type == MEM_RESERVE ? PAGE_NOACCESS : PAGE_READONLY);
        ASSERT_EQ(c, a);
        EXPECT_EQ(resident_pages(c, n), 0u) << type;
        if (type != MEM_RESERVE) {
            EXPECT_TRUE(std::all_of(c, c + n, [](unsigned char x) { return x == 0; }));
        }
        ASSERT_TRUE(VirtualFree(c, 0, MEM_RELEASE));
        // Stale again for the next round.
        ASSERT_EQ(VirtualAlloc(a, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), a);
        memset(a, 0x6B, n);
        ASSERT_TRUE(VirtualFree(a, 0, MEM_RELEASE));
    }
}

TEST(W32Memory, ReserveAtAGivenAddress)
{
    void *a = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(VirtualFree(a, 0, MEM_RELEASE));
    // The freed place can be asked for again, by any address within its first granule.
    void *b = VirtualAlloc((char *)a + 1000, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    EXPECT_EQ(b, a);
    EXPECT_EQ(VirtualAlloc(a, 4096, MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(VirtualFree(b, 0, MEM_RELEASE));
}

// Released pages are given back to the host late (in batches); wherever a later region lands on
// them, however it is asked for, its committed pages read zero and no other region's bytes.
TEST(W32Memory, ReleasedPagesComeBackZeroWhereverTheyAreReserved)
{
    enum how { SAME_ADDRESS, ANY_ADDRESS, SPANNING_TWO, INSIDE_ONE, DECOMMITTED_THEN_RELEASED };
    for (how h : {SAME_ADDRESS, ANY_ADDRESS, SPANNING_TWO, INSIDE_ONE, DECOMMITTED_THEN_RELEASED}) {
        SCOPED_TRACE(h);
        // Two neighbouring regions, both written, released one after the other with no commit
        // between (a pool destroyed chunk by chunk).
        auto *a = (unsigned char *)VirtualAlloc(nullptr, 4 * 65536, MEM_RESERVE, PAGE_NOACCESS);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(VirtualFree(a, 0, MEM_RELEASE));
        auto *p = (unsigned char *)VirtualAlloc(a, 2 * 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        auto *q = (unsigned char *)VirtualAlloc(a + 2 * 65536, 2 * 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        ASSERT_EQ(p, a);
        ASSERT_EQ(q, a + 2 * 65536);
        memset(p, 0x5A, 2 * 65536);
        memset(q, 0xA5, 2 * 65536);
        if (h == DECOMMITTED_THEN_RELEASED) {
            ASSERT_TRUE(VirtualFree(p + 4096, 8192, MEM_DECOMMIT));
        }
        ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
        ASSERT_TRUE(VirtualFree(q, 0, MEM_RELEASE));
        EXPECT_EQ(query(p).State, MEM_FREE);
        EXPECT_EQ(query(q + 65536).State, MEM_FREE);
        unsigned char *r = nullptr;
        SIZE_T size = 0;
        switch (h) {
        case SAME_ADDRESS:
        case DECOMMITTED_THEN_RELEASED:
            size = 2 * 65536;
            r = (unsigned char *)VirtualAlloc(p, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
            EXPECT_EQ(r, p);
            break;
        case ANY_ADDRESS:   // the lowest gap that fits is the place just freed
            size = 65536;
            r = (unsigned char *)VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
            break;
        case SPANNING_TWO:
            size = 2 * 65536;
            r = (unsigned char *)VirtualAlloc(p + 65536, size, MEM_RESERVE, PAGE_NOACCESS);
            EXPECT_EQ(r, p + 65536);
            EXPECT_EQ(VirtualAlloc(r, size, MEM_COMMIT, PAGE_READWRITE), r);
            break;
        case INSIDE_ONE:   // reserved first, committed page by page later
            size = 65536;
            r = (unsigned char *)VirtualAlloc(q + 65536, size, MEM_RESERVE, PAGE_NOACCESS);
            EXPECT_EQ(r, q + 65536);
            for (SIZE_T o = 0; o < size; o += 4096)
                EXPECT_EQ(VirtualAlloc(r + o, 4096, MEM_COMMIT, PAGE_READWRITE), r + o);
            break;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(query(r).State, MEM_COMMIT);
        EXPECT_EQ(std::count_if(r, r + size, [](unsigned char c) { return c != 0; }), 0);
        EXPECT_TRUE(VirtualFree(r, 0, MEM_RELEASE));
    }
}

// A place reserved over released pages is the caller's at once: a shared view mapped there (as
// the card's memory and the kernel's locked pages are) keeps its bytes and stays readable when
// the pages released before it are dropped later (by the next commit anywhere).
TEST(W32Memory, AViewOverReleasedPagesOutlivesTheirDrop)
{
    auto *p = (unsigned char *)VirtualAlloc(nullptr, 2 * 65536, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(p, nullptr);
    memset(p, 0x5A, 2 * 65536);
    ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    ASSERT_EQ(VirtualAlloc(p, 2 * 65536, MEM_RESERVE, PAGE_NOACCESS), p);
    int fd = memfd_create("view", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 2 * 65536), 0);
    ASSERT_EQ(mmap(p, 2 * 65536, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0), (void *)p);
    memset(p, 0x33, 2 * 65536);
    void *other = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(std::count_if(p, p + 2 * 65536, [](unsigned char c) { return c != 0x33; }), 0);
    mmap(p, 2 * 65536, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    close(fd);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(other, 0, MEM_RELEASE));
}

// Releasing this much and committing anything drops every released page not yet dropped, so a
// test starts without the stale pages of the ones before it.
void drop_released_pages(void)
{
    const SIZE_T big = 2u << 20;
    auto *p = (unsigned char *)VirtualAlloc(nullptr, big, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(p, nullptr);
    memset(p, 1, big);
    ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    void *q = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READONLY);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(VirtualFree(q, 0, MEM_RELEASE));
    ASSERT_EQ(resident_pages(p, big), 0u);
}

// A block a pool gives back in the middle of a job (an array grown past its chunk) leaves its
// pages stale: a later region committed writable with no address asked for goes onto them, above
// a lower free place that holds none, and takes them cleared and resident, with no drop and no
// fault on first use.  A region committed read-only, or asked for from the top, does not take
// them; commits elsewhere leave a few stale pages in memory, and drop them once more than a
// megabyte has gathered.
TEST(W32Memory, ARegionCommittedWritableGoesOntoReleasedPages)
{
    drop_released_pages();
    const SIZE_T n = 16 * 4096;
    auto *low = (unsigned char *)VirtualAlloc(nullptr, n, MEM_RESERVE, PAGE_NOACCESS);
    auto *a = (unsigned char *)VirtualAlloc(nullptr, n, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(low, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_LT(low, a);
    memset(a, 0x6B, n);
    ASSERT_TRUE(VirtualFree(low, 0, MEM_RELEASE));   // reserved only: a free place, no pages
    ASSERT_TRUE(VirtualFree(a, 0, MEM_RELEASE));
    auto *b = (unsigned char *)VirtualAlloc(nullptr, n / 2, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_EQ(b, a);
    EXPECT_EQ(resident_pages(b, n / 2), n / 8192);
    rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    EXPECT_TRUE(std::all_of(b, b + n / 2, [](unsigned char c) { return c == 0; }));
    memset(b, 0x3C, n / 2);
    getrusage(RUSAGE_THREAD, &after);
#ifndef PF_SHADOW_FAULTS
    EXPECT_LT(after.ru_minflt - before.ru_minflt, 4);
#endif
    ASSERT_TRUE(VirtualFree(b, 0, MEM_RELEASE));
    for (DWORD protect : {PAGE_READONLY, PAGE_READWRITE}) {
        for (DWORD type : {MEM_COMMIT, MEM_COMMIT | MEM_TOP_DOWN}) {
            if (protect == PAGE_READWRITE && type == MEM_COMMIT)
                continue;   // the case above
            auto *c = (unsigned char *)VirtualAlloc(nullptr, n, type, protect);
            ASSERT_NE(c, nullptr);
            EXPECT_NE(c, a) << protect << " " << type;
            EXPECT_EQ(resident_pages(a, n), n / 4096) << "a commit elsewhere dropped them";
            ASSERT_TRUE(VirtualFree(c, 0, MEM_RELEASE));
        }
    }
    drop_released_pages();
    EXPECT_EQ(resident_pages(a, n), 0u);
}

TEST(W32Memory, BadRequestsFailWithWindowsErrors)
{
    auto *r = (char *)VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(r, nullptr);
    struct {
        LPVOID address;
        SIZE_T size;
        DWORD type, protect, error;
    } allocs[] = {
        {nullptr, 0, MEM_COMMIT, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
        {nullptr, 4096, 0, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
        {nullptr, 4096, MEM_COMMIT | 0x80000000u, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
        {nullptr, 4096, MEM_COMMIT, 0x1234, ERROR_INVALID_PARAMETER},
        {(LPVOID)(uintptr_t)0x1000, 4096, MEM_COMMIT, PAGE_READWRITE, ERROR_INVALID_ADDRESS},
        {r + 60000, 8192, MEM_COMMIT, PAGE_READWRITE, ERROR_INVALID_ADDRESS},   // runs past the region
        {nullptr, (SIZE_T)3 << 30, MEM_RESERVE, PAGE_READWRITE, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (auto &c : allocs) {
        SetLastError(0);
        EXPECT_EQ(VirtualAlloc(c.address, c.size, c.type, c.protect), nullptr) << c.size << " " << c.type;
        EXPECT_EQ(GetLastError(), c.error) << c.size << " " << c.type;
    }
    struct {
        LPVOID address;
        SIZE_T size;
        DWORD type, error;
    } frees[] = {
        {r, 4096, MEM_RELEASE, ERROR_INVALID_PARAMETER},       // release takes size 0
        {r + 4096, 0, MEM_RELEASE, ERROR_INVALID_PARAMETER},   // and the base
        {r, 0, MEM_DECOMMIT | MEM_RELEASE, ERROR_INVALID_PARAMETER},
        {(LPVOID)(uintptr_t)0x1000, 0, MEM_RELEASE, ERROR_INVALID_ADDRESS},
    };
    for (auto &c : frees) {
        SetLastError(0);
        EXPECT_FALSE(VirtualFree(c.address, c.size, c.type));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(VirtualFree(r, 0, MEM_RELEASE));
}

TEST(W32Memory, CommitLimitRefusesAndCounts)
{
    SIZE_T before = w32_committed_bytes();
    w32_set_commit_limit(before + (1 << 20));
    EXPECT_EQ(VirtualAlloc(nullptr, 2 << 20, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_COMMITMENT_LIMIT);
    void *a = VirtualAlloc(nullptr, 1 << 19, MEM_COMMIT, PAGE_READWRITE);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(w32_committed_bytes(), before + (1 << 19));
    w32_set_commit_limit(0);
    EXPECT_TRUE(VirtualFree(a, 0, MEM_RELEASE));
    EXPECT_EQ(w32_committed_bytes(), before);
}

// Threads allocating and freeing at once never get overlapping regions.
TEST(W32Memory, ThreadsGetDisjointRegions)
{
    std::vector<std::thread> ts;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t, &bad] {
            std::vector<unsigned char *> mine;
            for (int i = 0; i < 100; i++) {
                auto *p = (unsigned char *)VirtualAlloc(nullptr, 4096 * (1 + i % 3), MEM_COMMIT, PAGE_READWRITE);
                if (!p) {
                    bad[t]++;
                    continue;
                }
                memset(p, t + 1, 4096);
                mine.push_back(p);
                if (i % 4 == 3) {
                    VirtualFree(mine.front(), 0, MEM_RELEASE);
                    mine.erase(mine.begin());
                }
            }
            for (auto *p : mine) {
                bad[t] += std::count_if(p, p + 4096, [t](unsigned char c) { return c != t + 1; });
                VirtualFree(p, 0, MEM_RELEASE);
            }
        });
    for (auto &t : ts)
        t.join();
    for (int b : bad)
        EXPECT_EQ(b, 0);
}

// Pool chunks come zero, also where one was used and given back before; they never overlap, also
// when threads take and give them at once; their memory goes back to the arena when all of them
// have.
TEST(W32Memory, PoolChunksAreZeroDisjointAndGoBack)
{
    const u32 chunk = 131072;
    auto take = [&] {
        u32 s = chunk;
        auto *m = (unsigned char *)w32_alloc_chunk(&s);
        EXPECT_EQ(s, chunk);
        EXPECT_TRUE(m && in_arena(m, s));
        return m;
    };
    auto zero = [&](const unsigned char *m) { return std::all_of(m, m + chunk, [](unsigned char c) { return c == 0; }); };
    std::vector<unsigned char *> held;
    for (int i = 0; i < 40; i++) {   // more than two slabs
        held.push_back(take());
        ASSERT_TRUE(held.back());
        EXPECT_TRUE(zero(held.back())) << i;
        memset(held.back(), i + 1, chunk);
    }
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(held[i][chunk / 2], i + 1) << i;   // no chunk overlaps another
    for (int i = 0; i < 40; i += 2)
        w32_free_chunk(held[i], chunk);
    for (int i = 0; i < 40; i += 2) {
        held[i] = take();
        EXPECT_TRUE(zero(held[i])) << "again " << i;
        memset(held[i], 0xEE, chunk);
    }
    for (int i = 1; i < 40; i += 2)
        EXPECT_EQ(held[i][chunk - 1], i + 1) << i;
    for (unsigned char *m : held)
        w32_free_chunk(m, chunk);
    for (unsigned char *m : held)
        EXPECT_EQ(query(m).State, MEM_FREE);

    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            for (int round = 0; round < 30; round++) {
                unsigned char *mine[5];
                for (auto &m : mine) {
                    u32 s = chunk;
                    m = (unsigned char *)w32_alloc_chunk(&s);
                    if (!m || !zero(m))
                        bad++;
                    else
                        memset(m, t + 1, chunk);
                }
                std::this_thread::yield();
                for (auto &m : mine) {
                    if (m && (m[0] != t + 1 || m[chunk - 1] != t + 1))
                        bad++;
                    if (m)
                        w32_free_chunk(m, chunk);
                }
            }
        });
    for (auto &th : ts)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(W32System, SystemInfoAndChunkRounding)
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    EXPECT_EQ(si.dwAllocationGranularity, 65536u);
    EXPECT_EQ(si.dwPageSize, 4096u);
    EXPECT_GE(si.dwNumberOfProcessors, 1u);
    struct {
        u32 ask, got;
    } cases[] = {{1, 65536}, {65536, 65536}, {131072, 131072}, {131073, 196608}};
    for (auto c : cases) {
        u32 s = c.ask;
        void *m = w32_alloc_chunk(&s);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(s, c.got);
        EXPECT_TRUE(in_arena(m, s));
        w32_free_chunk(m, s);
    }
    u32 huge = 0xFFFFFFFFu;
    EXPECT_EQ(w32_alloc_chunk(&huge), nullptr);
}

TEST(W32System, AnsiCodePage)
{
    const char *old = getenv(W32_ACP_ENV);
    std::string saved = old ? old : "";
    unsetenv(W32_ACP_ENV);
    EXPECT_EQ(GetACP(), 1252u);
    setenv(W32_ACP_ENV, "1250", 1);
    EXPECT_EQ(GetACP(), 1250u);
    setenv(W32_ACP_ENV, "junk", 1);
    EXPECT_EQ(GetACP(), 1252u);
    w32_set_acp(932);
    EXPECT_EQ(GetACP(), 932u);
    w32_set_acp(0);
    if (old)
        setenv(W32_ACP_ENV, saved.c_str(), 1);
    else
        unsetenv(W32_ACP_ENV);
}

TEST(W32System, ModuleFileNames)
{
    char buf[MAX_PATH];
    HMODULE lib = w32_library_module();
    EXPECT_EQ(GetModuleFileNameA(lib, buf, sizeof buf), strlen(W32_LIBRARY_PATH));
    EXPECT_STREQ(buf, "C:\\WINDOWS\\SYSTEM32\\PFVRA11.DLL");
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(lib, buf, 6), 6u);   // truncated: the size comes back
    EXPECT_STREQ(buf, "C:\\WI");
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    char prog[4096];
    EXPECT_EQ(GetModuleFileNameA(nullptr, prog, sizeof prog), (DWORD)n);
    EXPECT_STREQ(prog, exe);
    EXPECT_EQ(GetModuleFileNameA((HMODULE)buf, prog, sizeof prog), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(W32System, Addr32TakesArenaPointersAndAbortsAboveFourGiB)
{
    void *p = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(w32_addr32(p), (uint32_t)(uintptr_t)p);
    EXPECT_EQ(w32_ptr32(w32_addr32(p)), p);
    EXPECT_EQ(w32_addr32(nullptr), 0u);
    VirtualFree(p, 0, MEM_RELEASE);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(w32_addr32((void *)(uintptr_t)0x100000000ull), "32 bits");
}

} // namespace
