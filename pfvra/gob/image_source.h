// The least of an image source that the object tree needs: its count, its release, its
// description and the offer of the current matrix.  The image layer owns the record and its
// operations; a handle of kind 0 holds one reference.
#pragma once
#include "pfvra/general/pf_types.h"

struct gob_node;

#define IMAGE_HAS_ALPHA 1   // flags: the pixels carry opacity

struct image_description {
    i32 width, height;       // pixels
    f64 x_res, y_res;        // pixels per millimetre across and down
    f64 placement[6];
    u8 flags;
    u8 quarter_turn;         // the source is turned a quarter: width and height exchange
    i32 rows_per_strip, strip_width;
};

struct image_source;
struct image_source_ops {
    void (*release)(image_source *s);   // frees the source; called at the last reference
    int (*info)(image_source *s, image_description *out);   // 0 after an error
    // Offered the current matrix and transform style: a tree of the source's own (hold 1), or
    // null to be drawn as an image.  May be null.
    gob_node *(*offer)(image_source *s, const f64 matrix[6], const void *style);
};
struct image_source {
    const image_source_ops *ops;
    i32 refcount;
};

inline void image_source_release(image_source *s)
{
    if (s && --s->refcount <= 0 && s->ops && s->ops->release) s->ops->release(s);
}
