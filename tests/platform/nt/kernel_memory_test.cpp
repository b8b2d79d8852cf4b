// Kernel memory is no caller's: the copy helpers and page probing refuse the pool and the
// kernel's views of the boards.
#include "platform/nt/nt.h"

#include <gtest/gtest.h>

namespace {

TEST(NtKernelMemory, CallersCannotNameIt)
{
    uint8_t *p = (uint8_t *)ExAllocatePool(NonPagedPool, 4096);
    ASSERT_NE(p, nullptr);
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(nt_copy_to_user(p + 100, buf, 8), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(p[100], 0);
    EXPECT_EQ(nt_copy_from_user(buf, p, 4), STATUS_ACCESS_VIOLATION);
    MDL *m = IoAllocateMdl(p, 4096, 0, 0, nullptr);
    EXPECT_EQ(MmProbeAndLockPages(m, UserMode, IoReadAccess), STATUS_ACCESS_VIOLATION);
    IoFreeMdl(m);
    bd_fixture fx{};
    fx.count = 1;
    fx.board[0] = bd_config{518, 1u << 20, -1, 0, 0};
    ASSERT_EQ(nt_machine_start(&fx), 1);
    PHYSICAL_ADDRESS card = nt_board_physical(0);
    card.QuadPart += BD_CARD_MEMORY;
    uint8_t *k = (uint8_t *)MmMapIoSpace(card, 4096, 0);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(nt_copy_to_user(k, buf, 8), STATUS_ACCESS_VIOLATION) << "the kernel's view of card memory";
    MmUnmapIoSpace(k, 4096);
    nt_machine_stop();
    ExFreePool(p);
}

}  // namespace
