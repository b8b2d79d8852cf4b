// Private records of the card interface.
//
// The card lock.  The render thread drives the queues; the board worker thread may wait on them
// and any thread may abort.  Every queue operation holds the card lock (a lock the owning thread
// may take again), except while it blocks in the driver, so an abort never meets a half-made
// change and completion routines never run on two threads at once.
#pragma once
#include <atomic>
#include <mutex>
#include <thread>

#include "pfvra/si/si.h"

// Words of the register window used by the queues and the set-up.
enum : u32 {
    SI_W_MODE = 0, SI_W_ERR_STATUS = 2, SI_W_ERR_ENABLE = 3, SI_W_CFGCTL = 5, SI_W_PT_CTL = 8,
    SI_W_PT_CMD = 9, SI_W_PT_STAT = 10, SI_W_MEM16 = 16, SI_W_MEM17 = 17, SI_W_MEM19 = 19,
    SI_W_MEM20 = 20, SI_W_GROUP3 = 48, SI_W_REV_BIT = 52, SI_W_RESET = 54, SI_W_SUM7 = 55,
    SI_W_SUM8 = 56, SI_W_SUM9 = 57, SI_W_FPGA = 61, SI_W_QCTL = 64, SI_W_QSTAT = 65, SI_W_QEV_EN = 67,
    SI_W_Q0 = 68, SI_W_ACK0 = 78, SI_W_ACK1 = 79, SI_W_PCI0 = 192, SI_W_BOARD_TYPE = 203,
    SI_W_MEM_OFFER = 206,
};
inline u32 si_qword(int q, int k) { return SI_W_Q0 + 5 * (u32)q + (u32)k; }

// The card lock: recursive for its owner; unlock_all / relock let a wait give it up whole.
class si_card_lock {
public:
    void lock();
    void unlock();
    int unlock_all();
    void relock(int depth);

private:
    std::mutex m_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
};
extern si_card_lock si_lock;
struct si_locked {
    si_locked() { si_lock.lock(); }
    ~si_locked() { si_lock.unlock(); }
};

struct command_queue {
    command_entry *ring;   // capacity + 1 entries of locked memory; the last slot is for the wrap
    void **objects;        // host objects of the slots' callbacks (pool)
    u32 capacity, write, read, end, base, wrap;
    int number, redirected;
    // Entries before drop_to (while dropping) were given up: retiring them runs drop functions.
    int dropping;
    u32 drop_to;
    // Entries committed with si_queue_commit_later that the card has not been told of yet: the
    // write sequence word lags the write index by this many.  batch: the bound the last of them
    // was committed with (si_queue_commit_later_batch).
    u32 unrung, batch;
};
extern command_queue si_queues[2];

inline u32 si_write_seq(const command_queue *q) { return q->base + q->write; }
inline u32 si_retired_seq(const command_queue *q) { return q->wrap + q->read; }
inline i32 si_seq_diff(u32 a, u32 b) { return (i32)(a - b); }

// Callback table.
const si_callback *si_callback_get(u32 id);
// Retires the entry at the read index (or consumes the wrap marker): 0 when a routine failed.
int si_queue_retire_one(command_queue *q);
// Drops every entry written to q without regard to the card (abort, close).
void si_queue_give_up(command_queue *q);

// Memory configuration and the FPGA bookkeeping of set-up.
int si_memory_config(void);
int si_init_board_type(void);

// Page table internals.
u32 pt_home(u32 page);
extern u32 si_pt_extra;
// The lock budget for n more table entries and pad pages held from the driver outside the table.
int si_budget_pages(u32 n, u32 pad);
