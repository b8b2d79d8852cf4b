// Raster operations: the ternary operation table and the writer for block transfers that combine
// the brush with the page.  Source bitmaps and patterns become embedded images, which this driver
// does not write yet: calls that need them fail with ERROR_INVALID_PARAMETER.
#include <cstring>
#include <utility>

#include "plenfol/pdrv.h"
#include "platform/win32/w32_base.h"

namespace {

#define OP_S 0x1
#define OP_B 0x2
#define OP_P 0x4
#define OP_F 0x8

struct rop_row {
    uint8_t code;
    int ops;
    const char *text;
};

// The codes whose result does not depend on all three of source, brush and page.
const rop_row partial[] = {
    {0x00, OP_F, "d(pth)"},
    {0x03, OP_S | OP_B, "co(src,\"r2_notmergepen\",bsh)"},
    {0x05, OP_B | OP_P, "co(bsh,\"r2_notmergepen\",page)"},
    {0x0A, OP_B | OP_P, "co(bsh,\"r2_masknotpen\",page)"},
    {0x0C, OP_S | OP_B, "co(bsh,\"r2_masknotpen\",src)"},
    {0x0F, OP_B | OP_P, "co(bsh,\"r2_notcopypen\",page)"},
    {0x11, OP_S | OP_P, "co(src,\"r2_notmergepen\",page)"},
    {0x22, OP_S | OP_P, "co(src,\"r2_masknotpen\",page)"},
    {0x30, OP_S | OP_B, "co(src,\"r2_masknotpen\",bsh)"},
    {0x33, OP_S | OP_P, "co(src,\"r2_notcopypen\",page)"},
    {0x3C, OP_S | OP_B, "co(src,\"r2_xorpen\",bsh)"},
    {0x3F, OP_S | OP_B, "co(src,\"r2_notmaskpen\",bsh)"},
    {0x44, OP_S | OP_P, "co(src,\"r2_maskpennot\",page)"},
    {0x50, OP_B | OP_P, "co(bsh,\"r2_maskpennot\",page)"},
    {0x55, OP_F | OP_P, "co(d(pth),\"r2_not\",page)"},
    {0x5A, OP_B | OP_P, "co(bsh,\"r2_xorpen\",page)"},
    {0x5F, OP_B | OP_P, "co(bsh,\"r2_notmaskpen\",page)"},
    {0x66, OP_S | OP_P, "co(src,\"r2_xorpen\",page)"},
    {0x77, OP_S | OP_P, "co(src,\"r2_notmaskpen\",page)"},
    {0x88, OP_S | OP_P, "co(src,\"r2_maskpen\",page)"},
    {0x99, OP_S | OP_P, "co(src,\"r2_notxorpen\",page)"},
    {0xA0, OP_B | OP_P, "co(bsh,\"r2_maskpen\",page)"},
    {0xA5, OP_B | OP_P, "co(bsh,\"r2_notxorpen\",page)"},
    {0xAA, 0, nullptr},
    {0xAF, OP_B | OP_P, "co(bsh,\"r2_mergenotpen\",page)"},
    {0xBB, OP_S | OP_P, "co(src,\"r2_mergenotpen\",page)"},
    {0xC0, OP_S | OP_B, "co(src,\"r2_maskpen\",bsh)"},
    {0xC3, OP_S | OP_B, "co(bsh,\"r2_notxorpen\",src)"},
    {0xCC, OP_S, "src"},
    {0xCF, OP_S | OP_B, "co(src,\"r2_mergepennot\",bsh)"},
    {0xDD, OP_S | OP_P, "co(src,\"r2_mergepennot\",page)"},
    {0xEE, OP_S | OP_P, "co(src,\"r2_mergepen\",page)"},
    {0xF0, OP_B, "bsh"},
    {0xF3, OP_S | OP_B, "co(bsh,\"r2_mergepennot\",src)"},
    {0xF5, OP_B | OP_P, "co(bsh,\"r2_mergepennot\",page)"},
    {0xFA, OP_B | OP_P, "co(bsh,\"r2_mergepen\",page)"},
    {0xFC, OP_S | OP_B, "co(src,\"r2_mergepen\",bsh)"},
    {0xFF, OP_F, "d(pth)"},
};

} // namespace

int pdrv_rop3_row(int code, char *text, size_t size)
{
    for (const rop_row &r : partial)
        if (r.code == code) {
            if (text && size)
                pdrv_format(text, size, "%s", r.text ? r.text : "");
            return r.ops;
        }
    if (text && size)
        pdrv_format(text, size, "ct(%d,src,bsh,page)", code & 0xFF);
    return OP_S | OP_B | OP_P;
}

