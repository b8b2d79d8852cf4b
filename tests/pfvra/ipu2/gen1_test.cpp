// The first-generation copier protocol against the simulated copier in first-generation mode, at
// packet level on the virtual clock: the probe (hello, hello reply, first status), the connection
// answering status packets (line errors, unknown packets), the copier mode sequence, print and
// scan starts, abort, the paper requests, and the link manager finding whichever generation the
// copier speaks.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu_gen1.h"
#include "pfvra/ipu2/ipu_link.h"
#include "pfvra/ipu2/ipu_status.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card.h"
#include "platform/board/bd_copier1.h"
#include "platform/win32/win32.h"
#include "tests/support/copier_link.h"
#include "tests/support/pf_test.h"

namespace {

std::atomic<bd_copier1 *> sim1{nullptr};

int send(const u8 *raw, u32 n, u32)
{
    bd_copier1_receive(sim1.load(), raw, n);
    return 1;
}

int receive(u8 *buf, u32 *len, u32 ms)
{
    size_t n = 0;
    uint32_t flags = 0;
    if (!bd_copier1_take(sim1.load(), buf, *len, &n, &flags)) {
        w32_clock_advance(ms);
        return IPU2_RX_TIMEOUT;
    }
    std::this_thread::yield();
    if (n > *len) {
        *len = (u32)n;
        return IPU2_RX_TOO_LONG | (int)(flags & 0x20);
    }
    *len = (u32)n;
    return (int)flags;
}

void flush(void) { bd_copier1_flush(sim1.load()); }
u32 reg_read(u32 r) { return bd_copier1_reg_read(sim1.load(), r); }
void reg_write(u32 r, u32 v) { bd_copier1_reg_write(sim1.load(), r, v); }
int sleep_ms(u32 ms)
{
    w32_clock_advance(ms);
    std::this_thread::yield();
    return card_thread_sleep(0);
}
u32 passes(void) { return 0; }
int abort_transfers(void) { return 1; }
int board_type(void) { return 518; }
u32 board_param(void) { return 6; }

const ipu2_port gen1_port = {send, receive, flush, reg_read, reg_write, sleep_ms, passes, abort_transfers,
                             board_type, board_param};

// Polls a condition that another thread makes true; false after 120 real seconds (a bound for a
// hang only: a loaded machine may take many times what a quiet one does).
bool until(const std::function<bool()> &done)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

unsigned session_main(void *)
{
    ipu1_ops.run_session();
    return 0;
}

std::vector<int> nth(bd_copier1 *c, int i)
{
    int v[40];
    int n = bd_copier1_nth(c, i, v, 40);
    return std::vector<int>(v, v + n);
}

// The card's packets as values, from packet `from` on.
std::vector<std::vector<int>> card_packets(bd_copier1 *c, int from = 0)
{
    std::vector<std::vector<int>> all;
    for (int i = from; i < bd_copier1_count(c); i++)
        all.push_back(nth(c, i));
    return all;
}

const std::vector<int> ACK = {32, 0, 64, 1, 0, 124, 120};

class gen1_test : public pf_lib_test {
protected:
    bd_copier1 *sim = nullptr;
    void SetUp() override
    {
        pf_lib_test::SetUp();
        sim = bd_copier1_create();
        sim1.store(sim);
        w32_clock_use_virtual(0);
        ipu2_set_port(&gen1_port);
        ASSERT_EQ(ipu1_start(), 1);
        pri_clear_params();
    }
    void TearDown() override
    {
        rip_set_abort(0);
        card_thread_stop();
        ipu1_stop();
        ipu2_set_port(nullptr);
        w32_clock_use_real();
        bd_copier1_destroy(sim);
        sim1.store(nullptr);
        pri_params_free();
        pf_lib_test::TearDown();
    }
    void connect()
    {
        ASSERT_EQ(ipu1_probe(), &ipu1_ops);
        ASSERT_EQ(card_thread_start(session_main, nullptr), 1);
    }
    std::string text()
    {
        char b[600];
        ipu1_ops.status_text(0, 0, b, sizeof b);
        return b;
    }
    static void param(const char *name, double v) { ASSERT_EQ(pri_set_param(name, nullptr, v), 1); }
    static void a4_job()
    {
        param("paper_width", 210);
        param("paper_height", 297);
        param("image_area_min_x", 0);
        param("image_area_min_y", 0);
        param("image_area_max_x", 200);
        param("image_area_max_y", 287);
    }
    static int choose()
    {
        i32 w, h, x, y;
        f64 m[6];
        f32 size[2];
        return ipu1_ops.choose_paper(10, 10, &w, &h, &x, &y, m, size);
    }
    // The index of the first card packet equal to want, from `from` on; -1 when none.
    int find(const std::vector<int> &want, int from = 0)
    {
        for (int i = from; i < bd_copier1_count(sim); i++)
            if (nth(sim, i) == want)
                return i;
        return -1;
    }
};

TEST_F(gen1_test, probe_answers_the_hello_and_keeps_the_first_status)
{
    ASSERT_EQ(ipu1_probe(), &ipu1_ops);
    EXPECT_EQ(card_packets(sim), (std::vector<std::vector<int>>{{32, 60, 102, 0, 0}, ACK}));
    EXPECT_EQ(text(), "printer-mode: idle\npaper-sources: upper-tray:A4R:full lower-tray:A3:full\n");
    EXPECT_EQ(ipu1_ops.max_copies(std::vector<int>{0}.data()), 99);
    EXPECT_EQ(ipu1_ops.count_query(), 0);
    EXPECT_EQ(ipu1_ops.constant(), 0);
}

TEST_F(gen1_test, probe_refuses_a_copier_without_hello_and_a_silent_one)
{
    bd_copier1_fault(sim, BD_C1_NO_HELLO, 1);
    EXPECT_EQ(ipu1_probe(), nullptr);
    EXPECT_EQ(bd_copier1_count(sim), 0) << "a status first is not answered as a hello";
    bd_copier1_fault(sim, BD_C1_SILENT, 100);
    EXPECT_EQ(ipu1_probe(), nullptr);
    bd_copier1_fault(sim, BD_C1_SILENT, 0);
    EXPECT_EQ(ipu1_probe(), &ipu1_ops);
}

// A line error is answered with the error answer and the connection goes on; eleven packets in a
// row that are neither status nor counter reports end it.
TEST_F(gen1_test, connection_answers_line_errors_and_ends_after_eleven_unknown_packets)
{
    ASSERT_EQ(ipu1_probe(), &ipu1_ops);
    int start = bd_copier1_count(sim);
    bd_copier1_fault(sim, BD_C1_LINE_ERROR, 1);
    // run_session on this thread: it ends once the unknown packets run past the limit below.
    std::thread later([&] {
        until([&] { return bd_copier1_count(sim) > start + 6; });
        bd_copier1_fault(sim, BD_C1_UNKNOWN, 11);
    });
    ipu1_ops.run_session();
    later.join();
    EXPECT_EQ(bd_copier1_nth_raw(sim, start), 0x84) << "the error answer for line error 0x40";
    EXPECT_EQ(nth(sim, start + 1), ACK) << "the connection went on";
    std::vector<std::vector<int>> all = card_packets(sim);
    int plain_tail = 0;
    for (size_t i = all.size(); i-- > 0 && all[i] == std::vector<int>{0};)
        plain_tail++;
    EXPECT_EQ(plain_tail, 11);
    EXPECT_EQ(text(), "printer-mode: none\n");
}

// begin_page sets copier mode 13 over four status packets (request 73, the status bits with raw
// 0x80, 13, 45) and a final acknowledgement; from the status bits' step on every acknowledgement
// carries those bits.
TEST_F(gen1_test, copier_mode_sequence)
{
    bd_copier1_set(sim, 2, 0x0A, 1);   // status byte 2 bits 1 and 3: value bits 0 and 2
    ASSERT_NO_FATAL_FAILURE(connect());
    int from = bd_copier1_count(sim);
    ASSERT_EQ(ipu1_ops.begin_page(), 1) << err_code();
    EXPECT_EQ(bd_copier1_mode(sim), 13);
    int at = find({32, 16, 64, 1, 0, 124, 120, 73}, from);
    ASSERT_GE(at, 0);
    EXPECT_EQ(nth(sim, at + 1), (std::vector<int>{32, 16 | 5, 64, 1, 0, 124, 120, 64 | 5}));
    EXPECT_EQ(nth(sim, at + 2), (std::vector<int>{32, 16 | 5, 64, 1, 0, 124, 120, 13}));
    EXPECT_EQ(nth(sim, at + 3), (std::vector<int>{32, 16 | 5, 64, 1, 0, 124, 120, 45}));
    EXPECT_EQ(nth(sim, at + 4), (std::vector<int>{32, 5, 64, 1, 0, 124, 120}));
    ASSERT_EQ(ipu1_ops.finish_page(), 1) << err_code();
    EXPECT_EQ(bd_copier1_mode(sim), 0);
}

// A print start goes out in two acknowledgements; the copier accepts with raw 161 (pairing kept
// when bit 4 of its second byte is set), runs, and reports its sheets.  A refusal fails the page.
TEST_F(gen1_test, print_start_and_counter_report)
{
    a4_job();
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(ipu1_ops.begin_job(), 1);
    ASSERT_EQ(choose(), 1) << err_code();
    int from = bd_copier1_count(sim);
    int pairing = 1, started = 0;
    ASSERT_EQ(ipu1_ops.print_page(nullptr, 15, &pairing, 2, 0, 0, 0, &started, 0, 0, 0), 1) << err_code();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(pairing, 1);
    int at = find({32, 16, 64, 1, 0, 124, 120, 72}, from);
    ASSERT_GE(at, 0);
    EXPECT_EQ(nth(sim, at + 1), (std::vector<int>{32, 16, 64, 1, 0, 124, 120, 80, 2, 64, 8, 1, 8}))
        << "copies 2, upper tray 64, colour code 8 (four toners), pairing";
    EXPECT_EQ(bd_copier1_prints(sim), 1);
    EXPECT_TRUE(until([&] { return ipu1_ops.state_value() == 2; })) << "the counter report's sheets";
    EXPECT_EQ(ipu1_ops.job_under_way(), 0);

    bd_copier1_refuse_print(sim, 1);
    started = 0;
    EXPECT_EQ(ipu1_ops.print_page(nullptr, 8, nullptr, 1, 0, 0, 0, &started, 0, 0, 0), 0);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(err_code(), 403006);
    err_clear();
    EXPECT_EQ(ipu1_ops.print_page(nullptr, 8, nullptr, 0, 0, 0, 0, &started, 0, 0, 0), 0);
    EXPECT_EQ(err_code(), 1301220);
}

TEST_F(gen1_test, scan_start_and_abort)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    int feeder = 0;
    ASSERT_EQ(ipu1_ops.scan_page(1, 0, "", 1, &feeder, 0), 1) << err_code();
    EXPECT_EQ(feeder, 1);
    EXPECT_EQ(bd_copier1_scans(sim), 1);
    EXPECT_GE(find({32, 16, 64, 1, 0, 124, 120, 96, 1, 31}), 0);
    for (int u = 0; u < 256; u += 85)
        EXPECT_EQ(bd_copier1_reg_read(sim, 256 + (u32)u), 0u) << "the copier side keeps only registers 0-3";

