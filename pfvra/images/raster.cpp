// Raster images: creation, the fill cursor, strips from coded streams and run-length blocks,
// deferred per-strip decoding of row segments with restart-interval windows, and release.
#include <cstdlib>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/jpeg/jpeg_info.h"
#include "pfvra/pix/pix.h"
#include "pfvra/si/hwops.h"
#include "pfvra/si/si.h"

static i64 budget = -1;
static u32 budget_bytes = RASTER_DEFAULT_BUDGET;

void raster_image_set_budget(u32 bytes) { budget_bytes = bytes; }

// ---- counted buffers handed to consumers ----

static void pixel_strip_destroy(card_buffer *b) { lib_free(b); }
static u32 *pixel_strip_map(card_buffer *) { return err_issue(PIXEL_STRIP_ERR_MAP), nullptr; }
static const card_buffer_ops pixel_strip_ops = {pixel_strip_map, pixel_strip_destroy, nullptr, nullptr};

card_buffer *pixel_strip_new(u32 header_bytes, u32 words)
{
    u32 head = header_bytes < sizeof(card_buffer) ? (u32)sizeof(card_buffer) : header_bytes;
    head = (head + 7) & ~7u;
    if (words > (0xFFFFFFFFu - head) / 4)
        return err_no_memory(), nullptr;
    card_buffer *b = (card_buffer *)lib_alloc_or_fail(head + words * 4);
    if (!b)
        return nullptr;
    memset(b, 0, head);
    b->ops = &pixel_strip_ops;
    b->refcount = 1;
    b->data = (u32 *)((u8 *)b + head);
    b->size = words * 4;
    return b;
}

// ---- strips and images ----

static void image_unref(raster_image *img);

static void strip_release(raster_strip *s)
{
    if (!s || --s->refcount > 0)
        return;
    if (s->coding)
        hwops_release(s->coding);   // waits for the card before the list's buffers go
    if (s->first)
        strip_release(s->first);
    else
        lib_free(s->data);
    lib_free(s->restart_offsets);
    raster_image *img = s->image;
    lib_free(s);
    image_unref(img);
}

static raster_strip *strip_new(raster_image *img, i32 rows)
{
    raster_strip *s = (raster_strip *)lib_calloc_or_fail(1, sizeof(raster_strip));
    if (!s)
        return nullptr;
    s->refcount = 1;
    s->image = img;
    s->rows = rows;
    img->internal_refs++;
    return s;
}

static void image_unref(raster_image *img)
{
    if (--img->internal_refs > 0)
        return;
    for (auto &t : img->tables_cache)
        jpeg_info_release(t);
    jpeg_info_release(img->tables);
    lib_free(img->strips);
    lib_free(img->buffer);
    lib_free(img->slots);
    lib_free(img);
}

void raster_image_release(raster_image *img)
{
    if (!img || --img->users > 0)
        return;
    for (i32 i = 0; img->strips && i < img->strip_count; i++) {
        raster_strip *s = img->strips[i];
        img->strips[i] = nullptr;
        strip_release(s);
    }
    image_unref(img);
}

static int usable(raster_image *img) { return img->ok ? 1 : err_fail(RASTER_ERR_UNUSABLE); }
static int unusable(raster_image *img) { return img->ok = 0; }

// The budget is probed once, by taking and giving back 50000 bytes of the pool.
static int probe_budget(void)
{
    if (budget >= 0)
        return 1;
    void *p = lib_alloc(50000);
    if (!p)
        return err_no_memory(), 0;
    lib_free(p);
    budget = 1;
    return 1;
}

// The strip table set: the given one, or a new one at the quality asked with restart intervals of
// 8 MCUs (every component at full size and on the luminance tables for sampling 0).
static jpeg_info *strip_tables(raster_image *img, f32 quality, jpeg_info *given, i32 sampling)
{
    if (given) {
        if (!given->restart_interval || given->height < 1 ||
            (i64)given->height * img->bytes_per_row > 0x7FFFFFFF || given->width != img->width)
            return err_issue_sdddd(RASTER_ERR_SHAPE, "", given->width, given->height, given->restart_interval,
                                   img->bytes_per_row),
                   nullptr;
        given->refcount++;
        img->tables_given = 1;
        return given;
    }
    // Coded strips hold at most JPEG_INFO_MAX_SIZE pixels a row: an image past the budget that is
    // wider than that cannot be kept at all, which is said of the image, not of a coder.
    if (img->width > JPEG_INFO_MAX_SIZE)
        return err_issue_ddd(RASTER_ERR_TOO_WIDE, img->width, img->height, (i32)(budget_bytes >> 20)), nullptr;
    jpeg_info *set = jpeg_info_new(img->width, quality, img->alpha, sampling == 1, 1);
    if (!set)
        return nullptr;
    set->restart_interval = 8;
    if (sampling == 0)
        for (int i = 0; i < set->components; i++) {
            jpeg_component *k = &set->component[i];
            k->h_samp = k->v_samp = 1;
            k->quant_table = k->ac_table = k->dc_table = 0;
        }
    if (!jpeg_info_finalise(set)) {
        jpeg_info_release(set);
        return nullptr;
    }
    return set;
}

