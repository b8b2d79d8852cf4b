// The simulated board: register side effects, reset, memory configuration, page-table
// translation, the queue engine, transfers, the link channel, the parallel port across a reset
// and DMA safety.
#include "platform/board/bd_copier.h"
#include "tests/platform/board/board_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(BoardBus, CreationRefusesBoardsTheCardCannotBe)
{
    struct {
        int type;
        uint32_t memory;
        bool ok;
    } cases[] = {{518, 16u << 20, true}, {512, 1u << 20, true}, {600, 16u << 20, false},
                 {518, 3u << 20, false}, {518, 64u << 20, false}, {518, 0x80000, false}};
    for (auto &c : cases) {
        bd_config cfg{c.type, c.memory, -1, 0, 0};
        bd_board *b = bd_create(&cfg);
        EXPECT_EQ(b != nullptr, c.ok) << c.type << " " << c.memory;
        bd_destroy(b);
    }
}

TEST(BoardBus, PciMirrorAndRevisionByte)
{
    board_rig r(520, 8u << 20, -1);
    uint32_t dw0;
    bd_pci_read(r.b, 0, &dw0, 4);
    EXPECT_EQ(bd_word(r.b, BD_W_PCI), dw0);
    EXPECT_EQ(dw0 >> 16, 2u);
    EXPECT_EQ(bd_word(r.b, 203) >> 16, 520u);
    // Identity dwords ignore writes; the rest is stored and seen through both paths.
    bd_set_word(r.b, BD_W_PCI, 0);
    bd_set_word(r.b, BD_W_PCI + 3, 0x4000u);
    uint32_t dw3;
    bd_pci_read(r.b, 12, &dw3, 4);
    EXPECT_EQ(bd_word(r.b, BD_W_PCI), dw0);
    EXPECT_EQ(dw3, 0x4000u);
    board_rig o(518, 8u << 20, 0x03);
    EXPECT_EQ((bd_word(o.b, BD_W_PCI) & 0xff0000u) >> 8, 0x300u);
}

// A configuration write the bus does not take whole answers the bytes it took (the driver then
// restores the old configuration).
TEST(BoardBus, ShortConfigurationWrite)
{
    bd_config c{518, 1u << 20, -1, 0, 0};
    bd_board *b = bd_create(&c);
    uint8_t cfg[256];
    bd_pci_read(b, 0, cfg, 256);
    cfg[0x3c] = 9;
    cfg[0x0d] = 64;
    bd_faults f;
    bd_faults_default(&f);
    f.pci_write_limit = 0x10;
    bd_set_faults(b, &f);
    EXPECT_EQ(bd_pci_write(b, 0, cfg, 256), 0x10u);
    uint8_t back[256];
    bd_pci_read(b, 0, back, 256);
    EXPECT_EQ(back[0x0d], 64) << "bytes before the limit were taken";
    EXPECT_NE(back[0x3c], 9) << "bytes after it were not";
    bd_destroy(b);
}

TEST(BoardBus, WriteOneToClearAndReadOnlyWords)
{
    board_rig r;
    r.start_queues();
    bd_set_word(r.b, BD_W_QEV_EN, 1u << 24);
    r.put(0, 0, {0xa0000000u, 0x80});
    r.commit(0, 1);
    bd_set_word(r.b, BD_W_Q0 + 3, 1);   // target ahead: pending bit set
    EXPECT_TRUE(bd_word(r.b, BD_W_QSTAT) & (1u << 21));
    bd_run_until_idle(r.b, 10);
    EXPECT_EQ(bd_word(r.b, BD_W_QEV) & (1u << 24), 1u << 24);
    bd_set_word(r.b, BD_W_SUM9, 0xffffffffu);     // the status half is the card's
    EXPECT_EQ(bd_word(r.b, BD_W_SUM9), 0x0010ffffu) << "group 4 reports its event";
    bd_set_word(r.b, BD_W_QEV, 0);                // writing 0 changes nothing
    EXPECT_EQ(bd_word(r.b, BD_W_QEV) & (1u << 24), 1u << 24);
    bd_set_word(r.b, BD_W_QEV, 1u << 24);         // writing 1 acknowledges
    EXPECT_EQ(bd_word(r.b, BD_W_QEV) & (1u << 24), 0u);
    bd_set_word(r.b, BD_W_FPGA, 0xffffffffu);     // status only
    EXPECT_EQ(bd_word(r.b, BD_W_FPGA) & 0x40000000u, 0u);
    EXPECT_EQ(bd_word(r.b, BD_W_SUM9), 0x0000ffffu);
}

TEST(BoardBus, ResetClearsRegistersKeepsConfiguration)
{
    board_rig r;
    bd_set_word(r.b, 0, 0x1a000102u);
    bd_set_word(r.b, BD_W_QCTL, 0x01010002u);
    bd_set_reg(r.b, 12, 77);
    uint32_t type = bd_word(r.b, 203);
    bd_set_word(r.b, BD_W_RESET, 0x8000u);
    EXPECT_EQ(bd_word(r.b, 0), 0u);
    EXPECT_EQ(bd_word(r.b, BD_W_QCTL), 0u);
    EXPECT_EQ(bd_reg(r.b, 12), 0u);
    EXPECT_EQ(bd_word(r.b, 203), type);
    EXPECT_EQ(bd_word(r.b, BD_W_RESET), 0x8000u);
    bd_set_word(r.b, BD_W_RESET, 0);
    EXPECT_EQ(bd_word(r.b, BD_W_RESET), 0u);
}

