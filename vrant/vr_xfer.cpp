// Transfer lists and ping-pong transfers.
//
// A transfer list is a chain of descriptors in the owner's alloc_mem memory.  The driver starts
// each descriptor once the command queue that produces its data has completed the descriptor's
// position and stopped (the gate), counts each transfer done in the shared completed count, and
// follows the chain until the completed count reaches the issued count, which the owner raises as
// it appends.  The owner writes issued and then reads the ready flag; the interrupt routine reads
// issued, writes ready and reads issued once more.  Both sides use sequentially consistent
// accesses, so at least one of them sees the other's write: either the routine follows the chain to the new descriptor or
// the owner finds the engine ready and starts it (start_xfer), and no descriptor is left unstarted.
//
// Ping-pong transfers stream a page from two buffers in card memory, pass by pass, paced by the
// copier's pass events (the link source, vr_pass_done_l); the arithmetic of the passes is the
// copier's and is followed as given, in 32-bit unsigned words.
//
// Everything here that touches the transfer state runs in the interrupt routine or holds its lock.
#include "vrant/vr_int.h"

namespace {

const uint32_t XFER_DONE = 1u << 26;

struct descriptor {
    uint32_t data, count, queue, position, next;
};

uint32_t load(const uint8_t *p) { return std::atomic_ref<uint32_t>(*(uint32_t *)p).load(); }

// Reads a descriptor of the owner by either of its addresses; 0 when it is not in the owner's
// alloc_mem memory.
int read_descriptor(vrant_board *b, uint32_t d, descriptor *out)
{
    const uint8_t *p = d ? (const uint8_t *)vr_translate(b->owner.load(), d, VRANT_XD_SIZE) : nullptr;
    if (!p)
        return 0;
    *out = descriptor{load(p + VRANT_XD_DATA), load(p + VRANT_XD_COUNT), load(p + VRANT_XD_QUEUE),
                      load(p + VRANT_XD_POSITION), load(p + VRANT_XD_NEXT)};
    return 1;
}

uint32_t card_address(vrant_board *b, uint32_t window_address)
{
    return window_address - vr_addr32(b->owner_view) - VRANT_CARD_MEMORY_OFFSET;
}

// A count naming byte lanes in bits 24-27 (the inkjet engine's lane downloads) sends those lanes
// only; otherwise all four.
void engine_start(vrant_board *b, uint32_t card, uint32_t count)
{
    uint32_t lanes = count & 0x0F000000u;
    vr_set_reg(b, VR_XFER_ADDR, card);
    vr_set_reg(b, VR_XFER_CTL, (count & 0xFFFFFFu) | (lanes ? (VR_XFER_START & ~0x0F000000u) | lanes : VR_XFER_START));
}

int queue_running(vrant_board *b, uint32_t q) { return (vr_reg(b, VR_QSTAT) >> (q ? 25 : 17)) & 1; }
int queue_passed(vrant_board *b, uint32_t q, uint32_t position)
{
    return (int32_t)(vr_reg(b, q ? VR_Q1_DONE : VR_Q0_DONE) - position) >= 0;
}

// The gate: the queue has completed the position and stopped.  Other queue numbers never open.
int gate_open(vrant_board *b, const descriptor &d)
{
    return d.queue <= 1 && queue_passed(b, d.queue, d.position) && !queue_running(b, d.queue);
}

// A descriptor the driver cannot reach ends the list: nothing more runs and the waits fail.
void chain_broken(vrant_board *b)
{
    b->current = 0;
    b->xfer_state = 0;
    vr_set_shared(b, VR_SH_READY, 1);
    vr_spoil_waits_l(b);
}

// Starts the current descriptor if its gate is open (state 3), else leaves it waiting (state 1).
void start_current(vrant_board *b)
{
    descriptor d;
    if (!read_descriptor(b, b->current, &d)) {
        chain_broken(b);
        return;
    }
    if (!gate_open(b, d)) {
        b->xfer_state = 1;
        return;
    }
    b->xfer_state = 3;
    engine_start(b, card_address(b, d.data), d.count);
}

// ---- Ping-pong ----
void write_position_add(vrant_board *b, uint32_t q, uint32_t n)
{
    uint32_t reg = q ? VR_Q1_WRITE : VR_Q0_WRITE;
    vr_set_reg(b, reg, vr_reg(b, reg) + n);
}

void pp_stop(vrant_board *b)
{
    b->xfer_state = 0;
    b->pp.active = 0;
    b->pp.buf_a = b->pp.buf_b = 0;
    vr_set_shared(b, VR_SH_READY, 1);
}

// The first pass of a group reads from buffer A: r = F mod H bytes more than half a buffer (a
// whole one when r is 0), ending 2H past the buffer's start.
void pp_first_pass(vrant_board *b)
{
    vr_pingpong &p = b->pp;
    uint32_t r = p.first % p.half;
    uint32_t count = r ? r + p.half : 2 * p.half;
    uint32_t card = card_address(b, p.buf_a) + 2 * p.half - count;
    write_position_add(b, p.queue, p.increment);
    vr_set_link_reg(b, VR_LINK_LINES, r / p.line);
    p.parity = 0;
    engine_start(b, card, count);
}

// Polls a bit for the hand-over: 1 when it came.
int poll(vrant_board *b, int link, uint32_t off, uint32_t bit)
{
    for (int i = 0; i < VR_HANDOVER_POLLS; i++)
        if ((link ? vr_link_reg(b, off) : vr_reg(b, off)) & bit)
            return 1;
    return 0;
}

// Hands the engine to the next pass (card address, m bytes) the way the queue gating the passes
// wants; 0 when the hardware does not confirm in time.
int pp_hand_over(vrant_board *b, uint32_t control, uint32_t card, uint32_t m)
{
    uint32_t link = vr_link_reg(b, VR_LINK_CTL);
    int ok;
    if (b->pp.queue == 0) {
        vr_set_link_reg(b, VR_LINK_CTL, link | 0x20);
        vr_set_reg(b, VR_XFER_CTL, control & 0xDF000000u);
        vr_set_reg(b, VR_XFER_ADDR, card);
        ok = poll(b, 0, VR_XFER, XFER_DONE);
        vr_set_link_reg(b, VR_LINK_CTL, link);
        if (ok)
            vr_set_reg(b, VR_XFER_CTL, (m & 0xFFFFFFu) | VR_XFER_START);
    } else {
        vr_set_reg(b, VR_XFER_CTL, control & 0xDFFFFFFFu);
        vr_set_link_reg(b, VR_LINK_CTL, link | 0x20);
        ok = poll(b, 0, VR_XFER, XFER_DONE);
        vr_set_link_reg(b, VR_LINK_CTL, link);
        if (ok)
            engine_start(b, card, m);
    }
    return ok;
}

}  // namespace

