// Private records of the card driver, shared by its source files.
//
// Who owns what.  The driver record `vr` owns the board records (device extensions, one per board
// found, alive from driver entry to unload) and the client list.  A client is one open handle of
// the device (its file object's FsContext): it owns its memory blocks, its locked pages and its
// address map, and at most one board at a time.  A board names its owner by the client record,
// whose address never changes while it owns the board (clients are allocated one by one and a
// board is released before its client is freed).
//
// Locks, taken in this order: the client-list semaphore (client list, every client's tables,
// board ownership changes), a board's semaphore (who may take the board) and its lock file (the
// same across processes), then the board's interrupt lock (KeSynchronizeExecution): every field
// that the interrupt routine reads or writes -- owner, waiters, wait state, transfer and ping-pong
// state, the rings, the owner's address map -- changes only while holding it.  The interrupt
// routine reads caller memory only through the owner's address map, never by a caller's raw
// address.
//
// A request on a board holds it for its whole run: it finds its client the owner and counts
// itself a user of the board under the interrupt lock (vr_owned_board), and stops being one when
// it has been served.  A release first takes the board from its client (under the client-list
// semaphore, so one release wins), which turns new requests away and wakes the waits, then waits
// until the board has no user before it frees the rings, the events and the mappings.
#pragma once
#include "platform/nt/nt.h"
#include "vrant/vrant.h"
#include "vrant/vrant_ioctl.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

#define VR_MAX_BOARDS 10
#define VR_DEVICE_TYPE 40000u
#define VR_RING_BYTES 4096u
#define VR_QUEUE_WAIT_MS 30000u      // sync_a / sync_b give up after this (the library's own bound)
#define VR_XFER_WAIT_MS 120000u      // sync_xfer likewise
#define VR_HANDOVER_POLLS 100000

// Board registers used by the driver (byte offsets in the 4 KB register window).
enum : uint32_t {
    VR_EVENT = 0x008, VR_EVENT_EN = 0x00C, VR_STATE = 0x028, VR_AUX = 0x048, VR_AUX_EN = 0x04C,
    VR_XFER = 0x088, VR_XFER_EN = 0x08C, VR_XFER_CTL = 0x090, VR_XFER_ADDR = 0x094,
    VR_CONTROL = 0x0D8, VR_FAULTS = 0x0DC, VR_ERRORS = 0x0E0, VR_SOURCES = 0x0E4,
    VR_MASTER = 0x100, VR_QSTAT = 0x104, VR_QEV = 0x108, VR_QEV_EN = 0x10C,
    VR_Q0_CMD = 0x110, VR_Q0_WRITE = 0x114, VR_Q0_DONE = 0x118, VR_Q0_CUR = 0x120,
    VR_Q1_CMD = 0x124, VR_Q1_WRITE = 0x128, VR_Q1_DONE = 0x12C, VR_Q1_CUR = 0x134,
    VR_HELD_D = 0x2DC, VR_HELD_E = 0x2F4,
};
// Link window registers of copier boards.
enum : uint32_t { VR_LINK_CTL = 0x000, VR_LINK_STATUS = 0x008, VR_LINK_EN = 0x00C, VR_LINK_MODE = 0x010,
                  VR_LINK_LINES = 0x01C, VR_LINK_COUNTER = 0x020 };
#define VR_STATUS_WINDOW 0x800000u
#define VR_LINK_WINDOW 0x1000000u
#define VR_XFER_START 0x2F000000u

// What a board type is and does (the PCI subsystem id).
int vr_type_accepted(int type);
int vr_type_has_status_window(int type);
int vr_type_has_link_window(int type);
int vr_type_printer(int type);
int vr_type_diffusion(int type);
int vr_type_copier(int type);

