/*
 * Turns Win32 handles into slots of a shared object table and runs creating, opening, signalling
 * and waiting on those slots. A handle leads through sync_get to a sync_obj, which names a table
 * and a slot and owns one reference there until close_sync drops it. State changes happen under
 * the table's lock: with_slot or wait_slots changes the slot, calls ipc_signal, unlocks, then
 * passes the result to ipc_wake. Waiters loop in wait_slots, testing and taking objects through
 * try_wait. A separate process-local set remembers inheritable handles, which travel to a child as
 * text. Critical sections bypass all this and use a pthread mutex.
 */
#include "platform/win32/w32_sync.h"

#include "platform/win32/w32_clock.h"
#include "platform/win32/w32_sync_private.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

namespace {

// Guards the set below. It is released before a table lock is taken, so the two locks are not
// nested here and cannot deadlock against each other.
std::mutex inherit_lock;
std::set<HANDLE> inheritable;

// IPC_FREE doubles as the answer "not a table object"; sync_get relies on it to refuse handles of
// other kinds.
uint32_t ipc_kind_of(w32_kind k)
{
    switch (k) {
    case W32_KIND_EVENT: return IPC_EVENT;
    case W32_KIND_MUTEX: return IPC_MUTEX;
    case W32_KIND_SEMAPHORE: return IPC_SEMAPHORE;
    case W32_KIND_THREAD: return IPC_THREAD;
    case W32_KIND_PROCESS: return IPC_PROCESS;
    case W32_KIND_MAPPING: return IPC_MAPPING;
    default: return IPC_FREE;
    }
}

w32_kind w32_kind_of(uint32_t k)
{
    switch (k) {
    case IPC_EVENT: return W32_KIND_EVENT;
    case IPC_MUTEX: return W32_KIND_MUTEX;
    case IPC_SEMAPHORE: return W32_KIND_SEMAPHORE;
    case IPC_THREAD: return W32_KIND_THREAD;
    case IPC_PROCESS: return W32_KIND_PROCESS;
    case IPC_MAPPING: return W32_KIND_MAPPING;
    default: return W32_KIND_NONE;
    }
}

// Undoes sync_handle: the handle leaves the inheritable set first, so a list built later does not
// name it, then the slot reference goes, then the local object. It also serves a sync_obj whose
// handle could not be registered, since erasing an absent handle does nothing.
BOOL close_sync(void *p)
{
    auto *o = (sync_obj *)p;
    {
        std::lock_guard<std::mutex> g(inherit_lock);
        inheritable.erase(o->handle);
    }
    ipc_lock(o->sp);
    ipc_unref(o->sp, o->slot);
    ipc_unlock(o->sp);
    delete o;
    return TRUE;
}

const w32_handle_ops sync_ops = {"sync", close_sync};

// The live object of a name (lock held).  An object that other processes hold may be left by a
// program that ended without closing it, and nothing else has looked since: the entries of ended
// processes are cleared first, so their names are free again, as on Windows.
int find_live(ipc_space *sp, const char *name)
{
    int i = ipc_find(sp, name);
    // users has one bit per process entry. With me = 2 the mask clears bit 2, so a non-zero rest
    // means some other process is recorded as a user and may have ended. The name is looked up
    // again after collecting because the slot found first may have been freed.
    if (i >= 0 && (sp->seg->slots[i].users & ~(1ull << sp->me)) != 0) {
        ipc_collect(sp);
        i = ipc_find(sp, name);
    }
    return i;
}

// Windows' session prefixes name the same objects here: there is one session.
const char *plain_name(LPCSTR name)
{
    // Null and "" both mean an unnamed object, which is created without a lookup and cannot be
    // opened by name.
    if (!name || !*name)
        return nullptr;
    if (strncmp(name, "Global\\", 7) == 0)
        return name + 7;
    if (strncmp(name, "Local\\", 6) == 0)
        return name + 6;
    return name;
}

// Ends a mutex's ownership when its owning thread ends, however it ends.
struct owner_guard {
    // Armed when this thread gains a mutex, by a wait or at creation. Threads that never owned one
    // skip the table work when they end.
    bool armed = false;
    ~owner_guard()
    {
        if (armed)
            ipc_abandon_thread(ipc_tid());
    }
};
thread_local owner_guard guard;

bool ready(const ipc_slot &sl, int me, int tid)
{
    // A mutex is ready when nobody owns it (owner_proc below 0) or when the caller already does,
    // which makes it recursive. Both process and thread must match. For the other kinds a positive
    // count means signalled.
    if (sl.kind == IPC_MUTEX)
        return sl.owner_proc < 0 || (sl.owner_proc == me && sl.owner_tid == tid);
    return sl.count > 0;
}

// Takes a ready object; true when it was an abandoned mutex.
bool take(ipc_slot &sl, int me, int tid)
{
    // The caller must have seen ready() return true under the same lock; otherwise a semaphore
    // could go below zero or a mutex could be taken from its owner.
    switch (sl.kind) {
    case IPC_EVENT:
        if (!sl.manual)
            sl.count = 0;
        return false;
    case IPC_SEMAPHORE:
        sl.count--;
        return false;
    case IPC_MUTEX: {
        sl.owner_proc = me;
        sl.owner_tid = tid;
        // For a mutex count is the recursion depth: two waits by the owner make it 2, and two
        // ReleaseMutex calls are needed to free it.
        sl.count++;
        guard.armed = true;
        // The flag is cleared as it is read, so one wait reports the abandonment and later ones
        // see an ordinary mutex.
        bool was = sl.abandoned != 0;
        sl.abandoned = 0;
        return was;
    }
    default:
        return false;
    }
}

// One pass over the objects (lock held): WAIT_TIMEOUT when the wait cannot be satisfied yet.
DWORD try_wait(ipc_space *sp, const int *slots, DWORD n, bool all, int tid)
{
    ipc_seg *s = sp->seg;
    // Threads of this process release their mutexes as they end (owner_guard); only owners in
    // other processes need looking at.
    for (DWORD i = 0; i < n; i++)
        if (s->slots[slots[i]].kind == IPC_MUTEX && s->slots[slots[i]].owner_proc >= 0 &&
            s->slots[slots[i]].owner_proc != sp->me && ipc_owner_dead(sp, slots[i])) {
            // The depth must return to 0 here. If a dead owner had left it at 3, the next owner's
            // take would make it 4 and a single release would not free the mutex.
            ipc_slot &sl = s->slots[slots[i]];
            sl.owner_proc = -1;
            sl.count = 0;
            sl.abandoned = 1;
        }
    if (!all) {
        // The lowest ready index wins and nothing else is taken. If the third object is an
        // abandoned mutex and the first two are not ready, the result is WAIT_ABANDONED_0 + 2.
        for (DWORD i = 0; i < n; i++)
            if (ready(s->slots[slots[i]], sp->me, tid))
                return (take(s->slots[slots[i]], sp->me, tid) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        return WAIT_TIMEOUT;
    }
    // Testing and taking are two separate passes: a failure at the last object must leave the
    // earlier ones untouched. The lock keeps the answers true between the passes.
    for (DWORD i = 0; i < n; i++)
        if (!ready(s->slots[slots[i]], sp->me, tid))
            return WAIT_TIMEOUT;
    bool abandoned = false;
    // The operator |= does not short-circuit, so take still runs for the remaining objects after
    // an abandoned one was found.
    for (DWORD i = 0; i < n; i++)
        abandoned |= take(s->slots[slots[i]], sp->me, tid);
    return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
}

// Real-time slice between re-checks: owners in other processes can die without a wake-up.
std::atomic<uint32_t> slice_ms{50};

// Core of the waits. The objects are tried before the clock is checked, so ms = 0 still makes one
// attempt, and an object that is ready at the deadline counts as a success rather than a time-out.
DWORD wait_slots(ipc_space *sp, const int *slots, DWORD n, bool all, DWORD ms)
{
    int tid = ipc_tid();
    // INFINITE becomes the largest 64-bit value. Finite time-outs are added in 64 bits, so they do
    // not wrap.
    uint64_t deadline = ms == INFINITE ? UINT64_MAX : w32_clock_now() + ms;
    bool registered = false;
    ipc_lock(sp);
    DWORD r;
    for (;;) {
        r = try_wait(sp, slots, n, all, tid);
        if (r != WAIT_TIMEOUT)
            break;
        uint64_t now = w32_clock_now();
        if (now >= deadline)
            break;
        // The clock is told of the deadline once, and only when the wait really has to block with
        // a finite time-out. The flag makes sure the matching end call below is made exactly then.
        if (deadline != UINT64_MAX && !registered) {
            w32_clock_block_begin(deadline);
            registered = true;
        }
        uint64_t slice = slice_ms.load(std::memory_order_relaxed);
        // On a real clock the last slice is cut to the time left: with 20 ms to go and a slice of
        // 50, it waits 20. Under a virtual clock the time left is not real time, so the slice
        // stays whole.
        if (!w32_clock_is_virtual() && deadline - now < slice)
            slice = deadline - now;
        // A wait on one object names its slot; a wait on several passes -1, as no single slot
        // covers them.
        ipc_wait(sp, n == 1 ? slots[0] : -1, slice);
    }
    // The state changed (an auto-reset event, a count or a mutex was taken): the other waiters on
    // these objects look again.
    uint32_t what[MAXIMUM_WAIT_OBJECTS] = {};
    if (r != WAIT_TIMEOUT)
        for (DWORD i = 0; i < n; i++)
            what[i] = ipc_signal(sp, slots[i]);
    ipc_unlock(sp);
    for (DWORD i = 0; i < n; i++)
        ipc_wake(sp, slots[i], what[i]);
    if (registered)
        w32_clock_block_end(deadline);
    return r;
}

// The pthread mutex lives inside the caller's structure; the assertion below stops the build on a
// host where it would not fit.
pthread_mutex_t *cs_lock(LPCRITICAL_SECTION cs) { return (pthread_mutex_t *)(void *)cs->opaque; }
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque));

