// Transformed images: the memory budget of the source rows the software routines hold, and the
// footprint walk that tells each held row which of its columns the device rows read.
//
// Budget: a band is a run of device rows whose footprint in the source (a parallelogram) is
// walked once; its rows hold only the columns inside it.  Whole mode walks one footprint for the
// whole rectangle and releases rows as the device rows pass them; band mode releases every row at
// the end of a band.  The band's height and the rows read ahead (one block of the source's rows)
// are chosen so that one band's window of source pixels fits the budget.
//
// Walk: the footprint's outline from its leading corner, a left and a right boundary, each two
// segments (a device row's side and a device column's side, in the order that keeps the left one
// left), stepped sub-sample by sub-sample; each source row gets the columns between the two.  The
// walk only names the columns: a row's pixels are fetched when a routine first reads it, and a
// row the walk did not reach is fetched over the request's columns.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "pfvra/general/lib_pool.h"
#include "pfvra/rot/rot_private.h"
#include "pfvra/si/hwimg.h"

static i64 row_budget_cap = ROT_DEFAULT_BUDGET;

void rot_set_budget(i64 bytes) { row_budget_cap = bytes > 0 ? bytes : ROT_DEFAULT_BUDGET; }

i64 rot_budget_cap(void) { return row_budget_cap; }

void rot_rows_held(const rot_context *c, i64 *now, i64 *peak, i64 *strays)
{
    *now = c->held, *peak = c->held_peak, *strays = c->strays;
    if (c->cache) *now += (i64)c->cache->held;
    *peak += c->cache ? (i64)c->cache->held_peak : c->card_peak;
}

static i32 to_i32(f64 v) { return v >= (f64)INT32_MAX ? INT32_MAX : v <= 0 ? 0 : (i32)v; }

// ---- Budget ----

void rot_band_sizes(rot_context *c)
{
    const f64 *px = c->pixel_x, *py = c->pixel_y;
    f64 S = c->rows_per_strip, W = c->strip_width;
    i64 r = 0, k = 0;
    if (px[0] != 0) r = std::max<i64>(1, std::llround(std::fmin(1e9, 2 * S / (std::fabs(py[0] * px[1] / px[0]) + std::fabs(py[1])))));
    if (px[1] != 0) k = std::max<i64>(1, std::llround(std::fmin(1e9, 2 * W / (std::fabs(px[0] * py[1] / px[1]) + std::fabs(py[0])))));
    c->band_rows = (i32)std::min<i64>(std::max(r, k), c->rect[3]);
    i64 w = c->rect[2];
    i64 t = (i64)std::fmin(1e15, std::trunc(std::fabs(px[0]) * (f64)w));
    if (t > c->width) w = c->width * w / t;
    t = (i64)std::fmin(1e15, std::trunc(std::fabs(px[1]) * (f64)w));
    if (t > c->height) w = c->height * w / t;
    c->effective_width = (i32)std::max<i64>(1, w);
    f64 ew = c->effective_width, u = std::fabs(py[0] * px[1]) + std::fabs(py[1] * px[0]);
    c->band_pixels = to_i32(std::trunc(c->band_rows * ew * u));
    if (px[1] == 0) {
        c->whole_pixels = to_i32(std::trunc(ew * std::fabs(py[1]) * std::fabs(px[0])));
    } else {
        f64 wp = std::trunc(c->rect[3] * ew * u);
        if (c->cls != 2 && py[1] != 0) {
            f64 alt = std::trunc(std::fabs(px[1]) * ew * ew * (std::fabs(px[0]) + std::fabs(py[0] * px[1] / py[1])));
            wp = std::fmin(wp, alt);
        }
        c->whole_pixels = to_i32(wp);
    }
}

i32 rot_window(const rot_context *c, int whole)
{
    const f64 *px = c->pixel_x, *py = c->pixel_y;
    f64 n = whole ? c->rect[3] : c->band_rows, w = c->rect[2], d;
    if (n * std::fabs(py[1]) >= w * std::fabs(px[1]))
        d = std::trunc(w * ((py[1] != 0 ? std::fabs(px[1] / py[1] * py[0]) : 0) + std::fabs(px[0])));
    else
        d = std::trunc((std::fabs(py[1] * px[0] / px[1]) + std::fabs(py[0])) * n);
    d += c->interpolate ? 4 : 2;
    return std::min(to_i32(d), c->width);
}

