// Antialiased coverage against coverage computed independently from the outline: exactly in the
// sampling model (inside lengths on each sub-scanline), and against the true area within the
// error of the sample grid.  Box run sources by their defining cases.
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/ssc/ssc.h"
#include "tests/support/pf_test.h"

#include <algorithm>

#include "tests/pfvra/ssc/ssc_testpaths.h"

// Checks antialiased and centre-rule scan conversion, mostly by painting the returned runs into
// per-pixel arrays and comparing those with a reference built from the flattened outline. The path
// tests share one order: make a path, sort it, open a converter on the sorted entries, take one
// coverage row per call, read that row's run lists, then free converter, sorted entries and path.
// Box sources skip the path stage and are held to tables of expected runs. The last test makes
// allocations fail inside a row to see that the shared work records survive.
class SscCoverage : public ssc_test {};

// Mean inside length per pixel over `lines` sample lines per row at (i + 0.5) / lines.
static t_raster line_coverage(const std::vector<std::vector<double>> &polys, int mode, int w, int h, int lines)
{
    // Each sample line adds the overlap of its inside intervals with a pixel, divided by the line
    // count, so a pixel filled on all lines sums to 1. An interval from 0.25 to 2.75 visits pixels
    // 0 to 2 and adds 0.75, 1 and 0.75 before the division.
    t_raster r(w, h);
    for (int y = 0; y < h; y++)
        for (int i = 0; i < lines; i++)
            for (const auto &iv : t_line_intervals(polys, y + (i + 0.5) / lines, mode))
                for (int x = std::max(0, (int)std::floor(iv.a)); x < std::min(w, (int)std::ceil(iv.b)); x++) {
                    double len = std::min(iv.b, x + 1.0) - std::max(iv.a, (double)x);
                    if (len > 0)
                        r.at(x, y) += len / lines;
                }
    return r;
}

TEST_F(SscCoverage, MatchesExactInsideLengthsOnEverySubScanline)
{
    auto shapes = t_shape_table();
    for (unsigned seed = 1; seed <= 20; seed++)
        shapes.push_back(t_random_shape(seed));
    shapes.push_back(t_crowd_shape(300, 1));
    for (const auto &s : shapes)
        for (int samples : {3, 4, 10})
            for (int mode : {SSC_ODD_EVEN, SSC_NONZERO, SSC_WINDING_COUNT}) {
                path *p = t_make_path(s);
                auto polys = t_outline(p, 0.25);
                t_raster got = t_scan_coverage(p, mode, 64, 64, samples);
                // Winding count is compared with the nonzero reference, because the raster holds
                // one value per pixel and an area wound twice should still show as fully covered.
                t_raster want = line_coverage(polys, mode == SSC_WINDING_COUNT ? SSC_NONZERO : mode, 64, 64, samples);
                int bad = 0;
                for (size_t i = 0; i < got.v.size(); i++) {
                    double g = got.v[i], w = want.v[i];
                    // A reported 0 may stand for a true coverage below 1/256, since such slivers
                    // give no run. Other values must match the inside lengths to 1e-5, so a pixel
                    // of 1/512 passes as 0 but one of 0.01 does not.
                    bool ok = g == 0 ? w < 1.0 / 256 + 1e-9 : std::fabs(g - w) <= 1e-5;
                    // Only the first three bad pixels of a case are printed, to keep a broad
                    // failure readable. The failure does not end the test, so the path is still
                    // freed.
                    if (!ok && bad++ < 3)
                        ADD_FAILURE() << s.name << " samples " << samples << " mode " << mode << " pixel "
                                      << i % 64 << "," << i / 64 << " got " << g << " want " << w;
                }
                t_free_path(p);
            }
}

