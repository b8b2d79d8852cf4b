// "gdi_print": pages printed through GDI (see gdiprint.h).
//
// The record owns the printer's device context (from open to destroy), the device mode read from
// a file, the row buffers of a page and the output colour converter.
#include "pfvra/gdidev/gdiprint.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/icc/icc.h"
#include "pfvra/pri/pri.h"
#include "pfvra/pri/pri_place.h"
#include "pfvra/si/card_buffer.h"
#include "platform/gdi/gdi.h"
#include "platform/spooler/spooler.h"
#include "platform/win32/win32.h"

// Forty bytes end just after dmSize and dmDriverExtra (offsets 36 and 38), so any mode at least
// this long can tell its own length.
#define DEVMODE_LEAST 40
// Holds 131072 bytes. dmSize and dmDriverExtra are 16-bit and add up to 131070 at most, so a file
// that fills the whole buffer fails the length check in read_mode_file.
#define DEVMODE_MOST (1 << 17)

// base has to stay the first member, because the device operations get a device_record pointer and
// cast it to this type. The record starts zeroed, and release() relies on that when opening fails
// halfway.
struct gdiprint_device {
    device_record base;
    HDC dc;
    f64 printer_res_x, printer_res_y;   // dots per mm
    // Printer dots per render pixel across. It has a fractional part only when the printer
    // stretches the rows; widening in memory needs a whole number.
    f64 x_factor;
    i32 y_rep;
    i32 replicate_in_printer;           // 1: the printer stretches the rows
    i32 left, top;                      // page offsets on the printable area, render pixels
    i32 copies, copies_left, pages;
    RECT band;
    // band_pass is set by gdip_end_page when the same page must be sent again for another band
    // rectangle, and tells the next gdip_begin_page to keep the open page and its buffers.
    // pass_over stops drawing for the rest of the current pass.
    i32 banding, band_pass, pass_over, doc_open, page_open;
    i32 postscript;
    u8 *rows, *wide;                    // pool; one band of rows, one widened row
    u32 stride, wide_stride;
    BITMAPINFO info;
    // ypos counts printer dots and rows_done counts render rows; one render row moves ypos by
    // y_rep.
    i32 ypos, rows_done;
};

// The system's text for the last error.
static std::string system_text(void)
{
    char text[256] = "";
    // The error code is fetched before anything else here, since a later system call could replace
    // it.
    DWORD code = GetLastError();
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, text, sizeof text, nullptr))
        snprintf(text, sizeof text, "system error %u", (unsigned)code);
    size_t n = strlen(text);
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        text[--n] = 0;
    return text;
}

// Yields 0, so a failing operation can return it directly. Call it before any cleanup that makes
// system calls, or the text may describe the wrong error.
static int fail_system(int code) { return err_issue_s(code, system_text().c_str()), 0; }

// Bitmap rows start on 4-byte boundaries: 5 pixels take 15 bytes and get a stride of 16.
static u32 round4(u32 n) { return (n + 3) & ~3u; }

static const char *text_param(const char *name)
{
    const char *t = nullptr;
    return pri_get_param(name, &t, nullptr) ? t : nullptr;
}

// An infinite or NaN value counts as not given. Use *v only after a result of 1, because a refused
// value may already have been stored there.
static int number_param(const char *name, f64 *v) { return pri_get_param(name, nullptr, v) && std::isfinite(*v); }

// ---- default files ----

int gdiprint_default_files(const char *key, char *values, const char *const *defaults, int count, int size)
{
    // With at most 61 characters of key, an underscore, ten digits and the terminator, the name
    // needs 73 bytes and fits the 80 below.
    if (!key || strlen(key) >= 62) {
        fprintf(stderr, "Key for default files - \"%s\" - too long\n", key ? key : "");
        return 0;
    }
    // values is an array of count slots of size bytes each, so the caller must provide count *
    // size bytes. A missing profile entry gives the default, or an empty string when defaults is
    // null.
    for (int i = 0; i < count; i++) {
        char name[80];
        snprintf(name, sizeof name, "%s_%d", key, i);
        GetProfileStringA("Plenfold RIP", name, defaults ? defaults[i] : "", values + (size_t)i * size, (DWORD)size);
    }
    return 1;
}

// ---- device operations ----

static void free_rows(gdiprint_device *g)
{
    // Clearing both pointers keeps a second call from freeing the buffers again, and gdip_put_band
    // takes a null rows to mean that no page is set up.
    lib_free(g->rows);
    lib_free(g->wide);
    g->rows = g->wide = nullptr;
}

