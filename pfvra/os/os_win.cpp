// The board view as the layer's callers see it, and thin wrappers of the Windows objects the card
// and copier code use (they raise nothing).
#include <atomic>

#include "pfvra/os/os_private.h"
#include "platform/board/board.h"

// The register part of the view is the card's: loads and stores there have the card's side
// effects, so they go through the processor's accessors of the board stand-in.  Card memory (32
// MB in) is plain memory that callers may also touch directly.
u32 os_view_read32(u32 off) { return bd_cpu_read32(os.view + off); }
void os_view_write32(u32 off, u32 v) { bd_cpu_write32(os.view + off, v); }
u8 os_view_read8(u32 off) { return bd_cpu_read8(os.view + off); }
void os_view_write8(u32 off, u8 v) { bd_cpu_write8(os.view + off, v); }
u32 os_view_clock_run(u32 clock_off, u32 status_off, u32 mask, const u8 *bytes, u32 n)
{
    return bd_cpu_clock_run(os.view + clock_off, os.view + status_off, mask, bytes, n);
}
u32 os_view_port_run(u32 port_off, u32 status_off, u8 held, u8 clock, u8 data_shift, u8 ready, const u8 *bytes,
                     u32 n)
{
    const bd_port_bits bits = {held, clock, data_shift, ready};
    return bd_cpu_port_run(os.view + port_off, os.view + status_off, &bits, bytes, n);
}

// The driver reads and writes the shared words concurrently: every access is sequentially
// consistent, so that a store of the issued count is seen before a later load of the ready flag.
u32 os_shared_read(int which) { return std::atomic_ref<u32>(*os.shared[which]).load(); }
void os_shared_write(int which, u32 v) { std::atomic_ref<u32>(*os.shared[which]).store(v); }

HANDLE os_event_create(void) { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

void os_event_close(HANDLE e)
{
    if (e)
        CloseHandle(e);
}

void os_event_set(HANDLE e) { SetEvent(e); }
void os_event_reset(HANDLE e) { ResetEvent(e); }

int os_event_wait(HANDLE e, u32 ms)
{
    DWORD w = WaitForSingleObject(e, ms);
    return w != WAIT_TIMEOUT && w != WAIT_FAILED;
}

HANDLE os_thread_create(unsigned (*fn)(void *), void *arg)
{
    unsigned id;
    return (HANDLE)_beginthreadex(nullptr, 0, fn, arg, 0, &id);
}

int os_thread_wait(HANDLE t, u32 ms) { return WaitForSingleObject(t, ms) != WAIT_TIMEOUT; }

// A thread that has not ended is waited for (a thread killed from outside would leave its locks
// taken and its memory held); 0 when it did not end within the bound, and the handle is closed
// all the same.
int os_thread_close(HANDLE t)
{
    DWORD code = 0;
    int ended = 1;
    if (!GetExitCodeThread(t, &code) || code == STILL_ACTIVE)
        ended = WaitForSingleObject(t, 5000) == WAIT_OBJECT_0;
    CloseHandle(t);
    return ended;
}

HANDLE os_mutex_create(void) { return CreateMutexA(nullptr, FALSE, nullptr); }

void os_mutex_close(HANDLE m)
{
    if (m)
        CloseHandle(m);
}

int os_mutex_wait(HANDLE m, int block, int *failed)
{
    DWORD w = WaitForSingleObject(m, block ? INFINITE : 0);
    if (failed)
        *failed = w == WAIT_FAILED;
    return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
}

void os_mutex_release(HANDLE m) { ReleaseMutex(m); }
void os_sleep(u32 ms) { Sleep(ms); }
