// The "pcd" file device: each page is rendered into the 16Base frame (3072 x 2048 pixels of
// YC1C2 on the 150 x 100 mm paper "PhotoCD") and written as one image pack.  Rows keep the 16Base
// luma and the 2 x 2 decimated 16Base chroma; at the end of the page the pyramid below is made by
// decimation, 4Base and 16Base are coded as residuals against the enlarged level below, and the
// pack is written front to back: attribute sectors, the pack information, the plain levels, the
// row tables, the code tables and the residual rows.  Every write is checked.
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/filedev.h"
#include "pfvra/pcd/pcd_private.h"
#include "pfvra/pri/pri_place.h"

// Holds a whole page in memory and writes its pack only when the page ends, because the leading
// sectors carry sector numbers known only once the residual rows are coded. Opening picks the
// levels and code tables, beginning a page allocates its planes, and each row fills the luma and,
// once per row pair, the chroma. Ending the page runs make_levels, code_4base and write_pack in
// that order, each using the results of the step before. The sector constants in code_4base must
// agree with the sectors write_pack puts out, so the two change together.
#define FRAME_W 3072
#define FRAME_H 2048
#define CHROMA_W 1536
#define CHROMA_H 1024

// The callbacks cast file_device to this type, which works because pcd_writer registers
// sizeof(pcd_device). Only luma owns memory: chroma and pair point into the same block and are
// valid only between pcd_begin and free_planes.
struct pcd_device : file_device {
    i32 order;           // 0 Base, 1 up to 4Base, 2 up to 16Base
    i32 line_art;
    i32 huff_class;      // huff_table - 1
    i32 rotation;
    u8 *luma;            // 16Base luma, FRAME_W x FRAME_H
    u8 *chroma[2];       // 16Base chroma, CHROMA_W x CHROMA_H
    u8 *pair[2][3];      // per chroma plane: the row above the pair, the pair's two rows
    // Must be built from the same tables that write_pack stores in the pack, or the residual rows
    // would not decode with them.
    pcd_lookup lookup4, lookup16;
};

// ---- decimation ----

// Output row k of a 2 x decimation: the 3 x 3 neighbourhood centred on rows above, mid, below at
// column 2j + 1; the last sample of a row drops the right column.
static void decimate2_row(const u8 *above, const u8 *mid, const u8 *below, i32 w, int line_art, u8 *out)
{
    // The divisors in this function are the sums of the weights used. Line art gives 4 + 4 x 2 + 4
    // x 1 = 16, and 12 without the right column (2 + 1 + 1); otherwise 120 + 4 x 10 + 4 x 1 = 164,
    // and 152 without it.
    const i32 edge = 1, side = line_art ? 2 : 10, centre = line_art ? 4 : 120;
    i32 n = w / 2;
    for (i32 j = 0; j < n; j++) {
        i32 x = 2 * j + 1;
        i32 sum = side * (above[x] + below[x] + mid[x - 1]) + centre * mid[x] + edge * (above[x - 1] + below[x - 1]);
        i32 div;
        // At j = n - 1 the centre is column w - 1, so x + 1 would read past the row.
        if (j < n - 1) {
            sum += side * mid[x + 1] + edge * (above[x + 1] + below[x + 1]);
            div = line_art ? 16 : 164;
        } else {
            div = line_art ? 12 : 152;
        }
        // Adding half the divisor rounds to nearest, and since the weights sum to div the result
        // stays within 0 to 255.
        out[j] = (u8)((sum + div / 2) / div);
    }
}

static void decimate2(const u8 *src, i32 w, i32 h, int line_art, u8 *dst)
{
    for (i32 k = 0; k < h / 2; k++) {
        const u8 *mid = src + (size_t)2 * k * w;
        // Row 0 has nothing above it and stands in for its own upper neighbour. The last centre is
        // row h - 2, so mid + w is still inside the plane when h is even.
        decimate2_row(k ? mid - w : mid, mid, mid + w, w, line_art, dst + (size_t)k * (w / 2));
    }
}

