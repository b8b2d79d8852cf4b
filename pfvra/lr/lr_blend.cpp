// Edge blends: the region between the outlines of each pair of a path's components (2i, 2i + 1),
// its colour and/or opacity going from the first outline (parameter 0) to the second (1).  Each
// pair becomes rungs that join matched points of the two outlines (matched by the fraction of
// their length), each rung cut into steps; the steps of neighbouring rungs make triangles, which
// the back end shades scanline by scanline.  A scan converter of the region cuts each shaded line
// to the runs the blend covers.
//
// A scanline whose region has no runs paints nothing (gaps between pairs, concave regions); only a
// failure fails the object.
//
// Ownership: the blend owns its triangles (until handed to the back end's shading, which then owns
// them), the region's sorted path and converter.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/path.h"
#include "pfvra/lr/lr_private.h"
#include "pfvra/si/card_buffer.h"

struct dil_point {
    f64 x, y;
};

// A growing array of pool memory, freed with the function that made it unless taken.
template <typename T>
struct dil_list {
    T *v = nullptr;
    i32 n = 0, cap = 0;
    ~dil_list() { lib_free(v); }
    int push(const T &x)
    {
        if (n == cap) {
            i32 c = cap ? 2 * cap : 32;
            if (c > (1 << 24)) return err_no_memory();
            T *w = (T *)lib_alloc_or_fail((u32)((size_t)c * sizeof(T)));
            if (!w) return 0;
            if (n) memcpy(w, v, (size_t)n * sizeof(T));
            lib_free(v);
            v = w, cap = c;
        }
        v[n++] = x;
        return 1;
    }
    T *take()
    {
        T *t = v;
        v = nullptr, n = cap = 0;
        return t;
    }
    T &operator[](i32 i) { return v[i]; }
    const T &operator[](i32 i) const { return v[i]; }
};

struct dil_rung {
    dil_point a, b;
    i32 steps;
};

struct dil_triangle {
    f64 corner[3][3];
    i32 top;
};

// The back end's shading of the triangles, installed with its hooks.
static const lr_edge_blend_ops *shading;

void lr_install_edge_blends(const lr_edge_blend_ops *ops) { shading = ops; }

struct dil_blend {
    eeb_blend *shade;
    dil_triangle *triangles;
    i32 count, next;
    ssc_sorted_entry *sorted;
    ssc_converter *conv;
    i32 row;
};

void dil_free(dil_blend *b)
{
    if (!b) return;
    if (b->shade) shading->release(b->shade);
    lib_free(b->triangles);
    if (b->conv) ssc_free(b->conv);
    if (b->sorted) ssc_free_path(b->sorted);
    lib_free(b);
}

// An outline as a closed polyline whose segments are no longer than step.
static int pieces_to(dil_list<dil_point> &out, dil_point q, f64 step, bool last)
{
    dil_point a = out[out.n - 1];
    f64 len = std::hypot(q.x - a.x, q.y - a.y);
    i32 pieces = (i32)std::min(4096.0, std::ceil(len / step));
    for (i32 k = 1; k < pieces + (last ? 1 : 0); k++)
        if (!out.push({a.x + (q.x - a.x) * k / pieces, a.y + (q.y - a.y) * k / pieces})) return 0;
    return 1;
}

static int polyline(const path_component *c, f64 flatness, f64 step, dil_list<dil_point> &out)
{
    i32 n = 0;
    f32 *p = ssc_flatten_component(c, flatness, &n);
    if (!p) return 0;
    int ok = 1;
    for (i32 i = 0; ok && i < n; i++) {
        dil_point q{p[2 * i], p[2 * i + 1]};
        ok = (!out.n || pieces_to(out, q, step, false)) && out.push(q);
    }
    lib_free(p);
    if (ok && out.n > 1 && (out[0].x != out[out.n - 1].x || out[0].y != out[out.n - 1].y))
        ok = pieces_to(out, out[0], step, true);
    return ok;
}

// The fraction of the total length at each point (f holds as many entries as p).
static void fractions(const dil_list<dil_point> &p, f64 *f)
{
    f[0] = 0;
    for (i32 i = 1; i < p.n; i++) f[i] = f[i - 1] + std::hypot(p[i].x - p[i - 1].x, p[i].y - p[i - 1].y);
    f64 total = f[p.n - 1];
    for (i32 i = 0; i < p.n; i++) f[i] = total > 0 ? f[i] / total : 0;
}

