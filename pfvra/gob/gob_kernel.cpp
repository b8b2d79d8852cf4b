// Sampling a user-space kernel into device pixels, then normalising and trimming it.
//
// Device offsets (u, v) from the centre map back into user space through the inverse of the
// matrix's 2×2 part; with row vectors (x, y)·M = (u, v), so x = (u·d − v·c)/det and
// y = (v·a − u·b)/det.
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob_filter.h"

static const f64 tiny = 1e-6;

// Half size of the device grid that covers the user square |x|, |y| <= radius.  Refuses sizes
// whose width (2·half + 1) would not fit the node's 16-bit fields.
static int half_size(f64 radius, f64 p, f64 q, i32 *half, const char *what)
{
    f64 h = std::ceil(radius * (fabs(p) + fabs(q)));
    if (!(h >= 0) || h > (32767 - 1) / 2)
        return err_issue_sd(ERR_GOB_FILTER_SIZE, what, h > 2e9 || !(h >= 0) ? -1 : (i32)h), 0;
    *half = (i32)h;
    return 1;
}

int kernel_grid_init(kernel_grid *g, const gob_conv_request *r)
{
    const f64 *m = r->matrix;
    f64 det = m[0] * m[3] - m[1] * m[2];
    *g = kernel_grid{};
    if (!(fabs(det) > 1e-14))
        return err_issue_ffff(ERR_GOB_SINGULAR, (f32)m[0], (f32)m[2], (f32)m[1], (f32)m[3]), 0;
    if (!std::isfinite(r->radius) || !(r->radius > 0))
        return err_issue_sd(ERR_GOB_FILTER_SIZE, "radius", -1), 0;
    if (!half_size(r->radius, m[0], m[2], &g->half_width, "kernel width") ||
        !half_size(r->radius, m[1], m[3], &g->half_height, "kernel height"))
        return 0;
    g->width = 2 * g->half_width + 1, g->height = 2 * g->half_height + 1;
    // The supersampled grid has (2·width + 1) × (2·height + 1) points.
    u64 cells = r->supersample ? (u64)(2 * g->width + 1) * (u64)(2 * g->height + 1)
                               : (u64)g->width * (u64)g->height;
    if (cells > GOB_KERNEL_MAX_CELLS)
        return err_issue_d(ERR_GOB_KERNEL_MEMORY, cells > 0x7fffffff ? 0x7fffffff : (i32)cells), 0;
    g->inverse_det = 1 / det;
    g->step_x = g->step_y = 1;
    g->scale = r->kind == GOB_KERNEL_INTEGRAL ? 1 : fabs(1 / det);
    g->radius = r->radius;
    g->kind = r->kind;
    return 1;
}

static bool inside(f64 x, f64 y, f64 radius) { return fabs(x) <= radius && fabs(y) <= radius; }

// Bilinear interpolation in a table of rows ys × columns xs at fractional positions (fx, fy).
static f64 bilinear(const f64 *t, i32 nx, i32 ny, f64 fx, f64 fy)
{
    i32 i = (i32)std::floor(fx), j = (i32)std::floor(fy);
    if (i >= nx - 1) i = nx - 2;
    if (j >= ny - 1) j = ny - 2;
    if (i < 0) i = 0;
    if (j < 0) j = 0;
    f64 u = nx > 1 ? fx - i : 0, v = ny > 1 ? fy - j : 0;
    auto at = [&](i32 c, i32 r) { return t[(r < ny ? r : ny - 1) * nx + (c < nx ? c : nx - 1)]; };
    return (1 - v) * ((1 - u) * at(i, j) + u * at(i + 1, j)) + v * ((1 - u) * at(i, j + 1) + u * at(i + 1, j + 1));
}

