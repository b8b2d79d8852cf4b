// Stand-in of the source manager as an application sees it.
//
// An application loads the source manager's library by name ("TWAIN_32.DLL"), finds its entry
// "DSM_Entry" and calls it with triplets: open and close the manager (with the application's
// window), list the installed sources (first, next, the user's choice), open and close a source,
// ask the manager's condition code; every other triplet addressed to an open source is passed on
// to that source's entry.  A source tells the application that an image is ready, or that it
// wants to be closed, by calling the manager back (the source side, tw_dsm.h); the manager keeps
// the notification, posts a message to the application's window so that its message loop runs,
// and answers the next event the application passes to the source with it.
//
// On this platform no source manager is installed unless a host or test says so: then the
// library file is missing and loading it fails.  Sources are installed in the process by their
// identity and entry; a source whose entry is null is listed but cannot be opened.
#pragma once
#include <vector>

#include "platform/twain/twain.h"
#include "platform/win32/w32_message.h"

// Whether the manager's library is installed (the file exists and loads).  Off at start.
void tw_manager_set_installed(int installed);
// The library by name: its file exists, loading it (a handle, null when missing), its entry by
// name ("DSM_Entry"; null for any other name), unloading it.
int tw_manager_library_exists(const char *name);
HMODULE tw_manager_load(const char *name);
void *tw_manager_proc(HMODULE library, const char *name);
BOOL tw_manager_free(HMODULE library);
// The entry itself.
TW_UINT16 DSM_Entry(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                    TW_MEMREF data);

// Installs a source (its identity as the source reports it, the entry the manager calls), in
// listing order; the first is the default source.  Removing all sources also resets the
// manager's state.
void tw_manager_add_source(const TW_IDENTITY &identity, DSENTRYPROC entry);
void tw_manager_clear(void);
// The user's answer to the next selection dialog: the index of a listed source, or -1 to cancel.
// Without an answer the dialog picks the default source.
void tw_manager_select(int index);
// What a test sees: whether the manager is open, how many sources are open now, and the close
// triplet to fail (a manager that refuses MSG_CLOSEDSM with sources open or when told to).
int tw_manager_is_open(void);
int tw_manager_open_sources(void);
void tw_manager_fail_close(int fail);
// Every triplet the application sent (data group, data type, message), in order; cleared by
// tw_manager_clear.
struct tw_manager_call {
    TW_UINT32 dg;
    TW_UINT16 dat, msg, rc;
};
std::vector<tw_manager_call> tw_manager_calls(void);
