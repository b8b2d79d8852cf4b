// Kernel execution: spin locks, IRQL, events, semaphores and waits, thread alerts, fake
// processes, the DPC thread, the timer thread and interrupt objects.
//
// Events and semaphores are Win32 stand-in objects, so every kernel wait reads the one clock.
// Deferred calls run in the order they were queued, on the DPC thread or on the card thread whose
// interrupt routine queued them (below).  The timer thread sleeps on
// a Win32 event with the time to the earliest due timer, so under the virtual clock it wakes when
// a test advances time; due timers fire in due order (then in the order they were set).  Both
// start at their first use; when the system gives no thread then, the DPC or timer stays queued
// and the next KeInsertQueueDpc, KeSetTimer or nt_dpc_flush tries again.
#include "platform/nt/nt.h"
#include "platform/win32/w32_base.h"
#include "platform/win32/w32_clock.h"
#include "platform/win32/w32_process.h"
#include "platform/win32/w32_sync.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

// ---- Processes ----
struct EPROCESS {
    ULONG id;
};

namespace {
EPROCESS host_process{0};
std::atomic<ULONG> next_process_id{1000};
thread_local PEPROCESS current_process;
thread_local KIRQL current_irql;
}  // namespace

PEPROCESS PsGetCurrentProcess(void)
{
    if (current_process)
        return current_process;
    if (!host_process.id)
        host_process.id = (ULONG)getpid();
    return &host_process;
}

ULONG PsGetProcessId(PEPROCESS p) { return p->id; }

PEPROCESS nt_process_create(void) { return new EPROCESS{next_process_id++}; }

void nt_process_destroy(PEPROCESS p)
{
    if (p != &host_process)
        delete p;
}

PEPROCESS nt_process_enter(PEPROCESS p)
{
    PEPROCESS old = PsGetCurrentProcess();
    current_process = p;
    return old;
}

// ---- Spin locks and IRQL ----
void KeInitializeSpinLock(KSPIN_LOCK *) {}
void KeAcquireSpinLock(KSPIN_LOCK *l, KIRQL *old)
{
    l->m.lock();
    if (old)
        *old = current_irql;
}
void KeReleaseSpinLock(KSPIN_LOCK *l, KIRQL) { l->m.unlock(); }
KIRQL KeGetCurrentIrql(void) { return current_irql; }
void KeRaiseIrql(KIRQL irql, KIRQL *old)
{
    *old = current_irql;
    current_irql = irql;
}
void KeLowerIrql(KIRQL irql) { current_irql = irql; }

// ---- Events, semaphores, waits and alerts ----
// A thread's alert is an event in each machine the thread has waited alertably in (a test program
// runs many machines, and the driver's objects stay in the machine they were made in): a wait
// cannot mix objects of two machines, so it takes the alert event beside its object.  An alert
// sets them all; the wait it ends clears the others, so one alert ends one wait.
struct KTHREAD {
    std::mutex lock;
    std::vector<HANDLE> alerts;
    bool pending = false;  // alerted while waiting in no machine yet
    ~KTHREAD()
    {
        for (HANDLE h : alerts)
            CloseHandle(h);
    }
    HANDLE alert_beside(HANDLE object)
    {
        std::lock_guard<std::mutex> g(lock);
        for (HANDLE h : alerts)
            if (w32_sync_same_machine(h, object))
                return h;
        HANDLE h = w32_event_beside(object);
        if (h)
            alerts.push_back(h);
        if (h && pending)
            SetEvent(h);
        return h;
    }
    void alert()
    {
        std::lock_guard<std::mutex> g(lock);
        pending = true;
        for (HANDLE h : alerts)
            SetEvent(h);
    }
    void alerted()
    {
        std::lock_guard<std::mutex> g(lock);
        pending = false;
        for (HANDLE h : alerts)
            ResetEvent(h);
    }
};

namespace {
thread_local KTHREAD this_thread;

DWORD timeout_ms(const LARGE_INTEGER *t)
{
    if (!t)
        return INFINITE;
    int64_t q = t->QuadPart;
    if (q < 0) {
        uint64_t ms = ((uint64_t)(-q) + 9999) / 10000;
        return ms >= INFINITE ? INFINITE - 1 : (DWORD)ms;
    }
    int64_t rel = q / 10000 - (int64_t)w32_clock_now();
    return rel <= 0 ? 0 : (DWORD)rel;
}
}  // namespace

