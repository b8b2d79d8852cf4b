// Private state of the simulated board, shared by its source files.  Everything here is guarded
// by bd_board::lock; functions ending in _l expect it held.
#pragma once
#include "platform/board/board.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#define BD_TLB_SIZE 8

struct bd_tlb_entry {
    uint32_t vpage, ppage;
    int read_only, valid;
};

struct bd_fpga {
    int held;          // nCONFIG low / configuration held
    int nstatus, done;
    uint64_t bits;     // data bits shifted in since the last clear
    uint32_t hash;     // FNV-1a over the bytes assembled so far
    uint8_t cur;       // byte being assembled
    int last_port;     // last value written to the memory-mapped port
    int dropped;       // the injected nSTATUS drop happened
};

// The parallel port of boards 512 and 516 in the link window (bd_parport.cpp).
struct bd_parport {
    uint32_t negotiate, mode, status_byte, link_ev, link_en, port_ev, port_en;
    int change;                     // a direction change under way: 1 to reverse, 2 to forward
    int unread;                     // the status byte has not been read since it came
    std::deque<uint8_t> printer;    // status bytes the printer sends once the port is reversed
};

struct bd_queue {
    int fault_wait;    // waiting for the translation fault to be acknowledged
};

struct bd_board {
    bd_config cfg;
    std::mutex lock;
    uint32_t regs[BD_REG_WINDOW / 4];   // register window (words 192-255 mirror pci)
    uint8_t pci[256];
    uint32_t pt_pages[16];              // bytes 0x8000 + 4i as written
    uint32_t pt_loaded[16];             // pages the card learnt by the load command
    uint32_t card_regs[256];
    uint8_t link_lut[256];              // copier boards: the byte permutation of image data to the copier
    int link_lut_moved;                 // entries of it that are not the identity
    uint32_t block[8];                  // the table-driven block loaded last (0x10 entry, bit 16)
    int block_loaded;
    uint8_t status_byte;                // status window byte 0
    uint8_t port_enable;
    uint8_t *mem;                       // fitted card memory (memfd mapping)
    int memfd;
    bd_tlb_entry tlb[BD_TLB_SIZE];
    int tlb_next;
    bd_fpga fpga;
    uint32_t fpga_loads;
    bd_queue q[2];
    int xfer_busy;
    int tx_pending;                     // a transmitted byte waits to reach the peer
    uint8_t tx_byte;
    int rx_latched;                     // the peer's next byte is held here until delivered
    uint32_t rx_latch;
    bd_link_peer *peer;
    bd_parport port;
    bd_faults faults;
    bd_trace_fn trace;                  // bus write trace (bd_cpu.cpp)
    void *trace_ctx;
    uint32_t dma_owner;                 // 0: any frame
    // interrupts
    void (*irq)(void *);
    void *irq_ctx;
    int line;
    uint32_t seen[16];                  // status bits per group already announced
    uint32_t link_seen;                 // link status bits (enabled) already announced, until acknowledged
    uint32_t irq_count;
    int delivering, redeliver;
    int refire;                         // status came after the redelivery bound: announce it next time
    std::thread::id deliverer;          // the thread calling the handler now
    // free-running mode
    std::thread thread;
    std::condition_variable cv;
    int running, stop;
    // The card thread waits for work (looking again every millisecond only while work may come
    // without a taker of the lock, bd_engine.cpp): every taker of the lock wakes it on letting go
    // when it left work behind (bd_lock).
    int idle = 0;
    // The idle card thread sleeps on this count as a futex word, not on cv: a waker adds one
    // and wakes it while it sleeps (idle_sleeping).  A thread woken from a condition variable
    // takes the lock back marked as contended, so its next let-go of the lock asked the kernel to
    // wake nobody, once for each of the hundreds of wake-ups of a page.
    std::atomic<uint32_t> idle_seq{0};
    std::atomic<int> idle_sleeping{0};
    // Host accesses waiting for the board lock: the card thread keeps the lock across units of
    // work while this is 0 and steps aside as soon as it is not.
    std::atomic<int> wanted{0};
    // Counts the announced takers that got the lock: the card thread that stepped aside waits for
    // it to move before it takes the lock back.
    std::atomic<uint32_t> handed{0};
    // The card thread that stepped aside sleeps on handed (as a futex word) while this is set.
    std::atomic<int> handed_sleeping{0};
    int lazy;   // queues run only while the host waits on them (a wait target is pending)
    // The last unit of work was an entry that only stored a plain card register and changed no
    // queue or board status (bd_engine.cpp: the card thread runs such entries on in one unit).
    int quiet_unit;
    // Host accesses that need not wait for the card thread's unit of work (bd_bus.cpp).  While the
    // card thread is in a unit (in_unit), a write of a queue's write sequence is posted, as a bus
    // write is: it waits in posted_seq (bit q of posted) until the next holder of the lock applies
    // it, before anything that holder does.  The completed sequences are mirrored for reads that
    // take no lock.  fast_ok says nothing asks for the full path (a free-running board without a
    // bus trace, stuck bits, the test design or memory switched off).
    std::atomic<int> in_unit{0};
    std::atomic<uint32_t> posted{0};
    std::atomic<uint32_t> posted_seq[2]{};
    std::atomic<uint32_t> done_mirror[2]{};
    std::atomic<int> fast_ok{0};
    // Tests' race hooks (bd_set_race_hooks), read by threads that hold no lock.
    std::atomic<void (*)(void *)> unit_end{nullptr}, before_post{nullptr};
    std::atomic<void *> hook_ctx{nullptr};
    struct bd_td *td;   // the test design's state and the line faults (bd_testdesign.cpp), or null
    struct bd_ink *ink; // the inkjet engine of a type-520 board (bd_inkjet.cpp), made on first use
    struct bd_wemb *wemb; // the inkjet engine of a type-512 board (bd_wemb.cpp), made on first use
    uint64_t pass_bytes;   // copier programs: bytes sent since the last pass (bd_copyprog.cpp)
    uint32_t passes_owed;  // passes taken whose link status bit 5 waits for the one before to be acknowledged
    // Render-while-printing (bd_copyprog.cpp): the copier's image input that send entries feed
    // (null: the peer's data hook), and the pacing of ping-pong passes while register 4 holds a
    // page: strips sent, engine passes ended and passes reported done since it was written.
    void (*video)(void *ctx, const uint8_t *p, size_t n);
    void *video_ctx;
    uint32_t pp_sent, pp_ended, pp_reported, pp_lines;
    int pp_hold;           // the copier reports no pass done (bd_pp_hold)
    uint32_t jump_to[2];   // a wait entry reached its end: where the queue's next jump goes
    // The copier's scanner (bd_scan.cpp): the source, the next line a scan transfer takes, and
    // the queue whose scan transfer waits for a page (-1: none).
    bd_scan_source *scan;
    uint32_t scan_line;
    int scan_wait = -1;
    // Pages of card memory made resident for writing, a bit each (bd_card_resident_l).
    std::vector<uint64_t> resident;
};

