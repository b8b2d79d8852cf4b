// Runs arbitrary hinting programs: the input is a small font record (its limits and control
// values), a font program, a control value program, a glyph program and the glyph's points.  The
// font program runs at set-up; the glyph is then hinted at two sizes and again at the first, so
// that the control value program runs three times and its definitions are undone between runs.
// Layout (big-endian u16 unless said): size choice (u8), twilight points, storage, functions,
// instruction definitions, stack size, control values, font program length, control value program
// length, glyph program length, points; then the control values (i16 each), the three programs,
// and per point x and y (i16, font units of a 1000-unit em) and a flag byte (bit 0 on the curve,
// bit 1 end of contour).  Counts are capped so that one input stays small; a short input leaves
// the rest empty.
#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ttf/ttf_hint_int.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

struct reader {
    const uint8_t *p;
    size_t left;
    unsigned u8v()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    unsigned u16v() { return u8v() << 8 | u8v(); }
    // Up to n bytes, as many as there are.
    const uint8_t *take(size_t n, u32 *got)
    {
        *got = (u32)(n < left ? n : left);
        const uint8_t *at = p;
        p += *got;
        left -= *got;
        return at;
    }
};

const int sizes[8][2] = {{8, 12}, {9, 400}, {12, 67}, {17, 16}, {25, 33}, {72, 11}, {1, 2}, {400, 8}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);  // the library pool as start-up makes it
    if (!rip.pool)
        __builtin_trap();
    reader r = {data, size};
    const int *sz = sizes[r.u8v() & 7];
    ttf_hint_font f{};
    f.name = "fuzz";
    f.units_per_em = 1000;
    f.max_twilight_points = (u16)(r.u16v() % 65);
    f.max_storage = (u16)(r.u16v() % 257);
    f.max_function_defs = (u16)(r.u16v() % 257);
    f.max_instruction_defs = (u16)(r.u16v() % 9);
    f.stack_size = r.u16v() % 2049 + 1;
    std::vector<i16> cvt(r.u16v() % 513);
    u32 lengths[3] = {r.u16v(), r.u16v(), r.u16v()};
    i32 npoints = (i32)(r.u16v() % 257);
    f.max_points = f.max_composite_points = (u16)npoints;
    for (i16 &c : cvt)
        c = (i16)r.u16v();
    f.cvt = cvt.data();
    f.cvt_count = (u32)cvt.size();
    f.fpgm = r.take(lengths[0], &f.fpgm_length);
    f.prep = r.take(lengths[1], &f.prep_length);
    u32 glyph_length;
    const uint8_t *glyph = r.take(lengths[2], &glyph_length);
    std::vector<uint8_t> bytes(sizeof(ttf_point_list) + (size_t)(npoints + 2) * sizeof(ttf_point));
    ttf_point_list *l = (ttf_point_list *)bytes.data();
    l->capacity = npoints + 2;
    std::vector<ttf_point> loaded((size_t)npoints + 2);
    for (i32 i = 0; i < npoints; i++) {
        loaded[i].x = (i16)r.u16v();
        loaded[i].y = (i16)r.u16v();
        loaded[i].flags = (u16)(r.u8v() & 3);
    }
    loaded[npoints] = {0, 0, 0};
    loaded[npoints + 1] = {600, 0, 0};
    if (!ttf_hint_setup(&f)) {
        if (f.state)
            __builtin_trap();   // a refused font keeps no state
        err_clear();
        return 0;
    }
    // Limits far below the library's keep each input quick; the library's own are tested.
    ttf_limits limits = {200000, 20000, 20000, 64};
    if (!ttf_interp_set_limits(&f, &limits))
        __builtin_trap();
    const int runs[3] = {sz[0], sz[1], sz[0]};
    for (int ppem : runs) {
        l->count = npoints;
        for (i32 i = 0; i < npoints + 2; i++) {
            l->points[i] = loaded[i];
            l->points[i].x *= ppem / 1000.0;
            l->points[i].y *= ppem / 1000.0;
        }
        const f64 m[4] = {(f64)ppem, 0, 0, (f64)ppem};
        const f32 request[3] = {0, (f32)(ppem & 1 ? 0 : 11.8), (f32)(ppem & 2 ? 0.25 : 0)};
        ttf_hint_glyph(&f, l, 0, m, glyph, glyph_length, request);
        for (i32 i = 0; i < npoints; i++)
            if (!std::isfinite(l->points[i].x) || !std::isfinite(l->points[i].y) ||
                std::fabs(l->points[i].x) > 1 << 26 || std::fabs(l->points[i].y) > 1 << 26)
                __builtin_trap();
        int mode = ttf_scan_mode(&f);
        if (mode < 1 || mode > 6)
            __builtin_trap();
    }
    ttf_hint_free(&f);
    err_clear();
    return 0;
}