// Runs f on the slot of a handle of the kind under the lock; FALSE when the handle is wrong.
template <typename F> BOOL with_slot(HANDLE h, w32_kind kind, F f)
{
    // sync_get has already set the last error when it fails. The slot is signalled whatever f
    // answers, so f needs no wake-up code of its own, and f must not take the table lock again.
    sync_obj *o = sync_get(h, kind);
    if (!o)
        return FALSE;
    ipc_space *sp = o->sp;
    int slot = o->slot;
    ipc_lock(sp);
    BOOL ok = f(sp->seg->slots[slot], sp);
    uint32_t what = ipc_signal(sp, slot);
    ipc_unlock(sp);
    ipc_wake(sp, slot, what);
    return ok;
}

} // namespace

// Takes over a slot reference the caller already holds. If no handle can be made, that reference
// is dropped here, so callers must not release it themselves.
HANDLE sync_handle(ipc_space *sp, int slot, w32_kind kind, LPSECURITY_ATTRIBUTES sa)
{
    auto *o = new sync_obj{sp, slot, nullptr};
    HANDLE h = w32_handle_new(kind, o, &sync_ops);
    if (!h) {
        ipc_lock(sp);
        ipc_unref(sp, slot);
        ipc_unlock(sp);
        delete o;
        return nullptr;
    }
    o->handle = h;
    if (sa && sa->bInheritHandle) {
        std::lock_guard<std::mutex> g(inherit_lock);
        inheritable.insert(h);
    }
    return h;
}

