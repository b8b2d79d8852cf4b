// Taking a board for the card layer and giving it back.
#include "pfvra/os/os.h"
#include "pfvra/si/si_private.h"

// A board whose register or FPGA set-up fails is released again.
int si_open(int number, int wait)
{
    if (!OS_alloc_board(number, wait))
        return 0;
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
    card_revision = 0;
}
