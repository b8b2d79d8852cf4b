// A machine with one copier board (type 518, 16 MB) whose driver the window's card list loaded,
// the window with that card selected, and the board itself for traces and faults.
#pragma once
#include "pfadiag/diag_card.h"
#include "platform/board/bd_testdesign.h"
#include "platform/nt/nt.h"
#include "tests/pfadiag/diag_rig.h"
#include "vrant/vrant.h"

class card_rig : public diag_rig {
protected:
    void SetUp() override
    {
        diag_rig::SetUp();
        std::ofstream(host("../board.ini")) << "[slot0]\ntype=518\nmemory=16\n";
        diag.running.store(0);
        ASSERT_EQ(diag_window_create(put("pfadiag.ini", "").c_str()), 1);
        diag.running.store(1);
        ASSERT_EQ(nt_board_count(), 1);
        board = nt_board(0);
    }
    void TearDown() override
    {
        if (diag.card_open) {
            EXPECT_EQ(DIAG_test_hard_teskend(""), 1);
        }
        diag_reset();
        if (vrant_loaded())
            vrant_unload();
        remove(host("../board.ini").c_str());
        diag_rig::TearDown();
    }
    void begin() { ASSERT_EQ(DIAG_test_hard_teskbegin(""), 1) << errors(); }
    // Runs one test; answers its result and the errors it reported (then cleared).
    std::pair<int, std::string> check(int (*fn)(const char *), const char *param)
    {
        diag_reports_clear();
        int ok = fn(param);
        return {ok, errors()};
    }
    bd_board *board = nullptr;
};
