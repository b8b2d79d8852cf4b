// Interrupt service and queue waits, in step mode: each wait released by the completion that
// satisfies it and no other, every interrupt acknowledged, time-outs on the virtual clock, fault
// tolerance and errors that spoil the waits, the held-command progress record, and waits ended by
// abort and by close.
#include "platform/win32/w32_clock.h"
#include "tests/vrant/vr_card.h"
#include "vrant/vr_int.h"

#include <thread>

namespace {

const NTSTATUS WAITING = -1;

// A request sent from a thread of its own; its status reads WAITING until it returns.
struct async_call {
    std::atomic<NTSTATUS> status{WAITING};
    std::thread t;
    async_call(caller &c, uint32_t code, std::vector<uint32_t> words)
        : t([this, &c, code, words] { status = c.ioctl(code, words.data(), 4 * (uint32_t)words.size()); })
    {
    }
    ~async_call()
    {
        if (t.joinable())
            t.join();
    }
    NTSTATUS result()
    {
        t.join();
        return status.load();
    }
};

uint32_t dpc_runs(vrant_board *b)
{
    uint32_t n = 0;
    vr_synchronized(b, [&] { n = b->isr_dpc_runs; });
    return n;
}

void until_waiting(vrant_board *b, int n)
{
    while (count_waiters(b) < n)
        std::this_thread::yield();
}

struct waits : ::testing::Test {
    driver_rig rig{{518}};
    caller owner;
    bd_board *b = nullptr;
    std::unique_ptr<card_rig> card;
    void SetUp() override
    {
        ASSERT_EQ(owner.alloc(1), STATUS_SUCCESS);
        b = rig.board(0);
        card = std::make_unique<card_rig>(owner, b);
    }
};

// Three threads wait at once, on two queues, for three positions; the card runs one entry per
// step; each wait ends exactly when its own queue completes its position, woken by one deferred
// call for each progress event, and every interrupt is acknowledged (the line is low after each
// step).
TEST_F(waits, EachWaitEndsAtItsOwnCompletion)
{
    card->append(0, 2);
    bd_run_until_idle(b, 10);
    EXPECT_EQ(owner.call(VRANT_SYNC_A, {0, 2}), STATUS_SUCCESS) << "already completed";
    EXPECT_EQ(owner.call(VRANT_SYNC_A, {0, 1}), STATUS_SUCCESS);
    uint32_t q0 = card->append(0, 3), q1 = card->append(1, 2);
    async_call a(owner, VRANT_SYNC_A, {0, q0}), early(owner, VRANT_SYNC_A, {0, q0 - 1}), bq(owner, VRANT_SYNC_B, {0, q1});
    until_waiting(vr.board[0], 3);
    bd_set_word(b, BD_W_Q0 + 3, q0 - 1);   // the card reports progress at the wait target and when it runs dry
    uint32_t irqs = bd_irq_count(b), dpcs = dpc_runs(vr.board[0]);
    for (uint32_t done = 3; done <= q0; done++) {
        ASSERT_EQ(bd_step(b), 1);
        EXPECT_EQ(card->completed(0), done);
        EXPECT_EQ(bd_irq_line(b), 0) << "acknowledged";
        ASSERT_TRUE(nt_dpc_flush());
        if (done == q0 - 1) {
            EXPECT_EQ(early.result(), STATUS_SUCCESS);
            EXPECT_EQ(dpc_runs(vr.board[0]), dpcs + 1);
        }
        if (done < q0) {
            EXPECT_EQ(a.status.load(), WAITING) << "queue 0 has not reached " << q0 << " at " << done;
        }
    }
    EXPECT_EQ(a.result(), STATUS_SUCCESS);
    EXPECT_EQ(dpc_runs(vr.board[0]), dpcs + 2);
    EXPECT_EQ(bq.status.load(), WAITING) << "queue 1 has not run";
    bd_run_until_idle(b, 10);
    EXPECT_EQ(bq.result(), STATUS_SUCCESS);
    ASSERT_TRUE(nt_dpc_flush());
    EXPECT_EQ(dpc_runs(vr.board[0]), dpcs + 3);
    EXPECT_GT(bd_irq_count(b), irqs);
    EXPECT_EQ(bd_irq_line(b), 0);
    EXPECT_EQ(bd_word(b, BD_W_QEV), 0u) << "every queue event acknowledged";
    EXPECT_EQ(count_waiters(vr.board[0]), 0);
}

// A wait whose target never comes ends after 30 s of clock time (120 s for transfers) with last
// error 6; the virtual clock makes that cost nothing.
TEST_F(waits, WaitsTimeOutOnTheClock)
{
    w32_clock_use_virtual(0);
    {
        async_call a(owner, VRANT_SYNC_A, {0, 100});
        ASSERT_TRUE(w32_clock_wait_blocked(1));
        w32_clock_advance(29999);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(a.status.load(), WAITING);
        w32_clock_advance(1);
        EXPECT_EQ(a.result(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(owner.last_error(), 6u);
    }
    {
        vr_set_shared(vr.board[0], VR_SH_ISSUED, 1);
        async_call x(owner, VRANT_SYNC_XFER, {0, 1});
        ASSERT_TRUE(w32_clock_wait_blocked(1));
        w32_clock_advance(30000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(x.status.load(), WAITING);
        w32_clock_advance(90000);
        EXPECT_EQ(x.result(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(owner.last_error(), 6u);
    }
    w32_clock_use_real();
}

uint32_t fault_count(caller &c)
{
    EXPECT_EQ(c.call(VRANT_PF_CNT, {0, c.mem.addr(4 * 900)}), STATUS_SUCCESS);
    return c.mem.word(900);
}

// After a first fault records the board's progress, nine more without progress are acknowledged
// and the tenth is an error: every source off, the waits fail with last error 7 until an abort.
// Progress between faults starts the count again; a board state with bits 4-5 is always tolerated.
TEST_F(waits, FaultsToleratedUntilTheTenthWithoutProgress)
{
    bd_raise(b, 4 * BD_W_EVENT, BD_EV_FAULT);
    EXPECT_EQ(fault_count(owner), 0u) << "the board moved since the allocation";
    for (uint32_t i = 1; i <= 5; i++)
        bd_raise(b, 4 * BD_W_EVENT, BD_EV_FAULT);
    EXPECT_EQ(fault_count(owner), 5u);
    card->append(0, 1);
    bd_run_until_idle(b, 10);   // progress
    bd_raise(b, 4 * BD_W_EVENT, BD_EV_FAULT);
    EXPECT_EQ(fault_count(owner), 0u);
    bd_set_word(b, BD_W_STATE, 0x10);
    for (int i = 0; i < 15; i++)
        bd_raise(b, 4 * BD_W_EVENT, BD_EV_FAULT);
    EXPECT_EQ(fault_count(owner), 15u) << "tolerated while the board says so";
    bd_set_word(b, BD_W_STATE, 0);
    card->append(0, 1);
    bd_run_until_idle(b, 10);
    bd_raise(b, 4 * BD_W_EVENT, BD_EV_FAULT);   // progress: the count starts again
    for (uint32_t i = 1; i <= 9; i++) {
        bd_raise(b, 4 * BD_W_EVENT, BD_EV_FAULT);
        EXPECT_EQ(bd_word(b, BD_W_EVENT) & BD_EV_FAULT, 0u) << "fault " << i << " acknowledged";
    }
    async_call a(owner, VRANT_SYNC_A, {0, 50});
    until_waiting(vr.board[0], 1);
    bd_raise(b, 4 * BD_W_EVENT, BD_EV_FAULT);
    EXPECT_EQ(a.result(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(owner.last_error(), 7u);
    EXPECT_EQ(bd_word(b, BD_W_QCTL) & 2u, 0u) << "interrupts off";
    EXPECT_EQ(bd_word(b, BD_W_SUM7) & 0xFFFFu, 0u);
    EXPECT_EQ(bd_word(b, BD_W_SUM9) & 0xFFFFu, 0u);
    EXPECT_EQ(owner.call(VRANT_SYNC_A, {0, 50}), STATUS_UNSUCCESSFUL) << "spoiled until an abort";
    EXPECT_EQ(owner.last_error(), 7u);
    EXPECT_EQ(owner.call(VRANT_ABORT, {0}), STATUS_SUCCESS);
    EXPECT_EQ(owner.last_error(), 0u);
    EXPECT_EQ(owner.call(VRANT_SYNC_A, {0, 1}), STATUS_SUCCESS);
    caller stranger;
    EXPECT_EQ(stranger.call(VRANT_PF_CNT, {0, stranger.mem.addr(0)}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stranger.last_error(), 3u);
}

// An error-group interrupt, an auxiliary error and a link error of the transfer engine each end
// the waits with last error 7; a failing source is switched off.
TEST_F(waits, ErrorsSpoilTheWaits)
{
    struct {
        uint32_t word, bits, source_off;
    } cases[] = {
        {BD_W_EVENT, 1u << 8, 0},          // group 0, error range: an error interrupt
        {BD_W_AUX, 1u << 25, 1u << 1},     // auxiliary error: the auxiliary source fails
        {BD_W_XFER, 1u << 27, 1u << 2},    // link error of the transfer engine: the transfer source fails
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "word " << c.word << " bits " << std::hex << c.bits);
        ASSERT_EQ(owner.free_board(), STATUS_SUCCESS);
        ASSERT_EQ(owner.alloc(1), STATUS_SUCCESS);
        card->enable();
        bd_set_word(b, BD_W_AUX_EN, 0x03000000u);
        async_call a(owner, VRANT_SYNC_A, {0, 50});
        until_waiting(vr.board[0], 1);
        bd_raise(b, 4 * c.word, c.bits);
        EXPECT_EQ(a.result(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(owner.last_error(), 7u);
        if (c.source_off) {
            EXPECT_EQ(bd_word(b, BD_W_SUM9) & c.source_off, 0u);
        } else {
            EXPECT_EQ(bd_word(b, BD_W_QCTL) & 2u, 0u);
        }
    }
}

// A held command names a progress record: the card's held counts D and E bring its remaining
// count down (never below 0), the least remaining follows, and the command keeps D.  A record
// whose second word lies outside the owner's memory, or a command of another kind, is left alone.
TEST_F(waits, HeldCommandProgressRecord)
{
    mem_block m;
    ASSERT_EQ(alloc_block(owner, 1, 1, &m), STATUS_SUCCESS);
    uint32_t *cmd = (uint32_t *)m.p();
    struct {
        uint32_t d, e, remaining, least, word0, record;
        uint32_t expect_remaining, expect_least, expect_last;
    } cases[] = {
        {10, 20, 100, 90, 0x20080000u, 64, 88, 88, 10},
        {30, 20, 100, 50, 0x20080000u, 64, 80, 50, 30},
        {300, 20, 100, 90, 0x27080000u, 64, 0, 0, 300},
        {10, 20, 8, 90, 0x20080000u, 64, 0, 0, 10},
        {10, 20, 100, 90, 0x20000000u, 64, 100, 90, 0},   // not a command with a record
        {10, 20, 100, 90, 0x20080000u, 4092, 100, 90, 0},  // the record runs off the block
    };
    for (auto &c : cases) {
        uint32_t *r = (uint32_t *)(m.p() + c.record);
        cmd[0] = c.word0;
        cmd[7] = m.user + c.record;
        r[0] = c.remaining;
        if (c.record == 64)
            r[1] = c.least;
        if (c.expect_last == 0)
            c.expect_last = cmd[7];
        bd_set_word(b, BD_W_HELD_D, c.d);
        bd_set_word(b, BD_W_HELD_E, c.e);
        bd_set_word(b, BD_W_Q0, m.user + 32);
        bd_raise(b, 4 * BD_W_QSTAT, 1u << 22);
        bd_raise(b, 4 * BD_W_QEV, 1u << 25);
        EXPECT_EQ(r[0], c.expect_remaining) << c.d << " " << c.remaining;
        if (c.record == 64) {
            EXPECT_EQ(r[1], c.expect_least);
        }
        EXPECT_EQ(cmd[7], c.expect_last);
        EXPECT_EQ(bd_word(b, BD_W_QSTAT) & (1u << 22), 0u) << "hold acknowledged";
    }
}

// abort and the end of the handle wake the threads blocked in waits (last error 7) at once.
TEST_F(waits, AbortAndCloseEndWaits)
{
    async_call a(owner, VRANT_SYNC_A, {0, 50}), x(owner, VRANT_SYNC_B, {0, 9});
    until_waiting(vr.board[0], 2);
    caller other;
    std::atomic<int> aborted{0};
    std::thread t([&] { aborted = owner.call(VRANT_ABORT, {0}) == STATUS_SUCCESS; });
    EXPECT_EQ(a.result(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(x.result(), STATUS_UNSUCCESSFUL);
    t.join();
    EXPECT_EQ(aborted.load(), 1);
    async_call y(owner, VRANT_SYNC_A, {0, 60});
    until_waiting(vr.board[0], 1);
    owner.close();
    EXPECT_EQ(y.result(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_waiters(vr.board[0]), 0);
    EXPECT_EQ(other.alloc(1), STATUS_SUCCESS) << "the board came free";
}

}  // namespace
