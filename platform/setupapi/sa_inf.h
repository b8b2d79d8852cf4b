// The part of SetupAPI the installation tools use: INF files of the Windows 4 style, the default
// file queue callback, and installing a section's files and services.
//
// INF files are read as text: "[Section]" headers, "key = value" lines with comma-separated
// fields, ';' comments, "%N%" directory ids (10 the Windows folder, 11 the system folder, 12 its
// "drivers" folder) and "%name%" strings from [Strings].  An install section's "CopyFiles"
// names copy-list sections ("target[,source]" lines, or "@file" for one file); [DestinationDirs]
// gives each list (or DefaultDestDir) a directory id and an optional sub-folder.  Sources are
// read from the INF's own folder.  Every target must stay inside the system folder its directory
// id names: names and sub-folders with "..", drive letters, leading backslashes or colons are
// refused with ERROR_INVALID_NAME before anything is copied.  A services section's
// "AddService = name,flags,install-section" lines create kernel-driver or program services from
// the install section's ServiceType, StartType, ErrorControl, ServiceBinary and DisplayName.
#pragma once
#include "platform/setupapi/sa_service.h"

typedef void *HINF;
typedef UINT(CALLBACK *PSP_FILE_CALLBACK_A)(void *context, UINT notification, UINT_PTR param1, UINT_PTR param2);

#define INF_STYLE_OLDNT 1u
#define INF_STYLE_WIN4 2u
#define SPINST_FILES 0x00000002u
#define SPINST_REGISTRY 0x00000004u
#define SPINST_ALL 0x000001FFu
#define SP_COPY_NEWER 0x00000004u
#define SPSVCINST_TAGTOFRONT 0x00000001u

#define ERROR_EXPECTED_SECTION_NAME 0xE0000000u
#define ERROR_SECTION_NOT_FOUND 0xE0000101u
#define ERROR_LINE_NOT_FOUND 0xE0000102u
#define ERROR_WRONG_INF_STYLE 0xE0000209u

// Opens an INF file (a Windows path; relative to the current folder).  INVALID_HANDLE_VALUE with
// the last error on failure (ERROR_FILE_NOT_FOUND, ERROR_WRONG_INF_STYLE when a Windows 4 INF lacks
// its [Version] section with a Signature, ERROR_EXPECTED_SECTION_NAME for lines before any section).
HINF WINAPI SetupOpenInfFileA(LPCSTR name, LPCSTR inf_class, DWORD style, UINT *error_line);
void WINAPI SetupCloseInfFile(HINF inf);

// The default callback's context; null with the last error when it cannot be made.
void *WINAPI SetupInitDefaultQueueCallback(HWND owner);
void WINAPI SetupTermDefaultQueueCallback(void *context);
UINT WINAPI SetupDefaultQueueCallbackA(void *context, UINT notification, UINT_PTR param1, UINT_PTR param2);

// Carries out a section's operations (only SPINST_FILES here).  SP_COPY_NEWER keeps a target whose
// version record is newer than the source's.  FALSE with the last error on the first failure.
BOOL WINAPI SetupInstallFromInfSectionA(HWND owner, HINF inf, LPCSTR section, UINT flags, HKEY relative_key,
                                        LPCSTR source_root, UINT copy_flags, PSP_FILE_CALLBACK_A callback,
                                        void *context, void *device_set, void *device_data);
// Creates the services a section names.  ERROR_SERVICE_EXISTS when one is there already.
BOOL WINAPI SetupInstallServicesFromInfSectionA(HINF inf, LPCSTR section, DWORD flags);

// For tests: the number of queue-callback contexts alive.
int sa_queue_contexts_alive(void);