void vr_transfers_reset_l(vrant_board *b)
{
    b->current = 0;
    b->xfer_state = 0;
    b->pp = vr_pingpong{};
    b->pp.pass = -1;
}

// Only a transfer the driver started counts: the engine is not stopped by abort, and a transfer
// finishing after it must not count towards the next list.
int vr_transfer_done_l(vrant_board *b)
{
    vr_set_reg(b, VR_XFER, XFER_DONE);
    if (b->xfer_state != 3 && b->xfer_state != 2)
        return 1;
    uint32_t completed = vr_shared(b, VR_SH_COMPLETED) + 1;
    vr_set_shared(b, VR_SH_COMPLETED, completed);
    vr_wake_reached_l(b, 2);
    if ((int32_t)(completed - vr_shared(b, VR_SH_ISSUED)) >= 0) {
        vr_set_shared(b, VR_SH_READY, 1);
        if (b->xfer_state == 2)
            return vr_status_turn_round_l(b);
        b->xfer_state = 0;
        // The owner raises issued and then reads ready: one that raised it after the read above
        // and read ready before the write left its descriptor to the chain, so look once more
        // now that ready is written (a start_xfer that saw ready meanwhile finds the list running).
        if ((int32_t)(completed - vr_shared(b, VR_SH_ISSUED)) >= 0)
            return 1;
        vr_set_shared(b, VR_SH_READY, 0);
    }
    descriptor d;
    if (!read_descriptor(b, b->current, &d)) {
        chain_broken(b);
        return 1;
    }
    b->current = d.next;
    if (b->xfer_state == 2)
        return vr_status_turn_round_l(b);
    start_current(b);
    return 1;
}

