// Printer status collection on a board with a parallel port (512), in step mode: the printer asks
// for the reverse direction, the port turns round, its status bytes become records in the status
// ring, the last byte turns the port forward again; records are fetched whole as far as the
// caller's buffer holds them; a printer that falls silent is given up after 5 seconds (virtual
// time); malformed or oversized records are dropped; hands-off and flush; records one after
// another beside a free-running card; a record cut short does not hold up the next.
#include "platform/win32/w32_clock.h"
#include "tests/vrant/vr_card.h"
#include "vrant/vr_int.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

struct status_collection : ::testing::Test {
    driver_rig rig{{512}};
    caller owner;
    bd_board *b = nullptr;
    std::unique_ptr<card_rig> card;
    low_mem words{8192};   // word 0 the size; the buffer from byte 64

    void SetUp() override
    {
        ASSERT_EQ(owner.alloc(1), STATUS_SUCCESS);
        b = rig.board(0);
        card = std::make_unique<card_rig>(owner, b);
        ASSERT_EQ(owner.call(VRANT_FPGA_ECP_READY, {0}), STATUS_SUCCESS);
    }
    void TearDown() override { w32_clock_use_real(); }
    vrant_board *vb() { return vr.board[0]; }
    int state()
    {
        int s = 0;
        vr_synchronized(vb(), [&] { s = vb()->xfer_state; });
        return s;
    }
    uint32_t mode() { return bd_reg(b, 5) & 7; }
    void run() { bd_run_until_idle(b, 100000); }
    // A record of n bytes in all: its header, then payload bytes seed, seed + 1, ...
    static std::vector<uint8_t> record(uint32_t n, uint8_t seed)
    {
        std::vector<uint8_t> r{(uint8_t)(n >> 8), (uint8_t)n};
        for (uint32_t i = 2; i < n; i++)
            r.push_back((uint8_t)(seed + i));
        return r;
    }
    // The printer asks for reverse and says its bytes.
    void printer_says(const std::vector<uint8_t> &bytes)
    {
        bd_printer_send(b, bytes.data(), bytes.size());
        bd_printer_event(b, 0x10, 0);
        run();
    }
    NTSTATUS collect(uint32_t size)
    {
        words.word(0) = size;
        return owner.call(VRANT_PRINTER_COLLECT_STAT, {0, words.addr(64), words.addr(0)});
    }
    std::vector<uint8_t> got() { return std::vector<uint8_t>(words.p + 64, words.p + 64 + words.word(0)); }
};

TEST_F(status_collection, ReverseCollectForward)
{
    EXPECT_EQ(mode(), 1u);
    EXPECT_EQ(collect(64), STATUS_SUCCESS);
    EXPECT_EQ(words.word(0), 0u) << "nothing collected yet";
    std::vector<uint8_t> r = record(5, 0x40);   // header 0x00 0x05: three payload bytes
    printer_says(r);
    EXPECT_EQ(mode(), 1u) << "the record's last byte turned the port forward again";
    EXPECT_EQ(state(), 0);
    ASSERT_EQ(collect(64), STATUS_SUCCESS);
    EXPECT_EQ(got(), r);
    EXPECT_EQ(collect(64), STATUS_SUCCESS);
    EXPECT_EQ(words.word(0), 0u);
}

// The card runs free beside the interrupt routine, which runs on the thread that raised the
// printer's request: the port brings the next byte as soon as the last one is acknowledged, and
// the printer asks again while the last record is still being collected.  Every record arrives
// whole, one after another (no byte read after the next one replaced it, no request lost).
TEST_F(status_collection, RecordsArriveWholeBesideAFreeRunningCard)
{
    ASSERT_EQ(bd_run_free(b, 1), 1);
    struct stepped_again {
        bd_board *b;
        ~stepped_again() { bd_run_free(b, 0); }
    } card_stops{b};
    for (int i = 0; i < 300; i++) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> r = record(40, (uint8_t)i);
        bd_printer_send(b, r.data(), r.size());
        bd_printer_event(b, 0x10, 0);
        std::vector<uint8_t> have;
        for (int t = 0; t < 10000 && have.size() < r.size(); t++) {
            ASSERT_EQ(collect(64), STATUS_SUCCESS);
            std::vector<uint8_t> more = got();
            have.insert(have.end(), more.begin(), more.end());
            if (have.size() < r.size())
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ASSERT_EQ(have, r);
    }
}

