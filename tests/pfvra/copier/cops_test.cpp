// "zlv" as a scanner: pages scanned by the simulated copier through the second-generation protocol
// and the simulated card's scan transfers and codec, read back through the image registry and
// compared with the copier's chart; the set-up rules; the copier's conditions during a scan; and
// each allocation failing in turn.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/copier/cops.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/icc/icc.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/images.h"
#include "pfvra/ipu2/ipu2.h"
#include "pfvra/ipu2/ipu_link.h"
#include "pfvra/ipu2/ipu_status.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/sqm/pool.h"
#include "platform/board/bd_copier.h"
#include "platform/nt/nt.h"
#include "tests/support/pf_fail_each.h"
#include "tests/support/copier_link.h"
#include "tests/support/pf_library.h"

namespace {

TEST(cops_rules, restart_interval_and_half_width)
{
    const i32 cases[][2] = {{9, 9}, {12, 4}, {2, 2}, {1, 1}, {585, 5}, {7, 7}, {8, 4}};
    for (auto &c : cases)
        EXPECT_EQ(cops_restart_interval(c[0]), c[1]) << c[0];
    EXPECT_EQ(cops_half_width(COPS_WIDTH), 2338);
    EXPECT_EQ(cops_half_width(101), 51);
}

// What one read of a scan gave: the description and every pixel (4 bytes each).
struct scanned {
    image_description d{};
    std::vector<u8> px;
    int code = 0;
};

class cops : public pf_library_test {
protected:
    bd_copier *sim = nullptr;
    void SetUp() override
    {
        pf_library_test::SetUp();
        sim = bd_copier_create(5);
        bd_copier_board_param(sim, 518 & 127);
        bd_link_attach(nt_board(0), bd_copier_peer(sim));
        bd_scan_attach(nt_board(0), bd_copier_scanner(sim));
        ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << err_code();
        ASSERT_TRUE(pf_until([] { return copier_status_text().rfind("printer-mode: idle\n", 0) == 0; })) << copier_status_text();
    }
    void TearDown() override
    {
        rip_set_abort(0);
        PF_close_device();
        card_close();
        PF_set_render_hardware(0, 0, 0);
        bd_scan_attach(nt_board(0), nullptr);
        bd_link_attach(nt_board(0), nullptr);
        bd_copier_destroy(sim);
        pri_clear_params();
        PF_set_render_color_space("RGB");
        pf_library_test::TearDown();
    }
    // Opens "zlv" (through a scanner colour map's converter when one is given), asks for rows
    // 0 .. lines - 1 at ppm pixels per mm, and reads them all.
    scanned scan(i32 lines, f64 ppm = 15.748031, csc_converter *map = nullptr)
    {
        scanned r;
        image_source *s = image_handler_open(IMAGE_KIND_SCANNER, "zlv", nullptr, map, 0);
        if (!s)
            return r.code = err_code(), r;
        image_description q{};
        s->ops->info(s, &q);
        q.box[0] = q.box[1] = 0;
        q.box[2] = q.width;
        q.box[3] = lines;
        q.pixels_per_mm_x = ppm;
        bool ok = s->ops->use_begin(s, &q) && s->ops->prepare(s, &r.d);
        // Rows come on the grid info describes, whatever the resolution scanned at.
        for (i32 y = 0; ok && y < lines; y++) {
            card_buffer *b = s->ops->get_row(s, y, 0, q.width, 1);
            u32 *p = b ? card_buffer_pixels(b) : nullptr;
            if (p) {
                r.px.insert(r.px.end(), (u8 *)p, (u8 *)p + 4 * (size_t)q.width);
                card_buffer_unpixels(b);
            }
            card_buffer_drop(b);
            ok = p != nullptr;
        }
        if (!ok)
            r.code = err_code(), r.px.clear();
        s->ops->rows_done(s);
        s->ops->use_end(s);
        image_source_release(s);
        return r;
    }
    // The same, but a scan still waiting after two minutes is aborted (and so fails): the copier
    // and the card must let a scan end, or the next one start, without waiting for ever.  The
    // bound is wide because a whole scan under the sanitizers on a loaded machine can take tens
    // of seconds.
    scanned scan_bounded(i32 lines)
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, fired = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> g(m);
            if (!cv.wait_for(g, std::chrono::seconds(120), [&] { return done; }))
                fired = true, rip_set_abort(1);
        });
        scanned r = scan(lines);
        {
            std::lock_guard<std::mutex> g(m);
            done = true;
        }
        cv.notify_all();
        watchdog.join();
        EXPECT_FALSE(fired) << "the scan was still waiting after 120 s";
        rip_set_abort(0);
        return r;
    }
};

