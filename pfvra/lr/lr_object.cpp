// The object life cycle that the render loop drives: activation of a bucket's nodes, one render
// per active object and scanline, retirement at the node's end scanline.
//
// Activation sets each object up by its node's operation and leaf type and gives it a render
// kind; the kind says what the object does on every scanline: one span over its extent, runs of
// a box source or a scan converter through the span painter or the colour kernel, or the clip
// state's work.  The back end's prepare_object installs the span painter and finish operation.
//
// Ownership: an object owns its kind's data (box source, converter, clip source entry) and its
// colour source; retirement releases both through free_object.
#include <algorithm>
#include <cmath>

#include "pfvra/fh/fh.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gob.h"
#include "pfvra/gob/paint.h"
#include "pfvra/gob/text_object.h"
#include "pfvra/lr/lr.h"
#include "pfvra/lr/lr_private.h"
#include "pfvra/pri/pri.h"
#include "pfvra/rot/rot.h"
#include "pfvra/si/card_buffer.h"
#include "pfvra/sur/sur_private.h"

// Keeps one list of active objects in sequence order and moves it through each scanline: the
// render loop retires, then activates, then renders. Activation picks a render kind, and that
// number then selects both the work in render_one and the release in free_object, so it also fixes
// what type o->data points to; a new kind needs matching arms in both. List kinds paint through
// the colour kernel in span_list, while plain and AA box and path kinds hand their runs to the
// span painter. Operations that also affect uncovered pixels paint the gaps with the background
// object first.
enum {
    KIND_SPAN = 0, KIND_CLIP_DEFINE = 1, KIND_CLIP_USE = 2, KIND_CLIP_END = 3, KIND_OP_BOX = 4,
    KIND_PAINT_RUN = 5, KIND_BOX_LIST = 6, KIND_BOX_PLAIN = 7, KIND_BOX_AA = 8, KIND_PATH_LIST = 9,
    KIND_PATH_LIST_AA = 10, KIND_PATH_PLAIN = 11, KIND_PATH_AA = 12, KIND_IMAGE = 13,
    KIND_IMAGE_BOX = 14, KIND_IMAGE_BOX_AA = 15, KIND_BLEND = 16, KIND_TEXT = 17,
};

// Linked through next and sorted by ascending sequence number. The list owns its objects: one
// enters after activation has succeeded and leaves in retire, which frees it. A clip definition
// must sort ahead of its uses, because render_one advances the clip source when it reaches the
// definition.
static lr_object *active;   // render order

// Releases what the object's kind made, its colour source and the record.
static void free_object(lr_object *o)
{
    switch (o->render_kind) {
    case KIND_CLIP_DEFINE: {
        i32 k = o->node->control_value;
        // The range test comes first because add_clip may have failed on this very number. The
        // slot is emptied only while it still holds this object's source, so a newer definition
        // under the same number keeps its entry.
        if (k >= 0 && k < lr_clip_source_count() && lr_clip_sources()[k] == o->data) lr_clip_sources()[k] = nullptr;
        if (o->data) ssc_clip_free((ssc_clip_source *)o->data);
        // The cache entry stays held until the clip source built from its rendering has been
        // freed, hence this order.
        fh_cache_release((fh_cache_entry *)o->row);   // a character's outline
        o->row = nullptr;
        break;
    }
    case KIND_OP_BOX: case KIND_BOX_LIST: case KIND_BOX_PLAIN: case KIND_BOX_AA:
        if (o->data) ssc_box_free((ssc_box_source *)o->data);
        break;
    case KIND_PATH_LIST: case KIND_PATH_LIST_AA: case KIND_PATH_PLAIN: case KIND_PATH_AA:
        if (o->data) ssc_free((ssc_converter *)o->data);
        break;
    case KIND_PAINT_RUN:
        lib_free(o->data);
        break;
    case KIND_IMAGE: case KIND_IMAGE_BOX: case KIND_IMAGE_BOX_AA:
        if (o->data) ssc_box_free((ssc_box_source *)o->data);
        // The image context hangs on the node, not on the object, so it is reset here rather than
        // freed; a repeated page pass activates the same node again.
        rot_reset((rot_context *)o->node->a);
        break;
    case KIND_TEXT:
        lr_text_free(o);
        break;
    case KIND_BLEND:
        dil_free((dil_blend *)o->data);
        break;
    }
    o->data = nullptr;
    // The LR_OWNS flags tell what there is to release, so this also works for an object whose
    // activation failed before a colour source was made.
    lr_colour_release(o);
    lib_free(o);
}

