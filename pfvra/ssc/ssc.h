// Scan conversion: paths become horizontal runs of covered pixels, one scanline at a time.
//
// A pixel belongs to an inside interval [a, b] when a < its centre <= b; a sub-scanline k of a
// scanline with s samples is sampled at (k + 0.5) / s and belongs to a segment from y0 to y1
// when y0 < centre <= y1.  Runs and coverage lists returned by these calls live in the module's
// shared work record until the next call of any converter (only one scanline of one converter is
// produced at a time; the renderer is single-threaded).
#pragma once
#include "pfvra/base/pf_types.h"
#include "pfvra/gob/path.h"

struct line_style;
struct ssc_clipper;
struct ssc_clip_source;
struct ssc_converter;
struct ssc_box_source;

// Draw styles (the converter's mode).
#define SSC_ODD_EVEN 0
#define SSC_NONZERO 1
#define SSC_WINDING_COUNT 2
#define SSC_STROKED 3

#define SSC_MAX_SAMPLES 16

// Errors raised here besides out of memory.
#define SSC_ERR_BAD_PATH 1305001     // a component is malformed or has coordinates that are not finite
#define SSC_ERR_TOO_COMPLEX 1305002  // a component flattens to more points than the limit
#define SSC_ERR_BAD_ARG 1305003      // samples, offset, first scanline or mode out of range
#define SSC_ERR_BAD_STYLE 1305004    // a stroke's width, miter limit, join, cap or dash is not usable
#define SSC_ERR_RASTER_SIZE 1305005  // a glyph raster would be larger than the limit
#define SSC_ERR_SINGULAR_PEN 1301099 // a stroke's pen matrix cannot be inverted

// A component with the first scanline it can touch; arrays end with an entry whose comp is null.
struct ssc_sorted_entry {
    path_component *comp;  // one reference held
    i32 first_scanline;
};

struct ssc_run {
    i32 x;      // first pixel
    i32 count;  // pixels
    i32 value;  // level: 1 for plain fills, the winding count for winding counting
};

struct ssc_cov_run {
    i32 x;
    i32 count;
    f32 coverage;  // 0..1
};

// Module set-up (shared work records) and shutdown
int ssc_init(void);
void ssc_exit(void);
// Edges placed and moved keeping the active edges in x order since start-up: grows with the
// crossings, not with their square, which the tests check without timing anything.
i64 ssc_sort_work(void);

// Sorted paths
ssc_sorted_entry *ssc_sort_path(const path *p, f64 margin, const path_box *clip_box);
void ssc_free_path(ssc_sorted_entry *sorted);

// Converters.  Draw style 3 strokes with the line style (its pen matrix, width, joins, caps and
// dashes; 1301099 for a pen that cannot be inverted, 1305004 for other unusable fields); the
// components must have been sorted with a margin of at least ssc_stroke_halfwidth.  With a
// clipper, every scanline is clipped against its current level.
ssc_converter *ssc_new(ssc_sorted_entry *sorted, i32 mode, const line_style *style, i32 samples,
                       f64 flatness, const f64 *offset, i32 first_scanline, ssc_clipper *clipper,
                       i32 x_clip, f64 x_left, f64 x_right);
// A converter over components whose points are already flat (kinds are not read); draw style 3
// fills them with the nonzero rule.
ssc_converter *ssc_new_region(ssc_sorted_entry *sorted, i32 mode, i32 samples, f64 flatness, i32 first_scanline,
                              ssc_clipper *clipper, i32 x_clip, f64 x_left, f64 x_right);
void ssc_free(ssc_converter *c);

// Runs of the next scanline (null with 902025 or a path error on failure)
const ssc_run *ssc_next_runs(ssc_converter *c, i32 *n);
const ssc_run *ssc_next_level_runs(ssc_converter *c, i32 *n);

// Antialiased coverage of the next scanline: the number of planes, 0 when nothing is covered,
// -1 on failure; then the runs of each plane.
i32 ssc_next_coverage(ssc_converter *c);
const ssc_cov_run *ssc_coverage_list(i32 plane, i32 *n);

