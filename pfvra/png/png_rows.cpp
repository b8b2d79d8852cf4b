// PNG rows: inflating the image data chunk by chunk, undoing the row filters, turning samples
// into 32-bit pixels in the render space (palette lookup, or widening and colour conversion with
// the colour key's alpha), serving rows on demand in file order, and decoding whole images,
// Adam7-interlaced ones through a buffer of the even rows.
#include <cstring>
#include <utility>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/raster.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/png/png_private.h"
#include "pfvra/si/card_buffer.h"

// Adam7 passes: x step, x start, y step, y start.
static const int k_passes[7][4] = {{8, 0, 8, 0}, {8, 4, 8, 0}, {4, 0, 8, 4}, {4, 2, 4, 0},
                                   {2, 0, 4, 2}, {2, 1, 2, 0}, {1, 0, 2, 1}};

static u32 bytes_for(const png_source *s, u32 pixels)
{
    return (u32)png_row_bytes(s->colour_type, s->bit_depth, pixels);
}

// ---- row state ----

void png_rows_stop(png_source *s)
{
    if (s->inflating)
        inflateEnd(&s->inflater);
    s->inflating = 0;
    lib_free(s->row);
    lib_free(s->prev_row);
    lib_free(s->chunk_data);
    s->row = s->prev_row = s->chunk_data = nullptr;
    s->chunk_capacity = 0;
}

int png_rows_start(png_source *s)
{
    png_rows_stop(s);
    s->row_capacity = bytes_for(s, (u32)s->description.width) + 1;
    s->row = (u8 *)lib_calloc_or_fail(1, s->row_capacity);
    s->prev_row = (u8 *)lib_calloc_or_fail(1, s->row_capacity);
    if (!s->row || !s->prev_row)
        return png_rows_stop(s), 0;
    s->inflater = z_stream{};
    s->inflater.zalloc = png_zalloc;
    s->inflater.zfree = png_zfree;
    s->inflater.opaque = nullptr;
    if (inflateInit(&s->inflater) != Z_OK) {
        if (!err_pending())
            err_no_memory();
        return png_rows_stop(s), 0;
    }
    s->inflating = 1;
    s->inflate_ended = 0;
    if (stream_seek(s->file, s->idat_pos, SEEK_SET) != 0) {
        if (!stream_check_error(s->file))
            err_issue_s(PNG_ERR_SHORT, s->name);
        return png_rows_stop(s), 0;
    }
    s->decoded_row = -1;
    return 1;
}

// Marks the row state broken with the pending error, which later row requests raise again.
static int broken(png_source *s)
{
    s->failed = err_pending() ? err_code() : PNG_ERR_INFLATE;
    return 0;
}

// The next IDAT chunk's data becomes the inflater's input.
static int next_idat(png_source *s)
{
    u32 length, type;
    if (!png_read_chunk_header(s, &length, &type))
        return 0;
    if (type != (u32)('I' << 24 | 'D' << 16 | 'A' << 8 | 'T'))
        return err_issue_s(PNG_ERR_NOT_IDAT, s->name), 0;
    if (length > s->chunk_capacity) {
        lib_free(s->chunk_data);
        s->chunk_capacity = 0;
        if (!(s->chunk_data = (u8 *)lib_alloc_or_fail(length)))
            return 0;
        s->chunk_capacity = length;
    }
    if (!png_read_chunk_data(s, type, s->chunk_data, length))
        return 0;
    s->inflater.next_in = s->chunk_data;
    s->inflater.avail_in = length;
    return 1;
}