// Inserts o before the first active object with a higher sequence number.
static void insert_active(lr_object *o)
{
    // Walking the address of each link makes insertion at the head the same as anywhere else. An
    // equal sequence number also stops the walk, so the newcomer goes in front of its equal.
    lr_object **at = &active;
    while (*at && (*at)->node->extent.seq < o->node->extent.seq) at = &(*at)->next;
    o->next = *at;
    *at = o;
}

// Needs both the node's own request and a device with a positive sample count; otherwise the
// result is 0 and the object gets plain runs.
u32 lr_antialiased(const gob_node *n)
{
    const device_record *dev = lr_device();
    return (n->kind_flags & GOB_ANTIALIASED) && dev && dev->antialias_samples > 0 ? LR_ANTIALIASED : 0;
}

// Reads the object's flags, so these must be set before a box source or converter is made. The
// count passed at creation decides whether plain or coverage runs come back, and render_one asks
// here again to cast box runs to the matching type.
static i32 samples_of(const lr_object *o)
{
    const device_record *dev = lr_device();
    return (o->flags & LR_ANTIALIASED) && dev ? dev->antialias_samples : 0;
}

// Null for a node outside any clip, so its runs are not cut by clips that happen to be pushed for
// other objects.
static ssc_clipper *clipper_of(const gob_node *n)
{
    return (n->walk_flags & SUR_WALK_CLIPPED) ? lr_clipper() : nullptr;
}

// The source starts at the node's first scanline and is then asked for one row per render, so it
// stays in step only if the object is rendered on each of its scanlines.
static ssc_box_source *extent_box(const lr_object *o, const f64 box[4])
{
    const gob_node *n = o->node;
    return ssc_box_new(box, samples_of(o), n->extent.first, clipper_of(n));
}

static void extent_rect(const gob_node *n, f64 box[4])
{
    box[0] = n->extent.left;
    box[1] = n->extent.first;
    box[2] = n->extent.right;
    box[3] = n->extent.end;
}

// The caller must have assigned o->flags already. The coverage class is read from them, and
// lr_colour_setup adds its ownership bit to them; a plain assignment afterwards would lose that
// bit and the colour source would not be freed.
static int colour_setup(lr_object *o, const paint *p)
{
    lr_choose_colour_op(o, p, (o->flags & LR_ANTIALIASED) ? LR_RUNS_COVERAGE : LR_RUNS_PLAIN);
    const device_record *dev = lr_device();
    return lr_colour_setup(o, p, dev ? dev->tone_step : 1.0f / 256);
}

// Only when both kinds are flat can one fixed colour and opacity serve a whole run without the
// kernel cutting it into segments.
static bool flat_paint(const paint *p)
{
    return p->colour_kind == GC_FLAT && p->opacity_kind == GC_FLAT;
}

