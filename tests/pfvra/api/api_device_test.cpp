// Devices, rendering, page lists, status, abort, pause and progress through the exported calls.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "include/pfvra11/pf_error.h"
#include "include/pfvra11/pf_script.h"
#include "pfvra/api/api.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/pri/pri.h"
#include "pfvra/si/card_buffer.h"
#include "tests/support/pf_library.h"

// A caller's raster device that records what it is asked.
struct raster_log {
    // open_rows overwrites both sizes, and r_open reports them to the library, so the page size in
    // pixels comes from here and not from the area given to PF_device.
    i32 width = 8, height = 6;
    const char *space = "RGB";
    // What r_open and r_row answer: 1 lets the job go on, while 0 makes the open fail with
    // ERR_API_RASTER_OPEN or the page with ERR_API_RASTER_ROW.
    int open_answer = 1, row_answer = 1;
    int opens = 0, begins = 0, ends = 0, closes = 0;
    // Copies of the rows in order of arrival, over all pages of a test. Nothing empties it between
    // pages, so rows[y] is row y of the first page only.
    std::vector<std::vector<u32>> rows;
    // Atomic because the abort and pause tests read it in one thread while r_row counts in
    // another.
    std::atomic<int> row_calls{0};
    std::atomic<int> rows_after_abort{0};
    std::atomic<int> hold_while_paused{0};
    double area[4] = {};
};
// The begin, row, end and close callbacks get no caller's pointer, so they reach the running
// test's log through this global. It must be set before a device opens and stay set until the
// device has closed.
static raster_log *rl;

static int r_open(raster_info *info, void *, double a, double b, double c, double d)
{
    rl->opens++;
    // The order is min x, min y, max x, max y, so area[2] and area[3] are the right and far edges.
    rl->area[0] = a, rl->area[1] = b, rl->area[2] = c, rl->area[3] = d;
    info->width = rl->width;
    info->height = rl->height;
    // One pixel per unit lets the tests read rectangle coordinates as pixel indices.
    info->x_resolution = info->y_resolution = 1;
    info->colour_space = rl->space;
    return rl->open_answer;
}
static int r_begin() { return ++rl->begins, 1; }
static int r_row(const void *px)
{
    // Counted before the wait below, so that the pause test can see a row has arrived while it is
    // still held here.
    rl->row_calls++;
    if (rip_aborted())
        rl->rows_after_abort++;
    // Spins only when a test asks for it, and ends as soon as PF_pause(0) clears the state that
    // rip_paused reads.
    while (rl->hold_while_paused && rip_paused())
        std::this_thread::yield();
    // The cap keeps the abort test, whose page has 2000000 rows, from storing them all. A row is
    // one u32 per pixel, so the copy is rl->width words long.
    if (rl->rows.size() < 64)
        rl->rows.emplace_back((const u32 *)px, (const u32 *)px + rl->width);
    return rl->row_answer;
}
static int r_end() { return ++rl->ends, 1; }
static int r_close() { return ++rl->closes, 1; }

class api_device : public pf_library_test {
protected:
    raster_log log;
    void SetUp() override
    {
        pf_library_test::SetUp();
        rl = &log;
        ASSERT_EQ(PF_register_raster_output_device("rows", "screen", r_open, r_begin, r_row, r_end, r_close), 1);
        ASSERT_EQ(PF_set_render_color_space("RGB"), 1);
    }
    void TearDown() override
    {
        // The close must come while rl still points at the log, because it calls r_close, which
        // counts through rl.
        EXPECT_EQ(PF_close_device(), 1);
        rl = nullptr;
        pf_library_test::TearDown();
    }
    // Opens "rows" with an identity user space (1 mm = 1 px, y down).
    int open_rows(i32 w, i32 h)
    {
        log.width = w, log.height = h;
        return PF_device("rows", nullptr, 0, 0, w, h);
    }
    // Renders a flat rectangle as one page.
    int render_rect(double x, double y, double w, double h, double r = 1, double g = 0, double b = 0)
    {
        // Any refused step gives 0, the same answer as a failed render, so a test tells the causes
        // apart by err_code. The path handed to PF_render is the one PF_rect has just built.
        if (!PF_gc_color_flat(r, g, b) || !PF_rect(x, y, w, h))
            return 0;
        return PF_render(PF_path());
    }
};

