// The handle table and the per-thread last error that every part of the Win32 stand-in shares.
//
// A HANDLE is a small number (a multiple of 4 from 0x100 on, never null and never
// INVALID_HANDLE_VALUE) that names an entry in one process-wide table.  Each entry holds a kind,
// the object and the kind's operation table; CloseHandle calls the kind's close operation and
// frees the entry.  Objects that several handles share (named objects, duplicated handles) count
// their own references: close drops one.
#pragma once
#include "platform/win32/w32_types.h"

enum w32_kind {
    W32_KIND_NONE = 0,
    W32_KIND_FILE,      // files, standard handles
    W32_KIND_EVENT,
    W32_KIND_MUTEX,
    W32_KIND_SEMAPHORE,
    W32_KIND_THREAD,
    W32_KIND_PROCESS,
    W32_KIND_MAPPING,   // file mappings / shared memory
    W32_KIND_DEVICE,    // "\\.\NAME" devices routed to a registered driver
    W32_KIND_FIND,      // FindFirstFile searches
    W32_KIND_KEY,       // open registry keys
    W32_KIND_OTHER,
    W32_KIND_COUNT
};

struct w32_handle_ops {
    const char *name;                      // for diagnostics
    BOOL (*close)(void *obj);              // drop this handle's hold on obj; FALSE + last error on failure
};

// Registers obj under a new handle; null (with ERROR_TOO_MANY_OPEN_FILES) when the table is full.
HANDLE w32_handle_new(w32_kind kind, void *obj, const w32_handle_ops *ops);
// Registers obj under the given handle value (a child process restoring the handles it
// inherited); 0 when the value is not a handle value or is taken.
int w32_handle_new_at(HANDLE h, w32_kind kind, void *obj, const w32_handle_ops *ops);
// The object of a live handle of the given kind (W32_KIND_NONE: any kind); null with
// ERROR_INVALID_HANDLE otherwise.  *kind_out, when given, receives the entry's kind.
void *w32_handle_get(HANDLE h, w32_kind kind, w32_kind *kind_out = nullptr);
// Removes the entry without calling close (for handles whose object is being torn down).
void w32_handle_forget(HANDLE h);
// Number of live handles of a kind (W32_KIND_NONE: all); used by leak checks in tests.
int w32_handle_count(w32_kind kind);

// Environment variable that carries inherited handles from a parent process to its child.
#define W32_INHERIT_ENV "PLENFOLD_W32_INHERIT"
// The same for inherited registry key handles.
#define W32_INHERIT_KEYS_ENV "PLENFOLD_W32_INHERIT_KEYS"

BOOL WINAPI CloseHandle(HANDLE h);
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD code);
