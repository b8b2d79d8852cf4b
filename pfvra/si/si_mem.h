// Memory the card can reach: the card's own local memory ("elm", best fit over two skip lists,
// with a soft limit and a cascade of waits and reclaim callbacks before host memory is used), and
// the host pool "EHM" whose chunks are locked host pages.  Every block comes with a size tag that
// says where it lives, so one free function serves all kinds.
//
// Tags (bits 31-30): 00 card memory (bits 0-29 the bytes), 01 locked host pages (bytes rounded up
// to 4096), 10 the host pool "EHM", 11 nothing.
//
// Card memory may be allocated and freed on any thread (the render thread, the inkjet engines'
// status thread, completion routines inside the card lock); its own lock is never held while it
// waits or calls out, so reclaim callbacks run unlocked on the allocating thread, one thread at a
// time.  The host pool "EHM" has no lock of its own.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/si/cb_list.h"

#define ELM_ERR_HOST_POOL 902001       // the host pool "EHM" cannot be made
#define ELM_ERR_FULL 902002            // no card-reachable memory for the request

enum : u32 {
    ELM_TAG_CARD = 0, ELM_TAG_LOCKED = 0x40000000u, ELM_TAG_HOST = 0x80000000u, ELM_TAG_NONE = 0xc0000000u,
    ELM_TAG_BYTES = 0x3fffffffu,
};

// ---- Host pool "EHM" ----
struct pool;
int ehm_init(void);
void ehm_close(void);
pool *ehm_pool(void);                  // null outside ehm_init .. ehm_close
// Callbacks the pool calls with (object, bytes) when it cannot get a chunk of that many bytes;
// it tries once more afterwards.
int ehm_register_callback(cb_fn fn, void *object);
void ehm_unregister_callback(cb_fn fn, void *object);

// ---- Card local memory ----
int elm_board_start(void);             // the board just opened; 1 or 0
void elm_board_stop(void);
// Changes with every board started (card addresses from before belong to a board that is gone).
u32 elm_board_epoch(void);
// n bytes (n < 0: -n bytes placed at the top of a free block) aligned to alignment (a power of
// two; 0 counts as 1); the block's address and *tag, or null and *tag 0 after 902002.
// elm_malloc_board: card memory only; elm_malloc_nolimit: host memory too on the newer chip;
// elm_malloc: as nolimit, but card memory counts as full above 84 % use until the last attempt.
void *elm_malloc_board(i32 n, u32 alignment, u32 *tag);
void *elm_malloc_nolimit(i32 n, u32 alignment, u32 *tag);
void *elm_malloc(i32 n, u32 alignment, u32 *tag);
void elm_free(void *address, u32 tag);
// Callbacks that give card memory back: fn(object, 0) on the first request, fn(object, 1) later.
int elm_reclaim_add(cb_fn fn, void *object);
void elm_reclaim_remove(cb_fn fn, void *object);
void elm_usage(u32 *used, u32 *available);
u32 elm_tag_bytes(u32 tag);
int elm_status_text(int level, i64 now, char *out, int room);

// For tests: walks both free lists; 1 when the address list is ascending without touching or
// overlapping blocks inside the window, the size list is in its order, and both hold the same
// nodes.  stats may be null.
struct elm_stats {
    u32 blocks, free_bytes, size, used;
    u32 largest;
    u32 lost;   // freed while no free-list node could be made: unusable until the board stops
};
int elm_check(elm_stats *stats);
