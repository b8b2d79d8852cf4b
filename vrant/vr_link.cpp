// The copier link's packet channel (copier boards): a send ring and a receive ring per board, the
// link's interrupt handler, and the requests that send and receive packets over it.
//
// A packet is a run of bytes in which every byte but the last has bit 0 set; the driver looks at
// nothing else of it.  A ring stores each complete packet followed by one flags byte (receive
// error flags: bit 0 the link reported a receive error, bit 1 and bit 2 the byte's own error
// bits).  A full ring drops its oldest complete packet; a packet that alone fills the ring is
// dropped whole, up to its last byte, so that its tail never arrives as a packet of its own.
//
// Pending requests.  One send and one receive may pend per board.  The interrupt handler never
// completes them: it marks the request finished and queues the link DPC, which completes it.
// A pending request's slot is taken out under the cancel spin lock and the interrupt lock, by
// whichever of the DPC, the cancel routine or the abort gets there first, so each request is
// completed exactly once.  Lock order: the channel event, the cancel spin lock, the interrupt lock.
#include "vrant/vr_int.h"

#include <cstring>

namespace {

enum : uint32_t { LINK_STATE = 0x004, LINK_RX = 0x024, LINK_TX = 0x028 };
const uint32_t MAX_PACKET = 100;   // what one request sends or fetches

// ---- Rings ----
uint32_t ring_free(const vr_ring &r)
{
    return r.write < r.read ? r.read - r.write - 1 : r.read + VR_RING_BYTES - r.write - 1;
}

void ring_empty(vr_ring *r)
{
    r->read = r->write = 0;
    r->packets = 0;
}

void ring_put(vr_ring *r, uint8_t v)
{
    r->buf[r->write] = v;
    r->write = (r->write + 1) % VR_RING_BYTES;
}

// Drops the oldest complete packet (its bytes and its flags byte).
void ring_drop_oldest(vr_ring *r)
{
    while (r->buf[r->read] & 1u)
        r->read = (r->read + 1) % VR_RING_BYTES;
    r->read = (r->read + 2) % VR_RING_BYTES;
    r->packets--;
}

// Takes a packet out: whole mode (only a complete packet; one longer than cap stays, its whole
// length reported) or byte mode (up to cap bytes of whatever is stored).
struct taken {
    uint32_t length, more, flags;
};
taken ring_take(vr_ring *r, uint8_t *out, uint32_t cap, int whole)
{
    taken t = {0, 0, 0};
    if (r->read == r->write || (whole && r->packets == 0))
        return t;
    uint32_t start = r->read, pos = r->read;
    int ended = 0;
    while (pos != r->write && t.length < cap) {
        uint8_t v = r->buf[pos];
        out[t.length++] = v;
        pos = (pos + 1) % VR_RING_BYTES;
        if (!(v & 1u)) {
            ended = 1;
            break;
        }
    }
    if (!ended && whole) {
        while (pos != r->write && (r->buf[pos] & 1u)) {
            t.length++;
            pos = (pos + 1) % VR_RING_BYTES;
        }
        t.length++;   // the last byte
        r->read = start;
        return t;
    }
    r->read = pos;
    if (ended && r->packets) {
        r->packets--;
        t.more = r->packets ? 1 : 0;
        uint8_t f = r->buf[r->read];
        r->read = (r->read + 1) % VR_RING_BYTES;
        t.flags = (f & 1u ? 0x40u : 0) | (f & 2u ? 0x80u : 0) | (f & 4u ? 0x100u : 0);
    }
    return t;
}

}  // namespace

// Stores n bytes with flags f, dropping the oldest complete packets while they do not fit.  A
// packet that alone outgrows the ring is dropped whole: what the ring held of it goes, and its
// further bytes are skipped up to its last one.
void vr_ring_store(vr_ring *r, const uint8_t *bytes, uint32_t n, uint8_t f)
{
    while (n && r->discard) {
        if (!(*bytes & 1u))
            r->discard = 0;
        bytes++;
        n--;
    }
    if (!n)
        return;
    while (ring_free(*r) < n + 1) {
        if (r->packets == 0) {
            ring_empty(r);
            r->discard = 1;
            vr_ring_store(r, bytes, n, f);
            return;
        }
        ring_drop_oldest(r);
    }
    for (uint32_t i = 0; i < n; i++)
        ring_put(r, bytes[i]);
    if (!(bytes[n - 1] & 1u)) {
        ring_put(r, f);
        r->packets++;
    }
}

