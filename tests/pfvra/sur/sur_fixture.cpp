/*
 * Draws a gob tree in two independent ways so that tests can compare them pixel by pixel.
 * sur_eval_tree recurses through the tree at each pixel centre, while sur_render_list walks the
 * flat chain of nodes in order, with a stack of layers and a stack of clips. Both go through
 * covers, colour_of, apply and apply_matrix, so a difference between the images points at the
 * order, extents or flags of the list rather than at the arithmetic. Pixels are premultiplied
 * throughout, alpha in element 3. The sur_test methods at the end build the small trees these
 * functions consume.
 */
#include "tests/pfvra/sur/sur_fixture.h"

#include <cmath>
#include <map>
#include <string>

#include "pfvra/sur/sur_private.h"

namespace {

// Casts a ray from (x, y) towards larger x and counts the edges it meets. Each stored point is
// taken as a polygon vertex, and the modulo joins the last point back to the first.
bool inside_polygon(const path *pa, i32 rule, f64 x, f64 y)
{
    int winding = 0, crossings = 0;
    for (i32 c = 0; c < pa->count; c++) {
        const path_component *pc = pa->components[c];
        for (i32 i = 0; i < pc->point_count; i++) {
            const f32 *a = pc->points + 2 * i;
            const f32 *b = pc->points + 2 * ((i + 1) % pc->point_count);
            // An edge counts when y lies in (ymin, ymax], so a shared vertex is counted once: with
            // vertices at y 2, 5 and 8 and the ray at 5, only the edge from 2 to 5 counts.
            // Horizontal edges are always skipped, which keeps the division below from dividing by
            // zero.
            if ((a[1] < y) == (b[1] < y)) continue;
            f64 t = (y - a[1]) / ((f64)b[1] - a[1]);
            if (a[0] + t * ((f64)b[0] - a[0]) > x) {
                crossings++;
                winding += b[1] > a[1] ? 1 : -1;
            }
        }
    }
    return rule == GC_ODD_EVEN ? (crossings & 1) : winding != 0;
}

// A paint leaf covers every point; its extent is not consulted here. Rectangles are half-open, so
// x from 2.5 to 4.5 takes the centres 3.5 and 4.5 but not 2.5. A path takes its fill rule from the
// line style in b, or nonzero winding when there is none.
bool covers(const gob_node *n, f64 cx, f64 cy)
{
    switch (n->type) {
    case GOB_LEAF_PAINT:
        return true;
    case GOB_LEAF_RECT:
        return n->geom.x0 < cx && cx <= n->geom.x1 && n->geom.y0 < cy && cy <= n->geom.y1;
    case GOB_LEAF_PATH: {
        const line_style *ls = (const line_style *)n->b;
        return inside_polygon((const path *)n->c.p, ls ? ls->draw_style : GC_NONZERO_WINDING, cx, cy);
    }
    }
    ADD_FAILURE() << "leaf type " << n->type << " not drawn by the test";
    return false;
}

// Projects the point on the axis l and interpolates; the clamp extends the end values beyond both
// ends. On an axis from (0, 0) to (10, 0), a point at x = 2.5 gives t = 0.25 whatever its y.
f64 along(f64 v0, f64 v1, const f32 l[4], f64 cx, f64 cy)
{
    f64 dx = l[2] - l[0], dy = l[3] - l[1], d = dx * dx + dy * dy;
    // An axis of practically no length has no direction to project on, so the end value applies
    // everywhere.
    if (d <= 1e-16) return v1;
    f64 t = std::clamp(((cx - l[0]) * dx + (cy - l[1]) * dy) / d, 0.0, 1.0);
    return v0 + t * (v1 - v0);
}

// Colour and opacity blend separately, each along its own axis. The multiplication comes last
// because it needs the final opacity.
px colour_of(const gob_node *n, f64 cx, f64 cy)
{
    const paint *p = (const paint *)n->a;
    px v;
    for (int c = 0; c < 3; c++)
        v[c] = p->colour_kind == GC_BLEND ? along(p->colour.c[0].v[c], p->colour.c[1].v[c], p->colour.pts, cx, cy)
                                          : p->colour.c[0].v[c];
    v[3] = p->opacity_kind == GC_BLEND ? along(p->opacity.v[0], p->opacity.v[1], p->opacity.pts, cx, cy)
                                       : p->opacity.v[0];
    for (int c = 0; c < 3; c++) v[c] *= v[3];
    return v;
}

px scale(const px &a, f64 f)
{
    return px{a[0] * f, a[1] * f, a[2] * f, a[3] * f};
}

px add(const px &a, const px &b)
{
    return px{a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]};
}

