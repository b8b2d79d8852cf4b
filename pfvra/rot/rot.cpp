// Transformed images (see rot.h).
//
// Positions: the source position of device pixel (x, y) is to_source applied to its centre; the
// kernel's start point is that position less half a pixel (the pixel-centre grid), plus half a
// pixel on an axis with an even number of taps.  The card resamples from 24.24 fixed-point start
// points stepping by the fixed-point transform; the host painter steps the same fixed-point
// numbers, weighs with the same quantised taps and rounds the same way.
#include "pfvra/rot/rot_private.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/images/image_source.h"
#include "pfvra/images/raster.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/si/hwimg.h"
#include "pfvra/si/sds.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_buffer.h"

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
    c->granted = c->granted_min = -1;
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

// How many of the n additions of d to x (each sum rounded to nearest) can be taken as one, and
// the value they leave in *to; 0 when the next must be taken alone.  Every double of magnitude in
// [2^(e-1), 2^e) is a whole multiple of the unit u = 2^(e-53).  While a sum stays a unit inside
// that binade it rounds onto the same grid, and x + d, x a multiple of u, rounds to x + m u with
// m = d / u to the nearest whole number whatever x is (a tie, d / u ending in one half, rounds
// to even, which hangs on x: taken alone).  So k sums that stay within [2^(e-1) + u, 2^e - u]
// add k m u exactly; the bounds are checked on the last of them, the magnitudes moving one way.
static i64 run_of_sums(f64 x, f64 d, i64 n, f64 *to)
{
    if (!std::isfinite(x) || !std::isfinite(d) || x == 0) return 0;
    int e;
    std::frexp(x, &e);
    if (e < -1000) return 0;                      // units near the subnormals: taken alone
    const f64 q = std::ldexp(d, 53 - e);          // d in units (exact: a power of two)
    if (!(std::fabs(q) < 0x1p51) || q - std::floor(q) == 0.5) return 0;
    const i64 m = (i64)std::nearbyint(q);
    const i64 a = (i64)std::ldexp(std::fabs(x), 53 - e);   // |x| in units: [2^52, 2^53)
    const i64 low = ((i64)1 << 52) + 1, high = ((i64)1 << 53) - 1;
    const i64 dm = x > 0 ? m : -m;                // change of the magnitude per sum
    i64 k = n;
    if (dm > 0) k = std::min(k, (high - a) / dm);
    else if (dm < 0) k = std::min(k, (a - low) / -dm);
    else if (a < low || a > high) k = 0;
    if (k <= 0) return 0;
    const f64 v = std::ldexp((f64)(a + k * dm), e - 53);
    *to = x > 0 ? v : -v;
    return k;
}

f64 rot_add_times(f64 x, f64 d, i64 n)
{
    while (n > 0) {
        f64 to;
        const i64 k = n > 4 ? run_of_sums(x, d, n, &to) : 0;
        if (k > 0) {
            x = to, n -= k;
        } else {
            x += d, n--;
        }
    }
    return x;
}

void rot_step(const f64 in[2], f64 out[2], f64 dx, f64 dy, i64 n)
{
    f64 x = rot_add_times(in[0], dx, n), y = rot_add_times(in[1], dy, n);
    out[0] = x, out[1] = y;
}

int rot_scale_is_unity(f64 s, i32 n) { return s > 0 && std::fabs(s * n - n) < 0.5; }

void rot_scale_factors(f64 *sx, f64 *sy, const f64 m[6], int with_quality, f32 quality)
{
    *sx = std::hypot(m[0], m[1]), *sy = std::hypot(m[2], m[3]);
    if (with_quality) {
        f64 q = std::fmin(100.0, quality * 1.3333333333333333), f = 1 - ((100 - q) * 0.94 + 5) * 0.01;
        *sx *= f, *sy *= f;
    }
}

static void apply(const f64 m[6], f64 x, f64 y, f64 *ox, f64 *oy)
{
    *ox = m[0] * x + m[2] * y + m[4], *oy = m[1] * x + m[3] * y + m[5];
}

