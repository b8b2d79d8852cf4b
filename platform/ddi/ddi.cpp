// The engine's devices, surfaces and palettes.
#include "platform/ddi/ddi.h"

#include <atomic>
#include <cstring>
#include <algorithm>
#include <new>

#include "platform/win32/w32_base.h"

// Keeps heap records behind the handles a printer driver works with; a handle is simply the
// record's address. EngAssociateSurface ties a surface to a device, and from then on locking and
// abort checks read the device through the surface, so the device must outlive that use. Creating
// a palette or surface first passes a shared failure countdown and then raises a shared live
// count, which deletion lowers again. Pixels live in bitmap surfaces, and EngCopyBits moves them
// straight between two such buffers.
struct ddi_device_tag {
    HANDLE printer;
    DHPDEV pdev;
    std::atomic<int> cancelled;
};

struct ddi_surface_tag {
    SURFOBJ so;           // first: a SURFOBJ pointer is the surface's record
    HDEV dev;
    FLONG hooks;
    uint8_t *bits;        // a bitmap's own copy of its pixels
};

struct ddi_palette_tag {
    ULONG mode;
    ULONG count;
};

namespace {

// Shared with the paths, brushes, fonts and strings through ddi_count_object. Devices are not
// counted.
std::atomic<int> live{0};
std::atomic<int> fail_countdown{0};
std::atomic<ULONG> next_uniq{1};

// Counts down once per creation attempt and reports failure on the step from 1 to 0. After
// ddi_fail_at(3) two attempts pass, the third fails, and later ones pass again because the counter
// rests at 0.
bool must_fail()
{
    int n = fail_countdown.load();
    if (n <= 0)
        return false;
    fail_countdown.store(n - 1);
    return n == 1;
}

} // namespace

int ddi_count_object(int delta) { return live += delta; }

HPALETTE EngCreatePalette(ULONG mode, ULONG count, ULONG *colors, FLONG red, FLONG green, FLONG blue)
{
    (void)colors, (void)red, (void)green, (void)blue;
    if (must_fail())
        return nullptr;
    auto *p = new (std::nothrow) ddi_palette_tag{mode, count};
    if (p)
        live++;
    return p;
}

BOOL EngDeletePalette(HPALETTE pal)
{
    if (!pal)
        return FALSE;
    delete pal;
    live--;
    return TRUE;
}

HSURF EngCreateDeviceSurface(DHSURF dhsurf, SIZEL size, ULONG format)
{
    if (size.cx <= 0 || size.cy <= 0 || format < BMF_1BPP || format > BMF_PNG) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Comes after the argument check, so a call rejected for bad arguments does not use up a step
    // of the countdown.
    if (must_fail())
        return nullptr;
    auto *s = new (std::nothrow) ddi_surface_tag{};
    if (!s)
        return nullptr;
    s->so.dhsurf = dhsurf;
    s->so.hsurf = s;
    s->so.sizlBitmap = size;
    s->so.iBitmapFormat = format;
    s->so.iType = STYPE_DEVICE;
    s->so.iUniq = next_uniq++;
    live++;
    return s;
}

BOOL EngDeleteSurface(HSURF surf)
{
    if (!surf)
        return FALSE;
    // Null for a device surface, which delete[] accepts; for a bitmap this releases the pixels
    // that pvBits and pvScan0 point to.
    delete[] surf->bits;
    delete surf;
    live--;
    return TRUE;
}

BOOL EngAssociateSurface(HSURF surf, HDEV dev, FLONG hooks)
{
    if (!surf || !dev)
        return FALSE;
    surf->dev = dev;
    surf->hooks = hooks;
    surf->so.hdev = dev;
    surf->so.dhpdev = dev->pdev;
    return TRUE;
}

SURFOBJ *EngLockSurface(HSURF surf)
{
    if (!surf)
        return nullptr;
    // The PDEV is copied into the SURFOBJ, and ddi_device_set_pdev changes only the device, so the
    // copy is refreshed at each lock.
    if (surf->dev)
        surf->so.dhpdev = surf->dev->pdev;
    return &surf->so;
}

void EngUnlockSurface(SURFOBJ *so) { (void)so; }

BOOL EngCheckAbort(SURFOBJ *so)
{
    // A surface not yet associated with a device has no job to cancel and reports FALSE.
    if (!so || !so->hdev)
        return FALSE;
    return so->hdev->cancelled.load() ? TRUE : FALSE;
}

HDEV ddi_device_new(HANDLE printer)
{
    auto *d = new (std::nothrow) ddi_device_tag{};
    if (d)
        d->printer = printer;
    return d;
}

