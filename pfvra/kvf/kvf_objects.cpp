// Wrapper objects, the conversion of drawable objects into gobs, the compositing words of the
// language on them, and the rendering of a gob on the current device.
#include "pfvra/kvf/kvf_objects.h"

#include <cstring>
#include <initializer_list>

#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fh/fh.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/path.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/images/image_source.h"
#include "pfvra/kvf/kvf.h"
#include "pfvra/pri/pri.h"
#include "pfvra/qel/qel_builtin.h"
#include "pfvra/qel/qel_lang.h"
#include "pfvra/qel/qel_priv.h"


namespace {

// These adapters take a void pointer so that every wrapper kind hands kvf_wrap a release of one
// signature; each casts back to the type its constructor below was given.
void release_image(void *p) { image_source_release((image_source *)p); }
void release_gob(void *p) { gob_handle_release((gob *)p); }
void release_tile(void *p) { gc_tile_release((tile_block_table *)p); }
void release_cmap(void *p) { csc_release((csc_converter *)p); }
void release_path(void *p) { path_release((path *)p); }
void release_text(void *t) { text_release((text_object *)t); }

qel_obj *only_render_set;  // a private copy of the script's set, or null

}  // namespace

qel_obj *kvf_new_image(image_source *s) { return kvf_wrap(KVF_WRAP_IMAGE, s, release_image); }
qel_obj *kvf_new_gob(gob *g) { return kvf_wrap(KVF_WRAP_GOB, g, release_gob); }
qel_obj *kvf_new_path(path *p) { return kvf_wrap(KVF_WRAP_PATH, p, release_path); }
qel_obj *kvf_new_text(text_object *t) { return kvf_wrap(KVF_WRAP_TEXT, t, release_text); }
qel_obj *kvf_new_tile(tile_block_table *t) { return kvf_wrap(KVF_WRAP_TILE, t, release_tile); }
qel_obj *kvf_new_cmap(csc_converter *c) { return kvf_wrap(KVF_WRAP_CMAP, c, release_cmap); }

// Answers 0 instead of raising an error when there is no graphics state or no device, so callers
// may ask without checking either first.
int kvf_antialias(void)
{
    device_record *dev = pri_current_device();
    gc_state *s = gc_current();
    return s && s->antialiasing && dev && dev->antialias_samples > 0;
}

// ---- conversion into gobs

namespace {

// The drawing node of a path, text or image under the current graphics state, or null with the
// library error set.
gob_node *draw_node(qel_obj *o)
{
    gc_state *s = gc_current();
    if (!s)
        return err_issue_s(ERR_API_NO_DEVICE, "draw"), nullptr;
    int aa = kvf_antialias();
    // An image needs neither paint nor line style, so it is answered before either is made and
    // there is nothing to release on this path.
    if (image_source *img = (image_source *)kvf_unwrap(o, KVF_WRAP_IMAGE))
        return gob_draw_image(img, mtx_current(), &s->image_transform_style, aa);
    paint *p = gc_make_paint();
    if (!p)
        return nullptr;
    text_object *t = (text_object *)kvf_unwrap(o, KVF_WRAP_TEXT);
    line_style *ls = nullptr;
    // Only text with font_draw_style 1 goes without a line style and passes null; paths and other
    // text need one. If it cannot be made, the paint already made has to be released here.
    if (!t || s->font_draw_style != 1) {
        ls = gc_make_line_style();
        if (!ls) {
            paint_release(p);
            return nullptr;
        }
    }
    if (t) {
        // The script object keeps its own reference, so the node is given one more; the same holds
        // for the path below.
        text_retain(t);
        return gob_draw_text(t, p, ls, aa);
    }
    // Not tested for null: qel_to_gob lets only images, paths and texts through, and the first and
    // last have returned by now.
    path *pa = (path *)kvf_unwrap(o, KVF_WRAP_PATH);
    path_retain(pa);
    return gob_draw_path(pa, p, ls, aa);
}

}  // namespace

qel_obj *qel_to_gob(qel_obj *o)
{
    // A gob comes back as the same object with one more reference, so the caller owes one
    // qel_unref whichever way the result was made.
    if (kvf_gob_of(o))
        return qel_ref(o);
    if (!kvf_unwrap(o, KVF_WRAP_IMAGE) && !kvf_unwrap(o, KVF_WRAP_PATH) && !kvf_unwrap(o, KVF_WRAP_TEXT))
        return qel_fail("attempt to convert %s into gob", qel_type_name(o)), nullptr;
    gob_node *n = draw_node(o);
    gob *g = gob_handle_new(GOB_DRAWN, n);  // takes the node over, also when it fails
    // A null node from draw_node also ends here. The error it set is kept; out of memory is raised
    // only when nothing is pending.
    if (!g) {
        if (!err_pending())
            err_no_memory();
        return kvf_lib_error(), nullptr;
    }
    return kvf_new_gob(g);
}

// ---- compositing words of the language

