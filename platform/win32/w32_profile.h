// Profile strings: the sections and keys of WIN.INI ("C:\WINDOWS\WIN.INI" in the machine) and of
// named ini files, with Windows' rules:
//  - section and key names match case-insensitively; values lose surrounding blanks and one pair
//    of matching quotes;
//  - a file name without a folder lives in the Windows folder;
//  - section null lists the section names, key null the keys of a section, each ending with a zero
//    and the list with a second zero;
//  - a missing file, section or key gives the default (null: ""), without its trailing blanks;
//  - a result that does not fit is cut to the buffer: size - 1 is returned for a value, size - 2
//    for a list;
//  - writing a null value deletes the key, a null key deletes the section; new keys go at the end of
//    their section and new sections at the end of the file.
// A file is read and written whole under a file lock, so two processes may write one file.
#pragma once
#include "platform/win32/w32_types.h"

DWORD WINAPI GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD size);
BOOL WINAPI WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value);
UINT WINAPI GetProfileIntA(LPCSTR section, LPCSTR key, INT def);
DWORD WINAPI GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD size, LPCSTR file);
BOOL WINAPI WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);
// The value's leading decimal number (or 0x hexadecimal); def when the key is missing; 0 when the
// value does not start with a number.
UINT WINAPI GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT def, LPCSTR file);
// All "key=value" lines of a section, each ending with a zero, the list with a second zero.
DWORD WINAPI GetPrivateProfileSectionA(LPCSTR section, LPSTR out, DWORD size, LPCSTR file);