// The chart pixel the copier saw for pixel (x, y) of the default grid: bytes R, G, B or the grey.
// At half resolution the copier saw every other pixel, and each stands for two.
u32 expected(i32 x, i32 y, int half, int grey)
{
    u32 c = bd_copier_chart((u32)(half ? x & ~1 : x), (u32)y);
    u32 r = c & 255, g = c >> 8 & 255, b = c >> 16 & 255;
    if (grey)
        return (77 * r + 150 * g + 29 * b + 128) >> 8;
    return c;
}

// Largest difference of any channel, and the mean absolute difference, over lines x width.
void compare(const scanned &s, i32 lines, int half, int grey, int *worst, double *mean)
{
    *worst = 0;
    double sum = 0;
    size_t n = 0;
    for (i32 y = 0; y < lines; y++)
        for (i32 x = 0; x < COPS_WIDTH; x++) {
            const u8 *p = &s.px[4 * ((size_t)y * COPS_WIDTH + x)];
            u32 e = expected(x, y, half, grey);
            for (int c = 0; c < (grey ? 1 : 3); c++) {
                int want = grey ? (int)e : (int)(e >> (8 * c) & 255);
                int d = std::abs((int)p[c] - want);
                *worst = d > *worst ? d : *worst;
                sum += d, n++;
            }
        }
    *mean = n ? sum / (double)n : 999;
}

TEST_F(cops, colour_and_grey_pages_at_full_and_half_resolution_match_the_chart)
{
    struct row {
        const char *space;
        f64 ppm;
        i32 lines, width, channels;
    } cases[] = {
        {"RGB", 15.748031, 40, COPS_WIDTH, 3},
        {"RGB", 7.874, 213, 2338, 3},
        {"mono", 15.748031, 24, COPS_WIDTH, 1},
    };
    for (const row &c : cases) {
        ASSERT_EQ(PF_set_render_color_space(c.space), 1) << c.space;
        int scans = bd_copier_scans(sim);
        scanned s = scan(c.lines, c.ppm);
        ASSERT_EQ(s.px.size(), 4u * (size_t)c.lines * COPS_WIDTH) << c.space << " " << c.ppm << " error " << s.code;
        EXPECT_EQ(s.d.width, c.width);
        EXPECT_EQ(s.d.height, c.lines);
        EXPECT_EQ(cops_last_scan()->channels, c.channels);
        EXPECT_EQ(cops_last_scan()->overflows, 0);
        EXPECT_EQ(bd_copier_scans(sim), scans + 1);
        int worst;
        double mean;
        compare(s, c.lines, c.width < COPS_WIDTH, c.channels == 1, &worst, &mean);
        EXPECT_LE(worst, 12) << c.space << " " << c.ppm;
        EXPECT_LT(mean, 1.5) << c.space << " " << c.ppm;
        // The scan command: platen, short page (the region ends by line 3401), mode 7 or 0.
        int v[16];
        ASSERT_EQ(bd_copier_last(sim, 96, v, 16), 9);
        EXPECT_EQ(v[6], 0);
        EXPECT_EQ(v[7], 32);
    }
}

