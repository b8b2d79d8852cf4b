// Exported image filters (gradient, convolutions, unsharp mask) and the path operations on
// handles.  A filter draws its handle first (consuming it), checks its arguments, then puts the
// filter node over the drawn tree under the current matrix and the graphics state's colour space.
#include <cmath>

#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/gob_filter.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/pri/pri.h"

// Builds image filters over drawn trees and reverses or joins paths. Each exported filter passes
// two lambdas to filtered, which draws the handle, runs the argument check and then the build
// step, and wraps the resulting node in a new handle. A caller's kernel function is reached
// through an adapter and a callback_data record that remembers a refusal, and after_callback turns
// that refusal into an error. The exports use up the handles they are given, also when they fail.
static i32 gc_space(void)
{
    gc_state *s = gc_current();
    return s ? s->colour_space : 5;
}

// Draws g, checks with check (0: its error is recorded), builds with build; the drawn handle
// itself when the filter changes nothing.
template <class Check, class Build>
static gob *filtered(gob *g, Check check, Build build)
{
    // Drawing comes before the checks, so g is used up even when an argument turns out to be bad.
    // From here on only d has to be released.
    gob *d = PF_draw(g);
    if (!d)
        return nullptr;
    if (!check()) {
        gob_handle_release(d);
        return nullptr;
    }
    gob_node *in = (gob_node *)d->body;
    gob_node *n = build(in, gc_space());
    // A build that returns its input has changed nothing, so the drawn handle goes back as it is.
    // Otherwise d is released once the new handle exists, and the filter node must hold its input
    // by a reference of its own.
    if (n == in)
        return d;
    gob *r = n ? gob_handle_new(GOB_DRAWN, n) : nullptr;
    gob_handle_release(d);
    return r;
}

// Only the low four bits select channels, so a mask of 16 counts as none.
static bool channels_ok(int mask) { return (mask & 15) != 0; }

PF_API gob *PF_gradient(gob *g, int n, int k, const double *kernels, double scale, int channel_mask, int option)
{
    return filtered(
        g,
        [&] {
            // The count and size matter only when kernels are given. Without kernels both go
            // unchecked, and the build step receives a count of 0.
            if (kernels && n <= 0)
                return err_issue(ERR_API_GRADIENT_COUNT), 0;
            if (kernels && k < 2)
                return err_issue(ERR_API_GRADIENT_SIZE), 0;
            // Written as a negated comparison so that NaN is refused along with zero and negative
            // values.
            if (!(scale > 0))
                return err_issue(ERR_API_GRADIENT_SCALE), 0;
            if (!channels_ok(channel_mask))
                return err_issue(ERR_API_GRADIENT_CHANNELS), 0;
            return 1;
        },
        [&](gob_node *in, i32 space) {
            return gob_gradient(in, kernels ? n : 0, k, kernels, scale, channel_mask, option, mtx_current(), space);
        });
}

// The common checks of the convolutions: channels and radius.
static int conv_checks(int channel_mask, double radius)
{
    // Channels are tested first, so a call with both faults reports the channels.
    if (!channels_ok(channel_mask))
        return err_issue(ERR_API_CONV_CHANNELS), 0;
    if (!(radius > 0))
        return err_issue(ERR_API_CONV_RADIUS), 0;
    return 1;
}

// The caller's kernel functions: a zero answer is remembered and fails the filter afterwards.
struct callback_data {
    PF_point_fn point;
    PF_integral_fn integral;
    void *user;
    // Once set it stays set: the adapters then answer 0 without calling the caller's function
    // again.
    int failed;
};

static f64 point_adapter(void *data, f64 x, f64 y)
{
    callback_data *c = (callback_data *)data;
    double v = 0;
    // The adapter can return only a number, so a refusal is recorded in the shared record and the
    // build runs on with zeros.
    if (!c->failed && !c->point(x, y, c->user, &v))
        c->failed = 1;
    return c->failed ? 0 : v;
}

static f64 integral_adapter(void *data, const f64 centre[2], const f64 half_x[2], const f64 half_y[2], f64 area)
{
    // Spreads the centre and the two half vectors into the separate numbers that the caller's
    // function takes. Refusals are handled as in point_adapter.
    callback_data *c = (callback_data *)data;
    double v = 0;
    if (!c->failed &&
        !c->integral(centre[0], centre[1], half_x[0], half_x[1], half_y[0], half_y[1], area, c->user, &v))
        c->failed = 1;
    return c->failed ? 0 : v;
}

// A filter built through a caller's function: its refusal fails the whole filter.
static gob *after_callback(gob *r, const callback_data &c)
{
    if (!c.failed)
        return r;
    // The build may have produced a filter from the zeros, and it must not reach the caller.
    // Errors raised on the way are cleared first, so that the refusal is the one reported.
    gob_handle_release(r);
    err_clear();
    return err_issue(ERR_API_KERNEL_FN), nullptr;
}

