// Filter nodes: gradients, convolutions and the unsharp mask, with the replacements of trivial
// kernels.  The renderer applies the kernels; here they are only built.
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob_filter.h"
#include "pfvra/gob/gob_private.h"
#include "pfvra/gob/paint.h"

// Common exit for refused input: n is freed only if nobody holds it, so a caller's own node
// survives. Code 0 adds no error of its own and is used where the step that failed is left to
// report it.
static gob_node *fail_node(gob_node *n, int code)
{
    gob_drop_unheld(n);
    if (code) err_issue(code);
    return nullptr;
}

// ---- node constructors ----

static gob_node *filter_node(i32 op, u32 type, gob_node *child, f64 *kernel, i32 mask, i32 colour,
                             int hold)
{
    // Takes over both child and kernel: on failure the kernel is freed and the child detached, so
    // callers must touch neither afterwards.
    gob_node *n = gob_node_alloc(GOB_COLOUR_OP, op, type, hold);
    if (!n) {
        lib_free(kernel);
        gob_detach(child);
        return nullptr;
    }
    // Both links name the same child; the bounds pass follows b, the working operand.
    n->a = n->b = child;
    n->c.bytes[0] = (u8)mask, n->c.bytes[1] = (u8)(colour != 0);
    n->d.p = kernel;
    return n;
}

gob_node *gob_node_gradient(gob_node *child, f64 *kernels, i32 count, i32 size, i32 channel_mask,
                            i32 colour_switch, int hold)
{
    gob_node *n = filter_node(GOB_OP_GRADIENT, 2, child, kernels, channel_mask, colour_switch, hold);
    if (!n) return nullptr;
    // A gradient's channels are differences, not colours. The flag makes gob_composite,
    // gob_gradient and gob_convolve refuse the node as an operand, while colour matrices and
    // converters still accept it.
    n->kind_flags = GOB_RAW;
    // Each field is one byte, so count and size must already lie in 1..255, as gob_gradient
    // checks. The bounds pass uses k as both width and height when it widens the region.
    n->e.grad.n = (u8)count, n->e.grad.k = (u8)size;
    return n;
}

gob_node *gob_node_convolution(gob_node *child, f64 *kernel, i32 width, i32 height,
                               i32 channel_mask, i32 colour_switch, const u8 *zero_points,
                               int hold)
{
    gob_node *n = filter_node(GOB_OP_CONVOLUTION, 3, child, kernel, channel_mask, colour_switch, hold);
    if (!n) return nullptr;
    n->e.conv.h = (i16)height, n->e.conv.w = (i16)width;
    // The f slot carries zero points here but a mask pointer in the masked variant, so the
    // operation code decides how it may be read.
    if (zero_points) memcpy(n->f.bytes, zero_points, 4);
    return n;
}

gob_node *gob_node_convolution_masked(gob_node *child, f64 *kernel, i32 width, i32 height,
                                      i32 channel_mask, i32 colour_switch, f32 *mask, int hold)
{
    gob_node *n = filter_node(GOB_OP_MASKED_CONVOLUTION, 4, child, kernel, channel_mask,
                              colour_switch, hold);
    // filter_node has already freed the kernel and detached the child; only the mask is still
    // owned here.
    if (!n) {
        lib_free(mask);
        return nullptr;
    }
    n->e.conv.h = (i16)height, n->e.conv.w = (i16)width;
    n->f.p = mask;
    return n;
}

// ---- constant paints ----

gob_node *gob_constant_paint(f32 opacity, i32 space, int hold)
{
    i32 render = csc_render_space();
    f32 v[CSC_CHANNELS] = {0};
    // The colour is value 0 of the caller's space, which need not be 0 in the render space and so
    // goes through a converter. At opacity 0 the colour cannot show, and the conversion is
    // skipped.
    if (space != render && opacity != 0) {
        csc_converter *c = gob_space_converter(space, 1);
        int ok = c && csc_convert_colour(c, v, v);
        csc_release(c);
        if (!ok) return nullptr;
    }
    gc_colour_side colour{};
    colour.c[0].channels = 3;
    const csc_bound *b = render > 0 ? csc_space_bounds(render) : nullptr;
    // Paint colours are stored as fractions of the channel's bounds: with bounds -100..100 a value
    // of 0 becomes 0.5. Values outside the bounds are clamped, and an empty range gives 0.
    for (int i = 0; i < 3; i++) {
        f32 lo = b ? b[i].min : 0, hi = b ? b[i].max : 1;
        f32 x = hi > lo ? (v[i] - lo) / (hi - lo) : 0;
        colour.c[0].v[i] = x < 0 ? 0 : x > 1 ? 1 : x;
    }
    gc_opacity_side o{};
    o.v[0] = opacity;
    paint *p = paint_lookup(GC_FLAT, &colour, render, GC_FLAT, &o);
    return p ? gob_node_paint(p, hold, 0) : nullptr;
}