// Class 3 when device rows run along source rows (the image's top edge stays within one device
// row and a device row within one source row), 2 when they run along source columns, else 1.
static int classify(const rot_context *c)
{
    f64 w = c->width, h = c->height, dx[4], dy[4];
    const f64 corner[4][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    for (int i = 0; i < 4; i++) apply(c->to_device, corner[i][0], corner[i][1], &dx[i], &dy[i]);
    f64 x0 = std::floor(std::fmin(std::fmin(dx[0], dx[1]), std::fmin(dx[2], dx[3])));
    f64 y0 = std::floor(std::fmin(std::fmin(dy[0], dy[1]), std::fmin(dy[2], dy[3])));
    f64 x1 = std::ceil(std::fmax(std::fmax(dx[0], dx[1]), std::fmax(dx[2], dx[3])));
    f64 y1 = std::ceil(std::fmax(std::fmax(dy[0], dy[1]), std::fmax(dy[2], dy[3])));
    f64 s[3][2];
    apply(c->to_source, x0, y0, &s[0][0], &s[0][1]);
    apply(c->to_source, x1, y0, &s[1][0], &s[1][1]);
    apply(c->to_source, x0, y1, &s[2][0], &s[2][1]);
    if (std::fabs(dy[0] - dy[1]) < 1 && std::fabs(s[0][1] - s[1][1]) < 1) return 3;
    if (std::fabs(dy[0] - dy[2]) < 1 && std::fabs(s[0][1] - s[2][1]) < 1) return 2;
    return 1;
}

// Sub-samples and interpolation from the style (or, automatic, from the scale and the quality),
// the filter's kernel and weights, and the step vectors.
static void choose_sampling(rot_context *c)
{
    const gc_image_style &s = c->style;
    int xs = 1, ys = 1, interp = 0;
    if (s.mode == 0 || s.mode == 1) {
        xs = s.x_samples < 1 ? 1 : s.x_samples > MAX_TAPS ? MAX_TAPS : s.x_samples;
        ys = s.y_samples < 1 ? 1 : s.y_samples > MAX_TAPS ? MAX_TAPS : s.y_samples;
        interp = s.mode == 1;
    } else if (c->quality > 0.1f) {
        // Device pixels per source pixel along each axis: sub-samples where the image shrinks,
        // interpolation where it grows (or turns with a single sample on an axis).
        f64 sx, sy;
        rot_scale_factors(&sx, &sy, c->matrix, 0, c->quality);
        f64 ppx = c->desc.pixels_per_mm_x > 0 ? c->desc.pixels_per_mm_x : IMAGE_DEFAULT_RESOLUTION;
        f64 ppy = c->desc.pixels_per_mm_y > 0 ? c->desc.pixels_per_mm_y : IMAGE_DEFAULT_RESOLUTION;
        f64 l = std::fabs(sx / ppx), t = std::fabs(sy / ppy);
        f64 q = std::fmin(100.0, c->quality * 1.3333333333333335), m = (100 - q) * 0.07, o = 1 / (m + 1.01);
        xs = l < o ? 2 : 1;
        ys = t < o ? 2 : 1;
        interp = l >= m + 1.005 || t >= m + 1.005;
        const f64 *a = c->matrix;
        if (!interp && (xs == 1 || ys == 1) && (std::fabs(a[0]) > 0.001 || std::fabs(a[3]) > 0.001) &&
            (std::fabs(a[1]) > 0.001 || std::fabs(a[2]) > 0.001))
            interp = 1;
    }
    c->kw = xs, c->kh = ys, c->interpolate = interp;
    f64 kernel[MAX_TAPS * MAX_TAPS];
    rotp_make_kernel(s.filter, xs, ys, kernel);
    rotp_filter_weights(c, kernel);
    if (xs <= CARD_TAPS && ys <= CARD_TAPS)
        for (int j = 0; j < ys; j++)
            for (int i = 0; i < xs; i++) c->weights[i * ys + j] = c->iweights[j * xs + i];   // column groups
    const f64 *t = c->to_source;
    f64 e = 1.0 / xs;
    c->step_x[0] = e * t[0], c->step_x[1] = e * t[1];
    if (c->cls == 2) c->step_x[0] = 0;
    if (c->cls == 3) c->step_x[1] = 0;
    e = 1.0 / ys;
    c->step_y[0] = e * t[2], c->step_y[1] = e * t[3];
    rot_step(c->step_x, c->pixel_x, c->step_x[0], c->step_x[1], xs - 1);
    for (int k = 0; k < 2; k++) c->inverse_x[k] = std::fabs(c->pixel_x[k]) <= 0.00001 ? 0 : 1 / c->pixel_x[k];
}

// The card's number forms: a 24.24 pair read back as one value, a 20-bit tap.
i64 rot_fixed_of(f64 v)
{
    u32 ip, f;
    sds_fixed_24(v, &ip, &f);
    return (i64)((i32)(ip << 8) >> 8) * (1 << 24) + (i64)(f & 0xffffffu);
}

// The taps the card weighs with: the weights normalised to sum 1, in the kernel's fixed-point
// class (none for kernels wider than the card's).
static void quantise(rot_context *c)
{
    c->t0 = rot_fixed_of(c->to_source[0]);
    c->t1 = rot_fixed_of(c->to_source[1]);
    if (c->kw > CARD_TAPS || c->kh > CARD_TAPS) return;
    int n = c->kw * c->kh;
    f64 sum = 0, w[CARD_TAPS * CARD_TAPS] = {};
    for (int i = 0; i < n; i++) sum += c->weights[i];
    for (int i = 0; i < n; i++) w[i] = sum != 0 ? c->weights[i] / sum : c->weights[i];
    int a = sds_kernel_class(w, n, 0);
    if (a < 0) a = 0;
    c->shift = 26 - 2 * a;
    f64 scale = std::ldexp(1.0, c->shift);
    for (int i = 0; i < n; i++) c->taps[i] = (i32)((u32)sds_round(w[i] * scale) << 12) >> 12;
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
// window and the host's rows go back over lines), the order the device rows reach them in, the
// source rectangle the device rectangle's footprint needs (its bounding box, half a pixel wider
// each way for interpolation, cut to the image: x0, y0, x1, y1, and its rows as the window) and
// the render quality.
static int use_source(rot_context *c)
{
    image_source *s = c->source;
    image_description req = c->desc;
    const f64 *t = c->to_source;
    const i32 *r = c->rect;
    req.flags |= IMAGE_RANDOM;
    req.row_order = t[1] > 0 || (t[1] == 0 && t[3] > 0) ? 1 : 2;
    f64 x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (int k = 0; k < 4; k++) {
        f64 dx = r[0] + (k & 1 ? r[2] : 0), dy = r[1] + (k & 2 ? r[3] : 0), x, y;
        apply(t, dx, dy, &x, &y);
        x0 = std::fmin(x0, x), y0 = std::fmin(y0, y), x1 = std::fmax(x1, x), y1 = std::fmax(y1, y);
    }
    auto cut = [](f64 v, i32 size) { return (i32)std::fmin(std::fmax(v, 0.0), (f64)size); };
    req.box[0] = cut(std::floor(x0 - 0.5), c->width), req.box[1] = cut(std::floor(y0 - 0.5), c->height);
    req.box[2] = cut(std::floor(x1 - 0.5) + 2, c->width), req.box[3] = cut(std::floor(y1 - 0.5) + 2, c->height);
    req.first_row = req.box[1], req.last_row = req.box[3] - 1;
    memcpy(c->request_box, req.box, sizeof c->request_box);
    req.jpeg_quality = c->quality;
    if (s->ops->use_begin && !s->ops->use_begin(s, &req)) return 0;
    c->in_use = 1;
    image_description got{};
    return !s->ops->prepare || s->ops->prepare(s, &got);
}

// The converter from the image's colour space into the render space: for sources that are no file
// reader (readers deliver render-space pixels through their own converters) and name a table
// space of up to three channels.  1 with c->convert set or left null, 0 after an error.
static int colour_setup(rot_context *c)
{
    i32 space = c->desc.color_space;
    if ((c->desc.flags & IMAGE_FROM_READER) || space <= 0 || !csc_space_valid(space)) return 1;
    csc_converter *cv = csc_to_render_converter(space, nullptr);
    if (!cv) return 0;
    if (csc_is_identity(cv) || csc_input_channels(cv) > 3 || csc_output_channels(cv) > 3) {
        csc_release(cv);
        return 1;
    }
    c->convert = cv;
    return 1;
}

// The placement of a pass over rect: the description, the transforms, the class, the sampling
// and, for one sample at unit scale without a turn, exact unit steps so that pixels map one to
// one.  1, 2 when the image is too small to draw, 0 after an error.
static int place(rot_context *c, const i32 rect[4], f32 quality)
{
    memcpy(c->rect, rect, sizeof c->rect);
    c->quality = quality;
    if (!describe(c)) return 0;
    int placed = compute_transforms(c);
    if (placed != 1) return placed;
    f64 *t = c->to_source;
    c->cls = mtx_invert(t, c->to_device) ? classify(c) : (err_clear(), 1);
    choose_sampling(c);
    bool turned = t[1] != 0 || t[2] != 0;
    if (c->kw == 1 && c->kh == 1 && !c->interpolate && !turned && hwimg_scale_is_unity(1 / t[0], c->width) &&
        hwimg_scale_is_unity(1 / t[3], c->height)) {
        t[0] = t[3] = 1.0;
        c->step_x[0] = c->pixel_x[0] = c->inverse_x[0] = 1.0;
        c->step_y[1] = 1.0;
    }
    return 1;
}

int rot_plan(rot_context *c, const i32 rect[4], f32 quality)
{
    c->granted = c->granted_min = -1;
    c->overlap_need = c->overlap_spare = c->overlap_min = -1;
    c->row_bytes = c->strip_bytes = 0;
    c->preferred_budget = c->min_budget = 0;
    if (c->begun) return 1;
    int placed = place(c, rect, quality);
    if (placed != 1) return placed == 2;
    memcpy(c->plan_rect, rect, sizeof c->plan_rect);
    c->plan_quality = quality;
    rot_walk_sizes(c);
    rot_budget(c, 1);
    c->budget = c->preferred_budget;
    c->row_bytes = 4 * (i64)rect[2];
    c->strip_bytes = 4 * (i64)c->rows_per_strip * c->width;
    return 1;
}

i64 rot_pass_budget(rot_context *c)
{
    bool planned = c->granted >= 0 && !memcmp(c->plan_rect, c->rect, sizeof c->rect) && c->plan_quality == c->quality;
    i64 b = planned ? c->granted : rot_budget_cap();
    if (planned && c->granted_min >= 0) c->min_budget = c->granted_min;
    c->granted = -1;
    return b;
}

i64 rot_plan_amount(void)
{
    i64 b = rot_budget_cap();
    if (!host_only && si_board_open()) {
        i64 card = card_render_budget(nullptr);
        if (card > 0 && card < b) b = card;
    }
    return b;
}

// One-sample interpolation along source rows keeps each run's columns (rot_private.h): room for
// runs as wide as the rectangle.  1, or 0 when the room could not be had.
static int level_setup(rot_context *c)
{
    if (c->kind_main < 11 || c->kind_main > 13 || c->step_x[1] != 0 || c->rect[2] < 1 || c->rect[2] > (1 << 26))
        return 1;
    const i32 cap = c->rect[2];
    c->level.col = (i32 *)lib_alloc_or_fail((u32)cap * 5u);
    if (!c->level.col) return 0;
    c->level.frac = (u8 *)(c->level.col + cap);
    c->level.cap = cap, c->level.n = 0;
    return 1;
}

int rot_begin(rot_context *c, const i32 rect[4], f32 quality, int colour_needed)
{
    rot_reset(c);
    c->colour_needed = colour_needed;
    int placed = place(c, rect, quality);
    if (placed != 1) return placed == 2;   // 2: nothing to draw (not begun, so no runs)
    if (!use_source(c)) return 0;
    if (colour_needed && !colour_setup(c)) return 0;
    f64 *t = c->to_source;
    bool turned = t[1] != 0 || t[2] != 0;
    // Interpolation and kernels wider than the card's go to the software routines; the card's
    // arithmetic serves the rest, on the card or on the host alike.
    int soft = c->interpolate || c->kw > CARD_TAPS || c->kh > CARD_TAPS;
    // A single tap blends nothing: its pixels pass as they are, not premultiplied and back.
    c->alpha = !soft && colour_needed && (c->desc.flags & IMAGE_ALPHA) && c->kw * c->kh > 1;
    c->premultiply = soft && colour_needed && (c->desc.flags & IMAGE_ALPHA);
    // The software routines read only the footprint's columns (the request's box); the card and
    // its arithmetic read whole rows.
    c->span_x = 0, c->span_n = c->width;
    if (soft && c->request_box[2] > c->request_box[0])
        c->span_x = c->request_box[0], c->span_n = c->request_box[2] - c->request_box[0];
    c->private_rows = c->premultiply;
    quantise(c);
    c->win_first = 0, c->win_last = -1;
    c->limits_row = INT32_MIN;
    c->cur_y = INT32_MIN;
    if (soft) {
        // The rows the footprint walk names, within the memory budget.
        if (!rot_walk_setup(c)) return 0;
        c->begun = 1;
        c->painter = PAINT_SOFT;
        rotp_choose(c);
        return level_setup(c);
    }
    // The window of lines the bands read within the pass's budget, and the host's rows for them.
    c->budget = rot_pass_budget(c);
    c->band_first = 1, c->band_last = 0, c->card_band_rows = 0;
    c->held = c->held_peak = c->strays = c->card_peak = 0;
    u32 need = (u32)rot_card_window_lines(c);
    c->capacity = need;
    u32 slots = pow2_at_least(need + 4);
    c->rows = (rot_row *)lib_calloc_or_fail(slots, sizeof(rot_row));
    if (!c->rows) return 0;
    c->mask = slots - 1;
    for (u32 i = 0; i < slots; i++) c->rows[i].line = -1;
    c->walking = 1;
    c->begun = 1;
    c->painter = PAINT_HOST;
    // The card takes kernels of up to three taps a side, which the window's one pad row and the
    // rows' one edge word each side serve.
    if (host_only || !si_board_open()) return 1;
    hwimg_image img{};
    img.method = turned ? 1 : 3;
    img.kernel_width = c->kw, img.kernel_height = c->kh;
    img.weights = c->weights;
    img.edge = c->kw > 1 || c->kh > 1;
    img.premultiplied = c->alpha;
    img.up = t[3] < 0;   // the window reaches up the image as the page goes down
    img.t[0] = t[0], img.t[1] = t[1], img.t[2] = t[2], img.t[3] = t[3];
    img.scale_x = t[0] > 0 ? 1 / t[0] : 0;
    img.scale_y = t[3] > 0 ? 1 / t[3] : 0;
    img.width = c->width, img.height = c->height;
    img.rows_needed = need;
    img.row_slots = slots;
    int painter = HWIMG_PAINT_SOFTWARE;
    if (!hwimg_choose_painter(&img, &painter, &c->cache)) {
        // No card memory for the kernel: the host draws the image with the card's arithmetic.
        if (err_code() != 902002) return 0;
        err_clear();
        return 1;
    }
    if (c->cache) c->cache->queue = si_queue(SI_QUEUE_MAIN);
    c->painter = painter == HWIMG_PAINT_FAST_COPY ? PAINT_COPY : painter == HWIMG_PAINT_CARD ? PAINT_CARD : PAINT_HOST;
    return 1;
}

int rot_covers_rect(rot_context *c, const i32 rect[4], int *covers)
{
    *covers = 0;
    memcpy(c->rect, rect, sizeof c->rect);
    if (!describe(c)) return 0;
    int placed = compute_transforms(c);
    if (placed != 1) return placed == 2;
    f64 f = std::max(1.0, std::max(rect[2], rect[3]) * 0.0001);
    f64 x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    const f64 corner[4][2] = {{(f64)rect[0], (f64)rect[1]},
                              {(f64)rect[0] + rect[2], (f64)rect[1]},
                              {(f64)rect[0], (f64)rect[1] + rect[3]},
                              {(f64)rect[0] + rect[2], (f64)rect[1] + rect[3]}};
    for (const auto &k : corner) {
        f64 x, y;
        apply(c->to_source, k[0], k[1], &x, &y);
        x0 = std::fmin(x0, x), y0 = std::fmin(y0, y), x1 = std::fmax(x1, x), y1 = std::fmax(y1, y);
    }
    *covers = f < x0 && f < y0 && x1 < c->width - f && y1 < c->height - f;
    return 1;
}

void rot_sampling(const rot_context *c, int *xs, int *ys, int *interpolate, int kinds[3])
{
    *xs = c->kw, *ys = c->kh, *interpolate = c->interpolate;
    bool soft = c->painter == PAINT_SOFT;
    kinds[0] = soft ? c->kind_main : -1;
    kinds[1] = soft ? c->kind_trail : -1;
    kinds[2] = soft ? c->kind_lead : -1;
}

void rot_reset(rot_context *c)
{
    if (c->cache) c->card_peak = (i64)c->cache->held_peak;
    if (c->cache) hwimg_cache_free(c->cache);
    c->cache = nullptr;
    rot_drop_rows(c);
    lib_free(c->rows);
    c->rows = nullptr;
    lib_free(c->level.col);
    c->level.col = nullptr, c->level.frac = nullptr;
    c->level.cap = c->level.n = 0;
    c->walking = 0;
    c->begun = 0;
    c->failed = 0;
    if (c->convert) csc_release(c->convert);
    c->convert = nullptr;
    if (c->in_use) {
        image_source *s = c->source;
        if (s->ops->rows_done) s->ops->rows_done(s);
        if (s->ops->use_end) s->ops->use_end(s);
        c->in_use = 0;
    }
}

