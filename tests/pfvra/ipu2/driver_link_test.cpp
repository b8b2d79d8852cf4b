// The second-generation protocol over the whole path: the library's link code, the card layer's
// packet requests, the card driver's packet channel and the simulated board's link bytes, with
// the simulated copier at the far end.  The probe's exchanges and ID handshake and a status poll
// run through it; a copier that stops answering shows as a time-out of the driver's receive.
#include <string>
#include <vector>

#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu2_private.h"
#include "pfvra/si/card.h"
#include "platform/board/bd_copier.h"
#include "tests/pfvra/si/card_fixture.h"

namespace {

class driver_link : public card_test {
protected:
    // The card driver's device and its named objects live in the machine directory.
    pf_temp_machine machine;
    bd_copier *sim = nullptr;
    void begin()
    {
        start_one(518);
        sim = bd_copier_create(5);
        bd_copier_board_param(sim, 518 & 127);
        bd_link_attach(board(), bd_copier_peer(sim));
        ASSERT_EQ(open(), 1) << err_code();
        ipu2_set_port(nullptr);
        ASSERT_EQ(ipu2_start(), 1);
    }
    void TearDown() override
    {
        ipu2_stop();
        card_test::TearDown();
        if (sim)
            bd_copier_destroy(sim);
    }
};

TEST_F(driver_link, probe_and_status_poll_through_the_driver)
{
    ASSERT_NO_FATAL_FAILURE(begin());
    ASSERT_EQ(ipu2_probe(), &ipu2_ops) << err_code();
    EXPECT_TRUE(bd_copier_handshake_passed(sim));
    int v[16];
    ASSERT_EQ(bd_copier_last(sim, 8, v, 16), 7);
    EXPECT_EQ(std::vector<int>(v, v + 7), (std::vector<int>{8, 45, 0, 64, 0, 0, 120}));

    // A status poll: the copier's paper jam comes back in the status block.
    bd_copier_jam(sim, 1);
    const u8 poll[7] = {8, 45, 0, 64, 0, 0, 120};
    u8 reply[IPU2_STATUS_LEN];
    u32 len = 0;
    ASSERT_EQ(ipu2_exchange(poll, 7, reply, sizeof reply, &len, 2000), 0);
    EXPECT_EQ(len, (u32)BD_CP_STATUS_LEN);
    EXPECT_EQ(reply[4] & 0xFE, bd_copier_get(sim, BD_CP_STATUS, 4) & 0xFE);
    EXPECT_NE(reply[4] & 0x08, 0) << "the jam bit";

    // An over-long reply stays in the driver until it is taken out: the exchange that got it
    // drains it, so the next poll is answered by its own reply, not the long one.
    bd_copier_fault(sim, 8, BD_CF_LONG, 1);
    const u8 short_poll[7] = {8, 45, 0, 64, 0, 0, 120};
    u8 small[8];
    EXPECT_EQ(ipu2_exchange(short_poll, 7, small, sizeof small, &len, 2000) & IPU2_RX_TOO_LONG, IPU2_RX_TOO_LONG);
    ASSERT_EQ(ipu2_exchange(poll, 7, reply, sizeof reply, &len, 2000), 0);
    EXPECT_EQ(len, (u32)BD_CP_STATUS_LEN);

    // The link down: the copier answers nothing and the receive times out.
    bd_copier_link_up(sim, 0);
    EXPECT_EQ(ipu2_exchange(poll, 7, reply, sizeof reply, &len, 200) & IPU2_RX_TIMEOUT, IPU2_RX_TIMEOUT);
}

}  // namespace
