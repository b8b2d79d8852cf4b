// Opening the driver, taking and giving back a board, closing; the low block and its answer
// slots; sending requests and turning driver failures into library errors.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/status.h"
#include "pfvra/os/os_private.h"
#include "vrant/vrant_ioctl.h"

#ifndef FILE_FLAG_OVERLAPPED
#define FILE_FLAG_OVERLAPPED 0x40000000u
#endif

os_layer os = {INVALID_HANDLE_VALUE};

namespace {

const u32 VIEW_RESERVE = 0x6000000u;   // 96 MB, so that a 32 MB-aligned 64 MB range fits inside
const u32 VIEW_ALIGN = 0x2000000u;
const int ALLOC_ATTEMPTS = 5;

int windows_9x(int *nine)
{
    OSVERSIONINFOA v;
    v.dwOSVersionInfoSize = sizeof v;
    if (!GetVersionExA(&v))
        return err_fail(OS_ERR_VERSION);
    *nine = v.dwPlatformId != VER_PLATFORM_WIN32_NT;
    return 1;
}

void clear_view(void)
{
    os.view = nullptr;
    for (auto &p : os.shared)
        p = nullptr;
}

int open_driver(int nine)
{
    os.driver = CreateFileA(nine ? VRANT_DEVICE_NAME_9X : VRANT_DEVICE_NAME, 0, 0, nullptr, CREATE_NEW,
                            FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (os.driver == INVALID_HANDLE_VALUE)
        return err_fail(OS_ERR_OPEN);
    u32 block[1] = {os_addr32(&os.low->lockable_pages)};
    if (!os_request(VRANT_LOCKABLE_MEMORY, block, sizeof block))
        return os_ioctl_error(), 0;
    return 1;
}

// Undoes a failed open: the handle, the semaphore and the low block go.
void open_failed(void)
{
    if (os.driver != INVALID_HANDLE_VALUE)
        CloseHandle(os.driver);
    os.driver = INVALID_HANDLE_VALUE;
    if (os.semaphore)
        CloseHandle(os.semaphore);
    os.semaphore = nullptr;
    if (os.low)
        VirtualFree(os.low, 0, MEM_RELEASE);
    os.low = nullptr;
    DeleteCriticalSection(&os.scratch_lock);
}

// One board allocation request: the block names the layer's low words.
int send_alloc(u32 code, int number, int wait)
{
    os_low_block *l = os.low;
    vrant_alloc_block b;
    b.number = (u32)number;
    b.a_number = os_addr32(&l->number);
    b.a_index = os_addr32(&l->index);
    b.a_lockable = os_addr32(&l->lockable);
    b.a_printer = os_addr32(&l->printer);
    b.a_diffusion = os_addr32(&l->diffusion);
    b.a_bios21 = os_addr32(&l->bios21);
    b.a_view = os_addr32(&l->view);
    b.a_completed = os_addr32(&l->completed);
    b.a_issued = os_addr32(&l->issued);
    b.a_ready = os_addr32(&l->ready);
    b.wait = (u32)wait;
    b.a_status = os_addr32(&l->status);
    return os_request(code, &b, sizeof b);
}

// Windows NT: the driver maps the board where the caller asks, so each attempt looks for a
// 32 MB-aligned range that is free a moment before the request.
int alloc_nt(u32 code, int number, int wait)
{
    for (int attempt = 0; attempt < ALLOC_ATTEMPTS; attempt++) {
        void *r = VirtualAlloc(nullptr, VIEW_RESERVE, MEM_RESERVE, PAGE_NOACCESS | PAGE_NOCACHE);
        if (!r)
            return err_no_memory(), 0;
        u32 at = (os_addr32(r) + VIEW_ALIGN - 1) & ~(VIEW_ALIGN - 1);
        VirtualFree(r, 0, MEM_RELEASE);
        os.low->view = at;
        if (send_alloc(code, number, wait))
            return 1;
    }
    return err_fail(OS_ERR_NO_BOARD);
}

int alloc_board(u32 code, int number, int wait)
{
    int nine = 0;
    if (!os.low)
        return err_fail(OS_ERR_OPEN);
    if (!windows_9x(&nine))
        return 0;
    int ok = nine ? send_alloc(code, number, wait) : alloc_nt(code, number, wait);
    if (!ok) {
        if (nine)
            err_issue(OS_ERR_NO_BOARD);
        clear_view();
        // A board that is only held elsewhere leaves the driver's last error as it was; one that
        // does not exist (or a block the driver refused) sets it to the argument error.
        int driver = os_ioctl_error();
        os.alloc_busy = err_code() == OS_ERR_NO_BOARD && driver != VRANT_ERR_ARGUMENT;
        return 0;
    }
    // The status line reads the fields below on the polling thread: they change only while it is
    // not registered.
    if (st_is_registered(os_status_text))
        st_unregister(os_status_text);
    os_low_block *l = os.low;
    os.view = (u8 *)w32_ptr32(l->view);
    os.shared[OS_SHARED_COMPLETED] = (u32 *)w32_ptr32(l->completed);
    os.shared[OS_SHARED_ISSUED] = (u32 *)w32_ptr32(l->issued);
    os.shared[OS_SHARED_READY] = (u32 *)w32_ptr32(l->ready);
    os.shared[OS_SHARED_STATUS] = (u32 *)w32_ptr32(l->status);
    os.number = l->number;
    os.index = l->index;
    os.params = os_board_params{l->lockable, l->printer, l->diffusion, l->bios21};
    st_register(os_status_text);
    return 1;
}

}  // namespace

u32 os_addr32(const void *p)
{
    uintptr_t a = (uintptr_t)p;
    if (a >> 32)
        return err_issue(OS_ERR_UNREACHABLE), 0;
    return (u32)a;
}

int OS_init(void)
{
    int nine = 0;
    if (os.low)
        return 1;
    os.driver = INVALID_HANDLE_VALUE;
    clear_view();
    if (!windows_9x(&nine))
        return 0;
    InitializeCriticalSection(&os.scratch_lock);
    os.semaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    os.low = (os_low_block *)VirtualAlloc(nullptr, sizeof(os_low_block), MEM_COMMIT, PAGE_READWRITE);
    if (!os.semaphore || !os.low) {
        if (!os.low)
            err_no_memory();
        open_failed();
        return 0;
    }
    os.answers_used = 0;
    if (!open_driver(nine)) {
        open_failed();
        return 0;
    }
    return 1;
}

int OS_close(void)
{
    int ok = 1;
    if (os.driver != INVALID_HANDLE_VALUE && !CloseHandle(os.driver))
        ok = err_fail(OS_ERR_CLOSE);
    if (os.semaphore && !CloseHandle(os.semaphore))
        ok = err_fail(OS_ERR_SEMAPHORE);
    if (st_is_registered(os_status_text))
        st_unregister(os_status_text);
    if (os.low) {
        VirtualFree(os.low, 0, MEM_RELEASE);
        DeleteCriticalSection(&os.scratch_lock);
    }
    if (os.scratch)
        VirtualFree(os.scratch, 0, MEM_RELEASE);
    os.scratch = nullptr;
    os.scratch_words = 0;
    os.frees_at_close = 0;
    os.low = nullptr;
    os.semaphore = nullptr;
    os.driver = INVALID_HANDLE_VALUE;
    os.number = os.index = 0;
    clear_view();
    return ok;
}

int OS_board_busy(void) { return os.alloc_busy; }
int OS_alloc_board(int number, int wait) { return alloc_board(VRANT_ALLOC_BOARD, number, wait); }

int OS_alloc_board_no_init(int number, int wait)
{
    return alloc_board(VRANT_ALLOC_BOARD_NO_RESET, number, wait);
}

int OS_free_board(void)
{
    int ok = 1;
    u32 block[1] = {os.index};
    if (!os_request(VRANT_FREE_BOARD, block, sizeof block))
        ok = (os_ioctl_error(), 0);
    if (st_is_registered(os_status_text))
        st_unregister(os_status_text);
    clear_view();
    os.number = 0;
    return ok;
}

int os_opened(void) { return os.driver != INVALID_HANDLE_VALUE; }
u8 *os_board_view(void) { return os.view; }
u32 os_board_number(void) { return os.view ? os.number : 0; }
u32 os_board_index(void) { return os.index; }
u32 os_lockable_pages(void) { return os.low ? os.low->lockable_pages : 0; }
const os_board_params *os_params(void) { return &os.params; }

// ---- Answer slots ----

os_answer::os_answer() : slot_(-1), w_(nullptr)
{
    for (;;) {
        u64 used = os.answers_used.load();
        if (~used) {
            int k = __builtin_ctzll(~used);
            if (os.answers_used.compare_exchange_weak(used, used | (1ull << k))) {
                slot_ = k;
                w_ = os.low->answer[k];
                memset(w_, 0, sizeof os.low->answer[k]);
                return;
            }
        } else {
            Sleep(0);
        }
    }
}

os_answer::~os_answer() { os.answers_used.fetch_and(~(1ull << slot_)); }

u32 *os_scratch(u32 n)
{
    if (n <= os.scratch_words)
        return os.scratch;
    u32 want = (n + 1023u) & ~1023u;
    u32 *p = (u32 *)VirtualAlloc(nullptr, (SIZE_T)want * 4, MEM_COMMIT, PAGE_READWRITE);
    if (!p)
        return (u32 *)(err_no_memory(), nullptr);
    if (os.scratch)
        VirtualFree(os.scratch, 0, MEM_RELEASE);
    os.scratch = p;
    os.scratch_words = want;
    return p;
}

// ---- Requests ----

int os_request(u32 code, void *block, u32 size)
{
    OVERLAPPED ov = {};
    int pending = 0;
    return os_request_overlapped(code, block, size, &ov, &pending);
}

// The handle is overlapped: a request the driver pends is waited for here, without limit, unless
// the caller gave an event to wait on itself (then *pending says so and the answer is 0).
int os_request_overlapped(u32 code, void *block, u32 size, OVERLAPPED *ov, int *pending)
{
    *pending = 0;
    if (os.driver == INVALID_HANDLE_VALUE)
        return 0;
    DWORD got = 0;
    if (DeviceIoControl(os.driver, code, block, size, nullptr, 0, &got, ov))
        return 1;
    if (GetLastError() != ERROR_IO_PENDING)
        return 0;
    if (ov->hEvent) {
        *pending = 1;
        return 0;
    }
    return GetOverlappedResult(os.driver, ov, &got, TRUE) ? 1 : 0;
}

int os_board_request(u32 code, const u32 *words, int count)
{
    u32 block[4] = {os.index};
    for (int i = 0; i < count; i++)
        block[1 + i] = words[i];
    if (os_request(code, block, 4u * (u32)(count + 1)))
        return 1;
    return os_ioctl_error(), 0;
}

int os_get_last_error(void)
{
    if (!os.low)
        return VRANT_ERR_BUSY;
    os_answer a;
    u32 block[1] = {a.addr(0)};
    if (!os_request(VRANT_GET_LAST_ERR, block, sizeof block))
        return VRANT_ERR_BUSY;
    return (int)a.words()[0];
}

int os_ioctl_error(void)
{
    int e = os_get_last_error();
    switch (e) {
    case VRANT_ERR_ARGUMENT: err_issue(OS_ERR_ARGUMENT); break;
    case VRANT_ERR_MEMORY: err_no_memory(); break;
    case VRANT_ERR_NOT_OWNER: err_issue(OS_ERR_NOT_OWNER); break;
    case VRANT_ERR_DENIED: err_issue(OS_ERR_DENIED); break;
    case VRANT_ERR_PCI_WRITE: case VRANT_ERR_BUSY: err_issue(OS_ERR_DRIVER); break;
    case VRANT_ERR_INTERRUPTED: err_issue(OS_ERR_INTERRUPTED); break;
    case VRANT_ERR_ABANDONED: err_issue(OS_ERR_ABANDONED); break;
    default: err_issue(OS_ERR_GENERAL); break;
    }
    return e;
}

// ---- The status provider ----

// "slot number", "Printer capable" and "Supports error diffusion" lines, as many whole lines as
// fit below room.
int os_status_text(int level, i64 now, char *out, int room)
{
    (void)level;
    (void)now;
    char lines[3][64];
    snprintf(lines[0], sizeof lines[0], "slot number: %d\n", (int)os.number);
    snprintf(lines[1], sizeof lines[1], "Printer capable: %s\n", os.params.printer ? "yes" : "no");
    snprintf(lines[2], sizeof lines[2], "Supports error diffusion: %s\n", os.params.diffusion ? "yes" : "no");
    int n = 0;
    for (auto &l : lines) {
        int k = (int)strlen(l);
        if (n + k >= room)
            break;
        memcpy(out + n, l, (size_t)k);
        n += k;
    }
    if (room > 0)
        out[n] = 0;
    return n;
}
