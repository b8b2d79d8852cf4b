// Pages the inkjet printers print without rendering them (private to "taffo" and "wemb"):
//
// - chart pages: six one-bit planes "<base>_C.tif", "_C-", "_M", "_M-", "_Y", "_K" (the ink order
//   of the engines), each one sample of one bit per pixel, white 0, in one plane, at most one
//   engine line (13824 dots) wide; read line by line;
// - strip-file pages: the strips a "flab-file" device wrote, read through the strip reader and
//   decoded on the card into a strip buffer of 32-bit pixels (or on the host, by the caller).
//
// Both keep their files and buffers in the record they fill and release all of it in their close
// call, on every path.
#pragma once
#include <tiffio.h>

#include "pfvra/base/pf_types.h"

struct jpeg_info;
struct strip_reader;

#define INK_ERR_CHART_OPEN 601028     // a chart plane does not open (file name)
#define INK_ERR_CHART_TAG 605003      // a chart plane's tag cannot be read (file name)
#define INK_ERR_CHART_NO_WIDTH 605004 // the first plane has no width (file name)
#define INK_ERR_CHART_NO_HEIGHT 605005
#define INK_ERR_CHART_WIDTH 605006    // a plane's width differs from the first's (plane, width, first's)
#define INK_ERR_CHART_HEIGHT 605007   // a plane's height differs from the first's (plane, height, first's)
#define INK_ERR_CHART_LINE 605008     // a plane's line cannot be read (plane, line)
#define INK_ERR_CHART_KIND 605099     // not one bit per pixel, white 0 (file name)
#define INK_ERR_CHART_PLANAR 605100   // not in one plane (file name)
#define INK_ERR_CHART_WIDE 605164     // wider than the engine line (file name, width)
#define INK_ERR_STRIP_DATA 605000     // a strip's coded data does not decode to its rows
#define INK_ERR_ABORT 100000

enum { INK_CHART_PLANES = 6, INK_CHART_DOTS = 13824 };

struct ink_chart {
    TIFF *plane[INK_CHART_PLANES];
    u8 *line[INK_CHART_PLANES];   // the line read, room for the whole engine line, zero beyond the width
    u32 width, height;            // of the first plane
};

// Opens the six planes named after base; with same_size every plane must have the first's width
// and height.  1, or 0 after the error with everything closed again.
int ink_chart_open(ink_chart *c, const char *base, int same_size);
// Line y of every plane into line[]: bits beyond the width are cleared.  0 after 605008.
int ink_chart_read(ink_chart *c, u32 y);
void ink_chart_close(ink_chart *c);

struct ink_strips {
    strip_reader *reader;
    jpeg_info *set;               // the writer's tables turned for decoding
    jpeg_info *last;              // the same for a last strip of fewer rows, made when needed
    i32 width, height, rows, strips, space, lcc, quality;
    f64 x_resolution, y_resolution;
    u8 *buffer;                   // card memory: one strip of 32-bit pixels, width apart
    u32 buffer_tag;
    i32 next;                     // the strip read next
};

// Opens the reader from the device parameters, reads the header and allocates the strip buffer.
// 1, or 0 after the error with nothing left open.
int ink_strips_open(ink_strips *s);
// The page's engine geometry at the printer's resolutions: *x_divisor and *y_replication (the
// nearest whole ratios); 0 after 604042 when they are below 1 or the rows are wider than the
// engine line.
int ink_strips_geometry(const ink_strips *s, f64 resolution_x, f64 resolution_y, i32 *x_divisor, i32 *y_replication);
// Every strip decoded (on the host, or queued on the card) and each of its rows handed to
// row(device, card address of the row) in page order; abort checks between strips (100000).
int ink_strips_page(ink_strips *s, int host, int (*row)(void *device, u32 address), void *device);
// The next strip's coded bytes (*data in pool memory, the caller's), its table set and rows.
int ink_strips_next(ink_strips *s, u8 **data, u32 *length, jpeg_info **set, i32 *rows);
// Queues the card's decode of a strip into the strip buffer (with the colour matrix pass after
// it for strips coded with the colour transform).  Takes the strip even on failure.
int ink_strips_decode_card(ink_strips *s, jpeg_info *set, u8 *data, u32 length);
// Decodes a strip on the host into the strip buffer: samples into bytes 0, 1, 2 of each pixel
// (the last into byte 3 for a set with alpha).  Takes the strip.
int ink_strips_decode_host(ink_strips *s, jpeg_info *set, u8 *data, u32 length, i32 rows);
void ink_strips_close(ink_strips *s);
