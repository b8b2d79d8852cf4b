// Exported calls of the graphics state: each converts its arguments into the state's own form
// and calls one setter of graphics state 0 (or of a numbered state).  A device must be open.
// Numbers that are not finite, or too large for the state's single precision, are refused with
// 1201050 before anything changes; the setters' own range checks follow.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "pfvra/api/api.h"
#include "pfvra/api/api_private.h"
#include "pfvra/csc/csc.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_fontmap.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/gc.h"

// Sets and reads the graphics state through thin wrappers that check first and then call the gc
// layer. Most setters pass through ready, which tests the device and the numbers, and go on only
// if it succeeds, so a setter's result is 0 as soon as either step fails. Colours and opacities
// are first gathered in a zeroed side record by set_colour and set_opacity. Fonts, tiles and dash
// arrays are handed over to the state, so a reference or a copy is made just before the handover.
// Some getters work without a state and then return a fixed default.
#define GC_DEFAULT_STROKE_WIDTH 0.2

// A device is open and every value is finite and fits a single-precision float.
static int ready(const char *call, std::initializer_list<double> values)
{
    // With an empty list only the device test matters, which is how the calls without
    // floating-point arguments use this function. The device is tested first, so its absence is
    // reported ahead of a bad number.
    if (!api_need_device(call) || !api_finite(call, values))
        return 0;
    // A double such as 1e39 is finite but above FLT_MAX, about 3.4e38, and would not fit an f32.
    for (double v : values)
        if (std::fabs(v) > FLT_MAX)
            return err_issue_s(ERR_API_NOT_FINITE, call), 0;
    return 1;
}

// The channel count stored with the values tells three-channel colours from four-channel ones; the
// unused fourth value is 0.
static gc_colour colour3(double a, double b, double c) { return gc_colour{{(f32)a, (f32)b, (f32)c, 0}, 3}; }
static gc_colour colour4(double a, double b, double c, double d)
{
    return gc_colour{{(f32)a, (f32)b, (f32)c, (f32)d}, 4};
}

static int set_colour(u32 kind, gc_colour c0, gc_colour c1, const f32 pts[4])
{
    // Zeroing the record gives defined values to what a kind does not supply: a flat colour leaves
    // the second colour and the points at zero, and an edge blend leaves the points at zero.
    gc_colour_side side = {};
    side.c[0] = c0;
    side.c[1] = c1;
    if (pts)
        memcpy(side.pts, pts, sizeof side.pts);
    return gc_set_colour(kind, &side);
}

PF_API int PF_gc_color_flat(double r, double g, double b)
{
    return ready("PF_gc_color_flat", {r, g, b}) && set_colour(GC_FLAT, colour3(r, g, b), {}, nullptr);
}

PF_API int PF_gc_color_flat_cmyk(double c, double m, double y, double k)
{
    return ready("PF_gc_color_flat_cmyk", {c, m, y, k}) && set_colour(GC_FLAT, colour4(c, m, y, k), {}, nullptr);
}

PF_API int PF_gc_color_blend(double r1, double g1, double b1, double x1, double y1, double r2, double g2, double b2,
                             double x2, double y2)
{
    // The points are ordered x1, y1, x2, y2: the position of the first colour, then that of the
    // second.
    const f32 pts[4] = {(f32)x1, (f32)y1, (f32)x2, (f32)y2};
    return ready("PF_gc_color_blend", {r1, g1, b1, x1, y1, r2, g2, b2, x2, y2}) &&
           set_colour(GC_BLEND, colour3(r1, g1, b1), colour3(r2, g2, b2), pts);
}

PF_API int PF_gc_color_blend_cmyk(double c1, double m1, double y1, double k1, double x1, double yy1, double c2,
                                  double m2, double y2, double k2, double x2, double yy2)
{
    const f32 pts[4] = {(f32)x1, (f32)yy1, (f32)x2, (f32)yy2};
    return ready("PF_gc_color_blend_cmyk", {c1, m1, y1, k1, x1, yy1, c2, m2, y2, k2, x2, yy2}) &&
           set_colour(GC_BLEND, colour4(c1, m1, y1, k1), colour4(c2, m2, y2, k2), pts);
}

