// The object life cycle that the render loop drives: activation of a bucket's nodes, one render
// per active object and scanline, retirement at the node's end scanline.
//
// Every object renders as a span over its node's extent here (render kind 0, what render-control
// nodes and unclipped colour operations do); the back end's prepare_object installs its span
// painter and finish operation.  Kinds with run sources hang their work on the same record.
#include "pfvra/general/err.h"
#include "pfvra/gob/gob.h"
#include "pfvra/lr/lr.h"
#include "pfvra/lr/lr_private.h"
#include "pfvra/sqm/pool.h"

static lr_object *active;   // render order

static void free_object(lr_object *o)
{
    lr_colour_release(o);
    lib_free(o);
}

// Inserts o before the first active object with a higher sequence number.
static void insert_active(lr_object *o)
{
    lr_object **at = &active;
    while (*at && (*at)->node->extent.seq < o->node->extent.seq) at = &(*at)->next;
    o->next = *at;
    *at = o;
}

int lr_add_objects(gob_node *first)
{
    for (gob_node *n = first; n; n = n->chain) {
        if (n->extent.end <= n->extent.first) continue;   // nothing on any scanline
        lr_object *o = (lr_object *)lib_calloc_or_fail(1, sizeof(lr_object));
        if (!o) return 0;
        o->node = n;
        o->render_kind = 0;
        o->flags = (n->kind_flags & GOB_ANTIALIASED) ? LR_ANTIALIASED : 0;
        if (!lr_hooks.prepare_object(o)) {
            free_object(o);
            return 0;
        }
        insert_active(o);
    }
    return 1;
}

int lr_render_objects(void)
{
    for (lr_object *o = active; o; o = o->next) {
        o->x = o->node->extent.left;
        o->width = o->node->extent.width;
        if (o->span && !o->span(o)) return 0;
        if (o->step) o->step(o);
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
        if (!every && o->node->extent.end > row + o->node->render_level) {
            at = &o->next;
            continue;
        }
        *at = o->next;
        if (o->finish && !o->finish(o)) ok = 0;
        free_object(o);
    }
    return ok;
}

int lr_retire_objects(void)
{
    return retire(false);
}

int lr_retire_all(void)
{
    return retire(true);
}
