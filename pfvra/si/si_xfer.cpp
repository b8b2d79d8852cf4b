// The transfer ring: 454 descriptors of 36 bytes in four pages from the driver, plus one reserved
// for synchronous transfers, counted by the issued count (written here) and the completed count
// (written by the driver), both shared words.
//
// Invariants:
// - A descriptor is complete before it is linked into the chain (its next fields are written by
//   the add after it) and before the issued count passes it.
// - The issued count is stored, then the ready flag loaded, both sequentially consistent; the
//   driver loads issued and then stores ready the same way, so either it follows the chain to the
//   new descriptor or the new descriptor is started here.
// - Descriptors retire oldest first; those given up by an abort run their drop functions.
#include <atomic>
#include <cstring>
#include <mutex>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/os/os.h"
#include "pfvra/si/si_private.h"
#include "pfvra/si/si_xfer.h"
#include "platform/win32/win32.h"
#include "vrant/vrant_ioctl.h"

namespace {

const u32 RING_PAGES = 4, SYNC = SI_XFER_SLOTS;
const DWORD POLL_MS = 10, SYNC_BOUND_MS = 120000;

u8 *ring;
u32 ring_driver;
u32 in_use, oldest, newest;
void *objects[SI_XFER_SLOTS + 1];
int dropping;
u32 drop_to;

std::mutex table_lock;
const si_xfer_callback *callbacks[256];
u32 callback_count;

u8 *slot(u32 i) { return ring + SI_XFER_DESCRIPTOR * i; }
u32 word(u32 i, u32 off) { return std::atomic_ref<u32>(*(u32 *)(slot(i) + off)).load(); }
void set_word(u32 i, u32 off, u32 v) { std::atomic_ref<u32>(*(u32 *)(slot(i) + off)).store(v); }
u32 user_addr(u32 i) { return (u32)(uintptr_t)slot(i); }
u32 driver_addr(u32 i) { return ring_driver + SI_XFER_DESCRIPTOR * i; }

u32 completed(void) { return os_shared_read(OS_SHARED_COMPLETED); }
u32 issued(void) { return os_shared_read(OS_SHARED_ISSUED); }

const si_xfer_callback *callback(u32 id)
{
    std::lock_guard<std::mutex> g(table_lock);
    return id && id <= callback_count ? callbacks[id] : nullptr;
}

void fill(u32 i, u32 s, command_queue *q, u32 data, u32 length, u32 position, u32 cb, void *object)
{
    u32 view = (u32)(uintptr_t)os_board_view();
    set_word(i, 0, s);
    set_word(i, VRANT_XD_DATA, length ? data : view + 0x2000001u);
    set_word(i, VRANT_XD_COUNT, length);
    set_word(i, VRANT_XD_QUEUE, q ? (u32)si_queue_number(q) : 0);
    set_word(i, VRANT_XD_POSITION, q ? position : si_queue_done_position(si_queue(0)));
    set_word(i, 20, cb);
    set_word(i, 24, object ? i + 1 : 0);
    set_word(i, 28, 0);
    set_word(i, VRANT_XD_NEXT, 0);
    objects[i] = object;
}

// Runs the routine of descriptor i (done, or drop when it was given up).
int finish(u32 i, int drop)
{
    const si_xfer_callback *cb = callback(word(i, 20));
    void *object = objects[i];
    objects[i] = nullptr;
    if (!cb)
        return 1;
    if (drop) {
        if (cb->drop)
            cb->drop(word(i, VRANT_XD_DATA), object);
        return 1;
    }
    return cb->done ? cb->done(word(i, VRANT_XD_DATA), object) != 0 : 1;
}

int pop_oldest(int drop)
{
    u32 i = oldest;
    oldest = (oldest + 1) % SI_XFER_SLOTS;
    in_use--;
    return finish(i, drop);
}

// The slot of the oldest descriptor the driver has not finished (sequence = completed), if any.
int unfinished(u32 done, u32 *at)
{
    for (u32 k = 0, i = oldest; k < in_use; k++, i = (i + 1) % SI_XFER_SLOTS)
        if (word(i, 0) == done) {
            *at = i;
            return 1;
        }
    return 0;
}

// Sleeps in steps of 10 ms until ready is set and completed has reached n, within the bound.
int poll_until(u32 n)
{
    DWORD start = GetTickCount();
    while (!(os_shared_read(OS_SHARED_READY) && si_seq_diff(completed(), n) >= 0)) {
        if (GetTickCount() - start >= SYNC_BOUND_MS)
            return si_raise_board_error();
        Sleep(POLL_MS);
    }
    return 1;
}

}  // namespace

u32 si_xfer_callback_id(const si_xfer_callback *cb)
{
    std::lock_guard<std::mutex> g(table_lock);
    for (u32 i = 1; i <= callback_count; i++)
        if (callbacks[i] == cb)
            return i;
    if (callback_count == 255)
        return 0;
    callbacks[++callback_count] = cb;
    return callback_count;
}

int si_transfer_ring_alloc(void)
{
    si_locked g;
    if (ring)
        return 1;
    if (!si_budget_pages(0, RING_PAGES))
        return 0;
    ring = (u8 *)os_alloc_mem(RING_PAGES, 1, nullptr, &ring_driver);
    if (!ring)
        return 0;
    memset(ring, 0, RING_PAGES * 4096);
    si_pt_extra += RING_PAGES;
    in_use = oldest = newest = 0;
    dropping = 0;
    return 1;
}

void si_transfer_ring_free(void)
{
    si_locked g;
    if (!ring)
        return;
    while (in_use)
        pop_oldest(1);
    os_ioctl(ring);
    ring = nullptr;
    si_pt_extra -= RING_PAGES;
}

