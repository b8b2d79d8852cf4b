// The TIFF writer's rows: gathering, premultiplication and CMYK conversion, packing into the
// written layout (samples, planes, YCbCr units, halftoned bits, palette indices), writing by
// scanline or by block, and JPEG block rows coded in software and written raw behind their header.
#include <cmath>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/icc/icc.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/pix/pix.h"
#include "pfvra/scr/scr.h"
#include "pfvra/tiff/tiff_writer.h"

static i32 ceil_div(i32 v, i32 d) { return (v + d - 1) / d; }

static int subsampled(const tiff_device *d) { return (d->sub_h > 1 || d->sub_v > 1) && d->compression != COMPRESSION_JPEG; }

static i32 rendered_width(const tiff_device *d) { return d->frame.rec.width; }

// Rows of plane p in one block: chroma planes of separate subsampled data and every unit row of
// contiguous subsampled data cover v rows.
static i32 plane_rows(const tiff_device *d, i32 p, i32 rows)
{
    if (!subsampled(d))
        return rows;
    if (d->contiguous || p == 1 || p == 2)
        return ceil_div(rows, d->sub_v);
    return rows;
}

// ---- the built-in separation ----

// x / 255 rounded, for x up to 255 * 255, in 16-bit arithmetic (so that the loop below runs on
// vector lanes).
static inline u16 div255(u16 x)
{
    u16 t = (u16)(x + 128);
    return (u16)((t + (t >> 8)) >> 8);
}

// K is C'M'Y' / 255^2 rounded in two steps, each x / 255 rounded.
void tiff_cmyk_row(const u8 *src, u8 *dst, i32 n)
{
    for (i32 i = 0; i < n; i++) {
        u16 c = (u16)(255 - src[4 * i]), m = (u16)(255 - src[4 * i + 1]), y = (u16)(255 - src[4 * i + 2]);
        u16 k = div255((u16)(div255((u16)(c * m)) * y));
        dst[4 * i] = (u8)(c - k);
        dst[4 * i + 1] = (u8)(m - k);
        dst[4 * i + 2] = (u8)(y - k);
        dst[4 * i + 3] = (u8)k;
    }
}

csc_converter *tiff_cmyk_device_converter(void)
{
    csc_converter *lab = csc_space_converter(CSC_LAB, CSC_RGB_LINEAR, 0);
    csc_converter *range = lab ? csc_new(3, 3) : nullptr;
    static const int ch[3] = {0, 1, 2};
    static const csc_bound bytes[3] = {{0, 255}, {0, 255}, {0, 255}};
    int ok = range && csc_set_input_space(range, CSC_RGB_LINEAR) && csc_add_range_map(range, 3, ch, bytes) &&
             csc_build(range);
    csc_converter *joined = ok ? csc_concat(lab, range) : nullptr;
    csc_release(lab);
    csc_release(range);
    return joined;
}

// The render-to-device converter, or null when it changes nothing (`*ok` 0 after an error).
static csc_converter *render_to_device(int *ok)
{
    csc_converter *c = csc_render_to_device();
    *ok = c != nullptr;
    if (c && csc_is_identity(c)) {
        csc_release(c);
        c = nullptr;
    }
    return c;
}

static int map_channels(csc_converter *c, const char *param, i32 outputs)
{
    if (c->in_count == 3 && c->out_count == outputs)
        return 1;
    return err_issue_sdddd(TIFFW_ERR_MAP_CHANNELS, param, c->in_count, c->out_count, 3, outputs), 0;
}

csc_converter *tiff_output_map(const char *param, const char *map, i32 outputs)
{
    csc_converter *c = csc_load_file(map);
    if (c && !map_channels(c, param, outputs)) {
        csc_release(c);
        c = nullptr;
    }
    return c;
}