TEST_F(api_device, raster_device_receives_the_rows_of_a_page)
{
    ASSERT_EQ(open_rows(8, 6), 1) << err_code();
    EXPECT_EQ(log.opens, 1);
    EXPECT_EQ(log.area[2], 8.0);
    EXPECT_EQ(log.area[3], 6.0);
    ASSERT_EQ(render_rect(2, 1, 3, 2), 1) << err_code();
    EXPECT_EQ(log.begins, 1);
    EXPECT_EQ(log.ends, 1);
    ASSERT_EQ(log.rows.size(), 6u);
    for (i32 y = 0; y < 6; y++)
        for (i32 x = 0; x < 8; x++) {
            // The rectangle at (2,1), 3 wide and 2 high, covers columns 2 to 4 and rows 1 to 2. In
            // 0xFF0000FF the top byte is opacity and the lowest is red, so flat colour (1,0,0)
            // gives opaque red.
            bool in = x >= 2 && x < 5 && y >= 1 && y < 3;
            EXPECT_EQ(log.rows[y][x], in ? 0xFF0000FFu : 0u) << x << "," << y;   // nothing drawn: transparent
        }
    // The number is that of the page to come: it starts at 1 and stands at 2 after one finished
    // page.
    EXPECT_EQ(api_page_number(), 2);
    EXPECT_STREQ(api_page_name(), "2");
    EXPECT_EQ(PF_close_device(), 1);
    EXPECT_EQ(log.closes, 1);
    EXPECT_EQ(pri_current_device(), nullptr);
    // The record stays registered: a second open works.
    EXPECT_EQ(open_rows(4, 4), 1);
    EXPECT_EQ(log.opens, 2);
}

TEST_F(api_device, raster_device_failures)
{
    log.open_answer = 0;
    EXPECT_EQ(open_rows(8, 6), 0);
    EXPECT_EQ(err_code(), ERR_API_RASTER_OPEN);
    EXPECT_EQ(pri_current_device(), nullptr);
    log.open_answer = 1;
    log.space = "no such space";
    EXPECT_EQ(open_rows(8, 6), 0);
    EXPECT_EQ(err_code(), ERR_API_RASTER_CSPACE);
    // Two failed opens have given one close in total, which fits a callback pair where an open
    // answered with 0 needs no close, but one answered with 1 and then given up by the library
    // does.
    EXPECT_EQ(log.closes, 1);
    log.space = "RGB";
    log.width = 0;  // a page without width
    // Called directly because open_rows would put its own width into the log. The area of 8 by 6
    // is valid, so the refusal comes from the zero width that r_open reports.
    EXPECT_EQ(PF_device("rows", nullptr, 0, 0, 8, 6), 0);
    EXPECT_EQ(err_code(), ERR_API_RASTER_OPEN);
    ASSERT_EQ(open_rows(8, 6), 1);
    // The open has already succeeded, so this changes only the rows: the first one is refused and
    // the whole render answers 0.
    log.row_answer = 0;
    EXPECT_EQ(render_rect(0, 0, 2, 2), 0);
    EXPECT_EQ(err_code(), ERR_API_RASTER_ROW);
    EXPECT_EQ(api_page_number(), 1);  // a failed page is not counted
    err_clear();
    EXPECT_EQ(PF_register_raster_output_device("x", "screen", r_open, nullptr, r_row, r_end, r_close), 0);
    EXPECT_EQ(err_code(), ERR_API_BAD_ARGUMENT);
}

// Registering the open device's name again is refused until it closes: the open device keeps
// its record and renders on; once closed, the new registration takes its place.
TEST_F(api_device, registering_the_open_raster_device_again_waits_for_its_close)
{
    ASSERT_EQ(open_rows(8, 6), 1) << err_code();
    EXPECT_EQ(PF_register_raster_output_device("rows", "screen", r_open, r_begin, r_row, r_end, r_close), 0);
    EXPECT_EQ(err_code(), ERR_PRI_OPEN_AGAIN);
    err_clear();
    ASSERT_EQ(render_rect(2, 1, 3, 2), 1) << err_code();
    ASSERT_EQ(log.rows.size(), 6u);
    EXPECT_EQ(log.rows[1][2], 0xFF0000FFu);
    EXPECT_EQ(PF_close_device(), 1);
    EXPECT_EQ(log.closes, 1);
    ASSERT_EQ(PF_register_raster_output_device("rows", "screen", r_open, r_begin, r_row, r_end, r_close), 1);
    ASSERT_EQ(open_rows(4, 4), 1) << err_code();
    ASSERT_EQ(render_rect(0, 0, 1, 1), 1) << err_code();
    // The log counts across both devices: one page before the close and one after it. The refused
    // registration added none.
    EXPECT_EQ(log.begins, 2);
}

