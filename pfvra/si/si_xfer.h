// The transfer ring: descriptors in locked memory from the driver that it runs one after the other,
// each once the command queue producing its data has passed the descriptor's position, to move
// card memory towards the printer or copier link; and the driver's ping-pong transfers.
#pragma once
#include "pfvra/base/pf_types.h"

struct command_queue;

// Completion routine of a transfer: done(data address, object) once the driver has finished it
// (0 for failure); drop(data address, object) when it is given up unfinished.
struct si_xfer_callback {
    const char *name;
    int (*done)(u32 data, void *object);
    void (*drop)(u32 data, void *object);
};
u32 si_xfer_callback_id(const si_xfer_callback *cb);

#define SI_XFER_SLOTS 454
#define SI_XFER_DESCRIPTOR 36

// Appends a transfer of length bytes from data (an address in the card memory window of the view)
// gated by queue q reaching position (null q: the secondary queue's completed sequence); *sequence
// is the completed count at which it is done.
int si_transfer_add(command_queue *q, u32 *sequence, u32 data, u32 length, u32 position, u32 callback,
                    void *object);
// One transfer through the reserved descriptor after everything issued before it; answers the
// routine's answer (1 without one) once it is done, 0 on failure.
int si_transfer_run_sync(command_queue *q, u32 *sequence, u32 data, u32 length, u32 position, u32 callback,
                         void *object);
int si_wait_sequence(u32 n);
int si_transfer_retire(void);
int si_transfer_flush(void);
u32 si_transfer_midpoint(void);
u32 si_transfer_issued(void);
u32 si_transfer_in_use(void);
int si_transfer_ring_alloc(void);
void si_transfer_ring_free(void);
// The descriptor at index i of the ring (SI_XFER_SLOTS: the reserved one), for tests.
const u8 *si_transfer_descriptor(u32 i);

// Ping-pong transfers of the driver: start (the OS_PINGPONG_WORDS descriptor words, and the
// gating queue's position it must pass first), more passes (in: groups to add; out: 0 when no
// ping-pong page was running), stop; done answers 1 once the driver has finished the page (its
// completed count reached the issued count).
int si_pingpong_start(const u32 *descriptor, u32 position);
int si_pingpong_add_passes(u32 *passes);
int si_pingpong_clear(void);
int si_pingpong_done(void);
