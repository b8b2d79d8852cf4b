// Copying and exchanging parts between numbered graphics states, and the default states a font
// carries.  Parts: 1 whole state, 2 colour, 3 opacity, 4 colour space and converter, 5 image
// transform style, 6 draw style, 7 stroke width, 8 line join, 9 line cap, 10 miter limit, 11 dash,
// 12 font, 13 type direction, 14 font matrix, 15 font draw style, 16 antialiasing, 17 choice
// number.
#include <cstring>
#include <utility>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gc_private.h"
#include "pfvra/gob/paint.h"

// Moves single settings or whole states between numbered graphics states, and loads the states a
// font carries into the numbers from 0 up. Before a setting is written, the target is made to
// exist and to be private, so that saved levels sharing it keep their values. Counted members keep
// their reference counts in step, and each state has its own dash array. Whenever state 0 is the
// target, the caches built from the changed settings are dropped.
static const i32 last_part = 17;

// Null both for a number without a slot and for a slot never set.
static gc_state *state(i32 n)
{
    gc_state **slot = gc_stack_slot(n);
    return slot ? *slot : nullptr;
}

// State n exists (made with the defaults when missing) and is private to the top level.
static gc_state *writable(i32 n)
{
    if (!state(n) && !gc_set_default(n))
        return nullptr;
    // Looked up only now, because gc_set_default may have moved the slot array.
    gc_state **slot = gc_stack_slot(n);
    return gc_copy_on_write(slot) ? *slot : nullptr;
}

// The caches of state 0 that depend on a part.
static void drop_caches_for(i32 part)
{
    // Parts 5 and 12 to 17 drop nothing on their own. The range test below relies on the part
    // numbers: 6 to 11 are exactly the line settings, so dash, part 11, drops the line style.
    if (part == 1) {
        gc_drop_all_caches();
    } else if (part == 2 || part == 3) {
        gc_drop_paint_cache();
    } else if (part == 4) {
        // The paint depends on the colour space as well as on the colour, so both caches go.
        gc_drop_paint_cache();
        gc_drop_converter_cache();
    } else if (part >= 6 && part <= 11) {
        gc_drop_line_style_cache();
    }
}

// Copies the colour or the opacity side; a tile gains a reference for the target, whose old tile
// loses one.
template <class Side>
static void copy_side(gc_state *to, const gc_state *from, u32 gc_state::*kind, Side gc_state::*side)
{
    // The source keeps its reference and the target gets one of its own. The old tile is released
    // before its pointer is overwritten below.
    if (from->*kind == GC_TILE)
        gc_tile_retain((from->*side).tile);
    if (to->*kind == GC_TILE)
        gc_tile_release((to->*side).tile);
    to->*kind = from->*kind;
    to->*side = from->*side;
}

// Copies one part (2..17), sharing counted members properly.
static int copy_part(i32 part, gc_state *to, const gc_state *from)
{
    switch (part) {
    // Only the colour values move here; the space they are given in is part 4 and stays as it was
    // in the target.
    case 2: copy_side(to, from, &gc_state::colour_kind, &gc_state::colour); break;
    case 3: copy_side(to, from, &gc_state::opacity_kind, &gc_state::opacity); break;
    case 4:
        if (from->colour_converter)
            csc_retain(from->colour_converter);
        if (to->colour_converter)
            csc_release(to->colour_converter);
        to->colour_space = from->colour_space, to->colour_converter = from->colour_converter;
        break;
    case 5: to->image_transform_style = from->image_transform_style; break;
    case 6: to->draw_style = from->draw_style; break;
    case 7: to->stroke_width = from->stroke_width; break;
    case 8: to->line_join = from->line_join; break;
    case 9: to->line_cap = from->line_cap; break;
    case 10: to->miter_limit = from->miter_limit; break;
    case 11: {
        // `to` and `from` must be different states, or this would free the array about to be
        // copied. The count stays 0 until the new array is filled, so a failed allocation leaves a
        // state without dashes, not a count without an array.
        lib_free(to->dash);
        to->dash = nullptr;
        to->dash_count = 0;
        to->dash_offset = from->dash_offset;
        if (from->dash_count > 0) {
            to->dash = (f32 *)lib_alloc_or_fail(4u * (u32)from->dash_count);
            if (!to->dash)
                return 0;
            memcpy(to->dash, from->dash, 4u * (u32)from->dash_count);
            to->dash_count = from->dash_count;
        }
        break;
    }
    case 12:
        gc_font_retain(from->font);
        gc_font_release(to->font);
        to->font = from->font;
        break;
    case 13: to->type_direction = from->type_direction; break;
    case 14: memcpy(to->font_matrix, from->font_matrix, sizeof to->font_matrix); break;
    case 15: to->font_draw_style = from->font_draw_style; break;
    case 16: to->antialiasing = from->antialiasing; break;
    case 17: to->choice_number = from->choice_number; break;
    }
    return 1;
}

