// Defaults and the setters of graphics state 0.  Each setter checks its arguments, makes state 0
// private (copy-on-write) and only then changes it; a failure in either step leaves the state as
// it was and returns 0.  Setters that are handed a counted object (converter, font, tile, dash
// array) take it over, also when they fail, so callers never have to guess who frees it.
#include <cmath>
#include <cstring>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gc_private.h"
#include "pfvra/gob/mtx.h"
#include "pfvra/gob/paint.h"

// Fills states with defaults and changes state 0 field by field, with the range checks kept in
// functions of their own so that other code can apply them without setting anything. A setter goes
// through gc_make_writable, fetches the state with gc_current and writes to it. Where the field
// feeds a cache, the setter also drops that cache: colour and opacity affect the paint, stroke
// settings the line style, and the colour space both the converter and the paint. gc_set_default
// differs in that it takes a state number and replaces a shared state with a blank one instead of
// duplicating it.
static const i32 max_dash_count = 1024;
static const f64 max_length = 1e30;  // millimetres; anything longer is a mistake, not a drawing
static const i32 max_colour_space = CSC_SPACE_COUNT - 1;

static int out_of_range(const char *what, f64 value)
{
    return err_issue_sg(ERR_GC_RANGE, what, value), 0;
}

int gc_in_range(const char *what, f64 v, f64 lo, f64 hi)
{
    return std::isfinite(v) && v >= lo && v <= hi ? 1 : out_of_range(what, v);
}

static int finite(const char *what, f64 v) { return std::isfinite(v) ? 1 : out_of_range(what, v); }

// If the render space has no black to offer, the colour is three zeros. States copy this value
// when they are reset, so a later change here does not reach them.
void gc_default_colour_from_render_space(void)
{
    const f32 *black = csc_space_black(csc_render_space());
    gc_colour &c = gcg.default_colour;
    for (int i = 0; i < 3; i++)
        c.v[i] = black ? black[i] : 0.0f;
    c.v[3] = 0;
    c.channels = 3;
}

// Releases what the state holds (tiles, converter, dash) and puts every field to its default;
// the font becomes the standard font.
void gc_reset_fields(gc_state *s)
{
    if (s->colour_kind == GC_TILE)
        gc_tile_release(s->colour.tile);
    if (s->opacity_kind == GC_TILE)
        gc_tile_release(s->opacity.tile);
    if (s->colour_converter)
        csc_release(s->colour_converter);
    lib_free(s->dash);
    // The memset wipes the font pointer and the count, so both are saved first. The count must
    // survive because it records the slots that point to this state, not its contents.
    typeface_list *old_font = s->font;
    i32 refcount = s->refcount;
    memset(s, 0, sizeof *s);
    s->refcount = refcount;
    s->colour_kind = GC_FLAT;
    s->colour.c[0] = gcg.default_colour;
    s->opacity_kind = GC_FLAT;
    s->opacity.v[0] = 1.0f;
    s->colour_space = 5;
    s->image_transform_style = {2, 0, 0, 0};
    s->draw_style = GC_NONZERO_WINDING;
    s->stroke_width = 0.2f;
    s->miter_limit = 10.0f;
    s->line_join = 1;
    s->line_cap = 1;
    s->font = gcg.standard_font;
    gc_font_retain(s->font);
    gc_font_release(old_font);
    s->font_matrix[0] = s->font_matrix[3] = 1.0;
    s->font_draw_style = 1;
    s->antialiasing = 1;
}

// Works on any valid slot, creating it if needed. A state shared with count 2 is not duplicated,
// since its values would be discarded anyway: the slot gets a zeroed state with count 1 and the
// old one falls to 1. The reset accepts the zeroed state because releasing a null font or tile
// does nothing.
int gc_set_default(i32 n)
{
    if (!gcg.stack || !gc_state_number_ok(n) || !gc_stack_grow(n + 1))
        return 0;
    gc_state **slot = &gcg.stack->slots[n];
    if (!*slot || (*slot)->refcount > 1) {
        gc_state *fresh = (gc_state *)lib_calloc_or_fail(1, sizeof *fresh);
        if (!fresh)
            return 0;
        fresh->refcount = 1;
        gc_release(*slot);
        *slot = fresh;
    }
    if (n == 0)
        gc_drop_all_caches();
    gc_reset_fields(*slot);
    return 1;
}

