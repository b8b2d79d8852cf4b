// A temporary machine directory for the stand-in's fuzz targets, made on first use and removed at
// exit.
#pragma once
#include "platform/win32/win32.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

inline const char *fuzz_machine(void)
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/pffuzz-XXXXXX";
        dir = mkdtemp(tmpl);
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
