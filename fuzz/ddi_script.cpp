// Call scripts of the graphics engine stand-in, any bytes: parsed or refused with a line and a
// reason, never read past their end.
#include <cstring>

#include "platform/ddi/ddi_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int line = -1;
    char why[128];
    ddi_script *s = ddi_script_parse((const char *)data, size, &line, why, sizeof why);
    if (!s && (line < 1 || !memchr(why, 0, sizeof why)))
        __builtin_trap();
    ddi_script_free(s);
    return 0;
}
