// Private layout of the pool, shared by the allocator and its consistency check.
//
// Memory: chunks from the creator's hooks, each below 4 GiB.  The first chunk starts with the
// pool record; every further chunk with a chunk record.  Behind a record, the rest of the chunk
// is carved into blocks.
//
// Block: a u32 size word (the whole block, word included), then the caller's bytes.  Sizes are
// multiples of 8 and at least 40; blocks start 4 past a multiple of 8, so caller pointers are
// 8-aligned.  A free block of level L (0..16) keeps after its size word L+1 pairs of u32 links
// (next by address, next by (size, address)) at levels 0..L, so it needs 12 + 8L bytes.  Its
// level is not stored: it is the highest level at which its predecessor links to it.
//
// Invariants between calls: both skip lists hold exactly the free blocks, each at levels
// 0..level; the address list is ascending, the size list ascends by (size, address); no two free
// blocks touch (freeing coalesces); `top_level` is the highest level the head links at.
#pragma once
#include "pfvra/sqm/pool.h"

#include <atomic>

#include <sched.h>
#include <immintrin.h>

// The pools' lock.  It is held for a few dozen instructions at a time, never across a hook, and
// taken by at most the library's thread and the board's workers; a pool call is a few dozen
// instructions too, so a mutex's call and the atomic exchange its unlock makes to look for
// waiters cost about as much as the call.  Taking this lock is one exchange and giving it up a
// plain store; a thread that finds it held spins briefly, then yields to the holder.
struct pool_lock {
    std::atomic<u32> word{0};

    void lock()
    {
        if (!word.exchange(1, std::memory_order_acquire))
            return;
        for (u32 spins = 0;; spins++) {
            if (!word.load(std::memory_order_relaxed) && !word.exchange(1, std::memory_order_acquire))
                return;
            if (spins < 64)
                _mm_pause();
            else
                sched_yield();
        }
    }
    void unlock() { word.store(0, std::memory_order_release); }
};

#define POOL_LEVELS 17
#define POOL_MIN_BLOCK 40u
#define POOL_FIRST_CHUNK 131072u
#define POOL_CHUNK_RECORD 20u       // next, prev, size, left and right in the chunk tree
#define POOL_SPARE_CHUNKS 32u         // wholly free chunks kept back at most...
#define POOL_SPARE_BYTES 4194304u     // ...and their bytes together
#define POOL_MAX_BLOCK 0xFFF00000u  // keeps chunk requests and their rounding inside 32 bits

// The front: freed blocks of up to POOL_FRONT_MAX bytes wait in one list per size (a multiple of
// 8) before they go back into the skip lists, so the common sizes are reused without a search.
// A waiting block keeps its size word with bit 0 set (it counts as in use for the skip lists)
// and the next waiting block of its size in the word after.  When the bytes freed into it since
// it was last coalesced (less those taken from it again) pass its limit, the front is coalesced (and chunks that become whole
// are returned); in a large pool the coalesced blocks of its sizes then wait in it again
// (pool_front_settle).  It gives everything back to the skip lists when a new chunk cannot be
// had and before a consistency check.  Blocks above
// 1 KB are rounded up to eighth steps (front_round) so that freed blocks meet the next requests
// of nearly their size; without it mixed sizes up to 8 KB run slower than the C library's.
#define POOL_FRONT_MAX 16384u
#define POOL_FRONT_CLASSES (POOL_FRONT_MAX / 8 + 1)
#define POOL_FRONT_WORDS ((POOL_FRONT_CLASSES + 63) / 64)
#define POOL_FRONT_LIMIT 1048576u   // bytes waiting at most (or a quarter of the pool if more)

