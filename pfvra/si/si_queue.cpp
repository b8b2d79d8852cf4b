// The two command queues: rings of 32-byte entries in locked memory that the card reads by DMA.
//
// Ring invariants (capacity c, the ring holds c + 1 entries):
// - Unretired entries are those from the read index to the write index in ring order, the wrap
//   marker at the end index included; one free slot always separates the writer from the reader,
//   so the writer never laps the reader.
// - The last slot (index c) only ever holds a wrap marker; entries reserved together are
//   consecutive and never straddle the end.
// - A reservation is at most a quarter of the capacity, so a full ring always frees room by
//   waiting for the card, never by overwriting.
// - Entries given up (abort, failed wait) are retired later by whoever polls, with their drop
//   functions: the drop range [retired, drop_to) is marked under the card lock.
#include <atomic>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/os/os.h"
#include "pfvra/si/cb_list.h"
#include "pfvra/si/si_private.h"
#include "pfvra/si/si_xfer.h"
#include "platform/win32/win32.h"

command_queue si_queues[2];

namespace {

std::atomic<u32> abort_epoch;
// si_register_epoch: a reset clears the card's registers, and entries given up may never run.
std::atomic<u32> register_epoch;
// The driver releases a hold from its interrupt routine, at once on an idle machine; a loaded one
// (or a card in the middle of a long entry, which keeps its registers from the host meanwhile) may
// take far longer, so a hold gets the bound of a queue wait before it counts as a board error.
const DWORD HOLD_WAIT_MS = OS_QUEUE_WAIT_MS;

u32 bit(int n) { return 1u << n; }

u32 ring_addr(const command_queue *q, u32 index) { return (u32)(uintptr_t)&q->ring[index]; }

int create(command_queue *q, u32 capacity, int number)
{
    *q = command_queue{};
    q->ring = (command_entry *)si_alloc_locked((capacity + 1) * 32, 4096);
    if (!q->ring)
        return 0;
    q->objects = (void **)lib_calloc(capacity + 1, sizeof(void *));
    if (!q->objects) {
        si_free_locked(q->ring, (capacity + 1) * 32);
        q->ring = nullptr;
        return err_no_memory(), 0;
    }
    q->capacity = capacity;
    q->end = capacity;
    q->number = number;
    return 1;
}

void destroy(command_queue *q)
{
    if (q->ring)
        si_free_locked(q->ring, (q->capacity + 1) * 32);
    lib_free(q->objects);
    *q = command_queue{};
}

// Capacity of queue n for L lockable pages: whole pages of 128 entries, at most 409, less one.
u32 capacity_for(int n, u32 lockable)
{
    u32 pages = lockable / (n == 0 ? 400u : 200u) + 16u;
    return (pages < 409u ? pages : 409u) * 128u - 1u;
}

// The card's completed sequence; a value ahead of what was written is a board error.
int card_done(command_queue *q, u32 *k)
{
    *k = si_word(si_qword(q->number, 2));
    if (si_seq_diff(*k, si_write_seq(q)) > 0)
        return err_fail(SI_ERR_CARD_ANSWER);
    return 1;
}

// The last completed entry holds the queue (bit 19) until the driver has read its progress:
// wait for the hold to end, within a bound, before the entry is retired.
int wait_hold(command_queue *q)
{
    const command_entry *e = &q->ring[q->read];
    if (q->read == q->end || !(e->w[0] & bit(19)))
        return 1;
    DWORD start = GetTickCount();
    while (si_word(SI_W_QSTAT) & bit(22 + 8 * q->number)) {
        if (!si_check_board() || rip_aborted())
            return 0;
        if (GetTickCount() - start >= HOLD_WAIT_MS)
            return si_raise_board_error();
        Sleep(1);
    }
    return 1;
}

// Retires every dropped entry, whatever the card says.
void retire_dropped(command_queue *q)
{
    while (q->dropping && si_seq_diff(si_retired_seq(q), q->drop_to) < 0)
        si_queue_retire_one(q);
    q->dropping = 0;
}

// A ring that lacks room: retire what the card finished, then wait for half of the outstanding
// entries, then for all of them, testing again after each step.
template <class F> int make_room(command_queue *q, F &&still)
{
    if (!still())
        return 1;
    if (!si_queue_poll(q) && err_pending())
        return 0;
    if (still() && !si_queue_wait(q, si_queue_midpoint(q)))
        return 0;
    if (still() && !si_queue_wait(q, si_write_seq(q)))
        return 0;
    return 1;
}

int ack_target(command_queue *q)
{
    si_set_word(SI_W_QSTAT, bit(21 + 8 * q->number));
    return 1;
}

// A wait that begins once the job is abandoned (its clean-up) gives the card a short grace
// instead of the driver's limit, looking at the queue's completed position itself.
int grace_wait(command_queue *q, u32 position, int *status)
{
    DWORD start = GetTickCount();
    while (si_seq_diff(si_queue_done_position(q), position) < 0) {
        if (GetTickCount() - start >= SI_ABORT_GRACE_MS) {
            *status = OS_SYNC_BOARD;
            return 0;
        }
        int depth = si_lock.unlock_all();
        Sleep(1);
        si_lock.relock(depth);
    }
    return 1;
}

// The driver's wait, marked so that an abort from another thread ends it (si_wait.cpp): the mark
// comes before the look at the abort flag, and the aborting thread sets the flag before it looks
// for a mark, so either this wait sees the abort or the abort sees this wait.
int sync_driver(command_queue *q, u32 position, int *status)
{
    if (!si_wait_begin(q->number == 0 ? "queue 0 position" : "queue 1 position", position, OS_QUEUE_WAIT_MS)) {
        *status = OS_SYNC_OTHER;
        return 0;
    }
    int ok;
    if (rip.abort_requested.load(std::memory_order_seq_cst)) {
        ok = grace_wait(q, position, status);
    } else {
        DWORD start = GetTickCount();
        int depth = si_lock.unlock_all();
        ok = q->number == 0 ? os_sync_queue_a(position, status) : os_sync_queue_b(position, status);
        si_lock.relock(depth);
        // The driver answers a wait at its limit with success when it then finds the position
        // reached: the card did the work, but its completion never came.  The next waits would
        // each take the whole limit too.
        if (ok && GetTickCount() - start >= OS_QUEUE_WAIT_MS)
            si_board_silent(1);
    }
    si_wait_end();
    return ok;
}

int wait_failed(command_queue *q)
{
    si_queue_drain(q);
    ack_target(q);
    si_queues_idle();
    return 0;
}

// Skips the entry the card is stuck on: reset the board, then put back both queues' positions,
// the stuck one moved on by one entry.
int recover(void)
{
    u32 saved64 = si_word(SI_W_QCTL);
    si_set_word(SI_W_QCTL, saved64 | 0x80800000u);
    (void)si_word(SI_W_ACK0);
    (void)si_word(SI_W_ACK1);
    u32 st = si_word(SI_W_QSTAT), addr[2], done[2];
    for (int i = 0; i < 2; i++) {
        addr[i] = si_word(si_qword(i, 0));
        done[i] = si_word(si_qword(i, 2));
    }
    int n = (int)((st >> 12) & 1u);
    command_queue *q = &si_queues[n];
    if (!(st & bit(18 + 8 * n)) || si_queue_position(q) == done[n]) {
        si_set_word(SI_W_QCTL, saved64);
        si_set_word(SI_W_ACK0, st | 0x80000u);
        si_set_word(SI_W_ACK1, st | 0x8000000u);
        return 0;
    }
    done[n] += 1;
    addr[n] += 32;
    if (!q->redirected && addr[n] > ring_addr(q, q->end))   // a program outside the ring goes on in it
        addr[n] = ring_addr(q, 0);
    si_reset_board();
    for (int i = 0; i < 2; i++) {
        si_set_word(si_qword(i, 0), addr[i]);
        si_set_word(si_qword(i, 2), done[i]);
    }
    si_set_word(SI_W_QCTL, saved64);
    return 1;
}

}  // namespace