void rot_budget(rot_context *c, int decide_whole)
{
    rot_band_sizes(c);
    i64 per_row = c->band_rows > 0 ? c->band_pixels / c->band_rows : 0;
    if (decide_whole || !c->whole) c->whole = (f64)per_row * 1.1 >= c->whole_pixels;
    c->window = rot_window(c, c->whole);
    i64 S = c->rows_per_strip, win = c->window;
    if (c->whole) {
        c->min_budget = (c->whole_pixels + 8 * win) * 4;
        c->preferred_budget = (c->whole_pixels + S * win) * 4;
    } else if (c->cls == 2 && c->pixel_x[1] != 0 && c->pixel_y[0] != 0) {
        c->min_budget = per_row * 4;
        c->preferred_budget = (i64)c->band_pixels * 4;
    } else {
        c->min_budget = (8 * win + per_row) * 4;
        c->preferred_budget = (c->band_pixels + S * win) * 4;
    }
}

void rot_try_whole(rot_context *c)
{
    i64 need = ((i64)c->whole_pixels + 8 * (i64)rot_window(c, 1)) * 4;
    if (!c->whole && c->budget >= need) {
        c->window = rot_window(c, 1);
        c->whole = 1;
        c->min_budget = need;
    } else if (c->whole && need > c->budget) {
        c->whole = 0;
        c->min_budget = (i64)std::trunc((f64)c->band_pixels / std::max(1, c->band_rows) * 4);
    }
}

int rot_fit_band(rot_context *c)
{
    i64 P = c->budget / 4;
    auto rows = [&](i32 n) {
        f64 v = std::trunc(std::fabs(c->pixel_y[1]) * n + std::fabs(c->pixel_x[1]) * c->effective_width);
        return (i64)std::min<f64>(c->height, v + c->rows_per_strip);
    };
    auto affordable = [&](i32 n) { return P / std::max<i64>(1, rows(n)); };
    i64 d = rot_window(c, 0);
    if (d < affordable(c->band_rows)) {
        while (c->band_rows < c->rect[3]) {
            c->band_rows++;
            d = rot_window(c, 0);
            if (d >= affordable(c->band_rows)) break;
        }
        if (affordable(c->band_rows) < d && c->band_rows > 1) c->band_rows--, d = rot_window(c, 0);
        return c->band_rows == c->rect[3];
    }
    while (d > affordable(c->band_rows)) {
        if (c->band_rows > 8) c->band_rows--;
        else if (c->rows_per_strip > 8) c->rows_per_strip--;
        else if (c->band_rows > 1) c->band_rows--;
        else if (c->rows_per_strip > 1) c->rows_per_strip--;
        else break;
        d = rot_window(c, 0);
    }
    return 0;
}

i32 rot_rows_spanned(const rot_context *c, i32 n)
{
    f64 a = 0, b = 0;
    i64 k = (i64)c->kw * c->rect[2] - 1, m = (i64)n * c->kh - 1;
    for (i64 i = 0; i < k; i++) a += std::fabs(c->step_x[1]);
    for (i64 i = 0; i < m; i++) b += std::fabs(c->step_y[1]);
    f64 v = std::ceil(a + b);
    return v <= 0 ? 1 : (i32)std::min<f64>(v, c->height);
}

// ---- The footprint walk ----

static void side(rot_segment *s, const f64 v[2], i32 count) { *s = rot_segment{v[0], v[1], count}; }

// The row a boundary position lies in for this walk.
static i32 walk_row(const rot_context *c, f64 y)
{
    if (!c->walk.interpolate) return (i32)std::floor(y);
    return (i32)std::floor(y - 0.5) + (c->walk.dir < 0 ? 1 : 0);
}

// The outline's sides and the walk's direction (the device rows' leading corner chosen so that
// the walk meets the rows in order).
static void set_boundaries(rot_context *c)
{
    const f64 *sx = c->step_x, *sy = c->step_y;
    c->lead_at_end = !((sx[1] >= 0) == (sy[1] >= 0) || sx[1] == 0 || sy[1] == 0);
    f64 R[2] = {sx[0], sx[1]};
    if (c->lead_at_end) R[0] = -R[0], R[1] = -R[1];
    i32 k1 = std::max(0, c->kw * c->rect[2] - 1), k2 = c->whole ? std::max(0, c->kh * c->rect[3] - 1) : -1;
    f64 n1 = std::hypot(R[0], R[1]), n2 = std::hypot(sy[0], sy[1]);
    rot_walker &w = c->walk;
    if (n1 > 0 && n2 > 0 && sy[0] / n2 > R[0] / n1) {
        side(&w.left.seg[0], R, k1), side(&w.left.seg[1], sy, k2);
        side(&w.right.seg[0], sy, k2), side(&w.right.seg[1], R, k1);
    } else {
        side(&w.left.seg[0], sy, k2), side(&w.left.seg[1], R, k1);
        side(&w.right.seg[0], R, k1), side(&w.right.seg[1], sy, k2);
    }
    c->walk_dir = R[1] > 0 || sy[1] > 0 ? 1 : -1;
    w.interpolate = c->interpolate;
}