// ---- gradient ----

// Sign pattern of a k × k kernel: a vertical difference keeps one sign along every row and mixes
// signs (or is zero) down every column; a horizontal one the other way round.
static bool one_sign(const f64 *w, i32 k, i32 line, bool row)
{
    // Weights within 1e-6 of zero count as neither sign, so rounding noise in a computed kernel
    // does not spoil the pattern. A line of zeros therefore passes.
    bool pos = false, neg = false;
    for (i32 i = 0; i < k; i++) {
        f64 v = row ? w[line * k + i] : w[i * k + line];
        pos |= v > 1e-6, neg |= v < -1e-6;
    }
    return !(pos && neg);
}

// Complement of one_sign, except that an all-zero line passes both tests. This lets the zero
// middle line of a difference kernel through in either direction.
static bool mixed_or_zero(const f64 *w, i32 k, i32 line, bool row)
{
    bool pos = false, neg = false;
    for (i32 i = 0; i < k; i++) {
        f64 v = row ? w[line * k + i] : w[i * k + line];
        pos |= v > 1e-6, neg |= v < -1e-6;
    }
    return (pos && neg) || (!pos && !neg);
}

// Example for k = 3: rows (-1 -1 -1), (0 0 0), (1 1 1) form a vertical difference, since each row
// keeps one sign and each column mixes them. The transposed kernel passes only with vertical
// false.
static bool difference(const f64 *w, i32 k, bool vertical)
{
    for (i32 l = 0; l < k; l++)
        if (!one_sign(w, k, l, vertical) || !mixed_or_zero(w, k, l, !vertical)) return false;
    return true;
}

// Kernels follow the matrix: a vertical and a horizontal difference combine like the components
// of a gradient; any other set is scaled by the matrix's mean scale.
static void follow_matrix(f64 *w, i32 n, i32 k, f64 s, const f64 *m)
{
    i32 kk = k * k;
    if (n == 2) {
        i32 h = -1;
        if (difference(w, k, false) && difference(w + kk, k, true)) h = 0;
        else if (difference(w, k, true) && difference(w + kk, k, false)) h = 1;
        // h is the index of the horizontal kernel, so either order is accepted and each result
        // goes back to its own place. Both old weights are read into x and y first, because
        // writing H[i] would otherwise corrupt the value V[i] needs.
        if (h >= 0) {
            f64 *H = w + h * kk, *V = w + (1 - h) * kk;
            for (i32 i = 0; i < kk; i++) {
                f64 x = H[i], y = V[i];
                H[i] = s * (m[0] * x + m[1] * y);
                V[i] = s * (m[2] * x + m[3] * y);
            }
            return;
        }
    }
    // Root mean square of the two singular values: a uniform scaling by 2 gives sqrt(8 / 2) = 2,
    // and a pure rotation gives 1, leaving only s.
    f64 f = s * sqrt((m[0] * m[0] + m[1] * m[1] + m[2] * m[2] + m[3] * m[3]) / 2);
    for (i32 i = 0; i < n * kk; i++) w[i] *= f;
}

// The default: four 3 × 3 differences of the centre with its neighbour above, right, below, left.
static void default_gradient(f64 *w)
{
    memset(w, 0, 36 * sizeof(f64));
    // Indices into a row-major 3 × 3 grid whose centre is 4. With four kernels the set is not a
    // pair, so follow_matrix only scales it.
    const i32 neighbour[4] = {1, 5, 7, 3};
    for (i32 i = 0; i < 4; i++) w[9 * i + 4] = 1, w[9 * i + neighbour[i]] = -1;
}

