// Resampling filters, integer weights and the choice of routines for a context.
//
// A kernel is the filter sampled at the centres of x_samples by y_samples equal cells over its
// support; the weights are the kernel values over the smallest one, rounded, with a shift in
// place of the division whenever they sum to a power of two.
#include <cmath>

#include "pfvra/rot/rot_private.h"

int rotp_make_kernel(int filter, int xs, int ys, f64 *kernel)
{
    // The support's lower bound per kind: 0 (and any unknown kind) box, 1 triangular, 2 and 3
    // the gaussians.
    f64 bound = filter == 1 ? -1.0 : filter == 2 || filter == 3 ? -1.4142 : -0.5;
    f64 w = -2 * bound, dx = w / xs, dy = w / ys;
    f64 y = bound + dy * 0.5;
    for (int j = 0; j < ys; j++, y += dy) {
        f64 x = bound + dx * 0.5;
        for (int i = 0; i < xs; i++, x += dx) {
            f64 r2 = x * x + y * y, v = 1;
            if (filter == 1) v = std::fmax(0.0, 1 - std::sqrt(r2) / std::sqrt(2 * bound * bound));
            else if (filter == 2) v = std::exp(std::log(0.5) * r2 * 2);
            else if (filter == 3) v = std::exp(std::log(0.5) * r2 * 4);
            kernel[j * xs + i] = v;
        }
    }
    return 1;
}

void rotp_filter_weights(rot_context *c, const f64 *k)
{
    int n = c->kw * c->kh;
    f64 m = std::fabs(k[0]);
    for (int i = 1; i < n; i++) m = std::fmin(m, std::fabs(k[i]));
    i64 sum = 0;
    for (int i = 0; i < n; i++) {
        c->iweights[i] = m > 0 ? (i32)std::trunc(k[i] / m + 0.5) : 1;
        sum += c->iweights[i];
    }
    if (sum < 0) {
        for (int i = 0; i < n; i++) c->iweights[i] = -c->iweights[i];
        sum = -sum;
    }
    if (sum == 0) {
        // A kernel of zeros weighs nothing: take every sub-sample alike.
        for (int i = 0; i < n; i++) c->iweights[i] = 1;
        sum = n;
    }
    c->weight_sum = (i32)sum;
    c->weight_shift = -1;
    for (int s = 0; s < 31; s++)
        if (sum == (i64)1 << s) c->weight_shift = s;
}

int rotp_all_ones(const i32 *weights, int count)
{
    for (int i = 0; i < count; i++)
        if (weights[i] != 1) return 0;
    return 1;
}

static int main_kind(const rot_context *c)
{
    int xs = c->kw, ys = c->kh, interp = c->interpolate;
    int one = xs == 1 && ys == 1, even = one || rotp_all_ones(c->iweights, xs * ys), interp1 = interp && one;
    if (c->cls == 2) {
        if (interp1) return 13;
        if (!interp && xs == 2 && ys == 2 && even) return 5;
        if (!interp && ys <= 10 && even) return 3;
    } else if (c->cls == 3) {
        if (interp1) return 12;
        if (!interp && one) return 8;
        if (!interp && xs == 2 && ys == 2 && even) return 6;
        if (!interp && ys <= 10 && even) return 2;
    }
    if (interp1) return 11;
    if (interp) return even ? 10 : 9;
    if (one) return 7;
    if (!even) return 0;
    return xs == 2 && ys == 2 ? 4 : 1;
}

void rotp_choose(rot_context *c)
{
    c->variant = !c->colour_needed ? ROTP_MASK : (c->desc.flags & IMAGE_ALPHA) ? ROTP_PREMUL : ROTP_OPAQUE;
    c->kind_main = main_kind(c);
    c->kind_trail = c->interpolate ? 16 : 14;
    c->kind_lead = c->interpolate ? 15 : -1;
    c->main_routine = rotp_main_routine(c->kind_main, c->variant);
    c->trailing_routine = rotp_trailing_routine(c->kind_trail, c->variant);
    c->leading_routine = c->interpolate ? rotp_leading_routine(c->kind_lead, c->variant) : nullptr;
}
