// Card image resampling: one band is a handful of position writes, the resampling entry and an
// optional unpremultiply pass; and the render budget.
#include "pfvra/si/hwimg.h"

#include "pfvra/si/sds.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/si/si_private.h"

int hwimg_emit(command_queue *q, const hwimg_band *b)
{
    // The reservation is an upper bound: each si_count_entries figure has to cover a command and
    // any count entry before it, and the commit below passes only the k entries written.
    u32 n = 4 + (u32)si_count_entries(b->words) + (b->premultiplied ? (u32)si_count_entries(b->words) : 0);
    command_entry *e = si_queue_reserve(q, n);
    if (!e)
        return 0;
    u32 v[4], k = 0, block = (u32)(uintptr_t)b->kernel->card;
    // Table entries point one pixel before column 0 (see entry_of), so x - 0.5 becomes x + 0.5. A
    // leading table entry shifts y the same way: y = 2 gives 2.5 with it, 1.5 without.
    sds_fixed_24(b->x + 0.5, &v[0], &v[1]);
    sds_fixed_24(b->y - 0.5 + (b->pad_before ? 1 : 0), &v[2], &v[3]);
    // Three bytes each, so the class byte at the top of word 0 stays.
    for (u32 i = 0; i < 4; i++)
        e[k++] = command_entry{{0x90000003u, 0, v[i], 0xe40030c1u, 0xe40030c0u, block + 4 * i, 0, 0}};
    k += (u32)si_entry_long_count(&e[k], b->words);
    u32 cmd = 0x50100000u + (b->edge ? 0 : 0x800000u) + (b->premultiplied ? 0x200000u : 0) + si_count_word(b->words);
    e[k++] = command_entry{{cmd, b->kernel->control, block, b->table, 0, b->destination, 0, 0}};
    // This pass works in place on the destination the resampling entry fills, so it must be queued
    // after it, with a count of its own.
    if (b->premultiplied) {
        k += (u32)si_entry_long_count(&e[k], b->words);
        e[k++] = command_entry{{0xc4800000u + si_count_word(b->words), 0x8d8bab80u, 0, 0, 255, b->destination, 0, 0}};
    }
    si_queue_commit(q, k);
    return 1;
}

u32 hwimg_budget_of(u32 free_bytes, u32 revision)
{
    // Widened to 64 bits because free_bytes * 85 passes 32 bits from about 50 MB. With 1,000,000
    // bytes free the result is 850,000, or 680,000 for revisions up to 0x100.
    u64 b = (u64)free_bytes * 85 / 100;
    if (revision <= 0x100)
        b = b * 80 / 100;
    return (u32)b;
}

u32 card_render_budget(u32 *out)
{
    if (out)
        *out = 0;
    // Card blocks go back through queue callbacks (see release_row), so the queues are idled
    // first; blocks still waiting for their callback would otherwise count as used.
    si_queues_idle();
    u32 used = 0, available = 0;
    elm_usage(&used, &available);
    return hwimg_budget_of(available, card_revision);
}

// ---- Row cache ----

#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/hwops.h"
#include "pfvra/si/si_buffer.h"

// Answers 0 after a failure. A 1 with *out still null means the card does not take this kernel or
// ring size, and hwimg_choose_painter then stays with software. Otherwise the cache owns the
// kernel until hwimg_cache_free.
int hwimg_cache_create(const double *weights, int width, int height, const double t[4], i32 image_height,
                       u32 rows_needed, u32 row_slots, int edge, int premultiplied, int up, hwimg_cache **out)
{
    *out = nullptr;
    if (width < 1 || height < 1 || width > 16 || height > 16 || row_slots == 0 || (row_slots & (row_slots - 1)))
        return 1;
    double sum = 0;
    for (int i = 0; i < width * height; i++)
        sum += weights[i];
    double w[256];
    // Weights are scaled to sum to 1, so 1, 2, 1 becomes 0.25, 0.5, 0.25; a kernel that sums to 0
    // cannot be scaled this way and is kept as it is.
    for (int i = 0; i < width * height; i++)
        w[i] = sum != 0 ? weights[i] / sum : weights[i];
    sds_kernel *k = nullptr;
    if (!sds_kernel_create(w, width, height, 0, t[0], t[1], t[2], t[3], &k))
        return 0;
    if (!k)
        return 1;
    hwimg_cache *c = (hwimg_cache *)lib_calloc_or_fail(1, sizeof *c);
    hwimg_row *rows = c ? (hwimg_row *)lib_calloc_or_fail(row_slots, sizeof *rows) : nullptr;
    if (!rows) {
        lib_free(c);
        sds_kernel_release(k);
        return 0;
    }
    c->capacity = rows_needed + 2;
    c->height = image_height;
    c->up = up;
    c->edge = edge;
    c->premultiplied = premultiplied;
    // A low bound above the high one marks the range as empty.
    c->low = 1;
    c->high = 0;
    c->queue = si_work_queue();
    c->kernel = k;
    c->rows = rows;
    c->mask = row_slots - 1;
    *out = c;
    return 1;
}

