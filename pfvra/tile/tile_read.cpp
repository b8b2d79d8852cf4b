// Tile readers: where a render object that paints with a tile is in the tile.  Rows repeat from
// the reader's first scanline on, columns from its x origin; both wrap, so the tile repeats
// without seams in every direction.
#include "pfvra/tile/tile_private.h"

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/si/si_mem.h"

// a mod n, made non-negative.
static i32 wrap(i64 a, i32 n)
{
    i64 r = a % n;
    return (i32)(r < 0 ? r + n : r);
}

tile_reader *tile_reader_create(tile_block_table *t, i32 x_origin, i32 y_origin, i32 first_scanline)
{
    if (!t || !t->fill_end || t->fill_end != t->rows + t->height) return (tile_reader *)(err_issue(ERR_TILE_ROWS), nullptr);
    // Rows in card memory went with the board they were rendered on.
    if (t->epoch != elm_board_epoch()) return (tile_reader *)(err_issue(ERR_TILE_STALE), nullptr);
    for (i32 k = 0; k < t->height; k++)
        if (!t->rows[k]) return (tile_reader *)(err_issue(ERR_TILE_ROWS), nullptr);
    tile_reader *r = (tile_reader *)lib_alloc_or_fail(sizeof(tile_reader));
    if (!r) return nullptr;
    tile_table_retain(t);
    r->table = t;
    r->x_origin = x_origin;
    r->row = t->rows + wrap((i64)first_scanline - y_origin, t->height);
    return r;
}

void tile_reader_release(tile_reader *r)
{
    if (!r) return;
    tile_blocks_release(r->table);
    lib_free(r);
}

card_buffer *tile_reader_row(const tile_reader *r)
{
    return *r->row;
}

void tile_reader_step(tile_reader *r)
{
    if (++r->row >= r->table->rows + r->table->height) r->row = r->table->rows;
}

i32 tile_phase(const tile_reader *r, i32 x)
{
    return wrap((i64)x - r->x_origin, r->table->width);
}