PF_API gob *PF_convolve_func(gob *g, PF_point_fn fn, void *user_data, int supersample, double radius,
                             double target_sum, int channel_mask, int colour_switch)
{
    // The record lives on this call's stack, so the build must be done with the adapter and &c by
    // the time it returns.
    callback_data c = {fn, nullptr, user_data, 0};
    gob *r = filtered(
        g, [&] { return fn ? conv_checks(channel_mask, radius) : (err_issue_s(ERR_API_BAD_ARGUMENT, "fn"), 0); },
        [&](gob_node *in, i32 space) {
            return gob_convolve_func(in, point_adapter, &c, radius, supersample, channel_mask, colour_switch,
                                     target_sum, mtx_current(), space);
        });
    return after_callback(r, c);
}

PF_API gob *PF_convolve_integral_func(gob *g, PF_integral_fn fn, void *user_data, double radius, double target_sum,
                                      int channel_mask, int colour_switch)
{
    callback_data c = {nullptr, fn, user_data, 0};
    gob *r = filtered(
        g, [&] { return fn ? conv_checks(channel_mask, radius) : (err_issue_s(ERR_API_BAD_ARGUMENT, "fn"), 0); },
        [&](gob_node *in, i32 space) {
            return gob_convolve_integral_func(in, integral_adapter, &c, radius, channel_mask, colour_switch,
                                              target_sum, mtx_current(), space);
        });
    return after_callback(r, c);
}

PF_API gob *PF_convolve_regular_table(gob *g, int n, const double *table, int supersample, double radius,
                                      double target_sum, int channel_mask, int colour_switch)
{
    return filtered(
        g,
        [&] {
            if (!conv_checks(channel_mask, radius))
                return 0;
            if (n <= 0)
                return err_issue(ERR_API_TABLE_SIZE), 0;
            if (!table)
                return err_issue(ERR_API_NO_TABLE), 0;
            return 1;
        },
        [&](gob_node *in, i32 space) {
            return gob_convolve_regular_table(in, n, table, radius, supersample, channel_mask, colour_switch,
                                              target_sum, mtx_current(), space);
        });
}

// Positions with -radius before them and +radius after: each may not fall below the one before
// by more than 1e-6 (order), nor equal the two before it (repeat).
static int extend_positions(const double *in, int n, double radius, f64 *out, int order_code, int repeat_code)
{
    // out[i] holds the position before in[i], so the first one is compared with -radius. With
    // radius 1, the input -0.5, 0, 0, 0.5 becomes -1, -0.5, 0, 0, 0.5, 1.
    out[0] = -radius;
    for (int i = 0; i < n; i++) {
        f64 v = in[i];
        // NaN has to be caught here, because it would pass both comparisons below.
        if (!std::isfinite(v))
            return err_issue(order_code), 0;
        if (v < out[i] - 1e-6)
            return err_issue(order_code), 0;
        // Two equal positions are allowed and a third is refused: in 0, 0, 0 the last one matches
        // both out[2] and out[1]. The -radius in front counts as well, so two inputs equal to it
        // already fail. The test on i keeps out[i - 1] inside the array.
        if (i >= 1 && fabs(v - out[i]) <= 1e-6 && fabs(v - out[i - 1]) <= 1e-6)
            return err_issue(repeat_code), 0;
        out[i + 1] = v;
    }
    out[n + 1] = radius;
    return 1;
}

