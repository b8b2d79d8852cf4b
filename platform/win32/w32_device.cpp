/*
 * Routes opens, control requests, cancels and closes of device names to drivers registered in this
 * process. An open creates a device_file, the object behind the handle, which ties the driver to
 * its per-handle context. DeviceIoControl makes a request record, counted in that file's pending
 * until w32_device_complete finishes it. Requests with an OVERLAPPED are also listed in by_ov, and
 * leaving that map is what GetOverlappedResult takes as done. Driver routines are called with the
 * lock released, because they may complete requests from inside and completion takes the same
 * non-recursive lock.
 */
#include "platform/win32/w32_device.h"

#include "platform/win32/w32_base.h"
#include "platform/win32/w32_file.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>
#include <vector>

// Made by DeviceIoControl. Who frees it depends on ov: with an OVERLAPPED, w32_device_complete
// deletes it; without one, the waiting caller does, after reading status and bytes.
struct w32_device_request {
    LPOVERLAPPED ov;            // null for a request made without one (the caller waits inside)
    struct device_file *file;
    bool done;
    DWORD status, bytes;
};

struct device_file {
    HANDLE handle;
    const w32_device_driver *driver;
    void *ctx;                  // the driver's per-handle context
    int pending;                // requests not yet completed
};

namespace {

// One lock for all routing state; completions may come from any driver thread.
std::mutex lock;
// Shared by the requests and files of the process, so each waiter tests its own condition and a
// completion wakes them all.
std::condition_variable completed;
std::vector<const w32_device_driver *> &drivers = *new std::vector<const w32_device_driver *>;
// Keyed by the record's address, so one OVERLAPPED can carry only one pending request at a time.
std::map<LPOVERLAPPED, w32_device_request *> &by_ov = *new std::map<LPOVERLAPPED, w32_device_request *>;
void (*loader)(const char *) = nullptr;
std::vector<HANDLE> &open_handles = *new std::vector<HANDLE>;

const w32_device_driver *find_driver(const char *name)
{
    for (const w32_device_driver *d : drivers)
        if (strcasecmp(d->name, name) == 0)
            return d;
    return nullptr;
}

BOOL close_device(void *p)
{
    auto *f = (device_file *)p;
    {
        std::lock_guard<std::mutex> g(lock);
        std::erase(open_handles, f->handle);
    }
    f->driver->close(f->driver->ctx, f->ctx);
    std::unique_lock<std::mutex> g(lock);
    // A driver that broke its promise leaves requests pending: wait for them rather than free a
    // record it may still complete.
    completed.wait(g, [f] { return f->pending == 0; });
    delete f;
    return TRUE;
}

const w32_handle_ops device_ops = {"device", close_device};

device_file *file_of(HANDLE h)
{
    w32_kind kind = W32_KIND_NONE;
    // Asks for any kind so that two failures can be told apart: a live handle of another kind
    // gives ERROR_INVALID_FUNCTION, a dead one ERROR_INVALID_HANDLE.
    void *p = w32_handle_get(h, W32_KIND_NONE, &kind);
    if (!p || kind != W32_KIND_DEVICE) {
        SetLastError(p ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return (device_file *)p;
}

// CreateFileA passes "\\.\" names here once a driver or a loader exists.
HANDLE open_from_create_file(LPCSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    return w32_device_open(name, access, share, nullptr, disposition, flags, nullptr);
}

} // namespace

int w32_device_register(const w32_device_driver *driver)
{
    w32_set_device_open(open_from_create_file);
    std::lock_guard<std::mutex> g(lock);
    // ioctl and close are called later without a null test, so they are required here; open and
    // cancel are tested at their calls and may be null.
    if (!driver || !driver->name || !driver->ioctl || !driver->close || find_driver(driver->name))
        return 0;
    drivers.push_back(driver);
    return 1;
}

int w32_device_unregister(const char *name)
{
    std::lock_guard<std::mutex> g(lock);
    for (size_t i = 0; i < drivers.size(); i++)
        if (strcasecmp(drivers[i]->name, name) == 0) {
            drivers.erase(drivers.begin() + (long)i);
            return 1;
        }
    return 0;
}

void w32_device_set_loader(void (*l)(const char *))
{
    w32_set_device_open(open_from_create_file);
    std::lock_guard<std::mutex> g(lock);
    loader = l;
}

HANDLE w32_device_open(const char *name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD creation,
                       DWORD flags, HANDLE template_file)
{
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (strncmp(name, "\\\\.\\", 4) == 0)
        name += 4;
    const w32_device_driver *d;
    void (*load)(const char *);
    {
        std::lock_guard<std::mutex> g(lock);
        d = find_driver(name);
        load = loader;
    }
    if (!d && load) {
        // Called unlocked, because a loader that registers its driver takes the lock in
        // w32_device_register. The second lookup below then finds the new driver.
        load(name);
        std::lock_guard<std::mutex> g(lock);
        d = find_driver(name);
    }
    if (!d) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    void *ctx = nullptr;
    DWORD r = d->open ? d->open(d->ctx, access, &ctx) : ERROR_SUCCESS;
    if (r != ERROR_SUCCESS) {
        SetLastError(r);
        return INVALID_HANDLE_VALUE;
    }
    auto *f = new device_file{nullptr, d, ctx, 0};
    HANDLE h = w32_handle_new(W32_KIND_DEVICE, f, &device_ops);
    if (!h) {
        // The driver has already set up its context for this open, so it must be told to drop it
        // when no handle can be given out.
        d->close(d->ctx, ctx);
        delete f;
        return INVALID_HANDLE_VALUE;
    }
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { atexit(w32_device_close_all); });
    std::lock_guard<std::mutex> g(lock);
    f->handle = h;
    open_handles.push_back(h);
    return h;
}

void w32_device_complete(w32_device_request *req, DWORD status, DWORD bytes)
{
    // Copied out under the lock: once it is released, the caller may reuse its OVERLAPPED and a
    // waiting caller may delete req, so nothing after that point reads either.
    HANDLE event = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        if (req->done)
            return;   // completed twice: the first one stands
        req->done = true;
        req->status = status;
        req->bytes = bytes;
        req->file->pending--;
        if (req->ov) {
            req->ov->Internal = status;
            req->ov->InternalHigh = bytes;
            event = req->ov->hEvent;
            by_ov.erase(req->ov);
            delete req;
        }
        // A request without OVERLAPPED is freed by its waiting caller.
    }
    completed.notify_all();
    if (event)
        SetEvent(event);
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                            LPDWORD returned, LPOVERLAPPED ov)
{
    device_file *f = file_of(device);
    if (!f)
        return FALSE;
    auto *req = new w32_device_request{ov, f, false, ERROR_SUCCESS, 0};
    {
        std::lock_guard<std::mutex> g(lock);
        if (ov) {
            if (by_ov.count(ov)) {
                delete req;
                SetLastError(ERROR_INVALID_PARAMETER);   // the record is in use by a pending request
                return FALSE;
            }
            // Marked pending and listed before the driver runs, since a driver thread may complete
            // the request before ioctl returns. The event is reset before the call for the same
            // reason: a later reset could wipe out the completion's signal.
            ov->Internal = ERROR_IO_PENDING;
            ov->InternalHigh = 0;
            by_ov[ov] = req;
        }
        f->pending++;
    }
    if (ov && ov->hEvent)
        ResetEvent(ov->hEvent);
    DWORD got = 0;
    DWORD r = f->driver->ioctl(f->driver->ctx, f->ctx, code, in, in_size, out, out_size, &got, req);
    // From here req must not be touched: a driver thread may already have completed and deleted
    // it.
    if (r == ERROR_IO_PENDING && ov) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (r == ERROR_IO_PENDING) {
        // No OVERLAPPED: the caller waits here for the driver's completion.
        std::unique_lock<std::mutex> g(lock);
        completed.wait(g, [req] { return req->done; });
        r = req->status;
        got = req->bytes;
        delete req;
    } else {
        // The driver finished at once, so the request takes the normal completion path: the
        // pending count, the OVERLAPPED and its event end up as they would after a later
        // completion.
        w32_device_complete(req, r, got);
        if (!ov) {
            std::lock_guard<std::mutex> g(lock);
            delete req;
        }
    }
    if (returned)
        *returned = got;
    if (r != ERROR_SUCCESS) {
        SetLastError(r);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI GetOverlappedResult(HANDLE device, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait)
{
    if (!file_of(device))
        return FALSE;
    if (!ov) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD status, got;
    {
        std::unique_lock<std::mutex> g(lock);
        if (by_ov.count(ov) && !wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        completed.wait(g, [ov] { return by_ov.count(ov) == 0; });
        // The outcome is read from the caller's record, because the request itself was deleted on
        // completion.
        status = (DWORD)ov->Internal;
        got = (DWORD)ov->InternalHigh;
    }
    if (bytes)
        *bytes = got;
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CancelIo(HANDLE device)
{
    device_file *f = file_of(device);
    if (!f)
        return FALSE;
    if (f->driver->cancel)
        f->driver->cancel(f->driver->ctx, f->ctx);
    return TRUE;
}

void w32_device_close_all(void)
{
    std::vector<HANDLE> list;
    {
        std::lock_guard<std::mutex> g(lock);
        // A copy is needed: CloseHandle leads to close_device, which takes the lock and erases the
        // handle from open_handles.
        list = open_handles;
    }
    for (HANDLE h : list)
        CloseHandle(h);
}
