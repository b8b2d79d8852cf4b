// Private to the render loop and its kernels.
#pragma once
#include "pfvra/lr/lr.h"

#define ERR_LR_NO_KERNEL 1301291    // a paint whose kinds have no kernel for the object's runs
#define ERR_LR_LEAF_KIND 1301293    // a leaf type the render loop cannot paint yet

struct ssc_clipper;
struct ssc_clip_source;

// The pass's state that the object kinds read (valid while lr_render runs).
device_record *lr_device(void);
ssc_clipper *lr_clipper(void);
ssc_clip_source **lr_clip_sources(void);
i32 lr_clip_source_count(void);
// LR_ANTIALIASED for an antialiased node on a device that samples (antialias samples above 0),
// else 0: with no samples the runs are plain, so the node is painted as a plain one.
u32 lr_antialiased(const gob_node *n);

// Text objects (lr_text.cpp): set-up, the character work of a scanline, the finish of the shared
// character objects other than the text object, and the release of the character list.
int lr_add_text(lr_object *o);
int lr_text_scanline(lr_object *o);
int lr_text_finish(lr_object *o);
void lr_text_free(lr_object *o);

// Edge blends (lr_blend.cpp): the blend of a path's outline pairs over the box (left, first,
// width, height) with the bytes at parameter 0 and 1; per scanline the shaded line (one reference
// for the caller) and the region's runs.
struct dil_blend;
struct path;
struct card_buffer;
dil_blend *dil_blend_new(const path *p, int colour, int opacity, const u8 start[4], const u8 end[4], i32 left,
                         i32 first, i32 width, i32 height, f64 flatness, f64 xres, f64 yres, ssc_clipper *clipper);
card_buffer *dil_render(dil_blend *b, const ssc_run **runs, i32 *count);
void dil_free(dil_blend *b);