void KeInitializeEvent(KEVENT *e, EVENT_TYPE type, BOOLEAN state)
{
    e->h = CreateEventA(nullptr, type == NotificationEvent, state, nullptr);
}
LONG KeSetEvent(KEVENT *e, LONG, BOOLEAN)
{
    SetEvent(e->h);
    return 0;
}
void KeClearEvent(KEVENT *e) { ResetEvent(e->h); }
LONG KeResetEvent(KEVENT *e)
{
    LONG was = KeReadStateEvent(e);
    ResetEvent(e->h);
    return was;
}
LONG KeReadStateEvent(KEVENT *e) { return WaitForSingleObject(e->h, 0) == WAIT_OBJECT_0; }
void KeInitializeSemaphore(KSEMAPHORE *s, LONG count, LONG limit)
{
    s->h = CreateSemaphoreA(nullptr, count, limit, nullptr);
    s->limit = limit;
}
LONG KeReleaseSemaphore(KSEMAPHORE *s, LONG, LONG adjustment, BOOLEAN)
{
    LONG prev = 0;
    ReleaseSemaphore(s->h, adjustment, &prev);
    return prev;
}
void nt_event_free(KEVENT *e)
{
    CloseHandle(e->h);
    e->h = nullptr;
}
void nt_semaphore_free(KSEMAPHORE *s)
{
    CloseHandle(s->h);
    s->h = nullptr;
}

