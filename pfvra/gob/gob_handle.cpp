// The caller's counted handles.  A drawn handle holds its tree with the handle bit; releasing the
// last reference releases the body by kind.  Image sources are counted by the image layer, which
// installs its release here.
#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/image_source.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"

static gob *(*draw_hook)(gob *g);

void gob_set_draw_hook(gob *(*draw)(gob *g)) { draw_hook = draw; }

static void release_body(u32 kind, void *body)
{
    switch (kind) {
    case GOB_IMAGE: image_source_release((image_source *)body); break;
    case GOB_PATH: path_release((path *)body); break;
    case GOB_TEXT: text_release((text_object *)body); break;
    case GOB_DRAWN: gob_release((gob_node *)body); break;
    }
}

gob *gob_handle_new(u32 kind, void *body)
{
    if (!body) return nullptr;  // the maker of the body failed and said why
    gob *g = (gob *)lib_alloc_or_fail(sizeof(gob));
    if (!g) {
        release_body(kind, body);
        return nullptr;
    }
    *g = gob{kind, 1, body};
    if (kind == GOB_DRAWN) gob_set_flags((gob_node *)body, GOB_HOLD_HANDLE);
    return g;
}

gob *gob_handle_retain(gob *g)
{
    if (g) g->refcount++;
    return g;
}

void gob_handle_release(gob *g)
{
    if (!g || --g->refcount > 0) return;
    release_body(g->kind, g->body);
    lib_free(g);
}

gob *gob_handle_draw(gob *g)
{
    if (g->kind == GOB_DRAWN) return gob_handle_retain(g);
    if (draw_hook) return draw_hook(g);
    return (gob *)(err_issue_d(ERR_GOB_NOT_DRAWN, (i32)g->kind), nullptr);
}

// Draws both (the second only when the first succeeded), composites the trees and wraps the
// result.  The caller's handles and the drawn ones are released in every case; the trees they
// held become operands (copied when already an operand elsewhere).
gob *gob_handle_composite(gob *a, i32 code, gob *b, i32 space)
{
    gob *da = a ? gob_handle_draw(a) : nullptr;
    gob *db = da && b ? gob_handle_draw(b) : nullptr;
    gob *r = nullptr;
    if (da && db) {
        gob_node *n = gob_composite((gob_node *)da->body, code, (gob_node *)db->body, space);
        if (n) r = gob_handle_new(GOB_DRAWN, n);
    }
    gob_handle_release(da), gob_handle_release(db);
    gob_handle_release(a), gob_handle_release(b);
    return r;
}

// A colour operation on a drawn tree: the drawn handle itself when the operation is an identity,
// else a new handle over the new tree.
template <class F>
static gob *recolour(gob *g, F apply)
{
    gob *d = g ? gob_handle_draw(g) : nullptr;
    gob *r = nullptr;
    if (d) {
        gob_node *n = apply((gob_node *)d->body);
        if (n == d->body) r = gob_handle_retain(d);
        else if (n) r = gob_handle_new(GOB_DRAWN, n);
    }
    gob_handle_release(d), gob_handle_release(g);
    return r;
}

gob *gob_handle_colour_matrix(gob *g, const f32 m[20], i32 option, i32 space)
{
    return recolour(g, [&](gob_node *n) { return gob_apply_colour_matrix(n, m, option, space); });
}

gob *gob_handle_converter(gob *g, csc_converter *c, i32 value)
{
    bool taken = false;  // gob_apply_converter consumes the converter in every case
    gob *r = recolour(g, [&](gob_node *n) {
        taken = true;
        return gob_apply_converter(n, c, value);
    });
    if (!taken) csc_release(c);
    return r;
}
