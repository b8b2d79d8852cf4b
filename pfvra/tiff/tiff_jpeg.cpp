// JPEG-compressed TIFF (compression 7): each strip or tile holds an abbreviated JPEG stream whose
// tables may come from the JPEGTables tag.  A run reads one block's data, parses its header after
// the tables into a table set and decodes its rows at the scale divisor in the data's own colour
// space (no colour conversion by the JPEG library).  Whole blocks serve the block and whole-image
// paths; the sequential path keeps one run open and decodes a large strip row by row.
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/images/raster.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/tiff/tiff_private.h"

struct tiff_jpeg_run {
    jpeg_info *set;           // parsed from the block; its parked context decodes
    u8 *data;                 // the block's bytes (pool), read by the context
    u32 size;
    const char *name;         // the file state's
    i32 block;
    i32 rows_out;             // scanlines read so far
    i32 width, height, comps; // of the output at the scale
    i32 first_row;            // sequential path: delivered row of the first scanline
    u8 *row;                  // sequential path: one output row
};

// A tables-only stream: SOI, then marker segments without a frame or scan, then EOI.
static int tables_only(const u8 *b, u32 n)
{
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8)
        return 0;
    u32 p = 2;
    while (p + 2 <= n) {
        if (b[p] != 0xFF)
            return 0;
        while (p < n && b[p] == 0xFF)
            p++;
        if (p >= n)
            return 0;
        u8 m = b[p++];
        if (m == 0xD9)
            return 1;
        if (m == 0xDA || (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC))
            return 0;
        if (p + 2 > n)
            return 0;
        u32 len = (u32)b[p] << 8 | b[p + 1];
        if (len < 2)
            return 0;
        p += len;
    }
    return 0;
}

int tj_check_tables(tiff_file_state *fs)
{
    if (fs->jpeg_tables && !tables_only(fs->jpeg_tables, fs->jpeg_tables_length))
        return err_issue_s(TIFF_ERR_JPEG_TABLES, fs->name), 0;
    return 1;
}

void tj_close(tiff_jpeg_run *run)
{
    if (!run)
        return;
    if (run->set && run->set->coder)
        jpeg_try_abort((j_common_ptr)run->set->coder);
    jpeg_info_release(run->set);
    lib_free(run->data);
    lib_free(run->row);
    lib_free(run);
}

// Reads block `block` whole (its byte count bounded by the file) and starts decoding it.
static int read_data(tiff_file_state *fs, tiff_jpeg_run *run)
{
    u64 count;
    if (!tb_check_block(fs, (u32)run->block, &count))
        return 0;
    if (count == 0 || count > TIFF_MAX_BLOCK_BYTES)
        return err_issue_s(TIFF_ERR_SHORT_BLOCK, fs->name), 0;
    if (!(run->data = (u8 *)lib_alloc_or_fail((u32)count)))
        return 0;
    tmsize_t n = fs->tiled ? TIFFReadRawTile(fs->tif, (u32)run->block, run->data, (tmsize_t)count)
                           : TIFFReadRawStrip(fs->tif, (u32)run->block, run->data, (tmsize_t)count);
    if (n != (tmsize_t)count)
        return err_issue_s(TIFF_ERR_SHORT_BLOCK, fs->name), 0;
    run->size = (u32)count;
    return 1;
}

static int start(tiff_file_state *fs, tiff_jpeg_run *run, i32 divisor)
{
    if (!(run->set = jpeg_info_parse(fs->jpeg_tables, fs->jpeg_tables_length, run->data, run->size)))
        return 0;
    j_decompress_ptr d = (j_decompress_ptr)run->set->coder;
    d->scale_num = 1;
    d->scale_denom = (unsigned)divisor;
    d->out_color_space = d->jpeg_color_space;
    if (!jpeg_try_start_decompress(d))
        return 0;
    if (d->output_components != fs->samples)
        return err_issue_sddd(TIFF_ERR_JPEG_SHAPE, fs->name, run->block, d->output_components, fs->samples), 0;
    run->width = (i32)d->output_width;
    run->height = (i32)d->output_height;
    run->comps = d->output_components;
    return 1;
}

