// GIF pixels: the palette in the render space, the LZW decoder, row segments served in file
// order, and whole images (interlaced ones row by row in file order, gaps filled from the rows of
// earlier passes) decoded into a raster image.
//
// Data that ends, or breaks a rule of the code stream, ends the image's data there: the pixels
// after it are the fill byte, and no error stays behind (a truncated GIF file still shows).
#include <cstdio>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/gif/gif_private.h"
#include "pfvra/images/raster.h"
#include "pfvra/si/card_buffer.h"

// Whole images above this many pixels are not held (a 16-bit GIF screen could ask for 4 GB).
static const u64 k_max_whole_pixels = 1u << 28;

// ---- set-up ----

void gif_decoder_free(gif_source *s)
{
    lib_free(s->lzw);
    s->lzw = nullptr;
}

static int short_data(gif_source *s)
{
    if (!stream_check_error(s->file))
        err_issue_s(GIF_ERR_SHORT, s->name);
    return 0;
}

// The colour table through the caller's interpretation (RGB by default) into 4-byte entries with
// alpha 255, the transparent index with alpha 0; entries past the table are black.
static int load_palette(gif_source *s, gif_lzw *z)
{
    csc_converter *c = csc_to_render_converter(s->cmap || s->space ? s->space : CSC_RGB, s->cmap);
    if (!c)
        return 0;
    int ok = csc_input_channels(c) == 3;
    if (!ok)
        err_issue_ssdd(GIF_ERR_COLOUR_MAP, "GIF", s->name, csc_input_channels(c), 3);
    u8 raw[256][3] = {};
    ok = ok && (stream_seek(s->file, s->palette_pos, SEEK_SET) == 0 || short_data(s)) &&
         (stream_read(raw, 3, (u32)s->palette_count, s->file) == (u32)s->palette_count || short_data(s));
    for (int i = 0; ok && i < 256; i++)
        memcpy(z->palette[i], raw[i], 3);
    if (ok && !csc_is_identity(c)) {
        u8 *p = &z->palette[0][0];
        const u8 *in[3] = {p, p + 1, p + 2};
        u8 *out[3] = {p, p + 1, p + 2};
        ok = csc_output_channels(c) <= 4 && csc_convert(c, 256, in, out, 4, 4);
    }
    csc_release(c);
    for (int i = 0; i < 256; i++)
        z->palette[i][3] = 255;
    if (s->transparent)
        z->palette[s->transparent_index][3] = 0;
    return ok;
}

static void reset_table(gif_lzw *z)
{
    z->width = z->min_size + 1;
    z->limit = 2 * z->clear;
    z->next = z->clear + 2;
}

int gif_decoder_start(gif_source *s)
{
    gif_decoder_free(s);
    gif_lzw *z = (gif_lzw *)lib_calloc_or_fail(1, sizeof(gif_lzw));
    if (!z)
        return 0;
    // A file that ends before the code size has no data: every pixel is the fill byte.
    u8 size = 8;
    int had_error = err_pending();
    int ok = load_palette(s, z) && (stream_seek(s->file, s->data_pos, SEEK_SET) == 0 || short_data(s));
    if (ok && stream_read(&size, 1, 1, s->file) != 1) {
        if (stream_check_error(s->file))
            ok = 0;
        else if (!had_error)
            err_clear();
        z->ended = 1;
        size = 8;
    }
    if (ok && size > 8) {
        err_issue_sdd(GIF_ERR_CODE_SIZE, s->name, size, s->image_number);
        ok = 0;
    }
    if (!ok) {
        lib_free(z);
        return 0;
    }
    z->min_size = size;
    z->clear = 1 << size;
    z->end = z->clear + 1;
    reset_table(z);
    z->after_clear = 1;
    z->fill = s->transparent ? (u8)s->transparent_index : 0;
    s->lzw = z;
    return 1;
}

// ---- codes ----

// Ends the data: a rule broken here only ends the image's data (an error raised for it is
// dropped unless one was pending before).
static void end_data(gif_lzw *z, int had_error)
{
    if (!had_error)
        err_clear();
    z->ended = 1;
    z->ended_at = z->produced;
    z->sp = 0;
}