// A colour table of one curve per channel, each given as a function of 0 ... 255.
std::string curve_table(const std::function<double(int, int)> &f)
{
    std::string t = "input-dimensions 3\noutput-dimensions 3\ninput-space RGB\noutput-space RGB\nendheader\n"
                    "distribution\n";
    char b[32];
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < 256; i++) {
            snprintf(b, sizeof b, i == 0 ? "0" : i == 255 ? "255" : "%.4f", f(c, i));
            t += b;
            t += i < 255 ? " " : "\n";
        }
    return t;
}

std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Pages read through the scan colour table in the library's folder: the shipped table and a table
// of curves, in colour and in grey (the grey widened to three channels before the table), against
// the chart put through the same curves here.
TEST_F(cops, pages_read_through_the_scan_colour_table)
{
    auto square = [](int, int i) { return 255.0 * (i / 255.0) * (i / 255.0); };
    auto mixed = [](int c, int i) { return c == 0 ? 255.0 * std::sqrt(i / 255.0) : c == 1 ? i : 255.0 * (i / 255.0) * (i / 255.0); };
    auto straight = [](int, int i) { return (double)i; };
    struct row {
        const char *what, *space;
        std::string table;
        std::function<double(int, int)> curve;
    } cases[] = {
        {"shipped, colour", "RGB", read_text(pf_source_path("data/machine/drive_c/WINDOWS/SYSTEM32/zudarez.csc")), straight},
        {"curves, colour", "RGB", curve_table(mixed), mixed},
        {"shipped, grey", "mono", read_text(pf_source_path("data/machine/drive_c/WINDOWS/SYSTEM32/zudarez.csc")), straight},
        {"curves, grey", "mono", curve_table(square), square},
        // A curve of its own per channel: the grey weighs each channel's curve by its own weight.
        {"curves per channel, grey", "mono", curve_table(mixed), mixed},
    };
    std::string where = std::string(rip_library_dir()) + "\\zudarez.csc";
    for (const row &c : cases) {
        ASSERT_FALSE(c.table.empty()) << c.what;
        std::string file = machine().write(where.c_str(), c.table);
        ASSERT_EQ(PF_set_render_color_space(c.space), 1) << c.what;
        const i32 lines = 24;
        scanned s = scan(lines);
        std::filesystem::remove(file);
        ASSERT_EQ(s.px.size(), 4u * (size_t)lines * COPS_WIDTH) << c.what << " error " << s.code;
        int grey = !strcmp(c.space, "mono"), worst = 0;
        double sum = 0;
        // A grey page goes through the table as three equal values, which come back one grey as
        // the copier makes its grey, and the grey stays the grey of the page.
        double grey_of[256];
        for (int v = 0; grey && v < 256; v++)
            grey_of[v] = (77 * c.curve(0, v) + 150 * c.curve(1, v) + 29 * c.curve(2, v)) / 256;
        for (i32 y = 0; y < lines; y++)
            for (i32 x = 0; x < COPS_WIDTH; x++) {
                u32 e = expected(x, y, 0, grey);
                const u8 *p = &s.px[4 * ((size_t)y * COPS_WIDTH + x)];
                for (int k = 0; k < (grey ? 1 : 3); k++) {
                    double want = grey ? grey_of[e] : c.curve(k, (int)(e >> (8 * k) & 255));
                    double d = std::fabs(p[k] - want);
                    worst = d > worst ? (int)d : worst;
                    sum += d;
                }
            }
        EXPECT_LE(worst, 24) << c.what;
        EXPECT_LT(sum / ((double)lines * COPS_WIDTH * (grey ? 1 : 3)), 2.0) << c.what;
    }
}