// Porter-Duff on premultiplied values: s the first operand, d the second.
px apply(i32 op, const px &s, const px &d)
{
    switch (op) {
    case GOB_OVER: return add(s, scale(d, 1 - s[3]));
    case GOB_IN: return scale(s, d[3]);
    case GOB_OUT: return scale(s, 1 - d[3]);
    case GOB_ATOP: return add(scale(s, d[3]), scale(d, 1 - s[3]));
    case GOB_XOR: return add(scale(s, 1 - d[3]), scale(d, 1 - s[3]));
    // Relies on each reversed operator being numbered seven above its plain form; the operands
    // change places to match.
    case GOB_ROVER: case GOB_RIN: case GOB_ROUT: case GOB_RATOP: return apply(op - 7, d, s);
    case GOB_OP_FIRST_OF_LAYER: return s;
    }
    ADD_FAILURE() << "operator " << op << " not evaluated by the test";
    return s;
}

// The matrix has four rows of five, the fifth value being an offset, and works on unpremultiplied
// values. A fully transparent input enters as zeros, yet the offsets can still give it colour and
// alpha.
px apply_matrix(const gob_node *n, const px &s)
{
    const f32 *m = (const f32 *)n->c.p;
    bool wrap = n->d.i & 1;
    f64 in[4] = {0, 0, 0, s[3]};
    if (s[3] > 0)
        for (int c = 0; c < 3; c++) in[c] = s[c] / s[3];
    px out;
    for (int i = 0; i < 4; i++) {
        f64 v = m[5 * i + 4];
        for (int j = 0; j < 4; j++) v += m[5 * i + j] * in[j];
        // Wrapped on the 0..255 scale, as the back end wraps a sample.
        f64 b = std::fmod(std::round(v * 255), 256.0);
        // fmod keeps the sign, hence the 256 added to negatives: 1.2 becomes 306, then 50, and
        // -0.2 becomes -51, then 205.
        out[i] = wrap ? (b < 0 ? b + 256 : b) / 255 : std::clamp(v, 0.0, 1.0);
    }
    // Premultiplies by the new alpha, so it has to wait until all four rows are done.
    for (int c = 0; c < 3; c++) out[c] *= out[3];
    return out;
}

px eval(const gob_node *n, f64 cx, f64 cy)
{
    if (n->node_class == GOB_LEAF) return covers(n, cx, cy) ? colour_of(n, cx, cy) : px{0, 0, 0, 0};
    if (n->node_class == GOB_COLOUR_OP) return apply_matrix(n, eval((const gob_node *)n->b, cx, cy));
    return apply(n->operation, eval((const gob_node *)n->c.p, cx, cy), eval((const gob_node *)n->d.p, cx, cy));
}

}  // namespace

sur_image sur_eval_tree(const gob_node *root, i32 w, i32 h)
{
    sur_image img(w, h);
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) img.at(x, y) = eval(root, x + 0.5, y + 0.5);
    return img;
}