// The parallel port of a 512 across a reset, the printer part way through its bytes: the port is
// forward again with its events cleared, but the printer still asks for reverse, and a byte in the
// status register that nobody read comes again before the rest (one read, though not yet
// acknowledged, was taken and does not).
TEST(BoardParport, ResetKeepsThePrintersRequestAndItsUnreadByte)
{
    for (int read_third : {0, 1}) {
        SCOPED_TRACE(read_third);
        board_rig r(512, 16u << 20, -1);
        const uint8_t said[] = {0x00, 0x05, 0x61, 0x62, 0x63};
        bd_printer_send(r.b, said, sizeof said);
        bd_printer_event(r.b, 0x10, 0);
        bd_set_reg(r.b, 2, 0x1b);   // to reverse
        bd_step(r.b);
        ASSERT_EQ(bd_reg(r.b, 5), 2u);
        std::vector<uint8_t> heard;
        for (int i = 0; i < 3; i++) {   // two bytes taken, the third in the register
            bd_step(r.b);
            ASSERT_TRUE(bd_reg(r.b, 10) & 0x20u);
            if (i < 2 || read_third)
                heard.push_back((uint8_t)bd_reg(r.b, 8));
            if (i < 2)
                bd_set_reg(r.b, 10, 0x20);
        }
        bd_set_word(r.b, BD_W_RESET, 0x2fff);
        bd_set_word(r.b, BD_W_RESET, 0);
        EXPECT_EQ(bd_reg(r.b, 5), 1u);
        EXPECT_EQ(bd_reg(r.b, 10), 0x10u) << "only the printer's request stands";
        bd_set_reg(r.b, 10, 0x10);
        EXPECT_EQ(bd_reg(r.b, 10), 0x10u);
        bd_set_reg(r.b, 2, 0x1b);
        bd_step(r.b);
        ASSERT_EQ(bd_reg(r.b, 5), 2u);
        bd_set_reg(r.b, 10, 4);
        while (bd_step(r.b)) {
            heard.push_back((uint8_t)bd_reg(r.b, 8));
            bd_set_reg(r.b, 10, 0x20);
        }
        EXPECT_EQ(heard, std::vector<uint8_t>(said, said + sizeof said));
        bd_set_reg(r.b, 10, 0x10);
        EXPECT_EQ(bd_reg(r.b, 10), 0u) << "the request goes once nothing is left to say";
    }
}

TEST(BoardBus, MemoryWindowFromConfiguration)
{
    struct {
        uint32_t w16, w20, w17, expect;
    } cases[] = {
        {0x2039fb82u, 0xa9704580u, 0, 4u << 20},     // 4 << (2 + 5 + 12), doubled by bit 11
        {0x2039f382u, 0xa9704580u, 0, 2u << 20},     // bit 11 clear
        {0x2039fb82u, 0xa9704580u, 1, 8u << 20},     // word 17 bit 0 doubles
        {0x2039eb82u, 0xa9704580u, 0, 0},            // bit 12 clear: no window
    };
    board_rig r(518, 16u << 20);
    for (auto &c : cases) {
        bd_set_word(r.b, BD_W_MEM16, c.w16);
        bd_set_word(r.b, BD_W_MEM20, c.w20);
        bd_set_word(r.b, BD_W_MEM17, c.w17);
        EXPECT_EQ(bd_window_size(r.b), c.expect) << std::hex << c.w16;
    }
    // The offered configuration gives exactly the fitted memory.
    bd_set_word(r.b, BD_W_MEM16, 0x2039fb82u);
    bd_set_word(r.b, BD_W_MEM17, 0);
    bd_set_word(r.b, BD_W_MEM20, bd_word(r.b, 206) & ~0x7fu);
    EXPECT_EQ(bd_window_size(r.b), 16u << 20);
}

// The set-up's probe: patterns at the start and the middle of the configured window.  With 2 MB
// fitted and 4 MB configured, the middle is the start again.
TEST(BoardBus, MemoryProbeFindsHalfSizedMemory)
{
    for (uint32_t fitted : {4u << 20, 2u << 20}) {
        board_rig r(518, fitted);
        bd_set_word(r.b, BD_W_MEM16, 0x2039fb82u);
        bd_set_word(r.b, BD_W_MEM20, 0xa9704580u);   // 4 MB
        uint32_t size = bd_window_size(r.b), mid = BD_CARD_MEMORY + size / 2;
        ASSERT_EQ(size, 4u << 20);
        bd_write32(r.b, BD_CARD_MEMORY, 0x12345678u);
        bd_write32(r.b, BD_CARD_MEMORY + 4, 0x87654321u);
        bd_write32(r.b, mid, 0x9abcdef0u);
        bd_write32(r.b, mid + 4, 0x0fedcba9u);
        bool whole = bd_read32(r.b, BD_CARD_MEMORY) == 0x12345678u && bd_read32(r.b, mid) == 0x9abcdef0u;
        EXPECT_EQ(whole, fitted == (4u << 20)) << fitted;
    }
}

TEST(BoardView, CardMemoryAliasesBeyondFittedSize)
{
    board_rig r(518, 1u << 20);
    void *want = (void *)(uintptr_t)0x60000000u;
    void *v = bd_view_map(r.b, want);
    ASSERT_EQ(v, want);
    EXPECT_EQ(bd_view_map(r.b, want), nullptr) << "address taken";
    uint32_t *mem = (uint32_t *)((char *)v + BD_CARD_MEMORY);
    mem[0] = 0x12345678u;
    EXPECT_EQ(mem[(1u << 20) / 4], 0x12345678u) << "the second megabyte is the first again";
    EXPECT_EQ(bd_read32(r.b, BD_CARD_MEMORY + (1u << 20)), 0x12345678u);
    uint32_t off = 0;
    EXPECT_EQ(bd_view_find((char *)v + 0x104, &off), r.b);
    EXPECT_EQ(off, 0x104u);
    EXPECT_EQ(bd_view_find((void *)(uintptr_t)0x5fffff00u, &off), nullptr);
    EXPECT_EQ(bd_view_unmap(v), 1);
    EXPECT_EQ(bd_view_find((char *)v + 0x104, &off), nullptr);
}

