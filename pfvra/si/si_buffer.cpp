// Card buffers, the card-to-host fetch and the small completion routines that release buffers and
// card resources behind the card's work.
#include "pfvra/si/si_buffer.h"
#include "pfvra/si/hwops.h"

#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_private.h"

namespace {

// Keeps pixel blocks in card memory as reference-counted buffers and brings their contents to the
// host when asked. Mapping and taking the card address both go through one gate: the buffer must
// be valid, and a pending producer runs first to fill the block. Mapping then copies the block
// through the command queue into host memory and waits for the transfer. The completion routines
// at the end run from queue entries, so references, page locks, blocks, kernels and matrices are
// given up only behind the work that used them.
int produce(si_card_buffer *b)
{
    if (!b->producer)
        return 1;
    int (*p)(card_buffer *, void *) = b->producer;
    // A producer that reaches its own buffer through the ops table comes back into produce, finds
    // no producer and gets 1 instead of recursing.
    b->producer = nullptr;
    // Success also needs a block: lazy buffers start without one, so a producer that reports 1 but
    // never allocated it still makes the buffer invalid.
    if (!p(b, b->argument) || !b->block)
        b->valid = 0;
    return b->valid;
}

// Map: the host copy.  A copy already fetched is reused (the block does not change once produced)
// rather than fetched again over a copy somebody may still read.
u32 *buffer_map(card_buffer *cb)
{
    si_card_buffer *b = (si_card_buffer *)cb;
    if (!b->valid || !produce(b))
        return nullptr;
    if (b->data) {
        b->map_count++;
        return b->data;
    }
    b->data = (u32 *)si_fetch(b->queue, (u32)(uintptr_t)b->block, b->size);
    if (!b->data) {
        b->valid = 0;
        return nullptr;
    }
    b->map_count = 1;
    return b->data;
}

void buffer_destroy(card_buffer *cb)
{
    si_card_buffer *b = (si_card_buffer *)cb;
    // Runs whether or not the producer ever did, so an argument that was never used is released
    // too.
    if (b->release)
        b->release(b->argument);
    lib_free(b->data);
    // The tag tells elm_free which kind of memory the block came from, so it has to be the one
    // elm_malloc stored.
    if (b->block)
        elm_free(b->block, b->tag);
    lib_free(b);
}

int buffer_card_address(card_buffer *cb, int, u32 *address)
{
    si_card_buffer *b = (si_card_buffer *)cb;
    *address = 0;
    if (!b->valid || !produce(b))
        return 0;
    // Each successful call adds one pin, which buffer_unmap takes off again; a failed call adds
    // none and leaves the address 0.
    b->card_uses++;
    *address = (u32)(uintptr_t)b->block;
    return 1;
}

void buffer_unmap(card_buffer *cb)
{
    si_card_buffer *b = (si_card_buffer *)cb;
    if (b->card_uses)
        b->card_uses--;
}

const card_buffer_ops plain_ops = {buffer_map, buffer_destroy, buffer_card_address, buffer_unmap};

si_card_buffer *buffer_make(u32 words)
{
    // The limit is 0x0fffffff words, or 0x3ffffffc bytes. The size therefore neither wraps in 32
    // bits nor turns negative as an i32, which elm_malloc would read as a request from the top of
    // memory.
    if (words > 0x3fffffffu / 4)
        return err_no_memory(), nullptr;
    si_card_buffer *b = (si_card_buffer *)lib_calloc_or_fail(1, sizeof *b);
    if (!b)
        return nullptr;
    b->ops = &plain_ops;
    b->refcount = 1;
    b->size = 4 * words;
    b->valid = 1;
    b->queue = si_work_queue();
    return b;
}

}  // namespace

// The address of the ops table identifies the kind, since buffer_make is what installs it; the
// cast to si_card_buffer holds only for such buffers.
int card_buffer_is_plain(const card_buffer *b) { return b->ops == &plain_ops; }

int card_buffer_alloc(card_buffer *cb)
{
    si_card_buffer *b = (si_card_buffer *)cb;
    if (b->block)
        return 1;
    // elm_malloc refuses a request of 0 bytes, so an empty buffer still takes 4.
    b->block = (u8 *)elm_malloc((i32)(b->size ? b->size : 4), 4, &b->tag);
    return b->block != nullptr;
}

card_buffer *card_buffer_new(u32 words, int allocate)
{
    si_card_buffer *b = buffer_make(words);
    if (b && allocate && !card_buffer_alloc(b)) {
        // Freeing the record alone is enough here, because it has no block, host copy or release
        // routine yet.
        lib_free(b);
        return nullptr;
    }
    return b;
}

card_buffer *card_buffer_create_lazy(u32 words, int (*producer)(card_buffer *, void *), void *argument,
                                     void (*release)(void *))
{
    si_card_buffer *b = buffer_make(words);
    // On failure release is not called, so the argument stays with the caller.
    if (!b)
        return nullptr;
    b->producer = producer;
    b->argument = argument;
    b->release = release;
    return b;
}

