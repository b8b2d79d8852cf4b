// "win_dev": pages drawn into a window (see windev.h).
//
// The record owns its bitmap headers, its row or page buffers (pool) and the 8-bit palette.
#include "pfvra/gdidev/windev.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/pix/pix.h"
#include "pfvra/pri/pri.h"
#include "pfvra/scr/scr.h"
#include "pfvra/si/card_buffer.h"
#include "platform/win32/win32.h"

// Raised for area parameters that are absent or not finite, a window without size, a resolution
// that is not positive and finite, and a page too large for place().
#define ERR_WINDEV_AREA 701001

// make_headers() uses these values as indexes into its table of bit depths, so both must change
// together.
enum { MODE_24 = 1, MODE_16 = 2, MODE_8 = 3, MODE_4 = 4 };

// windev_open() fills the record once. For each page windev_begin_page() allocates the buffers,
// windev_put_band() packs one row per call, and the pixels reach the window either at once
// (draw_rows) or together in windev_end_page(). base must stay the first member, because the
// callbacks cast device_record pointers straight to this type.
struct windev_device {
    device_record base;
    // Taken from the window_target and not released by windev_destroy(), so it must stay valid as
    // long as the device draws.
    HDC dc;
    u32 platform_id;
    i32 mode;
    BITMAPINFO *colour_info;   // header and colour table (pool)
    BITMAPINFO *mask_info;     // 1 bit, white then black (pool), null without transparency
    // Both lie in one allocation: mask points just past the colour rows and is null without
    // transparency.
    u8 *colour, *mask;         // one row, or the whole page (pool)
    u8 *blend_row;             // width x 4 bytes with blending (pool)
    HPALETTE palette;
    i32 transparency, blend, draw_rows;
    u8 background[3];
    i32 left, top;
    i32 rows_done;
    u32 colour_stride, mask_stride;
};

// Bit 0 of the index is red, bit 1 green, bit 2 blue and bit 3 the bright form. pack_row() builds
// its 4-bit codes on this order. Entries 7 and 8 are the two greys, 192 and 128.
static const u8 standard_colours[16][3] = {
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},   {128, 0, 128},
    {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};

// The dither threshold at column x and row y, both taken modulo 32 (never negative).
static inline u32 dither(i32 x, i32 y) { return scr_dither_matrix[y & 31][x & 31]; }

// Scales v from 0..255 to 0..k, with threshold t deciding the rounding. With v = 128 and k = 5, t
// = 100 gives s = 740 and level 2, while t = 200 gives s = 840 and level 3. For t from 1 to 255, v
// = 0 stays 0 and v = 255 gives exactly k.
static inline u32 q(u32 t, u32 v, u32 k)
{
    u32 s = t + k * v;
    return (s + (s >> 8)) >> 8;
}

