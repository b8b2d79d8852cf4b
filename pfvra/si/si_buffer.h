// The card layer's own card buffers: a counted block of pixel words in card memory that host code
// can still read (on demand it is fetched into a host copy), often filled lazily by a producer
// the first time somebody needs the contents.  Also the card-to-host fetch and the completion
// routines through which buffers and card resources are released behind the card's work.
//
// Invariants:
// - The card block is freed only by the release operation, which runs when the last reference
//   goes; every queued entry that uses the block holds a reference, dropped by its completion
//   routine, so a buffer released while the card still uses it stays until that entry completes.
// - The producer runs at most once (it is cleared before it runs); a failed producer or fetch
//   leaves the buffer invalid for good.
// Rendering thread only; the card reads and writes the block asynchronously.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/si/card_buffer.h"

struct command_queue;

struct si_card_buffer : card_buffer {
    u32 card_uses;        // card-address pins
    int valid;
    u8 *block;            // card memory, or null until allocated
    u32 tag;              // its size tag
    command_queue *queue; // where its work is queued
    int (*producer)(card_buffer *b, void *argument);   // 1/0; cleared before it runs
    void *argument;
    void (*release)(void *argument);
};

// words x 4 bytes; with allocate the card block is taken now.  Null after 902025 or 902002.
card_buffer *card_buffer_new(u32 words, int allocate);
card_buffer *card_buffer_create_lazy(u32 words, int (*producer)(card_buffer *b, void *argument), void *argument,
                                     void (*release)(void *argument));
// Gives the buffer its card block when it has none; 1 or 0 (error recorded).
int card_buffer_alloc(card_buffer *b);
// Whether b is one of these buffers (and not another kind with the same head).
int card_buffer_is_plain(const card_buffer *b);
inline si_card_buffer *card_buffer_own(card_buffer *b) { return (si_card_buffer *)b; }

// bytes from card address into a new pool block (the caller frees it), through the queue; null
// after an error (the block is then freed).
void *si_fetch(command_queue *q, u32 card_address, u32 bytes);

// Completion routines for entries (callback ids); the object is the record named.
u32 si_cb_drop_buffer(void);     // drops a reference on the card buffer
u32 si_cb_unmap_buffer(void);    // calls the buffer's unmap slot, then drops a reference
u32 si_cb_unpixels_buffer(void); // lowers the map count, then drops a reference
u32 si_cb_unlock_rows(void);     // unlocks word 2 for word 4 bytes, lowers the map count, drops a reference
u32 si_cb_free_block(void);      // frees the card block at word 2 with the size tag in word 4
u32 si_cb_release_kernel(void);  // releases the card kernel
u32 si_cb_release_matrix(void);  // releases the card matrix
