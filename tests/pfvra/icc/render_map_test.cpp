// A colour map between two table spaces, loaded from a profile, keeps its own conversion on the
// way into the render space: an abstract profile (Lab to Lab) that changes brightness, contrast,
// hue and saturation, checked against lcms2 applying the same profile.
#include <lcms2.h>

#include <cmath>

#include "tests/pfvra/icc/icc_test.h"

namespace {

// lcms2's abstract profile of the given adjustments, written as a version 2 profile (16-bit
// tables) as the system reads them.
std::string bchsw_profile(void)
{
    cmsHPROFILE h = cmsCreateBCHSWabstractProfile(17, 8.0, 1.2, 25.0, 20.0, 0, 0);
    if (!h)
        return {};
    cmsSetProfileVersion(h, 2.1);
    cmsUInt32Number n = 0;
    std::string bytes;
    if (cmsSaveProfileToMem(h, nullptr, &n)) {
        bytes.resize(n);
        if (!cmsSaveProfileToMem(h, bytes.data(), &n))
            bytes.clear();
    }
    cmsCloseProfile(h);
    return bytes;
}

class icc_render_map_test : public icc_test {
protected:
    void SetUp() override
    {
        icc_test::SetUp();
        csc_render_init();
    }
    void TearDown() override
    {
        csc_render_exit();
        icc_test::TearDown();
    }
};

TEST_F(icc_render_map_test, abstract_profile_map_survives_into_the_render_space)
{
    std::string bytes = bchsw_profile();
    ASSERT_FALSE(bytes.empty());
    csc_converter *map = load(bytes, 0);
    ASSERT_NE(map, nullptr) << err_code();
    ASSERT_EQ(csc_input_space(map), CSC_LAB);
    ASSERT_EQ(csc_output_space(map), CSC_LAB);
    ASSERT_EQ(csc_render_space(), CSC_LAB);
    csc_converter *c = csc_to_render_converter(0, map);
    ASSERT_NE(c, nullptr) << err_code();
    EXPECT_FALSE(csc_is_identity(c));

    cmsHPROFILE chain[3] = {cmsCreateLab2Profile(nullptr),
                            cmsOpenProfileFromMem(bytes.data(), (cmsUInt32Number)bytes.size()),
                            cmsCreateLab2Profile(nullptr)};
    cmsHTRANSFORM t = cmsCreateMultiprofileTransform(chain, 3, TYPE_Lab_DBL, TYPE_Lab_DBL, INTENT_PERCEPTUAL,
                                                     cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    for (cmsHPROFILE p : chain)
        cmsCloseProfile(p);
    ASSERT_NE(t, nullptr);
    double worst = 0, moved = 0;
    for (int L = 10; L <= 90; L += 20)
        for (int a = -60; a <= 60; a += 30)
            for (int b = -60; b <= 60; b += 30) {
                double in[3] = {(double)L, (double)a, (double)b}, want[3];
                cmsDoTransform(t, in, want, 1);
                f32 v[CSC_CHANNELS] = {(f32)L, (f32)a, (f32)b}, got[CSC_CHANNELS];
                ASSERT_TRUE(csc_convert_colour(c, v, got));
                double d = 0, m = 0;
                for (int i = 0; i < 3; i++) {
                    d += (got[i] - want[i]) * (got[i] - want[i]);
                    m += (got[i] - in[i]) * (got[i] - in[i]);
                }
                worst = std::max(worst, std::sqrt(d));
                moved = std::max(moved, std::sqrt(m));
            }
    cmsDeleteTransform(t);
    // The map moves colours a long way (were it dropped, the answer would be the colour itself),
    // and the converter into the render space moves them as lcms2 does.
    EXPECT_GT(moved, 10.0);
    EXPECT_LT(worst, 1.0);
    csc_release(c);
    csc_release(map);
}

}  // namespace
