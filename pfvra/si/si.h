// The card interface: the board view with its registers and per-board set-up (FPGA loading,
// memory configuration, board errors), the two command queues of 32-byte entries that the card
// reads by DMA, the page table through which the card reaches host memory, and the locked memory
// the layer keeps for itself.
//
// Invariants:
// - The card reads the rings and the page table while the library writes them: an entry is
//   complete before the write sequence (word 69 + 5q) passes it; a page-table entry is written
//   second word first and moved through a placeholder that matches no page.
// - Sequence numbers are 32-bit counters compared by signed difference.  Write sequence = base +
//   write index (wrap markers counted); retired sequence = wrap + read index.
// - Completion routines run once, and only for entries the card finished; entries given up (an
//   abort, a failed wait) run their routine's drop function instead, never the routine.  Both run
//   on the thread that retires the entries, holding the card lock.
// - Words 6 and 7 of an entry never hold host pointers: word 6 is a callback id (si_callback_id),
//   word 7 the entry's slot number + 1 when the queue keeps an object for it.
#pragma once
#include "pfvra/base/pf_types.h"

#include <atomic>

// ---- Errors ----
#define SI_ERR_BOARD 301013            // the card reports an error (nothing more specific)
#define SI_ERR_QUEUE_USE 301014        // a queue asked for more than it gives at once, or redirected
#define SI_ERR_CARD_ANSWER 301015      // the card reported progress it cannot have made
#define SI_ERR_FPGA 303002             // an FPGA configuration did not load
#define SI_ERR_RES_NOT_FOUND 611001    // FPGA resource: not found, empty, not loaded, not locked
#define SI_ERR_RES_EMPTY 611002
#define SI_ERR_RES_LOCK 611003
#define SI_ERR_RES_LOAD 611004
#define SI_ERR_PT_LOCKS 904002         // a page holds the most locks it can
#define SI_ERR_PT_FULL 902014          // the page table is full
#define SI_ERR_BUDGET 902023           // the lock budget cannot be met

// ---- Board view ----
// Bytes of the view: registers at 16 MB, the configuration port enable at 20 MB, card memory at
// 32 MB.  Word n of the register window is at byte 4n.
#define SI_CARD_REGS 0x1000000u
#define SI_PORT_ENABLE 0x1400000u
#define SI_CARD_MEMORY 0x2000000u

// The revision code read at set-up (0 with no board).  A board reset reads it again while other
// threads (a status poller allocating card memory) read it.
extern std::atomic<u32> card_revision;

u32 si_word(u32 n);                    // word n of the register window
void si_set_word(u32 n, u32 v);
u32 si_reg_read(u32 r);                // card register r
void si_reg_write(u32 r, u32 v);
u32 si_ctl_read(u32 g, u32 k);         // control group g word k
void si_ctl_write(u32 g, u32 k, u32 v);
void si_space_write(u32 a, u32 i, u32 v);
u32 si_status_read(u32 n);             // word 48 + n
int si_board_type(void);
u8 *si_memory_window(u32 *size);       // card memory in the view and its size; null and 0: none
int si_board_open(void);

// ---- Per-board set-up ----
int si_init_board_regs(void);
int si_init_velm(void);
int si_init_zamo(int scanning);
int si_download_resource_mapped(int id, const char *type, u32 enable, u32 port, u32 status);
int si_download_resource(int id, const char *type);
int si_fpga_done(u32 enable, u32 port, u32 status);
int si_fpga_done_ctl(void);
int si_check_board(void);
int si_raise_board_error(void);
// Forgets which configurations this process loaded (library exit).
void si_fpga_forget(void);

// ---- Opening and closing (with the card layer's start-up) ----
int si_init(void);                     // page table and both queues
int si_close(void);
int si_open(int number, int wait);     // take a board and set it up; released again on failure
void si_free_board(void);

// ---- Command entries ----
struct command_entry {
    u32 w[8];
};