void rot_walk_begin(rot_context *c, const f64 lead[2])
{
    rot_walker &w = c->walk;
    w.dir = c->walk_dir;
    w.default_count = c->band_subrows;
    for (rot_boundary *b : {&w.left, &w.right}) {
        b->x = lead[0], b->y = lead[1];
        b->index = 0;
        b->left = b->seg[0].count < 0 ? w.default_count : b->seg[0].count;
        b->end = b->exhausted = 0;
        b->carried = lead[0];
        b->row = walk_row(c, lead[1]);
    }
    w.row = w.left.row - w.dir;
    if (w.interpolate) {
        w.last_left = (i32)std::floor(lead[0] - 0.5);
        w.last_right = w.last_left + 1;
    } else {
        w.last_left = w.last_right = (i32)std::floor(lead[0]);
    }
}

// Steps a boundary through its current row: the extreme x it reaches there (the smallest for the
// left boundary, the largest for the right), as a column.
static i32 advance(rot_context *c, rot_boundary *b, bool is_left)
{
    rot_walker &w = c->walk;
    auto beyond = [is_left](f64 a, f64 k) { return is_left ? a < k : a > k; };
    i32 row = b->row;
    f64 kept = w.interpolate ? b->carried : b->x;
    if (w.interpolate) b->carried = b->x;
    for (;;) {
        if (b->left <= 0) {
            if (b->index == 0) {
                b->index = 1;
                b->left = b->seg[1].count < 0 ? w.default_count : b->seg[1].count;
                continue;
            }
            if (w.interpolate && !b->end) {
                // The last row's samples also touch the row after it.
                b->end = 1;
                b->row = row + w.dir;
            } else {
                b->exhausted = 1;
            }
            break;
        }
        const rot_segment &s = b->seg[b->index];
        b->x += s.dx, b->y += s.dy;
        b->left--;
        i32 r = walk_row(c, b->y);
        if (r != row) {
            if (w.interpolate && (r - row != w.dir || beyond(b->x, b->carried))) b->carried = b->x;
            b->row = r;
            break;
        }
        if (beyond(b->x, kept)) kept = b->x;
        if (w.interpolate && beyond(b->x, b->carried)) b->carried = b->x;
    }
    if (!w.interpolate) return (i32)std::floor(kept);
    i32 col = (i32)std::floor(kept - 0.5);
    return is_left ? col : col + 1;
}

int rot_walk_next(rot_context *c, i32 *row, i32 *x, i32 *count, int *reversed)
{
    rot_walker &w = c->walk;
    if (w.left.exhausted && w.right.exhausted) return 0;
    w.row += w.dir;
    i32 ends[2];
    for (int k = 0; k < 2; k++) {
        rot_boundary *b = k == 0 ? &w.left : &w.right;
        i32 &last = k == 0 ? w.last_left : w.last_right;
        if (b->exhausted) {
            ends[k] = last;
        } else if (b->row == w.row) {
            last = advance(c, b, k == 0);
            ends[k] = last;
        } else if (!w.interpolate) {
            i32 v = (i32)std::floor(b->x);
            ends[k] = k == 0 ? std::min(last, v) : std::max(last, v);
        } else {
            i32 v = (i32)std::floor(b->carried - 0.5) + k;
            ends[k] = k == 0 ? std::min(last, v) : std::max(last, v);
        }
    }
    *row = w.row, *x = ends[0], *count = ends[1] - ends[0] + 1;
    *reversed = ends[1] < ends[0];
    return 1;
}

// ---- Rows held ----

// Names the columns of a row the walk reached in its slot (a slot holding another line gives it
// up; one already holding this line keeps its pixels).
static void fill(rot_context *c, i32 row, i32 x, i32 count)
{
    if (row < 0 || row >= c->height) return;
    if (x < 0) count += x, x = 0;
    if (x >= c->width || count <= 0) return;
    if (x + count > c->width) count = c->width - x;
    rot_row &r = c->rows[(u32)row & c->mask];
    if (r.line == row && r.px) return;
    rot_free_row(c, r);
    r.line = row, r.x = x, r.n = count;
}