// 4 x decimation: output row k, column j centred on row 4k, column 4j + 2; missing rows above
// take the nearest existing one.
static void decimate4(const u8 *src, i32 w, i32 h, int line_art, u8 *dst)
{
    // Line art uses the outer product of these weights over 5 x 5 samples, 8 x 8 = 64 in total.
    // The smooth kernel covers only the inner 3 x 3 around the same centre and sums to 164.
    static const i32 art[5] = {1, 2, 2, 2, 1};
    static const i32 smooth[3][3] = {{1, 10, 1}, {10, 120, 10}, {1, 10, 1}};
    i32 n = w / 4;
    for (i32 k = 0; k < h / 4; k++) {
        const u8 *rows[5];
        for (int i = 0; i < 5; i++) {
            // Only k = 0 gives negative rows, -2 and -1, and both become row 0. The lowest row
            // read is 4k + 2, at most h - 2, so there is no clamp at the bottom.
            i32 y = 4 * k - 2 + i;
            rows[i] = src + (size_t)(y < 0 ? 0 : y) * w;
        }
        u8 *out = dst + (size_t)k * n;
        for (i32 j = 0; j < n; j++) {
            // For the last column the kernel is cut after its centre column: line art keeps 1 + 2
            // + 2 = 5 of 8 across, so 5 x 8 = 40, and the smooth kernel keeps 11 + 130 + 11 = 152.
            bool last = j == n - 1;
            i32 sum = 0, div;
            if (line_art) {
                i32 cols = last ? 3 : 5;
                for (int r = 0; r < 5; r++)
                    for (int c = 0; c < cols; c++)
                        sum += art[r] * art[c] * rows[r][4 * j + c];
                div = last ? 40 : 64;
            } else {
                i32 cols = last ? 2 : 3;
                for (int r = 0; r < 3; r++)
                    for (int c = 0; c < cols; c++)
                        sum += smooth[r][c] * rows[1 + r][4 * j + 1 + c];
                div = last ? 152 : 164;
            }
            out[j] = (u8)((sum + div / 2) / div);
        }
    }
}

// ---- open ----

static int pcd_open(file_device *dev)
{
    pcd_device *d = (pcd_device *)dev;
    f64 order = 2, art = 0, table = 3;
    pri_get_param("resolution_order", nullptr, &order);
    pri_get_param("line_art", nullptr, &art);
    pri_get_param("huff_table", nullptr, &table);
    // Written as a negated range so that a NaN is refused too. Fractions pass and are truncated by
    // the cast below, so 1.5 selects order 1.
    if (!(order >= 0 && order < 3))
        return err_issue_sg(PCD_ERR_ORDER, "resolution_order", order), 0;
    if (!(table >= 1 && table < 4))
        return err_issue_sg(PCD_ERR_HUFF_TABLE, "huff_table", table), 0;
    d->order = (i32)order;
    d->line_art = art != 0;
    d->huff_class = (i32)table - 1;
    pcd_build_lookup(pcd_writer_table(d->huff_class), &d->lookup4);
    // Classes 0 and 1 use one table for both residual levels, while class 2 takes table 3 for
    // 16Base. write_pack repeats this choice when it stores the tables.
    pcd_build_lookup(pcd_writer_table(d->huff_class < 2 ? d->huff_class : 3), &d->lookup16);
    // 1 when the page area is taller than it is wide. The value goes into the attribute bytes; the
    // frame stays 3072 x 2048 either way.
    d->rotation = dev->area[3] - dev->area[1] > dev->area[2] - dev->area[0] ? 1 : 0;
    static const pri_paper paper = {150, 100, 0, 0, 150, 100, "PhotoCD", 0};
    i32 w, h, xo, yo, index;
    f64 m[6];
    // At 20.48 pixels per mm the 150 x 100 mm paper is exactly 3072 x 2048 pixels. The placed w
    // and h are not used, since the frame size is fixed; only the matrix and the offsets are.
    if (!pri_place_image(&w, &h, &xo, &yo, m, &index, 20.48f, 20.48f, 1, &paper, nullptr, nullptr))
        return 0;
    if (index < 0)
        return pri_place_error(), 0;
    device_record *r = &d->rec;
    r->width = FRAME_W;
    r->height = FRAME_H;
    r->x_resolution = r->y_resolution = 20.48f;
    d->resolution_x = d->resolution_y = 20.48;
    memcpy(r->default_matrix, m, sizeof m);
    r->default_matrix[4] += xo;
    r->default_matrix[5] += yo;
    r->render_space = CSC_YC1C2;
    return 1;
}

// ---- pages ----

// The page's planes, one block: the 16Base luma, both 16Base chroma planes, and per chroma plane
// the row above the current pair and the pair's two rows.
static void free_planes(pcd_device *d)
{
    lib_free(d->luma);
    d->luma = nullptr;
}

