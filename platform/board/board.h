// The simulated PCI card (docs/simulated-card.md is its register-level description).
//
// A board is one card on the bus: its PCI configuration space, its 64 MB bus resource (register
// window, page-table page addresses, status window, card registers and link, FPGA port enable,
// card memory), the engines behind the registers and the peer on its link.  Every register access
// goes through bd_read32/bd_write32/bd_read8/bd_write8 so that reads and writes have the card's
// side effects.  Card memory is plain memory shared with every view of the board.
//
// Invariant: the card reads and writes host memory only through frames that the kernel stand-in
// granted (bd_frame_grant); an access to any other frame is refused with a board error, never a
// stray write.  All calls are thread-safe; the interrupt handler is called with no board lock held.
#pragma once
#include <cstddef>
#include <cstdint>

struct bd_board;

// Bus offsets of the windows.
#define BD_BAR_SIZE 0x4000000u
#define BD_REG_WINDOW 0x1000u
#define BD_PT_PAGES 0x8000u
#define BD_STATUS_WINDOW 0x800000u
#define BD_CARD_REGS 0x1000000u
#define BD_PORT_ENABLE 0x1400000u
#define BD_CARD_MEMORY 0x2000000u
#define BD_CARD_MEMORY_MAX 0x2000000u

// Register window words (byte offset = 4 x word).
enum {
    BD_W_EVENT = 2, BD_W_EVENT_EN = 3, BD_W_CFGCTL = 5, BD_W_PT_CTL = 8, BD_W_PT_CMD = 9,
    BD_W_PT_STAT = 10, BD_W_STATE = 10, BD_W_MEM16 = 16, BD_W_MEM17 = 17, BD_W_AUX = 18,
    BD_W_AUX_EN = 19, BD_W_MEM20 = 20, BD_W_XFER = 34, BD_W_XFER_EN = 35, BD_W_XFER_CTL = 36,
    BD_W_XFER_ADDR = 37, BD_W_RESET = 54, BD_W_SUM7 = 55, BD_W_SUM8 = 56, BD_W_SUM9 = 57,
    BD_W_FPGA = 61, BD_W_QCTL = 64, BD_W_QSTAT = 65, BD_W_QEV = 66, BD_W_QEV_EN = 67,
    BD_W_Q0 = 68,  // + 5q: entry address, write, completed, target, current
    BD_W_HELD_D = 183, BD_W_VIEW = 187, BD_W_HELD_E = 189, BD_W_PCI = 192, BD_W_VIEW2 = 216,
};
// Card registers of the link window (register r at BD_CARD_REGS + 4r).
enum { BD_R_LINK_CTL = 0, BD_R_LINK_STATE = 1, BD_R_LINK_STATUS = 2, BD_R_LINK_EN = 3, BD_R_PP_MODE = 4,
       BD_R_PP_LINES = 7, BD_R_PP_COUNTER = 8, BD_R_RX = 9, BD_R_TX = 10, BD_R_FPGA_ID = 11, BD_R_COUNT = 0x67 };
// Board event status bits (word 2).
#define BD_EV_FAULT 0x1u
#define BD_EV_DMA_REFUSED 0x2u
#define BD_EV_READ_ONLY 0x4u
#define BD_EV_BAD_COMMAND 0x8u
#define BD_EV_LINK 0x1000000u

// What a board is made of (one [slotN] section of the fixture).
struct bd_config {
    int type;              // board type: 512, 514, 515, 516, 517, 518, 520, 523
    uint32_t memory;       // fitted card memory in bytes: a power of two, 1 MB .. 32 MB
    int revision_byte;     // -1: the card's own; else bits 16-23 of configuration dword 0
    int bus, device;       // PCI position
    int copier;            // copier boards: the model of the simulated copier on its link (0: none)
    int copier_protocol;   // the controller protocol that copier speaks: 2 (0 too) or 1
    // A condition that stops that copier mid-job (bd_copier_condition): its kind (0: none), after
    // how many bytes of image data it arises and how long it lasts in milliseconds (0: for good).
    int copier_stop, copier_stop_at, copier_stop_ms;
};

// Raises link status bits as the far end would (0x01 link reset, 0x20 pass, 0x40 pass done,
// 0x80 receive error).
void bd_link_event(bd_board *b, uint32_t bits);

