// Brushes: realising GDI's pattern and hatch brushes into the driver's own copy, and writing a brush
// as a solid colour or as a tile made from its pattern.
#include <cstring>

#include "plenfol/pdrv.h"
#include "platform/win32/w32_base.h"

namespace {

// The six built-in hatches, 16 by 16 one-bit rows, most significant bit left.
const uint16_t hatches[HS_DDI_MAX][16] = {
    {0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0, 0},
    {0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180,
     0x0180, 0x0180},
    {0xC001, 0xE000, 0x7000, 0x3800, 0x1C00, 0x0E00, 0x0700, 0x0380, 0x01C0, 0x00E0, 0x0070, 0x0038, 0x001C, 0x000E,
     0x0007, 0x8003},
    {0x8003, 0x0007, 0x000E, 0x001C, 0x0038, 0x0070, 0x00E0, 0x01C0, 0x0380, 0x0700, 0x0E00, 0x1C00, 0x3800, 0x7000,
     0xE000, 0xC001},
    {0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0xFFFF, 0xFFFF, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180,
     0x0180, 0x0180},
    {0xC003, 0xE007, 0x700E, 0x381C, 0x1C38, 0x0E70, 0x07E0, 0x03C0, 0x03C0, 0x07E0, 0x0E70, 0x1C38, 0x381C, 0x700E,
     0xE007, 0xC003},
};

// The pattern identity a built-in hatch carries (no surface has it).
const ULONG hatch_identity = 0xFFFF0000u;

// The row offset is worked out in ptrdiff_t, so y times lDelta is formed at pointer width before
// it is added to the first scan line.
ULONG pixel(const SURFOBJ *s, int bpp, LONG x, LONG y)
{
    return pdrv_pixel((const uint8_t *)s->pvScan0 + (ptrdiff_t)y * s->lDelta, bpp, x);
}

// Gates a GDI surface before its pixels are read. The 4096 limit on each side also bounds the
// later size sums: a converted pattern takes at most 3 * 4096 * 4096 bytes, about 50 MB, which
// still fits the ULONG passed to the allocator.
bool usable(const SURFOBJ *s)
{
    return s && s->pvScan0 && s->sizlBitmap.cx > 0 && s->sizlBitmap.cy > 0 && s->sizlBitmap.cx <= 4096 &&
           s->sizlBitmap.cy <= 4096 && s->lDelta >= ddi_stride(s->iBitmapFormat, s->sizlBitmap.cx);
}

// Tests the whole mask surface, even the part beyond the pattern's size, and stops at the first
// clear bit. DrvRealizeBrush drops a mask that passes, since it would hide nothing.
bool all_ones(const SURFOBJ *m)
{
    for (LONG y = 0; y < m->sizlBitmap.cy; y++)
        for (LONG x = 0; x < m->sizlBitmap.cx; x++)
            if (!pixel(m, 1, x, y))
                return false;
    return true;
}

// Pattern pixels already translated, stored red, green, blue.
XLATEOBJ rgb_order = {0, 0, PAL_RGB, PAL_RGB, 0, nullptr};

// Takes the colour with red in the low byte, so 0x000080FF becomes red 255, green 128, blue 0.
void set_rgb(pdrv_job *j, ULONG c) { pdrv_set_colour(j, (int)(c & 0xFF), (int)((c >> 8) & 0xFF), (int)((c >> 16) & 0xFF)); }

// The pattern (or its mask) as a tile image of (width + 2) by (height + 2) pixels starting one
// pixel before its origin, repeated; the image index or -1.
int tile_image(pdrv_job *j, const uint8_t *bits, int bpp, LONG stride, LONG w, LONG h, XLATEOBJ *xlate, int type,
               ULONG off)
{
    pdrv_image_req r = {};
    // An 8 by 8 pattern becomes a 10 by 10 image starting at -1,-1. The extra pixel on each side
    // comes from repeating the pattern, and tile_tail shifts the image so that this border falls
    // outside the tile.
    r.x = -1, r.y = -1, r.src_w = w, r.src_h = h, r.w = w + 2, r.h = h + 2, r.step_x = 1, r.step_y = 1;
    r.bits = bits, r.bpp = bpp, r.stride = stride, r.xlate = xlate, r.type = type, r.off_value = off;
    r.largest_scale = 1;
    // The limits count the border too: a checksum match is asked for up to a 38 by 38 pattern.
    // One-bit images up to 14 by 14 are set to no matching at all, while a 16 by 16 hatch, 18 by
    // 18 with its border, keeps the checksum.
    r.match = (w + 2 <= 40 && h + 2 <= 40) ? PDRV_MATCH_CHECKSUM : 0;
    if (type == 2 && w + 2 <= 16 && h + 2 <= 16)
        r.match = PDRV_MATCH_NEVER;
    r.flags = PDRV_IMG_TILE;
    r.format = bpp == 1 ? BMF_1BPP : bpp == 4 ? BMF_4BPP : bpp == 8 ? BMF_8BPP : bpp == 16 ? BMF_16BPP : BMF_24BPP;
    int n = pdrv_write_image_data(j, &r);
    // Results of -3 and below carry an index as well: -3 stands for image 0 and -5 for image 2.
    // Only -1 and -2 are failures.
    return n >= 0 ? n : n <= -3 ? -n - 3 : -1;
}

// A tile of the pattern's size in page pixels; its image has the effective scale as resolution so
// that one pattern pixel covers one device pixel.
int tile_head(pdrv_job *j, const pdrv_rbrush *rb)
{
    // Dividing by the effective scale cancels the scaling already in force: at a scale of 0.5 an 8
    // pixel pattern gives a tile 16 page units wide.
    float w = (float)rb->width / j->lay.eff_scale, h = (float)rb->height / j->lay.eff_scale;
    return pdrv_emitf(j, "new_tile(%F,%F);\n", &w, &h) >= 0 && pdrv_emits(j, "gt(\"box\",1,1,0);\n") >= 0;
}

// Finishes what tile_head began and makes the tile the current colour. The shift of minus one
// device pixel has to come before render_tile, or the border pixels would show in the tile. A null
// origin places the tile at 0,0.
int tile_tail(pdrv_job *j, POINTL *origin)
{
    float m = -1.0f / j->lay.eff_scale;
    LONG ox = origin ? origin->x : 0, oy = origin ? origin->y : 0;
    // The tile has replaced the plain colour, so the remembered colour no longer holds and the
    // next colour must be written out. An opacity of -1 equals no real value and so marks it as
    // unknown.
    j->attrs.colour_known = 0;
    j->attrs.opacity = -1;
    return pdrv_emitf(j, "tr(%F,%F);\ntile=render_tile(patn);\n", &m, &m) >= 0 &&
           pdrv_emitf(j, "gc(tile,%d,%d);\n", ox, oy) >= 0;
}

} // namespace

