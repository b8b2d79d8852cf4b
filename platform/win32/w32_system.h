// Errors and system facts of the Win32 stand-in: message texts, the Windows version, the system
// folders, memory status and the Global/Local memory blocks.
#pragma once
#include "platform/win32/w32_types.h"

#include <cstdarg>

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u

// Formats a message: the system's text for error number id (FROM_SYSTEM; from the string table of
// the module "kernel32", in lang or, for 0, the user's language with English as fallback), or the
// string in source (FROM_STRING).  Texts from the system end with "\r\n" as Windows' do.  Inserts
// %1..%99 take strings from an argument array (ARGUMENT_ARRAY: args is a DWORD_PTR array of char
// pointers); with IGNORE_INSERTS, or without an array, they stay as written; "%%" is '%' and "%n"
// a line break.  Returns the characters stored without the zero; 0 with ERROR_MR_MID_NOT_FOUND for
// an unknown number, ERROR_RESOURCE_LANG_NOT_FOUND for a missing language asked by id, or
// ERROR_INSUFFICIENT_BUFFER.  ALLOCATE_BUFFER stores a LocalAlloc'd text in *(LPSTR *)buffer.
DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD lang, LPSTR buffer, DWORD size, va_list *args);

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;   // 148 (or 156 for the extended record): set by the caller
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
typedef OSVERSIONINFOA *LPOSVERSIONINFOA;
#define VER_PLATFORM_WIN32_NT 2u

// The Windows version of the machine: from HKLM "Software\Microsoft\Windows NT\CurrentVersion"
// ("CurrentVersion" "4.0" or "5.0", "CurrentBuildNumber", "CSDVersion"); Windows 2000 (5.0,
// build 2195) when not set.  A wrong record size fails with ERROR_INSUFFICIENT_BUFFER.
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info);
// The same as one number: major in the low byte, minor in the next, build in the high word.
DWORD WINAPI GetVersion(void);
// Sets the machine's version (4 for NT 4.0 build 1381 with Service Pack 6, 5 for 2000 build 2195).
int w32_set_os_version(int major);

// "C:\WINDOWS\SYSTEM32" and "C:\WINDOWS" (in the machine directory).  Returns the length without
// the zero; when size is too small, the size needed with the zero and nothing copied.
UINT WINAPI GetSystemDirectoryA(LPSTR out, UINT size);
UINT WINAPI GetWindowsDirectoryA(LPSTR out, UINT size);

struct MEMORYSTATUS {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    DWORD dwTotalPhys;           // bytes, at most 0xFFFFFFFF as on 32-bit Windows
    DWORD dwAvailPhys;
    DWORD dwTotalPageFile;
    DWORD dwAvailPageFile;
    DWORD dwTotalVirtual;
    DWORD dwAvailVirtual;
};
typedef MEMORYSTATUS *LPMEMORYSTATUS;

// Memory figures of the machine: physical memory from the machine's "board.ini" ([machine]
// memory_mb), else from the host; a 2 GB user address space.
void WINAPI GlobalMemoryStatus(LPMEMORYSTATUS status);

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND 0x0042u
#define GPTR 0x0040u
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR 0x0040u
typedef HANDLE HLOCAL;

// Memory blocks that know their size.  A block's handle is also its address (GlobalLock returns
// it); GlobalSize gives the size asked for.  Handles that are not live blocks fail with
// ERROR_INVALID_HANDLE instead of corrupting memory (GlobalFree then returns the handle).
HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL WINAPI GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags);
LPVOID WINAPI GlobalLock(HGLOBAL mem);
// TRUE while locks remain; FALSE with ERROR_SUCCESS when the last lock went.
BOOL WINAPI GlobalUnlock(HGLOBAL mem);
SIZE_T WINAPI GlobalSize(HGLOBAL mem);
// Null on success, mem on failure.
HGLOBAL WINAPI GlobalFree(HGLOBAL mem);
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL WINAPI LocalFree(HLOCAL mem);
