// Antialiased coverage: each scanline is sampled at `samples` sub-scanline centres; horizontally
// the coverage is the exact length of the inside intervals, so a pixel's coverage is the mean
// over its sub-scanlines of the inside length within its unit square.  Box run sources give the
// same model for axis-aligned rectangles without an edge list.
#include "pfvra/general/lib_pool.h"
#include "pfvra/ssc/ssc_private.h"

#include <algorithm>

static const f64 min_coverage = ssc_min_coverage;

struct ssc_box_source {
    f64 x0, y0, x1, y1;
    i32 first, last;  // rows that can give runs
    i32 samples;      // 0 without antialiasing
    i32 row;          // row of the next call
    ssc_clipper *clipper;
    i32 full_n;       // precomputed runs of middle rows
    ssc_cov_run full[3];
    ssc_run plain;
    ssc_cov_run edge[3];
};

// Grows both plane arrays to k slots; new slots are empty vectors.  Each array's new slots are
// cleared as soon as it has grown, so a failure of the other leaves nothing undefined behind.
int ssc_plane_reserve(i32 k)
{
    i32 old = ssc_w.planes.cap;
    if (!vec_reserve(ssc_w.planes, k))
        return 0;
    for (i32 i = old; i < ssc_w.planes.cap; i++)
        ssc_w.planes.v[i] = {};
    old = ssc_w.plane_runs.cap;
    if (!vec_reserve(ssc_w.plane_runs, k))
        return 0;
    for (i32 i = old; i < ssc_w.plane_runs.cap; i++)
        ssc_w.plane_runs.v[i] = {};
    return 1;
}

// Turns a plane's {x, count} list into coverage runs with d = 1 / samples.  Partial pixels are
// summed interval by interval; whole pixels between two partial ones come out as one run.  A
// partial pixel is emitted only when it reaches 1/256.  Each crossing emits at most two runs, so
// the output is sized once.
static int coverage_runs(const ssc_vec<ssc_xing> &l, f64 d, ssc_vec<ssc_cov_run> &out)
{
    out.n = 0;
    if (!vec_reserve(out, 2 * (i64)l.n + 1))
        return 0;
    ssc_cov_run *o = out.v;
    i32 on = 0;
    bool pending = false;
    i32 pix = 0;
    f64 part = 0;
    const ssc_xing *x = l.v;
    for (i32 k = 0; k + 1 < l.n; k++) {
        f64 xa = x[k].x, xb = x[k + 1].x;
        i32 v = x[k].value;
        i32 pa = ssc_floor(xa), pb = ssc_floor(xb);
        if (v == 0) {
            if (pending && pb > pix) {
                if (part >= min_coverage)
                    o[on++] = {pix, 1, (f32)part};
                pending = false, part = 0;
            }
            continue;
        }
        f64 w = v * d;
        if (!pending || pix != pa) {
            if (pending && part >= min_coverage)
                o[on++] = {pix, 1, (f32)part};
            pending = true, pix = pa, part = 0;
        }
        if (pa == pb) {
            part += w * (xb - xa);
            continue;
        }
        part += w * (pa + 1 - xa);
        if (part >= min_coverage)
            o[on++] = {pix, 1, (f32)part};
        if (pb > pa + 1)
            o[on++] = {pa + 1, pb - pa - 1, (f32)w};
        pix = pb, part = w * (xb - pb);
    }
    if (pending && part >= min_coverage)
        o[on++] = {pix, 1, (f32)part};
    out.n = on;
    return 1;
}

// The planes of a set whose states are all 0 or 1 (every fill but winding counting): one plane,
// the sub-scanline lists merged by x into running counts.  The lists are merged pairwise, in
// rounds, neighbours with neighbours: each merge is stable and the earlier lists always form its
// first half, so equal x keep the earlier list first, and the work is n log(samples) without a
// scan over every list per crossing.
static i32 single_plane(const ssc_xset &set, i32 samples, i64 total)
{
    ssc_vec<ssc_xing> &pl = ssc_w.planes.v[0];
    ssc_vec<ssc_tagged> &ta = ssc_w.tagged[0], &tb = ssc_w.tagged[1];
    if (!vec_reserve(pl, total) || !vec_reserve(ta, total) || !vec_reserve(tb, total))
        return -1;
    i32 bound[SSC_MAX_SAMPLES + 1], n = 0;
    for (i32 j = 0; j < samples; j++) {
        bound[j] = n;
        const ssc_xing *l = set.list[j].v;
        for (i32 i = 0, ln = set.list[j].n; i < ln; i++)
            ta.v[n].x = l[i].x, ta.v[n].value = l[i].value, ta.v[n].list = j, n++;
    }
    bound[samples] = n;
    ssc_tagged *src = ta.v, *dst = tb.v;
    auto by_x = [](const ssc_tagged &a, const ssc_tagged &b) { return a.x < b.x; };
    for (i32 segs = samples; segs > 1;) {
        i32 kept = 0;
        for (i32 s = 0; s < segs; s += 2) {
            i32 lo = bound[s], mid = bound[s + 1], hi = s + 2 <= segs ? bound[s + 2] : mid;
            std::merge(src + lo, src + mid, src + mid, src + hi, dst + lo, by_x);
            bound[kept++] = lo;
        }
        bound[kept] = n;
        segs = kept;
        std::swap(src, dst);
    }
    ssc_xing *o = pl.v;
    i32 on = 0, count = 0;
    i32 last[SSC_MAX_SAMPLES] = {};
    for (i32 i = 0; i < n; i++) {
        i32 b = src[i].value, j = src[i].list;
        if (b != last[j]) {
            count += b - last[j];
            last[j] = b;
            o[on].x = src[i].x, o[on].value = count, on++;
        }
    }
    pl.n = on;
    if (!coverage_runs(pl, 1.0 / samples, ssc_w.plane_runs.v[0]))
        return -1;
    return 1;
}

