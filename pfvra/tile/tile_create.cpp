// Tile creation and the tile device: the record pushed on the device stack while a tile is drawn,
// its page operations, and the host rows that take a band once tile memory passes its budget.
//
// A band reaches put_band as one row of W pixels in card memory, with one reference for the tile.
// Under the budget the tile keeps the band itself.  Past it the band is copied into a host row by
// a transfer on the main queue; the copy holds one reference on the host row and the band's until
// the card has finished, then lets go of the band (its card memory goes back) and marks the host
// pixels valid.  A reader of a host row waits for the queue position of its copy first.
#include "pfvra/tile/tile_private.h"

#include <cmath>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"

// ---- host rows ----

// A row copied out of card memory.  Owner: its references (the table's slot, the pending copy);
// the pixels lie in the card's host pool, which the card reaches without locking pages.
struct tile_host_row {
    card_buffer head;          // map waits for the copy; data is set once it has landed
    u32 position;              // main queue write position just after the copy
    i32 width;
    u32 *pixels;               // W words in the card's host pool
    card_buffer *band;         // the band being copied, until the copy finished or was given up
    i32 lost;                  // the copy was given up: the row has no pixels
};

static void host_row_free(card_buffer *b)
{
    tile_host_row *r = (tile_host_row *)b;
    if (r->pixels && ehm_pool()) pool_free(ehm_pool(), r->pixels);
    lib_free(r);
}

static u32 *host_row_pixels(card_buffer *b)
{
    tile_host_row *r = (tile_host_row *)b;
    if (!b->data && !r->lost) {
        command_queue *q = si_queue(SI_QUEUE_MAIN);
        if (!si_queue_wait(q, r->position)) return nullptr;
    }
    if (!b->data) return (u32 *)(err_issue(ERR_TILE_ROWS), nullptr);
    b->map_count++;
    return b->data;
}

// Where the card reads the row: its pixels in the card's host pool, once the copy has landed (the
// copy is waited for here).  The card then reads them in place for as long as the caller's
// reference holds the row, with no copy per use.  Address 0 (with success) when the copy was
// given up or the wait failed (its reason recorded): the caller maps the row instead, which fails.
static int host_row_card_address(card_buffer *b, int, u32 *address)
{
    tile_host_row *r = (tile_host_row *)b;
    *address = 0;
    if (!b->data && !r->lost) si_queue_wait(si_queue(SI_QUEUE_MAIN), r->position);
    if (b->data) *address = (u32)(uintptr_t)r->pixels;
    return 1;
}

static const card_buffer_ops host_row_ops = {host_row_pixels, host_row_free, host_row_card_address, nullptr};

// The copy's end, finished or given up: the band is unpinned and dropped, the copy's reference on
// the host row goes.
static void copy_settled(tile_host_row *r, int landed)
{
    card_buffer *band = r->band;
    r->band = nullptr;
    if (band) {
        if (band->ops->unmap) band->ops->unmap(band);
        card_buffer_drop(band);
    }
    if (landed) r->head.data = r->pixels;
    else r->lost = 1;
    card_buffer_drop(&r->head);
}

static int copy_done(command_entry *, void *object)
{
    copy_settled((tile_host_row *)object, 1);
    return 1;
}

static void copy_dropped(command_entry *, void *object)
{
    copy_settled((tile_host_row *)object, 0);
}

static const si_callback copy_callback = {"tile row copy", copy_done, copy_dropped};

static tile_host_row *host_row_new(i32 width)
{
    tile_host_row *r = (tile_host_row *)lib_calloc_or_fail(1, sizeof(tile_host_row));
    if (!r) return nullptr;
    pool *h = ehm_pool();
    r->pixels = h ? (u32 *)pool_alloc_aligned(h, (u32)width * 4, 16) : nullptr;
    if (!r->pixels) {
        lib_free(r);
        return (tile_host_row *)(err_no_memory(), nullptr);
    }
    r->head.ops = &host_row_ops;
    r->head.refcount = 1;
    r->head.size = (u32)width * 4;
    r->width = width;
    return r;
}