namespace {

qel_obj *composite_word(int opnum, qel_obj *first, qel_obj *second)
{
    qel_obj *a = qel_to_gob(first);
    // The second operand is converted only if the first was, so the single test of b covers both
    // failures, and a may be null there.
    qel_obj *b = a ? qel_to_gob(second) : nullptr;
    if (!b) {
        qel_unref(a);
        return nullptr;
    }
    gc_state *s = gc_current();
    // The handles are retained before the wrappers are dropped: a gob freshly made by qel_to_gob
    // has no other holder, and the unref would release it.
    gob *ga = gob_handle_retain(kvf_gob_of(a)), *gb = gob_handle_retain(kvf_gob_of(b));
    qel_unref(a);
    qel_unref(b);
    gob *r = gob_handle_composite(ga, opnum, gb, s ? s->colour_space : csc_render_space());
    if (!r)
        return kvf_lib_error(), nullptr;
    return kvf_new_gob(r);
}

}  // namespace

int kvf_render_page(qel_obj *page, const char *)
{
    if (!page)
        return 1;
    qel_obj *g = qel_to_gob(page);
    // The conversion reports through the interpreter's message, while the host expects a library
    // error, so the text is carried over.
    if (!g)
        return err_issue_s(ERR_KVF_PAGE_NOT_DRAWABLE, qel_message ? qel_message : ""), 0;
    int ok = kvf_render_gob(kvf_gob_of(g));
    qel_unref(g);
    return ok;
}

void kvf_objects_start(void)
{
    // The same four kinds that qel_to_gob accepts; tiles and colour maps stay out. One function
    // then serves every operator and learns which from opnum.
    for (int k : {KVF_WRAP_IMAGE, KVF_WRAP_PATH, KVF_WRAP_TEXT, KVF_WRAP_GOB})
        qel_set_graphic_type(&kvf_wrap_types[k], 1);
    for (int op = 0; op < QEL_NCOMPOSITE; op++)
        qel_set_composite_hook(op, composite_word);
}

// ---- rendering

namespace {
int script_page_selected(void) { return kvf_only_render_allows(kvf_page_name()); }
}  // namespace

int kvf_render_gob(gob *g)
{
    if (!pri_current_device())
        return err_issue_s(ERR_API_NO_DEVICE, "render"), 0;
    gob_node *tree = (gob_node *)g->body;
    if (tree->kind_flags & GOB_RAW)
        return err_issue(ERR_KVF_NOT_RENDERABLE), 0;
    return api_render_tree(tree, script_page_selected, kvf_page_name());
}

// ---- only_render

int kvf_only_render_allows(const char *page_name)
{
    qel_set *s = qel_as_set(only_render_set);
    if (!s)
        return 1;
    u32 pos = 0;
    qel_obj *m;
    // Members that are not strings are skipped, so a set holding "a" and 3 allows page "a" alone,
    // and an empty set allows no page.
    while (qel_set_next(s, &pos, &m)) {
        qel_string *t = qel_as_string(m);
        if (t && strcmp(t->text, page_name) == 0)
            return 1;
    }
    return 0;
}

void kvf_only_render_drop(void)
{
    qel_unref(only_render_set);
    // Cleared so that the next job starts unrestricted and a repeated drop does not release the
    // set twice.
    only_render_set = nullptr;
}

qel_obj **kvf_only_render_slot(void) { return &only_render_set; }

// ---- page backgrounds

qel_obj *kvf_page_background(f32 opacity)
{
    gc_state *s = gc_current();
    if (!s)
        return err_issue_s(ERR_API_NO_DEVICE, "page"), kvf_lib_error(), nullptr;
    // Colour and opacity are set on a pushed state, and the pop below runs on success and failure
    // alike, so the caller's state is untouched.
    if (!gc_stack_push())
        return kvf_lib_error(), nullptr;
    gc_colour_side c{};
    i32 space = gc_current()->colour_space;
    c.c[0].channels = space == CSC_CMYK_IMAGE_SETTER ? 4 : 3;
    const f32 *white = space == CSC_CMYK_IMAGE_SETTER ? nullptr : csc_space_white(space);
    // White is no ink, four zeros, for CMYK (the fourth comes from the zeroed record); otherwise
    // it is the space's own white, or 1, 1, 1 when none is given.
    for (int i = 0; i < 3; i++)
        c.c[0].v[i] = white ? white[i] : (space == CSC_CMYK_IMAGE_SETTER ? 0.0f : 1.0f);
    gc_opacity_side o{};
    o.v[0] = opacity;
    gob_node *n = nullptr;
    if (gc_set_colour(GC_FLAT, &c) && gc_set_opacity(GC_FLAT, &o)) {
        paint *p = gc_make_paint();
        n = p ? gob_fill_paint(p, kvf_antialias()) : nullptr;
    }
    gc_stack_pop();
    gob *g = gob_handle_new(GOB_DRAWN, n);  // takes the node over, also when it fails
    if (!g)
        return kvf_lib_error(), nullptr;
    return kvf_new_gob(g);
}