int tiff_device_colour(device_record *r, i32 map_outputs, i32 space, i32 cmyk, i32 tag_error, const char *device)
{
    const char *map = nullptr, *tag = nullptr;
    r->render_converter = nullptr;
    if (pri_get_param("output_color_map", &map, nullptr) && map) {
        r->render_space = 0;
        return (r->render_converter = tiff_output_map("output_color_map", map, map_outputs)) != nullptr;
    }
    if (pri_get_param("output_color_tag", &tag, nullptr) && tag) {
        r->render_space = csc_space_by_name(tag);
        if (r->render_space > 0)
            return 1;
        if (device)
            return err_issue_sss(tag_error, device, "output_color_tag", tag), 0;
        return err_issue_ss(tag_error, "output_color_tag", tag), 0;
    }
    r->render_space = cmyk ? 0 : space;
    return !cmyk || (r->render_converter = tiff_cmyk_device_converter()) != nullptr;
}

int tiff_separation_make(tiff_separation *sep, const char *param, const char *map, int converted)
{
    sep->conv = nullptr;
    sep->from_file = map != nullptr;
    sep->ready = 0;
    csc_converter *file = nullptr;
    if (map && !(file = tiff_output_map(param, map, 4)))
        return 0;
    int ok = 1;
    csc_converter *before = converted ? nullptr : render_to_device(&ok);
    if (!ok) {
        csc_release(file);
        return 0;
    }
    if (file && before) {
        sep->conv = csc_concat(before, file);
        csc_release(before);
        csc_release(file);
        if (!sep->conv)
            return 0;
    } else {
        sep->conv = file ? file : before;
    }
    sep->ready = 1;
    return 1;
}

int tiff_separate(const tiff_separation *sep, const u8 *src, u8 *dst, i32 n)
{
    if (sep->conv) {
        const u8 *in[3] = {src, src + 1, src + 2};
        u8 *out[4] = {dst, dst + 1, dst + 2, dst + 3};
        if (!csc_convert(sep->conv, n, in, out, 4, 4))
            return 0;
        if (sep->from_file)
            return 1;
        src = dst;
    }
    tiff_cmyk_row(src, dst, n);
    return 1;
}

void tiff_separation_release(tiff_separation *sep)
{
    csc_release(sep->conv);
    sep->conv = nullptr;
    sep->ready = 0;
}

// ---- set-up shared with the EPS device ----

scr_set *tiff_screen_set(const char *name, f64 index, f64 frequency, f64 resolution, i32 channels)
{
    if (!name || !*name) {
        name = scr_screen_file_name((i32)floor(index + 0.5));
        if (!name)
            return nullptr;
    }
    scr_file *f = scr_read_file(name);
    if (!f)
        return nullptr;
    scr_set *set = scr_create(f, frequency, resolution, channels, nullptr);
    scr_file_release(f);
    return set;
}

void tiff_reduced_frame(device_record *r, const f64 area[4], f64 res_x, f64 res_y, i32 width, i32 height,
                        i32 reduction, i32 halftone, i32 bits)
{
    f64 x = res_x / reduction, y = res_y / reduction;
    r->width = width / reduction;
    r->height = height / reduction;
    r->x_resolution = (f32)x;
    r->y_resolution = (f32)y;
    f64 gain = 0;
    if (!pri_get_param("dot_gain", nullptr, &gain) || std::isnan(gain))
        gain = 0;
    r->dot_gain = (f32)(gain / reduction);
    r->tone_step = halftone ? 1.0f / 256 : 1.0f / (f32)(1 << bits);
    f64 *m = r->default_matrix;
    m[0] = x;
    m[1] = m[2] = 0;
    m[3] = -y;
    m[4] = -x * area[0];
    m[5] = y * area[1] + r->height;
}

// ---- buffers ----