static int gdip_begin_page(device_record *dev, int, const char *)
{
    gdiprint_device *g = (gdiprint_device *)dev;
    g->ypos = g->y_rep * g->top;
    g->rows_done = 0;
    g->pass_over = 0;
    // A repeat for the next band stays on the same printer page: buffers, bitmap header and the
    // band rectangle already fetched are kept, and only the positions start over. Calling
    // StartPage here would begin a new sheet.
    if (g->band_pass) {
        g->band_pass = 0;
        return 1;
    }
    free_rows(g);
    g->stride = round4((u32)dev->width * 3);
    i32 xf = (i32)g->x_factor;
    bool widen = !g->replicate_in_printer && xf > 1;
    g->wide_stride = widen ? round4((u32)dev->width * 3 * (u32)xf) : 0;
    // Sizes are computed in 64 bits and refused above 2 GiB, because the allocator takes a 32-bit
    // count.
    u64 bytes = (u64)g->stride * (u64)dev->band_rows;
    if (bytes > 0x7fffffffu || (u64)g->wide_stride * (u64)dev->band_rows > 0x7fffffffu)
        return err_no_memory(), 0;
    if (!(g->rows = (u8 *)lib_alloc_or_fail((u32)bytes)))
        return 0;
    if (widen && !(g->wide = (u8 *)lib_alloc_or_fail(g->wide_stride * (u32)dev->band_rows))) {
        free_rows(g);
        return 0;
    }
    BITMAPINFOHEADER &h = g->info.bmiHeader;
    // The height and final width are filled in by draw() for each call. The size field may stay 0
    // for an uncompressed bitmap.
    h = BITMAPINFOHEADER{};
    h.biSize = 40;
    h.biWidth = widen ? dev->width * xf : dev->width;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    h.biXPelsPerMeter = (LONG)(g->printer_res_x * 1000);
    h.biYPelsPerMeter = (LONG)(g->printer_res_y * 1000);
    // The page is started only after both buffers exist, so running out of memory leaves no page
    // open on the printer.
    if (StartPage(g->dc) <= 0) {
        free_rows(g);
        return fail_system(ERR_GDIP_START_PAGE);
    }
    g->page_open = 1;
    // When banding, the first rectangle comes from the driver; otherwise one rectangle covers the
    // whole printable area.
    if (g->banding)
        Escape(g->dc, NEXTBAND, 0, nullptr, &g->band);
    else
        g->band = RECT{0, 0, GetDeviceCaps(g->dc, HORZRES), GetDeviceCaps(g->dc, VERTRES)};
    return 1;
}

// Draws rows bottom-up rows of the buffer at (x, y), stretched to width x height.
static void draw(gdiprint_device *g, const u8 *bits, i32 src_width, i32 rows, i32 x, i32 y, i32 width, i32 height)
{
    // GDI works out the row stride from biWidth, so for several rows src_width must give the same
    // rounded stride as the buffer. A positive biHeight means the first row in memory is the
    // lowest on paper.
    g->info.bmiHeader.biWidth = src_width;
    g->info.bmiHeader.biHeight = rows;
    StretchDIBits(g->dc, x, y, width, height, 0, 0, src_width, rows, bits, &g->info, DIB_RGB_COLORS, SRCCOPY);
    // PostScript printers lose a band now and then at every hundredth row: such bands go twice.
    if (g->postscript && y % 100 == 0)
        StretchDIBits(g->dc, x, y, width, height, 0, 0, src_width, rows, bits, &g->info, DIB_RGB_COLORS, SRCCOPY);
}

// In a banding pass: 1 when the rows at the y position may be drawn now.  Moves to the next band
// rectangle once the position has passed the current one; a rectangle that lies above the
// position is left for the next pass.
static int in_band(gdiprint_device *g, i32 height)
{
    if (!g->banding)
        return 1;
    if (g->pass_over)
        return 0;
    // With band 0..100 and ypos 100, a next band of 100..200 ends the loop and the rows are drawn.
    // If the next band is again 0..100, as with bands side by side, it lies wholly above ypos:
    // pass_over is set, and the page has to be sent again from the top to fill it.
    while (g->band.bottom > g->band.top && g->ypos >= g->band.bottom) {
        Escape(g->dc, NEXTBAND, 0, nullptr, &g->band);
        if (g->band.bottom > g->band.top && g->band.top < g->ypos && g->band.bottom <= g->ypos) {
            g->pass_over = 1;
            return 0;
        }
    }
    // An empty rectangle means the driver has no more bands for this page.
    if (g->band.bottom <= g->band.top)
        return 0;
    return g->ypos + height > g->band.top;
}