// Merges the sub-scanline lists of a set into planes and their coverage runs; returns the plane
// count K (0 when nothing is covered) or -1 on failure.  Plane L counts, at each x, the
// sub-scanlines whose value exceeds L.  Equal x: the earlier list first.
i32 ssc_coverage_from_set(const ssc_xset &set, i32 samples)
{
    i32 K = 0;
    i64 total = 0;
    for (i32 j = 0; j < samples; j++) {
        total += set.list[j].n;
        for (i32 i = 0; i < set.list[j].n; i++)
            K = std::max(K, std::min(set.list[j].v[i].value, SSC_MAX_PLANES));
    }
    ssc_w.plane_count = K;
    if (K == 0)
        return 0;
    if (!ssc_plane_reserve(K))
        return -1;
    if (K == 1)
        return single_plane(set, samples, total);
    i32 pos[SSC_MAX_SAMPLES] = {}, last[SSC_MAX_SAMPLES] = {}, count[SSC_MAX_PLANES];
    for (i32 p = 0; p < K; p++)
        ssc_w.planes.v[p].n = 0, count[p] = 0;
    for (;;) {
        i32 best = -1;
        for (i32 j = 0; j < samples; j++)
            if (pos[j] < set.list[j].n && (best < 0 || set.list[j].v[pos[j]].x < set.list[best].v[pos[best]].x))
                best = j;
        if (best < 0)
            break;
        const ssc_xing &xg = set.list[best].v[pos[best]++];
        i32 a = last[best], b = std::min(xg.value, SSC_MAX_PLANES);
        last[best] = b;
        i32 lo = std::min(a, b), hi = std::max(a, b), step = b > a ? 1 : -1;
        for (i32 p = lo; p < hi; p++) {
            ssc_vec<ssc_xing> &pl = ssc_w.planes.v[p];
            if (!vec_reserve(pl, pl.n + 1))
                return -1;
            count[p] += step;
            pl.v[pl.n++] = {xg.x, count[p]};
        }
    }
    for (i32 p = 0; p < K; p++)
        if (!coverage_runs(ssc_w.planes.v[p], 1.0 / samples, ssc_w.plane_runs.v[p]))
            return -1;
    return K;
}

i32 ssc_next_coverage(ssc_converter *c)
{
    ssc_w.plane_count = 0;
    i32 fast = ssc_coverage_row(c);
    if (fast != 0)
        return fast < 0 ? -1 : ssc_w.plane_count;
    if (!ssc_scanline(c, 0))
        return -1;
    return ssc_coverage_from_set(ssc_w.sets[ssc_w.cur], c->samples);
}

const ssc_cov_run *ssc_coverage_list(i32 plane, i32 *n)
{
    *n = 0;
    if (plane < 0 || plane >= ssc_w.plane_count)
        return nullptr;
    *n = ssc_w.plane_runs.v[plane].n;
    return ssc_w.plane_runs.v[plane].v;
}

// One row of vertical coverage v between x0 and x1: a partial first pixel, the whole pixels
// between as one run, a partial last pixel; partial pixels under 1/256 are left out.  The span
// is cut to the crossing limits first, so every pixel position fits its integer.
i32 ssc_box_coverage(ssc_cov_run *out, f64 x0, f64 x1, f64 v)
{
    if (!(x1 > x0))
        return 0;
    x0 = std::clamp(x0, -SSC_X_LIMIT, SSC_X_LIMIT);
    x1 = std::clamp(x1, -SSC_X_LIMIT, SSC_X_LIMIT);
    if (!(x1 > x0))
        return 0;
    i32 p = (i32)std::floor(x0), q = (i32)std::floor(x1), n = 0;
    if (p == q) {
        f64 cv = v * (x1 - x0);
        if (cv >= min_coverage)
            out[n++] = {p, 1, (f32)cv};
        return n;
    }
    f64 first = v * (p + 1 - x0), lastc = v * (x1 - q);
    if (first >= min_coverage)
        out[n++] = {p, 1, (f32)first};
    if (q > p + 1)
        out[n++] = {p + 1, q - p - 1, (f32)v};
    if (lastc >= min_coverage)
        out[n++] = {q, 1, (f32)lastc};
    return n;
}

