// Fuzz target: arbitrary bytes as a path (points as small fixed-point numbers or, when flagged,
// raw floats that may be huge, infinite or NaN), scan-converted for a bounded number of
// scanlines with the fill rule, samples and flatness taken from the input.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pfvra/ssc/ssc.h"
#include "fuzz/ssc_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_library_ready();
    fuzz_input in = {data, size};
    int mode = in.byte() % 3, samples = in.byte() % 18, first = (int8_t)in.byte();
    double flatness = in.byte() / 64.0;
    fuzz_path fp(in, 16);
    path &p = fp.p;
    ssc_sorted_entry *sorted = ssc_sort_path(&p, 0.5, nullptr);
    ssc_converter *c = sorted ? ssc_new(sorted, mode, nullptr, samples, flatness, nullptr, first, nullptr, mode == 0, -5,
                                        300)
                              : nullptr;
    for (int y = 0; c && y < 48; y++) {
        i32 n = 0;
        bool ok = samples > 1 ? ssc_next_coverage(c) >= 0 : (y & 1 ? ssc_next_runs(c, &n) : ssc_next_level_runs(c, &n)) != nullptr;
        if (!ok)
            break;
    }
    ssc_free(c);
    ssc_free_path(sorted);
    err_clear();
    return 0;
}
