// "zlv", the copier printer, end to end over the real second-generation copier link: the library
// runs on a board with the simulated copier on its link, the link manager probes it and speaks
// the protocol, and rendered pages go to it as the card's programs send them.  The copier must
// receive every plane of every page and each job must end cleanly.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/general/err.h"
#include "pfvra/ipu2/ipu_status.h"
#include "pfvra/pri/cop_private.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card.h"
#include "platform/board/bd_copier.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"
#include "tests/support/pf_library.h"

namespace {

// Generous: the link comes up within a few seconds on a quiet machine.
bool until(const std::function<bool()> &done, int seconds = 120)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string link_text()
{
    char b[600];
    int n = ipu_status_text(0, 0, b, sizeof b);
    return std::string(b, (size_t)(n > 0 ? n : 0));
}

bool link_idle() { return link_text().rfind("printer-mode: idle\n", 0) == 0; }

class cop_link_print : public pf_library_test {
protected:
    bd_copier *sim = nullptr;
    void SetUp() override
    {
        pf_library_test::SetUp();
        sim = bd_copier_create(5);
        bd_copier_board_param(sim, 518 & 127);
        bd_copier_attach(sim, nt_board(0));
        ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << err_code();
        ASSERT_TRUE(until(link_idle)) << link_text();
    }
    void TearDown() override
    {
        PF_close_device();
        card_close();
        PF_set_render_hardware(0, 0, 0);
        bd_link_attach(nt_board(0), nullptr);
        bd_copier_destroy(sim);
        pri_clear_params();
        pf_library_test::TearDown();
    }
    // One page: white paper and a rectangle of the colour (r, g, b) in the top left corner.
    static int draw(double r, double g, double b)
    {
        PF_gc_color_flat(1, 1, 1);
        gob *paper = PF_page_fill();
        PF_gc_color_flat(r, g, b);
        PF_rect(10, 10, 40, 30);
        gob *box = PF_draw(PF_path());
        return PF_render(PF_over(box, paper));
    }
};

// Printing after rendering: the copier is told the sheets and ends each run itself once every
// plane has arrived.  One page, two pages of one job, and one page in two copies.
TEST_F(cop_link_print, pages_reach_the_copier_plane_by_plane)
{
    struct run {
        const char *name;
        int pages, copies;
    } runs[] = {{"one page", 1, 1}, {"two pages", 2, 1}, {"two copies", 1, 2}};
    for (const run &r : runs) {
        SCOPED_TRACE(r.name);
        bd_copier *c = bd_copier_create(5);   // a fresh copier keeps only this job's planes
        bd_copier_board_param(c, 518 & 127);
        bd_copier_attach(c, nt_board(0));
        bd_copier_destroy(sim);
        sim = c;
        pri_clear_params();
        PF_set_dev_param("compression", "none", 0);
        PF_set_dev_param("rwup", nullptr, 0);
        PF_set_dev_param("num_copies", nullptr, r.copies);
        PF_set_dev_param("paper_width", nullptr, 210);   // the A4 sheets in tray 1
        PF_set_dev_param("paper_height", nullptr, 297);
        ASSERT_EQ(PF_device("zlv", nullptr, 0, 0, 50, 40), 1) << PF_error();
        cop_printer *d = (cop_printer *)pri_current_device();
        ASSERT_NE(d, nullptr);
        ASSERT_STREQ(d->rec.type_name, "zlv");
        u32 plane = (u32)((d->top + d->rec.height + d->bottom) * d->stride);
        bd_copier_set_plane_bytes(sim, plane);
        // The first page's box is blue (magenta and cyan toner), the second's yellow only.
        ASSERT_EQ(draw(0.1, 0.5, 0.9), 1) << PF_error();
        if (r.pages > 1) {
            ASSERT_EQ(draw(1, 1, 0), 1) << PF_error();
        }
        EXPECT_EQ(PF_close_device(), 1) << PF_error();
        int sheets = r.pages * r.copies;
        EXPECT_EQ(bd_copier_planes(sim), COP_PLANES * sheets);
        EXPECT_EQ(bd_copier_sheets(sim), sheets);
        EXPECT_FALSE(bd_copier_printing(sim));
        EXPECT_EQ(bd_copier_count(sim, 65), 0) << "the runs ended by themselves, not stopped";
        // Planes in the device's order (magenta first): the first page has magenta toner in its
        // box, the second page other planes; every copy is the same.
        std::vector<std::vector<u8>> got(COP_PLANES * sheets, std::vector<u8>(plane));
        for (int i = 0; i < COP_PLANES * sheets; i++)
            ASSERT_EQ(bd_copier_plane(sim, i, got[i].data(), plane), plane);
        auto blank = [&](int i) { return std::count(got[i].begin(), got[i].end(), 0) == (long)plane; };
        EXPECT_FALSE(blank(0));
        if (r.pages > 1) {
            EXPECT_NE(std::vector<std::vector<u8>>(got.begin() + COP_PLANES, got.end()),
                      std::vector<std::vector<u8>>(got.begin(), got.begin() + COP_PLANES))
                << "the second page is its own";
        }
        for (int i = COP_PLANES; r.copies > 1 && i < COP_PLANES * sheets; i++)
            EXPECT_EQ(got[i], got[i % COP_PLANES]) << "plane " << i;
    }
}

// Rendering while printing: the copier prints until stopped and the link manager stops it when
// the pass counter moves off a sheet's boundary (the copier starting a sheet the card will not
// feed).  Disabled: the simulated board counts a pass when a plane's last byte has been sent, and
// the simulated copier starts no further pass on its own after a sheet when the card feeds none,
// so the counter stays on the boundary, no stop goes out and the run never ends (the device's
// close waits for the job for ever).
TEST_F(cop_link_print, DISABLED_a_page_printed_while_rendering_ends_its_run)
{
    PF_set_dev_param("compression", "none", 0);
    PF_set_dev_param("rwup", nullptr, 1);
    PF_set_dev_param("paper_width", nullptr, 210);
    PF_set_dev_param("paper_height", nullptr, 297);
    ASSERT_EQ(PF_device("zlv", nullptr, 0, 0, 50, 40), 1) << PF_error();
    cop_printer *d = (cop_printer *)pri_current_device();
    ASSERT_NE(d, nullptr);
    bd_copier_set_plane_bytes(sim, (u32)((d->top + d->rec.height + d->bottom) * d->stride));
    ASSERT_EQ(draw(0.1, 0.5, 0.9), 1) << PF_error();
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
    EXPECT_EQ(bd_copier_planes(sim), COP_PLANES);
    EXPECT_EQ(bd_copier_sheets(sim), 1);
    EXPECT_FALSE(bd_copier_printing(sim));
}

}  // namespace