// Callers pass W32_KIND_NONE to accept more than one kind and can learn the actual one through
// kind_out.
sync_obj *sync_get(HANDLE h, w32_kind kind, w32_kind *kind_out)
{
    w32_kind k = W32_KIND_NONE;
    void *p = w32_handle_get(h, kind, &k);
    if (!p)
        return nullptr;
    // The cast below is valid only for handles that carry a sync_obj, so handles of kinds without
    // a table counterpart are refused first.
    if (ipc_kind_of(k) == IPC_FREE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (kind_out)
        *kind_out = k;
    return (sync_obj *)p;
}

namespace {

// Creates or opens a named object in the machine sp.
HANDLE create_in(ipc_space *sp, w32_kind kind, LPSECURITY_ATTRIBUTES sa, LPCSTR name,
                 void (*init)(ipc_slot *, const void *), const void *arg)
{
    const char *n = plain_name(name);
    // The length is measured after the session prefix is removed; a name of IPC_NAME characters is
    // already too long.
    if (n && strlen(n) >= IPC_NAME) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    if (!sp)
        return nullptr;
    // The lock is held from the lookup through init. Two processes creating the same name
    // therefore get one object, and neither can see it half initialised.
    ipc_lock(sp);
    int i = n ? find_live(sp, n) : -1;
    DWORD err = ERROR_SUCCESS;
    if (i >= 0) {
        if (sp->seg->slots[i].kind != ipc_kind_of(kind)) {
            ipc_unlock(sp);
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        // An existing object only gains a reference. init is skipped, so its present state
        // survives the caller's initial values.
        ipc_ref(sp, i);
        err = ERROR_ALREADY_EXISTS;
    } else {
        i = ipc_alloc(sp, ipc_kind_of(kind), n);
        if (i >= 0)
            init(&sp->seg->slots[i], arg);
    }
    ipc_unlock(sp);
    if (i < 0)
        return nullptr;
    HANDLE h = sync_handle(sp, i, kind, sa);
    // Set last, after the handle exists: success also overwrites any older error, so a caller can
    // tell a new object from ERROR_ALREADY_EXISTS.
    if (h)
        SetLastError(err);
    return h;
}

}  // namespace

HANDLE sync_create(w32_kind kind, LPSECURITY_ATTRIBUTES sa, LPCSTR name, void (*init)(ipc_slot *, const void *),
                   const void *arg)
{
    return create_in(ipc_current(), kind, sa, name, init, arg);
}

HANDLE sync_open(w32_kind kind, BOOL inherit, LPCSTR name)
{
    const char *n = plain_name(name);
    if (!n) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ipc_space *sp = ipc_current();
    if (!sp)
        return nullptr;
    ipc_lock(sp);
    int i = find_live(sp, n);
    if (i >= 0 && sp->seg->slots[i].kind != ipc_kind_of(kind)) {
        ipc_unlock(sp);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The reference is taken under the same lock as the lookup, so the object cannot disappear in
    // between.
    if (i >= 0)
        ipc_ref(sp, i);
    ipc_unlock(sp);
    if (i < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inherit};
    return sync_handle(sp, i, kind, &sa);
}

std::string w32_sync_inherit_list(void)
{
    // Working on a copy means inherit_lock is not held while table locks are taken. A handle
    // closed since the copy fails in sync_get and is left out.
    std::set<HANDLE> copy;
    {
        std::lock_guard<std::mutex> g(inherit_lock);
        copy = inheritable;
    }
    std::string out;
    for (HANDLE h : copy) {
        sync_obj *o = sync_get(h, W32_KIND_NONE);
        if (!o)
            continue;
        ipc_lock(o->sp);
        char item[80];
        // An item is handle, slot and serial, for example "12:5:77,16:9:80". The serial tells this
        // object from a later one that reuses the slot.
        snprintf(item, sizeof item, "%s%lu:%d:%u", out.empty() ? "" : ",", (unsigned long)(uintptr_t)h, o->slot,
                 o->sp->seg->slots[o->slot].serial);
        ipc_unlock(o->sp);
        out += item;
    }
    return out;
}

void w32_sync_inherit_give(const char *list, int pid)
{
    ipc_space *sp = ipc_current();
    if (!sp || !list || !*list)
        return;
    ipc_lock(sp);
    int child = ipc_process_entry(sp, pid);
    // A negative child entry skips the loop, and a malformed item ends it while grants already
    // made stay.
    for (const char *p = list; child >= 0 && *p;) {
        unsigned long h = 0;
        int slot = -1;
        unsigned serial = 0, used = 0;
        if (sscanf(p, "%lu:%d:%u%n", &h, &slot, &serial, &used) != 3 || slot < 0 || slot >= IPC_SLOTS)
            break;
        // For "12:5:77,16:9:80" used is 7, and the comma adds one, so p lands on the "1" of "16".
        p += used + (p[used] == ',');
        if (sp->seg->slots[slot].kind != IPC_FREE && sp->seg->slots[slot].serial == serial)
            ipc_give(sp, slot, child);
    }
    ipc_unlock(sp);
}

// Rebuilds the parent's handles under the same numeric values, so a value handed to the child by
// other means still names the same object there.
void w32_sync_inherit_restore(const char *list)
{
    ipc_space *sp = ipc_current();
    if (!sp || !list)
        return;
    const char *p = list;
    while (*p) {
        unsigned long h = 0;
        int slot = -1;
        unsigned serial = 0, used = 0;
        if (sscanf(p, "%lu:%d:%u%n", &h, &slot, &serial, &used) != 3 || slot < 0 || slot >= IPC_SLOTS)
            return;
        p += used;
        if (*p == ',')
            p++;
        ipc_lock(sp);
        ipc_slot &sl = sp->seg->slots[slot];
        // Kind and serial are read, and the reference taken, under one lock. After that the slot
        // cannot be reused, and the kind stays valid for registering the handle.
        bool live = sl.kind != IPC_FREE && sl.serial == serial;
        w32_kind kind = w32_kind_of(sl.kind);
        if (live)
            ipc_ref(sp, slot);
        ipc_unlock(sp);
        if (!live)
            continue;
        auto *o = new sync_obj{sp, slot, (HANDLE)(uintptr_t)h};
        if (!w32_handle_new_at((HANDLE)(uintptr_t)h, kind, o, &sync_ops)) {
            // When the handle value cannot be registered, closing the object gives back the
            // reference just taken.
            close_sync(o);
        }
    }
}

namespace {
// The init callbacks are plain function pointers, so their lambdas cannot capture; the arguments
// travel through these structures instead.
struct event_init { BOOL manual, state; };
struct sem_init { LONG initial, maximum; };
} // namespace

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name)
{
    event_init a = {manual_reset, initial_state};
    return sync_create(W32_KIND_EVENT, sa, name, [](ipc_slot *sl, const void *p) {
        auto *e = (const event_init *)p;
        sl->manual = e->manual ? 1 : 0;
        sl->count = e->state ? 1 : 0;
    }, &a);
}

HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name) { return sync_open(W32_KIND_EVENT, inherit, name); }

HANDLE w32_event_beside(HANDLE h)
{
    sync_obj *o = sync_get(h, W32_KIND_NONE);
    if (!o)
        return nullptr;
    // Uses the machine of h directly, because sync_create would take the current one, which may
    // differ.
    return create_in(o->sp, W32_KIND_EVENT, nullptr, nullptr, [](ipc_slot *sl, const void *) {
        sl->manual = 0;
        sl->count = 0;
    }, nullptr);
}

void w32_sync_recheck_ms(uint32_t ms) { slice_ms.store(ms ? ms : 50, std::memory_order_relaxed); }

int w32_sync_same_machine(HANDLE a, HANDLE b)
{
    sync_obj *x = sync_get(a, W32_KIND_NONE), *y = sync_get(b, W32_KIND_NONE);
    return x && y && x->sp == y->sp;
}

BOOL WINAPI SetEvent(HANDLE h)
{
    // The count is set, not raised: two calls before any wait still release just one waiter of an
    // auto-reset event.
    return with_slot(h, W32_KIND_EVENT, [](ipc_slot &sl, ipc_space *) { sl.count = 1; return TRUE; });
}

BOOL WINAPI ResetEvent(HANDLE h)
{
    return with_slot(h, W32_KIND_EVENT, [](ipc_slot &sl, ipc_space *) { sl.count = 0; return TRUE; });
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCSTR name)
{
    int tid = ipc_tid();
    struct arg { BOOL own; int tid; int me; } a = {initial_owner, tid, -1};
    ipc_space *sp = ipc_current();
    if (!sp)
        return nullptr;
    a.me = sp->me;
    // The owner is written only into a new mutex. When the name already exists, initial_owner has
    // no effect and the caller must still wait for ownership.
    HANDLE h = sync_create(W32_KIND_MUTEX, sa, name, [](ipc_slot *sl, const void *p) {
        auto *m = (const arg *)p;
        if (m->own) {
            sl->owner_proc = m->me;
            sl->owner_tid = m->tid;
            sl->count = 1;
        }
    }, &a);
    if (h && initial_owner)
        guard.armed = true;
    return h;
}

HANDLE WINAPI OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) { return sync_open(W32_KIND_MUTEX, inherit, name); }

