// The graphics-state stack: defaults, copy-on-write, numbered slots, save and restore, range
// checks of every setting and the line-style cache rules.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pfvra/fs/fschain.h"
#include "pfvra/general/lib_pool.h"
#include "tests/pfvra/gob/gc_fixture.h"
#include "tests/support/pf_font_test.h"

namespace {

// Adds nothing to the fixture. A new object is built for each test, so a test starts with one
// state in slot 0, the base matrix and the standard font, whatever the test before it did to the
// stack.
class Gc : public gc_test {};

// Reads the state that gc_init built in SetUp, before any setter has run. The floats are compared
// exactly, which works because they are stored constants and not results of arithmetic.
TEST_F(Gc, DefaultsOfANewState)
{
    gc_state *s = s0();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->refcount, 1);
    EXPECT_EQ(s->colour_kind, (u32)GC_FLAT);
    EXPECT_EQ(s->colour.c[0].channels, 3);
    // Space 2 is Lab here, so the three channels of the default flat colour are checked against
    // the black of the space rendered in, not against the default colour_space, which is 5.
    const f32 *black = csc_space_black(2);  // the render space at start-up is Lab
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(s->colour.c[0].v[i], black[i]);
    EXPECT_EQ(s->opacity_kind, (u32)GC_FLAT);
    EXPECT_EQ(s->opacity.v[0], 1.0f);
    EXPECT_EQ(s->colour_space, 5);
    EXPECT_EQ(s->colour_converter, nullptr);
    EXPECT_EQ(s->image_transform_style.mode, 2);
    EXPECT_EQ(s->draw_style, (u32)GC_NONZERO_WINDING);
    EXPECT_EQ(s->stroke_width, 0.2f);
    EXPECT_EQ(s->miter_limit, 10.0f);
    EXPECT_EQ(s->line_join, 1);
    EXPECT_EQ(s->line_cap, 1);
    EXPECT_EQ(s->dash_count, 0);
    EXPECT_EQ(s->dash, nullptr);
    EXPECT_EQ(s->font, font);
    EXPECT_EQ(font->refcount, 2);  // the stack's standard-font reference and the state's
    const double id[4] = {1, 0, 0, 1};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(s->font_matrix[i], id[i]);
    EXPECT_EQ(s->font_draw_style, 1);
    EXPECT_EQ(s->antialiasing, 1);
    EXPECT_EQ(s->choice_number, 0);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(mtx_current()[i], base[i]);
}

// One setting: how to change it, and how to read it back as a number.
struct setting {
    // Printed when a check fails. SettersReportAFailedCopyOnWrite also compares it with "dash" to
    // leave that entry out, so renaming the entry would put it back into the run without memory.
    const char *name;
    // Returns the setter's own result, 1 on success and 0 on refusal. It is called once in each
    // loop that uses the table, so it has to make a fresh reference or array on each call, because
    // the setter takes over what it is handed.
    std::function<int()> set;
    // Takes the state as an argument instead of reading the current one, so the same function can
    // look at the saved state and at its changed copy. Pointers and integers are widened to
    // double, which is enough for a test of equal or not equal.
    std::function<double(const gc_state *)> get;
};

// Builds the table shared by the two copy-on-write tests. The entries keep the bare pointers tile
// and other_font, so both objects must outlive the returned vector. The tile and font entries add
// a reference before each call, and the caller checks at the end that the counts are back at 1.
std::vector<setting> settings(fake_tile *tile, typeface_list *other_font)
{
    // Each getter must read a member that its setter moves away from the starting value, or the
    // "changed" check means nothing. From the identity font matrix, scaling by (2, 3) takes
    // font_matrix[3] from 1 to 3, and the concat takes font_matrix[2] from 0 to 0.5. The tile
    // entry reads opacity_kind because setting a tile colour switches the opacity to the tile as
    // well.
    return {
        {"colour", [] { gc_colour_side v = {}; v.c[0] = {{0.25f, 0.5f, 0.75f, 0}, 3}; return gc_set_colour(GC_FLAT, &v); },
         [](const gc_state *s) { return s->colour.c[0].v[1]; }},
        {"tile", [tile] { gc_colour_side v = {}; v.tile = as_tile(tile); tile->refs++; return gc_set_colour(GC_TILE, &v); },
         [](const gc_state *s) { return (double)s->opacity_kind; }},
        {"opacity", [] { gc_opacity_side v = {}; v.v[0] = 0.5f; return gc_set_opacity(GC_FLAT, &v); },
         [](const gc_state *s) { return s->opacity.v[0]; }},
        {"cspace", [] { return gc_set_cspace(14, nullptr); }, [](const gc_state *s) { return s->colour_space; }},
        {"image style", [] { return gc_set_image_transform_style(1, 3, 4, 2); },
         [](const gc_state *s) { return s->image_transform_style.filter; }},
        {"draw style", [] { return gc_set_draw_style(GC_STROKED); }, [](const gc_state *s) { return s->draw_style; }},
        {"width", [] { return gc_set_stroke_width(1.5f); }, [](const gc_state *s) { return s->stroke_width; }},
        {"miter", [] { return gc_set_miter_limit(4); }, [](const gc_state *s) { return s->miter_limit; }},
        {"join", [] { return gc_set_line_join_style(2); }, [](const gc_state *s) { return s->line_join; }},
        {"cap", [] { return gc_set_line_cap_style(0); }, [](const gc_state *s) { return s->line_cap; }},
        {"dash", [] { f32 *d = (f32 *)lib_alloc(8); d[0] = 1, d[1] = 2; return gc_set_dash(2, 0.5f, d); },
         [](const gc_state *s) { return s->dash_count; }},
        {"font", [other_font] { fh_typeface_list_retain(other_font); return gc_set_font(other_font); },
         [](const gc_state *s) { return (double)(uintptr_t)s->font; }},
        {"type direction", [] { return gc_set_type_direction(5); }, [](const gc_state *s) { return s->type_direction; }},
        {"font draw style", [] { return gc_set_font_draw_style(0); }, [](const gc_state *s) { return s->font_draw_style; }},
        {"antialiasing", [] { return gc_apply_antialiasing(0); }, [](const gc_state *s) { return s->antialiasing; }},
        {"choice", [] { return gc_set_choice_num(3); }, [](const gc_state *s) { return s->choice_number; }},
        {"font matrix", [] { return gc_set_font_matrix(12, 0, 0, 12); }, [](const gc_state *s) { return s->font_matrix[0]; }},
        {"font scale", [] { return gc_scale_font_matrix(2, 3); }, [](const gc_state *s) { return s->font_matrix[3]; }},
        {"font rotate", [] { return gc_rotate_font_matrix(0.5); }, [](const gc_state *s) { return s->font_matrix[1]; }},
        {"font skew", [] { return gc_skew_font_matrix(0.2, 0.1); }, [](const gc_state *s) { return s->font_matrix[2]; }},
        {"font concat", [] { return gc_font_concat(1, 0, 0.5, 1); }, [](const gc_state *s) { return s->font_matrix[2]; }},
    };
}

