// Image size and placement on paper: a table of page sizes, orientations, papers, printable areas
// and fit/centre options with answers worked out by hand from the placement rules, the choice
// between papers, and the refusals.
#include <cmath>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ipu2/ipu_paper.h"
#include "pfvra/pri/pri.h"
#include "pfvra/pri/pri_place.h"
#include "tests/support/pf_test.h"

namespace {

// One printer parameter as a test table gives it. A null text means the number is the value;
// otherwise the text is, and the number is left 0.
struct param {
    const char *name;
    const char *text;
    double number;
};

// Wraps the placement call for tables of cases: set installs a case's parameters, area and plus
// build them, and place runs the call on a list of papers. The parameters are kept by the library,
// not passed to the call, so set must come before place.
class Place : public pf_lib_test {
protected:
    void TearDown() override
    {
        // The parameters are freed before the base class takes the library down.
        pri_params_free();
        pf_lib_test::TearDown();
    }
    // Replaces the whole parameter set, so nothing from an earlier case remains. A failed ASSERT
    // leaves only this function; the calling test carries on.
    static void set(const std::vector<param> &ps)
    {
        ASSERT_EQ(pri_clear_params(), 1);
        for (const param &p : ps)
            ASSERT_EQ(pri_set_param(p.name, p.text, p.number), 1) << p.name;
    }
    // The page's rectangle in millimetres as the four numeric parameters, lower corner first.
    static std::vector<param> area(double x0, double y0, double x1, double y1)
    {
        return {{"image_area_min_x", nullptr, x0}, {"image_area_min_y", nullptr, y0},
                {"image_area_max_x", nullptr, x1}, {"image_area_max_y", nullptr, y1}};
    }
    // Takes the first list by value and appends to that copy, so a shared base list is not
    // changed.
    static std::vector<param> plus(std::vector<param> a, const std::vector<param> &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // The outputs start at -9, a value no case expects as an answer (-1 and -2 are used for "no
    // paper"), so a test can tell an output that was left alone from one that was written.
    struct result {
        int ok;
        i32 w = -9, h = -9, x = -9, y = -9, index = -9;
        f64 m[6] = {};
    };
    // The resolution is in pixels per millimetre and used for both axes; the default of 10 lets
    // the expected pixels be read straight from the millimetres. Lists a and b hold one flag per
    // paper, and null leaves a list out.
    static result place(const std::vector<pri_paper> &papers, const i32 *a = nullptr, const i32 *b = nullptr,
                        f32 res = 10)
    {
        result r;
        r.ok = pri_place_image(&r.w, &r.h, &r.x, &r.y, r.m, &r.index, res, res, (i32)papers.size(), papers.data(), a, b);
        return r;
    }
};

// Arguments are the sheet's width and height, then the printable box as two corners, all in
// millimetres.
pri_paper sheet(const char *name, f32 w, f32 h, f32 x0, f32 y0, f32 x1, f32 y1) { return {w, h, x0, y0, x1, y1, name, 0}; }
const pri_paper A4_full = sheet("A4", 210, 297, 0, 0, 210, 297);
// Margins of 5 mm leave a box of 200 x 287 mm, which is 2000 x 2870 pixels at the default
// resolution.
const pri_paper A4_box = sheet("A4", 210, 297, 5, 5, 205, 292);

// Expected answer for one case: the chosen paper's index, the image's size and its offset on the
// sheet in pixels, and the page-to-image matrix. The offset counts down from the top of the sheet
// while page coordinates go up: a 10 mm square at the origin of a 300 mm high sheet lands at y =
// 3000 - 100 = 2900.
struct placement {
    const char *what;
    std::vector<param> params;
    std::vector<pri_paper> papers;
    i32 index, w, h, x, y;
    std::vector<f64> m;
};

TEST_F(Place, TableOfPlacements)
{
    // In the matrix the last two numbers are the shift, and a negative fourth number flips y.
    // Oversized case: 400 x 560 mm is 4000 x 5600 pixels against a box of 2000 x 2870, so 1000 are
    // cut on the left and 1365 at the bottom and top, giving shifts of -1000 and 5600 - 1365 =
    // 4235. Scaled to fit, the smaller of 200 / 400 and 287 / 560 wins, so 10 pixels per mm become
    // 5, and the 2800 rows are centred in 2870: 50 + 35 = 85.
    const placement cases[] = {
        {"the page of a paper without margins, unscaled where it stands", area(0, 0, 210, 297), {A4_full},
         0, 2100, 2970, 0, 0, {10, 0, 0, -10, 0, 2970}},
        {"a landscape page turns the portrait paper", area(0, 0, 297, 210), {A4_full},
         0, 2100, 2970, 0, 0, {0, 10, 10, 0, 0, 0}},
        {"portrait forced on a landscape page: unturned, the page cut to the sheet",
         plus(area(0, 0, 297, 210), {{"paper_orientation", "portrait", 0}, {"center_image", "off", 0}}), {A4_full},
         0, 2100, 2100, 0, 870, {10, 0, 0, -10, 0, 2100}},
        {"scaled to fit: a 100 mm square into a 200 x 280 mm box, twice its size",
         plus(area(0, 0, 100, 100), {{"scale_to_fit", nullptr, 1}}), {sheet("A4", 210, 297, 5, 8.5, 205, 288.5)},
         0, 2000, 2000, 50, 485, {20, 0, 0, -20, 0, 2000}},
        {"a page larger than every paper is centred and cut to the printable box", area(0, 0, 400, 560), {A4_box},
         0, 2000, 2870, 50, 50, {10, 0, 0, -10, -1000, 4235}},
        {"and scaled down when asked", plus(area(0, 0, 400, 560), {{"scale_to_fit", nullptr, 1}}), {A4_box},
         0, 2000, 2800, 50, 85, {5, 0, 0, -5, 0, 2800}},
        {"scaled to fit, not centred: moved back inside the box",
         plus(area(300, 0, 400, 100), {{"scale_to_fit", nullptr, 1}, {"center_image", "off", 0}}), {A4_box},
         0, 2000, 2000, 50, 920, {20, 0, 0, -20, -6000, 2000}},
        {"a page wholly outside the printable box, not centred: an empty page",
         plus(area(300, 0, 400, 100), {{"center_image", "off", 0}}), {A4_box},
         0, 0, 0, 0, 0, {10, 0, 0, -10, 0, 2970}},
        {"centred on: moved to the middle of the sheet", plus(area(0, 0, 100, 100), {{"center_image", "on", 0}}), {A4_box},
         0, 1000, 1000, 550, 985, {10, 0, 0, -10, 0, 1000}},
        {"the demanded size matches the turned paper",
         plus(area(0, 0, 297, 210), {{"paper_width", nullptr, 297}, {"paper_height", nullptr, 210}}),
         {sheet("B5", 182, 257, 0, 0, 182, 257), A4_full}, 1, 2100, 2970, 0, 0, {0, 10, 10, 0, 0, 0}},
        {"equal scores: the unturned paper wins", plus(area(0, 0, 10, 10), {{"center_image", "off", 0}}),
         {sheet("L", 300, 200, 0, 0, 300, 200), sheet("P", 200, 300, 0, 0, 200, 300)},
         1, 100, 100, 0, 2900, {10, 0, 0, -10, 0, 100}},
        {"and stays first when it comes first", plus(area(0, 0, 10, 10), {{"center_image", "off", 0}}),
         {sheet("P", 200, 300, 0, 0, 200, 300), sheet("L", 300, 200, 0, 0, 300, 200)},
         0, 100, 100, 0, 2900, {10, 0, 0, -10, 0, 100}},
        {"a paper type names the preferred paper", plus(area(0, 0, 100, 100), {{"paper_type", "big", 0}}),
         {A4_full, sheet("big", 400, 600, 0, 0, 400, 600)}, 1, 1000, 1000, 0, 5000, {10, 0, 0, -10, 0, 1000}},
        {"paper type auto is no preference", plus(area(0, 0, 100, 100), {{"paper_type", "auto", 0}}),
         {A4_full, sheet("auto", 400, 600, 0, 0, 400, 600)}, 0, 1000, 1000, 550, 985, {10, 0, 0, -10, 0, 1000}},
    };
    for (const placement &c : cases) {
        set(c.params);
        result r = place(c.papers);
        // Leaves the test at the first placement that fails, as the remaining fields would only be
        // the initial -9s.
        ASSERT_EQ(r.ok, 1) << c.what << ": " << err_code();
        EXPECT_EQ(r.index, c.index) << c.what;
        EXPECT_EQ((std::vector<i32>{r.w, r.h, r.x, r.y}), (std::vector<i32>{c.w, c.h, c.x, c.y})) << c.what;
        for (int i = 0; i < 6; i++)
            EXPECT_NEAR(r.m[i], c.m[i], 1e-9) << c.what << " matrix " << i;
    }
}

TEST_F(Place, TheLetterPageOnTheCopiersPapers)
{
    set(area(0, 0, 215.9, 279.4));
    const ipu_paper_table &a = ipu2_paper_set_a;
    // 400 dots per inch expressed in pixels per millimetre, about 15.748.
    result r = place(std::vector<pri_paper>(a.entries, a.entries + a.count), nullptr, nullptr, 400 / 25.4f);
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(a.entries[r.index].code, 36);  // the letter paper fed portrait
    // The page is 215.9 mm wide but only 210.9 mm of the paper can be printed, so the image is cut
    // to 15.748 * 210.9 = 3321.3, rounded down to 3321. The 0.01 keeps a product that lands just
    // under a whole number from losing a pixel.
    EXPECT_EQ(r.w, (i32)floor(400 / 25.4f * (213.4f - 2.5f) + 0.01));
}

// List B admits papers: a 0 rules one out, and when it rules out all of them the index is -2. List
// A works against a paper it marks, as the cases with two equally good sheets show.
TEST_F(Place, ListsAAndBSteerTheChoice)
{
    // Two identical sheets, so size and type cannot decide and only the lists can.
    const std::vector<pri_paper> two = {sheet("A4", 210, 297, 0, 0, 210, 297), sheet("A4", 210, 297, 0, 0, 210, 297)};
    set(area(0, 0, 100, 100));
    const i32 b_second[2] = {0, 1}, b_none[2] = {0, 0}, a_first[2] = {1, 0}, a_second[2] = {0, 1};
    EXPECT_EQ(place(two, nullptr, b_second).index, 1);
    result r = place(two, nullptr, b_none);
    EXPECT_EQ(r.index, -2);
    EXPECT_EQ(r.w, -9);  // outputs untouched
    // Both preferred (by type): list A marking the best and not the other lets the other win.
    set(plus(area(0, 0, 100, 100), {{"paper_type", "A4", 0}}));
    EXPECT_EQ(place(two, a_first).index, 1);
    EXPECT_EQ(place(two, a_second).index, 0);
    // A preferred paper replaces an unpreferred one unless list A marks it, not the best, the best's
    // size matches and paper is not demanded.
    const std::vector<pri_paper> mixed = {sheet("X", 210, 297, 0, 0, 210, 297), sheet("A4", 297, 210, 0, 0, 297, 210)};
    set(plus(area(0, 0, 100, 100), {{"paper_type", "A4", 0}, {"paper_width", nullptr, 210}, {"paper_height", nullptr, 297}}));
    // The first paper has exactly the wanted size, the second has the wanted type and fits when
    // turned. The type wins, until list A marks the second paper and the choice falls back to the
    // first.
    EXPECT_EQ(place(mixed).index, 1);
    EXPECT_EQ(place(mixed, a_second).index, 0);
    // Demanded paper that no candidate has: none acceptable.
    set(plus(area(0, 0, 100, 100), {{"paper_width", nullptr, 100}, {"paper_height", nullptr, 100}, {"demand_paper", nullptr, 1}}));
    // With demand_paper set the size is a condition and no longer a preference: 100 x 100 mm
    // matches neither sheet. An empty list of papers ends the same way, with index -1.
    EXPECT_EQ(place(two).index, -1);
    EXPECT_EQ(place({}).index, -1);
    EXPECT_EQ(pri_place_error(), 201025);
    EXPECT_EQ(err_code(), 201025);
}

TEST_F(Place, BadParametersAndSizesAreRefusedWithTheirNumber)
{
    // A case that must fail, with the error number it must leave. Papers and resolution are part
    // of the case because some refusals come from them and not from the parameters.
    struct refusal {
        const char *what;
        std::vector<param> params;
        int code;
        std::vector<pri_paper> papers;
        f32 res;
    };
    // Ordered comparisons with a NaN are false, so a coordinate like this slips through a check
    // that only looks for a maximum at or below the minimum.
    const double nan = std::nan("");
    // Most cases spoil a single value. The flat paper stands second behind a good one, so the
    // whole list has to be checked and not just the paper that would be chosen. In the last case
    // the page fits its huge paper, but 1e6 mm at 1e4 pixels per mm is 1e10 pixels, beyond the
    // 2147483647 an i32 can hold.
    const refusal cases[] = {
        {"no image area", {}, 701001, {A4_full}, 10},
        {"zero width", area(10, 0, 10, 100), 701001, {A4_full}, 10},
        {"negative height", area(0, 100, 100, 50), 701001, {A4_full}, 10},
        {"not a number", area(0, 0, nan, 100), 701001, {A4_full}, 10},
        {"width without height", plus(area(0, 0, 10, 10), {{"paper_width", nullptr, 210}}), 701003, {A4_full}, 10},
        {"paper width 0", plus(area(0, 0, 10, 10), {{"paper_width", nullptr, 0}, {"paper_height", nullptr, 297}}), 702056, {A4_full}, 10},
        {"paper height negative", plus(area(0, 0, 10, 10), {{"paper_width", nullptr, 210}, {"paper_height", nullptr, -297}}), 702056, {A4_full}, 10},
        {"paper width as text", plus(area(0, 0, 10, 10), {{"paper_width", "A4", 0}, {"paper_height", nullptr, 297}}), 702056, {A4_full}, 10},
        {"orientation", plus(area(0, 0, 10, 10), {{"paper_orientation", "sideways", 0}}), 702012, {A4_full}, 10},
        {"orientation as a number", plus(area(0, 0, 10, 10), {{"paper_orientation", nullptr, 1}}), 702012, {A4_full}, 10},
        {"centre", plus(area(0, 0, 10, 10), {{"center_image", "maybe", 0}}), 702013, {A4_full}, 10},
        {"paper type as a number", plus(area(0, 0, 10, 10), {{"paper_type", nullptr, 4}}), 702014, {A4_full}, 10},
        {"demand 2", plus(area(0, 0, 10, 10), {{"demand_paper", nullptr, 2}}), 702015, {A4_full}, 10},
        {"scale as text", plus(area(0, 0, 10, 10), {{"scale_to_fit", "yes", 0}}), 702015, {A4_full}, 10},
        {"zero resolution", area(0, 0, 10, 10), 702055, {A4_full}, 0},
        {"a paper of no size", area(0, 0, 10, 10), 702080, {A4_full, sheet("flat", 210, 0, 0, 0, 210, 0)}, 10},
        {"a printable box inside out", area(0, 0, 10, 10), 702080, {sheet("odd", 210, 297, 200, 0, 10, 297)}, 10},
        {"too narrow to scale", plus(area(0, 0, 1e-11, 10), {{"scale_to_fit", nullptr, 1}}), 1301018, {A4_full}, 10},
        {"too low to scale", plus(area(0, 0, 10, 1e-11), {{"scale_to_fit", nullptr, 1}}), 1301019, {A4_full}, 10},
        {"a page beyond 32-bit pixels", area(0, 0, 1e6, 1e6), 702081, {sheet("huge", 1e9f, 1e9f, 0, 0, 1e9f, 1e9f)}, 1e4},
    };
    for (const refusal &c : cases) {
        set(c.params);
        // Cleared after the parameters are set, so the code read below comes from the placement
        // call.
        err_clear();
        result r = place(c.papers, nullptr, nullptr, c.res);
        EXPECT_EQ(r.ok, 0) << c.what;
        EXPECT_EQ(err_code(), c.code) << c.what;
        // A refusal leaves the index untouched, unlike the -1 and -2 given when the input is valid
        // but no paper is acceptable.
        EXPECT_EQ(r.index, -9) << c.what;
    }
    // The error names the parameter and its value.
    set(plus(area(0, 0, 10, 10), {{"paper_orientation", "sideways", 0}}));
    err_clear();
    place({A4_full});
    // Asserted, so that the two argument strings are only read when both were recorded.
    ASSERT_EQ(rip.err.arg_count, 2);
    EXPECT_STREQ(rip.err.args[0], "paper_orientation");
    EXPECT_STREQ(rip.err.args[1], "sideways");
    err_clear();
}

// The extension is compared without regard to case and may be given with or without its dot. A
// leading "[pf]" is allowed, the part before the extension must not be empty, and the characters
// of a path or a hyphen make the name fail.
TEST(PriCscName, LettersAndDigitsThenTheExtension)
{
    EXPECT_TRUE(pri_is_csc_name("[pf]zudarez2.csc", ".csc"));
    EXPECT_TRUE(pri_is_csc_name("ZUD.CSC", "csc"));
    EXPECT_FALSE(pri_is_csc_name("zu-d.csc", ".csc"));
    EXPECT_FALSE(pri_is_csc_name(".csc", ".csc"));
    EXPECT_FALSE(pri_is_csc_name("[pf]abc.icc", ".csc"));
    EXPECT_FALSE(pri_is_csc_name("C:\\maps\\x.csc", ".csc"));
    EXPECT_FALSE(pri_is_csc_name("abc", ".csc"));
}

} // namespace
