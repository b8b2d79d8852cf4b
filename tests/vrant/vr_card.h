// The owner's side of a board as the library's card layer sets it up, for the tests of waits and
// transfers: memory from alloc_mem, a page table the card walks, two command rings of null
// entries, and the interrupts the driver serves switched on.
#pragma once
#include "tests/platform/board/board_fixture.h"
#include "tests/vrant/vr_rig.h"
#include "vrant/vr_int.h"

#include <atomic>
#include <mutex>

// A block from alloc_mem: its user and driver addresses and its pages' physical addresses.
struct mem_block {
    uint32_t user = 0, driver = 0;
    std::vector<uint32_t> phys;
    uint8_t *p() const { return (uint8_t *)(uintptr_t)user; }
};

inline NTSTATUS alloc_block(caller &c, uint32_t pages, uint32_t align, mem_block *out)
{
    low_mem answers(4 * (pages + 4));
    NTSTATUS s = c.call(VRANT_ALLOC_MEM, {pages, align, answers.addr(16), answers.addr(0), answers.addr(4)});
    if (s == STATUS_SUCCESS) {
        out->user = answers.word(0);
        out->driver = answers.word(1);
        out->phys.assign(&answers.word(4), &answers.word(4) + pages);
    }
    return s;
}

// Threads waiting on a board now (read under its interrupt lock).
inline int count_waiters(vrant_board *b)
{
    int n = 0;
    vr_synchronized(b, [&] {
        for (vr_waiter *w = b->waiters; w; w = w->next)
            n++;
    });
    return n;
}

struct card_rig {
    caller &c;
    bd_board *b;
    mem_block table, rings;
    std::mutex queue_lock;        // the card layer appends to a ring from one thread at a time
    uint32_t written[2] = {}, slot[2] = {};
    static const uint32_t RING = 256;   // entries per ring: two pages each, the last a wrap

    card_rig(caller &owner, bd_board *board) : c(owner), b(board)
    {
        EXPECT_EQ(alloc_block(c, 16, 16, &table), STATUS_SUCCESS);
        EXPECT_EQ(alloc_block(c, 4, 1, &rings), STATUS_SUCCESS);
        for (int i = 0; i < 16; i++)
            bd_write32(b, BD_PT_PAGES + 4 * i, table.phys[i]);
        bd_set_word(b, BD_W_PT_CTL, 0xfffff000u);
        for (int i = 0; i < 16; i++)
            bd_set_word(b, BD_W_PT_CMD, 16 * i + 8);
        map(rings);
        for (int q = 0; q < 2; q++) {
            for (uint32_t i = 0; i + 1 < RING; i++)
                entry(q, i)[0] = 0xa0000000u;   // null entries, whoever raises the write position
            uint32_t *wrap = entry(q, RING - 1);
            wrap[0] = 0xb0000000u;
            wrap[2] = rings.user + q * 8192;
            bd_set_word(b, BD_W_Q0 + 5 * q, rings.user + q * 8192);
        }
        enable();
    }
    // Enters every page of a block in the page table (word 1 before word 0).
    void map(const mem_block &m)
    {
        uint32_t *t = (uint32_t *)table.p();
        for (size_t i = 0; i < m.phys.size(); i++)
            map_page(t, m.user + 4096 * (uint32_t)i, m.phys[i]);
    }
    static void map_page(uint32_t *t, uint32_t vpage, uint32_t phys)
    {
        uint32_t s = pt_home(vpage);
        while (t[2 * s] != 0 && (t[2 * s] & 0xfffff000u) != vpage)
            s = (s + 1) & 8191u;
        t[2 * s + 1] = phys | 1u;
        std::atomic_ref<uint32_t>(t[2 * s]).store(vpage | 1u);
    }
    // Card memory seen through the window, as the board set-up configures it.
    void card_window(uint32_t view)
    {
        bd_set_word(b, BD_W_MEM20, bd_word(b, BD_W_PCI + 14));
        bd_set_word(b, BD_W_MEM16, 0x2039fb82u);
        bd_set_word(b, BD_W_VIEW, view);
    }
    // The sources the driver serves: faults, link, transfers, queues; both queues running.
    void enable()
    {
        board_enable_interrupts(b);
        bd_set_word(b, BD_W_QCTL, 0x01010002u);
    }
    uint32_t *entry(int q, uint32_t i) { return (uint32_t *)(rings.p() + q * 8192 + 32 * i); }
    // Appends n null entries to queue q (wrapping through the ring's last entry); answers the
    // sequence the queue reaches when it has done them.
    uint32_t append(int q, uint32_t n)
    {
        std::lock_guard<std::mutex> g(queue_lock);
        for (uint32_t k = 0; k < n; k++) {
            uint32_t *e = entry(q, slot[q]);
            e[0] = 0xa0000000u;
            written[q]++;
            slot[q]++;
            if (slot[q] == RING - 1) {   // the wrap entry counts as one executed entry
                written[q]++;
                slot[q] = 0;
            }
        }
        bd_set_word(b, BD_W_Q0 + 5 * q + 1, written[q]);
        return written[q];
    }
    uint32_t completed(int q) { return bd_word(b, BD_W_Q0 + 5 * q + 2); }
};
