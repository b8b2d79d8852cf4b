// Input decoding shared by the scan converter's fuzz targets: bytes as path components (points
// as small fixed-point numbers or, one in 256, raw floats that may be huge, infinite or NaN),
// numbers and line styles.  Raw floats stay the exception: a path of huge curves is costly to
// convert by design (every curve flattens to its most pieces and every edge crosses every
// scanline), and too many of them would only slow the search down.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"

// The library pool, made on first use, and a clear error state for the next input.
inline void fuzz_library_ready(void)
{
    if (!rip.pool)
        msqm_init(&w32_chunk_hooks);
    err_clear();
}

// Bytes read of one input: enough for several components and a line style.
static const size_t fuzz_max_input = 1024;

struct fuzz_input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    float raw()
    {
        float f = 0;
        if (n >= 4) {
            memcpy(&f, p, 4);
            p += 4, n -= 4;
        }
        return f;
    }
    float coord()
    {
        uint8_t tag = byte();
        if (tag == 0xff && n >= 4)
            return raw();
        int16_t v = (int16_t)(byte() | byte() << 8);
        return v / 64.0f;
    }
    // A small number, or now and then a raw float.
    float number(float scale)
    {
        uint8_t tag = byte();
        if (tag >= 0xf0)
            return raw();
        return tag * scale;
    }
};

// One component of up to `most` segments, open or closed, with its box.
inline path_component *fuzz_component(fuzz_input &in, int most)
{
    int segs = 1 + in.byte() % most;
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
    u8 flags = in.byte();
    c->mark = flags & 1;
    c->closing_line_added = (flags >> 1) & 1;
    c->box = {pts[0], pts[1], pts[0], pts[1]};
    for (u32 i = 0; i < np; i++) {
        c->box.x0 = std::fmin(c->box.x0, pts[2 * i]), c->box.x1 = std::fmax(c->box.x1, pts[2 * i]);
        c->box.y0 = std::fmin(c->box.y0, pts[2 * i + 1]), c->box.y1 = std::fmax(c->box.y1, pts[2 * i + 1]);
    }
    return c;
}

// Up to `most` components of up to `segments` segments each, in a path record that does not
// own them.
struct fuzz_path {
    path p = {1, 0, nullptr};
    path_component *comps[16];
    fuzz_path(fuzz_input &in, int most, int segments = 48)
    {
        p.components = comps;
        while (in.n && p.count < std::min(most, 16))
            comps[p.count++] = fuzz_component(in, segments);
    }
    ~fuzz_path()
    {
        for (i32 i = 0; i < p.count; i++)
            path_component_release(comps[i]);
    }
};

// A line style: width, miter limit, join, cap, up to 6 dash lengths and an offset, and a pen
// matrix, each now and then a raw float.
struct fuzz_style {
    line_style ls = {};
    float dash[6];
    explicit fuzz_style(fuzz_input &in)
    {
        ls.draw_style = 3;
        ls.stroke_width = in.number(1 / 16.0f);
        ls.miter_limit = in.number(1 / 8.0f);
        ls.line_join = in.byte() % 4;
        ls.line_cap = in.byte() % 4;
        ls.dash_count = in.byte() % 7;
        for (i32 i = 0; i < ls.dash_count; i++)
            dash[i] = in.number(1 / 8.0f);
        ls.dash = ls.dash_count ? dash : nullptr;
        ls.dash_offset = in.number(1 / 4.0f) - 8;
        for (int i = 0; i < 4; i++)
            ls.line_matrix[i] = (in.number(1 / 64.0f) - 2) * ((i == 0 || i == 3) ? 1 : 0.5);
    }
};

// True when stroking p with ls would cut some component into thousands of dashes that the
// converter still accepts: each is stroked and scanned, which costs seconds under the sanitizers
// and would set the pace of the search.  The count is estimated from the component's control
// polygon taken into pen space (its length over the pen matrix's smaller singular value); far
// beyond the converter's own bound the input stays, as its refusal is cheap.
inline bool fuzz_heavy_dashes(const path &p, const line_style &ls)
{
    if (ls.dash_count < 1 || !ls.dash)
        return false;
    double total = 0;
    for (i32 i = 0; i < ls.dash_count; i++)
        total += ls.dash[i];
    const double *m = ls.line_matrix;
    double sq = m[0] * m[0] + m[1] * m[1] + m[2] * m[2] + m[3] * m[3], det = std::fabs(m[0] * m[3] - m[1] * m[2]);
    double big = std::sqrt((sq + std::sqrt(std::fmax(sq * sq - 4 * det * det, 0.0))) / 2);
    if (!(total > 0) || !(det > 0) || !(big > 0))
        return false;
    const double small = det / big;
    for (i32 c = 0; c < p.count; c++) {
        const path_component *pc = p.components[c];
        double length = 0;
        for (i32 i = 1; i < pc->point_count; i++)
            length += std::hypot(pc->points[2 * i] - pc->points[2 * i - 2], pc->points[2 * i + 1] - pc->points[2 * i - 1]);
        const double ends = length / small / total * ls.dash_count;
        if (ends > 4096 && ends < 4.0 * (1 << 18))
            return true;
    }
    return false;
}

