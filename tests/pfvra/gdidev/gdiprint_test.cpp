// "gdi_print": pages printed on the GDI stand-in's printers compared with the same page rendered
// into "memory_image" (rows copied, stretched by the printer or repeated by the device, through
// band rectangles in either order), copies, the device-mode file, the parameters that choose band
// height, quality and resolution, white rows left out, PostScript's doubled bands, abort mid-page,
// the errors, the default-file keys and each allocation failing in turn.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/api/api_err.h"
#include "pfvra/gdidev/gdiprint.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sqm/pool.h"
#include "platform/gdi/gdi.h"
#include "platform/spooler/devmode.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_library.h"

namespace {

// Page: 20 x 16 mm; the printer: 127 dots per inch (5 per mm), a 120 x 100 sheet with a 100 x 80
// printable area 10 pixels in (whole pixels also at half the resolution).
const double PW = 20, PH = 16;
const int RES = 5;

gdi_printer printer(const char *name, const char *technology = "", int fail = 0)
{
    gdi_printer p = {};
    p.name = name;
    p.driver = "plain";
    p.technology = technology;
    p.dpi_x = p.dpi_y = 127;
    p.phys_width = 120, p.phys_height = 100;
    p.offset_x = p.offset_y = 10;
    p.printable_width = 100, p.printable_height = 80;
    p.fail = fail;
    return p;
}

class gdiprint : public pf_library_test {
protected:
    void SetUp() override
    {
        pf_library_test::SetUp();
        gdi_remove_printers();
        gdi_printed_reset();
        gdi_printer p = printer("Office");
        ASSERT_EQ(gdi_add_printer(&p), 1);
    }
    void TearDown() override
    {
        PF_close_device();
        err_clear();
        gdi_remove_printers();
        gdi_printed_reset();
        pf_library_test::TearDown();
    }
    // A grey page with a red square under a translucent blue one.
    static int draw_page()
    {
        if (!PF_gc_color_flat(0.5, 0.5, 0.5))
            return 0;
        gob *page = PF_page_fill();
        if (!PF_gc_color_flat(0.9, 0.1, 0.1) || !PF_rect(2, 2, 9, 7))
            return PF_dec_ref_gob(page), 0;
        page = PF_over(PF_path(), page);
        if (!PF_gc_color_flat(0.1, 0.2, 0.9) || !PF_gc_opacity_flat(0.6) || !PF_rect(6, 4, 10, 9))
            return PF_dec_ref_gob(page), 0;
        page = PF_over(PF_path(), page);
        PF_gc_opacity_flat(1);
        return PF_render(page);
    }
    // The same page in "memory_image" at rx x ry dots per mm: RGB bytes.
    static std::vector<u8> reference(double rx, double ry)
    {
        int w = (int)(PW * rx + 0.01), h = (int)(PH * ry + 0.01);
        std::vector<u8> px((size_t)w * h * 3);
        memory_image_desc d = {w, h, rx, ry, 3, 8, w * 3, 0, "RGB", px.data()};
        PF_set_dev_param("antialias", nullptr, 0);   // as the printer, whose default is off
        EXPECT_EQ(PF_device("memory_image", &d, 0, 0, PW, PH), 1) << PF_error();
        EXPECT_EQ(draw_page(), 1) << PF_error();
        PF_close_device();
        return px;
    }
    // Pixels of the printed page that differ from the reference (rx x ry dots per mm) scaled up
    // by sx x sy, the page found as the box of its non-white pixels.
    static int differences(int index, const std::vector<u8> &ref, double rx, double ry, int sx, int sy)
    {
        int w, h;
        const BYTE *c = gdi_printed_page(index, &w, &h);
        if (!c)
            return -1;
        int x0 = w, y0 = h, x1 = -1, y1 = -1;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (c[((size_t)y * w + x) * 3] != 255 || c[((size_t)y * w + x) * 3 + 1] != 255)
                    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        int rw = (int)(PW * rx + 0.01), rh = (int)(PH * ry + 0.01);
        if (x1 - x0 + 1 != rw * sx || y1 - y0 + 1 != rh * sy)
            return -2;
        int bad = 0;
        for (int y = 0; y < rh * sy; y++)
            for (int x = 0; x < rw * sx; x++)
                for (int k = 0; k < 3; k++)
                    bad += c[((size_t)(y0 + y) * w + x0 + x) * 3 + k] != ref[((size_t)(y / sy) * rw + x / sx) * 3 + k];
        return bad;
    }
    static int print(const char *name = "Office")
    {
        return PF_set_dev_param("device_name", name, 0) && PF_device("gdi_print", nullptr, 0, 0, PW, PH) &&
               draw_page() && PF_close_device();
    }
};

TEST_F(gdiprint, is_the_default_printer_after_start)
{
    int count = 8;
    char names[8][32];
    ASSERT_EQ(PF_device_names(15, &count, names), 1);   // every class, the first class first
    ASSERT_GT(count, 0);
    EXPECT_STREQ(names[0], "gdi_print");
}

// Rows copied one by one, bands stretched by the printer, pixels repeated by the device, and band
// rectangles handed out top-down or bottom first: the printed page is the rendered page.
TEST_F(gdiprint, pages_match_the_memory_image)
{
    const double F = RES, H2 = RES / 2.0;
    const RECT down[] = {{0, 0, 100, 30}, {0, 30, 100, 60}, {0, 60, 100, 80}};
    const RECT up[] = {{0, 60, 100, 80}, {0, 0, 100, 30}, {0, 30, 100, 60}};
    struct row {
        const char *what;
        double strip, render_res, replicate;   // 0: not set
        const RECT *bands;
        double rx, ry;                          // the page's render resolution
        int sx, sy;                             // and how the printer's pixels repeat it
    } rows[] = {
        {"rows", 0, 0, 0, nullptr, F, F, 1, 1},
        {"strips stretched by the printer", 16, 0, 0, nullptr, F, F, 1, 1},
        {"rows repeated by the device", 0, H2, 0, nullptr, H2, H2, 2, 2},
        // A device that repeats pixels of strips renders their rows at the printer's resolution.
        {"strips repeated by the device", 8, H2, -1, nullptr, H2, F, 2, 1},
        {"strips stretched at half resolution", 8, H2, 0, nullptr, H2, H2, 2, 2},
        {"bands top-down", 0, 0, 0, down, F, F, 1, 1},
        {"bands bottom first", 4, 0, 0, up, F, F, 1, 1},
    };
    int index = 0;
    for (const row &r : rows) {
        std::vector<u8> ref = reference(r.rx, r.ry);
        gdi_printer p = printer("Banded");
        p.banding = r.bands != nullptr;
        p.bands = r.bands;
        p.band_count = r.bands ? 3 : 0;
        ASSERT_EQ(gdi_add_printer(&p), 1);
        if (r.strip)
            PF_set_dev_param("lines_per_strip", nullptr, r.strip);
        if (r.render_res)
            PF_set_dev_param("render_resolution_x", nullptr, r.render_res),
                PF_set_dev_param("render_resolution_y", nullptr, r.render_res);
        if (r.replicate < 0)
            PF_set_dev_param("device_replicate", nullptr, 0);
        if (r.bands)
            PF_set_dev_param("banding", "on", 0);
        ASSERT_EQ(print("Banded"), 1) << r.what << ": " << PF_error();
        ASSERT_EQ(gdi_printed_count(), index + 1) << r.what;
        EXPECT_EQ(differences(index, ref, r.rx, r.ry, r.sx, r.sy), 0) << r.what;
        index++;
    }
}

TEST_F(gdiprint, copies)
{
    // Without a device mode the page is rendered once per copy.
    ASSERT_EQ(PF_set_dev_param("num_copies", nullptr, 3), 1);
    ASSERT_EQ(print(), 1) << PF_error();
    EXPECT_EQ(gdi_printed_count(), 3);
    // With a device mode that takes copies, the printer makes them from one page.
    gdi_printed_reset();
    char path[512];
    snprintf(path, sizeof path, "%s/mode_copies.bin", w32_machine_dir());
    DEVMODEA m = {};
    strcpy(m.dmDeviceName, "Office");
    m.dmSize = sizeof m;
    m.dmFields = DM_COPIES;
    m.dmCopies = 1;
    FILE *f = fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    fwrite(&m, sizeof m, 1, f);
    fclose(f);
    ASSERT_EQ(PF_set_dev_param("num_copies", nullptr, 3), 1);
    ASSERT_EQ(PF_set_dev_param("dev_mode_file", path, 0), 1);
    ASSERT_EQ(PF_device("gdi_print", nullptr, 0, 0, PW, PH), 1) << PF_error();
    ASSERT_EQ(draw_page(), 1);
    EXPECT_EQ(PF_close_device(), 1);
    EXPECT_EQ(gdi_printed_count(), 1);
    ASSERT_NE(gdi_printer_log("Office"), nullptr);
    EXPECT_EQ(gdi_printer_log("Office")->mode_copies, 3);
}

TEST_F(gdiprint, device_mode_files)
{
    std::string dir = w32_machine_dir();
    DEVMODEA good = {};
    strcpy(good.dmDeviceName, "Office");
    good.dmSize = sizeof good;
    struct row {
        const char *file;
        std::vector<u8> bytes;   // empty: the file is not made
        int code;
    } rows[] = {
        {"mode_missing.bin", {}, 601030},
        {"mode_short.bin", std::vector<u8>(20, 0), 605199},
        {"mode_size.bin", std::vector<u8>((const u8 *)&good, (const u8 *)&good + sizeof good), 0},
        {"mode_wrong.bin", std::vector<u8>(100, 0), 605200},
    };
    // A mode whose dmSize and dmDriverExtra do not add up to the file's size.
    rows[3].bytes[offsetof(DEVMODEA, dmSize)] = 60;
    for (const row &r : rows) {
        std::string path = dir + "/" + r.file;
        if (!r.bytes.empty()) {
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fwrite(r.bytes.data(), 1, r.bytes.size(), f);
            fclose(f);
        }
        ASSERT_EQ(PF_set_dev_param("dev_mode_file", path.c_str(), 0), 1);
        EXPECT_EQ(PF_device("gdi_print", nullptr, 0, 0, PW, PH), r.code == 0) << r.file;
        EXPECT_EQ(PF_error_num(), r.code) << r.file;
        PF_close_device();
        err_clear();
    }
}

// The paper's orientation from the saved device mode; the printer's context is made portrait.
TEST_F(gdiprint, orientation_from_the_device_mode)
{
    struct row {
        DWORD fields;
        short orientation, width, length;
        const char *driver, *expect;
        short seen;
    } rows[] = {
        {0, 0, 2100, 2970, "plain", "portrait", 0},
        {DM_ORIENTATION, DMORIENT_PORTRAIT, 2970, 2100, "plain", "landscape", 1},
        {DM_ORIENTATION, DMORIENT_LANDSCAPE, 2100, 2970, "plain", "landscape", 1},
        {DM_ORIENTATION, DMORIENT_LANDSCAPE, 2100, 2970, "wpscript", "portrait", 1},
        {DM_ORIENTATION | DM_PRINTQUALITY, DMORIENT_PORTRAIT, 2100, 2970, "plain", "portrait", 1},
    };
    std::string path = std::string(w32_machine_dir()) + "/mode_orientation.bin";
    for (const row &r : rows) {
        DEVMODEA m = {};
        strcpy(m.dmDeviceName, "Office");
        m.dmSize = sizeof m;
        m.dmFields = r.fields;
        m.dmOrientation = r.orientation;
        m.dmPaperWidth = r.width;
        m.dmPaperLength = r.length;
        m.dmPrintQuality = DMRES_DRAFT;
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(&m, sizeof m, 1, f);
        fclose(f);
        PF_set_dev_param("dev_mode_file", path.c_str(), 0);
        PF_set_dev_param("device_driver", r.driver, 0);
        ASSERT_EQ(PF_device("gdi_print", nullptr, 0, 0, PW, PH), 1) << PF_error();
        const char *o = nullptr;
        ASSERT_EQ(pri_get_param("paper_orientation", &o, nullptr), 1);
        EXPECT_STREQ(o, r.expect) << r.driver << " " << r.orientation;
        EXPECT_FLOAT_EQ(pri_current_device()->quality, (r.fields & DM_PRINTQUALITY) ? 18.75f : 75.0f);
        PF_close_device();
        if (r.seen) {
            EXPECT_EQ(gdi_printer_log("Office")->mode_orientation, r.seen);
        }
    }
}

// Band height, render resolution and quality from the parameters, the technology and the mode.
TEST_F(gdiprint, parameters)
{
    gdi_printer q = printer("Fast", "QMX");
    ASSERT_EQ(gdi_add_printer(&q), 1);
    struct row {
        const char *printer, *name;
        double value;
        int band_rows;
        float x_res, y_res, quality;
    } rows[] = {
        {"Office", nullptr, 0, 1, 5, 5, 75},
        {"Fast", nullptr, 0, 128, 5, 5, 75},
        {"Fast", "lines_per_strip", 4, 4, 5, 5, 75},
        {"Office", "resolution_limit", 2, 1, 5 / 3.0f, 5 / 3.0f, 75},
        {"Office", "resolution_limit", 0.5, 1, 5, 5, 75},
        {"Office", "quality", 40, 1, 5, 5, 40},
    };
    for (const row &r : rows) {
        PF_set_dev_param("device_name", r.printer, 0);
        if (r.name)
            PF_set_dev_param(r.name, nullptr, r.value);
        ASSERT_EQ(PF_device("gdi_print", nullptr, 0, 0, PW, PH), 1) << PF_error();
        device_record *d = pri_current_device();
        EXPECT_STREQ(d->type_name, "gdi_dev");
        EXPECT_EQ(d->band_rows, r.band_rows) << r.printer << " " << (r.name ? r.name : "");
        EXPECT_FLOAT_EQ(d->x_resolution, r.x_res) << (r.name ? r.name : "");
        EXPECT_FLOAT_EQ(d->y_resolution, r.y_res);
        EXPECT_FLOAT_EQ(d->quality, r.quality);
        EXPECT_EQ(d->ops->device_query(d), 0);
        PF_close_device();
    }
}

// Rows of white (bytes of 252 or more) are not sent; on a PostScript printer each band at a
// multiple of 100 rows goes twice.
TEST_F(gdiprint, white_rows_and_doubled_bands)
{
    gdi_printer tall = printer("Tall");
    tall.dpi_x = tall.dpi_y = 254;   // 10 per mm
    tall.phys_width = 40, tall.phys_height = 400, tall.offset_x = tall.offset_y = 0;
    tall.printable_width = 40, tall.printable_height = 400;
    ASSERT_EQ(gdi_add_printer(&tall), 1);
    gdi_printer ps = tall;
    ps.name = "Post";
    ps.technology = "PostScript";
    ASSERT_EQ(gdi_add_printer(&ps), 1);
    for (const char *name : {"Tall", "Post"}) {
        gdi_printed_reset();
        PF_set_dev_param("device_name", name, 0);
        ASSERT_EQ(PF_device("gdi_print", nullptr, 0, 0, 4, 40), 1) << PF_error();
        ASSERT_EQ(PF_gc_color_flat(1, 1, 1), 1);
        gob *white = PF_page_fill();
        ASSERT_EQ(PF_gc_color_flat(0.2, 0.2, 0.2), 1);
        ASSERT_EQ(PF_rect(0, 10, 4, 10), 1);   // rows 200 to 299 of 400; the rest is white
        ASSERT_EQ(PF_render(PF_over(PF_path(), white)), 1) << PF_error();
        ASSERT_EQ(PF_close_device(), 1);
        int w, h;
        const BYTE *c = gdi_printed_page(0, &w, &h);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c[(size_t)250 * w * 3], 51);
        EXPECT_EQ(c[(size_t)150 * w * 3], 255);
        const gdi_log *log = gdi_printer_log(name);
        ASSERT_NE(log, nullptr);
        // 100 dark rows; on PostScript every row goes (no white is left out) and rows 0, 100,
        // 200 and 300 go twice.
        EXPECT_EQ(log->stretch_calls, strcmp(name, "Post") ? 100 : 404) << name;
    }
}

