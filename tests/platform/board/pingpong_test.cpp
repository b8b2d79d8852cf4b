// The copier link's hand-over between ping-pong passes: hand-over ready only in page mode with
// the pass sent, a stopped engine confirmed when link control bit 5 rises, and transfer control
// without bit 29 stopping a running transfer.
#include "tests/platform/board/board_fixture.h"

namespace {

TEST(BoardPingPong, HandOverBits)
{
    board_rig r;
    bd_scripted_peer *peer = bd_scripted_create();
    bd_link_attach(r.b, bd_scripted_link(peer));
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS) & 0x10u, 0u) << "not in page mode";
    bd_set_reg(r.b, BD_R_PP_MODE, 1);
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS) & 0x10u, 0x10u);
    bd_set_reg(r.b, BD_R_LINK_STATUS, 0x10);
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS) & 0x10u, 0x10u) << "a level: writing it back does not clear it";
    bd_set_word(r.b, BD_W_XFER_ADDR, 0);
    bd_set_word(r.b, BD_W_XFER_CTL, 8u | 0x2F000000u);
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS) & 0x10u, 0u) << "a pass is being sent";
    bd_set_word(r.b, BD_W_XFER_CTL, 8u | 0x0F000000u);   // stop: nothing is sent
    EXPECT_EQ(bd_step(r.b), 0);
    EXPECT_EQ(bd_scripted_data(peer, nullptr, 0), 0u);
    EXPECT_EQ(bd_word(r.b, BD_W_XFER) & (1u << 26), 0u) << "a stop alone confirms nothing";
    bd_set_reg(r.b, BD_R_LINK_CTL, 0x20);
    EXPECT_EQ(bd_word(r.b, BD_W_XFER) & (1u << 26), 1u << 26) << "the hand-over is confirmed";
    bd_set_word(r.b, BD_W_XFER, 1u << 26);
    bd_set_reg(r.b, BD_R_LINK_CTL, 0x20);
    EXPECT_EQ(bd_word(r.b, BD_W_XFER) & (1u << 26), 0u) << "only a rising bit 5";
    bd_faults f;
    bd_faults_default(&f);
    f.handover_stuck = 1;
    bd_set_faults(r.b, &f);
    bd_set_reg(r.b, BD_R_LINK_CTL, 0);
    bd_set_reg(r.b, BD_R_LINK_CTL, 0x20);
    EXPECT_EQ(bd_reg(r.b, BD_R_LINK_STATUS) & 0x10u, 0u);
    EXPECT_EQ(bd_word(r.b, BD_W_XFER) & (1u << 26), 0u);
    bd_link_attach(r.b, nullptr);
    bd_scripted_destroy(peer);
}

}  // namespace