TEST_F(api_device, image_area_and_parameters)
{
    static const struct {
        // Min x, min y, max x, max y. The first row has no width and the second has min y 6 beyond
        // max y 5. A NaN compares false with everything, so a test for emptiness alone would not
        // catch it; it has its own code, as infinity does.
        double a[4];
        int code;
    } areas[] = {{{0, 0, 0, 5}, ERR_API_EMPTY_AREA},
                 {{0, 6, 5, 5}, ERR_API_EMPTY_AREA},
                 {{0, 0, NAN, 5}, ERR_API_NOT_FINITE},
                 {{-INFINITY, 0, 5, 5}, ERR_API_NOT_FINITE}};
    for (const auto &c : areas) {
        EXPECT_EQ(PF_device("rows", nullptr, c.a[0], c.a[1], c.a[2], c.a[3]), 0);
        EXPECT_EQ(err_code(), c.code);
        EXPECT_EQ(pri_current_device(), nullptr);
        // A failed open must leave no parameters behind, or the next open would start with an area
        // it never asked for.
        EXPECT_EQ(pri_param_count(), 0);
    }
    EXPECT_EQ(PF_device("no such device", nullptr, 0, 0, 1, 1), 0);
    EXPECT_NE(err_code(), 0);
    // A value the caller set stays in force; after the open the next set starts afresh.
    ASSERT_EQ(PF_set_dev_param("image_area_max_x", nullptr, 3), 1);
    ASSERT_EQ(PF_device("rows", nullptr, 0, 0, 8, 6), 1);
    // The parameter wins over the argument: the caller set max x to 3 and passed 8, and the
    // callback was told 3.
    EXPECT_EQ(log.area[2], 3.0);
    ASSERT_EQ(PF_set_dev_param("quality", nullptr, 50), 1);
    char *text = nullptr;
    double v = 0;
    // Setting "quality" after the open began a new list, so the earlier image_area_max_x is no
    // longer found.
    EXPECT_EQ(PF_get_dev_param("image_area_max_x", &text, &v), 0);
    EXPECT_EQ(PF_device_class("no class", 0, 0, 1, 1), 0);
    EXPECT_EQ(err_code(), ERR_PRI_CLASS_UNKNOWN);
    char names[2][32];
    int count = 2;
    // With a names array the count comes back limited to the room given; with a null array, as
    // below, it is the full number of devices.
    EXPECT_EQ(PF_device_names(2, &count, names), 1);  // the file devices: more than two
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(names[0], "tiff");
    count = 0;
    EXPECT_EQ(PF_device_names(2, &count, nullptr), 1);
    EXPECT_GE(count, 7);
}

