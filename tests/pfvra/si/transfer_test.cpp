// The transfer ring: descriptors as the driver reads them, data reaching the link in ring order
// once the gating queue passes each position, completion routines in order, a full ring that
// waits for its oldest descriptor and reuses its slot, and an abort that drops what is pending.
#include <thread>
#include <vector>

#include "pfvra/si/si_private.h"
#include "pfvra/si/si_xfer.h"
#include "tests/pfvra/si/card_fixture.h"
#include "vrant/vrant_ioctl.h"

namespace {

struct xfer_log {
    std::vector<u32> done, dropped;
};
int on_done(u32 data, void *o) { return ((xfer_log *)o)->done.push_back(data), 1; }
void on_drop(u32 data, void *o) { ((xfer_log *)o)->dropped.push_back(data); }
const si_xfer_callback logging = {"log", on_done, on_drop};

u32 d(u32 slot, u32 off) { return *(const u32 *)(si_transfer_descriptor(slot) + off); }

class transfer_test : public card_test {
protected:
    bd_scripted_peer *peer = nullptr;
    u8 *cm = nullptr;
    u32 window = 0;
    xfer_log log;   // outlives the test body: routines of what is left run at tear-down
    void begin()
    {
        start_one(512);   // copier boards leave the transfer-done interrupt off
        peer = bd_scripted_create();
        bd_link_attach(board(), bd_scripted_link(peer));
        ASSERT_EQ(open(), 1);
        u32 size;
        cm = si_memory_window(&size);
        ASSERT_NE(cm, nullptr);
        for (u32 i = 0; i < 4096; i++)
            cm[i] = (u8)(i * 7 + 3);
        window = (u32)(uintptr_t)cm;
    }
    void TearDown() override
    {
        if (peer) {
            card_test::TearDown();
            bd_scripted_destroy(peer);
            return;
        }
        card_test::TearDown();
    }
    std::vector<u8> sent()
    {
        std::vector<u8> v(bd_scripted_data(peer, nullptr, 0));
        bd_scripted_data(peer, v.data(), v.size());
        return v;
    }
    // Null entries on the main queue: the gate of transfers that wait on it.
    void advance(u32 n)
    {
        command_queue *q = si_queue(SI_QUEUE_MAIN);
        command_entry *e = si_queue_reserve(q, n);
        ASSERT_NE(e, nullptr);
        for (u32 i = 0; i < n; i++)
            si_entry_null(&e[i], 0, 0);
        si_queue_commit(q, n);
    }
};

TEST_F(transfer_test, descriptors_and_data_follow_the_gating_queue)
{
    begin();
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    u32 id = si_xfer_callback_id(&logging), at = si_queue_position(q), seq[3];
    ASSERT_EQ(si_transfer_add(q, &seq[0], window + 0x10, 10, at + 2, id, &log), 1) << err_code();
    ASSERT_EQ(si_transfer_add(q, &seq[1], window + 0x40, 0, at + 2, id, &log), 1);
    ASSERT_EQ(si_transfer_add(q, &seq[2], window + 0x100, 20, at + 4, id, &log), 1);
    EXPECT_EQ(seq[1], seq[0] + 1);
    EXPECT_EQ(seq[2], seq[0] + 2);
    u32 view = (u32)(uintptr_t)os_board_view();
    EXPECT_EQ(d(0, 0), seq[0] - 1);
    EXPECT_EQ(d(0, VRANT_XD_DATA), window + 0x10);
    EXPECT_EQ(d(1, VRANT_XD_DATA), view + 0x2000001u) << "a length-0 transfer";
    EXPECT_EQ(d(2, VRANT_XD_COUNT), 20u);
    EXPECT_EQ(d(2, VRANT_XD_QUEUE), 1u);
    EXPECT_EQ(d(2, VRANT_XD_POSITION), at + 4);
    EXPECT_EQ(d(0, 20), id);
    EXPECT_EQ(d(0, 24), 1u) << "the object's slot, not a pointer";
    EXPECT_EQ(d(0, 28), (u32)(uintptr_t)si_transfer_descriptor(1));
    EXPECT_EQ(d(1, VRANT_XD_NEXT) - d(0, VRANT_XD_NEXT), 36u);
    EXPECT_EQ(d(2, VRANT_XD_NEXT), 0u);
    Sleep(20);
    EXPECT_TRUE(sent().empty()) << "the queue has not passed the gate";
    EXPECT_TRUE(log.done.empty());
    advance(4);
    ASSERT_EQ(si_wait_sequence(seq[2]), 1) << err_code();
    std::vector<u8> want(cm + 0x10, cm + 0x1a);
    want.insert(want.end(), cm + 0x100, cm + 0x114);
    EXPECT_EQ(sent(), want);
    EXPECT_EQ(log.done, (std::vector<u32>{window + 0x10, view + 0x2000001u, window + 0x100}));
    EXPECT_EQ(si_transfer_in_use(), 0u);
    // A synchronous transfer runs after everything issued before it, through the reserved slot.
    u32 s;
    ASSERT_EQ(si_transfer_add(q, &seq[0], window + 0x200, 8, si_queue_position(q), id, &log), 1);
    ASSERT_EQ(si_transfer_run_sync(nullptr, &s, window + 0x300, 4, 0, id, &log), 1) << err_code();
    EXPECT_EQ(s, seq[0] + 1);
    EXPECT_EQ(log.done.back(), window + 0x300);
    ASSERT_EQ(si_wait_sequence(s), 1);
    EXPECT_EQ(log.done.size(), 5u);
}

// 454 descriptors wait on a queue position not reached: the 455th add waits until the oldest
// is done and takes its slot.  Then pending transfers are dropped by an abort: drop functions,
// never completion routines.
TEST_F(transfer_test, full_ring_waits_for_its_oldest_and_abort_drops_the_rest)
{
    begin();
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    u32 id = si_xfer_callback_id(&logging), at = si_queue_position(q), s = 0;
    for (u32 i = 0; i < SI_XFER_SLOTS; i++)
        ASSERT_EQ(si_transfer_add(q, &s, window + i, 1, at + 1 + i / 200, id, &log), 1) << i;
    u32 first = s - SI_XFER_SLOTS + 1;
    int added = -1;
    std::thread t([&] { added = si_transfer_add(q, &s, window + 999, 1, at + 3, id, &log); });
    Sleep(30);
    EXPECT_EQ(added, -1) << "the 455th waits for the oldest";
    advance(1);   // the first 200 may go
    t.join();
    ASSERT_EQ(added, 1) << err_code();
    EXPECT_EQ(s, first + SI_XFER_SLOTS);
    EXPECT_EQ(d(0, 0), s - 1) << "the oldest slot is reused";
    EXPECT_EQ(log.done.size() + si_transfer_in_use(), (size_t)SI_XFER_SLOTS + 1);
    EXPECT_GE(log.done.size(), 1u);
    ASSERT_EQ(si_abort(), 1) << err_code();
    EXPECT_EQ(si_transfer_retire(), 1);
    EXPECT_EQ(si_transfer_in_use(), 0u);
    EXPECT_LE(log.done.size(), (size_t)200);
    EXPECT_EQ(log.done.size() + log.dropped.size(), (size_t)SI_XFER_SLOTS + 1);
    EXPECT_GE(log.dropped.size(), (size_t)SI_XFER_SLOTS + 1 - 200);
}

}  // namespace
