// Transformed-image scanlines: the source rows held (converted into the render colour space,
// premultiplied for the software routines when the image has alpha), the runs of the card's
// arithmetic (plain copy, card painter, and the same on the host), the software painter with its
// lost pixels, run limits and edge routines, and the grey runs of a failed source.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/images/raster.h"
#include "pfvra/rot/rot_private.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/hwimg.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_buffer.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/sqm/pool.h"

// The alpha rules: c times a over 255 rounded, and c times 255 over a by the card's divide rule
// (0 for alpha 0, at most 255).
static inline u32 mul255(u32 x, u32 y) { return (x * y + 127u) / 255u; }
static inline u32 div255(u32 a, u32 c)
{
    if (!a) return 0;
    u32 v = (128u + c * ((130560u / a + 1u) / 2u)) >> 8;
    return v > 255 ? 255 : v;
}

// ---- Source rows ----

// A source line from the source, converted into the render space when the image needs it.  Null
// with `failed` set when the source could not deliver it (its error cleared unless one was
// pending before), or with 902025 recorded when no converted copy could be made.
static card_buffer *source_strip(rot_context *c, i32 line, i32 x, i32 n)
{
    int pending = err_code() != 0;
    card_buffer *b = c->source->ops->get_row(c->source, line, x, n, 1);
    if (!b) {
        if (!pending) err_clear();
        c->failed = 1;
        return nullptr;
    }
    if (!c->convert) return b;
    card_buffer *out = pixel_strip_new(0, (u32)n);
    if (!out) {
        card_buffer_drop(b);
        return nullptr;
    }
    u32 *px = card_buffer_pixels(b);
    int ok = px != nullptr;
    if (!ok) {
        if (!pending) err_clear();
        c->failed = 1;
    } else {
        const u8 *s = (const u8 *)px;
        u8 *d = (u8 *)out->data;
        const u8 *in[4] = {s, s + 1, s + 2, s + 3};
        u8 *const to[4] = {d, d + 1, d + 2, d + 3};
        ok = csc_convert(c->convert, n, in, to, 4, 4);
        for (i32 i = 0; ok && i < n; i++) out->data[i] = (out->data[i] & 0xffffffu) | (px[i] & 0xff000000u);
        card_buffer_unpixels(b);
    }
    card_buffer_drop(b);
    if (!ok) {
        card_buffer_drop(out);
        return nullptr;
    }
    return out;
}

void rot_free_row(rot_context *c, rot_row &r)
{
    if (r.buf) {
        card_buffer_unpixels(r.buf);
        card_buffer_drop(r.buf);
    }
    if (r.px) c->held -= r.n;
    lib_free(r.own);
    r = rot_row{-1, 0, 0, nullptr, nullptr, nullptr};
}

void rot_drop_rows(rot_context *c)
{
    if (!c->rows) return;
    for (u32 i = 0; i <= c->mask; i++) rot_free_row(c, c->rows[i]);
}

const rot_row *rot_line(rot_context *c, i32 line)
{
    rot_row &r = c->rows[(u32)line & c->mask];
    if (r.line == line && r.px) return &r;
    // The walk's columns for the line, or (a line it did not reach) the request's.
    i32 x = c->span_x, n = c->span_n;
    if (r.line == line && r.n > 0) x = r.x, n = r.n;
    else if (c->walking) c->strays++;
    rot_free_row(c, r);
    card_buffer *b = source_strip(c, line, x, n);
    if (!b) return nullptr;
    int pending = err_code() != 0;
    u32 *px = card_buffer_pixels(b);
    if (!px) {
        if (!pending) err_clear();
        c->failed = 1;
        card_buffer_drop(b);
        return nullptr;
    }
    if (!c->private_rows) {
        r = rot_row{line, x, n, b, px, nullptr};
        c->held += n;
        c->held_peak = std::max(c->held_peak, c->held);
        return &r;
    }
    // A private copy with each colour byte premultiplied by the pixel's alpha.
    u32 *own = (u32 *)lib_alloc_or_fail(4 * (u32)n);
    if (own)
        for (i32 i = 0; i < n; i++) {
            u32 p = px[i], a = p >> 24;
            own[i] = (p & 0xff000000u) | mul255(a, p & 0xffu) | mul255(a, (p >> 8) & 0xffu) << 8 |
                     mul255(a, (p >> 16) & 0xffu) << 16;
        }
    card_buffer_unpixels(b);
    card_buffer_drop(b);
    if (!own) return nullptr;
    r = rot_row{line, x, n, nullptr, own, own};
    c->held += n;
    c->held_peak = std::max(c->held_peak, c->held);
    return &r;
}

