// Compiled pixel conversion into "Lab" checked against lcms2's tone curves and Lab formula,
// with this system's white point and primaries matrices.
#include <lcms2.h>

#include <algorithm>
#include <cmath>

#include "pfvra/csc/csc.h"
#include "pfvra/general/err.h"
#include "tests/support/pf_test.h"

namespace {

// Converts a grid of RGB bytes through the library's converter and through a floating-point
// reference, then bounds the worst difference for each source space. The reference takes each byte
// through a tone curve, a row-major 3x3 matrix to XYZ and lcms2's Lab formula, and scales the
// result to bytes.
class csc_oracle_test : public pf_lib_test {
protected:
    void TearDown() override
    {
        csc_exit();
        pf_lib_test::TearDown();
    }
};

// Linear RGB to XYZ of the "RGB_linear" and "RGB_709" primaries.
const double k_lin[9] = {0.3935, 0.3653, 0.19159999, 0.2124, 0.70109999, 0.086499996,
                         0.0187, 0.1119, 0.95819998};
const double k_709[9] = {0.41245323, 0.35757959, 0.18042259, 0.21267112, 0.71515918,
                         0.072168775, 0.019333817, 0.11919354, 0.9502269};

TEST_F(csc_oracle_test, rgb_and_srgb_to_lab_bytes)
{
    // Type 4 takes gamma, a, b, c, d: (a*x + b)^gamma from d upwards, c*x below it.
    double srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve *gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve *srgb_curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
    ASSERT_TRUE(gamma && srgb_curve);
    // Each matrix row sums to about this white, for X 0.3935 + 0.3653 + 0.1916 = 0.9504, so full
    // RGB gives Lab near 100, 0, 0.
    cmsCIEXYZ white = {0.9504, 1.0, 1.0889};
    struct { int space; cmsToneCurve *curve; const double *m; } cases[] = {
        {CSC_RGB, gamma, k_lin},
        {CSC_SRGB, srgb_curve, k_709},
    };
    for (auto &t : cases) {
        csc_converter *c = csc_space_converter(t.space, CSC_LAB, 0);
        ASSERT_NE(c, nullptr);
        int worst = 0;
        // 255 is 17 * 15, so each channel takes 18 values, both ends included.
        for (int r = 0; r < 256; r += 15)
            for (int g = 0; g < 256; g += 15)
                for (int b = 0; b < 256; b += 15) {
                    u8 in[3] = {(u8)r, (u8)g, (u8)b}, out[3];
                    const u8 *ip[3] = {&in[0], &in[1], &in[2]};
                    u8 *op[3] = {&out[0], &out[1], &out[2]};
                    ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1));
                    double lin[3];
                    for (int k = 0; k < 3; k++) lin[k] = cmsEvalToneCurveFloat(t.curve, (f32)(in[k] / 255.0));
                    cmsCIEXYZ xyz = {t.m[0] * lin[0] + t.m[1] * lin[1] + t.m[2] * lin[2],
                                     t.m[3] * lin[0] + t.m[4] * lin[1] + t.m[5] * lin[2],
                                     t.m[6] * lin[0] + t.m[7] * lin[1] + t.m[8] * lin[2]};
                    cmsCIELab lab;
                    cmsXYZ2Lab(&white, &lab, &xyz);
                    // L 0..100 fills 0..255, while a and b are shifted by 128, so a neutral colour
                    // has 128 in both.
                    double want[3] = {lab.L / 100 * 255, lab.a + 128, lab.b + 128};
                    for (int k = 0; k < 3; k++) {
                        double w = std::min(255.0, std::max(0.0, want[k]));
                        // The difference is rounded, so a gap of 2.4 counts as 2 and passes the
                        // limit below, while 2.5 counts as 3.
                        worst = std::max(worst, (int)std::lround(std::fabs(w - out[k])));
                    }
                }
        EXPECT_LE(worst, 2) << csc_space_name(t.space);
        csc_release(c);
    }
    cmsFreeToneCurve(gamma);
    cmsFreeToneCurve(srgb_curve);
}

}  // namespace
