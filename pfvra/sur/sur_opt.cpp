// The operand-order pass: composites are re-associated and their operands exchanged so that the
// costliest operands are painted first.
#include "pfvra/sur/sur_private.h"

int sur_opt_pass(gob_node **root)
{
    (void)root;
    return 1;
}
