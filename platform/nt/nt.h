// The kernel stand-in: the NT kernel, I/O manager and HAL services that the card driver calls,
// declared by us and implemented over the Win32 stand-in and the simulated board.
//
// Execution contexts: dispatch routines run on the caller's thread; an interrupt service routine
// runs on whichever thread made the board raise its line (the card thread, or the test that steps
// the board), holding the interrupt object's lock, which KeSynchronizeExecution takes too; DPCs
// run in queue order on one DPC thread; timers fire from one timer thread.  All time-outs read the
// shared clock (w32_clock.h), so they follow virtual time in tests.  IRQL calls are no-ops.
//
// Differences from the kernel the driver was written for, by design: names are plain strings;
// probing and locking pages answer a status instead of raising an exception; caller memory is
// read and written only through nt_copy_from_user / nt_copy_to_user, which fail cleanly.
#pragma once
#include "platform/board/board.h"
#include "platform/win32/w32_types.h"

#include <mutex>

typedef LONG NTSTATUS;
typedef uint8_t UCHAR, KIRQL, BOOLEAN;
typedef uint16_t USHORT;
typedef ULONG *PULONG;
typedef ULONG ACCESS_MASK;
typedef ULONG PFN_NUMBER;
typedef int64_t LONGLONG_T;
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
typedef LARGE_INTEGER PHYSICAL_ADDRESS;

#define NT_SUCCESS(s) ((NTSTATUS)(s) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_ALERTED ((NTSTATUS)0x00000101)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102)
#define STATUS_PENDING ((NTSTATUS)0x00000103)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001u)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002u)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010u)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023u)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005u)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005u)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000Du)
#define STATUS_CONFLICTING_ADDRESSES ((NTSTATUS)0xC0000018u)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034u)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035u)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009Au)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBu)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120u)
#define STATUS_DEVICE_DOES_NOT_EXIST ((NTSTATUS)0xC00000C0u)

// ---- Processes (fake: many in one test process) ----
struct EPROCESS;
typedef EPROCESS *PEPROCESS;
// The process the current thread runs in: the one entered last on this thread, else the host
// process's own.
PEPROCESS PsGetCurrentProcess(void);
ULONG PsGetProcessId(PEPROCESS p);
PEPROCESS nt_process_create(void);
void nt_process_destroy(PEPROCESS p);
// Makes p the current process of this thread (null: back to the default); answers the previous.
PEPROCESS nt_process_enter(PEPROCESS p);

// ---- Objects, requests and dispatch ----
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b
#define IO_NO_INCREMENT 0
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define CTL_CODE(type, fn, method, access) (((type) << 16) | ((access) << 14) | ((fn) << 2) | (method))

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;
typedef NTSTATUS (*PDRIVER_DISPATCH)(DEVICE_OBJECT *dev, IRP *irp);
typedef void (*PDRIVER_UNLOAD)(DRIVER_OBJECT *drv);
typedef void (*PDRIVER_CANCEL)(DEVICE_OBJECT *dev, IRP *irp);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(DRIVER_OBJECT *drv, const char *registry_path);

struct DRIVER_OBJECT {
    DEVICE_OBJECT *DeviceObject;                     // first of the driver's devices
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    PDRIVER_UNLOAD DriverUnload;
};

struct DEVICE_OBJECT {
    DRIVER_OBJECT *DriverObject;
    DEVICE_OBJECT *NextDevice;
    void *DeviceExtension;                           // zeroed, owned by the device
    ULONG DeviceType;
    ULONG Flags;
    char Name[64];
};

struct FILE_OBJECT {
    DEVICE_OBJECT *DeviceObject;
    void *FsContext;                                 // the driver's per-handle state
    PEPROCESS Process;                               // the process that opened it
};

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    DEVICE_OBJECT *DeviceObject;
    FILE_OBJECT *FileObject;
    struct {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            void *Type3InputBuffer;                  // caller memory: reach it through the copy helpers
        } DeviceIoControl;
    } Parameters;
};