void ddi_device_free(HDEV dev) { delete dev; }
void ddi_device_set_pdev(HDEV dev, DHPDEV pdev) { dev->pdev = pdev; }
DHPDEV ddi_device_pdev(HDEV dev) { return dev ? dev->pdev : nullptr; }
void ddi_device_cancel(HDEV dev, int cancelled) { dev->cancelled.store(cancelled); }
FLONG ddi_surface_hooks(HSURF surf) { return surf ? surf->hooks : 0; }
ULONG ddi_surface_format(HSURF surf) { return surf ? surf->so.iBitmapFormat : 0; }
void ddi_fail_at(int n) { fail_countdown.store(n); }
int ddi_live_objects(void) { return live.load(); }

// Rounds the row's bits up to whole 32-bit words. A 24-bit row of 5 pixels has 120 bits: (120 +
// 31) / 32 = 4 words, so 16 bytes. The 64-bit product keeps wide rows from overflowing before the
// division.
LONG ddi_stride(ULONG format, LONG width)
{
    static const int bits[] = {0, 1, 4, 8, 16, 24, 32, 4, 8};
    if (format < BMF_1BPP || format > BMF_8RLE || width <= 0)
        return 0;
    return (LONG)((((int64_t)width * bits[format] + 31) / 32) * 4);
}

HSURF ddi_bitmap_new(ULONG format, LONG width, LONG height, const void *bits, ULONG size)
{
    if (width <= 0 || height <= 0 || width > (1 << 16) || height > (1 << 16) || format < BMF_1BPP ||
        format > BMF_PNG) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool packed = format == BMF_4RLE || format == BMF_8RLE || format == BMF_JPEG || format == BMF_PNG;
    ULONG need = packed ? size : (ULONG)(ddi_stride(format, width) * height);
    if (must_fail())
        return nullptr;
    auto *s = new (std::nothrow) ddi_surface_tag{};
    if (!s)
        return nullptr;
    // The trailing () zeroes the buffer, so when the caller supplies fewer bytes than needed, or
    // none, the remaining pixels read as 0.
    s->bits = new (std::nothrow) uint8_t[need ? need : 1]();
    if (!s->bits) {
        delete s;
        return nullptr;
    }
    // Copies no more than either side holds; extra source bytes are ignored.
    if (bits && size)
        memcpy(s->bits, bits, std::min(need, size));
    s->so.hsurf = s;
    s->so.sizlBitmap = {width, height};
    s->so.cjBits = need;
    s->so.pvBits = s->bits;
    s->so.pvScan0 = s->bits;
    // Packed data has no fixed row length, hence stride 0.
    s->so.lDelta = packed ? 0 : ddi_stride(format, width);
    s->so.iBitmapFormat = format;
    s->so.iType = STYPE_BITMAP;
    s->so.iUniq = next_uniq++;
    live++;
    return s;
}

SURFOBJ *ddi_bitmap(HSURF surf) { return surf ? &surf->so : nullptr; }

// The rectangle is in target coordinates and the point is the source pixel for its top left
// corner; a null point means (0, 0). Formats must match, since pixels are copied unconverted, and
// must be 8 bits or more, so that a pixel is a whole number of bytes. A rectangle reaching outside
// either bitmap is refused, not trimmed.
BOOL EngCopyBits(SURFOBJ *dst, SURFOBJ *src, CLIPOBJ *clip, XLATEOBJ *xlate, RECTL *rect, POINTL *at)
{
    (void)clip, (void)xlate;
    static const int bits[] = {0, 1, 4, 8, 16, 24, 32};
    if (!dst || !src || !rect || dst->iBitmapFormat != src->iBitmapFormat || dst->iBitmapFormat < BMF_8BPP ||
        dst->iBitmapFormat > BMF_32BPP || !dst->pvScan0 || !src->pvScan0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int bytes = bits[dst->iBitmapFormat] / 8;
    POINTL p = at ? *at : POINTL{0, 0};
    LONG w = rect->right - rect->left, h = rect->bottom - rect->top;
    if (w <= 0 || h <= 0 || rect->left < 0 || rect->top < 0 || p.x < 0 || p.y < 0 || rect->right > dst->sizlBitmap.cx ||
        rect->bottom > dst->sizlBitmap.cy || p.x + w > src->sizlBitmap.cx || p.y + h > src->sizlBitmap.cy) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Each bitmap steps by its own stride, as widths may differ. At 24 bits, left = 2 starts 6
    // bytes into the target row.
    for (LONG y = 0; y < h; y++)
        memmove((uint8_t *)dst->pvScan0 + (ptrdiff_t)(rect->top + y) * dst->lDelta + (ptrdiff_t)rect->left * bytes,
                (const uint8_t *)src->pvScan0 + (ptrdiff_t)(p.y + y) * src->lDelta + (ptrdiff_t)p.x * bytes,
                (size_t)w * bytes);
    return TRUE;
}