int rot_grey_run(i32 x, i32 count, card_buffer **strip, i32 *out_x, i32 *out_n)
{
    *strip = nullptr;
    *out_x = x, *out_n = 0;
    if (count <= 0) return 1;
    card_buffer *b = pixel_strip_new(0, (u32)count);
    if (!b) return 0;
    for (i32 i = 0; i < count; i++) b->data[i] = 0xff808080u;
    *strip = b;
    *out_n = count;
    return 1;
}

// ---- Runs ----
//
// The runs the painters make lie in a block of the card's host pool while a board serves: the
// buffer record and its pixels in one block, the card address it gives being the pixels' own, so
// the back end hands the run to the card as it is instead of copying every pixel of it into the
// pool first.  Without the pool, or with no room in it, a run is a plain strip.

struct pool_run {
    card_buffer head;
    pool *owner;
};

static u32 *pool_run_map(card_buffer *b)
{
    b->map_count++;
    return b->data;
}

static void pool_run_destroy(card_buffer *b) { pool_free(((pool_run *)b)->owner, b); }

static int pool_run_address(card_buffer *b, int, u32 *address)
{
    *address = (u32)(uintptr_t)b->data;
    return 1;
}

static void pool_run_unmap(card_buffer *) {}

static const card_buffer_ops pool_run_ops = {pool_run_map, pool_run_destroy, pool_run_address, pool_run_unmap};

// The pixels start at the first 16-byte boundary past the record, inside an ordinary block: the
// pool serves blocks of a run's size from those freed before without a search (an image's runs
// are made and freed row after row), where an aligned request searches its lists every time.
static card_buffer *run_new(u32 n)
{
    const u32 head = (u32)sizeof(pool_run) + 15;
    pool *h = ehm_pool();
    if (h && n <= (0xffffffffu - head) / 4) {
        int pending = err_pending();
        pool_run *r = (pool_run *)pool_alloc(h, head + 4 * n);
        if (r) {
            memset(r, 0, sizeof(pool_run));
            r->head.ops = &pool_run_ops;
            r->head.refcount = 1;
            r->head.data = (u32 *)(((uintptr_t)r + sizeof(pool_run) + 15) & ~(uintptr_t)15);
            r->head.size = 4 * n;
            r->owner = h;
            return &r->head;
        }
        if (!pending) err_clear();
    }
    return pixel_strip_new(0, n);
}


// ---- The band window of the card's arithmetic ----
//
// A pixel centred at source position p reads the taps around q = p (plus half a pixel on an axis
// with an even number of taps): columns floor(q.x) - kw/2 .. + kw - 1 and rows floor(q.y) - kh/2
// .. + kh - 1, each cut to the image.  A band of device rows reads, from each source line, the
// columns of the band's footprint (the parallelogram of its pixel centres) whose taps reach that
// line, with a column's margin each side for the fixed-point positions; those spans are all it
// holds, in the card's row cache or in the host's rows.

// The band's footprint: the tap origins q of the pixel centres of device rows [y0, y1] across the
// rectangle, as a parallelogram (corners in order around it).
static void band_outline(const rot_context *c, i32 y0, i32 y1, f64 q[4][2])
{
    const f64 *t = c->to_source;
    f64 ex = c->kw % 2 ? 0 : 0.5, ey = c->kh % 2 ? 0 : 0.5;
    f64 x0 = c->rect[0] + 0.5, x1 = (f64)c->rect[0] + c->rect[2] - 0.5;
    const f64 d[4][2] = {{x0, y0 + 0.5}, {x1, y0 + 0.5}, {x1, y1 + 0.5}, {x0, y1 + 0.5}};
    for (int k = 0; k < 4; k++) {
        q[k][0] = t[0] * d[k][0] + t[2] * d[k][1] + t[4] + ex;
        q[k][1] = t[1] * d[k][0] + t[3] * d[k][1] + t[5] + ey;
    }
}

// The x extent of the outline between a <= y <= b: 0 when they do not meet.
static int outline_cut(const f64 q[4][2], f64 a, f64 b, f64 *lo, f64 *hi)
{
    f64 l = INFINITY, h = -INFINITY;
    for (int k = 0; k < 4; k++) {
        const f64 *u = q[k], *v = q[(k + 1) & 3];
        if (u[1] >= a && u[1] <= b) l = std::fmin(l, u[0]), h = std::fmax(h, u[0]);
        for (f64 e : {a, b}) {
            if (!std::isfinite(e) || u[1] == v[1] || e < std::fmin(u[1], v[1]) || e > std::fmax(u[1], v[1])) continue;
            f64 x = u[0] + (v[0] - u[0]) * (e - u[1]) / (v[1] - u[1]);
            l = std::fmin(l, x), h = std::fmax(h, x);
        }
    }
    *lo = l, *hi = h;
    return l <= h;
}