// Takes over the band buffer: it is dropped on every path, after its pixels have been let go. Rows
// are converted to a bottom-up 24-bit bitmap, then either stretched by the printer or widened
// here.
static int gdip_put_band(device_record *dev, edil_band_buffer *band)
{
    gdiprint_device *g = (gdiprint_device *)dev;
    card_buffer *b = (card_buffer *)band;
    u32 *px = card_buffer_pixels(b);
    if (!px) {
        card_buffer_drop(b);
        return 0;
    }
    i32 width = dev->width;
    i32 rows = (i32)(b->size / ((u32)width * 4));
    // The rows buffer holds band_rows rows, so a larger band is cut to that, and then to what is
    // left of the page. A band past the end of the page comes out as 0 rows and is accepted
    // without drawing.
    if (rows > dev->band_rows)
        rows = dev->band_rows;
    if (rows > dev->height - g->rows_done)
        rows = dev->height - g->rows_done;
    i32 height = rows * g->y_rep;
    // Rows that end at or before the top of the current band cannot show, so their conversion is
    // skipped: ypos 40 and height 10 against a band starting at 50.
    bool above = g->banding && g->ypos + height <= g->band.top;
    if (!above && g->rows)
        for (i32 r = 0; r < rows; r++) {
            // The order is reversed for the bottom-up bitmap: of 4 rows, row 0 goes to slot 3 and
            // row 3 to slot 0.
            u8 *out = g->rows + (size_t)(rows - 1 - r) * g->stride;
            const u32 *in = px + (size_t)r * width;
            for (i32 i = 0; i < width; i++) {
                u32 p = in[i];
                // The bitmap wants blue, green, red, so blue is taken from bits 16 to 23 of the
                // pixel: 0x112233 is stored as 11, 22, 33.
                out[3 * i] = (u8)(p >> 16), out[3 * i + 1] = (u8)(p >> 8), out[3 * i + 2] = (u8)p;
            }
            // Gives the 0 to 3 padding bytes at the end of the row a fixed value instead of
            // leftovers from the allocation.
            memset(out + 3 * (size_t)width, 0xaa, g->stride - 3 * (size_t)width);
        }
    card_buffer_unpixels(b);
    card_buffer_drop(b);
    if (rows <= 0 || !g->rows)
        return 1;
    if (!above && in_band(g, height)) {
        // GDI does the enlarging in both directions here, so x_factor may be fractional: 100
        // pixels at 2.5 cover 250 dots.
        if (g->replicate_in_printer) {
            draw(g, g->rows, width, rows, (i32)(g->x_factor * g->left), g->ypos, (i32)(g->x_factor * width + 0.5),
                 height);
        } else {
            i32 xf = (i32)g->x_factor;
            i32 first = 0, last = width;
            if (dev->band_rows == 1 && !g->postscript) {
                // Leading and trailing white is not sent.
                const u8 *row = g->rows;
                while (first < width && row[3 * first] >= 252 && row[3 * first + 1] >= 252 && row[3 * first + 2] >= 252)
                    first++;
                while (last > first && row[3 * last - 3] >= 252 && row[3 * last - 2] >= 252 && row[3 * last - 1] >= 252)
                    last--;
            }
            // A wholly white row ends with first equal to last and sends nothing. Bands of several
            // rows, and PostScript printers, keep the full width.
            if (first < last) {
                i32 n = last - first;
                const u8 *bits = g->rows + 3 * (size_t)first;
                // Each pixel is written xf times in a row, so with xf 3 the pixels A B become A A
                // A B B B.
                if (xf > 1) {
                    for (i32 r = 0; r < rows; r++) {
                        const u8 *in = g->rows + (size_t)r * g->stride + 3 * (size_t)first;
                        u8 *out = g->wide + (size_t)r * g->wide_stride;
                        for (i32 i = 0; i < n; i++)
                            for (i32 k = 0; k < xf; k++)
                                memcpy(out + 3 * ((size_t)i * xf + k), in + 3 * (size_t)i, 3);
                        memset(out + 3 * (size_t)n * xf, 0xaa, g->wide_stride - 3 * (size_t)n * xf);
                    }
                    bits = g->wide;
                }
                // Several rows (band height above 1) are whole rows, so the bitmap's stride is
                // the buffer's; a single row may start anywhere.
                i32 src_width = n * xf;
                // y_rep above 1 occurs here only with one-row bands, because resolutions() sets it
                // to 1 for taller ones. Each turn therefore repeats a single row directly below
                // the last.
                for (i32 k = 0; k < g->y_rep; k++)
                    draw(g, bits, src_width, rows, xf * (g->left + first), g->ypos + k * rows, n * xf, rows);
            }
        }
    }
    // The position advances even when nothing was drawn, since in_band compares it with the band
    // rectangles on every call.
    g->ypos += height;
    g->rows_done += rows;
    return 1;
}

