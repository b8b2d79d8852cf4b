// The parallel port of boards 512 and 516: page data goes forward to the printer, status bytes
// come back once the port is turned to reverse.  Its registers sit in the link window where
// copier boards have their link:
//
//   0x008 negotiation control: writing 0x1B into the low 6 bits starts the change to reverse,
//         0x2B the change to forward (from reverse only); other values are kept and do nothing
//   0x010 port status: bit 7 idle (the transfer engine is not sending)
//   0x014 port mode: 1 forward, 2 reverse
//   0x020 status byte: the byte the printer sent last
//   0x028 / 0x030 link events / enable; 0x02C / 0x034 port events / enable (events: write 1 to
//         acknowledge)
//
// A direction change completes at the next step with link event bit 2.  In reverse mode the
// printer's queued status bytes arrive one per step, each raising link event bit 5, the next only
// after that bit was acknowledged.  Link event bit 4 (the printer asks for reverse) cannot be
// acknowledged, and survives a reset, while the printer still has queued bytes.  Board event bit
// 24 follows (link events & enable) | (port events & enable).
//
// Register 11 (0x02C) is also where the configured FPGA shows its identity: it reads the port
// events while any port event is enabled and the identity otherwise (whoever reads port events
// masks them with their enable, so neither reader is misled).
#include "platform/board/bd_private.h"

namespace {
enum : uint32_t { NEGOTIATE = 2, PORT_STATUS = 4, PORT_MODE = 5, STATUS_BYTE = 8, LINK_EV = 10, PORT_EV = 11,
                  LINK_EN = 12, PORT_EN = 13 };
const uint32_t FORWARD = 1, REVERSE = 2;

int krob(const bd_board *b) { return b->cfg.type == 512 || b->cfg.type == 516; }
}  // namespace

int bd_parport_reg(const bd_board *b, uint32_t r)
{
    return krob(b) && (r == NEGOTIATE || r == PORT_STATUS || r == PORT_MODE || r == STATUS_BYTE || r == LINK_EV ||
                       r == PORT_EV || r == LINK_EN || r == PORT_EN);
}

uint32_t bd_parport_read_l(bd_board *b, uint32_t r)
{
    bd_parport &p = b->port;
    switch (r) {
    case NEGOTIATE: return p.negotiate;
    case PORT_STATUS: return b->xfer_busy ? 0u : 0x80u;
    case PORT_MODE: return p.mode;
    case STATUS_BYTE: p.unread = 0; return p.status_byte;
    case LINK_EV: return p.link_ev;
    case PORT_EV: return p.port_en ? p.port_ev : b->card_regs[PORT_EV];   // see the note above
    case LINK_EN: return p.link_en;
    default: return p.port_en;
    }
}

void bd_parport_write_l(bd_board *b, uint32_t r, uint32_t v)
{
    bd_parport &p = b->port;
    switch (r) {
    case NEGOTIATE:
        p.negotiate = v;
        if ((v & 0x3Fu) == 0x1B && p.mode == FORWARD)
            p.change = 1;
        else if ((v & 0x3Fu) == 0x2B && p.mode == REVERSE)
            p.change = 2;
        return;
    case LINK_EV: {
        // The printer's request for reverse stands while it still holds bytes to say: one
        // acknowledged meanwhile (the driver clears it when it turns the port forward) stays.
        uint32_t asking = p.printer.empty() ? 0u : p.link_ev & 0x10u;
        p.link_ev = (p.link_ev & ~v) | asking;
        return;
    }
    case PORT_EV: p.port_ev &= ~v; return;
    case LINK_EN: p.link_en = v; return;
    case PORT_EN: p.port_en = v; return;
    default: return;   // status, mode and the status byte are the port's own
    }
}

int bd_parport_has_work_l(bd_board *b)
{
    bd_parport &p = b->port;
    return krob(b) && (p.change || (p.mode == REVERSE && !p.printer.empty() && !(p.link_ev & 0x20u)));
}

int bd_parport_step_l(bd_board *b)
{
    if (!bd_parport_has_work_l(b))
        return 0;
    bd_parport &p = b->port;
    if (p.change) {
        p.mode = p.change == 1 ? REVERSE : FORWARD;
        p.change = 0;
        p.link_ev |= 4u;
        return 1;
    }
    p.status_byte = p.printer.front();
    p.printer.pop_front();
    p.unread = 1;
    p.link_ev |= 0x20u;
    return 1;
}

uint32_t bd_parport_event_l(bd_board *b)
{
    bd_parport &p = b->port;
    return ((p.link_ev & p.link_en) | (p.port_ev & p.port_en)) & 0xFFu;
}

// The printer's bytes stay queued across a reset: it has them to say whatever the card does, and
// its request for reverse stands with them.  A byte in the status register that nobody read was
// never handed over: the printer says it again.  (One read but not yet acknowledged was taken:
// the driver reads a byte before it acknowledges it, and counts it as it reads.)
void bd_parport_reset_l(bd_board *b)
{
    bd_parport &p = b->port;
    if (p.mode == REVERSE && (p.link_ev & 0x20u) && p.unread)
        p.printer.push_front(p.status_byte);
    p.negotiate = p.status_byte = p.link_en = p.port_ev = p.port_en = 0;
    p.unread = 0;
    p.link_ev = p.printer.empty() ? 0u : 0x10u;
    p.mode = FORWARD;
    p.change = 0;
}

void bd_printer_send(bd_board *b, const uint8_t *bytes, size_t n)
{
    {
        bd_lock g = bd_lock_access(b);
        b->port.printer.insert(b->port.printer.end(), bytes, bytes + n);
        bd_after(b, g);
    }
}

void bd_printer_event(bd_board *b, uint32_t link_bits, uint32_t port_bits)
{
    bd_lock g = bd_lock_access(b);
    b->port.link_ev |= link_bits & 0xD7u;
    b->port.port_ev |= port_bits & 0x1Fu;
    bd_after(b, g);
}