static int pcd_begin(file_device *dev, int)
{
    pcd_device *d = (pcd_device *)dev;
    free_planes(d);
    // The sum must match the pointers handed out below: the luma, two chroma planes, then six
    // full-width rows for pair.
    if (!(d->luma = (u8 *)lib_alloc_or_fail(FRAME_W * FRAME_H + 2 * CHROMA_W * CHROMA_H + 6 * FRAME_W)))
        return 0;
    u8 *p = d->luma + FRAME_W * FRAME_H;
    for (int c = 0; c < 2; c++, p += CHROMA_W * CHROMA_H)
        d->chroma[c] = p;
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 3; i++, p += FRAME_W)
            d->pair[c][i] = p;
    return 1;
}

// Rows must come in ascending order from 0, as chroma is decimated from rows kept by earlier
// calls. Of the four bytes per pixel the first three are used.
static int pcd_row(file_device *dev, const u8 *px, i32 n)
{
    pcd_device *d = (pcd_device *)dev;
    u8 *y = d->luma + (size_t)n * FRAME_W, *c1 = d->pair[0][1 + (n & 1)], *c2 = d->pair[1][1 + (n & 1)];
    for (i32 x = 0; x < FRAME_W; x++, px += 4) {
        y[x] = px[0];
        c1[x] = px[1];
        c2[x] = px[2];
    }
    // The odd row completes a pair. Row n = 5 makes chroma row 2 from rows 3, 4 and 5, centred on
    // row 4, just as decimate2 would; at n = 1 row 0 doubles as the row above. The odd row is then
    // saved as the row above the next pair.
    if (n & 1) {
        for (int c = 0; c < 2; c++) {
            u8 **p = d->pair[c];
            decimate2_row(n == 1 ? p[1] : p[0], p[1], p[2], FRAME_W, d->line_art,
                          d->chroma[c] + (size_t)(n / 2) * CHROMA_W);
            memcpy(p[0], p[2], FRAME_W);
        }
    }
    return 1;
}

static void pcd_abort(file_device *dev) { free_planes((pcd_device *)dev); }

// ---- the pack ----

struct pack_levels {
    u8 *block;         // every plane below
    u8 *luma[4];       // 4Base, Base, Base/4, Base/16
    u8 *chroma[2][3];  // Base, Base/4, Base/16 per plane
};

// On success the caller frees l->block, which holds all the planes. On failure block is null.
static int make_levels(pcd_device *d, pack_levels *l)
{
    static const i32 widths[4] = {1536, 768, 384, 192};
    u32 size = 0;
    // Each plane is 3:2, so its height is w x 2 / 3 and its size w x w x 2 / 3: 1536 gives 1536 x
    // 1024.
    for (int i = 0; i < 4; i++)
        size += (u32)widths[i] * (u32)widths[i] * 2 / 3;
    for (int i = 0; i < 3; i++)
        size += 2 * (u32)(384 >> i) * (u32)(256 >> i);
    if (!(l->block = (u8 *)lib_alloc_or_fail(size)))
        return 0;
    u8 *p = l->block;
    for (int i = 0; i < 4; i++) {
        l->luma[i] = p;
        p += (size_t)widths[i] * widths[i] * 2 / 3;
    }
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 3; i++) {
            l->chroma[c][i] = p;
            p += (size_t)(384 >> i) * (256 >> i);
        }
    // Largest level first, since each one is decimated from the one above it.
    decimate2(d->luma, FRAME_W, FRAME_H, d->line_art, l->luma[0]);
    for (int i = 1; i < 4; i++)
        decimate2(l->luma[i - 1], widths[i - 1], widths[i - 1] * 2 / 3, d->line_art, l->luma[i]);
    for (int c = 0; c < 2; c++) {
        // The 1536 x 1024 chroma drops straight to the 384 x 256 of Base. No chroma is made for
        // 4Base, which is why code_4base predicts the 16Base chroma with a factor of 4.
        decimate4(d->chroma[c], CHROMA_W, CHROMA_H, d->line_art, l->chroma[c][0]);
        for (int i = 1; i < 3; i++)
            decimate2(l->chroma[c][i - 1], 384 >> (i - 1), 256 >> (i - 1), d->line_art, l->chroma[c][i]);
    }
    return 1;
}