// Asks for the page again for two reasons: another band rectangle is waiting, or more copies are
// due. Only the first sets band_pass, so for a copy gdip_begin_page starts a new printer page.
static int gdip_end_page(device_record *dev, int *repeat)
{
    gdiprint_device *g = (gdiprint_device *)dev;
    *repeat = 0;
    if (g->banding) {
        // When pass_over is set, in_band has already fetched the rectangle for the next pass;
        // fetching another would lose it.
        if (!g->pass_over && g->band.bottom > g->band.top)
            Escape(g->dc, NEXTBAND, 0, nullptr, &g->band);
        if (g->band.bottom > g->band.top) {
            g->band_pass = 1;
            *repeat = 1;
            return 1;
        }
    }
    free_rows(g);
    g->page_open = 0;
    if (EndPage(g->dc) <= 0)
        return fail_system(ERR_GDIP_END);
    g->pages++;
    // With copies at 3, the page is rendered three times and pages grows by 3. The counter is then
    // reset for the next page.
    if (g->copies_left > 1) {
        g->copies_left--;
        *repeat = 1;
    } else {
        g->copies_left = g->copies;
    }
    return 1;
}

// Counts pages ended successfully, each copy on its own; band passes do not add to it.
static int gdip_query(device_record *dev) { return ((gdiprint_device *)dev)->pages; }

static void gdip_abort_page(device_record *dev)
{
    gdiprint_device *g = (gdiprint_device *)dev;
    free_rows(g);
    if (g->doc_open)
        AbortDoc(g->dc);
    // Clearing doc_open keeps gdip_destroy from calling EndDoc on a job that was aborted.
    g->doc_open = g->page_open = g->band_pass = 0;
}

// Frees a finished or half-built record, but does not end a document; gdip_destroy does that
// first.
static void release(gdiprint_device *g)
{
    free_rows(g);
    if (g->dc)
        DeleteDC(g->dc);
    if (g->base.render_converter)
        csc_release(g->base.render_converter);
    lib_free(g);
}

// The record is gone afterwards even when the result is 0, so the caller must not use it again.
// The error is recorded before release() because its text depends on the last system error.
static int gdip_destroy(device_record *dev)
{
    gdiprint_device *g = (gdiprint_device *)dev;
    int ok = 1;
    if (g->doc_open && EndDoc(g->dc) <= 0)
        ok = fail_system(ERR_GDIP_END);
    release(g);
    return ok;
}

static const device_ops gdip_ops = {gdip_begin_page, gdip_put_band, gdip_end_page, gdip_query,
                                    gdip_abort_page, gdip_destroy,  nullptr};

// ---- open ----

// The saved device mode of "dev_mode_file": its first sizeof(DEVMODEA) bytes (fields past the
// mode's own dmSize read as 0).  0 after the error.
static int read_mode_file(const char *name, DEVMODEA *mode)
{
    stream *s = stream_open(rip.general_chain, name, "rb");
    // Where err_replaceable() allows it, this module's own error is issued for the failed open.
    // The result is 0 either way.
    if (!s)
        return err_replaceable() && err_issue_s(ERR_GDIP_MODE_OPEN, name), 0;
    u8 *data = (u8 *)lib_alloc_or_fail(DEVMODE_MOST);
    if (!data) {
        stream_close(s);
        return 0;
    }
    u32 size = stream_read(data, 1, DEVMODE_MOST, s);
    // The error state belongs to the stream, so it is asked for before the close.
    bool read_error = stream_check_error(s) != 0;
    stream_close(s);
    int ok = 0;
    if (read_error) {
        err_issue_s(ERR_GDIP_MODE_READ, name);
    } else if (size < DEVMODE_LEAST) {
        err_issue_sdd(ERR_GDIP_MODE_SHORT, name, (i32)size, DEVMODE_LEAST);
    } else {
        WORD dm_size, extra;
        memcpy(&dm_size, data + offsetof(DEVMODEA, dmSize), 2);
        memcpy(&extra, data + offsetof(DEVMODEA, dmDriverExtra), 2);
        // The file must be exactly the public part plus the driver's part: dmSize 156 and
        // dmDriverExtra 1000 need 1156 bytes.
        if (size != (u32)dm_size + extra || dm_size < DEVMODE_LEAST) {
            err_issue_sddd(ERR_GDIP_MODE_SIZE, name, (i32)size, dm_size, extra);
        } else {
            *mode = DEVMODEA{};
            memcpy(mode, data, dm_size < sizeof *mode ? dm_size : sizeof *mode);
            ok = 1;
        }
    }
    lib_free(data);
    return ok;
}

