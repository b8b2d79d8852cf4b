// Kernel stand-in: pool, memory descriptor lists and frames, caller mappings, caller-memory
// copies, the machine's PCI bus, board views and registers, interrupts and the registry.
#include "platform/nt/nt.h"
#include "platform/win32/w32_memory.h"
#include "platform/win32/w32_registry.h"
#include "tests/support/pf_test.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(NtPool, BlocksAreDistinctAlignedAndCounted)
{
    SIZE_T base = nt_pool_in_use();
    void *small[3] = {ExAllocatePool(NonPagedPool, 10), ExAllocatePool(NonPagedPool, 10),
                      ExAllocatePool(NonPagedPool, 2048)};
    void *big = ExAllocatePoolWithTag(NonPagedPool, 3 * 4096 + 1, 0);
    ASSERT_TRUE(small[0] && small[1] && small[2] && big);
    EXPECT_NE(small[0], small[1]);
    EXPECT_EQ((uintptr_t)big & 0xfff, 0u);
    EXPECT_LT((uintptr_t)big, 0x100000000ull);
    memset(big, 1, 4 * 4096);
    EXPECT_EQ(nt_pool_in_use(), base + 4);
    EXPECT_EQ(ExAllocatePool(NonPagedPool, 0), nullptr);
    EXPECT_EQ(ExAllocatePool(NonPagedPool, (SIZE_T)1 << 40), nullptr);
    for (void *p : small)
        ExFreePool(p);
    ExFreePool(big);
    EXPECT_EQ(nt_pool_in_use(), base);
}

// A block starts zero whether its pages are fresh, were written and freed, or both (a larger
// block over a freed one and the fresh pages after it); small blocks too.
TEST(NtPool, BlocksStartZeroOverFreshAndReusedPages)
{
    auto zero = [](const void *p, size_t n) {
        const uint8_t *b = (const uint8_t *)p;
        return std::all_of(b, b + n, [](uint8_t c) { return c == 0; });
    };
    for (size_t pages : {1, 3, 8}) {
        SCOPED_TRACE(pages);
        uint8_t *a = (uint8_t *)ExAllocatePool(NonPagedPool, pages * 4096);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(zero(a, pages * 4096));
        memset(a, 0xC3, pages * 4096);
        ExFreePool(a);
        // The same pages again, then more than they were: the first fit starts where a started.
        uint8_t *b = (uint8_t *)ExAllocatePool(NonPagedPool, pages * 4096);
        ASSERT_EQ(b, a);
        EXPECT_TRUE(zero(b, pages * 4096));
        memset(b, 0x3C, pages * 4096);
        ExFreePool(b);
        uint8_t *c = (uint8_t *)ExAllocatePool(NonPagedPool, (pages + 5) * 4096);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(zero(c, (pages + 5) * 4096));
        memset(c, 0x5A, (pages + 5) * 4096);
        ExFreePool(c);
    }
    std::vector<void *> small;
    for (int i = 0; i < 600; i++) {
        small.push_back(ExAllocatePool(NonPagedPool, 24));
        ASSERT_NE(small.back(), nullptr);
        EXPECT_TRUE(zero(small.back(), 24));
        memset(small.back(), 0xEE, 32);
    }
    for (void *p : small)
        ExFreePool(p);
    for (int i = 0; i < 600; i++) {
        void *p = ExAllocatePool(NonPagedPool, 24);
        EXPECT_TRUE(zero(p, 32));
        small[(size_t)i] = p;
    }
    for (void *p : small)
        ExFreePool(p);
}

// Freeing what the pool never gave out stops the process with a message, as the kernel would stop,
// instead of corrupting the pool for later allocations.
TEST(NtPoolDeathTest, FreeingTheInsideOfABlockStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t *big = (uint8_t *)ExAllocatePool(NonPagedPool, 3 * 4096);
    ASSERT_NE(big, nullptr);
    EXPECT_DEATH(ExFreePool(big + 4096), "not allocated");
    EXPECT_DEATH(ExFreePool(big + 16), "not allocated");
    ExFreePool(big);
    EXPECT_DEATH(ExFreePool(big), "not allocated");
}