static i32 clamp_to(f64 v, i32 size) { return v < 0 ? 0 : v > size - 1 ? size - 1 : (i32)v; }

// The source lines the outline's taps read: [*lo, *hi], cut to the image.
static void outline_lines(const rot_context *c, const f64 q[4][2], i32 *lo, i32 *hi)
{
    f64 a = std::fmin(std::fmin(q[0][1], q[1][1]), std::fmin(q[2][1], q[3][1]));
    f64 b = std::fmax(std::fmax(q[0][1], q[1][1]), std::fmax(q[2][1], q[3][1]));
    *lo = clamp_to(std::floor(a) - c->kh / 2 - 1, c->height);
    *hi = clamp_to(std::floor(b) - c->kh / 2 + c->kh, c->height);
}

// The columns of source line `line` that the outline's taps read: [*x, *x + *n), at least one.
static void outline_span(const rot_context *c, const f64 q[4][2], i32 line, i32 *x, i32 *n)
{
    // Tap origins whose rows reach the line (edge lines also serve the taps cut to them).
    const f64 e = 0.01;
    f64 a = line == 0 ? -INFINITY : line + c->kh / 2 - c->kh + 1 - e;
    f64 b = line == c->height - 1 ? INFINITY : line + c->kh / 2 + 1 + e;
    f64 l, h;
    if (!outline_cut(q, a, b, &l, &h)) {
        // Only the margin lines: one column under the outline's middle.
        l = h = (q[0][0] + q[2][0]) / 2;
    }
    i32 x0 = clamp_to(std::floor(l) - c->kw / 2 - 1, c->width);
    i32 x1 = clamp_to(std::floor(h) - c->kw / 2 + c->kw, c->width);
    *x = x0, *n = x1 - x0 + 1;
}

// The lines and the pixels of the band of device rows [y0, y1].
static void band_measure(const rot_context *c, i32 y0, i32 y1, i32 *lines, i64 *pixels)
{
    f64 q[4][2];
    band_outline(c, y0, y1, q);
    i32 lo, hi, x, n;
    outline_lines(c, q, &lo, &hi);
    i64 sum = 0;
    for (i32 line = lo; line <= hi; line++) outline_span(c, q, line, &x, &n), sum += n;
    *lines = hi - lo + 1, *pixels = sum;
}

// The device rows of the band that starts at row y: as many as fit the budget and the window of
// lines (at least one).
static i32 band_fit(const rot_context *c, i32 y, i32 max_lines)
{
    i32 most = c->rect[1] + c->rect[3] - y;
    if (most <= 1) return 1;
    i64 room = c->budget / 4;
    auto fits = [&](i32 n) {
        i32 lines;
        i64 px;
        band_measure(c, y, y + n - 1, &lines, &px);
        return lines <= max_lines && px <= room;
    };
    // Bands down the rectangle have much the same shape: the search starts from the last one's
    // height (the first band tries the whole rectangle).
    i32 last = c->card_band_rows > 0 ? std::min(c->card_band_rows, most) : most;
    i32 good = 1, bad = most;
    if (fits(last)) {
        if (last == most) return most;
        good = last;
    } else {
        bad = last;
    }
    for (i32 n = good * 2; n < bad; n *= 2) {
        if (!fits(n)) {
            bad = n;
            break;
        }
        good = n;
    }
    while (bad - good > 1) {
        i32 mid = good + (bad - good) / 2;
        (fits(mid) ? good : bad) = mid;
    }
    return good;
}

i32 rot_card_window_lines(rot_context *c)
{
    i32 n = band_fit(c, c->rect[1], c->height + 2), lines;
    i64 px;
    // The band's shape recurs down the rectangle: lines with its outline's full height, and the
    // rows' and columns' alignment.
    f64 q[4][2];
    band_outline(c, 0, n - 1, q);
    f64 a = std::fmin(std::fmin(q[0][1], q[1][1]), std::fmin(q[2][1], q[3][1]));
    f64 b = std::fmax(std::fmax(q[0][1], q[1][1]), std::fmax(q[2][1], q[3][1]));
    f64 v = std::ceil(b - a) + c->kh + 4;
    band_measure(c, c->rect[1], c->rect[1] + n - 1, &lines, &px);
    return (i32)std::min<f64>(c->height + 2, std::fmax(v, lines + 2));
}