// Each node acts on the top layer only, and only within its own extent cut to the image. An extent
// that is too small therefore shows up as a difference from sur_eval_tree.
sur_image sur_render_list(const gob_node *list, i32 w, i32 h)
{
    std::vector<sur_image> layers(1, sur_image(w, h));
    std::map<i32, std::pair<const gob_node *, bool>> clips;   // number -> (leaf, inverted)
    std::vector<std::pair<const gob_node *, bool>> active;
    for (const gob_node *n = list; n; n = n->chain) {
        const gob_extent &e = n->extent;
        i32 x0 = std::max(e.left, 0), x1 = std::min(e.right, w);
        i32 y0 = std::max(e.first, 0), y1 = std::min(e.end, h);
        auto each = [&](auto fn) {
            for (i32 y = y0; y < y1; y++)
                for (i32 x = x0; x < x1; x++) fn(x, y);
        };
        // Fetched anew for each node, since pushing a layer may move the images in the vector.
        sur_image &top = layers.back();
        if (n->node_class == GOB_LEAF && n->operation == GOB_OP_CLIP_DEFINE) {
            // Defining a clip draws nothing; a later definition with the same number replaces this
            // one.
            clips[n->control_value] = {n, (n->walk_flags & SUR_WALK_INVERTED) != 0};
            continue;
        }
        if (n->node_class == GOB_LEAF) {
            i32 op = n->operation;
            // These operators change the destination even under a transparent source: GOB_IN, for
            // example, gives s * d[3], which is 0. For the others an uncovered pixel can be
            // skipped, as its value would stay the same or, for a first-of-layer leaf, is left
            // alone without the flag.
            bool clear = op == GOB_IN || op == GOB_OUT || op == GOB_RIN || op == GOB_RATOP ||
                         (op == GOB_OP_FIRST_OF_LAYER && (n->walk_flags & SUR_WALK_CLEAR_OUTSIDE));
            each([&](i32 x, i32 y) {
                f64 cx = x + 0.5, cy = y + 0.5;
                bool cov = covers(n, cx, cy);
                // Every active clip must admit the pixel; comparing with the inverted flag turns
                // the test round for inverted clips. Leaves without SUR_WALK_CLIPPED ignore the
                // active clips.
                if (n->walk_flags & SUR_WALK_CLIPPED)
                    for (auto &c : active) cov = cov && (covers(c.first, cx, cy) != c.second);
                if (!cov && !clear) return;
                px s = cov ? colour_of(n, cx, cy) : px{0, 0, 0, 0};
                top.at(x, y) = apply(op, s, top.at(x, y));
            });
            continue;
        }
        if (n->node_class == GOB_COLOUR_OP) {
            each([&](i32 x, i32 y) { top.at(x, y) = apply_matrix(n, top.at(x, y)); });
            continue;
        }
        switch (n->operation) {
        case GOB_OP_LAYER_BEGIN:
            layers.push_back(sur_image(w, h));
            break;
        case GOB_OP_BACKGROUND:
            each([&](i32 x, i32 y) { top.at(x, y) = px{0, 0, 0, 0}; });
            break;
        case GOB_OP_CLIP_USE:
            // The definition must come earlier in the chain, because the lookup supplies the leaf
            // that covers will read.
            active.push_back(clips[n->control_value]);
            break;
        case GOB_OP_CLIP_END:
            // Clips end in the reverse order of their use.
            if (!active.empty()) active.pop_back();
            break;
        case GOB_OP_GROUP_BEGIN: case GOB_OP_GROUP_END:
            break;
        default: {   // a layer end: the layer on top is the operator's first operand
            EXPECT_GE(layers.size(), 2u);
            if (layers.size() < 2) break;
            // Moved out before the pop destroys the slot; only after the pop is back() the layer
            // underneath. The size check above keeps the base image from being popped.
            sur_image layer = std::move(layers.back());
            layers.pop_back();
            sur_image &below = layers.back();
            i32 op = gob_swap_operator(n->operation);
            each([&](i32 x, i32 y) { below.at(x, y) = apply(op, layer.at(x, y), below.at(x, y)); });
        }
        }
    }
    EXPECT_EQ(layers.size(), 1u) << "layers left open";
    EXPECT_TRUE(active.empty()) << "clips left in use";
    return layers[0];
}

// Returns the largest absolute difference in any channel and sets *where to the index in p of the
// first pixel that reaches it, or -1 when none differs. Both images must have the same size.
f64 sur_image_diff(const sur_image &a, const sur_image &b, i32 *where)
{
    f64 worst = 0;
    *where = -1;
    for (size_t i = 0; i < a.p.size(); i++)
        for (int c = 0; c < 4; c++) {
            f64 d = std::fabs(a.p[i][c] - b.p[i][c]);
            if (d > worst) worst = d, *where = (i32)i;
        }
    return worst;
}