// Inflates n bytes (filter-type byte and samples) into `row`.  The end of the compressed data
// before the row is full is damaged data, as is anything inflate refuses.
static int inflate_row(png_source *s, u32 n)
{
    z_stream *z = &s->inflater;
    z->next_out = s->row;
    z->avail_out = n;
    while (z->avail_out > 0) {
        if (s->inflate_ended)
            return err_issue_s(PNG_ERR_INFLATE, s->name), 0;
        if (z->avail_in == 0 && !next_idat(s))
            return 0;
        int r = inflate(z, Z_NO_FLUSH);
        if (r == Z_MEM_ERROR)
            return err_pending() || err_no_memory(), 0;
        s->inflate_ended = r == Z_STREAM_END;
        if (r != Z_OK && r != Z_STREAM_END && !(r == Z_BUF_ERROR && z->avail_in == 0))
            return err_issue_s(PNG_ERR_INFLATE, s->name), 0;
    }
    return 1;
}

static inline u8 paeth(u8 a, u8 b, u8 c)
{
    int p = a + b - c;
    int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Undoes the filter named by row[0] on the n bytes behind it, d bytes between neighbours; the
// previous row reads 0 before the first row of a pass, and bytes left of the row read 0.
static void unfilter(u8 *row, const u8 *prev, u32 n, u32 d)
{
    u8 *x = row + 1;
    const u8 *up = prev + 1;
    switch (row[0]) {
    case 1:
        for (u32 i = d; i < n; i++)
            x[i] = (u8)(x[i] + x[i - d]);
        break;
    case 2:
        for (u32 i = 0; i < n; i++)
            x[i] = (u8)(x[i] + up[i]);
        break;
    case 3:
        for (u32 i = 0; i < n && i < d; i++)
            x[i] = (u8)(x[i] + (up[i] >> 1));
        for (u32 i = d; i < n; i++)
            x[i] = (u8)(x[i] + ((x[i - d] + up[i]) >> 1));
        break;
    case 4:
        for (u32 i = 0; i < n && i < d; i++)
            x[i] = (u8)(x[i] + up[i]);
        for (u32 i = d; i < n; i++)
            x[i] = (u8)(x[i] + paeth(x[i - d], up[i], up[i - d]));
        break;
    default:
        break;
    }
}

// Reads and unfilters the next row of `pixels` pixels.
static int next_row(png_source *s, u32 pixels)
{
    std::swap(s->row, s->prev_row);
    u32 n = bytes_for(s, pixels);
    if (!inflate_row(s, n + 1))
        return 0;
    unfilter(s->row, s->prev_row, n, (u32)png_filter_bpp(s->colour_type, s->bit_depth));
    return 1;
}

// Starts a pass: the row before its first row reads as zeros.
static void pass_start(png_source *s) { memset(s->row, 0, s->row_capacity); }

// ---- samples to pixels ----

// Samples of `depth` bits (1, 2, 4, 8), most significant first, of pixels first.. into bytes.
static void unpack(int depth, const u8 *samples, u8 *out, u32 first, u32 count)
{
    if (depth == 8) {
        memcpy(out, samples + first, count);
        return;
    }
    u32 mask = (1u << depth) - 1;
    for (u32 i = 0; i < count; i++) {
        u32 bit = (first + i) * (u32)depth;
        out[i] = (u8)(samples[bit >> 3] >> (8 - depth - (bit & 7)) & mask);
    }
}

// The colour key: alpha 0 where the pixel's own samples equal the key, else 255.
static void key_alpha(png_source *s, const u8 *samples, u32 first, u32 count)
{
    u8 *a = s->alpha_row;
    const u8 *k = s->key;
    for (u32 i = 0; i < count; i++) {
        u32 x = first + i;
        bool hit;
        if (s->colour_type == 0 && s->bit_depth == 16)
            hit = samples[2 * x] == k[0] && samples[2 * x + 1] == k[1];
        else if (s->colour_type == 0)
            hit = (s->bit_depth == 8 ? samples[x] : s->scratch[i]) == k[1];
        else if (s->bit_depth == 8)
            hit = samples[3 * x] == k[1] && samples[3 * x + 1] == k[3] && samples[3 * x + 2] == k[5];
        else
            hit = memcmp(samples + 6 * x, k, 6) == 0;
        a[i] = hit ? 0 : 255;
    }
}

// Samples widened to bytes 0-3 of each pixel: 16-bit samples keep their high byte, smaller ones
// scale to 0..255; grey fills bytes 1 and 2 with 0, and alpha is 255 when the file has none.
static void widen(const png_source *s, const u8 *samples, u32 first, u32 count, u8 *out)
{
    int step = s->bit_depth == 16 ? 2 : 1;
    int n = s->channels;
    const u8 *p = samples + (size_t)first * n * step;
    switch (s->colour_type * 32 + s->bit_depth) {
    case 6 * 32 + 8:
        memcpy(out, p, (size_t)count * 4);
        return;
    case 2 * 32 + 8:
        for (u32 i = 0; i < count; i++, p += 3, out += 4)
            out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = 255;
        return;
    default:
        break;
    }
    if (s->bit_depth < 8) {
        u32 scale = 255 / ((1u << s->bit_depth) - 1);
        for (u32 i = 0; i < count; i++, out += 4)
            out[0] = (u8)(s->scratch[i] * scale), out[1] = out[2] = 0, out[3] = 255;
        return;
    }
    for (u32 i = 0; i < count; i++, p += n * step, out += 4) {
        if (n >= 3) {
            out[0] = p[0], out[1] = p[step], out[2] = p[2 * step];
        } else {
            out[0] = p[0], out[1] = out[2] = 0;
        }
        out[3] = n == 2 || n == 4 ? p[(n - 1) * step] : 255;
    }
}

// count pixels from column `first` of the current row's samples into out: palette entries (or,
// with lookup 0, the indices themselves, one byte each), else converted colours with alpha.
static int convert_row(png_source *s, const u8 *samples, u32 first, u32 count, u8 *out, int lookup)
{
    if (s->colour_type == 3) {
        const u8 *idx = samples + first;
        if (s->bit_depth < 8) {
            unpack(s->bit_depth, samples, s->scratch, first, count);
            idx = s->scratch;
        }
        if (!lookup) {
            memmove(out, idx, count);
            return 1;
        }
        for (u32 i = 0; i < count; i++)
            memcpy(out + 4 * i, s->palette + 4 * idx[i], 4);
        return 1;
    }
    if (s->bit_depth < 8)
        unpack(s->bit_depth, samples, s->scratch, first, count);
    if (s->key_present)
        key_alpha(s, samples, first, count);
    widen(s, samples, first, count, out);
    if (!rsw_convert(s->converter, (u32 *)out, (i32)count))
        return 0;
    if (s->key_present)
        for (u32 i = 0; i < count; i++)
            out[4 * i + 3] = s->alpha_row[i];
    return 1;
}

// ---- row mode ----

card_buffer *png_row_mode_get(png_source *s, i32 row, i32 first, i32 count)
{
    if (s->failed)
        return err_issue_s(s->failed, s->name), nullptr;
    const image_description &d = s->description;
    if (row < 0 || row >= d.height || first < 0 || count < 0 || first > d.width - count)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first, count), nullptr;
    if (!s->row && !png_rows_start(s))
        return nullptr;
    if (row < s->decoded_row)
        return err_issue_sdd(PNG_ERR_ROW_BEHIND, s->name, row, s->decoded_row), nullptr;
    while (s->decoded_row < row) {
        if (!next_row(s, (u32)d.width))
            return broken(s), nullptr;
        s->decoded_row++;
    }
    card_buffer *b = pixel_strip_new(0, (u32)count);
    if (b && !convert_row(s, s->row + 1, (u32)first, (u32)count, (u8 *)b->data, 1)) {
        card_buffer_drop(b);
        return nullptr;
    }
    return b;
}

