// Interrupt service, deferred calls and the waits of the board's callers (sync_a, sync_b, and
// sync_xfer through vr_wait), and the fault counter (pf_cnt).
//
// The interrupt routine reads the three group registers (fault, error, source; each pairs pending
// bits with enables, so "pending and enabled" is the low half AND the high half), tolerates up to
// nine faults in a row while the board makes no progress, switches every source off at an error,
// and serves the link, auxiliary, transfer and queue sources.  It never completes anything itself:
// a waiter whose target it sees reached, or every waiter at an error, is marked and woken by the
// interrupt DPC.
//
// A wait is a block on the waiting thread's stack, linked into its board under the interrupt lock,
// so any number of threads wait at once, each for its own target.  It ends when its target is
// reached (success), when an error or an abort or the end of its handle spoils it (last error 7),
// or when it is interrupted or runs out of time (last error 6); a wait that sees its target reached
// as it gives up succeeds, so no completion is lost to a time-out.
#include "vrant/vr_int.h"

#include <cstring>

namespace {

uint32_t pending(uint32_t group) { return group & (group >> 16) & 0xFFFFu; }
uint32_t load(const void *p) { return std::atomic_ref<uint32_t>(*(uint32_t *)p).load(); }
void store(void *p, uint32_t v) { std::atomic_ref<uint32_t>(*(uint32_t *)p).store(v); }

void wake_dpc(vrant_board *b) { KeInsertQueueDpc(&b->isr_dpc, nullptr, nullptr); }

int reached(vrant_board *b, int mode, uint32_t target)
{
    if (mode == 2)
        return (int32_t)(vr_shared(b, VR_SH_COMPLETED) - target) >= 0;
    return vr_queue_reached(b, mode, target);
}



// ---- Faults ----
// Up to nine faults in a row without progress are acknowledged; the tenth is an error.  Answers
// whether the fault was tolerated.
int fault(vrant_board *b)
{
    uint32_t events = vr_reg(b, VR_EVENT) & vr_reg(b, VR_EVENT_EN);
    uint32_t state = vr_reg(b, VR_STATE);
    uint32_t now[5] = {state & 0xFFFFF000u, vr_reg(b, VR_Q0_CMD), vr_reg(b, VR_Q1_CMD), vr_reg(b, VR_Q0_DONE),
                       vr_reg(b, VR_Q1_DONE)};
    if (events & 1)
        b->faults++;
    if (events & 0xFFFFFEu)
        return 0;
    if (state & 0x30)
        return 1;
    if (memcmp(now, b->snapshot, sizeof now) != 0) {
        memcpy(b->snapshot, now, sizeof now);
        b->faults = 0;
    }
    return b->faults < 10;
}

// ---- Sources ----
// Board event bit 24: the copier link of copier boards, the parallel port of boards 512 and 516;
// on other boards the event is switched off.
int source_link(vrant_board *b)
{
    if (!((vr_reg(b, VR_EVENT) & vr_reg(b, VR_EVENT_EN)) & (1u << 24)))
        return 1;
    if (vr_type_copier(b->type)) {
        if (!vr_link_interrupt_l(b))
            return 0;
        vr_set_reg(b, VR_EVENT, 1u << 24);
        return 1;
    }
    if (b->type == 512 || b->type == 516) {
        int ok = vr_status_link_l(b);
        vr_set_reg(b, VR_EVENT, 1u << 24);
        return ok;
    }
    vr_set_reg(b, VR_EVENT_EN, vr_reg(b, VR_EVENT_EN) & ~(1u << 24));
    return 1;
}

int source_aux(vrant_board *b)
{
    uint32_t s = vr_reg(b, VR_AUX) & vr_reg(b, VR_AUX_EN);
    if (s & (1u << 24))
        vr_set_reg(b, VR_AUX_EN, vr_reg(b, VR_AUX_EN) & ~(1u << 24));
    return !(s & (1u << 25));
}

// Transfer done, then the status bits: transfer errors, the printer's reverse-ready and status
// byte (board 514), link errors (vr_status.cpp).
int source_transfer(vrant_board *b)
{
    uint32_t s = vr_reg(b, VR_XFER) & vr_reg(b, VR_XFER_EN);
    int ok = 1;
    if (s & (1u << 26)) {
        if (b->pp.active)
            vr_set_reg(b, VR_XFER, 1u << 26);   // passes are counted by the link's pass events
        else
            ok = vr_transfer_done_l(b);
    }
    return vr_status_transfer_l(b, s) && ok;
}

// The held command just executed (32 bytes before the queue's command address) may name a
// progress record (remaining, least remaining) that the card's held counts bring down.  Both the
// command and the record are reached through the owner's map, whole, or not at all.
void held_command(vrant_board *b, int q)
{
    vr_client *o = b->owner.load();
    uint32_t cmd = vr_reg(b, q ? VR_Q1_CMD : VR_Q0_CMD) - 32;
    uint8_t *e = o ? (uint8_t *)vr_translate(o, cmd, 32) : nullptr;
    uint8_t *rec = e && (load(e) & 0xF8080000u) == 0x20080000u && load(e + 28) ? (uint8_t *)vr_translate(o, load(e + 28), 8)
                                                                                : nullptr;
    if (rec) {
        uint32_t d = vr_reg(b, VR_HELD_D), x = vr_reg(b, VR_HELD_E), remaining = load(rec), least = load(rec + 4);
        uint32_t used = (d + 3) & ~3u;
        if (d <= x)
            remaining = used < remaining ? remaining - used : 0;
        else if (d <= remaining)
            remaining -= x;
        else
            remaining = 0;
        store(rec, remaining);
        store(rec + 4, remaining < least ? remaining : least);
        store(e + 28, d);
    }
    vr_set_reg(b, VR_QSTAT, q ? 0x40000000u : 0x400000u);
}

// Queue errors are switched off and acknowledged (they fail nothing); progress wakes the waiters
// whose target is reached and lets a transfer gated by the queue start.  Always succeeds.
int source_queue(vrant_board *b)
{
    uint32_t s = vr_reg(b, VR_QEV) & vr_reg(b, VR_QEV_EN);
    if (s & 0xCC000000u) {
        vr_set_reg(b, VR_QEV_EN, vr_reg(b, VR_QEV_EN) & ~(s & 0xCC000000u));
        vr_set_reg(b, VR_QEV, 0xCC000000u);
    }
    for (int q = 0; q < 2; q++) {
        uint32_t progress = q ? 0x30000000u : 0x3000000u;
        if (!(s & progress))
            continue;
        vr_set_reg(b, VR_QEV, progress);
        vr_wake_reached_l(b, q);
        vr_queue_progress_l(b, (uint32_t)q);
    }
    uint32_t status = vr_reg(b, VR_QSTAT);
    if ((s & (1u << 25)) && (status & (1u << 22)))
        held_command(b, 0);
    if ((s & (1u << 29)) && (status & (1u << 30)))
        held_command(b, 1);
    return 1;
}

}  // namespace

