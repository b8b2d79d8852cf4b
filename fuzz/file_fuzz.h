// Shared by the fuzz targets that read a file through the library's streams and nothing more:
// the pool, the file-system chains and memory files, started once; the input is registered as a
// memory file with image_fuzz_register.
#pragma once
#include "fuzz/image_fuzz.h"

inline void file_fuzz_start(void)
{
    if (rip.pool)
        return;
    msqm_init(&w32_chunk_hooks);
    fs_chains_init();
    mfile_init();
}