static hwimg_row *row_of(hwimg_cache *c, i32 line) { return &c->rows[(u32)line & c->mask]; }

static void widen(hwimg_range *r, i32 line)
{
    if (!r->set || line < r->low)
        r->low = line;
    if (!r->set || line > r->high)
        r->high = line;
    r->set = 1;
}

static int in_range(const hwimg_range *r, i32 line) { return r->set && line >= r->low && line <= r->high; }

int hwimg_cache_strip(hwimg_cache *c, i32 line, i32 start_x, u32 length, card_buffer *source)
{
    hwimg_row *r = row_of(c, line);
    // A slot still holding a row holds the line one ring behind this one in the walk's
    // direction: drop that line, so the loaded range no longer claims it.
    if (r->source)
        hwimg_drop_lines(c, c->up ? line + (i32)(c->mask + 1) : line - (i32)(c->mask + 1));
    // The slot holds this reference until release_row. Its address stays 0, meaning not yet
    // pinned, until load_line needs the row.
    source->refcount++;
    *r = hwimg_row{source, start_x, length, 0, 0, nullptr, 0};
    c->held += length;
    if (c->held > c->held_peak)
        c->held_peak = c->held;
    if (c->low > c->high) {
        c->low = c->high = line;
    } else {
        c->low = line < c->low ? line : c->low;
        c->high = line > c->high ? line : c->high;
    }
    return 1;
}

void hwimg_note_lines(hwimg_cache *c, i32 line, int before, int after)
{
    if (!c || !c->edge)
        return;
    if (before)
        widen(&c->before, line);
    if (after)
        widen(&c->after, line);
}

// The row's pixels where the card reads them: its card address, or its host copy (locked).
static int row_address(hwimg_row *r)
{
    u32 a = 0;
    card_buffer *s = r->source;
    if (s->ops->card_address && s->ops->card_address(s, 0, &a) && a) {
        r->card = 1;
        r->address = a;
        return 1;
    }
    // Without a card address the card reads the host copy itself, so those pages must be reachable
    // and stay locked; on failure the map count taken here is given back.
    u32 *h = card_buffer_pixels(s);
    if (!h)
        return 0;
    if (!hwops_reachable(h, 4ull * r->length) || !si_pages_lock(h, 4 * r->length, 0)) {
        card_buffer_unpixels(s);
        return 0;
    }
    r->card = 0;
    r->address = (u32)(uintptr_t)h;
    return 1;
}

// A copy of the row with its first pixel repeated before and its last after.
static int pad_row(hwimg_cache *c, hwimg_row *r)
{
    r->padded = (u8 *)elm_malloc(-(i32)(4 * (r->length + 2)), 4, &r->padded_tag);
    command_entry *e = r->padded ? si_queue_reserve(c->queue, 5) : nullptr;
    if (!e) {
        if (r->padded)
            elm_free(r->padded, r->padded_tag);
        r->padded = nullptr;
        return 0;
    }
    // A row of 100 pixels takes 408 bytes: its first pixel at p, the whole row from p + 4, and its
    // last pixel again at p + 404.
    u32 p = (u32)(uintptr_t)r->padded, n = 0;
    si_entry_transfer(&e[n++], SI_XFER_REPEAT, r->address, p, 1);
    n += (u32)si_entry_long_count(&e[n], r->length);
    si_entry_transfer(&e[n++], SI_XFER_WORDS, r->address, p + 4, r->length);
    si_entry_transfer(&e[n++], SI_XFER_REPEAT, r->address + 4 * (r->length ? r->length - 1 : 0), p + 4 + 4 * r->length, 1);
    si_queue_commit(c->queue, n);
    return 1;
}

