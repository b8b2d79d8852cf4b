// "zlv": the copier printer.  Registered with the card layer's device types, the default printer
// while a copier board (types 517, 518, 523) is open.  It takes each rendered page one scanline at
// a time in card memory, converts it on the card into the copier's toner planes, keeps the page in
// a ring of stored frames (each plane JPEG-coded by the card in blocks of 8 lines, or raw) and
// hands stored frames to the copier through the running copier protocol.
//
// The device holds the copier link and a copier job from open to destroy.  All device operations
// run on the rendering thread; cop_framestore_status may run on a status thread and reads the
// module's numbers through atomics.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/ipu2/ipu_ops.h"

struct device_record;
struct cop_printer;

#define COP_ERR_LINK 301009          // the copier link reports errors while a page is under way
#define COP_ERR_NOT_COPIER 302003    // the open board is not a copier board
#define COP_ERR_PASS_THRU 1301008    // "cmyk_pass_thru" is not available on the copier

// Registration and the board family hooks.
int cop_register_device(void);       // "zlv" in class "printer"; also sets the board family hooks
int cop_board_select(void);
void cop_board_deselect(void);
int cop_device_info(int (*visitor)(void *, const char *, const char *, f64), void *user);
// The ring slot k steps from index i (k may be negative), always in 0 .. ring - 1.
inline int cop_ring_index(int i, int k, int ring) { return ((i + k) % ring + ring) % ring; }

// The framestore status line (a status provider): "" while nothing was stored, else
// "framestore: compression:jpeg|none uncompressed:N[ compressed:N ratio:R:1 quality:Q]\n".
int cop_framestore_status(int level, i64 now, char *out, int room);

// The toner conversions, on inputs 0..1, outputs 0..255 in the order cyan, magenta, yellow, black.
void cop_rgb_to_cmyk(const f32 in[3], f32 out[4]);
void cop_rgb_to_black(const f32 in[3], f32 out[4]);

// Settings derived at open (pure rules, for the tests too).
struct cop_settings {
    int copies, duplex, rwup, toner_mask, batch_limit, pairing, ring, batch;
};
// Fills ring and batch from the other fields.
void cop_ring_and_batch(cop_settings *s);
// Bytes one coded block of 8 lines may take, and the estimate of a whole plane.
i32 cop_block_budget_for(f64 quality, i32 width, i32 left, i32 right, int compressed);

// Checks the coded blocks of a plane written each into its own slot of `budget` bytes at `slots`
// (size -1: the block did not fit), closes each with fill bytes and a restart marker on a 4-byte
// boundary and packs them into `out` (room for count x budget bytes).  1 with *packed the bytes
// used; 0 when a block is unsound (repeat the page) or did not fit (then *budget has grown to the
// size the largest block needs).
int cop_fix_blocks(const u8 *slots, i32 *sizes, i32 count, i32 *budget, u8 *out, u32 *packed);
