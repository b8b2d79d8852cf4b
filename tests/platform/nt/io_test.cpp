// Kernel stand-in: driver loading, names, dispatch, pending, cancel (also racing completion),
// per-process bookkeeping, DPC and timer order, waits on the virtual clock.
#include "platform/nt/nt.h"
#include "platform/win32/w32_base.h"
#include "platform/win32/w32_clock.h"
#include "platform/win32/w32_device.h"
#include "platform/win32/w32_sync.h"
#include "tests/support/pf_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A small driver: code 1 answers at once with the caller's process id; code 2 pends with a cancel
// routine until the test completes it through the completion DPC; every create and close is
// recorded with its process.
struct toy_ext {
    IRP *held;
    KDPC complete_dpc;
    std::vector<ULONG> *log;
};

std::vector<ULONG> events;

toy_ext *ext(DEVICE_OBJECT *d) { return (toy_ext *)d->DeviceExtension; }

void toy_cancel(DEVICE_OBJECT *dev, IRP *irp)
{
    ext(dev)->held = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The completion DPC: under the cancel spin lock, take the cancel routine away; a request whose
// routine is already gone is being cancelled and is left to the cancel routine.
void toy_complete(KDPC *, void *context, void *, void *)
{
    DEVICE_OBJECT *dev = (DEVICE_OBJECT *)context;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IRP *irp = ext(dev)->held;
    ext(dev)->held = nullptr;
    if (irp && !IoSetCancelRoutine(irp, nullptr))
        irp = nullptr;
    IoReleaseCancelSpinLock(irql);
    if (irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 7;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

NTSTATUS toy_dispatch(DEVICE_OBJECT *dev, IRP *irp)
{
    IO_STACK_LOCATION *s = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS st = STATUS_SUCCESS;
    ULONG_PTR info = 0;
    if (s->MajorFunction == IRP_MJ_CREATE || s->MajorFunction == IRP_MJ_CLOSE) {
        events.push_back(s->MajorFunction * 100000u + PsGetProcessId(s->FileObject->Process));
    } else if (s->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
        if (code == 1) {
            info = PsGetProcessId(irp->Process);
        } else if (code == 2) {
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, toy_cancel);
            ext(dev)->held = irp;
            IoReleaseCancelSpinLock(irql);
            return STATUS_PENDING;
        } else if (code == 3) {
            // Pended, and completed before the dispatch returns (as by another processor).
            IoMarkIrpPending(irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 3;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_PENDING;
        } else {
            st = STATUS_NOT_SUPPORTED;
        }
    }
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

int fail_entry = 0;

NTSTATUS toy_entry(DRIVER_OBJECT *drv, const char *)
{
    DEVICE_OBJECT *dev;
    NTSTATUS s = IoCreateDevice(drv, sizeof(toy_ext), "\\Device\\Toy0", 40000, 0, 0, &dev);
    if (!NT_SUCCESS(s))
        return s;
    KeInitializeDpc(&ext(dev)->complete_dpc, toy_complete, dev);
    IoCreateSymbolicLink("\\DosDevices\\TOY", "\\Device\\Toy0");
    drv->MajorFunction[IRP_MJ_CREATE] = drv->MajorFunction[IRP_MJ_CLOSE] = toy_dispatch;
    drv->MajorFunction[IRP_MJ_CLEANUP] = drv->MajorFunction[IRP_MJ_DEVICE_CONTROL] = toy_dispatch;
    return fail_entry ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

struct toy : ::testing::Test {
    DRIVER_OBJECT *drv = nullptr;
    void SetUp() override
    {
        events.clear();
        ASSERT_EQ(nt_driver_load(toy_entry, "\\Registry\\Machine\\System\\Toy", &drv), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        nt_dpc_flush();
        nt_driver_unload(drv);
        EXPECT_EQ(nt_object_count(), 0);
    }
    toy_ext *e() { return ext(drv->DeviceObject); }
};

TEST_F(toy, OpenThroughLinkDispatchAndDefaultRoutine)
{
    FILE_OBJECT *f;
    EXPECT_EQ(nt_open("\\\\.\\NOSUCH", &f), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(nt_open("\\\\.\\toy", &f), STATUS_SUCCESS);
    ULONG_PTR info = 0;
    EXPECT_EQ(nt_ioctl(f, 1, nullptr, 0, nullptr, 0, &info, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(info, PsGetProcessId(PsGetCurrentProcess()));
    EXPECT_EQ(nt_ioctl(f, 9, nullptr, 0, nullptr, 0, &info, nullptr), STATUS_NOT_SUPPORTED);
    // A major function the driver did not set gets the stand-in's refusal.
    drv->MajorFunction[IRP_MJ_DEVICE_CONTROL] = drv->MajorFunction[IRP_MJ_READ];
    EXPECT_EQ(nt_ioctl(f, 1, nullptr, 0, nullptr, 0, &info, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    drv->MajorFunction[IRP_MJ_DEVICE_CONTROL] = toy_dispatch;
    nt_close(f);
}

TEST(NtDriver, FailedEntryLeavesNoObjects)
{
    fail_entry = 1;
    DRIVER_OBJECT *drv;
    EXPECT_EQ(nt_driver_load(toy_entry, "", &drv), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(drv, nullptr);
    EXPECT_EQ(nt_object_count(), 0);
    fail_entry = 0;
}

TEST_F(toy, PendingRequestCompletesFromDpc)
{
    FILE_OBJECT *f;
    ASSERT_EQ(nt_open("\\Device\\Toy0", &f), STATUS_SUCCESS);
    IRP *irp;
    ASSERT_EQ(nt_ioctl(f, 2, nullptr, 0, nullptr, 0, nullptr, &irp), STATUS_PENDING);
    EXPECT_EQ(nt_request_wait(irp, 0, nullptr), STATUS_TIMEOUT);
    EXPECT_TRUE(KeInsertQueueDpc(&e()->complete_dpc, nullptr, nullptr));
    ULONG_PTR info = 0;
    EXPECT_EQ(nt_request_wait(irp, INFINITE, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 7u);
    nt_request_free(irp);
    nt_close(f);
}

TEST_F(toy, ClosingCancelsPendingRequest)
{
    FILE_OBJECT *f;
    ASSERT_EQ(nt_open("\\\\.\\TOY", &f), STATUS_SUCCESS);
    IRP *irp;
    ASSERT_EQ(nt_ioctl(f, 2, nullptr, 0, nullptr, 0, nullptr, &irp), STATUS_PENDING);
    nt_close(f);
    EXPECT_EQ(nt_request_wait(irp, 0, nullptr), STATUS_CANCELLED);
    EXPECT_EQ(e()->held, nullptr);
    // A completion DPC that comes later finds nothing to complete.
    KeInsertQueueDpc(&e()->complete_dpc, nullptr, nullptr);
    nt_dpc_flush();
    nt_request_free(irp);
}

// Completion and cancel race from two threads many times; each request is completed exactly once
// (a second completion would stop the process) with one of the two answers.
TEST_F(toy, CompletionRacingCancelCompletesOnce)
{
    FILE_OBJECT *f;
    ASSERT_EQ(nt_open("\\\\.\\TOY", &f), STATUS_SUCCESS);
    int cancelled = 0, done = 0;
    for (int i = 0; i < 200; i++) {
        IRP *irp;
        ASSERT_EQ(nt_ioctl(f, 2, nullptr, 0, nullptr, 0, nullptr, &irp), STATUS_PENDING);
        std::thread t([&] { IoCancelIrp(irp); });
        KeInsertQueueDpc(&e()->complete_dpc, nullptr, nullptr);
        t.join();
        NTSTATUS s = nt_request_wait(irp, INFINITE, nullptr);
        ASSERT_TRUE(s == STATUS_CANCELLED || s == STATUS_SUCCESS);
        (s == STATUS_CANCELLED ? cancelled : done)++;
        nt_dpc_flush();
        nt_request_free(irp);
    }
    EXPECT_EQ(cancelled + done, 200);
    nt_close(f);
}

// Closing a handle cancels its pended requests one by one.  A cancel routine may finish other
// requests too (a link reset ends both the send and the receive), and their callers may free them
// at once, before the close reaches them: the close must not touch a freed request.
IRP *pair[2];

void cancel_both(DEVICE_OBJECT *, IRP *irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    for (IRP *p : pair) {
        if (p != irp && !IoSetCancelRoutine(p, nullptr))
            continue;
        p->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(p, IO_NO_INCREMENT);
        if (p != irp)
            nt_request_free(p);   // what the other request's caller does once it sees it end
    }
}

TEST_F(toy, CloseSurvivesRequestsFreedWhileCancelling)
{
    FILE_OBJECT *f;
    ASSERT_EQ(nt_open("\\\\.\\TOY", &f), STATUS_SUCCESS);
    for (IRP *&p : pair) {
        ASSERT_EQ(nt_ioctl(f, 2, nullptr, 0, nullptr, 0, nullptr, &p), STATUS_PENDING);
        IoSetCancelRoutine(p, cancel_both);
    }
    e()->held = nullptr;
    IRP *first = pair[0];
    nt_close(f);
    EXPECT_EQ(nt_request_wait(first, 0, nullptr), STATUS_CANCELLED);
    nt_request_free(first);
}

TEST_F(toy, FakeProcessesOwnTheirHandles)
{
    PEPROCESS a = nt_process_create(), b = nt_process_create();
    ASSERT_NE(PsGetProcessId(a), PsGetProcessId(b));
    PEPROCESS prev = nt_process_enter(a);
    FILE_OBJECT *fa;
    ASSERT_EQ(nt_open("\\\\.\\TOY", &fa), STATUS_SUCCESS);
    nt_process_enter(b);
    FILE_OBJECT *fb;
    ASSERT_EQ(nt_open("\\\\.\\TOY", &fb), STATUS_SUCCESS);
    ULONG_PTR info;
    nt_ioctl(fb, 1, nullptr, 0, nullptr, 0, &info, nullptr);
    EXPECT_EQ(info, PsGetProcessId(b));
    EXPECT_EQ(fa->Process, a);
    nt_close(fa);   // closed from b's context: the handle still names a
    nt_process_enter(prev);
    nt_close(fb);
    std::vector<ULONG> want = {IRP_MJ_CREATE * 100000u + PsGetProcessId(a), IRP_MJ_CREATE * 100000u + PsGetProcessId(b),
                               IRP_MJ_CLOSE * 100000u + PsGetProcessId(a), IRP_MJ_CLOSE * 100000u + PsGetProcessId(b)};
    EXPECT_EQ(events, want);
    nt_process_destroy(a);
    nt_process_destroy(b);
}

// The driver reached as a Win32 device: a direct answer, a pended request finished by the
// driver, one cancelled by CancelIo, and one cancelled by closing the handle.
TEST_F(toy, ReachedThroughWin32DeviceRouting)
{
    ASSERT_EQ(nt_device_publish("TOY"), 1);
    EXPECT_EQ(nt_device_publish("toy"), 0) << "name taken";
    HANDLE h = w32_device_open("\\\\.\\TOY", 0, 0, nullptr, 3, 0x40000000u, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(got, PsGetProcessId(PsGetCurrentProcess()));
    EXPECT_FALSE(DeviceIoControl(h, 9, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(h, 2, nullptr, 0, nullptr, 0, &got, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    KeInsertQueueDpc(&e()->complete_dpc, nullptr, nullptr);
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
    EXPECT_EQ(got, 7u);
    // A request the driver pended is pending for an overlapped caller even when it completed
    // before the dispatch returned (a caller told it was done at once would read answers a pended
    // request never writes).  Without OVERLAPPED the call waits and answers.
    got = 0;
    EXPECT_FALSE(DeviceIoControl(h, 3, nullptr, 0, nullptr, 0, &got, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
    EXPECT_EQ(got, 3u);
    got = 0;
    EXPECT_TRUE(DeviceIoControl(h, 3, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(got, 3u);
    EXPECT_FALSE(DeviceIoControl(h, 2, nullptr, 0, nullptr, 0, &got, &ov));
    EXPECT_TRUE(CancelIo(h));
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(DeviceIoControl(h, 2, nullptr, 0, nullptr, 0, &got, &ov));
    CloseHandle(h);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(e()->held, nullptr);
    CloseHandle(ov.hEvent);
    EXPECT_EQ(nt_device_unpublish("TOY"), 1);
}

// ---- DPCs, timers and waits ----
std::mutex order_lock;
std::vector<int> order;

void record(KDPC *, void *ctx, void *, void *)
{
    std::lock_guard<std::mutex> g(order_lock);
    order.push_back((int)(intptr_t)ctx);
}

TEST(NtDpc, RunInQueueOrderOnceEachAndRemovable)
{
    order.clear();
    KDPC d[4];
    for (int i = 0; i < 4; i++)
        KeInitializeDpc(&d[i], record, (void *)(intptr_t)i);
    // Hold the DPC thread so that the queue is seen whole.
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, 0);
    KDPC blocker;
    KeInitializeDpc(&blocker, [](KDPC *, void *g, void *, void *) {
        KeWaitForSingleObject(g, Executive, KernelMode, 0, nullptr);
    }, &gate);
    KeInsertQueueDpc(&blocker, nullptr, nullptr);
    EXPECT_TRUE(KeInsertQueueDpc(&d[2], nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&d[0], nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&d[2], nullptr, nullptr)) << "already queued";
    EXPECT_TRUE(KeInsertQueueDpc(&d[3], nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&d[1], nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&d[3]));
    EXPECT_FALSE(KeRemoveQueueDpc(&d[3]));
    KeSetEvent(&gate, 0, 0);
    ASSERT_TRUE(nt_dpc_flush());
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
    nt_event_free(&gate);
}

LARGE_INTEGER relative_ms(int64_t ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

TEST(NtTimer, FireInDueOrderOnTheVirtualClock)
{
    w32_clock_use_virtual(0);
    order.clear();
    KTIMER t[3];
    KDPC d[3];
    for (int i = 0; i < 3; i++) {
        KeInitializeTimer(&t[i]);
        KeInitializeDpc(&d[i], record, (void *)(intptr_t)i);
    }
    EXPECT_FALSE(KeSetTimer(&t[0], relative_ms(5000), &d[0]));
    EXPECT_FALSE(KeSetTimer(&t[1], relative_ms(50), &d[1]));
    EXPECT_FALSE(KeSetTimer(&t[2], relative_ms(100), &d[2]));
    EXPECT_TRUE(KeSetTimer(&t[2], relative_ms(20), &d[2])) << "re-set";
    EXPECT_TRUE(KeCancelTimer(&t[0]));
    EXPECT_FALSE(KeCancelTimer(&t[0]));
    w32_clock_advance(60);
    // A timer shows as fired just after its DPC is queued (so that a driver seeing it fired can
    // take the DPC back), so its DPC may run before it shows: wait for both.
    for (int ms = 0; ms < 5000; ms++) {
        nt_dpc_flush();
        std::lock_guard<std::mutex> g(order_lock);
        if (order.size() == 2 && KeReadStateTimer(&t[1]))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_TRUE(KeReadStateTimer(&t[1]));
    EXPECT_FALSE(KeReadStateTimer(&t[0]));
    w32_clock_use_real();
}

// A timer that has fired has its DPC queued by then: a driver that sees the timer signalled (or
// KeCancelTimer answer FALSE) can take the DPC back out before freeing it.
TEST(NtTimer, FiredTimerHasItsDpcQueued)
{
    w32_clock_use_virtual(0);
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, 0);
    KDPC blocker, d;
    KeInitializeDpc(&blocker, [](KDPC *, void *g, void *, void *) {
        KeWaitForSingleObject(g, Executive, KernelMode, 0, nullptr);
    }, &gate);
    KeInitializeDpc(&d, record, nullptr);
    KeInsertQueueDpc(&blocker, nullptr, nullptr);
    for (int round = 0; round < 50; round++) {
        KTIMER t;
        KeInitializeTimer(&t);
        KeSetTimer(&t, relative_ms(10), &d);
        w32_clock_advance(20);
        while (!KeReadStateTimer(&t))
            std::this_thread::yield();
        EXPECT_FALSE(KeCancelTimer(&t));
        ASSERT_TRUE(KeRemoveQueueDpc(&d)) << "round " << round;
    }
    KeSetEvent(&gate, 0, 0);
    nt_dpc_flush();
    nt_event_free(&gate);
    w32_clock_use_real();
}

TEST(NtWait, TimeOutsFollowTheVirtualClockAndAlertsEndWaits)
{
    w32_clock_use_virtual(0);
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, 0);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, 0, &zero), STATUS_TIMEOUT);
    std::atomic<NTSTATUS> got{-1};
    std::thread waiter([&] {
        LARGE_INTEGER t = relative_ms(30000);
        got = KeWaitForSingleObject(&e, Executive, KernelMode, 0, &t);
    });
    ASSERT_TRUE(w32_clock_wait_blocked(1));
    w32_clock_advance(29999);
    EXPECT_EQ(got.load(), -1);
    w32_clock_advance(1);
    waiter.join();
    EXPECT_EQ(got.load(), STATUS_TIMEOUT);
    // Alertable: another thread alerts the waiter; a non-alertable wait ignores alerts.
    std::atomic<KTHREAD *> who{nullptr};
    std::thread alertable([&] {
        who = KeGetCurrentThread();
        got = KeWaitForSingleObject(&e, UserRequest, UserMode, 1, nullptr);
    });
    while (!who.load())
        std::this_thread::yield();
    KeAlertThread(who.load());
    alertable.join();
    EXPECT_EQ(got.load(), STATUS_ALERTED);
    KeSetEvent(&e, 0, 0);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, 0, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, 0, &zero), STATUS_TIMEOUT) << "auto-reset";
    nt_event_free(&e);
    w32_clock_use_real();
}

// A thread outlives the machine it first waited in (a test program runs many machines), and the
// driver's objects stay in the machine they were made in: the thread's alertable waits work on
// objects of either machine, an alert ends one wait, and an alert sent before the thread ever
// waited ends its first wait.
TEST(NtWait, AlertableWaitsWorkOnObjectsOfEveryMachine)
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    pf_temp_machine first;
    KEVENT old_one;
    KeInitializeEvent(&old_one, NotificationEvent, 1);
    std::thread([] {
        KeAlertThread(KeGetCurrentThread());
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, 0);
        EXPECT_EQ(KeWaitForSingleObject(&e, UserRequest, UserMode, 1, nullptr), STATUS_ALERTED);
        nt_event_free(&e);
    }).join();
    EXPECT_EQ(KeWaitForSingleObject(&old_one, UserRequest, UserMode, 1, &zero), STATUS_SUCCESS);
    {
        pf_temp_machine second;
        KEVENT fresh;
        KeInitializeEvent(&fresh, NotificationEvent, 1);
        for (KEVENT *e : {&fresh, &old_one}) {
            EXPECT_EQ(KeWaitForSingleObject(e, UserRequest, UserMode, 1, &zero), STATUS_SUCCESS);
            KeClearEvent(e);
            KeAlertThread(KeGetCurrentThread());
            EXPECT_EQ(KeWaitForSingleObject(e, UserRequest, UserMode, 1, nullptr), STATUS_ALERTED);
            EXPECT_EQ(KeWaitForSingleObject(e, UserRequest, UserMode, 1, &zero), STATUS_TIMEOUT) << "one alert, one wait";
        }
        nt_event_free(&fresh);
    }
    nt_event_free(&old_one);
}

TEST(NtWait, SemaphoreCountsAndLimit)
{
    KSEMAPHORE s;
    KeInitializeSemaphore(&s, 1, 2);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, 0, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, 0, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 2, 0), 0);
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, 0, &zero), STATUS_SUCCESS);
    nt_semaphore_free(&s);
}

}  // namespace
