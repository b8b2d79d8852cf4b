// The pool allocator.  The library's one pool ("UFMM", general/lib_pool.h) is made from it, and
// every allocation of the library goes through that pool, so that shutdown returns all library
// memory at once.
//
// Ownership: a block belongs to whoever allocated it until pool_free; the pool owns its chunks and
// gives them back to the creator's hooks.  Allocation raises no error; callers raise out of memory
// (902025).
//
// Threads: while the library runs on one thread the pools take no lock.  Code that starts a
// second thread calling into the library (the board worker thread) announces it first with
// pool_threads_begin, and pool_threads_end once the thread has been joined; in between every
// pool call holds the pool's own lock.  The lock is never held while a chunk hook runs: a chunk
// is fetched with it given up (the hook may run callbacks that free into the same pool, on this
// thread or another), and chunks given up go back to the release hook when the call is done.  So
// the lock is taken once per call and nests inside whatever locks the callers hold.
// pool_total may be read from any thread at any time.
//
// Chunks must be 8-aligned and lie below 4 GiB: free blocks link each other by 32-bit address.
// The Win32 chunk hooks take them from the low arena of the VirtualAlloc stand-in.
#pragma once
#include "pfvra/base/pf_types.h"

#include <cstddef>
#include <new>

struct pool;

// Chunk hooks supplied by the creator.  large_chunk (0: none) is the size of the chunks a pool
// asks for once it holds large_from bytes (0: large_chunk bytes), instead of its first chunk's
// size: a platform that backs chunks of that size with large pages makes their memory resident
// many times faster than small pages, and a pool that has grown so far is likely to grow on.  It
// costs at most one such chunk of memory taken before it is used.  Under a limit (pool_set_limit)
// that a large chunk would pass, the pool grows by its first chunk's size instead.
struct pool_hooks {
    void *(*get_chunk)(u32 *size);            // at least *size bytes; writes the size provided
    void (*release_chunk)(void *chunk, u32 size); // may be null: chunks then stay until destroy
    u32 large_chunk;
    u32 large_from;
};

// Other threads than the library's own use the pools from now on / no longer (counted).  Raised
// before such a thread starts, lowered after it has been joined, by the thread that uses the
// library.
void pool_threads_begin(void);
void pool_threads_end(void);

// Pool calls
pool *pool_create(const char *name, const pool_hooks *hooks);
pool *pool_create_malloc(const char *name);   // every block from malloc (sanitizer builds)
void pool_destroy(pool *p);
void *pool_alloc(pool *p, u32 size);
void *pool_calloc(pool *p, u32 count, u32 size);
void *pool_realloc(pool *p, void *block, u32 size);
void *pool_alloc_aligned(pool *p, u32 size, u32 align);
void pool_free(pool *p, void *block);
u32 pool_total(pool *p);

// Diagnostics: a block's whole size (size word included; malloc pools: the usable size), and a
// walk of the free lists that checks their order, levels and coalescing.
struct pool_stats {
    u32 chunks;         // chunks held, the first one included
    u32 free_blocks;
    u64 free_bytes;
    u32 largest_free;
    i32 top_level;
};
u32 pool_block_size(pool *p, const void *block);
int pool_check(pool *p, pool_stats *stats);   // 1 when consistent; stats may be null

// Failure injection for tests: the n-th allocating call from now (alloc, calloc, aligned, a
// realloc that is not a free) fails once; 0 disarms.  pool_fail_armed tells whether it has not
// fired yet, so a test can rerun a job with each allocation failing in turn until it stays armed.
void pool_fail_at(pool *p, i32 n);
int pool_fail_armed(pool *p);

// A ceiling on the bytes the pool holds (pool_total): an allocation that would raise them past
// it fails, and the pool remembers the refusal until the ceiling is set again.  The first
// refusal lifts the ceiling once by POOL_LIMIT_RESERVE, so that the failure can still be unwound
// and reported; a caller that goes on allocating meets the ceiling again there.  0: none.
#define POOL_LIMIT_RESERVE 1048576u
void pool_set_limit(pool *p, u32 limit);
int pool_limit_refused(pool *p);
// The most bytes the pool held since it was made or the peak was last reset.
u32 pool_peak(pool *p);
void pool_reset_peak(pool *p);