gob_node *gob_gradient(gob_node *n, i32 count, i32 size, const f64 *kernels, f64 scale,
                       i32 channel_mask, i32 colour_switch, const f64 *matrix, i32 space)
{
    if (n->kind_flags & GOB_RAW) return fail_node(n, ERR_GOB_RAW_OPERAND);
    if (space == CSC_CMYK_IMAGE_SETTER) return fail_node(n, ERR_GOB_GRADIENT_CMYK);
    if (!kernels) count = 4, size = 3;
    // The node keeps both in a byte.
    if (count < 1 || count > 255 || size < 1 || size > 255) {
        gob_drop_unheld(n);
        bool c = count < 1 || count > 255;
        err_issue_sd(ERR_GOB_FILTER_SIZE, c ? "gradient kernel count" : "gradient kernel size", c ? count : size);
        return nullptr;
    }
    // With both values at most 255 the product is at most 16581375, so the narrowing casts below
    // lose nothing, and the byte size also fits in 32 bits.
    u64 cells = (u64)count * size * size;
    if (cells > GOB_KERNEL_MAX_CELLS) {
        gob_drop_unheld(n);
        return (gob_node *)(err_issue_d(ERR_GOB_KERNEL_MEMORY, (i32)cells), nullptr);
    }
    f64 *w = (f64 *)lib_alloc_or_fail((u32)cells * (u32)sizeof(f64));
    // The kernel is allocated before n is attached, so a failed allocation leaves n as it came and
    // fail_node can apply the usual rule.
    gob_node *u = w ? gob_use(n) : nullptr;
    if (!u) {
        lib_free(w);
        return fail_node(n, 0);
    }
    if (kernels) memcpy(w, kernels, cells * sizeof(f64));
    else default_gradient(w);
    follow_matrix(w, count, size, scale, matrix);
    u = gob_to_space(u, space, nullptr);
    // gob_to_space has already detached the input on failure, leaving just the kernel to free.
    if (!u) {
        lib_free(w);
        return nullptr;
    }
    // The result is raw, so no converter leads back to the render space, unlike in gob_convolve.
    return gob_node_gradient(u, w, count, size, channel_mask, colour_switch, GOB_HOLD_HANDLE);
}

// ---- convolution ----

// A 1 × 1 kernel of weight w needs no convolution: the identity, a constant paint, or a colour
// matrix that scales the selected channels.
static gob_node *single_weight(gob_node *n, f64 w, const gob_conv_request *r)
{
    // Same tolerance as near_identity: for channel values up to 1 the error stays below half of a
    // 1/255 step.
    const f64 eps = 1.0 / 512;
    i32 mask = r->channel_mask;
    if (fabs(w - 1) <= eps) return n;
    if (fabs(w) <= eps && (mask & GOB_CH_OPACITY)) {
        gob_drop_unheld(n);
        return gob_constant_paint(0, r->space, GOB_HOLD_HANDLE);
    }
    if (fabs(w) <= eps && (mask & 14) == 14) {
        // Selected colours all become 0 while opacity is kept: an opaque constant paint "in" n
        // takes its opacity from n. The paint is created unheld, so gob_composite either attaches
        // it or frees it.
        gob_node *p = gob_constant_paint(1, r->space, 0);
        if (!p) return fail_node(n, 0);
        return gob_composite(p, GOB_IN, n, csc_render_space());
    }
    // The division cannot meet zero: a near-zero w with opacity selected has returned above, and
    // otherwise op is 1. For w = 0.5 with all channels selected, the switch on gives colour 1 and
    // opacity 0.5; switched off, both are 0.5.
    f64 op = (mask & GOB_CH_OPACITY) ? w : 1;
    f64 colour = r->colour_switch ? w / op : w;
    f32 m[20] = {0};
    for (int i = 0; i < 3; i++) m[6 * i] = (mask & (8 >> i)) ? (f32)colour : 1;
    m[18] = (f32)op;
    return gob_apply_colour_matrix(n, m, 0, r->space);
}

