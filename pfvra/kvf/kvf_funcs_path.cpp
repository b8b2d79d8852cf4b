// Builtins that build paths from a current point, take paths apart, and change the current
// transformation matrix.
#include "pfvra/kvf/kvf_funcs.h"

const kvf_builtin kvf_path_builtins[] = {
    {nullptr, nullptr, nullptr, nullptr, 0},
};
