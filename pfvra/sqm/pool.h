// The library's pool allocator ("UFMM").  Every allocation of the library goes through it, so
// that shutdown returns all library memory at once.
//
// Ownership: a block belongs to whoever allocated it until pool_free; the pool owns its chunks and
// gives them back to the creator's hooks.  The pool has no lock: callers make sure their calls do
// not overlap.  Allocation raises no error; callers raise out of memory (902025).
#pragma once
#include "pfvra/general/pf_types.h"

struct pool;

// Chunk hooks supplied by the creator.
struct pool_hooks {
    void *(*get_chunk)(u32 *size);            // at least *size bytes; writes the size provided
    void (*release_chunk)(void *chunk, u32 size); // may be null: chunks then stay until destroy
};

// Pool calls
pool *pool_create(const char *name, const pool_hooks *hooks);
void pool_destroy(pool *p);
void *pool_alloc(pool *p, u32 size);
void *pool_calloc(pool *p, u32 count, u32 size);
void *pool_realloc(pool *p, void *block, u32 size);
void *pool_alloc_aligned(pool *p, u32 size, u32 align);
void pool_free(pool *p, void *block);
u32 pool_total(pool *p);

// The library pool (in lib_state): create and destroy, with its status line.
int msqm_init(const pool_hooks *hooks);
void msqm_exit(void);

// Short forms on the library pool.  They raise nothing; *_or_fail raise 902025 on failure.
void *lib_alloc(u32 size);
void *lib_calloc(u32 count, u32 size);
void *lib_realloc(void *block, u32 size);
void lib_free(void *block);
char *lib_strdup(const char *s);
void *lib_alloc_or_fail(u32 size);
void *lib_calloc_or_fail(u32 count, u32 size);
