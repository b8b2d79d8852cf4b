// The engine's devices, surfaces and palettes.
#include "platform/ddi/ddi.h"

#include <atomic>
#include <cstring>
#include <algorithm>
#include <new>

#include "platform/win32/w32_base.h"

struct ddi_device_tag {
    HANDLE printer;
    DHPDEV pdev;
    std::atomic<int> cancelled;
};

struct ddi_surface_tag {
    SURFOBJ so;           // first: a SURFOBJ pointer is the surface's record
    HDEV dev;
    FLONG hooks;
};

struct ddi_palette_tag {
    ULONG mode;
    ULONG count;
};

namespace {

std::atomic<int> live{0};
std::atomic<int> fail_countdown{0};
std::atomic<ULONG> next_uniq{1};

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
    if (surf->dev)
        surf->so.dhpdev = surf->dev->pdev;
    return &surf->so;
}

void EngUnlockSurface(SURFOBJ *so) { (void)so; }

BOOL EngCheckAbort(SURFOBJ *so)
{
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
