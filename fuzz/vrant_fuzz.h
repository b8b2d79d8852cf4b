// What the card driver's fuzz targets share: the machine (two boards, 518 and 512, the driver
// loaded once, the copier link of the 518 up with a far end that takes every byte and says
// nothing, a virtual clock that a watchdog moves on whenever a wait blocks, so the bounded waits
// for queues and transfers end at once), callers (fake processes) with one handle and
// caller memory that ends at an inaccessible page, the input's request records, and the check
// that everything went back.
//
// Input: records of [op][length][words ...]: op bits 0-5 pick the function (values past the last
// one make codes the driver does not know), bit 6 sends the block as a null pointer, bit 7 is the
// target's to use (which caller, which thread); length is the block's length in bytes (at most
// 80); the words follow (missing ones are 0).  A word whose top nibble is 0xA becomes an address
// in the caller's memory (its low 16 bits the offset; the 64 KB are followed by an inaccessible
// page), so blocks name real, partly real and unmapped variables.  Waits on a board only ever try
// (the wait word of an allocation is forced to 0): a wait for a board another caller holds would
// last for ever by design.  Raw words never fall in 0x7FFF8000-0x8FFFFFFF, where the address
// sanitizer keeps the shadow of the low arena: a caller there would have the driver overwrite the
// sanitizer's own bookkeeping, which in one process is the caller's memory as much as any, and
// tests nothing of the driver.  A packet request that pends is cancelled at once, as a caller
// that stops waiting would.
#pragma once
#include "fuzz/w32_fuzz_machine.h"
#include "platform/nt/nt.h"
#include "platform/win32/w32_clock.h"
#include "platform/win32/w32_memory.h"
#include "vrant/vrant.h"
#include "vrant/vrant_ioctl.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

inline void vrant_fuzz_check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "vrant fuzz: %s\n", what);
        abort();
    }
}

struct vrant_fuzz_record {
    uint8_t op, len;
    uint32_t words[20];
};

inline std::vector<vrant_fuzz_record> vrant_fuzz_records(const uint8_t *data, size_t size)
{
    std::vector<vrant_fuzz_record> out;
    size_t i = 0;
    while (i + 2 <= size) {
        vrant_fuzz_record r{data[i], (uint8_t)(data[i + 1] % 81), {}};
        i += 2;
        for (uint32_t k = 0; k < (r.len + 3u) / 4 && i + 4 <= size; k++, i += 4)
            memcpy(&r.words[k], data + i, 4);
        out.push_back(r);
    }
    return out;
}

// The machine and the driver, once per process, and what the kernel holds with no caller.
struct vrant_fuzz_baseline {
    size_t pool;
    int views;
    uint32_t frames;
};

inline const vrant_fuzz_baseline &vrant_fuzz_start(void)
{
    static vrant_fuzz_baseline base;
    static bool ready = false;
    if (ready)
        return base;
    fuzz_machine();
    w32_clock_use_virtual(0);
    std::thread([] {
        for (;;)
            if (w32_clock_wait_stalled(1000))
                w32_clock_advance_to_next();
    }).detach();
    bd_fixture fx{};
    fx.count = 2;
    fx.board[0] = bd_config{518, 1u << 20, -1, 0, 0};
    fx.slot[1] = 1;
    fx.board[1] = bd_config{512, 1u << 20, -1, 0, 1};
    fx.memory_mb = 64;
    vrant_fuzz_check(nt_machine_start(&fx) == 1, "machine");
    static bd_link_peer quiet = {[](bd_link_peer *, uint8_t) {}, [](bd_link_peer *, uint32_t *) { return 0; },
                                 [](bd_link_peer *, const uint8_t *, size_t) {}};
    bd_link_attach(nt_board(0), &quiet);
    DRIVER_OBJECT *drv;
    vrant_fuzz_check(nt_driver_load(VRANT_driver_entry, VRANT_REGISTRY_PATH, &drv) == STATUS_SUCCESS, "load");
    FILE_OBJECT *f;   // the first open makes the client list, which stays
    vrant_fuzz_check(nt_open(VRANT_DEVICE_NAME, &f) == STATUS_SUCCESS, "open");
    nt_close(f);
    base = vrant_fuzz_baseline{nt_pool_in_use(), nt_physical_views(), bd_frames_granted()};
    ready = true;
    return base;
}

