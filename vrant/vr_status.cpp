// Printer status collection and the parallel link's direction (boards that drive a printer
// engine: 512, 514, 516).
//
// Between transfers the link is turned round and the printer's status bytes are collected into
// records in the status ring: a 16-bit length, most significant byte first, counting its own two
// bytes, then the printer's bytes.  The owner fetches whole records (printer_collect_stat) or
// drops them (flush_status).  Boards 512 and 516 negotiate the direction of their parallel port in
// the link window; board 514 reads each status byte with a one-byte reverse transfer through its
// status window.  A 5-second timer ends a collection that stalls.
//
// A record whose length header is below 2, or that could never fit the ring, is dropped as a link
// error would drop it: such a header would otherwise stop the collection or overwrite the ring.
//
// Everything here runs in the interrupt routine, its timer DPC, or synchronised with it.
#include "vrant/vr_int.h"

namespace {

// Link window registers of the parallel port (krob boards).
enum : uint32_t { NEGOTIATE = 0x008, PORT_STATUS = 0x010, PORT_MODE = 0x014, STATUS_BYTE = 0x020,
                  LINK_EVENTS = 0x028, PORT_EVENTS = 0x02C, LINK_ENABLE = 0x030, PORT_ENABLE = 0x034 };
// Board 514: the reverse transfer register.
const uint32_t REVERSE_XFER = 0x0A0;
const uint32_t MODE_FORWARD = 1, MODE_REVERSE = 2;

int krob(const vrant_board *b) { return b->type == 512 || b->type == 516; }
// The inkjet engine board (520) puts each status byte into the status window and raises transfer
// status bit 24; the byte is taken while the library has the link (between fpga_ecp_ready and
// fpga_hands_off).
int engine_board(const vrant_board *b) { return b->type == 520; }

uint32_t link(vrant_board *b, uint32_t off) { return vr_link_reg(b, off); }
void set_link(vrant_board *b, uint32_t off, uint32_t v) { vr_set_link_reg(b, off, v); }
void enable_bits(vrant_board *b, uint32_t off, uint32_t bits) { set_link(b, off, link(b, off) | bits); }
void disable_bits(vrant_board *b, uint32_t off, uint32_t bits) { set_link(b, off, link(b, off) & ~bits); }

void arm_timer(vrant_board *b)
{
    LARGE_INTEGER due;
    due.QuadPart = -50000000LL;   // 5 s
    b->timer_armed = 1;
    KeSetTimer(&b->status_timer, due, &b->status_dpc);
}

void disarm_timer(vrant_board *b)
{
    b->timer_armed = 0;
    KeCancelTimer(&b->status_timer);
}

// The record being collected goes; older complete records stay.
void drop_record(vrant_board *b)
{
    vr_status_ring &s = b->status;
    s.write = s.end;
    s.index = s.open = s.skip = 0;
    s.remaining = 0;
}

// The record being collected is given up but keeps its place: the printer still has the rest of
// it to say, and those bytes are counted off unstored, so that the record after it is read from
// its own header (read as one, they would make a header of payload bytes and eat the next record).
void cut_record(vrant_board *b)
{
    vr_status_ring &s = b->status;
    s.write = s.end;
    s.open = s.skip = s.index != 0;
}

// The port is in reverse: its status bytes are taken, and a printer that falls silent is given up.
void collect_from_port(vrant_board *b)
{
    if (!b->timer_armed)
        arm_timer(b);
    enable_bits(b, LINK_ENABLE, 0x20);
}

// Negotiation of the port's direction (krob): 0 when refused.  A port still in reverse (its
// events switched off meanwhile, by a hands-off or a bring-up of the link) collects again at once.
int to_reverse(vrant_board *b)
{
    uint32_t mode = link(b, PORT_MODE) & 7u;
    if (mode == MODE_REVERSE) {
        collect_from_port(b);
        return 1;
    }
    if (mode != MODE_FORWARD)
        return 0;
    set_link(b, LINK_EVENTS, 4);
    enable_bits(b, LINK_ENABLE, 4);
    set_link(b, NEGOTIATE, (link(b, NEGOTIATE) & ~0x3Fu) | 0x1B);
    return 1;
}

void to_forward(vrant_board *b)
{
    if ((link(b, PORT_MODE) & 7u) != MODE_REVERSE)
        return;
    set_link(b, LINK_EVENTS, 4);
    enable_bits(b, LINK_ENABLE, 4);
    set_link(b, NEGOTIATE, (link(b, NEGOTIATE) & ~0x3Fu) | 0x2B);
}

// The collection is over: transfers go on (or the link rests).
void end_collection(vrant_board *b)
{
    if (vr_shared(b, VR_SH_READY))
        b->xfer_state = 0;
    else
        vr_xfer_resume_l(b);
}

// The port is forward again: the collection is over, and the printer is listened to again.
void forward_again(vrant_board *b)
{
    end_collection(b);
    set_link(b, LINK_EVENTS, 16);
    set_link(b, LINK_ENABLE, (link(b, LINK_ENABLE) & ~0x24u) | 0x10u);
}

void store(vrant_board *b, uint8_t v)
{
    vr_status_ring &s = b->status;
    if (s.available && s.write == s.read) {   // full: this record goes, the older ones stay
        s.write = s.end;
        if (s.remaining)
            s.skip = 1;
        return;
    }
    s.buf[s.write] = v;
    s.write = (s.write + 1) % VR_RING_BYTES;
}

// One status byte from the printer.  Answers 0 when its header is unusable (the record is
// dropped and the collection fails as at a link error).
int collect(vrant_board *b, uint8_t v)
{
    vr_status_ring &s = b->status;
    if (s.index < 2) {
        s.index++;
        if (s.index == 1) {
            s.open = 1;
            s.remaining = (uint32_t)v * 256;
        } else {
            uint32_t length = s.remaining | v;
            if (length < 2 || length > VR_RING_BYTES - 1) {
                disarm_timer(b);
                drop_record(b);
                return 0;
            }
            s.remaining = length - 2;
        }
        if (!s.skip)
            store(b, v);
        if (s.index == 2 && s.remaining == 0) {
            // A record of its header alone: its last byte is here, so the port turns forward now
            // (the timer that would otherwise turn it is disarmed below).
            if (krob(b))
                to_forward(b);
            goto complete;
        }
        return 1;
    }
    if (krob(b) && s.remaining == 1)
        to_forward(b);
    s.remaining--;
    if (!s.skip)
        store(b, v);
    if (s.remaining)
        return 1;
complete:
    // On krob boards the timer runs on until the port is forward again (link event 2): should
    // that event be lost, it still ends the collection.
    if (!krob(b))
        disarm_timer(b);
    if (s.skip) {
        s.skip = s.open = 0;
        s.index = 0;
    } else {
        s.end = s.write;
        s.open = 0;
        s.available = 1;
        s.index = 0;
    }
    if (b->type == 514)
        end_collection(b);
    return 1;
}

}  // namespace

