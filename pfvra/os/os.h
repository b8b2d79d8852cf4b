// The card OS layer: the only part of the library that talks to the card driver.  It opens the
// driver by its device name, takes one board for the process and has it mapped, wraps every
// driver request in a call that fills the request block and turns a driver failure into the
// library's numbered error, and wraps the Windows synchronisation objects the card and copier code
// use.
//
// Invariants:
// - Every word a request block names (the layer's answers, page-address arrays, the board's
//   shared words) lies in the low arena below 4 GiB, since request blocks hold 32-bit addresses.
// - The board view and the four shared-word addresses are set together by a board allocation and
//   cleared together when the board goes.
// - The wrappers hold no lock of their own: the driver serialises what must be; answer words are
//   taken per call, so calls from several threads never share one.
#pragma once
#include "pfvra/base/pf_types.h"

typedef void *HANDLE;

// Errors of the layer (module 14) and of the synchronisation waits (module 5).
#define OS_ERR_DRIVER 1400000          // the driver refused (busy board, short configuration write)
#define OS_ERR_VERSION 1400001         // the Windows version cannot be read
#define OS_ERR_NO_BOARD 1400002        // no board could be taken
#define OS_ERR_CLOSE 1400003           // closing the driver handle failed
#define OS_ERR_DENIED 1400004          // the driver denied the request
#define OS_ERR_OPEN 1400005            // the driver cannot be opened
#define OS_ERR_NOT_OWNER 1400007       // the board is not held by this process
#define OS_ERR_UNREACHABLE 1400008     // memory the card is asked to reach lies above 4 GiB
#define OS_ERR_ARGUMENT 1301091        // the driver found a request block wrong
#define OS_ERR_INTERRUPTED 500000      // a driver wait was interrupted
#define OS_ERR_ABANDONED 300000        // a driver wait was abandoned (board error, abort)
#define OS_ERR_GENERAL 200002          // any other driver failure
#define OS_ERR_SYNC_TIMEOUT 502002     // the card did not answer a synchronisation in time
#define OS_ERR_SYNC_TIMEOUT_BIOS 502001
#define OS_ERR_EVENT 908001            // a synchronisation event could not be made
#define OS_ERR_SEMAPHORE 907002        // closing the layer's semaphore failed

// Waits of the synchronisation wrappers (milliseconds).
#define OS_QUEUE_WAIT_MS 30000
#define OS_TRANSFER_WAIT_MS 120000

// Status of a synchronisation wrapper.
enum { OS_SYNC_DONE = 0, OS_SYNC_TIMEOUT = 1, OS_SYNC_BOARD = 2, OS_SYNC_OTHER = 3 };

// Results of os_packet_receive (OR-ed with OS_PACKET_MORE when further packets wait).
enum {
    OS_PACKET_OK = 0, OS_PACKET_TIMEOUT = 1, OS_PACKET_NO_EVENT = 4, OS_PACKET_REFUSED = 8,
    OS_PACKET_TOO_LONG = 16, OS_PACKET_MORE = 0x20,
};

// The shared words the driver keeps current for the board's owner.
enum { OS_SHARED_COMPLETED = 0, OS_SHARED_ISSUED = 1, OS_SHARED_READY = 2, OS_SHARED_STATUS = 3 };

// What board allocation tells about the board.
struct os_board_params {
    u32 lockable_pages;   // pages this process may lock (per board)
    u32 printer;          // 1: the board drives a printer engine
    u32 diffusion;        // 1: the board supports error diffusion
    u32 bios21;           // PCI BIOS 2.1 flag
};

// Opening, boards, closing
int OS_init(void);
int OS_close(void);
int OS_alloc_board(int number, int wait);
int OS_alloc_board_no_init(int number, int wait);
// After a failed allocation: 1 when the board (or every board) was only held by another caller.
int OS_board_busy(void);
int OS_free_board(void);
int os_opened(void);                   // 1 between OS_init and OS_close
u8 *os_board_view(void);               // null when no board is held
u32 os_board_number(void);             // 1-based slot of the held board, 0 for none
u32 os_board_index(void);
u32 os_lockable_pages(void);           // the figure OS_init learnt (lockable_memory)
const os_board_params *os_params(void);