// Writes one line per node for comparison as text. A leaf with operation 3, a 40 by 30 extent at
// the origin and render level 1 gives "L3 0,0-40,30 d1". Control nodes show an extent only for a
// background or a layer begin.
std::string sur_list_text(const gob_node *list)
{
    std::string s;
    for (const gob_node *n = list; n; n = n->chain) {
        const char *k = n->node_class == GOB_LEAF ? "L" : n->node_class == GOB_CONTROL ? "C" : "M";
        s += k + std::to_string(n->operation);
        if (n->operation == GOB_OP_CLIP_DEFINE || n->operation == GOB_OP_CLIP_USE) s += "#" + std::to_string(n->control_value);
        if (n->node_class != GOB_CONTROL || n->operation == GOB_OP_BACKGROUND || n->operation == GOB_OP_LAYER_BEGIN)
            s += " " + std::to_string(n->extent.left) + "," + std::to_string(n->extent.first) + "-" +
                 std::to_string(n->extent.right) + "," + std::to_string(n->extent.end);
        if (n->walk_flags & SUR_WALK_CLEAR_OUTSIDE) s += " co";
        if (n->render_level) s += " d" + std::to_string(n->render_level);
        s += "\n";
    }
    return s;
}

void sur_test::SetUp()
{
    gob_test::SetUp();
    lr_install_hooks(&(const render_hooks &)render_hooks{});
    dev.width = 40;
    dev.height = 30;
}

void sur_test::TearDown()
{
    gob_test::TearDown();
}

gob_node *sur_test::paint_leaf(paint *p)
{
    return gob_node_paint(p, 0, 0);
}

gob_node *sur_test::rect_leaf(f32 x0, f32 y0, f32 x1, f32 y1, paint *p)
{
    return gob_node_rect(x0, y0, x1, y1, p, 0, 0);
}

// xy holds x, y pairs and needs at least one; the contour is closed. The rule goes into
// draw_style, where covers looks for it.
gob_node *sur_test::poly_leaf(const std::vector<f32> &xy, paint *p, i32 rule)
{
    path_builder *b = path_create();
    path_moveto(b, xy[0], xy[1]);
    for (size_t i = 2; i + 1 < xy.size(); i += 2) path_lineto(b, xy[i], xy[i + 1]);
    path_end_subpath(b, 0);
    path *pa = path_take(b);
    path_builder_free(b);
    line_style f{};
    f.draw_style = rule;
    f.line_matrix[0] = f.line_matrix[3] = 1;
    return gob_node_path(pa, p, line_style_lookup(rule, &f), 0, 0);
}

// Only the colour varies, from c0 at (x0, y0) to c1 at (x1, y1); the opacity is flat, so colour_of
// reads just its first value.
paint *sur_test::blend(const f32 c0[3], const f32 c1[3], f32 x0, f32 y0, f32 x1, f32 y1, f32 opacity)
{
    gc_colour_side c{};
    c.c[0] = gc_colour{{c0[0], c0[1], c0[2], 0}, 3};
    c.c[1] = gc_colour{{c1[0], c1[1], c1[2], 0}, 3};
    c.pts[0] = x0, c.pts[1] = y0, c.pts[2] = x1, c.pts[3] = y1;
    gc_opacity_side o{};
    o.v[0] = opacity;
    return paint_lookup(GC_BLEND, &c, csc_render_space(), GC_FLAT, &o);
}

gob_node *sur_test::comp(gob_node *a, i32 op, gob_node *b)
{
    gob_node *n = gob_composite(a, op, b, csc_render_space());
    EXPECT_NE(n, nullptr);
    // Drops the handle hold from the new node; hold() puts it on the node chosen as root.
    n->holds &= ~GOB_HOLD_HANDLE;
    return n;
}

// m is laid out as apply_matrix reads it, four rows of five.
gob_node *sur_test::matrix(gob_node *n, const f32 m[20], i32 wrap)
{
    gob_node *u = gob_use(n);
    return gob_node_colour_matrix(u, m, wrap, csc_render_space(), 0);
}

gob_node *sur_test::hold(gob_node *root)
{
    root->holds |= GOB_HOLD_HANDLE;
    return root;
}