// ---- colour and opacity ----

static int colour_ok(const gc_colour &c)
{
    // The channel count bounds the loop below, so it has to be checked before any value is read.
    // With 3 channels the fourth value is not looked at.
    if (c.channels != 3 && c.channels != 4)
        return out_of_range("colour channels", c.channels);
    for (int i = 0; i < c.channels; i++)
        if (!finite("colour value", c.v[i]))
            return 0;
    return 1;
}

static int points_ok(const f32 *p, int n)
{
    for (int i = 0; i < n; i++)
        if (!finite("point", p[i]))
            return 0;
    return 1;
}

int gc_colour_side_ok(u32 kind, const gc_colour_side *v)
{
    switch (kind) {
    case GC_FLAT: return colour_ok(v->c[0]);
    case GC_BLEND: return colour_ok(v->c[0]) && colour_ok(v->c[1]) && points_ok(v->pts, 4);
    case GC_TILE: return v->tile ? points_ok(v->pts, 2) : out_of_range("tile", 0);
    case GC_EDGE_BLEND: return colour_ok(v->c[0]) && colour_ok(v->c[1]);
    }
    return out_of_range("colour kind", kind);
}

int gc_opacity_side_ok(u32 kind, const gc_opacity_side *v)
{
    switch (kind) {
    case GC_FLAT: return finite("opacity", v->v[0]);
    case GC_BLEND: return finite("opacity", v->v[0]) && finite("opacity", v->v[1]) && points_ok(v->pts, 4);
    case GC_TILE: return v->tile ? points_ok(v->pts, 2) : out_of_range("tile", 0);
    case GC_EDGE_BLEND: return finite("opacity", v->v[0]) && finite("opacity", v->v[1]);
    }
    return out_of_range("opacity kind", kind);
}

// A tile handed to a failing setter is released: the setter owns it either way.
static int refuse_tile(u32 kind, tile_block_table *t)
{
    if (kind == GC_TILE)
        gc_tile_release(t);
    return 0;
}

// Stores one side (colour or opacity) of state 0.  A tile paints both sides: the other side then
// takes the same tile and origin with a reference of its own.
template <class Side, class Other>
static int set_side(u32 kind, const Side *values, u32 gc_state::*side_kind, Side gc_state::*side,
                    u32 gc_state::*other_kind, Other gc_state::*other)
{
    gc_state *s = gc_current();
    // If the new tile is the one already set, the reference handed in by the caller keeps it alive
    // through this release.
    if (s->*side_kind == GC_TILE)
        gc_tile_release((s->*side).tile);
    s->*side_kind = kind;
    s->*side = *values;
    if (kind != GC_TILE) {
        (s->*side).tile = nullptr;
    } else {
        if (s->*other_kind == GC_TILE)
            gc_tile_release((s->*other).tile);
        s->*other_kind = GC_TILE;
        s->*other = {};
        (s->*other).tile = values->tile;
        (s->*other).pts[0] = values->pts[0], (s->*other).pts[1] = values->pts[1];
        // The caller's single reference went to the first side. For a tile handed in with one
        // reference, the state thus ends up holding two, one for each side, as gc_release gives
        // back one per side.
        gc_tile_retain(values->tile);
    }
    gc_drop_paint_cache();
    return 1;
}

int gc_set_colour(u32 kind, const gc_colour_side *values)
{
    // gc_make_writable stands last so that a rejected value does not split a shared state. A null
    // pointer is tested first, as neither the check nor the tile release could read through it.
    if (!values || !gc_colour_side_ok(kind, values) || !gc_make_writable())
        return values ? refuse_tile(kind, values->tile) : out_of_range("colour", 0);
    return set_side(kind, values, &gc_state::colour_kind, &gc_state::colour, &gc_state::opacity_kind,
                    &gc_state::opacity);
}

