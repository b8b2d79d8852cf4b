// The board's engines: the two command queues, the transfer engine and the copier link byte
// channel, driven one unit of work per step (step mode) or by the card thread (free-running).
//
// Queue invariant: completed (word 70 + 5q) only moves forward, one per executed entry, and the
// entry address (word 68 + 5q) always names the next entry to fetch; an entry that faults is
// retried from the start, so a partially executed copy is redone whole.
#include "platform/board/bd_command.h"
#include "platform/board/bd_private.h"
#include "platform/win32/w32_process.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const uint32_t MAX_UNITS = 1u << 24;   // longest transfer an entry may ask for
const int HAND_OVER_UNITS = 1024;      // the card thread lets others in at least this often
const int QUIET_RUN = 64;              // register-store entries the card thread runs on in one unit

uint32_t &qword(bd_board *b, int q, int k) { return b->regs[BD_W_Q0 + 5 * q + k]; }
uint32_t bit(int n) { return 1u << n; }

int queue_enabled(bd_board *b, int q)
{
    uint32_t c = b->regs[BD_W_QCTL];
    uint32_t s = b->regs[BD_W_QSTAT];
    return !(b->regs[BD_W_RESET] & 0x8000u) && (c & bit(16 + 8 * q)) && !(c & bit(23 + 8 * q)) &&
           !(s & bit(22 + 8 * q)) && !(s & bit(18 + 8 * q));
}

int queue_has_entries(bd_board *b, int q) { return (int32_t)(qword(b, q, 2) - qword(b, q, 1)) < 0; }

// Asked before and during every unit of work: the cheapest tests first (an idle queue has no
// entries; only a queue waiting for a scanned page asks the scanner).
int queue_runnable(bd_board *b, int q)
{
    if (!queue_has_entries(b, q) || !queue_enabled(b, q))
        return 0;
    if (b->lazy && !(b->regs[BD_W_QSTAT] & bit(21 + 8 * q)))
        return 0;
    if (b->scan_wait == q && bd_scan_waiting_l(b, q))
        return 0;
    return !(b->q[q].fault_wait && (b->regs[BD_W_EVENT] & BD_EV_FAULT));
}

void stall(bd_board *b, int q)
{
    b->regs[BD_W_QSTAT] = (b->regs[BD_W_QSTAT] & ~0x1000u) | bit(18 + 8 * q) | ((uint32_t)q << 12);
    b->regs[BD_W_QEV] |= bit(27 + 4 * q);
}

// A failed fetch or DMA: a miss waits for the fault to be acknowledged, the rest stall the queue.
void queue_error(bd_board *b, int q, int r)
{
    if (r == BD_DMA_MISS) {
        b->regs[BD_W_EVENT] |= BD_EV_FAULT;
        b->regs[BD_W_QEV] |= bit(26 + 4 * q);
        b->q[q].fault_wait = 1;
        return;
    }
    b->regs[BD_W_EVENT] |= r == BD_DMA_REFUSED ? BD_EV_DMA_REFUSED
                         : r == BD_DMA_READ_ONLY ? BD_EV_READ_ONLY : BD_EV_BAD_COMMAND;
    stall(b, q);
}

const int BAD_COMMAND = BD_BAD_ENTRY;

// Copies n bytes between card-visible addresses through a bounce buffer.
int copy_bytes(bd_board *b, uint32_t src, uint32_t dst, uint64_t n)
{
    uint8_t buf[4096];
    while (n) {
        uint32_t k = n < sizeof buf ? (uint32_t)n : (uint32_t)sizeof buf;
        int r = bd_dma_read_l(b, src, buf, k);
        if (r == BD_DMA_OK)
            r = bd_dma_write_l(b, dst, buf, k);
        if (r != BD_DMA_OK)
            return r;
        src += k, dst += k, n -= k;
    }
    return BD_DMA_OK;
}

int fill_words(bd_board *b, uint32_t value, uint32_t dst, uint32_t count)
{
    uint32_t buf[1024];
    for (auto &w : buf)
        w = value;
    while (count) {
        uint32_t k = count < 1024 ? count : 1024;
        int r = bd_dma_write_l(b, dst, buf, 4 * k);
        if (r != BD_DMA_OK)
            return r;
        dst += 4 * k, count -= k;
    }
    return BD_DMA_OK;
}

