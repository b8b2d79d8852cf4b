// The block path: get_row requests are gathered per block row and produced together, each block
// of the row decoded once (through the block row cache) and each request taking only its own
// pixels from the blocks it spans.  A request is produced when its block row is left, at
// rows_done or use_end, or when its buffer is first mapped.
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/images/raster.h"
#include "pfvra/images/raster_private.h"
#include "pfvra/tiff/tiff_private.h"

static void unlink_pending(tiff_row_request *r)
{
    tiff_source *src = r->src;
    for (tiff_row_request **at = &src->pending; *at; at = &(*at)->next)
        if (*at == r) {
            *at = r->next;
            break;
        }
    r->next = nullptr;
    r->pending = 0;
    if (!src->pending)
        src->block_row = -1;
}

static u32 *request_map(card_buffer *b)
{
    tiff_row_request *r = (tiff_row_request *)b;
    if (!r->data && r->pending)
        trq_decode_pending(r->src);
    if (!r->data)
        return err_pending() ? nullptr : (err_issue_s(TIFF_ERR_SHORT_BLOCK, r->src->fs->name), nullptr);
    r->map_count++;
    return r->data;
}

// The pixels of a request follow its record, 16-byte aligned.
static const u32 REQUEST_HEAD = (sizeof(tiff_row_request) + 15) & ~15u;

static u32 *room_of(tiff_row_request *r) { return (u32 *)((u8 *)r + REQUEST_HEAD); }

static void request_destroy(card_buffer *b)
{
    tiff_row_request *r = (tiff_row_request *)b;
    tiff_source *src = r->src;
    if (r->pending)
        unlink_pending(r);
    if (src->spares < TRQ_SPARES) {
        r->next = src->spare;
        src->spare = r;
        src->spares++;
    } else {
        lib_free(r);
    }
    image_source_release(&src->base);
}

void trq_free_spares(tiff_source *src)
{
    while (tiff_row_request *r = src->spare) {
        src->spare = r->next;
        lib_free(r);
    }
    src->spares = 0;
}

static const card_buffer_ops request_ops = {request_map, request_destroy, nullptr, nullptr};

static i32 block_row_of(const tiff_file_state *fs, i32 row) { return (i32)((i64)row * fs->divisor / fs->block_length); }

card_buffer *trq_get_row(tiff_source *src, i32 row, i32 first, i32 count)
{
    i32 k = block_row_of(src->fs, row);
    if (src->pending && src->block_row != k && !trq_decode_pending(src))
        return nullptr;
    // A spare that holds the pixels, else a new block (pixels are written before they are read).
    tiff_row_request *r = nullptr;
    for (tiff_row_request **at = &src->spare; *at; at = &(*at)->next)
        if ((*at)->capacity >= count) {
            r = *at;
            *at = r->next;
            src->spares--;
            break;
        }
    i32 capacity = r ? r->capacity : count;
    if (!r && !(r = (tiff_row_request *)lib_alloc_or_fail(REQUEST_HEAD + (u32)count * 4)))
        return nullptr;
    memset((void *)r, 0, sizeof *r);
    r->capacity = capacity;
    r->ops = &request_ops;
    r->refcount = 1;
    r->size = (u32)count * 4;
    r->src = src;
    src->base.refcount++;
    r->row = row;
    r->first = first;
    r->count = count;
    r->pending = 1;
    r->next = src->pending;
    src->pending = r;
    src->block_row = k;
    return r;
}

// One request's pixels, block column by block column.
static int produce(tiff_source *src, tiff_row_request *r)
{
    tiff_file_state *fs = src->fs;
    i32 d = fs->divisor;
    i32 k = block_row_of(fs, r->row);
    i32 y = (i32)(((i64)r->row * d - (i64)k * fs->block_length) / d);
    r->data = room_of(r);
    for (i32 done = 0; done < r->count;) {
        i64 file_x = (i64)(r->first + done) * d;
        i32 j = (i32)(file_x / fs->block_width);
        if (j >= fs->block_columns)
            j = fs->block_columns - 1;
        i32 x = (i32)((file_x - (i64)j * fs->block_width) / d);
        tiff_block_layout l;
        const u8 *block = tb_cached_block(fs, k, j, &l);
        if (!block)
            return 0;
        i32 m = l.width - x;
        if (m < 1 || j == fs->block_columns - 1)
            m = r->count - done;
        if (m > r->count - done)
            m = r->count - done;
        tb_pixels(fs, &l, block, y, x, m, r->data + done);
        done += m;
    }
    return rsw_convert(src->row_conv, r->data, r->count);
}

int trq_decode_pending(tiff_source *src)
{
    int ok = 1;
    while (src->pending) {
        tiff_row_request *r = src->pending;
        unlink_pending(r);
        if (ok && !produce(src, r))
            ok = 0;
        if (!ok) {
            r->data = nullptr;
            r->failed = 1;
        }
    }
    src->block_row = -1;
    return ok;
}

void trq_drop_pending(tiff_source *src)
{
    while (src->pending)
        unlink_pending(src->pending);
}