// Residual rows of a level against the one below enlarged `factor` times.
static int code_rows(pcd_bits *bits, const pcd_lookup *lookup, u32 plane, const u8 *upper, const u8 *lower, i32 w,
                     i32 h, i32 factor, i32 row, i16 *res, u8 *pred)
{
    i32 lw = w / factor, lh = h / factor;
    const u8 *a = lower + (size_t)(row / factor) * lw;
    // The enlargement blends towards the next lower row, and the last one repeats itself. With
    // factor 4 and 256 lower rows, row 1023 uses row 255 for both a and b.
    const u8 *b = lower + (size_t)(row / factor + 1 < lh ? row / factor + 1 : lh - 1) * lw;
    pcd_enlarge(row, factor, w, h, a, b, pred);
    const u8 *u = upper + (size_t)row * w;
    for (i32 x = 0; x < w; x++)
        res[x] = (i16)(u[x] - pred[x]);
    // The row number takes bits 1 to 12, up to 2047 << 1 = 4094, so it stays clear of the plane
    // number from bit 13 up.
    return pcd_encode_row(bits, plane << 13 | (u32)row << 1, res, w, lookup);
}

// Closes a residual stream with the bits FF FF FE and a 16-bit header, then flushes so that length
// counts whole bytes for the padding that follows.
static int end_row(pcd_bits *bits, u32 header)
{
    return pcd_bits_put(bits, 0xFFFF, 16) && pcd_bits_put(bits, 0xFE, 8) && pcd_bits_put(bits, header, 16) &&
           pcd_bits_flush(bits);
}

// Rounds down, giving the sector in which the next byte lands.
static u32 sector_of(const pcd_bits *b) { return b->length / PCD_SECTOR; }

static int pad_to_sector(pcd_bits *b)
{
    while (b->length % PCD_SECTOR)
        if (!pcd_bits_put(b, 0, 8))
            return 0;
    return 1;
}

struct pack_streams {
    pcd_bits base4;          // from sector 389
    pcd_bits base16;         // luma rows, then chroma rows, from sector S + 14
    // One entry per four 4Base rows, 256 in all, then one for the last sector of the 4Base data.
    u16 rows4[257];
    // Even entries locate luma rows, odd entries chroma rows: entry 2k is for luma row 2k and
    // entry 2k + 1 for row k of both chroma planes.
    u16 rows16[2048];
    u32 s16, e16;
};

// Also codes 16Base when the order is 2. Needs st zeroed, so that both streams start empty, and
// sets s16 and e16 for the headers.
static int code_4base(pcd_device *d, const pack_levels *l, pack_streams *st)
{
    i16 *res = (i16 *)lib_alloc_or_fail(FRAME_W * 2);
    u8 *pred = (u8 *)lib_alloc_or_fail(FRAME_W);
    int ok = res && pred;
    for (i32 r = 0; ok && r < 1024; r++) {
        if (r % 4 == 0)
            st->rows4[r / 4] = (u16)(5 + sector_of(&st->base4));
        ok = code_rows(&st->base4, &d->lookup4, PCD_PLANE_LUMA, l->luma[0], l->luma[1], 1536, 1024, 2, r, res, pred);
    }
    ok = ok && end_row(&st->base4, 1022) && pad_to_sector(&st->base4);
    st->s16 = 389 + sector_of(&st->base4);
    // s16 - 1 is the last sector of the 4Base data, and taken relative to 384 that is s16 - 385.
    st->rows4[256] = (u16)(st->s16 - 385);
    if (ok && d->order == 2) {
        for (i32 r = 0; ok && r < FRAME_H; r++) {
            if (r % 2 == 0)
                st->rows16[r] = (u16)(14 + sector_of(&st->base16));
            ok = code_rows(&st->base16, &d->lookup16, PCD_PLANE_LUMA, d->luma, l->luma[0], FRAME_W, FRAME_H, 2, r, res,
                           pred);
        }
        // Without the flush, bits still pending from the luma would be counted as chroma in the
        // padding below.
        ok = ok && pcd_bits_flush(&st->base16);
        u32 luma_bytes = st->base16.length;
        for (i32 k = 0; ok && k < CHROMA_H; k++) {
            st->rows16[2 * k + 1] = (u16)(14 + sector_of(&st->base16));
            for (int c = 0; ok && c < 2; c++)
                ok = code_rows(&st->base16, &d->lookup16, c ? PCD_PLANE_C2 : PCD_PLANE_C1, d->chroma[c],
                               l->chroma[c][0], CHROMA_W, CHROMA_H, 4, k, res, pred);
        }
        ok = ok && end_row(&st->base16, 0xD000);
        // The chroma rows padded to whole sectors of their own, then the rest of the luma's last
        // sector: the data ends on a sector boundary.
        u32 chroma = st->base16.length - luma_bytes;
        // With 2048-byte sectors, remainders of 500 for luma and 300 for chroma give 1748 + 1548 =
        // 3296 bytes, and 800 + 3296 is two whole sectors. A luma remainder of 0 adds one full
        // sector of zeros.
        u32 pad = (PCD_SECTOR - chroma % PCD_SECTOR) % PCD_SECTOR + PCD_SECTOR - luma_bytes % PCD_SECTOR;
        for (u32 i = 0; ok && i < pad; i++)
            ok = pcd_bits_put(&st->base16, 0, 8);
        st->e16 = st->s16 + 14 + sector_of(&st->base16);
    }
    lib_free(res);
    lib_free(pred);
    return ok;
}