void vr_wake_reached_l(vrant_board *b, int mode)
{
    int any = 0;
    for (vr_waiter *w = b->waiters; w; w = w->next)
        if (w->mode == mode && !w->done && !w->spoiled && reached(b, mode, w->target))
            any = w->done = 1;
    if (any)
        wake_dpc(b);
}

void vr_spoil_waits_l(vrant_board *b)
{
    b->wait_ok = 0;
    int any = 0;
    for (vr_waiter *w = b->waiters; w; w = w->next)
        if (!w->done && !w->spoiled)
            any = w->spoiled = 1;
    if (any)
        wake_dpc(b);
}

int vr_queue_reached(vrant_board *b, int q, uint32_t t)
{
    uint32_t done = vr_reg(b, q ? VR_Q1_DONE : VR_Q0_DONE), cur = vr_reg(b, q ? VR_Q1_CUR : VR_Q0_CUR);
    int running = (vr_reg(b, VR_QSTAT) >> (q ? 25 : 17)) & 1;
    return (int32_t)(done - t) >= 0 && (!running || (int32_t)(cur - t) > 0);
}

BOOLEAN vr_isr(KINTERRUPT *, void *context)
{
    vrant_board *b = (vrant_board *)context;
    uint32_t fa = vr_reg(b, VR_FAULTS), fb = vr_reg(b, VR_ERRORS), fc = vr_reg(b, VR_SOURCES);
    BOOLEAN handled = FALSE;
    if (pending(fa) & 1) {
        if (fault(b)) {
            vr_set_reg(b, VR_EVENT, 1);
            handled = TRUE;
            fa &= ~(1u << 16);
            if (!(pending(fa) & 0x7FFE))
                fa &= ~(1u << 31);
        }
    }
    if (!pending(fa) && !pending(fb) && !pending(fc))
        return handled;
    if (pending(fa) || pending(fb)) {
        vr_set_reg(b, VR_MASTER, vr_reg(b, VR_MASTER) & ~2u);
        for (uint32_t g : {VR_FAULTS, VR_ERRORS, VR_SOURCES})
            vr_set_reg(b, g, 0);
        vr_spoil_waits_l(b);
        return TRUE;
    }
    uint32_t ec = pending(fc);
    int failed = 0;
    if (fc & 0x8000)
        vr_set_reg(b, VR_SOURCES, fc & ~0x8000u);
    struct {
        uint32_t bit, off;
        int (*handler)(vrant_board *);
    } sources[] = {{1, 5, source_link}, {2, 2, source_aux}, {4, 5, source_transfer}, {16, 16, source_queue}};
    for (auto &src : sources)
        if ((ec & src.bit) && !src.handler(b)) {
            fc &= ~src.off;
            vr_set_reg(b, VR_SOURCES, fc);
            failed = 1;
        }
    if (failed)
        vr_spoil_waits_l(b);
    return TRUE;
}

