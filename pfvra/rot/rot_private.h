// Transformed images inside the module: the context record shared by the set-up (rot.cpp), the
// filters and routine choice (rot_filter.cpp), the resampling routines (rot_routines.cpp) and the
// scanlines (rot_scan.cpp).
#pragma once
#include "pfvra/base/pf_types.h"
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

// A source row held: the pixels of columns [x, x + n) (converted into the render colour space
// when the image needs it; premultiplied by alpha when the context keeps private rows).  A slot
// the footprint walk filled names its line and columns before its pixels are fetched (px null).
struct rot_row {
    i32 line;
    i32 x, n;
    card_buffer *buf;   // the source's buffer while its pixels are used in place
    const u32 *px;
    u32 *own;           // pool copy (converted or premultiplied), or null
};

// One side of the footprint's outline: a step and how many times it is taken (-1: the band's
// sub-row count).
struct rot_segment {
    f64 dx, dy;
    i32 count;
};

// A boundary of the footprint as the walk follows it down (or up) the source rows.
struct rot_boundary {
    rot_segment seg[2];
    f64 x, y;        // position
    i32 left;        // steps left in the current segment
    int index;       // current segment
    i32 row;         // current source row
    f64 carried;     // interpolating walk: the extreme x carried over from the row before
    int end, exhausted;
};

// A start advanced along a row by steps of d, kept for the next start alike (rot_walk.cpp).
struct rot_walk_memo {
    f64 from, d, to;
    i32 steps;   // 0: nothing kept
};

// The footprint walk: the source rows a band of device rows reads and, for each, the columns.
struct rot_walker {
    rot_boundary left, right;
    i32 row;                    // last row yielded
    int dir;                    // +1 down the source, -1 up
    i32 last_left, last_right;
    i32 default_count;          // the band's sub-row count
    int interpolate;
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
    // kw groups of kh (one column each), for the card: set only for kernels it takes (at most
    // CARD_TAPS a side; wider ones go to the software routines, which weigh with iweights).
    f64 weights[CARD_TAPS * CARD_TAPS];
    i32 iweights[MAX_TAPS * MAX_TAPS];  // integer weights of the sampled filter, row by row
    i32 weight_sum, weight_shift;       // shift -1: divide by the sum
    f64 step_x[2], step_y[2];           // source step of one sub-sample along a row / down
    f64 pixel_x[2], inverse_x[2];       // one device pixel along a row, and its reciprocals
    f64 pixel_y[2];                     // one device pixel down a column
    int alpha;                // card arithmetic: weigh premultiplied pixels
    int premultiply;          // software routines: colour and alpha in the source
    int private_rows;         // rows held as premultiplied pool copies
    int failed;               // the source failed: the rest of the image is grey
    int painter;
    csc_converter *convert;   // image colour space to the render space, or null
    hwimg_cache *cache;
    u32 capacity;             // lines of the card's window
    i32 win_first, win_last;  // lines of the current band (first > last: none)
    i32 band_first;           // card's arithmetic: the band's first device row (band_last its last)
    i32 card_band_rows;       // and the device rows of its last band (0: none yet)
    // Card arithmetic on the host: the quantised taps and steps.
    i32 shift;
    i32 taps[CARD_TAPS * CARD_TAPS];    // as weights
    i64 t0, t1;
    // Rows held.
    rot_row *rows;
    u32 mask;
    // Memory budget of the rows held (software routines): band height, the footprint's source
    // pixels, the budgets in bytes and whole mode (one footprint for the whole rectangle).
    i32 rows_per_strip, strip_width;    // the source's rows and columns a block (at least 8, 32)
    i32 band_rows, effective_width, band_pixels, whole_pixels, window;
    i64 preferred_budget, min_budget, budget;
    int whole;
    // The share of the pass's budget among the images alive on the same scanlines: the list's
    // largest totals while this image was in it (-1 until written), this image's row buffer and
    // strip bytes, and the budget granted at settlement (-1: none; the image has the budget to
    // itself) for the rectangle and quality planned.
    i64 overlap_need, overlap_spare, overlap_min;
    i64 row_bytes, strip_bytes;
    i64 granted, granted_min;   // granted_min: the lowered minimum of a squeezed share, or -1
    i32 plan_rect[4];
    f32 plan_quality;
    // The footprint walk and the rows it holds.
    int walking;              // rows come from the walk (else every row holds the request's columns)
    rot_walker walk;
    int walk_dir;             // +1 the walk goes down the source, -1 up
    int lead_at_end;          // the walk starts at the row's end (else its start)
    i32 band_last, band_subrows;
    f64 lead[2], trail[2];    // the current device row's leading and trailing corners
    // The corners of the next few device rows, made together (rot_walk.cpp): rows [y0, y0 +
    // count), the inputs they were made from, and each row's leading and trailing corner.
    struct {
        i32 y0, count;
        f64 key[16];
        f64 lead[4][2], trail[4][2];
        rot_walk_memo walk[2];   // x and y of the rows' far ends
    } corner_rows;
    i32 last_requested;       // last row the walk filled
    int walk_done;
    i64 held, held_peak;      // pixels held in rows, and the most held this pass
    i64 strays;               // rows read that the walk had not named
    i64 card_peak;            // the card's row cache: the most pixels it held (kept past reset)
    // Software routines and their run state.
    int variant;
    int kind_main, kind_trail, kind_lead;
    rotp_main_fn main_routine;
    rotp_trail_fn trailing_routine;
    rotp_lead_fn leading_routine;
    i32 cur_x, cur_y;
    f64 cur_point[2];
    i32 limits_row, last_safe, last_inside, margin;
    // One-sample interpolation along source rows (step_x[1] 0, rot_routines.cpp): the source column
    // and 6-bit column fraction of each pixel of the last run, kept while runs start at the same x
    // with the same count (every device row of an image that is not turned), the position the run
    // left, and the least and greatest column.  Held from rot_begin to rot_reset (one block, col
    // then frac); n 0: nothing kept.
    struct {
        i32 *col;
        u8 *frac;
        i32 cap, n;
        f64 x0, x_end;
        i32 lo, hi;
    } level;
};