// The peer at the far end of the copier link (a scripted peer in tests; the copier simulator).
struct bd_link_peer {
    void (*byte_sent)(bd_link_peer *peer, uint8_t byte);             // the card transmitted a byte
    int (*next_byte)(bd_link_peer *peer, uint32_t *byte);            // 1 and the next byte for the card
                                                                     // (bits 8-9 error flags), 0 if none
    void (*data)(bd_link_peer *peer, const uint8_t *p, size_t n);    // transfer-engine data
    // The card wrote its page mode (register 4: a page starts or ends), with the page's bytes per
    // line and lines (registers 5 and 6); answers the link status bits the far end raises in reply
    // (optional).
    uint32_t (*page_mode)(bd_link_peer *peer, uint32_t mode, uint32_t line_bytes, uint32_t lines);
    // The card wrote its link control register (register 0) (optional).
    void (*control)(bd_link_peer *peer, uint32_t value);
    // 1 when the peer's bytes only ever answer bytes the card sent it (byte_sent), so that an idle
    // card need not look for them; 0 when they may come of themselves (status sent unasked).
    int answers_only;
};

// The printer on the parallel port of boards 512 and 516 (docs/simulated-card.md section 11a):
// status bytes it sends once the port is turned to reverse, and the events it raises (link event
// bits: 4 it asks for reverse, 0/1/6/7 link errors; port event bits: 4 it asks for reverse after
// a transfer, 0/1 port errors).
void bd_printer_send(bd_board *b, const uint8_t *bytes, size_t n);
void bd_printer_event(bd_board *b, uint32_t link_bits, uint32_t port_bits);

// Faults a test can switch on.
struct bd_faults {
    int64_t nstatus_drop_at;   // nSTATUS falls once after that many configuration bits (-1: never)
    int nstatus_drop_always;   // ... and again in every later attempt
    int never_done;            // CONF_DONE never comes
    int64_t stall_at[2];       // queue q stalls on reaching that completed sequence (-1: never)
    uint32_t hold_translation; // word 10 shows this page as being translated (0: none)
    uint32_t stuck_word;       // register-window word whose stuck_mask bits always read stuck_value
    uint32_t stuck_mask, stuck_value;
    int pci_write_limit;       // a configuration write takes at most this many bytes (-1: all)
    int handover_stuck;        // link status bit 4 never rises: a ping-pong hand-over is never confirmed
    int idle_unbounded;        // an idle card thread that needs no looks sleeps until woken, without a bound
};

// Creation and bus access.  bd_create answers null for a bad configuration.
bd_board *bd_create(const bd_config *cfg);
void bd_destroy(bd_board *b);
const bd_config *bd_board_config(const bd_board *b);
uint32_t bd_read32(bd_board *b, uint32_t off);
void bd_write32(bd_board *b, uint32_t off, uint32_t v);
uint8_t bd_read8(bd_board *b, uint32_t off);
void bd_write8(bd_board *b, uint32_t off, uint8_t v);
// Register window word n and card register r (shorthands of the above).
inline uint32_t bd_word(bd_board *b, uint32_t n) { return bd_read32(b, 4 * n); }
inline void bd_set_word(bd_board *b, uint32_t n, uint32_t v) { bd_write32(b, 4 * n, v); }
inline uint32_t bd_reg(bd_board *b, uint32_t r) { return bd_read32(b, BD_CARD_REGS + 4 * r); }
inline void bd_set_reg(bd_board *b, uint32_t r, uint32_t v) { bd_write32(b, BD_CARD_REGS + 4 * r, v); }
// Card memory (fitted size) for tests and peers.
uint8_t *bd_card_memory(bd_board *b, uint32_t *size);
// A board driven without a driver (benchmarks, fuzz targets): out of reset, its view at view (so
// that addresses view + 32 MB + k are card memory byte k), the whole fitted memory enabled.
void bd_setup_standalone(bd_board *b, uint32_t view);
// Size of the card memory window the memory configuration words select (0: disabled).
uint32_t bd_window_size(bd_board *b);

// PCI configuration space: bytes [off, off + n) of 256; answers the number of bytes moved.
uint32_t bd_pci_read(bd_board *b, uint32_t off, void *buf, uint32_t n);
uint32_t bd_pci_write(bd_board *b, uint32_t off, const void *buf, uint32_t n);