vr_taken vr_ring_take(vr_ring *r, uint8_t *out, uint32_t cap, int whole)
{
    taken t = ring_take(r, out, cap, whole);
    return vr_taken{t.length, t.more, t.flags};
}

namespace {

// ---- Completion ----
void complete_irp(IRP *irp, NTSTATUS s)
{
    irp->IoStatus.Status = s;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Takes a pending request out of its slot (cancel spin lock and interrupt lock held by caller).
IRP *slot_take_l(vr_link_slot *s)
{
    IRP *irp = s->irp;
    s->irp = nullptr;
    s->finished = 0;
    return irp;
}

// The cancel routine of both slots: called with the cancel spin lock held.
void cancel_routine(DEVICE_OBJECT *dev, IRP *irp)
{
    (void)dev;
    vrant_board *b = (vrant_board *)irp->DriverContext[0];
    int mine = 0;
    vr_synchronized(b, [&] {
        for (vr_link_slot *s : {&b->send_slot, &b->recv_slot})
            if (s->irp == irp) {
                slot_take_l(s);
                mine = 1;
            }
        if (mine && !b->send_slot.irp && b->sending) {   // what is left of a cancelled send stays unsent
            ring_empty(&b->send_ring);
            b->sending = 0;
        }
    });
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (mine)
        complete_irp(irp, STATUS_CANCELLED);
}

// Completes the requests of the given slots that are finished (or every one, with all), under
// the cancel spin lock so that a cancel cannot take them meanwhile.
void complete_slots(vrant_board *b, int all, NTSTATUS forced)
{
    IRP *done[2] = {};
    NTSTATUS st[2] = {};
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    vr_synchronized(b, [&] {
        vr_link_slot *slots[2] = {&b->send_slot, &b->recv_slot};
        for (int i = 0; i < 2; i++)
            if (slots[i]->irp && (all || slots[i]->finished)) {
                st[i] = all ? forced : slots[i]->status;
                done[i] = slot_take_l(slots[i]);
            }
    });
    for (IRP *irp : done)
        if (irp)
            IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    for (int i = 0; i < 2; i++)
        if (done[i])
            complete_irp(done[i], st[i]);
}

void finish_l(vrant_board *b, vr_link_slot *s, NTSTATUS status)
{
    if (!s->irp || s->finished)
        return;
    s->finished = 1;
    s->status = status;
    KeInsertQueueDpc(&b->link_dpc, nullptr, nullptr);
}

// Cancels one slot's pending request (abort_snd, abort_rcv, flush_rcv).
void cancel_slot(vrant_board *b, vr_link_slot *which)
{
    IRP *irp = nullptr;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    vr_synchronized(b, [&] {
        if (which->irp)
            irp = slot_take_l(which);
    });
    if (irp)
        IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    if (irp)
        complete_irp(irp, STATUS_CANCELLED);
}

// Marks the request pending in a slot; 0 when the slot is taken (a second sender or receiver)
// or the request is being cancelled.  Cancel spin lock and interrupt lock held.
int pend_l(vrant_board *b, vr_link_slot *s, IRP *irp)
{
    if (s->irp || irp->Cancel)
        return 0;
    irp->DriverContext[0] = b;
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, cancel_routine);
    s->irp = irp;
    s->finished = 0;
    return 1;
}

// The board of word 0 when it is a copier board held by the caller.
vrant_board *link_board(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (b && !b->send_ring.buf) {
        vr_fail(r, VRANT_ERR_ARGUMENT);
        return nullptr;
    }
    return b;
}

}  // namespace