// Transfer entry (0x90): kind in word 1, source word 2, destination word 5.
int exec_transfer(bd_board *b, const uint32_t *e)
{
    uint32_t count = (e[0] & 0x20000u) ? b->card_regs[BD_R_COUNT] : (e[0] & 0xffffu);
    if (count > MAX_UNITS)
        return BAD_COMMAND;
    int r = bd_port_transfer_l(b, e, count);   // pixels through port words, the immediate form
    if (r >= 0)
        return r;
    if ((r = bd_wide_gather_l(b, e, count)) >= 0)
        return r;
    r = bd_bit_transfer_l(b, e, count);        // samples unpacked, bytes into lanes
    if (r >= 0)
        return r;
    switch (e[1]) {
    case 0xcd0000c0u: return copy_bytes(b, e[2], e[5], count);
    case 0x8d000080u: return copy_bytes(b, e[2], e[5], 4ull * count);
    case 0x87000080u: {
        uint32_t v;
        int r = bd_dma_read_l(b, e[2], &v, 4);
        return r != BD_DMA_OK ? r : fill_words(b, v, e[5], count);
    }
    case 0x8b000080u: return fill_words(b, e[2], e[5], count);
    default: return BAD_COMMAND;
    }
}

// A card register whose write only stores the value: none of the link's registers (their writes
// act on the link and feed the interrupt update) nor an engine's behind the link.
int plain_card_reg(bd_board *b, uint32_t r)
{
    return r > BD_R_TX && !bd_wemb_reg_l(b, r) && !bd_parport_reg(b, r) && !bd_ink_reg_l(b, r);
}

// Executes one entry; answers BD_DMA_OK or the failure, and the address of the next entry.
int exec_entry(bd_board *b, int q, const uint32_t *e, uint32_t addr, uint32_t *next)
{
    *next = addr + 32;
    uint32_t jump_to = b->jump_to[q];   // set by the wait entry just before, for this jump only
    b->jump_to[q] = 0;
    uint32_t reg = (e[2] >> 16) & 0xffu;
    if (e[0] >> 28 == BD_OP_CODEC >> 4)   // the codec's mode bits fill the opcode's low nibble
        return bd_codec_entry_l(b, e);
    int r = bd_copyprog_entry_l(b, q, e, next);   // the copier printer's programs
    if (r >= 0)
        return r;
    switch (e[0] >> 24) {
    case 0xa0: return BD_DMA_OK;
    case 0xb0: *next = jump_to ? jump_to : e[2]; return BD_DMA_OK;
    case 0xa8:
        b->quiet_unit = plain_card_reg(b, reg);
        bd_link_reg_write_l(b, reg, e[3]);
        return BD_DMA_OK;
    case 0xa9: return bd_dma_write_l(b, e[3], &b->card_regs[reg], 4);
    case 0x90: return exec_transfer(b, e);
    case 0xae: return BD_DMA_OK;   // codec start (the older chip): nothing to do here
    case 0xb4:
        if (e[0] & 0x10000u)      // codec go
            return BD_DMA_OK;
        return bd_pixel_entry_l(b, e);
    case 0x94: case 0x95: case 0x96: return bd_bit_fields_l(b, e);
    case 0x50: return bd_resample_l(b, e);
    case 0x70: return bd_wide_threshold_l(b, e);
    case BD_OP_SCAN: return bd_scan_entry_l(b, q, e);
    default: return bd_pixel_entry_l(b, e);   // composites, matrices, filters; else refused
    }
}

// Entries the pixel engine runs as composites, which nothing before it in exec_entry takes.
int composite_entry(uint32_t w0)
{
    uint32_t op = w0 >> 24;
    return op >= 0xc0 && op <= BD_OP_PLUS + 7;
}

