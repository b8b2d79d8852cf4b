// Bitmaps loaded from resources, pattern brushes made of them, and the display's contexts.
#include <cstring>
#include <set>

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

// The bitmap of a resource's bytes (a BITMAPINFOHEADER, the colour table and the rows, perhaps
// behind a 14-byte file header), stretched to cx x cy when they are not 0; null when the bytes
// are no bitmap the stand-in reads.
gdi_image_tag *decode(const BYTE *p, size_t n, int cx, int cy)
{
    if (n >= 14 && p[0] == 'B' && p[1] == 'M')
        p += 14, n -= 14;
    BITMAPINFOHEADER h;
    if (n < sizeof h)
        return nullptr;
    memcpy(&h, p, sizeof h);
    dib_reader d = {};
    d.width = h.biWidth;
    d.height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    d.bottom_up = h.biHeight > 0;
    d.bpp = h.biBitCount;
    bool known = (d.bpp == 24 || d.bpp == 8 || d.bpp == 4 || d.bpp == 1) && h.biCompression == BI_RGB;
    if (h.biSize != 40 || !known || d.width <= 0 || d.height <= 0 || d.width > 8192 || d.height > 8192 ||
        cx < 0 || cy < 0 || cx > 8192 || cy > 8192)
        return nullptr;
    d.table_size = d.bpp <= 8 ? (h.biClrUsed ? (int)h.biClrUsed : 1 << d.bpp) : 0;
    d.stride = ((size_t)d.width * d.bpp + 31) / 32 * 4;
    size_t table = (size_t)d.table_size * 4;
    if (d.table_size > 256 || n < sizeof h + table + d.stride * (size_t)d.height)
        return nullptr;
    d.table = (const RGBQUAD *)(p + sizeof h);
    d.bits = p + sizeof h + table;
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

} // namespace

int gdi_delete_image(HGDIOBJ object)
{
    std::lock_guard<std::mutex> g(gdi_lock());
    if (!images.erase(object))
        return 0;
    delete (gdi_image_tag *)object;
    return 1;
}

HANDLE WINAPI LoadImageA(HINSTANCE module, LPCSTR name, UINT type, int cx, int cy, UINT)
{
    if (type != IMAGE_BITMAP && type != IMAGE_ICON)
        return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    HRSRC r = FindResourceA(module, name, type == IMAGE_ICON ? RT_ICON_NAME : RT_BITMAP_NAME);
    const BYTE *p = r ? (const BYTE *)LockResource(LoadResource(module, r)) : nullptr;
    if (!p)
        return nullptr;
    gdi_image_tag *img = decode(p, SizeofResource(module, r), cx, cy);
    if (!img)
        return SetLastError(ERROR_INVALID_DATA), nullptr;
    img->type = type;
    img->resource = IS_INTRESOURCE(name) ? (UINT)(ULONG_PTR)name : 0;
    std::lock_guard<std::mutex> g(gdi_lock());
    images.insert(img);
    return img;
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