// The object is a KEVENT or KSEMAPHORE; both begin with their handle.
NTSTATUS KeWaitForSingleObject(void *object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN alertable, LARGE_INTEGER *timeout)
{
    HANDLE hs[2] = {*(HANDLE *)object, nullptr};
    if (alertable)
        hs[1] = this_thread.alert_beside(hs[0]);
    DWORD r = WaitForMultipleObjects(alertable && hs[1] ? 2 : 1, hs, FALSE, timeout_ms(timeout));
    if (r == WAIT_OBJECT_0)
        return STATUS_SUCCESS;
    if (r == WAIT_OBJECT_0 + 1)
        return this_thread.alerted(), STATUS_ALERTED;
    return STATUS_TIMEOUT;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, void *objects[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN alertable, LARGE_INTEGER *timeout, void *)
{
    if (type != WaitAny || count == 0 || count > 2)
        return STATUS_INVALID_PARAMETER;
    HANDLE hs[3];
    for (ULONG i = 0; i < count; i++)
        hs[i] = *(HANDLE *)objects[i];
    hs[count] = alertable ? this_thread.alert_beside(hs[0]) : nullptr;
    DWORD r = WaitForMultipleObjects(hs[count] ? count + 1 : count, hs, FALSE, timeout_ms(timeout));
    if (r < WAIT_OBJECT_0 + count)
        return STATUS_WAIT_0 + (NTSTATUS)(r - WAIT_OBJECT_0);
    if (r == WAIT_OBJECT_0 + count)
        return this_thread.alerted(), STATUS_ALERTED;
    return STATUS_TIMEOUT;
}

KTHREAD *KeGetCurrentThread(void) { return &this_thread; }
void KeAlertThread(KTHREAD *t) { t->alert(); }

// ---- Deferred calls ----
// Deferred calls run one at a time, in the order they were queued: on the DPC thread, or on a
// board's free-running card thread at the end of an interrupt delivery whose routine queued them,
// as a processor runs the DPCs it queued when it leaves the interrupt (the card thread holds no
// lock of anyone's there).  Each thread that must be woken for a completion waits for a processor
// on a busy machine, so a waiter's wake-up then takes one hand-over instead of two.
namespace {

struct dpc_queue {
    std::mutex m;
    std::condition_variable work;   // the DPC thread waits for calls
    std::condition_variable idle;   // nt_dpc_flush waits for none queued and none running
    KDPC *head = nullptr, *tail = nullptr;
    int running = 0;
    int thread_waits = 0;   // the DPC thread waits on work
    bool started = false;
};
// Never destroyed: the detached DPC thread waits on it until the process ends.
dpc_queue &dq = *new dpc_queue;
// Set while the card thread runs an interrupt routine: what it queues, it runs itself after.
thread_local int runs_own_dpcs;

// Runs the first queued call with the lock let go (held again on return).
void run_first(std::unique_lock<std::mutex> &g)
{
    KDPC *d = dq.head;
    dq.head = d->next;
    if (!dq.head)
        dq.tail = nullptr;
    d->queued = 0;
    void *ctx = d->context, *a1 = d->arg1, *a2 = d->arg2;
    PKDEFERRED_ROUTINE r = d->routine;
    dq.running = 1;
    g.unlock();
    r(d, ctx, a1, a2);
    g.lock();
    dq.running = 0;
}

// After a call (lock held): the DPC thread is woken for calls left to it, flushers once none is
// left.  The wakes come after the lock is let go, so the woken thread finds it free.
void after_calls(std::unique_lock<std::mutex> &g)
{
    bool wake = dq.head && !dq.running && dq.thread_waits, idle = !dq.head && !dq.running;
    g.unlock();
    if (wake)
        dq.work.notify_one();
    if (idle)
        dq.idle.notify_all();
    g.lock();
}

void dpc_thread(void)
{
    std::unique_lock<std::mutex> g(dq.m);
    for (;;) {
        while (!dq.head || dq.running) {
            dq.thread_waits = 1;
            dq.work.wait(g);
            dq.thread_waits = 0;
        }
        run_first(g);
        after_calls(g);
    }
}

// The card thread's calls, at the end of its interrupt delivery; bounded, the rest (and all of
// them while another call runs) left to the DPC thread.
void run_own_dpcs(void)
{
    std::unique_lock<std::mutex> g(dq.m);
    for (int n = 0; n < 8 && dq.head && !dq.running; n++)
        run_first(g);
    after_calls(g);
}

}  // namespace

void KeInitializeDpc(KDPC *dpc, PKDEFERRED_ROUTINE routine, void *context)
{
    *dpc = KDPC{routine, context, nullptr, nullptr, 0, nullptr};
}

BOOLEAN KeInsertQueueDpc(KDPC *dpc, void *arg1, void *arg2)
{
    std::unique_lock<std::mutex> g(dq.m);
    if (dpc->queued)
        return FALSE;
    if (!dq.started)
        dq.started = w32_thread_start(nullptr, dpc_thread) != 0;
    dpc->queued = 1;
    dpc->arg1 = arg1;
    dpc->arg2 = arg2;
    dpc->next = nullptr;
    if (dq.tail)
        dq.tail->next = dpc;
    else
        dq.head = dpc;
    dq.tail = dpc;
    bool wake = !runs_own_dpcs && !dq.running && dq.thread_waits;
    g.unlock();
    if (wake)
        dq.work.notify_one();
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(KDPC *dpc)
{
    std::lock_guard<std::mutex> g(dq.m);
    if (!dpc->queued)
        return FALSE;
    KDPC *prev = nullptr;
    for (KDPC *d = dq.head; d; prev = d, d = d->next)
        if (d == dpc) {
            (prev ? prev->next : dq.head) = d->next;
            if (dq.tail == d)
                dq.tail = prev;
            break;
        }
    dpc->queued = 0;
    return TRUE;
}

int nt_dpc_flush(void)
{
    std::unique_lock<std::mutex> g(dq.m);
    if (!dq.started && dq.head)
        dq.started = w32_thread_start(nullptr, dpc_thread) != 0;
    if (dq.head && !dq.running)
        dq.work.notify_one();
    return dq.idle.wait_for(g, std::chrono::seconds(10), [] { return !dq.head && !dq.running; });
}

// ---- Timers ----
namespace {

struct timer_state {
    std::mutex m;
    std::vector<KTIMER *> set;   // in the order they were set
    HANDLE wake = nullptr;
    bool started = false;
};
timer_state &ts = *new timer_state;   // as above, for the timer thread

void timer_thread(void)
{
    for (;;) {
        DWORD wait = INFINITE;
        bool fired = false;
        {
            // The DPCs are queued before the lock is given back, so a KeCancelTimer that comes
            // later finds the DPC queued (KeRemoveQueueDpc or nt_dpc_flush reach it) instead of
            // having it queued after the driver freed it.
            std::lock_guard<std::mutex> g(ts.m);
            int64_t now = (int64_t)w32_clock_now();
            for (;;) {   // fire every due timer, earliest first
                KTIMER *first = nullptr;
                for (KTIMER *t : ts.set)
                    if (t->due_ms <= now && (!first || t->due_ms < first->due_ms))
                        first = t;
                if (!first)
                    break;
                ts.set.erase(std::find(ts.set.begin(), ts.set.end(), first));
                first->due_ms = -1;
                if (first->dpc)
                    KeInsertQueueDpc(first->dpc, nullptr, nullptr);
                __atomic_store_n(&first->signalled, 1, __ATOMIC_RELEASE);
                fired = true;
            }
            for (KTIMER *t : ts.set)
                if ((DWORD)(t->due_ms - now) < wait)
                    wait = (DWORD)(t->due_ms - now);
        }
        if (!fired)
            WaitForSingleObject(ts.wake, wait);
    }
}

// The timer thread computes its wait from the clock it read under the lock; a clock that moves
// before the wait begins would stretch that wait past the due time (forever, on a virtual clock
// that is not advanced again).  Every clock change therefore wakes it to look again.
void timer_clock_changed(void)
{
    if (HANDLE w = __atomic_load_n(&ts.wake, __ATOMIC_ACQUIRE))
        SetEvent(w);
}

}  // namespace

void KeInitializeTimer(KTIMER *t) { *t = KTIMER{-1, nullptr, 0}; }

BOOLEAN KeSetTimer(KTIMER *t, LARGE_INTEGER due, KDPC *dpc)
{
    std::lock_guard<std::mutex> g(ts.m);
    if (!ts.started) {
        if (!__atomic_load_n(&ts.wake, __ATOMIC_ACQUIRE)) {
            __atomic_store_n(&ts.wake, CreateEventA(nullptr, FALSE, FALSE, nullptr), __ATOMIC_RELEASE);
            w32_clock_on_change(timer_clock_changed);
        }
        ts.started = w32_thread_start(nullptr, timer_thread) != 0;
    }
    BOOLEAN was = t->due_ms >= 0;
    if (was)
        ts.set.erase(std::find(ts.set.begin(), ts.set.end(), t));
    int64_t now = (int64_t)w32_clock_now();
    t->due_ms = due.QuadPart < 0 ? now + (-due.QuadPart + 9999) / 10000 : due.QuadPart / 10000;
    t->dpc = dpc;
    __atomic_store_n(&t->signalled, 0, __ATOMIC_RELEASE);
    ts.set.push_back(t);
    SetEvent(ts.wake);
    return was;
}

BOOLEAN KeCancelTimer(KTIMER *t)
{
    std::lock_guard<std::mutex> g(ts.m);
    if (t->due_ms < 0)
        return FALSE;
    ts.set.erase(std::find(ts.set.begin(), ts.set.end(), t));
    t->due_ms = -1;
    return TRUE;
}

BOOLEAN KeReadStateTimer(KTIMER *t) { return (BOOLEAN)__atomic_load_n(&t->signalled, __ATOMIC_ACQUIRE); }

// ---- Interrupts ----
// The service routine runs holding the interrupt's lock.  When the board raises its line on a
// thread that already holds the lock (inside KeSynchronizeExecution or the routine itself), the
// call is remembered and the routine runs again when the lock is given back, as a real interrupt
// would be taken once the synchronised section ends.
struct KINTERRUPT {
    std::mutex m;
    std::atomic<std::thread::id> owner{};
    int pending = 0;
    PKSERVICE_ROUTINE isr;
    void *context;
    bd_board *board;
};

namespace {

std::atomic<int> interrupts{0};

void run_pending(KINTERRUPT *i)
{
    for (int round = 0; round < 8 && i->pending; round++) {
        i->pending = 0;
        i->isr(i, i->context);
    }
}

void interrupt_fire(void *ctx)
{
    KINTERRUPT *i = (KINTERRUPT *)ctx;
    if (i->owner.load() == std::this_thread::get_id()) {
        i->pending = 1;
        return;
    }
    int own = bd_is_card_thread(i->board);
    {
        std::lock_guard<std::mutex> g(i->m);
        i->owner = std::this_thread::get_id();
        i->pending = 1;
        runs_own_dpcs = own;
        run_pending(i);
        runs_own_dpcs = 0;
        i->owner = std::thread::id();
    }
    if (own)
        run_own_dpcs();
}

}  // namespace

NTSTATUS IoConnectInterrupt(KINTERRUPT **out, PKSERVICE_ROUTINE isr, void *context, ULONG vector)
{
    *out = nullptr;
    bd_board *b = nullptr;
    for (int k = 0; k < nt_board_count(); k++)
        if (vector == NT_VECTOR_BASE + (ULONG)k)
            b = nt_board(k);
    if (!b)
        return STATUS_INVALID_PARAMETER;
    KINTERRUPT *i = new KINTERRUPT();
    i->isr = isr;
    i->context = context;
    i->board = b;
    bd_set_irq(b, interrupt_fire, i);
    interrupts++;
    *out = i;
    return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(KINTERRUPT *i)
{
    if (!i)
        return;
    bd_set_irq(i->board, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> g(i->m);   // a routine that is running finishes first
    }
    delete i;
    interrupts--;
}

int nt_interrupts_connected(void) { return interrupts; }

BOOLEAN KeSynchronizeExecution(KINTERRUPT *i, PKSYNCHRONIZE_ROUTINE routine, void *context)
{
    std::lock_guard<std::mutex> g(i->m);
    i->owner = std::this_thread::get_id();
    BOOLEAN r = routine(context);
    run_pending(i);
    i->owner = std::thread::id();
    return r;
}