BOOL WINAPI ReleaseMutex(HANDLE h)
{
    int tid = ipc_tid();
    return with_slot(h, W32_KIND_MUTEX, [tid](ipc_slot &sl, ipc_space *sp) {
        // Both process and thread must match, so another thread of the owning process gets
        // ERROR_NOT_OWNER too.
        if (sl.owner_proc != sp->me || sl.owner_tid != tid || sl.count <= 0) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        // Ownership ends only when the depth reaches 0; before that the mutex stays unavailable to
        // others.
        if (--sl.count == 0)
            sl.owner_proc = -1;
        return TRUE;
    });
}

HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name)
{
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    sem_init a = {initial, maximum};
    return sync_create(W32_KIND_SEMAPHORE, sa, name, [](ipc_slot *sl, const void *p) {
        auto *s = (const sem_init *)p;
        sl->count = s->initial;
        sl->max = s->maximum;
    }, &a);
}

HANDLE WINAPI OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name)
{
    return sync_open(W32_KIND_SEMAPHORE, inherit, name);
}

BOOL WINAPI ReleaseSemaphore(HANDLE h, LONG n, LPLONG previous)
{
    if (n <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return with_slot(h, W32_KIND_SEMAPHORE, [n, previous](ipc_slot &sl, ipc_space *) {
        // The sum is made in 64 bits so a large n cannot overflow past the test. With count 3 and
        // max 5, n = 2 succeeds and n = 3 is refused with the count still 3.
        if ((int64_t)sl.count + n > sl.max) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
        if (previous)
            *previous = sl.count;
        sl.count += n;
        return TRUE;
    });
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

DWORD WINAPI WaitForMultipleObjects(DWORD n, const HANDLE *hs, BOOL wait_all, DWORD ms)
{
    if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || !hs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Handles are resolved to slots before the wait begins; the check on n above keeps the index
    // inside this array.
    int slots[MAXIMUM_WAIT_OBJECTS];
    ipc_space *sp = nullptr;
    for (DWORD i = 0; i < n; i++) {
        w32_kind k;
        sync_obj *o = sync_get(hs[i], W32_KIND_NONE, &k);
        // A mapping has a slot in the table but no signalled state to wait for.
        if (!o || k == W32_KIND_MAPPING) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // One wait runs under the lock of a single table, so all its objects must lie in the same
        // one.
        if (sp && o->sp != sp) {
            SetLastError(ERROR_INVALID_PARAMETER);   // objects of two machines
            return WAIT_FAILED;
        }
        sp = o->sp;
        slots[i] = o->slot;
        // Repeats are refused only for "all": a semaphore with count 1 listed twice would pass
        // both readiness tests and then be taken down to -1. Slots are compared, so two different
        // handles to one object are caught as well.
        for (DWORD j = 0; wait_all && j < i; j++)
            if (slots[j] == slots[i]) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
    }
    return wait_slots(sp, slots, n, wait_all != 0, ms);
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Recursive, so the owning thread can enter again without deadlocking and must leave as often
    // as it entered.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (cs->opaque) pthread_mutex_t, &a);
    pthread_mutexattr_destroy(&a);
}

// The section must be initialised and not held by any thread at this point, as
// pthread_mutex_destroy requires.
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(cs_lock(cs)); }
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(cs_lock(cs)); }
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(cs_lock(cs)); }
// pthread_mutex_trylock answers 0 on success, hence the comparison; the owning thread succeeds
// again and goes one level deeper.
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return pthread_mutex_trylock(cs_lock(cs)) == 0; }
