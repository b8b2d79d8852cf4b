// The service control manager of the stand-in.  Services live in the registry as on Windows:
// HKLM "System\CurrentControlSet\Services\<name>" with "Type", "Start", "ErrorControl",
// "ImagePath" and "DisplayName"; whether a service runs is the DWORD "CurrentState" there
// (SERVICE_RUNNING or SERVICE_STOPPED), so deleting the service leaves nothing behind.  Changing
// anything needs an administrator (IsUserAnAdmin): others get ERROR_ACCESS_DENIED when they open
// the manager with more than connect and enumerate rights.
#pragma once
#include "platform/win32/win32.h"

typedef struct sa_sc_handle_tag *SC_HANDLE;

#define ERROR_SERVICE_ALREADY_RUNNING 1056u
#define ERROR_INVALID_SERVICE_CONTROL 1052u
#define ERROR_SERVICE_DOES_NOT_EXIST 1060u
#define ERROR_SERVICE_NOT_ACTIVE 1062u
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072u
#define ERROR_SERVICE_EXISTS 1073u
#define ERROR_INVALID_SERVICE_NAME 1213u

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_ALL_ACCESS 0x000F003Fu
#define SERVICE_ALL_ACCESS 0x000F01FFu
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define DELETE_ACCESS 0x00010000u

#define SERVICE_KERNEL_DRIVER 0x1u
#define SERVICE_WIN32_OWN_PROCESS 0x10u
#define SERVICE_BOOT_START 0u
#define SERVICE_SYSTEM_START 1u
#define SERVICE_AUTO_START 2u
#define SERVICE_DEMAND_START 3u
#define SERVICE_ERROR_NORMAL 1u

#define SERVICE_STOPPED 1u
#define SERVICE_RUNNING 4u
#define SERVICE_CONTROL_STOP 1u
#define SERVICE_CONTROL_INTERROGATE 4u

#define SA_SERVICES_KEY "System\\CurrentControlSet\\Services"

struct SERVICE_STATUS {
    DWORD dwServiceType, dwCurrentState, dwControlsAccepted, dwWin32ExitCode, dwServiceSpecificExitCode,
        dwCheckPoint, dwWaitHint;
};

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
// Creates the service's key; ERROR_SERVICE_EXISTS when it is there, ERROR_INVALID_SERVICE_NAME for
// an empty name or one with a backslash.
SC_HANDLE WINAPI CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display, DWORD access, DWORD type, DWORD start,
                                DWORD error_control, LPCSTR binary, LPCSTR group, LPDWORD tag, LPCSTR dependencies,
                                LPCSTR user, LPCSTR password);
SC_HANDLE WINAPI OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);
// Starting needs the service's binary to exist (ERROR_FILE_NOT_FOUND otherwise).
BOOL WINAPI StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR *argv);
BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status);
BOOL WINAPI QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status);
BOOL WINAPI DeleteService(SC_HANDLE service);
BOOL WINAPI CloseServiceHandle(SC_HANDLE handle);

// Deletes a registry key with everything below it (the stand-in's helpers use it).
LONG sa_delete_tree(HKEY root, const char *path);