// Queues the card-to-host transfer of the band into the row; 0 with the band unpinned and the
// band's reference still the caller's.
static int queue_copy(tile_host_row *r, card_buffer *band)
{
    u32 address = 0;
    if (!band->ops->card_address || !band->ops->card_address(band, 1, &address)) return 0;
    u32 host = (u32)(uintptr_t)r->pixels;
    command_queue *q = si_queue(SI_QUEUE_MAIN);
    u32 cb = si_callback_id(&copy_callback);
    command_entry *e = address && cb ? si_queue_reserve(q, 1) : nullptr;
    if (!e) {
        if (address && band->ops->unmap) band->ops->unmap(band);
        return address && cb ? 0 : err_fail(ERR_TILE_ROWS);
    }
    u32 w = (u32)r->width;
    *e = command_entry{{0x90000000u | w, 0x8d8b8b80u, address, 0xe4003085u, 0xe4003080u, host, 0, 0}};
    r->band = band;
    r->head.refcount++;   // the pending copy's reference
    si_entry_callback(q, e, cb, r);
    si_queue_commit_later(q, 1);
    r->position = si_queue_position(q);
    return 1;
}

// ---- the device ----

static device_ops make_tile_ops(void);
static const device_ops tile_ops = make_tile_ops();

int tile_is_tile(const device_record *dev)
{
    return dev && dev->ops == &tile_ops;
}

// Drops the rows stored so far and what they added to the accounting.
static void drop_stored(tile_block_table *t, card_buffer **end)
{
    for (card_buffer **s = t->rows; s < end; s++) {
        card_buffer_drop(*s);
        *s = nullptr;
    }
    tile_account(-t->accounted);
    t->accounted = 0;
    t->fill_end = nullptr;
}

// A second page into the same tile (a render while it is open) starts from empty rows.
static int tile_begin_page(device_record *dev, int, const char *)
{
    tile_device *td = (tile_device *)dev;
    tile_block_table *t = td->head.tile_image;
    if (t->fill_end) drop_stored(t, t->fill_end);
    if (t->counted) tile_count_add(-1);
    t->counted = 0;
    td->cursor = t->rows;
    t->fill_end = t->rows + t->height;
    return 1;
}

// Stores the band at the cursor; the band's reference is the tile's whatever the answer.
static int tile_put_band(device_record *dev, edil_band_buffer *band)
{
    tile_device *td = (tile_device *)dev;
    tile_block_table *t = td->head.tile_image;
    card_buffer *b = (card_buffer *)band;
    if (!td->cursor || td->cursor >= t->rows + t->height || b->size != (u32)t->width * 4) {
        card_buffer_drop(b);
        return err_fail(ERR_TILE_ROWS);
    }
    if (td->cursor == t->rows) tile_budget_refresh();
    i64 bytes = (i64)t->width * 4;
    if (tile_account(bytes) <= tile_budget()) {
        t->accounted += bytes;
        *td->cursor++ = b;
        return 1;
    }
    tile_host_row *r = host_row_new(t->width);
    if (!r || !queue_copy(r, b)) {
        tile_account(-bytes);
        if (r) host_row_free(&r->head);
        card_buffer_drop(b);
        return 0;
    }
    t->accounted += bytes;
    *td->cursor++ = &r->head;
    return 1;
}

static int tile_end_page(device_record *dev, int *repeat)
{
    tile_device *td = (tile_device *)dev;
    tile_block_table *t = td->head.tile_image;
    if (!t->counted) tile_count_add(1);
    t->counted = 1;
    *repeat = 0;
    td->cursor = nullptr;
    return 1;
}

void tile_drop_rows(device_record *dev)
{
    tile_device *td = (tile_device *)dev;
    tile_block_table *t = td->head.tile_image;
    if (!td->cursor) return;
    drop_stored(t, td->cursor);
    td->cursor = nullptr;
}

// Also closes a tile that is still being drawn: its stacks are dropped and the ones put aside
// come back.
int tile_destroy(device_record *dev)
{
    tile_device *td = (tile_device *)dev;
    if (td->stashed) gc_stacks_unstash(&td->saved);
    td->stashed = 0;
    tile_blocks_release(td->head.tile_image);
    lib_free(td);
    return 1;
}

static device_ops make_tile_ops(void)
{
    device_ops o{};
    o.begin_page = tile_begin_page;
    o.put_band = tile_put_band;
    o.end_page = tile_end_page;
    o.abort_page = tile_drop_rows;
    o.destroy = tile_destroy;
    return o;
}

// ---- creation ----