// The next byte of the file: -1 at its end, -2 when it cannot be read (the stream's error, or no
// read buffer to be had, recorded).
static int next_byte(gif_source *s)
{
    int b = stream_getc_inline(s->file);
    if (b >= 0)
        return b;
    if (!s->file->read_buf)
        return err_no_memory(), -2;
    return stream_check_error(s->file) ? -2 : -1;
}

// The next code; -1 when the data ends (an empty sub-block where codes go on, or the end of the
// file), -2 when the file cannot be read.
static i32 read_code(gif_source *s, gif_lzw *z)
{
    while (z->bit_count < z->width) {
        if (z->block_left == 0) {
            int n = next_byte(s);
            if (n <= 0)
                return n == 0 ? err_issue_sd(GIF_ERR_EMPTY_BLOCK, s->name, s->image_number), -1 : n;
            z->block_left = n;
        }
        int b = next_byte(s);
        if (b < 0)
            return b;
        z->block_left--;
        z->bits |= (u32)b << z->bit_count;
        z->bit_count += 8;
    }
    i32 code = (i32)(z->bits & ((1u << z->width) - 1));
    z->bits >>= z->width;
    z->bit_count -= z->width;
    return code;
}

// The first code after a clear code (or at the start) must be a literal.
static i32 after_clear(gif_source *s, gif_lzw *z, i32 code)
{
    reset_table(z);
    while (code == z->clear)
        code = read_code(s, z);
    if (code < 0)
        return code;
    if (code >= z->clear)
        return err_issue_sd(GIF_ERR_CLEAR, s->name, s->image_number), -1;
    z->after_clear = 0;
    z->prev = z->first = code;
    return code;
}

// One pixel (palette index); -1 when the data ends here, -2 when the file cannot be read.
static i32 next_index(gif_source *s, gif_lzw *z)
{
    if (z->sp > 0)
        return z->stack[--z->sp];
    if (z->ended)
        return -1;
    i32 code = z->after_clear ? z->clear : read_code(s, z);
    if (code < 0)
        return code;
    if (code == z->clear)
        return after_clear(s, z, z->after_clear ? z->clear : code);
    if (code == z->end)
        return err_issue_sd(GIF_ERR_END, s->name, s->image_number), -1;
    if (code > z->next || (code == z->next && z->next >= GIF_MAX_CODES))
        return err_issue_sd(GIF_ERR_CODE, s->name, s->image_number), -1;
    i32 in = code;
    if (code == z->next) {
        z->stack[z->sp++] = (u8)z->first;
        code = z->prev;
    }
    while (code >= z->clear) {
        z->stack[z->sp++] = z->suffix[code];
        code = z->prefix[code];
    }
    z->first = code;
    z->stack[z->sp++] = (u8)code;
    if (z->next < z->limit) {
        z->prefix[z->next] = (u16)z->prev;
        z->suffix[z->next] = (u8)z->first;
        z->next++;
        if (z->next == z->limit && z->width < 12) {
            z->width++;
            z->limit *= 2;
        }
    }
    z->prev = in;
    return z->stack[--z->sp];
}

// n palette indices into out (null: decoded and dropped); past the end of the data, the fill.
// 0 only when the file cannot be read.
static int decode(gif_source *s, gif_lzw *z, u8 *out, i64 n)
{
    int had_error = err_pending();
    for (i64 i = 0; i < n; i++) {
        i32 v = z->ended ? -1 : next_index(s, z);
        if (v == -2)
            return 0;
        if (v < 0 && !z->ended)
            end_data(z, had_error);
        if (out)
            out[i] = v < 0 ? z->fill : (u8)v;
        z->produced++;
    }
    return 1;
}

static void look_up(const gif_lzw *z, const u8 *idx, u8 *out, i32 n)
{
    for (i32 i = 0; i < n; i++)
        memcpy(out + 4 * i, z->palette[idx[i]], 4);
}

// ---- rows in file order ----