// One row of 4-byte pixels into the mode's packed form (and the mask when there is one).
// x0 is the row's first column on the window, y the page row.
static void pack_row(const windev_device *w, const u32 *px, i32 y, u8 *out, u8 *mask)
{
    i32 width = w->base.width, x0 = w->left;
    // Mask bits and 4-bit codes are only ORed in below, and with draw_rows the same row buffer
    // serves every row, so old bits must be cleared first.
    if (mask)
        memset(mask, 0, (size_t)(width + 7) / 8);
    if (w->mode == MODE_4)
        memset(out, 0, (size_t)(width + 1) / 2);
    for (i32 i = 0; i < width; i++) {
        u32 p = px[i];
        u32 r = p & 255, g = (p >> 8) & 255, b = (p >> 16) & 255, a = p >> 24;
        i32 x = i + x0;
        u32 t = dither(x, y);
        // Only the 16-colour mode uses these shifted thresholds; they keep the three channels from
        // switching on at the same pixels.
        u32 tr = t, tg = dither(x, y + 11), tb = dither(x, y - 9);
        bool opaque = true;
        // Alpha is dithered to one bit: 255 always passes, and 128 passes where the threshold is
        // at least 127. Pixels that fail are stored as colour 0, which the SRCPAINT step in draw()
        // needs to leave the window's own pixel unchanged. Without a mask alpha is ignored.
        if (mask) {
            opaque = (w->mode == MODE_4 ? tb : t) + a >= 255;
            if (opaque)
                mask[i / 8] |= (u8)(0x80 >> (i % 8));
        }
        switch (w->mode) {
        case MODE_24:
            out[3 * i] = opaque ? (u8)b : 0;
            out[3 * i + 1] = opaque ? (u8)g : 0;
            out[3 * i + 2] = opaque ? (u8)r : 0;
            break;
        case MODE_16: {
            // 5-6-5 bits with red on top, stored low byte first; this must match the masks set in
            // make_headers().
            u32 v = opaque ? q(t, r, 31) << 11 | q(t, g, 63) << 5 | q(t, b, 31) : 0;
            out[2 * i] = (u8)v;
            out[2 * i + 1] = (u8)(v >> 8);
            break;
        }
        case MODE_8:
            // Index into the 6 x 7 x 5 colour cube that make_headers() builds with the same
            // formula; the highest is 175 + 30 + 4 = 209.
            out[i] = opaque ? (u8)(35 * q(t, r, 5) + 5 * q(t, g, 6) + q(t, b, 4)) : 0;
            break;
        default: {
            u32 code = 0;
            if (opaque) {
                u32 c[3] = {r, g, b}, th[3] = {tr, tg, tb};
                int big = r >= g && r >= b ? 0 : g >= b ? 1 : 2;
                u32 m = c[big];
                // A strongest channel of 128 or more is always lit, and its distance between 128
                // and 255 decides how often the bright bit is set. For m = 192 the right side is
                // 16320, so thresholds up to 128 choose bright, about half of them. The other
                // channels are lit in proportion to c / m.
                if (m >= 128) {
                    code = 1u << big;
                    if (127 * th[big] < 255 * m - 32640)
                        code |= 8;
                    for (int k = 0; k < 3; k++)
                        if (k != big && m * th[k] < 255 * c[k])
                            code |= 1u << k;
                } else {
                    // Dark pixels use the half-intensity colours alone, so each value is doubled
                    // before the test: c = 64 lights the channel at thresholds below 128.
                    for (int k = 0; k < 3; k++)
                        if (th[k] < 2 * c[k])
                            code |= 1u << k;
                }
                // All three dark channels together mean 128 grey, which is entry 8 of
                // standard_colours; entry 7 is the lighter 192 grey.
                if (code == 7)
                    code = 8;
            }
            // The left pixel of each pair goes into the high four bits, as a 4-bit DIB requires.
            out[i / 2] |= (u8)(i % 2 ? code : code << 4);
        }
        }
    }
}

static u32 packed_bytes(i32 mode, i32 width)
{
    switch (mode) {
    case MODE_24: return (u32)width * 3;
    case MODE_16: return (u32)width * 2;
    case MODE_8: return (u32)width;
    default: return ((u32)width + 1) / 2;
    }
}

// DIB rows must start on 4-byte boundaries: a 16-colour row of 5 pixels packs into 3 bytes and
// takes 4.
static u32 round4(u32 n) { return (n + 3) & ~3u; }

// The mask is part of the colour block, so it is cleared but never freed by itself.
static void free_buffers(windev_device *w)
{
    lib_free(w->colour);
    lib_free(w->blend_row);
    w->colour = w->mask = w->blend_row = nullptr;
}

// Allocates the colour rows followed by the mask rows in one zeroed block. Rows that never arrive
// therefore come out black, or leave the window untouched when there is a mask. The size is
// computed in 64 bits and refused above 0x7fffffff before it is narrowed.
static int alloc_buffers(windev_device *w, i32 rows)
{
    free_buffers(w);
    u64 bytes = (u64)rows * (w->colour_stride + w->mask_stride);
    if (bytes > 0x7fffffffu)
        return err_no_memory(), 0;
    w->colour = (u8 *)lib_calloc_or_fail(1, (u32)bytes);
    if (!w->colour)
        return 0;
    w->mask = w->transparency ? w->colour + (size_t)rows * w->colour_stride : nullptr;
    if (w->blend && !(w->blend_row = (u8 *)lib_alloc_or_fail((u32)w->base.width * 4))) {
        free_buffers(w);
        return 0;
    }
    return 1;
}

// One row is enough when each is drawn as it arrives; otherwise the whole page is held until
// windev_end_page().
static int windev_begin_page(device_record *dev, int, const char *)
{
    windev_device *w = (windev_device *)dev;
    w->rows_done = 0;
    return alloc_buffers(w, w->draw_rows ? 1 : dev->height);
}

