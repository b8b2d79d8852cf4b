// Inside the scanner client: the module state, the source record and the manager calls.
#pragma once
#include "pfvra/images/image_source.h"
#include "pfvra/twn/twn.h"
#include "platform/twain/tw_manager.h"

struct raster_image;

#define TWN_DONTCARE16 0xFFFFu
#define TWN_NAME_CHARS 33   // a name record holds 34 bytes with its terminator
#define TWN_EMPTY_BLOCKS 64 // blocks without rows in a row before the source counts as stuck

struct twn_name {
    twn_name *next;
    char name[TWN_NAME_CHARS + 1];
};

// Source states.
enum { TWN_DESCRIBED = 0, TWN_COMPLETE = 1, TWN_ON_DEMAND = 2, TWN_READING = 3, TWN_ENDED = 4 };

struct twain_source {
    image_source head;
    image_description requested;   // what the readers asked for
    image_description own;         // the source's own description
    TW_IDENTITY identity;
    char name[TWN_NAME_CHARS + 1];
    csc_converter *converter;
    raster_image *raster;          // the whole image once taken
    i32 readers;
    i32 state;
    i32 feeder;
    i32 samples;
    i32 bits[4];
    i32 planar;
    i32 pixel_type;
    i32 units;
    f64 origin_x, origin_y;        // pixels
    i32 pending;                   // transfers still pending after the last end
    i32 open, enabled;             // with the manager
    i32 taken;                     // a transfer was ended before
    i32 row_bytes;                 // packed bytes of one row (of one plane when planar)
    i32 next_row;                  // the next row the source will send
    i32 done;                      // the source said the transfer is done
    i32 empty_blocks;              // blocks without rows since the last with rows
    u8 *block;                     // the transfer buffer (buffer size bytes)
    u32 *held;                     // the rows of the last block as 4-byte pixels
    i32 held_first, held_rows, held_capacity;
};

struct twn_module {
    int registered;
    i32 count;
    twn_name *names;
    twain_source *current;
    csc_converter *shared;
    char shared_name[TWN_NAME_CHARS + 1];
    i32 shared_samples;
    u32 buffer_size;
    u32 buffer_limit;
    TW_UINT16 rc, cc;
    HMODULE library;
    DSMENTRYPROC entry;
    HWND window;
    int opened, enabled;
    TW_IDENTITY app;
};
extern twn_module twn;

int twain_open_dsm(void);
int twain_close_dsm(void);
TW_UINT16 twain_call(TW_IDENTITY *dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void *data);
int twain_open_ds(twain_source *s);
int twain_close_ds(twain_source *s);
// MSG_XFERREADY, MSG_CLOSEDSREQ or 0.
int twain_enable_ds(twain_source *s, int show_ui);
int twain_disable_ds(twain_source *s, int close);
int twain_set_cap(twain_source *s, TW_UINT16 cap, TW_UINT16 value);
int twain_set_cap_enum(twain_source *s, TW_UINT16 cap, const TW_UINT16 *items, u32 count, u32 current);
int twain_get_cap(twain_source *s, TW_UINT16 cap, u32 *items, u32 capacity, u32 *count, u32 *current);
// Disables and closes the source (when given) and closes the manager; 0.
int twain_fail(twain_source *s);