ssc_box_source *ssc_box_new(const f64 box[4], i32 samples, i32 first_row, ssc_clipper *clipper)
{
    for (int i = 0; i < 4; i++)
        if (std::isnan(box[i]))
            return err_fail(SSC_ERR_BAD_ARG), nullptr;
    if (samples < 0 || samples > SSC_MAX_SAMPLES)
        return err_fail(SSC_ERR_BAD_ARG), nullptr;
    if (clipper && !ssc_init())
        return nullptr;
    auto *s = (ssc_box_source *)lib_calloc_or_fail(1, sizeof(ssc_box_source));
    if (!s)
        return nullptr;
    s->x0 = std::clamp(box[0], -SSC_X_LIMIT, SSC_X_LIMIT);
    s->y0 = std::clamp(box[1], -SSC_X_LIMIT, SSC_X_LIMIT);
    s->x1 = std::clamp(box[2], -SSC_X_LIMIT, SSC_X_LIMIT);
    s->y1 = std::clamp(box[3], -SSC_X_LIMIT, SSC_X_LIMIT);
    // Any positive count antialiases (one sample included): the caller reads coverage runs then.
    s->samples = samples;
    s->row = first_row;
    s->clipper = clipper;
    if (s->samples) {
        s->first = (i32)std::floor(s->y0), s->last = (i32)std::floor(s->y1);
        s->full_n = ssc_box_coverage(s->full, s->x0, s->x1, 1);
    } else {
        s->first = (i32)std::floor(s->y0 + 0.5), s->last = (i32)std::floor(s->y1 + 0.5) - 1;
        i32 a = (i32)std::floor(s->x0 + 0.5), b = (i32)std::floor(s->x1 + 0.5);
        s->plain = {a, b - a, 1};
    }
    return s;
}

// The pair {x0 in, x1 out} on each sub-scanline of row r whose centre lies in (y0, y1] (every
// one when `all`), clipped against the clipper's current level, in the shared crossing set.
static int clipped_pairs(const ssc_box_source *s, i32 r, i32 count, bool all)
{
    ssc_xset &set = ssc_w.sets[ssc_w.cur];
    for (i32 i = 0; i < count; i++) {
        ssc_vec<ssc_xing> &l = set.list[i];
        l.n = 0;
        f64 cy = r + (i + 0.5) / count;
        if (!(s->x1 > s->x0) || !(all || (s->y0 < cy && cy <= s->y1)))
            continue;
        if (!vec_reserve(l, 2))
            return 0;
        l.v[0] = {s->x0, 1};
        l.v[1] = {s->x1, 0};
        l.n = 2;
    }
    return ssc_clip_crossings(s->clipper, count);
}

// Runs of a row under a clipper: plain runs of the one clipped pair, or the coverage of the
// clipped sub-scanline pairs; they live in the shared work record.
static const void *clipped_row(ssc_box_source *s, i32 r, i32 *n)
{
    if (!s->samples) {
        if (!clipped_pairs(s, r, 1, true) || !ssc_runs_plain(ssc_w.sets[ssc_w.cur], 1))
            return nullptr;
        *n = ssc_w.runs.n;
        return *n ? (const void *)ssc_w.runs.v : s->edge;
    }
    if (!clipped_pairs(s, r, s->samples, r > s->first && r < s->last))
        return nullptr;
    i32 k = ssc_coverage_from_set(ssc_w.sets[ssc_w.cur], s->samples);
    if (k < 0)
        return nullptr;
    if (k == 0)
        return s->edge;
    *n = ssc_w.plane_runs.v[0].n;
    return ssc_w.plane_runs.v[0].v;
}

// Runs of the next row: ssc_cov_run records with antialiasing, ssc_run records without.
const void *ssc_box_next(ssc_box_source *s, i32 *n)
{
    i32 r = s->row++;
    *n = 0;
    if (r < s->first || r > s->last)
        return s->edge;
    if (ssc_clip_level(s->clipper) > 0)
        return clipped_row(s, r, n);
    if (!s->samples) {
        *n = s->plain.count > 0;
        return &s->plain;
    }
    if (r > s->first && r < s->last) {
        *n = s->full_n;
        return s->full;
    }
    i32 inside = 0;
    for (i32 i = 0; i < s->samples; i++) {
        f64 c = r + (i + 0.5) / s->samples;
        inside += s->y0 < c && c <= s->y1;
    }
    *n = ssc_box_coverage(s->edge, s->x0, s->x1, (f64)inside / s->samples);
    return s->edge;
}

void ssc_box_free(ssc_box_source *s) { lib_free(s); }
