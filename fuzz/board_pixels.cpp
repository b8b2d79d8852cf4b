// Feeds arbitrary command entries to the simulated card's queue engine: composites, raster
// operations, plus, matrices, filters, colour tables and the table-driven block, transfers through
// port words, register writes.  The
// operand addresses are mostly moved into card memory so that the entries do execute; counts are
// kept below 4096 so that one input stays quick.  Whatever the words, the card executes, refuses
// (board event bit 3) or faults, and never touches memory outside what it may reach.
#include "platform/board/board.h"

#include <cstdint>
#include <cstring>

static const uint32_t VIEW = 0x62000000u, CARD = VIEW + BD_CARD_MEMORY, MEMORY = 1u << 20;

// With bits 14 and 15 of the first input word, opcodes and routing bytes come from the ones the
// card knows, so that more inputs get past the decoding.
static const uint8_t opcodes[] = {0x30, 0x40, 0x47, 0x90, 0xa8, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6,
                                  0xc7, 0xc8, 0xcc, 0xcd, 0xce, 0xcf, 0xd0, 0xd7, 0x10, 0x1b, 0xb4};
static const uint32_t routings[] = {0x8d8dab80u, 0x8deba882u, 0x8d9dad80u, 0x8b8eac85u, 0x9b8dab90u, 0x8d00a980u,
                                    0x8def0080u, 0xefef2290u, 0xebef1180u, 0x8d8b8b80u, 0x00000000u, 0x8d000080u,
                                    0x856c6480u, 0x956c6490u, 0x856c6420u, 0x9def0090u};

static bd_board *board(void)
{
    static bd_board *b = [] {
        bd_config c{518, MEMORY, -1, 0, 0};
        return bd_create(&c);
    }();
    return b;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bd_board *b = board();
    if (!b || size < 4)
        return 0;
    bd_set_word(b, BD_W_RESET, 0x2ffeu);
    bd_set_word(b, BD_W_RESET, 0);
    bd_set_word(b, BD_W_VIEW, VIEW);
    bd_set_word(b, BD_W_MEM16, 0x2039fb82u);
    bd_set_word(b, BD_W_MEM20, bd_word(b, 206) & ~0x7fu);
    uint8_t *mem = bd_card_memory(b, nullptr);
    uint32_t rebase = data[0] | (uint32_t)data[1] << 8;   // bit k: word k of every entry into card memory
    size_t count = (size - 2) / 32 < 64 ? (size - 2) / 32 : 64;
    for (size_t i = 0; i < count; i++) {
        uint32_t e[8];
        memcpy(e, data + 2 + 32 * i, 32);
        e[0] &= ~0x2f000u;   // no long count, at most 4095 units
        if (rebase & 0x8000u)
            e[0] = (e[0] & 0xffffffu) | (uint32_t)opcodes[(e[0] >> 24) % sizeof opcodes] << 24;
        if (rebase & 0x4000u)
            e[1] = routings[e[1] % (sizeof routings / sizeof routings[0])];
        for (int k = 2; k < 6; k++)
            if (rebase & (1u << (k + 4 * (i % 3))))
                e[k] = CARD + 0x10000u + (e[k] % (MEMORY - 0x20000u));
        memcpy(mem + 32 * i, e, 32);
    }
    bd_set_word(b, BD_W_Q0, CARD);
    bd_set_word(b, BD_W_Q0 + 1, (uint32_t)count);
    bd_set_word(b, BD_W_QCTL, 0x00010002u);
    bd_run_until_idle(b, 256);
    return 0;
}