// "a,b,c" into up to three parts, blanks around each part dropped.
static void split3(const char *text, std::string out[3])
{
    // Parts after the third are dropped, and missing ones leave out untouched, so callers pass
    // fresh strings. "winspool, Ne00:" fills the first two.
    int k = 0;
    std::string cur;
    for (const char *p = text;; p++) {
        if (*p == ',' || !*p) {
            size_t a = cur.find_first_not_of(' '), b = cur.find_last_not_of(' ');
            if (k < 3)
                out[k++] = a == std::string::npos ? "" : cur.substr(a, b - a + 1);
            cur.clear();
            if (!*p)
                break;
        } else {
            cur += *p;
        }
    }
}

// The printer's driver name from the spooler, "" when it cannot be asked.
static std::string spooler_driver(const std::string &device)
{
    WCHAR wide[260];
    if (!MultiByteToWideChar(CP_UTF8, 0, device.c_str(), -1, wide, 260))
        return "";
    HANDLE h = nullptr;
    if (!OpenPrinterW(wide, &h, nullptr))
        return "";
    // The structure holds pointers, hence the alignment. Its strings lie in this same buffer, so
    // the name is copied out before returning. Driver information larger than the buffer makes the
    // call fail and gives "".
    alignas(8) BYTE buf[2048];
    DWORD needed = 0;
    std::string name;
    if (GetPrinterDriverW(h, nullptr, 2, buf, sizeof buf, &needed)) {
        char utf8[260];
        const DRIVER_INFO_2W *info = (const DRIVER_INFO_2W *)buf;
        if (info->pName && WideCharToMultiByte(CP_UTF8, 0, info->pName, -1, utf8, sizeof utf8, nullptr, nullptr))
            name = utf8;
    }
    ClosePrinter(h);
    return name;
}

// Banding: "no_banding" and "banding" as given, else on for the card's own printer driver
// (asked of the spooler), and only where the printer bands at all.
static int choose_banding(HDC dc, const std::string &device)
{
    f64 no = 0;
    bool have_no = number_param("no_banding", &no);
    const char *text = text_param("banding");
    // -1 means undecided. "banding" outranks "no_banding", any text other than on or off is
    // ignored, and the spooler is asked only when neither settles it.
    int on = -1;
    if (text && !strcmp(text, "on"))
        on = 1;
    else if (text && !strcmp(text, "off"))
        on = 0;
    else if (have_no)
        on = no == 0;
    if (on < 0) {
        std::string driver = spooler_driver(device);
        on = driver.find("TARBEL") != std::string::npos || driver.find("Tarbel") != std::string::npos ||
             driver.find("tarbel") != std::string::npos;
    }
    return on && (GetDeviceCaps(dc, RASTERCAPS) & RC_BANDING);
}

// Render resolution and replication (see the header's rule).
static void resolutions(gdiprint_device *g)
{
    f64 px = g->printer_res_x, py = g->printer_res_y, limit = 0, v = 0;
    if (number_param("resolution_limit", &limit) && limit > 0) {
        g->replicate_in_printer = 0;
        // Adding 0.95 rounds up unless the ratio is barely above a whole number: 2.04 stays 2 and
        // 2.06 becomes 3. The render resolution can thus exceed the limit by a few percent. A
        // limit below 1 dot per mm gives a factor of 1.
        g->x_factor = limit >= 1 ? (i32)(px / limit + 0.95) : 1;
        g->y_rep = limit >= 1 ? (i32)(py / limit + 0.95) : 1;
    } else {
        g->replicate_in_printer = g->base.band_rows > 1;
        if (number_param("device_replicate", &v))
            g->replicate_in_printer = v != 0;
        g->x_factor = 1;
        g->y_rep = 1;
        // At 23.6 dots per mm and a wanted 10, the printer stretches by 2.36; without its help the
        // factor is the whole number 3.
        if (number_param("render_resolution_x", &v) && v > 0)
            g->x_factor = g->replicate_in_printer ? px / v : (i32)(px / v + 0.95);
        if (number_param("render_resolution_y", &v) && v > 0)
            g->y_rep = (i32)(py / v + 0.95);
    }
    // gdip_put_band repeats whole bands, so repeating one of several rows would stack copies of
    // the band instead of doubling each row.
    if (!g->replicate_in_printer && g->base.band_rows > 1)
        g->y_rep = 1;
    if (g->x_factor < 1)
        g->x_factor = 1;
    if (g->y_rep < 1)
        g->y_rep = 1;
    // Computed from the final factors, so the image size that place() derives matches the dots
    // actually covered.
    g->base.x_resolution = (f32)(px / g->x_factor);
    g->base.y_resolution = (f32)(py / g->y_rep);
}