// Owns r->mask from the start: each early return frees it or hands it to the node. n is attached
// only once a real convolution is known to be needed, so the trivial cases can still return n
// itself.
gob_node *gob_convolve(gob_node *n, gob_conv_request *r)
{
    kernel_grid g;
    gob_node *u = nullptr, *conv = nullptr;
    if (n->kind_flags & GOB_RAW) {
        lib_free(r->mask);
        return fail_node(n, ERR_GOB_RAW_OPERAND);
    }
    if (r->channel_mask == 0) {
        lib_free(r->mask);
        return n;
    }
    if (!kernel_grid_init(&g, r) || !kernel_grid_sample(&g, r)) goto fail;
    kernel_normalise(g.weights, g.width * g.height, g.half_height * g.width + g.half_width, r->target_sum);
    // Added after normalising, so that it is not scaled with the other weights, and before
    // trimming, while the centre index still matches the grid.
    g.weights[g.half_height * g.width + g.half_width] += r->centre_add;
    kernel_trim(&g);
    if (g.width == 1 && g.height == 1) {
        f64 w = g.weights[0];
        lib_free(g.weights), lib_free(r->mask);
        return single_weight(n, w, r);
    }
    if (!(u = gob_use(n))) goto fail;
    if (!(u = gob_to_space(u, r->space, nullptr))) {
        // The input is already detached by gob_to_space; clearing n keeps the shared exit from
        // dropping it a second time.
        n = nullptr;
        goto fail;
    }
    {
        // In the render space the convolution is itself the result and is held by a handle;
        // otherwise the converter added by gob_from_space becomes its parent and holds it.
        int hold = r->space == csc_render_space() ? GOB_HOLD_HANDLE : GOB_HOLD_PARENT;
        u8 zero[4];
        gob_zero_points(r->space, zero);
        bool zp = !r->colour_switch && !r->unsharp;
        conv = r->mask ? gob_node_convolution_masked(u, g.weights, g.width, g.height, r->channel_mask,
                                                     r->colour_switch, r->mask, hold)
                       : gob_node_convolution(u, g.weights, g.width, g.height, r->channel_mask,
                                              r->colour_switch, zp ? zero : nullptr, hold);
    }
    return conv ? gob_from_space(conv, r->space) : nullptr;
fail:
    lib_free(g.weights), lib_free(r->mask);
    gob_drop_unheld(n);
    return nullptr;
}

// Refuses the space before any kernel work, with an error code specific to the entry point. The
// requests passed here carry no mask, so there is nothing else to free.
static gob_node *convolve(gob_node *n, gob_conv_request &r, int cmyk_code)
{
    if (r.space == CSC_CMYK_IMAGE_SETTER) return fail_node(n, cmyk_code);
    return gob_convolve(n, &r);
}

// Value initialisation matters: mask, centre_add, unsharp and the unused kernel sources stay zero
// or null unless an entry point sets them.
static gob_conv_request request(i32 kind, f64 radius, int supersample, i32 mask, i32 colour,
                                f64 target, const f64 *matrix, i32 space)
{
    gob_conv_request r{};
    r.kind = kind, r.radius = radius, r.supersample = supersample, r.channel_mask = mask;
    r.colour_switch = colour, r.target_sum = target, r.matrix = matrix, r.space = space;
    return r;
}

gob_node *gob_convolve_func(gob_node *n, gob_point_fn fn, void *data, f64 radius, int supersample,
                            i32 mask, i32 colour, f64 target, const f64 *matrix, i32 space)
{
    gob_conv_request r = request(GOB_KERNEL_POINT, radius, supersample, mask, colour, target, matrix, space);
    r.point = fn, r.data = data;
    return convolve(n, r, ERR_GOB_CONV_FUNC_CMYK);
}

gob_node *gob_convolve_integral_func(gob_node *n, gob_integral_fn fn, void *data, f64 radius,
                                     i32 mask, i32 colour, f64 target, const f64 *matrix, i32 space)
{
    gob_conv_request r = request(GOB_KERNEL_INTEGRAL, radius, 0, mask, colour, target, matrix, space);
    r.integral = fn, r.data = data;
    return convolve(n, r, ERR_GOB_CONV_INTEGRAL_CMYK);
}

gob_node *gob_convolve_regular_table(gob_node *n, i32 size, const f64 *table, f64 radius,
                                     int supersample, i32 mask, i32 colour, f64 target,
                                     const f64 *matrix, i32 space)
{
    gob_conv_request r = request(GOB_KERNEL_REGULAR, radius, supersample, mask, colour, target, matrix, space);
    r.nx = r.ny = size, r.table = table;
    if (size < 1 || !table) {
        gob_drop_unheld(n);
        return (gob_node *)(err_issue_sd(ERR_GOB_FILTER_SIZE, "table size", size), nullptr);
    }
    return convolve(n, r, ERR_GOB_CONV_REGULAR_CMYK);
}

