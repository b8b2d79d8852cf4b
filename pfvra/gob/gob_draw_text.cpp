// Drawing a text: one text leaf when every glyph is an ordinary one; otherwise glyph by glyph,
// native glyph programs drawing trees of their own, edge-blend paints filling each glyph's
// outline, and runs of ordinary glyphs becoming text leaves over sub-texts.  The pieces are
// joined in order, each later piece "over" the tree built so far.
#include "pfvra/general/err.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"

static bool native(const text_glyph_hooks *h, fh_char *g) { return h->is_native && h->draw && h->is_native(g); }

// The piece that starts at glyph i; *next is the first glyph after it.
static gob_node *piece(text_object *t, i32 i, i32 *next, paint *p, line_style *ls, bool edge, int aa)
{
    const text_glyph_hooks *h = text_get_glyph_hooks();
    text_entry &e = t->entries[i];
    *next = i + 1;
    if (native(h, e.glyph)) return h->draw(e.glyph, e.x, e.y, GOB_HOLD_HANDLE, aa);
    if (edge) {
        if (!h->outline) return (gob_node *)(err_issue(ERR_TEXT_NO_FONT_LAYER), nullptr);
        path *outline = h->outline(e.glyph, e.x, e.y, 0);
        if (!outline) return nullptr;
        paint_retain(p);
        return gob_node_path_fill(outline, p, GOB_HOLD_HANDLE, aa);
    }
    while (*next < t->count && !native(h, t->entries[*next].glyph)) (*next)++;
    text_object *run = text_sub(t, i, *next - i);
    if (!run) return nullptr;
    paint_retain(p), line_style_retain(ls);
    return gob_node_text(run, p, ls, GOB_HOLD_HANDLE, aa);
}

static gob_node *pieces(text_object *t, paint *p, line_style *ls, bool edge, int aa)
{
    gob_node *tree = nullptr;
    for (i32 i = 0, next; i < t->count; i = next) {
        gob_node *n = piece(t, i, &next, p, ls, edge, aa);
        if (!n) {
            if (tree) gob_release(tree);
            return nullptr;
        }
        if (!tree) {
            tree = n;
            continue;
        }
        gob_node *joined = gob_composite(n, GOB_OVER, tree, 0);
        gob_release(n), gob_release(tree);   // the composite holds both now (or failed)
        if (!joined) return nullptr;
        tree = joined;
    }
    return tree;
}

gob_node *gob_draw_text(text_object *t, paint *p, line_style *ls, int antialiased)
{
    const text_glyph_hooks *h = text_get_glyph_hooks();
    bool edge = p->colour_kind == GC_EDGE_BLEND || p->opacity_kind == GC_EDGE_BLEND;
    bool any_native = false;
    for (i32 i = 0; i < t->count && !any_native; i++) any_native = native(h, t->entries[i].glyph);
    if (t->count > 0 && !any_native && !edge) return gob_node_text(t, p, ls, GOB_HOLD_HANDLE, antialiased);
    gob_node *r;
    if (t->count == 0) {
        // No glyphs paint nothing: a fully transparent flat paint over the plane.
        gc_colour_side colour{};
        gc_opacity_side opacity{};
        colour.c[0].channels = 3;
        paint *clear = paint_lookup(GC_FLAT, &colour, p->space, GC_FLAT, &opacity);
        r = clear ? gob_node_paint(clear, GOB_HOLD_HANDLE, antialiased) : nullptr;
    } else {
        r = pieces(t, p, ls, edge, antialiased);
    }
    text_release(t), paint_release(p), line_style_release(ls);
    return r;
}
