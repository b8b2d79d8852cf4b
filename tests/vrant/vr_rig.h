// Test rigs for the card driver: a machine of boards with the driver loaded, callers (fake
// processes with one open handle) that send request blocks, and caller memory below 4 GiB.
#pragma once
#include "platform/nt/nt.h"
#include "platform/win32/w32_memory.h"
#include "vrant/vrant.h"
#include "vrant/vrant_ioctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

// Caller memory: committed pages of the low arena, so their addresses fit request words.
struct low_mem {
    uint8_t *p = nullptr;
    size_t size;
    explicit low_mem(size_t bytes = 4096) : size(bytes)
    {
        p = (uint8_t *)VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        EXPECT_NE(p, nullptr);
    }
    ~low_mem() { VirtualFree(p, 0, MEM_RELEASE); }
    low_mem(const low_mem &) = delete;
    uint32_t addr(size_t off = 0) const { return w32_addr32(p + off); }
    uint32_t &word(size_t i) { return ((uint32_t *)p)[i]; }
};

// An allocation block whose eleven answer words name caller words of m: word first, then every
// stride words (a_view's word holds the wished address: 0, anywhere).
inline vrant_alloc_block alloc_block_into(low_mem &m, size_t first, size_t stride = 1, uint32_t number = 0,
                                          uint32_t wait = 0)
{
    vrant_alloc_block b{};
    b.number = number;
    b.wait = wait;
    uint32_t *out[] = {&b.a_number, &b.a_index, &b.a_lockable, &b.a_printer, &b.a_diffusion, &b.a_bios21,
                       &b.a_view, &b.a_completed, &b.a_issued, &b.a_ready, &b.a_status};
    for (size_t i = 0; i < 11; i++)
        *out[i] = m.addr(4 * (first + stride * i));
    m.word(first + 6 * stride) = 0;
    return b;
}

// The machine's leak counters, read before and compared after.
struct kernel_counters {
    size_t pool = nt_pool_in_use();
    unsigned mdls = nt_mdls_in_use(), locked = nt_locked_pages(), maps = nt_user_mappings(), frames = bd_frames_granted();
    int objects = nt_object_count(), interrupts = nt_interrupts_connected(), views = nt_physical_views();
    // kept_blocks: pool blocks the driver may keep on purpose meanwhile (tables that stay until a
    // handle closes).
    void expect_same(const char *where, size_t kept_blocks = 0) const
    {
        kernel_counters now;
        EXPECT_EQ(now.pool, pool + kept_blocks) << where;
        EXPECT_EQ(now.mdls, mdls) << where;
        EXPECT_EQ(now.locked, locked) << where;
        EXPECT_EQ(now.maps, maps) << where;
        EXPECT_EQ(now.frames, frames) << where;
        EXPECT_EQ(now.objects, objects) << where;
        EXPECT_EQ(now.interrupts, interrupts) << where;
        EXPECT_EQ(now.views, views) << where;
    }
};

// A fixture of boards: types in slot order on bus 0 (slot = device).
inline bd_fixture fixture_of(std::initializer_list<int> types, uint32_t memory_mb = 256)
{
    bd_fixture fx{};
    for (int t : types) {
        fx.slot[fx.count] = fx.count;
        fx.board[fx.count] = bd_config{t, 1u << 20, -1, 0, fx.count};
        fx.count++;
    }
    fx.memory_mb = memory_mb;
    return fx;
}

// The machine of a fixture with the driver loaded on it; unloads and stops at the end.
struct driver_rig {
    DRIVER_OBJECT *drv = nullptr;
    NTSTATUS loaded;
    explicit driver_rig(const bd_fixture &fx)
    {
        EXPECT_EQ(nt_machine_start(&fx), 1);
        loaded = nt_driver_load(VRANT_driver_entry, VRANT_REGISTRY_PATH, &drv);
    }
    explicit driver_rig(std::initializer_list<int> types) : driver_rig(fixture_of(types)) {}
    ~driver_rig()
    {
        nt_driver_unload(drv);
        nt_machine_stop();
    }
    bd_board *board(int k) const { return nt_board(k); }
};

// One caller: a fake process (or this process) with one handle of the device.
struct caller {
    PEPROCESS proc = nullptr;
    FILE_OBJECT *f = nullptr;
    low_mem mem{4 * 4096};
    // Answers of the last board allocation.
    uint32_t number = 0, index = 0, lockable = 0, view = 0, shared[4] = {};

    explicit caller(bool fake = true, const char *name = VRANT_DEVICE_NAME)
    {
        if (fake)
            proc = nt_process_create();
        PEPROCESS old = nt_process_enter(proc);
        EXPECT_EQ(nt_open(name, &f), STATUS_SUCCESS);
        nt_process_enter(old);
    }
    ~caller()
    {
        close();
        if (proc)
            nt_process_destroy(proc);
    }
    void close()
    {
        PEPROCESS old = nt_process_enter(proc);
        nt_close(f);
        nt_process_enter(old);
        f = nullptr;
    }
    NTSTATUS ioctl(uint32_t code, const void *block, uint32_t len)
    {
        PEPROCESS old = nt_process_enter(proc);
        NTSTATUS s = nt_ioctl(f, code, (void *)block, len, nullptr, 0, nullptr, nullptr);
        nt_process_enter(old);
        return s;
    }
    NTSTATUS call(uint32_t code, std::initializer_list<uint32_t> words)
    {
        std::vector<uint32_t> w(words);
        return ioctl(code, w.data(), (uint32_t)(4 * w.size()));
    }
    uint32_t last_error()
    {
        mem.word(1023) = 0xdeadbeef;
        EXPECT_EQ(call(VRANT_GET_LAST_ERR, {mem.addr(4 * 1023)}), STATUS_SUCCESS);
        return mem.word(1023);
    }
    // Board allocation with the block's out-words in this caller's memory (words 16..28).
    NTSTATUS alloc(uint32_t want, uint32_t wait = 0, uint32_t code = VRANT_ALLOC_BOARD, uint32_t wished = 0)
    {
        vrant_alloc_block b = alloc_block_into(mem, 16, 1, want, wait);
        mem.word(22) = wished;
        NTSTATUS s = ioctl(code, &b, sizeof b);
        if (s == STATUS_SUCCESS) {
            number = mem.word(16);
            index = mem.word(17);
            lockable = mem.word(18);
            view = mem.word(22);
            for (int i = 0; i < 4; i++)
                shared[i] = mem.word(i < 3 ? 23 + i : 26);
        }
        return s;
    }
    NTSTATUS free_board() { return call(VRANT_FREE_BOARD, {index}); }
    // A shared word as the owner sees it: 0 completed, 1 issued, 2 ready, 3 status.
    uint32_t &shared_word(int i) { return *(uint32_t *)(uintptr_t)shared[i]; }
};
