// The card driver's request protocol: device names, control codes, request blocks, last errors.
//
// This header is the contract between the driver and its callers (the library's card layer, the
// port monitor's slot list, the diagnostics program); it includes nothing of the kernel.  A caller
// opens one of the device names, fills a request block of 32-bit words in its own memory and
// passes the block's address as the input buffer of DeviceIoControl (input length = the block's
// size in bytes, no output buffer).  Words that hold addresses name caller variables by their
// 32-bit address (all memory the driver and the card can see lies below 4 GiB); the driver writes
// its answers there.  Word 0 of every request that concerns one board is the board index that
// board allocation answered (0 for the first board found), not the board number.
#pragma once
#include <cstddef>
#include <cstdint>

// Device names as a program opens them: Windows NT, and the Windows 9x driver that answers the
// same protocol.
#define VRANT_DEVICE_NAME "\\\\.\\VRABOARD"
#define VRANT_DEVICE_NAME_9X "\\\\.\\EVTARNOD.vxd"
// The kernel's names: one device per board ("\Device\VraBoard" + index in hexadecimal) and one
// symbolic link to board 0.
#define VRANT_KERNEL_DEVICE "\\Device\\VraBoard"
#define VRANT_KERNEL_LINK "\\DosDevices\\VRABOARD"

// Function numbers 0x800 .. 0x821; the control code of function n is vrant_code(n): device type
// 0x8000, method "neither", any access.
enum vrant_function : uint32_t {
    VRANT_FN_ALLOC_BOARD = 0x800,
    VRANT_FN_FREE_BOARD,
    VRANT_FN_ALLOC_MEM,
    VRANT_FN_FREE_MEM,
    VRANT_FN_LOCK,
    VRANT_FN_UNLOCK,
    VRANT_FN_SYNC_A,
    VRANT_FN_SYNC_B,
    VRANT_FN_SYNC_XFER,
    VRANT_FN_START_XFER,
    VRANT_FN_ABORT,
    VRANT_FN_GET_LAST_ERR,
    VRANT_FN_GET_PCI_STAT,
    VRANT_FN_PRINTER_COLLECT_STAT,
    VRANT_FN_FLUSH_STATUS,
    VRANT_FN_GET_PCI_CONTENTS,
    VRANT_FN_SET_PCI_CONTENTS,
    VRANT_FN_PF_CNT,
    VRANT_FN_LOCKABLE_MEMORY,
    VRANT_FN_ABORT_SIGNAL,
    VRANT_FN_SND_PKT,
    VRANT_FN_RCV_PKT,
    VRANT_FN_ABORT_SND,
    VRANT_FN_ABORT_RCV,
    VRANT_FN_FLUSH_RCV,
    VRANT_FN_CHECK_DRIVER,
    VRANT_FN_CLEAR_PASS_COUNTER,
    VRANT_FN_QUERY_PASS_COUNTER,
    VRANT_FN_FPGA_HANDS_OFF,
    VRANT_FN_FPGA_ECP_READY,
    VRANT_FN_ALLOC_BOARD_NO_RESET,
    VRANT_FN_PING_PONG_TRANSFERS,
    VRANT_FN_CLEAR_PING_PONG_TRANSFERS,
    VRANT_FN_ADD_PING_PONG_PASSES,
    VRANT_FN_END
};
#define VRANT_FUNCTIONS (VRANT_FN_END - VRANT_FN_ALLOC_BOARD)

constexpr uint32_t vrant_code(uint32_t fn) { return 0x80002003u + 4u * (fn - VRANT_FN_ALLOC_BOARD); }
// The function number of a control code, or 0 when the code is none of the driver's.
constexpr uint32_t vrant_function_of(uint32_t code)
{
    return code >= 0x80002003u && (code - 0x80002003u) % 4 == 0 && (code - 0x80002003u) / 4 < VRANT_FUNCTIONS
               ? VRANT_FN_ALLOC_BOARD + (code - 0x80002003u) / 4
               : 0;
}