static void plane_table(tiff_device *d)
{
    i32 bw = d->block_width, samples = d->written_samples + d->alpha;
    i32 h = d->sub_h, v = d->sub_v;
    d->planes = d->contiguous ? 1 : samples;
    for (i32 p = 0; p < d->planes; p++) {
        u32 row;
        if (d->compression == COMPRESSION_JPEG)
            row = (u32)bw * 4;
        else if (subsampled(d) && d->contiguous)
            row = (u32)(bw / h) * (u32)(h * v * (1 + d->alpha) + 2);
        else if (subsampled(d) && (p == 1 || p == 2))
            row = (u32)(bw / h);
        else
            row = (u32)(((u64)bw * (d->contiguous ? samples : 1) * d->bits + 7) / 8);
        d->plane_row_bytes[p] = row;
        d->plane_block_bytes[p] = row * (u32)plane_rows(d, p, d->block_length);
    }
    d->block_bytes = 0;
    for (i32 p = 0; p < d->planes; p++)
        d->block_bytes += d->plane_block_bytes[p];
}

int tiffw_buffers(tiff_device *d)
{
    plane_table(d);
    u64 all = (u64)d->block_bytes * (u64)d->block_columns;
    if (d->block_bytes == 0 || all > 0x40000000u)
        return err_issue_dd(TIFFW_ERR_TOO_LARGE, d->width, d->height), 0;
    i32 rw = rendered_width(d);
    if (d->blocked) {
        if (!(d->blocks = (u8 **)lib_calloc_or_fail((u32)d->block_columns, sizeof(u8 *))))
            return 0;
        for (i32 j = 0; j < d->block_columns; j++)
            if (!(d->blocks[j] = (u8 *)lib_calloc_or_fail(1, d->block_bytes)))
                return 0;
    } else if (!d->direct && !(d->row_buffer = (u8 *)lib_calloc_or_fail(1, d->plane_row_bytes[0])))
        return 0;
    if (d->rows_per_gather > 1 || d->associated || d->photometric == PHOTOMETRIC_SEPARATED)
        if (!(d->gather = (u8 *)lib_calloc_or_fail((u32)d->rows_per_gather, (u32)rw * 4)))
            return 0;
    i32 samples = d->written_samples + d->alpha;
    if (d->halftone && d->contiguous && samples > 1)
        if (!(d->bit_rows = (u8 *)lib_calloc_or_fail((u32)samples, (u32)ceil_div(d->width, 8) + 8)))
            return 0;
    return 1;
}

void tiffw_free_buffers(tiff_device *d)
{
    for (i32 j = 0; d->blocks && j < d->block_columns; j++)
        lib_free(d->blocks[j]);
    lib_free(d->blocks);
    lib_free(d->row_buffer);
    lib_free(d->gather);
    lib_free(d->bit_rows);
    d->blocks = nullptr;
    d->row_buffer = d->gather = d->bit_rows = nullptr;
}

// ---- packing ----

// YCbCr units of h x v pixels from the gathered rows: contiguous data writes each unit's Y
// samples row by row, then Cb and Cr (each the mean over the unit, rounded), then its alpha
// samples; separate data its Y and alpha rows and one row of Cb and Cr means.  Pixels past the
// last rendered one repeat it.
static void pack_units(const tiff_device *d, u8 *const *rows, i32 start, i32 count, u8 *const *dst)
{
    i32 h = d->sub_h, v = d->sub_v, n = h * v, units = ceil_div(count, h);
    i32 last = rendered_width(d) - 1;
    for (i32 u = 0; u < units; u++) {
        u32 cb = 0, cr = 0;
        u8 *out = d->contiguous ? dst[0] + (u32)u * (u32)(n * (1 + d->alpha) + 2) : nullptr;
        for (i32 j = 0; j < v; j++)
            for (i32 i = 0; i < h; i++) {
                i32 x = start + u * h + i;
                const u8 *px = rows[j] + 4 * (x < last ? x : last);
                cb += px[1];
                cr += px[2];
                if (d->contiguous) {
                    out[j * h + i] = px[0];
                    if (d->alpha)
                        out[n + 2 + j * h + i] = px[3];
                } else {
                    u32 at = (u32)(u * h + i);
                    dst[0][(u32)j * d->plane_row_bytes[0] + at] = px[0];
                    if (d->alpha)
                        dst[3][(u32)j * d->plane_row_bytes[3] + at] = px[3];
                }
            }
        u8 mcb = (u8)((cb + (u32)n / 2) / (u32)n), mcr = (u8)((cr + (u32)n / 2) / (u32)n);
        if (d->contiguous) {
            out[n] = mcb;
            out[n + 1] = mcr;
        } else {
            dst[1][u] = mcb;
            dst[2][u] = mcr;
        }
    }
}

