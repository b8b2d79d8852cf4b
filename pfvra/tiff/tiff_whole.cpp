// The whole-image decode: images whose blocks are too large to read per request are decoded
// once, top to bottom, into a raster image that then serves every request.  Rows that need no
// colour rule are held as read (the file's bits, colour channels and alpha); all others as
// delivered 4-byte pixels (8 bits, 3 colour channels and alpha), made by the same routine as on
// the block path, so both paths give the same pixels.
//
// Contiguous strips that the TIFF library decodes are read by scanline, so that a file of one
// large strip never needs the strip in memory; tiles, separate planes, widened YCbCr units and
// JPEG data are read a block row at a time.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/images/raster.h"
#include "pfvra/tiff/tiff_private.h"

struct whole {
    tiff_file_state *fs;
    raster_image *img;
    int plain;
    u32 *pixels;        // one delivered row (converted rows)
};

static int by_scanline(const tiff_file_state *fs)
{
    return !fs->tiled && fs->planar == PLANARCONFIG_CONTIG && fs->compression != COMPRESSION_JPEG &&
           fs->sub_h == 1 && fs->sub_v == 1;
}

// One image row from its canonical source row: copied and fixed up, or turned into pixels.
static int put_row(whole *w, const tiff_block_layout *l, const u8 *src, i32 y)
{
    u8 *line;
    if (!raster_image_next_line(w->img, &line) || !line)
        return 0;
    if (w->plain) {
        u32 n = (u32)raster_image_row_bytes(w->img);
        memcpy(line, src + (u32)y * l->row_bytes, n < l->row_bytes ? n : l->row_bytes);
        tb_plain_fixup(w->fs, line, w->fs->width * w->fs->samples);
        return 1;
    }
    tb_pixels(w->fs, l, src, y, 0, w->fs->width, w->pixels);
    memcpy(line, w->pixels, (size_t)w->fs->width * 4);
    return 1;
}

static int fill_scanlines(whole *w)
{
    tiff_file_state *fs = w->fs;
    tiff_block_layout l;
    tb_layout(fs, &l, 1);
    u8 *row = (u8 *)lib_calloc_or_fail(1, l.row_bytes);
    int ok = row != nullptr;
    for (i32 y = 0; ok && y < fs->height; y++) {
        ok = TIFFReadScanline(fs->tif, row, (u32)y, 0) == 1;
        if (!ok && !err_pending())
            err_issue_s(TIFF_ERR_SHORT_BLOCK, fs->name);
        ok = ok && put_row(w, &l, row, 0);
    }
    lib_free(row);
    return ok;
}

// A block row of canonical blocks, then its rows assembled from the columns' pieces (the last
// piece cut at the image's right edge).
static int fill_blocks(whole *w)
{
    tiff_file_state *fs = w->fs;
    tiff_block_layout l;
    tb_layout(fs, &l, 0);
    u8 **blocks = (u8 **)lib_calloc_or_fail((u32)fs->block_columns, sizeof(u8 *));
    u64 row_bytes = (u64)l.row_bytes * (u64)fs->block_columns;
    u8 *assembled = w->plain && fs->block_columns > 1 && row_bytes <= TIFF_MAX_BLOCK_BYTES
                        ? (u8 *)lib_calloc_or_fail(1, (u32)row_bytes)
                        : nullptr;
    int ok = blocks && (!w->plain || fs->block_columns == 1 || assembled);
    for (i32 k = 0; ok && k < fs->block_rows; k++) {
        for (i32 j = 0; ok && j < fs->block_columns; j++)
            ok = (blocks[j] = tb_read_block(fs, k, j, &l)) != nullptr;
        i32 rows = fs->height - k * fs->block_length;
        rows = rows < fs->block_length ? rows : fs->block_length;
        for (i32 y = 0; ok && y < rows; y++) {
            if (fs->block_columns == 1) {
                ok = put_row(w, &l, blocks[0], y);
                continue;
            }
            if (w->plain) {
                for (i32 j = 0; j < fs->block_columns; j++)
                    memcpy(assembled + (u64)j * l.row_bytes, blocks[j] + (u32)y * l.row_bytes, l.row_bytes);
                tiff_block_layout row_layout = l;
                row_layout.row_bytes = (u32)row_bytes;
                ok = put_row(w, &row_layout, assembled, 0);
                continue;
            }
            u8 *line;
            ok = raster_image_next_line(w->img, &line) && line;
            for (i32 j = 0; ok && j < fs->block_columns; j++) {
                i32 x0 = j * fs->block_width, n = fs->width - x0 < l.width ? fs->width - x0 : l.width;
                tb_pixels(fs, &l, blocks[j], y, 0, n, w->pixels + x0);
            }
            if (ok)
                memcpy(line, w->pixels, (size_t)fs->width * 4);
        }
        for (i32 j = 0; blocks && j < fs->block_columns; j++) {
            lib_free(blocks[j]);
            blocks[j] = nullptr;
        }
    }
    lib_free(assembled);
    lib_free(blocks);
    return ok;
}

int tw_decode_whole(tiff_file_state *fs)
{
    whole w = {fs, nullptr, 0, nullptr};
    tiff_block_layout l;
    tb_layout(fs, &l, 0);
    w.plain = tb_plain_rows(fs) && (by_scanline(fs) || l.bits >= 8 || fs->block_columns == 1);
    i32 kind = fs->photometric == PHOTOMETRIC_SEPARATED ? 1 : fs->strip_kind;
    if (w.plain)
        w.img = raster_image_new(fs->width, fs->height, l.bits, fs->channels, fs->alpha, 0, 0, fs->uses,
                                 fs->delivered.jpeg_quality, nullptr, fs->strip_kind);
    else
        w.img = raster_image_new(fs->width, fs->height, 8, 3, 1, 0, !fs->alpha, fs->uses,
                                 fs->delivered.jpeg_quality, nullptr, kind);
    int ok = w.img != nullptr;
    if (ok && !w.plain)
        ok = (w.pixels = (u32 *)lib_alloc_or_fail((u32)fs->width * 4)) != nullptr;
    if (ok)
        ok = by_scanline(fs) ? fill_scanlines(&w) : fill_blocks(&w);
    u8 *end;
    if (ok)
        ok = raster_image_next_line(w.img, &end);  // the last strip is coded when the image is full
    lib_free(w.pixels);
    if (!ok) {
        raster_image_release(w.img);
        return 0;
    }
    fs->raster = w.img;
    return 1;
}
