// The object table that events, mutexes, semaphores, threads, processes and file mappings live in
// (private to the Win32 stand-in).
//
// Each machine directory has one table, a file "<machine>/ipc/objects" mapped shared by every
// process that uses the machine, so two processes that open an object by name meet in the same
// slot.  One robust process-shared mutex guards the whole table.  Each slot has a wake counter of
// its own (a futex word), bumped after every change of that object's state and woken when a
// thread waits on that object alone; a thread waiting on several objects sleeps on the table's
// counter instead, which every change bumps and wakes while such a thread waits.  So setting an
// event wakes only the threads that wait for it, while a waiter re-checks its objects when woken
// and none is lost.  Changes that concern many objects (a process or thread that ended, a move of
// the clock) wake every counter that has sleepers.  A futex word, unlike a process-shared
// condition variable, keeps no record of its waiters, so a process killed while waiting leaves
// nothing behind that could block a waker (at most a sleeper count that makes wakes needless).
// A process that dies while holding the lock leaves it "owner dead", and the next locker repairs
// it; a process that dies while owning a Win32 mutex is found by probing /proc, and the mutex is
// then abandoned.
//
// Invariants (under the lock): a slot is free when kind == IPC_FREE; otherwise `users` has bit p
// set for each process entry p holding a handle or view of it (a parent sets its child's bit for
// the handles the child inherits, so they live while either process does).  A slot is freed when
// `users` drops to zero.
#pragma once
#include "platform/win32/w32_types.h"

#include <pthread.h>
#include <string>

#define IPC_SLOTS 1024
#define IPC_PROCS 64
#define IPC_NAME 128

enum ipc_kind : uint32_t {
    IPC_FREE = 0,
    IPC_EVENT,
    IPC_MUTEX,
    IPC_SEMAPHORE,
    IPC_THREAD,
    IPC_PROCESS,
    IPC_MAPPING,
};

struct ipc_proc {
    int32_t pid;         // 0: entry free
    uint64_t start;      // the process's start time (guards against a reused pid)
};

struct ipc_slot {
    uint32_t kind;
    uint32_t manual;     // events: manual reset
    int32_t count;       // event/thread/process: signalled 0/1; semaphore count; mutex recursion
    int32_t max;         // semaphores: maximum count
    uint32_t abandoned;  // mutexes: the next acquirer is told WAIT_ABANDONED
    int32_t owner_proc;  // mutexes: owner's process entry, -1 when free
    int32_t owner_tid;
    uint32_t exit_code;  // threads and processes
    uint32_t wake_seq;   // bumped (under the lock) on every change of this object's state
    uint32_t serial;     // changes each time the slot is reused
    uint32_t sleepers;   // threads asleep on wake_seq (waiting on this object alone)
    uint64_t users;
    uint64_t size;       // mappings: bytes
    char name[IPC_NAME]; // "" for unnamed objects
};

struct ipc_seg {
    uint32_t magic;
    uint32_t version;
    char boot[40];       // boot id of the system that made the table (stale after a restart)
    pthread_mutex_t lock;
    uint32_t wake_seq;   // bumped (under the lock) on every change while threads wait on several objects
    uint32_t next_serial;
    uint32_t sleepers;   // threads asleep on wake_seq
    ipc_proc procs[IPC_PROCS];
    ipc_slot slots[IPC_SLOTS];
};

// One machine's table as this process sees it.
struct ipc_space {
    ipc_seg *seg;
    int me;                       // this process's entry
    std::string dir;              // the machine directory
    uint32_t local[IPC_SLOTS];    // this process's references per slot (under the lock)
};

// The table of the current machine directory, attached on first use.  When the machine's ipc
// folder cannot be used, a table of this process alone (named objects do not cross processes);
// null only when even that cannot be mapped.
ipc_space *ipc_current(void);
void ipc_lock(ipc_space *sp);
void ipc_unlock(ipc_space *sp);
// Wakes every waiter of the table (lock held).
void ipc_broadcast(ipc_space *sp);
// Records a change of the state of the object in slot (lock held) and answers what to wake; the
// caller passes that to ipc_wake once it has let go of the lock, so a woken thread does not find
// the lock still held.
uint32_t ipc_signal(ipc_space *sp, int slot);
void ipc_wake(ipc_space *sp, int slot, uint32_t what);
// Waits for a change of the object in slot (-1: of any object) or until real_ms elapse (lock
// held; it is held again on return).
void ipc_wait(ipc_space *sp, int slot, uint64_t real_ms);

// The following need the lock.
// Slot of a live object with this name, -1 when none.
int ipc_find(ipc_space *sp, const char *name);
// A new slot of the given kind and name with one reference of this process; -1 with
// ERROR_NOT_ENOUGH_MEMORY when the table is full.
int ipc_alloc(ipc_space *sp, uint32_t kind, const char *name);
void ipc_ref(ipc_space *sp, int slot);
void ipc_unref(ipc_space *sp, int slot);
// 1 when the mutex in slot is owned by a thread or process that no longer exists.
int ipc_owner_dead(ipc_space *sp, int slot);
// Host path of the file that backs a mapping slot.
std::string ipc_map_path(ipc_space *sp, int slot);
// The entry of process pid (made for it when it has none yet; -1 when the table of processes is
// full).  A process that attaches later adopts the entry made for it.
int ipc_process_entry(ipc_space *sp, int pid);
// Gives process entry p a hold on slot (released when that process ends).
void ipc_give(ipc_space *sp, int slot, int p);
// Clears what processes that ended left behind.
void ipc_collect(ipc_space *sp);
// Marks the mutexes owned by thread tid of this process abandoned (the thread is ending).
void ipc_abandon_thread(int tid);
// The calling thread's id.
int ipc_tid(void);