// Runs each setting through save, change and restore. The save only shares the state, so its count
// goes from 1 to 2; the setter then has to move the current level to a copy of its own, which
// brings the count back to 1. The restore must bring back the same pointer, not merely equal
// values.
TEST_F(Gc, AChangeAfterASaveLeavesTheSavedStateAlone)
{
    fake_tile tile = {1};
    typeface_list *other = nullptr;
    ASSERT_EQ(fh_make_font(0, nullptr, &other), 1);
    for (const auto &st : settings(&tile, other)) {
        double before = st.get(s0());
        // A plain pointer without a reference of its own. It stays valid because the saved level
        // holds the state until the pop, and the current level holds it again afterwards.
        gc_state *shared = s0();
        ASSERT_EQ(gc_stack_push(), 1);
        EXPECT_EQ(shared->refcount, 2);
        ASSERT_EQ(st.set(), 1) << st.name;
        EXPECT_NE(s0(), shared) << st.name;
        EXPECT_EQ(saved0(), shared) << st.name;
        EXPECT_EQ(shared->refcount, 1) << st.name;
        EXPECT_NE(st.get(s0()), before) << st.name;
        EXPECT_EQ(st.get(shared), before) << st.name;
        ASSERT_EQ(gc_stack_pop(), 1);
        EXPECT_EQ(s0(), shared);
        EXPECT_EQ(st.get(s0()), before) << st.name;
    }
    EXPECT_EQ(tile.refs, 1);  // the popped state's colour and opacity references went back
    // Each font change added one reference, the setter took it over, and the pop released it with
    // the copied state. Only the reference from fh_make_font is left.
    EXPECT_EQ(other->refcount, 1);
    fh_typeface_list_release(other);
}

// The save makes the state shared, so the setter cannot write in place and needs memory for a
// copy. When that fails, it must return 0, leave the current state shared with the saved one, and
// still give back any reference it was handed.
TEST_F(Gc, SettersReportAFailedCopyOnWrite)
{
    fake_tile tile = {1};
    typeface_list *other = nullptr;
    ASSERT_EQ(fh_make_font(0, nullptr, &other), 1);
    for (const auto &st : settings(&tile, other)) {
        if (std::string(st.name) == "dash")
            continue;  // its array is allocated by the caller, before the setter
        gc_state *shared = s0();
        double before = st.get(shared);
        ASSERT_EQ(gc_stack_push(), 1);
        // The pool is taken away only while the setter runs. The push before it and the pop after
        // it work with memory, so the one failure seen here is that of the copy.
        EXPECT_EQ(with_no_memory([&] { return st.set(); }), 0) << st.name;
        EXPECT_EQ(err_code(), ERR_NO_MEMORY) << st.name;
        err_clear();
        EXPECT_EQ(s0(), shared) << st.name;
        EXPECT_EQ(st.get(shared), before) << st.name;
        ASSERT_EQ(gc_stack_pop(), 1);
    }
    EXPECT_EQ(tile.refs, 1);  // a refused tile was released by the setter
    // The lambda retained the font before the setter refused it, so a count of 1 shows that the
    // setter releases a font it could not store.
    EXPECT_EQ(other->refcount, 1);
    fh_typeface_list_release(other);
}