// Leaf set-up by type; 0 with the error raised (the caller frees the object).
static int add_leaf(lr_object *o)
{
    gob_node *n = o->node;
    const paint *p = (const paint *)n->a;
    bool clipped = n->walk_flags & SUR_WALK_CLIPPED;
    i32 op = n->operation;
    // With these operations the pixels of the extent that the shape leaves uncovered change as
    // well, so they are painted from the background object. The first operation of a layer does so
    // only where the walk flag asks for it.
    bool clear = op == GOB_IN || op == GOB_OUT || op == GOB_RIN || op == GOB_RATOP ||
                 (op == GOB_OP_FIRST_OF_LAYER && (n->walk_flags & SUR_WALK_CLEAR_OUTSIDE));
    u32 aa = lr_antialiased(n);
    o->x = n->extent.left;
    o->width = n->extent.width;
    switch (n->type) {
    case GOB_LEAF_PAINT:
        // A clipped paint needs a box source to have its extent cut into runs. Unclipped, it fills
        // the extent completely, so there is nothing outside to clear and no edge to antialias,
        // and the flags stay 0.
        if (clipped) {
            o->flags = aa | (clear ? LR_CLEAR_OUTSIDE : 0);
            f64 box[4];
            extent_rect(n, box);
            o->render_kind = KIND_BOX_LIST;
            if (!(o->data = extent_box(o, box))) return 0;
        } else if (!flat_paint(p)) {
            // The kernel takes runs, so the extent becomes one permanent run used again on each
            // scanline. Its value of 1 is the repeat count; a 0 there would paint nothing.
            o->render_kind = KIND_PAINT_RUN;
            ssc_run *r = (ssc_run *)lib_calloc_or_fail(1, sizeof(ssc_run));
            if (!r) return 0;
            *r = ssc_run{n->extent.left, n->extent.width, 1};
            o->data = r;
        } else {
            o->render_kind = KIND_SPAN;
        }
        return colour_setup(o, p);
    case GOB_LEAF_RECT: {
        o->flags = aa | (clear ? LR_CLEAR_OUTSIDE : 0);
        // The rectangle is cut to the whole-pixel extent but keeps fractional edges inside it.
        // With extent.left 10, an x0 of 10.25 stays 10.25, while an x0 of 7.5 becomes 10.
        f64 box[4] = {std::max((f64)n->geom.x0, (f64)n->extent.left), std::max((f64)n->geom.y0, (f64)n->extent.first),
                      std::min((f64)n->geom.x1, (f64)n->extent.right), std::min((f64)n->geom.y1, (f64)n->extent.end)};
        // A flat rectangle that must clear its surroundings still takes the list kind, because
        // only that arm of render_one calls clear_gaps.
        o->render_kind = !flat_paint(p) || clear ? KIND_BOX_LIST : aa ? KIND_BOX_AA : KIND_BOX_PLAIN;
        if (!(o->data = extent_box(o, box))) return 0;
        return colour_setup(o, p);
    }
    case GOB_LEAF_PATH: {
        o->flags = aa | (clear ? LR_CLEAR_OUTSIDE : 0);
        const line_style *ls = (const line_style *)n->b;
        i32 style = ls ? ls->draw_style : GC_NONZERO_WINDING;
        const device_record *dev = lr_device();
        i32 cut = (n->walk_flags & (SUR_WALK_CUT_LEFT | SUR_WALK_CUT_RIGHT)) != 0;
        // Winding counting needs the kernel even for flat paint: a plain run with value 3 is
        // painted three times there, whereas span_runs paints it once.
        o->render_kind = (!flat_paint(p) || style == GC_WINDING_COUNTING || clear) ? KIND_PATH_LIST
                                                                                    : KIND_PATH_PLAIN;
        // Turns 9 into 10 or 11 into 12, so each antialiased path kind must directly follow its
        // plain one in the enum.
        if (aa) o->render_kind++;
        o->data = ssc_new((ssc_sorted_entry *)n->d.p, style, ls, samples_of(o), dev ? dev->flatness : 0.25,
                          nullptr, n->extent.first, clipper_of(n), cut, n->extent.left, n->extent.right);
        if (!o->data) return 0;
        return colour_setup(o, p);
    }
    case GOB_LEAF_IMAGE: {
        // The image supplies the pixels: no colour source; its rows start at pixel offset 0.
        o->colour_class = 3;
        o->opacity_class = 3;
        o->start_colour = o->start_opacity = 0;
        o->render_kind = KIND_IMAGE;
        o->flags = clear ? LR_CLEAR_OUTSIDE : 0;
        if (clipped) {
            // Has to precede extent_box, which takes its sample count from these flags.
            o->flags |= aa;
            o->render_kind = aa ? KIND_IMAGE_BOX_AA : KIND_IMAGE_BOX;
            // A separate class, since each run of this kind also carries a coverage byte in
            // glyph_row.
            if (aa) o->opacity_class = 8;
            f64 box[4];
            extent_rect(n, box);
            if (!(o->data = extent_box(o, box))) return 0;
        }
        const device_record *dev = lr_device();
        // The last two values are width and height, not right and bottom edges.
        i32 rect[4] = {n->extent.left, n->extent.first, n->extent.width, n->extent.end - n->extent.first};
        return rot_begin((rot_context *)n->a, rect, dev ? dev->quality : 75.0f);
    }
    case GOB_LEAF_EDGE_FILL: {
        // Colour and opacity come from the shaded line (offsets into it); never antialiased.
        o->flags = clear ? LR_CLEAR_OUTSIDE : 0;
        o->render_kind = KIND_BLEND;
        // Bytes 0 to 2 hold colour and byte 3 opacity. A part that is not edge-blended stays 0 and
        // is marked absent by the colour or opacity argument.
        u8 start[4] = {0, 0, 0, 0}, end[4] = {0, 0, 0, 0};
        int colour = p->colour_kind == GC_EDGE_BLEND, opacity = p->opacity_kind == GC_EDGE_BLEND;
        if (colour) {
            o->flags |= LR_EDGE_COLOUR;
            for (int k = 0; k < 3; k++) start[k] = lr_byte(p->colour.c[0].v[k]), end[k] = lr_byte(p->colour.c[1].v[k]);
        }
        if (opacity) {
            o->flags |= LR_EDGE_OPACITY;
            start[3] = lr_byte(p->opacity.v[0]), end[3] = lr_byte(p->opacity.v[1]);
        }
        const device_record *dev = lr_device();
        o->data = dil_blend_new((const path *)n->c.p, colour, opacity, start, end, n->extent.left, n->extent.first,
                                n->extent.width, n->extent.end - n->extent.first, dev ? dev->flatness : 0.25,
                                dev ? dev->x_resolution : 1, dev ? dev->y_resolution : 1, clipper_of(n));
        if (!o->data) return 0;
        // The kernel table has edge-blend entries for plain runs only. For an edge-blended part
        // the kernel passes x minus extent.left as the offset into the shaded line: a run at 130
        // in an extent starting at 100 reads from 30. The other part may still be an ordinary
        // blend, which is why a colour source can be made here too.
        lr_choose_colour_op(o, p, LR_RUNS_PLAIN);
        return lr_colour_setup(o, p, dev ? dev->tone_step : 1.0f / 256);
    }
    case GOB_LEAF_TEXT:
        // Painted through shared character objects; the text object is prepared only as one.
        o->flags = clear ? LR_CLEAR_OUTSIDE : 0;
        o->render_kind = KIND_TEXT;
        return lr_add_text(o);
    }
    return err_fail(ERR_LR_LEAF_KIND);
}