// Outline points stroking p with ls at a flatness would make, estimated from each component's
// control polygon taken into pen space (as the converter does): a curve flattens into about as
// many pieces as its bend over the flatness asks, and more as the pen widens (the offset
// curves bend the chords' error by the half width), up to 4096; every piece and line takes its
// two sides and a join; a round join takes the arc steps of its turn, a cap the half circle's
// steps, and each dash two caps.  A pen that is much wider than the page puts every piece's
// join through every scanline, so such a stroke costs its points on each sub-scanline too.
// Styles the converter refuses at set-up estimate nothing.
inline double fuzz_stroke_points(const path &p, const line_style &ls, double flatness)
{
    const double *m = ls.line_matrix;
    double det = m[0] * m[3] - m[1] * m[2];
    double sq = m[0] * m[0] + m[1] * m[1] + m[2] * m[2] + m[3] * m[3];
    double big = std::sqrt((sq + std::sqrt(std::fmax(sq * sq - 4 * det * det, 0.0))) / 2);
    double w = ls.stroke_width;
    if (!(std::fabs(det) > 1e-14) || !std::isfinite(det) || !std::isfinite(big) || !(w >= 0) || !std::isfinite(w))
        return 0;
    const double inv[4] = {m[3] / det, -m[1] / det, -m[2] / det, m[0] / det};
    const double tol = std::fmax(flatness / big, 1e-5), h = w / 2;
    const double arc = std::fmin(std::fmax(std::floor(std::sqrt(w / tol)), 2), 1024);
    const double cap = ls.line_cap == 0 ? arc : ls.line_cap == 2 ? 2 : 0;
    double dash_total = 0;
    for (i32 i = 0; ls.dash && i < ls.dash_count; i++)
        dash_total += ls.dash[i];
    double points = 0;
    for (i32 c = 0; c < p.count; c++) {
        const path_component *pc = p.components[c];
        auto pen = [&](i32 i, double *q) {
            double x = pc->points[2 * i], y = pc->points[2 * i + 1];
            q[0] = x * inv[0] + y * inv[2], q[1] = x * inv[1] + y * inv[3];
        };
        // The turn between legs a-b and b-c, in half circles.
        auto turn = [](const double *a, const double *b, const double *c) {
            double ux = b[0] - a[0], uy = b[1] - a[1], vx = c[0] - b[0], vy = c[1] - b[1];
            return std::atan2(std::fabs(ux * vy - uy * vx), ux * vx + uy * vy) / M_PI;
        };
        double length = 0, vertices = 0, joins = 0, q[4][2], prev[2] = {0, 0};
        bool have_prev = false;
        for (i32 k = 0, at = 0; k < pc->kind_count && at + 1 < pc->point_count; k++) {
            int n = pc->kinds[k] == PATH_CURVE && at + 3 < pc->point_count ? 3 : 1;
            for (int j = 0; j <= n; j++)
                pen(at + j, q[j]);
            double legs = 0, bend = 0;
            for (int j = 0; j < n; j++)
                legs += std::hypot(q[j + 1][0] - q[j][0], q[j + 1][1] - q[j][1]);
            for (int j = 1; j < n; j++)
                bend += turn(q[j - 1], q[j], q[j + 1]);
            double pieces = n == 1 ? 1 : std::fmin(4096, 1 + bend * M_PI * h / tol + std::sqrt(legs * bend / tol));
            if (have_prev)
                joins += ls.line_join == 0 ? std::fmax(1, arc * turn(prev, q[0], q[1])) : 1;
            prev[0] = q[n - 1][0], prev[1] = q[n - 1][1], have_prev = true;
            length += legs;
            vertices += pieces;
            joins += pieces + (ls.line_join == 0 ? arc * bend : 0);
            at += n;
        }
        double dashes = ls.dash_count > 0 && dash_total > 0 ? std::fmin(length / dash_total * ls.dash_count / 2 + 1, 1 << 18) : 1;
        points += 4 * vertices + joins + dashes * (32 + 2 * cap);
        if (!std::isfinite(points))
            return 0;
    }
    return points;
}