    a4_job();
    ASSERT_EQ(ipu1_ops.begin_job(), 1);
    ASSERT_EQ(choose(), 1);
    bd_copier1_run_length(sim, 1000);
    int started = 0;
    ASSERT_EQ(ipu1_ops.print_page(nullptr, 15, nullptr, 1, 0, 0, 0, &started, 0, 0, 0), 1);
    ASSERT_EQ(ipu1_ops.abort(), 1) << err_code();
    EXPECT_EQ(bd_copier1_stops(sim), 1);
    EXPECT_EQ(bd_copier1_printing(sim), 0);
}

// Paper requests: manual feed not selected, the wrong size in it, an empty tray, the manual feed
// selected while a tray is wanted.
TEST_F(gen1_test, paper_requests)
{
    a4_job();
    param("manual_feed", 1);
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(ipu1_ops.begin_job(), 1);
    ASSERT_EQ(choose(), 1) << err_code();
    int started = 0, result = -1;
    std::thread page([&] { result = ipu1_ops.print_page(nullptr, 15, nullptr, 1, 0, 0, 0, &started, 0, 0, 0); });
    EXPECT_TRUE(until([&] { return text().find("select-manual-feed:manual") != std::string::npos; }));
    // Each change is made so that the status between its two steps still holds the page back:
    // the connection may send that status first (a loaded machine).
    bd_copier1_manual_size(sim, 297, 420);
    bd_copier1_papers(sim, 31, 3);
    EXPECT_TRUE(until([&] { return text().find("select-manual-feed:size:A4R\n") != std::string::npos; })) << text();
    bd_copier1_set(sim, 3, 0x04, 1);
    bd_copier1_manual_size(sim, 210, 297);
    EXPECT_TRUE(until([&] { return text().find("insert-paper:") != std::string::npos; })) << text();
    EXPECT_NE(text().find("insert-paper:A4R:plain:manual-feed:portrait"), std::string::npos) << text();
    bd_copier1_set(sim, 3, 0x04, 0);
    page.join();
    EXPECT_EQ(result, 1) << err_code();
    EXPECT_EQ(bd_copier1_prints(sim), 1);

    pri_clear_params();
    a4_job();
    param("input_tray", 1);
    ASSERT_EQ(ipu1_ops.begin_job(), 1);
    std::thread paper([&] { result = choose(); });
    EXPECT_TRUE(until([&] { return text().find("select-manual-feed:cassette") != std::string::npos; }));
    bd_copier1_papers(sim, 4, 3);
    paper.join();
    EXPECT_EQ(result, 1);
}

// The link manager probes both generations in turn and connects whichever the copier speaks.
TEST_F(gen1_test, link_manager_finds_either_generation)
{
    ipu_link_set_probes(ipu2_probe, ipu1_probe);
    ipu1_stop();
    ASSERT_EQ(ipu_link_start(), 1) << err_code();
    EXPECT_TRUE(until([&] {
        w32_clock_advance(100);
        return ipu_current_table() == &ipu1_ops;
    }));
    card_thread_stop();
    ipu_link_stop();
    ASSERT_EQ(ipu1_start(), 1);

    ipu2_set_port(nullptr);
    copier_link *l = copier_link_open(5);
    ASSERT_EQ(ipu_link_start(), 1) << err_code();
    EXPECT_TRUE(until([&] {
        w32_clock_advance(100);
        return ipu_current_table() == &ipu2_ops;
    }));
    card_thread_stop();
    ipu_link_stop();
    copier_link_close(l);
    ipu2_set_port(&gen1_port);
    w32_clock_use_virtual(0);
}

}  // namespace
