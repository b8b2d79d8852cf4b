// The GDI stand-in: bitmaps of every depth drawn with StretchDIBits (rows bottom-up or top-down,
// source rectangles, scaling, clipping, the three raster operations), the printer table and the
// document calls with their failures, band rectangles, and the canvases kept as PPM files.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/gdi/gdi.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

namespace {

class gdi : public ::testing::Test {
protected:
    pf_temp_machine machine;
    HDC dc = nullptr;
    void SetUp() override { dc = gdi_window_dc("gdi_test", 6, 4, nullptr); }
    void TearDown() override
    {
        if (dc)
            DeleteDC(dc);
        gdi_remove_printers();
        gdi_printed_reset();
    }
    const BYTE *px(int x, int y)
    {
        int w, h;
        return gdi_canvas(dc, &w, &h) + ((size_t)y * w + x) * 3;
    }
};

struct dib {
    BITMAPINFOHEADER h;
    RGBQUAD colours[16];
};

dib header(int width, int height, int bits, int colours = 0)
{
    dib d = {};
    d.h.biSize = 40;
    d.h.biWidth = width;
    d.h.biHeight = height;
    d.h.biPlanes = 1;
    d.h.biBitCount = (WORD)bits;
    d.h.biCompression = bits == 16 ? BI_BITFIELDS : BI_RGB;
    d.h.biClrUsed = (DWORD)colours;
    return d;
}

// Each depth: a 2 x 2 bitmap, rows bottom-up, drawn at (1, 1): top-left red, top-right green,
// bottom-left blue, bottom-right white.
TEST_F(gdi, bitmaps_of_every_depth)
{
    struct row {
        int bits;
        std::vector<BYTE> bytes;   // bottom row first, rows padded to 4 bytes
    } rows[] = {
        {24, {255, 0, 0, 255, 255, 255, 0, 0, /**/ 0, 0, 255, 0, 255, 0, 0, 0}},
        {16, {0x1f, 0x00, 0xff, 0xff, /**/ 0x00, 0xf8, 0xe0, 0x07}},
        {8, {2, 3, 0, 0, /**/ 0, 1, 0, 0}},
        {4, {0x23, 0, 0, 0, /**/ 0x01, 0, 0, 0}},
    };
    for (const row &r : rows) {
        dib d = header(2, 2, r.bits, r.bits <= 8 ? 4 : 0);
        if (r.bits == 16) {
            const DWORD masks[3] = {0xf800, 0x07e0, 0x001f};
            memcpy(d.colours, masks, sizeof masks);
        } else {
            d.colours[0] = {0, 0, 255, 0};
            d.colours[1] = {0, 255, 0, 0};
            d.colours[2] = {255, 0, 0, 0};
            d.colours[3] = {255, 255, 255, 0};
        }
        EXPECT_EQ(StretchDIBits(dc, 1, 1, 2, 2, 0, 0, 2, 2, r.bytes.data(), (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCCOPY), 2)
            << r.bits;
        const BYTE expect[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(memcmp(px(1 + i % 2, 1 + i / 2), expect[i], 3), 0) << r.bits << " pixel " << i;
        EXPECT_EQ(memcmp(px(0, 0), expect[3], 3), 0);   // outside stays white
    }
    // One bit, white then black in the table: the mask form.
    dib m = header(8, 1, 1, 2);
    m.colours[0] = {255, 255, 255, 0};
    const BYTE bits[4] = {0xa0, 0, 0, 0};   // pixels 0 and 2 black
    ASSERT_EQ(StretchDIBits(dc, 0, 3, 6, 1, 0, 0, 6, 1, bits, (BITMAPINFO *)&m, DIB_RGB_COLORS, SRCAND), 1);
    EXPECT_EQ(px(0, 3)[0], 0);
    EXPECT_EQ(px(1, 3)[0], 255);
    EXPECT_EQ(px(2, 3)[0], 0);
}

// Scaling by whole factors, a source rectangle measured from the bottom of a bottom-up bitmap,
// top-down bitmaps, clipping at the canvas, OR and AND.
TEST_F(gdi, scaling_source_rectangles_and_raster_operations)
{
    dib d = header(2, 2, 24);
    const BYTE rows[16] = {10, 10, 10, 20, 20, 20, 0, 0, /**/ 30, 30, 30, 40, 40, 40, 0, 0};   // bottom row first
    ASSERT_EQ(StretchDIBits(dc, 0, 0, 4, 4, 0, 0, 2, 2, rows, (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCCOPY), 2);
    EXPECT_EQ(px(0, 0)[0], 30);   // the top row is the bitmap's last
    EXPECT_EQ(px(3, 1)[0], 40);
    EXPECT_EQ(px(1, 3)[0], 10);
    // The source's bottom row only.
    ASSERT_EQ(StretchDIBits(dc, 4, 0, 2, 1, 0, 0, 2, 1, rows, (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCCOPY), 1);
    EXPECT_EQ(px(4, 0)[0], 10);
    EXPECT_EQ(px(5, 0)[0], 20);
    // Top-down, clipped at the right edge.
    d.h.biHeight = -2;
    ASSERT_EQ(StretchDIBits(dc, 5, 2, 2, 2, 0, 0, 2, 2, rows, (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCCOPY), 2);
    EXPECT_EQ(px(5, 2)[0], 10);
    EXPECT_EQ(px(5, 3)[0], 30);
    // OR and AND.
    d.h.biHeight = 1;
    const BYTE one[8] = {0x0f, 0x0f, 0x0f, 0xf0, 0xf0, 0xf0, 0, 0};
    ASSERT_EQ(StretchDIBits(dc, 0, 0, 2, 1, 0, 0, 2, 1, one, (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCPAINT), 1);
    EXPECT_EQ(px(0, 0)[0], 30 | 0x0f);
    ASSERT_EQ(StretchDIBits(dc, 0, 0, 2, 1, 0, 0, 2, 1, one, (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCAND), 1);
    EXPECT_EQ(px(1, 0)[0], (30 | 0xf0) & 0xf0);
    // Refusals: a source outside the bitmap, an unknown operation, a compressed bitmap.
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 2, 1, 1, 0, 2, 1, one, (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCCOPY), 0);
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 2, 1, 0, 0, 2, 1, one, (BITMAPINFO *)&d, DIB_RGB_COLORS, 0x00330008u), 0);
    d.h.biCompression = 1;
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 2, 1, 0, 0, 2, 1, one, (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCCOPY), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// A bitmap made from a program's pixels (an 8-bit palette bitmap, rows bottom-up) holds them top
// row first, and reads back as 24-bit rows in either row order; it goes with DeleteObject.
TEST_F(gdi, bitmaps_made_and_read_back)
{
    int alive = gdi_images_alive();
    dib d = header(3, 2, 8, 2);
    d.colours[0] = {0, 0, 255, 0};         // red
    d.colours[1] = {200, 100, 50, 0};      // r 50, g 100, b 200
    const BYTE rows[8] = {1, 0, 1, 0, /**/ 0, 0, 1, 0};   // bottom row first
    HBITMAP b = CreateDIBitmap(nullptr, &d.h, CBM_INIT, rows, (BITMAPINFO *)&d, DIB_RGB_COLORS);
    ASSERT_NE(b, nullptr);
    int w = 0, h = 0;
    const BYTE *p = gdi_image_pixels(b, &w, &h);
    ASSERT_TRUE(p && w == 3 && h == 2);
    const BYTE top[9] = {255, 0, 0, 255, 0, 0, 50, 100, 200};
    EXPECT_EQ(memcmp(p, top, 9), 0) << "the top row is the bitmap's last";

    BITMAPINFO info = {};
    info.bmiHeader.biSize = 40;
    EXPECT_EQ(GetDIBits(nullptr, b, 0, 0, nullptr, &info, DIB_RGB_COLORS), 2);
    EXPECT_EQ(info.bmiHeader.biWidth, 3);
    EXPECT_EQ(info.bmiHeader.biBitCount, 24);
    BYTE out[24] = {};
    EXPECT_EQ(GetDIBits(nullptr, b, 1, 5, out, &info, DIB_RGB_COLORS), 1) << "from the second row up";
    const BYTE top_bgr[9] = {0, 0, 255, 0, 0, 255, 200, 100, 50}, bottom_bgr[9] = {200, 100, 50, 0, 0, 255, 200, 100, 50};
    EXPECT_EQ(memcmp(out, top_bgr, 9), 0);
    info.bmiHeader.biHeight = -2;
    EXPECT_EQ(GetDIBits(nullptr, b, 0, 2, out, &info, DIB_RGB_COLORS), 2);
    EXPECT_EQ(memcmp(out + 12, bottom_bgr, 9), 0);
    info.bmiHeader.biBitCount = 8;
    EXPECT_EQ(GetDIBits(nullptr, b, 0, 2, out, &info, DIB_RGB_COLORS), 0);
    d.h.biCompression = 1;
    EXPECT_EQ(CreateDIBitmap(nullptr, &d.h, CBM_INIT, rows, (BITMAPINFO *)&d, DIB_RGB_COLORS), nullptr);
    EXPECT_EQ(gdi_images_alive(), alive + 1);
    EXPECT_TRUE(DeleteObject(b));
    EXPECT_EQ(gdi_images_alive(), alive);
}

TEST_F(gdi, printers_documents_and_pages)
{
    const RECT bands[2] = {{0, 0, 4, 2}, {0, 2, 4, 4}};
    gdi_printer p = {"Desk", "plain", "QMX", 254, 254, 6, 6, 1, 1, 4, 4, 1, bands, 2, 0};
    ASSERT_EQ(gdi_add_printer(&p), 1);
    EXPECT_EQ(CreateDCA("plain", "Nobody", "", nullptr), nullptr);
    HDC pdc = CreateDCA("plain", "desk", "LPT1:", nullptr);   // names match without case
    ASSERT_NE(pdc, nullptr);
    EXPECT_EQ(GetDeviceCaps(pdc, LOGPIXELSX), 254);
    EXPECT_EQ(GetDeviceCaps(pdc, PHYSICALOFFSETX), 1);
    EXPECT_EQ(GetDeviceCaps(pdc, RASTERCAPS) & RC_BANDING, RC_BANDING);
    char tech[32];
    ASSERT_GT(ExtEscape(pdc, GETTECHNOLOGY, 0, nullptr, 32, tech), 0);
    EXPECT_STREQ(tech, "QMX");
    EXPECT_EQ(StartPage(pdc), SP_ERROR);   // no document yet
    DOCINFOA doc = {(int)sizeof doc, "job", nullptr, "RAW", DI_APPBANDING};
    ASSERT_GT(StartDocA(pdc, &doc), 0);
    for (int page = 0; page < 2; page++) {
        ASSERT_EQ(StartPage(pdc), 1);
        RECT r;
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(Escape(pdc, NEXTBAND, 0, nullptr, &r), 1);
            EXPECT_EQ(r.top, bands[i].top);
        }
        ASSERT_EQ(Escape(pdc, NEXTBAND, 0, nullptr, &r), 1);
        EXPECT_EQ(r.bottom, r.top);   // done
        dib d = header(1, 1, 24);
        const BYTE grey[4] = {90, 90, 90, 0};
        ASSERT_EQ(StretchDIBits(pdc, page, 0, 1, 1, 0, 0, 1, 1, grey, (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCCOPY), 1);
        ASSERT_EQ(EndPage(pdc), 1);
    }
    ASSERT_EQ(EndDoc(pdc), 1);
    EXPECT_STREQ(gdi_dc_log(pdc)->datatype, "RAW");
    EXPECT_EQ(gdi_dc_log(pdc)->doc_flags, DI_APPBANDING);
    ASSERT_EQ(DeleteDC(pdc), TRUE);
    ASSERT_EQ(gdi_printed_count(), 2);
    int w, h;
    const BYTE *second = gdi_printed_page(1, &w, &h);
    EXPECT_EQ(second[0], 255);   // each page starts white
    EXPECT_EQ(second[3], 90);
    ASSERT_NE(gdi_printer_log("Desk"), nullptr);
    EXPECT_EQ(gdi_printer_log("Desk")->pages, 2);
    // The pages as files a person can open.
    FILE *f = fopen((machine.dir() + "/printed/Desk_1_2.ppm").c_str(), "rb");
    if (!f)   // the job number is the process's own count
        for (int job = 2; job < 100 && !f; job++)
            f = fopen((machine.dir() + "/printed/Desk_" + std::to_string(job) + "_2.ppm").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char magic[3] = {};
    EXPECT_EQ(fread(magic, 1, 2, f), 2u);
    EXPECT_STREQ(magic, "P6");
    fclose(f);
    // Failing calls as the printer says.
    gdi_printer bad = p;
    bad.name = "Jammed";
    bad.fail = GDI_FAIL_STARTPAGE;
    ASSERT_EQ(gdi_add_printer(&bad), 1);
    pdc = CreateDCA(nullptr, "Jammed", nullptr, nullptr);
    ASSERT_GT(StartDocA(pdc, &doc), 0);
    EXPECT_EQ(StartPage(pdc), SP_ERROR);
    EXPECT_EQ(AbortDoc(pdc), 1);
    DeleteDC(pdc);
}

// A printer listed in the machine's WIN.INI is a page printer without being added; a long job
// keeps only the newest pages' pixels in memory.
TEST_F(gdi, machine_printers_and_kept_pages)
{
    EXPECT_EQ(CreateDCA(nullptr, "Office", nullptr, nullptr), nullptr);
    ASSERT_TRUE(WriteProfileStringA("devices", "Office", "pfpage,LPT1:"));
    HDC pdc = CreateDCA(nullptr, "office", nullptr, nullptr);
    ASSERT_NE(pdc, nullptr);
    EXPECT_EQ(GetDeviceCaps(pdc, LOGPIXELSY), 300);
    EXPECT_EQ(GetDeviceCaps(pdc, PHYSICALWIDTH), 2480);
    EXPECT_EQ(GetDeviceCaps(pdc, HORZRES), 2380);
    DeleteDC(pdc);

    gdi_printer small = {"Small", "plain", "", 72, 72, 2, 2, 0, 0, 2, 2, 0, nullptr, 0, 0};
    ASSERT_EQ(gdi_add_printer(&small), 1);
    pdc = CreateDCA(nullptr, "Small", nullptr, nullptr);
    DOCINFOA doc = {(int)sizeof doc, "long", nullptr, nullptr, 0};
    ASSERT_GT(StartDocA(pdc, &doc), 0);
    for (int page = 0; page < 20; page++) {
        ASSERT_EQ(StartPage(pdc), 1);
        dib d = header(1, 1, 24);
        const BYTE grey[4] = {(BYTE)page, (BYTE)page, (BYTE)page, 0};
        ASSERT_EQ(StretchDIBits(pdc, 0, 0, 1, 1, 0, 0, 1, 1, grey, (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCCOPY), 1);
        ASSERT_EQ(EndPage(pdc), 1);
    }
    EndDoc(pdc);
    DeleteDC(pdc);
    ASSERT_EQ(gdi_printed_count(), 20);
    int w, h;
    EXPECT_EQ(gdi_printed_page(3, &w, &h), nullptr);
    for (int page = 4; page < 20; page++) {
        const BYTE *c = gdi_printed_page(page, &w, &h);
        ASSERT_NE(c, nullptr) << page;
        EXPECT_EQ(c[0], page);
    }
    EXPECT_EQ(gdi_printed_page(20, &w, &h), nullptr);
}

// Page files are named by job and page; jobs are numbered machine-wide, so programs sharing the
// machine (two ports' renderers, a restarted one, two command-line runs) keep every page: a job
// of three pages printed by a forked process and then by this one leaves six files.
TEST_F(gdi, jobs_are_numbered_machine_wide)
{
    gdi_printer small = {"Small", "plain", "", 72, 72, 2, 2, 0, 0, 2, 2, 0, nullptr, 0, 0};
    ASSERT_EQ(gdi_add_printer(&small), 1);
    auto job = [] {
        HDC pdc = CreateDCA(nullptr, "Small", nullptr, nullptr);
        DOCINFOA doc = {(int)sizeof doc, "three", nullptr, nullptr, 0};
        int ok = pdc && StartDocA(pdc, &doc) > 0;
        for (int page = 0; ok && page < 3; page++)
            ok = StartPage(pdc) == 1 && EndPage(pdc) == 1;
        ok = ok && EndDoc(pdc) == 1;
        DeleteDC(pdc);
        return ok;
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(job() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(job());
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(std::string(w32_machine_dir()) + "/printed"))
        files += e.path().filename().string().rfind("Small_", 0) == 0;
    EXPECT_EQ(files, 6);
}

TEST_F(gdi, window_canvas_kept_and_dialog_answers)
{
    dib d = header(1, 1, 24);
    const BYTE red[4] = {0, 0, 255, 0};
    ASSERT_EQ(StretchDIBits(dc, 0, 0, 1, 1, 0, 0, 1, 1, red, (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCCOPY), 1);
    ASSERT_EQ(DeleteDC(dc), TRUE);
    dc = nullptr;
    FILE *f = fopen((machine.dir() + "/windows/gdi_test.ppm").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char head[16] = {};
    ASSERT_EQ(fread(head, 1, 11, f), 11u);
    EXPECT_STREQ(head, "P6\n6 4\n255\n");
    BYTE first[3];
    ASSERT_EQ(fread(first, 1, 3, f), 3u);
    EXPECT_EQ(first[0], 255);
    EXPECT_EQ(first[1], 0);
    fclose(f);
    // The print dialog: cancelled unless told, then the answer with its device names and mode;
    // the extended error is the asking thread's.
    PRINTDLGA pd = {};
    pd.lStructSize = sizeof pd;
    EXPECT_EQ(PrintDlgA(&pd), FALSE);
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    gdi_print_dialog_answer("Desk", "LPT1:", 4);
    ASSERT_EQ(PrintDlgA(&pd), TRUE);
    const DEVNAMES *dn = (const DEVNAMES *)GlobalLock(pd.hDevNames);
    EXPECT_STREQ((const char *)dn + dn->wDeviceOffset, "Desk");
    EXPECT_STREQ((const char *)dn + dn->wOutputOffset, "LPT1:");
    GlobalUnlock(pd.hDevNames);
    EXPECT_EQ(pd.nCopies, 4);
    GlobalFree(pd.hDevNames);
    GlobalFree(pd.hDevMode);
    gdi_print_dialog_answer(nullptr, nullptr, 0);
    PRINTDLGA wrong = {};
    std::thread t([&] { EXPECT_EQ(PrintDlgA(&wrong), FALSE); EXPECT_EQ(CommDlgExtendedError(), (DWORD)CDERR_INITIALIZATION); });
    t.join();
    EXPECT_EQ(CommDlgExtendedError(), 0u);
}

// Two threads drawing into their own windows and printing on one printer at once.
TEST_F(gdi, contexts_used_from_two_threads)
{
    gdi_printer p = {"Shared", "plain", "", 254, 254, 4, 4, 0, 0, 4, 4, 0, nullptr, 0, 0};
    ASSERT_EQ(gdi_add_printer(&p), 1);
    auto work = [](int n) {
        HDC w = gdi_window_dc(n ? "one" : "two", 4, 4, nullptr);
        HDC pdc = CreateDCA(nullptr, "Shared", nullptr, nullptr);
        DOCINFOA doc = {(int)sizeof doc, "job", nullptr, nullptr, 0};
        StartDocA(pdc, &doc);
        dib d = header(1, 1, 24);
        const BYTE c[4] = {1, 2, 3, 0};
        for (int i = 0; i < 20; i++) {
            StartPage(pdc);
            StretchDIBits(w, 0, 0, 4, 4, 0, 0, 1, 1, c, (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCCOPY);
            StretchDIBits(pdc, 0, 0, 4, 4, 0, 0, 1, 1, c, (BITMAPINFO *)&d, DIB_RGB_COLORS, SRCCOPY);
            EndPage(pdc);
        }
        EndDoc(pdc);
        DeleteDC(pdc);
        DeleteDC(w);
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(gdi_printed_count(), 40);
}

}  // namespace
