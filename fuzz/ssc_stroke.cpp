// Fuzz target: arbitrary bytes as a path and a line style (widths, miter limits, joins, caps,
// dash patterns and pen matrices that may be zero, huge, negative, infinite or NaN), stroked
// for a bounded number of scanlines with the samples, flatness and offset taken from the input.
// Strokes whose outline would take more than 8192 points are left out (a few milliseconds each
// under the sanitizers, and with a pen wider than the page every point's edge crosses every
// scanline): wide pens, tiny flatness, curves and dashes still come, in cheaper measures, and the
// converter's own refusal past 2^20 outline points is a unit test.
#include <cstdint>

#include "fuzz/ssc_fuzz_input.h"
#include "pfvra/ssc/ssc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size = std::min(size, fuzz_max_input / 2);
    fuzz_library_ready();
    fuzz_input in = {data, size};
    int samples = in.byte() % 18, first = (int8_t)in.byte();
    double flatness = in.byte() / 64.0;
    const f64 offset[2] = {in.coord(), in.coord()};
    fuzz_style style(in);
    fuzz_path fp(in, 3, 16);
    if (fuzz_heavy_dashes(fp.p, style.ls) || fuzz_stroke_points(fp.p, style.ls, flatness) > 8192)
        return 0;
    f64 reach = ssc_stroke_halfwidth(&style.ls);
    ssc_sorted_entry *sorted = ssc_sort_path(&fp.p, reach, nullptr);
    ssc_converter *c = sorted ? ssc_new(sorted, SSC_STROKED, &style.ls, samples, flatness, offset, first, nullptr,
                                        (first & 7) != 0, -5, 300)
                              : nullptr;
    for (int y = 0; c && y < 12; y++) {
        i32 n = 0;
        bool ok = samples > 1 ? ssc_next_coverage(c) >= 0 : ssc_next_runs(c, &n) != nullptr;
        if (!ok)
            break;
    }
    ssc_free(c);
    ssc_free_path(sorted);
    err_clear();
    return 0;
}