// ---- Clients (open handles) and their tables ----
struct vr_mem_slot {          // memory table: one alloc_mem block, keyed by its user address
    uint32_t key;             // 0 never used, VR_DELETED deleted
    void *pool;               // the pool block
    MDL *mdl;                 // describes the pool block and its mapping in the caller
    uint32_t user;            // where the block is mapped in the caller (before alignment)
    uint32_t pages;           // pages of the pool block
};
struct vr_lock_slot {         // lock table: one locked page
    uint32_t key;             // page address; 0 never used, VR_DELETED deleted
    MDL *mdl;                 // the one-page list that holds the lock
    uint32_t count;
};
#define VR_DELETED 0xFFFFFFFFu
#define VR_TABLE_START 256u
template <class S> struct vr_table {
    uint32_t count, size;     // live slots, slots
    S *slot;                  // from the pool; null until first use
};

// The address map: user pages of alloc_mem blocks (and the blocks' own driver pages) to driver
// pages, in a chain of 1024-slot tables.  Used slots of one index stay at the head of the chain.
struct vr_map_table {
    vr_map_table *next;
    struct {
        uint32_t tag;         // 4 MB region of the page, VR_DELETED when free
        uint32_t page;        // driver page address
    } slot[1024];
};

struct vrant_board;
struct vr_client {
    FILE_OBJECT *file;        // the key
    PEPROCESS process;
    vrant_board *board;       // held board or null (holds-board = board != null)
    vr_table<vr_mem_slot> mem;
    vr_table<vr_lock_slot> locks;
    vr_map_table *map;
    uint32_t pinned;          // pages locked or allocated now, held against the lock budget
    std::atomic<uint32_t> last_error;
    std::atomic<int> inflight;   // device-control requests being served
    std::atomic<int> closing;
    KEVENT closing_event;        // notification: set when the handle is going (ends board waits)
};

// ---- Boards ----
// A thread waiting in sync_a, sync_b or sync_xfer: on its own stack, linked into its board while
// it waits, so two waiting threads never overwrite each other's target.
struct vr_waiter {
    vr_waiter *next;
    vr_client *client;
    int mode;                 // 0 queue 0, 1 queue 1, 2 transfers
    uint32_t target;
    int done;                 // the target was reached
    int spoiled;              // an error or an abort ended the wait
    int signalled;            // its event was set
    KEVENT event;
};

struct vr_pingpong {
    int active;
    uint32_t first, o1, o2, line, half, buf_a, buf_b;
    int parity;
    uint32_t group, increment;
    int32_t pass;             // -1 before the first pass
    uint32_t queue;
};

// A ring of the copier link's packet channel (send or receive): complete packets, each followed
// by its flags byte, and at the end possibly the first bytes of one still arriving.
struct vr_ring {
    uint8_t *buf;             // VR_RING_BYTES, from the pool; null on boards without the channel
    uint32_t read, write;     // positions, wrapping at VR_RING_BYTES
    uint32_t packets;         // complete packets stored
    int discard;              // skipping the rest of a packet that outgrew the ring
};
// A request pending on the channel and whether the interrupt routine finished it.
struct vr_link_slot {
    IRP *irp;
    int finished;
    NTSTATUS status;
};

// The printer's status ring: whole records from read to end, the one being collected from end to
// write (positions wrap at VR_RING_BYTES).
struct vr_status_ring {
    uint8_t *buf;             // from the pool; null on copier boards
    uint32_t read, end, write;
    uint32_t index;           // byte of the record being collected (0, 1: its length header)
    int available, open, skip;
    uint32_t remaining;       // bytes of the record still to come
};

