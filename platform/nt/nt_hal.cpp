// The machine under the kernel: the boards of the fixture on the PCI bus, the HAL's bus data,
// slot resources and interrupt vectors, and the registry calls over the Win32 stand-in's store.
#include "platform/board/bd_copier.h"
#include "platform/nt/nt.h"
#include "platform/win32/w32_host.h"
#include "platform/win32/w32_machine.h"
#include "platform/win32/w32_registry.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

struct machine_state {
    std::mutex m;
    int count = 0;
    bd_board *board[BD_MAX_SLOTS] = {};
    bd_fixture_copier *copier[BD_MAX_SLOTS] = {};   // the simulated copier a fixture board has
    int bus[BD_MAX_SLOTS] = {}, device[BD_MAX_SLOTS] = {};
    int max_bus = 0;
    uint32_t memory_mb = 256;
    int claim_fd[BD_MAX_SLOTS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
} mach;

// The board at a bus position (function 0 only), or -1.
int board_at(ULONG bus, ULONG slot)
{
    PCI_SLOT_NUMBER s;
    s.AsULONG = slot;
    if (s.bits.FunctionNumber != 0)
        return -1;
    for (int k = 0; k < mach.count; k++)
        if ((ULONG)mach.bus[k] == bus && (ULONG)mach.device[k] == s.bits.DeviceNumber)
            return k;
    return -1;
}

}  // namespace

// Writes the resource list of the machine's physical memory (layout in nt.h): a port range and the
// memory below 640 KB in one full descriptor, the rest above 1 MB in a second.
static void publish_physical_memory(uint32_t mb)
{
    uint64_t total = (uint64_t)mb << 20;
    uint64_t low = total < 0xA0000u ? total : 0xA0000u, high = total - low;
    uint32_t w[] = {2,
                    1, 0, 2,
                    NT_RESOURCE_PORT, 0, 0, 0, 0x10000u, 0,
                    NT_RESOURCE_MEMORY, 0, 0, 0, (uint32_t)low, 0,
                    1, 0, 1,
                    NT_RESOURCE_MEMORY, 0, 0x100000u, 0, (uint32_t)high, (uint32_t)(high >> 32)};
    HKEY k;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, NT_PHYSICAL_MEMORY_KEY, &k) != ERROR_SUCCESS)
        return;
    RegSetValueExA(k, ".Translated", 0, NT_REG_RESOURCE_LIST, (const BYTE *)w, sizeof w);
    RegCloseKey(k);
}

int nt_machine_start(const bd_fixture *given)
{
    bd_fixture fx;
    if (given)
        fx = *given;
    else if (!bd_fixture_load(&fx))
        return 0;
    nt_machine_stop();
    std::lock_guard<std::mutex> g(mach.m);
    mach.memory_mb = fx.memory_mb ? fx.memory_mb : 256;
    mach.max_bus = 0;
    for (int k = 0; k < fx.count; k++) {
        bd_board *b = bd_create(&fx.board[k]);
        if (!b) {
            for (int j = 0; j < mach.count; j++) {
                bd_destroy(mach.board[j]);
                bd_fixture_copier_release(mach.copier[j]);
                mach.copier[j] = nullptr;
            }
            mach.count = 0;
            return 0;
        }
        mach.board[mach.count] = b;
        mach.copier[mach.count] = bd_fixture_copier_attach(b, &fx.board[k]);
        mach.bus[mach.count] = fx.board[k].bus;
        mach.device[mach.count] = fx.board[k].device;
        if (fx.board[k].bus > mach.max_bus)
            mach.max_bus = fx.board[k].bus;
        mach.count++;
    }
    publish_physical_memory(mach.memory_mb);
    // The machine directory's boards are a PC's cards: they run by themselves.  A fixture a test
    // hands over starts in step mode, so the test decides when the card moves.
    // A card that cannot run leaves no machine: the driver then finds no boards to serve.
    if (!given)
        for (int k = 0; k < mach.count; k++)
            if (!bd_run_free(mach.board[k], 1)) {
                for (int j = 0; j < mach.count; j++)
                    bd_destroy(mach.board[j]);
                mach.count = 0;
                return 0;
            }
    return 1;
}

void nt_io_views_forget(void);   // nt_memory.cpp

void nt_machine_stop(void)
{
    nt_io_views_forget();
    std::lock_guard<std::mutex> g(mach.m);
    for (int k = 0; k < mach.count; k++) {
        bd_destroy(mach.board[k]);
        bd_fixture_copier_release(mach.copier[k]);
        mach.copier[k] = nullptr;
        if (mach.claim_fd[k] >= 0)
            close(mach.claim_fd[k]);
        mach.claim_fd[k] = -1;
    }
    mach.count = 0;
}

int nt_board_count(void) { return mach.count; }
bd_board *nt_board(int k) { return k >= 0 && k < mach.count ? mach.board[k] : nullptr; }

bd_copier *nt_board_copier(int k) { return k >= 0 && k < mach.count ? bd_fixture_copier_sim(mach.copier[k]) : nullptr; }

PHYSICAL_ADDRESS nt_board_physical(int k)
{
    PHYSICAL_ADDRESS p;
    p.QuadPart = NT_PHYS_BASE + (LONGLONG)k * BD_BAR_SIZE;
    return p;
}

ULONG nt_physical_pages(void) { return mach.memory_mb * 256u; }