// A source span where the card can read it: rows that live only in host memory are copied into
// card memory (the card cannot reach every host page).
static card_buffer *card_row(rot_context *c, i32 line, i32 x, i32 n)
{
    card_buffer *row = source_strip(c, line, x, n);
    if (!row || row->ops->card_address) return row;
    card_buffer *b = card_buffer_new((u32)n, 1);
    u32 *px = b ? card_buffer_pixels(row) : nullptr;
    if (px) {
        memcpy(card_buffer_own(b)->block, px, 4 * (size_t)n);
        card_buffer_unpixels(row);
    } else if (b) {
        card_buffer_drop(b);
        b = nullptr;
    }
    card_buffer_drop(row);
    return b;
}

// Starts the band of device rows at y: the rows of the last band go, and each line of the new
// one is named with its span (the host's rows fetch it when first read) and, for the card
// painter, entered into the row cache.  0 after an error.
static int card_band(rot_context *c, i32 y)
{
    if (c->cache) hwimg_drop_lines(c->cache, -1);
    c->win_first = 0, c->win_last = -1;
    i32 n = band_fit(c, y, (i32)c->capacity);
    c->card_band_rows = n;
    c->band_first = y, c->band_last = y + n - 1;
    f64 q[4][2];
    band_outline(c, y, c->band_last, q);
    i32 lo, hi;
    outline_lines(c, q, &lo, &hi);
    // The host keeps the rows of the last band that hold exactly the new band's columns of their
    // line (device rows along source rows read the same columns band after band).
    for (u32 i = 0; i <= c->mask; i++) {
        rot_row &r = c->rows[i];
        i32 x = 0, k = 0;
        if (r.px && r.line >= lo && r.line <= hi) outline_span(c, q, r.line, &x, &k);
        if (!r.px || r.x != x || r.n != k) rot_free_row(c, r);
    }
    for (i32 line = lo; line <= hi; line++) {
        rot_row &r = c->rows[(u32)line & c->mask];
        if (r.px) continue;
        outline_span(c, q, line, &r.x, &r.n);
        r.line = line;
    }
    if (c->cache && c->painter == PAINT_CARD) {
        for (i32 line = lo; line <= hi; line++) {
            const rot_row &r = c->rows[(u32)line & c->mask];
            card_buffer *b = card_row(c, line, r.x, r.n);
            int ok = b && hwimg_cache_strip(c->cache, line, r.x, (u32)r.n, b);
            card_buffer_drop(b);
            if (ok) continue;
            hwimg_drop_lines(c->cache, -1);
            // Without card memory for the band the host draws it alike.
            if (c->failed || err_code() != 902002) return 0;
            err_clear();
            return 1;
        }
        if (c->kw > 1) {
            // Taps one column past either edge read the rows' replicated edge words.
            hwimg_note_lines(c->cache, lo, 1, 1);
            hwimg_note_lines(c->cache, hi, 1, 1);
        }
    }
    c->win_first = lo, c->win_last = hi;
    return 1;
}

// Source line `line` with columns [x0, x1] held: a line whose held span misses them (the band
// did not name them) is read again whole.
static const rot_row *line_with(rot_context *c, i32 line, i32 x0, i32 x1)
{
    const rot_row *r = rot_line(c, line);
    if (!r || (x0 >= r->x && x1 < r->x + r->n)) return r;
    rot_row &s = c->rows[(u32)line & c->mask];
    rot_free_row(c, s);
    s.line = line, s.x = 0, s.n = c->width;
    c->strays++;
    return rot_line(c, line);
}

static int general_runs;   // tests: one-tap runs pixel by pixel

void rot_set_general_runs(int on) { general_runs = on; }

// One tap of weight one on plain colour: pixel i is the source pixel at column u >> 24 of line
// (v >> 24) + 1, each cut to the image (u = X + i t0, v = Y + i t1), read from the line's row
// while the run stays on it.  The row for position (u, v): `row` when it holds the pixel, else
// the line's row fetched; the pixel's column (cut) in *x0.  Null after an error.
static const rot_row *copy_row(rot_context *c, const rot_row *row, i64 u, i64 v, i32 *x0)
{
    i64 col = u >> 24, line = (v >> 24) + 1;
    *x0 = col < 0 ? 0 : col >= c->width ? c->width - 1 : (i32)col;
    line = line < 0 ? 0 : line >= c->height ? c->height - 1 : line;
    if (row && row->line == line && *x0 >= row->x && *x0 < row->x + row->n) return row;
    // The line's slot when it holds the column: what line_with answers then, without the calls.
    const rot_row &held = c->rows[(u32)line & c->mask];
    if (held.line == line && held.px && *x0 >= held.x && *x0 < held.x + held.n) return &held;
    return line_with(c, (i32)line, *x0, *x0);
}