command_queue *si_queue(int number) { return &si_queues[number & 1]; }
command_queue *si_work_queue(void) { return si_queues[0].redirected ? &si_queues[1] : &si_queues[0]; }
int si_queue_number(const command_queue *q) { return q->number; }
u32 si_queue_size(const command_queue *q) { return q->capacity; }
command_entry *si_queue_ring(const command_queue *q) { return q->ring; }

u32 si_queue_position(const command_queue *q)
{
    if (q->redirected)
        return si_word(si_qword(q->number, 1));
    return si_write_seq(q);
}

u32 si_queue_done_position(const command_queue *q) { return si_word(si_qword(q->number, 2)); }
u32 si_register_epoch(void) { return register_epoch.load(std::memory_order_relaxed); }
u32 si_queue_entry_address(const command_queue *q) { return si_word(si_qword(q->number, 0)); }

u32 si_queue_midpoint(const command_queue *q)
{
    u32 done = si_queue_done_position(q), w = si_queue_position(q);
    return done + (u32)(si_seq_diff(w, done) / 2);
}

int si_init(void)
{
    si_locked g;
    u32 lockable = os_lockable_pages();
    if (!pt_create())
        return 0;
    if (!create(&si_queues[0], capacity_for(0, lockable), 0) || !create(&si_queues[1], capacity_for(1, lockable), 1)) {
        destroy(&si_queues[0]);
        pt_destroy();
        return 0;
    }
    return 1;
}

