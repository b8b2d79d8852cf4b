// Transformed images: the state that maps each device pixel of an image leaf back into its image
// source and hands the render loop, scanline by scanline, runs of resampled 32-bit pixels.
//
// Every device pixel is one weighted block of source pixels around the source position of its
// centre: a kernel of x_samples columns by y_samples rows of the style's filter weights (one tap
// picks the pixel the centre falls in; even kernels straddle it).  Three painters produce the
// runs, chosen once per page pass:
// - the plain copy: unit scale, one tap, no turn: a card copy of the source row's pixels;
// - the card painter: the card's resampling command over a window of source rows that the row
//   cache keeps in card memory (pfvra/si/hwimg.h);
// - the host painter: the same arithmetic on the host (the same fixed-point positions, taps and
//   rounding), so that a page looks the same whichever painter drew it.  It serves kernels the
//   card cannot take, and any band whose card memory ran out.
//
// Pixels: bytes 0-2 the colour channels as the source delivers them (the device's channels),
// byte 3 alpha; runs carry plain colour.  Source edges repeat outwards (edge extension).
//
// Ownership: a context owns one reference on its source; a run handed out carries one reference
// for the caller (card_buffer_drop).  Rendering thread only.
#pragma once
#include "pfvra/general/pf_types.h"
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

// Begins a page pass over the device rectangle (x, y, width, height) with the render quality.
int rot_begin(rot_context *c, const i32 rect[4], f32 quality);
// Ends the pass: the painter's rows and card resources go (card work behind the queue).
void rot_reset(rot_context *c);

// The run of device row y from x for at most count pixels: *strip holds *out_n pixels of device
// columns [*out_x, *out_x + *out_n) (null and 0 when no pixel of the span falls in the image).
// 1, or 0 with the error recorded.
int rot_next_scanline(rot_context *c, i32 y, i32 x, i32 count, card_buffer **strip, i32 *out_x, i32 *out_n);

// Tests: every image on the host painter (1), or the card where it can (0, the default).
void rot_set_host_only(int on);
// Which painter served the last pass of c: 0 host, 1 plain copy, 2 card.
int rot_painter(const rot_context *c);