// The ternary writer for calls without a source bitmap or mask: the brush and the page.
int pdrv_emit_rop3(pdrv_job *j, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, const RECTL *target, BRUSHOBJ *brush,
                   ULONG rop4)
{
    if ((rop4 & 0xFFFF) == 0xAAAA)
        return 1;
    if (!pdrv_mark_page(j))
        return 1;
    if (!pdrv_flush_pending(j))
        return 0;
    int fg = (int)(rop4 & 0xFF), bg = (int)((rop4 >> 8) & 0xFF);
    char text[64];
    int ops = pdrv_rop3_row(fg, text, sizeof text), back = pdrv_rop3_row(bg, nullptr, 0);
    RECTL t = *target;
    if (t.left > t.right)
        std::swap(t.left, t.right);
    if (t.top > t.bottom)
        std::swap(t.top, t.bottom);
    pdrv_emit_clip(j, clip, &t);
    if (!pdrv_set_draw_style(j, 2) || !pdrv_set_antialias(j, 0))
        return 0;
    bool solid = brush && brush->iSolidColor != 0xFFFFFFFFu;
    if (((ops | back) & OP_B) || fg != bg) {
        if (!solid)
            return SetLastError(ERROR_INVALID_PARAMETER), 0;  // patterns are embedded images
    }
    if (mask || fg != bg)
        return SetLastError(ERROR_INVALID_PARAMETER), 0;  // masks are embedded images
    if (!ops)
        return 0;
    if ((ops & OP_S) || src)
        return SetLastError(ERROR_INVALID_PARAMETER), 0;  // sources are embedded images
    int uses = ((ops & OP_F) ? 2 : 0) + ((ops & OP_B) ? 1 : 0);
    const char *shape = "d(p())";
    if (uses >= 1) {
        if (j->attrs.line_width != 0) {
            j->attrs.line_width = 0;
            if (pdrv_emits(j, "gw(0);\n") < 0)
                return 0;
        }
        LONG H = j->lay.px_h;
        if (!pdrv_emit_rect(j, t.left, H - t.bottom, t.right - t.left, t.bottom - t.top))
            return 0;
        if (uses > 1) {
            if (pdrv_emits(j, "pth=p();\n") < 0)
                return 0;
            shape = "d(pth)";
        }
    }
    bool has_p = (ops & OP_P) != 0, uses_b = (ops & OP_B) != 0, active = (j->clip_state & PDRV_CLIP_ACTIVE) != 0;
    if (uses_b) {
        ULONG c = brush->iSolidColor;
        if (!pdrv_set_colour(j, (int)(c & 0xFF), (int)((c >> 8) & 0xFF), (int)((c >> 16) & 0xFF)) ||
            pdrv_emitf(j, "bsh%s=%s;\n", "", shape) < 0)
            return 0;
    }
    if (active) {
        if (uses_b ? (pdrv_emits(j, "bsh=bsh") < 0 || pdrv_emit_clip_ending(j) < 0)
                   : (has_p && (pdrv_emits(j, "page=page") < 0 || pdrv_emit_clip_ending(j) < 0)))
            return 0;
    }
    if (ops & OP_F) {
        int v = fg == 0x00 ? 0 : 255;
        if (!pdrv_set_colour(j, v, v, v))
            return 0;
    }
    if (pdrv_emitf(j, "page%s=%s", has_p ? "" : ":", text) < 0)
        return 0;
    if (!uses_b && !has_p && active)
        return pdrv_emit_clip_ending(j) >= 0;
    return pdrv_emits(j, ";\n") >= 0;
}

extern "C" {

BOOL DrvBitBlt(SURFOBJ *target, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, XLATEOBJ *xlate, RECTL *rect,
               POINTL *src_point, POINTL *mask_point, BRUSHOBJ *brush, POINTL *origin, ULONG rop4)
{
    (void)xlate, (void)src_point, (void)mask_point, (void)origin;
    pdrv_job *j = pdrv_of_surface(target);
    if (!j)
        return FALSE;
    if (j->abort || (j->flags & PDRV_JOB_RAW))
        return TRUE;
    if (!rect)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    if (src)
        j->clip_state |= PDRV_CLIP_SOURCE;
    int ok = pdrv_emit_rop3(j, src, mask, clip, rect, brush, rop4);
    j->clip_state = 0;
    return ok ? TRUE : FALSE;
}

} // extern "C"
