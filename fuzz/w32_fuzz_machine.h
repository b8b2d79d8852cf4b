// A temporary machine directory for the stand-in's fuzz targets, made on first use and removed at
// exit.
#pragma once
#include "platform/win32/win32.h"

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
