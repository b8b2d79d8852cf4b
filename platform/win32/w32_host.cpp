/*
 * Answers a program's questions about the machine and its files: the computer name, whether the
 * user is an administrator, and the version of a file. The first two come from the registry, with
 * a fallback when nothing usable is stored; a version comes from a one-line text file beside the
 * host file, its name plus ".version". The setters write the same places the queries read, and
 * nothing is cached here, so each query looks again. For versions a caller asks for the size, has
 * its own buffer filled, then gets a pointer into that buffer.
 */
#include "platform/win32/w32_host.h"

#include "platform/win32/w32_base.h"
#include "platform/win32/w32_machine.h"
#include "platform/win32/w32_registry.h"

#include <cctype>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <strings.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *COMPUTER_KEY = "System\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
const char *MACHINE_KEY = "Software\\Plenfold\\Machine";

// The record GetFileVersionInfoA gives: Windows' layout of a version resource's root (length,
// value length, type, the key "VS_VERSION_INFO" in UTF-16, padding to 4 bytes) and the fixed
// information as its value.  Nothing follows it: callers here read only the fixed part.
struct version_record {
    WORD wLength;
    WORD wValueLength;
    WORD wType;
    WCHAR szKey[16];
    WORD padding;
    VS_FIXEDFILEINFO value;
};
// Three WORDs (6 bytes), the 32-byte key and 2 bytes of padding put the value at 40.
static_assert(offsetof(version_record, value) == 40);

// An empty result means a null name or a path that could not be converted; read_version reports it
// as file not found.
std::string host_of(LPCSTR file)
{
    char buf[4096];
    if (!file || !w32_path_to_host(file, buf, sizeof buf))
        return std::string();
    return buf;
}

// The version beside a host file: 1 and the four parts; 0 with the last error set.
int read_version(const std::string &host, WORD parts[4])
{
    struct stat st;
    // The file itself must exist too: a leftover ".version" without its file gives no version.
    if (host.empty() || stat(host.c_str(), &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    FILE *f = fopen((host + ".version").c_str(), "re");
    unsigned v[4];
    char line[64] = "";
    // All four numbers are required, so "1.2.3" fails, and a part such as 70000 is refused because
    // the cast to WORD would cut it to 4464.
    bool ok = f && fgets(line, sizeof line, f) && sscanf(line, "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]) == 4 &&
              v[0] <= 0xFFFF && v[1] <= 0xFFFF && v[2] <= 0xFFFF && v[3] <= 0xFFFF;
    if (f)
        fclose(f);
    if (!ok) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    for (int i = 0; i < 4; i++)
        parts[i] = (WORD)v[i];
    return 1;
}

} // namespace

BOOL WINAPI GetComputerNameA(LPSTR out, LPDWORD size)
{
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name;
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, COMPUTER_KEY, 0, KEY_READ, &k) == ERROR_SUCCESS) {
        char buf[64];
        // One byte is held back so that the terminator written at buf[n] stays inside the buffer.
        DWORD n = sizeof buf - 1, type = 0;
        if (RegQueryValueExA(k, "ComputerName", nullptr, &type, (BYTE *)buf, &n) == ERROR_SUCCESS && type == REG_SZ) {
            buf[n] = 0;
            name = buf;
        }
        RegCloseKey(k);
    }
    // Without a registry name the host's name is used up to its first dot, in capitals:
    // "build7.lan" becomes "BUILD7". A registry name keeps its case.
    if (name.empty()) {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        name = host;
        name = name.substr(0, name.find('.'));
        if (name.empty())
            name = "PLENFOLD";
        for (char &c : name)
            c = (char)toupper((unsigned char)c);
    }
    if (name.size() > MAX_COMPUTERNAME_LENGTH)
        name.resize(MAX_COMPUTERNAME_LENGTH);
    // The size counts the terminator on failure but not on success: "PLENFOLD" asks for 9 and
    // returns 8.
    if (!out || *size < name.size() + 1) {
        *size = (DWORD)name.size() + 1;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    memcpy(out, name.c_str(), name.size() + 1);
    *size = (DWORD)name.size();
    return TRUE;
}

BOOL WINAPI IsUserAnAdmin(void)
{
    HKEY k;
    DWORD v = 1, n = sizeof v, type = 0;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, MACHINE_KEY, 0, KEY_READ, &k) == ERROR_SUCCESS) {
        // A failed query or one of another type may have changed v, so the default of 1 is set
        // again.
        if (RegQueryValueExA(k, "Administrator", nullptr, &type, (BYTE *)&v, &n) != ERROR_SUCCESS || type != REG_DWORD)
            v = 1;
        RegCloseKey(k);
    }
    return v != 0;
}