tiff_jpeg_run *tj_open(tiff_file_state *fs, i32 block, i32 divisor)
{
    if (!tj_check_tables(fs))
        return nullptr;
    tiff_jpeg_run *run = (tiff_jpeg_run *)lib_calloc_or_fail(1, sizeof(tiff_jpeg_run));
    if (!run)
        return nullptr;
    run->block = block;
    run->name = fs->name;
    int ok = read_data(fs, run) && start(fs, run, divisor);
    if (ok)
        ok = (run->row = (u8 *)lib_alloc_or_fail((u32)run->width * (u32)run->comps)) != nullptr;
    if (!ok) {
        tj_close(run);
        return nullptr;
    }
    return run;
}

// The next output row into `row` (width x comps bytes); a block that ends early fails with 605088.
int tj_next_row(tiff_jpeg_run *run, u8 *row)
{
    j_decompress_ptr d = (j_decompress_ptr)run->set->coder;
    if (run->rows_out >= run->height || jpeg_try_read_scanlines(d, &row, 1) != 1) {
        if (!err_pending())
            err_issue_sd(TIFF_ERR_NO_SCANLINE, run->name, run->block);
        return 0;
    }
    run->rows_out++;
    return 1;
}

i32 tj_rows_done(const tiff_jpeg_run *run) { return run->rows_out; }

int tj_decode_block(tiff_file_state *fs, i32 block, const tiff_block_layout *l, u8 *dst)
{
    tiff_jpeg_run *run = tj_open(fs, block, fs->divisor);
    if (!run)
        return 0;
    i32 rows = run->height < l->rows ? run->height : l->rows;
    u32 copy = (u32)(run->width < l->width ? run->width : l->width) * (u32)run->comps;
    int ok = 1;
    for (i32 y = 0; ok && y < rows; y++) {
        ok = tj_next_row(run, run->row);
        if (ok)
            memcpy(dst + (u32)y * l->row_bytes, run->row, copy);
    }
    tj_close(run);
    return ok;
}

// ---- the sequential path ----

void tseq_reset(tiff_file_state *fs)
{
    tj_close(fs->seq);
    fs->seq = nullptr;
}

// Decodes the strip that holds `row` up to that row (a row above the current one starts its
// strip again) and delivers the requested pixels at once.
card_buffer *tseq_get_row(tiff_source *src, i32 row, i32 first, i32 count)
{
    tiff_file_state *fs = src->fs;
    i32 d = fs->divisor;
    i32 strip = (i32)((i64)row * d / fs->block_length);
    i32 first_row = (i32)((i64)strip * fs->block_length / d);
    tiff_jpeg_run *run = fs->seq;
    if (!run || run->block != strip || row < run->first_row + run->rows_out - 1) {
        tseq_reset(fs);
        if (strip == fs->bad_strip)   // failed once: not read again for each of its rows
            return err_issue_sd(TIFF_ERR_NO_SCANLINE, fs->name, strip), nullptr;
        if (!(run = fs->seq = tj_open(fs, strip, d))) {
            if (err_code() != ERR_NO_MEMORY)
                fs->bad_strip = strip;
            return nullptr;
        }
        run->first_row = first_row;
    }
    while (run->first_row + run->rows_out <= row)
        if (!tj_next_row(run, run->row)) {
            tseq_reset(fs);
            if (err_code() != ERR_NO_MEMORY)
                fs->bad_strip = strip;
            return nullptr;
        }
    card_buffer *b = pixel_strip_new(0, (u32)count);
    if (!b)
        return nullptr;
    tiff_block_layout l;
    tb_layout(fs, &l, 1);
    l.width = run->width;
    l.row_bytes = (u32)(run->width * run->comps);
    l.plane_bytes = l.row_bytes;
    tb_pixels(fs, &l, run->row, 0, first, count, b->data);
    if (!rsw_convert(src->row_conv, b->data, count)) {
        card_buffer_drop(b);
        return nullptr;
    }
    return b;
}
