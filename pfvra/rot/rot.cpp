// Transformed images (see rot.h).
//
// Positions: the source position of device pixel (x, y) is to_source applied to its centre; the
// kernel's start point is that position less half a pixel (the pixel-centre grid), plus half a
// pixel on an axis with an even number of taps.  The card resamples from 24.24 fixed-point start
// points stepping by the fixed-point transform; the host painter steps the same fixed-point
// numbers, weighs with the same quantised taps and rounds the same way.
#include "pfvra/rot/rot.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pfvra/general/err.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/raster.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/hwimg.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_buffer.h"
#include "pfvra/sqm/pool.h"

enum { PAINT_HOST = 0, PAINT_COPY = 1, PAINT_CARD = 2 };
constexpr int MAX_TAPS = 16, CARD_TAPS = 3;

// A source row the host painter holds.
struct rot_row {
    i32 line;
    card_buffer *buf;
    const u32 *px;
};

struct rot_context {
    gob_image_context head;
    image_source *source;
    f64 matrix[6];
    gc_image_style style;
    image_description desc;
    int described;
    int begun;
    int in_use;               // the source was told of this pass (use_begin); rows_done/use_end due
    f64 to_source[6];         // device to source pixel space
    i32 rect[4];
    i32 width, height;        // source pixels
    i32 kw, kh;               // kernel columns and rows
    f64 weights[MAX_TAPS * MAX_TAPS];   // kw groups of kh (one column each)
    int alpha;                // weigh premultiplied pixels (images with alpha, more than one tap)
    int painter;
    hwimg_cache *cache;
    u32 capacity;             // lines of the card's window
    i32 win_first, win_last;  // lines entered in the card's window (first > last: none)
    // Host painter: the quantised taps and steps, and the rows held.
    i32 shift;
    i32 taps[MAX_TAPS * MAX_TAPS];
    i64 t0, t1;
    rot_row *rows;
    u32 mask;
};

static int host_only;

void rot_set_host_only(int on) { host_only = on; }

int rot_painter(const rot_context *c) { return c->painter; }

// ---- Creation ----

static void context_free(gob_image_context *h) { rot_destroy((rot_context *)h); }

static gob_image_context *context_copy(const gob_image_context *h)
{
    const rot_context *c = (const rot_context *)h;
    c->source->refcount++;
    rot_context *n = rot_create(c->source, c->matrix, &c->style);
    return n ? &n->head : nullptr;
}

static const gob_image_context_ops context_ops = {context_copy, context_free};

rot_context *rot_create(image_source *source, const f64 m[6], const gc_image_style *style)
{
    if (!(std::fabs(m[3] * m[0] - m[2] * m[1]) > 1e-14)) {
        image_source_release(source);
        return (rot_context *)(err_issue(ERR_ROT_SINGULAR), nullptr);
    }
    rot_context *c = (rot_context *)lib_calloc_or_fail(1, sizeof *c);
    if (!c) {
        image_source_release(source);
        return nullptr;
    }
    c->head.ops = &context_ops;
    c->source = source;
    memcpy(c->matrix, m, sizeof c->matrix);
    c->style = style ? *style : gc_image_style{2, 0, 0, 0};
    c->rect[0] = c->rect[1] = c->rect[2] = c->rect[3] = -1;
    return c;
}

void rot_destroy(rot_context *c)
{
    if (!c) return;
    rot_reset(c);
    image_source_release(c->source);
    lib_free(c);
}

static gob_image_context *make_leaf_context(image_source *s, const f64 matrix[6], const void *style, const box *)
{
    s->refcount++;   // the leaf's context holds its own reference
    rot_context *c = rot_create(s, matrix, (const gc_image_style *)style);
    return c ? &c->head : nullptr;
}

void rot_install(void) { gob_set_image_context_maker(make_leaf_context); }

// ---- Transforms and sampling ----

