// Fuzz target: glyph rasters of arbitrary outlines (as fonts would hand them over), filled or
// stroked, as bitmaps under every dropout mode with adjustment, and as alpha maps.  Outlines
// whose box is larger than 512 pixels, and strokes estimated past 8192 outline points, are left
// out to keep each run short.
#include <cstdint>

#include "fuzz/ssc_fuzz_input.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/ssc/ssc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size = std::min(size, fuzz_max_input);
    fuzz_library_ready();
    fuzz_input in = {data, size};
    int draw = in.byte() % 4, dropout = in.byte() % 9, samples = in.byte() % 17;
    double flatness = in.byte() / 64.0, adjust = in.byte() / 1024.0;
    fuzz_style style(in);
    fuzz_path fp(in, 8);
    if (fuzz_heavy_dashes(fp.p, style.ls) || (draw == SSC_STROKED && fuzz_stroke_points(fp.p, style.ls, flatness) > 8192))
        return 0;
    const line_style *ls = draw == SSC_STROKED ? &style.ls : nullptr;
    f64 reach = ssc_stroke_halfwidth(ls);
    path_box all = {};
    if (fp.p.count && path_bbox(&fp.p, &all) && !(all.x1 - all.x0 + 2 * reach < 512 && all.y1 - all.y0 + 2 * reach < 512))
        return 0;
    ssc_bitmap *b = (in.byte() & 1) ? ssc_path_to_alphamap(&fp.p, draw, ls, samples, flatness)
                                    : ssc_path_to_bitmap(&fp.p, draw, ls, dropout, flatness, adjust);
    lib_free(b);
    err_clear();
    return 0;
}
