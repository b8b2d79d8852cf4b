// Taking a board for the card layer and giving it back.
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/os/os.h"
#include "pfvra/si/si_private.h"
#include "platform/win32/win32.h"

namespace {

const DWORD BOARD_TRY_MS = 20;

// A wait for a board held by another process is a series of tries BOARD_TRY_MS apart, not one
// request that blocks in the driver until the board is free: the job's abort (its time limit,
// Ctrl-C, PF_abort_render) ends it within a try.  A board that does not exist fails at once.
int take_board(int number, int wait)
{
    if (!wait)
        return OS_alloc_board(number, 0);
    int pending = err_pending(), ok;
    si_wait_name("board", (u32)number, 0);
    while (!(ok = OS_alloc_board(number, 0)) && OS_board_busy() && !rip_aborted()) {
        if (!pending)
            err_clear();
        Sleep(BOARD_TRY_MS);
    }
    si_wait_unname();
    if (!ok && rip_aborted())
        return si_wait_abandoned(pending);
    return ok;
}

}  // namespace

// A board whose register or FPGA set-up fails is released again.
int si_open(int number, int wait)
{
    if (!take_board(number, wait))
        return 0;
    si_board_silent(0);
    if (!si_init_board_regs()) {
        si_free_board();
        return 0;
    }
    return 1;
}

// The reset word holds the board in reset before the driver takes it back.
void si_free_board(void)
{
    if (!si_board_open())
        return;
    si_set_word(SI_W_RESET, 0x8000);
    OS_free_board();
    si_board_silent(0);
    card_revision = 0;
}
