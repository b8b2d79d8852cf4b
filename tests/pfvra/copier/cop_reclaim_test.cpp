// The copier printer's recovery from a card stalled in a program on the secondary queue: the
// queue is reclaimed by resetting the board, and the reset takes the copier link's set-up with it.
// The link is set up again, so the second-generation protocol reconnects to the simulated copier
// through it.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/copier/cop_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ipu2/ipu_link.h"
#include "pfvra/ipu2/ipu_status.h"
#include "pfvra/os/os.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "platform/board/bd_copier.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"
#include "platform/win32/w32_clock.h"
#include "tests/support/copier_link.h"
#include "tests/support/pf_library.h"

namespace {

bool link_idle() { return copier_status_text().rfind("printer-mode: idle\n", 0) == 0; }

class cop_reclaim : public pf_library_test {
protected:
    bd_copier *sim = nullptr;
    void SetUp() override
    {
        pf_library_test::SetUp();
        sim = bd_copier_create(5);
        bd_copier_board_param(sim, 518 & 127);
        bd_copier_attach(sim, nt_board(0));
        ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << err_code();
        ASSERT_TRUE(pf_until(link_idle)) << copier_status_text();
    }
    void TearDown() override
    {
        bd_faults f;
        bd_faults_default(&f);
        bd_set_faults(nt_board(0), &f);
        PF_close_device();
        card_close();
        PF_set_render_hardware(0, 0, 0);
        bd_link_attach(nt_board(0), nullptr);
        bd_copier_destroy(sim);
        pri_clear_params();
        pf_library_test::TearDown();
    }
};

// The secondary queue runs a program of null entries in card memory and stalls in it (fault
// injection); the wait for it is abandoned (the driver's abort), so the run's preparation reclaims
// the queue with a board reset.  The link is set up again: a new probe reaches the copier and the
// new connection's polls are answered.
TEST_F(cop_reclaim, a_reset_that_stops_a_stalled_program_sets_the_link_up_again)
{
    const int n = 8;
    u32 tag = 0;
    command_entry *program = (command_entry *)elm_malloc_board(32 * n, 32, &tag);
    ASSERT_NE(program, nullptr) << err_code();
    for (int i = 0; i < n; i++)
        program[i] = command_entry{{0xa0000000u, 0x80u, 0, 0, 0, 0, 0, 0}};
    command_queue *q = si_queue(SI_QUEUE_SECONDARY);
    ASSERT_EQ(si_queue_redirect(q, (u32)(uintptr_t)program), 1) << err_code();
    bd_faults f;
    bd_faults_default(&f);
    f.stall_at[SI_QUEUE_SECONDARY] = (int64_t)(u32)(si_queue_done_position(q) + 3);
    bd_set_faults(nt_board(0), &f);
    si_queue_commit(q, n);
    ASSERT_TRUE(pf_until([&] { return si_queue_done_position(q) == (u32)f.stall_at[SI_QUEUE_SECONDARY]; }));

    // The wait in the preparation is abandoned as an abort from outside would: keep asking until
    // the preparation has come back, whenever its wait began.
    std::atomic<bool> back{false};
    std::thread aborter([&] {
        while (!back.load()) {
            os_abort_board();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int probes = bd_copier_count(sim, 1);
    int prepared = cop_run_prepare(nullptr);
    back.store(true);
    aborter.join();
    err_clear();
    bd_faults_default(&f);
    bd_set_faults(nt_board(0), &f);
    EXPECT_EQ(si_work_queue(), si_queue(SI_QUEUE_SECONDARY)) << "the queue has its ring back";
    EXPECT_EQ(si_queue_done_position(q), si_queue_position(q));
    elm_free(program, tag);
    EXPECT_EQ(prepared, 1) << "the protocol starts over";

    // The connection that ran through the reset ends; the next probe identifies the copier again
    // (its ID handshake included) and the polls of the new connection get their answers.
    ASSERT_TRUE(pf_until([&] { return bd_copier_count(sim, 1) > probes && link_idle(); })) << copier_status_text();
    int polls = bd_copier_count(sim, 8);
    EXPECT_TRUE(pf_until([&] { return bd_copier_count(sim, 8) >= polls + 3 && link_idle(); })) << copier_status_text();
    EXPECT_TRUE(bd_copier_handshake_passed(sim));
}

// A wait for the main queue that the card does not finish (it is stuck on an entry) gives up after
// the driver's bound and skips the entry with a board reset; that reset too takes the link's
// set-up with it, and the link is set up again: the next probe reaches the copier.
TEST_F(cop_reclaim, a_reset_that_skips_a_stuck_entry_sets_the_link_up_again)
{
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    bd_faults f;
    bd_faults_default(&f);
    f.stall_at[SI_QUEUE_MAIN] = (int64_t)(u32)(si_queue_done_position(q) + 2);
    bd_set_faults(nt_board(0), &f);
    command_entry *e = si_queue_reserve(q, 4);
    ASSERT_NE(e, nullptr) << err_code();
    for (int i = 0; i < 4; i++)
        e[i] = command_entry{{0xa0000000u, 0x80u, 0, 0, 0, 0, 0, 0}};
    si_queue_commit(q, 4);
    ASSERT_TRUE(pf_until([&] { return si_queue_done_position(q) == (u32)f.stall_at[SI_QUEUE_MAIN]; }));

    // The driver's wait runs out (its bound passes on the clock) while the card stays stuck.
    int probes = bd_copier_count(sim, 1);
    w32_clock_use_virtual(0);
    std::atomic<bool> back{false};
    std::thread clock([&] {
        while (!back.load()) {
            w32_clock_advance(31000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int waited = si_queue_wait(q, si_queue_position(q));
    back.store(true);
    clock.join();
    w32_clock_use_real();
    bd_faults_default(&f);
    bd_set_faults(nt_board(0), &f);
    EXPECT_EQ(waited, 1) << err_code();
    EXPECT_EQ(si_queue_done_position(q), si_queue_position(q)) << "the stuck entry was skipped";
    err_clear();
    ASSERT_TRUE(pf_until([&] { return bd_copier_count(sim, 1) > probes && link_idle(); })) << copier_status_text();
    int polls = bd_copier_count(sim, 8);
    EXPECT_TRUE(pf_until([&] { return bd_copier_count(sim, 8) >= polls + 3 && link_idle(); })) << copier_status_text();
}

}  // namespace