int gc_copy_parts(i32 part, i32 to, i32 from)
{
    gc_state *src = state(from);
    if (!src)
        return err_issue_d(ERR_GC_NO_STATE, from), 0;
    // Copying a state onto itself succeeds for any part number, since this comes before the part
    // check.
    if (to == from)
        return 1;
    if (part < 1 || part > last_part)
        return err_issue_d(ERR_GC_COPY_PART, part), 0;
    if (!gc_state_number_ok(to))
        return 0;
    // The whole state is handed over as one object, with no copying part by part.
    if (part == 1)
        return gc_stack_set(to, src);
    gc_state *dst = writable(to);
    if (!dst)
        return 0;
    src = state(from);  // the slot array may have grown
    int ok = copy_part(part, dst, src);
    // Done even when the copy failed, since a failed dash copy has already changed the target.
    if (to == 0)
        drop_caches_for(part);
    return ok;
}

// References and the dash array change hands together with their pointers, so no count changes and
// nothing can fail.
static void swap_part(i32 part, gc_state *a, gc_state *b)
{
    switch (part) {
    case 2: std::swap(a->colour_kind, b->colour_kind), std::swap(a->colour, b->colour); break;
    case 3: std::swap(a->opacity_kind, b->opacity_kind), std::swap(a->opacity, b->opacity); break;
    case 4:
        std::swap(a->colour_space, b->colour_space);
        std::swap(a->colour_converter, b->colour_converter);
        break;
    case 5: std::swap(a->image_transform_style, b->image_transform_style); break;
    case 6: std::swap(a->draw_style, b->draw_style); break;
    case 7: std::swap(a->stroke_width, b->stroke_width); break;
    case 8: std::swap(a->line_join, b->line_join); break;
    case 9: std::swap(a->line_cap, b->line_cap); break;
    case 10: std::swap(a->miter_limit, b->miter_limit); break;
    case 11:
        std::swap(a->dash_count, b->dash_count), std::swap(a->dash_offset, b->dash_offset);
        std::swap(a->dash, b->dash);
        break;
    case 12: std::swap(a->font, b->font); break;
    case 13: std::swap(a->type_direction, b->type_direction); break;
    case 14: std::swap(a->font_matrix, b->font_matrix); break;
    case 15: std::swap(a->font_draw_style, b->font_draw_style); break;
    case 16: std::swap(a->antialiasing, b->antialiasing); break;
    case 17: std::swap(a->choice_number, b->choice_number); break;
    }
}

int gc_swap_parts(i32 part, i32 a, i32 b)
{
    if (a == b)
        return 1;
    if (part < 1 || part > last_part)
        return err_issue_d(ERR_GC_SWAP_PART, part), 0;
    if (!gc_state_number_ok(a) || !gc_state_number_ok(b))
        return 0;
    // Both states must exist before any slot is used: a missing one gets the defaults, and
    // creating it may move the slot array.
    if ((!state(a) && !gc_set_default(a)) || (!state(b) && !gc_set_default(b)))
        return 0;
    if (part == 1) {
        // Only the two slots of the current level change, not the states they point to. States
        // shared with saved levels therefore need no copy, and the reference counts stay right.
        std::swap(*gc_stack_slot(a), *gc_stack_slot(b));
    } else {
        // A null `sb` covers failure of either call. `sa` stays valid through the second call
        // because it points to the state, not into the slot array.
        gc_state *sa = writable(a), *sb = sa ? writable(b) : nullptr;
        if (!sb)
            return 0;
        swap_part(part, sa, sb);
    }
    if (a == 0 || b == 0)
        drop_caches_for(part);
    return 1;
}

// ---- the default states of a font ----

// The colour and opacity sides a record describes, laid out as in the state.
static gc_colour_side default_colour(const fh_default_gc *r)
{
    // Starting from zero leaves the tile null and the fields this kind does not use defined.
    gc_colour_side c = {};
    memcpy(c.c[0].v, r->colour, sizeof r->colour);
    c.c[0].channels = 3;
    // Both blends have a second colour, but only GC_BLEND has end points; an edge blend runs from
    // inside to outside.
    if (r->colour_kind == GC_BLEND || r->colour_kind == GC_EDGE_BLEND) {
        memcpy(c.c[1].v, r->colour2, sizeof r->colour2);
        c.c[1].channels = 3;
    }
    if (r->colour_kind == GC_BLEND)
        memcpy(c.pts, r->colour_points, sizeof c.pts);
    return c;
}

static gc_opacity_side default_opacity(const fh_default_gc *r)
{
    gc_opacity_side o = {};
    o.v[0] = r->opacity;
    if (r->opacity_kind == GC_BLEND || r->opacity_kind == GC_EDGE_BLEND)
        o.v[1] = r->opacity2;
    if (r->opacity_kind == GC_BLEND)
        memcpy(o.pts, r->opacity_points, sizeof o.pts);
    return o;
}