// Offers one bad value at a time and expects a result of 0, ERR_GC_RANGE and an untouched state.
// Nothing is saved first, so the current state is not shared and a setter that wrote before
// checking would show up in the state itself.
TEST_F(Gc, EverySettingIsRangeChecked)
{
    struct {
        const char *name;
        std::function<int()> set;
    } bad[] = {
        {"colour kind", [] { gc_colour_side v = {}; v.c[0].channels = 3; return gc_set_colour(4, &v); }},
        {"channels", [] { gc_colour_side v = {}; v.c[0].channels = 2; return gc_set_colour(GC_FLAT, &v); }},
        {"colour NaN", [] { gc_colour_side v = {}; v.c[0] = {{NAN, 0, 0, 0}, 3}; return gc_set_colour(GC_FLAT, &v); }},
        {"blend point", [] {
             // Both colours get three channels so that the infinite point coordinate is the only
             // thing wrong. Otherwise the case could be refused for its channel count and say
             // nothing about the points.
             gc_colour_side v = {}; v.c[0].channels = v.c[1].channels = 3; v.pts[2] = INFINITY;
             return gc_set_colour(GC_BLEND, &v); }},
        {"tile missing", [] { gc_colour_side v = {}; return gc_set_colour(GC_TILE, &v); }},
        {"opacity kind", [] { gc_opacity_side v = {}; return gc_set_opacity(7, &v); }},
        {"opacity NaN", [] { gc_opacity_side v = {}; v.v[0] = NAN; return gc_set_opacity(GC_FLAT, &v); }},
        {"space", [] { return gc_set_cspace(21, nullptr); }},
        {"space negative", [] { return gc_set_cspace(-1, nullptr); }},
        {"image mode", [] { return gc_set_image_transform_style(3, 0, 0, 0); }},
        {"filter", [] { return gc_set_image_transform_style(0, 1, 1, 4); }},
        {"draw style", [] { return gc_set_draw_style(4); }},
        {"width", [] { return gc_set_stroke_width(-1); }},
        {"width NaN", [] { return gc_set_stroke_width(NAN); }},
        {"miter", [] { return gc_set_miter_limit(-0.5f); }},
        {"join", [] { return gc_set_line_join_style(3); }},
        {"cap", [] { return gc_set_line_cap_style(-1); }},
        {"dash count", [] { return gc_set_dash(-2, 0, nullptr); }},
        {"dash array", [] { return gc_set_dash(2, 0, nullptr); }},
        {"dash length", [] { f32 *d = (f32 *)lib_alloc(4); d[0] = -1; return gc_set_dash(1, 0, d); }},
        {"dash offset", [] { f32 *d = (f32 *)lib_alloc(4); d[0] = 1; return gc_set_dash(1, NAN, d); }},
        {"font", [] { return gc_set_font(nullptr); }},
        {"font matrix", [] { return gc_set_font_matrix(NAN, 0, 0, 1); }},
        {"font scale", [] { return gc_scale_font_matrix(INFINITY, 1); }},
        {"state number", [] { return gc_set_default(-1); }},
        {"state number", [] { return gc_set_default(GC_MAX_STATES); }},
        {"slot", [] { return gc_stack_set(1 << 30, nullptr); }},
    };
    gc_state *s = s0();
    // A bitwise snapshot for memcmp. It copies the font and dash pointers without taking
    // references, so it may be compared but must not be released as a state.
    gc_state copy = *s;
    for (const auto &b : bad) {
        EXPECT_EQ(b.set(), 0) << b.name;
        EXPECT_EQ(err_code(), ERR_GC_RANGE) << b.name;
        // Without this, the code left by one case would satisfy the check of the next, since the
        // whole table expects the same error.
        err_clear();
    }
    EXPECT_EQ(s0(), s);
    EXPECT_EQ(memcmp(&copy, s, sizeof copy), 0);
    // The refused state numbers and the refused slot index must not have lengthened the level
    // either.
    EXPECT_EQ(gc_stack_count(), 1);
}

