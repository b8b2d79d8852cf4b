// Shaded-fill triangles: per scanline, every triangle of an edge blend that crosses it fills its
// span of a line of blend pixels with a linear ramp (one card command a span).  The line is a card
// buffer the render loop composites like an image row.
//
// Values follow the plane through the triangle's three corners, evaluated at the span's first and
// last pixel centres and kept within the blend's range (so rounding at the corners never wraps to
// the wrong colour); the card's ramp fills the pixels between.  The spans go on the main queue,
// ahead of the composite that reads the line.
#include <algorithm>
#include <cmath>

#include "pfvra/edil/edil_private.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/si/si_buffer.h"

struct eeb_triangle {
    eeb_triangle *next;
    f64 x[3], y[3];      // corners, top to bottom
    f64 t0, gx, gy;      // the parameter at corner 0 and its gradient
    i32 end;             // row after the last
};

struct eeb_blend {
    i32 left, width, row;
    int colour, opacity;
    f64 start[4], delta[4];
    eeb_triangle *active;
};

eeb_blend *eeb_new(i32 left, i32 width, i32 first_row, int colour, int opacity, const u8 start[4], const u8 end[4])
{
    eeb_blend *b = (eeb_blend *)lib_calloc_or_fail(1, sizeof *b);
    if (!b) return nullptr;
    b->left = left, b->width = width, b->row = first_row;
    b->colour = colour, b->opacity = opacity;
    for (int k = 0; k < 4; k++) {
        b->start[k] = start[k];
        b->delta[k] = (f64)end[k] - start[k];
    }
    return b;
}

void eeb_free(eeb_blend *b)
{
    if (!b) return;
    while (eeb_triangle *t = b->active) {
        b->active = t->next;
        lib_free(t);
    }
    lib_free(b);
}

static i32 row_of(f64 y) { return (i32)std::ceil(y - 0.5); }

int eeb_add_triangle(eeb_blend *b, const f64 corner[3][3])
{
    i32 order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](i32 p, i32 q) { return corner[p][1] < corner[q][1]; });
    f64 x[3], y[3], t[3];
    for (int k = 0; k < 3; k++) x[k] = corner[order[k]][0], y[k] = corner[order[k]][1], t[k] = corner[order[k]][2];
    f64 d = (y[2] - y[0]) * (x[1] - x[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    i32 end = row_of(y[2]);
    if (!(std::fabs(d) >= 1e-10) || end <= b->row || end <= row_of(y[0])) return 1;   // no area on rows to come
    eeb_triangle *tr = (eeb_triangle *)lib_calloc_or_fail(1, sizeof *tr);
    if (!tr) return 0;
    for (int k = 0; k < 3; k++) tr->x[k] = x[k], tr->y[k] = y[k];
    tr->t0 = t[0];
    tr->gx = ((y[2] - y[0]) * (t[1] - t[0]) - (y[1] - y[0]) * (t[2] - t[0])) / d;
    tr->gy = ((x[1] - x[0]) * (t[2] - t[0]) - (x[2] - x[0]) * (t[1] - t[0])) / d;
    tr->end = end;
    tr->next = b->active;
    b->active = tr;
    return 1;
}

// x of the edge from corner p to corner q (p above q) at height y; the same edge gives the same x
// in both triangles that share it.
static f64 edge_x(const eeb_triangle *t, int p, int q, f64 y)
{
    f64 x0 = t->x[p], y0 = t->y[p], x1 = t->x[q], y1 = t->y[q];
    if (y1 < y0 || (y1 == y0 && x1 < x0)) std::swap(x0, x1), std::swap(y0, y1);
    if (!(y1 - y0 >= 1e-10)) return (x0 + x1) / 2;
    return x0 + (x1 - x0) * (y - y0) / (y1 - y0);
}

// The blend's pixel for parameter t: plain colour bytes and alpha by what is blended.
static u32 pack(const eeb_blend *b, f64 t)
{
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    u32 p = 0;
    for (int k = 0; k < 4; k++) {
        f64 v = b->start[k] + t * b->delta[k];
        u32 byte = (u32)std::lround(v < 0 ? 0 : v > 255 ? 255 : v);
        p |= byte << (8 * k);
    }
    if (!b->opacity) p |= EDIL_PIXEL_ALPHA;
    if (!b->colour) p &= EDIL_PIXEL_ALPHA;
    return p;
}

card_buffer *eeb_render(eeb_blend *b)
{
    card_buffer *line = card_buffer_new((u32)b->width, 1);
    if (!line) return nullptr;
    u32 base = edil_addr(card_buffer_own(line)->block);
    card_buffer_own(line)->queue = edil_queue();
    // Pixels no triangle reaches read as transparent.
    command_entry clear{{edil_op(BD_OP_CLEAR) | (u32)b->width, EDIL_ROUTE_CONST, 0, 0, 255, base, 0, 0}};
    u32 opcode = edil_op(b->colour && b->opacity ? BD_OP_COPY : b->colour ? BD_OP_COPY_COLOUR : BD_OP_COPY_ALPHA);
    int ok = edil_emit(&clear, 1);
    f64 yc = b->row + 0.5;
    for (eeb_triangle **at = &b->active; ok && *at;) {
        eeb_triangle *t = *at;
        if (t->end <= b->row) {
            *at = t->next;
            lib_free(t);
            continue;
        }
        at = &t->next;
        if (yc < t->y[0]) continue;
        f64 xa = edge_x(t, 0, 2, yc), xb = yc < t->y[1] ? edge_x(t, 0, 1, yc) : edge_x(t, 1, 2, yc);
        f64 l = std::min(xa, xb) - b->left, r = std::max(xa, xb) - b->left;
        i32 g = (i32)std::floor(l + 0.5), e = (i32)std::floor(r + 0.5);
        g = std::max(g, 0), e = std::min(e, b->width);
        if (g >= e) continue;
        auto at_pixel = [&](i32 px) { return t->t0 + t->gx * (b->left + px + 0.5 - t->x[0]) + t->gy * (yc - t->y[0]); };
        command_entry span{{opcode | (u32)(e - g), EDIL_ROUTE_RAMP, pack(b, at_pixel(g)), pack(b, at_pixel(e - 1)), 255,
                            base + 4 * (u32)g, 0, 0}};
        ok = edil_emit(&span, 1);
    }
    b->row++;
    if (ok) {
        // The card writes the line until it passes this entry, which holds a reference until then.
        command_entry hold{{edil_op(BD_OP_NULL), EDIL_ROUTE_NONE, 0, 0, 0, 0, 0, 0}};
        line->refcount++;
        if (!edil_emit_callback(&hold, 1, si_cb_drop_buffer(), line)) {
            line->refcount--;
            ok = 0;
        }
    }
    if (!ok) {
        // Nothing may read the line any more; it goes once the card is past what was queued.
        si_wait_all();
        card_buffer_drop(line);
        return nullptr;
    }
    return line;
}