static dil_point at_fraction(const dil_list<dil_point> &p, const f64 *f, i32 i, f64 v)
{
    if (i + 1 >= p.n || f[i + 1] <= f[i]) return p[i];
    f64 u = (v - f[i]) / (f[i + 1] - f[i]);
    return {p[i].x + (p[i + 1].x - p[i].x) * u, p[i].y + (p[i + 1].y - p[i].y) * u};
}

// Rungs joining points of A and B at equal fractions of their lengths.
static int match(const dil_list<dil_point> &A, const dil_list<dil_point> &B, dil_list<dil_rung> &rungs)
{
    f64 *fa = (f64 *)lib_alloc_or_fail((u32)(sizeof(f64) * ((size_t)A.n + B.n)));
    if (!fa) return 0;
    f64 *fb = fa + A.n;
    fractions(A, fa);
    fractions(B, fb);
    i32 i = 0, j = 0;
    int ok = rungs.push({A[0], B[0], 0});
    while (ok && (i + 1 < A.n || j + 1 < B.n)) {
        f64 na = i + 1 < A.n ? fa[i + 1] : 2, nb = j + 1 < B.n ? fb[j + 1] : 2;
        if (std::fabs(na - nb) < 0.0002) {
            i++, j++;
            ok = rungs.push({A[i], B[j], 0});
        } else if (na < nb) {
            i++;
            ok = rungs.push({A[i], at_fraction(B, fb, j, na), 0});
        } else {
            j++;
            ok = rungs.push({at_fraction(A, fa, i, nb), B[j], 0});
        }
    }
    lib_free(fa);
    return ok;
}

static dil_point step_point(const dil_rung &r, i32 i)
{
    if (r.steps == 0 || i >= r.steps) return i >= r.steps ? r.b : r.a;
    return {r.a.x + (r.b.x - r.a.x) * i / r.steps, r.a.y + (r.b.y - r.a.y) * i / r.steps};
}

static f64 step_t(const dil_rung &r, i32 i) { return r.steps == 0 ? 0.5 : (f64)i / r.steps; }

