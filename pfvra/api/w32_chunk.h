// The pool's chunk hooks on Win32 (start-up module): committed read-write virtual memory in whole
// allocation-granularity units, from the low arena.
#pragma once
#include "pfvra/sqm/pool.h"

void *w32_alloc_chunk(u32 *size);
void w32_free_chunk(void *chunk, u32 size);
extern const pool_hooks w32_chunk_hooks;
// The same for the library's own pool, which grows by large chunks from its first growth on.
extern const pool_hooks w32_library_hooks;