// Table entry of a row: the address of its pixel -1, so that entry + 4 (x + 1) is pixel x.
static u32 entry_of(const hwimg_row *r)
{
    // With start_x 10 and the row at 0x1000 the entry is 0xfd4, and pixel 10 is found at 0xfd4 + 4
    // * 11 = 0x1000. Skipping the padding pixel keeps the same x valid for padded rows.
    u32 first = r->padded ? (u32)(uintptr_t)r->padded + 4 : r->address;
    return first - 4 * (u32)r->start_x - 4;
}

// Pins and pads a row at most once, then enters it in the table. The line must lie within first to
// last, which load_rows ensures by clamping.
static int load_line(hwimg_cache *c, i32 line)
{
    hwimg_row *r = row_of(c, line);
    if (!r->source)
        return err_issue_d(HWIMG_ERR_NO_ROW, line), 0;
    if (!r->address && !row_address(r))
        return 0;
    if (!r->padded && (in_range(&c->before, line) || in_range(&c->after, line)) && !pad_row(c, r))
        return 0;
    u32 e = entry_of(r);
    c->table[line - c->first + 1] = e;
    // The window's outer lines are entered twice, so a filter reaching one line beyond the window
    // reads the edge line again.
    if (line == c->first)
        c->table[0] = e;
    if (line == c->last)
        c->table[c->last - c->first + 2] = e;
    return 1;
}

static int make_window(hwimg_cache *c)
{
    i32 n = (i32)c->capacity;
    if (c->up) {
        c->last = c->high < c->height - 1 ? c->high : c->height - 1;
        c->first = c->last - n + 1 < 0 ? 0 : c->last - n + 1;
    } else {
        c->first = c->low > 0 ? c->low : 0;
        c->last = c->first + n - 1 > c->height - 1 ? c->height - 1 : c->first + n - 1;
    }
    u32 entries = (u32)(c->last - c->first + 3);
    c->table = (u32 *)elm_malloc((i32)(4 * entries), 4, &c->table_tag);
    if (!c->table)
        return 0;
    memset(c->table, 0, 4 * entries);
    c->low = c->up ? c->last + 1 : c->first;
    c->high = c->up ? c->last : c->first - 1;
    return 1;
}

// Loads every line from the loaded bound up to the last one the band needs.
static int load_rows(hwimg_cache *c, double v)
{
    // With edge set, the band needs the two lines around v: for v = 10.2 these are 9 and 10, so
    // the walk down must reach 10 and the walk up 9.
    i32 need = c->edge ? (i32)std::floor(v - 0.5) + (c->up ? 0 : 1) : (i32)std::floor(v);
    need = need < c->first ? c->first : need > c->last ? c->last : need;
    if (!c->up) {
        // The bound moves only after a line has loaded, so a later call resumes at the line that
        // failed.
        for (i32 line = c->high + 1; line <= need; line++, c->high++)
            if (!load_line(c, line))
                return 0;
    } else {
        for (i32 line = c->low - 1; line >= need; line--, c->low--)
            if (!load_line(c, line))
                return 0;
    }
    return 1;
}

// The first band fixes the window and its table, and later bands only add rows. The caller gets
// the buffer with its single reference.
card_buffer *hwimg_strip_for_band(hwimg_cache *c, double x, double y, double v, u32 words)
{
    card_buffer *b = card_buffer_new(words, 1);
    if (!b)
        return nullptr;
    if ((!c->table && !make_window(c)) || !load_rows(c, v)) {
        card_buffer_drop(b);
        return nullptr;
    }
    hwimg_band band{c->kernel, (u32)(uintptr_t)c->table, x, y - c->first, 1, c->edge, c->premultiplied, words,
                    (u32)(uintptr_t)card_buffer_own(b)->block};
    card_buffer_own(b)->queue = c->queue;
    if (!hwimg_emit(c->queue, &band)) {
        card_buffer_drop(b);
        return nullptr;
    }
    return b;
}

// Queued bands may still read the row, so its memory is released by queue callbacks. The callback
// for a pinned or locked row also takes over the slot's reference; a row never addressed is
// dropped at once.
static void release_row(hwimg_cache *c, hwimg_row *r)
{
    if (!r->source)
        return;
    if (r->padded) {
        si_queue_callback_or_run(c->queue, si_cb_free_block(), nullptr, r->padded_tag, (u32)(uintptr_t)r->padded);
    }
    if (r->address && r->card) {
        si_queue_callback_or_run(c->queue, si_cb_unmap_buffer(), r->source, 0, 0);
    } else if (r->address) {
        si_queue_callback_or_run(c->queue, si_cb_unlock_rows(), r->source, 4 * r->length, r->address);
    } else {
        card_buffer_drop(r->source);
    }
    c->held -= r->length;
    *r = hwimg_row{};
}