// ---- Interrupt handler (copier boards; interrupt lock held; always succeeds) ----
int vr_link_interrupt_l(vrant_board *b)
{
    uint32_t p = vr_link_reg(b, VR_LINK_STATUS) & 0xFF;
    vr_set_link_reg(b, VR_LINK_STATUS, p);
    uint32_t s = p & vr_link_reg(b, VR_LINK_EN);
    if ((s & 0x40) && b->pp.active)
        vr_pass_done_l(b);
    int rings = b->send_ring.buf != nullptr;
    if (s & 0x01) {
        if (rings) {
            ring_empty(&b->send_ring);
            ring_empty(&b->recv_ring);
            b->send_ring.discard = b->recv_ring.discard = 0;
        }
        b->sending = 0;
        b->recv_flags = 0;
        b->recv_partial = 0;
        finish_l(b, &b->send_slot, STATUS_CANCELLED);
        finish_l(b, &b->recv_slot, STATUS_CANCELLED);
        s = 0;
    }
    if (s & 0x80)
        b->recv_flags |= 1;
    if ((s & 0x02) && rings) {
        uint32_t rx = vr_link_reg(b, LINK_RX);
        if (rx & 0x100)
            b->recv_flags |= 2;
        if (rx & 0x200)
            b->recv_flags |= 4;
        uint8_t byte = (uint8_t)rx;
        vr_ring_store(&b->recv_ring, &byte, 1, (uint8_t)b->recv_flags);
        b->recv_partial = byte & 1u;
        if (!(byte & 1u)) {
            b->recv_flags = 0;
            finish_l(b, &b->recv_slot, STATUS_SUCCESS);
        }
    }
    if ((s & 0x08) && !b->sending)
        finish_l(b, &b->send_slot, STATUS_SUCCESS);
    if ((s & 0x04) && b->sending && rings) {
        uint8_t byte = 0;
        vr_taken t = vr_ring_take(&b->send_ring, &byte, 1, 0);
        if (t.length) {
            // The done of the byte before is taken now, ahead of the new byte, whose own done
            // may come at once.
            vr_set_link_reg(b, VR_LINK_STATUS, 0x08);
            s &= ~0x08u;
            vr_set_link_reg(b, LINK_TX, (uint32_t)(int32_t)(int8_t)byte);
        }
        if (!t.length || !(byte & 1u))
            b->sending = 0;
    }
    if (s & 0x20)
        b->pass_counter++;
    if (s & 0x10)
        vr_set_link_reg(b, VR_LINK_EN, vr_link_reg(b, VR_LINK_EN) & ~0x10u);
    return 1;
}

void vr_link_dpc(KDPC *, void *context, void *, void *) { complete_slots((vrant_board *)context, 0, 0); }

// The board is being released: pending packet requests end with STATUS_CANCELLED and the rings
// are emptied.
void vr_link_release(vrant_board *b)
{
    KeRemoveQueueDpc(&b->link_dpc);
    complete_slots(b, 1, STATUS_CANCELLED);
    vr_synchronized(b, [b] {
        b->sending = 0;
        b->recv_flags = 0;
        b->recv_partial = 0;
        if (b->send_ring.buf) {
            ring_empty(&b->send_ring);
            ring_empty(&b->recv_ring);
            b->send_ring.discard = b->recv_ring.discard = 0;
        }
    });
}

// ---- Requests ----
// snd_pkt: index, packet address, length, caller word.  The packet must be well formed: 1 to 100
// bytes, bit 0 set on every byte but the last.
int vr_snd_pkt(vr_request *r)
{
    r->fail_status = STATUS_INVALID_PARAMETER;
    uint32_t n = r->w[2];
    if (!r->w[1] || !r->w[3] || !r->irp || n == 0 || n > MAX_PACKET)
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    vrant_board *b = link_board(r);
    if (!b)
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    uint8_t bytes[MAX_PACKET];
    if (!vr_user_read(bytes, r->w[1], n))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    for (uint32_t i = 0; i < n; i++)
        if (((bytes[i] & 1u) != 0) != (i + 1 < n))
            return vr_fail(r, VRANT_ERR_ARGUMENT);
    if (!(vr_link_reg(b, LINK_STATE) & 1u))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    KeWaitForSingleObject(&b->send_event, Executive, KernelMode, FALSE, nullptr);
    int ok = 0;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    vr_synchronized(b, [&] {
        if (b->sending || !pend_l(b, &b->send_slot, r->irp))
            return;
        vr_ring_store(&b->send_ring, bytes, n, 0);
        b->sending = 1;
        b->caller_word = r->w[3];
        uint8_t first = 0;
        vr_ring_take(&b->send_ring, &first, 1, 0);
        if (!(first & 1u))
            b->sending = 0;
        vr_set_link_reg(b, LINK_TX, (uint32_t)(int32_t)(int8_t)first);
        ok = 1;
    });
    IoReleaseCancelSpinLock(irql);
    KeSetEvent(&b->send_event, 0, FALSE);
    if (!ok)
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    r->pended = 1;
    return 1;
}