static void use_palette(windev_device *w)
{
    if (w->mode == MODE_8 && w->palette) {
        SelectPalette(w->dc, w->palette, FALSE);
        RealizePalette(w->dc);
    }
}

// Draws rows of the colour image (and the mask first) at (left, top + y); the buffers hold the
// rows bottom-up.
static void draw(windev_device *w, const u8 *colour, const u8 *mask, i32 y, i32 rows)
{
    i32 width = w->base.width;
    w->colour_info->bmiHeader.biWidth = width;
    w->colour_info->bmiHeader.biHeight = rows;
    use_palette(w);
    if (mask) {
        w->mask_info->bmiHeader.biWidth = width;
        w->mask_info->bmiHeader.biHeight = rows;
        StretchDIBits(w->dc, w->left, w->top + y, width, rows, 0, 0, width, rows, mask, w->mask_info, DIB_RGB_COLORS,
                      SRCAND);
        StretchDIBits(w->dc, w->left, w->top + y, width, rows, 0, 0, width, rows, colour, w->colour_info,
                      DIB_RGB_COLORS, SRCPAINT);
    } else {
        StretchDIBits(w->dc, w->left, w->top + y, width, rows, 0, 0, width, rows, colour, w->colour_info,
                      DIB_RGB_COLORS, SRCCOPY);
    }
}

// Blends partly transparent pixels onto the background: c = M(a, c) + M(255 - a, background).
static const u32 *blend_row(windev_device *w, const u32 *px)
{
    u32 *out = (u32 *)w->blend_row;
    for (i32 i = 0; i < w->base.width; i++) {
        u32 p = px[i], a = p >> 24;
        // Alpha 0 must survive so that pack_row() can still leave the pixel transparent. Every
        // partly transparent pixel becomes alpha 255 and so passes the mask test at any threshold.
        if (a == 0 || a == 255) {
            out[i] = p;
            continue;
        }
        u32 v = 0xff000000u;
        for (int k = 0; k < 3; k++) {
            u32 c = (p >> (8 * k)) & 255;
            v |= (u32)(pix_mul_table[a][c] + pix_mul_table[255 - a][w->background[k]]) << (8 * k);
        }
        out[i] = v;
    }
    return out;
}

// Takes over the band and drops it on every path, including failure; card_buffer_unpixels() pairs
// only with a successful card_buffer_pixels(). Returns 0 only when the pixels cannot be had.
static int windev_put_band(device_record *dev, edil_band_buffer *band)
{
    windev_device *w = (windev_device *)dev;
    card_buffer *b = (card_buffer *)band;
    u32 *px = card_buffer_pixels(b);
    if (!px) {
        card_buffer_drop(b);
        return 0;
    }
    // Rows beyond the page height, or arriving without buffers, are discarded and still count as
    // success.
    if (w->rows_done >= dev->height || !w->colour) {
        card_buffer_unpixels(b);
        card_buffer_drop(b);
        return 1;
    }
    const u32 *row = w->blend ? blend_row(w, px) : px;
    i32 r = w->rows_done;
    // A whole page is stored bottom-up: with height 100, row 0 goes to slot 99 and row 99 to slot
    // 0.
    u8 *colour = w->draw_rows ? w->colour : w->colour + (size_t)(dev->height - r - 1) * w->colour_stride;
    u8 *mask = !w->mask ? nullptr : w->draw_rows ? w->mask : w->mask + (size_t)(dev->height - r - 1) * w->mask_stride;
    // Must come before card_buffer_unpixels(), because without blending row points into the band
    // itself.
    pack_row(w, row, r, colour, mask);
    card_buffer_unpixels(b);
    card_buffer_drop(b);
    if (w->draw_rows)
        draw(w, colour, mask, r, 1);
    w->rows_done++;
    return 1;
}

static int windev_end_page(device_record *dev, int *repeat)
{
    windev_device *w = (windev_device *)dev;
    *repeat = 0;
    if (!w->draw_rows && w->colour)
        draw(w, w->colour, w->mask, 0, dev->height);
    free_buffers(w);
    return 1;
}

static int windev_query(device_record *) { return 0; }