TEST_F(SscCoverage, AgreesWithTrueAreaWithinTheSampleGrid)
{
    for (const auto &s : t_shape_table())
        for (int samples : {3, 10}) {
            path *p = t_make_path(s);
            auto polys = t_outline(p, 0.25);
            t_raster got = t_scan_coverage(p, SSC_NONZERO, 64, 64, samples);
            t_raster area = line_coverage(polys, SSC_NONZERO, 64, 64, 128);  // area to about 1/128
            double worst = 0, sum = 0;
            for (size_t i = 0; i < got.v.size(); i++) {
                worst = std::max(worst, std::fabs(got.v[i] - area.v[i]));
                sum += std::fabs(got.v[i] - area.v[i]);
            }
            // The bound adds one sample line of grid error, the coverage that may be dropped and
            // the error of the 128-line reference. For 3 samples that is about 0.345, for 10 about
            // 0.112.
            EXPECT_LE(worst, 1.0 / samples + 1.0 / 256 + 1.0 / 128) << s.name << " samples " << samples;
            // The mean over the 64 by 64 raster catches a small bias spread over many pixels,
            // which the loose per-pixel bound would let through.
            EXPECT_LE(sum / got.v.size(), 0.01) << s.name << " samples " << samples;
            t_free_path(p);
        }
}

TEST_F(SscCoverage, HalvesOnDifferentSubScanlinesGiveOneThird)
{
    // The sample lines of row 0 lie at 1/6, 1/2 and 5/6. The first meets the left half, the second
    // the right half and the third nothing, so pixel 0 gets (0.5 + 0.5 + 0) / 3. Merging the two
    // halves into one full span first would give a wrong value.
    t_shape s = {"halves", {t_rect(0, 0, 0.5, 1.0 / 3), t_rect(0.5, 1.0 / 3, 1, 2.0 / 3)}};
    path *p = t_make_path(s);
    t_raster r = t_scan_coverage(p, SSC_NONZERO, 2, 1, 3);
    EXPECT_NEAR(r.at(0, 0), 1.0 / 3, 1e-6);
    EXPECT_EQ(r.at(1, 0), 0);
    t_free_path(p);
}

