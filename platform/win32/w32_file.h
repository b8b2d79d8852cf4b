// Files of the Win32 stand-in: CreateFileA and the calls on file handles, the standard handles and
// the temporary folder.
//
// A file handle is an entry of kind W32_KIND_FILE in the shared handle table; its object holds a
// host file descriptor.  Windows paths go through w32_path_to_host, so "C:\TEMP\x" lands in the
// machine directory.  Failures set the thread's last error to the Windows number that matches the
// host's errno (file or path not found, too many open files, access denied, ...).
//
// Sharing modes are accepted and not enforced: the host has no mandatory locks, and the callers of
// this system never rely on a sharing violation.
#pragma once
#include "platform/win32/w32_base.h"
#include "platform/win32/w32_types.h"

// Access rights.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

// Sharing modes.
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Creation dispositions.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// Attributes and flags.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

// SetFilePointer move methods and its failure value.
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

// GetStdHandle selectors.
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

#ifndef W32_FILETIME_DEFINED
#define W32_FILETIME_DEFINED
// 100-nanosecond intervals since 1 January 1601, as two 32-bit halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
#endif

// Windows' own layout: 52 bytes, 4-byte aligned (the library compares these byte for byte).
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52, "BY_HANDLE_FILE_INFORMATION layout");

// Files
HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, void *security, DWORD disposition,
                          DWORD flags, HANDLE template_file);
BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD done, void *overlapped);
BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD done, void *overlapped);
DWORD WINAPI SetFilePointer(HANDLE h, LONG distance, PLONG distance_high, DWORD method);
BOOL WINAPI FlushFileBuffers(HANDLE h);
DWORD WINAPI GetFileSize(HANDLE h, LPDWORD size_high);
BOOL WINAPI GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION *info);
BOOL WINAPI DeleteFileA(LPCSTR name);
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
// Renames a file in one step (a file of the new name is replaced only with
// MOVEFILE_REPLACE_EXISTING, and never when it is a folder or a device: ERROR_ACCESS_DENIED).
BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
// The attributes of a file or folder (FILE_ATTRIBUTE_DIRECTORY, _DEVICE for what is neither a
// folder nor a file, _READONLY, else _NORMAL), or INVALID_FILE_ATTRIBUTES with
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
DWORD WINAPI GetFileAttributesA(LPCSTR name);
// 1 for what opens as a file: a regular file, or the null device (reads end at once, writes go
// nowhere, as with Windows' "NUL").  Folders, pipes, sockets and other devices are no files.
struct stat;
int w32_host_is_file(const struct stat *st);

// Standard handles
HANDLE WINAPI GetStdHandle(DWORD which);
UINT WINAPI SetHandleCount(UINT count);

// Temporary files
DWORD WINAPI GetTempPathA(DWORD size, LPSTR buf);
UINT WINAPI GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR out);

// A disk that fills: the environment variable names how many bytes this process's file writes
// (not the standard handles') may still take in all; a write beyond that stops there and fails
// with ERROR_DISK_FULL, as on a disk that filled up.  Unset: the host disk's own room.
#define W32_DISK_ROOM_ENV "PLENFOLD_DISK_ROOM"

// The Windows error number of a host errno value (for the other stand-ins that open files).
DWORD w32_error_from_errno(int e);

// Device names ("\\.\NAME") are not files: CreateFileA hands them to this hook when one is set
// (the device routing of the stand-in installs it) and fails with ERROR_FILE_NOT_FOUND otherwise.
typedef HANDLE (*w32_device_open_fn)(LPCSTR name, DWORD access, DWORD share, DWORD disposition,
                                     DWORD flags);
void w32_set_device_open(w32_device_open_fn fn);
