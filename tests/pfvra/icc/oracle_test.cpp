// Converters loaded from profiles checked against lcms2 reading the same bytes: a grid of colours
// through the exact float path and through the compiled 8-bit path.
//
// The PCS side is compared in Lab (D50 relative, which the system's Lab relative to its reference
// white equals), as the colour difference dE (CIE 1976); the device side in 8-bit codes.
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "tests/support/icc_fixtures.h"
#include "tests/pfvra/icc/icc_test.h"

icc_test *icc_test::current;

namespace {

enum side { DEVICE_TO_PCS, PCS_TO_DEVICE, PCS_TO_PCS };

struct oracle_case {
    const char *name;
    std::function<std::string()> bytes;
    u32 flags;
    side dir;
    int intent;            // lcms2's
    int channels;          // device channels (grey: 1)
    double exact, compiled;   // worst dE on the PCS side, worst code on the device side
};

// A converter Lab -> Lab without stages: concatenated before or after a profile's converter it
// brings the system's PCS to and from Lab.
csc_converter *lab_identity(void)
{
    csc_converter *c = csc_new(3, 3);
    csc_set_input_space(c, CSC_LAB);
    csc_set_output_space(c, CSC_LAB);
    csc_build(c);
    return c;
}

cmsUInt32Number device_format(int channels)
{
    return channels == 1 ? TYPE_GRAY_DBL : channels == 3 ? TYPE_RGB_DBL : TYPE_CMYK_DBL;
}

struct lcms_side {
    cmsHTRANSFORM t = nullptr;
    ~lcms_side()
    {
        if (t) cmsDeleteTransform(t);
    }
};

// The lcms2 transform for a case, Lab (D50) on the PCS side.  The Lab profile is of version 2 as
// the profiles are, so lcms2 makes no black-point adjustment between versions.
cmsHTRANSFORM lcms_transform(const std::string &bytes, const oracle_case &k)
{
    cmsHPROFILE p = cmsOpenProfileFromMem(bytes.data(), (cmsUInt32Number)bytes.size());
    cmsHPROFILE lab = cmsCreateLab2Profile(nullptr);
    cmsUInt32Number flags = cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE;
    cmsHTRANSFORM t = nullptr;
    if (k.dir == DEVICE_TO_PCS)
        t = cmsCreateTransform(p, device_format(k.channels), lab, TYPE_Lab_DBL, k.intent, flags);
    else if (k.dir == PCS_TO_DEVICE)
        t = cmsCreateTransform(lab, TYPE_Lab_DBL, p, device_format(k.channels), k.intent, flags);
    else {
        cmsHPROFILE chain[3] = {lab, p, lab};
        t = cmsCreateMultiprofileTransform(chain, 3, TYPE_Lab_DBL, TYPE_Lab_DBL, k.intent, flags);
    }
    cmsCloseProfile(p);
    cmsCloseProfile(lab);
    return t;
}

// The sample colours: 8-bit codes of the converter's input side.
std::vector<std::vector<u8>> samples(const oracle_case &k)
{
    int n = k.dir == DEVICE_TO_PCS ? k.channels : 3;
    int steps = n == 1 ? 52 : n == 3 ? 10 : 6;
    std::vector<std::vector<u8>> out;
    int total = 1;
    for (int i = 0; i < n; i++) total *= steps;
    for (int s = 0; s < total; s++) {
        std::vector<u8> v(n);
        for (int i = 0, r = s; i < n; i++, r /= steps) v[i] = (u8)std::lround((r % steps) * 255.0 / (steps - 1));
        out.push_back(v);
    }
    return out;
}

double lab_code_value(int ch, double code) { return ch == 0 ? code * 100 / 255 : code - 128; }

double delta_e(const double *a, const double *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

class icc_oracle_test : public icc_test {
protected:
    // Worst difference of the exact and the compiled path against lcms2.
    void measure(const oracle_case &k, double *exact, double *compiled)
    {
        std::string bytes = k.bytes();
        ASSERT_FALSE(bytes.empty()) << k.name;
        int result;
        csc_converter *p = load(bytes, k.flags, &result);
        ASSERT_NE(p, nullptr) << k.name << ": " << err_code();
        csc_converter *lab = lab_identity();
        csc_converter *c = k.dir == DEVICE_TO_PCS ? csc_concat(p, lab) : csc_concat(lab, p);
        if (k.dir == PCS_TO_PCS) {
            csc_converter *c2 = csc_concat(c, lab);
            csc_release(c);
            c = c2;
        }
        csc_release(p);
        csc_release(lab);
        ASSERT_NE(c, nullptr) << k.name << ": " << err_code();
        lcms_side ref;
        ref.t = lcms_transform(bytes, k);
        ASSERT_NE(ref.t, nullptr) << k.name;
        *exact = *compiled = 0;
        int nout = k.dir == PCS_TO_DEVICE ? k.channels : 3;
        for (const auto &code : samples(k)) {
            int n = (int)code.size();
            f32 in[CSC_CHANNELS] = {0}, got[CSC_CHANNELS];
            double lin[8], want[8];
            for (int i = 0; i < n; i++) {
                double v = k.dir == DEVICE_TO_PCS ? code[i] / 255.0 : lab_code_value(i, code[i]);
                in[i] = (f32)v;
                lin[i] = k.dir == DEVICE_TO_PCS && n == 4 ? v * 100 : v;
            }
            cmsDoTransform(ref.t, lin, want, 1);
            if (k.dir == PCS_TO_DEVICE && nout == 4)
                for (int o = 0; o < 4; o++) want[o] /= 100;
            ASSERT_TRUE(csc_convert_colour(c, in, got)) << k.name;
            u8 bytes_out[CSC_CHANNELS];
            const u8 *ip[CSC_CHANNELS];
            u8 *op[CSC_CHANNELS];
            static const u8 zero = 0;
            for (int i = 0; i < csc_input_channels(c); i++) ip[i] = i < n ? &code[i] : &zero;
            for (int o = 0; o < csc_output_channels(c); o++) op[o] = &bytes_out[o];
            ASSERT_TRUE(csc_convert(c, 1, ip, op, 1, 1)) << k.name;
            if (k.dir == PCS_TO_DEVICE) {
                bool inside = true;
                for (int o = 0; o < nout; o++) inside &= want[o] > -0.001 && want[o] < 1.001;
                for (int o = 0; o < nout; o++) {
                    // Outside the device gamut both sides clip.
                    double w = std::min(1.0, std::max(0.0, want[o])) * 255;
                    got[o] = std::min(1.0f, std::max(0.0f, got[o]));
                    *exact = std::max(*exact, std::fabs(w - got[o] * 255.0));
                    if (inside) *compiled = std::max(*compiled, std::fabs(w - bytes_out[o]));
                }
            } else {
                double g[3] = {got[0], got[1], got[2]}, b[3];
                for (int o = 0; o < 3; o++) b[o] = lab_code_value(o, bytes_out[o]);
                double wc[3] = {std::min(100.0, std::max(0.0, want[0])),
                                std::min(127.0, std::max(-128.0, want[1])),
                                std::min(127.0, std::max(-128.0, want[2]))};
                *exact = std::max(*exact, delta_e(g, want));
                *compiled = std::max(*compiled, delta_e(b, wc));
            }
        }
        csc_release(c);
    }
};

std::string free_profile(const char *name)
{
    std::string b = icc_free_profile(name);
    if (b.empty()) ADD_FAILURE() << name << " missing: the package icc-profiles-free (scripts/setup.sh) provides it";
    return b;
}

// Tolerances, exact path / compiled path: dE on the PCS side, 8-bit codes on the device side
// (compiled: colours inside the device gamut; outside it both sides clip, each its own way).
// - Tables with Lab input: lcms2 interpolates them trilinearly, the system tetrahedrally: up to
//   2 codes apart on the exact path.  Four-input tables: multilinear against lcms2's tetrahedral
//   interpolation in three inputs and linear in the fourth.
// - The compiled path adds the compiler's own error (a 16-node grid and 8-bit outputs): from Lab
//   through XYZ to device values it reaches 5 codes; XYZ tables span 0..2 while colours use only
//   0..1, so the compiler's grid over a table's input range has half its nodes unused there
//   (up to 36 codes near black).
TEST_F(icc_oracle_test, profiles_agree_with_lcms2)
{
    const oracle_case cases[] = {
        {"sRGB.icc to PCS", [] { return free_profile("sRGB.icc"); }, ICC_REVERSE, DEVICE_TO_PCS, INTENT_RELATIVE_COLORIMETRIC, 3, 0.05, 1.5},
        {"sRGB.icc from PCS", [] { return free_profile("sRGB.icc"); }, 0, PCS_TO_DEVICE, INTENT_RELATIVE_COLORIMETRIC, 3, 0.6, 5},
        {"lcms sRGB to PCS", icc_fixture_srgb, ICC_REVERSE, DEVICE_TO_PCS, INTENT_RELATIVE_COLORIMETRIC, 3, 0.05, 1.5},
        {"lcms sRGB from PCS", icc_fixture_srgb, 0, PCS_TO_DEVICE, INTENT_RELATIVE_COLORIMETRIC, 3, 0.6, 5},
        {"Adobe-like to PCS", [] { return free_profile("compatibleWithAdobeRGB1998.icc"); }, ICC_REVERSE, DEVICE_TO_PCS, INTENT_RELATIVE_COLORIMETRIC, 3, 0.05, 1.5},
        {"Adobe-like from PCS", [] { return free_profile("compatibleWithAdobeRGB1998.icc"); }, 0, PCS_TO_DEVICE, INTENT_RELATIVE_COLORIMETRIC, 3, 0.05, 4},
        {"grey from PCS", icc_fixture_grey_lut16, 0, PCS_TO_DEVICE, INTENT_PERCEPTUAL, 1, 0.5, 2},
        {"grey to PCS", icc_fixture_grey_lut16, ICC_REVERSE, DEVICE_TO_PCS, INTENT_PERCEPTUAL, 1, 0.05, 0.5},
        {"CMYK 16-bit B2A0", [] { return icc_fixture_cmyk_lut16(); }, 0, PCS_TO_DEVICE, INTENT_PERCEPTUAL, 4, 2, 4},
        {"CMYK 16-bit B2A1", [] { return icc_fixture_cmyk_lut16(); }, ICC_RELATIVE, PCS_TO_DEVICE, INTENT_RELATIVE_COLORIMETRIC, 4, 2, 4},
        {"CMYK 16-bit B2A2", [] { return icc_fixture_cmyk_lut16(); }, ICC_SATURATION, PCS_TO_DEVICE, INTENT_SATURATION, 4, 2, 4},
        {"CMYK 16-bit A2B0", [] { return icc_fixture_cmyk_lut16(); }, ICC_REVERSE, DEVICE_TO_PCS, INTENT_PERCEPTUAL, 4, 0.5, 1.5},
        {"CMYK 8-bit B2A0", icc_fixture_cmyk_lut8, 0, PCS_TO_DEVICE, INTENT_PERCEPTUAL, 4, 2, 5},
        {"CMYK 8-bit A2B0", icc_fixture_cmyk_lut8, ICC_REVERSE, DEVICE_TO_PCS, INTENT_PERCEPTUAL, 4, 1, 1.5},
        {"RGB XYZ 16-bit B2A0", icc_fixture_rgb_xyz_lut16, 0, PCS_TO_DEVICE, INTENT_PERCEPTUAL, 3, 0.2, 36},
        {"RGB XYZ 16-bit A2B0", icc_fixture_rgb_xyz_lut16, ICC_REVERSE, DEVICE_TO_PCS, INTENT_PERCEPTUAL, 3, 0.3, 2.5},
        {"RGB XYZ 8-bit matrix B2A0", [] { return icc_fixture_rgb_xyz_lut8_matrix(); }, 0, PCS_TO_DEVICE, INTENT_PERCEPTUAL, 3, 0.1, 21},
        {"lcms Lab abstract", icc_fixture_lab, 0, PCS_TO_PCS, INTENT_PERCEPTUAL, 3, 0.05, 0.5},
        {"CineLogCurve.icc abstract", [] { return free_profile("CineLogCurve.icc"); }, 0, PCS_TO_PCS, INTENT_PERCEPTUAL, 3, 0.05, 2.5},
    };
    for (const auto &k : cases) {
        double exact = -1, compiled = -1;
        measure(k, &exact, &compiled);
        EXPECT_LE(exact, k.exact) << k.name;
        EXPECT_LE(compiled, k.compiled) << k.name;
        csc_space_cache_free();
    }
}

} // namespace

namespace {

// A long run of pixels (a page, a large image) may convert through a faster form of the compiled
// chain than the first pixels do; colours must come out the same within two codes, and no
// further from lcms2's 8-bit transform of the same profiles.
TEST_F(icc_oracle_test, long_conversions_agree_with_lcms2_as_short_ones_do)
{
    struct pair_case {
        const char *name;
        std::function<std::string()> from, to;
        u32 to_flags;
        int intent, outs;
        double worst;   // codes from lcms2, short and long alike
    };
    const pair_case cases[] = {
        {"sRGB to CMYK", [] { return free_profile("sRGB.icc"); }, [] { return icc_fixture_cmyk_lut16(); }, 0, INTENT_PERCEPTUAL, 4, 3},
        {"Adobe-like to sRGB", [] { return free_profile("compatibleWithAdobeRGB1998.icc"); },
         [] { return free_profile("sRGB.icc"); }, 0, INTENT_RELATIVE_COLORIMETRIC, 3, 2},
    };
    const int steps = 18;   // colours between the grid's nodes as well as on them
    std::vector<u8> colours;
    for (int r = 0; r < steps; r++)
        for (int g = 0; g < steps; g++)
            for (int b = 0; b < steps; b++)
                for (int v : {r, g, b}) colours.push_back((u8)std::lround(v * 255.0 / (steps - 1)));
    const int n = (int)colours.size() / 3;
    for (const auto &k : cases) {
        std::string from = k.from(), to = k.to();
        ASSERT_FALSE(from.empty() || to.empty()) << k.name;
        auto make = [&] {
            csc_converter *a = load(from, ICC_REVERSE), *b = load(to, k.to_flags);
            csc_converter *c = a && b ? csc_concat(a, b) : nullptr;
            csc_release(a);
            csc_release(b);
            return c;
        };
        auto convert = [&](csc_converter *c, const u8 *px, int count, u8 *out) {
            const u8 *in[3] = {px, px + 1, px + 2};
            u8 *o[4] = {out, out + 1, out + 2, out + 3};
            return csc_convert(c, count, in, o, 3, k.outs);
        };
        csc_converter *fresh = make(), *used = make();
        ASSERT_TRUE(fresh && used) << k.name << ": " << err_code();
        // A page's worth of pixels first: a gradient over every colour of the cube's diagonal band.
        std::vector<u8> row(4096 * 3), sink(4096 * 4);
        for (int y = 0; y < 300; y++) {
            for (int x = 0; x < 4096; x++)
                for (int ch = 0; ch < 3; ch++) row[x * 3 + ch] = (u8)((x * (ch + 1) + y * 7) >> 4);
            ASSERT_TRUE(convert(used, row.data(), 4096, sink.data())) << k.name;
        }
        std::vector<u8> short_out(n * k.outs), long_out(n * k.outs), want(n * k.outs);
        ASSERT_TRUE(convert(fresh, colours.data(), n, short_out.data())) << k.name;
        ASSERT_TRUE(convert(used, colours.data(), n, long_out.data())) << k.name;
        csc_release(fresh);
        csc_release(used);
        cmsHPROFILE pa = cmsOpenProfileFromMem(from.data(), (cmsUInt32Number)from.size());
        cmsHPROFILE pb = cmsOpenProfileFromMem(to.data(), (cmsUInt32Number)to.size());
        cmsHTRANSFORM t = cmsCreateTransform(pa, TYPE_RGB_8, pb, k.outs == 4 ? TYPE_CMYK_8 : TYPE_RGB_8, k.intent,
                                             cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
        cmsCloseProfile(pa);
        cmsCloseProfile(pb);
        ASSERT_NE(t, nullptr) << k.name;
        cmsDoTransform(t, colours.data(), want.data(), (cmsUInt32Number)n);
        cmsDeleteTransform(t);
        int apart = 0, worst_short = 0, worst_long = 0;
        for (size_t i = 0; i < want.size(); i++) {
            apart = std::max(apart, std::abs(long_out[i] - short_out[i]));
            worst_short = std::max(worst_short, std::abs(short_out[i] - want[i]));
            worst_long = std::max(worst_long, std::abs(long_out[i] - want[i]));
        }
        EXPECT_LE(apart, 2) << k.name;
        EXPECT_LE(worst_short, k.worst) << k.name;
        EXPECT_LE(worst_long, k.worst) << k.name;
        csc_space_cache_free();
    }
}

} // namespace
