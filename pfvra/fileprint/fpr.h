// The file printers "sorvel" (halftoned four-plane raster in page-control commands) and "orvexp"
// (inkjet command records): each rendered page and copy becomes a file of its own, named from a
// pattern.  Neither needs a card.  This header holds what both share, and what the wide-format
// printer of board 514 takes from them (the paper entry from the image area and the colour
// conversion that removes grey into black).
//
// Ownership: an open device owns its record (pool), its pattern, the page file and its name,
// the buffers, the screen set and its converters.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/pri/pri.h"
#include "pfvra/pri/pri_place.h"

struct stream;
struct scr_set;

#define FPR_ERR_RESOLUTION 702060      // "sorvel", "hulm": a resolution that is not 360 dpi (name, value)
#define FPR_ERR_NO_SCREEN 1301035      // no default halftone screen file
#define FPR_ERR_NAME_LONG 1301088      // the page file name would be 260 characters or more (pattern)
#define FPR_ERR_INK_RESOLUTION 1301089 // "orvexp": a resolution other than 360 or 720 dpi (value)
#define FPR_ERR_PATTERN 702090         // a file name pattern with a '%' other than one "%s" (pattern)
#define FPR_ERR_PAGE_TEXT 702091       // page text that would put the page file in another folder

#define FPR_DEFAULT_RESOLUTION 14.173228346456693  // dots per mm: 360 dpi
#define FPR_NAME_LIMIT 260
#define FPR_ERR_WRITE 604000         // a write or the close of the page file failed (name)

struct fpr_device {
    device_record rec;          // first: the record the renderer reads
    i32 x_offset, y_offset;     // pixels on the sheet
    char *pattern;              // "output_filename" or the default
    stream *file;               // the page's file, null between pages
    char *file_name;
    i32 copies_left;
    i32 query;                  // what device_query answers (0)
    csc_converter *device_conv; // render space to 4-byte ink pixels, made at the first page
    u8 *row;                    // 4 x width bytes of ink values
    u8 *bits;                   // one packed plane row
    i32 row_bytes;              // (width + 7) / 8
    scr_set *screen;            // four channels: cyan, magenta, yellow, black
    i32 plain_paper;
    i32 dpi;
    i32 line;                   // lines of this page written
    i32 pages;
    // "orvexp" only
    i32 left_margin, right_edge;  // tenths of an inch
    i32 top_skip;
    i32 print_mode;
    void (*placed)(fpr_device *d);  // runs once the page is placed (may be null)
};

typedef int (*fpr_ink_fn)(void *, const f32 *in, f32 *out, int release);

// Grey removal: d = min(1-R, 1-G, 1-B); g = 2(d - 0.5) from d = 0.5 up; black 0.75 g, the colours
// what is left after g; outputs 0..255.
void ucr_rgb_to_cmyk(const f32 *rgb, f32 *cmyk);
int fpr_ucr_fn(void *, const f32 *in, f32 *out, int release);

// The one paper entry "A0", without margins, from the image area (see fpr.cpp).
int fpr_paper_from_area(pri_paper *paper);

// The record's fixed fields, the pattern, copies, paper flag and quality.
int fpr_read_common(fpr_device *d, const char *type_name, const device_ops *ops);
// A number parameter (a text one counts as absent).
int fpr_number(const char *name, f64 *out);
// Whether dots per mm make 360 dpi: rounded, or cut to whole dots (14.2 dots per mm, 360.68 dpi,
// is taken).
int fpr_is_360(f64 dots_per_mm);
// "halftone_screen_set", else default screen file 0 (FPR_ERR_NO_SCREEN when there is none).
int fpr_read_screens(fpr_device *d);
int fpr_alloc_buffers(fpr_device *d);
// "sorvel"'s "output_color_map" table: a path, read only where the job may read (the other
// printers take theirs through pri_load_color_map).
csc_converter *fpr_load_map(const char *name);
// Input space: the render converter's output space, or linear RGB; when that converter's output
// is a space of its own, one named input_name (null: "Printer RGB") with its bounds.  A range map onto
// 0..1, fn on a grid of the given points, outputs 0..255; after the render-to-device converter
// unless converted.
int fpr_make_conversion(fpr_device *d, int converted, const char *input_name, fpr_ink_fn fn, int grid);
// The ink converter alone, with the input that front (may be null) delivers; null on failure.
csc_converter *fpr_ink_converter(csc_converter *front, const char *input_name, fpr_ink_fn fn, int grid);
// The end of an open: the page placed on paper, the device's placed hook, the buffers; on any
// failure (ok 0 included) the record goes and the answer is null.
device_record *fpr_finish_open(fpr_device *d, int ok, const pri_paper *paper);
// The page's file from the pattern and the page text, opened anew for writing.
int fpr_open_page(fpr_device *d, const char *page_text);
// Closes the page's file as it stands (a page that could not begin).
void fpr_close_file(fpr_device *d);
// ok, or a write error recorded with the page file's name.
int fpr_checked(fpr_device *d, int ok);
// The page's header is written when ok: flushed, or the file closed after a failure.
int fpr_header_written(fpr_device *d, int ok);
// The band's line converted into the row buffer (no page file: a write error); the band is
// dropped whatever happens.
int fpr_convert_band(fpr_device *d, edil_band_buffer *band);
// One plane of the row buffer (channel byte 0 cyan ... 3 black) halftoned into the bit buffer.
void fpr_halftone(fpr_device *d, i32 channel, i32 line);
int fpr_write(fpr_device *d, const void *data, u32 n);
// Closes the page's file: pages + 1, copies - 1, *repeat 1 while copies are left.
int fpr_end_page(fpr_device *d, int *repeat, int ok);
void fpr_abort_page(device_record *dev);
int fpr_destroy(device_record *dev);
int fpr_query(device_record *dev);
// Writes format to s: "%c" takes the next integer as a byte, "%d" (pcl only) as decimal digits.
int pcl_printf(stream *s, const char *format, ...);
int record_printf(stream *s, const char *format, ...);
// Registers both file printers (class "printer").
int fpr_register_devices(void);
int sorvel_register_device(void);
int orvexp_register_device(void);
