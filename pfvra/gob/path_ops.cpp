// Derived paths (concatenation, reversal, mapped copies) and path queries.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/gob/path.h"
#include "pfvra/sqm/pool.h"

path *path_concat(const path *p, const path *q)
{
    path *r = path_new(p->count + q->count);
    if (!r)
        return nullptr;
    for (i32 i = 0; i < p->count; i++)
        path_component_retain(r->components[i] = p->components[i]);
    for (i32 i = 0; i < q->count; i++)
        path_component_retain(r->components[p->count + i] = q->components[i]);
    return r;
}

static path_component *copy_head(const path_component *c)
{
    path_component *n = path_component_new(c->kind_count, c->point_count);
    if (!n)
        return nullptr;
    n->mark = c->mark;
    n->closing_line_added = c->closing_line_added;
    n->box = c->box;
    return n;
}

// A copy made component by component; `fill` writes the new component's points and kinds.
template <class F>
static path *copy_path(const path *p, F fill)
{
    path *r = path_new(p->count);
    if (!r)
        return nullptr;
    for (i32 i = 0; i < p->count; i++) {
        path_component *n = copy_head(p->components[i]);
        if (!n) {
            path_release(r);
            return nullptr;
        }
        fill(p->components[i], n);
        r->components[i] = n;
    }
    return r;
}

static void set_point(f32 *pts, i32 i, const f32 *from) { pts[2 * i] = from[0], pts[2 * i + 1] = from[1]; }

// A component left open that got a closing line keeps that line last, so the reversed outline is
// still "the open part, then the line back": points n-2 .. 0, then n-2 again; kinds reversed but
// for the last.  Anything else is reversed as a whole.
static void reverse_into(const path_component *c, path_component *n)
{
    i32 np = c->point_count, nk = c->kind_count;
    if (c->mark == 1 && c->closing_line_added && np >= 2 && nk >= 1) {
        for (i32 i = 0; i < np - 1; i++)
            set_point(n->points, i, c->points + 2 * (np - 2 - i));
        set_point(n->points, np - 1, c->points + 2 * (np - 2));
        for (i32 i = 0; i < nk - 1; i++)
            n->kinds[i] = c->kinds[nk - 2 - i];
        n->kinds[nk - 1] = c->kinds[nk - 1];
        return;
    }
    for (i32 i = 0; i < np; i++)
        set_point(n->points, i, c->points + 2 * (np - 1 - i));
    for (i32 i = 0; i < nk; i++)
        n->kinds[i] = c->kinds[nk - 1 - i];
}

path *path_reverse(const path *p) { return copy_path(p, reverse_into); }

path *path_translate(const path *p, f32 dx, f32 dy)
{
    return copy_path(p, [=](const path_component *c, path_component *n) {
        for (i32 i = 0; i < c->point_count; i++) {
            n->points[2 * i] = c->points[2 * i] + dx;
            n->points[2 * i + 1] = c->points[2 * i + 1] + dy;
        }
        memcpy(n->kinds, c->kinds, (u32)c->kind_count);
        n->box = {c->box.x0 + dx, c->box.y0 + dy, c->box.x1 + dx, c->box.y1 + dy};
    });
}

path *path_map_affine(const path *p, const f64 m[6])
{
    return copy_path(p, [=](const path_component *c, path_component *n) {
        path_box box = {FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
        for (i32 i = 0; i < c->point_count; i++) {
            f64 x = c->points[2 * i], y = c->points[2 * i + 1];
            f32 nx = (f32)(x * m[0] + y * m[2] + m[4]), ny = (f32)(x * m[1] + y * m[3] + m[5]);
            n->points[2 * i] = nx, n->points[2 * i + 1] = ny;
            box.x0 = fminf(box.x0, nx), box.y0 = fminf(box.y0, ny);
            box.x1 = fmaxf(box.x1, nx), box.y1 = fmaxf(box.y1, ny);
        }
        memcpy(n->kinds, c->kinds, (u32)c->kind_count);
        if (c->point_count)
            n->box = box;
    });
}

path *path_map_2x2(const path *p, f64 a, f64 b, f64 c, f64 d)
{
    const f64 m[6] = {a, b, c, d, 0, 0};
    return path_map_affine(p, m);
}

i32 path_bbox(const path *p, path_box *box)
{
    *box = {FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (i32 i = 0; i < p->count; i++) {
        const path_box &b = p->components[i]->box;
        box->x0 = fminf(box->x0, b.x0), box->y0 = fminf(box->y0, b.y0);
        box->x1 = fmaxf(box->x1, b.x1), box->y1 = fmaxf(box->y1, b.y1);
    }
    return p->count;
}

// Counted as the 32-bit records the glyph cache budgets for: the path header and one word per
// component, and per component its 32-byte head, its kinds and 8 bytes per point.  The count
// does not depend on the build's pointer size, so cache limits behave alike everywhere.
u32 path_size(const path *p)
{
    u32 size = 8 + 4u * (u32)p->count;
    for (i32 i = 0; i < p->count; i++)
        size += 32 + (u32)p->components[i]->kind_count + 8u * (u32)p->components[i]->point_count;
    return size;
}

static int near(f32 a, f32 b) { return std::fabs(a - b) <= 0.1f; }

// One component of four straight edges alternating vertical and horizontal.  The walk starts at
// the first point when the first edge is vertical, else at the second, so that edge 0 of the
// walk is vertical; the corners (0, 2) give x and the ends of the vertical edge give y.
int path_is_rect(const path *p, f32 *x0, f32 *y0, f32 *x1, f32 *y1)
{
    if (p->count != 1)
        return 0;
    const path_component *c = p->components[0];
    if (c->point_count != 5 || c->kind_count != 4)
        return 0;
    for (int i = 0; i < 4; i++)
        if (c->kinds[i] != PATH_LINE)
            return 0;
    int s = near(c->points[0], c->points[2]) ? 0 : 1;
    auto X = [&](int i) { return c->points[2 * ((s + i) % 4)]; };
    auto Y = [&](int i) { return c->points[2 * ((s + i) % 4) + 1]; };
    if (!near(X(0), X(1)) || !near(X(2), X(3)) || !near(Y(1), Y(2)) || !near(Y(3), Y(0)))
        return 0;
    *x0 = fminf(X(0), X(2)), *x1 = fmaxf(X(0), X(2));
    *y0 = fminf(Y(0), Y(1)), *y1 = fmaxf(Y(0), Y(1));
    return 1;
}