// Fetches the realised brush, which makes GDI call DrvRealizeBrush if that has not happened yet.
// Null means either a solid colour or a failed realisation, so a caller has to look at iSolidColor
// to tell them apart.
pdrv_rbrush *pdrv_prepare_brush(pdrv_job *j, BRUSHOBJ *brush)
{
    (void)j;
    if (!brush || brush->iSolidColor != 0xFFFFFFFFu)
        return nullptr;
    auto *rb = (pdrv_rbrush *)BRUSHOBJ_pvGetRbrush(brush);
    // A pattern found to be one colour is turned into a plain solid brush here. Its realisation
    // holds no pixels, so pdrv_write_brush can handle it only after this step has stored the
    // colour.
    if (rb && (rb->kind & PDRV_RB_SOLID))
        brush->iSolidColor = (ULONG)(rb->red & 0xFF) | (ULONG)(rb->green & 0xFF) << 8 | (ULONG)(rb->blue & 0xFF) << 16;
    return rb;
}

// Writes the brush as the current colour. The result is 0 on failure, 1 for a coloured tile and 2
// for a one-bit tile; for a solid brush it is whatever pdrv_set_colour returns. For a one-bit
// pattern the caller's `area` statement is also written, filled with the background colour.
int pdrv_write_brush(pdrv_job *j, BRUSHOBJ *brush, POINTL *origin, const char *area)
{
    if (!brush)
        return 0;
    if (brush->iSolidColor != 0xFFFFFFFFu) {
        ULONG c = brush->iSolidColor;
        return pdrv_set_colour(j, (int)(c & 0xFF), (int)((c >> 8) & 0xFF), (int)((c >> 16) & 0xFF));
    }
    auto *rb = (pdrv_rbrush *)BRUSHOBJ_pvGetRbrush(brush);
    if (!rb)
        return 0;
    bool one = rb->format == BMF_1BPP;
    // Translated pixels use the fixed red, green, blue order. Others use the table copied with the
    // brush, or none if it was realised without one.
    XLATEOBJ *x = rb->format == BMF_24BPP ? &rgb_order : rb->table ? &rb->xlate : nullptr;
    if (one) {
        // Clear bits take table entry 0 and are painted first over the whole area; the tile then
        // adds only the set bits in entry 1. Without a table the pair is white and black.
        set_rgb(j, rb->table && rb->table_count > 0 ? rb->table[0] : 0xFFFFFF);
        if (pdrv_emits(j, area) < 0)
            return 0;
    }
    if (!tile_head(j, rb))
        return 0;
    int bpp = pdrv_source_bpp(rb->format);
    int n = tile_image(j, rb->bits, bpp, rb->stride, rb->width, rb->height, x, one ? 2 : 1, 0);
    if (n < 0)
        return 0;
    if (one) {
        set_rgb(j, rb->table && rb->table_count > 1 ? rb->table[1] : 0);
        if (pdrv_emitf(j, "patn=page_fill() in img[%d];\n", n) < 0)
            return 0;
    } else if (pdrv_emitf(j, "patn=d(img[%d]);\n", n) < 0) {
        return 0;
    }
    return tile_tail(j, origin) ? (one ? 2 : 1) : 0;
}

