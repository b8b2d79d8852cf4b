// The same shapes rasterised by cairo: coverage within antialiasing tolerance, and inside pixels
// by the centre rule consistent with cairo's coverage.
#include "pfvra/ssc/ssc.h"
#include "tests/support/pf_test.h"


#include <algorithm>

#include "tests/pfvra/ssc/ssc_cairo_util.h"

class SscCairo : public ssc_test {};

static t_raster cairo_fill(const t_shape &s, int mode, int w, int h, cairo_antialias_t aa)
{
    cairo_surface_t *surf = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t *cr = cairo_create(surf);
    cairo_set_antialias(cr, aa);
    cairo_set_tolerance(cr, 0.05);
    cairo_set_fill_rule(cr, mode == SSC_ODD_EVEN ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    t_cairo_path(cr, s);
    cairo_fill(cr);
    cairo_destroy(cr);
    return t_cairo_raster(surf);
}

// Both sample vertically (16 and 15 lines per pixel) and integrate horizontally: no pixel differs
// by much more than two lines' worth, and on average by less than one level in 255.
static void expect_close_to_cairo(const t_raster &ours, const t_raster &theirs, const std::string &name, int mode)
{
    double worst = 0, sum = 0;
    for (size_t i = 0; i < ours.v.size(); i++) {
        double d = std::fabs(ours.v[i] - theirs.v[i]);
        worst = std::max(worst, d), sum += d;
    }
    EXPECT_LE(worst, 2.0 / 15 + 2.0 / 255) << name << " mode " << mode;
    EXPECT_LE(sum / ours.v.size(), 1.0 / 255) << name << " mode " << mode;
}

TEST_F(SscCairo, AntialiasedCoverageAgreesWithinTolerance)
{
    auto shapes = t_shape_table();
    for (unsigned seed = 1; seed <= 10; seed++)
        shapes.push_back(t_random_shape(seed));
    for (const auto &s : shapes)
        for (int mode : {SSC_ODD_EVEN, SSC_NONZERO}) {
            path *p = t_make_path(s);
            t_raster ours = t_scan_coverage(p, mode, 64, 64, 16, 0.05);
            expect_close_to_cairo(ours, cairo_fill(s, mode, 64, 64, CAIRO_ANTIALIAS_DEFAULT), s.name, mode);
            t_free_path(p);
        }
}

TEST_F(SscCairo, CentreRulePixelsAgreeWithCairoCoverage)
{
    // A pixel whose centre is inside is touched by cairo's fill; one whose centre is outside is
    // not wholly covered by it.  (cairo's aliased mode is not a centre sampler, so the test reads
    // its antialiased coverage.)
    for (unsigned seed = 0; seed <= 40; seed++) {
        t_shape s = seed ? t_random_shape(seed) : t_shape_table()[6];
        for (int mode : {SSC_ODD_EVEN, SSC_NONZERO}) {
            path *p = t_make_path(s);
            t_raster ours = t_scan_levels(p, mode, 64, 64);
            t_raster theirs = cairo_fill(s, mode, 64, 64, CAIRO_ANTIALIAS_DEFAULT);
            int bad = 0;
            for (int y = 0; y < 64; y++)
                for (int x = 0; x < 64; x++) {
                    double c = theirs.at(x, y);
                    bool ok = ours.at(x, y) > 0 ? c > 0 : c < 1;
                    if (!ok && bad++ < 3)
                        ADD_FAILURE() << s.name << " mode " << mode << " pixel " << x << "," << y << " ours "
                                      << ours.at(x, y) << " cairo " << c;
                }
            t_free_path(p);
        }
    }
}

TEST_F(SscCairo, ThousandsOfComponentsReachedOnOneScanlineAgreeWithCairo)
{
    // 2,500 thin triangles whose tops all lie in the first scanline, on every one of its
    // sub-scanlines, in no order: the scanline reaches 5,000 chains at once, which enter the
    // pending list by their first sub-scanline.
    t_shape s = {"many_tops", {}};
    unsigned seed = 5;
    auto uni = [&](double a, double b) {
        seed = seed * 1103515245u + 12345u;
        return a + (b - a) * ((seed >> 8) & 0xffff) / 65536.0;
    };
    for (int i = 0; i < 2500; i++) {
        double x = uni(2, 240), w = uni(1, 6);
        s.contours.push_back(t_poly({x, uni(0, 1), x + w, uni(2, 44), x - w, uni(2, 44)}));
    }
    path *p = t_make_path(s);
    t_raster ours = t_scan_coverage(p, SSC_NONZERO, 256, 48, 16, 0.05);
    expect_close_to_cairo(ours, cairo_fill(s, SSC_NONZERO, 256, 48, CAIRO_ANTIALIAS_DEFAULT), s.name, SSC_NONZERO);
    t_free_path(p);
}