// Fractional index of x in an increasing position list: binary search for its cell, positions
// within 1e-6 of a grid line taken as on it; -1 outside the list.
static f64 grid_position(const f64 *xs, i32 n, f64 x)
{
    if (n < 1 || x < xs[0] - tiny || x > xs[n - 1] + tiny) return -1;
    if (n == 1) return 0;
    i32 lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        i32 mid = (lo + hi) / 2;
        if (xs[mid] <= x) lo = mid;
        else hi = mid;
    }
    if (fabs(x - xs[lo]) <= tiny) return lo;
    if (fabs(x - xs[hi]) <= tiny) return hi;
    f64 span = xs[hi] - xs[lo];
    return span > 0 ? lo + (x - xs[lo]) / span : lo;
}

// One kernel value at device offset (u, v).
static f64 sample(const kernel_grid *g, const gob_conv_request *r, const f64 *m, f64 u, f64 v,
                  bool centre)
{
    f64 x = (u * m[3] - v * m[2]) * g->inverse_det, y = (v * m[0] - u * m[1]) * g->inverse_det;
    f64 rad = g->radius;
    switch (r->kind) {
    case GOB_KERNEL_POINT:
        return inside(x, y, rad) ? r->point(r->data, x, y) * g->scale : 0;
    case GOB_KERNEL_REGULAR: {
        if (!inside(x, y, rad)) return 0;
        f64 k = (r->nx - 1) / (2 * rad);
        return bilinear(r->table, r->nx, r->nx, (rad + x) * k, (rad + y) * k) * g->scale;
    }
    case GOB_KERNEL_GENERAL: {
        if (!inside(x, y, rad)) return 0;
        f64 fx = grid_position(r->xs, r->nx, x), fy = grid_position(r->ys, r->ny, y);
        if (fx < 0 || fy < 0) return 0;
        return bilinear(r->table, r->nx, r->ny, fx, fy) * g->scale;
    }
    }
    // Integral over the cell: the user-space steps of one device pixel across and down.
    f64 across[2] = {g->step_x * m[3] * g->inverse_det, -g->step_x * m[1] * g->inverse_det};
    f64 down[2] = {-g->step_y * m[2] * g->inverse_det, g->step_y * m[0] * g->inverse_det};
    f64 hx[2] = {-across[0] / 2, -across[1] / 2}, hy[2] = {-down[0] / 2, -down[1] / 2};
    if (!centre && fabs(x) > rad && fabs(y) > rad) {
        bool any = false;
        for (int sx = -1; sx <= 1; sx += 2)
            for (int sy = -1; sy <= 1; sy += 2)
                any |= inside(x + sx * hx[0] + sy * hy[0], y + sx * hx[1] + sy * hy[1], rad);
        if (!any) return 0;
    }
    f64 c[2] = {x, y};
    return r->integral(r->data, c, hx, hy, fabs(g->inverse_det) * g->step_x * g->step_y);
}

int kernel_grid_sample(kernel_grid *g, const gob_conv_request *r)
{
    const f64 *m = r->matrix;
    g->weights = (f64 *)lib_calloc_or_fail((u32)(g->width * g->height), sizeof(f64));
    if (!g->weights) return 0;
    if (!r->supersample || r->kind == GOB_KERNEL_INTEGRAL) {
        for (i32 j = -g->half_height; j <= g->half_height; j++)
            for (i32 i = -g->half_width; i <= g->half_width; i++)
                g->weights[(j + g->half_height) * g->width + i + g->half_width] =
                    sample(g, r, m, i * g->step_x, j * g->step_y, i == 0 && j == 0);
        return 1;
    }
    // Fine grid at step 0.5; each coarse weight is the 1 4 1 / 4 16 4 / 1 4 1 mean around it.
    i32 fw = 2 * g->width + 1, fh = 2 * g->height + 1, fhw = g->width, fhh = g->height;
    f64 *fine = (f64 *)lib_alloc_or_fail((u32)(fw * fh) * (u32)sizeof(f64));
    if (!fine) return 0;
    g->step_x = g->step_y = 0.5;
    for (i32 j = -fhh; j <= fhh; j++)
        for (i32 i = -fhw; i <= fhw; i++)
            fine[(j + fhh) * fw + i + fhw] = sample(g, r, m, i * 0.5, j * 0.5, i == 0 && j == 0);
    static const f64 wt[3] = {1, 4, 1};
    for (i32 j = -g->half_height; j <= g->half_height; j++)
        for (i32 i = -g->half_width; i <= g->half_width; i++) {
            f64 sum = 0;
            for (int dj = -1; dj <= 1; dj++)
                for (int di = -1; di <= 1; di++)
                    sum += wt[di + 1] * wt[dj + 1] * fine[(2 * j + dj + fhh) * fw + 2 * i + di + fhw];
            g->weights[(j + g->half_height) * g->width + i + g->half_width] = sum / 36;
        }
    lib_free(fine);
    g->step_x = g->step_y = 1;
    return 1;
}