struct IRP {
    IO_STATUS_BLOCK IoStatus;
    BOOLEAN Cancel;
    BOOLEAN PendingReturned;
    KIRQL CancelIrql;
    PDRIVER_CANCEL CancelRoutine;
    void *UserBuffer;
    void *DriverContext[4];                          // the driver's while it owns the request
    IRP *Link;                                       // a list field the driver may use while pending
    PEPROCESS Process;
    IO_STACK_LOCATION Stack;
    // stand-in bookkeeping
    int completed;
    int cancel_refs;                                 // closes cancelling it now (under the list lock)
    int free_pending;                                // freed by its caller while being cancelled
    HANDLE done_event;
    IRP *file_next;
    int hook_state;                                  // 0 dispatching, 1 hook armed, 2 completed
    void (*hook)(IRP *irp, void *ctx);
    void *hook_ctx;
};

inline IO_STACK_LOCATION *IoGetCurrentIrpStackLocation(IRP *irp) { return &irp->Stack; }
inline void IoMarkIrpPending(IRP *irp) { irp->PendingReturned = 1; }

// Loads a driver: runs entry with a new driver object; on failure every device and link it made
// is removed.  Unload calls DriverUnload and removes what is left.
NTSTATUS nt_driver_load(PDRIVER_INITIALIZE entry, const char *registry_path, DRIVER_OBJECT **out);
void nt_driver_unload(DRIVER_OBJECT *drv);
NTSTATUS IoCreateDevice(DRIVER_OBJECT *drv, ULONG ext_size, const char *name, ULONG type, ULONG chars,
                        BOOLEAN exclusive, DEVICE_OBJECT **out);
void IoDeleteDevice(DEVICE_OBJECT *dev);
NTSTATUS IoCreateSymbolicLink(const char *link, const char *target);
NTSTATUS IoDeleteSymbolicLink(const char *link);
// Number of devices and symbolic links that exist (for leak checks).
int nt_object_count(void);

void IoCompleteRequest(IRP *irp, UCHAR boost);
PDRIVER_CANCEL IoSetCancelRoutine(IRP *irp, PDRIVER_CANCEL routine);
void IoAcquireCancelSpinLock(KIRQL *irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// Cancels a request: sets Cancel and, when a cancel routine is set, calls it with the cancel spin
// lock held (the routine releases it).  Answers whether a routine was called.
BOOLEAN IoCancelIrp(IRP *irp);

// The caller's side (what CreateFileA, DeviceIoControl and CloseHandle do).  Names are
// "\\.\NAME" (through "\DosDevices\NAME") or a device name.
NTSTATUS nt_open(const char *name, FILE_OBJECT **out);
// Sends a device control; answers the status, or STATUS_PENDING with *pending set to the request
// (then nt_request_wait / nt_request_free).
NTSTATUS nt_ioctl(FILE_OBJECT *f, ULONG code, void *in, ULONG in_len, void *out, ULONG out_len,
                  ULONG_PTR *information, IRP **pending);
// As nt_ioctl, but a request the driver pended calls hook(irp, ctx) once when it completes (on
// the completing thread, or here when it completed while being dispatched): it is pending for the
// caller either way, as the driver answered.  The caller frees a pended request (nt_request_free) once nt_request_wait(irp, 0) answers.
NTSTATUS nt_ioctl_hooked(FILE_OBJECT *f, ULONG code, void *in, ULONG in_len, void *out, ULONG out_len,
                         void (*hook)(IRP *, void *), void *ctx, ULONG_PTR *information, IRP **pending);
// Waits up to ms (clock time) for a pended request; STATUS_TIMEOUT or its final status.
NTSTATUS nt_request_wait(IRP *irp, DWORD ms, ULONG_PTR *information);
void nt_request_free(IRP *irp);
// Cancels the handle's pended requests, then cleanup and close.
void nt_close(FILE_OBJECT *f);
// Cancels every pended request of the handle (what closing or CancelIo does).
void nt_cancel_file(FILE_OBJECT *f);

// Publishes the device that "\\.\NAME" reaches through the Win32 stand-in's device routing, so
// CreateFileA, DeviceIoControl (pending with OVERLAPPED), CancelIo and CloseHandle reach the
// driver's dispatch routines.  0 when the name is taken.
int nt_device_publish(const char *name);
int nt_device_unpublish(const char *name);
// The Win32 error number of a completion status.
DWORD nt_win32_error(NTSTATUS s);

// ---- Synchronisation ----
struct KSPIN_LOCK {
    std::mutex m;
};
void KeInitializeSpinLock(KSPIN_LOCK *l);
void KeAcquireSpinLock(KSPIN_LOCK *l, KIRQL *old);
void KeReleaseSpinLock(KSPIN_LOCK *l, KIRQL old);
KIRQL KeGetCurrentIrql(void);
void KeRaiseIrql(KIRQL irql, KIRQL *old);
void KeLowerIrql(KIRQL irql);

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum KWAIT_REASON { Executive, UserRequest };
enum KPROCESSOR_MODE { KernelMode, UserMode };
struct KEVENT {
    HANDLE h;
};
struct KSEMAPHORE {
    HANDLE h;
    LONG limit;
};
void KeInitializeEvent(KEVENT *e, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT *e, LONG increment, BOOLEAN wait);
void KeClearEvent(KEVENT *e);
LONG KeResetEvent(KEVENT *e);
LONG KeReadStateEvent(KEVENT *e);       // notification events only
void KeInitializeSemaphore(KSEMAPHORE *s, LONG count, LONG limit);
LONG KeReleaseSemaphore(KSEMAPHORE *s, LONG increment, LONG adjustment, BOOLEAN wait);
// Frees the host objects behind an event or semaphore (the kernel has no such call; the driver's
// unload and the stand-in's tests use it).
void nt_event_free(KEVENT *e);
void nt_semaphore_free(KSEMAPHORE *s);
// Waits on an event or semaphore.  timeout: null waits forever; negative is relative in 100 ns
// units; 0 only tests.  STATUS_SUCCESS, STATUS_TIMEOUT, or STATUS_ALERTED when alertable and the
// thread was alerted (KeAlertThread).
NTSTATUS KeWaitForSingleObject(void *object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               LARGE_INTEGER *timeout);
// Waits until any of count (at most 2) events or semaphores is signalled: STATUS_WAIT_0 + the
// index of the one that ended the wait (a semaphore's count is taken only when it did), or
// STATUS_TIMEOUT / STATUS_ALERTED as above.
enum WAIT_TYPE { WaitAll, WaitAny };
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000)
NTSTATUS KeWaitForMultipleObjects(ULONG count, void *objects[], WAIT_TYPE type, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, LARGE_INTEGER *timeout, void *wait_blocks);
struct KTHREAD;
KTHREAD *KeGetCurrentThread(void);
void KeAlertThread(KTHREAD *t);