TEST(BoardMmu, TranslationAndMissRaisesFaultUntilEntered)
{
    board_rig r;
    r.enable_interrupts();
    r.start_queues();
    host_block data(1);   // granted but not yet in the page table
    r.put(0, 0, {0x90000004u, 0x8b000080u, 0xabcd1234u, 0xe4003083u, 0xe4003080u, data.addr(8)});
    r.commit(0, 1);
    EXPECT_EQ(bd_step(r.b), 1);
    EXPECT_EQ(r.completed(0), 0u);
    EXPECT_TRUE(bd_word(r.b, BD_W_EVENT) & BD_EV_FAULT);
    EXPECT_TRUE(bd_word(r.b, BD_W_SUM7) & 0x10000u);
    EXPECT_EQ(r.irqs, 1u);
    EXPECT_EQ(bd_step(r.b), 0) << "the queue waits for the acknowledgement";
    r.map(data, 0);
    bd_set_word(r.b, BD_W_EVENT, BD_EV_FAULT);
    bd_run_until_idle(r.b, 10);
    EXPECT_EQ(r.completed(0), 1u);
    uint32_t *w = (uint32_t *)data.p;
    EXPECT_EQ(w[1], 0u);
    EXPECT_EQ(w[2], 0xabcd1234u);
    EXPECT_EQ(w[5], 0xabcd1234u);
    EXPECT_EQ(w[6], 0u);
}

TEST(BoardMmu, StaleCacheUntilInvalidated)
{
    board_rig r;
    r.start_queues();
    host_block data(1);
    r.map(data, 1);   // read-only
    uint32_t s = pt_home(data.addr());
    while ((r.entry(s)[0] & 0xfffff000u) != data.addr())
        s = (s + 1) & 8191u;
    // A read through the page fills the cache with the read-only translation.
    r.put(0, 0, {0x90000001u, 0x8d000080u, data.addr(), 0, 0, data.addr(64)});
    r.commit(0, 1);
    bd_run_until_idle(r.b, 5);
    EXPECT_TRUE(bd_word(r.b, BD_W_EVENT) & BD_EV_READ_ONLY) << "a write to a read-only page";
    // Made writable without invalidation: the card still sees it read-only.
    r.entry(s)[0] &= ~2u;
    bd_set_word(r.b, BD_W_EVENT, 0xffffffffu);
    bd_set_word(r.b, BD_W_QSTAT, 1u << 18);
    bd_run_until_idle(r.b, 5);
    EXPECT_TRUE(bd_word(r.b, BD_W_EVENT) & BD_EV_READ_ONLY);
    bd_set_word(r.b, BD_W_EVENT, 0xffffffffu);
    bd_set_word(r.b, BD_W_QSTAT, 1u << 18);
    bd_set_word(r.b, BD_W_PT_CTL, data.addr());
    bd_set_word(r.b, BD_W_PT_CMD, 0xfffff002u);
    EXPECT_EQ(bd_word(r.b, BD_W_PT_CMD) & 0xfu, 0u);
    bd_run_until_idle(r.b, 5);
    EXPECT_EQ(r.completed(0), 1u);
}

TEST(BoardMmu, StrayDmaIsRefusedAndTouchesNothing)
{
    board_rig r;
    r.enable_interrupts();
    r.start_queues();
    host_block data(1);
    r.map(data, 0);
    bd_frame_revoke(data.phys[0]);   // the lock ended but the entry stayed
    memset(data.p, 0x5a, 64);
    r.put(0, 0, {0x90000008u, 0x8b000080u, 0, 0, 0, data.addr()});
    r.commit(0, 1);
    bd_run_until_idle(r.b, 5);
    EXPECT_EQ(r.completed(0), 0u);
    EXPECT_TRUE(bd_word(r.b, BD_W_EVENT) & BD_EV_DMA_REFUSED);
    EXPECT_TRUE(bd_word(r.b, BD_W_QSTAT) & (1u << 18)) << "queue 0 stalled";
    EXPECT_EQ(bd_word(r.b, BD_W_QSTAT) & 0x1000u, 0u);
    EXPECT_EQ(data.p[0], 0x5a);
    EXPECT_GE(r.irqs, 1u);
    data.phys[0] = bd_frame_grant(data.p);
}

// While a process owns the board, frames locked for another process are out of its reach.
TEST(BoardMmu, OwnedFramesOnlyForTheirOwner)
{
    board_rig r;
    r.start_queues();
    host_block data(1);
    uint32_t mine = bd_frame_grant_owned(data.p, 5);
    r.map_page(data.addr(), mine, 0);
    bd_set_dma_owner(r.b, 6);
    r.put(0, 0, {0x90000001u, 0x8b000080u, 0x11u, 0, 0, data.addr()});
    r.commit(0, 1);
    bd_run_until_idle(r.b, 5);
    EXPECT_TRUE(bd_word(r.b, BD_W_EVENT) & BD_EV_DMA_REFUSED);
    EXPECT_EQ(((uint32_t *)data.p)[0], 0u);
    bd_set_dma_owner(r.b, 5);
    bd_set_word(r.b, BD_W_EVENT, 0xffffffffu);
    bd_set_word(r.b, BD_W_QSTAT, 1u << 18);
    bd_run_until_idle(r.b, 5);
    EXPECT_EQ(((uint32_t *)data.p)[0], 0x11u);
    bd_frame_revoke(mine);
}

TEST(BoardFaults, HeldTranslationAndStuckBits)
{
    board_rig r;
    bd_faults f;
    bd_faults_default(&f);
    f.hold_translation = 0x12345000u;
    bd_set_faults(r.b, &f);
    EXPECT_EQ(bd_word(r.b, BD_W_PT_STAT), 0x12345040u);
    bd_faults_default(&f);
    f.stuck_word = BD_W_PT_CMD;
    f.stuck_mask = 0x8u;
    f.stuck_value = 0x8u;   // the load command never reports done
    bd_set_faults(r.b, &f);
    EXPECT_EQ(bd_word(r.b, BD_W_PT_STAT) & 0x40u, 0u);
    bd_set_word(r.b, BD_W_PT_CMD, 8);
    EXPECT_EQ(bd_word(r.b, BD_W_PT_CMD) & 0x8u, 0x8u);
    bd_faults_default(&f);
    bd_set_faults(r.b, &f);
    EXPECT_EQ(bd_word(r.b, BD_W_PT_CMD) & 0x8u, 0u);
}

