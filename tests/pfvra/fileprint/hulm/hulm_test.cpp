// "hulm" on a machine with one board of type 514 and the simulated wide-format printer on its
// link: the byte stream the printer receives equals the file "sorvel" writes for the same page
// (the printer's fixed cursor, its four zero bytes after each row and its extra cursor command
// aside); the printer's status records through the board's status path; the open's checks; each
// allocation failing in turn.
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/edil/edil_private.h"
#include "pfvra/fileprint/fpr.h"
#include "pfvra/fileprint/hulm.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/os/os.h"
#include "pfvra/rip/rip.h"
#include "pfvra/si/card.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/sqm/pool.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"
#include "tests/pfvra/images/test_buffers.h"
#include "tests/support/pf_library.h"
#include "vrant/vrant.h"

namespace {

const f64 RES = 14.173228346456693;

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

u32 corners(i32 x, i32 y)
{
    u32 c = (u32)(x + 3 * y) % 8;
    return (c & 4 ? 255u : 0u) | (c & 2 ? 255u : 0u) << 8 | (c & 1 ? 255u : 0u) << 16 | 255u << 24;
}

// The printer's stream in the file's form: each row's four trailing zero bytes and the cursor
// command before the page's end taken out, the cursor position replaced by the file's.
std::string as_file(const std::string &s, const std::string &cursor)
{
    std::string out;
    size_t at = 0;
    const std::string head = "\x1b%-1B\x1b%1A\x1b*r-4U\x1b*t360R\x1b*p0X\x1b*p0Y\x1b*b0M";
    if (s.compare(0, head.size(), head) != 0)
        return "bad head";
    out = "\x1b%-1B\x1b%1A\x1b*r-4U\x1b*t360R" + cursor + "\x1b*b0M";
    at = head.size();
    while (at < s.size() && s.compare(at, 3, "\x1b*b") == 0) {
        size_t end = s.find_first_of("VW", at);
        if (end == std::string::npos)
            return "bad row";
        int n = std::stoi(s.substr(at + 3, end - at - 3));
        out += s.substr(at, end + 1 - at + (size_t)n);
        if (s.compare(end + 1 + (size_t)n, 4, std::string(4, '\0')) != 0)
            return "no zero bytes";
        at = end + 1 + (size_t)n + 4;
    }
    if (s.substr(at) != "\x1b*p0Y\x1b*rC\x1b%0BPG;")
        return "bad end";
    return out + "\x1b*rC\x1b%0BPG;";
}

// Status bytes the printer sends, and the records the library reads back from the driver.
std::vector<u8> status_exchange(const u8 *status, size_t n)
{
    bd_wide_status(nt_board(0), status, n);
    std::vector<u8> got;
    for (int i = 0; i < 2000 && got.size() < n; i++) {
        u8 buf[64];
        u32 size = sizeof buf;
        if (!os_printer_status(buf, &size))
            break;
        got.insert(got.end(), buf, buf + size);
        if (got.size() < n)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
}

class hulm : public pf_library_test {
protected:
    bd_wide_printer *printer = nullptr;

    static void SetUpTestSuite()
    {
        // The driver loads again against a machine of one type-514 board.
        machine();
        machine().write((machine().dir() + "/board.ini").c_str(), "[slot0]\ntype=514\nmemory_mb=16\n");
        vrant_unload();
        // One cycle loads it and starts the driver's status timer, so their handles stay out of
        // the tests' counts.
        if (PF_init(0)) {
            static const u8 ready[2] = {0, 2};
            if (card_open(1, 0))
                status_exchange(ready, 2);
            card_close();
            PF_exit();
        }
        err_clear();
    }
    void SetUp() override
    {
        pf_library_test::SetUp();
        std::filesystem::create_directories(machine().host("C:\\out"));
        for (const char *n : {"stoc.ss", "trad.ss"})
            machine().write((std::string("C:\\WINDOWS\\SYSTEM32\\") + n).c_str(),
                            slurp(pf_source_path((std::string("data/") + n).c_str())));
        printer = bd_wide_create();
        ASSERT_EQ(nt_board_count(), 1);
        bd_link_attach(nt_board(0), bd_wide_link(printer));
        ASSERT_EQ(PF_set_render_hardware(1, 0, 1), 1) << PF_error();
        tb::reset();
    }
    void TearDown() override
    {
        PF_close_device();
        card_close();
        PF_set_render_hardware(0, 0, 0);
        bd_link_attach(nt_board(0), nullptr);
        bd_wide_destroy(printer);
        pri_clear_params();
        pf_library_test::TearDown();
    }
    void area(i32 w, i32 h)
    {
        pri_clear_params();
        pri_set_param("image_area_min_x", nullptr, 0);
        pri_set_param("image_area_min_y", nullptr, 0);
        pri_set_param("image_area_max_x", nullptr, (w + 0.5) / RES);
        pri_set_param("image_area_max_y", nullptr, (h + 0.5) / RES);
    }
    std::string received(size_t at_least)
    {
        for (int i = 0; i < 2000 && bd_wide_received(printer, nullptr, 0) < at_least; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::string s(bd_wide_received(printer, nullptr, 0), '\0');
        bd_wide_received(printer, (u8 *)s.data(), s.size());
        return s;
    }
    // One page of the corner pattern into the device's line buffer; 1 when every line went.
    int page(device_record *d)
    {
        if (!d->ops->begin_page(d, 1, ""))
            return 0;
        edil_band_state band = {};
        if (!d->ops->next_band_buffer(d, &band))
            return 0;
        for (i32 y = 0; y < d->height; y++) {
            si_wait_all();
            for (i32 x = 0; x < d->width; x++)
                band.line[x] = corners(x, y);
            edil_band_state *next = d->ops->next_band_buffer(d, &band);
            if (!next && (y + 1 < d->height || err_pending()))
                return 0;
        }
        int repeat = -1;
        return d->ops->end_page(d, &repeat) && repeat == 0;
    }
};

// Card memory that held other bytes before (as after earlier pages) must not show in the lines.
void dirty_card_memory(void)
{
    std::vector<std::pair<void *, u32>> blocks;
    for (i32 size = 16; size <= 256; size += 4) {
        u32 tag;
        void *b = elm_malloc_board(size, 4, &tag);
        if (b) {
            memset(b, 0x0E, (size_t)size);
            blocks.emplace_back(b, tag);
        }
    }
    for (auto &b : blocks)
        elm_free(b.first, b.second);
}

TEST_F(hulm, the_printer_receives_what_the_file_printer_writes)
{
    struct row {
        i32 width, height, device_width;
    } rows[] = {{37, 5, 40}, {40, 3, 48}};
    dirty_card_memory();
    for (const row &t : rows) {
        SCOPED_TRACE(t.width);
        area(t.width, t.height);
        device_record *d = pri_open_device("hulm", 1, nullptr);
        ASSERT_NE(d, nullptr) << err_code();
        ASSERT_EQ(d->width, t.device_width);
        size_t before = bd_wide_received(printer, nullptr, 0);
        ASSERT_EQ(page(d), 1) << err_code();
        EXPECT_EQ(d->ops->destroy(d), 1);
        size_t n = (size_t)(t.device_width + 7) / 8 + 5 + 4;
        std::string stream = received(before + 40 + 4 * n * (size_t)t.height).substr(before);
        // The same page, as wide, through the file printer.
        area(t.device_width, t.height);
        pri_set_param("output_filename", "C:\\out\\wide%s.pcl", 0);
        device_record *s = pri_open_device("sorvel", 1, nullptr);
        ASSERT_NE(s, nullptr) << err_code();
        ASSERT_EQ(s->ops->begin_page(s, 1, "1"), 1);
        for (i32 y = 0; y < t.height; y++) {
            std::vector<u32> px((size_t)t.device_width);
            for (i32 x = 0; x < t.device_width; x++)
                px[(size_t)x] = corners(x, y);
            ASSERT_EQ(s->ops->put_band(s, (edil_band_buffer *)tb::make(px)), 1);
        }
        int repeat;
        ASSERT_EQ(s->ops->end_page(s, &repeat), 1);
        s->ops->destroy(s);
        std::string file = slurp(machine().host("C:\\out\\wide1.pcl"));
        EXPECT_EQ(as_file(stream, "\x1b*p0X\x1b*p0Y"), file);
    }
}

TEST_F(hulm, printer_status_through_the_board)
{
    // Two records (a 2-byte length counting itself, then the printer's bytes).
    const u8 status[] = {0, 5, 'R', 'D', 'Y', 0, 3, 7};
    std::vector<u8> got = status_exchange(status, sizeof status);
    EXPECT_EQ(got, std::vector<u8>(status, status + sizeof status));
    // The printer still takes pages afterwards.
    area(16, 2);
    device_record *d = pri_open_device("hulm", 1, nullptr);
    ASSERT_NE(d, nullptr);
    size_t before = bd_wide_received(printer, nullptr, 0);
    EXPECT_EQ(page(d), 1);
    d->ops->destroy(d);
    EXPECT_GT(received(before + 40).size(), before + 40);
}

TEST_F(hulm, open_checks)
{
    struct row {
        const char *what;
        const char *name, *text;
        f64 number;
        int error;
        i32 width;
    } rows[] = {
        {"resolution 360.68 dpi", "resolution_x", nullptr, 14.2, 0, 808},
        {"resolution 363.2 dpi", "resolution_y", nullptr, 14.3, FPR_ERR_RESOLUTION, 0},
        {"frequency 0", "halftone_freq", nullptr, 0, HULM_ERR_FREQUENCY, 0},
        {"screen file missing", "halftone_cells", "C:\\none.ss", 0, HULM_ERR_SCREEN_FILE, 0},
    };
    for (const row &t : rows) {
        SCOPED_TRACE(t.what);
        area(800, 2);
        pri_set_param(t.name, t.text, t.number);
        device_record *d = pri_open_device("hulm", 1, nullptr);
        EXPECT_EQ(d != nullptr, t.error == 0);
        EXPECT_EQ(err_code(), t.error);
        err_clear();
        if (d) {
            EXPECT_EQ(d->width, t.width);   // 800 pixels become 808
            d->ops->destroy(d);
        }
    }
    // The open board carries the printer's bits and hears its status.
    EXPECT_EQ(si_word(32) & 0x840000u, 0x840000u);
    EXPECT_EQ(si_word(35) & HULM_STATUS_EVENTS, HULM_STATUS_EVENTS);
    // An area 600 mm wide and 900 mm high goes on the paper as it is.
    pri_paper paper;
    pri_clear_params();
    pri_set_param("image_area_max_x", nullptr, 600);
    pri_set_param("image_area_max_y", nullptr, 900);
    fpr_paper_from_area(&paper);
    EXPECT_EQ(paper.width, 600);
    EXPECT_EQ(paper.height, 900);
    // Without the board the device does not open.
    card_close();
    area(16, 2);
    EXPECT_EQ(pri_open_device("hulm", 1, nullptr), nullptr);
    EXPECT_EQ(err_code(), HULM_ERR_BOARD);
    err_clear();
}

TEST_F(hulm, each_allocation_failing_in_turn)
{
    for (i32 n = 1; n < 3000; n++) {
        area(16, 2);
        pool_fail_at(rip.pool, n);
        device_record *d = pri_open_device("hulm", 1, nullptr);
        int ok = d != nullptr;
        if (d) {
            ok = page(d);
            d->ops->destroy(d);
        }
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!ok) {
            EXPECT_NE(err_code(), 0) << "allocation " << n;
        }
        err_clear();
        ASSERT_EQ(pool_check(rip.pool, nullptr), 1);
        if (!fired) {
            EXPECT_EQ(ok, 1);
            break;
        }
    }
}

}  // namespace