PF_API gob *PF_convolve_general_table(gob *g, int nx, int ny, const double *xs, const double *ys,
                                      const double *weights, int supersample, double radius, double target_sum,
                                      int channel_mask, int colour_switch)
{
    // Filled by the check and read by the build, so they live outside both lambdas. They stay null
    // when an early check fails.
    f64 *px = nullptr, *table = nullptr;
    gob *r = filtered(
        g,
        [&] {
            if (!conv_checks(channel_mask, radius))
                return 0;
            if (nx <= 0 || ny <= 0)
                return err_issue(ERR_API_TABLE_SIZE), 0;
            if (!xs || !ys || !weights)
                return err_issue(ERR_API_NO_ARRAY), 0;
            if ((u64)(nx + 2) * (u64)(ny + 2) > GOB_KERNEL_MAX_CELLS)
                return err_issue_sd(ERR_GOB_FILTER_SIZE, "table size", nx), 0;
            // One block holds both axes, each with its two added ends: nx + 2 x positions, then ny
            // + 2 y positions. For nx 3 and ny 2 that is 9 numbers, with the y positions from
            // index 5.
            px = (f64 *)lib_alloc_or_fail((u32)(nx + ny + 4) * sizeof(f64));
            table = px ? (f64 *)lib_calloc_or_fail((u32)((nx + 2) * (ny + 2)), sizeof(f64)) : nullptr;
            if (!table)
                return 0;
            if (!extend_positions(xs, nx, radius, px, ERR_API_X_ORDER, ERR_API_X_REPEAT) ||
                !extend_positions(ys, ny, radius, px + nx + 2, ERR_API_Y_ORDER, ERR_API_Y_REPEAT))
                return 0;
            // Moves the weights one cell in from each side, and the border keeps the zeros from
            // lib_calloc_or_fail. For nx 3, the weight at x 1, y 1 is weights[4] and lands in
            // table[12], as a row is now 5 wide.
            for (int y = 0; y < ny; y++)
                for (int x = 0; x < nx; x++)
                    table[(size_t)(y + 1) * (nx + 2) + x + 1] = weights[(size_t)y * nx + x];
            return 1;
        },
        [&](gob_node *in, i32 space) {
            return gob_convolve_general_table(in, nx + 2, ny + 2, px, px + nx + 2, table, radius, supersample,
                                              channel_mask, colour_switch, target_sum, mtx_current(), space);
        });
    // Runs on every path, failed checks included. The build must therefore keep no pointers into
    // these arrays.
    lib_free(table);
    lib_free(px);
    return r;
}

PF_API gob *PF_unsharp_mask(gob *g, int device_units, double radius, double amount, double low, double high,
                            int channel_mask, int colour_switch)
{
    return filtered(
        g,
        [&] {
            if (!channels_ok(channel_mask))
                return err_issue(ERR_API_CONV_CHANNELS), 0;
            if (!(radius > 0))
                return err_issue(ERR_API_UNSHARP_RADIUS), 0;
            if (!(amount > 0))
                return err_issue(ERR_API_UNSHARP_AMOUNT), 0;
            return 1;
        },
        [&](gob_node *in, i32 space) {
            const device_record *dev = pri_current_device();
            // With device_units the sizes are measured by the device's default matrix, so the
            // caller's current matrix does not affect them. Without an open device the current
            // matrix serves in both cases.
            const f64 *m = device_units && dev ? dev->default_matrix : mtx_current();
            return gob_unsharp_mask(in, radius, amount, low, high, channel_mask, colour_switch, m, space);
        });
}

// ---- path operations ----

PF_API gob *PF_reverse_path(gob *p)
{
    if (!p)
        return nullptr;
    if (p->kind != GOB_PATH) {
        gob_handle_release(p);
        return err_issue(ERR_API_NOT_PATH_HANDLE), nullptr;
    }
    // The reversed path is made while p still holds the original, and only then is p released.
    path *r = path_reverse((path *)p->body);
    gob_handle_release(p);
    return r ? gob_handle_new(GOB_PATH, r) : nullptr;
}

// A text's glyph outlines as a path (at the device's antialiasing samples); null after the error.
static path *as_path(gob *g)
{
    // The caller gets a reference to release in either case: a path is retained here, and a text
    // yields a newly made path. Without a device the outlines are made for 0 samples.
    if (g->kind == GOB_PATH) {
        path_retain((path *)g->body);
        return (path *)g->body;
    }
    const device_record *dev = pri_current_device();
    return text_to_path((text_object *)g->body, dev ? dev->antialias_samples : 0);
}

PF_API gob *PF_concat_gobs(gob *a, gob *b)
{
    gob *r = nullptr;
    // A null operand gives a null result and records no error here.
    if (!a || !b) {
        // nothing: the other is released below
    } else if ((a->kind != GOB_PATH && a->kind != GOB_TEXT) || (b->kind != GOB_PATH && b->kind != GOB_TEXT)) {
        err_issue(ERR_API_CONCAT_KIND);
    } else if (a->kind == GOB_TEXT && b->kind == GOB_TEXT) {
        text_object *t = text_concat((text_object *)a->body, (text_object *)b->body);
        r = t ? gob_handle_new(GOB_TEXT, t) : nullptr;
    } else {
        // Each step runs only if the one before it succeeded, so a failed pa skips as_path(b) and
        // the join. The releases below drop the references that as_path returned.
        path *pa = as_path(a);
        path *pb = pa ? as_path(b) : nullptr;
        path *c = pb ? path_concat(pa, pb) : nullptr;
        if (pa)
            path_release(pa);
        if (pb)
            path_release(pb);
        r = c ? gob_handle_new(GOB_PATH, c) : nullptr;
    }
    // Both handles are used up on every path, also after an error.
    gob_handle_release(a), gob_handle_release(b);
    return r;
}
