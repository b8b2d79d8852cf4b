// Process tokens, privileges and restarting Windows, as the installation tools use them.  A
// process starts with every privilege present but disabled; ExitWindowsEx needs the shutdown
// privilege enabled and then records the request in the machine's registry (HKLM
// "Software\Plenfold\Machine", DWORD "RestartRequests" counts them, "LastExitFlags" holds the
// flags) instead of restarting anything.
#pragma once
#include "platform/win32/w32_base.h"

#define ERROR_NO_SUCH_PRIVILEGE 1313u
#define ERROR_PRIVILEGE_NOT_HELD 1314u
#define ERROR_NOT_ALL_ASSIGNED 1300u

#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_QUERY 0x0008u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_SHUTDOWN_NAME "SeShutdownPrivilege"

#define EWX_LOGOFF 0u
#define EWX_SHUTDOWN 1u
#define EWX_REBOOT 2u
#define EWX_FORCE 4u

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};

HANDLE WINAPI GetCurrentProcess(void);
BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, HANDLE *token);
// Known names: "SeShutdownPrivilege" only; others fail with ERROR_NO_SUCH_PRIVILEGE.
BOOL WINAPI LookupPrivilegeValueA(LPCSTR system, LPCSTR name, LUID *luid);
BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES *state, DWORD size,
                                  TOKEN_PRIVILEGES *previous, DWORD *needed);
BOOL WINAPI ExitWindowsEx(UINT flags, DWORD reason);

// For tests: the restart requests recorded so far on this machine, and whether this process holds
// the shutdown privilege enabled (sa_token_reset disables it again).
DWORD sa_restart_requests(void);
int sa_shutdown_enabled(void);
void sa_token_reset(void);
