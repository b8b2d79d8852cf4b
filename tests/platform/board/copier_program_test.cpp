// The copier printer's program entries on the simulated card: a program in host memory clears a
// strip buffer, sends margins and strips to the simulated copier, syncs, branches over a piece
// and jumps back, so the copier receives each plane as the program laid it out.
#include "platform/board/bd_command.h"
#include "platform/board/bd_copier.h"
#include "tests/platform/board/board_fixture.h"

// A program block and a data block mapped for the card, and the simulated copier on the link.
struct program_rig {
    board_rig r;
    host_block prog{1}, data{1};
    bd_copier *cp = bd_copier_create(5);
    program_rig()
    {
        r.start_queues();
        r.map(prog, 1);
        r.map(data, 0);
    }
    ~program_rig()
    {
        bd_link_attach(r.b, nullptr);
        bd_copier_destroy(cp);
    }
    void put(int i, std::initializer_list<uint32_t> w)
    {
        uint32_t *e = (uint32_t *)prog.p + 8 * i;
        memset(e, 0, 32);
        int k = 0;
        for (uint32_t v : w)
            e[k++] = v;
    }
};

TEST(BoardCopierProgram, StripsClearsBranchesReachTheCopier)
{
    program_rig g;
    board_rig &r = g.r;
    host_block &prog = g.prog, &data = g.data;
    bd_copier *cp = g.cp;
    bd_link_attach(r.b, bd_copier_peer(cp));
    auto put = [&](int i, std::initializer_list<uint32_t> w) { g.put(i, w); };
    for (int i = 0; i < 64; i++)
        data.p[i] = (uint8_t)(i + 1);
    memset(data.p + 64, 0xee, 64);   // the strip buffer, dirty
    uint32_t strip = data.addr(64);
    put(0, {0x90000000u + 64, BD_XFER_CLEAR, 0, 0xe40030c3u, 0xe40030c0u, strip});
    put(1, {BD_SYNC_WORD, 0x80});
    put(2, {BD_SEND_BLANK_WORD, BD_SEND_ROUTING, strip, 0, 16});            // top margin
    put(3, {BD_BRANCH_WORD, BD_BRANCH_ROUTING, prog.addr(32 * 5), 1, 1});   // over entry 4
    put(4, {BD_SEND_WORD, BD_SEND_ROUTING, data.addr(0), 0, 8});            // skipped
    put(5, {0x90000000u + 4, BD_XFER_MARGIN, 0, 0xe40030c3u, 0xe40030c0u, data.addr(0)});
    put(6, {BD_SEND_WORD, BD_SEND_ROUTING, data.addr(0), 0, 32});
    put(7, {BD_BRANCH_WORD, BD_BRANCH_ROUTING, prog.addr(0), 0, 0});        // not taken
    put(8, {BD_BRANCH_WORD, 0x50000u + BD_WAIT_ROUTING, 0, 9, 9});          // wait: continues
    put(9, {0xb0000000u, 0x80, prog.addr(0)});                              // again, for the next sheet
    bd_set_word(r.b, BD_W_Q0, prog.addr(0));
    r.commit(0, 18);   // two sheets of nine entries
    bd_run_until_idle(r.b, 100);
    EXPECT_EQ(r.completed(0), 18u);
    EXPECT_EQ(bd_word(r.b, BD_W_EVENT) & BD_EV_BAD_COMMAND, 0u);
    bd_copier_set_plane_bytes(cp, 48);
    ASSERT_EQ(bd_copier_planes(cp), 2);
    std::vector<uint8_t> want(16, 0);
    want.insert(want.end(), {0, 0, 0, 0});
    for (int i = 4; i < 32; i++)
        want.push_back((uint8_t)(i + 1));
    for (int k = 0; k < 2; k++) {
        std::vector<uint8_t> got(48);
        ASSERT_EQ(bd_copier_plane(cp, k, got.data(), got.size()), 48u);
        EXPECT_EQ(got, want) << "plane " << k;
    }
    EXPECT_EQ(bd_copier_plane(cp, 2, nullptr, 0), 0u);
    // A send entry with another routing word is refused and stalls the queue.
    put(0, {BD_SEND_WORD, 0xcd0000c0u, strip, 0, 16});
    bd_set_word(r.b, BD_W_Q0, prog.addr(0));
    r.commit(0, 19);
    bd_run_until_idle(r.b, 10);
    EXPECT_NE(bd_word(r.b, BD_W_EVENT) & BD_EV_BAD_COMMAND, 0u);
    EXPECT_EQ(bd_copier_planes(cp), 2);
}

