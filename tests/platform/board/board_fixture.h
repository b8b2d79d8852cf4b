// Test helpers for the simulated board: a board with host memory that the card may reach, a page
// table kept the way the card layer keeps it, and entry builders.
#pragma once
#include "platform/board/board.h"
#include "platform/win32/w32_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// Locked host memory: pages in the low arena, each granted as a frame.
struct host_block {
    uint8_t *p = nullptr;
    std::vector<uint32_t> phys;
    explicit host_block(size_t pages)
    {
        p = (uint8_t *)VirtualAlloc(nullptr, pages * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        for (size_t i = 0; i < pages; i++)
            phys.push_back(bd_frame_grant(p + 4096 * i));
    }
    ~host_block()
    {
        for (uint32_t f : phys)
            bd_frame_revoke(f);
        VirtualFree(p, 0, MEM_RELEASE);
    }
    uint32_t addr(size_t off = 0) const { return w32_addr32(p + off); }
};

// Enables every summary and source of interest: the fault, the transfer, queue and link sources.
inline void board_enable_interrupts(bd_board *b)
{
    bd_set_word(b, BD_W_EVENT_EN, 0xffffffffu);
    bd_set_word(b, BD_W_XFER_EN, 0xffffffffu);
    bd_set_word(b, BD_W_QEV_EN, 0xffffffffu);
    bd_set_word(b, BD_W_SUM7, 0xffff);
    bd_set_word(b, BD_W_SUM8, 0xffff);
    bd_set_word(b, BD_W_SUM9, 0xffff);
}

inline uint32_t pt_home(uint32_t p) { return ((((p & 0x07FFC000u) ^ (p >> 5)) >> 8) ^ (p & 0x0007F000u)) >> 6; }

// A board of the given type with its page table loaded and both queues' rings in host memory.
struct board_rig {
    bd_board *b;
    host_block table{16};
    host_block ring{4};
    uint32_t irqs = 0;

    explicit board_rig(int type = 518, uint32_t memory = 4u << 20, int revision = -1)
    {
        bd_config c{type, memory, revision, 0, 0};
        b = bd_create(&c);
        EXPECT_NE(b, nullptr);
        bd_set_irq(b, [](void *ctx) { ((board_rig *)ctx)->irqs++; }, this);
        for (int i = 0; i < 16; i++)
            bd_write32(b, BD_PT_PAGES + 4 * i, table.phys[i]);
        bd_set_word(b, BD_W_PT_CTL, 0xfffff000u);
        for (int i = 0; i < 16; i++)
            bd_set_word(b, BD_W_PT_CMD, 16 * i + 8);
        map(ring, 0);
        map(table, 1);
        for (int q = 0; q < 2; q++) {
            bd_set_word(b, BD_W_Q0 + 5 * q, ring.addr(q * 8192));
            bd_set_word(b, BD_W_Q0 + 5 * q + 1, 0);
            bd_set_word(b, BD_W_Q0 + 5 * q + 2, 0);
        }
    }
    ~board_rig() { bd_destroy(b); }

    uint32_t *entry(uint32_t slot) { return (uint32_t *)(table.p + 8 * slot); }
    // Enters every page of a block (word 1 before word 0, as the card layer does).
    void map(const host_block &h, int read_only)
    {
        for (size_t i = 0; i < h.phys.size(); i++)
            map_page(h.addr(4096 * i), h.phys[i], read_only);
    }
    void map_page(uint32_t vpage, uint32_t phys, int read_only)
    {
        uint32_t s = pt_home(vpage);
        while (entry(s)[0] != 0 && (entry(s)[0] & 0xfffff000u) != vpage)
            s = (s + 1) & 8191u;
        entry(s)[1] = phys | 1u;
        entry(s)[0] = vpage | (read_only ? 2u : 0u) | 1u;
    }
    // Writes an entry into queue q's ring at index i.
    void put(int q, uint32_t i, std::initializer_list<uint32_t> words)
    {
        uint32_t *e = (uint32_t *)(ring.p + q * 8192 + 32 * i);
        memset(e, 0, 32);
        int k = 0;
        for (uint32_t w : words)
            e[k++] = w;
    }
    void commit(int q, uint32_t seq) { bd_set_word(b, BD_W_Q0 + 5 * q + 1, seq); }
    void start_queues(uint32_t extra = 0) { bd_set_word(b, BD_W_QCTL, 0x01010002u | extra); }
    uint32_t completed(int q) { return bd_word(b, BD_W_Q0 + 5 * q + 2); }
    void enable_interrupts() { board_enable_interrupts(b); }
};