static int write_all(pcd_device *d, const void *p, u32 n) { return filedev_write(d, p, n); }

static void attribute_sector(const pcd_device *d, const pack_streams *st, u8 *sector)
{
    u32 s = d->order >= 1 ? st->s16 : 0, e = d->order == 2 ? st->e16 : 0;
    // The third byte packs rotation, order and table class: rotation 1, order 2 and class 2 give 1
    // + 8 + 64 = 73. S and E are stored high byte first, and are 0 for levels the pack lacks.
    u8 payload[10] = {0, 0, (u8)(d->rotation + 4 * d->order + 32 * d->huff_class), (u8)(s >> 8), (u8)s,
                      (u8)(e >> 8), (u8)e, 0, 0, 1};
    pcd_sector_header(sector, 5, 0, payload, 10);
}

static int write_row_table(pcd_device *d, const u16 *values, i32 count, u8 *sector)
{
    // A sector holds 247 two-byte entries, so 257 entries take 2 sectors and 2048 take 9. The data
    // offsets in code_4base count on these numbers.
    for (i32 at = 0, number = 0; at < count; at += 247, number++) {
        u8 payload[494];
        i32 n = count - at < 247 ? count - at : 247;
        for (i32 i = 0; i < n; i++) {
            payload[2 * i] = (u8)(values[at + i] >> 8);
            payload[2 * i + 1] = (u8)values[at + i];
        }
        pcd_sector_header(sector, 6, number, payload, 2 * n);
        if (!write_all(d, sector, PCD_SECTOR))
            return 0;
    }
    return 1;
}

static void ipi_header(const pcd_device *d, const pack_streams *st, u8 *h)
{
    // Whatever is not set below stays zero.
    memset(h, 0, 2 * PCD_SECTOR);
    memcpy(h, "PCD_IPI", 7);
    h[7] = 0, h[8] = 6;
    h[9] = h[10] = 0xFF;
    h[11] = 1, h[12] = 0;
    memset(h + 13, 0xFF, 8);
    h[21] = 8;
    memset(h + 22, ' ', 88);
    h[110] = 0x48, h[111] = 0x82;
    memcpy(h + 112, "Tarbel", 6);
    h[132] = 0xFF;
    memset(h + 133, 0xFF, 32);
    memcpy(h + 165, "Plenfold", 8);
    h[331] = 0xFF;
    memset(h + 332, ' ', 12);
    u32 s = d->order >= 1 ? st->s16 : 0, e = d->order == 2 ? st->e16 : 0;
    // One 512-byte block per level, smallest first, ending exactly at the end of the second
    // sector. Blocks of levels not written stay zero.
    for (int b = 0; b < 5; b++) {
        if ((b == 3 && d->order == 0) || (b == 4 && d->order < 2))
            continue;
        u8 *p = h + 1536 + 512 * b;
        p[2] = (u8)(d->rotation + 4 * d->order + 32 * d->huff_class);
        p[3] = (u8)(s >> 8), p[4] = (u8)s;
        p[5] = (u8)(e >> 8), p[6] = (u8)e;
        p[9] = 1;
    }
}

// A plain level: per row pair the two luma rows, then the pair's two chroma rows.
static int write_plain(pcd_device *d, const u8 *luma, const u8 *c1, const u8 *c2, i32 w, i32 h)
{
    for (i32 p = 0; p < h / 2; p++)
        if (!write_all(d, luma + (size_t)2 * p * w, (u32)(2 * w)) ||
            !write_all(d, c1 + (size_t)p * (w / 2), (u32)(w / 2)) ||
            !write_all(d, c2 + (size_t)p * (w / 2), (u32)(w / 2)))
            return 0;
    return 1;
}