// The shipped scan table holds straight curves: a page read through it is the page read without
// it (the file moved away, when the scanner's values are taken as "RGB") within a level, in
// colour in the render space jobs start with, "Lab", and in grey in "mono"; and the colour page,
// taken back into "RGB", is the chart within 3 levels on average.
TEST_F(cops, the_shipped_scan_table_leaves_the_scan_as_it_is)
{
    const std::string table = read_text(pf_source_path("data/machine/drive_c/WINDOWS/SYSTEM32/zudarez.csc"));
    ASSERT_FALSE(table.empty());
    std::string where = std::string(rip_library_dir()) + "\\zudarez.csc";
    const i32 lines = 24;
    for (const char *space : {"Lab", "mono"}) {
        ASSERT_EQ(PF_set_render_color_space(space), 1) << space;
        std::string file = machine().write(where.c_str(), table);
        scanned with = scan(lines);
        std::filesystem::remove(file);
        scanned without = scan(lines);
        ASSERT_EQ(with.px.size(), 4u * (size_t)lines * COPS_WIDTH) << space << " error " << with.code;
        ASSERT_EQ(without.px.size(), with.px.size()) << space << " error " << without.code;
        int worst = 0;
        for (size_t i = 0; i < with.px.size(); i++)
            if (i % 4 != 3) worst = std::max(worst, std::abs((int)with.px[i] - (int)without.px[i]));
        EXPECT_LE(worst, 1) << space;
        if (strcmp(space, "Lab")) continue;
        csc_converter *back = csc_space_converter(CSC_LAB, CSC_RGB, 0);
        double sum = 0;
        for (i32 y = 0; y < lines; y++)
            for (i32 x = 0; x < COPS_WIDTH; x++) {
                const u8 *p = &with.px[4 * ((size_t)y * COPS_WIDTH + x)];
                f32 lab[3] = {p[0] * 100.0f / 255, p[1] - 128.0f, p[2] - 128.0f}, rgb[3];
                ASSERT_EQ(csc_convert_colour(back, lab, rgb), 1);
                u32 e = expected(x, y, 0, 0);
                for (int k = 0; k < 3; k++)
                    sum += std::fabs(std::min(255.0, std::max(0.0, rgb[k] * 255.0)) - (e >> (8 * k) & 255));
            }
        csc_release(back);
        EXPECT_LT(sum / ((double)lines * COPS_WIDTH * 3), 3.0);
        RecordProperty("colour_mean", std::to_string(sum / ((double)lines * COPS_WIDTH * 3)));
    }
}

// A scanner colour map as the data source's pure-white setting loads one (the scanner's own
// values through curves, taken as RGB, into Lab) of straight curves leaves a grey page as it is:
// the copier's grey, as read without a map, within a level (not lighter, as the map's Lab taken
// into the grey space by colour would make it).  (The road test of the data source holds colour
// pages through the shipped map against the chart.)
TEST_F(cops, a_scanner_map_of_straight_curves_leaves_the_page_as_it_is)
{
    std::string curves;
    for (int i = 0; i < 256; i++)
        curves += std::to_string(i) + (i < 255 ? " " : "\n");
    std::string where = std::string(rip_library_dir()) + "\\straight_map.csc";
    std::string file = machine().write(where.c_str(),
                                       "input-dimensions 3\noutput-dimensions 3\ninput-space zlv-scanner\n"
                                       "output-space Lab\nendheader\ninput-bounds 0:255 0:255 0:255\n"
                                       "post-LUT-conversion-in RGB\npost-LUT-conversion-out Lab\ndistribution\n" +
                                           curves + curves + curves);
    csc_converter *map = csc_load_file(where.c_str());
    std::filesystem::remove(file);
    ASSERT_NE(map, nullptr) << err_code();
    const i32 lines = 24;
    ASSERT_EQ(PF_set_render_color_space("mono"), 1);
    scanned with = scan(lines, 15.748031, map);
    scanned without = scan(lines);
    csc_release(map);
    ASSERT_EQ(with.px.size(), 4u * (size_t)lines * COPS_WIDTH) << "error " << with.code;
    ASSERT_EQ(without.px.size(), with.px.size()) << "error " << without.code;
    int worst = 0;
    for (size_t i = 0; i < with.px.size(); i += 4)
        worst = std::max(worst, std::abs((int)with.px[i] - (int)without.px[i]));
    EXPECT_LE(worst, 1);
}

