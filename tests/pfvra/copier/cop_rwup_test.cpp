// "zlv" rendering while the copier prints: pages stream through the driver's ping-pong transfers
// to the simulated copier while later pages render; pages the copier is still printing take the
// next frames.  The planes the copier receives equal those of the same pages stored then printed
// (and of "memory_image"); page sequences with copies and duplex; an abort in the middle of a
// page leaves the card and its queues usable; each allocation failing in turn.
#include <cmath>
#include <cstring>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/copier/cop_private.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu_gen1.h"
#include "pfvra/ipu2/ipu_link.h"
#include "pfvra/os/os.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_xfer.h"
#include "pfvra/sqm/pool.h"
#include "platform/board/bd_copier.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"
#include "tests/support/fake_copier.h"
#include "tests/support/pf_library.h"

namespace {

const f64 RES = 15.748031;
enum {
    PRINT_PAGE = 6,
    READY_FOR_PAGE = 10,
    JOB_UNDER_WAY = 11,
    STATE_QUERY = 13,
    PRINT_PAGE_ALT = 15,
    COUNT_QUERY = 16,
    MAX_COPIES = 17,
    STATE_VALUE = 19,
    PAPER_ALLOWED = 21,
    CAPABILITY = 24
};

u32 rgb(u32 r, u32 g, u32 b) { return 0xff000000u | b << 16 | g << 8 | r; }

// A call to the copier: 'P' print_page (or 'p' for a page that takes no further frames) or 'A'
// print_page_alt, with its side (phase), sheets
// (print_page) or sheets expected so far (print_page_alt), and toner mask.
struct call {
    char kind;
    int side, sheets, mask;
    bool operator==(const call &o) const { return kind == o.kind && side == o.side && sheets == o.sheets && mask == o.mask; }
};
std::vector<call> calls;
int render_while_printing = 1;
int no_reprint;   // the copier does not reprint a page already on the card (capability 3)
int rendering;   // lines are going into the device

class rwup : public pf_library_test {
protected:
    fake_copier &f = fake_copier::get();
    bd_copier *cp = nullptr;
    i32 width = 40, height = 216, left = 3, top = 2;   // strips of 200 and 16 lines below a 2-line margin
    void SetUp() override
    {
        pf_library_test::SetUp();
        f.reset();
        f.on(0, [](const std::vector<double> &) {
            while (card_thread_sleep(5)) {
            }
            return 0;
        });
        // Each new page starts with the copier holding its passes, so the pages that follow are
        // added while it prints; waiting for the copier to finish lets it go.
        f.on(READY_FOR_PAGE, [](const std::vector<double> &) {
            bd_pp_hold(nt_board(0), 1);
            return 1;
        });
        f.on(PRINT_PAGE, [](const std::vector<double> &a) {
            calls.push_back(call{a[5] ? 'P' : 'p', (int)a[4], (int)a[2], (int)a[0]});
            return 1;
        });
        f.on(PRINT_PAGE_ALT, [](const std::vector<double> &a) {
            calls.push_back(call{'A', (int)a[3], (int)a[2], (int)a[0]});
            return 1;
        });
        f.on(JOB_UNDER_WAY, [](const std::vector<double> &) {
            if (!rendering)   // not the checks while a page renders
                bd_pp_hold(nt_board(0), 0);
            return 0;
        });
        f.answer(STATE_QUERY, 1);
        f.started = 0;   // the copier shows nothing of a page's start (no wait for it)
        f.answer(PAPER_ALLOWED, 0);   // no pairs unless a test asks for them
        f.pairing = -1;               // the copier takes the pairs it is asked for
        render_while_printing = 1;
        no_reprint = 0;
        f.on(CAPABILITY, [](const std::vector<double> &a) {
            return a[0] == IPU_CAP_DUPLEX || (a[0] == IPU_CAP_RENDER_WHILE_PRINTING && render_while_printing) ||
                           (a[0] == IPU_CAP_NO_REPRINT && no_reprint)
                       ? 1
                       : 0;
        });
        calls.clear();
        rendering = 0;
        ipu_link_set_probes([] { return fake_copier::get().table(); }, [] { return fake_copier::get().table(); });
        paper();
        ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
        cp = bd_copier_create(5);
        bd_copier_attach(cp, nt_board(0));
    }
    void TearDown() override
    {
        PF_close_device();
        bd_pp_hold(nt_board(0), 0);
        bd_link_attach(nt_board(0), nullptr);
        bd_copier_destroy(cp);
        card_close();
        PF_set_render_hardware(0, 0, 0);
        ipu_link_set_probes(ipu2_probe, ipu1_probe);
        pri_clear_params();
        f.reset();
        pf_library_test::TearDown();
    }
    // The printable area the copier chooses on a sheet 4 pixels wider and 3 higher.
    void paper()
    {
        fake_copier::paper_out &p = f.paper;
        p.width = width, p.height = height, p.left = left, p.top = top;
        f64 m[6] = {RES, 0, 0, -RES, 0, (f64)height};
        memcpy(p.matrix, m, sizeof m);
        p.size[0] = (f32)((width + left + 4) / RES);
        p.size[1] = (f32)((height + top + 3) / RES);
    }
    cop_printer *open()
    {
        cop_printer *d = (cop_printer *)pri_open_device("zlv", 1, nullptr);
        if (d)
            bd_copier_set_plane_bytes(cp, (u32)((d->top + d->rec.height + d->bottom) * d->stride));
        return d;
    }
    // One page into the device, rendered again while its blocks overflow; stop_after: the line
    // after which rendering stops (-1 is returned).
    template <class F>
    int page(cop_printer *d, const char *options, F px, int stop_after = -1)
    {
        device_record *r = &d->rec;
        int repeat = 1;
        for (int k = 0; repeat && k < 4; k++) {
            if (!r->ops->begin_page(r, 1, options))
                return 0;
            edil_band_state band = {};
            if (!r->ops->next_band_buffer(r, &band))
                return 0;
            rendering = 1;
            for (i32 y = 0; y < r->height; y++) {
                if (y == stop_after)
                    return rendering = 0, -1;
                si_wait_all();
                for (i32 x = 0; x < r->width; x++)
                    band.line[x] = px(x, y);
                if (!r->ops->next_band_buffer(r, &band) && y + 1 < r->height)
                    return rendering = 0, 0;
            }
            rendering = 0;
            if (!r->ops->end_page(r, &repeat))
                return 0;
        }
        return 1;
    }
    std::vector<std::vector<u8>> planes_from(int first)
    {
        std::vector<std::vector<u8>> v;
        for (int k = first; k < bd_copier_planes(cp); k++) {
            v.emplace_back(bd_copier_plane(cp, k, nullptr, 0));
            bd_copier_plane(cp, k, v.back().data(), v.back().size());
        }
        return v;
    }
};

u32 shade(int page, i32 x, i32 y)
{
    return x < 20 ? rgb(30 + 60 * (u32)page, 140, 220) : rgb((u32)(y % 256), 255 - (u32)(y % 256), 60 * (u32)page);
}

// Three pages, two copies of each: while rendering, the first page starts the copier's page and
// the next two are added to it; the copier receives the planes of each copy exactly as it does
// when every page is stored, then printed on its own.  One copy with pairs: the first two pages
// print as a pair (their planes in turn), the last alone, as they do when stored; a copier that
// refuses the pair gets its pages one after the other.  Coded and raw planes.
TEST_F(rwup, pages_printed_while_rendering_equal_pages_stored_then_printed)
{
    for (int pairs = 0; pairs < 3; pairs++)
    for (const char *compression : {"jpeg", "none"}) {
        SCOPED_TRACE(compression);
        SCOPED_TRACE(pairs == 2 ? "pairs refused" : pairs ? "pairs" : "copies");
        std::vector<std::vector<u8>> got[2];
        f.answer(PAPER_ALLOWED, pairs != 0);
        f.pairing = pairs == 2 ? 0 : -1;
        size_t planes = pairs ? 12 : 24;
        for (int mode = 0; mode < 2; mode++) {
            render_while_printing = mode;
            calls.clear();
            pri_clear_params();
            pri_set_param("compression", compression, 0);
            pri_set_param("num_copies", nullptr, pairs ? 1 : 2);
            int first = bd_copier_planes(cp);
            u64 paced = bd_copier_paced_bytes(cp);
            cop_printer *d = open();
            ASSERT_NE(d, nullptr) << err_code();
            ASSERT_EQ(d->rwup, mode);
            for (int k = 0; k < 3; k++)
                ASSERT_EQ(page(d, "", [k](i32 x, i32 y) { return shade(k, x, y); }), 1) << err_code();
            ASSERT_EQ(d->rec.ops->destroy(&d->rec), 1) << err_code();
            got[mode] = planes_from(first);
            EXPECT_EQ(si_work_queue(), si_queue(SI_QUEUE_SECONDARY)) << "the secondary queue has its ring back";
            if (mode) {
                if (pairs == 2)
                    EXPECT_TRUE(calls == (std::vector<call>{{'P', 0, 2, 15}, {'A', 0, 3, 15}}));
                else if (pairs)
                    EXPECT_TRUE(calls == (std::vector<call>{{'P', 0, 2, 15}, {'P', 0, 1, 15}}));
                else
                    EXPECT_TRUE(calls == (std::vector<call>{{'P', 0, 2, 15}, {'A', 0, 4, 15}, {'A', 0, 6, 15}}));
                EXPECT_GT(bd_copier_paced_bytes(cp), paced) << "the passes went through the transfer engine";
                EXPECT_TRUE(si_pingpong_done());
            }
        }
        ASSERT_EQ(got[0].size(), planes);
        ASSERT_EQ(got[1].size(), planes);
        for (size_t k = 0; k < planes; k++)
            EXPECT_TRUE(got[1][k] == got[0][k]) << "plane " << k;
        if (pairs)
            EXPECT_TRUE(got[1][0] != got[1][1] && got[1][8] != got[1][0]) << "pages differ";
        else
            EXPECT_TRUE(got[1][0] == got[1][4] && got[1][8] != got[1][0]) << "copies repeat, pages differ";
    }
}

// A page drawn by the renderer and printed while rendering reaches the copier as "memory_image"
// renders it (toner bytes within 3, margins blank).
TEST_F(rwup, rendered_page_matches_the_memory_image)
{
    height = 20, top = 0;   // one strip a plane
    paper();
    const double pw = width / RES, ph = height / RES;
    auto draw = [] {
        PF_gc_color_flat(1, 1, 1);
        gob *paper = PF_page_fill();
        PF_gc_color_flat(0.1, 0.5, 0.9);
        PF_rect(0.2, 0.2, 1.2, 0.8);
        return PF_render(PF_over(PF_draw(PF_path()), paper));
    };
    std::vector<u8> ref((size_t)width * height * 3);
    memory_image_desc m = {width, height, RES, RES, 3, 8, width * 3, 0, "RGB_linear", ref.data()};
    PF_set_dev_param("antialias", nullptr, 0);
    ASSERT_EQ(PF_device("memory_image", &m, 0, 0, pw, ph), 1) << PF_error();
    ASSERT_EQ(draw(), 1) << PF_error();
    PF_close_device();
    ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
    PF_set_dev_param("antialias", nullptr, 0);
    PF_set_dev_param("compression", "none", 0);
    ASSERT_EQ(PF_device("zlv", nullptr, 0, 0, pw, ph), 1) << PF_error();
    cop_printer *d = (cop_printer *)pri_current_device();
    ASSERT_TRUE(d && d->rwup);
    bd_copier_set_plane_bytes(cp, (u32)((d->top + height + d->bottom) * d->stride));
    int first = bd_copier_planes(cp);
    rendering = 1;
    ASSERT_EQ(draw(), 1) << PF_error();
    ASSERT_EQ(draw(), 1) << PF_error();   // the second page is added to the first's
    rendering = 0;
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
    EXPECT_TRUE(calls == (std::vector<call>{{'P', 0, 1, 15}, {'A', 0, 2, 15}}));
    std::vector<std::vector<u8>> got = planes_from(first);
    ASSERT_EQ(got.size(), 8u);
    i32 stride = left + width + 4;
    for (int k = 0; k < 8; k++) {
        SCOPED_TRACE(k);
        int worst = 0;
        for (i32 y = 0; y < height + 3; y++)
            for (i32 x = 0; x < stride; x++) {
                int v = got[(size_t)k][(size_t)(y * stride + x)];
                if (y >= height || x < left || x >= left + width) {
                    worst = std::max(worst, v * 100);   // margins blank
                    continue;
                }
                const u8 *c = &ref[(size_t)(y * width + x - left) * 3];
                f32 in[3] = {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f}, out[4];
                cop_rgb_to_cmyk(in, out);
                worst = std::max(worst, std::abs(v - (int)std::lround(out[cop_plane_channel[k % 4]])));
            }
        EXPECT_LE(worst, 3);
    }
}

// Page sequences while rendering: which pages start a copier page (P) and which are added to the
// running one (A, with the sheets expected so far), and the planes the copier receives.  A page
// with other toner, or copies beyond what the copier takes at once, waits for the running page.
// A copier that does not reprint: at the end of the job the last sheet starts a page of its own
// that takes nothing more (p).  Pairs: with one copy pages go two at a time (a pair per pass), a
// page the copier takes in pairs takes pairs only, and a copier that refuses a pair gets its pages
// one after the other and no pairs from then on; in duplex (with copies) fronts and backs pair.
// Fronts and backs never share a page.  With pairs on, copies of a page go two at a time.  A page
// cut short prints what it owes again.
TEST_F(rwup, page_sequences)
{
    struct row {
        const char *what;
        const char *duplex;
        int copies, most, no_reprint;
        int pairs;                          // 0 none, 1 the copier takes them, 2 it refuses them
        std::vector<const char *> pages;
        std::vector<call> calls;
        std::vector<int> told = {};         // the sheets the copier says each page finished
        int held = 0;                       // the copier holds fronts for the backs still owed
    } rows[] = {
        {"simplex", nullptr, 1, 99, 0, 0, {"", "", "", ""},
         {{'P', 0, 1, 15}, {'A', 0, 2, 15}, {'A', 0, 3, 15}, {'A', 0, 4, 15}}},
        {"other toner", nullptr, 1, 99, 0, 0, {"", "black", "black", ""},
         {{'P', 0, 1, 15}, {'P', 0, 1, 8}, {'A', 0, 2, 8}, {'P', 0, 1, 15}}},
        {"copies limited", nullptr, 5, 2, 0, 0, {""}, {{'P', 0, 2, 15}, {'P', 0, 2, 15}, {'P', 0, 1, 15}}},
        // A page takes no more sheets than the copier takes at once.
        {"pages limited", nullptr, 1, 2, 0, 0, {"", "", ""}, {{'P', 0, 1, 15}, {'A', 0, 2, 15}, {'P', 0, 1, 15}}},
        // Batches of three sheets: fronts newest first, then the backs in a page of their own (the
        // copier feeds a page's sheets from one source); the odd last page gets a blank back,
        // which differs in toner.
        {"duplex", "long", 1, 99, 0, 0, {"", "", "", "", ""},
         {{'P', 1, 1, 15}, {'A', 1, 2, 15}, {'A', 1, 3, 15}, {'P', 2, 1, 15}, {'A', 2, 2, 15}, {'P', 2, 1, 8}}},
        {"duplex copies", "short", 2, 99, 0, 0, {"", ""}, {{'P', 1, 2, 15}, {'P', 2, 2, 15}}},
        {"duplex, no reprint", "long", 1, 99, 1, 0, {"", "", "", "", ""},
         {{'P', 1, 1, 15}, {'A', 1, 2, 15}, {'A', 1, 3, 15}, {'P', 2, 1, 15}, {'A', 2, 2, 15}, {'p', 2, 1, 8}}},
        {"duplex copies, no reprint", "short", 2, 99, 1, 0, {"", ""}, {{'p', 1, 2, 15}, {'p', 2, 2, 15}}},
        {"pairs", nullptr, 1, 99, 0, 1, {"", "", "", "", ""}, {{'P', 0, 2, 15}, {'A', 0, 4, 15}, {'P', 0, 1, 15}}},
        {"pairs, other toner", nullptr, 1, 99, 0, 1, {"", "black", "black", ""},
         {{'P', 0, 1, 15}, {'P', 0, 2, 8}, {'P', 0, 1, 15}}},
        {"pairs, a sheet at a time", nullptr, 1, 1, 0, 1, {"", ""}, {{'P', 0, 1, 15}, {'P', 0, 1, 15}}},
        {"pairs refused", nullptr, 1, 99, 0, 2, {"", "", "", ""}, {{'P', 0, 2, 15}, {'A', 0, 3, 15}, {'A', 0, 4, 15}}},
        // Copies of a page go two at a time: an even count leaves the page open to the next page,
        // an odd one ends it with half a pass.
        {"pairs, copies", nullptr, 2, 99, 0, 1, {"", ""}, {{'P', 0, 2, 15}, {'A', 0, 4, 15}}},
        {"pairs, odd copies", nullptr, 5, 99, 0, 1, {"", ""}, {{'P', 0, 5, 15}, {'P', 0, 5, 15}}},
        // A page the copier ends two sheets short: the last two pages print again.
        {"simplex cut short", nullptr, 1, 99, 0, 0, {"", "", "", ""},
         {{'P', 0, 1, 15}, {'A', 0, 2, 15}, {'A', 0, 3, 15}, {'A', 0, 4, 15}, {'P', 0, 1, 15}, {'A', 0, 2, 15}},
         {2}},
        // A copier that tells 0 sheets finished says nothing: the page is not printed again.
        {"simplex, the copier tells 0", nullptr, 1, 99, 0, 0, {"", "", "", ""},
         {{'P', 0, 1, 15}, {'A', 0, 2, 15}, {'A', 0, 3, 15}, {'A', 0, 4, 15}}, {0}},
        // Duplex pairs (copies only): a front with the one before it, a back with the one after;
        // a blank back differs in toner from the back before it.
        {"duplex pairs", "short", 2, 99, 0, 1, {"", "", "", ""}, {{'P', 1, 4, 15}, {'P', 2, 4, 15}}},
        {"duplex pairs, odd", "short", 2, 99, 0, 1, {"", "", ""}, {{'P', 1, 4, 15}, {'P', 2, 2, 15}, {'P', 2, 2, 8}}},
        // A page of backs the copier ends a sheet short: the last back prints again, after its
        // front when the copier holds no fronts any more.
        {"duplex cut short", "long", 1, 99, 0, 0, {"", "", "", ""},
         {{'P', 1, 1, 15}, {'A', 1, 2, 15}, {'P', 2, 1, 15}, {'A', 2, 2, 15}, {'P', 1, 1, 15}, {'P', 2, 1, 15}},
         {-1, 1}},
        {"duplex cut short, fronts held", "long", 1, 99, 0, 0, {"", "", "", ""},
         {{'P', 1, 1, 15}, {'A', 1, 2, 15}, {'P', 2, 1, 15}, {'A', 2, 2, 15}, {'P', 2, 1, 15}}, {-1, 1}, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        f.answer(MAX_COPIES, r.most);
        no_reprint = r.no_reprint;
        f.answer(PAPER_ALLOWED, r.pairs != 0);
        f.pairing = r.pairs == 2 ? 0 : -1;
        f.script(STATE_VALUE, r.told);
        f.answer(COUNT_QUERY, 0);   // no pages left over at open
        pri_clear_params();
        pri_set_param("num_copies", nullptr, r.copies);
        if (r.duplex)
            pri_set_param("duplex", r.duplex, 0);
        calls.clear();
        int first = bd_copier_planes(cp);
        cop_printer *d = open();
        ASSERT_NE(d, nullptr) << err_code();
        f.answer(COUNT_QUERY, r.held);
        for (const char *o : r.pages)
            ASSERT_EQ(page(d, o, [](i32 x, i32) { return rgb((u32)x, 0, 0); }), 1) << err_code();
        ASSERT_EQ(d->rec.ops->destroy(&d->rec), 1) << err_code();
        EXPECT_EQ(calls.size(), r.calls.size());
        int planes = 0, sheets = 0;
        for (size_t i = 0; i < calls.size() && i < r.calls.size(); i++) {
            const call &c = calls[i];
            EXPECT_TRUE(c == r.calls[i]) << "call " << i << ": " << c.kind << " side " << c.side << " sheets "
                                         << c.sheets << " mask " << c.mask;
            planes += (c.kind != 'A' ? c.sheets : c.sheets - sheets) * (c.mask == 8 ? 1 : 4);
            sheets = c.sheets;   // print_page_alt counts the page's sheets so far
        }
        EXPECT_EQ(bd_copier_planes(cp) - first, planes);
    }
}

// An abort while a page prints and the next renders stops the ping-pong transfers and gives the
// queue its ring back; the next job prints.
TEST_F(rwup, abort_mid_stream_leaves_the_card_usable)
{
    height = 20;
    paper();
    cop_printer *d = open();
    ASSERT_NE(d, nullptr);
    auto px = [](i32, i32) { return rgb(10, 20, 30); };
    ASSERT_EQ(page(d, "", px), 1);
    EXPECT_EQ(d->rw_open, 1) << "the copier holds the page";
    ASSERT_EQ(page(d, "", px, 11), -1);
    rip_set_abort(1);
    d->rec.ops->abort_page(&d->rec);
    rip_set_abort(0);
    EXPECT_EQ(d->rw_open, 0);
    EXPECT_TRUE(si_pingpong_done());
    EXPECT_EQ(si_work_queue(), si_queue(SI_QUEUE_SECONDARY));
    d->rec.ops->destroy(&d->rec);
    err_clear();
    bd_pp_hold(nt_board(0), 0);
    int first = bd_copier_planes(cp);
    calls.clear();
    d = open();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(page(d, "", px), 1);
    ASSERT_EQ(page(d, "", px), 1);
    EXPECT_EQ(d->rec.ops->destroy(&d->rec), 1) << err_code();
    EXPECT_EQ(bd_copier_planes(cp) - first, 8);
    EXPECT_TRUE(calls == (std::vector<call>{{'P', 0, 1, 15}, {'A', 0, 2, 15}}));
}

TEST_F(rwup, each_allocation_failing_in_turn)
{
    height = 20;
    paper();
    auto px = [](i32 x, i32) { return x < 9 ? rgb(0, 0, 0) : rgb(250, 10, 100); };
    for (i32 n = 1; n < 400; n++) {
        pri_clear_params();
        pool_fail_at(rip.pool, n);
        cop_printer *d = open();
        int ok = d != nullptr;
        for (int k = 0; ok && k < 3; k++)
            ok = page(d, "", px) == 1;
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (d && !d->rec.ops->destroy(&d->rec))
            ok = 0;
        if (!ok) {
            EXPECT_EQ(err_code(), 902025) << "allocation " << n;
            err_clear();
        }
        EXPECT_EQ(f.count(1), f.count(2)) << "allocation " << n;   // every job begun was ended
        EXPECT_TRUE(si_pingpong_done()) << "allocation " << n;
        EXPECT_EQ(si_work_queue(), si_queue(SI_QUEUE_SECONDARY)) << "allocation " << n;
        ASSERT_EQ(pool_check(rip.pool, nullptr), 1);
        bd_pp_hold(nt_board(0), 0);
        if (!fired)
            break;
        ASSERT_LT(n, 399);
    }
}

}  // namespace

// A copier that will not begin a page (the protocol's begin_page fails: it waits for the copier's
// status on a thread of its own while the frame is staged for the card) fails the page that
// starts the print with begin_page's error, and nothing is printed.
TEST_F(rwup, a_page_the_copier_will_not_begin_fails_with_its_error)
{
    f.on(4, [](const std::vector<double> &) { return err_issue(IPU2_ERR_MODE), 0; });
    cop_printer *d = open();
    ASSERT_NE(d, nullptr) << PF_error();
    EXPECT_EQ(page(d, "", [](i32 x, i32 y) { return shade(0, x, y); }), 0);
    EXPECT_EQ(err_code(), IPU2_ERR_MODE);
    err_clear();
    EXPECT_TRUE(calls.empty()) << "print_page after a failed begin_page";
    EXPECT_EQ(bd_copier_planes(cp), 0);
    d->rec.ops->destroy(&d->rec);
    err_clear();
}
