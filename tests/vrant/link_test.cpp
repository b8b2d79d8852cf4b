// The copier link's packet channel, in step mode against a scripted far end: the rings' store and
// take rules, sending byte by byte and completing at transmission done, receiving whole packets
// (long ones left in the ring, error flags, pending until a packet ends), refusals of bad blocks,
// and the ways a pending request ends early (link reset, abort, close).
#include "tests/vrant/vr_card.h"
#include "vrant/vr_int.h"

#include <memory>

namespace {

// ---- Rings ----
struct ring_fixture {
    std::vector<uint8_t> mem = std::vector<uint8_t>(VR_RING_BYTES);
    vr_ring r{mem.data(), 0, 0, 0, 0};
    void put(std::vector<uint8_t> bytes, uint8_t flags = 0) { vr_ring_store(&r, bytes.data(), (uint32_t)bytes.size(), flags); }
    std::vector<uint8_t> take(uint32_t cap, vr_taken *t = nullptr)
    {
        std::vector<uint8_t> out(cap);
        vr_taken got = vr_ring_take(&r, out.data(), cap, 1);
        out.resize(got.length < cap ? got.length : cap);
        if (t)
            *t = got;
        return out;
    }
};

// A packet of n bytes: values 1.., bit 0 set on all but the last.
std::vector<uint8_t> packet(uint32_t n, uint8_t seed = 0)
{
    std::vector<uint8_t> p(n);
    for (uint32_t i = 0; i < n; i++)
        p[i] = (uint8_t)(((i + seed) * 6 + 2) & 0xFE) | (i + 1 < n ? 1 : 0);
    return p;
}

TEST(LinkRing, StoreAndTakeRules)
{
    ring_fixture f;
    vr_taken t;
    EXPECT_TRUE(f.take(100, &t).empty());
    f.put(packet(3, 1));
    f.put({0x05, 0x07});                           // the first bytes of a packet still arriving
    EXPECT_EQ(f.take(100, &t), packet(3, 1));
    EXPECT_EQ(t.more, 0u);
    EXPECT_TRUE(f.take(100, &t).empty()) << "an unfinished packet is not taken whole";
    f.put({0x08}, 2);                              // its end, with error bit 1
    f.put(packet(6, 2));
    EXPECT_EQ(f.take(100, &t), (std::vector<uint8_t>{0x05, 0x07, 0x08}));
    EXPECT_EQ(t.flags, 0x80u);
    EXPECT_EQ(t.more, 1u);
    // A long packet: its whole length is reported and it stays until room enough is offered.
    std::vector<uint8_t> six = packet(6, 2);
    EXPECT_EQ(f.take(4, &t), std::vector<uint8_t>(six.begin(), six.begin() + 4));
    EXPECT_EQ(t.length, 6u);
    EXPECT_EQ(f.take(6, &t), packet(6, 2));
    EXPECT_EQ(t.more, 0u);
    for (uint8_t f_in : {1, 4})
        f.put({0x10}, f_in);
    f.take(1, &t);
    EXPECT_EQ(t.flags, 0x40u);
    f.take(1, &t);
    EXPECT_EQ(t.flags, 0x100u);
}

// A full ring drops its oldest packets; one packet that outgrows the ring is dropped whole, its
// tail included, and the next packet arrives intact.
TEST(LinkRing, OverflowDropsOldestAndOversizedPackets)
{
    ring_fixture f;
    for (int i = 0; i < 41; i++)   // 41 x (99 + 1) bytes: the first packet no longer fits
        f.put(packet(99, (uint8_t)i));
    vr_taken t;
    EXPECT_EQ(f.take(100, &t), packet(99, 1));
    EXPECT_EQ(f.r.packets, 39u);

    ring_fixture g;
    std::vector<uint8_t> huge = packet(5000);
    for (uint8_t byte : huge)
        g.put({byte});   // byte by byte, as the interrupt routine stores them
    EXPECT_EQ(g.r.packets, 0u);
    EXPECT_TRUE(g.take(100, &t).empty());
    g.put(packet(4, 9));
    EXPECT_EQ(g.take(100, &t), packet(4, 9));
}

// ---- Requests ----
struct packets : ::testing::Test {
    driver_rig rig{{518, 512}};
    caller owner;
    bd_board *b = nullptr;
    std::unique_ptr<card_rig> card;
    bd_scripted_peer *peer = bd_scripted_create();
    low_mem words{4096};   // answers: 0 length, 1 more, 2 flags, 3 wait, 4 caller word; bytes from 64