TEST_F(SscCoverage, WindingCountGivesOnePlanePerLevel)
{
    t_shape s = {"two", {t_rect(0, 0, 4, 3), t_rect(2, 0, 6, 3)}};
    path *p = t_make_path(s);
    ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
    ssc_converter *c = ssc_new(sorted, SSC_WINDING_COUNT, nullptr, 3, 0.25, nullptr, 1, nullptr, 0, 0, 0);
    // The result is the number of planes for the row, here 2 because the overlap from x = 2 to 4
    // is wound twice.
    ASSERT_EQ(ssc_next_coverage(c), 2);
    // plane 0 covers both squares, plane 1 their overlap
    double cov[2][8] = {};
    for (int pl = 0; pl < 2; pl++) {
        i32 n = 0;
        // The list call takes no converter, so it reads shared state left by the latest
        // ssc_next_coverage. Read the lists before any converter moves on.
        const ssc_cov_run *r = ssc_coverage_list(pl, &n);
        for (i32 i = 0; i < n; i++)
            for (int x = r[i].x; x < r[i].x + r[i].count; x++)
                cov[pl][x] = r[i].coverage;
    }
    const double want[2][8] = {{1, 1, 1, 1, 1, 1, 0, 0}, {0, 0, 1, 1, 0, 0, 0, 0}};
    for (int pl = 0; pl < 2; pl++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(cov[pl][x], want[pl][x]) << pl << " " << x;
    i32 n0 = 0;
    // Planes count from 0, so 2 is one past the last and yields a null list.
    EXPECT_EQ(ssc_coverage_list(2, &n0), nullptr);
    ssc_free(c);
    ssc_free_path(sorted);
    t_free_path(p);
}

TEST_F(SscCoverage, SliverUnderOneIn256GivesNoRun)
{
    // The sliver spans the full height, so all three sample lines see the same length of 1/512,
    // below the 1/256 limit. More samples would not lift it over.
    t_shape s = {"sliver", {t_rect(3.1, 0, 3.1 + 1.0 / 512, 1)}};
    path *p = t_make_path(s);
    t_raster r = t_scan_coverage(p, SSC_NONZERO, 8, 1, 3);
    for (double v : r.v)
        EXPECT_EQ(v, 0);
    t_free_path(p);
}

static std::vector<ssc_cov_run> box_row(const f64 box[4], int samples, int row)
{
    // The source starts at the given row, so a single call to ssc_box_next returns that row.
    ssc_box_source *b = ssc_box_new(box, samples, row, nullptr);
    i32 n = 0;
    auto *r = (const ssc_cov_run *)ssc_box_next(b, &n);
    // The runs are copied before the source is freed, so the result does not depend on its
    // storage.
    std::vector<ssc_cov_run> out(r, r + n);
    ssc_box_free(b);
    return out;
}

TEST_F(SscCoverage, BoxSourcesFollowTheirDefiningCases)
{
    // Boxes are given as left, top, right, bottom. The left pixel has a run of its own even when
    // its coverage equals that of the pixels after it. A row at the box's edge with no sample
    // centre inside gives a single run of coverage 0 over the whole pixels, while a row beyond the
    // box gives no runs at all.
    struct {
        f64 box[4];
        int samples, row;
        std::vector<std::array<double, 3>> want;  // x, count, coverage
    } cases[] = {
        {{0.25, 0, 2.75, 3}, 3, 1, {{0, 1, 0.75}, {1, 1, 1}, {2, 1, 0.75}}},
        {{0, 0.5, 4, 2.0}, 3, 0, {{0, 1, 1.0 / 3}, {1, 3, 1.0 / 3}}},  // only the centre at 5/6 lies inside
        {{0, 0.5, 4, 2.0}, 3, 1, {{0, 1, 1}, {1, 3, 1}}},
        {{0.5, 0.5, 3.5, 2.0}, 3, 2, {{1, 2, 0}}},  // bottom edge on the row's top: one run of 0
        {{0, 0, 5.001, 3}, 3, 1, {{0, 1, 1}, {1, 4, 1}}},  // partial pixel of 0.001 left out
        {{-1, -1, 3, 3}, 3, 5, {}},                 // row below the box
        // One sample is still antialiasing: coverage runs, the row's centre at 1.5 inside.
        {{0.25, 0, 2.75, 3}, 1, 1, {{0, 1, 0.75}, {1, 1, 1}, {2, 1, 0.75}}},
        {{0.25, 0.5, 2.75, 3}, 1, 0, {{1, 1, 0}}},  // centre 0.5 on the top edge is outside
    };
    for (auto &c : cases) {
        auto got = box_row(c.box, c.samples, c.row);
        // The sizes must agree before the loop, which indexes both lists by the same i.
        ASSERT_EQ(got.size(), c.want.size()) << c.box[0] << " row " << c.row;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].x, c.want[i][0]);
            EXPECT_EQ(got[i].count, c.want[i][1]);
            EXPECT_NEAR(got[i].coverage, c.want[i][2], 1e-6);
        }
    }
}