struct vrant_board {
    // identity
    DRIVER_OBJECT *driver;
    DEVICE_OBJECT *device;
    char *registry_path, *board_path;   // pool strings
    KSEMAPHORE sem;                     // who holds the board (count 1)
    std::atomic<int> waiting_for;       // threads waiting for the semaphore (a hint)
    nt_slot_resources *resources;       // pool copy
    ULONG bus, slot;
    uint8_t config[256];                // saved PCI configuration
    PHYSICAL_ADDRESS phys;
    uint32_t index, number, length;
    int type;
    // windows (kernel mappings)
    volatile ULONG *regs, *status_win, *link;
    // the shared words page and its list
    uint32_t *shared;                   // completed, issued, ready, status
    MDL *shared_mdl;
    // interrupt
    KINTERRUPT *intr;
    int connected, latched;
    KIRQL irql;
    ULONG vector, affinity;
    KDPC isr_dpc;                       // wakes waiters
    uint32_t isr_dpc_runs;              // how often it ran (interrupt lock; a statistic)
    // ownership
    std::atomic<vr_client *> owner;
    int users;                          // requests running on the board now (interrupt lock)
    KEVENT idle;                        // notification: set whenever users is 0
    void *owner_view;                   // the board window in the owner
    void *owner_shared;                 // the shared words in the owner
    int lock_fd;                        // the board's lock file, held while owned
    // waits (interrupt lock)
    int wait_ok;
    vr_waiter *waiters;
    // fault state (interrupt lock)
    uint32_t faults, snapshot[5];
    // transfers (interrupt lock)
    uint32_t current;                   // current descriptor, 0 none
    int xfer_state;                     // 0 idle, 1 waiting for its queue, 2 status collection, 3 running
    vr_pingpong pp;
    // copier link packet channel (interrupt lock; the rings exist while the board is held)
    vr_ring send_ring, recv_ring;
    vr_link_slot send_slot, recv_slot;
    int sending;                        // bytes of the packet being sent remain
    uint32_t recv_flags;                // error flags of the packet being received
    int recv_partial;                   // bytes of that packet are in the receive ring already
    uint32_t caller_word;
    KDPC link_dpc;                      // completes the channel's finished requests
    KEVENT send_event, recv_event;      // one sender and one receiver set up at a time
    int events_made;
    // printer status collection (interrupt lock; the ring exists while the board is held)
    vr_status_ring status;
    KTIMER status_timer;
    KDPC status_dpc;
    int timer_armed;
    uint32_t pass_counter;
};

// ---- The driver ----
struct vr_driver {
    DRIVER_OBJECT *object;
    vrant_board *board[VR_MAX_BOARDS];
    int boards;
    int bios21;
    uint32_t physical_pages, lockable_pages;
    KSEMAPHORE list_sem;
    int list_sem_made;
    vr_client **clients;
    uint32_t client_count, client_capacity;
    char *link_name;
};
extern vr_driver vr;

// ---- Requests ----
struct vr_request {
    vr_client *client;
    IRP *irp;
    uint32_t w[13];           // the block's words (as many as the request reads)
    ULONG length;
    NTSTATUS fail_status;     // what a failure answers (STATUS_UNSUCCESSFUL unless changed)
    int pended;               // the handler left the request pending (it completes it later)
    vrant_board *held;        // the board the request uses (vr_owned_board), till it is served
};
typedef int (*vr_handler)(vr_request *r);

// Records the caller's last error and answers 0.
inline int vr_fail(vr_request *r, uint32_t code)
{
    r->client->last_error.store(code, std::memory_order_relaxed);
    return 0;
}
// The board of word 0 when the caller holds it, held for the request until vr_board_done; null
// after last error 1 (bad index) or 3.
vrant_board *vr_owned_board(vr_request *r);
// The request no longer uses its board (the dispatch routine calls it once the request is served).
void vr_board_done(vr_request *r);

// Caller memory by 32-bit address: 1, or 0 when the address is 0 or not readable / writable.
int vr_user_read(void *dst, uint32_t addr, size_t n);
int vr_user_write(uint32_t addr, const void *src, size_t n);
inline int vr_user_put(uint32_t addr, uint32_t v) { return vr_user_write(addr, &v, 4); }
inline int vr_user_get(uint32_t addr, uint32_t *v) { return vr_user_read(v, addr, 4); }
// The 32-bit address of driver memory handed to a caller (everything lies in the low arena).
uint32_t vr_addr32(const void *p);
inline void *vr_ptr(uint32_t a) { return (void *)(uintptr_t)a; }