// A completion routine: done(entry, object) runs once the card has finished the entry and answers
// 0 for failure; drop(entry, object) releases what the entry held when it is given up unfinished.
struct si_callback {
    const char *name;
    int (*done)(command_entry *e, void *object);
    void (*drop)(command_entry *e, void *object);
};
// The id of a callback (made on first use; at most 255 kinds); 0 when the table is full.
u32 si_callback_id(const si_callback *cb);

// Entry builders: each fills one entry (register writes, no-operations, transfers).
void si_entry_reg(command_entry *e, u32 reg, u32 value);
void si_entry_null(command_entry *e, u32 pointer, u32 value);
void si_entry_transfer(command_entry *e, u32 kind, u32 src, u32 dst, u32 count);
// Count field of a command: entries needed (1, or 2 with the register 0x67 entry first for counts
// of 65536 and more) and the count word that goes into word 0.
int si_count_entries(u32 count);
u32 si_count_word(u32 count);
// Fills the register 0x67 entry when the count needs one; answers the entries written (0 or 1).
int si_entry_long_count(command_entry *e, u32 count);

// Transfer kinds (word 1) with their port words.
enum : u32 {
    SI_XFER_BYTES = 0xcd0000c0u, SI_XFER_WORDS = 0x8d000080u, SI_XFER_REPEAT = 0x87000080u,
    SI_XFER_FILL = 0x8b000080u,
};

// ---- Command queues ----
struct command_queue;
enum { SI_QUEUE_SECONDARY = 0, SI_QUEUE_MAIN = 1 };
command_queue *si_queue(int number);
command_queue *si_work_queue(void);    // the secondary queue unless it is redirected
int si_queue_number(const command_queue *q);
u32 si_queue_size(const command_queue *q);
command_entry *si_queue_ring(const command_queue *q);   // the ring's first entry
u32 si_queue_position(const command_queue *q);
u32 si_queue_done_position(const command_queue *q);
// The card address of the next entry the card takes from q (inside a redirected queue's program).
u32 si_queue_entry_address(const command_queue *q);
u32 si_queue_midpoint(const command_queue *q);
command_entry *si_queue_reserve(command_queue *q, u32 n);
// On a redirected queue the commit reads the card's write position and writes it back moved on:
// not while ping-pong transfers gated by the queue run (the driver moves it on at every pass).
void si_queue_commit(command_queue *q, u32 n);
// Commits n written entries like si_queue_commit but tells the card (the write sequence word) only
// once SI_DOORBELL_BATCH entries have gathered, when a poll finds at least SI_DOORBELL_LOW of them
// gathered and the card with fewer than SI_DOORBELL_LOW entries left of those it knows, or when
// the queue is waited for, gated on, or committed plainly: a producer of many small entries then
// costs the card one doorbell (and an idle card one wake-up) per batch instead of one per entry
// or per scanline.  si_queue_position counts them at once.  A card faster than its producer is
// woken about once per SI_DOORBELL_LOW entries (the whole job's mixed page woke it about 450
// times with 64, 160 with 256); a full batch is a quarter of the smallest ring (2047 entries).
enum { SI_DOORBELL_BATCH = 512, SI_DOORBELL_LOW = 256 };
void si_queue_commit_later(command_queue *q, u32 n);
// As si_queue_commit_later with batches of `batch` entries (at least SI_DOORBELL_BATCH, at most a
// quarter of the ring): a poll tells a card still working on what it knows of SI_DOORBELL_LOW
// gathered entries as before, but an idle card only of half a batch.  A producer far slower than
// the card (a page's scanlines) then wakes it once per long batch or wait instead of once per
// SI_DOORBELL_LOW entries; a card that keeps up is told in time all the same.
void si_queue_commit_later_batch(command_queue *q, u32 n, u32 batch);
// Reserves n entries, copies them in, gives the last the completion routine (callback id, 0 none)
// and commits them for later in batches of `batch` (si_queue_commit_later_batch), all under one
// hold of the card lock: the entries placed, or null with the reservation's error.
command_entry *si_queue_put_later(command_queue *q, const command_entry *entries, u32 n, u32 callback, void *object,
                                  u32 batch = SI_DOORBELL_BATCH);