// A negative line empties the whole cache, table included, so the next band builds a new window.
// Otherwise the slot's row goes and the range shrinks past the line.
void hwimg_drop_lines(hwimg_cache *c, i32 line)
{
    if (line < 0) {
        for (u32 i = 0; i <= c->mask; i++)
            release_row(c, &c->rows[i]);
        if (c->table)
            si_queue_callback_or_run(c->queue, si_cb_free_block(), nullptr, c->table_tag, (u32)(uintptr_t)c->table);
        c->table = nullptr;
        c->before = c->after = hwimg_range{};
        c->low = 1;
        c->high = 0;
        return;
    }
    release_row(c, row_of(c, line));
    if (c->up && c->high >= line)
        c->high = line - 1;
    if (!c->up && c->low <= line)
        c->low = line + 1;
}

void hwimg_cache_free(hwimg_cache *c)
{
    if (!c)
        return;
    hwimg_drop_lines(c, -1);
    si_queue_callback_or_run(c->queue, si_cb_release_kernel(), c->kernel, 0, 0);
    // The queued callbacks carry their own pointers and tags, so the slot array need not outlive
    // them.
    lib_free(c->rows);
    lib_free(c);
}

// ---- Painter choice and the plain row copy ----

int hwimg_scale_is_unity(double scale, i32 size)
{
    // The scale counts as 1 when the error over the full size stays below half a pixel: for size
    // 1000, 1.0004 passes and 1.0006 does not.
    return scale > 0 && std::fabs(scale * size - size) < 0.5;
}

int hwimg_choose_painter(const hwimg_image *img, int *painter, hwimg_cache **cache)
{
    *cache = nullptr;
    *painter = HWIMG_PAINT_SOFTWARE;
    if (img->method == 3 && img->kernel_width == 1 && img->kernel_height == 1 && !img->edge &&
        hwimg_scale_is_unity(img->scale_x, img->width) && hwimg_scale_is_unity(img->scale_y, img->height)) {
        *painter = HWIMG_PAINT_FAST_COPY;
        return 1;
    }
    if (!hwimg_cache_create(img->weights, img->kernel_width, img->kernel_height, img->t, img->height, img->rows_needed,
                            img->row_slots, img->edge, img->premultiplied, img->up, cache))
        return 0;
    if (*cache)
        *painter = HWIMG_PAINT_CARD;
    return 1;
}

card_buffer *hwimg_copy_row(command_queue *q, card_buffer *row, i32 start_x, i32 x, u32 words)
{
    if (x < start_x)
        return err_issue_d(HWIMG_ERR_NO_ROW, x), nullptr;
    card_buffer *b = card_buffer_new(words, 1);
    if (!b)
        return nullptr;
    // The length runs from the row's start to the last pixel copied: start_x 10, x 14 and 100
    // words give 104 pixels, with the copy starting 16 bytes in.
    hwimg_row r{row, start_x, (u32)(x - start_x) + words, 0, 0, nullptr, 0};
    command_entry *e = row_address(&r) ? si_queue_reserve(q, 3) : nullptr;
    if (!e) {
        if (r.address && r.card && row->ops->unmap)
            row->ops->unmap(row);
        else if (r.address)
            si_pages_unlock((const void *)(uintptr_t)r.address, 4 * r.length), card_buffer_unpixels(row);
        card_buffer_drop(b);
        return nullptr;
    }
    u32 k = (u32)si_entry_long_count(e, words);
    si_entry_transfer(&e[k++], SI_XFER_WORDS, r.address + 4 * (u32)(x - start_x),
                      (u32)(uintptr_t)card_buffer_own(b)->block, words);
    // The row stays pinned (or locked) and counted until the card is past the copy.
    si_entry_null(&e[k], r.address, 4 * r.length);
    row->refcount++;
    si_entry_callback(q, &e[k++], r.card ? si_cb_unmap_buffer() : si_cb_unlock_rows(), row);
    si_queue_commit(q, k);
    card_buffer_own(b)->queue = q;
    return b;
}
