// Device routing of the Win32 stand-in: "\\.\NAME" names a driver that registered NAME in this
// process (the card driver, built as a library, registers "VRABOARD").  Opening the name gives a
// handle whose requests (DeviceIoControl) go to the driver's dispatch routine; CancelIo and
// closing the handle are passed on, so the driver can clean up after its caller.
//
// Requests with an OVERLAPPED record may stay pending: the driver returns ERROR_IO_PENDING and
// later calls w32_device_complete, which fills the record, sets its event and wakes
// GetOverlappedResult.  A driver completes every request exactly once, and completes (aborts) the
// pending requests of a file before its cancel or close routine returns.
#pragma once
#include "platform/win32/w32_sync.h"

struct w32_device_request;

struct w32_device_driver {
    const char *name;   // "VRABOARD": matched case-insensitively
    void *ctx;
    // A new handle: returns ERROR_SUCCESS and the handle's own context in *file, or an error.
    DWORD (*open)(void *ctx, DWORD access, void **file);
    // A request: ERROR_SUCCESS with *returned set, another error number, or ERROR_IO_PENDING to
    // complete req later (a caller without OVERLAPPED then waits for that inside DeviceIoControl).
    DWORD (*ioctl)(void *ctx, void *file, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size,
                   DWORD *returned, w32_device_request *req);
    // CancelIo on the handle (may be null): abort the file's pending requests.
    void (*cancel)(void *ctx, void *file);
    // The handle is closed: abort what is pending and forget the file.
    void (*close)(void *ctx, void *file);
};

// Registers a driver (kept by the caller until unregistered); 0 when the name is taken.
int w32_device_register(const w32_device_driver *driver);
int w32_device_unregister(const char *name);
// Called with a name no driver has registered, before the open fails: a chance to load the driver
// (as the first open of the card's device loads the card driver).  Null: none.
void w32_device_set_loader(void (*loader)(const char *name));
// Opens "\\.\NAME" (or plain "NAME"); INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when no driver
// has the name, or the driver's error.  CreateFileA forwards "\\.\" names here.
HANDLE w32_device_open(const char *name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD creation,
                       DWORD flags, HANDLE template_file);
// Closes every device handle of the process, as Windows does when a process ends (also run at
// exit, so a driver always cleans up after its callers).
void w32_device_close_all(void);
// Completes a pending request with a Win32 error number (ERROR_SUCCESS) and a byte count.
void w32_device_complete(w32_device_request *req, DWORD status, DWORD bytes);

// Sends a control code to the device.  Without ov the call returns when the request is done.
// With ov, a pending request returns FALSE with ERROR_IO_PENDING; its event (if any) is reset at
// the start and set at completion.  A handle that is not a device fails with ERROR_INVALID_HANDLE.
BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                            LPDWORD returned, LPOVERLAPPED ov);
// The outcome of an overlapped request: TRUE and the byte count, or FALSE with the request's error;
// still running: FALSE with ERROR_IO_INCOMPLETE, or with wait, blocks until it is done.
BOOL WINAPI GetOverlappedResult(HANDLE device, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait);
// Asks the driver to abort the handle's pending requests (they complete with its error, usually
// ERROR_OPERATION_ABORTED).
BOOL WINAPI CancelIo(HANDLE device);