// The device row's leading corner (where the walk starts) and trailing corner (its other end on
// the row's last sub-row).  A row's far end is its start stepped along the row pixel by pixel,
// the value a chain of additions leaves (rot_add_times takes long runs of them at once), made for
// four rows together and kept for the rows that follow.
// from advanced by `steps` steps of d, the value of one addition at a time as the routines
// advance along a row.  A step of 0 gives from + d at the first addition and the same at every
// later one; other steps are remembered with their result, since the rows of an image that is
// not turned all start at the same x.
static f64 walked(rot_walk_memo &m, f64 from, f64 d, i32 steps)
{
    if (steps <= 0) return from;
    if (d == 0) return from + d;
    if (m.steps == steps && std::memcmp(&m.from, &from, sizeof from) == 0 && std::memcmp(&m.d, &d, sizeof d) == 0)
        return m.to;
    const f64 v = rot_add_times(from, d, steps);
    m.from = from, m.d = d, m.steps = steps, m.to = v;
    return v;
}

static void corners(rot_context *c, i32 y)
{
    auto &k = c->corner_rows;
    const f64 key[16] = {c->to_source[0], c->to_source[1], c->to_source[2], c->to_source[3], c->to_source[4],
                         c->to_source[5], c->step_x[0], c->step_x[1], c->step_y[0], c->step_y[1], (f64)c->rect[0],
                         (f64)c->rect[2], (f64)c->kw, (f64)c->kh, (f64)c->lead_at_end, 0};
    if (!(k.count > 0 && y >= k.y0 && y - k.y0 < k.count && std::memcmp(key, k.key, sizeof key) == 0)) {
        const f64 *t = c->to_source;
        const f64 dx = c->step_x[0], dy = c->step_x[1];
        const i32 steps = c->kw * c->rect[2] - 1;
        f64 start[4][2], end[4][2];
        for (int j = 0; j < 4; j++) {
            f64 px = c->rect[0] + 0.5 / c->kw, py = (y + j) + 0.5 / c->kh;
            start[j][0] = t[0] * px + t[2] * py + t[4], start[j][1] = t[1] * px + t[3] * py + t[5];
            end[j][0] = start[j][0], end[j][1] = start[j][1];
        }
        // An axis whose step is 0, or whose four rows start alike (along it the rows of an image
        // that is not turned do), takes one walk at most; otherwise all eight walk together.
        bool alike = true;
        for (int a = 0; a < 2; a++)
            for (int j = 1; j < 4; j++)
                alike &= (a ? dy : dx) == 0 || std::memcmp(&start[j][a], &start[0][a], sizeof(f64)) == 0;
        if (alike) {
            for (int a = 0; a < 2; a++)
                for (int j = 0; j < 4; j++) end[j][a] = walked(k.walk[a], start[j][a], a ? dy : dx, steps);
        } else {
            for (int j = 0; j < 4; j++) rot_step(start[j], end[j], dx, dy, steps);
        }
        for (int j = 0; j < 4; j++) {
            const f64 *lead = c->lead_at_end ? end[j] : start[j], *other = c->lead_at_end ? start[j] : end[j];
            k.lead[j][0] = lead[0], k.lead[j][1] = lead[1];
            rot_step(other, k.trail[j], c->step_y[0], c->step_y[1], c->kh - 1);
        }
        std::memcpy(k.key, key, sizeof key);
        k.y0 = y, k.count = 4;
    }
    const i32 j = y - k.y0;
    c->lead[0] = k.lead[j][0], c->lead[1] = k.lead[j][1];
    c->trail[0] = k.trail[j][0], c->trail[1] = k.trail[j][1];
}

static i32 trail_row(const rot_context *c)
{
    if (!c->interpolate) return (i32)std::floor(c->trail[1]);
    return (i32)std::floor(c->trail[1] - 0.5) + (c->walk_dir > 0 ? 1 : 0);
}

// Fills the rows ahead of the current device row, up to a block of the source's rows past its
// trailing corner; rows before `from` are passed over.
static void load_ahead(rot_context *c, i32 from)
{
    if (c->walk_done) return;
    f64 ty = c->interpolate ? c->trail[1] - 0.5 : c->trail[1];
    i64 limit = (i64)std::floor(ty) + (c->walk_dir > 0 ? c->rows_per_strip + (c->interpolate ? 1 : 0) : -c->rows_per_strip);
    while (c->walk_dir > 0 ? c->last_requested < limit : c->last_requested > limit) {
        i32 row, x, n;
        int reversed;
        if (!rot_walk_next(c, &row, &x, &n, &reversed) || reversed) {
            c->walk_done = 1;
            return;
        }
        c->last_requested = row;
        if (c->walk_dir > 0 ? row < from : row > from) continue;
        fill(c, row, x, n);
    }
}