// Device to source pixels: the inverse of the leaf's matrix scaled onto the unit square, then the
// source's placement of the unit square.  1, 2 when the image is too small to draw, 0 after an
// error.
static int compute_transforms(rot_context *c)
{
    const image_description &d = c->desc;
    const f64 *p = d.matrix;
    f64 ppx = d.pixels_per_mm_x > 0 ? d.pixels_per_mm_x : IMAGE_DEFAULT_RESOLUTION;
    f64 ppy = d.pixels_per_mm_y > 0 ? d.pixels_per_mm_y : IMAGE_DEFAULT_RESOLUTION;
    f64 A = d.width / ppx, B = d.height / ppy;
    if (std::fabs(p[0]) < 0.5) A = d.height / ppy, B = d.width / ppx;
    f64 n[6];
    if (!(std::fabs(c->matrix[0] * c->matrix[3] - c->matrix[1] * c->matrix[2]) > 1e-14) || !mtx_invert(c->matrix, n))
        return err_clear(), err_fail(ERR_ROT_SINGULAR);
    n[0] /= A, n[2] /= A, n[4] /= A;
    n[1] /= B, n[3] /= B, n[5] /= B;
    mtx_multiply(n, p, c->to_source);
    // An image shrunk past what positions can hold (a source step of 2^23 pixels a device pixel)
    // covers no device pixel's centre to speak of: it is drawn as nothing.
    for (f64 v : c->to_source)
        if (!std::isfinite(v) || std::fabs(v) > 8388607.0) return 2;
    return 1;
}

// The filter kernel sampled at the sub-sample centres, made into small integer weights: kind 0
// box, 1 triangular, 2 and 3 the two gaussians.
static void filter_weights(rot_context *c, int filter)
{
    int xs = c->kw, ys = c->kh;
    f64 bound = filter == 1 ? -1.0 : filter == 2 || filter == 3 ? -1.4142 : -0.5;
    f64 w = -2 * bound, dx = w / xs, dy = w / ys;
    f64 k[MAX_TAPS * MAX_TAPS] = {};
    f64 y = bound + dy * 0.5;
    for (int j = 0; j < ys; j++, y += dy) {
        f64 x = bound + dx * 0.5;
        for (int i = 0; i < xs; i++, x += dx) {
            f64 r2 = x * x + y * y, v = 1;
            if (filter == 1) v = std::fmax(0.0, 1 - std::sqrt(r2) / std::sqrt(2 * bound * bound));
            else if (filter == 2) v = std::exp(std::log(0.5) * r2 * 2);
            else if (filter == 3) v = std::exp(std::log(0.5) * r2 * 4);
            k[j * xs + i] = v;
        }
    }
    f64 m = std::fabs(k[0]);
    for (int i = 1; i < xs * ys; i++) m = std::fmin(m, std::fabs(k[i]));
    for (int j = 0; j < ys; j++)
        for (int i = 0; i < xs; i++) {
            f64 v = m > 0 ? std::trunc(k[j * xs + i] / m + 0.5) : 1;
            c->weights[i * ys + j] = v;   // column groups for the card
        }
}

static void choose_sampling(rot_context *c, f32 quality)
{
    const gc_image_style &s = c->style;
    int xs = 1, ys = 1;
    if (s.mode == 0 || s.mode == 1) {
        xs = s.x_samples < 1 ? 1 : s.x_samples > MAX_TAPS ? MAX_TAPS : s.x_samples;
        ys = s.y_samples < 1 ? 1 : s.y_samples > MAX_TAPS ? MAX_TAPS : s.y_samples;
    } else if (quality > 0.1f) {
        // Device pixels per source pixel along each axis; sub-sampling where the image shrinks.
        f64 sx = std::hypot(c->matrix[0], c->matrix[1]), sy = std::hypot(c->matrix[2], c->matrix[3]);
        f64 ppx = c->desc.pixels_per_mm_x > 0 ? c->desc.pixels_per_mm_x : IMAGE_DEFAULT_RESOLUTION;
        f64 ppy = c->desc.pixels_per_mm_y > 0 ? c->desc.pixels_per_mm_y : IMAGE_DEFAULT_RESOLUTION;
        f64 l = std::fabs(sx / ppx), t = std::fabs(sy / ppy);
        f64 q = std::fmin(100.0, quality * 1.3333333333333335), m = (100 - q) * 0.07, o = 1 / (m + 1.01);
        xs = l < o ? 2 : 1;
        ys = t < o ? 2 : 1;
    }
    c->kw = xs, c->kh = ys;
    filter_weights(c, s.filter);
}

// The card's number forms: a 24.24 pair read back as one value, a 20-bit tap.
static i64 fixed_of(f64 v)
{
    u32 ip, f;
    sds_fixed_24(v, &ip, &f);
    return (i64)((i32)(ip << 8) >> 8) * (1 << 24) + (i64)(f & 0xffffffu);
}

