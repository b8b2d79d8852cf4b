// Private to the render loop and its kernels.
#pragma once
#include "pfvra/lr/lr.h"

#define ERR_LR_TILE_PAINT 1301290   // a tile paint reached the kernels (no tile reader)
#define ERR_LR_NO_KERNEL 1301291    // a paint whose kinds have no kernel for the object's runs
