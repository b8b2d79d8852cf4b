// Fuzz target: arbitrary bytes as an ICC profile.  The profile is loaded with several requests
// (each direction, tag family and intent); the first converter that loads converts colours in
// floating point and, for one input in eight (chosen by a hash of its bytes, so the choice stays
// with the input), is compiled and converts a row of pixels.  Compiling samples the conversion
// thousands of times and costs as much as some fifty loads: compiling every input would hold the
// target to a few hundred inputs per second.
#include "fuzz/csc_fuzz.h"
#include "pfvra/icc/icc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char name[32];
    if (!csc_fuzz_input(name, data, size))
        return 0;
    static const u32 requests[] = {0, ICC_REVERSE, ICC_PREVIEW, ICC_GAMUT, ICC_ABSOLUTE | ICC_REVERSE,
                                   ICC_SATURATION, ICC_RELATIVE | ICC_SCANNER};
    u32 hash = 2166136261u;
    for (size_t i = 0; i < size; i++) hash = (hash ^ data[i]) * 16777619u;
    const bool compile = hash % 8 == 0;
    bool converted = false;
    for (u32 flags : requests) {
        int result, not_icc = 0;
        csc_converter *c = icc_load_profile(rip.general_chain, name, 0, flags, &result, &not_icc, nullptr);
        if (c && !converted) {
            csc_fuzz_convert_colours(c);
            if (compile)
                csc_fuzz_convert_row(c);
            converted = true;
        }
        csc_release(c);
        err_clear();
        if (not_icc)
            break;
    }
    csc_fuzz_done(name);
    return 0;
}