int si_close(void)
{
    si_locked g;
    int ok = 1;
    if (si_board_open()) {
        ok = si_wait_all();
        si_set_word(SI_W_RESET, 0x8000);
    }
    for (command_queue &q : si_queues) {
        if (q.ring)
            si_queue_give_up(&q);
        destroy(&q);
    }
    si_transfer_ring_free();
    pt_destroy();
    return ok;
}

void si_queue_publish(command_queue *q)
{
    q->unrung = 0;
    si_set_word(si_qword(q->number, 0), ring_addr(q, q->write));
    si_set_word(si_qword(q->number, 1), si_write_seq(q));
    si_set_word(si_qword(q->number, 2), si_write_seq(q));
}

command_entry *si_queue_reserve(command_queue *q, u32 n)
{
    si_locked g;
    if (n == 0 || n > q->capacity / 4 || q->redirected || !q->ring)
        return (command_entry *)(err_issue_dd(SI_ERR_QUEUE_USE, (i32)n, (i32)q->capacity), nullptr);
    if (q->write + n > q->capacity) {
        if (!make_room(q, [q, n] { return q->read > q->write || n >= q->read; }))
            return nullptr;
        if (q->read == q->end) {
            q->read = 0;
            q->wrap += q->end + 1;
        }
        q->end = q->write;
        u32 prev = q->write ? q->ring[q->write - 1].w[0] & bit(16) : 0;
        q->ring[q->end] = command_entry{{0xb0000000u | prev, 0, ring_addr(q, 0), 0, 0, 0, 0, 0}};
        q->base += q->write + 1;
        q->write = 0;
        q->unrung = 0;
        if (si_board_open())
            si_set_word(si_qword(q->number, 1), q->base);
    } else {
        if (!make_room(q, [q, n] { return q->read > q->write && q->write + n >= q->read; }))
            return nullptr;
        // The writer passes where the last lap's marker stood (the reader has consumed it).
        if (q->write + n >= q->end)
            q->end = q->capacity;
    }
    for (u32 i = 0; i < n; i++) {
        q->ring[q->write + i].w[6] = 0;
        q->objects[q->write + i] = nullptr;
    }
    return &q->ring[q->write];
}