static int make_strip_table(raster_image *img)
{
    jpeg_info *t = img->tables;
    i32 h = 1;
    for (int i = 0; i < t->components; i++)
        h = t->component[i].h_samp > h ? t->component[i].h_samp : h;
    i32 group_pixels = t->restart_interval * h * 8;
    img->rows_per_strip = t->height;
    img->strip_count = (img->height + img->rows_per_strip - 1) / img->rows_per_strip;
    img->groups_per_row = (u32)((img->width + group_pixels - 1) / group_pixels);
    img->group_bits = group_pixels * 32;
    i32 last = img->width - (i32)(img->groups_per_row - 1) * group_pixels;
    img->last_group_bits = last * 32;
    img->strips = (raster_strip **)lib_calloc_or_fail((u32)img->strip_count, sizeof(raster_strip *));
    img->buffer = (u8 *)lib_alloc_or_fail((u32)(img->rows_per_strip * img->bytes_per_row));
    return img->strips && img->buffer;
}

raster_image *raster_image_new(i32 width, i32 height, i32 bits, i32 channels, i32 alpha,
                               u32 associated, i32 opaque_hint, i32 slots_count, f32 quality,
                               jpeg_info *tables, i32 sampling)
{
    alpha = alpha != 0;
    i32 samples = channels + alpha;
    i64 row_bits = (i64)width * samples * bits;
    bool bits_ok = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 12 || bits == 16;
    // channels 0 with alpha: a coverage image, alpha alone (colour bytes 0 when read).
    if (width < 1 || height < 1 || channels < 0 || samples < 1 || samples > 8 || !bits_ok || slots_count < 0 ||
        slots_count > 4096 || (row_bits + 7) / 8 > 0x7FFFFFFF / RASTER_STRIP_ROWS)
        return err_issue_sdddd(RASTER_ERR_SHAPE, "", width, height, samples, bits), nullptr;
    if (!probe_budget())
        return nullptr;
    raster_image *img = (raster_image *)lib_calloc_or_fail(1, sizeof(raster_image));
    if (!img)
        return nullptr;
    img->ok = 1;
    img->internal_refs = img->users = 1;
    img->width = width, img->height = height;
    img->current_row = -1;
    img->bits = bits, img->channels = channels, img->alpha = alpha;
    img->bytes_per_row = (i32)((row_bits + 7) / 8);
    img->associated = associated;
    img->opaque_hint = opaque_hint;
    img->slots_count = slots_count;
    int ok = 1;
    if ((i64)height * img->bytes_per_row <= (i64)budget_bytes && !tables) {
        ok = (img->buffer = (u8 *)lib_calloc_or_fail((u32)height, (u32)img->bytes_per_row)) != nullptr;
    } else {
        ok = (img->tables = strip_tables(img, quality, tables, sampling)) && make_strip_table(img);
        if (ok && slots_count) {
            ok = (img->slots = (i32 *)lib_alloc_or_fail((u32)slots_count * 4)) != nullptr;
            for (i32 i = 0; ok && i < slots_count; i++)
                img->slots[i] = -1;
        }
    }
    if (!ok) {
        raster_image_release(img);
        return nullptr;
    }
    return img;
}

int raster_image_is_compressed(raster_image *img) { return img->strips != nullptr; }

int raster_image_strip_rows(raster_image *img, i32 *rows, i32 *columns)
{
    *rows = img->strips ? img->rows_per_strip : 1;
    *columns = 1;
    return img->strips != nullptr;
}

i32 raster_image_row_bytes(raster_image *img) { return img->bytes_per_row; }