// Bus (bd_bus.cpp).
// bd_cpu_clock_run on a board, by offsets.
uint32_t bd_clock_run(bd_board *b, uint32_t clock_off, uint32_t status_off, uint32_t mask, const uint8_t *bytes,
                      uint32_t n);
// bd_cpu_port_run on a board, by offsets.
uint32_t bd_port_run(bd_board *b, uint32_t port_off, uint32_t status_off, const bd_port_bits *bits,
                     const uint8_t *bytes, uint32_t n);
uint32_t bd_read32_l(bd_board *b, uint32_t off);
void bd_write32_l(bd_board *b, uint32_t off, uint32_t v);
void bd_reset_l(bd_board *b, int fpga_too);
uint32_t bd_window_size_l(bd_board *b);
// Recomputes the summaries; answers 1 when the handler must be called.
int bd_irq_update_l(bd_board *b);
// Called after every public operation: delivers an interrupt the operation caused.
void bd_after(bd_board *b, std::unique_lock<std::mutex> &g);
// Copier boards' card register slots 256-511: the byte permutation the card applies to the image
// data it sends to the copier (slot 256 + i holds the byte that i becomes).
int bd_link_lut_reg(const bd_board *b, uint32_t r);
// out[i] = lut[in[i]] for n bytes (out may be in): the copier link's byte permutations, 64 bytes
// at a time where the processor can look bytes up in a 256-byte table in its vector registers.
void bd_map_bytes(const uint8_t lut[256], const uint8_t *in, uint8_t *out, size_t n);
// Applies the posted writes of the queues' write sequences (the lock held).
void bd_apply_posted_l(bd_board *b);
// Recomputes fast_ok and the mirrors of the completed sequences (the lock held).
void bd_fast_refresh_l(bd_board *b);
// The calling thread's own T, made (value-initialised) at its first use and freed when the thread
// ends.  Large per-thread scratch lives here rather than in a thread_local object: the C library
// clears a process's whole block of thread_local objects for every thread it starts, and most of
// this process's threads never run a card command.
template <class T> T &bd_thread_own(void)
{
    thread_local std::unique_ptr<T> own;
    if (!own)
        own.reset(new T());
    return *own;
}
// A spinning waiter's pause.
inline void bd_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
// How long a caller spins for the board lock before it sleeps: the card thread hands the lock
// over at the end of its unit of work, mostly well within this, and a hand-over through the
// kernel costs more than a unit.
enum { BD_LOCK_SPIN = 2000 };
// Wakes the card thread sleeping until a taker has had the lock (bd_engine.cpp).
void bd_wake_stepped_aside(bd_board *b);
// Takes (or takes again) the board lock, announced in wanted while it waits, so the card thread
// steps aside after its unit of work.  Every taker of the board lock goes through here or bd_guard.
// Writes posted meanwhile are applied first.
inline void bd_lock_counted(bd_board *b, std::unique_lock<std::mutex> &g)
{
    if (!g.try_lock()) {
        b->wanted.fetch_add(1, std::memory_order_relaxed);
        int got = 0;
        for (int i = 0; i < BD_LOCK_SPIN && !(got = g.try_lock()); i++)
            bd_cpu_relax();
        if (!got)
            g.lock();
        b->handed.fetch_add(1, std::memory_order_seq_cst);
        if (b->handed_sleeping.load(std::memory_order_seq_cst))
            bd_wake_stepped_aside(b);
        b->wanted.fetch_sub(1, std::memory_order_relaxed);
    }
    if (b->posted.load(std::memory_order_relaxed))
        bd_apply_posted_l(b);
}
// Whether an idle card thread has something to do: the lock's holder left it work.
int bd_idle_has_work_l(bd_board *b);
// Wakes the waiters on the board's condition and the idle card thread (bd_engine.cpp).
void bd_notify_all(bd_board *b);
// The board lock as its takers hold it: on letting go it wakes an idle card thread that has work
// now (a register write, a peer attached, status to deliver), so the thread need not look again
// on a timer.  The wake comes after the lock is let go, so the woken thread finds it free rather
// than waking only to sleep on the lock (two more hand-overs through the kernel each time).
struct bd_lock : std::unique_lock<std::mutex> {
    bd_board *board;
    explicit bd_lock(bd_board *b) : std::unique_lock<std::mutex>(b->lock, std::defer_lock), board(b) {}
    bd_lock(bd_lock &&o) noexcept : std::unique_lock<std::mutex>(std::move(o)), board(o.board) {}
    ~bd_lock()
    {
        if (owns_lock() && board->idle && bd_idle_has_work_l(board)) {
            unlock();
            bd_notify_all(board);
        }
    }
};
inline bd_lock bd_lock_access(bd_board *b)
{
    bd_lock g(b);
    bd_lock_counted(b, g);
    return g;
}
struct bd_guard {
    bd_lock g;
    explicit bd_guard(bd_board *b) : g(bd_lock_access(b)) {}
};

