// The draw step of the exported calls: a path or text handle becomes a drawn tree under the
// current graphics state (its paint and line style); a drawn handle passes through.
#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/pri/pri.h"

// The colours of the graphics state must suit its colour space: four channels in the image
// setter's CMYK space, three in any other.  Tiles are always accepted.
static int paint_space_ok(void)
{
    const gc_state *s = gc_current();
    if (!s || s->colour_kind == GC_TILE)
        return 1;
    int two = s->colour_kind != GC_FLAT;
    bool cmyk = s->colour_space == CSC_CMYK_IMAGE_SETTER;
    for (int i = 0; i <= two; i++) {
        if (cmyk && s->colour.c[i].channels != 4)
            return err_issue(ERR_API_PAINT_NOT_CMYK), 0;
        if (!cmyk && s->colour.c[i].channels == 4)
            return err_issue(ERR_API_PAINT_CMYK), 0;
    }
    return 1;
}

gob *api_draw_gob(gob *g)
{
    if (!g)
        return nullptr;
    if (g->kind == GOB_DRAWN)
        return g;
    if (g->kind != GOB_PATH && g->kind != GOB_TEXT && g->kind != GOB_IMAGE) {
        gob_handle_release(g);
        return err_issue_s(ERR_API_BAD_ARGUMENT, "draw"), nullptr;
    }
    if (!api_need_device("draw") || !paint_space_ok()) {
        gob_handle_release(g);
        return nullptr;
    }
    // Antialiased only when the graphics state asks for it and the device samples.
    const device_record *dev = pri_current_device();
    int aa = gc_current()->antialiasing && dev && dev->antialias_samples > 0;
    if (g->kind == GOB_IMAGE) {
        gc_state *s = gc_current();
        gob *drawn = gob_handle_new(GOB_DRAWN, gob_draw_image((image_source *)g->body, mtx_current(),
                                                              &s->image_transform_style, aa));
        gob_handle_release(g);
        return drawn;
    }
    bool text = g->kind == GOB_TEXT;
    paint *p = gc_make_paint();
    // Texts take the line style only when they are drawn outlined (font draw style other than 1).
    bool styled = !text || gc_current()->font_draw_style != 1;
    line_style *ls = p && styled ? gc_make_line_style() : nullptr;
    if (!p || (styled && !ls)) {
        if (p)
            paint_release(p);
        gob_handle_release(g);
        return nullptr;
    }
    gob_node *tree;
    if (text) {
        text_retain((text_object *)g->body);
        tree = gob_draw_text((text_object *)g->body, p, ls, aa);
    } else {
        path_retain((path *)g->body);
        tree = gob_draw_path((path *)g->body, p, ls, aa);
    }
    gob *drawn = gob_handle_new(GOB_DRAWN, tree);
    gob_handle_release(g);
    return drawn;
}

// The handle-level draw step (the handle is not consumed).
static gob *draw_hook(gob *g) { return api_draw_gob(gob_handle_retain(g)); }

void api_install_draw_hook(void) { gob_set_draw_hook(draw_hook); }