// Wakes every waiter the interrupt routine marked.
void vr_isr_dpc(KDPC *, void *context, void *, void *)
{
    vrant_board *b = (vrant_board *)context;
    vr_synchronized(b, [b] {
        b->isr_dpc_runs++;
        for (vr_waiter *w = b->waiters; w; w = w->next)
            if ((w->done || w->spoiled) && !w->signalled) {
                KeSetEvent(&w->event, 0, FALSE);
                w->signalled = 1;
            }
    });
}


void vr_wake_waiters_l(vrant_board *b, vr_client *only)
{
    for (vr_waiter *w = b->waiters; w; w = w->next) {
        if (only && w->client != only)
            continue;
        if (!w->done)
            w->spoiled = 1;
        if (!w->signalled) {
            KeSetEvent(&w->event, 0, FALSE);
            w->signalled = 1;
        }
    }
}

int vr_wait(vr_request *r, vrant_board *b, int mode, uint32_t target, uint32_t ms)
{
    vr_waiter w{};
    w.client = r->client;
    w.mode = mode;
    w.target = target;
    KeInitializeEvent(&w.event, SynchronizationEvent, FALSE);
    int now = 0;   // 1 reached, 2 spoiled already, 3 no longer the owner
    vr_synchronized(b, [&] {
        if (b->owner.load() != r->client)
            now = 3;
        else if (reached(b, mode, target))
            now = 1;
        else if (!b->wait_ok || r->client->closing.load())
            now = 2;
        else {
            w.next = b->waiters;
            b->waiters = &w;
        }
    });
    if (!now) {
        LARGE_INTEGER t;
        t.QuadPart = -(int64_t)ms * 10000;
        KeWaitForSingleObject(&w.event, UserRequest, UserMode, TRUE, &t);
        vr_synchronized(b, [&] {
            for (vr_waiter **p = &b->waiters; *p; p = &(*p)->next)
                if (*p == &w) {
                    *p = w.next;
                    break;
                }
            if (!w.done && !w.spoiled && reached(b, mode, target))
                w.done = 1;
        });
        now = w.done ? 1 : w.spoiled ? 2 : 0;
    }
    nt_event_free(&w.event);
    switch (now) {
    case 1: return 1;
    case 2: return vr_fail(r, VRANT_ERR_ABANDONED);
    case 3: return vr_fail(r, VRANT_ERR_NOT_OWNER);
    default: return vr_fail(r, VRANT_ERR_INTERRUPTED);
    }
}

int vr_sync_a(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    return b ? vr_wait(r, b, 0, r->w[1], VR_QUEUE_WAIT_MS) : 0;
}

int vr_sync_b(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    return b ? vr_wait(r, b, 1, r->w[1], VR_QUEUE_WAIT_MS) : 0;
}

int vr_pf_cnt(vr_request *r)
{
    vrant_board *b = vr_owned_board(r);
    if (!b)
        return 0;
    uint32_t n = 0;
    vr_synchronized(b, [&] { n = b->faults; });
    return vr_user_put(r->w[1], n) ? 1 : vr_fail(r, VRANT_ERR_ARGUMENT);
}