// One file row of `count` file pixels from file pixel x0, taken from rendered row `src`, into the
// plane rows `dst`.
static void pack_row(tiff_device *d, const u8 *src, i32 x0, i32 count, i32 y, u8 *const *dst)
{
    i32 r = d->reduction, start = x0 / r, rw = rendered_width(d);
    i32 avail = rw - start;
    i32 samples = d->written_samples + d->alpha;
    int invert = d->photometric == PHOTOMETRIC_MINISWHITE;
    if (d->halftone) {
        i32 n = ceil_div(count, r);
        if (n > avail)
            n = avail;
        u8 *planes[TIFF_MAX_PLANES];
        for (i32 p = 0; p < samples; p++)
            planes[p] = d->contiguous && samples > 1 ? d->bit_rows + (u32)p * (u32)(ceil_div(d->width, 8) + 8) : dst[p];
        pix_halftone_row(d->screens, src, planes, d->contiguous && samples > 1 ? dst[0] : nullptr, samples, d->alpha,
                         x0, y, start, n, ceil_div(count, r), r, invert);
        return;
    }
    if (d->photometric == PHOTOMETRIC_PALETTE) {
        i32 step = d->contiguous ? samples : 1;
        u8 *alpha = d->alpha ? (d->contiguous ? dst[0] + 1 : dst[1]) : nullptr;
        i32 n = count < avail ? count : avail;
        scr_dither_palette(dst[0], alpha, n, x0, y, src + 4 * (size_t)start, step, step);
        for (i32 i = n; i < count; i++) {   // past the rendered width: the last index again
            dst[0][i * step] = dst[0][(n - 1) * step];
            if (alpha)
                alpha[i * step] = alpha[(n - 1) * step];
        }
        return;
    }
    pix_convert_params p = {};
    p.src = src;
    p.dst = dst;
    p.n = avail;
    p.width = count;
    p.samples = samples;
    p.alpha = d->alpha;
    p.chunky = d->contiguous;
    p.start = start;
    p.bits = d->bits;
    p.lab = d->photometric == PHOTOMETRIC_CIELAB;
    p.whole = d->compression == COMPRESSION_JPEG;
    p.invert = invert && !p.whole;
    p.threshold = (u32)d->threshold;
    pix_convert_row(&p);
    if (!p.whole)
        return;
    // JPEG components are the first bytes of each 4-byte pixel: grey's alpha moves next to it,
    // and MinIsWhite inverts the grey alone.
    u8 *px = dst[0];
    for (i32 i = 0; i < count; i++, px += 4) {
        if (invert)
            px[0] = (u8)~px[0];
        if (d->alpha && d->written_samples == 1)
            px[1] = px[3];
    }
}

// Plane row pointers for unit row `unit_row` of a block buffer.
static void block_rows_at(const tiff_device *d, u8 *block, i32 unit_row, u8 **dst)
{
    u8 *at = block;
    for (i32 p = 0; p < d->planes; p++) {
        i32 row = unit_row;
        if (subsampled(d) && !d->contiguous && p != 1 && p != 2)
            row = unit_row * d->sub_v;
        dst[p] = at + (u32)row * d->plane_row_bytes[p];
        at += d->plane_block_bytes[p];
    }
}

// ---- JPEG block rows ----

// The tables-only stream of the set for the JPEGTables tag, made once per device.
int tiffw_jpeg_prepare(tiff_device *d)
{
    if (d->jpeg_tables)
        return 1;
    jpeg_compress_struct *e = jpeg_info_encoder(d->jpeg, JPEG_SAMPLES_CODED);
    if (!e)
        return 0;
    jpeg_encoder_set_cut(e, 0);
    int ok = jpeg_try_suppress_tables(e, 0) && jpeg_try_write_tables(e) &&
             jpeg_encoder_take_output(e, &d->jpeg_tables, &d->jpeg_tables_length);
    jpeg_encoder_release(e);
    return ok;
}