// ---- whole images ----

static int decode_plain(png_source *s)
{
    u32 w = (u32)s->description.width;
    for (i32 y = 0; y < s->description.height; y++) {
        u8 *line;
        if (!raster_image_next_line(s->raster, &line) || !line)
            return 0;
        if (!next_row(s, w) || !convert_row(s, s->row + 1, 0, w, line, 1))
            return 0;
    }
    return 1;
}

// A line of the raster image from a row of the even-row buffer.
static void even_line(png_source *s, const u8 *buffer_row, u8 *line, u32 w)
{
    if (s->colour_type != 3) {
        memcpy(line, buffer_row, (size_t)w * 4);
        return;
    }
    for (u32 i = 0; i < w; i++)
        memcpy(line + 4 * i, s->palette + 4 * buffer_row[i], 4);
}

// Passes 1-6 touch only even rows: they go into a buffer of the even rows (palette indices, or
// converted pixels); pass 7 then gives each odd row, interleaved with the buffered even rows.
static int decode_interlaced(png_source *s, u8 *buffer, u8 *pass_px)
{
    u32 w = (u32)s->description.width, h = (u32)s->description.height;
    u32 unit = s->colour_type == 3 ? 1 : 4;
    int lookup = s->colour_type != 3;
    for (int p = 0; p < 6; p++) {
        u32 xs = (u32)k_passes[p][0], x0 = (u32)k_passes[p][1], ys = (u32)k_passes[p][2], y0 = (u32)k_passes[p][3];
        u32 pw = w > x0 ? (w - x0 + xs - 1) / xs : 0, ph = h > y0 ? (h - y0 + ys - 1) / ys : 0;
        if (!pw || !ph)
            continue;
        pass_start(s);
        for (u32 j = 0; j < ph; j++) {
            if (!next_row(s, pw) || !convert_row(s, s->row + 1, 0, pw, pass_px, lookup))
                return 0;
            u8 *dst = buffer + (size_t)((y0 + j * ys) / 2) * w * unit;
            for (u32 i = 0; i < pw; i++)
                memcpy(dst + (size_t)(x0 + i * xs) * unit, pass_px + (size_t)i * unit, unit);
        }
    }
    pass_start(s);
    u8 *line;
    for (u32 j = 0; j < h / 2; j++) {
        if (!raster_image_next_line(s->raster, &line) || !line)
            return 0;
        even_line(s, buffer + (size_t)j * w * unit, line, w);
        if (!raster_image_next_line(s->raster, &line) || !line)
            return 0;
        if (!next_row(s, w) || !convert_row(s, s->row + 1, 0, w, line, 1))
            return 0;
    }
    if (h % 2) {
        if (!raster_image_next_line(s->raster, &line) || !line)
            return 0;
        even_line(s, buffer + (size_t)(h / 2) * w * unit, line, w);
    }
    return 1;
}

