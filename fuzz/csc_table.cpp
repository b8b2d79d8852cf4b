// Fuzz target: arbitrary bytes as a colour table loaded by name (tried as a profile first, then
// read as a colour table file); a converter that loads is compiled and converts a row of pixels.
#include "fuzz/csc_fuzz.h"
#include "pfvra/icc/icc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char name[32];
    if (!csc_fuzz_input(name, data, size))
        return 0;
    csc_converter *c = csc_load_file(name);
    if (c)
        csc_fuzz_convert_row(c);
    csc_release(c);
    csc_fuzz_done(name);
    return 0;
}