// FPGA (bd_fpga.cpp).
void bd_fpga_port_write_l(bd_board *b, uint8_t v);
uint8_t bd_fpga_port_read_l(bd_board *b);
void bd_fpga_ctl_write_l(bd_board *b, uint32_t v);
int bd_fpga_clock_reg_l(bd_board *b, uint32_t r);  // 1 when the write was a configuration clock
int bd_fpga_clock_byte_l(bd_board *b, uint8_t byte);  // 1 when eight clocks took the byte at once
int bd_fpga_mapped(const bd_board *b);               // wired to the memory-mapped port
void bd_fpga_clear_l(bd_board *b);

// Translation and DMA (bd_mmu.cpp).  Results of a DMA.
enum { BD_DMA_OK = 0, BD_DMA_MISS = 1, BD_DMA_REFUSED = 2, BD_DMA_READ_ONLY = 3 };
void bd_pt_command_l(bd_board *b, uint32_t v);
void bd_tlb_flush_l(bd_board *b);
int bd_dma_read_l(bd_board *b, uint32_t addr, void *dst, uint32_t n);
int bd_dma_write_l(bd_board *b, uint32_t addr, const void *src, uint32_t n);
// The host bytes behind addr and how many follow contiguously (held under bd_frame_mutex).
std::recursive_mutex &bd_frame_mutex(void);
int bd_dma_span_l(bd_board *b, uint32_t addr, int write, uint8_t **p, uint32_t *room);
// The card memory behind [addr, addr + bytes) when the whole range lies in it without a break,
// else null.  Such memory needs neither translation nor the frame lock, so the pixel workers
// (bd_workers.h) may use it while the command's thread holds the board.
uint8_t *bd_card_direct_l(bd_board *b, uint32_t addr, uint64_t bytes);
// Makes the card memory under [p, p + bytes) (from bd_card_direct_l) resident for writing, one
// call for each run of pages not made so before: for a range the command writes whole, whose
// pages' first writes would otherwise fault one by one (on a virtual machine a fault costs
// several times its page's share of the call).
void bd_card_resident_l(bd_board *b, uint8_t *p, uint64_t bytes);
// Commands of at least this many pixels, every operand in card memory, are split among the
// pixel workers.
enum { BD_PAR_MIN = 2048, BD_PAR_GRAIN = 512 };

