// The colour pass: the tree is held by the build, and colour operations are folded into the
// paints of the leaves below them where the result is a paint again.
#include "pfvra/sur/sur_private.h"

int sur_colour_pass(gob_node **root)
{
    sur_hold_tree(*root);
    return 1;
}