// The board view: words of the register window, bytes, card registers (all through the card's
// accessors), and the shared words (atomic, sequentially consistent).
u32 os_view_read32(u32 off);
void os_view_write32(u32 off, u32 v);
u8 os_view_read8(u32 off);
void os_view_write8(u32 off, u8 v);
// Configuration clocks through card registers (bd_cpu_clock_run, by view offsets).
u32 os_view_clock_run(u32 clock_off, u32 status_off, u32 mask, const u8 *bytes, u32 n);
// Configuration bits through a byte port (bd_cpu_port_run, by view offsets): each bit, shifted
// left by data_shift, written with held, the status read, then written with held | clock.
u32 os_view_port_run(u32 port_off, u32 status_off, u8 held, u8 clock, u8 data_shift, u8 ready, const u8 *bytes,
                     u32 n);
u32 os_shared_read(int which);
void os_shared_write(int which, u32 v);

// Board requests: 1, or 0 after os_ioctl_error
int os_abort_board(void);
int os_check_driver(void);
int os_flush_status(void);
int os_start_transfers(u32 descriptor);
int os_lock_pages(u32 address, u32 pages, u32 *phys);
// Ping-pong descriptor words: first-pass offset, two offsets placing the later passes, line
// length, half length, buffers A and B (board-view addresses), passes per group, queue increment
// per pass, groups, gating queue.
#define OS_PINGPONG_WORDS 11
int os_pingpong_start(const u32 *descriptor, u32 position);
int os_pingpong_clear(void);
int os_pingpong_add_passes(u32 *passes);
int os_pingpong_clear_counter(void);
int os_pingpong_query_counter(u32 *value);
// Host memory shared with the driver: the block's address (pages x 4096 bytes aligned to
// align_pages pages), its pages' physical addresses in phys (may be null) and its address in the
// driver in *driver (may be null); null after os_ioctl_error.
void *os_alloc_mem(u32 pages, u32 align_pages, u32 *phys, u32 *driver);
// Unlock and free: a failure is raised only when an error was already pending.
void os_unlock_pages(u32 address, u32 pages);
void os_ioctl(void *block);
// From now until OS_close, os_ioctl leaves each block to the closing of the driver handle, which
// frees every block of the handle together (their caller views cleared in one step, not one
// flush of the processors' translations each): for a layer that is about to close the handle.
void os_free_at_close(void);

// Synchronisation with the card: 1, or 0 with the status word set (OS_SYNC_*) and the error raised.
int os_sync_queue_a(u32 position, int *status);
int os_sync_queue_b(u32 position, int *status);
int os_ioctl_wait(u32 count, int *status);

// Requests that raise nothing
// os_printer_status: whole status records into buffer (*size: its room, then the bytes read);
// when the first record waiting does not fit it fails with *size set to the bytes that record needs.
int os_printer_status(u8 *buffer, u32 *size);
int os_packet_abort_send(void);
int os_packet_abort_receive(void);
int os_packet_flush_receive(void);
int os_abort_signal(void);
// The driver's abort request from another thread: ends the waits in progress; raises nothing.
int os_abort_waits(void);
int os_fpga_hands_off(int board_type);
int os_fpga_ecp_ready(int board_type);
int os_packet_send(const u8 *bytes, u32 length, u32 ms);
int os_packet_receive(u8 *buffer, u32 *length, u32 ms);

// Driver errors
int os_get_last_error(void);           // the driver's last error for this process, 8 when unknown
int os_ioctl_error(void);              // raises the library error of the driver's and returns it
int os_status_text(int level, i64 now, char *out, int room);

// Windows objects (no errors raised)
HANDLE os_event_create(void);
void os_event_close(HANDLE e);
void os_event_set(HANDLE e);
void os_event_reset(HANDLE e);
int os_event_wait(HANDLE e, u32 ms);
HANDLE os_thread_create(unsigned (*fn)(void *), void *arg);
int os_thread_wait(HANDLE t, u32 ms);
int os_thread_close(HANDLE t);
HANDLE os_mutex_create(void);
void os_mutex_close(HANDLE m);
int os_mutex_wait(HANDLE m, int block, int *failed);
void os_mutex_release(HANDLE m);
void os_sleep(u32 ms);
inline u32 os_page_round(u32 n) { return (n + 4095u) & ~4095u; }

// The 32-bit address of memory the card or the driver may see; 0 after 1400008 when p lies at or
// above 4 GiB.
u32 os_addr32(const void *p);