TEST(NtMdl, PoolPagesGetFramesAndACallerMapping)
{
    uint8_t *p = (uint8_t *)ExAllocatePool(NonPagedPool, 2 * 4096);
    MDL *m = IoAllocateMdl(p, 2 * 4096, 0, 0, nullptr);
    ASSERT_EQ(m->Pages, 2u);
    uint32_t frames = bd_frames_granted();
    MmBuildMdlForNonPagedPool(m);
    EXPECT_EQ(bd_frames_granted(), frames + 2);
    EXPECT_EQ(bd_frame_host(MmGetMdlPfnArray(m)[1] << 12), p + 4096);
    uint8_t *u = (uint8_t *)MmMapLockedPages(m, UserMode);
    ASSERT_NE(u, nullptr);
    EXPECT_NE(u, p) << "the caller sees the pages at a second address";
    p[4100] = 0x77;
    EXPECT_EQ(u[4100], 0x77);
    EXPECT_EQ(nt_user_mappings(), 1u);
    MmUnmapLockedPages(u, m);
    EXPECT_EQ(nt_user_mappings(), 0u);
    IoFreeMdl(m);
    EXPECT_EQ(bd_frames_granted(), frames);
    ExFreePool(p);
}

// A caller's view of written pool pages, of any length: it shows the pages and nothing else is
// writable around it; unmapped, nothing of it is left to read, and the pages stay the kernel's.
TEST(NtMdl, CallerViewsOfEveryLengthShowTheirPagesAndGoWhole)
{
    for (ULONG pages : {1u, 7u, 8u, 32u, 33u, 34u, 40u}) {
        SCOPED_TRACE(pages);
        uint8_t *p = (uint8_t *)ExAllocatePool(NonPagedPool, 4096 * (SIZE_T)pages);
        ASSERT_NE(p, nullptr);
        for (ULONG i = 0; i < pages; i++)
            p[4096 * i + 5] = (uint8_t)(i + 1);
        MDL *m = IoAllocateMdl(p, 4096 * pages, 0, 0, nullptr);
        MmBuildMdlForNonPagedPool(m);
        uint8_t *u = (uint8_t *)MmMapLockedPages(m, UserMode);
        ASSERT_NE(u, nullptr);
        uint8_t b[8] = {};
        for (ULONG i = 0; i < pages; i++)
            EXPECT_EQ(u[4096 * i + 5], i + 1);
        u[4096 * pages - 1] = 0x5a;
        EXPECT_EQ(p[4096 * pages - 1], 0x5a) << "one memory";
        EXPECT_EQ(nt_copy_to_user(u + 4096 * pages, b, 8), STATUS_ACCESS_VIOLATION) << "after the view";
        // What precedes the view in its own reservation reads zero and takes no writes.
        MEMORY_BASIC_INFORMATION at{}, ahead{};
        ASSERT_NE(VirtualQuery(u, &at, sizeof at), 0u);
        int own = VirtualQuery(u - 1, &ahead, sizeof ahead) && ahead.AllocationBase == at.AllocationBase;
        if (own) {
            uint8_t z[8] = {1};
            EXPECT_EQ(nt_copy_to_user(u - 8, b, 8), STATUS_ACCESS_VIOLATION) << "before the view";
            EXPECT_EQ(nt_copy_from_user(z, at.AllocationBase, 8), STATUS_SUCCESS);
            EXPECT_EQ(std::count(z, z + 8, 0), 8);
        }
        MmUnmapLockedPages(u, m);
        EXPECT_EQ(m->UserVa, nullptr);
        for (uint8_t *q : {u, u + 4096 * pages - 8})
            EXPECT_EQ(nt_copy_from_user(b, q, 8), STATUS_ACCESS_VIOLATION) << q - u;
        if (own) {
            EXPECT_EQ(nt_copy_from_user(b, at.AllocationBase, 8), STATUS_ACCESS_VIOLATION) << "nothing ahead is left";
        }
        EXPECT_EQ(p[4096 * pages - 1], 0x5a) << "the kernel's pages stay";
        IoFreeMdl(m);
        ExFreePool(p);
    }
}

