// The same shapes rasterised by cairo: coverage within antialiasing tolerance, and inside pixels
// by the centre rule consistent with cairo's coverage.
#include "pfvra/ssc/ssc.h"
#include "tests/support/pf_test.h"

#include <cairo.h>

#include <algorithm>

#include "tests/pfvra/ssc/ssc_testpaths.h"

class SscCairo : public ssc_test {};

static t_raster cairo_fill(const t_shape &s, int mode, int w, int h, cairo_antialias_t aa)
{
    cairo_surface_t *surf = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t *cr = cairo_create(surf);
    cairo_set_antialias(cr, aa);
    cairo_set_tolerance(cr, 0.05);
    cairo_set_fill_rule(cr, mode == SSC_ODD_EVEN ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    for (const auto &c : s.contours) {
        for (const auto &o : c) {
            if (o.op == 'M')
                cairo_move_to(cr, o.v[0], o.v[1]);
            else if (o.op == 'L')
                cairo_line_to(cr, o.v[0], o.v[1]);
            else
                cairo_curve_to(cr, o.v[0], o.v[1], o.v[2], o.v[3], o.v[4], o.v[5]);
        }
        cairo_close_path(cr);
    }
    cairo_fill(cr);
    cairo_surface_flush(surf);
    t_raster r(w, h);
    const unsigned char *d = cairo_image_surface_get_data(surf);
    int stride = cairo_image_surface_get_stride(surf);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            r.at(x, y) = d[y * stride + x] / 255.0;
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
    return r;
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
            t_raster theirs = cairo_fill(s, mode, 64, 64, CAIRO_ANTIALIAS_DEFAULT);
            double worst = 0, sum = 0;
            for (size_t i = 0; i < ours.v.size(); i++) {
                double d = std::fabs(ours.v[i] - theirs.v[i]);
                worst = std::max(worst, d), sum += d;
            }
            // Both sample vertically (16 and 15 lines per pixel) and integrate horizontally.
            EXPECT_LE(worst, 2.0 / 15 + 2.0 / 255) << s.name << " mode " << mode;
            EXPECT_LE(sum / ours.v.size(), 1.0 / 255) << s.name << " mode " << mode;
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
