#include "platform/win32/w32_system.h"

#include "platform/win32/w32_base.h"
#include "platform/win32/w32_machine.h"
#include "platform/win32/w32_profile.h"
#include "platform/win32/w32_registry.h"
#include "platform/win32/w32_resource.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/sysinfo.h>

namespace {

const char *VERSION_KEY = "Software\\Microsoft\\Windows NT\\CurrentVersion";

std::string reg_string(HKEY key, const char *name, const char *def)
{
    char buf[128];
    DWORD size = sizeof buf - 1, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, (BYTE *)buf, &size) != ERROR_SUCCESS || type != REG_SZ)
        return def;
    buf[size] = 0;
    return buf;
}

// Expands inserts in text (see FormatMessageA).
std::string expand(const std::string &text, DWORD flags, va_list *args)
{
    bool use_args = !(flags & FORMAT_MESSAGE_IGNORE_INSERTS) && (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) && args;
    auto *array = (const DWORD_PTR *)args;
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%' || i + 1 >= text.size() || (flags & FORMAT_MESSAGE_IGNORE_INSERTS)) {
            out += text[i];
            continue;
        }
        char c = text[i + 1];
        if (c == '%') {
            out += '%';
            i++;
        } else if (c == 'n') {
            out += "\r\n";
            i++;
        } else if (c >= '1' && c <= '9' && use_args) {
            int n = c - '0';
            i++;
            if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9')
                n = n * 10 + (text[++i] - '0');
            const char *s = (const char *)array[n - 1];
            out += s ? s : "(null)";
        } else {
            out += '%';
        }
    }
    return out;
}

struct block {
    SIZE_T size;
    int locks;
};
std::mutex blocks_lock;
std::map<void *, block> &blocks = *new std::map<void *, block>;

constexpr SIZE_T MAX_BLOCK = (SIZE_T)1 << 31;   // a 32-bit process could never hold more

// The record of a live block (blocks_lock held); null with ERROR_INVALID_HANDLE for anything else.
block *find_block(HGLOBAL mem)
{
    auto it = blocks.find(mem);
    if (it == blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

UINT give_dir(const char *dir, LPSTR out, UINT size)
{
    UINT n = (UINT)strlen(dir);
    if (!out || size < n + 1)
        return n + 1;
    memcpy(out, dir, n + 1);
    return n;
}

} // namespace

DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD lang, LPSTR buffer, DWORD size, va_list *args)
{
    std::string text;
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (!source) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        text = (const char *)source;
    } else if (flags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) {
        HMODULE m = (flags & FORMAT_MESSAGE_FROM_HMODULE) && source ? (HMODULE)source : w32_module("kernel32");
        const char *t = m ? w32_string_utf8(m, id, (LANGID)lang) : nullptr;
        if (!t) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
        if (lang && lang != W32_LANG_EN && t == w32_string_utf8(m, id, W32_LANG_EN)) {
            SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
            return 0;
        }
        text = std::string(t) + "\r\n";
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string out = expand(text, flags, args);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        if (!buffer) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        auto p = (LPSTR)LocalAlloc(LMEM_FIXED, out.size() + 1 > size ? out.size() + 1 : size);
        if (!p)
            return 0;
        memcpy(p, out.c_str(), out.size() + 1);
        *(LPSTR *)(void *)buffer = p;
        return (DWORD)out.size();
    }
    if (!buffer || out.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, out.c_str(), out.size() + 1);
    return (DWORD)out.size();
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info)
{
    if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) && info->dwOSVersionInfoSize != 156)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::string version = "5.0", build = "2195", csd = "";
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VERSION_KEY, 0, KEY_READ, &k) == ERROR_SUCCESS) {
        version = reg_string(k, "CurrentVersion", "5.0");
        build = reg_string(k, "CurrentBuildNumber", version[0] == '4' ? "1381" : "2195");
        csd = reg_string(k, "CSDVersion", "");
        RegCloseKey(k);
    }
    DWORD size = info->dwOSVersionInfoSize;
    memset((char *)info + sizeof(DWORD), 0, size - sizeof(DWORD));
    info->dwMajorVersion = (DWORD)atoi(version.c_str());
    const char *dot = strchr(version.c_str(), '.');
    info->dwMinorVersion = dot ? (DWORD)atoi(dot + 1) : 0;
    info->dwBuildNumber = (DWORD)atoi(build.c_str());
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%s", csd.c_str());
    return TRUE;
}