// The general form: every pixel alone.
static int copy_run_general(rot_context *c, i64 X, i64 Y, i32 n, u32 *dst)
{
    const rot_row *row = nullptr;
    for (i32 i = 0; i < n; i++) {
        i32 x0;
        row = copy_row(c, row, X + (i64)i * c->t0, Y + (i64)i * c->t1, &x0);
        if (!row) return 0;
        dst[i] = row->px[x0 - row->x];
    }
    return 1;
}

// copy_run_general by stretches: from pixel i on, the pixels whose v stays on the same source
// line and whose column stays inside the image and the line's held columns come straight from
// the row, with no cut and no row look-up each; a pixel outside such a stretch (the image's
// edges, a column the row does not hold) goes alone, as in the general form.
static int copy_run(rot_context *c, i64 X, i64 Y, i32 n, u32 *dst)
{
    const rot_row *row = nullptr;
    i64 u = X, v = Y;
    for (i32 i = 0; i < n;) {
        i32 x0;
        row = copy_row(c, row, u, v, &x0);
        if (!row) return 0;
        if ((u >> 24) != x0) {   // the column was cut
            dst[i++] = row->px[x0 - row->x];
            u += c->t0, v += c->t1;
            continue;
        }
        // The stretch: each pixel tested against the line's band of v and the row's held columns
        // of u (one unsigned comparison each), which is cheaper than dividing out its length
        // when stretches are a few pixels long (a turned image).  The first pixel passes both.
        const u32 *px = row->px;
        const i64 first = row->x, t0 = c->t0, t1 = c->t1;
        const i64 ulo = first << 24, vlo = (v >> 24) * (1 << 24);
        const u64 uspan = (u64)row->n << 24, vspan = (u64)1 << 24;
        do {
            dst[i++] = px[(u >> 24) - first];
            u += t0, v += t1;
        } while (i < n && (u64)(u - ulo) < uspan && (u64)(v - vlo) < vspan);
    }
    return 1;
}

// n pixels from the fixed-point start (X, Y), weighed as the card does.
static card_buffer *host_run(rot_context *c, i64 X, i64 Y, i32 n)
{
    card_buffer *out = run_new((u32)n);
    if (!out) return nullptr;
    u32 *dst = out->data;
    i32 kw = c->kw, kh = c->kh;
    i64 round = (i64)1 << (c->shift - 1);
    if (kw == 1 && kh == 1 && !c->alpha && c->taps[0] == (i64)1 << c->shift) {
        if (!(general_runs ? copy_run_general(c, X, Y, n, dst) : copy_run(c, X, Y, n, dst))) {
            card_buffer_drop(out);
            return nullptr;
        }
        return out;
    }
    for (i32 i = 0; i < n; i++) {
        i64 u = X + (i64)i * c->t0, v = Y + (i64)i * c->t1;
        i64 c0 = (u >> 24) - kw / 2, r0 = (v >> 24) + 1 - kh / 2;
        i32 x0 = clamp_to((f64)c0, c->width), x1 = clamp_to((f64)(c0 + kw - 1), c->width);
        i64 acc[4] = {0, 0, 0, 0};
        for (i32 j = 0; j < kh; j++) {
            i64 line = r0 + j;
            line = line < 0 ? 0 : line >= c->height ? c->height - 1 : line;
            const rot_row *row = line_with(c, (i32)line, x0, x1);
            if (!row) {
                card_buffer_drop(out);
                return nullptr;
            }
            for (i32 g = 0; g < kw; g++) {
                i64 col = c0 + g;
                col = col < 0 ? 0 : col >= c->width ? c->width - 1 : col;
                u32 p = row->px[col - row->x], a = p >> 24;
                i64 tap = c->taps[g * kh + j];
                for (int k = 0; k < 4; k++) {
                    u32 b = (p >> (8 * k)) & 0xffu;
                    if (c->alpha && k < 3) b = mul255(b, a);
                    acc[k] += tap * b;
                }
            }
        }
        u32 px = 0;
        for (int k = 0; k < 4; k++) {
            i64 b = (acc[k] + round) >> c->shift;
            px |= (u32)(b < 0 ? 0 : b > 255 ? 255 : b) << (8 * k);
        }
        if (c->alpha) {
            // Back to plain colour by the card's divide rule.
            u32 a = px >> 24, r = px & 0xff000000u;
            for (int k = 0; k < 3; k++) r |= div255(a, (px >> (8 * k)) & 0xffu) << (8 * k);
            px = r;
        }
        dst[i] = px;
    }
    return out;
}