inline void vrant_fuzz_check_clean(void)
{
    const vrant_fuzz_baseline &b = vrant_fuzz_start();
    vrant_fuzz_check(nt_pool_in_use() == b.pool && nt_physical_views() == b.views && bd_frames_granted() == b.frames &&
                         nt_locked_pages() == 0 && nt_user_mappings() == 0,
                     "everything given back");
}

// Pages of caller memory followed by an inaccessible page.
inline uint8_t *vrant_fuzz_pages(uint32_t bytes)
{
    uint8_t *p = (uint8_t *)VirtualAlloc(nullptr, bytes + 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    VirtualFree(p + bytes, 4096, MEM_DECOMMIT);
    return p;
}

// Memory a sender of requests names in its blocks: an arena for the variables and a page whose
// end the block touches.
struct vrant_fuzz_memory {
    static const uint32_t ARENA = 0x10000;
    uint8_t *arena = vrant_fuzz_pages(ARENA);
    uint8_t *block_page = vrant_fuzz_pages(4096);
    ~vrant_fuzz_memory()
    {
        VirtualFree(arena, 0, MEM_RELEASE);
        VirtualFree(block_page, 0, MEM_RELEASE);
    }
    uint32_t map_word(uint32_t w) const
    {
        if ((w >> 28) == 0xA)
            return w32_addr32(arena + (w & 0xFFFF));
        if (w >= 0x7FFF8000u && w < 0x90000000u)
            return w ^ 0x80000000u;
        return w;
    }
};

// The two senders' memory, made once per process and zeroed for each input as freshly committed
// pages would be: making and releasing it for every input cost the driver's targets a third of
// their time (the release of pages flushes every processor's address cache).
inline vrant_fuzz_memory *vrant_fuzz_fresh_memory(void)
{
    static vrant_fuzz_memory *const mem = new vrant_fuzz_memory[2];
    for (int i = 0; i < 2; i++) {
        memset(mem[i].arena, 0, vrant_fuzz_memory::ARENA);
        memset(mem[i].block_page, 0, 4096);
    }
    return mem;
}

// A fake process with one handle of the device.
struct vrant_fuzz_caller {
    PEPROCESS proc = nt_process_create();
    FILE_OBJECT *f = nullptr;
    vrant_fuzz_caller()
    {
        PEPROCESS old = nt_process_enter(proc);
        vrant_fuzz_check(nt_open(VRANT_DEVICE_NAME, &f) == STATUS_SUCCESS, "open");
        nt_process_enter(old);
    }
    ~vrant_fuzz_caller()
    {
        PEPROCESS old = nt_process_enter(proc);
        nt_close(f);
        nt_process_enter(old);
        nt_process_destroy(proc);
    }
};

// Sends one record's request from the caller with the sender's memory.
inline void vrant_fuzz_send(const vrant_fuzz_caller &c, const vrant_fuzz_memory &m, const vrant_fuzz_record &r)
{
    uint32_t fn = r.op & 0x3F;
    uint32_t code = fn < VRANT_FUNCTIONS ? vrant_code(VRANT_FN_ALLOC_BOARD + fn) : 0x80002003u + 4 * fn;
    uint32_t words[20];
    for (int k = 0; k < 20; k++)
        words[k] = m.map_word(r.words[k]);
    if (code == VRANT_ALLOC_BOARD || code == VRANT_ALLOC_BOARD_NO_RESET)
        words[11] = 0;
    uint8_t *block = m.block_page + 4096 - r.len;   // ends at the inaccessible page
    memcpy(block, words, r.len);
    PEPROCESS old = nt_process_enter(c.proc);
    IRP *pending = nullptr;
    nt_ioctl(c.f, code, (r.op & 0x40) ? nullptr : block, r.len, nullptr, 0, nullptr, &pending);
    if (pending) {   // a packet request waits for the link: the caller gives up on it at once
        IoCancelIrp(pending);
        nt_request_wait(pending, INFINITE, nullptr);
        nt_request_free(pending);
    }
    nt_process_enter(old);
}