struct pool {
    char name[16];
    void *(*get_chunk)(u32 *size);
    void (*release_chunk)(void *chunk, u32 size);
    u32 total;                      // read by other threads through std::atomic_ref
    u32 chunk_size;                 // the first chunk's size, and that of the next ones...
    u32 large_chunk;                // ...until the pool holds large_from bytes (pool_hooks), 0: never
    u32 large_from;
    u32 chunks;                     // first chunk record after the first chunk, 0 when none
    u32 chunks_last;
    u32 chunk_root;                 // the same chunks in a tree by address (pool.cpp), 0 when none
    u32 spare_count;                // wholly free chunks kept back (the list may be stale)
    u32 spare[POOL_SPARE_CHUNKS];
    i32 top_level;
    u32 rng;                        // state of the level generator
    i32 malloc_mode;
    i32 fail_at;                    // > 0: the allocation call that many from now fails
    u32 head[1 + 2 * POOL_LEVELS];  // block-shaped head: size word 0, then the level links
    i32 carve_dry;                  // no free block in the lists holds a carving piece (pool.cpp)
    u32 front_bytes;                // bytes of the blocks waiting in the front
    u32 front_fresh;                // bytes freed into it since it was coalesced, less those taken
    u64 front_summary;              // bit w: front_map[w] is not 0
    u64 front_map[POOL_FRONT_WORDS];    // bit c: front_head[c] is not 0
    u32 front_head[POOL_FRONT_CLASSES]; // first waiting block of size 8c, 0 when none
    u32 limit;                      // most bytes to hold, 0 when none (pool_set_limit)
    i32 limit_refused;              // the limit refused an allocation since it was set
    u32 peak;                       // most bytes held since the last reset
    // Taken around each call while other threads share the pools (pool_threads_begin); never
    // held while a hook runs.  held: the call running now took it.
    pool_lock lock;
    i32 held;
    u32 releasing;                  // chunks given up by the call running now, to go back after it
};

// One public call on a pool: takes the pool's lock while other threads share the pools, and once
// the call is done (the lock given up) hands the chunks it gave up to the release hook.  Calls
// inside the pool module use the unguarded forms, so no thread takes the lock twice.
class pool_call {
public:
    explicit pool_call(pool *p);
    ~pool_call();
    pool_call(const pool_call &) = delete;
    pool_call &operator=(const pool_call &) = delete;

private:
    pool *p_;
    bool locked_;
};

// Chunk record fields, by u32 index.  A chunk starts on a multiple of 8, so its first block
// (chunk_first) starts right after the record, and its size as carved (chunk_first_size) follows
// from the chunk's size.
enum { CH_NEXT, CH_PREV, CH_SIZE, CH_LEFT, CH_RIGHT };

inline u32 *pool_word(u32 a) { return (u32 *)(uintptr_t)a; }
inline u32 &blk_size(u32 b) { return pool_word(b)[0]; }
inline u32 &addr_next(u32 b, int l) { return pool_word(b)[1 + 2 * l]; }
inline u32 &size_next(u32 b, int l) { return pool_word(b)[2 + 2 * l]; }
inline u32 pool_head(pool *p) { return (u32)(uintptr_t)p->head; }
inline u32 chunk_first(u32 c) { return c + POOL_CHUNK_RECORD; }
inline u32 chunk_first_size(u32 c) { return (pool_word(c)[CH_SIZE] - POOL_CHUNK_RECORD) & ~7u; }

// The chunk that starts at c, found in the chunk tree: c itself, or 0 when no chunk starts there.
u32 pool_chunk_at(const pool *p, u32 c);
// Chunks in the chunk tree (for the consistency check).
u32 pool_chunk_tree_count(const pool *p);

// Whether the pool may take `bytes` more from the platform under its limit; a refusal is
// remembered (and lifts the limit once by the reserve, pool.h).  Keeps the peak of the total.
bool pool_room_for(pool *p, u64 bytes);
void pool_note_peak(pool *p);

// Gives every block waiting in the front back to the skip lists.  In a pool of POOL_RELAY_MIN
// bytes or more, a front holding a fair share of it (an eighth of its bytes or more) goes back in
// one pass over the pool's memory that lays both lists anew; otherwise block by block (a small
// pool's lists stay in the caches, where searching them costs less than the pass).
#define POOL_RELAY_MIN 4194304u
void pool_front_flush(pool *p);
// Coalesces the front as pool_front_flush does, except that a pass over the pool leaves the
// coalesced free blocks of the front's sizes waiting in the front instead of the skip lists: a
// heap freed in scattered order is left with many small free blocks between the live ones, and
// a list search for each of them (a cache miss at nearly every step) would cost more than the
// front's lookup.  The lists then hold only the larger blocks.
void pool_front_settle(pool *p);
// Gives back the wholly free chunks kept for reuse.
void pool_release_spares(pool *p);

// Malloc pools (pool_malloc.cpp): every block is the C library's, so sanitizers see each one.
void *pool_malloc_alloc(pool *p, u32 size);
void *pool_malloc_realloc(pool *p, void *block, u32 size);
void *pool_malloc_aligned(pool *p, u32 size, u32 align);
void pool_malloc_free(pool *p, void *block);
u32 pool_malloc_size(const void *block);
