// Scan conversion: paths become horizontal runs of covered pixels, one scanline at a time.
//
// A pixel belongs to an inside interval [a, b] when a < its centre <= b; a sub-scanline k of a
// scanline with s samples is sampled at (k + 0.5) / s and belongs to a segment from y0 to y1
// when y0 < centre <= y1.  Runs and coverage lists returned by these calls live in the module's
// shared work record until the next call of any converter (only one scanline of one converter is
// produced at a time; the renderer is single-threaded).
#pragma once
#include "pfvra/general/pf_types.h"
#include "pfvra/gob/path.h"

struct line_style;
struct ssc_clipper;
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

// Sorted paths
ssc_sorted_entry *ssc_sort_path(const path *p, f64 margin, const path_box *clip_box);
void ssc_free_path(ssc_sorted_entry *sorted);

// Converters
ssc_converter *ssc_new(ssc_sorted_entry *sorted, i32 mode, const line_style *style, i32 samples,
                       f64 flatness, const f64 *offset, i32 first_scanline, ssc_clipper *clipper,
                       i32 x_clip, f64 x_left, f64 x_right);
// A converter over components whose points are already flat (kinds are not read).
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

// Box run sources
ssc_box_source *ssc_box_new(const f64 box[4], i32 samples, i32 first_row, ssc_clipper *clipper);
const void *ssc_box_next(ssc_box_source *src, i32 *n);  // ssc_cov_run when samples > 0, else ssc_run
void ssc_box_free(ssc_box_source *src);
i32 ssc_box_coverage(ssc_cov_run *out, f64 x0, f64 x1, f64 v);