// The taps the card weighs with: the weights normalised to sum 1, in the kernel's fixed-point
// class.
static void quantise(rot_context *c)
{
    int n = c->kw * c->kh;
    f64 sum = 0, w[MAX_TAPS * MAX_TAPS] = {};
    for (int i = 0; i < n; i++) sum += c->weights[i];
    for (int i = 0; i < n; i++) w[i] = sum != 0 ? c->weights[i] / sum : c->weights[i];
    int a = sds_kernel_class(w, n, 0);
    if (a < 0) a = 0;
    c->shift = 26 - 2 * a;
    f64 scale = std::ldexp(1.0, c->shift);
    for (int i = 0; i < n; i++) c->taps[i] = (i32)((u32)sds_round(w[i] * scale) << 12) >> 12;
    c->t0 = fixed_of(c->to_source[0]);
    c->t1 = fixed_of(c->to_source[1]);
}

static u32 pow2_at_least(u32 n)
{
    u32 p = 1;
    while (p < n) p <<= 1;
    return p;
}

// ---- Page passes ----

static int describe(rot_context *c)
{
    if (c->described) return 1;
    image_description d{};
    if (!c->source->ops->info(c->source, &d)) return 0;
    if (d.width <= 0 || d.height <= 0) return err_fail(ERR_ROT_SINGULAR);
    c->desc = d;
    c->width = d.width, c->height = d.height;
    c->described = 1;
    return 1;
}

// Tells the source how its rows will be read: any row, any order, more than once (the card's
// window and the host's rows go back over lines), all columns.
static int use_source(rot_context *c)
{
    image_source *s = c->source;
    image_description req = c->desc;
    req.flags |= IMAGE_RANDOM;
    req.row_order = 1;
    req.box[0] = req.box[1] = 0, req.box[2] = c->width, req.box[3] = c->height;
    req.first_row = 0, req.last_row = c->height - 1;
    if (s->ops->use_begin && !s->ops->use_begin(s, &req)) return 0;
    c->in_use = 1;
    image_description got{};
    return !s->ops->prepare || s->ops->prepare(s, &got);
}

int rot_begin(rot_context *c, const i32 rect[4], f32 quality)
{
    rot_reset(c);
    memcpy(c->rect, rect, sizeof c->rect);
    if (!describe(c)) return 0;
    int placed = compute_transforms(c);
    if (placed != 1) return placed == 2;   // 2: nothing to draw (not begun, so no runs)
    if (!use_source(c)) return 0;
    choose_sampling(c, quality);
    // A single tap blends nothing: its pixels pass as they are, not premultiplied and back.
    c->alpha = (c->desc.flags & IMAGE_ALPHA) && c->kw * c->kh > 1;
    f64 *t = c->to_source;
    bool turned = t[1] != 0 || t[2] != 0;
    // One tap at unit scale without a turn: snap to exact unit steps so that pixels map one to one.
    if (c->kw == 1 && c->kh == 1 && !turned && hwimg_scale_is_unity(1 / t[0], c->width) &&
        hwimg_scale_is_unity(1 / t[3], c->height))
        t[0] = t[3] = 1.0;
    quantise(c);
    // Window lines: one device row's extent in source rows and a stretch of rows below it.
    f64 reach = std::fabs(t[1]) * rect[2] + std::fabs(t[3]) * 16 + c->kh + 4;
    u32 need = reach > c->height + 2 ? (u32)c->height + 2 : (u32)reach;
    c->capacity = need;
    u32 slots = pow2_at_least(need + 4);
    c->rows = (rot_row *)lib_calloc_or_fail(slots, sizeof(rot_row));
    if (!c->rows) return 0;
    c->mask = slots - 1;
    for (u32 i = 0; i < slots; i++) c->rows[i].line = -1;
    c->win_first = 0, c->win_last = -1;
    c->painter = PAINT_HOST;
    c->begun = 1;
    // The card takes kernels of up to three taps a side, which the window's one pad row and the
    // rows' one edge word each side serve.
    if (host_only || c->kw > CARD_TAPS || c->kh > CARD_TAPS || !si_board_open()) return 1;
    hwimg_image img{};
    img.method = turned ? 1 : 3;
    img.kernel_width = c->kw, img.kernel_height = c->kh;
    img.weights = c->weights;
    img.edge = c->kw > 1 || c->kh > 1;
    img.premultiplied = c->alpha;
    img.t[0] = t[0], img.t[1] = t[1], img.t[2] = t[2], img.t[3] = t[3];
    img.scale_x = t[0] > 0 ? 1 / t[0] : 0;
    img.scale_y = t[3] > 0 ? 1 / t[3] : 0;
    img.width = c->width, img.height = c->height;
    img.rows_needed = need;
    img.row_slots = slots;
    int painter = HWIMG_PAINT_SOFTWARE;
    if (!hwimg_choose_painter(&img, &painter, &c->cache)) {
        // No card memory for the kernel: the host painter draws the image.
        if (err_code() != 902002) return 0;
        err_clear();
        return 1;
    }
    if (c->cache) c->cache->queue = si_queue(SI_QUEUE_MAIN);
    c->painter = painter == HWIMG_PAINT_FAST_COPY ? PAINT_COPY : painter == HWIMG_PAINT_CARD ? PAINT_CARD : PAINT_HOST;
    return 1;
}

