// Drivers, devices, names and request packets: loading a driver, the object name space, the
// caller's open / device control / close, completion, pending and cancel.
//
// Invariant: a request is completed exactly once; completing it twice is a driver fault and stops
// the process with a message (a test then shows it at once).  Pended requests stay on their
// handle's list until the caller frees them, so closing a handle can cancel what is still open.
#include "platform/nt/nt.h"
#include "platform/win32/w32_base.h"
#include "platform/win32/w32_sync.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>

namespace {

std::mutex names_lock;
std::map<std::string, DEVICE_OBJECT *> devices;   // lower-case name -> device
std::map<std::string, std::string> links;         // lower-case link -> target name
std::mutex cancel_lock;                           // the cancel spin lock
std::mutex irps_lock;
std::list<IRP *> outstanding;                     // requests not yet freed

std::string lower(const char *s)
{
    std::string r(s ? s : "");
    for (auto &c : r)
        c = (char)tolower((unsigned char)c);
    return r;
}

NTSTATUS not_supported(DEVICE_OBJECT *, IRP *irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

void remove_links_to(const std::string &target)
{
    for (auto it = links.begin(); it != links.end();)
        it = lower(it->second.c_str()) == target ? links.erase(it) : std::next(it);
}

IRP *irp_new(FILE_OBJECT *f, UCHAR major)
{
    IRP *irp = new IRP();
    irp->done_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    irp->Process = PsGetCurrentProcess();
    irp->Stack.MajorFunction = major;
    irp->Stack.DeviceObject = f->DeviceObject;
    irp->Stack.FileObject = f;
    std::lock_guard<std::mutex> g(irps_lock);
    outstanding.push_back(irp);
    return irp;
}

NTSTATUS dispatch(IRP *irp)
{
    DEVICE_OBJECT *dev = irp->Stack.DeviceObject;
    return dev->DriverObject->MajorFunction[irp->Stack.MajorFunction](dev, irp);
}

// Sends a request that the driver must complete before returning.
NTSTATUS send_sync(FILE_OBJECT *f, UCHAR major)
{
    IRP *irp = irp_new(f, major);
    NTSTATUS s = dispatch(irp);
    if (s == STATUS_PENDING)
        s = nt_request_wait(irp, INFINITE, nullptr);
    nt_request_free(irp);
    return s;
}

}  // namespace

NTSTATUS nt_driver_load(PDRIVER_INITIALIZE entry, const char *registry_path, DRIVER_OBJECT **out)
{
    DRIVER_OBJECT *drv = new DRIVER_OBJECT();
    for (auto &f : drv->MajorFunction)
        f = not_supported;
    NTSTATUS s = entry(drv, registry_path);
    if (!NT_SUCCESS(s)) {
        while (drv->DeviceObject)
            IoDeleteDevice(drv->DeviceObject);
        delete drv;
        drv = nullptr;
    }
    *out = drv;
    return s;
}

void nt_driver_unload(DRIVER_OBJECT *drv)
{
    if (!drv)
        return;
    if (drv->DriverUnload)
        drv->DriverUnload(drv);
    while (drv->DeviceObject)
        IoDeleteDevice(drv->DeviceObject);
    delete drv;
}

NTSTATUS IoCreateDevice(DRIVER_OBJECT *drv, ULONG ext_size, const char *name, ULONG type, ULONG chars,
                        BOOLEAN exclusive, DEVICE_OBJECT **out)
{
    *out = nullptr;
    if (name && strlen(name) >= sizeof(DEVICE_OBJECT::Name))
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(names_lock);
    if (name && devices.count(lower(name)))
        return STATUS_OBJECT_NAME_COLLISION;
    DEVICE_OBJECT *dev = new DEVICE_OBJECT();
    dev->DeviceExtension = ext_size ? calloc(1, ext_size) : nullptr;
    dev->DriverObject = drv;
    dev->DeviceType = type;
    if (name) {
        snprintf(dev->Name, sizeof dev->Name, "%s", name);
        devices[lower(name)] = dev;
    }
    dev->NextDevice = drv->DeviceObject;
    drv->DeviceObject = dev;
    *out = dev;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT *dev)
{
    std::lock_guard<std::mutex> g(names_lock);
    if (dev->Name[0]) {
        devices.erase(lower(dev->Name));
        remove_links_to(lower(dev->Name));
    }
    for (DEVICE_OBJECT **p = &dev->DriverObject->DeviceObject; *p; p = &(*p)->NextDevice)
        if (*p == dev) {
            *p = dev->NextDevice;
            break;
        }
    free(dev->DeviceExtension);
    delete dev;
}

NTSTATUS IoCreateSymbolicLink(const char *link, const char *target)
{
    std::lock_guard<std::mutex> g(names_lock);
    if (links.count(lower(link)))
        return STATUS_OBJECT_NAME_COLLISION;
    links[lower(link)] = target;
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(const char *link)
{
    std::lock_guard<std::mutex> g(names_lock);
    return links.erase(lower(link)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

int nt_object_count(void)
{
    std::lock_guard<std::mutex> g(names_lock);
    return (int)(devices.size() + links.size());
}

// The done event is set last: a waiter may free the request as soon as it is set.
void IoCompleteRequest(IRP *irp, UCHAR)
{
    if (__atomic_exchange_n(&irp->completed, 1, __ATOMIC_ACQ_REL)) {
        fprintf(stderr, "kernel stand-in: request completed twice\n");
        abort();
    }
    if (__atomic_exchange_n(&irp->hook_state, 2, __ATOMIC_ACQ_REL) == 1)
        irp->hook(irp, irp->hook_ctx);
    SetEvent(irp->done_event);
}

PDRIVER_CANCEL IoSetCancelRoutine(IRP *irp, PDRIVER_CANCEL routine)
{
    return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_ACQ_REL);
}

void IoAcquireCancelSpinLock(KIRQL *irql)
{
    cancel_lock.lock();
    if (irql)
        *irql = 0;
}

void IoReleaseCancelSpinLock(KIRQL) { cancel_lock.unlock(); }

BOOLEAN IoCancelIrp(IRP *irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&irp->Cancel, 1, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    irp->CancelIrql = irql;
    routine(irp->Stack.DeviceObject, irp);   // releases the cancel spin lock
    return TRUE;
}

NTSTATUS nt_open(const char *name, FILE_OBJECT **out)
{
    *out = nullptr;
    std::string n = name ? name : "";
    if (n.compare(0, 4, "\\\\.\\") == 0)
        n = "\\DosDevices\\" + n.substr(4);
    DEVICE_OBJECT *dev = nullptr;
    {
        std::lock_guard<std::mutex> g(names_lock);
        auto l = links.find(lower(n.c_str()));
        if (l != links.end())
            n = l->second;
        auto d = devices.find(lower(n.c_str()));
        if (d != devices.end())
            dev = d->second;
    }
    if (!dev)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    FILE_OBJECT *f = new FILE_OBJECT();
    f->DeviceObject = dev;
    f->Process = PsGetCurrentProcess();
    NTSTATUS s = send_sync(f, IRP_MJ_CREATE);
    if (!NT_SUCCESS(s)) {
        delete f;
        return s;
    }
    *out = f;
    return s;
}

static IRP *ioctl_irp(FILE_OBJECT *f, ULONG code, void *in, ULONG in_len, void *out, ULONG out_len)
{
    IRP *irp = irp_new(f, IRP_MJ_DEVICE_CONTROL);
    irp->Stack.Parameters.DeviceIoControl.IoControlCode = code;
    irp->Stack.Parameters.DeviceIoControl.Type3InputBuffer = in;
    irp->Stack.Parameters.DeviceIoControl.InputBufferLength = in_len;
    irp->Stack.Parameters.DeviceIoControl.OutputBufferLength = out_len;
    irp->UserBuffer = out;
    return irp;
}

NTSTATUS nt_ioctl_hooked(FILE_OBJECT *f, ULONG code, void *in, ULONG in_len, void *out, ULONG out_len,
                         void (*hook)(IRP *, void *), void *ctx, ULONG_PTR *information, IRP **pending)
{
    IRP *irp = ioctl_irp(f, code, in, in_len, out, out_len);
    irp->hook = hook;
    irp->hook_ctx = ctx;
    NTSTATUS s = dispatch(irp);
    int dispatching = 0;
    *pending = nullptr;
    if (s == STATUS_PENDING) {
        // A pended request stays pending for the caller, also when it completed before the
        // dispatch returned: its completion is then told here, once the completing thread is done.
        if (!__atomic_compare_exchange_n(&irp->hook_state, &dispatching, 1, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            nt_request_wait(irp, INFINITE, nullptr);
            hook(irp, ctx);
        }
        *pending = irp;
        return s;
    }
    s = nt_request_wait(irp, INFINITE, information);
    nt_request_free(irp);
    return s;
}

NTSTATUS nt_ioctl(FILE_OBJECT *f, ULONG code, void *in, ULONG in_len, void *out, ULONG out_len,
                  ULONG_PTR *information, IRP **pending)
{
    IRP *irp = ioctl_irp(f, code, in, in_len, out, out_len);
    NTSTATUS s = dispatch(irp);
    if (s == STATUS_PENDING && pending) {
        *pending = irp;
        return s;
    }
    if (pending)
        *pending = nullptr;
    s = nt_request_wait(irp, INFINITE, information);
    nt_request_free(irp);
    return s;
}

NTSTATUS nt_request_wait(IRP *irp, DWORD ms, ULONG_PTR *information)
{
    if (WaitForSingleObject(irp->done_event, ms) != WAIT_OBJECT_0)
        return STATUS_TIMEOUT;
    if (information)
        *information = irp->IoStatus.Information;
    return irp->IoStatus.Status;
}

static void request_delete(IRP *irp)
{
    CloseHandle(irp->done_event);
    delete irp;
}

// A request that a close is cancelling right now is freed by that close once it is done with it.
void nt_request_free(IRP *irp)
{
    if (!irp)
        return;
    {
        std::lock_guard<std::mutex> g(irps_lock);
        if (irp->cancel_refs) {
            irp->free_pending = 1;
            return;
        }
        outstanding.remove(irp);
    }
    request_delete(irp);
}

// The requests to cancel are held by a reference while the lock is not held, because a cancel
// routine may complete several of them and their callers may free them before their turn.
void nt_cancel_file(FILE_OBJECT *f)
{
    std::list<IRP *> open;
    {
        std::lock_guard<std::mutex> g(irps_lock);
        for (IRP *irp : outstanding)
            if (irp->Stack.FileObject == f && !__atomic_load_n(&irp->completed, __ATOMIC_ACQUIRE)) {
                irp->cancel_refs++;
                open.push_back(irp);
            }
    }
    for (IRP *irp : open)
        if (!__atomic_load_n(&irp->completed, __ATOMIC_ACQUIRE))
            IoCancelIrp(irp);
    for (IRP *irp : open) {
        bool dead;
        {
            std::lock_guard<std::mutex> g(irps_lock);
            dead = --irp->cancel_refs == 0 && irp->free_pending;
            if (dead)
                outstanding.remove(irp);
        }
        if (dead)
            request_delete(irp);
    }
}

void nt_close(FILE_OBJECT *f)
{
    if (!f)
        return;
    nt_cancel_file(f);
    send_sync(f, IRP_MJ_CLEANUP);
    send_sync(f, IRP_MJ_CLOSE);
    delete f;
}