// Tells the card of every entry committed so far.
void si_queue_doorbell(command_queue *q);
// Words 6 and 7 of an entry reserved in q: the callback and the object kept for it.
void si_entry_callback(command_queue *q, command_entry *e, u32 callback, void *object);
int si_queue_wait(command_queue *q, u32 position);
int si_queue_poll(command_queue *q);
int si_queues_idle(void);
int si_queue_drain(command_queue *q);
int si_wait_all(void);
void si_queue_publish(command_queue *q);
int si_queue_callback(command_queue *q, u32 callback, void *object, u32 value, u32 pointer);
int si_queue_callback_or_run(command_queue *q, u32 callback, void *object, u32 value, u32 pointer);
int si_queue_redirect(command_queue *q, u32 buffer);
// Gives a redirected queue its ring back when the card did not finish the program it was sent
// through (it stalled there, or the wait for it was abandoned): the board is reset so that the
// card runs no more of the program, and the queue starts again at its ring with nothing pending.
// Answers SI_RECLAIM_RESET when the board was reset (its copier link lost its set-up with it), else
// 1.
#define SI_RECLAIM_RESET 2
int si_queue_reclaim(command_queue *q);
int si_cmd_codec_start(command_entry *e, u32 value);
int si_cmd_codec_mode(command_entry *e);
int si_abort(void);
// The driver waits (si_wait.cpp).  si_wait_begin marks a wait for what (a short name and a target)
// with its limit, so that it can be woken and named; 0 with 500000 on a silent board, where the
// wait must not start.  si_wait_end unmarks it.  si_wake_waits (any thread, after the abort flag is
// set) ends the wait in progress through the driver's abort request.  si_wait_abandoned turns the
// failure of a wait the abort ended into 100000 (the driver's error cleared unless one was pending
// before, as pending says).  A board is silent once its completions stopped coming: its waits then
// fail at once until it is let go (a board is silent after its second wait that ran out its limit).  The status provider names a wait that lasts.
// A wait that begins after the job was abandoned gives the card this long to finish.
#define SI_ABORT_GRACE_MS 1000
int si_wait_begin(const char *what, u32 target, u32 limit_ms);
void si_wait_end(void);
// Names a wait that needs no waking (it looks at the abort flag itself); limit 0: none.
void si_wait_name(const char *what, u32 target, u32 limit_ms);
void si_wait_unname(void);
void si_wake_waits(void);
int si_wait_abandoned(int pending);
void si_board_silent(int on);
int si_board_is_silent(void);
// Counts a wait that ran out its limit: 1 when a stuck entry may still be skipped, 0 once the
// board is silent.
int si_board_time_out(void);
int si_wait_status_start(void);
void si_wait_status_stop(void);
int si_reset_board(void);
// Routines called (object, 0) after every board reset the card layer makes -- a stuck entry
// skipped in a queue wait, a queue reclaimed, an abort -- which clears the board's set-up for its
// link: the copier link manager registers one that sets the link up again.
int si_reset_notify_add(void (*fn)(void *object, int level), void *object);
void si_reset_notify_remove(void (*fn)(void *object, int level), void *object);
// Moves on at every board reset and every queue's entries given up: register values that entries
// queued before it set may not hold on the card any more.
u32 si_register_epoch(void);

// ---- Page table and locked memory ----
int pt_create(void);
void pt_destroy(void);
int pt_load(void);
int pt_lookup(u32 page, u32 *slot);    // 1 found; 0 not found with *slot a free slot or ~0u
int pt_contains(u32 page);
u32 pt_entries(void);
const u32 *pt_table(void);             // the 8192 entries (for tests)
int pt_insert(u32 page, u32 phys, int write);
void pt_remove_page(u32 page);
void *si_alloc_locked(u32 size, u32 alignment);
void si_free_locked(void *address, u32 size);
int si_page_budget(u32 n);
int si_pages_lock(const void *address, u32 length, int write);
void si_pages_unlock(const void *address, u32 length);
int si_reclaim_add(void (*fn)(void *object, int target), void *object);
void si_reclaim_remove(void (*fn)(void *object, int target), void *object);
// Pages held from the driver beyond the table's entries (its own 16, alignment padding).
u32 si_pages_extra(void);