int step_queue(bd_board *b, int q)
{
    b->q[q].fault_wait = 0;
    uint32_t done = qword(b, q, 2);
    if (b->faults.stall_at[q] >= 0 && (int64_t)done == b->faults.stall_at[q]) {
        stall(b, q);
        return 1;
    }
    uint32_t addr = qword(b, q, 0), e[8], next;
    uint32_t qev = b->regs[BD_W_QEV], qstat = b->regs[BD_W_QSTAT], event = b->regs[BD_W_EVENT];
    // A composite (most entries of a page) holds the frame lock for its whole run: the one taken
    // for its fetch is kept until it ends instead of being let go and taken again.
    std::unique_lock<std::recursive_mutex> frames(bd_frame_mutex());
    int r = bd_dma_read_l(b, addr, e, 32);
    if (r != BD_DMA_OK || !composite_entry(e[0]))
        frames.unlock();
    if (r == BD_DMA_OK)
        r = exec_entry(b, q, e, addr, &next);
    if (frames.owns_lock())
        frames.unlock();
    if (r == BD_SCAN_WAIT)
        return 1;   // taken again once the copier scans a page
    if (r != BD_DMA_OK) {
        queue_error(b, q, r);
        return 1;
    }
    done++;
    qword(b, q, 2) = done;
    qword(b, q, 0) = next;
    if (e[0] & bit(19)) {
        b->regs[BD_W_QSTAT] |= bit(22 + 8 * q);
        b->regs[BD_W_QEV] |= bit(25 + 4 * q);
    }
    if ((b->regs[BD_W_QSTAT] & bit(21 + 8 * q)) && (int32_t)(done - qword(b, q, 3)) >= 0) {
        b->regs[BD_W_QSTAT] &= ~bit(21 + 8 * q);
        b->regs[BD_W_QEV] |= bit(24 + 4 * q);
    }
    if (!queue_has_entries(b, q))   // ran dry: progress, so a transfer gated on q can start
        b->regs[BD_W_QEV] |= bit(24 + 4 * q);
    if (b->regs[BD_W_QEV] != qev || b->regs[BD_W_QSTAT] != qstat || b->regs[BD_W_EVENT] != event)
        b->quiet_unit = 0;
    return 1;
}

// Transfer engine: sends the bytes to the link peer, then reports done (or an error).
void step_transfer(bd_board *b)
{
    uint32_t n = b->regs[BD_W_XFER_CTL] & 0xffffffu, a = b->regs[BD_W_XFER_ADDR];
    b->xfer_busy = 0;
    if (bd_ink_transfer_l(b, a, b->regs[BD_W_XFER_CTL]) || bd_wemb_transfer_l(b, a, b->regs[BD_W_XFER_CTL]))
        return;
    if ((uint64_t)a + n > b->cfg.memory) {
        b->regs[BD_W_XFER] |= bit(25);
    } else {
        if (b->peer && b->peer->data)
            b->peer->data(b->peer, b->mem + a, n);
        b->regs[BD_W_XFER] |= bit(26);
    }
    if (b->card_regs[BD_R_PP_MODE])
        bd_pp_pass_ended_l(b);   // a pass the copier paced, wherever the driver's arithmetic put it
}

int rx_ready(bd_board *b)
{
    if (!b->peer || (b->card_regs[BD_R_LINK_STATUS] & 2u))
        return 0;
    if (!b->rx_latched && b->peer->next_byte && b->peer->next_byte(b->peer, &b->rx_latch))
        b->rx_latched = 1;
    return b->rx_latched;
}

}  // namespace

// Running bits and current positions.  A running queue has the entry after its completed sequence
// in hand, so its current position is completed + 1; a stopped one (idle, paused, held, stalled)
// shows current = completed.  The driver's "reached t" test (completed - t >= 0 and either stopped
// or current - t > 0) is then true exactly when completed has reached t.
void bd_queues_update_l(bd_board *b)
{
    for (int q = 0; q < 2; q++) {
        int run = queue_enabled(b, q) && queue_has_entries(b, q);
        if (run)
            b->regs[BD_W_QSTAT] |= bit(17 + 8 * q);
        else
            b->regs[BD_W_QSTAT] &= ~bit(17 + 8 * q);
        qword(b, q, 4) = qword(b, q, 2) + (run ? 1u : 0u);
    }
}

// A control word with bit 29 starts a transfer when the engine is stopped (while it runs, it is
// ignored); one without bit 29 stops the engine, dropping the bytes not sent yet.
void bd_xfer_ctl_write_l(bd_board *b, uint32_t v)
{
    if (b->xfer_busy && (v & bit(29)))
        return;
    b->regs[BD_W_XFER_CTL] = v;
    b->xfer_busy = (v & bit(29)) != 0;
}

void bd_target_write_l(bd_board *b, int q, uint32_t v)
{
    qword(b, q, 3) = v;
    if ((int32_t)(qword(b, q, 2) - v) < 0)
        b->regs[BD_W_QSTAT] |= bit(21 + 8 * q);
    else
        b->regs[BD_W_QSTAT] &= ~bit(21 + 8 * q);
}