// Entries run in ring order: register write, register read into host memory, constant fill,
// word copy between host and card memory, and the wrap marker, each counted in the sequence.
TEST(BoardQueue, EntriesInOrderWithSequenceNumbers)
{
    board_rig r;
    r.start_queues();
    host_block data(2);
    r.map(data, 0);
    void *view = bd_view_map(r.b, (void *)(uintptr_t)0x62000000u);
    ASSERT_NE(view, nullptr);
    bd_set_word(r.b, BD_W_VIEW, w32_addr32(view));
    bd_set_word(r.b, BD_W_MEM16, 0x2039fb82u);
    bd_set_word(r.b, BD_W_MEM20, bd_word(r.b, 206) & ~0x7fu);
    uint32_t card = w32_addr32(view) + BD_CARD_MEMORY + 0x100;
    r.put(1, 0, {0xa8010000u, 0x80, 0x8f000000u + (0x55u << 16), 0xfeedu});
    r.put(1, 1, {0xa9010000u, 0x80, 0x9f000000u + (0x55u << 16), data.addr(0)});
    r.put(1, 2, {0x90000003u, 0x8b000080u, 0x01020304u, 0, 0, data.addr(16)});
    r.put(1, 3, {0x90000003u, 0x8d000080u, data.addr(16), 0, 0, card});
    r.put(1, 4, {0xb0000000u, 0, r.ring.addr(8192)});
    r.commit(1, 5);
    for (uint32_t k = 1; k <= 5; k++) {
        EXPECT_EQ(bd_step(r.b), 1);
        EXPECT_EQ(r.completed(1), k);
    }
    EXPECT_EQ(bd_step(r.b), 0);
    EXPECT_EQ(bd_reg(r.b, 0x55), 0xfeedu);
    EXPECT_EQ(((uint32_t *)data.p)[0], 0xfeedu);
    EXPECT_EQ(bd_read32(r.b, BD_CARD_MEMORY + 0x108), 0x01020304u);
    EXPECT_EQ(bd_word(r.b, BD_W_Q0 + 5), r.ring.addr(8192)) << "wrapped to the ring start";
    EXPECT_EQ(bd_word(r.b, BD_W_QSTAT) & (1u << 25), 0u) << "queue 1 no longer running";
    bd_view_unmap(view);
}

TEST(BoardQueue, WaitTargetAndHold)
{
    board_rig r;
    r.enable_interrupts();
    r.start_queues();
    for (uint32_t i = 0; i < 4; i++)
        r.put(0, i, {i == 1 ? 0xa0080000u : 0xa0000000u, 0x80});
    r.commit(0, 4);
    bd_set_word(r.b, BD_W_Q0 + 3, 3);
    EXPECT_TRUE(bd_word(r.b, BD_W_QSTAT) & (1u << 21));
    bd_run_until_idle(r.b, 10);
    EXPECT_EQ(r.completed(0), 2u) << "held after the entry with bit 19";
    EXPECT_TRUE(bd_word(r.b, BD_W_QSTAT) & (1u << 22));
    EXPECT_TRUE(bd_word(r.b, BD_W_QEV) & (1u << 25));
    uint32_t irqs = r.irqs;
    EXPECT_GE(irqs, 1u);
    bd_set_word(r.b, BD_W_QSTAT, 1u << 22);   // acknowledge the hold
    bd_run_until_idle(r.b, 10);
    EXPECT_EQ(r.completed(0), 4u);
    EXPECT_EQ(bd_word(r.b, BD_W_QSTAT) & (1u << 21), 0u) << "target reached";
    EXPECT_TRUE(bd_word(r.b, BD_W_QEV) & (1u << 24));
    EXPECT_GT(r.irqs, irqs);
    // A target already passed leaves the pending bit clear.
    bd_set_word(r.b, BD_W_Q0 + 3, 2);
    EXPECT_EQ(bd_word(r.b, BD_W_QSTAT) & (1u << 21), 0u);
}

TEST(BoardQueue, PausedStalledAndBadCommands)
{
    board_rig r;
    r.start_queues(0x00800000u);   // queue 0 paused
    r.put(0, 0, {0xa0000000u});
    r.put(0, 1, {0x77000000u});
    r.commit(0, 2);
    EXPECT_EQ(bd_step(r.b), 0);
    r.start_queues();
    bd_run_until_idle(r.b, 10);
    EXPECT_EQ(r.completed(0), 1u);
    EXPECT_TRUE(bd_word(r.b, BD_W_EVENT) & BD_EV_BAD_COMMAND);
    EXPECT_TRUE(bd_word(r.b, BD_W_QSTAT) & (1u << 18));
    // Injected stall on queue 1 at sequence 1; bit 12 names the queue.
    bd_faults f;
    bd_faults_default(&f);
    f.stall_at[1] = 1;
    bd_set_faults(r.b, &f);
    r.put(1, 0, {0xa0000000u});
    r.put(1, 1, {0xa0000000u});
    r.commit(1, 2);
    bd_run_until_idle(r.b, 10);
    EXPECT_EQ(r.completed(1), 1u);
    EXPECT_TRUE(bd_word(r.b, BD_W_QSTAT) & (1u << 26));
    EXPECT_EQ(bd_word(r.b, BD_W_QSTAT) & 0x1000u, 0x1000u);
}

TEST(BoardTransfer, SendsCardMemoryToPeer)
{
    board_rig r;
    r.enable_interrupts();
    bd_set_word(r.b, BD_W_QCTL, 2);
    bd_scripted_peer *peer = bd_scripted_create();
    bd_link_attach(r.b, bd_scripted_link(peer));
    uint8_t *mem = bd_card_memory(r.b, nullptr);
    for (int i = 0; i < 100; i++)
        mem[0x1000 + i] = (uint8_t)i;
    bd_set_word(r.b, BD_W_XFER_ADDR, 0x1000);
    bd_set_word(r.b, BD_W_XFER_CTL, 100u | 0x2F000000u);
    EXPECT_EQ(bd_step(r.b), 1);
    uint8_t got[128];
    ASSERT_EQ(bd_scripted_data(peer, got, sizeof got), 100u);
    EXPECT_EQ(got[99], 99);
    EXPECT_TRUE(bd_word(r.b, BD_W_XFER) & (1u << 26));
    EXPECT_TRUE(bd_word(r.b, BD_W_SUM9) & (1u << 18)) << "transfer source of group 2";
    EXPECT_EQ(r.irqs, 1u);
    // Out of card memory: an error, nothing sent.
    bd_set_word(r.b, BD_W_XFER, 0xffffffffu);
    bd_set_word(r.b, BD_W_XFER_ADDR, (4u << 20) - 10);
    bd_set_word(r.b, BD_W_XFER_CTL, 100u | 0x2F000000u);
    bd_step(r.b);
    EXPECT_EQ(bd_scripted_data(peer, got, 0), 100u);
    EXPECT_TRUE(bd_word(r.b, BD_W_XFER) & (1u << 25));
    bd_link_attach(r.b, nullptr);
    bd_scripted_destroy(peer);
}

