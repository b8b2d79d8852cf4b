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
    static std::vector<BYTE> data(1 << 16);  // values are read into it one after another
    for (DWORD i = 0; i < 1000; i++) {
        DWORD len = sizeof name, type = 0, size = (DWORD)data.size();
        LONG r = RegEnumValueA(key, i, name, &len, nullptr, &type, data.data(), &size);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS)
            continue;
        if (strlen(name) != len)
            abort();
        // The same entry into buffers one byte too small: ERROR_MORE_DATA, nothing written past.
        if (len > 0 || size > 0) {
            DWORD short_len = len, short_size = size ? size - 1 : 0;
            std::vector<char> short_name(short_len ? short_len : 1);
            std::vector<BYTE> short_data(short_size ? short_size : 1);
            LONG s2 = RegEnumValueA(key, i, short_name.data(), &short_len, nullptr, nullptr,
                                    short_data.data(), &short_size);
            if (s2 != ERROR_MORE_DATA)
                abort();
        }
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
        if (r == ERROR_SUCCESS) {
            DWORD short_len = len;   // room for the name but not its zero
            std::vector<char> short_name(short_len ? short_len : 1);
            if (RegEnumKeyExA(key, i, short_name.data(), &short_len, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_MORE_DATA)
                abort();
        }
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
    if (!fuzz_machine_file("registry/HKCU.reg", data, size))
        return 0;
    writes_left = 3;
    walk(HKEY_CURRENT_USER, 0);
    // The stand-in keeps the last hive it read.  An empty one is left in its place, so that what
    // stays from one input to the next is the same whatever the input: a larger hive kept would
    // look to libFuzzer like a leak, and it would run the input again under the leak checker.
    char name[8];
    DWORD len = sizeof name;
    if (fuzz_machine_file("registry/HKCU.reg", nullptr, 0) &&
        RegEnumKeyExA(HKEY_CURRENT_USER, 0, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS)
        abort();
    return 0;
}