// ---- Deferred calls and timers ----
struct KDPC;
typedef void (*PKDEFERRED_ROUTINE)(KDPC *dpc, void *context, void *arg1, void *arg2);
struct KDPC {
    PKDEFERRED_ROUTINE routine;
    void *context, *arg1, *arg2;
    int queued;
    KDPC *next;
};
void KeInitializeDpc(KDPC *dpc, PKDEFERRED_ROUTINE routine, void *context);
// Queues the DPC; FALSE when it is already queued (it then runs once).
BOOLEAN KeInsertQueueDpc(KDPC *dpc, void *arg1, void *arg2);
BOOLEAN KeRemoveQueueDpc(KDPC *dpc);
// Blocks (real time, bounded) until the DPC queue is empty and no DPC runs; 0 after 10 s.
int nt_dpc_flush(void);

struct KTIMER {
    int64_t due_ms;     // clock ms, -1 when not set
    KDPC *dpc;
    int signalled;
};
void KeInitializeTimer(KTIMER *t);
// due: negative is relative (100 ns units), positive absolute clock time in 100 ns units.
// Answers whether the timer was already set.
BOOLEAN KeSetTimer(KTIMER *t, LARGE_INTEGER due, KDPC *dpc);
BOOLEAN KeCancelTimer(KTIMER *t);
BOOLEAN KeReadStateTimer(KTIMER *t);

// ---- Interrupts ----
struct KINTERRUPT;
typedef BOOLEAN (*PKSERVICE_ROUTINE)(KINTERRUPT *intr, void *context);
typedef BOOLEAN (*PKSYNCHRONIZE_ROUTINE)(void *context);
// Connects the service routine to the interrupt vector of a board (HalGetInterruptVector).
NTSTATUS IoConnectInterrupt(KINTERRUPT **out, PKSERVICE_ROUTINE isr, void *context, ULONG vector);
void IoDisconnectInterrupt(KINTERRUPT *intr);
int nt_interrupts_connected(void);   // interrupt objects that exist (for leak checks)
// Runs routine(context) holding the interrupt's lock, so it never overlaps the service routine.
BOOLEAN KeSynchronizeExecution(KINTERRUPT *intr, PKSYNCHRONIZE_ROUTINE routine, void *context);

