// plenfol2, the printer graphics driver: the entry points the graphics engine calls through the
// driver's function table.  Every drawing call becomes script text that the driver collects per
// page and hands to the spooler with WritePrinter.
#pragma once
#include "platform/ddi/ddi.h"

extern "C" {

// The driver file's exports; every other entry point is reached through the function table.
#define PDRV_EXPORT __attribute__((visibility("default")))
PDRV_EXPORT BOOL DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID reserved);
PDRV_EXPORT BOOL DrvQueryDriverInfo(DWORD mode, void * buffer, DWORD size, DWORD * needed);
// The engine gets the function table through data, and size limits how many bytes of that
// structure may be filled.
PDRV_EXPORT BOOL DrvEnableDriver(ULONG engine_version, ULONG size, DRVENABLEDATA *data);
PDRV_EXPORT void DrvDisableDriver(void);

// caps_size and devinfo_size are the byte sizes of the engine's two buffers, so filling either
// must stop at its limit. The handle returned here comes back as pdev in the calls below.
DHPDEV DrvEnablePDEV(DEVMODEW *devmode, LPWSTR log_address, ULONG pattern_count, HSURF *patterns, ULONG caps_size,
                     ULONG *caps, ULONG devinfo_size, DEVINFO *devinfo, HDEV hdev, LPWSTR device_name,
                     HANDLE printer);
// Delivers the engine's own handle for the device, which comes after DrvEnablePDEV has returned
// and before DrvEnableSurface.
void DrvCompletePDEV(DHPDEV pdev, HDEV hdev);
// Runs when the device mode changes in the middle of a document: state that must outlive the
// change moves from old_pdev to new_pdev, because the old one is disabled afterwards.
BOOL DrvResetPDEV(DHPDEV old_pdev, DHPDEV new_pdev);
void DrvDisablePDEV(DHPDEV pdev);
HSURF DrvEnableSurface(DHPDEV pdev);
// Teardown mirrors setup: the surface goes first, then DrvDisablePDEV ends the device it belonged
// to.
void DrvDisableSurface(DHPDEV pdev);

BOOL DrvStartDoc(SURFOBJ *so, LPWSTR doc_name, DWORD job_id);
BOOL DrvStartPage(SURFOBJ *so);
BOOL DrvSendPage(SURFOBJ *so);
BOOL DrvEndDoc(SURFOBJ *so, FLONG flags);

// The low byte of mix is the foreground raster operation and the next byte the background one,
// which matters for hatch brushes.
BOOL DrvFillPath(SURFOBJ *so, PATHOBJ *path, CLIPOBJ *clip, BRUSHOBJ *brush, POINTL *origin, MIX mix, FLONG options);
BOOL DrvStrokePath(SURFOBJ *so, PATHOBJ *path, CLIPOBJ *clip, XFORMOBJ *xo, BRUSHOBJ *brush, POINTL *origin,
                   LINEATTRS *la, MIX mix);
BOOL DrvStrokeAndFillPath(SURFOBJ *so, PATHOBJ *path, CLIPOBJ *clip, XFORMOBJ *xo, BRUSHOBJ *stroke, LINEATTRS *la,
                          BRUSHOBJ *fill, POINTL *origin, MIX fill_mix, FLONG options);
BOOL DrvPaint(SURFOBJ *so, CLIPOBJ *clip, BRUSHOBJ *brush, POINTL *origin, MIX mix);
BOOL DrvGradientFill(SURFOBJ *so, CLIPOBJ *clip, XLATEOBJ *xlate, TRIVERTEX *vertices, ULONG vertex_count,
                     void *mesh, ULONG mesh_count, RECTL *extents, POINTL *dither_origin, ULONG mode);

// The low byte of rop4 applies where the mask is 1 and the high byte where it is 0, so 0xCCCC is a
// plain copy under any mask.
BOOL DrvBitBlt(SURFOBJ *target, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, XLATEOBJ *xlate, RECTL *rect,
               POINTL *src_point, POINTL *mask_point, BRUSHOBJ *brush, POINTL *origin, ULONG rop4);

BOOL DrvCopyBits(SURFOBJ *target, SURFOBJ *src, CLIPOBJ *clip, XLATEOBJ *xlate, RECTL *rect, POINTL *src_point);
BOOL DrvStretchBlt(SURFOBJ *target, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, XLATEOBJ *xlate,
                   COLORADJUSTMENT *adjust, POINTL *halftone_origin, RECTL *rect, RECTL *source, POINTL *mask_point,
                   ULONG mode);
BOOL DrvStretchBltROP(SURFOBJ *target, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, XLATEOBJ *xlate,
                      COLORADJUSTMENT *adjust, POINTL *halftone_origin, RECTL *rect, RECTL *source,
                      POINTL *mask_point, ULONG mode, BRUSHOBJ *brush, DWORD rop4);
BOOL DrvRealizeBrush(BRUSHOBJ *brush, SURFOBJ *target, SURFOBJ *pattern, SURFOBJ *mask, XLATEOBJ *xlate, ULONG hatch);
// points holds three corners in 28.4 fixed point, where 16 is one pixel. The fourth corner follows
// as points[1] + points[2] - points[0].
BOOL DrvPlgBlt(SURFOBJ *target, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, COLORADJUSTMENT *adjust, POINTL *ht,
               XLATEOBJ *xlate, POINTL *brush_origin, POINTFIX *points, RECTL *source, POINTL *mask_at, ULONG mode);
BOOL DrvAlphaBlend(SURFOBJ *target, SURFOBJ *src, CLIPOBJ *clip, XLATEOBJ *xlate, RECTL *dest, RECTL *source,
                   BLENDOBJ *blend);
BOOL DrvTransparentBlt(SURFOBJ *target, SURFOBJ *src, CLIPOBJ *clip, XLATEOBJ *xlate, RECTL *dest, RECTL *source,
                       ULONG key, ULONG reserved);
// When opaque is given, that rectangle is the text background and has to be painted before the
// glyphs.
BOOL DrvTextOut(SURFOBJ *so, STROBJ *str, FONTOBJ *fo, CLIPOBJ *clip, RECTL *extra, RECTL *opaque, BRUSHOBJ *fore,
                BRUSHOBJ *opaque_brush, POINTL *origin, MIX mix);

ULONG DrvEscape(SURFOBJ *so, ULONG escape, ULONG in_size, void * in, ULONG out_size, void * out);
ULONG DrvDrawEscape(SURFOBJ *so, ULONG escape, CLIPOBJ *clip, RECTL *rect, ULONG in_size, void * in);
BOOL DrvQueryDeviceSupport(SURFOBJ *so, XLATEOBJ *xlate, XFORMOBJ *xform, ULONG type, ULONG in_size,
                           void * in, ULONG out_size, void * out);

}