// Pixel engine (bd_composite.cpp, bd_transfer.cpp, bd_filter.cpp).  An entry the card cannot
// execute answers BD_BAD_ENTRY (board event bit 3).
enum { BD_BAD_ENTRY = 100 };
int bd_pixel_entry_l(bd_board *b, const uint32_t *e);                  // 0x30, 0x40-0x47, 0xc0-0xd7
int bd_port_transfer_l(bd_board *b, const uint32_t *e, uint32_t count); // -1: not a ported transfer
int bd_bit_transfer_l(bd_board *b, const uint32_t *e, uint32_t count);  // -1: not a sampling or lane transfer
// The wide-format printer's board (bd_wide.cpp): the reverse transfer register (1 when the write
// was its), the acknowledged transfer status bits, the channel gather (-1: not one) and the
// threshold entry, and the printer's state dropped with its board.
int bd_wide_reg_write_l(bd_board *b, uint32_t word, uint32_t v);
void bd_wide_acknowledged_l(bd_board *b, uint32_t bits);
int bd_wide_gather_l(bd_board *b, const uint32_t *e, uint32_t count);
int bd_wide_threshold_l(bd_board *b, const uint32_t *e);
void bd_wide_forget(bd_board *b);
int bd_bit_fields_l(bd_board *b, const uint32_t *e);                   // 0x94-0x96
int bd_resample_l(bd_board *b, const uint32_t *e);                     // 0x50
int bd_composite_l(bd_board *b, const uint32_t *e, uint32_t count);
int bd_matrix_l(bd_board *b, const uint32_t *e, uint32_t count);
int bd_filter_l(bd_board *b, const uint32_t *e, uint32_t count);
int bd_table_l(bd_board *b, const uint32_t *e, uint32_t count);   // 0x10-0x1f
int bd_go_l(bd_board *b, const uint32_t *e);                        // 0xb4
// Translates every page of [addr, addr + bytes) as a command will touch it: BD_DMA_OK or why not.
int bd_span_check_l(bd_board *b, uint32_t addr, uint64_t bytes, int write);

// The JPEG codec (bd_jpeg.cpp): opcode 0x20.
int bd_codec_entry_l(bd_board *b, const uint32_t *e);
// The copier printer's program entries (bd_copyprog.cpp): clears, sends, syncs, branches and
// waits; -1 when the entry is none of them.
int bd_copyprog_entry_l(bd_board *b, int q, const uint32_t *e, uint32_t *next);
// The scan transfer (bd_scan.cpp): BD_DMA_OK, a failure, or BD_SCAN_WAIT while no page is being
// scanned; bd_scan_waiting_l says whether queue q is still waiting; bd_scan_arm_l starts a page.
enum { BD_SCAN_WAIT = 101 };
int bd_scan_entry_l(bd_board *b, int q, const uint32_t *e);
int bd_scan_waiting_l(bd_board *b, int q);
void bd_scan_arm_l(bd_board *b);