// rcv_pkt: index, buffer, length word (in: capacity 1..100; out: the packet's length), more
// word, flags word, wait word (in: 1 pends when no packet is there; out: 1 when it pended).
int vr_rcv_pkt(vr_request *r)
{
    r->fail_status = STATUS_INVALID_PARAMETER;
    uint32_t cap = 0;
    if (!r->w[1] || !r->w[2] || !r->w[3] || !r->w[4] || !r->w[5] || !vr_user_get(r->w[2], &cap) || cap < 1 ||
        cap > MAX_PACKET)
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    uint32_t wait = 0;
    if (!vr_user_get(r->w[5], &wait))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    vrant_board *b = link_board(r);
    if (!b)
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    // The wait word says 1 before the request can pend, so a completion never races its write.
    if (wait == 1 && !vr_user_put(r->w[5], 1))
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    KeWaitForSingleObject(&b->recv_event, Executive, KernelMode, FALSE, nullptr);
    uint8_t buf[MAX_PACKET];
    vr_taken t = {0, 0, 0};
    int outcome = 0;   // 0 no packet, 1 a packet, 2 pended, 3 a receive already pends
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    vr_synchronized(b, [&] {
        t = vr_ring_take(&b->recv_ring, buf, cap, 1);
        if (t.length)
            outcome = 1;
        else if (wait == 1)
            outcome = pend_l(b, &b->recv_slot, r->irp) ? 2 : 3;
    });
    IoReleaseCancelSpinLock(irql);
    KeSetEvent(&b->recv_event, 0, FALSE);
    if (outcome == 2) {
        r->pended = 1;
        return 1;
    }
    if (outcome == 3)
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    uint32_t copy = t.length < cap ? t.length : cap;
    int written = vr_user_put(r->w[2], t.length) && vr_user_put(r->w[3], t.more) && vr_user_put(r->w[4], t.flags) &&
                  vr_user_put(r->w[5], 0) && (!copy || vr_user_write(r->w[1], buf, copy));
    if (!written)
        return vr_fail(r, VRANT_ERR_ARGUMENT);
    return outcome == 1;
}

int vr_abort_snd(vr_request *r)
{
    vrant_board *b = link_board(r);
    if (!b)
        return 0;
    cancel_slot(b, &b->send_slot);
    KeWaitForSingleObject(&b->send_event, Executive, KernelMode, FALSE, nullptr);
    vr_synchronized(b, [b] {
        ring_empty(&b->send_ring);
        b->sending = 0;
        b->caller_word = 0;
    });
    KeSetEvent(&b->send_event, 0, FALSE);
    return 1;
}

namespace {
int abort_receive(vr_request *r, int flush)
{
    vrant_board *b = link_board(r);
    if (!b)
        return 0;
    cancel_slot(b, &b->recv_slot);
    KeWaitForSingleObject(&b->recv_event, Executive, KernelMode, FALSE, nullptr);
    // The bytes of a packet half received stay in the ring (unless flushed) and its last byte
    // stores the packet's error flags: those of its first bytes stay too, or a garbled reply
    // whose receive timed out would later be taken as clean.
    vr_synchronized(b, [b, flush] {
        if (flush || !b->recv_partial)
            b->recv_flags = 0;
        if (flush) {
            ring_empty(&b->recv_ring);
            b->recv_ring.discard = 0;
            b->recv_partial = 0;
        }
    });
    KeSetEvent(&b->recv_event, 0, FALSE);
    return 1;
}
}  // namespace

int vr_abort_rcv(vr_request *r) { return abort_receive(r, 0); }
int vr_flush_rcv(vr_request *r) { return abort_receive(r, 1); }

int vr_clear_pass_counter(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    vr_synchronized(b, [b] { b->pass_counter = 0; });
    return 1;
}

int vr_query_pass_counter(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    uint32_t n = 0;
    vr_synchronized(b, [&] { n = b->pass_counter; });
    return vr_user_put(r->w[1], n) ? 1 : vr_fail(r, VRANT_ERR_ARGUMENT);
}