void si_queue_commit(command_queue *q, u32 n)
{
    si_locked g;
    if (q->redirected) {
        u32 w = si_word(si_qword(q->number, 1));
        si_set_word(si_qword(q->number, 1), w + n);
        return;
    }
    q->write += n;
    q->unrung = 0;
    if (si_board_open())
        si_set_word(si_qword(q->number, 1), si_write_seq(q));
}

void si_queue_commit_later(command_queue *q, u32 n) { si_queue_commit_later_batch(q, n, SI_DOORBELL_BATCH); }

void si_queue_commit_later_batch(command_queue *q, u32 n, u32 batch)
{
    si_locked g;
    if (batch > q->capacity / 4)
        batch = q->capacity / 4;
    if (batch < SI_DOORBELL_BATCH)
        batch = SI_DOORBELL_BATCH;
    if (q->redirected || q->unrung + n >= batch) {
        si_queue_commit(q, n);
        return;
    }
    q->write += n;
    q->unrung += n;
    q->batch = batch;
}

command_entry *si_queue_put_later(command_queue *q, const command_entry *entries, u32 n, u32 callback, void *object,
                                  u32 batch)
{
    si_locked g;
    command_entry *e = si_queue_reserve(q, n);
    if (!e)
        return nullptr;
    memcpy(e, entries, n * sizeof(command_entry));
    if (callback)
        si_entry_callback(q, &e[n - 1], callback, object);
    si_queue_commit_later_batch(q, n, batch);
    return e;
}

void si_queue_doorbell(command_queue *q)
{
    si_locked g;
    if (!q->unrung || q->redirected)
        return;
    q->unrung = 0;
    if (si_board_open())
        si_set_word(si_qword(q->number, 1), si_write_seq(q));
}

void si_entry_callback(command_queue *q, command_entry *e, u32 callback, void *object)
{
    u32 slot = (u32)(e - q->ring);
    e->w[6] = callback;
    e->w[7] = object ? slot + 1 : 0;
    q->objects[slot] = object;
}

int si_queue_retire_one(command_queue *q)
{
    if (q->read == q->end) {
        q->read = 0;
        q->wrap += q->end + 1;
        return 1;
    }
    u32 slot = q->read, seq = si_retired_seq(q);
    q->read++;
    command_entry *e = &q->ring[slot];
    void *object = q->objects[slot];
    q->objects[slot] = nullptr;
    const si_callback *cb = si_callback_get(e->w[6]);
    if (!cb)
        return 1;
    if (q->dropping && si_seq_diff(seq, q->drop_to) < 0) {
        if (cb->drop)
            cb->drop(e, object);
        return 1;
    }
    return cb->done ? cb->done(e, object) != 0 : 1;
}

int si_queue_poll(command_queue *q)
{
    si_locked g;
    if (q->redirected || !q->ring)
        return 1;
    retire_dropped(q);
    // Nothing written is unretired: there is nothing to ask the card.
    if (!si_board_open() || si_retired_seq(q) == si_write_seq(q))
        return 1;
    u32 k;
    if (!card_done(q, &k))
        return 0;
    int ok = 1;
    while (si_seq_diff(si_retired_seq(q), k - 1) < 0)
        ok &= si_queue_retire_one(q);
    if (si_retired_seq(q) == k - 1) {
        ok &= wait_hold(q);
        ok &= si_queue_retire_one(q);
    }
    // Entries committed for later are told of once a part batch has gathered and the card is near
    // the end of what it knows; a card that has done all it knows (idle, and woken by the telling)
    // only once half of the batch has.
    i32 left = si_seq_diff(si_write_seq(q) - q->unrung, k);
    if (q->unrung >= SI_DOORBELL_LOW && left < SI_DOORBELL_LOW && (left > 0 || q->unrung >= q->batch / 2))
        si_queue_doorbell(q);
    return ok;
}

int si_queues_idle(void)
{
    si_locked g;
    int ok = si_queue_poll(&si_queues[0]);
    ok &= si_queue_poll(&si_queues[1]);
    ok &= si_transfer_retire();
    return ok;
}