// ---- filling ----

// Codes the strip just filled (the strip of current_row) with the given table set.
static int compress_strip(raster_image *img, jpeg_info *set, i32 rows)
{
    i32 index = img->current_row / img->rows_per_strip;
    if (si_board_open()) {
        // Queued on the card: the data is taken by the strip's first decode.
        raster_strip *s = strip_new(img, rows);
        if (!s || !rcard_queue_encode(img, set, rows, &s->coding)) {
            strip_release(s);
            return unusable(img);
        }
        img->strips[index] = s;
        return 1;
    }
    i32 w = img->width, samples = img->channels + img->alpha;
    u32 *px = (u32 *)lib_alloc_or_fail((u32)(w * set->height * 4));
    raster_strip *s = px ? strip_new(img, rows) : nullptr;
    int ok = s != nullptr;
    for (i32 y = 0; ok && y < set->height; y++) {
        const u8 *src = img->buffer + (size_t)(y < rows ? y : rows - 1) * img->bytes_per_row;
        rsw_widen(src, 0, w, samples, img->bits, img->alpha, px + (size_t)y * w);
        if (img->alpha && img->associated)
            rsw_unpremultiply(px + (size_t)y * w, w);
    }
    ok = ok && rsw_jpeg_encode(set, jpeg_info_samples(set), px, &s->data, &s->size);
    lib_free(px);
    if (!ok) {
        strip_release(s);
        return unusable(img);
    }
    img->strips[index] = s;
    return 1;
}

// The last strip: coded with a copy of the set cut to its rows when they are fewer; then the set
// turns to decoding for the readers.
static int finish_fill(raster_image *img)
{
    i32 c = img->height % img->rows_per_strip;
    if (!c)
        c = img->rows_per_strip;
    jpeg_info *set = img->tables;
    jpeg_info *cut = nullptr;
    if (set->height != c) {
        if (!(cut = jpeg_info_copy(set)))
            return unusable(img);
        cut->height = c;
        if (!jpeg_info_finalise(cut)) {
            jpeg_info_release(cut);
            return unusable(img);
        }
    }
    int ok = compress_strip(img, cut ? cut : set, c);
    jpeg_info_release(cut);
    jpeg_info *flipped = ok ? jpeg_info_copy_flip(set) : nullptr;
    if (!flipped || !jpeg_info_finalise(flipped)) {
        jpeg_info_release(flipped);
        return unusable(img);
    }
    jpeg_info_release(set);
    img->tables = flipped;
    return 1;
}

int raster_image_next_line(raster_image *img, u8 **row)
{
    *row = nullptr;
    if (!usable(img))
        return 0;
    if (img->current_row >= img->height)
        return 1;
    i32 r = img->current_row + 1;
    i32 R = img->rows_per_strip;
    if (!img->strips) {
        if (r < img->height)
            *row = img->buffer + (size_t)r * img->bytes_per_row;
    } else if (r == img->height) {
        if (r > 0 && !finish_fill(img))
            return 0;
    } else if (r % R != 0 || r == 0) {
        *row = img->buffer + (size_t)(r % R) * img->bytes_per_row;
    } else {
        if (!compress_strip(img, img->tables, R))
            return 0;
        // A strip queued on the card took the buffer with it.
        if (!img->buffer && !(img->buffer = (u8 *)lib_alloc_or_fail((u32)(R * img->bytes_per_row))))
            return unusable(img);
        *row = img->buffer;
    }
    img->current_row = r;
    return 1;
}

// The offsets just behind each restart or EOI marker of a strip's coded data: entry 0 is 0, then
// one per restart interval.  0 when the data ends first.
static int find_markers(const u8 *d, u32 size, u32 count, u32 *offsets)
{
    u32 p = 0;
    offsets[0] = 0;
    for (u32 k = 1; k <= count; k++) {
        for (;;) {
            while (p < size && d[p] != 0xFF)
                p++;
            while (p < size && d[p] == 0xFF)
                p++;
            if (p >= size)
                return 0;
            u8 m = d[p++];
            if ((m >= 0xD0 && m <= 0xD7) || m == 0xD9)
                break;
        }
        offsets[k] = p;
    }
    return 1;
}

