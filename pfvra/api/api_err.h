// Exported calls of the error state and of memory files and file access (declared in the public
// header).
#pragma once
#include "pfvra/base/pf_types.h"
#include "include/pfvra11/pf_error.h"
