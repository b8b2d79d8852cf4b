// Graphics-state exports: a table of good and bad arguments for every call, each good one read
// back from graphics state 0.
#include <cmath>
#include <functional>
#include <vector>

#include "pfvra/api/api.h"
#include "pfvra/fh/fh.h"
#include "pfvra/fh/fh_fontmap.h"
#include "pfvra/general/err.h"
#include "pfvra/gob/gc.h"
#include "pfvra/gob/paint.h"
#include "tests/pfvra/api/api_fixture.h"

using api_gc = api_memory_device<10, 10>;

// Looks the current state up anew on each call, so a check reads whatever state is current after
// its row has run, even where save, restore, swap or clear came before. The pointer is
// dereferenced without a null test, so this is usable only while the device is open.
static const gc_state &s0() { return *gc_current(); }

// All rows share one device and one set of states, so their order is part of the test. "colour
// space back" returns to RGB after the CMYK row, "swap" works on state 3 that "copy" has filled,
// and "restore at base" expects a refusal because "save" and "restore" have already cancelled out.
// Adding, moving or removing a row can change what later ones see.
TEST_F(api_gc, arguments_of_every_call)
{
    // The lambdas with [&] hold references to these locals, so the table may only be run inside
    // this function.
    const double nan = NAN, inf = INFINITY;
    // The "dash" row also requires that the state's dash pointer differs from this array, so the
    // lengths must have been copied rather than borrowed. The bad array holds a single NaN and is
    // passed with a count of 1, which leaves the length as the only thing to refuse.
    const float dashes[2] = {1, 2}, bad_dash[1] = {NAN};
    // Filled by the check of the "font matrix" row, not by its run. The && there reads the
    // elements only once the export has reported success.
    double fm[4];
    // Held for the whole table, since several rows set this font and one compares the state's
    // pointer with it. The release after the loop pairs with this call.
    typeface_list *font = rip_font_map_get(4);
    ASSERT_NE(font, nullptr);
    // One row: run makes the call, result and code are what it must return and leave behind, and
    // check reads the state back.
    struct call {
        const char *name;
        // A std::function because many rows capture locals, which a plain function pointer could
        // not hold. Rows that need a known start join two calls with &&: the second runs only if
        // the first succeeds, and the bool turns into 1 or 0 for the comparison with result.
        std::function<int()> run;
        // The pair goes together: 1 with code 0 for an accepted call, 0 with an ERR_ code for a
        // refused one.
        int result, code;
        // May be nullptr, which leaves the function empty. Refused rows have no check, so a
        // refusal that still altered the state would show only if a later row noticed it.
        std::function<bool()> check;
    };
    // Index 0 is the flat colour or the start of a blend, and 1 is the end of a blend.
    // Three-channel colours are expected with 0 in the fourth value, so the flat row passes 1,
    // 0.5, 0, 0 and n = 3.
    auto colour = [](int i, f32 a, f32 b, f32 c, f32 d, int n) {
        const gc_colour &k = s0().colour.c[i];
        // Exact equality is intended: the state keeps single precision, so 0.1 given to the export
        // must come back as 0.1f.
        return k.v[0] == a && k.v[1] == b && k.v[2] == c && k.v[3] == d && k.channels == n;
    };
    // Limits worth knowing: 1e39 is finite as a double but above the largest float, about 3.4e38,
    // so it counts as not finite. "tile nan" passes a null tile as well and expects the not-finite
    // code, which fixes the order of the two tests. "type direction" passes 5 and expects 1 to be
    // stored.
    const std::vector<call> calls = {
        {"flat", [] { return PF_gc_color_flat(1, 0.5, 0); }, 1, 0,
         [&] { return s0().colour_kind == GC_FLAT && colour(0, 1, 0.5f, 0, 0, 3); }},
        {"flat nan", [&] { return PF_gc_color_flat(nan, 0, 0); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"flat beyond single precision", [] { return PF_gc_color_flat(1e39, 0, 0); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"flat cmyk", [] { return PF_gc_color_flat_cmyk(0.1, 0.2, 0.3, 0.4); }, 1, 0,
         [&] { return colour(0, 0.1f, 0.2f, 0.3f, 0.4f, 4); }},
        {"flat cmyk inf", [&] { return PF_gc_color_flat_cmyk(0, 0, 0, inf); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"blend", [] { return PF_gc_color_blend(1, 0, 0, 2, 3, 0, 0, 1, 4, 5); }, 1, 0,
         [&] {
             // The export takes colour, point, colour, point, while the state packs both points
             // together: (2, 3) and (4, 5) become 2, 3, 4, 5.
             const f32 *p = s0().colour.pts;
             return s0().colour_kind == GC_BLEND && colour(0, 1, 0, 0, 0, 3) && colour(1, 0, 0, 1, 0, 3) &&
                    p[0] == 2 && p[1] == 3 && p[2] == 4 && p[3] == 5;
         }},
        {"blend nan point", [&] { return PF_gc_color_blend(1, 0, 0, nan, 3, 0, 0, 1, 4, 5); }, 0, ERR_API_NOT_FINITE,
         nullptr},
        {"blend huge point", [] { return PF_gc_color_blend(1, 0, 0, 1e300, 3, 0, 0, 1, 4, 5); }, 0,
         ERR_API_NOT_FINITE, nullptr},
        {"blend cmyk", [] { return PF_gc_color_blend_cmyk(0, 0, 0, 1, 6, 7, 1, 0, 0, 0, 8, 9); }, 1, 0,
         [&] { return colour(0, 0, 0, 0, 1, 4) && colour(1, 1, 0, 0, 0, 4) && s0().colour.pts[3] == 9; }},
        {"edge blend", [] { return PF_gc_color_edge_blend(0, 1, 0, 0, 0, 1); }, 1, 0,
         [&] { return s0().colour_kind == GC_EDGE_BLEND && colour(0, 0, 1, 0, 0, 3) && colour(1, 0, 0, 1, 0, 3); }},
        {"edge blend cmyk", [] { return PF_gc_color_edge_blend_cmyk(1, 0, 0, 0, 0, 1, 0, 0); }, 1, 0,
         [&] { return colour(0, 1, 0, 0, 0, 4) && colour(1, 0, 1, 0, 0, 4); }},
        {"edge blend nan", [&] { return PF_gc_color_edge_blend(0, 1, 0, 0, 0, nan); }, 0, ERR_API_NOT_FINITE,
         nullptr},
        {"tile null", [] { return PF_gc_tile(nullptr, 0, 0); }, 0, ERR_API_BAD_ARGUMENT, nullptr},
        {"tile nan", [&] { return PF_gc_tile(nullptr, nan, 0); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"opacity", [] { return PF_gc_opacity_flat(0.25); }, 1, 0,
         [&] { return s0().opacity_kind == GC_FLAT && s0().opacity.v[0] == 0.25f; }},
        {"opacity nan", [&] { return PF_gc_opacity_flat(nan); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"opacity blend", [] { return PF_gc_opacity_blend(0, 1, 2, 1, 3, 4); }, 1, 0,
         [&] {
             // The arguments are opacity 0 at (1, 2) and 1 at (3, 4). Testing the first and last
             // coordinates catches points stored in the wrong order.
             return s0().opacity_kind == GC_BLEND && s0().opacity.v[1] == 1 && s0().opacity.pts[0] == 1 &&
                    s0().opacity.pts[3] == 4;
         }},
        {"opacity edge blend", [] { return PF_gc_opacity_edge_blend(0.5, 1); }, 1, 0,
         [&] { return s0().opacity_kind == GC_EDGE_BLEND && s0().opacity.v[0] == 0.5f; }},
        {"opacity edge blend inf", [&] { return PF_gc_opacity_edge_blend(inf, 1); }, 0, ERR_API_NOT_FINITE,
         nullptr},
        {"colour space", [] { return PF_gc_cspace("CMYK_image_setter"); }, 1, 0,
         [&] { return s0().colour_space == 20; }},
        {"colour space unknown", [] { return PF_gc_cspace("no such space"); }, 0, ERR_API_NO_CSPACE, nullptr},
        {"colour space null", [] { return PF_gc_cspace(nullptr); }, 0, ERR_API_NO_CSPACE, nullptr},
        {"colour space back", [] { return PF_gc_cspace("RGB"); }, 1, 0, [&] { return s0().colour_space == 5; }},
        {"dash", [&] { return PF_gc_dash(0.5f, 2, dashes); }, 1, 0,
         [&] { return s0().dash_count == 2 && s0().dash[1] == 2 && s0().dash != dashes && s0().dash_offset == 0.5f; }},
        {"dash negative count", [&] { return PF_gc_dash(0, -1, dashes); }, 0, ERR_API_BAD_ARGUMENT, nullptr},
        {"dash without lengths", [] { return PF_gc_dash(0, 2, nullptr); }, 0, ERR_API_BAD_ARGUMENT, nullptr},
        {"dash nan length", [&] { return PF_gc_dash(0, 1, bad_dash); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"dash nan offset", [&] { return PF_gc_dash(NAN, 2, dashes); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"dash removed", [] { return PF_gc_dash(0, 0, nullptr); }, 1, 0, [&] { return s0().dash_count == 0; }},
        {"stroke width", [] { return PF_gc_stroke_width(2.5); }, 1, 0,
         [&] { return PF_get_gc_stroke_width() == 2.5; }},
        {"stroke width negative", [] { return PF_gc_stroke_width(-1); }, 0, ERR_GC_RANGE, nullptr},
        {"stroke width inf", [&] { return PF_gc_stroke_width(inf); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"stroke width beyond single precision", [] { return PF_gc_stroke_width(1e300); }, 0, ERR_API_NOT_FINITE,
         nullptr},
        {"miter", [] { return PF_gc_miter_limit(4); }, 1, 0, [&] { return s0().miter_limit == 4; }},
        {"miter nan", [&] { return PF_gc_miter_limit(nan); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"join", [] { return PF_gc_line_join_style(2); }, 1, 0, [&] { return s0().line_join == 2; }},
        {"join 3", [] { return PF_gc_line_join_style(3); }, 0, ERR_GC_RANGE, nullptr},
        {"cap", [] { return PF_gc_line_cap_style(1); }, 1, 0, [&] { return s0().line_cap == 1; }},
        {"cap -1", [] { return PF_gc_line_cap_style(-1); }, 0, ERR_GC_RANGE, nullptr},
        {"draw style", [] { return PF_gc_draw_style(3); }, 1, 0, [&] { return PF_get_gc_draw_style() == 3; }},
        {"draw style 4", [] { return PF_gc_draw_style(4); }, 0, ERR_GC_RANGE, nullptr},
        {"draw style -1", [] { return PF_gc_draw_style(-1); }, 0, ERR_GC_RANGE, nullptr},
        {"font size 0 keeps the matrix", [&] { return PF_gc_font_matrix(3, 0, 0, 3) && PF_gc_font(font, 0); }, 1, 0,
         [&] { return s0().font == font && s0().font_matrix[0] == 3; }},
        {"font size 12", [&] { return PF_gc_font(font, 12); }, 1, 0,
         [&] {
             // The row before left 3 on the diagonal. A nonzero size replaces the matrix rather
             // than scaling it, so 12 is expected here and not 36.
             const f64 *m = s0().font_matrix;
             return m[0] == 12 && m[1] == 0 && m[2] == 0 && m[3] == 12;
         }},
        {"font null", [] { return PF_gc_font(nullptr, 12); }, 0, ERR_API_BAD_ARGUMENT, nullptr},
        {"font size nan", [&] { return PF_gc_font(font, nan); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"std font", [] { return PF_gc_std_font(8, 10); }, 1, 0,
         [&] { return strcmp(fh_font_name(s0().font), "[font]family=Courier New") == 0; }},
        {"std font 12", [] { return PF_gc_std_font(12, 10); }, 0, ERR_API_BAD_ARGUMENT, nullptr},
        {"std font -1", [] { return PF_gc_std_font(-1, 10); }, 0, ERR_API_BAD_ARGUMENT, nullptr},
        {"font matrix", [] { return PF_gc_font_matrix(1, 2, 3, 4); }, 1, 0,
         [&] { return PF_current_font_matrix(fm) && fm[1] == 2 && fm[3] == 4; }},
        {"font matrix inf", [&] { return PF_gc_font_matrix(1, inf, 3, 4); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"font concat", [] { return PF_gc_font_matrix(1, 0, 0, 1) && PF_gc_font_concat_matrix(2, 0, 0, 2); }, 1, 0,
         [&] { return s0().font_matrix[0] == 2 && s0().font_matrix[3] == 2; }},
        {"font rotate", [] { return PF_gc_font_matrix(1, 0, 0, 1) && PF_gc_font_rotate(M_PI / 2); }, 1, 0,
         [&] { return std::fabs(s0().font_matrix[0]) < 1e-12 && std::fabs(std::fabs(s0().font_matrix[1]) - 1) < 1e-12; }},
        {"font rotate nan", [&] { return PF_gc_font_rotate(nan); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"font scale", [] { return PF_gc_font_matrix(1, 0, 0, 1) && PF_gc_font_scale(2, 5); }, 1, 0,
         [&] { return s0().font_matrix[0] == 2 && s0().font_matrix[3] == 5; }},
        {"font scale inf", [&] { return PF_gc_font_scale(inf, 5); }, 0, ERR_API_NOT_FINITE, nullptr},
        {"font skew", [] { return PF_gc_font_skew(0.2, 0.1); }, 1, 0, nullptr},
        {"font skew alpha 90", [] { return PF_gc_font_skew(M_PI / 2, 0); }, 0, ERR_API_SKEW_ALPHA, nullptr},
        {"font skew beta 90", [] { return PF_gc_font_skew(0, M_PI / 2); }, 0, ERR_API_SKEW_BETA, nullptr},
        {"current font matrix null", [] { return PF_current_font_matrix(nullptr); }, 0, ERR_API_BAD_ARGUMENT,
         nullptr},
        {"font draw style", [] { return PF_gc_font_draw_style(0); }, 1, 0,
         [&] { return PF_get_gc_font_draw_style() == 0; }},
        {"type direction", [] { return PF_gc_type_direction(5); }, 1, 0, [&] { return s0().type_direction == 1; }},
        {"choice", [] { return PF_gc_choice_num(3); }, 1, 0, [&] { return s0().choice_number == 3; }},
        {"antialiasing", [] { return PF_gc_set_antialiasing(0); }, 1, 0, [&] { return s0().antialiasing == 0; }},
        {"font without defaults", [] { return PF_gc_load_font_defaults(); }, 0, ERR_GC_NO_FONT_DEFAULTS, nullptr},
        {"image style", [] { return PF_gc_image_transform_style(2, 3, 4, 1); }, 1, 0,
         [&] {
             // The filter is the first argument but a separate field: 2, 3, 4, 1 gives filter 2
             // and samples 3 by 4. The mode is derived: 1 here, 2 in the next row where a count is
             // 0, and 0 where the last argument is 0.
             const gc_image_style &t = s0().image_transform_style;
             return t.mode == 1 && t.x_samples == 3 && t.y_samples == 4 && t.filter == 2;
         }},
        {"image style no count", [] { return PF_gc_image_transform_style(1, 0, 4, 1); }, 1, 0,
         [&] { return s0().image_transform_style.mode == 2; }},
        {"image style unfiltered", [] { return PF_gc_image_transform_style(1, 2, 2, 0); }, 1, 0,
         [&] { return s0().image_transform_style.mode == 0; }},
        {"image style filter 4", [] { return PF_gc_image_transform_style(4, 2, 2, 0); }, 0, ERR_GC_RANGE, nullptr},
        {"image style count too large", [] { return PF_gc_image_transform_style(1, 70000, 2, 0); }, 0,
         ERR_GC_RANGE, nullptr},
        {"default", [] { return PF_gc_default(); }, 1, 0,
         [&] { return s0().stroke_width == 0.2f && s0().colour_kind == GC_FLAT; }},
        {"default of state 3", [] { return PF_gc_default_gcnum(3); }, 1, 0, nullptr},
        {"default of state -1", [] { return PF_gc_default_gcnum(-1); }, 0, ERR_GC_RANGE, nullptr},
        {"copy", [] { return PF_gc_stroke_width(7) && PF_gc_copy(7, 3, 0); }, 1, 0,
         [&] { return gc_stack_slot(3) && (*gc_stack_slot(3))->stroke_width == 7; }},
        {"copy bad part", [] { return PF_gc_copy(99, 3, 0); }, 0, ERR_GC_COPY_PART, nullptr},
        {"copy missing state", [] { return PF_gc_copy(7, 0, 40); }, 0, ERR_GC_NO_STATE, nullptr},
        {"swap", [] { return PF_gc_swap(7, 0, 3); }, 1, 0, nullptr},
        {"swap bad part", [] { return PF_gc_swap(0, 0, 3); }, 0, ERR_GC_SWAP_PART, nullptr},
        {"save", [] { return PF_gc_save(); }, 1, 0, nullptr},
        {"restore", [] { return PF_gc_restore(); }, 1, 0, nullptr},
        {"restore at base", [] { return PF_gc_restore(); }, 0, ERR_GC_RESTORE_AT_BASE, nullptr},
        {"clear", [] { return PF_gc_clear(); }, 1, 0, [&] { return gc_stack_count() <= 1; }},
    };
    // EXPECT lets the loop go on after a failure, and later rows build on earlier ones, so look at
    // the first failing name first.
    for (const call &c : calls) {
        // Without this, the code left by a refused row would still be there when the next accepted
        // row is expected to show 0.
        err_clear();
        EXPECT_EQ(c.run(), c.result) << c.name;
        // Read before the check runs, because some checks call exports themselves.
        EXPECT_EQ(err_code(), c.code) << c.name;
        // Calling an empty std::function throws std::bad_function_call, hence the test.
        if (c.check) {
            EXPECT_TRUE(c.check()) << c.name;
        }
    }
    // Only after the loop, as the rows pass this pointer to the exports.
    fh_typeface_list_release(font);
    err_clear();
    // Without a device there is no state: the readers answer their defaults, the setters refuse.
    PF_close_device();
    // This is the double 0.2 exactly. A value read from a state would be 0.2f widened, about
    // 0.200000003, and would not compare equal.
    EXPECT_EQ(PF_get_gc_stroke_width(), 0.2);
    EXPECT_EQ(PF_get_gc_draw_style(), 1);
    // The colour is a valid one, so only the closed device can be the reason for the refusal.
    EXPECT_EQ(PF_gc_color_flat(0, 0, 0), 0);
    EXPECT_EQ(err_code(), ERR_API_NO_DEVICE);
    // Leaves no error code behind for whatever runs next.
    err_clear();
}