static int strip_offsets(raster_image *img, raster_strip *s)
{
    if (s->restart_offsets)
        return 1;
    u32 n = img->groups_per_row;
    if (!(s->restart_offsets = (u32 *)lib_alloc_or_fail((n + 1) * 4)))
        return 0;
    if (!find_markers(s->data, s->size, n, s->restart_offsets))
        return err_fail(RASTER_ERR_UNUSABLE);
    return 1;
}

int raster_image_add_jpeg_stream(raster_image *img, u8 *data, u32 length, i32 strip_count)
{
    raster_strip *first = nullptr;
    u32 n = img->strips ? img->groups_per_row : 0;
    u32 *offsets = n ? (u32 *)lib_alloc((n + 1) * 4) : nullptr;
    int ok = usable(img) && (img->strips ? 1 : err_fail(RASTER_ERR_UNUSABLE));
    if (ok && !offsets)
        ok = (err_no_memory(), 0);
    u32 at = 0;
    for (i32 k = 0; ok && k < strip_count && img->current_row + 1 < img->height; k++) {
        i32 index = (img->current_row + 1) / img->rows_per_strip;
        if (!find_markers(data + at, length - at, n, offsets)) {
            ok = err_fail(RASTER_ERR_UNUSABLE);
            break;
        }
        raster_strip *s = strip_new(img, img->rows_per_strip);
        if (!s) {
            ok = 0;
            break;
        }
        s->data = data + at;
        s->size = offsets[n];
        if (first) {
            first->refcount++;
            s->first = first;
        } else {
            first = s;
        }
        strip_release(img->strips[index]);
        img->strips[index] = s;
        at += offsets[n];
        img->current_row += img->rows_per_strip;
        if (img->current_row > img->height - 1)
            img->current_row = img->height - 1;
    }
    lib_free(offsets);
    if (!first)
        lib_free(data);
    return ok;
}

int raster_image_add_block(raster_image *img, const u8 *data, u32 length, int predictor)
{
    if (!usable(img))
        return 0;
    if (!img->strips || img->rows_per_strip != RASTER_STRIP_ROWS || img->current_row + 1 >= img->height)
        return err_fail(RASTER_ERR_UNUSABLE);
    i32 index = (img->current_row + 1) / RASTER_STRIP_ROWS;
    i32 rows = img->height - (img->current_row + 1);
    raster_strip *s = strip_new(img, rows < RASTER_STRIP_ROWS ? rows : RASTER_STRIP_ROWS);
    if (!s || !(s->data = (u8 *)lib_alloc_or_fail(length ? length : 1))) {
        strip_release(s);
        return 0;
    }
    memcpy(s->data, data, length);
    s->size = length;
    s->predictor = predictor != 0;
    strip_release(img->strips[index]);
    img->strips[index] = s;
    img->run_length_blocks = 1;
    img->current_row += RASTER_STRIP_ROWS;
    if (img->current_row > img->height - 1)
        img->current_row = img->height - 1;
    return 1;
}

// ---- reading ----

static void request_free(strip_decode_request *q)
{
    raster_strip *s = q->strip;
    if (s->pending == q)
        s->pending = nullptr;
    for (row_buffer *b = q->rows; b; b = b->next)
        b->request = nullptr;
    if (q->converter)
        csc_release(q->converter);
    lib_free(q);
    strip_release(s);
}

static int run_request(strip_decode_request *q);

static u32 *row_buffer_map(card_buffer *cb)
{
    row_buffer *b = (row_buffer *)cb;
    if (!b->data && b->request && !run_request(b->request))
        return nullptr;
    if (!b->data)
        return err_issue(RASTER_ERR_UNUSABLE), nullptr;
    b->map_count++;
    return b->data;
}

static void row_buffer_destroy(card_buffer *cb)
{
    row_buffer *b = (row_buffer *)cb;
    strip_decode_request *q = b->request;
    if (q) {
        row_buffer **at = &q->rows;
        while (*at && *at != b)
            at = &(*at)->next;
        if (*at)
            *at = b->next;
        if (!q->rows)
            request_free(q);
    }
    if (!b->inline_data)
        lib_free(b->data);
    lib_free(b);
}

static const card_buffer_ops row_buffer_ops = {row_buffer_map, row_buffer_destroy, nullptr, nullptr};

