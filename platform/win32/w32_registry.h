// The registry of the Win32 stand-in: HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_USERS, each
// kept in a file of the machine directory ("<machine>/registry/HKLM.reg", "HKCU.reg", "HKU.reg")
// so that it survives restarts.  HKEY_CLASSES_ROOT is HKLM\Software\Classes and
// HKEY_CURRENT_CONFIG is HKLM\System\CurrentControlSet\Hardware Profiles\Current (made with the
// first change below them; until then nothing is found below them).  The performance and
// dynamic-data keys fail with ERROR_INVALID_HANDLE.
//
// Every call reads the file under a lock and every change rewrites it whole (a new file renamed
// over the old one), so two processes that write see each other's changes and a crash never
// leaves half a file.  Key and value names are case-insensitive and keep the case they were
// created with.  The calls return Windows error numbers (ERROR_SUCCESS = 0) instead of setting
// the last error.
#pragma once
#include "platform/win32/w32_file.h"   // FILETIME
#include "platform/win32/w32_sync.h"

typedef struct w32_hkey_tag *HKEY;
typedef HKEY *PHKEY;
typedef DWORD REGSAM;

typedef FILETIME *PFILETIME;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)0x80000004u)
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)0x80000005u)
#define HKEY_DYN_DATA ((HKEY)(ULONG_PTR)0x80000006u)

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

// Names longer than these are refused (ERROR_INVALID_PARAMETER), as Windows does.
#define W32_REG_MAX_KEY_NAME 255
#define W32_REG_MAX_VALUE_NAME 16383

// Opens sub (relative to key; null or "" opens key itself again), creating the missing keys on the
// way.  *disposition says REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
LONG WINAPI RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options, REGSAM sam,
                            LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition);
LONG WINAPI RegCreateKeyA(HKEY key, LPCSTR sub, PHKEY result);
// ERROR_FILE_NOT_FOUND when the key does not exist.
LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD options, REGSAM sam, PHKEY result);
LONG WINAPI RegOpenKeyA(HKEY key, LPCSTR sub, PHKEY result);
LONG WINAPI RegCloseKey(HKEY key);
LONG WINAPI RegFlushKey(HKEY key);
// Reads a value (name null or "" is the key's default value).  data null: only *size (bytes) is
// set.  A buffer too small gives ERROR_MORE_DATA with the size needed in *size; a missing value
// ERROR_FILE_NOT_FOUND.  The bytes are those stored (strings as set, usually with their zero).
LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// Stores size bytes of data under name with the given type.  For the string types a missing
// terminating zero is added, as Windows' own readers expect one.
LONG WINAPI RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD size);
// Sub-keys in case-insensitive alphabetical order; ERROR_NO_MORE_ITEMS past the last.  *name_len is
// in characters: in, the buffer's size; out, the name's length without the zero.  A short buffer
// gives ERROR_MORE_DATA.
LONG WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_len, LPDWORD reserved, LPSTR cls,
                          LPDWORD cls_len, PFILETIME last_write);
LONG WINAPI RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD name_size);
// Values in the order they were first set.
LONG WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_len, LPDWORD reserved, LPDWORD type,
                          LPBYTE data, LPDWORD size);
// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED otherwise, as on Windows NT).
LONG WINAPI RegDeleteKeyA(HKEY key, LPCSTR sub);
LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR name);
// Counts and longest lengths (characters for names, bytes for data) of a key's sub-keys and values.
LONG WINAPI RegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD cls_len, LPDWORD reserved, LPDWORD subkeys,
                             LPDWORD max_subkey_len, LPDWORD max_class_len, LPDWORD values,
                             LPDWORD max_value_name_len, LPDWORD max_value_len, LPDWORD security_size,
                             PFILETIME last_write);

// For process creation: the key handles made inheritable (RegCreateKeyExA with bInheritHandle), as
// "value:root:path in hex" items separated by commas (empty when none).  The child restores them
// at the same handle values (w32_registry_inherit_restore) before its first handle use, so a key
// handle passed to it as a number works there as on Windows.
std::string w32_registry_inherit_list(void);
void w32_registry_inherit_restore(const char *list);
