// The least of an image source that the object tree needs: its count and its release.  The image
// layer owns the record and its operations; a handle of kind 0 holds one reference.
#pragma once
#include "pfvra/general/pf_types.h"

struct image_source;
struct image_source_ops {
    void (*release)(image_source *s);   // frees the source; called at the last reference
};
struct image_source {
    const image_source_ops *ops;
    i32 refcount;
};

inline void image_source_release(image_source *s)
{
    if (s && --s->refcount <= 0 && s->ops && s->ops->release) s->ops->release(s);
}