// Block row k: each column coded and written raw behind the frame and scan header of its set (a
// copy of the set cut to the rows left for a last strip).  The abort flag is read before each.
static int write_jpeg_row(tiff_device *d, i32 k, i32 rows)
{
    jpeg_info *set = d->jpeg;
    jpeg_info *cut = nullptr;
    if (rows != set->height) {
        if (!(cut = jpeg_info_copy(set)))
            return 0;
        cut->height = rows;
        if (!jpeg_info_finalise(cut)) {
            jpeg_info_release(cut);
            return 0;
        }
        set = cut;
    }
    u8 *header = nullptr;
    u32 hlen = 0;
    int ok = jpeg_info_write_header(set, &header, &hlen);
    for (i32 j = 0; ok && j < d->block_columns; j++) {
        if (rip_aborted()) {
            ok = (err_abort(), 0);
            break;
        }
        u8 *coded = nullptr;
        u32 n = 0;
        ok = rsw_jpeg_encode(set, JPEG_SAMPLES_CODED, (const u32 *)d->blocks[j], &coded, &n);
        u8 *all = ok ? (u8 *)lib_alloc_or_fail(hlen + n) : nullptr;
        if (all) {
            memcpy(all, header, hlen);
            memcpy(all + hlen, coded, n);
            u32 index = (u32)(k * d->block_columns + j);
            tmsize_t w = d->tiled ? TIFFWriteRawTile(d->tif, index, all, hlen + n) : TIFFWriteRawStrip(d->tif, index, all, hlen + n);
            ok = w == (tmsize_t)(hlen + n);
        } else {
            ok = 0;
        }
        lib_free(all);
        lib_free(coded);
    }
    lib_free(header);
    jpeg_info_release(cut);
    return ok;
}

// ---- block rows ----

static int write_block_row(tiff_device *d, i32 k)
{
    i32 rows = d->tiled ? d->block_length : d->height - k * d->block_length;
    if (rows > d->block_length)
        rows = d->block_length;
    if (d->compression == COMPRESSION_JPEG)
        return write_jpeg_row(d, k, rows);
    for (i32 j = 0; j < d->block_columns; j++) {
        u8 *at = d->blocks[j];
        for (i32 p = 0; p < d->planes; p++) {
            u32 index = (u32)(j + (k + p * d->block_rows) * d->block_columns);
            tmsize_t size = (tmsize_t)d->plane_row_bytes[p] * plane_rows(d, p, rows);
            tmsize_t w = d->tiled ? TIFFWriteEncodedTile(d->tif, index, at, size)
                                  : TIFFWriteEncodedStrip(d->tif, index, at, size);
            if (w < 0)
                return 0;
            at += d->plane_block_bytes[p];
        }
    }
    return 1;
}

// The gathered rows (the last of them file row `y`) packed into every block column, and the
// block row written when it is full or the image ends.
static int blocked_rows(tiff_device *d, u8 *const *rows, i32 y)
{
    i32 g = d->rows_per_gather;
    i32 first = y - g + 1;
    i32 unit_row = (first % d->block_length) / g;
    for (i32 j = 0; j < d->block_columns; j++) {
        u8 *dst[TIFF_MAX_PLANES];
        block_rows_at(d, d->blocks[j], unit_row, dst);
        i32 x0 = j * d->block_width;
        if (subsampled(d)) {
            pack_units(d, rows, x0 / d->reduction, d->block_width, dst);
        } else {
            pack_row(d, rows[0], x0, d->block_width, y, dst);
        }
    }
    if ((y + 1) % d->block_length == 0 || (!d->tiled && y + 1 == d->height))
        return write_block_row(d, y / d->block_length);
    return 1;
}

