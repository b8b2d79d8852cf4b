// BMP rows: lazily produced row buffers, the windows of about 30000 bytes of file data that serve
// every pending row inside them, and the decoding of uncompressed and run-length rows into 32-bit
// pixels in the render space.
#include <cstdio>
#include <cstring>

#include "pfvra/bmp/bmp_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/stream.h"
#include "pfvra/images/raster.h"
#include "pfvra/images/raster_private.h"

static const u32 k_window = 30000;

static bool is_rle(const bmp_file *f) { return f->compression == 1 || f->compression == 2; }

// ---- the pending list ----

static void unlink(bmp_source *s, bmp_request *q)
{
    if (!q->pending)
        return;
    (q->prev ? q->prev->next : s->first) = q->next;
    (q->next ? q->next->prev : s->last) = q->prev;
    q->prev = q->next = nullptr;
    q->pending = 0;
}

// ---- windows ----

struct window {
    i32 lo, hi;                // rows served
    u64 start, end;            // file bytes
};

// Uncompressed rows: as many as make up just over 29999 bytes from the request's row on in its
// direction (one fewer when that passes 30000 and more than one row is in), the last row of the
// window read without its padding.
static window uncompressed_window(const bmp_file *f, i32 row, i32 direction)
{
    u64 stride = f->stride ? f->stride : 1;
    u64 n = (k_window - 1) / stride + 1;
    if (n > 1 && n * stride > k_window)
        n--;
    i32 h = f->description.height;
    i64 other = direction == 1 ? row + (i64)n - 1 : row - (i64)n + 1;
    other = other < 0 ? 0 : other >= h ? h - 1 : other;
    window w;
    w.lo = row < other ? row : (i32)other;
    w.hi = row < other ? (i32)other : row;
    w.start = bmp_row_offset(f, w.lo);
    w.end = bmp_row_offset(f, w.hi) + ((u64)f->bits * (u64)f->description.width + 7) / 8;
    return w;
}

static u64 rle_length(const bmp_file *f, i32 i)
{
    u32 next = i + 1 < f->rle_count ? f->rle[i + 1].offset : f->data_end;
    return next - f->rle[i].offset;
}

// Run-length rows: the rows holding pixels taken in the request's direction likewise; the rows
// between them are background.
static window rle_window(const bmp_file *f, i32 i, i32 direction)
{
    i32 step = direction == 1 ? 1 : -1, j = i, n = 0;
    u64 sum = 0;
    for (i32 k = i; k >= 0 && k < f->rle_count; k += step) {
        sum += rle_length(f, k);
        j = k;
        n++;
        if (sum > k_window - 1)
            break;
    }
    if (n > 1 && sum > k_window)
        j -= step;
    i32 a = i < j ? i : j, b = i < j ? j : i;
    return window{f->rle[a].row, f->rle[b].row, f->rle[a].offset, f->rle[b].offset + rle_length(f, b)};
}

// ---- decoding ----

static u32 le16(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8; }
static u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// A channel of a 16- or 32-bit pixel through its mask, scaled to 8 bits.
static u8 channel(const bmp_file *f, int c, u32 v)
{
    i32 width = f->width[c];
    if (width == 0)
        return 0;
    u32 x = (v >> f->shift[c]) & ((1u << width) - 1);
    return (u8)(x * 255 / ((1u << width) - 1));
}

static void uncompressed_row(const bmp_source *s, const u8 *row, i32 first, i32 count, u8 *out)
{
    const bmp_file *f = s->file;
    for (i32 i = 0; i < count; i++, out += 4) {
        u32 x = (u32)(first + i);
        switch (f->bits) {
        case 1:
            memcpy(out, s->palette[row[x >> 3] >> (7 - (x & 7)) & 1], 4);
            break;
        case 4:
            memcpy(out, s->palette[x & 1 ? row[x >> 1] & 15 : row[x >> 1] >> 4], 4);
            break;
        case 8:
            memcpy(out, s->palette[row[x]], 4);
            break;
        case 24:
            out[0] = row[3 * x + 2], out[1] = row[3 * x + 1], out[2] = row[3 * x], out[3] = 255;
            break;
        default: {
            u32 v = f->bits == 16 ? le16(row + 2 * x) : le32(row + 4 * x);
            out[0] = channel(f, 0, v), out[1] = channel(f, 1, v), out[2] = channel(f, 2, v), out[3] = 255;
            break;
        }
        }
    }
}

// Walks a run-length row's pairs from its start column, putting palette entries at the columns
// asked for; the span starts as background, and a marker that ends the row (end of row, end of
// bitmap, a delta downwards) or the end of the data leaves the rest as it is.
static void rle_row(const bmp_source *s, const bmp_rle_row &r, const u8 *p, const u8 *end, i32 first, i32 count,
                    u8 *out)
{
    const bmp_file *f = s->file;
    i64 b = first, e = (i64)first + count, col = r.skip;
    bool leading = true, four = f->bits == 4;
    auto put = [&](i64 c, u8 index) {
        if (c >= b && c < e)
            memcpy(out + 4 * (c - b), s->palette[index], 4);
    };
    while (end - p >= 2 && col < e) {
        u8 n = p[0], v = p[1];
        p += 2;
        if (n > 0) {
            for (i32 k = 0; k < n && col + k < e; k++)
                put(col + k, four ? (k & 1 ? v & 15 : v >> 4) : v);
            col += n;
            leading = false;
        } else if (v == 0 || v == 1) {
            break;
        } else if (v == 2) {
            if (end - p < 2 || p[1] > 0)
                break;
            if (!leading)
                col += p[0];
            p += 2;
        } else {
            i64 bytes = ((i64)v * f->bits + 15) / 16 * 2;
            i64 have = end - p < bytes ? end - p : bytes;
            for (i32 k = 0; k < v && (four ? k / 2 : k) < have && col + k < e; k++)
                put(col + k, four ? (k & 1 ? p[k / 2] & 15 : p[k / 2] >> 4) : p[k]);
            col += v;
            p += have;
            leading = false;
        }
    }
}