TEST_F(api_device, page_lists)
{
    static const struct {
        // Each row breaks one rule: a range that runs backwards, a page below 1, a foreign
        // separator, a missing number at either end of a dash or between commas, and a number
        // above 2147483647.
        const char *text;
        int code;
    } bad[] = {{"3-1", ERR_API_PAGE_RANGE}, {"0", ERR_API_PAGE_NUMBER},    {"2;3", ERR_API_PAGE_CHAR},
               {"", ERR_API_PAGE_NUMBER},   {"1-", ERR_API_PAGE_NUMBER},   {"-2", ERR_API_PAGE_NUMBER},
               {"99999999999", ERR_API_PAGE_NUMBER}, {"1,,2", ERR_API_PAGE_NUMBER}};
    for (const auto &c : bad) {
        EXPECT_EQ(PF_only_render(c.text), 0) << c.text;
        EXPECT_EQ(err_code(), c.code) << c.text;
        err_clear();
    }
    ASSERT_EQ(open_rows(4, 2), 1);
    // Renders the given number of pages and returns those that reached the device, found by
    // watching log.begins. A page left out by the list still answers 1 and still advances the page
    // number, so eight renders end at page 9.
    auto rendered = [&](int pages) {
        std::vector<int> got;
        for (int p = 1; p <= pages; p++) {
            int before = log.begins;
            EXPECT_EQ(render_rect(0, 0, 1, 1), 1) << err_code();
            if (log.begins > before)
                got.push_back(p);
        }
        return got;
    };
    ASSERT_EQ(PF_only_render("2, 4 -6"), 1);
    EXPECT_EQ(rendered(8), (std::vector<int>{2, 4, 5, 6}));
    EXPECT_EQ(api_page_number(), 9);
    ASSERT_EQ(open_rows(4, 2), 1);  // the list goes with the device
    ASSERT_EQ(PF_only_render("2,4-6"), 1);
    ASSERT_EQ(PF_only_render("5-9"), 1);
    // A second list narrows the first instead of replacing it: pages 2, 4, 5, 6 cut with 5 to 9
    // leave 5 and 6.
    EXPECT_EQ(rendered(9), (std::vector<int>{5, 6}));
    ASSERT_EQ(open_rows(4, 2), 1);
    ASSERT_EQ(PF_only_render("2147483647-2147483647"), 1);  // the largest page, ranged onto itself
    ASSERT_EQ(open_rows(4, 2), 1);
    ASSERT_EQ(PF_only_render("1-2147483647"), 1);  // a huge range costs nothing
    EXPECT_EQ(rendered(2), (std::vector<int>{1, 2}));
}

TEST_F(api_device, progress_and_status)
{
    ASSERT_EQ(open_rows(4, 40), 1);
    // The callback is a plain function pointer, so its lambda can capture nothing and records into
    // a static. The static outlives the test, hence the clear before use.
    static std::vector<std::pair<int, std::string>> seen;
    seen.clear();
    // The comma expression records the call and then returns 1, the answer that lets the render go
    // on.
    PF_set_callback([](int p, const char *page) { return seen.emplace_back(p, page), 1; });
    ASSERT_EQ(render_rect(0, 0, 1, 1), 1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().first, 0);
    EXPECT_EQ(seen.back().first, 100);
    EXPECT_EQ(seen.back().second, "1");
    PF_set_callback([](int, const char *) { return 0; });
    EXPECT_EQ(render_rect(0, 0, 1, 1), 0);
    EXPECT_EQ(err_code(), ERR_PROGRESS_REFUSED);
    // Taken out again so that the refusing callback does not stop later renders.
    PF_set_callback(nullptr);
    err_clear();
    EXPECT_NE(PF_status(0), nullptr);
    EXPECT_EQ(PF_render(nullptr), 0);
}

TEST_F(api_device, abort_from_another_thread_ends_a_long_render_within_one_band)
{
    ASSERT_EQ(open_rows(16, 2000000), 1);
    std::thread t([&] {
        // Waiting for 100 rows makes sure the request meets a render in progress. The thread has
        // to start first, because the render below blocks the main one.
        while (log.row_calls < 100)
            std::this_thread::yield();
        EXPECT_EQ(PF_abort_render(), 0);  // the first request only sets the flag
    });
    EXPECT_EQ(render_rect(0, 0, 4, 4), 0);
    t.join();
    EXPECT_EQ(err_code(), ERR_ABORT);
    // The flag can be set while a row is on its way to the callback, so one row may still arrive
    // and see it; a second would mean the render had gone on to another band.
    EXPECT_LE(log.rows_after_abort.load(), 1);
    EXPECT_LT(log.row_calls.load(), 2000000);
    EXPECT_EQ(PF_abort_render(), 0);  // a second request also asks the card, which refuses
    EXPECT_EQ(PF_abort_hard(), 0);
    err_clear();
    ASSERT_EQ(open_rows(4, 4), 1);  // a new device clears the flag
    EXPECT_EQ(rip_aborted(), 0);
    EXPECT_EQ(render_rect(0, 0, 1, 1), 1);
}