void vr_xfer_resume_l(vrant_board *b)
{
    if (!b->current) {
        b->xfer_state = 0;
        return;
    }
    start_current(b);
}

void vr_queue_progress_l(vrant_board *b, uint32_t q)
{
    if (b->xfer_state != 1)
        return;
    if (b->pp.active) {
        if (b->pp.queue == q && !queue_running(b, q)) {
            b->pp.pass++;
            b->xfer_state = 3;
            pp_first_pass(b);
        }
        return;
    }
    descriptor d;
    if (!read_descriptor(b, b->current, &d)) {
        chain_broken(b);
        return;
    }
    if (d.queue == q && gate_open(b, d)) {
        b->xfer_state = 3;
        engine_start(b, card_address(b, d.data), d.count);
    }
}

// One pass of the page is done (copier link status bit 6): count it, end the page, wait for the
// next group's data, or hand the engine to the next pass.
void vr_pass_done_l(vrant_board *b)
{
    vr_pingpong &p = b->pp;
    int next_parity = 1 - p.parity;
    uint32_t completed = vr_shared(b, VR_SH_COMPLETED) + 1;
    if (vr_link_reg(b, VR_LINK_COUNTER) <= 1) {
        completed++;
        p.pass++;
    }
    vr_set_shared(b, VR_SH_COMPLETED, completed);
    vr_wake_reached_l(b, 2);
    if ((int32_t)(completed - vr_shared(b, VR_SH_ISSUED)) >= 0) {
        pp_stop(b);
        vr_set_link_reg(b, VR_LINK_MODE, 0);
        vr_set_reg(b, VR_XFER, XFER_DONE);   // the last pass's done bit must not count later
        return;
    }
    uint32_t pass = (uint32_t)p.pass;
    if ((pass + 1) % p.group == 0) {
        b->xfer_state = 1;
        write_position_add(b, p.queue, p.increment);
        return;
    }
    uint32_t n, m, offset, r = (p.o1 + p.o2) % p.half;
    int wrap = 0;
    if (r == 0)
        r = p.half;
    uint32_t control = 0;
    int ready = 0;
    for (int again = 0;; again++) {
        n = vr_link_reg(b, VR_LINK_COUNTER) - 1;
        uint32_t x = p.line * n;
        m = x > p.half + r ? (x - r) % p.half : x - r;
        if (m == 0)
            m = p.half;
        if ((pass + 2) % p.group != 0) {
            if (x > r + m) {
                m += p.half;
                offset = 2 * p.half - m;
                wrap = 0;
            } else {
                m = r + m;
                offset = p.half - m + r;
                wrap = 1;
            }
        } else {
            offset = r - x;
            m = x;
        }
        control = vr_reg(b, VR_XFER_CTL);
        vr_set_reg(b, VR_XFER, XFER_DONE);
        vr_set_reg(b, VR_EVENT, 0x10);
        ready = poll(b, 1, VR_LINK_STATUS, 0x10);
        // Again while the copier moved on during the set-up (bounded: a copier that races for
        // ever gets the last computation).
        if (!ready || vr_link_reg(b, VR_LINK_COUNTER) >= n || again == 64)
            break;
    }
    uint32_t card = offset + (next_parity ? p.buf_b : p.buf_a) - vr_addr32(b->owner_view) - VRANT_CARD_MEMORY_OFFSET;
    if (!ready || !pp_hand_over(b, control, card, m)) {
        vr_set_shared(b, VR_SH_ISSUED, completed);   // the page ends early, its waiters see it finished
        pp_stop(b);
        return;
    }
    uint32_t lines = m <= p.half ? m : wrap ? m - r : m - p.half;
    vr_set_link_reg(b, VR_LINK_LINES, lines / p.line);
    if ((pass + 2) % p.group != 0)
        write_position_add(b, p.queue, p.increment);
    p.pass++;
    p.parity = next_parity;
}