// Follows the tile's count through the part operations, whose arguments are part, destination,
// source. The count goes from 1 to 2 when the tile is set, to 3 when part 2 (colour) is copied, to
// 4 when part 3 (opacity) is copied, and back to 2 when the clear drops state 1.
TEST_F(Gc, NumberedStatesCopySwapAndClear)
{
    fake_tile tile = {1};  // the reference handed to the setter
    gc_colour_side t = {};
    t.tile = as_tile(&tile);
    ASSERT_EQ(gc_set_default(1), 1);
    EXPECT_EQ(gc_stack_count(), 2);
    // The setters write to slot 0 only. To fill a numbered state, it is swapped into slot 0,
    // changed there, and swapped back with the same call.
    ASSERT_EQ(gc_swap_parts(1, 0, 1), 1);  // state 1 becomes current: set its tile colour
    ASSERT_EQ(gc_set_colour(GC_TILE, &t), 1);  // takes the caller's reference, adds one for opacity
    EXPECT_EQ(tile.refs, 2);
    ASSERT_EQ(gc_swap_parts(1, 0, 1), 1);
    // Copying the colour part from 1 to 0 shares the tile; releasing state 1 leaves it intact.
    ASSERT_EQ(gc_copy_parts(2, 0, 1), 1);
    EXPECT_EQ(tile.refs, 3);
    ASSERT_EQ(gc_copy_parts(3, 0, 1), 1);
    EXPECT_EQ(tile.refs, 4);
    gc_stack_clear();
    EXPECT_EQ(gc_stack_count(), 1);
    EXPECT_EQ(tile.refs, 2);
    EXPECT_EQ(s0()->colour.tile, as_tile(&tile));

    // The dash is duplicated, not shared.
    f32 *d = (f32 *)lib_alloc(12);
    // The array comes from lib_alloc because gc_set_dash takes it over, so the test does not free
    // it.
    d[0] = 1, d[1] = 2, d[2] = 3;
    ASSERT_EQ(gc_set_dash(3, 0.25f, d), 1);
    ASSERT_EQ(gc_copy_parts(11, 5, 0), 1);
    // The count is the highest slot in use plus one, not the number of states. Writing to slot 5
    // gives 6, although slots 1 to 4 hold nothing after the clear.
    EXPECT_EQ(gc_stack_count(), 6);
    gc_state *five = *gc_stack_slot(5);
    EXPECT_NE(five->dash, s0()->dash);
    EXPECT_EQ(five->dash[2], 3);
    EXPECT_EQ(five->dash_offset, 0.25f);
    EXPECT_EQ(gc_stack_slot(4)[0], nullptr);  // never set

    // Copying part number 1, the whole state, shares it.
    ASSERT_EQ(gc_copy_parts(1, 7, 0), 1);
    EXPECT_EQ(*gc_stack_slot(7), s0());
    EXPECT_EQ(s0()->refcount, 2);

    // In the part-number cases slot 5 is a source that exists, so only the number can be at fault:
    // 0 and 18 lie just outside the valid parts 1 to 17. The lambdas capture nothing, which lets
    // them be stored as plain function pointers.
    struct {
        int (*call)(void);
        int code;
    } errors[] = {
        {[] { return gc_copy_parts(2, 0, 4); }, ERR_GC_NO_STATE},   // slot never set
        {[] { return gc_copy_parts(2, 0, 99); }, ERR_GC_NO_STATE},  // beyond the level
        {[] { return gc_copy_parts(18, 0, 5); }, ERR_GC_COPY_PART},
        {[] { return gc_copy_parts(0, 0, 5); }, ERR_GC_COPY_PART},
        {[] { return gc_swap_parts(0, 0, 5); }, ERR_GC_SWAP_PART},
        {[] { return gc_swap_parts(18, 0, 5); }, ERR_GC_SWAP_PART},
        {[] { return gc_copy_parts(2, -3, 5); }, ERR_GC_RANGE},
    };
    for (const auto &e : errors) {
        EXPECT_EQ(e.call(), 0);
        EXPECT_EQ(err_code(), e.code);
        err_clear();
    }
    EXPECT_EQ(gc_copy_parts(2, 5, 5), 1);  // to = from: nothing
    gc_stack_clear();
    // Slot 7 only shared state 0, so clearing it drops a state reference and leaves the tile
    // alone. The two left are the colour and opacity of state 0.
    EXPECT_EQ(tile.refs, 2);
}

// A swap writes to two states, so after a save both must be copied first. State 0 starts with 1 in
// its first channel and state 1 with 0; afterwards the current level holds 0 and 1, while the
// saved pointers still read 1 and 0.
TEST_F(Gc, SwapAfterASaveDoesNotTouchTheSavedLevel)
{
    ASSERT_EQ(gc_set_default(1), 1);
    gc_colour_side red = {};
    red.c[0] = {{1, 0, 0, 0}, 3};
    ASSERT_EQ(gc_set_colour(GC_FLAT, &red), 1);
    gc_state *zero = s0(), *one = *gc_stack_slot(1);
    ASSERT_EQ(gc_stack_push(), 1);
    ASSERT_EQ(gc_swap_parts(2, 0, 1), 1);
    EXPECT_EQ(zero->colour.c[0].v[0], 1);  // the saved states are untouched
    EXPECT_EQ(one->colour.c[0].v[0], 0);
    EXPECT_EQ(s0()->colour.c[0].v[0], 0);
    EXPECT_EQ((*gc_stack_slot(1))->colour.c[0].v[0], 1);
    ASSERT_EQ(gc_stack_pop(), 1);
    EXPECT_EQ(s0(), zero);
    EXPECT_EQ(*gc_stack_slot(1), one);
    // A count of 1 shows that the swap's copies went with the popped level and left no extra
    // reference on the saved state.
    EXPECT_EQ(zero->refcount, 1);
}