// The device-space box of the user box (0, 0, width, height) under m: min x, min y, max x, max y.
static void device_box(const f64 m[6], f64 width, f64 height, f64 box[4])
{
    box[0] = box[2] = m[4];
    box[1] = box[3] = m[5];
    const f64 corners[3][2] = {{width, 0}, {0, height}, {width, height}};
    for (const auto &c : corners) {
        f64 x = m[0] * c[0] + m[2] * c[1] + m[4];
        f64 y = m[1] * c[0] + m[3] * c[1] + m[5];
        box[0] = std::fmin(box[0], x);
        box[1] = std::fmin(box[1], y);
        box[2] = std::fmax(box[2], x);
        box[3] = std::fmax(box[3], y);
    }
}

static i32 pixels_for(f64 extent)
{
    return extent < 1 ? 1 : (i32)std::floor(extent + 0.5);
}

static tile_block_table *table_new(i32 width, i32 height)
{
    u32 bytes = (u32)sizeof(tile_block_table) + (u32)height * (u32)sizeof(card_buffer *);
    tile_block_table *t = (tile_block_table *)lib_calloc_or_fail(1, bytes);
    if (!t) return nullptr;
    t->refcount = 1;
    t->width = width;
    t->height = height;
    t->rows = (card_buffer **)(t + 1);
    t->epoch = elm_board_epoch();
    return t;
}

tile_device *tile_create(device_record *below, const f64 m[6], f64 width, f64 height)
{
    if (width <= 0 && height <= 0) return (tile_device *)(err_issue(ERR_TILE_NO_SIZE), nullptr);
    f64 box[4];
    device_box(m, width, height, box);
    f64 wx = box[2] - box[0], hy = box[3] - box[1];
    // Not-a-number sizes and boxes too large for a row table are refused with the small ones.
    if (!(wx >= 0.01 && hy >= 0.01)) return (tile_device *)(err_issue(ERR_TILE_TOO_SMALL), nullptr);
    if (!(wx < TILE_MAX_SIDE && hy < TILE_MAX_SIDE))
        return (tile_device *)(err_issue_gg(ERR_TILE_TOO_LARGE, wx, hy), nullptr);
    i32 w = pixels_for(wx), h = pixels_for(hy);
    if (w >= TILE_MAX_SIDE || h >= TILE_MAX_SIDE || (f64)w * h > TILE_MAX_AREA)
        return (tile_device *)(err_issue_gg(ERR_TILE_TOO_LARGE, wx, hy), nullptr);
    tile_device *td = (tile_device *)lib_calloc_or_fail(1, sizeof(tile_device));
    tile_block_table *t = td ? table_new(w, h) : nullptr;
    if (!t) {
        lib_free(td);
        return nullptr;
    }
    device_record &d = td->head;
    d.type_name = "tile";
    d.ops = &tile_ops;
    d.width = w;
    d.height = h;
    d.band_rows = 1;
    if (below) {
        d.x_resolution = below->x_resolution, d.y_resolution = below->y_resolution;
        d.dot_gain = below->dot_gain, d.tone_step = below->tone_step;
        d.antialias_samples = below->antialias_samples;
        d.flatness = below->flatness, d.quality = below->quality;
    }
    // The user box's device-space bounding box fills the tile's W x H pixels exactly.
    f64 sx = w / wx, sy = h / hy;
    d.default_matrix[0] = m[0] * sx, d.default_matrix[2] = m[2] * sx, d.default_matrix[4] = (m[4] - box[0]) * sx;
    d.default_matrix[1] = m[1] * sy, d.default_matrix[3] = m[3] * sy, d.default_matrix[5] = (m[5] - box[1]) * sy;
    d.render_colour_mode = 2;
    d.host_copy = 0;
    d.tile_image = t;
    return td;
}

tile_block_table *tile_take_table(tile_device *tile)
{
    tile_table_retain(tile->head.tile_image);
    return tile->head.tile_image;
}

void tile_table_retain(tile_block_table *t)
{
    if (t) t->refcount++;
}

void tile_blocks_release(tile_block_table *t)
{
    if (!t || --t->refcount > 0) return;
    if (t->fill_end)
        for (card_buffer **s = t->rows; s < t->fill_end; s++) card_buffer_drop(*s);
    if (t->counted) tile_count_add(-1);
    tile_account(-t->accounted);
    lib_free(t);
}
