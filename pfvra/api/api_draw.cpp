// The draw step of the exported calls: a path handle becomes a drawn tree under the current
// graphics state (its paint and line style); a drawn handle passes through.
#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"

gob *api_draw_gob(gob *g)
{
    if (!g)
        return nullptr;
    if (g->kind == GOB_DRAWN)
        return g;
    if (g->kind != GOB_PATH) {
        // Images and texts are drawn by their own exports' draw step.
        gob_handle_release(g);
        return err_issue_s(ERR_API_BAD_ARGUMENT, "draw"), nullptr;
    }
    if (!api_need_device("draw")) {
        gob_handle_release(g);
        return nullptr;
    }
    path *pa = (path *)g->body;
    paint *p = gc_make_paint();
    line_style *ls = p ? gc_make_line_style() : nullptr;
    if (!ls) {
        if (p)
            paint_release(p);
        gob_handle_release(g);
        return nullptr;
    }
    path_retain(pa);
    gob *drawn = gob_handle_new(GOB_DRAWN, gob_draw_path(pa, p, ls, gc_current()->antialiasing));
    gob_handle_release(g);
    return drawn;
}

// The handle-level draw step (the handle is not consumed).
static gob *draw_hook(gob *g) { return api_draw_gob(gob_handle_retain(g)); }

void api_install_draw_hook(void) { gob_set_draw_hook(draw_hook); }