// Views cleared together before they are unmapped (a closing driver handle's blocks): until each
// is unmapped it still shows its pages and writes reach them; unmapped, nothing of any is left.
// Addresses that are no view are passed over.
TEST(NtMdl, CallerViewsClearedTogetherThenUnmapped)
{
    const ULONG lengths[] = {1, 8, 33, 34, 40};
    const int n = sizeof lengths / sizeof lengths[0];
    uint8_t *pool[n], *view[n];
    MDL *mdl[n];
    ULONG maps = nt_user_mappings();
    for (int k = 0; k < n; k++) {
        pool[k] = (uint8_t *)ExAllocatePool(NonPagedPool, 4096 * (SIZE_T)lengths[k]);
        ASSERT_NE(pool[k], nullptr);
        for (ULONG i = 0; i < lengths[k]; i++)
            pool[k][4096 * i + 9] = (uint8_t)(16 * k + i + 1);
        mdl[k] = IoAllocateMdl(pool[k], 4096 * lengths[k], 0, 0, nullptr);
        MmBuildMdlForNonPagedPool(mdl[k]);
        view[k] = (uint8_t *)MmMapLockedPages(mdl[k], UserMode);
        ASSERT_NE(view[k], nullptr);
    }
    uint8_t outside = 0x6b;
    void *cleared[n + 2] = {&outside, nullptr};
    for (int k = 0; k < n; k++)
        cleared[k + 2] = view[k];
    nt_user_views_clear(cleared, n + 2);
    EXPECT_EQ(nt_user_mappings(), maps + n);
    EXPECT_EQ(outside, 0x6b) << "no view: left alone";
    for (int k = 0; k < n; k++) {
        for (ULONG i = 0; i < lengths[k]; i++)
            EXPECT_EQ(view[k][4096 * i + 9], (uint8_t)(16 * k + i + 1)) << k << " " << i;
        view[k][4096 * lengths[k] - 1] = 0xa5;
        EXPECT_EQ(pool[k][4096 * lengths[k] - 1], 0xa5) << "one memory still";
    }
    uint8_t b[8];
    for (int k = 0; k < n; k++) {
        MmUnmapLockedPages(view[k], mdl[k]);
        for (uint8_t *q : {view[k], view[k] + 4096 * lengths[k] - 8})
            EXPECT_EQ(nt_copy_from_user(b, q, 8), STATUS_ACCESS_VIOLATION) << k;
        EXPECT_EQ(pool[k][9], (uint8_t)(16 * k + 1)) << "the kernel's pages stay";
        IoFreeMdl(mdl[k]);
        ExFreePool(pool[k]);
    }
    EXPECT_EQ(nt_user_mappings(), maps);
}

// Non-paged pool is resident: a large block's pages, and a caller's mapping of them, are used
// without a fault each (a sanitizer's shadow of them may take a few).
TEST(NtMdl, NonPagedPagesAndTheirCallerMappingTakeNoFaults)
{
#ifdef PF_SHADOW_FAULTS
    GTEST_SKIP() << "page faults include the sanitizer's shadow";
#endif
    if (!pf_host_populates())
        GTEST_SKIP() << "the host kernel cannot make pages resident in one call";
    const int pages = 16;
    auto faults = [] {
        rusage u;
        getrusage(RUSAGE_THREAD, &u);
        return u.ru_minflt + u.ru_majflt;
    };
    uint8_t *p = (uint8_t *)ExAllocatePool(NonPagedPool, pages * 4096);
    ASSERT_NE(p, nullptr);
    long before = faults();
    for (int i = 0; i < pages; i++)
        p[i * 4096 + 1] = (uint8_t)(i + 1);
    EXPECT_LT(faults() - before, pages / 4);
    MDL *m = IoAllocateMdl(p, pages * 4096, 0, 0, nullptr);
    MmBuildMdlForNonPagedPool(m);
    uint8_t *u = (uint8_t *)MmMapLockedPages(m, UserMode);
    ASSERT_NE(u, nullptr);
    before = faults();
    int sum = 0;
    for (int i = 0; i < pages; i++)
        sum += u[i * 4096 + 1];
    EXPECT_LT(faults() - before, pages / 4);
    EXPECT_EQ(sum, pages * (pages + 1) / 2);
    MmUnmapLockedPages(u, m);
    IoFreeMdl(m);
    ExFreePool(p);
}

