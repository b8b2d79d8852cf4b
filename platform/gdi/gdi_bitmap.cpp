// Bitmaps loaded from resources or made from a program's pixels, pattern brushes made of them, and the display's contexts.
#include <cstring>
#include <set>
#include <vector>

#include "platform/gdi/gdi_private.h"
#include "platform/win32/w32_base.h"

struct gdi_image_tag {
    bool brush = false;
    int width = 0, height = 0;
    UINT type = IMAGE_BITMAP, resource = 0;   // where it was loaded from
    std::vector<BYTE> rgb;   // top row first
};

namespace {

std::set<HGDIOBJ> &images = *new std::set<HGDIOBJ>;
gdi_window_caps display = {};

// The bitmap of a header, its colour table and its rows (the caller holds enough bytes for
// them), stretched to cx x cy when they are not 0; null when it is no bitmap the stand-in reads.
gdi_image_tag *from_dib(const BITMAPINFOHEADER &h, const BYTE *table, const BYTE *bits, int cx, int cy)
{
    dib_reader d = {};
    d.width = h.biWidth;
    d.height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    d.bottom_up = h.biHeight > 0;
    d.bpp = h.biBitCount;
    d.table_size = d.bpp <= 8 ? (h.biClrUsed ? (int)h.biClrUsed : 1 << d.bpp) : 0;
    d.stride = ((size_t)d.width * d.bpp + 31) / 32 * 4;
    d.table = (const RGBQUAD *)table;
    d.bits = bits;
    auto *img = new gdi_image_tag;
    img->width = cx ? cx : d.width;
    img->height = cy ? cy : d.height;
    img->rgb.resize((size_t)img->width * img->height * 3);
    for (int y = 0; y < img->height; y++)
        for (int x = 0; x < img->width; x++)
            d.pixel((int)((long long)x * d.width / img->width), (int)((long long)y * d.height / img->height),
                    &img->rgb[((size_t)y * img->width + x) * 3]);
    return img;
}

// Whether the stand-in reads bitmaps of this header (and cx x cy for a stretch).
bool readable(const BITMAPINFOHEADER &h, int cx, int cy)
{
    bool known = (h.biBitCount == 24 || h.biBitCount == 8 || h.biBitCount == 4 || h.biBitCount == 1) &&
                 h.biCompression == BI_RGB;
    long height = h.biHeight < 0 ? -(long)h.biHeight : h.biHeight;
    return h.biSize == 40 && known && h.biWidth > 0 && h.biWidth <= 8192 && height > 0 && height <= 8192 &&
           cx >= 0 && cy >= 0 && cx <= 8192 && cy <= 8192 && (h.biBitCount > 8 || h.biClrUsed <= 256);
}

RGBQUAD quad(uint32_t rgb) { return {(BYTE)(rgb & 255), (BYTE)((rgb >> 8) & 255), (BYTE)(rgb >> 16), 0}; }

// LoadImageA's colour flags applied to a copy of the colour table (see gdi.h); first: the table
// index of the first stored pixel.
void map_colours(std::vector<RGBQUAD> &table, int first, UINT flags)
{
    if (flags & LR_LOADMAP3DCOLORS)
        for (RGBQUAD &q : table) {
            bool grey = q.rgbRed == q.rgbGreen && q.rgbGreen == q.rgbBlue;
            if (grey && q.rgbRed == 128)
                q = quad(W32_COLOR_3DSHADOW);
            else if (grey && q.rgbRed == 192)
                q = quad(W32_COLOR_3DFACE);
            else if (grey && q.rgbRed == 223)
                q = quad(W32_COLOR_3DLIGHT);
        }
    if ((flags & LR_LOADTRANSPARENT) && first >= 0 && first < (int)table.size())
        table[first] = quad(flags & LR_LOADMAP3DCOLORS ? W32_COLOR_3DFACE : W32_COLOR_WINDOW);
}

// The table index of the first stored pixel of a bitmap with a colour table.
int first_index(const BYTE *bits, int bpp)
{
    return bpp == 8 ? bits[0] : bpp == 4 ? bits[0] >> 4 : bits[0] >> 7;
}

// The bitmap of a resource's bytes (a BITMAPINFOHEADER, the colour table and the rows, perhaps
// behind a 14-byte file header), stretched to cx x cy when they are not 0, its colours as flags
// say; null when the bytes are no bitmap the stand-in reads.
gdi_image_tag *decode(const BYTE *p, size_t n, int cx, int cy, UINT flags)
{
    if (n >= 14 && p[0] == 'B' && p[1] == 'M')
        p += 14, n -= 14;
    BITMAPINFOHEADER h;
    if (n < sizeof h)
        return nullptr;
    memcpy(&h, p, sizeof h);
    if (!readable(h, cx, cy))
        return nullptr;
    size_t table = h.biBitCount <= 8 ? (h.biClrUsed ? h.biClrUsed : 1u << h.biBitCount) * 4 : 0;
    size_t stride = ((size_t)h.biWidth * h.biBitCount + 31) / 32 * 4;
    size_t rows = (size_t)(h.biHeight < 0 ? -(long)h.biHeight : h.biHeight);
    if (n < sizeof h + table + stride * rows)
        return nullptr;
    const BYTE *bits = p + sizeof h + table;
    std::vector<RGBQUAD> colours(table / 4);
    if (table)
        memcpy(colours.data(), p + sizeof h, table);
    map_colours(colours, table ? first_index(bits, h.biBitCount) : -1, flags);
    return from_dib(h, (const BYTE *)colours.data(), bits, cx, cy);
}

gdi_image_tag *keep(gdi_image_tag *img)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    images.insert(img);
    return img;
}

} // namespace