// Clip definition: the clip source of its leaf, kept in the per-clip array under its number.
static int add_clip(lr_object *o)
{
    gob_node *n = o->node;
    i32 k = n->control_value;
    // Set before anything can fail, so that free_object takes the clip arm and releases a glyph
    // entry already stored in o->row.
    o->render_kind = KIND_CLIP_DEFINE;
    if (k < 0 || k >= lr_clip_source_count()) return err_fail(ERR_LR_LEAF_KIND);
    const device_record *dev = lr_device();
    // Taken from the node because a clip object's flags are never given LR_ANTIALIASED, so
    // samples_of would answer 0.
    i32 samples = (n->kind_flags & GOB_ANTIALIASED) && dev ? dev->antialias_samples : 0;
    i32 inverted = (n->walk_flags & SUR_WALK_INVERTED) != 0;
    ssc_clip_source *s = nullptr;
    if (n->type == GOB_LEAF_PATH) {
        const line_style *ls = (const line_style *)n->b;
        s = ssc_clip_path_new((ssc_sorted_entry *)n->d.p, ls ? ls->draw_style : GC_NONZERO_WINDING, ls, samples,
                              dev ? dev->flatness : 0.25, nullptr, n->extent.first, inverted);
    } else if (n->type == GOB_LEAF_RECT) {
        f64 box[4] = {std::max((f64)n->geom.x0, (f64)n->extent.left), std::max((f64)n->geom.y0, (f64)n->extent.first),
                      std::min((f64)n->geom.x1, (f64)n->extent.right), std::min((f64)n->geom.y1, (f64)n->extent.end)};
        s = ssc_clip_box_new(box, samples, n->extent.first, k, inverted);
    } else if (n->type == GOB_LEAF_TEXT && ((const text_object *)n->c.p)->count == 1) {
        // A single character: its outline from the glyph cache, placed at the character.
        const line_style *ls = (const line_style *)n->b;
        // The cached outline is shared, so it is placed through the offset in at rather than
        // altered. The cache call may replace the flatness, and the glyph's own fill rule applies
        // when there is no line style.
        const text_entry &e = ((const text_object *)n->c.p)->entries[0];
        fh_cache_entry *g = nullptr;
        f64 flatness = 0.25, at[2] = {e.x, e.y};
        if (!fh_cache_find(e.glyph, FH_CACHE_SORTED, (line_style *)ls, samples, &g, &flatness)) return 0;
        // Stored before the clip source is made, so a failure there still releases the entry.
        o->row = g;
        s = ssc_clip_path_new((ssc_sorted_entry *)g->rendering, ls ? ls->draw_style : g->fill_rule, ls, samples,
                              flatness, at, n->extent.first, inverted);
    } else {
        return err_fail(ERR_LR_LEAF_KIND);
    }
    if (!s) return 0;
    o->data = s;
    // The array only borrows the source for the uses of this clip; the defining object keeps
    // ownership through o->data.
    lr_clip_sources()[k] = s;
    return 1;
}

