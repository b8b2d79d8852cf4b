// Shared by the fuzz targets that read a file through the library's streams and nothing more:
// the pool, the file-system chains and memory files, started once; the input is registered as a
// memory file with image_fuzz_register.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "fuzz/image_fuzz.h"
#include "pfvra/general/lib_pool.h"

inline void file_fuzz_start(void)
{
    if (rip.pool)
        return;
    msqm_init(&w32_chunk_hooks);
    fs_chains_init();
    mfile_init();
}

// A new folder in memory (/dev/shm) where the system has it, else in /tmp, removed at exit.
inline std::filesystem::path fuzz_temp_folder(const char *prefix)
{
    static std::filesystem::path made;
    std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        __builtin_trap();
    made = tmpl;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return made;
}
