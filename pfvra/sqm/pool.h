// The library's pool allocator ("UFMM").  Every allocation of the library goes through it, so
// that shutdown returns all library memory at once.
//
// Ownership: a block belongs to whoever allocated it until pool_free; the pool owns its chunks and
// gives them back to the creator's hooks.  The pool has no lock: callers make sure their calls do
// not overlap (only pool_total may be read from another thread).  Allocation raises no error;
// callers raise out of memory (902025).
//
// Chunks must be 8-aligned and lie below 4 GiB: free blocks link each other by 32-bit address.
// The Win32 chunk hooks take them from the low arena of the VirtualAlloc stand-in.
#pragma once
#include "pfvra/general/pf_types.h"

#include <cstddef>
#include <new>

struct pool;

// Chunk hooks supplied by the creator.
struct pool_hooks {
    void *(*get_chunk)(u32 *size);            // at least *size bytes; writes the size provided
    void (*release_chunk)(void *chunk, u32 size); // may be null: chunks then stay until destroy
};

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

// The library pool (in lib_state): create and destroy, with its status line.  msqm_init answers
// 0 on success (also when the pool exists) and -1 on failure.  With PF_POOL_MALLOC defined the
// library pool passes every block to malloc.
int msqm_init(const pool_hooks *hooks);
void msqm_exit(void);

// The job's memory budget: while a job runs (between msqm_budget_begin and msqm_budget_end, which
// nest) the library pool may grow by at most the budget over what it held when the job began, so
// every memory of the job (script objects, paths, texts, graphic objects, device buffers from the
// pool) counts against one figure.  The budget is the caller's (msqm_set_budget, which outlives a
// restart of the library), else WIN.INI's "Plenfold RIP" SCRIPT_MEMORY_MB (1 to 1536), else
// 128 MB.  An out-of-memory error raised once the budget refused reads ERR_BUDGET.
#define MSQM_DEFAULT_BUDGET_MB 128
#define MSQM_MAX_BUDGET_MB 1536
void msqm_set_budget(u64 bytes);   // 0: back to WIN.INI's setting or the default
u64 msqm_budget(void);
void msqm_budget_begin(void);
void msqm_budget_end(void);
int msqm_over_budget(void);        // the running job's budget refused an allocation

// Short forms on the library pool.  They raise nothing; *_or_fail raise 902025 on failure.
void *lib_alloc(u32 size);
void *lib_calloc(u32 count, u32 size);
void *lib_realloc(void *block, u32 size);
void *lib_alloc_aligned(u32 size, u32 align);
void lib_free(void *block);
char *lib_strdup(const char *s);
void *lib_alloc_or_fail(u32 size);
void *lib_calloc_or_fail(u32 count, u32 size);

// Allocator for C++ containers inside the library, on the library pool.  A container cannot take
// a null result, so allocate throws std::bad_alloc: code that uses one catches it in the same
// function and raises 902025 (no exception leaves a module).
template <class T>
struct pool_allocator {
    using value_type = T;
    pool_allocator() noexcept = default;
    template <class U>
    pool_allocator(const pool_allocator<U> &) noexcept {}
    T *allocate(size_t n)
    {
        if (n > 0xFFFFFFFFu / sizeof(T))
            throw std::bad_alloc();
        void *r = alignof(T) > 8 ? lib_alloc_aligned((u32)(n * sizeof(T)), (u32)alignof(T))
                                 : lib_alloc((u32)(n * sizeof(T)));
        if (!r)
            throw std::bad_alloc();
        return (T *)r;
    }
    void deallocate(T *q, size_t) noexcept { lib_free(q); }
    template <class U>
    bool operator==(const pool_allocator<U> &) const noexcept { return true; }
    template <class U>
    bool operator!=(const pool_allocator<U> &) const noexcept { return false; }
};