dil_blend *dil_blend_new(const path *p, int colour, int opacity, const u8 start[4], const u8 end[4], i32 left,
                         i32 first, i32 width, i32 height, f64 flatness, f64 xres, f64 yres, ssc_clipper *clipper)
{
    if (!shading) return err_issue(ERR_LR_LEAF_KIND), nullptr;
    dil_blend *b = (dil_blend *)lib_calloc_or_fail(1, sizeof *b);
    if (!b) return nullptr;
    b->row = first;
    b->shade = shading->make(left, width, first, colour, opacity, start, end);
    if (!b->shade) return dil_free(b), nullptr;
    f64 r = std::min(xres, yres);
    f64 coarse = std::clamp(8 * r, 4.0, 31.0), fine = std::clamp(2 * r, 4.0, 31.0);
    i32 most = 0;
    for (int k = colour ? 0 : 3; k < (opacity ? 4 : 3); k++) most = std::max(most, std::abs((i32)end[k] - (i32)start[k]));
    i32 K = std::max(1, (i32)std::ceil(0.025 * most));
    f64 box[4] = {(f64)left, (f64)first, (f64)left + width, (f64)first + height};
    dil_list<dil_triangle> tris;
    path_builder *region = path_create();
    if (!region) return dil_free(b), nullptr;
    int ok = 1, kept = 0;
    for (i32 pair = 0; ok && pair + 1 < p->count; pair += 2) {
        const path_component *ca = p->components[pair], *cb = p->components[pair + 1];
        if (std::max(ca->box.x1, cb->box.x1) <= box[0] || std::min(ca->box.x0, cb->box.x0) >= box[2] ||
            std::max(ca->box.y1, cb->box.y1) <= box[1] || std::min(ca->box.y0, cb->box.y0) >= box[3])
            continue;
        dil_list<dil_point> A, B;
        if (!polyline(ca, flatness, coarse, A) || !polyline(cb, flatness, coarse, B)) {
            ok = 0;
            break;
        }
        if (!A.n || !B.n) continue;
        kept++;
        dil_list<dil_rung> rungs;
        if (!match(A, B, rungs)) {
            ok = 0;
            break;
        }
        for (i32 k = 0; k < rungs.n; k++) {
            dil_rung &g = rungs[k];
            f64 d = std::hypot(g.b.x - g.a.x, g.b.y - g.a.y);
            if (d == 0) continue;
            g.steps = std::max(1, (i32)std::ceil(d / coarse));
            if (g.steps < K) g.steps = std::clamp((i32)std::ceil(d / fine), 1, K);
        }
        for (i32 k = 0; ok && k + 1 < rungs.n; k++) {
            const dil_rung &u = rungs[k], &v = rungs[k + 1];
            i32 i = 0, j = 0;
            while (ok && (i < u.steps || j < v.steps)) {
                dil_point p0, p1, p2;
                f64 t0, t1, t2;
                if (i >= u.steps || (j < v.steps && (i64)u.steps * (j + 1) < (i64)v.steps * (i + 1))) {
                    p0 = step_point(u, i), t0 = step_t(u, i);
                    p1 = step_point(v, j), t1 = step_t(v, j);
                    p2 = step_point(v, j + 1), t2 = step_t(v, j + 1);
                    j++;
                } else {
                    p0 = step_point(u, i), t0 = step_t(u, i);
                    p1 = step_point(u, i + 1), t1 = step_t(u, i + 1);
                    p2 = step_point(v, j), t2 = step_t(v, j);
                    i++;
                }
                f64 y0 = std::min({p0.y, p1.y, p2.y}), y1 = std::max({p0.y, p1.y, p2.y});
                f64 x0 = std::min({p0.x, p1.x, p2.x}), x1 = std::max({p0.x, p1.x, p2.x});
                if (x1 <= box[0] || x0 >= box[2] || y1 <= box[1] || y0 >= box[3]) continue;
                ok = tris.push({{{p0.x, p0.y, t0}, {p1.x, p1.y, t1}, {p2.x, p2.y, t2}}, (i32)std::ceil(y0 - 0.5)});
            }
        }
        // The pair's region: along A, back along B.
        ok = ok && path_moveto(region, (f32)rungs[0].a.x, (f32)rungs[0].a.y);
        for (i32 k = 1; ok && k < rungs.n; k++) ok = path_lineto(region, (f32)rungs[k].a.x, (f32)rungs[k].a.y);
        for (i32 k = rungs.n; ok && k-- > 0;) ok = path_lineto(region, (f32)rungs[k].b.x, (f32)rungs[k].b.y);
        ok = ok && path_end_subpath(region, 0);
    }
    path *rp = ok && kept ? path_take(region) : nullptr;
    path_builder_free(region);
    if (!ok || (kept && !rp)) return dil_free(b), nullptr;
    if (!kept) return b;   // nothing of the blend reaches its box
    std::sort(tris.v, tris.v + tris.n, [](const dil_triangle &x, const dil_triangle &y) { return x.top < y.top; });
    b->count = tris.n;
    b->triangles = tris.take();
    path_box clip{(f32)box[0], (f32)box[1], (f32)box[2], (f32)box[3]};
    b->sorted = ssc_sort_path(rp, 0, &clip);
    path_release(rp);
    if (b->sorted)
        b->conv = ssc_new_region(b->sorted, GC_NONZERO_WINDING, 0, flatness, first, clipper, 1, box[0], box[2]);
    if (!b->conv) return dil_free(b), nullptr;
    return b;
}

card_buffer *dil_render(dil_blend *b, const ssc_run **runs, i32 *count)
{
    for (; b->next < b->count && b->triangles[b->next].top <= b->row; b->next++)
        if (!shading->add_triangle(b->shade, b->triangles[b->next].corner)) return nullptr;
    card_buffer *line = shading->render(b->shade);
    if (!line) return nullptr;
    static const ssc_run none{0, 0, 0};
    *runs = b->conv ? ssc_next_level_runs(b->conv, count) : (*count = 0, &none);
    b->row++;
    if (!*runs) {
        card_buffer_drop(line);
        return nullptr;
    }
    return line;
}
