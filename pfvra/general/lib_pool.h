// The library pool ("UFMM", in lib_state) made from the pool allocator: its creation with its
// status line, the job's memory budget, and the short forms every module allocates with.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/sqm/pool.h"

#include <cstddef>
#include <new>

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