static int board_of_resource(PHYSICAL_ADDRESS p)
{
    uint64_t a = (uint64_t)p.QuadPart;
    if (a < NT_PHYS_BASE || (a - NT_PHYS_BASE) % BD_BAR_SIZE)
        return -1;
    uint64_t k = (a - NT_PHYS_BASE) / BD_BAR_SIZE;
    return k < (uint64_t)mach.count ? (int)k : -1;
}

// The lock is an flock on a file of the machine directory: the host drops it when the process
// ends however it ends, and the descriptor is not inherited by programs the process starts.  The
// machine lock is not held while blocking, so a claim that waits does not stop the other boards.
int nt_board_claim(PHYSICAL_ADDRESS resource, int wait)
{
    int k, bus, device;
    {
        std::lock_guard<std::mutex> g(mach.m);
        k = board_of_resource(resource);
        if (k < 0 || mach.claim_fd[k] >= 0)
            return 0;
        bus = mach.bus[k];
        device = mach.device[k];
    }
    std::string path = std::string(w32_machine_dir()) + "/board-" + std::to_string(bus) + "-" + std::to_string(device) + ".lock";
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    int r;
    while ((r = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> g(mach.m);
    if (r != 0 || mach.claim_fd[k] >= 0) {
        close(fd);
        return 0;
    }
    mach.claim_fd[k] = fd;
    return 1;
}

void nt_board_unclaim(PHYSICAL_ADDRESS resource)
{
    std::lock_guard<std::mutex> g(mach.m);
    int k = board_of_resource(resource);
    if (k >= 0 && mach.claim_fd[k] >= 0) {
        close(mach.claim_fd[k]);
        mach.claim_fd[k] = -1;
    }
}

void nt_board_dma_owner(PHYSICAL_ADDRESS resource, PEPROCESS owner)
{
    std::lock_guard<std::mutex> g(mach.m);
    int k = board_of_resource(resource);
    if (k >= 0)
        bd_set_dma_owner(mach.board[k], owner ? PsGetProcessId(owner) : 0);
}

BOOLEAN nt_caller_is_administrator(void) { return IsUserAnAdmin() ? 1 : 0; }

ULONG HalGetBusDataByOffset(BUS_DATA_TYPE type, ULONG bus, ULONG slot, void *buf, ULONG offset, ULONG length)
{
    if (type != PCIConfiguration || bus > (ULONG)mach.max_bus)
        return 0;
    int k = board_at(bus, slot);
    if (k < 0) {
        if (offset == 0 && length >= 2)
            memset(buf, 0xff, 2);   // no device: vendor 0xffff
        return 2;
    }
    return bd_pci_read(mach.board[k], offset, buf, length);
}

ULONG HalGetBusData(BUS_DATA_TYPE type, ULONG bus, ULONG slot, void *buf, ULONG length)
{
    return HalGetBusDataByOffset(type, bus, slot, buf, 0, length);
}

ULONG HalSetBusDataByOffset(BUS_DATA_TYPE type, ULONG bus, ULONG slot, const void *buf, ULONG offset, ULONG length)
{
    if (type != PCIConfiguration || bus > (ULONG)mach.max_bus)
        return 0;
    int k = board_at(bus, slot);
    return k < 0 ? 0 : bd_pci_write(mach.board[k], offset, buf, length);
}

ULONG HalSetBusData(BUS_DATA_TYPE type, ULONG bus, ULONG slot, const void *buf, ULONG length)
{
    return HalSetBusDataByOffset(type, bus, slot, buf, 0, length);
}

NTSTATUS HalAssignSlotResources(ULONG bus, ULONG slot, nt_slot_resources *out)
{
    int k = board_at(bus, slot);
    if (k < 0)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    out->memory = nt_board_physical(k);
    out->memory_length = BD_BAR_SIZE;
    out->level = out->vector = NT_VECTOR_BASE + (ULONG)k;
    return STATUS_SUCCESS;
}

BOOLEAN HalTranslateBusAddress(ULONG, PHYSICAL_ADDRESS bus_address, PHYSICAL_ADDRESS *translated)
{
    *translated = bus_address;
    return TRUE;
}

ULONG HalGetInterruptVector(ULONG, ULONG level, ULONG vector, KIRQL *irql, ULONG *affinity)
{
    if (irql)
        *irql = (KIRQL)level;
    if (affinity)
        *affinity = 1;
    return vector;
}

// ---- Registry ----
NTSTATUS ZwOpenKey(HANDLE *key, ACCESS_MASK, const char *path)
{
    static const char prefix[] = "\\Registry\\Machine\\";
    *key = nullptr;
    if (!path || strncasecmp(path, prefix, sizeof prefix - 1) != 0)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path + sizeof prefix - 1, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *key = (HANDLE)k;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, const char *name, KEY_VALUE_PARTIAL_INFORMATION *info, ULONG length,
                         ULONG *result_length)
{
    DWORD type, size = 0;
    if (RegQueryValueExA((HKEY)key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    *result_length = header + size;
    if (length < header)
        return STATUS_BUFFER_TOO_SMALL;
    info->TitleIndex = 0;
    info->Type = type;
    info->DataLength = size;
    if (length < header + size)
        return STATUS_BUFFER_OVERFLOW;
    DWORD got = size;
    if (RegQueryValueExA((HKEY)key, name, nullptr, &type, info->Data, &got) != ERROR_SUCCESS)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE key) { return RegCloseKey((HKEY)key) == ERROR_SUCCESS ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER; }
