// The display-list back end: the render loop's eight hooks.  Every scanline is rendered into a
// line of 32-bit pixels in card memory by command entries on the card's main queue (composites,
// raster operations, passes); where the card cannot do an operation the back end waits for the
// queue and does it on the host.  Lines are gathered into bands that go to the current device.
//
// Pixels: bytes 0-2 are the colour channels, byte 3 alpha.  Lines are premultiplied while the
// page is drawn; every line is un-premultiplied before it leaves (the finishing pass) unless the
// page is known to need none.
//
// Invariants: all state is module-global and valid from start_page to end_page or abort_cleanup;
// memory the card may still read is freed only by completion routines or after a queue wait.
#pragma once
#include "pfvra/base/pf_types.h"

struct gob_node;
struct device_record;

#define ERR_EDIL_SPAN_TOO_LONG 1301014   // a source row too long for one command
#define ERR_EDIL_PAGE_TOO_WIDE 1301015   // device width past 65535
#define ERR_EDIL_NOT_BUILT 1301294       // an object the back end has no painter for yet

// Copies the hooks into the render loop's table.  1.
int edil_install_ops(void);

// Pixel formats of a caller's raster.
enum { EDIL_RGB = 0, EDIL_CMYK = 1, EDIL_GREY = 2 };

// A caller's raster: rows of width pixels, stride bytes apart (3, 4 or 1 bytes a pixel).  The
// page's channels land over paper: RGB and grey over white (255), CMYK with channels 0-2 as
// C, M, Y over blank paper (0) and K left 0.
struct edil_raster {
    u8 *pixels;
    i32 stride;
    i32 width, height;
    i32 format;
};

// Renders a graphic-object tree into the raster through the card: builds the render list for a
// page of the raster's size (antialias samples 0 or 2-10, as the device parameters give them: 1
// or less is 0, more than 10 is 10; with 0 antialiased leaves are painted plain; flatness in
// device pixels), renders it and delivers the bands.  The tree's handle hold stays the caller's.  1, or 0 with the error.
// Needs the card layer started and a board open, the render loop and the back end installed.
int edil_render_memory(gob_node *root, const edil_raster *out, i32 samples, f32 flatness);

// ---- Shaded-fill triangles of edge blends ----
// The blend's lines: left and width of the blend's box on the page, its first row, what is blended
// (colour, opacity) and the bytes at parameter 0 and 1 (channels 0-2, opacity in byte 3).
struct eeb_blend;
struct card_buffer;
eeb_blend *eeb_new(i32 left, i32 width, i32 first_row, int colour, int opacity, const u8 start[4], const u8 end[4]);
void eeb_free(eeb_blend *b);
// A triangle from three corners (x, y, parameter); it is shaded on the rows its area crosses from
// the current row on.  1, or 0 when memory ran out.
int eeb_add_triangle(eeb_blend *b, const f64 corner[3][3]);
// The current row's line (width plain pixels, the first at the box's left), one reference for
// the caller; the blend moves to the next row.  Null after an error.
card_buffer *eeb_render(eeb_blend *b);

// A recorder that sees every entry the back end queues, before the card does (null: none).
void edil_set_capture(void (*fn)(const u32 words[8], void *user), void *user);

// Tests: colour operations run on the host even where the card could run them (1), or where the
// card can (0, the default).
void edil_set_host_colour_ops(int on);
// Tests: the page's final conversion of a band on the host goes run by run over the whole band (1),
// or row by row reusing the result of the pixel above (0, the default).
void edil_set_band_convert_by_runs(int on);
// Tests: converters run on the card's tables wherever the card has them, also where those do not
// give the converter's colours as the host does (1; as a printer's own line pipeline converts),
// or only where they do (0, the default).
void edil_set_card_colour_ops(int on);

// Tests: bands of a device that takes their pixels at once are read from card memory (1, the
// default), or copied to host memory first as for other host-copy devices (0).
void edil_set_card_bands(int on);

// Tests: alpha passes are left out over pixels known to hold one opaque word (1, the default), or
// queued wherever the plan puts them (0).
void edil_set_opaque_lines(int on);

// Tests: operand chunks held now (0 outside a page).
i32 edil_operand_chunks(void);

// The card revision that decides where raster operations run (tests may pin it; <0: the board's).
void edil_set_revision(i32 revision);
