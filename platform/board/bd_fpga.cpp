// The board's FPGA configuration device and its two ports.
//
// The device shifts in data bits least significant first while nSTATUS is high.  It completes
// (CONF_DONE) when exactly the number of bits its board type expects has arrived; register 11 then
// holds a 16-bit hash of the bytes, so different streams give different identifiers.  Clocks after
// completion are ignored.  Clearing (nCONFIG low, or configuration held) starts over.
#include "platform/board/bd_private.h"

namespace {

uint32_t expected_bytes(int type) { return (type == 515 || type == 520) ? 77655u : 46911u; }

// Types wired to the memory-mapped port; the others (but 514, which has none) use the control
// register port.
int wired_mapped(int type) { return type == 512 || type == 515 || type == 516 || type == 517; }
int has_fpga(int type) { return type != 514 && type != 513; }

void shift_bit(bd_board *b, int bit)
{
    bd_fpga &f = b->fpga;
    if (!f.nstatus || f.done || f.held)
        return;
    if (b->faults.nstatus_drop_at >= 0 && (!f.dropped || b->faults.nstatus_drop_always) &&
        (int64_t)f.bits == b->faults.nstatus_drop_at) {
        f.dropped = 1;
        f.nstatus = 0;
        return;
    }
    f.cur |= (uint8_t)((bit & 1) << (f.bits & 7));
    f.bits++;
    if ((f.bits & 7) == 0) {
        f.hash = (f.hash ^ f.cur) * 16777619u;
        f.cur = 0;
    }
    if (f.bits == 8ull * expected_bytes(b->cfg.type) && !b->faults.never_done) {
        f.done = 1;
        b->card_regs[BD_R_FPGA_ID] = ((f.hash >> 16) ^ f.hash) & 0xffffu;
        b->fpga_loads++;
    }
}

}  // namespace

int bd_fpga_mapped(const bd_board *b) { return wired_mapped(b->cfg.type); }

void bd_fpga_clear_l(bd_board *b)
{
    int dropped = b->fpga.dropped;
    b->fpga = bd_fpga{};
    b->fpga.dropped = dropped;
    b->fpga.hash = 2166136261u;
    b->fpga.last_port = 0;
    b->fpga.held = 1;
}

// Memory-mapped port: bit 0 nCONFIG, bit 1 DCLK, bit 2 DATA.
void bd_fpga_port_write_l(bd_board *b, uint8_t v)
{
    if (!has_fpga(b->cfg.type) || !wired_mapped(b->cfg.type))
        return;
    bd_fpga &f = b->fpga;
    int old = f.last_port;
    f.last_port = v;
    if (!(v & 1)) {
        bd_fpga_clear_l(b);
        b->fpga.last_port = v;
        return;
    }
    if (!(old & 1)) {    // nCONFIG released: the device is ready for data
        f.held = 0;
        f.nstatus = 1;
        return;
    }
    if ((v & 2) && !(old & 2))
        shift_bit(b, (v >> 2) & 1);
}

uint8_t bd_fpga_port_read_l(bd_board *b)
{
    if (!has_fpga(b->cfg.type) || !wired_mapped(b->cfg.type))
        return 0;
    return (uint8_t)(b->fpga.done | (b->fpga.nstatus << 1));
}

// Control-register port: group 0 word 5 bit 0 holds configuration.
void bd_fpga_ctl_write_l(bd_board *b, uint32_t v)
{
    if (!has_fpga(b->cfg.type) || wired_mapped(b->cfg.type))
        return;
    if (v & 1u) {
        bd_fpga_clear_l(b);
    } else if (b->fpga.held) {
        b->fpga.held = 0;
        b->fpga.nstatus = 1;
    }
}

// Eight clocks through the control-register port at once, bit 0 of `byte` first: only where the
// bits fill one whole byte of the stream that neither completes it nor meets the injected
// nSTATUS drop, so that no clock of the eight changes anything but the bits assembled.  1 when
// the byte was taken, 0 when the clocks must go one by one.
int bd_fpga_clock_byte_l(bd_board *b, uint8_t byte)
{
    bd_fpga &f = b->fpga;
    if (!has_fpga(b->cfg.type) || wired_mapped(b->cfg.type) || f.held || !f.nstatus || f.done || (f.bits & 7))
        return 0;
    if (f.bits + 8 >= 8ull * expected_bytes(b->cfg.type))
        return 0;
    int64_t drop = b->faults.nstatus_drop_at;
    if (drop >= 0 && (!f.dropped || b->faults.nstatus_drop_always) && drop >= (int64_t)f.bits &&
        drop < (int64_t)f.bits + 8)
        return 0;
    f.hash = (f.hash ^ byte) * 16777619u;
    f.bits += 8;
    return 1;
}

// While configuring through the control-register port, a card register write clocks one bit.
int bd_fpga_clock_reg_l(bd_board *b, uint32_t r)
{
    bd_fpga &f = b->fpga;
    if (!has_fpga(b->cfg.type) || wired_mapped(b->cfg.type) || f.held || !f.nstatus || f.done)
        return 0;
    shift_bit(b, (int)(r & 1u));
    return 1;
}