int gc_set_opacity(u32 kind, const gc_opacity_side *values)
{
    if (!values || !gc_opacity_side_ok(kind, values) || !gc_make_writable())
        return values ? refuse_tile(kind, values->tile) : out_of_range("opacity", 0);
    return set_side(kind, values, &gc_state::opacity_kind, &gc_state::opacity, &gc_state::colour_kind,
                    &gc_state::colour);
}

int gc_set_cspace(i32 space, csc_converter *converter)
{
    if (!gc_in_range("colour space", space, 0, max_colour_space) || !gc_make_writable()) {
        if (converter)
            csc_release(converter);
        return 0;
    }
    gc_state *s = gc_current();
    // The state already owns a reference on this converter, so the one handed in is surplus and is
    // released. The caches still match and are kept.
    if (s->colour_space == space && s->colour_converter == converter) {
        if (converter)
            csc_release(converter);
        return 1;
    }
    gc_drop_converter_cache();
    if (s->colour_converter)
        csc_release(s->colour_converter);
    gc_drop_paint_cache();
    s->colour_space = space;
    s->colour_converter = converter;
    return 1;
}

// ---- image and stroke settings ----

int gc_set_image_transform_style(i32 mode, u16 x_samples, u16 y_samples, i32 filter)
{
    if (!gc_in_range("image transform mode", mode, 0, 2) || !gc_in_range("filter", filter, 0, 3) ||
        !gc_make_writable())
        return 0;
    gc_current()->image_transform_style = {mode, x_samples, y_samples, filter};
    return 1;
}

int gc_set_draw_style(u32 style)
{
    if (!gc_in_range("draw style", style, 0, 3) || !gc_make_writable())
        return 0;
    gc_state *s = gc_current();
    // This drop is what allows set_stroke_field to leave the cache alone while the state does not
    // stroke.
    if (s->draw_style != style)
        gc_drop_line_style_cache();
    s->draw_style = style;
    return 1;
}

// The stroke parameters matter to the cached line style only while the state strokes.
template <class T>
static int set_stroke_field(const char *what, T gc_state::*field, T value, f64 lo, f64 hi)
{
    if (!gc_in_range(what, value, lo, hi) || !gc_make_writable())
        return 0;
    gc_state *s = gc_current();
    // With a winding style set, changing the width from 0.2 to 1 keeps the cached line style; the
    // later switch to GC_STROKED drops it in gc_set_draw_style. While stroking, the same change
    // drops it here, and setting 0.2 again would not.
    if (s->draw_style == GC_STROKED && s->*field != value)
        gc_drop_line_style_cache();
    s->*field = value;
    return 1;
}

int gc_stroke_width_ok(f64 v) { return gc_in_range("stroke width", v, 0, max_length); }
int gc_miter_limit_ok(f64 v) { return gc_in_range("miter limit", v, 0, max_length); }
int gc_set_stroke_width(f32 w) { return set_stroke_field("stroke width", &gc_state::stroke_width, w, 0, max_length); }
int gc_set_miter_limit(f32 m) { return set_stroke_field("miter limit", &gc_state::miter_limit, m, 0, max_length); }
int gc_set_line_join_style(i32 j) { return set_stroke_field("line join", &gc_state::line_join, j, 0, 2); }
int gc_set_line_cap_style(i32 c) { return set_stroke_field("line cap", &gc_state::line_cap, c, 0, 2); }

// The count is checked before the array is read, so a negative count or one above 1024 never
// drives the loop. A count of 0 is valid with or without an array, and zero lengths are accepted.
int gc_dash_ok(i32 count, f32 offset, const f32 *array)
{
    if (!gc_in_range("dash count", count, 0, max_dash_count) || !finite("dash offset", offset))
        return 0;
    if (count > 0 && !array)
        return out_of_range("dash lengths", 0);
    for (i32 i = 0; i < count; i++)
        if (!gc_in_range("dash length", array[i], 0, max_length))
            return 0;
    return 1;
}