static int place(gdiprint_device *g)
{
    HDC dc = g->dc;
    f64 px = g->printer_res_x, py = g->printer_res_y;
    f64 pw = GetDeviceCaps(dc, PHYSICALWIDTH), ph = GetDeviceCaps(dc, PHYSICALHEIGHT);
    f64 ox = GetDeviceCaps(dc, PHYSICALOFFSETX), oy = GetDeviceCaps(dc, PHYSICALOFFSETY);
    f64 hr = GetDeviceCaps(dc, HORZRES), vr = GetDeviceCaps(dc, VERTRES);
    // The sheet is made at least as large as the printable area plus its offset, in case the
    // driver reports less.
    if (pw < hr + ox)
        pw = hr + ox;
    if (ph < vr + oy)
        ph = vr + oy;
    // Sizes are in mm, with heights measured up from the bottom edge: a sheet 6600 dots high with
    // offset 100 and 6400 printable rows has its printable area from 100 to 6500.
    pri_paper paper = {(f32)(pw / px), (f32)(ph / py), (f32)(ox / px), (f32)((ph - oy - vr) / py),
                       (f32)((ox + hr) / px), (f32)((ph - oy) / py), "", 0};
    i32 w, h, xo, yo, index;
    device_record &r = g->base;
    if (!pri_place_image(&w, &h, &xo, &yo, r.default_matrix, &index, r.x_resolution, r.y_resolution, 1, &paper,
                         nullptr, nullptr))
        return 0;
    if (index < 0)
        return pri_place_error();
    r.width = w;
    r.height = h;
    // Drawing coordinates start at the printable area, not at the sheet's corner, so the
    // unprintable margin is taken off. With ox 100 and x_factor 2 the margin is 50 pixels: xo 80
    // gives left 30, and xo 40 gives 0.
    i32 dx = (i32)(ox / g->x_factor + 0.5), dy = (i32)(oy / g->y_rep + 0.5);
    g->left = xo - dx > 0 ? xo - dx : 0;
    g->top = yo - dy > 0 ? yo - dy : 0;
    return 1;
}

// Colour: the output map (named, or the one remembered for the printer), else the tag's space.
static int colour(gdiprint_device *g, const std::string &device)
{
    const char *map = text_param("output_color_map");
    const char *tag = text_param("output_color_tag");
    char remembered[260] = "";
    // The remembered map is looked up under the printer's name, where gdip_open stores it when
    // called with flag 0. Either colour parameter switches the lookup off.
    if (!map && !tag && !device.empty() &&
        GetProfileStringA("PFCOLORMAP", device.c_str(), "", remembered, sizeof remembered) && remembered[0])
        map = remembered;
    device_record &r = g->base;
    r.render_space = 5;
    if (map) {
        csc_converter *c = csc_load_file(map);
        if (!c)
            return err_replaceable() && err_issue_s(ERR_GDIP_COLOUR_MAP, map), 0;
        r.render_space = 0;
        r.render_converter = c;
    } else if (tag) {
        i32 space = csc_space_by_name(tag);
        if (space <= 0)
            return err_issue_s(ERR_GDIP_COLOUR_TAG, tag), 0;
        r.render_space = space;
    }
    return 1;
}

// Brings the print dialog to the front when it opens (a window of its own once it has one).
static UINT_PTR CALLBACK dialog_hook(HWND, UINT, WPARAM, LPARAM) { return 0; }

// The library's own print dialog record and the global blocks the dialog hands back.
struct own_dialog {
    PRINTDLGA pd = {};
    // Runs on every way out of gdip_open. A dialog record passed in by the caller is never freed
    // here.
    ~own_dialog()
    {
        if (pd.hDevMode)
            GlobalFree(pd.hDevMode);
        if (pd.hDevNames)
            GlobalFree(pd.hDevNames);
    }
};

