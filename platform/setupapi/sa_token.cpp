// Process tokens with the one privilege the tools ask for, and recorded restart requests.
#include "platform/setupapi/sa_token.h"

#include <atomic>
#include <cstring>

#include "platform/win32/w32_registry.h"

namespace {

const DWORD SHUTDOWN_LUID = 19;          // the number Windows gives the shutdown privilege
std::atomic<int> shutdown_enabled{0};
int token_object;                        // tokens carry no state of their own: the process has one

BOOL close_token(void *) { return TRUE; }
const w32_handle_ops token_ops = {"token", close_token};

#define MACHINE_KEY "Software\\Plenfold\\Machine"

DWORD read_dword(HKEY key, const char *name)
{
    DWORD v = 0, size = sizeof v, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, (LPBYTE)&v, &size) != ERROR_SUCCESS || type != REG_DWORD)
        return 0;
    return v;
}

}  // namespace

HANDLE WINAPI GetCurrentProcess(void) { return (HANDLE)(LONG_PTR)-1; }

BOOL WINAPI OpenProcessToken(HANDLE process, DWORD, HANDLE *token)
{
    if (process != GetCurrentProcess() || !token)
        return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    *token = w32_handle_new(W32_KIND_OTHER, &token_object, &token_ops);
    return *token ? TRUE : FALSE;
}

BOOL WINAPI LookupPrivilegeValueA(LPCSTR, LPCSTR name, LUID *luid)
{
    if (!name || !luid)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    if (strcasecmp(name, SE_SHUTDOWN_NAME) != 0)
        return SetLastError(ERROR_NO_SUCH_PRIVILEGE), FALSE;
    luid->LowPart = SHUTDOWN_LUID;
    luid->HighPart = 0;
    return TRUE;
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES *state, DWORD,
                                  TOKEN_PRIVILEGES *, DWORD *)
{
    if (w32_handle_get(token, W32_KIND_OTHER) != &token_object)
        return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (disable_all) {
        shutdown_enabled = 0;
        return SetLastError(ERROR_SUCCESS), TRUE;
    }
    if (!state)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    DWORD result = ERROR_SUCCESS;
    for (DWORD i = 0; i < state->PrivilegeCount && i < 1; i++) {
        if (state->Privileges[i].Luid.LowPart != SHUTDOWN_LUID || state->Privileges[i].Luid.HighPart != 0) {
            result = ERROR_NOT_ALL_ASSIGNED;
            continue;
        }
        shutdown_enabled = (state->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) ? 1 : 0;
    }
    // Succeeds even when a privilege was not assigned; the last error tells.
    return SetLastError(result), TRUE;
}

BOOL WINAPI ExitWindowsEx(UINT flags, DWORD)
{
    if ((flags & 3) != EWX_LOGOFF && !shutdown_enabled)
        return SetLastError(ERROR_PRIVILEGE_NOT_HELD), FALSE;
    HKEY key;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, MACHINE_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return SetLastError((DWORD)rc), FALSE;
    DWORD count = read_dword(key, "RestartRequests") + 1, f = flags;
    rc = RegSetValueExA(key, "RestartRequests", 0, REG_DWORD, (const BYTE *)&count, sizeof count);
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExA(key, "LastExitFlags", 0, REG_DWORD, (const BYTE *)&f, sizeof f);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return SetLastError((DWORD)rc), FALSE;
    return TRUE;
}

DWORD sa_restart_requests(void)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MACHINE_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD n = read_dword(key, "RestartRequests");
    RegCloseKey(key);
    return n;
}

int sa_shutdown_enabled(void) { return shutdown_enabled; }
void sa_token_reset(void) { shutdown_enabled = 0; }
