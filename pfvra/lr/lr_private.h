// Private to the render loop and its kernels.
#pragma once
#include "pfvra/lr/lr.h"

#define ERR_LR_TILE_PAINT 1301290   // a tile paint reached the kernels (no tile reader)
#define ERR_LR_NO_KERNEL 1301291    // a paint whose kinds have no kernel for the object's runs
#define ERR_LR_LEAF_KIND 1301293    // a leaf type the render loop cannot paint yet

struct ssc_clipper;
struct ssc_clip_source;

// The pass's state that the object kinds read (valid while lr_render runs).
device_record *lr_device(void);
ssc_clipper *lr_clipper(void);
ssc_clip_source **lr_clip_sources(void);
i32 lr_clip_source_count(void);
