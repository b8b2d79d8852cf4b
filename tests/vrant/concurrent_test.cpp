// Concurrent callers of one board: two threads of one handle releasing it at once, requests that
// run while another thread of the handle (or another process) frees and takes the board, and a
// handle closed while one of its threads waits in a board allocation.
#include "tests/vrant/vr_rig.h"
#include "vrant/vr_int.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Starts the functions on threads at the same moment and waits for all of them.
template <class... F> void at_once(F &&...fns)
{
    std::atomic<int> ready{0};
    const int n = (int)sizeof...(fns);
    auto start = [&](auto &fn) {
        return std::thread([&ready, n, &fn] {
            ready++;
            while (ready.load() < n)
                std::this_thread::yield();
            fn();
        });
    };
    std::thread threads[] = {start(fns)...};
    for (auto &t : threads)
        t.join();
}

// Two threads of one handle free its board at once while a caller of another process waits for
// it: the board is released once, the second free fails with last error 3, and the waiting
// caller gets the board and keeps it.
TEST(VrantConcurrent, BoardReleasedOnceByTwoThreads)
{
    driver_rig rig({518});
    caller a, other;
    kernel_counters before;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(a.alloc(1), STATUS_SUCCESS);
        NTSTATUS freed[2] = {-1, -1}, took = -1;
        at_once([&] { freed[0] = a.free_board(); }, [&] { freed[1] = a.free_board(); },
                [&] { took = other.alloc(1, 1); });
        EXPECT_EQ((freed[0] == STATUS_SUCCESS) + (freed[1] == STATUS_SUCCESS), 1);
        EXPECT_EQ(a.last_error(), 3u);
        ASSERT_EQ(took, STATUS_SUCCESS);
        EXPECT_EQ(vr.board[0]->owner.load(), (vr_client *)other.f->FsContext);
        EXPECT_EQ(other.call(VRANT_PF_CNT, {0, other.mem.addr(4 * 1000)}), STATUS_SUCCESS) << "still the other's";
        EXPECT_EQ(a.free_board(), STATUS_UNSUCCESSFUL) << "a stale free leaves the other's board alone";
        ASSERT_EQ(other.free_board(), STATUS_SUCCESS);
    }
    before.expect_same("after the rounds");
}

// One thread of a handle keeps sending packets and waiting for packets while another thread of
// the same handle frees and takes the board again, and a caller of another process takes it in
// between: each request finds the board held for its whole run or fails, and every request that
// pended ends (cancelled at the release at the latest).
TEST(VrantConcurrent, RequestsWhileTheBoardIsFreedAndTaken)
{
    driver_rig rig({518});
    bd_scripted_peer *peer = bd_scripted_create();
    bd_link_attach(rig.board(0), bd_scripted_link(peer));   // the link is up
    bd_run_free(rig.board(0), 1);
    {
        caller a, other;
        low_mem words{4096};
        static const uint8_t PACKET[] = {0x03, 0x05, 0x06};
        memcpy(words.p + 64, PACKET, sizeof PACKET);
        ASSERT_EQ(a.alloc(1), STATUS_SUCCESS);
        std::atomic<int> stop{0}, pended{0}, ended{0};
        auto pend_and_finish = [&](uint32_t code, std::vector<uint32_t> w) {
            IRP *irp = nullptr;
            PEPROCESS old = nt_process_enter(a.proc);
            NTSTATUS s = nt_ioctl(a.f, code, w.data(), 4 * (uint32_t)w.size(), nullptr, 0, nullptr, &irp);
            nt_process_enter(old);
            EXPECT_TRUE(s == STATUS_PENDING || s == STATUS_SUCCESS || s == STATUS_INVALID_PARAMETER) << std::hex << s;
            if (!irp)
                return;
            pended++;
            s = nt_request_wait(irp, INFINITE, nullptr);
            EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_CANCELLED) << std::hex << s;
            nt_request_free(irp);
            ended++;
        };
        std::thread sender([&] {
            while (!stop.load()) {
                pend_and_finish(VRANT_SND_PKT, {0, words.addr(64), sizeof PACKET, words.addr(16)});
                words.word(0) = 100;
                words.word(3) = 1;
                pend_and_finish(VRANT_RCV_PKT, {0, words.addr(128), words.addr(0), words.addr(4), words.addr(8),
                                                words.addr(12)});
            }
        });
        for (int round = 0; round < 200; round++) {
            EXPECT_EQ(a.free_board(), STATUS_SUCCESS);
            if (round % 2) {
                EXPECT_EQ(other.alloc(1, 1), STATUS_SUCCESS);
                EXPECT_EQ(other.free_board(), STATUS_SUCCESS);
            }
            EXPECT_EQ(a.alloc(1, 1, round % 3 ? VRANT_ALLOC_BOARD : VRANT_ALLOC_BOARD_NO_RESET), STATUS_SUCCESS);
        }
        stop = 1;
        EXPECT_EQ(a.free_board(), STATUS_SUCCESS);   // ends the request still pending
        sender.join();
        EXPECT_EQ(ended.load(), pended.load());
    }
    bd_run_free(rig.board(0), 0);
    bd_link_attach(rig.board(0), nullptr);
    bd_scripted_destroy(peer);
}

// A thread of a handle waits in alloc_board for a board another process holds; closing the
// handle ends that wait at once, and the board never goes to the closed handle.
TEST(VrantConcurrent, CloseEndsAWaitingAllocation)
{
    driver_rig rig({518});
    caller holder, h;
    ASSERT_EQ(holder.alloc(1), STATUS_SUCCESS);
    std::atomic<NTSTATUS> got{-1};
    std::thread waiter([&] { got = h.alloc(1, 1); });
    while (vr.board[0]->waiting_for.load() != 1)
        std::this_thread::yield();
    std::atomic<int> closed{0};
    std::thread closer([&] {
        h.close();
        closed = 1;
    });
    // A close that waited for the board would still be waiting after this (a bound, not a
    // measure: the close comes back at once).
    for (int i = 0; i < 20000 && !closed.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(closed.load(), 1) << "the close waited for the board";
    EXPECT_EQ(holder.free_board(), STATUS_SUCCESS);
    closer.join();
    waiter.join();
    EXPECT_NE(got.load(), STATUS_SUCCESS);
    caller next;
    EXPECT_EQ(next.alloc(1), STATUS_SUCCESS) << "the board is free";
}

}  // namespace