// Every record goes.  One cut short by the flush keeps its place (cut_record): the rest of it is
// counted off as it comes, and the collection goes on with the record after it.
void vr_status_flush_l(vrant_board *b)
{
    vr_status_ring &s = b->status;
    s.read = s.end = s.write = 0;
    s.available = 0;
    cut_record(b);
}

// A new owner's ring, empty.  A record cut short as the last owner let the board go keeps its
// place: the printer still has its rest to say.
void vr_status_ring_start_l(vrant_board *b, uint8_t *buf)
{
    vr_status_ring &s = b->status;
    uint32_t index = s.index, remaining = s.remaining;
    s = vr_status_ring{};
    s.buf = buf;
    s.index = index;
    s.remaining = remaining;
    cut_record(b);
}

// Called by the transfer-done step when the transfer state is 2: turn the link to reverse.
int vr_status_turn_round_l(vrant_board *b)
{
    if (krob(b)) {
        set_link(b, PORT_EVENTS, 16);
        if (link(b, PORT_STATUS) & 0x80u)
            return to_reverse(b);
        enable_bits(b, PORT_ENABLE, 16);
        return 1;
    }
    if (b->type == 514)
        vr_set_reg(b, VR_XFER_EN, vr_reg(b, VR_XFER_EN) | (1u << 30));
    return 1;
}