DWORD WINAPI GetVersion(void)
{
    OSVERSIONINFOA v = {};
    v.dwOSVersionInfoSize = sizeof v;
    GetVersionExA(&v);
    return (v.dwMajorVersion & 0xff) | (v.dwMinorVersion & 0xff) << 8 | (v.dwBuildNumber & 0x7fff) << 16;
}

int w32_set_os_version(int major)
{
    HKEY k;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, VERSION_KEY, &k) != ERROR_SUCCESS)
        return 0;
    bool nt4 = major == 4;
    const char *v = nt4 ? "4.0" : "5.0", *b = nt4 ? "1381" : "2195", *csd = nt4 ? "Service Pack 6" : "";
    bool ok = RegSetValueExA(k, "CurrentVersion", 0, REG_SZ, (const BYTE *)v, 4) == ERROR_SUCCESS &&
              RegSetValueExA(k, "CurrentBuildNumber", 0, REG_SZ, (const BYTE *)b, 5) == ERROR_SUCCESS &&
              RegSetValueExA(k, "CSDVersion", 0, REG_SZ, (const BYTE *)csd, (DWORD)strlen(csd) + 1) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

UINT WINAPI GetSystemDirectoryA(LPSTR out, UINT size) { return give_dir(W32_SYSTEM_DIR, out, size); }
UINT WINAPI GetWindowsDirectoryA(LPSTR out, UINT size) { return give_dir(W32_WINDOWS_DIR, out, size); }

void WINAPI GlobalMemoryStatus(LPMEMORYSTATUS st)
{
    struct sysinfo si;
    sysinfo(&si);
    uint64_t total = (uint64_t)si.totalram * si.mem_unit, avail = (uint64_t)si.freeram * si.mem_unit;
    std::string board = std::string(w32_machine_dir()) + "/board.ini";
    UINT mb = GetPrivateProfileIntA("machine", "memory_mb", 0, board.c_str());
    if (mb) {
        // The machine's own size: a quarter of it in use, as a freshly started system shows.
        total = (uint64_t)mb << 20;
        avail = total / 4 * 3;
    }
    auto clamp = [](uint64_t v) { return (DWORD)(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v); };
    st->dwLength = sizeof *st;
    st->dwMemoryLoad = total ? (DWORD)(100 - avail * 100 / total) : 0;
    st->dwTotalPhys = clamp(total);
    st->dwAvailPhys = clamp(avail);
    st->dwTotalPageFile = clamp(total * 2);
    st->dwAvailPageFile = clamp(avail * 2);
    st->dwTotalVirtual = 0x7FFE0000u;
    st->dwAvailVirtual = 0x7FFE0000u - 0x02000000u;
}

HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes)
{
    if (bytes > MAX_BLOCK) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void *p = (flags & GMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(blocks_lock);
    blocks[p] = {bytes, 0};
    return p;
}

HGLOBAL WINAPI GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags)
{
    std::lock_guard<std::mutex> g(blocks_lock);
    block *found = find_block(mem);
    if (!found)
        return nullptr;
    if (bytes > MAX_BLOCK) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    block b = *found;
    void *p = realloc(mem, bytes ? bytes : 1);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if ((flags & GMEM_ZEROINIT) && bytes > b.size)
        memset((char *)p + b.size, 0, bytes - b.size);
    blocks.erase(mem);
    blocks[p] = {bytes, b.locks};
    return p;
}

LPVOID WINAPI GlobalLock(HGLOBAL mem)
{
    std::lock_guard<std::mutex> g(blocks_lock);
    block *b = find_block(mem);
    if (!b)
        return nullptr;
    b->locks++;
    return mem;
}

BOOL WINAPI GlobalUnlock(HGLOBAL mem)
{
    std::lock_guard<std::mutex> g(blocks_lock);
    block *b = find_block(mem);
    if (!b)
        return FALSE;
    if (b->locks > 0)
        b->locks--;
    if (b->locks > 0)
        return TRUE;
    SetLastError(ERROR_SUCCESS);
    return FALSE;
}

SIZE_T WINAPI GlobalSize(HGLOBAL mem)
{
    std::lock_guard<std::mutex> g(blocks_lock);
    block *b = find_block(mem);
    return b ? b->size : 0;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL mem)
{
    if (!mem)
        return nullptr;
    {
        std::lock_guard<std::mutex> g(blocks_lock);
        if (!find_block(mem))
            return mem;
        blocks.erase(mem);
    }
    free(mem);
    return nullptr;
}

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) { return GlobalAlloc(flags & LMEM_ZEROINIT, bytes); }
HLOCAL WINAPI LocalFree(HLOCAL mem) { return GlobalFree(mem); }
