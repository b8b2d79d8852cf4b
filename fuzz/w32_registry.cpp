// Registry files of any content: loading never fails hard, every key and value enumerates within
// its buffers, and each value written back reads back unchanged.
#include "fuzz/w32_fuzz_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Values written back per input: each write reaches the disk, so a few say enough.
static int writes_left;

static int walk(HKEY key, int depth)
{
    if (depth > 64)
        return 0;
    char name[300];
    std::vector<BYTE> data(1 << 16);
    for (DWORD i = 0; i < 1000; i++) {
        DWORD len = sizeof name, type = 0, size = (DWORD)data.size();
        LONG r = RegEnumValueA(key, i, name, &len, nullptr, &type, data.data(), &size);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS)
            continue;
        if (strlen(name) != len)
            abort();
        // Write it back under its own name: the bytes must survive the file's escaping.
        std::vector<BYTE> before(data.begin(), data.begin() + size);
        bool is_string = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
        if (type == REG_DWORD && size != 4)
            continue;
        if (is_string && (size < 2 || before[size - 1] != 0 || (type == REG_MULTI_SZ && before[size - 2] != 0)))
            continue;
        if (writes_left-- <= 0 || RegSetValueExA(key, name, 0, type, before.data(), size) != ERROR_SUCCESS)
            continue;
        DWORD again = (DWORD)data.size();
        if (RegQueryValueExA(key, name, nullptr, nullptr, data.data(), &again) != ERROR_SUCCESS || again != size ||
            (size && memcmp(data.data(), before.data(), size) != 0))
            abort();
    }
    for (DWORD i = 0; i < 1000; i++) {
        DWORD len = sizeof name;
        LONG r = RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        HKEY sub;
        if (r == ERROR_SUCCESS && RegOpenKeyExA(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            walk(sub, depth + 1);
            RegCloseKey(sub);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = std::string(fuzz_machine()) + "/registry/HKCU.reg";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    writes_left = 3;
    walk(HKEY_CURRENT_USER, 0);
    return 0;
}
