// Image leaves: the box an image covers under the current matrix and its transformed-image
// context, which belongs to the renderer.
#include <cmath>

#include "pfvra/general/err.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/image_source.h"

static gob_image_context_maker context_maker;

void gob_set_image_context_maker(gob_image_context_maker make) { context_maker = make; }

gob_node *gob_draw_image(image_source *s, const f64 m[6], const void *style, int antialiased)
{
    if (s->ops->make_leaf) {
        gob_node *own = nullptr;
        if (!s->ops->make_leaf(s, m, nullptr, style, &own) || own)
            return own;
    }
    return gob_image_leaf(s, m, style, antialiased, nullptr);
}

// The image is W × H millimetres (the description's size, exchanged for a quarter turn, or the
// caller's); its corners under (a, b, c, d, tx, ty) are t, t + W·(a, b), t + H·(c, d) and their
// sum.
gob_node *gob_image_leaf(image_source *s, const f64 m[6], const void *style, int antialiased, const f64 *size_mm)
{
    image_description d{};
    if (!s->ops->info(s, &d))
        return nullptr;
    i32 pw, ph;
    f64 w, h;
    image_description_size(&d, &pw, &ph, &w, &h);
    if (size_mm)
        w = size_mm[0], h = size_mm[1];
    if (!(w > 0) || !(h > 0) || d.width <= 0 || d.height <= 0)
        return (gob_node *)(err_issue_dd(ERR_GOB_BAD_IMAGE, d.width, d.height), nullptr);
    if (d.matrix[0] == 0 && !size_mm) {
        f64 t = w;
        w = h, h = t;
    }
    f64 xs[4] = {m[4], m[4] + w * m[0], m[4] + h * m[2], m[4] + w * m[0] + h * m[2]};
    f64 ys[4] = {m[5], m[5] + w * m[1], m[5] + h * m[3], m[5] + w * m[1] + h * m[3]};
    box b = {(f32)xs[0], (f32)ys[0], (f32)xs[0], (f32)ys[0]};
    for (int i = 1; i < 4; i++) {
        b.x0 = fminf(b.x0, (f32)xs[i]), b.x1 = fmaxf(b.x1, (f32)xs[i]);
        b.y0 = fminf(b.y0, (f32)ys[i]), b.y1 = fmaxf(b.y1, (f32)ys[i]);
    }
    if (!context_maker) return (gob_node *)(err_issue(ERR_GOB_NO_RENDERER), nullptr);
    gob_image_context *ctx = context_maker(s, m, style, &b);
    if (!ctx) return nullptr;
    return gob_node_image(ctx, &b, !(d.flags & IMAGE_ALPHA), GOB_HOLD_HANDLE, antialiased);
}