// A buffer with its words (with_data) holds them in its own block, behind the record (a pixel
// strip's layout): an image's rows are made and dropped one after another, and one block each
// halves the pool calls.
static row_buffer *row_buffer_new(u32 words, int with_data)
{
    row_buffer *b = with_data ? (row_buffer *)pixel_strip_new((u32)sizeof(row_buffer), words)
                              : (row_buffer *)lib_calloc_or_fail(1, sizeof(row_buffer));
    if (!b)
        return nullptr;
    b->ops = &row_buffer_ops;
    b->refcount = 1;
    b->size = words * 4;
    b->inline_data = with_data;
    return b;
}

// The decode table set for a window of width w: the most recently used of up to eight cut
// copies.  A set whose rows are not 8 is used once and not kept.
static jpeg_info *window_tables(raster_image *img, i32 w, i32 rows)
{
    jpeg_info **cache = img->tables_cache;
    if (rows == RASTER_STRIP_ROWS)
        for (int i = 0; i < 8 && cache[i]; i++)
            if (cache[i]->width == w) {
                jpeg_info *hit = cache[i];
                cache[i] = cache[0];
                cache[0] = hit;
                hit->refcount++;
                return hit;
            }
    jpeg_info *set = jpeg_info_copy(img->tables);
    if (!set)
        return nullptr;
    set->width = w;
    set->height = rows;
    if (!jpeg_info_finalise(set)) {
        jpeg_info_release(set);
        return nullptr;
    }
    if (rows != RASTER_STRIP_ROWS)
        return set;
    int slot = 0;
    while (slot < 8 && cache[slot])
        slot++;
    if (slot == 8) {
        slot = 1;
        for (int i = 2; i < 8; i++)
            if (abs(cache[i]->width - w) > abs(cache[slot]->width - w))
                slot = i;
        jpeg_info_release(cache[slot]);
    }
    cache[slot] = cache[0];
    cache[0] = set;
    set->refcount++;
    return set;
}

// Run-length block: a control byte n >= 128 repeats the next byte 257 - n times (a control byte
// at the very end is skipped), n < 128 copies the next n + 1 bytes; nothing may pass the row.
static int unpack_block(raster_image *img, raster_strip *s, u8 *rows)
{
    u32 p = 0, bpr = (u32)img->bytes_per_row;
    for (i32 y = 0; y < RASTER_STRIP_ROWS; y++) {
        u8 *row = rows + (size_t)y * bpr;
        u32 filled = 0;
        while (filled < bpr && p < s->size) {
            u32 n = s->data[p++];
            if (n >= 128) {
                if (p >= s->size)
                    break;
                u32 count = 257 - n;
                if (filled + count > bpr)
                    return err_fail(RASTER_ERR_RUN_LENGTH);
                memset(row + filled, s->data[p++], count);
                filled += count;
            } else {
                if (filled + n + 1 > bpr || p + n + 1 > s->size)
                    return err_fail(RASTER_ERR_RUN_LENGTH);
                memcpy(row + filled, s->data + p, n + 1);
                p += n + 1;
                filled += n + 1;
            }
        }
        if (s->predictor)
            pix_undo_horizontal_diff(row, img->bits, img->channels + img->alpha, img->width);
    }
    return 1;
}

// The table set (retained) and the coded bytes of the window of restart intervals e..k, `win`
// pixels wide: the whole strip with the image's set, or the window with a set cut to its width.
static jpeg_info *window_source(raster_image *img, raster_strip *s, u32 e, u32 k, i32 win, const u8 **from, u32 *size)
{
    if (win == img->width && e == 0) {
        *from = s->data, *size = s->size;
        img->tables->refcount++;
        return img->tables;
    }
    *from = s->data + s->restart_offsets[e];
    *size = s->restart_offsets[k + 1] - s->restart_offsets[e];
    return window_tables(img, win, img->rows_per_strip);
}