static bool inside(const rot_context *c, i32 x, i32 y)
{
    const f64 *t = c->to_source;
    f64 px = t[0] * (x + 0.5) + t[2] * (y + 0.5) + t[4], py = t[1] * (x + 0.5) + t[3] * (y + 0.5) + t[5];
    return px >= 0 && px < c->width && py >= 0 && py < c->height;
}

// The device columns of [x, x + count) on row y whose centres fall in the image: [*a, *b).
static void inside_run(const rot_context *c, i32 y, i32 x, i32 count, i32 *a, i32 *b)
{
    const f64 *t = c->to_source;
    f64 lo = x, hi = (f64)x + count;
    // Each axis is linear along the row: keep the columns where 0 <= p < size.
    f64 base[2] = {t[2] * (y + 0.5) + t[4], t[3] * (y + 0.5) + t[5]}, step[2] = {t[0], t[1]};
    f64 size[2] = {(f64)c->width, (f64)c->height};
    for (int k = 0; k < 2; k++) {
        if (step[k] == 0) {
            f64 p = base[k];
            if (!(p >= 0 && p < size[k])) lo = hi;
            continue;
        }
        f64 e0 = (0 - base[k]) / step[k] - 0.5, e1 = (size[k] - base[k]) / step[k] - 0.5;
        if (e0 > e1) std::swap(e0, e1);
        lo = std::fmax(lo, std::floor(e0) - 1);
        hi = std::fmin(hi, std::ceil(e1) + 1);
    }
    // Cut to the span before the conversion: a step a hair from 0 (a half turn's sine) puts the
    // edges far beyond what an i32 holds.
    lo = std::fmax(lo, (f64)x), hi = std::fmin(hi, (f64)x + count);
    i32 i0 = (i32)lo, i1 = (i32)std::fmax(lo, hi);
    while (i0 < i1 && !inside(c, i0, y)) i0++;
    while (i1 > i0 && !inside(c, i1 - 1, y)) i1--;
    *a = i0, *b = i1;
}

// A run by the card's arithmetic: the plain copy, the card painter, or the same on the host.
static int card_scanline(rot_context *c, i32 y, i32 x, i32 count, card_buffer **strip, i32 *out_x, i32 *out_n)
{
    i32 i0, i1;
    inside_run(c, y, x, count, &i0, &i1);
    if (i0 >= i1) return 1;
    i32 n = i1 - i0;
    const f64 *t = c->to_source;
    f64 px = t[0] * (i0 + 0.5) + t[2] * (y + 0.5) + t[4], py = t[1] * (i0 + 0.5) + t[3] * (y + 0.5) + t[5];
    f64 bx = px - 0.5 + (c->kw % 2 ? 0 : 0.5), by = py - 0.5 + (c->kh % 2 ? 0 : 0.5);
    i64 X = rot_fixed_of(bx + 0.5), Y = rot_fixed_of(by - 0.5);
    // The source lines the run reads.
    i64 v0 = Y, v1 = Y + (i64)(n - 1) * c->t1;
    i64 lo = (std::min(v0, v1) >> 24) + 1 - c->kh / 2, hi = (std::max(v0, v1) >> 24) + 1 - c->kh / 2 + c->kh - 1;
    lo = lo < 0 ? 0 : lo > c->height - 1 ? c->height - 1 : lo;
    hi = hi < 0 ? 0 : hi > c->height - 1 ? c->height - 1 : hi;
    card_buffer *b = nullptr;
    if (c->painter == PAINT_COPY) {
        // One source pixel a device pixel: the run's own columns of its line.
        i32 line = (i32)(Y >> 24) + 1, from = (i32)std::clamp<i64>(X >> 24, 0, std::max(0, c->width - n));
        card_buffer *row = card_row(c, std::clamp(line, 0, c->height - 1), from, std::min(n, c->width - from));
        if (row) {
            b = hwimg_copy_row(si_queue(SI_QUEUE_MAIN), row, from, from, (u32)n);
            card_buffer_drop(row);
        }
    } else {
        if ((y < c->band_first || y > c->band_last) && !card_band(c, y)) return 0;
        // The row cache loads up to the band's far edge, a source row coordinate: going down the
        // image the last line the kernel reads (with edge taps the cache counts the line below the
        // coordinate's row as read), going up the first.
        if (c->painter == PAINT_CARD && c->win_first <= lo && hi <= c->win_last) {
            f64 far = c->to_source[3] < 0 ? (f64)lo + 0.5 : c->kw > 1 || c->kh > 1 ? (f64)hi : (f64)hi + 0.5;
            b = hwimg_strip_for_band(c->cache, bx, by, far, (u32)n);
        }
    }
    if (!b && c->failed) return 0;
    if (!b && c->painter != PAINT_HOST && err_code()) {
        // The card ran out of memory for this run (or the run is taller than the card's window,
        // with no error): the host painter draws it alike.
        if (err_code() != 902002) return 0;
        err_clear();
    }
    if (!b) b = host_run(c, X, Y, n);
    if (!b) return 0;
    *strip = b;
    *out_x = i0, *out_n = n;
    return 1;
}

