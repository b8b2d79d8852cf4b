// A machine with boards and the card driver loaded, and the card layer started on it: the fixture
// of the card layer's tests.  Each test makes its own machine (board types, card memory, revision
// byte, the host's memory) and takes it all down again.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/os/os.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/sqm/pool.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"
#include "vrant/vrant.h"

struct card_board {
    int type;
    uint32_t memory_mb = 16;
    int revision_byte = -1;
};

class card_test : public pf_lib_test {
protected:
    // Starts the machine (boards in slot order) and the card layer's driver connection, page
    // table and queues; no board is taken yet.
    void start(std::initializer_list<card_board> boards, uint32_t machine_mb = 256)
    {
        bd_fixture fx{};
        for (const card_board &b : boards) {
            fx.slot[fx.count] = fx.count;
            fx.board[fx.count] = bd_config{b.type, b.memory_mb << 20, b.revision_byte, 0, fx.count};
            fx.count++;
        }
        fx.memory_mb = machine_mb;
        ASSERT_EQ(nt_machine_start(&fx), 1);
        started_ = true;
        ASSERT_EQ(OS_init(), 1) << err_code();
        ASSERT_EQ(si_init(), 1) << err_code();
    }
    void start_one(int type, uint32_t memory_mb = 16) { start({card_board{type, memory_mb}}); }
    // Takes board number (0: any) and sets it up; the card runs on its own thread when free.
    int open(int number = 0, bool free_running = true)
    {
        int ok = si_open(number, 0);
        if (ok && free_running)
            bd_run_free(board(), 1);
        return ok;
    }
    bd_board *board(int k = 0) { return nt_board(k); }
    void TearDown() override
    {
        if (started_) {
            for (int k = 0; k < nt_board_count(); k++)
                bd_run_free(nt_board(k), 1);
            si_close();
            si_free_board();
            OS_close();
            vrant_unload();
            for (int k = 0; k < nt_board_count(); k++)
                bd_run_free(nt_board(k), 0);
            nt_machine_stop();
            si_fpga_forget();
            started_ = false;
        }
        w32_clock_use_real();
        pf_lib_test::TearDown();
    }

private:
    bool started_ = false;
};

// One board of type 518 opened and running free, with card memory and the host pool "EHM".
class card_open_test : public card_test {
protected:
    void begin()
    {
        start_one(518);
        ASSERT_EQ(ehm_init(), 1);
        ASSERT_EQ(open(), 1);
        ASSERT_EQ(elm_board_start(), 1);
    }
    void TearDown() override
    {
        elm_board_stop();
        ehm_close();
        card_test::TearDown();
    }
};

// Runs workload once whole, then with each library allocation failing in turn until one run
// meets no failure (that run must succeed).
template <class F>
void fail_each_in_turn(F workload)
{
    ASSERT_EQ(workload(), 1);
    for (int n = 1;; n++) {
        pool_fail_at(rip.pool, n);
        int ok = workload();
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        err_clear();
        if (!fired) {
            EXPECT_EQ(ok, 1);
            break;
        }
    }
}
