// "zlv", the copier printer, end to end over the real copier link of either generation: the library
// runs on a board with the simulated copier on its link, the link manager probes it and speaks
// the protocol, and rendered pages go to it as the card's programs send them.  The copier must
// receive every plane of every page and each job must end cleanly.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/copier/cop_private.h"
#include "pfvra/general/err.h"
#include "pfvra/ipu2/ipu_status.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card.h"
#include "platform/board/bd_copier.h"
#include "platform/board/bd_copier1.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"
#include "tests/support/copier_link.h"
#include "tests/support/pf_library.h"

namespace {

bool link_idle() { return copier_status_text().rfind("printer-mode: idle\n", 0) == 0; }

// The library's card on board 0, its link up to the copier just attached there.
void link_up()
{
    ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << err_code();
    ASSERT_TRUE(pf_until(link_idle)) << copier_status_text();
}

// The device and the card closed, the copier detached from board 0.
void link_down()
{
    PF_close_device();
    card_close();
    PF_set_render_hardware(0, 0, 0);
    bd_link_attach(nt_board(0), nullptr);
}

// One page: white paper and a rectangle of the colour (r, g, b) in the top left corner.
int draw(double r, double g, double b)
{
    PF_gc_color_flat(1, 1, 1);
    gob *paper = PF_page_fill();
    PF_gc_color_flat(r, g, b);
    PF_rect(10, 10, 40, 30);
    gob *box = PF_draw(PF_path());
    return PF_render(PF_over(box, paper));
}

class cop_link_print : public pf_library_test {
protected:
    bd_copier *sim = nullptr;
    void SetUp() override
    {
        pf_library_test::SetUp();
        sim = bd_copier_create(5);
        bd_copier_board_param(sim, 518 & 127);
        bd_copier_attach(sim, nt_board(0));
        link_up();
    }
    void TearDown() override
    {
        link_down();
        bd_copier_destroy(sim);
        pri_clear_params();
        pf_library_test::TearDown();
    }
    // "zlv" opened for raw planes on the A4 sheets of tray 1 (200 dpi across with half_across:
    // half the bytes), the copier told the size of a plane; null when it does not open.
    cop_printer *open_a4(int rwup, int copies = 1, int half_across = 0, const char *duplex = nullptr)
    {
        pri_clear_params();
        PF_set_dev_param("compression", "none", 0);
        PF_set_dev_param("rwup", nullptr, rwup);
        PF_set_dev_param("num_copies", nullptr, copies);
        PF_set_dev_param("paper_width", nullptr, 210);
        PF_set_dev_param("paper_height", nullptr, 297);
        if (duplex)
            PF_set_dev_param("duplex", duplex, 0);
        if (half_across)
            PF_set_dev_param("render_resolution_x", nullptr, 7.874016);
        if (PF_device("zlv", nullptr, 0, 0, 50, 40) != 1)
            return nullptr;
        cop_printer *d = (cop_printer *)pri_current_device();
        if (d)
            bd_copier_set_plane_bytes(sim, plane_bytes(d));
        return d;
    }
    static u32 plane_bytes(const cop_printer *d) { return (u32)((d->top + d->rec.height + d->bottom) * d->stride); }
};

// The colours of the pages of a job: blue (magenta and cyan toner), yellow, red.
const double page_colour[3][3] = {{0.1, 0.5, 0.9}, {1, 1, 0}, {0.9, 0.1, 0.1}};

// What the copier printed from plane `from` on, sheet by sheet: each sheet's planes (a blank back
// has one, the black plane of an eject page) and the page it shows, by the sums of its planes
// compared with those of the first sheet of each page.
struct sheet {
    std::vector<std::vector<u8>> planes;
    std::vector<double> sums;
};
std::vector<sheet> sheets_printed(bd_copier *c, u32 plane, const std::vector<int> &planes_per_sheet)
{
    std::vector<sheet> out;
    int at = 0;
    for (int n : planes_per_sheet) {
        sheet s;
        for (int i = 0; i < n; i++, at++) {
            s.planes.emplace_back(plane);
            if (bd_copier_plane(c, at, s.planes.back().data(), plane) != plane)
                return out;
            double sum = 0;
            for (u8 v : s.planes.back())
                sum += v;
            s.sums.push_back(sum);
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Printing after rendering (the copier is told the sheets and ends each run itself once every
// plane has arrived) and rendering while printing (the copier prints until stopped; the protocol
// stops it once the card has sent the page's last sheet): every sheet reaches the copier plane by
// plane, in order, each page as many times as the copies asked for; duplex fronts go newest first,
// then the backs oldest first, an odd page count ending with a blank back.
struct run {
    const char *name;
    int pages, copies, duplex, rwup;
    std::vector<int> order;   // the pages of the sheets in the order printed; -1 a blank back
};
const run runs[] = {{"one_page", 1, 1, 0, 0, {0}},
                    {"two_pages", 2, 1, 0, 0, {0, 1}},
                    {"two_copies", 1, 2, 0, 0, {0, 0}},
                    {"while_rendering_two_pages_two_copies", 2, 2, 0, 1, {0, 0, 1, 1}},
                    {"while_rendering_duplex_three_pages", 3, 1, 1, 1, {2, 0, 1, -1}}};

class cop_link_run : public cop_link_print, public ::testing::WithParamInterface<run> {};

TEST_P(cop_link_run, pages_reach_the_copier_plane_by_plane)
{
    const run &r = GetParam();
    cop_printer *d = open_a4(r.rwup, r.copies, r.pages * r.copies > 2, r.duplex ? "long" : nullptr);
    ASSERT_NE(d, nullptr) << PF_error();
    ASSERT_STREQ(d->rec.type_name, "zlv");
    ASSERT_EQ(d->rwup, r.rwup);
    u32 plane = plane_bytes(d);
    for (int p = 0; p < r.pages; p++)
        ASSERT_EQ(draw(page_colour[p][0], page_colour[p][1], page_colour[p][2]), 1) << PF_error();
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
    std::vector<int> planes_per_sheet;
    for (int page : r.order)
        planes_per_sheet.push_back(page < 0 ? 1 : COP_PLANES);
    int planes = 0;
    for (int n : planes_per_sheet)
        planes += n;
    EXPECT_EQ(bd_copier_planes(sim), planes);
    EXPECT_EQ(bd_copier_sheets(sim), (int)r.order.size());
    EXPECT_FALSE(bd_copier_printing(sim));
    if (r.rwup)
        EXPECT_GE(bd_copier_count(sim, 65), 1) << "the copier printing until stopped was stopped";
    else
        EXPECT_EQ(bd_copier_count(sim, 65), 0) << "the runs ended by themselves, not stopped";
    std::vector<sheet> got = sheets_printed(sim, plane, planes_per_sheet);
    ASSERT_EQ(got.size(), r.order.size());
    // The first sheet of each page stands for it; every copy is the same, and each page is its
    // own (a back page is turned, so only its sums are compared).
    std::vector<int> first(3, -1);
    for (size_t i = 0; i < r.order.size(); i++)
        if (r.order[i] >= 0 && first[(size_t)r.order[i]] < 0)
            first[(size_t)r.order[i]] = (int)i;
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("sheet " + std::to_string(i));
        int page = r.order[i];
        if (page < 0) {
            EXPECT_EQ(got[i].sums[0], 0) << "a blank back";
            continue;
        }
        EXPECT_GT(got[i].sums[0] + got[i].sums[1] + got[i].sums[2], 0) << "the page's box";
        const sheet &ref = got[(size_t)first[(size_t)page]];
        EXPECT_EQ(got[i].planes, ref.planes) << "a copy of page " << page;
        for (int other = 0; other < r.pages; other++) {
            if (other != page && first[(size_t)other] >= 0) {
                EXPECT_NE(got[i].sums, got[(size_t)first[(size_t)other]].sums) << "page " << page << " is its own";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(runs, cop_link_run, ::testing::ValuesIn(runs),
                         [](const ::testing::TestParamInfo<run> &i) { return std::string(i.param.name); });

// Rendering while printing at the device's own resolution: the copier prints until stopped and
// the link manager stops it once the pass counter moves off a sheet's boundary (the copier going
// on with a sheet the card will not feed).
TEST_F(cop_link_print, a_page_printed_while_rendering_ends_its_run)
{
    ASSERT_NE(open_a4(1), nullptr) << PF_error();
    ASSERT_EQ(draw(0.1, 0.5, 0.9), 1) << PF_error();
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
    EXPECT_EQ(bd_copier_planes(sim), COP_PLANES);
    EXPECT_EQ(bd_copier_sheets(sim), 1);
    EXPECT_FALSE(bd_copier_printing(sim));
}

// One abort ends a job while the copier prints it: rendering while printing, with the copier's
// pass reports held (it waits, say for paper) and its first sheet under way, and printing after
// rendering, once the copier has taken the first plane of three copies.  The next job prints in
// full.  A watchdog repeats the abort after two minutes (a second request used to be needed) and
// the test then fails.
TEST_F(cop_link_print, one_abort_ends_a_run)
{
    for (int rwup = 1; rwup >= 0; rwup--) {
        SCOPED_TRACE(rwup ? "while rendering" : "after rendering");
        ASSERT_NE(open_a4(rwup, 3), nullptr) << PF_error();
        int from = bd_copier_planes(sim);
        bd_pp_hold(nt_board(0), rwup);
        std::mutex m;
        std::condition_variable cv;
        bool done = false, fired = false;
        std::thread aborter([&] {
            pf_until([&] { return bd_copier_printing(sim) && (rwup || bd_copier_planes(sim) > from); });
            if (rwup)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            PF_abort_render();
            std::unique_lock<std::mutex> g(m);
            if (!cv.wait_for(g, std::chrono::seconds(120), [&] { return done; }))
                fired = true, PF_abort_render();
        });
        int drawn = draw(0.1, 0.5, 0.9), closed = PF_close_device();
        {
            std::lock_guard<std::mutex> g(m);
            done = true;
        }
        cv.notify_all();
        aborter.join();
        EXPECT_FALSE(fired) << "one abort did not end the job";
        EXPECT_EQ(drawn && closed, 0) << "the job was aborted";
        EXPECT_FALSE(bd_copier_printing(sim));
        bd_pp_hold(nt_board(0), 0);

        // The copier is ready for the next job.
        from = bd_copier_planes(sim);
        ASSERT_NE(open_a4(rwup), nullptr) << PF_error();
        ASSERT_EQ(draw(1, 1, 0), 1) << PF_error();
        EXPECT_EQ(PF_close_device(), 1) << PF_error();
        EXPECT_EQ(bd_copier_planes(sim) - from, COP_PLANES);
    }
}

class cop_link1_print : public pf_library_test {
protected:
    bd_copier1 *sim = nullptr;
    void SetUp() override
    {
        pf_library_test::SetUp();
        sim = bd_copier1_create();
        bd_copier1_attach(sim, nt_board(0));
        link_up();
    }
    void TearDown() override
    {
        link_down();
        bd_copier1_destroy(sim);
        pri_clear_params();
        pf_library_test::TearDown();
    }
    struct printed {
        uint64_t hash;
        std::vector<double> sums;
    };
    std::vector<printed> sheets(int from)
    {
        std::vector<printed> out;
        for (int i = from; i < bd_copier1_sheets(sim); i++) {
            printed p{0, std::vector<double>(COP_PLANES)};
            p.sums.resize((size_t)bd_copier1_sheet(sim, i, &p.hash, p.sums.data(), COP_PLANES));
            out.push_back(p);
        }
        return out;
    }
};

// The first generation: the copier talks first and the card answers each of its packets; it
// renders no page while printing and prints each page's copies from the image data the card sends.
// A job of two pages and two copies, the printer's defaults asking for rendering while printing:
// every sheet has the page's four planes, copies are equal, pages differ, in order, and every run
// ended by itself.
TEST_F(cop_link1_print, pages_and_copies_reach_the_copier)
{
    const int copies = 2;
    int from = bd_copier1_sheets(sim), starts = bd_copier1_prints(sim);
    pri_clear_params();
    PF_set_dev_param("paper_width", nullptr, 210);
    PF_set_dev_param("paper_height", nullptr, 297);
    PF_set_dev_param("num_copies", nullptr, copies);
    PF_set_dev_param("render_resolution_x", nullptr, 7.874016);   // 200 dpi across: half the bytes
    ASSERT_EQ(PF_device("zlv", nullptr, 0, 0, 50, 40), 1) << PF_error();
    cop_printer *d = (cop_printer *)pri_current_device();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->rwup, 0) << "the first generation cannot";
    for (int p = 0; p < 2; p++)
        ASSERT_EQ(draw(page_colour[p][0], page_colour[p][1], page_colour[p][2]), 1) << PF_error();
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
    std::vector<printed> got = sheets(from);
    ASSERT_EQ(got.size(), (size_t)(2 * copies));
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("sheet " + std::to_string(i));
        EXPECT_EQ(got[i].sums.size(), (size_t)COP_PLANES);
        EXPECT_GT(got[i].sums[0] + got[i].sums[1], 0) << "the page's box";
        const printed &first = got[i / (size_t)copies * (size_t)copies];
        EXPECT_EQ(got[i].hash, first.hash) << "a copy";
        if (i >= (size_t)copies) {
            EXPECT_NE(got[i].sums, got[0].sums) << "the second page is its own";
        }
    }
    EXPECT_EQ(bd_copier1_prints(sim) - starts, 2) << "a run a page";
    EXPECT_EQ(bd_copier1_stops(sim), 0) << "the runs ended by themselves";
    EXPECT_FALSE(bd_copier1_printing(sim));
}

}  // namespace