// Spans far outside the page (or infinite, or not numbers) are cut to the scan converter's
// limits of +-1e9 before any pixel position is taken.
TEST_F(SscCoverage, BoxCoverageClampsFarSpans)
{
    // With both ends cut, the widest middle run is 2e9 - 1 pixels, which still fits a signed
    // 32-bit count. For -1e300 to 2.5 the middle run starts at -1e9 + 1 and its 1e9 + 1 pixels end
    // at x = 2, where the half pixel follows. A span wholly past the limit collapses to nothing,
    // and a NaN end gives no runs.
    struct {
        f64 x0, x1;
        std::vector<std::array<double, 3>> want;  // x, count, coverage
    } cases[] = {
        {-1e300, 2.5, {{-1e9, 1, 1}, {-1e9 + 1, 1e9 + 1, 1}, {2, 1, 0.5}}},
        {0.5, HUGE_VAL, {{0, 1, 0.5}, {1, 1e9 - 1, 1}}},
        {-HUGE_VAL, HUGE_VAL, {{-1e9, 1, 1}, {-1e9 + 1, 2e9 - 1, 1}}},
        {1e20, 1e30, {}},
        {NAN, 1, {}},
        {0, NAN, {}},
    };
    for (auto &c : cases) {
        // Three runs are the most a span can need: left pixel, whole pixels, right pixel.
        ssc_cov_run out[3];
        i32 n = ssc_box_coverage(out, c.x0, c.x1, 1);
        ASSERT_EQ(n, (i32)c.want.size()) << c.x0 << " " << c.x1;
        for (i32 i = 0; i < n; i++) {
            EXPECT_EQ(out[i].x, c.want[i][0]) << c.x0 << " " << c.x1 << " run " << i;
            EXPECT_EQ(out[i].count, c.want[i][1]) << c.x0 << " " << c.x1 << " run " << i;
            EXPECT_NEAR(out[i].coverage, c.want[i][2], 1e-6);
        }
    }
}

TEST_F(SscCoverage, BoxSourcesWithoutAntialiasingUseTheCentreRule)
{
    // A centre on the left or top edge is outside and one on the bottom edge is inside. So row 0
    // (centre 0.5) and column 1 (centre 1.5) drop out, while row 2 (centre 2.5) stays.
    const f64 box[4] = {1.5, 0.5, 4.6, 2.5};  // rows 1, 2; columns 2..4
    ssc_box_source *b = ssc_box_new(box, 0, 0, nullptr);
    int rows[4] = {};
    for (int y = 0; y < 4; y++) {
        i32 n = 0;
        // With 0 samples the untyped result holds ssc_run records, which carry a value instead of
        // a coverage. The cast must follow the sample count given to ssc_box_new.
        auto *r = (const ssc_run *)ssc_box_next(b, &n);
        // Packs start, count and value into one number: x 2, count 3, value 1 gives 231. A row
        // without runs gives 0.
        rows[y] = n ? r[0].x * 100 + r[0].count * 10 + r[0].value : 0;
    }
    ssc_box_free(b);
    EXPECT_EQ(rows[0], 0);
    EXPECT_EQ(rows[1], 231);
    EXPECT_EQ(rows[2], 231);
    EXPECT_EQ(rows[3], 0);
    const f64 bad[4] = {NAN, 0, 1, 1};
    EXPECT_EQ(ssc_box_new(bad, 0, 0, nullptr), nullptr);
    EXPECT_EQ(err_code(), SSC_ERR_BAD_ARG);
}