// Drops the buffered page undrawn; with draw_rows the rows already shown stay on the window.
static void windev_abort_page(device_record *dev) { free_buffers((windev_device *)dev); }

// Also cleans up after a failed windev_open(): the record starts zeroed, so members not yet made
// are null.
static int windev_destroy(device_record *dev)
{
    windev_device *w = (windev_device *)dev;
    free_buffers(w);
    if (w->palette)
        DeleteObject(w->palette);
    lib_free(w->colour_info);
    lib_free(w->mask_info);
    lib_free(w);
    return 1;
}

// The drawing mode (row by row or whole page) is the record's own, so devices open at once do not
// change each other's mode.
static const device_ops windev_ops = {windev_begin_page, windev_put_band,   windev_end_page, windev_query,
                                      windev_abort_page, windev_destroy, nullptr};

// ---- open ----

static BITMAPINFO *new_info(i32 colours)
{
    return (BITMAPINFO *)lib_calloc_or_fail(1, (u32)(sizeof(BITMAPINFOHEADER) + sizeof(RGBQUAD) * (colours + 1)));
}

// Resolutions are in pixels per millimetre and the header wants pixels per metre: 4 becomes 4000.
static void header(BITMAPINFOHEADER *h, i32 bits, u32 compression, f32 x_res, f32 y_res)
{
    h->biSize = 40;
    h->biPlanes = 1;
    h->biBitCount = (WORD)bits;
    h->biCompression = compression;
    h->biXPelsPerMeter = (LONG)(x_res * 1000);
    h->biYPelsPerMeter = (LONG)(y_res * 1000);
}

// The first match wins. SIZEPALETTE means something only when RC_PALETTE is set, hence the paired
// test. The 16-bit form also needs a nonzero platform id, which is 0 when the version query fails.
// Any other display gets 24-bit rows, which GDI converts.
static i32 choose_mode(const window_target *t, u32 platform_id)
{
    if (t->always_24bit)
        return MODE_24;
    if (GetDeviceCaps(t->dc, NUMCOLORS) == 16)
        return MODE_4;
    if ((GetDeviceCaps(t->dc, RASTERCAPS) & RC_PALETTE) && GetDeviceCaps(t->dc, SIZEPALETTE) == 256)
        return MODE_8;
    if (platform_id && GetDeviceCaps(t->dc, BITSPIXEL) == 16)
        return MODE_16;
    return MODE_24;
}

// Colour headers, colour tables and the 8-bit palette; 0 after the error.
static int make_headers(windev_device *w, f32 x_res, f32 y_res)
{
    static const i32 bits[] = {0, 24, 16, 8, 4};
    i32 colours = w->mode == MODE_8 ? 210 : w->mode == MODE_4 ? 16 : w->mode == MODE_16 ? 3 : 0;
    if (!(w->colour_info = new_info(colours)))
        return 0;
    header(&w->colour_info->bmiHeader, bits[w->mode], w->mode == MODE_16 ? BI_BITFIELDS : BI_RGB, x_res, y_res);
    RGBQUAD *table = w->colour_info->bmiColors;
    if (w->mode == MODE_16) {
        const DWORD masks[3] = {0xf800, 0x07e0, 0x001f};
        // With BI_BITFIELDS the three channel masks take the place of the colour table.
        memcpy(table, masks, sizeof masks);
    } else if (w->mode == MODE_4) {
        for (int i = 0; i < 16; i++)
            table[i] = RGBQUAD{standard_colours[i][2], standard_colours[i][1], standard_colours[i][0], 0};
        w->colour_info->bmiHeader.biClrUsed = 16;
    } else if (w->mode == MODE_8) {
        LOGPALETTE *lp = (LOGPALETTE *)lib_calloc_or_fail(1, (u32)(sizeof(LOGPALETTE) + 210 * sizeof(PALETTEENTRY)));
        if (!lp)
            return 0;
        lp->palVersion = 0x300;
        lp->palNumEntries = 210;
        // The bitmap's table and the logical palette get the same colours at the same index. For r
        // = 3, g = 2, b = 2 the index is 105 + 10 + 2 = 117 and the colour 153, 85, 127.
        for (int r = 0; r < 6; r++)
            for (int g = 0; g < 7; g++)
                for (int b = 0; b < 5; b++) {
                    int i = 35 * r + 5 * g + b;
                    PALETTEENTRY e = {(BYTE)(255 * r / 5), (BYTE)(255 * g / 6), (BYTE)(255 * b / 4), 0};
                    lp->palPalEntry[i] = e;
                    table[i] = RGBQUAD{e.peBlue, e.peGreen, e.peRed, 0};
                }
        w->colour_info->bmiHeader.biClrUsed = 210;
        w->palette = CreatePalette(lp);
        lib_free(lp);
        if (!w->palette)
            return err_issue(ERR_WINDEV_PALETTE), 0;
    }
    if (w->transparency) {
        if (!(w->mask_info = new_info(2)))
            return 0;
        header(&w->mask_info->bmiHeader, 1, BI_RGB, x_res, y_res);
        // A clear mask bit is white and a set one black, as the SRCAND step in draw() expects.
        w->mask_info->bmiColors[0] = RGBQUAD{255, 255, 255, 0};
        w->mask_info->bmiColors[1] = RGBQUAD{0, 0, 0, 0};
        w->mask_info->bmiHeader.biClrUsed = 2;
    }
    return 1;
}