// Sets one object up by its node's operation; 0 with the error raised.
static int activate(lr_object *o)
{
    gob_node *n = o->node;
    i32 op = n->operation;
    o->x = n->extent.left;
    o->width = n->extent.width;
    // Clip operations return before prepare_object, as they paint nothing and need no span
    // painter.
    if (op == GOB_OP_CLIP_DEFINE) return add_clip(o);
    if (op == GOB_OP_CLIP_USE) return o->render_kind = KIND_CLIP_USE, 1;
    if (op == GOB_OP_CLIP_END) return o->render_kind = KIND_CLIP_END, 1;
    // A clipped operation runs over the visible pieces of its extent, with 0 samples and therefore
    // plain runs. Unclipped it keeps the zeroed record's KIND_SPAN and is done as one span.
    if (op >= GOB_OP_COLOUR_MATRIX && op <= GOB_OP_MASKED_CONVOLUTION && (n->walk_flags & SUR_WALK_CLIPPED)) {
        f64 box[4];
        extent_rect(n, box);
        o->render_kind = KIND_OP_BOX;
        if (!(o->data = ssc_box_new(box, 0, n->extent.first, lr_clipper()))) return 0;
    } else if (n->node_class == GOB_LEAF && op < GOB_OP_LAYER_BEGIN) {
        if (!add_leaf(o)) return 0;
        if (o->render_kind == KIND_TEXT) return 1;
    } else if (n->node_class == GOB_CONTROL && n->type == 6) {
        o->colour_class = 4;   // a layer end composites the layer below
        o->opacity_class = 4;
    }
    // Comes last so that the back end sees the final classes, flags and colour source.
    return lr_hooks.prepare_object(o);
}

