// Driver entry and unload: physical memory and the lock budget, the PCI scan, one device per
// board, each board's windows, configuration, reset and deferred calls, and its interrupt.
//
// Entry builds everything before it connects any interrupt, so the interrupt routine never sees a
// half-built board; a failure anywhere undoes all of it (vr_board_destroy on every board made),
// so a failed load leaves no device, link, mapping, interrupt or pool block behind.
#include "platform/win32/w32_registry.h"
#include "setup/mm_limits.h"
#include "vrant/vr_int.h"

#include <cstdio>
#include <cstring>
#include <new>

vr_driver vr;

namespace {

const char *const MM_PATH = "\\Registry\\Machine\\" MM_KEY;
const char *const PHYSICAL_PATH = "\\Registry\\Machine\\" NT_PHYSICAL_MEMORY_KEY;

char *pool_string(const char *s)
{
    size_t n = strlen(s) + 1;
    char *p = (char *)ExAllocatePool(PagedPool, n);
    if (p)
        memcpy(p, s, n);
    return p;
}

void pool_free(void *p)
{
    if (p)
        ExFreePool(p);
}

// One value of an open key, copied into a pool buffer the caller frees; null when missing.
KEY_VALUE_PARTIAL_INFORMATION *query_value(HANDLE key, const char *name)
{
    ULONG need = 0;
    KEY_VALUE_PARTIAL_INFORMATION probe;
    NTSTATUS s = ZwQueryValueKey(key, name, &probe, sizeof probe, &need);
    if (s == STATUS_OBJECT_NAME_NOT_FOUND || need == 0 || need > (1u << 20))
        return nullptr;
    auto *info = (KEY_VALUE_PARTIAL_INFORMATION *)ExAllocatePool(PagedPool, need);
    if (info && ZwQueryValueKey(key, name, info, need, &need) != STATUS_SUCCESS) {
        ExFreePool(info);
        info = nullptr;
    }
    return info;
}

uint32_t word_at(const uint8_t *p, size_t i)
{
    uint32_t v;
    memcpy(&v, p + 4 * i, 4);
    return v;
}

// Adds up the memory descriptors of a resource list (layout in nt.h), every index checked
// against the value's length: a damaged list counts what it holds whole.
uint64_t sum_memory(const uint8_t *data, size_t bytes)
{
    size_t words = bytes / 4, i = 1;
    if (words == 0)
        return 0;
    uint64_t total = 0;
    uint32_t fulls = word_at(data, 0);
    for (uint32_t f = 0; f < fulls && i + 3 <= words; f++) {
        uint32_t partials = word_at(data, i + 2);
        i += 3;
        for (uint32_t k = 0; k < partials && i + 6 <= words; k++, i += 6)
            if (word_at(data, i) == NT_RESOURCE_MEMORY)
                total += word_at(data, i + 4) | (uint64_t)word_at(data, i + 5) << 32;
    }
    return total;
}

// ---- Board types ----
struct type_info {
    int type;
    unsigned status : 1, link : 1, printer : 1, diffusion : 1, copier : 1;
};
const type_info TYPES[] = {
    {512, 0, 1, 1, 1, 0}, {513, 0, 0, 0, 0, 0}, {514, 1, 0, 1, 0, 0}, {516, 0, 1, 1, 1, 0},
    {517, 1, 1, 0, 0, 1}, {518, 1, 1, 0, 0, 1}, {523, 1, 1, 0, 0, 1},
    // The inkjet engine board: its engine sends status bytes through the status window.
    {520, 1, 1, 1, 0, 0},
};

const type_info *type_of(int type)
{
    for (const type_info &t : TYPES)
        if (t.type == type)
            return &t;
    return nullptr;
}

// ---- One board ----
void unmap_window(volatile ULONG **w)
{
    if (*w)
        MmUnmapIoSpace((void *)*w, 4096);
    *w = nullptr;
}

// Frees everything a board has (whatever of it was made) and deletes its device.  The board is
// reset under its interrupt lock first, so no interrupt routine runs on and none queues a deferred
// call after it; the deferred calls are then drained before the interrupt goes.
void board_destroy(vrant_board *b)
{
    if (b->connected)
        vr_synchronized(b, [b] { vr_reset_board(b); });
    KeCancelTimer(&b->status_timer);
    KeRemoveQueueDpc(&b->isr_dpc);
    KeRemoveQueueDpc(&b->status_dpc);
    KeRemoveQueueDpc(&b->link_dpc);
    nt_dpc_flush();
    if (b->connected)
        IoDisconnectInterrupt(b->intr);
    b->connected = 0;
    unmap_window(&b->regs);
    unmap_window(&b->status_win);
    unmap_window(&b->link);
    if (b->shared_mdl)
        IoFreeMdl(b->shared_mdl);
    pool_free(b->shared);
    pool_free(b->registry_path);
    pool_free(b->board_path);
    pool_free(b->resources);
    if (b->sem.h)
        nt_semaphore_free(&b->sem);
    if (b->idle.h)
        nt_event_free(&b->idle);
    DEVICE_OBJECT *dev = b->device;
    b->~vrant_board();
    IoDeleteDevice(dev);
}

// Creates the device of board index i with its zeroed record ("\Device\VraBoard" + i in
// hexadecimal; board 0 also gets the link).
NTSTATUS device_create(DRIVER_OBJECT *drv, uint32_t i, vrant_board **out)
{
    char name[48];
    snprintf(name, sizeof name, VRANT_KERNEL_DEVICE "%x", i);
    DEVICE_OBJECT *dev;
    if (IoCreateDevice(drv, sizeof(vrant_board), name, VR_DEVICE_TYPE, 0, FALSE, &dev) != STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    vrant_board *b = new (dev->DeviceExtension) vrant_board();
    b->driver = drv;
    b->device = dev;
    b->lock_fd = -1;
    KeInitializeTimer(&b->status_timer);
    if (i == 0) {
        vr.link_name = pool_string(VRANT_KERNEL_LINK);
        if (!vr.link_name || IoCreateSymbolicLink(VRANT_KERNEL_LINK, name) != STATUS_SUCCESS) {
            pool_free(vr.link_name);
            vr.link_name = nullptr;
            board_destroy(b);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    *out = b;
    return STATUS_SUCCESS;
}

volatile ULONG *map_window(PHYSICAL_ADDRESS p, uint32_t offset)
{
    p.QuadPart += offset;
    return (volatile ULONG *)MmMapIoSpace(p, 4096, 0);
}

// The slot's resources: the interrupt gives mode, vector, IRQL and affinity; the memory resource
// is translated and its windows mapped (those the board type has).
NTSTATUS claim_resources(vrant_board *b)
{
    b->resources = (nt_slot_resources *)ExAllocatePool(PagedPool, sizeof(nt_slot_resources));
    if (!b->resources)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS s = HalAssignSlotResources(b->bus, b->slot, b->resources);
    if (s != STATUS_SUCCESS)
        return s;
    b->latched = 0;   // the stand-in's interrupt descriptors say level
    b->vector = HalGetInterruptVector(b->bus, b->resources->level, b->resources->vector, &b->irql, &b->affinity);
    if (!HalTranslateBusAddress(b->bus, b->resources->memory, &b->phys))
        return STATUS_UNSUCCESSFUL;
    b->length = b->resources->memory_length;
    b->regs = map_window(b->phys, 0);
    if (!b->regs)
        return STATUS_UNSUCCESSFUL;
    if (vr_type_has_status_window(b->type) && !(b->status_win = map_window(b->phys, VR_STATUS_WINDOW)))
        return STATUS_UNSUCCESSFUL;
    if (vr_type_has_link_window(b->type) && !(b->link = map_window(b->phys, VR_LINK_WINDOW)))
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// The shared words live in a non-paged page of their own, described once for mapping into each
// owner.
NTSTATUS shared_page_make(vrant_board *b)
{
    b->shared = (uint32_t *)ExAllocatePool(NonPagedPool, 4096);
    if (!b->shared)
        return STATUS_INSUFFICIENT_RESOURCES;
    b->shared_mdl = IoAllocateMdl(b->shared, 4096, FALSE, FALSE, nullptr);
    if (!b->shared_mdl)
        return STATUS_INSUFFICIENT_RESOURCES;
    MmBuildMdlForNonPagedPool(b->shared_mdl);
    vr_set_shared(b, VR_SH_READY, 1);
    return STATUS_SUCCESS;
}

// Command register 6 (memory space, bus master), cache line 0, latency 64, all 256 bytes back.
NTSTATUS configure(vrant_board *b)
{
    b->config[4] = 6;
    b->config[5] = 0;
    b->config[0x0C] = 0;
    b->config[0x0D] = 64;
    if (HalSetBusData(PCIConfiguration, b->bus, b->slot, b->config, 256) != 256)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS board_setup(vrant_board *b, const char *driver_path)
{
    uint32_t subsystem;
    memcpy(&subsystem, b->config + 0x2C, 4);
    b->type = (int)(subsystem >> 16);
    if (!vr_type_accepted(b->type))
        return STATUS_UNSUCCESSFUL;
    KeInitializeSemaphore(&b->sem, 1, 1);
    KeInitializeEvent(&b->idle, NotificationEvent, TRUE);
    char path[512];
    snprintf(path, sizeof path, "%s\\%x", driver_path, b->index);
    b->registry_path = pool_string(driver_path);
    b->board_path = pool_string(path);
    if (!b->sem.h || !b->idle.h || !b->registry_path || !b->board_path)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS s = claim_resources(b);
    if (s == STATUS_SUCCESS)
        s = configure(b);
    if (s == STATUS_SUCCESS)
        s = shared_page_make(b);
    if (s != STATUS_SUCCESS)
        return s;
    vr_reset_board(b);
    KeInitializeDpc(&b->isr_dpc, vr_isr_dpc, b);
    KeInitializeDpc(&b->status_dpc, vr_status_dpc, b);
    KeInitializeDpc(&b->link_dpc, vr_link_dpc, b);
    b->timer_armed = 0;
    b->wait_ok = 1;
    return STATUS_SUCCESS;
}

// A matching function: its device, its record and its set-up.
NTSTATUS board_add(DRIVER_OBJECT *drv, const char *driver_path, ULONG bus, ULONG slot, const uint8_t *cfg)
{
    vrant_board *b;
    NTSTATUS s = device_create(drv, (uint32_t)vr.boards, &b);
    if (s != STATUS_SUCCESS)
        return s;
    vr.board[vr.boards++] = b;
    b->index = (uint32_t)vr.boards - 1;
    b->number = b->index + 1;
    b->bus = bus;
    b->slot = slot;
    memcpy(b->config, cfg, 256);
    return board_setup(b, driver_path);
}

int function_matches(const uint8_t *cfg)
{
    uint16_t vendor, device;
    memcpy(&vendor, cfg, 2);
    memcpy(&device, cfg + 2, 2);
    return vendor == VRANT_PCI_VENDOR && device == VRANT_PCI_DEVICE;
}

// Bus by bus, device by device, function by function.  A bus that answers nothing ends the scan;
// a function that is absent or not the card ends its device.  Boards past the tenth are ignored.
NTSTATUS scan(DRIVER_OBJECT *drv, const char *driver_path)
{
    for (ULONG bus = 0;; bus++)
        for (ULONG dev = 0; dev < 32; dev++)
            for (ULONG fn = 0; fn < 8; fn++) {
                PCI_SLOT_NUMBER s;
                s.AsULONG = 0;
                s.bits.DeviceNumber = dev;
                s.bits.FunctionNumber = fn;
                uint8_t cfg[256];
                ULONG got = HalGetBusData(PCIConfiguration, bus, s.AsULONG, cfg, sizeof cfg);
                if (got == 0)
                    return STATUS_SUCCESS;
                if (got < 4 || !function_matches(cfg))
                    break;
                if (got < sizeof cfg || vr.boards == VR_MAX_BOARDS)
                    continue;
                NTSTATUS st = board_add(drv, driver_path, bus, s.AsULONG, cfg);
                if (st != STATUS_SUCCESS)
                    return st;
            }
}

// Every board's interrupt, after all are set up.
NTSTATUS connect_interrupts(void)
{
    for (int i = 0; i < vr.boards; i++) {
        vrant_board *b = vr.board[i];
        NTSTATUS s = IoConnectInterrupt(&b->intr, vr_isr, b, b->vector);
        if (s != STATUS_SUCCESS)
            return s;
        b->connected = 1;
    }
    return STATUS_SUCCESS;
}

void driver_state_free(void)
{
    if (vr.link_name) {
        IoDeleteSymbolicLink(vr.link_name);
        ExFreePool(vr.link_name);
    }
    for (int i = vr.boards - 1; i >= 0; i--)
        board_destroy(vr.board[i]);
    pool_free(vr.clients);
    if (vr.list_sem_made)
        nt_semaphore_free(&vr.list_sem);
    vr = vr_driver{};
}

}  // namespace

int vr_type_accepted(int type) { return type_of(type) != nullptr; }
int vr_type_has_status_window(int type) { return type_of(type) && type_of(type)->status; }
int vr_type_has_link_window(int type) { return type_of(type) && type_of(type)->link; }
int vr_type_printer(int type) { return type_of(type) && type_of(type)->printer; }
int vr_type_diffusion(int type) { return type_of(type) && type_of(type)->diffusion; }
int vr_type_copier(int type) { return type_of(type) && type_of(type)->copier; }

// Bit 15 of the board control register holds the board in reset.
void vr_reset_board(vrant_board *b)
{
    vr_set_reg(b, VR_CONTROL, 0x8000);
    vr_set_reg(b, VR_CONTROL, 0);
}

uint32_t vrant_lockable_pages(uint64_t physical_pages, uint32_t io_page_lock_limit, uint32_t system_pages)
{
    uint64_t low = physical_pages * 15 / 100, high = physical_pages * 60 / 100, pages = low;
    if (io_page_lock_limit && system_pages) {
        uint64_t limit = io_page_lock_limit / 4096;
        pages = limit < low ? low : limit > high ? high : limit;
    }
    return pages > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)pages;
}

// Both values must be 32-bit numbers; anything else counts as 0 for both.
NTSTATUS vr_read_memory_values(uint32_t *lock_limit, uint32_t *system_pages)
{
    *lock_limit = *system_pages = 0;
    HANDLE key;
    if (ZwOpenKey(&key, KEY_READ, MM_PATH) != STATUS_SUCCESS)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    KEY_VALUE_PARTIAL_INFORMATION *a = query_value(key, MM_VALUE_LOCK_LIMIT);
    KEY_VALUE_PARTIAL_INFORMATION *b = query_value(key, MM_VALUE_SYSTEM_PAGES);
    ZwClose(key);
    bool ok = a && b && a->Type == REG_DWORD && b->Type == REG_DWORD && a->DataLength == 4 && b->DataLength == 4;
    if (ok) {
        memcpy(lock_limit, a->Data, 4);
        memcpy(system_pages, b->Data, 4);
    }
    pool_free(a);
    pool_free(b);
    return ok ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

uint64_t vr_read_physical_memory(void)
{
    HANDLE key;
    if (ZwOpenKey(&key, KEY_READ, PHYSICAL_PATH) != STATUS_SUCCESS)
        return 0;
    KEY_VALUE_PARTIAL_INFORMATION *v = query_value(key, ".Translated");
    ZwClose(key);
    uint64_t total = v ? sum_memory(v->Data, v->DataLength) : 0;
    pool_free(v);
    return total;
}

NTSTATUS VRANT_driver_entry(DRIVER_OBJECT *drv, const char *registry_path)
{
    vr = vr_driver{};
    vr.object = drv;
    KeInitializeSemaphore(&vr.list_sem, 1, 1);
    vr.list_sem_made = 1;
    uint64_t memory = vr_read_physical_memory();
    vr.physical_pages = memory / 4096 > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)(memory / 4096);
    if (memory < 4096) {
        driver_state_free();
        return STATUS_UNSUCCESSFUL;
    }
    uint32_t limit, pages;
    vr_read_memory_values(&limit, &pages);
    vr.lockable_pages = vrant_lockable_pages(vr.physical_pages, limit, pages);
    drv->MajorFunction[IRP_MJ_CREATE] = VRANT_dispatch;
    drv->MajorFunction[IRP_MJ_CLEANUP] = VRANT_dispatch;
    drv->MajorFunction[IRP_MJ_CLOSE] = VRANT_dispatch;
    drv->MajorFunction[IRP_MJ_DEVICE_CONTROL] = VRANT_dispatch;
    drv->DriverUnload = VRANT_unload;
    NTSTATUS s = scan(drv, registry_path ? registry_path : VRANT_REGISTRY_PATH);
    if (s == STATUS_SUCCESS)
        s = connect_interrupts();
    if (s == STATUS_SUCCESS && vr.boards == 0)
        s = STATUS_UNSUCCESSFUL;
    if (s != STATUS_SUCCESS)
        driver_state_free();
    return s;
}

// Clients still open are closed first (their boards released, their memory given back); every
// board is reset as it goes.
void VRANT_unload(DRIVER_OBJECT *)
{
    while (vr.client_count)
        vr_client_close(vr.clients[vr.client_count - 1]->file);
    driver_state_free();
}
