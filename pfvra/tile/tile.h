// Tiles: offscreen rasters that a page draws once and then paints with as a repeating colour and
// opacity source.  While it is drawn a tile is an output device on the device stack: the back end
// hands it the page one row at a time and the tile keeps every row, where the card rendered it
// while tile memory stays under its budget, else as a host copy made by a queued card transfer.
// When drawing ends the tile's row table outlives the device and becomes the counted tile handle
// that graphics states and paints hold; the render loop reads it through tile readers that wrap
// around in both directions.
//
// Ownership: a table is counted (the device's own reference, the caller's handle, each paint or
// state that names it, each reader); the last release drops every stored row.  A row is a counted
// card_buffer: a band of the back end in card memory, or a tile_host_row whose pending copy holds
// a reference of its own until the card has finished it.
//
// Threads: tiles are made and read on the rendering thread; the status line reads two atomics.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/gob/gc.h"
#include "pfvra/pri/pri.h"

struct card_buffer;

#define ERR_TILE_NO_SIZE 1301041     // width and height both 0 or below
#define ERR_TILE_TOO_SMALL 1301042   // the box maps to less than 0.01 device pixel across
#define ERR_TILE_ROWS 1301249        // a row that does not fit the tile, or a row whose copy was lost
#define ERR_TILE_TOO_LARGE 1301250   // 65536 device pixels or more across, or over 2^26 pixels
#define ERR_TILE_STALE 1301251       // a tile made on a board that has been closed since

// The counted row table: the tile handle.  rows has height slots behind the record.
struct tile_block_table {
    i32 refcount;
    i32 width;                 // pixels per row
    i32 height;                // rows
    card_buffer **fill_end;    // the slot after the last row a release drops; null: none
    card_buffer **rows;
    i64 accounted;             // bytes of rows this table added to the tile memory in use
    i32 counted;               // 1 once its page ended (it counts among the finished tiles)
    u32 epoch;                 // the board its rows were rendered on (elm_board_epoch)
};

// The tile device: the device record with the tile's own state behind it.
struct tile_device {
    device_record head;
    card_buffer **cursor;      // the slot the next band fills; null while no page is open
    gc_stash saved;            // the stacks put aside while the tile is drawn (stashed set)
    i32 stashed;
};

// One reader per render object that paints with a tile.
struct tile_reader {
    tile_block_table *table;   // one reference
    i32 x_origin;              // device column of the tile's column 0
    card_buffer **row;         // the current row's slot
};

// Making and finishing
tile_device *tile_create(device_record *below, const f64 matrix[6], f64 width, f64 height);
tile_block_table *tile_take_table(tile_device *tile);   // one more reference on its table
void tile_table_retain(tile_block_table *t);
void tile_blocks_release(tile_block_table *t);          // null allowed
int tile_destroy(device_record *dev);
void tile_drop_rows(device_record *dev);
int tile_is_tile(const device_record *dev);

// Reading
tile_reader *tile_reader_create(tile_block_table *t, i32 x_origin, i32 y_origin, i32 first_scanline);
void tile_reader_release(tile_reader *r);               // null allowed
card_buffer *tile_reader_row(const tile_reader *r);     // the current row (borrowed)
void tile_reader_step(tile_reader *r);                  // the next scanline, wrapping after the last row
i32 tile_phase(const tile_reader *r, i32 x);            // the tile column of device column x

// Accounting and the status line
int tile_status_init(void);
void tile_status_exit(void);
int tile_status_line(int level, i64 now, char *out, int room);
i32 tile_live_count(void);
i64 tile_memory_used(void);
// Tests: the row budget in bytes instead of 70 % of the card's memory window (<0: the window's).
void tile_set_budget(i64 bytes);

// Opening and closing a tile on the device stack (the exported calls and the script's builtins):
// tile_open makes a tile for a user box under the current matrix on the current device, puts the
// graphics-state and matrix stacks aside (both start afresh from the tile's default matrix) and
// pushes it.  tile_close pops the top tile and brings the stacks back; rendered: the finished row
// table with one reference for the caller, else the rows are dropped and the answer is null.
tile_device *tile_open(f64 width, f64 height);
tile_device *tile_top(void);                     // the current device when it is an open tile
tile_block_table *tile_close(int rendered);
