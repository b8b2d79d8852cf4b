// A temporary machine directory for the stand-in's fuzz targets, made on first use and removed at
// exit.  It lies in memory (/dev/shm) where the system has it: the stand-ins write every input
// to a file and flush their changes to the disk, which would otherwise set the pace.
#pragma once
#include "platform/win32/win32.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

inline const char *fuzz_machine(void)
{
    static std::string dir;
    if (dir.empty()) {
        std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/pffuzz-XXXXXX";
        dir = mkdtemp(tmpl.data());
        w32_machine_create(dir.c_str());
        w32_machine_set(dir.c_str());
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    return dir.c_str();
}

// Writes the input as the file rel below the fuzz machine; false when it cannot be written.
inline bool fuzz_machine_file(const char *rel, const uint8_t *data, size_t size)
{
    std::string path = std::string(fuzz_machine()) + "/" + rel;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
    return true;
}