static int write_pack(pcd_device *d, const pack_levels *l, const pack_streams *st)
{
    u8 *sector = (u8 *)lib_alloc_or_fail(3 * PCD_SECTOR);
    if (!sector)
        return 0;
    // The attribute sector sits beyond the two scratch sectors, so it survives their reuse and can
    // be repeated before each level.
    u8 *attr = sector + 2 * PCD_SECTOR;
    attribute_sector(d, st, attr);
    int ok = write_all(d, attr, PCD_SECTOR);
    ipi_header(d, st, sector);
    ok = ok && write_all(d, sector, 2 * PCD_SECTOR) && write_all(d, attr, PCD_SECTOR);
    ok = ok && write_plain(d, l->luma[3], l->chroma[0][2], l->chroma[1][2], 192, 128) && write_all(d, attr, PCD_SECTOR);
    ok = ok && write_plain(d, l->luma[2], l->chroma[0][1], l->chroma[1][1], 384, 256) && write_all(d, attr, PCD_SECTOR);
    ok = ok && write_plain(d, l->luma[1], l->chroma[0][0], l->chroma[1][0], 768, 512);
    if (ok && d->order >= 1) {
        ok = write_all(d, attr, PCD_SECTOR) && write_row_table(d, st->rows4, 257, sector);
        // The row starts go out a second time as a bare list of big-endian words, without sector
        // headers.
        memset(sector, 0, PCD_SECTOR);
        for (int i = 0; i < 257; i++)
            sector[2 * i] = (u8)(st->rows4[i] >> 8), sector[2 * i + 1] = (u8)st->rows4[i];
        ok = ok && write_all(d, sector, PCD_SECTOR);
        memset(sector, 0, PCD_SECTOR);
        pcd_table_store(pcd_writer_table(d->huff_class), sector);
        ok = ok && write_all(d, sector, PCD_SECTOR) && write_all(d, st->base4.data, st->base4.length);
    }
    if (ok && d->order == 2) {
        ok = write_all(d, attr, PCD_SECTOR) && write_row_table(d, st->rows16, 2048, sector);
        for (int half = 0; ok && half < 2; half++) {
            memset(sector, 0, PCD_SECTOR);
            for (int i = 0; i < 1024; i++)
                sector[2 * i] = (u8)(st->rows16[1024 * half + i] >> 8),
                sector[2 * i + 1] = (u8)st->rows16[1024 * half + i];
            ok = write_all(d, sector, PCD_SECTOR);
        }
        memset(sector, 0, 2 * PCD_SECTOR);
        const pcd_code_table *t = pcd_writer_table(d->huff_class < 2 ? d->huff_class : 3);
        u32 at = 0;
        // The same table is stored three times back to back, as luma and both chroma planes were
        // all coded with lookup16.
        for (int i = 0; i < 3; i++)
            at += pcd_table_store(t, sector + at);
        ok = ok && write_all(d, sector, 2 * PCD_SECTOR) && write_all(d, st->base16.data, st->base16.length);
    }
    lib_free(sector);
    return ok;
}

static int pcd_end(file_device *dev)
{
    pcd_device *d = (pcd_device *)dev;
    // Zeroed so that the cleanup below can run whichever step failed.
    pack_levels l{};
    pack_streams *st = (pack_streams *)lib_calloc_or_fail(1, sizeof(pack_streams));
    int ok = st && make_levels(d, &l);
    if (ok && d->order >= 1)
        ok = code_4base(d, &l, st);
    ok = ok && write_pack(d, &l, st);
    lib_free(l.block);
    if (st) {
        pcd_bits_free(&st->base4);
        pcd_bits_free(&st->base16);
        lib_free(st);
    }
    free_planes(d);
    return ok;
}

static void pcd_destroy(file_device *dev) { free_planes((pcd_device *)dev); }

static const file_writer pcd_writer = {
    "pcd", "pf%s.pcd", 601032, sizeof(pcd_device), CSC_YC1C2, 0, 1, 0,
    pcd_open, pcd_begin, pcd_row, pcd_end, pcd_abort, pcd_destroy,
};

int pcd_device_register(void) { return filedev_register<pcd_writer>(filedev_info_none); }