// ---- Software routines ----

// The limits of the current row: the last device x whose first sub-samples (and, interpolating,
// their neighbours) lie inside, the last whose samples lie inside, and a safety margin.
static void row_limits(rot_context *c)
{
    f64 e = c->interpolate ? 0.5 : 0;
    i64 S = INT_MAX, I = INT_MAX;
    f64 p[2] = {c->cur_point[0], c->cur_point[1]};
    for (int j = 0; j < c->kh; j++) {
        i64 safe = INT_MAX, in = INT_MAX;
        const f64 pos[2] = {p[0], p[1]}, size[2] = {(f64)c->width, (f64)c->height};
        for (int k = 0; k < 2; k++) {
            f64 inv = c->inverse_x[k], v = pos[k];
            i64 s = INT_MAX, n = INT_MAX;
            if (inv > 0) s = (i64)std::trunc(inv * (size[k] - e - v)), n = (i64)std::trunc(inv * (size[k] - v));
            else if (inv < 0) s = (i64)std::trunc(-(inv * (v - e))), n = (i64)std::trunc(-(inv * v));
            safe = std::min(safe, s), in = std::min(in, n);
        }
        S = std::min(S, std::max<i64>(0, safe));
        I = std::min(I, std::max<i64>(0, in));
        p[0] += c->step_y[0], p[1] += c->step_y[1];
    }
    c->last_safe = (i32)std::min<i64>(INT_MAX / 2, c->cur_x + std::max<i64>(0, S - 1));
    c->last_inside = (i32)std::min<i64>(INT_MAX / 2, c->cur_x + std::max<i64>(0, I - 1));
    c->margin = (i32)std::ceil((f64)std::min<i64>(I, INT_MAX / 2) * 0.0001);
    c->limits_row = c->cur_y;
}

static bool point_inside(const rot_context *c, const f64 *p)
{
    return p[0] >= 0 && p[0] < c->width && p[1] >= 0 && p[1] < c->height;
}

// Whether every sub-sample of the pixel at p lies strictly inside (0 < x < width, 0 < y < height).
static bool samples_inside(const rot_context *c, const f64 *p)
{
    f64 q[2] = {p[0], p[1]};
    for (int j = 0; j < c->kh; j++) {
        f64 s[2] = {q[0], q[1]};
        for (int i = 0; i < c->kw; i++) {
            if (!(s[0] > 0 && s[0] < c->width && s[1] > 0 && s[1] < c->height)) return false;
            s[0] += c->step_x[0], s[1] += c->step_x[1];
        }
        q[0] += c->step_y[0], q[1] += c->step_y[1];
    }
    return true;
}

static void skip_pixel(rot_context *c)
{
    for (int i = 0; i < c->kw; i++) c->cur_point[0] += c->step_x[0], c->cur_point[1] += c->step_x[1];
    c->cur_x++;
}

// n pixels skipped at once: the same positions as n calls of skip_pixel.
static void skip_pixels(rot_context *c, i32 n)
{
    rot_step(c->cur_point, c->cur_point, c->step_x[0], c->step_x[1], (i64)c->kw * n);
    c->cur_x += n;
}

// Pixels of coordinate v (steps dv a pixel, each of `adds` additions) that lie before [0, size)
// along the run, at most count: a lower bound, two pixels and the additions' rounding short of
// the closed form (a coordinate that never enters: count).
static i32 coordinate_outside(f64 v, f64 dv, int adds, f64 size, i32 count)
{
    f64 gap = v < 0 ? -v : v >= size ? v - size : 0;
    if (gap == 0) return 0;
    if (dv == 0 || (v < 0) == (dv < 0)) return count;
    const f64 k = gap / std::fabs(dv);
    // Each sum is off by at most half a unit of the largest magnitude reached.
    const f64 drift = k * adds * (std::fabs(v) + k * std::fabs(dv) + size) * 0x1p-52 / std::fabs(dv);
    const f64 sure = std::floor(k - 2 - drift);
    return sure <= 0 ? 0 : sure >= count ? count : (i32)sure;
}

