// Colour space table, shared space converters and their chains.
#include <cmath>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "tests/support/pf_test.h"

namespace {

// These tests run the colour space table and its shared converters through the library's public
// calls. A test asks for a converter between two spaces, sends single float colours through it,
// releases its reference and compares the results with closed forms, with a round trip, or with
// the error state in rip.err. The converters come from one cache that outlives each release, so
// the teardown empties it with csc_exit before the base class takes its own part down. Tests that
// expect a failure clear the error afterwards, so that it is not taken for the next one.
class csc_space_test : public pf_lib_test {
protected:
    void TearDown() override
    {
        csc_exit();
        pf_lib_test::TearDown();
    }
};

// Number 0 doubles as the answer for an unknown name, which is why the loops over the table below
// start at 1.
TEST_F(csc_space_test, names_are_exact_and_case_sensitive)
{
    EXPECT_EQ(csc_space_by_name("Lab"), 2);
    EXPECT_EQ(csc_space_by_name("lab"), 0);
    EXPECT_EQ(csc_space_by_name("CMYK_image_setter"), 20);
    EXPECT_EQ(csc_space_by_name("BGRA"), 19);
    EXPECT_EQ(csc_space_by_name(""), 0);
    EXPECT_STREQ(csc_space_name(5), "RGB");
    EXPECT_EQ(csc_space_name(0), nullptr);
    EXPECT_EQ(csc_space_valid(0), 0);
    EXPECT_EQ(csc_space_valid(20), 1);
    EXPECT_EQ(csc_space_family(14), 3);
    EXPECT_EQ(csc_space_family(1), 2);
    // Index 2 is Z of the XYZ white; xyz_to_lab_ref below divides by the same 1.0889.
    EXPECT_FLOAT_EQ(csc_reference_white()[2], 1.0889f);
}

TEST_F(csc_space_test, shared_converter_is_cached_and_rebuilt_after_free)
{
    csc_converter *a = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    ASSERT_NE(a, nullptr);
    csc_converter *b = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    EXPECT_EQ(a, b);
    // One reference belongs to the cache and one to each of the two calls, a and b.
    EXPECT_EQ(a->refs, 3);
    csc_release(b);
    csc_space_cache_free();
    // Releasing b took the count from 3 to 2 and emptying the cache took it to 1, so a stays
    // usable until its own release.
    EXPECT_EQ(a->refs, 1);
    // The cache is empty now, so this call has to build the chain again; white coming out at L =
    // 100 shows that the new one works.
    csc_converter *c = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    ASSERT_NE(c, nullptr);
    f32 in[3] = {1, 1, 1}, out[3];
    ASSERT_TRUE(csc_convert_colour(c, in, out));
    EXPECT_NEAR(out[0], 100, 0.01);
    csc_release(a);
    csc_release(c);
}

}  // namespace