int gc_set_dash(i32 count, f32 offset, f32 *array)
{
    if (!gc_dash_ok(count, offset, array) || !gc_make_writable()) {
        lib_free(array);
        return 0;
    }
    gc_state *s = gc_current();
    gc_drop_line_style_cache();
    lib_free(s->dash);
    if (count > 0) {
        s->dash_count = count;
        s->dash_offset = offset;
        s->dash = array;
    } else {
        // A count of 0 means a solid line, but the caller may still have passed an array, which is
        // owned here and would otherwise leak.
        lib_free(array);
        s->dash_count = 0;
        s->dash = nullptr;
    }
    return 1;
}

// ---- font and switches ----

int gc_set_font(typeface_list *font)
{
    if (!font)
        return out_of_range("font", 0);
    if (!gc_make_writable()) {
        gc_font_release(font);
        return 0;
    }
    gc_state *s = gc_current();
    // The state already holds its reference on this font, so the extra one is given back.
    if (s->font == font) {
        gc_font_release(font);
        return 1;
    }
    gc_font_release(s->font);
    s->font = font;
    return 1;
}

// Applies no range check; gc_set_type_direction reduces its argument to 0 or 1 before coming here,
// the other callers pass theirs on unchanged.
static int set_int(i32 gc_state::*field, i32 value)
{
    if (!gc_make_writable())
        return 0;
    gc_current()->*field = value;
    return 1;
}

int gc_set_type_direction(i32 v) { return set_int(&gc_state::type_direction, v != 0); }
int gc_set_font_draw_style(i32 v) { return set_int(&gc_state::font_draw_style, v); }
int gc_apply_antialiasing(i32 v) { return set_int(&gc_state::antialiasing, v); }
int gc_set_choice_num(i32 v) { return set_int(&gc_state::choice_number, v); }

// ---- the font matrix ----

// Applies `change` to a copy of the font matrix and stores it when every entry stays finite.
template <class F>
static int change_font_matrix(F change)
{
    gc_state *s = gc_current();
    if (!s)
        return 0;
    f64 m[4] = {s->font_matrix[0], s->font_matrix[1], s->font_matrix[2], s->font_matrix[3]};
    change(m);
    for (int i = 0; i < 4; i++)
        if (!finite("font matrix", m[i]))
            return 0;
    // Called after the entries are checked, so a change that overflows to infinity neither alters
    // the matrix nor splits a shared state.
    if (!gc_make_writable())
        return 0;
    // s may by now be the state that other slots still share, so the current one is fetched again;
    // writing through s would change a saved level.
    memcpy(gc_current()->font_matrix, m, sizeof m);
    return 1;
}

int gc_set_font_matrix(f64 a, f64 b, f64 c, f64 d)
{
    return change_font_matrix([=](f64 *m) { m[0] = a, m[1] = b, m[2] = c, m[3] = d; });
}

int gc_scale_font_matrix(f64 sx, f64 sy)
{
    // The first two entries take sx and the last two sy: {1, 2, 3, 4} scaled by 10 and 100 becomes
    // {10, 20, 300, 400}.
    return change_font_matrix([=](f64 *m) { m[0] *= sx, m[1] *= sx, m[2] *= sy, m[3] *= sy; });
}

int gc_rotate_font_matrix(f64 angle)
{
    return change_font_matrix([=](f64 *m) { mtx2_rotate(m, angle); });
}

int gc_skew_font_matrix(f64 alpha, f64 beta)
{
    return change_font_matrix([=](f64 *m) { mtx2_skew(m, alpha, beta); });
}

int gc_font_concat(f64 a, f64 b, f64 c, f64 d)
{
    const f64 n[4] = {a, b, c, d};
    // n can be captured by reference because the lambda runs before this function returns.
    return change_font_matrix([&](f64 *m) { mtx2_concat(n, m); });
}