int si_queue_wait(command_queue *q, u32 position)
{
    si_locked g;
    if (si_seq_diff(position, si_retired_seq(q)) < 0 && !q->redirected)
        return 1;
    if (!si_board_open())
        return err_fail(SI_ERR_BOARD);
    si_queue_doorbell(q);
    u32 target = si_qword(q->number, 3), pending_bit = bit(21 + 8 * q->number);
    si_set_word(target, position);
    if (!(si_word(SI_W_QSTAT) & pending_bit))
        return si_queues_idle();
    int pending = err_pending();
    for (;;) {
        u32 epoch = abort_epoch.load();
        int status = 0, ok = sync_driver(q, position, &status);
        if (abort_epoch.load() != epoch) {
            if (!pending)
                err_clear();
            si_queue_poll(q);
            return err_abort(), 0;
        }
        if (ok)
            return ack_target(q), si_queues_idle();
        if (rip_aborted() && status != OS_SYNC_OTHER) {
            // The abort ended the wait (the driver's abort request) or came during it.
            wait_failed(q);
            return si_wait_abandoned(pending);
        }
        if (status == OS_SYNC_TIMEOUT) {
            if (!si_board_time_out() || !recover()) {
                // The limit ran out again after a stuck entry was skipped, or none could be: the
                // card's completions stopped coming, or it cannot go on.  Later waits on this
                // board would each take the limit again.
                si_board_silent(1);
                return wait_failed(q);
            }
            if (!pending)
                err_clear();
            si_set_word(target, position);
            if (!(si_word(SI_W_QSTAT) & pending_bit))
                return si_queues_idle();
            continue;
        }
        if (status == OS_SYNC_BOARD) {
            if (!pending)
                err_clear();
            si_raise_board_error();
        }
        return wait_failed(q);
    }
}

int si_queue_drain(command_queue *q)
{
    si_locked g;
    if (q->redirected || !q->ring)
        return 1;
    int ok = si_board_open() ? si_queue_poll(q) : 1;
    si_queue_give_up(q);
    return ok;
}

void si_queue_give_up(command_queue *q)
{
    register_epoch.fetch_add(1, std::memory_order_relaxed);
    q->dropping = 1;
    q->drop_to = si_write_seq(q);
    retire_dropped(q);
}

int si_wait_all(void)
{
    si_locked g;
    int ok = 1;
    for (command_queue &q : si_queues)
        if (!q.redirected && q.ring)
            ok &= si_queue_wait(&q, si_write_seq(&q));
    ok &= si_wait_sequence(si_transfer_issued());
    if (si_board_open() && si_status_read(8) >= 0x10000u)
        return si_raise_board_error();
    return ok;
}

int si_queue_callback(command_queue *q, u32 callback, void *object, u32 value, u32 pointer)
{
    si_locked g;
    command_entry *e = si_queue_reserve(q, 1);
    if (!e)
        return 0;
    si_entry_null(e, pointer, value);
    si_entry_callback(q, e, callback, object);
    si_queue_commit(q, 1);
    return 1;
}

// When no entry can be had, the work written so far is waited for and the routine runs at once
// with a stand-in entry; the answer is then 0.
int si_queue_callback_or_run(command_queue *q, u32 callback, void *object, u32 value, u32 pointer)
{
    si_locked g;
    if (si_queue_callback(q, callback, object, value, pointer))
        return 1;
    si_queue_wait(q, si_queue_position(q));
    command_entry e;
    si_entry_null(&e, pointer, value);
    e.w[6] = callback;
    const si_callback *cb = si_callback_get(callback);
    if (cb && cb->done)
        cb->done(&e, object);
    return 0;
}