// Coverage clipped to [xl, xr) is the coverage of the inside lengths cut to that interval.
static void expect_clipped_coverage(double xl, double xr)
{
    for (const auto &s : t_shape_table())
        for (int mode : {SSC_ODD_EVEN, SSC_NONZERO}) {
            path *p = t_make_path(s);
            auto polys = t_outline(p, 0.25);
            ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
            // The last three arguments switch the horizontal clip on and set its ends. The 0.25 is
            // the same value given to t_outline, so converter and reference work from the same
            // flattening.
            ssc_converter *c = ssc_new(sorted, mode, nullptr, 4, 0.25, nullptr, 0, nullptr, 1, xl, xr);
            for (int y = 0; y < 64; y++) {
                double got[64] = {}, want[64] = {};
                // Rows come in order from 0, one per call, so the call is needed for blank rows
                // too. These may return 0, while a negative result means failure.
                ASSERT_GE(ssc_next_coverage(c), 0);
                i32 n = 0;
                const ssc_cov_run *r = ssc_coverage_list(0, &n);
                for (i32 i = 0; i < n; i++)
                    for (int x = std::max(0, r[i].x); x < std::min(64, r[i].x + r[i].count); x++)
                        got[x] = r[i].coverage;
                for (int i = 0; i < 4; i++)
                    for (auto iv : t_line_intervals(polys, y + (i + 0.5) / 4, mode)) {
                        // Cutting can leave the end before the start. An interval from 10 to 10.1
                        // clipped at 10.25 still visits pixel 10 with a length of -0.15, which the
                        // maximum with 0 below turns into nothing.
                        iv.a = std::max(iv.a, xl), iv.b = std::min(iv.b, xr);
                        for (int x = std::max(0, (int)std::floor(iv.a)); x < std::min(64, (int)std::ceil(iv.b)); x++)
                            want[x] += std::max(0.0, std::min(iv.b, x + 1.0) - std::max(iv.a, (double)x)) / 4;
                    }
                for (int x = 0; x < 64; x++) {
                    bool ok = got[x] == 0 ? want[x] < 1.0 / 256 + 1e-9 : std::fabs(got[x] - want[x]) <= 1e-5;
                    ASSERT_TRUE(ok) << s.name << " mode " << mode << " pixel " << x << "," << y << " got " << got[x]
                                    << " want " << want[x];
                }
            }
            ssc_free(c);
            ssc_free_path(sorted);
            t_free_path(p);
        }
}

TEST_F(SscCoverage, HorizontalClipCutsCoverageAtItsEnds)
{
    // Ends inside pixels: pixel 10 can reach at most 0.75 and pixel 40 at most 0.5.
    expect_clipped_coverage(10.25, 40.5);
    expect_clipped_coverage(10, 40);  // whole pixels: rows of steady edges cut their runs
}

TEST_F(SscCoverage, EveryFailedAllocationIsReportedAndLeavesTheWorkRecordsSound)
{
    // Each allocation of a first antialiased scanline fails in turn (fresh work records each
    // time, so the plane arrays are grown during the call): the call reports out of memory, and
    // the next scanline and the shutdown still work.
    t_shape s = {"two", {t_rect(0, 0, 4, 3), t_rect(2, 0, 6, 3)}};
    path *p = t_make_path(s);
    for (int n = 1; n < 200; n++) {
        ssc_exit();
        ASSERT_EQ(ssc_init(), 1);
        ssc_sorted_entry *sorted = ssc_sort_path(p, 0, nullptr);
        ssc_converter *c = ssc_new(sorted, SSC_WINDING_COUNT, nullptr, 3, 0.25, nullptr, 0, nullptr, 0, 0, 0);
        ASSERT_NE(c, nullptr);
        // Armed only after sorting and ssc_new have succeeded, so the n-th allocation counted is
        // one made by ssc_next_coverage.
        pool_fail_at(rip.pool, n);
        i32 k = ssc_next_coverage(c);
        // Whether the failure was used up must be read before the next line disarms it.
        bool fired = !pool_fail_armed(rip.pool);
        pool_fail_at(rip.pool, 0);
        ssc_free(c);
        // A failure still armed means the row needs fewer than n allocations, so each has had its
        // turn. This row must be complete, with both planes, and the loop ends.
        if (!fired) {
            EXPECT_EQ(k, 2);
            ssc_free_path(sorted);
            break;
        }
        EXPECT_EQ(k, -1) << n;
        EXPECT_EQ(err_code(), ERR_NO_MEMORY) << n;
        err_clear();
        // A new converter on the same sorted entries shows that neither the failed row nor
        // ssc_free harmed them. The error was cleared first so that it does not carry over.
        c = ssc_new(sorted, SSC_WINDING_COUNT, nullptr, 3, 0.25, nullptr, 0, nullptr, 0, 0, 0);
        EXPECT_EQ(ssc_next_coverage(c), 2) << n;
        ssc_free(c);
        ssc_free_path(sorted);
    }
    t_free_path(p);
}
