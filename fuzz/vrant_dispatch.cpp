// Fuzz target: request blocks sent to the card driver's dispatch routine.  The driver is loaded
// once on a machine of two boards; each input opens two callers (fake processes), sends a run of
// requests from them, closes them, and checks that the kernel's counters are back where they were.
//
// Input: records of [op][length][words ...]: op bits 0-5 pick the function (values past the last
// one make codes the driver does not know), bit 6 sends the block as a null pointer, bit 7 picks
// the caller; length is the block's length in bytes (at most 80); the words follow (missing ones
// are 0).  A word whose top nibble is 0xA becomes an address in the caller's memory (its low 16
// bits the offset; the 64 KB are followed by an inaccessible page), so blocks name real, partly
// real and unmapped variables.  Waits on a board only ever try (the wait word of an allocation is
// forced to 0): a wait for a board another caller holds would last for ever by design.  Raw words
// never fall in 0x7FFF8000-0x8FFFFFFF, where the address sanitizer keeps the shadow of the low
// arena: a caller there would have the driver overwrite the sanitizer's own bookkeeping, which in
// one process is the caller's memory as much as any, and tests nothing of the driver.  The clock
// is virtual and a watchdog moves it on whenever a wait blocks, so the bounded waits for queues
// and transfers end at once.  A packet request that pends is cancelled at once, as a caller that
// stops waiting would.
#include "platform/nt/nt.h"
#include "platform/win32/w32_clock.h"
#include "platform/win32/w32_memory.h"
#include "fuzz/w32_fuzz_machine.h"
#include "vrant/vrant.h"
#include "vrant/vrant_ioctl.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const uint32_t ARENA = 0x10000;

struct fuzz_caller {
    PEPROCESS proc;
    FILE_OBJECT *f;
    uint8_t *mem;   // ARENA bytes, then an inaccessible page
};

uint32_t map_word(uint32_t w, const fuzz_caller &c)
{
    if ((w >> 28) == 0xA)
        return w32_addr32(c.mem + (w & 0xFFFF));
    if (w >= 0x7FFF8000u && w < 0x90000000u)
        return w ^ 0x80000000u;
    return w;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "vrant fuzz: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    static uint8_t *block_page;
    static size_t pool;
    static int views;
    static uint32_t frames;
    if (!ready) {
        fuzz_machine();
        w32_clock_use_virtual(0);
        std::thread([] {
            for (;;)
                if (!w32_clock_advance_to_next())
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
        }).detach();
        block_page = (uint8_t *)VirtualAlloc(nullptr, 2 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        VirtualFree(block_page + 4096, 4096, MEM_DECOMMIT);
        bd_fixture fx{};
        fx.count = 2;
        fx.board[0] = bd_config{518, 1u << 20, -1, 0, 0};
        fx.slot[1] = 1;
        fx.board[1] = bd_config{512, 1u << 20, -1, 0, 1};
        fx.memory_mb = 64;
        check(nt_machine_start(&fx) == 1, "machine");
        DRIVER_OBJECT *drv;
        check(nt_driver_load(VRANT_driver_entry, VRANT_REGISTRY_PATH, &drv) == STATUS_SUCCESS, "load");
        FILE_OBJECT *f;   // the first open makes the client list, which stays
        check(nt_open(VRANT_DEVICE_NAME, &f) == STATUS_SUCCESS, "open");
        nt_close(f);
        pool = nt_pool_in_use();
        views = nt_physical_views();
        frames = bd_frames_granted();
        ready = true;
    }
    fuzz_caller who[2];
    for (auto &c : who) {
        c.proc = nt_process_create();
        c.mem = (uint8_t *)VirtualAlloc(nullptr, ARENA + 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        VirtualFree(c.mem + ARENA, 4096, MEM_DECOMMIT);
        PEPROCESS old = nt_process_enter(c.proc);
        check(nt_open(VRANT_DEVICE_NAME, &c.f) == STATUS_SUCCESS, "open");
        nt_process_enter(old);
    }
    size_t i = 0;
    while (i + 2 <= size) {
        uint8_t op = data[i], len = data[i + 1] % 81;
        i += 2;
        fuzz_caller &c = who[op >> 7];
        uint32_t fn = op & 0x3F;
        uint32_t code = fn < VRANT_FUNCTIONS ? vrant_code(VRANT_FN_ALLOC_BOARD + fn) : 0x80002003u + 4 * fn;
        uint32_t words[20] = {};
        for (uint32_t k = 0; k < (len + 3u) / 4 && i + 4 <= size; k++, i += 4) {
            uint32_t w;
            memcpy(&w, data + i, 4);
            words[k] = map_word(w, c);
        }
        if (code == VRANT_ALLOC_BOARD || code == VRANT_ALLOC_BOARD_NO_RESET)
            words[11] = 0;
        uint8_t *block = block_page + 4096 - len;   // ends at the inaccessible page
        memcpy(block, words, len);
        PEPROCESS old = nt_process_enter(c.proc);
        IRP *pending = nullptr;
        nt_ioctl(c.f, code, (op & 0x40) ? nullptr : block, len, nullptr, 0, nullptr, &pending);
        if (pending) {   // a packet request waits for the link: the caller gives up on it at once
            IoCancelIrp(pending);
            nt_request_wait(pending, INFINITE, nullptr);
            nt_request_free(pending);
        }
        nt_process_enter(old);
    }
    for (auto &c : who) {
        PEPROCESS old = nt_process_enter(c.proc);
        nt_close(c.f);
        nt_process_enter(old);
        nt_process_destroy(c.proc);
        VirtualFree(c.mem, 0, MEM_RELEASE);
    }
    check(nt_pool_in_use() == pool && nt_physical_views() == views && bd_frames_granted() == frames &&
              nt_locked_pages() == 0 && nt_user_mappings() == 0,
          "everything given back");
    return 0;
}