card_buffer *gif_row_segment(gif_source *s, i32 row, i32 first, i32 count)
{
    const image_description &d = s->description;
    if (row < 0 || row >= d.height || first < 0 || count < 0 || first > d.width - count)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first, count), nullptr;
    if (!s->lzw && !gif_decoder_start(s))
        return nullptr;
    gif_lzw *z = s->lzw;
    i64 at = (i64)row * d.width + first;
    if (at < z->produced)
        return err_issue_sddd(GIF_ERR_ROW_ORDER, s->name, row, first, s->image_number), nullptr;
    card_buffer *b = pixel_strip_new(0, (u32)count);
    if (!b)
        return nullptr;
    u8 *px = (u8 *)b->data;
    u8 *idx = px + 3 * (size_t)count;   // the indices at the end of the buffer, looked up forwards
    if (!decode(s, z, nullptr, at - z->produced) || !decode(s, z, idx, count)) {
        card_buffer_drop(b);
        return nullptr;
    }
    look_up(z, idx, px, count);
    return b;
}

// ---- whole images ----

// Image row of file row r of an interlaced image of height h.
static i32 interlaced_row(i32 r, i32 h)
{
    i32 p1 = (h + 7) / 8, p2 = (h + 3) / 8, p3 = (h + 1) / 4;
    if (r < p1)
        return 8 * r;
    if ((r -= p1) < p2)
        return 8 * r + 4;
    if ((r -= p2) < p3)
        return 4 * r + 2;
    return 2 * (r - p3) + 1;
}

// The row an interlaced row was interlaced with: 8k for 8k + 4, 4k for 4k + 2, 2k for 2k + 1,
// the previous pass-1 row for a pass-1 row; -1 for row 0.
static i32 earlier_row(i32 y)
{
    if (y % 8 == 0)
        return y - 8;
    if (y % 8 == 4)
        return y - 4;
    if (y % 4 == 2)
        return y - 2;
    return y - 1;
}

// Every row decoded in file order into `rows`; a row the data did not reach to its end takes the
// rest from the earlier row it was interlaced with.
static int decode_interlaced(gif_source *s, gif_lzw *z, u8 *rows)
{
    i32 w = s->description.width, h = s->description.height;
    for (i32 r = 0; r < h; r++) {
        i32 y = interlaced_row(r, h);
        u8 *row = rows + (size_t)y * w;
        if (!decode(s, z, row, w))
            return 0;
        i64 start = (i64)r * w;
        if (!z->ended || z->ended_at >= start + w)
            continue;
        i32 from = z->ended_at > start ? (i32)(z->ended_at - start) : 0;
        i32 e = earlier_row(y);
        if (e >= 0)
            memcpy(row + from, rows + (size_t)e * w + from, (size_t)(w - from));
    }
    return 1;
}

static int fill_raster(gif_source *s, gif_lzw *z, u8 *rows)
{
    i32 w = s->description.width, h = s->description.height;
    u8 *line;
    for (i32 y = 0; y < h; y++) {
        if (!raster_image_next_line(s->raster, &line) || !line)
            return 0;
        const u8 *idx = rows + (s->interlaced ? (size_t)y * w : 0);
        if (!s->interlaced && !decode(s, z, rows, w))
            return 0;
        look_up(z, idx, line, w);
    }
    return raster_image_next_line(s->raster, &line);
}

int gif_decode_whole(gif_source *s)
{
    i32 w = s->description.width, h = s->description.height;
    if ((u64)w * (u64)h > k_max_whole_pixels)
        return err_issue_sddd(GIF_ERR_SIZE, s->name, s->image_number, w, h), 0;
    if (!s->lzw && !gif_decoder_start(s))
        return 0;
    gif_lzw *z = s->lzw;
    if (z->produced > 0 && !gif_decoder_start(s))
        return 0;
    z = s->lzw;
    u8 *rows = (u8 *)lib_alloc_or_fail(s->interlaced ? (u32)w * (u32)h : (u32)w);
    s->raster = rows ? raster_image_new(w, h, 8, 3, 1, 0, !s->transparent, s->uses,
                                        s->quality > 0 ? s->quality : 75.0f, nullptr, 0)
                     : nullptr;
    int ok = s->raster && (!s->interlaced || decode_interlaced(s, z, rows)) && fill_raster(s, z, rows);
    lib_free(rows);
    gif_decoder_free(s);
    if (!ok) {
        raster_image_release(s->raster);
        s->raster = nullptr;
    }
    return ok;
}
