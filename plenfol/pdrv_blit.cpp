// Raster operations: the ternary operation table, the writer that combines source bitmap, brush
// and page, the source and mask writers (their pixels become embedded images), and the blit entry
// points.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "plenfol/pdrv.h"
#include "platform/win32/w32_base.h"

namespace {

#define OP_S 0x1
#define OP_B 0x2
#define OP_P 0x4
#define OP_F 0x8

// ops lists the operands that text refers to, not those the result depends on: 0x0F inverts the
// brush alone but carries OP_P, because co takes page as its second operand. Codes follow the
// usual patterns 0xCC for source, 0xF0 for brush and 0xAA for page, so 0xC0 is source AND brush.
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
    // A code missing from the table becomes the general form with all three operands: 0xB8 gives
    // "ct(184,src,bsh,page)". For 0xAA the text is empty and the result 0, meaning the page stays
    // as it is. text may be null when just the operand bits are wanted.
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

RECTL pdrv_normalised(const RECTL &r)
{
    // Swapping the edges loses the mirroring, so pdrv_write_source reads the direction from the
    // rectangle it was given, not from this copy.
    RECTL t = r;
    if (t.left > t.right)
        std::swap(t.left, t.right);
    if (t.top > t.bottom)
        std::swap(t.top, t.bottom);
    return t;
}

ULONG pdrv_pixel(const uint8_t *row, int bpp, LONG x)
{
    // Pixels smaller than a byte start at its high end: at 1 bpp, x = 10 reads byte 1 and shifts
    // it right by 5. Wider pixels are put together low byte first, and a depth not listed is read
    // as 32 bits. The caller must keep x inside the row.
    switch (bpp) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (x & 1) ? row[x >> 1] & 15 : row[x >> 1] >> 4;
    case 8: return row[x];
    case 16: return (ULONG)row[2 * x] | (ULONG)row[2 * x + 1] << 8;
    case 24: return (ULONG)row[3 * x] | (ULONG)row[3 * x + 1] << 8 | (ULONG)row[3 * x + 2] << 16;
    default: {
        const uint8_t *q = row + 4 * (size_t)x;
        return (ULONG)q[0] | (ULONG)q[1] << 8 | (ULONG)q[2] << 16 | (ULONG)q[3] << 24;
    }
    }
}

pdrv_job *pdrv_blit_call(SURFOBJ *target, BOOL *result)
{
    pdrv_job *j = pdrv_of_surface(target);
    *result = FALSE;
    if (!j)
        return nullptr;
    *result = TRUE;
    // A null job with *result TRUE makes the entry point report success without drawing, as for an
    // aborted or raw job. With FALSE the surface has no job. Entry points return the value as it
    // is.
    if (j->abort || (j->flags & PDRV_JOB_RAW))
        return nullptr;
    return j;
}

BOOL pdrv_blit_done(pdrv_job *j, int ok)
{
    // Clip state and stretch flag last for one call, so once an entry point has set
    // PDRV_CLIP_SOURCE it must leave through here, on failure too.
    j->clip_state = 0;
    j->stretched = 0;
    return ok ? TRUE : FALSE;
}

void pdrv_source_clip(pdrv_job *j, SURFOBJ *src, CLIPOBJ *clip, const RECTL *target, const RECTL *source)
{
    RECTL t = pdrv_normalised(*target);
    // room is storage for a clip that pdrv_part_image_clip may build, so c can point at this local
    // and must not be kept after the return. In that case no bounds are passed, as the clip
    // already is the target rectangle.
    CLIPOBJ room;
    int no_bounds;
    CLIPOBJ *c = pdrv_part_image_clip(src, clip, target, source, &room, &no_bounds);
    pdrv_emit_clip(j, c, no_bounds ? nullptr : &t);
}

int pdrv_source_bpp(ULONG format)
{
    // The BMF number is the index. Run-length formats report their unpacked depth, JPEG and PNG
    // report 0, and -1 marks an invalid format, so a caller that accepts compressed data must tell
    // 0 from -1.
    static const int bits[] = {-1, 1, 4, 8, 16, 24, 32, 4, 8, 0, 0};
    return format <= BMF_PNG ? bits[format] : -1;
}