// On failure the object at hand is freed here, but those added earlier stay active; page_pass gets
// rid of them through lr_retire_all.
int lr_add_objects(gob_node *first)
{
    for (gob_node *n = first; n; n = n->chain) {
        if (n->extent.end <= n->extent.first) continue;   // nothing on any scanline
        lr_object *o = (lr_object *)lib_calloc_or_fail(1, sizeof(lr_object));
        if (!o) return 0;
        o->node = n;
        if (!activate(o)) {
            free_object(o);
            return 0;
        }
        insert_active(o);
    }
    return 1;
}

// Paints the background object between the runs, which must be ordered by x; overlaps are allowed.
// For 0 to 100 with runs 10+20, 25+15 and 60+10, it paints 0 to 10, 40 to 60 and 70 to 100. With
// no runs the whole range is painted. The coverage flag must match the run type, and a partly
// covered pixel counts as covered.
int lr_clear_outside(i32 left, i32 right, i32 count, const void *runs, int coverage)
{
    lr_object *bg = lr_background_object();
    i32 cursor = left;
    for (i32 i = 0; i < count; i++) {
        i32 x = coverage ? ((const ssc_cov_run *)runs)[i].x : ((const ssc_run *)runs)[i].x;
        i32 w = coverage ? ((const ssc_cov_run *)runs)[i].count : ((const ssc_run *)runs)[i].count;
        if (cursor < x) {
            bg->x = cursor;
            bg->width = x - cursor;
            if (!bg->span(bg)) return 0;
        }
        cursor = std::max(cursor, x + w);
    }
    if (cursor < right) {
        bg->x = cursor;
        bg->width = right - cursor;
        if (!bg->span(bg)) return 0;
    }
    return 1;
}

// Paints the part of [x, x + width) that the image reaches on this scanline. The row handed back
// is a reference this function must drop, also when clearing or painting fails.
int lr_image_span(lr_object *o, i32 x, i32 width)
{
    card_buffer *row = nullptr;
    i32 at = x, n = 0;
    if (!rot_next_scanline((rot_context *)o->node->a, lr_current_scanline() + o->node->render_level, x, width, &row,
                           &at, &n))
        return 0;
    bool clear = o->flags & LR_CLEAR_OUTSIDE;
    // No row is not an error: the image has no pixels here, so at most the whole stretch is
    // cleared.
    if (!row) return clear ? lr_clear_outside(x, x + width, 0, nullptr, 0) : 1;
    ssc_run covered{at, n, 1};
    int ok = !clear || lr_clear_outside(x, x + width, 1, &covered, 0);
    if (ok) {
        o->x = at;
        o->width = n;
        o->row = row;
        o->start_colour = o->start_opacity = 0;
        ok = o->span(o);
        o->row = nullptr;
    }
    card_buffer_drop(row);
    return ok;
}

// Span painter per plain run (the run's level times), or per coverage run with its coverage byte.
static int span_runs(lr_object *o, i32 n, const void *runs, int coverage)
{
    // Close coverage runs may be joined into one span there, so the painter can be called fewer
    // times than there are runs.
    if (coverage) return lr_coverage_spans(o, (const ssc_cov_run *)runs, n);
    for (i32 i = 0; i < n; i++) {
        if (coverage) {
            const ssc_cov_run &r = ((const ssc_cov_run *)runs)[i];
            o->x = r.x;
            o->width = r.count;
            o->glyph_row = (u32)lr_byte(r.coverage) << 24;
            if (!o->span(o)) return 0;
        } else {
            const ssc_run &r = ((const ssc_run *)runs)[i];
            o->x = r.x;
            o->width = r.count;
            if (!o->span(o)) return 0;
        }
    }
    return 1;
}

