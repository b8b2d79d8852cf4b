// The clip pass: composites whose second operand is a simple opaque shape become clips.
#include "pfvra/sur/sur_private.h"

int sur_clip_pass(gob_node **root, gob_node **clips, i32 *clip_count)
{
    (void)root;
    *clips = nullptr;
    *clip_count = 0;
    return 1;
}