namespace {

bool compressed(const SURFOBJ *s) { return s && (s->iBitmapFormat == BMF_JPEG || s->iBitmapFormat == BMF_PNG); }

// A bitmap whose rows can be read: sizes, stride and data consistent.
bool readable(const SURFOBJ *s)
{
    if (!s || s->sizlBitmap.cx <= 0 || s->sizlBitmap.cy <= 0 || !s->pvScan0)
        return false;
    ULONG f = s->iBitmapFormat;
    if (f == BMF_JPEG || f == BMF_PNG || f == BMF_4RLE || f == BMF_8RLE)
        return s->cjBits > 0;
    if (pdrv_source_bpp(f) <= 0 || s->lDelta < ddi_stride(f, s->sizlBitmap.cx))
        return false;
    // The product is formed in 64 bits so that large sizes cannot wrap. A cjBits of 0 is taken as
    // size not given and passes.
    return (uint64_t)s->lDelta * (uint64_t)s->sizlBitmap.cy <= (uint64_t)s->cjBits || !s->cjBits;
}

// The source rectangle lies inside the bitmap.
bool inside(const SURFOBJ *s, const RECTL &r)
{
    // This expects ordered edges: a mirrored or empty rectangle fails, which is why
    // pdrv_write_source normalises first.
    return r.left >= 0 && r.top >= 0 && r.right > r.left && r.bottom > r.top && r.right <= s->sizlBitmap.cx &&
           r.bottom <= s->sizlBitmap.cy;
}

ULONG value_at(const SURFOBJ *s, int bpp, LONG x, LONG y)
{
    return pdrv_pixel((const uint8_t *)s->pvScan0 + (ptrdiff_t)y * s->lDelta, bpp, x);
}

int set_rgb(pdrv_job *j, uint32_t c) { return pdrv_set_colour(j, (int)(c & 0xFF), (int)((c >> 8) & 0xFF), (int)((c >> 16) & 0xFF)); }

int line_width_zero(pdrv_job *j)
{
    // pdrv_set_width would raise 0 to the thinnest line, so the zero is written and cached
    // directly here.
    if (j->attrs.line_width == 0)
        return 1;
    j->attrs.line_width = 0;
    return pdrv_emits(j, "gw(0);\n") >= 0;
}

int ending(pdrv_job *j, int clip_end)
{
    return (clip_end ? pdrv_emit_clip_ending(j) : pdrv_emits(j, ";\n")) >= 0;
}

} // namespace