// ---- Memory ----
enum POOL_TYPE { NonPagedPool, PagedPool };
// Pool from the low arena: blocks of a page or more are page-aligned.  Pool pages can be mapped
// into a caller (MmMapLockedPages with UserMode) at a second address.
void *ExAllocatePool(POOL_TYPE type, SIZE_T size);
void *ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
void ExFreePool(void *p);
SIZE_T nt_pool_in_use(void);   // blocks allocated and not freed

struct MDL {
    MDL *Next;
    void *StartVa;          // page-aligned
    ULONG ByteOffset, ByteCount;
    ULONG Pages;
    ULONG Flags;            // MDL_* below
    PEPROCESS Process;
    void *UserVa;           // the caller mapping made by MmMapLockedPages(UserMode)
    PFN_NUMBER *Pfn;        // frame numbers (physical address >> 12)
};
#define MDL_PAGES_LOCKED 0x2u
#define MDL_SOURCE_IS_NONPAGED_POOL 0x4u
enum LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess };
MDL *IoAllocateMdl(void *va, ULONG length, BOOLEAN secondary, BOOLEAN charge_quota, IRP *irp);
void IoFreeMdl(MDL *mdl);
inline PFN_NUMBER *MmGetMdlPfnArray(MDL *mdl) { return mdl->Pfn; }
// Gives non-paged pool pages their frames.
void MmBuildMdlForNonPagedPool(MDL *mdl);
// Probes caller pages (readable; writable unless IoReadAccess) and assigns each a frame the board
// can reach.  STATUS_ACCESS_VIOLATION for a bad range (nothing locked).
NTSTATUS MmProbeAndLockPages(MDL *mdl, KPROCESSOR_MODE mode, LOCK_OPERATION op);
void MmUnlockPages(MDL *mdl);
// UserMode: maps pool pages at a second address for the caller (null on failure); KernelMode:
// the system address of the pages.
void *MmMapLockedPages(MDL *mdl, KPROCESSOR_MODE mode);
void MmUnmapLockedPages(void *va, MDL *mdl);
ULONG nt_locked_pages(void);   // pages locked by MmProbeAndLockPages now
ULONG nt_mdls_in_use(void);    // MDLs allocated and not freed
ULONG nt_user_mappings(void);  // MmMapLockedPages(UserMode) mappings now
// Clears the pages of several caller views at once, ahead of their MmUnmapLockedPages (which then
// has nothing to clear): one flush of the processors' translations for them all.  The views stay
// as they were (a touch maps its page again) until unmapped.
void nt_user_views_clear(void *const *views, ULONG count);

// Physical memory of the boards: board k's bus resource is at nt_board_physical(k).
// Maps a board's resource at the address asked for (null: anywhere suitable); the register part
// is reached through READ_/WRITE_REGISTER_*.  STATUS_CONFLICTING_ADDRESSES when it is taken.
NTSTATUS nt_map_physical(PHYSICAL_ADDRESS phys, SIZE_T size, void *wished, void **out);
NTSTATUS nt_unmap_physical(void *view);
int nt_physical_views(void);   // views of board resources that exist (the kernel's included)
void *MmMapIoSpace(PHYSICAL_ADDRESS phys, SIZE_T size, int cache);
void MmUnmapIoSpace(void *va, SIZE_T size);
ULONG READ_REGISTER_ULONG(volatile ULONG *reg);
void WRITE_REGISTER_ULONG(volatile ULONG *reg, ULONG v);
UCHAR READ_REGISTER_UCHAR(volatile UCHAR *reg);
void WRITE_REGISTER_UCHAR(volatile UCHAR *reg, UCHAR v);

// Caller memory: STATUS_ACCESS_VIOLATION for an address that is not mapped (or not writable) or
// that is kernel memory (the pool, the kernel's views of the boards), never a crash.
NTSTATUS nt_copy_from_user(void *dst, const void *user_src, SIZE_T n);
NTSTATUS nt_copy_to_user(void *user_dst, const void *src, SIZE_T n);