TEST_F(gdiprint, abort_mid_page)
{
    static int calls;
    calls = 0;
    ASSERT_EQ(PF_set_callback([](int, const char *) { return ++calls < 3 ? 1 : 0; }), 1);
    ASSERT_EQ(PF_set_dev_param("device_name", "Office", 0), 1);
    ASSERT_EQ(PF_device("gdi_print", nullptr, 0, 0, PW, PH), 1) << PF_error();
    EXPECT_EQ(draw_page(), 0);
    EXPECT_EQ(PF_error_num(), 100001);
    err_clear();
    PF_set_callback(nullptr);
    EXPECT_EQ(gdi_printed_count(), 0);
    // The document was abandoned: closing the device finds nothing left to end.
    EXPECT_EQ(PF_close_device(), 1) << PF_error();
    ASSERT_NE(gdi_printer_log("Office"), nullptr);
    EXPECT_EQ(gdi_printer_log("Office")->aborted, 1);
}

TEST_F(gdiprint, errors)
{
    gdi_printer p = printer("Failing", "", GDI_FAIL_STARTDOC);
    ASSERT_EQ(gdi_add_printer(&p), 1);
    p = printer("No pages", "", GDI_FAIL_STARTPAGE);
    ASSERT_EQ(gdi_add_printer(&p), 1);
    p = printer("Cannot end", "", GDI_FAIL_ENDPAGE);
    ASSERT_EQ(gdi_add_printer(&p), 1);
    struct row {
        const char *printer, *param, *text;
        int open_code, page_code;
    } rows[] = {
        {"Nowhere", nullptr, nullptr, 1302019, 0},
        {"Failing", nullptr, nullptr, 400004, 0},
        {"Office", "output_color_tag", "no such space", 1301012, 0},
        {"Office", "output_color_map", "no_such_map.csc", 1302010, 0},
        {"Office", "use_print_dialog", nullptr, 400002, 0},
        {"No pages", nullptr, nullptr, 0, 400005},
        {"Cannot end", nullptr, nullptr, 0, 400007},
    };
    for (const row &r : rows) {
        PF_set_dev_param("device_name", r.printer, 0);
        if (r.param)
            PF_set_dev_param(r.param, r.text, 1);
        int opened = PF_device("gdi_print", nullptr, 0, 0, PW, PH);
        EXPECT_EQ(opened, r.open_code == 0) << r.printer;
        if (!opened) {
            EXPECT_EQ(PF_error_num(), r.open_code) << r.printer;
        } else {
            EXPECT_EQ(draw_page(), 0) << r.printer;
            EXPECT_EQ(PF_error_num(), r.page_code) << r.printer;
        }
        err_clear();
        PF_close_device();
        err_clear();
    }
}

