// Drawing native glyphs: a glyph's program tree becomes a graphic-object subtree under the
// drawing matrix (glyph units to device pixels at the pen position).  Paints and line styles come
// from the program's graphics-state records, each property either the record's own value (colours
// are Lab, lengths glyph units) or the value of the drawing device's numbered graphics state.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/fh/fh_private.h"
#include "pfvra/fh/gfnt.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/images/images.h"

namespace {

// Turns a glyph's node tree into graphic-object nodes by recursive descent. The matrix from glyph
// units to device pixels is passed down as an argument, while this context carries what stays
// fixed during one call. fh_char_draw builds the first matrix and enters draw, which hands each
// node to the function for its kind; transform, choice and composite nodes come back to draw for
// their children. A null result from a child makes its parent return null too, so one failing node
// ends the whole drawing.
struct draw_context {
    gfnt_font *font;
    fh_char *c;
    int hold, aa;
};

// m = outer ∘ inner: inner applied first.
void compose(const f64 outer[6], const f64 inner[6], f64 out[6])
{
    // The result is built aside, so out may be the same array as outer or inner. With outer
    // doubling x and moving it by 10, and inner moving it by 3, the x translation becomes 2 * 3 +
    // 10 = 16.
    f64 r[6] = {outer[0] * inner[0] + outer[2] * inner[1], outer[1] * inner[0] + outer[3] * inner[1],
                outer[0] * inner[2] + outer[2] * inner[3], outer[1] * inner[2] + outer[3] * inner[3],
                outer[0] * inner[4] + outer[2] * inner[5] + outer[4], outer[1] * inner[4] + outer[3] * inner[5] + outer[5]};
    memcpy(out, r, sizeof r);
}

// Null covers both -1 and a number past the stack. make_paint and make_line_style then fall back
// to the record's own value, draw_choice to choice 0.
const gc_state *device_state(i32 n)
{
    if (n < 0 || n >= gc_stack_count())
        return nullptr;
    gc_state **slot = gc_stack_slot(n);
    return slot ? *slot : nullptr;
}

void map_pts(const f64 m[6], const f32 in[4], f32 out[4])
{
    for (i32 i = 0; i < 4; i += 2) {
        f64 x, y;
        mtx_map_point(m, in[i], in[i + 1], &x, &y);
        out[i] = (f32)x, out[i + 1] = (f32)y;
    }
}

int own_colour(const f32 lab[4], gc_colour *out)
{
    out->v[0] = lab[0], out->v[1] = lab[1], out->v[2] = lab[2], out->v[3] = 0;
    out->channels = 3;
    return gc_colour_to_render(CSC_LAB, nullptr, out);
}

// Colour and opacity are settled separately, so a paint may join one device state's colour with
// the record's own opacity. A device state that holds a tile is passed over in favour of the
// record's value. Null when a colour does not convert.
paint *make_paint(const gfnt_gc *g, const f64 m[6])
{
    gc_colour_side colour{};
    gc_opacity_side opacity{};
    i32 ck, ok;
    const gc_state *s = g->device[0] >= 0 ? device_state(g->device[0]) : nullptr;
    if (s && s->colour_kind != GC_TILE) {
        ck = (i32)s->colour_kind;
        colour = s->colour;
        // The kinds that reach this point use no tile, so a pointer copied along with the state is
        // cleared before the lookup.
        colour.tile = nullptr;
        if (!gc_colour_to_render(s->colour_space, s->colour_converter, &colour.c[0]) ||
            ((ck == GC_BLEND || ck == GC_EDGE_BLEND) &&
             !gc_colour_to_render(s->colour_space, s->colour_converter, &colour.c[1])))
            return nullptr;
        // A blend in the record overrides the device's kind: the record gives the end points, the
        // device state the colours. A flat device colour goes to both ends, copied after its
        // conversion because c[1] was not converted above.
        if (g->v.colour_kind == GC_BLEND) {
            ck = GC_BLEND;
            if (s->colour_kind == GC_FLAT)
                colour.c[1] = colour.c[0];
            map_pts(m, g->v.colour_points, colour.pts);
        } else if (ck == GC_BLEND) {
            // The device state's own blend points are placed by the current device matrix, not by
            // the glyph's.
            map_pts(mtx_current(), s->colour.pts, colour.pts);
        }
    } else {
        ck = (i32)g->v.colour_kind;
        if (!own_colour(g->v.colour, &colour.c[0]) ||
            ((ck == GC_BLEND || ck == GC_EDGE_BLEND) && !own_colour(g->v.colour2, &colour.c[1])))
            return nullptr;
        if (ck == GC_BLEND)
            map_pts(m, g->v.colour_points, colour.pts);
    }
    // Opacity follows the same rules as colour, without a conversion.
    const gc_state *so = g->device[1] >= 0 ? device_state(g->device[1]) : nullptr;
    if (so && so->opacity_kind != GC_TILE) {
        ok = (i32)so->opacity_kind;
        opacity = so->opacity;
        opacity.tile = nullptr;
        if (g->v.opacity_kind == GC_BLEND) {
            ok = GC_BLEND;
            if (so->opacity_kind == GC_FLAT)
                opacity.v[1] = opacity.v[0];
            map_pts(m, g->v.opacity_points, opacity.pts);
        } else if (ok == GC_BLEND) {
            map_pts(mtx_current(), so->opacity.pts, opacity.pts);
        }
    } else {
        ok = (i32)g->v.opacity_kind;
        opacity.v[0] = g->v.opacity, opacity.v[1] = g->v.opacity2;
        if (ok == GC_BLEND)
            map_pts(m, g->v.opacity_points, opacity.pts);
    }
    return paint_lookup(ck, &colour, csc_render_space(), ok, &opacity);
}

// Each property is looked up on its own, so width, join, cap and dash may come from different
// device states or from the record.
line_style *make_line_style(const gfnt_gc *g, const f64 m[6])
{
    line_style fields = {};
    auto from = [&](u32 flag) { return device_state(g->device[flag == FH_GC_DRAW_STYLE ? 2 : flag == FH_GC_STROKE_WIDTH ? 3 : flag == FH_GC_LINE_JOIN ? 4 : flag == FH_GC_LINE_CAP ? 5 : flag == FH_GC_MITER_LIMIT ? 6 : 7]); };
    const gc_state *ds = from(FH_GC_DRAW_STYLE), *ws = from(FH_GC_STROKE_WIDTH), *dash = from(FH_GC_DASH);
    i32 style = ds ? (i32)ds->draw_style : g->v.draw_style;
    fields.stroke_width = ws ? ws->stroke_width : g->v.stroke_width;
    const gc_state *js = from(FH_GC_LINE_JOIN), *cs = from(FH_GC_LINE_CAP), *ms = from(FH_GC_MITER_LIMIT);
    fields.line_join = js ? js->line_join : g->v.line_join;
    fields.line_cap = cs ? cs->line_cap : g->v.line_cap;
    fields.miter_limit = ms ? ms->miter_limit : g->v.miter_limit;
    // Own lengths are glyph units under the drawing matrix; a device state's keep the device's scale.
    const f64 *lm = ws ? mtx_current() : m;
    // Only the linear part is taken, since a translation does not change a line's width or dash
    // lengths.
    for (i32 i = 0; i < 4; i++)
        fields.line_matrix[i] = lm[i];
    // Width and dashes share one line_matrix, so dashes are kept only when both are borrowed or
    // both are the record's own. A borrowed width with the record's own dashes gives an undashed
    // line, as glyph-unit lengths would be measured at the device's scale.
    bool same_source = (ws != nullptr) == (dash != nullptr);
    if (same_source && dash && dash->dash_count > 0) {
        fields.dash_count = dash->dash_count, fields.dash_offset = dash->dash_offset, fields.dash = dash->dash;
    } else if (same_source && !dash && (g->v.flags & FH_GC_DASH) && g->v.dash_count > 0) {
        fields.dash_count = g->v.dash_count, fields.dash_offset = g->v.dash_offset;
        fields.dash = (f32 *)g->dash_store;
    }
    return line_style_lookup(style, &fields);
}

bool edge_paint(const paint *p) { return p->colour_kind == GC_EDGE_BLEND || p->opacity_kind == GC_EDGE_BLEND; }

gob_node *draw(draw_context *dc, const gfnt_node *n, const f64 m[6]);

// Paint, path and line style are passed on to the node call; only failures before it release them
// here.
gob_node *draw_path(draw_context *dc, const gfnt_node *n, const f64 m[6])
{
    paint *p = make_paint(n->gc, m);
    if (!p)
        return nullptr;
    path *pa = n->outline ? path_map_affine(n->outline, m) : path_new(0);
    if (!pa) {
        paint_release(p);
        return nullptr;
    }
    // An edge blend is painted as a fill of the outline, so no line style is made for it.
    if (edge_paint(p))
        return gob_node_path_fill(pa, p, dc->hold, dc->aa);
    line_style *ls = make_line_style(n->gc, m);
    if (!ls) {
        paint_release(p), path_release(pa);
        return nullptr;
    }
    return gob_draw_path(pa, p, ls, dc->aa);
}

gob_node *draw_char(draw_context *dc, const gfnt_node *n, const f64 m[6])
{
    f64 cm[6];
    compose(m, n->m, cm);
    // Undoes the division by 8192 in fh_char_draw, because fh_char_ref is given a matrix for a
    // whole em. At 12 pixels per em, a node scaling by 0.5 asks for a 6 pixel character.
    f64 em[4] = {cm[0] * 8192, cm[1] * 8192, cm[2] * 8192, cm[3] * 8192};
    i32 code = n->code;
    // A negative code stands for the code of the glyph being drawn, found from its slot in this
    // font's code table.
    if (code < 0)
        code = fh_code_of_slot(dc->c->slot, dc->font->head.codes);
    fh_char *g = nullptr;
    if (!fh_char_ref(n->font, code, 0, em, n->vertical, dc->c->request, &g))
        return nullptr;
    // The paint is made under m, not cm, so blend points stay in the enclosing program's units and
    // ignore the character's own transform.
    paint *p = make_paint(n->gc, m);
    if (!p) {
        fh_char_release(g);
        return nullptr;
    }
    f32 x = (f32)cm[4], y = (f32)cm[5];
    if (edge_paint(p)) {
        path *pa = nullptr;
        int ok = fh_char_path(g, x, y, dc->aa > 1, &pa);
        fh_char_release(g);
        if (!ok) {
            paint_release(p);
            return nullptr;
        }
        return gob_node_path_fill(pa, p, dc->hold, dc->aa);
    }
    f32 box[4] = {};
    text_object *t = text_new(1);
    if (!t || !fh_char_metrics(g, nullptr, box)) {
        if (t)
            text_release(t);
        fh_char_release(g), paint_release(p);
        return nullptr;
    }
    // The metrics box is relative to the pen and is moved to device position here. From now on the
    // text object holds g, so the later failure path releases only t.
    t->entries[0] = {g, x, y, x + box[0], y + box[1], x + box[2], y + box[3]};
    line_style *ls = nullptr;
    // Without a draw style in the record, the text node gets a null line style.
    if ((n->gc->v.flags & FH_GC_DRAW_STYLE) && !(ls = make_line_style(n->gc, m))) {
        text_release(t), paint_release(p);
        return nullptr;
    }
    return gob_node_text(t, p, ls, dc->hold, dc->aa);
}

gob_node *draw_image(draw_context *dc, const gfnt_node *n, const f64 m[6])
{
    char text[24];
    if (snprintf(text, sizeof text, "%ld", (long)n->image_offset) <= 0)
        return err_issue(ERR_GFNT_OFFSET_TEXT), nullptr;
    // The image is opened by the font's file name and the decimal offset of its data in that file.
    image_source *s = image_handler_open(IMAGE_KIND_GLYPH, dc->font->name, text, nullptr, 0);
    if (!s)
        return nullptr;
    f64 cm[6];
    compose(m, n->m, cm);
    // The linear part is scaled up to a whole em; the translation is already in device pixels and
    // stays.
    for (i32 i = 0; i < 4; i++)
        cm[i] *= 8192;
    gob_node *leaf = gob_draw_image(s, cm, nullptr, dc->aa);
    image_source_release(s);
    return leaf;
}

gob_node *draw_choice(draw_context *dc, const gfnt_node *n, const f64 m[6])
{
    const gc_state *s = device_state(n->state);
    i32 choice = s ? s->choice_number : 0;
    // Valid choices run from 0 to count - 1: with three alternatives, 3 is refused. An alternative
    // left empty in the program has its own error below.
    if (choice < 0 || choice >= n->count)
        return err_issue_ddd(ERR_GFNT_CHOICE_RANGE, choice, n->state, n->count), nullptr;
    if (!n->kids[choice])
        return err_issue_dd(ERR_GFNT_NO_CHOICE, choice, n->state), nullptr;
    return draw(dc, n->kids[choice], m);
}

gob_node *draw_composite(draw_context *dc, const gfnt_node *n, const f64 m[6])
{
    gob_node *a = draw(dc, n->kids[0], m);
    if (!a)
        return nullptr;
    gob_node *b = draw(dc, n->kids[1], m);
    if (!b) {
        gob_release(a);
        return nullptr;
    }
    bool plus = n->op == GOB_PLUSC || n->op == GOB_PLUSW;
    // The two plus operators combine in the colour space the node names, the others in the render
    // space.
    gob_node *r = gob_composite(a, n->op, b, plus ? n->space : csc_render_space());
    gob_release(a), gob_release(b);   // the composite holds both now (or failed)
    return r;
}

gob_node *draw(draw_context *dc, const gfnt_node *n, const f64 m[6])
{
    switch (n->kind) {
    case GFNT_NODE_PATH: return draw_path(dc, n, m);
    case GFNT_NODE_CHAR: return draw_char(dc, n, m);
    case GFNT_NODE_IMAGE: return draw_image(dc, n, m);
    case GFNT_NODE_CHOICE: return draw_choice(dc, n, m);
    case GFNT_NODE_COMPOSITE: return draw_composite(dc, n, m);
    case GFNT_NODE_TRANSFORM: {
        f64 cm[6];
        // The node's matrix applies first and the enclosing one second, so the child's blends, own
        // widths and own dashes are transformed along with its shape.
        compose(m, n->m, cm);
        return draw(dc, n->kids[0], cm);
    }
    }
    return err_issue_sd(ERR_GFNT_NODE, dc->font->name, n->offset), nullptr;
}

}  // namespace

gob_node *fh_char_draw(fh_char *c, f32 x, f32 y, int hold, int antialiased)
{
    // The casts below rely on these checks: the glyph record must be a file-level one of a face of
    // kind 2.
    if (!c || c->face->kind != 2 || !c->face->font || !c->glyph_rec || c->glyph_rec->level != FH_LEVEL_FILE)
        return err_issue(ERR_FH_NO_CHAR), nullptr;
    draw_context dc = {(gfnt_font *)c->face->font, c, hold, antialiased};
    const gfnt_glyph *g = (const gfnt_glyph *)c->glyph_rec->glyph;
    const f64 *cm = c->matrix;
    const f32 *origin = c->direction ? g->vert : g->horiz;
    f64 m[6] = {cm[0] / 8192, cm[1] / 8192, cm[2] / 8192, cm[3] / 8192, 0, 0};
    // Chosen so that the glyph's origin lands on the pen. At 16 pixels per em, with no rotation,
    // an origin x of 512 maps to 1 pixel, so a pen at 100 gives a translation of 99.
    m[4] = x - (origin[0] * m[0] + origin[1] * m[2]);
    m[5] = y - (origin[0] * m[1] + origin[1] * m[3]);
    return draw(&dc, g->program, m);
}