static void drop_host_rows(rot_context *c)
{
    if (!c->rows) return;
    for (u32 i = 0; i <= c->mask; i++) {
        rot_row &r = c->rows[i];
        if (r.buf) {
            card_buffer_unpixels(r.buf);
            card_buffer_drop(r.buf);
        }
        r = rot_row{-1, nullptr, nullptr};
    }
}

void rot_reset(rot_context *c)
{
    if (c->cache) hwimg_cache_free(c->cache);
    c->cache = nullptr;
    drop_host_rows(c);
    lib_free(c->rows);
    c->rows = nullptr;
    c->begun = 0;
    if (c->in_use) {
        image_source *s = c->source;
        if (s->ops->rows_done) s->ops->rows_done(s);
        if (s->ops->use_end) s->ops->use_end(s);
        c->in_use = 0;
    }
}

// ---- Runs ----

static card_buffer *get_row(rot_context *c, i32 line)
{
    return c->source->ops->get_row(c->source, line, 0, c->width, 1);
}

// The host pixels of a source line (fetched once while the slot holds it).
static const u32 *host_line(rot_context *c, i32 line)
{
    rot_row &r = c->rows[(u32)line & c->mask];
    if (r.line == line) return r.px;
    if (r.buf) {
        card_buffer_unpixels(r.buf);
        card_buffer_drop(r.buf);
        r = rot_row{-1, nullptr, nullptr};
    }
    card_buffer *b = get_row(c, line);
    if (!b) return nullptr;
    u32 *px = card_buffer_pixels(b);
    if (!px) {
        card_buffer_drop(b);
        return nullptr;
    }
    r = rot_row{line, b, px};
    return px;
}

static inline u32 mul255(u32 x, u32 y) { return (x * y + 127u) / 255u; }