// Walks two nested levels. The width goes 0.2, 2, 3 on the way in and 2, 0.2 on the way out. State
// 3 is made in the first save, so the count of 4 survives the inner pop and falls to 1 with the
// outer one.
TEST_F(Gc, SaveAndRestoreAsAWhole)
{
    EXPECT_EQ(gc_stack_pop(), 0);
    EXPECT_EQ(err_code(), ERR_GC_RESTORE_AT_BASE);
    err_clear();
    ASSERT_EQ(gc_stack_push(), 1);
    ASSERT_EQ(gc_set_default(3), 1);  // a new number inside the save
    ASSERT_EQ(gc_set_stroke_width(2), 1);
    ASSERT_EQ(gc_stack_push(), 1);
    EXPECT_EQ(gc_stack_depth(), 2);
    ASSERT_EQ(gc_set_stroke_width(3), 1);
    ASSERT_EQ(gc_stack_pop(), 1);
    EXPECT_EQ(s0()->stroke_width, 2);
    EXPECT_EQ(gc_stack_count(), 4);
    ASSERT_EQ(gc_stack_pop(), 1);
    EXPECT_EQ(s0()->stroke_width, 0.2f);
    EXPECT_EQ(gc_stack_count(), 1);  // the numbered state made inside went with its level
    int at_base, mtx_at_base;
    ASSERT_EQ(gc_stack_push(), 1);
    // The two results are separate: one save of the graphics state is still open, so the first is
    // 0, while no matrix was saved, so the second is 1. TearDown calls the reset again, so it must
    // also work when there is no stack.
    gc_stack_reset(&at_base, &mtx_at_base);
    EXPECT_EQ(at_base, 0);
    EXPECT_EQ(mtx_at_base, 1);
    EXPECT_EQ(gc_current(), nullptr);
    EXPECT_EQ(gc_set_stroke_width(1), 0);  // no stack: nothing to set
}

// The cached style must be dropped when something it was built from changes. Width, miter and cap
// matter only while the draw style is stroked, and setting the same width keeps the cache. A new
// draw style or any gc_set_dash call in the table drops it even under a fill style, and so does a
// push followed by a pop under a stroke.
TEST_F(Gc, LineStyleCacheFollowsTheStrokeSettings)
{
    struct {
        u32 style;
        std::function<int()> change;
        // True when the cache must still hold the very object made before the change, compared by
        // address.
        bool kept;
    } cases[] = {
        {GC_NONZERO_WINDING, [] { return gc_set_stroke_width(1); }, true},
        {GC_NONZERO_WINDING, [] { return gc_set_line_join_style(0); }, true},
        {GC_STROKED, [] { return gc_set_stroke_width(1); }, false},
        {GC_STROKED, [] { return gc_set_stroke_width(0.2f); }, true},  // same value
        {GC_STROKED, [] { return gc_set_miter_limit(2); }, false},
        {GC_STROKED, [] { return gc_set_line_cap_style(2); }, false},
        {GC_NONZERO_WINDING, [] { return gc_set_draw_style(GC_ODD_EVEN); }, false},
        {GC_NONZERO_WINDING, [] { return gc_set_draw_style(GC_NONZERO_WINDING); }, true},
        {GC_NONZERO_WINDING, [] { return gc_set_dash(0, 0, nullptr); }, false},
        {GC_STROKED, [] { return gc_stack_push() && gc_stack_pop(); }, false},
        {GC_STROKED, [] { return mtx_rotate(0.1); }, false},
        {GC_NONZERO_WINDING, [] { return mtx_rotate(0.1); }, true},
    };
    for (const auto &c : cases) {
        // Puts state 0 back to its defaults, since earlier cases changed it. The "same value" case
        // depends on this: setting 0.2f is no change only if the width is 0.2f at that point.
        ASSERT_EQ(gc_set_default(0), 1);
        ASSERT_EQ(gc_set_draw_style(c.style), 1);
        line_style *l = gc_make_line_style();
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(c.change(), 1);
        EXPECT_EQ(gc_cached_line_style() == l, c.kept);
        // Released only after the comparison. While the test holds its reference, the object
        // cannot be freed and its address cannot be reused for a new style, so equal pointers do
        // mean the same object.
        line_style_release(l);
    }
}

// A native test font that carries the default graphics states given to set(), made the font of
// state 0.  The font stays with the graphics states, which the fixture releases.
struct native_font_defaults {
    pf_temp_machine machine;
    // The driver is registered before the load so that it can recognise the file. gc_set_font
    // takes over the reference returned in f, so nothing is released here. The checks are EXPECT
    // because the fatal ASSERT forms cannot be used in a constructor.
    native_font_defaults()
    {
        fs_chains_init();
        mfile_init();
        EXPECT_EQ(fh_driver_register(&test_font_driver), 1);
        machine.write("C:\\NATIVE.TST", test_font({"type Quintrel"}));
        typeface_list *f = nullptr;
        EXPECT_EQ(fh_load_font("C:\\NATIVE.TST", rip.general_chain, nullptr, &f), 1);
        EXPECT_EQ(gc_set_font(f), 1);
    }
    // Clears the records again in case a failed ASSERT left the test before its own call to
    // set(nullptr, 0). The records are locals declared after this object, so they are already gone
    // when this runs and must not be read.
    ~native_font_defaults()
    {
        set(nullptr, 0);
        fh_driver_unregister(&test_font_driver);
    }
    // Keeps only the pointer, so the array, its records and their dash lengths must stay alive
    // until the defaults have been read. The index in the array is the state number, and a null
    // entry stands for a state without a record.
    void set(const fh_default_gc *const *records, int count)
    {
        test_font_gcs = records;
        test_font_gc_count = count;
    }
};