// ---- The machine: boards, PCI and the HAL ----
// Board k interrupts on vector NT_VECTOR_BASE + k; its bus resource is 64 MB at NT_PHYS_BASE + 64 MB k.
#define NT_VECTOR_BASE 0x30u
#define NT_PHYS_BASE 0xC0000000u
// Starts the machine from a fixture (null: the machine directory's board.ini); boards sit on
// bus 0 (or the fixture's), device = slot, function 0.  The machine directory's boards run free
// (their own card threads); a given fixture's boards start in step mode.  Stop destroys the boards.
int nt_machine_start(const bd_fixture *fx);
void nt_machine_stop(void);
int nt_board_count(void);
bd_board *nt_board(int k);
// The simulated copier (second generation) that the fixture put on board k's link, or null.
struct bd_copier;
bd_copier *nt_board_copier(int k);
PHYSICAL_ADDRESS nt_board_physical(int k);
ULONG nt_physical_pages(void);

// Boards are shared by every process that runs a machine on the same machine directory, as one
// PCI card is shared by the programs of one PC.  A claim takes the board's lock file in the
// machine directory ("board-<bus>-<device>.lock"), so a board claimed in one process is busy in
// the others until it is unclaimed or the claiming process ends.  wait: block until the board is
// free, else only try.  1 when claimed.  A driver claims a board while it holds it for a caller.
int nt_board_claim(PHYSICAL_ADDRESS resource, int wait);
void nt_board_unclaim(PHYSICAL_ADDRESS resource);
// Lets the board at resource reach, by DMA, only pool pages and pages locked by process owner
// (null: any locked page), as an IOMMU domain would.
void nt_board_dma_owner(PHYSICAL_ADDRESS resource, PEPROCESS owner);
// Whether the user of the calling process is an administrator (the machine's setting).
BOOLEAN nt_caller_is_administrator(void);

// The machine's physical memory as the registry tells it: nt_machine_start writes the value
// ".Translated" (type NT_REG_RESOURCE_LIST) of "\Registry\Machine\Hardware\ResourceMap\System
// Resources\Physical Memory" in this layout of 32-bit little-endian words:
//   full-descriptor count; per full descriptor: interface type, bus number, partial count;
//   per partial descriptor: type (NT_RESOURCE_*), flags, start low, start high, length low,
//   length high.
// The memory-type lengths add up to the fixture's memory size; other types are there to be skipped.
#define NT_REG_RESOURCE_LIST 8u
#define NT_RESOURCE_PORT 1u
#define NT_RESOURCE_MEMORY 3u
#define NT_PHYSICAL_MEMORY_KEY "Hardware\\ResourceMap\\System Resources\\Physical Memory"

enum BUS_DATA_TYPE { PCIConfiguration = 4 };
union PCI_SLOT_NUMBER {
    struct {
        ULONG DeviceNumber : 5;
        ULONG FunctionNumber : 3;
        ULONG Reserved : 24;
    } bits;
    ULONG AsULONG;
};
// Answers 0 when the bus does not exist, 2 when no device sits in the slot, else bytes read.
ULONG HalGetBusData(BUS_DATA_TYPE type, ULONG bus, ULONG slot, void *buf, ULONG length);
ULONG HalGetBusDataByOffset(BUS_DATA_TYPE type, ULONG bus, ULONG slot, void *buf, ULONG offset, ULONG length);
ULONG HalSetBusData(BUS_DATA_TYPE type, ULONG bus, ULONG slot, const void *buf, ULONG length);
ULONG HalSetBusDataByOffset(BUS_DATA_TYPE type, ULONG bus, ULONG slot, const void *buf, ULONG offset, ULONG length);
// The resources of a board: its memory resource and its interrupt.
struct nt_slot_resources {
    PHYSICAL_ADDRESS memory;
    ULONG memory_length;
    ULONG level, vector;
};
NTSTATUS HalAssignSlotResources(ULONG bus, ULONG slot, nt_slot_resources *out);
BOOLEAN HalTranslateBusAddress(ULONG bus, PHYSICAL_ADDRESS bus_address, PHYSICAL_ADDRESS *translated);
ULONG HalGetInterruptVector(ULONG bus, ULONG level, ULONG vector, KIRQL *irql, ULONG *affinity);

// ---- The registry (the Win32 stand-in's store; paths "\Registry\Machine\...") ----
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex, Type, DataLength;
    UCHAR Data[1];
};
NTSTATUS ZwOpenKey(HANDLE *key, ACCESS_MASK access, const char *path);
NTSTATUS ZwQueryValueKey(HANDLE key, const char *name, KEY_VALUE_PARTIAL_INFORMATION *info, ULONG length,
                         ULONG *result_length);
NTSTATUS ZwClose(HANDLE key);