// Engines (bd_engine.cpp).
int bd_step_l(bd_board *b);
int bd_has_work_l(bd_board *b);
void bd_link_update_l(bd_board *b);
void bd_link_reg_write_l(bd_board *b, uint32_t r, uint32_t v);
void bd_xfer_ctl_write_l(bd_board *b, uint32_t v);
void bd_target_write_l(bd_board *b, int q, uint32_t v);
void bd_queues_update_l(bd_board *b);   // running bits and current positions

// The test design and the line faults (bd_testdesign.cpp): 1 when they took the access.
int bd_td_read_l(bd_board *b, uint32_t off, uint32_t *v);
int bd_td_write_l(bd_board *b, uint32_t off, uint32_t v);
int bd_td_read8_l(bd_board *b, uint32_t off, uint8_t *v);
int bd_td_write8_l(bd_board *b, uint32_t off, uint8_t v);
void bd_td_free(bd_board *b);

// Parallel port of boards 512 and 516 (bd_parport.cpp): which card registers it answers, their
// reads and writes, its pending work, the board event it raises, its reset.
int bd_parport_reg(const bd_board *b, uint32_t r);
uint32_t bd_parport_read_l(bd_board *b, uint32_t r);
void bd_parport_write_l(bd_board *b, uint32_t r, uint32_t v);
int bd_parport_has_work_l(bd_board *b);
int bd_parport_step_l(bd_board *b);
uint32_t bd_parport_event_l(bd_board *b);
void bd_parport_reset_l(bd_board *b);

// Inkjet engine of boards of type 520 (bd_inkjet.cpp): which card registers it answers (0-7 and
// its memories above the link registers), their reads and writes, the transfer engine's data (0
// when the board has no engine), the status bytes it sends, its release.
int bd_ink_reg_l(bd_board *b, uint32_t r);
uint32_t bd_ink_read_l(bd_board *b, uint32_t r);
void bd_ink_write_l(bd_board *b, uint32_t r, uint32_t v);
int bd_ink_transfer_l(bd_board *b, uint32_t address, uint32_t control);
int bd_ink_has_work_l(bd_board *b);
int bd_ink_step_l(bd_board *b);
void bd_ink_free(bd_board *b);
// Inkjet engine of boards of type 512 (bd_wemb.cpp): its own registers (3, 7, 14-23), what it
// adds to the parallel port's registers 2 (watched) and 4 (negotiation bits), the byte-packed
// blocks the transfer engine hands it (1 when taken).
int bd_wemb_reg_l(bd_board *b, uint32_t r);
uint32_t bd_wemb_read_l(bd_board *b, uint32_t r);
void bd_wemb_write_l(bd_board *b, uint32_t r, uint32_t v);
void bd_wemb_port_write_l(bd_board *b, uint32_t r, uint32_t v);
uint32_t bd_wemb_port_bits_l(bd_board *b, uint32_t r);
int bd_wemb_transfer_l(bd_board *b, uint32_t address, uint32_t control);
void bd_wemb_free(bd_board *b);

// Ping-pong hand-over (bd_pingpong.cpp).
// An engine pass ended while the copier is in page mode: with an image input attached, the copier
// reports the pass done once the strip it carries has been sent (bd_copyprog.cpp).
void bd_pp_pass_ended_l(bd_board *b);
// The copier took a pass (n of them): link status bit 5 rises for each in turn, the next once the
// driver has acknowledged the one before (bd_copyprog.cpp).  n = 0 only raises an owed one.
void bd_pass_taken_l(bd_board *b, uint32_t n);
// The copier holds its reports of passes done (on 1: stopped, say by a paper jam) or lets them go
// (0), from its own calls under the board's lock (bd_copyprog.cpp).
void bd_pp_hold_l(bd_board *b, int on);
uint32_t bd_card_reg_read_l(bd_board *b, uint32_t r);
void bd_link_control_write_l(bd_board *b, uint32_t v);