// The link source of krob boards.
int vr_status_link_l(vrant_board *b)
{
    uint32_t a = link(b, LINK_EVENTS) & link(b, LINK_ENABLE);
    uint32_t p = link(b, PORT_EVENTS) & link(b, PORT_ENABLE);
    if (a & 0xC3u) {
        disable_bits(b, LINK_ENABLE, a & 0xC3u);
        set_link(b, LINK_EVENTS, 0xC3);
    }
    if (p & 0x0Cu) {
        disable_bits(b, PORT_ENABLE, p & 0x0Cu);
        set_link(b, PORT_EVENTS, 12);
    }
    int ok = 1;
    if (a & 0x10u) {
        disable_bits(b, LINK_ENABLE, 0x10);
        // Asked again during a collection with the port still in reverse: its events were
        // switched off meanwhile (a bring-up of the link), and the collection goes on.
        int resume = b->xfer_state == 2 && (link(b, PORT_MODE) & 7u) == MODE_REVERSE;
        if ((b->xfer_state == 0 || b->xfer_state == 1 || resume) && !to_reverse(b))
            ok = 0;
        b->xfer_state = 2;
    }
    if (a & 0x20u) {
        // The byte is read (and the last one turns the port) before its event is acknowledged:
        // the acknowledgement lets the port bring the next byte into the register at once.
        uint8_t v = (uint8_t)link(b, STATUS_BYTE);
        if (b->status.buf && !collect(b, v))
            ok = 0;
        set_link(b, LINK_EVENTS, 32);
    }
    if (a & 0x04u) {
        set_link(b, LINK_EVENTS, 4);
        uint32_t mode = link(b, PORT_MODE) & 7u;
        if (mode == MODE_FORWARD) {
            if (b->timer_armed)
                disarm_timer(b);
            forward_again(b);
        } else if (mode == MODE_REVERSE) {
            arm_timer(b);
            enable_bits(b, LINK_ENABLE, 0x20);
        }
    }
    if (p & 0x10u) {
        disable_bits(b, PORT_ENABLE, 0x10);
        set_link(b, PORT_EVENTS, 16);
        if (b->xfer_state == 2 && !to_reverse(b))
            ok = 0;
    }
    if (p & 0x03u) {
        disarm_timer(b);
        drop_record(b);
        ok = 0;
    }
    return ok;
}

// The status bits of the transfer source (s: its pending and enabled bits, after transfer done).
int vr_status_transfer_l(vrant_board *b, uint32_t s)
{
    const uint32_t errors = (1u << 25) | (1u << 28) | (1u << 29);
    const uint32_t reverse_ready = 1u << 30, byte_ready = 1u << 24;
    if (s & errors) {
        vr_set_reg(b, VR_XFER_EN, vr_reg(b, VR_XFER_EN) & ~(s & errors));
        vr_set_reg(b, VR_XFER, s & errors);
    }
    if (s & reverse_ready) {
        vr_set_reg(b, VR_XFER_EN, vr_reg(b, VR_XFER_EN) & ~reverse_ready);
        if (b->type != 514) {
            vr_set_reg(b, VR_XFER, reverse_ready);
        } else if (b->xfer_state != 3) {
            arm_timer(b);
            vr_set_reg(b, REVERSE_XFER, 1u | 0x3000000u);
            b->xfer_state = 2;
        } else {
            b->xfer_state = 2;
        }
    }
    if (s & byte_ready) {
        if (engine_board(b)) {
            int ok = !b->status.buf || collect(b, (uint8_t)READ_REGISTER_UCHAR((volatile UCHAR *)b->status_win));
            vr_set_reg(b, VR_XFER, byte_ready);
            if (!ok)
                return 0;
        } else if (b->type == 514) {
            int ok = !b->status.buf || collect(b, (uint8_t)READ_REGISTER_UCHAR((volatile UCHAR *)b->status_win));
            vr_set_reg(b, VR_XFER, byte_ready | reverse_ready);
            vr_set_reg(b, VR_XFER_EN, vr_reg(b, VR_XFER_EN) | reverse_ready);
            if (!ok)
                return 0;
        } else {
            vr_set_reg(b, VR_XFER_EN, vr_reg(b, VR_XFER_EN) & ~byte_ready);
            vr_set_reg(b, VR_XFER, byte_ready);
        }
    }
    if (s & ((1u << 27) | (1u << 31))) {
        disarm_timer(b);
        if (b->status.buf)
            drop_record(b);
        return 0;
    }
    return 1;
}