TEST(NtMdl, ProbeAndLockCallerPages)
{
    uint8_t *a = (uint8_t *)VirtualAlloc(nullptr, 3 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(a, nullptr);
    uint32_t frames = bd_frames_granted();
    struct {
        size_t off, len;
        LOCK_OPERATION op;
        NTSTATUS expect;
        ULONG pages;
    } cases[] = {
        {100, 5000, IoWriteAccess, STATUS_SUCCESS, 2},
        {4096, 4096, IoReadAccess, STATUS_SUCCESS, 1},
        {4000, 9000, IoWriteAccess, STATUS_ACCESS_VIOLATION, 0},   // runs past the region
        {2 * 4096, 100, IoReadAccess, STATUS_ACCESS_VIOLATION, 0},    // decommitted below
    };
    VirtualFree(a + 2 * 4096, 4096, MEM_DECOMMIT);
    for (auto &c : cases) {
        MDL *m = IoAllocateMdl(a + c.off, (ULONG)c.len, 0, 0, nullptr);
        EXPECT_EQ(MmProbeAndLockPages(m, UserMode, c.op), c.expect) << c.off;
        EXPECT_EQ(nt_locked_pages(), c.pages);
        EXPECT_EQ(bd_frames_granted(), frames + c.pages);
        if (c.pages) {
            EXPECT_EQ(bd_frame_host(m->Pfn[0] << 12), a + (c.off & ~(size_t)0xfff));
            MmUnlockPages(m);
        }
        IoFreeMdl(m);
        EXPECT_EQ(nt_locked_pages(), 0u);
    }
    EXPECT_EQ(bd_frames_granted(), frames);
    VirtualFree(a, 0, MEM_RELEASE);
    // A read-only page locks for reading only, whether it was read before or not; so does a
    // read-only page behind a writable one, and a locked range keeps its bytes.
    for (int touched : {0, 1}) {
        uint8_t *ro = (uint8_t *)VirtualAlloc(nullptr, 2 * 4096, MEM_RESERVE, PAGE_NOACCESS);
        ASSERT_EQ(VirtualAlloc(ro, 4096, MEM_COMMIT, PAGE_READWRITE), ro);
        ASSERT_EQ(VirtualAlloc(ro + 4096, 4096, MEM_COMMIT, PAGE_READONLY), ro + 4096);
        ro[4000] = 0x3c;
        if (touched) {
            EXPECT_EQ(((volatile uint8_t *)ro)[4096 + 8], 0);
        }
        for (size_t off : {4096 + 8, 4000}) {
            MDL *m = IoAllocateMdl(ro + off, 200, 0, 0, nullptr);
            EXPECT_EQ(MmProbeAndLockPages(m, UserMode, IoWriteAccess), STATUS_ACCESS_VIOLATION) << off;
            EXPECT_EQ(MmProbeAndLockPages(m, UserMode, IoReadAccess), STATUS_SUCCESS) << off;
            IoFreeMdl(m);
        }
        MDL *m = IoAllocateMdl(ro + 3000, 1000, 0, 0, nullptr);
        EXPECT_EQ(MmProbeAndLockPages(m, UserMode, IoWriteAccess), STATUS_SUCCESS);
        EXPECT_EQ(ro[4000], 0x3c);
        IoFreeMdl(m);
        EXPECT_EQ(nt_locked_pages(), 0u);
        VirtualFree(ro, 0, MEM_RELEASE);
    }
}

TEST(NtUserCopy, BadAddressesFailCleanly)
{
    uint8_t buf[16] = {1, 2, 3};
    uint8_t *a = (uint8_t *)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    EXPECT_EQ(nt_copy_to_user(a + 4090, buf, 6), STATUS_SUCCESS);
    EXPECT_EQ(nt_copy_to_user(a + 4090, buf, 7), STATUS_ACCESS_VIOLATION) << "one byte past the page";
    EXPECT_EQ(nt_copy_from_user(buf, nullptr, 4), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(nt_copy_from_user(buf, (void *)(uintptr_t)0x7ffe0000u, 4), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(nt_copy_from_user(buf + 8, a + 4090, 3), STATUS_SUCCESS);
    EXPECT_EQ(buf[10], 3);
    EXPECT_EQ(nt_copy_from_user(buf, nullptr, 0), STATUS_SUCCESS);
    VirtualFree(a, 0, MEM_RELEASE);
}

struct machine : ::testing::Test {
    void SetUp() override
    {
        bd_fixture fx{};
        fx.count = 2;
        fx.slot[0] = 0;
        fx.board[0] = bd_config{518, 4u << 20, -1, 0, 0};
        fx.slot[1] = 3;
        fx.board[1] = bd_config{512, 1u << 20, -1, 0, 3};
        fx.memory_mb = 512;
        ASSERT_EQ(nt_machine_start(&fx), 1);
    }
    void TearDown() override { nt_machine_stop(); }
};

ULONG slot(ULONG dev, ULONG fn)
{
    PCI_SLOT_NUMBER s;
    s.AsULONG = 0;
    s.bits.DeviceNumber = dev;
    s.bits.FunctionNumber = fn;
    return s.AsULONG;
}

TEST_F(machine, PciScanShapes)
{
    uint8_t cfg[256];
    struct {
        ULONG bus, dev, fn, len, expect;
    } cases[] = {
        {1, 0, 0, 256, 0},      // no such bus
        {0, 1, 0, 256, 2},      // no device
        {0, 0, 1, 256, 2},      // function 1 of a board
        {0, 0, 0, 256, 256},
        {0, 3, 0, 64, 64},
    };
    for (auto &c : cases)
        EXPECT_EQ(HalGetBusData(PCIConfiguration, c.bus, slot(c.dev, c.fn), cfg, c.len), c.expect)
            << c.bus << " " << c.dev << " " << c.fn;
    uint32_t dw[64];
    HalGetBusData(PCIConfiguration, 0, slot(3, 0), dw, 256);
    EXPECT_EQ(dw[0] >> 16, 2u);
    EXPECT_EQ(dw[11] >> 16, 512u);
    EXPECT_EQ(nt_physical_pages(), 512u * 256u);
    // Configuration written through the HAL reads back, the identity does not change.
    dw[1] = 0x06;
    dw[3] = 0x4000;
    dw[0] = 0;
    EXPECT_EQ(HalSetBusData(PCIConfiguration, 0, slot(3, 0), dw, 256), 256u);
    uint32_t back[64];
    HalGetBusData(PCIConfiguration, 0, slot(3, 0), back, 256);
    EXPECT_EQ(back[3], 0x4000u);
    EXPECT_EQ(back[0] >> 16, 2u);
    nt_slot_resources r;
    ASSERT_EQ(HalAssignSlotResources(0, slot(3, 0), &r), STATUS_SUCCESS);
    EXPECT_EQ(r.memory.QuadPart, nt_board_physical(1).QuadPart);
    EXPECT_EQ(HalAssignSlotResources(0, slot(2, 0), &r), STATUS_DEVICE_DOES_NOT_EXIST);
}

TEST_F(machine, ViewsAtTheWishedAddressAndRegisterAccess)
{
    void *v;
    void *want = (void *)(uintptr_t)0x64000000u;
    ASSERT_EQ(nt_map_physical(nt_board_physical(0), BD_BAR_SIZE, want, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, want);
    void *again;
    EXPECT_EQ(nt_map_physical(nt_board_physical(1), BD_BAR_SIZE, want, &again), STATUS_CONFLICTING_ADDRESSES);
    PHYSICAL_ADDRESS bad;
    bad.QuadPart = 0x1000;
    EXPECT_EQ(nt_map_physical(bad, BD_BAR_SIZE, nullptr, &again), STATUS_INVALID_PARAMETER);
    // Registers through a kernel mapping; card memory shared with the caller's view.
    PHYSICAL_ADDRESS regs = nt_board_physical(0);
    volatile ULONG *r = (volatile ULONG *)MmMapIoSpace(regs, 4096, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(READ_REGISTER_ULONG(r + 203) >> 16, 518u);
    WRITE_REGISTER_ULONG(r + BD_W_RESET, 0x8000);
    EXPECT_EQ(bd_word(nt_board(0), BD_W_RESET), 0x8000u);
    PHYSICAL_ADDRESS link = regs;
    link.QuadPart += BD_CARD_REGS;
    volatile ULONG *l = (volatile ULONG *)MmMapIoSpace(link, 4096, 0);
    ASSERT_NE(l, nullptr);
    bd_set_reg(nt_board(0), 12, 99);
    EXPECT_EQ(READ_REGISTER_ULONG(l + 12), 99u);
    ((uint32_t *)((char *)v + BD_CARD_MEMORY))[1] = 0xabcdu;
    EXPECT_EQ(bd_read32(nt_board(0), BD_CARD_MEMORY + 4), 0xabcdu);
    EXPECT_EQ(READ_REGISTER_ULONG((volatile ULONG *)(uintptr_t)0x1000), 0xffffffffu) << "no board there";
    MmUnmapIoSpace((void *)l, 4096);
    MmUnmapIoSpace((void *)r, 4096);
    EXPECT_EQ(nt_unmap_physical(v), STATUS_SUCCESS);
}

// A driver maps three windows of each of up to ten boards (registers, status, link); the low
// arena must hold them all, so the mappings of one board share one view.
TEST(NtMachine, TenBoardsMapTheirWindows)
{
    bd_fixture fx{};
    fx.count = BD_MAX_SLOTS;
    for (int k = 0; k < BD_MAX_SLOTS; k++) {
        fx.slot[k] = k;
        fx.board[k] = bd_config{518, 1u << 20, -1, 0, k};
    }
    fx.memory_mb = 256;
    ASSERT_EQ(nt_machine_start(&fx), 1);
    const uint32_t off[3] = {0, BD_STATUS_WINDOW, BD_CARD_REGS};
    volatile ULONG *w[BD_MAX_SLOTS][3] = {};
    for (int k = 0; k < BD_MAX_SLOTS; k++)
        for (int i = 0; i < 3; i++) {
            PHYSICAL_ADDRESS p = nt_board_physical(k);
            p.QuadPart += off[i];
            w[k][i] = (volatile ULONG *)MmMapIoSpace(p, 4096, 0);
            ASSERT_NE(w[k][i], nullptr) << "board " << k << " window " << i;
        }
    for (int k = 0; k < BD_MAX_SLOTS; k++) {
        bd_set_reg(nt_board(k), 12, 100u + (uint32_t)k);
        EXPECT_EQ(READ_REGISTER_ULONG(w[k][2] + 12), 100u + (uint32_t)k);
        EXPECT_EQ(READ_REGISTER_ULONG(w[k][0] + 203) >> 16, 518u);
    }
    // Unmapping one window leaves the others of its board working.
    MmUnmapIoSpace((void *)w[3][0], 4096);
    EXPECT_EQ(READ_REGISTER_ULONG(w[3][2] + 12), 103u);
    for (int k = 0; k < BD_MAX_SLOTS; k++)
        for (int i = 0; i < 3; i++)
            if (k != 3 || i != 0)
                MmUnmapIoSpace((void *)w[k][i], 4096);
    EXPECT_EQ(READ_REGISTER_ULONG(w[3][2] + 12), 0xffffffffu) << "the last unmap removes the view";
    nt_machine_stop();
}

// The interrupt service routine runs under the interrupt lock; a board interrupt raised inside
// KeSynchronizeExecution is taken only after the synchronised routine ends.
struct isr_state {
    bd_board *b;
    std::atomic<int> calls{0};
    int in_sync = 0;
    int during_sync = 0;
};

BOOLEAN isr(KINTERRUPT *, void *ctx)
{
    isr_state *s = (isr_state *)ctx;
    if (s->in_sync)
        s->during_sync++;
    uint32_t st = bd_word(s->b, BD_W_XFER);
    if (!(st & (1u << 26)))
        return FALSE;
    bd_set_word(s->b, BD_W_XFER, 1u << 26);
    s->calls++;
    return TRUE;
}

TEST_F(machine, InterruptsAndSynchronisedSections)
{
    isr_state s;
    s.b = nt_board(0);
    KIRQL irql;
    ULONG aff;
    nt_slot_resources r;
    HalAssignSlotResources(0, slot(0, 0), &r);
    ULONG vec = HalGetInterruptVector(0, r.level, r.vector, &irql, &aff);
    KINTERRUPT *intr;
    EXPECT_EQ(IoConnectInterrupt(&intr, isr, &s, 0x99), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(IoConnectInterrupt(&intr, isr, &s, vec), STATUS_SUCCESS);
    bd_set_word(s.b, BD_W_XFER_EN, 1u << 26);
    bd_set_word(s.b, BD_W_SUM9, 1u << 2);
    bd_set_word(s.b, BD_W_QCTL, 2);
    bd_set_word(s.b, BD_W_XFER_CTL, 8u | 0x2F000000u);
    bd_step(s.b);
    EXPECT_EQ(s.calls.load(), 1);
    EXPECT_EQ(bd_irq_line(s.b), 0);
    KeSynchronizeExecution(intr, [](void *ctx) -> BOOLEAN {
        isr_state *st = (isr_state *)ctx;
        st->in_sync = 1;
        bd_set_word(st->b, BD_W_XFER_CTL, 8u | 0x2F000000u);
        bd_step(st->b);   // the board raises its line now
        st->in_sync = 0;
        return TRUE;
    }, &s);
    EXPECT_EQ(s.during_sync, 0);
    EXPECT_EQ(s.calls.load(), 2);
    // Free-running card thread raising interrupts while this thread synchronises with them.
    bd_run_free(s.b, 1);
    for (int i = 0; i < 50; i++) {
        KeSynchronizeExecution(intr, [](void *ctx) -> BOOLEAN {
            bd_set_word(((isr_state *)ctx)->b, BD_W_XFER_CTL, 8u | 0x2F000000u);
            return TRUE;
        }, &s);
        for (int ms = 0; ms < 5000 && s.calls.load() < 3 + i; ms++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bd_run_free(s.b, 0);
    EXPECT_EQ(s.calls.load(), 52);
    IoDisconnectInterrupt(intr);
}

// Deferred calls that an interrupt routine queues run after it: on the board's own card thread
// when that thread delivered the interrupt (whoever the call wakes is then woken by the card, one
// hand-over instead of two, which on a busy machine each wait for a processor), on the DPC thread
// otherwise (never on a caller that drove the board itself); one at a time either way.
struct dpc_state : isr_state {
    KDPC dpc;
    std::atomic<int> runs{0}, inside{0}, overlapped{0}, on_card{0}, on_caller{0};
    std::thread::id caller = std::this_thread::get_id();
};

void count_dpc(KDPC *, void *ctx, void *, void *)
{
    dpc_state *s = (dpc_state *)ctx;
    if (s->inside.fetch_add(1) != 0)
        s->overlapped++;
    s->on_card += bd_is_card_thread(s->b);
    s->on_caller += std::this_thread::get_id() == s->caller;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    s->inside--;
    s->runs++;
}

BOOLEAN isr_queueing(KINTERRUPT *i, void *ctx)
{
    BOOLEAN mine = isr(i, ctx);
    if (mine)
        KeInsertQueueDpc(&((dpc_state *)ctx)->dpc, nullptr, nullptr);
    return mine;
}

TEST_F(machine, DeferredCallsOfTheCardThreadRunOnIt)
{
    ASSERT_TRUE(nt_dpc_flush());
    dpc_state s;
    s.b = nt_board(0);
    KeInitializeDpc(&s.dpc, count_dpc, &s);
    KIRQL irql;
    ULONG aff;
    nt_slot_resources r;
    HalAssignSlotResources(0, slot(0, 0), &r);
    KINTERRUPT *intr;
    ASSERT_EQ(IoConnectInterrupt(&intr, isr_queueing, &s, HalGetInterruptVector(0, r.level, r.vector, &irql, &aff)),
              STATUS_SUCCESS);
    bd_set_word(s.b, BD_W_XFER_EN, 1u << 26);
    bd_set_word(s.b, BD_W_SUM9, 1u << 2);
    bd_set_word(s.b, BD_W_QCTL, 2);
    // Step mode: this thread delivers the interrupt; the DPC thread runs the call.
    bd_set_word(s.b, BD_W_XFER_CTL, 8u | 0x2F000000u);
    bd_step(s.b);
    ASSERT_TRUE(nt_dpc_flush());
    EXPECT_EQ(s.runs.load(), 1);
    EXPECT_EQ(s.on_caller.load(), 0);
    EXPECT_EQ(s.on_card.load(), 0);
    // Free-running: the card thread delivers and runs what it queued, while this thread queues
    // the same call now and then, which the DPC thread runs.
    bd_run_free(s.b, 1);
    const int rounds = 40;
    for (int i = 0; i < rounds; i++) {
        bd_set_word(s.b, BD_W_XFER_CTL, 8u | 0x2F000000u);
        if (i % 4 == 0)
            KeInsertQueueDpc(&s.dpc, nullptr, nullptr);
        for (int ms = 0; ms < 5000 && s.calls.load() < 2 + i; ms++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(nt_dpc_flush());
    }
    bd_run_free(s.b, 0);
    IoDisconnectInterrupt(intr);
    EXPECT_EQ(s.calls.load(), 1 + rounds);
    EXPECT_GE(s.on_card.load(), rounds * 3 / 4) << "the card thread's calls ran on the DPC thread";
    EXPECT_EQ(s.on_caller.load(), 0);
    EXPECT_EQ(s.overlapped.load(), 0) << "two deferred calls ran at once";
}

// The driver learns the machine's memory from the registry's resource list, as it would at boot.
TEST_F(machine, PhysicalMemoryInTheRegistry)
{
    HANDLE h;
    ASSERT_EQ(ZwOpenKey(&h, KEY_READ, "\\Registry\\Machine\\" NT_PHYSICAL_MEMORY_KEY), STATUS_SUCCESS);
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        uint8_t raw[256];
    } u;
    ULONG len;
    ASSERT_EQ(ZwQueryValueKey(h, ".Translated", &u.info, sizeof u, &len), STATUS_SUCCESS);
    ZwClose(h);
    EXPECT_EQ(u.info.Type, NT_REG_RESOURCE_LIST);
    std::vector<uint32_t> w(u.info.DataLength / 4);
    memcpy(w.data(), u.info.Data, 4 * w.size());
    uint64_t memory = 0;
    int others = 0;
    size_t i = 1;
    for (uint32_t f = 0; f < w[0]; f++) {
        ASSERT_LE(i + 3, w.size());
        uint32_t n = w[i + 2];
        i += 3;
        for (uint32_t k = 0; k < n; k++, i += 6) {
            ASSERT_LE(i + 6, w.size());
            if (w[i] == NT_RESOURCE_MEMORY)
                memory += w[i + 4] | (uint64_t)w[i + 5] << 32;
            else
                others++;
        }
    }
    EXPECT_EQ(i, w.size());
    EXPECT_EQ(memory, 512ull << 20);
    EXPECT_GE(others, 1) << "not every descriptor is memory";
}

TEST(NtMdl, CountedUntilFreed)
{
    ULONG base = nt_mdls_in_use();
    MDL *m = IoAllocateMdl((void *)(uintptr_t)0x20001000u, 100, 0, 0, nullptr);
    EXPECT_EQ(nt_mdls_in_use(), base + 1);
    IoFreeMdl(m);
    EXPECT_EQ(nt_mdls_in_use(), base);
}

TEST(NtRegistry, ValuesThroughTheUserStore)
{
    HKEY k;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager\\Memory Management", &k),
              (LONG)ERROR_SUCCESS);
    DWORD v = 0x800000;
    RegSetValueExA(k, "IoPageLockLimit", 0, REG_DWORD, (const BYTE *)&v, 4);
    RegCloseKey(k);
    HANDLE h;
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, "\\Registry\\Machine\\System\\Nope"), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(ZwOpenKey(&h, KEY_READ,
                        "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session Manager\\Memory Management"),
              STATUS_SUCCESS);
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        uint8_t raw[64];
    } u;
    ULONG len;
    EXPECT_EQ(ZwQueryValueKey(h, "SystemPages", &u.info, sizeof u, &len), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwQueryValueKey(h, "IoPageLockLimit", &u.info, 13, &len), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(len, 16u);
    ASSERT_EQ(ZwQueryValueKey(h, "IoPageLockLimit", &u.info, sizeof u, &len), STATUS_SUCCESS);
    EXPECT_EQ(u.info.Type, REG_DWORD);
    EXPECT_EQ(u.info.DataLength, 4u);
    uint32_t got;
    memcpy(&got, u.info.Data, 4);
    EXPECT_EQ(got, 0x800000u);
    ZwClose(h);
}

}  // namespace