// Card registers outside configuration: the link registers have side effects, the rest store.
void bd_link_reg_write_l(bd_board *b, uint32_t r, uint32_t v)
{
    if (bd_wemb_reg_l(b, r)) {
        bd_wemb_write_l(b, r, v);
        return;
    }
    if (bd_parport_reg(b, r)) {
        bd_wemb_port_write_l(b, r, v);
        bd_parport_write_l(b, r, v);
        return;
    }
    if (bd_ink_reg_l(b, r)) {
        bd_ink_write_l(b, r, v);
        return;
    }
    switch (r) {
    case BD_R_LINK_STATUS:   // link 0-7, errors 8-11; an acknowledged pass lets the next one rise
        b->card_regs[r] &= ~(v & 0xfffu);
        b->link_seen &= ~v;   // an acknowledged bit that rises again is a new event
        bd_pass_taken_l(b, 0);
        return;
    case BD_R_LINK_STATE: case BD_R_RX: return;
    case BD_R_LINK_CTL: bd_link_control_write_l(b, v); return;
    case BD_R_PP_MODE:   // a page starts or ends; passes still owed at a page's start are dropped
        b->card_regs[r] = v, b->pass_bytes = 0;
        b->pp_sent = b->pp_ended = b->pp_reported = 0;
        if (v)
            b->passes_owed = 0;
        if (b->peer && b->peer->page_mode) {
            uint32_t bits = b->peer->page_mode(b->peer, v, b->card_regs[5], b->card_regs[6]);
            b->card_regs[BD_R_LINK_STATUS] |= bits & 0xc1u;
            bd_pass_taken_l(b, (bits >> 5) & 1u);
        }
        if (v == 2)
            bd_scan_arm_l(b);
        return;
    case BD_R_TX:
        if (b->peer) {
            b->tx_pending = 1;
            b->tx_byte = (uint8_t)v;
        }
        return;
    default: b->card_regs[r] = v;
    }
}

int bd_has_work_l(bd_board *b)
{
    if (b->tx_pending || b->xfer_busy || bd_parport_has_work_l(b) || bd_ink_has_work_l(b))
        return 1;
    if (!(b->regs[BD_W_RESET] & 0x8000u) && (queue_runnable(b, 0) || queue_runnable(b, 1)))
        return 1;
    return rx_ready(b);
}

int bd_step_l(bd_board *b)
{
    int did = 1;
    b->quiet_unit = 0;
    if (b->tx_pending) {
        b->tx_pending = 0;
        if (b->peer && b->peer->byte_sent)
            b->peer->byte_sent(b->peer, b->tx_byte);
        b->card_regs[BD_R_LINK_STATUS] |= 0x0cu;
    } else if (rx_ready(b)) {
        // The link is a channel of its own: the peer's bytes do not wait until the command
        // queues have run dry (a long program would hold a reply back for as long as it runs).
        b->rx_latched = 0;
        b->card_regs[BD_R_RX] = b->rx_latch & 0x3ffu;
        b->card_regs[BD_R_LINK_STATUS] |= 2u;
    } else if (b->xfer_busy) {
        step_transfer(b);
    } else if (!(b->regs[BD_W_RESET] & 0x8000u) && queue_runnable(b, 0)) {
        step_queue(b, 0);
    } else if (!(b->regs[BD_W_RESET] & 0x8000u) && queue_runnable(b, 1)) {
        step_queue(b, 1);
    } else if (bd_parport_step_l(b)) {
    } else if (bd_ink_step_l(b)) {
    } else {
        did = 0;
    }
    bd_queues_update_l(b);
    return did;
}

int bd_step(bd_board *b)
{
    bd_lock g = bd_lock_access(b);
    int r = bd_step_l(b);
    bd_after(b, g);
    return r;
}

int bd_run_until_idle(bd_board *b, int max)
{
    int n = 0;
    while (n < max && bd_step(b))
        n++;
    return n;
}

void bd_raise(bd_board *b, uint32_t off, uint32_t bits)
{
    bd_lock g = bd_lock_access(b);
    if (off < 4 * BD_W_PCI && !(off & 3u))
        b->regs[off / 4] |= bits;
    else if (off >= BD_CARD_REGS && off < BD_CARD_REGS + 1024 && !(off & 3u))
        b->card_regs[(off - BD_CARD_REGS) / 4] |= bits;
    bd_after(b, g);
}