static int decode_into_raster(png_source *s)
{
    if (!s->interlace)
        return decode_plain(s);
    u64 w = (u64)s->description.width, h = (u64)s->description.height;
    u64 unit = s->colour_type == 3 ? 1 : 4;
    u64 size = (h + 1) / 2 * w * unit;
    if (size > 0xFFFFFFF0u)
        return err_issue_s(PNG_ERR_TOO_LARGE, s->name), 0;
    u8 *buffer = (u8 *)lib_calloc_or_fail(1, (u32)size);
    u8 *pass_px = buffer ? (u8 *)lib_alloc_or_fail((u32)(w * 4)) : nullptr;
    int ok = pass_px && decode_interlaced(s, buffer, pass_px);
    lib_free(buffer);
    lib_free(pass_px);
    return ok;
}

int png_decode_whole(png_source *s)
{
    if (s->failed)
        return err_issue_s(s->failed, s->name), 0;
    image_description &d = s->description;
    s->raster = raster_image_new(d.width, d.height, 8, 3, 1, 0, 0, s->uses, 75.0f, nullptr, 0);
    if (!s->raster)
        return 0;
    u8 *end;
    int ok = png_rows_start(s) && decode_into_raster(s) && raster_image_next_line(s->raster, &end);
    png_rows_stop(s);
    if (!ok) {
        raster_image_release(s->raster);
        s->raster = nullptr;
        return broken(s);
    }
    raster_image_strip_rows(s->raster, &d.rows_per_block, &d.columns_per_block);
    return 1;
}