// First the standard font, which carries no defaults, is refused with its own error. Then three
// entries fill states 0 to 2 of the current level after a save, so state 0 must be copied before
// it is written.
TEST_F(Gc, FontDefaultsFillTheNumberedStates)
{
    EXPECT_EQ(gc_reset_font_defaults(), 0);
    EXPECT_EQ(err_code(), ERR_GC_NO_FONT_DEFAULTS);
    err_clear();

    native_font_defaults native;
    const f32 dash[2] = {0.5f, 0.25f};
    fh_default_gc zero = {};
    // The flags decide which members are read. The record's line_cap is 0 as well, but without its
    // flag the state keeps its cap of 1.
    zero.flags = FH_GC_STROKE_WIDTH | FH_GC_CHOICE;
    zero.stroke_width = 0.7f;
    zero.choice_number = 4;
    fh_default_gc two = {};
    two.flags = FH_GC_COLOUR | FH_GC_DASH | FH_GC_DRAW_STYLE;
    two.colour_kind = GC_FLAT;
    two.colour[0] = 50;
    two.draw_style = GC_STROKED;
    two.dash_count = 2;
    two.dash = dash;
    const fh_default_gc *records[3] = {&zero, nullptr, &two};
    native.set(records, 3);
    ASSERT_EQ(gc_stack_push(), 1);
    gc_state *saved = s0();
    ASSERT_EQ(gc_reset_font_defaults(), 1);
    EXPECT_EQ(gc_stack_count(), 3);
    EXPECT_EQ(s0()->stroke_width, 0.7f);
    EXPECT_EQ(s0()->choice_number, 4);
    EXPECT_EQ(s0()->line_cap, 1);  // not in the record: untouched
    EXPECT_EQ(saved->stroke_width, 0.2f);  // the saved level keeps its state
    ASSERT_NE(*gc_stack_slot(1), nullptr);  // made with the defaults
    gc_state *s2 = *gc_stack_slot(2);
    // The state moves from the default colour space 5 to 2 although the record names no space:
    // filling the colour sets the space with it.
    EXPECT_EQ(s2->colour_space, 2);
    EXPECT_EQ(s2->colour.c[0].v[0], 50);
    EXPECT_EQ(s2->draw_style, (u32)GC_STROKED);
    ASSERT_EQ(s2->dash_count, 2);
    EXPECT_NE(s2->dash, dash);  // a copy
    EXPECT_EQ(s2->dash[1], 0.25f);
    native.set(nullptr, 0);
}

// A font's default states may carry a blend or an edge blend, with both colours (or opacities)
// and, for a blend, the two points.
TEST_F(Gc, FontDefaultsCarryBlendsWhole)
{
    native_font_defaults native;
    fh_default_gc r = {};
    r.flags = FH_GC_COLOUR | FH_GC_OPACITY;
    r.colour_kind = GC_BLEND;
    // The twelve values in use differ within each array and between the colours, so a colour taken
    // from the wrong side or a point coordinate out of order would fail. The fourth colour entry
    // is unused with three channels.
    const f32 first[4] = {10, 20, 30, 0}, second[4] = {40, 50, 60, 0}, cpts[4] = {1, 2, 3, 4};
    memcpy(r.colour, first, sizeof first);
    memcpy(r.colour2, second, sizeof second);
    memcpy(r.colour_points, cpts, sizeof cpts);
    r.opacity_kind = GC_EDGE_BLEND;
    r.opacity = 0.25f;
    r.opacity2 = 0.75f;
    const fh_default_gc *records[1] = {&r};
    native.set(records, 1);
    ASSERT_EQ(gc_reset_font_defaults(), 1);
    EXPECT_EQ(s0()->colour_kind, (u32)GC_BLEND);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s0()->colour.c[0].v[i], first[i]);
        EXPECT_EQ(s0()->colour.c[1].v[i], second[i]);
    }
    EXPECT_EQ(s0()->colour.c[1].channels, 3);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(s0()->colour.pts[i], cpts[i]);
    EXPECT_EQ(s0()->opacity_kind, (u32)GC_EDGE_BLEND);
    EXPECT_EQ(s0()->opacity.v[0], 0.25f);
    EXPECT_EQ(s0()->opacity.v[1], 0.75f);
    native.set(nullptr, 0);
}