// Rows (rot_scan.cpp).  Source line `line` (0 <= line < height) as held: the columns the walk
// gave its slot, or the request's columns when the walk did not reach it; null with `failed` set
// (the source failed) or an error recorded (memory).
const rot_row *rot_line(rot_context *c, i32 line);
void rot_drop_rows(rot_context *c);
void rot_free_row(rot_context *c, rot_row &r);

// The band overlap list (rot_overlap.cpp): settles an image's share of the budget from the
// list's figures.  What the renderer may plan with for all images of a pass (rot.cpp): the row
// budget, and no more than the card says it may use when a board serves.
int rot_set(rot_context *c);
i64 rot_plan_amount(void);

// The card's arithmetic (rot_scan.cpp): the lines of the window its bands need under the budget.
i32 rot_card_window_lines(rot_context *c);

// Budget and footprint walk (rot_walk.cpp).
// The bytes of source rows an image may plan with when it has the budget to itself.
i64 rot_budget_cap(void);
void rot_band_sizes(rot_context *c);
i32 rot_window(const rot_context *c, int whole);
void rot_budget(rot_context *c, int decide_whole);
void rot_try_whole(rot_context *c);
int rot_fit_band(rot_context *c);
i32 rot_rows_spanned(const rot_context *c, i32 n);
// Sets the budget and the band up for the software routines and sizes the row ring (slots, a
// power of two); 1, or 0 when the ring could not be had.
int rot_walk_setup(rot_context *c);
// The row and column steps of a whole device pixel and the source's blocks (rows per strip, strip
// width) the budget is sized with; band mode.
void rot_walk_sizes(rot_context *c);
// The budget of this pass: what the band overlap list granted for the rectangle and quality
// planned, else the budget to itself (rot_budget_cap).  The grant is used once.
i64 rot_pass_budget(rot_context *c);
void rot_walk_begin(rot_context *c, const f64 lead[2]);
// The next row of the walk: 1 with (row, x, count), 0 at its end; *reversed set when the row's
// right end lies left of its left end.
int rot_walk_next(rot_context *c, i32 *row, i32 *x, i32 *count, int *reversed);
// The rows that device row y needs: a new band's footprint walked, or the rows behind released and
// those ahead filled.  1, or 0 after an error.
int rot_walk_row(rot_context *c, i32 y);