void pdrv_analyse_source(SURFOBJ *src, const RECTL *r, XLATEOBJ *xlate, pdrv_source_info *info)
{
    *info = {};
    // Leaving info zeroed means not two-valued, and the source is then written as an ordinary
    // image. That covers an unreadable or out-of-range source and also a mirrored rectangle, since
    // r is not normalised here.
    if (!src || !readable(src) || !inside(src, *r))
        return;
    ULONG f = src->iBitmapFormat;
    int bpp = pdrv_source_bpp(f);
    if (f == BMF_JPEG || f == BMF_PNG || f == BMF_4RLE || f == BMF_8RLE)
        return;
    LONG w = r->right - r->left, h = r->bottom - r->top;
    if (bpp == 1) {
        info->two = 1;
        info->values[0] = 0, info->values[1] = 1;
    } else {
        // An 8 by 8 source (64 pixels) is not scanned, while a 9 by 8 one (72) is.
        if ((int64_t)w * h <= 64 || w <= 2 || h <= 2)
            return;
        // The scan gives up at the third distinct value, with two still 0. The tests on found keep
        // empty slots from matching: without them a first pixel of value 0 would be skipped
        // uncounted. Whole 32-bit values are compared, so a differing fourth byte counts as
        // another value.
        int found = 0;
        for (LONG y = r->top; y < r->bottom; y++)
            for (LONG x = r->left; x < r->right; x++) {
                ULONG v = value_at(src, bpp, x, y);
                if (found > 0 && v == info->values[0])
                    continue;
                if (found > 1 && v == info->values[1])
                    continue;
                if (found == 2)
                    return;
                info->values[found++] = v;
            }
        // A source of one value repeats it in both slots; its colours are then equal, so mono
        // stays 0.
        if (found < 2)
            info->values[1] = info->values[0];
        info->two = 1;
    }
    for (int i = 0; i < 2; i++) {
        ULONG v = info->values[i];
        // 32-bit pixels bypass the translation and have red and blue exchanged: 0xFF8000 becomes
        // 0x0080FF, with red in the low byte as set_rgb expects.
        info->colour[i] = bpp == 32 ? (((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16))
                                    : XLATEOBJ_iXlate(xlate, v) & 0xFFFFFF;
    }
    auto bw = [](uint32_t c) { return c == 0 || c == 0xFFFFFF; };
    info->mono = bw(info->colour[0]) && bw(info->colour[1]) && info->colour[0] != info->colour[1];
}

CLIPOBJ *pdrv_part_image_clip(SURFOBJ *src, CLIPOBJ *clip, const RECTL *target, const RECTL *source, CLIPOBJ *room,
                              int *no_bounds)
{
    *no_bounds = 0;
    // pdrv_write_source draws compressed images whole, so showing a part of one needs a clip to
    // the target rectangle to hide the rest. A clip that already restricts the drawing is used
    // unchanged.
    if (!compressed(src) || (clip && clip->iDComplexity != DC_TRIVIAL))
        return clip;
    // The whole image: left 0, top 0, right its width, bottom minus its height.
    if (source->left == 0 && source->top == 0 && source->right == src->sizlBitmap.cx &&
        source->bottom == -src->sizlBitmap.cy)
        return clip;
    *room = CLIPOBJ{};
    room->iDComplexity = DC_RECT;
    room->iFComplexity = 1;
    room->rclBounds = pdrv_normalised(*target);
    *no_bounds = 1;
    return room;
}

int pdrv_write_source(pdrv_job *j, SURFOBJ *src, XLATEOBJ *xlate, const RECTL *target, const RECTL *source,
                      const char *t, const char *shape, int clip_end, const pdrv_source_info *info, uint32_t match,
                      int alpha)
{
    int bpp = pdrv_source_bpp(src ? src->iBitmapFormat : 0);
    if (bpp < 0 || !readable(src))
        return SetLastError(ERROR_INVALID_PARAMETER), 0;
    bool packed_data = compressed(src);
    RECTL s = *source;
    if (packed_data) {
        // Compressed data is drawn whole; its rectangle says how much of it shows.
        s = {0, 0, src->sizlBitmap.cx, src->sizlBitmap.cy};
    } else {
        s = pdrv_normalised(s);
        if (!inside(src, s))
            return SetLastError(ERROR_INVALID_PARAMETER), 0;
    }
    RECTL T = pdrv_normalised(*target);
    LONG tw = T.right - T.left, th = T.bottom - T.top, sw = s.right - s.left, sh = s.bottom - s.top;
    if (tw <= 0 || th <= 0)
        return 1;
    float sx = (float)tw / (float)sw, sy = (float)th / (float)sh;
    // For compressed data *source gives the part shown, so the scale comes from it and not from
    // the whole image: 100 of 400 pixels onto 300 units gives 3 before the density factor. The
    // absolute value copes with the negative bottom such a source may have, and a zero size falls
    // back to the whole image.
    if (packed_data) {
        const RECTL &r = *source;
        LONG pw = std::abs(r.right - r.left), ph = std::abs(r.bottom - r.top);
        float dx, dy;
        pdrv_image_density((const uint8_t *)src->pvBits, src->cjBits, src->iBitmapFormat == BMF_PNG, &dx, &dy);
        sx = (float)tw / (float)(pw ? pw : sw) * dx;
        sy = (float)th / (float)(ph ? ph : sh) * dy;
    }
    if (!pdrv_set_draw_style(j, 2))
        return 0;
    bool two = info && info->two && !packed_data, mono = two && info->mono;
    uint32_t flags = PDRV_IMG_PACKED | (j->stretched ? PDRV_IMG_STRETCHED : 0) | (alpha ? PDRV_IMG_ALPHA : 0);
    pdrv_image_req r = {};
    // Two colours are painted in two steps: colour[1] fills the whole shape here, then colour[0]
    // is painted through the image further down. off_value names the pixel value the image leaves
    // out, so it must be the one already filled in.
    if (two && !mono) {
        if (!set_rgb(j, info->colour[1]) || pdrv_emitf(j, "%s=%s", t, shape) < 0 || !ending(j, clip_end))
            return 0;
        r.off_value = info->values[1];
    } else if (mono) {
        flags |= PDRV_IMG_MONO;
        r.off_value = info->colour[0] == 0 ? info->values[0] : info->values[1];
    }
    bool flip_x = target->right < target->left, flip_y = target->bottom < target->top;
    // A mirrored target starts at the far pixel and walks back: source columns 0 to 100 start at x
    // = 99 with step -1.
    r.x = flip_x ? s.right - 1 : s.left, r.y = flip_y ? s.bottom - 1 : s.top;
    r.src_w = src->sizlBitmap.cx, r.src_h = src->sizlBitmap.cy;
    r.w = sw, r.h = sh;
    r.step_x = flip_x ? -1 : 1, r.step_y = flip_y ? -1 : 1;
    r.bits = (const uint8_t *)(packed_data || src->iBitmapFormat == BMF_4RLE || src->iBitmapFormat == BMF_8RLE
                                   ? src->pvBits
                                   : src->pvScan0);
    r.bpp = bpp;
    r.stride = packed_data || src->iBitmapFormat == BMF_4RLE || src->iBitmapFormat == BMF_8RLE ? (LONG)src->cjBits
                                                                                             : src->lDelta;
    r.xlate = xlate;
    r.type = two ? 2 : 1;
    r.largest_scale = sx > sy ? sx : sy;
    r.source_id = src->iUniq;
    r.match = match | PDRV_MATCH_PLACED;
    if (tw <= 40 && th <= 40)
        r.match |= PDRV_MATCH_CHECKSUM;
    if (two && sw <= 16 && sh <= 16)
        r.match |= PDRV_MATCH_NEVER;
    r.target_left = T.left;
    r.scale_x = sx, r.scale_y = sy;
    LONG H = j->lay.px_h;
    // The page's y axis runs upwards: with H = 1000, a target from 100 to 300 gets top 900 and
    // bottom 700.
    r.target_top = H - T.top, r.target_bottom = H - T.bottom;
    r.flags = flags;
    r.format = src->iBitmapFormat;
    // A result of -1 is reported as lack of memory, and -2 ends the work here as a success.
    // Results of -3 and below carry an image index whose placement still has to be written: -5
    // stands for image 2. Zero and above is the index itself, with no placement written here.
    int n = pdrv_write_image_data(j, &r);
    if (n == -1)
        return SetLastError(ERROR_NOT_ENOUGH_MEMORY), 0;
    if (n == -2)
        return 1;
    if (n <= -3) {
        n = -n - 3;
        // The short gt form is chosen when sy times eff_scale exceeds 1.5 and the stretch flag is
        // clear: sy = 1 with eff_scale 2 gives 20 > 15.
        bool fine = sy * j->lay.eff_scale * 10 > 15 && !j->stretched;
        if (pdrv_emits(j, "sx();\n") < 0 || pdrv_emitf(j, "translate(%d,%d);\nscale(%F,%F);\n", T.left, H - T.bottom, &sx, &sy) < 0 ||
            pdrv_emitf(j, "gt(\"box\"%s);\n", fine ? "" : ",1,1,0") < 0)
            return 0;
    }
    if (two && !mono) {
        // The second colour must go over the first, so the statement needs ":=". The name "page:"
        // brings its own colon, while "src" gets one added.
        size_t len = strlen(t);
        if (!set_rgb(j, info->colour[0]) ||
            pdrv_emitf(j, "%s%s=(page_fill() in d(img[%d]))", t, len && t[len - 1] == ':' ? "" : ":", n) < 0)
            return 0;
        // Both cached values are dropped, so the next colour or opacity request is written even if
        // it repeats the last one.
        j->attrs.colour_known = 0;
        j->attrs.opacity = -1;
    } else if (pdrv_emitf(j, "%s=d(img[%d])", t, n) < 0) {
        return 0;
    }
    return ending(j, clip_end) && pdrv_emits(j, "rx();\n") >= 0;
}

int pdrv_write_mask(pdrv_job *j, SURFOBJ *mask, const RECTL *target, const RECTL *source, const POINTL *at,
                    const char *t, int clip_end)
{
    if (!mask || mask->iBitmapFormat != BMF_1BPP || !readable(mask))
        return SetLastError(ERROR_INVALID_PARAMETER), 0;
    RECTL T = pdrv_normalised(*target), s = pdrv_normalised(*source);
    LONG sw = s.right - s.left, sh = s.bottom - s.top, tw = T.right - T.left, th = T.bottom - T.top;
    POINTL p = at ? *at : POINTL{0, 0};
    // The mask part has the size of the source rectangle and starts at the given point, or at 0,0
    // without one. The whole part must lie inside the mask bitmap.
    if (sw <= 0 || sh <= 0 || !inside(mask, RECTL{p.x, p.y, p.x + sw, p.y + sh}))
        return SetLastError(ERROR_INVALID_PARAMETER), 0;
    float sx = (float)tw / (float)sw, sy = (float)th / (float)sh;
    LONG H = j->lay.px_h;
    // Unlike in pdrv_write_source, the placement is written before the image call, so a result of
    // -3 or below is simply decoded to its index afterwards.
    if (!pdrv_set_draw_style(j, 2) || pdrv_emits(j, "sx();\n") < 0 ||
        pdrv_emitf(j, "translate(%d,%d);\nscale(%F,%F);\n", T.left, H - T.bottom, &sx, &sy) < 0 ||
        pdrv_emitf(j, "gt(\"box\"%s);\n", sy >= 1 ? "" : ",1,1,0") < 0)
        return 0;
    pdrv_image_req r = {};
    r.x = p.x, r.y = p.y, r.src_w = mask->sizlBitmap.cx, r.src_h = mask->sizlBitmap.cy;
    r.w = sw, r.h = sh, r.step_x = 1, r.step_y = 1;
    r.bits = (const uint8_t *)mask->pvScan0, r.bpp = 1, r.stride = mask->lDelta;
    r.type = 2, r.off_value = 0, r.largest_scale = sx > sy ? sx : sy, r.source_id = mask->iUniq;
    r.match = (tw <= 40 && th <= 40 ? PDRV_MATCH_CHECKSUM : 0) | (sw <= 16 && sh <= 16 ? PDRV_MATCH_NEVER : 0);
    r.target_left = T.left, r.scale_x = sx, r.scale_y = sy, r.target_top = H - T.top, r.target_bottom = H - T.bottom;
    r.flags = PDRV_IMG_PACKED;
    r.format = BMF_1BPP;
    int n = pdrv_write_image_data(j, &r);
    // Here -2 is a failure too, since the statements that follow would read a mask that was not
    // assigned.
    if (n == -1 || n == -2)
        return SetLastError(ERROR_NOT_ENOUGH_MEMORY), 0;
    if (n <= -3)
        n = -n - 3;
    return pdrv_emitf(j, "%s=d(img[%d])", t, n) >= 0 && ending(j, clip_end) && pdrv_emits(j, "rx();\n") >= 0;
}

int pdrv_emit_rop3(pdrv_job *j, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, XLATEOBJ *xlate, const RECTL *target,
                   const RECTL *source, const POINTL *mask_at, BRUSHOBJ *brush, POINTL *origin, ULONG rop4)
{
    // With 0xAA in both bytes the page stays as it is, so this returns before pdrv_mark_page can
    // mark it.
    if ((rop4 & 0xFFFF) == 0xAAAA)
        return 1;
    if (!pdrv_mark_page(j))
        return 1;
    if (!pdrv_flush_pending(j))
        return 0;
    // The low byte applies inside the mask and the next one outside: 0xAACC copies the source
    // inside and leaves the rest alone.
    int fg = (int)(rop4 & 0xFF), bg = (int)((rop4 >> 8) & 0xFF);
    char ftext[64], btext[64];
    int fops = pdrv_rop3_row(fg, ftext, sizeof ftext), bops = pdrv_rop3_row(bg, btext, sizeof btext);
    int uses = fops | bops;
    RECTL t = pdrv_normalised(*target);
    pdrv_source_clip(j, src, clip, target, source);
    if (!pdrv_set_draw_style(j, 2) || !pdrv_set_antialias(j, 0))
        return 0;
    pdrv_rbrush *rb = nullptr;
    if ((uses & OP_B) || fg != bg) {
        if (!brush)
            return SetLastError(ERROR_INVALID_PARAMETER), 0;
        rb = pdrv_prepare_brush(j, brush);
        if (brush->iSolidColor == 0xFFFFFFFFu && !rb)
            return SetLastError(ERROR_INVALID_PARAMETER), 0;
    }
    bool brush_mask = rb && (rb->kind & PDRV_RB_MASK);
    bool one_bit = rb && !(rb->kind & PDRV_RB_SOLID) && rb->format == BMF_1BPP;
    bool single = fg == bg || (!mask && !brush_mask);
    if (single) {
        if (!fops)
            return 0;
        uses = fops;
    }
    bool S = (uses & OP_S) != 0, B = (uses & OP_B) != 0, P = (uses & OP_P) != 0;
    pdrv_source_info info = {};
    if (S) {
        if (!src)
            return SetLastError(ERROR_INVALID_PARAMETER), 0;
        pdrv_analyse_source(src, source, xlate, &info);
    }
    // count is how often the shape will be read. One reading can use p() directly; more need the
    // path stored as pth. A fill counts 2 because its text itself names d(pth). Code 0xF0 gives 1
    // with a solid brush and 2 with a one-bit brush; a 0xCC copy of a many-coloured source gives
    // 0, so no rectangle is written.
    int count = (B && one_bit ? 1 : 0) + (info.two && !info.mono ? 1 : 0) + ((fops & OP_F) ? 2 : 0) + (B ? 1 : 0);
    if (!single)
        count += (!mask ? 1 : 0) + ((bops & OP_F) ? 2 : 0);
    const char *shape = "d(p())";
    LONG H = j->lay.px_h;
    if (count >= 1) {
        if (!line_width_zero(j))
            return 0;
        if (info.two ? pdrv_emitf(j, "rect(%d,%d,%d,%d);\n", t.left, H - t.bottom, t.right - t.left, t.bottom - t.top) < 0
                     : !pdrv_emit_rect(j, t.left, H - t.bottom, t.right - t.left, t.bottom - t.top))
            return 0;
        if (count > 1) {
            if (pdrv_emits(j, "pth=p();\n") < 0)
                return 0;
            shape = "d(pth)";
        }
    }
    if (S) {
        LONG tw = t.right - t.left, th = t.bottom - t.top;
        RECTL s = pdrv_normalised(*source);
        // The flag marks operations that read the page while the source changes size.
        // pdrv_write_source reads it, so it is set just around that call and cleared before the
        // result is tested.
        j->stretched = P && (tw != s.right - s.left || th != s.bottom - s.top);
        int ok = pdrv_write_source(j, src, xlate, target, source, "src", shape, 0, &info, 0, 0);
        j->stretched = 0;
        if (!ok)
            return 0;
    }
    if (B) {
        int n = pdrv_write_brush(j, brush, origin, "bsh=d(pth);\n");
        if (!n || pdrv_emitf(j, "bsh%s=%s;\n", n == 2 ? ":" : "", shape) < 0)
            return 0;
    }
    bool active = (j->clip_state & PDRV_CLIP_ACTIVE) != 0;
    // Source and brush layers are cut to the clip before they are combined. With a single
    // operation, page is cut instead when neither is used, and a plain fill takes the clip ending
    // on its page statement.
    auto restrict_to_clip = [&](bool s, bool b, bool p) {
        if (!active)
            return true;
        if (s && (pdrv_emits(j, "src=src") < 0 || pdrv_emit_clip_ending(j) < 0))
            return false;
        if (b && (pdrv_emits(j, "bsh=bsh") < 0 || pdrv_emit_clip_ending(j) < 0))
            return false;
        return !(p && (pdrv_emits(j, "page=page") < 0 || pdrv_emit_clip_ending(j) < 0));
    };
    auto fill_colour = [&](int code) { return code == 0x00 ? pdrv_set_colour(j, 0, 0, 0) : pdrv_set_colour(j, 255, 255, 255); };
    if (single) {
        bool has_p = (fops & OP_P) != 0;
        if (!restrict_to_clip(S, B, !S && !B && has_p))
            return 0;
        if ((fops & OP_F) && !fill_colour(fg))
            return 0;
        if (pdrv_emitf(j, "page%s=%s", has_p ? "" : ":", ftext) < 0)
            return 0;
        if (!S && !B && !has_p && active)
            return pdrv_emit_clip_ending(j) >= 0;
        return pdrv_emits(j, ";\n") >= 0;
    }
    // Two operations, one inside the mask and one outside.
    if (mask) {
        if (!pdrv_write_mask(j, mask, target, source, mask_at, "mask", 1))
            return 0;
    } else if (!pdrv_write_mask_tile(j, brush, origin) || pdrv_emitf(j, "mask=%s", shape) < 0 ||
               pdrv_emit_clip_ending(j) < 0) {
        return 0;
    }
    if (!restrict_to_clip(S, B, false))
        return 0;
    // The background is written first, from the part outside the mask. When both operations need a
    // layer, its uncut copy is kept as src1 or bsh1, because cutting the same layer twice would
    // leave nothing for the foreground.
    auto split = [&](const char *name, int bit) {
        bool f = (fops & bit) != 0, b = (bops & bit) != 0;
        if (f && b)
            return pdrv_emitf(j, "%s1=%s;\n%s=%s out mask;\n", name, name, name, name) >= 0;
        if (f)
            return pdrv_emitf(j, "%s=%s in mask;\n", name, name) >= 0;
        if (b)
            return pdrv_emitf(j, "%s=%s out mask;\n", name, name) >= 0;
        return true;
    };
    if (!split("src", OP_S) || !split("bsh", OP_B))
        return 0;
    if (bops & OP_F) {
        if (!fill_colour(bg) || pdrv_emitf(j, "bg=%s", shape) < 0 || pdrv_emit_clip_ending(j) < 0 ||
            pdrv_emits(j, "page:=bg out mask;\n") < 0)
            return 0;
    } else if (btext[0] && pdrv_emitf(j, "page%s=%s;\n", (bops & OP_P) ? "" : ":", btext) < 0) {
        return 0;
    }
    // This must follow the background statement, which still reads the outside part from src.
    if ((fops & bops & OP_S) && pdrv_emits(j, "src=src1 in mask;\n") < 0)
        return 0;
    if ((fops & bops & OP_B) && pdrv_emits(j, "bsh=bsh1 in mask;\n") < 0)
        return 0;
    if (fops & OP_F)
        return fill_colour(fg) && pdrv_emitf(j, "fg=%s", shape) >= 0 && pdrv_emit_clip_ending(j) >= 0 &&
               pdrv_emits(j, "page:=fg in mask;\n") >= 0;
    return !ftext[0] || pdrv_emitf(j, "page%s=%s;\n", (fops & OP_P) ? "" : ":", ftext) >= 0;
}

namespace {

// The source rectangle of a call that gives only its corner: the target's size from there.
RECTL source_at(const POINTL *at, const RECTL &target)
{
    // Taking the target's size gives a scale of 1, and the absolute values keep it positive for a
    // mirrored target.
    POINTL p = at ? *at : POINTL{0, 0};
    return {p.x, p.y, p.x + std::abs(target.right - target.left), p.y + std::abs(target.bottom - target.top)};
}

// Copy or stretch of a source to the page, with an optional mask.
BOOL copy_to_page(pdrv_job *j, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, XLATEOBJ *xlate, const RECTL *target,
                  const RECTL *source, const POINTL *mask_at)
{
    if (!pdrv_mark_page(j))
        return TRUE;
    if (!pdrv_flush_pending(j))
        return pdrv_blit_done(j, 0);
    j->clip_state |= PDRV_CLIP_SOURCE;
    RECTL t = pdrv_normalised(*target);
    pdrv_source_clip(j, src, clip, target, source);
    if (!pdrv_set_draw_style(j, 2) || !pdrv_set_antialias(j, 0))
        return pdrv_blit_done(j, 0);
    pdrv_source_info info;
    pdrv_analyse_source(src, source, xlate, &info);
    // pdrv_write_source fills p() with the first colour of such a source, so the target rectangle
    // must be the current path by then.
    if (info.two && !info.mono) {
        LONG H = j->lay.px_h;
        if (!line_width_zero(j) ||
            pdrv_emitf(j, "rect(%d,%d,%d,%d);\n", t.left, H - t.bottom, t.right - t.left, t.bottom - t.top) < 0)
            return pdrv_blit_done(j, 0);
    }
    // Without a mask the image goes straight to the page under the clip. With one it is built in
    // layers: src, then "src in" the mask, which keeps the masked part, then page:=src with the
    // clip on this last statement.
    if (!mask)
        return pdrv_blit_done(j, pdrv_write_source(j, src, xlate, target, source, "page:", "d(p())", 1, &info, PDRV_MATCH_JOIN, 0));
    return pdrv_blit_done(j, pdrv_write_source(j, src, xlate, target, source, "src", "d(p())", 0, &info, 0, 0) &&
                         pdrv_write_mask(j, mask, target, source, mask_at, "src in", 0) &&
                         pdrv_emits(j, "page:=src") >= 0 && pdrv_emit_clip_ending(j) >= 0);
}

} // namespace

extern "C" {

BOOL DrvBitBlt(SURFOBJ *target, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, XLATEOBJ *xlate, RECTL *rect,
               POINTL *src_point, POINTL *mask_point, BRUSHOBJ *brush, POINTL *origin, ULONG rop4)
{
    BOOL result;
    pdrv_job *j = pdrv_blit_call(target, &result);
    if (!j)
        return result;
    if (!rect)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    RECTL source = source_at(src_point, *rect);
    if (src)
        j->clip_state |= PDRV_CLIP_SOURCE;
    return pdrv_blit_done(j, pdrv_emit_rop3(j, src, mask, clip, xlate, rect, &source, mask_point, brush, origin, rop4));
}

BOOL DrvCopyBits(SURFOBJ *target, SURFOBJ *src, CLIPOBJ *clip, XLATEOBJ *xlate, RECTL *rect, POINTL *src_point)
{
    // Copies into a memory bitmap are handed to the engine before the job lookup, so they do not
    // depend on a print job.
    if (target && target->iType == STYPE_BITMAP)
        return EngCopyBits(target, src, clip, xlate, rect, src_point);
    BOOL result;
    pdrv_job *j = pdrv_blit_call(target, &result);
    if (!j)
        return result;
    if (!rect || !src)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    RECTL source = source_at(src_point, *rect);
    return copy_to_page(j, src, nullptr, clip, xlate, rect, &source, nullptr);
}

BOOL DrvStretchBlt(SURFOBJ *target, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, XLATEOBJ *xlate,
                   COLORADJUSTMENT *adjust, POINTL *halftone_origin, RECTL *rect, RECTL *source, POINTL *mask_point,
                   ULONG mode)
{
    (void)adjust, (void)halftone_origin, (void)mode;
    BOOL result;
    pdrv_job *j = pdrv_blit_call(target, &result);
    if (!j)
        return result;
    if (!rect || !src || !source)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    return copy_to_page(j, src, mask, clip, xlate, rect, source, mask_point);
}

BOOL DrvStretchBltROP(SURFOBJ *target, SURFOBJ *src, SURFOBJ *mask, CLIPOBJ *clip, XLATEOBJ *xlate,
                      COLORADJUSTMENT *adjust, POINTL *halftone_origin, RECTL *rect, RECTL *source,
                      POINTL *mask_point, ULONG mode, BRUSHOBJ *brush, DWORD rop4)
{
    (void)adjust, (void)halftone_origin, (void)mode;
    BOOL result;
    pdrv_job *j = pdrv_blit_call(target, &result);
    if (!j)
        return result;
    if (!rect || (src && !source))
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    // Without a source the target rectangle stands in, because pdrv_write_mask reads *source even
    // then and takes the size of the mask part from it.
    RECTL none = *rect;
    if (src)
        j->clip_state |= PDRV_CLIP_SOURCE;
    return pdrv_blit_done(j, pdrv_emit_rop3(j, src, mask, clip, xlate, rect, source ? source : &none, mask_point, brush,
                                    nullptr, rop4));
}

} // extern "C"