static f64 round_half(f64 v) { return floor(v + 0.5); }

static f64 clamp(f64 v, f64 lo, f64 hi) { return v < lo ? lo : v > hi ? hi : v; }

// Page placement in window pixels (y down) and the default matrix; fills the record's outs.
static int place(windev_device *w, window_target *t, const f64 area_in[4], f32 x_res, f32 y_res)
{
    f64 x0 = area_in[0], y0 = area_in[1], x1 = area_in[2], y1 = area_in[3];
    if (x0 > x1)
        std::swap(x0, x1);
    if (y0 > y1)
        std::swap(y0, y1);
    f64 ww = t->window_width, wh = t->window_height;
    f64 left = x0, right = x1, top = y0, bottom = y1;
    // Millimetres count up from the window's bottom edge, pixels down from its top. In a window
    // 600 high at 4 pixels per mm, y from 50 to 100 gives top 200 and bottom 400.
    if (!t->area_in_pixels) {
        left = x0 * x_res, right = x1 * x_res;
        top = wh - y1 * y_res, bottom = wh - y0 * y_res;
    }
    // Kept before left and top are reset or clamped, because the matrix needs the area's original
    // corner even when the page is drawn at the window's corner.
    f64 first_left = round_half(left), first_top = round_half(top);
    if (!t->place_at_area) {
        right -= left, bottom -= top;
        left = top = 0;
    } else {
        left = round_half(clamp(left, 0, ww));
        top = round_half(clamp(top, 0, wh));
    }
    right = round_half(clamp(right, 0, ww));
    bottom = round_half(clamp(bottom, 0, wh));
    // An area with nothing inside the window becomes a one-pixel page just beyond the bottom right
    // corner, so width and height never reach zero and nothing shows.
    if (top >= bottom || left >= right) {
        left = ww, top = wh, right = ww + 1, bottom = wh + 1;
    }
    if (right - left > 65535 || bottom - top > (1 << 24))
        return err_issue(ERR_WINDEV_AREA), 0;
    device_record &r = w->base;
    r.width = (i32)(right - left);
    r.height = (i32)(bottom - top);
    r.band_rows = 1;
    f64 l = first_left > 0 ? first_left : 0, tp = first_top > 0 ? first_top : 0;
    // Maps millimetres with y up to page pixels with y down. In the example above, y = 100 gives
    // -400 + 600 - 200 = 0, the page's first row, and y = 50 gives 200, its lower edge.
    const f64 m[6] = {x_res, 0, 0, -y_res, -l, wh - tp};
    memcpy(r.default_matrix, m, sizeof m);
    w->left = (i32)left;
    w->top = (i32)top;
    t->window_height_out = t->window_height;
    if (t->area_px_out) {
        t->area_px_out[0] = (i32)left, t->area_px_out[1] = (i32)top;
        t->area_px_out[2] = (i32)right, t->area_px_out[3] = (i32)bottom;
    }
    // The rounded and clipped rectangle goes back in millimetres with y up, so the bottom edge
    // comes before the top one.
    t->area_mm_out[0] = (f32)(left / x_res);
    t->area_mm_out[1] = (f32)((wh - bottom) / y_res);
    t->area_mm_out[2] = (f32)(right / x_res);
    t->area_mm_out[3] = (f32)((wh - top) / y_res);
    return 1;
}