// Writes file row y of an unblocked page.  A strip of one uncompressed row goes to the file from
// the row itself: TIFFWriteScanline would first copy it into the TIFF library's strip buffer.
// Both ways give the same bytes (the library swaps or reverses the row's own bytes alike).
static int write_scanline(tiff_device *d, u8 *row, i32 y)
{
    if (!d->row_strips)
        return TIFFWriteScanline(d->tif, row, (u32)y, 0) == 1;
    tmsize_t bytes = TIFFScanlineSize(d->tif);
    return bytes > 0 && TIFFWriteEncodedStrip(d->tif, (u32)y, row, bytes) == bytes;
}

// One file row (rendered row `src`): gathered, then packed and written when the gather is full.
static int file_row(tiff_device *d, const u8 *src)
{
    i32 rw = rendered_width(d);
    const u8 *use = src;
    if (d->gather) {
        u8 *g = d->gather + (size_t)d->gathered * (size_t)rw * 4;
        if (d->associated) {
            for (i32 i = 0; i < rw; i++) {
                const u8 *m = pix_mul_table[src[4 * i + 3]];
                g[4 * i] = m[src[4 * i]];
                g[4 * i + 1] = m[src[4 * i + 1]];
                g[4 * i + 2] = m[src[4 * i + 2]];
                g[4 * i + 3] = src[4 * i + 3];
            }
        } else if (d->photometric == PHOTOMETRIC_SEPARATED) {
            if (!tiff_separate(&d->sep, src, g, rw))
                return 0;
        } else {
            memcpy(g, src, (size_t)rw * 4);
        }
        use = g;
    }
    i32 y = d->row_counter;
    if (++d->gathered < d->rows_per_gather) {
        d->row_counter++;
        return 1;
    }
    d->gathered = 0;
    u8 *rows[4];
    for (i32 i = 0; i < d->rows_per_gather; i++)
        rows[i] = d->gather ? d->gather + (size_t)i * (size_t)rw * 4 : (u8 *)use;
    int ok;
    if (d->blocked) {
        ok = blocked_rows(d, rows, y);
    } else if (d->packed_as_rendered) {
        ok = write_scanline(d, rows[0], y);
    } else {
        // A plain row of 8-bit samples, its own strip, is packed where the file's writes gather it.
        u8 *room = d->row_strips && d->bits == 8 && !d->halftone && d->photometric != PHOTOMETRIC_PALETTE
                       ? tiff_ring_room(d->tif, d->plane_row_bytes[0])
                       : nullptr;
        u8 *dst[1] = {room ? room : d->row_buffer};
        pack_row(d, rows[0], 0, d->width, y, dst);
        ok = write_scanline(d, dst[0], y);
    }
    d->row_counter++;
    return ok;
}

// A rendered row: written as it is (direct writing), or used r times as the next file rows; after
// the image's last row a tiled page repeats it to fill its last block row.
int tiffw_row(file_device *dev, const u8 *pixels, i32)
{
    tiff_device *d = (tiff_device *)dev;
    if (!d->tif)
        return err_issue_s(FILEDEV_ERR_WRITE, dev->file_name ? dev->file_name : ""), 0;
    if (d->direct) {
        if (!write_scanline(d, (u8 *)pixels, d->row_counter))
            return 0;
        d->row_counter++;
        return 1;
    }
    for (i32 i = 0; i < d->reduction; i++)
        if (!file_row(d, pixels))
            return 0;
    if (d->tiled && d->row_counter == d->height)
        while (d->row_counter % d->block_length)
            if (!file_row(d, pixels))
                return 0;
    return 1;
}

// The end of a page: every row has reached its block (the height is a multiple of the vertical
// subsampling, so no gather is left open).
int tiffw_finish(tiff_device *d)
{
    if (!d->tif)
        return 0;
    if (d->row_counter < d->height || d->gathered)
        return err_issue_ddd(FILEDEV_ERR_BAND, 0, d->width, d->height - d->row_counter), 0;
    return 1;
}
