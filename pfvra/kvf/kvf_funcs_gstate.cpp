// Builtins that read and change the current graphics state and manage the numbered states.
#include "pfvra/kvf/kvf_funcs.h"

const kvf_builtin kvf_gstate_builtins[] = {
    {nullptr, nullptr, nullptr, nullptr, 0},
};