// One code per cause, whatever the job was doing when it met it: an abort from another thread
// ends a script with 100000 wherever it stops (in the interpreter's loop, in a builtin, in the
// render), and a request beyond the job's memory budget ends it with 902026, whether the script
// asks for one block too large (alloc) or grows a string until the pool refuses.
TEST_F(api_device, abort_and_budget_codes_through_the_c_api)
{
    const struct {
        const char *what, *script;
        // A nonzero abort starts the asking thread; budget_mb 0 leaves the budget unset. With 8
        // MB, the single blocks ask for 100000000 and 40000000 bytes, and the ten-character string
        // reaches 10485760 characters after 20 doublings at the latest.
        int abort, budget_mb, code;
    } cases[] = {
        {"abort in a loop", "#[device null\nwhile (1) ;\n#]device\n", 1, 0, ERR_ABORT},
        {"abort in a builtin's loop", "#[device null\nauto s = \"x\";\nwhile (1) s = sprintf(\"%s\", s);\n#]device\n", 1, 0,
         ERR_ABORT},
        {"alloc beyond the budget", "#[device null\nalloc(100000000);\n#]device\n", 0, 8, ERR_BUDGET},
        {"alloc of words beyond the budget", "#[device null\nalloc(10000000, 4);\n#]device\n", 0, 8, ERR_BUDGET},
        {"a string that doubles", "#[device null\nauto s = \"0123456789\";\nwhile (1) s = s + s;\n#]device\n", 0, 8,
         ERR_BUDGET},
    };
    for (auto &c : cases) {
        if (c.budget_mb)
            ASSERT_EQ(PF_set_memory_budget(c.budget_mb), 1);
        std::atomic<bool> done{false};
        std::thread aborter([&] {
            if (!c.abort)
                return;
            // As a caller bounds a job's time: ask, and ask again until the job has returned.
            while (!done.load()) {
                // The sleep gives the script time to start. One request would not be enough:
                // opening a device clears the abort flag, so a request that lands before the
                // script's "device null" is lost.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                PF_abort_render();
            }
        });
        EXPECT_EQ(pf_parse_text(c.script), 0) << c.what;
        // Must precede the join, since the aborter leaves its loop only on this flag. The join
        // then makes sure no late request can reach the next case's script.
        done = true;
        aborter.join();
        EXPECT_EQ(PF_error_num(), c.code) << c.what << ": " << PF_error();
        err_clear();
        // Lifts the budget again, so that a case which sets none does not run under the last
        // one's.
        PF_set_memory_budget(0);
    }
}

TEST_F(api_device, pause_holds_and_resumes)
{
    ASSERT_EQ(open_rows(4, 50), 1);
    log.hold_while_paused = 1;
    // Set before the render starts, so that the first row already finds the pause. The answers
    // show the new state: 1 here, 0 when it is lifted.
    EXPECT_EQ(PF_pause(1), 1);
    // 0 means still rendering, 1 finished and -1 failed, so a render that failed early is not
    // taken for one that is held.
    std::atomic<int> done{0};
    std::thread t([&] { done = render_rect(0, 0, 1, 1) ? 1 : -1; });
    while (log.row_calls < 1)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // From the thread's start to its join the checks are EXPECT: an ASSERT would return with the
    // thread still joinable, and destroying such a std::thread ends the process.
    EXPECT_EQ(log.row_calls.load(), 1);  // held at its first row
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(PF_pause(0), 0);
    t.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(log.row_calls.load(), 50);
}

// "memory_image" driven band by band: a band of chosen pixels goes to put_band.
static void put_pixels(device_record *dev, const std::vector<u32> &px)
{
    struct host_band {
        // Has to stay the first member, because put_pixels passes its address as the whole band
        // buffer. The pixels follow it in the same object.
        card_buffer head;
        // Room for 16 pixels; the copy below does not check, so px must not be longer.
        u32 px[16];
    };
    static const card_buffer_ops ops = {[](card_buffer *b) { return b->data; }, [](card_buffer *) {}, nullptr,
                                        nullptr};
    host_band b = {};
    // The size is in bytes: the four pixels of memory_image_rows give 16.
    b.head = card_buffer{&ops, 1, 0, b.px, (u32)(px.size() * 4)};
    memcpy(b.px, px.data(), px.size() * 4);
    ASSERT_EQ(dev->ops->put_band(dev, (edil_band_buffer *)&b.head), 1);
}