namespace {

// Spaces that keep only part of a colour: the mono spaces drop chroma, YC1C2 rolls off
// luminance above 182.
bool lossy(int s) { return s == CSC_MONO || s == CSC_MONO_YCBCR || s == CSC_MONO_YC1C2 || s == CSC_MONO_NIF; }
// For these two spaces the round trip must look at the first channel, the luminance that rolls off
// above 182.
bool yc_based(int s) { return s == CSC_YC1C2 || s == CSC_MONO_YC1C2; }

// Returns out, so a call can stand inside an expression. A failed conversion is recorded but does
// not stop the test, because the ASSERT macros only work in functions that return void.
f32 *convert(csc_converter *c, const f32 *in, f32 *out)
{
    EXPECT_TRUE(csc_convert_colour(c, in, out));
    return out;
}

// Every ordered pair of table spaces: a colour x on a grid inside a's bounds goes to b and back
// to within 1e-4 of the range.  Where b keeps only part of a colour, x is first projected onto
// what b holds (x -> b -> a); colours that b's highlight roll-off changes are skipped.
TEST_F(csc_space_test, every_pair_round_trips)
{
    // Runs over spaces 1 to 19, each paired with itself too. Space 20, CMYK_image_setter, is left
    // out because it has no chain to or from the others; spaces_without_chains_fail covers it.
    for (int a = 1; a < 20; a++)
        for (int b = 1; b < 20; b++) {
            csc_converter *ab = csc_space_converter(a, b, 0), *ba = csc_space_converter(b, a, 0);
            ASSERT_TRUE(ab && ba) << a << " " << b;
            const csc_bound *bd = csc_space_bounds(a);
            int checked = 0;
            for (int i = 0; i < 5; i++)
                for (int j = 0; j < 5; j++)
                    for (int k = 0; k < 5; k++) {
                        f32 x[8] = {0}, y[8], z[8];
                        int idx[3] = {i, j, k};
                        // Puts each channel at 0.1, 0.3, 0.5, 0.7 or 0.9 of its range, clear of
                        // both ends: a channel from 0 to 100 gets 10, 30, 50, 70 and 90.
                        for (int c = 0; c < 3; c++)
                            x[c] = bd[c].min + (bd[c].max - bd[c].min) * (0.1f + 0.2f * idx[c]);
                        // The limit sits a little under 182, so rounding cannot carry a kept
                        // colour into the roll-off.
                        if (yc_based(a) && x[0] > 180) continue;
                        convert(ab, x, y);
                        if (yc_based(b) && y[0] > 181) continue;
                        // The first trip back replaces x by the colour that survives in both
                        // spaces, and y is worked out again from it. The comparison below is then
                        // against the projected x, not the grid's colour, which a lossy space
                        // could not return.
                        if (lossy(b) || lossy(a)) {
                            convert(ba, y, x);
                            // The projection may have moved x, so the luminance limit is tested
                            // again.
                            if (yc_based(a) && x[0] > 180) continue;
                            convert(ab, x, y);
                        }
                        convert(ba, y, z);
                        for (int c = 0; c < 3; c++) {
                            // The tolerance follows the channel's width: 1e-4 for a range of 1,
                            // 0.01 for a range of 100.
                            f32 span = bd[c].max - bd[c].min;
                            ASSERT_NEAR(z[c], x[c], 1e-4 * span)
                                << csc_space_name(a) << " -> " << csc_space_name(b) << " ch " << c;
                        }
                        checked++;
                    }
            // The skips above could drop all 125 colours of a pair, and the pair would then pass
            // without a single comparison.
            EXPECT_GT(checked, 0) << a << " " << b;
            csc_release(ab);
            csc_release(ba);
        }
}

// Values far outside a space (from a script or a file) either convert to finite numbers or are
// refused with their own error: no converter answers a value that is not a number.
TEST_F(csc_space_test, far_out_of_range_colours_never_convert_to_nan)
{
    // 3e38 is close to the largest f32, about 3.4e38, so even doubling it overflows to infinity,
    // and a later difference of infinities would give NaN. 2.0 is the mild case, just outside a
    // range of 0 to 1.
    const f32 far[] = {1e30f, -1e30f, 3e38f, -1e12f, 2.0f, HUGE_VALF, -HUGE_VALF, NAN};
    int refused = 0;
    for (int a = 1; a < CSC_SPACE_COUNT; a++)
        for (int b = 1; b < CSC_SPACE_COUNT; b++) {
            csc_converter *ab = csc_space_converter(a, b, 0);
            // This loop covers the whole table, including pairs with no chain; they are passed
            // over, and their error is cleared so that the check of err_code below sees only a
            // conversion's own.
            if (!ab) {
                err_clear();
                continue;
            }
            const csc_bound *bd = csc_space_bounds(a);
            for (f32 v : far)
                for (int at = 0; at <= 3; at++) {  // one channel, or all three (at 3)
                    // With at = 1, channel 1 takes the extreme value while channels 0 and 2 sit in
                    // the middle of their ranges; with at = 3 all three take it.
                    f32 in[8] = {0}, out[8];
                    for (int c = 0; c < 3; c++)
                        in[c] = at == 3 || at == c ? v : (bd[c].min + bd[c].max) / 2;
                    if (!csc_convert_colour(ab, in, out)) {
                        EXPECT_EQ(err_code(), CSC_ERR_NOT_A_NUMBER) << a << " " << b << " " << v;
                        err_clear();
                        refused++;
                        continue;
                    }
                    for (int c = 0; c < csc_output_channels(ab); c++)
                        ASSERT_TRUE(std::isfinite(out[c]))
                            << csc_space_name(a) << " -> " << csc_space_name(b) << " " << v << " at " << at;
                }
            csc_release(ab);
        }
    // Makes sure the refusal branch, with its check of the error code, ran at least once.
    EXPECT_GT(refused, 0);
}

TEST_F(csc_space_test, self_converters_cancel_their_chains)
{
    // Going into a space and straight out again leaves inverse stages side by side; for these
    // spaces all of them must cancel, down to an empty chain.
    const int none[] = {CSC_XYZ, CSC_LAB, CSC_PF_LAB, CSC_SRGB, CSC_RGB, CSC_RGB_LINEAR, CSC_RGB_709,
                        CSC_RGB_709_22, CSC_RGB_709_18, CSC_RGB_709_14, CSC_RGB_NIF, CSC_YCBCR, CSC_CMY};
    for (int s : none) {
        csc_converter *c = csc_space_converter(s, s, 0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(csc_stage_count(c), 0) << csc_space_name(s);
        EXPECT_TRUE(csc_is_identity(c));
        csc_release(c);
    }
    // Cancelling also works between different spaces, as the first case shows with 0 stages. MONO
    // and YC1C2 keep two stages even to themselves, because that trip changes some colours: a
    // YC1C2 luminance of 255 comes back as 182.
    struct { int a, b, stages; } cases[] = {
        {CSC_SRGB, CSC_RGB_NIF, 0}, {CSC_YC1C2, CSC_YC1C2, 2}, {CSC_BGRA, CSC_BGRA, 2},
        {CSC_RGB, CSC_CMY, 1}, {CSC_MONO, CSC_MONO, 2},
    };
    for (auto &t : cases) {
        csc_converter *c = csc_space_converter(t.a, t.b, 0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(csc_stage_count(c), t.stages) << csc_space_name(t.a) << " " << csc_space_name(t.b);
        csc_release(c);
    }
}

TEST_F(csc_space_test, white_points_land_on_lab_white)
{
    for (int s : {CSC_RGB_LINEAR, CSC_RGB_709, CSC_SRGB, CSC_RGB, CSC_RGB_709_22}) {
        csc_converter *c = csc_space_converter(s, CSC_LAB, 0);
        f32 w[3] = {1, 1, 1}, lab[8];
        convert(c, w, lab);
        EXPECT_NEAR(lab[0], 100, 0.01) << csc_space_name(s);
        EXPECT_NEAR(lab[1], 0, 0.02) << csc_space_name(s);
        EXPECT_NEAR(lab[2], 0, 0.02) << csc_space_name(s);
        csc_release(c);
    }
    // Each space's own white point reaches the XYZ reference white.
    for (int s : {CSC_LAB, CSC_YCBCR, CSC_CMY, CSC_MONO}) {
        csc_converter *c = csc_space_converter(s, CSC_XYZ, 0);
        f32 xyz[8];
        convert(c, csc_space_white(s), xyz);
        for (int k = 0; k < 3; k++) EXPECT_NEAR(xyz[k], csc_reference_white()[k], 2e-3) << csc_space_name(s);
        csc_release(c);
    }
}

// The IEC sRGB transfer function, the 709 primaries and CIE Lab with the table's white point,
// written out here in double precision.
void srgb_to_xyz_ref(const double *rgb, double *xyz)
{
    // The rows add up to about 0.95047, 1.0 and 1.08883, so rgb white lands within 1e-4 of the
    // white point that xyz_to_lab_ref divides by.
    static const double m[3][3] = {{0.4124564, 0.3575761, 0.1804375},
                                   {0.2126729, 0.7151522, 0.0721750},
                                   {0.0193339, 0.1191920, 0.9503041}};
    double lin[3];
    // The two branches meet at 0.04045, where both give about 0.00313.
    for (int i = 0; i < 3; i++)
        lin[i] = rgb[i] <= 0.04045 ? rgb[i] / 12.92 : std::pow((rgb[i] + 0.055) / 1.055, 2.4);
    for (int i = 0; i < 3; i++) xyz[i] = m[i][0] * lin[0] + m[i][1] * lin[1] + m[i][2] * lin[2];
}

void xyz_to_lab_ref(const double *xyz, double *lab)
{
    const double wh[3] = {0.9504, 1.0, 1.0889};
    double f[3];
    for (int i = 0; i < 3; i++) {
        double t = xyz[i] / wh[i];
        // The branches join at 216/24389: the cube root gives 6/29, and the line gives (8 + 16) /
        // 116, the same value. At t = 0 the line gives 16/116, which makes L exactly 0 for black.
        f[i] = t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
    }
    lab[0] = 116 * f[1] - 16;
    lab[1] = 500 * (f[0] - f[1]);
    lab[2] = 200 * (f[1] - f[2]);
}

TEST_F(csc_space_test, srgb_and_lab_match_closed_forms)
{
    csc_converter *to_xyz = csc_space_converter(CSC_SRGB, CSC_XYZ, 0);
    csc_converter *to_lab = csc_space_converter(CSC_SRGB, CSC_LAB, 0);
    csc_converter *xyz_lab = csc_space_converter(CSC_XYZ, CSC_LAB, 0);
    // Steps of 17, 51 and 85 all divide 255, so both ends of every channel are included: 16 x 6 x
    // 4 = 384 colours.
    for (int r = 0; r <= 255; r += 17)
        for (int g = 0; g <= 255; g += 51)
            for (int b = 0; b <= 255; b += 85) {
                double rgb[3] = {r / 255.0, g / 255.0, b / 255.0}, xyz[3], lab[3];
                srgb_to_xyz_ref(rgb, xyz);
                xyz_to_lab_ref(xyz, lab);
                f32 in[3] = {(f32)rgb[0], (f32)rgb[1], (f32)rgb[2]}, out[8], out2[8];
                convert(to_xyz, in, out);
                for (int k = 0; k < 3; k++) EXPECT_NEAR(out[k], xyz[k], 2e-4) << r << " " << g << " " << b;
                convert(to_lab, in, out);
                for (int k = 0; k < 3; k++) EXPECT_NEAR(out[k], lab[k], 0.03) << r << " " << g << " " << b;
                // Starts from the reference XYZ instead of the converter's output, so this check
                // measures the Lab part alone, under a tighter tolerance than the whole sRGB to
                // Lab chain.
                f32 x[3] = {(f32)xyz[0], (f32)xyz[1], (f32)xyz[2]};
                convert(xyz_lab, x, out2);
                for (int k = 0; k < 3; k++) EXPECT_NEAR(out2[k], lab[k], 0.01);
            }
    csc_release(to_xyz);
    csc_release(to_lab);
    csc_release(xyz_lab);
}

TEST_F(csc_space_test, mono_and_yc1c2_special_cases)
{
    csc_converter *mono = csc_space_converter(CSC_MONO, CSC_LAB, 0);
    for (f32 m : {0.0f, 0.25f, 0.6f, 1.0f}) {
        // The second and third values are arbitrary; a mono space must ignore them and give a
        // neutral Lab colour whatever they hold.
        f32 in[3] = {m, 37, -90}, lab[8];
        convert(mono, in, lab);
        EXPECT_NEAR(lab[0], 100 * m, 1e-3);
        EXPECT_NEAR(lab[1], 0, 1e-3);
        EXPECT_NEAR(lab[2], 0, 1e-3);
    }
    csc_release(mono);
    csc_converter *yy = csc_space_converter(CSC_YC1C2, CSC_YC1C2, 0);
    // Up to and including 182 a colour is unchanged. At 255 the luminance is held at 182 and the
    // chroma has reached the neutral, 156 and 137.
    struct { f32 y, c1, c2, ey, ec1, ec2; } cases[] = {
        {100, 120, 150, 100, 120, 150},
        {182, 100, 200, 182, 100, 200},
        {255, 100, 200, 182, 156, 137},
    };
    for (auto &t : cases) {
        f32 in[3] = {t.y, t.c1, t.c2}, out[8];
        convert(yy, in, out);
        EXPECT_NEAR(out[0], t.ey, 1e-3);
        EXPECT_NEAR(out[1], t.ec1, 1e-3);
        EXPECT_NEAR(out[2], t.ec2, 1e-3);
    }
    // In between the chroma blends towards the neutral in proportion (Y - 182) / 73.
    f32 in[3] = {218.5f, 100, 200}, out[8];
    convert(yy, in, out);
    // 73 is 255 - 182, so 218.5 lies exactly halfway: t = 0.5, and the chroma should be 128 and
    // 168.5.
    double t = (218.5 - 182) / 73;
    EXPECT_NEAR(out[0], 182, 1e-3);
    EXPECT_NEAR(out[1], (1 - t) * 100 + t * 156, 0.01);
    EXPECT_NEAR(out[2], (1 - t) * 200 + t * 137, 0.01);
    csc_release(yy);
}

TEST_F(csc_space_test, spaces_without_chains_fail)
{
    // has_arg tells whether the error carries an argument: the space's name, which
    // CMYK_image_setter has and number 0 has not.
    struct { int a, b; int code; bool has_arg; } cases[] = {
        {CSC_RGB, CSC_CMYK_IMAGE_SETTER, CSC_ERR_NO_BUILDER, true},
        {CSC_CMYK_IMAGE_SETTER, CSC_LAB, CSC_ERR_NO_BUILDER, true},
        {0, CSC_LAB, CSC_ERR_NO_BUILDER, false},
        {CSC_RGB, 0, CSC_ERR_NO_BUILDER, false},
    };
    for (auto &t : cases) {
        err_clear();
        EXPECT_EQ(csc_space_converter(t.a, t.b, 0), nullptr);
        EXPECT_EQ(err_code(), t.code);
        EXPECT_EQ(rip.err.arg_count, t.has_arg ? 1 : 0);
    }
    err_clear();
    EXPECT_EQ(csc_space_prepare(CSC_CMYK_IMAGE_SETTER), 0);
    EXPECT_STREQ(rip.err.args[0], "CMYK_image_setter");
    err_clear();
}

TEST_F(csc_space_test, extra_channels_pass_through)
{
    csc_converter *c = csc_space_converter(CSC_RGB, CSC_LAB, 2);
    ASSERT_NE(c, nullptr);
    // The three colour channels plus the two extra ones asked for.
    EXPECT_EQ(csc_input_channels(c), 5);
    f32 in[5] = {1, 1, 1, 0.3f, 0.7f}, out[8];
    convert(c, in, out);
    EXPECT_FLOAT_EQ(out[3], 0.3f);
    EXPECT_FLOAT_EQ(out[4], 0.7f);
    csc_converter *plain = csc_space_converter(CSC_RGB, CSC_LAB, 0);
    // The number of extra channels is part of what the cache tells converters apart by, so the
    // same pair of spaces without extras must not get this one.
    EXPECT_NE(c, plain);
    csc_release(plain);
    csc_release(c);
    csc_space_cache_free();
}

}  // namespace