// Starts the walk at the current lead and fills the rows up to the current device row's last.
static void load_rows(rot_context *c)
{
    rot_walk_begin(c, c->lead);
    c->walk_done = 0;
    i32 last = trail_row(c), row, x, n;
    int reversed;
    while (rot_walk_next(c, &row, &x, &n, &reversed)) {
        fill(c, row, x, n);
        if (row == last) break;
    }
    c->last_requested = last;
    load_ahead(c, last);
}

static i32 first_row(const rot_context *c, const f64 lead[2])
{
    if (!c->interpolate) return (i32)std::floor(lead[1]);
    return (i32)std::floor(lead[1] - 0.5) + (c->walk_dir < 0 ? 1 : 0);
}

// Releases the rows the device rows have passed since the old lead; the new first row.
static i32 release_behind(rot_context *c, const f64 old_lead[2])
{
    i32 now = first_row(c, c->lead), was = first_row(c, old_lead);
    i32 a = c->walk_dir > 0 ? was : now + 1, b = c->walk_dir > 0 ? now - 1 : was;
    a = std::max(a, 0), b = std::min(b, c->height - 1);
    for (i32 r = a; r <= b; r++) {
        rot_row &s = c->rows[(u32)r & c->mask];
        if (s.line == r) rot_free_row(c, s);
    }
    return now;
}

int rot_walk_row(rot_context *c, i32 y)
{
    bool first = c->cur_y == INT32_MIN;
    if (c->whole) {
        if (first) {
            corners(c, c->rect[1]);
            c->band_subrows = std::max(0, c->kh * c->rect[3] - 1);
            load_rows(c);
        }
        f64 old[2] = {c->lead[0], c->lead[1]};
        corners(c, y);
        load_ahead(c, release_behind(c, old));
        return 1;
    }
    if (first || y > c->band_last || y < c->cur_y) {
        rot_drop_rows(c);
        c->band_last = std::min(y + c->band_rows - 1, c->rect[1] + c->rect[3] - 1);
        c->band_subrows = (c->band_last - y + 1) * c->kh - 1;
        corners(c, y);
        load_rows(c);
        return 1;
    }
    f64 old[2] = {c->lead[0], c->lead[1]};
    corners(c, y);
    load_ahead(c, release_behind(c, old));
    return 1;
}

void rot_walk_sizes(rot_context *c)
{
    rot_step(c->step_y, c->pixel_y, c->step_y[0], c->step_y[1], c->kh - 1);
    c->rows_per_strip = std::max(8, c->desc.rows_per_block);
    c->strip_width = std::max(32, c->desc.columns_per_block);
    c->whole = 0;
}

int rot_walk_setup(rot_context *c)
{
    rot_walk_sizes(c);
    rot_budget(c, 1);
    // The budget granted among the images sharing the pass's scanlines (or, alone, what the
    // renderer may plan with): whole mode when its whole footprint fits, and never less than the
    // least it needs.
    c->budget = rot_pass_budget(c);
    rot_try_whole(c);
    c->budget = std::max(c->budget, c->min_budget);
    if (!c->whole) {
        if (c->cls == 2 && c->pixel_x[1] != 0 && c->pixel_y[0] != 0) {
            i64 g = (i64)std::trunc(std::fabs(c->pixel_x[1]) * c->rect[2] + 0.5);
            i64 f = g > c->height ? c->height : g == 0 ? 1 : g;
            i64 h = c->budget / f / 4 - (c->interpolate ? 3 : 1);
            f64 n = std::trunc((f64)h / std::fabs(c->pixel_y[0]));
            if (n >= c->rect[3]) c->whole = 1;
            else c->band_rows = n <= 0 ? 1 : (i32)n;
        } else if (rot_fit_band(c)) {
            c->whole = 1;
        }
    }
    if (c->whole) {
        f64 k = (f64)c->budget - (f64)c->whole_pixels * 4;
        if (k <= 0) {
            c->rows_per_strip = 1;
        } else {
            k = std::trunc(k * 0.25 / std::max(1, c->window));
            if (k > 0 && k < c->rows_per_strip) c->rows_per_strip = (i32)k;
        }
    }
    set_boundaries(c);
    c->cur_y = INT32_MIN;
    c->held = c->held_peak = c->strays = c->card_peak = 0;
    c->walking = 1;
    u32 a = (u32)rot_rows_spanned(c, 1) + (u32)c->rows_per_strip + 2, slots = 2;
    while (slots < a) slots <<= 1;
    c->rows = (rot_row *)lib_calloc_or_fail(slots, sizeof(rot_row));
    if (!c->rows) return 0;
    c->mask = slots - 1;
    for (u32 i = 0; i < slots; i++) c->rows[i].line = -1;
    return 1;
}