TEST(BoardLink, BytesExchangedWithScriptedPeer)
{
    board_rig r;
    r.enable_interrupts();
    bd_set_word(r.b, BD_W_QCTL, 2);
    bd_scripted_peer *peer = bd_scripted_create();
    const uint8_t reply[] = {0x11, 0x20};
    bd_scripted_reply(peer, reply, 2, 0x100);
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATE), 0u);
    bd_link_attach(r.b, bd_scripted_link(peer));
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATE), 1u);
    bd_set_reg(r.b, BD_R_LINK_EN, 0xcf);
    const uint8_t packet[] = {0x41, 0x43, 0x42};
    for (uint8_t byte : packet) {
        bd_set_reg(r.b, BD_R_TX, byte);
        EXPECT_EQ(bd_step(r.b), 1);
        EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS) & 0x0cu, 0x0cu);
        EXPECT_TRUE(bd_word(r.b, BD_W_EVENT) & BD_EV_LINK);
        bd_set_reg(r.b, BD_R_LINK_STATUS, 0x0c);
    }
    uint8_t got[8];
    ASSERT_EQ(bd_scripted_received(peer, got, 8), 3u);
    EXPECT_EQ(got[2], 0x42);
    // The reply arrives one byte per step, each waiting for the previous to be acknowledged.
    EXPECT_EQ(bd_step(r.b), 1);
    EXPECT_EQ(bd_reg(r.b, BD_R_RX), 0x111u);
    EXPECT_EQ(bd_step(r.b), 0);
    bd_set_reg(r.b, BD_R_LINK_STATUS, 2);
    EXPECT_EQ(bd_step(r.b), 1);
    EXPECT_EQ(bd_reg(r.b, BD_R_RX), 0x20u);
    bd_set_reg(r.b, BD_R_LINK_STATUS, 0xff);
    bd_link_event(r.b, 0x01);   // link reset from the far end
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS), 0x01u);
    EXPECT_TRUE(bd_word(r.b, BD_W_EVENT) & BD_EV_LINK);
    bd_link_attach(r.b, nullptr);
    bd_scripted_destroy(peer);
}

TEST(BoardInterrupts, MasterEnableAndGroupEnablesGateTheLine)
{
    board_rig r;
    bd_set_word(r.b, BD_W_XFER_EN, 1u << 26);
    bd_set_word(r.b, BD_W_XFER_ADDR, 0);
    bd_set_word(r.b, BD_W_XFER_CTL, 4u | 0x2F000000u);
    bd_step(r.b);
    EXPECT_EQ(bd_irq_line(r.b), 0) << "no summary enable";
    bd_set_word(r.b, BD_W_SUM9, 1u << 2);
    EXPECT_EQ(bd_irq_line(r.b), 0) << "no master enable";
    bd_set_word(r.b, BD_W_QCTL, 2);
    EXPECT_EQ(bd_irq_line(r.b), 1);
    EXPECT_EQ(r.irqs, 1u);
    bd_set_word(r.b, BD_W_XFER, 1u << 26);
    EXPECT_EQ(bd_irq_line(r.b), 0);
}

// The copier link's status bits share one event bit.  A bit that rises while another still holds
// it up interrupts again: an interrupt routine that read the status just before a pass was
// reported, and acknowledges only what it read, is called for the new bit instead of leaving it
// unseen (the page would wait for it for ever).  A standing bit raised again is nothing new; an
// acknowledged one that rises again is.
TEST(BoardInterrupts, EachLinkEventInterruptsWhileTheLineIsUp)
{
    board_rig r;
    r.enable_interrupts();
    bd_set_word(r.b, BD_W_QCTL, 2);
    bd_set_reg(r.b, BD_R_LINK_EN, 0xff);
    bd_link_event(r.b, 0x20);
    EXPECT_EQ(r.irqs, 1u);
    bd_link_event(r.b, 0x40);
    EXPECT_EQ(r.irqs, 2u) << "a pass done while a pass stands";
    bd_link_event(r.b, 0x40);
    EXPECT_EQ(r.irqs, 2u) << "still standing";
    bd_set_reg(r.b, BD_R_LINK_STATUS, 0x20);
    EXPECT_EQ(bd_irq_line(r.b), 1);
    bd_link_event(r.b, 0x20);
    EXPECT_EQ(r.irqs, 3u) << "acknowledged, then raised again";
    bd_set_reg(r.b, BD_R_LINK_STATUS, 0x60);
    EXPECT_EQ(bd_irq_line(r.b), 0);
    bd_link_event(r.b, 0x40);
    EXPECT_EQ(r.irqs, 4u);
}

