// What the installation tools share: the system version, physical memory, DWORD values and texts.
#include "setup/setup_tools.h"

// Small helpers that keep no state: each asks the system afresh on every call. The version joins
// the low byte with bit 31, so 0x80000004 stays distinct from 4 and fails the tools' tests for 4
// or 5.
DWORD setup_major_version(void)
{
    DWORD v = GetVersion();
    return (v & 0xFFu) | (v & 0x80000000u);
}

int64_t setup_physical_memory(void)
{
    MEMORYSTATUS st;
    st.dwLength = sizeof st;
    GlobalMemoryStatus(&st);
    return st.dwTotalPhys;
}

DWORD setup_read_dword(HKEY key, const char *name, int *ok)
{
    DWORD v = 0, size = sizeof v, type = 0;
    // A value of another type or length counts as unreadable and gives 0.
    int got = RegQueryValueExA(key, name, nullptr, &type, (LPBYTE)&v, &size) == ERROR_SUCCESS && type == REG_DWORD &&
              size == sizeof v;
    if (ok)
        *ok = got;
    return got ? v : 0;
}

LONG setup_write_dword(HKEY key, const char *name, DWORD value)
{
    return RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&value, sizeof value);
}

std::string setup_string(const char *module, UINT id)
{
    HMODULE m = w32_module(module);
    const char *s = m ? w32_string_utf8(m, id, 0) : nullptr;
    return s ? s : "";
}
