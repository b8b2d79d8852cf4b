// Transformed images: the state that maps each device pixel of an image leaf back into its image
// source and hands the render loop, scanline by scanline, runs of resampled 32-bit pixels.
//
// Sampling: each device pixel is x_samples by y_samples sub-samples spread evenly over the pixel,
// weighted by the style's filter (box, triangular, two gaussians); with interpolation each
// sub-sample is the bilinear blend of the four source pixels around it, else the source pixel it
// falls in.  The automatic style takes two sub-samples an axis where the image shrinks and
// interpolates where it grows or turns.  Four painters produce the runs, chosen once per pass:
// - the plain copy: unit scale, one sample, no turn: a card copy of the source row's pixels;
// - the card painter: the card's resampling command over a window of source rows that the row
//   cache keeps in card memory (pfvra/si/hwimg.h), for images without interpolation whose
//   kernels the card takes (up to three taps a side);
// - the card's arithmetic on the host (the same fixed-point positions, taps and rounding), for
//   any band whose card memory ran out and when no card serves, so that a page looks the same
//   whichever of the two drew it;
// - the software routines: interpolation and wide kernels, on the host (a leading, a main and a
//   trailing routine per run, chosen from the orientation, the samples and the weights).
//
// Pixels: bytes 0-2 the colour channels in the render colour space, byte 3 alpha; runs carry
// plain colour.  A source that is no file reader and names a colour space of its pixels has them
// converted into the render space (readers convert through their own converters).  When the
// source fails to deliver a row the rest of the image is painted opaque mid-grey.
//
// Ownership: a context owns one reference on its source; a run handed out carries one reference
// for the caller (card_buffer_drop).  Rendering thread only.
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/gob/gob.h"

struct card_buffer;
struct image_source;
struct gc_image_style;

#define ERR_ROT_SINGULAR 1301098   // an image under a singular matrix

struct rot_context;

// A context for source under matrix (image millimetres to device pixels) with the transform style
// (null: automatic).  Takes over the caller's reference on source.  Null after an error.
rot_context *rot_create(image_source *source, const f64 matrix[6], const gc_image_style *style);
void rot_destroy(rot_context *c);
// Installs rot_create as the object tree's maker of image contexts.
void rot_install(void);

// Begins a page pass over the device rectangle (x, y, width, height) with the render quality;
// colour_needed 0 when only the alpha of the runs is used.
int rot_begin(rot_context *c, const i32 rect[4], f32 quality, int colour_needed = 1);
// Whether the device rectangle's footprint lies inside the image with a margin (a hundredth of a
// percent of the rectangle's larger side, at least one source pixel): *covers 1 or 0.  Stores the
// rectangle; 1, or 0 after an error (the source could not describe itself).
int rot_covers_rect(rot_context *c, const i32 rect[4], int *covers);
// Ends the pass: the painter's rows and card resources go (card work behind the queue).
void rot_reset(rot_context *c);

// The run of device row y from x for at most count pixels: *strip holds *out_n pixels of device
// columns [*out_x, *out_x + *out_n) (null and 0 when no pixel of the span falls in the image).
// 1, or 0 with the error recorded.
int rot_next_scanline(rot_context *c, i32 y, i32 x, i32 count, card_buffer **strip, i32 *out_x, i32 *out_n);

// Tests: every image on the host painter (1), or the card where it can (0, the default).
void rot_set_host_only(int on);
// Tests: the one-sample interpolating routines look each blend up in the interpolation table (1),
// or compute the same values several bytes at once (0, the default).
void rot_set_table_blends(int on);
// Tests: the one-sample interpolating routines compute their blends a pixel at a time (1), or two
// pixels at once with the same values (0, the default).
void rot_set_single_blends(int on);
// Tests: the host painter's one-tap runs pixel by pixel (1), or by stretches on one source line
// that give the same pixels (0, the default).
void rot_set_general_runs(int on);
// Which painter served the last pass of c: 0 the card's arithmetic on the host, 1 plain copy,
// 2 card, 3 software routines.
int rot_painter(const rot_context *c);
// What the last pass chose: sub-samples across and down, interpolation, and the kinds of the main,
// trailing and leading routines (-1: none; software routines only).
void rot_sampling(const rot_context *c, int *xs, int *ys, int *interpolate, int kinds[3]);

// The bytes the software routines may hold in source rows for one image (0: the default).  An
// image that needs more for one band's rows than the budget grants is read in narrower bands.
#define ROT_DEFAULT_BUDGET ((i64)32 << 20)
void rot_set_budget(i64 bytes);
// Tests: the source pixels c holds now and at most during its pass (host rows and the card's row
// cache together), and the rows read that the footprint walk or the band had not named.
void rot_rows_held(const rot_context *c, i64 *now, i64 *peak, i64 *strays);

// ---- Sharing the row budget among images ----
// Before each page pass every image leaf of the render list is planned for its rectangle (its
// preferred and least budget for source rows) and added, in render order, to the band overlap
// list, which sweeps down the page and settles each image's share of the budget when it can
// overlap no later image; the image's next rot_begin for that rectangle and quality uses it.
// 1, or 0 after an error (902025 when the list cannot grow: flush it and fail the pass).
int rot_plan(rot_context *c, const i32 rect[4], f32 quality);
void rot_overlap_begin(void);
int rot_overlap_add(rot_context *c);
// Settles the images whose last scanline lies above first (every image when all is set).
int rot_overlap_release(i32 first, int all);
// Settles every image left and empties the list.
int rot_overlap_flush(void);
// Tests: the list's figures for c (need, spare, minimum: -1 until written), its preferred and
// least budget, and the budget granted (-1: none).
void rot_shares(const rot_context *c, i64 out[6]);

// A run of count opaque mid-grey pixels (128, 128, 128, 255) at x: what a failed source shows.
int rot_grey_run(i32 x, i32 count, card_buffer **strip, i32 *out_x, i32 *out_n);
// Adds (dx, dy) to the point n times (n <= 0 copies it): positions advance by addition.  Long
// runs of additions are taken in few steps that give the same value as adding one at a time.
void rot_step(const f64 in[2], f64 out[2], f64 dx, f64 dy, i64 n);
// x with d added n times, each sum rounded, as a loop of x += d leaves it (n <= 0: x).
f64 rot_add_times(f64 x, f64 d, i64 n);
// 1 when s > 0 and s * n lies within half a unit of n.
int rot_scale_is_unity(f64 s, i32 n);
// Lengths of the images of the unit vectors under matrix, shrunk by the quality factor when asked.
void rot_scale_factors(f64 *sx, f64 *sy, const f64 matrix[6], int with_quality, f32 quality);
