// The second-generation copier protocol against the simulated copier: packet coding, the probe
// with each way a copier can fail it, the ID handshake and the permutation it selects, the
// connection's polling and its end, a print job of two pages, paper requests, abort, scanning,
// and the link manager around it all.  Time is virtual: the link's waits of seconds cost nothing.
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu2_idscheme.h"
#include "pfvra/ipu2/ipu2_job.h"
#include "pfvra/ipu2/ipu_gen1.h"
#include "pfvra/ipu2/ipu_link.h"
#include "pfvra/ipu2/ipu_status.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card.h"
#include "platform/win32/win32.h"
#include "tests/support/copier_link.h"
#include "tests/support/fake_copier.h"
#include "tests/support/pf_test.h"

namespace {

// Polls a condition that another thread makes true; false after 120 real seconds (a bound for a
// hang only: a loaded machine may take many times what a quiet one does).
bool until(const std::function<bool()> &done)
{
    // The deadline runs on the real steady clock, since the virtual clock moves only when some
    // thread advances it and could stand still in a hang. The condition is tested before the
    // deadline, so one that already holds returns true at once.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Entry point of the card thread. run_session keeps the thread until the connection ends, by
// itself or because card_thread_stop was called, and the thread's own result is not used.
unsigned session_main(void *)
{
    ipu2_ops.run_session();
    return 0;
}

// Returns the newest packet with this code as decoded values, the code itself first. The vector is
// empty when the copier got no such packet, which the stapling test relies on for its case without
// a staple packet.
std::vector<int> values_of(bd_copier *c, int code)
{
    int v[32];
    int n = bd_copier_last(c, code, v, 32);
    return std::vector<int>(v, v + n);
}

// Tests call open() themselves, because several of them run many rounds on fresh links. Such a
// round must end with ipu2_stop, copier_link_close and l set to null, or TearDown would close the
// same link a second time. sim belongs to the link and is not valid after the close.
class link_test : public pf_lib_test {
protected:
    copier_link *l = nullptr;
    bd_copier *sim = nullptr;

    // The link has to exist before ipu2_start. Parameters are cleared here, so job settings are to
    // be made after open(), not before it.
    void open(int model = 5)
    {
        l = copier_link_open(model);
        sim = l->sim;
        ASSERT_EQ(ipu2_start(), 1);
        pri_clear_params();
    }
    // The probe runs on the calling thread and must succeed before the session starts on the card
    // thread. From then on the status is polled in the background, and tests wait with until() for
    // what they expect to see.
    void connect()
    {
        ASSERT_EQ(ipu2_probe(), &ipu2_ops);
        ASSERT_EQ(card_thread_start(session_main, nullptr), 1);
    }
    // The card thread is stopped first because its session still talks to the simulated copier;
    // closing the link earlier would pull the copier away from under it. l is null when the test
    // has already closed its last round.
    void TearDown() override
    {
        rip_set_abort(0);
        card_thread_stop();
        ipu2_stop();
        if (l)
            copier_link_close(l);
        pri_params_free();
        pf_lib_test::TearDown();
    }
    std::string text()
    {
        char b[600];
        ipu2_ops.status_text(0, 0, b, sizeof b);
        return b;
    }
    static void param(const char *name, double v) { ASSERT_EQ(pri_set_param(name, nullptr, v), 1); }
    // The image area is 10 smaller than the sheet each way: 210 - 10 = 200 and 297 - 10 = 287.
    static void a4_job()
    {
        param("paper_width", 210);
        param("paper_height", 297);
        param("image_area_min_x", 0);
        param("image_area_min_y", 0);
        param("image_area_max_x", 200);
        param("image_area_max_y", 287);
    }
    // Drops the chosen values and checks only success. A failed ASSERT leaves just this function,
    // so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    static void choose()
    {
        i32 w, h, x, y;
        f64 m[6];
        f32 size[2];
        ASSERT_EQ(ipu2_ops.choose_paper(10, 10, &w, &h, &x, &y, m, size), 1) << err_code();
    }
    // An A4 job whose paper is chosen, and then tray 1 (which holds it) runs empty.
    void job_with_tray_1_empty()
    {
        // The paper is chosen while the tray is still full, and only then is the tray emptied. The
        // wait at the end makes sure the connection has stored the empty status; without it a
        // following print_page could still go by the old one and start printing.
        open();
        a4_job();
        connect();
        ASSERT_EQ(ipu2_ops.begin_job(), 1);
        ASSERT_NO_FATAL_FAILURE(choose());
        bd_copier_source_empty(sim, 0, 1);
        ASSERT_TRUE(until([&] { return text().find("cassette-1:A4R:empty") != std::string::npos; }));
    }
    // The card's image data for one page of `planes` planes.
    std::vector<u8> page(int planes, int seed)
    {
        // Each plane is 16 bytes. The factor 7 is odd, so no value repeats within 256 bytes, and
        // the seed shifts the whole pattern: page(4, 1) is 64 bytes beginning 31, 38, 45. Lost,
        // swapped or repeated bytes therefore show up in a comparison.
        std::vector<u8> v((size_t)planes * 16);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = (u8)(i * 7 + (size_t)seed * 31);
        return v;
    }
};

TEST_F(link_test, packets_code_values_with_the_framing_bit)
{
    // A value is shifted left by one and the low bit is set on every byte but the last: 8 becomes
    // 0x11, 45 becomes 0x5B, and the closing 120 becomes 0xF0 with its low bit clear.
    u8 values[7] = {8, 45, 0, 64, 0, 0, 120}, raw[7];
    ASSERT_EQ(ipu2_encode(values, 7, raw), 7u);
    const u8 golden[7] = {0x11, 0x5B, 0x01, 0x81, 0x01, 0x01, 0xF0};
    EXPECT_EQ(0, memcmp(raw, golden, 7));
    // A 14-bit number travels as two 7-bit values, low half first. 297 splits into 41 and 2, which
    // go out as 0x53 and 0x04 and read back as 41 | 2 << 7 = 297. The list covers both sides of
    // the 7-bit border and the largest value, 16383.
    for (u32 v : {0u, 1u, 127u, 128u, 297u, 1000u, 16383u}) {
        u8 two[2], r[2];
        ipu2_put14(two, 0, v);
        ipu2_encode(two, 2, r);
        EXPECT_EQ(ipu2_at(r, 2, 0) | ipu2_at(r, 2, 1) << 7, v);
        EXPECT_EQ(r[0] & 1, 1);
        EXPECT_EQ(r[1] & 1, 0);
    }
    EXPECT_EQ(ipu2_at(raw, 7, 7), 0u);   // past the reply reads 0
}

TEST_F(link_test, probe_identifies_the_copier_and_agrees_on_the_permutation)
{
    open();
    ASSERT_EQ(ipu2_probe(), &ipu2_ops);
    EXPECT_TRUE(bd_copier_handshake_passed(sim));
    EXPECT_EQ(values_of(sim, 8), (std::vector<int>{8, 45, 0, 64, 0, 0, 120}));
    EXPECT_EQ(text(), "printer-mode: idle\n"
                      "paper-sources: stack-bypass:0x0:full cassette-1:A4R:full cassette-2:A3:full\n"
                      "printer-properties: duplexing:yes stack-bypass:yes paper-deck:no trays:2 "
                      "max-stapled-sheets:50 sort-bins:10\n");
    EXPECT_EQ(ipu2_ops.capability(0), 1);
    EXPECT_EQ(ipu2_ops.capability(7), 1);
    EXPECT_EQ(ipu2_ops.capability(9), 1);   // a live feeder query
    EXPECT_EQ(ipu2_ops.capability(10), 0);

    // The table sits in registers 256 to 511. One that left each byte as it is would count 0 moved
    // entries, so more than 200 shows that a real permutation was loaded.
    ASSERT_EQ(ipu2_idcheck_set_lut(), 1);
    int moved = 0;
    for (u32 i = 0; i < 256; i++)
        moved += bd_copier_reg_read(sim, 256 + i) != i;
    EXPECT_GT(moved, 200);
    // The plane size is far above the 64 bytes sent, so the transfer stays inside one plane. The
    // copier has to hand back the bytes as they were before the permutation, which works only if
    // both sides agree on the table.
    bd_copier_set_plane_bytes(sim, 1000000);
    std::vector<u8> data = page(4, 1), back(data.size());
    copier_link_video(l, data.data(), data.size());
    ASSERT_EQ(bd_copier_printed(sim, back.data(), back.size()), data.size());
    EXPECT_EQ(back, data);
}

TEST_F(link_test, probe_outcomes)
{
    // The challenge count tells how far the probe got: 0 means it ended before the handshake or
    // skipped it, 1 that the challenge was sent, even if it was then lost. A fault is set for one
    // packet, so each failing case shows that a single bad reply is enough.
    struct probe_case {
        const char *name;
        std::function<void(bd_copier *)> setup;
        bool found;
        int challenges;   // handshake challenges sent
    };
    const probe_case cases[] = {
        {"copier at the second address", [](bd_copier *c) { bd_copier_address(c, 44); }, true, 1},
        {"copier at neither address", [](bd_copier *c) { bd_copier_address(c, 46); }, false, 0},
        {"identity of 17 bytes skips the handshake", [](bd_copier *c) { bd_copier_identity_len(c, 17); }, true, 0},
        {"identity of 16 bytes", [](bd_copier *c) { bd_copier_identity_len(c, 16); }, false, 0},
        {"reply value rejected", [](bd_copier *c) { bd_copier_fault(c, IPU2_ID_REPLY, BD_CF_NEGATIVE, 1); }, false, 1},
        {"identity reply lost", [](bd_copier *c) { bd_copier_fault(c, 1, BD_CF_LOSE, 1); }, false, 0},
        {"challenge lost", [](bd_copier *c) { bd_copier_fault(c, IPU2_ID_CHALLENGE, BD_CF_LOSE, 1); }, false, 1},
        {"paper status garbled", [](bd_copier *c) { bd_copier_fault(c, 9, BD_CF_GARBLE, 1); }, false, 1},
        {"status block negative", [](bd_copier *c) { bd_copier_fault(c, 8, BD_CF_NEGATIVE, 1); }, false, 1},
        {"status block too long", [](bd_copier *c) { bd_copier_fault(c, 8, BD_CF_LONG, 1); }, false, 1},
        {"status block doubled keeps the newest", [](bd_copier *c) { bd_copier_fault(c, 8, BD_CF_TWICE, 1); }, true, 1},
    };
    for (const probe_case &pc : cases) {
        SCOPED_TRACE(pc.name);
        // Each case gets a new copier, so that a fault, an address or an identity length set for
        // one case cannot reach the next.
        open();
        pc.setup(sim);
        const copier_protocol_ops *t = ipu2_probe();
        EXPECT_EQ(t != nullptr, pc.found);
        EXPECT_EQ(bd_copier_count(sim, IPU2_ID_CHALLENGE), pc.challenges);
        if (!pc.found) {
            EXPECT_EQ(text(), "printer-mode: none\n");
        }
        // The case is picked by its name, so renaming it in the table would silently switch this
        // check off. Value 1 of a packet is the address: the first packet goes to 45 and, with no
        // answer there, the second goes to 44.
        if (!strcmp(pc.name, "copier at the second address")) {
            int v[8];
            ASSERT_EQ(bd_copier_nth(sim, 0, v, 8), 7);
            EXPECT_EQ(v[1], 45);
            ASSERT_EQ(bd_copier_nth(sim, 1, v, 8), 7);
            EXPECT_EQ(v[1], 44);
        }
        ipu2_stop();
        copier_link_close(l);
        l = nullptr;
        // A probe that fails may leave an error behind, which must not be carried into the next
        // case.
        err_clear();
    }
}

TEST_F(link_test, the_id_key_is_a_machine_setting)
{
    pf_temp_machine machine;
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Plenfold\\Copier", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    DWORD key = 0x0abcde;
    ASSERT_EQ(RegSetValueExA(k, "IdKey", 0, REG_DWORD, (const BYTE *)&key, sizeof key), ERROR_SUCCESS);
    RegCloseKey(k);
    // The setting stays in place for both rounds and only the copier's key changes. In the first
    // round the copier keeps its own key and the probe must fail; in the second it is given the
    // same key, and the image data must come through unchanged.
    for (bool same : {false, true}) {
        SCOPED_TRACE(same);
        open();
        if (same)
            bd_copier_id_key(sim, key);
        EXPECT_EQ(ipu2_probe() != nullptr, same);
        if (same) {
            ASSERT_EQ(ipu2_idcheck_set_lut(), 1);
            bd_copier_set_plane_bytes(sim, 1000000);
            std::vector<u8> data = page(2, 3), back(data.size());
            copier_link_video(l, data.data(), data.size());
            ASSERT_EQ(bd_copier_printed(sim, back.data(), back.size()), data.size());
            EXPECT_EQ(back, data);
        }
        ipu2_stop();
        copier_link_close(l);
        l = nullptr;
    }
}

TEST_F(link_test, a_link_that_was_down_gets_time_to_settle)
{
    open();
    // This failed probe is also the preparation for the next one: having found the link down is
    // what makes the following probe wait for it to settle.
    bd_copier_link_up(sim, 0);
    uint64_t t0 = w32_clock_now();
    EXPECT_EQ(ipu2_probe(), nullptr);
    EXPECT_EQ(bd_copier_count(sim, -1), 0);   // nothing sent on a link that is down
    EXPECT_LT(w32_clock_now() - t0, 1000u);
    bd_copier_link_up(sim, 1);
    t0 = w32_clock_now();
    EXPECT_EQ(ipu2_probe(), &ipu2_ops);
    EXPECT_GE(w32_clock_now() - t0, 3300u);   // 200 ms, then 100 ms and 3 s of settling
    // The link was up at the previous probe, so this one must not wait again. Times are taken from
    // the virtual clock, in milliseconds.
    t0 = w32_clock_now();
    EXPECT_EQ(ipu2_probe(), &ipu2_ops);
    EXPECT_LT(w32_clock_now() - t0, 1000u);
}

TEST_F(link_test, connection_polls_status_and_ends_on_the_sixth_failure)
{
    open();
    connect();
    // rfind with position 0 compares only the start of the text, so the paper and property lines
    // that follow do not matter.
    bd_copier_jam(sim, 1);
    ASSERT_TRUE(until([&] { return text().rfind("printer-mode: operator\nwait-detail: busy\noperator-detail: paper-jam\n", 0) == 0; }))
        << text();
    bd_copier_jam(sim, 0);
    ASSERT_TRUE(until([&] { return text().rfind("printer-mode: idle\n", 0) == 0; }));

    // Five lost status requests in a row keep the connection.
    int polls = bd_copier_count(sim, 9);
    // Lost requests are counted too, so eight more polls take in the five that fail and leave some
    // that are answered. Checking sooner could pass while failures were still to come.
    bd_copier_fault(sim, 9, BD_CF_LOSE, 5);
    ASSERT_TRUE(until([&] { return bd_copier_count(sim, 9) >= polls + 8; }));
    EXPECT_EQ(text().rfind("printer-mode: idle\n", 0), 0u);
    EXPECT_EQ(ipu2_ops.copier_in_order(), 1);
    // The sixth ends it.
    bd_copier_fault(sim, 9, BD_CF_LOSE, 6);
    ASSERT_TRUE(until([&] { return text() == "printer-mode: none\n"; }));
    EXPECT_EQ(ipu2_ops.ready_for_page(), 0);
}

// What the protocol had stored after each poll: whether it showed a paper jam.
struct poll_record {
    // The session thread appends while the test thread reads the size, so both take the lock.
    // vector<bool> packs its entries into shared words and can grow, which makes unguarded access
    // a data race even on different entries.
    std::mutex lock;
    std::vector<bool> jammed;
};

// Called through the link between polls, with l->user pointing at the record. The status text is
// fetched before the lock is taken, so the lock is held only for the append.
void record_poll(copier_link *l)
{
    char b[600];
    ipu2_ops.status_text(0, 0, b, sizeof b);
    auto *r = (poll_record *)l->user;
    std::lock_guard<std::mutex> g(r->lock);
    r->jammed.push_back(strstr(b, "paper-jam") != nullptr);
}

TEST_F(link_test, a_status_is_stored_only_when_its_response_byte_repeats)
{
    for (int flickers : {1, 2}) {
        SCOPED_TRACE(flickers);
        open();
        connect();
        poll_record rec;
        // user is set before the hook, because a poll may call record_poll as soon as the hook is
        // there. The record lives in this round only, so the card thread has to be stopped before
        // the round ends.
        l->user = &rec;
        l->between_polls = record_poll;
        // Two recorded polls come first, so that a normal status has been seen before the flicker
        // is set.
        ASSERT_TRUE(until([&] {
            std::lock_guard<std::mutex> g(rec.lock);
            return rec.jammed.size() >= 2;
        }));
        size_t before;
        {
            // With the lock held no poll can be recorded between reading the count and setting the
            // fault, so the eight further records waited for below reach past the flicker.
            std::lock_guard<std::mutex> g(rec.lock);
            before = rec.jammed.size();
            bd_copier_fault(sim, 8, BD_CF_FLICKER, flickers);
        }
        ASSERT_TRUE(until([&] {
            std::lock_guard<std::mutex> g(rec.lock);
            return rec.jammed.size() >= before + 8;
        }));
        card_thread_stop();
        // Traced for two flickers: the first differs from the last byte and is not stored; the
        // second repeats it and is stored, record 1 with a jam; the first normal byte differs, so
        // the jam stays, record 2; the second normal byte repeats and clears it. The thread has
        // stopped, so the records are read without the lock.
        int shown = 0;
        for (bool j : rec.jammed)
            shown += j;
        // Once: never stored.  Twice in a row: stored at the second, until the normal byte repeats.
        EXPECT_EQ(shown, flickers == 1 ? 0 : 2);
        ipu2_stop();
        copier_link_close(l);
        l = nullptr;
    }
}

TEST_F(link_test, a_job_of_two_pages_reaches_the_copier)
{
    open();
    a4_job();
    param("color_balance_m", -5);
    connect();
    // This matches the 16 bytes per plane that page() makes, so the four planes sent after each
    // print start are exactly one page for the copier.
    bd_copier_set_plane_bytes(sim, 16);
    ASSERT_EQ(ipu2_ops.begin_job(), 1) << err_code();
    i32 w, h, x, y;
    f64 m[6];
    f32 size[2];
    ASSERT_EQ(ipu2_ops.choose_paper(10, 10, &w, &h, &x, &y, m, size), 1) << err_code();
    EXPECT_EQ(size[0], 210.0f);
    EXPECT_EQ(size[1], 297.0f);
    ASSERT_EQ(ipu2_ops.begin_page(), 1) << err_code();
    // Packet 73 carries the copier mode: 13 while pages are being made, and 0 again once end_job
    // has finished.
    EXPECT_EQ(values_of(sim, 73), (std::vector<int>{73, 13, 0, 0}));
    std::vector<u8> sent;
    for (int p = 0; p < 2; p++) {
        int pairing = 0, started = 0;
        ASSERT_EQ(ipu2_ops.print_page(nullptr, 15, &pairing, 1, 0, 0, 0, &started, 0, 0, 0), 1) << err_code();
        EXPECT_EQ(started, 1);
        // The paper size goes out as 7-bit halves, low half first: 297 gives 41 and 2, 210 gives
        // 82 and 1. Value 3 holds the source in its low four bits. The two pages differ only in
        // value 11, which is 0 for the first and 64 for the second.
        EXPECT_EQ(values_of(sim, 80), (std::vector<int>{80, 1, 0, 1 | 1 << 4, 297 & 127, 297 >> 7, 210 & 127, 210 >> 7,
                                                        0, 0, 0, p ? 64 : 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}));
        std::vector<u8> data = page(4, p);
        copier_link_video(l, data.data(), data.size());
        sent.insert(sent.end(), data.begin(), data.end());
    }
    std::vector<int> balance = values_of(sim, 91);
    ASSERT_EQ(balance.size(), 20u);
    // 0x45 is 0x40 plus 5, a sign bit with the magnitude beside it. Seven-bit two's complement
    // would have given 0x7B.
    EXPECT_EQ(balance[14], 0x45);   // magenta -5
    ASSERT_TRUE(until([&] { return ipu2_ops.state_value() == 1; }));   // the copier's counter report
    EXPECT_EQ(ipu2_ops.end_job(), 1) << err_code();
    EXPECT_EQ(values_of(sim, 73), (std::vector<int>{73, 0, 0, 0}));
    EXPECT_EQ(bd_copier_sheets(sim), 2);
    std::vector<u8> printed(sent.size());
    // Both pages are compared as one stream. Their seeds differ, so pages in the wrong order would
    // fail as surely as damaged ones.
    ASSERT_EQ(bd_copier_printed(sim, printed.data(), printed.size()), sent.size());
    EXPECT_EQ(printed, sent);
}

// A job that names a tray prints from it, the copier's last tray among them: with A4 in both trays,
// the print set-up's source is the tray asked for (a tray past the last is not taken).
TEST_F(link_test, a_job_prints_from_the_tray_it_names)
{
    // The third case asks for a tray the copier does not have and falls back to tray 1.
    struct tray_case {
        int asked, source;
    } const cases[] = {{1, 1}, {2, 2}, {3, 1}};
    for (const tray_case &tc : cases) {
        SCOPED_TRACE(tc.asked);
        open();
        a4_job();
        param("input_tray", tc.asked);
        // Tray 2 holds what tray 1 holds, so only the job's own choice can pick it.
        for (int k = 0; k < 2; k++) {
            // bd_copier_set turns the bits of a mask on or off and does not assign a byte, so the
            // old value is cleared before the new bits are set. Otherwise the two would be merged.
            // This happens before connect(), so the first status already shows equal trays.
            bd_copier_set(sim, BD_CP_PAPER, 8 + k, 0xff, 0);
            bd_copier_set(sim, BD_CP_PAPER, 8 + k, bd_copier_get(sim, BD_CP_PAPER, 6 + k), 1);
        }
        connect();
        ASSERT_EQ(ipu2_ops.begin_job(), 1) << err_code();
        ASSERT_NO_FATAL_FAILURE(choose());
        int pairing = 0, started = 0;
        ASSERT_EQ(ipu2_ops.print_page(nullptr, 15, &pairing, 1, 0, 0, 0, &started, 0, 0, 0), 1) << err_code();
        std::vector<int> setup = values_of(sim, 80);
        ASSERT_EQ(setup.size(), 22u);
        // Only the low four bits name the source; the bits above them carry something else, as the
        // 1 << 4 in the two-page job shows.
        EXPECT_EQ(setup[3] & 15, tc.source);
        card_thread_stop();
        ipu2_stop();
        copier_link_close(l);
        l = nullptr;
        pri_clear_params();
    }
}

// A copier that refuses a pair takes the page without it: the pairing answer becomes 0 (and the
// board's pairing flag is set); one slow to start shows the run only when it begins, the run then
// ending with its count.
TEST_F(link_test, a_refused_pair_and_a_copier_slow_to_start)
{
    open();
    a4_job();
    connect();
    bd_copier_set_plane_bytes(sim, 16);
    ASSERT_EQ(ipu2_ops.begin_job(), 1) << err_code();
    ASSERT_NO_FATAL_FAILURE(choose());
    ASSERT_EQ(ipu2_ops.begin_page(), 1) << err_code();
    for (int refuse = 0; refuse < 2; refuse++) {
        SCOPED_TRACE(refuse);
        bd_copier_refuse_pairing(sim, refuse);
        // The hold is set before the print command, so that the copier accepts the page and
        // print_page returns with started set while no run can be seen yet.
        bd_copier_hold_start(sim, 1);
        int pairing = 1, started = 0;
        ASSERT_EQ(ipu2_ops.print_page(nullptr, 15, &pairing, 2, 0, 0, 0, &started, 0, 0, 0), 1) << err_code();
        EXPECT_EQ(values_of(sim, 80)[21], 8) << "pairing asked";
        // pairing goes in as a request and comes back as the answer: it stays 1 when the copier
        // agrees and becomes 0 when it refuses, and the page is printed either way.
        EXPECT_EQ(pairing, !refuse);
        EXPECT_EQ(ipu2_board_pairing_flag(), refuse);
        EXPECT_EQ(started, 1);
        EXPECT_EQ(text().find("printer-mode: printing"), std::string::npos) << "not shown yet";
        bd_copier_hold_start(sim, 0);
        ASSERT_TRUE(until([&] { return text().find("printer-mode: printing") == 0; }));
        EXPECT_EQ(ipu2_ops.job_under_way(), 1);
        // Two copies of four planes make eight planes, 128 bytes, which is what the copier must
        // receive before the run can end and report 2.
        std::vector<u8> data = page(8, refuse);
        copier_link_video(l, data.data(), data.size());
        ASSERT_TRUE(until([&] { return ipu2_ops.state_value() == 2; }));   // the counter report
        // The next round may start only when the connection is ready again, or its print command
        // would meet the run that is just ending.
        ASSERT_TRUE(until([&] { return ipu2_ops.ready_for_page() == 1; }));
    }
    EXPECT_EQ(ipu2_ops.end_job(), 1) << err_code();
}

TEST_F(link_test, an_empty_tray_becomes_an_operator_request_until_refilled)
{
    ASSERT_NO_FATAL_FAILURE(job_with_tray_1_empty());
    int result = -1, started = 0;
    // print_page does not return while the tray is empty, so it runs on its own thread and leaves
    // this one free to read the request and refill the tray.
    std::thread job([&] {
        int pairing = 0;
        result = ipu2_ops.print_page(nullptr, 8, &pairing, 1, 0, 0, 0, &started, 0, 0, 0);
    });
    // EXPECT is used here, not ASSERT: returning early would destroy a thread that has not been
    // joined, which ends the whole program.
    EXPECT_TRUE(until([&] {
        return text().find("printer-mode: operator\noperator-detail: insert-paper:A4R:plain:cassette-1\n") == 0;
    })) << text();
    EXPECT_EQ(bd_copier_count(sim, 80), 0);
    bd_copier_source_empty(sim, 0, 0);
    job.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(bd_copier_count(sim, 80), 1);
    EXPECT_EQ(text().find("insert-paper"), std::string::npos);
}

TEST_F(link_test, abort_while_waiting_for_paper_and_during_a_page)
{
    ASSERT_NO_FATAL_FAILURE(job_with_tray_1_empty());
    int result = -1, started = 0, pairing = 0;
    std::thread job([&] { result = ipu2_ops.print_page(nullptr, 15, &pairing, 1, 0, 0, 0, &started, 0, 0, 0); });
    ASSERT_TRUE(until([&] { return text().find("insert-paper") != std::string::npos; }));
    // The abort is what frees print_page from its wait. It is cleared again after the join, before
    // the tray is refilled, since the next page would otherwise be given up too.
    rip_set_abort(1);
    job.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err_code(), IPU_ERR_ABORT);
    err_clear();
    rip_set_abort(0);
    bd_copier_source_empty(sim, 0, 0);

    // A page under way: the copier has pulled one plane of four.
    ASSERT_EQ(ipu2_ops.print_page(nullptr, 15, &pairing, 1, 0, 0, 0, &started, 0, 0, 0), 1);
    ASSERT_TRUE(bd_copier_printing(sim));
    // One pass out of four leaves the page unfinished. The wait on state_query makes sure the card
    // has seen that pass before abort is called.
    l->passes = 1;
    ASSERT_TRUE(until([&] { return ipu2_ops.state_query() == 1; }));
    EXPECT_EQ(ipu2_ops.abort(), 1) << err_code();
    EXPECT_EQ(bd_copier_count(sim, 65), 1);
    EXPECT_FALSE(bd_copier_printing(sim));
    EXPECT_EQ(ipu2_ops.job_under_way(), 0);
    // An aborted job still ends its pages and keeps the abort for its caller.
    rip_set_abort(1);
    EXPECT_EQ(ipu2_ops.end_job(), 1);
    EXPECT_EQ(rip_aborted(), 1);
    EXPECT_EQ(values_of(sim, 73), (std::vector<int>{73, 0, 0, 0}));
    EXPECT_EQ(text().find("operator"), std::string::npos);
}

TEST_F(link_test, scanning_from_the_platen_and_through_the_feeder)
{
    open();
    connect();
    int feeder = -1;
    bd_copier_fault(sim, 96, BD_CF_NEGATIVE, 1);   // refused once: asked again after the next status
    ASSERT_EQ(ipu2_ops.scan_page(7, 1, "not_selected", 1, &feeder, 0), 1) << err_code();
    EXPECT_EQ(bd_copier_count(sim, 96), 2);
    EXPECT_EQ(bd_copier_scans(sim), 1);
    // The first argument of scan_page lands in bits 13 to 15: 7 << 13 is 0xE000, and with 0x410
    // the expected value is 0xE410. The mask leaves out the bits this test does not check.
    EXPECT_EQ(bd_copier_scan_reg0(sim) & 0xfe50u, 7u << 13 | 0x410u);
    EXPECT_EQ(bd_copier_count(sim, 108), 2);
    EXPECT_EQ(feeder, -1);   // the platen leaves the feeder state alone

    // With two documents in the feeder, feeder comes back 1 after the first page, as another one
    // waits, and 0 after the second.
    bd_copier_documents(sim, 2, 0);
    ASSERT_EQ(ipu2_ops.scan_page(0, 0, "simplex", 1, &feeder, 0), 1) << err_code();
    EXPECT_EQ(feeder, 1);
    EXPECT_EQ(values_of(sim, 96), (std::vector<int>{96, 1, 0, 0, 0, 0, 0, 65, 0}));   // next document
    ASSERT_EQ(ipu2_ops.scan_page(0, 0, "simplex", 2, &feeder, 1), 1) << err_code();
    EXPECT_EQ(feeder, 0);
    EXPECT_EQ(values_of(sim, 96), (std::vector<int>{96, 1, 0, 0, 0, 0, 0, 66, 0}));   // feed out
    EXPECT_EQ(bd_copier_scans(sim), 3);

    // Two-sided documents: the feeder is prepared for both sides, and the next document is asked
    // by page number.
    struct duplex_step {
        // scan is the packet that starts the page, next the one sent after it to move the
        // documents. The steps share one stack of documents, so their order matters.
        int page;
        std::vector<int> scan, next;
    };
    const duplex_step steps[] = {
        {1, {96, 1, 0, 0, 0, 0, 1, 0, 0}, {96, 1, 0, 0, 0, 0, 4, 64, 0}},
        {-1, {96, 1, 0, 0, 0, 0, 0, 0, 0}, {96, 1, 0, 0, 0, 0, 1, 65, 0}},
        {2, {96, 1, 0, 0, 0, 0, 0, 0, 0}, {96, 1, 0, 0, 0, 0, 4, 64, 0}},
    };
    bd_copier_documents(sim, 3, 1);
    for (const duplex_step &st : steps) {
        SCOPED_TRACE(st.page);
        int before = bd_copier_count(sim, 96);
        ASSERT_EQ(ipu2_ops.scan_page(0, 0, "duplex_long", st.page, &feeder, 0), 1) << err_code();
        EXPECT_EQ(feeder, 1);
        int v[9];
        int n = bd_copier_count(sim, -1), found = 0;
        std::vector<std::vector<int>> sent96;
        // The copier's log covers the whole test, so the 96 packets from before this step are
        // skipped by counting. found goes up only for 96 packets of nine values, which works as
        // long as the earlier ones had that length as well.
        for (int i = 0; i < n; i++)
            if (bd_copier_nth(sim, i, v, 9) == 9 && v[0] == 96 && found++ >= before)
                sent96.push_back(std::vector<int>(v, v + 9));
        ASSERT_GE(sent96.size(), 2u);
        // A step may send more than two of these packets, so the pair is taken from the end. The
        // size check above keeps size() - 2 from wrapping around.
        EXPECT_EQ(sent96[sent96.size() - 2], st.scan);
        EXPECT_EQ(sent96.back(), st.next);
    }

    // A feeder that is not ready fails page 1 before anything is scanned.
    int sent = bd_copier_count(sim, 96);
    bd_copier_set(sim, BD_CP_FEEDER, 2, 0x10, 1);
    EXPECT_EQ(ipu2_ops.scan_page(0, 0, "simplex", 1, &feeder, 0), 0);
    EXPECT_EQ(err_code(), IPU2_ERR_FEEDER_STATE);
    EXPECT_EQ(bd_copier_count(sim, 96), sent);
}

TEST_F(link_test, refusals_and_bad_requests_give_their_numbered_errors)
{
    // setup may be empty. begin says whether the loop starts the job and chooses paper before run;
    // it is false where run calls begin_job itself. run must return 0 and leave the given error.
    struct error_case {
        const char *name;
        int model;
        std::function<void(copier_link *)> setup;
        bool begin;
        std::function<int(void)> run;
        int error;
    };
    // Inside this test the name hides the fixture's page(), which makes image data.
    auto page = [] {
        int pairing = 0, started = 0;
        return ipu2_ops.print_page(nullptr, 15, &pairing, 1, 0, 0, 0, &started, 0, 0, 0);
    };
    auto reprint_page = [] {
        int pairing = 0, started = 0;
        return ipu2_ops.print_page(nullptr, 15, &pairing, 1, 0, 0, 1, &started, 0, 0, 0);
    };
    // The code is captured by value because the inner function runs later, from the table, after
    // the outer call has returned.
    auto refuse = [](int code) { return [code](copier_link *c) { bd_copier_fault(c->sim, code, BD_CF_NEGATIVE, 1); }; };
    auto lose = [](int code) { return [code](copier_link *c) { bd_copier_fault(c->sim, code, BD_CF_LOSE, 1); }; };
    const error_case cases[] = {
        {"colour balance refused", 5, refuse(91), true, page, IPU2_ERR_BALANCE},
        {"permutation lost", 5, lose(IPU2_ID_PERMUTATION), true, page, IPU2_ERR_ID_TABLE},
        {"source query refused", 5, refuse(93), true, reprint_page, IPU2_ERR_SOURCE_QUERY},
        {"print conditions refused", 5, refuse(95), true, reprint_page, IPU2_ERR_CONDITIONS},
        {"no paper chosen", 5, [](copier_link *) { param("input_tray", 1); }, false, [] {
             // choose_paper is left out on purpose. If begin_job itself failed, run would also
             // give 0, but the error number checked afterwards would differ.
             int pairing = 0, started = 0;
             return ipu2_ops.begin_job() &&
                    ipu2_ops.print_page(nullptr, 15, &pairing, 1, 0, 0, 0, &started, 0, 0, 0);
         }, IPU2_ERR_PAPER_SIZE},
        {"no sheets", 5, nullptr, true, [] {
             int pairing = 0, started = 0;
             return ipu2_ops.print_page(nullptr, 15, &pairing, 0, 0, 0, 0, &started, 0, 0, 0);
         }, IPU2_ERR_SHEETS},
        {"end of pages refused", 5, refuse(73), true, [] { return ipu2_ops.finish_page(); }, IPU2_ERR_MODE},
        {"stop refused", 5, refuse(65), true, [] { return ipu2_ops.abort(); }, IPU2_ERR_STOP},
        {"feeder status lost", 5, lose(10), true, [] { return ipu2_ops.capability(IPU_CAP_FEEDER_9); }, IPU2_ERR_FEEDER_STATUS},
        {"scanner preparation refused", 5, refuse(108), true, [] {
             int feeder = 0;
             return ipu2_ops.scan_page(0, 0, "not_selected", 1, &feeder, 0);
         }, IPU2_ERR_SCANNER_PREP},
        {"model 6 on another card", 6, [](copier_link *c) { c->board_type = 518; }, false, [] { return ipu2_ops.begin_job(); },
         IPU2_ERR_MODEL_BOARD},
        {"model 6 front side from the manual feed", 6, [](copier_link *) { param("manual_feed", 1); }, true, [] {
             int pairing = 0, started = 0;
             return ipu2_ops.print_page(nullptr, 15, &pairing, 1, 0, 1, 0, &started, 0, 0, 0);
         }, IPU2_ERR_MANUAL_DUPLEX},
    };
    for (const error_case &ec : cases) {
        SCOPED_TRACE(ec.name);
        open(ec.model);
        a4_job();
        connect();
        // Faults are set only after connect(), so the probe cannot use them up, and before
        // begin_job, so that parameters set here are part of the job.
        if (ec.setup)
            ec.setup(l);
        if (ec.begin) {
            ASSERT_EQ(ipu2_ops.begin_job(), 1) << err_code();
            ASSERT_NO_FATAL_FAILURE(choose());
        }
        err_clear();
        EXPECT_EQ(ec.run(), 0);
        EXPECT_EQ(err_code(), ec.error);
        err_clear();
        card_thread_stop();
        ipu2_stop();
        copier_link_close(l);
        l = nullptr;
        pri_clear_params();
    }
}

TEST_F(link_test, a_pass_off_a_page_boundary_stops_a_render_while_printing_run)
{
    open();
    a4_job();
    connect();
    ipu2_set_render_while_printing(1);
    ASSERT_EQ(ipu2_ops.begin_job(), 1);
    ASSERT_NO_FATAL_FAILURE(choose());
    int pairing = 0, started = 0;
    // The second argument has one bit per plane: 3 means two planes, where 15 means four. Two
    // passes therefore end exactly on a page, while three are one pass into a page that is not
    // there (3 % 2 = 1).
    ASSERT_EQ(ipu2_ops.print_page(nullptr, 3, &pairing, 1, 0, 0, 1, &started, 0, 0, 0), 1) << err_code();
    l->passes = 2;   // a whole page of two planes: no stop
    int polls = bd_copier_count(sim, 8);
    // More than three further polls give the connection the chance to act on the pass count, so a
    // stop count still at 0 means something.
    ASSERT_TRUE(until([&] { return bd_copier_count(sim, 8) > polls + 3; }));
    EXPECT_EQ(bd_copier_count(sim, 65), 0);
    l->passes = 3;   // the copier started a page the card will not feed
    ASSERT_TRUE(until([&] { return bd_copier_count(sim, 65) == 1; }));
    polls = bd_copier_count(sim, 8);
    ASSERT_TRUE(until([&] { return bd_copier_count(sim, 8) > polls + 3; }));
    EXPECT_EQ(bd_copier_count(sim, 65), 1);   // once per connection
    ipu2_set_render_while_printing(0);
}

TEST_F(link_test, finishing_and_the_duplex_tray)
{
    struct staple_case {
        // The last value of the staple packet is the number of copies, held to the copier's limit:
        // 150 becomes 50, the max-stapled-sheets of its status text, while 3 stays 3.
        const char *name;
        int staple, copies;
        bool without_kind_2;
        std::vector<int> staple_packet;   // empty: none sent
    };
    const staple_case cases[] = {
        {"copies bounded by the stapling limit", 1, 150, false, {82, 1, 1, 50}},
        {"staple kind the copier lacks is ignored", 2, 3, true, {}},
        {"staple kind 2", 2, 3, false, {82, 1, 1, 3}},
    };
    for (const staple_case &sc : cases) {
        SCOPED_TRACE(sc.name);
        open();
        a4_job();
        param("staple", sc.staple);
        param("num_copies", sc.copies);
        // The identity is read by the probe, so the bit has to be cleared before connect().
        if (sc.without_kind_2)
            bd_copier_set(sim, BD_CP_IDENTITY, 5, 0x08, 0);
        connect();
        ASSERT_EQ(ipu2_ops.begin_job(), 1) << err_code();
        // A duplex back whose duplexing tray is empty counts as done without a print command.
        int pairing = 0, started = 0;
        // The sixth argument is 2 for a back side. started still becomes 1, so the caller goes on
        // as if the page had been sent.
        ASSERT_EQ(ipu2_ops.print_page(nullptr, 15, &pairing, 1, 0, 2, 0, &started, 0, 0, 0), 1) << err_code();
        EXPECT_EQ(started, 1);
        EXPECT_EQ(bd_copier_count(sim, 80), 0);
        EXPECT_EQ(ipu2_ops.count_query(), 0);
        EXPECT_EQ(ipu2_ops.end_job(), 1) << err_code();
        EXPECT_EQ(values_of(sim, 82), sc.staple_packet);
        card_thread_stop();
        ipu2_stop();
        copier_link_close(l);
        l = nullptr;
        pri_clear_params();
    }
}

// ---- The link manager ----

std::atomic<int> reconfigured{0};
// The comma expression counts the call and then returns 1, which reports success to the link
// manager.
int count_reconfigure(int) { return reconfigured++, 1; }
// Stands in for a probe that finds nothing. It moves the virtual clock by 200 ms, because a probe
// that took no time would leave the manager's waits without any progress, and it yields so that
// the other threads get to run.
const copier_protocol_ops *no_copier(void)
{
    w32_clock_advance(200);
    std::this_thread::yield();
    return nullptr;
}

class link_manager_test : public link_test {
protected:
    // This goes straight to the library fixture and skips link_test's version, as the link manager
    // is what has to be stopped here. The probes and the reconfigure hook outlive a test, so they
    // are put back, but only after the manager has stopped using them.
    void TearDown() override
    {
        rip_set_abort(0);
        card_thread_stop();
        ipu_link_stop();
        ipu_link_set_probes(ipu2_probe, ipu1_probe);
        ipu_link_set_reconfigure(nullptr);
        if (l)
            copier_link_close(l);
        l = nullptr;
        pri_params_free();
        pf_lib_test::TearDown();
    }
    // Builds the string from the returned length, so a result of 0 gives an empty string whatever
    // the buffer holds. room must not exceed the 600 bytes of the buffer.
    std::string link_text(int room = 600)
    {
        char b[600];
        int n = ipu_status_text(0, 0, b, room);
        return std::string(b, (size_t)n);
    }
};

TEST_F(link_manager_test, without_a_copier_waiting_jobs_see_connect_printer_and_honour_abort)
{
    l = copier_link_open(5);
    ipu_link_set_probes(no_copier, no_copier);
    ASSERT_EQ(ipu_link_start(), 1) << err_code();
    EXPECT_EQ(link_text(), "printer-mode: none\n");
    // A room of 99 gets nothing, although the text is only 19 characters long: the size of the
    // buffer decides, not whether this text would fit.
    EXPECT_EQ(link_text(99), "");
    int result = -1, code = 0;
    // ipu_link_acquire waits as long as no copier is found, so it needs its own thread. The error
    // is read on that thread, right after the call that set it.
    std::thread job([&] {
        result = ipu_link_acquire();
        code = err_code();
    });
    EXPECT_TRUE(until([&] { return link_text() == "printer-mode: operator\noperator-detail: connect-printer\n"; }));
    rip_set_abort(1);
    job.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(code, IPU_ERR_ABORT);
    EXPECT_EQ(link_text(), "printer-mode: none\n");
}

int refuse_reconfigure(int) { return 0; }

TEST_F(link_manager_test, a_failed_reconfiguration_leaves_waiting_callers_an_error_not_a_hang)
{
    l = copier_link_open(5);
    ipu_link_set_probes(no_copier, no_copier);
    ipu_link_set_reconfigure(refuse_reconfigure);
    ASSERT_EQ(ipu_link_start(), 1) << err_code();
    // The mode is 0 or 1, so 1 - mode is the other one and forces a reconfiguration, which the
    // hook refuses.
    EXPECT_EQ(ipu_link_set_scan_mode(1 - ipu_link_scan_mode()), 0);
    std::atomic<int> done{0};
    int result = -1, code = 0;
    std::thread job([&] {
        result = ipu_link_acquire();
        code = err_code();
        done = 1;
    });
    // Each turn moves the virtual clock by 300 ms, so the waiting caller reaches its time limit
    // without real waiting. Only done is atomic; result and code are read after the join.
    EXPECT_TRUE(until([&] {
        w32_clock_advance(300);
        return done.load() == 1;
    }));
    job.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(code, IPU_ERR_LINK_WAIT);
    EXPECT_EQ(link_text(), "printer-mode: none\n");
}

TEST_F(link_manager_test, a_connection_that_ends_while_the_link_is_held_keeps_its_table)
{
    l = copier_link_open(5);
    fake_copier &f = fake_copier::get();
    f.reset();
    // Static, so that the handler can use them without capturing anything. They keep their values
    // between runs and are set to 0 each time.
    static std::atomic<int> sessions{0}, end_session{0};
    sessions = 0;
    end_session = 0;
    f.on(0, [](const std::vector<double> &) {
        sessions++;
        // The session lasts until the test ends it or card_thread_sleep returns 0 because the
        // thread is to stop; without the second condition card_thread_stop could wait on it
        // forever.
        while (!end_session.load() && card_thread_sleep(0))
            std::this_thread::yield();
        return 0;
    });
    // Either generation may be probed first (the choice carries over from earlier starts).
    ipu_link_set_probes([] { return fake_copier::get().table(); }, [] { return fake_copier::get().table(); });
    ASSERT_EQ(ipu_link_start(), 1) << err_code();
    ASSERT_EQ(ipu_link_acquire(), 1) << err_code();
    EXPECT_EQ(ipu_current_table(), f.table());
    // From here a new probe would yield ipu2_ops, so the table staying the same proves that the
    // manager did not take a new one while the link was held.
    ipu_link_set_probes([] { return &ipu2_ops; }, [] { return &ipu2_ops; });   // the copier answers otherwise
    end_session = 1;
    // A second session shows that the first has ended and the connection was started again, which
    // is the moment the table could have changed.
    ASSERT_TRUE(until([&] { return sessions.load() >= 2; }));
    EXPECT_EQ(ipu_current_table(), f.table());   // kept while held, and its connection runs again
    ipu_link_release();
    card_thread_stop();
    f.reset();
}

TEST_F(link_manager_test, scans_and_jobs_through_the_link)
{
    l = copier_link_open(5);
    sim = l->sim;
    ipu_link_set_reconfigure(count_reconfigure);
    ASSERT_EQ(ipu_link_start(), 1) << err_code();
    ASSERT_TRUE(until([&] { return link_text().rfind("printer-mode: idle\n", 0) == 0; })) << link_text();
    int feeder = 0;
    ASSERT_EQ(ipu_scan_page(7, 0, "not_selected", 1, &feeder, 0), 1) << err_code();
    EXPECT_EQ(bd_copier_scans(sim), 1);
    EXPECT_EQ(values_of(sim, 73), (std::vector<int>{73, 0, 0, 0}));   // finish_page after the page

    a4_job();
    ASSERT_EQ(ipu_link_begin_job(), 1) << err_code();
    EXPECT_EQ(ipu_link_end_job(), 1);

    std::vector<std::string> keys;
    // The callback has no captures, so the list of keys reaches it through the user pointer.
    ASSERT_EQ(ipu_link_status_fields(
                  [](void *u, const char *key, const char *, int, int) {
                      ((std::vector<std::string> *)u)->push_back(key);
                      return 1;
                  },
                  &keys),
              1);
    EXPECT_EQ(keys, (std::vector<std::string>{"printer-mode", "paper-sources", "printer-properties"}));

    // Asking for the mode already in force succeeds without calling the hook. Only the change
    // below counts one reconfiguration, after which the link must come back to idle.
    EXPECT_EQ(ipu_link_set_scan_mode(ipu_link_scan_mode()), 1);
    EXPECT_EQ(reconfigured.load(), 0);
    ASSERT_EQ(ipu_link_set_scan_mode(1 - ipu_link_scan_mode()), 1);
    EXPECT_EQ(reconfigured.load(), 1);
    ASSERT_TRUE(until([&] { return link_text().rfind("printer-mode: idle\n", 0) == 0; }));
}

}  // namespace
