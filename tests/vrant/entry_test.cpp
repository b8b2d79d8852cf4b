// Driver entry and unload: the lock budget from the registry, the PCI scan, the devices and link,
// each board's configuration and reset, refused boards, and the loader of the device names.
#include "platform/win32/w32_registry.h"
#include "platform/win32/win32.h"
#include "setup/mm_limits.h"
#include "tests/support/pf_test.h"
#include "tests/vrant/vr_rig.h"
#include "vrant/vr_int.h"

#include <fstream>
#include <string>

namespace {

TEST(VrantBudget, LockablePagesRule)
{
    const uint64_t n = 65536;   // 256 MB
    struct {
        uint64_t pages;
        uint32_t limit, system_pages, expect;
    } cases[] = {
        {n, 0, 0, 9830},
        {n, 0x800000, 1, 9830},        // 8 MB is below 15 %: raised
        {n, 0x10000000, 1, 39321},     // 256 MB is above 60 %: capped
        {n, 0x8000000, 1, 32768},      // 128 MB
        {n, 0x8000000, 0, 9830},       // SystemPages 0: 15 %
        {80000000ull, 0, 0, 12000000}, // 305 GB: 64-bit arithmetic, no wrap at N x 60
        {80000000ull, 0xFFFFF000u, 1, 12000000},
        {1ull << 40, 0, 0, 0xFFFFFFFFu},
    };
    for (auto &c : cases)
        EXPECT_EQ(vrant_lockable_pages(c.pages, c.limit, c.system_pages), c.expect) << c.pages << " " << c.limit;
}

void set_memory_values(DWORD type_a, DWORD a, DWORD type_b, DWORD b)
{
    HKEY k;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, MM_KEY, &k), (LONG)ERROR_SUCCESS);
    RegSetValueExA(k, "IoPageLockLimit", 0, type_a, (const BYTE *)&a, 4);
    RegSetValueExA(k, MM_VALUE_SYSTEM_PAGES, 0, type_b, (const BYTE *)&b, 4);
    RegCloseKey(k);
}

void clear_memory_values()
{
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MM_KEY, 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
        RegDeleteValueA(k, "IoPageLockLimit");
        RegDeleteValueA(k, MM_VALUE_SYSTEM_PAGES);
        RegCloseKey(k);
    }
}

// What the driver read at entry, as lockable_memory answers it (pages per board).
uint32_t lockable_answer(caller &c)
{
    EXPECT_EQ(c.call(VRANT_LOCKABLE_MEMORY, {c.mem.addr(64)}), STATUS_SUCCESS);
    return c.mem.word(16);
}

TEST(VrantEntry, BudgetFromTheRegistryValues)
{
    struct {
        DWORD type_a, a, type_b, b;
        uint32_t expect;   // per board, two boards on 256 MB
    } cases[] = {
        {REG_DWORD, 0x8000000, REG_DWORD, 1, 16384},
        {REG_DWORD, 0x10000000, REG_DWORD, 1, 19660},
        {REG_BINARY, 0x8000000, REG_DWORD, 1, 4915},   // not a number: both count as 0
        {REG_DWORD, 0x8000000, REG_SZ, 1, 4915},
    };
    for (auto &c : cases) {
        set_memory_values(c.type_a, c.a, c.type_b, c.b);
        driver_rig rig({518, 512});
        ASSERT_EQ(rig.loaded, STATUS_SUCCESS);
        caller host(false);
        EXPECT_EQ(lockable_answer(host), c.expect) << c.a;
    }
    clear_memory_values();
    driver_rig rig({518});
    caller host(false);
    EXPECT_EQ(lockable_answer(host), 9830u) << "values missing";
}

// Two boards of different types: one device each, named by index, the link only to board 0,
// board numbers in scan order, and each board configured and out of reset.
TEST(VrantEntry, ScanFindsBoardsInOrder)
{
    bd_fixture fx = fixture_of({518, 512});
    fx.board[1].device = 5;   // an empty slot lies between them
    fx.slot[1] = 5;
    driver_rig rig(fx);
    ASSERT_EQ(rig.loaded, STATUS_SUCCESS);
    EXPECT_EQ(nt_object_count(), 3) << "two devices and one link";
    EXPECT_EQ(nt_interrupts_connected(), 2);
    FILE_OBJECT *f;
    ASSERT_EQ(nt_open("\\Device\\VraBoard1", &f), STATUS_SUCCESS);
    EXPECT_STREQ(f->DeviceObject->Name, "\\Device\\VraBoard1");
    nt_close(f);
    ASSERT_EQ(nt_open(VRANT_DEVICE_NAME, &f), STATUS_SUCCESS);
    EXPECT_STREQ(f->DeviceObject->Name, "\\Device\\VraBoard0");
    EXPECT_EQ(f->DeviceObject->DeviceType, 40000u);
    nt_close(f);
    for (int k = 0; k < 2; k++) {
        uint8_t cfg[256];
        bd_pci_read(rig.board(k), 0, cfg, 256);
        EXPECT_EQ(cfg[4] & 7, 6) << "memory space and bus master";
        EXPECT_EQ(cfg[0x0C], 0);
        EXPECT_EQ(cfg[0x0D], 64);
        EXPECT_EQ(bd_word(rig.board(k), BD_W_RESET), 0u) << "out of reset";
    }
    caller c(false);
    ASSERT_EQ(c.alloc(2), STATUS_SUCCESS);
    EXPECT_EQ(c.number, 2u);
    EXPECT_EQ(c.index, 1u);
}

