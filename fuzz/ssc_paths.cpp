// Fuzz target: arbitrary bytes as a path (points as small fixed-point numbers or, when flagged,
// raw floats that may be huge, infinite or NaN), scan-converted for a bounded number of
// scanlines with the fill rule, samples and flatness taken from the input.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/gob/path.h"
#include "pfvra/rip/rip_state.h"
#include "pfvra/api/w32_chunk.h"
#include "pfvra/sqm/pool.h"
#include "pfvra/ssc/ssc.h"

struct input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    float coord()
    {
        uint8_t tag = byte();
        if (tag & 0x80 && n >= 4) {
            float f;
            memcpy(&f, p, 4);
            p += 4, n -= 4;
            return f;
        }
        int16_t v = (int16_t)(byte() | byte() << 8);
        return v / 64.0f;
    }
};

static path_component *component(input &in)
{
    int segs = 1 + in.byte() % 48;
    std::vector<float> pts = {in.coord(), in.coord()};
    std::vector<u8> kinds;
    for (int i = 0; i < segs && in.n; i++) {
        u8 k = in.byte() & 1;
        for (int j = 0; j < (k ? 3 : 1); j++)
            pts.push_back(in.coord()), pts.push_back(in.coord());
        kinds.push_back(k);
    }
    u32 np = (u32)pts.size() / 2;
    path_component *c = path_component_new((i32)kinds.size(), (i32)np);
    memcpy(c->points, pts.data(), pts.size() * 4);
    if (!kinds.empty())
        memcpy(c->kinds, kinds.data(), kinds.size());
    c->box = {pts[0], pts[1], pts[0], pts[1]};
    for (u32 i = 0; i < np; i++) {
        c->box.x0 = std::fmin(c->box.x0, pts[2 * i]), c->box.x1 = std::fmax(c->box.x1, pts[2 * i]);
        c->box.y0 = std::fmin(c->box.y0, pts[2 * i + 1]), c->box.y1 = std::fmax(c->box.y1, pts[2 * i + 1]);
    }
    return c;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);
    err_clear();
    input in = {data, size};
    int mode = in.byte() % 4, samples = in.byte() % 18, first = (int8_t)in.byte();
    double flatness = in.byte() / 64.0;
    path p = {1, 0, nullptr};
    path_component *comps[16];
    p.components = comps;
    while (in.n && p.count < 16)
        comps[p.count++] = component(in);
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
    for (i32 i = 0; i < p.count; i++)
        path_component_release(comps[i]);
    err_clear();
    return 0;
}