// The printer from WIN.INI when no parameter names one; a bare open remembers the colour map.
TEST_F(gdiprint, printer_from_win_ini_and_remembered_map)
{
    ASSERT_EQ(WriteProfileStringA("windows", "device", "Office,plain,LPT1:"), TRUE);
    ASSERT_EQ(PF_device("gdi_print", nullptr, 0, 0, PW, PH), 1) << PF_error();
    ASSERT_EQ(draw_page(), 1);
    ASSERT_EQ(PF_close_device(), 1);
    EXPECT_EQ(gdi_printed_count(), 1);
    pri_clear_params();
    pri_set_param("device_name", "Office", 0);
    pri_set_param("output_color_map", "remembered.csc", 0);
    EXPECT_EQ(pri_open_device("gdi_print", 0, nullptr), nullptr);
    char map[64];
    GetProfileStringA("PFCOLORMAP", "Office", "", map, sizeof map);
    EXPECT_STREQ(map, "remembered.csc");
    WriteProfileStringA("PFCOLORMAP", "Office", nullptr);
    WriteProfileStringA("windows", "device", nullptr);
}

// The print dialog's choice, or the caller's own dialog record, names the printer; the device
// mode they carry takes the copies to the printer.
TEST_F(gdiprint, print_dialog_and_callers_record)
{
    gdi_printer other = printer("Other");
    ASSERT_EQ(gdi_add_printer(&other), 1);
    ASSERT_EQ(WriteProfileStringA("devices", "Other", "plain,LPT2:"), TRUE);
    gdi_print_dialog_answer("Other", "LPT2:", 2);
    ASSERT_EQ(PF_set_dev_param("device_name", "Office", 0), 1);
    ASSERT_EQ(PF_set_dev_param("use_print_dialog", nullptr, 1), 1);
    ASSERT_EQ(PF_device("gdi_print", nullptr, 0, 0, PW, PH), 1) << PF_error();
    ASSERT_EQ(draw_page(), 1);
    ASSERT_EQ(PF_close_device(), 1);
    gdi_print_dialog_answer(nullptr, nullptr, 0);
    EXPECT_EQ(gdi_printed_count(), 1);
    ASSERT_NE(gdi_printer_log("Other"), nullptr);
    EXPECT_EQ(gdi_printer_log("Other")->mode_copies, 2);
    // The caller's record: its device names and copies (no device mode: copies by rendering).
    gdi_printed_reset();
    struct {
        DEVNAMES dn;
        char text[16];
    } names = {{8, 9, 15, 0}, "\0Other\0LPT2:"};
    PRINTDLGA pd = {};
    pd.lStructSize = sizeof pd;
    pd.hDevNames = GlobalAlloc(GHND, sizeof names);
    memcpy(GlobalLock(pd.hDevNames), &names, sizeof names);
    GlobalUnlock(pd.hDevNames);
    pd.nCopies = 3;
    ASSERT_EQ(PF_device("gdi_print", &pd, 0, 0, PW, PH), 1) << PF_error();
    ASSERT_EQ(draw_page(), 1);
    ASSERT_EQ(PF_close_device(), 1);
    EXPECT_EQ(gdi_printed_count(), 3);
    GlobalFree(pd.hDevNames);
    WriteProfileStringA("devices", "Other", nullptr);
}