// Decodes the strip, or the window of restart intervals e..k that covers every request, into
// `win` pixels per row.
static u32 *decode_strip(raster_image *img, raster_strip *s, u32 e, u32 k, i32 win)
{
    i32 n = win * img->rows_per_strip;
    u32 *px = (u32 *)lib_alloc_or_fail((u32)n * 4);
    if (!px)
        return nullptr;
    for (i32 i = 0; i < n; i++)
        px[i] = 0xFF000000u;
    int ok;
    if (img->run_length_blocks) {
        u8 *rows = (u8 *)lib_calloc_or_fail(RASTER_STRIP_ROWS, (u32)img->bytes_per_row);
        ok = rows && unpack_block(img, s, rows);
        // Associated colour is divided by alpha, as it is before a strip is JPEG-coded.
        for (i32 y = 0; ok && y < RASTER_STRIP_ROWS; y++) {
            rsw_widen(rows + (size_t)y * img->bytes_per_row, 0, img->width, img->channels + img->alpha,
                      img->bits, img->alpha, px + (size_t)y * win);
            if (img->alpha && img->associated)
                rsw_unpremultiply(px + (size_t)y * win, img->width);
        }
        lib_free(rows);
    } else {
        const u8 *from;
        u32 size;
        jpeg_info *set = window_source(img, s, e, k, win, &from, &size);
        ok = set && rsw_jpeg_decode(set, jpeg_info_samples(set), from, size, px);
        jpeg_info_release(set);
    }
    if (!ok) {
        lib_free(px);
        return nullptr;
    }
    return px;
}

// A strip whose coding was queued on the card takes its data now (waiting for the card).  A
// failed coding leaves the image unusable.
static int strip_settle(raster_strip *s)
{
    hwops *l = s->coding;
    if (!l)
        return 1;
    s->coding = nullptr;
    if (!rcard_take_coded(l, &s->data, &s->size))
        return unusable(s->image);
    return 1;
}

// Where a row buffer's segment lies in the decoded window (in pixels).
static u32 window_at(raster_image *img, const row_buffer *b, u32 e, i32 win)
{
    u32 row_bits = (u32)img->width * 32;
    return (b->bit_offset % row_bits) / 32 + (u32)win * (b->bit_offset / row_bits) - e * (u32)img->group_bits / 32;
}

// A request run through the card's operation lists: the window decoded, the segments selected and
// converted there, and each delivered into its buffer.
static int card_request(strip_decode_request *q, u32 e, u32 k, i32 win)
{
    raster_strip *s = q->strip;
    raster_image *img = s->image;
    u32 count = 0;
    for (row_buffer *b = q->rows; b; b = b->next)
        count++;
    u32 *at = (u32 *)lib_alloc_or_fail(8 * count);
    u32 **out = at ? (u32 **)lib_calloc_or_fail(count, sizeof(u32 *)) : nullptr;
    int ok = out != nullptr;
    u32 i = 0;
    for (row_buffer *b = q->rows; ok && b; b = b->next, i++) {
        at[i] = window_at(img, b, e, win);
        at[count + i] = b->bit_length / 32;
        ok = (out[i] = b->data = (u32 *)lib_alloc_or_fail(b->bit_length / 8)) != nullptr;
    }
    const u8 *from;
    u32 size;
    jpeg_info *set = ok ? window_source(img, s, e, k, win, &from, &size) : nullptr;
    ok = set && rcard_decode(img, set, from, size, q->converter, count, at, at + count, out);
    jpeg_info_release(set);
    for (row_buffer *b = q->rows; !ok && b; b = b->next) {
        lib_free(b->data);
        b->data = nullptr;
        b->failed = 1;
    }
    lib_free(out);
    lib_free(at);
    request_free(q);
    return ok;
}

// Runs a strip's decode request once, for every row buffer gathered so far.
static int run_request(strip_decode_request *q)
{
    raster_strip *s = q->strip;
    raster_image *img = s->image;
    u32 row_bits = (u32)img->width * 32;
    u32 e = img->groups_per_row, k = 0;
    for (row_buffer *b = q->rows; b; b = b->next) {
        u32 first = (b->bit_offset % row_bits) / (u32)img->group_bits;
        u32 last = ((b->bit_offset + b->bit_length - 1) % row_bits) / (u32)img->group_bits;
        e = first < e ? first : e;
        k = last > k ? last : k;
    }
    int whole = img->run_length_blocks || !img->tables->restart_interval || (e == 0 && k == img->groups_per_row - 1);
    i32 win = strip_settle(s) ? img->width : -1;
    if (!whole && win > 0) {
        win = (i32)((k - e) * (u32)img->group_bits +
                    (k == img->groups_per_row - 1 ? (u32)img->last_group_bits : (u32)img->group_bits)) / 32;
        if (!strip_offsets(img, s))
            win = -1;
    } else {
        e = 0;
    }
    if (win > 0 && !img->run_length_blocks && si_board_open())
        return card_request(q, whole ? 0 : e, whole ? img->groups_per_row - 1 : k, win);
    u32 *px = win > 0 ? decode_strip(img, s, whole ? 0 : e, whole ? img->groups_per_row - 1 : k, win) : nullptr;
    int ok = px != nullptr;
    for (row_buffer *b = q->rows; b; b = b->next) {
        u32 words = b->bit_length / 32;
        u32 at = window_at(img, b, e, win);
        if (ok && (b->data = (u32 *)lib_alloc(words * 4)) == nullptr)
            ok = (err_no_memory(), 0);
        if (ok) {
            memcpy(b->data, px + at, words * 4);
            ok = rsw_convert(q->converter, b->data, (i32)words);
        }
        if (!ok) {
            lib_free(b->data);
            b->data = nullptr;
            b->failed = 1;
        }
    }
    lib_free(px);
    request_free(q);
    return ok;
}