int gdi_delete_image(HGDIOBJ object)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    if (!images.erase(object))
        return 0;
    delete (gdi_image_tag *)object;
    return 1;
}

HANDLE WINAPI LoadImageA(HINSTANCE module, LPCSTR name, UINT type, int cx, int cy, UINT flags)
{
    if (type != IMAGE_BITMAP && type != IMAGE_ICON)
        return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    HRSRC r = FindResourceA(module, name, type == IMAGE_ICON ? RT_ICON_NAME : RT_BITMAP_NAME);
    const BYTE *p = r ? (const BYTE *)LockResource(LoadResource(module, r)) : nullptr;
    if (!p)
        return nullptr;
    gdi_image_tag *img = decode(p, SizeofResource(module, r), cx, cy, flags);
    if (!img)
        return SetLastError(ERROR_INVALID_DATA), nullptr;
    img->type = type;
    img->resource = IS_INTRESOURCE(name) ? (UINT)(ULONG_PTR)name : 0;
    return keep(img);
}

HBITMAP WINAPI CreateDIBitmap(HDC, const BITMAPINFOHEADER *header, DWORD init, const void *bits,
                              const BITMAPINFO *info, UINT usage)
{
    if (!header || !readable(*header, 0, 0) || (init & CBM_INIT && (!bits || !info || usage != DIB_RGB_COLORS ||
                                                                     !readable(info->bmiHeader, 0, 0))))
        return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    if (!(init & CBM_INIT)) {
        auto *img = new gdi_image_tag;
        img->width = header->biWidth;
        img->height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
        img->rgb.assign((size_t)img->width * img->height * 3, 0);
        return keep(img);
    }
    return keep(from_dib(info->bmiHeader, (const BYTE *)info->bmiColors, (const BYTE *)bits, 0, 0));
}

int WINAPI GetDIBits(HDC, HBITMAP bitmap, UINT start, UINT lines, void *bits, BITMAPINFO *info, UINT usage)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    if (!bitmap || !images.count(bitmap) || !info || usage != DIB_RGB_COLORS)
        return SetLastError(ERROR_INVALID_PARAMETER), 0;
    BITMAPINFOHEADER &h = info->bmiHeader;
    if (!bits) {
        h.biWidth = bitmap->width;
        h.biHeight = bitmap->height;
        h.biPlanes = 1;
        h.biBitCount = 24;
        h.biCompression = BI_RGB;
        h.biSizeImage = (DWORD)(((size_t)bitmap->width * 3 + 3) / 4 * 4 * bitmap->height);
        return bitmap->height;
    }
    long height = h.biHeight < 0 ? -(long)h.biHeight : h.biHeight;
    if (h.biBitCount != 24 || h.biCompression != BI_RGB || h.biWidth != bitmap->width || height != bitmap->height)
        return SetLastError(ERROR_INVALID_PARAMETER), 0;
    size_t stride = ((size_t)bitmap->width * 3 + 3) / 4 * 4;
    int done = 0;
    // DIB rows are counted from the bottom of a bottom-up bitmap and from the top of a top-down one.
    for (UINT r = start; r < start + lines && r < (UINT)height; r++, done++) {
        int y = h.biHeight > 0 ? (int)(height - 1 - r) : (int)r;
        BYTE *out = (BYTE *)bits + stride * (r - start);
        const BYTE *in = &bitmap->rgb[(size_t)y * bitmap->width * 3];
        for (int x = 0; x < bitmap->width; x++)
            out[3 * x] = in[3 * x + 2], out[3 * x + 1] = in[3 * x + 1], out[3 * x + 2] = in[3 * x];
    }
    return done;
}

HBRUSH WINAPI CreatePatternBrush(HBITMAP bitmap)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    if (!bitmap || !images.count(bitmap) || bitmap->brush)
        return SetLastError(ERROR_INVALID_HANDLE), nullptr;
    auto *b = new gdi_image_tag(*bitmap);
    b->brush = true;
    images.insert(b);
    return b;
}

const BYTE *gdi_image_pixels(HGDIOBJ object, int *width, int *height)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    if (!images.count(object))
        return nullptr;
    auto *img = (gdi_image_tag *)object;
    *width = img->width;
    *height = img->height;
    return img->rgb.data();
}

BOOL WINAPI DestroyIcon(HICON icon)
{
    {
        std::lock_guard<std::mutex> g(gdi_lock());
        if (!icon || !images.count(icon) || icon->type != IMAGE_ICON)
            return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    }
    return gdi_delete_image(icon) ? TRUE : FALSE;
}

UINT gdi_image_resource(HGDIOBJ object, UINT *type)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    if (!images.count(object))
        return 0;
    auto *img = (gdi_image_tag *)object;
    if (img->brush)
        return 0;
    if (type)
        *type = img->type;
    return img->resource;
}

int gdi_images_alive(void)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    return (int)images.size();
}

void gdi_set_display(const gdi_window_caps *caps)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    display = caps ? *caps : gdi_window_caps{};
}

HDC WINAPI GetDC(HWND)
{
    gdi_window_caps caps;
    {
        std::lock_guard<std::mutex> g(gdi_lock());
        caps = display;
    }
    return gdi_window_dc("display", 1, 1, &caps);
}

int WINAPI ReleaseDC(HWND, HDC dc)
{
    if (!dc || dc->printer)
        return 0;
    delete dc;
    return 1;
}