// The request's pixels from the window's bytes (null: a row without pixels, all background).
static int decode_request(bmp_source *s, bmp_request *q, const u8 *buf, const window &w)
{
    const bmp_file *f = s->file;
    u8 *out = (u8 *)q->data;
    if (is_rle(f)) {
        for (i32 i = 0; i < q->count; i++)
            memcpy(out + 4 * i, s->background, 4);
        i32 k = bmp_rle_find(f, q->row);
        if (k >= 0 && buf)
            rle_row(s, f->rle[k], buf + (f->rle[k].offset - w.start), buf + (w.end - w.start), q->first, q->count,
                    out);
        return 1;
    }
    uncompressed_row(s, buf + (bmp_row_offset(f, q->row) - w.start), q->first, q->count, out);
    return f->bits <= 8 || rsw_convert(s->converter, q->data, q->count);
}

static int take_data(bmp_request *q)
{
    q->data = (u32 *)lib_alloc_or_fail(q->count ? (u32)q->count * 4 : 4);
    return q->data != nullptr;
}

static void fail(bmp_source *s, bmp_request *q)
{
    unlink(s, q);
    q->failed = err_pending() ? err_code() : ERR_NO_MEMORY;
    lib_free(q->data);
    q->data = nullptr;
}

// Produces a pending request and every request asked after it in its direction whose row lies in
// the same window: the window's bytes are read from the file once.
static void produce(bmp_source *s, bmp_request *q)
{
    if (!q || !q->pending)
        return;
    bmp_file *f = s->file;
    i32 k = is_rle(f) ? bmp_rle_find(f, q->row) : 0;
    if (k < 0) {
        if (take_data(q))
            decode_request(s, q, nullptr, window{q->row, q->row, 0, 0}), unlink(s, q);
        else
            fail(s, q);
        return;
    }
    window w = is_rle(f) ? rle_window(f, k, q->direction) : uncompressed_window(f, q->row, q->direction);
    u8 *buf = nullptr;
    bool read = w.end <= f->file_size || (err_issue_s(BMP_ERR_SHORT, f->name), false);
    read = read && (buf = (u8 *)lib_alloc_or_fail((u32)(w.end - w.start) + 1)) != nullptr &&
           stream_seek(f->file, (i32)w.start, SEEK_SET) == 0 &&
           stream_read(buf, 1, (u32)(w.end - w.start), f->file) == (u32)(w.end - w.start);
    if (!read && !err_pending() && !stream_check_error(f->file))
        err_issue_s(BMP_ERR_SHORT, f->name);
    for (bmp_request *r = q; r;) {
        bmp_request *after = q->direction == 1 ? r->next : r->prev;
        if (!read || !take_data(r) || !decode_request(s, r, buf, w))
            fail(s, r);
        else
            unlink(s, r);
        if (!read || !after || after->direction != q->direction || after->row < w.lo || after->row > w.hi)
            break;
        r = after;
    }
    lib_free(buf);
}

// ---- row buffers ----

static u32 *request_map(card_buffer *b)
{
    bmp_request *q = (bmp_request *)b;
    if (q->pending)
        produce(q->source, q);
    if (!q->data) {
        if (!err_pending())
            err_issue_s(q->failed ? q->failed : BMP_ERR_SHORT, q->source->file->name);
        return nullptr;
    }
    q->map_count++;
    return q->data;
}

static void request_destroy(card_buffer *b)
{
    bmp_request *q = (bmp_request *)b;
    bmp_source *s = q->source;
    unlink(s, q);
    lib_free(q->data);
    lib_free(q);
    image_source_release(s);
}

static const card_buffer_ops k_request_ops = {request_map, request_destroy, nullptr, nullptr};

int bmp_rows_done(image_source *src)
{
    bmp_source *s = (bmp_source *)src;
    produce(s, s->first);
    return 1;
}

card_buffer *bmp_get_row(image_source *src, i32 row, i32 first, i32 count, i32 direction)
{
    bmp_source *s = (bmp_source *)src;
    const image_description &d = s->file->description;
    if (row < 0 || row >= d.height || first < 0 || count < 0 || first > d.width - count)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first, count), nullptr;
    i32 block = row / (d.rows_per_block > 0 ? d.rows_per_block : 1);
    if (block != s->block) {
        produce(s, s->first);
        s->block = block;
    }
    bmp_request *q = (bmp_request *)lib_calloc_or_fail(1, sizeof(bmp_request));
    if (!q)
        return nullptr;
    q->ops = &k_request_ops;
    q->refcount = 1;
    q->size = (u32)count * 4;
    q->source = s;
    q->row = row;
    q->first = first;
    q->count = count;
    q->direction = direction;
    q->pending = 1;
    if (direction == 1) {
        q->prev = s->last;
        (s->last ? s->last->next : s->first) = q;
        s->last = q;
    } else {
        q->next = s->first;
        (s->first ? s->first->prev : s->last) = q;
        s->first = q;
    }
    s->refcount++;
    return q;
}
