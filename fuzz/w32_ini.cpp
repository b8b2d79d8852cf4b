// Ini files of any content: every lookup and list terminates, stays in its buffer, and a value
// written reads back as written.
#include "fuzz/w32_fuzz_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz_machine_file("drive_c/WINDOWS/fuzz.ini", data, size))
        return 0;
    char sections[512], keys[512], value[64];
    DWORD n = GetPrivateProfileStringA(nullptr, nullptr, nullptr, sections, sizeof sections, "fuzz.ini");
    if (n >= sizeof sections)
        abort();
    // Lists and values cut to small buffers of exactly their size (so the sanitizer sees any byte
    // written past them); the size comes from the input.
    DWORD tight = size ? (DWORD)(data[0] % 24) + 1 : 1;
    for (int kind = 0; kind < 3; kind++) {
        auto *buf = new char[tight];
        const char *sec = kind == 0 ? nullptr : sections;
        const char *key = kind == 2 && *sections ? "" : nullptr;
        DWORD got = kind == 2 && *sections ? GetPrivateProfileSectionA(sections, buf, tight, "fuzz.ini")
                                           : GetPrivateProfileStringA(sec, key, "default", buf, tight, "fuzz.ini");
        if (got >= tight && !(got == 0 && tight == 0))
            abort();
        delete[] buf;
    }
    for (const char *s = sections; *s; s += strlen(s) + 1) {
        DWORD k = GetPrivateProfileStringA(s, nullptr, nullptr, keys, sizeof keys, "fuzz.ini");
        if (k >= sizeof keys)
            abort();
        for (const char *key = keys; *key; key += strlen(key) + 1)
            if (GetPrivateProfileStringA(s, key, "", value, sizeof value, "fuzz.ini") >= sizeof value)
                abort();
        GetPrivateProfileIntA(s, keys, 0, "fuzz.ini");
    }
    // A write into whatever the file holds reads back.
    if (WritePrivateProfileStringA("Fuzz Section", "Key", "value 1", "fuzz.ini")) {
        GetPrivateProfileStringA("fuzz section", "KEY", "", value, sizeof value, "fuzz.ini");
        if (strcmp(value, "value 1") != 0)
            abort();
    }
    return 0;
}