// Default states come from font files: a record with a value no setter would take is refused
// with the range error, and no state changes, not even the ones of earlier good records.
TEST_F(Gc, FontDefaultsOutOfRangeAreRefusedWhole)
{
    native_font_defaults native;
    // Static so that the lambda below can name it without a capture; a lambda with a capture would
    // not convert to the function pointer type of spoil.
    static const f32 lengths[1] = {-1};
    struct {
        const char *what;
        // Sets the flag together with the bad value, because a value without its flag would be
        // ignored and the record accepted.
        void (*spoil)(fh_default_gc *);
    } cases[] = {
        {"tile colour", [](fh_default_gc *r) { r->flags |= FH_GC_COLOUR, r->colour_kind = GC_TILE; }},
        {"colour kind 9", [](fh_default_gc *r) { r->flags |= FH_GC_COLOUR, r->colour_kind = 9; }},
        {"colour NaN", [](fh_default_gc *r) { r->flags |= FH_GC_COLOUR, r->colour[1] = NAN; }},
        {"tile opacity", [](fh_default_gc *r) { r->flags |= FH_GC_OPACITY, r->opacity_kind = GC_TILE; }},
        {"draw style 4", [](fh_default_gc *r) { r->flags |= FH_GC_DRAW_STYLE, r->draw_style = 4; }},
        {"width -1", [](fh_default_gc *r) { r->flags |= FH_GC_STROKE_WIDTH, r->stroke_width = -1; }},
        {"join 3", [](fh_default_gc *r) { r->flags |= FH_GC_LINE_JOIN, r->line_join = 3; }},
        {"cap -1", [](fh_default_gc *r) { r->flags |= FH_GC_LINE_CAP, r->line_cap = -1; }},
        {"miter inf", [](fh_default_gc *r) { r->flags |= FH_GC_MITER_LIMIT, r->miter_limit = INFINITY; }},
        {"dash without lengths", [](fh_default_gc *r) { r->flags |= FH_GC_DASH, r->dash_count = 3; }},
        {"dash count -2", [](fh_default_gc *r) { r->flags |= FH_GC_DASH, r->dash_count = -2; }},
        {"dash length -1", [](fh_default_gc *r) { r->flags |= FH_GC_DASH, r->dash_count = 1, r->dash = lengths; }},
    };
    for (const auto &c : cases) {
        // The good record comes first, for state 0. If records were applied one by one as they
        // were checked, the width would already be 3 when the bad one was reached; it has to be
        // 0.2 still.
        fh_default_gc good = {};
        good.flags = FH_GC_STROKE_WIDTH;
        good.stroke_width = 3;
        fh_default_gc bad = {};
        c.spoil(&bad);
        const fh_default_gc *records[2] = {&good, &bad};
        native.set(records, 2);
        EXPECT_EQ(gc_reset_font_defaults(), 0) << c.what;
        EXPECT_EQ(err_code(), ERR_GC_RANGE) << c.what;
        err_clear();
        EXPECT_EQ(s0()->stroke_width, 0.2f) << c.what;
        EXPECT_EQ(s0()->colour_kind, (u32)GC_FLAT) << c.what;
        // The refused call may or may not have created slot 1. Both are accepted, but a state that
        // is there must hold plain defaults.
        if (gc_stack_slot(1) && *gc_stack_slot(1)) {
            EXPECT_EQ((*gc_stack_slot(1))->draw_style, (u32)GC_NONZERO_WINDING) << c.what;
            EXPECT_EQ((*gc_stack_slot(1))->dash_count, 0) << c.what;
        }
    }
    native.set(nullptr, 0);
}

} // namespace

namespace {

// The fixture's stack is removed first so that gc_init starts from nothing. The font's count is 1
// when made and 2 with the test's hold; gc_init takes over one and must release it on failure,
// which leaves 1 and no current state.
TEST_F(Gc, InitWithoutMemoryGivesBackTheFontReference)
{
    int a, b;
    gc_stack_reset(&a, &b);
    typeface_list *f = nullptr;
    ASSERT_EQ(fh_make_font(1, nullptr, &f), 1);
    fh_typeface_list_retain(f);  // the test's own hold
    const double m[6] = {1, 0, 0, 1, 0, 0};
    EXPECT_EQ(with_no_memory([&] { return gc_init(m, f); }), 0);
    EXPECT_EQ(err_code(), ERR_NO_MEMORY);
    EXPECT_EQ(f->refcount, 1);
    EXPECT_EQ(gc_current(), nullptr);
    fh_typeface_list_release(f);
}

} // namespace

