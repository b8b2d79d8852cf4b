// Synchronisation objects of the Win32 stand-in: events, mutexes, semaphores, the waits, critical
// sections and named file mappings.
//
// Every waitable object (these, threads and processes) lives in the machine's shared object
// table, so an object created with a name in one process is the same object when another process
// opens or creates that name.  Names are case-sensitive and shared by all kinds, as on Windows; a
// leading "Global\" or "Local\" is ignored.  Time-outs are read from the one clock (w32_clock.h).
#pragma once
#include "platform/win32/w32_types.h"

#include <string>

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;         // the handle passes to processes made with bInheritHandles
};
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

// A critical section: a recursive lock local to the process.  The storage holds the host lock.
struct CRITICAL_SECTION {
    alignas(16) unsigned char opaque[64];
};
typedef CRITICAL_SECTION *LPCRITICAL_SECTION;

#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u
#ifndef PAGE_READONLY
#define PAGE_READONLY 0x02u
#endif
#ifndef PAGE_READWRITE
#define PAGE_READWRITE 0x04u
#endif
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu
#define MAXIMUM_WAIT_OBJECTS 64

// Events.  Manual-reset events stay signalled until reset and release every waiter; auto-reset
// events release one waiter and reset themselves.  Creating an existing name opens it (the
// initial state is ignored) and sets last error ERROR_ALREADY_EXISTS; a name held by another kind
// of object fails with ERROR_INVALID_HANDLE.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name);
// Opens a named event; null with ERROR_FILE_NOT_FOUND when there is none.
HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
// Signals the event (waiters re-check at once); FALSE with ERROR_INVALID_HANDLE for a handle that
// is not an event.
BOOL WINAPI SetEvent(HANDLE h);
// Clears the event.
BOOL WINAPI ResetEvent(HANDLE h);

// Mutexes: owned by a thread, recursive.  When the owning thread or its process ends, the mutex
// is abandoned: the next wait that gets it returns WAIT_ABANDONED (+ index) and owns it.
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCSTR name);
// Opens a named mutex (ERROR_FILE_NOT_FOUND when none); the same for semaphores below.
HANDLE WINAPI OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
// FALSE with ERROR_NOT_OWNER when the caller does not own it.
BOOL WINAPI ReleaseMutex(HANDLE h);

// Semaphores: a count between 0 and a maximum; each satisfied wait takes one.
HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name);
HANDLE WINAPI OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name);
// Adds n (> 0); FALSE with ERROR_TOO_MANY_POSTS when the maximum would be passed (count unchanged).
BOOL WINAPI ReleaseSemaphore(HANDLE h, LONG n, LPLONG previous);

// Waits on events, mutexes, semaphores, threads and processes.  Results: WAIT_OBJECT_0 + i (the
// lowest signalled index for "any"; 0 for "all"), WAIT_ABANDONED_0 + i when an abandoned mutex was
// taken, WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_HANDLE / ERROR_INVALID_PARAMETER.  "All"
// takes nothing until every object is signalled at once.
DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms);
DWORD WINAPI WaitForMultipleObjects(DWORD n, const HANDLE *hs, BOOL wait_all, DWORD ms);

// Critical sections: recursive, owned by a thread, never shared between processes; no time-outs.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs);

// Shared memory.  Only mappings backed by no file (file == INVALID_HANDLE_VALUE) are supported; a
// named mapping is one block that every process opening the name sees.  The size comes from
// size_high:size_low (0 fails with ERROR_INVALID_PARAMETER); the block starts zeroed.
HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high,
                                 DWORD size_low, LPCSTR name);
HANDLE WINAPI OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
// Maps bytes (0: to the end) from the offset; views stay valid after the handle is closed.
LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes);
BOOL WINAPI UnmapViewOfFile(LPCVOID view);

// An unnamed auto-reset event, not set, in the machine of the waitable object h (null when h is
// none): objects of two machines cannot be waited for together, so a wait that pairs any object
// with an event of its own takes one made beside the object.
HANDLE w32_event_beside(HANDLE h);
// Whether two waitable objects belong to the same machine.
int w32_sync_same_machine(HANDLE a, HANDLE b);
// How often a waiter looks at its objects again without being woken (the owner of a mutex in
// another process can end without waking anyone); 0: the default, 50 ms.  Tests lengthen it so
// that a lost wake-up shows as a wait that never ends.
void w32_sync_recheck_ms(uint32_t ms);

// For process creation: the handles marked inheritable, as "value:slot:serial" items separated by
// commas (empty when none).  After the child started, w32_sync_inherit_give lets it hold those
// objects (until it ends, whether or not it ever uses them); the child restores the handles from
// the list on its first handle use (w32_sync_inherit_restore).
std::string w32_sync_inherit_list(void);
void w32_sync_inherit_give(const char *list, int pid);
void w32_sync_inherit_restore(const char *list);