TEST_F(api_device, memory_image_rows)
{
    const std::vector<u32> row = {0x80C8C8C8u, 0xFF102030u, 0x00FFFFFFu, 0xFF636363u};  // opacity high
    static const struct {
        // With alpha 0 there is no opacity byte, with 1 the colours stay as they are, and with 2
        // they are multiplied by opacity: 200 * 128 / 255 gives 100, and the fully transparent
        // white becomes 0.
        i32 channels, bits, alpha;
        // The bytes of one row. In one channel the pixels count as 200, 48, 255 and 99, from their
        // lowest byte. Against threshold 100 that is bits 1010, hence 0xA0; four bits each give C,
        // 3, F and 6; sixteen bits repeat the byte.
        std::vector<u8> want;
    } cases[] = {
        {3, 8, 0, {200, 200, 200, 0x30, 0x20, 0x10, 255, 255, 255, 99, 99, 99}},
        {3, 8, 1, {200, 200, 200, 128, 0x30, 0x20, 0x10, 255, 255, 255, 255, 0, 99, 99, 99, 255}},
        {3, 8, 2, {100, 100, 100, 128, 0x30, 0x20, 0x10, 255, 0, 0, 0, 0, 99, 99, 99, 255}},
        {1, 1, 0, {0xA0}},  // threshold 100: 200, 48, 255, 99
        {1, 4, 0, {0xC3, 0xF6}},
        {1, 16, 0, {0xC8, 0xC8, 0x30, 0x30, 0xFF, 0xFF, 0x63, 0x63}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels " << c.bits << " bits alpha " << c.alpha);
        // Two rows of 32 bytes, filled with 0xEE so that a byte the device has not written can be
        // told from one it has.
        std::vector<u8> mem(64, 0xEE);
        memory_image_desc d = {4, 2, 1, 1, c.channels, c.bits, 32, c.alpha, c.channels == 1 ? "mono" : "RGB",
                               mem.data()};
        // Set again for each case, since the first parameter set after an open starts a new list.
        ASSERT_EQ(PF_set_dev_param("threshold", nullptr, 100), 1);
        ASSERT_EQ(PF_device("memory_image", &d, 0, 0, 4, 2), 1) << err_code();
        device_record *dev = pri_current_device();
        // A y scale of -1 with an offset of 2 turns user y upwards: y 0 falls on the bottom edge
        // of the two-row image and y 2 on its top.
        EXPECT_EQ(dev->default_matrix[3], -1.0);
        EXPECT_EQ(dev->default_matrix[5], 2.0);
        ASSERT_EQ(dev->ops->begin_page(dev, 1, "1"), 1);
        put_pixels(dev, row);
        EXPECT_EQ(std::vector<u8>(mem.begin(), mem.begin() + c.want.size()), c.want);
        EXPECT_EQ(mem[32], 0xEE);  // the second row is not written yet
        // Fills the second row from byte 32. The third call's row would start at byte 64, just
        // past the end of mem.
        put_pixels(dev, row);
        put_pixels(dev, row);  // rows past the image's height are dropped
        EXPECT_EQ(mem[63], 0xEE);
    }
    // One descriptor, repaired one field at a time, so each open gets past the last fault and
    // meets the next: no pixels, then 11 bytes a row where 4 pixels of 3 bytes need 12, then an
    // unknown colour space.
    memory_image_desc bad = {4, 2, 1, 1, 3, 8, 11, 0, "RGB", nullptr};
    std::vector<u8> mem(64);
    EXPECT_EQ(PF_device("memory_image", nullptr, 0, 0, 4, 2), 0);
    EXPECT_EQ(err_code(), ERR_API_NO_DESCRIPTOR);
    EXPECT_EQ(PF_device("memory_image", &bad, 0, 0, 4, 2), 0);  // no pixels
    bad.data = mem.data();
    EXPECT_EQ(PF_device("memory_image", &bad, 0, 0, 4, 2), 0);  // rows of 11 bytes cannot hold 12
    EXPECT_EQ(err_code(), ERR_API_BAD_ARGUMENT);
    bad.row_bytes = 12;
    bad.colour_space = "nope";
    EXPECT_EQ(PF_device("memory_image", &bad, 0, 0, 4, 2), 0);
    EXPECT_EQ(err_code(), ERR_API_NO_CSPACE);
    bad.colour_space = "RGB";
    EXPECT_EQ(PF_device("memory_image", &bad, 0, 0, 4, 2), 1);
}
