// Who and where the program runs: the computer's name, whether the user is an administrator, and
// the version records of files.
#pragma once
#include "platform/win32/w32_types.h"

#ifndef ERROR_BUFFER_OVERFLOW
#define ERROR_BUFFER_OVERFLOW 111u
#endif
#define MAX_COMPUTERNAME_LENGTH 15

// The computer's name: HKLM "System\CurrentControlSet\Control\ComputerName\ComputerName" value
// "ComputerName" when set, else the host's name up to its first dot, in capitals, at most 15
// characters.  *size: in, the buffer's size in characters; out, the name's length without the
// zero.  A short buffer: FALSE with ERROR_BUFFER_OVERFLOW and *size the size needed with the zero.
BOOL WINAPI GetComputerNameA(LPSTR out, LPDWORD size);

// Whether the user is in the local Administrators group: the DWORD "Administrator" under HKCU
// "Software\Plenfold\Machine" when set (w32_set_user_admin), else TRUE (the user who installed the
// machine).
BOOL WINAPI IsUserAnAdmin(void);
int w32_set_user_admin(int admin);

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;           // 0xFEEF04BD
    DWORD dwStrucVersion;        // 0x00010000
    DWORD dwFileVersionMS, dwFileVersionLS;
    DWORD dwProductVersionMS, dwProductVersionLS;
    DWORD dwFileFlagsMask, dwFileFlags, dwFileOS, dwFileType, dwFileSubtype;
    DWORD dwFileDateMS, dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);
#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_APP 0x00000001u
#define VFT_DLL 0x00000002u

// A file's version record.  The version of "<file>" is kept beside it in "<file>.version", one
// line "a.b.c.d" (four numbers up to 65535), so a machine can give any file a version.  Size: 0
// with ERROR_FILE_NOT_FOUND when the file is missing, ERROR_RESOURCE_TYPE_NOT_FOUND when it has no
// version; *handle (when given) is set to 0.  GetFileVersionInfoA copies the record into data
// (FALSE with ERROR_INSUFFICIENT_BUFFER when size is too small).
DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle);
BOOL WINAPI GetFileVersionInfoA(LPCSTR file, DWORD handle, DWORD size, LPVOID data);
// Finds a part of a version record: "\" gives the VS_FIXEDFILEINFO (*len 52); any other part FALSE.
BOOL WINAPI VerQueryValueA(LPCVOID block, LPCSTR sub, LPVOID *out, UINT *len);
// Gives a file its version (writes "<file>.version"); 0 when it cannot be written.
int w32_set_file_version(const char *file, WORD a, WORD b, WORD c, WORD d);