namespace {

// Every part copied or swapped between state 1 and state 0 after a save: the part arrives, the
// saved level keeps its values, and the restore brings back both states.
TEST_F(Gc, EveryPartCopiesAndSwapsWithoutTouchingTheSavedLevel)
{
    typeface_list *other = nullptr;
    ASSERT_EQ(fh_make_font(0, nullptr, &other), 1);
    ASSERT_EQ(gc_set_default(1), 1);
    ASSERT_EQ(gc_swap_parts(1, 0, 1), 1);  // fill state 1 through the setters of state 0
    gc_colour_side c = {};
    c.c[0] = {{0.25f, 0.5f, 0.75f, 0}, 3};
    gc_opacity_side o = {};
    o.v[0] = 0.5f;
    f32 *d = (f32 *)lib_alloc(8);
    d[0] = 1, d[1] = 2;
    // gc_set_font takes over a reference, so this one goes to the state and the test keeps the one
    // from fh_make_font.
    fh_typeface_list_retain(other);
    ASSERT_TRUE(gc_set_colour(GC_FLAT, &c) && gc_set_opacity(GC_FLAT, &o) && gc_set_cspace(14, nullptr) &&
                gc_set_image_transform_style(1, 3, 4, 2) && gc_set_draw_style(GC_STROKED) &&
                gc_set_stroke_width(1.5f) && gc_set_line_join_style(2) && gc_set_line_cap_style(0) &&
                gc_set_miter_limit(4) && gc_set_dash(2, 0.5f, d) && gc_set_font(other) &&
                gc_set_type_direction(1) && gc_set_font_matrix(12, 0, 0, 12) && gc_set_font_draw_style(0) &&
                gc_apply_antialiasing(0) && gc_set_choice_num(3));
    // Now state 1 holds the unusual values and state 0 the defaults, so each part differs between
    // the two.
    ASSERT_EQ(gc_swap_parts(1, 0, 1), 1);

    // Indexed by part number. Entries 0 and 1 are empty because 0 is no part and 1 is the whole
    // state. The dash entry reads the second length, 2 against 0 for no dash, so it proves that
    // the array came across and not just the count.
    std::function<double(const gc_state *)> part[18] = {
        nullptr, nullptr,
        [](const gc_state *s) { return s->colour.c[0].v[1]; },
        [](const gc_state *s) { return s->opacity.v[0]; },
        [](const gc_state *s) { return s->colour_space; },
        [](const gc_state *s) { return s->image_transform_style.filter; },
        [](const gc_state *s) { return s->draw_style; },
        [](const gc_state *s) { return s->stroke_width; },
        [](const gc_state *s) { return s->line_join; },
        [](const gc_state *s) { return s->line_cap; },
        [](const gc_state *s) { return s->miter_limit; },
        [](const gc_state *s) { return s->dash_count ? s->dash[1] : 0; },
        [](const gc_state *s) { return (double)(uintptr_t)s->font; },
        [](const gc_state *s) { return s->type_direction; },
        [](const gc_state *s) { return s->font_matrix[0]; },
        [](const gc_state *s) { return s->font_draw_style; },
        [](const gc_state *s) { return s->antialiasing; },
        [](const gc_state *s) { return s->choice_number; },
    };
    for (int p = 2; p <= 17; p++) {
        gc_state *zero = s0(), *one = *gc_stack_slot(1);
        double v0 = part[p](zero), v1 = part[p](one);
        // If both states had the same value, a copy that did nothing would pass the checks below.
        ASSERT_NE(v0, v1) << "part " << p;
        // Round 0 copies and round 1 swaps. State 0 gets v1 in both; state 1 keeps v1 after the
        // copy but gets v0 after the swap.
        for (int op = 0; op < 2; op++) {
            ASSERT_EQ(gc_stack_push(), 1);
            ASSERT_EQ(op ? gc_swap_parts(p, 0, 1) : gc_copy_parts(p, 0, 1), 1) << "part " << p;
            EXPECT_EQ(part[p](s0()), v1) << "part " << p << " op " << op;
            EXPECT_EQ(part[p](*gc_stack_slot(1)), op ? v0 : v1) << "part " << p << " op " << op;
            EXPECT_EQ(part[p](zero), v0) << "part " << p;
            EXPECT_EQ(part[p](one), v1) << "part " << p;
            ASSERT_EQ(gc_stack_pop(), 1);
            EXPECT_EQ(s0(), zero);
            EXPECT_EQ(*gc_stack_slot(1), one);
            EXPECT_EQ(zero->refcount, 1);
            EXPECT_EQ(one->refcount, 1);
        }
    }
    EXPECT_EQ(other->refcount, 2);  // the test's hold and state 1's
    gc_stack_clear();
    EXPECT_EQ(other->refcount, 1);
    fh_typeface_list_release(other);
}

} // namespace

namespace {

// Gives the device stacks a width, a numbered state, a saved level and a saved matrix, then puts
// them aside for a tile. The tile must start from a single default state with its own matrix, and
// each of the four must be found again afterwards.
TEST_F(Gc, ATileDrawsUnderStacksOfItsOwn)
{
    ASSERT_EQ(gc_set_stroke_width(3), 1);
    ASSERT_EQ(gc_set_default(2), 1);
    ASSERT_EQ(gc_stack_push(), 1);
    ASSERT_EQ(mtx_save(), 1);
    gc_state *device_state = s0();
    int font_refs = font->refcount;  // the stack's own, state 0's and state 2's
    const double tile_matrix[6] = {2, 0, 0, 2, -5, -5};
    // Holds the device's stacks between the two calls, so it has to live until gc_stacks_unstash
    // has put them back.
    gc_stash saved;
    ASSERT_EQ(gc_stacks_stash(&saved, tile_matrix), 1);
    EXPECT_NE(s0(), device_state);
    EXPECT_EQ(s0()->stroke_width, 0.2f);
    EXPECT_EQ(gc_stack_count(), 1);
    EXPECT_EQ(gc_stack_depth(), 0);
    EXPECT_EQ(mtx_current()[0], 2);
    EXPECT_EQ(s0()->font, font);
    EXPECT_EQ(font->refcount, font_refs + 2);  // the tile stack's own and its state 0's
    ASSERT_EQ(gc_set_stroke_width(7), 1);
    ASSERT_EQ(gc_stack_push(), 1);  // left unmatched: the tile's stacks go as a whole
    mtx_scale(3, 3);
    gc_stacks_unstash(&saved);
    EXPECT_EQ(s0(), device_state);
    EXPECT_EQ(s0()->stroke_width, 3);
    EXPECT_EQ(gc_stack_count(), 3);
    EXPECT_EQ(gc_stack_depth(), 1);
    // The device matrix is back, with 11.811 in its first entry, and the tile's matrix and its
    // scaling are gone. The matrix saved before the stash is still open, so the matrix stack is
    // not at its base.
    EXPECT_EQ(mtx_current()[0], base[0]);
    EXPECT_FALSE(mtx_stack_at_base());
    EXPECT_EQ(font->refcount, font_refs);
}

} // namespace