// Writes the brush's mask as a tile of the same size and origin as the pattern tile, so the two
// line up. Returns 0 if the brush has no mask.
int pdrv_write_mask_tile(pdrv_job *j, BRUSHOBJ *brush, POINTL *origin)
{
    auto *rb = brush ? (pdrv_rbrush *)BRUSHOBJ_pvGetRbrush(brush) : nullptr;
    if (!rb || !(rb->kind & PDRV_RB_MASK) || !tile_head(j, rb))
        return 0;
    const uint8_t *mask = (const uint8_t *)rb + rb->mask_offset;
    int n = tile_image(j, mask, 1, rb->mask_stride, rb->width, rb->height, nullptr, 2, 0);
    return n >= 0 && pdrv_emitf(j, "patn=d(img[%d]);\n", n) >= 0 && tile_tail(j, origin);
}

extern "C" {

// Builds the driver's copy in a single block: header, pixels, colour table, mask. GDI owns and
// frees the block with the brush, so the pointers kept inside it must point into the block itself
// and not at the surfaces or table passed in, which are good only for this call.
BOOL DrvRealizeBrush(BRUSHOBJ *brush, SURFOBJ *target, SURFOBJ *pattern, SURFOBJ *mask, XLATEOBJ *xlate, ULONG hatch)
{
    if (!brush || !pdrv_of_surface(target))
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    // An existing realisation is kept; allocating again would replace a block that is already in
    // use.
    if (brush->pvRbrush)
        return TRUE;
    if ((!pattern && hatch >= HS_DDI_MAX) || brush->iSolidColor != 0xFFFFFFFFu)
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    // The pattern: the engine's surface or a built-in hatch.
    uint8_t hatch_bits[32];
    SURFOBJ built = {};
    bool is_hatch = hatch < HS_DDI_MAX;
    if (!pattern && is_hatch) {
        // Each row is split high byte first to match the left-to-right bit order of a one-bit
        // surface: 0x0180 becomes the bytes 0x01, 0x80.
        for (int y = 0; y < 16; y++)
            hatch_bits[2 * y] = (uint8_t)(hatches[hatch][y] >> 8), hatch_bits[2 * y + 1] = (uint8_t)hatches[hatch][y];
        built.sizlBitmap = {16, 16};
        built.pvBits = built.pvScan0 = hatch_bits;
        built.lDelta = 2;
        built.iBitmapFormat = BMF_1BPP;
        built.iUniq = hatch_identity + hatch;
        pattern = &built;
    }
    int bpp = pdrv_source_bpp(pattern->iBitmapFormat);
    if (bpp <= 0 || !(pattern == &built || usable(pattern)))
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    LONG w = pattern->sizlBitmap.cx, h = pattern->sizlBitmap.cy;
    // A mask of another depth, smaller than the pattern or with every bit set is left out quietly,
    // and the brush is realised without it.
    bool has_mask = mask && mask->iBitmapFormat == BMF_1BPP && usable(mask) && mask->sizlBitmap.cx >= w &&
                    mask->sizlBitmap.cy >= h && !all_ones(mask);
    pdrv_rbrush *rb;
    // A pattern of one value everywhere is a solid brush.
    if (!is_hatch && (!mask || !has_mask)) {
        ULONG first = pixel(pattern, bpp, 0, 0);
        bool same = true;
        for (LONG y = 0; y < h && same; y++)
            for (LONG x = 0; x < w && same; x++)
                same = pixel(pattern, bpp, x, y) == first;
        if (same) {
            rb = (pdrv_rbrush *)BRUSHOBJ_pvAllocRbrush(brush, sizeof(pdrv_rbrush));
            if (!rb)
                return SetLastError(ERROR_NOT_ENOUGH_MEMORY), FALSE;
            // 32-bit pixels hold blue in the low byte, so red and blue change places: 0x00112233
            // becomes 0x00332211. Other depths go through GDI's translation.
            ULONG c = bpp == 32 ? ((first >> 16) & 0xFF) | (first & 0xFF00) | ((first & 0xFF) << 16)
                                : XLATEOBJ_iXlate(xlate, first);
            rb->kind = PDRV_RB_SOLID;
            rb->red = (uint16_t)(c & 0xFF), rb->green = (uint16_t)((c >> 8) & 0xFF), rb->blue = (uint16_t)((c >> 16) & 0xFF);
            rb->pattern_id = pattern->iUniq;
            rb->hatch = hatch;
            return TRUE;
        }
    }
    // Deep patterns are kept translated, three bytes a pixel (red, green, blue).
    bool convert = bpp >= 16;
    // Converted rows are rounded up to four bytes: 5 pixels need 15 and get 16. The built hatch
    // keeps its own two-byte rows, since a wider copy of its last row would run past hatch_bits.
    LONG stride = convert ? ((3 * w + 3) & ~3) : pattern == &built ? 2 : (LONG)ddi_stride(pattern->iBitmapFormat, w);
    ULONG table = xlate && (xlate->flXlate & XO_TABLE) && xlate->pulXlate ? xlate->cEntries : 0;
    if (table > 256)
        table = 256;
    LONG mask_stride = ddi_stride(BMF_1BPP, w);
    size_t pixels = (size_t)stride * (size_t)h, tbytes = table * 4, mbytes = has_mask ? (size_t)mask_stride * h : 0;
    // Rounding the header up to a multiple of 8 keeps the data behind it aligned; a header of 100
    // bytes would put the pixels at 104.
    size_t head = (sizeof(pdrv_rbrush) + 7) & ~(size_t)7;
    rb = (pdrv_rbrush *)BRUSHOBJ_pvAllocRbrush(brush, (ULONG)(head + pixels + tbytes + mbytes));
    if (!rb)
        return SetLastError(ERROR_NOT_ENOUGH_MEMORY), FALSE;
    uint8_t *data = (uint8_t *)rb + head;
    rb->hatch = hatch;
    rb->pattern_id = pattern->iUniq;
    rb->width = w, rb->height = h;
    rb->format = convert ? BMF_24BPP : pattern->iBitmapFormat;
    rb->stride = stride;
    rb->bits = data;
    for (LONG y = 0; y < h; y++) {
        uint8_t *row = data + (size_t)y * stride;
        if (!convert) {
            memcpy(row, (const uint8_t *)pattern->pvScan0 + (ptrdiff_t)y * pattern->lDelta, (size_t)stride);
            continue;
        }
        for (LONG x = 0; x < w; x++) {
            ULONG v = pixel(pattern, bpp, x, y);
            ULONG c = bpp == 32 ? ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16) : XLATEOBJ_iXlate(xlate, v);
            row[3 * x] = (uint8_t)c, row[3 * x + 1] = (uint8_t)(c >> 8), row[3 * x + 2] = (uint8_t)(c >> 16);
        }
    }
    rb->table_count = rb->table_count2 = table;
    rb->table_offset = (ULONG)(head + pixels);
    if (table) {
        // The translation object is copied whole and then pointed at the table inside the block,
        // with the capped entry count, so it stays usable after GDI's own object is gone.
        rb->xlate = *xlate;
        rb->table = (ULONG *)(void *)(data + pixels);
        memcpy(rb->table, xlate->pulXlate, tbytes);
        rb->xlate.pulXlate = rb->table;
        rb->xlate.cEntries = table;
    } else {
        rb->kind |= PDRV_RB_NO_TABLE;
    }
    if (has_mask) {
        rb->kind |= PDRV_RB_MASK;
        rb->mask_size = (ULONG)mbytes;
        // Kept as an offset from the start of the block, which pdrv_write_mask_tile adds to the
        // brush pointer. Row length follows the pattern's width, so a wider mask is cut to fit.
        rb->mask_offset = (ULONG)(head + pixels + tbytes);
        rb->mask_stride = mask_stride;
        for (LONG y = 0; y < h; y++)
            memcpy(data + pixels + tbytes + (size_t)y * mask_stride,
                   (const uint8_t *)mask->pvScan0 + (ptrdiff_t)y * mask->lDelta, (size_t)mask_stride);
    }
    return TRUE;
}

} // extern "C"