// Filters and routine choice (rot_filter.cpp).
int rotp_make_kernel(int filter, int xs, int ys, f64 *kernel);
// The integer weights, their sum and shift from the filter sampled at the kw x kh sub-samples, row
// by row (rotp_make_kernel; only set-up needs it, so no image keeps it).
void rotp_filter_weights(rot_context *c, const f64 *kernel);
int rotp_all_ones(const i32 *weights, int count);
void rotp_choose(rot_context *c);
// The routine of a kind (0-16) in a variant; the main, trailing and leading tables.
rotp_main_fn rotp_main_routine(int kind, int variant);
rotp_trail_fn rotp_trailing_routine(int kind, int variant);
rotp_lead_fn rotp_leading_routine(int kind, int variant);
// Entry (f, d) of the interpolation table, read back as a number: d (4f + 1) / 255 rounded, halves
// away from 0.
int rotp_interp_entry(int f, int d);
// The one-sample blend of the four pixels around a sample (a, b the rows of its left column, c, d
// of its right one) at row fraction f and column fraction g (6 bits each), as the routines compute
// it for the variant: the table's values.
u32 rotp_computed_blend(u32 a, u32 b, u32 c, u32 d, int f, int g, int variant);

// A run of one-sample interpolation along source rows: pixel i blends columns col[i] and col[i] +
// 1 of rows top and bottom (held from columns top_at and bottom_at, both columns among those
// held) at row fraction f and column fraction frac[i], as rotp_computed_blend's premultiplied
// variant, its bytes then kept by keep and set by set.  The plain kernel, the pairs kernel (two
// pixels a step) and the AVX2 kernel (eight) give the same bytes.
struct rotp_level_run {
    const u32 *top, *bottom;
    i32 top_at, bottom_at;
    const i32 *col;
    const u8 *frac;
    int f;
    u32 keep, set;
};
typedef void (*rotp_level_fn)(const rotp_level_run *r, i32 n, u32 *dst);
// A run of one-sample interpolation in any direction: pixel i blends t[i] (its upper row's pixels
// col and col + 1, col in the low half) with u[i] (its lower row's) at row fraction f[i] and column
// fraction g[i], then keeps and sets bytes as a level run.
struct rotp_words_run {
    const u64 *t, *u;
    const u8 *f, *g;
    u32 keep, set;
};
typedef void (*rotp_words_fn)(const rotp_words_run *r, i32 n, u32 *dst);
enum { ROTP_KERNEL_PLAIN = 0, ROTP_KERNEL_PAIRS = 1, ROTP_KERNEL_AVX2 = 2 };
// The kernel of a kind (ROTP_KERNEL_*); null for AVX2 when the processor lacks it.  The routines
// take the AVX2 kernel where the processor has it, else the pairs kernel.
rotp_level_fn rotp_level_kernel(int which);
rotp_words_fn rotp_words_kernel(int which);
void rotp_level_avx2(const rotp_level_run *r, i32 n, u32 *dst);
void rotp_words_avx2(const rotp_words_run *r, i32 n, u32 *dst);

// The card's 24.24 form of a position read back as one value with 24 fraction bits (rot.cpp).
i64 rot_fixed_of(f64 v);