static device_record *windev_open(int, void *, void *argument)
{
    window_target *t = (window_target *)argument;
    if (!t || !t->dc)
        return err_issue(ERR_WINDEV_NO_TARGET), nullptr;
    static const char *const names[4] = {"image_area_min_x", "image_area_min_y", "image_area_max_x",
                                         "image_area_max_y"};
    f64 area[4];
    for (int i = 0; i < 4; i++)
        if (!pri_get_param(names[i], nullptr, &area[i]) || !std::isfinite(area[i]))
            return err_issue(ERR_WINDEV_AREA), nullptr;
    if (t->window_width <= 0 || t->window_height <= 0)
        return err_issue(ERR_WINDEV_AREA), nullptr;
    f64 xr, yr;
    // Without the parameter, the resolution is the display's pixel count over its size in
    // millimetres. A size of 0 yields 0, which the check below refuses.
    if (!pri_get_param("resolution_x", nullptr, &xr)) {
        int size = GetDeviceCaps(t->dc, HORZSIZE);
        xr = size > 0 ? (f64)GetDeviceCaps(t->dc, HORZRES) / size : 0;
    }
    if (!pri_get_param("resolution_y", nullptr, &yr)) {
        int size = GetDeviceCaps(t->dc, VERTSIZE);
        yr = size > 0 ? (f64)GetDeviceCaps(t->dc, VERTRES) / size : 0;
    }
    if (!(xr > 0) || !(yr > 0) || !std::isfinite(xr) || !std::isfinite(yr))
        return err_issue(ERR_WINDEV_AREA), nullptr;
    t->x_resolution_out = (f32)xr;
    t->y_resolution_out = (f32)yr;
    i32 space = 5;
    const char *tag = nullptr;
    // The tag is checked before anything is allocated, so this error needs no cleanup; without a
    // tag space stays 5.
    if (pri_get_param("output_color_tag", &tag, nullptr) && tag && (space = csc_space_by_name(tag)) <= 0)
        return err_issue_s(ERR_WINDEV_COLOUR_TAG, tag), nullptr;
    windev_device *w = (windev_device *)lib_calloc_or_fail(1, sizeof *w);
    if (!w)
        return nullptr;
    OSVERSIONINFOA v = {};
    v.dwOSVersionInfoSize = sizeof v;
    w->platform_id = GetVersionExA(&v) ? v.dwPlatformId : 0;
    w->dc = t->dc;
    w->transparency = t->transparency != 0;
    // Blending works only with transparency, since fully transparent pixels still need the mask.
    w->blend = w->transparency && t->blend;
    w->draw_rows = t->draw_rows != 0;
    for (int k = 0; k < 3; k++)
        w->background[k] = (u8)(t->background >> (8 * k));
    w->mode = choose_mode(t, w->platform_id);
    device_record &r = w->base;
    r.type_name = "win_dev";
    r.ops = &windev_ops;
    r.x_resolution = (f32)xr;
    r.y_resolution = (f32)yr;
    r.tone_step = 1.0f / 256;
    r.quality = pri_get_quality();
    r.antialias_samples = pri_get_antialias(r.x_resolution, r.y_resolution, r.quality, 1);
    r.flatness = pri_get_flatness_tolerance(r.x_resolution, r.y_resolution, r.quality, r.antialias_samples);
    r.render_colour_mode = 0;
    r.render_space = space;
    r.host_copy = 1;
    // make_headers() depends on the mode and transparency set above, and the strides below need
    // the width that place() stores.
    if (!make_headers(w, r.x_resolution, r.y_resolution) || !place(w, t, area, r.x_resolution, r.y_resolution)) {
        windev_destroy(&r);
        return nullptr;
    }
    w->colour_stride = round4(packed_bytes(w->mode, r.width));
    w->mask_stride = w->transparency ? round4(((u32)r.width + 7) / 8) : 0;
    // The record keeps ownership: the handle is null outside the 8-bit mode and is deleted by
    // windev_destroy().
    t->palette_out = w->palette;
    return &r;
}

static int windev_info(device_visitor_fn, void *) { return 1; }

int windev_register_device(void) { return pri_register_device("win_dev", "screen", windev_open, windev_info, nullptr); }