// The block comes from the library pool; when the card cannot address it (above 4 GiB) the
// transfer goes through a block of the host pool "EHM" and is copied over.
void *si_fetch(command_queue *q, u32 card_address, u32 bytes)
{
    u8 *h = (u8 *)lib_alloc_or_fail(bytes ? bytes : 1);
    // For 0 bytes the result is a one-byte block and nothing is queued, so null always means
    // failure.
    if (!h || !bytes)
        return h;
    u8 *bounce = nullptr;
    if (!hwops_reachable(h, bytes) && ehm_pool())
        bounce = (u8 *)pool_alloc(ehm_pool(), bytes);
    u8 *t = bounce ? bounce : h;
    // Bounce memory comes from a pool of locked pages and needs no lock of its own. Without a
    // bounce block, h itself is locked, even when it was found out of reach and the pool had
    // nothing to give.
    int ok = bounce ? 1 : si_pages_lock(h, bytes, 1);
    int locked = ok && !bounce;
    // Two entries are reserved because a count entry may precede the transfer: k is the number of
    // entries it took, so the transfer goes to e + k and k + 1 are committed.
    command_entry *e = ok ? si_queue_reserve(q, 2) : nullptr;
    if (e) {
        int k = si_entry_long_count(e, bytes);
        si_entry_transfer(e + k, SI_XFER_BYTES, card_address, (u32)(uintptr_t)t, bytes);
        si_queue_commit(q, (u32)k + 1);
        // The wait makes the fetch synchronous; the pages may be unlocked and the bounce block
        // copied only once the card has written them.
        ok = si_queue_wait(q, si_queue_position(q));
    } else {
        ok = 0;
    }
    if (locked)
        si_pages_unlock(h, bytes);
    if (bounce) {
        if (ok)
            memcpy(h, bounce, bytes);
        pool_free(ehm_pool(), bounce);
    }
    if (!ok) {
        lib_free(h);
        return nullptr;
    }
    return h;
}

// ---- Completion routines ----

namespace {

int drop_done(command_entry *, void *o)
{
    card_buffer_drop((card_buffer *)o);
    return 1;
}
void drop_drop(command_entry *e, void *o) { drop_done(e, o); }

int unmap_done(command_entry *, void *o)
{
    card_buffer *b = (card_buffer *)o;
    // The unmap slot is optional, and it is called before the drop because the drop may destroy
    // the buffer.
    if (b->ops->unmap)
        b->ops->unmap(b);
    card_buffer_drop(b);
    return 1;
}
void unmap_drop(command_entry *e, void *o) { unmap_done(e, o); }

int unpixels_done(command_entry *, void *o)
{
    card_buffer *b = (card_buffer *)o;
    card_buffer_unpixels(b);
    card_buffer_drop(b);
    return 1;
}
void unpixels_drop(command_entry *e, void *o) { unpixels_done(e, o); }

int unlock_rows_done(command_entry *e, void *o)
{
    // The unlock comes first, as unpixels_done may give up the last reference. A byte count of 0
    // is passed as 1.
    si_pages_unlock((const void *)(uintptr_t)e->w[2], e->w[4] ? e->w[4] : 1);
    return unpixels_done(e, o);
}
void unlock_rows_drop(command_entry *e, void *o) { unlock_rows_done(e, o); }

int free_block_done(command_entry *e, void *)
{
    // Address and tag travel in the entry itself, so the block needs no buffer record and the
    // object is ignored.
    elm_free((void *)(uintptr_t)e->w[2], e->w[4]);
    return 1;
}
void free_block_drop(command_entry *e, void *o) { free_block_done(e, o); }

int kernel_done(command_entry *, void *o)
{
    sds_kernel_release((sds_kernel *)o);
    return 1;
}
void kernel_drop(command_entry *e, void *o) { kernel_done(e, o); }

int matrix_done(command_entry *, void *o)
{
    sds_matrix_release((sds_matrix *)o);
    return 1;
}
void matrix_drop(command_entry *e, void *o) { matrix_done(e, o); }

// In each pair the drop routine forwards to the done routine, so an entry gives up what it holds
// whichever of the two is called.
const si_callback drop_cb = {"drop card buffer", drop_done, drop_drop};
const si_callback unmap_cb = {"release card source", unmap_done, unmap_drop};
const si_callback unpixels_cb = {"drop mapped source", unpixels_done, unpixels_drop};
const si_callback unlock_rows_cb = {"unlock rows", unlock_rows_done, unlock_rows_drop};
const si_callback free_block_cb = {"free card block", free_block_done, free_block_drop};
const si_callback kernel_cb = {"release kernel", kernel_done, kernel_drop};
const si_callback matrix_cb = {"release matrix", matrix_done, matrix_drop};

}  // namespace

u32 si_cb_drop_buffer(void) { return si_callback_id(&drop_cb); }
u32 si_cb_unmap_buffer(void) { return si_callback_id(&unmap_cb); }
u32 si_cb_unpixels_buffer(void) { return si_callback_id(&unpixels_cb); }
u32 si_cb_unlock_rows(void) { return si_callback_id(&unlock_rows_cb); }
u32 si_cb_free_block(void) { return si_callback_id(&free_block_cb); }
u32 si_cb_release_kernel(void) { return si_callback_id(&kernel_cb); }
u32 si_cb_release_matrix(void) { return si_callback_id(&matrix_cb); }