PF_API int PF_gc_color_edge_blend(double r1, double g1, double b1, double r2, double g2, double b2)
{
    return ready("PF_gc_color_edge_blend", {r1, g1, b1, r2, g2, b2}) &&
           set_colour(GC_EDGE_BLEND, colour3(r1, g1, b1), colour3(r2, g2, b2), nullptr);
}

PF_API int PF_gc_color_edge_blend_cmyk(double c1, double m1, double y1, double k1, double c2, double m2, double y2,
                                       double k2)
{
    return ready("PF_gc_color_edge_blend_cmyk", {c1, m1, y1, k1, c2, m2, y2, k2}) &&
           set_colour(GC_EDGE_BLEND, colour4(c1, m1, y1, k1), colour4(c2, m2, y2, k2), nullptr);
}

PF_API int PF_gc_tile(tile_block_table *tile, double x, double y)
{
    if (!ready("PF_gc_tile", {x, y}))
        return 0;
    if (!tile)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_gc_tile"), 0;
    // Only the first pair of points is filled, with the tile's x and y; the colours and the second
    // pair stay zero.
    gc_colour_side side = {};
    side.tile = tile;
    side.pts[0] = (f32)x;
    side.pts[1] = (f32)y;
    // The reference is taken after all the argument checks, so the early returns above have
    // nothing to release.
    gc_tile_retain(tile);  // the state takes this reference over
    return gc_set_colour(GC_TILE, &side);
}

static int set_opacity(u32 kind, double o1, double o2, const f32 pts[4])
{
    // As with colours, the parts a kind does not use stay zero; a flat opacity passes 0 for its
    // second value.
    gc_opacity_side side = {};
    side.v[0] = (f32)o1;
    side.v[1] = (f32)o2;
    if (pts)
        memcpy(side.pts, pts, sizeof side.pts);
    return gc_set_opacity(kind, &side);
}

PF_API int PF_gc_opacity_flat(double o) { return ready("PF_gc_opacity_flat", {o}) && set_opacity(GC_FLAT, o, 0, nullptr); }

PF_API int PF_gc_opacity_blend(double o1, double x1, double y1, double o2, double x2, double y2)
{
    const f32 pts[4] = {(f32)x1, (f32)y1, (f32)x2, (f32)y2};
    return ready("PF_gc_opacity_blend", {o1, x1, y1, o2, x2, y2}) && set_opacity(GC_BLEND, o1, o2, pts);
}

PF_API int PF_gc_opacity_edge_blend(double o1, double o2)
{
    return ready("PF_gc_opacity_edge_blend", {o1, o2}) && set_opacity(GC_EDGE_BLEND, o1, o2, nullptr);
}

PF_API int PF_gc_cspace(const char *name)
{
    if (!ready("PF_gc_cspace", {}))
        return 0;
    i32 space = csc_space_by_name(name);
    // Zero and negative results both count as an unknown name. The error text falls back to an
    // empty string because name may be null.
    if (space <= 0)
        return err_issue_s(ERR_API_NO_CSPACE, name ? name : ""), 0;
    return gc_set_cspace(space, nullptr);
}

