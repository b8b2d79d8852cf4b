// Ini files of any content: every lookup and list terminates, stays in its buffer, and a value
// written reads back as written.
#include "platform/win32/win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

static const char *machine(void)
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/pffuzz-ini-XXXXXX";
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = std::string(machine()) + "/drive_c/WINDOWS/fuzz.ini";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    char sections[512], keys[512], value[64];
    DWORD n = GetPrivateProfileStringA(nullptr, nullptr, nullptr, sections, sizeof sections, "fuzz.ini");
    if (n >= sizeof sections)
        abort();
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
