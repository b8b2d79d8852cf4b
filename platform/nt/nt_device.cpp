// The bridge from the Win32 stand-in's device routing to the kernel stand-in: a handle opened on
// "\\.\NAME" is a file object of the driver's device, DeviceIoControl sends a request packet, a
// pended packet completes the caller's request when the driver completes it, CancelIo cancels the
// handle's pended packets and closing the handle closes the file object.
//
// Each handle keeps its pended packets until they are complete; they are freed at the handle's
// next request and when it closes (the driver completes everything pending before close ends).
#include "platform/nt/nt.h"
#include "platform/win32/w32_device.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <string>

namespace {

struct bridge_file {
    FILE_OBJECT *f;
    std::mutex m;
    std::list<IRP *> pended;
};

struct bridge {
    std::string name;      // "\\.\NAME"
    w32_device_driver drv;
};

std::mutex bridges_lock;
std::list<bridge> bridges;

// Frees the packets whose completion has ended (its done event is set last).  At close every
// packet has been completed, or is being completed, and is waited for; one the driver never
// completed is left alone rather than freed under it.
void reap(bridge_file *bf, bool closing)
{
    std::lock_guard<std::mutex> g(bf->m);
    for (auto it = bf->pended.begin(); it != bf->pended.end();) {
        bool completing = __atomic_load_n(&(*it)->completed, __ATOMIC_ACQUIRE);
        if (nt_request_wait(*it, closing && completing ? INFINITE : 0, nullptr) != STATUS_TIMEOUT) {
            nt_request_free(*it);
            it = bf->pended.erase(it);
        } else {
            ++it;
        }
    }
    if (closing && !bf->pended.empty())
        fprintf(stderr, "kernel stand-in: %zu requests still pending at close\n", bf->pended.size());
}

DWORD b_open(void *ctx, DWORD, void **file)
{
    FILE_OBJECT *f;
    NTSTATUS s = nt_open(((bridge *)ctx)->name.c_str(), &f);
    if (!NT_SUCCESS(s))
        return nt_win32_error(s);
    *file = new bridge_file{f, {}, {}};
    return ERROR_SUCCESS;
}

void b_complete(IRP *irp, void *req)
{
    w32_device_complete((w32_device_request *)req, nt_win32_error(irp->IoStatus.Status),
                        (DWORD)irp->IoStatus.Information);
}

DWORD b_ioctl(void *, void *file, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size, DWORD *returned,
              w32_device_request *req)
{
    bridge_file *bf = (bridge_file *)file;
    reap(bf, false);
    IRP *irp;
    ULONG_PTR info = 0;
    NTSTATUS s = nt_ioctl_hooked(bf->f, code, in, in_size, out, out_size, b_complete, req, &info, &irp);
    if (s == STATUS_PENDING) {
        std::lock_guard<std::mutex> g(bf->m);
        bf->pended.push_back(irp);
        return ERROR_IO_PENDING;
    }
    *returned = (DWORD)info;
    return nt_win32_error(s);
}

void b_cancel(void *, void *file) { nt_cancel_file(((bridge_file *)file)->f); }

void b_close(void *, void *file)
{
    bridge_file *bf = (bridge_file *)file;
    nt_close(bf->f);
    reap(bf, true);
    delete bf;
}

}  // namespace

DWORD nt_win32_error(NTSTATUS s)
{
    switch (s) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_NOT_IMPLEMENTED: case STATUS_INVALID_DEVICE_REQUEST: return ERROR_INVALID_FUNCTION;
    case STATUS_ACCESS_VIOLATION: return ERROR_NOACCESS;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_TIMEOUT: return ERROR_TIMEOUT;
    case STATUS_UNSUCCESSFUL: return ERROR_GEN_FAILURE;
    default: return NT_SUCCESS(s) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
}

int nt_device_publish(const char *name)
{
    std::lock_guard<std::mutex> g(bridges_lock);
    bridges.push_back(bridge{std::string("\\\\.\\") + name, {}});
    bridge &b = bridges.back();
    b.drv = w32_device_driver{b.name.c_str() + 4, &b, b_open, b_ioctl, b_cancel, b_close};
    if (!w32_device_register(&b.drv)) {
        bridges.pop_back();
        return 0;
    }
    return 1;
}

int nt_device_unpublish(const char *name)
{
    std::lock_guard<std::mutex> g(bridges_lock);
    for (auto it = bridges.begin(); it != bridges.end(); ++it)
        if (strcasecmp(it->drv.name, name) == 0) {
            int ok = w32_device_unregister(name);
            bridges.erase(it);
            return ok;
        }
    return 0;
}