// Free-running: the card thread executes while the test thread commits; run under
// ThreadSanitizer this checks the board's locking.
TEST(BoardModes, FreeRunningExecutesCommittedEntries)
{
    board_rig r;
    r.start_queues();
    host_block data(1);
    r.map(data, 0);
    bd_run_free(r.b, 1);
    for (uint32_t i = 0; i < 200; i++) {
        r.put(0, i, {0x90000001u, 0x8b000080u, i, 0, 0, data.addr(4 * (i % 1024))});
        r.commit(0, i + 1);
    }
    for (int ms = 0; ms < 10000 && r.completed(0) != 200; ms++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bd_run_free(r.b, 0);
    EXPECT_EQ(r.completed(0), 200u);
    EXPECT_EQ(((uint32_t *)data.p)[199], 199u);
}

// A free-running card runs entries that only store card registers (a command's set-up) on without
// announcing anything between them, but the interrupt an entry raises comes right after that
// entry, before the entries behind it run: the handler sees the queue where the entry left it.
// Each case is 40 register stores with one entry or event among them at position 5.
TEST(BoardModes, InterruptComesRightAfterTheEntryThatRaisedIt)
{
    struct interrupt_case {
        const char *what;
        uint32_t reg, value;   // what entry 5 stores (the others store register 0x60)
        uint32_t target;       // wait target, 0 for none
        uint32_t link;         // link status raised before the queue runs
    } cases[] = {
        {"wait target reached", 0x60, 5, 5, 0},
        {"link event enabled", BD_R_LINK_EN, 1, 0, 0x01},
    };
    for (const interrupt_case &c : cases) {
        board_rig r;
        r.enable_interrupts();
        struct seen_t {
            bd_board *b;
            std::atomic<int64_t> first{-1};
        } seen{r.b};
        bd_set_irq(r.b, [](void *ctx) {
            seen_t *s = (seen_t *)ctx;
            int64_t none = -1;
            s->first.compare_exchange_strong(none, bd_word(s->b, BD_W_Q0 + 2));
        }, &seen);
        for (uint32_t i = 0; i < 40; i++)
            r.put(0, i, {0xa8000000u, 0, (i == 4 ? c.reg : 0x60u) << 16, i == 4 ? c.value : i});
        if (c.link)
            bd_link_event(r.b, c.link);
        if (c.target)
            bd_set_word(r.b, BD_W_Q0 + 3, c.target);
        r.commit(0, 40);
        r.start_queues();
        bd_run_free(r.b, 1);
        for (int ms = 0; ms < 10000 && seen.first.load() < 0; ms++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bd_run_free(r.b, 0);
        EXPECT_EQ(seen.first.load(), 5) << c.what;
        bd_set_irq(r.b, nullptr, nullptr);
    }
}

// An idle free-running card without a link peer sleeps until someone leaves it work, and work
// that no write of a queue's words announces wakes it too: a transfer started, a wait target
// written while queues run only for a waiting host.  Each kick comes after the card has gone
// idle; a card that slept through one would never finish it.
TEST(BoardModes, IdleCardWakesForWorkThatNoQueueWriteAnnounces)
{
    board_rig r;
    r.enable_interrupts();
    r.start_queues();
    host_block data(1);
    r.map(data, 0);
    bd_set_lazy(r.b, 1);
    bd_run_free(r.b, 1);
    for (uint32_t round = 0; round < 10; round++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        bd_set_word(r.b, BD_W_XFER, 0xffffffffu);
        bd_set_word(r.b, BD_W_XFER_ADDR, 0x1000);
        bd_set_word(r.b, BD_W_XFER_CTL, 64u | 0x2F000000u);
        for (int ms = 0; ms < 10000 && !(bd_word(r.b, BD_W_XFER) & (1u << 26)); ms++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(bd_word(r.b, BD_W_XFER) & (1u << 26)) << "transfer in round " << round;
        // Committed, but not run until the host waits for it.
        r.put(0, round, {0x90000001u, 0x8b000080u, round + 1, 0, 0, data.addr(4 * round)});
        r.commit(0, round + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(r.completed(0), round) << "a lazy queue ran without a waiting host";
        bd_set_word(r.b, BD_W_Q0 + 3, round + 1);
        for (int ms = 0; ms < 10000 && r.completed(0) != round + 1; ms++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(r.completed(0), round + 1) << "wait target in round " << round;
        EXPECT_EQ(((uint32_t *)data.p)[round], round + 1);
    }
    bd_run_free(r.b, 0);
}

// A copier board's idle card (its copier answers only what the card sends) looks for nothing: it
// sleeps until a taker of the board lock leaves it work, here without the bound on its sleep, so
// that a kick it slept through would never finish.  Each kick comes after the card went idle:
// entries committed, a transfer, a packet to the copier whose reply comes back byte by byte, a
// wait target on a queue that runs only for a waiting host.
TEST(BoardModes, IdleCopierBoardSleepsUntilWokenAndSeesEveryKick)
{
    board_rig r(518);
    r.enable_interrupts();
    r.start_queues();
    host_block data(1);
    r.map(data, 0);
    bd_copier *c = bd_copier_create(5);
    bd_link_attach(r.b, bd_copier_peer(c));
    bd_set_reg(r.b, BD_R_LINK_EN, 0xcf);
    bd_faults f;
    bd_faults_default(&f);
    f.idle_unbounded = 1;
    bd_set_faults(r.b, &f);
    bd_run_free(r.b, 1);
    auto until = [](auto done) {
        for (int ms = 0; ms < 10000 && !done(); ms++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    const uint8_t packet[] = {9 << 1 | 1, 127 << 1};   // a status request: 14 bytes come back
    for (uint32_t round = 0; round < 6; round++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        r.put(0, 2 * round, {0x90000001u, 0x8b000080u, 7 * round + 1, 0, 0, data.addr(4 * round)});
        r.commit(0, 2 * round + 1);
        ASSERT_TRUE(until([&] { return r.completed(0) == 2 * round + 1; })) << "entry in round " << round;
        EXPECT_EQ(((uint32_t *)data.p)[round], 7 * round + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        bd_set_word(r.b, BD_W_XFER, 0xffffffffu);
        bd_set_word(r.b, BD_W_XFER_ADDR, 0x1000);
        bd_set_word(r.b, BD_W_XFER_CTL, 64u | 0x2F000000u);
        ASSERT_TRUE(until([&] { return (bd_word(r.b, BD_W_XFER) & (1u << 26)) != 0; })) << "transfer in round " << round;
        for (uint8_t byte : packet) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            bd_set_reg(r.b, BD_R_TX, byte);
            ASSERT_TRUE(until([&] { return (bd_reg(r.b, BD_R_LINK_STATUS) & 0x0cu) == 0x0cu; })) << "sent in round " << round;
            bd_set_reg(r.b, BD_R_LINK_STATUS, 0x0c);
        }
        std::vector<uint32_t> got;
        while (got.empty() || (got.back() & 1u)) {
            ASSERT_TRUE(until([&] { return (bd_reg(r.b, BD_R_LINK_STATUS) & 2u) != 0; }))
                << "reply byte " << got.size() << " in round " << round;
            got.push_back(bd_reg(r.b, BD_R_RX));
            std::this_thread::sleep_for(std::chrono::milliseconds(got.size() % 3));
            bd_set_reg(r.b, BD_R_LINK_STATUS, 2);
        }
        EXPECT_EQ(got.size(), 14u) << round;
        bd_set_lazy(r.b, 1);
        r.put(0, 2 * round + 1, {0x90000001u, 0x8b000080u, 7 * round + 2, 0, 0, data.addr(4 * round)});
        r.commit(0, 2 * round + 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(r.completed(0), 2 * round + 1) << "a lazy queue ran without a waiting host";
        bd_set_word(r.b, BD_W_Q0 + 3, 2 * round + 2);
        ASSERT_TRUE(until([&] { return r.completed(0) == 2 * round + 2; })) << "wait target in round " << round;
        EXPECT_EQ(((uint32_t *)data.p)[round], 7 * round + 2);
        bd_set_lazy(r.b, 0);
    }
    bd_run_free(r.b, 0);
    bd_link_attach(r.b, nullptr);
    bd_copier_destroy(c);
}

// A write of a queue's write sequence that finds the card in a unit is posted; when the unit ends
// before the post lands, the card has already looked for posts and goes to sleep, so the writer
// must apply its post itself.  The card is held as it ends its unit until the host's commit has
// found it there; the host is then held (before it posts) until the card sleeps, without a bound
// on its sleep.  The entries committed must still run.
TEST(BoardModes, ACommitPostedAsTheCardEndsItsUnitStillRuns)
{
    board_rig r;
    r.start_queues();
    host_block data(1);
    r.map(data, 0);
    struct held {
        bd_board *b;
        std::atomic<int> in_unit{0}, posting{0}, asleep{0};
    } h{r.b};
    auto until = [](auto done) {
        for (int ms = 0; ms < 5000 && !done(); ms++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    bd_faults f;
    bd_faults_default(&f);
    f.idle_unbounded = 1;
    auto unit_end = [](void *ctx) {
        held *h = (held *)ctx;
        if (h->in_unit.exchange(1))
            return;
        for (int ms = 0; ms < 5000 && !h->posting.load(); ms++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto before_post = [](void *ctx) {
        held *h = (held *)ctx;
        if (h->posting.exchange(1))
            return;
        for (int ms = 0; ms < 5000 && !bd_card_asleep(h->b); ms++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        h->asleep = bd_card_asleep(h->b);
    };
    bd_set_faults(r.b, &f);
    bd_set_race_hooks(r.b, unit_end, before_post, &h);
    for (uint32_t i = 0; i < 2; i++)
        r.put(0, i, {0x90000001u, 0x8b000080u, i + 1, 0, 0, data.addr(4 * i)});
    bd_run_free(r.b, 1);
    r.commit(0, 1);
    ASSERT_TRUE(until([&] { return h.in_unit.load() != 0; })) << "the card ran no unit";
    r.commit(0, 2);
    EXPECT_EQ(h.posting.load(), 1) << "no commit found the card in its unit";
    EXPECT_EQ(h.asleep.load(), 1) << "the card did not go to sleep";
    EXPECT_TRUE(until([&] { return r.completed(0) == 2; })) << "a commit posted as the unit ended was lost";
    bd_run_free(r.b, 0);
    EXPECT_EQ(((uint32_t *)data.p)[0], 1u);
    EXPECT_EQ(((uint32_t *)data.p)[1], 2u);
}

}  // namespace

// The driver counts a queue as having reached target t when completed - t >= 0 and either the
// queue has stopped or its current position is past t.  That must hold at the moment the card
// reports the target reached, also when more entries follow; and a queue that runs out of entries
// reports progress too, so a transfer gated on it can start without a wait target being set.
TEST(BoardQueue, ProgressEventsMeetTheDriversReachedTest)
{
    board_rig r;
    r.enable_interrupts();
    r.start_queues();
    for (uint32_t i = 0; i < 4; i++)
        r.put(0, i, {0xa0000000u, 0x80});
    r.commit(0, 4);
    bd_set_word(r.b, BD_W_Q0 + 3, 2);
    auto reached = [&](uint32_t t) {
        uint32_t done = r.completed(0), cur = bd_word(r.b, BD_W_Q0 + 4);
        int running = (bd_word(r.b, BD_W_QSTAT) >> 17) & 1;
        return (int32_t)(done - t) >= 0 && (!running || (int32_t)(cur - t) > 0);
    };
    while (!(bd_word(r.b, BD_W_QEV) & (1u << 24)))
        ASSERT_EQ(bd_step(r.b), 1);
    EXPECT_EQ(r.completed(0), 2u);
    EXPECT_TRUE(bd_word(r.b, BD_W_QSTAT) & (1u << 17)) << "entries follow: still running";
    EXPECT_TRUE(reached(2)) << "the waiter of target 2 is woken by this event";
    EXPECT_FALSE(reached(3));
    bd_set_word(r.b, BD_W_QEV, 1u << 24);
    // No target pending: running dry raises the progress event once.
    uint32_t irqs = r.irqs;
    bd_run_until_idle(r.b, 10);
    EXPECT_EQ(r.completed(0), 4u);
    EXPECT_EQ(bd_word(r.b, BD_W_QSTAT) & (1u << 17), 0u);
    EXPECT_EQ(bd_word(r.b, BD_W_Q0 + 4), 4u) << "current = completed once stopped";
    EXPECT_TRUE(bd_word(r.b, BD_W_QEV) & (1u << 24));
    EXPECT_GT(r.irqs, irqs);
    EXPECT_TRUE(reached(4));
    // A commit shows the queue running at once, before the card has taken a step.
    r.put(0, 4, {0xa0000000u, 0x80});
    r.commit(0, 5);
    EXPECT_TRUE(bd_word(r.b, BD_W_QSTAT) & (1u << 17));
    EXPECT_FALSE(reached(5));
}

// Status bits the simulated engines never raise on their own (auxiliary and group errors, the
// error bits 8-11 of card register 2) can be raised as the card would, so the error decoding and
// the interrupt routine's error paths can be driven; acknowledging them works as for any status.
TEST(BoardFaults, RaisedStatusBitsReportAndAcknowledge)
{
    board_rig r(518);
    r.enable_interrupts();
    bd_set_word(r.b, BD_W_QCTL, 2);
    bd_set_word(r.b, BD_W_AUX_EN, 0x200003fu);
    uint32_t irqs = r.irqs;
    bd_raise(r.b, 4 * BD_W_AUX, 1u << 25);
    EXPECT_EQ(bd_word(r.b, BD_W_SUM9) >> 16, 1u << 1) << "group 1 reports in the source range";
    EXPECT_GT(r.irqs, irqs);
    bd_set_word(r.b, BD_W_AUX, 1u << 25);
    EXPECT_EQ(bd_word(r.b, BD_W_SUM9) >> 16, 0u);
    // An error bit of group 4 (queue events) in the error range.
    bd_raise(r.b, 4 * (16 * 4 + 2), 1u << 8);
    EXPECT_EQ(bd_word(r.b, BD_W_SUM8) >> 16, 1u << 4);
    // Card register 2: error bits 8-11 are raised and acknowledged by writing 0xf00; they are no
    // link event.
    bd_raise(r.b, BD_CARD_REGS + 4 * BD_R_LINK_STATUS, 0x300u);
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS) & 0xf00u, 0x300u);
    EXPECT_EQ(bd_word(r.b, BD_W_EVENT) & BD_EV_LINK, 0u);
    bd_set_reg(r.b, BD_R_LINK_STATUS, 0xf00u);
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS), 0u);
    // Offsets that hold no status are refused quietly.
    bd_raise(r.b, BD_CARD_MEMORY, 1u);
    bd_raise(r.b, 4 * BD_W_PCI, 1u);
    EXPECT_EQ(bd_word(r.b, BD_W_PCI) & 0xffffu, 0x1DA2u);
}

// Once a frame's grant is withdrawn the page is its owner's again: the card, busy writing it on
// its own thread, must be done with it by then (ThreadSanitizer sees the card's writes and the
// owner's as a race otherwise) and must not write it afterwards.
TEST(BoardMmu, RevokedFrameIsNoLongerWrittenByARunningCard)
{
    board_rig r;
    r.start_queues();
    host_block data(1);
    r.map(data, 0);
    for (uint32_t i = 0; i < 8; i++)
        r.put(0, i, {0x90000400u, 0x8b000080u, i, 0, 0, data.addr()});
    r.put(0, 8, {0xb0000000u, 0, r.ring.addr()});
    r.commit(0, 0x7fffffffu);   // loops over the ring until the card is stopped
    bd_run_free(r.b, 1);
    while (r.completed(0) < 20)
        std::this_thread::yield();
    bd_frame_revoke(data.phys[0]);
    memset(data.p, 0x5a, 4096);
    while (!(bd_word(r.b, BD_W_QSTAT) & (1u << 18)))
        std::this_thread::yield();
    bd_run_free(r.b, 0);
    EXPECT_TRUE(bd_word(r.b, BD_W_EVENT) & BD_EV_DMA_REFUSED);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(data.p[i], 0x5a) << i;
    data.phys[0] = bd_frame_grant(data.p);
}

// A handler that keeps finding new status is called again and again up to a bound; a status that
// arrives after the bound is announced at the card's next access instead of being lost.
struct storm {
    bd_board *b;
    int calls = 0;
};

TEST(BoardInterrupts, StatusAfterTheRedeliveryBoundIsNotLost)
{
    board_rig r;
    bd_set_word(r.b, BD_W_QCTL, 2);
    bd_set_word(r.b, 16 * 5 + 3, 0x00ffff00u);   // group 5 errors enabled
    bd_set_word(r.b, BD_W_SUM8, 0xffff);
    storm s{r.b};
    bd_set_irq(r.b, [](void *ctx) {
        storm *s = (storm *)ctx;
        if (++s->calls < 12)
            bd_raise(s->b, 4 * (16 * 5 + 2), 0x100u << s->calls);
    }, &s);
    bd_raise(r.b, 4 * (16 * 5 + 2), 0x100u);
    int first = s.calls;
    EXPECT_GE(first, 2);
    for (int i = 0; i < 20 && s.calls < 12; i++)
        bd_word(r.b, 0);
    EXPECT_EQ(s.calls, 12) << "every new status bit reached the handler (" << first << " at once)";
    bd_set_irq(r.b, nullptr, nullptr);
}

// The card reads its page table through the same frame check as data: table pages locked by
// another process than the board's owner are out of reach, so that process cannot steer the card.
TEST(BoardMmu, PageTableOfAnotherProcessIsOutOfReach)
{
    board_rig r;
    r.start_queues();
    host_block data(1);
    r.map(data, 0);
    host_block table(16);
    for (int i = 0; i < 16; i++) {
        bd_frame_revoke(table.phys[i]);
        table.phys[i] = bd_frame_grant_owned(table.p + 4096 * i, 7);
    }
    memcpy(table.p, r.table.p, 16 * 4096);   // the same entries, in the other process's pages
    for (int i = 0; i < 16; i++) {
        bd_write32(r.b, BD_PT_PAGES + 4 * i, table.phys[i]);
        bd_set_word(r.b, BD_W_PT_CMD, 16 * i + 8);
    }
    bd_set_dma_owner(r.b, 6);
    r.put(0, 0, {0x90000001u, 0x8b000080u, 0x11u, 0, 0, data.addr()});
    r.commit(0, 1);
    bd_run_until_idle(r.b, 5);
    EXPECT_EQ(r.completed(0), 0u);
    EXPECT_EQ(((uint32_t *)data.p)[0], 0u);
    EXPECT_TRUE(bd_word(r.b, BD_W_EVENT) & BD_EV_DMA_REFUSED);
    bd_set_dma_owner(r.b, 7);
    bd_set_word(r.b, BD_W_EVENT, 0xffffffffu);
    bd_set_word(r.b, BD_W_QSTAT, 1u << 18);
    bd_run_until_idle(r.b, 5);
    EXPECT_EQ(r.completed(0), 1u) << "the owner's own table works";
    EXPECT_EQ(((uint32_t *)data.p)[0], 0x11u);
}
