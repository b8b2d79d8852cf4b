// Board ownership: contention between callers, waits for a busy board, release at free_board and
// at close, one board per handle, the board window and shared words in the owner, and two real
// processes that see each other's boards through the lock files.
#include "platform/win32/win32.h"
#include "tests/platform/win32/child.h"
#include "tests/vrant/vr_rig.h"
#include "vrant/vr_int.h"

#include <atomic>
#include <fstream>
#include <thread>

namespace {

// Two fake processes, one board: the second caller's try fails at once and leaves its last error
// alone; its wait ends when the first gives the board back.
TEST(VrantOwner, TwoCallersContendForOneBoard)
{
    driver_rig rig({518});
    caller a, b;
    ASSERT_EQ(a.alloc(0), STATUS_SUCCESS);
    EXPECT_EQ(a.number, 1u);
    EXPECT_EQ(a.index, 0u);
    EXPECT_EQ(a.lockable, 9830u);
    EXPECT_EQ(b.free_board(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(b.last_error(), 3u);
    EXPECT_EQ(b.alloc(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(b.last_error(), 3u) << "a mere try leaves the last error";
    EXPECT_EQ(b.alloc(1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(b.alloc(2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(b.last_error(), 1u) << "no board 2";
    std::atomic<NTSTATUS> got{-1};
    std::thread waiter([&] { got = b.alloc(1, 1); });
    for (int i = 0; i < 50; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(got.load(), -1) << "still waiting";
    EXPECT_EQ(a.free_board(), STATUS_SUCCESS);
    waiter.join();
    EXPECT_EQ(got.load(), STATUS_SUCCESS);
    EXPECT_EQ(a.free_board(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a.last_error(), 3u);
}

// With the wait flag and any board, a caller waits on the board with the fewest waiters.
TEST(VrantOwner, AnyBoardWaitsWhereFewestWait)
{
    driver_rig rig({518, 518});
    caller a, b, c, d;
    ASSERT_EQ(a.alloc(1), STATUS_SUCCESS);
    ASSERT_EQ(b.alloc(0), STATUS_SUCCESS);
    EXPECT_EQ(b.number, 2u);
    std::atomic<NTSTATUS> got_c{-1}, got_d{-1};
    std::thread tc([&] { got_c = c.alloc(1, 1); });   // one waiter on board 1
    while (vr.board[0]->waiting_for.load() != 1)
        std::this_thread::yield();
    std::thread td([&] { got_d = d.alloc(0, 1); });   // any board: board 2 has fewer waiters
    while (vr.board[1]->waiting_for.load() != 1)
        std::this_thread::yield();
    EXPECT_EQ(b.free_board(), STATUS_SUCCESS);
    td.join();
    EXPECT_EQ(got_d.load(), STATUS_SUCCESS);
    EXPECT_EQ(d.number, 2u);
    EXPECT_EQ(got_c.load(), -1);
    EXPECT_EQ(a.free_board(), STATUS_SUCCESS);
    tc.join();
    EXPECT_EQ(got_c.load(), STATUS_SUCCESS);
}

// A caller that ends without free_board (closing its handle, as the system does when a process
// ends) releases the board and its mappings; a caller never waits for a board it holds itself.
TEST(VrantOwner, CloseReleasesAndNoWaitForOwnBoard)
{
    driver_rig rig({517});
    caller b;
    kernel_counters before;
    {
        caller a;
        ASSERT_EQ(a.alloc(0), STATUS_SUCCESS);
        EXPECT_EQ(a.alloc(1, 1), STATUS_UNSUCCESSFUL) << "its own board: refused, not a wait forever";
        EXPECT_EQ(a.last_error(), 8u);
        EXPECT_EQ(b.alloc(0), STATUS_UNSUCCESSFUL);
    }
    ASSERT_EQ(b.alloc(0), STATUS_SUCCESS);
    ASSERT_EQ(b.free_board(), STATUS_SUCCESS);
    before.expect_same("after the close and the free");
}

// Bookkeeping is per handle: two handles of one process each keep their own board and last
// error, and closing one leaves the other's board held.
TEST(VrantOwner, HandlesOfOneProcessAreSeparate)
{
    driver_rig rig({518, 518});
    caller h1(false), h2(false), h3(false);
    ASSERT_EQ(h1.alloc(1), STATUS_SUCCESS);
    ASSERT_EQ(h2.alloc(2), STATUS_SUCCESS);
    EXPECT_EQ(h2.call(VRANT_FREE_BOARD, {0}), STATUS_UNSUCCESSFUL) << "the other handle's board";
    EXPECT_EQ(h2.last_error(), 3u);
    EXPECT_EQ(h1.last_error(), 0u);
    h2.close();
    EXPECT_EQ(h3.alloc(1), STATUS_UNSUCCESSFUL) << "still held by the first handle";
    EXPECT_EQ(h3.alloc(2), STATUS_SUCCESS);
    EXPECT_EQ(h1.free_board(), STATUS_SUCCESS);
}

// The client list grows past its first 4 KB and entries move as others close; the board keeps
// naming its owner.
TEST(VrantOwner, OwnerSurvivesTheListGrowingAndShrinking)
{
    driver_rig rig({518});
    std::vector<std::unique_ptr<caller>> many;
    for (int i = 0; i < 600; i++)
        many.push_back(std::make_unique<caller>(false));
    ASSERT_EQ(many[2]->alloc(0), STATUS_SUCCESS);
    for (int i = 1; i < 600; i += 2)
        many[i].reset();   // the last entries move into the gaps
    for (int i = 0; i < 600; i += 20)
        if (i != 2) {
            EXPECT_EQ(many[i]->call(VRANT_FREE_BOARD, {0}), STATUS_UNSUCCESSFUL);
        }
    EXPECT_EQ(many[2]->call(VRANT_GET_PCI_CONTENTS, {0, 0, 4, many[2]->mem.addr(0)}), STATUS_SUCCESS);
    EXPECT_EQ(many[2]->free_board(), STATUS_SUCCESS);
}

// The board window is mapped where the caller asked, registers reached through it with the
// board's side effects; the shared words start as the allocation leaves them; free unmaps both.
TEST(VrantOwner, WindowAndSharedWordsInTheOwner)
{
    driver_rig rig({518});
    caller a;
    uint8_t *r = (uint8_t *)VirtualAlloc(nullptr, 0x6000000, MEM_RESERVE, PAGE_NOACCESS);
    uint32_t wished = (w32_addr32(r) + 0x1FFFFFF) & ~0x1FFFFFFu;
    VirtualFree(r, 0, MEM_RELEASE);
    ASSERT_EQ(a.alloc(0, 0, VRANT_ALLOC_BOARD, wished), STATUS_SUCCESS);
    EXPECT_EQ(a.view, wished);
    uint32_t off;
    EXPECT_EQ(bd_view_find((void *)(uintptr_t)(a.view + 0x300), &off), rig.board(0));
    EXPECT_EQ(off, 0x300u);
    EXPECT_EQ(a.shared_word(2), 1u) << "ready";
    EXPECT_EQ(a.shared_word(0) | a.shared_word(1) | a.shared_word(3), 0u);
    uint8_t *card = (uint8_t *)(uintptr_t)(a.view + VRANT_CARD_MEMORY_OFFSET);
    card[10] = 0x5C;
    EXPECT_EQ(bd_card_memory(rig.board(0), nullptr)[10], 0x5C);
    caller b;
    EXPECT_EQ(b.alloc(0, 0, VRANT_ALLOC_BOARD, wished), STATUS_UNSUCCESSFUL) << "busy";
    EXPECT_EQ(a.free_board(), STATUS_SUCCESS);
    EXPECT_EQ(bd_view_find((void *)(uintptr_t)(wished + 0x300), nullptr), nullptr);
    // alloc_board resets the board; alloc_board_no_reset leaves it as it was.
    bd_set_word(rig.board(0), 2000 / 4, 0x1234);
    ASSERT_EQ(b.alloc(0, 0, VRANT_ALLOC_BOARD_NO_RESET), STATUS_SUCCESS);
    EXPECT_EQ(bd_word(rig.board(0), 2000 / 4), 0x1234u);
    ASSERT_EQ(b.free_board(), STATUS_SUCCESS);
    ASSERT_EQ(b.alloc(0), STATUS_SUCCESS);
    EXPECT_EQ(bd_word(rig.board(0), 2000 / 4), 0u);
}

// ---- Two real processes ----
// The parent and a child each load the driver on the same machine directory; the child holds the
// board until told to let go, then is killed while holding it again.
TEST(VrantProcesses, SeeEachOthersBoards)
{
    std::ofstream(std::string(w32_machine_dir()) + "/board.ini") << "[slot0]\ntype=518\n";
    HANDLE held = CreateEventA(nullptr, FALSE, FALSE, "VrantChildHolds");
    HANDLE let_go = CreateEventA(nullptr, FALSE, FALSE, "VrantChildLetGo");
    PROCESS_INFORMATION pi = start_child("VrantChild", "HoldBoard", FALSE);
    ASSERT_EQ(WaitForSingleObject(held, 20000), WAIT_OBJECT_0);
    HANDLE h = CreateFileA(VRANT_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    low_mem m;
    vrant_alloc_block b = alloc_block_into(m, 0);
    DWORD got;
    EXPECT_FALSE(DeviceIoControl(h, VRANT_ALLOC_BOARD, &b, sizeof b, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_GEN_FAILURE) << "held by the child";
    {
        // Another handle waits for the child's board; closing that handle ends the wait at once.
        HANDLE h2 = CreateFileA(VRANT_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h2, INVALID_HANDLE_VALUE);
        low_mem m2;
        vrant_alloc_block b2 = alloc_block_into(m2, 0);
        b2.wait = 1;
        std::atomic<int> got2{0};
        std::thread waiter([&] {
            DWORD n;
            got2 = DeviceIoControl(h2, VRANT_ALLOC_BOARD, &b2, sizeof b2, nullptr, 0, &n, nullptr) ? 1 : 2;
        });
        while (vr.board[0]->waiting_for.load() != 1)
            std::this_thread::yield();
        std::thread closer([&] { CloseHandle(h2); });
        for (int i = 0; i < 10000 && !got2.load(); i++)   // a bound (the child holds for 20 s)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(got2.load(), 2) << "the wait outlived its handle";
        if (!got2.load())
            TerminateProcess(pi.hProcess, 9);   // ends the wait, so the test ends
        closer.join();
        waiter.join();
    }
    SetEvent(let_go);   // the child frees the board, takes it again and is killed
    ASSERT_EQ(WaitForSingleObject(held, 20000), WAIT_OBJECT_0);
    b.wait = 1;
    std::atomic<int> done{0};
    std::thread t([&] { done = DeviceIoControl(h, VRANT_ALLOC_BOARD, &b, sizeof b, nullptr, 0, &got, nullptr) ? 1 : 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(done.load(), 0) << "waits while the child holds it";
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 9));
    t.join();
    EXPECT_EQ(done.load(), 1) << "the board came free when the child ended";
    EXPECT_EQ(finish_child(pi), 9u);
    CloseHandle(h);
    vrant_unload();
    for (HANDLE e : {held, let_go})
        CloseHandle(e);
    remove((std::string(w32_machine_dir()) + "/board.ini").c_str());
}

TEST(VrantChild, HoldBoard)
{
    if (!is_child_role("HoldBoard"))
        GTEST_SKIP() << "runs as a child process only";
    HANDLE held = OpenEventA(EVENT_ALL_ACCESS, FALSE, "VrantChildHolds");
    HANDLE let_go = OpenEventA(EVENT_ALL_ACCESS, FALSE, "VrantChildLetGo");
    ASSERT_TRUE(held && let_go);
    HANDLE h = CreateFileA(VRANT_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    low_mem m;
    vrant_alloc_block b = alloc_block_into(m, 0);
    DWORD got;
    ASSERT_TRUE(DeviceIoControl(h, VRANT_ALLOC_BOARD, &b, sizeof b, nullptr, 0, &got, nullptr));
    SetEvent(held);
    ASSERT_EQ(WaitForSingleObject(let_go, 20000), WAIT_OBJECT_0);
    uint32_t index = 0;
    ASSERT_TRUE(DeviceIoControl(h, VRANT_FREE_BOARD, &index, 4, nullptr, 0, &got, nullptr));
    ASSERT_TRUE(DeviceIoControl(h, VRANT_ALLOC_BOARD, &b, sizeof b, nullptr, 0, &got, nullptr));
    SetEvent(held);
    Sleep(60000);   // killed long before
}

}  // namespace