// A load that fails leaves nothing behind: an unaccepted board type, a board whose configuration
// write is cut short, a machine without a board of the card, and physical memory unknown.
TEST(VrantEntry, RefusedLoadsLeaveNothing)
{
    kernel_counters before;
    for (int type : {515, 519, 522}) {
        driver_rig rig({518, type});
        EXPECT_EQ(rig.loaded, STATUS_UNSUCCESSFUL) << type;
        EXPECT_EQ(rig.drv, nullptr);
        before.expect_same("refused type");
    }
    bd_fixture other = fixture_of({518});
    other.board[0].revision_byte = 3;   // device id 0x0003: not the card
    {
        driver_rig rig(other);
        EXPECT_EQ(rig.loaded, STATUS_UNSUCCESSFUL);
        before.expect_same("no board");
    }
    {
        bd_fixture good = fixture_of({518, 514});
        EXPECT_EQ(nt_machine_start(&good), 1);
        bd_faults f;
        bd_faults_default(&f);
        f.pci_write_limit = 64;
        bd_set_faults(nt_board(1), &f);
        DRIVER_OBJECT *drv;
        EXPECT_EQ(nt_driver_load(VRANT_driver_entry, VRANT_REGISTRY_PATH, &drv), STATUS_UNSUCCESSFUL);
        before.expect_same("configuration write cut short");
        nt_machine_stop();
    }
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, NT_PHYSICAL_MEMORY_KEY, 0, KEY_ALL_ACCESS, &k), (LONG)ERROR_SUCCESS);
    uint32_t tiny[] = {1, 1, 0, 1, NT_RESOURCE_MEMORY, 0, 0, 0, 4095, 0};
    {
        EXPECT_EQ(nt_machine_start(&other), 1);
        RegSetValueExA(k, ".Translated", 0, NT_REG_RESOURCE_LIST, (const BYTE *)tiny, sizeof tiny);
        DRIVER_OBJECT *drv;
        EXPECT_EQ(nt_driver_load(VRANT_driver_entry, VRANT_REGISTRY_PATH, &drv), STATUS_UNSUCCESSFUL);
        // A damaged list (counts past its end) is read as far as it goes.
        uint32_t cut[] = {3, 1, 0, 9, NT_RESOURCE_MEMORY, 0, 0, 0, 0x100000, 0};
        RegSetValueExA(k, ".Translated", 0, NT_REG_RESOURCE_LIST, (const BYTE *)cut, sizeof cut);
        EXPECT_EQ(vr_read_physical_memory(), 0x100000u);
        nt_machine_stop();
    }
    RegCloseKey(k);
    before.expect_same("memory unknown");
}

// Boards of every accepted type load and unload; with callers holding boards and closing only
// at the end, unload leaves no device, interrupt, view, mapping, frame or pool block.
TEST(VrantEntry, UnloadLeavesNothing)
{
    kernel_counters before;
    {
        driver_rig rig({512, 513, 514, 516, 517, 518, 523});
        ASSERT_EQ(rig.loaded, STATUS_SUCCESS);
        caller a, b;
        ASSERT_EQ(a.alloc(3), STATUS_SUCCESS);
        ASSERT_EQ(b.alloc(6, 0, VRANT_ALLOC_BOARD_NO_RESET), STATUS_SUCCESS);
        EXPECT_EQ(nt_physical_views(), before.views + 7 + 2) << "one kernel view per board, one per owner";
        a.close();
    }
    before.expect_same("after unload");
}

// The loader: the first open of either name loads the driver against the machine's board.ini,
// requests reach it through DeviceIoControl, and unload takes it all away again.
TEST(VrantLoader, FirstOpenLoadsTheDriver)
{
    kernel_counters before;
    std::ofstream(std::string(w32_machine_dir()) + "/board.ini") << "[slot0]\ntype=518\n[slot2]\ntype=514\n";
    ASSERT_FALSE(vrant_loaded());
    HANDLE h = CreateFileA(VRANT_DEVICE_NAME_9X, 0, 0, nullptr, OPEN_EXISTING, 0x40000000u /* overlapped */, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(vrant_loaded());
    HANDLE h2 = CreateFileA(VRANT_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h2, INVALID_HANDLE_VALUE);
    low_mem m;
    uint32_t block[2] = {m.addr(16), m.addr(0)};
    m.word(0) = 32;
    DWORD got;
    EXPECT_TRUE(DeviceIoControl(h, VRANT_GET_PCI_STAT, block, sizeof block, nullptr, 0, &got, nullptr));
    EXPECT_STREQ((char *)m.p + 16, "slot1");
    EXPECT_STREQ((char *)m.p + 32, "slot2");
    EXPECT_EQ(m.word(7), 518u << 16);
    EXPECT_EQ(m.word(11), 514u << 16 | 1) << "type 514 drives a printer";
    EXPECT_FALSE(DeviceIoControl(h2, VRANT_ABORT_SIGNAL, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    block[0] = 0;
    EXPECT_FALSE(DeviceIoControl(h2, VRANT_GET_PCI_STAT, block, sizeof block, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_GEN_FAILURE);
    CloseHandle(h);
    CloseHandle(h2);
    vrant_unload();
    EXPECT_FALSE(vrant_loaded());
    before.expect_same("after the loader's unload");
    // A machine whose board the driver refuses: the open fails and nothing stays.
    std::ofstream(std::string(w32_machine_dir()) + "/board.ini") << "[slot0]\ntype=515\n";
    EXPECT_EQ(CreateFileA(VRANT_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(vrant_loaded());
    before.expect_same("refused at first open");
    remove((std::string(w32_machine_dir()) + "/board.ini").c_str());
}

}  // namespace