// Conditions found before the page is scanned end the scan with their numbers and leave no scan
// behind; the next scan works, after an abort too (the abort resets the card under the copier
// link, which must be set up again at once).
TEST_F(cops, copier_conditions_end_the_scan_with_their_numbers)
{
    struct row {
        const char *what;
        const char *feeder;
        i32 lines;
        std::function<void(bd_copier *)> condition;
        int code;
    } cases[] = {
        {"no originals in the feeder", "simplex", 16, [](bd_copier *c) { bd_copier_set(c, BD_CP_FEEDER, 2, 0x02, 0); },
         COPS_ERR_FEEDER_EMPTY},
        {"an abort asked", "not_selected", 16, [](bd_copier *) { rip_set_abort(1); }, IPU_ERR_ABORT},
    };
    bd_copier_documents(sim, 5, 0);
    for (const row &c : cases) {
        pri_clear_params();
        pri_set_param("document_feeder", c.feeder, 0);
        pri_set_param("page_number", nullptr, 1);
        c.condition(sim);
        int scans = bd_copier_scans(sim);
        scanned s = scan(c.lines);
        EXPECT_TRUE(s.px.empty()) << c.what;
        EXPECT_EQ(s.code, c.code) << c.what;
        EXPECT_EQ(bd_copier_scans(sim), scans) << c.what;
        err_clear();
        rip_set_abort(0);
        bd_copier_set(sim, BD_CP_FEEDER, 2, 0x02, 1);
        pri_clear_params();
        scanned next = scan_bounded(8);
        EXPECT_EQ(next.px.size(), 4u * 8 * COPS_WIDTH) << c.what << " " << next.code;
    }
}

// The original jams, or a cover opens, while the card takes the page: the scan ends with the
// condition's number instead of waiting for lines that never come, and once the condition is
// cleared the next scan gives the whole page.
TEST_F(cops, a_jam_or_open_cover_during_the_scan_ends_it_and_the_next_scan_works)
{
    struct row {
        const char *what;
        int byte;
        u8 bits;
        int code;
    } cases[] = {
        {"document handler jam", 6, 0x02, 200006},
        {"door open", 4, 0x04, 403020},
    };
    ASSERT_EQ(PF_set_render_color_space("RGB"), 1);
    for (const row &c : cases) {
        bd_copier_scan_stop(sim, 250, c.byte, c.bits);
        scanned s = scan_bounded(400);
        EXPECT_TRUE(s.px.empty()) << c.what;
        EXPECT_EQ(s.code, c.code) << c.what;
        err_clear();
        bd_copier_set(sim, BD_CP_STATUS, c.byte, c.bits, 0);
        // Three strips: the strip buffers taken in turn, the first one twice.
        scanned next = scan_bounded(520);
        ASSERT_EQ(next.px.size(), 4u * 520 * COPS_WIDTH) << c.what << " " << next.code;
        EXPECT_EQ(cops_last_scan()->strip_lines, 200);
        int worst;
        double mean;
        compare(next, 520, 0, 0, &worst, &mean);
        EXPECT_LE(worst, 12) << c.what;
    }
}

TEST_F(cops, each_allocation_failing_in_turn)
{
    ASSERT_EQ(PF_set_render_color_space("mono"), 1);
    // The scan through the scan table, widened from grey, and the image it makes (reading rows is
    // the raster image's own business).
    std::string where = std::string(rip_library_dir()) + "\\zudarez.csc";
    std::string file = machine().write(where.c_str(), curve_table([](int, int i) { return (double)i; }));
    pf_each_allocation_failing(
        [&] {
            image_source *s = image_handler_open(IMAGE_KIND_SCANNER, "zlv", nullptr, nullptr, 0);
            image_description q{}, d{};
            if (s)
                s->ops->info(s, &q);
            q.box[3] = 8;
            q.pixels_per_mm_x = 7.0;
            int ok = s && s->ops->use_begin(s, &q) && s->ops->prepare(s, &d) && d.height == 8;
            image_source_release(s);
            return ok;
        },
        {902025, 902002});
    std::filesystem::remove(file);
}

}  // namespace
