// The colour pass: the tree is held by the build; colour operations whose result only feeds
// coverage are dropped; matrices over matrices become one; a matrix or converter over a leaf's
// paint is applied to the paint where the result is a paint again.
//
// The walk carries a coverage-only flag: below the second operand of in and out, and below an
// operation that ignores colour, only opacity matters, so colour work there can go.  New nodes
// (folded leaves, merged matrices) are the build's own: they hold no operands as built, so
// releasing them never touches the caller's tree.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/paint.h"
#include "pfvra/sur/sur_private.h"

// Wrapping as the back end wraps a sample: on the 0..255 scale, rounded half away from zero and
// reduced modulo 256, so that a full 1.0 stays 1.0 (the plain fraction would make it 0) and 1.3
// becomes about 0.3.
f64 sur_wrap01(f64 v)
{
    f64 b = std::round(v * 255);
    if (!std::isfinite(b))
        return 0;
    b = std::fmod(b, 256.0);
    if (b < 0)
        b += 256;
    return b / 255;
}

namespace {

const f32 *matrix_of(const gob_node *n) { return (const f32 *)n->c.p; }
csc_converter *converter_of(const gob_node *n) { return (csc_converter *)n->c.p; }
bool is_matrix(const gob_node *n) { return n->node_class == GOB_COLOUR_OP && n->operation == GOB_OP_COLOUR_MATRIX; }
bool is_converter(const gob_node *n) { return n->node_class == GOB_COLOUR_OP && n->operation == GOB_OP_CONVERTER; }

bool changes_opacity(const gob_node *n)
{
    if (is_matrix(n)) {
        const f32 *m = matrix_of(n);
        return m[15] != 0 || m[16] != 0 || m[17] != 0 || m[18] != 1 || m[19] != 0;
    }
    if (is_converter(n)) return (csc_live_output_mask(converter_of(n)) & 8) != 0;
    return sur_is_neighbourhood(n) && (n->c.bytes[0] & 1);
}

bool mixes_colour_into_opacity(const gob_node *n)
{
    if (is_matrix(n)) {
        const f32 *m = matrix_of(n);
        return m[15] != 0 || m[16] != 0 || m[17] != 0;
    }
    if (is_converter(n)) return csc_black_from_colour(converter_of(n));
    return n->operation == GOB_OP_MASKED_CONVOLUTION && (n->c.bytes[0] & 1) && (n->c.bytes[0] & 14);
}

bool ignores_colour(const gob_node *n)
{
    if (is_matrix(n)) {
        const f32 *m = matrix_of(n);
        for (int k : {0, 1, 2, 5, 6, 7, 10, 11, 12, 15, 16, 17})
            if (m[k] != 0) return false;
        return true;
    }
    if (is_converter(n)) {
        const csc_converter *c = converter_of(n);
        return !(csc_used_input_mask(c) & 7) && (csc_live_output_mask(c) & 7) == 7;
    }
    return false;
}

f32 bound01(f64 v, bool wrap)
{
    return (f32)(wrap ? sur_wrap01(v) : std::fmin(1.0, std::fmax(0.0, v)));
}


f64 row(const f32 *m, int i, const f32 c[3], f32 a)
{
    return (f64)m[5 * i] * c[0] + (f64)m[5 * i + 1] * c[1] + (f64)m[5 * i + 2] * c[2] + (f64)m[5 * i + 3] * a +
           m[5 * i + 4];
}

bool same_line(const f32 a[4], const f32 b[4])
{
    for (int i = 0; i < 4; i++)
        if (std::fabs(a[i] - b[i]) > 0.1f) return false;
    return true;
}

// A part of a paint being folded: kind and values.
struct fold {
    i32 ck, ok;
    gc_colour_side c;
    gc_opacity_side o;
};

// The colour rows over the colour part; false when the part cannot be folded.
bool fold_colour(const f32 *m, bool wrap, const paint *p, bool shared, fold *out)
{
    f32 a0 = p->opacity.v[0], a1 = shared ? p->opacity.v[1] : a0;
    if (p->colour_kind == GC_FLAT) {
        for (int i = 0; i < 3; i++) out->c.c[0].v[i] = bound01(row(m, i, p->colour.c[0].v, a0), wrap);
        return true;
    }
    if (p->colour_kind != GC_BLEND) return false;
    f64 v[2][3];
    bool inside = true, same_side = true;
    for (int i = 0; i < 3; i++) {
        v[0][i] = row(m, i, p->colour.c[0].v, a0);
        v[1][i] = row(m, i, p->colour.c[1].v, a1);
        for (int e = 0; e < 2; e++) inside = inside && v[e][i] >= 0 && v[e][i] <= 1;
        same_side = same_side && ((v[0][i] < 0 && v[1][i] < 0) || (v[0][i] > 1 && v[1][i] > 1));
    }
    if (inside) {
        bool differs = false;
        for (int i = 0; i < 3; i++) {
            out->c.c[0].v[i] = (f32)v[0][i];
            out->c.c[1].v[i] = (f32)v[1][i];
            differs = differs || std::fabs(v[1][i] - v[0][i]) >= 1.0 / 256;
        }
        out->ck = differs ? GC_BLEND : GC_FLAT;
        return true;
    }
    if (wrap || !same_side) return false;
    for (int i = 0; i < 3; i++) out->c.c[0].v[i] = v[0][i] >= 0 ? 1.0f : 0.0f;
    out->ck = GC_FLAT;
    return true;
}

// The opacity row over the opacity part; false when it cannot be folded.
bool fold_opacity(const f32 *m, bool wrap, const paint *p, bool shared, fold *out)
{
    const f32 *c0 = p->colour.c[0].v, *c1 = shared ? p->colour.c[1].v : c0;
    if (p->opacity_kind == GC_FLAT) {
        out->o.v[0] = bound01(row(m, 3, c0, p->opacity.v[0]), wrap);
        return true;
    }
    if (p->opacity_kind != GC_BLEND) return false;
    f64 v0 = row(m, 3, c0, p->opacity.v[0]), v1 = row(m, 3, c1, p->opacity.v[1]);
    if (v0 >= 0 && v0 <= 1 && v1 >= 0 && v1 <= 1) {
        out->o.v[0] = (f32)v0, out->o.v[1] = (f32)v1;
        out->ok = std::fabs(v1 - v0) >= 1.0 / 256 ? GC_BLEND : GC_FLAT;
        return true;
    }
    if (wrap) return false;
    if ((v0 < 0 && v1 < 0) || (v0 > 1 && v1 > 1)) {
        out->o.v[0] = v0 < 0 ? 0.0f : 1.0f;
        out->ok = GC_FLAT;
        return true;
    }
    // The line is cut where the value reaches its bound; past the cut the bound holds.
    const f32 *l = p->opacity.pts;
    f64 t0 = 0, t1 = 1, d = v1 - v0;
    if (v0 < 0 || v0 > 1) t0 = ((v0 < 0 ? 0 : 1) - v0) / d;
    if (v1 < 0 || v1 > 1) t1 = ((v1 < 0 ? 0 : 1) - v0) / d;
    out->o.pts[0] = (f32)(l[0] + t0 * (l[2] - l[0])), out->o.pts[1] = (f32)(l[1] + t0 * (l[3] - l[1]));
    out->o.pts[2] = (f32)(l[0] + t1 * (l[2] - l[0])), out->o.pts[3] = (f32)(l[1] + t1 * (l[3] - l[1]));
    out->o.v[0] = (f32)std::fmin(1.0, std::fmax(0.0, v0));
    out->o.v[1] = (f32)std::fmin(1.0, std::fmax(0.0, v1));
    out->ok = GC_BLEND;
    return true;
}

// A matrix over a paint: 2 both parts folded, 1 one part (*which: 1 colour, 2 opacity), 0 none.
int fold_matrix(const gob_node *op, const paint *p, fold *out, int *which)
{
    const f32 *m = matrix_of(op);
    bool wrap = op->d.i & 1;
    *out = fold{p->colour_kind, p->opacity_kind, p->colour, p->opacity};
    bool shared = p->colour_kind == GC_BLEND && p->opacity_kind == GC_BLEND &&
                  same_line(p->colour.pts, p->opacity.pts);
    bool colour_reads_opacity = m[3] != 0 || m[8] != 0 || m[13] != 0;
    bool opacity_reads_colour = m[15] != 0 || m[16] != 0 || m[17] != 0;
    bool cf = (!colour_reads_opacity || shared || p->opacity_kind == GC_FLAT) && fold_colour(m, wrap, p, shared, out);
    bool of = (p->colour_kind == GC_FLAT || !opacity_reads_colour || shared) && fold_opacity(m, wrap, p, shared, out);
    if (cf && of) return 2;
    // One part alone: only when the rows left behind do not read the part that changed.
    if (cf && !opacity_reads_colour) return *which = 1, 1;
    if (of && !colour_reads_opacity) return *which = 2, 1;
    return 0;
}

// A converter over a flat paint: the converted colour and opacity; false when it does not fold.
bool fold_converter(const gob_node *op, const paint *p, fold *out)
{
    if (p->colour_kind != GC_FLAT || p->opacity_kind != GC_FLAT) return false;
    csc_converter *cv = converter_of(op);
    i32 used = csc_used_input_mask(cv), live = csc_live_output_mask(cv);
    f32 in[4], res[4] = {0, 0, 0, 0};
    for (int i = 0; i < 3; i++) {
        const csc_bound &b = cv->in_bounds[i];
        in[i] = (used >> i & 1) ? b.min + p->colour.c[0].v[i] * (b.max - b.min) : p->colour.c[0].v[i];
    }
    in[3] = p->opacity.v[0];
    if (!csc_convert_colour(cv, in, res)) return false;
    *out = fold{GC_FLAT, GC_FLAT, p->colour, p->opacity};
    for (int i = 0; i < 3; i++) {
        if (!(live >> i & 1)) {
            out->c.c[0].v[i] = in[i];
            continue;
        }
        const csc_bound &b = cv->out_bounds[i];
        f64 v = std::fmin((f64)b.max, std::fmax((f64)b.min, (f64)res[i]));
        out->c.c[0].v[i] = b.max > b.min ? (f32)((v - b.min) / ((f64)b.max - b.min)) : (f32)v;
    }
    f32 a = (live & 8) ? (f32)std::fmin(1.0, std::fmax(0.0, (f64)res[3])) : in[3];
    if (op->d.i) a *= in[3];
    out->o.v[0] = a;
    return true;
}

typedef sur_flag_frame frame;
typedef sur_flag_walk colour_walk;

int push(colour_walk *w, gob_node **slot, bool flag)
{
    return sur_push_flag(w, slot, flag);
}

// *slot's node leaves the tree; r takes its place.  The node gets its fields as built back.
void take_place(gob_node **slot, gob_node *r)
{
    gob_node *n = *slot;
    *slot = r;
    if (n->node_class == GOB_COMPOSITE) n->operation = (i32)n->type, n->c.p = n->a, n->d.p = n->b;
    if (n->node_class == GOB_COLOUR_OP) n->b = n->a;
    gob_unref_tree(n, GOB_HOLD_RENDER, 0);
}

// A copy of leaf with paint made from f; null after an error.
gob_node *leaf_with(gob_node *leaf, const paint *p, const fold &f, i32 space)
{
    paint *q = paint_lookup(f.ck, &f.c, space, f.ok, &f.o);
    if (!q) return nullptr;
    gob_node *m = gob_node_clone(leaf);
    if (!m) {
        paint_release(q);
        return nullptr;
    }
    (void)p;
    sur_set_paint(m, q);
    return m;
}

// A new matrix node of the build over child (no operand as built).
gob_node *new_matrix(const gob_node *like, const f32 m[20], gob_node *child)
{
    f32 *copy = (f32 *)lib_alloc_or_fail(20 * sizeof(f32));
    gob_node *n = copy ? gob_node_alloc(GOB_COLOUR_OP, GOB_OP_COLOUR_MATRIX, 0, GOB_HOLD_RENDER) : nullptr;
    if (!n) {
        lib_free(copy);
        return nullptr;
    }
    memcpy(copy, m, 20 * sizeof(f32));
    n->c.p = copy;
    n->d.i = like->d.i;
    n->e.i = like->e.i;
    n->b = child;
    n->kind_flags = (u8)((child->kind_flags & GOB_RAW) | (copy[19] != 0 ? GOB_EXTENDS : 0));
    return n;
}

bool keeps_unit_range(const f32 *m)
{
    for (int i = 0; i < 4; i++) {
        f64 sum = m[5 * i + 4];
        if (m[5 * i + 4] < 0 || m[5 * i + 4] > 1) return false;
        for (int j = 0; j < 4; j++) {
            if (m[5 * i + j] < 0) return false;
            sum += m[5 * i + j];
        }
        if (sum > 1) return false;
    }
    return true;
}

// A converter over a converter between table spaces becomes one converter: the stages of the
// way into the middle space and back out of it cancel at the seam, so a raster operation's
// result that one composite converts back into the render space and the next converts out of it
// again keeps its own values, instead of passing through the render space's 8-bit codes twice.
// When nothing is left the two go altogether.  0 after an error.
int fold_converters(gob_node **slot)
{
    gob_node *op = *slot, *child = (gob_node *)op->b;
    csc_converter *outer = converter_of(op), *inner = converter_of(child);
    i32 middle = csc_output_space(inner);
    if (op->d.i || child->d.i || (child->kind_flags & GOB_RAW) || middle <= 0 || middle != csc_input_space(outer) ||
        csc_input_space(inner) <= 0 || csc_output_space(outer) <= 0 || csc_input_channels(inner) != 3 ||
        csc_output_channels(inner) != 3 || csc_input_channels(outer) != 3 || csc_output_channels(outer) != 3)
        return 1;
    csc_converter *c = csc_concat(inner, outer);
    if (!c) return 0;
    gob_node *grand = (gob_node *)child->b, *n = grand;
    if (csc_is_identity(c)) {
        csc_release(c);
    } else {
        n = gob_node_alloc(GOB_COLOUR_OP, GOB_OP_CONVERTER, 1, GOB_HOLD_RENDER);
        if (!n) {
            csc_release(c);
            return 0;
        }
        n->c.p = c;
        n->b = grand;
        n->kind_flags = (u8)(grand->kind_flags & GOB_RAW);
        grand->link = n;
    }
    n->link = op->link;
    child->b = child->a;
    gob_unref_tree(child, GOB_HOLD_RENDER, 0);
    op->b = op->a;
    take_place(slot, n);
    return 1;
}

// Folds the operation in *slot with its child; 0 after an error.
int fold_up(gob_node **slot)
{
    gob_node *op = *slot, *child = (gob_node *)op->b;
    if (!is_matrix(op) && !is_converter(op)) return 1;
    if (is_converter(op) && is_converter(child)) return fold_converters(slot);
    if (is_matrix(op) && is_matrix(child) && !(child->kind_flags & GOB_RAW) && keeps_unit_range(matrix_of(child))) {
        const f32 *o = matrix_of(op), *in = matrix_of(child);
        f32 m[20];
        for (int i = 0; i < 4; i++) {
            for (int j = 0; j < 5; j++) {
                f64 v = j == 4 ? o[5 * i + 4] : 0;
                for (int k = 0; k < 4; k++) v += (f64)o[5 * i + k] * in[5 * k + j];
                m[5 * i + j] = (f32)v;
            }
        }
        gob_node *grand = (gob_node *)child->b;
        gob_node *n = new_matrix(op, m, grand);
        if (!n) return 0;
        n->link = op->link;
        grand->link = n;
        child->b = child->a;
        gob_unref_tree(child, GOB_HOLD_RENDER, 0);
        op->b = op->a;
        take_place(slot, n);
        return 1;
    }
    if (child->node_class != GOB_LEAF || child->type == GOB_LEAF_IMAGE) return 1;
    if (child->type != GOB_LEAF_PAINT && (op->kind_flags & GOB_EXTENDS)) return 1;
    const paint *p = (const paint *)child->a;
    fold f;
    int which = 0, got;
    if (is_matrix(op)) {
        got = fold_matrix(op, p, &f, &which);
    } else {
        got = fold_converter(op, p, &f) ? 2 : 0;
    }
    if (!got) return 1;
    i32 space = is_converter(op) ? converter_of(op)->out_space : p->space;
    if (got == 1) {
        // The folded part keeps the new values, the other part its old ones.
        if (which == 1) f.ok = p->opacity_kind, f.o = p->opacity;
        else f.ck = p->colour_kind, f.c = p->colour;
    }
    gob_node *leaf = leaf_with(child, p, f, space);
    if (!leaf) return 0;
    if (got == 2) {
        leaf->link = op->link;
        gob_unref_tree(child, GOB_HOLD_RENDER, 0);
        op->b = op->a;
        take_place(slot, leaf);
        return 1;
    }
    // The operation stays, reduced to the part that did not fold (the folded rows identity).
    f32 m[20];
    memcpy(m, matrix_of(op), sizeof m);
    for (int i = which == 1 ? 0 : 3; i < (which == 1 ? 3 : 4); i++)
        for (int j = 0; j < 5; j++) m[5 * i + j] = i == j ? 1.0f : 0.0f;
    gob_node *n = new_matrix(op, m, leaf);
    if (!n) {
        gob_unref_tree(leaf, GOB_HOLD_RENDER, 0);
        return 0;
    }
    n->link = op->link;
    leaf->link = n;
    gob_unref_tree(child, GOB_HOLD_RENDER, 0);
    op->b = op->a;
    take_place(slot, n);
    return 1;
}

// A blend colour only feeds coverage: black of the same opacity is cheaper.
int flatten_for_coverage(gob_node **slot)
{
    gob_node *n = *slot;
    const paint *p = (const paint *)n->a;
    if (n->type == GOB_LEAF_IMAGE || !p || p->colour_kind != GC_BLEND) return 1;
    fold f{GC_FLAT, p->opacity_kind, p->colour, p->opacity};
    for (int i = 0; i < 3; i++) f.c.c[0].v[i] = 0;
    gob_node *leaf = leaf_with(n, p, f, p->space);
    if (!leaf) return 0;
    leaf->link = n->link;
    take_place(slot, leaf);
    return 1;
}

// The first visit: removals, then the children.  0 after an error.
int visit(colour_walk *w, frame *f)
{
    for (;;) {
        gob_node *n = *f->slot;
        if (f->flag && n->node_class == GOB_COLOUR_OP && !changes_opacity(n) &&
            !(((gob_node *)n->b)->kind_flags & GOB_RAW)) {
            gob_node *child = (gob_node *)n->b;
            child->link = n->link;
            take_place(f->slot, child);
            continue;
        }
        if (f->flag && n->node_class == GOB_COMPOSITE && n->operation == GOB_RATOP) {
            gob_node *first = (gob_node *)n->c.p;
            gob_unref_tree((gob_node *)n->d.p, GOB_HOLD_RENDER, 1);
            first->link = n->link;
            take_place(f->slot, first);
            continue;
        }
        break;
    }
    gob_node *n = *f->slot;
    if (n->node_class == GOB_LEAF) return f->flag ? flatten_for_coverage(f->slot) : 1;
    if (n->node_class == GOB_COLOUR_OP) {
        bool flag = f->flag;
        if (flag && mixes_colour_into_opacity(n)) flag = false;
        else if (!flag && ignores_colour(n)) flag = true;
        ((gob_node *)n->b)->link = n;
        return push(w, (gob_node **)&n->b, flag);
    }
    ((gob_node *)n->c.p)->link = n;
    return push(w, (gob_node **)&n->c.p, f->flag);
}

}  // namespace

int sur_colour_pass(gob_node **root)
{
    sur_hold_tree(*root);
    colour_walk w{};
    int ok = push(&w, root, false);
    while (ok && w.depth > 0) {
        frame *f = &w.items[w.depth - 1];
        if (f->phase == 0) {
            f->phase = 1;
            ok = visit(&w, f);
            continue;
        }
        gob_node *n = *f->slot;
        if (f->phase == 1 && n->node_class == GOB_COMPOSITE) {
            f->phase = 2;
            bool flag = f->flag || n->operation == GOB_IN || n->operation == GOB_OUT;
            ((gob_node *)n->d.p)->link = n;
            ok = push(&w, (gob_node **)&n->d.p, flag);
            continue;
        }
        if (n->node_class == GOB_COLOUR_OP) ok = fold_up(f->slot);
        w.depth--;
    }
    lib_free(w.items);
    return ok;
}