PF_API int PF_gc_dash(float offset, int count, const float *lengths)
{
    if (!ready("PF_gc_dash", {offset}))
        return 0;
    // At most 1048576 lengths are accepted, which bounds the copy below to 4 MiB. A null array is
    // allowed only with a count of 0.
    if (count < 0 || count > (1 << 20) || (count > 0 && !lengths))
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_gc_dash"), 0;
    // The lengths are already single precision, so being finite is enough and no FLT_MAX test is
    // needed. Checking them before the allocation means a refusal has no block to free.
    for (int i = 0; i < count; i++)
        if (!std::isfinite(lengths[i]))
            return err_issue_s(ERR_API_NOT_FINITE, "PF_gc_dash"), 0;
    // The state receives its own copy, so the caller may reuse the array after the call. A count
    // of 0 passes null. The block is not freed here because gc_set_dash takes it over.
    f32 *copy = nullptr;
    if (count > 0) {
        copy = (f32 *)lib_alloc_or_fail((u32)count * sizeof(f32));
        if (!copy)
            return 0;
        memcpy(copy, lengths, (size_t)count * sizeof(f32));
    }
    return gc_set_dash(count, offset, copy);
}

PF_API int PF_gc_stroke_width(double width)
{
    return ready("PF_gc_stroke_width", {width}) && gc_set_stroke_width((f32)width);
}

PF_API double PF_get_gc_stroke_width(void)
{
    const gc_state *s = gc_current();
    // Reading needs no open device: without a graphics state the result is the default width of
    // 0.2.
    return s ? s->stroke_width : GC_DEFAULT_STROKE_WIDTH;
}

PF_API int PF_gc_miter_limit(double limit) { return ready("PF_gc_miter_limit", {limit}) && gc_set_miter_limit((f32)limit); }
PF_API int PF_gc_line_join_style(int join) { return ready("PF_gc_line_join_style", {}) && gc_set_line_join_style(join); }
PF_API int PF_gc_line_cap_style(int cap) { return ready("PF_gc_line_cap_style", {}) && gc_set_line_cap_style(cap); }

PF_API int PF_gc_draw_style(int style)
{
    if (!ready("PF_gc_draw_style", {}))
        return 0;
    // A negative style is refused before the cast, which would otherwise turn -1 into 4294967295.
    if (style < 0)
        return err_issue_s(ERR_GC_RANGE, "draw style"), 0;
    return gc_set_draw_style((u32)style);
}

PF_API int PF_get_gc_draw_style(void)
{
    const gc_state *s = gc_current();
    if (!s)
        return 1;
    // Styles above 3 are all reported as 0, so 0 stands for a style outside the range 0 to 3;
    // without a state the result is 1.
    return s->draw_style > 3 ? 0 : (int)s->draw_style;
}

PF_API int PF_gc_font(typeface_list *font, double size)
{
    if (!ready("PF_gc_font", {size}))
        return 0;
    if (!font)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_gc_font"), 0;
    fh_typeface_list_retain(font);  // the state takes this reference over
    // The font is set before the matrix, so if the matrix is then refused the call returns 0 with
    // the new font already in the state.
    if (!gc_set_font(font))
        return 0;
    // A size of 0 keeps the current font matrix. Any other size replaces it with a uniform scale:
    // 12 gives (12, 0, 0, 12).
    return size == 0 || gc_set_font_matrix(size, 0, 0, size);
}

PF_API int PF_gc_std_font(int n, double size)
{
    if (!ready("PF_gc_std_font", {size}))
        return 0;
    if (n < 0 || n >= RIP_GENERIC_FONTS)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_gc_std_font"), 0;
    typeface_list *font = rip_font_map_get(n);
    if (!font)
        return 0;
    int ok = PF_gc_font(font, size);
    // PF_gc_font takes a reference of its own for the state, so the one from the font map is given
    // back here on success and failure alike.
    fh_typeface_list_release(font);
    return ok;
}

PF_API int PF_gc_font_matrix(double a, double b, double c, double d)
{
    return ready("PF_gc_font_matrix", {a, b, c, d}) && gc_set_font_matrix(a, b, c, d);
}

PF_API int PF_gc_font_concat_matrix(double a, double b, double c, double d)
{
    return ready("PF_gc_font_concat_matrix", {a, b, c, d}) && gc_font_concat(a, b, c, d);
}

PF_API int PF_gc_font_rotate(double angle) { return ready("PF_gc_font_rotate", {angle}) && gc_rotate_font_matrix(angle); }

