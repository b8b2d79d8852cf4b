// Operand chunks: small command operands (coverage masks and rows, short pixel rows) copied from
// host memory the card cannot reach into chunks of the card's host pool, so that the host data
// can go at once.  The chunks form a ring; a chunk is handed out again once the card has passed
// the last command that reads it.
//
// Invariants: a chunk is busy from the moment an operand is taken from it until the next command
// is committed (edil_operands_stamp), which records the queue position after that command as the
// chunk's last use.  Chunks are freed only when not busy and passed by the card, or after every
// queued command was abandoned.  The cursor only moves on along the ring (to the next chunk or to
// one put in after it), so the busy chunks run in ring order from the first made busy since the
// last stamp to the cursor: the stamp walks those, not the whole ring.
#include <algorithm>

#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/si/si_mem.h"

namespace {

struct operand_chunk {
    operand_chunk *next;   // ring link
    u8 *start, *end;
    u32 last_use;          // queue position after the last command that reads the chunk
    bool busy;
};

struct {
    operand_chunk *current;
    operand_chunk *first_busy;   // the first chunk made busy since the last stamp (any_busy)
    u8 *fill;
    bool any_busy;
    bool registered;
} ops;

enum { CHUNK_BYTES = 16380, PRESSURE_BYTES = 50000 };

bool passed(const operand_chunk *c)
{
    return (i32)(si_queue_done_position(edil_queue()) - c->last_use) >= 0;
}

void free_chunk(operand_chunk *c)
{
    if (pool *h = ehm_pool()) pool_free(h, c->start);
    lib_free(c);
}

// Unlinks and frees every chunk that no command can still read (all of them when `all`).
void release(bool all)
{
    operand_chunk *stop = ops.current;
    if (!stop) return;
    // Walk the ring once from the chunk after the cursor; the cursor's chunk goes last.
    operand_chunk *prev = stop, *k = stop->next;
    for (;;) {
        operand_chunk *next = k->next;
        bool last = k == stop;
        if (all || (!k->busy && passed(k))) {
            if (k == prev) {   // the only chunk
                free_chunk(k);
                ops.current = nullptr;
                ops.fill = nullptr;
                return;
            }
            prev->next = next;
            if (k == ops.current) {
                ops.current = prev;
                ops.fill = prev->end;   // full: the next request looks further
            }
            free_chunk(k);
        } else {
            prev = k;
        }
        if (last) break;
        k = next;
    }
}

void mark_busy(operand_chunk *c)
{
    if (!ops.any_busy) ops.first_busy = c;
    c->busy = ops.any_busy = true;
}

void host_pressure(void *, int bytes)
{
    if (bytes > PRESSURE_BYTES) si_wait_all();
    release(false);
}

}  // namespace

u8 *edil_operand_alloc(u32 n)
{
    n = (n + 3) & ~3u;   // pixel rows stay on 4-byte boundaries
    operand_chunk *c = ops.current;
    if (c && ops.fill && (u32)(c->end - ops.fill) >= n) {
        u8 *p = ops.fill;
        ops.fill += n;
        mark_busy(c);
        return p;
    }
    if (c) {
        operand_chunk *next = c->next;
        if ((u32)(next->end - next->start) >= n && !next->busy && passed(next)) {
            ops.current = next;
            ops.fill = next->start + n;
            mark_busy(next);
            return next->start;
        }
    }
    pool *h = ehm_pool();
    u32 size = std::max<u32>(n, CHUNK_BYTES);
    u8 *data = h ? (u8 *)pool_alloc_aligned(h, size, 16) : nullptr;
    if (!data) return (u8 *)(err_no_memory(), nullptr);
    operand_chunk *k = (operand_chunk *)lib_calloc_or_fail(1, sizeof(operand_chunk));
    if (!k) {
        pool_free(h, data);
        return nullptr;
    }
    k->start = data;
    k->end = data + size;
    k->last_use = si_queue_position(edil_queue());
    if (ops.current) {
        k->next = ops.current->next;
        ops.current->next = k;
    } else {
        k->next = k;
    }
    ops.current = k;
    ops.fill = data + n;
    mark_busy(k);
    return data;
}

void edil_operands_stamp(void)
{
    if (!ops.any_busy || !ops.current) return;
    u32 position = si_queue_position(edil_queue());
    for (operand_chunk *c = ops.first_busy;; c = c->next) {
        if (c->busy) {
            c->last_use = position;
            c->busy = false;
        }
        if (c == ops.current) break;
    }
    ops.any_busy = false;
}

int edil_operands_start(void)
{
    if (ops.registered) return 1;
    if (!ehm_register_callback(host_pressure, nullptr)) return 0;
    ops.registered = true;
    return 1;
}

int edil_operands_end(int abandoned)
{
    int ok = 1;
    if (!abandoned) {
        // Wait for the card to pass each chunk's last command, then free what it passed.
        while (ops.current) {
            edil_operands_stamp();
            if (!si_queue_wait(edil_queue(), ops.current->next->last_use)) {
                ok = 0;
                si_wait_all();
                break;
            }
            release(false);
        }
    }
    release(true);
    ops.any_busy = false;
    if (ops.registered) ehm_unregister_callback(host_pressure, nullptr);
    ops.registered = false;
    return ok;
}

i32 edil_operand_chunks(void)
{
    i32 n = 0;
    if (operand_chunk *c = ops.current) do {
            n++;
            c = c->next;
        } while (c != ops.current);
    return n;
}