// n pixels from the fixed-point start (X, Y), weighed as the card does.
static card_buffer *host_run(rot_context *c, i64 X, i64 Y, i32 n)
{
    card_buffer *out = pixel_strip_new(0, (u32)n);
    if (!out) return nullptr;
    u32 *dst = out->data;
    i32 kw = c->kw, kh = c->kh;
    i64 round = (i64)1 << (c->shift - 1);
    for (i32 i = 0; i < n; i++) {
        i64 u = X + (i64)i * c->t0, v = Y + (i64)i * c->t1;
        i64 c0 = (u >> 24) - kw / 2, r0 = (v >> 24) + 1 - kh / 2;
        i64 acc[4] = {0, 0, 0, 0};
        for (i32 j = 0; j < kh; j++) {
            i64 line = r0 + j;
            line = line < 0 ? 0 : line >= c->height ? c->height - 1 : line;
            const u32 *row = host_line(c, (i32)line);
            if (!row) {
                card_buffer_drop(out);
                return nullptr;
            }
            for (i32 g = 0; g < kw; g++) {
                i64 col = c0 + g;
                col = col < 0 ? 0 : col >= c->width ? c->width - 1 : col;
                u32 p = row[col], a = p >> 24;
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
            for (int k = 0; k < 3 && a; k++) {
                u32 v = (128u + ((px >> (8 * k)) & 0xffu) * ((130560u / a + 1u) / 2u)) >> 8;
                r |= (v > 255 ? 255 : v) << (8 * k);
            }
            px = r;
        }
        dst[i] = px;
    }
    return out;
}

// A source line where the card can read it: rows that live only in host memory are copied into
// card memory (the card cannot reach every host page).
static card_buffer *card_row(rot_context *c, i32 line)
{
    card_buffer *row = get_row(c, line);
    if (!row || row->ops->card_address) return row;
    card_buffer *b = card_buffer_new((u32)c->width, 1);
    u32 *px = b ? card_buffer_pixels(row) : nullptr;
    if (px) {
        memcpy(card_buffer_own(b)->block, px, 4 * (size_t)c->width);
        card_buffer_unpixels(row);
    } else if (b) {
        card_buffer_drop(b);
        b = nullptr;
    }
    card_buffer_drop(row);
    return b;
}

// Makes the card's window hold source lines [lo, hi]: when they lie outside the current one,
// the window starts again at lo with every line it holds entered.  0 when it cannot (error).
static int card_window(rot_context *c, i32 lo, i32 hi)
{
    if (c->win_first <= lo && hi <= c->win_last) return 1;
    hwimg_drop_lines(c->cache, -1);
    c->win_first = 0, c->win_last = -1;
    // The window reaches ahead the way the rows move as the page goes down.
    if (c->to_source[3] < 0) lo = std::max(0, hi - (i32)c->capacity + 1);
    i32 last = lo + (i32)c->capacity - 1;
    if (last > c->height - 1) last = c->height - 1;
    if (hi > last) return err_fail(HWIMG_ERR_NO_ROW);
    for (i32 line = lo; line <= last; line++) {
        card_buffer *b = card_row(c, line);
        if (!b) {
            hwimg_drop_lines(c->cache, -1);
            return 0;
        }
        int ok = hwimg_cache_strip(c->cache, line, 0, (u32)c->width, b);
        card_buffer_drop(b);
        if (!ok) {
            hwimg_drop_lines(c->cache, -1);
            return 0;
        }
    }
    if (c->kw > 1) {
        // Taps one column past either edge read the rows' replicated edge words.
        hwimg_note_lines(c->cache, lo, 1, 1);
        hwimg_note_lines(c->cache, last, 1, 1);
    }
    c->win_first = lo, c->win_last = last;
    return 1;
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
    i32 i0 = (i32)std::fmax(lo, (f64)x), i1 = (i32)std::fmin(hi, (f64)x + count);
    while (i0 < i1 && !inside(c, i0, y)) i0++;
    while (i1 > i0 && !inside(c, i1 - 1, y)) i1--;
    *a = i0, *b = i1;
}

int rot_next_scanline(rot_context *c, i32 y, i32 x, i32 count, card_buffer **strip, i32 *out_x, i32 *out_n)
{
    *strip = nullptr;
    *out_x = x, *out_n = 0;
    if (!c->begun || count <= 0) return 1;
    i32 i0, i1;
    inside_run(c, y, x, count, &i0, &i1);
    if (i0 >= i1) return 1;
    i32 n = i1 - i0;
    const f64 *t = c->to_source;
    f64 px = t[0] * (i0 + 0.5) + t[2] * (y + 0.5) + t[4], py = t[1] * (i0 + 0.5) + t[3] * (y + 0.5) + t[5];
    f64 bx = px - 0.5 + (c->kw % 2 ? 0 : 0.5), by = py - 0.5 + (c->kh % 2 ? 0 : 0.5);
    i64 X = fixed_of(bx + 0.5), Y = fixed_of(by - 0.5);
    // The source lines the run reads.
    i64 v0 = Y, v1 = Y + (i64)(n - 1) * c->t1;
    i64 lo = (std::min(v0, v1) >> 24) + 1 - c->kh / 2, hi = (std::max(v0, v1) >> 24) + 1 - c->kh / 2 + c->kh - 1;
    lo = lo < 0 ? 0 : lo > c->height - 1 ? c->height - 1 : lo;
    hi = hi < 0 ? 0 : hi > c->height - 1 ? c->height - 1 : hi;
    card_buffer *b = nullptr;
    if (c->painter == PAINT_COPY) {
        card_buffer *row = card_row(c, (i32)(Y >> 24) + 1);
        if (row) {
            b = hwimg_copy_row(si_queue(SI_QUEUE_MAIN), row, 0, (i32)(X >> 24), (u32)n);
            card_buffer_drop(row);
        }
    } else if (c->painter == PAINT_CARD && hi - lo + 1 <= (i64)c->capacity) {
        if (card_window(c, (i32)lo, (i32)hi))
            b = hwimg_strip_for_band(c->cache, bx, by, (f64)hi + 0.5, (u32)n);
    }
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