void bd_link_event(bd_board *b, uint32_t bits)
{
    bd_lock g = bd_lock_access(b);
    b->card_regs[BD_R_LINK_STATUS] |= bits & 0xe1u;
    bd_after(b, g);
}

void bd_link_attach(bd_board *b, bd_link_peer *peer)
{
    bd_lock g = bd_lock_access(b);
    b->peer = peer;
    if (!peer)
        b->video = nullptr, b->video_ctx = nullptr;
    b->rx_latched = 0;
    b->card_regs[BD_R_LINK_STATE] = peer ? 1u : 0u;
    bd_notify_all(b);
    bd_after(b, g);
}

void bd_link_video(bd_board *b, void (*video)(void *ctx, const uint8_t *p, size_t n), void *ctx)
{
    bd_lock g = bd_lock_access(b);
    b->video = video;
    b->video_ctx = ctx;
}

void bd_set_lazy(bd_board *b, int on)
{
    bd_lock g = bd_lock_access(b);
    b->lazy = on;
    bd_notify_all(b);
    bd_after(b, g);
}

// Free-running: the card thread steps while there is work.  An idle card is woken at once by a
// taker of the lock that leaves it work (bd_lock).  It looks again every millisecond all the same
// while work may come otherwise: a link peer's bytes that come without a word to the board, the
// inkjet engines' and the parallel port's printer's status records (a card that slept until woken
// missed them now and then), entries in a queue that cannot run now.  A board without any of
// these only ever gets work through a taker of the lock, and its idle card thread sleeps until
// woken, looking again only after IDLE_QUIET_MS (a bound, not a poll).
//
// The thread keeps the board lock from one unit of work to the next while nobody waits for it,
// and hands it over after the unit when someone does (every taker announces itself: bd_guard,
// bd_lock_access), so a busy card neither starves the host nor pays a hand-over per queue entry.
// Every HAND_OVER_UNITS units it lets other threads in all the same (an idle sleep's relock
// is not announced).
int bd_idle_has_work_l(bd_board *b) { return b->stop || b->refire || bd_has_work_l(b); }