// A record of its header alone ends the collection like any other: the port turns forward and a
// second record is collected after it.
TEST_F(status_collection, HeaderOnlyRecordTurnsForward)
{
    std::vector<uint8_t> h = record(2, 0), r = record(4, 0x50);
    printer_says(h);
    EXPECT_EQ(mode(), 1u);
    EXPECT_EQ(state(), 0);
    printer_says(r);
    EXPECT_EQ(mode(), 1u);
    ASSERT_EQ(collect(64), STATUS_SUCCESS);
    std::vector<uint8_t> both = h;
    both.insert(both.end(), r.begin(), r.end());
    EXPECT_EQ(got(), both);
}

// Records are fetched whole: 10 + 20 bytes with room for 25 gives the first, with 30 both; room
// for less than the first record fails and reports its length.
TEST_F(status_collection, WholeRecordsThatFit)
{
    std::vector<uint8_t> a = record(10, 1), c = record(20, 2);
    printer_says(a);
    printer_says(c);
    EXPECT_EQ(collect(9), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(words.word(0), 10u);
    ASSERT_EQ(collect(25), STATUS_SUCCESS);
    EXPECT_EQ(got(), a);
    ASSERT_EQ(collect(25), STATUS_SUCCESS);
    EXPECT_EQ(got(), c);
    printer_says(a);
    printer_says(c);
    ASSERT_EQ(collect(30), STATUS_SUCCESS);
    std::vector<uint8_t> both = a;
    both.insert(both.end(), c.begin(), c.end());
    EXPECT_EQ(got(), both);
}

// Records wrap round the ring's end, a header's two bytes included; a full ring drops the record
// being received and keeps the older ones; flush empties it.
TEST_F(status_collection, WrapFullAndFlush)
{
    std::vector<uint8_t> big = record(1023, 3);
    for (int i = 0; i < 4; i++) {   // 4092 bytes: the next header straddles the ring's end
        printer_says(big);
        ASSERT_EQ(collect(2000), STATUS_SUCCESS);
        ASSERT_EQ(got(), big);
    }
    std::vector<uint8_t> r = record(12, 9);
    printer_says(r);
    ASSERT_EQ(collect(64), STATUS_SUCCESS);
    EXPECT_EQ(got(), r);
    for (int i = 0; i < 3; i++)
        printer_says(big);
    printer_says(record(1100, 4));   // does not fit beside the three: dropped
    printer_says(r);
    std::vector<uint8_t> want;
    for (int i = 0; i < 3; i++)
        want.insert(want.end(), big.begin(), big.end());
    ASSERT_EQ(collect(3069), STATUS_SUCCESS);
    EXPECT_EQ(got(), want);
    ASSERT_EQ(collect(4096), STATUS_SUCCESS);
    EXPECT_EQ(got(), r) << "a later record arrives whole";
    printer_says(r);
    EXPECT_EQ(owner.call(VRANT_FLUSH_STATUS, {0}), STATUS_SUCCESS);
    EXPECT_EQ(collect(64), STATUS_SUCCESS);
    EXPECT_EQ(words.word(0), 0u);
}

// A length header below 2 or longer than the ring is a link error: the record is dropped.
TEST_F(status_collection, MalformedHeadersAreDropped)
{
    for (std::vector<uint8_t> bad : {std::vector<uint8_t>{0x00, 0x01}, std::vector<uint8_t>{0x00, 0x00},
                                     std::vector<uint8_t>{0x20, 0x00}}) {
        printer_says(bad);
        EXPECT_EQ(collect(64), STATUS_SUCCESS);
        EXPECT_EQ(words.word(0), 0u);
        EXPECT_EQ(owner.call(VRANT_ABORT, {0}), STATUS_SUCCESS);
        ASSERT_EQ(owner.call(VRANT_FPGA_ECP_READY, {0}), STATUS_SUCCESS);
        bd_printer_event(b, 0, 0);
        vr_synchronized(vb(), [&] { vb()->xfer_state = 0; });
    }
}

// A printer that says nothing after the change to reverse: 5 s later the port is turned forward
// and the transfer state leaves 2.
TEST_F(status_collection, SilentPrinterIsGivenUp)
{
    w32_clock_use_virtual(0);
    bd_printer_event(b, 0x10, 0);
    run();
    EXPECT_EQ(mode(), 2u);
    EXPECT_EQ(state(), 2);
    w32_clock_advance(4999);
    nt_dpc_flush();
    run();
    EXPECT_EQ(mode(), 2u);
    w32_clock_advance(1);
    for (int i = 0; i < 10000 && mode() != 1u; i++) {   // the timer thread queues the DPC
        nt_dpc_flush();
        run();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(mode(), 1u);
    EXPECT_EQ(state(), 0);
}

// A printer that asks for reverse while a transfer runs waits for the transfer's end; the next
// descriptor waits for the end of the collection and then goes out.
TEST_F(status_collection, TransfersWaitForTheCollection)
{
    card->card_window(owner.view);
    bd_scripted_peer *peer = bd_scripted_create();
    bd_link_attach(b, bd_scripted_link(peer));
    mem_block m;
    ASSERT_EQ(alloc_block(owner, 1, 1, &m), STATUS_SUCCESS);
    uint32_t *d = (uint32_t *)m.p();
    const uint32_t data = owner.view + VRANT_CARD_MEMORY_OFFSET;
    d[1] = data, d[2] = 10, d[8] = m.driver + 36;          // gate: queue 0 position 0, open
    d[9 + 1] = data + 16, d[9 + 2] = 6, d[9 + 8] = 0;
    owner.shared_word(1) = 2;
    ASSERT_EQ(owner.call(VRANT_START_XFER, {0, m.driver}), STATUS_SUCCESS);
    EXPECT_EQ(state(), 3);
    std::vector<uint8_t> r = record(6, 0x30);
    bd_printer_send(b, r.data(), r.size());
    bd_printer_event(b, 0x10, 0);
    EXPECT_EQ(state(), 2) << "the request is noted while the transfer runs";
    EXPECT_EQ(mode(), 1u);
    bd_step(b);   // the first transfer ends: the port turns round, the second waits
    EXPECT_EQ(owner.shared_word(0), 1u);
    EXPECT_EQ(bd_scripted_data(peer, nullptr, 0), 10u);
    run();
    EXPECT_EQ(bd_scripted_data(peer, nullptr, 0), 16u) << "the second transfer after the collection";
    EXPECT_EQ(owner.shared_word(0), 2u);
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(mode(), 1u);
    ASSERT_EQ(collect(64), STATUS_SUCCESS);
    EXPECT_EQ(got(), r);
    bd_link_attach(b, nullptr);
    bd_scripted_destroy(peer);
}

// A record cut short part way, by a flush, by the library's bring-up of the link (events
// acknowledged and switched off but for the printer's request, collected status discarded), by a
// board reset and abort, by a hands-off, or by the owner letting the board go (the next owner
// finds the printer part way through it): nothing of it is kept, the rest of it that the printer
// still says is not mistaken for a header, and the record queued behind it arrives whole at once,
// the printer asking nothing more (the clock stands still, so the 5-second timer never helps).
TEST_F(status_collection, RecordCutShortThenTheNextArrivesWholeAtOnce)
{
    w32_clock_use_virtual(0);
    auto bring_up = [&] {
        bd_set_reg(b, 2, 32);
        bd_set_reg(b, 10, 0xffffffffu);
        bd_set_reg(b, 11, 0xffffffffu);
        EXPECT_EQ(owner.call(VRANT_FLUSH_STATUS, {0}), STATUS_SUCCESS);
        bd_set_reg(b, 12, 16);
    };
    struct cut {
        const char *name;
        std::function<void()> run;
    } cuts[] = {
        {"flush", [&] { EXPECT_EQ(owner.call(VRANT_FLUSH_STATUS, {0}), STATUS_SUCCESS); }},
        {"bring-up", bring_up},
        {"reset",
         [&] {
             bd_set_word(b, BD_W_RESET, 0x2fff);   // as the library resets the board: abort, set-up
             bd_set_word(b, BD_W_RESET, 0);
             EXPECT_EQ(owner.call(VRANT_ABORT, {0}), STATUS_SUCCESS);
             card->enable();
             bring_up();
         }},
        {"hands-off",
         [&] {
             EXPECT_EQ(owner.call(VRANT_FPGA_HANDS_OFF, {0}), STATUS_SUCCESS);
             EXPECT_EQ(owner.call(VRANT_FPGA_ECP_READY, {0}), STATUS_SUCCESS);
         }},
        {"new owner",
         [&] {
             card.reset();
             EXPECT_EQ(owner.free_board(), STATUS_SUCCESS);
             ASSERT_EQ(owner.alloc(1), STATUS_SUCCESS);
             card = std::make_unique<card_rig>(owner, b);
             bring_up();
         }},
    };
    for (const cut &c : cuts) {
        for (uint32_t left : {39u, 20u, 1u}) {   // the header's second byte to come, payload, the last byte
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(left));
            std::vector<uint8_t> a = record(40, 0x41), r = record(12, 0x20);
            for (const std::vector<uint8_t> *x : {&a, &r}) {   // the next record queued behind
                bd_printer_send(b, x->data(), x->size());
                bd_printer_event(b, 0x10, 0);
            }
            auto to_come = [&] {
                uint32_t n = 0;
                vr_synchronized(vb(), [&] {
                    const vr_status_ring &s = vb()->status;
                    n = s.index == 0 ? 40 : s.index == 1 ? 39 : s.remaining;
                });
                return n;
            };
            for (int i = 0; i < 100 && to_come() > left; i++)
                bd_step(b);
            ASSERT_EQ(to_come(), left);
            c.run();
            run();
            EXPECT_EQ(mode(), 1u);
            EXPECT_EQ(state(), 0);
            ASSERT_EQ(collect(64), STATUS_SUCCESS);
            EXPECT_EQ(got(), r);
        }
    }
}

// A bring-up of the link just as the last byte of a record turned the port forward acknowledges
// and switches off the event of that change: the collection, and with it every transfer, would
// wait for an event that never comes.  The status timer ends it, and the next record arrives.
TEST_F(status_collection, TurnForwardUnseenEndsAtTheTimer)
{
    w32_clock_use_virtual(0);
    std::vector<uint8_t> a = record(6, 0x10), r = record(8, 0x30);
    bd_printer_send(b, a.data(), a.size());
    bd_printer_event(b, 0x10, 0);
    for (int i = 0; i < 100 && !(bd_reg(b, 2) == 0x2b && mode() == 2u); i++)
        bd_step(b);
    ASSERT_EQ(bd_reg(b, 2) & 0x3fu, 0x2bu) << "the last byte started the turn forward";
    bd_set_reg(b, 2, 32);
    bd_set_reg(b, 10, 0xffffffffu);
    EXPECT_EQ(owner.call(VRANT_FLUSH_STATUS, {0}), STATUS_SUCCESS);
    bd_set_reg(b, 12, 16);
    run();
    EXPECT_EQ(mode(), 1u);
    EXPECT_EQ(state(), 2) << "the collection waits for the event it missed";
    w32_clock_advance(5000);
    for (int i = 0; i < 10000 && state() != 0; i++) {   // the timer thread queues the DPC
        nt_dpc_flush();
        run();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(state(), 0);
    printer_says(r);
    EXPECT_EQ(mode(), 1u);
    ASSERT_EQ(collect(64), STATUS_SUCCESS);
    EXPECT_EQ(got(), r);
}

// Hands-off leaves the link alone: no events are enabled, a request for reverse goes unheard.
TEST_F(status_collection, HandsOffSilencesTheLink)
{
    ASSERT_EQ(owner.call(VRANT_FPGA_HANDS_OFF, {0}), STATUS_SUCCESS);
    EXPECT_EQ(bd_reg(b, 12), 0u);
    EXPECT_EQ(bd_reg(b, 13), 0u);
    printer_says(record(5, 1));
    EXPECT_EQ(mode(), 1u);
    EXPECT_EQ(collect(64), STATUS_SUCCESS);
    EXPECT_EQ(words.word(0), 0u);
}

}  // namespace