int w32_set_user_admin(int admin)
{
    HKEY k;
    if (RegCreateKeyA(HKEY_CURRENT_USER, MACHINE_KEY, &k) != ERROR_SUCCESS)
        return 0;
    DWORD v = admin ? 1 : 0;
    bool ok = RegSetValueExA(k, "Administrator", 0, REG_DWORD, (const BYTE *)&v, sizeof v) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle)
{
    if (handle)
        *handle = 0;
    WORD parts[4];
    return read_version(host_of(file), parts) ? (DWORD)sizeof(version_record) : 0;
}

BOOL WINAPI GetFileVersionInfoA(LPCSTR file, DWORD handle, DWORD size, LPVOID data)
{
    WORD parts[4];
    // A null file name fails here, which is why the name can be used unchecked below.
    if (!read_version(host_of(file), parts))
        return FALSE;
    if (!data || size < sizeof(version_record)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    version_record r = {};
    r.wLength = (WORD)sizeof r;
    r.wValueLength = (WORD)sizeof r.value;
    const char *key = "VS_VERSION_INFO";
    for (int i = 0; key[i]; i++)
        r.szKey[i] = (WCHAR)key[i];
    r.value.dwSignature = VS_FFI_SIGNATURE;
    r.value.dwStrucVersion = 0x00010000u;
    r.value.dwFileVersionMS = r.value.dwProductVersionMS = (DWORD)parts[0] << 16 | parts[1];
    r.value.dwFileVersionLS = r.value.dwProductVersionLS = (DWORD)parts[2] << 16 | parts[3];
    r.value.dwFileFlagsMask = 0x3F;
    r.value.dwFileOS = VOS_NT_WINDOWS32;
    std::string f = file;
    bool dll = f.size() > 4 && strcasecmp(f.c_str() + f.size() - 4, ".dll") == 0;
    r.value.dwFileType = dll ? VFT_DLL : VFT_APP;
    memcpy(data, &r, sizeof r);
    return TRUE;
}

BOOL WINAPI VerQueryValueA(LPCVOID block, LPCSTR sub, LPVOID *out, UINT *len)
{
    if (!block || !sub || !out || !len) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto *r = (const version_record *)block;
    // Answers just the root block. The pointer handed out lies inside the caller's block and lasts
    // as long as that does.
    if (strcmp(sub, "\\") != 0 || r->wLength < sizeof *r || r->wValueLength != sizeof r->value ||
        r->value.dwSignature != VS_FFI_SIGNATURE) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    *out = (LPVOID)&r->value;
    *len = (UINT)sizeof r->value;
    return TRUE;
}

int w32_set_file_version(const char *file, WORD a, WORD b, WORD c, WORD d)
{
    std::string host = host_of(file);
    if (host.empty())
        return 0;
    FILE *f = fopen((host + ".version").c_str(), "we");
    if (!f)
        return 0;
    fprintf(f, "%u.%u.%u.%u\n", a, b, c, d);
    // Buffered text may reach the disk only at fclose, so its result decides success.
    return fclose(f) == 0;
}