const u8 *si_transfer_descriptor(u32 i) { return ring ? slot(i) : nullptr; }
u32 si_transfer_in_use(void) { return in_use; }

u32 si_transfer_issued(void) { return si_board_open() ? issued() : 0; }

u32 si_transfer_midpoint(void)
{
    u32 c = completed();
    return c + (u32)(si_seq_diff(issued(), c) / 2);
}

int si_transfer_add(command_queue *q, u32 *sequence, u32 data, u32 length, u32 position, u32 cb, void *object)
{
    si_locked g;
    if (!si_transfer_ring_alloc())
        return 0;
    // The gate's position may lie among entries the card was not told of yet.
    si_queue_doorbell(q ? q : si_queue(SI_QUEUE_SECONDARY));
    u32 i;
    if (in_use == 0) {
        oldest = newest = i = 0;
    } else {
        if (in_use == SI_XFER_SLOTS && !si_wait_sequence(word(oldest, 0) + 1))
            return 0;
        if (in_use == SI_XFER_SLOTS)
            return si_raise_board_error();
        i = (newest + 1) % SI_XFER_SLOTS;
    }
    u32 s = issued();
    fill(i, s, q, data, length, position, cb, object);
    if (in_use) {
        set_word(newest, 28, user_addr(i));
        set_word(newest, VRANT_XD_NEXT, driver_addr(i));
    }
    if (in_use == 0)
        oldest = i;
    newest = i;
    in_use++;
    os_shared_write(OS_SHARED_ISSUED, s + 1);
    *sequence = s + 1;
    // The engine is idle: start it at the first descriptor it has not finished (this one, unless
    // an earlier start was lost).
    u32 done = completed(), at = i;
    if (os_shared_read(OS_SHARED_READY) && si_seq_diff(done, s) <= 0) {
        unfinished(done, &at);
        if (!os_start_transfers(driver_addr(at)))
            return 0;
    }
    return 1;
}

int si_transfer_run_sync(command_queue *q, u32 *sequence, u32 data, u32 length, u32 position, u32 cb, void *object)
{
    si_locked g;
    if (!si_transfer_ring_alloc())
        return 0;
    u32 s = issued();
    fill(SYNC, s, q, data, length, position, cb, object);
    if (!poll_until(s))
        return 0;
    os_shared_write(OS_SHARED_ISSUED, s + 1);
    *sequence = s + 1;
    if (!os_start_transfers(driver_addr(SYNC)) || !poll_until(s + 1))
        return 0;
    return finish(SYNC, 0);
}

int si_wait_sequence(u32 n)
{
    si_locked g;
    int ok = 1;
    if (si_board_open() && si_seq_diff(completed(), n) < 0) {
        int pending = err_pending(), status = 0;
        if (!si_wait_begin("transfer", n, OS_TRANSFER_WAIT_MS))
            return 0;
        if (rip.abort_requested.load(std::memory_order_seq_cst)) {
            // Clean-up after an abort: a short grace, as for the queues (si_queue.cpp).
            DWORD start = GetTickCount();
            while (si_seq_diff(completed(), n) < 0 && GetTickCount() - start < SI_ABORT_GRACE_MS) {
                int depth = si_lock.unlock_all();
                Sleep(1);
                si_lock.relock(depth);
            }
            ok = si_seq_diff(completed(), n) >= 0;
        } else {
            DWORD start = GetTickCount();
            int depth = si_lock.unlock_all();
            ok = os_ioctl_wait(n, &status);
            si_lock.relock(depth);
            if (ok && GetTickCount() - start >= OS_TRANSFER_WAIT_MS)
                si_board_silent(1);   // answered only at the limit: completions do not come
        }
        si_wait_end();
        if (!ok && rip_aborted()) {
            si_transfer_retire();
            return si_wait_abandoned(pending);
        }
        if (!ok && status == OS_SYNC_TIMEOUT)
            si_board_silent(1);   // no stuck entry to skip in a transfer: silent at once
        if (!ok && (status == OS_SYNC_TIMEOUT || status == OS_SYNC_BOARD)) {
            if (!pending)
                err_clear();
            si_raise_board_error();
        }
    }
    if (!si_transfer_retire())
        return 0;
    return ok;
}

int si_transfer_retire(void)
{
    si_locked g;
    if (!ring)
        return 1;
    int ok = 1;
    u32 done = si_board_open() ? completed() : 0;
    while (in_use) {
        u32 s = word(oldest, 0);
        int drop = dropping && si_seq_diff(s, drop_to) < 0;
        if (!drop && !(si_board_open() && si_seq_diff(s, done) < 0))
            break;
        ok &= pop_oldest(drop);
    }
    if (!in_use || si_seq_diff(word(oldest, 0), drop_to) >= 0)
        dropping = 0;
    return ok;
}

// Marks every descriptor given up; they retire (with their drop functions) at the next retire.
int si_transfer_flush(void)
{
    si_locked g;
    if (!ring || !in_use)
        return 1;
    dropping = 1;
    drop_to = word(newest, 0) + 1;
    return 1;
}

int si_pingpong_start(const u32 *descriptor, u32 position) { return os_pingpong_start(descriptor, position); }
int si_pingpong_add_passes(u32 *passes) { return os_pingpong_add_passes(passes); }
int si_pingpong_clear(void) { return os_pingpong_clear(); }
int si_pingpong_done(void)
{
    return !si_board_open() || (os_shared_read(OS_SHARED_READY) && si_seq_diff(completed(), issued()) >= 0);
}