// Interrupts: handler(ctx) runs when the line rises or a new status appears while it is high.
void bd_set_irq(bd_board *b, void (*handler)(void *ctx), void *ctx);
int bd_irq_line(bd_board *b);
uint32_t bd_irq_count(bd_board *b);

// Step mode (the default): one unit of work per bd_step (answers 0 when idle); run until idle,
// at most max units.  Free-running mode: a card thread steps whenever there is work; 0 when no
// thread can be had (the board stays in step mode).
int bd_step(bd_board *b);
int bd_run_until_idle(bd_board *b, int max);
int bd_run_free(bd_board *b, int on);
// Whether the calling thread is b's free-running card thread (its interrupt deliveries hold no
// lock of the caller's, so what they defer may run on it at once).
int bd_is_card_thread(const bd_board *b);
// Tests: hooks that hold a thread at one moment of a race, each called with ctx (null: none).  The
// free-running card thread calls unit_end as it ends a unit (still in it); a host's write of a
// queue's write sequence that found the card in a unit calls before_post before it posts.  And
// whether the free-running card thread sleeps for want of work.
void bd_set_race_hooks(bd_board *b, void (*unit_end)(void *), void (*before_post)(void *), void *ctx);
int bd_card_asleep(bd_board *b);
// Lazy mode (tests): a command queue executes entries only while its wait-target bit is set, that
// is while the host waits for a position it has not reached; work nobody waits for stays undone.
void bd_set_lazy(bd_board *b, int on);

// The link peer (null detaches; the link state follows, and the image input goes too).
void bd_link_attach(bd_board *b, bd_link_peer *peer);
// The copier's image input (docs/simulated-card.md section 21): the copier programs' send entries
// deliver there instead of to the peer's data hook, and while it is attached the copier paces
// ping-pong passes in page mode (a pass is reported done once its strip has been sent).
void bd_link_video(bd_board *b, void (*video)(void *ctx, const uint8_t *p, size_t n), void *ctx);
// Holds the copier's reports of ping-pong passes done (on 1: the copier waits, say for paper) or
// lets them go again (0: what was held is reported).
void bd_pp_hold(bd_board *b, int on);

// Raises status bits as the card would (ORed in, interrupts follow): bus offset of a register-window
// word below the PCI mirror, or of a card register.  Other offsets are ignored.
void bd_raise(bd_board *b, uint32_t off, uint32_t bits);

// Fault injection (copied in) and the counters a test reads.
void bd_faults_default(bd_faults *f);
void bd_set_faults(bd_board *b, const bd_faults *f);
uint32_t bd_fpga_loads(bd_board *b);   // configurations completed since creation

// Views: the bus resource mapped at a 32 MB-aligned address in the low arena.  The register part
// is inaccessible (use the accessors); card memory is mapped and repeats through its 32 MB window.
// bd_view_map answers null when the address is taken or not aligned.
void *bd_view_map(bd_board *b, void *wished);
int bd_view_unmap(void *view);
// The board and bus offset of an address inside a view; null when none.
bd_board *bd_view_find(const void *addr, uint32_t *off);
// The processor's own loads and stores at an address inside a view, as a program reads and
// writes a mapped register (bd_cpu.cpp): they go through the accessors above.  An address that
// lies in no view stops the process with a message, as the access would fault.
uint32_t bd_cpu_read32(const volatile void *addr);
// A driver's loop of configuration clocks through card registers, in one call: for each bit k of
// bytes[0..n) (least significant first), the word at clock + 4v written with 4v, where v is the
// byte shifted right by k (its bit 0 the data), then the word at status read.  Every access has
// its effects as if made alone (the bus trace included).  Answers 8n when every read showed a bit
// of mask, else the index of the bit whose read showed none (nothing is clocked after it).
uint32_t bd_cpu_clock_run(volatile void *clock, const volatile void *status, uint32_t mask, const uint8_t *bytes,
                          uint32_t n);
// The same through a byte port (the memory-mapped FPGA port): for each bit k of bytes[0..n) (least
// significant first), with d that bit shifted left by data_shift, the byte at port written with
// d | held, the byte at status read, the byte at port written with d | held | clock.  Answers 8n
// when every read showed a bit of ready, else the index of the bit whose read showed none (its
// clock is written, nothing after it).
struct bd_port_bits {
    uint8_t held, clock, data_shift, ready;
};
uint32_t bd_cpu_port_run(volatile void *port, const volatile void *status, const bd_port_bits *bits,
                         const uint8_t *bytes, uint32_t n);