    void SetUp() override
    {
        ASSERT_EQ(owner.alloc(1), STATUS_SUCCESS);
        b = rig.board(0);
        bd_link_attach(b, bd_scripted_link(peer));
        card = std::make_unique<card_rig>(owner, b);
        bd_set_reg(b, BD_R_LINK_EN, 0xCF);
    }
    void TearDown() override
    {
        owner.close();
        bd_link_attach(b, nullptr);
        bd_scripted_destroy(peer);
    }
    vrant_board *vb() { return vr.board[0]; }
    // A request that may pend: its status, and the request itself while it pends.
    NTSTATUS start(uint32_t code, std::vector<uint32_t> w, IRP **pending)
    {
        PEPROCESS old = nt_process_enter(owner.proc);
        NTSTATUS s = nt_ioctl(owner.f, code, w.data(), 4 * (uint32_t)w.size(), nullptr, 0, nullptr, pending);
        nt_process_enter(old);
        return s;
    }
    NTSTATUS finish(IRP *irp)
    {
        NTSTATUS s = nt_request_wait(irp, 10000, nullptr);
        nt_request_free(irp);
        return s;
    }
    NTSTATUS send(const std::vector<uint8_t> &p, IRP **pending)
    {
        memcpy(words.p + 64, p.data(), p.size());
        return start(VRANT_SND_PKT, {0, words.addr(64), (uint32_t)p.size(), words.addr(16)}, pending);
    }
    NTSTATUS receive(uint32_t cap, uint32_t wait, IRP **pending)
    {
        words.word(0) = cap;
        words.word(3) = wait;
        memset(words.p + 64, 0, 128);
        return start(VRANT_RCV_PKT, {0, words.addr(64), words.addr(0), words.addr(4), words.addr(8), words.addr(12)},
                     pending);
    }
    std::vector<uint8_t> got(size_t n) { return std::vector<uint8_t>(words.p + 64, words.p + 64 + n); }
    std::vector<uint8_t> peer_received()
    {
        std::vector<uint8_t> v(bd_scripted_received(peer, nullptr, 0));
        bd_scripted_received(peer, v.data(), v.size());
        return v;
    }
    void push(std::vector<uint32_t> bytes)
    {
        bd_scripted_push_raw(peer, bytes.data(), bytes.size());
        bd_run_until_idle(b, 1000);
        nt_dpc_flush();
    }
};

TEST_F(packets, SendsByteByByteAndCompletesAtTransmissionDone)
{
    for (uint32_t n : {1u, 5u}) {
        SCOPED_TRACE(n);
        size_t before = peer_received().size();
        IRP *irp = nullptr;
        std::vector<uint8_t> p = packet(n, (uint8_t)n);
        ASSERT_EQ(send(p, &irp), STATUS_PENDING);
        // The first byte is at the transmitter already; a one-byte packet leaves no send going.
        vr_synchronized(vb(), [&] { EXPECT_EQ(vb()->sending, n > 1 ? 1 : 0); });
        bd_step(b);
        EXPECT_EQ(peer_received().size(), before + 1);
        EXPECT_EQ(peer_received().back(), p[0]);
        // A longer packet is not done after its first byte; a one-byte packet may already have
        // been completed by the transmission-done of that byte.
        if (n > 1) {
            EXPECT_EQ(nt_request_wait(irp, 0, nullptr), STATUS_TIMEOUT);
        }
        bd_run_until_idle(b, 1000);
        EXPECT_EQ(finish(irp), STATUS_SUCCESS);
        std::vector<uint8_t> sent = peer_received();
        EXPECT_EQ(std::vector<uint8_t>(sent.begin() + (long)before, sent.end()), p);
    }
}

TEST_F(packets, ReceivesWholePacketsWithFlags)
{
    push({0x03, 0x05 | 0x100, 0x07, 0x09, 0x0B, 0x0C});   // six bytes, one with error bit 8
    IRP *irp = nullptr;
    ASSERT_EQ(receive(4, 0, &irp), STATUS_SUCCESS);
    EXPECT_EQ(words.word(0), 6u) << "a longer packet reports its length and stays";
    EXPECT_EQ(got(5), (std::vector<uint8_t>{0x03, 0x05, 0x07, 0x09, 0}));
    ASSERT_EQ(receive(6, 0, &irp), STATUS_SUCCESS);
    EXPECT_EQ(words.word(0), 6u);
    EXPECT_EQ(words.word(1), 0u);
    EXPECT_EQ(words.word(2), 0x80u);
    EXPECT_EQ(words.word(3), 0u);
    EXPECT_EQ(got(6), (std::vector<uint8_t>{0x03, 0x05, 0x07, 0x09, 0x0B, 0x0C}));
    EXPECT_EQ(receive(6, 0, &irp), STATUS_INVALID_PARAMETER) << "no packet and no wait";
    EXPECT_EQ(words.word(3), 0u);
    // Waiting: the request pends (its wait word says so) until a packet ends.
    ASSERT_EQ(receive(6, 1, &irp), STATUS_PENDING);
    EXPECT_EQ(words.word(3), 1u);
    push({0x21});
    EXPECT_EQ(nt_request_wait(irp, 0, nullptr), STATUS_TIMEOUT) << "half a packet";
    push({0x22});
    EXPECT_EQ(finish(irp), STATUS_SUCCESS);
    ASSERT_EQ(receive(6, 0, &irp), STATUS_SUCCESS);
    EXPECT_EQ(got(2), (std::vector<uint8_t>{0x21, 0x22}));
}

// A receive that times out is abandoned (abort_rcv) while its packet may be arriving: the bytes
// already in the ring keep the error flags they came with, so the packet, completed later, is
// still reported garbled.  Between packets the abort clears what a receive error left (the next
// packet is clean); flush_rcv drops the half packet and its flags.
TEST_F(packets, AbortedReceiveKeepsTheFlagsOfAHalfReceivedPacket)
{
    struct step {
        const char *name;
        std::vector<uint32_t> before, after;   // bytes arriving before and after the abort
        uint32_t abort_code;
        uint32_t length, flags;                // the packet then taken
    } steps[] = {
        {"first byte garbled", {0x05 | 0x100}, {0x07, 0x0C}, VRANT_ABORT_RCV, 3, 0x80},
        {"a receive error between packets", {}, {0x07, 0x0C}, VRANT_ABORT_RCV, 2, 0},
        {"flushed", {0x05 | 0x100}, {0x07, 0x0C}, VRANT_FLUSH_RCV, 2, 0},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        IRP *rx = nullptr;
        ASSERT_EQ(receive(10, 1, &rx), STATUS_PENDING);
        if (s.before.empty()) {
            bd_link_event(b, 0x80);
            bd_run_until_idle(b, 100);
        } else {
            push(s.before);
        }
        EXPECT_EQ(owner.call(s.abort_code, {0}), STATUS_SUCCESS);
        EXPECT_EQ(finish(rx), STATUS_CANCELLED);
        push(s.after);
        ASSERT_EQ(receive(10, 0, &rx), STATUS_SUCCESS);
        EXPECT_EQ(words.word(0), s.length);
        EXPECT_EQ(words.word(2), s.flags);
    }
}

// Bad blocks: capacities and lengths out of range, missing addresses, a malformed packet, a
// board without the channel, a caller that does not hold the board; and unknown codes.
TEST_F(packets, RefusesBadRequests)
{
    memcpy(words.p + 64, packet(101).data(), 101);
    uint32_t buf = words.addr(64), len = words.addr(0), more = words.addr(4), fl = words.addr(8), wt = words.addr(12);
    struct bad {
        uint32_t code;
        std::vector<uint32_t> w;
        uint32_t cap;
    } cases[] = {
        {VRANT_SND_PKT, {0, buf, 0, wt}, 0},
        {VRANT_SND_PKT, {0, buf, 101, wt}, 0},
        {VRANT_SND_PKT, {0, 0, 3, wt}, 0},
        {VRANT_SND_PKT, {0, buf, 3, 0}, 0},
        {VRANT_SND_PKT, {0, buf + 1, 2, wt}, 0},   // its last byte says more follow
        {VRANT_SND_PKT, {1, buf, 3, wt}, 0},       // a board the caller does not hold
        {VRANT_SND_PKT, {9, buf, 3, wt}, 0},
        {VRANT_RCV_PKT, {0, buf, len, more, fl, wt}, 0},
        {VRANT_RCV_PKT, {0, buf, len, more, fl, wt}, 101},
        {VRANT_RCV_PKT, {0, 0, len, more, fl, wt}, 4},
        {VRANT_RCV_PKT, {0, buf, len, more, 0, wt}, 4},
        {VRANT_RCV_PKT, {0, buf, len, more, fl, 0}, 4},
        {VRANT_RCV_PKT, {1, buf, len, more, fl, wt}, 4},
    };
    for (bad &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " word2 " << c.w[2]);
        words.word(0) = c.cap;
        words.word(3) = 0;
        EXPECT_EQ(owner.ioctl(c.code, c.w.data(), 4 * (uint32_t)c.w.size()), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(owner.last_error(), 1u);
    }
    EXPECT_TRUE(peer_received().empty());
    // The link down: a send fails at once.
    bd_link_attach(b, nullptr);
    memcpy(words.p + 64, packet(3).data(), 3);
    EXPECT_EQ(owner.call(VRANT_SND_PKT, {0, buf, 3, wt}), STATUS_INVALID_PARAMETER);
    bd_link_attach(b, bd_scripted_link(peer));
    uint32_t none[8] = {};
    for (uint32_t code : {vrant_code(0x822), 0x80002002u})
        EXPECT_EQ(owner.ioctl(code, none, sizeof none), STATUS_NOT_SUPPORTED);
}

// A link reset ends both pending requests with STATUS_CANCELLED; abort_rcv and closing the
// handle end a pending receive the same way, and the pass counter counts pass events.
TEST_F(packets, PendingRequestsEndEarly)
{
    IRP *rx = nullptr, *tx = nullptr;
    ASSERT_EQ(receive(10, 1, &rx), STATUS_PENDING);
    ASSERT_EQ(send(packet(4), &tx), STATUS_PENDING);
    bd_link_event(b, 0x01);
    EXPECT_EQ(finish(rx), STATUS_CANCELLED);
    EXPECT_EQ(finish(tx), STATUS_CANCELLED);
    bd_run_until_idle(b, 1000);   // the byte already at the transmitter goes; nothing after it
    EXPECT_LE(peer_received().size(), 1u);

    ASSERT_EQ(receive(10, 1, &rx), STATUS_PENDING);
    EXPECT_EQ(owner.call(VRANT_ABORT_RCV, {0}), STATUS_SUCCESS);
    EXPECT_EQ(finish(rx), STATUS_CANCELLED);

    bd_set_reg(b, BD_R_LINK_EN, 0xEF);
    for (int i = 0; i < 3; i++) {
        bd_link_event(b, 0x20);
        bd_run_until_idle(b, 100);
    }
    EXPECT_EQ(owner.call(VRANT_QUERY_PASS_COUNTER, {0, words.addr(40)}), STATUS_SUCCESS);
    EXPECT_EQ(words.word(10), 3u);
    EXPECT_EQ(owner.call(VRANT_CLEAR_PASS_COUNTER, {0}), STATUS_SUCCESS);
    EXPECT_EQ(owner.call(VRANT_QUERY_PASS_COUNTER, {0, words.addr(40)}), STATUS_SUCCESS);
    EXPECT_EQ(words.word(10), 0u);

    ASSERT_EQ(receive(10, 1, &rx), STATUS_PENDING);
    owner.close();
    EXPECT_EQ(finish(rx), STATUS_CANCELLED);
}

}  // namespace