static int clear_gaps(lr_object *o, i32 n, const void *runs, int coverage)
{
    if (!(o->flags & LR_CLEAR_OUTSIDE)) return 1;
    return lr_clear_outside(o->node->extent.left, o->node->extent.right, n, runs, coverage);
}

// One scanline of one object by its kind.
static int render_one(lr_object *o)
{
    gob_node *n = o->node;
    i32 count = 0;
    switch (o->render_kind) {
    case KIND_SPAN:
        o->x = n->extent.left;
        o->width = n->extent.width;
        // An object for which no painter was installed counts as done.
        return o->span ? o->span(o) : 1;
    case KIND_CLIP_DEFINE:
        return ssc_clip_next((ssc_clip_source *)o->data);
    case KIND_CLIP_USE: {
        i32 k = n->control_value;
        // An empty slot means the clip is not defined at this scanline, which stops the page
        // rather than letting the content through unclipped.
        if (k < 0 || k >= lr_clip_source_count() || !lr_clip_sources()[k]) return err_fail(ERR_LR_LEAF_KIND);
        return ssc_clip_push(lr_clipper(), lr_clip_sources()[k]);
    }
    case KIND_CLIP_END:
        ssc_clip_pop(lr_clipper());
        return 1;
    case KIND_OP_BOX: {
        const ssc_run *runs = (const ssc_run *)ssc_box_next((ssc_box_source *)o->data, &count);
        // A null list with a nonzero count reports failure; null with count 0 is just an empty
        // scanline.
        if (!runs && count) return 0;
        // Clears regardless of LR_CLEAR_OUTSIDE, which activation does not set for this kind.
        if (!lr_clear_outside(n->extent.left, n->extent.right, count, runs, 0)) return 0;
        return span_runs(o, count, runs, 0);
    }
    case KIND_PAINT_RUN:
        return o->span_list(o, o, 1, o->data, 0);
    case KIND_BOX_LIST: case KIND_BOX_PLAIN: case KIND_BOX_AA: {
        int cov = samples_of(o) > 0;
        const void *runs = ssc_box_next((ssc_box_source *)o->data, &count);
        if (!runs && count) return 0;
        if (o->render_kind != KIND_BOX_LIST) return span_runs(o, count, runs, cov);
        if (!clear_gaps(o, count, runs, cov)) return 0;
        return count ? o->span_list(o, o, count, runs, 0) : 1;
    }
    case KIND_PATH_LIST: case KIND_PATH_PLAIN: {
        const ssc_run *runs = ssc_next_runs((ssc_converter *)o->data, &count);
        // Unlike the box source, a null list alone means failure here, whatever the count.
        if (!runs) return 0;
        if (o->render_kind == KIND_PATH_PLAIN) return span_runs(o, count, runs, 0);
        if (!clear_gaps(o, count, runs, 0)) return 0;
        return count ? o->span_list(o, o, count, runs, 0) : 1;
    }
    case KIND_PATH_LIST_AA: case KIND_PATH_AA: {
        // Negative is a failure, 0 a scanline without coverage, and otherwise the number of
        // coverage lists to fetch.
        i32 planes = ssc_next_coverage((ssc_converter *)o->data);
        if (planes < 0) return 0;
        if (o->render_kind == KIND_PATH_AA) {
            if (planes != 1) return 1;
            const ssc_cov_run *runs = ssc_coverage_list(0, &count);
            return span_runs(o, count, runs, 1);
        }
        if (o->flags & LR_CLEAR_OUTSIDE) {
            // Without planes the count stays 0, so the whole extent is cleared and nothing is
            // painted.
            const ssc_cov_run *runs = planes ? ssc_coverage_list(0, &count) : nullptr;
            if (!lr_clear_outside(n->extent.left, n->extent.right, count, runs, 1)) return 0;
            return count ? o->span_list(o, o, count, runs, 0) : 1;
        }
        // Each plane is a separate pass of the kernel, so a pixel present in two planes is painted
        // twice.
        for (i32 p = 0; p < planes; p++) {
            const ssc_cov_run *runs = ssc_coverage_list(p, &count);
            if (count && !o->span_list(o, o, count, runs, 0)) return 0;
        }
        return 1;
    }
    case KIND_IMAGE:
        return lr_image_span(o, n->extent.left, n->extent.width);
    case KIND_TEXT:
        return lr_text_scanline(o);
    case KIND_BLEND: {
        const ssc_run *runs = nullptr;
        card_buffer *line = dil_render((dil_blend *)o->data, &runs, &count);
        if (!line) return 0;
        o->row = line;
        int ok = clear_gaps(o, count, runs, 0) && (!count || o->span_list(o, o, count, runs, 0));
        // The blend kind steps its colour source here because paints_through_list leaves it out;
        // listing it there as well would advance the source twice per scanline.
        if (ok && o->step) o->step(o);
        o->row = nullptr;
        card_buffer_drop(line);
        return ok;
    }
    case KIND_IMAGE_BOX: case KIND_IMAGE_BOX_AA: {
        int cov = o->render_kind == KIND_IMAGE_BOX_AA;
        const void *runs = ssc_box_next((ssc_box_source *)o->data, &count);
        if (!runs && count) return 0;
        // This clears outside the clip runs; lr_image_span then clears what the image leaves
        // uncovered inside each run.
        if (!clear_gaps(o, count, runs, cov)) return 0;
        for (i32 i = 0; i < count; i++) {
            i32 x, w;
            if (cov) {
                const ssc_cov_run &r = ((const ssc_cov_run *)runs)[i];
                x = r.x, w = r.count;
                // Must be set before lr_image_span, which calls the span painter for this run.
                o->glyph_row = (u32)lr_byte(r.coverage) << 24;
            } else {
                x = ((const ssc_run *)runs)[i].x, w = ((const ssc_run *)runs)[i].count;
            }
            if (!lr_image_span(o, x, w)) return 0;
        }
        return 1;
    }
    }
    return 1;
}