// Scales or shifts the weights so that they sum to the target, changing only the weights of one
// sign where both occur: with e = T − (N + P), the negative ones when T < N + P, else the
// positive ones.  Sums too small to scale (1/256) are shifted evenly instead; a kernel of one
// sign that cannot reach T becomes the single weight T.
void kernel_normalise(f64 *w, i32 count, i32 centre, f64 target)
{
    f64 pos = 0, neg = 0;
    i32 np = 0, nn = 0;
    for (i32 i = 0; i < count; i++) {
        if (w[i] > 0) pos += w[i], np++;
        else if (w[i] < 0) neg += w[i], nn++;
    }
    const f64 small = 1.0 / 256;
    auto single = [&] {
        memset(w, 0, (size_t)count * sizeof(f64));
        w[centre] = target;
    };
    auto each = [&](bool positive, auto f) {
        for (i32 i = 0; i < count; i++)
            if (positive ? w[i] > 0 : w[i] < 0) w[i] = f(w[i]);
    };
    if (nn == 0 && np == 0) return single();
    if (nn == 0) {
        if (target > 0 && pos > small) return each(true, [&](f64 v) { return v * target / pos; });
        return single();
    }
    if (np == 0) {
        if (target < 0 && neg < -small) return each(false, [&](f64 v) { return v * target / neg; });
        return single();
    }
    f64 e = target - (neg + pos);
    if (target < neg + pos) {
        if (neg >= -small) each(false, [&](f64 v) { return v + e / nn; });
        else each(false, [&](f64 v) { return v * (target - pos) / neg; });
    } else {
        if (pos > small) each(true, [&](f64 v) { return v * (target - neg) / pos; });
        else each(true, [&](f64 v) { return v + e / np; });
    }
}

// Removes outer columns and rows whose weights are all within ±1e-6, from both sides at once so
// that the centre stays in the middle.  An all-zero kernel becomes the single weight 0.
void kernel_trim(kernel_grid *g)
{
    auto at = [&](i32 i, i32 j) { return g->weights[(j + g->half_height) * g->width + i + g->half_width]; };
    auto col_zero = [&](i32 i) {
        for (i32 j = -g->half_height; j <= g->half_height; j++)
            if (fabs(at(i, j)) > tiny || fabs(at(-i, j)) > tiny) return false;
        return true;
    };
    auto row_zero = [&](i32 j) {
        for (i32 i = -g->half_width; i <= g->half_width; i++)
            if (fabs(at(i, j)) > tiny || fabs(at(i, -j)) > tiny) return false;
        return true;
    };
    i32 hw = g->half_width, hh = g->half_height;
    while (hw > 0 && col_zero(hw)) hw--;
    while (hh > 0 && row_zero(hh)) hh--;
    i32 w = 2 * hw + 1, h = 2 * hh + 1;
    for (i32 j = -hh; j <= hh; j++)
        for (i32 i = -hw; i <= hw; i++) g->weights[(j + hh) * w + i + hw] = at(i, j);
    g->half_width = hw, g->half_height = hh, g->width = w, g->height = h;
    if (w == 1 && h == 1 && fabs(g->weights[0]) <= tiny) g->weights[0] = 0;
}