TEST_F(gdiprint, default_file_keys)
{
    ASSERT_EQ(WriteProfileStringA("Plenfold RIP", "abcdef_1", "second"), TRUE);
    char values[3][32];
    const char *defaults[3] = {"d0", "d1", "d2"};
    ASSERT_EQ(gdiprint_default_files("abcdef", &values[0][0], defaults, 3, 32), 1);
    EXPECT_STREQ(values[0], "d0");
    EXPECT_STREQ(values[1], "second");
    EXPECT_STREQ(values[2], "d2");
    std::string key(62, 'k');
    testing::internal::CaptureStderr();
    EXPECT_EQ(gdiprint_default_files(key.c_str(), &values[0][0], defaults, 1, 32), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Key for default files - \"" + key + "\" - too long\n");
    WriteProfileStringA("Plenfold RIP", "abcdef_1", nullptr);
}

TEST_F(gdiprint, each_allocation_failing_in_turn)
{
    for (i32 n = 1; n < 3000; n++) {
        PF_set_dev_param("device_name", "Office", 0);
        PF_set_dev_param("render_resolution_x", nullptr, RES / 2.0);
        pool_fail_at(rip.pool, n);
        int ok = PF_device("gdi_print", nullptr, 0, 0, 4, 4) && PF_gc_color_flat(0.5, 0.2, 0.1) &&
                 PF_rect(1, 1, 2, 2) && PF_render(PF_path());
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        if (!ok) {
            EXPECT_NE(PF_error_num(), 0) << "allocation " << n;
        }
        err_clear();
        PF_close_device();
        err_clear();
        ASSERT_EQ(pool_check(rip.pool, nullptr), 1);
        if (!fired) {
            EXPECT_EQ(ok, 1);
            break;
        }
    }
}

}  // namespace