// The client-list semaphore: waits (user mode, alertable, or kernel mode) and releases.
int vr_list_lock(int user_wait);
void vr_list_unlock(void);
uint32_t vr_budget(void);   // pages a client may hold locked or allocated

// Registers.
inline uint32_t vr_reg(vrant_board *b, uint32_t off) { return READ_REGISTER_ULONG(b->regs + off / 4); }
inline void vr_set_reg(vrant_board *b, uint32_t off, uint32_t v) { WRITE_REGISTER_ULONG(b->regs + off / 4, v); }
inline uint32_t vr_link_reg(vrant_board *b, uint32_t off) { return READ_REGISTER_ULONG(b->link + off / 4); }
inline void vr_set_link_reg(vrant_board *b, uint32_t off, uint32_t v) { WRITE_REGISTER_ULONG(b->link + off / 4, v); }
void vr_reset_board(vrant_board *b);

// Shared words (driver side), read and written atomically: the owner reads them concurrently.
enum { VR_SH_COMPLETED, VR_SH_ISSUED, VR_SH_READY, VR_SH_STATUS };
inline uint32_t vr_shared(vrant_board *b, int w) { return std::atomic_ref<uint32_t>(b->shared[w]).load(); }
inline void vr_set_shared(vrant_board *b, int w, uint32_t v) { std::atomic_ref<uint32_t>(b->shared[w]).store(v); }

// Runs f() holding the board's interrupt lock.
template <class F> void vr_synchronized(vrant_board *b, F &&f)
{
    using G = std::remove_reference_t<F>;
    KeSynchronizeExecution(b->intr, [](void *c) -> BOOLEAN {
        (*(G *)c)();
        return TRUE;
    }, (void *)&f);
}

// ---- Entry and boards (vr_entry.cpp) ----
NTSTATUS vr_read_memory_values(uint32_t *lock_limit, uint32_t *system_pages);
uint64_t vr_read_physical_memory(void);

// ---- Ownership (vr_owner.cpp) ----
NTSTATUS vr_client_create(FILE_OBJECT *f);
// The client of a handle, counted as serving a request until vr_client_leave; null once closing.
vr_client *vr_client_enter(FILE_OBJECT *f);
void vr_client_leave(vr_client *c);
void vr_client_cleanup(FILE_OBJECT *f);
void vr_client_close(FILE_OBJECT *f);
int vr_alloc_board(vr_request *r);
int vr_alloc_board_no_reset(vr_request *r);
int vr_free_board(vr_request *r);
int vr_get_last_err(vr_request *r);
int vr_get_pci_contents(vr_request *r);
int vr_set_pci_contents(vr_request *r);

// ---- Host memory (vr_memory.cpp) ----
int vr_alloc_mem(vr_request *r);
int vr_free_mem(vr_request *r);
int vr_lock(vr_request *r);
int vr_unlock(vr_request *r);
void vr_client_memory_free(vr_client *c);
// Driver address of [addr, addr + n) of an alloc_mem block of c (by either of its addresses), or
// null.  Interrupt lock of c's board, or the client-list semaphore.
void *vr_translate(vr_client *c, uint32_t addr, uint32_t n);
// Tables, for the tests of their growth and probing.
template <class S> int vr_table_insert(vr_table<S> *t, const S &s, POOL_TYPE pool);
template <class S> S *vr_table_find(vr_table<S> *t, uint32_t key);
template <class S> void vr_table_delete(vr_table<S> *t, S *slot, int shrink, POOL_TYPE pool);
template <class S> void vr_table_free(vr_table<S> *t);
int vr_map_add(vr_map_table **map, uint32_t user_page, uint32_t driver_page);
void vr_map_remove(vr_map_table **map, uint32_t user_page);
void *vr_map_lookup(vr_map_table *map, uint32_t addr);
void vr_map_free(vr_map_table **map);

