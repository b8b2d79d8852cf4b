// Transformed images inside the module: the context record shared by the set-up (rot.cpp), the
// filters and routine choice (rot_filter.cpp), the resampling routines (rot_routines.cpp) and the
// scanlines (rot_scan.cpp).
#pragma once
#include "pfvra/general/pf_types.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/images/image_source.h"
#include "pfvra/rot/rot.h"

struct card_buffer;
struct csc_converter;
struct hwimg_cache;

enum { PAINT_HOST = 0, PAINT_COPY = 1, PAINT_CARD = 2, PAINT_SOFT = 3 };
constexpr int MAX_TAPS = 16, CARD_TAPS = 3;

// Pixel variants of the resampling routines.
enum { ROTP_MASK = 0, ROTP_PREMUL = 1, ROTP_OPAQUE = 2 };

// A source row held: the whole row's pixels (converted into the render colour space when the
// image needs it; premultiplied by alpha when the context keeps private rows).
struct rot_row {
    i32 line;
    card_buffer *buf;   // the source's buffer while its pixels are used in place
    const u32 *px;
    u32 *own;           // pool copy (converted or premultiplied), or null
};

// Routine signatures: fill n pixels from cur_point; 1, or 0 when a row could not be had.
typedef int (*rotp_main_fn)(rot_context *c, u32 *dst, i32 n);
typedef int (*rotp_trail_fn)(rot_context *c, u32 *dst, i32 n, i32 *made);
typedef int (*rotp_lead_fn)(rot_context *c, u32 *dst, i32 n, i32 *more, i32 *made);

struct rot_context {
    gob_image_context head;
    image_source *source;
    f64 matrix[6];
    gc_image_style style;
    image_description desc;
    int described;
    int begun;
    int in_use;               // the source was told of this pass (use_begin); rows_done/use_end due
    int colour_needed;        // 0: only alpha is drawn (the image is a mask)
    f32 quality;
    f64 to_source[6];         // device to source pixel space
    f64 to_device[6];
    i32 rect[4];
    i32 request_box[4];       // source x0, y0, x1, y1 the footprint needs
    i32 width, height;        // source pixels
    i32 span_x, span_n;       // the columns of each source row held: the footprint's for the
                              // software routines, else the whole row
    int cls;                  // 1 general; 2 device rows along source columns; 3 along source rows
    int interpolate;          // source pixels interpolated bilinearly
    i32 kw, kh;               // sub-samples (kernel columns and rows)
    f64 weights[MAX_TAPS * MAX_TAPS];   // kw groups of kh (one column each), for the card
    f64 kernel[MAX_TAPS * MAX_TAPS];    // filter sampled at the sub-samples, row by row
    i32 iweights[MAX_TAPS * MAX_TAPS];  // integer weights, row by row
    i32 weight_sum, weight_shift;       // shift -1: divide by the sum
    f64 step_x[2], step_y[2];           // source step of one sub-sample along a row / down
    f64 pixel_x[2], inverse_x[2];       // one device pixel along a row, and its reciprocals
    int alpha;                // card arithmetic: weigh premultiplied pixels
    int premultiply;          // software routines: colour and alpha in the source
    int private_rows;         // rows held as premultiplied pool copies
    int failed;               // the source failed: the rest of the image is grey
    int painter;
    csc_converter *convert;   // image colour space to the render space, or null
    hwimg_cache *cache;
    u32 capacity;             // lines of the card's window
    i32 win_first, win_last;  // lines entered in the card's window (first > last: none)
    // Card arithmetic on the host: the quantised taps and steps.
    i32 shift;
    i32 taps[MAX_TAPS * MAX_TAPS];
    i64 t0, t1;
    // Rows held.
    rot_row *rows;
    u32 mask;
    // Software routines and their run state.
    int variant;
    int kind_main, kind_trail, kind_lead;
    rotp_main_fn main_routine;
    rotp_trail_fn trailing_routine;
    rotp_lead_fn leading_routine;
    i32 cur_x, cur_y;
    f64 cur_point[2];
    i32 limits_row, last_safe, last_inside, margin;
};

// Rows (rot_scan.cpp).  The pixels of source line `line` (0 <= line < height) from column span_x
// on, or null with `failed` set (the source failed) or an error recorded (memory).
const u32 *rot_line(rot_context *c, i32 line);
void rot_drop_rows(rot_context *c);

// Filters and routine choice (rot_filter.cpp).
int rotp_make_kernel(int filter, int xs, int ys, f64 *kernel);
void rotp_filter_weights(rot_context *c);
int rotp_all_ones(const i32 *weights, int count);
void rotp_choose(rot_context *c);
// The routine of a kind (0-16) in a variant; the main, trailing and leading tables.
rotp_main_fn rotp_main_routine(int kind, int variant);
rotp_trail_fn rotp_trailing_routine(int kind, int variant);
rotp_lead_fn rotp_leading_routine(int kind, int variant);
// Entry (f, d) of the interpolation table, read back as a number: d (4f + 1) / 255 rounded, halves
// away from 0.
int rotp_interp_entry(int f, int d);

// The card's 24.24 form of a position read back as one value with 24 fraction bits (rot.cpp).
i64 rot_fixed_of(f64 v);