PF_API int PF_gc_font_scale(double sx, double sy)
{
    return ready("PF_gc_font_scale", {sx, sy}) && gc_scale_font_matrix(sx, sy);
}

PF_API int PF_gc_font_skew(double alpha, double beta)
{
    // The angles pass a further check of their own before the matrix is touched, since finite
    // angles alone are not enough for a skew.
    return ready("PF_gc_font_skew", {alpha, beta}) && api_skew_check(alpha, beta) &&
           gc_skew_font_matrix(alpha, beta);
}

PF_API int PF_current_font_matrix(double m[4])
{
    if (!ready("PF_current_font_matrix", {}))
        return 0;
    if (!m)
        return err_issue_s(ERR_API_BAD_ARGUMENT, "PF_current_font_matrix"), 0;
    // The state needs no null test because ready has found a device open. The caller's array must
    // hold four doubles.
    memcpy(m, gc_current()->font_matrix, 4 * sizeof(double));
    return 1;
}

PF_API int PF_gc_font_draw_style(int style)
{
    return ready("PF_gc_font_draw_style", {}) && gc_set_font_draw_style(style);
}

PF_API int PF_get_gc_font_draw_style(void)
{
    const gc_state *s = gc_current();
    // Without a state the style reads as 1, the same fallback as in PF_get_gc_draw_style.
    return s ? s->font_draw_style : 1;
}

PF_API int PF_gc_type_direction(int flag) { return ready("PF_gc_type_direction", {}) && gc_set_type_direction(flag != 0); }
PF_API int PF_gc_choice_num(int n) { return ready("PF_gc_choice_num", {}) && gc_set_choice_num(n); }
PF_API int PF_gc_set_antialiasing(int on) { return ready("PF_gc_set_antialiasing", {}) && gc_apply_antialiasing(on); }
PF_API int PF_gc_load_font_defaults(void) { return ready("PF_gc_load_font_defaults", {}) && gc_reset_font_defaults(); }

PF_API int PF_gc_image_transform_style(int filter, int first, int second, int filtered)
{
    if (!ready("PF_gc_image_transform_style", {}))
        return 0;
    // The limits match the u16 casts below; without them 65536 would wrap to 0 and be taken for a
    // missing sample count.
    if (first < 0 || first > 65535 || second < 0 || second > 65535)
        return err_issue_s(ERR_GC_RANGE, "image transform samples"), 0;
    // Both counts must be nonzero for mode 0 or 1, with filtered choosing between them. For
    // example, (4, 4, filtered) gives 1, (4, 4, unfiltered) gives 0, and (4, 0) gives 2 whatever
    // filtered says.
    i32 mode = first && second ? (filtered ? 1 : 0) : 2;
    return gc_set_image_transform_style(mode, (u16)first, (u16)second, filter);
}

// This resets graphics state 0; the next call does the same for a state chosen by number.
PF_API int PF_gc_default(void) { return ready("PF_gc_default", {}) && gc_set_default(0); }
PF_API int PF_gc_default_gcnum(int n) { return ready("PF_gc_default_gcnum", {}) && gc_set_default(n); }
PF_API int PF_gc_copy(int part, int to, int from) { return ready("PF_gc_copy", {}) && gc_copy_parts(part, to, from); }
PF_API int PF_gc_swap(int part, int a, int b) { return ready("PF_gc_swap", {}) && gc_swap_parts(part, a, b); }

PF_API int PF_gc_clear(void)
{
    if (!ready("PF_gc_clear", {}))
        return 0;
    // Clearing the stack reports no result, so the call succeeds whenever a device is open.
    gc_stack_clear();
    return 1;
}

PF_API int PF_gc_save(void) { return ready("PF_gc_save", {}) && gc_stack_push(); }
PF_API int PF_gc_restore(void) { return ready("PF_gc_restore", {}) && gc_stack_pop(); }