// ---- Requests ----
int vr_start_xfer(vr_request *r)
{
    r->fail_status = STATUS_INVALID_PARAMETER;
    if (!r->w[1])
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    int reachable = 1;
    vr_synchronized(b, [&] {
        descriptor d;
        if (!read_descriptor(b, r->w[1], &d)) {
            reachable = 0;
            return;
        }
        if (b->xfer_state == 1 || b->xfer_state == 3)
            return;   // a list runs: it reaches the new descriptor through the chain
        // Nothing issued is left unfinished: the owner read the ready flag in the moment the
        // interrupt routine had it set before finding the new descriptor in the chain, and the
        // chain has run it since.  Starting it again would send its data twice and count it in
        // place of the next one.
        if ((int32_t)(vr_shared(b, VR_SH_COMPLETED) - vr_shared(b, VR_SH_ISSUED)) >= 0)
            return;
        b->current = r->w[1];
        vr_set_shared(b, VR_SH_READY, 0);
        if (b->xfer_state != 2)
            start_current(b);
    });
    return reachable ? 1 : vr_fail(r, VRANT_ERR_ARGUMENT);
}

int vr_sync_xfer(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    int pingpong = 0;
    vr_synchronized(b, [&] { pingpong = b->pp.active; });
    return pingpong ? 1 : vr_wait(r, b, 2, r->w[1], VR_XFER_WAIT_MS);
}

// Abandons waits, transfers and status: every waiter is woken (last error 7) before the state is
// reset, so a thread blocked on a hung card comes back.  The engine itself is not stopped.
int vr_abort(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    KeRemoveQueueDpc(&b->isr_dpc);
    KeCancelTimer(&b->status_timer);
    r->client->last_error.store(VRANT_ERR_NONE);
    vr_synchronized(b, [b] {
        vr_wake_waiters_l(b, nullptr);
        b->timer_armed = 0;
        b->wait_ok = 1;
        b->current = 0;
        b->xfer_state = 0;
        vr_set_shared(b, VR_SH_READY, 1);
        vr_set_shared(b, VR_SH_COMPLETED, vr_shared(b, VR_SH_ISSUED));
        if (b->status.buf)
            vr_status_flush_l(b);
    });
    return 1;
}

// Copier boards only: only their link reports passes.  The geometry's divisors must not be 0.
int vr_ping_pong_transfers(vr_request *r)
{
    if (!r->w[1])
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    vrant_ping_pong g;
    if (!vr_type_copier(b->type) || !vr_user_read(&g, r->w[1], sizeof g) || !g.line_length || !g.half_length ||
        !g.passes_per_group)
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    uint32_t position = r->w[2];
    int started = 0;
    vr_synchronized(b, [&] {
        if (b->pp.active)
            return;
        started = 1;
        b->pp = vr_pingpong{1, g.first_offset, g.offset1, g.offset2, g.line_length, g.half_length, g.buffer_a,
                            g.buffer_b, 0, g.passes_per_group, g.increment, -1, g.queue};
        b->current = 0;
        vr_set_shared(b, VR_SH_READY, 0);
        vr_set_shared(b, VR_SH_COMPLETED, 0);
        vr_set_shared(b, VR_SH_ISSUED, g.groups * g.passes_per_group);
        if (g.queue > 1)
            return;
        if (!queue_passed(b, g.queue, position) || queue_running(b, g.queue)) {
            b->xfer_state = 1;
            return;
        }
        b->pp.pass = 0;
        b->xfer_state = 3;
        pp_first_pass(b);
    });
    return started;
}

int vr_clear_ping_pong_transfers(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    vr_synchronized(b, [b] {
        if (!b->pp.active)
            return;
        vr_set_reg(b, VR_XFER_CTL, vr_reg(b, VR_XFER_CTL) & ~(1u << 29));
        vr_set_shared(b, VR_SH_ISSUED, vr_shared(b, VR_SH_COMPLETED));
        pp_stop(b);
    });
    return 1;
}

int vr_add_ping_pong_passes(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    uint32_t count;
    if (!vr_user_get(r->w[1], &count))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    int active = 0;
    vr_synchronized(b, [&] {
        active = b->pp.active;
        if (active)
            vr_set_shared(b, VR_SH_ISSUED, vr_shared(b, VR_SH_ISSUED) + count * b->pp.group);
    });
    return active || vr_user_put(r->w[1], 0) ? 1 : vr_fail(r, VRANT_ERR_ARGUMENT);
}