// The slot for strip i: the one that holds it already, a free one, or the one holding the strip
// nearest to i (the first on ties), whose pending decode runs now.
static int take_slot(raster_image *img, i32 i)
{
    i32 best = -1;
    for (i32 n = 0; n < img->slots_count; n++) {
        if (img->slots[n] == i)
            return 1;
        if (best < 0 && img->slots[n] < 0)
            best = n;
    }
    if (best < 0) {
        best = 0;
        for (i32 n = 1; n < img->slots_count; n++)
            if (abs(img->slots[n] - i) < abs(img->slots[best] - i))
                best = n;
        raster_strip *held = img->strips[img->slots[best]];
        if (held && held->pending && !run_request(held->pending))
            return 0;
    }
    img->slots[best] = i;
    return 1;
}

static card_buffer *uncompressed_segment(raster_image *img, i32 row, i32 first, i32 count, csc_converter *c)
{
    row_buffer *b = row_buffer_new((u32)count, 1);
    if (!b)
        return nullptr;
    i32 samples = img->channels + img->alpha;
    const u8 *at = img->buffer + (size_t)row * img->bytes_per_row;
    // Rows are asked for one after another, each once, long after the image was filled: the next
    // one is fetched into the cache while the renderer is busy elsewhere.
    if (row + 1 <= img->current_row)
        for (i32 k = 0; k < img->bytes_per_row; k += 64)
            __builtin_prefetch(at + img->bytes_per_row + k);
    rsw_widen(at, (u32)(first * samples * img->bits), count, samples, img->bits, img->alpha, b->data);
    if (!rsw_convert(c, b->data, count)) {
        row_buffer_destroy(b);
        return nullptr;
    }
    return b;
}

card_buffer *raster_image_strip(raster_image *img, i32 row, i32 first_column, i32 count, i32,
                                csc_converter *converter)
{
    if (!usable(img))
        return nullptr;
    if (row < 0 || row >= img->height || first_column < 0 || count < 1 || count > img->width - first_column ||
        row > img->current_row)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first_column, count), nullptr;
    if (!img->strips)
        return uncompressed_segment(img, row, first_column, count, converter);
    i32 R = img->rows_per_strip, i = row / R;
    raster_strip *s = img->strips[i];
    if (!s)
        return err_issue_ddd(RASTER_ERR_OUTSIDE, row, first_column, count), nullptr;
    if (s->pending && s->pending->converter != converter) {
        if (img->slots_count && !run_request(s->pending))
            return nullptr;
        s->pending = nullptr;
    }
    if (!s->pending) {
        auto *q = (strip_decode_request *)lib_calloc_or_fail(1, sizeof(strip_decode_request));
        if (!q)
            return nullptr;
        q->strip = s;
        s->refcount++;
        q->converter = converter;
        if (converter)
            csc_retain(converter);
        s->pending = q;
        if (img->slots_count && !take_slot(img, i)) {
            if (!s->pending->rows)
                request_free(q);
            return nullptr;
        }
    }
    strip_decode_request *q = s->pending;
    row_buffer *b = row_buffer_new((u32)count, 0);
    if (!b) {
        if (!q->rows)
            request_free(q);
        return nullptr;
    }
    b->bit_offset = 32u * (u32)(first_column + (row % R) * img->width);
    b->bit_length = 32u * (u32)count;
    b->request = q;
    b->next = q->rows;
    q->rows = b;
    return b;
}

int raster_image_flush(raster_image *img)
{
    if (!img->strips || img->slots_count != 1 || img->slots[0] < 0)
        return 1;
    raster_strip *s = img->strips[img->slots[0]];
    return s && s->pending ? run_request(s->pending) : 1;
}