enum : uint32_t {
    VRANT_ALLOC_BOARD = vrant_code(VRANT_FN_ALLOC_BOARD),
    VRANT_FREE_BOARD = vrant_code(VRANT_FN_FREE_BOARD),
    VRANT_ALLOC_MEM = vrant_code(VRANT_FN_ALLOC_MEM),
    VRANT_FREE_MEM = vrant_code(VRANT_FN_FREE_MEM),
    VRANT_LOCK = vrant_code(VRANT_FN_LOCK),
    VRANT_UNLOCK = vrant_code(VRANT_FN_UNLOCK),
    VRANT_SYNC_A = vrant_code(VRANT_FN_SYNC_A),
    VRANT_SYNC_B = vrant_code(VRANT_FN_SYNC_B),
    VRANT_SYNC_XFER = vrant_code(VRANT_FN_SYNC_XFER),
    VRANT_START_XFER = vrant_code(VRANT_FN_START_XFER),
    VRANT_ABORT = vrant_code(VRANT_FN_ABORT),
    VRANT_GET_LAST_ERR = vrant_code(VRANT_FN_GET_LAST_ERR),
    VRANT_GET_PCI_STAT = vrant_code(VRANT_FN_GET_PCI_STAT),
    VRANT_PRINTER_COLLECT_STAT = vrant_code(VRANT_FN_PRINTER_COLLECT_STAT),
    VRANT_FLUSH_STATUS = vrant_code(VRANT_FN_FLUSH_STATUS),
    VRANT_GET_PCI_CONTENTS = vrant_code(VRANT_FN_GET_PCI_CONTENTS),
    VRANT_SET_PCI_CONTENTS = vrant_code(VRANT_FN_SET_PCI_CONTENTS),
    VRANT_PF_CNT = vrant_code(VRANT_FN_PF_CNT),
    VRANT_LOCKABLE_MEMORY = vrant_code(VRANT_FN_LOCKABLE_MEMORY),
    VRANT_ABORT_SIGNAL = vrant_code(VRANT_FN_ABORT_SIGNAL),
    VRANT_SND_PKT = vrant_code(VRANT_FN_SND_PKT),
    VRANT_RCV_PKT = vrant_code(VRANT_FN_RCV_PKT),
    VRANT_ABORT_SND = vrant_code(VRANT_FN_ABORT_SND),
    VRANT_ABORT_RCV = vrant_code(VRANT_FN_ABORT_RCV),
    VRANT_FLUSH_RCV = vrant_code(VRANT_FN_FLUSH_RCV),
    VRANT_CHECK_DRIVER = vrant_code(VRANT_FN_CHECK_DRIVER),
    VRANT_CLEAR_PASS_COUNTER = vrant_code(VRANT_FN_CLEAR_PASS_COUNTER),
    VRANT_QUERY_PASS_COUNTER = vrant_code(VRANT_FN_QUERY_PASS_COUNTER),
    VRANT_FPGA_HANDS_OFF = vrant_code(VRANT_FN_FPGA_HANDS_OFF),
    VRANT_FPGA_ECP_READY = vrant_code(VRANT_FN_FPGA_ECP_READY),
    VRANT_ALLOC_BOARD_NO_RESET = vrant_code(VRANT_FN_ALLOC_BOARD_NO_RESET),
    VRANT_PING_PONG_TRANSFERS = vrant_code(VRANT_FN_PING_PONG_TRANSFERS),
    VRANT_CLEAR_PING_PONG_TRANSFERS = vrant_code(VRANT_FN_CLEAR_PING_PONG_TRANSFERS),
    VRANT_ADD_PING_PONG_PASSES = vrant_code(VRANT_FN_ADD_PING_PONG_PASSES),
};
static_assert(VRANT_ADD_PING_PONG_PASSES == 0x80002087u && VRANT_FUNCTIONS == 34);

// Last error of a caller (get_last_err), kept beside each request's completion status.
enum vrant_last_error : uint32_t {
    VRANT_ERR_NONE = 0,        // none (abort clears it)
    VRANT_ERR_ARGUMENT = 1,    // short or missing block, null address, index out of range, no such board
    VRANT_ERR_MEMORY = 2,      // out of memory, a page refused to be locked, the lock budget exceeded
    VRANT_ERR_NOT_OWNER = 3,   // the board is not held by the caller
    VRANT_ERR_DENIED = 4,      // the caller may not do this (configuration writes need an administrator)
    VRANT_ERR_PCI_WRITE = 5,   // the configuration write did not take all 256 bytes
    VRANT_ERR_INTERRUPTED = 6, // a wait was interrupted or ran out of time
    VRANT_ERR_ABANDONED = 7,   // a wait ended because the board reported an error or the waits were abandoned
    VRANT_ERR_BUSY = 8,        // the board is busy
};