// Rendering while printing: with the copier's image input attached, a pass of the transfer engine
// in page mode is reported done (link status bit 6, line counter = the strip's lines + 1) only
// once the strip it stands for has been sent, never while the copier holds; the engine's bytes
// pace the page and are not printed.  A wait entry sends the closing jump of its frame's last
// sheet on to word 2, earlier sheets jump back.
TEST(BoardCopierProgram, PacedPassesAndTheLastSheetsWait)
{
    program_rig g;
    board_rig &r = g.r;
    host_block &prog = g.prog, &data = g.data;
    bd_copier *cp = g.cp;
    bd_copier_attach(cp, r.b);
    for (int i = 0; i < 8; i++)
        data.p[i] = (uint8_t)(i + 1);
    auto put = [&](int i, std::initializer_list<uint32_t> w) { g.put(i, w); };
    put(0, {BD_SEND_WORD, BD_SEND_ROUTING, data.addr(0), 0, 8});                   // a strip of two lines
    put(1, {BD_BRANCH_WORD, BD_WAIT_ROUTING, prog.addr(32 * 3), 4, 4});            // last sheet's wait at 4
    put(2, {0xb0000000u, 0x80, prog.addr(0)});
    put(3, {BD_SEND_BLANK_WORD, BD_SEND_ROUTING, data.addr(64), 0, 8});            // the next frame
    bd_set_reg(r.b, 5, 4);
    bd_set_reg(r.b, 6, 2);
    bd_set_reg(r.b, BD_R_PP_MODE, 1);
    bd_set_reg(r.b, BD_R_LINK_STATUS, 0xff);
    bd_pp_hold(r.b, 1);
    bd_set_word(r.b, BD_W_XFER_ADDR, 0x100);
    bd_set_word(r.b, BD_W_XFER_CTL, 16u | 0x2F000000u);
    bd_run_until_idle(r.b, 10);
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS) & 0x40u, 0u) << "no strip sent yet";
    bd_set_word(r.b, BD_W_Q0, prog.addr(0));
    r.commit(0, 7);   // two sheets, then the next frame
    bd_run_until_idle(r.b, 20);
    EXPECT_EQ(r.completed(0), 7u);
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS) & 0x40u, 0u) << "held";
    bd_pp_hold(r.b, 0);
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS) & 0x40u, 0x40u);
    EXPECT_EQ(bd_reg(r.b, BD_R_PP_COUNTER), 3u);
    bd_set_reg(r.b, BD_R_LINK_STATUS, 0x40);
    bd_set_word(r.b, BD_W_XFER_CTL, 16u | 0x2F000000u);
    bd_run_until_idle(r.b, 10);
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS) & 0x40u, 0x40u) << "the second strip was sent already";
    EXPECT_EQ(bd_copier_paced_bytes(cp), 32u);
    bd_copier_set_plane_bytes(cp, 8);
    ASSERT_EQ(bd_copier_planes(cp), 3);
    std::vector<uint8_t> got(8), strip(data.p, data.p + 8);
    for (int k = 0; k < 3; k++) {
        bd_copier_plane(cp, k, got.data(), 8);
        EXPECT_EQ(got, k < 2 ? strip : std::vector<uint8_t>(8, 0)) << "plane " << k;
    }
}

// The copier raises link status bit 5 for every plane it takes.  Planes can reach it faster than
// the driver answers its interrupts (the queue runs ahead of the passes, or a loaded machine keeps
// the handler waiting): each pass is still an event of its own, raised again once the driver has
// acknowledged the one before, so the driver's pass counter never falls short of the planes sent.
// Plain pages (the link's peer) and paced ones (the image input).
TEST(BoardCopierProgram, EveryPlaneIsAPassEventOfItsOwn)
{
    for (int paced = 0; paced < 2; paced++) {
        SCOPED_TRACE(paced ? "image input" : "peer");
        program_rig g;
        board_rig &r = g.r;
        host_block &prog = g.prog, &data = g.data;
        if (paced)
            bd_copier_attach(g.cp, r.b);
        else
            bd_link_attach(r.b, bd_copier_peer(g.cp));
        for (int i = 0; i < 3; i++)
            g.put(i, {BD_SEND_WORD, BD_SEND_ROUTING, data.addr(0), 0, 8});   // a plane each
        bd_set_reg(r.b, 5, 4);
        bd_set_reg(r.b, 6, 2);
        bd_set_reg(r.b, BD_R_PP_MODE, 1);
        bd_set_reg(r.b, BD_R_LINK_STATUS, 0xff);
        bd_set_word(r.b, BD_W_Q0, prog.addr(0));
        r.commit(0, 3);
        bd_run_until_idle(r.b, 20);
        ASSERT_EQ(r.completed(0), 3u);
        // The driver's interrupt routine: each event it sees, it acknowledges and counts.
        auto events = [&] {
            int n = 0;
            for (int k = 0; k < 10 && (bd_reg(r.b, BD_R_LINK_STATUS) & 0x20u); k++, n++)
                bd_set_reg(r.b, BD_R_LINK_STATUS, 0x20u);
            return n;
        };
        EXPECT_EQ(events(), 3) << "a pass for each plane, none lost";
        g.put(3, {BD_SEND_WORD, BD_SEND_ROUTING, data.addr(0), 0, 8});
        r.commit(0, 4);
        bd_run_until_idle(r.b, 20);
        EXPECT_EQ(events(), 1);
        EXPECT_EQ(events(), 0) << "an acknowledged pass is not raised again";
    }
}