// ---- Interrupts and waits (vr_isr.cpp) ----
BOOLEAN vr_isr(KINTERRUPT *intr, void *context);
void vr_isr_dpc(KDPC *dpc, void *context, void *, void *);
void vr_status_dpc(KDPC *dpc, void *context, void *, void *);
int vr_sync_a(vr_request *r);
int vr_sync_b(vr_request *r);
int vr_pf_cnt(vr_request *r);
// Waits for mode (0, 1 queue, 2 transfers) and target; answers 1 or 0 after the last error.
int vr_wait(vr_request *r, vrant_board *b, int mode, uint32_t target, uint32_t ms);
// Wakes the board's waiters (all of them, or one client's): satisfied ones succeed, the rest
// end with last error 7.  Interrupt lock.
void vr_wake_waiters_l(vrant_board *b, vr_client *only);
// Marks the waiters of a mode whose target is reached and has them woken.  Interrupt lock.
void vr_wake_reached_l(vrant_board *b, int mode);
// Every wait of the board fails from now until an abort (last error 7).  Interrupt lock.
void vr_spoil_waits_l(vrant_board *b);
int vr_queue_reached(vrant_board *b, int q, uint32_t t);

// ---- Transfers (vr_xfer.cpp) ----
int vr_start_xfer(vr_request *r);
int vr_sync_xfer(vr_request *r);
int vr_abort(vr_request *r);
int vr_ping_pong_transfers(vr_request *r);
int vr_clear_ping_pong_transfers(vr_request *r);
int vr_add_ping_pong_passes(vr_request *r);
// From the interrupt routine (interrupt lock held).
int vr_transfer_done_l(vrant_board *b);   // 0 when turning the link round was refused
void vr_queue_progress_l(vrant_board *b, uint32_t q);
void vr_pass_done_l(vrant_board *b);
void vr_transfers_reset_l(vrant_board *b);

// ---- Copier link packet channel (vr_link.cpp) ----
struct vr_taken {
    uint32_t length, more, flags;
};
void vr_ring_store(vr_ring *r, const uint8_t *bytes, uint32_t n, uint8_t flags);
// Takes a packet out: whole mode (a complete packet; one longer than cap stays, its length
// reported) or byte mode; flags as the receive request answers them (0x40, 0x80, 0x100).
vr_taken vr_ring_take(vr_ring *r, uint8_t *out, uint32_t cap, int whole);
int vr_link_interrupt_l(vrant_board *b);
void vr_link_dpc(KDPC *dpc, void *context, void *, void *);
void vr_link_release(vrant_board *b);
int vr_snd_pkt(vr_request *r);
int vr_rcv_pkt(vr_request *r);
int vr_abort_snd(vr_request *r);
int vr_abort_rcv(vr_request *r);
int vr_flush_rcv(vr_request *r);
int vr_clear_pass_counter(vr_request *r);
int vr_query_pass_counter(vr_request *r);

// ---- Printer status collection (vr_status.cpp) ----
void vr_status_flush_l(vrant_board *b);
void vr_status_ring_start_l(vrant_board *b, uint8_t *buf);
int vr_status_turn_round_l(vrant_board *b);
int vr_status_link_l(vrant_board *b);
int vr_status_transfer_l(vrant_board *b, uint32_t pending);
int vr_printer_collect_stat(vr_request *r);
int vr_flush_status(vr_request *r);
int vr_fpga_hands_off(vr_request *r);
int vr_fpga_ecp_ready(vr_request *r);
// Ends a deferral of the transfer list: starts the current descriptor when its gate is open
// (state 3), else leaves it waiting (state 1); state 0 when there is none.  Interrupt lock.
void vr_xfer_resume_l(vrant_board *b);
