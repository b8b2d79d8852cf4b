// placeholder
#include "pfvra/csc/csc.h"
void csc_compiled_free(csc_compiled_step *) {}