// Names the kinds whose colour source lr_render_objects advances after each scanline. The step is
// taken even when no run was painted, so that a blend or tile stays level with the page across
// empty scanlines.
static bool paints_through_list(const lr_object *o)
{
    i32 k = o->render_kind;
    return k == KIND_PAINT_RUN || k == KIND_BOX_LIST || k == KIND_PATH_LIST || k == KIND_PATH_LIST_AA || k == KIND_TEXT;
}

int lr_render_objects(void)
{
    for (lr_object *o = active; o; o = o->next) {
        if (!render_one(o)) return 0;
        if (o->step && paints_through_list(o)) o->step(o);
    }
    return 1;
}

// Retires the objects whose node ends at or before scanline + delay (all of them when every is
// set); a failing finish does not stop the others from being retired.
static int retire(bool every)
{
    int ok = 1;
    i32 row = lr_current_scanline();
    for (lr_object **at = &active; *at;) {
        lr_object *o = *at;
        // An object works render_level scanlines ahead of the page. With end 120 and level 5 it is
        // kept at row 114, since 120 > 119, and retired at row 115 before anything is rendered
        // there.
        if (!every && o->node->extent.end > row + o->node->render_level) {
            at = &o->next;
            continue;
        }
        *at = o->next;
        // Both finish calls come before free_object because they may still need the object's data.
        // The object is already unlinked, so it goes away even if one of them fails.
        if (o->render_kind == KIND_TEXT && !lr_text_finish(o)) ok = 0;
        if (o->finish && !o->finish(o)) ok = 0;
        free_object(o);
    }
    return ok;
}

int lr_retire_objects(void)
{
    return retire(false);
}

// Leaves the list empty even when a finish fails, so page_pass can call it a second time during
// its clean-up without harm.
int lr_retire_all(void)
{
    return retire(true);
}