// Five seconds after the change to reverse without a complete record, or (krob boards) after a
// record's last byte without the port seen forward again.
void vr_status_dpc(KDPC *, void *context, void *, void *)
{
    vrant_board *b = (vrant_board *)context;
    vr_synchronized(b, [b] {
        if (b->timer_armed)
            b->timer_armed = 0;
        if (b->xfer_state == 2 && b->status.buf)
            drop_record(b);
        if (krob(b) && b->xfer_state == 2 && (link(b, PORT_MODE) & 7u) == MODE_FORWARD) {
            // Forward already, its event acknowledged or switched off before it was seen (a
            // bring-up of the link): the collection ends as that event would have ended it.
            forward_again(b);
        } else if (krob(b)) {
            to_forward(b);
            if ((link(b, PORT_MODE) & 7u) == MODE_REVERSE)
                arm_timer(b);   // should the turn forward go unseen too
        } else if (b->type == 514) {
            end_collection(b);
        }
    });
}

// ---- Requests ----
int vr_printer_collect_stat(vr_request *r)
{
    if (!r->w[1] || !r->w[2])
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    uint32_t room;
    if (!vr_user_get(r->w[2], &room))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    if (!b->status.buf)   // a copier board: it collects no printer status
        return vr_user_put(r->w[2], 0) ? 1 : vr_fail(r, VRANT_ERR_ARGUMENT);
    uint8_t out[VR_RING_BYTES];
    uint32_t total = 0, first = 0;
    vr_synchronized(b, [&] {
        vr_status_ring &s = b->status;
        if (!s.available)
            return;
        auto at = [&](uint32_t pos) { return s.buf[pos % VR_RING_BYTES]; };
        auto length = [&](uint32_t pos) { return (uint32_t)at(pos) << 8 | at(pos + 1); };
        first = length(s.read);
        if (room < first)
            return;
        uint32_t pos = s.read;
        do {
            total += length(pos);
            pos = (pos + length(pos)) % VR_RING_BYTES;
        } while (pos != s.end && total + length(pos) <= room);
        for (uint32_t i = 0; i < total; i++)
            out[i] = at(s.read + i);
        s.read = (s.read + total) % VR_RING_BYTES;
        s.available = s.read != s.end;
    });
    if (first > room) {
        vr_user_put(r->w[2], first);
        return 0;
    }
    if (!vr_user_put(r->w[2], total) || (total && !vr_user_write(r->w[1], out, total)))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    return 1;
}

int vr_flush_status(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    vr_synchronized(b, [b] { vr_status_flush_l(b); });
    return 1;
}

int vr_fpga_hands_off(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    if (engine_board(b)) {
        vr_synchronized(b, [b] { vr_set_reg(b, VR_XFER_EN, vr_reg(b, VR_XFER_EN) & ~(1u << 24)); });
        return 1;
    }
    if (!krob(b))
        return 1;
    vr_synchronized(b, [b] {
        if (b->xfer_state == 2)
            cut_record(b);
        if (b->xfer_state != 0 && b->xfer_state != 3)
            b->xfer_state = 0;
        vr_set_reg(b, VR_XFER_EN, vr_reg(b, VR_XFER_EN) & ~(1u << 26));
        set_link(b, LINK_ENABLE, 0);
        set_link(b, PORT_ENABLE, 0);
    });
    return 1;
}

int vr_fpga_ecp_ready(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    if (engine_board(b)) {
        vr_synchronized(b, [b] { vr_set_reg(b, VR_XFER_EN, vr_reg(b, VR_XFER_EN) | (1u << 24)); });
        return 1;
    }
    if (!krob(b))
        return 1;
    vr_synchronized(b, [b] {
        vr_set_reg(b, VR_XFER_EN, vr_reg(b, VR_XFER_EN) | (1u << 26));
        set_link(b, LINK_ENABLE, 16);
        if (b->xfer_state == 0) {
            b->xfer_state = 2;
            end_collection(b);
        }
    });
    return 1;
}