void bd_wake_stepped_aside(bd_board *b)
{
    if (b->handed_sleeping.exchange(0))
        syscall(SYS_futex, &b->handed, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void bd_notify_all(bd_board *b)
{
    b->cv.notify_all();
    b->idle_seq.fetch_add(1);
    if (b->idle_sleeping.load() && b->idle_sleeping.exchange(0))   // the first waker wakes it
        syscall(SYS_futex, &b->idle_seq, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

namespace {

const int IDLE_QUIET_MS = 100;
const long STEP_ASIDE_BOUND_NS = 2000000;   // a stepped-aside card thread looks again after 2 ms at most

// The board whose card thread the calling thread is (null on every other thread).
thread_local const bd_board *running_card;

// Whether nothing but a taker of the lock can give an idle card work (see above).
int idle_quiet_l(bd_board *b)
{
    if (b->peer && !b->peer->answers_only)
        return 0;
    if (b->ink || b->wemb || b->cfg.type == 512 || b->cfg.type == 516 || b->cfg.type == 520)
        return 0;
    return !b->xfer_busy && !b->tx_pending && !queue_has_entries(b, 0) && !queue_has_entries(b, 1);
}

// The idle card thread lets go of the lock (held in t) and sleeps until a waker counts idle_seq
// on from what it was under the lock, or ms milliseconds pass (-1: no bound); the lock is held
// again on return.  A waker that left work did so under the lock, after the count was read, so
// its wake is never lost: it finds idle_sleeping set, or the count moved before the sleep.
void idle_sleep(bd_board *b, std::unique_lock<std::mutex> &t, int ms)
{
    uint32_t seen = b->idle_seq.load();
    b->idle_sleeping.store(1);
    t.unlock();
    struct timespec rel = {ms / 1000, (long)(ms % 1000) * 1000000};
    syscall(SYS_futex, &b->idle_seq, FUTEX_WAIT_PRIVATE, seen, ms < 0 ? nullptr : &rel, nullptr, 0);
    b->idle_sleeping.store(0);
    t.lock();
}

// The card thread has let go of the lock for the takers announced in wanted: it waits until one
// of them has had it (handed moved on from seen), or none is left.  They spin for the lock, so
// this is short unless one went to sleep; taking the lock straight back would let a woken taker
// that has not run yet (a loaded machine) lose it unit after unit.  Past a short spin the thread
// sleeps on handed as a futex word, woken by the taker as it gets the lock (bd_lock_counted), not
// looking again on a timer: on a busy machine every look is a wait for a processor.  The sleep is
// bounded all the same, and wanted is read again after it.
void step_aside(bd_board *b, uint32_t seen)
{
    for (int i = 0; b->wanted.load(std::memory_order_relaxed) && b->handed.load(std::memory_order_seq_cst) == seen;
         i++) {
        if (i < BD_LOCK_SPIN) {
            bd_cpu_relax();
            continue;
        }
        struct timespec bound = {0, STEP_ASIDE_BOUND_NS};
        b->handed_sleeping.store(1, std::memory_order_seq_cst);
        if (b->handed.load(std::memory_order_seq_cst) == seen)
            syscall(SYS_futex, &b->handed, FUTEX_WAIT_PRIVATE, seen, &bound, nullptr, 0);
        b->handed_sleeping.store(0, std::memory_order_relaxed);
    }
}

}  // namespace

int bd_is_card_thread(const bd_board *b) { return running_card == b; }

void bd_set_race_hooks(bd_board *b, void (*unit_end)(void *), void (*before_post)(void *), void *ctx)
{
    b->hook_ctx.store(ctx, std::memory_order_release);
    b->unit_end.store(unit_end, std::memory_order_release);
    b->before_post.store(before_post, std::memory_order_release);
}

int bd_card_asleep(bd_board *b) { return b->idle_sleeping.load(); }

int bd_run_free(bd_board *b, int on)
{
    bd_lock g = bd_lock_access(b);
    if (on && !b->running) {
        b->running = 1;
        b->stop = 0;
        bd_fast_refresh_l(b);
        b->running = w32_thread_start(&b->thread, [b] {
            running_card = b;
            bd_lock t = bd_lock_access(b);
            int units = 0;
            while (!b->stop) {
                if (bd_has_work_l(b)) {
                    // A host's write of a write sequence during the unit is posted (bd_bus.cpp)
                    // and applied as soon as the unit ends.
                    b->in_unit.store(1);
                    bd_step_l(b);
                    // Entries that only store card registers (a command's set-up) change nothing
                    // the interrupt update, the completion mirrors' readers or a waiting taker
                    // of the lock acts on before the command itself: the run up to the next
                    // other entry is one unit, unless someone waits for the lock, a write was
                    // posted, an announcement is owed or a test watches the units.
                    for (int k = 0; k < QUIET_RUN && b->quiet_unit && !b->refire &&
                                    !b->wanted.load(std::memory_order_relaxed) && !b->posted.load() &&
                                    !b->unit_end.load(std::memory_order_acquire);
                         k++, units++)
                        bd_step_l(b);
                    bd_after(b, t);
                    if (auto hook = b->unit_end.load(std::memory_order_acquire))
                        hook(b->hook_ctx.load(std::memory_order_acquire));
                    b->in_unit.store(0);
                    if (b->posted.load())
                        bd_apply_posted_l(b);
                    int waiting = b->wanted.load(std::memory_order_relaxed) != 0;
                    if (waiting || ++units >= HAND_OVER_UNITS) {
                        units = 0;
                        uint32_t handed = b->handed.load(std::memory_order_relaxed);
                        t.unlock();
                        step_aside(b, handed);
                        t.lock();
                    }
                } else if (b->refire) {
                    bd_after(b, t);
                } else {
                    units = 0;
                    b->idle = 1;
                    idle_sleep(b, t, !idle_quiet_l(b) ? 1 : b->faults.idle_unbounded ? -1 : IDLE_QUIET_MS);
                    b->idle = 0;
                }
            }
        });
        if (!b->running)
            bd_fast_refresh_l(b);   // no card thread after all
        return b->running;
    } else if (!on && b->running) {
        b->stop = 1;
        bd_notify_all(b);
        g.unlock();
        b->thread.join();
        g.lock();
        b->running = 0;
        bd_fast_refresh_l(b);
    }
    return 1;
}
