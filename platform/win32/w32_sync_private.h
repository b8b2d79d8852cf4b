// What the synchronisation, thread, process and mapping files share (private to the stand-in).
#pragma once
#include "platform/win32/w32_base.h"
#include "platform/win32/w32_ipc.h"

// The object behind a handle of a waitable kind or a mapping: a slot of a machine's table.
struct sync_obj {
    ipc_space *sp;
    int slot;
    HANDLE handle;
};

// A handle for slot (whose reference the caller already holds; it is dropped on failure).
HANDLE sync_handle(ipc_space *sp, int slot, w32_kind kind, LPSECURITY_ATTRIBUTES sa);
// The object of a handle of the given kind (W32_KIND_NONE: any waitable kind or mapping).
sync_obj *sync_get(HANDLE h, w32_kind kind, w32_kind *kind_out = nullptr);
// Creates or opens a named object (name may be null).  init fills a new slot (lock held).
HANDLE sync_create(w32_kind kind, LPSECURITY_ATTRIBUTES sa, LPCSTR name, void (*init)(ipc_slot *, const void *),
                   const void *arg);
// Opens an existing named object of the kind.
HANDLE sync_open(w32_kind kind, BOOL inherit, LPCSTR name);
