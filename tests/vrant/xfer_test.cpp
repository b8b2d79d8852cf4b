// Transfer lists and ping-pong transfers: descriptors gated by their queue and delivered in order
// to the link peer, a descriptor appended while the list runs, a hand-worked ping-pong page on
// either queue with its hand-overs, the edges of ping-pong, a stress run of threads queuing work
// and waiting on a free-running card, and close ending everything.
#include "tests/vrant/vr_card.h"
#include "vrant/vr_int.h"

#include <random>
#include <thread>

namespace {

std::vector<uint8_t> peer_data(bd_scripted_peer *p)
{
    std::vector<uint8_t> v(bd_scripted_data(p, nullptr, 0));
    bd_scripted_data(p, v.data(), v.size());
    return v;
}

struct transfers : ::testing::Test {
    driver_rig rig{{518, 512}};
    caller owner;
    bd_board *b = nullptr;
    std::unique_ptr<card_rig> card;
    bd_scripted_peer *peer = bd_scripted_create();
    uint8_t *cm = nullptr;

    void SetUp() override
    {
        b = rig.board(0);
        bd_link_attach(b, bd_scripted_link(peer));
        ASSERT_EQ(owner.alloc(1), STATUS_SUCCESS);
        card = std::make_unique<card_rig>(owner, b);
        card->card_window(owner.view);
        bd_set_reg(b, BD_R_LINK_EN, 0x60);   // pass events
        cm = bd_card_memory(b, nullptr);
        for (uint32_t i = 0; i < 0x1000; i++)
            cm[i] = (uint8_t)(i * 7 + 3);
    }
    void TearDown() override
    {
        owner.close();
        bd_link_attach(b, nullptr);
        bd_scripted_destroy(peer);
    }
    uint32_t window(uint32_t card_offset) const { return owner.view + VRANT_CARD_MEMORY_OFFSET + card_offset; }
    std::vector<uint8_t> card_bytes(std::initializer_list<std::pair<uint32_t, uint32_t>> runs) const
    {
        std::vector<uint8_t> v;
        for (auto &r : runs)
            v.insert(v.end(), cm + r.first, cm + r.first + r.second);
        return v;
    }
    // The copier finished a pass and its line counter reads lines.
    void pass_done(uint32_t lines)
    {
        bd_set_reg(b, BD_R_PP_COUNTER, lines);
        bd_link_event(b, 0x40);
    }
};

// Writes descriptor i of a block: data at a card offset, count, gate (queue, position), next.
void descriptor(mem_block &m, int i, uint32_t data, uint32_t count, uint32_t queue, uint32_t position, uint32_t next)
{
    uint32_t *d = (uint32_t *)(m.p() + 36 * i);
    d[1] = data;
    d[2] = count;
    d[3] = queue;
    d[4] = position;
    d[8] = next;
}

// Each descriptor waits for its queue to pass its position and stop; the data reaches the peer in
// list order; a descriptor appended while the list runs is reached through the chain.
TEST_F(transfers, ListDeliversInOrderAsItsQueueAllows)
{
    mem_block m;
    ASSERT_EQ(alloc_block(owner, 1, 1, &m), STATUS_SUCCESS);
    descriptor(m, 0, window(0x000), 10, 0, 2, m.driver + 36);
    descriptor(m, 1, window(0x100), 20, 0, 4, m.driver + 72);
    descriptor(m, 2, window(0x300), 5, 0, 5, 0);
    owner.shared_word(1) = 3;   // issued
    ASSERT_EQ(owner.call(VRANT_START_XFER, {0, m.driver}), STATUS_SUCCESS);
    EXPECT_EQ(owner.shared_word(2), 0u) << "not ready";
    EXPECT_EQ(bd_word(b, BD_W_XFER_CTL), 0u) << "waits for queue 0";
    card->append(0, 2);
    bd_run_until_idle(b, 10);
    EXPECT_EQ(peer_data(peer), card_bytes({{0, 10}}));
    EXPECT_EQ(owner.shared_word(0), 1u);
    card->append(0, 1);
    bd_run_until_idle(b, 10);
    EXPECT_EQ(owner.shared_word(0), 1u) << "position 4 not reached";
    card->append(0, 2);
    for (int i = 0; i < 2; i++)
        bd_step(b);   // queue 0 reaches 5: descriptor 1 starts, then 2 waits behind it
    descriptor(m, 3, window(0x400), 7, 1, 0, 0);
    descriptor(m, 2, window(0x300), 5, 0, 5, m.user + 108);   // linked by its user address
    owner.shared_word(1) = 4;
    bd_run_until_idle(b, 20);
    EXPECT_EQ(peer_data(peer), card_bytes({{0, 10}, {0x100, 20}, {0x300, 5}, {0x400, 7}}));
    EXPECT_EQ(owner.shared_word(0), 4u);
    EXPECT_EQ(owner.shared_word(2), 1u) << "ready once completed reaches issued";
    EXPECT_EQ(vr.board[0]->xfer_state, 0);
    EXPECT_EQ(owner.call(VRANT_SYNC_XFER, {0, 4}), STATUS_SUCCESS);
    low_mem outside;
    EXPECT_EQ(owner.call(VRANT_START_XFER, {0, outside.addr(0)}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(owner.last_error(), 1u) << "a descriptor outside the caller's blocks";
    EXPECT_EQ(owner.call(VRANT_START_XFER, {0, 0}), STATUS_INVALID_PARAMETER);
    caller stranger;
    EXPECT_EQ(stranger.call(VRANT_START_XFER, {0, m.driver}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stranger.last_error(), 3u);
}

// A page of three passes (passes per group G = 3), worked by hand from the pass rules with
// F = 8, O1 + O2 = 20, line length 4, H = 16, buffers A at card offset 0x100 and B at 0x200,
// increment 2:
//   pass 0: r = 8, 24 bytes from A + 8; lines 8 / 4 = 2
//   pass 1 (counter 5): n = 4, X = 16, r = 4, m = 12, then 16 at offset 4 of B; lines 4
//   pass 2 (counter 3, ends the group): X = 8, offset 4 - 8 = -4 from A, 8 bytes; lines 2
//   counter 2: completed reaches issued (3): the page ends.
// The gating queue's write position rises by 2 for the first two passes.
class pingpong_page : public transfers, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(pingpong_page, GoldenTrace)
{
    uint32_t q = GetParam();
    low_mem g;
    vrant_ping_pong pp{8, 12, 8, 4, 16, window(0x100), window(0x200), 3, 2, 1, q};
    memcpy(g.p, &pp, sizeof pp);
    bd_set_reg(b, BD_R_PP_MODE, 1);
    ASSERT_EQ(owner.call(VRANT_PING_PONG_TRANSFERS, {0, g.addr(0), 0}), STATUS_SUCCESS);
    EXPECT_EQ(owner.shared_word(1), 3u);
    EXPECT_EQ(owner.shared_word(2), 0u);
    EXPECT_EQ(owner.call(VRANT_SYNC_XFER, {0, 3}), STATUS_SUCCESS) << "at once while ping-pong runs";
    const uint32_t lines[] = {2, 4, 2}, counters[] = {5, 3, 2}, writes[] = {2, 4, 4};
    for (int pass = 0; pass < 3; pass++) {
        EXPECT_EQ(bd_reg(b, BD_R_PP_LINES), lines[pass]) << "pass " << pass;
        EXPECT_EQ(bd_word(b, BD_W_Q0 + 5 * q + 1), writes[pass]) << "pass " << pass;
        bd_run_until_idle(b, 20);
        pass_done(counters[pass]);
        EXPECT_EQ(owner.shared_word(0), (uint32_t)pass + 1);
    }
    EXPECT_EQ(peer_data(peer), card_bytes({{0x108, 24}, {0x204, 16}, {0xFC, 8}}));
    EXPECT_EQ(owner.shared_word(2), 1u);
    EXPECT_EQ(bd_reg(b, BD_R_PP_MODE), 0u) << "the page ended";
    EXPECT_EQ(vr.board[0]->pp.active, 0);
    EXPECT_EQ(bd_word(b, BD_W_XFER) & (1u << 26), 0u) << "no done bit left to count later";
}

INSTANTIATE_TEST_SUITE_P(Queues, pingpong_page, ::testing::Values(0u, 1u));

TEST_F(transfers, PingPongEdges)
{
    low_mem g;
    auto start = [&](vrant_ping_pong pp, uint32_t position = 0) {
        memcpy(g.p, &pp, sizeof pp);
        bd_set_reg(b, BD_R_PP_MODE, 1);   // the copier in page mode, as the copier printer sets it
        return owner.call(VRANT_PING_PONG_TRANSFERS, {0, g.addr(0), position});
    };
    // F a multiple of H: the first pass reads 2H from buffer A's start.
    ASSERT_EQ(start({32, 0, 4, 4, 16, window(0x100), window(0x200), 2, 1, 1, 0}), STATUS_SUCCESS);
    EXPECT_EQ(bd_word(b, BD_W_XFER_ADDR), 0x100u);
    EXPECT_EQ(bd_word(b, BD_W_XFER_CTL) & 0xFFFFFF, 32u);
    owner.call(VRANT_FREE_BOARD, {7});   // last error 1
    EXPECT_EQ(start({0, 0, 4, 4, 16, window(0x100), window(0x200), 2, 1, 1, 0}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(owner.last_error(), 1u) << "already running: unchanged";
    g.word(100) = 3;
    EXPECT_EQ(owner.call(VRANT_ADD_PING_PONG_PASSES, {0, g.addr(400)}), STATUS_SUCCESS);
    EXPECT_EQ(owner.shared_word(1), 2u + 3 * 2);
    EXPECT_EQ(owner.call(VRANT_CLEAR_PING_PONG_TRANSFERS, {0}), STATUS_SUCCESS);
    EXPECT_EQ(bd_word(b, BD_W_XFER_CTL) & (1u << 29), 0u) << "the engine stopped";
    EXPECT_EQ(owner.shared_word(1), owner.shared_word(0));
    EXPECT_EQ(owner.shared_word(2), 1u);
    g.word(100) = 3;
    EXPECT_EQ(owner.call(VRANT_ADD_PING_PONG_PASSES, {0, g.addr(400)}), STATUS_SUCCESS);
    EXPECT_EQ(g.word(100), 0u) << "idle: the count comes back 0";
    for (vrant_ping_pong bad : {vrant_ping_pong{0, 0, 4, 0, 16, 0, 0, 2, 1, 1, 0}, vrant_ping_pong{0, 0, 4, 4, 0, 0, 0, 2, 1, 1, 0},
                                vrant_ping_pong{0, 0, 4, 4, 16, 0, 0, 0, 1, 1, 0}}) {
        EXPECT_EQ(start(bad), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(owner.last_error(), 1u) << "a divisor of 0";
    }
    caller printer;
    ASSERT_EQ(printer.alloc(2), STATUS_SUCCESS);
    memcpy(printer.mem.p + 2048, g.p, 44);
    EXPECT_EQ(printer.call(VRANT_PING_PONG_TRANSFERS, {1, printer.mem.addr(2048), 0}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(printer.last_error(), 1u) << "no copier link on a printer board";
    // One pass per group, two groups: the second group starts when its queue has run its entries.
    bd_run_until_idle(b, 20);
    ASSERT_EQ(start({8, 0, 4, 4, 16, window(0x100), window(0x200), 1, 1, 2, 0}, bd_word(b, BD_W_Q0 + 2)), STATUS_SUCCESS);
    bd_run_until_idle(b, 20);
    pass_done(5);
    EXPECT_EQ(vr.board[0]->xfer_state, 1) << "the group is done: wait for the queue";
    size_t before = peer_data(peer).size();
    bd_run_until_idle(b, 20);   // the queue runs the pass's entry and stops: the next group starts
    EXPECT_EQ(peer_data(peer).size(), before + 24);
    pass_done(5);
    EXPECT_EQ(owner.shared_word(2), 1u) << "two groups of one pass";
    // A hand-over the card never confirms ends the page with the counts made equal.
    bd_faults f;
    bd_faults_default(&f);
    f.handover_stuck = 1;
    bd_set_faults(b, &f);
    ASSERT_EQ(start({8, 12, 8, 4, 16, window(0x100), window(0x200), 3, 2, 1, 0}, bd_word(b, BD_W_Q0 + 2)), STATUS_SUCCESS);
    bd_run_until_idle(b, 20);
    pass_done(5);
    EXPECT_EQ(vr.board[0]->pp.active, 0);
    EXPECT_EQ(owner.shared_word(1), owner.shared_word(0));
    EXPECT_EQ(owner.shared_word(2), 1u);
}

// Threads of the owner queue work on both queues and wait for it while a sixth runs transfer
// lists the way the card layer does (issued raised, then the ready flag read); the card runs
// free on its own thread and the clock is real.  No wait may fail and no transfer may be lost.
TEST_F(transfers, StressLosesNoCompletion)
{
    mem_block ring;
    ASSERT_EQ(alloc_block(owner, 4, 1, &ring), STATUS_SUCCESS);
    bd_run_free(b, 1);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            std::mt19937 rng((unsigned)t);
            int q = t & 1;
            for (int i = 0; i < 150; i++) {
                uint32_t target = card->append(q, 1 + rng() % 3);
                if (owner.call(q ? VRANT_SYNC_B : VRANT_SYNC_A, {0, target}) != STATUS_SUCCESS)
                    failures++;
            }
        });
    const int TRANSFERS = 120, CHUNK = 6, SLOTS = 100;
    threads.emplace_back([&] {
        std::atomic_ref<uint32_t> issued(owner.shared_word(1)), ready(owner.shared_word(2)), completed(owner.shared_word(0));
        uint32_t prev = 0;
        for (int i = 0; i < TRANSFERS; i++) {
            int slot = i % SLOTS;
            uint32_t here = ring.driver + 36 * slot;
            descriptor(ring, slot, window(16 * (i % 64)), 16, 0, 0, 0);
            if (i)
                std::atomic_ref<uint32_t>(*(uint32_t *)(uintptr_t)(prev - ring.driver + ring.user + 32)).store(here);
            uint32_t s = issued.load();
            issued.store(s + 1);
            if (ready.load() && completed.load() <= s && owner.call(VRANT_START_XFER, {0, here}) != STATUS_SUCCESS)
                failures++;
            prev = here;
            if ((i + 1) % CHUNK == 0 && owner.call(VRANT_SYNC_XFER, {0, s + 1}) != STATUS_SUCCESS)
                failures++;
        }
    });
    for (auto &t : threads)
        t.join();
    bd_run_free(b, 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(owner.shared_word(0), (uint32_t)TRANSFERS);
    std::vector<uint8_t> want;
    for (int i = 0; i < TRANSFERS; i++)
        want.insert(want.end(), cm + 16 * (i % 64), cm + 16 * (i % 64) + 16);
    EXPECT_EQ(peer_data(peer), want);
}

// Closing the handle ends its waits and its ping-pong page and gives everything back.
TEST_F(transfers, CloseLeavesNothingPending)
{
    low_mem g;
    vrant_ping_pong pp{8, 12, 8, 4, 16, window(0x100), window(0x200), 3, 2, 1, 0};
    memcpy(g.p, &pp, sizeof pp);
    ASSERT_EQ(owner.call(VRANT_PING_PONG_TRANSFERS, {0, g.addr(0), 0}), STATUS_SUCCESS);
    std::atomic<NTSTATUS> waited{-1};
    std::thread t([&] { waited = owner.call(VRANT_SYNC_A, {0, 1000}); });
    while (!count_waiters(vr.board[0]))
        std::this_thread::yield();
    owner.close();
    t.join();
    EXPECT_EQ(waited.load(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(vr.board[0]->pp.active, 0);
    EXPECT_EQ(vr.board[0]->owner.load(), nullptr);
    EXPECT_EQ(nt_locked_pages(), 0u);
    caller next;
    EXPECT_EQ(next.alloc(1), STATUS_SUCCESS);
}

}  // namespace