gob_node *gob_convolve_general_table(gob_node *n, i32 nx, i32 ny, const f64 *xs, const f64 *ys,
                                     const f64 *weights, f64 radius, int supersample, i32 mask,
                                     i32 colour, f64 target, const f64 *matrix, i32 space)
{
    gob_conv_request r = request(GOB_KERNEL_GENERAL, radius, supersample, mask, colour, target, matrix, space);
    r.nx = nx, r.ny = ny, r.xs = xs, r.ys = ys, r.table = weights;
    if (nx < 1 || ny < 1 || !xs || !ys || !weights) {
        gob_drop_unheld(n);
        return (gob_node *)(err_issue_sd(ERR_GOB_FILTER_SIZE, "table size", nx < 1 ? nx : ny), nullptr);
    }
    return convolve(n, r, ERR_GOB_CONV_GENERAL_CMYK);
}

// ---- unsharp mask ----

struct gauss {
    f64 amount, radius;
};

// −amount·e^(−q) / (2π·r²), q = (x² + y²) / (2r²), cut off where q > 4.5 (three radii).
static f64 unsharp_kernel(void *data, f64 x, f64 y)
{
    const gauss *g = (const gauss *)data;
    f64 q = (x * x + y * y) / (2 * g->radius * g->radius);
    // At a distance of three radii q = 9r² / 2r² = 4.5, which matches the 3 × radius support
    // requested in gob_unsharp_mask.
    if (q > 4.5) return 0;
    return -g->amount * exp(-q) / (2 * M_PI * g->radius * g->radius);
}

// The weight record of the thresholds: opacity = slope × (mean of the selected channels) +
// offset; the colour rows are the identity.
static f32 *threshold_mask(f64 low, f64 high, i32 channel_mask)
{
    // Thresholds at least 0.9/255 apart give a ramp: low 0.2 and high 0.6 yield slope 2.5 and
    // offset -0.5, so a mean of 0.2 maps to 0 and 0.6 to 1.
    f64 slope, offset;
    if (fabs(high - low) >= 0.9 / 255) {
        slope = 1 / (high - low), offset = -low / (high - low);
    } else if (high < low) {
        slope = -255 / 0.9, offset = (std::floor(high * 255) + 0.95) / 0.9;
    } else {
        // Nearly equal thresholds become a step between two neighbouring 8-bit levels, avoiding a
        // division by almost zero. For low = high = 0.5 the floor is 127: level 127 gives about
        // -0.06 and level 128 about 1.06. The branch above is the falling counterpart.
        slope = 255 / 0.9, offset = -(std::floor(low * 255) + 0.05) / 0.9;
    }
    f32 *m = (f32 *)lib_calloc_or_fail(20, sizeof(f32));
    if (!m) return nullptr;
    m[0] = m[6] = m[12] = 1;
    int selected = 0;
    for (int i = 0; i < 4; i++) selected += (channel_mask >> (3 - i)) & 1;
    // Bit 3 - i selects input channel i. Dividing the slope by the number selected turns the sum
    // into a mean; with none selected the division is never reached.
    for (int i = 0; i < 4; i++)
        if ((channel_mask >> (3 - i)) & 1) m[15 + i] = (f32)(slope / selected);
    m[19] = (f32)offset;
    return m;
}

gob_node *gob_unsharp_mask(gob_node *n, f64 radius, f64 amount, f64 low, f64 high,
                           i32 channel_mask, i32 colour_switch, const f64 *matrix, i32 space)
{
    if (space == CSC_CMYK_IMAGE_SETTER) return fail_node(n, ERR_GOB_UNSHARP_CMYK);
    // Returns the input itself, without a new node, when both thresholds are at or above full
    // scale.
    if (low >= 1 && high >= 1) return n;
    gob_conv_request r = request(GOB_KERNEL_POINT, 3 * radius, 1, channel_mask, colour_switch,
                                 -amount, matrix, space);
    // Lives on the stack, which suffices because the kernel is sampled inside gob_convolve and the
    // node keeps only the weights.
    gauss g{amount, radius};
    // The blur part is normalised to -amount and the centre gains amount + 1, so the weights sum
    // to 1 and flat areas keep their value. For amount 0.5 that is -0.5 + 1.5 = 1.
    r.point = unsharp_kernel, r.data = &g, r.centre_add = amount + 1, r.unsharp = 1;
    // A mask is built only if a threshold is above 0; otherwise the sharpening applies everywhere.
    // With no channel selected gob_convolve returns n anyway.
    if ((low > 0 || high > 0) && channel_mask && !(r.mask = threshold_mask(low, high, channel_mask)))
        return fail_node(n, 0);
    return gob_convolve(n, &r);
}