void bd_cpu_write32(volatile void *addr, uint32_t v);
uint8_t bd_cpu_read8(const volatile void *addr);
void bd_cpu_write8(volatile void *addr, uint8_t v);

// A trace of the bus writes that reach the board through the accessors (the processor's and the
// kernel's, not the card's own): fn(ctx, bus offset, value, width in bytes) runs with the board
// locked, so it must not call the board.  Null stops the trace.
typedef void (*bd_trace_fn)(void *ctx, uint32_t off, uint32_t value, int width);
void bd_set_trace(bd_board *b, bd_trace_fn fn, void *ctx);

// Host frames the card may reach.  A grant makes the 4 KB host page reachable as a physical page
// address (returned, never 0); revoking it makes DMA to it a board error again.
uint32_t bd_frame_grant(void *host_page);
// The same for a page that belongs to one process (owner != 0): while a board has a DMA owner
// (bd_set_dma_owner), it reaches only unowned frames and frames of that owner.
uint32_t bd_frame_grant_owned(void *host_page, uint32_t owner);
void bd_set_dma_owner(bd_board *b, uint32_t owner);
void bd_frame_revoke(uint32_t phys);
void *bd_frame_host(uint32_t phys);
uint32_t bd_frames_granted(void);

// The board fixture of the machine directory ("board.ini"): at most 10 slots.
#define BD_MAX_SLOTS 10
struct bd_fixture {
    int count;
    int slot[BD_MAX_SLOTS];
    bd_config board[BD_MAX_SLOTS];
    uint32_t memory_mb;    // the host's physical memory
};
// Reads <machine>/board.ini; a missing file gives one type-518 board in slot 0.  0 for a file that
// names a bad value (the fixture is then empty).
int bd_fixture_load(bd_fixture *fx);

// A scripted peer: answers each complete packet it receives (bytes up to one with bit 0 clear)
// with its next scripted packet, and keeps what it received.
struct bd_scripted_peer;
bd_scripted_peer *bd_scripted_create(void);
void bd_scripted_destroy(bd_scripted_peer *p);
bd_link_peer *bd_scripted_link(bd_scripted_peer *p);
void bd_scripted_reply(bd_scripted_peer *p, const uint8_t *bytes, size_t n, uint32_t flags);
// Queues bytes to deliver now, without waiting for a packet (raw: with error flags in bits 8-9).
void bd_scripted_push(bd_scripted_peer *p, const uint8_t *bytes, size_t n);
void bd_scripted_push_raw(bd_scripted_peer *p, const uint32_t *bytes, size_t n);
size_t bd_scripted_received(bd_scripted_peer *p, uint8_t *out, size_t cap);
size_t bd_scripted_data(bd_scripted_peer *p, uint8_t *out, size_t cap);

// The wide-format printer of board 514 (docs/simulated-card.md section 11c): a link peer that keeps
// every byte the transfer engine sends it, and status bytes it sends back through the status
// window, one reverse transfer each.
struct bd_wide_printer;
bd_wide_printer *bd_wide_create(void);
void bd_wide_destroy(bd_wide_printer *w);
bd_link_peer *bd_wide_link(bd_wide_printer *w);
// Copies up to cap received bytes to out (may be null); answers how many were received.
size_t bd_wide_received(bd_wide_printer *w, uint8_t *out, size_t cap);
// Status bytes the printer of board b sends (a board of type 514).
void bd_wide_status(bd_board *b, const uint8_t *bytes, size_t n);

// ---- The copier's scanner as the card's scan transfers see it (docs/simulated-card.md 11b) ----
// arm: the card is set up for a new page (card register 4 := 2): what is left of an earlier page
// is dropped.  line: line y (from 0) of the page now being scanned into out, width 4-byte pixels
// (bytes 0-2 red, green, blue; grey: the grey in byte 0, bytes 1-3 zero), at half resolution
// across when half is set (card register 0 bit 0x400, as the scan command found it); 0 while no
// page is being scanned, and the card's scan transfer waits.
struct bd_scan_source {
    void (*arm)(bd_scan_source *s);
    int (*line)(bd_scan_source *s, uint32_t y, uint32_t width, int grey, int half, uint8_t *out);
};
// Null detaches the scanner: scan transfers then wait for ever (an abort resets them).
void bd_scan_attach(bd_board *b, bd_scan_source *s);