// Flattened outline of one component (pool array of n (x, y) pairs, caller frees)
f32 *ssc_flatten_component(const path_component *comp, f64 flatness, i32 *n);

// Box run sources.  ssc_box_next gives ssc_cov_run records when samples > 0, else ssc_run records;
// with a clipper the runs live in the shared work record and a failure answers null (902025).
ssc_box_source *ssc_box_new(const f64 box[4], i32 samples, i32 first_row, ssc_clipper *clipper);
const void *ssc_box_next(ssc_box_source *src, i32 *n);
void ssc_box_free(ssc_box_source *src);
i32 ssc_box_coverage(ssc_cov_run *out, f64 x0, f64 x1, f64 v);

// Strokes: how far a stroke reaches beyond its path in device pixels (0 without a line style);
// the render list and glyph rasters widen boxes by it.
f64 ssc_stroke_halfwidth(const line_style *style);

// The clip stack of one rendering pass.  Each level is the level below it intersected with one
// clip region on the current scanline; converters and box sources made with the clipper clip
// their crossings against the current level.  Level 0 clips nothing.
ssc_clipper *ssc_clipper_new(i32 samples);
void ssc_clipper_free(ssc_clipper *clipper);
int ssc_clip_push(ssc_clipper *clipper, const ssc_clip_source *src);  // 0 (902025): level unchanged
void ssc_clip_pop(ssc_clipper *clipper);
i32 ssc_clip_level(const ssc_clipper *clipper);  // the current level, 0 when nothing clips

// Clip sources: the region of a path (any draw style; the sorted path stays the caller's and
// must outlive the source) or of a box, scanline by scanline from the first scanline.  An
// inverted source gives everything outside the region; the tag is kept for the caller.
ssc_clip_source *ssc_clip_path_new(ssc_sorted_entry *sorted, i32 draw_style, const line_style *style, i32 samples,
                                   f64 flatness, const f64 *offset, i32 first_scanline, i32 inverted);
ssc_clip_source *ssc_clip_box_new(const f64 box[4], i32 samples, i32 first_scanline, i32 tag, i32 inverted);
int ssc_clip_next(ssc_clip_source *src);  // the region on the next scanline: 1, or 0 on failure
i32 ssc_clip_tag(const ssc_clip_source *src);
void ssc_clip_free(ssc_clip_source *src);

// Glyph rasters: one pool block, a header of five i32 followed by the rows of each plane in turn
// (bitmaps: rows of (width + 7) / 8 bytes, most significant bit first; alpha maps: rows of width
// bytes of coverage x 255).  A path without components gives a header of zeros.
struct ssc_bitmap {
    i32 width;
    i32 height;
    i32 planes;    // 1 unless winding counting gives several levels
    i32 x_origin;  // -left
    i32 y_origin;  // -top
};
inline u8 *ssc_bitmap_rows(ssc_bitmap *b) { return (u8 *)(b + 1); }

// Dropout modes of bitmaps
#define SSC_DROPOUT_NONE 0     // rows only, pixel-centre rule
#define SSC_DROPOUT_LEFT 1     // gaps get their left (upper) pixel
#define SSC_DROPOUT_LEFT_NO_STUBS 2
#define SSC_DROPOUT_NEAR 3     // gaps get the pixel nearer to their middle
#define SSC_DROPOUT_NEAR_NO_STUBS 4
#define SSC_DROPOUT_THIN 5     // both directions keeping thin spans
#define SSC_DROPOUT_CENTRES 6  // both directions, pixel-centre rule

ssc_bitmap *ssc_path_to_bitmap(const path *p, i32 draw_style, const line_style *style, i32 dropout, f64 flatness,
                               f64 adjust);
ssc_bitmap *ssc_path_to_alphamap(const path *p, i32 draw_style, const line_style *style, i32 samples, f64 flatness);
// The converter of a glyph raster: the path sorted with `margin` (the caller frees *sorted after
// the converter), no clipper.
ssc_converter *ssc_prepare(const path *p, f64 margin, i32 draw_style, const line_style *style, i32 samples,
                           f64 flatness, i32 first_row, ssc_sorted_entry **sorted);