static device_record *gdip_open(int flag, void *, void *argument)
{
    DEVMODEA mode = {};
    bool have_mode = false, mode_from_file = false;
    const char *mode_file = text_param("dev_mode_file");
    if (mode_file) {
        if (!read_mode_file(mode_file, &mode))
            return nullptr;
        have_mode = mode_from_file = true;
    }
    f64 v;
    i32 copies = 1;
    if (number_param("num_copies", &v))
        copies = v < 1 ? 1 : v > 2147483646.0 ? 2147483646 : (i32)floor(v + 0.5);
    else if (have_mode && (mode.dmFields & DM_COPIES) && mode.dmCopies > 0)
        copies = mode.dmCopies;
    const char *p_name = text_param("device_name"), *p_driver = text_param("device_driver");
    const char *p_port = text_param("device_port");
    std::string name = p_name ? p_name : "", driver = p_driver ? p_driver : "", port = p_port ? p_port : "";
    // The printer: the print dialog, the caller's dialog record, or parameters, the saved mode's
    // name and WIN.INI.
    own_dialog own;
    PRINTDLGA *pd = (PRINTDLGA *)argument;
    if (number_param("use_print_dialog", &v) && v != 0) {
        PRINTDLGA &d = own.pd;
        d.lStructSize = sizeof d;
        d.Flags = (PD_ENABLEPRINTHOOK | PD_NOWARNING | PD_NOPAGENUMS | PD_NOSELECTION) & ~PD_PRINTSETUP;
        d.nFromPage = d.nToPage = d.nMinPage = 1;
        d.nMaxPage = 10000;
        d.nCopies = (WORD)(copies > 65535 ? 65535 : copies);
        d.lpfnPrintHook = dialog_hook;
        if (have_mode) {
            d.hDevMode = GlobalAlloc(GHND, sizeof mode);
            if (void *m = d.hDevMode ? GlobalLock(d.hDevMode) : nullptr) {
                memcpy(m, &mode, sizeof mode);
                GlobalUnlock(d.hDevMode);
            }
        }
        OSVERSIONINFOA version = {};
        version.dwOSVersionInfoSize = sizeof version;
        if (GetVersionExA(&version) && version.dwMajorVersion == 4)
            Sleep(2000);
        // PrintDlgA also returns 0 when the user cancels; the extended error recorded is then 0.
        if (!PrintDlgA(&d))
            return err_issue_d(ERR_GDIP_DIALOG, (i32)CommDlgExtendedError()), nullptr;
        pd = &d;
    }
    if (pd) {
        const DEVNAMES *dn = pd->hDevNames ? (const DEVNAMES *)GlobalLock(pd->hDevNames) : nullptr;
        if (dn) {
            name = (const char *)dn + dn->wDeviceOffset;
            port = (const char *)dn + dn->wOutputOffset;
            GlobalUnlock(pd->hDevNames);
        }
        char line[520];
        GetProfileStringA("devices", name.c_str(), "", line, sizeof line);
        std::string parts[3];
        split3(line, parts);
        driver = parts[0];
        copies = pd->nCopies > 0 ? pd->nCopies : 1;
        if (mode_from_file) {
            // The name field is 32 bytes and need not be terminated, so the extra zeroed byte ends
            // it.
            char dm_name[33] = {};
            memcpy(dm_name, mode.dmDeviceName, 32);
            name = dm_name;
            if ((mode.dmFields & DM_COPIES) && mode.dmCopies > 0)
                copies = mode.dmCopies;
        } else if (const DEVMODEA *m = pd->hDevMode ? (const DEVMODEA *)GlobalLock(pd->hDevMode) : nullptr) {
            size_t n = m->dmSize < sizeof mode ? m->dmSize : sizeof mode;
            mode = DEVMODEA{};
            memcpy(&mode, m, n);
            have_mode = n >= DEVMODE_LEAST;
            GlobalUnlock(pd->hDevMode);
        }
    } else {
        if (have_mode) {
            char dm_name[33] = {};
            memcpy(dm_name, mode.dmDeviceName, 32);
            // The mode has room only for a shortened name. A device_name of 33 characters or more
            // that contains it is kept as the full form; otherwise the mode's name wins.
            if (!p_name || strlen(p_name) < 33 || !strstr(p_name, dm_name))
                name = dm_name;
        }
        if (name.empty()) {
            char line[520];
            GetProfileStringA("windows", "device", ",,,", line, sizeof line);
            std::string parts[3];
            split3(line, parts);
            name = parts[0];
            if (!p_driver)
                driver = parts[1];
            if (!p_port)
                port = parts[2];
        }
        if (!name.empty() && (driver.empty() || port.empty())) {
            char line[520];
            GetProfileStringA("devices", name.c_str(), "", line, sizeof line);
            std::string parts[3];
            split3(line, parts);
            if (driver.empty())
                driver = parts[0];
            if (port.empty())
                port = parts[1];
        }
    }
    // Flag 0 only remembers the colour map for the chosen printer; no device is made.
    if (flag == 0) {
        const char *map = text_param("output_color_map");
        if (map && !name.empty())
            WriteProfileStringA("PFCOLORMAP", name.c_str(), map);
        return nullptr;
    }
    // Orientation and copies from the device mode.
    if (have_mode) {
        if (!(mode.dmFields & DM_ORIENTATION)) {
            if (!pri_set_param("paper_orientation", "portrait", 0))
                return nullptr;
        } else {
            int s = strncasecmp(driver.c_str(), "wpsc", 4) == 0 ? -1 : 1;
            // Paper 2100 wide and 2970 long in landscape gives "landscape", but "portrait" for a
            // driver whose name starts with "wpsc", where the comparison is turned round.
            const char *o = mode.dmOrientation == DMORIENT_LANDSCAPE
                                ? ((mode.dmPaperWidth - mode.dmPaperLength) * s > 0 ? "portrait" : "landscape")
                                : (mode.dmPaperLength < mode.dmPaperWidth ? "landscape" : "portrait");
            if (!pri_set_param("paper_orientation", o, 0))
                return nullptr;
        }
        // The driver makes the copies in this case, so the device's own count drops to 1;
        // otherwise 3 copies would print 9 times.
        if ((mode.dmFields & DM_COPIES) && copies > 1) {
            mode.dmCopies = (short)(copies > 32767 ? 32767 : copies);
            copies = 1;
        }
    }
    // A port on this computer named through the network is the local printer.
    char computer[64];
    DWORD csize = sizeof computer;
    if (port.size() > 2 && port[0] == '\\' && port[1] == '\\' && GetComputerNameA(computer, &csize)) {
        size_t n = strlen(computer);
        // The character after the computer name must be a backslash, so on a computer called DESK
        // a port on DESK2 is kept.
        if (port.size() > 2 + n && !strncasecmp(port.c_str() + 2, computer, n) && port[2 + n] == '\\')
            port.clear();
    }
    short orientation = mode.dmOrientation;
    if (have_mode && (mode.dmFields & DM_ORIENTATION) && orientation == DMORIENT_LANDSCAPE)
        mode.dmOrientation = DMORIENT_PORTRAIT;
    HDC dc = CreateDCA(driver.c_str(), name.c_str(), port.c_str(), have_mode ? &mode : nullptr);
    mode.dmOrientation = orientation;
    if (!dc)
        return err_issue_sss(ERR_GDIP_CREATE_DC, name.c_str(), driver.c_str(), port.c_str()), nullptr;
    gdiprint_device *g = (gdiprint_device *)lib_calloc_or_fail(1, sizeof *g);
    if (!g) {
        DeleteDC(dc);
        return nullptr;
    }
    g->dc = dc;
    g->copies = g->copies_left = copies;
    device_record &r = g->base;
    r.type_name = "gdi_dev";
    r.ops = &gdip_ops;
    r.tone_step = 1.0f / 256;
    r.host_copy = 1;
    char technology[33] = "";
    if (ExtEscape(dc, GETTECHNOLOGY, 0, nullptr, 32, technology) <= 0)
        technology[0] = 0;
    g->postscript = !strcmp(technology, "PostScript");
    r.band_rows = !strcmp(technology, "QMX") ? 128 : 1;
    if (number_param("lines_per_strip", &v) && v >= 1)
        r.band_rows = v > 65536 ? 65536 : (i32)v;
    g->printer_res_x = GetDeviceCaps(dc, LOGPIXELSX) / 25.4;
    g->printer_res_y = GetDeviceCaps(dc, LOGPIXELSY) / 25.4;
    // Both values are divisors in resolutions() and place(), so a zero must stop here.
    if (!(g->printer_res_x > 0) || !(g->printer_res_y > 0)) {
        err_issue_sss(ERR_GDIP_CREATE_DC, name.c_str(), driver.c_str(), port.c_str());
        release(g);
        return nullptr;
    }
    resolutions(g);
    if (have_mode && (mode.dmFields & DM_PRINTQUALITY)) {
        f64 q = mode.dmPrintQuality == DMRES_MEDIUM ? 56.25
                : mode.dmPrintQuality == DMRES_LOW  ? 37.5
                : mode.dmPrintQuality == DMRES_DRAFT ? 18.75
                                                     : 75;
        if (!pri_set_param("quality", nullptr, q)) {
            release(g);
            return nullptr;
        }
    }
    r.quality = pri_get_quality();
    r.antialias_samples = pri_get_antialias(r.x_resolution, r.y_resolution, r.quality, 0);
    r.flatness = pri_get_flatness_tolerance(r.x_resolution, r.y_resolution, r.quality, r.antialias_samples);
    if (!place(g) || !colour(g, name)) {
        release(g);
        return nullptr;
    }
    g->banding = choose_banding(dc, name);
    const char *doc_name = text_param("document_name");
    bool direct = number_param("print_direct", &v) && v != 0;
    DOCINFOA doc = {(int)sizeof(DOCINFOA), doc_name ? doc_name : "Plenfold Document", nullptr,
                    direct ? "RAW" : nullptr, g->banding ? DI_APPBANDING : 0u};
    // The document is started last, so the earlier failures have no print job to end.
    if (StartDocA(dc, &doc) <= 0) {
        fail_system(ERR_GDIP_START_DOC);
        release(g);
        return nullptr;
    }
    g->doc_open = 1;
    return &r;
}

static int gdip_info(device_visitor_fn, void *) { return 1; }

int gdiprint_register_device(void)
{
    // The machine's printers and windows keep what they show as files: the caller hears of each
    // as of any file a device wrote.
    gdi_set_kept_notify(pri_note_output);
    return pri_register_device("gdi_print", "printer", gdip_open, gdip_info, nullptr);
}
