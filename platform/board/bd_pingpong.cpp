// The copier link's side of ping-pong transfers: the hand-over between two passes of a page.
//
// The copier takes page data pass by pass from the transfer engine while it is in page mode
// (register 0x010 non-zero).  Between two passes the driver hands the engine over: it waits for
// link status bit 4 (hand-over ready: page mode, the link up and the pass sent), sets link control
// bit 5, stops the engine (transfer control with bit 29 clear), and waits for transfer status bit
// 26, which the card raises when bit 5 rises while the engine is stopped.  The copier's own registers (0x010 page mode, 0x01C lines of the pass
// just started, 0x020 line counter of the pass in progress) are plain words that the driver and
// the copier (a peer or a test) write; pass events come from the far end (bd_link_event).
#include "platform/board/bd_private.h"

namespace {
const uint32_t HANDOVER_READY = 0x10u;   // link status bit 4
const uint32_t HANDOVER = 0x20u;         // link control bit 5
const uint32_t XFER_DONE = 1u << 26;
}  // namespace

uint32_t bd_card_reg_read_l(bd_board *b, uint32_t r)
{
    if (bd_wemb_reg_l(b, r))
        return bd_wemb_read_l(b, r);
    if (bd_parport_reg(b, r))
        return bd_parport_read_l(b, r) | bd_wemb_port_bits_l(b, r);
    if (bd_ink_reg_l(b, r))
        return bd_ink_read_l(b, r);
    uint32_t v = b->card_regs[r];
    if (r == BD_R_LINK_STATUS && b->card_regs[BD_R_PP_MODE] && b->peer && !b->xfer_busy && !b->faults.handover_stuck)
        v |= HANDOVER_READY;
    return v;
}

void bd_link_control_write_l(bd_board *b, uint32_t v)
{
    uint32_t old = b->card_regs[BD_R_LINK_CTL];
    b->card_regs[BD_R_LINK_CTL] = v;
    if (b->peer && b->peer->control)
        b->peer->control(b->peer, v);
    if (!(old & HANDOVER) && (v & HANDOVER) && !b->xfer_busy && !b->faults.handover_stuck)
        b->regs[BD_W_XFER] |= XFER_DONE;
}