// The leading pixels of a run whose first sub-sample surely lies outside the image (a pixel is
// outside when either coordinate is): skipped at once rather than one at a time, for a turned
// image's rows start in the corners of its box.
static i32 surely_outside(const rot_context *c, i32 count)
{
    const f64 *p = c->cur_point;
    const f64 dx = c->step_x[0] * c->kw, dy = c->step_x[1] * c->kw;
    return std::max(coordinate_outside(p[0], dx, c->kw, c->width, count),
                    coordinate_outside(p[1], dy, c->kw, c->height, count));
}

// One run of the software routines from the current position: lost pixels skipped, then the
// leading, main and trailing routines.  1 with *strip null when nothing of the span is inside.
static int soft_run(rot_context *c, i32 count, card_buffer **strip, i32 *out_x, i32 *out_n)
{
    if (count > 8 && !point_inside(c, c->cur_point)) {
        const i32 k = surely_outside(c, count);
        skip_pixels(c, k);
        count -= k;
    }
    while (count > 0 && !point_inside(c, c->cur_point)) skip_pixel(c), count--;
    while (count > 0 && !samples_inside(c, c->cur_point)) skip_pixel(c), count--;
    if (count <= 0) return 1;
    if (c->limits_row != c->cur_y) row_limits(c);
    i64 room = (i64)c->last_inside + c->margin - c->cur_x + 2;
    i32 b = (i32)std::max<i64>(1, std::min<i64>(count, room));
    card_buffer *out = run_new((u32)b);
    if (!out) return 0;
    u32 *dst = out->data;
    *out_x = c->cur_x;
    i64 k = std::clamp<i64>((i64)c->last_safe - c->cur_x - c->margin + 1, 0, b);
    i32 made = 0;
    int ok = 1;
    if (k > 0) {
        i32 more = 1;
        if (c->leading_routine) ok = c->leading_routine(c, dst, (i32)k, &more, &made);
        if (ok && more && made < k) {
            ok = c->main_routine(c, dst + made, (i32)k - made);
            made = (i32)k;
        }
    }
    if (ok && made < b) {
        i32 t = 0;
        ok = c->trailing_routine(c, dst + made, b - made, &t);
        made += t;
    }
    if (!ok) {
        card_buffer_drop(out);
        return 0;
    }
    if (c->premultiply)
        for (i32 i = 0; i < made; i++) {
            u32 p = dst[i], a = p >> 24;
            dst[i] = (p & 0xff000000u) | div255(a, p & 0xffu) | div255(a, (p >> 8) & 0xffu) << 8 |
                     div255(a, (p >> 16) & 0xffu) << 16;
        }
    if (!made) {
        card_buffer_drop(out);
        return 1;
    }
    *strip = out;
    *out_n = made;
    return 1;
}

// The software painter's run of device row y from x.
static int soft_scanline(rot_context *c, i32 y, i32 x, i32 count, card_buffer **strip, i32 *out_x, i32 *out_n)
{
    if (y != c->cur_y || x < c->cur_x) {
        // A new row (or a span left of the current position): the first sub-sample of pixel x.
        if (y != c->cur_y && c->walking && !rot_walk_row(c, y)) return 0;
        c->cur_y = y, c->cur_x = x;
        const f64 *t = c->to_source;
        f64 px = x + 0.5 / c->kw, py = y + 0.5 / c->kh;
        c->cur_point[0] = t[0] * px + t[2] * py + t[4], c->cur_point[1] = t[1] * px + t[3] * py + t[5];
        if (c->cls == 3) c->cur_point[1] = t[1] * (c->rect[0] + 0.5 / c->kw) + t[3] * py + t[5];
        if (c->cls == 2) c->cur_point[0] = t[0] * (c->rect[0] + 0.5 / c->kw) + t[2] * py + t[4];
    } else if (x > c->cur_x) {
        skip_pixels(c, x - c->cur_x);
    }
    return soft_run(c, count, strip, out_x, out_n);
}

int rot_next_scanline(rot_context *c, i32 y, i32 x, i32 count, card_buffer **strip, i32 *out_x, i32 *out_n)
{
    *strip = nullptr;
    *out_x = x, *out_n = 0;
    if (!c->begun || count <= 0) return 1;
    if (c->failed) return rot_grey_run(x, count, strip, out_x, out_n);
    int ok = c->painter == PAINT_SOFT ? soft_scanline(c, y, x, count, strip, out_x, out_n)
                                      : card_scanline(c, y, x, count, strip, out_x, out_n);
    if (!ok && c->failed) return rot_grey_run(x, count, strip, out_x, out_n);
    return ok;
}