int si_queue_redirect(command_queue *q, u32 buffer)
{
    si_locked g;
    u32 position = si_queue_position(q);
    int ok = si_queue_wait(q, position);
    if (buffer) {
        si_set_word(si_qword(q->number, 0), buffer);
        q->redirected = 1;
        return ok;
    }
    if (q->redirected) {
        q->base = q->wrap = position;
        q->write = q->read = 0;
        q->end = q->capacity;
        q->redirected = 0;
        si_set_word(si_qword(q->number, 0), ring_addr(q, 0));
    }
    return ok;
}

int si_queue_reclaim(command_queue *q)
{
    si_locked g;
    if (!q->redirected)
        return 1;
    u32 position = si_queue_position(q), saved64 = si_word(SI_W_QCTL);
    int reset = si_board_open() && si_seq_diff(position, si_queue_done_position(q)) > 0;
    if (reset) {
        // The card is stopped where it is; the other queue goes on from where it was.
        int o = q->number ^ 1;
        si_set_word(SI_W_QCTL, saved64 | 0x80800000u);
        (void)si_word(SI_W_ACK0);
        (void)si_word(SI_W_ACK1);
        u32 addr = si_word(si_qword(o, 0)), written = si_word(si_qword(o, 1)), done = si_word(si_qword(o, 2));
        si_reset_board();
        si_set_word(si_qword(o, 0), addr);
        si_set_word(si_qword(o, 1), written);
        si_set_word(si_qword(o, 2), done);
    }
    q->base = q->wrap = position;
    q->write = q->read = 0;
    q->end = q->capacity;
    q->redirected = 0;
    if (!si_board_open())
        return 1;
    // Nothing pending from the card's side before the write sequence moves.
    si_set_word(si_qword(q->number, 2), position);
    si_set_word(si_qword(q->number, 0), ring_addr(q, 0));
    si_set_word(si_qword(q->number, 1), position);
    si_set_word(SI_W_QCTL, saved64);
    return reset ? SI_RECLAIM_RESET : 1;
}

namespace {
cb_list reset_notify;   // whom a board reset concerns (si_reset_notify_add)
}

int si_reset_notify_add(void (*fn)(void *object, int level), void *object)
{
    si_locked g;
    return cb_list_add(&reset_notify, fn, object);
}

void si_reset_notify_remove(void (*fn)(void *object, int level), void *object)
{
    si_locked g;
    cb_list_remove(&reset_notify, fn, object);
    if (!reset_notify.count)
        cb_list_free(&reset_notify);
}

int si_reset_board(void)
{
    si_locked g;
    register_epoch.fetch_add(1, std::memory_order_relaxed);
    int type = si_board_type();
    int f = 1;
    if (type == 517 || type == 518 || type == 523)
        f = (si_word(SI_W_ERR_ENABLE) & si_word(SI_W_ERR_STATUS) & 0xffffffu) != 0;
    u32 w16 = si_word(SI_W_MEM16), w20 = si_word(SI_W_MEM20);
    si_set_word(SI_W_RESET, 0x2ffeu + (u32)f);
    si_set_word(SI_W_RESET, 0);
    si_set_word(SI_W_MEM16, w16);
    si_set_word(SI_W_MEM20, w20);
    os_abort_board();
    if (f) {
        si_init_board_regs();
    } else {
        si_init_velm();
        si_reg_write(2, 0xf00);
    }
    cb_list_run(&reset_notify, 0);
    return 1;
}

// Gives up everything queued: the board is reset and the entries written so far are marked given
// up; whoever polls next retires them with their drop functions (never their completion
// routines), so they run on a thread that drives the card, not on the aborting one.
int si_abort(void)
{
    si_locked g;
    abort_epoch.fetch_add(1);
    for (command_queue &q : si_queues) {
        if (q.redirected || !q.ring)
            continue;
        q.dropping = 1;
        q.drop_to = si_write_seq(&q);
        q.unrung = 0;   // given up: the card is never told of them
        register_epoch.fetch_add(1, std::memory_order_relaxed);
    }
    if (si_board_open())
        si_reset_board();
    si_transfer_flush();
    return si_board_open() ? si_pingpong_clear() : 1;
}
