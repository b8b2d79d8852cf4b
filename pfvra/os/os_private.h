// Private state of the card OS layer.
//
// The driver writes its answers into caller words named by 32-bit addresses, so everything it
// writes lies in one low block (os_low) that OS_init takes from the VirtualAlloc arena: the
// board-allocation answers, and a set of answer slots that single requests borrow (os_answer).
#pragma once
#include "pfvra/os/os.h"
#include "platform/win32/win32.h"

#include <atomic>

#define OS_ANSWER_SLOTS 64
#define OS_ANSWER_WORDS 32

// The low block.  Board words are written by board allocation and read afterwards; answer slots
// are taken one per request and given back when the request is done.
struct os_low_block {
    u32 number, index, lockable, printer, diffusion, bios21, view;
    u32 completed, issued, ready, status;   // addresses of the shared words in this process
    u32 lockable_pages;                     // answer of lockable_memory
    u32 answer[OS_ANSWER_SLOTS][OS_ANSWER_WORDS];
};

struct os_layer {
    HANDLE driver;                  // INVALID_HANDLE_VALUE while closed
    HANDLE semaphore;               // made at open (count 1, limit 1)
    os_low_block *low;              // null while closed
    u8 *view;                       // board view; null: no board held
    u32 *shared[4];                 // the shared words, set with the view
    os_board_params params;
    u32 number, index;
    std::atomic<u64> answers_used;  // one bit per answer slot
    CRITICAL_SECTION scratch_lock;  // guards the page-address scratch array
    u32 *scratch;                   // low memory for page-address arrays
    u32 scratch_words;
    int frees_at_close;             // os_ioctl leaves blocks to the handle's close (os_free_at_close)
    int alloc_busy;                 // the last failed board allocation found the board(s) held
};
extern os_layer os;

// An answer slot of the low block for the length of one request (a scope).
class os_answer {
public:
    os_answer();
    ~os_answer();
    u32 *words() { return w_; }
    u32 addr(int k) { return os_addr32(&w_[k]); }

private:
    int slot_;
    u32 *w_;
};

// Sends a request; 1 when the driver answered success.  Overlapped requests take an event.
int os_request(u32 code, void *block, u32 size);
int os_request_overlapped(u32 code, void *block, u32 size, OVERLAPPED *ov, int *pending);
// A board request whose block is word 0 = board index plus the given words: 1, or 0 after
// os_ioctl_error.
int os_board_request(u32 code, const u32 *words, int count);
// Low memory for n page addresses (the scratch array, grown on demand; scratch_lock held).
u32 *os_scratch(u32 n);