// Board allocation block (alloc_board, alloc_board_no_reset): 13 words.  a_* words hold the
// address of a caller word; every one must be non-zero.
struct vrant_alloc_block {
    uint32_t number;       // in: board number wanted (1 ..), 0 = any free board
    uint32_t a_number;     // out: board number taken
    uint32_t a_index;      // out: board index
    uint32_t a_lockable;   // out: lockable pages per board
    uint32_t a_printer;    // out: 1 for boards that drive a printer engine (512, 514, 516)
    uint32_t a_diffusion;  // out: 1 for boards with error diffusion (512, 516)
    uint32_t a_bios21;     // out: PCI BIOS 2.1 flag, always 0
    uint32_t a_view;       // in: where the caller wants the board window; out: where it is
    uint32_t a_completed;  // out: address of the shared completed-transfer count
    uint32_t a_issued;     // out: address of the shared issued-transfer count
    uint32_t a_ready;      // out: address of the shared ready flag
    uint32_t wait;         // in: 1 waits for a busy board, 0 only tries
    uint32_t a_status;     // out: address of the shared status word
};
static_assert(sizeof(vrant_alloc_block) == 52);

// alloc_mem: n pages aligned to k pages (k a power of two).
struct vrant_alloc_mem_block {
    uint32_t pages;
    uint32_t align_pages;
    uint32_t a_page_array;    // out: n physical page addresses
    uint32_t a_user;          // out: the block's address in the caller
    uint32_t a_driver;        // out (0: not wanted): the block's address in the driver
};
static_assert(sizeof(vrant_alloc_mem_block) == 20);

// lock: pages from the page of address; each page locked now gets its physical address in the
// array (pages already locked by the caller only gain a lock, their element is not written).
struct vrant_lock_block {
    uint32_t address;
    uint32_t pages;
    uint32_t a_page_array;
    uint32_t unused;
};
static_assert(sizeof(vrant_lock_block) == 16);

// get_pci_stat: one record per board in index order.
struct vrant_pci_record {
    char slot[12];         // "slot%d" with the board number
    uint32_t flags;        // bit 0 printer capable; bits 16-31 board type (PCI subsystem id)
};
static_assert(sizeof(vrant_pci_record) == 16);

// Transfer descriptor: the words the driver reads (byte offsets); the others belong to the
// library's transfer ring.  The descriptor must lie in memory from alloc_mem, named by either of
// its two addresses.
enum : uint32_t {
    VRANT_XD_DATA = 4,     // data address inside the caller's view of the board window
    VRANT_XD_COUNT = 8,    // bytes (24 bits)
    VRANT_XD_QUEUE = 12,   // command queue that gates the transfer (0 or 1)
    VRANT_XD_POSITION = 16,// position that queue must have completed
    VRANT_XD_NEXT = 32,    // address of the next descriptor
    VRANT_XD_SIZE = 36,
};

// Ping-pong descriptor (ping_pong_transfers, word 1 points at it).
struct vrant_ping_pong {
    uint32_t first_offset;     // F: offset of the first pass
    uint32_t offset1, offset2; // O1 + O2 place the later passes
    uint32_t line_length;      // Ln (> 0)
    uint32_t half_length;      // H (> 0): a pass reads at most 2H bytes, ending 2H past its buffer
    uint32_t buffer_a, buffer_b; // in the caller's view of the board window
    uint32_t passes_per_group; // G (> 0)
    uint32_t increment;        // added to the gating queue's write position per pass
    uint32_t groups;           // the issued count becomes groups x G
    uint32_t queue;            // gating queue (0 or 1)
};
static_assert(sizeof(vrant_ping_pong) == 44);

// Card memory begins 32 MB into the board window.
#define VRANT_CARD_MEMORY_OFFSET 0x2000000u
