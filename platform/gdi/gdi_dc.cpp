// Device contexts of windows, the device capabilities, palettes and StretchDIBits.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/gdi/gdi_private.h"
#include "platform/win32/win32.h"

// Keeps window contexts as RGB canvases in memory, answers capability queries for window and
// printer contexts, and writes canvases to disk as PPM files. A window context starts white in
// gdi_window_dc, StretchDIBits scales bitmaps onto it, and DeleteDC saves the result before
// freeing the context. Printer contexts share the drawing and saving code, but DeleteDC keeps
// their log instead of their canvas. The single mutex guards drawing here and the printer tables
// elsewhere; it is not recursive, so code holding it must not call a function that takes it.
std::mutex &gdi_lock()
{
    static std::mutex m;
    return m;
}

void gdi_canvas_clear(gdi_dc_tag *dc) { dc->canvas.assign((size_t)dc->width * dc->height * 3, 255); }

namespace {
// Atomic because it is set and read without gdi_lock; null means nobody is told.
std::atomic<gdi_kept_fn> kept_notify{nullptr};
}  // namespace

void gdi_set_kept_notify(gdi_kept_fn fn) { kept_notify.store(fn, std::memory_order_release); }

int gdi_save_canvas(const gdi_dc_tag *dc, const char *folder, const std::string &name)
{
    std::string dir = std::string(w32_machine_dir()) + "/" + folder;
    mkdir(dir.c_str(), 0777);
    std::string safe;
    // Separators, colons and spaces become underscores, so the name adds no directory level: "a/b:
    // c" gives "a_b__c".
    for (char c : name)
        safe += (c == '/' || c == '\\' || c == ':' || c == ' ') ? '_' : c;
    // Written whole under a temporary name, on the disk, then renamed: a page is there whole or
    // not at all, and the caller hears of every failure (the machine's disk may fill).
    std::string path = dir + "/" + safe + ".ppm", part = path + ".part";
    HANDLE h = CreateFileA(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    char head[64];
    int hn = snprintf(head, sizeof head, "P6\n%d %d\n255\n", dc->width, dc->height);
    DWORD put = 0, put_head = 0;
    size_t n = dc->canvas.size();
    // A short write counts as failure, and the flush comes before the rename so that the final
    // name never appears ahead of its data.
    BOOL ok = WriteFile(h, head, (DWORD)hn, &put_head, nullptr) && put_head == (DWORD)hn &&
              WriteFile(h, dc->canvas.data(), (DWORD)n, &put, nullptr) && put == n && FlushFileBuffers(h);
    // Taken before CloseHandle and DeleteFileA, which may change the last error.
    DWORD e = ok ? 0 : GetLastError();
    // CloseHandle stands first so that the handle is closed even after a failed write.
    ok = CloseHandle(h) && ok;
    if (ok && MoveFileExA(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // EndPage gets here holding gdi_lock, so the function called must not take that lock, as
        // gdi_printed_count does.
        if (gdi_kept_fn fn = kept_notify.load(std::memory_order_acquire))
            fn(path.c_str());
        return 1;
    }
    e = e ? e : GetLastError();
    DeleteFileA(part.c_str());
    // A short write may leave no error code; a full disk is then reported.
    return SetLastError(e ? e : ERROR_DISK_FULL), 0;
}

HDC gdi_window_dc(const char *name, int width, int height, const gdi_window_caps *caps)
{
    // The limit is 2^26 pixels, so 8192 by 8192 still passes; the canvas takes three bytes for
    // each.
    if (width <= 0 || height <= 0 || (size_t)width * height > (1u << 26))
        return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    gdi_dc_tag *dc = new gdi_dc_tag;
    dc->name = name ? name : "window";
    dc->width = width;
    dc->height = height;
    if (caps)
        dc->window = *caps;
    gdi_canvas_clear(dc);
    return dc;
}

BOOL WINAPI DeleteDC(HDC dc)
{
    if (!dc)
        return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (!dc->printer)
        gdi_save_canvas(dc, "windows", dc->name);
    else
        gdi_keep_printer_log(dc);
    // The selected palette is not freed here: it stays the caller's to delete.
    delete dc;
    return TRUE;
}

int WINAPI GetDeviceCaps(HDC dc, int index)
{
    if (!dc)
        return 0;
    if (dc->printer) {
        const gdi_printer &p = dc->printer_caps;
        switch (index) {
        case HORZRES: return p.printable_width;
        case VERTRES: return p.printable_height;
        // Pixels to millimetres, rounded down: 2380 pixels at 300 dots per inch give 201.
        case HORZSIZE: return p.dpi_x ? (int)(p.printable_width * 25.4 / p.dpi_x) : 0;
        case VERTSIZE: return p.dpi_y ? (int)(p.printable_height * 25.4 / p.dpi_y) : 0;
        case LOGPIXELSX: return p.dpi_x;
        case LOGPIXELSY: return p.dpi_y;
        case BITSPIXEL: return 24;
        case NUMCOLORS: return -1;
        case RASTERCAPS: return p.banding ? RC_BANDING : 0;
        case PHYSICALWIDTH: return p.phys_width;
        case PHYSICALHEIGHT: return p.phys_height;
        case PHYSICALOFFSETX: return p.offset_x;
        case PHYSICALOFFSETY: return p.offset_y;
        default: return 0;
        }
    }
    const gdi_window_caps &w = dc->window;
    switch (index) {
    case HORZRES: return dc->width;
    case VERTRES: return dc->height;
    // Zero fields in the window's caps mean "use the default"; here that is a quarter of the
    // pixels, so 800 wide reads as 200 mm.
    case HORZSIZE: return w.width_mm ? w.width_mm : dc->width / 4;
    case VERTSIZE: return w.height_mm ? w.height_mm : dc->height / 4;
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    case BITSPIXEL: return w.bits_per_pixel ? w.bits_per_pixel : 24;
    case NUMCOLORS: return w.num_colors ? w.num_colors : -1;
    case RASTERCAPS: return w.palette ? RC_PALETTE : 0;
    case SIZEPALETTE: return w.palette ? 256 : 0;
    default: return 0;
    }
}

// ---- palettes ----

HPALETTE WINAPI CreatePalette(const LOGPALETTE *palette)
{
    if (!palette || palette->palVersion != 0x300 || palette->palNumEntries == 0)
        return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    gdi_palette_tag *p = new gdi_palette_tag;
    p->entries.assign(palette->palPalEntry, palette->palPalEntry + palette->palNumEntries);
    return p;
}

HPALETTE WINAPI SelectPalette(HDC dc, HPALETTE palette, BOOL)
{
    if (!dc)
        return nullptr;
    HPALETTE old = dc->palette;
    // Only the pointer is kept, and RealizePalette reads through it, so a palette must outlive its
    // selection.
    dc->palette = palette;
    dc->log.palette_selects++;
    return old;
}

UINT WINAPI RealizePalette(HDC dc)
{
    if (!dc || !dc->palette)
        return 0;
    dc->log.palette_realizes++;
    return (UINT)dc->palette->entries.size();
}

BOOL WINAPI DeleteObject(HGDIOBJ object)
{
    if (!object)
        return FALSE;
    // The handle carries no type, so images are tried first and whatever is left is deleted as a
    // palette; no other kind of object may be passed.
    if (gdi_delete_image(object))
        return TRUE;
    delete (gdi_palette_tag *)object;
    return TRUE;
}

// ---- StretchDIBits ----


// Nearest-pixel scaling of the source rectangle onto the destination, clipped to the canvas.
// The source rectangle of a bottom-up bitmap is measured from its bottom-left corner.
int WINAPI StretchDIBits(HDC dc, int x_dest, int y_dest, int dest_width, int dest_height, int x_src, int y_src,
                         int src_width, int src_height, const void *bits, const BITMAPINFO *info, UINT usage,
                         DWORD rop)
{
    if (!dc || !bits || !info || usage != DIB_RGB_COLORS || dest_width <= 0 || dest_height <= 0 ||
        src_width <= 0 || src_height <= 0)
        return SetLastError(ERROR_INVALID_PARAMETER), 0;
    if (rop != SRCCOPY && rop != SRCAND && rop != SRCPAINT)
        return SetLastError(ERROR_INVALID_PARAMETER), 0;
    const BITMAPINFOHEADER &h = info->bmiHeader;
    dib_reader d = {};
    d.bits = (const BYTE *)bits;
    d.width = h.biWidth;
    d.height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    d.bottom_up = h.biHeight > 0;
    d.bpp = h.biBitCount;
    bool known = (d.bpp == 24 && h.biCompression == BI_RGB) || (d.bpp == 16 && h.biCompression == BI_BITFIELDS) ||
                 ((d.bpp == 8 || d.bpp == 4 || d.bpp == 1) && h.biCompression == BI_RGB);
    if (h.biSize != 40 || d.width <= 0 || d.height <= 0 || h.biPlanes != 1 || !known || x_src < 0 || y_src < 0 ||
        x_src + src_width > d.width || y_src + src_height > d.height)
        return SetLastError(ERROR_INVALID_PARAMETER), 0;
    // Rows are padded to four bytes: 5 pixels at 24 bits are 120 bits, which makes 16 bytes.
    d.stride = ((size_t)d.width * d.bpp + 31) / 32 * 4;
    d.table = info->bmiColors;
    // A zero biClrUsed means a full table, 16 entries at 4 bits; pixel() paints indexes past the
    // table black.
    d.table_size = d.bpp <= 8 ? (h.biClrUsed ? (int)h.biClrUsed : 1 << d.bpp) : 0;
    // With BI_BITFIELDS the red, green and blue masks stand where the colour table would be.
    if (d.bpp == 16)
        memcpy(d.masks, info->bmiColors, sizeof d.masks);
    std::lock_guard<std::mutex> g(gdi_lock());
    for (int j = 0; j < dest_height; j++) {
        int y = y_dest + j;
        if (y < 0 || y >= dc->height)
            continue;
        // Top-down row of the source rectangle, then its row in the bitmap counted from the top.
        int ts = (int)((long long)j * src_height / dest_height);
        // With a height of 10, y_src 2 and src_height 4, the rows are 4 to 7 from the top, leaving
        // out the bottom two.
        int row = d.height - (y_src + src_height) + ts;
        if (!d.bottom_up)
            row = y_src + ts;
        for (int i = 0; i < dest_width; i++) {
            int x = x_dest + i;
            if (x < 0 || x >= dc->width)
                continue;
            BYTE s[3];
            // Widening 3 source pixels to 6 reads columns 0, 0, 1, 1, 2, 2; the 64-bit product
            // cannot overflow.
            d.pixel(x_src + (int)((long long)i * src_width / dest_width), row, s);
            BYTE *p = &dc->canvas[((size_t)y * dc->width + x) * 3];
            for (int k = 0; k < 3; k++)
                p[k] = rop == SRCCOPY ? s[k] : rop == SRCAND ? (BYTE)(p[k] & s[k]) : (BYTE)(p[k] | s[k]);
        }
    }
    gdi_log &l = dc->log;
    l.stretch_calls++;
    l.last_x = x_dest, l.last_y = y_dest, l.last_width = dest_width, l.last_height = dest_height;
    l.last_rop = rop;
    l.last_bits = d.bpp;
    // The source height is returned even when clipping left nothing to draw; 0 means the call was
    // refused.
    return src_height;
}

const gdi_log *gdi_dc_log(HDC dc) { return dc ? &dc->log : nullptr; }

const BYTE *gdi_canvas(HDC dc, int *width, int *height)
{
    if (!dc)
        return nullptr;
    *width = dc->width;
    *height = dc->height;
    // Points into the context's own canvas, so it is invalid after DeleteDC.
    return dc->canvas.data();
}