// Default states come from font files, so each value passes the check its setter applies; a
// record names no tile, so a tile kind is refused too.
static int default_ok(const fh_default_gc *r)
{
    u32 f = r->flags;
    gc_colour_side c = default_colour(r);
    gc_opacity_side o = default_opacity(r);
    // A value is checked only when its flag is set: flags 5, colour and draw style, run just those
    // two checks. The draw style is tested while still signed, before apply_default casts it to
    // u32.
    return (!(f & FH_GC_COLOUR) || gc_colour_side_ok(r->colour_kind, &c)) &&
           (!(f & FH_GC_OPACITY) || gc_opacity_side_ok(r->opacity_kind, &o)) &&
           (!(f & FH_GC_DRAW_STYLE) || gc_in_range("draw style", r->draw_style, 0, 3)) &&
           (!(f & FH_GC_STROKE_WIDTH) || gc_stroke_width_ok(r->stroke_width)) &&
           (!(f & FH_GC_LINE_JOIN) || gc_in_range("line join", r->line_join, 0, 2)) &&
           (!(f & FH_GC_LINE_CAP) || gc_in_range("line cap", r->line_cap, 0, 2)) &&
           (!(f & FH_GC_MITER_LIMIT) || gc_miter_limit_ok(r->miter_limit)) &&
           (!(f & FH_GC_DASH) || gc_dash_ok(r->dash_count, r->dash_offset, r->dash));
}

static int apply_default(gc_state *s, const fh_default_gc *r, int is_zero)
{
    // The dash comes first because it holds the only allocation: a failure returns before anything
    // in the state has changed. A record with the flag set and a count of 0 removes the dashes.
    if (r->flags & FH_GC_DASH) {
        f32 *dash = nullptr;
        if (r->dash_count > 0) {
            dash = (f32 *)lib_alloc_or_fail(4u * (u32)r->dash_count);
            if (!dash)
                return 0;
            memcpy(dash, r->dash, 4u * (u32)r->dash_count);
        }
        lib_free(s->dash);
        s->dash = dash;
        s->dash_count = dash ? r->dash_count : 0;
        s->dash_offset = r->dash_offset;
    }
    if (r->flags & FH_GC_COLOUR) {
        // The old tile is released while its pointer is still there. The new side needs no retain,
        // because default_ok has refused tile kinds.
        if (s->colour_kind == GC_TILE)
            gc_tile_release(s->colour.tile);
        s->colour_kind = r->colour_kind;
        s->colour = default_colour(r);
        // Records give their colours in space 2, so the state's old space and converter no longer
        // apply.
        s->colour_space = 2;
        if (s->colour_converter)
            csc_release(s->colour_converter);
        s->colour_converter = nullptr;
    }
    if (r->flags & FH_GC_OPACITY) {
        if (s->opacity_kind == GC_TILE)
            gc_tile_release(s->opacity.tile);
        s->opacity_kind = r->opacity_kind;
        s->opacity = default_opacity(r);
    }
    if (r->flags & FH_GC_DRAW_STYLE) s->draw_style = (u32)r->draw_style;
    if (r->flags & FH_GC_STROKE_WIDTH) s->stroke_width = r->stroke_width;
    if (r->flags & FH_GC_LINE_JOIN) s->line_join = r->line_join;
    if (r->flags & FH_GC_LINE_CAP) s->line_cap = r->line_cap;
    if (r->flags & FH_GC_MITER_LIMIT) s->miter_limit = r->miter_limit;
    if (r->flags & FH_GC_CHOICE) s->choice_number = r->choice_number;
    if (r->flags & FH_GC_ANTIALIAS) s->antialiasing = r->antialiasing;
    // The caches belong to state 0 alone; changes to other numbers leave them valid.
    if (is_zero) {
        if (r->flags & (FH_GC_COLOUR | FH_GC_OPACITY))
            gc_drop_paint_cache();
        // Unlike copying part 2, setting a default colour also changes the space and converter, so
        // the converter cache goes too.
        if (r->flags & FH_GC_COLOUR)
            gc_drop_converter_cache();
        if (r->flags & (FH_GC_DRAW_STYLE | FH_GC_STROKE_WIDTH | FH_GC_LINE_JOIN | FH_GC_LINE_CAP |
                        FH_GC_MITER_LIMIT | FH_GC_DASH))
            gc_drop_line_style_cache();
    }
    return 1;
}

// Every record is checked before any state changes, so a bad one leaves the states as they were.
int gc_reset_font_defaults(void)
{
    gc_state *s0 = gc_current();
    i32 count = 0;
    const fh_default_gc *const *records = nullptr;
    // Fails without a stack, for a font without default states, and for a count of 0 or less.
    if (!s0 || !gc_font_default_states(s0->font, &count, &records) || count <= 0)
        return err_fail(ERR_GC_NO_FONT_DEFAULTS);
    for (i32 i = 0; i < count; i++)
        if (records[i] && !default_ok(records[i]))
            return 0;
    // Room for all the numbers is made before the first state is written.
    if (!gc_stack_grow(count))
        return 0;
    for (i32 i = 0; i < count; i++) {
        // A null record still makes its state exist with the ordinary defaults, but leaves an
        // existing state alone.
        if (!state(i) && !gc_set_default(i))
            return 0;
        if (!records[i])
            continue;
        gc_state *s = writable(i);
        // Only an allocation can still fail here; the states before `i` then keep their new
        // values.
        if (!s || !apply_default(s, records[i], i == 0))
            return 0;
    }
    return 1;
}
